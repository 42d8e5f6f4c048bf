// The cell-information cache and the engineering commands +ZENG, +ZCELL,
// +ZCELLINFO and +ZCELLEX. One cache per SIM holds the last measured
// serving and neighbour cells; a measurement cycle (the network family's
// engineering measurement) refreshes it and the answers are formatted from
// it. Handlers run on "ZV_ATC"; every cycle runs on "ZUTIHandle", where the
// measurement's answers arrive, and nothing waits for it: a command that
// needs fresh cells hands its cycles there and returns, and its answer and
// final result reach its channel when they end. While a cycle of the SIM
// runs, a command answers from the cache as it stands. In the periodic
// modes (+ZCELLINFO 1 and 4, +ZCELLEX) relaxed timers of "ZUTIHandle"
// refresh the cache, and reads answer from it at once.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'C', 'I')

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "at_cfg.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_network.h"
#include "zv_nw.h"

extern "C" {
zorv_nw_param_calib_cfg_s zorv_nw_param_cfg = {0, 0, 0};
uint8_t g_zcellinfoFormat = 0;
}

namespace {

constexpr int kNotAllowed = 3;
constexpr int kNotSupported = 4;
constexpr int kNoMemory = 23;
constexpr int kExecFailed = 50;
constexpr int kBadParam = 53;
constexpr uint8_t kStackRatGsm = 2;
constexpr uint8_t kStackRatLte = 4;
// A measurement phase gives up after this long without the modem's end.
constexpr uint32_t kCycleTimeoutMs = 10000;
constexpr uint32_t kNoContext = 16; // a cycle that cannot be allocated
// The periodic modes: the first cycles shortly after the set, a busy or
// failed start tried again after a second, neighbours looked for again
// after 3 s (up to five times) while at most one was seen.
constexpr uint32_t kFirstServingMs = 10, kFirstNeighbourMs = 20, kZcellexFirstMs = 100;
constexpr uint32_t kBusyRetryMs = 1000, kNeighbourRetryMs = 3000;
constexpr uint8_t kMaxNeighbourRetries = 4;
constexpr uint16_t kZcellexInterval = 120;
constexpr int kMaxShownNeighbours = 7;
constexpr size_t kTextSize = 1024;
constexpr uint16_t kMinInterval = 5;

enum ReqType : uint8_t { kNeighbour = 0, kServing = 1 };
enum ReqCmd : uint8_t { kZeng = 0, kZcellinfo = 1, kZcell = 2, kZcellex = 3 };

struct ZorvCell_t {
    CFW_TSM_CURR_CELL_INFO GSMServingCell;
    CFW_TSM_ALL_NEBCELL_INFO GSMNeighborCell;
    CFW_NET_INFO_T_V2 LTECellinfoV2;
    CFW_NW_QUAL_INFO pQualReport;
    bool cellUpdating;
    uint8_t retryTimes;
    uint8_t nSim;
    uint8_t qcellinfoMode;
    uint8_t disableInSleep;
    uint16_t servingCellInteval;
    uint16_t neighborCellInteval;
    osiTimer_t *servingCellTimer;
    osiTimer_t *neighborCellTimer;
};
ZorvCell_t g_ZorvCell[2];

// The cache is written on "ZUTIHandle" (measurements, the network record,
// the retry count) and by the commands on "ZV_ATC" (the periodic settings),
// and read on both. Each side holds this short lock only to copy records in
// or out whole; an answer is formatted from its own copy, so it shows the
// records as one moment left them, never the first fields of one
// measurement and the last of the next.
struct CacheLock {
    const uint32_t critical = osiEnterCritical();
    CacheLock() = default;
    CacheLock(const CacheLock &) = delete;
    CacheLock &operator=(const CacheLock &) = delete;
    ~CacheLock() { osiExitCritical(critical); }
};

// What an answer is formatted from: a copy of the SIM's measured records.
struct Cells {
    CFW_TSM_CURR_CELL_INFO gsmServing;
    CFW_TSM_ALL_NEBCELL_INFO gsmNeighbours;
    CFW_NET_INFO_T_V2 lte;
    CFW_NW_QUAL_INFO quality;
};

Cells cellsOf(uint8_t nSim)
{
    const ZorvCell_t &cache = g_ZorvCell[nSim];
    CacheLock locked;
    return Cells{cache.GSMServingCell, cache.GSMNeighborCell, cache.LTECellinfoV2, cache.pQualReport};
}

// The periodic settings. The commands write them under the lock and read
// their own values without it; the timers on "ZUTIHandle" take them under
// the lock.
struct Periodic {
    uint8_t mode;
    uint8_t disableInSleep;
    uint16_t servingInterval, neighbourInterval;
};

Periodic periodicOf(uint8_t nSim)
{
    const ZorvCell_t &cache = g_ZorvCell[nSim];
    CacheLock locked;
    return Periodic{cache.qcellinfoMode, cache.disableInSleep, cache.servingCellInteval, cache.neighborCellInteval};
}

void setMode(uint8_t nSim, uint8_t mode)
{
    CacheLock locked;
    g_ZorvCell[nSim].qcellinfoMode = mode;
}

void setIntervals(uint8_t nSim, uint16_t serving, uint16_t neighbour, uint8_t disableInSleep)
{
    ZorvCell_t &cache = g_ZorvCell[nSim];
    CacheLock locked;
    cache.servingCellInteval = serving;
    cache.neighborCellInteval = neighbour;
    cache.disableInSleep = disableInSleep;
}

// A command that waits for its cycles: the channel and the command record
// there, and then its answer. The command points back at it (`async_ctx`)
// until it ends, so an answer that comes after the channel went away, or
// after the command ended otherwise, finds the link broken and writes nothing.
struct Waiter {
    zv_dispatch *dispatch;
    zv_at_cmd_t *cmd;
    int error;  // the final result: 0 the text and OK, else +CME ERROR
    char *text; // the answer lines
};

// One measurement cycle, or a serving cycle and the neighbour cycle it
// chains; freed at its end.
struct ZorvCell_ctx {
    Waiter *waiter; // the command to answer: NULL for the timers and mode 2
    uint8_t nSim;
    uint8_t nReqType;
    uint8_t nReqAtCmd;
    uint8_t qcellinfoMode; // the cache's when the cycle started
    uint8_t replyErrCode;  // nonzero after any failure
    uint8_t lteNcell;      // neighbours seen by this cycle (LTE or GSM)
};

CFW_SIM_ID simOf(zv_at_cmd_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return CFW_SIM_ID(sim < 0 || sim > 1 ? 0 : sim);
}

int16_t rsrpLegal(int16_t &v) { return v = int16_t(v < 0 ? 0 : v > 97 ? 97 : v); }
int16_t rsrqLegal(int16_t &v) { return v = int16_t(v < 0 ? 0 : v > 34 ? 34 : v); }
int sinrShown(uint16_t raw) { return zorv_nw_param_cfg.sinr_mode ? int(raw) / 2 - 23 : int(raw); }

// Runs on "ZUTIHandle": the measured records into the cache.
bool fillCache(void *p, uint8_t nSim, uint32_t kind)
{
    auto *ctx = static_cast<ZorvCell_ctx *>(p);
    ZorvCell_t &cache = g_ZorvCell[nSim];
    if (kind == 1 || kind == 2) {
        CFW_TSM_CURR_CELL_INFO cur{};
        CFW_TSM_ALL_NEBCELL_INFO nb{};
        if (CFW_GetCellInfo(&cur, &nb, CFW_SIM_ID(nSim)) != 0)
            return false;
        CacheLock locked;
        if (kind == 1) {
            cache.GSMServingCell = cur;
        } else {
            ctx->lteNcell = nb.nTSM_NebCellNUM;
            cache.GSMNeighborCell = nb;
        }
        return true;
    }
    CFW_NET_INFO_T_V2 info{};
    if (CFW_GetLETRealTimeInfoV3(&info, CFW_SIM_ID(nSim)) != 0) {
        CFW_NET_INFO_T older{};
        if (CFW_GetLETRealTimeInfo(&older, CFW_SIM_ID(nSim)) != 0)
            return false;
        zorv_convert_ltecellinfo(&info, &older);
    }
    auto &lte = cache.LTECellinfoV2.nwCapabilityLte;
    CacheLock locked;
    if (ctx->nReqType == kServing) {
        lte.lteScell = info.nwCapabilityLte.lteScell;
    } else {
        ctx->lteNcell = uint8_t(info.nwCapabilityLte.lteNcellNum);
        if (ctx->lteNcell != 0 || cache.retryTimes > 4) {
            lte.lteNcellNum = info.nwCapabilityLte.lteNcellNum;
            memcpy(lte.lteNcell, info.nwCapabilityLte.lteNcell, sizeof lte.lteNcell);
        }
    }
    return true;
}

bool registered(uint8_t nSim) { return zorv_get_regstatus(nSim) == 1; }

const char *zengState(uint8_t nSim)
{
    if (!registered(nSim))
        return "LIMSRV";
    CFW_CC_CURRENT_CALL_INFO_V2 calls[7];
    uint8_t count = 0;
    if (CFW_CcGetCurrentCallV2(calls, &count, CFW_SIM_ID(nSim)) == 0 && count != 0)
        return "CONNECT";
    return "NOCONN";
}

// The PLMN digits of BCD octets, skipping 0xF nibbles: "MCC,MNC".
int plmnText(char *out, size_t size, const uint8_t *p, const char *between)
{
    const uint8_t d[6] = {uint8_t(p[0] & 0xF), uint8_t(p[0] >> 4), uint8_t(p[1] & 0xF),
                          uint8_t(p[2] & 0xF), uint8_t(p[2] >> 4), uint8_t(p[1] >> 4)};
    int n = 0;
    for (int i = 0; i < 6; i++) {
        if (i == 3)
            n += snprintf(out + n, size - size_t(n), "%s", between);
        if (d[i] != 0xF)
            n += snprintf(out + n, size - size_t(n), "%x", d[i]);
    }
    return n;
}

struct Text {
    char *buf;
    size_t used = 0;
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (used >= kTextSize)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = vsnprintf(buf + used, kTextSize - used, fmt, ap);
        va_end(ap);
        if (n > 0)
            used = used + size_t(n) < kTextSize ? used + size_t(n) : kTextSize - 1;
    }
    void plmn(const uint8_t *p, const char *between)
    {
        if (used < kTextSize)
            used += size_t(plmnText(buf + used, kTextSize - used, p, between));
    }
};

