/* The modem's world, voice calls and supplementary services: calls in both
 * directions (the far end of a dialled call answers, rings or is busy as the
 * control socket set it), emergency calls, the DTMF digits the module sends,
 * the forwardings, call waiting and barring the network keeps for the
 * subscriber (with its refusals), and USSD texts from the network.
 *
 * The incoming-call indication carries the first 59 bytes of the call's
 * CFW_CC_CURRENT_CALL_INFO. Call states are reported as the modem does:
 * CFW_CcGetCallStatus gives one bit per state present (1 active, 2 held,
 * 4 incoming, 8 waiting, 16 dialling, 32 alerting). A call the module
 * releases is answered with one release answer (554, type 0x10) per call;
 * a call the far end ends with the release indication (5013). Guarded by the
 * chip lock. */
#include <string.h>

#include <string>
#include <vector>

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace rpcw = ::sim::modem::rpc;
namespace cfw = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

// These codes are the immediate return value of a request that never reaches the network. A
// refusal by the network instead returns 0 and arrives later in the answer event.
constexpr uint32_t kErrInvalidParameter = 0x10000003u;
constexpr uint32_t kErrNotRegistered = 0x10080010u;

constexpr uint32_t kEvCcReleaseRsp = 554;
constexpr uint32_t kEvSsQueryCallWaitingRsp = 601;
constexpr uint32_t kEvSsSetCallWaitingRsp = 602;
constexpr uint32_t kEvSsSetFacilityLockRsp = 607;
constexpr uint32_t kEvSsQueryFacilityLockRsp = 608;
constexpr uint32_t kEvSsQueryClipRsp = 609;
constexpr uint32_t kEvSsQueryClirRsp = 610;
constexpr uint32_t kEvSsQueryColpRsp = 611;
constexpr uint32_t kEvSsQueryColrRsp = 613;
/* A supplementary-service answer carrying the network's return error (its
 * code in the low half of par2), and two of those codes (TS 24.080). */
constexpr uint8_t kSsReturnError = 0xFA;
constexpr uint32_t kSsIllegalSsOperation = 16;
constexpr uint32_t kSsNegativePasswordCheck = 38;
// These three go into the type byte that param3 builds, where a plain successful answer has 0.
constexpr uint8_t kAcceptAnswer = 15;
constexpr uint8_t kReleaseAnswer = 0x10;
constexpr uint8_t kCallFailed = 16;
// In a release indication or release answer the cause travels as the second parameter. In the
// failed answer to a dial it is the first, in the place where a successful answer has the call
// index.
constexpr uint32_t kCauseNormal = 16, kCauseBusy = 17;
// Call indices run from 1 to this value, which leaves 0 free to mean that no index is left. It
// also bounds how many records a current-call query writes.
constexpr unsigned kMaxCalls = 7;
// Counted in characters before packing: 182 characters of 7 bits are 1274 bits, so 160 octets,
// which fit the 255 bytes ahead of the length in the indication's record.
constexpr size_t kUssdMax = 182;

// The values are sent as they are in the call info's status and also index the bit table in
// CFW_CcGetCallStatus, so the order here and the order there must change together.
enum : uint8_t { kActive = 0, kHeld = 1, kDialling = 2, kAlerting = 3, kIncoming = 4, kWaiting = 5 };

uint32_t param3(unsigned sim, uint8_t type, uint16_t uti) { return CFW_EVENT_PARAM3(sim, type, uti); }

// Accepts null, so callers can pass the result of simWorld straight in. A true result also proves
// the pointer usable.
bool inService(const SimWorld *s)
{
    return s != nullptr && simReady(*s) && (s->reg == Reg::Home || s->reg == Reg::Roaming);
}

// The first letter is the high byte: 'A','O' gives 0x414F. The log lines below split the code the
// same way to print the two letters back.
constexpr uint16_t facCode(char a, char b) { return uint16_t(uint8_t(a) << 8 | uint8_t(b)); }

/* The call-barring facilities: five services and three groups of them. */
std::vector<uint16_t> barringMembers(uint16_t fac)
{
    // Callers use the length of the result as well as its contents: empty means an unknown
    // facility, one entry a single service, more than one a group. A group added here is therefore
    // accepted by the query and unlock requests, and refused for locking, without further changes.
    const uint16_t ao = facCode('A', 'O'), oi = facCode('O', 'I'), ox = facCode('O', 'X');
    const uint16_t ai = facCode('A', 'I'), ir = facCode('I', 'R');
    if (fac == facCode('A', 'B'))
        return {ao, oi, ox, ai, ir};
    if (fac == facCode('A', 'G'))
        return {ao, oi, ox};
    if (fac == facCode('A', 'C'))
        return {ai, ir};
    if (fac == ao || fac == oi || fac == ox || fac == ai || fac == ir)
        return {fac};
    return {};
}

bool barringFacility(uint16_t fac) { return !barringMembers(fac).empty(); }
bool barringGroup(uint16_t fac) { return barringMembers(fac).size() > 1; }

