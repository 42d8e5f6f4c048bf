/* LCD driver against the display-engine model with a panel model on its
 * serial port: the panel probe order, the power-up and blit commands, the
 * flush refusals (nothing reaches the panel), an open without a panel that
 * can be retried once one is fitted, and a pattern drawn by the firmware
 * read back from the PNG file the panel model writes. */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drv_lcd.h"
#include "drv_spi.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "osi_clock.h"
#include "sim_harness.h"
#include "sim_lcd.h"

namespace {

// Each test here builds a panel model on the host, connects it to the simulated port, runs the
// driver calls inside sim::runFirmware and disconnects the model before any check that depends on
// the run. The firmware lambda only records results in variables captured by reference, and the
// checks read these and the model's own state afterwards. The order matters: an ASSERT leaves the
// test at once and destroys the local panel, so the simulator must have let go of it by then.
constexpr uint32_t kLcd1 = OSI_MAKE_TAG('L', 'C', 'D', '1');
// Pixels are RGB565: five bits of red on top, six of green, five of blue. White is therefore all
// sixteen bits set.
constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kWhite = 0xFFFF;

struct PanelKind {
    const char *name;
    uint32_t answer; /* the identity bytes 1..3 of command 0x04, byte 1 lowest */
    uint8_t mount;   /* how the glass is fitted: the panel's own direction undoes it */
    uint8_t madctl;  /* direction byte its descriptor gives */
};
// The position in this table is the expected probe order, so a panel at index 2 must be found at
// the third probe. The mount bit 0x40 of the first two shows up again in their direction byte
// 0x48; the third has it in neither.
const PanelKind kPanels[] = {
    {"GC9305", 0x009305, 0x40, 0x48},
    {"GC9306", 0x009306, 0x40, 0x48},
    {"ST7789v", 0x858552, 0x00, 0x08},
};

/* The data bytes that followed the last `cmd` in the panel's log. */
std::vector<uint8_t> argsOfLast(const std::vector<uint32_t> &log, uint8_t cmd)
{
    // Stays empty when the command was never sent or carried no data. For the log 0x02A, 0x100,
    // 0x100, 0x100, 0x1EF and cmd 0x2A the result is 00 00 00 EF.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < log.size(); i++) {
        // The whole frame is compared, so a data byte 0x12A, which has bit 8 set, is not taken for
        // the command 0x2A.
        if (log[i] == cmd) {
            // A later match throws away the bytes of the earlier one, which leaves only those of
            // the last.
            out.clear();
            for (size_t j = i + 1; j < log.size() && (log[j] & 0x100); j++)
                out.push_back(uint8_t(log[j]));
        }
    }
    return out;
}

/* Keeps every 9-bit frame the panel was sent (commands and data). */
class LoggingPanel : public sim::lcd::PanelDevice {
public:
    using PanelDevice::PanelDevice;
    uint32_t exchange(uint32_t out, unsigned bits) override
    {
        // The log grows while the firmware is running, so its memory is taken under the
        // simulator's host allocation scope.
        sim::HostAllocScope host;
        if (bits == 9 && !inFrame)
            log.push_back(out);
        // The model still has to process the frame, and its answer is what the driver reads back
        // as the identity.
        return PanelDevice::exchange(out, bits);
    }
    std::vector<uint32_t> log;
    bool inFrame = false;
};