// Calls `f` with each non-empty line of `text` (the line ends become NULs).
// Keeps no state of its own: both AT threads split answers.
template <typename F> void forEachLine(char *text, F f)
{
    for (char *p = text; *p != 0;) {
        const size_t n = strcspn(p, "\r\n");
        char *next = p + n + strspn(p + n, "\r\n");
        p[n] = 0;
        if (n != 0)
            f(p);
        p = next;
    }
}

// One line per answer line: each is written with the standard framing.
void sendLines(zv_dispatch *engine, char *text)
{
    forEachLine(text, [engine](const char *line) { atCmdRespInfoText(engine, line); });
}

void zengLte(uint8_t nSim, uint8_t reqType, Cells &c, Text &t)
{
    auto &lte = c.lte.nwCapabilityLte;
    cfw_lteScell_t_V2 &s = lte.lteScell;
    if (reqType == kServing) {
        if (s.dlEarfcn == 0xFFFFFFFFu && s.pcid == 0 && s.cellId == 0 && s.enodeBID == 0) {
            t.add("+ZENG: \"servingcell\",\"SEARCH\"");
            return;
        }
        t.add("+ZENG: \"servingcell\",\"%s\",\"LTE\",\"%s\",", zengState(nSim), s.netMode != 0 ? "FDD" : "TDD");
        t.plmn(s.plmn, ",");
        t.add(",%lX,%d,%ld,%d,%d,%d,%X,", (unsigned long)(s.cellId | s.enodeBID << 8), s.pcid, (long)s.dlEarfcn,
              s.bandInfo, s.bandwidth, s.bandwidth, s.tac);
        t.add("%d,", rsrpLegal(s.rsrp) - 140);
        t.add("%d,", rsrqLegal(s.rsrq) / 2 - 20);
        CFW_NW_QUAL_INFO q{};
        if (CFW_NwGetQualReport(&q, CFW_SIM_ID(nSim)) == 0)
            t.add("%d,", q.nRssidBm);
        else
            t.add("-,");
        if (s.Srxlev < 1)
            t.add("%d,-", sinrShown(s.SINR));
        else
            t.add("%d,%d", sinrShown(s.SINR), s.Srxlev);
        return;
    }
    int count = lte.lteNcellNum;
    if (count > kMaxShownNeighbours)
        count = kMaxShownNeighbours;
    CFW_NET_INFO_T now{};
    const uint32_t servingFreq = CFW_GetNetinfo(&now, CFW_SIM_ID(nSim)) == 0 ? now.nwCapabilityLte.lteScell.dlEarfcn
                                                                           : s.dlEarfcn;
    for (int i = 0; i < count; i++) {
        cfw_lteNcell_t_V2 &n = lte.lteNcell[i];
        const bool intra = n.frequency == servingFreq;
        t.add("+ZENG: \"neighbourcell %s\",\"LTE\",%ld,%d,", intra ? "intra" : "inter", (long)n.frequency, n.pcid);
        t.add("%d,", rsrpLegal(n.rsrp) - 140);
        t.add("%d,", rsrqLegal(n.rsrq) / 2 - 20);
        t.add("%d,", n.rssi);
        if (n.sinr == 0xFFFF)
            t.add("-,");
        else
            t.add("%d,", sinrShown(n.sinr));
        if (n.Srxlev < 1)
            t.add("-,");
        else
            t.add("%d,", n.Srxlev);
        t.add("%s\r\n", intra ? "-,-,-,-" : "-,-,-");
    }
}

