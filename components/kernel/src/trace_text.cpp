/* Text trace records. */
#include <stdarg.h>
#include <stdio.h>

#include "osi_trace.h"

namespace {
constexpr int kTextMax = 256;
osiTraceSink_t gTraceSink;
} // namespace

extern "C" void osiTraceSetSink(osiTraceSink_t sink) { gTraceSink = sink; }

extern "C" void osiTraceText(unsigned tag, const char *fmt, ...)
{
    osiTraceSink_t sink = gTraceSink;
    if (sink == nullptr || fmt == nullptr)
        return;
    char text[kTextMax];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    sink(tag, text);
}
