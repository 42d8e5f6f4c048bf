/* The emulated LE air: see sim_le_air.h. */
#include "sim_le_air.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "mbedtls/aes.h"
#include "sim_chip.h"

namespace sim::leair {

namespace {

using Bytes = std::vector<uint8_t>;

// What a host is told about its outgoing data in the replies to 0x2002 and, for the count, 0x1005.
// A host may have eight packets outstanding, and acl() hands back one credit for a packet as soon
// as it has passed it on.
constexpr uint16_t kAclSize = 251, kAclCount = 8;

// One connected host's side of the air. Its reader thread feeds it commands, and the ticker and
// other controllers' commands act on it too, so its radio state is read and changed under State's
// lock.
struct Controller {
    int fd = -1;
    uint8_t addr[6] = {};
    uint8_t randomAddr[6] = {};
    Bytes rx; /* H4 bytes not yet a whole packet */
    // An active scanner also gets the scan response data after an advertising report; see
    // advertiseTo().
    bool advertising = false, scanning = false, activeScan = false;
    uint8_t advType = 0, advOwnType = 0, scanOwnType = 0;
    Bytes advData, scanRsp;
    /* A create connection waiting for its advertiser. */
    bool connecting = false;
    // The peer that 0x200D asked for. tryConnect() compares it with advertisers until one matches
    // or the command is cancelled.
    uint8_t connectType = 0, connectAddr[6] = {};
    uint8_t connectOwnType = 0;
    // Set when the socket closes or a send fails. The object stays in the vector until the Air is
    // destroyed, because links and reader threads hold plain pointers to it; later writes to it
    // are dropped.
    bool gone = false;
};

// A connection between two controllers, stored once and known to both ends by the same handle. The
// pointers do not own anything: State::controllers does.
struct Link {
    Controller *central, *peripheral;
    bool encrypted = false;
    // Filled by the central's 0x2019 and compared with the key the peripheral's host answers with
    // in 0x201A. Empty until encryption is first asked for, so an early reply cannot match.
    Bytes centralKey; /* the key the central started encryption with */
};

void put16(Bytes &b, uint16_t v)
{
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

} // namespace

// Hosts connect to a Unix socket and speak H4 to an emulated controller. The acceptor thread makes
// a Controller and a reader thread per connection, readers turn bytes into commands and data, and
// the ticker plays the radio by delivering advertisements and completing waiting connections. The
// three kinds of thread meet only in this state, so they hold the lock while they touch
// controllers or links or write to a host.
struct Air::State {
    std::string dir, path;
    int listenFd = -1;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::unique_ptr<Controller>> controllers;
    std::map<uint16_t, Link> links;
    // Handles are 12 bits in HCI packets. Counting starts above zero, which lets the command code
    // use handle 0 for a command too short to carry one.
    uint16_t nextHandle = 0x40;
    uint8_t nextAddr = 1;
    std::thread acceptor, ticker;
    std::vector<std::thread> readers;
    // The seed is fixed, so the random numbers served by 0x2018 repeat from run to run when the
    // requests come in the same order.
    std::mt19937 rng{0x1E};

    /* ---- output (under the lock) ---- */
    static void write(Controller *c, const Bytes &b)
    {
        if (c->gone)
            return;
        size_t at = 0;
        while (at < b.size()) {
            // A stream socket may take only part of the buffer, so the loop continues from what
            // was sent. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that
            // would end the process.
            ssize_t k = ::send(c->fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                // Only a mark: the reader thread sees the closed socket by itself and then takes
                // down the links.
                c->gone = true;
                return;
            }
            at += size_t(k);
        }
    }
    static void event(Controller *c, uint8_t code, const Bytes &params)
    {
        // The length field is one byte, so parameters must stay within 255. The longest reply here
        // is the local name: 249 bytes plus the 3 that complete() adds, 252.
        Bytes b = {0x04, code, uint8_t(params.size())};
        b.insert(b.end(), params.begin(), params.end());
        write(c, b);
    }
    static void complete(Controller *c, uint16_t opcode, const Bytes &ret)
    {
        // The leading 1 is the number of commands the host may send next; a zero would stop it.
        // The opcode goes low byte first, so 0x0C03 becomes 03 0C.
        Bytes p = {1, uint8_t(opcode), uint8_t(opcode >> 8)};
        p.insert(p.end(), ret.begin(), ret.end());
        event(c, 0x0E, p);
    }
    static void status(Controller *c, uint16_t opcode, uint8_t st)
    {
        // For commands whose result comes later in an event of its own. Unlike in complete(), the
        // status stands before the command credit.
        event(c, 0x0F, {st, 1, uint8_t(opcode), uint8_t(opcode >> 8)});
    }

