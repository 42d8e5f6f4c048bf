/* SD/MMC host driver: identification and set-up of an SD card or eMMC
 * device, block transfers by DMA, recovery by a full card reset. */
#include "drv_sdmmc.h"

#include <stdlib.h>
#include <string.h>

#include "drv_ifc.h"
#include "hal_cache.h"
#include "hal_sdmmc.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "osi_pm.h"
#include "osi_trace.h"

// Holds the state of one controller and the card behind it, and drives both. Opening cycles the
// card's power, then tries up to three identification rounds at a low clock, which fill in
// address, capacity, bus width and clock rate; only then is the clock raised. Reads and writes
// share one path that checks the request, cuts it into pieces and, for each, starts DMA, sends the
// command, waits for the interrupt's semaphore and polls the card until it is ready again. The
// mutex serialises open, close and clock changes, and a failed piece can be retried once after a
// full reset.
struct drvSdmmc {
    uint32_t name;
    hal::Sdmmc *hwp;
    drvIfcChannel_t rx_ifc;
    drvIfcChannel_t tx_ifc;
    uint32_t irqn;
    // For a long response resp[3] holds the most significant word; a short response is read from
    // resp[0].
    uint32_t resp[4];
    uint8_t csd[16];
    uint8_t cid[16];
    // Holds the operating conditions to offer until the card reports ready, then the card's own
    // reply.
    uint32_t ocr;
    // The card address sits in the upper 16 bits, ready to be used as a command argument.
    uint32_t rca;
    uint32_t dsr;
    uint32_t clk_adj;
    uint32_t clk_inv;
    // True when the card takes block numbers as addresses, which includes eMMC; false when it
    // takes byte offsets.
    bool card_is_sdhc;
    uint8_t bus_width;
    uint32_t max_clk;
    // The rate applied once identification is over; identification itself runs at the kMinClk
    // request.
    uint32_t master_clk;
    uint32_t card_type;
    bool opened;
    bool rx_enabled;
    bool tx_enabled;
    uint32_t block_count;
    uint32_t block_size;
    osiPmSource_t *pm_source;
    // The interrupt handler releases both semaphores whatever the direction, so a waiter must
    // drain its own before starting a transfer.
    osiSemaphore_t *tx_done_sema;
    osiSemaphore_t *rx_done_sema;
    osiMutex_t *lock;
    // Divider register value kept over a suspend, so that resume need not recompute it.
    uint32_t saved_divider;
    // Nonzero selects the 2 s limit in waitStatus, zero the 10 ms one; transferPiece switches it
    // around the data command.
    uint8_t zorv_cmd_resp_loog_wait;
    sdmmcCardTypeInit_t init_kind; /* the kind being identified */
};