void zcellLte(uint8_t nSim, bool zcellinfo, Cells &c, Text &t)
{
    const char *name = zcellinfo ? "+ZCELLINFO" : "+ZCELL";
    auto &lte = c.lte.nwCapabilityLte;
    cfw_lteScell_t_V2 &s = lte.lteScell;
    char srx[8];
    snprintf(srx, sizeof srx, s.Srxlev < 1 ? "-" : "%d", s.Srxlev);
    t.add("%s: \"servingcell\",\"LTE\",", name);
    t.plmn(s.plmn, ",");
    const unsigned long cid = (unsigned long)(s.cellId | s.enodeBID << 8);
    if (zcellinfo) {
        t.add(",%X,%lX,%d,%s,%d,%ld,%d,%d,%d", s.tac, cid, s.pcid, srx, s.rxPower / 16, (long)s.dlEarfcn,
              rsrpLegal(s.rsrp) - 140, c.quality.nRssidBm, sinrShown(s.SINR));
        if (g_zcellinfoFormat)
            t.add(",%d,%d,%d,\"%s\",\"%s\"", rsrqLegal(s.rsrq) / 2 - 20, s.bandInfo, s.bandwidth,
                  s.netMode != 0 ? "FDD" : "TDD", zengState(nSim));
    } else {
        t.add(",%x,%lx,%d,%s", s.tac, cid, s.pcid, srx);
    }
    t.add("\r\n");
    int count = lte.lteNcellNum;
    if (count > kMaxShownNeighbours)
        count = kMaxShownNeighbours;
    for (int i = 0; i < count; i++) {
        cfw_lteNcell_t_V2 &n = lte.lteNcell[i];
        const auto &acc = n.cellAccRelInfo;
        char nsrx[8], nsinr[8], nrssi[8];
        snprintf(nsrx, sizeof nsrx, n.Srxlev < 1 ? "-" : "%d", n.Srxlev);
        snprintf(nsinr, sizeof nsinr, n.sinr == 0xFFFF ? "-" : "%d", sinrShown(n.sinr));
        snprintf(nrssi, sizeof nrssi, "%d", n.rssi);
        const unsigned long ncid = (unsigned long)(acc.cellId | acc.enodeBID << 8);
        if (zcellinfo) {
            t.add("%s: \"neighbourcell\",\"LTE\",", name);
            t.plmn(acc.plmn, ",");
            t.add(",%X,%lX,%d,%s,-,%ld,%d,%s,%s", acc.tac, ncid, n.pcid, nsrx, (long)n.frequency,
                  rsrpLegal(n.rsrp) - 140, nrssi, nsinr);
            if (g_zcellinfoFormat)
                t.add(",%d,-,%d,-,-", rsrqLegal(n.rsrq) / 2 - 20, n.bandWidth);
        } else {
            t.add("%s: \"neighbourcell %s\",\"LTE\",", name, n.frequency == s.dlEarfcn ? "intra" : "inter");
            t.plmn(acc.plmn, ",");
            t.add(",%x,%lx,%d,%s", acc.tac, ncid, n.pcid, nsrx);
        }
        t.add("\r\n");
    }
}

// ---- GSM ----

// The six PLMN digits of a GSM LAI (MCC1 MCC2 MCC3 MNC1 MNC2 MNC3); the
// third MNC digit is 0xF for a two-digit MNC.
void gsmPlmn(const uint8_t *lai, uint8_t d[6])
{
    d[0] = lai[0] & 0xF, d[1] = lai[0] >> 4, d[2] = lai[1] & 0xF;
    d[3] = lai[2] & 0xF, d[4] = lai[2] >> 4, d[5] = lai[1] >> 4;
}

unsigned lacOf(const uint8_t *lai) { return unsigned(lai[3]) << 8 | lai[4]; }
unsigned gsmCellId(const uint8_t *id) { return unsigned(id[0]) << 8 | id[1]; }

// A receive level capped at 63 (written back), shown as dBm when the
// "rxlev" setting asks for it.
int gsmLevel(uint8_t &level)
{
    if (level > 63)
        level = 63;
    return zorv_nw_param_cfg.rxlev_mode ? int(level) - 111 : int(level);
}

