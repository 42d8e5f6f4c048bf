// The modem's NV blocks (+NVPC, +NVGV), its engineering command (^SSIT), the
// RF calibration area (+RFCALIB), the per-SIM NV update flags (+CFGNVUPFLAG),
// the SIM-lock data check (+SIMLOCKTEST) and the calibration state
// (+CALIBINFO, +ZCALIBINFO).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'N', 'V')

#include "ats_nv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "cfw_rf_calib.h"
#include "cfw_rpc_api.h"
#include "drv_debug_access.h"
#include "osi_api.h"
#include "srv_simlock.h"
#include "zorv_at_dispatch.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kNotAllowed = 3;
constexpr int kNotSupportedHere = 49;
constexpr int kExecFailed = 50;
constexpr int kNoMemory = 51;
constexpr int kBadParam = 53;

void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

uint8_t simOf(atCommand_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return uint8_t(sim < 0 ? 0 : sim);
}

// Writes of NV and calibration: only where the debug tools may change the
// module.
bool changeAllowed(atCommand_t *cmd)
{
    if (drvDebugWriteAllowed())
        return true;
    ZV_LOG("NV or calibration write refused outside production and debug boots");
    cme(cmd, kNotAllowed);
    return false;
}

// A parameter's text, quoted or not.
const char *textOf(zv_at_param_t *param)
{
    bool good = true;
    const char *text = zorv_atParamStr(param, &good);
    if (good)
        return text;
    good = true;
    text = zorv_atParamRawText(param, &good);
    return good ? text : nullptr;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly 2 * length hexadecimal characters into `out` (length bytes).
bool hexBytes(const char *text, uint32_t length, uint8_t *out)
{
    if (text == nullptr || strlen(text) != size_t(length) * 2)
        return false;
    for (uint32_t i = 0; i < length; i++) {
        const int high = hexValue(text[2 * i]), low = hexValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = uint8_t(high << 4 | low);
    }
    return true;
}

// "<prefix>\"" + the bytes as upper-case hexadecimal + "\"" as one line.
bool answerHex(atCommand_t *cmd, const char *prefix, const uint8_t *bytes, uint32_t length)
{
    const size_t room = strlen(prefix) + 2 * size_t(length) + 4;
    char *text = static_cast<char *>(malloc(room));
    if (text == nullptr)
        return false;
    size_t at = size_t(snprintf(text, room, "%s\"", prefix));
    for (uint32_t i = 0; i < length; i++)
        at += size_t(snprintf(text + at, room - at, "%02X", bytes[i]));
    text[at++] = '"';
    text[at] = 0;
    infoOk(cmd, text);
    free(text);
    return true;
}

// The data of a write: `length` bytes from the hexadecimal parameter; NULL
// (and the error answered) on failure.
uint8_t *writeData(atCommand_t *cmd, unsigned index, uint32_t length)
{
    const char *text = index < cmd->param_count ? textOf(cmd->params[index]) : nullptr;
    if (text == nullptr || strlen(text) != size_t(length) * 2) {
        cme(cmd, kBadParam);
        return nullptr;
    }
    uint8_t *data = static_cast<uint8_t *>(malloc(length == 0 ? 1 : length));
    if (data == nullptr) {
        cme(cmd, kNoMemory);
        return nullptr;
    }
    if (!hexBytes(text, length, data)) {
        free(data);
        cme(cmd, kBadParam);
        return nullptr;
    }
    return data;
}

void nvpcSet(atCommand_t *cmd)
{
    bool ok = cmd->param_count >= 2 && cmd->param_count <= 5;
    const uint32_t nv = zorv_atParamUintInRange(cmd->params[0], 0, CFW_EMOD_NV_BLOCKS - 1, &ok);
    const uint32_t op = zorv_atParamUintInRange(cmd->params[1], 0, 255, &ok);
    uint32_t offset = 0, length = 0;
    if (ok && (op != 2 || cmd->param_count > 2)) {
        ok = cmd->param_count >= 4;
        offset = ok ? zorv_atParamUintInRange(cmd->params[2], 0, 0xFFFF, &ok) : 0;
        length = ok ? zorv_atParamUintInRange(cmd->params[3], 0, 0xFFFF, &ok) : 0;
    }
    // Only inside the block.
    if (!ok || offset + length > CFW_EMOD_NV_BLOCK_SIZE)
        return cme(cmd, kBadParam);
    const uint8_t sim = simOf(cmd);
    if (op == 0) {
        const uint8_t *block = CFW_EmodGetNvData(uint8_t(nv), sim);
        if (block == nullptr)
            return cme(cmd, kBadParam);
        if (!answerHex(cmd, "+NVPC: ", block + offset, length))
            cme(cmd, kNoMemory);
        return;
    }
    if (op == 2 && cmd->param_count == 2) {
        if (!changeAllowed(cmd))
            return;
        return CFW_EmodSaveNvData(uint8_t(nv), sim) == 0 ? atCmdRespOK(cmd->engine) : cme(cmd, kBadParam);
    }
    if (cmd->param_count != 5)
        return cme(cmd, kBadParam);
    uint8_t *data = writeData(cmd, 4, length);
    if (data == nullptr)
        return;
    if (!changeAllowed(cmd))
        return free(data);
    int32_t rc;
    if (op == 1)
        rc = CFW_EmodSetNvData(uint8_t(nv), uint16_t(offset), uint16_t(length), data, sim);
    else if (op == 2)
        rc = CFW_EmodSaveNvData(uint8_t(nv), sim);
    else
        rc = CFW_EmodSpecialNvProcess(uint8_t(op), uint8_t(nv), uint16_t(offset), uint16_t(length), data, sim);
    free(data);
    if (rc != 0)
        return cme(cmd, kBadParam);
    atCmdRespOK(cmd->engine);
}

// An eight-digit hexadecimal calibration address.
bool calibAddress(atCommand_t *cmd, unsigned index, uint32_t *address)
{
    const char *text = index < cmd->param_count ? textOf(cmd->params[index]) : nullptr;
    if (text == nullptr || strlen(text) != 8)
        return false;
    uint32_t v = 0;
    for (unsigned i = 0; i < 8; i++) {
        const int d = hexValue(text[i]);
        if (d < 0)
            return false;
        v = v << 4 | uint32_t(d);
    }
    *address = v;
    return true;
}

// Inside the calibration area, whole.
bool inCalibArea(uint32_t address, uint32_t length)
{
    return address >= CFW_RF_CALIB_ADDRESS && address <= CFW_RF_CALIB_ADDRESS + CFW_RF_CALIB_SIZE &&
           length <= CFW_RF_CALIB_ADDRESS + CFW_RF_CALIB_SIZE - address;
}

uint8_t *calibMemory(uint32_t address) { return reinterpret_cast<uint8_t *>(uintptr_t(address)); }

void rfcalibSet(atCommand_t *cmd)
{
    bool ok = cmd->param_count >= 1;
    const uint32_t op = ok ? zorv_atParamUint(cmd->params[0], &ok) : 0;
    if (!ok)
        return cme(cmd, kBadParam);
    if (op == 2) {
        if (cmd->param_count != 1)
            return cme(cmd, kBadParam);
        if (!changeAllowed(cmd))
            return;
        hal_WriteLteCalib();
        hal_WriteGsmCalib();
        return atCmdRespOK(cmd->engine);
    }
    if (op > 1 || cmd->param_count < 3 || cmd->param_count > (op == 0 ? 3 : 4))
        return cme(cmd, kBadParam);
    uint32_t address = 0;
    const uint32_t length = zorv_atParamUintInRange(cmd->params[2], 0, CFW_RF_CALIB_SIZE, &ok);
    if (!ok || !calibAddress(cmd, 1, &address) || !inCalibArea(address, length))
        return cme(cmd, kBadParam);
    if (op == 0) {
        char prefix[32];
        snprintf(prefix, sizeof prefix, "+RFCALIB: %d,", int(length));
        if (!answerHex(cmd, prefix, calibMemory(address), length))
            cme(cmd, kNoMemory);
        return;
    }
    uint8_t *data = writeData(cmd, 3, length);
    if (data == nullptr)
        return;
    if (!changeAllowed(cmd))
        return free(data);
    memcpy(calibMemory(address), data, length);
    free(data);
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

void atCmdHandleNVPC(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kBadParam);
    nvpcSet(cmd);
}

void atCmdHandleNVGV(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_EXE)
        return cme(cmd, kBadParam);
    char text[32];
    snprintf(text, sizeof text, "+NVGV: \"%08lX\"", (unsigned long)CFW_EmodGetNvVersion());
    infoOk(cmd, text);
}

