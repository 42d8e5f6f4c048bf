/* The firmware heap is the firmware's malloc.
 *
 * malloc and its family called on a firmware thread (a task, or an interrupt
 * handler running on one) come from the firmware heap in external RAM, so the
 * chip's heap budget is measured for real, third-party code included. Host
 * threads (models, the test driver) keep glibc's allocator. free goes by
 * address. In the sanitizer build the sanitizer owns malloc and none of this
 * is compiled. */
#if !defined(SIM_SANITIZE)

#include <errno.h>
#include <execinfo.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "hal_chip.h"
#include "osi_mem.h"
#include "core.h"
#include "sim_chip.h"

extern "C" {
void *__libc_malloc(size_t size);
void __libc_free(void *ptr);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

bool inExternalRam(const void *p)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= CONFIG_RAM_PHY_ADDRESS && a - CONFIG_RAM_PHY_ADDRESS < CONFIG_RAM_SIZE;
}

bool toFirmware() { return sim::firmwareAllocActive() && gOsiDefaultHeap != nullptr; }

/* A host thread frees firmware memory while no machine runs: what a test kept
 * in a static past its runs, freed at exit. The block may come from a boot
 * whose RAM a later power-on cleared, so the heap cannot take it back; the
 * memory went with the power anyway. */
bool freedWithThePower(void *ptr)
{
    return !sim::kernel::onFirmwareThread() && !sim::kernel::machineLive() && inExternalRam(ptr);
}

/* A host thread that frees firmware memory while the machine runs races the
 * firmware's own heap calls: a critical section masks interrupts on the core,
 * and a host thread is not on the core. The block was made on a firmware
 * thread outside a HostAllocScope and handed to a host thread (a callable
 * posted to a model, a thread's start state, a thread-local of a library):
 * a model's fault, stopped here where it is named instead of corrupting the
 * heap now and then. */
void refuseHostFree(const void *ptr)
{
    if (sim::kernel::onFirmwareThread() || !sim::kernel::machineLive())
        return;
    fprintf(stderr,
            "sim: a host thread frees firmware memory (block %p) while the machine runs; "
            "what a host thread frees must be made under sim::HostAllocScope. Where:\n",
            ptr);
    void *frames[32];
    backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
    abort();
}

uintptr_t caller() { return OSI_CALLER_ADDRESS(); }

} // namespace

extern "C" {

__attribute__((noinline)) void *malloc(size_t size)
{
    if (toFirmware())
        return osiMallocFrom(size, caller());
    return __libc_malloc(size);
}

__attribute__((noinline)) void free(void *ptr)
{
    if (ptr == nullptr || freedWithThePower(ptr))
        return;
    if (inExternalRam(ptr)) {
        refuseHostFree(ptr);
        osiFreeFrom(ptr, caller());
    } else {
        __libc_free(ptr);
    }
}

__attribute__((noinline)) void *calloc(size_t n, size_t size)
{
    if (toFirmware())
        return osiCallocFrom(n, size, caller());
    return __libc_calloc(n, size);
}

__attribute__((noinline)) void *realloc(void *ptr, size_t size)
{
    if (ptr != nullptr && inExternalRam(ptr))
        refuseHostFree(ptr);
    if (ptr == nullptr ? toFirmware() : inExternalRam(ptr))
        return osiReallocFrom(ptr, size, caller());
    return __libc_realloc(ptr, size);
}

__attribute__((noinline)) void *memalign(size_t alignment, size_t size)
{
    if (toFirmware())
        return osiMemalignFrom(alignment, size, caller());
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    void *p = memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void *valloc(size_t size) { return memalign(4096, size); }
void *pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~size_t(4095)); }


} // extern "C"

#endif
