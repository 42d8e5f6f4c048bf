// The SIM family: card identity and status, PIN operations, the SIM slot,
// hot-plug callback and debounce settings, and raw APDUs. Card requests
// follow the synchronous modem-request pattern: the context on the caller's
// stack (the heap for APDUs), a binary semaphore, a UTI answered on
// "ZUTIHandle", and the UTI released before the context goes away.
// Card data is copied only as far as the caller's buffer and the answer's
// own length reach; PINs and PUKs never reach the trace.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'I', 'M')

#include <stdlib.h>
#include <string.h>

#include "ats_cfw.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "vfs.h"
#include "zorv_at_event.h"
#include "zv_dev.h"
#include "zv_open_internal.h"
#include "rpc_channel.h"
#include "zv_sim.h"
#include "zorv_dial_string.h"
#include "cfw_records.h"
#include <stdio.h>

extern "C" {
// Null until zv_sim_hotplug_register_cb stores a callback. One pointer serves both slots: a later
// registration replaces the earlier one, and registering null clears it. It stands outside the
// anonymous namespace, with C linkage, because the header declares it extern.
zv_sim_hotplug_cb_t gUserSimHotPlugCB = nullptr;
}

namespace {

constexpr uint32_t kQueryWaitMs = 10000;
constexpr uint32_t kStatusWaitMs = 20000;
constexpr uint32_t kApduWaitMs = 60000;
constexpr uint8_t kTypeNoCard = 0xF0;
constexpr uint16_t kFacilitySc = 0x5343;
constexpr size_t kImsiCache = 16;
constexpr size_t kIccidBytes = 10;
constexpr int kInitStagesDone = 7;
constexpr uint8_t kMaxChannel = 18;
constexpr uint32_t kErrNoMemory = 16;
constexpr uint32_t kErrBadParam = 0x10000001u;
constexpr uint32_t kErrNoCardA = 0x1000001Eu;
constexpr uint32_t kErrNoCardB = 0x1008000Bu;
const char kDebounceFile[] = "/config/hotplug_debounce_cfg.nv";

struct SimCtx;
using AnswerFn = void (*)(SimCtx &c, const osiEvent_t *event);

// One request's shared state. The caller fills ctx_data and data_len, request() sets the
// semaphore, UTI and answer function, and the answer function writes errcode and the results on
// the answering thread. status and remainRetries are set by statusAnswer only. Callers zero the
// struct first, so a field no answer touches reads as 0.
struct SimCtx {
    osiSemaphore_t *semaphore;
    uint16_t uti;
    void *ctx_data; // the caller's output
    size_t data_len;
    uint32_t errcode;
    AnswerFn answer;
    int status;
    uint32_t remainRetries;
};

zv_sim_hotplug_debounce_cfg_s gDebounce = {};

uint8_t *payload(const osiEvent_t *event) { return reinterpret_cast<uint8_t *>(uintptr_t(event->param1)); }

// The receiver owns an answer's data block, when the answer carries one: a
// status word alone travels in the first parameter itself.
void freePayload(const osiEvent_t *event)
{
    if (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1)
        atMemFreeLater(payload(event));
}

// Common callback of every request made through request(): it runs the answer function chosen
// there, then wakes the caller. The release has to come last, because the woken caller reads
// errcode, deletes the semaphore and drops the context.
void onAnswer(void *ctx, const osiEvent_t *event)
{
    auto *c = static_cast<SimCtx *>(ctx);
    c->answer(*c, event);
    osiSemaphoreRelease(c->semaphore);
}

// Issues one request and waits for its answer. `issue` gets the UTI and
// returns the modem's immediate verdict; a refusal goes through `refused`.
template <typename Issue, typename Refused>
uint32_t request(SimCtx &c, AnswerFn answer, uint32_t waitMs, Issue issue, Refused refused)
{
    c.answer = answer;
    // Preset so that an answer function that sets no code counts as a failure. This and the answer
    // pointer must be in place before the request is issued, since the answer arrives on another
    // thread.
    c.errcode = ZV_SIM_EXECUTE_ERR;
    // Starts empty with room for one release, so the wait below blocks until onAnswer has run. An
    // answer that comes before the wait begins is not lost: its release stays counted.
    c.semaphore = osiSemaphoreCreate(1, 0);
    if (c.semaphore == nullptr)
        return ZV_SIM_SEMAPHORE_CREATE_ERR;
    // Answers run on the thread named here. A caller that is itself this thread would block the
    // very thread that has to run onAnswer.
    osiThread_t *answers = atEngineGetThreadId();
    c.uti = cfwRequestUTIEx(onAnswer, &c, answers, true);
    uint32_t rc;
    // A non-zero verdict means the request was not accepted, so there is no answer to wait for:
    // the code is translated for the caller and the UTI given back at once.
    if (const uint32_t err = issue(c.uti); err != 0) {
        rc = refused(err);
        cfwReleaseUTI(c.uti);
    } else {
        // The context lives on the caller's stack: once this returns no
        // answer's callback runs with it, not even one that came as the
        // wait gave up (that answer counts).
        rc = cfwWaitAnswer(c.uti, &c, answers, c.semaphore, waitMs) ? c.errcode
                                                                    : uint32_t(ZV_SIM_SEMAPHORE_TIMEOUT_ERR);
    }
    osiSemaphoreDelete(c.semaphore);
    return rc;
}

// Asks the card for what `answer` writes into the caller's `out` (`len`
// bytes); a request the modem refuses is `refusedCode`.
template <typename Issue>
uint32_t readInto(void *out, size_t len, AnswerFn answer, Issue issue, uint32_t refusedCode)
{
    // Clearing the context leaves status and remainRetries at 0. The lambdas capture by reference,
    // which holds because request() does not return before the exchange has ended.
    SimCtx c = {};
    c.ctx_data = out;
    c.data_len = len;
    return request(c, answer, kQueryWaitMs, issue, [&](uint32_t) { return refusedCode; });
}

bool cardPresent(uint8_t nSim) { return CFW_GetSimStatus(CFW_SIM_ID(nSim)) != CFW_SIM_ABSENT; }

// 1..8 digits, terminated inside the 9-byte field.
bool validPin(const uint8_t *pin, uint8_t *len)
{
    uint8_t n = 0;
    // The bound of 9 keeps the scan inside the field when the terminator is missing. Nine digits
    // in a row leave n at 9 and are refused below, an empty field leaves 0 and is refused too, and
    // "1234" gives 4.
    while (n < 9 && pin[n] != 0) {
        if (pin[n] < '0' || pin[n] > '9')
            return false;
        n++;
    }
    if (n == 0 || n > 8)
        return false;
    *len = n;
    return true;
}

void textAnswer(SimCtx &c, const osiEvent_t *event)
{
    if (CFW_EVENT_TYPE(event->param3) != 0) {
        c.errcode = ZV_SIM_CFW_IMSI_GET_RSP_ERR;
        return;
    }
    // The text's length is in the low 16 bits of the second parameter. The comparison is >=
    // because one byte must remain for the terminator: 15 digits need a buffer of at least 16.
    const size_t len = event->param2 & 0xFFFF;
    if (len >= c.data_len) {
        ZV_LOG("imsi %u does not fit %u", unsigned(len), unsigned(c.data_len));
        c.errcode = ZV_SIM_INVALID_PARAM_ERR;
    } else {
        // No terminator is written here. The text ends properly because zv_sim_get_imsi zeroes the
        // whole buffer before asking, and that clearing must stay ahead of the request.
        if (len != 0)
            memcpy(c.ctx_data, payload(event), len);
        c.errcode = ZV_SIM_SUCCESS;
    }
    freePayload(event);
}

void iccidAnswer(SimCtx &c, const osiEvent_t *event)
{
    const size_t len = event->param2;
    // Conversion reads a fixed 10 bytes, so a shorter answer or one without a block is refused
    // before the pointer is used. Bytes past the tenth are ignored.
    if (CFW_EVENT_TYPE(event->param3) != 0 || event->param1 == 0 || len < kIccidBytes) {
        c.errcode = ZV_SIM_EXECUTE_ERR;
    } else {
        // Writes exactly 20 characters without a terminator. zv_sim_get_iccid has already checked
        // for 21 bytes and zeroed them, which supplies the end of the string.
        zv_convert_iccid(payload(event), kIccidBytes, static_cast<char *>(c.ctx_data));
        c.errcode = ZV_SIM_SUCCESS;
    }
    freePayload(event);
}

void statusAnswer(SimCtx &c, const osiEvent_t *event)
{
    const uint8_t type = CFW_EVENT_TYPE(event->param3);
    // A missing card is a valid result here, not a failed request, so it must be tested before the
    // general error check below. The retry counters then keep the zeros of the cleared context.
    if (type == kTypeNoCard) {
        c.status = ZV_SIM_STATUS_NOSIM;
        c.errcode = ZV_SIM_SUCCESS;
        return;
    }
    const int status = int(event->param1);
    if (type != 0 || status < 0) {
        c.errcode = ZV_SIM_EXECUTE_ERR;
        return;
    }
    // PIN1_READY (1) and PIN1_DISABLE (20) both become READY (0), so callers see one value for a
    // usable card and resyncGlueState can compare it with the AT side's view. Other values pass
    // unchanged, for example SIMPUK stays 3.
    c.status = status == ZV_SIM_STATUS_PIN1_READY || status == ZV_SIM_STATUS_PIN1_DISABLE ? 0 : status;
    c.remainRetries = event->param2;
    c.errcode = ZV_SIM_SUCCESS;
}

// A PIN operation's answer: any error type or code is a refusal.
void pinAnswer(SimCtx &c, const osiEvent_t *event)
{
    c.errcode = CFW_EVENT_TYPE(event->param3) != 0 || event->param1 != 0 ? ZV_SIM_EXECUTE_ERR : ZV_SIM_SUCCESS;
}

// Asks the card itself, unlike zv_sim_get_card_status, which only reads the AT side's record. On
// success c.status and c.remainRetries are valid. It blocks for up to 20 seconds.
uint32_t readStatus(uint8_t nSim, SimCtx &c)
{
    return request(
        c, statusAnswer, kStatusWaitMs,
        [&](uint16_t uti) { return CFW_SimGetAuthenticationStatus(uti, CFW_SIM_ID(nSim)); },
        [](uint32_t err) -> uint32_t {
            ZV_LOG("get sim status fail: %d", int(err));
            if (err == kErrNoMemory)
                return ZV_SIM_NO_MEMORY_ERR;
            // Two different modem codes mean that no card is there, and both become the one public
            // code. Anything else not singled out here is reported as a refused status request.
            if (err == kErrNoCardA || err == kErrNoCardB)
                return ZV_SIM_NOT_INSERTED_ERR;
            return ZV_SIM_CFW_STATUS_GET_REQUEST_ERR;
        });
}

// After a failed PIN entry the card's own status corrects the AT side's.
void resyncGlueState(uint8_t nSim)
{
    SimCtx c = {};
    if (readStatus(nSim, c) != ZV_SIM_SUCCESS)
        return;
    zv_sim_status_e glue;
    // Equal views need no write. This matters because READY stands for several AT states in
    // zv_sim_get_card_status, and rewriting the state could set a later initialisation stage back
    // to AUTH_READY.
    if (zv_sim_get_card_status(nSim, &glue) != ZV_SIM_SUCCESS || int(glue) == c.status)
        return;
    uint8_t &state = gAtCfwCtx.init_status[nSim];
    switch (c.status) {
    case ZV_SIM_STATUS_READY:
        state = AT_MODULE_INIT_SIM_AUTH_READY;
        break;
    case ZV_SIM_STATUS_SIMPIN:
        state = AT_MODULE_INIT_SIM_AUTH_WAIT_PIN1;
        break;
    case ZV_SIM_STATUS_SIMPUK:
        state = AT_MODULE_INIT_SIM_AUTH_WAIT_PUK1;
        break;
    case ZV_SIM_STATUS_NOSIM:
        state = AT_MODULE_INIT_NO_SIM;
        break;
    // Statuses without a matching AT state, such as SIMPIN2 or a network lock, leave the record
    // alone.
    default:
        break;
    }
}

// Shared body of enabling (mode 1) and disabling (mode 0) the PIN check; the two differ only in
// mode and in the code for a refused request. Arguments are checked first and the card's presence
// last, so a bad argument is reported as such even with an empty slot.
uint32_t facilityLock(uint8_t nSim, zv_sim_verify_pin_info_s *pin, uint8_t mode, uint32_t refusedCode)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (pin == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    uint8_t len = 0;
    if (!validPin(pin->pin_value, &len))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (!cardPresent(nSim))
        return ZV_SIM_NOT_INSERTED_ERR;
    SimCtx c = {};
    return request(
        c, pinAnswer, kQueryWaitMs,
        [&](uint16_t uti) {
            return CFW_SimSetFacilityLock(kFacilitySc, pin->pin_value, len, mode, uti, CFW_SIM_ID(nSim));
        },
        [&](uint32_t) { return refusedCode; });
}

// True for the states that wait for a PUK. The PIN1BLOCK and PIN2BLOCK states are not among them.
bool isPukState(int status)
{
    switch (status) {
    case ZV_SIM_STATUS_SIMPUK:
    case ZV_SIM_STATUS_PHONE_TO_FIRST_SIMPUK:
    case ZV_SIM_STATUS_SIMPUK2:
    case ZV_SIM_STATUS_NETWORKPUK:
    case ZV_SIM_STATUS_NETWORK_SUBSETPUK:
    case ZV_SIM_STATUS_PROVIDERPUK:
    case ZV_SIM_STATUS_CORPORATEPUK:
        return true;
    default:
        return false;
    }
}

// The APDU answer, data then SW1 SW2, kept until the caller copies it.
struct ApduCtx {
    // Must remain the first member: request() knows only the SimCtx, and apduAnswer casts that
    // reference back to the enclosing ApduCtx.
    SimCtx sim;
    // Allocated by apduAnswer on the answering thread and freed by zv_sim_send_apdu. It stays null
    // when the answer is refused or memory runs out.
    uint8_t *resp;
    uint32_t resp_len;
};

void apduAnswer(SimCtx &c, const osiEvent_t *event)
{
    auto &a = reinterpret_cast<ApduCtx &>(c);
    c.errcode = ZV_SIM_EXECUTE_ERR;
    if (CFW_EVENT_TYPE(event->param3) != 0)
        return;
    // The second parameter tells three layouts apart. With 0, the status word is in the first
    // parameter. With a non-zero high half, that half is the status word and the low half the data
    // length: 0x90000010 means SW 0x9000 after 16 data bytes, 18 in total. Otherwise it is the
    // block's length with the status word included.
    const uint32_t p2 = event->param2;
    uint32_t total;
    uint16_t sw = 0;
    bool swInBlock = false;
    if (p2 == 0) {
        // No data: the status word alone, in the first parameter.
        total = 2;
        sw = uint16_t(event->param1);
    } else if ((p2 >> 16) != 0) {
        total = (p2 & 0xFFFF) + 2;
        sw = uint16_t(p2 >> 16);
    } else {
        // The block already ends with SW1 SW2.
        total = p2 & 0xFFFF;
        swInBlock = true;
    }
    // Bounds the length before it is used: 2 is the status word alone, and 512 is what the
    // caller's resp_apdu can hold. With a separate status word this leaves room for 510 data
    // bytes.
    if (total < 2 || total > ZV_SIM_APDU_MAX || (total > 2 && event->param1 == 0)) {
        ZV_LOG("apdu answer %u refused", unsigned(total));
        // With a zero second parameter the first one holds a status word rather than an address,
        // so it must not go to freePayload. The same test guards the release at the end.
        if (p2 != 0)
            freePayload(event);
        return;
    }
    a.resp = static_cast<uint8_t *>(malloc(total));
    if (a.resp != nullptr) {
        // When the block already ends with the status word it is copied whole. Otherwise the last
        // two bytes are left out of the copy and filled in below, SW1 first.
        const uint32_t dataLen = swInBlock ? total : total - 2;
        if (dataLen != 0)
            memcpy(a.resp, payload(event), dataLen);
        if (!swInBlock) {
            a.resp[total - 2] = uint8_t(sw >> 8);
            a.resp[total - 1] = uint8_t(sw);
        }
        a.resp_len = total;
        c.errcode = ZV_SIM_SUCCESS;
        ZV_LOG("sw:%#04x len:%d", (a.resp[total - 2] << 8) | a.resp[total - 1], int(total));
    }
    if (p2 != 0)
        freePayload(event);
}

// The own number: the phone book's storage information first, then its
// first entries, answered to one context by two requests.
constexpr uint8_t kPbkOwnNumbers = 32;
constexpr uint32_t kEvPbkList = 704, kEvPbkStorageInfo = 706;
constexpr size_t kPbkEntryStride = 80;
constexpr unsigned kMaxBcd = 10;

// Shared by both requests of one number lookup and living on the caller's stack. listUti stays 0
// until the second request is registered, which is how the timeout path knows whether there is a
// second registration to settle.
struct PhoneCtx {
    osiSemaphore_t *semaphore;
    uint16_t uti, listUti;
    uint8_t sim;
    char *out;
    size_t len;
    uint32_t errcode;
    uint16_t maxNumberSize;
};

void phoneRsp(void *ctx, const osiEvent_t *event);

// Ends the lookup. It belongs at the end of each path that issues no further request: the caller
// waits once for the whole exchange and is woken only from here.
void phoneDone(PhoneCtx &c, uint32_t code)
{
    c.errcode = code;
    osiSemaphoreRelease(c.semaphore);
}

void phoneStorageInfo(PhoneCtx &c, const osiEvent_t *event)
{
    CFW_PBK_STRORAGE_INFO info;
    // The block is used only if it exists and is at least as long as the structure. The copy is
    // taken before the block is released, and the release comes before either early return so that
    // no path keeps it.
    const bool whole = (event->param2 & 0xFFFF) >= sizeof info && (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1);
    if (whole)
        memcpy(&info, payload(event), sizeof info);
    freePayload(event);
    if (!whole)
        return phoneDone(c, ZV_SIM_EXECUTE_ERR);
    if (info.index == 0)
        return phoneDone(c, ZV_SIM_CFW_PHONE_NUM_GET_RSP_NULL_ERR);
    // Counted in digits, two to a BCD byte; phoneEntries halves it again to get bytes.
    c.maxNumberSize = uint16_t(info.iNumberLen * 2);
    // Asks for entries 1 up to the smaller of the index and 4: an index of 3 gives 3, and 5 gives
    // 4. Index 0 was turned away above, so the range is never empty.
    const uint16_t end = info.index - 1 < 4 ? info.index : 4;
    // The second request answers to the same callback and context. The semaphore is not released
    // when it is accepted, so the caller's single 10-second wait covers both answers.
    c.listUti = cfwRequestUTIEx(phoneRsp, &c, atEngineGetThreadId(), true);
    if (CFW_SimListPbkEntries(kPbkOwnNumbers, 1, end, c.listUti, CFW_SIM_ID(c.sim)) != 0) {
        cfwReleaseUTI(c.listUti);
        // Back to 0 because the UTI has just been released; the timeout path must not settle it
        // again.
        c.listUti = 0;
        phoneDone(c, ZV_SIM_CFW_PHONE_NUM_GET_REQUEST_ERR);
    }
}

// The first entry's number, "+" before an international one; only what
// the entry's own sizes and the caller's buffer hold.
void phoneEntries(PhoneCtx &c, const osiEvent_t *event)
{
    const uint8_t count = uint8_t(event->param2 & 0xFF);
    const uint8_t *entry = (rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) ? payload(event) : nullptr;
    uint32_t code = ZV_SIM_CFW_PHONE_NUM_GET_RSP_NULL_ERR;
    if (count != 0 && entry != nullptr) {
        // Byte 61 is the number's length in BCD bytes. It comes from the entry, so it is cut to
        // the storage's own limit and to 10 bytes before use: a length of 12 with a limit of 11
        // becomes 10.
        unsigned size = entry[61];
        const unsigned limit = c.maxNumberSize / 2 < kMaxBcd ? c.maxNumberSize / 2 : kMaxBcd;
        if (size > limit)
            size = limit;
        // Ten BCD bytes give at most 20 digits, so 21 characters with the terminator; text has one
        // more for the "+".
        char digits[2 * kMaxBcd + 1] = "";
        char text[2 * kMaxBcd + 2] = "";
        if (cfwBcdToDialString(entry, size, digits) < 0) {
            code = ZV_SIM_EXECUTE_ERR;
        } else {
            // 145 (0x91) is the standard type-of-number value for an international ISDN number,
            // whose digits are stored without the "+".
            snprintf(text, sizeof text, entry[62] == 145 ? "+%s" : "%s", digits);
            // The strict comparison keeps room for the terminator: "+" and 12 digits are 13
            // characters and need a buffer of 14. A number that does not fit is refused, not
            // shortened.
            code = strlen(text) < c.len ? uint32_t(ZV_SIM_SUCCESS) : uint32_t(ZV_SIM_INVALID_PARAM_ERR);
            if (code == ZV_SIM_SUCCESS)
                memcpy(c.out, text, strlen(text) + 1);
        }
    }
    freePayload(event);
    phoneDone(c, code);
}

// Takes both answers of the lookup and tells them apart by event id. An error ends the lookup
// whichever request it belongs to, and its block, if there is one, is released here.
void phoneRsp(void *ctx, const osiEvent_t *event)
{
    auto &c = *static_cast<PhoneCtx *>(ctx);
    if (CFW_EVENT_TYPE(event->param3) != 0) {
        freePayload(event);
        return phoneDone(c, ZV_SIM_EXECUTE_ERR);
    }
    if (event->id == kEvPbkStorageInfo)
        return phoneStorageInfo(c, event);
    if (event->id == kEvPbkList)
        return phoneEntries(c, event);
    phoneDone(c, ZV_SIM_EXECUTE_ERR);
}

} // namespace

