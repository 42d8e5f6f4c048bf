/* Camera framework and sensor drivers against the controller model with
 * sensor models on the I2C buses: probe order and buses, the start-up
 * programmes, capture with dropped frames, short and overflowing frames,
 * preview pages, the test pattern, refused register writes, the fixed-size
 * set-up and an application's preview loop at QVGA and VGA from every phase.
 * Every frame is compared byte for byte with what the sensor sent. */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "drv_camera.h"
#include "hal_pmic_reg.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "sim_camera.h"
#include "sim_dma.h"
#include "sim_harness.h"
#include "sim_i2c.h"
#include "sim_pmic.h"

namespace {

using sim::camera::Kind;
using sim::camera::Sensor;

constexpr uint32_t kI2c1 = OSI_MAKE_TAG('I', '2', 'C', '1');
constexpr uint32_t kI2c2 = OSI_MAKE_TAG('I', '2', 'C', '2');

/* A sensor fitted to the controller and to an I2C bus for one test. */
struct Fitted {
    // The bus index counts from zero, so 0 is I2C1 and 1 is I2C2. Both the bus model and the
    // controller model are handed a pointer to the member sensor, so the object has to stay alive
    // for the whole firmware run that uses it.
    Fitted(Kind kind, unsigned bus) : sensor(kind), bus_(bus)
    {
        sim::i2c::attach(bus, sensor.address, &sensor);
        sim::camera::fitSensor(&sensor);
    }
    // Undoes both attachments, so the next case starts with an empty address on the bus and no
    // sensor at the controller.
    ~Fitted()
    {
        sim::i2c::detach(bus_, sensor.address);
        sim::camera::fitSensor(nullptr);
    }
    Sensor sensor;

private:
    unsigned bus_;
};

/* The frame number the sensor wrote into a frame (its V bytes). */
unsigned frameNumber(const uint8_t *frame) { return frame[3]; }

/* The frame number `n` that a buffer holds, when it holds one whole
 * (frame numbers count modulo 256). */
bool holdsWholeFrame(const Sensor &s, const uint8_t *buf, size_t size, unsigned *n)
{
    // Byte 3 gives only the low eight bits of the number. With low = 5 the loop tries 5, 261, 517
    // and so on up to 3845, sixteen candidates in all.
    unsigned low = frameNumber(buf);
    for (unsigned k = low; k < 4096; k += 256) {
        std::vector<uint8_t> want = s.frame(k);
        // The size is compared first, so memcmp does not read past the end of the expected frame.
        // A torn frame matches no candidate, and then *n keeps its old value.
        if (want.size() == size && memcmp(want.data(), buf, size) == 0) {
            *n = k;
            return true;
        }
    }
    return false;
}

// When found is false, index and bus are not compared with the results; the test then expects
// CAM_PROBE_NONE, no buffers and an empty name.
struct ProbeCase {
    const char *what;
    std::vector<std::pair<Kind, unsigned>> fitted; /* sensor, bus index */
    uint8_t iicSetting;
    bool found;
    unsigned index;
    const char *name;
    uint32_t bus;
};

TEST(Camera, ProbeTriesSensorsInOrderOnTheBusesTheSettingAllows)
{
    // The expected indexes spell out the probe order: gc032a is 0, gc0310 is 1, bf30a2 is 2 and
    // bf20a6 is 3. The same GC0310 on I2C2 is found with settings 0xFF and 1 and missed with
    // setting 0, which shows that the setting alone decides.
    const ProbeCase cases[] = {
        {"GC032A on I2C1", {{Kind::Gc032a, 0}}, 0xFF, true, 0, "gc032a", kI2c1},
        {"GC0310 on I2C2", {{Kind::Gc0310, 1}}, 0xFF, true, 1, "gc0310", kI2c2},
        {"GC0310 on I2C2, setting 1", {{Kind::Gc0310, 1}}, 1, true, 1, "gc0310", kI2c2},
        {"GC0310 on I2C2, setting 0", {{Kind::Gc0310, 1}}, 0, false, 0, "", 0},
        {"BF20A6 after the BF30A2 at its address", {{Kind::Bf20a6, 0}}, 0xFF, true, 3, "bf20a6", kI2c1},
        {"BF30A2", {{Kind::Bf30a2, 1}}, 0xFF, true, 2, "bf30a2", kI2c2},
        {"no sensor", {}, 0xFF, false, 0, "", 0},
    };
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<Fitted>> fitted;
        for (auto &f : c.fitted)
            fitted.push_back(std::make_unique<Fitted>(f.first, f.second));
        // The results start with values that no case expects (the opposite of found, 9 buffers, 99
        // stops), so a lambda that ends early cannot pass by accident.
        bool init = !c.found;
        CAM_DEV_T dev = {};
        std::string name;
        uint8_t index = 0;
        uint32_t bus = 0, buffers = 9;
        bool buffersNull = false;
        unsigned i2c1Stops = 99;
        auto r = sim::runFirmware([&] {
            zv_cam_iic_ch = c.iicSetting;
            init = drvCamInit();
            drvCamGetSensorInfo(&dev);
            // Opened before the std::string assignment, which may allocate, and left open until
            // the lambda ends.
            sim::HostAllocScope host;
            name = dev.pNamestr;
            index = g_cam_index;
            IMAGE_DEV_T *img = zorv_getImageSensor();
            buffers = img->framebuffer_count;
            buffersNull = img->pFramebuffer[0] == nullptr && img->pFramebuffer[1] == nullptr;
            // Without a sensor pSensorInfo may be null, so the bus then reads as 0, which is also
            // what the table holds for those cases.
            bus = img->pSensorInfo != nullptr ? img->pSensorInfo->i2c_name : 0;
            i2c1Stops = sim::i2c::stopsSeen(0);
            // The setting is a global, so 0xFF goes back in before the close; a 0 or 1 from this
            // case must not steer what runs afterwards.
            zv_cam_iic_ch = 0xFF;
            drvCamClose();
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(init, c.found);
        EXPECT_EQ(name, c.name);
        if (c.found) {
            EXPECT_EQ(index, c.index);
            EXPECT_EQ(bus, c.bus);
            EXPECT_EQ(buffers, 2u);
            EXPECT_EQ(dev.img_width, fitted[0]->sensor.width);
            // nPixcels counts bytes, not pixels: at two bytes a pixel a 640x480 sensor gives
            // 614400.
            EXPECT_EQ(dev.nPixcels, fitted[0]->sensor.width * fitted[0]->sensor.height * 2);
        } else {
            EXPECT_EQ(index, CAM_PROBE_NONE);
            EXPECT_EQ(buffers, 0u);
            EXPECT_TRUE(buffersNull) << "no buffer without a sensor";
        }
        if (c.iicSetting == 1) {
            EXPECT_EQ(i2c1Stops, 0u) << "setting 1 tries only I2C2";
        }
    }
}

/* Opens the fitted sensor and captures one frame into the capture page. */
struct CaptureRun {
    // delivered means that the driver returned a buffer, while whole means that its bytes equal
    // one sensor frame. wholeFrames counts the frames the controller model completed during the
    // capture, dropped ones included.
    bool init = false, on = false, again = false;
    bool whole = false, delivered = false;
    unsigned frame = 0, wholeFrames = 0;
    size_t writesAtOpen = 0, writesAfterOpen = 0;
};

// The page contents are copied to bytes only when a buffer came back, so the vector stays as it
// was after a failed capture.
CaptureRun capture(Fitted &f, unsigned shortFrames = 0, unsigned overflowFrames = 0, bool testMode = false,
                   std::vector<uint8_t> *bytes = nullptr)
{
    CaptureRun out;
    auto r = sim::runFirmware([&] {
        out.init = drvCamInit();
        IMAGE_DEV_T *img = zorv_getImageSensor();
        // Sampled between probe and power-on, so that the difference to writesAfterOpen covers the
        // open alone and leaves out the writes of the probe.
        out.writesAtOpen = f.sensor.writes.size();
        out.on = drvCamPowerOn();
        out.writesAfterOpen = f.sensor.writes.size();
        out.again = drvCamInit() && img->framebuffer_count == 2;
        if (!out.on)
            return;
        // Comes after writesAfterOpen was sampled, so nothing the test mode writes is counted as
        // part of the start-up programme.
        if (testMode)
            drvCamTestMode(true);
        uint32_t size = img->pSensorInfo->nPixcels;
        // Prefills the page so that bytes the capture does not write stay 0xEE and fail the byte
        // comparison, instead of matching data left from earlier use.
        memset(img->pSensorInfo->capturedata, 0xEE, size);
        // The faults are armed only now, after the open, so they hit the frames of this capture.
        // Zero, the default of both, asks for none.
        sim::camera::shortFrames(shortFrames);
        sim::camera::overflowFrames(overflowFrames);
        unsigned before = sim::camera::framesWhole();
        auto *buf = reinterpret_cast<const uint8_t *>(drvCamCaptureImage());
        out.wholeFrames = sim::camera::framesWhole() - before;
        sim::HostAllocScope host;
        out.delivered = buf != nullptr;
        // The page belongs to the driver, so it is compared and copied before drvCamClose.
        if (buf != nullptr) {
            out.whole = holdsWholeFrame(f.sensor, buf, size, &out.frame);
            if (bytes != nullptr)
                bytes->assign(buf, buf + size);
        }
        drvCamClose();
    });
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns a result.
    EXPECT_TRUE(r.finished);
    return out;
}

TEST(Camera, CaptureDeliversTheFrameAfterTheSensorsDrops)
{
    struct Case {
        Kind kind;
        unsigned wholeFrames; /* captureDrops + 1 */
        uint32_t programme;   /* registers of the start-up programme */
        uint8_t first[2];     /* its first register and value */
    };
    const Case cases[] = {
        {Kind::Gc0310, 3, 309, {0xFE, 0xF0}}, /* CSI programme */
        {Kind::Gc032a, 2, 313, {0xF3, 0x83}},
        {Kind::Bf30a2, 2, 108, {0xF2, 0x01}},
        {Kind::Bf20a6, 2, 136, {0xF2, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.kind));
        Fitted f(c.kind, 0);
        CaptureRun run = capture(f);
        EXPECT_TRUE(run.init);
        EXPECT_TRUE(run.on);
        EXPECT_TRUE(run.again) << "a second init while powered keeps the buffers";
        EXPECT_TRUE(run.whole) << "the capture page holds one whole frame";
        EXPECT_EQ(run.wholeFrames, c.wholeFrames);
        bool gc = c.kind == Kind::Gc0310 || c.kind == Kind::Gc032a;
        // The GC sensors get one write ahead of the programme, so a GC0310 open makes 309 + 1 =
        // 310 writes and the programme's first entry sits one place later. The BF30A2 makes
        // exactly 108. An ASSERT is used because the next line indexes into the list of writes.
        ASSERT_EQ(run.writesAfterOpen - run.writesAtOpen, c.programme + (gc ? 1 : 0));
        const auto &first = f.sensor.writes[run.writesAtOpen + (gc ? 1 : 0)];
        // Only the low byte of the recorded register number is compared.
        EXPECT_EQ(first.first & 0xFF, c.first[0]);
        EXPECT_EQ(first.second, c.first[1]);
        if (gc) {
            EXPECT_EQ(f.sensor.writes.back().first & 0xFF, 0xFE) << "GC programmes end on page 0";
            EXPECT_EQ(f.sensor.writes.back().second, 0x00) << "GC programmes end on page 0";
        }
    }
}

TEST(Camera, ShortAndOverflowingFramesAreNeverDeliveredAsWhole)
{
    struct Case {
        const char *what;
        Kind kind;
        unsigned shortFrames, overflowFrames;
        bool delivered; /* a whole frame follows the broken ones */
    };
    // Two or three broken frames must be skipped until a whole one arrives. A count of 1000
    // outlasts the capture, which must then give up and return null rather than hand out a part.
    const Case cases[] = {
        {"a few short frames on the serial link", Kind::Gc032a, 3, 0, true},
        {"a few short frames on CSI", Kind::Gc0310, 3, 0, true},
        {"overflows on CSI", Kind::Gc0310, 0, 2, true},
        {"only short frames on the serial link", Kind::Gc032a, 1000, 0, false},
        {"only short frames on CSI", Kind::Gc0310, 1000, 0, false},
        {"only overflows on CSI", Kind::Gc0310, 0, 1000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fitted f(c.kind, 1);
        CaptureRun run = capture(f, c.shortFrames, c.overflowFrames);
        EXPECT_TRUE(run.on);
        EXPECT_EQ(run.delivered, c.delivered);
        if (c.delivered) {
            EXPECT_TRUE(run.whole) << "the capture page holds one whole frame, not a part";
        }
    }
}

// Has the signature of a timer callback; clearing the stuck flag lets channel requests succeed
// again.
void freeIfcChannel(void *) { sim::ifc::setStuck(sim::ifc::Manager::Application, 0, false); }

TEST(Camera, ACaptureWaitsForAFreeChannelAtFrameEndsInsteadOfBlocking)
{
    /* The lowest channel never quiesces, so every request of the camera
     * interrupt fails, until a timer frees it 200 ms later. */
    Fitted f(Kind::Gc032a, 0);
    bool whole = false;
    int64_t took = 0;
    auto r = sim::runFirmware([&] {
        drvCamInit();
        drvCamPowerOn();
        IMAGE_DEV_T *img = zorv_getImageSensor();
        osiTimer_t *t = osiTimerCreate(nullptr, freeIfcChannel, nullptr);
        // The channel is blocked before the timer starts, so the capture finds it stuck from its
        // first request.
        sim::ifc::setStuck(sim::ifc::Manager::Application, 0, true);
        osiTimerStart(t, 200);
        int64_t t0 = osiUpTime();
        auto *buf = reinterpret_cast<const uint8_t *>(drvCamCaptureImage());
        took = osiUpTime() - t0;
        unsigned n = 0;
        sim::HostAllocScope host;
        whole = buf != nullptr && holdsWholeFrame(f.sensor, buf, img->pSensorInfo->nPixcels, &n);
        drvCamClose();
        osiTimerDelete(t);
    });
    // The flag lives in the model, not in the firmware, so it is cleared here too in case the run
    // ended before the timer fired.
    sim::ifc::setStuck(sim::ifc::Manager::Application, 0, false);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(whole);
    // At least 200 ms shows that the capture did wait for the channel; less than 500 ms shows that
    // it picked up again soon after the release.
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 500);
}

TEST(Camera, TestPatternShowsColourBars)
{
    for (Kind kind : {Kind::Gc0310, Kind::Gc032a}) {
        SCOPED_TRACE(int(kind));
        Fitted f(kind, 0);
        std::vector<uint8_t> bytes;
        CaptureRun run = capture(f, 0, 0, true, &bytes);
        ASSERT_TRUE(run.on);
        // Guards the indexing below: the last pixel looked at is row 479, column 600, whose V byte
        // is at 614323 of 614400.
        ASSERT_EQ(bytes.size(), size_t(640 * 480 * 2));
        for (unsigned y : {0u, 240u, 479u}) {
            for (unsigned bar = 0; bar < 8; bar++) {
                uint8_t yuv[3];
                sim::camera::colourBar(bar, yuv);
                // Eight bars across 640 pixels are 80 wide, and the middle of each is sampled: x =
                // 40 for bar 0 and 600 for bar 7. Each x is even, so px points at the start of a
                // pixel pair, with Y at byte 0, U at byte 1 and V at byte 3.
                size_t x = bar * 80 + 40;
                const uint8_t *px = &bytes[(y * 640 + x) * 2];
                EXPECT_EQ(px[0], yuv[0]) << "bar " << bar << " row " << y;
                EXPECT_EQ(px[1], yuv[1]) << "bar " << bar << " row " << y;
                EXPECT_EQ(px[3], yuv[2]) << "bar " << bar << " row " << y;
            }
        }
    }
}

TEST(Camera, PreviewWithBothPagesHeldPausesUntilOneIsGivenBack)
{
    Fitted f(Kind::Gc032a, 0);
    bool on = false, wholeA = false, wholeB = false, wholeC = false;
    uint16_t *a = nullptr, *b = nullptr, *c = nullptr;
    unsigned afterTwo = 0, whilePaused = 0, afterGiveBack = 0, na = 0, nb = 0, nc = 0;
    auto r = sim::runFirmware([&] {
        drvCamInit();
        on = drvCamPowerOn();
        IMAGE_DEV_T *img = zorv_getImageSensor();
        size_t size = img->pSensorInfo->nPixcels;
        unsigned before = sim::camera::framesWhole();
        drvCamStartPreview();
        // Two dequeues with nothing given back leave the driver without a page to fill.
        a = drvCamPreviewDQBUF();
        b = drvCamPreviewDQBUF();
        afterTwo = sim::camera::framesWhole() - before;
        // Half a second is many frame periods, so a driver that went on transferring would raise
        // the count above 2.
        osiThreadSleep(500);
        whilePaused = sim::camera::framesWhole() - before;
        sim::HostAllocScope host;
        // Both pages are checked while the test still holds them; once a is given back, the driver
        // may overwrite it.
        wholeA = a != nullptr && holdsWholeFrame(f.sensor, reinterpret_cast<uint8_t *>(a), size, &na);
        wholeB = b != nullptr && holdsWholeFrame(f.sensor, reinterpret_cast<uint8_t *>(b), size, &nb);
        drvCamPreviewQBUF(a);
        c = drvCamPreviewDQBUF();
        afterGiveBack = sim::camera::framesWhole() - before;
        wholeC = c != nullptr && holdsWholeFrame(f.sensor, reinterpret_cast<uint8_t *>(c), size, &nc);
        drvCamStopPreview();
        drvCamClose();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(on);
    EXPECT_NE(a, b) << "the two pages";
    EXPECT_TRUE(wholeA);
    EXPECT_TRUE(wholeB);
    // The frame numbers show the order of capture: a is older than b, and the refilled page is
    // newer than both.
    EXPECT_LT(na, nb);
    EXPECT_EQ(afterTwo, 2u);
    EXPECT_EQ(whilePaused, 2u) << "no transfer while both pages are held";
    EXPECT_EQ(afterGiveBack, 3u);
    EXPECT_EQ(c, a) << "the page given back is filled again";
    EXPECT_TRUE(wholeC);
    EXPECT_GT(nc, nb);
}

TEST(Camera, DequeueWithoutFramesGivesUpAfterEightSeconds)
{
    Fitted f(Kind::Gc0310, 0);
    // A non-null start value, so that the null seen later must have come from the dequeue.
    uint16_t *page = reinterpret_cast<uint16_t *>(1);
    int64_t waited = 0;
    auto r = sim::runFirmware([&] {
        drvCamInit();
        drvCamPowerOn();
        int64_t t0 = osiUpTime();
        page = drvCamPreviewDQBUF(); /* no preview started */
        waited = osiUpTime() - t0;
        drvCamClose();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(page, nullptr);
    // Allows 10 ms below and 100 ms above the eight seconds for timer granularity and the run time
    // of the call.
    EXPECT_GE(waited, 7990);
    EXPECT_LT(waited, 8100);
}

TEST(Camera, RegisterWritesAreRetriedFiveTimesThenTheOpenFails)
{
    struct Case {
        unsigned refused;
        bool opens;
    };
    // With four refusals the fifth attempt gets through; with five all the attempts for one
    // register are used up and the open fails.
    for (Case c : {Case{4, true}, Case{5, false}}) {
        SCOPED_TRACE(c.refused);
        Fitted f(Kind::Bf30a2, 0);
        bool init = false, on = !c.opens;
        uint32_t buffers = 9;
        uint16_t pd = 0;
        auto r = sim::runFirmware([&] {
            init = drvCamInit();
            // Armed after the init, because the probe also talks to the sensor and would otherwise
            // use up the refusals.
            f.sensor.nackWrites = c.refused;
            on = drvCamPowerOn();
            buffers = zorv_getImageSensor()->framebuffer_count;
            // Only a successful open is closed here. The rail register is read after that on both
            // paths, so a failed open has to switch the rails off by itself.
            if (on)
                drvCamClose();
            pd = sim::pmicRegister(PMIC_LDO_PD_CTRL0);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(init);
        EXPECT_EQ(on, c.opens);
        EXPECT_EQ(buffers, c.opens ? 2u : 0u) << "a failed open frees the buffers";
        EXPECT_EQ(pd & 0x30, 0x30) << "both camera rails are off afterwards";
    }
}

TEST(Camera, FixedSizeSetUpClampsToTheCameraType)
{
    struct Case {
        uint8_t type;
        uint16_t w, h, wantW, wantH;
    };
    // Type 0 limits the size to 640x480 and type 1 to 240x320; 320x240 fits type 0 and passes
    // unchanged. The byte count follows the clamped size, for example 240 * 320 * 2 = 153600.
    const Case cases[] = {{0, 800, 600, 640, 480}, {1, 800, 600, 240, 320}, {0, 320, 240, 320, 240}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        Fitted f(Kind::Gc032a, 0);
        bool ok = false;
        CAM_DEV_T dev = {};
        uint16_t colEnd = 0;
        auto r = sim::runFirmware([&] {
            // Has to be set before zorv_Cam_Init, since the limits applied there depend on it.
            g_zorv_camera_type = c.type;
            ok = zorv_Cam_Init(c.w, c.h);
            drvCamGetSensorInfo(&dev);
            colEnd = zorv_getImageSensor()->pSensorInfo->dstWinColEnd;
            drvCamClose();
        });
        ASSERT_TRUE(r.finished);
        EXPECT_TRUE(ok);
        EXPECT_EQ(dev.img_width, c.wantW);
        EXPECT_EQ(dev.img_height, c.wantH);
        EXPECT_EQ(dev.nPixcels, uint32_t(c.wantW) * c.wantH * 2);
        EXPECT_EQ(colEnd, c.wantW);
    }
}

TEST(Camera, FlashLevelsAboveFifteenAreIgnored)
{
    Fitted f(Kind::Gc032a, 0);
    uint16_t after5 = 0, after16 = 0, after0 = 0;
    bool r16 = true;
    auto r = sim::runFirmware([&] {
        drvCamInit();
        drvCamFlashSet(5);
        after5 = sim::pmicRegister(PMIC_FLASH_CTRL);
        // Level 16 must return false and leave the register at level 5, neither wrapping to 0 nor
        // spilling into the enable bit.
        r16 = drvCamFlashSet(16);
        after16 = sim::pmicRegister(PMIC_FLASH_CTRL);
        drvCamFlashSet(0);
        after0 = sim::pmicRegister(PMIC_FLASH_CTRL);
        drvCamClose();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(after5, PMIC_FLASH_CTRL_EN | 5);
    EXPECT_FALSE(r16);
    EXPECT_EQ(after16, after5);
    EXPECT_EQ(after0 & PMIC_FLASH_CTRL_EN, 0);
}

} // namespace

/* The application's preview loop: a set-up at a size of its own (one page
 * for both), then dequeue, give the page back and sleep 200 ms, again and
 * again. Where the loop starts within a frame period depends on how long
 * the set-up took, so every start phase (in steps of 1 ms) is tried, and
 * every dequeue must deliver. */
TEST(Camera, APreviewLoopGetsAFrameAtEveryDequeueWhateverItsPhase)
{
    struct Case {
        uint16_t w, h;
    };
    const Case cases[] = {{320, 240}, {640, 480}};
    for (const Case &c : cases) {
        // 34 phases at two sizes make 68 firmware runs, each with its own freshly fitted sensor.
        for (uint32_t phase = 0; phase < 34; phase++) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " phase " << phase << " ms");
            Fitted f(Kind::Gc032a, 0);
            unsigned delivered = 0;
            bool on = false;
            auto r = sim::runFirmware([&] {
                // With type 1 the 640x480 case would be clamped to 240x320, so the type is set
                // explicitly in each run.
                g_zorv_camera_type = 0;
                if (!zorv_Cam_Init(c.w, c.h))
                    return;
                on = drvCamPowerOn();
                drvCamStartPreview();
                // The delay between the start of the preview and the first dequeue is what shifts
                // the loop against the sensor's frames.
                osiThreadSleep(phase);
                for (unsigned n = 0; n < 6; n++) {
                    uint16_t *page = drvCamPreviewDQBUF();
                    if (page == nullptr)
                        break;
                    delivered++;
                    // The page goes back before the sleep, so the driver has those 200 ms to fill
                    // it for the next dequeue.
                    drvCamPreviewQBUF(page);
                    osiThreadSleep(200);
                }
                drvCamStopPreview();
                drvCamClose();
            });
            ASSERT_TRUE(r.finished);
            EXPECT_TRUE(on);
            EXPECT_EQ(delivered, 6u);
            // Stops at the first phase that fails, so one fault does not repeat itself through the
            // remaining runs.
            if (delivered != 6u)
                return;
        }
    }
}
