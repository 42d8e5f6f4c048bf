/* The SMS PDU codec on the host, for checking it against another codec.
 * Reads requests from stdin, one a line, and answers each on stdout:
 *   E <type> <smsc> <dest> <text>  ->  "P <pdu>" per part, then "."; or "X"
 *   D <pdu>                        ->  "O <number> <time> <body>"; or "X"
 *   R <pdu>                        ->  "S <fo> <mr> <ra> <tora> <scts> <dt> <st>"
 *                                      (a status report); or "X"
 * Texts (smsc, dest, text, number, body) are their UTF-8 bytes as hex, "-"
 * standing for the empty text; the time is "yyyy-mm-dd_hh:mm:ss" (a status
 * report's times "yy-mm-dd_hh:mm:ss_zone"). */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ats_sms.h"
#include "zv_sms_pdu.h"

namespace {

std::string unhex(const char *h)
{
    std::string out;
    if (strcmp(h, "-") == 0)
        return out;
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2) {
        char b[3] = {h[i], h[i + 1], 0};
        out.push_back(char(strtoul(b, nullptr, 16)));
    }
    return out;
}

std::string hex(const char *s, size_t n)
{
    if (n == 0)
        return "-";
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02X", unsigned(uint8_t(s[i])));
        out += b;
    }
    return out;
}

void encode(char *args)
{
    char *type = strtok(args, " "), *smsc = strtok(nullptr, " "), *dest = strtok(nullptr, " "),
         *text = strtok(nullptr, " ");
    if (type == nullptr || smsc == nullptr || dest == nullptr || text == nullptr) {
        puts("X");
        return;
    }
    std::string s = unhex(smsc), d = unhex(dest), t = unhex(text);
    PDUS *pdus = zv_pdu_encode(s.c_str(), d.c_str(), t.data(), int(t.size()), atoi(type));
    if (pdus == nullptr) {
        puts("X");
        return;
    }
    for (int i = 0; i < pdus->count; i++)
        printf("P %s\n", pdus->PDU[i]);
    puts(".");
    zv_pdus_free(pdus);
}

void decode(const char *pdu)
{
    ZV_SMS_STATUS_INFO info;
    if (pdu_decode(&info, pdu, int(strlen(pdu))) != 0) {
        puts("X");
        return;
    }
    for (char *c = info.time; *c != '\0'; c++)
        if (*c == ' ')
            *c = '_';
    printf("O %s %s %s\n", hex(info.number, strlen(info.number)).c_str(), info.time[0] ? info.time : "-",
           hex(info.body, size_t(info.body_len)).c_str());
}

void report(const char *pdu)
{
    uint8_t bytes[200];
    size_t n = strlen(pdu) / 2;
    if (n == 0 || n > sizeof bytes) {
        puts("X");
        return;
    }
    for (size_t i = 0; i < n; i++) {
        char b[3] = {pdu[2 * i], pdu[2 * i + 1], 0};
        bytes[i] = uint8_t(strtoul(b, nullptr, 16));
    }
    size_t sca = size_t(bytes[0]) + 1;
    zv_sms_report_s r;
    if (sca >= n || !atSmsDecodeStatusReport(bytes + sca, uint16_t(n - sca), &r)) {
        puts("X");
        return;
    }
    auto time = [](const zv_sms_time_stamp_s &t) {
        char s[40];
        snprintf(s, sizeof s, "%02u-%02u-%02u_%02u:%02u:%02u_%d", unsigned(t.uYear), unsigned(t.uMonth),
                 unsigned(t.uDay), unsigned(t.uHour), unsigned(t.uMinute), unsigned(t.uSecond), int(t.iZone));
        return std::string(s);
    };
    printf("S %u %u %s %u %s %s %u\n", unsigned(r.fo), unsigned(r.mr), hex(r.ra, strlen(r.ra)).c_str(),
           unsigned(r.tora), time(r.scts).c_str(), time(r.dt).c_str(), unsigned(r.st));
}

} // namespace

int main()
{
    static char line[8192];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == 'E' && line[1] == ' ')
            encode(line + 2);
        else if (line[0] == 'D' && line[1] == ' ')
            decode(line + 2);
        else if (line[0] == 'R' && line[1] == ' ')
            report(line + 2);
        else
            puts("X");
        fflush(stdout);
    }
    return 0;
}
