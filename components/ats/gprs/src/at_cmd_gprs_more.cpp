// The smaller packet-data commands: +CGATTEX (attach or detach answered at
// once, the outcome reported later), +CGEQOSRDP (the network's QoS of active
// contexts) and +CRTDCP (the reporting switch of non-IP data).
#include <stdio.h>
#include <stdlib.h>

#include "at_gprs_common.h"
#include "ats_cfw.h"
#include "ats_gprs.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"

namespace {

using namespace atgprs;

// One value serves all SIMs and channels. It starts at 0, so a read before the first set answers
// "+CRTDCP: 0".
uint8_t gCrtdcpReport; // the +CRTDCP value; nothing else reads it yet

// Counts nStatus 1 and 5 as attached. A failed query also returns false, so callers must look at
// *err first to tell "detached" from "could not ask".
bool attached(uint8_t sim, uint32_t *err)
{
    CFW_NW_STATUS_INFO st = {};
    *err = CFW_GprsGetstatus(&st, CFW_SIM_ID(sim));
    return *err == 0 && (st.nStatus == 1 || st.nStatus == 5);
}

// The +CGATTEX answer: its outcome as an unsolicited code of the SIM.
struct AttExReq {
    // The requested value, 0 or 1, echoed in the later report. The command itself is not kept
    // here, because it has been answered with OK by the time the outcome arrives.
    uint8_t state;
};

// Runs when the modem answers the request started in atCmdHandleCGATTEX. It owns req from then on
// and frees it after the text is built. The SIM comes from the event, so the request needs no copy
// of it.
void attExRsp(void *ctx, const osiEvent_t *ev)
{
    auto *req = static_cast<AttExReq *>(ctx);
    char text[40];
    snprintf(text, sizeof text, "+CGATTEX: %d,%ld", req->state, (long)ev->param1);
    atCmdRespSimUrcText(CFW_EVENT_FLAG(ev->param3), text);
    free(req);
}

// Puts the downlink value before the uplink one, guaranteed rates first and maximum rates after.
// For cid 1 with nQci 9 and no rates the line is "+CGEQOSRDP:1,9,0,0,0,0".
void qosLine(atCommand_t *cmd, uint8_t cid, const CFW_EQOS &q)
{
    char line[80];
    snprintf(line, sizeof line, "+CGEQOSRDP:%d,%d,%ld,%ld,%ld,%ld", cid, q.nQci, (long)q.nDlGbr, (long)q.nUlGbr,
             (long)q.nDlMbr, (long)q.nUlMbr);
    atCmdRespInfoText(cmd->engine, line);
}

// A query that fails counts as not active, so callers leave such a context out instead of
// reporting an error.
bool active(uint8_t sim, uint8_t cid)
{
    uint8_t state = 0;
    return CFW_GetGprsActState(cid, &state, CFW_SIM_ID(sim)) == 0 && state == 1;
}

} // namespace

extern "C" {

void atCmdHandleCGATTEX(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    uint32_t err = 0;
    char text[32];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return reply(cmd, "+CGATTEX: (0,1)");
    case AT_CMD_READ: {
        const bool on = attached(sim, &err);
        if (err != 0)
            return atCmdRespCmeError(cmd->engine, atCfwToCmeError(err));
        snprintf(text, sizeof text, "+CGATTEX: %d", on ? 1 : 0);
        return reply(cmd, text);
    }
    case AT_CMD_SET: {
        bool ok = cmd->param_count == 1;
        const uint8_t state = uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok));
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // Starts as disabled and is tested after the call, so a SIM whose radio function is off is
        // refused before any request is allocated.
        CFW_COMM_MODE mode = CFW_DISABLE_COMM;
        if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        if (mode == CFW_DISABLE_COMM)
            return atCmdRespCmeError(cmd->engine, kNotAllowed);
        const bool on = attached(sim, &err);
        if (err != 0)
            return atCmdRespCmeError(cmd->engine, atCfwToCmeError(err));
        // Already in the wanted state: no modem request is made, and the report follows the OK at
        // once with outcome 0. Setting 1 while attached gives OK, then "+CGATTEX: 1,0".
        if (on == (state == 1)) {
            atCmdRespOK(cmd->engine);
            snprintf(text, sizeof text, "+CGATTEX: %d,0", state);
            return atCmdRespSimUrcText(sim, text);
        }
        // Heap memory, because the request must outlive this call. It is freed once: by attExRsp
        // after an accepted request, or below when the request cannot be started.
        auto *req = static_cast<AttExReq *>(malloc(sizeof(AttExReq)));
        if (req == nullptr)
            return atCmdRespCmeError(cmd->engine, 51);
        req->state = state;
        const uint16_t uti = cfwRequestUTIEx(attExRsp, req, atEngineGetThreadId(), true);
        // Without a UTI the modem is not called, and rc becomes 1 to take the shared failure path
        // below. That is why rc 1 is answered with kExecFailed and not translated as a modem
        // error.
        const uint32_t rc = uti == CFW_UTI_INVALID ? 1 : CFW_AttDetach(state, uti, 1, CFW_SIM_ID(sim));
        if (rc != 0) {
            // The UTI is given back before req is freed, so that no answer can reach attExRsp with
            // a dangling pointer.
            if (uti != CFW_UTI_INVALID)
                cfwReleaseUTI(uti);
            free(req);
            return atCmdRespCmeError(cmd->engine, rc == 1 ? kExecFailed : atCfwToCmeError(rc));
        }
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupported);
    }
}

void atCmdHandleCGEQOSRDP(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    CFW_EQOS q = {};
    switch (cmd->type) {
    case AT_CMD_TEST:
        return reply(cmd, "+CGEQOSRDP: (1..7)");
    case AT_CMD_SET: {
        bool ok = cmd->param_count == 1;
        const uint8_t cid = uint8_t(zorv_atParamUintInRange(cmd->params[0], 1, kCids, &ok));
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // The QoS is read before the active test, so a failing read is an error even for an
        // inactive context. An inactive context whose read succeeds gets a bare OK.
        if (CFW_GprsGetNetEQos(cid, &q, CFW_SIM_ID(sim)) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        if (active(sim, cid))
            qosLine(cmd, cid, q);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_EXE:
        for (uint8_t cid = 1; cid <= kCids; cid++) {
            // Needs both an active state in the modem and a defined run-time record; a context
            // that lacks either is passed over silently.
            if (!active(sim, cid) || gAtGprsRuntime[sim][cid].uCid == 0)
                continue;
            // A failure here ends the command with an error, though lines for lower cids may
            // already have been sent.
            if (CFW_GprsGetNetEQos(cid, &q, CFW_SIM_ID(sim)) != 0)
                return atCmdRespCmeError(cmd->engine, kExecFailed);
            qosLine(cmd, cid, q);
        }
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupported);
    }
}

void atCmdHandleCRTDCP(atCommand_t *cmd)
{
    char text[24];
    switch (cmd->type) {
    case AT_CMD_SET: {
        // Checked whole before anything is kept: a bad command changes nothing.
        bool ok = cmd->param_count == 1;
        // A left-out value counts as 0, which switches the report off.
        const uint8_t v = uint8_t(zorv_atParamDefUintInRange(cmd->params[0], 0, 0, 1, &ok));
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        gCrtdcpReport = v;
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_READ:
        snprintf(text, sizeof text, "+CRTDCP: %d", gCrtdcpReport);
        return reply(cmd, text);
    case AT_CMD_TEST:
        return reply(cmd, "+CRTDCP: (0,1),(1-7),(1500)");
    default:
        return atCmdRespCmeError(cmd->engine, kUnsupported);
    }
}

} // extern "C"
