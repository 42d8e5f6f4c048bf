// The module maker's SIM commands: +ZDSIM (the channel's SIM, or the slot
// behind the one modem SIM with its six-phase switch), +ZESIM
// (the eUICC identifier), +ZWRITESIM and +ZSIMWRITECNT (how often the modem
// wrote the card), +ZSIMSTAT (the SIM-state report switch and the card's
// state) and +ZSIMPLMNINFO (the home MCC and MNC). +ZCCID and +ZPINC share
// their handlers with the platform's commands.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'Z')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "at_sim_internal.h"
#include "ats_sim.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "zorv_setting_nv.h"
#include "ats_cfw.h"
#include "drv_md_ipc.h"
#include "osi_pm.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_common.h"
#include "zv_dev.h"
#include "zv_sim.h"

// The address is taken where the macro expands, so it names the caller of the function that logs.
// `##` drops the comma when a message has no arguments.
#define ZV_SIM_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

using namespace atsim;

namespace {

constexpr int kCmeUnsupportedForm = 52;

// The files whose writes +ZWRITESIM counts, by 3GPP id.
constexpr uint16_t kWatchedFiles[] = {0x6F5B, 0x6F7B, 0x6F7E, 0x6F73, 0x6F08, 0x6F09, 0x6FE4, 0x6FE3};

// A handler that serves several command names answers with the name in the command's descriptor;
// `fallback` is used when the command carries no descriptor.
const char *nameOf(zv_at_cmd_t *cmd, const char *fallback)
{
    return cmd->desc != nullptr ? cmd->desc->name : fallback;
}

// +ZESIM's EID read in flight. The read always ends in one callback, on
// the SIM family's thread; the answer is written on the AT thread, where
// the command may have ended meanwhile (then `cmd` is NULL and the answer
// is dropped). The answer, which always comes, frees the record.
struct EidRead {
    // Read and cleared on the AT thread. The callback on the SIM family's thread leaves it alone,
    // which is why the record needs no lock.
    zv_at_cmd_t *cmd;
    // Zero is kept for success, so a failure that brings no status word of its own has to be given
    // a non-zero one (`kSwNoAnswer`).
    uint16_t status; // 0: the EID read; else the card's status word
    uint8_t eid[16];
};

constexpr uint16_t kSwOkWithoutEid = 0x9000;
constexpr uint16_t kSwNoAnswer = 0x6F00;

// Runs as the command's destroy hook and also when the read could not be started. It cuts the link
// in both directions but does not free the record, because a read in flight still holds a pointer
// to it.
void eidReadEnded(zv_at_cmd_t *cmd)
{
    if (auto *r = static_cast<EidRead *>(cmd->async_ctx))
        r->cmd = nullptr;
    cmd->async_ctx = nullptr;
    cmd->async_ctx_destroy = nullptr;
}

void answerEid(void *ctx)
{
    auto *r = static_cast<EidRead *>(ctx);
    zv_at_cmd_t *cmd = r->cmd;
    if (cmd == nullptr) {
        free(r);
        return;
    }
    // The hooks go before the record is freed and before the reply ends the command. Left in
    // place, the destroy hook would write into freed memory.
    cmd->async_ctx = nullptr;
    cmd->async_ctx_destroy = nullptr;
    const char *name = nameOf(cmd, "+ZESIM");
    char text[80];
    if (r->status == 0) {
        // 16 bytes give 32 hex digits, plus the terminator.
        char hex[33];
        atSimBytesToHex(r->eid, sizeof r->eid, hex, sizeof hex);
        snprintf(text, sizeof text, "%s: \"eid\",%d,\"%s\"", name, 0, hex);
    } else if (r->status == kSwOkWithoutEid) {
        // The card answered without an EID: no eUICC behind it.
        snprintf(text, sizeof text, "%s: \"eid\",%d,\"%d\",\"%d\"", name, 2, 1, 127);
    } else {
        snprintf(text, sizeof text, "%s: \"eid\",%d,\"%d\",\"%04X\"", name, 1, 2, unsigned(r->status));
    }
    // By now `text` holds all that the answer needs, so the record can go before the reply.
    free(r);
    reply(cmd, text);
}

// On the SIM family's thread: the read's outcome, taken to the AT thread.
void eidReadDone(void *eidCtx, void *cbCtx)
{
    const auto *e = static_cast<const zv_csim_eid_ctx_s *>(eidCtx);
    auto *r = static_cast<EidRead *>(cbCtx);
    ZV_SIM_LOG("eid_cb:%d,%d", int(e->state), int(e->err_info));
    const bool read = e->state == ZV_EID_STATE_DONE && e->err_info == 0;
    // Three outcomes fold into one number: 0 for a finished read without error, the card's word if
    // there is one, else 0x6F00. A read that stops early with `err_info` 0 is therefore answered
    // as `"eid",1,"2","6F00"`.
    r->status = read ? 0 : e->err_info != 0 ? e->err_info : kSwNoAnswer;
    memcpy(r->eid, e->eid, sizeof r->eid);
    // Ownership of the record passes to `answerEid` here; this thread must not touch `r` after a
    // successful hand-over.
    if (!osiThreadCallback(atEngineGetThreadId(), answerEid, r))
        ZV_SIM_LOG("eid answer lost"); // the engine's thread is gone: nothing left to answer
}

// The IMSI for +ZSIMPLMNINFO.
void plmnRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    // Queued ahead of the checks so that no return path can leak the block. The IMSI is read
    // further down, which works because the release is deferred rather than immediate.
    freeLater(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeExecFailed);
    const char *imsi = reinterpret_cast<const char *>(answerBlock(event));
    // Starts at 0, so a lookup that leaves it unset fails the 2-or-3 test below instead of cutting
    // the IMSI at a random place.
    uint8_t mncLen = 0;
    CFW_GetMNCLen(&mncLen, CFW_SIM_ID(simOf(cmd)));
    // The IMSI must hold at least the MCC and the MNC, and at most 15 digits. With an MNC of 3
    // digits, an answer of 5 characters is refused because 3 + 3 = 6 are needed.
    if (imsi == nullptr || (mncLen != 2 && mncLen != 3) || ev->nParam2 < 3u + mncLen || ev->nParam2 > 15)
        return cme(cmd, kCmeExecFailed);
    // Zero-filled and one longer than the longest part, so both strings are terminated after the
    // copies. The IMSI 001010123456789 with an MNC length of 2 gives `001,01,2`.
    char mcc[4] = {}, mnc[4] = {};
    memcpy(mcc, imsi, 3);
    memcpy(mnc, imsi + 3, mncLen);
    char text[48];
    snprintf(text, sizeof text, "%s: %s,%s,%u", nameOf(cmd, "+ZSIMPLMNINFO"), mcc, mnc, unsigned(mncLen));
    reply(cmd, text);
}

