// The voice-call commands: ATD (voice and supplementary-service strings; the
// packet-data dial strings go to the packet-data group), ATA, ATH, ATO and
// +CLCC. They run on "ZV_ATC"; ATH's answers come back on "ZUTIHandle".
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'C', 'C')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cc.h"
#include "ats_cfw.h"
#include "ats_gprs.h"
#include "ats_ss.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "ppp_serial.h"
#include "zorv_at.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_dial_string.h"
#include "zv_common.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" {
// The audio side and the network light join the system separately; while
// they are absent their steps are skipped (the voice path counts as started).
bool audevStartVoice(void) __attribute__((weak));
bool audevStopVoice(void) __attribute__((weak));
bool audevStopTone(void) __attribute__((weak));
void zv_audio_stop_ring_handler(void) __attribute__((weak));
void zorv_uac_check_recorder_palyer(void) __attribute__((weak));
void zorv_netlight_deal_call_change(uint8_t nSim, uint8_t calling) __attribute__((weak));
}

namespace {

constexpr int kCmeNotAllowed = 3;
constexpr int kCmeNotSupported = 4;
constexpr int kCmeDialTooLong = 26;
constexpr int kCmeBadDialChar = 27;
constexpr int kCmeExecFailed = 50;
constexpr int kCmeNoMemory = 51;
constexpr int kCmeBadParam = 53;
constexpr int kCmeFdnBarred = 266;
constexpr int kCmeSsRefused = 981;
// Longest dial string in characters; the parser's buffer is one larger for the terminator.
constexpr size_t kDialMax = 41;
// Event id of the release answer, the one id that athRspCB accepts.
constexpr uint32_t kEvReleaseRsp = 554;
// State bits from CFW_CcGetCallStatus. ATA tests incoming and waiting as bits, while ATH compares
// with releasing for equality, so it takes that path only when no other call state is present.
constexpr uint8_t kCallStatusIncoming = 4, kCallStatusWaiting = 8, kCallStatusReleasing = 64;

uint8_t simOf(atCommand_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return sim == 1 ? 1 : 0;
}

void netlight(uint8_t sim, uint8_t calling)
{
    if (zorv_netlight_deal_call_change != nullptr)
        zorv_netlight_deal_call_change(sim, calling);
}

// Call audio is refused while a tone plays: a ring-back tone left over
// from a call just hung up ends first.
bool startVoice()
{
    if (audevStopTone != nullptr)
        audevStopTone();
    return audevStartVoice == nullptr || audevStartVoice();
}

void stopVoice()
{
    if (audevStopVoice != nullptr)
        audevStopVoice();
}

// An emergency call is placed a second after its ATD, on a timer of the
// command: a sleep would hold every channel's commands for that second.
constexpr uint32_t kEmergencyDialDelayMs = 1000;
// ATA's OK follows the accepted call by 5 ms, on a timer of the command for
// the same reason.
constexpr uint32_t kAnswerOkDelayMs = 5;

// Holds copies, because the dial number passed to emergencyDialLater is a local of atCmdHandleD
// that is gone when the timer fires.
struct EmergencyDial {
    CFW_DIALNUMBER_V2 dial;
    CFW_CcEmergCateg categ;
    uint8_t sim;
};

// Timer callback that places the emergency call. The host gets OK only after the modem has taken
// the request, and the channel is marked as dialling just before that, with 1 where an ordinary
// dial passes 0. The context is left for async_ctx_destroy to free.
void emergencyDialNow(atCommand_t *cmd)
{
    auto *e = static_cast<EmergencyDial *>(cmd->async_ctx);
    if (e == nullptr)
        return atCmdRespCmeError(cmd->engine, kCmeExecFailed);
    uint8_t index = 0;
    const uint32_t rc = CFW_CcEmcDialEx_V2(e->dial.pDialNumber, e->dial.nDialNumberSize, &index, e->categ,
                                           CFW_SIM_ID(e->sim));
    if (rc != 0)
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(rc));
    atCfwCcSetDialing(cmd->engine, 1);
    atCmdRespOK(cmd->engine);
}

