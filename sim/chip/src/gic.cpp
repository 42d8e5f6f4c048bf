/* Model of the generic interrupt controller: distributor and one CPU
 * interface. Lines are level-sensitive (pending while a model asserts them)
 * or pended by software; group 0 lines are delivered as FIQ, group 1 as IRQ.
 * A line is signalled when it is enabled, pending, not active, and its
 * priority is better (lower) than both the priority mask and the running
 * priority, so handlers nest by priority. */
#include <string.h>

#include "hal_chip.h"
#include "hal_gic.h"
#include "sim_chip.h"

namespace sim {

// Decides which interrupt line the core is offered, and tracks the ones being handled. Models
// raise lines through irqSetLevel() and firmware through the distributor registers; both end in
// stateChanged(), which bumps a generation number. bestLine() answers from a per-group cache and
// scans the raised lines again only when that number has moved. gicAcknowledge() makes the chosen
// line active and stacks its priority, and gicEndOfInterrupt() takes it off again. All of them
// work on the one gGic state, which must be changed under the chip lock.
constinit GicHints gGicHints;
constinit std::atomic<uint32_t> gCoreAttention{1};

namespace {

constexpr unsigned kLines = 128;
// One above the largest 8-bit priority, so even a line of priority 0xff is better than "nothing
// running".
constexpr uint32_t kIdlePriority = 0x100;

// gicReset() clears this with memset, so it must stay plain data in which all zeros is the reset
// state.
struct GicState {
    uint32_t distCtlr;
    uint32_t cpuCtlr;
    uint32_t pmr;
    uint32_t bpr;
    bool enabled[kLines];
    // asserted follows the level a model holds, while softPending is set by a register write and
    // used up by the acknowledge. A line counts as raised while either is set.
    bool asserted[kLines];
    bool softPending[kLines];
    bool active[kLines];
    uint8_t priority[kLines];
    uint8_t target[kLines];
    bool group1[kLines];
    /* Bit per line asserted or pended by software: the search for the best
     * line visits these alone. */
    uint32_t raisedBits[kLines / 32];
    uint32_t cfg[kLines / 16];
    /* Running priorities of the active interrupts, innermost last. */
    uint32_t runningStack[kLines];
    // Parallel to runningStack: the same index gives the line whose priority is stacked there. An
    // active line is not offered again, so each line is stacked at most once and kLines entries
    // are enough.
    uint32_t runningLines[kLines];
    unsigned runningDepth;
};

GicState gGic;
/* Lines asserted or pended by software: most of the time none, and then the
 * core's check at every preemption point is one comparison. */
std::atomic<unsigned> &gRaisedCount = gGicHints.raised;
/* Bumped by every change of the controller's state. The core asks for the
 * best line at every preemption point; while a line stays raised (a level
 * held by a model while its handler runs, or a disabled line) the answer is
 * the same until something changes, so it is kept per group. */
std::atomic<uint32_t> &gGeneration = gGicHints.generation;
/* The generation at which the core last found no line signalled. */
std::atomic<uint32_t> &gQuietGeneration = gGicHints.quietGeneration;
// The line is valid only while the generation equals the controller's current one; -1 is a cached
// answer too.
struct BestLineCache {
    uint32_t generation;
    int line;
};
BestLineCache gBestCache[2];

// A separate load and store is enough only while writers are serialised by the lock. Two at once
// could lose a bump and leave bestLine() with an outdated answer.
void stateChanged()
{
    gGeneration.store(gGeneration.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    coreAttention();
}

/* Changed under the lock, read without it by gicMaySignal. */
void addRaised(unsigned delta)
{
    // A delta of -1 arrives as the largest unsigned value and relies on wraparound: 3 + 0xffffffff
    // gives 2.
    gRaisedCount.store(gRaisedCount.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

bool raised(unsigned line) { return gGic.asserted[line] || gGic.softPending[line]; }

// Brings the search bitmap in line with raised(). It must run after each change of asserted or
// softPending, or the scan misses the line or visits it for nothing.
void noteRaised(unsigned line)
{
    const uint32_t bit = uint32_t(1) << (line % 32);
    if (raised(line))
        gGic.raisedBits[line / 32] |= bit;
    else
        gGic.raisedBits[line / 32] &= ~bit;
}

void setAsserted(unsigned line, bool value)
{
    // Comparing before and after counts a line once even if both sources raise it: asserting a
    // line that is already pended by software adds 0.
    bool before = raised(line);
    gGic.asserted[line] = value;
    noteRaised(line);
    addRaised(unsigned(raised(line)) - unsigned(before));
    stateChanged();
}

void setSoftPending(unsigned line, bool value)
{
    bool before = raised(line);
    gGic.softPending[line] = value;
    noteRaised(line);
    addRaised(unsigned(raised(line)) - unsigned(before));
    stateChanged();
}

ChipCondition &changedCv()
{
    static ChipCondition cv;
    return cv;
}

uint32_t runningPriority() { return gGic.runningDepth == 0 ? kIdlePriority : gGic.runningStack[gGic.runningDepth - 1]; }

// A raised line that is being handled does not read as pending; it does again after its end of
// interrupt if it is still raised.
bool pending(unsigned line) { return (gGic.asserted[line] || gGic.softPending[line]) && !gGic.active[line]; }

/* The best signalled line of a group, or -1: of equal priorities the lowest
 * line, as the raised lines are visited in ascending order. */
int scanBestLine(bool group1)
{
    // A group is delivered only when it is enabled in both the distributor and the CPU interface.
    bool distOn = group1 ? (gGic.distCtlr & GICD_CTLR_ENABLE_GRP1) : (gGic.distCtlr & GICD_CTLR_ENABLE_GRP0);
    bool cpuOn = group1 ? (gGic.cpuCtlr & GICC_CTLR_ENABLE_GRP1) : (gGic.cpuCtlr & GICC_CTLR_ENABLE_GRP0);
    if (!distOn || !cpuOn)
        return -1;
    int best = -1;
    uint32_t bestPriority = kIdlePriority;
    const uint32_t running = runningPriority();
    for (unsigned word = 0; word < kLines / 32; word++) {
        for (uint32_t bits = gGic.raisedBits[word]; bits != 0; bits &= bits - 1) {
            const unsigned line = word * 32 + unsigned(__builtin_ctz(bits));
            // Lines come in ascending order, so the first one past the chip's real lines ends the
            // whole search.
            if (line >= HAL_IRQ_LINE_COUNT)
                return best;
            if (gGic.group1[line] != group1 || !gGic.enabled[line] || gGic.active[line])
                continue;
            uint32_t p = gGic.priority[line];
            // Both comparisons are strict: a mask of 0x80 lets 0x7f through but not 0x80, and a
            // line cannot interrupt a handler of its own priority. With the reset mask of 0
            // nothing is signalled.
            if (p >= gGic.pmr || p >= running)
                continue;
            // The strict comparison keeps the earlier, lower-numbered line when priorities are
            // equal.
            if (p < bestPriority) {
                bestPriority = p;
                best = int(line);
            }
        }
    }
    return best;
}

int bestLine(bool group1)
{
    if (gRaisedCount.load(std::memory_order_relaxed) == 0)
        return -1;
    BestLineCache &cache = gBestCache[group1 ? 1 : 0];
    uint32_t generation = gGeneration.load(std::memory_order_relaxed);
    // Correct only because everything the scan reads (enables, groups, priorities, mask, running
    // stack) changes together with a generation bump. New code that writes gGic must call
    // stateChanged() too.
    if (cache.generation != generation) {
        cache.line = scanBestLine(group1);
        cache.generation = generation;
    }
    return cache.line;
}

// For changes that may let a new line through: it also wakes those waiting on irqChanged(). An
// acknowledge can only hold lines back, so it calls stateChanged() alone.
void notifyChanged()
{
    stateChanged();
    changedCv().notify_all();
}

uint32_t readBits(const bool *bits, unsigned word)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < 32; i++) {
        unsigned line = word * 32 + i;
        if (line < kLines && bits[line])
            v |= 1u << i;
    }
    return v;
}

// Ones in value select the lines and zeros leave theirs alone; the set flag tells a set register
// from its clear counterpart.
void writeBits(bool *bits, unsigned word, uint32_t value, bool set)
{
    for (unsigned i = 0; i < 32; i++) {
        unsigned line = word * 32 + i;
        if (line < kLines && (value & (1u << i)))
            bits[line] = set;
    }
}

class Distributor : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        unsigned word = (offset & 0x7f) / 4;
        if (offset == 0x000)
            return gGic.distCtlr;
        // The number of 32-line words minus one: 128 lines read as 3.
        if (offset == 0x004)
            return (kLines / 32) - 1;
        if (offset >= 0x080 && offset < 0x100)
            return readBits(gGic.group1, word);
        if (offset >= 0x100 && offset < 0x200)
            return readBits(gGic.enabled, word);
        if (offset >= 0x200 && offset < 0x300) {
            uint32_t v = 0;
            for (unsigned i = 0; i < 32; i++) {
                unsigned line = word * 32 + i;
                if (line < kLines && pending(line))
                    v |= 1u << i;
            }
            return v;
        }
        if (offset >= 0x300 && offset < 0x400)
            return readBits(gGic.active, word);
        if (offset >= 0x400 && offset < 0x800)
            return bytesAt(gGic.priority, offset - 0x400);
        if (offset >= 0x800 && offset < 0xc00)
            return bytesAt(gGic.target, offset - 0x800);
        if (offset >= 0xc00 && offset < 0xd00) {
            unsigned i = (offset - 0xc00) / 4;
            return i < kLines / 16 ? gGic.cfg[i] : 0;
        }
        return 0;
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        unsigned word = (offset & 0x7f) / 4;
        if (offset == 0x000)
            gGic.distCtlr = value & 3;
        else if (offset >= 0x080 && offset < 0x100) {
            // Unlike the enable registers this one takes the value as it is, so a zero bit moves
            // its line to group 0.
            for (unsigned i = 0; i < 32; i++) {
                unsigned line = word * 32 + i;
                if (line < kLines)
                    gGic.group1[line] = (value >> i) & 1;
            }
        } else if (offset >= 0x100 && offset < 0x180)
            writeBits(gGic.enabled, word, value, true);
        else if (offset >= 0x180 && offset < 0x200)
            writeBits(gGic.enabled, word, value, false);
        else if (offset >= 0x200 && offset < 0x300) {
            // Offsets below 0x280 pend, those above withdraw. Going through setSoftPending() keeps
            // the raised bitmap and count right. Withdrawing does not lower a level that a model
            // still asserts.
            bool set = offset < 0x280;
            for (unsigned i = 0; i < 32; i++) {
                unsigned line = word * 32 + i;
                if (line < kLines && (value & (1u << i)))
                    setSoftPending(line, set);
            }
        }
        else if (offset >= 0x400 && offset < 0x800)
            setBytes(gGic.priority, offset - 0x400, value);
        else if (offset >= 0x800 && offset < 0xc00)
            setBytes(gGic.target, offset - 0x800, value);
        else if (offset >= 0xc00 && offset < 0xd00) {
            unsigned i = (offset - 0xc00) / 4;
            if (i < kLines / 16)
                gGic.cfg[i] = value;
        }
        notifyChanged();
    }

private:
    static uint32_t bytesAt(const uint8_t *bytes, uint32_t offset)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < 4; i++) {
            unsigned line = (offset & ~3u) + i;
            if (line < kLines)
                v |= uint32_t(bytes[line]) << (8 * i);
        }
        return v;
    }
    static void setBytes(uint8_t *bytes, uint32_t offset, uint32_t value)
    {
        for (unsigned i = 0; i < 4; i++) {
            unsigned line = (offset & ~3u) + i;
            if (line < kLines)
                bytes[line] = uint8_t(value >> (8 * i));
        }
    }
};