// Has the signature `askCard` expects of a request. The modem's refusal comes back as a non-zero
// return, which `startRequest` turns into the command's error.
uint32_t callImsi(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimGetProviderId(uti, CFW_SIM_ID(simOf(cmd))); }

// ---- +ZDSIM on a model whose two slots share one modem SIM ----

uint8_t dualSimMode() { return zv_model_feature_ctx.dsim_feature; }

// Phase 0 has two roles: the rest state, and the last step, whose handler answers OK. The other
// phases run in numeric order, though a handler may jump ahead when the radio is off.
enum dsss_switch_phase_e : uint8_t {
    DSSS_SWITCH_PHASE_NONE = 0,
    DSSS_SWITCH_PHASE_FINISHED = DSSS_SWITCH_PHASE_NONE,
    DSSS_SWITCH_PHASE_DISABLE_COMM = 1,
    DSSS_SWITCH_PHASE_UNPLUG_SIM = 2,
    DSSS_SWITCH_PHASE_SWITCH_SIMSLOT = 3,
    DSSS_SWITCH_PHASE_PLUG_IN_SIM = 4,
    DSSS_SWITCH_PHASE_ENABNLE_COMM = 5,
    DSSS_SWITCH_PHASE_NUM = 6,
};

struct dsss_switch_phase_tab_s {
    dsss_switch_phase_e phase;
    void (*phase_handler)(zv_at_cmd_t *cmd);
};

