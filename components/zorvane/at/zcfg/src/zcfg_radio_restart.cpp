// The radio restart of the settings that take effect only with a new search
// (+ZCFG scan mode and bands, +ZNWLOCK): the radio off, then on again. It
// runs on "ZUTIHandle", where the functionality answers arrive, with a
// give-up timer of that thread for each switch, so that an answer, its
// time-out and an answer that comes late are taken there one after the
// other. The command waits on its channel meanwhile and "ZV_ATC" is free
// for the other channels; the outcome goes back to ZV_ATC, which ends the
// command when it still waits for it.
//
// Restarts of one SIM run one after the other: one that comes while another
// runs waits for its end, and finds the radio as that one left it. The
// functionality level that +CFUN or the open API set meanwhile is not
// undone: a restart whose radio went off as someone else asked for level 0
// or 4 leaves it off, as a restart asked for in flight mode does (the
// setting is kept and taken when the radio goes on).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include <stdlib.h>

#include "at_cfg.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "zcfg_internal.h"
#include "zorv_at_event.h"
#include "zorv_zcfg.h"
#include "zv_nw.h"

using namespace zcfg;

namespace {

constexpr uint32_t kRadioAnswerMs = 30000;

// One restart. Made on ZV_ATC, then ZUTIHandle's alone until its outcome is
// handed back to ZV_ATC, which frees it; the command only points at it, so
// a command that ends otherwise (its channel deleted, say) leaves the radio
// to come back on all the same.
struct Restart {
    atCommand_t *cmd;
    struct zv_dispatch *engine;
    zorv_radio_restart_s how;
    uint16_t uti;       // the switch waiting for its answer; CFW_UTI_INVALID: none
    bool switchingOn;   // which switch that is
    osiTimer_t *giveUp; // runs on ZUTIHandle
    int error;          // the outcome: 0 for OK, else the +CME error
    uint32_t levels;    // atFlightModeRequests after the restart's own level 0
    Restart *next;      // the next restart of the SIM waiting for this one
};

// Per SIM, on ZUTIHandle only: the restart running and those waiting, first
// come first.
Restart *gRunning[AT_CFG_SIM_COUNT];
Restart *gWaiting[AT_CFG_SIM_COUNT];

bool serialised(uint8_t sim) { return sim < AT_CFG_SIM_COUNT; }

void runRestart(Restart *r);

// On ZUTIHandle: the SIM's running restart is over; the next one starts.
void startNext(uint8_t sim)
{
    if (!serialised(sim))
        return;
    gRunning[sim] = nullptr;
    Restart *next = gWaiting[sim];
    if (next == nullptr)
        return;
    gWaiting[sim] = next->next;
    next->next = nullptr;
    runRestart(next);
}

void forgetRestart(atCommand_t *cmd) { cmd->async_ctx = nullptr; }

// On ZV_ATC: the final result, when the command still waits for it.
void answerOnAtc(void *ctx)
{
    auto *r = static_cast<Restart *>(ctx);
    if (!zorv_at_cmd_awaits(r->engine, r->cmd, r))
        ZV_LOG("radio restart answer dropped: its command is gone");
    else if (r->error != 0)
        atCmdRespCmeError(r->engine, r->error);
    else
        atCmdRespOK(r->engine);
    free(r);
}

// On ZUTIHandle: the restart is over, and nothing of it stays there (no
// timer, no registration).
void finish(Restart *r, int error)
{
    osiTimerDelete(r->giveUp);
    r->giveUp = nullptr;
    r->error = error;
    const uint8_t sim = r->how.sim; // r is ZV_ATC's once handed over
    if (!zorv_at_post_to_engine(answerOnAtc, r)) {
        ZV_LOG("radio restart answer not handed to the AT thread");
        free(r);
    }
    startNext(sim);
}

// Asks for one switch, whose answer comes to the command's callback for it;
// false when no UTI is to be had or the modem refuses the call.
bool requestSwitch(Restart *r, CFW_COMM_MODE mode, uint8_t detail)
{
    r->switchingOn = mode == CFW_ENABLE_COMM;
    r->uti = cfwRequestUTIEx(r->switchingOn ? r->how.on_rsp : r->how.off_rsp, r, atEngineGetThreadId(), true);
    if (r->uti == CFW_UTI_INVALID)
        return false;
    if (CFW_SetComm(mode, detail, r->uti, CFW_SIM_ID(r->how.sim)) != 0) {
        cfwReleaseUTI(r->uti);
        r->uti = CFW_UTI_INVALID;
        return false;
    }
    osiTimerStart(r->giveUp, kRadioAnswerMs);
    return true;
}

void saveScanMode(const Restart *r)
{
    if (r->how.save_rat != ZORV_RADIO_RESTART_NO_SAVE && zorv_nw_nwscanmode_save(r->how.sim, r->how.save_rat) != 0)
        ZV_LOG("save scan mode failed");
}

bool radioIsOn(uint8_t sim)
{
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    return CFW_GetComm(&comm, CFW_SIM_ID(sim)) == 0 && comm == CFW_ENABLE_COMM;
}

// On ZUTIHandle: the radio off. A radio that is off by now (switched off
// since the command looked, or left off by the restart before) stays off,
// as in flight mode.
void runRestart(Restart *r)
{
    if (serialised(r->how.sim))
        gRunning[r->how.sim] = r;
    CFW_COMM_MODE comm = CFW_DISABLE_COMM;
    if (CFW_GetComm(&comm, CFW_SIM_ID(r->how.sim)) != 0)
        return finish(r, kExecFailed);
    if (comm != CFW_ENABLE_COMM) {
        saveScanMode(r);
        return finish(r, 0);
    }
    atSetFlightModeFlag(0, r->how.sim);
    r->levels = atFlightModeRequests(r->how.sim);
    if (!requestSwitch(r, CFW_DISABLE_COMM, r->how.off_detail))
        return finish(r, kExecFailed);
    saveScanMode(r);
}

// On ZUTIHandle: the restart runs now, or after those of its SIM before it.
void startRestart(void *ctx)
{
    auto *r = static_cast<Restart *>(ctx);
    const uint8_t sim = r->how.sim;
    if (!serialised(sim) || gRunning[sim] == nullptr)
        return runRestart(r);
    Restart **last = &gWaiting[sim];
    while (*last != nullptr)
        last = &(*last)->next;
    *last = r;
}

// Whether someone else asked for level 0 or 4 since the restart's switch-off.
bool leftOffByRequest(const Restart *r)
{
    return atFlightModeRequests(r->how.sim) != r->levels && atGetFlightModeFlag(r->how.sim) != 1;
}

// On ZUTIHandle: a switch the modem has not answered in time. Its
// registration goes, so that a later answer finds nobody.
void gaveUp(void *ctx)
{
    auto *r = static_cast<Restart *>(ctx);
    ZV_LOG("radio %s not answered in %u ms", r->switchingOn ? "on" : "off", unsigned(kRadioAnswerMs));
    cfwReleaseUTI(r->uti);
    r->uti = CFW_UTI_INVALID;
    finish(r, kExecFailed);
}

} // namespace

