/* Trace records and their output.
 *
 * All logging becomes binary records in RAM buffers that the trace port (a
 * debug port) drains to the host tool. Records are not formatted on the
 * device: a record carries either a 32-bit format id (whose text lives only in
 * the host tool's database) or the format text itself, followed by the raw
 * argument values. Building a record is cheap and never blocks, so any thread
 * and any interrupt handler may log.
 *
 * Every record starts with a 12-byte header (osiTraceHeader_t) and carries a
 * 32-bit trace tag: four 7-bit characters in bits 0..27, a level in bits
 * 28..30, and bit 31 set when the body starts with a format id instead of
 * text. Body parts are padded with zeros to multiples of 4 bytes.
 *
 * The same buffer chain carries whole packets by reference (diag replies and
 * other frames of the debug ports), so one drain loop serves both.
 *
 * Logs never carry passwords, keys or authorisation headers. */
#ifndef OSI_TRACE_H
#define OSI_TRACE_H

#include <stdarg.h>

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* ---- tags and levels ---- */

#define OSI_LOG_LEVEL_NEVER 0
#define OSI_LOG_LEVEL_ERROR 1
#define OSI_LOG_LEVEL_WARN 2
#define OSI_LOG_LEVEL_INFO 3
#define OSI_LOG_LEVEL_DEBUG 4
#define OSI_LOG_LEVEL_VERBOSE 5

#define OSI_MAKE_LOG_TAG(a, b, c, d) \
    (((unsigned)(a)&0x7f) | (((unsigned)(b)&0x7f) << 7) | (((unsigned)(c)&0x7f) << 14) | (((unsigned)(d)&0x7f) << 21))
#define OSI_TRACE_TAG_LEVEL(tag, level) (((tag) & 0x8fffffffu) | (((unsigned)(level)&7) << 28))
#define OSI_TRACE_TAG_GET_LEVEL(tag) (((tag) >> 28) & 7)
/* Bit 31 of the tag: the body starts with a format id. */
#define OSI_TRACE_TAG_ID_FORM 0x80000000u

#define LOG_TAG_KERNEL OSI_MAKE_LOG_TAG('K', 'E', 'R', 'N')

/* ---- the record format ---- */

#define OSI_TRACE_SYNC 0xAD
#define OSI_TRACE_FLOWID 0x98       /* trace records */
#define OSI_TRACE_CAP_FLOWID 112    /* SCI_TraceCapData records */
#define OSI_TRACE_BUF_SIZE 8192     /* one internal buffer; the largest record */
#define OSI_TRACE_BUF_COUNT 8       /* internal buffers (64 KiB in all) */
#define OSI_TRACE_PACKET_SLOTS 8    /* packets queued by reference at once */

/* The record header, byte order as sent. */
typedef struct {
    uint8_t sync;     /* OSI_TRACE_SYNC */
    uint8_t len_msb;  /* frame length: bytes after the first four (8 + body), */
    uint8_t len_lsb;  /* most significant byte first */
    uint8_t flowid;   /* OSI_TRACE_FLOWID for trace records */
    uint16_t seq;     /* low 16 bits of the sequence counter, little-endian */
    uint16_t tick;    /* osiTraceTick() (16,384 Hz) truncated, little-endian */
    uint32_t tag;     /* little-endian */
} osiTraceHeader_t;
OSI_STATIC_ASSERT(sizeof(osiTraceHeader_t) == 12, "trace header is 12 bytes");
OSI_STATIC_ASSERT(offsetof(osiTraceHeader_t, flowid) == 3, "flow id at byte 3");
OSI_STATIC_ASSERT(offsetof(osiTraceHeader_t, seq) == 4, "sequence at byte 4");
OSI_STATIC_ASSERT(offsetof(osiTraceHeader_t, tick) == 6, "tick at byte 6");
OSI_STATIC_ASSERT(offsetof(osiTraceHeader_t, tag) == 8, "tag at byte 8");

/* Argument type codes of the typed forms, 4 bits per argument in `partype`,
 * lowest nibble first, 0 ends the list:
 *   1: 32-bit integer, character or pointer: 4 bytes
 *   2: 64-bit integer: 8 bytes
 *   3: double: 8 bytes
 *   4: string pointer (NULL is sent as "(null)"): the string with its NUL,
 *      padded to 4
 *   5: memory block, two arguments (length, then pointer): u32 pointer value,
 *      u16 length, the bytes, padded so that the three are a multiple of 4.
 * Codes above 5 are invalid: such a record carries no arguments. */