// The one switch in progress, for the whole module; phase 0 at rest.
struct dsss_switch_async_ctx_s {
    uint8_t simslot;
    uint8_t cfw_sim_id;
    // The modem's function level as read before the switch began. It decides later whether the
    // card is unplugged and plugged again (not 0) and whether the radio is turned on at the end
    // (exactly 1).
    uint8_t modem_cfun_state;
    dsss_switch_phase_e phase;
    const dsss_switch_phase_tab_s *p_switch_phase_tab;
};
dsss_switch_async_ctx_s s_dsssSwitch;

constexpr uint32_t kSimDetectWaitMs = 2000;
constexpr uint32_t kEvSimDetectPending = 5001;
constexpr uint8_t kRatGsm = 2;
constexpr int kCmeDsssFailed = 50;

void zorv_dsss_switch_handler(zv_at_cmd_t *cmd);

// Callbacks and timers can fire after their command has ended. The pointer comparison tells them
// so: the destroy hook clears `async_ctx`, and the result is then null.
dsss_switch_async_ctx_s *switchOf(zv_at_cmd_t *cmd)
{
    return cmd->async_ctx == &s_dsssSwitch ? &s_dsssSwitch : nullptr;
}

// Destroy hook of a command that owns the switch. Resetting the phase matters most when the
// command ends halfway: otherwise later switches would be refused as unfinished.
void at_dsss_switch_async_ctx_free(zv_at_cmd_t *cmd)
{
    cmd->async_ctx = nullptr;
    cmd->async_ctx_destroy = nullptr;
    s_dsssSwitch.phase = DSSS_SWITCH_PHASE_NONE;
}

void zorv_dsss_switch_end(zv_at_cmd_t *cmd, bool ok, int code)
{
    // The phase returns to rest before the result goes out, so a +ZDSIM that follows the answer is
    // not refused.
    s_dsssSwitch.phase = DSSS_SWITCH_PHASE_NONE;
    if (ok)
        atCmdRespOK(cmd->engine);
    else
        cme(cmd, code);
}

// Calls the next handler directly, so phases that need no waiting run nested in one call. With
// function level 0 and the radio already off, phases 1, 2, 3 and 0 all finish before
// `dsssSwitchStart` returns.
void goPhase(zv_at_cmd_t *cmd, dsss_switch_phase_e phase)
{
    s_dsssSwitch.phase = phase;
    zorv_dsss_switch_handler(cmd);
}

// Tells the modem the slot of SIM nSim emptied or filled; an emptied slot's
// card is forgotten, so the card that comes next starts as a new one.
void zorv_dsss_notify_sim_detect(uint8_t nSim, bool connect)
{
    // In calibration mode the modem gets no notice and the card is not powered off, but the init
    // flag below is still cleared.
    if (osiGetBootMode() != OSI_BOOTMODE_CALIB) {
        // The IPC call counts SIMs from 1, the rest of this code from 0.
        ipc_notify_sim_detect(nSim + 1, connect);
        if (!connect)
            zorv_active_sim_poweroff(nSim);
    }
    if (!connect && zorv_cfw_init_done[nSim] != 0) {
        ZV_SIM_LOG("reset cfw init done");
        zorv_cfw_init_done[nSim] = 0;
    }
}

// Evaluated anew for each request, so the radio-off and radio-on steps may pass different values
// if the RAT has changed in between.
uint8_t commStorage() { return CFW_NWGetRat(CFW_SIM_ID(s_dsssSwitch.cfw_sim_id)) == kRatGsm ? 3 : 0; }

// One callback serves both radio requests; the phase tells which one was answered. A failed
// answer, or one that arrives in another phase, ends the command with error 50.
void zorv_dsss_setcomm_cb(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    dsss_switch_async_ctx_s *sw = switchOf(cmd);
    if (sw == nullptr)
        return; // the command ended meanwhile
    const bool ok = CFW_EVENT_TYPE(event->param3) == 0;
    if (ok && sw->phase == DSSS_SWITCH_PHASE_DISABLE_COMM)
        return goPhase(cmd, DSSS_SWITCH_PHASE_UNPLUG_SIM);
    if (ok && sw->phase == DSSS_SWITCH_PHASE_ENABNLE_COMM)
        return goPhase(cmd, DSSS_SWITCH_PHASE_NONE);
    ZV_SIM_LOG("error phase:%d", int(sw->phase));
    zorv_dsss_switch_end(cmd, false, kCmeDsssFailed);
}