extern "C" {

uint16_t zv_convert_iccid(const uint8_t *pInput, uint16_t nInputLen, char *pOutput)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (uint16_t i = 0; i < nInputLen; i++) {
        // The card stores the digits with their nibbles swapped, so the low one goes first: bytes
        // 0x98 0x68 become "8986". A nibble above 9, such as an F filler, appears as its hex
        // letter.
        pOutput[2 * i] = kHex[pInput[i] & 0x0F];
        pOutput[2 * i + 1] = kHex[pInput[i] >> 4];
    }
    return uint16_t(2 * nInputLen);
}

uint32_t zv_sim_get_imsi(uint8_t nSim, char *imsi, size_t imsi_len)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (imsi == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    // Clears old content on every later path, failures included, and provides the terminator that
    // textAnswer relies on. imsi_len must therefore be the buffer's true size.
    memset(imsi, 0, imsi_len);
    if (zorv_cfw_init_done[nSim] < kInitStagesDone) {
        // Before the phonebook is ready the AT side's cached IMSI answers.
        if (imsi_len < kImsiCache)
            return ZV_SIM_INVALID_PARAM_ERR;
        const uint8_t state = gAtCfwCtx.init_status[nSim];
        if (state == AT_MODULE_INIT_NO_SIM || state == AT_MODULE_NOT_INIT)
            return ZV_SIM_NOT_INSERTED_ERR;
        // A card still waiting for its PIN or PUK, or a cache not yet filled, gives "not allowed"
        // rather than an empty string reported as success.
        if (state == AT_MODULE_INIT_SIM_AUTH_WAIT_PUK1 || state == AT_MODULE_INIT_SIM_AUTH_WAIT_PIN1 ||
            ncimi[nSim][0] == 0)
            return ZV_SIM_OPERATION_NOT_ALLOWED_ERR;
        memcpy(imsi, ncimi[nSim], kImsiCache);
        imsi[kImsiCache - 1] = 0;
        return ZV_SIM_SUCCESS;
    }
    if (!cardPresent(nSim))
        return ZV_SIM_NOT_INSERTED_ERR;
    return readInto(
        imsi, imsi_len, textAnswer, [&](uint16_t uti) { return CFW_SimGetProviderId(uti, CFW_SIM_ID(nSim)); },
        ZV_SIM_CFW_IMSI_GET_REQUEST_ERR);
}

