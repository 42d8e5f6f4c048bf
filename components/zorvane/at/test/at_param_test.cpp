// Parameter parsers: tables of good and bad raw inputs for each parser, and
// the shared flag that only ever goes from true to false.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "zorv_at.h"

namespace {

// A parameter as the command parser stores it.
struct Param {
    // Owns the bytes that p.value points to. A copied Param would still point into the original's
    // storage.
    std::string storage;
    zv_at_param_t p{};
    explicit Param(const std::string &text, uint8_t type = ZORV_AT_PARAM_RAW) : storage(text) {
        // The extra byte puts a terminating zero inside the writable storage, while p.length below
        // leaves it out.
        storage.resize(text.size() + 1);
        // Empty text is marked EMPTY whatever type was asked for.
        p.type = text.empty() ? static_cast<uint8_t>(ZORV_AT_PARAM_EMPTY) : type;
        p.length = static_cast<uint16_t>(text.size());
        // Taken after the resize, which may move the characters.
        p.value = storage.data();
    }
};

// value counts only when ok is true. A refused input must return T{}, whatever the row says.
template <typename T>
struct Case {
    const char *text;
    bool ok;
    T value;
};

// T is given by the caller, since the braced rows alone do not tell it. The texts must not be
// empty: an empty one has the type EMPTY, and the check for RAW at the end would fail.
template <typename T, typename F>
void runTable(const char *what, const std::initializer_list<Case<T>> &cases, F parse) {
    for (const auto &c : cases) {
        Param p(c.text);
        bool ok = true;
        T v = parse(&p.p, &ok);
        EXPECT_EQ(ok, c.ok) << what << " on \"" << c.text << "\"";
        EXPECT_EQ(v, c.ok ? c.value : T{}) << what << " on \"" << c.text << "\"";
        // A failed flag stays failed: the next parser does nothing.
        bool failed = false;
        Param again(c.text);
        EXPECT_EQ(parse(&again.p, &failed), T{});
        EXPECT_FALSE(failed);
        EXPECT_EQ(again.p.type, ZORV_AT_PARAM_RAW) << "a parser ran with paramok already false";
    }
}

} // namespace

TEST(AtParam, Uint32) {
    // Decimal only: "05" is 5 and not octal, and "0x5" stops at the x. A minus sign is refused
    // even behind a tab, so it cannot wrap into a large number. 4294967295 is the largest value
    // accepted.
    runTable<uint32_t>("Uint", {{"5", true, 5}, {"05", true, 5}, {"+5", true, 5}, {"5a", false, 0}, {"-5", false, 0},
                                {"4294967295", true, 4294967295u}, {"\"5\"", false, 0}, {"0x5", false, 0},
                                // Out of range is refused, never saturated or wrapped.
                                {"4294967296", false, 0}, {"99999999999999999999", false, 0}, {"\t-5", false, 0},
                                {"+", false, 0}},
                       zorv_atParamUint);
}

