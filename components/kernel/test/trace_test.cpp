/* Trace records and the trace buffers, on the simulated chip: the record
 * layouts byte by byte, argument packing and cutting, buffer exhaustion and
 * reuse, batching and push towards a fake trace port, records from interrupt
 * handlers, and the host decoder (tools/tracedec) against the host's printf. */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "osi_cpu.h"
#include "osi_irq.h"
#include "osi_thread.h"
#include "osi_time.h"
#include "osi_timer.h"
#include "osi_trace.h"
#include "sim_harness.h"
#include "sim_source_dir.h"

namespace {

// The four characters take the low 28 bits, and the level sits above them. Filters therefore mask
// with 0x0fffffff before comparing a record's tag with kTestTag, while the producers are given
// kInfoTag.
const unsigned kTestTag = OSI_MAKE_LOG_TAG('T', 'E', 'S', 'T');
const unsigned kInfoTag = OSI_TRACE_TAG_LEVEL(kTestTag, OSI_LOG_LEVEL_INFO);
// Sync byte, two length bytes, flow byte, then sequence and tick of two bytes each and the
// four-byte tag: 1 + 2 + 1 + 2 + 2 + 4 = 12.
constexpr unsigned kHeaderSize = 12;

using Bytes = std::vector<uint8_t>;

// The bytes are put together one by one, least significant first, so the read depends neither on
// the host's byte order nor on the alignment of p.
uint32_t word(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t half(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
// Rounds up to the next multiple of 4: 14 becomes 17 & ~3 = 16, and 16 stays 16.
unsigned align4(unsigned n) { return (n + 3) & ~3u; }

void appendWord(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}
void appendU64(Bytes &b, uint64_t v)
{
    // The low word goes first and nothing is inserted to reach an 8-byte boundary, so a 64-bit
    // value may start right after a single word.
    appendWord(b, uint32_t(v));
    appendWord(b, uint32_t(v >> 32));
}
void appendDouble(Bytes &b, double d)
{
    uint64_t v;
    // Copies the bit pattern; a cast to uint64_t would convert the number instead.
    memcpy(&v, &d, 8);
    appendU64(b, v);
}
/* A text with its NUL, padded with zeros to 4. */
void appendText(Bytes &b, const std::string &text)
{
    // The padding goes by the size of the whole body, not of this text, which works because each
    // helper leaves the body at a multiple of 4. "abc" takes 4 bytes with its NUL, "abcd" takes 8.
    b.insert(b.end(), text.begin(), text.end());
    b.push_back(0);
    while (b.size() % 4 != 0)
        b.push_back(0);
}
void appendBlock(Bytes &b, const void *ptr, const std::string &bytes)
{
    // A block is the low 32 bits of its source address, a 16-bit length with the low byte first,
    // and the bytes without a NUL. Three bytes give 4 + 2 + 3 = 9, padded to 12; the length field
    // still says 3.
    size_t start = b.size();
    appendWord(b, uint32_t(uintptr_t(ptr)));
    b.push_back(uint8_t(bytes.size()));
    b.push_back(uint8_t(bytes.size() >> 8));
    b.insert(b.end(), bytes.begin(), bytes.end());
    while ((b.size() - start) % 4 != 0)
        b.push_back(0);
}

/* Everything queued, fetched without batching. */
Bytes fetchAll()
{
    Bytes out;
    // With fast fetch on, a fetch hands out data of any size without waiting for the batch limits.
    // It is switched off again at the end whatever it was before, so a test that needs it on
    // afterwards has to set it again.
    osiTraceSetFastFetch(true);
    for (;;) {
        osiBuffer_t chunk = osiTraceBufFetch();
        if (chunk.size == 0)
            break;
        const uint8_t *p = static_cast<const uint8_t *>(chunk.ptr);
        // The bytes are copied before osiTraceBufHandled, because that call gives the buffer back
        // and later records may overwrite it.
        out.insert(out.end(), p, p + chunk.size);
        osiTraceBufHandled();
    }
    osiTraceSetFastFetch(false);
    return out;
}

struct Record {
    uint8_t flow;
    // Counts the bytes after the first four of the header, so it is 8 for sequence, tick and tag
    // plus the body. Raw records do not count their padding here.
    unsigned frameLen; /* as in the header */
    uint16_t seq;
    uint16_t tick;
    uint32_t tag;
    Bytes body; /* up to the next record (padding included) */
};

/* Splits a stream of records; every record must start where the previous
 * one (padded to 4) ended. */
std::vector<Record> parseRecords(const Bytes &s)
{
    std::vector<Record> records;
    size_t pos = 0;
    while (pos < s.size()) {
        // The size is checked first, so the sync byte and the header fields read below lie inside
        // the stream.
        if (s.size() - pos < kHeaderSize || s[pos] != OSI_TRACE_SYNC) {
            ADD_FAILURE() << "no record at offset " << pos;
            break;
        }
        Record r;
        // The length has its high byte first, unlike the other fields of the header.
        r.frameLen = unsigned(s[pos + 1]) << 8 | s[pos + 2];
        r.flow = s[pos + 3];
        r.seq = half(&s[pos + 4]);
        r.tick = half(&s[pos + 6]);
        r.tag = word(&s[pos + 8]);
        // The four bytes before the sequence number are not in the length, and the next record
        // starts at a multiple of 4. A raw record with 6 bytes of data has length 14, so it takes
        // 18 bytes, rounded up to 20.
        size_t total = align4(4 + r.frameLen);
        // Less than 8 could not even cover sequence, tick and tag, and the body range below would
        // end before it starts.
        if (r.frameLen < 8 || pos + total > s.size()) {
            ADD_FAILURE() << "record at offset " << pos << " runs past the stream";
            break;
        }
        r.body.assign(s.begin() + long(pos + kHeaderSize), s.begin() + long(pos + total));
        records.push_back(r);
        pos += total;
    }
    return records;
}

/* The records of the test's tag only (the kernel may log meanwhile). */
std::vector<Record> testRecords()
{
    std::vector<Record> mine;
    for (const Record &r : parseRecords(fetchAll())) {
        // The mask drops the level and the id-form bit, so records of any level and of both forms
        // are kept.
        if ((r.tag & 0x0fffffff) == kTestTag)
            mine.push_back(r);
    }
    return mine;
}

Record onlyRecord()
{
    // The count is checked with EXPECT, which does not leave the function. With no record the
    // caller gets an empty one, and its own comparisons fail instead of reading past the end of
    // the vector.
    std::vector<Record> records = testRecords();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? Record{} : records[0];
}

/* ---- record layouts ---- */

TEST(TraceRecord, IdBasicIsHeaderIdAndWords)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        uint32_t before = osiTraceTick();
        // Two arguments follow the id. The record is 12 + 4 + 2 * 4 = 24 bytes, and its length
        // field holds 24 - 4 = 20.
        osiTraceIdBasic(kInfoTag, 2, 0x12345678, 0xa1a2a3a4, 7);
        uint32_t after = osiTraceTick();
        Bytes stream = fetchAll();
        ASSERT_EQ(stream.size(), 24u);
        EXPECT_EQ(stream[0], 0xAD);
        EXPECT_EQ(stream[1], 0);
        EXPECT_EQ(stream[2], 20);
        EXPECT_EQ(stream[3], 0x98);
        // osiTraceBufInit restarts the numbering, and the first record gets 1, not 0.
        EXPECT_EQ(half(&stream[4]), 1);
        uint16_t tick = half(&stream[6]);
        // The record keeps only 16 bits of the tick, so distances from `before` are compared
        // rather than the values. This holds over a wrap: from 0xfffe to 0x0001 the 16-bit
        // difference is 3.
        EXPECT_LE(uint16_t(tick - uint16_t(before)), uint16_t(after - before));
        // The top bit of the tag says that an id stands where the text would be. It is separate
        // from the level, which stays readable.
        EXPECT_EQ(word(&stream[8]), kInfoTag | 0x80000000u);
        EXPECT_EQ(word(&stream[12]), 0x12345678u);
        EXPECT_EQ(word(&stream[16]), 0xa1a2a3a4u);
        EXPECT_EQ(word(&stream[20]), 7u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceRecord, TagPacksFourCharactersAndLevel)
{
    // Each character takes 7 bits, at shifts 0, 7, 14 and 21, which leaves the top four bits of
    // the word free for the level and the id-form bit.
    EXPECT_EQ(OSI_MAKE_LOG_TAG('K', 'E', 'R', 'N'), 'K' | 'E' << 7 | 'R' << 14 | 'N' << 21);
    unsigned tag = OSI_TRACE_TAG_LEVEL(LOG_TAG_KERNEL, OSI_LOG_LEVEL_INFO);
    EXPECT_EQ(OSI_TRACE_TAG_GET_LEVEL(tag), 3u);
    EXPECT_EQ(tag & 0x0fffffff, LOG_TAG_KERNEL);
    // The tag already carries level 3, so setting 5 has to replace the old level. Merely or-ing it
    // in would give 3 | 5 = 7.
    EXPECT_EQ(OSI_TRACE_TAG_GET_LEVEL(OSI_TRACE_TAG_LEVEL(tag, 5)), 5u);
}

// One call that produces a record and the body bytes it must give. Both are plain function
// pointers, so the lambdas in the table cannot capture; data that both sides need, such as a
// block's address, has to be a constant at file scope.
struct Layout {
    const char *name;
    void (*produce)();
    bool idForm;
    Bytes (*body)();
};

/* The printf form without the compiler's format check, for bad formats. */
void unchecked(unsigned tag, const char *fmt, ...)
{
    // Hands the list on as it is, so the packer alone decides from the format how many arguments
    // it reads.
    va_list ap;
    va_start(ap, fmt);
    osiTraceVprintf(tag, fmt, ap);
    va_end(ap);
}

// The address of a block is part of the record, so the producing call and the expected body must
// name the same array. A literal written twice need not have one address.
const char kLongBlock[] = "0123456789";
const char kPtrTarget[] = "xy";

const Layout kLayouts[] = {
    {"basic without arguments", [] { osiTraceBasic(kInfoTag, 0, "abc"); }, false,
     [] {
         Bytes b;
         appendText(b, "abc");
         return b;
     }},
    {"basic with words", [] { osiTraceBasic(kInfoTag, 3, "a=%d b=%x c=%u", -1, 0x10, 3); }, false,
     [] {
         Bytes b;
         appendText(b, "a=%d b=%x c=%u");
         // -1 is stored as its 32-bit pattern; the conversions in the text only matter to whoever
         // decodes the record.
         appendWord(b, 0xffffffff);
         appendWord(b, 0x10);
         appendWord(b, 3);
         return b;
     }},
    {"text of exactly four bytes", [] { osiTraceBasic(kInfoTag, 0, "abcd"); }, false,
     [] {
         Bytes b;
         // The NUL no longer fits into the first word, so it brings a second one: 5 bytes become
         // 8.
         appendText(b, "abcd");
         return b;
     }},
    {"typed, every code",
     [] {
         // One type code for each argument position. The codes, not the format text, decide how
         // the arguments are read from the list.
         unsigned partype = OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_INT64) |
                            OSI_TRACE_PARTYPE(2, OSI_TRACE_ARG_DOUBLE) | OSI_TRACE_PARTYPE(3, OSI_TRACE_ARG_STR) |
                            OSI_TRACE_PARTYPE(4, OSI_TRACE_ARG_MEM);
         // The MEM code takes two arguments from the list, the length 3 and the pointer, and makes
         // a single block of them.
         osiTraceEx(kInfoTag, partype, "%d %lld %f %s %*s", 5, 0x1122334455667788ull, 2.5, "hello", 3, kLongBlock);
     },
     false,
     [] {
         Bytes b;
         appendText(b, "%d %lld %f %s %*s");
         appendWord(b, 5);
         appendU64(b, 0x1122334455667788ull);
         appendDouble(b, 2.5);
         appendText(b, "hello");
         appendBlock(b, kLongBlock, "012");
         return b;
     }},
    {"typed, NULL string",
     [] { osiTraceEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_STR), "%s", static_cast<const char *>(nullptr)); },
     false,
     [] {
         Bytes b;
         appendText(b, "%s");
         // A null pointer is stored as this text, so the record stays decodable: 6 characters and
         // the NUL, padded to 8 bytes.
         appendText(b, "(null)");
         return b;
     }},
    {"typed, empty string and two-byte block",
     [] {
         osiTraceEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_STR) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_MEM), "%s%*s",
                    "", 2, kPtrTarget);
     },
     false,
     [] {
         Bytes b;
         appendText(b, "%s%*s");
         // An empty string still takes a word of zeros, for its NUL and the padding. Leaving it
         // out would shift the arguments after it.
         appendText(b, "");
         appendBlock(b, kPtrTarget, "xy");
         return b;
     }},
    {"typed, invalid code: no arguments",
     [] { osiTraceEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT) | OSI_TRACE_PARTYPE(1, 6), "%d %d", 1, 2); },
     false,
     [] {
         Bytes b;
         // One invalid code voids the whole list: the valid int in front of it is not stored
         // either, so the body is the 8 bytes of the text.
         appendText(b, "%d %d");
         return b;
     }},
    {"typed with matching count",
     [] { osiTraceExSpec(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_INT), 2, "%d %d", 1, 2); },
     false,
     [] {
         Bytes b;
         appendText(b, "%d %d");
         appendWord(b, 1);
         appendWord(b, 2);
         return b;
     }},
    {"typed with a count that differs: no arguments",
     [] { osiTraceExSpec(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_INT), 3, "%d %d", 1, 2); },
     false,
     [] {
         Bytes b;
         // The codes describe two arguments and the caller states 3. None of them is read, but the
         // text is still recorded.
         appendText(b, "%d %d");
         return b;
     }},
    {"id form, typed",
     [] { osiTraceIdEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_STR) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_INT64), 0xcafe, "abcde", 9ull); },
     true,
     [] {
         Bytes b;
         // The id takes the place of the text; the arguments after it are packed as in the text
         // form.
         appendWord(b, 0xcafe);
         appendText(b, "abcde");
         appendU64(b, 9);
         return b;
     }},
    {"id form, typed, count differs",
     [] { osiTraceIdExSpec(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT), 0, 0xbeef, 1); },
     true,
     [] {
         Bytes b;
         appendWord(b, 0xbeef);
         return b;
     }},
    {"printf, every conversion",
     [] {
         osiTracePrintf(kInfoTag, "%d|%i|%o|%u|%x|%X|%lld|%llx|%c|%p|%e|%g|%s|%%|%5.2f|%-8s|%hhu|%lu|%jd", -3, 4, 8, 9, 0xab,
                        0xCD, -5ll, 0x100000000ull, 'z', reinterpret_cast<void *>(0x1234), 1.5, 0.25, "str", 3.14159,
                        "left", 255, 77ul, intmax_t(-6));
     },
     false,
     [] {
         Bytes b;
         // Flags and widths such as "%-8s" or "%5.2f" leave the stored value as it is, and the
         // format goes along for the decoder to apply them. "%%" takes no argument. Long and
         // pointer values take one word each, "%lld", "%llx" and "%jd" take two.
         appendText(b, "%d|%i|%o|%u|%x|%X|%lld|%llx|%c|%p|%e|%g|%s|%%|%5.2f|%-8s|%hhu|%lu|%jd");
         for (uint32_t v : {uint32_t(-3), 4u, 8u, 9u, 0xabu, 0xCDu})
             appendWord(b, v);
         appendU64(b, uint64_t(-5ll));
         appendU64(b, 0x100000000ull);
         appendWord(b, 'z');
         appendWord(b, 0x1234);
         appendDouble(b, 1.5);
         appendDouble(b, 0.25);
         appendText(b, "str");
         appendDouble(b, 3.14159);
         appendText(b, "left");
         appendWord(b, 255);
         appendWord(b, 77);
         appendU64(b, uint64_t(-6));
         return b;
     }},
    {"printf, star widths and blocks",
     [] { osiTracePrintf(kInfoTag, "%*d %*s %.*s %s", 6, 42, 4, kLongBlock, 8, kPtrTarget, "end"); }, false,
     [] {
         Bytes b;
         appendText(b, "%*d %*s %.*s %s");
         // The width 6 is read from the list, so that 42 is found in its place, but it is not
         // stored.
         appendWord(b, 42);
         // Here "%*s" means a memory block of the given length, not a minimum width as in the C
         // library: 4 bytes of kLongBlock are stored.
         appendBlock(b, kLongBlock, "0123");
         appendBlock(b, kPtrTarget, "xy"); /* "%.*s" stops at the NUL */
         appendText(b, "end");
         return b;
     }},
    {"printf, unknown conversion ends the arguments",
     [] { unchecked(kInfoTag, "%d %k %d", 1, 2, 3); }, false,
     [] {
         Bytes b;
         appendText(b, "%d %k %d");
         // Nothing is stored for the unknown conversion or for the "%d" behind it; the values 2
         // and 3 do not appear.
         appendWord(b, 1);
         return b;
     }},
};

