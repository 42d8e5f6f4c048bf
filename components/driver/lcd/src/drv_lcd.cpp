/* LCD driver over the display engine; see drv_lcd.h. */
#include "drv_lcd.h"

#include <string.h>

#include "hal_cache.h"
#include "hal_lcd.h"
#include "hal_pmu.h"
#include "osi_api.h"
#include "osi_clock.h"
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "osi_trace.h"

// Opens the panel by clocking the engine, switching on the rail and trying the panel table until a
// probe succeeds, then sends composed frames or single bus cycles. The handle gLcd1 keeps the
// register values of the chosen panel, while gTalvoCtx holds the mutex, semaphore and clock
// request shared by the engine code and its interrupt. A flush takes the mutex, waits for the
// previous frame, programs layers and panel window and starts the engine. The end-of-frame
// interrupt then wakes a waiter and drops the clock request. drvLcdInitV2 must come first, since
// it creates these objects.
struct drvLcd {
    uint8_t state; /* 0 closed, 1 opening, 2 open */
    drvLcdDirection_t app_dir;
    const drvLcdPanelDesc_t *desc;
    uint32_t lcd_ctrl;
    uint32_t spi_config;
    uint32_t mem_address;
};

namespace {

constexpr uint32_t kLcd1 = OSI_MAKE_TAG('L', 'C', 'D', '1');
constexpr uint32_t kIrqPriority = 64;
/* A frame of 240 x 320 at 50 MHz takes about 25 ms; a second means the
 * engine is stuck, and the caller is told instead of hanging. */
constexpr uint32_t kEngineWaitMs = 1000;

enum : uint8_t { kClosed = 0, kOpening = 1, kOpen = 2 };

struct TalvoContext {
    uint8_t state; /* 0 not initialised, 1 engine on, 2 engine off */
    osiSemaphore_t *sema;
    osiMutex_t *lock;
    osiPmSource_t *pm_source;
    osiClockConstrainRegistry_t clk_constrain;
};

TalvoContext gTalvoCtx;
drvLcd gLcd1;
uint32_t gLcdslpLock;

hal::LcdEngine &engine() { return *reinterpret_cast<hal::LcdEngine *>(REG_LCD_BASE); }

void setMode(uintptr_t address, uint32_t bit, bool on)
{
    auto *reg = reinterpret_cast<hal::Reg<> *>(address);
    uint32_t v = reg->read();
    reg->write(on ? v | bit : v & ~bit);
}

void talvoIsr(void *)
{
    hal::LcdEngine &e = engine();
    // Clear, read back so that the clear has reached the engine before the handler returns, then
    // mask until the next flush unmasks it.
    e.tv_eof_irq.write(1);
    (void)e.tv_eof_irq.read();
    e.tv_eof_irq_mask.write(0);
    osiSemaphoreRelease(gTalvoCtx.sema);
    osiReleaseClk(&gTalvoCtx.clk_constrain);
}

void talvoInit()
{
    setMode(REG_CLK_SYS_AHB_MODE, CLK_SYS_AHB_MODE_TALVO, true);
    setMode(REG_CLK_AP_APB_MODE, CLK_AP_APB_MODE_TALVO, true);
    osiIrqSetPriority(HAL_SYSIRQ_LCD, kIrqPriority);
    osiIrqSetHandler(HAL_SYSIRQ_LCD, talvoIsr, nullptr);
    osiIrqEnable(HAL_SYSIRQ_LCD);
    gTalvoCtx.state = 1;
    osiPmWakeLock(gTalvoCtx.pm_source);
}

void talvoDeinit()
{
    setMode(REG_CLK_SYS_AHB_MODE, CLK_SYS_AHB_MODE_TALVO, false);
    setMode(REG_CLK_AP_APB_MODE, CLK_AP_APB_MODE_TALVO, false);
    engine().tv_spilcd_config.write(0);
    engine().tv_lcd_ctrl.write(0);
    osiIrqDisable(HAL_SYSIRQ_LCD);
    gTalvoCtx.state = 2;
    osiPmWakeUnlock(gTalvoCtx.pm_source);
}

/* Waits while the engine is busy; false when it stays busy (a lost
 * end-of-frame interrupt must not hang the caller for good). */
bool waitTalvo()
{
    // The status decides, not the semaphore: a frame nobody waited for leaves a token behind, so
    // the first acquire may return at once while a later frame still runs, and the loop then looks
    // again. The time limit applies to each acquire.
    while (engine().tv_status.read() & LCD_STATUS_BUSY_MASK) {
        if (!osiSemaphoreTryAcquire(gTalvoCtx.sema, kEngineWaitMs)) {
            OSI_LOGE("lcd: engine busy, status 0x%x", unsigned(engine().tv_status.read()));
            return false;
        }
    }
    return true;
}

void waitLcdIdle()
{
    // Polls without sleeping or a time limit; it guards single bus cycles, while whole frames go
    // through waitTalvo.
    while (engine().tv_status.read() & LCD_STATUS_LCD_BUSY) {
    }
}

void panelConfig(drvLcd_t *d)
{
    const drvLcdPanelDesc_t *desc = d->desc;
    hal::LcdEngine &e = engine();
    // drvLcdSetDesc left RESETB clear, so this write holds the panel in reset for reset_us. The
    // bit is then kept in lcd_ctrl, because later flushes and bus cycles write that value again
    // and would otherwise reset the panel.
    e.tv_lcd_ctrl.write(d->lcd_ctrl);
    osiThreadSleepUS(desc->reset_us);
    d->lcd_ctrl |= LCD_CTRL_RESETB;
    e.tv_lcd_ctrl.write(d->lcd_ctrl);
    e.tv_spilcd_config.write(d->spi_config);
    e.tv_lcd_mem_address.write(d->mem_address);
    e.tecon.write(0);
    if (desc->fmark_enabled) {
        e.tecon.write(3);
        e.tecon2.write(desc->fmark_delay & 0x1FFFFFFF);
    }
    osiThreadSleepUS(desc->init_delay_us);
}

bool bytesPerPixel(uint8_t code, unsigned &bpp, unsigned &align, unsigned &engineFmt)
{
    switch (code) {
    // align is the byte alignment demanded of buf. Code 4 counts one byte per pixel because its
    // chroma lies in the separate buf_u and buf_v planes. Code 1 is refused, and the outputs are
    // then left unset.
    case 0: bpp = 2, align = 2, engineFmt = 0; return true;
    case 2: bpp = 2, align = 4, engineFmt = 2; return true;
    case 3: bpp = 2, align = 4, engineFmt = 1; return true;
    case 4: bpp = 1, align = 16, engineFmt = 3; return true;
    default: return false;
    }
}

uint32_t blendValue(bool key_en, uint8_t key_mask, uint16_t key_color, uint8_t alpha)
{
    return uint32_t(key_color) | uint32_t(key_en) << 16 | uint32_t(key_mask & 7) << 17 | uint32_t(alpha) << 20;
}

bool setVideoLayer(const drvLcdVideoLayer_t *vl)
{
    hal::LcdEngine &e = engine();
    // A layer that is not wanted must still be written, or one enabled by an earlier flush would
    // be shown again.
    if (vl == nullptr || !vl->enabled) {
        e.tv_vl_input_fmt.write(0);
        return true;
    }
    unsigned bpp, align, fmt;
    if (vl->out.w == 0 || vl->out.h == 0 || vl->buf_width == 0 || vl->buf_height == 0 || vl->stride < vl->buf_width ||
        !bytesPerPixel(vl->in_fmt, bpp, align, fmt))
        return false;
    if (vl->buf % align != 0)
        return false;
    if (vl->in_fmt == 4 && (vl->buf_u % 16 != 0 || vl->buf_v % 16 != 0 || vl->stride % 16 != 0))
        return false;
    unsigned sw = vl->buf_width, sh = vl->buf_height;
    uintptr_t y = vl->buf, u = vl->buf_u, v = vl->buf_v;
    if (vl->rotation) {
        sw = vl->buf_height;
        sh = vl->buf_width;
        // Rotation reads from the start of the last row, with width and height exchanged. A 320 x
        // 240 buffer of stride 320 at 2 bytes per pixel starts 320 * 2 * 239 = 152960 bytes in.
        // Chroma planes have half the rows and half the stride, so at the same size they move by
        // 320 * 119 / 2 = 19040.
        y += uintptr_t(vl->stride) * bpp * (vl->buf_height - 1);
        uintptr_t step = uintptr_t(vl->stride) * (vl->buf_height / 2 - 1) / 2;
        if (u != 0)
            u += step;
        if (v != 0)
            v += step;
    }
    // Source size over output size, with 256 as 1:1. A source width of 240 shown at 120 gives 512;
    // the limits 64 and 1024 allow enlarging four times and reducing to a quarter. The checks all
    // come before the first register write below.
    unsigned hr = sw * 256 / vl->out.w, vr = sh * 256 / vl->out.h;
    if (hr < 64 || hr > 1024 || vr < 64 || vr > 1024)
        return false;
    e.tv_vl_y_src.write(uint32_t(y));
    e.tv_vl_u_src.write(uint32_t(u));
    e.tv_vl_v_src.write(uint32_t(v));
    e.tv_vl_extents.write(((sw - 1) & 0x7FF) << 16 | ((sh - 1) & 0x7FF));
    e.tv_vl_resc_ratio.write((hr & 0xFFFF) | (vr & 0x7FFF) << 16 | 1u << 31);
    e.tv_vl_tl_ppos.write(LCD_POS(vl->out.x, vl->out.y));
    e.tv_vl_br_ppos.write(LCD_POS(drvLcdAreaEndX(&vl->out), drvLcdAreaEndY(&vl->out)));
    e.tv_vl_blend_opt.write(blendValue(vl->key_en, vl->key_mask, vl->key_color, vl->alpha) | uint32_t(vl->rotation) << 28 |
                            uint32_t(vl->depth & 3) << 30);
    // Written last, since it carries the enable bit. The stride goes in as bytes in a 13-bit
    // field: 320 pixels of 2 bytes give 640.
    e.tv_vl_input_fmt.write(fmt | ((uint32_t(vl->stride) * bpp) & 0x1FFF) << 2 | LCD_LAYER_ENABLE);
    return true;
}

bool setOverlay(unsigned n, const drvLcdOverlay_t *ovl)
{
    hal::LcdOverlay &o = engine().ol[n];
    if (ovl == nullptr || !ovl->enabled) {
        o.input_fmt.write(0);
        return true;
    }
    if (ovl->out.w == 0 || ovl->out.h == 0 || (ovl->buf & 1) != 0 || ovl->in_fmt > 1)
        return false;
    o.rgb_src.write(uint32_t(ovl->buf));
    o.tl_ppos.write(LCD_POS(ovl->out.x, ovl->out.y));
    o.br_ppos.write(LCD_POS(drvLcdAreaEndX(&ovl->out), drvLcdAreaEndY(&ovl->out)));
    o.blend_opt.write(blendValue(ovl->key_en, ovl->key_mask, ovl->key_color, ovl->alpha));
    o.input_fmt.write(ovl->in_fmt | (uint32_t(ovl->stride) & 0x1FFF) << 2 | 1u << 18 | LCD_LAYER_ENABLE);
    return true;
}

bool flushLocked(drvLcd_t *d, const drvLcdLayers_t *layers, bool sync)
{
    // The engine is given layer_roi and the panel window is set from screen_roi, so unequal shapes
    // would send more or fewer pixels than the window holds. Equal shapes also make one test for
    // an empty area enough.
    if (d->state != kOpen || d->desc == nullptr || drvLcdAreaIsNul(&layers->layer_roi) ||
        !drvLcdAreaShapeEqual(&layers->layer_roi, &layers->screen_roi))
        return false;
    if (!waitTalvo())
        return false;
    if (!setVideoLayer(layers->vl))
        return false;
    for (unsigned n = 0; n < 3; n++) {
        if (!setOverlay(n, layers->ovl[n]))
            return false;
    }
    hal::LcdEngine &e = engine();
    e.tv_lcd_ctrl.write(d->lcd_ctrl);
    e.tv_lcd_mem_address.write(d->mem_address);
    e.tv_spilcd_config.write(d->spi_config);
    const drvLcdArea_t &roi = layers->layer_roi;
    e.tv_roi_tl_ppos.write(LCD_POS(roi.x, roi.y));
    e.tv_roi_br_ppos.write(LCD_POS(drvLcdAreaEndX(&roi), drvLcdAreaEndY(&roi)));
    e.tv_roi_bg_color.write(layers->bg_color);
    // Sends commands over the same bus, so it runs after the bus settings are written and before
    // the frame starts.
    d->desc->ops.blit_prepare(d, drvLcdDirCombine(d->desc->dir, d->app_dir), &layers->screen_roi);
    // The engine reads the buffers from memory, so pixels still in the data cache must be written
    // out first.
    osiDCacheCleanAll();
    /* The clock is asked for before the frame starts: a frame that ends
     * at once would otherwise have its interrupt release the request first
     * and leave the system clock held for good. */
    osiRequestSysClkActive(&gTalvoCtx.clk_constrain);
    e.tv_eof_irq_mask.write(1);
    e.tv_command.write(1);
    if (sync)
        return waitTalvo();
    return true;
}

} // namespace