uint32_t zv_sim_get_mnc_len(uint8_t nSim, uint8_t *mnc_len)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (mnc_len == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    CFW_GetMNCLen(mnc_len, CFW_SIM_ID(nSim));
    return ZV_SIM_SUCCESS;
}

uint32_t zv_sim_get_iccid(uint8_t nSim, char *iccid, size_t iccid_len)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (iccid == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    memset(iccid, 0, iccid_len);
    if (iccid_len < 2 * kIccidBytes + 1)
        return ZV_SIM_INVALID_PARAM_ERR;
    if (!cardPresent(nSim))
        return ZV_SIM_NOT_INSERTED_ERR;
    // An ICCID the stack already holds is converted at once without blocking. Only when there is
    // none does the card have to be asked.
    if (const uint8_t *known = CFW_GetICCID(CFW_SIM_ID(nSim))) {
        zv_convert_iccid(known, kIccidBytes, iccid);
        return ZV_SIM_SUCCESS;
    }
    return readInto(
        iccid, iccid_len, iccidAnswer, [&](uint16_t uti) { return CFW_SimGetICCID(uti, CFW_SIM_ID(nSim)); },
        ZV_SIM_CFW_ICCID_GET_REQUEST_ERR);
}

// Answers from the AT side's record without a card request, so it does not block. Just four
// results are possible: NOSIM, SIMPUK, SIMPIN and READY, the last covering all other AT states.
// For the card's own view use zv_sim_get_card_status_phy.
uint32_t zv_sim_get_card_status(uint8_t nSim, zv_sim_status_e *card_status)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (card_status == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    switch (gAtCfwCtx.init_status[nSim]) {
    case AT_MODULE_INIT_NO_SIM:
    case AT_MODULE_NOT_INIT:
        *card_status = ZV_SIM_STATUS_NOSIM;
        break;
    case AT_MODULE_INIT_SIM_AUTH_WAIT_PUK1:
        *card_status = ZV_SIM_STATUS_SIMPUK;
        break;
    case AT_MODULE_INIT_SIM_AUTH_WAIT_PIN1:
        *card_status = ZV_SIM_STATUS_SIMPIN;
        break;
    default:
        *card_status = ZV_SIM_STATUS_READY;
        break;
    }
    return ZV_SIM_SUCCESS;
}

