/* The modem's side of the shared memory: its layout, the rings and the
 * packet pool. The modem image is built separately from the firmware, so
 * the layout is computed here on its own from what the mail words say. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>

#include "hal_shmem.h"
#include "hal_spinlock.h"
#include "modem_state.h"
#include "sim_mailbox.h"
#include "sim_spinlock.h"

namespace sim::modem {

namespace {

using Lock = std::lock_guard<ChipLock>;

/* ---- layout ---- */

struct Ring {
    uint32_t ul;
    uint32_t dl;
    uint32_t size;
};

// Indexed by channel number. Each size in use must be a power of two, since the ring code masks
// indexes with size - 1; entry 0 has no ring.
constexpr Ring kRings[SMD_CH_MAX] = {
    {0, 0, 0},
    {IPC_AT_UL_OFFSET, IPC_AT_DL_OFFSET, IPC_AT_RING_SIZE},
    {IPC_AT2_UL_OFFSET, IPC_AT2_DL_OFFSET, IPC_AT2_RING_SIZE},
    {IPC_PS_UL_OFFSET, IPC_PS_DL_OFFSET, IPC_PS_RING_SIZE},
    {IPC_CTRL_UL_RING_OFFSET, IPC_CTRL_DL_RING_OFFSET, IPC_CTRL_RING_SIZE},
    {IPC_AUD_UL_OFFSET, IPC_AUD_DL_OFFSET, IPC_AUD_RING_SIZE},
};

uint32_t roundUp(uint32_t v, uint32_t n) { return (v + n - 1) / n * n; }

uint32_t wordOr(unsigned n, uint32_t fallback)
{
    // A zero mail word counts as not given, so a count or offset of zero cannot be passed this
    // way.
    uint32_t v = mailbox::mailWord(n);
    return v != 0 ? v : fallback;
}

// Needs the four counts set first. The offsets are chained, each list or buffer area following the
// one before, so changing a count or the order moves everything behind it. The result must agree
// with the layout the firmware uses.
void computePool(Layout &l)
{
    auto list = [](uint32_t count) { return count * 4 + IPC_FREE_LIST_GAP; };
    l.ulBigList = IPC_FREE_LISTS_OFFSET;
    l.ulLitList = l.ulBigList + list(l.ulBigCount);
    l.dlBigList = l.ulLitList + list(l.ulLitCount);
    l.dlLitList = l.dlBigList + list(l.dlBigCount);
    // Leaves room for two more lists with the downlink counts, which get no offset here; without
    // them the buffers would start too early.
    uint32_t listsEnd = l.dlLitList + list(l.dlLitCount) + list(l.dlBigCount) + list(l.dlLitCount);
    // The first buffer starts on a 4096-byte boundary: lists ending at 5000 put it at 8192.
    l.ulBigStart = roundUp(listsEnd, 4096);
    l.ulLitStart = l.ulBigStart + l.ulBigCount * IPC_UL_BIG_BUF_SIZE;
    l.dlBigStart = l.ulLitStart + l.ulLitCount * IPC_UL_LIT_BUF_SIZE;
    l.dlLitStart = l.dlBigStart + l.dlBigCount * IPC_DL_BIG_BUF_SIZE;
    l.poolEnd = l.dlLitStart + l.dlLitCount * IPC_DL_LIT_BUF_SIZE;
}

/* ---- atomic access to shared words ---- */

