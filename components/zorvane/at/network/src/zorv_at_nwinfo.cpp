// +ZNWINFO, +ZCSQ and +ZCEER: the network summary, the signal quality with
// SINR and the last registration or session cause,
// from the network family's records (registration, the modem's network
// information and quality report, the cause record). Handlers run on
// "ZV_ATC"; the GSM summary's measurement runs on "ZUTIHandle" and the
// command answers when it ends, without waiting on ZV_ATC.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'N', 'I')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_network.h"
#include "zv_nw.h"

extern "C" {
uint8_t zorv_zcsq_report_flag = 0;
}

namespace {

constexpr int kNotSupported = 4;
constexpr int kExecFailed = 50;
constexpr int kBadParam = 53;
constexpr uint8_t kStackRatLte = 4;
// The network family's measurement: phase 0 measures the serving cell, whose
// GSM data is reported ready as kind 1.
constexpr uint8_t kServingPhase = 0;
constexpr uint32_t kGsmServingData = 1;
constexpr uint32_t kMeasureTimeoutMs = 10000;

CFW_SIM_ID simOf(zv_at_cmd_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return CFW_SIM_ID(sim < 0 ? 0 : sim);
}

void infoOk(zv_at_cmd_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

int clampIndex(int v, int hi) { return v < 0 ? 0 : v > hi ? hi : v; }

// The six PLMN digits of the BCD octets: MCC1 MCC2 MCC3 MNC1 MNC2 MNC3.
void plmnDigits(const uint8_t *p, uint8_t d[6])
{
    d[0] = p[0] & 0xF, d[1] = p[0] >> 4, d[2] = p[1] & 0xF;
    d[3] = p[2] & 0xF, d[4] = p[2] >> 4, d[5] = p[1] >> 4;
}

// The packet access technology of a packet-domain RAT (3 is EDGE).
uint8_t gprsActOf(uint8_t psType)
{
    switch (psType) {
    case 2:
        return 3;
    case 4:
        return 9;
    case 5:
    case 6:
        return 7;
    default:
        return 0;
    }
}

// A GSM summary waits for a serving-cell measurement, which runs on
// "ZUTIHandle"; its end hands the answer to ZV_ATC, so that the line serves
// the other channels meanwhile. The measurement owns the request until its
// end (which always comes, its time-out included); the command only points
// at it, and an answer whose command or channel went away is dropped.
struct GsmSummary {
    zv_at_cmd_t *cmd;
    struct zv_dispatch *engine;
    CFW_SIM_ID sim;
    CFW_TSM_CURR_CELL_INFO cell;
    int error; // 0: `text` is the answer
    char text[96];
};

// The command lets go of the request when it ends, whatever ends it.
void forgetSummary(zv_at_cmd_t *cmd) { cmd->async_ctx = nullptr; }

// Runs on "ZUTIHandle": the GSM serving cell of the measurement.
bool readGsmServing(void *ctx, uint8_t nSim, uint32_t kind)
{
    if (kind != kGsmServingData)
        return false;
    CFW_TSM_ALL_NEBCELL_INFO neighbours{};
    return CFW_GetCellInfo(&static_cast<GsmSummary *>(ctx)->cell, &neighbours, CFW_SIM_ID(nSim)) == 0;
}

const char *gsmBandText(uint8_t band)
{
    switch (band) {
    case 9:
        return "GSM 900";
    case 18:
        return "GSM 1800";
    case 19:
        return "GSM 1900";
    default:
        return "GSM 850";
    }
}

// The GSM summary: the packet service level, the PLMN, the band and the
// ARFCN of the fresh serving-cell measurement.
void formatGsm(GsmSummary *s)
{
    CFW_NW_STATUS_INFO ps{};
    const bool psOk = CFW_GprsGetstatus(&ps, s->sim) == 0;
    const uint8_t psStat = psOk ? zorv_regstatus_kvr2zorv(uint8_t(s->sim), ps.nStatus) : 0;
    const char *service = "GSM";
    if (psStat == 1 || psStat == 5)
        service = gprsActOf(ps.PsType) == 3 ? "EDGE" : "GPRS";
    uint8_t d[6];
    plmnDigits(s->cell.nTSM_LAI, d);
    char *text = s->text;
    const size_t room = sizeof s->text;
    int n = snprintf(text, room, "+ZNWINFO: \"%s\",", service);
    if (d[5] > 9)
        n += snprintf(text + n, room - size_t(n), "\"%X%X%X%X%X\",", d[0], d[1], d[2], d[3], d[4]);
    else
        n += snprintf(text + n, room - size_t(n), "\"%X%X%X%X%X%X\",", d[0], d[1], d[2], d[3], d[4], d[5]);
    snprintf(text + n, room - size_t(n), "\"%s\",%ld", gsmBandText(s->cell.nTSM_CurrBand), long(s->cell.nTSM_Arfcn));
}

// On "ZV_ATC": the answer, when its command still waits for it.
void answerOnAtc(void *ctx)
{
    auto *s = static_cast<GsmSummary *>(ctx);
    if (!zorv_at_cmd_awaits(s->engine, s->cmd, s))
        OSI_LOGI("znwinfo answer dropped: its command is gone");
    else if (s->error != 0)
        atCmdRespCmeError(s->engine, s->error);
    else
        infoOk(s->cmd, s->text);
    free(s);
}

// On "ZUTIHandle" when the measurement has ended.
void gsmMeasured(void *ctx, uint8_t, uint32_t rc)
{
    auto *s = static_cast<GsmSummary *>(ctx);
    s->error = rc != 0 ? kExecFailed : 0;
    if (rc == 0)
        formatGsm(s);
    if (!zorv_at_post_to_engine(answerOnAtc, s)) {
        OSI_LOGW("znwinfo answer not handed to the AT thread");
        free(s);
    }
}

// On "ZUTIHandle", where the measurement's answers arrive.
void startGsmMeasure(void *ctx)
{
    auto *s = static_cast<GsmSummary *>(ctx);
    const uint32_t rc =
        zv_nw_emod_measure_async(uint8_t(s->sim), kServingPhase, readGsmServing, gsmMeasured, s, kMeasureTimeoutMs);
    if (rc != 0)
        gsmMeasured(s, uint8_t(s->sim), rc);
}

void znwinfoGsm(zv_at_cmd_t *cmd, CFW_SIM_ID sim)
{
    auto *s = static_cast<GsmSummary *>(calloc(1, sizeof(GsmSummary)));
    if (s == nullptr)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    s->cmd = cmd;
    s->engine = cmd->engine;
    s->sim = sim;
    cmd->async_ctx = s;
    cmd->async_ctx_destroy = forgetSummary;
    if (!atEngineCallback(startGsmMeasure, s)) {
        cmd->async_ctx = nullptr;
        free(s);
        atCmdRespCmeError(cmd->engine, kExecFailed);
    }
}

void znwinfoExe(zv_at_cmd_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    const uint8_t rat = CFW_NWGetStackRat(sim);
    if (zorv_get_regstatus(uint8_t(sim)) != 1 || rat == 0)
        return infoOk(cmd, "+ZNWINFO: \"No Service\"");
    if (rat != kStackRatLte)
        return znwinfoGsm(cmd, sim);
    CFW_NET_INFO_T info;
    if (ZORV_MID_CFW_GetNetinfo(&info, uint8_t(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    const cfw_lteScell_t &s = info.nwCapabilityLte.lteScell;
    uint8_t d[6];
    plmnDigits(s.plmn, d);
    char text[96];
    int n = snprintf(text, sizeof text, "+ZNWINFO: \"%s\",", s.netMode != 0 ? "FDD LTE" : "TDD LTE");
    if (d[5] >= 0xA)
        n += snprintf(text + n, sizeof text - size_t(n), "\"%x%x%x%x%x\",", d[0], d[1], d[2], d[3], d[4]);
    else
        n += snprintf(text + n, sizeof text - size_t(n), "\"%x%x%x%x%x%x\",", d[0], d[1], d[2], d[3], d[4], d[5]);
    if (s.bandInfo != 0)
        snprintf(text + n, sizeof text - size_t(n), "\"LTE BAND %d\",%ld", s.bandInfo, (long)s.dlEarfcn);
    else
        snprintf(text + n, sizeof text - size_t(n), "\"-\",%ld", (long)s.dlEarfcn);
    infoOk(cmd, text);
}

void zcsqExe(zv_at_cmd_t *cmd)
{
    const CFW_SIM_ID sim = simOf(cmd);
    if (zorv_nw_info_allow_query(uint8_t(sim), false, ZORV_REG_CS_PS) != 1)
        return infoOk(cmd, "+ZCSQ: \"NOSERVICE\"");
    char text[96];
    if (CFW_NWGetStackRat(sim) == kStackRatLte) {
        CFW_NW_QUAL_INFO q{};
        if (CFW_NwGetQualReport(&q, sim) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        const int rssi = zorv_nw_param_cfg.rssi_mode == 0 ? -q.nRssidBm : q.nRssidBm;
        const int rsrp = clampIndex(q.iRsrp, 97) - 140, rsrq = clampIndex(q.iRsrq, 34) / 2 - 20;
        CFW_NET_INFO_T info;
        const bool haveSinr = ZORV_MID_CFW_GetNetinfo(&info, uint8_t(sim)) == 0 &&
                              info.nwCapabilityLte.lteScell.SINR != 0xFFFF;
        if (!haveSinr) {
            snprintf(text, sizeof text, "+ZCSQ: \"LTE\",%d,%d,-,%d", rssi, rsrp, rsrq);
        } else {
            const int raw = info.nwCapabilityLte.lteScell.SINR;
            const int sinr = zorv_nw_param_cfg.sinr_mode ? raw / 2 - 23 : raw;
            snprintf(text, sizeof text, "+ZCSQ: \"LTE\",%d,%d,%d,%d", rssi, rsrp, sinr, rsrq);
        }
        return infoOk(cmd, text);
    }
    uint8_t level = 0, ber = 0;
    if (CFW_NwGetSignalQuality(&level, &ber, sim) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    snprintf(text, sizeof text, "+ZCSQ: \"GSM\",-%d", level);
    infoOk(cmd, text);
}

} // namespace

extern "C" {

void zorv_exec_znwinfo_cmd(zv_at_cmd_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_EXE:
        return znwinfoExe(cmd);
    case AT_CMD_TEST:
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

void zorv_exec_zcsq_cmd(zv_at_cmd_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_EXE:
        return zcsqExe(cmd);
    case AT_CMD_SET: {
        bool ok = true;
        const uint32_t v = cmd->param_count == 1 ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok) : 0;
        if (cmd->param_count != 1 || !ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        zorv_zcsq_report_flag = uint8_t(v);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ: {
        char text[24];
        snprintf(text, sizeof text, "+ZCSQ: %d", zorv_zcsq_report_flag);
        return infoOk(cmd, text);
    }
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZCSQ: \"NOSERVICE\",\"GSM\",\"LTE\"");
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

void zorv_exec_zceer_cmd(zv_at_cmd_t *cmd)
{
    const uint8_t sim = uint8_t(simOf(cmd));
    zv_nw_qceer_s *r = zv_nw_get_qceer(sim);
    if (r == nullptr)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    char text[160];
    switch (cmd->type) {
    case AT_CMD_EXE:
        snprintf(text, sizeof text, "+ZCEER: %s", r->text[0] != 0 ? r->text : "\"No report available\"");
        // Mode bit 1: a cause is shown once.
        if (r->mode & 2)
            zv_nw_qceer_update(sim, ZV_QCEER_TYPE_NONE, 255);
        return infoOk(cmd, text);
    case AT_CMD_SET: {
        bool ok = true;
        const uint32_t v = cmd->param_count == 1 ? zorv_atParamUintInRange(cmd->params[0], 0, 3, &ok) : 0;
        if (cmd->param_count != 1 || !ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        r->mode = uint8_t(v);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ:
        snprintf(text, sizeof text, "+ZCEER: %d", r->mode);
        return infoOk(cmd, text);
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZCEER: (0-3)");
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

} // extern "C"
