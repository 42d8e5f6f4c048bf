/* The modem's world, messaging and calls: SMS sent and received (incoming
 * messages kept in the module-side store when the firmware chose ME storage,
 * through the modem's calls into this processor), cell-broadcast settings,
 * (voice calls and the supplementary services: world_cc.cpp).
 *
 * Incoming SMS indications carry a 256-byte block: the CFW_SMS_NODE of the
 * message (storage, status, index, type 7 for PDU), then its
 * CFW_SMS_PDU_INFO_V2. Guarded by the chip lock. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace rpcw = ::sim::modem::rpc;
namespace cfw = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

// The call handlers return these codes at once, when a request is refused before any work is
// queued. Failures found later, such as an empty slot, travel in the answering event and the call
// itself still returns 0.
constexpr uint32_t kErrInvalidParameter = 0x10000003u;
constexpr uint32_t kErrNotRegistered = 0x10080010u;
constexpr uint32_t kErrNoSim = 0x10000020u;
// Goes in the type field of param3 when a read or delete fails; successful answers and indications
// put 0 there.
constexpr uint8_t kTypeError = 0xF0;

// Answers to requests. Each carries the uti of its request in param3, so the firmware can pair the
// two.
constexpr uint32_t kEvSmsSendRsp = 770;
constexpr uint32_t kEvSmsDeleteRsp = 771;
constexpr uint32_t kEvSmsInitRsp = 772;
constexpr uint32_t kEvSmsSetParamRsp = 773;
// Node types 7 and 3 mark messages that were read back, in PDU or text form. New-message
// indications use 32, or 64 for a status report; see sendNewSms.
constexpr uint8_t kSmsTypePdu = 7;
constexpr uint8_t kSmsTypeNewPdu = 32;
constexpr uint8_t kSmsTypeNewStatusReport = 64;
constexpr uint8_t kSmsTypeText = 3;
// Statuses are single bits: 1 unread, 2 read, 4 unsent, 8 sent. That is what lets
// CFW_SmsDeleteMessage take a mask of them.
constexpr uint8_t kStorageUnread = 1; /* storage-form status of a new message */

uint32_t param3(unsigned sim, uint8_t type, uint16_t uti) { return CFW_EVENT_PARAM3(sim, type, uti); }

// Accepts a null world, so callers may pass the result of simWorld() unchecked. A false result
// therefore covers an unknown SIM, a SIM that is not ready and one that is not registered.
bool inService(const SimWorld *s)
{
    return s != nullptr && simReady(*s) && (s->reg == Reg::Home || s->reg == Reg::Roaming);
}

/* ---- PDUs ---- */

bool dialString(const std::string &number)
{
    const size_t start = !number.empty() && number[0] == '+' ? 1 : 0;
    if (number.size() <= start || number.size() - start > 20)
        return false;
    for (size_t i = start; i < number.size(); i++) {
        if (number[i] < '0' || number[i] > '9')
            return false;
    }
    return true;
}

/* The GSM default alphabet's code of an ASCII character, or -1. */
int gsm7(char ch)
{
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))
        return ch;
    if (ch == '@')
        return 0x00;
    if (ch == '$')
        return 0x02;
    if (ch == '_')
        return 0x11;
    if (ch == '\n' || ch == '\r')
        return ch;
    // strchr also finds the terminating NUL of the list, hence the separate test that ch is not 0.
    if (strchr(" !\"#%&'()*+,-./:;<=>?", ch) != nullptr && ch != 0)
        return ch;
    return -1;
}

// Writes the digit count, the type octet (0x91 with '+', else 0x81) and the digits two to an octet
// with the first in the low nibble. An odd count is filled with 0xF: "+123" becomes 03 91 21 F3.
// The '+' is not counted. The number must have passed dialString.
void appendAddress(std::vector<uint8_t> &pdu, const std::string &number)
{
    const bool intl = number[0] == '+';
    const std::string digits = intl ? number.substr(1) : number;
    pdu.push_back(uint8_t(digits.size()));
    pdu.push_back(intl ? 0x91 : 0x81);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const uint8_t lo = uint8_t(digits[i] - '0');
        const uint8_t hi = i + 1 < digits.size() ? uint8_t(digits[i + 1] - '0') : 0xF;
        pdu.push_back(uint8_t(hi << 4 | lo));
    }
}