void answeredOk(atCommand_t *cmd) { atCmdRespOK(cmd->engine); }

void emergencyDialLater(atCommand_t *cmd, uint8_t sim, const CFW_DIALNUMBER_V2 &dial, CFW_CcEmergCateg categ)
{
    auto *e = static_cast<EmergencyDial *>(calloc(1, sizeof(EmergencyDial)));
    if (e == nullptr)
        return atCmdRespCmeError(cmd->engine, kCmeNoMemory);
    e->dial = dial;
    e->categ = categ;
    e->sim = sim;
    // From here the command owns the context, so it is not freed in this function, not even when
    // the timer cannot be set.
    cmd->async_ctx = e;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    if (!zorv_at_set_timeout_cb(cmd->engine, kEmergencyDialDelayMs, emergencyDialNow))
        atCmdRespCmeError(cmd->engine, kCmeExecFailed);
}

// The ordinary voice dial of a parsed string (emergency numbers first).
void voiceDial(atCommand_t *cmd, uint8_t sim, CFW_DIALNUMBER_V2 *dial)
{
    if (!atCfwCcIsDialPermitted(cmd->engine))
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    const uint8_t *bcd = dial->pDialNumber;
    const uint8_t len = dial->nDialNumberSize;
    CFW_CcEmergCateg categ = {0, 0};
    bool emergency = false;
    // The network's list is tried first because it alone supplies a service category; the SIM's
    // list and the built-in lists leave the category at 0/0. Which built-in list applies depends
    // on the SIM status, with 1 and 2 selecting the one for use with a SIM.
    if (zv_model_feature_ctx.volte_enabled && AT_FindEmgServCatg(bcd, len, sim, &categ))
        emergency = true;
    else if (atCcIsSimCardEmcNum(bcd, len, sim))
        emergency = true;
    else {
        const CFW_SIM_STATUS status = CFW_GetSimStatus(CFW_SIM_ID(sim));
        emergency = (status == 1 || status == 2) ? _isSimEmcNum(bcd, len) : _isNoSimEmcNum(bcd, len);
    }
    // Emergency calls leave here, ahead of the LTE and fixed-dialling checks, so neither can block
    // them.
    if (emergency) {
        ZV_LOG("emergency dial, categ %d/0x%x", categ.emerg_categ_present, categ.emerg_categ_value);
        return emergencyDialLater(cmd, sim, *dial, categ);
    }
    // LTE only without IMS has no path for a voice call: the dial is refused
    // rather than answered OK for a call that never starts.
    if (CFW_NWGetRat(CFW_SIM_ID(sim)) == 4 && !gAtCfwCtx.cc.ims_call && !zv_model_feature_ctx.volte_enabled) {
        ZV_LOG("LTE only & VoLTE disable,no call");
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    }
    if (atFDNProhibit(bcd, len, dial->nType, sim))
        return atCmdRespCmeError(cmd->engine, kCmeFdnBarred);
    // A return of 0 means only that the request was taken. How the call went arrives later as
    // EV_CFW_CC_INITIATE_SPEECH_CALL_RSP.
    const uint32_t rc = CFW_CcInitiateSpeechCall_V2(dial, cfwRequestNoWaitUTI(), CFW_SIM_ID(sim));
    if (rc != 0) {
        ZV_LOG("dial refused 0x%x", (unsigned)rc);
        const int code = rc == 0x10000001u ? kCmeBadDialChar : rc == 0x10000005u ? kCmeNotAllowed : kCmeExecFailed;
        return atCmdRespCmeError(cmd->engine, code);
    }
    // OK is written as a plain text line, then the channel is marked as dialling, and only then
    // does the command end. atCmdRespFinish adds no second result.
    atCmdRespInfoText(cmd->engine, "OK");
    atCfwCcSetDialing(cmd->engine, 0);
    atCmdRespFinish(cmd->engine);
}