    // Only the low bit counts: own address types 0 and 2 give the public address, 1 and 3 the
    // random one.
    const uint8_t *addressOf(Controller *c, uint8_t ownType) { return ownType & 1 ? c->randomAddr : c->addr; }

    // Finds a link only for one of its two ends, so a host cannot act on a connection between
    // others. The pointer stays good until the link is erased, as map nodes do not move.
    Link *linkOf(Controller *c, uint16_t handle, Controller **other)
    {
        auto it = links.find(handle);
        if (it == links.end())
            return nullptr;
        Link &l = it->second;
        if (l.central != c && l.peripheral != c)
            return nullptr;
        if (other != nullptr)
            *other = l.central == c ? l.peripheral : l.central;
        return &l;
    }

    /* ---- advertising and connections ---- */
    void advertiseTo(Controller *adv, Controller *scanner)
    {
        // Indexed by the advertising type of 0x2006 and giving the event type of the report. Types
        // 1 and 4 are both directed advertising and share 0x01; a type above 4 is reported as
        // 0x00.
        static const uint8_t kEventType[] = {0x00, 0x01, 0x02, 0x03, 0x01};
        const uint8_t type = adv->advType < 5 ? kEventType[adv->advType] : 0;
        auto report = [&](uint8_t evType, const Bytes &data) {
            Bytes p = {0x02, 1, evType, uint8_t(adv->advOwnType & 1)};
            const uint8_t *a = addressOf(adv, adv->advOwnType);
            p.insert(p.end(), a, a + 6);
            p.push_back(uint8_t(data.size()));
            p.insert(p.end(), data.begin(), data.end());
            // A fixed signal strength of -50 dBm, sent as the byte 0xCE; 0x1405 reports the same.
            p.push_back(uint8_t(-50));
            event(scanner, 0x3E, p);
        };
        report(type, adv->advData);
        // Only event types 0x00 and 0x02 allow a scan request. The response follows its
        // advertisement directly as a second report, so a host can pair the two.
        if (scanner->activeScan && (type == 0x00 || type == 0x02))
            report(0x04, adv->scanRsp);
    }

    void connectionComplete(Controller *c, uint8_t st, uint16_t handle, uint8_t role, uint8_t peerType,
                            const uint8_t *peer)
    {
        Bytes p = {0x01, st};
        put16(p, handle);
        p.push_back(role);
        p.push_back(peerType);
        p.insert(p.end(), peer, peer + 6);
        // Fixed link parameters in HCI units: interval 0x18 = 24 x 1.25 ms = 30 ms, latency 0,
        // supervision timeout 0x48 = 72 x 10 ms = 720 ms.
        put16(p, 0x18);
        put16(p, 0);
        put16(p, 0x48);
        p.push_back(0);
        event(c, 0x3E, p);
    }