namespace {

constexpr uint32_t kSDC1 = OSI_MAKE_TAG('S', 'D', 'C', '1');
constexpr uint32_t kSDC2 = OSI_MAKE_TAG('S', 'D', 'C', '2');
constexpr uint32_t kIrqPriority = 64;
constexpr uint32_t kMaxPieceBlocks = 16383; /* the controller's 14-bit block counter */
constexpr uint32_t kShortWaitUs = 10000;
constexpr uint32_t kLongWaitUs = 2000000;
constexpr uint32_t kMinClk = 400000;
constexpr uint32_t kMaxClk = 50000000;
constexpr uint32_t kR1ErrorBits = 0xFFFF0000u;
constexpr uint32_t kR1ReadyForData = 1u << 8;

// Card states as reported in the R1 status: transfer, sending data, receiving data.
enum { kStateTran = 4, kStateData = 5, kStateRcv = 6 };

drvSdmmcCfg_t gCfg = {1, 0, 0, 2, 6, 0, 0, 0};
sdmmcCardTypeInit_t gInitKind = SDMMC_SD_INIT;
void (*gPowerResetCb)(void) = nullptr;
bool gRetryEnable = false;

// Bits 9 to 12 of R1 hold the card state: 0x900 >> 9 is 4, the transfer state.
uint32_t r1State(uint32_t r1) { return (r1 >> 9) & 0xF; }

/* The data cache is kept away from buffers at 32-byte granularity; the RAM
 * the DMA reaches is on-chip SRAM and external RAM. */
bool inDmaRam(const void *buf, uint32_t size)
{
#ifdef SIM_SANITIZE
    /* The heap is the sanitizer's there, outside the chip's RAM: only the
     * flash windows (and NULL) stay out of reach. */
    uintptr_t at = uintptr_t(buf);
    (void)size;
    // The buffer size plays no part in this variant; only the start address is tested.
    return at != 0 && !(at >= 0x60000000u && at < 0x80000000u);
#endif
    uintptr_t a = uintptr_t(buf);
    // The sum is made in 64 bits so that a large size cannot wrap round and pass the limits below.
    uint64_t end = uint64_t(a) + size;
    // end is one past the last byte, so it may equal the limit. The buffer must lie wholly inside
    // one of the two regions.
    bool sram = a >= 0x800000u && end <= 0x840000u;
    bool psram = a >= 0x80000000u && end <= 0x81000000u;
    return sram || psram;
}

void logState(drvSdmmc_t *d, uint32_t cause)
{
    // The error bits come from the last stored response, which may belong to an earlier command
    // when the current one got no reply.
    OSI_LOGE("%4c cause=0x%08x/sta=0x%x/resp err=0x%x", int(d->name), unsigned(cause),
             unsigned(d->hwp->status.read()), unsigned(d->resp[0] & kR1ErrorBits));
}

// Polls until all of bits are set. A bit from failBits wins even if the wanted bits are set in the
// same reading.
bool waitStatus(drvSdmmc_t *d, uint32_t bits, uint32_t failBits)
{
    uint32_t limit = d->zorv_cmd_resp_loog_wait ? kLongWaitUs : kShortWaitUs;
    int64_t start = osiUpTimeUS();
    for (;;) {
        uint32_t sta = d->hwp->status.read();
        if (sta & failBits)
            return false;
        if ((sta & bits) == bits)
            return true;
        if (osiUpTimeUS() - start > int64_t(limit))
            return false;
    }
}

// Judges resp[0] by the full command value, including the application flag in bit 31, since CMD6
// and ACMD6 share an index but need different answers.
bool checkResponse(drvSdmmc_t *d, uint32_t cmd)
{
    uint32_t r = d->resp[0];
    bool sd = d->init_kind == SDMMC_SD_INIT;
    switch (cmd) {
    case SDMMC_CMD_SEND_RELATIVE_ADDR:
        // An SD card picks its own address and returns it in the upper half; for eMMC the host
        // assigned it, so rca must stay as it is.
        if (sd)
            d->rca = r & 0xFFFF0000u;
        return true;
    case SDMMC_CMD_SELECT_CARD: return (r & kR1ReadyForData) != 0;
    // An SD card echoes the check pattern, the 0xAA of the argument 0x1AA. For eMMC the same index
    // reads EXT_CSD, so there is no echo to test.
    case SDMMC_CMD_SEND_IF_COND: return !sd || (r & 0xFF) == 0xAA;
    // 0x120 is ready for data (0x100) plus the flag that the next command is taken as an
    // application command (0x20).
    case SDMMC_CMD_APP_CMD: return (r & 0x120) == 0x120;
    case uint32_t(SDMMC_CMD_SET_BUS_WIDTH):
    // 0x920 is state 4 shifted by 9 (0x800), ready (0x100) and application command (0x20), with no
    // error bit set.
    case uint32_t(SDMMC_CMD_SET_WR_BLK_COUNT): return r == 0x920;
    case SDMMC_CMD_SWITCH:
    // The eMMC counterpart of the value above: 0x900 is transfer state and ready, without the
    // application flag.
    case SDMMC_CMD_SET_WR_BLK_COUNT_EMMC: return sd || r == 0x900;
    case uint32_t(SDMMC_CMD_SEND_OP_COND): return (r & (1u << 5)) != 0;
    case SDMMC_CMD_READ_SINGLE_BLOCK:
    case SDMMC_CMD_READ_MULT_BLOCK:
    case SDMMC_CMD_WRITE_SINGLE_BLOCK:
    case SDMMC_CMD_WRITE_MULT_BLOCK: {
        uint32_t st = r1State(r);
        // The receive and data states are accepted too, since the card may already be moving data
        // when it reports.
        return (r & kR1ErrorBits) == 0 && (st == kStateTran || st == kStateData || st == kStateRcv);
    }
    default: return true;
    }
}

// Maps a bare command index to response length and data direction. Index 8 gets no data flag here
// because its meaning depends on the card kind; prvSdmmcCommand adds it for eMMC.
uint32_t commandConfig(uint32_t index)
{
    switch (index) {
    case 0: return 0;
    case 2:
    case 9: return SDMMC_CFG_RSP_EN | SDMMC_CFG_RSP_R2;
    case 17: return SDMMC_CFG_RSP_EN | SDMMC_CFG_DATA;
    case 18: return SDMMC_CFG_RSP_EN | SDMMC_CFG_DATA | SDMMC_CFG_MULTI;
    case 24: return SDMMC_CFG_RSP_EN | SDMMC_CFG_DATA | SDMMC_CFG_WRITE;
    case 25: return SDMMC_CFG_RSP_EN | SDMMC_CFG_DATA | SDMMC_CFG_WRITE | SDMMC_CFG_MULTI;
    default: return SDMMC_CFG_RSP_EN;
    }
}

bool sendRaw(drvSdmmc_t *d, uint32_t index, uint32_t arg, uint32_t config, int resp_opt)
{
    d->hwp->cmd_index = index & 0x3F;
    d->hwp->cmd_arg = arg;
    // Written last: the send bit starts the command, so index and argument must already be in
    // place.
    d->hwp->config = config | SDMMC_CFG_SEND;
    if (!waitStatus(d, SDMMC_STA_CMD_DONE, 0)) {
        logState(d, index);
        return false;
    }
    // Returns before resp is refreshed, so the array still holds the previous answer.
    if (resp_opt == SDMMC_RESP_NONE)
        return true;
    if (!waitStatus(d, SDMMC_STA_RSP_DONE, SDMMC_STA_RSP_TIMEOUT)) {
        logState(d, index);
        return false;
    }
    for (int i = 0; i < 4; i++)
        d->resp[i] = d->hwp->resp[i].read();
    // Long responses arrive one bit too low, so all 128 bits move up by one. The loop runs from
    // the top word down because each word needs bit 31 of its still unshifted lower neighbour.
    if (config & SDMMC_CFG_RSP_R2) {
        for (int i = 3; i > 0; i--)
            d->resp[i] = (d->resp[i] << 1) | (d->resp[i - 1] >> 31);
        d->resp[0] <<= 1;
    }
    return true;
}

// Sends one command, preceded by CMD55 if bit 31 marks it as an application command.
// SDMMC_RESP_CHECK also has checkResponse judge the reply, whereas SDMMC_RESP_FETCH leaves that to
// the caller.
bool prvSdmmcCommand(drvSdmmc_t *d, uint32_t cmd, uint32_t arg, int resp_opt)
{
    uint32_t index = cmd & 0x3F;
    if (cmd & 0x80000000u) {
        // CMD55 must name the card. Before CMD3 an SD card has no address yet, and setDefaults has
        // put 0 in rca for that case.
        uint32_t appArg = d->init_kind == SDMMC_SD_INIT ? d->rca : 0;
        if (!sendRaw(d, SDMMC_CMD_APP_CMD, appArg, SDMMC_CFG_RSP_EN, SDMMC_RESP_FETCH) ||
            !checkResponse(d, SDMMC_CMD_APP_CMD)) {
            logState(d, cmd);
            return false;
        }
    }
    uint32_t config = commandConfig(index);
    if (d->init_kind == SDMMC_EMMC_INIT && index == 8) /* SEND_EXT_CSD reads a block */
        config |= SDMMC_CFG_DATA;
    if (!sendRaw(d, index, arg, config, resp_opt))
        return false;
    if (resp_opt == SDMMC_RESP_CHECK && !checkResponse(d, cmd)) {
        logState(d, cmd);
        return false;
    }
    return true;
}

// Programs the divider for a rate capped at max_clk. On the opening path setDefaults runs first,
// because it supplies that cap.
void setClock(drvSdmmc_t *d, uint32_t hz)
{
    if (hz > d->max_clk)
        hz = d->max_clk;
    uint32_t div;
    if (d->init_kind == SDMMC_EMMC_INIT && hz < 1000000) {
        div = 249; /* 800 kHz */
    } else {
        /* card clock = source / (2 * (div + 1)): the smallest divider at or below the request */
        uint32_t twice = SDMMC_CLK_SOURCE_HZ / 2;
        // The division rounds up so that the clock does not exceed the request. With a 400 MHz
        // source and 30 MHz asked for, 200 / 30 rounds up to 7, the divider is 6 and the clock is
        // about 28.6 MHz.
        div = (twice + hz - 1) / hz;
        div = div == 0 ? 0 : div - 1;
        if (div > 255)
            div = 255;
    }
    d->hwp->trans_speed = div;
}

// Restores the values an identification round overwrites, so a failed round cannot leak its OCR,
// address or clock into the next one.
void setDefaults(drvSdmmc_t *d)
{
    d->dsr = 0x4040000;
    if (d->init_kind == SDMMC_SD_INIT) {
        d->ocr = 0x00FF8000u;
        d->max_clk = 50000000;
        d->master_clk = gCfg.sd_clk != 0 ? gCfg.sd_clk : 25000000;
        d->rca = 0;
    } else {
        d->ocr = 0x40FF8000u;
        // For eMMC the host chooses the address: this is address 1 in the upper 16 bits, handed to
        // the device with CMD3.
        d->rca = 0x10000;
        d->max_clk = 50000000;
        d->master_clk = gCfg.emmc_clk != 0 ? gCfg.emmc_clk : 50000000;
        d->bus_width = SDMMC_DATA_BUS_WIDTH_1;
    }
}

// Collects a field of up to 32 bits that may straddle words. With lsb 62 and width 12, bits 62 and
// 63 come from r[1] and the other ten from r[2].
uint32_t bits(const uint32_t r[4], unsigned lsb, unsigned width)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++) {
        unsigned b = lsb + i;
        v |= ((r[b / 32] >> (b % 32)) & 1u) << i;
    }
    return v;
}

