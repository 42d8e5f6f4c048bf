/* LCD driver over the display engine: the one LCD "LCD1", its power rail,
 * the panel types probed in order (drv_lcd_panels), flush, fill and single
 * command, data and read cycles to the panel. */
#ifndef DRV_LCD_H
#define DRV_LCD_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

/* Declares the handle, layer and panel description types through which an application shows
   pictures on a serial panel. A caller runs drvLcdInitV2 once, gets the handle by its tag, opens
   it and then flushes or fills. Closing an open handle, or a failed open, clears it, including the
   chosen panel and the application's direction. A panel supplies a drvLcdPanelDesc_t, whose
   functions the driver calls while opening and before a frame starts. */
OSI_EXTERN_C_BEGIN

typedef enum {
    /* The values are bit sets: 1 inverts y, 2 inverts x, 4 exchanges the axes. ROTATE_90 is 6,
       exchange plus x inversion. */
    DRV_LCD_DIR_NORMAL = 0,
    DRV_LCD_DIR_YINV = 1,
    DRV_LCD_DIR_XINV = 2,
    DRV_LCD_DIR_YINV_XINV = 3,
    DRV_LCD_DIR_EXCHG = 4,
    DRV_LCD_DIR_EXCHG_YINV = 5,
    DRV_LCD_DIR_EXCHG_XINV = 6,
    DRV_LCD_DIR_EXCHG_XINV_YINV = 7,
    DRV_LCD_DIR_ROTATE_0 = 0,
    DRV_LCD_DIR_ROTATE_90 = 6,
    DRV_LCD_DIR_ROTATE_180 = 3,
    DRV_LCD_DIR_ROTATE_270 = 5,
} drvLcdDirection_t;

typedef enum {
    DRV_LCD_OUT_FMT_8BIT_RGB332 = 0,
    DRV_LCD_OUT_FMT_8BIT_RGB444 = 1,
    DRV_LCD_OUT_FMT_8BIT_RGB565 = 2,
    DRV_LCD_OUT_FMT_16BIT_RGB332 = 4,
    DRV_LCD_OUT_FMT_16BIT_RGB444 = 5,
    DRV_LCD_OUT_FMT_16BIT_RGB565 = 6,
} drvLcdOutputFormat_t;

typedef enum {
    DRV_LCD_SPI_4WIRE = 0,
    DRV_LCD_SPI_3WIRE = 1,
    DRV_LCD_SPI_4WIRE_START_BYTE = 2,
    DRV_LCD_SPI_3WIRE_2LANE = 3,
} drvLcdSpiLineMode_t;

typedef enum {
    DRV_LCD_INTF_SPI = 0,
    DRV_LCD_INTF_DSI = 1,
} drvLcdInterface_t;

/* Users of the LCD power rail, as bits. */
typedef enum {
    LPS_CONSTRAINT_NONE = 0,
    LPS_CONSTRATNT_AUDIO = 1,
    LPS_CONSTRAINT_LCD = 2,
} LPS_CONSTRAINT_TYPE;

typedef struct {
    uint16_t x, y, w, h;
} drvLcdArea_t;

/* Ends are inclusive: x 10 with w 20 ends at 29. With x 0 and w 0 the result wraps to a huge
   value, so rule out empty areas first. */
static inline unsigned drvLcdAreaEndX(const drvLcdArea_t *a) { return a->x + a->w - 1; }
static inline unsigned drvLcdAreaEndY(const drvLcdArea_t *a) { return a->y + a->h - 1; }
static inline bool drvLcdAreaIsNul(const drvLcdArea_t *a) { return a->w == 0 || a->h == 0; }
static inline bool drvLcdAreaShapeEqual(const drvLcdArea_t *a, const drvLcdArea_t *b)
{
    return a->w == b->w && a->h == b->h;
}
static inline drvLcdDirection_t drvLcdDirCombine(drvLcdDirection_t a, drvLcdDirection_t b)
{
    /* Exclusive or lets two equal inversions cancel: a panel's XINV (2) with ROTATE_90 (6) gives
       EXCHG (4). */
    return (drvLcdDirection_t)((unsigned)a ^ (unsigned)b);
}
static inline bool drvLcdDirSwapped(drvLcdDirection_t d) { return ((unsigned)d & 4) != 0; }

