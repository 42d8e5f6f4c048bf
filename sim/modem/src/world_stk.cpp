/* The modem's world, SIM toolkit part: the card's proactive commands as a
 * script set from the control socket. The card sends one command at a time
 * (EV_CFW_SAT_CMDTYPE_IND), gives its data through the CFW_SatGet* calls,
 * and takes the next one once the terminal response has come; envelopes
 * (timer expiration, event download) are kept beside the responses and
 * answered "OK" (or "card busy" when the scenario asks). Every response is
 * kept for the control socket to show. Guarded by the chip lock. */
#include <string.h>

#include <algorithm>
#include <array>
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

// CFW_SatResponse returns this when the SIM is missing; nothing is logged then and no answer event
// follows.
constexpr uint32_t kErrNoSim = 0x1008000Bu;
// The two tags handled as envelopes: record() and CFW_SatResponse both test for them, so a new
// envelope kind must be added in both places.
constexpr uint8_t kEnvelopeEvent = 0xD6, kEnvelopeTimer = 0xD7;
constexpr uint8_t kSwOk = 0x90, kSwBusy = 0x93;
// Item values of an event envelope that record() counts separately, besides logging the response.
constexpr uint8_t kEventDataAvailable = 9, kEventChannelStatus = 10;

// One card per SIM. The stk functions below take the chip lock themselves; the helpers and the
// installed calls touch this state without taking it.
std::array<StkCard, kSims> gCards;

uint32_t param3(unsigned sim, uint8_t type, uint16_t uti) { return CFW_EVENT_PARAM3(sim, type, uti); }

// Null for an index out of range.
StkCard *cardOf(unsigned sim) { return sim < kSims ? &gCards[sim] : nullptr; }

/* The command the modem is asked about: the outstanding one. */
const StkCommand *currentOf(unsigned sim)
{
    const StkCard *c = cardOf(sim);
    // `current` keeps its old contents after the response, so only `busy` tells whether it may be
    // read.
    return c != nullptr && c->busy ? &c->current : nullptr;
}

/* Sends the next queued command when nothing is outstanding. */
void sendNext(unsigned sim)
{
    StkCard *c = cardOf(sim);
    SimWorld *s = simWorld(sim);
    // With the SIM absent the queue is kept as it is, and a later call can still send from it.
    if (c == nullptr || c->busy || c->queue.empty() || s == nullptr || !s->present)
        return;
    {
        // Changes to the card's containers are made inside a HostAllocScope throughout this file.
        HostAllocScope host;
        c->current = c->queue.front();
        c->queue.erase(c->queue.begin());
    }
    // Set before the event is posted, so the data calls find the command when the modem asks, and
    // a second sendNext() cannot overtake it.
    c->busy = true;
    const uint8_t type = c->current.type, result = c->current.modemResult;
    // A command scripted with a nonzero modemResult carries 0xF0 in the third parameter and the
    // result in the second; a normal one carries 0 in both.
    const uint8_t kind = result != 0 ? 0xF0 : 0;
    // The values are captured by copy, because the card may have moved on to another command by
    // the time the posted function runs.
    sim::modem::post(
        [sim, type, result, kind] { rpcw::sendEvent(EV_CFW_SAT_CMDTYPE_IND, type, result, param3(sim, kind, 0)); });
}

/* Copies at most *room bytes of `from` out; false when there is nothing. */
bool give(const std::vector<uint8_t> &from, uint8_t *out, uint8_t *room)
{
    // *room is the capacity on entry and the count on return. With 20 bytes and room for 12, 12
    // are copied and the rest is dropped without notice.
    const size_t n = std::min<size_t>(from.size(), *room);
    memcpy(out, from.data(), n);
    *room = uint8_t(n);
    // True even for an empty source, which gives a count of 0. The false result of the data calls
    // comes from the callers, when no matching command is outstanding.
    return true;
}

// Copies the characters only: no terminator is written, so the reader must go by the count.
bool giveText(const std::string &from, uint8_t *out, uint8_t *room)
{
    return give(std::vector<uint8_t>(from.begin(), from.end()), out, room);
}

