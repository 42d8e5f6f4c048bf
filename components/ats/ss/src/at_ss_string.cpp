// Supplementary-service control strings dialled with ATD (3GPP TS 22.030):
// whether a dial string is one, its fields, and the request it sends to the
// modem. The request goes out without waiting: its answer is not reported.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'S')

#include <stdlib.h>
#include <string.h>

#include "ats_ss.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_dial_string.h"

// Recognising and sending are separate steps. AT_IsSSString only classifies a dial string, after
// AT_IsCCString has ruled out calls. AT_SS_Adaption_ParseStringREQ takes the operation from the
// leading * and # characters, lets BreaktItUp split the rest into offsets, looks the service code
// up in the table and passes the fields to the forwarding, waiting or barring sender, or sends a
// plain query itself. The parser reports recognition only: a refusal by the modem interface ends
// in the trace. Apart from constant tables, nothing is kept between calls.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

struct ATCodeToSsCode {
    const char *mmi;
    uint8_t ss;
};

// In search order.
constexpr ATCodeToSsCode ssATCodeToSsCode[] = {
    {"30", SS_CLIP},   {"31", SS_CLIR},   {"76", SS_COLP},     {"77", SS_COLR},
    {"300", SS_CNAP},  {"21", SS_CFU},    {"67", SS_CFB},      {"61", SS_CFNRY},
    {"62", SS_CFNRC},  {"002", SS_ALLFORWARDINGSS},            {"004", SS_ALLCONDFORWARDINGSS},
    {"43", SS_CW},     {"33", SS_BAOC},   {"331", SS_BOIC},    {"332", SS_BOICEXHC},
    {"35", SS_BAIC},   {"351", SS_BICROAM}, {"330", SS_ALLBARRINGSS}, {"353", SS_BARRINGOFINCOMINGCALLS},
};

// Class sent when no basic service was dialled, or when the dialled one is not accepted by
// ValidMmiBsCode.
constexpr uint8_t kDefaultClass = 11;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isForwarding(uint8_t ss)
{
    return ss == SS_CFU || ss == SS_CFB || ss == SS_CFNRY || ss == SS_CFNRC || ss == SS_ALLFORWARDINGSS ||
           ss == SS_ALLCONDFORWARDINGSS;
}

// Relies on atSsBarringFacility returning 0 for codes that are not barring services, so a new
// barring code has to be added there to be routed as one.
bool isBarring(uint8_t ss) { return atSsBarringFacility(ss) != 0; }

// One parsed field as text (at most `max` characters).
struct Field {
    char text[48];
    uint8_t len;
};

// Copies a field out of the dial string because the fields there are not NUL-terminated. The
// zeroed buffer and the limit of 47 characters guarantee the terminator; an absent field gives
// length 0.
Field fieldOf(const char *input, const SSParsedParameters &p, unsigned i)
{
    Field f = {};
    if (i < 5 && p.parmLen[i] > 0) {
        f.len = p.parmLen[i] < sizeof f.text - 1 ? p.parmLen[i] : uint8_t(sizeof f.text - 1);
        memcpy(f.text, input + p.parmStart[i], f.len);
    }
    return f;
}

struct BasicService {
    bool present;
    uint8_t code;
};

// An empty field and an invalid one such as "14" both come back as not present, so neither stops
// the request.
BasicService basicServiceOf(const Field &f)
{
    BasicService bs = {false, 0};
    if (f.len > 0)
        bs.present = ValidMmiBsCode(f.text, f.len, &bs.code);
    return bs;
}

uint8_t forwardingReason(uint8_t ss)
{
    switch (ss) {
    case SS_CFU:
        return 0;
    case SS_CFB:
        return 1;
    case SS_CFNRY:
        return 2;
    case SS_CFNRC:
        return 3;
    case SS_ALLFORWARDINGSS:
        return 4;
    // Of the forwarding codes only SS_ALLCONDFORWARDINGSS gets here, since the parser calls the
    // sender just for codes that pass isForwarding.
    default:
        return 5;
    }
}

