/* Fuzz target of the SMS PDU codec. The first input byte picks the use:
 * - 0: the rest is a received PDU's octets, handed to the decoder as hex;
 * - 1: the rest is handed to the decoder as it is (its hex reading);
 * - 2, 3: the rest is a text for the GSM (2) or UCS-2 (3) encoder; each
 *   SMS-SUBMIT it makes is turned into the SMS-DELIVER a recipient gets and
 *   decoded again, which must give the text back.
 * Whatever the input, the decoder reads only inside it and either refuses
 * with a cleared record or fills a record whose texts are terminated inside
 * their fields and are well-formed UTF-8. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "zv_sms_pdu.h"

// What the run reached, for the driver's summary.
unsigned long gSmsFuzzDecoded = 0, gSmsFuzzRoundTrips = 0;

namespace {

void fail(const char *what)
{
    fprintf(stderr, "sms pdu fuzz: %s\n", what);
    abort();
}

bool wellFormed(const char *text, size_t len)
{
    std::vector<uint16_t> units(len + 1);
    return utf8toutf16(text, int(len), units.data(), int(units.size())) >= 0;
}

bool terminatedUtf8(const char *field, size_t size)
{
    const void *end = memchr(field, '\0', size);
    return end != nullptr && wellFormed(field, strlen(field));
}

void checkRecord(int rc, const ZV_SMS_STATUS_INFO &info)
{
    if (rc != 0) {
        if (rc != -1 || info.number[0] != '\0' || info.body[0] != '\0' || info.body_len != 0)
            fail("refusal without a cleared record");
        return;
    }
    // The body may hold U+0000 from a UCS-2 text: body_len tells its end.
    if (!terminatedUtf8(info.number, sizeof info.number) || info.body_len < 0 ||
        size_t(info.body_len) >= sizeof info.body || info.body[info.body_len] != '\0' ||
        !wellFormed(info.body, size_t(info.body_len)) || memchr(info.time, '\0', sizeof info.time) == nullptr)
        fail("text not terminated inside its field or not UTF-8");
    if (info.number[0] == '\0' || strlen(info.time) != 19)
        fail("decoded without a sender or time");
}

int decodeHex(const char *hex, size_t len, ZV_SMS_STATUS_INFO *info)
{
    // An exact-size copy, so that any read past it is seen by the sanitizers.
    std::vector<char> copy(hex, hex + len);
    int rc = pdu_decode(info, copy.data(), int(copy.size()));
    checkRecord(rc, *info);
    gSmsFuzzDecoded += rc == 0;
    return rc;
}

std::string toHex(const uint8_t *data, size_t size)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 0xF];
    }
    return out;
}

// The SMS-DELIVER a recipient gets for one of our SMS-SUBMIT PDUs (from
// +4917012, at a fixed time): centre, first octet with the header flag,
// sender, PID, DCS, time stamp, user data.
std::string asDeliver(const std::string &submit)
{
    size_t sca = 2 + 2 * std::stoul(submit.substr(0, 2), nullptr, 16);
    unsigned fo = unsigned(std::stoul(submit.substr(sca, 2), nullptr, 16));
    size_t digits = std::stoul(submit.substr(sca + 4, 2), nullptr, 16);
    size_t pid = sca + 8 + 2 * ((digits + 1) / 2);
    char first[3];
    snprintf(first, sizeof first, "%02X", (fo & 0x40) | 0x04);
    return submit.substr(0, sca) + first + "0791947110F2" + submit.substr(pid, 4) + "52304050607000" +
           submit.substr(pid + 6);
}

void roundTrip(const uint8_t *text, size_t size, int type)
{
    PDUS *pdus = zv_pdu_encode("+4917000", "+491234567", reinterpret_cast<const char *>(text), int(size), type);
    if (pdus == nullptr)
        return;
    if (!wellFormed(reinterpret_cast<const char *>(text), size))
        fail("ill-formed text encoded");
    std::string joined;
    bool whole = true;
    for (int i = 0; i < pdus->count; i++) {
        const std::string pdu = pdus->PDU[i];
        if (pdu.size() > 340 || pdu.find_first_not_of("0123456789ABCDEF") != std::string::npos)
            fail("PDU not hex or longer than an SMS-SUBMIT can be");
        const std::string deliver = asDeliver(pdu);
        ZV_SMS_STATUS_INFO info;
        if (decodeHex(deliver.data(), deliver.size(), &info) != 0) {
            whole = false; // a GSM part of many two-byte letters outgrows the record
            continue;
        }
        joined.append(info.body, size_t(info.body_len));
    }
    zv_pdus_free(pdus);
    if (whole && joined != std::string(reinterpret_cast<const char *>(text), size))
        fail("encoded text does not decode to itself");
    gSmsFuzzRoundTrips += whole;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    ZV_SMS_STATUS_INFO info;
    switch (data[0] % 4) {
    case 0: {
        const std::string hex = toHex(data + 1, size - 1);
        decodeHex(hex.data(), hex.size(), &info);
        break;
    }
    case 1:
        decodeHex(reinterpret_cast<const char *>(data + 1), size - 1, &info);
        break;
    default:
        roundTrip(data + 1, size - 1, data[0] % 4 == 2 ? 0 : 1);
        break;
    }
    return 0;
}