const char *zengGsmBand(uint8_t band)
{
    switch (band) {
    case 18:
        return "0,";
    case 19:
        return "1,";
    case 9:
        return "2,";
    default:
        return "-,";
    }
}

void zengGsm(uint8_t nSim, uint8_t reqType, Cells &cells, Text &t)
{
    uint8_t d[6];
    if (reqType == kServing) {
        CFW_TSM_CURR_CELL_INFO &c = cells.gsmServing;
        const char *state = zengState(nSim);
        gsmPlmn(c.nTSM_LAI, d);
        t.add("+ZENG: \"servingcell\",\"%s\",\"GSM\",", state);
        if (d[5] >= 10)
            t.add("%X%X%X,%X%X,", d[0], d[1], d[2], d[3], d[4]);
        else
            t.add("%X%X%X,%X%X%X,", d[0], d[1], d[2], d[3], d[4], d[5]);
        t.add("%X,%X,%d,%d,", lacOf(c.nTSM_LAI), gsmCellId(c.nTSM_CellID), c.nTSM_Bsic, c.nTSM_Arfcn);
        t.add("%s", zengGsmBand(c.nTSM_CurrBand));
        const int level = gsmLevel(c.nTSM_AvRxLevel);
        if (strcmp(state, "CONNECT") == 0)
            t.add("%d,%d,%d,%d,%d,%d,-,-,-,%d,%d,%d,%d,%d,%d,%d,\"-\"", level, c.nTSM_MaxTxPWR, c.nTSM_Rla, 0,
                  c.nTSM_C1Value, c.nTSM_C2, c.nTSM_TimeADV, c.nTSM_Maio, c.nTSM_Hsn, c.nTSM_RxLevSub,
                  c.nTSM_RxLevFull, c.nTSM_RxQualSub, c.nTSM_RxQualFull);
        else
            t.add("%d,%d,%d,%d,%d,%d,-,-,-,-,-,-,-,-,-,-,\"-\"", level, c.nTSM_MaxTxPWR, c.nTSM_Rla, 0,
                  c.nTSM_C1Value, c.nTSM_C2);
        return;
    }
    CFW_TSM_ALL_NEBCELL_INFO &all = cells.gsmNeighbours;
    const int count = all.nTSM_NebCellNUM > 10 ? 10 : all.nTSM_NebCellNUM;
    for (int i = 0; i < count; i++) {
        CFW_TSM_NEIGHBOR_CELL_INFO &n = all.nTSM_NebCell[i];
        gsmPlmn(n.nTSM_LAI, d);
        if (d[5] >= 10)
            t.add("+ZENG: \"neighbourcell\",\"GSM\",%d%d%d,%d%d,", d[0], d[1], d[2], d[3], d[4]);
        else
            t.add("+ZENG: \"neighbourcell\",\"GSM\",%d%d%d,%d%d%d,", d[0], d[1], d[2], d[3], d[4], d[5]);
        t.add("%X,%X,%d,%d,%d,%d,%d,%d,%d\r\n", lacOf(n.nTSM_LAI), gsmCellId(n.nTSM_CellID), n.nTSM_Bsic,
              n.nTSM_Arfcn, gsmLevel(n.nTSM_AvRxLevel), n.nTSM_C1Value, n.nTSM_C2, n.nTSM_C31, n.nTSM_C32);
    }
}

void zcellGsmNeighbour(const char *name, bool zcellinfo, CFW_TSM_NEIGHBOR_CELL_INFO &n, Text &t)
{
    uint8_t d[6];
    gsmPlmn(n.nTSM_LAI, d);
    t.add("%s: \"neighbourcell\",\"GSM\",%x%x%x,%x%x", name, d[0], d[1], d[2], d[3], d[4]);
    if (d[5] < 10)
        t.add("%x", d[5]);
    const int level = gsmLevel(n.nTSM_AvRxLevel);
    if (zcellinfo)
        t.add(",%X,%X,%d,%d,-,%d,-,-,-", lacOf(n.nTSM_LAI), gsmCellId(n.nTSM_CellID), n.nTSM_Bsic, level,
              n.nTSM_Arfcn);
    else
        t.add(",%x,%x,%d,%d", lacOf(n.nTSM_LAI), gsmCellId(n.nTSM_CellID), n.nTSM_Bsic, level);
    t.add("\r\n");
}

void zcellGsm(bool zcellinfo, Cells &cells, Text &t)
{
    const char *name = zcellinfo ? "+ZCELLINFO" : "+ZCELL";
    CFW_TSM_CURR_CELL_INFO &c = cells.gsmServing;
    uint8_t d[6];
    gsmPlmn(c.nTSM_LAI, d);
    t.add("%s: \"servingcell\",\"GSM\",%X%X%X,%X%X", name, d[0], d[1], d[2], d[3], d[4]);
    if (d[5] < 10)
        t.add("%x", d[5]);
    const int level = gsmLevel(c.nTSM_AvRxLevel);
    if (zcellinfo)
        t.add(",%X,%X,%d,%d,%d,%d,-,-,-", lacOf(c.nTSM_LAI), gsmCellId(c.nTSM_CellID), c.nTSM_Bsic, level,
              -int(c.nTSM_RxDbm), c.nTSM_Arfcn);
    else
        t.add(",%x,%x,%d,%d", lacOf(c.nTSM_LAI), gsmCellId(c.nTSM_CellID), c.nTSM_Bsic, level);
    t.add("\r\n");
    // Neighbours with a cell id first, then those without one.
    CFW_TSM_ALL_NEBCELL_INFO &all = cells.gsmNeighbours;
    const int count = all.nTSM_NebCellNUM > 10 ? 10 : all.nTSM_NebCellNUM;
    for (bool withId : {true, false}) {
        for (int i = 0; i < count; i++) {
            CFW_TSM_NEIGHBOR_CELL_INFO &n = all.nTSM_NebCell[i];
            if ((gsmCellId(n.nTSM_CellID) != 0) == withId)
                zcellGsmNeighbour(name, zcellinfo, n, t);
        }
    }
}

