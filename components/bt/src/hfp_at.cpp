/* The hands-free profile's AT lines: how a received line is classified and
 * cut into arguments, which table row it names, and the readers of the
 * values a peer sends (indicator lists and values, caller id, dial
 * strings, call list entries). Pure functions over NUL-terminated text:
 * every field read is bounded by the text and by the field it fills. */
#include <string.h>

#include "bt_hfp.h"
#include "hfp_internal.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char *const kIndicatorNames[HFP_INDICATOR_COUNT] = {"service", "call",   "callsetup", "callheld",
                                                          "battchg", "signal", "roam"};

/* Copies [from, to) into `out` (room for `room` bytes with the
 * terminator); false when it does not fit. */
bool copyField(const char *from, const char *to, char *out, size_t room)
{
    const size_t n = size_t(to - from);
    if (n + 1 > room)
        return false;
    memcpy(out, from, n);
    out[n] = 0;
    return true;
}

/* The end of a field: the first of `stops` or the end of the text. */
const char *fieldEnd(const char *p, const char *stops)
{
    while (*p != 0 && strchr(stops, *p) == nullptr)
        p++;
    return p;
}

} // namespace

namespace bt::hfp {

const AtRow kAtTable[kAtRows] = {
    {HFP_CMD_OK, "OK"},       {HFP_CMD_ERROR, "ERROR"}, {HFP_CMD_BRSF, "BRSF"},       {HFP_CMD_CIND, "CIND"},
    {HFP_CMD_CMER, "CMER"},   {HFP_CMD_CHLD, "CHLD"},   {HFP_CMD_CCWA, "CCWA"},       {HFP_CMD_CLIP, "CLIP"},
    {HFP_CMD_ATA, "ATA"},     {HFP_CMD_CHUP, "AT+CHUP"}, {HFP_CMD_ATD, "ATD"},        {HFP_CMD_BLDN, "AT+BLDN"},
    {HFP_CMD_RING, "RING"},   {HFP_CMD_CIEV, "CIEV"},   {HFP_CMD_VGS, "VGS"},         {HFP_CMD_VGM, "VGM"},
    {HFP_CMD_BTRH, "BTRH"},   {HFP_CMD_BVRA, "BVRA"},   {HFP_CMD_CLCC, "CLCC"},
};

const char *rowText(UINT8 index)
{
    for (const AtRow &r : kAtTable)
        if (r.index == index)
            return r.cmd;
    return nullptr;
}

} // namespace bt::hfp

using bt::hfp::kAtTable;

extern "C" void hfp_at_classify(char *text, hfp_at_line_t *line)
{
    line->argc = 1;
    line->argv[0] = text;
    line->argv[1] = nullptr;
    if (strstr(text, "\r\n") != nullptr) {
        /* A result from the gateway. */
        if (strstr(text, "OK") != nullptr || strstr(text, "ERROR") != nullptr) {
            line->type = HFP_AT_FINAL;
            return;
        }
        char *cut = strchr(text, ':');
        if (cut == nullptr)
            cut = strchr(text, '=');
        if (cut == nullptr) {
            line->type = HFP_AT_PLAIN;
            return;
        }
        const char sep = *cut;
        *cut = 0;
        char *value = cut + 1;
        if (char *next = strchr(value, sep))
            *next = 0;
        line->argv[1] = value;
        line->argc = 2;
        line->type = HFP_AT_RESULT;
        return;
    }
    /* A command from the hands-free unit. */
    if (char *test = strstr(text, "=?")) {
        *test = 0;
        line->type = HFP_AT_TEST;
    } else if (char *read = strchr(text, '?')) {
        *read = 0;
        line->type = HFP_AT_READ;
    } else if (char *set = strchr(text, '=')) {
        *set = 0;
        line->argv[1] = set + 1;
        line->argc = 2;
        line->type = HFP_AT_SET;
    } else {
        line->type = HFP_AT_PLAIN;
    }
}

extern "C" int hfp_at_find_row(const char *arg)
{
    if (arg == nullptr)
        return -1;
    for (const auto &r : kAtTable)
        if (strstr(arg, r.cmd) != nullptr)
            return r.index;
    return -1;
}

extern "C" UINT32 hfp_at_number(const char *text, UINT32 max)
{
    if (text == nullptr)
        return 0;
    while (isBlank(*text))
        text++;
    uint64_t v = 0;
    for (; isDigit(*text); text++) {
        v = v * 10 + UINT32(*text - '0');
        if (v > max)
            v = uint64_t(max) + 1; /* stays above max whatever follows */
    }
    return v > max ? max : UINT32(v);
}