void atCmdHandleSSIT(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    bool ok = cmd->type == AT_CMD_SET && cmd->param_count >= 1 && cmd->param_count <= 5;
    uint32_t v[5] = {};
    for (unsigned i = 0; ok && i < cmd->param_count; i++)
        v[i] = zorv_atParamDefUint(cmd->params[i], 0, &ok);
    if (!ok)
        return cme(cmd, kBadParam);
    char text[32];
    snprintf(text, sizeof text, "^SSIT: %d", int(CFW_EmodEngineerCmd(v[0], v[1], v[2], v[3], v[4])));
    infoOk(cmd, text);
}

void atCmdHandleRFCALIB(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kBadParam);
    rfcalibSet(cmd);
}

void atCmdHandleCFGNVUPFLAG(atCommand_t *cmd)
{
    char text[40];
    if (cmd->type == AT_CMD_TEST) {
        snprintf(text, sizeof text, "%s: (0-1)", "+CFGNVUPFLAG");
        return infoOk(cmd, text);
    }
    bool ok = cmd->type == AT_CMD_SET && cmd->param_count >= 1 && cmd->param_count <= 2;
    const uint32_t bit = ok ? zorv_atParamUintInRange(cmd->params[0], 0, 31, &ok) : 0;
    const uint32_t value = ok && cmd->param_count == 2 ? zorv_atParamUintInRange(cmd->params[1], 0, 1, &ok) : 0;
    if (!ok)
        return cme(cmd, kBadParam);
    const uint8_t sim = simOf(cmd);
    uint32_t &flags = gAtSetting.sim[sim].cfgNvFlag;
    if (cmd->param_count == 1) {
        snprintf(text, sizeof text, "%s: %ld", "+CFGNVUPFLAG", long((flags >> bit) & 1));
        return infoOk(cmd, text);
    }
    if (((flags >> bit) & 1) != value) {
        if (!changeAllowed(cmd))
            return;
        const uint32_t changed = value != 0 ? flags | (1u << bit) : flags & ~(1u << bit);
        if (CFW_SetNvUpdateFlag(changed, CFW_SIM_ID(sim)) != 0)
            return cme(cmd, kExecFailed);
        flags = changed;
    }
    atCmdRespOK(cmd->engine);
}

