/* A camera frame on the LCD: the firmware captures the sensor's colour bars,
 * converts them to RGB 5-6-5 and shows them through the display engine
 * (scaled to the panel); the panel model's picture shows the eight bars in
 * their order. */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "drv_camera.h"
#include "drv_lcd.h"
#include "osi_api.h"
#include "sim_camera.h"
#include "sim_harness.h"
#include "sim_i2c.h"
#include "sim_lcd.h"

namespace {

constexpr uint32_t kLcd1 = OSI_MAKE_TAG('L', 'C', 'D', '1');
constexpr unsigned kW = 640, kH = 480;

uint8_t clampByte(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

/* YUV 4:2:2 (Y0 U Y1 V) to RGB 5-6-5 with the BT.601 studio-range matrix. */
void yuvToRgb565(const uint8_t *yuv, uint16_t *rgb, unsigned pixels)
{
    for (unsigned i = 0; i < pixels; i += 2, yuv += 4) {
        int u = yuv[1] - 128, v = yuv[3] - 128;
        for (unsigned k = 0; k < 2; k++) {
            int y = 1192 * (yuv[k * 2] - 16);
            uint8_t r = clampByte((y + 1634 * v) >> 10);
            uint8_t g = clampByte((y - 833 * v - 400 * u) >> 10);
            uint8_t b = clampByte((y + 2066 * u) >> 10);
            rgb[i + k] = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
        }
    }
}

TEST(CameraLcd, ColourBarsFromTheSensorAppearOnThePanel)
{
    sim::camera::Sensor sensor(sim::camera::Kind::Gc032a);
    sim::i2c::attach(0, sensor.address, &sensor);
    sim::camera::fitSensor(&sensor);
    sim::lcd::PanelDevice panel(0x009305, 0x40);
    sim::lcd::attachPanel(&panel);
    bool captured = false, shown = false;
    auto r = sim::runFirmware([&] {
        if (!drvCamInit() || !drvCamPowerOn())
            return;
        drvCamTestMode(true);
        auto *frame = reinterpret_cast<const uint8_t *>(drvCamCaptureImage());
        captured = frame != nullptr;
        if (!captured)
            return;
        auto *rgb = static_cast<uint16_t *>(malloc(kW * kH * 2));
        yuvToRgb565(frame, rgb, kW * kH);
        drvCamClose();
        drvLcdInitV2();
        drvLcd_t *d = drvLcdGetByname(kLcd1);
        drvLcdVideoLayer_t vl = {uintptr_t(rgb), 0, 0, true, 0, 0, 255, false, false, 0, 0,
                                 uint16_t(kW), uint16_t(kW), uint16_t(kH), {0, 0, 240, 320}};
        drvLcdLayers_t layers = {};
        layers.vl = &vl;
        layers.layer_roi = {0, 0, 240, 320};
        layers.screen_roi = {0, 0, 240, 320};
        shown = drvLcdOpenV2(d) && drvLcdFlush(d, &layers, true);
        drvLcdCloseV2(d);
        free(rgb);
    });
    sim::lcd::attachPanel(nullptr);
    sim::camera::fitSensor(nullptr);
    sim::i2c::detach(0, sensor.address);
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(captured);
    ASSERT_TRUE(shown);

    /* Each bar's colour by which channels are lit: white, yellow, cyan,
     * green, magenta, red, blue, black. */
    const char *const kBars[8] = {"RGB", "RG", "GB", "G", "RB", "R", "B", ""};
    for (unsigned bar = 0; bar < 8; bar++) {
        for (unsigned y : {10u, 160u, 310u}) {
            uint16_t p = panel.pixel(bar * 30 + 15, y);
            unsigned r5 = p >> 11, g6 = (p >> 5) & 0x3F, b5 = p & 0x1F;
            std::string lit = std::string(r5 > 16 ? "R" : "") + (g6 > 32 ? "G" : "") + (b5 > 16 ? "B" : "");
            EXPECT_EQ(lit, kBars[bar]) << "bar " << bar << " row " << y << " pixel 0x" << std::hex << p;
            bool dark = r5 < 8 || g6 < 16 || b5 < 8;
            EXPECT_TRUE(bar == 0 || dark) << "bar " << bar << ": only white lights every channel";
        }
    }
}

} // namespace
