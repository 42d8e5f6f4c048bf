// The modem's call-control events on the AT event thread: an incoming call
// (RING, +CLIP and the other indications, the ring timer and automatic
// answer by S0), the outgoing call's answer with the dialled DTMF digits,
// alerting with a local ring-back tone, audio, release with its +CEER text,
// supplementary-service notices and DTMF detection; and what the dial
// command and the open API share: the emergency-number lists, fixed
// dialling and the open API's call reports.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'C', 'E')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cc.h"
#include "zv_sms.h"
#include "ats_cfw.h"
#include "ats_nw.h"
#include "ats_sim.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_dial_string.h"
#include "zv_common.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

extern "C" {
// Parts that join the system separately (audio, USB audio, the network
// light, the SMS trusted-number list); absent, their steps are skipped.
bool audevStartVoice(void) __attribute__((weak));
// A weak function that is not linked in has a null address, so each call below is preceded by a
// test of the name against nullptr; calling without the test would jump to address zero.
bool audevStopVoice(void) __attribute__((weak));
bool audevPlayTone(uint8_t tone, uint32_t duration) __attribute__((weak));
bool audevStopTone(void) __attribute__((weak));
void zv_audio_start_ring_handler(void) __attribute__((weak));
void zv_audio_stop_ring_handler(void) __attribute__((weak));
void auSetKtdetectCB(void (*cb)(const osiEvent_t *event)) __attribute__((weak));
bool auIsKTDetectEnable(void) __attribute__((weak));
void zv_uac_recorder_process(bool media) __attribute__((weak));
void zorv_uac_check_recorder_palyer(void) __attribute__((weak));
void zorv_netlight_deal_call_change(uint8_t nSim, uint8_t calling) __attribute__((weak));

// Every call hands over a pointer to a local variable of the caller (a zv_vc_info_s, or a uint32_t
// reason for AT_CC_VC_NOCARRIER_IND), so the handler must copy whatever it wants to keep before it
// returns.
zv_vc_event_handler_t zv_voice_call_callback = nullptr;
// One-shot flag: while it is 1, the next hold/multiparty response stops the call audio and clears
// it.
uint8_t gCcCallHoldEmcCallOn = 0;
// Last snapshot of the modem's call table for each SIM. A release report does not refresh it, so
// the details of a call that has just ended can still be found here.
zorv_callinfo_t zorv_callinfo[2] = {};
// Optional observers, null until set. Handlers run them with the raw event before touching it, so
// a hook sees payload blocks that have not yet been given up for freeing; the audio-restart
// handler is the exception and runs its hook last.
atCcEventHook_t pAT_CC_SPEECH_CALL_IND_CB, pAT_CC_RELEASE_CALL_IND_CB, pAT_CC_PROGRESS_IND_CB, pAT_CC_ERROR_IND_CB,
    pAT_CC_CALL_INFO_IND_CB, pAT_CC_CRSSINFO_IND_CB, pAT_CC_AUDIOON_IND_CB, pAT_CC_ALERT_IND_CB,
    pAT_CC_CALL_PATH_IND_CB, pAT_CC_CALL_TI_ASSIGNED_IND_CB, pAT_CC_AUDIO_RESTART_IND_CB,
    pAT_CC_INITIATE_SPEECH_CALL_RSP_CB, pAT_CC_ACCEPT_SPEECH_CALL_RSP_CB, pAT_CC_CALL_HOLD_MULTIPARTY_RSP_CB,
    pAT_CC_RELEASE_CALL_RSP_CB;
}