void atCmdHandleSIMLOCKTEST(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+SIMLOCKTEST");
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kNotSupportedHere);
    // The verification is all the command does: data that do not verify are
    // a failed test, not OK.
    if (!simlockDataVerify()) {
        ZV_LOG("sim lock data verify failed");
        return cme(cmd, kExecFailed);
    }
    atCmdRespOK(cmd->engine);
}

void atCmdHandleCALIBINFO(atCommand_t *cmd)
{
    if (cmd->type != AT_CMD_READ)
        return cme(cmd, kNotAllowed);
    const uint32_t gsm = CFW_EmodGetGsmCalibInfo();
    const uint32_t lte = CFW_EmodGetLteCalibInfo();
    auto bit = [](uint32_t mask, unsigned n) { return int((mask >> n) & 1); };
    char text[256];
    snprintf(text, sizeof text,
             "GSM_CALIBINFO: GSM_afc:%d, GSM850_agc:%d, GSM850_apc:%d, GSM900_agc:%d, GSM900_apc:%d, "
             "DCS1800_agc:%d,DCS1800_apc:%d, PCS1900_agc:%d, PCS1900_apc:%d, GSM_FT:%d, GSM_ANT:%d ",
             bit(gsm, 0), bit(gsm, 1), bit(gsm, 2), bit(gsm, 3), bit(gsm, 4), bit(gsm, 5), bit(gsm, 6), bit(gsm, 7),
             bit(gsm, 8), bit(gsm, 9), bit(gsm, 10));
    atCmdRespInfoText(cmd->engine, text);
    snprintf(text, sizeof text,
             "LTE_CALIBINFO: LTE_afc:%d, LTE_TDD_agc:%d, LTE_TDD_apc:%d, LTE_FDD_agc:%d, LTE_FDD_apc:%d, "
             "FINAL_LTE:%d, ANT_LTE:%d",
             bit(lte, 0), bit(lte, 1), bit(lte, 2), bit(lte, 4), bit(lte, 5), bit(lte, 8), bit(lte, 9));
    infoOk(cmd, text);
}

} // extern "C"