extern "C" {

void zorv_cfg_radio_restart(atCommand_t *cmd, const zorv_radio_restart_s *how)
{
    osiThread_t *answers = atEngineGetThreadId();
    auto *r = answers != nullptr ? static_cast<Restart *>(calloc(1, sizeof(Restart))) : nullptr;
    if (r == nullptr)
        return cme(cmd, kExecFailed);
    *r = Restart{cmd, cmd->engine, *how, CFW_UTI_INVALID, false, nullptr, 0, 0, nullptr};
    r->giveUp = osiTimerCreate(answers, gaveUp, r);
    if (r->giveUp == nullptr) {
        free(r);
        return cme(cmd, kExecFailed);
    }
    cmd->async_ctx = r;
    cmd->async_ctx_destroy = forgetRestart;
    if (!atEngineCallback(startRestart, r)) {
        cmd->async_ctx = nullptr;
        cmd->async_ctx_destroy = nullptr;
        osiTimerDelete(r->giveUp);
        free(r);
        cme(cmd, kExecFailed);
    }
}

// An error answer ends the restart with error 50 (a refused switch-on
// leaves the radio off); after the switch-off the radio goes on again
// unless it is on already or someone asked for it off meanwhile.
void zorv_cfg_radio_restart_answer(void *ctx, const osiEvent_t *event)
{
    auto *r = static_cast<Restart *>(ctx);
    r->uti = CFW_UTI_INVALID; // the answer took the registration
    osiTimerStop(r->giveUp);
    if (CFW_EVENT_TYPE(event->param3) != 0)
        return finish(r, kExecFailed);
    if (r->switchingOn)
        return finish(r, 0);
    if (leftOffByRequest(r)) {
        ZV_LOG("radio left off: level %u asked for meanwhile", unsigned(atGetFlightModeFlag(r->how.sim)));
        return finish(r, 0);
    }
    if (radioIsOn(r->how.sim))
        return finish(r, 0);
    atSetFlightModeFlag(1, r->how.sim);
    if (!requestSwitch(r, CFW_ENABLE_COMM, 0))
        finish(r, kExecFailed);
}

} // extern "C"