uint32_t zv_sim_get_card_status_phy(uint8_t nSim, zv_sim_status_e *card_status)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (card_status == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    SimCtx c = {};
    const uint32_t rc = readStatus(nSim, c);
    if (rc == ZV_SIM_SUCCESS)
        *card_status = zv_sim_status_e(c.status);
    return rc;
}

uint32_t zv_sim_get_pin_remain_retries(uint8_t nSim, zv_sim_pin_remain_retries_s *retries)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (retries == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    memset(retries, 0, sizeof *retries);
    if (!cardPresent(nSim))
        return ZV_SIM_NOT_INSERTED_ERR;
    SimCtx c = {};
    const uint32_t rc = readStatus(nSim, c);
    if (rc != ZV_SIM_SUCCESS)
        return rc;
    // Four counters packed four bits each, PIN1 lowest. 0xA3A3, for instance, gives 3 tries for
    // PIN1, 10 for PUK1, 3 for PIN2 and 10 for PUK2.
    retries->pin1_remain = c.remainRetries & 0xF;
    retries->puk1_remain = (c.remainRetries >> 4) & 0xF;
    retries->pin2_remain = (c.remainRetries >> 8) & 0xF;
    retries->puk2_remain = (c.remainRetries >> 12) & 0xF;
    return ZV_SIM_SUCCESS;
}