TEST(TraceRecord, BodiesByForm)
{
    for (const Layout &layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        auto r = sim::runFirmware([&layout] {
            // Each layout starts with fresh buffers, so onlyRecord sees no record of the previous
            // one.
            osiTraceBufInit();
            layout.produce();
            Record rec = onlyRecord();
            Bytes expected = layout.body();
            EXPECT_EQ(rec.flow, OSI_TRACE_FLOWID);
            // The length includes the padding here, because texts and arguments are padded one by
            // one inside the body. Raw records differ in this.
            EXPECT_EQ(rec.frameLen, 8 + expected.size());
            EXPECT_EQ((rec.tag & OSI_TRACE_TAG_ID_FORM) != 0, layout.idForm);
            EXPECT_EQ(OSI_TRACE_TAG_GET_LEVEL(rec.tag), unsigned(OSI_LOG_LEVEL_INFO));
            EXPECT_EQ(rec.body, expected);
        });
        EXPECT_TRUE(r.finished);
    }
}

TEST(TraceRecord, SequenceCountsEveryRecordAndLengthIsBigEndian)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        // 300 characters and the NUL pad to 304, so the length is 312. It needs both length bytes,
        // and swapped halves would read as 0x3801, which is 14337.
        std::string text(300, 'q');
        osiTraceBasic(kInfoTag, 0, text.c_str());
        osiTraceText(kInfoTag, "second %d", 2);
        SCI_TraceCapData(0x55, "abcdef", 6);
        // Not testRecords: the raw record carries the tag 0x55 and would be filtered out.
        std::vector<Record> recs = parseRecords(fetchAll());
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_EQ(recs[0].frameLen, 8u + 304u); /* 0x01 0x38 */
        for (unsigned n = 0; n < recs.size(); n++)
            EXPECT_EQ(recs[n].seq, n + 1);
        EXPECT_EQ(gTraceSequence, 3u);
        // The raw record: caller's flow id and tag, its length unpadded.
        EXPECT_EQ(recs[2].flow, OSI_TRACE_CAP_FLOWID);
        EXPECT_EQ(recs[2].tag, 0x55u);
        EXPECT_EQ(recs[2].frameLen, 8u + 6u);
        EXPECT_EQ(recs[2].body, (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 0, 0}));
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceRecord, NothingWhileProductionIsOff)
{
    // `port` has to stay the first member, since the callback gets a pointer to it and casts that
    // to the whole PortLog.
    struct PortLog {
        osiTraceDebugPort_t port;
        std::vector<bool> changes;
    };
    static PortLog log;
    static const osiTraceDebugPortOps_t ops = {
        [](osiTraceDebugPort_t *port, bool enable) { reinterpret_cast<PortLog *>(port)->changes.push_back(enable); },
        nullptr};
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        log.port.ops = &ops;
        osiTraceSetDebugPort(&log.port);
        // Production is on after osiTraceBufInit.
        osiTraceSetEnable(true); /* no change: the port hears nothing */
        osiTraceSetEnable(false);
        osiTraceSetEnable(false);
        osiTraceBasic(kInfoTag, 0, "a");
        osiTraceIdBasic(kInfoTag, 0, 1);
        osiTracePrintf(kInfoTag, "b");
        osiTraceEx(kInfoTag, 0, "c");
        osiTraceIdEx(kInfoTag, 0, 2);
        osiTraceExSpec(kInfoTag, 0, 0, "d");
        osiTraceIdExSpec(kInfoTag, 0, 0, 3);
        OSI_LOGI("e");
        EXPECT_FALSE(osiTraceRawSend(0x70, 1, "x", 1));
        EXPECT_EQ(osiTraceDataSize(), 0u);
        // While production is off, records do not use up sequence numbers, so switching it off and
        // on leaves no gap. This differs from records dropped for lack of room, which are counted.
        EXPECT_EQ(gTraceSequence, 0u);
        osiTraceSetEnable(true);
        osiTraceBasic(kInfoTag, 0, "on");
        EXPECT_EQ(testRecords().size(), 1u);
        // Five calls set the switch by this point but only two changed it; the port is told of
        // changes, not of calls.
        EXPECT_EQ(log.changes, (std::vector<bool>{false, true}));
        // A port without the slot is simply not told.
        static const osiTraceDebugPortOps_t empty = {nullptr, nullptr};
        log.port.ops = &empty;
        osiTraceSetEnable(false);
        EXPECT_FALSE(gTraceEnabled);
    });
    EXPECT_TRUE(r.finished);
}

