// The push-to-talk SIM switch: at the modem's switch indication (or a
// command) the data service moves from the master card to the other SIM:
// packet detach on the master, the other SIM becomes master and attaches,
// context 1 is activated on it, and the packet-data thread hears of the
// activation. One switch runs at a time, on "ZUTIHandle"; its transaction
// stays registered for all three answers.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'W')

#include <stdio.h>

#include "ats_cfw.h"
#include "ats_nw.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "net_thread.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at_event.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" {
uint8_t gAppSimSwitchSate = APP_SIM_SWITCH_STATE_IDLE;
uint8_t gAutoSwitch = 1;
}

namespace {

// Told to the packet-data thread when the new master's context is active.
constexpr uint32_t kEvSwitchActivated = 857;
constexpr int kCmeSwitchFailed = 50;

uint16_t gSwitchUti = CFW_UTI_INVALID;
atCommand_t *gSwitchCmd = nullptr;

CFW_SIM_ID simId(uint8_t sim) { return CFW_SIM_ID(sim); }

// Ends the switch either way: the modem's mark and the transaction go, and
// a command that started it gets its answer.
void endSwitch(bool ok)
{
    ZV_LOG("sim switch end ok:%d state:%d", ok, gAppSimSwitchSate);
    gAppSimSwitchSate = APP_SIM_SWITCH_STATE_IDLE;
    CFW_NwSetSimSwich(0);
    if (gSwitchUti != CFW_UTI_INVALID)
        cfwReleaseUTI(gSwitchUti);
    gSwitchUti = CFW_UTI_INVALID;
    atCommand_t *cmd = gSwitchCmd;
    gSwitchCmd = nullptr;
    if (cmd == nullptr)
        return;
    if (ok)
        atCmdRespOK(cmd->engine);
    else
        atCmdRespCmeError(cmd->engine, kCmeSwitchFailed);
}

void tellPacketData(const osiEvent_t *answer)
{
    osiThread_t *net = netGetTaskID();
    const osiEvent_t ev = {kEvSwitchActivated, answer->param1, 0,
                           CFW_EVENT_PARAM3(CFW_EVENT_FLAG(answer->param3), CFW_EVENT_TYPE(answer->param3), 0)};
    if (net == nullptr || !osiEventSend(net, &ev))
        ZV_LOG("switch activation not told");
}

// One step per answer; false ends the switch as failed.
bool step(const osiEvent_t *event)
{
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    switch (gAppSimSwitchSate) {
    case APP_SIM_SWITCH_STATE_DETACH: {
        if (type != 0)
            return false;
        const uint8_t next = uint8_t(atGetPocMasterCard() ^ 1);
        atSetPocMasterCard(next);
        if (CFW_AttDetach(1, gSwitchUti, 1, simId(next)) != 0)
            return false;
        gAppSimSwitchSate = APP_SIM_SWITCH_STATE_ATTCH;
        return true;
    }
    case APP_SIM_SWITCH_STATE_ATTCH:
        if (type != 1 || CFW_GprsAct(1, 1, gSwitchUti, simId(atGetPocMasterCard())) != 0)
            return false;
        gAppSimSwitchSate = APP_SIM_SWITCH_STATE_ACT;
        return true;
    case APP_SIM_SWITCH_STATE_ACT:
        if (type != 1)
            return false;
        tellPacketData(event);
        endSwitch(true);
        return true;
    default:
        return false;
    }
}

void appSimSwitchProc(void *, const osiEvent_t *event)
{
    ZV_LOG("sim switch state:%d event:%d type:%d", gAppSimSwitchSate, (int)event->id,
           CFW_EVENT_TYPE(event->param3));
    const bool going = step(event);
    rpcEventFreeBlocks(event);
    if (!going)
        endSwitch(false);
}

void onSimSwitchInd(const osiEvent_t *event)
{
    char text[32];
    snprintf(text, sizeof text, "+SIM_SWITCH:%d,%d", (int)(event->param1 & 0xFF), (int)((event->param1 >> 8) & 0xFF));
    atCmdRespDefUrcText(text);
    if (gAppSimSwitchSate == APP_SIM_SWITCH_STATE_IDLE && gAutoSwitch)
        appSimSwitchAction(nullptr);
}

} // namespace

extern "C" {

int appSimSwitchAction(atCommand_t *cmd)
{
    const uint8_t master = atGetPocMasterCard();
    if (master == CFW_SIM_END || gAppSimSwitchSate != APP_SIM_SWITCH_STATE_IDLE || atGetFlightModeFlag(0) == 0 ||
        atGetFlightModeFlag(1) == 0)
        return 1;
    CFW_NwSetSimSwich(1);
    // Kept for the three answers of the switch; endSwitch releases it.
    const uint16_t uti = cfwRequestUTIEx(appSimSwitchProc, nullptr, atEngineGetThreadId(), false);
    if (uti == CFW_UTI_INVALID || CFW_AttDetach(0, uti, 1, simId(master)) != 0) {
        CFW_NwSetSimSwich(0);
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        return 1;
    }
    gSwitchUti = uti;
    gSwitchCmd = cmd;
    gAppSimSwitchSate = APP_SIM_SWITCH_STATE_DETACH;
    return 0;
}

void atSimSwitchInit(void) { atEventsRegister(EV_CFW_NW_SIM_SWITCH_IND, onSimSwitchInd, 0); }

} // extern "C"
