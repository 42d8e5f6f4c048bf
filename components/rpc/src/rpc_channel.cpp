/* The RPC channel: outgoing calls, the "rpc" thread and incoming messages. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('R', 'P', 'C', ' ')

#include <string.h>

#include "drv_md_ipc.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "rpc_events.h"
#include "rpc_rx.h"

// Serialises this processor's calls to the modem and dispatches what the modem sends. An outgoing
// call registers itself in the channel's pending record, writes its message and sleeps on
// call_sync. The channel interrupt queues taskRead on "rpc", where the receiver copies the
// matching answer and wakes the caller, or runs a served function or an event router. Three
// mutexes divide the work: lock admits one call at a time, pending_lock guards the pending record,
// and write_lock keeps messages whole in the ring. rpcChannelOpen must come first.
rpcChannel_t *gRpcChannel = nullptr;

namespace {

constexpr uint32_t kThreadPriority = OSI_PRIORITY_HIGH; /* 40 */
// Served functions, posts and event routers all run on this stack, on top of the receive loop.
constexpr uint32_t kThreadStack = 8192;
constexpr uint32_t kThreadEvents = 32;
/* One byte of a ring always stays empty, and messages are multiples of 8. */
constexpr uint32_t kLargestWrite = IPC_AT2_RING_SIZE - 8;
/* While the ring has no room for a whole message, look again this often. */
constexpr uint32_t kWriteRetryMs = 1;

// No callbacks: the source is used only for the wake lock that waitAnswer holds.
const osiPmSourceOps_t kPmOps = {nullptr, nullptr, nullptr, nullptr};

// In these boot modes calls go out from the start; in the others rpcSendCall refuses them until
// modemUp has run.
bool callsAllowedAtOnce(osiBootMode_t mode)
{
    return mode == OSI_BOOTMODE_CALIB || mode == OSI_BOOTMODE_NB_CALIB || mode == OSI_BOOTMODE_CALIB_POST;
}

// Sizes already on the boundary stay as they are: 24 gives 24, 29 gives 32.
uint32_t roundUp8(uint32_t n)
{
    return (n + 7u) & ~7u;
}

/* Writes one whole message: waits while the ring lacks room for all of it,
 * so that the modem never finds half a message and nothing interleaves. */
bool writeMessage(rpcChannel_t *channel, const void *data, uint32_t size, uint32_t timeout_ms)
{
    // Must come before the loop: room for such a message never appears, so with OSI_WAIT_FOREVER
    // the loop would not end.
    if (size > kLargestWrite) {
        OSI_LOGE("RPC: message of %u bytes does not fit the ring", unsigned(size));
        return false;
    }
    // Separate from channel->lock because "rpc" writes its answers here too. If it needed
    // channel->lock, it would block behind a caller who is waiting for "rpc" to deliver an answer.
    osiMutexLock(channel->write_lock);
    const int64_t start = osiUpTime();
    // Stays -1 on a time-out, so the one comparison after the loop catches both a time-out and a
    // short write.
    int written = -1;
    for (;;) {
        const int room = ipc_ch_write_avail(channel->ch);
        // Compared as signed numbers, so a negative result counts as no room instead of a huge
        // one. Writers here hold write_lock, so none of them can use up the room between this
        // check and the write.
        if (room >= int(size)) {
            written = ipc_ch_write(channel->ch, data, size);
            break;
        }
        // Tested after the room, so even a time-out of 0 makes one attempt.
        if (timeout_ms != OSI_WAIT_FOREVER && osiUpTime() - start >= int64_t(timeout_ms))
            break;
        osiThreadSleep(kWriteRetryMs);
    }
    osiMutexUnlock(channel->write_lock);
    if (written != int(size)) {
        OSI_LOGE("RPC: write of %u bytes failed (%d)", unsigned(size), written);
        return false;
    }
    return true;
}

/* The message being served on "rpc": where its input starts and how many
 * bytes follow (rpcServedInputBytes). */
struct ServedInput {
    const void *in;
    uint32_t size;
};
ServedInput gServedInput = {nullptr, 0};

