// The camera preview test of the production tool, end to end through the
// diag channel: a start shows the sensor's colour bars live on the panel
// model, a stop switches the camera, the LCD and its backlight off and ends
// the preview thread; a missing camera or panel answers the failure and
// leaves nothing switched on.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "diag.h"
#include "diag_frames.h"
#include "drv_camera.h"
#include "drv_lcd.h"
#include "hal_adi_bus.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "osi_hdlc.h"
#include "sim_camera.h"
#include "sim_debug_port.h"
#include "sim_harness.h"
#include "sim_i2c.h"
#include "sim_lcd.h"

namespace {

using diagtest::Bytes;
using diagtest::hdlc;
using diagtest::packet;
using diagtest::unframe;

// Drives the preview command from the tool's end and checks the simulated hardware behind it. Each
// run fits a Board with a sensor and a panel, or leaves one out, and then starts the firmware,
// where Tool sends framed requests and decodes the answers. The firmware body only records what it
// sees in variables declared outside it; the expectations follow once the run has ended. The Board
// is built before the run and outlives it, so the panel's size can still be read afterwards.
constexpr uint8_t kType = 57, kSubtype = 25;
constexpr uint8_t kStart = 0, kStop = 1;

/* The tool's side of the channel: one request, its one answer (empty when
 * there was none or more than one). A stop pauses a second before it
 * answers. */
struct Tool {
    sim::MemDebugPort port{"USL2", 0x602};
    Tool()
    {
        diagInit(port.port());
        // diagInit announces the boot on the port; that packet is discarded so that ask counts
        // answers only.
        port.takeSent();
    }
    Bytes ask(const Bytes &raw)
    {
        port.receive(hdlc(raw));
        for (int waited = 0; waited < 3000 && port.sentCount() == 0; waited += 10)
            osiThreadSleep(10);
        // A second answer gets time to arrive, so that it spoils this request instead of being
        // taken for the answer to the next one.
        osiThreadSleep(20);
        // Callers keep the answer beyond the firmware run, so it is built under the host's
        // allocator.
        sim::HostAllocScope host;
        auto sent = port.takeSent();
        return sent.size() == 1 ? unframe(sent[0]) : Bytes{};
    }
    Bytes command(uint8_t c) { return ask(packet(kType, kSubtype, {c})); }
};

Bytes answerByte(uint8_t b) { return packet(kType, kSubtype, {b}); }

// Reads the PMIC's own enable bit, so a driver that merely believes the light is off does not
// pass.
bool backlightOn() { return (halAdiBusRead(PMIC_BLTC_CTRL) & PMIC_BLTC_CTRL_EN) != 0; }

// Counts in a snapshot of at most 64 threads. Deleted threads can still be listed and are skipped,
// otherwise a preview that has ended would count as running.
unsigned threadsNamed(const char *name)
{
    osiThreadStatus_t st[64];
    int n = osiThreadGetAllStatus(st, 64);
    unsigned count = 0;
    for (int i = 0; i < n; i++)
        if (st[i].state != OSI_THREAD_STATE_DELETED && strcmp(st[i].name, name) == 0)
            count++;
    return count;
}

/* The panel shows the eight bars of the sensor's test pattern, in order:
 * each bar's colour by which channels are lit (white, yellow, cyan, green,
 * magenta, red, blue, black). Empty when it does; else what is wrong. */
std::string barsProblem(const std::vector<uint16_t> &frame, unsigned width)
{
    const char *const kBars[8] = {"RGB", "RG", "GB", "G", "RB", "R", "B", ""};
    std::string problem;
    for (unsigned bar = 0; bar < 8; bar++) {
        // Near the top, in the middle and near the bottom; the frame must have more than 310 rows.
        for (unsigned y : {10u, 160u, 310u}) {
            // Samples the middle of the bar, away from blurred edges: at a width of 240, bar 3
            // starts at column 90 and is read at 105.
            uint16_t p = frame[y * width + bar * width / 8 + width / 16];
            // Splits RGB565, where a channel counts as lit above half scale. 0xFFE0 gives 31, 63
            // and 0, which reads as RG, yellow.
            unsigned r5 = p >> 11, g6 = (p >> 5) & 0x3F, b5 = p & 0x1F;
            std::string lit = std::string(r5 > 16 ? "R" : "") + (g6 > 32 ? "G" : "") + (b5 > 16 ? "B" : "");
            if (lit != kBars[bar])
                problem += "bar " + std::to_string(bar) + " row " + std::to_string(y) + ": " + lit + "; ";
        }
    }
    return problem;
}

// Both parts are fitted by default, so an empty initializer means a complete board.
struct Fitting {
    bool sensor = true;
    bool panel = true;
};

/* A sensor on I2C1 and a panel on the display engine, as the test fits them. */
struct Board {
    explicit Board(Fitting f) : fitting(f)
    {
        if (fitting.sensor) {
            // The sensor has to be known twice: on the I2C bus for its registers and to the camera
            // model for its picture.
            sim::i2c::attach(0, sensor.address, &sensor);
            sim::camera::fitSensor(&sensor);
        }
        if (fitting.panel)
            sim::lcd::attachPanel(&panel);
    }
    // The simulator was given pointers to the members below, so they are withdrawn before the
    // members are destroyed and the next test fits its own.
    ~Board()
    {
        sim::lcd::attachPanel(nullptr);
        sim::camera::fitSensor(nullptr);
        if (fitting.sensor)
            sim::i2c::detach(0, sensor.address);
    }
    Fitting fitting;
    sim::camera::Sensor sensor{sim::camera::Kind::Gc032a};
    sim::lcd::PanelDevice panel{0x009305, 0x40};
};

TEST(DiagCameraPreview, StartShowsLiveColourBarsAndStopSwitchesEverythingOff)
{
    Board board({});
    // Values that should end at zero or false start at 9 or true, so a step that never ran cannot
    // pass.
    struct Seen {
        Bytes started, again, stopped, stoppedAgain;
        bool backlightWhileRunning = false, backlightAfter = true;
        unsigned threadsWhileRunning = 0, threadsAfterAgain = 0, threadsAfter = 9;
        unsigned framesWhileRunning = 0, framesAfterStop = 9, lcdUsersAfter = 9;
        std::vector<uint16_t> shown;
        Bytes restarted, restopped;
        std::vector<uint16_t> shownAgain;
    } seen;
    auto r = sim::runFirmware([&] {
        Tool tool;
        seen.started = tool.command(kStart);
        // The counter also holds frames from before this point; only the difference shows that the
        // picture keeps moving during the half second.
        unsigned panelFrames = board.panel.framesWritten;
        osiThreadSleep(500);
        seen.framesWhileRunning = board.panel.framesWritten - panelFrames;
        seen.backlightWhileRunning = backlightOn();
        seen.threadsWhileRunning = threadsNamed("at-cam-prev");
        {
            sim::HostAllocScope host;
            seen.shown = board.panel.frame;
        }
        seen.again = tool.command(kStart);
        seen.threadsAfterAgain = threadsNamed("at-cam-prev");

        seen.stopped = tool.command(kStop);
        seen.backlightAfter = backlightOn();
        seen.threadsAfter = threadsNamed("at-cam-prev");
        seen.lcdUsersAfter = drvLcdPowerUsers();
        // Counted at the camera rather than the panel, as a sensor left running would draw nothing
        // once the LCD is closed.
        unsigned cameraFrames = sim::camera::framesStarted();
        osiThreadSleep(300);
        seen.framesAfterStop = sim::camera::framesStarted() - cameraFrames;
        seen.stoppedAgain = tool.command(kStop);

        // The preview can be run again after a stop.
        {
            sim::HostAllocScope host;
            // Wipes the old bars, so that the second check cannot pass on a stale picture. 0x1234
            // splits into 2, 17 and 20 and reads as B, which fits the blue bar alone.
            std::fill(board.panel.frame.begin(), board.panel.frame.end(), 0x1234);
        }
        seen.restarted = tool.command(kStart);
        osiThreadSleep(300);
        {
            sim::HostAllocScope host;
            seen.shownAgain = board.panel.frame;
        }
        seen.restopped = tool.command(kStop);
    });
    // The records are complete only if the body ran to its end, so these two checks stop the test
    // first.
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);