// Logs a response and, when it answers the outstanding command, closes that command. The card
// pointer is used unchecked, so the index must be valid.
void record(unsigned sim, uint8_t tag, uint8_t result, uint8_t item, const uint8_t *data, uint8_t len)
{
    StkCard *c = cardOf(sim);
    HostAllocScope host;
    StkResponse r;
    r.tag = tag;
    r.result = result;
    r.item = item;
    // A null pointer leaves the logged data empty whatever len says.
    if (data != nullptr)
        r.data.assign(data, data + len);
    const bool envelope = tag == kEnvelopeEvent || tag == kEnvelopeTimer;
    // An envelope leaves `busy` alone: it can arrive while a command is outstanding and must not
    // end it.
    if (envelope) {
        if (tag == kEnvelopeEvent && item == kEventDataAvailable)
            c->dataAvailable++;
        if (tag == kEnvelopeEvent && item == kEventChannelStatus)
            c->channelStatus++;
    } else {
        // A response counts as expected only when its tag equals the outstanding command's type.
        // Another one is logged too, but the command stays outstanding and the queue waits.
        r.expected = c->busy && c->current.type == tag;
        // For a good 0x42 response of five bytes, the first is skipped and four are added to
        // `received`, which thus grows over successive responses into one stream.
        if (r.expected) {
            /* RECEIVE DATA: the bytes after the length-remaining byte. */
            if (tag == 0x42 && result == 0x00 && r.data.size() > 1)
                c->received.insert(c->received.end(), r.data.begin() + 1, r.data.end());
            // From here the data calls find no command, and sendNext() may send the next one.
            c->busy = false;
        }
    }
    c->responses.push_back(std::move(r));
}

} // namespace

// Puts the cards back to their defaults: queue, outstanding command, log, counters and event list.
// It takes no lock itself.
void resetToolkit()
{
    HostAllocScope host;
    for (StkCard &c : gCards)
        c = StkCard{};
}

