// +CACM (the SIM's accumulated call meter) and the network's USSD
// indication. Commands run on "ZV_ATC", answers and the indication on
// "ZUTIHandle".
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'U')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ats_cfw.h"
#include "ats_ss.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_dial_string.h"

// Each +CACM read or set that passes its checks takes a UTI bound to a callback, sends the request
// and returns with the command still open; the callback later ends it with the result. If the
// request is refused on the spot, the handler gives the UTI back and ends the command itself. The
// USSD path is separate: the handler registered by atCfwSsInit saves the option, coding scheme and
// length per SIM in gAtCfwCtx, then has atSsUssdText build the line, with atSsUssdAlphabet
// choosing how the bytes are decoded.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kCmeRadioOff = 49;
constexpr int kCmeExecFailed = 50;
constexpr int kCmeBadParam = 53;
constexpr unsigned kUssdTextBytes = 350;
constexpr unsigned kUcs2MaxBytes = 160;

// A dispatch result other than 1 counts as SIM 0, so callers get 0 or 1.
uint8_t simOf(atCommand_t *cmd) { return zorv_get_sim_by_dispatch(cmd->engine) == 1 ? 1 : 0; }

const CFW_EVENT *cfwOf(const osiEvent_t *event) { return reinterpret_cast<const CFW_EVENT *>(event); }

void cacmGetRspCB(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    const CFW_EVENT *ev = cfwOf(event);
    if (ev->nType != 0)
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(ev->nParam1));
    // nParam1 is an error code in the branch above and the meter here. Its low three bytes are
    // printed lowest first, so 0x030201 reads "010203"; the top byte is dropped.
    const uint32_t acm = ev->nParam1;
    char text[32];
    snprintf(text, sizeof text, "+CACM: \"%02X%02X%02X\"", unsigned(acm & 0xFF), unsigned((acm >> 8) & 0xFF),
             unsigned((acm >> 16) & 0xFF));
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

void cacmSetRspCB(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    const CFW_EVENT *ev = cfwOf(event);
    if (ev->nType != 0)
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(ev->nParam1));
    atCmdRespOK(cmd->engine);
}

void onUssdInd(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    // nParam1 counts as a pointer only when the event's block flag marks it as one; otherwise
    // there is nothing to read or free.
    const bool haveBlock = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0 && ev->nParam1 != 0;
    auto *info = haveBlock ? reinterpret_cast<CFW_SS_USSD_IND_INFO_V2 *>(uintptr_t(ev->nParam1)) : nullptr;
    // Handed over before the type check, so that a failure event's record is released as well. The
    // record is still read below, which depends on the release being deferred.
    if (info != nullptr)
        atMemFreeLater(info);
    if (info == nullptr || ev->nType != 0)
        return;
    // The longest line fits: 13 characters up to the opening quote, 320 of body, 3 after it and a
    // three-digit scheme make 339, plus the NUL.
    auto *text = static_cast<char *>(malloc(kUssdTextBytes));
    if (text == nullptr) {
        ZV_LOG("_onEV_CFW_SS_USSD_IND aucBuffer is NULL");
        return;
    }
    const uint8_t sim = ev->nFlag == 1 ? 1 : 0;
    gAtCfwCtx.sim[sim].ss_info.ussd_option = info->nOption;
    gAtCfwCtx.sim[sim].ss_info.ussd_dcs = info->nDcs;
    gAtCfwCtx.sim[sim].ss_info.ussd_num = info->nStingSize;
    atSsUssdText(info, text, kUssdTextBytes);
    atCmdRespDefUrcText(text);
    free(text);
}

} // namespace

