/* Text traces of the firmware (OSI_LOGx): printf-form records, plus the
 * optional observer that sees each one formatted. */
#include <stdarg.h>
#include <stdio.h>

#include "osi_trace.h"

namespace {
constexpr int kSinkTextMax = 256;
osiTraceSink_t gTraceSink;

/* Formatting happens only for an observer, never on the output path. */
void notifySink(osiTraceSink_t sink, unsigned tag, const char *fmt, va_list ap)
{
    char text[kSinkTextMax];
    va_list copy;
    va_copy(copy, ap);
    vsnprintf(text, sizeof(text), fmt, copy);
    va_end(copy);
    sink(tag, text);
}
} // namespace

extern "C" void osiTraceSetSink(osiTraceSink_t sink) { gTraceSink = sink; }

extern "C" void osiTraceText(unsigned tag, const char *fmt, ...)
{
    if (fmt == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    osiTraceVprintf(tag, fmt, ap);
    osiTraceSink_t sink = gTraceSink;
    if (sink != nullptr)
        notifySink(sink, tag, fmt, ap);
    va_end(ap);
}