// Accepts an optional leading plus and 1 to 20 decimal digits, so an empty string and a lone "+"
// both fail. Incoming numbers must pass this because packNumber subtracts '0' from each character
// without checking it.
bool dialString(const std::string &number)
{
    const size_t start = !number.empty() && number[0] == '+' ? 1 : 0;
    if (number.size() <= start || number.size() - start > 20)
        return false;
    for (size_t i = start; i < number.size(); i++) {
        if (number[i] < '0' || number[i] > '9')
            return false;
    }
    return true;
}

// Two digits go in each byte, the earlier one in the low half, and an odd count is filled with
// 0xF. "12345" becomes 21 43 F5 with size 3 and type 129; a leading plus is not packed but turns
// the type into 145. Digits that do not fit in `room` bytes are dropped, and bytes after the last
// digit are left as they were, so callers zero the record first.
void packNumber(const std::string &number, uint8_t *bcd, size_t room, uint8_t *size, uint8_t *type)
{
    const bool intl = !number.empty() && number[0] == '+';
    const std::string digits = intl ? number.substr(1) : number;
    size_t n = 0;
    for (size_t i = 0; i < digits.size() && i / 2 < room; i += 2) {
        const uint8_t lo = uint8_t(digits[i] - '0');
        const uint8_t hi = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0xF;
        bcd[i / 2] = uint8_t(hi << 4 | lo);
        n = i / 2 + 1;
    }
    *size = uint8_t(n);
    *type = intl ? 145 : 129;
}

/* BCD digits as text: 0-9, '*', '#' and the pause characters. */
std::string unpackDigits(const uint8_t *bcd, unsigned size, uint8_t type)
{
    // The table is indexed by the half-byte. Its last entry only fills the place of 0xF, which is
    // skipped wherever it occurs, so F5 yields just "5". Bytes that hold nothing but filler give
    // an empty text, which dial then rejects.
    static const char kChars[] = "0123456789*#PWp?";
    std::string out = type == 145 ? "+" : "";
    for (unsigned i = 0; i < size; i++) {
        for (uint8_t d : {uint8_t(bcd[i] & 0xF), uint8_t(bcd[i] >> 4)}) {
            if (d != 0xF)
                out += kChars[d];
        }
    }
    return out;
}

std::string numberOf(const CFW_DIALNUMBER_V2 *n)
{
    // The size counts bytes, not digits. It is clamped to the array so that this reader stays in
    // bounds whatever the caller has checked.
    const unsigned size = n->nDialNumberSize < sizeof n->pDialNumber ? n->nDialNumberSize : sizeof n->pDialNumber;
    return unpackDigits(n->pDialNumber, size, n->nType);
}

void fillCallInfo(const Call &c, CFW_CC_CURRENT_CALL_INFO *info)
{
    // Zeroing comes first because packNumber writes only the bytes it needs, and the fields not
    // set below have to read as 0.
    memset(info, 0, sizeof *info);
    packNumber(c.number, info->dialNumber.nTelNumber, sizeof info->dialNumber.nTelNumber, &info->dialNumber.nSize,
               &info->dialNumber.nType);
    info->idx = c.idx;
    info->direction = c.direction;
    info->status = c.status;
    info->mode = 0; /* voice */
}

// Gives the lowest index not in use, so an ended call's index is reused: with calls 1 and 3
// present the next is 2. With all seven taken it returns 0, which callers treat as a failure.
uint8_t freeIndex(const SimWorld &s)
{
    for (uint8_t idx = 1; idx <= kMaxCalls; idx++) {
        bool used = false;
        for (const Call &c : s.calls)
            used = used || c.idx == idx;
        if (!used)
            return idx;
    }
    return 0;
}

void sendCallInd(unsigned sim, const Call &call)
{
    CFW_CC_CURRENT_CALL_INFO info;
    fillCallInfo(call, &info);
    // The lambda owns a copy of the record, so the indication shows the call as it was at this
    // moment and does not depend on this stack frame or on the call still being listed.
    sim::modem::post([sim, info] {
        rpcw::cfw::sendEvent_EV_CFW_CC_SPEECH_CALL_IND(0, 0, param3(sim, 0, 0), &info, nullptr);
    });
}

/* The far end's voice and ear: away while the only call is a dialled one
 * that has not been answered, there otherwise. */
void farEndReached(const SimWorld &s)
{
    bool waiting = false;
    for (const Call &c : s.calls) {
        // One answered call settles the matter at once, wherever it stands in the list: a held
        // call next to one still dialling keeps the far end there.
        if (c.status == kActive || c.status == kHeld)
            return voiceFarEnd(true);
        waiting = waiting || (c.direction == 0 && (c.status == kDialling || c.status == kAlerting));
    }
    // With no calls, or only incoming ones, `waiting` stays false and the far end counts as there.
    // Every change that can leave a dialled call alone, answer it or remove it has to be followed
    // by this function, or the voice path keeps the old state.
    voiceFarEnd(!waiting);
}