void store128(uint8_t out[16], const uint32_t r[4])
{
    for (int i = 0; i < 16; i++) /* most significant byte first, as the card sends it */
        out[i] = uint8_t(r[3 - i / 4] >> (24 - 8 * (i % 4)));
}

bool waitTransfer(drvSdmmc_t *d, osiSemaphore_t *sema, uint32_t blocks)
{
    // Five seconds per block; even a full piece of 16383 blocks gives 81915000 ms, which fits in
    // 32 bits.
    uint32_t ms = blocks * 5000u;
    // In a panic the wait does not rely on the interrupt handler: it polls the cause register and
    // acknowledges it itself.
    if (osiIsPanic()) {
        int64_t start = osiUpTime();
        while (!(d->hwp->int_cause.read() & SDMMC_INT_DAT_OVER))
            if (osiUpTime() - start > ms)
                return false;
        d->hwp->int_clear = d->hwp->int_cause.read();
    } else if (!osiSemaphoreTryAcquire(sema, ms)) {
        return false;
    }
    // The completion event says that the transfer ended, not that it succeeded, so the data error
    // bits decide the result.
    return (d->hwp->status.read() & SDMMC_STA_DATA_ERR_MASK) == 0;
}

// Polls CMD13 until the card is back in the transfer state and ready for data. A failed CMD13
// counts as not ready yet, and at least one attempt is made whatever the limit.
bool waitTranState(drvSdmmc_t *d, uint32_t ms)
{
    int64_t start = osiUpTime();
    do {
        if (prvSdmmcCommand(d, SDMMC_CMD_SEND_STATUS, d->rca, SDMMC_RESP_FETCH) && r1State(d->resp[0]) == kStateTran &&
            (d->resp[0] & kR1ReadyForData))
            return true;
        osiThreadSleepUS(100);
    } while (osiUpTime() - start <= ms);
    return false;
}