class CpuInterface : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00:
            return gGic.cpuCtlr;
        case 0x04:
            return gGic.pmr;
        case 0x08:
            return gGic.bpr;
        case 0x0c:
            // This read changes state: it makes the returned line active and raises the running
            // priority.
            return gicAcknowledge();
        case 0x14:
            return runningPriority() & 0xff;
        case 0x18: {
            // Only peeks at the best group 1 line; nothing is acknowledged.
            int line = bestLine(true);
            return line < 0 ? GICC_IAR_SPURIOUS : uint32_t(line);
        }
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00:
            gGic.cpuCtlr = value & 0xf;
            break;
        case 0x04:
            gGic.pmr = value & 0xff;
            break;
        case 0x08:
            gGic.bpr = value & 7;
            break;
        case 0x10:
            gicEndOfInterrupt(value);
            break;
        default:
            break;
        }
        notifyChanged();
    }
};

Distributor gDistributor;
CpuInterface gCpuInterface;

} // namespace

ChipCondition &irqChanged() { return changedCv(); }

// Models also call this with the chip lock already held, so that lock has to allow nesting. A
// repeated level returns early, which keeps the cached best lines valid and wakes nobody.
void irqSetLevel(unsigned line, bool asserted)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (line >= kLines || gGic.asserted[line] == asserted)
        return;
    setAsserted(line, asserted);
    notifyChanged();
}

