/* The serial LCD panels the driver probes, in order. Each talks to its panel
 * only through the driver's command, data and read cycles. */
#include "drv_lcd.h"
#include "osi_api.h"
#include "osi_trace.h"

namespace {

// Identifies and sets up three panel types over the bus and prepares them for each frame. For a
// candidate, the driver stores its descriptor and resets the panel, then calls the probe, which
// compares the identity read from the panel. On a match it calls the init, which sends command
// tables built of Step entries. Before a frame, blitPrepare sets direction and window. A Step is a
// command followed by the first n of its data bytes.
struct Step {
    uint8_t cmd;
    uint8_t n;
    uint8_t data[14];
};

void send(drvLcd_t *d, uint8_t cmd, const uint8_t *data, unsigned n)
{
    drvLcdWriteCmd(d, cmd);
    for (unsigned i = 0; i < n; i++)
        drvLcdWriteData(d, data[i]);
}

void sendAll(drvLcd_t *d, const Step *steps, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        send(d, steps[i].cmd, steps[i].data, steps[i].n);
}

/* Identity: a dummy byte, then the three identity bytes. */
uint32_t readId(drvLcd_t *d)
{
    uint8_t buf[4] = {};
    drvLcdReadData(d, 0x04, buf, 4);
    // buf[0] is the dummy and is skipped; the rest is put together low byte first, so 00 05 93 00
    // becomes 0x9305.
    return uint32_t(buf[1]) | uint32_t(buf[2]) << 8 | uint32_t(buf[3]) << 16;
}

void setDir(drvLcd_t *d, drvLcdDirection_t dir)
{
    // 0x08 is set for every direction: XINV gives 0x48, EXCHG_XINV gives 0x68.
    uint8_t v = 0x08;
    if (dir & 1)
        v |= 0x80;
    if (dir & 2)
        v |= 0x40;
    if (dir & 4)
        v |= 0x20;
    send(d, 0x36, &v, 1);
}

void blitPrepare(drvLcd_t *d, drvLcdDirection_t dir, const drvLcdArea_t *roi)
{
    // Sent for each frame, so a changed application direction takes effect with the next flush.
    setDir(d, dir);
    unsigned x1 = drvLcdAreaEndX(roi), y1 = drvLcdAreaEndY(roi);
    const uint8_t cols[4] = {uint8_t(roi->x >> 8), uint8_t(roi->x), uint8_t(x1 >> 8), uint8_t(x1)};
    // High byte first, end inclusive: y 0 with height 320 ends at 319, sent as 0x01 0x3F.
    const uint8_t rows[4] = {uint8_t(roi->y >> 8), uint8_t(roi->y), uint8_t(y1 >> 8), uint8_t(y1)};
    send(d, 0x2A, cols, 4);
    send(d, 0x2B, rows, 4);
    // Must stay last: the pixels of the frame follow this command.
    drvLcdWriteCmd(d, 0x2C);
}

/* The GC9305 and GC9306 share their power-up sequence. */
void gcInit(drvLcd_t *d)
{
    const drvLcdPanelDesc_t *desc = drvLcdGetDesc(d);
    drvLcdWriteCmd(d, 0xFE);
    drvLcdWriteCmd(d, 0xEF); /* opens the extended command set */
    setDir(d, desc->dir);
    static const Step tuning[] = {
        {0x3A, 1, {0x05}}, {0xA4, 2, {0x44, 0x44}}, {0xA5, 2, {0x42, 0x42}}, {0xAA, 2, {0x88, 0x88}},
    };
    sendAll(d, tuning, OSI_ARRAY_SIZE(tuning));
    // Both descriptors that use this function enable fmark, so for them the first table is sent;
    // 0xE8 gets other values without it.
    if (desc->fmark_enabled) {
        static const Step fmark[] = {{0x44, 2, {0x00, 0x01}}, {0x35, 1, {0x00}}, {0xE8, 2, {0x08, 0x40}}};
        sendAll(d, fmark, OSI_ARRAY_SIZE(fmark));
    } else {
        static const Step nofmark[] = {{0xE8, 2, {0x11, 0x77}}};
        sendAll(d, nofmark, 1);
    }
    static const Step rest[] = {
        {0xE3, 2, {0x01, 0x10}}, {0xFF, 1, {0x61}}, {0xAC, 1, {0x00}}, {0xAF, 1, {0x67}},
        {0xA6, 2, {0x2A, 0x2A}}, {0xA7, 2, {0x2B, 0x2B}}, {0xA8, 2, {0x18, 0x18}}, {0xA9, 2, {0x2A, 0x2A}},
        {0x2A, 4, {0x00, 0x00, 0x00, 0xEF}}, {0x2B, 4, {0x00, 0x00, 0x01, 0x3F}}, {0x2C, 0, {}},
        {0xF0, 6, {0x02, 0x00, 0x00, 0x1B, 0x1F, 0x0B}}, {0xF1, 6, {0x01, 0x03, 0x00, 0x28, 0x2B, 0x0E}},
        {0xF2, 6, {0x0B, 0x08, 0x3B, 0x04, 0x03, 0x4C}}, {0xF3, 6, {0x0E, 0x07, 0x46, 0x04, 0x05, 0x51}},
        {0xF4, 6, {0x08, 0x15, 0x15, 0x1F, 0x22, 0x0F}}, {0xF5, 6, {0x0B, 0x13, 0x11, 0x1F, 0x21, 0x0F}},
    };
    sendAll(d, rest, OSI_ARRAY_SIZE(rest));
    drvLcdWriteCmd(d, 0x11);
    osiThreadSleep(120);
    drvLcdWriteCmd(d, 0x29);
    osiThreadSleep(20);
    drvLcdWriteCmd(d, 0x2C);
    if (desc->line_mode == DRV_LCD_SPI_3WIRE_2LANE) {
        const uint8_t twoLane = 0x08;
        send(d, 0xE9, &twoLane, 1);
    }
}

bool prvGc9305Probe(drvLcd_t *d)
{
    OSI_LOGI("GC9305 probe");
    uint32_t id = readId(d);
    OSI_LOGI("GC9305 read id: 0x%08x", unsigned(id));
    // All 24 bits must match, so the third identity byte has to be 0 here.
    return id == gLcdGc9305Desc.dev_id;
}

bool prvGc9306Probe(drvLcd_t *d)
{
    OSI_LOGI("GC9306 probe");
    uint32_t id = readId(d);
    OSI_LOGI("GC9306 read id: 0x%08x", unsigned(id));
    return id == gLcdGc9306Desc.dev_id;
}

bool prvSt7789Probe(drvLcd_t *d)
{
    OSI_LOGI("St7789 probe");
    uint32_t id = readId(d);
    OSI_LOGI("St7789 read id: 0x%08x", unsigned(id));
    return id == gLcdSt7789Desc.dev_id;
}

void prvSt7789Init(drvLcd_t *d)
{
    OSI_LOGI("lcd:    _st7789vInit ");
    drvLcdWriteCmd(d, 0x11);
    osiThreadSleep(120);
    setDir(d, drvLcdGetDesc(d)->dir);
    // The entries for 0xE0 and 0xE1 use all 14 bytes a Step can hold; longer data needs a larger
    // array.
    static const Step steps[] = {
        {0x3A, 1, {0x05}},
        {0xB2, 5, {0x0C, 0x0C, 0x00, 0x33, 0x33}},
        {0xB7, 1, {0x75}},
        {0xBB, 1, {0x1C}},
        {0xC0, 1, {0x2C}},
        {0xC2, 1, {0x01}},
        {0xC3, 1, {0x13}},
        {0xC4, 1, {0x20}},
        {0xC6, 1, {0x0F}},
        {0xD0, 2, {0xA4, 0xA1}},
        {0xE0, 14, {0xD0, 0x0C, 0x12, 0x0E, 0x0D, 0x08, 0x36, 0x44, 0x4B, 0x39, 0x15, 0x15, 0x2C, 0x2F}},
        {0xE1, 14, {0xD0, 0x09, 0x0E, 0x08, 0x07, 0x14, 0x35, 0x43, 0x4B, 0x36, 0x12, 0x13, 0x29, 0x2D}},
        {0x21, 0, {}},
        {0x29, 0, {}},
    };
    sendAll(d, steps, OSI_ARRAY_SIZE(steps));
}

} // namespace

