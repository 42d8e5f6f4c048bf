/* The modem's end of the RPC channel; see sim_modem_rpc.h. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "cfw_rpc_modem.h"
#include "rpc_channel.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"

namespace sim::modem::rpc {

namespace {

using Lock = std::lock_guard<ChipLock>;

constexpr unsigned kChannel = SMD_CH_AT2;
/* The modem's own values in the echo fields of its calls. */
constexpr uint32_t kModemSync = 0x4D4F444Du; /* "MODM" */

// A call made by callAp that still waits for its answer. handleAnswer matches on both seq and tag,
// so an answer with the right number but another function's tag does not complete it.
struct ApCall {
    uint16_t seq;
    uint32_t tag;
    AnswerCallback done;
};

/* Cleared at every power-on. */
struct Flight {
    std::vector<uint8_t> rx;                /* received, not yet a whole message */
    std::deque<std::vector<uint8_t>> tx;    /* whole messages waiting for room */
    bool flushPosted = false;
    // Number of the modem's latest call. callAp increments it before use, so the first call after
    // power-on carries 1; as a 16-bit value it wraps from 65535 to 0.
    uint16_t seq = 0;
    std::vector<ApCall> apCalls;
    Stats stats;
};

/* The program: kept across power cycles. */
struct Program {
    // Borrowed pointers: a table must stay alive until removeCallTable takes it out. The order of
    // registration is the order of search.
    std::vector<const CallTable *> tables;
    CallHook hook;
};

Flight &flight()
{
    // A function-local static is built on first use, so it can be reached from another file's
    // static initialiser.
    static Flight f;
    return f;
}

Program &program()
{
    static Program p;
    return p;
}

void log(const char *what, unsigned a = 0, unsigned b = 0)
{
    fprintf(stderr, "sim modem rpc: %s (0x%08x, %u)\n", what, a, b);
}

uint32_t le32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

/* Chip lock held: writes what fits, whole messages only, in order. */
void flush()
{
    Flight &f = flight();
    // The queue is strictly first in, first out: a large message at the front that does not fit
    // also holds back smaller ones behind it, so the receiver sees messages in the order they were
    // enqueued.
    while (!f.tx.empty()) {
        std::vector<uint8_t> &message = f.tx.front();
        if (!released() || writable(kChannel) < message.size())
            break;
        const size_t written = send(kChannel, message.data(), message.size());
        if (written != message.size())
            log("partial write", unsigned(message.size()), unsigned(written));
        // The message leaves the queue even after a partial write. Sending it again would put a
        // second header into the middle of the byte stream.
        f.tx.pop_front();
    }
    // The flag keeps at most one retry pending however often flush runs. While the channel is not
    // released no retry is posted; the next enqueue or received data calls flush again.
    if (!f.tx.empty() && !f.flushPosted && released()) {
        f.flushPosted = true;
        postAfter(1, [] {
            Lock lock(chipLock());
            flight().flushPosted = false;
            flush();
        });
    }
}

/* Chip lock held. */
void enqueue(std::vector<uint8_t> message)
{
    flight().tx.push_back(std::move(message));
    flush();
}

const CallRow *findIn(const CallTable *table, uint32_t tag)
{
    // A binary search: the rows must be sorted by ascending tag, or an existing row can be missed.
    // An empty table gives row == end and thus null.
    const CallRow *end = table->rows + table->count;
    const CallRow *row =
        std::lower_bound(table->rows, end, tag, [](const CallRow &r, uint32_t t) { return r.tag < t; });
    return row != end && row->tag == tag ? row : nullptr;
}

const CallRow *findCall(uint32_t tag)
{
    // The built-in table is searched first, so an added table can supply new tags but cannot
    // replace a built-in one. Among added tables the earliest registered wins.
    if (const CallRow *row = findIn(&cfw::table, tag))
        return row;
    for (const CallTable *table : program().tables) {
        if (const CallRow *row = findIn(table, tag))
            return row;
    }
    return nullptr;
}

