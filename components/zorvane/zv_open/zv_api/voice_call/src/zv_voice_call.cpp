// The voice-call family: dialling (emergency numbers included), answering,
// hanging up, DTMF, call forwarding and automatic answer. It calls the
// modem's call control directly and moves the AT side's call state with it;
// the modem's answers and the DTMF playback run on the AT event thread.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'V', 'C')

#include "zv_voice_call.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "ats_cfw.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at_event.h"
#include "zorv_dial_string.h"
#include "zv_common.h"
#include "zv_open_internal.h"

extern "C" {
// The audio side and the network light join the system separately.
bool audevStartVoice(void) __attribute__((weak));
// Weak declarations have a null address when no definition is linked, so each call must test the
// address first.
bool audevStopVoice(void) __attribute__((weak));
bool audevStopTone(void) __attribute__((weak));
void zv_audio_stop_ring_handler(void) __attribute__((weak));
void zorv_netlight_deal_call_change(uint8_t nSim, uint8_t calling) __attribute__((weak));
}

namespace {

constexpr size_t kDialMax = 41;
constexpr uint32_t kAnswerWaitMs = 90000;
constexpr uint32_t kEvReleaseRsp = 554;
constexpr uint8_t kForwardingClass = 11;
constexpr uint8_t kForwardingTime = 20;

// The fixed limit of 2 holds even if the feature table reports more SIMs. It runs before nSim is
// used as an index.
bool badSim(uint8_t nSim) { return nSim >= zv_model_feature_ctx.sim_count || nSim >= 2; }

void netlight(uint8_t sim, uint8_t calling)
{
    if (zorv_netlight_deal_call_change != nullptr)
        zorv_netlight_deal_call_change(sim, calling);
}

// A system without the audio side counts as started, so answering a call still works there. False
// means that the audio side is present and refused.
bool startVoice() { return audevStartVoice == nullptr || audevStartVoice(); }

void stopVoice()
{
    if (audevStopVoice != nullptr)
        audevStopVoice();
}

// A request that waits for the modem's answer on the AT event thread.
struct zorv_vc_ctx_s {
    int err;
    // Identifies the registered callback, so that waitAnswer can withdraw it on a time-out.
    uint16_t uti;
    uint8_t ccwa;
    uint8_t g_cc_chld;
    // Set for a forwarding query only: the caller's own buffer, which fwQueryRsp writes from the
    // AT event thread.
    char *ccfc;
    // Released by the answer callback as its last use of the context, since the waiting caller may
    // then return and its stack frame be gone.
    osiSemaphore_t *wait_sema;
};

const CFW_EVENT *cfwOf(const osiEvent_t *event) { return reinterpret_cast<const CFW_EVENT *>(event); }

void callsEnded(uint8_t sim)
{
    stopVoice();
    atCfwCcSetOffline();
    netlight(sim, 0);
}

void endRsp(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<zorv_vc_ctx_s *>(ctx);
    const CFW_EVENT *ev = cfwOf(event);
    const uint8_t sim = ev->nFlag == 1 ? 1 : 0;
    if (!atCheckCfwEvent(event, kEvReleaseRsp)) {
        ZV_LOG("ERROR");
        osiSemaphoreRelease(c->wait_sema);
        return;
    }
    // The AT side's own handler sees the event before the remaining calls are counted below.
    if (pAT_CC_RELEASE_CALL_RSP_CB != nullptr)
        pAT_CC_RELEASE_CALL_RSP_CB(event);
    gAtCfwCtx.cc.alert_flag = 0;
    if (gAtCfwCtx.cc.alert_timer != nullptr)
        osiTimerStop(gAtCfwCtx.cc.alert_timer);
    const uint8_t remaining = AT_CC_GetCCCount(sim);
    if (ev->nType == 0x10 || ev->nType == 0x20) {
        // nParam1 counts from 1 and the call index from 0: 3 becomes 2. A 0 stays 0 instead of
        // wrapping to 255.
        zorv_update_callinfo(sim, ev->nParam1 > 0 ? uint8_t(ev->nParam1 - 1) : 0, 6);
        if (zv_voice_call_callback != nullptr) {
            // The handler receives a pointer to this local, valid only during the call. A handler
            // that needs the reason later must copy it.
            uint32_t reason = 6;
            zv_voice_call_callback(sim, ZV_VC_NOCARRIER_IND, &reason);
        }
        if (remaining == 0)
            callsEnded(sim);
    } else if (ev->nType == 0xF0) {
        if (ev->nParam2 == 0x10008)
            callsEnded(sim);
        if (remaining == 0)
            callsEnded(sim);
    }
    osiSemaphoreRelease(c->wait_sema);
}

// Waits for the answer. The context lives on the caller's stack: on a
// time-out the registration goes, and an answer whose callback runs as the
// wait gives up is let finish (and counts), so that none runs with the
// context once this returns.
int waitAnswer(zorv_vc_ctx_s &c)
{
    const bool answered = cfwWaitAnswer(c.uti, &c, atEngineGetThreadId(), c.wait_sema, kAnswerWaitMs);
    if (!answered)
        ZV_LOG("ERROR SEMA!");
    // The semaphore is deleted here for both outcomes, so a caller deletes it itself only on paths
    // that never reach this function.
    osiSemaphoreDelete(c.wait_sema);
    return answered ? c.err : ZV_VC_SEM_TIMEOUT_ERR;
}

void fwSetRsp(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<zorv_vc_ctx_s *>(ctx);
    const CFW_EVENT *ev = cfwOf(event);
    // nParam1 is a memory block only when this bit is set; otherwise it is a plain number and must
    // not be freed.
    if ((rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(ev->nParam1)));
    c->err = ev->nType != 0 ? ZV_VC_ERROR : ZV_VC_SUCCESS;
    osiSemaphoreRelease(c->wait_sema);
}

void fwQueryRsp(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<zorv_vc_ctx_s *>(ctx);
    const CFW_EVENT *ev = cfwOf(event);
    const bool block = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) != 0 && ev->nParam1 != 0;
    // The block is handed over for freeing here but still read below, so this relies on the free
    // being deferred until after the callback.
    if (block)
        atMemFreeLater(reinterpret_cast<void *>(uintptr_t(ev->nParam1)));
    if (ev->nType != 0 || !block) {
        c->err = ZV_VC_ERROR;
        osiSemaphoreRelease(c->wait_sema);
        return;
    }
    const auto *rsp = reinterpret_cast<const CFW_SS_QUERY_CALLFORWARDING_RSP *>(uintptr_t(ev->nParam1));
    char digits[44] = {};
    const uint8_t size = rsp->nNumber.nSize;
    // The size test keeps the conversion inside nTelNumber. An inactive status, a bad size or a
    // failed conversion all end in the text "NULL" with a success code; ZV_VC_ERROR is kept for a
    // failed query or an answer without a block.
    if (rsp->nStatus != 0 && size > 0 && size <= sizeof rsp->nNumber.nTelNumber &&
        cfwBcdToDialString(rsp->nNumber.nTelNumber, size, digits) >= 0) {
        // 21 BCD bytes give at most 42 digits: with the '+' they fill 44 bytes.
        digits[42] = '\0';
        const bool plus = rsp->nNumber.nType == 145;
        // The '+' is written in either case. For type 145 the digits follow it at index 1; for
        // other types they are copied to index 0 and overwrite it.
        c->ccfc[0] = '+';
        memcpy(c->ccfc + (plus ? 1 : 0), digits, strlen(digits) + 1);
    } else {
        memcpy(c->ccfc, "NULL", 5);
    }
    c->err = ZV_VC_SUCCESS;
    osiSemaphoreRelease(c->wait_sema);
}