// ATH's wait for the release answers of the calls it ends.
struct AthCtx {
    // Answers still to come; athRspCB ends the command when it reaches 0.
    int remaining;
};

// Common end of a completed ATH. It gives back the command's UTI, so it must run once per command
// and the final response has to follow straight after it.
void athFinish(atCommand_t *cmd, uint8_t sim)
{
    stopVoice();
    if (zorv_uac_check_recorder_palyer != nullptr)
        zorv_uac_check_recorder_palyer();
    atCfwCcSetOffline();
    netlight(sim, 0);
    cfwReleaseUTI(cmd->uti);
}

// Runs once for each release answer, with the command as context. Until the last answer is in, it
// returns without a response and keeps the UTI. With two calls, the first answer lowers the count
// to 1 and returns; the second lowers it to 0 and sends OK.
void athRspCB(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<atCommand_t *>(ctx);
    const auto *ev = reinterpret_cast<const CFW_EVENT *>(event);
    const uint8_t sim = ev->nFlag < 2 ? ev->nFlag : 0;
    if (ev->nEventId != kEvReleaseRsp) {
        cfwReleaseUTI(cmd->uti);
        return atCmdRespCmeError(cmd->engine, 0);
    }
    if (pAT_CC_RELEASE_CALL_RSP_CB != nullptr)
        pAT_CC_RELEASE_CALL_RSP_CB(event);
    // The local ring-back ends with the first answer. The flag is cleared too, because the timer's
    // callback re-arms itself while it is set.
    gAtCfwCtx.cc.alert_flag = 0;
    if (gAtCfwCtx.cc.alert_timer != nullptr)
        osiTimerStop(gAtCfwCtx.cc.alert_timer);
    auto *ath = static_cast<AthCtx *>(cmd->async_ctx);
    if (ath != nullptr && ath->remaining > 0)
        ath->remaining--;
    const int remaining = ath != nullptr ? ath->remaining : 0;
    if (ev->nType == 0x10 || ev->nType == 0x20) {
        if (remaining > 0)
            return;
        gAtCfwCtx.sim[sim].cc_sounder = 0;
        atCmdRespSimUrcText(sim, "+CIEV: \"SOUNDER\",0");
        athFinish(cmd, sim);
        return atCmdRespOK(cmd->engine);
    }
    if (ev->nType == 0xF0) {
        generateCeerRCCode(ev->nParam1);
        // This second parameter ends the command with OK at once, without waiting for the
        // remaining answers, although the event type is that of a failure.
        if (ev->nParam2 == 0x10008) {
            athFinish(cmd, sim);
            return atCmdRespOK(cmd->engine);
        }
        if (remaining > 0)
            return;
        athFinish(cmd, sim);
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(ev->nParam1));
    }
    // For any other type the command ends with an error, and the audio and online state are left
    // as they are.
    cfwReleaseUTI(cmd->uti);
    atCmdRespCmeError(cmd->engine, atCfwToCmeError(ev->nParam1));
}

bool isSetOrExe(atCommand_t *cmd) { return cmd->type == AT_CMD_SET || cmd->type == AT_CMD_EXE; }

// An optional single parameter that must be 0 (ATH0, ATO0).
bool zeroOrNothing(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_EXE || cmd->param_count == 0)
        return true;
    bool ok = cmd->param_count == 1;
    // With a wrong parameter count, v is set to 1 so that the test below fails without reading
    // params[0].
    const uint32_t v = ok ? zorv_atParamUintInRange(cmd->params[0], 0, 0, &ok) : 1;
    return ok && v == 0;
}

} // namespace

