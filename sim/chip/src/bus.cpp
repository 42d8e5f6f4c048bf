/* The register bus: routes each register access to the model that owns the
 * address, then lets the simulated core act (take interrupts, switch task). */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "hal_reg.h"
#include "sim_chip.h"

namespace sim {

namespace {
struct Mapping {
    uint32_t base;
    uint32_t size;
    Device *device;
};

/* Initialised at compile time, so a model attached from a static
 * constructor finds it ready, and a lookup needs no guard. */
constinit std::vector<Mapping> gMappings;

inline std::vector<Mapping> &mappings() { return gMappings; }

void (*gAccessHook)() = nullptr;

/* Injected host stalls (chip lock): a xorshift generator picks among the
 * reads that follow a read of another register (a status, then the counter
 * a time-out is checked against: the worst moment to lose the processor),
 * not the reads of a register polled on its own (a delay loop). */
struct Stalls {
    std::atomic<bool> on{false};
    unsigned oneIn = 0;
    unsigned maxUs = 0;
    uint32_t state = 1;
    uint64_t count = 0;
    uintptr_t lastRead = 0;
};
Stalls gStalls;

/* Under the chip lock: how long the host stalls before this read (0: not). */
unsigned pickStallUs(uintptr_t address)
{
    uintptr_t previous = gStalls.lastRead;
    gStalls.lastRead = address;
    if (previous == address || previous == 0)
        return 0;
    uint32_t x = gStalls.state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    gStalls.state = x;
    if (x % gStalls.oneIn != 0)
        return 0;
    gStalls.count++;
    return 1 + (x >> 8) % gStalls.maxUs;
}

/* The host took the processor away from the reading thread: outside the
 * chip lock, as a descheduled thread holds no lock of ours. */
void stallHost(unsigned us)
{
    struct timespec ts = {time_t(us / 1000000), long(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

/* The mapping last found for each 4 KiB page, in a table indexed by the
 * page number's low bits and tagged with the whole page number (chip
 * lock): the drivers keep to a handful of register blocks, so a search is
 * one comparison, and blocks whose pages share low bits do not evict each
 * other as often as in a small table. An attachment (which may move the
 * list) empties it. */
constexpr unsigned kPageHints = 1024;
struct PageHint {
    uint32_t page = ~0u;
    Mapping *mapping = nullptr;
};
PageHint gPageHint[kPageHints];

void forgetPageHints()
{
    for (PageHint &h : gPageHint)
        h = PageHint{};
}

__attribute__((noinline)) Mapping *search(uint32_t address, PageHint &hint)
{
    for (Mapping &m : mappings()) {
        if (address >= m.base && address - m.base < m.size) {
            hint.page = address >> 12;
            hint.mapping = &m;
            return &m;
        }
    }
    return nullptr;
}

inline Mapping *find(uint32_t address)
{
    const uint32_t page = address >> 12;
    PageHint &hint = gPageHint[page % kPageHints];
    if (hint.page == page && address - hint.mapping->base < hint.mapping->size) [[likely]]
        return hint.mapping;
    return search(address, hint);
}

[[noreturn]] void busFault(const char *what, uint32_t address)
{
    fprintf(stderr, "sim: %s of unmapped register address 0x%08x\n", what, (unsigned)address);
    abort();
}
} // namespace

void busAttach(uint32_t base, uint32_t size, Device *device)
{
    HostAllocScope host;
    std::lock_guard<ChipLock> lock(chipLock());
    forgetPageHints();
    for (auto &m : mappings()) {
        if (m.base == base) {
            m.size = size;
            m.device = device;
            return;
        }
    }
    mappings().push_back({base, size, device});
}

bool busHasDevice(uint32_t address) { return find(address) != nullptr; }

uint32_t busModelRead(uint32_t address, unsigned bytes)
{
    Mapping *m = find(address);
    if (m == nullptr)
        busFault("model read", address);
    return m->device->read(address - m->base, bytes);
}

void busModelWrite(uint32_t address, uint32_t value, unsigned bytes)
{
    Mapping *m = find(address);
    if (m == nullptr)
        busFault("model write", address);
    m->device->write(address - m->base, value, bytes);
}

void busSetAccessHook(void (*hook)()) { gAccessHook = hook; }

void busSetHostStalls(unsigned oneIn, unsigned maxUs, uint32_t seed)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gStalls.oneIn = oneIn;
    gStalls.maxUs = maxUs;
    gStalls.state = seed == 0 ? 1 : seed;
    gStalls.count = 0;
    gStalls.lastRead = 0;
    gStalls.on = oneIn != 0 && maxUs != 0;
}

uint64_t busHostStalls()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gStalls.count;
}

} // namespace sim

namespace sim {
namespace {
/* One access under the chip lock: the register's model, the access's cost
 * on the paced clock. */
[[gnu::always_inline]] inline uint32_t readLocked(uintptr_t address, unsigned bytes)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    Mapping *m = find(uint32_t(address));
    if (m == nullptr) [[unlikely]]
        busFault("read", uint32_t(address));
    clock().chargeWork(Clock::kRegisterAccessTicks);
    return m->device->read(uint32_t(address) - m->base, bytes);
}

/* A read with the injected host stalls on (a test mode): kept out of the
 * common path. */
__attribute__((noinline)) uint32_t readWithStalls(uintptr_t address, unsigned bytes)
{
    unsigned stallUs;
    {
        std::lock_guard<ChipLock> lock(chipLock());
        stallUs = pickStallUs(address);
    }
    if (stallUs != 0)
        stallHost(stallUs);
    return readLocked(address, bytes);
}
} // namespace
} // namespace sim

extern "C" uint32_t halBusRead(uintptr_t address, unsigned bytes)
{
    const uint32_t value = sim::gStalls.on.load(std::memory_order_relaxed) ? sim::readWithStalls(address, bytes)
                                                                           : sim::readLocked(address, bytes);
    if (sim::gAccessHook != nullptr)
        sim::gAccessHook();
    return value;
}

extern "C" void halBusWrite(uintptr_t address, uint32_t value, unsigned bytes)
{
    {
        std::lock_guard<sim::ChipLock> lock(sim::chipLock());
        sim::HostAllocScope host;
        sim::Mapping *m = sim::find(uint32_t(address));
        if (m == nullptr) [[unlikely]]
            sim::busFault("write", uint32_t(address));
        sim::clock().chargeWork(sim::Clock::kRegisterAccessTicks);
        m->device->write(uint32_t(address) - m->base, value, bytes);
    }
    if (sim::gAccessHook != nullptr)
        sim::gAccessHook();
}
