/* Trace output of the OS interface.
 *
 * Every record carries a 32-bit trace tag: four 7-bit characters and a level
 * in bits 28..30. This header holds the text form used by the kernel; the
 * binary record format and the trace buffers build on it. */
#ifndef OSI_TRACE_H
#define OSI_TRACE_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define OSI_LOG_LEVEL_NEVER 0
#define OSI_LOG_LEVEL_ERROR 1
#define OSI_LOG_LEVEL_WARN 2
#define OSI_LOG_LEVEL_INFO 3
#define OSI_LOG_LEVEL_DEBUG 4
#define OSI_LOG_LEVEL_VERBOSE 5

#define OSI_MAKE_LOG_TAG(a, b, c, d) \
    (((unsigned)(a)&0x7f) | (((unsigned)(b)&0x7f) << 7) | (((unsigned)(c)&0x7f) << 14) | (((unsigned)(d)&0x7f) << 21))
#define OSI_TRACE_TAG_LEVEL(tag, level) (((tag) & 0x0fffffffu) | (((unsigned)(level)&7) << 28))
#define OSI_TRACE_TAG_GET_LEVEL(tag) (((tag) >> 28) & 7)

#define LOG_TAG_KERNEL OSI_MAKE_LOG_TAG('O', 'S', 'I', ' ')

/* A text record: the format and its arguments. Allowed in interrupts. */
void osiTraceText(unsigned tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifndef OSI_LOCAL_LOG_TAG
#define OSI_LOCAL_LOG_TAG LOG_TAG_KERNEL
#endif

#define OSI_LOGE(fmt, ...) osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_ERROR), fmt, ##__VA_ARGS__)
#define OSI_LOGW(fmt, ...) osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_WARN), fmt, ##__VA_ARGS__)
#define OSI_LOGI(fmt, ...) osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_INFO), fmt, ##__VA_ARGS__)
#define OSI_LOGD(fmt, ...) osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_DEBUG), fmt, ##__VA_ARGS__)

/* Where finished text records go (the debug port later; the virtual module's
 * console before that). NULL drops them. Called with the record's text. */
typedef void (*osiTraceSink_t)(unsigned tag, const char *text);
void osiTraceSetSink(osiTraceSink_t sink);

OSI_EXTERN_C_END

#endif