uint32_t zv_sim_enable_pin(uint8_t nSim, zv_sim_verify_pin_info_s *pin)
{
    return facilityLock(nSim, pin, 1, ZV_SIM_CFW_PIN_ENABLE_REQUEST_ERR);
}

uint32_t zv_sim_disable_pin(uint8_t nSim, zv_sim_verify_pin_info_s *pin)
{
    return facilityLock(nSim, pin, 0, ZV_SIM_CFW_PIN_DISABLE_REQUEST_ERR);
}

uint32_t zv_sim_change_pin(uint8_t nSim, zv_sim_change_pin_info_s *pin)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (pin == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    uint8_t oldLen = 0, newLen = 0;
    // Both PINs are checked before the request, so a malformed new PIN is turned away without the
    // old one being presented to the card.
    if (!validPin(pin->old_pin_value, &oldLen) || !validPin(pin->new_pin_value, &newLen))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (!cardPresent(nSim))
        return ZV_SIM_NOT_INSERTED_ERR;
    SimCtx c = {};
    return request(
        c, pinAnswer, kQueryWaitMs,
        [&](uint16_t uti) {
            return CFW_SimChangePassword(kFacilitySc, pin->old_pin_value, oldLen, pin->new_pin_value, newLen, uti,
                                         CFW_SIM_ID(nSim));
        },
        [](uint32_t) -> uint32_t { return ZV_SIM_CFW_PIN_CHANGE_REQUEST_ERR; });
}

