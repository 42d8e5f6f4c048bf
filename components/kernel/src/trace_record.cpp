/* Trace records: header, format text or id, raw argument values.
 *
 * Arguments are packed into a buffer on the caller's stack outside the
 * critical section; inside one critical section the sequence number and the
 * tick complete the header and the pieces go into the trace buffers as one
 * unit, so a record never spans two buffers and records of interrupt handlers
 * never tear those of threads. */
#include <string.h>

#include "osi_irq.h"
#include "osi_time.h"
#include "osi_trace.h"
#include "trace_internal.h"

namespace {

constexpr unsigned kHeaderSize = sizeof(osiTraceHeader_t);
constexpr unsigned kRecordMax = OSI_TRACE_BUF_SIZE;
constexpr unsigned kPartypeCodesMax = 8;
constexpr unsigned kBlockHeadSize = 6; /* u32 pointer, u16 length */
constexpr uint8_t kZeros[4] = {0, 0, 0, 0};
constexpr char kCutMark[4] = {'.', '.', '.', '\0'};

unsigned align4(unsigned n) { return OSI_ALIGN_UP(n, 4u); }

/* Length of `text`, looking at no more than `max` bytes. */
unsigned boundedLength(const char *text, unsigned max)
{
    const void *nul = memchr(text, '\0', max);
    return nul != nullptr ? unsigned(static_cast<const char *>(nul) - text) : max;
}

/* The raw argument values of one record, little-endian, each part padded to
 * 4 bytes. Once an argument does not fit, it and all after it are left out,
 * so the ones sent are never misplaced. */
class ArgPacker {
public:
    bool full() const { return full_; }
    const uint8_t *data() const { return buf_; }
    unsigned size() const { return len_; }

    void word(uint32_t value) { put(&value, sizeof(value)); }
    void dword(uint64_t value) { put(&value, sizeof(value)); }
    void real(double value) { put(&value, sizeof(value)); }

    /* A NUL-terminated text; `precision` (when not negative) is the most the
     * caller's format lets printf read, so the text may be an unterminated
     * buffer of that many bytes: never look further. */
    void string(const char *text, int precision = -1)
    {
        if (text == nullptr)
            text = "(null)";
        unsigned room = roomFor(4);
        if (room == 0)
            return;
        unsigned limit = room < OSI_TRACE_STR_MAX ? room : OSI_TRACE_STR_MAX;
        bool bounded = precision >= 0 && unsigned(precision) < limit;
        unsigned len = boundedLength(text, bounded ? unsigned(precision) : limit);
        bool cut = !bounded && len >= limit;
        if (cut)
            len = limit - 1;
        char *dst = reinterpret_cast<char *>(buf_ + len_);
        memcpy(dst, text, len);
        if (cut && len >= 3)
            memcpy(dst + len - 3, kCutMark, 3);
        fillTo(len_ + len, align4(len + 1));
    }

    /* A memory block of `size` bytes; `stop_at_nul` ends it at a NUL within. */
    void block(const void *ptr, int size, bool stop_at_nul)
    {
        unsigned room = roomFor(align4(kBlockHeadSize));
        if (room == 0)
            return;
        unsigned len = ptr == nullptr || size < 0 ? 0 : unsigned(size);
        if (len > room - kBlockHeadSize)
            len = room - kBlockHeadSize;
        if (len > 0xffff)
            len = 0xffff;
        if (stop_at_nul && len > 0)
            len = boundedLength(static_cast<const char *>(ptr), len);
        uint32_t address = uint32_t(reinterpret_cast<uintptr_t>(ptr));
        uint16_t length = uint16_t(len);
        uint8_t *dst = buf_ + len_;
        memcpy(dst, &address, 4);
        memcpy(dst + 4, &length, 2);
        if (len > 0)
            memcpy(dst + kBlockHeadSize, ptr, len);
        fillTo(len_ + kBlockHeadSize + len, align4(kBlockHeadSize + len));
    }

private:
    /* Bytes (a multiple of 4) left for an argument of at least `need` bytes;
     * 0 (and full from then on) when it does not fit. */
    unsigned roomFor(unsigned need)
    {
        unsigned room = full_ ? 0 : OSI_TRACE_ARGS_MAX - len_;
        if (room < need) {
            full_ = true;
            return 0;
        }
        return room;
    }