void handleCall(const uint8_t *message, uint32_t size)
{
    Flight &f = flight();
    if (size < sizeof(rpcCallHeader_t)) {
        log("call shorter than its header", 0, size);
        return;
    }
    rpcCallHeader_t call;
    memcpy(&call, message, sizeof call);
    f.stats.calls++;
    f.stats.lastCall.assign(message, message + size);
    // The caller states the whole answer size, header included. Below the header size the
    // subtraction for outputSize would wrap around, so such a call is counted and recorded but
    // gets no answer.
    if (call.rsp_size < sizeof(rpcRespHeader_t) || call.rsp_size > kMaxMessage) {
        log("call asks for an impossible answer size", call.api_tag, call.rsp_size);
        return;
    }
    // Zero-filled, so output bytes that neither the hook nor the dispatcher writes go out as 0.
    std::vector<uint8_t> answer(call.rsp_size, 0);
    uint8_t *output = answer.data() + sizeof(rpcRespHeader_t);
    const uint32_t outputSize = call.rsp_size - uint32_t(sizeof(rpcRespHeader_t));
    // A hook that returns Answered without setting the error code therefore sends this one.
    uint16_t error = kNoSuchFunction;
    HookResult verdict = HookResult::Pass;
    if (program().hook) {
        // Calls a copy, because the hook may itself call setCallHook, which would otherwise
        // destroy the function object while it runs.
        CallHook hook = program().hook;
        verdict = hook(IncomingCall{call.api_tag, call.seq, call.rsp_size, message, size}, output, outputSize, &error);
    }
    // No answer is queued at all, so the caller keeps waiting; the hook uses this to play a modem
    // that does not respond.
    if (verdict == HookResult::Ignore)
        return;
    if (verdict == HookResult::Pass) {
        if (const CallRow *row = findCall(call.api_tag)) {
            error = row->dispatch(message, size, output, outputSize);
        } else {
            f.stats.unknown++;
            error = kNoSuchFunction;
        }
    }
    rpcRespHeader_t head;
    head.opcode = RPC_OPCODE_RESP;
    head.size = call.rsp_size;
    head.api_tag = call.api_tag;
    // The sync value, the response pointer and seq go back exactly as received; they are the
    // caller's own means of finding the waiting call.
    head.caller_sync = call.caller_sync;
    head.caller_rsp_ptr = call.caller_rsp_ptr;
    head.seq = call.seq;
    head.rpc_error_code = error;
    memcpy(answer.data(), &head, sizeof head);
    enqueue(std::move(answer));
}

void handleAnswer(const uint8_t *message, uint32_t size)
{
    Flight &f = flight();
    if (size < sizeof(rpcRespHeader_t)) {
        log("answer shorter than its header", 0, size);
        return;
    }
    rpcRespHeader_t head;
    memcpy(&head, message, sizeof head);
    f.stats.answers++;
    auto it = std::find_if(f.apCalls.begin(), f.apCalls.end(),
                           [&](const ApCall &c) { return c.seq == head.seq && c.tag == head.api_tag; });
    if (it == f.apCalls.end()) {
        f.stats.strays++;
        log("answer to no call", head.api_tag, head.seq);
        return;
    }
    // The callback is moved out and its entry erased before it runs. It may use callAp, whose
    // push_back can reallocate apCalls and invalidate the iterator.
    AnswerCallback done = std::move(it->done);
    f.apCalls.erase(it);
    if (done)
        done(head.rpc_error_code, std::vector<uint8_t>(message, message + size));
}

void handleMessage(const uint8_t *message, uint32_t size)
{
    switch (le32(message)) {
    case RPC_OPCODE_CALL:
        handleCall(message, size);
        break;
    case RPC_OPCODE_RESP:
        handleAnswer(message, size);
        break;
    default:
        log("unexpected message from the application processor", le32(message), size);
        break;
    }
}

/* On the modem thread: this processor wrote into channel 2. */
void onChannel(unsigned)
{
    Lock lock(chipLock());
    HostAllocScope host;
    Flight &f = flight();
    uint8_t chunk[256];
    // Drains the channel completely before parsing. A message may arrive over several
    // notifications, so whatever is left incomplete stays in rx for the next one.
    while (size_t n = receive(kChannel, chunk, sizeof chunk))
        f.rx.insert(f.rx.end(), chunk, chunk + n);
    size_t pos = 0;
    while (f.rx.size() - pos >= sizeof(rpcHeader_t)) {
        // The length sits in the second word of the header and counts the header too. A value
        // below the header size could otherwise leave pos standing still and loop forever.
        const uint32_t size = le32(&f.rx[pos + 4]);
        if (size < sizeof(rpcHeader_t) || size > kMaxMessage) {
            log("message of impossible size from the application processor", le32(&f.rx[pos]), size);
            // With a bad length there is no way to tell where the next message starts, so
            // everything buffered is dropped.
            f.rx.clear();
            pos = 0;
            break;
        }
        if (f.rx.size() - pos < size)
            break;
        /* Handlers may send: take the message out of the buffer first. The
         * zeros after it keep a dispatcher that reads a length member of a
         * block the call lacks inside memory. */
        std::vector<uint8_t> message(size + kMaxMessage, 0);
        std::copy(f.rx.begin() + long(pos), f.rx.begin() + long(pos + size), message.begin());
        pos += size;
        handleMessage(message.data(), size);
    }
    // Removes the handled messages in one step; pos is then the start of the first incomplete
    // message, or 0 after a bad length.
    f.rx.erase(f.rx.begin(), f.rx.begin() + long(pos));
    flush();
}