// The return code goes no further than this trace, so a refused request still counts as a
// recognised string.
void traceRefusal(const char *what, uint32_t rc)
{
    if (rc != 0)
        ZV_LOG("%s refused 0x%x", what, (unsigned)rc);
}

void ADP_SS_SetCallForward(uint8_t op, uint8_t code, bool bsPresent, uint8_t bs, bool timePresent, uint8_t time,
                           uint8_t numberLength, const char *number, uint16_t uti, uint8_t sim)
{
    // The three tests that follow can replace even a dialled class with 0, depending on service
    // and operation. For "*#21*11#" the class starts as 11 and ends as 0, because a CFU query is
    // neither a registration nor an erasure.
    uint8_t cls = bsPresent ? bs : kDefaultClass;
    if (code == SS_CFU && op != SS_OP_REGISTERSS && op != SS_OP_ERASESS)
        cls = 0;
    if (code == SS_CFB && op != SS_OP_INTERROGATESS && op != SS_OP_REGISTERSS)
        cls = 0;
    if (code == SS_CFNRC && op != SS_OP_DEACTIVATESS)
        cls = 0;
    const uint8_t reason = forwardingReason(code);
    // A query needs only reason and class, so it leaves before the settings record is built.
    if (op == SS_OP_INTERROGATESS)
        return traceRefusal("cf query", CFW_SsQueryCallForwarding(reason, cls, uti, CFW_SIM_ID(sim)));
    CFW_SS_SET_CALLFORWARDING_INFO info = {};
    info.nReason = reason;
    info.nClass = cls;
    if (op == SS_OP_DEACTIVATESS) {
        info.nMode = 0;
    } else if (op == SS_OP_ERASESS) {
        info.nMode = 4;
    } else {
        // Registration and activation share this mode, and only they carry a number.
        info.nMode = 3;
        // A leading + is moved into the number type and not encoded as a digit: "+4912345" becomes
        // seven digits with type 145, while "4912345" keeps type 129.
        bool international = numberLength > 0 && number[0] == '+';
        const char *digits = international ? number + 1 : number;
        const unsigned n = international ? numberLength - 1u : numberLength;
        if (n > 0) {
            // BCD packs two digits into a byte. The check has to come before the conversion, which
            // writes straight into the record.
            if (n > 2 * sizeof info.nNumber.pDialNumber)
                return ZV_LOG("cf number too long");
            const int bytes = cfwDialStringToBcd(digits, n, info.nNumber.pDialNumber);
            if (bytes < 0)
                return ZV_LOG("cf number not dialable");
            info.nNumber.nDialNumberSize = uint8_t(bytes);
        }
        info.nNumber.nType = international ? 145 : 129;
        if (timePresent)
            info.nTime = time;
    }
    traceRefusal("cf set", CFW_SsSetCallForwarding(&info, uti, CFW_SIM_ID(sim)));
}

// Erasing and deactivating both switch waiting off with 0; registering and activating both switch
// it on with 1.
void ADP_SS_SetCallWaiting(uint8_t op, bool bsPresent, uint8_t bs, uint16_t uti, uint8_t sim)
{
    const uint8_t cls = bsPresent ? bs : kDefaultClass;
    if (op == SS_OP_ERASESS || op == SS_OP_DEACTIVATESS)
        traceRefusal("cw set", CFW_SsSetCallWaiting(0, cls, uti, CFW_SIM_ID(sim)));
    else if (op == SS_OP_INTERROGATESS)
        traceRefusal("cw query", CFW_SsQueryCallWaiting(cls, uti, CFW_SIM_ID(sim)));
    else
        traceRefusal("cw set", CFW_SsSetCallWaiting(1, cls, uti, CFW_SIM_ID(sim)));
}