    void put(const void *value, unsigned size)
    {
        if (roomFor(size) == 0)
            return;
        memcpy(buf_ + len_, value, size);
        len_ += size;
    }

    /* Zeros from `from` to the end of an argument of `total` bytes. */
    void fillTo(unsigned from, unsigned total)
    {
        memset(buf_ + from, 0, len_ + total - from);
        len_ += total;
    }

    alignas(4) uint8_t buf_[OSI_TRACE_ARGS_MAX];
    unsigned len_ = 0;
    bool full_ = false;
};

/* ---- record assembly ---- */

constexpr unsigned kPiecesMax = 5; /* header, text, text end, padding, arguments */

class Record {
public:
    Record(unsigned tag, uint8_t flowid) : head_{}
    {
        head_.sync = OSI_TRACE_SYNC;
        head_.flowid = flowid;
        head_.tag = tag;
        add(&head_, kHeaderSize);
    }

    void add(const void *ptr, unsigned size)
    {
        if (size != 0)
            pieces_[count_++] = osiBuffer_t{const_cast<void *>(ptr), size};
        size_ += size;
    }

    /* The format text with its NUL, padded to 4; cut (ending in "...") so
     * that the record, with `tail` more bytes, fits into one buffer. */
    void addText(const char *text, unsigned text_len, unsigned tail)
    {
        unsigned room = (kRecordMax - size_ - tail) & ~3u;
        unsigned len = text_len < room ? text_len : room;
        if (len < room) {
            add(text, len + 1);
            add(kZeros, align4(len + 1) - (len + 1));
            return;
        }
        add(text, room - sizeof(kCutMark));
        add(kCutMark, sizeof(kCutMark));
    }

    void addArgs(const ArgPacker &args) { add(args.data(), args.size()); }

    /* Sends the record with `body_size` as the frame's body length. */
    bool send(unsigned body_size)
    {
        if (size_ > kRecordMax)
            return false;
        unsigned frame_len = 8 + body_size;
        head_.len_msb = uint8_t(frame_len >> 8);
        head_.len_lsb = uint8_t(frame_len);
        uint32_t status = osiEnterCritical();
        head_.seq = uint16_t(++gTraceSequence);
        bool ok = osiTraceBufHasRoom(size_);
        if (ok) {
            head_.tick = uint16_t(osiTraceTick());
            ok = osiTraceBufPutMultiLocked(pieces_, count_, size_);
        }
        osiExitCritical(status);
        return ok;
    }