/* ---- cutting what does not fit ---- */

TEST(TraceRecordLimits, LongStringIsCutAndLaterArgumentsSurvive)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        std::string longText(1000, 'L');
        osiTracePrintf(kInfoTag, "%s=%d", longText.c_str(), 42);
        Record rec = onlyRecord();
        Bytes expected;
        appendText(expected, "%s=%d");
        // The cut string takes exactly OSI_TRACE_STR_MAX bytes: the kept characters, three dots
        // and the NUL. The dots let a reader see the cut.
        appendText(expected, std::string(OSI_TRACE_STR_MAX - 4, 'L') + "...");
        appendWord(expected, 42);
        EXPECT_EQ(rec.body, expected);
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceRecordLimits, ArgumentsBeyondTheAreaAreLeftOutWhole)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        // One character less than the limit leaves room for the NUL, so neither string is cut.
        std::string a(OSI_TRACE_STR_MAX - 1, 'a'), b(OSI_TRACE_STR_MAX - 1, 'b');
        // Two full strings fill the argument area exactly: the word after
        // them and everything later are left out, nothing is half sent.
        osiTracePrintf(kInfoTag, "%s%s%d%s", a.c_str(), b.c_str(), 7, "x");
        Record rec = onlyRecord();
        Bytes expected;
        appendText(expected, "%s%s%d%s");
        appendText(expected, a);
        appendText(expected, b);
        EXPECT_EQ(rec.body, expected);

        // A memory block is cut to the room that is left.
        std::string block(600, 'm');
        osiTracePrintf(kInfoTag, "%d%*s", 1, 600, block.c_str());
        rec = onlyRecord();
        expected.clear();
        appendText(expected, "%d%*s");
        appendWord(expected, 1);
        // The int takes 4 bytes and the block's address and length 6, and the data gets the rest
        // of the area. Unlike strings, a cut block gets no dots; its length field gives the stored
        // size.
        appendBlock(expected, block.c_str(), std::string(OSI_TRACE_ARGS_MAX - 4 - 6, 'm'));
        EXPECT_EQ(rec.body, expected);
        // The first 8 bytes of the body are the format, 5 characters and the NUL padded to 8; the
        // limit applies to the arguments alone.
        EXPECT_LE(rec.body.size() - 8, size_t(OSI_TRACE_ARGS_MAX));

        // Too many words for the area: not a real count, no arguments read.
        osiTraceBasic(kInfoTag, 1000, "many");
        rec = onlyRecord();
        EXPECT_EQ(rec.body.size(), 8u);
    });
    EXPECT_TRUE(r.finished);
}