/* An eMMC SWITCH, then CMD13 every 1 ms until the device is ready for data
 * and no longer programming. */
bool emmcSwitch(drvSdmmc_t *d, uint32_t arg)
{
    if (!prvSdmmcCommand(d, SDMMC_CMD_SWITCH, arg, SDMMC_RESP_CHECK)) {
        OSI_LOGE("CMD6 send failed!");
        return false;
    }
    int64_t start = osiUpTime();
    for (;;) {
        if (!prvSdmmcCommand(d, SDMMC_CMD_SEND_STATUS, d->rca, SDMMC_RESP_FETCH)) {
            OSI_LOGE("CMD13 send failed!");
            return false;
        }
        // State 7 is programming; the new setting is not settled until the device has left it.
        if ((d->resp[0] & kR1ReadyForData) && r1State(d->resp[0]) != 7)
            return true;
        if (osiUpTime() - start > 500) {
            OSI_LOGE("%4c CMD13(CMD6) tmout, resp:0x%x", int(d->name), unsigned(d->resp[0]));
            return false;
        }
        osiThreadSleep(1);
    }
}

// Reads the 512-byte EXT_CSD by DMA, takes the capacity from it, then switches reset function, bus
// width and timing. The device must already be selected, as CMD8 and CMD6 need the transfer state.
bool readExtCsd(drvSdmmc_t *d)
{
    // Aligned to 32 bytes and a multiple of 32 long, so the cache invalidation below touches no
    // neighbouring data.
    alignas(32) static uint8_t ecsd[512];
    d->hwp->block_size = 512;
    d->hwp->block_cnt = 1;
    // Removes a completion left by an earlier transfer, which would otherwise end the wait below
    // too soon.
    while (osiSemaphoreTryAcquire(d->rx_done_sema, 0)) {
    }
    // The channel is armed before the command because the data follow the command without further
    // action by the CPU.
    drvIfcStart(&d->rx_ifc, ecsd, sizeof(ecsd));
    bool ok = prvSdmmcCommand(d, SDMMC_CMD_SEND_IF_COND, 0, SDMMC_RESP_CHECK);
    if (ok && !osiSemaphoreTryAcquire(d->rx_done_sema, 5000)) {
        OSI_LOGE("%4c read ECSD tmout", int(d->name));
        ok = false;
    }
    if (ok && (d->hwp->status.read() & SDMMC_STA_DATA_CRC_ERR)) {
        OSI_LOGE("%4c ECSD bad crc", int(d->name));
        ok = false;
    }
    // Reached on success and failure alike, so the channel is not left claimed.
    drvIfcReleaseChannel(&d->rx_ifc);
    if (ok && !waitTranState(d, 2000)) {
        OSI_LOGE("%4c ECSD trans tmout", int(d->name));
        ok = false;
    }
    if (!ok)
        return false;
    // The CPU must not read stale cache lines in place of what the DMA wrote to memory.
    osiDCacheInvalidate(ecsd, sizeof(ecsd));
    // Little-endian sector count, replacing the CSD figure, whose 12-bit size field cannot express
    // large devices. The log's 2097152 is the number of 512-byte sectors in 1 GiB.
    d->block_count = uint32_t(ecsd[212]) | uint32_t(ecsd[213]) << 8 | uint32_t(ecsd[214]) << 16 | uint32_t(ecsd[215]) << 24;
    OSI_LOGI("emmc:cap[%d GB] sect_cnt[%d] HS_TIMING[0x%x] RST_FUNC[%d] ", int(d->block_count / 2097152),
             int(d->block_count), unsigned(ecsd[185]), int(ecsd[162]));
    // The argument is write byte (03), index 0xA2 = 162, value 1. It is sent only while the byte
    // is still 0, as this field can be programmed just once.
    if (ecsd[162] == 0 && !emmcSwitch(d, 0x03A20100))
        return false;
    if (gCfg.data_size != 1) {
        // Index 0xB7 = 183 is the bus width, and value 1 means four lines. The controller follows
        // only after the device has accepted, so both ends agree before the next data.
        if (!emmcSwitch(d, 0x03B70100))
            return false;
        d->bus_width = SDMMC_DATA_BUS_WIDTH_4;
        d->hwp->data_width = d->bus_width;
    }
    // Index 0xB9 = 185 turns on high-speed timing; openLocked raises the clock only after this has
    // succeeded.
    return emmcSwitch(d, 0x03B90100);
}


