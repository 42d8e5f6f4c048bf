// Parameter parsers of the AT command handlers. Every parser shares the
// handler's `paramok` flag: it does nothing once the flag is false and clears
// it on its own failure, so a handler reads all parameters and tests once.
#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "zorv_at.h"

namespace {

// Converts the text of AT parameters into numbers, strings and bytes for command handlers. Numeric
// parsers go through readNumber and leave the parameter RAW, while string and hex parsers decode
// it in place and mark it DECODED, after which numeric and raw-text reads refuse it. The range,
// list and default variants wrap the plain parser of their type. This shared one-byte text is what
// string and byte parsers return on failure instead of null, so paramok has to be tested before
// the result is used.
char gEmptyText[1] = {0};

// RAW means the text as it was cut from the line, with any quotes and escapes still in it.
bool isRaw(const zv_at_param_t *p) { return p != nullptr && p->type == ZORV_AT_PARAM_RAW && p->value != nullptr; }

bool isDecoded(const zv_at_param_t *p) { return p != nullptr && p->type == ZORV_AT_PARAM_DECODED && p->value != nullptr; }

// The zero returned on failure can also be a valid value, so only the flag tells the two apart.
template <typename T>
T fail(bool *paramok) {
    *paramok = false;
    return T{};
}

const char *failText(bool *paramok) {
    *paramok = false;
    gEmptyText[0] = 0;
    return gEmptyText;
}

// A whole raw parameter read as a number: optional white space (as the C
// conversions skip it), an optional sign, in base 16 an optional "0x", then
// digits only. False for anything else and for a magnitude beyond 64 bits:
// a number out of range is refused, never saturated or wrapped.
struct Number {
    bool negative;
    uint64_t magnitude;
};

// The parameter is only read, so a number may be parsed again with another parser. Quotes are not
// skipped: "5" in quotes is not a number here.
bool readNumber(const zv_at_param_t *p, unsigned base, Number *out) {
    if (!isRaw(p) || p->length == 0)
        return false;
    const char *s = p->value;
    const char *end = p->value + p->length;
    while (s < end && (*s == ' ' || (*s >= '\t' && *s <= '\r')))
        s++;
    bool negative = false;
    if (s < end && (*s == '+' || *s == '-')) {
        negative = *s == '-';
        s++;
    }
    // The prefix comes after the sign, so -0x10 is accepted in base 16 and gives magnitude 16. A
    // sign or prefix with nothing behind it is caught by the end test below.
    if (base == 16 && end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s += 2;
    if (s == end)
        return false;
    uint64_t v = 0;
    for (; s < end; s++) {
        const int d = Chr2Num(*s);
        // The limit is tested before multiplying, since the product itself could wrap. With v at
        // 1844674407370955161 in base 10 a next digit of 5 still fits and gives the largest 64-bit
        // value, while 6 lowers the quotient to 1844674407370955160 and is refused.
        if (d < 0 || unsigned(d) >= base || v > (UINT64_MAX - unsigned(d)) / base)
            return false;
        v = v * base + unsigned(d);
    }
    *out = {negative, v};
    return true;
}

// A signed value within [-(limit + 1), limit], as the signed parsers need.
bool signedInRange(const Number &n, uint64_t limit, int64_t *out) {
    // The negative side reaches one further: for a limit of 2147483647 the text -2147483648 passes
    // and 2147483648 does not. Negating as unsigned before the cast lets the lowest 64-bit value
    // through without signed overflow.
    if (n.negative ? n.magnitude > limit + 1 : n.magnitude > limit)
        return false;
    *out = n.negative ? static_cast<int64_t>(0 - n.magnitude) : static_cast<int64_t>(n.magnitude);
    return true;
}

bool readSigned(const zv_at_param_t *p, unsigned base, uint64_t limit, int64_t *out) {
    Number n;
    return readNumber(p, base, &n) && signedInRange(n, limit, out);
}

// Base is the plain parser of the type, which reports its own failure through the flag. Both
// bounds belong to the range, and if minval is above maxval every value is refused.
template <typename T, typename Base>
T inRange(zv_at_param_t *p, T minval, T maxval, bool *paramok, Base base) {
    if (!*paramok)
        return T{};
    T v = base(p, paramok);
    if (!*paramok)
        return T{};
    if (v < minval || v > maxval)
        return fail<T>(paramok);
    return v;
}

template <typename T>
bool inList(T value, const T *list, unsigned count) {
    // A null list or a count of 0 matches nothing, so the list parsers then fail for any value.
    if (list == nullptr)
        return false;
    for (unsigned i = 0; i < count; i++)
        if (list[i] == value)
            return true;
    return false;
}

template <typename T, typename Base>
T inListCheck(zv_at_param_t *p, const T *list, unsigned count, bool *paramok, Base base) {
    if (!*paramok)
        return T{};
    T v = base(p, paramok);
    if (!*paramok)
        return T{};
    if (!inList(v, list, count))
        return fail<T>(paramok);
    return v;
}

// Only the ASCII letters are folded, whatever the locale; other bytes must be equal. A shorter
// text differs at its closing zero, so a prefix is not a match.
bool asciiEqualNoCase(const char *a, const char *b) {
    for (;; a++, b++) {
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb + 32);
        if (ca != cb)
            return false;
        if (ca == 0)
            return true;
    }
}

// Decodes `2 * len` hex digits of a raw parameter in place.
bool hexDecodeExact(zv_at_param_t *p, unsigned len) {
    // The length is tested before decoding because decoding overwrites the digits. A wrong length
    // thus leaves the parameter as it was.
    if (!isRaw(p) || p->length != 2u * len)
        return false;
    return zorv_atParamHexDataParse(p);
}

} // namespace