/* Bytes at the very end of a readable page, an inaccessible page after them:
 * reading one byte past the buffer faults. */
class GuardedBuffer {
public:
    GuardedBuffer()
    {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, which is not a null pointer; it is turned into one
        // so that ok() and the destructor can test for it.
        base_ = map == MAP_FAILED ? nullptr : static_cast<char *>(map);
        if (base_ != nullptr)
            mprotect(base_ + page_, page_, PROT_NONE);
    }
    ~GuardedBuffer()
    {
        if (base_ != nullptr)
            munmap(base_, 2 * page_);
    }
    bool ok() const { return base_ != nullptr; }
    /* `size` bytes of `fill`, no NUL, ending at the guard page. */
    const char *unterminated(size_t size, char fill)
    {
        // The last byte lands just before the guard page: with pages of 4096 bytes, 4 bytes start
        // at offset 4092. For size 0 the result is the guard page itself, and reading even one
        // byte there faults. The size must not exceed one page.
        char *start = base_ + page_ - size;
        memset(start, fill, size);
        return start;
    }

private:
    size_t page_ = 0;
    char *base_ = nullptr;
};

TEST(TraceRecordLimits, LiteralPrecisionBoundsTheReadOfAnUnterminatedBuffer)
{
    // The partition-table walk traces a 4-byte name word with "%.4s": the
    // packer must read no more than the precision allows, as printf would.
    static GuardedBuffer guarded;
    ASSERT_TRUE(guarded.ok());
    struct Case {
        const char *format;
        size_t size;
        std::string packed;
    };
    // The first case points at the guard page, so with precision 0 the string must not be touched
    // at all. The 300-byte case has to be cut to the string limit as well, without looking for a
    // NUL past the precision.
    static const Case cases[] = {
        {"[%.0s]", 0, ""},
        {"[%.0s]", 8, ""},
        {"[%.4s]", 4, "PPPP"},
        {"[%8.4s]", 4, "PPPP"},
        {"[%.300s]", 300, std::string(OSI_TRACE_STR_MAX - 4, 'P') + "..."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        const char *text = guarded.unterminated(c.size, 'P');
        auto r = sim::runFirmware([&c, text] {
            osiTraceBufInit();
            // The format takes one argument; the 9 after it must not turn up in the record.
            osiTracePrintf(kInfoTag, c.format, text, 9);
            Record rec = onlyRecord();
            Bytes expected;
            appendText(expected, c.format);
            appendText(expected, c.packed);
            EXPECT_EQ(rec.body, expected);
        });
        EXPECT_TRUE(r.finished);
    }
}

TEST(TraceRecordLimits, FormatTextIsCutToOneBuffer)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        // Longer than a whole buffer of 8192 bytes, so the text must be cut to fit one record.
        std::string text(10000, 'f');
        osiTraceBasic(kInfoTag, 1, text.c_str(), 5);
        Record rec = onlyRecord();
        ASSERT_EQ(kHeaderSize + rec.body.size(), size_t(OSI_TRACE_BUF_SIZE));
        EXPECT_EQ(rec.frameLen, OSI_TRACE_BUF_SIZE - 4u);
        // The room for the argument is set aside before the text is cut. The body is 8192 - 12 =
        // 8180 bytes: 8176 for the text and 4 for the word 5.
        size_t textBytes = rec.body.size() - 4;
        std::string sent(reinterpret_cast<const char *>(rec.body.data()), textBytes);
        // The explicit length 4 keeps the NUL in the string; without it the constructor would stop
        // after the dots.
        EXPECT_EQ(sent, std::string(textBytes - 4, 'f') + std::string("...\0", 4));
        EXPECT_EQ(word(&rec.body[textBytes]), 5u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceRecordLimits, RawRecordsUpToOneBuffer)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        static uint8_t body[OSI_TRACE_BUF_SIZE];
        memset(body, 0x5a, sizeof(body));
        // One byte more than a buffer can hold next to the header. It is refused outright, not cut
        // like the text forms, and leaves nothing behind.
        EXPECT_FALSE(osiTraceRawSend(0x70, 1, body, OSI_TRACE_BUF_SIZE - kHeaderSize + 1));
        EXPECT_FALSE(osiTraceRawSend(0x70, 1, nullptr, 4));
        EXPECT_EQ(osiTraceDataSize(), 0u);
        EXPECT_TRUE(osiTraceRawSend(0x70, 1, body, OSI_TRACE_BUF_SIZE - kHeaderSize));
        EXPECT_EQ(osiTraceDataSize(), unsigned(OSI_TRACE_BUF_SIZE));
    });
    EXPECT_TRUE(r.finished);
}

/* ---- the buffers ---- */