    // Joins a waiting central to the first advertiser that matches. It runs once when the command
    // arrives and then on each tick, so it does not matter whether the advertiser or the central
    // starts first. With no match nothing changes.
    void tryConnect(Controller *c)
    {
        for (auto &o : controllers) {
            Controller *adv = o.get();
            // Advertising types 2 and 3 are scannable and non-connectable: they can be seen but
            // not connected to.
            if (adv == c || adv->gone || !adv->advertising || adv->advType == 2 || adv->advType == 3)
                continue;
            // The same six bytes may exist as a public and as a random address, so the address
            // type must agree as well.
            if (memcmp(addressOf(adv, adv->advOwnType), c->connectAddr, 6) != 0 ||
                (adv->advOwnType & 1) != (c->connectType & 1))
                continue;
            const uint16_t handle = nextHandle++;
            links[handle] = Link{c, adv, false, {}};
            // A connection ends the advertising, as on a real controller; the peripheral's host
            // has to enable it again to be found.
            adv->advertising = false;
            c->connecting = false;
            // Both ends learn the same handle. The central gets role 0 and the advertiser's
            // address, the advertiser role 1 and the central's address.
            connectionComplete(c, 0, handle, 0, adv->advOwnType & 1, addressOf(adv, adv->advOwnType));
            connectionComplete(adv, 0, handle, 1, c->connectOwnType & 1, addressOf(c, c->connectOwnType));
            return;
        }
    }

    void disconnect(uint16_t handle, uint8_t reason, Controller *by)
    {
        auto it = links.find(handle);
        if (it == links.end())
            return;
        // Copied because erasing the entry destroys the original, and both ends are still needed
        // for the events.
        Link l = it->second;
        links.erase(it);
        // The end that asked is told 0x16, terminated by the local host; the other end gets the
        // reason the first one gave.
        for (Controller *c : {l.central, l.peripheral})
            event(c, 0x05, {0, uint8_t(handle), uint8_t(handle >> 8), c == by ? uint8_t(0x16) : reason});
    }