extern "C" {

// The high four bits pick the coding group and, in some groups, the low bits pick the alphabet:
// 0x11 gives 2, 0x44 gives 1, 0x48 gives 2 and 0xF4 gives 1. Groups without a branch here count as
// 7-bit.
uint8_t atSsUssdAlphabet(uint8_t dcs)
{
    const uint8_t group = dcs >> 4;
    if (group == 0x0)
        return 0;
    if (group == 0x1)
        return (dcs & 0x0F) == 1 ? 2 : 0;
    if ((group & 0xC) == 0x4 || group == 0x9) {
        const uint8_t bits = (dcs >> 2) & 3;
        return bits == 1 ? 1 : bits == 2 ? 2 : 0;
    }
    if (group == 0xF)
        return (dcs & 0x04) ? 1 : 0;
    return 0;
}

void atSsUssdText(const CFW_SS_USSD_IND_INFO_V2 *info, char *out, unsigned size)
{
    // The decoded string: 7-bit, 255 bytes give 291 characters; UCS-2, at
    // most 160 bytes give 320 hex digits and the NUL.
    char body[2 * kUcs2MaxBytes + 1] = {};
    static_assert(sizeof body > 255 + 255 / 7, "room for the 7-bit text");
    unsigned n = info->nStingSize < sizeof info->pUsdString ? info->nStingSize : sizeof info->pUsdString;
    switch (atSsUssdAlphabet(info->nDcs)) {
    case 1:
        memcpy(body, info->pUsdString, n);
        body[n] = '\0';
        break;
    case 2:
        // Longer UCS-2 text is cut to its first 160 bytes, because each byte takes two digits in
        // body.
        if (n > kUcs2MaxBytes)
            n = kUcs2MaxBytes;
        cfwBytesToHexStr(info->pUsdString, n, body);
        break;
    default: {
        // A negative count from the decoder becomes an empty string instead of an index before the
        // array.
        const int chars = cfwDecode7Bit(info->pUsdString, n, body);
        body[chars > 0 ? chars : 0] = '\0';
        break;
    }
    }
    // An 8-bit string may hold a NUL or a quote: the text ends at the first NUL.
    snprintf(out, size, "+CUSD: %u, \"%s\" ,%u", unsigned(info->nOption), body, unsigned(info->nDcs));
}

void atCmdHandleCACM(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    switch (cmd->type) {
    case AT_CMD_TEST:
        return atCmdRespOK(cmd->engine);
    case AT_CMD_READ: {
        const uint16_t uti = cfwRequestUTI(cacmGetRspCB, cmd);
        if (uti == CFW_UTI_INVALID)
            return atCmdRespCmeError(cmd->engine, kCmeExecFailed);
        cmd->uti = uti;
        const uint32_t rc = CFW_SimGetACM(uti, CFW_SIM_ID(sim));
        // A non-zero return is taken to mean that no answer will come, so the UTI is released
        // here; otherwise it would stay bound to a finished command.
        if (rc != 0) {
            cfwReleaseUTI(uti);
            atCmdRespCmeError(cmd->engine, atCfwToCmeError(rc));
        }
        return;
    }
    case AT_CMD_SET: {
        // params[0] is read only when exactly one parameter was given; ok then also carries the
        // verdict on that parameter.
        bool ok = cmd->param_count <= 1;
        const char *pin2 = ok && cmd->param_count == 1 ? zorv_atParamDefStr(cmd->params[0], "", &ok) : "";
        // The limit of 8 also keeps the later narrowing of the length to uint8_t lossless.
        if (!ok || strlen(pin2) > 8)
            return atCmdRespCmeError(cmd->engine, kCmeBadParam);
        const uint16_t uti = cfwRequestUTI(cacmSetRspCB, cmd);
        if (uti == CFW_UTI_INVALID)
            return atCmdRespCmeError(cmd->engine, kCmeExecFailed);
        cmd->uti = uti;
        // The PIN2 is never traced.
        const uint32_t rc = CFW_SimSetACM(0, reinterpret_cast<uint8_t *>(const_cast<char *>(pin2)),
                                          uint8_t(strlen(pin2)), uti, CFW_SIM_ID(sim));
        if (rc != 0) {
            cfwReleaseUTI(uti);
            atCmdRespCmeError(cmd->engine, atCfwToCmeError(rc));
        }
        return;
    }
    // Types other than test, read and set end here, so the command still gets an answer.
    default:
        return atCmdRespCmeError(cmd->engine, kCmeRadioOff);
    }
}

void atCfwSsInit(void) { atEventsRegister(EV_CFW_SS_USSD_IND, onUssdInd, 0); }

} // extern "C"