void powerOn()
{
    HostAllocScope host;
    // Drops half-received data, queued messages, waiting calls with their callbacks, and the
    // statistics. Tables and hook live in Program and survive.
    flight() = Flight();
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void install()
{
    setChannelHandler(kChannel, onChannel);
}

void addCallTable(const CallTable *table)
{
    Lock lock(chipLock());
    HostAllocScope host;
    auto &tables = program().tables;
    // Adding the same table twice has no further effect, so one removeCallTable is enough to undo
    // it.
    if (std::find(tables.begin(), tables.end(), table) == tables.end())
        tables.push_back(table);
}

void removeCallTable(const CallTable *table)
{
    Lock lock(chipLock());
    HostAllocScope host;
    auto &tables = program().tables;
    tables.erase(std::remove(tables.begin(), tables.end(), table), tables.end());
}

void setCallHook(const CallHook &hook)
{
    Lock lock(chipLock());
    HostAllocScope host;
    program().hook = hook;
}

bool sendEvent(uint32_t id, uint32_t par1, uint32_t par2, uint32_t par3)
{
    return sendEventWithBlocks(id, par1, par2, par3, nullptr, 0, nullptr, 0);
}

bool sendEventWithBlocks(uint32_t id, uint32_t par1, uint32_t par2, uint32_t par3, const void *block1, uint32_t size1,
                         const void *block2, uint32_t size2)
{
    // 31 is the 24-byte event header plus 7 for rounding up to a multiple of 8. Blocks of 10 and 0
    // bytes give 41, masked to 40: 34 bytes used and 6 of zero padding. The 64-bit sum cannot
    // overflow on large sizes.
    const uint64_t size = (uint64_t(size1) + size2 + 31u) & ~uint64_t(7);
    if (size > kMaxMessage)
        return false;
    Lock lock(chipLock());
    HostAllocScope host;
    std::vector<uint8_t> message(size_t(size), 0);
    const rpcEventHeader_t head = {RPC_OPCODE_EVNT, uint32_t(size), id, par1, par2, par3};
    memcpy(message.data(), &head, sizeof head);
    if (block1 != nullptr && size1 != 0)
        memcpy(message.data() + sizeof head, block1, size1);
    // The second block follows the first without padding. If block1 is null but size1 is not 0,
    // its place stays zero and block2 keeps its offset.
    if (block2 != nullptr && size2 != 0)
        memcpy(message.data() + sizeof head + size1, block2, size2);
    enqueue(std::move(message));
    return true;
}

bool sendRaw(const void *data, size_t size)
{
    Lock lock(chipLock());
    HostAllocScope host;
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Queued as given: no header, rounding or size check, so malformed messages can be sent too.
    enqueue(std::vector<uint8_t>(bytes, bytes + size));
    return true;
}

bool callAp(uint32_t tag, std::vector<uint8_t> &message, uint32_t rspSize, const AnswerCallback &done)
{
    Lock lock(chipLock());
    HostAllocScope host;
    // The caller leaves room for the header at the front of message, since the header is written
    // over those bytes. The vector is resized in place, even when the call is then refused.
    message.resize(std::max<size_t>(round8(uint32_t(message.size())), sizeof(rpcCallHeader_t)));
    if (message.size() > kMaxMessage || rspSize < sizeof(rpcRespHeader_t) || rspSize > kMaxMessage)
        return false;
    Flight &f = flight();
    rpcCallHeader_t head;
    head.opcode = RPC_OPCODE_CALL;
    head.size = uint32_t(message.size());
    head.api_tag = tag;
    head.caller_sync = kModemSync;
    head.caller_rsp_ptr = 0;
    head.seq = ++f.seq;
    head.rsp_size = uint16_t(rspSize);
    memcpy(message.data(), &head, sizeof head);
    // Recorded before sending, so the entry exists by the time an answer can be handled. It stays
    // until that answer or the next power-on.
    f.apCalls.push_back(ApCall{head.seq, tag, done});
    enqueue(message);
    return true;
}

bool postToAp(uint32_t tag, std::vector<uint8_t> &message)
{
    Lock lock(chipLock());
    HostAllocScope host;
    message.resize(std::max<size_t>(round8(uint32_t(message.size())), sizeof(rpcPostHeader_t)));
    if (message.size() > kMaxMessage)
        return false;
    // A post has no sequence number and no entry in apCalls: nothing comes back for it.
    const rpcPostHeader_t head = {RPC_OPCODE_POST, uint32_t(message.size()), tag, 0};
    memcpy(message.data(), &head, sizeof head);
    enqueue(message);
    return true;
}

uint16_t callRejected(const char *name, const char *why)
{
    // Takes no lock, so the caller must hold the chip lock. The returned code is the one
    // handleCall gives for a tag found in no table.
    Flight &f = flight();
    f.stats.rejected++;
    f.stats.lastRejection = std::string(name) + ": " + why;
    fprintf(stderr, "sim modem rpc: %s: %s\n", name, why);
    return kNoSuchFunction;
}

Stats stats()
{
    Lock lock(chipLock());
    HostAllocScope host;
    return flight().stats;
}

size_t queued()
{
    Lock lock(chipLock());
    return flight().tx.size();
}

} // namespace sim::modem::rpc