TEST(TraceBuffers, PutArguments)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        static uint8_t data[OSI_TRACE_BUF_SIZE + 1];
        EXPECT_TRUE(osiTraceBufPut(data, 0));
        // A put of length 0 succeeds and stores nothing, whatever the pointer; null is refused
        // only together with a length.
        EXPECT_TRUE(osiTraceBufPut(nullptr, 0));
        EXPECT_FALSE(osiTraceBufPut(nullptr, 4));
        EXPECT_FALSE(osiTraceBufPut(data, OSI_TRACE_BUF_SIZE + 1));
        EXPECT_EQ(osiTraceDataSize(), 0u);

        char a[] = "abc", b[] = "defgh";
        osiBuffer_t pieces[] = {{a, 3}, {b, 5}};
        EXPECT_FALSE(osiTraceBufPutMulti(pieces, 2, 7)); /* not the sum */
        osiBuffer_t holey[] = {{a, 3}, {nullptr, 2}};
        EXPECT_FALSE(osiTraceBufPutMulti(holey, 2, -1));
        // A total of -1 leaves the adding up to the callee; any other total has to match the sum,
        // here 3 + 5 = 8. The pieces are joined without padding between them.
        EXPECT_TRUE(osiTraceBufPutMulti(pieces, 2, -1));
        EXPECT_TRUE(osiTraceBufPutMulti(pieces, 2, 8));
        EXPECT_EQ(osiTraceDataSize(), 16u);
        Bytes s = fetchAll();
        EXPECT_EQ(std::string(s.begin(), s.end()), std::string("abcdefghabcdefgh"));
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceBuffers, PaddingIsZeroOverReusedMemory)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        static uint8_t junk[OSI_TRACE_BUF_SIZE];
        // Fills each buffer with a nonzero pattern first, so a padding byte that is not written
        // would show up as 0xee in the 5-byte put below.
        memset(junk, 0xee, sizeof(junk));
        for (int n = 0; n < OSI_TRACE_BUF_COUNT; n++)
            ASSERT_TRUE(osiTraceBufPut(junk, sizeof(junk)));
        fetchAll();
        EXPECT_TRUE(osiTraceBufPut("12345", 5));
        Bytes s = fetchAll();
        EXPECT_EQ(s, (Bytes{'1', '2', '3', '4', '5', 0, 0, 0}));
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceBuffers, NinthFullBufferIsDroppedAndTheGapShows)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        std::string text(OSI_TRACE_BUF_SIZE - kHeaderSize - 1, 't'); /* a record of exactly 8192 bytes */
        for (int n = 0; n < 9; n++)
            osiTraceBasic(kInfoTag, 0, text.c_str());
        EXPECT_EQ(osiTraceDataSize(), unsigned(OSI_TRACE_BUF_COUNT * OSI_TRACE_BUF_SIZE));
        // A plain put that fails does not touch the sequence number. It stands at 10 from the nine
        // large records and "small".
        EXPECT_FALSE(osiTraceBufPut("x", 1));
        osiTraceBasic(kInfoTag, 0, "small");
        EXPECT_EQ(gTraceSequence, 10u);

        std::vector<Record> recs = parseRecords(fetchAll());
        ASSERT_EQ(recs.size(), 8u);
        for (unsigned n = 0; n < recs.size(); n++)
            EXPECT_EQ(recs[n].seq, n + 1);
        EXPECT_EQ(osiTraceDataSize(), 0u);
        // Room again: the next record follows the gap of the dropped ones.
        osiTraceBasic(kInfoTag, 0, "after");
        recs = parseRecords(fetchAll());
        ASSERT_EQ(recs.size(), 1u);
        // Numbers 9 and 10 went to the dropped records, so the stream jumps from 8 to 11. The jump
        // is how a reader learns of the loss.
        EXPECT_EQ(recs[0].seq, 11);
    });
    EXPECT_TRUE(r.finished);
}

/* A record that cannot be stored is only counted: it reads no counter for
 * its tick (in virtual mode each read of the counter moves time by one
 * tick), whatever its form, and the next stored record shows the gap. */
TEST(TraceBuffers, DroppedRecordsReadNoCounterAndStillCount)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        std::string text(OSI_TRACE_BUF_SIZE - kHeaderSize - 1, 't'); /* a record of exactly 8192 bytes */
        for (int n = 0; n < OSI_TRACE_BUF_COUNT; n++)
            osiTraceBasic(kInfoTag, 0, text.c_str());
        const uint32_t seqBefore = gTraceSequence;
        // Asks the simulated clock directly, under the chip lock. Reading the time through the
        // firmware's counter would itself move it, and the two values could not be equal.
        auto now = [] {
            std::lock_guard<sim::ChipLock> lock(sim::chipLock());
            return sim::clock().now();
        };
        const auto before = now();
        const uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        osiTraceBasic(kInfoTag, 1, "basic %d", 1);
        osiTraceIdBasic(kInfoTag, 1, 0x1234, 1);
        osiTraceEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_MEM), "block %*s", int(sizeof block), block);
        osiTraceIdEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT), 0x1235, 5);
        osiTracePrintf(kInfoTag, "printf %s %d", "x", 2);
        EXPECT_EQ(now(), before);
        // Each of the five forms used its number although nothing was stored.
        EXPECT_EQ(gTraceSequence, seqBefore + 5);

        std::vector<Record> recs = parseRecords(fetchAll());
        ASSERT_EQ(recs.size(), unsigned(OSI_TRACE_BUF_COUNT));
        osiTraceBasic(kInfoTag, 0, "after");
        recs = parseRecords(fetchAll());
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].seq, uint16_t(seqBefore + 6));
    });
    EXPECT_TRUE(r.finished);
}

/* With every buffer taken, the room left at the end of the last one still
 * takes each record that fits there, whatever its form; one that does not
 * is counted and left out. */
TEST(TraceBuffers, RoomLeftInTheLastBufferTakesWhatFits)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        std::string text(OSI_TRACE_BUF_SIZE - kHeaderSize - 1, 't');
        for (int n = 0; n < OSI_TRACE_BUF_COUNT - 1; n++)
            osiTraceBasic(kInfoTag, 0, text.c_str());
        constexpr unsigned kLeft = 48; /* room left in the last buffer */
        // With its NUL the text takes 8192 - 48 - 12 = 8132 bytes, already a multiple of 4. The
        // record is 8144 bytes long and leaves 48 free.
        std::string last(OSI_TRACE_BUF_SIZE - kLeft - kHeaderSize - 1, 'l');
        osiTraceBasic(kInfoTag, 0, last.c_str());
        // All 40 bytes make a block of 4 + 2 + 40 = 46, padded to 48; the first 10 alone make 16.
        // In the second call the format names just "%u", but the type codes still have all three
        // arguments stored.
        const uint8_t block[40] = {};
        const uint32_t seq = gTraceSequence;
        /* 12 + 4 + 4 + 48 = 68 bytes: no room */
        osiTraceEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_MEM), "%u%*s", 1u,
                   int(sizeof block), block);
        /* 12 + 4 + 4 + 12 + 16 = 48 bytes: fits exactly */
        osiTraceEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_INT) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_STR) |
                       OSI_TRACE_PARTYPE(2, OSI_TRACE_ARG_MEM),
                   "%u", 7u, "abcdefghijk", 10, block);
        osiTraceIdBasic(kInfoTag, 0, 0x77); /* no room left */
        EXPECT_EQ(gTraceSequence, seq + 3);
        std::vector<Record> recs = parseRecords(fetchAll());
        // One record in each of the first seven buffers and two in the last.
        ASSERT_EQ(recs.size(), unsigned(OSI_TRACE_BUF_COUNT + 1));
        // The record that did not fit took seq + 1. Its failure did not close the buffer for the
        // shorter one after it.
        EXPECT_EQ(recs.back().seq, uint16_t(seq + 2));
        EXPECT_EQ(recs.back().frameLen, 48u - 4u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceBuffers, RecordsNeverSpanBuffersAndOrderHoldsOverReuse)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        uint32_t expectedSeq = 1;
        // The text takes 1504 bytes padded, so a record is 12 + 1504 + 4 = 1520. Five fit into a
        // buffer and leave 592 bytes unused, so 40 records fill exactly eight buffers.
        std::string filler(1500, 'r');
        for (int round = 0; round < 20; round++) {
            // About 60 KiB per round: every buffer is filled and reused.
            for (int n = 0; n < 40; n++)
                osiTraceBasic(kInfoTag, 1, filler.c_str(), n);
            // The loop of fetchAll is written out here because that function joins the chunks, and
            // the bounds between them are what is checked.
            osiTraceSetFastFetch(true);
            unsigned chunks = 0;
            for (;;) {
                osiBuffer_t chunk = osiTraceBufFetch();
                if (chunk.size == 0)
                    break;
                chunks++;
                EXPECT_LE(chunk.size, unsigned(OSI_TRACE_BUF_SIZE));
                // Each buffer holds whole records only.
                Bytes bytes(static_cast<uint8_t *>(chunk.ptr), static_cast<uint8_t *>(chunk.ptr) + chunk.size);
                for (const Record &rec : parseRecords(bytes))
                    EXPECT_EQ(rec.seq, uint16_t(expectedSeq++));
                osiTraceBufHandled();
            }
            osiTraceSetFastFetch(false);
            EXPECT_EQ(chunks, 8u);
            EXPECT_EQ(osiTraceDataSize(), 0u);
        }
        // 20 rounds of 40 records, numbered from 1 without a gap: nothing was dropped while the
        // buffers went round.
        EXPECT_EQ(expectedSeq, 801u);
    });
    EXPECT_TRUE(r.finished);
}

