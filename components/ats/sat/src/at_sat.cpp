// The SIM toolkit handler: every proactive command the modem fetched from the
// card is answered here, on the AT event thread, without a user interface:
// file refresh, polling, the event list, short messages, local information,
// the toolkit timers; the channel commands go to the bearer-independent
// protocol client (at_bip.cpp).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'T', 'K', 'A')

#include "ats_sat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "at_cfg.h"
#include "at_sat_internal.h"
#include "at_sat_tlv.h"
#include "ats_cfw.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "nvm.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at.h"
#include "zorv_at_event.h"
#include "zv_nw.h"
#include "zv_stk.h"

namespace {

// Bounds the per-SIM arrays. A SIM number taken from an event is compared with it before it is
// used as an index.
constexpr unsigned kSims = 2;
// Timer ids run from 1 to 8 on the card's side, so slot id - 1 is used and an id of 0 or above 8
// has to be refused first.
constexpr unsigned kTimers = 8;

/* Command types (ETSI TS 102 223). */
enum : uint8_t {
    kRefresh = 0x01,
    kMoreTime = 0x02,
    kPollInterval = 0x03,
    kPollingOff = 0x04,
    kSetUpEventList = 0x05,
    kSendShortMessage = 0x13,
    kPlayTone = 0x20,
    kDisplayText = 0x21,
    kGetInkey = 0x22,
    kGetInput = 0x23,
    kSelectItem = 0x24,
    kSetUpMenu = 0x25,
    kProvideLocalInfo = 0x26,
    kTimerManagement = 0x27,
    kSetUpIdleModeText = 0x28,
    kOpenChannel = 0x40,
    kGetChannelStatus = 0x44,
};

// First status byte of the card's answer to an expiry envelope: the two OK values end the timer,
// busy makes the envelope go out again after kRepeatMs.
constexpr uint8_t kSwOk = 0x90, kSwOkWithData = 0x91, kSwCardBusy = 0x93;
constexpr uint32_t kRepeatMs = 10000;
constexpr uint16_t kEfEpsLoci = 0x6FE3;
// Length of the read and of the 0xFF image written back, so both cover the same bytes of the file.
constexpr uint8_t kEpsLociSize = 18;

// One toolkit timer. A non-zero tms_value is what marks it as started, not the state of tms_timer:
// after an expiry the OS timer has run out, yet the slot stays started until the card accepts the
// envelope.
struct stk_tms_info {
    osiTimer_t *tms_timer;
    int64_t tms_value; /* up time (ms) at the start; 0 = not started */
    uint32_t timerout; /* requested duration (s) */
    // Kept in the slot because the timer callback receives nothing but the slot pointer and still
    // has to name the SIM and timer to the card.
    uint8_t sim_id;
    uint8_t timer_id;
};

// Static storage, so a slot pointer handed to an OS timer or a response callback stays valid
// however late that callback runs. Zero initialisation leaves the slots not started and without a
// timer.
stk_tms_info stk_tms[kSims][kTimers];
// Id in the latest expiry envelope, 0 until the first one. callback_more_time_rsp uses it to find
// the expiry that may need repeating.
uint8_t tms_last_timer_id;
/* The REFRESH qualifier whose reset sequence is under way, per SIM. */
uint8_t gRefreshQualifier[kSims];

CFW_SIM_ID simOf(uint8_t sim) { return CFW_SIM_ID(sim); }

const CFW_EVENT *cfwEventOf(const osiEvent_t *event) { return reinterpret_cast<const CFW_EVENT *>(event); }

// Default answer handler for responses whose outcome changes nothing here: it logs the event and
// frees its blocks.
void callback_sat_response(void *ctx, const osiEvent_t *event)
{
    (void)ctx;
    const CFW_EVENT *ev = cfwEventOf(event);
    OSI_LOGI("sat get event: %#08x/%#08x/%#08x/%#02x/%#02x", unsigned(ev->nEventId), unsigned(ev->nParam1),
             unsigned(ev->nParam2), ev->nType, ev->nFlag);
    rpcEventFreeBlocks(event);
}

/* The elapsed whole seconds of a started timer as {id, hours, minutes,
 * seconds} (each a binary byte, hours capped at 255). */
void elapsedRecord(const stk_tms_info &t, uint8_t out[4])
{
    // Worked example: started at 5000 ms and read at 3730000 ms gives 3725 s, so the record holds
    // 1 hour, 2 minutes and 5 seconds after the id.
    int64_t elapsed = (osiUpTime() - t.tms_value) / 1000;
    if (elapsed < 0)
        elapsed = 0;
    const int64_t hours = elapsed / 3600, rest = elapsed % 3600;
    out[0] = t.timer_id;
    // Without the cap, 256 hours would wrap to 0 in the byte. Minutes and seconds still come from
    // the true remainder.
    out[1] = uint8_t(hours > 255 ? 255 : hours);
    out[2] = uint8_t(rest / 60);
    out[3] = uint8_t(rest % 60);
}

void callback_timer_expiration_rsp(void *ctx, const osiEvent_t *event);

// Sends the expiry envelope with the slot as callback context, so the card's status can end the
// timer or schedule a repeat. The elapsed time is computed anew on each call, so a repeated
// envelope carries a later value than the first.
void sendExpiration(stk_tms_info *t)
{
    uint8_t data[4];
    elapsedRecord(*t, data);
    tms_last_timer_id = t->timer_id;
    satResponseEx(SAT_ENVELOPE_TIMER_EXPIRATION, 0, 0, data, sizeof data, t->sim_id, callback_timer_expiration_rsp,
                  t);
}

void stk_tms_timeout(void *ctx) { sendExpiration(static_cast<stk_tms_info *>(ctx)); }

// Arms the slot's OS timer for another envelope. tms_value is left alone, so the timer still
// counts as started and its elapsed time keeps growing across repeats.
void repeatLater(stk_tms_info *t)
{
    // The object is normally still there after the expiry and is reused; it is created only when
    // the slot has none.
    if (t->tms_timer == nullptr)
        t->tms_timer = osiTimerCreate(atEngineGetThreadId(), stk_tms_timeout, t);
    if (t->tms_timer == nullptr || !osiTimerStart(t->tms_timer, kRepeatMs))
        OSI_LOGE("stk: timer %d cannot repeat its envelope", t->timer_id);
}

// Decides what becomes of an expired timer once the card has answered the envelope. A failed event
// or an unlisted status leaves tms_value set, so the timer still counts as started and a later
// MORE TIME can revive the envelope.
void callback_timer_expiration_rsp(void *ctx, const osiEvent_t *event)
{
    auto *t = static_cast<stk_tms_info *>(ctx);
    const CFW_EVENT *ev = cfwEventOf(event);
    rpcEventFreeBlocks(event);
    if (ev->nType != 0 || ev->nParam1 != SAT_ENVELOPE_TIMER_EXPIRATION)
        return;
    const uint8_t sw = uint8_t(ev->nParam2);
    if (sw == kSwOk || sw == kSwOkWithData)
        t->tms_value = 0;
    else if (sw == kSwCardBusy)
        repeatLater(t);
}

// Runs after the answer to MORE TIME and gives an unacknowledged expiry another chance. The id
// check comes first because 0, meaning no expiry so far, would index before the array.
void callback_more_time_rsp(void *ctx, const osiEvent_t *event)
{
    (void)ctx;
    const CFW_EVENT *ev = cfwEventOf(event);
    rpcEventFreeBlocks(event);
    const uint8_t sim = ev->nFlag;
    if (ev->nType != 0 || ev->nParam1 != kMoreTime || sim >= kSims || tms_last_timer_id < 1 ||
        tms_last_timer_id > kTimers)
        return;
    stk_tms_info *t = &stk_tms[sim][tms_last_timer_id - 1];
    // A set tms_value with no running OS timer means the expiry was sent but not accepted. If the
    // timer is running, it is either counting for the card or already waiting to repeat, and
    // restarting it would change its deadline.
    if (t->tms_value != 0 && (t->tms_timer == nullptr || !osiTimerIsRunning(t->tms_timer)))
        repeatLater(t);
}

// Releases the OS timer only. Clearing the pointer prevents a second delete and lets repeatLater
// create a new one; the caller decides whether tms_value must be reset too.
void deleteTimer(stk_tms_info *t)
{
    if (t->tms_timer != nullptr)
        osiTimerDelete(t->tms_timer);
    t->tms_timer = nullptr;
}

/* ---- TIMER MANAGEMENT ---- */

void timerManagement(uint8_t qualifier, uint8_t sim)
{
    uint8_t id = 0, h = 0, m = 0, s = 0;
    // The id range is checked here because id - 1 indexes the slot array just below.
    if (!CFW_SatGetTimerManagement(&id, &h, &m, &s, simOf(sim)) || id < 1 || id > kTimers) {
        satResponse(kTimerManagement, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        return;
    }
    stk_tms_info *t = &stk_tms[sim][id - 1];
    t->sim_id = sim;
    t->timer_id = id;
    // Qualifier 0 starts the timer. Starting an id that is already running replaces the old run:
    // its OS timer is deleted before the new one is created.
    if (qualifier == 0) {
        // For example 1 h, 2 min, 5 s becomes 3600 + 120 + 5 = 3725 s, and the OS timer is started
        // with 3725000 ms.
        t->timerout = uint32_t(h) * 3600 + uint32_t(m) * 60 + s;
        deleteTimer(t);
        t->tms_value = osiUpTime();
        // An up time of exactly 0 would read as not started, so 1 ms stands in for it.
        if (t->tms_value == 0)
            t->tms_value = 1;
        t->tms_timer = osiTimerCreate(atEngineGetThreadId(), stk_tms_timeout, t);
        if (t->tms_timer == nullptr || !osiTimerStart(t->tms_timer, t->timerout * 1000)) {
            // A failed start has to leave the slot as not started, or later commands would report
            // a timer that can never expire.
            deleteTimer(t);
            t->tms_value = 0;
            satResponse(kTimerManagement, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
            return;
        }
        satResponse(kTimerManagement, SAT_RESULT_OK, 0, &id, 1, sim);
        return;
    }
    if (qualifier > 2) {
        OSI_LOGW("stk: timer management qualifier %d not answered", qualifier);
        return;
    }
    // Stopping or querying a timer that is not started contradicts its state; the answer carries
    // the id so the card knows which timer is meant.
    if (t->tms_value == 0) {
        satResponse(kTimerManagement, SAT_RESULT_TIMER_CONTRADICTION, 0, &id, 1, sim);
        return;
    }
    // Stopped before the answer is built, so the expiry cannot fire for a timer the card has just
    // deactivated. Qualifier 2 only reads the value and lets the timer run on.
    if (qualifier == 1 && t->tms_timer != nullptr)
        osiTimerStop(t->tms_timer);
    uint8_t data[4];
    elapsedRecord(*t, data);
    satResponse(kTimerManagement, SAT_RESULT_OK, 0, data, sizeof data, sim);
    // Cleared last because elapsedRecord above still needs the start time.
    if (qualifier == 1)
        t->tms_value = 0;
}

/* ---- PROVIDE LOCAL INFORMATION ---- */

void localLocation(uint8_t sim)
{
    const uint8_t rat = CFW_NWGetStackRat(simOf(sim));
    CFW_NW_STATUS_INFO st = {};
    uint32_t rc;
    // The status call depends on the access technology: value 2 uses one, 4 and 8 the other.
    // Anything else has no location to report and is answered as unable.
    if (rat == 2)
        rc = CFW_NwGetStatus(&st, simOf(sim));
    else if (rat == 4 || rat == 8)
        rc = CFW_GprsGetstatus(&st, simOf(sim));
    else
        return satResponse(kProvideLocalInfo, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    if (rc != 0)
        return satResponse(kProvideLocalInfo, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    uint8_t data[9];
    memcpy(data, st.nAreaCode, 5); /* PLMN and LAC or TAC */
    uint8_t len;
    // In this case the cell identity is two bytes, held in the last two of the four, which makes 5
    // + 2 = 7 bytes of data.
    if (rat == 2) {
        data[5] = st.nCellId[2];
        data[6] = st.nCellId[3];
        len = 7;
    } else {
        const uint32_t cell = uint32_t(st.nCellId[0]) << 24 | uint32_t(st.nCellId[1]) << 16 |
                              uint32_t(st.nCellId[2]) << 8 | st.nCellId[3];
        // Example: cell 0x01234567 shifted by four bits with the filler gives 0x1234567F, sent as
        // 12 34 56 7F after the five area bytes, 9 bytes in all.
        const uint32_t coded = (cell & 0x0FFFFFFF) << 4 | 0xF; /* 28 bits and the filler 1111 */
        data[5] = uint8_t(coded >> 24);
        data[6] = uint8_t(coded >> 16);
        data[7] = uint8_t(coded >> 8);
        data[8] = uint8_t(coded);
        len = 9;
    }
    zv_nw_reg_status_info_s reg = {};
    // Stays 0 when the registration query fails, which leads to the limited service result below;
    // the location data is sent either way.
    uint8_t state = 0;
    if (zv_nw_get_reg_status(sim, &reg) == 0)
        state = rat == 2 ? reg.voice_reg.state : reg.data_reg.state;
    const uint8_t result = state == 1 || state == 5 ? SAT_RESULT_OK : SAT_RESULT_LIMITED_SERVICE;
    satResponse(kProvideLocalInfo, result, 0, data, len, sim);
}

// Packs the 15 IMEI digits two to a byte, low nibble first, with the first digit sharing its byte
// with the fixed nibble 0xA. Example: 123456789012345 becomes 1A 32 54 76 98 10 32 54.
void localImei(uint8_t sim)
{
    nvmImeiStr_t imei = {};
    // The loop reads 15 characters, so a shorter string is refused rather than padded.
    if (nvmReadImeiStr(sim, &imei) < 15) {
        satResponse(kProvideLocalInfo, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        return;
    }
    uint8_t data[8] = {};
    for (unsigned i = 0; i < 15; i++) {
        const uint8_t d = uint8_t(imei.sz[i] - '0') & 0x0F;
        if (i == 0)
            data[0] = uint8_t(d << 4 | 0x0A);
        else if (i % 2 == 1)
            data[(i + 1) / 2] = d;
        else
            data[i / 2] |= uint8_t(d << 4);
    }
    satResponse(kProvideLocalInfo, SAT_RESULT_OK, 0, data, sizeof data, sim);
}

void localDateTime(uint8_t sim)
{
    const int zone = gAtSetting.timezone;
    // The setting counts quarter hours, 900 s each: 32 adds 28800 s, or 8 hours. The shift is
    // applied before gmtime_r, which does no zone conversion of its own, so the fields come out in
    // local time.
    const time_t local = time_t(osiEpochSecond() + int64_t(zone) * 900);
    struct tm tm = {};
    gmtime_r(&local, &tm);
    const uint8_t data[7] = {uint8_t(tm.tm_year % 100), uint8_t(tm.tm_mon + 1), uint8_t(tm.tm_mday),
                             uint8_t(tm.tm_hour),       uint8_t(tm.tm_min),     uint8_t(tm.tm_sec),
                             uint8_t(int8_t(zone))};
    satResponse(kProvideLocalInfo, SAT_RESULT_OK, 0, data, sizeof data, sim);
}

void localLanguage(uint8_t sim)
{
    uint8_t lang[8] = {};
    uint8_t num = sizeof lang;
    // An 0xFF in either of the first two bytes counts as no language set. That case and a failed
    // read are still answered OK, only without data.
    if (CFW_SimGetLanguage(lang, &num, simOf(sim)) && num > 0 && lang[0] != 0xFF && lang[1] != 0xFF)
        satResponse(kProvideLocalInfo, SAT_RESULT_OK, 0, lang, 2, sim);
    else
        satResponse(kProvideLocalInfo, SAT_RESULT_OK, 0, nullptr, 0, sim);
}

// Second half of localTimingAdvance: the measurement has finished, so the cell data can be read
// and the card answered. The SIM comes from the event's flag, since the request was made without a
// context.
void callback_get_timing_advance(void *ctx, const osiEvent_t *event)
{
    (void)ctx;
    const CFW_EVENT *ev = cfwEventOf(event);
    const uint8_t sim = ev->nFlag;
    rpcEventFreeBlocks(event);
    if (sim >= kSims)
        return;
    if (ev->nType != 0) {
        satResponse(kProvideLocalInfo, SAT_RESULT_NETWORK_UNABLE, 0, nullptr, 0, sim);
        return;
    }
    // The two records are taken from the heap for the length of this call. If either allocation or
    // the read fails, the timing advance stays 0 in the answer; freeing a null pointer does
    // nothing.
    CFW_TSM_CURR_CELL_INFO *cell = static_cast<CFW_TSM_CURR_CELL_INFO *>(calloc(1, sizeof *cell));
    CFW_TSM_ALL_NEBCELL_INFO *neighbours = static_cast<CFW_TSM_ALL_NEBCELL_INFO *>(calloc(1, sizeof *neighbours));
    uint8_t data[2] = {0x00, 0};
    if (cell != nullptr && neighbours != nullptr && CFW_GetCellInfo(cell, neighbours, simOf(sim)) == 0)
        data[1] = cell->nTSM_TimeADV;
    free(cell);
    free(neighbours);
    satResponse(kProvideLocalInfo, SAT_RESULT_OK, 0, data, sizeof data, sim);
    // Ends the measurement started by localTimingAdvance. Nothing here depends on the outcome, so
    // the request uses a transaction without a callback.
    const uint16_t uti = cfwRequestNoWaitUTI();
    if (uti != CFW_UTI_INVALID)
        CFW_EmodOutfieldTestEnd(uti, simOf(sim));
}

// Only starts the measurement. The card is answered from callback_get_timing_advance, or right
// here when the request cannot be made.
void localTimingAdvance(uint8_t sim)
{
    CFW_TSM_FUNCTION_SELECT select = {};
    select.nServingCell = true;
    const uint16_t uti = cfwRequestUTIEx(callback_get_timing_advance, nullptr, atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID) {
        satResponse(kProvideLocalInfo, SAT_RESULT_NETWORK_UNABLE, 0, nullptr, 0, sim);
        return;
    }
    if (CFW_EmodOutfieldTestStart(&select, uti, simOf(sim)) != 0) {
        // A refused request produces no answer, so the transaction must be handed back here or it
        // would stay taken.
        cfwReleaseUTI(uti);
        satResponse(kProvideLocalInfo, SAT_RESULT_NETWORK_UNABLE, 0, nullptr, 0, sim);
    }
}

/* The modem's network-measurement answer. */
struct AT_MEASINFO_IND {
    uint8_t length;
    uint8_t result[18];
    uint8_t BaSize;
    uint16_t arfcn[32];
};
// The structure is laid directly over the event's memory, so its size must match: 1 + 18 + 1 + 32
// * 2 = 84. The 16-bit array starts at offset 20, which needs no padding.
static_assert(sizeof(AT_MEASINFO_IND) == 84, "measurement answer is 84 bytes");

void callback_nw_measure_result(void *ctx, const osiEvent_t *event)
{
    (void)ctx;
    const CFW_EVENT *ev = cfwEventOf(event);
    const uint8_t sim = ev->nFlag;
    const auto *info = reinterpret_cast<const AT_MEASINFO_IND *>(uintptr_t(ev->nParam1));
    // The byte count in nParam2 is checked before any field is read, so a short or missing block
    // is never read past its end. An incomplete answer ends in an OK response without data.
    const bool complete = ev->nType == 0 && info != nullptr && ev->nParam2 >= sizeof(AT_MEASINFO_IND);
    // Room for the largest answer: a length byte and 18 results, then a length byte and 64 packed
    // bytes, 84 in total, which also fits the 8-bit length.
    uint8_t data[1 + 18 + 1 + 64];
    uint8_t len = 0;
    if (complete) {
        // The length comes from the modem, so it is limited to the size of the result array before
        // it is used for the copy.
        const uint8_t results = info->length < 18 ? info->length : 18;
        data[len++] = results;
        memcpy(data + len, info->result, results);
        len = uint8_t(len + results);
        uint8_t packed[64];
        // More than 32 channels would read beyond the arfcn array, so such a list is not packed at
        // all and is treated like one that does not fit.
        const size_t n = info->BaSize <= 32 ? packBcch(info->arfcn, info->BaSize, packed, sizeof packed) : 0;
        if (n > 0) {
            data[len++] = uint8_t(n);
            memcpy(data + len, packed, n);
            len = uint8_t(len + n);
        } else if (info->BaSize > 0) {
            len = 0; /* a list that does not fit: no data */
        }
    }
    // The blocks hold the measurement that info points into, so they are freed only after it has
    // been copied to data.
    rpcEventFreeBlocks(event);
    if (sim < kSims)
        satResponse(kProvideLocalInfo, SAT_RESULT_OK, 0, len > 0 ? data : nullptr, len, sim);
}

void localMeasurement(uint8_t sim)
{
    if (CFW_NWGetStackRat(simOf(sim)) != 2) {
        OSI_LOGI("Provide NMR information wasn't supported by LTE.");
        return satResponse(kProvideLocalInfo, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    }
    const uint16_t uti = cfwRequestUTIEx(callback_nw_measure_result, nullptr, atEngineGetThreadId(), true);
    // The order matters: without a transaction the request is not attempted, and the release below
    // applies only to one that was obtained.
    if (uti == CFW_UTI_INVALID || CFW_GetNMR(uti, simOf(sim)) != 0) {
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        satResponse(kProvideLocalInfo, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    }
}

void provideLocalInformation(uint8_t qualifier, uint8_t sim)
{
    switch (qualifier) {
    case 0:
        return localLocation(sim);
    case 1:
        return localImei(sim);
    case 2:
        return localMeasurement(sim);
    case 3:
        return localDateTime(sim);
    case 4:
        return localLanguage(sim);
    case 5:
        return localTimingAdvance(sim);
    case 6: {
        const uint8_t tech = CFW_NWGetStackRat(simOf(sim)) == 1 ? 0x00 : 0x08;
        return satResponse(kProvideLocalInfo, SAT_RESULT_OK, 0, &tech, 1, sim);
    }
    default:
        return satResponse(kProvideLocalInfo, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    }
}

/* ---- SEND SHORT MESSAGE ---- */

/* The send waits a second after the command, on a timer of this thread: a
 * sleep would hold every other event of the AT side for that second. The
 * card's message goes to the modem as a PDU of its own, so the SIM's SMS
 * format stays the host's throughout (a text-mode host reading or receiving
 * messages meanwhile still gets text). One send per SIM waits at a time;
 * a REFRESH or a card that starts anew drops it: the card no longer waits
 * for its answer. */
constexpr uint32_t kSendSmsDelayMs = 1000;
/* A service-centre address field holds at most 10 BCD bytes after its type. */
constexpr uint8_t kMaxScBcdBytes = 10;

// A waiting or running send, allocated in one block with its message so that one free releases
// both. It belongs to the timer step until the modem accepts the message, and from then on to
// SATSendSms_SendRspCB.
struct SmsSend {
    uint8_t sim;
    bool dropped;      /* the card moved on: the modem's answer goes nowhere */
    uint16_t length;   /* of message */
    // Null once the wait is over. dropPendingSms relies on this to tell a send that still waits
    // from one already with the modem.
    osiTimer_t *timer; /* the wait before the send */
    uint8_t *message;  /* service-centre field, then the TPDU (after the record) */
};

// The send whose result the card still expects, per SIM; null when there is none. A dropped send
// is no longer listed here, even if the modem has yet to answer it.
SmsSend *gPendingSms[kSims];

void SATSendSms_SendRspCB(void *ctx, const osiEvent_t *event)
{
    auto *send = static_cast<SmsSend *>(ctx);
    const CFW_EVENT *ev = cfwEventOf(event);
    rpcEventFreeBlocks(event);
    OSI_LOGI("stk: SMS sent, type %d", ev->nType);
    // For a dropped send the slot may already hold a newer one, so neither the slot nor the card
    // is touched; the record is freed in both cases.
    if (!send->dropped) {
        gPendingSms[send->sim] = nullptr;
        satResponse(kSendShortMessage, ev->nType == 0 ? SAT_RESULT_OK : SAT_RESULT_SMS_RP_ERROR, 0, nullptr, 0,
                    send->sim);
    }
    free(send);
}

void sendShortMessageNow(void *ctx)
{
    auto *send = static_cast<SmsSend *>(ctx);
    // The wait is over. Deleting the timer and clearing the pointer marks the send as on its way,
    // so a drop from now on must leave the record for the modem's answer.
    osiTimerDelete(send->timer);
    send->timer = nullptr;
    // Copied out because the failure path frees the record before it answers the card.
    const uint8_t sim = send->sim;
    const uint16_t uti = cfwRequestUTIEx(SATSendSms_SendRspCB, send, atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID || CFW_SmsSendPduMessage(send->message, send->length, uti, simOf(sim)) != 0) {
        /* Refused at once: the card learns the module cannot send now. */
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        gPendingSms[sim] = nullptr;
        free(send);
        satResponse(kSendShortMessage, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    }
}

/* Forgets the SIM's waiting send: not sent when it still waits, its answer
 * kept from the card when it is on its way. */
void dropPendingSms(uint8_t sim)
{
    SmsSend *send = gPendingSms[sim];
    if (send == nullptr)
        return;
    gPendingSms[sim] = nullptr;
    OSI_LOGI("stk: the waiting SMS of SIM %d is dropped", sim);
    // With the timer still pending, the modem has not seen the message and no callback holds the
    // record, so it can be freed at once.
    if (send->timer != nullptr) {
        osiTimerDelete(send->timer);
        free(send);
        return;
    }
    send->dropped = true; /* the answer's callback frees it */
}

void sendShortMessage(uint8_t sim)
{
    uint8_t tpdu[255];
    // The lengths go in as buffer sizes and come back as the lengths filled in.
    uint8_t tpduLen = sizeof tpdu;
    uint8_t sc[32];
    uint8_t scLen = sizeof sc, scType = 0;
    if (!CFW_SatGetSendSmsData(tpdu, &tpduLen, simOf(sim)) || !CFW_SatGetSendSmsSCInfo(sc, &scLen, &scType, simOf(sim)) ||
        tpduLen == 0 || scLen > sizeof sc) {
        satResponse(kSendShortMessage, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        return;
    }
    if (scLen > kMaxScBcdBytes) {
        /* Cut, it would reach another service centre than the card named. */
        OSI_LOGE("stk: a service-centre address of %d bytes is refused", scLen);
        satResponse(kSendShortMessage, SAT_RESULT_NOT_UNDERSTOOD, 0, nullptr, 0, sim);
        return;
    }
    // The 34 spare bytes cover the service-centre field in front of the TPDU, which takes at most
    // 12: a length byte, a type byte and 10 BCD bytes.
    auto *send = static_cast<SmsSend *>(malloc(sizeof(SmsSend) + size_t(tpduLen) + 34));
    if (send == nullptr) {
        satResponse(kSendShortMessage, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        return;
    }
    send->message = reinterpret_cast<uint8_t *>(send + 1);
    uint8_t *message = send->message;
    size_t at = 0;
    if (scLen > 0) {
        // The length byte counts the type byte as well: 6 BCD bytes give length 7 and a field of 8
        // bytes in total.
        message[at++] = uint8_t(scLen + 1);
        message[at++] = scType;
        memcpy(message + at, sc, scLen);
        at += scLen;
    } else {
        CFW_SMS_PARAMETER param = {};
        // The command named no service centre, so the configured one is used. Its first byte is
        // the length of what follows, type included, hence the limit of 11; the copy takes that
        // many bytes plus the length byte itself.
        if (CFW_CfgGetSmsParam(&param, 0, simOf(sim)) != 0 || param.nNumber[0] > kMaxScBcdBytes + 1) {
            free(send);
            satResponse(kSendShortMessage, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
            return;
        }
        memcpy(message, param.nNumber, size_t(param.nNumber[0]) + 1);
        at = size_t(param.nNumber[0]) + 1;
    }
    memcpy(message + at, tpdu, tpduLen);
    at += tpduLen;
    send->sim = sim;
    send->dropped = false;
    // Up to 12 + 255 = 267 bytes, more than an 8-bit length could hold.
    send->length = uint16_t(at);
    send->timer = osiTimerCreate(atEngineGetThreadId(), sendShortMessageNow, send);
    if (send->timer == nullptr || !osiTimerStart(send->timer, kSendSmsDelayMs)) {
        osiTimerDelete(send->timer);
        free(send);
        satResponse(kSendShortMessage, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        return;
    }
    // Done only once the new send is certain, and before the slot is overwritten, which would lose
    // the old record. The new timer fires on this same thread, so it cannot run before the slot is
    // set.
    dropPendingSms(sim); /* an older one the card gave up on */
    gPendingSms[sim] = send;
}

/* ---- REFRESH and the reset sequence ---- */

void zorv_stk_sim_close(uint8_t sim);

// Last step of the reset sequence: with the SIM closed, it is brought up again in the way the
// REFRESH qualifier asks for. The qualifier is read back from the current command, so this works
// only while that command is still the current one.
void callback_sim_close(void *ctx, const osiEvent_t *event)
{
    (void)ctx;
    const CFW_EVENT *ev = cfwEventOf(event);
    const uint8_t sim = ev->nFlag;
    rpcEventFreeBlocks(event);
    if (sim >= kSims)
        return;
    uint8_t cmd = 0, qualifier = 0;
    if (!CFW_SatGetCurrentCmd(&cmd, &qualifier, simOf(sim))) {
        atBipAnswerPending(SAT_RESULT_ME_UNABLE, sim);
        return;
    }
    if (cmd == kRefresh) {
        SimSendStatusReq(2, simOf(sim));
        // Qualifier 4 restarts the card completely, 5 selects the USIM application again before
        // initialising, and the remaining reset kinds run the first initialisation stage alone.
        // Only failures are answered from here.
        if (qualifier == 4) {
            CFW_SimInit(true, simOf(sim));
        } else if (qualifier == 5) {
            uint8_t aid[20] = {};
            uint8_t len = 18;
            CFW_GetUsimAID(aid, &len, simOf(sim));
            // The AID length is checked before the AID is used, and the checks stop at the first
            // failure, so initialisation is not started on an application that could not be
            // selected.
            if (len > 18 || SimSelectApplicationReqV2(aid, len, 0, simOf(sim)) != 0 ||
                CFW_SimInitStage1(simOf(sim)) != 0)
                satResponse(kRefresh, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        } else if (qualifier == 0 || qualifier == 2 || qualifier == 3 || qualifier == 6) {
            if (CFW_SimInitStage1(simOf(sim)) != 0)
                satResponse(kRefresh, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        }
    }
    at_bip_reset();
}

// Closes the SIM so that callback_sim_close can start it again. The reset sequence passes through
// here whether or not EF EPSLOCI could be cleared. Power-off and closing of the channels follow
// even when the close request was refused.
void zorv_stk_sim_close(uint8_t sim)
{
    const uint16_t uti = cfwRequestUTIEx(callback_sim_close, nullptr, atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID || CFW_SimClose(uti, simOf(sim)) != 0) {
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        atBipAnswerPending(SAT_RESULT_BIP_ERROR, sim);
    }
    zorv_active_sim_poweroff(sim);
    atBipCloseForRefresh(sim);
}

// Handles the answers to both the read and the write of EF EPSLOCI, told apart by the event id. A
// read that finds old content starts the write, whose answer comes back here; an error, a finished
// write or a blank file moves on to closing the SIM. A failed clearing therefore does not stop the
// reset.
void CRSM_rspCB(void *ctx, const osiEvent_t *event)
{
    const uint8_t sim = uint8_t(uintptr_t(ctx));
    const CFW_EVENT *ev = cfwEventOf(event);
    const bool wasRead = ev->nEventId == EV_CFW_SIM_READ_BINARY_RSP;
    bool blank = true;
    if (ev->nType != 0 || !wasRead) {
        if (ev->nType != 0)
            OSI_LOGI("err_id:%d", int(ev->nParam1));
        rpcEventFreeBlocks(event);
        zorv_stk_sim_close(sim);
        return;
    }
    const uint8_t *data = reinterpret_cast<const uint8_t *>(uintptr_t(ev->nParam1));
    // The number of bytes read is in the upper half of the parameter: 0x00120000 means 18.
    const unsigned n = ev->nParam2 >> 16;
    for (unsigned i = 0; i < 12 && data != nullptr; i++) { /* the first 24 hex digits */
        // Fewer than 12 bytes counts as not blank, so a short answer leads to the write rather
        // than skipping it.
        if (i >= n || data[i] != 0xFF) {
            blank = false;
            break;
        }
    }
    // Must come after the scan, since data points into the event's blocks.
    rpcEventFreeBlocks(event);
    if (blank) {
        OSI_LOGI("6FE3=FF");
        zorv_stk_sim_close(sim);
        return;
    }
    uint8_t ff[kEpsLociSize];
    memset(ff, 0xFF, sizeof ff);
    const uint16_t uti = cfwRequestUTIEx(CRSM_rspCB, ctx, atEngineGetThreadId(), true);
    const uint32_t file = CFW_GetStackSimFileID(kEfEpsLoci, 0, simOf(sim));
    if (uti == CFW_UTI_INVALID || CFW_SimUpdateBinary(uint8_t(file), 0, ff, kEpsLociSize, uti, simOf(sim)) != 0) {
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        zorv_stk_sim_close(sim);
    }
}

/* Starts the clearing of EF EPSLOCI; false when it cannot start. */
bool zorv_clear_efesploci(uint8_t sim)
{
    // The SIM number itself travels in the context pointer, so there is nothing to allocate or
    // free for the callback.
    const uint16_t uti = cfwRequestUTIEx(CRSM_rspCB, reinterpret_cast<void *>(uintptr_t(sim)),
                                         atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID)
        return false;
    const uint32_t file = CFW_GetStackSimFileID(kEfEpsLoci, 0, simOf(sim));
    if (CFW_SimReadBinary(uint8_t(file), 0, kEpsLociSize, uti, simOf(sim)) != 0) {
        cfwReleaseUTI(uti);
        OSI_LOGI("err_id:%d", -1);
        // The sequence is continued from here and true is returned, because on false the caller
        // closes the SIM itself and it would be closed twice.
        zorv_stk_sim_close(sim);
    }
    return true;
}

// Runs when the deregistration is indicated. The event's content is not examined: the sequence
// goes on to clear the stored location whatever it reports.
void callback_nw_deregister(void *ctx, const osiEvent_t *event)
{
    (void)event;
    const uint8_t sim = uint8_t(uintptr_t(ctx));
    if (sim >= kSims)
        return;
    const bool started = zorv_clear_efesploci(sim);
    OSI_LOGI("clean GUTI ret:%d", started ? 0 : -1);
    if (!started)
        zorv_stk_sim_close(sim);
}

// Qualifier 1 only rereads files and is answered at once. The other accepted qualifiers start a
// chain of callbacks: deregister from the network, clear EF EPSLOCI, close the SIM, initialise it
// again. A failure before the chain is under way is answered here.
void refresh(uint8_t qualifier, uint8_t sim)
{
    /* The card has moved on from a message it asked for: whatever the
     * refresh does, that send's answer would reach it stale. */
    dropPendingSms(sim);
    uint8_t files[32] = {};
    uint8_t num = sizeof files;
    if (!CFW_SatGetRefreshFilesList(files, &num, simOf(sim)) || num > sizeof files)
        return satResponse(kRefresh, SAT_RESULT_NOT_UNDERSTOOD, 0, nullptr, 0, sim);
    if (qualifier > 6)
        return satResponse(kRefresh, SAT_RESULT_BEYOND_CAPABILITIES, 0, nullptr, 0, sim);
    if (qualifier == 1) {
        if (num > 0) {
            const uint16_t uti = cfwRequestNoWaitUTI();
            if (uti != CFW_UTI_INVALID)
                CFW_SimRefreshFiles(files, num, uti, simOf(sim));
        }
        return satResponse(kRefresh, SAT_RESULT_REFRESH_FILES_READ, 0, nullptr, 0, sim);
    }
    // A full card restart forgets what the card had set up, so the event list and the started
    // timers go. For the other qualifiers they are kept.
    if (qualifier == 4) {
        CFW_SatSetEventList(0, simOf(sim));
        for (stk_tms_info &t : stk_tms[sim]) {
            if (t.tms_value != 0) {
                deleteTimer(&t);
                t.tms_value = 0;
            }
        }
    }
    gRefreshQualifier[sim] = qualifier;
    atBipCloseForRefresh(sim);
    CFW_COMM_MODE comm = CFW_ENABLE_COMM;
    if (CFW_GetComm(&comm, simOf(sim)) == 0 && comm == CFW_DISABLE_COMM)
        CFW_SetInitStack(false, simOf(sim));
    /* The deregistration's answer is an indication (EV_CFW_EXIT_IND): a
     * one-shot handler of the AT engine takes it. */
    const uint16_t uti = cfwRequestNoWaitUTI();
    // The handler is registered before the deregistration is requested, so the indication cannot
    // arrive with nobody to take it.
    if (uti == CFW_UTI_INVALID ||
        !zorv_SetPendingIdCmd_via_atEngine(reinterpret_cast<void *>(uintptr_t(sim)), EV_CFW_EXIT_IND,
                                           callback_nw_deregister)) {
        satResponse(kRefresh, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        return;
    }
    if (CFW_NwDeRegister(uti, simOf(sim)) != 0) {
        // Without this the handler would stay armed, and a later, unrelated exit indication would
        // start the reset sequence.
        zorv_UnsetPendingIdCmd_via_atEngine(EV_CFW_EXIT_IND);
        satResponse(kRefresh, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    }
}

/* ---- the simpler commands ---- */

void pollInterval(uint8_t sim)
{
    uint8_t unit = 0, interval = 0;
    // A unit above 2 would index past the table below, so it is refused together with a failed
    // read.
    if (!CFW_SatGetPollIntervalDuration(&unit, &interval, simOf(sim)) || unit > 2)
        return satResponse(kPollInterval, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    // Converts minutes, seconds and tenths of a second to tenths: 30 in unit 1 becomes 30 * 10 =
    // 300.
    static const uint32_t kTenthsPerUnit[] = {600, 10, 1};
    CFW_SimPollReq(uint16_t(uint32_t(interval) * kTenthsPerUnit[unit]), simOf(sim));
    const uint8_t data[2] = {unit, interval};
    satResponse(kPollInterval, SAT_RESULT_OK, 0, data, sizeof data, sim);
}

void setUpEventList(uint8_t sim)
{
    uint8_t events[32] = {};
    uint8_t num = sizeof events;
    uint32_t mask = 0;
    if (CFW_SatGetSetupEventList(events, &num, simOf(sim)) == 0 && num <= sizeof events) {
        for (unsigned i = 0; i < num; i++) {
            // Shifting a 32-bit value by 32 or more is undefined, so such event codes are left out
            // of the mask. Example: events 4 and 5 give 0x30.
            if (events[i] < 32)
                mask |= 1u << events[i];
        }
    }
    // The new mask replaces the old one as a whole, so an empty list switches all events off.
    CFW_SatSetEventList(mask, simOf(sim));
    satResponse(kSetUpEventList, SAT_RESULT_OK, 0, nullptr, 0, sim);
}

// Nothing is displayed: the text is read only to judge whether the command is well formed, then
// discarded.
void displayText(uint8_t sim)
{
    uint8_t *text = static_cast<uint8_t *>(malloc(255));
    uint8_t len = 255, dcs = 0;
    const bool read = text != nullptr && CFW_SatGetDisplayText(text, &len, &dcs, simOf(sim));
    free(text);
    if (!read)
        return satResponse(kDisplayText, SAT_RESULT_BEYOND_CAPABILITIES, 0, nullptr, 0, sim);
    // The three coding schemes accepted are packed 7-bit, 8-bit and UCS2; an empty text is refused
    // like an unknown coding.
    const bool ok = len > 0 && (dcs == 0x00 || dcs == 0x04 || dcs == 0x08);
    satResponse(kDisplayText, ok ? SAT_RESULT_OK : SAT_RESULT_NOT_UNDERSTOOD, 0, nullptr, 0, sim);
}

// No tone is sounded. The command is accepted if its text and duration can both be read.
void playTone(uint8_t sim)
{
    uint8_t text[64];
    uint8_t len = sizeof text, tone = 0, unit = 0, interval = 0;
    const bool ok = CFW_SatGetPlayToneText(text, &len, simOf(sim)) &&
                    CFW_SatGetPlayToneDuration(&tone, &unit, &interval, simOf(sim));
    satResponse(kPlayTone, ok ? SAT_RESULT_OK : SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
}

void setUpIdleModeText(uint8_t sim)
{
    uint8_t text[64];
    uint8_t len = sizeof text, scheme = 0;
    if (!CFW_SatGetSetupIdleModeText(text, &len, &scheme, simOf(sim)))
        return satResponse(kSetUpIdleModeText, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    OSI_LOGI("stk: idle mode text of %d bytes, scheme %d", len, scheme);
    satResponse(kSetUpIdleModeText, SAT_RESULT_OK, 0, nullptr, 0, sim);
}

/* The commands that need a person: the host hears of them. */
void notifyHost(uint8_t cmd, uint8_t sim)
{
    char text[16];
    snprintf(text, sizeof text, "^STN: %d", cmd);
    atCmdRespSimUrcText(sim, text);
}

/* Raw mode: the card's command goes to the host as it came, once its
 * lengths have been checked; a malformed one is answered "not understood". */
void rawCommand(uint8_t type, uint8_t sim)
{
    uint8_t *raw = static_cast<uint8_t *>(malloc(261));
    // Sized for the prefix, two hex digits for each raw byte and the closing zero.
    char *text = static_cast<char *>(malloc(16 + 2 * 261 + 1));
    uint16_t len = 260;
    satProactiveHeader_t header = {};
    if (raw == nullptr || text == nullptr || !CFW_SatGetRawData(raw, &len, simOf(sim)) || len > 260) {
        OSI_LOGE("stk: the raw command cannot be read");
    } else if (!satParseProactive(raw, len, &header)) {
        OSI_LOGE("stk: a raw command of %d bytes is malformed", len);
        satResponse(type, SAT_RESULT_NOT_UNDERSTOOD, 0, nullptr, 0, sim);
    } else {
        // The prefix is 12 characters long, so it fits the limit of 16 and the hex digits start at
        // offset 12, over its terminating zero.
        int at = snprintf(text, 16, "+STKPCI: 0, ");
        static const char kHex[] = "0123456789ABCDEF";
        // Runs to the length the parser found, not to the length read, so bytes after the end of
        // the command are not passed to the host.
        for (unsigned i = 0; i < header.length; i++) {
            text[at++] = kHex[raw[i] >> 4];
            text[at++] = kHex[raw[i] & 0xF];
        }
        text[at] = 0;
        atCmdRespSimUrcText(sim, text);
    }
    free(raw);
    free(text);
}

} // namespace

/* ---- shared with the channel client ---- */

bool satResponseEx(uint8_t cmd, uint8_t status, uint8_t item, const void *data, uint8_t len, uint8_t sim,
                   osiEventCallback_t cb, void *cb_ctx)
{
    // A callback is always supplied, because the blocks of the answering event have to be freed
    // even when the caller has no interest in the result.
    const uint16_t uti = cfwRequestUTIEx(cb != nullptr ? cb : callback_sat_response, cb_ctx, atEngineGetThreadId(),
                                         true);
    if (uti == CFW_UTI_INVALID) {
        OSI_LOGE("stk: no transaction for the response to %#x", cmd);
        return false;
    }
    if (CFW_SatResponse(cmd, status, item, const_cast<void *>(data), len, uti, simOf(sim)) != 0) {
        // After a refusal no answer will come, so the transaction is released here. False
        // therefore means the callback will not run, and whatever cb_ctx points to remains the
        // caller's to deal with.
        cfwReleaseUTI(uti);
        OSI_LOGE("stk: response %#x/%#x refused", cmd, status);
        return false;
    }
    return true;
}

// For answers with no follow-up. A failure to send is logged by satResponseEx and not reported to
// the caller.
void satResponse(uint8_t cmd, uint8_t status, uint8_t item, const void *data, uint8_t len, uint8_t sim)
{
    satResponseEx(cmd, status, item, data, len, sim, nullptr, nullptr);
}

extern "C" {

bool atSatTerminalResponse(uint8_t sim, uint8_t cmd, uint8_t result, uint8_t item, const uint8_t *data,
                           uint8_t len)
{
    return sim < kSims && satResponseEx(cmd, result, item, data, len, sim, nullptr, nullptr);
}

// A restarted card no longer expects the result of a message it asked for earlier, so that send is
// forgotten.
void atSatCardRestarted(uint8_t sim)
{
    if (sim < kSims)
        dropPendingSms(sim);
}

// Also true after the timer has run out, for as long as the card has not accepted the expiry
// envelope.
bool atSatTimerStarted(uint8_t sim, uint8_t id)
{
    return sim < kSims && id >= 1 && id <= kTimers && stk_tms[sim][id - 1].tms_value != 0;
}

// Entry point for a proactive command. The SIM number is checked once here, and the handlers below
// index their arrays with it unchecked.
void _onEV_CFW_SAT_CMDTYPE_IND(const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwEventOf(event);
    const uint8_t sim = ev->nFlag;
    const uint8_t type = uint8_t(ev->nParam1);
    if (sim >= kSims)
        return;
    // In this case the event brings its own result code, which is passed to the card without
    // looking at the command.
    if (ev->nType == 0xF0) {
        satResponse(type, uint8_t(ev->nParam2), 0, nullptr, 0, sim);
        return;
    }
    // In raw mode the host takes over the commands, so none of the handlers below runs.
    if (gAtSetting.stk_work_mode != 0) {
        rawCommand(type, sim);
        return;
    }
    uint8_t cmd = 0, qualifier = 0;
    // The handlers read their details from the current command, so it must still be the one this
    // event announced; otherwise one command would be answered with the data of another.
    if (!CFW_SatGetCurrentCmd(&cmd, &qualifier, simOf(sim)) || cmd != type) {
        satResponse(type, SAT_RESULT_NOT_UNDERSTOOD, 0, nullptr, 0, sim);
        return;
    }
    OSI_LOGI("stk: command %#x qualifier %#x on SIM %d", cmd, qualifier, sim);
    switch (cmd) {
    case kRefresh:
        return refresh(qualifier, sim);
    case kMoreTime:
        // Uses its own callback instead of the default one, so an expiry envelope the card has not
        // accepted yet can be scheduled again after the answer.
        satResponseEx(kMoreTime, SAT_RESULT_OK, 0, nullptr, 0, sim, callback_more_time_rsp, nullptr);
        return;
    case kPollInterval:
        return pollInterval(sim);
    case kPollingOff:
        SimPollOffReq(simOf(sim));
        return satResponse(kPollingOff, SAT_RESULT_OK, 0, nullptr, 0, sim);
    case kSetUpEventList:
        return setUpEventList(sim);
    case kSendShortMessage:
        return sendShortMessage(sim);
    case kPlayTone:
        return playTone(sim);
    case kDisplayText:
        return displayText(sim);
    case kGetInkey:
    case kGetInput:
    case kSelectItem:
        /* Only a person can answer these; the module has no toolkit user
         * interface: the host is told, an application's toolkit callback
         * may answer, else the card is left to wait. */
        notifyHost(cmd, sim);
        zv_stk_notify(sim, cmd, qualifier);
        return;
    case kSetUpMenu:
        // The host is told of the menu, but the card gets its OK at once: setting up a menu needs
        // no choice from a person, unlike the three commands above.
        notifyHost(cmd, sim);
        return satResponse(kSetUpMenu, SAT_RESULT_OK, 0, nullptr, 0, sim);
    case kProvideLocalInfo:
        return provideLocalInformation(qualifier, sim);
    case kTimerManagement:
        return timerManagement(qualifier, sim);
    case kSetUpIdleModeText:
        return setUpIdleModeText(sim);
    default:
        // The codes from 0x40 to 0x44 go to the channel client, which also answers them. Any other
        // unknown command is refused here, so the card is not left waiting.
        if (cmd >= kOpenChannel && cmd <= kGetChannelStatus)
            return atBipCommand(cmd, qualifier, sim);
        return satResponse(cmd, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    }
}

} // extern "C"