/* The far end ends every call. */
void releaseAllRemote(unsigned sim, uint32_t cause)
{
    // The SIM must exist, since the pointer is not tested here; remoteHangUp checks it first.
    SimWorld &s = *simWorld(sim);
    for (const Call &c : s.calls) {
        // The index is copied out because the posted work must not refer to a list element that is
        // cleared below.
        const uint8_t idx = c.idx;
        sim::modem::post([=] { rpcw::sendEvent(EV_CFW_CC_RELEASE_CALL_IND, idx, cause, param3(sim, 0, 0)); });
    }
    {
        HostAllocScope host;
        s.calls.clear();
    }
    farEndReached(s);
}

void logSs(SimWorld &s, const std::string &line)
{
    // The scope puts the stored copy of the line on the host's heap, whichever heap the caller's
    // own string came from. Other changes to the world's containers in this code are wrapped in
    // the same way.
    HostAllocScope host;
    s.ssLog.push_back(line);
}

/* The network's refusal of a request, when the control socket set one. */
uint32_t refusalOf(const SimWorld &s, const char *call)
{
    HostAllocScope host;
    auto it = s.ssRefusals.find(call);
    // Zero stands for "no refusal", which works because refuseSs erases an entry rather than
    // storing 0. Looking a refusal up does not use it up: it applies to later requests too until
    // it is erased.
    return it == s.ssRefusals.end() ? 0 : it->second;
}

/* A plain supplementary-service answer, or the network's refusal. */
uint32_t ssAnswer(const char *call, uint32_t id, uint16_t uti, unsigned sim, uint32_t p1, uint32_t p2,
                  const std::string &logLine)
{
    SimWorld *s = simWorld(sim);
    if (s == nullptr)
        return kErrInvalidParameter;
    if (!inService(s))
        return kErrNotRegistered;
    // Logging comes after the service check but before the refusal is looked up, so the log holds
    // refused requests and leaves out those that never reached the network.
    logSs(*s, logLine);
    const uint32_t refusal = refusalOf(*s, call);
    const uint8_t type = refusal != 0 ? kSsReturnError : 0;
    // Only the second parameter gives way to the error code; the first keeps what the caller
    // passed. The function still returns 0, so a caller that changes state on success has to ask
    // refusalOf as well.
    if (refusal != 0)
        p2 = refusal;
    answerLater(call, [=] { rpcw::sendEvent(id, p1, p2, param3(sim, type, uti)); });
    return 0;
}

/* The outgoing call's setup as the far end takes it. As the network does,
 * the call gets its transaction first (the module starts its voice path
 * then, and plays the ring-back tone over it while the far end rings). */
void progressDial(unsigned sim, uint8_t idx, uint16_t uti, const char *call)
{
    SimWorld &s = *simWorld(sim);
    // The setting is read once, so a single value decides the whole setup of this call. The caller
    // must have put the call in the list already, as it is found by its index below.
    const FarEnd far = s.farEnd;
    for (Call &c : s.calls) {
        if (c.idx == idx)
            c.status = far == FarEnd::Busy ? kDialling : kAlerting;
    }
    // The far end is marked away before the transaction event goes out, because the module starts
    // its voice path on that event.
    farEndReached(s);
    sim::modem::post([=] { rpcw::sendEvent(EV_CFW_CC_CALL_TI_ASSIGNED_IND, idx, 0, param3(sim, 0, 0)); });
    if (far == FarEnd::Busy) {
        {
            HostAllocScope host;
            for (size_t i = 0; i < s.calls.size(); i++) {
                if (s.calls[i].idx == idx) {
                    s.calls.erase(s.calls.begin() + long(i));
                    break;
                }
            }
        }
        // The refused call no longer counts, so the far end is there again unless another dialled
        // call is still unanswered.
        farEndReached(s);
        /* The refused call is then released, which ends the voice path its
         * transaction started. */
        answerLater(call, [=] {
            // Both events are sent from one piece of work, so the failed answer comes before the
            // release even when a fault delays them.
            rpcw::cfw::sendEvent_EV_CFW_CC_INITIATE_SPEECH_CALL_RSP(kCauseBusy, 0, param3(sim, kCallFailed, uti),
                                                                    nullptr, nullptr);
            rpcw::sendEvent(EV_CFW_CC_RELEASE_CALL_IND, idx, kCauseBusy, param3(sim, 0, 0));
        });
        return;
    }
    sim::modem::post([=] { rpcw::sendEvent(EV_CFW_CC_ALERT_IND, idx, 0, param3(sim, 0, 0)); });
    // The call stays alerting and the dial request stays unanswered until remoteAnswer sends the
    // answer, or the call ends some other way.
    if (far == FarEnd::Ring)
        return;
    // The call turns active now, while its answer may be held back by a fault; until that answer
    // is sent, CFW_CcGetCallStatus already reports it as active.
    for (Call &c : s.calls) {
        if (c.idx == idx)
            c.status = kActive;
    }
    farEndReached(s);
    answerLater(call, [=] {
        rpcw::cfw::sendEvent_EV_CFW_CC_INITIATE_SPEECH_CALL_RSP(idx, 0, param3(sim, 0, uti), nullptr, nullptr);
    });
}

