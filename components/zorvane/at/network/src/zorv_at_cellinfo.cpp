// The cell-information cache and the engineering commands +ZENG, +ZCELL,
// +ZCELLINFO and +ZCELLEX. One cache per SIM holds the last measured
// serving and neighbour cells; a measurement cycle (the network family's
// engineering measurement) refreshes it and the answers are formatted from
// it. Handlers run on "ZV_ATC" and wait there for the cycle, whose answers
// arrive on "ZUTIHandle"; while a cycle of the SIM runs, a command answers
// from the cache as it stands.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'C', 'I')

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "at_cfg.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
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
constexpr uint8_t kStackRatLte = 4;
constexpr uint32_t kCycleTimeoutMs = 10000;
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
};
ZorvCell_t g_ZorvCell[2];

struct CycleCtx {
    uint8_t nReqType;
    uint8_t lteNcell;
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
    auto *ctx = static_cast<CycleCtx *>(p);
    ZorvCell_t &cache = g_ZorvCell[nSim];
    if (kind == 1 || kind == 2) {
        CFW_TSM_CURR_CELL_INFO cur{};
        CFW_TSM_ALL_NEBCELL_INFO nb{};
        if (CFW_GetCellInfo(&cur, &nb, CFW_SIM_ID(nSim)) != 0)
            return false;
        if (kind == 1)
            cache.GSMServingCell = cur;
        else
            cache.GSMNeighborCell = nb;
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

// One measurement cycle: 0 when the cache was refreshed.
uint32_t cycle(uint8_t nSim, uint8_t reqType)
{
    ZorvCell_t &cache = g_ZorvCell[nSim];
    CFW_NW_QUAL_INFO q{};
    const uint32_t rc = CFW_NwGetQualReport(&q, CFW_SIM_ID(nSim));
    if (rc != 0)
        return rc;
    cache.pQualReport = q;
    cache.cellUpdating = true;
    CycleCtx ctx = {reqType, 0};
    const uint32_t r = zv_nw_emod_measure(nSim, reqType == kServing ? 0 : 1, fillCache, &ctx, kCycleTimeoutMs);
    cache.cellUpdating = false;
    return r;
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

// One line per answer line: each is written with the standard framing.
void sendLines(zv_at_cmd_t *cmd, char *text)
{
    for (char *line = strtok(text, "\r\n"); line != nullptr; line = strtok(nullptr, "\r\n"))
        atCmdRespInfoText(cmd->engine, line);
}

void zengLte(uint8_t nSim, uint8_t reqType, Text &t)
{
    auto &lte = g_ZorvCell[nSim].LTECellinfoV2.nwCapabilityLte;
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

void zcellLte(uint8_t nSim, bool zcellinfo, Text &t)
{
    const char *name = zcellinfo ? "+ZCELLINFO" : "+ZCELL";
    ZorvCell_t &cache = g_ZorvCell[nSim];
    auto &lte = cache.LTECellinfoV2.nwCapabilityLte;
    cfw_lteScell_t_V2 &s = lte.lteScell;
    char srx[8];
    snprintf(srx, sizeof srx, s.Srxlev < 1 ? "-" : "%d", s.Srxlev);
    t.add("%s: \"servingcell\",\"LTE\",", name);
    t.plmn(s.plmn, ",");
    const unsigned long cid = (unsigned long)(s.cellId | s.enodeBID << 8);
    if (zcellinfo) {
        t.add(",%X,%lX,%d,%s,%d,%ld,%d,%d,%d", s.tac, cid, s.pcid, srx, s.rxPower / 16, (long)s.dlEarfcn,
              rsrpLegal(s.rsrp) - 140, cache.pQualReport.nRssidBm, sinrShown(s.SINR));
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

// The answer from the cache, then OK.
void respondFromCache(zv_at_cmd_t *cmd, uint8_t nSim, uint8_t atType, uint8_t reqType)
{
    char *buf = static_cast<char *>(calloc(1, kTextSize));
    if (buf == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemory);
    Text t{buf};
    if (CFW_NWGetStackRat(CFW_SIM_ID(nSim)) == kStackRatLte) {
        if (atType == kZeng)
            zengLte(nSim, reqType, t);
        else
            zcellLte(nSim, atType == kZcellinfo, t);
    }
    sendLines(cmd, buf);
    free(buf);
    atCmdRespOK(cmd->engine);
}

// A serving cycle and then a neighbour cycle, unless one runs already.
bool refresh(uint8_t nSim, bool serving, bool neighbours)
{
    if (g_ZorvCell[nSim].cellUpdating || zv_nw_emod_busy(nSim))
        return true; // answered from the cache as it stands
    if (serving && cycle(nSim, kServing) != 0)
        return false;
    if (neighbours && cycle(nSim, kNeighbour) != 0)
        return false;
    return true;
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
    if (!refresh(uint8_t(sim), serving, !serving))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    respondFromCache(cmd, uint8_t(sim), kZeng, serving ? kServing : kNeighbour);
}

void zcellinfoSet(zv_at_cmd_t *cmd, const char *name)
{
    ZorvCell_t &cache = g_ZorvCell[simOf(cmd)];
    bool ok = true;
    const uint32_t mode = cmd->param_count >= 1 ? zorv_atParamUint(cmd->params[0], &ok) : 0xFFFF;
    const bool periodic = mode == 1 || mode == 4;
    if (!ok || cmd->param_count < 1 || cmd->param_count > 4 || (mode > 4 && mode != 255) ||
        (cmd->param_count > 1 && !periodic))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (mode == 255) {
        char text[64];
        if (cache.qcellinfoMode == 1 || cache.qcellinfoMode == 4)
            snprintf(text, sizeof text, "%s: %u,%u,%u,%u", name, cache.qcellinfoMode, cache.servingCellInteval,
                     cache.neighborCellInteval, cache.disableInSleep);
        else
            snprintf(text, sizeof text, "%s: %u", name, cache.qcellinfoMode);
        atCmdRespInfoText(cmd->engine, text);
        return atCmdRespOK(cmd->engine);
    }
    if (periodic) {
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
        cache.servingCellInteval = uint16_t(serving);
        cache.neighborCellInteval = uint16_t(neighbour);
        cache.disableInSleep = uint8_t(sleep);
    }
    cache.qcellinfoMode = uint8_t(mode);
    atCmdRespOK(cmd->engine);
}

void zcellinfoRead(zv_at_cmd_t *cmd, uint8_t atType)
{
    const uint8_t sim = uint8_t(simOf(cmd));
    ZorvCell_t &cache = g_ZorvCell[sim];
    if (atType == kZcell)
        cache.qcellinfoMode = 0;
    // Every mode measures when asked: the periodic modes refresh the cache
    // on demand rather than from timers of their own.
    if (zorv_nw_info_allow_query(sim, true, ZORV_REG_CS_PS) == 1 && !refresh(sim, true, true))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    respondFromCache(cmd, sim, atType, kServing);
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
        bool ok = true;
        switch (cmd->type) {
        case AT_CMD_SET: {
            const uint32_t on = cmd->param_count == 1 ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok) : 0;
            if (cmd->param_count != 1 || !ok)
                return atCmdRespCmeError(cmd->engine, kBadParam);
            cache.qcellinfoMode = on ? 4 : 0;
            if (on)
                cache.servingCellInteval = cache.neighborCellInteval = 120;
            return atCmdRespOK(cmd->engine);
        }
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