void runServed(rpcApiFunction_t function, void *in, uint32_t size, void *out)
{
    // Set just for the duration of the call. The receive buffer is reused, so an address kept from
    // an earlier message must not match once its function has returned.
    gServedInput = {in, size};
    function(in, out);
    gServedInput = {nullptr, 0};
}

/* The receive loop over IPC channel 2 and the channel's tables. */
class ChannelReceiver final : public rpc::Receiver {
public:
    explicit ChannelReceiver(rpcChannel_t *channel)
        : rpc::Receiver(channel->recv_ipar, channel->recv_opar), mChannel(channel)
    {
    }

private:
    // A negative result from the driver is reported as nothing to read; converted directly it
    // would become a huge count.
    uint32_t readable() override
    {
        const int n = ipc_ch_read_avail(mChannel->ch);
        return n > 0 ? uint32_t(n) : 0;
    }

    uint32_t read(void *data, uint32_t size) override
    {
        const int n = ipc_ch_read(mChannel->ch, data, size);
        return n > 0 ? uint32_t(n) : 0;
    }

    bool write(const void *data, uint32_t size) override
    {
        // Answers to the modem use the call time-out as well: while the ring is full, "rpc" waits
        // here and receives nothing.
        return writeMessage(mChannel, data, size, mChannel->call_timeout_ms);
    }

    // Accept returns with pending_lock held, and answerFinished releases it; Drop and Fatal return
    // with it released. Any new exit must keep to this, or callers block for good in rpcSendCall
    // or waitAnswer.
    rpc::AnswerVerdict answerArrived(const rpcRespHeader_t &answer, uint8_t **record, uint32_t *capacity) override
    {
        OSI_LOGD("RPC: recv response tag/0x%08x(%s) rsp/0x%p, seq/0x%x", unsigned(answer.api_tag),
                 rpcFindNameByTag(answer.api_tag), (void *)uintptr_t(answer.caller_rsp_ptr), unsigned(answer.seq));
        osiMutexLock(mChannel->pending_lock);
        const rpcPendingCall_t &pending = mChannel->pending;
        if (!pending.active) {
            osiMutexUnlock(mChannel->pending_lock);
            OSI_LOGE("RPC: drop response tag/0x%08x seq/0x%x: no call waits for it", unsigned(answer.api_tag),
                     unsigned(answer.seq));
            return rpc::AnswerVerdict::Drop;
        }
        // The difference is read as a signed 16-bit number, so the order survives the wrap of the
        // counter. Answer 0xFFFE while 0x0001 waits gives 0xFFFD, which is -3: late, dropped.
        // Answer 5 while 3 waits gives +2: fatal.
        if (answer.seq != pending.seq) {
            /* Sequence numbers grow: an older one answers a call that gave
             * up waiting. Anything else is not the answer of this call. */
            const bool late = int16_t(uint16_t(answer.seq - pending.seq)) < 0;
            osiMutexUnlock(mChannel->pending_lock);
            if (late) {
                OSI_LOGE("RPC: drop late response tag/0x%08x seq/0x%x", unsigned(answer.api_tag),
                         unsigned(answer.seq));
                return rpc::AnswerVerdict::Drop;
            }
            OSI_LOGE("RPC: response seq/0x%x while call seq/0x%x waits", unsigned(answer.seq),
                     unsigned(pending.seq));
            return rpc::AnswerVerdict::Fatal;
        }
        // Both values were sent by rpcSendCall and come back as 32-bit fields, so the local
        // pointers are narrowed the same way before comparing. This check also lets rpcSendCall
        // read caller_rsp_ptr again after the answer has overwritten the record.
        if (answer.caller_rsp_ptr != uint32_t(uintptr_t(pending.record)) ||
            answer.caller_sync != uint32_t(uintptr_t(mChannel->call_sync))) {
            osiMutexUnlock(mChannel->pending_lock);
            OSI_LOGE("RPC: response seq/0x%x names rsp/0x%08x sync/0x%08x, not the waiting call's",
                     unsigned(answer.seq), unsigned(answer.caller_rsp_ptr), unsigned(answer.caller_sync));
            return rpc::AnswerVerdict::Fatal;
        }
        /* pending_lock stays held until the answer has been copied, so that
         * a caller giving up meanwhile does not leave with its record half
         * written. */
        *record = pending.record;
        *capacity = pending.capacity;
        return rpc::AnswerVerdict::Accept;
    }

