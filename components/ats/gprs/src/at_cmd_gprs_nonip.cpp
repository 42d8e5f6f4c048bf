// Non-IP data from the command line: +CSODCP sends one unit over an active
// non-IP context, and every unit that arrives on one is shown as
// "+NIPDATA:<cid>,<length>,<hex>". Arrivals are announced on the packet
// path's work queue; the reading and the text are done on the AT event
// thread.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_gprs_common.h"
#include "ats_cfw.h"
#include "ats_gprs.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "nonip_session.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"

namespace {

using namespace atgprs;

constexpr int kSendRefused = 981;
constexpr uint32_t kMaxUnit = 400;
constexpr int kRecvMax = 1600;

bool decodeHex(const char *hex, uint8_t *out, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++) {
        const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// The data as a quoted string or as bare hex digits.
const char *hexText(zv_at_param_t *param, bool *ok)
{
    if (zorv_atParamIsEmpty(param))
        return "";
    return param->value[0] == '"' ? zorv_atParamStr(param, ok) : param->value;
}

bool contextActive(uint8_t sim, uint8_t cid)
{
    uint8_t state = 0;
    return CFW_GetGprsActState(cid, &state, CFW_SIM_ID(sim)) == 0 && state == 1;
}

void csodcpSet(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    bool ok = cmd->param_count >= 3 && cmd->param_count <= 5;
    const uint8_t cid = ok ? uint8_t(zorv_atParamUintInRange(cmd->params[0], 1, kCids, &ok)) : 0;
    if (!ok || gAtGprsRuntime[sim][cid].uCid == 0)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (!contextActive(sim, cid))
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    const uint32_t len = zorv_atParamUintInRange(cmd->params[1], 0, kMaxUnit, &ok);
    const char *hex = hexText(cmd->params[2], &ok);
    const uint8_t rai = cmd->param_count > 3 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[3], 0, 0, 2, &ok)) : 0;
    const uint8_t type = cmd->param_count > 4 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[4], 0, 0, 1, &ok)) : 0;
    if (!ok || strlen(hex) != 2 * len)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    auto *record = static_cast<CFW_GPRS_DATA *>(calloc(1, len + 8));
    if (record == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemory);
    int err = 0;
    if (!decodeHex(hex, record->pData, len)) {
        err = kBadParam;
    } else {
        record->nDataLength = uint16_t(len);
        CFW_SetPsDataAttribute(&record->attribute, rai, type, 0);
        if (CFW_GprsSendData(cid, record, rai, CFW_SIM_ID(sim)) != 0)
            err = kSendRefused;
    }
    free(record);
    if (err != 0)
        return atCmdRespCmeError(cmd->engine, err);
    atCmdRespOK(cmd->engine);
}

// Shows one unit (or the empty form for none); false when it could not be
// formatted for lack of memory (the unit was read all the same).
bool showUnit(const NonIPSession_t *session, const uint8_t *unit, int32_t len)
{
    const unsigned size = unsigned(len > 0 ? len + 15 : 15) * 2;
    auto *text = static_cast<char *>(malloc(size));
    const bool ok = text != nullptr && atGprsNipdataText(session->cID, unit, len, text, size);
    if (ok)
        atCmdRespSimUrcText(session->simID, text);
    else
        OSI_LOGI("nipdata dropped");
    free(text);
    return ok;
}

// On the AT event thread: the session's units, shown to the host. One
// arrival notice may stand for several units, so the queue is drained.
void nonIpDataHandler(void *ctx)
{
    auto *session = static_cast<NonIPSession_t *>(ctx);
    if (session == nullptr || session->used == 0)
        return;
    auto *unit = static_cast<uint8_t *>(malloc(kRecvMax));
    if (unit == nullptr)
        return;
    int32_t len = NonIPDataRecv(session->simID, session->cID, unit, kRecvMax);
    showUnit(session, unit, len);
    while (len > 0 && (len = NonIPDataRecv(session->simID, session->cID, unit, kRecvMax)) > 0)
        showUnit(session, unit, len);
    free(unit);
}

// On the packet path's work queue: only posts.
void nonIpDataArrive(void *, NonIPSession_t *session)
{
    osiThread_t *at = atEngineGetThreadId();
    if (at != nullptr)
        osiThreadCallback(at, nonIpDataHandler, session);
}

} // namespace

extern "C" {

bool atGprsNipdataText(uint8_t cid, const uint8_t *data, int32_t len, char *out, unsigned outSize)
{
    if (len <= 0) {
        const int n = snprintf(out, outSize, "+NIPDATA:%d,0,\"\"", cid);
        return n > 0 && unsigned(n) < outSize;
    }
    int n = snprintf(out, outSize, "+NIPDATA:%d,%ld,", cid, (long)len);
    if (n <= 0 || unsigned(n) + unsigned(len) * 2 >= outSize)
        return false;
    for (int32_t i = 0; i < len; i++)
        n += snprintf(out + n, outSize - unsigned(n), "%02x", data[i]);
    return true;
}

void atGprsNonIpActive(uint8_t sim, uint8_t cid)
{
    if (!NonIPSessionSetDataArriveCB(sim, cid, nonIpDataArrive, nullptr))
        OSI_LOGI("nonip session %d not open", cid);
}

void atCmdHandleCSODCP(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET:
        return csodcpSet(cmd);
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+CSODCP: (1~7), (400), (0~2), (0~1)");
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupported);
    }
}

} // extern "C"