#define OSI_TRACE_ARG_INT 1
#define OSI_TRACE_ARG_INT64 2
#define OSI_TRACE_ARG_DOUBLE 3
#define OSI_TRACE_ARG_STR 4
#define OSI_TRACE_ARG_MEM 5
/* The type code of argument `index` (0-based) within `partype`. */
#define OSI_TRACE_PARTYPE(index, code) ((unsigned)(code) << (4 * (index)))

/* Arguments are packed on the caller's stack: all of a record's arguments
 * together take at most this many bytes, and a string argument at most
 * OSI_TRACE_STR_MAX (with its NUL). A longer string or memory block is cut
 * (a cut string ends in "..."); an argument that no longer fits is left out
 * together with all after it. A format text that would not fit into one
 * buffer is cut likewise. Records stay well formed in every case. */
#define OSI_TRACE_ARGS_MAX 512
#define OSI_TRACE_STR_MAX 256

/* ---- producing records ---- */

/* Record production on or off; on after osiTraceBufInit. */
extern bool gTraceEnabled;
/* Incremented for every record (a dropped one too, so that the host sees the
 * gap); a record carries the new value's low 16 bits. */
extern uint32_t gTraceSequence;

/* Builds the buffer lists (every internal buffer idle, every packet slot
 * free), resets the counters and the sequence (0, or 9 in a boot that
 * restores from PSM) and enables record
 * production. Start-up stage 1 calls it first thing; the attached debug port,
 * its push callback and the output switches are kept. */
void osiTraceBufInit(void);
/* Trace time (osiTraceTimeMs) at the last osiTraceBufInit. */
uint32_t osiTraceStartTimeMs(void);

/* All record forms do nothing while gTraceEnabled is false. */

/* Text form with `nargs` 32-bit arguments. */
void osiTraceBasic(unsigned tag, unsigned nargs, const char *fmt, ...);
/* Id form with `nargs` 32-bit arguments. */
void osiTraceIdBasic(unsigned tag, unsigned nargs, unsigned fmtid, ...);
/* Typed arguments (see the type codes above). */
void osiTraceEx(unsigned tag, unsigned partype, const char *fmt, ...);
void osiTraceIdEx(unsigned tag, unsigned partype, unsigned fmtid, ...);
/* Typed arguments with a declared count; when `nargs` differs from the number
 * of codes in `partype`, the record carries no arguments. */
void osiTraceExSpec(unsigned tag, unsigned partype, unsigned nargs, const char *fmt, ...);
void osiTraceIdExSpec(unsigned tag, unsigned partype, unsigned nargs, unsigned fmtid, ...);
/* Text form whose argument types come from the conversions of `fmt`:
 * d i o u x X 4 bytes (8 after "ll", "j" or "q"); c p 4 bytes; e E f F g G a A
 * a double; s a string (code 4); "%*s" and "%.*s" a memory block (code 5:
 * length argument, then pointer; "%.*s" stops at a NUL within the length);
 * "%%" and "%n" nothing. Other flags, widths, precisions and length letters
 * are skipped ('*' in them consumes its argument without sending it). An
 * unknown conversion ends the arguments. */
