// The camera family with a sensor on I2C1 fitted to the camera controller's
// model: the order of init, power-on and preview, frames an application can
// read, and close.
#include <gtest/gtest.h>

#include <vector>

#include "osi_api.h"
#include "sim_camera.h"
#include "sim_harness.h"
#include "sim_i2c.h"
#include "zv_camera.h"

namespace {

// Keeps the sensor attached for the length of a test. The destructor body runs before the member
// is destroyed, so the controller and the bus let go of the sensor while it still exists.
struct Fitted {
    Fitted()
    {
        sim::i2c::attach(0, sensor.address, &sensor);
        sim::camera::fitSensor(&sensor);
    }
    ~Fitted()
    {
        sim::camera::fitSensor(nullptr);
        sim::i2c::detach(0, sensor.address);
    }
    sim::camera::Sensor sensor{sim::camera::Kind::Gc032a};
};

TEST(ZvCamera, InitPowerPreviewReadAFrameAndClose)
{
    Fitted board;
    // Each result starts at a value its check rejects: 1 where success (0) is expected, 0 where an
    // error is. A step that never ran therefore fails the test.
    struct Seen {
        int powerBeforeInit = 0, init = 1, initAgain = 0, previewOff = 0, power = 1, powerAgain = 0;
        int dqBeforePreview = 0, preview = 1, previewAgain = 0, dq = 1, q = 1, stop = 1, stopAgain = 0;
        int close = 1, closeAgain = 0, print = 0, reinit = 1;
        zv_cam_drv_s info{};
        std::vector<uint8_t> frame;
    } seen;
    auto r = sim::runFirmware([&] {
        // No lock exists yet, so this expects the timeout code and not ZV_CAMERA_NO_INIT_ERR.
        seen.powerBeforeInit = zv_CamPowerOn();
        seen.init = zv_CamInit(320, 240);
        seen.initAgain = zv_CamInit(320, 240);
        // The lock exists now but the power is off, which gives ZV_CAMERA_CLOSE_ERR.
        seen.previewOff = zv_CamPreview();
        seen.power = zv_CamPowerOn();
        seen.powerAgain = zv_CamPowerOn();
        uint16_t *frame = nullptr;
        seen.dqBeforePreview = zv_CamPreviewDQBUF(&frame);
        seen.preview = zv_CamPreview();
        seen.previewAgain = zv_CamPreview();
        seen.dq = zv_CamPreviewDQBUF(&frame);
        zv_CamGetSensorInfo(&seen.info);
        if (seen.dq == 0) {
            sim::HostAllocScope host;
            const uint8_t *bytes = reinterpret_cast<const uint8_t *>(frame);
            // Copied while the application still holds the frame, before it is given back.
            // nPixcels is used here as a number of bytes, not of 16-bit pixels.
            seen.frame.assign(bytes, bytes + seen.info.nPixcels);
        }
        seen.q = zv_CamPreviewQBUF(frame);
        seen.stop = zv_CamStopPreview();
        seen.stopAgain = zv_CamStopPreview();
        seen.close = zv_CamClose();
        // The first close removed the lock, so the second stops at the missing lock and never
        // reaches the init check.
        seen.closeAgain = zv_CamClose();
        seen.print = zv_camPrint(frame);
        seen.reinit = zv_CamInit(320, 240);
        // The camera record is static and outlives this test, so the second set-up is closed too;
        // a lock left behind would make a later zv_CamInit fail.
        zv_CamClose();
    });
    // The results mean something only if the firmware ran to its end, hence the asserts before the
    // other checks.
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
    EXPECT_EQ(seen.powerBeforeInit, ZV_CAMERA_MUTEX_TIMEOUT_ERR);
    EXPECT_EQ(seen.init, 0);
    EXPECT_EQ(seen.initAgain, ZV_CAMERA_MUTEX_ALREADY_EXIST_ERR);
    EXPECT_EQ(seen.previewOff, ZV_CAMERA_CLOSE_ERR);
    EXPECT_EQ(seen.power, 0);
    EXPECT_EQ(seen.powerAgain, ZV_CAMERA_ALREADY_POWER_ON_ERR);
    EXPECT_EQ(seen.dqBeforePreview, ZV_CAMERA_NO_PREVIEW_ERR);
    EXPECT_EQ(seen.preview, 0);
    EXPECT_EQ(seen.previewAgain, ZV_CAMERA_PREVIEWING_ERR);
    EXPECT_EQ(seen.dq, 0);
    EXPECT_EQ(seen.q, 0);
    EXPECT_EQ(seen.stop, 0);
    EXPECT_EQ(seen.stopAgain, ZV_CAMERA_NO_PREVIEW_ERR);
    EXPECT_EQ(seen.close, 0);
    EXPECT_EQ(seen.closeAgain, ZV_CAMERA_MUTEX_TIMEOUT_ERR);
    EXPECT_EQ(seen.print, ZV_CAMERA_PRINT_ERR);
    EXPECT_EQ(seen.reinit, 0) << "a closed camera can be set up again";
    EXPECT_EQ(seen.info.nPixcels, seen.frame.size());
    // Four bytes hold two pixels in YUV 4:2:2. The assert also keeps the index below inside the
    // vector when no frame was copied.
    ASSERT_GE(seen.frame.size(), 4u);
    // Byte 0 is brightness and byte 1 is U; 0x80 is 128, the middle of the range, which means no
    // colour offset.
    EXPECT_EQ(seen.frame[1], 0x80) << "U of a frame from the sensor";
}

} // namespace