// The answer text of the cache for the serving RAT (empty for another RAT),
// formatted from a copy: the modem calls made meanwhile leave the cache to
// the measurements (the value rules' clamps land in the copy).
void formatCache(uint8_t nSim, uint8_t atType, uint8_t reqType, Text &t)
{
    Cells cells = cellsOf(nSim);
    const uint8_t rat = CFW_NWGetStackRat(CFW_SIM_ID(nSim));
    if (rat == kStackRatLte) {
        if (atType == kZeng)
            zengLte(nSim, reqType, cells, t);
        else
            zcellLte(nSim, atType == kZcellinfo, cells, t);
    } else if (rat == kStackRatGsm) {
        if (atType == kZeng)
            zengGsm(nSim, reqType, cells, t);
        else
            zcellGsm(atType == kZcellinfo, cells, t);
    }
}

// The answer from the cache, then OK.
void respondFromCache(zv_at_cmd_t *cmd, uint8_t nSim, uint8_t atType, uint8_t reqType)
{
    char *buf = static_cast<char *>(calloc(1, kTextSize));
    if (buf == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemory);
    Text t{buf};
    formatCache(nSim, atType, reqType, t);
    sendLines(cmd->engine, buf);
    free(buf);
    atCmdRespOK(cmd->engine);
}

// Mode 2: the cache's text (or the failure) as unsolicited lines of the SIM.
void urcFromCache(uint8_t nSim, uint8_t atType, bool failed)
{
    char *buf = static_cast<char *>(calloc(1, kTextSize));
    if (buf == nullptr)
        return;
    Text t{buf};
    if (failed)
        t.add("%s: %u", atType == kZcellinfo ? "+ZCELLINFO" : "+ZCELL", unsigned(kExecFailed));
    else
        formatCache(nSim, atType, kServing, t);
    forEachLine(buf, [nSim](const char *line) { atCmdRespSimUrcText(nSim, line); });
    free(buf);
}

// ---- the periodic modes (1 and 4) ----
// Two relaxed one-shot timers per SIM on "ZUTIHandle" refresh the cache;
// each starts its cycle there and returns, and the cycle's end (on the same
// thread) starts the timer again: no AT channel waits for a periodic
// measurement. Reads in these modes answer from the cache at once. The
// commands on "ZV_ATC" create and delete the timers, the event thread
// restarts them: both under one lock, so a restart never meets a timer
// being deleted.

uint32_t secondsMs(uint16_t s) { return uint32_t(s) * 1000; }

osiMutex_t *gTimerLock;

struct TimerLock {
    TimerLock()
    {
        if (gTimerLock == nullptr)
            gTimerLock = osiMutexCreate(); // first on "ZV_ATC", before any timer exists
        if (gTimerLock != nullptr)
            osiMutexLock(gTimerLock);
    }
    ~TimerLock()
    {
        if (gTimerLock != nullptr)
            osiMutexUnlock(gTimerLock);
    }
};

void startRelaxed(osiTimer_t *timer, uint32_t ms)
{
    if (timer != nullptr)
        osiTimerStartRelaxed(timer, ms, OSI_DELAY_MAX);
}

// Starts one of the SIM's timers again, unless a command deleted it.
void restart(ZorvCell_t &cache, ReqType which, uint32_t ms)
{
    TimerLock locked;
    startRelaxed(which == kServing ? cache.servingCellTimer : cache.neighborCellTimer, ms);
}

void timersDeinit(ZorvCell_t &cache)
{
    TimerLock locked;
    for (osiTimer_t **t : {&cache.servingCellTimer, &cache.neighborCellTimer}) {
        if (*t != nullptr) {
            osiTimerDelete(*t);
            *t = nullptr;
        }
    }
}

// The LTE serving cell of the modem's network record, without a
// measurement; the fields that record lacks keep their cached values.
bool servingFromNetinfo(uint8_t nSim)
{
    CFW_NET_INFO_T now{};
    if (CFW_GetNetinfo(&now, CFW_SIM_ID(nSim)) != 0)
        return false;
    CFW_NET_INFO_T_V2 newer{};
    zorv_convert_ltecellinfo(&newer, &now);
    cfw_lteScell_t_V2 &s = g_ZorvCell[nSim].LTECellinfoV2.nwCapabilityLte.lteScell;
    CacheLock locked;
    const cfw_lteScell_t_V2 kept = s;
    s = newer.nwCapabilityLte.lteScell;
    s.ulBandWidth = kept.ulBandWidth;
    s.threshServingLow = kept.threshServingLow;
    s.sNonIntraSearch = kept.sNonIntraSearch;
    s.sIntraSearch = kept.sIntraSearch;
    return true;
}

bool sleepAllowed() { return gAtSetting.csclk != 0; }

// ---- measurement cycles ----
// Every cycle runs on "ZUTIHandle" with the network family's measurement
// that reports its end there (zv_nw_emod_measure_async); no thread waits
// for one. `cellUpdating` keeps one cycle per SIM at a time: whoever starts
// one takes it (a command on "ZV_ATC", a timer on "ZUTIHandle"), a serving
// cycle keeps it for the neighbour cycle it chains, and the end gives it
// back.

// Takes the SIM's one cycle; false while a cycle, or another user's
// measurement, runs there.
bool claimCycle(uint8_t nSim)
{
    const uint32_t critical = osiEnterCritical();
    bool &updating = g_ZorvCell[nSim].cellUpdating;
    const bool claimed = !updating && !zv_nw_emod_busy(nSim);
    if (claimed)
        updating = true;
    osiExitCritical(critical);
    return claimed;
}

void releaseCycle(uint8_t nSim)
{
    const uint32_t critical = osiEnterCritical();
    g_ZorvCell[nSim].cellUpdating = false;
    osiExitCritical(critical);
}

bool timerDriven(const ZorvCell_ctx &ctx)
{
    return ctx.nReqAtCmd != kZeng && (ctx.qcellinfoMode == 1 || ctx.qcellinfoMode == 4);
}