// Asks the modem for radio on (1) or off (0); false when it refused.
bool requestComm(zv_at_cmd_t *cmd, uint8_t mode)
{
    // The answer is bound to the AT engine's thread, so the phase moves on there and not on the
    // thread that delivers modem events.
    const uint16_t uti = cfwRequestUTIEx(zorv_dsss_setcomm_cb, cmd, atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID)
        return false;
    if (CFW_SetComm(CFW_COMM_MODE(mode), commStorage(), uti, CFW_SIM_ID(s_dsssSwitch.cfw_sim_id)) != 0) {
        // A refused request brings no answer, so the transaction id has to be given back here.
        cfwReleaseUTI(uti);
        return false;
    }
    return true;
}

// Expiry is the normal way on, not a failure: the two seconds give the modem time to act on the
// slot notice. Only a phase that does not wait makes this an error.
void zorv_dsss_notify_sim_detect_timeout_cb(zv_at_cmd_t *cmd)
{
    dsss_switch_async_ctx_s *sw = switchOf(cmd);
    if (sw == nullptr)
        return;
    ZV_SIM_LOG("detect timeout phase:%d", int(sw->phase));
    zorv_UnsetPendingIdCmd_via_atEngine(kEvSimDetectPending);
    if (sw->phase == DSSS_SWITCH_PHASE_UNPLUG_SIM)
        return goPhase(cmd, DSSS_SWITCH_PHASE_SWITCH_SIMSLOT);
    // A function level of 1 gets its radio back. For any other non-zero level the switch is
    // finished once the card is plugged in, with no radio-on request.
    if (sw->phase == DSSS_SWITCH_PHASE_PLUG_IN_SIM)
        return goPhase(cmd, sw->modem_cfun_state == 1 ? DSSS_SWITCH_PHASE_ENABNLE_COMM : DSSS_SWITCH_PHASE_NONE);
    ZV_SIM_LOG("error phase:%d", int(sw->phase));
    zorv_dsss_switch_end(cmd, false, kCmeDsssFailed);
}

// If the timer cannot be armed nothing would ever continue the switch, so the command is ended at
// once.
void waitForSimDetect(zv_at_cmd_t *cmd)
{
    if (!zorv_at_set_timeout_cb(cmd->engine, kSimDetectWaitMs, zorv_dsss_notify_sim_detect_timeout_cb))
        zorv_dsss_switch_end(cmd, false, kCmeDsssFailed);
}

void zorv_dsss_none(zv_at_cmd_t *cmd)
{
    ZV_SIM_LOG("#dsss none, phase:%d", int(s_dsssSwitch.phase));
    zorv_dsss_switch_end(cmd, true, 0);
}

void zorv_dsss_disable_comm(zv_at_cmd_t *cmd)
{
    ZV_SIM_LOG("#dsss disable comm, phase:%d", int(s_dsssSwitch.phase));
    CFW_COMM_MODE mode{};
    if (CFW_GetComm(&mode, CFW_SIM_ID(s_dsssSwitch.cfw_sim_id)) != 0)
        return zorv_dsss_switch_end(cmd, false, kCmeDsssFailed);
    // With the radio already off there is no request to wait for, so the next phase starts right
    // away.
    if (mode == CFW_DISABLE_COMM)
        return goPhase(cmd, DSSS_SWITCH_PHASE_UNPLUG_SIM);
    if (!requestComm(cmd, 0))
        zorv_dsss_switch_end(cmd, false, kCmeDsssFailed);
}

void zorv_dsss_unplug_sim(zv_at_cmd_t *cmd)
{
    ZV_SIM_LOG("#dsss unplug sim, phase:%d", int(s_dsssSwitch.phase));
    // At function level 0 the slot notices and both waits are skipped; just the slot itself is
    // changed.
    if (s_dsssSwitch.modem_cfun_state == 0) {
        ZV_SIM_LOG("cfun=0,turn to switch slot");
        return goPhase(cmd, DSSS_SWITCH_PHASE_SWITCH_SIMSLOT);
    }
    zorv_dsss_notify_sim_detect(s_dsssSwitch.cfw_sim_id, false);
    waitForSimDetect(cmd);
}