// Records the current generation as quiet; the next state change moves the generation on and so
// ends the mark by itself.
void gicNoteQuiet() { gQuietGeneration.store(gGeneration.load(std::memory_order_relaxed), std::memory_order_relaxed); }

bool gicIrqSignalled() { return bestLine(true) >= 0; }
// Group 0 additionally needs the FIQ enable bit of the CPU interface.
bool gicFiqSignalled() { return (gGic.cpuCtlr & GICC_CTLR_FIQ_EN) && bestLine(false) >= 0; }
uint32_t gicBinaryPoint() { return gGic.bpr; }

uint32_t gicAcknowledge()
{
    int line = bestLine(true);
    if (line < 0)
        line = bestLine(false);
    if (line < 0)
        return GICC_IAR_SPURIOUS;
    gGic.active[line] = true;
    // Only the software pend is used up. A level stays asserted until its model drops it, so a
    // line still held at the end of its handler is signalled again.
    setSoftPending(unsigned(line), false);
    gGic.runningStack[gGic.runningDepth] = gGic.priority[line];
    gGic.runningLines[gGic.runningDepth] = uint32_t(line);
    gGic.runningDepth++;
    stateChanged();
    return uint32_t(line);
}

void gicEndOfInterrupt(uint32_t ack)
{
    unsigned line = ack & 0x3ff;
    // Numbers past the last line, such as 1023, and lines that are not active are ignored, so a
    // stray end of interrupt cannot disturb the stack.
    if (line >= kLines || !gGic.active[line])
        return;
    gGic.active[line] = false;
    for (unsigned i = gGic.runningDepth; i > 0; i--) {
        if (gGic.runningLines[i - 1] == line) {
            for (unsigned j = i - 1; j + 1 < gGic.runningDepth; j++) {
                gGic.runningStack[j] = gGic.runningStack[j + 1];
                gGic.runningLines[j] = gGic.runningLines[j + 1];
            }
            gGic.runningDepth--;
            break;
        }
    }
    // Removing an entry can lower the bar for lines held back by the running priority, so waiters
    // have to look again.
    notifyChanged();
}

void gicReset()
{
    memset(&gGic, 0, sizeof(gGic));
    // The memset dropped the raised lines without going through setAsserted(), so the count has to
    // be cleared with them.
    gRaisedCount.store(0, std::memory_order_relaxed);
    // Moves the generation on instead of zeroing it, so a best line cached before the reset cannot
    // match again.
    stateChanged();
    for (unsigned i = 0; i < kLines; i++)
        gGic.group1[i] = false;
    busAttach(REG_GICD_BASE, 0x1000, &gDistributor);
    busAttach(REG_GICC_BASE, 0x1000, &gCpuInterface);
}

} // namespace sim