    void answerFinished(const rpcRespHeader_t &answer, uint32_t copied) override
    {
        // A cut answer still counts as answered. With rsp_size 40 and an answer of 64 bytes the
        // caller gets the first 40, and this log line is the only sign of it.
        if (copied < answer.size)
            OSI_LOGW("RPC: response tag/0x%08x of %u bytes cut to the %u asked for", unsigned(answer.api_tag),
                     unsigned(answer.size), unsigned(copied));
        // Set before the release, because waitAnswer judges by this flag and not by the semaphore.
        // Unlocking first spares the woken caller from blocking at once on pending_lock.
        mChannel->pending.answered = true;
        osiMutexUnlock(mChannel->pending_lock);
        osiSemaphoreRelease(mChannel->call_sync);
    }

    uint16_t serveCall(const rpcCallHeader_t &call, void *in, void *out) override
    {
        const rpcApiFunction_t function = rpcFindFunctionByTag(call.api_tag);
        OSI_LOGD("RPC: recv call tag/0x%08x(%s) func/0x%p, seq/0x%x", unsigned(call.api_tag),
                 rpcFindNameByTag(call.api_tag), (void *)function, unsigned(call.seq));
        // An unknown tag is reported through the error code and nothing is run.
        if (function == nullptr)
            return RPC_ERROR_NO_FUNCTION;
        // The input size excludes the 24-byte header: a call of 40 bytes has 16 bytes of input.
        runServed(function, in, call.size - uint32_t(sizeof call), out);
        return RPC_ERROR_NONE;
    }

    // A post with an unknown tag leaves only the debug line, since there is no answer to carry an
    // error. Its header is 16 bytes, so a post of 40 bytes has 24 bytes of parameters.
    void runPost(const rpcPostHeader_t &post, void *params) override
    {
        const rpcApiFunction_t function = rpcFindFunctionByTag(post.post_tag);
        OSI_LOGD("RPC: recv post tag/0x%08x(%s) func/0x%p", unsigned(post.post_tag), rpcFindNameByTag(post.post_tag),
                 (void *)function);
        /* A post has no answer; a served function posted by mistake
         * writes its outputs into the unused answer buffer. */
        if (function != nullptr)
            runServed(function, params, post.size - uint32_t(sizeof post), mChannel->recv_opar + sizeof(rpcRespHeader_t));
    }

    void modemUp() override { mChannel->bCpInd = true; }

    void eventArrived(rpcEventHeader_t *event) override
    {
        // The result can be ignored: on failure par1 and par2 are 0, so rpcEventBlocks reports no
        // blocks and the event goes to every matching range like one of plain values.
        rpc::unpackEvent(event);
        OSI_LOGD("RPC: recv event id/%u par/0x%x 0x%x 0x%x", unsigned(event->id), unsigned(event->par1),
                 unsigned(event->par2), unsigned(event->par3));
        // A view of the same memory, not a copy, so routers see the parameters as unpacking left
        // them. The pointer is good only during the router's call, because the receive buffer is
        // reused.
        const osiEvent_t *routed = reinterpret_cast<const osiEvent_t *>(&event->id);
        /* Blocks have one owner: the first router that takes the event. */
        const bool carriesBlocks = rpcEventBlocks(routed) != 0;
        bool taken = false;
        // Read once: a range registered by a router during this loop takes effect from the next
        // event.
        const uint32_t count = mChannel->range_count;
        for (uint32_t i = 0; i < count && !(taken && carriesBlocks); i++) {
            const rpcEventRange_t &range = mChannel->ranges[i];
            if (range.start <= event->id && event->id <= range.end && range.router != nullptr) {
                range.router(range.ctx, routed);
                taken = true;
            }
        }
        if (!taken && carriesBlocks) {
            OSI_LOGW("RPC: event %u reaches no router, its data freed", unsigned(event->id));
            rpcEventFreeBlocks(routed);
        }
    }