// ---- DTMF playback on the AT event thread ----

struct vtsCtx_t {
    // One allocation holds the record and its characters: tones is the tail, and dtmf points at
    // it. The waiting caller frees it after taking the semaphore; once abandoned is set, the AT
    // event thread does.
    uint8_t sim;
    uint8_t *dtmf;
    uint16_t duration;
    uint16_t count;
    uint16_t pos;
    osiTimer_t *timer;
    osiSemaphore_t *wait_sema;
    int err;
    bool abandoned; // the caller stopped waiting: the step frees it all
    uint8_t tones[1];
};

void vtsFree(vtsCtx_t *v)
{
    if (v->timer != nullptr)
        osiTimerDelete(v->timer);
    osiSemaphoreDelete(v->wait_sema);
    free(v);
}

// Plays one character per run and lets the timer start the next run. From the second character on,
// it first stops the old tone and sleeps one length as a gap. With "12" at 200 ms, 1 sounds from 0
// to 200, 2 from 400 to 600, and the run at 600 stops it and wakes the caller.
void vtsStep(void *ctx)
{
    auto *v = static_cast<vtsCtx_t *>(ctx);
    if (v->abandoned) {
        CFW_CcStopTone(CFW_SIM_ID(v->sim));
        return vtsFree(v);
    }
    if (v->pos < v->count) {
        if (v->pos > 0) {
            CFW_CcStopTone(CFW_SIM_ID(v->sim));
            osiThreadSleep(v->duration);
        }
        if (CFW_CcPlayTone(int8_t(v->dtmf[v->pos]), CFW_SIM_ID(v->sim)) != 0) {
            ZV_LOG("ERROR");
            v->err = ZV_VC_ERROR;
            // Marks the playback as finished. The timer is not restarted, so no further step
            // follows from this one.
            v->pos = v->count;
            osiSemaphoreRelease(v->wait_sema);
            return;
        }
        v->pos++;
        osiTimerStart(v->timer, v->duration);
        return;
    }
    CFW_CcStopTone(CFW_SIM_ID(v->sim));
    // Must stay the last statement: the woken caller frees v, so touching it afterwards would use
    // freed memory.
    osiSemaphoreRelease(v->wait_sema);
}