TEST(Lcd, ProbesPanelsInOrderAndSendsTheirSequences)
{
    for (const PanelKind &k : kPanels) {
        SCOPED_TRACE(k.name);
        // A new panel for each kind starts with an empty log, so the probe count below belongs to
        // this kind alone.
        LoggingPanel panel(k.answer, k.mount);
        sim::lcd::attachPanel(&panel);
        drvLcdPanelInfo_t info = {};
        bool opened = false, again = false, blit = false;
        size_t probes = 0;
        auto r = sim::runFirmware([&] {
            drvLcdInitV2();
            drvLcd_t *d = drvLcdGetByname(kLcd1);
            opened = drvLcdOpenV2(d) && drvLcdGetPanelInfo(d, &info);
            // Counted before the second open and the fill, so only the first open's identity reads
            // are in the sum. A data byte 0x04 is logged as 0x104 and does not match.
            for (uint32_t f : panel.log)
                probes += f == 0x04;
            size_t before = panel.log.size();
            again = drvLcdOpenV2(d) && panel.log.size() == before; /* no new probe */
            // Given as x, y, width, height. The window's last column is 0 + 240 - 1 = 239 (0xEF)
            // and its last row 16 + 304 - 1 = 319 (0x13F), the inclusive ends expected in the 0x2A
            // and 0x2B arguments below.
            const drvLcdArea_t roi = {0, 16, 240, 304};
            blit = drvLcdFill(d, kWhite, &roi, true);
            drvLcdCloseV2(d);
        });
        sim::lcd::attachPanel(nullptr);
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(opened);
        EXPECT_TRUE(again) << "open of an open LCD probes no more";
        EXPECT_STREQ(info.name, k.name);
        EXPECT_EQ(info.dev_id, k.answer);
        EXPECT_EQ(info.speed, 200000000u / 4 / 2);
        // k must stay a reference into kPanels, since the pointer difference gives its index; a
        // copy would make it meaningless.
        EXPECT_EQ(probes, size_t(&k - kPanels) + 1) << "panels are probed in table order";
        EXPECT_EQ(argsOfLast(panel.log, 0x36), std::vector<uint8_t>{k.madctl});
        EXPECT_EQ(argsOfLast(panel.log, 0x2A), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0xEF}));
        EXPECT_EQ(argsOfLast(panel.log, 0x2B), (std::vector<uint8_t>{0x00, 0x10, 0x01, 0x3F}));
        EXPECT_FALSE(panel.sleeping);
        EXPECT_TRUE(panel.displayOn);
        EXPECT_TRUE(blit);
        // Row 15 is the last one outside the window, and rows 16 and 319 are the first and last
        // inside it, so a shift by one row fails here.
        EXPECT_EQ(panel.pixel(0, 15), 0) << "above the window";
        EXPECT_EQ(panel.pixel(0, 16), kWhite);
        EXPECT_EQ(panel.pixel(239, 319), kWhite);
    }
}

