// Text helpers and the ring buffer. iconv (host C library) is the oracle for
// UTF-8 validity and for the UCS-2 and GBK conversions.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "calclib.h"
#include "ml.h"
#include "host_iconv.h"
#include "sim_harness.h"

namespace {

using Bytes = std::string;

using sim::HostIconv;
using sim::hostIconv;

// Runs the body in the simulated firmware and expects a normal end. The bodies store results in
// variables captured by reference, which are checked afterwards.
void expectRun(const std::function<void()> &body)
{
    const sim::RunResult r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
}

std::string base64(const Bytes &in)
{
    // Twice the input plus 8 is more than the characters, line breaks and terminator need. The '#'
    // filler makes sure that the zero checked below was written by EncodeBase64.
    std::vector<char> out(in.size() * 2 + 8, '#');
    const int len = EncodeBase64(in.data(), static_cast<int>(in.size()), out.data());
    EXPECT_EQ(out[len], '\0');
    return std::string(out.data(), len);
}

TEST(Base64Test, Rfc4648Vectors)
{
    // Lengths 0 to 6 cover each remainder of three twice or more. The last case splits into the
    // values 62, 63, 60 and 0, which reach "+" and "/"; it needs an explicit length because it
    // contains a zero byte.
    const std::pair<Bytes, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {Bytes("\xFB\xFF\x00", 3), "+/8A"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(base64(c.first), c.second) << c.first;
}

TEST(Base64Test, LineBreaksAfterEvery76Characters)
{
    Bytes data;
    // 37 is odd, so the products do not repeat modulo 256 and the 200 bytes all differ.
    for (int n = 0; n < 200; n++)
        data.push_back(static_cast<char>(n * 37));
    const std::string at57 = base64(data.substr(0, 57));
    // 57 bytes make 19 groups, or 76 characters, and the break adds 2.
    EXPECT_EQ(at57.size(), 78u);
    EXPECT_EQ(at57.substr(76), "\r\n");
    const std::string at58 = base64(data.substr(0, 58));
    // The full line with its break takes 78, and the one remaining byte adds a padded group of 4.
    EXPECT_EQ(at58.size(), 82u);
    EXPECT_EQ(at58.substr(0, 78), at57);
    EXPECT_EQ(at58.substr(80), "==");
    const std::string at56 = base64(data.substr(0, 56)); // a short last group never breaks
    EXPECT_EQ(at56.size(), 76u);
    EXPECT_EQ(at56.find('\r'), std::string::npos);
    const std::string at114 = base64(data.substr(0, 114));
    // Two full lines of 76 + 2 each, so this output also ends in a break.
    EXPECT_EQ(at114.size(), 156u);
    EXPECT_EQ(at114.substr(76, 2), "\r\n");
    EXPECT_EQ(at114.substr(154), "\r\n");
    // Without the breaks it is the plain encoding of the whole input.
    std::string joined = at114;
    for (size_t pos; (pos = joined.find("\r\n")) != std::string::npos;)
        joined.erase(pos, 2);
    EXPECT_EQ(joined.substr(0, 76), at57.substr(0, 76));
    // 57 is a multiple of three, so the second line starts on a group boundary and equals the
    // encoding of its bytes alone.
    EXPECT_EQ(joined.substr(76), base64(data.substr(57, 57)).substr(0, 76));
}

TEST(HexTextTest, DigitsAndPairs)
{
    EXPECT_EQ(Chr2Num('0'), 0);
    EXPECT_EQ(Chr2Num('9'), 9);
    EXPECT_EQ(Chr2Num('A'), 10);
    EXPECT_EQ(Chr2Num('f'), 15);
    // 'g' and '/' lie just outside the accepted ranges, after 'f' and before '0'.
    EXPECT_EQ(Chr2Num('g'), -1);
    EXPECT_EQ(Chr2Num('/'), -1);
    EXPECT_EQ(Num2Chr(0), '0');
    EXPECT_EQ(Num2Chr(11), 'B');
    EXPECT_EQ(Num2Chr(16), 0xFF);

    uint8_t hex[4] = {};
    EXPECT_TRUE(zorv_string2hex("0aFf", 4, hex));
    EXPECT_EQ(hex[0], 0x0A);
    EXPECT_EQ(hex[1], 0xFF);
    // Clears the earlier result, so that the 0x12 checked below can only come from the failing
    // call.
    memset(hex, 0, sizeof(hex));
    EXPECT_FALSE(zorv_string2hex("12g4", 4, hex));
    EXPECT_EQ(hex[0], 0x12); // written before the bad pair
    EXPECT_FALSE(zorv_string2hex("123", 3, hex));
    EXPECT_FALSE(zorv_string2hex(nullptr, 2, hex));
}

TEST(DecimalTextTest, ReadsAtMostTenDigits)
{
    struct Case {
        const char *text;
        uint32_t max_len;
        bool ok;
        int32_t value;
    };
    // The first case has eleven digits after the sign and loses the last one. max_len counts the
    // sign too, which leaves "-7" with 1 no digits. "12a" passes with 2 because the letter is
    // never reached, and fails with 5.
    const Case cases[] = {
        {"-20000000007", 20, true, -2000000000}, {"12345", 3, true, 123},  {"0", 5, true, 0},
        {"2147483647", 10, true, 2147483647},    {"12345678901", 20, true, 1234567890},
        {"-", 5, false, 0},                      {"", 5, false, 0},        {"12a", 5, false, 0},
        {"12a", 2, true, 12},                    {"-7", 1, false, 0},      {" 1", 5, false, 0},
        {"-0042", 9, true, -42},                 {"5", 0, false, 0},
    };
    for (const Case &c : cases) {
        // Adds the text of the current case to a failure message, as the loop shares the same
        // lines for all cases.
        SCOPED_TRACE(c.text);
        // No case expects 99, so a call that returned true without storing a value would be
        // noticed.
        int32_t value = 99;
        EXPECT_EQ(zorv_str2int32(c.text, c.max_len, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    int32_t value;
    EXPECT_FALSE(zorv_str2int32(nullptr, 5, &value));
    EXPECT_FALSE(zorv_str2int32("5", 5, nullptr));
}

TEST(Utf8ValidateTest, DocumentedRejections)
{
    EXPECT_TRUE(zorv_utf8_validate_string(""));
    // Characters at the edges of the lengths: U+0080, U+0800, U+FFFF, U+10000 and U+10FFFF.
    EXPECT_TRUE(zorv_utf8_validate_string("a\xC2\x80\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(zorv_utf8_validate_string("\xC0\x80"));          // overlong
    EXPECT_FALSE(zorv_utf8_validate_string("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(zorv_utf8_validate_string("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(zorv_utf8_validate_string("ok\xE4\xB8"));        // cut short
    EXPECT_FALSE(zorv_utf8_validate_string(nullptr));
    const uint8_t three[] = {0xE4, 0xB8, 0xAD, 'x'};
    // Four bytes are offered, but only the first character is checked, so the result points at the
    // 'x'. With two bytes the same character is cut short.
    EXPECT_EQ(zorv_utf8_char_validate(4, three), three + 3);
    EXPECT_EQ(zorv_utf8_char_validate(2, three), nullptr);
}

// Every one- and two-byte sequence, and three- and four-byte sequences around
// every boundary of the well-formed table, agree with iconv's UTF-8 decoder.
TEST(Utf8ValidateTest, AgreesWithIconv)
{
    std::vector<Bytes> sequences;
    for (int a = 0; a < 256; a++) {
        sequences.push_back(Bytes(1, static_cast<char>(a)));
        for (int b = 0; b < 256; b++)
            sequences.push_back(Bytes{static_cast<char>(a), static_cast<char>(b)});
    }
    // Values on both sides of the second-byte limits (8F/90 and 9F/A0) and of the continuation
    // range 80 to BF.
    const int edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    // From E0 on the lead calls for three or four bytes. F5 to FF are included although no
    // sequence may start with them.
    for (int a = 0xE0; a <= 0xFF; a++) {
        for (int b : edges) {
            for (int c : edges) {
                sequences.push_back(Bytes{char(a), char(b), char(c)});
                for (int d : {0x80, 0xBF, 0x7F})
                    sequences.push_back(Bytes{char(a), char(b), char(c), char(d)});
            }
        }
    }
    int checked = 0;
    HostIconv decoder("UTF-8", "UTF-32LE");
    for (const Bytes &s : sequences) {
        // The validator takes a C string and would stop at the zero, while iconv would get the
        // whole sequence, so the two would judge different inputs.
        if (s.find('\0') != Bytes::npos)
            continue;
        const bool ours = zorv_utf8_validate_string(s.c_str());
        ASSERT_EQ(ours, decoder.convert(s, nullptr)) << testing::PrintToString(s);
        checked++;
    }
    // The sequences of one and two bytes without a zero alone number 255 + 255 * 255 = 65280, so a
    // lower count means that the loops or the filter dropped too many.
    EXPECT_GT(checked, 60000);
}

TEST(Ucs2ToUtf8Test, EveryBmpUnitAgreesWithIconv)
{
    // All units but the surrogates and 0, little-endian.
    Bytes ucs2;
    for (uint32_t unit = 1; unit <= 0xFFFF; unit++) {
        // Surrogates are not characters by themselves in UTF-16, so iconv cannot serve as the
        // oracle for them; one is tested separately below.
        if (unit >= 0xD800 && unit <= 0xDFFF)
            continue;
        ucs2.push_back(static_cast<char>(unit));
        ucs2.push_back(static_cast<char>(unit >> 8));
    }
    Bytes expected;
    ASSERT_TRUE(hostIconv(ucs2, "UTF-16LE", "UTF-8", &expected));
    // A two-byte unit becomes at most three bytes of UTF-8, hence the factor 3/2.
    std::vector<char> out(ucs2.size() * 3 / 2);
    int len = -1, rc = -2;
    int odd = 0, zero = 0, null_in = 0;
    Bytes surrogate_out(8, '\0');
    int surrogate_len = 0;
    expectRun([&] {
        rc = zv_ucs2_to_utf8(ucs2.data(), static_cast<int>(ucs2.size()), out.data(), &len);
        char tmp[8];
        int n;
        // An odd length, an empty input and a null pointer are each refused with -1.
        odd = zv_ucs2_to_utf8("a", 1, tmp, &n);
        zero = zv_ucs2_to_utf8("a", 0, tmp, &n);
        null_in = zv_ucs2_to_utf8(nullptr, 2, tmp, &n);
        // The unit 0xD83D, low byte first. Its bits spread over three bytes give ED A0 BD, which
        // zorv_utf8_validate_string would refuse because ED allows at most 9F next.
        const uint8_t high[] = {0x3D, 0xD8};
        EXPECT_EQ(zv_ucs2_to_utf8(high, 2, surrogate_out.data(), &surrogate_len), 0);
    });
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(len, static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(out.data(), len), expected);
    EXPECT_EQ(odd, -1);
    EXPECT_EQ(zero, -1);
    EXPECT_EQ(null_in, -1);
    EXPECT_EQ(surrogate_out.substr(0, surrogate_len), "\xED\xA0\xBD"); // taken as it is
}

TEST(Utf8ToGbkTest, AgreesWithIconvAndFailsLikeTheConverter)
{
    // ASCII around four Chinese characters, each of which takes three bytes in UTF-8 and two in
    // GB2312, so the output is shorter than the input.
    const Bytes utf8 = "AT+CMGS \xE7\x9F\xAD\xE4\xBF\xA1\xE6\xB5\x8B\xE8\xAF\x95 ok";
    Bytes expected;
    ASSERT_TRUE(hostIconv(utf8, "UTF-8", "GB2312", &expected));
    std::vector<char> gbk(utf8.size() * 2, '#');
    int len = -1, rc = -2, with_nul = 0;
    expectRun([&] {
        mlInit();
        rc = zv_utf8_to_gbk(utf8.data(), static_cast<int>(utf8.size()), &len, gbk.data());
        char tmp[8];
        int n;
        // The length of 3 takes the input past the zero in the middle, and the conversion is
        // expected to fail there.
        with_nul = zv_utf8_to_gbk("a\0b", 3, &n, tmp);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Bytes(gbk.data(), len), expected);
    EXPECT_EQ(gbk[len], '#'); // no terminator
    EXPECT_EQ(with_nul, -1);
    EXPECT_EQ(zv_caclu_utf8_to_gbk_memory(utf8.data(), 10), 20);
    EXPECT_EQ(utf8ToGbkOutputSize(10), 20);
}

// ---- ring buffer ----

struct Ring {
    uint8_t bytes[8];
    ring_buffer_t rb;
    // Fills the bytes with 'a' to 'h' and derives the write position from the other two: reading
    // from 4 with 6 stored gives (4 + 6) % 8 = 2. rb points into this object's own bytes, so a
    // copied Ring would still use the array of the first one.
    Ring(int32_t read_offset, int32_t valid)
    {
        for (int n = 0; n < 8; n++)
            bytes[n] = static_cast<uint8_t>('a' + n);
        rb = {bytes, read_offset, (read_offset + valid) % 8, valid, 8};
    }
};

TEST(RingBufferTest, ReadsWrapAroundTheEnd)
{
    // The stored bytes are "efgh" at 4 to 7 and then "ab" at 0 and 1, so the read needs two
    // copies.
    Ring ring(4, 6);
    char out[8] = {};
    ring_buffer_read(&ring.rb, out, 6);
    EXPECT_STREQ(out, "efghab");
    EXPECT_EQ(ring.rb.read_offset, 2);
    EXPECT_EQ(ring.rb.valid_size, 0);
    ring_buffer_read(&ring.rb, out, 1); // nothing stored: nothing happens
    EXPECT_EQ(ring.rb.read_offset, 2);
}

TEST(RingBufferTest, HeaderGoesInFrontOfTheStoredBytes)
{
    Ring ring(1, 5); // room for 3
    ring_buffer_write_header("XYZ", 3, &ring.rb);
    // The read position moves back by three and wraps: (1 + 8 - 3) % 8 = 6. The header then runs
    // over the end to index 0.
    EXPECT_EQ(ring.rb.read_offset, 6);
    EXPECT_EQ(ring.bytes[6], 'X');
    EXPECT_EQ(ring.bytes[7], 'Y');
    EXPECT_EQ(ring.bytes[0], 'Z');
    EXPECT_EQ(ring.rb.valid_size, 8);
    // One byte more than the ring holds, so that the zero fill ends the string after a full read.
    char out[9] = {};
    ring_buffer_read(&ring.rb, out, 8);
    EXPECT_STREQ(out, "XYZbcdef");
}

TEST(RingBufferTest, WritesWrapAndRefuseWhatDoesNotFit)
{
    Ring ring(5, 2); // bytes at 5, 6; next write at 7
    // '1' goes to index 7 and "234" to 0 to 2, so the next write is at (7 + 4) % 8 = 3.
    ring_buffer_write("1234", 4, &ring.rb);
    EXPECT_EQ(ring.rb.write_offset, 3);
    EXPECT_EQ(ring.rb.valid_size, 6);
    ring_buffer_write("567", 3, &ring.rb); // 2 free: refused
    EXPECT_EQ(ring.rb.valid_size, 6);
    ring_buffer_write_header("567", 3, &ring.rb); // refused in front as well
    EXPECT_EQ(ring.rb.read_offset, 5);
    // Exactly fills the two free bytes, after which the ring is full and can be read in one piece.
    ring_buffer_write("56", 2, &ring.rb);
    char out[9] = {};
    ring_buffer_read(&ring.rb, out, 8);
    EXPECT_STREQ(out, "fg123456");
    // The ring is empty and has room, so it is the negative size alone that gets this write
    // refused.
    ring_buffer_write("x", -1, &ring.rb);
    EXPECT_EQ(ring.rb.valid_size, 0);
}

} // namespace