    bool send() { return send(size_ - kHeaderSize); }

private:
    osiTraceHeader_t head_;
    osiBuffer_t pieces_[kPiecesMax];
    unsigned count_ = 0;
    unsigned size_ = 0;
};

/* The length of a format text as a record carries it at the most. */
unsigned textLength(const char *fmt) { return fmt != nullptr ? boundedLength(fmt, kRecordMax) : 0; }

void sendText(unsigned tag, const char *fmt, unsigned text_len, const ArgPacker &args)
{
    Record record(tag & ~OSI_TRACE_TAG_ID_FORM, OSI_TRACE_FLOWID);
    record.addText(fmt != nullptr ? fmt : "", text_len, args.size());
    record.addArgs(args);
    record.send();
}

void sendId(unsigned tag, unsigned fmtid, const ArgPacker &args)
{
    uint32_t id = fmtid;
    Record record(tag | OSI_TRACE_TAG_ID_FORM, OSI_TRACE_FLOWID);
    record.add(&id, sizeof(id));
    record.addArgs(args);
    record.send();
}

/* ---- argument packing by form ---- */

void packWords(ArgPacker &args, unsigned nargs, va_list *ap)
{
    if (nargs > OSI_TRACE_ARGS_MAX / 4)
        return; /* not a real count: reading that many would run off the call */
    for (unsigned n = 0; n < nargs && !args.full(); n++)
        args.word(va_arg(*ap, uint32_t));
}

/* Number of codes in `partype`, or -1 when one of them is invalid. */
int partypeCount(unsigned partype)
{
    int count = 0;
    for (unsigned n = 0; n < kPartypeCodesMax; n++) {
        unsigned code = (partype >> (4 * n)) & 0xf;
        if (code == 0)
            break;
        if (code > OSI_TRACE_ARG_MEM)
            return -1;
        count++;
    }
    return count;
}

void packTyped(ArgPacker &args, unsigned partype, va_list *ap)
{
    int count = partypeCount(partype);
    for (int n = 0; n < count && !args.full(); n++) {
        switch ((partype >> (4 * n)) & 0xf) {
        case OSI_TRACE_ARG_INT:
            args.word(va_arg(*ap, uint32_t));
            break;
        case OSI_TRACE_ARG_INT64:
            args.dword(va_arg(*ap, uint64_t));
            break;
        case OSI_TRACE_ARG_DOUBLE:
            args.real(va_arg(*ap, double));
            break;
        case OSI_TRACE_ARG_STR:
            args.string(va_arg(*ap, const char *));
            break;
        default: {
            int size = va_arg(*ap, int);
            args.block(va_arg(*ap, const void *), size, false);
            break;
        }
        }
    }
}

/* One conversion of a printf format. */
struct Conversion {
    const char *end;  /* just past the conversion character */
    char conv;        /* 0 when the format ends inside it */
    int stars;        /* '*' in width and precision */
    bool star_precision;
    int precision;    /* a literal precision ("%.4s"), -1 when none */
    bool wide;        /* 64-bit integer: "ll", "j" or "q" */
    bool long_double; /* "L" */
};

Conversion parseConversion(const char *p)
{
    Conversion c = {};
    c.precision = -1;
    while (*p != '\0' && strchr("-+ #0'", *p) != nullptr)
        p++;
    for (bool precision = false;; p++) {
        if (*p == '*') {
            c.stars++;
            c.star_precision = precision;
        } else if (*p == '.') {
            precision = true;
            c.precision = 0; /* "%.s" is a precision of 0 */
        } else if (*p >= '0' && *p <= '9') {
            if (precision && c.precision < 0x10000) /* saturates far above any string's limit */
                c.precision = c.precision * 10 + (*p - '0');
        } else {
            break;
        }
    }
    int l_count = 0;
    while (*p != '\0' && strchr("hlLjzqt", *p) != nullptr) {
        l_count += *p == 'l';
        c.wide = c.wide || *p == 'j' || *p == 'q';
        c.long_double = c.long_double || *p == 'L';
        p++;
    }
    c.wide = c.wide || l_count >= 2;
    c.conv = *p;
    c.end = *p != '\0' ? p + 1 : p;
    return c;
}

/* Packs the argument of one conversion; false when the conversion is unknown
 * (its arguments, and so all after it, cannot be told). */
bool packConversion(ArgPacker &args, const Conversion &c, va_list *ap)
{
    int star = 0;
    for (int n = 0; n < c.stars; n++)
        star = va_arg(*ap, int);
    switch (c.conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        if (c.wide)
            args.dword(va_arg(*ap, uint64_t));
        else
            args.word(va_arg(*ap, uint32_t));
        return true;
    case 'c':
        args.word(va_arg(*ap, uint32_t));
        return true;
    case 'p':
        args.word(uint32_t(reinterpret_cast<uintptr_t>(va_arg(*ap, void *))));
        return true;
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (c.long_double)
            args.real(double(va_arg(*ap, long double)));
        else
            args.real(va_arg(*ap, double));
        return true;
    case 's':
        if (c.stars > 0)
            args.block(va_arg(*ap, const void *), star, c.star_precision);
        else
            args.string(va_arg(*ap, const char *), c.precision);
        return true;
    case 'n':
        (void)va_arg(*ap, void *);
        return true;
    default:
        return false;
    }
}

void packPrintf(ArgPacker &args, const char *fmt, va_list *ap)
{
    for (const char *p = fmt; *p != '\0' && !args.full();) {
        if (*p++ != '%')
            continue;
        if (*p == '%') {
            p++;
            continue;
        }
        Conversion c = parseConversion(p);
        if (!packConversion(args, c, ap))
            return;
        p = c.end;
    }
}

/* ---- records the buffers cannot take ----
 *
 * When the buffers are full (nothing drains them), a record is only counted.
 * Whether it fits is decided before its arguments are packed, from the least
 * the record can take: the header, the text (or id) and the arguments, each
 * string counted as its smallest form. Arguments that may not all fit in the
 * packing area (the packer then leaves some out) count as none. */

constexpr unsigned kArgsSureFit = OSI_TRACE_ARGS_MAX - 8;

unsigned textRecordAtLeast(unsigned text_len, unsigned args)
{
    unsigned size = kHeaderSize + align4(text_len + 1) + args;
    return size <= kRecordMax ? size : kHeaderSize + 4; /* a text cut to fit */
}

unsigned idRecordAtLeast(unsigned args) { return kHeaderSize + 4 + args; }

unsigned wordsAtLeast(unsigned nargs) { return nargs <= kArgsSureFit / 4 ? 4 * nargs : 0; }

unsigned typedAtLeast(unsigned partype, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    unsigned total = 0;
    for (unsigned codes = partype, n = 0; n < kPartypeCodesMax && total <= kArgsSureFit; n++, codes >>= 4) {
        const unsigned code = codes & 0xf;
        if (code == 0)
            break;
        if (code > OSI_TRACE_ARG_MEM) {
            total = 0; /* an invalid code: the record carries no arguments */
            break;
        }
        switch (code) {
        case OSI_TRACE_ARG_INT:
            (void)va_arg(copy, uint32_t);
            total += 4;
            break;
        case OSI_TRACE_ARG_INT64:
            (void)va_arg(copy, uint64_t);
            total += 8;
            break;
        case OSI_TRACE_ARG_DOUBLE:
            (void)va_arg(copy, double);
            total += 8;
            break;
        case OSI_TRACE_ARG_STR:
            (void)va_arg(copy, const char *);
            total += 4;
            break;
        default: {
            int size = va_arg(copy, int);
            const void *ptr = va_arg(copy, const void *);
            unsigned len = ptr == nullptr || size < 0 ? 0 : unsigned(size);
            total += len <= kArgsSureFit ? align4(kBlockHeadSize + len) : OSI_TRACE_ARGS_MAX;
            break;
        }
        }
    }
    va_end(copy);
    return total <= kArgsSureFit ? total : 0;
}

/* True when even `least` bytes find no room: the record is counted (its
 * sequence number taken) and goes no further. */
bool droppedUnpacked(unsigned least)
{
    if (osiTraceBufHasRoom(least))
        return false; /* the usual case: no critical section for the hint */
    uint32_t status = osiEnterCritical();
    const bool full = !osiTraceBufHasRoom(least);
    if (full)
        ++gTraceSequence;
    osiExitCritical(status);
    return full;
}

} // namespace