/* One identification round of the kind in d->init_kind. */
bool identify(drvSdmmc_t *d)
{
    bool sd = d->init_kind == SDMMC_SD_INIT;
    uint32_t data = sd ? gCfg.sd_drv : gCfg.emmc_drv, other = sd ? 2 : 6;
    if (data == 0)
        data = other;
    // Data drive strength goes in the second byte and that of the other lines in the lowest; a
    // configured 0 has been replaced by the default 2 or 6.
    d->hwp->pad_drive = (data << 8) | other;
    OSI_LOGI("sdmmc1 data_drv/0x%x,other_drv/0x%x", unsigned(data), unsigned(other));
    prvSdmmcCommand(d, SDMMC_CMD_GO_IDLE_STATE, 0, SDMMC_RESP_NONE);
    OSI_LOGI("CMD0 done!");
    osiThreadSleep(1);

    if (sd) {
        // Cards older than version 2.0 do not answer CMD8. That is not fatal: it only means that
        // bit 30, the host's high-capacity support, is not offered.
        if (prvSdmmcCommand(d, SDMMC_CMD_SEND_IF_COND, 0x1AA, SDMMC_RESP_CHECK)) {
            OSI_LOGI("%4c CMD8(v2.0)resp:0x%x", int(d->name), unsigned(d->resp[0]));
            d->ocr |= 1u << 30;
        } else {
            OSI_LOGE("%4c CMD8 status err", int(d->name));
        }
    }
    uint32_t opCond = sd ? uint32_t(SDMMC_CMD_SEND_OP_COND) : uint32_t(SDMMC_CMD_MMC_SEND_OP_COND);
    int64_t start = osiUpTime();
    for (;;) {
        // The card is asked again until it sets bit 31, which says its power-up is complete. A
        // failed command is retried within the same one-second limit.
        if (prvSdmmcCommand(d, opCond, d->ocr, SDMMC_RESP_FETCH) && (d->resp[0] & 0x80000000u))
            break;
        if (osiUpTime() - start > 1000) {
            OSI_LOGE("%4c ACMD41/CMD1 retry tmout", int(d->name));
            return false;
        }
        osiThreadSleep(1);
    }
    d->ocr = d->resp[0];
    OSI_LOGI("%4c ACMD41/CMD1 OCR:0x%x", int(d->name), unsigned(d->ocr));
    if (sd) {
        if (d->ocr & (1u << 24))
            OSI_LOGI("%4c supports 1800mv ", int(d->name));
        // In the reply bit 30 tells high-capacity cards, addressed by block, from standard ones,
        // addressed by byte.
        d->card_is_sdhc = (d->ocr & (1u << 30)) != 0;
        if (d->card_is_sdhc) {
            d->master_clk = gCfg.sd_clk != 0 ? gCfg.sd_clk : 50000000;
            OSI_LOGI("%4c SDHC", int(d->name));
        } else {
            d->master_clk = gCfg.sd_clk != 0 ? gCfg.sd_clk : 25000000;
            OSI_LOGI("%4c V2(NOT SDHC)", int(d->name));
        }
    } else {
        d->card_is_sdhc = true; /* sector addressing */
    }

    if (!prvSdmmcCommand(d, SDMMC_CMD_ALL_SEND_CID, 0, SDMMC_RESP_FETCH))
        return false;
    store128(d->cid, d->resp);
    d->cid[15] |= 1; /* the end bit, which the controller drops, is always 1 */
    // For SD, checkResponse stores the address the card returns, so the commands from here on use
    // the new rca.
    if (!prvSdmmcCommand(d, SDMMC_CMD_SEND_RELATIVE_ADDR, d->rca, SDMMC_RESP_CHECK))
        return false;
    OSI_LOGI("%4c CMD3 R1:0x%x", int(d->name), unsigned(d->resp[0]));
    // CMD9 has to come before CMD7, since the card answers it only while it is not selected.
    if (!prvSdmmcCommand(d, SDMMC_CMD_SEND_CSD, d->rca, SDMMC_RESP_FETCH))
        return false;
    store128(d->csd, d->resp);
    uint32_t readBlLen = bits(d->resp, 80, 4);
    if (sd) {
        d->block_size = 512;
        if (bits(d->resp, 126, 2) == 1) {
            // CSD version 2 counts in units of 512 KiB, or 1024 blocks: a size field of 3 gives 4
            // * 1024 = 4096 blocks.
            d->block_count = (bits(d->resp, 48, 22) + 1) * 1024;
        } else {
            uint32_t cSize = bits(d->resp, 62, 12), mult = bits(d->resp, 47, 3);
            // The capacity is (cSize + 1) * 2^(mult + 2) * 2^readBlLen bytes; dividing by 512 =
            // 2^9 leaves the shift mult + readBlLen - 7. For 1023, 0 and 9 that is 1024 << 2 =
            // 4096 blocks.
            d->block_count = (cSize + 1) << (mult + readBlLen - 7);
        }
    } else {
        d->block_size = 1u << readBlLen;
        d->block_count = (bits(d->resp, 62, 12) + 1) << (bits(d->resp, 47, 3) + 2);
    }
    if (!prvSdmmcCommand(d, SDMMC_CMD_SELECT_CARD, d->rca, SDMMC_RESP_CHECK))
        return false;
    if (sd) {
        bool four = gCfg.data_size != 1;
        if (!prvSdmmcCommand(d, SDMMC_CMD_SET_BUS_WIDTH, four ? 2 : 0, SDMMC_RESP_CHECK))
            return false;
        d->bus_width = four ? SDMMC_DATA_BUS_WIDTH_4 : SDMMC_DATA_BUS_WIDTH_1;
    } else {
        d->bus_width = SDMMC_DATA_BUS_WIDTH_1;
    }
    d->hwp->data_width = d->bus_width;
    if (!prvSdmmcCommand(d, SDMMC_CMD_SET_BLOCKLEN, d->block_size, SDMMC_RESP_CHECK))
        return false;
    d->hwp->block_size = d->block_size;
    if (!sd && !readExtCsd(d))
        return false;
    return true;
}