    EXPECT_EQ(seen.started, answerByte(0));
    EXPECT_TRUE(seen.backlightWhileRunning);
    EXPECT_EQ(seen.threadsWhileRunning, 1u);
    EXPECT_GE(seen.framesWhileRunning, 5u) << "a live preview: frame after frame reaches the panel";
    // barsProblem indexes the frame without a bounds check, so a wrong size must end the test
    // here.
    ASSERT_EQ(seen.shown.size(), size_t(board.panel.width) * board.panel.height);
    EXPECT_EQ(barsProblem(seen.shown, board.panel.width), "");
    EXPECT_EQ(seen.again, answerByte(0)) << "a start while running succeeds";
    EXPECT_EQ(seen.threadsAfterAgain, 1u) << "and starts no second thread";

    EXPECT_EQ(seen.stopped, answerByte(0));
    EXPECT_FALSE(seen.backlightAfter);
    EXPECT_EQ(seen.threadsAfter, 0u);
    EXPECT_EQ(seen.lcdUsersAfter, 0u) << "the LCD is closed";
    EXPECT_EQ(seen.framesAfterStop, 0u) << "the camera is off";
    EXPECT_EQ(seen.stoppedAgain, answerByte(0));

    EXPECT_EQ(seen.restarted, answerByte(0));
    ASSERT_EQ(seen.shownAgain.size(), seen.shown.size());
    EXPECT_EQ(barsProblem(seen.shownAgain, board.panel.width), "");
    EXPECT_EQ(seen.restopped, answerByte(0));
}