    /* ---- commands ---- */
    void command(Controller *c, uint16_t op, const uint8_t *p, uint8_t n)
    {
        auto need = [&](uint8_t len) { return n >= len; };
        switch (op) {
        case 0x0C03: /* Reset */
            c->advertising = c->scanning = c->connecting = false;
            // The peers learn that their links are gone (0x13, ended by the remote user). The
            // controller being reset gets only the command's completion, as its host has dropped
            // its own view of the links.
            for (auto it = links.begin(); it != links.end();) {
                if (it->second.central == c || it->second.peripheral == c) {
                    Controller *other = it->second.central == c ? it->second.peripheral : it->second.central;
                    event(other, 0x05, {0, uint8_t(it->first), uint8_t(it->first >> 8), 0x13});
                    it = links.erase(it);
                } else {
                    ++it;
                }
            }
            complete(c, op, {0});
            return;
        case 0x1001: complete(c, op, {0, 0x09, 0x00, 0x00, 0x09, 0xF1, 0x05, 0x00, 0x00}); return;
        case 0x1002: {
            /* Everything up to the 4.2 set; none of the extended advertising,
             * scanning and connection commands, which a host would then
             * prefer. */
            Bytes r(65, 0);
            // Byte 0 is the status, so r[i] holds octet i - 1 of the command mask: octets 0 to 35
            // are set and the remaining 28 stay zero.
            for (int i = 1; i <= 36; i++)
                r[i] = 0xFF;
            complete(c, op, r);
            return;
        }
        case 0x1003: complete(c, op, {0, 0, 0, 0, 0, 0x60, 0, 0, 0}); return; /* LE only */
        case 0x1004: complete(c, op, {0, n > 0 ? p[0] : uint8_t(0), 0, 0, 0, 0, 0, 0x60, 0, 0, 0}); return;
        case 0x1005: {
            Bytes r = {0};
            put16(r, 1021);
            r.push_back(0);
            put16(r, kAclCount);
            put16(r, 0);
            complete(c, op, r);
            return;
        }
        case 0x1009: {
            Bytes r = {0};
            r.insert(r.end(), c->addr, c->addr + 6);
            complete(c, op, r);
            return;
        }
        case 0x2002: {
            Bytes r = {0};
            put16(r, kAclSize);
            r.push_back(uint8_t(kAclCount));
            complete(c, op, r);
            return;
        }
        case 0x2003: complete(c, op, {0, 0x01, 0, 0, 0, 0, 0, 0, 0}); return; /* LE encryption */
        case 0x201C: complete(c, op, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0}); return;
        case 0x200F: complete(c, op, {0, 12}); return;
        case 0x202A: complete(c, op, {0, 0}); return;
        case 0x2007: complete(c, op, {0, 0}); return;
        case 0x2005:
            if (need(6))
                memcpy(c->randomAddr, p, 6);
            complete(c, op, {0});
            return;
        case 0x2006:
            // The advertising intervals in the first four bytes are not used: the ticker sets the
            // pace, one report per 100 ms.
            if (need(15)) {
                c->advType = p[4];
                c->advOwnType = p[5];
            }
            complete(c, op, {0});
            return;
        case 0x2008:
        case 0x2009:
            if (need(1)) {
                // Legacy advertising data holds at most 31 bytes. A length above that, or beyond
                // what was sent, stores empty data: length 5 in a 32-byte command keeps 5 bytes,
                // length 40 keeps none.
                const uint8_t len = p[0] <= 31 && n >= 1 + p[0] ? p[0] : 0;
                (op == 0x2008 ? c->advData : c->scanRsp).assign(p + 1, p + 1 + len);
            }
            complete(c, op, {0});
            return;
        case 0x200A:
            c->advertising = need(1) && p[0] != 0;
            complete(c, op, {0});
            return;
        case 0x200B:
            if (need(7)) {
                c->activeScan = p[0] != 0;
                c->scanOwnType = p[5];
            }
            complete(c, op, {0});
            return;
        case 0x200C:
            c->scanning = need(1) && p[0] != 0;
            complete(c, op, {0});
            return;
        case 0x200D:
            // Only one connection attempt may wait at a time; a second is refused with 0x0C,
            // command disallowed.
            if (!need(25) || c->connecting) {
                status(c, op, 0x0C);
                return;
            }
            // The status goes out before tryConnect(), which may complete the connection at once;
            // a host expects the command's status before the connection event.
            status(c, op, 0);
            c->connecting = true;
            c->connectType = p[5];
            memcpy(c->connectAddr, p + 6, 6);
            c->connectOwnType = p[12];
            tryConnect(c);
            return;
        case 0x200E:
            // The completion is sent while the flag still tells whether there was an attempt to
            // cancel. If so, a connection event with status 0x02 follows, which ends the attempt
            // for the host.
            complete(c, op, {uint8_t(c->connecting ? 0 : 0x0C)});
            if (c->connecting) {
                c->connecting = false;
                connectionComplete(c, 0x02, 0, 0, c->connectType, c->connectAddr);
            }
            return;
        case 0x0406: {
            // A command that is too short gives handle 0, which no early link has, so it is
            // refused with 0x02, unknown connection, before p[2] is read.
            const uint16_t h = need(3) ? uint16_t((p[0] | p[1] << 8) & 0x0FFF) : 0;
            if (linkOf(c, h, nullptr) == nullptr) {
                status(c, op, 0x02);
                return;
            }
            status(c, op, 0);
            disconnect(h, p[2], c);
            return;
        }
        case 0x2016: {
            const uint16_t h = need(2) ? uint16_t((p[0] | p[1] << 8) & 0x0FFF) : 0;
            if (linkOf(c, h, nullptr) == nullptr) {
                status(c, op, 0x02);
                return;
            }
            status(c, op, 0);
            // The peer is not asked: the answer is a fixed feature set with only the encryption
            // bit, the same that 0x2003 reports for the local side.
            Bytes e = {0x04, 0};
            put16(e, h);
            Bytes f = {0x01, 0, 0, 0, 0, 0, 0, 0};
            e.insert(e.end(), f.begin(), f.end());
            event(c, 0x3E, e);
            return;
        }
        case 0x2013: {
            const uint16_t h = need(14) ? uint16_t((p[0] | p[1] << 8) & 0x0FFF) : 0;
            Controller *other = nullptr;
            if (linkOf(c, h, &other) == nullptr) {
                status(c, op, 0x02);
                return;
            }
            status(c, op, 0);
            Bytes e = {0x03, 0};
            put16(e, h);
            // The maximum interval is taken as the agreed one, skipping the minimum at p + 2. Both
            // ends get the same event; the values are not kept in the link and do not alter
            // delivery.
            e.insert(e.end(), p + 4, p + 10); /* max interval, latency, timeout */
            event(c, 0x3E, e);
            event(other, 0x3E, e);
            return;
        }
        case 0x2018: {
            Bytes r = {0};
            for (int i = 0; i < 8; i++)
                r.push_back(uint8_t(rng()));
            complete(c, op, r);
            return;
        }
        case 0x2017: {
            if (!need(32)) {
                complete(c, op, {0x12});
                return;
            }
            uint8_t key[16], in[16], out[16];
            // HCI carries the key and the block lowest byte first, while AES takes them highest
            // byte first. Both are reversed here and the result is reversed back below.
            for (int i = 0; i < 16; i++) {
                key[i] = p[15 - i];
                in[i] = p[31 - i];
            }
            mbedtls_aes_context aes;
            mbedtls_aes_init(&aes);
            mbedtls_aes_setkey_enc(&aes, key, 128);
            mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, in, out);
            mbedtls_aes_free(&aes);
            Bytes r = {0};
            for (int i = 0; i < 16; i++)
                r.push_back(out[15 - i]);
            complete(c, op, r);
            return;
        }
        case 0x2019: {
            const uint16_t h = need(28) ? uint16_t((p[0] | p[1] << 8) & 0x0FFF) : 0;
            Controller *other = nullptr;
            Link *l = linkOf(c, h, &other);
            // Only the central may start encryption: an unknown link gives 0x02, and the
            // peripheral's end gives 0x0C.
            if (l == nullptr || l->central != c) {
                status(c, op, l == nullptr ? 0x02 : 0x0C);
                return;
            }
            status(c, op, 0);
            // Kept for the comparison when the peripheral's host replies. The link is not yet
            // encrypted; that host is first asked for its key, with the Rand and EDIV that let it
            // look the key up.
            l->centralKey.assign(p + 12, p + 28);
            Bytes e = {0x05};
            put16(e, h);
            e.insert(e.end(), p + 2, p + 12); /* Rand, EDIV */
            event(other, 0x3E, e);
            return;
        }
        case 0x201A:
        case 0x201B: {
            const uint16_t h = need(2) ? uint16_t((p[0] | p[1] << 8) & 0x0FFF) : 0;
            Bytes r = {0};
            put16(r, h);
            Link *l = linkOf(c, h, nullptr);
            if (l == nullptr || l->peripheral != c) {
                r[0] = 0x02;
                complete(c, op, r);
                return;
            }
            complete(c, op, r);
            // 0x201B is the refusal and never matches. For 0x201A the 16 key bytes follow the
            // handle, hence 18, and must equal those the central gave.
            const bool match = op == 0x201A && n >= 18 && l->centralKey.size() == 16 &&
                               memcmp(l->centralKey.data(), p + 2, 16) == 0;
            // Worked out before encrypted is overwritten, since it needs the old value. A new key
            // on a link already encrypted is announced as a refresh (0x30), otherwise as an
            // encryption change (0x08).
            const bool refresh = l->encrypted && match;
            // A wrong key leaves the link up but unencrypted, and both ends are told 0x06, key
            // missing. No data is enciphered in this model; encryption is only this flag and the
            // events.
            l->encrypted = match;
            for (Controller *x : {l->central, l->peripheral}) {
                if (refresh)
                    event(x, 0x30, {0, uint8_t(h), uint8_t(h >> 8)});
                else
                    event(x, 0x08, {uint8_t(match ? 0 : 0x06), uint8_t(h), uint8_t(h >> 8), uint8_t(match)});
            }
            return;
        }
        case 0x202F: {
            Bytes r = {0};
            // The largest sizes: 251 bytes take (251 + 14) x 8 = 2120 microseconds at 1 Mbit/s, 14
            // being the framing and integrity bytes around the payload.
            put16(r, 251);
            put16(r, 2120);
            put16(r, 251);
            put16(r, 2120);
            complete(c, op, r);
            return;
        }
        case 0x2023: {
            Bytes r = {0};
            // The default is the smallest packet, by the same sum: (27 + 14) x 8 = 328
            // microseconds.
            put16(r, 27);
            put16(r, 328);
            complete(c, op, r);
            return;
        }
        case 0x2022: { /* LE Set Data Length: status and handle */
            Bytes r = {0};
            // Only the handle is echoed; the requested length changes nothing in the model.
            r.insert(r.end(), p, p + (n >= 2 ? 2 : 0));
            complete(c, op, r);
            return;
        }
        case 0x1405: { /* Read RSSI */
            Bytes r = {0};
            r.insert(r.end(), p, p + (n >= 2 ? 2 : 0));
            r.push_back(uint8_t(-50));
            complete(c, op, r);
            return;
        }
        case 0x0C14: { /* Read Local Name */
            // One status byte and the fixed 248-byte name field, padded with zeros.
            Bytes r(249, 0);
            memcpy(r.data() + 1, "le-air", 6);
            complete(c, op, r);
            return;
        }
        default:
            break;
        }
        // The upper six bits of the opcode are its group: 0x0405 >> 10 = 1. Disconnect, 0x0406, is
        // in that group too but has been handled above.
        const uint8_t ogf = uint8_t(op >> 10);
        if (ogf == 0x01) { /* link control: no BR/EDR here */
            status(c, op, 0x01);
            return;
        }
        /* Set-up commands: status 0, and zeros for whatever a reader of
         * the result expects (hosts check the length before the fields). */
        complete(c, op, Bytes(17, 0));
    }