namespace {

constexpr uint32_t kRingPeriodMs = 5000;
constexpr uint32_t kAlertPeriodMs = 5000;
constexpr uint32_t kExtensionDelayMs = 2000;
constexpr uint32_t kExtensionStepMs = 100;
constexpr uint8_t kDialTone = 16;
constexpr uint32_t kDialToneMs = 1000;
// Value meaning that a notification field holds no code; such fields produce no text.
constexpr uint8_t kNoCode = 255;

zorv_tonedet_cb_t gToneDetCb = nullptr;
// The calling record of the incoming call as the modem sends it: the
// current-call record up to the first 30 bytes of its URI.
constexpr size_t kSpeechIndBytes = 59;

// Built-in emergency numbers (BCD, 0xFF filler), 20 entries each.
struct EccList {
    uint8_t num[20][2];
};
constexpr EccList kEccWithSim = {{{0x19, 0xF1}, {0x11, 0xF2}}};
constexpr EccList kEccNoSim = {
    {{0x19, 0xF1}, {0x11, 0xF2}, {0x00, 0xFF}, {0x80, 0xFF}, {0x11, 0xF0}, {0x99, 0xF9}, {0x11, 0xF8}, {0x11, 0xF9}}};

// Looks a BCD number up in a built-in list. Lengths other than one or two octets cannot match, and
// a two-octet number must equal both octets of an entry.
bool inList(const EccList &list, const uint8_t *bcd, uint8_t len)
{
    if (bcd == nullptr || (len != 2 && len != 1))
        return false;
    for (const auto &e : list.num) {
        if (e[0] == 0xFF && e[1] == 0xFF)
            continue;
        if (len == 2 && e[0] == bcd[0] && e[1] == bcd[1])
            return true;
        // One-byte numbers: "00" and "08".
        if (len == 1 && (bcd[0] == 0x00 || bcd[0] == 0x80) && e[0] == bcd[0] && e[1] == 0xFF)
            return true;
    }
    return false;
}

CFW_SIM_ID simId(uint8_t sim) { return CFW_SIM_ID(sim); }

void urc(uint8_t sim, const char *text) { atCmdRespSimUrcText(sim, text); }

void netlight(uint8_t sim, uint8_t calling)
{
    if (zorv_netlight_deal_call_change != nullptr)
        zorv_netlight_deal_call_change(sim, calling);
}

void stopVoice()
{
    if (audevStopVoice != nullptr)
        audevStopVoice();
}

// Call audio is refused while a tone plays: a ring-back tone left over
// from a call just hung up ends first.
bool startVoice()
{
    if (audevStopTone != nullptr)
        audevStopTone();
    // With no audio part linked in, the voice path counts as started, so automatic answer still
    // accepts the call.
    return audevStartVoice == nullptr || audevStartVoice();
}

void dialTone()
{
    if (audevPlayTone != nullptr)
        audevPlayTone(kDialTone, kDialToneMs);
}

void sounder(uint8_t sim, uint8_t on)
{
    // The stored state and the +CIEV text change together here, so that the context agrees with
    // what the host was last told.
    gAtCfwCtx.sim[sim].cc_sounder = on;
    urc(sim, on ? "+CIEV: \"SOUNDER\",1" : "+CIEV: \"SOUNDER\",0");
}

void runHook(atCcEventHook_t hook, const osiEvent_t *event)
{
    if (hook != nullptr)
        hook(event);
}

// Modem events travel through the thread queue as osiEvent_t. Both types read the same bytes, so
// their layouts must stay in step.
const CFW_EVENT *cfwOf(const osiEvent_t *event) { return reinterpret_cast<const CFW_EVENT *>(event); }

// A flag other than 1 counts as SIM 0, so the result can index the two-entry per-SIM arrays
// without a further check.
uint8_t simOfEvent(const osiEvent_t *event) { return cfwOf(event)->nFlag == 1 ? 1 : 0; }

void prvAlertStop()
{
    // Clearing the flag matters as well as stopping the timer: prvAlertTimerCB tests it before
    // playing or re-arming, so an expiry that is still delivered ends the cycle there.
    gAtCfwCtx.cc.alert_flag = 0;
    if (gAtCfwCtx.cc.alert_timer != nullptr)
        osiTimerStop(gAtCfwCtx.cc.alert_timer);
}

void prvAlertTimerCB(void *)
{
    // The timer is started afresh on each expiry instead of running periodically, so returning
    // here is enough to end the ring-back. While it runs, a 1000 ms tone is requested every 5000
    // ms, which leaves about four seconds of silence between tones.
    if (!gAtCfwCtx.cc.alert_flag)
        return;
    dialTone();
    osiTimerStart(gAtCfwCtx.cc.alert_timer, kAlertPeriodMs);
}

// Auto-answer by S0 once the call rang that many times.
bool checkAutoAnswer(uint8_t sim)
{
    const uint8_t s0 = gAtSetting.sim[sim].s0;
    // S0 of 0 turns automatic answer off. The count is 0 at the incoming indication and grows by
    // one per 5 s timer expiry, so S0=2 fails the test at 0 s and 5 s and answers at 10 s. A true
    // result tells both callers to leave the ring timer unarmed.
    if (s0 == 0 || gAtCfwCtx.sim[sim].ring_count < s0)
        return false;
    ZV_LOG("auto answer sim%d after %d rings", sim, gAtCfwCtx.sim[sim].ring_count);
    if (zv_audio_stop_ring_handler != nullptr)
        zv_audio_stop_ring_handler();
    // Audio must be up before the call is accepted; if the voice path does not start, no accept
    // goes to the modem.
    if (startVoice())
        CFW_CcAcceptSpeechCall(simId(sim));
    return true;
}

void ringTimeout(void *ctx)
{
    // The SIM number itself was stored in the context pointer by atCfwCcInit, so there is nothing
    // to dereference or free.
    const uint8_t sim = uint8_t(uintptr_t(ctx));
    // Bits 4 and 8 are the incoming and waiting states. Once neither is set the call was answered
    // or has gone, and returning without re-arming ends the ring cycle.
    if ((CFW_CcGetCallStatus(simId(sim)) & (4 | 8)) == 0)
        return;
    gAtCfwCtx.sim[sim].ring_count++;
    // The answer check comes before the re-arm and the ring sound, so a call answered on this
    // expiry does not start ringing again.
    if (checkAutoAnswer(sim))
        return;
    osiTimerStart(gAtCfwCtx.sim[sim].ring_timer, kRingPeriodMs);
    if (zv_audio_start_ring_handler != nullptr)
        zv_audio_start_ring_handler();
}

void stopRingTimer(uint8_t sim)
{
    if (gAtCfwCtx.sim[sim].ring_timer != nullptr)
        osiTimerStop(gAtCfwCtx.sim[sim].ring_timer);
}

// The DTMF digits typed after 'p': 100 ms on, 100 ms off.
void sendExtension(void *)
{
    auto &cc = gAtCfwCtx.cc;
    // Without a dialling channel there is nobody to finish the dial for, and a length of 0 is how
    // dialFailedStep cancels digits that are still waiting. In both cases the timer is not
    // re-armed.
    zv_dispatch *engine = atCfwDialingEngine();
    if (engine == nullptr || cc.extension_len == 0)
        return;
    const uint8_t sim = uint8_t(zorv_get_sim_by_dispatch(engine) == 1 ? 1 : 0);
    // The position counts half steps: an even one starts digit position/2, an odd one stops it.
    // Three digits use positions 0 to 5, so tones start at 0, 2 and 4 and stop at 1, 3 and 5; the
    // next expiry finds 6, equal to 2*3, and goes on to finish.
    if (cc.extension_pos < 2 * cc.extension_len) {
        if (cc.extension_pos % 2 == 0)
            CFW_CcPlayTone(int8_t(cc.extension[cc.extension_pos / 2]), simId(sim));
        else
            CFW_CcStopTone(simId(sim));
        cc.extension_pos++;
        osiTimerStart(cc.extension_timer, kExtensionStepMs);
        return;
    }
    // Both counters are cleared before the dial is declared finished, so a later call cannot send
    // the same digits again.
    cc.extension_len = 0;
    cc.extension_pos = 0;
    atCfwCcDailFinished();
}

// Steps after a successful dial answer. With DTMF digits pending, the dial is not finished yet:
// the timer waits 2 s, then sendExtension plays the digits and calls atCfwCcDailFinished itself.
// Without digits the dial finishes at once.
void dialFinishedStep(uint8_t sim)
{
    if (gAtCfwCtx.cc.extension_len != 0 && gAtCfwCtx.cc.extension_timer != nullptr)
        osiTimerStart(gAtCfwCtx.cc.extension_timer, kExtensionDelayMs);
    else
        atCfwCcDailFinished();
    netlight(sim, 1);
}

// Steps after a failed dial. Pending digits are dropped first. If another call is still up on this
// SIM, only the dialling state ends; going offline and switching the light off are kept for when
// no call is left.
void dialFailedStep(uint8_t sim)
{
    gAtCfwCtx.cc.extension_len = 0;
    if (AT_CC_GetCCCount(sim) > 0) {
        atCfwCcDailFinished();
    } else {
        atCfwCcSetOffline();
        netlight(sim, 0);
    }
}

// Reduces the modem's release cause to the reasons 1 to 5 given to the open API. This grouping is
// independent of the one in generateCeerRCCode: causes 0 and 18 share reason 1 here but give
// result codes 3 and 6 there, so a change in one does not carry over to the other.
uint32_t releaseReason(uint32_t cause)
{
    switch (cause) {
    case 0:
    case 18:
    case 19:
    case 27:
    case 102:
        return 1;
    case 16:
        return 2;
    case 17:
    case 44:
        return 3;
    case 31:
        return 4;
    default:
        return 5;
    }
}

// ---- events ----

void onSpeechCallInd(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    const uint8_t sim = simOfEvent(event);
    runHook(pAT_CC_SPEECH_CALL_IND_CB, event);
    const auto *block = reinterpret_cast<const uint8_t *>(uintptr_t(ev->nParam1));
    // nParam1 is a pointer only when the RPC flags mark it as a block. Otherwise it is a plain
    // number that must be neither read through nor freed.
    const bool haveBlock = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0 && block != nullptr;
    if (ev->nType != 0 || !haveBlock) {
        atMemFreeLater(haveBlock ? const_cast<uint8_t *>(block) : nullptr);
        return;
    }
    // The copy below reads the block after this call and relies on the free being deferred, so the
    // copy must stay in the same run of the handler.
    atMemFreeLater(const_cast<uint8_t *>(block));
    // Zeroed first because the event fills only the first 59 bytes; the rest of the record,
    // including the tail of the URI, must read as empty.
    CFW_CC_CURRENT_CALL_INFO call = {};
    memcpy(&call, block, kSpeechIndBytes);
    if (zv_audio_start_ring_handler != nullptr)
        zv_audio_start_ring_handler();
    // Reset before checkAutoAnswer runs, or rings counted for an earlier call would make this one
    // be answered too soon.
    gAtCfwCtx.sim[sim].ring_count = 0;
    atCmdRingInd(sim);
    char number[44];
    atCcCallNumberText(&call, number);
    uint8_t type = call.dialNumber.nType;
    // A number taken from the URI arrives without BCD digits, so its type is worked out from the
    // text: "+4912" or "004912" gives 145 (international), "0171" gives 129 (unknown).
    if (call.dialNumber.nSize == 0 && number[0] != '\0')
        type = (number[0] == '+' || strncmp(number, "00", 2) == 0) ? 145 : 129;
    // An unlisted caller is rejected here, after RING but ahead of the +CLIP text, the open API's
    // report and the arming of the ring timer.
    if (!zorv_trust_num_check(sim, number, true)) {
        ZV_LOG("not trust num");
        CFW_CcRejectCall(simId(sim));
        return;
    }
    const atSimSetting_t &set = gAtSetting.sim[sim];
    const uint8_t code = kNoCode; // the record carries no notification code
    char text[96];
    if (set.cssi && code != kNoCode) {
        snprintf(text, sizeof text, sim == 1 ? "+CSSIDS: %d" : "+CSSI: %d", code);
        urc(sim, text);
    }
    if (set.cssu && code != kNoCode) {
        snprintf(text, sizeof text, sim == 1 ? "+CSSUDS: %d" : "+CSSU: %d", code);
        urc(sim, text);
    }
    if (set.ccwa && code != kNoCode) {
        snprintf(text, sizeof text, sim == 1 ? "+CCWADS: \"%s\",%d,1" : "+CCWA: \"%s\",%d,1", number, type);
        urc(sim, text);
    }
    if (set.clip) {
        // The second SIM uses names ending in DS, so that a host reading one stream can tell which
        // SIM a line belongs to. The supplementary-service texts follow the same scheme.
        snprintf(text, sizeof text, sim == 1 ? "+CLIPDS: \"%s\",%d,,0,,%d" : "+CLIP: \"%s\",%d,,0,,%d", number, type,
                 0);
        urc(sim, text);
    }
    // The modem numbers calls from 1, while zorv_update_callinfo takes an index from 0 and adds
    // the one back when it searches. Call 2 is passed as 1; an index of 0 stays 0 instead of
    // wrapping to 255.
    const uint8_t index = call.idx > 0 ? uint8_t(call.idx - 1) : 0;
    zorv_update_callinfo(sim, index, set.ccwa ? 5 : 4);
    netlight(sim, 1);
    // A second call can arrive while the timer still runs for the first, so it is stopped before
    // being armed again for a full 5 s period.
    stopRingTimer(sim);
    if (!checkAutoAnswer(sim) && gAtCfwCtx.sim[sim].ring_timer != nullptr)
        osiTimerStart(gAtCfwCtx.sim[sim].ring_timer, kRingPeriodMs);
}

void onReleaseCallInd(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    const uint8_t sim = simOfEvent(event);
    runHook(pAT_CC_RELEASE_CALL_IND_CB, event);
    if (ev->nType != 0)
        return;
    stopRingTimer(sim);
    // Audio, sounder and light belong to the SIM rather than to one call, so they are kept while
    // another call remains, for example when one of two calls ends.
    if (AT_CC_GetCCCount(sim) == 0) {
        netlight(sim, 0);
        sounder(sim, 0);
        stopVoice();
    }
    prvAlertStop();
    // Status 6 keeps the old snapshot, which is how the report can still carry the number of the
    // call that ended. This report goes out before the AT_CC_VC_NOCARRIER_IND below, which carries
    // the reason.
    zorv_update_callinfo(sim, ev->nParam1 > 0 ? uint8_t(ev->nParam1 - 1) : 0, 6);
    generateCeerRCCode(ev->nParam2);
    atCfwCcSetOffline();
    if (zv_voice_call_callback != nullptr) {
        uint32_t reason = releaseReason(ev->nParam2);
        zv_voice_call_callback(sim, AT_CC_VC_NOCARRIER_IND, &reason);
    }
    if (zorv_uac_check_recorder_palyer != nullptr)
        zorv_uac_check_recorder_palyer();
}

void onProgressOrInfoInd(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    // Two event ids share this handler; the id decides which hook runs, and the +CIEV text is the
    // same for both.
    runHook(ev->nEventId == EV_CFW_CC_PROGRESS_IND ? pAT_CC_PROGRESS_IND_CB : pAT_CC_CALL_INFO_IND_CB, event);
    if (ev->nType != 1)
        return;
    char text[32];
    snprintf(text, sizeof text, "+CIEV: \"CALL\",%d", (int)ev->nParam1);
    urc(simOfEvent(event), text);
}

void onErrorInd(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    const uint8_t sim = simOfEvent(event);
    runHook(pAT_CC_ERROR_IND_CB, event);
    // Types 240 and 16 both end the local ring-back, but audio and sounder stop only for 240, and
    // then only if no call is left on the SIM. The channel goes offline for any type.
    if (ev->nType == 240 || ev->nType == 16)
        prvAlertStop();
    if (ev->nType == 240 && AT_CC_GetCCCount(sim) == 0) {
        stopVoice();
        sounder(sim, 0);
    }
    atCfwCcSetOffline();
    netlight(sim, 0);
}

void onCrssInfoInd(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    const uint8_t sim = simOfEvent(event);
    runHook(pAT_CC_CRSSINFO_IND_CB, event);
    const atSimSetting_t &set = gAtSetting.sim[sim];
    char text[32];
    // For type 17 both parameters are notification codes. For type 0 only nParam1 is one, and
    // nParam2 may be a pointer, so it must not be printed as a code.
    if (ev->nType == 17) {
        if (set.cssi == 1 && ev->nParam1 != kNoCode) {
            snprintf(text, sizeof text, sim == 1 ? "+CSSIDS: %d" : "+CSSI: %d", (int)ev->nParam1);
            urc(sim, text);
        }
        if (set.cssu == 1 && ev->nParam2 != kNoCode) {
            snprintf(text, sizeof text, sim == 1 ? "+CSSUDS: %d" : "+CSSU: %d", (int)ev->nParam2);
            urc(sim, text);
        }
    } else if (ev->nType == 0) {
        // Given up for freeing before the +CSSI setting is looked at, so the block does not leak
        // when those reports are off.
        if ((rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR2) != 0)
            atMemFreeLater(reinterpret_cast<void *>(uintptr_t(ev->nParam2)));
        if (set.cssi == 1 && ev->nParam1 != kNoCode) {
            snprintf(text, sizeof text, sim == 1 ? "+CSSIDS: %d" : "+CSSI: %d", (int)ev->nParam1);
            urc(sim, text);
        }
    }
}

void onAlertInd(const osiEvent_t *event)
{
    const uint8_t sim = simOfEvent(event);
    runHook(pAT_CC_ALERT_IND_CB, event);
    // Must be set before the timer is started, since prvAlertTimerCB does nothing while the flag
    // is 0.
    gAtCfwCtx.cc.alert_flag = 1;
    // A local tone is needed only while the network supplies no audio of its own, which
    // onAudioOnInd records in audio_on. With two or more calls on the SIM it is left out unless
    // the call runs over IMS.
    if (!gAtCfwCtx.cc.audio_on && (AT_CC_GetCCCount(sim) < 2 || gAtCfwCtx.cc.ims_call)) {
        sounder(sim, 1);
        dialTone();
        osiTimerStart(gAtCfwCtx.cc.alert_timer, kAlertPeriodMs);
    }
    zorv_update_callinfo(sim, 0, 7);
}

void onAudioOnInd(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    const uint8_t sim = simOfEvent(event);
    runHook(pAT_CC_AUDIOON_IND_CB, event);
    const uint8_t index = uint8_t(ev->nParam1 & 0xFF);
    const uint8_t media = uint8_t(ev->nParam2 & 0xFF);
    if (media == 1)
        gAtCfwCtx.cc.audio_on = 1;
    if (!gAtCfwCtx.cc.alert_flag) {
        CFW_CC_CURRENT_CALL_INFO calls[7];
        uint8_t n = 0;
        if (CFW_CcGetCurrentCall(calls, &n, simId(sim)) == 0) {
            // Here the event's index is compared with the modem's idx directly, as both count from
            // 1; the subtraction is made only for zorv_update_callinfo at the end.
            for (uint8_t i = 0; i < n && i < 7; i++)
                if (calls[i].idx == index && (calls[i].status == 4 || calls[i].status == 5))
                    dialTone();
        }
    }
    sounder(sim, 1);
    if (zv_uac_recorder_process != nullptr)
        zv_uac_recorder_process(media == 1);
    // Real audio from the network replaces the local ring-back, so the two are not heard together.
    if (media == 1 && gAtCfwCtx.cc.alert_flag) {
        prvAlertStop();
    } else if (media == 0 && !gAtCfwCtx.cc.alert_flag) {
        dialTone();
        osiTimerStart(gAtCfwCtx.cc.alert_timer, kAlertPeriodMs);
    }
    zorv_update_callinfo(sim, index > 0 ? uint8_t(index - 1) : 0, 8);
}

void onCallPathInd(const osiEvent_t *event)
{
    runHook(pAT_CC_CALL_PATH_IND_CB, event);
    // Remembered beyond this event: onAlertInd uses it to choose the local tone, and the dial
    // command uses it to decide whether a call is possible on LTE.
    gAtCfwCtx.cc.ims_call = cfwOf(event)->nParam1 != 0;
}

void onTiAssignedInd(const osiEvent_t *event)
{
    runHook(pAT_CC_CALL_TI_ASSIGNED_IND_CB, event);
    // These flags describe the previous call. A leftover audio_on would keep onAlertInd from
    // playing the ring-back for the new one.
    gAtCfwCtx.cc.audio_on = 0;
    gAtCfwCtx.cc.alert_flag = 0;
    startVoice();
}

void onAudioRestartInd(const osiEvent_t *event)
{
    // The path is stopped completely and started again, and the hook runs afterwards so that it
    // finds the audio already restarted.
    stopVoice();
    startVoice();
    runHook(pAT_CC_AUDIO_RESTART_IND_CB, event);
}

void onInitiateSpeechCallRsp(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    const uint8_t sim = simOfEvent(event);
    runHook(pAT_CC_INITIATE_SPEECH_CALL_RSP_CB, event);
    prvAlertStop();
    // nParam1 is a call number only for type 0; for the other types it may be a block pointer or a
    // cause, so index 0 is used. For type 0 a value of 2 becomes index 1.
    const uint8_t index = ev->nParam1 > 0 && ev->nType == 0 ? uint8_t((ev->nParam1 & 0xFF) - 1) : 0;
    // Types 0 and 1 are reported as connected (3), all others as disconnected (6). The report
    // comes before the switch, while the dialling state is still in place.
    zorv_update_callinfo(sim, index, ev->nType == 0 || ev->nType == 1 ? 3 : 6);
    switch (ev->nType) {
    case 0:
        dialFinishedStep(sim);
        break;
    case 1:
        if ((rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0)
            atMemFreeLater(reinterpret_cast<void *>(uintptr_t(ev->nParam1)));
        dialFinishedStep(sim);
        break;
    case 16:
        // For types 16 and 240 nParam1 is the release cause and becomes the +CEER text. The
        // default branch leaves the stored text as it was.
        generateCeerRCCode(ev->nParam1);
        dialFailedStep(sim);
        break;
    case 240:
        stopVoice();
        generateCeerRCCode(ev->nParam1);
        dialFailedStep(sim);
        break;
    default:
        stopVoice();
        dialFailedStep(sim);
        break;
    }
}

void onAcceptSpeechCallRsp(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwOf(event);
    const uint8_t sim = simOfEvent(event);
    runHook(pAT_CC_ACCEPT_SPEECH_CALL_RSP_CB, event);
    stopRingTimer(sim);
    if (ev->nType == 15) {
        /* No "CONNECT" for a voice call: to a V.250 terminal program CONNECT
         * means the port has gone to data mode, which a voice call never
         * does (a dialler that reads one after ATA's OK takes it as the
         * answer to its next command). ATA's OK is the answer. */
        zorv_update_callinfo(sim, ev->nParam1 > 0 ? uint8_t((ev->nParam1 & 0xFF) - 1) : 0, 3);
        netlight(sim, 1);
        return;
    }
    // No command waits for this event: ATA is answered by its own timer and automatic answer had
    // no command, so the failure goes out as an unsolicited line.
    urc(sim, "ERROR");
    if (AT_CC_GetCCCount(sim) == 0)
        stopVoice();
    atCfwCcSetOffline();
    netlight(sim, 0);
}

void onHoldMultipartyRsp(const osiEvent_t *event)
{
    runHook(pAT_CC_CALL_HOLD_MULTIPARTY_RSP_CB, event);
    if (gCcCallHoldEmcCallOn == 1) {
        stopVoice();
        gCcCallHoldEmcCallOn = 0;
    }
}

// Serves two sources: the modem's DTMF event and, through atCmdSetKtDetectCB, the audio side's
// detector. Both must therefore pass the key code in the low byte of nParam1.
void onDtmfKeyInd(const osiEvent_t *event)
{
    if (auIsKTDetectEnable == nullptr || !auIsKTDetectEnable())
        return;
    const uint8_t code = uint8_t(cfwOf(event)->nParam1 & 0xFF);
    // Codes 0 to 9 become digits, 10 is '*', 11 is '#', and 12 to 15 become 'A' to 'D': 13 gives
    // 'A'+13-12, which is 'B'. A higher code leaves 255, and the callback is still called with it.
    uint8_t key = 255;
    if (code <= 9)
        key = uint8_t('0' + code);
    else if (code == 10)
        key = '*';
    else if (code == 11)
        key = '#';
    else if (code <= 15)
        key = uint8_t('A' + code - 12);
    if (gToneDetCb != nullptr)
        gToneDetCb(key);
}

} // namespace

extern "C" {

// A failed query counts as no calls, so callers that test for 0 then take the branch for the last
// call having ended. The result is capped at 7, the number of records the buffer holds.
uint8_t AT_CC_GetCCCount(uint8_t sim)
{
    CFW_CC_CURRENT_CALL_INFO calls[7];
    uint8_t count = 0;
    if (CFW_CcGetCurrentCall(calls, &count, simId(sim)) != 0)
        return 0;
    return count > 7 ? 7 : count;
}

// The caller must provide room for ZV_CALL_VOLTE_MAX entries. A return of 0 covers a null list and
// a failed query as well as an idle SIM.
uint8_t voicecall_get_clcclist(zv_call_volte *volte_info, uint8_t sim)
{
    CFW_CC_CURRENT_CALL_INFO calls[ZV_CALL_VOLTE_MAX] = {};
    uint8_t count = 0;
    if (volte_info == nullptr || CFW_CcGetCurrentCall(calls, &count, simId(sim)) != 0)
        return 0;
    if (count > ZV_CALL_VOLTE_MAX)
        count = ZV_CALL_VOLTE_MAX;
    for (unsigned i = 0; i < count; i++) {
        zv_call_volte &out = volte_info[i];
        out.id = calls[i].idx;
        out.dir = calls[i].direction;
        out.status = calls[i].status;
        out.type = calls[i].mode;
        out.mpty = calls[i].multiparty ? 1 : 0;
        // Zeroed because the whole phone_num field is copied, including the bytes after the
        // terminator.
        char text[44] = {};
        atCcCallNumberText(&calls[i], text);
        /* Dialled numbers are far shorter than the text's room; the record
         * keeps its terminator whatever comes. */
        text[sizeof out.phone_num - 1] = '\0';
        memcpy(out.phone_num, text, sizeof out.phone_num);
        out.num_type = calls[i].dialNumber.nType;
    }
    return count;
}

// Takes the part after "sip:" up to '@', ';' or 21 characters, so out needs at least 22 bytes:
// "<sip:+123;x" gives "+123". A null URI or one without "sip:" gives an empty string.
void atGetUriCallNumber(const char *uri, char *out)
{
    out[0] = '\0';
    const char *sip = uri != nullptr ? strstr(uri, "sip:") : nullptr;
    if (sip == nullptr)
        return;
    sip += 4;
    size_t n = 0;
    while (sip[n] != '\0' && sip[n] != '@' && sip[n] != ';' && n < 21)
        n++;
    memcpy(out, sip, n);
    out[n] = '\0';
}

// Writes a printable number; out must hold 44 bytes. BCD digits are preferred, and the calling URI
// is used when the size is 0 or larger than the digit array. Digits that cannot be converted give
// an empty text instead of a partial one.
void atCcCallNumberText(const CFW_CC_CURRENT_CALL_INFO *call, char *out)
{
    char digits[44] = {};
    const uint8_t size = call->dialNumber.nSize;
    if (size > 0 && size <= sizeof call->dialNumber.nTelNumber) {
        if (cfwBcdToDialString(call->dialNumber.nTelNumber, size, digits) < 0)
            digits[0] = '\0';
    } else {
        // One byte longer than the field, so the copy is terminated even when the URI fills the
        // record completely.
        char uri[sizeof call->calling_uri + 1] = {};
        memcpy(uri, call->calling_uri, sizeof call->calling_uri);
        atGetUriCallNumber(uri, digits);
    }
    // The '+' is added only to an international number that does not already show it: type 145
    // with "4912" becomes "+4912", while "004912" and "+4912" stay as they are.
    const bool plus = call->dialNumber.nType == 145 && digits[0] != '+' && strncmp(digits, "00", 2) != 0;
    // 21 BCD bytes give at most 42 digits: with the '+' they fill `out`.
    digits[42] = '\0';
    // Written in either case; without the plus sign the copy below starts at out[0] and overwrites
    // it.
    out[0] = '+';
    memcpy(plus ? out + 1 : out, digits, strlen(digits) + 1);
}

// Refreshes the SIM's snapshot and reports one call to the open API. Here index counts from 0, and
// status is this module's report code from 1 to 8, not the modem's call state. The snapshot is
// refreshed even when no callback is set.
void zorv_update_callinfo(uint8_t sim, uint8_t index, uint8_t status)
{
    if (sim > 1)
        return;
    zorv_callinfo_t &table = zorv_callinfo[sim];
    // A released call may already be missing from the modem's table, so the earlier snapshot is
    // kept for looking up its details.
    if (status != 6) {
        uint8_t count = 0;
        if (CFW_CcGetCurrentCall(table.calls, &count, simId(sim)) == 0)
            table.count = count > 7 ? 7 : count;
        else
            table.count = 0;
    }
    // Indexed by status, so the order is part of the contract: 3 selects AT_CC_VC_CONNECT_IND and
    // 6 AT_CC_VC_DISCONNECT_IND. Entry 0 only fills the place, as the range check below refuses
    // it.
    static const uint32_t kEvents[] = {0,
                                       AT_CC_VC_HOLD_IND,
                                       AT_CC_VC_DIAL_IND,
                                       AT_CC_VC_CONNECT_IND,
                                       AT_CC_VC_RING_IND,
                                       AT_CC_VC_CCWA_IND,
                                       AT_CC_VC_DISCONNECT_IND,
                                       AT_CC_VC_ALERT_IND,
                                       AT_CC_VC_AUDIO_IND};
    if (zv_voice_call_callback == nullptr || status < 1 || status > 8)
        return;
    for (uint8_t i = 0; i < table.count; i++) {
        const CFW_CC_CURRENT_CALL_INFO &c = table.calls[i];
        if (c.idx != index + 1)
            continue;
        zv_vc_info_s info = {};
        char number[44];
        atCcCallNumberText(&c, number);
        snprintf(info.number, sizeof info.number, "%.22s", number);
        info.idx = c.idx;
        info.direction = c.direction;
        // This is the modem's state from the snapshot; for a release report it is the state the
        // call had before it ended.
        info.status = c.status;
        info.multiparty = c.multiparty ? 1 : 0;
        zv_voice_call_callback(sim, kEvents[status], &info);
        return;
    }
    // A released call is no longer in the modem's table: reported by index.
    if (status == 6) {
        zv_vc_info_s info = {};
        info.idx = uint8_t(index + 1);
        info.status = 6;
        zv_voice_call_callback(sim, kEvents[status], &info);
    }
}

void zorv_set_tonedet_cb(zorv_tonedet_cb_t func)
{
    // A null argument is ignored, so a callback once set can be replaced but not removed through
    // this function.
    if (func != nullptr)
        gToneDetCb = func;
}

void atCmdSetKtDetectCB(void)
{
    if (auSetKtdetectCB != nullptr)
        auSetKtdetectCB(onDtmfKeyInd);
}

// Returns true when fixed dialling is on and the number is not listed. The number is padded with
// 0xFF to 11 octets and compared whole, so a listed number that merely begins with the dialled
// digits does not match, and list entries need the same padding. Lengths outside 1 to 10 octets
// are refused. A refusal also leaves its text for +CEER.
bool atFDNProhibit(const uint8_t *bcd, uint8_t len, uint8_t type, uint8_t sim)
{
    (void)type;
    const AT_FDN_PBK_LIST *fdn = sim < 2 ? gAtCfwCtx.sim[sim].fdn_list : nullptr;
    if (fdn == nullptr || !fdn->enabled)
        return false;
    bool allowed = false;
    if (len >= 1 && len <= 10) {
        uint8_t padded[11];
        memset(padded, 0xFF, sizeof padded);
        memcpy(padded, bcd, len);
        for (uint8_t i = 0; i < fdn->count && i < AT_FDN_MAX_RECORDS && !allowed; i++)
            allowed = memcmp(fdn->number[i], padded, sizeof padded) == 0;
    }
    if (!allowed)
        snprintf(gAtCfwCtx.g_pCeer, sizeof gAtCfwCtx.g_pCeer, "+CEER: Condition not fullfilled");
    return !allowed;
}

// Packs six single digits into three octets, low nibble first, with the last digit placed beside
// the third: {4,6,0,0,1,15} gives 0x64, 0xF0, 0x10. Each input must fit in four bits.
void atPlmnArray2Api(const uint8_t *id, uint8_t *out)
{
    out[0] = uint8_t(id[0] | id[1] << 4);
    out[1] = uint8_t(id[2] | id[5] << 4);
    out[2] = uint8_t(id[3] | id[4] << 4);
}

// Searches the emergency numbers supplied by the network. categ is written only on a match, so the
// caller must preset it.
bool AT_FindEmgServCatg(const uint8_t *bcd, uint8_t len, uint8_t sim, CFW_CcEmergCateg *categ)
{
    uint8_t id[6] = {};
    uint8_t mode = 0;
    if (CFW_NwGetCurrentOperator(id, &mode, simId(sim)) != 0)
        return false;
    uint8_t plmn[3];
    atPlmnArray2Api(id, plmn);
    // The list belongs to the network that sent it; after a change of operator the codes differ
    // and its entries no longer count.
    if (memcmp(plmn, gNwEmcNumInfo.plmn, 3) != 0)
        return false;
    const AT_EMG_NUM_LIST_T &list = gNwEmcNumInfo.nw_emc_num_info;
    for (uint8_t i = 0; i < list.count && i < AT_EMG_NUM_MAX; i++) {
        const AT_EMG_NUM_T &e = list.nums[i];
        // The length tests come before memcmp, which keeps the comparison inside the entry's
        // array.
        if (e.emg_num_len != len || len > AT_EMG_NUM_OCTETS || memcmp(e.emg_num, bcd, len) != 0)
            continue;
        const auto &c = e.emg_serv_catg_val;
        categ->emerg_categ_present = 1;
        // Each supported service sets one bit, so an entry for both police and ambulance gives
        // 0x01 | 0x02 = 0x03.
        categ->emerg_categ_value =
            uint8_t((c.is_police_support ? 0x01 : 0) | (c.is_ambulance_support ? 0x02 : 0) |
                    (c.is_fire_brigade_support ? 0x04 : 0) | (c.is_marine_guard_support ? 0x08 : 0) |
                    (c.is_mountain_rescue_support ? 0x10 : 0) | (c.is_man_init_ecall_support ? 0x20 : 0) |
                    (c.is_auto_init_ecall_support ? 0x40 : 0));
        return true;
    }
    return false;
}

bool AT_CC_IsNwEmcNum(const uint8_t *bcd, uint8_t len, uint8_t sim)
{
    CFW_CcEmergCateg categ = {0, 0};
    return AT_FindEmgServCatg(bcd, len, sim, &categ);
}

bool atCcIsSimCardEmcNum(const uint8_t *bcd, uint8_t len, uint8_t sim)
{
    // An empty number has to be refused here: comparing zero octets would match the first entry.
    if (sim > 1 || len == 0 || len > 3)
        return false;
    const AT_SIM_EMC_NUM_LIST_INFO &list = gSimCardEmcInfo[sim];
    for (uint8_t i = 0; i < list.validate_num && i < 15; i++) {
        if (memcmp(list.sim_emc_num_info[i].emg_num, bcd, len) == 0)
            return true;
    }
    return false;
}

bool _isSimEmcNum(const uint8_t *bcd, uint8_t len) { return inList(kEccWithSim, bcd, len); }

bool _isNoSimEmcNum(const uint8_t *bcd, uint8_t len) { return inList(kEccNoSim, bcd, len); }

// Stores the +CEER line for a release cause, replacing the previous one. Causes without a case of
// their own use result code 4.
void generateCeerRCCode(uint32_t cause)
{
    uint32_t rc = 4;
    if (cause == 0 || cause == 16 || cause == 31 || cause == 44)
        rc = 3;
    else if (cause == 17)
        rc = 7;
    else if (cause == 18)
        rc = 6;
    else if (cause == 19 || cause == 27 || cause == 102)
        rc = 8;
    snprintf(gAtCfwCtx.g_pCeer, sizeof gAtCfwCtx.g_pCeer, "+CEER: %s", _getCCresultCodeText(rc));
}

void atCfwCcInit(void)
{
    // The arguments are pairs of event id and handler, and the closing 0 ends the list; a new pair
    // must go before it.
    atEventsRegister(EV_CFW_CC_SPEECH_CALL_IND, onSpeechCallInd, EV_CFW_CC_RELEASE_CALL_IND, onReleaseCallInd,
                     EV_CFW_CC_PROGRESS_IND, onProgressOrInfoInd, EV_CFW_CC_ERROR_IND, onErrorInd,
                     EV_CFW_CC_CALL_INFO_IND, onProgressOrInfoInd, EV_CFW_CC_CRSSINFO_IND, onCrssInfoInd,
                     EV_CFW_CC_AUDIOON_IND, onAudioOnInd, EV_CFW_CC_ALERT_IND, onAlertInd, EV_CFW_CC_CALL_PATH_IND,
                     onCallPathInd, EV_CFW_CC_CALL_TI_ASSIGNED_IND, onTiAssignedInd, EV_CFW_CC_AUDIO_RESTART_IND,
                     onAudioRestartInd, EV_CFW_CC_INITIATE_SPEECH_CALL_RSP, onInitiateSpeechCallRsp,
                     EV_CFW_CC_ACCEPT_SPEECH_CALL_RSP, onAcceptSpeechCallRsp, EV_CFW_CC_CALL_HOLD_MULTIPARTY_RSP,
                     onHoldMultipartyRsp, EV_CFW_CC_DTMF_KEY_IND, onDtmfKeyInd, 0);
    // The timers are created for the calling thread, so the init must run on the thread that
    // handles the call events: the callbacks share the call context with the handlers without a
    // lock. Timers that already exist are kept.
    osiThread_t *self = osiThreadCurrent();
    for (uintptr_t sim = 0; sim < 2; sim++) {
        if (gAtCfwCtx.sim[sim].ring_timer == nullptr)
            gAtCfwCtx.sim[sim].ring_timer = osiTimerCreate(self, ringTimeout, reinterpret_cast<void *>(sim));
    }
    if (gAtCfwCtx.cc.extension_timer == nullptr)
        gAtCfwCtx.cc.extension_timer = osiTimerCreate(self, sendExtension, nullptr);
    if (gAtCfwCtx.cc.alert_timer == nullptr)
        gAtCfwCtx.cc.alert_timer = osiTimerCreate(self, prvAlertTimerCB, nullptr);
}

} // extern "C"