TEST(DiagCameraPreview, BadRequestsAndMissingPartsAnswerFailureAndLeaveNothingOn)
{
    struct Case {
        const char *what;
        Fitting fitting;
        Bytes request;
        Bytes answer;
    };
    // The fitting lists the sensor first, then the panel. A bad request with the right subtype
    // answers 1, while another subtype gets back its head with no payload.
    const Case cases[] = {
        {"no camera", {false, true}, packet(kType, kSubtype, {kStart}), answerByte(1)},
        {"no panel", {true, false}, packet(kType, kSubtype, {kStart}), answerByte(1)},
        {"unknown command", {}, packet(kType, kSubtype, {2}), answerByte(1)},
        {"no command byte", {}, packet(kType, kSubtype, {}), answerByte(1)},
        {"other subtype: the head alone", {}, packet(kType, 24, {kStart}), packet(kType, 24, {})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh board for each case, removed at the end of the round, keeps a missing part from
        // affecting the next case.
        Board board(c.fitting);
        Bytes answer;
        // These start at failing values, like the records of the test above.
        bool backlight = true;
        unsigned threads = 9, lcdUsers = 9, cameraFrames = 9;
        auto r = sim::runFirmware([&] {
            Tool tool;
            unsigned before = sim::camera::framesStarted();
            answer = tool.ask(c.request);
            // Time for a thread or camera that was started in spite of the failure answer to show
            // itself.
            osiThreadSleep(200);
            cameraFrames = sim::camera::framesStarted() - before;
            backlight = backlightOn();
            threads = threadsNamed("at-cam-prev");
            lcdUsers = drvLcdPowerUsers();
        });
        ASSERT_TRUE(r.finished);
        ASSERT_FALSE(r.panicked);
        EXPECT_EQ(answer, c.answer);
        EXPECT_FALSE(backlight);
        EXPECT_EQ(threads, 0u);
        EXPECT_EQ(lcdUsers, 0u);
        // Holds for the missing panel too: the working sensor must not have started a single
        // frame.
        EXPECT_EQ(cameraFrames, 0u);
    }
}

} // namespace
