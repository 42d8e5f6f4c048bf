/* Workloads of the SMS PDU codec benchmark: one message of a kind encoded
 * (text to its SMS-SUBMIT PDUs) or decoded (one SMS-DELIVER to the record)
 * N times. The script next to it runs each workload for N and 2N messages
 * under the emulator's instruction log: the difference over N is the host
 * instructions for one message, start-up cancelled out.
 *   sms_pdu_bench encode|decode KIND N
 *   sms_pdu_bench list            (the kinds) */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zv_sms_pdu.h"

extern "C" void osiTraceText(unsigned, const char *, ...) {}

namespace {

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

struct Kind {
    const char *name;
    int type;
    std::string text;
};

const Kind *kinds(size_t *count)
{
    static const Kind k[] = {
        {"gsm160", 0, repeat("a", 160)},
        {"gsm_ext", 0, repeat("[x] \xE2\x82\xAC", 20)},
        {"gsm_3parts", 0, repeat("Concatenated text. ", 24)},
        {"ucs2_70", 1, repeat("\xE4\xBD\xA0", 70)},
        {"ucs2_pairs", 1, repeat("\xF0\x9F\x98\x80", 35)},
        {"ucs2_3parts", 1, repeat("\xD0\xB6", 180)},
    };
    *count = sizeof k / sizeof k[0];
    return k;
}

// The SMS-DELIVER a recipient gets for the first part of the kind's text
// (from +4917012, at a fixed time).
std::string deliverOf(const Kind &kind)
{
    PDUS *p = zv_pdu_encode("+4917000", "+4917012", kind.text.data(), int(kind.text.size()), kind.type);
    if (p == nullptr)
        return "";
    std::string submit = p->PDU[0];
    zv_pdus_free(p);
    size_t sca = 2 + 2 * std::stoul(submit.substr(0, 2), nullptr, 16);
    unsigned fo = unsigned(std::stoul(submit.substr(sca, 2), nullptr, 16));
    size_t digits = std::stoul(submit.substr(sca + 4, 2), nullptr, 16);
    size_t pid = sca + 8 + 2 * ((digits + 1) / 2);
    char first[3];
    snprintf(first, sizeof first, "%02X", (fo & 0x40) | 0x04);
    return submit.substr(0, sca) + first + "0791947110F2" + submit.substr(pid, 4) + "52304050607000" +
           submit.substr(pid + 6);
}

} // namespace

int main(int argc, char **argv)
{
    size_t count;
    const Kind *k = kinds(&count);
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        for (size_t i = 0; i < count; i++)
            printf("%s\n", k[i].name);
        return 0;
    }
    if (argc != 4)
        return 2;
    const Kind *kind = nullptr;
    for (size_t i = 0; i < count; i++)
        if (strcmp(argv[2], k[i].name) == 0)
            kind = &k[i];
    long n = strtol(argv[3], nullptr, 0);
    if (kind == nullptr || n < 0)
        return 2;
    if (strcmp(argv[1], "encode") == 0) {
        for (long i = 0; i < n; i++) {
            PDUS *p = zv_pdu_encode("+4917000", "+4917012", kind->text.data(), int(kind->text.size()), kind->type);
            if (p == nullptr)
                return 1;
            zv_pdus_free(p);
        }
    } else if (strcmp(argv[1], "decode") == 0) {
        const std::string pdu = deliverOf(*kind);
        ZV_SMS_STATUS_INFO info;
        for (long i = 0; i < n; i++)
            if (pdu_decode(&info, pdu.data(), int(pdu.size())) != 0)
                return 1;
    } else {
        return 2;
    }
    return 0;
}