extern "C" {

// Splits a dial string into number, type, CLIR choice and DTMF digits. It returns 0 or a CME code;
// after an error out may be partly filled and must not be used. The order matters: the CLIR suffix
// is cut off before the extension is split, so "123p45I" gives number "123", extension "45" and
// CLIR 1.
int atCcParseDialString(const char *text, uint8_t defaultClir, uint8_t defaultType, atCcDialString_t *out)
{
    memset(out, 0, sizeof *out);
    size_t n = strlen(text);
    if (n > kDialMax)
        return kCmeBadParam;
    char number[kDialMax + 1];
    memcpy(number, text, n + 1);
    // CLIR suffix: a final 'I' invokes, a final 'i' (also before a final 'I') suppresses.
    uint8_t clir = defaultClir;
    if (n > 0 && number[n - 1] == 'I') {
        clir = 1;
        out->clir_given = true;
        number[--n] = '\0';
    }
    // Tested after the 'I' was cut off, so it wins when both are present: "123iI" ends with CLIR
    // 2, "123I" with 1.
    if (n > 0 && number[n - 1] == 'i') {
        clir = 2;
        out->clir_given = true;
        number[--n] = '\0';
    }
    // DTMF extension after the first 'p', or else the first 'P'.
    char *p = strchr(number, 'p');
    // A lower-case 'p' is preferred wherever it stands. In "1P2p3" the extension is "3" and the
    // number part stays "1P2".
    if (p == nullptr)
        p = strchr(number, 'P');
    if (p != nullptr) {
        const size_t ext = strlen(p + 1);
        memcpy(out->extension, p + 1, ext + 1);
        out->extension_len = uint8_t(ext);
        *p = '\0';
        n = size_t(p - number);
    }
    // International prefix; "000" stays whole.
    const char *digits = number;
    uint8_t type = defaultType;
    // The prefix is replaced by the type: "+4912" and "004912" both become "4912" with type 145.
    // Without a prefix the caller's default type stays.
    if (digits[0] == '+') {
        digits++;
        type = 145;
    } else if (strncmp(digits, "00", 2) == 0 && strcmp(digits, "000") != 0) {
        digits += 2;
        type = 145;
    }
    const size_t dn = strlen(digits);
    memcpy(out->digits, digits, dn + 1);
    if (dn == 0)
        return kCmeBadDialChar;
    // Two digits share an octet and an odd one takes its own, so 41 digits need 21 octets. The
    // check must come before the conversion, which writes into the array.
    if ((dn + 1) / 2 > sizeof out->dial.pDialNumber)
        return kCmeDialTooLong;
    const int bytes = cfwDialStringToBcd(digits, unsigned(dn), out->dial.pDialNumber);
    if (bytes < 0)
        return kCmeBadDialChar;
    out->dial.nDialNumberSize = uint8_t(bytes);
    out->dial.nType = type;
    out->dial.nClir = clir;
    return 0;
}

// Handles ATD in a fixed order: radio state, command form, packet-data strings, parsing,
// supplementary-service strings, then the voice dial. A service string must therefore also pass
// the dial parser before it is recognised.
void atCmdHandleD(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(sim)) != 0)
        return atCmdRespCmeError(cmd->engine, kCmeExecFailed);
    if (mode == CFW_DISABLE_COMM)
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    if (!isSetOrExe(cmd))
        return atCmdRespCmeError(cmd->engine, kCmeNotSupported);
    if (cmd->type != AT_CMD_SET || cmd->param_count != 1 || cmd->params[0] == nullptr)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    const char *text = cmd->params[0]->value;
    if (strlen(text) > kDialMax)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    // Comes before the 'T' is skipped and before the parser, so a packet-data string reaches its
    // own handler unchanged.
    if (atGprsIsPacketDialString(text))
        return atGprsPacketDial(cmd, text);
    // V.250's tone-dialling modifier, which hosts put first ("ATDT123;"),
    // means nothing on a cellular call: it is skipped.
    if (text[0] == 'T' || text[0] == 't')
        text++;
    const atSimSetting_t &set = gAtSetting.sim[sim];
    auto *parsed = static_cast<atCcDialString_t *>(calloc(1, sizeof(atCcDialString_t)));
    if (parsed == nullptr)
        return atCmdRespCmeError(cmd->engine, kCmeNoMemory);
    const int err = atCcParseDialString(text, set.clir, gAtSetting.csta, parsed);
    if (err != 0) {
        free(parsed);
        return atCmdRespCmeError(cmd->engine, err);
    }
    if (gAtSetting.smsmode == 0 && audevStopTone != nullptr)
        audevStopTone();
    gAtCfwCtx.cc.last_dail_present = 1;
    // Stored before the dial is attempted, so refused dials and service strings also replace the
    // last number.
    gAtCfwCtx.cc.last_dial = parsed->dial;
    if (AT_IsSSString(text, sim)) {
        at_ss_parsing_string_req_struct req = {};
        const size_t n = strlen(text);
        memcpy(req.input, text, n);
        req.length = uint8_t(n);
        const bool ok = AT_SS_Adaption_ParseStringREQ(&req, cfwRequestNoWaitUTI(), sim);
        free(parsed);
        // OK tells the host that the service request was taken; its outcome is not awaited here.
        return ok ? atCmdRespOK(cmd->engine) : atCmdRespCmeError(cmd->engine, kCmeSsRefused);
    }
    // Must be in place before the dial, because the handler of the modem's answer reads the length
    // to decide whether digits are to be sent. An empty extension also clears what an earlier call
    // left.
    memcpy(gAtCfwCtx.cc.extension, parsed->extension, sizeof gAtCfwCtx.cc.extension);
    gAtCfwCtx.cc.extension_len = parsed->extension_len;
    gAtCfwCtx.cc.extension_pos = 0;
    // Copied to the stack so that the parsed string can be freed before voiceDial, which has many
    // ways to return.
    CFW_DIALNUMBER_V2 dial = parsed->dial;
    free(parsed);
    voiceDial(cmd, sim, &dial);
}