void ADP_SS_SetCallBarring(uint8_t op, uint8_t code, bool bsPresent, uint8_t bs, uint8_t passwordLength,
                           const char *password, uint16_t uti, uint8_t sim)
{
    const uint16_t fac = atSsBarringFacility(code);
    const uint8_t cls = bsPresent ? bs : kDefaultClass;
    if (op == SS_OP_INTERROGATESS)
        return traceRefusal("cb query", CFW_SsQueryFacilityLock(fac, cls, uti, CFW_SIM_ID(sim)));
    const uint8_t mode = (op == SS_OP_ERASESS || op == SS_OP_DEACTIVATESS) ? 0 : 1;
    uint8_t pwd[4] = {};
    // pwd holds four bytes, so passwordLength must not exceed 4. CopySubString ensures that for
    // the one caller.
    memcpy(pwd, password, passwordLength);
    // The password is never traced.
    traceRefusal("cb set", CFW_SsSetFacilityLock(fac, pwd, passwordLength, cls, mode, uti, CFW_SIM_ID(sim)));
}

} // namespace

extern "C" {

// Packs the two letters with the first in the high byte: 'A' and 'O' give 0x414F. Zero cannot be
// mistaken for a pair of letters, so isBarring can use it as "not a barring service".
uint16_t atSsBarringFacility(uint8_t ss)
{
    auto code = [](char a, char b) { return uint16_t(uint8_t(a) << 8 | uint8_t(b)); };
    switch (ss) {
    case SS_ALLBARRINGSS:
        return code('A', 'B');
    case SS_BAOC:
        return code('A', 'O');
    case SS_BOIC:
        return code('O', 'I');
    case SS_BOICEXHC:
        return code('O', 'X');
    case SS_BARRINGOFINCOMINGCALLS:
        return code('A', 'C');
    case SS_BAIC:
        return code('A', 'I');
    case SS_BICROAM:
        return code('I', 'R');
    default:
        return 0;
    }
}

// Decides by the first and last characters, then checks those between. "123p45" is a call, and so
// is "12#", while "*99#" is not because it starts with * and ends with #. A string starting with #
// is a call only if it does not also end with one.
bool AT_IsCCString(const char *text)
{
    const size_t n = text != nullptr ? strlen(text) : 0;
    if (n == 0)
        return false;
    const char first = text[0], last = text[n - 1];
    if (first == '#')
        return last != '#';
    if (first == '+' || isDigit(first) || (first == '*' && last != '#')) {
        // The last character is left unchecked, so a closing letter as in "12i" passes.
        for (size_t i = 1; i + 1 < n; i++) {
            const char c = text[i];
            if (!isDigit(c) && strchr("*#PpWw", c) == nullptr)
                return false;
        }
        return true;
    }
    return false;
}

// Running out of memory and a failed query give the same false as finding no matching call;
// *record is then left untouched.
bool AT_GetCallInfo(CFW_CC_CURRENT_CALL_INFO *record, uint8_t status, uint8_t sim)
{
    auto *calls = static_cast<CFW_CC_CURRENT_CALL_INFO *>(calloc(7, sizeof(CFW_CC_CURRENT_CALL_INFO)));
    if (calls == nullptr)
        return false;
    uint8_t count = 0;
    bool found = false;
    if (CFW_CcGetCurrentCall(calls, &count, CFW_SIM_ID(sim)) == 0) {
        // Bounded by the array size as well as by the reported count, so a larger count cannot
        // lead past the seven records.
        for (uint8_t i = 0; i < count && i < 7 && !found; i++) {
            if (calls[i].status == status) {
                *record = calls[i];
                found = true;
            }
        }
    }
    free(calls);
    return found;
}

bool AT_IsSSString(const char *text, uint8_t sim)
{
    // The call test comes first and wins: "12" is refused here and does not reach the short-string
    // rule below.
    if (text == nullptr || AT_IsCCString(text))
        return false;
    const size_t n = strlen(text);
    // The closing # must follow something other than # or *, so "*#21#" qualifies and "##" does
    // not. The length test comes first because text[n - 2] needs two characters.
    const bool hashEnd = n >= 2 && text[n - 1] == '#' && text[n - 2] != '#' && text[n - 2] != '*';
    // From five characters on, the ending alone decides; shorter strings such as "*99#" must also
    // start with * or #.
    if (n > 4 && hashEnd)
        return true;
    if ((text[0] == '*' || text[0] == '#') && hashEnd)
        return true;
    if (n == 1 || n == 2) {
        CFW_CC_CURRENT_CALL_INFO call;
        if (AT_GetCallInfo(&call, 0, sim))
            return true;
        return text[0] != '1';
    }
    return false;
}

// Records offsets into text and copies nothing, so text must outlive the result. With position 2,
// "**61*+4912345*11#" gives field 0 start 2 length 2, field 1 start 5 length 8 and field 2 start
// 14 length 2. The result is true for every input, and parsed->type is left to the caller.
bool BreaktItUp(const char *text, uint8_t length, uint8_t position, SSParsedParameters *parsed)
{
    for (unsigned i = 0; i < 5; i++)
        parsed->parmStart[i] = parsed->parmLen[i] = 0;
    unsigned field = 0;
    parsed->parmStart[0] = position;
    for (unsigned i = position; i < length; i++) {
        if (text[i] == '#')
            return true;
        if (text[i] == '*') {
            // A fifth separator ends the split, because only five fields have room; the rest of
            // the string is ignored.
            if (++field >= 5)
                return true;
            // After a trailing * this start equals the length of the text, so a start means
            // something only when its field length is above zero.
            parsed->parmStart[field] = uint8_t(i + 1);
            continue;
        }
        parsed->parmLen[field]++;
    }
    return true;
}

// Accepts one or two digits with the value 0, 10 to 13, 16 to 25 or 29. *out is written only on
// success, so callers must preset it or check the result.
bool ValidMmiBsCode(const char *text, uint8_t length, uint8_t *out)
{
    if (length == 0 || length > 2)
        return false;
    unsigned v = 0;
    for (uint8_t i = 0; i < length; i++) {
        if (!isDigit(text[i]))
            return false;
        v = v * 10 + unsigned(text[i] - '0');
    }
    const bool valid = v == 0 || (v >= 10 && v <= 13) || (v >= 16 && v <= 25) || v == 29;
    if (valid)
        *out = uint8_t(v);
    return valid;
}

// Cuts to four characters, so "12345" becomes "1234"; out needs room for five bytes with the NUL.
void CopySubString(const char *text, uint8_t length, char *out, uint8_t *outLength)
{
    const uint8_t n = length > 4 ? 4 : length;
    memcpy(out, text, n);
    out[n] = '\0';
    *outLength = n;
}

bool AT_SS_Adaption_ParseStringREQ(at_ss_parsing_string_req_struct *req, uint16_t uti, uint8_t sim)
{
    const char *in = req->input;
    uint8_t n = 0;
    // Three limits apply, whichever comes first: the stated length, the buffer size and a NUL. A
    // length field larger than the buffer therefore does no harm.
    while (n < req->length && n < sizeof req->input && in[n] != '\0')
        n++;
    if (n <= 2 || (in[0] != '*' && in[0] != '#'))
        return false; // a USSD-form string: not served
    // A digit must follow a prefix of one or two characters. The index 2 is valid because shorter
    // strings have already left.
    if (!isDigit(in[1]) && !isDigit(in[2]))
        return false;
    SSOpType type;
    uint8_t prefix;
    if (in[0] == '*' && in[1] == '*') {
        type = SSMMI_STARSTAR, prefix = 2;
    } else if (in[0] == '*' && in[1] == '#') {
        type = SSMMI_STARHASH, prefix = 2;
    } else if (in[0] == '#' && in[1] == '#') {
        type = SSMMI_HASHHASH, prefix = 2;
    } else {
        type = in[0] == '*' ? SSMMI_STAR : SSMMI_HASH, prefix = 1;
    }
    SSParsedParameters parsed = {};
    parsed.type = uint8_t(type);
    BreaktItUp(in, n, prefix, &parsed);
    const Field code = fieldOf(in, parsed, 0);
    const ATCodeToSsCode *row = nullptr;
    for (const ATCodeToSsCode &r : ssATCodeToSsCode) {
        // The whole code has to match, so "33" does not stop at "331" and the order of the rows
        // does not affect the result. An empty code matches no row.
        if (strcmp(r.mmi, code.text) == 0) {
            row = &r;
            break;
        }
    }
    if (row == nullptr)
        return false;
    // Indexed by SSOpType, so the order must follow that enum: * activates, # deactivates, *#
    // queries, ** registers and ## erases. The prefix tests above yield just these five types.
    static const uint8_t kOps[] = {SS_OP_ACTIVATESS, SS_OP_DEACTIVATESS, SS_OP_INTERROGATESS, SS_OP_REGISTERSS,
                                   SS_OP_ERASESS};
    const uint8_t op = kOps[type];
    const uint8_t ss = row->ss;
    const Field sia = fieldOf(in, parsed, 1), sib = fieldOf(in, parsed, 2), sic = fieldOf(in, parsed, 3);
    ZV_LOG("ss op %d code %d", op, ss);
    if (isForwarding(ss)) {
        BasicService bs = basicServiceOf(sib);
        if (op == SS_OP_ERASESS || op == SS_OP_INTERROGATESS) {
            // Erasing and querying need no number, so the basic service may stand in the first
            // field, as in "*#21*11#". A non-empty second field takes precedence, even if its code
            // is invalid.
            if (sib.len == 0)
                bs = basicServiceOf(sia);
            ADP_SS_SetCallForward(op, ss, bs.present, bs.code, false, 0, 0, "", uti, sim);
            return true;
        }
        if (op == SS_OP_DEACTIVATESS) {
            ADP_SS_SetCallForward(op, ss, bs.present, bs.code, false, 0, 0, "", uti, sim);
            return true;
        }
        bool timePresent = false;
        uint8_t time = 0;
        if (op == SS_OP_REGISTERSS) {
            if (ss == SS_CFNRY)
                timePresent = true, time = 5;
            else if ((ss == SS_ALLFORWARDINGSS || ss == SS_ALLCONDFORWARDINGSS) && sic.len > 0)
                timePresent = true;
        } else if ((ss == SS_ALLFORWARDINGSS || ss == SS_ALLCONDFORWARDINGSS || ss == SS_CFNRY) && sic.len > 0) {
            timePresent = true;
        }
        ADP_SS_SetCallForward(op, ss, bs.present, bs.code, timePresent, time, sia.len, sia.text, uti, sim);
        return true;
    }
    if (ss == SS_CW) {
        BasicService bs = basicServiceOf(sia);
        // A bare "#43#" is sent with class 0, whereas "*43#" falls back to the default class.
        if (op == SS_OP_DEACTIVATESS && sia.len == 0)
            bs = {true, 0};
        ADP_SS_SetCallWaiting(op, bs.present, bs.code, uti, sim);
        return true;
    }
    if (isBarring(ss)) {
        // In barring strings the password comes first and the basic service second: "#33*0000#"
        // unlocks "AO" with password 0000 and the default class.
        const BasicService bs = basicServiceOf(sib);
        char password[5];
        uint8_t passwordLength = 0;
        CopySubString(sia.text, sia.len, password, &passwordLength);
        ADP_SS_SetCallBarring(op, ss, bs.present, bs.code, passwordLength, password, uti, sim);
        return true;
    }
    // Of the remaining services, four can be queried. Other operations on them, and SS_CNAP
    // altogether, send nothing but still count as recognised.
    if (op == SS_OP_INTERROGATESS) {
        const CFW_SIM_ID id = CFW_SIM_ID(sim);
        if (ss == SS_CLIP)
            traceRefusal("clip query", CFW_SsQueryClip(uti, id));
        else if (ss == SS_CLIR)
            traceRefusal("clir query", CFW_SsQueryClir(uti, id));
        else if (ss == SS_COLP)
            traceRefusal("colp query", CFW_SsQueryColp(uti, id));
        else if (ss == SS_COLR)
            traceRefusal("colr query", CFW_SsQueryColr(uti, id));
    }
    return true; // recognised; nothing (else) to send
}

} // extern "C"