    rpcChannel_t *mChannel;
};

void taskRead(void *ctx)
{
    auto *channel = static_cast<rpcChannel_t *>(ctx);
    // Built anew for each run; what must outlast a run, such as the buffers and the pending call,
    // lives in the channel.
    ChannelReceiver receiver(channel);
    rpc::RxFaultInfo fault;
    if (!receiver.processAll(&fault)) {
        OSI_LOGE("RPC: protocol violation from the modem: %s (opcode 0x%08x size %u, %u bytes readable)",
                 rpc::rxFaultText(fault.fault), unsigned(fault.opcode), unsigned(fault.size),
                 unsigned(fault.readable));
        osiPanic();
    }
}

/* In interrupt context: the reading happens on "rpc". */
void notify(void *priv, uint32_t event)
{
    auto *channel = static_cast<rpcChannel_t *>(priv);
    if (event & IPC_EVENT_READ_AVAIL)
        osiThreadCallback(channel->task_id, taskRead, channel);
}

// Has no work of its own: taskRead reaches this thread through osiThreadCallback, and events
// received by the loop are discarded.
void threadEntry(void *)
{
    for (;;) {
        osiEvent_t event;
        osiEventWait(osiThreadCurrent(), &event);
    }
}

// Used only while no "rpc" thread exists and the IPC channel is not open, so nothing else can hold
// the pointer.
void destroyChannel(rpcChannel_t *channel)
{
    if (channel->pm_source != nullptr)
        osiPmSourceDelete(channel->pm_source);
    osiSemaphoreDelete(channel->call_sync);
    osiMutexDelete(channel->write_lock);
    osiMutexDelete(channel->pending_lock);
    osiMutexDelete(channel->lock);
    osiFree(channel);
}

rpcChannel_t *createChannel()
{
    // Zeroed memory is the starting state: no ranges, no pending call, sequence number 0, modem
    // not yet callable.
    auto *channel = static_cast<rpcChannel_t *>(osiCalloc(1, sizeof(rpcChannel_t)));
    if (channel == nullptr)
        return nullptr;
    // Needs setting by hand: the zero from osiCalloc would make every wait give up at once.
    channel->call_timeout_ms = OSI_WAIT_FOREVER;
    channel->lock = osiMutexCreate();
    channel->pending_lock = osiMutexCreate();
    channel->write_lock = osiMutexCreate();
    channel->call_sync = osiSemaphoreCreate(1, 0);
    channel->pm_source = osiPmSourceCreate(RPC_PM_SOURCE_TAG, &kPmOps, channel);
    if (channel->lock == nullptr || channel->pending_lock == nullptr || channel->write_lock == nullptr ||
        channel->call_sync == nullptr || channel->pm_source == nullptr) {
        destroyChannel(channel);
        return nullptr;
    }
    // Created last, so that every failure path can free the channel without a thread to stop.
    channel->task_id = osiThreadCreate("rpc", threadEntry, nullptr, kThreadPriority, kThreadStack, kThreadEvents);
    if (channel->task_id == nullptr) {
        destroyChannel(channel);
        return nullptr;
    }
    return channel;
}

} // namespace

rpcChannel_t *rpcChannelOpen(void)
{
    if (gRpcChannel != nullptr)
        return gRpcChannel;
    rpcChannel_t *channel = createChannel();
    if (channel == nullptr)
        return nullptr;
    // The thread must exist by now, because notify hands work to task_id. A failure here panics,
    // whereas running out of memory returns nullptr.
    if (ipc_ch_open(RPC_IPC_CHANNEL, &channel->ch, channel, notify) != 0) {
        OSI_LOGE("RPC: IPC channel %d does not open", RPC_IPC_CHANNEL);
        osiPanic();
    }
    // Must precede the first taskRead: a later assignment could overwrite the true that modemUp
    // has stored, and calls would stay refused.
    channel->bCpInd = callsAllowedAtOnce(osiGetBootMode());
    // Published before notifications are enabled, so functions run on "rpc" already find the
    // channel.
    gRpcChannel = channel;
    ipc_ch_set_event_mask(channel->ch, IPC_EVENT_READ_AVAIL);
    /* What arrived before the channel was opened raised no notification. */
    if (ipc_ch_read_avail(channel->ch) > 0)
        osiThreadCallback(channel->task_id, taskRead, channel);
    return channel;
}