// Abandoning runs on the AT event thread too, after any step already queued.
void vtsAbandon(void *ctx)
{
    auto *v = static_cast<vtsCtx_t *>(ctx);
    // The timer is stopped before the record goes, so it cannot start another step on freed
    // memory. The direct call to vtsStep then takes the abandoned branch, which silences the tone
    // and frees v.
    osiTimerStop(v->timer);
    v->abandoned = true;
    vtsStep(v);
}

// Returns milliseconds: 3 gives 300, 750 stays 750, and values outside both ranges, such as 0, 11
// or 2000, take the vtd setting times 100. A setting of 0 yields 0, which the caller refuses.
uint16_t toneLength(uint16_t duration)
{
    if (duration >= 1 && duration <= 10)
        return uint16_t(duration * 100);
    if (duration >= 500 && duration <= 1000)
        return duration;
    return uint16_t(gAtSetting.vtd * 100);
}

} // namespace

extern "C" {

int zv_voice_call_start(uint8_t nSim, char *dial_num)
{
    if (badSim(nSim) || dial_num == nullptr)
        return ZV_VC_PARA_ERR;
    if (zorv_cfw_init_done[nSim] < 0) {
        ZV_LOG("not init!");
        return ZV_VC_NOT_INIT_ERR;
    }
    CFW_COMM_MODE mode = CFW_DISABLE_COMM;
    if (CFW_GetComm(&mode, CFW_SIM_ID(nSim)) != 0) {
        ZV_LOG("ERROR CFW!");
        return ZV_VC_ERROR;
    }
    if (mode == CFW_DISABLE_COMM) {
        ZV_LOG("ERROR");
        return ZV_VC_ERROR;
    }
    size_t n = 0;
    // Reads no further than one character past the limit, so an overlong or unterminated text is
    // refused after 42 characters.
    while (n <= kDialMax && dial_num[n] != '\0')
        n++;
    if (n > kDialMax || n == 0) {
        ZV_LOG("ERROR PARA!");
        return ZV_VC_PARA_ERR;
    }
    const char *digits = dial_num;
    bool international = false;
    if (digits[0] == '+') {
        digits++;
        international = true;
    } else if (strncmp(digits, "00", 2) == 0 && strcmp(digits, "000") != 0) {
        // "0044123" is dialled as "44123" with the international type. Exactly "000" is kept as a
        // number of its own, while a bare "00" or "+" leaves no digits and is refused below.
        digits += 2;
        international = true;
    }
    const unsigned dn = unsigned(strlen(digits));
    CFW_DIALNUMBER_V2 dial = {};
    // BCD packs two digits in a byte, and an odd count rounds up: 11 digits need 6 bytes.
    if (dn == 0 || (dn + 1) / 2 > sizeof dial.pDialNumber) {
        ZV_LOG("ERROR PARA!");
        return ZV_VC_PARA_ERR;
    }
    const int bytes = cfwDialStringToBcd(digits, dn, dial.pDialNumber);
    if (bytes <= 0) {
        ZV_LOG("ERROR PARA!");
        return ZV_VC_PARA_ERR;
    }
    dial.nDialNumberSize = uint8_t(bytes);
    dial.nClir = gAtSetting.sim[nSim].clir;
    dial.nType = international ? 145 : gAtSetting.csta;
    if (gAtSetting.smsmode == 0 && audevStopTone != nullptr)
        audevStopTone();
    // Stored before the checks that follow, so a number is remembered even when this attempt is
    // then refused.
    gAtCfwCtx.cc.last_dail_present = 1;
    gAtCfwCtx.cc.last_dial = dial;

    // The dial proper.
    if (gAtCfwCtx.cc.state == AT_CHANNEL_CC_DIALING) {
        ZV_LOG("ERROR");
        return ZV_VC_ERROR;
    }
    if (zv_model_feature_ctx.volte_enabled && AT_CC_IsNwEmcNum(dial.pDialNumber, dial.nDialNumberSize, nSim)) {
        CFW_CcEmergCateg categ = {0, 0};
        AT_FindEmgServCatg(dial.pDialNumber, dial.nDialNumberSize, nSim, &categ);
        ZV_LOG("emerg_categ_present:%d, emerg_categ_value:0x%x", categ.emerg_categ_present, categ.emerg_categ_value);
        uint8_t index = 0;
        if (CFW_CcEmcDialEx_V2(dial.pDialNumber, dial.nDialNumberSize, &index, categ, CFW_SIM_ID(nSim)) != 0) {
            ZV_LOG("CFW_CcEmcDial fail");
            return ZV_VC_ERROR;
        }
        // This path returns here and does not pass through the state updates at the end of the
        // function.
        return ZV_VC_SUCCESS;
    }
    const CFW_SIM_STATUS simStatus = CFW_GetSimStatus(CFW_SIM_ID(nSim));
    const bool emergency = (simStatus == 1 || simStatus == 2)
                               ? _isSimEmcNum(dial.pDialNumber, dial.nDialNumberSize)
                               : _isNoSimEmcNum(dial.pDialNumber, dial.nDialNumberSize);
    // An emergency number skips the fixed-dialling check that ordinary numbers must pass. If the
    // list of current calls cannot be read, the dial still goes ahead.
    if (emergency) {
        CFW_CC_CURRENT_CALL_INFO calls[7];
        uint8_t count = 0;
        if (CFW_CcGetCurrentCallV2(calls, &count, CFW_SIM_ID(nSim)) == 0) {
            // The count is limited to the 7 entries of the array: a count of 9 starts at index 6,
            // and a count of 0 starts at -1 and skips the loop.
            for (int i = int(count > 7 ? 7 : count) - 1; i >= 0; i--) {
                if (calls[i].status == 0)
                    continue;
                if (CFW_CcCallHoldMultiparty(1, calls[i].idx, CFW_SIM_ID(nSim)) != 0)
                    return ZV_VC_ERROR;
                gCcCallHoldEmcCallOn = 1;
            }
        }
        osiThreadSleep(1000);
        if (CFW_CcEmcDial(dial.pDialNumber, dial.nDialNumberSize, CFW_SIM_ID(nSim)) != 0)
            return ZV_VC_ERROR;
    } else {
        if (atFDNProhibit(dial.pDialNumber, dial.nDialNumberSize, dial.nType, nSim))
            return ZV_VC_ERROR;
        // The request is sent without waiting for its answer, so success from this function means
        // that the modem took the request, not that the call is connected.
        if (CFW_CcInitiateSpeechCall_V2(&dial, cfwRequestNoWaitUTI(), CFW_SIM_ID(nSim)) != 0) {
            ZV_LOG("ERROR CFW!");
            return ZV_VC_ERROR;
        }
    }
    // The AT state, the network light and the call information move only after the modem has
    // accepted the request, so a failed dial leaves them as they were.
    atCfwCcSetDialing(nullptr, emergency ? 1 : 0);
    netlight(nSim, 1);
    zorv_update_callinfo(nSim, 0, 2);
    return ZV_VC_SUCCESS;
}

int zv_voice_call_answer(uint8_t nSim)
{
    if (badSim(nSim))
        return ZV_VC_PARA_ERR;
    // At least one of the bits 4 and 8 must be set in the call status, or there is nothing to
    // answer.
    if ((CFW_CcGetCallStatus(CFW_SIM_ID(nSim)) & (4 | 8)) == 0)
        return ZV_VC_ERROR;
    if (zv_audio_stop_ring_handler != nullptr)
        zv_audio_stop_ring_handler();
    // Voice starts after the ring has been stopped and before the call is accepted. If the modem
    // then refuses, it is stopped again and the AT state stays untouched.
    if (!startVoice())
        return ZV_VC_ERROR;
    if (CFW_CcAcceptSpeechCall(CFW_SIM_ID(nSim)) != 0) {
        stopVoice();
        return ZV_VC_ERROR;
    }
    atCfwCcSetOnline(nullptr);
    netlight(nSim, 1);
    return ZV_VC_SUCCESS;
}

int zv_voice_call_end(uint8_t nSim)
{
    if (badSim(nSim))
        return ZV_VC_PARA_ERR;
    const uint32_t status = CFW_CcGetCallStatus(CFW_SIM_ID(nSim));
    if (status == 0) {
        ZV_LOG("ERROR");
        return ZV_VC_ERROR;
    }
    // For status 64 no release request goes to the modem; only the AT state and the light are
    // reset.
    if (status == 64) {
        atCfwCcSetOffline();
        netlight(nSim, 0);
        return ZV_VC_SUCCESS;
    }
    zorv_vc_ctx_s c = {};
    c.wait_sema = osiSemaphoreCreate(1, 0);
    if (c.wait_sema == nullptr) {
        ZV_LOG("ERROR SEMA!");
        return ZV_VC_SEM_CREATE_ERR;
    }
    // The answer is delivered on the AT event thread, so that thread must not be the one waiting
    // here.
    c.uti = cfwRequestUTIEx(endRsp, &c, atEngineGetThreadId(), true);
    // If the request fails, the registration has to go before c leaves scope, because it holds the
    // address of this stack variable.
    if (c.uti == CFW_UTI_INVALID || CFW_CcReleaseCall_V2(c.uti, CFW_SIM_ID(nSim)) != 0) {
        if (c.uti != CFW_UTI_INVALID)
            cfwReleaseUTI(c.uti);
        osiSemaphoreDelete(c.wait_sema);
        return ZV_VC_ERROR;
    }
    return waitAnswer(c);
}

int zv_voice_call_start_dtmf(uint8_t nSim, char *dtmf, uint16_t duration)
{
    if (badSim(nSim) || dtmf == nullptr)
        return ZV_VC_PARA_ERR;
    const size_t n = strlen(dtmf);
    // The record already contains one tone byte, so adding n leaves room for all characters of the
    // text.
    auto *v = static_cast<vtsCtx_t *>(calloc(1, sizeof(vtsCtx_t) + n));
    if (v == nullptr)
        return ZV_VC_PARA_ERR;
    v->sim = nSim;
    v->dtmf = v->tones;
    v->duration = toneLength(duration);
    // Characters that are not DTMF are dropped, so "1-2" plays 1 and 2. The limit keeps the 16-bit
    // count from wrapping.
    for (size_t i = 0; i < n && v->count < 0xFFFF; i++) {
        if (cfwDtmfCharToTone(dtmf[i]) >= 0)
            v->tones[v->count++] = uint8_t(dtmf[i]);
    }
    // Nothing to play is a text without one DTMF character: refused.
    if (v->count == 0 || v->duration == 0) {
        free(v);
        return ZV_VC_PARA_ERR;
    }
    v->wait_sema = osiSemaphoreCreate(1, 0);
    if (v->wait_sema == nullptr) {
        ZV_LOG("ERROR SEMA!");
        free(v);
        return ZV_VC_SEM_CREATE_ERR;
    }
    // The timer must exist before the first step is queued, because that step starts it.
    v->timer = osiTimerCreate(atEngineGetThreadId(), vtsStep, v);
    if (v->timer == nullptr || !osiThreadCallback(atEngineGetThreadId(), vtsStep, v)) {
        vtsFree(v);
        return ZV_VC_ERROR;
    }
    // Computed in 64 bits, since 1000 ms times 65535 tones times 1000 does not fit in 32. Playing
    // N tones takes 2N-1 lengths with the gaps, which is far below this bound.
    uint64_t bound = uint64_t(v->duration) * v->count * 1000;
    if (bound > 0xFFFFFFFEu)
        bound = 0xFFFFFFFEu;
    if (!osiSemaphoreTryAcquire(v->wait_sema, uint32_t(bound))) {
        ZV_LOG("ERROR SEMA!");
        // The playback may still be under way: the AT event thread ends it
        // and frees it.
        if (!osiThreadCallback(atEngineGetThreadId(), vtsAbandon, v))
            ZV_LOG("dtmf playback left running");
        return ZV_VC_SEM_TIMEOUT_ERR;
    }
    // Copied out first because vtsFree releases the record that holds it. The step that woke this
    // caller no longer uses it.
    const int err = v->err;
    vtsFree(v);
    return err;
}

int zv_voice_call_fw(uint8_t nSim, int reason, int fwmode, char *phone_num)
{
    if (badSim(nSim) || phone_num == nullptr || reason < 0 || reason > 5 || fwmode < 0 || fwmode > 4) {
        ZV_LOG("ERROR PARA!");
        return ZV_VC_PARA_ERR;
    }
    if (zorv_cfw_init_done[nSim] < 0) {
        ZV_LOG("not init!");
        return ZV_VC_NOT_INIT_ERR;
    }
    CFW_SS_SET_CALLFORWARDING_INFO info = {};
    // For a query, phone_num is output only and its contents are not read.
    if (fwmode != 2) {
        const bool international = phone_num[0] == '+';
        const char *digits = phone_num + (international ? 1 : 0);
        size_t n = 0;
        while (n < 21 && digits[n] != '\0')
            n++;
        // At most 20 digits are accepted, with a leading '+' not counted. No digits at all is
        // allowed and leaves the number zeroed.
        if (n >= 21) {
            ZV_LOG("ERROR PARA!");
            return ZV_VC_PARA_ERR;
        }
        if (n > 0) {
            const int bytes = cfwDialStringToBcd(digits, unsigned(n), info.nNumber.pDialNumber);
            if (bytes < 0) {
                ZV_LOG("ERROR PARA!");
                return ZV_VC_PARA_ERR;
            }
            info.nNumber.nDialNumberSize = uint8_t(bytes);
            info.nNumber.nType = international ? 145 : 129;
        }
    }
    zorv_vc_ctx_s c = {};
    c.wait_sema = osiSemaphoreCreate(1, 0);
    if (c.wait_sema == nullptr) {
        ZV_LOG("ERROR SEMA!");
        return ZV_VC_SEM_CREATE_ERR;
    }
    uint32_t rc;
    if (fwmode == 2) {
        // The answer is written straight into the caller's buffer, so that buffer must stay valid
        // until this function returns.
        c.ccfc = phone_num;
        c.uti = cfwRequestUTIEx(fwQueryRsp, &c, atEngineGetThreadId(), true);
        rc = c.uti == CFW_UTI_INVALID ? 1
                                      : CFW_SsQueryCallForwarding(uint8_t(reason), kForwardingClass, c.uti,
                                                                  CFW_SIM_ID(nSim));
    } else {
        info.nReason = uint8_t(reason);
        info.nMode = uint8_t(fwmode);
        info.nClass = kForwardingClass;
        info.nTime = kForwardingTime;
        c.uti = cfwRequestUTIEx(fwSetRsp, &c, atEngineGetThreadId(), true);
        rc = c.uti == CFW_UTI_INVALID ? 1 : CFW_SsSetCallForwarding(&info, c.uti, CFW_SIM_ID(nSim));
    }
    // A missing registration is folded into rc as 1, so both failures share this clean-up; only a
    // registration that was obtained is released.
    if (rc != 0) {
        if (c.uti != CFW_UTI_INVALID)
            cfwReleaseUTI(c.uti);
        osiSemaphoreDelete(c.wait_sema);
        return ZV_VC_ERROR;
    }
    return waitAnswer(c);
}

int zv_voice_auto_answer(uint8_t nSim, uint8_t times)
{
    if (badSim(nSim))
        return ZV_VC_PARA_ERR;
    // Takes effect for this SIM in the settings held in memory. All values from 0 to 255 are
    // accepted.
    gAtSetting.sim[nSim].s0 = times;
    return ZV_VC_SUCCESS;
}

// Holds a single handler: a new one replaces the old, and null turns the indication in endRsp off.
// That indication runs on the AT event thread, so the handler must not call the blocking functions
// of this family.
void zv_voice_call_callback_register(zv_vc_event_handler_t cb) { zv_voice_call_callback = cb; }

} // extern "C"