void zorv_dsss_switch_simslot(zv_at_cmd_t *cmd)
{
    ZV_SIM_LOG("#dsss switch simslot:%d, phase:%d", int(s_dsssSwitch.simslot), int(s_dsssSwitch.phase));
    if (CFW_SwitchDualSimSlot(s_dsssSwitch.simslot) != 0)
        return zorv_dsss_switch_end(cmd, false, kCmeDsssFailed);
    goPhase(cmd, s_dsssSwitch.modem_cfun_state != 0 ? DSSS_SWITCH_PHASE_PLUG_IN_SIM : DSSS_SWITCH_PHASE_NONE);
}

void zorv_dsss_plug_in_sim(zv_at_cmd_t *cmd)
{
    ZV_SIM_LOG("#dsss plug in, phase:%d", int(s_dsssSwitch.phase));
    zorv_dsss_notify_sim_detect(s_dsssSwitch.cfw_sim_id, true);
    s_dsssSwitch.phase = DSSS_SWITCH_PHASE_PLUG_IN_SIM;
    waitForSimDetect(cmd);
}

void zorv_dsss_enable_comm(zv_at_cmd_t *cmd)
{
    ZV_SIM_LOG("#dsss enable comm, phase:%d", int(s_dsssSwitch.phase));
    osiSetBootMode(OSI_BOOTMODE_NORMAL);
    CFW_COMM_MODE mode{};
    if (CFW_GetComm(&mode, CFW_SIM_ID(s_dsssSwitch.cfw_sim_id)) != 0)
        return zorv_dsss_switch_end(cmd, false, kCmeDsssFailed);
    // A radio that is already on needs no request: phase 0 then answers OK.
    if (mode != CFW_DISABLE_COMM)
        return goPhase(cmd, DSSS_SWITCH_PHASE_NONE);
    if (!requestComm(cmd, 1))
        zorv_dsss_switch_end(cmd, false, kCmeDsssFailed);
}

// Rows are found by their `phase` value, not by position. A new phase needs a row here and a
// larger `DSSS_SWITCH_PHASE_NUM`; without a row the lookup merely logs and the command gets no
// answer.
const dsss_switch_phase_tab_s s_switch_phase_tab[DSSS_SWITCH_PHASE_NUM] = {
    {DSSS_SWITCH_PHASE_NONE, zorv_dsss_none},
    {DSSS_SWITCH_PHASE_DISABLE_COMM, zorv_dsss_disable_comm},
    {DSSS_SWITCH_PHASE_UNPLUG_SIM, zorv_dsss_unplug_sim},
    {DSSS_SWITCH_PHASE_SWITCH_SIMSLOT, zorv_dsss_switch_simslot},
    {DSSS_SWITCH_PHASE_PLUG_IN_SIM, zorv_dsss_plug_in_sim},
    {DSSS_SWITCH_PHASE_ENABNLE_COMM, zorv_dsss_enable_comm},
};

void zorv_dsss_switch_handler(zv_at_cmd_t *cmd)
{
    // Set on first use. Ending a switch leaves the pointer alone, so later switches find it in
    // place.
    if (s_dsssSwitch.p_switch_phase_tab == nullptr)
        s_dsssSwitch.p_switch_phase_tab = s_switch_phase_tab;
    for (int i = 0; i < DSSS_SWITCH_PHASE_NUM; i++) {
        const dsss_switch_phase_tab_s &row = s_dsssSwitch.p_switch_phase_tab[i];
        if (row.phase == s_dsssSwitch.phase)
            return row.phase_handler(cmd);
    }
    ZV_SIM_LOG("err, should not be here");
}

