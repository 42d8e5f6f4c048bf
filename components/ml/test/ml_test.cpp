// Character-set conversion, checked against the host C library's iconv.
// iconv runs on the host thread (outside the firmware); the firmware side
// runs inside the simulated machine and its results are compared afterwards.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ml.h"
#include "osi_mem.h"
#include "host_iconv.h"
#include "sim_harness.h"

namespace {

using Bytes = std::string;

using sim::HostIconv;
using sim::hostIconv;

// Has to be called outside the firmware body, as iconv runs on the host. A failure is recorded
// without ending the test.
Bytes oracle(const Bytes &in, const char *from, const char *to)
{
    Bytes out;
    EXPECT_TRUE(hostIconv(in, from, to, &out)) << from << " -> " << to;
    return out;
}

// Runs `body` to its end in the simulated machine before returning. Bodies only store results in
// captured variables; the tests compare them afterwards, on the host.
void expectRun(const std::function<void()> &body)
{
    const sim::RunResult r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

// The firmware's conversion; `ok` false when it returned NULL. The result
// is copied under a host allocation, its terminator checked.
struct Converted {
    bool ok = false;
    Bytes text;
    Bytes terminator; // the bytes behind the text, as many as the target's widest character
};

Converted convert(const Bytes &in, uint32_t from, uint32_t to, const char *from_ptr = nullptr)
{
    Converted c;
    int size = -1;
    void *out = mlConvertStr(from_ptr != nullptr ? from_ptr : in.data(), static_cast<int>(in.size()), from, to, &size);
    // The default `ok` of false and the empty strings stand for a failed conversion.
    if (out == nullptr)
        return c;
    const mlCharset_t *target = _findCharset(to);
    {
        // The strings are read after the run has ended, so their storage must come from the host.
        // The scope closes before osiFree(), which hands the firmware's own buffer back.
        sim::HostAllocScope host;
        c.ok = true;
        c.text.assign(static_cast<const char *>(out), size);
        // Reads `max_bytes` bytes past the text, four for UTF-16 and UTF-8, so the converter has
        // to supply that many behind its result.
        c.terminator.assign(static_cast<const char *>(out) + size, target->max_bytes);
    }
    osiFree(out);
    return c;
}

// The fourth sample includes U+10000 and U+10FFFF, the first and last code points that need a
// surrogate pair.
const char *kUtf8Samples[] = {
    "plain ASCII 0123456789 ~!@#$%^&*()",
    "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95 mixed \xE5\x95\x8A",          // CJK in GB2312
    "caf\xC3\xA9 na\xC3\xAFve \xC2\xA3\xC2\xA5",                                     // Latin-1
    "\xF0\x9F\x98\x80 and \xF0\x90\x80\x80 and \xF4\x8F\xBF\xBF",                    // beyond the BMP
    "\xE2\x82\xAC\xE2\x80\x94\xEF\xBF\xBD",                                          // BMP symbols
};

// UTF-8 samples through UTF-16 in both byte orders and back, as iconv does it.
TEST(MlTest, UnicodeFormsMatchIconv)
{
    struct Expect {
        Bytes utf8, be, le;
    };
    // The expected values are computed in full before the run, because iconv cannot be called from
    // inside it.
    std::vector<Expect> expected;
    for (const char *s : kUtf8Samples)
        expected.push_back({s, oracle(s, "UTF-8", "UTF-16BE"), oracle(s, "UTF-8", "UTF-16LE")});
    std::vector<Converted> be, le, back_be, back_le;
    // Sized beforehand, so the body only assigns to existing elements and no vector grows inside
    // the firmware run.
    be.resize(expected.size());
    le.resize(expected.size());
    back_be.resize(expected.size());
    back_le.resize(expected.size());
    expectRun([&] {
        // Conversions look sets up in the registry, which mlInit() fills, so it comes first in
        // each body.
        mlInit();
        for (size_t n = 0; n < expected.size(); n++) {
            be[n] = convert(expected[n].utf8, ML_UTF8, ML_UTF16BE);
            le[n] = convert(expected[n].utf8, ML_UTF8, ML_UTF16LE);
            // The way back starts from iconv's output, not from the firmware's, so an error in a
            // writer cannot be cancelled by the same error in a reader.
            back_be[n] = convert(expected[n].be, ML_UTF16BE, ML_UTF8);
            back_le[n] = convert(expected[n].le, ML_UTF16LE, ML_UTF8);
        }
    });
    for (size_t n = 0; n < expected.size(); n++) {
        SCOPED_TRACE(expected[n].utf8);
        ASSERT_TRUE(be[n].ok && le[n].ok && back_be[n].ok && back_le[n].ok);
        EXPECT_EQ(be[n].text, expected[n].be);
        EXPECT_EQ(le[n].text, expected[n].le);
        EXPECT_EQ(back_be[n].text, expected[n].utf8);
        EXPECT_EQ(back_le[n].text, expected[n].utf8);
        // The end mark is as wide as one code unit of the target: two zero bytes for UTF-16, one
        // for UTF-8.
        EXPECT_EQ(be[n].terminator.substr(0, 2), Bytes(2, '\0'));
        EXPECT_EQ(back_be[n].terminator.substr(0, 1), Bytes(1, '\0'));
    }
}

// Every GB2312 code, both ways, against iconv's EUC-CN. The code 0x777E is
// the one the table leaves out.
TEST(MlTest, Cp936TableMatchesIconvForEveryCode)
{
    struct Code {
        uint16_t oem;     // bytes, first in the low byte
        uint16_t unicode; // iconv's value, 0 when unmapped
    };
    std::vector<Code> codes;
    // One converter serves all 94 x 94 = 8836 pairs. Its output is little-endian, so the low byte
    // comes first.
    HostIconv gb2312("GB2312", "UTF-16LE");
    for (unsigned row = 0xA1; row <= 0xFE; row++) {
        for (unsigned cell = 0xA1; cell <= 0xFE; cell++) {
            Bytes u16;
            const Bytes euc{static_cast<char>(row), static_cast<char>(cell)};
            // Anything but exactly one UTF-16 unit counts as unmapped and is recorded as 0.
            const bool mapped = gb2312.convert(euc, &u16) && u16.size() == 2;
            const uint16_t unicode = mapped ? static_cast<uint16_t>(uint8_t(u16[0]) | uint8_t(u16[1]) << 8) : 0;
            // The bytes B0 A1 are stored as 0xA1B0, the order mlGetUnicode() and mlGetOEM() use.
            codes.push_back({static_cast<uint16_t>(row | cell << 8), unicode});
        }
    }
    std::vector<uint16_t> to_unicode(codes.size()), to_oem(codes.size());
    expectRun([&] {
        mlInit();
        for (size_t n = 0; n < codes.size(); n++) {
            // Unmapped codes are read as well and must give 0. They are not written back, so their
            // `to_oem` keeps its initial 0.
            to_unicode[n] = mlGetUnicode(codes[n].oem, ML_CP936);
            if (codes[n].unicode != 0)
                to_oem[n] = mlGetOEM(codes[n].unicode, ML_CP936);
        }
    });
    int mapped = 0;
    for (size_t n = 0; n < codes.size(); n++) {
        SCOPED_TRACE(testing::Message() << std::hex << codes[n].oem);
        // The table's 0x777E plus 0x8080 is F7 FE, here with the bytes swapped. iconv knows the
        // character and the firmware does not, so the code is checked apart and left out of the
        // count.
        if (codes[n].oem == 0xFEF7) { // F7 FE
            EXPECT_NE(codes[n].unicode, 0);
            EXPECT_EQ(to_unicode[n], 0);
            EXPECT_EQ(to_oem[n], 0);
            continue;
        }
        // ASSERT stops at the first mismatch; a shifted table would otherwise report thousands.
        ASSERT_EQ(to_unicode[n], codes[n].unicode);
        if (codes[n].unicode != 0) {
            mapped++;
            ASSERT_EQ(to_oem[n], codes[n].oem);
        }
    }
    // Guards the comparison itself: if iconv had mapped nothing, the loop could agree on zeros
    // throughout, but the count would be wrong.
    EXPECT_EQ(mapped, ML_GB2312_CHAR_COUNT);
}

// Mixes one-byte and two-byte characters in one text, so a wrong step width would garble whatever
// follows. The code-by-code test above cannot show that.
TEST(MlTest, Cp936TextMatchesIconv)
{
    const Bytes utf8 = "GB: \xE4\xB8\xAD\xE6\x96\x87 \xE5\x95\x8A\xE9\xBD\x90 \xEF\xBD\x9E end";
    const Bytes gb = oracle(utf8, "UTF-8", "GB2312");
    Converted to_gb, back, to_ucs;
    expectRun([&] {
        mlInit();
        to_gb = convert(utf8, ML_UTF8, ML_CP936);
        back = convert(gb, ML_CP936, ML_UTF8);
        to_ucs = convert(gb, ML_CP936, ML_UTF16BE);
    });
    ASSERT_TRUE(to_gb.ok && back.ok && to_ucs.ok);
    EXPECT_EQ(to_gb.text, gb);
    EXPECT_EQ(back.text, utf8);
    EXPECT_EQ(to_ucs.text, oracle(utf8, "UTF-8", "UTF-16BE"));
}

// The sample reaches U+00FF, the last Latin-1 character, which is also the one that Latin-1 can
// hold and IRA cannot.
TEST(MlTest, Latin1AndIraMatchIconv)
{
    const Bytes utf8 = "na\xC3\xAFve caf\xC3\xA9 \xC2\xA0\xC3\xBF\xC2\xA9";
    const Bytes latin1 = oracle(utf8, "UTF-8", "ISO-8859-1");
    Converted to_latin1, back, to_ira;
    expectRun([&] {
        mlInit();
        to_latin1 = convert(utf8, ML_UTF8, ML_ISO8859_1);
        back = convert(latin1, ML_ISO8859_1, ML_UTF8);
        to_ira = convert(utf8, ML_UTF8, ML_IRA);
    });
    ASSERT_TRUE(to_latin1.ok && back.ok && to_ira.ok);
    EXPECT_EQ(to_latin1.text, latin1);
    EXPECT_EQ(back.text, utf8);
    // IRA holds 1 to 254: U+00FF becomes the space fill.
    Bytes ira = latin1;
    // Relies on the sample holding U+00FF exactly once; the rest of the expected IRA text equals
    // the Latin-1 bytes.
    ira[ira.find('\xFF')] = ' ';
    EXPECT_EQ(to_ira.text, ira);
}

// One row of a conversion table. `out` is compared only when `ok` is true.
struct Case {
    const char *name;
    Bytes in;
    uint32_t from, to;
    bool ok;
    Bytes out;
};

// Converts the whole table in a single run and then checks it row by row. EXPECT is used so that
// one bad row does not hide the others, and the trace names the row.
void runCases(const std::vector<Case> &cases)
{
    std::vector<Converted> got(cases.size());
    expectRun([&] {
        mlInit();
        for (size_t n = 0; n < cases.size(); n++)
            got[n] = convert(cases[n].in, cases[n].from, cases[n].to);
    });
    for (size_t n = 0; n < cases.size(); n++) {
        SCOPED_TRACE(cases[n].name);
        EXPECT_EQ(got[n].ok, cases[n].ok);
        if (cases[n].ok) {
            EXPECT_EQ(got[n].text, cases[n].out);
        }
    }
}

TEST(MlTest, DocumentedConversions)
{
    // Texts with a zero byte are given an explicit length, since a plain literal would end there.
    // The zero test applies to the decoded character, not to the byte: GSM 00 is '@' and converts,
    // while a NUL in UTF-8 makes the whole conversion fail.
    runCases({
        {"U+4E2D to CP936", "\xE4\xB8\xAD", ML_UTF8, ML_CP936, true, "\xD6\xD0"},
        {"and back", "\xD6\xD0", ML_CP936, ML_UTF8, true, "\xE4\xB8\xAD"},
        {"surrogate pair to UTF-8", Bytes("\xD8\x3D\xDE\x00", 4), ML_UTF16BE, ML_UTF8, true, "\xF0\x9F\x98\x80"},
        {"and back", "\xF0\x9F\x98\x80", ML_UTF8, ML_UTF16BE, true, Bytes("\xD8\x3D\xDE\x00", 4)},
        {"lone 0x80 becomes ?", "a\x80z", ML_UTF8, ML_ISO8859_1, true, "a?z"},
        {"e acute to IRA", "\xE9", ML_ISO8859_1, ML_IRA, true, "\xE9"},
        {"euro to IRA is a space", "\xE2\x82\xAC", ML_UTF8, ML_IRA, true, " "},
        {"euro to GSM", "\xE2\x82\xAC", ML_UTF8, ML_GSM, true, "\x1B\x65"},
        {"@ to GSM is 00", "@", ML_UTF8, ML_GSM, true, Bytes(1, '\0')},
        {"GSM 00 reads as @", Bytes("\x00\x41", 2), ML_GSM, ML_UTF8, true, "@A"},
        {"NUL inside", Bytes("ab\0cd", 5), ML_UTF8, ML_UTF16LE, false, ""},
        {"empty text", "", ML_UTF8, ML_CP936, true, ""},
    });
}

TEST(MlTest, InvalidInputBecomesFillOrFails)
{
    runCases({
        {"bad continuation", "\xC3\x41", ML_UTF8, ML_ISO8859_1, true, "?A"},
        {"invalid lead bytes", "\xF8\xBFx", ML_UTF8, ML_ISO8859_1, true, "??x"},
        {"UTF-8 cut short at the end", "ab\xE4\xB8", ML_UTF8, ML_UTF16LE, false, ""},
        {"odd UTF-16 length", Bytes("\x00\x41\x00", 3), ML_UTF16BE, ML_UTF8, false, ""},
        {"high surrogate cut short", Bytes("\x00\x41\xD8\x3D", 4), ML_UTF16BE, ML_UTF8, false, ""},
        {"lone low surrogate", Bytes("\x00\x41\xDC\x00\x00\x42", 6), ML_UTF16BE, ML_UTF8, true, "A?B"},
        {"high surrogate without partner", Bytes("\x3D\xD8\x41\x00", 4), ML_UTF16LE, ML_UTF8, true, "?A"},
        {"unmapped GB pair", "\xA1\xA0\x41", ML_CP936, ML_UTF8, true, "??A"},
        {"GB lead byte at the end", "A\xB0", ML_CP936, ML_UTF8, false, ""},
        {"unmappable to CP936", "\xC3\x80\xE4\xB8\xAD", ML_UTF8, ML_CP936, true, "?\xD6\xD0"},
        {"U+9F44 (F7 FE) is left out of the table", "\xE9\xBD\x84", ML_UTF8, ML_CP936, true, "?"},
        {"and F7 FE does not read", "\xF7\xFE" "A", ML_CP936, ML_UTF8, true, "??A"},
        {"unmappable to Latin-1", "\xE4\xB8\xAD!", ML_UTF8, ML_ISO8859_1, true, "?!"},
        {"outside the BMP to CP936", "\xF0\x9F\x98\x80", ML_UTF8, ML_CP936, true, "?"},
        {"GSM extension", "\x1B\x28\x1B\x29\x1B\x2F", ML_GSM, ML_UTF8, true, "{}\\"},
        {"GSM unknown extension", "\x1B\x41", ML_GSM, ML_UTF8, true, "?A"},
        {"GSM escape at the end", "A\x1B", ML_GSM, ML_UTF8, false, ""},
        {"GSM byte above 0x7F", "\x80", ML_GSM, ML_UTF8, true, "?"},
        {"not in GSM: space fill", "`\xE4\xB8\xAD", ML_UTF8, ML_GSM, true, "  "},
        {"IRA byte 255 ends the text", "a\xFF", ML_IRA, ML_UTF8, false, ""},
        {"unknown source set", "a", 7, ML_UTF8, false, ""},
        {"unknown target set", "a", ML_UTF8, 99, false, ""},
    });
}

// A backtick is in neither GSM table. Without a getter it becomes the space fill; with one
// reporting ISO-8859-1 it is written as byte 0x60.
TEST(MlTest, GsmWritesAsciiAsItIsWhenTheAtSetIsIso8859)
{
    Converted plain, with_setting;
    expectRun([&] {
        mlInit();
        plain = convert("`", ML_UTF8, ML_GSM);
        mlSetCscsGetter([]() -> uint32_t { return ML_ISO8859_1; });
        with_setting = convert("`\xC3\xA9", ML_UTF8, ML_GSM); // e acute is in the alphabet (0x05)
        // Returns to the null getter the first conversion ran with, so the setting does not
        // outlast this body.
        mlSetCscsGetter(nullptr);
    });
    EXPECT_EQ(plain.text, " ");
    EXPECT_EQ(with_setting.text, "`\x05");
}

TEST(MlTest, CountsAndSingleCharacters)
{
    // Each variable starts with a value its check would reject, so a call that never ran cannot
    // pass.
    int chars = -1, bytes = -1;
    bool counted = false, negative = true, null_input = true;
    uint16_t oem = 0, unicode = 0, unknown_set = 1, too_long = 1, ascii = 0, invalid = 1;
    expectRun([&] {
        mlInit();
        counted = _charByteCount("a\xC3\xA9\xE4\xB8\xAD", 6, ML_UTF8, &chars, &bytes);
        // The refused call gets the same counters, and the later checks for 3 and 6 therefore also
        // prove that it leaves them alone.
        negative = _charByteCount("a", -1, ML_UTF8, &chars, &bytes);
        null_input = _charByteCount(nullptr, 1, ML_UTF8, nullptr, nullptr);
        oem = mlGetOEM(0x554A, ML_CP936);
        unicode = mlGetUnicode(0xA1B0, ML_CP936);
        unknown_set = mlGetOEM(0x41, 42);
        too_long = mlGetOEM(0x4E2D, ML_UTF8); // three bytes do not fit
        ascii = mlGetUnicode(0x0041, ML_CP936);
        // The low byte is the first one, so this is A1 A0, whose second byte lies below the GB2312
        // cells.
        invalid = mlGetUnicode(0xA0A1, ML_CP936);
    });
    EXPECT_TRUE(counted);
    EXPECT_EQ(chars, 3);
    EXPECT_EQ(bytes, 6);
    EXPECT_FALSE(negative);
    EXPECT_FALSE(null_input);
    EXPECT_EQ(oem, 0xA1B0);
    EXPECT_EQ(unicode, 0x554A);
    EXPECT_EQ(unknown_set, 0);
    EXPECT_EQ(too_long, 0);
    EXPECT_EQ(ascii, 0x41);
    EXPECT_EQ(invalid, 0);
}

// Follows the readers' convention but turns each byte into 'X', which makes it visible in the
// output which descriptor was used.
int readAsX(const void *, int size, uint32_t *val)
{
    *val = size > 0 ? 'X' : 0;
    return size > 0 ? 1 : 0;
}

TEST(MlTest, RegistryLooksUpTheNewestDescriptorFirst)
{
    // Static because the registry links this very object instead of a copy, as the pointer
    // comparison below shows.
    static mlCharset_t shadow = {ML_ISO8859_1, 1, 1, 0x3f, readAsX, nullptr, nullptr};
    Converted shadowed, after_init;
    bool unknown_missing = false, same_head = false, no_ring = false;
    expectRun([&] {
        mlInit();
        unknown_missing = _findCharset(7) == nullptr;
        // Borrows the real writer before registering, so the descriptor is complete by the time it
        // can be found.
        shadow.write_char = iso8859_1Chset.write_char;
        mlAddCharset(&shadow);
        mlAddCharset(&shadow); // twice: still one entry
        same_head = _findCharset(ML_ISO8859_1) == &shadow;
        int entries = 0;
        // The limit of 20 ends the walk if the second registration had linked the descriptor to
        // itself.
        for (mlCharset_t *c = gMlCtx.charsets; c != nullptr && entries < 20; c = c->next)
            entries++;
        // Seven built-in sets plus the shadow.
        no_ring = entries == 8;
        shadowed = convert("abc", ML_ISO8859_1, ML_UTF8);
        // A second mlInit() must rebuild the list without the shadow, so the same text reads as
        // "abc" again.
        mlInit();
        after_init = convert("abc", ML_ISO8859_1, ML_UTF8);
    });
    EXPECT_TRUE(unknown_missing);
    EXPECT_TRUE(same_head);
    EXPECT_TRUE(no_ring);
    EXPECT_EQ(shadowed.text, "XXX");
    EXPECT_EQ(after_init.text, "abc");
}

} // namespace