uint32_t load(volatile uint32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(volatile uint32_t *p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
// Read and changed in one atomic step, so that bits the other processor changes in the same word
// at that moment are not lost.
void setBits(volatile uint32_t *p, uint32_t bits) { __atomic_fetch_or(p, bits, __ATOMIC_ACQ_REL); }
void clearBits(volatile uint32_t *p, uint32_t bits) { __atomic_fetch_and(p, ~bits, __ATOMIC_ACQ_REL); }

bool ready(unsigned channel) { return validChannel(channel) && state().layout.base != nullptr; }

uint8_t *ringOf(unsigned channel, bool uplink)
{
    return state().layout.base + (uplink ? kRings[channel].ul : kRings[channel].dl);
}

/* ---- free lists ---- */

struct List {
    uint32_t *entries;
    uint32_t count;
    volatile uint32_t *consumer;
    // Index of the next slot to fill; equal to the consumer index when all buffers are in the
    // list.
    volatile uint32_t *producer;
    uint32_t first;
    uint32_t bufSize;
};

List dlList(bool small)
{
    const Layout &l = state().layout;
    ch_buf_ctrl *c = control(SMD_CH_PS, false);
    auto *base = l.base;
    if (small)
        return {reinterpret_cast<uint32_t *>(base + l.dlLitList), l.dlLitCount, &c->alloc_net_l, &c->free_net_l,
                l.dlLitStart, IPC_DL_LIT_BUF_SIZE};
    return {reinterpret_cast<uint32_t *>(base + l.dlBigList), l.dlBigCount, &c->alloc_net, &c->free_net, l.dlBigStart,
            IPC_DL_BIG_BUF_SIZE};
}

List ulList(bool small)
{
    const Layout &l = state().layout;
    ch_buf_ctrl *c = control(SMD_CH_PS, true);
    auto *base = l.base;
    if (small)
        return {reinterpret_cast<uint32_t *>(base + l.ulLitList), l.ulLitCount, &c->alloc_net_l, &c->free_net_l,
                l.ulLitStart, IPC_UL_LIT_BUF_SIZE};
    return {reinterpret_cast<uint32_t *>(base + l.ulBigList), l.ulBigCount, &c->alloc_net, &c->free_net, l.ulBigStart,
            IPC_UL_BIG_BUF_SIZE};
}

bool inList(const List &l, uint32_t offset)
{
    // Only the exact start of a buffer passes: with first 4096, size 512 and count 4, 4608 is
    // accepted, 4700 and 6144 are not.
    return offset >= l.first && offset < l.first + l.count * l.bufSize && (offset - l.first) % l.bufSize == 0;
}

/* Runs `fn` with the chip lock let go entirely, so that this processor can
 * finish what it does under a hardware spinlock. */
template <typename F>
void withChipUnlocked(F fn)
{
    // The lock is let go as often as this thread holds it and then taken as often, which leaves
    // the guards of the callers balanced.
    int depth = ChipLock::depth();
    for (int i = 0; i < depth; i++)
        chipLock().unlock();
    fn();
    for (int i = 0; i < depth; i++)
        chipLock().lock();
}

/* This processor holds spinlock 9 only for a few accesses with its
 * interrupts masked; waiting longer means it stopped. */
void takeUlListLock()
{
    /* Almost always free: the clock is read only once it was not. */
    if (spinlock::modemTryAcquire(HAL_SPINLOCK_ID_UL_BUFFERS))
        return;
    auto start = std::chrono::steady_clock::now();
    while (!spinlock::modemTryAcquire(HAL_SPINLOCK_ID_UL_BUFFERS)) {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
            fprintf(stderr, "sim modem: hardware spinlock %u held for 10 s\n", HAL_SPINLOCK_ID_UL_BUFFERS);
            abort();
        }
        withChipUnlocked([] { std::this_thread::yield(); });
    }
}

} // namespace

/* ---- layout ---- */

void findLayout()
{
    State &s = state();
    Layout l;
    const halShmemRegion_t *r = halShmemGetRegion(HAL_SHMEM_REGION_IPC);
    l.base = reinterpret_cast<uint8_t *>(uintptr_t(r != nullptr ? r->address : IPC_SM_DEFAULT_ADDRESS));
    l.size = r != nullptr ? r->size : IPC_SM_DEFAULT_SIZE;
    l.ulBigCount = wordOr(IPC_MAIL_UL_BIG_COUNT, IPC_UL_BIG_COUNT);
    l.ulLitCount = wordOr(IPC_MAIL_UL_LIT_COUNT, IPC_UL_LIT_COUNT);
    l.dlBigCount = wordOr(IPC_MAIL_DL_BIG_COUNT, IPC_DL_BIG_COUNT);
    l.dlLitCount = wordOr(IPC_MAIL_DL_LIT_COUNT, IPC_DL_LIT_COUNT);
    // The defaults count back from the region's end, so the size must be set by now.
    l.versionOff = wordOr(IPC_MAIL_VERSION_OFF, l.size - IPC_MD_VERSION_FROM_END);
    l.causeOff = wordOr(IPC_MAIL_EXEC_CAUSE_OFF, l.size - IPC_MD_EXEC_CAUSE_FROM_END);
    computePool(l);
    s.layout = l;
}

void writeVersion()
{
    const Layout &l = state().layout;
    if (l.base != nullptr && l.versionOff + 4 <= l.size)
        store(reinterpret_cast<volatile uint32_t *>(l.base + l.versionOff), state().version);
}

