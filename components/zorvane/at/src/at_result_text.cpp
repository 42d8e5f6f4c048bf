// Result-code texts and the formatting of information texts and final
// results under ATQ, ATV and AT+CMEE. Only formatting lives here; writing and
// the hand-over to the AT thread are in the engine.
#include <stdio.h>
#include <string.h>

#include "zorv_at.h"

extern "C" {

// Turns numeric results and information texts into the exact bytes a channel sends. Three tables
// map codes to texts, and the formatters pick between text, number or silence from the settings
// passed in. They keep no state: the caller owns the buffer and must send exactly the returned
// number of bytes, where 0 means send nothing. Both error formatters end in formatResultCode when
// a plain result is wanted, so ATV is applied in one place. The rows must stay in ascending code
// order because lookups are binary searches.
const osiValueStrMap_t zorv_at_res_text[12] = {
    {0, "OK"},          {1, "CONNECT"},      {2, "RING"},      {3, "NO CARRIER"},
    {4, "ERROR"},       {5, "NOT SUPPORT"},  {6, "NO DIALTONE"}, {7, "BUSY"},
    {8, "NO ANSWER"},   {9, "INVALID COMMAND LINE"}, {10, ""}, {11, "SIM not inserted"},
};

// Searched by code, so a new row goes in at its sorted place. The bound here and the count 65
// passed in zorv_at_format_cme_cms must change together with it; a bound larger than the list
// would leave zeroed rows at the end and break the order. The texts are sent unchanged under CMEE
// 2, so editing one changes what the host receives.
const osiValueStrMap_t zorv_at_cme_text[65] = {
    {0, "phone failure"},
    {1, "no connection to phone"},
    {2, "phone-adapter link reserved"},
    {3, "Operation not allowed"},
    {4, "Operation not supported"},
    {5, "PH-SIM PIN required"},
    {6, "PH-FSIM PIN required"},
    {7, "PH-FSIM PUK required"},
    {10, "SIM not inserted"},
    {11, "SIM PIN required"},
    {12, "SIM PUK required"},
    {13, "SIM failure"},
    {14, "SIM busy"},
    {15, "SIM wrong"},
    {16, "Incorrect password"},
    {17, "SIM PIN2 required"},
    {18, "SIM PUK2 required"},
    {20, "Memory full"},
    {21, "invalid index"},
    {22, "not found"},
    {23, "Memory failure"},
    {24, "text string too long"},
    {25, "invalid characters in text string"},
    {26, "dial string too long"},
    {27, "invalid characters in dial string"},
    {30, "no network service"},
    {31, "Network timeout"},
    {32, "Network not allowed emergency calls only"},
    {40, "Network personalization PIN required"},
    {41, "Network personalization PUK required"},
    {42, "Network subset personalization PIN required"},
    {43, "Network subset personalization PUK required"},
    {44, "service provider personalization PIN required"},
    {45, "service provider personalization PUK required"},
    {46, "Corporate personalization PIN required"},
    {47, "Corporate personalization PUK required"},
    {48, "PH-SIM PUK required (PH-SIM PUK may also be referred to as Master Phone Code. For further details"},
    {49, "The excute command not support"},
    {50, "Excute command failure"},
    {51, "no memory"},
    {52, "The command not support,check your input,pls"},
    {53, "parameters are invalid"},
    {54, "REG not exit in flash"},
    {55, "SMS not eixt in flash"},
    {56, "Phone book not eixt in flash"},
    {57, "file system  not eixt in flash"},
    {58, "invalid command line"},
    {62, "file not exist"},
    {63, "file too large"},
    {96, "invalid date or time"},
    {97, "directory create fail"},
    {98, "directory not exist"},
    {103, "Illegal MS"},
    {106, "Illegal ME"},
    {107, "GPRS services not allowed"},
    {111, "PLMN not allowed"},
    {112, "Location area not allowed"},
    {113, "Roaming not allowed in this location area"},
    {132, "Service option not supported"},
    {133, "Requested service option not subscribed"},
    {134, "Service option temporarily out of order"},
    {148, "Unspecified GPRS error"},
    {149, "PDP authentication failure"},
    {150, "Invalid mobile class"},
    {181, "Unsupproted QCI value"},
};

// Same ordering rule as the CME table, with the count 82 repeated at its lookup. The two tables
// number their errors separately: "SIM not inserted" is 10 there and 310 here, so a code means
// nothing without its label.
const osiValueStrMap_t zorv_at_cms_text[82] = {
    {1, "Unassigned (unallocated) number"},
    {8, "Operator determined barring"},
    {10, "Call barred"},
    {21, "Short message transfer rejected"},
    {27, "Destination out of service"},
    {28, "Unidentified subscriber"},
    {29, "Facility rejected"},
    {30, "Unknown subscriber"},
    {38, "Network out of order"},
    {41, "Temporary failure"},
    {42, "Congestion"},
    {47, "Resources unavailable, unspecified"},
    {50, "Requested facility not subscribed"},
    {69, "Requested facility not implemented"},
    {81, "Invalid short message transfer reference value"},
    {95, "Invalid message, unspecified"},
    {96, "Invalid mandatory information"},
    {97, "Message type non-existent or not implemented"},
    {98, "Message not compatible with short message protocol state"},
    {99, "Information element non-existent or not implemented"},
    {111, " Protocol error, unspecified"},
    {127, "Interworking, unspecified"},
    {128, "Telematic interworking not supported"},
    {129, "Short message Type 0 not supported"},
    {130, "Cannot replace short message"},
    {143, "Unspecified TP-PID error"},
    {144, "Data coding scheme (alphabet) not supported"},
    {145, "Message class not supported"},
    {159, "Unspecified TP-DCS error"},
    {160, "Command cannot be actioned "},
    {161, "Command unsupported"},
    {175, "Unspecified TP-Command error"},
    {176, "TPDU not supported"},
    {192, "SC busy"},
    {193, "No SC subscription"},
    {194, "SC system failure"},
    {195, "Invalid SME address"},
    {196, "Destination SME barred"},
    {197, "SM Rejected-Duplicate SM"},
    {198, "TP-VPF not supported"},
    {199, "TP-VP not supported"},
    {208, "D0 SIM SMS storage full"},
    {209, "No SMS storage capability in SIM"},
    {210, "Error in MS"},
    {211, "Memory Capacity Exceeded"},
    {212, "SIM Application Toolkit Busy"},
    {213, "SIM data download error"},
    {255, "Unspecified error cause"},
    {300, "ME failure"},
    {301, "SMS service of ME reserved"},
    {302, "Operation not allowed"},
    {303, "Operation not supported"},
    {304, "Invalid PDU mode parameter"},
    {305, "Invalid text mode parameter"},
    {310, "SIM not inserted"},
    {311, "SIM PIN required"},
    {312, "PH-SIM PIN required"},
    {313, "SIM failure"},
    {314, "SIM busy"},
    {315, "SIM wrong"},
    {316, "SIM PUK required"},
    {317, "SIM PIN2 required"},
    {318, "SIM PUK2 required"},
    {320, "Memory failure"},
    {321, "Invalid memory index"},
    {322, "Memory full"},
    {330, "SMSC address unknown"},
    {331, "no network service"},
    {332, "Network timeout"},
    {340, "NO +CNMA ACK EXPECTED"},
    {500, "Unknown error"},
    {512, "User abort"},
    {513, "unable to store"},
    {514, "invalid status"},
    {515, "invalid character in address string"},
    {516, "invalid length"},
    {517, "invalid character in pdu"},
    {518, "invalid parameter"},
    {519, "invalid length or character"},
    {520, "invalid character in text"},
    {521, "timer expired"},
    {530, "send sms error"},
};

} // extern "C"