uint32_t zv_sim_verify_pin(uint8_t nSim, zv_sim_verify_pin_info_s *pin)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (pin == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    uint8_t len = 0;
    if (!validPin(pin->pin_value, &len))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (!cardPresent(nSim))
        return ZV_SIM_NOT_INSERTED_ERR;
    SimCtx c = {};
    const uint32_t rc = request(
        c, pinAnswer, kQueryWaitMs,
        [&](uint16_t uti) {
            // The null pointer and zero length stand where zv_sim_unblock_pin passes the new PIN:
            // the same modem call serves both operations.
            return CFW_SimEnterAuthentication(pin->pin_value, len, nullptr, 0, 1, uti, CFW_SIM_ID(nSim));
        },
        [](uint32_t err) -> uint32_t {
            return err == kErrNoMemory || err == kErrBadParam ? ZV_SIM_INVALID_PARAM_ERR
                                                              : ZV_SIM_CFW_PIN_VERIFY_REQUEST_ERR;
        });
    // The AT side's record may no longer match the card, for example when the last try was used
    // and the card now wants its PUK. The status request can add up to 20 seconds to the call, and
    // its outcome does not change the code returned.
    if (rc != ZV_SIM_SUCCESS)
        resyncGlueState(nSim);
    return rc;
}

uint32_t zv_sim_unblock_pin(uint8_t nSim, zv_sim_unblock_pin_info_s *pin)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (pin == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    uint8_t pukLen = 0, newLen = 0;
    if (!validPin(pin->puk_value, &pukLen) || !validPin(pin->new_pin_value, &newLen))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (!cardPresent(nSim))
        return ZV_SIM_NOT_INSERTED_ERR;
    zv_sim_status_e glue;
    // Unblocking goes ahead only when the AT side's record says a PUK is awaited. Of the values
    // zv_sim_get_card_status can give, SIMPUK alone passes, so a ready card or one waiting for its
    // PIN ends here without a request.
    if (zv_sim_get_card_status(nSim, &glue) != ZV_SIM_SUCCESS || !isPukState(glue))
        return ZV_SIM_EXECUTE_ERR;
    SimCtx c = {};
    return request(
        c, pinAnswer, kQueryWaitMs,
        [&](uint16_t uti) {
            return CFW_SimEnterAuthentication(pin->puk_value, pukLen, pin->new_pin_value, newLen, 1, uti,
                                              CFW_SIM_ID(nSim));
        },
        [](uint32_t err) -> uint32_t {
            if (err == kErrBadParam)
                return ZV_SIM_INVALID_PARAM_ERR;
            return err == kErrNoMemory ? ZV_SIM_NO_MEMORY_ERR : ZV_SIM_CFW_PIN_UNBLOCK_REQUEST_ERR;
        });
}

