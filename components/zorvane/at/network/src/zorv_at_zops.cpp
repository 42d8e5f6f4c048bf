// +ZOPS: a full frequency scan of the GSM and LTE cells of all operators,
// printed by operator. The modem answers in two phases (LTE cells, then GSM
// cells after it is told to go on); both lists live from the first answer
// to the printing.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'O', 'P', 'S')

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_network.h"
#include "zv_model_feature.h"

namespace {

constexpr int kNoMemory = 23;
constexpr int kExecFailed = 50;
constexpr int kOperationNotSupported = 52;
constexpr int kNoAnswer = 915;
constexpr uint32_t kScanTimeoutMs = 180000;
constexpr uint32_t kEvFreqScanV2Rsp = 524;
constexpr uint8_t kDualStandby = 2;
constexpr unsigned kMaxCells = 30;
constexpr size_t kTextSize = 3000;

struct zorv_zops_lte_cell_s {
    unsigned nums;
    NW_FREQ_SCAN_CELL_ALL_INFO cell[kMaxCells];
};
struct zorv_zops_gsm_cell_s {
    unsigned nums;
    NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2 cell[kMaxCells];
};

zorv_zops_lte_cell_s *gLteCell;
zorv_zops_gsm_cell_s *gGsmCell;
uint16_t gZopsUti;
// The running scan has given its answer: later events of it are not read.
bool gZopsDone;

CFW_SIM_ID simOf(zv_at_cmd_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return CFW_SIM_ID(sim == 1 ? 1 : 0);
}

// MCC1, MCC2, MCC3, MNC1, MNC2, MNC3 (0xF for a two-digit MNC).
void _atPlmnApi2Array(const uint8_t bcd[3], uint8_t out[6])
{
    out[0] = bcd[0] & 0x0F;
    out[1] = bcd[0] >> 4;
    out[2] = bcd[1] & 0x0F;
    out[3] = bcd[2] & 0x0F;
    out[4] = bcd[2] >> 4;
    out[5] = bcd[1] >> 4;
}

int plmnCompare(const uint8_t a[3], const uint8_t b[3])
{
    uint8_t x[6], y[6];
    _atPlmnApi2Array(a, x);
    _atPlmnApi2Array(b, y);
    for (unsigned i = 0; i < 6; i++) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

bool _lteRsrpCompare(const NW_FREQ_SCAN_CELL_ALL_INFO &a, const NW_FREQ_SCAN_CELL_ALL_INFO &b)
{
    return a.nRSRP > b.nRSRP;
}

// By operator, and within one the strongest RSRP first.
bool _ltePlmnCompare(const NW_FREQ_SCAN_CELL_ALL_INFO &a, const NW_FREQ_SCAN_CELL_ALL_INFO &b)
{
    const int c = plmnCompare(a.nPlmnId, b.nPlmnId);
    return c != 0 ? c < 0 : _lteRsrpCompare(a, b);
}

bool _gsmRssiCompare(const NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2 &a, const NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2 &b)
{
    return a.nRSSI < b.nRSSI;
}

bool _gsmPlmnCompare(const NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2 &a, const NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2 &b)
{
    const int c = plmnCompare(a.nPlmnId, b.nPlmnId);
    return c != 0 ? c < 0 : _gsmRssiCompare(a, b);
}

// The scan has answered (or failed): its lists go. Its request number
// stays taken, so that no other +ZOPS starts, until its command's end gives
// the scan up (releaseEndedScan); the engine withdraws the number's
// registration at that end.
void _zopsRelease(void)
{
    gZopsDone = true;
    free(gLteCell);
    gLteCell = nullptr;
    free(gGsmCell);
    gGsmCell = nullptr;
}

// The scan's state (its request number and lists) belongs to "ZUTIHandle",
// where its answers are read: a failure there gives it up at once; one on
// "ZV_ATC" (the time-out) leaves that to the command's end.
void fail(zv_at_cmd_t *cmd, int code)
{
    if (osiThreadCurrent() == atEngineGetThreadId())
        _zopsRelease();
    atCmdRespCmeError(cmd->engine, code);
}

void _zopsAllRspTimeOutCB(zv_at_cmd_t *cmd) { fail(cmd, kNoAnswer); }

// Appends to the text; false when it would not fit.
bool append(char *text, size_t &used, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool append(char *text, size_t &used, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text + used, kTextSize - used, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= kTextSize - used)
        return false;
    used += size_t(n);
    return true;
}

void flush(zv_at_cmd_t *cmd, char *text, size_t &used)
{
    if (used != 0)
        zorv_atCmdRespInfoNText(cmd->engine, text, used, 1);
    used = 0;
}

void header(char *text, size_t &used, const uint8_t bcd[3], char s3, char s4)
{
    uint8_t d[6];
    _atPlmnApi2Array(bcd, d);
    uint8_t *mLong = nullptr, *mShort = nullptr;
    char longName[33] = {}, shortName[33] = {};
    if (CFW_CfgNwGetOperatorName(d, &mLong, &mShort) == 0) {
        if (mLong != nullptr)
            snprintf(longName, sizeof longName, "%s", reinterpret_cast<const char *>(mLong));
        if (mShort != nullptr)
            snprintf(shortName, sizeof shortName, "%s", reinterpret_cast<const char *>(mShort));
    }
    if (d[5] <= 9)
        append(text, used, "+ZOPS: \"%s\",\"%s\",\"%d%d%d%d%d%x\"%c%c", longName, shortName, d[0], d[1], d[2], d[3],
               d[4], d[5], s3, s4);
    else
        append(text, used, "+ZOPS: \"%s\",\"%s\",\"%d%d%d%d%d\"%c%c", longName, shortName, d[0], d[1], d[2], d[3],
               d[4], s3, s4);
}

void zorv_freq_scan_print(zv_at_cmd_t *cmd)
{
    if (gLteCell == nullptr && gGsmCell == nullptr) {
        _zopsRelease();
        return atCmdRespOK(cmd->engine);
    }
    auto *text = static_cast<char *>(malloc(kTextSize));
    if (text == nullptr)
        return fail(cmd, kNoMemory);
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(cmd->engine, &set);
    const char s3 = char(set.s3), s4 = char(set.s4);
    const unsigned gsmNums = gGsmCell != nullptr ? gGsmCell->nums : 0;
    const unsigned lteNums = gLteCell != nullptr ? gLteCell->nums : 0;
    unsigned g = 0, l = 0;
    size_t used = 0;
    while (g < gsmNums || l < lteNums) {
        const uint8_t *plmn;
        if (g >= gsmNums)
            plmn = gLteCell->cell[l].nPlmnId;
        else if (l >= lteNums || plmnCompare(gGsmCell->cell[g].nPlmnId, gLteCell->cell[l].nPlmnId) <= 0)
            plmn = gGsmCell->cell[g].nPlmnId;
        else
            plmn = gLteCell->cell[l].nPlmnId;
        uint8_t current[3];
        memcpy(current, plmn, sizeof current);
        header(text, used, current, s3, s4);
        unsigned index = 1;
        bool printed = false;
        for (; g < gsmNums && plmnCompare(gGsmCell->cell[g].nPlmnId, current) == 0; g++, index++) {
            const NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2 &c = gGsmCell->cell[g];
            append(text, used, "%d,\"2G\",%ld,%X,%X,%d,%d,-,-,-%c%c", index, long(c.nArfcn),
                   c.nLac[0] * 256 + c.nLac[1], unsigned(c.nCellId[0]) << 8 | c.nCellId[1], c.nBsic, -c.nRSSI, s3,
                   s4);
            printed = true;
        }
        if (printed)
            flush(cmd, text, used);
        printed = false;
        for (; l < lteNums && plmnCompare(gLteCell->cell[l].nPlmnId, current) == 0; l++, index++) {
            const NW_FREQ_SCAN_CELL_ALL_INFO &c = gLteCell->cell[l];
            append(text, used, "%d,\"4G\",%ld,%d,%X,%lX,%d,%d,-%c%c", index, long(c.nArfcn), c.nPci,
                   c.nTac[0] * 256 + c.nTac[1], (unsigned long)c.nCellId, c.nRSRP - 140, c.nRSRQ / 2 - 20, s3, s4);
            printed = true;
        }
        if (printed)
            flush(cmd, text, used);
    }
    free(text);
    _zopsRelease();
    atCmdRespOK(cmd->engine);
}

// The cell records of one phase's answer that fit the block and the list.
unsigned recordsIn(const osiEvent_t *event, unsigned reported, size_t recordSize)
{
    const size_t length = event->param1 == 0 ? 0 : event->param2;
    if (length < sizeof(NW_FREQ_SCAN_ALL_INFO))
        return 0;
    const size_t fit = (length - sizeof(NW_FREQ_SCAN_ALL_INFO)) / recordSize;
    return unsigned(std::min<size_t>({reported, fit, kMaxCells}));
}

void _zopsAllGetFreqScanRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const auto *block = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    if (block != nullptr)
        atMemFreeLater(const_cast<uint8_t *>(block));
    if (event->id != kEvFreqScanV2Rsp)
        return;
    // Only the running scan's answers, until it has answered.
    if (CFW_EVENT_UTI(event->param3) != gZopsUti || gZopsDone)
        return;
    if (CFW_EVENT_TYPE(event->param3) != 0)
        return fail(cmd, kExecFailed);
    NW_FREQ_SCAN_ALL_INFO head{};
    if (block != nullptr && event->param2 >= sizeof head)
        memcpy(&head, block, sizeof head);
    const uint8_t *records = block + sizeof head;
    if (head.nCount == 0) {
        if (head.nLteCellNb != 0) {
            gLteCell = static_cast<zorv_zops_lte_cell_s *>(calloc(1, sizeof *gLteCell));
            if (gLteCell == nullptr)
                return fail(cmd, kNoMemory);
            gLteCell->nums = recordsIn(event, head.nLteCellNb, sizeof(NW_FREQ_SCAN_CELL_ALL_INFO));
            memcpy(gLteCell->cell, records, gLteCell->nums * sizeof(NW_FREQ_SCAN_CELL_ALL_INFO));
            std::sort(gLteCell->cell, gLteCell->cell + gLteCell->nums, _ltePlmnCompare);
        }
        if (CFW_GetFreqScanEnd(gZopsUti, simOf(cmd)) != 0)
            OSI_LOGI("zops: the scan was not told to go on");
        return;
    }
    if (head.nGsmCellNb != 0) {
        gGsmCell = static_cast<zorv_zops_gsm_cell_s *>(calloc(1, sizeof *gGsmCell));
        if (gGsmCell == nullptr)
            return fail(cmd, kNoMemory);
        gGsmCell->nums = recordsIn(event, head.nGsmCellNb, sizeof(NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2));
        memcpy(gGsmCell->cell, records, gGsmCell->nums * sizeof(NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2));
        std::sort(gGsmCell->cell, gGsmCell->cell + gGsmCell->nums, _gsmPlmnCompare);
    }
    zorv_freq_scan_print(cmd);
}

// On "ZUTIHandle", after any answer of the scan still being read there: the
// scan of the command that ended is given up, unless it ended already and
// another command's scan runs now. The engine has withdrawn the request's
// registration at the command's end, so the number is not released again
// (it may be another request's by now).
void releaseEndedScan(void *ctx)
{
    const auto uti = uint16_t(uintptr_t(ctx));
    if (uti == 0 || gZopsUti != uti)
        return;
    gZopsUti = 0;
    gZopsDone = false;
    free(gLteCell);
    gLteCell = nullptr;
    free(gGsmCell);
    gGsmCell = nullptr;
}

// The command's end, whichever way it comes (its channel deleted while
// the scan runs among them), gives its own scan up, so that the next +ZOPS
// may start one. The command keeps its scan's number in async_ctx.
void zopsEnded(zv_at_cmd_t *cmd)
{
    void *uti = cmd->async_ctx;
    cmd->async_ctx = nullptr;
    cmd->async_ctx_destroy = nullptr;
    // No answer of the scan is handed to the command from here on.
    cfwReleaseUTIsOf(cmd);
    if (!osiThreadCallback(atEngineGetThreadId(), releaseEndedScan, uti))
        OSI_LOGW("zops: the ended scan could not be given up");
}

} // namespace

extern "C" void zorv_exec_zops_cmd(zv_at_cmd_t *cmd)
{
    if (zv_model_feature_ctx.dsim_feature == kDualStandby)
        return atCmdRespCmeError(cmd->engine, kOperationNotSupported);
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_EXE)
        return atCmdRespCmeError(cmd->engine, kOperationNotSupported);
    // One scan at a time: the lists are the module's.
    if (gZopsUti != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    gZopsDone = false;
    gZopsUti = cfwRequestUTIEx(_zopsAllGetFreqScanRsp, cmd, atEngineGetThreadId(), false);
    if (gZopsUti == CFW_UTI_INVALID) {
        gZopsUti = 0;
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    cmd->async_ctx = reinterpret_cast<void *>(uintptr_t(gZopsUti));
    cmd->async_ctx_destroy = zopsEnded;
    if (!zorv_at_set_timeout_cb(cmd->engine, kScanTimeoutMs, _zopsAllRspTimeOutCB))
        return fail(cmd, kExecFailed);
    if (CFW_GetFreqScanAllInfo(gZopsUti, simOf(cmd)) != 0)
        fail(cmd, kExecFailed);
}