// Fills in the toolkit entries of the call table. The functions keep no state of their own and
// answer from gCards at the time of the call.
void installToolkit()
{
    // Takes both terminal responses and envelopes: logs the response, schedules the answer event,
    // and after a terminal response lets the next command out.
    cfw::calls().CFW_SatResponse = [](uint8_t cmd, uint8_t status, uint8_t item, void *data, uint8_t len,
                                      uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || !s->present)
            return kErrNoSim;
        const unsigned simNo = sim;
        StkCard *c = cardOf(sim);
        const bool envelope = cmd == kEnvelopeEvent || cmd == kEnvelopeTimer;
        // Must come before sendNext() below, since this is what clears `busy`. It also copies the
        // data, which the delayed answer therefore doesn't need.
        record(simNo, cmd, status, item, static_cast<const uint8_t *>(data), len);
        uint8_t sw = kSwOk;
        // Only envelopes use up the count. With it set to 2, the first two envelopes are answered
        // 0x93 and the third 0x90.
        if (envelope && c->busyEnvelopes > 0) {
            c->busyEnvelopes--;
            sw = kSwBusy;
        }
        answerLater("CFW_SatResponse", [=] {
            // The event names the command answered, except that 0xD4 and 0xFE are reported as 0.
            // The status is filled in for envelopes only, and uti goes back to the caller in the
            // third parameter.
            rpcw::cfw::sendEvent_EV_CFW_SAT_RESPONSE_RSP(cmd == 0xD4 || cmd == 0xFE ? 0 : cmd, envelope ? sw : 0,
                                                         param3(simNo, 0, uti), nullptr, nullptr);
        });
        // After an unexpected response `busy` is still set, so this call does nothing.
        if (!envelope)
            sendNext(simNo);
        return 0;
    };
    // 0 means that no command is outstanding.
    cfw::calls().CFW_SatGetCurCMD = [](CFW_SIM_ID sim) -> uint8_t {
        const StkCommand *c = currentOf(sim);
        return c != nullptr ? c->type : 0;
    };
    cfw::calls().CFW_SatGetCurrentCmd = [](uint8_t *cmd, uint8_t *q, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = currentOf(sim);
        *cmd = c != nullptr ? c->type : 0;
        *q = c != nullptr ? c->qualifier : 0;
        return c != nullptr;
    };
    // Reports 0 for success and 1 for failure, the reverse of the bool calls around it.
    cfw::calls().CFW_SatGetSetupEventList = [](uint8_t *list, uint8_t *num, CFW_SIM_ID sim) -> uint8_t {
        const StkCommand *c = currentOf(sim);
        if (c == nullptr || c->type != 0x05) {
            *num = 0;
            return 1;
        }
        // A capacity of 0 or above 32 is taken as 32, and 10 stays 10. A caller passing 0 must
        // therefore have room for 32 bytes.
        const uint8_t room = *num == 0 || *num > 32 ? 32 : *num;
        *num = room;
        give(c->bytes, list, num);
        return 0;
    };
    // The list is only stored, for CFW_SatGetEventList and the snapshot; it doesn't filter the
    // envelopes.
    cfw::calls().CFW_SatSetEventList = [](uint32_t list, CFW_SIM_ID sim) {
        if (StkCard *c = cardOf(sim))
            c->eventList = list;
    };
    cfw::calls().CFW_SatGetEventList = [](CFW_SIM_ID sim) -> uint32_t {
        const StkCard *c = cardOf(sim);
        return c != nullptr ? c->eventList : 0;
    };
    /* The data calls: true with the outstanding command's data when it is
     * of the kind asked for. */
    auto of = [](CFW_SIM_ID sim, std::initializer_list<uint8_t> types) -> const StkCommand * {
        const StkCommand *c = currentOf(sim);
        if (c == nullptr)
            return nullptr;
        // With 0x21 outstanding, asking for {0x20} gives null, so a data call made for the wrong
        // command is refused.
        return std::find(types.begin(), types.end(), c->type) != types.end() ? c : nullptr;
    };
    cfw::calls().CFW_SatGetSendSmsData = [of](uint8_t *pdu, uint8_t *len, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x13});
        // The comma expression sets the length to 0 and then yields false, so a refused call also
        // leaves no stale length. Other calls below use the same form.
        return c != nullptr ? give(c->bytes, pdu, len) : (*len = 0, false);
    };
    cfw::calls().CFW_SatGetSendSmsSCInfo = [of](uint8_t *sc, uint8_t *len, uint8_t *type, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x13});
        // On refusal only the length is reset; *type keeps the caller's value.
        if (c == nullptr)
            return *len = 0, false;
        *type = c->addressType;
        return give(c->address, sc, len);
    };
    cfw::calls().CFW_SatGetRefreshFilesList = [of](uint8_t *files, uint8_t *n, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x01});
        return c != nullptr ? give(c->bytes, files, n) : (*n = 0, false);
    };
    cfw::calls().CFW_SatGetSetupIdleModeText = [of](uint8_t *text, uint8_t *len, uint8_t *scheme,
                                                    CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x28});
        if (c == nullptr)
            return *len = 0, false;
        *scheme = c->dcs;
        return giveText(c->text, text, len);
    };
    cfw::calls().CFW_SatGetPlayToneText = [of](uint8_t *text, uint8_t *len, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x20});
        return c != nullptr ? giveText(c->text, text, len) : (*len = 0, false);
    };
    // The tone is fixed at 1; only the duration comes from the script. On refusal the outputs are
    // left untouched.
    cfw::calls().CFW_SatGetPlayToneDuration = [of](uint8_t *tone, uint8_t *unit, uint8_t *interval,
                                                   CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x20});
        if (c == nullptr)
            return false;
        *tone = 1;
        *unit = c->unit;
        *interval = c->interval;
        return true;
    };
    cfw::calls().CFW_SatGetPollIntervalDuration = [of](uint8_t *unit, uint8_t *interval, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x03});
        if (c == nullptr)
            return false;
        *unit = c->unit;
        *interval = c->interval;
        return true;
    };
    cfw::calls().CFW_SatGetTimerManagement = [of](uint8_t *id, uint8_t *h, uint8_t *m, uint8_t *s,
                                                  CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x27});
        if (c == nullptr)
            return false;
        *id = c->timerId;
        *h = c->hours;
        *m = c->minutes;
        *s = c->seconds;
        return true;
    };
    // Gives the length the card asks for. The bytes themselves come back through CFW_SatResponse
    // with tag 0x42.
    cfw::calls().CFW_SatGetReceiveData = [of](uint8_t *len, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x42});
        *len = c != nullptr ? c->length : 0;
        return c != nullptr;
    };
    cfw::calls().CFW_SatGetSendData = [of](uint8_t *data, uint8_t *len, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x43});
        return c != nullptr ? give(c->bytes, data, len) : (*len = 0, false);
    };
    cfw::calls().CFW_SatGetOpenChannelUserInfo = [of](uint8_t *user, uint8_t *ul, uint8_t *pass, uint8_t *pl,
                                                      CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x40});
        if (c == nullptr)
            return *ul = 0, *pl = 0, false;
        // Each string has its own capacity. give() returns true even for an empty user name, so
        // the password is still copied.
        return giveText(c->user, user, ul) && giveText(c->password, pass, pl);
    };
    cfw::calls().CFW_SatGetOpenChannelAPN = [of](uint8_t *apn, uint8_t *len, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x40});
        if (c == nullptr)
            return *len = 0, false;
        /* The APN as the card codes it: a length byte before each label. */
        std::vector<uint8_t> coded;
        // "a.bc" is coded in two rounds: start 0 finds the dot at 1 and gives 1,'a'; start 2 finds
        // none, takes the end at 4 and gives 2,'b','c'. Start then becomes 5 and the loop ends.
        size_t start = 0;
        // The `<=` lets a trailing dot add a final zero length byte. An empty APN skips the loop,
        // and the call returns true with length 0.
        while (start <= c->apn.size() && !c->apn.empty()) {
            size_t dot = c->apn.find('.', start);
            if (dot == std::string::npos)
                dot = c->apn.size();
            coded.push_back(uint8_t(dot - start));
            coded.insert(coded.end(), c->apn.begin() + long(start), c->apn.begin() + long(dot));
            start = dot + 1;
        }
        return give(coded, apn, len);
    };
    cfw::calls().CFW_SatGetOpenChannelDestAddress = [of](uint8_t *addr, uint8_t *len, uint8_t *type,
                                                         CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x40});
        if (c == nullptr)
            return *len = 0, false;
        *type = c->addressType;
        return give(c->address, addr, len);
    };
    cfw::calls().CFW_SatGetOpenChannelNetInfoV2 = [of](uint16_t *size, uint8_t *bearer, uint8_t *transport,
                                                       uint16_t *port, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x40});
        if (c == nullptr)
            return false;
        *size = c->bufferSize;
        *bearer = c->bearer;
        *transport = c->transport;
        *port = c->port;
        return true;
    };
    cfw::calls().CFW_SatGetOpenChannelBearerDes = [of](CFW_GPRS_QOS *qos, uint8_t *pdpType, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x40});
        if (c == nullptr)
            return false;
        // The QoS is reported as all zeros and the PDP type is fixed; neither is read from the
        // command.
        memset(qos, 0, sizeof *qos);
        *pdpType = 2; /* IP */
        return true;
    };
    cfw::calls().CFW_SatGetChannelID = [of](uint8_t *channel, CFW_SIM_ID sim) -> bool {
        // These three command types work on an open channel and share the channelId field.
        const StkCommand *c = of(sim, {0x41, 0x42, 0x43});
        if (c == nullptr)
            return false;
        *channel = c->channelId;
        return true;
    };
    cfw::calls().CFW_SatGetRawData = [](uint8_t *raw, uint16_t *len, CFW_SIM_ID sim) -> bool {
        // Uses currentOf() and not of(), so raw data can be had for a command of any type.
        const StkCommand *c = currentOf(sim);
        if (c == nullptr)
            return *len = 0, false;
        /* The command's header: proactive tag, command details, device
         * identities (or the scenario's own bytes). */
        const std::vector<uint8_t> header =
            !c->raw.empty() ? c->raw
                            : std::vector<uint8_t>{0xD0, 0x09, 0x81, 0x03, 0x01, c->type, c->qualifier, 0x82, 0x02,
                                                   0x81, 0x82};
        // The built header has 11 bytes, its second byte, 9, counting those after it. With a
        // capacity of 8 only the first 8 are copied and *len becomes 8.
        const uint16_t n = std::min<uint16_t>(*len, uint16_t(header.size()));
        memcpy(raw, header.data(), n);
        *len = n;
        return true;
    };
    cfw::calls().CFW_SatGetDisplayText = [of](uint8_t *text, uint8_t *len, uint8_t *dcs, CFW_SIM_ID sim) -> bool {
        const StkCommand *c = of(sim, {0x21});
        if (c == nullptr)
            return *len = 0, false;
        *dcs = c->dcs;
        return giveText(c->text, text, len);
    };
}