void osiTracePrintf(unsigned tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void osiTraceVprintf(unsigned tag, const char *fmt, va_list ap);

/* One record with a caller-given flow id and tag and an opaque body of at
 * most OSI_TRACE_BUF_SIZE - 12 bytes. False when not queued (production off,
 * body too large or NULL, no buffer space). */
bool osiTraceRawSend(unsigned flowid, unsigned tag, const void *data, unsigned len);
/* osiTraceRawSend(OSI_TRACE_CAP_FLOWID, type, data, size). */
void SCI_TraceCapData(uint32_t type, const void *data, uint32_t size);

/* ---- the buffers ---- */

/* Appends `size` bytes (padded with zeros to 4) as one unit. True for size 0;
 * false for NULL data, size above OSI_TRACE_BUF_SIZE, or no buffer free (the
 * data is dropped). */
bool osiTraceBufPut(const void *data, unsigned size);
/* The same for a gather list; a negative `size` means the sum of the pieces.
 * False also when `size` is not that sum or a piece with bytes is NULL. */
bool osiTraceBufPutMulti(const osiBuffer_t *bufs, unsigned count, int size);
/* Queues a packet by reference in a free packet slot (false when none is free
 * or `data` is NULL; true and nothing queued for size 0). The caller keeps
 * the memory until osiTraceBufPacketFinished says so. */
bool osiTraceBufPutPacket(const void *data, unsigned size);
/* True when the packet is neither being transferred nor waiting. */
bool osiTraceBufPacketFinished(const void *data);
/* The next buffer to transfer, {NULL, 0} when none: nothing while a transfer
 * is in progress, and records are batched until 1024 bytes wait or about
 * 200 ms passed since the last fetch (unless fast fetch is on). With the trace
 * output disabled only packets are handed out. */
osiBuffer_t osiTraceBufFetch(void);
/* Ends the current transfer: the buffer is emptied and reused. */
void osiTraceBufHandled(void);
/* Bytes queued and not yet handled. */
unsigned osiTraceDataSize(void);

/* ---- the trace port ---- */

/* The port that drains the buffers (a debug port). It embeds this record and
 * registers it with osiTraceSetDebugPort; an empty slot is "not supported". */
typedef struct osiTraceDebugPort osiTraceDebugPort_t;
typedef struct {
    /* Record production was switched (osiTraceSetEnable). */
    void (*set_trace_enable)(osiTraceDebugPort_t *port, bool enable);
    /* Pushing was switched (osiTraceSetPushEnable); called inside a critical
     * section. */
    void (*work_enable)(osiTraceDebugPort_t *port, bool enable);
} osiTraceDebugPortOps_t;
struct osiTraceDebugPort {
    const osiTraceDebugPortOps_t *ops;
};

void osiTraceSetDebugPort(osiTraceDebugPort_t *port);
/* The registered port: a port that handed the trace to another one (the
 * virtual module's trace file, say) no longer fetches from the buffers. */
osiTraceDebugPort_t *osiTraceGetDebugPort(void);
/* `cb(ctx)` is told that data waits: it runs inside a critical section, maybe
 * in an interrupt, and must only schedule the drain. NULL removes it. */
void osiTraceSetPushCallback(osiCallback_t cb, void *ctx);
/* Off: trace records stay queued and only packets are handed out. Off until a
 * trace port switches it on. */
void osiTraceSetOutputEnable(bool enable);
bool osiTraceIsOutputEnable(void);
/* Record production on or off; the trace port is told when it changes. */
void osiTraceSetEnable(bool enable);
/* Pushing on or off (on initially). Changed only while the Bluetooth
 * controller is powered off, as its link shares the trace path; otherwise the
 * call does nothing. */
void osiTraceSetPushEnable(bool enable);
/* The Bluetooth subsystem registers its power query (bt_chip_poweroff) here.
 * Without one the controller counts as powered off. */
void osiTraceSetBtPowerOffQuery(bool (*poweroff)(void));
/* Fast fetch: every fetch hands out what waits, without batching, and every
 * append pushes (the panic path and final flushes). */
void osiTraceSetFastFetch(bool enable);

/* ---- text traces of the firmware ---- */

/* A printf-form record (osiTraceVprintf). Allowed in interrupts. */
void osiTraceText(unsigned tag, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifndef OSI_LOCAL_LOG_TAG
#define OSI_LOCAL_LOG_TAG LOG_TAG_KERNEL
#endif

#define OSI_LOGE(fmt, ...) osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_ERROR), fmt, ##__VA_ARGS__)
#define OSI_LOGW(fmt, ...) osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_WARN), fmt, ##__VA_ARGS__)
#define OSI_LOGI(fmt, ...) osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_INFO), fmt, ##__VA_ARGS__)
#define OSI_LOGD(fmt, ...) osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_DEBUG), fmt, ##__VA_ARGS__)

/* A diagnostic observer of osiTraceText: when set, each text trace is also
 * formatted on the spot and handed over (tests capture traces this way). It
 * is not the output path, which goes through the buffers. NULL removes it. */
typedef void (*osiTraceSink_t)(unsigned tag, const char *text);
void osiTraceSetSink(osiTraceSink_t sink);

OSI_EXTERN_C_END

#endif