    // Passes a data packet to the other end as it stands, apart from the boundary flags. pkt
    // starts at the handle, without the H4 type byte, and received() ensures its four header bytes
    // are present.
    void acl(Controller *c, const uint8_t *pkt, size_t n)
    {
        const uint16_t h = uint16_t((pkt[0] | pkt[1] << 8) & 0x0FFF);
        Controller *other = nullptr;
        if (linkOf(c, h, &other) == nullptr)
            return;
        Bytes b = {0x02};
        b.insert(b.end(), pkt, pkt + n);
        /* A host's first packet may be marked non-flushable (00); what a
         * controller delivers starts with 10. */
        if ((b[2] & 0x30) == 0x00)
            b[2] |= 0x20;
        write(other, b);
        // One packet of this handle is done, which gives the sender its buffer back at once.
        event(c, 0x13, {1, uint8_t(h), uint8_t(h >> 8), 1, 0});
    }

    /* Whole H4 packets out of the controller's byte stream. */
    void received(Controller *c, const uint8_t *b, size_t n)
    {
        // A read may end inside a packet or hold several, so bytes gather here and the loop takes
        // out whole packets until too few are left.
        c->rx.insert(c->rx.end(), b, b + n);
        for (;;) {
            if (c->rx.empty())
                return;
            const uint8_t type = c->rx[0];
            size_t need = 0;
            // The length is known only once the header is in: 01 03 0C 00 gives need = 4 + 0, a
            // whole Reset. With a partial header need stays 0 and the loop waits for more.
            if (type == 0x01 && c->rx.size() >= 4)
                need = 4 + c->rx[3];
            else if (type == 0x02 && c->rx.size() >= 5)
                need = 5 + size_t(c->rx[3] | c->rx[4] << 8);
            else if (type != 0x01 && type != 0x02) {
                c->rx.erase(c->rx.begin()); /* out of step: resynchronise */
                continue;
            }
            if (need == 0 || c->rx.size() < need)
                return;
            if (type == 0x01)
                command(c, uint16_t(c->rx[1] | c->rx[2] << 8), c->rx.data() + 4, c->rx[3]);
            else
                acl(c, c->rx.data() + 1, need - 1);
            // Erased only after the handler returns, because the handler was given pointers into
            // this buffer.
            c->rx.erase(c->rx.begin(), c->rx.begin() + long(need));
        }
    }