uint32_t zv_sim_get_write_count(uint8_t nSim, zv_sim_write_count_s *count)
{
    // 3GPP TS 31.102: LOCI, FPLMN, PSLOCI, PSKEYS, KC, KCGPRS, EPSNSC, EPSLOCI.
    static const uint16_t kCountedFiles[] = {0x6F5B, 0x6F7B, 0x6F7E, 0x6F73, 0x6F08, 0x6F09, 0x6FE4, 0x6FE3};
    if (count == nullptr || !zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (!cardPresent(nSim)) {
        ZV_LOG("no sim");
        return ZV_SIM_NOT_INSERTED_ERR;
    }
    CFW_SetSimFileUpdateCountMode(1, CFW_SIM_ID(nSim));
    uint32_t attempts = 0, real = 0;
    for (uint16_t file : kCountedFiles) {
        const uint32_t id = CFW_GetStackSimFileID(file, 0, CFW_SIM_ID(nSim));
        // A file the stack does not know has no counter to read.
        if (id > 0xFF)
            continue;
        // The third argument picks the counter: 0 for attempted writes, 1 for those really made.
        // The cast of id loses nothing, as larger ids were skipped above.
        const uint16_t a = CFW_GetSimFileUpdateCount(uint8_t(id), 0, CFW_SIM_ID(nSim));
        const uint16_t r = CFW_GetSimFileUpdateCount(uint8_t(id), 1, CFW_SIM_ID(nSim));
        ZV_LOG("file %04x: %d/%d", file, a, r);
        attempts += a;
        real += r;
    }
    // The sums are kept in 32 bits and capped to fit the 16-bit fields: 70000 is reported as 65535
    // instead of wrapping round to 4464.
    count->attemptCount = uint16_t(attempts > 0xFFFF ? 0xFFFF : attempts);
    count->realCount = uint16_t(real > 0xFFFF ? 0xFFFF : real);
    return ZV_SIM_SUCCESS;
}

uint8_t zv_sim_get_operate_id(void)
{
    uint8_t slot = 0;
    CFW_CfgGetSimSwitch(&slot);
    return slot;
}

// Changes slot with the radio at level 0: reads the current level, lowers it, switches, then
// restores it. Unlike zv_sim_set_operate_id it does not look at the model's dual-SIM feature.
// Asking for the slot in use returns before the radio is touched.
uint32_t zorv_sim_switch_slot(uint8_t nSim)
{
    if (nSim > 1)
        return ZV_SIM_INVALID_PARAM_ERR;
    ZV_LOG("sim set operate:%u", nSim);
    if (nSim == zv_sim_get_operate_id()) {
        ZV_LOG("same slot");
        return ZV_SIM_SUCCESS;
    }
    uint8_t level = 0;
    if (const uint32_t err = zv_dev_get_modem_fun(&level, 0)) {
        ZV_LOG("get modum fun err:%d", int(err));
        return ZV_SIM_EXECUTE_ERR;
    }
    ZV_LOG("get fun:%d", level);
    if (level != 0) {
        if (const uint32_t err = zv_dev_set_modem_fun(0, 0, 0)) {
            ZV_LOG("set modum fun err:%d", int(err));
            return ZV_SIM_EXECUTE_ERR;
        }
    }
    // The outcome is kept rather than returned at once, so that the level is restored first. If
    // the restoring fails, an error is returned even though the slot may have changed.
    const bool switched = CFW_SwitchDualSimSlot(nSim) == 0;
    // The radio comes back on the slot in use, switched or not: a failed
    // switch must not leave the module off the network.
    if (level != 0) {
        if (const uint32_t err = zv_dev_set_modem_fun(level, 0, 0)) {
            ZV_LOG("set modum fun err:%d", int(err));
            return ZV_SIM_EXECUTE_ERR;
        }
    }
    return switched ? ZV_SIM_SUCCESS : ZV_SIM_EXECUTE_ERR;
}

uint32_t zv_sim_set_operate_id(uint8_t nSim)
{
    if (zv_model_feature_ctx.dsim_feature != DSIM_DSSS)
        return ZV_SIM_OPERATION_NOT_ALLOWED_ERR;
    return zorv_sim_switch_slot(nSim);
}

uint32_t zv_sim_hotplug_register_cb(zv_sim_hotplug_cb_t cb)
{
    gUserSimHotPlugCB = cb;
    return ZV_SIM_SUCCESS;
}

void zorv_read_hotplug_debounce_from_nv(void)
{
    // Read into a local first, so that a missing or short file leaves the settings in gDebounce as
    // they are.
    zv_sim_hotplug_debounce_cfg_s stored = {};
    if (vfs_sfile_read(kDebounceFile, &stored, sizeof stored) != ssize_t(sizeof stored)) {
        ZV_LOG("deb nv err");
        return;
    }
    gDebounce = stored;
}

uint32_t zv_sim_set_debounce_cfg(const zv_sim_hotplug_debounce_cfg_s *cfg)
{
    if (cfg == nullptr)
        return ZV_SIM_INVALID_PARAM_ERR;
    if (cfg->count == gDebounce.count && cfg->interval == gDebounce.interval)
        return ZV_SIM_SUCCESS;
    gDebounce = *cfg;
    if (vfs_sfile_write(kDebounceFile, &gDebounce, sizeof gDebounce) != ssize_t(sizeof gDebounce))
        return ZV_SIM_EXECUTE_ERR;
    return ZV_SIM_SUCCESS;
}

uint32_t zv_sim_get_phonenumber(uint8_t nSim, char *phonenumber, size_t phonenumber_len)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_SIM_INVALID_PARAM_ERR;
    if (phonenumber == nullptr)
        return ZV_SIM_MEM_ADDR_NULL_ERR;
    memset(phonenumber, 0, phonenumber_len);
    if (!cardPresent(nSim))
        return ZV_SIM_NOT_INSERTED_ERR;
    // The lookup needs two chained requests, so it does not use request(): the storage information
    // is asked for here, and phoneStorageInfo then asks for the entries from the answering thread.
    PhoneCtx c = {};
    c.sim = nSim;
    c.out = phonenumber;
    c.len = phonenumber_len;
    c.errcode = ZV_SIM_EXECUTE_ERR;
    c.semaphore = osiSemaphoreCreate(1, 0);
    if (c.semaphore == nullptr)
        return ZV_SIM_SEMAPHORE_CREATE_ERR;
    osiThread_t *answers = atEngineGetThreadId();
    c.uti = cfwRequestUTIEx(phoneRsp, &c, answers, true);
    uint32_t rc;
    if (CFW_SimGetPbkStrorageInfo(kPbkOwnNumbers, c.uti, CFW_SIM_ID(nSim)) != 0) {
        rc = ZV_SIM_CFW_PHONE_NUM_GET_REQUEST_ERR;
        cfwReleaseUTI(c.uti);
    } else if (osiSemaphoreTryAcquire(c.semaphore, kQueryWaitMs)) {
        rc = c.errcode;
    } else {
        // Neither answer's callback may run with this stack's context once
        // this returns: the first may be asking for the list right now, so
        // its registration settles before the list's is looked at.
        cfwSettleUTI(c.uti, &c, answers);
        if (c.listUti != 0)
            cfwSettleUTI(c.listUti, &c, answers);
        // An answer may have finished while the registrations were being settled. If so, the
        // semaphore has been released and its code counts; otherwise the lookup timed out.
        rc = osiSemaphoreTryAcquire(c.semaphore, 0) ? c.errcode : uint32_t(ZV_SIM_SEMAPHORE_TIMEOUT_ERR);
    }
    osiSemaphoreDelete(c.semaphore);
    if (rc != ZV_SIM_SUCCESS)
        memset(phonenumber, 0, phonenumber_len);
    return rc;
}