extern "C" UINT8 hfp_at_parse_cind_names(const char *text, hfp_indicator_t *ind)
{
    for (UINT8 i = 0; i < HFP_INDICATOR_COUNT; i++)
        ind[i] = {0, 0};
    UINT8 position = 0;
    /* The pieces between double quotes are the names; every name takes a
     * position, so that the gateway's positions stay its own even when it
     * lists an indicator this side does not know (identifier 0). */
    const char *p = strchr(text, '"');
    while (p != nullptr && position < HFP_INDICATOR_COUNT) {
        const char *name = p + 1;
        const char *close = strchr(name, '"');
        if (close == nullptr)
            break;
        UINT8 id = 0;
        for (UINT8 k = 0; k < HFP_INDICATOR_COUNT; k++) {
            const size_t n = strlen(kIndicatorNames[k]);
            if (size_t(close - name) == n && memcmp(name, kIndicatorNames[k], n) == 0)
                id = UINT8(k + 1);
        }
        ind[position++].index = id;
        p = strchr(close + 1, '"');
    }
    return position;
}

extern "C" UINT8 hfp_at_parse_cind_values(const char *text, UINT8 *values)
{
    UINT8 n = 0;
    const char *p = text;
    while (n < HFP_INDICATOR_COUNT) {
        while (isBlank(*p))
            p++;
        if (!isDigit(*p))
            break;
        values[n++] = UINT8(hfp_at_number(p, 255));
        while (isDigit(*p))
            p++;
        while (isBlank(*p))
            p++;
        if (*p != ',')
            break;
        p++;
    }
    return n;
}

extern "C" int hfp_at_parse_clip(const char *text, char *number, UINT8 *type)
{
    /* +CLIP: "<number>",<type>[,...]: the number between the quotes (it
     * may be empty: withheld), the type after the next comma. */
    const char *open = strchr(text, '"');
    const char *after;
    if (open != nullptr) {
        const char *close = strchr(open + 1, '"');
        if (close == nullptr || !copyField(open + 1, close, number, HFP_PHONE_NUM_SIZE))
            return -1;
        after = close + 1;
    } else {
        while (isBlank(*text))
            text++;
        const char *end = fieldEnd(text, ",\r\n");
        if (!copyField(text, end, number, HFP_PHONE_NUM_SIZE))
            return -1;
        after = end;
    }
    after = fieldEnd(after, ",");
    *type = *after == ',' ? UINT8(hfp_at_number(after + 1, 255)) : 0;
    return 0;
}

extern "C" int hfp_at_parse_dial(const char *text, char *number, UINT8 *call)
{
    const char *atd = strstr(text, "ATD");
    if (atd == nullptr)
        return -1;
    const char *from = atd + 3;
    *call = HF_CALL_NUM;
    if (strchr(text, '>') != nullptr) {
        if (*from != '>')
            return -1;
        from++;
        *call = HF_CALL_MEM;
    }
    const char *end = fieldEnd(from, ";\r\n");
    if (end == from || !copyField(from, end, number, HFP_DIAL_NUM_MAX + 1))
        return -1;
    /* Dial-string characters only: digits, the keypad's * # + and A-D,
     * and the pause and wait marks. */
    for (const char *p = number; *p != 0; p++) {
        if (!isDigit(*p) && strchr("*#+ABCDabcdPpWw,", *p) == nullptr)
            return -1;
    }
    return 0;
}

extern "C" int hfp_at_parse_clcc(const char *text, hfp_call_entry_t *entry)
{
    memset(entry, 0, sizeof(*entry));
    const char *p = text;
    if (const char *blank = strchr(text, ' '))
        p = blank + 1;
    UINT8 *fields[5] = {&entry->index, &entry->dir, &entry->status, &entry->mode, &entry->mpty};
    for (int i = 0; i < 5; i++) {
        while (isBlank(*p))
            p++;
        if (!isDigit(*p))
            return -1;
        *fields[i] = UINT8(hfp_at_number(p, 255));
        p = fieldEnd(p, ",");
        if (*p == ',')
            p++;
        else
            return i == 4 ? 0 : -1;
    }
    const char *open = strchr(p, '"');
    if (open == nullptr)
        return 0;
    const char *close = strchr(open + 1, '"');
    if (close == nullptr || !copyField(open + 1, close, entry->number, HFP_PHONE_NUM_SIZE))
        return -1;
    p = fieldEnd(close + 1, ",");
    if (*p == ',')
        entry->type = UINT8(hfp_at_number(p + 1, 255));
    return 0;
}