typedef struct {
    uintptr_t buf, buf_u, buf_v;
    bool enabled;
    uint8_t depth;
    uint8_t in_fmt;
    uint8_t alpha;
    bool rotation;
    bool key_en;
    uint8_t key_mask;
    uint16_t key_color;
    /* In pixels; the driver multiplies it by the bytes per pixel and refuses a stride below
       buf_width. */
    uint16_t stride;
    uint16_t buf_width, buf_height;
    drvLcdArea_t out;
} drvLcdVideoLayer_t;

typedef struct {
    uintptr_t buf;
    bool enabled;
    uint8_t in_fmt;
    uint8_t alpha;
    bool key_en;
    uint8_t key_mask;
    uint16_t key_color;
    uint16_t stride;
    drvLcdArea_t out;
} drvLcdOverlay_t;

typedef struct {
    drvLcdVideoLayer_t *vl;
    drvLcdOverlay_t *ovl[3];
    uint16_t bg_color;
    /* layer_roi is the part of the composed picture that is sent, screen_roi its place on the
       panel; a flush fails unless both have the same non-zero size. */
    drvLcdArea_t layer_roi;
    drvLcdArea_t screen_roi;
} drvLcdLayers_t;

typedef struct {
    const char *name;
    uint32_t dev_id;
    uint16_t width, height;
    drvLcdInterface_t intf;
    bool fmark_enabled;
    uint32_t speed;
    uint32_t frame_us;
} drvLcdPanelInfo_t;

typedef struct drvLcd drvLcd_t;
typedef struct drvLcdPanelDesc drvLcdPanelDesc_t;

typedef struct {
    bool (*probe)(drvLcd_t *d);
    void (*init)(drvLcd_t *d);
    /* Called just before a frame starts; it must leave the panel expecting the pixels of roi. */
    void (*blit_prepare)(drvLcd_t *d, drvLcdDirection_t dir, const drvLcdArea_t *roi);
} drvLcdPanelOps_t;

struct drvLcdPanelDesc {
    drvLcdPanelOps_t ops;
    const char *name;
    uint32_t dev_id;
    uint32_t reset_us;
    uint32_t init_delay_us;
    uint16_t width, height;
    drvLcdOutputFormat_t out_fmt;
    drvLcdDirection_t dir;
    drvLcdSpiLineMode_t line_mode;
    bool fmark_enabled;
    uint32_t fmark_delay;
    /* Highest panel clock in Hz; the driver divides by it, so it must not be zero. */
    uint32_t freq;
    uint32_t frame_us;
};

/* The panels probed, in order, ending with NULL. */
extern const drvLcdPanelDesc_t *const gLcdPanels[];
extern const drvLcdPanelDesc_t gLcdGc9305Desc, gLcdGc9306Desc, gLcdSt7789Desc;

void drvLcdInitV2(void);
drvLcd_t *drvLcdGetByname(uint32_t name);
bool drvLcdOpenV2(drvLcd_t *d);
void drvLcdCloseV2(drvLcd_t *d);
void drvLcdSetDesc(drvLcd_t *d, const drvLcdPanelDesc_t *desc);
const drvLcdPanelDesc_t *drvLcdGetDesc(drvLcd_t *d);
bool drvLcdGetPanelInfo(drvLcd_t *d, drvLcdPanelInfo_t *info);
/* Changes the application's direction (combined with the panel's). */
void drvLcdSetDirection(drvLcd_t *d, drvLcdDirection_t dir);
/* Without sync, true means the frame was started, and the buffers must stay unchanged until the
   engine has read them. */
bool drvLcdFlush(drvLcd_t *d, const drvLcdLayers_t *layers, bool sync);
/* A null screen_roi fills the whole panel in its current direction. */
bool drvLcdFill(drvLcd_t *d, uint16_t color, const drvLcdArea_t *screen_roi, bool sync);
void drvLcdWriteCmd(drvLcd_t *d, uint16_t cmd);
void drvLcdWriteData(drvLcd_t *d, uint16_t data);
/* At most 4 bytes; a longer read is a programming error (panic). */
void drvLcdReadData(drvLcd_t *d, uint16_t cmd, uint8_t *data, unsigned len);
void drvLcdSetBackLightEnable(drvLcd_t *d, bool enabled);
void drvSwitchLCDPower(bool enabled, LPS_CONSTRAINT_TYPE type);
/* The users' bits on the "LCD " rail (gLcdslpLock). */
uint32_t drvLcdPowerUsers(void);

OSI_EXTERN_C_END

#endif