    void reader(Controller *c)
    {
        setFirmwareThread(false);
        uint8_t buf[2048];
        for (;;) {
            pollfd pf = {c->fd, POLLIN, 0};
            if (stop)
                break;
            // Waits without the lock and for at most 100 ms, so that other threads can work and a
            // stop request is noticed soon.
            if (::poll(&pf, 1, 100) <= 0)
                continue;
            ssize_t k = ::recv(c->fd, buf, sizeof(buf), 0);
            if (k < 0 && errno == EINTR)
                continue;
            std::lock_guard<std::mutex> g(lock);
            if (k <= 0) {
                c->gone = true;
                // The host has gone without disconnecting, so its peers see what a lost radio link
                // looks like: reason 0x08, connection timeout. Erasing the links also keeps later
                // data from being sent to it.
                for (auto it = links.begin(); it != links.end();) {
                    Link &l = it->second;
                    if (l.central == c || l.peripheral == c) {
                        Controller *other = l.central == c ? l.peripheral : l.central;
                        event(other, 0x05, {0, uint8_t(it->first), uint8_t(it->first >> 8), 0x08});
                        it = links.erase(it);
                    } else {
                        ++it;
                    }
                }
                break;
            }
            received(c, buf, size_t(k));
        }
    }

    void accept()
    {
        setFirmwareThread(false);
        while (!stop) {
            pollfd pf = {listenFd, POLLIN, 0};
            if (::poll(&pf, 1, 100) <= 0)
                continue;
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard<std::mutex> g(lock);
            HostAllocScope host;
            auto c = std::make_unique<Controller>();
            c->fd = fd;
            // Stored low byte first, as HCI sends it. The first byte is the counter: the first
            // host gets 1, the second 2.
            const uint8_t a[6] = {nextAddr, 0x00, 0xA1, 0xE5, 0x5A, 0x02};
            nextAddr++;
            memcpy(c->addr, a, 6);
            Controller *raw = c.get();
            controllers.push_back(std::move(c));
            // The reader gets the plain pointer, which stays valid when the vector grows because
            // the Controller itself is on the heap.
            readers.emplace_back([this, raw] { reader(raw); });
        }
    }