extern "C" {

int zorv_atParamHex2Num(uint8_t c) { return Chr2Num(char(c)); }

// A null pointer counts as empty, so a slot that was never filled can be passed straight to the
// default variants. An empty quoted string is not empty in this sense.
bool zorv_atParamIsEmpty(const zv_at_param_t *param) { return param == nullptr || param->type == ZORV_AT_PARAM_EMPTY; }

// Works on RAW text only and may remove all of it. The type stays RAW even at length 0, so
// zorv_atParamIsEmpty still returns false afterwards.
bool zorv_atParamTrimTail(zv_at_param_t *param, unsigned length) {
    if (!isRaw(param) || param->length < length)
        return false;
    param->length = static_cast<uint16_t>(param->length - length);
    param->value[param->length] = 0;
    return true;
}

bool zorv_atParamStrFromRaw(zv_at_param_t *param, bool *paramok) {
    if (!*paramok)
        return false;
    // The minimum of 2 keeps a lone quote from serving as both the opening and the closing one.
    // Unquoted text is refused, and so is a parameter decoded before.
    if (!isRaw(param) || param->length < 2 || param->value[0] != '"' || param->value[param->length - 1] != '"') {
        *paramok = false;
        return false;
    }
    char *v = param->value;
    const unsigned end = param->length - 1u; // index of the closing quote
    unsigned out = 0;
    // Decoding in place works because out stays behind i. The raw text "a\41b" becomes aAb with
    // length 3: the backslash and its two hex digits shrink to one byte. A backslash without two
    // hex digits behind it is kept as it stands.
    for (unsigned i = 1; i < end; i++) {
        // Both escape digits must lie before the closing quote.
        if (v[i] == '\\' && i + 2 < end) {
            int hi = zorv_atParamHex2Num(static_cast<uint8_t>(v[i + 1]));
            int lo = zorv_atParamHex2Num(static_cast<uint8_t>(v[i + 2]));
            if (hi >= 0 && lo >= 0) {
                v[out++] = static_cast<char>((hi << 4) | lo);
                i += 2;
                continue;
            }
        }
        v[out++] = v[i];
    }
    // An escape of \00 puts a zero byte inside the text. length still counts it, while C string
    // functions stop there.
    v[out] = 0;
    param->length = static_cast<uint16_t>(out);
    param->type = ZORV_AT_PARAM_DECODED;
    return true;
}

bool zorv_atParamHexDataParse(zv_at_param_t *param) {
    if (param == nullptr || param->value == nullptr)
        return false;
    // Already decoded counts as done, whether it came from hex digits or from a string, so callers
    // that need a certain size must compare length themselves. This function has no flag and
    // reports only by its result.
    if (param->type == ZORV_AT_PARAM_DECODED)
        return true;
    if (param->type != ZORV_AT_PARAM_RAW || (param->length & 1u) != 0)
        return false;
    // All digits are checked before the first write, so a bad digit leaves the text intact and
    // still RAW.
    for (unsigned i = 0; i < param->length; i++)
        if (zorv_atParamHex2Num(static_cast<uint8_t>(param->value[i])) < 0)
            return false;
    unsigned n = param->length / 2u;
    // Byte i is written only after digits 2i and 2i + 1 were read, so no unread digit is
    // overwritten. 1A2b becomes the bytes 0x1A and 0x2B with length 2.
    for (unsigned i = 0; i < n; i++) {
        int hi = zorv_atParamHex2Num(static_cast<uint8_t>(param->value[2 * i]));
        int lo = zorv_atParamHex2Num(static_cast<uint8_t>(param->value[2 * i + 1]));
        param->value[i] = static_cast<char>((hi << 4) | lo);
    }
    param->value[n] = 0;
    param->length = static_cast<uint16_t>(n);
    param->type = ZORV_AT_PARAM_DECODED;
    return true;
}

bool zorv_IsUintInList(uint32_t value, const uint32_t *list, unsigned count) { return inList(value, list, count); }
bool zorv_IsIntInList(int32_t value, const int32_t *list, unsigned count) { return inList(value, list, count); }
bool zorv_IsUint64InList(uint64_t value, const uint64_t *list, unsigned count) { return inList(value, list, count); }
bool zorv_IsInt64InList(int64_t value, const int64_t *list, unsigned count) { return inList(value, list, count); }

// ---- 32-bit unsigned ----
uint32_t zorv_atParamUint(zv_at_param_t *param, bool *paramok) {
    if (!*paramok)
        return 0;
    Number n;
    // Any minus sign is refused, even in -0. The largest accepted text is 4294967295.
    if (!readNumber(param, 10, &n) || n.negative || n.magnitude > UINT32_MAX)
        return fail<uint32_t>(paramok);
    return static_cast<uint32_t>(n.magnitude);
}
uint32_t zorv_atParamDefUint(zv_at_param_t *param, uint32_t defval, bool *paramok) {
    // An empty parameter gives the default without touching the flag, even when an earlier
    // parameter has already failed.
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamUint(param, paramok);
}
uint32_t zorv_atParamUintInRange(zv_at_param_t *param, uint32_t minval, uint32_t maxval, bool *paramok) {
    return inRange<uint32_t>(param, minval, maxval, paramok, zorv_atParamUint);
}
uint32_t zorv_atParamDefUintInRange(zv_at_param_t *param, uint32_t defval, uint32_t minval, uint32_t maxval,
                                    bool *paramok) {
    // The default is not checked against the range, so a value outside it can mark a parameter
    // that was left out.
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamUintInRange(param, minval, maxval, paramok);
}
uint32_t zorv_atParamUintInList(zv_at_param_t *param, const uint32_t *list, unsigned count, bool *paramok) {
    return inListCheck<uint32_t>(param, list, count, paramok, zorv_atParamUint);
}
uint32_t zorv_atParamDefUintInList(zv_at_param_t *param, uint32_t defval, const uint32_t *list, unsigned count,
                                   bool *paramok) {
    // Here too the default need not be one of the list's values.
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamUintInList(param, list, count, paramok);
}

// ---- 32-bit signed ----
int32_t zorv_atParamInt(zv_at_param_t *param, bool *paramok) {
    if (!*paramok)
        return 0;
    int64_t v = 0;
    // The limit is the positive maximum; readSigned itself allows one more on the negative side.
    if (!readSigned(param, 10, INT32_MAX, &v))
        return fail<int32_t>(paramok);
    return static_cast<int32_t>(v);
}
int32_t zorv_atParamDefInt(zv_at_param_t *param, int32_t defval, bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamInt(param, paramok);
}
int32_t zorv_atParamIntInRange(zv_at_param_t *param, int32_t minval, int32_t maxval, bool *paramok) {
    return inRange<int32_t>(param, minval, maxval, paramok, zorv_atParamInt);
}
int32_t zorv_atParamDefIntInRange(zv_at_param_t *param, int32_t defval, int32_t minval, int32_t maxval,
                                  bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamIntInRange(param, minval, maxval, paramok);
}
int32_t zorv_atParamIntInList(zv_at_param_t *param, const int32_t *list, unsigned count, bool *paramok) {
    return inListCheck<int32_t>(param, list, count, paramok, zorv_atParamInt);
}
int32_t zorv_atParamDefIntInList(zv_at_param_t *param, int32_t defval, const int32_t *list, unsigned count,
                                 bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamIntInList(param, list, count, paramok);
}

// ---- 64-bit unsigned ----
uint64_t zorv_atParamUint64(zv_at_param_t *param, bool *paramok) {
    if (!*paramok)
        return 0;
    // Negation wraps modulo 2 to the power of 64, so -5 gives 18446744073709551611. Unlike the
    // 32-bit parser, this one accepts a minus sign.
    Number n;
    if (!readNumber(param, 10, &n))
        return fail<uint64_t>(paramok);
    // As the standard unsigned conversion: "-1" is the largest value.
    return n.negative ? 0 - n.magnitude : n.magnitude;
}
uint64_t zorv_atParamDefUint64(zv_at_param_t *param, uint64_t defval, bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamUint64(param, paramok);
}
uint64_t zorv_atParamUint64InRange(zv_at_param_t *param, uint64_t minval, uint64_t maxval, bool *paramok) {
    // A text with a minus sign has wrapped to the top of the range before the bounds are compared,
    // so an ordinary maxval refuses it.
    return inRange<uint64_t>(param, minval, maxval, paramok, zorv_atParamUint64);
}
uint64_t zorv_atParamDefUint64InRange(zv_at_param_t *param, uint64_t defval, uint64_t minval, uint64_t maxval,
                                      bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamUint64InRange(param, minval, maxval, paramok);
}
uint64_t zorv_atParamUint64InList(zv_at_param_t *param, const uint64_t *list, unsigned count, bool *paramok) {
    return inListCheck<uint64_t>(param, list, count, paramok, zorv_atParamUint64);
}
uint64_t zorv_atParamDefUint64InList(zv_at_param_t *param, uint64_t defval, const uint64_t *list, unsigned count,
                                     bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamUint64InList(param, list, count, paramok);
}

// ---- 64-bit signed ----
int64_t zorv_atParamInt64(zv_at_param_t *param, bool *paramok) {
    if (!*paramok)
        return 0;
    int64_t v = 0;
    // Accepts from -9223372036854775808 to 9223372036854775807.
    if (!readSigned(param, 10, INT64_MAX, &v))
        return fail<int64_t>(paramok);
    return v;
}
int64_t zorv_atParamDefInt64(zv_at_param_t *param, int64_t defval, bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamInt64(param, paramok);
}
int64_t zorv_atParamInt64InRange(zv_at_param_t *param, int64_t minval, int64_t maxval, bool *paramok) {
    return inRange<int64_t>(param, minval, maxval, paramok, zorv_atParamInt64);
}
int64_t zorv_atParamDefInt64InRange(zv_at_param_t *param, int64_t defval, int64_t minval, int64_t maxval,
                                    bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamInt64InRange(param, minval, maxval, paramok);
}
int64_t zorv_atParamInt64InList(zv_at_param_t *param, const int64_t *list, unsigned count, bool *paramok) {
    return inListCheck<int64_t>(param, list, count, paramok, zorv_atParamInt64);
}
int64_t zorv_atParamDefInt64InList(zv_at_param_t *param, int64_t defval, const int64_t *list, unsigned count,
                                   bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamInt64InList(param, list, count, paramok);
}

int64_t zorv_atParamHexInt64(zv_at_param_t *param, bool *paramok) {
    if (!*paramok)
        return 0;
    int64_t v = 0;
    // 7F and 0x7F both give 127. Sixteen digits F are refused as above the signed maximum; they
    // are not read as -1.
    if (!readSigned(param, 16, INT64_MAX, &v))
        return fail<int64_t>(paramok);
    return v;
}
int64_t zorv_atParamHexInt64InRange(zv_at_param_t *param, int64_t minval, int64_t maxval, bool *paramok) {
    return inRange<int64_t>(param, minval, maxval, paramok, zorv_atParamHexInt64);
}

// ---- strings and bytes ----
const char *zorv_atParamStr(zv_at_param_t *param, bool *paramok) {
    if (!*paramok)
        return failText(paramok);
    // This test allows repeated calls: the quotes are gone after the first one, and decoding again
    // would fail. The result points into the parameter's own memory and is valid only as long as
    // the parameter.
    if (isDecoded(param))
        return param->value;
    if (isRaw(param) && zorv_atParamStrFromRaw(param, paramok))
        return param->value;
    return failText(paramok);
}
const char *zorv_atParamDefStr(zv_at_param_t *param, const char *defval, bool *paramok) {
    // defval is handed back as it is, so it may be null if the handler tests for that.
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamStr(param, paramok);
}
const char *zorv_atParamOptStr(zv_at_param_t *param, bool *paramok) {
    // A left-out parameter gives the empty text and keeps the flag true, while one that is present
    // must be a valid quoted string.
    if (zorv_atParamIsEmpty(param)) {
        if (!*paramok)
            return failText(paramok);
        gEmptyText[0] = 0;
        return gEmptyText;
    }
    return zorv_atParamStr(param, paramok);
}
uint32_t zorv_atParamUintByStrMap(zv_at_param_t *param, const zorv_ValueStrMap_t *svmap, bool *paramok) {
    const char *s = zorv_atParamStr(param, paramok);
    if (!*paramok)
        return 0;
    // The map ends at the entry with a null str, and the first match wins. A null map matches
    // nothing and fails.
    for (const zorv_ValueStrMap_t *m = svmap; m != nullptr && m->str != nullptr; m++)
        if (asciiEqualNoCase(m->str, s))
            return m->value;
    return fail<uint32_t>(paramok);
}
uint32_t zorv_atParamDefUintByStrMap(zv_at_param_t *param, uint32_t defval, const zorv_ValueStrMap_t *svmap,
                                     bool *paramok) {
    return zorv_atParamIsEmpty(param) ? defval : zorv_atParamUintByStrMap(param, svmap, paramok);
}
const char *zorv_atParamRawText(zv_at_param_t *param, bool *paramok) {
    // The text comes with its quotes and escapes. It must be asked for before zorv_atParamStr or a
    // hex parser has decoded the parameter.
    if (!*paramok || !isRaw(param))
        return failText(paramok);
    return param->value;
}
// The callers read exactly `len` bytes: a parameter decoded earlier (by
// another length, or as a string whose escapes shortened it) is accepted only
// when it holds that many.
const void *zorv_atParamHexRawText(zv_at_param_t *param, unsigned len, bool *paramok) {
    if (!*paramok)
        return failText(paramok);
    if (isDecoded(param))
        return param->length == len ? param->value : failText(paramok);
    // Exactly 2 * len digits are required: for len 4 the text 01020304 passes and 010203 fails.
    if (!hexDecodeExact(param, len))
        return failText(paramok);
    return param->value;
}
const void *zorv_atParamHexData(zv_at_param_t *param, unsigned len, bool *paramok) {
    if (!*paramok)
        return failText(paramok);
    if (isDecoded(param))
        return param->length == len ? param->value : failText(paramok);
    // A quoted parameter supplies the bytes themselves instead of hex digits: for len 4, "abcd" in
    // quotes has 6 raw characters. The leading quote tells the forms apart, which length alone
    // cannot do for len 2, where both take 4. Escapes shorten the result, so the length is
    // compared again after decoding.
    if (isRaw(param) && param->value[0] == '"' && param->length == len + 2u) {
        const char *text = zorv_atParamStr(param, paramok);
        return *paramok && param->length == len ? text : failText(paramok);
    }
    if (!hexDecodeExact(param, len))
        return failText(paramok);
    return param->value;
}

} // extern "C"
