/* The calling thread's error number. On the chip it is the C library's own
 * (one per thread through its reentrancy record); on the host, where the
 * firmware must not disturb glibc's errno, each task has its own word. */
#include "osi_errno.h"

#if defined(__arm__)
#include <errno.h>

extern "C" int *osiErrnoLocation(void) { return &errno; }
#else
namespace {
thread_local int tFirmwareErrno;
}

extern "C" int *osiErrnoLocation(void) { return &tFirmwareErrno; }
#endif