bool identifyRounds(drvSdmmc_t *d)
{
    for (int round = 0; round < 3; round++) {
        OSI_LOGI("sdmmc_retry_cnt=%d", round);
        setDefaults(d);
        setClock(d, kMinClk);
        if (identify(d)) {
            d->card_type = d->init_kind == SDMMC_SD_INIT ? DRV_SDMMC_CARD_SD : DRV_SDMMC_CARD_EMMC;
            return true;
        }
        // With dev 1 the rounds go SD, eMMC, SD; with dev 0 eMMC, SD, SD; other values keep to one
        // kind.
        bool alternate = gCfg.dev == 1 || (gCfg.dev == 0 && d->init_kind == SDMMC_EMMC_INIT);
        if (alternate)
            d->init_kind = d->init_kind == SDMMC_SD_INIT ? SDMMC_EMMC_INIT : SDMMC_SD_INIT;
    }
    return false;
}

// A configured voltage outside 1700 to 3200 mV, including an unset 0, falls back to 3200 for SD
// and 1800 for eMMC.
uint32_t railMv(const drvSdmmc_t *d)
{
    if (d->init_kind == SDMMC_SD_INIT)
        return gCfg.sd_mv >= 1700 && gCfg.sd_mv <= 3200 ? gCfg.sd_mv : 3200;
    return gCfg.emmc_mv >= 1700 && gCfg.emmc_mv <= 3200 ? gCfg.emmc_mv : 1800;
}

// Stops interrupts and the card clock and leaves the rail at 1800 mV. Card data such as capacity
// and CID stay in the structure.
void shutDown(drvSdmmc_t *d)
{
    d->hwp->int_mask = 0;
    d->hwp->ctrl = 0;
    d->hwp->power = 1800;
}

// The caller holds d->lock. On failure the controller is shut down again and opened stays false.
bool openLocked(drvSdmmc_t *d)
{
    d->init_kind = gInitKind;
    d->hwp->ctrl = SDMMC_CTRL_CLK_EN | SDMMC_CTRL_SOFT_RST;
    // The rail is held off for 40 ms so that the card loses its old state and starts
    // identification from power-up.
    d->hwp->power = 0;
    osiThreadSleep(40);
    d->hwp->power = railMv(d);
    OSI_LOGI("sdmmc power %ldmv", long(railMv(d)));
    osiThreadSleep(1);
    setDefaults(d);
    setClock(d, kMinClk);
    osiThreadSleep(1);
    // Causes left from before are cleared first, or unmasking would deliver a stale completion.
    d->hwp->int_clear = 0xFFFFFFFFu;
    d->hwp->int_mask = SDMMC_INT_DAT_OVER;
    if (!identifyRounds(d)) {
        shutDown(d);
        return false;
    }
    setClock(d, d->master_clk);
    d->opened = true;
    return true;
}

/* Where block `nr` lies in the card's address space. */
uint32_t cardAddress(const drvSdmmc_t *d, uint32_t nr) { return d->card_is_sdhc ? nr : nr * d->block_size; }

// Moves at most kMaxPieceBlocks blocks, the limit of the block counter. The caller has checked the
// range and the buffer.
bool transferPiece(drvSdmmc_t *d, bool write, uint32_t nr, uint8_t *buf, uint32_t blocks)
{
    uint32_t bytes = blocks * d->block_size;
    drvIfcChannel_t *ch = write ? &d->tx_ifc : &d->rx_ifc;
    osiSemaphore_t *sema = write ? d->tx_done_sema : d->rx_done_sema;
    // Needed even after a clean transfer: a finished read also releases the write semaphore, and
    // the reverse.
    while (osiSemaphoreTryAcquire(sema, 0)) {
    }
    if (write && !waitTranState(d, 2000)) {
        OSI_LOGE("%4c pre wait trans done timeout", int(d->name));
        return false;
    }
    d->hwp->block_cnt = blocks;
    d->hwp->block_size = d->block_size;
    // Tells an SD card how many blocks will follow so that it can erase them beforehand; eMMC and
    // single blocks go without.
    if (write && d->card_type == DRV_SDMMC_CARD_SD && blocks > 1 &&
        !prvSdmmcCommand(d, SDMMC_CMD_SET_WR_BLK_COUNT, blocks, SDMMC_RESP_CHECK))
        return false;
    // The DMA reads memory, not the cache, so pending CPU writes have to reach memory first.
    if (write)
        osiDCacheClean(buf, bytes);
    drvIfcStart(ch, buf, bytes);
    d->zorv_cmd_resp_loog_wait = ZORV_SDMMC_CMD_RESP_LONG_WAIT;
    uint32_t cmd = write ? (blocks == 1 ? SDMMC_CMD_WRITE_SINGLE_BLOCK : SDMMC_CMD_WRITE_MULT_BLOCK)
                         : (blocks == 1 ? SDMMC_CMD_READ_SINGLE_BLOCK : SDMMC_CMD_READ_MULT_BLOCK);
    // The order matters: command accepted, data moved, card ready again. The first failure skips
    // the rest, yet the clean-up below still runs.
    bool ok = prvSdmmcCommand(d, cmd, cardAddress(d, nr), SDMMC_RESP_CHECK) && waitTransfer(d, sema, blocks) &&
              waitTranState(d, blocks * 2000u);
    d->zorv_cmd_resp_loog_wait = ZORV_SDMMC_CMD_RESP_SHORT_WAIT;
    if (!ok) {
        logState(d, cmd);
        drvIfcStop(ch);
    }
    drvIfcReleaseChannel(ch);
    // Done after the DMA has finished, so that lines cached in the meantime cannot hide the new
    // data.
    if (ok && !write)
        osiDCacheInvalidate(buf, bytes);
    return ok;
}