void ZorvCell_RspCB(void *p, uint8_t nSim, uint32_t rc);

// Starts the cycle `ctx` asks for, on "ZUTIHandle"; 0 when started (its end
// comes to ZorvCell_RspCB), else the failure.
uint32_t ZorvCell_Update(ZorvCell_ctx *ctx)
{
    CFW_NW_QUAL_INFO q{};
    const uint32_t rc = CFW_NwGetQualReport(&q, CFW_SIM_ID(ctx->nSim));
    if (rc != 0)
        return rc;
    {
        CacheLock locked;
        g_ZorvCell[ctx->nSim].pQualReport = q;
    }
    ctx->lteNcell = 0;
    return zv_nw_emod_measure_async(ctx->nSim, ctx->nReqType == kServing ? 0 : 1, fillCache, ZorvCell_RspCB, ctx,
                                    kCycleTimeoutMs);
}

// The end of a timer's cycle: the timer that started it runs again (a
// failed cycle waits for the next interval too).
void timedCycleEnded(ZorvCell_ctx *ctx)
{
    const uint8_t sim = ctx->nSim;
    ZorvCell_t &cache = g_ZorvCell[sim];
    const uint8_t reqType = ctx->nReqType, seen = ctx->lteNcell;
    const bool failed = ctx->replyErrCode != 0;
    free(ctx);
    releaseCycle(sim);
    const Periodic settings = periodicOf(sim);
    if (reqType == kServing)
        return restart(cache, kServing, secondsMs(settings.servingInterval));
    const uint32_t interval = secondsMs(settings.neighbourInterval);
    if (failed)
        return restart(cache, kNeighbour, interval);
    bool retry = false;
    {
        CacheLock locked;
        if (seen > 1 || cache.retryTimes > kMaxNeighbourRetries) {
            cache.retryTimes = 0;
        } else {
            cache.retryTimes++;
            retry = true;
        }
    }
    restart(cache, kNeighbour, retry ? kNeighbourRetryMs : interval);
}

// The command holds its waiter until it ends, whatever ends it.
void forgetWaiter(zv_at_cmd_t *cmd) { cmd->async_ctx = nullptr; }

// On "ZV_ATC": the answer and the final result of a command whose cycles
// ended, when it still waits for them.
void answerOnAtc(void *p)
{
    auto *w = static_cast<Waiter *>(p);
    if (!zorv_at_cmd_awaits(w->dispatch, w->cmd, w)) {
        OSI_LOGI("cell answer dropped: its command is gone");
    } else if (w->error != 0) {
        atCmdRespCmeError(w->dispatch, w->error);
    } else {
        sendLines(w->dispatch, w->text);
        atCmdRespOK(w->dispatch);
    }
    free(w->text);
    free(w);
}

// The end of a command's cycles, on "ZUTIHandle": the SIM free for the next
// cycle, and the answer from the cache (error 50 after a failure) for the
// command's channel, or in mode 2 for the unsolicited output.
void commandCyclesEnded(ZorvCell_ctx *ctx)
{
    const uint8_t sim = ctx->nSim;
    const bool failed = ctx->replyErrCode != 0;
    releaseCycle(sim);
    Waiter *w = ctx->waiter;
    if (w == nullptr) {
        urcFromCache(sim, ctx->nReqAtCmd, failed);
        free(ctx);
        return;
    }
    w->error = failed ? kExecFailed : 0;
    if (!failed) {
        w->text = static_cast<char *>(calloc(1, kTextSize));
        if (w->text == nullptr) {
            w->error = kNoMemory;
        } else {
            Text t{w->text};
            formatCache(sim, ctx->nReqAtCmd, ctx->nReqType, t);
        }
    }
    free(ctx);
    if (!zorv_at_post_to_engine(answerOnAtc, w)) {
        OSI_LOGW("cell answer not handed to the AT thread");
        free(w->text);
        free(w);
    }
}

// The end of a measurement, on "ZUTIHandle". +ZENG answers after its one
// cycle; the +ZCELL family's serving cycle chains the neighbour cycle and
// the answer follows that one; the periodic modes restart their timers.
void ZorvCell_RspCB(void *p, uint8_t nSim, uint32_t rc)
{
    (void)nSim;
    auto *ctx = static_cast<ZorvCell_ctx *>(p);
    if (rc != 0)
        ctx->replyErrCode = 1;
    if (timerDriven(*ctx))
        return timedCycleEnded(ctx);
    if (ctx->replyErrCode == 0 && ctx->nReqAtCmd != kZeng && ctx->nReqType == kServing) {
        ctx->nReqType = kNeighbour;
        if (ZorvCell_Update(ctx) == 0)
            return;
        ctx->replyErrCode = 1;
    }
    commandCyclesEnded(ctx);
}

// On "ZUTIHandle": the first cycle of a command. Mode 3 on LTE takes the
// serving cell from the modem's network record and measures the neighbours
// only; a measurement of another user that began meanwhile leaves the
// answer to the cache as it stands.
void startCommandCycles(void *p)
{
    auto *ctx = static_cast<ZorvCell_ctx *>(p);
    const uint8_t sim = ctx->nSim;
    if (zv_nw_emod_busy(sim))
        return commandCyclesEnded(ctx);
    if (ctx->nReqAtCmd != kZeng && ctx->qcellinfoMode == 3 && CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte) {
        if (!servingFromNetinfo(sim)) {
            ctx->replyErrCode = 1;
            return commandCyclesEnded(ctx);
        }
        ctx->nReqType = kNeighbour;
    }
    if (ZorvCell_Update(ctx) != 0) {
        ctx->replyErrCode = 1;
        commandCyclesEnded(ctx);
    }
}

ZorvCell_ctx *newCycle(uint8_t nSim, uint8_t reqCmd, uint8_t mode, uint8_t reqType)
{
    auto *ctx = static_cast<ZorvCell_ctx *>(calloc(1, sizeof(ZorvCell_ctx)));
    if (ctx != nullptr)
        *ctx = ZorvCell_ctx{nullptr, nSim, reqType, reqCmd, mode, 0, 0};
    return ctx;
}