TEST(AtParam, Int32AndInt64) {
    // Both ends of the range are accepted and the next number beyond each is refused.
    runTable<int32_t>("Int", {{"-5", true, -5}, {"+7", true, 7}, {"12x", false, 0}, {"-", false, 0},
                              {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
                              {"2147483648", false, 0}, {"-2147483649", false, 0}},
                      zorv_atParamInt);
    runTable<int64_t>("Int64", {{"-9000000000", true, -9000000000LL}, {"1 2", false, 0},
                                {"9223372036854775807", true, INT64_MAX}, {"-9223372036854775808", true, INT64_MIN},
                                {"9223372036854775808", false, 0}, {"-9223372036854775809", false, 0}},
                      zorv_atParamInt64);
    // Unlike the 32-bit parser, this one accepts a minus sign and wraps modulo 2^64, so "-1"
    // becomes UINT64_MAX. It still refuses a number whose digits alone do not fit, such as
    // -18446744073709551616.
    runTable<uint64_t>("Uint64", {{"-1", true, UINT64_MAX}, {"18446744073709551615", true, UINT64_MAX}, {"1.", false, 0},
                                  {"18446744073709551616", false, 0}, {"-18446744073709551616", false, 0}},
                       zorv_atParamUint64);
    // The 0x prefix is optional but needs a digit after it. 8000000000000000 is refused as a
    // positive number, yet accepted with a minus sign, where it is INT64_MIN.
    runTable<int64_t>("HexInt64", {{"ff", true, 255}, {"0x1F", true, 31}, {"-a", true, -10}, {"g1", false, 0},
                                   {"7fffffffffffffff", true, INT64_MAX}, {"-0x8000000000000000", true, INT64_MIN},
                                   {"8000000000000000", false, 0}, {"0x", false, 0}},
                      zorv_atParamHexInt64);
}

TEST(AtParam, RangesAndLists) {
    // Both limits are inclusive, here 0 and 3.
    runTable<uint32_t>("UintInRange", {{"0", true, 0}, {"3", true, 3}, {"4", false, 0}},
                       [](zv_at_param_t *p, bool *ok) { return zorv_atParamUintInRange(p, 0, 3, ok); });
    runTable<int32_t>("IntInRange", {{"-2", true, -2}, {"-3", false, 0}, {"2", true, 2}, {"3", false, 0}},
                      [](zv_at_param_t *p, bool *ok) { return zorv_atParamIntInRange(p, -2, 2, ok); });
    // Static so that the lambda can use the list without a capture.
    static const uint32_t ulist[] = {1, 4, 9};
    runTable<uint32_t>("UintInList", {{"4", true, 4}, {"5", false, 0}},
                       [](zv_at_param_t *p, bool *ok) { return zorv_atParamUintInList(p, ulist, 3, ok); });
    // 1LL << 40 is 1099511627776. A comparison cut to 32 bits would see 0 there and wrongly accept
    // the "0" of the second row.
    static const int64_t llist[] = {-1, 1LL << 40};
    runTable<int64_t>("Int64InList", {{"1099511627776", true, 1LL << 40}, {"0", false, 0}},
                      [](zv_at_param_t *p, bool *ok) { return zorv_atParamInt64InList(p, llist, 2, ok); });
    // The text is hexadecimal but the limits are plain numbers: "10" is 16 and passes, "11" is 17
    // and fails.
    runTable<int64_t>("HexInt64InRange", {{"10", true, 16}, {"11", false, 0}},
                      [](zv_at_param_t *p, bool *ok) { return zorv_atParamHexInt64InRange(p, 0, 16, ok); });
}

TEST(AtParam, DefaultsTakeEmptyParametersWithoutTouchingTheFlag) {
    Param empty("");
    bool ok = true;
    EXPECT_EQ(zorv_atParamDefUint(&empty.p, 7, &ok), 7u);
    // A null pointer counts as an empty parameter.
    EXPECT_EQ(zorv_atParamDefInt(nullptr, -3, &ok), -3);
    // The default is not checked against the range: 9 comes back although only 0 to 1 is allowed.
    EXPECT_EQ(zorv_atParamDefUintInRange(&empty.p, 9, 0, 1, &ok), 9u);
    EXPECT_STREQ(zorv_atParamDefStr(&empty.p, "dflt", &ok), "dflt");
    EXPECT_STREQ(zorv_atParamOptStr(&empty.p, &ok), "");
    EXPECT_TRUE(ok);
    Param bad("x");
    // A parameter that is present but malformed gives 0 and clears the flag. The default 7 does
    // not hide the error.
    EXPECT_EQ(zorv_atParamDefUint(&bad.p, 7, &ok), 0u);
    EXPECT_FALSE(ok);
}

TEST(AtParam, StringDecoding) {
    // An escape is a backslash and two hex digits, so \41 becomes the byte 0x41, an A. An
    // incomplete or invalid escape stays as typed. Missing quotes are an error.
    struct {
        const char *raw;
        bool ok;
        std::string decoded;
    } cases[] = {
        {"\"abc\"", true, "abc"},
        {"\"\"", true, ""},
        {"\"\\41\"", true, "A"},
        {"\"\\zz\"", true, "\\zz"},
        {"\"\\4\"", true, "\\4"},       // the second digit would be the closing quote
        {"\"a\\00b\"", true, std::string("a\0b", 3)},
        {"abc", false, ""},
        {"\"abc", false, ""},
        {"\"", false, ""},
    };
    for (const auto &c : cases) {
        Param p(c.raw);
        bool ok = true;
        // Called in a statement of its own, because decoding changes p.p.length and the comparison
        // below needs the new value. That length is also what keeps the text after a decoded zero
        // byte.
        const char *s = zorv_atParamStr(&p.p, &ok);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ok, c.ok) << c.raw;
        if (c.ok) {
            EXPECT_EQ(std::string(s, p.p.length), c.decoded) << c.raw;
            EXPECT_EQ(p.p.type, ZORV_AT_PARAM_DECODED);
            // Decoded once: a second read returns the same text.
            bool ok2 = true;
            EXPECT_EQ(std::string(zorv_atParamStr(&p.p, &ok2), p.p.length), c.decoded);
            EXPECT_TRUE(ok2);
        } else {
            // On failure the result is an empty string, not null.
            EXPECT_STREQ(s, "");
        }
    }
}