// Answers a ringing or waiting call. The ring sound stops first, then the audio path starts, and
// only then is the call accepted; if audio cannot start, the command is refused and the modem is
// not told to accept.
void atCmdHandleA(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (!atCfwCcIsPermitted(cmd->engine) || !isSetOrExe(cmd))
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    if (cmd->param_count != 0)
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    const uint32_t status = CFW_CcGetCallStatus(CFW_SIM_ID(sim));
    if ((status & (kCallStatusIncoming | kCallStatusWaiting)) == 0)
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    if (zv_audio_stop_ring_handler != nullptr)
        zv_audio_stop_ring_handler();
    if (!startVoice())
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    const uint32_t rc = CFW_CcAcceptSpeechCall(CFW_SIM_ID(sim));
    if (rc != 0) {
        // The audio just started is stopped again only if no call remains, since another call may
        // be using it.
        if (AT_CC_GetCCCount(sim) == 0)
            stopVoice();
        return atCmdRespCmeError(cmd->engine, atCfwToCmeError(rc));
    }
    atCfwCcSetOnline(cmd->engine);
    netlight(sim, 1);
    // OK follows the accept by 5 ms on a timer of the command; without a
    // timer it goes at once (the call is answered either way).
    if (!zorv_at_set_timeout_cb(cmd->engine, kAnswerOkDelayMs, answeredOk))
        atCmdRespOK(cmd->engine);
}