// The limit applies separately to waiting for ring room and waiting for the answer: with 500 a
// call can take about 1000 ms, plus its wait for earlier calls.
void rpcSetCallTimeout(rpcChannel_t *channel, uint32_t timeout_ms)
{
    if (channel != nullptr)
        channel->call_timeout_ms = timeout_ms;
}

namespace {

bool callFits(const rpcCallHeader_t *call)
{
    // The size is tested after rounding, as it will be sent: 1020 becomes 1024 and fits, 1025
    // becomes 1032 and does not. Both sizes must cover at least their 24-byte header.
    return call->size >= sizeof(rpcCallHeader_t) && roundUp8(call->size) <= RPC_MSG_MAX_SIZE &&
           call->rsp_size >= sizeof(rpcRespHeader_t) && call->rsp_size <= RPC_MSG_MAX_SIZE;
}

/* Waits for the answer; true when it has been copied. */
bool waitAnswer(rpcChannel_t *channel)
{
    osiPmWakeLock(channel->pm_source);
    // The result is not used; pending.answered decides below.
    osiSemaphoreTryAcquire(channel->call_sync, channel->call_timeout_ms);
    osiPmWakeUnlock(channel->pm_source);
    /* The answer may have come just after the wait gave up: it counts. */
    osiMutexLock(channel->pending_lock);
    const bool answered = channel->pending.answered;
    // From here on a late answer is dropped. Taking pending_lock also waits out a copy in
    // progress, so the caller may reuse its record once this returns.
    channel->pending.active = false;
    osiMutexUnlock(channel->pending_lock);
    return answered;
}

} // namespace

int rpcSendCall(rpcChannel_t *channel, void *call_record)
{
    auto *call = static_cast<rpcCallHeader_t *>(call_record);
    if (channel == nullptr || call == nullptr)
        return RPC_CALL_NOT_EXECUTED;
    if (!channel->bCpInd) {
        OSI_LOGW("RPC: ignore call 0x%08x(%s)", unsigned(call->api_tag), rpcFindNameByTag(call->api_tag));
        return RPC_CALL_NOT_EXECUTED;
    }
    if (!callFits(call)) {
        OSI_LOGE("RPC: call 0x%08x(%s) of %u bytes asking %u not sent: larger than a message",
                 unsigned(call->api_tag), rpcFindNameByTag(call->api_tag), unsigned(call->size),
                 unsigned(call->rsp_size));
        return RPC_CALL_NOT_EXECUTED;
    }

    osiMutexLock(channel->lock);
    // The counter is cut to 16 bits, so 0xFFFF is followed by 0. The local copy is kept because
    // the answer may overwrite the record.
    const uint16_t seq = uint16_t(channel->seq++);
    call->opcode = RPC_OPCODE_CALL;
    // Rounded in place, so up to 7 bytes after the parameters are sent too; the record must have
    // room for them.
    call->size = roundUp8(call->size);
    call->seq = seq;
    call->caller_sync = uint32_t(uintptr_t(channel->call_sync));
    /* A release left over from an answer that came after its caller gave up. */
    while (osiSemaphoreTryAcquire(channel->call_sync, 0)) {
    }
    // Registered before the write, because the answer can arrive before writeMessage returns and
    // would be dropped if no call were pending.
    osiMutexLock(channel->pending_lock);
    channel->pending.active = true;
    channel->pending.answered = false;
    channel->pending.seq = seq;
    channel->pending.record = reinterpret_cast<uint8_t *>(uintptr_t(call->caller_rsp_ptr));
    channel->pending.capacity = call->rsp_size;
    osiMutexUnlock(channel->pending_lock);

    OSI_LOGD("RPC: send call 0x%08x(%s), seq/0x%x", unsigned(call->api_tag), rpcFindNameByTag(call->api_tag),
             unsigned(seq));
    bool answered = false;
    if (writeMessage(channel, call, call->size, channel->call_timeout_ms)) {
        answered = waitAnswer(channel);
        if (!answered)
            OSI_LOGE("RPC: call 0x%08x(%s) seq/0x%x: no answer within %u ms", unsigned(call->api_tag),
                     rpcFindNameByTag(call->api_tag), unsigned(seq), unsigned(channel->call_timeout_ms));
    } else {
        // Withdraws the call, so no answer is copied into a record its caller has taken back.
        osiMutexLock(channel->pending_lock);
        channel->pending.active = false;
        osiMutexUnlock(channel->pending_lock);
    }
    // Released before the answer is examined: it lies in the caller's own record, which the next
    // call does not touch.
    osiMutexUnlock(channel->lock);
    if (!answered)
        return RPC_CALL_NOT_EXECUTED;

    // When the answer has overwritten the call record, this field still holds the same address: it
    // sits at offset 16 in both headers, and answerArrived accepted the answer only if it was
    // equal.
    const auto *answer = reinterpret_cast<const rpcRespHeader_t *>(uintptr_t(call->caller_rsp_ptr));
    if (answer->seq != seq) {
        OSI_LOGE("RPC: answer seq/0x%x to call seq/0x%x", unsigned(answer->seq), unsigned(seq));
        osiPanic();
    }
    if (answer->rpc_error_code != RPC_ERROR_NONE) {
        OSI_LOGE("RPC: call 0x%08x(%s) answered with error %u", unsigned(answer->api_tag),
                 rpcFindNameByTag(answer->api_tag), unsigned(answer->rpc_error_code));
        return RPC_CALL_NOT_EXECUTED;
    }
    return 0;
}

