// +SYSNV: the application processor's system settings by name (read, set
// and saved, or all back to their defaults). Most take effect at the next
// start, as the start-up reads them.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'N')

#include <stdio.h>
#include <string.h>

#include "ats_cfun.h"
#include "osi_api.h"
#include "osi_sysnv.h"
#include "zorv_at.h"

namespace {

constexpr int kExecFailed = 50;
constexpr int kNotSupported = 49;
constexpr int kBadParam = 53;
constexpr int kNotFound = 980;

struct SysnvItem {
    void *value;
    uint8_t type; // 0 a boolean byte, 1 a 32-bit integer
    int32_t min, max;
    const char *name;
    const char *hint;
};

const SysnvItem gAtSysnvMap[] = {
    {&gSysnvTraceEnabled, 0, 0, 1, "ap_trace_en", "0.disable; 1.enable"},
    {&gSysnvDeepSleepEnabled, 0, 0, 1, "deep_sleep_en", "0.disable; 1.enable"},
    {&gSysnvPsmSleepEnabled, 0, 0, 1, "psm_sleep_en", "0.disable; 1.enable"},
    {&gSysnvUsbWorkMode, 1, 0, 10, "usbmode",
     "0.Charger only; 1.KVR (5320 ROM) serial; 2.Eight serials; 3.RNDIS and serials; 4.TMLX U2S Diag; 5.ECM and "
     "serials; 6.ECM ACM[0-4], USL[2,4]; 7.RNDIS only; 8.ECM only; 9.MTP only; 10.HID only"},
    {&gSysnvUsbDetMode, 1, 0, 1, "usb_detect_mode", "0.Charger Detect; 1.Always On"},
    {&gSysnvDiagDevice, 1, 1, 2, "diag_device", "1.diag device uart; 2.diag device usb serial"},
    {&gSysnvSimHotPlug, 0, 0, 1, "sim_hotplug", "0.disable; 1.enable"},
    {&gSysnvSimVoltTrigMode, 0, 0, 1, "sim_hotplug_vol_trigmode", "0.disable; 1.enable"},
    {&gSysnvNATCfg, 1, 0, 65535, "nat_cfg",
     "0 disable; 16bit config nat cid; 101 =0000000100100101 sim 0 cid(1,3,6 enable)(2,4,5,7,8 disable) sim1 "
     "cid(1 enable)(2,3,4,5,6,7,8 disable)"},
    {&gSysnvFstraceMask, 1, 0, 65535, "fstrace",
     "[0]: aplog, [1] profile, [2] bsdump, [3] cplog, [4] zsplog, [5] moslog"},
    {&gSysnvPoffChargeEnable, 0, 0, 1, "poff_charge_en", "0.disable; 1.enable"},
    {&gSysnvPm2GpioInd, 0, 0, 1, "pm2_ind", "0.disable; 1.enable"},
    {&gSysnvPm3GpioInd, 0, 0, 1, "pm3_ind", "0.disable; 1.enable"},
    {&gSysnvLogOutput, 0, 0, 1, "netinfo_logout", "0.disable; 1.enable"},
};

const SysnvItem *prvNameGetItem(const char *name)
{
    for (const SysnvItem &item : gAtSysnvMap) {
        if (strcmp(item.name, name) == 0)
            return &item;
    }
    return nullptr;
}

int32_t valueOf(const SysnvItem &item)
{
    return item.type == 0 ? int32_t(*static_cast<bool *>(item.value)) : *static_cast<int32_t *>(item.value);
}

void sysnvSet(atCommand_t *cmd)
{
    bool ok = cmd->param_count >= 1 && cmd->param_count <= 3;
    const uint32_t op = ok ? zorv_atParamUintInRange(cmd->params[0], 0, 2, &ok) : 0;
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (op == 2) {
        if (cmd->param_count != 1)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        osiSysnvClear();
        return atCmdRespOK(cmd->engine);
    }
    if ((op == 0 && cmd->param_count != 2) || (op == 1 && cmd->param_count != 3))
        return atCmdRespCmeError(cmd->engine, kBadParam);
    const char *name = zorv_atParamStr(cmd->params[1], &ok);
    if (!ok)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    const SysnvItem *item = prvNameGetItem(name);
    if (item == nullptr)
        return atCmdRespCmeError(cmd->engine, kNotFound);
    if (item->type > 1)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    if (op == 0) {
        char text[64];
        snprintf(text, sizeof text, "+SYSNV: \"%s\",%d", item->name, int(valueOf(*item)));
        atCmdRespInfoText(cmd->engine, text);
        return atCmdRespOK(cmd->engine);
    }
    const int32_t value = zorv_atParamInt(cmd->params[2], &ok);
    if (!ok || value < item->min || value > item->max)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    if (item->type == 0)
        *static_cast<bool *>(item->value) = value != 0;
    else
        *static_cast<int32_t *>(item->value) = value;
    if (!osiSysnvSave())
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" void atCmdHandleSYSNV(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST) {
        for (const SysnvItem &item : gAtSysnvMap) {
            char text[320];
            snprintf(text, sizeof text, "+SYSNV: \"%s\", \"%s\"", item.name, item.hint);
            atCmdRespInfoText(cmd->engine, text);
        }
        return atCmdRespOK(cmd->engine);
    }
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    sysnvSet(cmd);
}