/* ---- draining through a trace port ---- */

struct FakePort {
    // Must stay first: the callback casts the port pointer back to FakePort.
    osiTraceDebugPort_t port;
    int pushes = 0;
    std::vector<bool> workEnables;
};
FakePort gFake;
bool gBtPoweredOff = true;

// Only counts. It does not fetch, so the tests decide when a transfer starts and when it ends.
void fakePush(void *ctx) { static_cast<FakePort *>(ctx)->pushes++; }

const osiTraceDebugPortOps_t kFakeOps = {
    nullptr,
    [](osiTraceDebugPort_t *port, bool enable) {
        EXPECT_TRUE(cpuGetCpsr() & CPSR_I) << "called inside a critical section";
        reinterpret_cast<FakePort *>(port)->workEnables.push_back(enable);
    },
};

void attachFake()
{
    // gFake is shared by the tests, so the counts of the previous one are cleared before the port
    // and the push callback are registered.
    gFake.port.ops = &kFakeOps;
    gFake.pushes = 0;
    gFake.workEnables.clear();
    osiTraceSetDebugPort(&gFake.port);
    osiTraceSetPushCallback(fakePush, &gFake);
    osiTraceSetOutputEnable(true);
}

TEST(TraceOutput, RecordsAreBatchedUntil1024BytesOr200ms)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        attachFake();
        // Longer than the 200 ms limit, so even a single small record is due at once.
        osiThreadSleep(300);
        // Long since the last fetch: the first record is pushed and fetched.
        osiTraceBasic(kInfoTag, 0, "first");
        EXPECT_EQ(gFake.pushes, 1);
        osiBuffer_t chunk = osiTraceBufFetch();
        // 12 bytes of header and "first" with its NUL, padded to 8.
        EXPECT_EQ(chunk.size, 20u);
        // While that transfer runs nothing is pushed or fetched.
        osiTraceBasic(kInfoTag, 0, "during");
        EXPECT_EQ(gFake.pushes, 1);
        EXPECT_EQ(osiTraceBufFetch().size, 0u);
        osiTraceBufHandled();

        // Just fetched: small records wait.
        EXPECT_EQ(osiTraceBufFetch().size, 0u);
        // Each of these records takes 12 + 104 = 116 bytes. The 20 bytes of "during" are still
        // queued, so after eight records there are 948 bytes and after nine 1064, and the second
        // push comes with the ninth.
        std::string text(100, 'b');
        int records = 0;
        while (osiTraceDataSize() < 1024) {
            EXPECT_EQ(gFake.pushes, 1);
            EXPECT_EQ(osiTraceBufFetch().size, 0u);
            osiTraceBasic(kInfoTag, 0, text.c_str());
            records++;
        }
        EXPECT_EQ(gFake.pushes, 2); /* at 1024 bytes */
        chunk = osiTraceBufFetch();
        // Fetched bytes still count as queued until osiTraceBufHandled is called.
        EXPECT_EQ(chunk.size, osiTraceDataSize());
        osiTraceBufHandled();

        // A single record is handed out once about 200 ms passed.
        osiTraceBasic(kInfoTag, 0, "late");
        EXPECT_EQ(osiTraceBufFetch().size, 0u);
        // 150 ms are too few; the next 60 make 210 and pass the limit.
        osiThreadSleep(150);
        EXPECT_EQ(osiTraceBufFetch().size, 0u);
        osiThreadSleep(60);
        EXPECT_EQ(osiTraceBufFetch().size, 20u);
        osiTraceBufHandled();
        EXPECT_EQ(osiTraceDataSize(), 0u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceOutput, PacketsPassWhileTraceOutputIsOff)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        attachFake();
        osiTraceSetOutputEnable(false);
        EXPECT_FALSE(osiTraceIsOutputEnable());
        // A packet is not copied: the fetch below returns this very address. Its memory must stay
        // valid and unchanged until osiTraceBufPacketFinished reports true.
        static const char p1[] = "packet-one", p2[] = "packet-two";
        std::string big(1200, 'k'); /* enough to be due */
        osiTraceBasic(kInfoTag, 0, big.c_str());
        EXPECT_TRUE(osiTraceBufPutPacket(p1, sizeof(p1)));
        osiTraceBasic(kInfoTag, 0, "between");
        EXPECT_TRUE(osiTraceBufPutPacket(p2, sizeof(p2)));
        EXPECT_FALSE(osiTraceBufPacketFinished(p1));

        // The large record was queued first, but with the output off the records are passed over
        // and the packets come out.
        osiBuffer_t chunk = osiTraceBufFetch();
        EXPECT_EQ(chunk.ptr, p1);
        EXPECT_EQ(chunk.size, sizeof(p1));
        EXPECT_FALSE(osiTraceBufPacketFinished(p1)); /* in transfer */
        osiTraceBufHandled();
        EXPECT_TRUE(osiTraceBufPacketFinished(p1));
        chunk = osiTraceBufFetch();
        EXPECT_EQ(chunk.ptr, p2);
        osiTraceBufHandled();
        EXPECT_TRUE(osiTraceBufPacketFinished(p2));
        // Only records left: they wait for the output to be switched on.
        EXPECT_EQ(osiTraceBufFetch().size, 0u);
        EXPECT_GT(osiTraceDataSize(), 1200u);
        osiTraceSetOutputEnable(true);
        std::vector<Record> recs = parseRecords(fetchAll());
        ASSERT_EQ(recs.size(), 2u);
        // The two records are numbered 1 and 2 although packets were queued around them; packets
        // take no sequence number.
        EXPECT_EQ(recs[1].seq, 2);
        EXPECT_EQ(osiTraceDataSize(), 0u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceOutput, PacketSlotsAndOrderWithRecords)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        attachFake();
        // One more than there are slots, for the put that must be refused.
        static char packets[OSI_TRACE_PACKET_SLOTS + 1][4];
        EXPECT_FALSE(osiTraceBufPutPacket(nullptr, 4));
        // An empty packet is accepted but takes no slot, since all the slots can still be filled
        // below.
        EXPECT_TRUE(osiTraceBufPutPacket(packets[0], 0));
        osiTraceBasic(kInfoTag, 0, "r0");
        for (int n = 0; n < OSI_TRACE_PACKET_SLOTS; n++) {
            snprintf(packets[n], 4, "p%d", n);
            EXPECT_TRUE(osiTraceBufPutPacket(packets[n], 4));
        }
        EXPECT_FALSE(osiTraceBufPutPacket(packets[OSI_TRACE_PACKET_SLOTS], 4));
        osiTraceBasic(kInfoTag, 0, "r1");
        // Records and packets come out in the order they were queued.
        osiTraceSetFastFetch(true);
        std::vector<unsigned> sizes;
        std::vector<const void *> ptrs;
        for (osiBuffer_t c = osiTraceBufFetch(); c.size != 0; c = osiTraceBufFetch()) {
            sizes.push_back(c.size);
            ptrs.push_back(c.ptr);
            osiTraceBufHandled();
        }
        // Eight packets and two records. "r0" and "r1" come as separate chunks because the packets
        // were queued between them.
        ASSERT_EQ(sizes.size(), 10u);
        EXPECT_EQ(sizes.front(), 16u);
        EXPECT_EQ(sizes.back(), 16u);
        for (int n = 0; n < OSI_TRACE_PACKET_SLOTS; n++)
            EXPECT_EQ(ptrs[n + 1], packets[n]);
        // Every slot is free again.
        for (int n = 0; n < OSI_TRACE_PACKET_SLOTS; n++)
            EXPECT_TRUE(osiTraceBufPutPacket(packets[n], 4));
        // Queued packets count towards the data size as well: 8 * 4 bytes.
        EXPECT_EQ(osiTraceDataSize(), 32u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(TraceOutput, PushSwitchOnlyWithTheBluetoothControllerOff)
{
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        attachFake();
        osiTraceSetBtPowerOffQuery([] { return gBtPoweredOff; });

        gBtPoweredOff = false;
        osiTraceSetPushEnable(false); /* controller on: nothing changes */
        EXPECT_TRUE(gFake.workEnables.empty());
        // Makes a single small record due at once, so whether it is pushed depends on the push
        // switch and not on batching.
        osiTraceSetFastFetch(true);
        osiTraceBasic(kInfoTag, 0, "pushed");
        EXPECT_GE(gFake.pushes, 1);
        fetchAll();

        gBtPoweredOff = true;
        gFake.pushes = 0;
        osiTraceSetPushEnable(false);
        EXPECT_EQ(gFake.workEnables, (std::vector<bool>{false}));
        // Needed again, because fetchAll above switched fast fetch off.
        osiTraceSetFastFetch(true);
        osiTraceBasic(kInfoTag, 0, "not pushed");
        EXPECT_EQ(gFake.pushes, 0);
        // Enabling runs the push check at once.
        osiTraceSetPushEnable(true);
        EXPECT_EQ(gFake.workEnables, (std::vector<bool>{false, true}));
        // "not pushed" is still queued, so the check finds data and pushes without a new record.
        EXPECT_EQ(gFake.pushes, 1);
        osiTraceSetFastFetch(false);
    });
    EXPECT_TRUE(r.finished);
}