extern "C" {

void drvSwitchLCDPower(bool enabled, LPS_CONSTRAINT_TYPE type)
{
    // Users are bits, not a count: with audio (1) and LCD (2) both on, the lock is 3; the LCD
    // leaving makes it 1, and the rail stays on until audio leaves too. Enabling twice for one
    // user needs only one disable.
    uint32_t critical = osiEnterCritical();
    if (enabled) {
        gLcdslpLock |= uint32_t(type);
        halPmuSwitchPower(HAL_POWER_LCD, true, false);
        osiDelayUS(200);
    } else {
        gLcdslpLock &= ~uint32_t(type);
        if (gLcdslpLock == 0)
            halPmuSwitchPower(HAL_POWER_LCD, false, false);
    }
    osiExitCritical(critical);
}

uint32_t drvLcdPowerUsers(void) { return gLcdslpLock; }

void drvLcdInitV2(void)
{
    if (gTalvoCtx.state != 0)
        return;
    gTalvoCtx.state = 2;
    gTalvoCtx.sema = osiSemaphoreCreate(1, 1);
    gTalvoCtx.lock = osiMutexCreate();
    gTalvoCtx.pm_source = osiPmSourceCreate(kLcd1, nullptr, nullptr);
    osiClockConstrainInit(&gTalvoCtx.clk_constrain, OSI_MAKE_TAG('T', 'A', 'L', 'V'));
    memset(&gLcd1, 0, sizeof(gLcd1));
}

drvLcd_t *drvLcdGetByname(uint32_t name) { return name == kLcd1 ? &gLcd1 : nullptr; }

void drvLcdSetDesc(drvLcd_t *d, const drvLcdPanelDesc_t *desc)
{
    d->desc = desc;
    d->lcd_ctrl = (uint32_t(desc->out_fmt) & 7) << LCD_CTRL_OUT_FMT_SHIFT;
    // Rounded up so that the clock does not exceed freq: from 200 MHz, a freq of 50 MHz gives 4,
    // and 60 MHz also gives 4, that is 50 MHz. The field below holds 8 bits, so a divider above
    // 255 does not fit.
    uint32_t div = (200000000u + desc->freq - 1) / desc->freq;
    d->spi_config = LCD_SPI_SELECT | (div & 0xFF) << LCD_SPI_CLK_DIV_SHIFT | (uint32_t(desc->line_mode) & 3) << LCD_SPI_LINE_SHIFT;
    panelConfig(d);
}

const drvLcdPanelDesc_t *drvLcdGetDesc(drvLcd_t *d) { return d != nullptr ? d->desc : nullptr; }

bool drvLcdOpenV2(drvLcd_t *d)
{
    if (d == nullptr)
        return false;
    osiMutexLock(gTalvoCtx.lock);
    bool ok = false;
    if (d->state == kOpen) {
        ok = true;
    } else if (d->state == kOpening) {
        OSI_LOGI("lcd: open while a probe is under way");
    } else {
        talvoInit();
        drvSwitchLCDPower(true, LPS_CONSTRAINT_LCD);
        d->state = kOpening;
        // drvLcdSetDesc resets the panel and sets up the bus for each candidate, so a probe runs
        // with that candidate's settings. The first match ends the search, and the state becomes
        // open only after init, so a flush is refused until then.
        for (const drvLcdPanelDesc_t *const *p = gLcdPanels; *p != nullptr; p++) {
            drvLcdSetDesc(d, *p);
            if ((*p)->ops.probe(d)) {
                (*p)->ops.init(d);
                d->state = kOpen;
                OSI_LOGI("lcd: panel %s found", (*p)->name);
                ok = true;
                break;
            }
        }
        if (!ok) {
            talvoDeinit();
            drvSwitchLCDPower(false, LPS_CONSTRAINT_LCD);
            /* No panel answered: closed again, so that a later open (a panel
             * fitted or powered meanwhile) probes anew instead of failing
             * for good. */
            memset(d, 0, sizeof(*d));
            OSI_LOGE("lcd: no panel answered");
        }
    }
    osiMutexUnlock(gTalvoCtx.lock);
    return ok;
}

void drvLcdCloseV2(drvLcd_t *d)
{
    if (d == nullptr)
        return;
    osiMutexLock(gTalvoCtx.lock);
    if (d->state == kOpen) {
        // Lets a frame started without sync finish before clocks and power go.
        waitTalvo();
        talvoDeinit();
        drvSwitchLCDPower(false, LPS_CONSTRAINT_LCD);
        // Also forgets the application's direction, which must be set again after the next open.
        memset(d, 0, sizeof(*d));
    }
    osiMutexUnlock(gTalvoCtx.lock);
}

bool drvLcdGetPanelInfo(drvLcd_t *d, drvLcdPanelInfo_t *info)
{
    if (d == nullptr || info == nullptr || d->state != kOpen || d->desc == nullptr)
        return false;
    const drvLcdPanelDesc_t *desc = d->desc;
    unsigned div = (d->spi_config >> LCD_SPI_CLK_DIV_SHIFT) & 0xFF;
    uint32_t spiFreq = div != 0 ? 200000000u / div : 0;
    info->speed = (desc->line_mode == DRV_LCD_SPI_3WIRE_2LANE ? spiFreq * 2 : spiFreq) / 2;
    info->intf = DRV_LCD_INTF_SPI;
    info->name = desc->name;
    info->dev_id = desc->dev_id;
    info->width = desc->width;
    info->height = desc->height;
    info->fmark_enabled = desc->fmark_enabled;
    info->frame_us = desc->frame_us;
    if (drvLcdDirSwapped(drvLcdDirCombine(desc->dir, d->app_dir))) {
        info->width = desc->height;
        info->height = desc->width;
    }
    return true;
}

void drvLcdSetDirection(drvLcd_t *d, drvLcdDirection_t dir)
{
    if (d != nullptr)
        d->app_dir = dir;
}

bool drvLcdFlush(drvLcd_t *d, const drvLcdLayers_t *layers, bool sync)
{
    if (d == nullptr || layers == nullptr)
        return false;
    osiMutexLock(gTalvoCtx.lock);
    bool ok = flushLocked(d, layers, sync);
    osiMutexUnlock(gTalvoCtx.lock);
    return ok;
}

bool drvLcdFill(drvLcd_t *d, uint16_t color, const drvLcdArea_t *screen_roi, bool sync)
{
    if (d == nullptr || d->desc == nullptr)
        return false;
    // Null layers switch the video layer and the overlays off, so the frame is bg_color alone.
    drvLcdLayers_t layers = {};
    if (screen_roi != nullptr) {
        layers.screen_roi = *screen_roi;
    } else {
        layers.screen_roi.w = d->desc->width;
        layers.screen_roi.h = d->desc->height;
        if (drvLcdDirSwapped(drvLcdDirCombine(d->desc->dir, d->app_dir))) {
            layers.screen_roi.w = d->desc->height;
            layers.screen_roi.h = d->desc->width;
        }
    }
    layers.layer_roi = layers.screen_roi;
    layers.bg_color = color;
    return drvLcdFlush(d, &layers, sync);
}

void drvLcdWriteCmd(drvLcd_t *d, uint16_t cmd)
{
    hal::LcdEngine &e = engine();
    // Takes no lock: probe, init and blit_prepare come here with the driver's mutex already held.
    // The first wait lets a running cycle end, the second lets the caller change bus settings at
    // once.
    waitLcdIdle();
    e.tv_lcd_ctrl.write(d->lcd_ctrl);
    e.tv_lcd_mem_address.write(d->mem_address);
    e.tv_lcd_single_access.write(uint32_t(cmd) | LCD_SINGLE_CMD);
    waitLcdIdle();
}

void drvLcdWriteData(drvLcd_t *d, uint16_t data)
{
    hal::LcdEngine &e = engine();
    waitLcdIdle();
    e.tv_lcd_ctrl.write(d->lcd_ctrl);
    e.tv_lcd_mem_address.write(d->mem_address);
    e.tv_lcd_single_access.write(uint32_t(data) | LCD_SINGLE_DATA);
    waitLcdIdle();
}

void drvLcdReadData(drvLcd_t *d, uint16_t cmd, uint8_t *data, unsigned len)
{
    if (len > 4)
        osiPanic();
    hal::LcdEngine &e = engine();
    waitLcdIdle();
    e.tv_lcd_ctrl.write(d->lcd_ctrl);
    e.tv_lcd_mem_address.write(d->mem_address);
    uint32_t line = (d->spi_config >> LCD_SPI_LINE_SHIFT) & 3;
    if (line == DRV_LCD_SPI_3WIRE_2LANE)
        line = DRV_LCD_SPI_3WIRE;
    // Reads run at 200 MHz / 250 = 800 kHz, with len as the number of bytes to receive. The
    // panel's own setup is put back at the end, because command and data writes do not set it
    // themselves and would stay on the read setup.
    uint32_t cfg = (d->spi_config & (LCD_SPI_SELECT | 0x3Fu << LCD_SPI_DEVICE_ID_SHIFT)) | 250u << LCD_SPI_CLK_DIV_SHIFT |
                   1u << LCD_SPI_DUMMY_SHIFT | line << LCD_SPI_LINE_SHIFT | (len & 7) << LCD_SPI_RX_BYTE_SHIFT | LCD_SPI_RW;
    e.tv_spilcd_config.write(cfg);
    e.tv_lcd_single_access.write(uint32_t(cmd) | LCD_SINGLE_CMD);
    waitLcdIdle();
    // The lowest byte comes first: 0x00930500 fills data with 00, 05, 93, 00.
    uint32_t rd = e.tv_spilcd_rd.read();
    for (unsigned i = 0; i < len; i++)
        data[i] = uint8_t(rd >> (8 * i));
    e.tv_spilcd_config.write(d->spi_config);
}

void drvLcdSetBackLightEnable(drvLcd_t *, bool enabled) { halPmuSwitchPower(HAL_POWER_BACK_LIGHT, enabled, false); }

} // extern "C"