// Copies the mask in state().listening, bit n for channel n, to the status words of the uplink
// blocks; it has to run again after the mask changes.
void applyListening()
{
    for (unsigned ch = SMD_CH_AT; ch < SMD_CH_MAX; ch++) {
        if (state().listening & (1u << ch))
            setBits(&control(ch, true)->status, IPC_STATUS_LISTENING);
        else
            clearBits(&control(ch, true)->status, IPC_STATUS_LISTENING);
    }
}

// Does no checks: callers vouch for the channel. The address is fixed, not taken from the layout,
// so it works before findLayout().
ch_buf_ctrl *control(unsigned channel, bool uplink)
{
    uint32_t offset = uplink ? IPC_CTRL_UL_OFFSET(channel) : IPC_CTRL_DL_OFFSET(channel);
    return reinterpret_cast<ch_buf_ctrl *>(uintptr_t(IPC_CTRL_AREA_ADDRESS + offset));
}

Layout layout()
{
    Lock lock(chipLock());
    return state().layout;
}

// Only the first byte is checked; the caller must keep its access within the region's end. Null
// before findLayout() or for an offset outside.
uint8_t *shared(uint32_t offset)
{
    Lock lock(chipLock());
    const Layout &l = state().layout;
    return l.base != nullptr && offset < l.size ? l.base + offset : nullptr;
}

ch_buf_ctrl *controlBlock(unsigned channel, bool uplink)
{
    return validChannel(channel) ? control(channel, uplink) : nullptr;
}

/* ---- rings ---- */

size_t send(unsigned channel, const void *data, size_t size)
{
    Lock lock(chipLock());
    if (!ready(channel))
        return 0;
    ch_buf_ctrl *c = control(channel, false);
    uint32_t ringSize = kRings[channel].size;
    uint32_t mask = ringSize - 1;
    uint32_t head = load(&c->head) & mask;
    uint32_t tail = load(&c->tail) & mask;
    // One byte stays free so that a full ring differs from an empty one, where head equals tail.
    // With size 16, head 14 and tail 4 the room is 5: two bytes go to the end, three to the start,
    // and head becomes 3.
    uint32_t room = (tail - head - 1) & mask;
    uint32_t n = size < room ? uint32_t(size) : room;
    if (n == 0)
        return 0;
    uint8_t *ring = ringOf(channel, false);
    uint32_t first = n < ringSize - head ? n : ringSize - head;
    memcpy(ring + head, data, first);
    if (n > first) /* the rest from the ring's start */
        memcpy(ring, static_cast<const uint8_t *>(data) + first, n - first);
    // The head moves only after the copy, and the interrupt comes last, so the reader finds the
    // data when it looks.
    store(&c->head, (head + n) & mask);
    raiseApInterrupt(IPC_IRQ_CHANNEL(channel));
    return n;
}

size_t receive(unsigned channel, void *data, size_t size)
{
    Lock lock(chipLock());
    if (!ready(channel))
        return 0;
    ch_buf_ctrl *c = control(channel, true);
    uint32_t ringSize = kRings[channel].size;
    uint32_t mask = ringSize - 1;
    uint32_t head = load(&c->head) & mask;
    uint32_t tail = load(&c->tail) & mask;
    // The mask corrects the unsigned difference after a wrap: head 3 and tail 14 in a ring of 16
    // give 5 bytes.
    uint32_t used = (head - tail) & mask;
    uint32_t n = size < used ? uint32_t(size) : used;
    if (n == 0)
        return 0;
    const uint8_t *ring = ringOf(channel, true);
    uint32_t first = n < ringSize - tail ? n : ringSize - tail;
    memcpy(data, ring + tail, first);
    if (n > first)
        memcpy(static_cast<uint8_t *>(data) + first, ring, n - first);
    // Moving the tail gives the space back to the writer, so it waits until the bytes are copied
    // out.
    store(&c->tail, (tail + n) & mask);
    return n;
}

size_t readable(unsigned channel)
{
    Lock lock(chipLock());
    if (!ready(channel))
        return 0;
    ch_buf_ctrl *c = control(channel, true);
    uint32_t mask = kRings[channel].size - 1;
    return (load(&c->head) - load(&c->tail)) & mask;
}

size_t writable(unsigned channel)
{
    Lock lock(chipLock());
    if (!ready(channel))
        return 0;
    ch_buf_ctrl *c = control(channel, false);
    uint32_t mask = kRings[channel].size - 1;
    return (load(&c->tail) - load(&c->head) - 1) & mask;
}

bool apListening(unsigned channel)
{
    Lock lock(chipLock());
    // The firmware's flag sits in the downlink block; the modem's own is in the uplink one, see
    // applyListening().
    return validChannel(channel) && (load(&control(channel, false)->status) & IPC_STATUS_LISTENING) != 0;
}