bool transfer(drvSdmmc_t *d, bool write, uint32_t nr, uint8_t *buf, uint32_t size)
{
    if (d == nullptr || !d->opened || buf == nullptr || !inDmaRam(buf, size) || (uintptr_t(buf) & 3) != 0 ||
        d->block_size == 0 || size % d->block_size != 0)
        return false;
    uint32_t count = size / d->block_size;
    // Added in 64 bits so that a huge nr cannot wrap. On a card of 2048 blocks, nr 2047 with 2
    // blocks gives 2049 and is refused.
    if (uint64_t(nr) + count > d->block_count)
        return false;
    if (write)
        OSI_LOGI("%4c write nr/%d buf/0x%x size/%d", int(d->name), int(nr), unsigned(uintptr_t(buf)), int(size));
    else
        OSI_LOGI("%4c read nr/%d buf/0x%x size/%d", int(d->name), int(nr), unsigned(uintptr_t(buf)), int(size));
    // An empty request succeeds without touching the card, but only after passing the same checks
    // as others.
    if (count == 0)
        return true;
    osiMutexLock(d->lock);
    // Spans all pieces, because pmSuspend gives up the DMA channels and masks the interrupt that a
    // transfer waits on.
    osiPmWakeLock(d->pm_source);
    bool ok = true;
    while (ok && count != 0) {
        // 16390 blocks, for example, go as 16383 and then 7.
        uint32_t blocks = count < kMaxPieceBlocks ? count : kMaxPieceBlocks;
        bool piece = transferPiece(d, write, nr, buf, blocks);
        if (!piece && gRetryEnable) {
            // zorv_sdmmc_reset closes and reopens the device, and both steps take this mutex
            // themselves.
            osiMutexUnlock(d->lock);
            piece = zorv_sdmmc_reset(d) == 0 && transferPiece(d, write, nr, buf, blocks);
            osiMutexLock(d->lock);
        }
        // A failed piece ends the loop, but earlier pieces have already been moved, so false does
        // not mean that nothing was written.
        ok = piece;
        if (ok) {
            osiThreadSleepUS(osiIsPanic() ? 10 : 400);
            nr += blocks;
            buf += blocks * d->block_size;
            count -= blocks;
        }
    }
    osiPmWakeUnlock(d->pm_source);
    osiMutexUnlock(d->lock);
    return ok;
}

void onInterrupt(void *ctx)
{
    auto *d = static_cast<drvSdmmc_t *>(ctx);
    uint32_t cause = d->hwp->int_cause.read();
    // Acknowledges exactly the causes just read, so an event arriving in between stays pending.
    d->hwp->int_clear = cause;
    if (cause & SDMMC_INT_DAT_OVER) {
        osiSemaphoreRelease(d->tx_done_sema);
        osiSemaphoreRelease(d->rx_done_sema);
    }
}

void pmSuspend(void *ctx, osiSuspendMode_t)
{
    auto *d = static_cast<drvSdmmc_t *>(ctx);
    if (!d->opened)
        return;
    drvIfcReleaseChannel(&d->rx_ifc);
    drvIfcReleaseChannel(&d->tx_ifc);
    d->hwp->int_mask = 0;
    d->saved_divider = d->hwp->trans_speed.read();
}

// Rewrites the controller registers from the saved state. The card is not identified again; its
// address and bus width are taken to be still valid.
void pmResume(void *ctx, osiSuspendMode_t, uint32_t)
{
    auto *d = static_cast<drvSdmmc_t *>(ctx);
    if (!d->opened)
        return;
    d->hwp->int_mask = SDMMC_INT_DAT_OVER;
    d->hwp->ctrl = SDMMC_CTRL_CLK_EN;
    d->hwp->trans_speed = d->saved_divider;
    d->hwp->mclk_adjust = d->clk_adj | (d->clk_inv << 4);
    d->hwp->data_width = d->bus_width;
    d->hwp->block_size = d->block_size;
}

const osiPmSourceOps_t kPmOps = {pmSuspend, pmResume, nullptr, nullptr};

} // namespace

// Copies the configuration; voltage, bus width and card kind take effect at the next
// identification, not on a card already open.
extern "C" void drvSdmmcSetDevCfg(const drvSdmmcCfg_t *cfg)
{
    if (cfg == nullptr)
        return;
    gCfg = *cfg;
    // identify packs the strengths into neighbouring fields of one register, so they are cut to
    // four bits.
    gCfg.sd_drv &= 0xF;
    gCfg.emmc_drv &= 0xF;
    gInitKind = cfg->dev == 1 || cfg->dev == 3 ? SDMMC_SD_INIT : SDMMC_EMMC_INIT;
}

// The callback, which may be null, runs between close and reopen in zorv_sdmmc_reset. retry_enable
// decides whether transfer attempts that reset at all.
extern "C" void drvSdmmcSetPowerResetCb(void (*cb)(void), bool retry_enable)
{
    gPowerResetCb = cb;
    gRetryEnable = retry_enable;
}