extern "C" {

void osiTraceBasic(unsigned tag, unsigned nargs, const char *fmt, ...)
{
    if (!gTraceEnabled)
        return;
    const unsigned text_len = textLength(fmt);
    if (droppedUnpacked(textRecordAtLeast(text_len, wordsAtLeast(nargs))))
        return;
    ArgPacker args;
    va_list ap;
    va_start(ap, fmt);
    packWords(args, nargs, &ap);
    va_end(ap);
    sendText(tag, fmt, text_len, args);
}

void osiTraceIdBasic(unsigned tag, unsigned nargs, unsigned fmtid, ...)
{
    if (!gTraceEnabled || droppedUnpacked(idRecordAtLeast(wordsAtLeast(nargs))))
        return;
    ArgPacker args;
    va_list ap;
    va_start(ap, fmtid);
    packWords(args, nargs, &ap);
    va_end(ap);
    sendId(tag, fmtid, args);
}

void osiTraceEx(unsigned tag, unsigned partype, const char *fmt, ...)
{
    if (!gTraceEnabled)
        return;
    va_list ap;
    va_start(ap, fmt);
    const unsigned args_least = typedAtLeast(partype, ap);
    /* The text at its smallest first: a full buffer needs no text length. */
    if (droppedUnpacked(idRecordAtLeast(args_least))) {
        va_end(ap);
        return;
    }
    const unsigned text_len = textLength(fmt);
    if (!droppedUnpacked(textRecordAtLeast(text_len, args_least))) {
        ArgPacker args;
        packTyped(args, partype, &ap);
        sendText(tag, fmt, text_len, args);
    }
    va_end(ap);
}

void osiTraceIdEx(unsigned tag, unsigned partype, unsigned fmtid, ...)
{
    if (!gTraceEnabled)
        return;
    va_list ap;
    va_start(ap, fmtid);
    if (!droppedUnpacked(idRecordAtLeast(typedAtLeast(partype, ap)))) {
        ArgPacker args;
        packTyped(args, partype, &ap);
        sendId(tag, fmtid, args);
    }
    va_end(ap);
}

void osiTraceExSpec(unsigned tag, unsigned partype, unsigned nargs, const char *fmt, ...)
{
    if (!gTraceEnabled)
        return;
    const unsigned text_len = textLength(fmt);
    const bool counted = partypeCount(partype) == int(nargs);
    va_list ap;
    va_start(ap, fmt);
    if (!droppedUnpacked(textRecordAtLeast(text_len, counted ? typedAtLeast(partype, ap) : 0))) {
        ArgPacker args;
        if (counted)
            packTyped(args, partype, &ap);
        sendText(tag, fmt, text_len, args);
    }
    va_end(ap);
}

void osiTraceIdExSpec(unsigned tag, unsigned partype, unsigned nargs, unsigned fmtid, ...)
{
    if (!gTraceEnabled)
        return;
    const bool counted = partypeCount(partype) == int(nargs);
    va_list ap;
    va_start(ap, fmtid);
    if (!droppedUnpacked(idRecordAtLeast(counted ? typedAtLeast(partype, ap) : 0))) {
        ArgPacker args;
        if (counted)
            packTyped(args, partype, &ap);
        sendId(tag, fmtid, args);
    }
    va_end(ap);
}

void osiTraceVprintf(unsigned tag, const char *fmt, va_list ap)
{
    if (!gTraceEnabled)
        return;
    const unsigned text_len = textLength(fmt);
    if (droppedUnpacked(textRecordAtLeast(text_len, 0)))
        return;
    ArgPacker args;
    if (fmt != nullptr) {
        va_list copy;
        va_copy(copy, ap);
        packPrintf(args, fmt, &copy);
        va_end(copy);
    }
    sendText(tag, fmt, text_len, args);
}

void osiTracePrintf(unsigned tag, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    osiTraceVprintf(tag, fmt, ap);
    va_end(ap);
}

bool osiTraceRawSend(unsigned flowid, unsigned tag, const void *data, unsigned len)
{
    if (!gTraceEnabled || (data == nullptr && len != 0) || len > kRecordMax - kHeaderSize)
        return false;
    Record record(tag, uint8_t(flowid));
    record.add(data, len);
    return record.send(len);
}

void SCI_TraceCapData(uint32_t type, const void *data, uint32_t size)
{
    osiTraceRawSend(OSI_TRACE_CAP_FLOWID, type, data, size);
}

} // extern "C"