/* An SMS-DELIVER in the modem's form (service-centre address first). */
bool deliverPdu(const std::string &sender, const std::string &text, std::vector<uint8_t> &pdu)
{
    // gsm7 yields exactly one septet per character, so the character count can be held against the
    // 160-septet limit directly.
    if (text.size() > 160)
        return false;
    std::vector<uint8_t> septets;
    for (char ch : text) {
        const int c = gsm7(ch);
        if (c < 0)
            return false;
        septets.push_back(uint8_t(c));
    }
    pdu = {0x07, 0x91, 0x10, 0x32, 0x54, 0x76, 0x98, 0xF0}; /* service centre +01234567890 */
    pdu.push_back(0x04);                                    /* SMS-DELIVER, no more messages */
    appendAddress(pdu, sender);
    pdu.push_back(0x00);                                            /* PID */
    pdu.push_back(0x00);                                            /* DCS: GSM 7-bit */
    const uint8_t scts[] = {0x62, 0x21, 0x41, 0x21, 0x00, 0x00, 0x00}; /* 2026-12-14 12:00:00 UTC */
    pdu.insert(pdu.end(), scts, scts + sizeof scts);
    // The length field counts septets, not packed octets: 160 characters give 160 here and 140
    // octets after it.
    pdu.push_back(uint8_t(septets.size()));
    // Septets are packed from the low bit up. "hi" is 0x68, 0x69: after both, acc is 0x34E8 with
    // 14 bits; 0xE8 goes out and 0x34 stays with 6 bits. At most 7 bits are left over between
    // rounds, so acc never holds more than 14.
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t s : septets) {
        acc |= uint32_t(s) << bits;
        bits += 7;
        while (bits >= 8) {
            pdu.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // Flushes the last partial octet, its unused high bits zero. With a septet count divisible by
    // 8 nothing is left and no extra octet is written.
    if (bits > 0)
        pdu.push_back(uint8_t(acc));
    return true;
}

// Needs a non-empty, even-length string of hex digits without separators. When it returns false,
// out may hold the bytes converted before the bad pair, so the caller must drop it.
bool hexBytes(const std::string &hex, std::vector<uint8_t> &out)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned v;
        // sscanf alone would let through pairs such as " 5" or "+5", as %x skips blanks and takes
        // a sign; the isxdigit tests on both characters rule these out.
        if (sscanf(hex.substr(i, 2).c_str(), "%2x", &v) != 1 || !isxdigit((unsigned char)hex[i]) ||
            !isxdigit((unsigned char)hex[i + 1]))
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

/* The fields of an SMS PDU (service-centre field first) the modem reads:
 * the address, DCS, time stamp of a DELIVER, the user data and its
 * concatenation element. False when the PDU is malformed or cut short. */
struct PduFields {
    // The defaults matter: parsePdu only writes the fields it reaches and resets nothing, so it
    // must be given a fresh object.
    uint8_t fo = 0, pid = 0, dcs = 0, toa = 0, tosca = 0;
    std::string address, centre;
    uint8_t scts[7] = {};
    bool deliver = false, statusReport = false;
    uint8_t udl = 0;
    std::vector<uint8_t> ud; /* user data octets (header included) */
    // Stays 0 without a header, so bodyOf can use it unconditionally as the offset of the body.
    int headerOctets = 0;    /* UDH length octet and header */
    bool concat = false;
    uint16_t ref = 0;
    // A message without a concatenation element reads as part 1 of 1; test concat before trusting
    // ref.
    uint8_t total = 1, seq = 1;
};

// Unpacks semi-octets, low nibble first; 10 and 11 give '*' and '#', and 12 to 15, the 0xF filler
// among them, give '?'. It reads (digits + 1) / 2 octets without a bounds check, so the caller
// must have checked the length.
std::string bcdDigits(const uint8_t *p, size_t digits)
{
    std::string out;
    for (size_t i = 0; i < digits; i++) {
        const uint8_t d = (i & 1) ? p[i / 2] >> 4 : p[i / 2] & 0xF;
        out += d <= 9 ? char('0' + d) : d == 10 ? '*' : d == 11 ? '#' : '?';
    }
    return out;
}

// The result decides how the length field is read: 0 means it counts septets, any other value
// octets. The value 3 can come out of the first group; such data is handled as plain octets and
// shown as hex by textOf.
int alphabetOf(uint8_t dcs)
{
    if ((dcs & 0xC0) == 0x00)
        return (dcs >> 2) & 3; /* 0 GSM, 1 8-bit, 2 UCS-2 */
    if ((dcs & 0xF0) == 0xF0)
        return (dcs & 0x04) ? 1 : 0;
    return 0;
}

// Walks the PDU with one cursor, checking with need() that the octets are present before they are
// read. Bytes after the user data are ignored, which the ME read path depends on since it passes a
// whole fixed-size buffer. On false, f may be partly filled.
bool parsePdu(const std::vector<uint8_t> &pdu, PduFields &f)
{
    size_t at = 0;
    auto need = [&](size_t n) { return at + n <= pdu.size(); };
    // Requires the centre field and the first octet behind it. The limit of 11 is one type octet
    // plus ten octets of digits, that is 20 digits.
    if (!need(1) || pdu[0] > 11 || !need(1 + pdu[0] + 1))
        return false;
    const uint8_t scaLen = pdu[at++];
    if (scaLen > 0) {
        f.tosca = pdu[at];
        // The centre's length counts octets including the type octet, not digits, so an odd number
        // brings its filler along as a trailing '?', removed below. 07 91 10 32 54 76 98 F0
        // unpacks to 12 characters, "01234567890?", and ends as +01234567890.
        f.centre = (f.tosca == 0x91 ? "+" : "") + bcdDigits(&pdu[at + 1], size_t(scaLen - 1) * 2);
        while (!f.centre.empty() && f.centre.back() == '?')
            f.centre.pop_back();
    }
    at += scaLen;
    f.fo = pdu[at++];
    const uint8_t mti = f.fo & 3;
    f.deliver = mti == 0;
    f.statusReport = mti == 2;
    // Success here means only that the centre and first octet are known. For a status report the
    // address, time stamp and user data keep their defaults.
    if (f.statusReport)
        return true;
    if (mti == 1) {
        if (!need(1))
            return false;
        at++; /* message reference */
    }
    if (!need(2))
        return false;
    const uint8_t digits = pdu[at++];
    f.toa = pdu[at++];
    // The address length counts digits, so it takes (digits + 1) / 2 octets; the 2 added covers
    // the PID and DCS read right after it.
    if (digits > 20 || !need((digits + 1) / 2 + 2))
        return false;
    // Type-of-number 5 marks packed letters instead of digits. They are not decoded, but the
    // length still counts semi-octets, so the cursor moves on correctly.
    if ((f.toa & 0x70) == 0x50) {
        f.address = "(alphanumeric)";
    } else {
        f.address = (f.toa == 0x91 ? "+" : "") + bcdDigits(&pdu[at], digits);
    }
    at += (digits + 1) / 2;
    f.pid = pdu[at++];
    f.dcs = pdu[at++];
    if (f.deliver) {
        if (!need(7))
            return false;
        memcpy(f.scts, &pdu[at], 7);
        at += 7;
    } else if (mti == 1) {
        // Length of a SUBMIT's validity period, chosen by bits 3 and 4 of the first octet: absent,
        // enhanced (7), relative (1) or absolute (7). The cursor may pass the end here; the
        // need(1) that follows catches it before anything is read.
        static const int kVp[] = {0, 7, 1, 7};
        at += size_t(kVp[(f.fo >> 3) & 3]);
    } else {
        return false;
    }
    if (!need(1))
        return false;
    f.udl = pdu[at++];
    const int alphabet = alphabetOf(f.dcs);
    // Rounds septets up to whole octets: 5 septets are 35 bits, (35 + 7) / 8 = 5 octets, and 160
    // septets give 140. Both limits below thus stand for the same 140 octets.
    const size_t octets = alphabet == 0 ? (f.udl * 7u + 7) / 8 : f.udl;
    if ((alphabet == 0 && f.udl > 160) || (alphabet != 0 && f.udl > 140) || !need(octets))
        return false;
    f.ud.assign(pdu.begin() + long(at), pdu.begin() + long(at + octets));
    // Bit 0x40 of the first octet says the user data starts with a header, whose own first octet
    // is its length without itself.
    if ((f.fo & 0x40) && !f.ud.empty()) {
        const size_t udhl = f.ud[0];
        if (udhl + 1 > f.ud.size())
            return false;
        f.headerOctets = int(udhl + 1);
        // Steps through the header's elements, each an identifier, a length and that many octets.
        // An element running past the header fails the whole PDU. Unknown ones are skipped by
        // length. If several concatenation elements occur, the last one wins.
        for (size_t i = 1; i + 1 < udhl + 1;) {
            const uint8_t iei = f.ud[i], iel = f.ud[i + 1];
            if (i + 2 + iel > udhl + 1)
                return false;
            // The two forms differ only in the reference: element 0x00 has one octet, element 0x08
            // two, high octet first. In 05 00 03 2A 03 02, ref is 0x2A, total 3 and seq 2.
            if (iei == 0x00 && iel == 3) {
                f.concat = true;
                f.ref = f.ud[i + 2];
                f.total = f.ud[i + 3];
                f.seq = f.ud[i + 4];
            } else if (iei == 0x08 && iel == 4) {
                f.concat = true;
                f.ref = uint16_t(f.ud[i + 2] << 8 | f.ud[i + 3]);
                f.total = f.ud[i + 4];
                f.seq = f.ud[i + 5];
            }
            i += 2 + iel;
        }
    }
    return true;
}

/* The user data without its header: GSM septets one per octet, or the
 * octets of 8-bit and UCS-2 data. */
std::vector<uint8_t> bodyOf(const PduFields &f)
{
    std::vector<uint8_t> out;
    if (alphabetOf(f.dcs) != 0) {
        out.assign(f.ud.begin() + f.headerOctets, f.ud.end());
        return out;
    }
    // With a header, text starts on the next septet boundary, so header bits are rounded up to
    // septets. A 6-octet header has 48 bits: (48 + 6) / 7 = 7 septets, one fill bit included. A
    // 7-octet header is 56 bits, exactly 8 septets. udl counts these skipped septets too, hence
    // the loop bound.
    const unsigned skipSeptets = unsigned(f.headerOctets * 8 + 6) / 7;
    for (unsigned i = skipSeptets; i < f.udl; i++) {
        const unsigned bit = i * 7, byte = bit / 8, shift = bit % 8;
        unsigned v = f.ud[byte] >> shift;
        // A septet that starts above bit 1 runs into the next octet. Septet 1 starts at bit 7: one
        // bit comes from octet 0 and six from octet 1, moved up by one.
        if (shift > 1 && byte + 1 < f.ud.size())
            v |= unsigned(f.ud[byte + 1]) << (8 - shift);
        out.push_back(uint8_t(v & 0x7F));
    }
    return out;
}

/* Text of a body for the control socket: GSM characters as ASCII where they
 * agree (others as '?'), UCS-2 as UTF-8, 8-bit data as hex. */
std::string textOf(const PduFields &f)
{
    const std::vector<uint8_t> body = bodyOf(f);
    std::string out;
    const int alphabet = alphabetOf(f.dcs);
    if (alphabet == 0) {
        for (uint8_t c : body) {
            if (c == 0x00)
                out += '@';
            else if (c == 0x02)
                out += '$';
            else if (c == 0x11)
                out += '_';
            else if (c >= 0x20 && c < 0x7F && c != 0x24 && c != 0x40 && c != 0x5B && c != 0x5C && c != 0x5D &&
                     c != 0x5E && c != 0x60 && c != 0x7B && c != 0x7C && c != 0x7D && c != 0x7E)
                out += char(c);
            else if (c == '\n' || c == '\r')
                out += char(c);
            else
                out += '?';
        }
    } else if (alphabet == 2) {
        // Code units are big-endian pairs; an odd last octet is dropped.
        for (size_t i = 0; i + 1 < body.size(); i += 2) {
            uint32_t u = uint32_t(body[i] << 8 | body[i + 1]);
            // A high surrogate takes the following unit with it, and the extra step of 2 keeps
            // that unit from being output again. D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600, written as F0 9F 98 80.
            if (u >= 0xD800 && u < 0xDC00 && i + 3 < body.size()) {
                const uint32_t lo = uint32_t(body[i + 2] << 8 | body[i + 3]);
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
            if (u < 0x80) {
                out += char(u);
            } else if (u < 0x800) {
                out += char(0xC0 | (u >> 6));
                out += char(0x80 | (u & 0x3F));
            } else if (u < 0x10000) {
                out += char(0xE0 | (u >> 12));
                out += char(0x80 | ((u >> 6) & 0x3F));
                out += char(0x80 | (u & 0x3F));
            } else {
                out += char(0xF0 | (u >> 18));
                out += char(0x80 | ((u >> 12) & 0x3F));
                out += char(0x80 | ((u >> 6) & 0x3F));
                out += char(0x80 | (u & 0x3F));
            }
        }
    } else {
        static const char kHex[] = "0123456789ABCDEF";
        for (uint8_t c : body) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

uint8_t fromBcd(uint8_t v) { return uint8_t((v & 0xF) * 10 + ((v >> 4) & 0x7)); }

/* The SIM file's status byte (TS 51.011) and the modem's status bits. */
uint8_t simFormToStatus(uint8_t b)
{
    // Only the low three bits count. Values other than 1, 3, 5 and 7, including 0, give status 0,
    // which no delete mask matches. Note that the SIM's 1 is "read" while status 1 is "unread", so
    // the two forms must not be mixed.
    switch (b & 7) {
    case 1:
        return 2; /* read */
    case 3:
        return 1; /* unread */
    case 5:
        return 8; /* sent */
    case 7:
        return 4; /* unsent */
    default:
        return 0;
    }
}

/* A read message as the modem gives it: the PDU node, or in text mode the
 * text node with its header fields and concatenation words. */
void fillReadNode(CFW_SMS_NODE_EX &node, uint8_t storage, uint16_t index, uint8_t status,
                  const std::vector<uint8_t> &pdu, bool text)
{
    memset(&node, 0, sizeof node);
    node.node.nStorage = storage;
    node.node.nStatus = status;
    node.node.nConcatCurrentIndex = index;
    // 0xFFFF stands for no concatenation. Only the text branch replaces it, so a PDU-mode node
    // keeps it even when its PDU is one part of several.
    node.node.nConcatPrevIndex = 0xFFFF;
    PduFields f;
    // Text mode applies only to a DELIVER that parses. Submitted messages, status reports and
    // malformed PDUs are handed over as raw PDU nodes even if text was asked for. The parse is
    // skipped altogether in PDU mode.
    if (!text || !parsePdu(pdu, f) || !f.deliver) {
        node.node.nType = kSmsTypePdu;
        node.info.uPDUV2.nStatus = status;
        const size_t n = std::min(pdu.size(), sizeof node.info.uPDUV2.pData);
        node.info.uPDUV2.nDataSize = uint16_t(n);
        memcpy(node.info.uPDUV2.pData, pdu.data(), n);
        return;
    }
    node.node.nType = kSmsTypeText;
    CFW_SMS_TXT_DELIVERED_WITH_HRD_INFO_V2 &t = node.info.uTxtDevliveredWithHRDV2;
    // The address and centre are cut to the size of their arrays and get no terminator of their
    // own; the size fields tell their length.
    const size_t oa = std::min(f.address.size(), sizeof t.oa);
    memcpy(t.oa, f.address.data(), oa);
    t.oa_size = uint8_t(oa);
    const size_t sca = std::min(f.centre.size(), sizeof t.sca);
    memcpy(t.sca, f.centre.data(), sca);
    t.sca_size = uint8_t(sca);
    t.scts.uYear = uint16_t(2000 + fromBcd(f.scts[0]));
    t.scts.uMonth = fromBcd(f.scts[1]);
    t.scts.uDay = fromBcd(f.scts[2]);
    t.scts.uHour = fromBcd(f.scts[3]);
    t.scts.uMinute = fromBcd(f.scts[4]);
    t.scts.uSecond = fromBcd(f.scts[5]);
    t.scts.iZone = int8_t((f.scts[6] & 0x08) ? -fromBcd(f.scts[6] & 0xF7) : fromBcd(f.scts[6]));
    t.tooa = f.toa;
    t.tosca = f.tosca;
    t.stat = status;
    t.fo = f.fo;
    t.pid = f.pid;
    t.dcs = f.dcs;
    const std::vector<uint8_t> body = bodyOf(f);
    const size_t n = std::min(body.size(), sizeof t.data);
    memcpy(t.data, body.data(), n);
    t.length = uint16_t(n);
    // The index fields are reused as concatenation words: the reference, then the part number in
    // the high byte and the total in the low one. Part 2 of 3 gives 0x0203.
    if (f.concat) {
        node.node.nConcatPrevIndex = f.ref;
        node.node.nConcatNextIndex = uint16_t(f.seq << 8 | f.total);
    }
}

// The PDU must fit info.pData, as it is copied by its full size; incomingSms checks that before it
// queues or stores anything. A PDU that cannot be parsed is still indicated, as an ordinary new
// message.
void sendNewSms(unsigned sim, uint8_t storage, uint16_t index, const std::vector<uint8_t> &pdu)
{
    uint8_t block[256] = {};
    CFW_SMS_NODE node{};
    PduFields f;
    const bool parsed = parsePdu(pdu, f);
    node.nStorage = storage;
    node.nStatus = kStorageUnread;
    node.nConcatCurrentIndex = index;
    node.nType = parsed && f.statusReport ? kSmsTypeNewStatusReport : kSmsTypeNewPdu;
    CFW_SMS_PDU_INFO_V2 info{};
    info.nDataSize = uint16_t(pdu.size());
    info.nStatus = kStorageUnread;
    memcpy(info.pData, pdu.data(), pdu.size());
    memcpy(block, &node, sizeof node);
    memcpy(block + sizeof node, &info, sizeof info);
    // A part of a longer message also passes its reference, total and number in a CFW_EMS_INFO,
    // announced by 1 in the event's second argument. Other messages pass 0 and a null pointer.
    if (parsed && f.concat) {
        CFW_EMS_INFO ems{};
        ems.nMaxNum = f.total;
        ems.nCurrentNum = f.seq;
        ems.nRerNum = f.ref;
        rpcw::cfw::sendEvent_EV_CFW_NEW_SMS_IND(0, 1, param3(sim, 0, 0), block, &ems);
        return;
    }
    rpcw::cfw::sendEvent_EV_CFW_NEW_SMS_IND(0, 0, param3(sim, 0, 0), block, nullptr);
}

// Type 145 (0x91) gives the leading '+'. Digits come low nibble first, and nibbles above 9, such
// as the 0xF filler, are left out: 21 F3 gives "123". The stated size is capped by the array.
std::string numberOf(const CFW_DIALNUMBER_V2 *n)
{
    std::string out = n->nType == 145 ? "+" : "";
    for (unsigned i = 0; i < n->nDialNumberSize && i < sizeof n->pDialNumber; i++) {
        const uint8_t b = n->pDialNumber[i];
        for (uint8_t d : {uint8_t(b & 0xF), uint8_t(b >> 4)}) {
            if (d <= 9)
                out += char('0' + d);
        }
    }
    return out;
}

/* ---- SMS handlers ---- */

#define SIM_VALUE_SETTER(call, field)                                                                                \
    cfw::calls().call = [](uint8_t v, CFW_SIM_ID sim) -> uint32_t {                                                 \
        SimWorld *s = simWorld(sim);                                                                                 \
        if (s == nullptr)                                                                                            \
            return kErrInvalidParameter;                                                                             \
        (void)v, (void)s;                                                                                            \
        field;                                                                                                       \
        return 0;                                                                                                    \
    }

/* The SIM's service centre: +01234567890. */
CFW_SMS_PARAMETER defaultSmsParam()
{
    CFW_SMS_PARAMETER p{};
    const uint8_t centre[] = {0x07, 0x91, 0x10, 0x32, 0x54, 0x76, 0x98, 0xF0};
    memcpy(p.nNumber, centre, sizeof centre);
    return p;
}

// Settings a SIM has until the firmware changes them: PDU format, and the SIM's own service
// centre.
struct SmsSettings {
    uint8_t option = 0, format = 0, optionMt = 0, storageMt = 1;
    CFW_SMS_PARAMETER param = defaultSmsParam();
};

/* Counters of a store as CFW_CfgGetSmsStorageInfo gives them. */
void count(CFW_SMS_STORAGE_INFO *info, uint8_t status)
{
    info->usedSlot++;
    if (status & 1)
        info->unReadRecords++;
    else if (status & 2)
        info->readRecords++;
    else if (status & 4)
        info->unsentRecords++;
    else
        info->sentRecords++;
}

// Sizes the store on first use. Slots are addressed from 1 by the firmware, so slot i of the
// vector is index i + 1 and index 0 is never valid.
std::vector<StoredSms> &simStore(SimWorld &s)
{
    if (s.simSms.size() != kSimSmsSlots) {
        HostAllocScope host;
        s.simSms.resize(kSimSmsSlots);
    }
    return s.simSms;
}

// Module-side indexes are shared by the SIMs in adjoining ranges: SIM 0 has 1 to
// kMeSmsSlotsPerSim, SIM 1 starts right after that. An index alone therefore tells the SIM.
uint16_t meFirst(unsigned sim) { return uint16_t(sim * kMeSmsSlotsPerSim + 1); }

/* The module-side store's records of the SIM as the modem learns them again
 * at its SMS start (what a previous run left there). */
void relearnMeStore(unsigned sim)
{
    {
        HostAllocScope host;
        simWorld(sim)->meSms.clear();
    }
    for (uint16_t i = 0; i < kMeSmsSlotsPerSim; i++) {
        const uint16_t index = uint16_t(meFirst(sim) + i);
        // The callback takes the chip lock itself before it touches the map. The record's first
        // octet is a status in the SIM file's form and is converted before it is kept.
        rpcw::cfw::callAp_CFW_MeReadMessageV2(0, index, [=](int error, const OPAR_CFW_MeReadMessageV2 *a) {
            if (error != 0 || a == nullptr || a->nType != 0)
                return;
            Lock lock(chipLock());
            HostAllocScope host;
            simWorld(sim)->meSms[index] = simFormToStatus(a->pData[0]);
        });
    }
}
// Handlers index this only after simWorld(sim) returned a world; keep that order, as there is no
// other range check.
SmsSettings gSms[kSims];

void installSmsHandlers()
{
    // Installing the handlers again puts every SIM back to its defaults, so settings do not
    // survive a new start of the modem.
    for (SmsSettings &settings : gSms)
        settings = SmsSettings{};
    cfw::calls().CFW_CfgSetNewSmsOption = [](uint8_t option, uint8_t storage, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || (storage != kSmsStorageSim && storage != kSmsStorageMe))
            return kErrInvalidParameter;
        // The storage chosen here is kept in the SIM's world because incomingSms routes by it; the
        // option is only stored for the getter.
        gSms[sim].option = option;
        s->newSmsStorage = storage;
        return 0;
    };
    cfw::calls().CFW_CfgGetNewSmsOption = [](uint8_t *option, uint8_t *storage, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        *option = gSms[sim].option;
        *storage = s->newSmsStorage;
        return 0;
    };
    cfw::calls().CFW_CfgSetNewSmsOptionMT = [](uint8_t option, uint8_t storage, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        // Kept for the matching getter only; incomingSms does not look at these two.
        gSms[sim].optionMt = option;
        gSms[sim].storageMt = storage;
        return 0;
    };
    cfw::calls().CFW_CfgGetNewSmsOptionMT = [](uint8_t *option, uint8_t *storage, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        *option = gSms[sim].optionMt;
        *storage = gSms[sim].storageMt;
        return 0;
    };
    // Both uses leave the field argument empty: the SIM is checked and the value is accepted but
    // not kept.
    SIM_VALUE_SETTER(CFW_CfgSetSmsOverflowInd, );
    SIM_VALUE_SETTER(CFW_CfgSetSmsShowTextModeParam, );
    cfw::calls().CFW_SendMtSmsAckPPError = [](uint8_t cause, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        s->smsRejects++;
        s->smsRejectCause = cause;
        return 0;
    };
    cfw::calls().CFW_CfgSetSmsFormat = [](uint8_t format, CFW_SIM_ID sim) -> uint32_t {
        // 0 is PDU and 1 text; CFW_SmsReadMessage picks the node form by it.
        if (simWorld(sim) == nullptr || format > 1)
            return kErrInvalidParameter;
        gSms[sim].format = format;
        return 0;
    };
    cfw::calls().CFW_CfgGetSmsFormat = [](uint8_t *format, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        *format = gSms[sim].format;
        return 0;
    };
    cfw::calls().CFW_CfgSetSmsParam = [](CFW_SMS_PARAMETER *p, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        gSms[sim].param = *p;
        const unsigned simNo = sim;
        // The setting is in force as soon as the call returns; the event only confirms it.
        answerLater("CFW_CfgSetSmsParam", [=] { rpcw::sendEvent(kEvSmsSetParamRsp, 0, 0, param3(simNo, 0, uti)); });
        return 0;
    };
    cfw::calls().CFW_CfgGetSmsParam = [](CFW_SMS_PARAMETER *p, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        *p = gSms[sim].param;
        return 0;
    };
    /* The second parameter names the store (1 the module, 2 the SIM); the
     * counters are the modem's own, so what is set is only checked. */
    cfw::calls().CFW_CfgSetSmsStorageInfo = [](CFW_SMS_STORAGE_INFO *, uint16_t storage, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr || (storage != kSmsStorageSim && storage != kSmsStorageMe))
            return kErrInvalidParameter;
        return 0;
    };
    cfw::calls().CFW_CfgGetSmsStorageInfo = [](CFW_SMS_STORAGE_INFO *info, uint16_t storage,
                                               CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || (storage != kSmsStorageSim && storage != kSmsStorageMe))
            return kErrInvalidParameter;
        memset(info, 0, sizeof *info);
        info->storageId = storage;
        if (storage == kSmsStorageSim) {
            info->totalSlot = kSimSmsSlots;
            for (const StoredSms &m : simStore(*s)) {
                if (m.used)
                    count(info, m.status);
            }
        } else {
            // The module-side store lives on the other processor, so its counters come from the
            // local map of statuses. Every path that writes or deletes such a record must update
            // meSms as well.
            info->totalSlot = kMeSmsSlotsPerSim;
            for (const auto &m : s->meSms)
                count(info, m.second);
        }
        return 0;
    };
    // Shared by the calls that do nothing but check the SIM and confirm with an event.
    auto request = [](const char *call, uint32_t id, uint16_t uti, unsigned sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        answerLater(call, [=] { rpcw::sendEvent(id, 0, 0, param3(sim, 0, uti)); });
        return 0;
    };
    cfw::calls().CFW_SmsMoInit = [request](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const uint32_t rc = request("CFW_SmsMoInit", kEvSmsInitRsp, uti, sim);
        if (rc == 0) {
            const unsigned simNo = sim;
            // Queued only for a SIM that request() accepted, which is why relearnMeStore can use
            // its world unchecked.
            sim::modem::post([simNo] { relearnMeStore(simNo); });
        }
        return rc;
    };
    cfw::calls().CFW_SmsInitComplete = [request](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return request("CFW_SmsInitComplete", kEvSmsInitRsp, uti, sim);
    };
    cfw::calls().CFW_GetSmsSeviceMode = []() -> uint8_t {
        // The call has no SIM argument, so SIM 0 answers for it.
        const SimWorld *s = simWorld(0);
        return s != nullptr ? s->smsServiceMode : 0;
    };
    cfw::calls().CFW_SmsMtSmsPPAckReq = [](CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        s->smsAcks++;
        return 0;
    };
    cfw::calls().CFW_SetMoSmsRetryCount = [](uint8_t, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_SmsCbGetNode = [](void *, uint8_t, uint8_t, CFW_SMS_CB_MSG_NODE_T *node, CFW_SIM_ID) -> uint32_t {
        memset(node, 0, sizeof *node);
        return 1; /* no cell broadcast page kept */
    };
    cfw::calls().CFW_SmsSetClass0StorageStatus = [](bool, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_SmsGetSpecialDcsFlag = []() -> bool { return false; };

    // Common to both send calls. The checks run from bad arguments to missing SIM to missing
    // registration, and the first that fails gives the code. Empty data is allowed, even with a
    // null pointer. A message that passes is recorded in s->sent and answered as sent.
    auto send = [](const char *call, const std::string &number, const uint8_t *data, uint16_t size, uint16_t uti,
                   unsigned sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || (size != 0 && data == nullptr) || size > 176)
            return kErrInvalidParameter;
        if (!simReady(*s))
            return kErrNoSim;
        if (!inService(s))
            return kErrNotRegistered;
        {
            HostAllocScope host;
            SentSms sent{number, std::vector<uint8_t>(data, data + size), number, ""};
            PduFields f;
            // Without a separate number the data is a full PDU, so destination and text are
            // decoded from it. If it does not parse, or a number was given, the text stays empty
            // and the raw data is the only record.
            if (number.empty() && parsePdu(sent.data, f)) {
                sent.destination = f.address;
                sent.text = textOf(f);
            }
            s->sent.push_back(sent);
        }
        // The number of messages sent so far, modulo 256: the first gets 1, the 256th gets 0. It
        // is taken now, so later sends cannot change the reference already promised.
        const uint32_t reference = uint32_t(s->sent.size() & 0xFF);
        answerLater(call, [=] { rpcw::sendEvent(kEvSmsSendRsp, reference, 0, param3(sim, 0, uti)); });
        return 0;
    };
    cfw::calls().CFW_SmsSendPduMessage = [send](uint8_t *data, uint16_t size, uint16_t uti,
                                                CFW_SIM_ID sim) -> uint32_t {
        return send("CFW_SmsSendPduMessage", "", data, size, uti, sim);
    };
    cfw::calls().CFW_SmsSendMessage_V2 = [send](CFW_DIALNUMBER_V2 *number, uint8_t *data, uint16_t size,
                                                uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return send("CFW_SmsSendMessage_V2", numberOf(number), data, size, uti, sim);
    };
    cfw::calls().CFW_SmsReadMessage = [](uint8_t storage, uint8_t, uint16_t index, uint16_t uti,
                                         CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || (storage != kSmsStorageMe && storage != kSmsStorageSim))
            return kErrInvalidParameter;
        const unsigned simNo = sim;
        // Read when the request is made, so a format change before the answer does not affect it.
        const bool text = gSms[sim].format == 1;
        if (storage == kSmsStorageSim) {
            std::vector<StoredSms> &store = simStore(*s);
            // An empty or invalid slot is not a refusal of the call: it returns 0 and the error
            // follows in the event.
            if (index == 0 || index > store.size() || !store[index - 1].used) {
                answerLater("CFW_SmsReadMessage", [=] {
                    rpcw::cfw::sendEvent_EV_CFW_SMS_READ_MESSAGE_RSP(0x10080016u, 0, param3(simNo, kTypeError, uti),
                                                                    nullptr, nullptr);
                });
                return 0;
            }
            StoredSms &m = store[index - 1];
            CFW_SMS_NODE_EX node;
            // The node is filled before the slot is marked read, so the first read still reports
            // unread and only later ones report read. The answer's closure holds its own copy of
            // the node, as this one is gone by then.
            fillReadNode(node, kSmsStorageSim, index, m.status, m.pdu, text);
            if (m.status == kStorageUnread)
                m.status = 2; /* read now */
            answerLater("CFW_SmsReadMessage", [=] {
                rpcw::cfw::sendEvent_EV_CFW_SMS_READ_MESSAGE_RSP(0, 0, param3(simNo, 0, uti), &node, nullptr);
            });
            return 0;
        }
        /* ME messages live on the application processor: ask it, then answer. */
        rpcw::cfw::callAp_CFW_MeReadMessageV2(
            0, index, [=](int error, const OPAR_CFW_MeReadMessageV2 *a) {
                // Two kinds of failure: the call to the other processor did not work, reported
                // with code 0, or the store answered with nType set, in which case pErrcode is the
                // reason.
                if (error != 0 || a == nullptr || a->nType != 0) {
                    rpcw::cfw::sendEvent_EV_CFW_SMS_READ_MESSAGE_RSP(error != 0 || a == nullptr ? 0 : a->pErrcode, 0,
                                                                    param3(simNo, kTypeError, uti), nullptr, nullptr);
                    return;
                }
                const uint8_t status = simFormToStatus(a->pData[0]);
                std::vector<uint8_t> pdu;
                {
                    HostAllocScope host;
                    // The record has no length of its own, so the whole PDU buffer is taken,
                    // unused tail included. Text mode is unaffected, since parsePdu stops at the
                    // lengths given inside the PDU.
                    pdu.assign(a->pData + 1, a->pData + 1 + sizeof CFW_SMS_PDU_INFO_V2{}.pData);
                }
                CFW_SMS_NODE_EX node;
                fillReadNode(node, kSmsStorageMe, index, status, pdu, text);
                if (status == kStorageUnread) {
                    /* Read now: the store keeps it so. */
                    uint8_t record[184] = {};
                    // Records are written with the modem's status bits (2 is read), whereas the
                    // status octet of a record read back is in the SIM file's form.
                    record[0] = 2;
                    memcpy(record + 1, a->pData + 1, sizeof record - 1);
                    // Passing the same index overwrites the record in place. The outcome is
                    // ignored: the firmware gets its message either way.
                    rpcw::cfw::callAp_CFW_MeWriteMessageV2(CFW_SIM_ID(simNo), index, record, 0, 0,
                                                          [](int, const OPAR_CFW_MeWriteMessageV2 *) {});
                    // The lock covers only the map update and is released at the end of this
                    // block, before the answer is sent.
                    Lock lock(chipLock());
                    HostAllocScope host;
                    simWorld(simNo)->meSms[index] = 2;
                }
                rpcw::cfw::sendEvent_EV_CFW_SMS_READ_MESSAGE_RSP(0, 0, param3(simNo, 0, uti), &node, nullptr);
            });
        return 0;
    };
    /* Status 0 deletes the record at `index`; other values every record of
     * the SIM whose status shares a bit with them (0x80: all). */
    cfw::calls().CFW_SmsDeleteMessage = [](uint16_t index, uint8_t status, uint8_t storage, uint8_t, uint16_t uti,
                                           CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || (storage != kSmsStorageMe && storage != kSmsStorageSim))
            return kErrInvalidParameter;
        const unsigned simNo = sim;
        // Bit 0x80 widens the mask to every status. 0x0A, for instance, deletes read (2) and sent
        // (8) records and leaves unread and unsent ones.
        const uint8_t mask = (status & 0x80) ? 0xFF : status;
        auto matches = [mask](uint8_t st) { return (st & mask) != 0; };
        if (storage == kSmsStorageSim) {
            std::vector<StoredSms> &store = simStore(*s);
            bool ok = true;
            if (status == 0) {
                ok = index != 0 && index <= store.size() && store[index - 1].used;
                if (ok)
                    store[index - 1] = StoredSms{};
            } else {
                // Deleting by mask succeeds even if nothing matched; only deletion by index can
                // fail on an empty slot.
                for (StoredSms &m : store) {
                    if (m.used && matches(m.status))
                        m = StoredSms{};
                }
            }
            answerLater("CFW_SmsDeleteMessage", [=] {
                rpcw::sendEvent(kEvSmsDeleteRsp, index, ok ? 0 : 0x10080016u, param3(simNo, ok ? 0 : kTypeError, uti));
            });
            return 0;
        }
        // Index 0 tells the store to go by the mask. A request with status 0 and index 0 has an
        // empty mask too, so the local map loses nothing.
        const uint16_t apIndex = status == 0 ? index : 0;
        rpcw::cfw::callAp_CFW_MeDeleteMessageV2(
            sim, apIndex, mask, [=](int error, const OPAR_CFW_MeDeleteMessageV2 *a) {
                const bool ok = error == 0 && a != nullptr && a->nType == 0;
                // The map changes only once the store confirms, and by the same rule, so that the
                // counters keep matching the real records.
                if (ok) {
                    Lock lock(chipLock());
                    HostAllocScope host;
                    auto &me = simWorld(simNo)->meSms;
                    if (apIndex != 0) {
                        me.erase(apIndex);
                    } else {
                        for (auto it = me.begin(); it != me.end();)
                            it = matches(it->second) ? me.erase(it) : std::next(it);
                    }
                }
                rpcw::sendEvent(kEvSmsDeleteRsp, index, ok ? 0 : (a != nullptr ? a->pErrcode : 0),
                                param3(simNo, ok ? 0 : kTypeError, uti));
            });
        return 0;
    };
}

} // namespace