uint32_t dial(unsigned sim, const std::string &number, bool emergency, uint16_t uti, uint8_t *index,
              const char *call)
{
    SimWorld *s = simWorld(sim);
    // Reached with an empty number when the dialled bytes held only filler, which the size checks
    // in the handlers cannot see.
    if (s == nullptr || number.empty())
        return kErrInvalidParameter;
    /* Emergency calls go through without a SIM or registration. */
    if (!emergency && !inService(s))
        return kErrNotRegistered;
    // An outgoing bar is reported as an immediate error: no call is created and no event follows.
    // Emergency calls pass it, as they pass the service check.
    if (!emergency && s->barred.count(facCode('A', 'O')) != 0)
        return kErrInvalidParameter;
    const uint8_t idx = freeIndex(*s);
    if (idx == 0)
        return kErrInvalidParameter;
    {
        HostAllocScope host;
        Call c;
        c.idx = idx;
        c.number = number;
        c.direction = 0;
        c.status = kDialling;
        c.emergency = emergency;
        s->calls.push_back(c);
    }
    // Written only once the call exists, so after an error the caller's variable is unchanged.
    // Null means that the caller does not want the index.
    if (index != nullptr)
        *index = idx;
    progressDial(sim, idx, uti, call);
    return 0;
}

// The handlers take no lock of their own and count on the chip lock being held, unlike the control
// functions at the end, which take it themselves.
void installCallHandlers()
{
    cfw::calls().CFW_CcAcceptSpeechCall = [](CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        for (Call &c : s->calls) {
            // The request names no call, so the first incoming or waiting one in list order is
            // answered, and only that one.
            if (c.status == kIncoming || c.status == kWaiting) {
                /* Answering a waiting call holds the active one. */
                for (Call &other : s->calls) {
                    // This loop has to finish before the answered call is marked active, or it
                    // would put that call on hold too. With call 1 active and call 2 waiting, the
                    // result is 1 held and 2 active.
                    if (other.status == kActive)
                        other.status = kHeld;
                }
                c.status = kActive;
                const uint8_t idx = c.idx;
                const unsigned simNo = sim;
                sim::modem::post([=] {
                    rpcw::sendEvent(EV_CFW_CC_ACCEPT_SPEECH_CALL_RSP, idx, 0, param3(simNo, kAcceptAnswer, 0));
                });
                return 0;
            }
        }
        return kErrInvalidParameter;
    };
    cfw::calls().CFW_CcRejectCall = [](CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || s->calls.empty())
            return kErrInvalidParameter;
        HostAllocScope host;
        // Ringing and waiting calls are all dropped while the others stay, and no event is posted
        // here. The position advances only when nothing was erased, because an erase moves the
        // next call into the same place.
        for (size_t i = 0; i < s->calls.size();) {
            if (s->calls[i].status == kIncoming || s->calls[i].status == kWaiting)
                s->calls.erase(s->calls.begin() + long(i));
            else
                i++;
        }
        return 0;
    };
    cfw::calls().CFW_CcReleaseCall_V2 = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || s->calls.empty())
            return kErrInvalidParameter;
        const unsigned simNo = sim;
        // The indices are saved before the list is cleared, since each ended call needs an answer
        // of its own. All of these answers carry the `uti` of the one request.
        std::vector<uint8_t> released;
        {
            HostAllocScope host;
            for (const Call &c : s->calls)
                released.push_back(c.idx);
            s->calls.clear();
        }
        farEndReached(*s);
        for (uint8_t idx : released) {
            answerLater("CFW_CcReleaseCall_V2", [=] {
                rpcw::sendEvent(kEvCcReleaseRsp, idx, kCauseNormal, param3(simNo, kReleaseAnswer, uti));
            });
        }
        return 0;
    };
    cfw::calls().CFW_CcGetCallStatus = [](CFW_SIM_ID sim) -> uint32_t {
        // Ordered by the status values, not by bit: dialling (2) maps to 16 and incoming (4) to 4.
        // One held and one waiting call give 2 | 8 = 10. An unknown SIM gives 0, the same as
        // having no calls.
        static const uint32_t kBits[] = {1, 2, 16, 32, 4, 8};
        const SimWorld *s = simWorld(sim);
        uint32_t bits = 0;
        if (s != nullptr) {
            for (const Call &c : s->calls)
                bits |= c.status < 6 ? kBits[c.status] : 0;
        }
        return bits;
    };
    // The count is output only and is not read as the size of the caller's array, so that array
    // needs room for seven records. With no calls the count is 0 and the request still succeeds.
    auto current = [](CFW_CC_CURRENT_CALL_INFO *info, uint8_t *count, unsigned sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        uint8_t n = 0;
        for (const Call &c : s->calls) {
            if (n < kMaxCalls)
                fillCallInfo(c, &info[n++]);
        }
        *count = n;
        return 0;
    };
    cfw::calls().CFW_CcGetCurrentCall = [current](CFW_CC_CURRENT_CALL_INFO *info, uint8_t *count,
                                                  CFW_SIM_ID sim) -> uint32_t { return current(info, count, sim); };
    cfw::calls().CFW_CcGetCurrentCallV2 = [current](CFW_CC_CURRENT_CALL_INFO_V2 *info, uint8_t *count,
                                                    CFW_SIM_ID sim) -> uint32_t {
        // The newer record is filled through a pointer to the older type, so the build has to stop
        // if their sizes ever differ.
        static_assert(sizeof(CFW_CC_CURRENT_CALL_INFO_V2) == sizeof(CFW_CC_CURRENT_CALL_INFO));
        return current(reinterpret_cast<CFW_CC_CURRENT_CALL_INFO *>(info), count, sim);
    };
    cfw::calls().CFW_CcCallHoldMultiparty = [](uint8_t cmd, uint8_t idx, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || s->calls.empty())
            return kErrInvalidParameter;
        // Only commands 1 and 2 change calls, and the index matters only for 1. Other commands,
        // and an index that matches no call, change nothing but are still answered with the
        // command as first parameter.
        if (cmd == 1) {
            /* 1 with an index: that call ends. */
            HostAllocScope host;
            for (size_t i = 0; i < s->calls.size(); i++) {
                if (s->calls[i].idx == idx) {
                    s->calls.erase(s->calls.begin() + long(i));
                    break;
                }
            }
        } else if (cmd == 2) {
            /* The active calls go on hold, a held or waiting one becomes active. */
            for (Call &c : s->calls) {
                // The else-if lets each call change at most once per pass, so a call just put on
                // hold is not made active again. Call 1 active and call 2 held swap places.
                if (c.status == kActive)
                    c.status = kHeld;
                else if (c.status == kHeld || c.status == kWaiting)
                    c.status = kActive;
            }
        }
        const unsigned simNo = sim;
        sim::modem::post([=] { rpcw::sendEvent(EV_CFW_CC_CALL_HOLD_MULTIPARTY_RSP, cmd, 0, param3(simNo, 0, 0)); });
        return 0;
    };
    cfw::calls().CFW_CcInitiateSpeechCall_V2 = [](CFW_DIALNUMBER_V2 *number, uint16_t uti,
                                                  CFW_SIM_ID sim) -> uint32_t {
        // The size is tested here because numberOf would silently clamp an oversized one and dial
        // a shortened number.
        if (number->nDialNumberSize == 0 || number->nDialNumberSize > sizeof number->pDialNumber)
            return kErrInvalidParameter;
        return dial(sim, numberOf(number), false, uti, nullptr, "CFW_CcInitiateSpeechCall_V2");
    };
    cfw::calls().CFW_CcEmcDial = [](uint8_t *bcd, uint8_t size, CFW_SIM_ID sim) -> uint32_t {
        if (size == 0 || size > 21)
            return kErrInvalidParameter;
        // No number type comes with this request, so 129 is assumed and no plus is added. The
        // answer carries 0 as its `uti`, for the request has none.
        return dial(sim, unpackDigits(bcd, size, 129), true, 0, nullptr, "CFW_CcEmcDial");
    };
    cfw::calls().CFW_CcEmcDialEx_V2 = [](uint8_t *bcd, uint8_t size, uint8_t *index, CFW_CcEmergCateg,
                                         CFW_SIM_ID sim) -> uint32_t {
        if (size == 0 || size > 21)
            return kErrInvalidParameter;
        return dial(sim, unpackDigits(bcd, size, 129), true, 0, index, "CFW_CcEmcDialEx_V2");
    };
    cfw::calls().CFW_CcPlayTone = [](int8_t tone, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        const char c = char(tone);
        // The tone is the character itself, and only capital A to D count. A call that is merely
        // held or still ringing is not enough: one has to be active. Accepted digits pile up
        // across calls until clearCallLog.
        const bool dtmf = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D') || c == '*' || c == '#';
        bool inCall = false;
        for (const Call &call : s->calls)
            inCall = inCall || call.status == kActive;
        if (!dtmf || !inCall)
            return kErrInvalidParameter;
        HostAllocScope host;
        s->dtmf += c;
        return 0;
    };
    cfw::calls().CFW_CcStopTone = [](CFW_SIM_ID sim) -> uint32_t { return simWorld(sim) ? 0 : kErrInvalidParameter; };
    cfw::calls().CFW_CcSetCsfbmtFlag = [](uint8_t, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
}