/* ---- packet pool ---- */

int64_t takeDlBuffer(bool small)
{
    Lock lock(chipLock());
    if (state().layout.base == nullptr)
        return -1;
    List l = dlList(small);
    uint32_t a = load(l.consumer) % l.count;
    uint32_t f = load(l.producer) % l.count;
    // Counts one less than the entries present: with count 8, consumer 5 and producer 2, five are
    // there and 4 are available. Handing out the last would make the indexes equal, which here
    // means a full list.
    uint32_t available = (f + l.count - a - 1) % l.count;
    if (a == f)
        available = l.count - 1;
    if (available < 1) {
        setBits(&control(SMD_CH_PS, false)->status, IPC_STATUS_BUF_EXHAUSTED);
        return -1;
    }
    uint32_t offset = __atomic_load_n(&l.entries[a], __ATOMIC_ACQUIRE);
    store(l.consumer, (a + 1) % l.count);
    return offset;
}

size_t returnUlBuffers(std::span<const uint32_t> offsets)
{
    Lock lock(chipLock());
    State &s = state();
    if (s.layout.base == nullptr || offsets.empty())
        return 0;
    const List big = ulList(false);
    const List small = ulList(true);
    size_t returned = 0;
    // Waiting here may let the chip lock go for a while, so the list indexes are read only after
    // it.
    takeUlListLock();
    for (const uint32_t offset : offsets) {
        const List *l = inList(big, offset) ? &big : inList(small, offset) ? &small : nullptr;
        if (l == nullptr)
            continue;
        uint32_t a = load(l->consumer) % l->count;
        uint32_t f = load(l->producer) % l->count;
        // Equal indexes already mean full, so one more offset, such as a buffer returned twice,
        // would overwrite an entry not yet taken.
        if (a == f) /* every buffer of the list is home */
            continue;
        // The entry is written before the index that makes it visible.
        __atomic_store_n(&l->entries[f], offset, __ATOMIC_RELEASE);
        store(l->producer, (f + 1) % l->count);
        returned++;
    }
    if (returned != 0)
        clearBits(&control(SMD_CH_PS, true)->status, IPC_STATUS_BUF_EXHAUSTED);
    spinlock::modemRelease(HAL_SPINLOCK_ID_UL_BUFFERS);
    return returned;
}

bool returnUlBuffer(uint32_t offset) { return returnUlBuffers({&offset, 1}) == 1; }

/* ---- faults ---- */

bool writeAssertText(const std::string &text, bool keepExisting)
{
    const Layout &l = state().layout;
    if (l.base == nullptr || l.causeOff + IPC_MD_EXEC_CAUSE_SIZE > l.size)
        return false;
    uint8_t *cause = l.base + l.causeOff;
    if (keepExisting && cause[0] != '\0')
        return false;
    size_t n = text.size() < IPC_MD_EXEC_CAUSE_SIZE - 1 ? text.size() : IPC_MD_EXEC_CAUSE_SIZE - 1;
    memcpy(cause, text.data(), n);
    cause[n] = '\0';
    return true;
}

void saveRegisters(bool keepExisting)
{
    const Layout &l = state().layout;
    if (l.base == nullptr || l.size < IPC_MD_CP_REGS_FROM_END)
        return;
    auto *saved = reinterpret_cast<ipc_cp_regs_t *>(l.base + l.size - IPC_MD_CP_REGS_FROM_END);
    if (keepExisting && saved->tag == IPC_MD_CP_REGS_TAG)
        return;
    const Registers &regs = state().registers;
    // The tag is zero while the values change, so that a reader who finds it set finds a whole set
    // of registers, also when older ones are being replaced.
    store(&saved->tag, 0);
    memcpy(saved->r, regs.r, sizeof(saved->r));
    saved->pc = regs.pc;
    saved->cpsr = regs.cpsr;
    saved->spsr = regs.spsr;
    saved->sctlr = regs.sctlr;
    saved->ttbr0 = regs.ttbr0;
    store(&saved->tag, IPC_MD_CP_REGS_TAG);
}

void assertWithText(const std::string &text)
{
    // Registers and text are in place before the interrupt, because that is the signal to read
    // them. Both replace what an earlier assert left, and the modem stops answering before the
    // firmware hears of it.
    Lock lock(chipLock());
    saveRegisters(false);
    writeAssertText(text, false);
    state().answering = false;
    raiseApInterrupt(IPC_IRQ_CP_ASSERT);
}

} // namespace sim::modem