// With the radio on: radio off, slot-empty notice, 2 s, slot switch,
// slot-full notice, 2 s, radio on. With the radio off only the slot.
void dsssSwitchStart(zv_at_cmd_t *cmd, uint8_t slot)
{
    // Must come before anything is written to the shared context, as another command's switch may
    // still be waiting on its timer or on the modem.
    if (s_dsssSwitch.phase != DSSS_SWITCH_PHASE_NONE) {
        ZV_SIM_LOG("dsss switch not finished:%d", int(s_dsssSwitch.phase));
        return cme(cmd, kCmeNotAllowed);
    }
    if (slot == zv_sim_get_operate_id()) {
        ZV_SIM_LOG("same slot");
        return atCmdRespOK(cmd->engine);
    }
    // Read before the radio is touched, since phase 1 may change what there is to restore.
    uint8_t cfun = 0;
    if (zv_dev_get_modem_fun(&cfun, 0) != 0) {
        ZV_SIM_LOG("get cfun error");
        return cme(cmd, kCmeNotAllowed);
    }
    s_dsssSwitch.simslot = slot;
    // The two slots share one modem SIM, so the modem side is SIM 0 whichever slot is chosen.
    s_dsssSwitch.cfw_sim_id = 0;
    s_dsssSwitch.modem_cfun_state = cfun;
    s_dsssSwitch.phase = DSSS_SWITCH_PHASE_DISABLE_COMM;
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = &s_dsssSwitch;
    cmd->async_ctx_destroy = at_dsss_switch_async_ctx_free;
    zorv_dsss_switch_handler(cmd);
}

} // namespace

extern "C" {

// The SIM behind the channel: the channel's own on a dual-standby model,
// the slot in use when two slots share one modem SIM, else SIM 0.
void zorv_exec_zdsim_cmd(zv_at_cmd_t *cmd)
{
    const uint8_t mode = dualSimMode();
    switch (cmd->type) {
    case AT_CMD_TEST:
        return reply(cmd, "+ZDSIM: (0,1)");
    case AT_CMD_READ: {
        const unsigned sim = mode == DSIM_DSDS ? simOf(cmd) : mode == DSIM_DSSS ? zv_sim_get_operate_id() : 0;
        char text[24];
        snprintf(text, sizeof text, "+ZDSIM: %u", sim);
        return reply(cmd, text);
    }
    case AT_CMD_SET: {
        bool paramok = cmd->param_count == 1;
        // The count is tested first, so `params[0]` is not read when the command came without a
        // parameter.
        const uint32_t sim = paramok ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &paramok) : 0;
        if (!paramok)
            return cme(cmd, kCmeBadParam);
        // With two SIMs live at once, the command binds this channel to the other SIM; no slot is
        // switched and the radio is left alone.
        if (mode == DSIM_DSDS) {
            if (!zorv_dispatch_bind_sim(cmd->engine, uint8_t(sim)))
                return cme(cmd, kCmeExecFailed);
            return atCmdRespOK(cmd->engine);
        }
        if (mode == DSIM_DSSS)
            return dsssSwitchStart(cmd, uint8_t(sim));
        // A model with a single SIM accepts 0 as a change to nothing and refuses 1.
        if (sim != 0)
            return cme(cmd, kCmeNotSupported);
        return atCmdRespOK(cmd->engine);
    }
    default:
        return cme(cmd, kCmeUnsupportedForm);
    }
}

void zorv_exec_zesim_cmd(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return reply(cmd, "+ZESIM: \"eid\"");
    if (cmd->type != AT_CMD_SET || cmd->param_count != 1)
        return cme(cmd, kCmeBadParam);
    bool paramok = true;
    const char *sub = zorv_atParamStr(cmd->params[0], &paramok);
    if (!paramok || sub == nullptr || strcasecmp(sub, "eid") != 0)
        return cme(cmd, kCmeBadParam);
    if (cardAbsent(simOf(cmd)))
        return cme(cmd, kCmeSimNotInserted);
    auto *r = static_cast<EidRead *>(calloc(1, sizeof(EidRead)));
    if (r == nullptr)
        return cme(cmd, kCmeExecFailed);
    r->cmd = cmd;
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    // The record is attached before the read starts, because the callback runs on another thread
    // and may come before `zv_sim_get_eid` returns.
    cmd->async_ctx = r;
    cmd->async_ctx_destroy = eidReadEnded;
    if (zv_sim_get_eid(simOf(cmd), eidReadDone, r) != 0) {
        // A read that did not start is treated as one that brings no callback, so the record is
        // detached and freed here and not in `answerEid`.
        eidReadEnded(cmd);
        free(r);
        cme(cmd, kCmeExecFailed);
    }
}