// True means the command was queued, not that it was sent: it waits while another is outstanding.
// It is refused without a SIM or before the modem is released.
bool stkCommand(unsigned sim, const StkCommand &cmd)
{
    Lock lock(chipLock());
    StkCard *c = cardOf(sim);
    SimWorld *s = simWorld(sim);
    if (c == nullptr || s == nullptr || !s->present || !sim::modem::released())
        return false;
    {
        HostAllocScope host;
        c->queue.push_back(cmd);
    }
    sendNext(sim);
    return true;
}

// Forgets the queue and the outstanding command but keeps the log. A response that still arrives
// for the dropped command is logged as not expected.
void stkAbandon(unsigned sim)
{
    Lock lock(chipLock());
    if (StkCard *c = cardOf(sim)) {
        HostAllocScope host;
        c->queue.clear();
        c->busy = false;
    }
}

// Clears only what was gathered from the modem; the queue, the outstanding command, the event list
// and the busy count stay.
void stkClearLog(unsigned sim)
{
    Lock lock(chipLock());
    if (StkCard *c = cardOf(sim)) {
        HostAllocScope host;
        c->responses.clear();
        c->received.clear();
        c->dataAvailable = c->channelStatus = 0;
    }
}

// Replaces the count instead of adding to it, so 0 ends the busy answers at once.
void stkBusyEnvelopes(unsigned sim, unsigned n)
{
    Lock lock(chipLock());
    if (StkCard *c = cardOf(sim))
        c->busyEnvelopes = n;
}

// Returns a full copy made under the lock, so the caller can read it after the lock is released.
// An unknown SIM gives a default card, not an error.
StkCard stkSnapshot(unsigned sim)
{
    Lock lock(chipLock());
    HostAllocScope host;
    const StkCard *c = cardOf(sim);
    return c != nullptr ? *c : StkCard{};
}

} // namespace sim::modem::world