bool handOver(ZorvCell_ctx *ctx) { return osiThreadCallback(atEngineGetThreadId(), startCommandCycles, ctx); }

// On "ZV_ATC", with the SIM's cycle taken: hands the command's cycles to
// "ZUTIHandle" and returns without a final result, so the engine keeps the
// channel waiting for it (other channels go on) until the cycles end.
void measureForCommand(zv_at_cmd_t *cmd, uint8_t nSim, uint8_t reqCmd, uint8_t reqType)
{
    ZorvCell_ctx *ctx = newCycle(nSim, reqCmd, g_ZorvCell[nSim].qcellinfoMode, reqType);
    auto *w = static_cast<Waiter *>(calloc(1, sizeof(Waiter)));
    if (ctx != nullptr && w != nullptr) {
        *w = Waiter{cmd->engine, cmd, 0, nullptr};
        ctx->waiter = w;
        cmd->async_ctx = w;
        cmd->async_ctx_destroy = forgetWaiter;
        if (handOver(ctx))
            return;
        cmd->async_ctx = nullptr;
        cmd->async_ctx_destroy = nullptr;
    }
    free(w);
    free(ctx);
    releaseCycle(nSim);
    atCmdRespCmeError(cmd->engine, kExecFailed);
}

// Mode 2, after its OK: the same cycles, whose text (or failure) goes to
// the unsolicited output.
void measureUnsolicited(uint8_t nSim, uint8_t reqCmd)
{
    ZorvCell_ctx *ctx = newCycle(nSim, reqCmd, 2, kServing);
    if (ctx != nullptr && handOver(ctx))
        return;
    free(ctx);
    releaseCycle(nSim);
    urcFromCache(nSim, reqCmd, true);
}

// A cycle for a timer (no channel to answer, the periodic mode even when a
// command has just left it); 0 when started, 16 without memory.
uint32_t startTimedCycle(uint8_t sim, ReqType reqType)
{
    ZorvCell_ctx *ctx = newCycle(sim, kZcellinfo, periodicOf(sim).mode == 4 ? 4 : 1, reqType);
    if (ctx == nullptr)
        return kNoContext;
    const uint32_t rc = ZorvCell_Update(ctx);
    if (rc != 0)
        free(ctx);
    return rc;
}

void zengSet(zv_at_cmd_t *cmd)
{
    bool ok = true;
    const char *what = cmd->param_count == 1 ? zorv_atParamStr(cmd->params[0], &ok) : nullptr;
    if (cmd->param_count != 1 || !ok || what == nullptr)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    const bool serving = strcasecmp(what, "servingcell") == 0;
    if (!serving && strcasecmp(what, "neighbourcell") != 0)
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    const CFW_SIM_ID sim = simOf(cmd);
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    if (CFW_GetComm(&comm, sim) != 0 || comm != CFW_ENABLE_COMM)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    if (zorv_nw_info_allow_query(uint8_t(sim), true, ZORV_REG_CS_PS) != 1) {
        if (serving)
            atCmdRespInfoText(cmd->engine, "+ZENG: \"servingcell\",\"SEARCH\"");
        return atCmdRespOK(cmd->engine);
    }
    const uint8_t reqType = serving ? kServing : kNeighbour;
    if (!claimCycle(uint8_t(sim)))
        return respondFromCache(cmd, uint8_t(sim), kZeng, reqType);
    measureForCommand(cmd, uint8_t(sim), kZeng, reqType);
}

// In mode 4 the serving cell comes from the modem's network record, which
// holds an LTE serving cell only: on GSM the serving timer measures, as in
// mode 1, or the GSM serving cell would never be refreshed.
void timerExpired(ZorvCell_t &cache, ReqType which)
{
    const uint8_t sim = cache.nSim;
    const Periodic settings = periodicOf(sim);
    const uint32_t interval = secondsMs(which == kServing ? settings.servingInterval : settings.neighbourInterval);
    if (settings.disableInSleep && sleepAllowed())
        return restart(cache, which, interval);
    if (which == kServing && settings.mode == 4 && CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte) {
        servingFromNetinfo(sim);
        return restart(cache, which, interval);
    }
    if (!claimCycle(sim))
        return restart(cache, which, kBusyRetryMs);
    if (startTimedCycle(sim, which) != 0) {
        releaseCycle(sim);
        restart(cache, which, kBusyRetryMs);
    }
}

void servingTimerExpired(void *ctx) { timerExpired(*static_cast<ZorvCell_t *>(ctx), kServing); }
void neighbourTimerExpired(void *ctx) { timerExpired(*static_cast<ZorvCell_t *>(ctx), kNeighbour); }

// Deletes and re-creates both timers for the AT event thread; false when
// one cannot be created.
bool timersInit(uint8_t nSim)
{
    ZorvCell_t &cache = g_ZorvCell[nSim];
    timersDeinit(cache);
    TimerLock locked;
    {
        CacheLock cacheLocked;
        cache.nSim = nSim;
        cache.retryTimes = 0;
    }
    cache.servingCellTimer = osiTimerCreate(atEngineGetThreadId(), servingTimerExpired, &cache);
    cache.neighborCellTimer = osiTimerCreate(atEngineGetThreadId(), neighbourTimerExpired, &cache);
    if (cache.servingCellTimer != nullptr && cache.neighborCellTimer != nullptr)
        return true;
    for (osiTimer_t **t : {&cache.servingCellTimer, &cache.neighborCellTimer}) {
        osiTimerDelete(*t);
        *t = nullptr;
    }
    return false;
}

bool startPeriodic(uint8_t nSim, uint32_t servingMs, uint32_t neighbourMs)
{
    if (!timersInit(nSim))
        return false;
    restart(g_ZorvCell[nSim], kServing, servingMs);
    restart(g_ZorvCell[nSim], kNeighbour, neighbourMs);
    return true;
}

