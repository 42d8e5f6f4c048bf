// The battery (+CBC) and the charger's notices: the charger driver tells the
// AT event thread when its state may have moved, and a change of charger state
// or battery level becomes a "+CIEV: ..." text. The text goes to the trace
// only: no AT port announces charger changes on this module (a host asks
// AT+CBC), so a port in the middle of a command's answer never gets one.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'B', 'C')

#include <stdio.h>

#include "ats_cfun.h"
#include "drv_charger.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_event.h"

extern "C" {
// The last charger state and battery level reported: state * 256 + level.
uint16_t gPrePmInfo = 0;
}

namespace {

constexpr uint32_t kEvPmNotice = 101;
constexpr int kCmeNotAllowedForm = 52;

// The charger driver calls this from its own thread: the work is the AT
// event thread's.
void sendNoticeEvent()
{
    const osiEvent_t event = {kEvPmNotice, 0, 0, 0};
    osiEventSend(atEngineGetThreadId(), &event);
}

void onPmNotice(const osiEvent_t *)
{
    uint8_t state = 0, level = 0;
    drvChargerGetInfo(&state, &level);
    const uint16_t now = uint16_t(state << 8 | level);
    if (now == gPrePmInfo)
        return;
    gPrePmInfo = now;
    char text[48] = "";
    if (state == 0)
        snprintf(text, sizeof text, "+CIEV: No Charger, capacity %u", unsigned(level));
    else if (state == 2 || (state == 3 && level < 100))
        snprintf(text, sizeof text, "+CIEV: Charging, capacity %u", unsigned(level));
    else if (state == 3)
        snprintf(text, sizeof text, "+CIEV: Charge Full, capacity %u", unsigned(level));
    if (text[0] != 0)
        OSI_LOGI("pm notice: %s", text);
}

} // namespace

extern "C" {

void atSendNoticeEvent(void) { sendNoticeEvent(); }

void atNotcieClientPmInfo(void) { onPmNotice(nullptr); }

void atPmInit(void)
{
    if (osiGetBootMode() != OSI_BOOTMODE_NORMAL)
        return;
    atEventRegister(kEvPmNotice, onPmNotice);
    drvChargerSetNoticeCB(sendNoticeEvent);
}

void atCmdHandleCBC(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST) {
        atCmdRespInfoText(cmd->engine, "+CBC: (0-2),(0-100),<voltage>");
        return atCmdRespOK(cmd->engine);
    }
    if (cmd->type != AT_CMD_EXE)
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowedForm);
    uint8_t state = 0, level = 0;
    drvChargerGetInfo(&state, &level);
    const uint32_t mv = drvChargerGetVbatRT();
    // Until the charger's first estimate (255, in the first seconds) the
    // level comes from the voltage: the answer stays within 0..100.
    if (level > 100)
        level = drvChargerPercentForVoltage(mv);
    char text[40];
    snprintf(text, sizeof text, "+CBC: %u,%u,%u", unsigned(state), unsigned(level), unsigned(mv));
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

} // extern "C"