uint32_t zv_sim_get_debounce_cfg(zv_sim_hotplug_debounce_cfg_s *cfg)
{
    if (cfg == nullptr)
        return ZV_SIM_INVALID_PARAM_ERR;
    *cfg = gDebounce;
    ZV_LOG("DEB c:%d t:%d", int(cfg->count), int(cfg->interval));
    return ZV_SIM_SUCCESS;
}

uint32_t zv_sim_send_apdu(uint8_t nSim, uint8_t channel_id, zv_sim_apdu_t *p_apdu)
{
    if (!zv_sim_is_valid(nSim) || channel_id > kMaxChannel || p_apdu == nullptr ||
        p_apdu->req_apdu_len == 0 || p_apdu->req_apdu_len > ZV_SIM_APDU_MAX)
        return ZV_SIM_INVALID_PARAM_ERR;
    // Zeroed memory matters here: resp stays null and resp_len 0 if no answer is stored, so the
    // trace and the free below work on every path.
    auto *a = static_cast<ApduCtx *>(calloc(1, sizeof(ApduCtx)));
    if (a == nullptr)
        return ZV_SIM_NO_MEMORY_ERR;
    // The logical channel given to the modem is the low four bits of the command's first byte, the
    // class byte: 0x01 gives channel 1.
    const uint8_t channel = p_apdu->req_apdu[0] & 0x0F;
    const uint32_t rc = request(
        a->sim, apduAnswer, kApduWaitMs,
        [&](uint16_t uti) {
            return CFW_SimTPDUCommand(p_apdu->req_apdu, uint16_t(p_apdu->req_apdu_len), channel, uti,
                                      CFW_SIM_ID(nSim));
        },
        [](uint32_t) -> uint32_t { return ZV_SIM_EXECUTE_ERR; });
    ZV_LOG("er:%#x len:%d", unsigned(rc), int(a->resp_len));
    // The copy fits because apduAnswer accepts no more than ZV_SIM_APDU_MAX bytes. On failure the
    // caller's response fields are left unchanged, so they mean something only after
    // ZV_SIM_SUCCESS.
    if (rc == ZV_SIM_SUCCESS && a->resp != nullptr) {
        memcpy(p_apdu->resp_apdu, a->resp, a->resp_len);
        p_apdu->resp_apdu_len = a->resp_len;
    }
    free(a->resp);
    free(a);
    return rc;
}

} // extern "C"