void zcellinfoSet(zv_at_cmd_t *cmd, const char *name)
{
    const uint8_t sim = uint8_t(simOf(cmd));
    ZorvCell_t &cache = g_ZorvCell[sim];
    bool ok = true;
    const uint32_t mode = cmd->param_count >= 1 ? zorv_atParamUint(cmd->params[0], &ok) : 0xFFFF;
    const bool periodic = mode == 1 || mode == 4;
    if (!ok || cmd->param_count < 1 || cmd->param_count > 4 || (mode > 4 && mode != 255) ||
        (cmd->param_count > 1 && !periodic))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (mode == 255) {
        const Periodic now = periodicOf(sim);
        char text[64];
        if (now.mode == 1 || now.mode == 4)
            snprintf(text, sizeof text, "%s: %u,%u,%u,%u", name, now.mode, now.servingInterval, now.neighbourInterval,
                     now.disableInSleep);
        else
            snprintf(text, sizeof text, "%s: %u", name, now.mode);
        atCmdRespInfoText(cmd->engine, text);
        return atCmdRespOK(cmd->engine);
    }
    if (!periodic) {
        setMode(sim, uint8_t(mode));
        timersDeinit(cache);
        return atCmdRespOK(cmd->engine);
    }
    uint32_t serving = kMinInterval, neighbour = 0, sleep = 0;
    if (cmd->param_count > 1)
        serving = zorv_atParamUintInRange(cmd->params[1], 0, 65535, &ok);
    if (serving < kMinInterval)
        serving = kMinInterval;
    neighbour = cmd->param_count > 2 ? zorv_atParamUintInRange(cmd->params[2], 0, 65535, &ok) : serving;
    if (neighbour < kMinInterval)
        neighbour = kMinInterval;
    if (cmd->param_count > 3)
        sleep = zorv_atParamUintInRange(cmd->params[3], 0, 1, &ok);
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    setIntervals(sim, uint16_t(serving), uint16_t(neighbour), uint8_t(sleep));
    if (!startPeriodic(sim, kFirstServingMs, kFirstNeighbourMs))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    setMode(sim, uint8_t(mode));
    atCmdRespOK(cmd->engine);
}

void zcellinfoRead(zv_at_cmd_t *cmd, uint8_t atType)
{
    const uint8_t sim = uint8_t(simOf(cmd));
    ZorvCell_t &cache = g_ZorvCell[sim];
    if (atType == kZcell) {
        setMode(sim, 0);
        timersDeinit(cache);
    }
    // No check of the network's state here (only +ZENG has one): without
    // service the measurement answers (error 50 when the modem cannot
    // measure), not the cells an earlier one left in the cache.
    switch (cache.qcellinfoMode) {
    case 1:
    case 4:
        // The timers keep the cache fresh: no measurement on a read.
        return respondFromCache(cmd, sim, atType, kServing);
    case 2:
        // OK at once; the cells follow as unsolicited lines.
        atCmdRespOK(cmd->engine);
        if (!claimCycle(sim))
            return urcFromCache(sim, atType, false);
        return measureUnsolicited(sim, atType);
    default:
        // Modes 0 and 3: the answer when the cycles end, or from the cache
        // while another cycle runs.
        if (!claimCycle(sim))
            return respondFromCache(cmd, sim, atType, kServing);
        return measureForCommand(cmd, sim, atType, kServing);
    }
}

void zcellexSet(zv_at_cmd_t *cmd)
{
    const uint8_t sim = uint8_t(simOf(cmd));
    ZorvCell_t &cache = g_ZorvCell[sim];
    bool ok = true;
    const uint32_t on = cmd->param_count == 1 ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok) : 0;
    if (cmd->param_count != 1 || !ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (!on) {
        setMode(sim, 0);
        timersDeinit(cache);
        return atCmdRespOK(cmd->engine);
    }
    if (cache.qcellinfoMode == 4 && cache.servingCellTimer != nullptr && cache.neighborCellTimer != nullptr)
        return respondFromCache(cmd, sim, kZcellex, kServing);
    setIntervals(sim, kZcellexInterval, kZcellexInterval, cache.disableInSleep);
    if (!startPeriodic(sim, kZcellexFirstMs, kZcellexFirstMs))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    setMode(sim, 4);
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

void zorv_exec_zeng_cmd(zv_at_cmd_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET:
        return zengSet(cmd);
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+ZENG: (\"servingcell\",\"neighbourcell\")");
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

void zorv_exec_zcellinfo_cmd(zv_at_cmd_t *cmd)
{
    const char *name = cmd->desc != nullptr ? cmd->desc->name : "+ZCELLINFO";
    const uint8_t atType = strcasecmp(name, "+ZCELL") == 0     ? kZcell
                           : strcasecmp(name, "+ZCELLEX") == 0 ? kZcellex
                                                               : kZcellinfo;
    if (atType == kZcell) {
        if (cmd->type != AT_CMD_READ)
            return atCmdRespCmeError(cmd->engine, kNotSupported);
        return zcellinfoRead(cmd, kZcell);
    }
    if (atType == kZcellex) {
        ZorvCell_t &cache = g_ZorvCell[simOf(cmd)];
        switch (cmd->type) {
        case AT_CMD_SET:
            return zcellexSet(cmd);
        case AT_CMD_READ: {
            char text[32];
            snprintf(text, sizeof text, "+ZCELLEX: %d", cache.qcellinfoMode == 4 ? 1 : 0);
            atCmdRespInfoText(cmd->engine, text);
            return atCmdRespOK(cmd->engine);
        }
        case AT_CMD_TEST:
            return atCmdRespOK(cmd->engine);
        default:
            return atCmdRespCmeError(cmd->engine, kNotSupported);
        }
    }
    switch (cmd->type) {
    case AT_CMD_SET:
        return zcellinfoSet(cmd, "+ZCELLINFO");
    case AT_CMD_READ:
        return zcellinfoRead(cmd, kZcellinfo);
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+ZCELLINFO: (0-4,255),(5-65535),(5-65535),(0,1)");
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

} // extern "C"