/* ---- interrupt context ---- */

struct IsrLog {
    int fired = 0;
    // Starts true and is and-ed with each call's answer, so a single call outside an interrupt
    // leaves it false for good.
    bool inIsr = true;
};

void logFromTimer(void *ctx)
{
    auto *log = static_cast<IsrLog *>(ctx);
    log->fired++;
    log->inIsr = log->inIsr && osiIsInIsr();
    osiTracePrintf(kInfoTag, "isr %d in %d %s", log->fired, osiIsInIsr() ? 1 : 0, "irq");
}

TEST(TraceInterrupts, RecordsFromATimerInterruptStayWhole)
{
    static IsrLog log;
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        // The timer is created without a thread; the callback then runs in interrupt context,
        // which log.inIsr verifies.
        osiTimer_t *timer = osiTimerCreate(nullptr, logFromTimer, &log);
        ASSERT_NE(timer, nullptr);
        osiTimerStartPeriodic(timer, 10);
        std::string filler(40, 'w');
        int threadRecords = 0;
        int64_t end = osiUpTime() + 200;
        while (osiUpTime() < end) {
            osiTracePrintf(kInfoTag, "thread %d %s", threadRecords++, filler.c_str());
            osiThreadSleepUS(700);
        }
        // Stopped before the fetch, so log.fired cannot grow any more and can be compared with the
        // records found.
        osiTimerStop(timer);
        osiTimerDelete(timer);

        std::vector<Record> recs = parseRecords(fetchAll());
        int isrRecords = 0, seen = 0;
        uint16_t lastSeq = 0;
        for (const Record &rec : recs) {
            if ((rec.tag & 0x0fffffff) != kTestTag)
                continue;
            // Increasing, but not by exactly one: records the kernel logs under other tags use
            // numbers too and are skipped here.
            EXPECT_GT(rec.seq, lastSeq);
            lastSeq = rec.seq;
            // The body starts with the format text, and the string ends at its NUL, in front of
            // the arguments.
            std::string text(reinterpret_cast<const char *>(rec.body.data()));
            if (text == "isr %d in %d %s") {
                isrRecords++;
                Bytes expected;
                appendText(expected, text);
                // The handler stored its own count, so the nth record found must carry n. A lost,
                // doubled or swapped interrupt record would break this.
                appendWord(expected, uint32_t(isrRecords));
                appendWord(expected, 1);
                appendText(expected, "irq");
                EXPECT_EQ(rec.body, expected);
            } else {
                EXPECT_EQ(text, "thread %d %s");
                seen++;
            }
        }
        EXPECT_EQ(isrRecords, log.fired);
        // 200 ms with a 10 ms period give about 20 calls; the bound leaves some slack.
        EXPECT_GE(log.fired, 15);
        EXPECT_TRUE(log.inIsr);
        EXPECT_EQ(seen, threadRecords);
    });
    EXPECT_TRUE(r.finished);
}

/* ---- the host decoder ---- */

/* The checkout comes from the test's environment: with the compiler cache's
 * base folder, __FILE__ is relative to the build folder and names no place
 * the test can find. */
std::string decoderPath()
{
    return std::string(simSourceDir()) + "/tools/tracedec/tracedec.py";
}

/* The host's own printf, the oracle for the decoder. */
__attribute__((format(printf, 1, 2))) std::string hostPrintf(const char *fmt, ...)
{
    // Longer results would be cut by vsnprintf, so the cases below have to stay under 512
    // characters.
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    return text;
}

std::vector<std::string> runDecoder(const Bytes &stream)
{
    // An array and not a pointer to a literal, because mkstemp writes the final name into it.
    char path[] = "/tmp/trace_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, stream.data(), stream.size()), ssize_t(stream.size()));
    close(fd);
    std::string command = "python3 " + decoderPath() + " " + path;
    FILE *pipe = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    std::string text;
    // `c` is an int so that EOF differs from a byte of 0xff. A line is kept when its newline
    // arrives, so text after the last newline would be lost.
    for (int c; pipe != nullptr && (c = fgetc(pipe)) != EOF;) {
        if (c != '\n') {
            text += char(c);
            continue;
        }
        lines.push_back(text);
        text.clear();
    }
    EXPECT_NE(pipe, nullptr);
    if (pipe != nullptr) {
        // The decoder has to exit with 0 even for a damaged stream, since that test runs through
        // here as well.
        EXPECT_EQ(pclose(pipe), 0);
    }
    unlink(path);
    return lines;
}

