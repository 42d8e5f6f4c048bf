/* The fatal-error path. */
#include "osi_api.h"
#include "osi_cpu.h"

namespace {
uintptr_t gPanicCaller;
}

extern "C" void osiPanicAt(uintptr_t caller) __attribute__((noreturn));

extern "C" void osiPanicAt(uintptr_t caller)
{
    osiEnterCritical();
    gPanicCaller = caller;
    osiTraceText(OSI_TRACE_TAG_LEVEL(LOG_TAG_KERNEL, OSI_LOG_LEVEL_ERROR), "panic, caller %p",
                 reinterpret_cast<void *>(caller));
    cpuHalt();
}

extern "C" __attribute__((noinline)) void osiPanic(void) { osiPanicAt(OSI_CALLER_ADDRESS()); }
extern "C" __attribute__((noinline)) void osiPanicPosix(void) { osiPanicAt(OSI_CALLER_ADDRESS()); }
extern "C" uintptr_t osiPanicCaller(void) { return gPanicCaller; }