namespace {

// The last argument is the result for a code without a row; callers test for nullptr and choose
// their own fallback.
const char *searchSorted(const osiValueStrMap_t *map, size_t count, uint32_t value) {
    return osiVsmapBsearch(value, map, count, nullptr);
}

// The rows of zorv_at_res_text that end a command. RING comes unasked, and
// the table's other rows are never a command's last line.
constexpr uint32_t kFinalResults[] = {0, 1, 3, 4, 6, 7, 8};

// snprintf returns the length it wanted to write, not what fitted, so the raw value could send
// bytes beyond the buffer. With size 201, a wish of 250 or of 201 gives 200, since the last byte
// holds the closing zero; a negative return gives 0.
size_t clampedLength(int n, size_t size) {
    if (n <= 0 || size == 0)
        return 0;
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

// The final result of ATV1/ATV0 for a numeric result code.
size_t formatResultCode(const zorv_at_live_setting_t *set, uint32_t numeric, char *out, size_t size) {
    if (set->atv != 0) {
        const char *text = searchSorted(zorv_at_res_text, 12, numeric);
        // Code 0 with S3 = 13 and S4 = 10 gives six bytes: CR LF O K CR LF. A number without a row
        // leaves just the two pairs.
        return clampedLength(snprintf(out, size, "%c%c%s%c%c", set->s3, set->s4, text ? text : "", set->s3, set->s4),
                             size);
    }
    // The numeric form has no leading pair and ends in S3 alone, so ERROR is "4" and CR, two
    // bytes.
    return clampedLength(snprintf(out, size, "%u%c", static_cast<unsigned>(numeric), set->s3), size);
}

bool startsWithS3S4(const zorv_at_live_setting_t *set, const char *text, size_t length) {
    // The length test comes first so that a one-byte text is never read past its end.
    return length >= 2 && static_cast<uint8_t>(text[0]) == set->s3 && static_cast<uint8_t>(text[1]) == set->s4;
}

bool endsWithS3S4(const zorv_at_live_setting_t *set, const char *text, size_t length) {
    // Without the length test, length - 2 would wrap around for a one-byte text.
    return length >= 2 && static_cast<uint8_t>(text[length - 2]) == set->s3 &&
           static_cast<uint8_t>(text[length - 1]) == set->s4;
}

} // namespace

extern "C" {

const char *zorv_at_get_code_txt(uint32_t code) { return searchSorted(zorv_at_res_text, 12, code); }

const char *_getCCresultCodeText(uint32_t code) { return zorv_at_get_code_txt(code); }

// Compares the whole line, case included, so the caller must strip S3 and S4 first: "BUSY" gives
// 7, while "RING" or "OK" with a trailing CR gives -1.
int zorv_at_final_result_of(const char *line) {
    if (line == nullptr)
        return -1;
    for (uint32_t code : kFinalResults) {
        const char *text = zorv_at_get_code_txt(code);
        if (text != nullptr && strcmp(line, text) == 0)
            return static_cast<int>(code);
    }
    return -1;
}

// Knows two outcomes only: any code other than OK is reported as ERROR. Use zorv_at_format_result
// to send another row, such as NO CARRIER.
size_t zorv_at_format_ok_error(const zorv_at_live_setting_t *set, int32_t code, char *out, size_t size) {
    // The buffer is left untouched here, so only the returned length tells the caller that there
    // is nothing to send.
    if (set->atq == 1)
        return 0;
    return formatResultCode(set, code == ZORV_AT_RES_OK ? ZORV_AT_RES_OK : ZORV_AT_RES_ERROR, out, size);
}

// Passes the number through as it is: 3 becomes NO CARRIER under ATV1 and "3" with S3 under ATV0.
size_t zorv_at_format_result(const zorv_at_live_setting_t *set, uint32_t numeric, char *out, size_t size) {
    if (set->atq == 1)
        return 0;
    return formatResultCode(set, numeric, out, size);
}

size_t zorv_at_format_cme_cms(const zorv_at_live_setting_t *set, int32_t resultCode, int32_t code, char *out,
                              size_t size) {
    if (set->atq == 1)
        return 0;
    // Any result code other than the CMS one is labelled as CME.
    const bool cms = resultCode == ATCI_RESULT_CODE_CMS_ERROR;
    const char *label = cms ? "+CMS ERROR" : "+CME ERROR";
    // Code 10 gives "+CME ERROR: 10" between two S3 S4 pairs, 18 bytes in all. ATV is not
    // consulted for this form or the verbose one below.
    if (set->cmee == 1)
        return clampedLength(snprintf(out, size, "%c%c%s: %d%c%c", set->s3, set->s4, label, static_cast<int>(code),
                                      set->s3, set->s4),
                             size);
    if (set->cmee == 2) {
        // The cast turns a negative code into a very large number that matches no row, so it falls
        // through to the numeric fallback.
        const char *text = cms ? searchSorted(zorv_at_cms_text, 82, static_cast<uint32_t>(code))
                               : searchSorted(zorv_at_cme_text, 65, static_cast<uint32_t>(code));
        // Twelve bytes hold the longest int, "-2147483648", with its closing zero. The array is
        // declared outside the inner block because text may still point to it when the line is
        // formatted.
        char number[12];
        // A code without a row is shown as its number: CME 200 reads "+CME ERROR: 200".
        if (text == nullptr) {
            snprintf(number, sizeof(number), "%d", static_cast<int>(code));
            text = number;
        }
        return clampedLength(snprintf(out, size, "%c%c%s: %s%c%c", set->s3, set->s4, label, text, set->s3, set->s4),
                             size);
    }
    // With CMEE 0, or any value besides 1 and 2, the code is dropped and the host sees a plain
    // ERROR, or 4 under ATV0.
    return formatResultCode(set, ZORV_AT_RES_ERROR, out, size);
}

size_t zorv_at_format_info(const zorv_at_live_setting_t *set, bool is_first, const char *text, size_t length,
                           int padding, char *out, size_t size) {
    // Room for both pairs and the closing zero is required even when the padding adds none, so the
    // writes below need no checks of their own.
    if (length == 0 || text == nullptr || size < length + 5)
        return 0;
    const char s3 = static_cast<char>(set->s3), s4 = static_cast<char>(set->s4);
    bool prefix = false, suffix = false;
    // Padding 0 sends the text bare, 2 frames both ends, 3 only the front and 4 only the back. A
    // leading pair always needs ATV1, whereas the trailing pair does not depend on ATV.
    switch (padding) {
    case 0:
        break;
    case 2:
        prefix = set->atv != 0;
        suffix = true;
        break;
    case 3:
        prefix = set->atv != 0;
        break;
    case 4:
        suffix = true;
        break;
    default:
        // The default avoids doubled line ends: a pair is added only where the text lacks one.
        // After a first text "A", sent as CR LF A CR LF, a second text "B" goes out as B CR LF, so
        // one blank line opens the answer.
        prefix = is_first && set->atv != 0 && !startsWithS3S4(set, text, length);
        suffix = !endsWithS3S4(set, text, length);
        break;
    }
    size_t n = 0;
    if (prefix) {
        out[n++] = s3;
        out[n++] = s4;
    }
    // Copied by length, so zero bytes inside the text survive.
    memcpy(out + n, text, length);
    n += length;
    if (suffix) {
        out[n++] = s3;
        out[n++] = s4;
    }
    // The closing zero is a convenience for string use and is not counted in the result.
    out[n] = 0;
    return n;
}

} // extern "C"