/* The part of a decoded line after time, sequence, tag and level. */
std::string textOf(const std::string &line)
{
    // "<seconds> <seq> <TAG> <L> <text>": the text follows the fourth space run.
    size_t pos = 0;
    // Each round skips the spaces before a field and stops at the space after it. Of that last run
    // one space is dropped, so further spaces belong to the text. This suits record lines only:
    // "-- 2 record(s) missing --" would give "--".
    for (int field = 0; field < 4; field++) {
        pos = line.find_first_not_of(' ', pos);
        pos = line.find(' ', pos);
        if (pos == std::string::npos)
            return "";
    }
    return line.substr(pos + 1);
}

// A macro, so that one argument list is expanded twice, for the host's printf and for the firmware
// call. The lambda becomes a plain function pointer and cannot capture, so the arguments must be
// constants.
#define PRINTF_CASE(fmt, ...) {hostPrintf(fmt, ##__VA_ARGS__), [] { osiTracePrintf(kInfoTag, fmt, ##__VA_ARGS__); }}

TEST(TraceDecoder, DecodesFirmwareRecordsLikePrintf)
{
    struct Case {
        std::string expected;
        void (*produce)();
    };
    // Each printf-form record against the host's printf of the same call.
    static const Case cases[] = {
        PRINTF_CASE("plain text"),
        PRINTF_CASE("%d %i %u %x %X %o", -12, 34, 4000000000u, 0xbeef, 0xbeef, 8),
        PRINTF_CASE("[%5d] [%-5d] [%05d] [%+d] [% d]", 42, 42, 42, 42, 42),
        PRINTF_CASE("%#x %#o %#X %#x", 255, 8, 255, 0),
        PRINTF_CASE("%lld %llu %llx", -1234567890123ll, 18446744073709551615ull, 0x123456789abcull),
        PRINTF_CASE("%c%c%c", 'a', 'b', 'c'),
        PRINTF_CASE("%s|%10s|%-10s|%.2s", "str", "right", "left", "cut"),
        PRINTF_CASE("%f %.3f %e %g %10.2f %E %G", 3.5, -2.25, 12345.678, 0.0001, 1.005, 1e-10, 1e20),
        PRINTF_CASE("100%% done %d", 5),
        PRINTF_CASE("%hhu %hd %lu %ld %zu", 255, -3, 7ul, -8l, size_t(9)),
        PRINTF_CASE("%p", reinterpret_cast<void *>(0x80001234)),
        PRINTF_CASE("%.*s|", 3, "abcdef"),
    };
    // Static, so that the firmware lambda can reach `stream` without a capture.
    static std::vector<std::string> lines;
    static Bytes stream;
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        for (const Case &c : cases)
            c.produce();
        osiTraceBasic(kInfoTag, 2, "basic %d %x", -1, 0xff);
        osiTraceEx(kInfoTag, OSI_TRACE_PARTYPE(0, OSI_TRACE_ARG_STR) | OSI_TRACE_PARTYPE(1, OSI_TRACE_ARG_MEM),
                   "typed %s %*s", static_cast<const char *>(nullptr), 3, "\x01\x02\xff");
        osiTraceIdBasic(kInfoTag, 2, 0x1234abcd, 1, 0xffffffff);
        // The first buffer holds the records above and one buffer each
        // takes seven of these: the last two are dropped.
        std::string text(OSI_TRACE_BUF_SIZE - kHeaderSize - 1, 'x');
        for (int n = 0; n < 9; n++)
            osiTraceBasic(kInfoTag, 0, text.c_str());
        // Emptying the buffers here makes room again, so the two records below are stored and
        // directly follow the gap.
        Bytes first = fetchAll();
        osiTraceText(OSI_TRACE_TAG_LEVEL(kTestTag, OSI_LOG_LEVEL_WARN), "after the gap %s", "ok");
        SCI_TraceCapData(7, "\x10\x20\x30", 3);
        Bytes second = fetchAll();
        // `stream` is used after the simulated run has ended, so the copy that allocates its
        // memory is made inside this scope.
        sim::HostAllocScope host;
        stream = first;
        stream.insert(stream.end(), second.begin(), second.end());
    });
    ASSERT_TRUE(r.finished);
    lines = runDecoder(stream);

    const size_t n = sizeof(cases) / sizeof(cases[0]);
    // After the printf cases come 3 records of the other forms, 7 large ones, the line for the gap
    // and 2 records from after it: 13 lines. On a mismatch the lines are shown cut to 100
    // characters, since the large ones have 8179.
    ASSERT_EQ(lines.size(), n + 13) << [&] {
        std::string all;
        for (const std::string &line : lines)
            all += line.substr(0, 100) + "\n";
        return all;
    }();
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(textOf(lines[i]), cases[i].expected) << lines[i];
    EXPECT_EQ(textOf(lines[n]), "basic -1 ff");
    // The block is shown as its bytes in hex, with neither address nor length.
    EXPECT_EQ(textOf(lines[n + 1]), "typed (null) 01 02 ff");
    // An id record has no format, so the decoder prints the id and the plain words in hex.
    EXPECT_EQ(textOf(lines[n + 2]), "#0x1234abcd 0x1 0xffffffff");
    EXPECT_NE(lines[n + 2].find(" TEST I "), std::string::npos) << lines[n + 2];
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts of 8179 characters.
    for (size_t i = n + 3; i < n + 10; i++)
        EXPECT_TRUE(textOf(lines[i]) == std::string(OSI_TRACE_BUF_SIZE - kHeaderSize - 1, 'x')) << "line " << i;
    // Nine large records were sent and seven stored; the decoder finds the two from the jump in
    // the sequence numbers.
    EXPECT_EQ(lines[n + 10], "-- 2 record(s) missing --");
    EXPECT_NE(lines[n + 11].find(" TEST W after the gap ok"), std::string::npos) << lines[n + 11];
    EXPECT_NE(lines[n + 12].find("flow 0x70 tag 0x00000007 3 bytes: 10 20 30"), std::string::npos) << lines[n + 12];
}

TEST(TraceDecoder, ReportsDamagedStreams)
{
    static Bytes stream;
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        osiTracePrintf(kInfoTag, "one %d", 1);
        osiTracePrintf(kInfoTag, "two %s", "2");
        Bytes s = fetchAll();
        sim::HostAllocScope host;
        stream = s;
    });
    ASSERT_TRUE(r.finished);
    // Neither byte is the sync value 0xAD, so the decoder has to skip both to find the first
    // record.
    Bytes damaged = {0x11, 0x22};
    damaged.insert(damaged.end(), stream.begin(), stream.end());
    // The second record is 12 + 8 + 4 = 24 bytes, so 21 remain. The lost bytes are just the
    // padding behind "2", but the length in the header counts them, and the record is reported as
    // cut.
    damaged.resize(damaged.size() - 3); /* the second record cut short */
    std::vector<std::string> lines = runDecoder(damaged);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "-- 2 byte(s) skipped: no record sync --");
    EXPECT_EQ(textOf(lines[1]), "one 1");
    EXPECT_EQ(lines[2], "-- record cut short at the end: 21 byte(s) --");
}

} // namespace
