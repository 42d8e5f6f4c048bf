/* Debug output and the assertion stop of the porting layer. */
#include "vessik_debug.h"

#include <stdarg.h>
#include <stdio.h>

#include "osi_api.h"
#include "zv_rtos.h"

namespace {

constexpr unsigned kTag = OSI_MAKE_LOG_TAG('V', 'S', 'I', 'K');
volatile bool VessikDebugEnable = true;
char ErrMsgBuf[256];

} // namespace

extern "C" {

void Vessik_Debug_Enable(void) { VessikDebugEnable = true; }

void Vessik_Debug_Disable(void) { VessikDebugEnable = false; }

int Vessik_Debug_Output(const char *fmt, ...)
{
    if (!VessikDebugEnable || !gTraceEnabled || fmt == nullptr)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    osiTraceVprintf(OSI_TRACE_TAG_LEVEL(kTag, OSI_LOG_LEVEL_DEBUG), fmt, ap);
    va_end(ap);
    return 0;
}

void Vessik_Assert(const char *cond, const char *file, int line, const char *fmt, ...)
{
    int n = snprintf(ErrMsgBuf, sizeof ErrMsgBuf, "%s %s, line %d", cond != nullptr ? cond : "",
                     file != nullptr ? file : "", line);
    if (n < 0)
        n = 0;
    if (fmt != nullptr && size_t(n) < sizeof ErrMsgBuf - 1) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(ErrMsgBuf + n, sizeof ErrMsgBuf - size_t(n), fmt, ap);
        va_end(ap);
    }
    osiTracePrintf(OSI_TRACE_TAG_LEVEL(kTag, OSI_LOG_LEVEL_ERROR), "%s", ErrMsgBuf);
    zv_assert();
    for (;;) {
    }
}

} // extern "C"