TEST(Lcd, OpenWithoutAPanelFailsWithRailOffAndCanBeRetried)
{
    sim::lcd::PanelDevice panel(0x009305, 0x40);
    // The model stays attached but silent, which lets the same run go from no panel to a fitted
    // one.
    panel.answers = false;
    sim::lcd::attachPanel(&panel);
    // These start at the opposite of what is expected, so a run that never reaches the assignments
    // cannot pass the checks. The user counts on the next line follow the same rule.
    bool first = true, second = true, fitted = false;
    uint32_t usersAfterFailure = 1, usersWithAudio = 0, usersAfterClose = 1;
    auto r = sim::runFirmware([&] {
        drvLcdInitV2();
        drvLcd_t *d = drvLcdGetByname(kLcd1);
        first = drvLcdOpenV2(d);
        usersAfterFailure = drvLcdPowerUsers();
        second = drvLcdOpenV2(d);
        panel.answers = true; /* the panel answers now */
        // There is no new drvLcdInitV2 before this open, so it works on whatever state the two
        // failed opens left behind.
        fitted = drvLcdOpenV2(d);
        // The audio user joins while the LCD is still open; the close must then drop only the
        // LCD's own share. The count read next has to equal the audio bit alone.
        drvSwitchLCDPower(true, LPS_CONSTRATNT_AUDIO);
        drvLcdCloseV2(d);
        usersWithAudio = drvLcdPowerUsers();
        drvSwitchLCDPower(false, LPS_CONSTRATNT_AUDIO);
        usersAfterClose = drvLcdPowerUsers();
    });
    sim::lcd::attachPanel(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(first);
    EXPECT_EQ(usersAfterFailure, 0u) << "the rail is released after a failed probe";
    EXPECT_FALSE(second);
    EXPECT_TRUE(fitted) << "a failed open must not keep the LCD from opening later";
    EXPECT_EQ(usersWithAudio, uint32_t(LPS_CONSTRATNT_AUDIO)) << "the audio user keeps the rail";
    EXPECT_EQ(usersAfterClose, 0u);
}

TEST(Lcd, FlushRefusesBadLayersAndSendsNothing)
{
    // The 16-byte alignment makes the offsets in the table exact: buf + 8 is aligned to 8 bytes
    // but not to 16, and buf + 1 is odd.
    alignas(16) static uint16_t pixels[16 * 640];
    struct Case {
        const char *what;
        drvLcdVideoLayer_t vl;
        drvLcdOverlay_t ovl;
        drvLcdArea_t layer, screen;
        bool accepted;
    };
    const uintptr_t buf = uintptr_t(pixels);
    const drvLcdArea_t full = {0, 0, 240, 320};
    // Each refused case has one thing wrong. A stride of 100 is below the width 120, and 640
    // pixels shown in 100 are shrunk 6.4 times, while 480 in 240 is a factor of 2 and passes. That
    // accepted case shows that the refusals come from the named defect and not from the way the
    // layers are set up.
    const Case cases[] = {
        {"shapes differ", {}, {}, full, {0, 0, 320, 240}, false},
        {"stride below width", {buf, 0, 0, true, 0, 0, 255, false, false, 0, 0, 100, 120, 4, {0, 0, 120, 4}}, {}, full, full, false},
        {"shrunk more than four times", {buf, 0, 0, true, 0, 0, 255, false, false, 0, 0, 640, 640, 4, {0, 0, 100, 4}}, {}, full, full, false},
        {"shrunk two times", {buf, 0, 0, true, 0, 0, 255, false, false, 0, 0, 480, 480, 4, {0, 0, 240, 4}}, {}, full, full, true},
        {"planar U plane unaligned", {buf, buf + 8, buf + 32, true, 0, 4, 255, false, false, 0, 0, 32, 32, 4, {0, 0, 32, 4}}, {}, full, full, false},
        {"unknown video format", {buf, 0, 0, true, 0, 7, 255, false, false, 0, 0, 32, 32, 4, {0, 0, 32, 4}}, {}, full, full, false},
        {"overlay at an odd address", {}, {buf + 1, true, 0, 255, false, 0, 0, 8, {0, 0, 8, 8}}, full, full, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::lcd::PanelDevice panel(0x858552, 0);
        sim::lcd::attachPanel(&panel);
        // Starts as the wrong answer for this case, so the flush has to set it.
        bool opened = false, flushed = !c.accepted;
        unsigned framesBefore = 0, framesAfter = 0;
        auto r = sim::runFirmware([&] {
            drvLcdInitV2();
            drvLcd_t *d = drvLcdGetByname(kLcd1);
            opened = drvLcdOpenV2(d);
            // The layers structure takes the addresses of these copies, so they must live until
            // the flush has returned.
            drvLcdVideoLayer_t vl = c.vl;
            drvLcdOverlay_t ovl = c.ovl;
            drvLcdLayers_t layers = {};
            layers.vl = &vl;
            layers.ovl[0] = &ovl;
            layers.layer_roi = c.layer;
            layers.screen_roi = c.screen;
            // Reading the counter on both sides of the flush leaves out frames started earlier.
            framesBefore = sim::lcd::framesStarted();
            flushed = drvLcdFlush(d, &layers, true);
            framesAfter = sim::lcd::framesStarted();
        });
        sim::lcd::attachPanel(nullptr);
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(opened);
        EXPECT_EQ(flushed, c.accepted);
        EXPECT_EQ(framesAfter - framesBefore, c.accepted ? 1u : 0u);
    }
}

TEST(Lcd, PatternDrawnByTheFirmwareReadsBackFromThePng)
{
    const char *tmp = getenv("TMPDIR");
    std::string dirTemplate = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/lcd-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and the PNG path
    // can only be built after it.
    ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
    std::string png = dirTemplate + "/lcd.png";
    sim::lcd::PanelDevice panel(0x009305, 0x40); /* mounted mirrored, as the GC9305 is */
    panel.setPngPath(png);
    sim::lcd::attachPanel(&panel);
    alignas(4) static uint16_t square[20 * 20];
    for (uint16_t &p : square)
        p = kGreen;
    bool ok = false, clockFree = false;
    auto r = sim::runFirmware([&] {
        drvLcdInitV2();
        drvLcd_t *d = drvLcdGetByname(kLcd1);
        bool a = drvLcdOpenV2(d);
        // A null area means the whole screen; the red corner then overwrites part of it, columns
        // 0..59 and rows 0..39.
        bool b = drvLcdFill(d, kBlue, nullptr, true);
        const drvLcdArea_t corner = {0, 0, 60, 40};
        bool c = drvLcdFill(d, kRed, &corner, true);
        /* a green square as an overlay over white, near the bottom right */
        drvLcdOverlay_t ovl = {uintptr_t(square), true, 0, 255, false, 0, 0, 20, {200, 280, 20, 20}};
        drvLcdLayers_t layers = {};
        layers.ovl[1] = &ovl;
        // Fills whatever part of the 60 x 60 region the square leaves uncovered. The square's
        // position is in screen coordinates like the region's, so it begins 20 pixels inside it,
        // at 200 - 180 and 280 - 260.
        layers.bg_color = kWhite;
        layers.layer_roi = {180, 260, 60, 60};
        layers.screen_roi = {180, 260, 60, 60};
        bool e = drvLcdFlush(d, &layers, true);
        ok = a && b && c && e;
        drvLcdCloseV2(d);
        clockFree = osiIsSlowSysClkAllowed();
    });
    sim::lcd::attachPanel(nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(clockFree) << "each frame's end releases the system clock";
    // One file write for each of the three frames: blue, red corner, overlay. The open itself adds
    // none.
    EXPECT_EQ(panel.pngWritten, 3u);
    unsigned w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(sim::lcd::readPng(png, w, h, rgb));
    ASSERT_EQ(w, 240u);
    ASSERT_EQ(h, 320u);
    auto at = [&](unsigned x, unsigned y) {
        // Rows follow each other with three bytes per pixel, so (59, 39) starts at byte (39 * 240
        // + 59) * 3 = 28257.
        const uint8_t *p = &rgb[(size_t(y) * w + x) * 3];
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    struct Probe {
        unsigned x, y;
        uint32_t rgb;
    };
    // The points sit in pairs across each edge: (59, 39) is the last red pixel, and (60, 39) and
    // (59, 40) are already blue; (199, 279) is still white and (200, 280) is green.
    const Probe probes[] = {
        {0, 0, 0xFF0000},     {59, 39, 0xFF0000},  {60, 39, 0x0000FF},  {59, 40, 0x0000FF},
        {120, 160, 0x0000FF}, {239, 0, 0x0000FF},  {180, 260, 0xFFFFFF}, {199, 279, 0xFFFFFF},
        {200, 280, 0x00FF00}, {219, 299, 0x00FF00}, {220, 300, 0xFFFFFF}, {239, 319, 0xFFFFFF},
    };
    for (const Probe &p : probes)
        EXPECT_EQ(at(p.x, p.y), p.rgb) << "at " << p.x << "," << p.y;
    // rmdir removes only an empty directory, so the file has to go first.
    unlink(png.c_str());
    rmdir(dirTemplate.c_str());
}

TEST(Lcd, FillWithoutAreaCoversTheScreenInEitherOrientation)
{
    for (drvLcdDirection_t dir : {DRV_LCD_DIR_NORMAL, DRV_LCD_DIR_ROTATE_90}) {
        sim::lcd::PanelDevice panel(0x858552, 0);
        sim::lcd::attachPanel(&panel);
        drvLcdPanelInfo_t info = {};
        bool ok = false;
        auto r = sim::runFirmware([&] {
            drvLcdInitV2();
            drvLcd_t *d = drvLcdGetByname(kLcd1);
            ok = drvLcdOpenV2(d);
            // The direction is set after the open and before the size is read, so info.width must
            // already be the rotated one, 320 instead of 240.
            drvLcdSetDirection(d, dir);
            ok = ok && drvLcdGetPanelInfo(d, &info) && drvLcdFill(d, kRed, nullptr, true);
        });
        sim::lcd::attachPanel(nullptr);
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(ok);
        EXPECT_EQ(info.width, dir == DRV_LCD_DIR_NORMAL ? 240 : 320);
        size_t red = 0;
        // Counting every pixel catches a fill that kept the unrotated size and left a strip
        // uncovered.
        for (uint16_t p : panel.frame)
            red += p == kRed;
        EXPECT_EQ(red, panel.frame.size()) << "direction " << dir;
    }
}

/* The same panel model on a chip select of a general SPI master: 9-bit
 * frames carry the D/C line, and the chip select going inactive ends the
 * frame. */
TEST(Lcd, PanelOnAnSpiMasterDrawsAWindow)
{
    sim::lcd::PanelDevice panel(0x858552, 0);
    sim::spi::attach(0, 1, &panel);
    bool ok = false;
    auto r = sim::runFirmware([&] {
        drvSpiConfig_t c = {};
        c.name = OSI_MAKE_TAG('S', 'P', 'I', '1');
        // Nine bits per frame: bit 8 is set for data and clear for a command, as in the table
        // below.
        c.framesize = 9;
        c.baud = 10000000;
        c.cs_polarity0 = SPI_CS_ACTIVE_LOW;
        c.cs_polarity1 = SPI_CS_ACTIVE_LOW;
        c.transmode = SPI_DIRECT_POLLING;
        drvSpiMaster_t *d = drvSpiMasterAcquire(c);
        static const uint16_t frames[] = {
            0x011,                                     /* sleep out */
            0x02A, 0x100, 0x10A, 0x100, 0x10B,         /* columns 10..11 */
            0x02B, 0x100, 0x105, 0x100, 0x106,         /* rows 5..6 */
            0x02C, 0x1F8, 0x100, 0x107, 0x1E0, 0x100, 0x11F, 0x1FF, 0x1FF, /* red, green, blue, white */
        };
        /* the master lets the chip select go at its next transfer */
        static const uint16_t displayOn = 0x029;
        // The length counts frames, not bytes: 20 for the table and 1 for the single command. The
        // window of 2 x 2 pixels takes eight data frames, high byte first, so 0x1F8, 0x100 is red
        // 0xF800.
        ok = d != nullptr && drvSpiWrite(d, SPI_I2C_CS1, frames, OSI_ARRAY_SIZE(frames)) &&
             drvSpiWrite(d, SPI_I2C_CS1, &displayOn, 1);
        drvSpiMasterRelease(d);
    });
    sim::spi::detach(0, 1);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(panel.sleeping);
    EXPECT_TRUE(panel.displayOn);
    EXPECT_EQ(panel.framesWritten, 1u);
    // Pixels fill the window along a row first and then move to the next row.
    EXPECT_EQ(panel.pixel(10, 5), kRed);
    EXPECT_EQ(panel.pixel(11, 5), kGreen);
    EXPECT_EQ(panel.pixel(10, 6), kBlue);
    EXPECT_EQ(panel.pixel(11, 6), kWhite);
}

} // namespace
