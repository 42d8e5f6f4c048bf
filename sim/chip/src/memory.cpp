/* The chip's memory regions, mapped at their real addresses in the host
 * process, and power on/off of the chip as a whole. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <vector>

#include "hal_chip.h"
#include "sim_chip.h"

namespace sim {

void gicReset();
void timerReset();
void watchdogReset();

namespace {

struct Region {
    const char *name;
    uint32_t base;
    uint32_t size;
    bool mapped;
};

Region gRegions[] = {
    {"sram", CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_SIZE, false},
    {"flash window", CONFIG_NOR_PHY_ADDRESS, CONFIG_NOR_WINDOW_SIZE, false},
    {"external ram", CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_SIZE, false},
};

void mapRegion(Region &r)
{
    if (r.mapped)
        return;
    void *want = reinterpret_cast<void *>(uintptr_t(r.base));
    /* Executable as on the chip: the application image runs in place from
     * the flash window and from its RAM window in external RAM. */
    void *got = mmap(want, r.size, PROT_READ | PROT_WRITE | PROT_EXEC,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) {
        fprintf(stderr, "sim: cannot map the chip's %s at 0x%08x\n", r.name, (unsigned)r.base);
        abort();
    }
    r.mapped = true;
}

/* Clears a RAM region by handing its pages back to the host: they read as
 * zeros and take host memory again only where the firmware writes, so a
 * module that uses a little of its 16 MiB costs the host a little (a fleet
 * of modules on one host). */
void clearRam(uint32_t base, uint32_t size)
{
    void *at = reinterpret_cast<void *>(uintptr_t(base));
    if (madvise(at, size, MADV_DONTNEED) != 0)
        memset(at, 0, size);
}

/* The firmware's data sections (see cmake/firmware_sections.ld). */
extern "C" char __fw_data_start[] __attribute__((weak));
extern "C" char __fw_data_end[] __attribute__((weak));
extern "C" char __fw_bss_start[] __attribute__((weak));
extern "C" char __fw_bss_end[] __attribute__((weak));

/* Plain copies that the address sanitizer does not check: the firmware's
 * sections hold the sanitizer's red zones between globals, and they are
 * copied as they are. The loops must not become library calls. */
__attribute__((no_sanitize_address, optimize("no-tree-loop-distribute-patterns"))) void rawCopy(char *to,
                                                                                                  const char *from,
                                                                                                  size_t n)
{
    for (size_t i = 0; i < n; i++)
        to[i] = from[i];
}

__attribute__((no_sanitize_address, optimize("no-tree-loop-distribute-patterns"))) void rawClear(char *to, size_t n)
{
    for (size_t i = 0; i < n; i++)
        to[i] = 0;
}

/* Puts the firmware's globals back to their power-on values: the data
 * section as it was at the first power-on, the zeroed section cleared. */
void resetFirmwareSections()
{
    static char *pristine = nullptr;
    size_t dataSize = size_t(__fw_data_end - __fw_data_start);
    if (__fw_data_start != nullptr && dataSize > 0) {
        if (pristine == nullptr) {
            HostAllocScope host;
            pristine = new char[dataSize];
            rawCopy(pristine, __fw_data_start, dataSize);
        } else {
            rawCopy(__fw_data_start, pristine, dataSize);
        }
    }
    if (__fw_bss_start != nullptr && uintptr_t(__fw_bss_end) > uintptr_t(__fw_bss_start))
        rawClear(__fw_bss_start, size_t(__fw_bss_end - __fw_bss_start));
}

std::vector<void (*)()> &powerOnHooks()
{
    static std::vector<void (*)()> hooks;
    return hooks;
}

} // namespace

void chipAddPowerOnHook(void (*hook)())
{
    HostAllocScope host;
    powerOnHooks().push_back(hook);
}

void chipPowerOn(ClockMode mode)
{
    for (auto &r : gRegions)
        mapRegion(r);
    /* RAM loses its contents without power; the flash window is filled by
     * the flash model. */
    clearRam(CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_SIZE);
    clearRam(CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_SIZE);
    resetFirmwareSections();
    clock().reset(mode);
    std::lock_guard<ChipLock> lock(chipLock());
    gicReset();
    timerReset();
    watchdogReset();
    for (auto hook : powerOnHooks())
        hook();
}

void chipPowerOff() { clock().shutdown(); }

} // namespace sim

/* Defaults of the sanitizer build, kept in this always-linked file. The leak
 * checker stops the process's threads with ptrace at exit, which the
 * user-mode emulator that runs the 32-bit programs on some machines does not
 * support (the process hangs); the firmware heap has its own corruption scan.
 * The quarantine is kept small: a 32-bit process under the emulator runs out
 * of address space with the default one. */
#if defined(SIM_SANITIZE)
extern "C" const char *__asan_default_options() { return "detect_leaks=0:quarantine_size_mb=16"; }
#endif