void installSsHandlers()
{
    cfw::calls().CFW_CfgSetSSN = [](uint8_t, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_SsQueryCallWaiting = [](uint8_t cls, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        // The null test is needed because this argument is evaluated before ssAnswer gets to
        // reject an unknown SIM.
        return ssAnswer("CFW_SsQueryCallWaiting", kEvSsQueryCallWaitingRsp, uti, sim,
                        s != nullptr && s->callWaiting ? 1 : 0, cls, "query-waiting class=" + std::to_string(cls));
    };
    cfw::calls().CFW_SsSetCallWaiting = [](uint8_t mode, uint8_t cls, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        const uint32_t rc = ssAnswer("CFW_SsSetCallWaiting", kEvSsSetCallWaitingRsp, uti, sim, mode, cls,
                                     "set-waiting mode=" + std::to_string(mode) + " class=" + std::to_string(cls));
        // Return code 0 proves that the SIM exists, so the pointer is usable, but it also covers a
        // refused request; the second test keeps a refusal from changing the setting. There is one
        // setting per SIM, whatever the class.
        if (rc == 0 && refusalOf(*s, "CFW_SsSetCallWaiting") == 0)
            s->callWaiting = mode != 0;
        return rc;
    };
    cfw::calls().CFW_SsSetCallForwarding = [](CFW_SS_SET_CALLFORWARDING_INFO *info, uint16_t uti,
                                              CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        // Reasons 0 to 3 are single forwardings with an entry each, 4 and 5 are the groups. The
        // bound also keeps the index into the forwarding table within range.
        if (s == nullptr || info->nReason > 5 || info->nNumber.nDialNumberSize > sizeof info->nNumber.pDialNumber)
            return kErrInvalidParameter;
        if (!inService(s))
            return kErrNotRegistered;
        const std::string number = numberOf(&info->nNumber);
        logSs(*s, "set-forwarding reason=" + std::to_string(info->nReason) + " mode=" + std::to_string(info->nMode) +
                      " class=" + std::to_string(info->nClass) + " time=" + std::to_string(info->nTime) +
                      " number=" + (number.empty() ? "-" : number));
        const uint32_t refusal = refusalOf(*s, "CFW_SsSetCallForwarding");
        /* Registration needs a number; the groups (4 all, 5 all
         * conditional) act on their members. */
        uint32_t error = refusal;
        if (error == 0 && info->nMode == 3 && number.empty())
            error = kSsIllegalSsOperation;
        if (error == 0) {
            // Reason 2 gives the range 2 to 2, reason 4 gives 0 to 3, and reason 5 gives 1 to 3,
            // leaving entry 0 untouched.
            const unsigned first = info->nReason < 4 ? info->nReason : info->nReason == 4 ? 0 : 1;
            const unsigned last = info->nReason < 4 ? info->nReason : 3;
            HostAllocScope host;
            for (unsigned r = first; r <= last; r++) {
                Forwarding &f = s->forwarding[r];
                // Mode 3 stores and activates, 4 wipes the entry, 0 switches it off but keeps its
                // number, and 1 switches it on again only if a number is stored. So 0 followed by
                // 1 restores a forwarding, while 4 followed by 1 leaves it off. Other modes change
                // nothing.
                if (info->nMode == 3) {
                    f.active = true;
                    f.number = number;
                    f.cls = info->nClass;
                    f.time = info->nTime;
                } else if (info->nMode == 4) {
                    f = Forwarding{};
                } else if (info->nMode == 0) {
                    f.active = false;
                } else if (info->nMode == 1) {
                    f.active = !f.number.empty();
                }
            }
        }
        // The answer may be sent after this call has returned, so it carries its own copy instead
        // of the caller's pointer.
        const CFW_SS_SET_CALLFORWARDING_INFO echo = *info;
        const unsigned simNo = sim;
        answerLater("CFW_SsSetCallForwarding", [=] {
            if (error != 0)
                rpcw::cfw::sendEvent_EV_CFW_SS_SET_CALL_FORWARDING_RSP(0, error, param3(simNo, kSsReturnError, uti),
                                                                      nullptr, nullptr);
            else
                rpcw::cfw::sendEvent_EV_CFW_SS_SET_CALL_FORWARDING_RSP(0, 0, param3(simNo, 0, uti), &echo, nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SsQueryCallForwarding = [](uint8_t reason, uint8_t cls, uint16_t uti,
                                                CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || reason > 5)
            return kErrInvalidParameter;
        if (!inService(s))
            return kErrNotRegistered;
        logSs(*s, "query-forwarding reason=" + std::to_string(reason) + " class=" + std::to_string(cls));
        const uint32_t refusal = refusalOf(*s, "CFW_SsQueryCallForwarding");
        CFW_SS_QUERY_CALLFORWARDING_RSP rsp = {};
        const Forwarding &f = s->forwarding[reason < 4 ? reason : 0];
        // An inactive forwarding leaves the whole record zero, even if a number is still stored
        // for it. The record is filled now, so a delayed answer reports the state at the time of
        // the request.
        if (f.active) {
            rsp.nStatus = 1;
            rsp.nClass = f.cls;
            rsp.nTime = f.time;
            packNumber(f.number, rsp.nNumber.nTelNumber, sizeof rsp.nNumber.nTelNumber, &rsp.nNumber.nSize,
                       &rsp.nNumber.nType);
        }
        const unsigned simNo = sim;
        answerLater("CFW_SsQueryCallForwarding", [=] {
            if (refusal != 0)
                rpcw::cfw::sendEvent_EV_CFW_SS_QUERY_CALL_FORWARDING_RSP(0, refusal,
                                                                        param3(simNo, kSsReturnError, uti), nullptr,
                                                                        nullptr);
            else
                rpcw::cfw::sendEvent_EV_CFW_SS_QUERY_CALL_FORWARDING_RSP(0, 1, param3(simNo, 0, uti), &rsp, nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SsSetFacilityLock = [](uint16_t fac, uint8_t *pwd, uint8_t size, uint8_t cls, uint8_t mode,
                                            uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || size == 0 || mode > 1 || !barringFacility(fac))
            return kErrInvalidParameter;
        if (!inService(s))
            return kErrNotRegistered;
        /* The password itself is not logged. */
        logSs(*s, std::string("set-barring fac=") + char(fac >> 8) + char(fac & 0xFF) +
                      " mode=" + std::to_string(mode) + " class=" + std::to_string(cls));
        /* A wrong barring password is the network's "negative password
         * check"; the groups (all, outgoing, incoming) only unlock. */
        uint8_t type = 0;
        // The tests are made in order and the first match decides: a refusal that was set hides a
        // wrong password, and a wrong password hides an attempt to lock a group. Each of them
        // leaves the barred set unchanged and still returns 0, with the error in the answer.
        uint32_t error = refusalOf(*s, "CFW_SsSetFacilityLock");
        if (error != 0) {
            type = kSsReturnError;
        } else if (s->barringPassword != std::string(reinterpret_cast<const char *>(pwd), size)) {
            type = kSsReturnError;
            error = kSsNegativePasswordCheck;
        } else if (mode == 1 && barringGroup(fac)) {
            type = kSsReturnError;
            error = kSsIllegalSsOperation;
        } else {
            HostAllocScope host;
            // Locking gets here with a single facility only, so the set receives single services
            // and no group codes. Unlocking a group removes each of its members: 'AC' clears 'AI'
            // and 'IR'.
            for (uint16_t member : barringMembers(fac)) {
                if (mode == 1)
                    s->barred.insert(member);
                else
                    s->barred.erase(member);
            }
        }
        const unsigned simNo = sim;
        answerLater("CFW_SsSetFacilityLock", [=] {
            // The error takes the low half and the class sits above it: error 38 with class 1
            // gives 0x00010026.
            rpcw::sendEvent(kEvSsSetFacilityLockRsp, fac, error | uint32_t(cls) << 16, param3(simNo, type, uti));
        });
        return 0;
    };
    cfw::calls().CFW_SsQueryFacilityLock = [](uint16_t fac, uint8_t cls, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || !barringFacility(fac))
            return kErrInvalidParameter;
        /* Active when any facility of the group is barred. */
        uint32_t status = 0;
        // A group query for 'AG' gives 1 when only 'OI' is barred.
        for (uint16_t member : barringMembers(fac))
            status |= s->barred.count(member) != 0 ? 1 : 0;
        // Here the class is shifted by 8, not by 16 as in the answer to a lock request: status 1
        // with class 7 gives 0x701. A refusal replaces the whole value, class included.
        return ssAnswer("CFW_SsQueryFacilityLock", kEvSsQueryFacilityLockRsp, uti, sim, fac,
                        status | uint32_t(cls) << 8,
                        std::string("query-barring fac=") + char(fac >> 8) + char(fac & 0xFF) +
                            " class=" + std::to_string(cls));
    };
    // This query and the three after it have fixed answers with no setting behind them; only a
    // refusal or a missing service changes the outcome.
    cfw::calls().CFW_SsQueryClip = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return ssAnswer("CFW_SsQueryClip", kEvSsQueryClipRsp, uti, sim, 1, 0, "query-clip");
    };
    cfw::calls().CFW_SsQueryClir = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return ssAnswer("CFW_SsQueryClir", kEvSsQueryClirRsp, uti, sim, 0, 4, "query-clir");
    };
    cfw::calls().CFW_SsQueryColp = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return ssAnswer("CFW_SsQueryColp", kEvSsQueryColpRsp, uti, sim, 0, 0, "query-colp");
    };
    cfw::calls().CFW_SsQueryColr = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return ssAnswer("CFW_SsQueryColr", kEvSsQueryColrRsp, uti, sim, 0, 0, "query-colr");
    };
}

/* GSM 7-bit packing of a text of the basic alphabet's ASCII subset. */
bool packGsm7(const std::string &text, std::vector<uint8_t> &out)
{
    // `acc` holds the bits not yet written, fewer than 8 between characters, with the oldest
    // lowest. "AB" is 0x41 and 0x42: together they make 0x2141, so 0x41 goes out first and the
    // remaining 6 bits follow as 0x21.
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        // Only characters whose ASCII value equals their GSM code are let through; '@', '$' and
        // '_' have other codes there and are refused. The zero test is needed because strchr would
        // find the string's own terminator.
        const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                           (ch != 0 && strchr(" !\"#%&'()*+,-./:;<=>?", ch) != nullptr);
        // Bytes already written stay in `out`, so the caller must discard it on failure.
        if (!plain)
            return false;
        acc |= uint32_t(uint8_t(ch) & 0x7F) << bits;
        bits += 7;
        while (bits >= 8) {
            out.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // Leftover bits get a byte of their own with zeros on top. Eight characters fill exactly 7
    // bytes and leave nothing over.
    if (bits > 0)
        out.push_back(uint8_t(acc));
    return true;
}

} // namespace

void installCalls()
{
    installCallHandlers();
    installSsHandlers();
}

bool incomingCall(unsigned sim, const std::string &number)
{
    Lock lock(chipLock());
    SimWorld *s = simWorld(sim);
    // Each failed test returns false before anything has changed, so the module sees no trace of a
    // call that could not be put through.
    if (!inService(s) || !dialString(number) || s->barred.count(facCode('A', 'I')) != 0)
        return false;
    const uint8_t idx = freeIndex(*s);
    if (idx == 0)
        return false;
    /* A second call waits while one is going on, when waiting is on. */
    if (!s->calls.empty() && !s->callWaiting)
        return false;
    HostAllocScope host;
    Call call;
    call.idx = idx;
    call.number = number;
    call.direction = 1;
    // Any other call makes the new one waiting, even if that call is held or still ringing itself.
    call.status = s->calls.empty() ? kIncoming : kWaiting;
    s->calls.push_back(call);
    sendCallInd(sim, call);
    return true;
}

void remoteHangUp(unsigned sim)
{
    Lock lock(chipLock());
    // With no calls in progress this posts nothing.
    if (simWorld(sim) != nullptr)
        releaseAllRemote(sim, kCauseNormal);
}

bool remoteAnswer(unsigned sim)
{
    Lock lock(chipLock());
    SimWorld *s = simWorld(sim);
    if (s == nullptr)
        return false;
    for (Call &c : s->calls) {
        // Finds the first dialled call still ringing, as the Ring setting leaves it. It is marked
        // active here, so a second call of this function cannot answer it again and returns false
        // if no other is ringing.
        if (c.direction == 0 && c.status == kAlerting) {
            c.status = kActive;
            farEndReached(*s);
            const uint8_t idx = c.idx;
            sim::modem::post([=] {
                rpcw::cfw::sendEvent_EV_CFW_CC_INITIATE_SPEECH_CALL_RSP(idx, 0, param3(sim, 0, 0), nullptr, nullptr);
            });
            return true;
        }
    }
    return false;
}

void setFarEnd(unsigned sim, FarEnd farEnd)
{
    Lock lock(chipLock());
    // Takes effect at the next dial; a call that is already ringing keeps ringing.
    if (SimWorld *s = simWorld(sim))
        s->farEnd = farEnd;
}

bool networkUssd(unsigned sim, uint8_t option, const std::string &text)
{
    Lock lock(chipLock());
    HostAllocScope host;
    SimWorld *s = simWorld(sim);
    if (!inService(s) || option > 2 || text.empty() || text.size() > kUssdMax || !sim::modem::released())
        return false;
    std::vector<uint8_t> packed;
    if (!packGsm7(text, packed))
        return false;
    // The packed text starts at byte 0, its length is at 255, the option at 256 and the coding at
    // 257; what is not written stays zero.
    uint8_t record[259] = {};
    memcpy(record, packed.data(), packed.size());
    // The length counts packed octets, not characters: a text of 182 characters gives 160.
    record[255] = uint8_t(packed.size());
    record[256] = option;
    record[257] = 0x0F; /* GSM 7-bit, language unspecified */
    std::vector<uint8_t> copy(record, record + sizeof record);
    sim::modem::post([sim, copy] {
        rpcw::cfw::sendEvent_EV_CFW_SS_USSD_IND(0, 0, param3(sim, 0, 0), copy.data(), nullptr);
    });
    return true;
}

void refuseSs(unsigned sim, const std::string &call, uint32_t error)
{
    Lock lock(chipLock());
    HostAllocScope host;
    // `call` must be spelled exactly like the name a handler passes to refusalOf, for example
    // "CFW_SsSetCallWaiting"; another spelling is stored but matches no request here.
    if (SimWorld *s = simWorld(sim)) {
        if (error == 0)
            s->ssRefusals.erase(call);
        else
            s->ssRefusals[call] = error;
    }
}

void setAcm(unsigned sim, uint32_t acm)
{
    Lock lock(chipLock());
    // The value is kept to 24 bits, so 0x1000005 is stored as 5.
    if (SimWorld *s = simWorld(sim))
        s->acm = acm & 0xFFFFFF;
}

void clearCallLog(unsigned sim)
{
    Lock lock(chipLock());
    HostAllocScope host;
    if (SimWorld *s = simWorld(sim)) {
        // Only the two records are emptied; calls, settings and refusals stay as they are.
        s->dtmf.clear();
        s->ssLog.clear();
    }
}

} // namespace sim::modem::world