uint64_t rpcModemHalfWord(uint64_t address)
{
    constexpr uint64_t kModemRamStart = CONFIG_RAM_PHY_ADDRESS;
    constexpr uint64_t kModemRamEnd = kModemRamStart + CONFIG_MODEM_RAM_SIZE;
    if (address < kModemRamStart || address + sizeof(uint16_t) > kModemRamEnd)
        return RPC_MODEM_WORD_UNREADABLE;
    uint16_t value;
    // Copied bytewise, so an odd address needs no special case.
    memcpy(&value, reinterpret_cast<const void *>(uintptr_t(address)), sizeof value);
    // At most 0xFFFF, so a value read can never be mistaken for RPC_MODEM_WORD_UNREADABLE.
    return value;
}

// ctx is part of the identity: the same range and router with another ctx takes a second entry.
// Ranges may overlap.
bool rpcRegisterEvents(rpcChannel_t *channel, uint32_t start, uint32_t end, rpcEventRouter_t router, void *ctx)
{
    if (channel == nullptr || router == nullptr || end < start)
        return false;
    bool registered = false;
    // Keeps two registering threads from filling the same entry. The search comes before the test
    // for space, so repeating a registration succeeds even when the table is full.
    const uint32_t critical = osiEnterCritical();
    for (uint32_t i = 0; i < channel->range_count; i++) {
        const rpcEventRange_t &range = channel->ranges[i];
        if (range.start == start && range.end == end && range.router == router && range.ctx == ctx)
            registered = true;
    }
    if (!registered && channel->range_count < RPC_EVENT_RANGE_COUNT) {
        channel->ranges[channel->range_count] = {start, end, router, ctx};
        channel->range_count++; /* after the entry: the "rpc" thread reads without a lock */
        registered = true;
    }
    osiExitCritical(critical);
    if (!registered)
        OSI_LOGE("RPC: no free event range for %u..%u", unsigned(start), unsigned(end));
    return registered;
}

uint32_t rpcServedInputBytes(const void *in)
{
    // Only the exact start of the input matches; a pointer further into the block gives 0.
    return in != nullptr && in == gServedInput.in ? gServedInput.size : 0;
}