void zorv_exec_zwritesim_cmd(zv_at_cmd_t *cmd)
{
    if (cmd->type != AT_CMD_READ)
        return atCmdRespError(cmd->engine);
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    if (CFW_GetSimStatus(sim) == CFW_SIM_ABSENT) {
        ZV_SIM_LOG("no sim");
        return cme(cmd, kCmeSimNotInserted);
    }
    CFW_SetSimFileUpdateCountMode(1, sim);
    constexpr size_t kFiles = sizeof kWatchedFiles / sizeof kWatchedFiles[0];
    uint16_t retry[kFiles], real[kFiles];
    uint16_t retrySum = 0, realSum = 0;
    for (size_t i = 0; i < kFiles; i++) {
        const uint32_t id = CFW_GetStackSimFileID(kWatchedFiles[i], 0, sim);
        // The count calls take the modem's own file number in 8 bits. A file whose number does not
        // fit is counted as 0 instead of being cut down to some other file's number.
        retry[i] = id <= 0xFF ? CFW_GetSimFileUpdateCount(uint8_t(id), 0, sim) : 0;
        real[i] = id <= 0xFF ? CFW_GetSimFileUpdateCount(uint8_t(id), 1, sim) : 0;
        ZV_SIM_LOG("nEFID = %x, nFileID = %x ,nRetryCount = %d,nRealCount = %d", kWatchedFiles[i], unsigned(id),
                   retry[i], real[i]);
        // The sums are gathered in a first pass because the line with the totals comes ahead of
        // the lines for the files. They are 16 bits wide and wrap: 65535 + 1 gives 0.
        retrySum = uint16_t(retrySum + retry[i]);
        realSum = uint16_t(realSum + real[i]);
    }
    // The longest answer fits: 30 characters for the first line and 8 times 20 for the files make
    // 190. `n` therefore stays below the size and the subtraction below cannot wrap.
    char text[400];
    int n = snprintf(text, sizeof text, "+ZWRITESIM: 0xFFFF,%u,%u", unsigned(retrySum), unsigned(realSum));
    for (size_t i = 0; i < kFiles; i++)
        n += snprintf(text + n, sizeof text - size_t(n), "\r\n0x%x,%u,%u", kWatchedFiles[i], unsigned(retry[i]),
                      unsigned(real[i]));
    reply(cmd, text);
}

void zorvane_exec_zsimwritecnt_cmd(zv_at_cmd_t *cmd)
{
    if (cmd->type != AT_CMD_EXE)
        return cme(cmd, kCmeBadParam);
    char text[40];
    // The count is taken without a SIM number, so the answer does not depend on the channel, and
    // no card check is made.
    snprintf(text, sizeof text, "+ZSIMWRITECNT: %lu", (unsigned long)CFW_SimGetOperationTimes());
    reply(cmd, text);
}

void zorvane_exec_zsimstat_cmd(zv_at_cmd_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return reply(cmd, "+ZSIMSTAT: (0,1)");
    case AT_CMD_READ: {
        // The card's state as the modem reports it: 1 present, 0 absent.
        const int state = cardAbsent(simOf(cmd)) ? 0 : 1;
        char text[32];
        snprintf(text, sizeof text, "+ZSIMSTAT: %u,%d", unsigned(zorv_at_current_setting.sim_stat_urc), state);
        return reply(cmd, text);
    }
    case AT_CMD_SET: {
        bool paramok = cmd->param_count == 1;
        const uint32_t on = paramok ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &paramok) : 0;
        if (!paramok)
            return cme(cmd, kCmeBadParam);
        // The settings are written just when the value changes; repeating the current value
        // answers OK without a save.
        if (zorv_at_current_setting.sim_stat_urc != on) {
            const uint8_t before = zorv_at_current_setting.sim_stat_urc;
            zorv_at_current_setting.sim_stat_urc = uint8_t(on);
            // A setting the file does not keep would be lost at the next
            // start: the change is undone and refused.
            if (!zorv_at_setting_save()) {
                zorv_at_current_setting.sim_stat_urc = before;
                return cme(cmd, kCmeExecFailed);
            }
        }
        return atCmdRespOK(cmd->engine);
    }
    default:
        return cme(cmd, kCmeBadParam);
    }
}

void zorv_exec_zsimplmninfo_cmd(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_EXE)
        return cme(cmd, kCmeUnsupportedForm);
    // Ends the command itself if the card is absent or the modem refuses; otherwise `plmnRsp` ends
    // it.
    askCard(cmd, plmnRsp, callImsi);
}

} // extern "C"