void installSms() { installSmsHandlers(); }

// False means nothing was delivered: no service, a modem not yet released, or input that is
// malformed or too long. True does not promise storage, since a full store is reported to the
// firmware by an event. For a PDU the sender argument is ignored.
bool incomingSms(unsigned sim, const std::string &sender, const std::string &textOrPdu, bool pdu)
{
    Lock lock(chipLock());
    HostAllocScope host;
    SimWorld *s = simWorld(sim);
    if (!inService(s) || !sim::modem::released())
        return false;
    std::vector<uint8_t> bytes;
    // dialString has to come before deliverPdu, which builds the address without checking it.
    if (pdu ? !hexBytes(textOrPdu, bytes) : !dialString(sender) || !deliverPdu(sender, textOrPdu, bytes))
        return false;
    // This bound protects the fixed buffers further on: sendNewSms and the record for the module
    // both copy the PDU by its full size.
    if (bytes.size() > sizeof(CFW_SMS_PDU_INFO_V2{}.pData))
        return false;
    if (s->newSmsStorage != kSmsStorageMe) {
        /* The SIM's store: the first free slot, or the network is told the
         * memory is full. */
        std::vector<StoredSms> &store = simStore(*s);
        for (size_t i = 0; i < store.size(); i++) {
            if (!store[i].used) {
                // The slot is filled before the indication is queued, so the firmware finds the
                // message when it reads the index it was told. The queued call has its own copy of
                // the bytes and does not depend on the slot staying used.
                store[i] = StoredSms{true, kStorageUnread, bytes};
                const uint16_t index = uint16_t(i + 1);
                sim::modem::post([sim, bytes, index] { sendNewSms(sim, kSmsStorageSim, index, bytes); });
                return true;
            }
        }
        sim::modem::post([sim] { rpcw::sendEvent(EV_CFW_SMS_INFO_IND, 1, 0, param3(sim, 0, 0)); });
        return true;
    }
    /* ME storage: the module keeps it; the indication names where. */
    uint8_t record[184] = {};
    record[0] = kStorageUnread;
    memcpy(record + 1, bytes.data(), bytes.size());
    // Index 0 leaves the choice of slot to the store. The result of this function tells only
    // whether the request was issued; what became of the message is known in the callback.
    return rpcw::cfw::callAp_CFW_MeWriteMessageV2(
        CFW_SIM_ID(sim), 0, record, 0, 0, [sim, bytes](int error, const OPAR_CFW_MeWriteMessageV2 *a) {
            // If the call itself failed, the message is dropped without any indication.
            if (error != 0 || a == nullptr)
                return;
            if (a->nType != 0) {
                /* The store is full: the network is told memory exceeded. */
                rpcw::sendEvent(EV_CFW_SMS_INFO_IND, 1, a->pErrcode, param3(sim, 0, 0));
                return;
            }
            {
                Lock lock(chipLock());
                HostAllocScope host;
                // pErrcode has two meanings: the error when nType is set, otherwise the index
                // where the record was put. The map is updated, and the lock released, before the
                // indication goes out, so a storage query made in response already counts the
                // message.
                simWorld(sim)->meSms[uint16_t(a->pErrcode)] = kStorageUnread;
            }
            sendNewSms(sim, kSmsStorageMe, uint16_t(a->pErrcode), bytes);
        });
}

// Sets what CFW_GetSmsSeviceMode reports; that call reads SIM 0 only. An unknown SIM is ignored.
void setSmsServiceMode(unsigned sim, uint8_t mode)
{
    Lock lock(chipLock());
    if (SimWorld *s = simWorld(sim))
        s->smsServiceMode = mode;
}

} // namespace sim::modem::world