    // The air's clock: every 100 ms it retries waiting connections and reports each live
    // advertiser to each live scanner. Duplicates are not filtered, so a scanner sees an
    // advertiser again on every round.
    void tick()
    {
        setFirmwareThread(false);
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard<std::mutex> g(lock);
            for (auto &s : controllers) {
                if (s->gone)
                    continue;
                if (s->connecting)
                    tryConnect(s.get());
                if (!s->scanning)
                    continue;
                for (auto &a : controllers)
                    if (a != s && !a->gone && a->advertising)
                        advertiseTo(a.get(), s.get());
            }
        }
    }
};

Air::Air() : s_(std::make_unique<State>())
{
    HostAllocScope host;
    char tmpl[] = "/tmp/le-air-XXXXXX";
    // On any failure the constructor returns with path still empty, which is how ready() tells;
    // the destructor copes with whatever had been set up by then.
    if (mkdtemp(tmpl) == nullptr)
        return;
    s_->dir = tmpl;
    std::string path = s_->dir + "/air";
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The path is 22 characters and its end byte, well within sun_path.
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    s_->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s_->listenFd < 0 || ::bind(s_->listenFd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        ::listen(s_->listenFd, 4) != 0)
        return;
    // Set only once the socket listens, so a non-empty path means that hosts can connect.
    s_->path = path;
    State *s = s_.get();
    s_->acceptor = std::thread([s] { s->accept(); });
    s_->ticker = std::thread([s] { s->tick(); });
}

Air::~Air()
{
    HostAllocScope host;
    s_->stop = true;
    // The acceptor is joined first, since it adds to the readers; only then can that list be
    // walked. The sockets are closed after the last thread that uses them has ended.
    if (s_->acceptor.joinable())
        s_->acceptor.join();
    if (s_->ticker.joinable())
        s_->ticker.join();
    for (auto &t : s_->readers)
        t.join();
    for (auto &c : s_->controllers)
        ::close(c->fd);
    if (s_->listenFd >= 0)
        ::close(s_->listenFd);
    // The socket file must go before the directory, as rmdir removes only an empty one.
    if (!s_->path.empty())
        unlink(s_->path.c_str());
    if (!s_->dir.empty())
        rmdir(s_->dir.c_str());
}

const std::string &Air::path() const { return s_->path; }
bool Air::ready() const { return !s_->path.empty(); }

} // namespace sim::leair