extern "C" {

// Values are positional and follow drvLcdPanelDesc: here 20 ms in reset, 100 ms before the probe,
// a 50 MHz clock and 35714 us a frame, about 28 frames a second.
const drvLcdPanelDesc_t gLcdGc9305Desc = {
    {prvGc9305Probe, gcInit, blitPrepare}, "GC9305", 0x9305, 20000, 100000, 240, 320,
    DRV_LCD_OUT_FMT_16BIT_RGB565, DRV_LCD_DIR_XINV, DRV_LCD_SPI_4WIRE, true, 98304, 50000000, 35714,
};
const drvLcdPanelDesc_t gLcdGc9306Desc = {
    {prvGc9306Probe, gcInit, blitPrepare}, "GC9306", 0x9306, 20000, 100000, 240, 320,
    DRV_LCD_OUT_FMT_16BIT_RGB565, DRV_LCD_DIR_XINV, DRV_LCD_SPI_4WIRE, true, 98304, 50000000, 35714,
};
// fmark is off, so the delay 172032 is not written to the engine.
const drvLcdPanelDesc_t gLcdSt7789Desc = {
    {prvSt7789Probe, prvSt7789Init, blitPrepare}, "ST7789v", 0x858552, 20000, 100000, 240, 320,
    DRV_LCD_OUT_FMT_16BIT_RGB565, DRV_LCD_DIR_NORMAL, DRV_LCD_SPI_4WIRE, false, 172032, 50000000, 35714,
};

// Each candidate tried costs its reset and start delays, 20 ms + 100 ms, so the third is probed
// after at least 360 ms. The null pointer ends the driver's search loop and must stay last.
const drvLcdPanelDesc_t *const gLcdPanels[] = {&gLcdGc9305Desc, &gLcdGc9306Desc, &gLcdSt7789Desc, nullptr};

} // extern "C"
