/* The register bus: routes each register access to the model that owns the
 * address, then lets the simulated core act (take interrupts, switch task). */
#include <stdio.h>
#include <stdlib.h>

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

std::vector<Mapping> &mappings()
{
    static std::vector<Mapping> list;
    return list;
}

void (*gAccessHook)() = nullptr;

Mapping *find(uint32_t address)
{
    for (auto &m : mappings()) {
        if (address >= m.base && address - m.base < m.size)
            return &m;
    }
    return nullptr;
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
    for (auto &m : mappings()) {
        if (m.base == base) {
            m.size = size;
            m.device = device;
            return;
        }
    }
    mappings().push_back({base, size, device});
}

void busSetAccessHook(void (*hook)()) { gAccessHook = hook; }

} // namespace sim

extern "C" uint32_t halBusRead(uintptr_t address, unsigned bytes)
{
    uint32_t value;
    {
        std::lock_guard<sim::ChipLock> lock(sim::chipLock());
        sim::HostAllocScope host;
        sim::Mapping *m = sim::find(uint32_t(address));
        if (m == nullptr)
            sim::busFault("read", uint32_t(address));
        value = m->device->read(uint32_t(address) - m->base, bytes);
    }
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
        if (m == nullptr)
            sim::busFault("write", uint32_t(address));
        m->device->write(uint32_t(address) - m->base, value, bytes);
    }
    if (sim::gAccessHook != nullptr)
        sim::gAccessHook();
}