TEST(AtParam, StringMapAndRawText) {
    // The entry with a null string ends the map. The lookup drops the quotes and ignores case, so
    // "ipv6" finds IPV6.
    static const zorv_ValueStrMap_t map[] = {{1, "IP"}, {2, "IPV6"}, {3, "IPV4V6"}, {0, nullptr}};
    Param ip("\"ipv6\"");
    bool ok = true;
    EXPECT_EQ(zorv_atParamUintByStrMap(&ip.p, map, &ok), 2u);
    EXPECT_TRUE(ok);
    Param other("\"PPP\"");
    EXPECT_EQ(zorv_atParamUintByStrMap(&other.p, map, &ok), 0u);
    EXPECT_FALSE(ok);

    Param raw("\"x\",");
    // The flag must be set again, as the failed lookup left it false and the next parser would do
    // nothing.
    ok = true;
    EXPECT_STREQ(zorv_atParamRawText(&raw.p, &ok), "\"x\",");
    // Raw text can only be had before decoding. Afterwards the call fails and returns an empty
    // string.
    Param decoded("x", ZORV_AT_PARAM_DECODED);
    EXPECT_STREQ(zorv_atParamRawText(&decoded.p, &ok), "");
    EXPECT_FALSE(ok);
}

TEST(AtParam, HexData) {
    Param p("0A1b");
    bool ok = true;
    // The length counts decoded bytes, so 2 asks for four hex digits. Decoding turns p.length from
    // 4 into 2.
    const auto *bytes = static_cast<const uint8_t *>(zorv_atParamHexRawText(&p.p, 2, &ok));
    ASSERT_TRUE(ok);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0x1B);
    EXPECT_EQ(p.p.length, 2);

    // An odd digit count, a bad last digit and one byte too many. In "0A1g" the first byte is
    // valid, so the unchanged text shows that nothing is written before the whole input is
    // checked.
    for (const char *bad : {"0A1", "0A1g", "0A1b00"}) {
        Param q(bad);
        ok = true;
        zorv_atParamHexRawText(&q.p, 2, &ok);
        EXPECT_FALSE(ok) << bad;
        EXPECT_EQ(q.p.type, ZORV_AT_PARAM_RAW) << "a failed decode leaves the parameter as typed";
        EXPECT_STREQ(q.p.value, bad);
    }

    // Hex data may come as quoted text or as hex digits: "ab" in quotes and 6162 give the same two
    // bytes.
    Param quoted("\"ab\"");
    ok = true;
    EXPECT_STREQ(static_cast<const char *>(zorv_atParamHexData(&quoted.p, 2, &ok)), "ab");
    EXPECT_TRUE(ok);
    Param hex("6162");
    EXPECT_STREQ(static_cast<const char *>(zorv_atParamHexData(&hex.p, 2, &ok)), "ab");
    Param wrong("616");
    zorv_atParamHexData(&wrong.p, 2, &ok);
    EXPECT_FALSE(ok);
}

// The callers read exactly `len` bytes of what these return: a parameter
// that already holds fewer (or more) decoded bytes must be refused.
TEST(AtParam, HexBytesOfTheWrongDecodedLengthAreRefused) {
    struct {
        const char *what;
        const void *(*parse)(zv_at_param_t *, unsigned, bool *);
        const char *raw;
        unsigned first, second; // lengths asked by two readers of one parameter
        bool ok;
    } cases[] = {
        {"raw text read again with the same length", zorv_atParamHexRawText, "0a1b", 2, 2, true},
        {"raw text decoded for 2 then asked for 4", zorv_atParamHexRawText, "0a1b", 2, 4, false},
        {"hex data decoded for 2 then asked for 1", zorv_atParamHexData, "0a1b", 2, 1, false},
        // Four bytes between the quotes, one byte once the escape is decoded.
        {"quoted escape shorter than asked", zorv_atParamHexData, "\"\\41\"", 3, 3, false},
    };
    for (const auto &c : cases) {
        Param p(c.raw);
        // Both reads share this flag, so a failure in either one decides the result.
        bool ok = true;
        c.parse(&p.p, c.first, &ok);
        // Skips the second read only if both lengths are equal and the first has already failed.
        if (c.first != c.second || ok)
            c.parse(&p.p, c.second, &ok);
        EXPECT_EQ(ok, c.ok) << c.what;
    }
}

TEST(AtParam, TrimAndEmpty) {
    Param p("abcd");
    // Cuts two of the four characters and ends the text at its new length. The next call asks for
    // three of the remaining two and is refused.
    EXPECT_TRUE(zorv_atParamTrimTail(&p.p, 2));
    EXPECT_STREQ(p.p.value, "ab");
    EXPECT_FALSE(zorv_atParamTrimTail(&p.p, 3));
    EXPECT_TRUE(zorv_atParamIsEmpty(nullptr));
    Param e("");
    EXPECT_TRUE(zorv_atParamIsEmpty(&e.p));
    EXPECT_FALSE(zorv_atParamIsEmpty(&p.p));
    EXPECT_EQ(zorv_atParamHex2Num('f'), 15);
    // -1 marks a character that is no hex digit, because 0 is a valid result.
    EXPECT_EQ(zorv_atParamHex2Num('G'), -1);
}