extern "C" drvSdmmc_t *drvSdmmcCreate(uint32_t name)
{
    if (name != kSDC1 && name != kSDC2)
        return nullptr;
    // Zeroed memory matters: on a partial failure drvSdmmcDestroy tells by the null pointers what
    // was never created.
    auto *d = static_cast<drvSdmmc_t *>(calloc(1, sizeof(drvSdmmc_t)));
    if (d == nullptr)
        return nullptr;
    d->name = name;
    d->hwp = &hal::sdmmc(name == kSDC1 ? 0 : 1);
    d->irqn = name == kSDC1 ? HAL_SYSIRQ_SDMMC1 : HAL_SYSIRQ_SDMMC2;
    d->init_kind = gInitKind;
    d->lock = osiMutexCreate();
    d->tx_done_sema = osiSemaphoreCreate(1, 0);
    d->rx_done_sema = osiSemaphoreCreate(1, 0);
    d->pm_source = osiPmSourceCreate(name, &kPmOps, d);
    bool ok = d->lock != nullptr && d->tx_done_sema != nullptr && d->rx_done_sema != nullptr &&
              d->pm_source != nullptr && drvIfcChannelInit(&d->rx_ifc, name, DRV_IFC_RX) &&
              drvIfcChannelInit(&d->tx_ifc, name, DRV_IFC_TX);
    if (!ok) {
        drvSdmmcDestroy(d);
        return nullptr;
    }
    if (name == kSDC1) {
        d->hwp->pull_up = 0x1F; /* command and four data pads */
        OSI_LOGI("sdmmc 4.7k");
    }
    osiIrqSetPriority(d->irqn, kIrqPriority);
    // Enabled only after the handler is set, and the handler needs hwp and both semaphores, which
    // exist by now.
    osiIrqSetHandler(d->irqn, onInterrupt, d);
    osiIrqEnable(d->irqn);
    return d;
}

extern "C" bool drvSdmmcOpen(drvSdmmc_t *d)
{
    if (d == nullptr)
        return false;
    osiMutexLock(d->lock);
    // Opening an open device succeeds at once and leaves the card undisturbed.
    bool ok = d->opened || openLocked(d);
    osiMutexUnlock(d->lock);
    return ok;
}

extern "C" void drvSdmmcClose(drvSdmmc_t *d)
{
    if (d == nullptr)
        return;
    osiMutexLock(d->lock);
    d->opened = false;
    shutDown(d);
    osiMutexUnlock(d->lock);
}

extern "C" void drvSdmmcDestroy(drvSdmmc_t *d)
{
    if (d == nullptr)
        return;
    // Without a mutex the creation failed early and there is nothing to close; drvSdmmcClose would
    // lock it.
    if (d->lock != nullptr)
        drvSdmmcClose(d);
    drvIfcReleaseChannel(&d->rx_ifc);
    drvIfcReleaseChannel(&d->tx_ifc);
    // The interrupt is detached before the semaphores are deleted, since the handler releases
    // them.
    if (d->irqn != 0) {
        osiIrqDisable(d->irqn);
        osiIrqSetHandler(d->irqn, nullptr, nullptr);
    }
    if (d->tx_done_sema != nullptr)
        osiSemaphoreDelete(d->tx_done_sema);
    if (d->rx_done_sema != nullptr)
        osiSemaphoreDelete(d->rx_done_sema);
    if (d->pm_source != nullptr)
        osiPmSourceDelete(d->pm_source);
    if (d->lock != nullptr)
        osiMutexDelete(d->lock);
    free(d);
}

extern "C" bool drvSdmmcRead(drvSdmmc_t *d, uint32_t nr, void *buf, uint32_t size)
{
    return transfer(d, false, nr, static_cast<uint8_t *>(buf), size);
}

extern "C" bool drvSdmmcWrite(drvSdmmc_t *d, uint32_t nr, const void *buf, uint32_t size)
{
    // Dropping const is tolerable because the write path only cleans the cache over the buffer and
    // has the DMA read it.
    return transfer(d, true, nr, static_cast<uint8_t *>(const_cast<void *>(buf)), size);
}

extern "C" uint32_t drvSdmmcGetBlockNum(drvSdmmc_t *d) { return d != nullptr ? d->block_count : 0; }
extern "C" uint32_t drvSdmmcGetType(drvSdmmc_t *d) { return d != nullptr ? d->card_type : 0; }
// The pointer leads into the context: it ends with drvSdmmcDestroy, and a new identification
// overwrites the bytes.
extern "C" const uint8_t *drvSdmmcGetCid(drvSdmmc_t *d) { return d != nullptr ? d->cid : nullptr; }

extern "C" bool zorv_drvSdmmcSetClk(drvSdmmc_t *d, uint32_t freq)
{
    if (d == nullptr || freq < kMinClk || freq > kMaxClk) {
        OSI_LOGE("%4c SetClk INVALID_PARAM", int(d != nullptr ? d->name : 0));
        return false;
    }
    osiMutexLock(d->lock);
    // Lasts until the next identification, which chooses master_clk from the configuration again.
    d->master_clk = freq;
    setClock(d, freq);
    osiMutexUnlock(d->lock);
    return true;
}

// Must be called without d->lock held, as close and open both take it. If reopening fails the
// device stays closed, and transfers are refused until an open succeeds.
extern "C" int zorv_sdmmc_reset(drvSdmmc_t *d)
{
    OSI_LOGI("==========sdmmc retry start===========");
    drvSdmmcClose(d);
    if (gPowerResetCb != nullptr)
        gPowerResetCb();
    bool ok = drvSdmmcOpen(d);
    if (!ok)
        OSI_LOGE("sdmmc retry fail");
    OSI_LOGI("==========sdmmc retry end===========");
    return ok ? 0 : -1;
}
