// Secondary contexts and the context-wide settings: +CGDSCONT (a secondary
// context on an active primary one, kept only in the modem and the run-time
// copy), +CGQMIN (the minimum acceptable QoS), +CEMODE (the LTE CE mode) and
// +CGAUTO (the automatic attach setting, which also attaches for value 1).
#include <stdio.h>
#include <string.h>

#include "at_cfg.h"
#include "at_gprs_common.h"
#include "ats_cfw.h"
#include "ats_gprs.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_nw.h"

namespace {

using namespace atgprs;

constexpr uint8_t kImsCid = 5;
constexpr uint32_t kEvGprsAttRsp = 852;
// One minute for the modem to answer the attach, after which cgautoTimeout ends the command.
constexpr uint32_t kAttachAnswerMs = 60000;
constexpr uint8_t kAttachTypePs = 1;

// The IMS bearer (cid 5), brought up by the modem itself, can carry
// secondary contexts: its run-time record is marked defined.
void adoptImsBearer(uint8_t sim)
{
    // This leaves the run-time record alone when the definition cannot be read, the type is not 1
    // or 3, or the bearer is not active. It marks a record but does not clear one.
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    if (CFW_GprsGetPdpCxtV2(kImsCid, &ctx, CFW_SIM_ID(sim)) != 0)
        return;
    const bool ipv4 = ctx.nPdpType == 1 || ctx.nPdpType == 3;
    memset(&ctx, 0, sizeof ctx);
    if (ipv4 && activeState(sim, kImsCid) == 1)
        gAtGprsRuntime[sim][kImsCid].uCid = kImsCid;
}

// A primary a secondary context may hang on: defined here and active (or
// of a state the modem cannot tell).
bool primaryUsable(uint8_t sim, uint8_t pcid) { return gAtGprsRuntime[sim][pcid].uCid != 0 && activeState(sim, pcid) != 0; }

// Handles both defining and undefining, told apart by the parameter count. The run-time record
// follows the modem: it is changed after the modem has accepted the definition, so a refused
// command leaves the old record in place.
void cgdscontSet(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    // Must come before the checks below, as primaryUsable looks at the run-time record and would
    // otherwise refuse cid 5 as a primary.
    adoptImsBearer(sim);
    bool ok = cmd->param_count >= 1 && cmd->param_count <= 4;
    const uint8_t cid = uint8_t(zorv_atParamUintInRange(cmd->params[0], 1, kCids, &ok));
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // An active context may be neither redefined nor removed, so this test stands ahead of both
    // branches.
    if (activeState(sim, cid) == 1)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    atGprsRuntimeCid_t &rt = gAtGprsRuntime[sim][cid];
    CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
    if (cmd->param_count == 1) {
        // Undefine: the context leaves the modem, its QoS stays as it was.
        if (rt.uCid != 0) {
            // Writes an all-zero definition before the removal. If that write is refused, the
            // record still shows the context as defined. For a cid that is not defined the modem
            // is left alone and the answer is OK.
            if (CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) != 0)
                return atCmdRespCmeError(cmd->engine, kExecFailed);
            CFW_GprsRemovePdpCxt(cid, CFW_SIM_ID(sim));
            rt.uCid = 0;
            rt.uPCid = 0;
        }
        return atCmdRespOK(cmd->engine);
    }
    // Every value is checked before the modem is touched.
    const uint8_t pcid = uint8_t(zorv_atParamDefUintInRange(cmd->params[1], 1, 1, kCids, &ok));
    const uint8_t dComp = cmd->param_count > 2 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[2], 0, 0, 3, &ok)) : 0;
    const uint8_t hComp = cmd->param_count > 3 ? uint8_t(zorv_atParamDefUintInRange(cmd->params[3], 0, 0, 4, &ok)) : 0;
    // A context cannot be its own primary. Since a left-out primary means 1, cid 1 with an empty
    // second value is refused here too.
    if (!ok || pcid == cid || !primaryUsable(sim, pcid))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    CFW_GPRS_QOS kept = {}, qos;
    // Saved before the defaults overwrite it, so that the requested QoS can be put back if the
    // context write fails.
    CFW_GprsGetReqQos(cid, &kept, CFW_SIM_ID(sim));
    defaultQos(&qos);
    if (CFW_GprsSetReqQos(cid, &qos, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    ctx.nDComp = dComp;
    ctx.nHComp = hComp;
    // Second of two modem writes. When it fails, the first is undone with the saved QoS, and the
    // run-time record has not been touched yet.
    if (CFW_GprsSetPdpCxtV2(cid, &ctx, CFW_SIM_ID(sim)) != 0) {
        CFW_GprsSetReqQos(cid, &kept, CFW_SIM_ID(sim));
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    // After "AT+CGDSCONT=2,1" with cid 1 active, the record holds cid 2, primary 1 and both
    // compressions 0, which the read form shows as "+CGDSCONT: 2,1,0,0".
    rt.uCid = cid;
    rt.uPCid = pcid;
    rt.nPdpType = ctx.nPdpType;
    rt.nDComp = dComp;
    rt.nHComp = hComp;
    atCmdRespOK(cmd->engine);
}

// Answers from the run-time records without asking the modem. A uCid of 0 marks a free slot; with
// no slot in use the answer is a bare OK.
void cgdscontRead(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    for (uint8_t cid = 1; cid <= kCids; cid++) {
        const atGprsRuntimeCid_t &rt = gAtGprsRuntime[sim][cid];
        if (rt.uCid == 0)
            continue;
        char line[48];
        snprintf(line, sizeof line, "+CGDSCONT: %d,%d,%d,%d", rt.uCid, rt.uPCid, rt.nDComp, rt.nHComp);
        atCmdRespInfoText(cmd->engine, line);
    }
    atCmdRespOK(cmd->engine);
}

// The cids a secondary context may take, then the primaries it may use.
void cgdscontTest(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    char spare[24] = {}, primaries[24] = {};
    // Both the write offset and the "list is not empty" test that decides on a comma.
    int nf = 0, np = 0;
    for (uint8_t cid = 1; cid <= kCids; cid++) {
        // Stricter than primaryUsable: a state the modem cannot tell puts the cid in the spare
        // list here. With cids 1 and 5 defined and active, the lists are (2,3,4,6,7) and (1,5).
        const bool primary = gAtGprsRuntime[sim][cid].uCid != 0 && activeState(sim, cid) == 1;
        if (primary)
            np += snprintf(primaries + np, sizeof primaries - size_t(np), "%s%d", np > 0 ? "," : "", cid);
        else
            nf += snprintf(spare + nf, sizeof spare - size_t(nf), "%s%d", nf > 0 ? "," : "", cid);
    }
    char line[80];
    snprintf(line, sizeof line, "+CGDSCONT: (%s),(%s),(0-3),(0-4)", spare, primaries);
    reply(cmd, line);
}

// Mean throughput class: 0..18, or 31 (best effort).
bool meanOk(uint32_t mean) { return mean <= 18 || mean == 31; }

// Fills the five QoS values by position and sends them to the modem together, after all checks.
// Left-out values are 0, so a command with just the cid sets all five to 0.
void cgqminSet(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    bool ok = cmd->param_count >= 1 && cmd->param_count <= 6;
    const uint8_t cid = uint8_t(zorv_atParamUintInRange(cmd->params[0], 1, kCids, &ok));
    // Upper limits in parameter order: precedence, delay, reliability, peak, mean. The ranges in
    // the test answer of atCmdHandleCGQMIN repeat them and must be kept in step.
    static const uint32_t kMax[] = {3, 4, 5, 9, 31};
    uint32_t v[5] = {};
    // Parameter 0 is the cid, so value i sits at i + 1. "AT+CGQMIN=1,2,3" has three parameters:
    // v[0] becomes 2, v[1] becomes 3, and the rest stay 0.
    for (unsigned i = 0; ok && i < 5 && i + 1 < cmd->param_count; i++)
        v[i] = zorv_atParamDefUintInRange(cmd->params[i + 1], 0, 0, kMax[i], &ok);
    // The limit of 31 alone would let 19 to 30 through; a mean of 25 passes the loop and is
    // refused here.
    if (!ok || !meanOk(v[4]))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    CFW_GPRS_QOS q = {};
    q.nPrecedence = uint8_t(v[0]);
    q.nDelay = uint8_t(v[1]);
    q.nReliability = uint8_t(v[2]);
    q.nPeak = uint8_t(v[3]);
    q.nMean = uint8_t(v[4]);
    if (CFW_GprsSetMinQos(cid, &q, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    atCmdRespOK(cmd->engine);
}

void cgqminRead(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    // Covers all cids, defined or not. One failing read ends the command with an error after the
    // lines already sent.
    for (uint8_t cid = 1; cid <= kCids; cid++) {
        CFW_GPRS_QOS q = {};
        if (CFW_GprsGetMInQos(cid, &q, CFW_SIM_ID(sim)) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        char line[48];
        snprintf(line, sizeof line, "+CGQMIN: %d,%d,%d,%d,%d,%d", cid, q.nPrecedence, q.nDelay, q.nReliability,
                 q.nPeak, q.nMean);
        atCmdRespInfoText(cmd->engine, line);
    }
    atCmdRespOK(cmd->engine);
}

// ---- +CGAUTO ----

void cgautoTimeout(atCommand_t *cmd)
{
    // Releasing the UTI keeps a late modem answer from reaching cgautoAttRsp with a command that
    // has already been answered.
    if (cmd->uti != 0)
        cfwReleaseUTI(cmd->uti);
    cmd->uti = 0;
    atCmdRespCmeError(cmd->engine, kNoAnswer);
}

// The modem's answer to cgautoAttach, with the waiting command as its context. Success needs both
// the attach event and type 1; otherwise param1 is translated into the error reply.
void cgautoAttRsp(void *ctx, const osiEvent_t *ev)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    // Cleared before replying, so that cgautoTimeout finds no UTI left to release.
    cmd->uti = 0;
    if (ev->id == kEvGprsAttRsp && CFW_EVENT_TYPE(ev->param3) == 1)
        return atCmdRespOK(cmd->engine);
    atCmdRespCmeError(cmd->engine, atCfwToCmeError(ev->param1));
}

// Value 1 also attaches now; the answer waits for the modem.
void cgautoAttach(atCommand_t *cmd, uint8_t sim)
{
    // An attached SIM needs no request, so the answer is OK at once, before the radio and SIM
    // checks.
    uint8_t att = 0;
    if (CFW_GetGprsAttState(&att, CFW_SIM_ID(sim)) == 0 && att == 1)
        return atCmdRespOK(cmd->engine);
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    if (mode == CFW_DISABLE_COMM)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    const CFW_SIM_STATUS st = CFW_GetSimStatus(CFW_SIM_ID(sim));
    if (st != CFW_SIM_NORMAL && st != CFW_SIM_TEST)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    const uint16_t uti = cfwRequestUTIEx(cgautoAttRsp, cmd, atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    // The timer is set after the modem has accepted the attach. If either step fails, the UTI is
    // released before the error reply, so the command is not answered a second time by
    // cgautoAttRsp.
    if (CFW_AttDetach(1, uti, kAttachTypePs, CFW_SIM_ID(sim)) != 0 ||
        !zorv_at_set_timeout_cb(cmd->engine, kAttachAnswerMs, cgautoTimeout)) {
        cfwReleaseUTI(uti);
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    // No reply is sent here: the command stays open until cgautoAttRsp or cgautoTimeout ends it.
    // The stored UTI is what the timeout releases.
    cmd->uti = uti;
}

} // namespace

extern "C" {

void atCmdHandleCGDSCONT(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET:
        return cgdscontSet(cmd);
    case AT_CMD_READ:
        return cgdscontRead(cmd);
    case AT_CMD_TEST:
        return cgdscontTest(cmd);
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupported);
    }
}

void atCmdHandleCGQMIN(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_SET:
        return cgqminSet(cmd);
    case AT_CMD_READ:
        return cgqminRead(cmd);
    case AT_CMD_TEST:
        // The four types share the same ranges. The mean is shown as "0-18,31" because meanOk
        // refuses the values between.
        atCmdRespInfoText(cmd->engine, "+CGQMIN: \"IP\",(0-3),(0-4),(0-5),(0-9),(0-18,31)");
        atCmdRespInfoText(cmd->engine, "+CGQMIN: \"PPP\",(0-3),(0-4),(0-5),(0-9),(0-18,31)");
        atCmdRespInfoText(cmd->engine, "+CGQMIN: \"IPV6\",(0-3),(0-4),(0-5),(0-9),(0-18,31)");
        atCmdRespInfoText(cmd->engine, "+CGQMIN: \"IPV4V6\",(0-3),(0-4),(0-5),(0-9),(0-18,31)");
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    }
}

void atCmdHandleCEMODE(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    // While this is enabled, a set is refused before its parameter is looked at, and a read
    // reports 0 without asking the modem.
    const bool poc = CFW_CfgGetPocEnable() != 0;
    switch (cmd->type) {
    case AT_CMD_SET: {
        if (poc)
            return atCmdRespCmeError(cmd->engine, kNotAllowed);
        bool ok = cmd->param_count == 1;
        const uint8_t mode = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 3, &ok));
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        if (zv_nw_set_cemode(sim, mode) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ: {
        uint8_t mode = 0;
        if (!poc)
            CFW_EmodGetCEMode(&mode, CFW_SIM_ID(sim));
        char line[24];
        snprintf(line, sizeof line, "+CEMODE: %d", mode);
        return reply(cmd, line);
    }
    case AT_CMD_TEST:
        return reply(cmd, "+CEMODE: (0-3)");
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupported);
    }
}

void atCmdHandleCGAUTO(atCommand_t *cmd)
{
    char line[24];
    switch (cmd->type) {
    case AT_CMD_SET: {
        bool ok = cmd->param_count == 1;
        const uint8_t n = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 3, &ok));
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // Stored before the attach is tried, so the new value stays even when cgautoAttach then
        // answers with an error.
        gAtSetting.gprsAuto = n;
        // The other values end with OK right away; for 1 the reply is left to cgautoAttach and may
        // come up to a minute later.
        if (n == 1)
            return cgautoAttach(cmd, simOf(cmd));
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ:
        snprintf(line, sizeof line, "+CGAUTO: %d", gAtSetting.gprsAuto);
        return reply(cmd, line);
    case AT_CMD_TEST:
        return reply(cmd, "+CGAUTO: (0-3)");
    default:
        return atCmdRespCmeError(cmd->engine, kRadioOff);
    }
}

} // extern "C"
