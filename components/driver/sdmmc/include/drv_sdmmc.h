/* SD/MMC host controllers "SDC1" and "SDC2" and the card behind them (SD
 * version 2, standard and high capacity, or eMMC), and the SDIO-style device
 * wrapper through which the rest of the system uses them.
 *
 * Reads and writes go by DMA straight to and from the caller's buffer, which
 * must lie in RAM and be 4-byte aligned; sizes are whole blocks. Every call
 * reports false on failure and logs the controller's state. */
#ifndef DRV_SDMMC_H
#define DRV_SDMMC_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Bus widths as the controller takes them. */
#define SDMMC_DATA_BUS_WIDTH_1 0
#define SDMMC_DATA_BUS_WIDTH_4 2
#define SDMMC_DATA_BUS_WIDTH_8 4

/* How long a command waits for the controller: 10 ms, or 2 s around data. */
#define ZORV_SDMMC_CMD_RESP_SHORT_WAIT 0
#define ZORV_SDMMC_CMD_RESP_LONG_WAIT 1

/* Card kind being identified. */
typedef enum {
    SDMMC_EMMC_INIT = 0,
    SDMMC_SD_INIT = 1,
} sdmmcCardTypeInit_t;

/* Card types drvSdmmcGetType reports. */
#define DRV_SDMMC_CARD_SD 0
#define DRV_SDMMC_CARD_EMMC 2

/* Command response options. */
#define SDMMC_RESP_NONE 0
#define SDMMC_RESP_FETCH 1
#define SDMMC_RESP_CHECK 2

/* Application commands carry bit 31. */
typedef enum {
    SDMMC_CMD_GO_IDLE_STATE = 0,
    SDMMC_CMD_MMC_SEND_OP_COND = 1,
    SDMMC_CMD_ALL_SEND_CID = 2,
    SDMMC_CMD_SEND_RELATIVE_ADDR = 3,
    SDMMC_CMD_SWITCH = 6,
    SDMMC_CMD_SELECT_CARD = 7,
    SDMMC_CMD_SEND_IF_COND = 8, /* on eMMC: SEND_EXT_CSD */
    SDMMC_CMD_SEND_CSD = 9,
    SDMMC_CMD_STOP_TRANSMISSION = 12,
    SDMMC_CMD_SEND_STATUS = 13,
    SDMMC_CMD_SET_BLOCKLEN = 16,
    SDMMC_CMD_READ_SINGLE_BLOCK = 17,
    SDMMC_CMD_READ_MULT_BLOCK = 18,
    SDMMC_CMD_SET_WR_BLK_COUNT_EMMC = 23,
    SDMMC_CMD_WRITE_SINGLE_BLOCK = 24,
    SDMMC_CMD_WRITE_MULT_BLOCK = 25,
    SDMMC_CMD_SEND_WRITE_PROT = 30,
    SDMMC_CMD_APP_CMD = 55,
    SDMMC_CMD_SET_BUS_WIDTH = (int)0x80000006,
    SDMMC_CMD_SEND_NUM_WR_BLOCKS = (int)0x80000016,
    SDMMC_CMD_SET_WR_BLK_COUNT = (int)0x80000017,
    SDMMC_CMD_SEND_OP_COND = (int)0x80000029,
} sdmmcCmd_t;

/* The card configuration the open application API stores. dev: 1 SD first,
 * alternating with eMMC after each failed round; 3 SD only; 2 eMMC only; 0
 * eMMC first, then SD. data_size 1: 1-bit bus, otherwise 4 bits. Clocks in
 * Hz, 0 = default. */
typedef struct {
    uint8_t dev;
    uint16_t sd_mv;
    uint16_t emmc_mv;
    uint8_t sd_drv;
    uint8_t emmc_drv;
    uint8_t data_size;
    uint32_t sd_clk;
    uint32_t emmc_clk;
} drvSdmmcCfg_t;

/* Stores the configuration read at the next open (and which kind to try
 * first: SD when dev is 1 or 3, eMMC otherwise). */
void drvSdmmcSetDevCfg(const drvSdmmcCfg_t *cfg);
/* The callback that power-cycles the card, and whether a failed transfer
 * piece is retried once after a full card reset. */
void drvSdmmcSetPowerResetCb(void (*cb)(void), bool retry_enable);

typedef struct drvSdmmc drvSdmmc_t;

drvSdmmc_t *drvSdmmcCreate(uint32_t name);
bool drvSdmmcOpen(drvSdmmc_t *ctx);
void drvSdmmcClose(drvSdmmc_t *ctx);
void drvSdmmcDestroy(drvSdmmc_t *ctx);
bool drvSdmmcRead(drvSdmmc_t *ctx, uint32_t nr, void *buf, uint32_t size);
bool drvSdmmcWrite(drvSdmmc_t *ctx, uint32_t nr, const void *buf, uint32_t size);
uint32_t drvSdmmcGetBlockNum(drvSdmmc_t *ctx);
uint32_t drvSdmmcGetType(drvSdmmc_t *ctx);
bool zorv_drvSdmmcSetClk(drvSdmmc_t *ctx, uint32_t freq);
/* The card's CID as read at identification (16 bytes). */
const uint8_t *drvSdmmcGetCid(drvSdmmc_t *ctx);
/* Full card reset: close, power-cycle callback, defaults, reopen; 0 or -1. */
int zorv_sdmmc_reset(drvSdmmc_t *ctx);

/* SDIO-style wrapper. */
typedef struct drvSdio drvSdio_t;
typedef struct {
    bool (*open)(void *priv);
    bool (*write)(void *priv, uint32_t nr, const void *buf, uint32_t size);
    bool (*read)(void *priv, uint32_t nr, void *buf, uint32_t size);
    void (*close)(void *priv);
    void (*destroy)(void *priv);
    uint32_t (*block)(void *priv);
    uint32_t (*type)(void *priv);
    bool (*setclk)(void *priv, uint32_t freq);
} drvSdioOps_t;

struct drvSdio {
    uint32_t name;
    drvSdioOps_t ops;
    void *priv;
};

/* A wrapper over a new controller instance ("SDC1" or "SDC2" as a
 * four-character tag), NULL when it cannot be created. The other calls ignore
 * a NULL wrapper (false / 0). */
drvSdio_t *drvSdioCreate(uint32_t name);
bool drvSdioOpen(drvSdio_t *d);
bool drvSdioWrite(drvSdio_t *d, uint32_t nr, const void *buf, uint32_t size);
bool drvSdioRead(drvSdio_t *d, uint32_t nr, void *buf, uint32_t size);
void drvSdioClose(drvSdio_t *d);
uint32_t drvSdioGetBlockNum(drvSdio_t *d);
uint32_t drvSdioGetType(drvSdio_t *d);
/* The card's CID (16 bytes, most significant first) as read when the
 * instance was opened; false for a NULL wrapper. */
bool drvSdioGetCid(drvSdio_t *d, uint8_t cid[16]);
void drvSdioDestroy(drvSdio_t *d);

OSI_EXTERN_C_END

#endif