void atCmdHandleH(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (!isSetOrExe(cmd))
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    if (!zeroOrNothing(cmd))
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    // In PPP mode ATH ends the data connection and does not touch voice calls, so this test comes
    // before the call checks.
    if (atDataIsPPPMode(cmd->engine)) {
        if (zorv_ppp_serial_hangup(cmd->engine, 1) != 0)
            return atCmdRespCmeError(cmd->engine, kCmeBadParam);
        return atCmdRespOK(cmd->engine);
    }
    if (!atCfwCcIsPermitted(cmd->engine))
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    const uint32_t status = CFW_CcGetCallStatus(CFW_SIM_ID(sim));
    // With nothing to hang up the answer is OK, so a host can send ATH without knowing the call
    // state.
    if (status == 0)
        return atCmdRespOK(cmd->engine);
    if (status == kCallStatusReleasing) {
        atCfwCcSetOffline();
        netlight(sim, 0);
        return atCmdRespOK(cmd->engine);
    }
    auto *ath = static_cast<AthCtx *>(calloc(1, sizeof(AthCtx)));
    if (ath == nullptr)
        return atCmdRespCmeError(cmd->engine, kCmeNoMemory);
    // Counted before the release is requested, because the calls disappear from the modem's table
    // as they end.
    ath->remaining = AT_CC_GetCCCount(sim);
    // A context left on the command is destroyed through its own function before the pointer is
    // replaced, or it would leak.
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = ath;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    const uint16_t uti = cfwRequestUTIEx(athRspCB, cmd, atEngineGetThreadId(), false);
    if (uti == CFW_UTI_INVALID)
        return atCmdRespCmeError(cmd->engine, kCmeExecFailed);
    // athRspCB and athFinish give the UTI back through the command, so it is stored before the
    // release request goes out.
    cmd->uti = uti;
    const uint32_t rc = CFW_CcReleaseCall_V2(uti, CFW_SIM_ID(sim));
    if (rc != 0) {
        // A refused request brings no answer, so athRspCB will not run and the UTI has to be given
        // back here.
        cfwReleaseUTI(uti);
        atCmdRespCmeError(cmd->engine, atCfwToCmeError(rc));
    }
}

void atCmdHandleO(atCommand_t *cmd)
{
    if (!isSetOrExe(cmd) || !zeroOrNothing(cmd))
        return atCmdRespCmeError(cmd->engine, kCmeBadParam);
    // Only a channel that escaped from data mode has something to resume; in any other mode ATO is
    // refused.
    if (zorv_dispatch_get_mode(cmd->engine) == ZV_DATA_MODE_DATA_ESCAPE) {
        // The resume writes CONNECT once the channel is back online; that is
        // this command's final result, so the command ends with it.
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_RESUME, cmd->engine);
        return atCmdRespFinish(cmd->engine);
    }
    atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
}

void atCmdHandleCLCC(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_EXE)
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    auto *calls = static_cast<CFW_CC_CURRENT_CALL_INFO *>(calloc(7, sizeof(CFW_CC_CURRENT_CALL_INFO)));
    if (calls == nullptr)
        return atCmdRespCmeError(cmd->engine, kCmeNoMemory);
    uint8_t count = 0;
    const uint32_t rc = CFW_CcGetCurrentCall(calls, &count, CFW_SIM_ID(simOf(cmd)));
    // 0x10000020 is accepted as an empty list: the loop condition prints nothing and the command
    // ends with OK. Other failures give an error.
    if (rc != 0 && rc != 0x10000020u) {
        free(calls);
        return atCmdRespCmeError(cmd->engine, kCmeNotAllowed);
    }
    for (uint8_t i = 0; rc == 0 && i < count && i < 7; i++) {
        const CFW_CC_CURRENT_CALL_INFO &c = calls[i];
        char number[44];
        atCcCallNumberText(&c, number);
        char text[96];
        // Status 8 is printed as 2; the other states go out as the modem gives them.
        snprintf(text, sizeof text, "+CLCC: %d,%d,%d,%d,%d,\"%s\",%d", c.idx, c.direction, c.status == 8 ? 2 : c.status,
                 c.mode, c.multiparty ? 1 : 0, number, c.dialNumber.nType);
        atCmdRespInfoText(cmd->engine, text);
    }
    free(calls);
    atCmdRespOK(cmd->engine);
}

} // extern "C"
