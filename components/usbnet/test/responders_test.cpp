// The local responders for the USB host, on the context the modem model's
// world activates (address 10.0.0.2, DNS servers 10.0.0.53 and 10.0.1.53):
// host frames in, replies out of a recording Ethernet device, every checksum
// verified the way the host verifies it.
#include <string.h>

#include <string>
#include <vector>

#include "../../net/test/net_test_util.h"
#include "lwip/tcpip.h"
#include "netdev_responders.h"

using namespace nettest;

namespace {

// ---- a recording Ethernet device ----

struct Recorder {
    // The device the responders are handed. The callbacks installed in it find their recorder
    // through gRec, not through this member.
    drvEther_t ether;
    uint8_t buf[2048];
    // True from an allocation until the request is freed or submitted.
    bool held = false;
    std::vector<std::string> sent; // IP or ARP bodies as submitted
};
// Set by initRecorder, which must run before a responder sends anything; the recorder has to live
// as long as frames may be sent.
Recorder *gRec;

drvEthReq_t gReq;
// There is one request and one buffer, so a second allocation gets null while the first is out. A
// responder that neither submits nor frees its request would therefore block the replies that
// follow, and the tests would notice.
drvEthReq_t *recAlloc(drvEther_t *)
{
    if (gRec->held)
        return nullptr;
    gRec->held = true;
    gReq.payload = reinterpret_cast<drvEthPacket_t *>(gRec->buf);
    // Leaves 2034 bytes, the buffer less the 14-byte Ethernet header.
    gReq.payload_size = sizeof(gRec->buf) - 14;
    return &gReq;
}
void recFree(drvEther_t *, drvEthReq_t *) { gRec->held = false; }
bool recSubmit(drvEther_t *, drvEthReq_t *r, uint32_t size)
{
    sim::HostAllocScope host;
    // The body is copied because the next reply reuses the same buffer. Only `size` bytes from the
    // packet's data are kept, so offsets into `sent` start at the IP or ARP header.
    gRec->sent.emplace_back(reinterpret_cast<const char *>(r->payload->data), size);
    gRec->held = false;
    return true;
}
void recSetHostMac(drvEther_t *e, const uint8_t *mac) { memcpy(e->host_mac, mac, 6); }

const uint8_t kDevMac[6] = {0xfa, 0x32, 0x47, 0x15, 0xe1, 0x88};
const uint8_t kHostMac[6] = {0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5};

void initRecorder(Recorder &r)
{
    gRec = &r;
    r.ether.impl.tx_req_alloc = recAlloc;
    r.ether.impl.tx_req_free = recFree;
    r.ether.impl.tx_req_submit = recSubmit;
    r.ether.impl.set_host_mac = recSetHostMac;
    memcpy(r.ether.dev_mac, kDevMac, 6);
    memcpy(r.ether.host_mac, kHostMac, 6);
}

// ---- frames ----

std::string bytes(std::initializer_list<int> v)
{
    // Taking ints lets byte values above 127 be written without casts; each is narrowed to a char.
    std::string s;
    for (int b : v)
        s.push_back(char(b));
    return s;
}

// Adds big-endian 16-bit words without folding, so a pseudo-header's sum can be passed in as the
// start value. An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300
// = 0x0402.
uint32_t sum16(const std::string &s, size_t from, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(uint8_t(s[from + i]) << 8 | uint8_t(s[from + i + 1]));
    if (n & 1)
        sum += uint32_t(uint8_t(s[from + n - 1]) << 8);
    return sum;
}
uint16_t folded(uint32_t sum)
{
    // Adds the carries back in until none is left; one pass may not do, as 0x1ffff becomes 0x10000
    // and then 1. Data summed together with its own correct checksum folds to 0xffff, which is
    // what the checks below look for.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}
uint16_t get16(const std::string &s, size_t at) { return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])); }

const std::string kHostMacBytes(reinterpret_cast<const char *>(kHostMac), 6);

// A DHCP frame from the host: `type`, ciaddr, option 50 when given, then
// `extra` options; from `mac` (frame and chaddr).
std::string dhcpFrame(uint8_t type, const std::string &ciaddr = std::string(4, '\0'),
                      const std::string &requested = std::string(), bool truncateOptions = false,
                      const std::string &extra = std::string(), const std::string &mac = kHostMacBytes)
{
    std::string f = std::string(6, '\xff') + mac + bytes({8, 0});
    // Lengths, IP addresses and both checksums stay zero here, and the tests still expect answers,
    // so the responder must not depend on them.
    std::string ip(20, 0);
    ip[0] = 0x45;
    ip[9] = 17;
    std::string udp = bytes({0, 68, 0, 67, 0, 0, 0, 0});
    std::string bootp(236, 0);
    bootp[0] = 1;
    bootp[1] = 1;
    bootp[2] = 6;
    // The transaction number the reply has to repeat. These replacements must match the field's
    // size exactly, 4 bytes for ciaddr and 6 for the MAC, or everything after them shifts.
    bootp.replace(4, 4, bytes({0x12, 0x34, 0x56, 0x78}));
    bootp.replace(12, 4, ciaddr);
    bootp.replace(28, 6, mac);
    // The magic cookie, then option 53 with the message type: 1 for DISCOVER, 3 for REQUEST.
    std::string options = bytes({0x63, 0x82, 0x53, 0x63, 53, 1, type});
    if (!requested.empty())
        options += bytes({50, 4}) + requested;
    options += extra;
    if (truncateOptions)
        options += bytes({12, 200, 'h'}); // runs past the frame
    else
        options += bytes({255});
    return f + ip + udp + bootp + options + (truncateOptions ? std::string() : std::string(20, '\0'));
}

// The defaults stand for a reply that was not there or too short: type 0 and both checksums wrong.
struct DhcpReply {
    uint8_t type = 0;
    std::string yiaddr, router, mask, dns, server, xid, chaddr;
    uint32_t lease = 0;
    uint16_t ipChecksum = 0;
    bool ipChecksumOk = false, udpChecksumOk = false;
    size_t size = 0;
};

// Takes an IP packet without an Ethernet header, as the recorder keeps it, and assumes a 20-byte
// IP header.
DhcpReply parseDhcp(const std::string &p)
{
    DhcpReply r;
    r.size = p.size();
    // Covers the empty string as well. The fixed fields and the cookie end at 28 + 240 = 268, so
    // they can be read without further checks.
    if (p.size() < 300)
        return r;
    r.ipChecksum = get16(p, 10);
    r.ipChecksumOk = folded(sum16(p, 0, 20)) == 0xffff;
    // The UDP pseudo-header: both addresses from offset 12, protocol 17 and the UDP length, taken
    // as everything after the IP header. For a 332-byte packet that is 312.
    uint32_t pseudo = sum16(p, 12, 8) + 17 + uint32_t(p.size() - 20);
    r.udpChecksumOk = folded(sum16(p, 20, p.size() - 20, pseudo)) == 0xffff;
    const size_t b = 28;
    r.xid = p.substr(b + 4, 4);
    r.yiaddr = p.substr(b + 16, 4);
    r.chaddr = p.substr(b + 28, 6);
    // Options start after the 236-byte BOOTP part and the 4-byte cookie. The walk ends at code 255
    // or when no code and length pair is left.
    for (size_t i = b + 240; i + 2 <= p.size() && uint8_t(p[i]) != 255;) {
        uint8_t code = uint8_t(p[i]), len = uint8_t(p[i + 1]);
        std::string v = p.substr(i + 2, len);
        if (code == 53)
            r.type = uint8_t(v[0]);
        if (code == 3)
            r.router = v;
        if (code == 1)
            r.mask = v;
        if (code == 6)
            r.dns = v;
        if (code == 54)
            r.server = v;
        if (code == 51)
            r.lease = uint32_t(uint8_t(v[0])) << 24 | uint32_t(uint8_t(v[1])) << 16 | uint32_t(uint8_t(v[2])) << 8 |
                      uint8_t(v[3]);
        // Steps over the code, the length byte and the value; option 53 with its one byte takes 3.
        i += 2u + len;
    }
    return r;
}

std::string arpRequest(const std::string &target)
{
    return std::string(6, '\xff') + std::string(reinterpret_cast<const char *>(kHostMac), 6) + bytes({8, 6}) +
           bytes({0, 1, 8, 0, 6, 4, 0, 1}) + std::string(reinterpret_cast<const char *>(kHostMac), 6) +
           bytes({10, 0, 0, 2}) + std::string(6, '\0') + target;
}

const std::string kLinkLocal = bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const std::string kTarget = bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22});

std::string solicitation(const std::string &source)
{
    // Payload length 24 is the 8-byte head and the 16-byte target. The ICMPv6 checksum is left
    // zero, and an answer is still expected for a link-local source.
    std::string ip = bytes({0x60, 0, 0, 0, 0, 24, 58, 255}) + source + kTarget;
    std::string icmp = bytes({135, 0, 0, 0, 0, 0, 0, 0}) + kTarget;
    return std::string(6, '\x33') + std::string(reinterpret_cast<const char *>(kHostMac), 6) + bytes({0x86, 0xdd}) +
           ip + icmp;
}

bool icmp6ChecksumOk(const std::string &p)
{
    // The length comes from the packet's own IPv6 header, so a wrong payload length there upsets
    // the check too.
    uint32_t len = get16(p, 4);
    uint32_t pseudo = sum16(p, 8, 32) + 58 + len;
    return folded(sum16(p, 40, len, pseudo)) == 0xffff;
}

std::string advertisement(uint8_t flags)
{
    // The flags are byte 5 of the message, hence byte 45 of the packet after the 40-byte IPv6
    // header. The message carries no options.
    std::string icmp = bytes({134, 0, 0, 0, 64, flags, 0x07, 0x08, 0, 0, 0, 0, 0, 0, 0, 0});
    std::string p = bytes({0x60, 0, 0, 0, 0, uint8_t(icmp.size()), 58, 255}) + kLinkLocal + kTarget + icmp;
    // The checksum field is still zero while summing, and the complement goes into bytes 42 and
    // 43. Starting from a correct checksum lets the test see whether a rewrite keeps it correct.
    uint16_t c = uint16_t(~folded(sum16(p, 40, icmp.size(), sum16(p, 8, 32) + 58 + uint32_t(icmp.size()))));
    p[42] = char(c >> 8);
    p[43] = char(c);
    return p;
}

std::string addr(int a, int b, int c, int d) { return bytes({a, b, c, d}); }

// A DHCPv6 information request from the host, with a client identifier
// (option 1) when `clientId` is not empty.
std::string infoRequest(const std::string &clientId)
{
    std::string opts = bytes({0, 6, 0, 2, 0, 23}); // option request: DNS servers
    if (!clientId.empty())
        opts = bytes({0, 1, 0, int(clientId.size())}) + clientId + opts;
    std::string dhcp = bytes({11, 0xab, 0xcd, 0xef}) + opts;
    // From port 546 (0x0222) to 547 (0x0223), the DHCPv6 client and server ports.
    std::string udp = bytes({0x02, 0x22, 0x02, 0x23, 0, int(8 + dhcp.size()), 0, 0}) + dhcp;
    std::string ip = bytes({0x60, 0, 0, 0, 0, int(udp.size()), 17, 1}) + kLinkLocal +
                     bytes({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}) + udp;
    return std::string(6, '\x33') + std::string(reinterpret_cast<const char *>(kHostMac), 6) + bytes({0x86, 0xdd}) + ip;
}

bool udp6ChecksumOk(const std::string &p)
{
    uint32_t len = get16(p, 4);
    uint32_t pseudo = sum16(p, 8, 32) + 17 + len;
    return folded(sum16(p, 40, len, pseudo)) == 0xffff;
}

// Filled during the firmware run and judged after it.
struct Seen {
    DhcpReply offer, ackAfterOffer, rebootAck, rebootNak, truncated, dotOne;
    std::string hostMacAfterDiscover;
    std::vector<std::string> arp;
    // 99 means the step was never reached; starting at 0 would make a skipped step look like the
    // silence that is expected.
    size_t arpForOwn = 99;
    std::vector<std::string> na;
    size_t naFromUnspecified = 99;
    std::string raRewritten, raKept, raKeptBefore;
    std::string dhcp6;
    size_t dhcp6WithoutClientId = 99;
};

} // namespace

class UsbNetResponders : public NetFixture {};

TEST_F(UsbNetResponders, AnswerTheHostFromTheContext)
{
    Seen s;
    Recorder rec;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct netif *nif = getGprsNetIf(0, 1);
        ASSERT_NE(nif, nullptr);
        initRecorder(rec);
        drvEther_t *e = &rec.ether;
        // Gives a copy of the latest body. It does not tell whether that body is new, so the steps
        // that expect silence compare sentCount() instead.
        auto last = [&]() -> std::string {
            sim::HostAllocScope host;
            return rec.sent.empty() ? std::string() : rec.sent.back();
        };
        auto sentCount = [&] { return rec.sent.size(); };
        auto run = [&](const std::string &f) { dhcps_reply(e, reinterpret_cast<const uint8_t *>(f.data()), uint32_t(f.size()), nif); };
        std::string frame;
        {
            sim::HostAllocScope host;
            frame = dhcpFrame(1);
        }
        // Cleared so that finding the MAC here after the DISCOVER proves the responder learned it
        // from the frame.
        memset(e->host_mac, 0, 6);
        run(frame);
        {
            sim::HostAllocScope host;
            s.offer = parseDhcp(last());
            s.hostMacAfterDiscover.assign(reinterpret_cast<const char *>(e->host_mac), 6);
            // A REQUEST with option 50 but no server option, sent while the offer for the same
            // address is still remembered.
            frame = dhcpFrame(3, std::string(4, '\0'), addr(10, 0, 0, 2));
        }
        run(frame);
        {
            sim::HostAllocScope host;
            s.ackAfterOffer = parseDhcp(last());
        }
        // A module restart forgets the offer: a host in INIT-REBOOT asks again.
        netdevDhcpReset();
        {
            sim::HostAllocScope host;
            // The same bytes as the REQUEST before; only the reset lies between them, so this
            // acknowledgement has to rest on the context's address and not on an offer.
            frame = dhcpFrame(3, std::string(4, '\0'), addr(10, 0, 0, 2));
        }
        run(frame);
        {
            sim::HostAllocScope host;
            s.rebootAck = parseDhcp(last());
            frame = dhcpFrame(3, std::string(4, '\0'), addr(10, 9, 9, 9));
        }
        run(frame);
        {
            sim::HostAllocScope host;
            s.rebootNak = parseDhcp(last());
            frame = dhcpFrame(1, std::string(4, '\0'), std::string(), true);
        }
        run(frame);
        {
            sim::HostAllocScope host;
            s.truncated = parseDhcp(last());
        }
        // ARP: the router and any other address are answered, the host's own not.
        for (const auto &target : {addr(10, 0, 0, 1), addr(8, 8, 8, 8), addr(8, 8, 4, 4), addr(10, 0, 0, 2)}) {
            size_t before = sentCount();
            std::string f;
            {
                sim::HostAllocScope host;
                // `f` is declared outside the block so that it is still alive for the responder
                // call, which runs outside the host scope.
                f = arpRequest(target);
            }
            ARP_reply(e, reinterpret_cast<const uint8_t *>(f.data()), uint32_t(f.size()), nif);
            sim::HostAllocScope host;
            if (target == addr(10, 0, 0, 2))
                s.arpForOwn = sentCount() - before;
            else
                s.arp.push_back(last());
        }
        // An unspecified source is how a host checks that an address is free; an answer would tell
        // it the address is taken.
        for (const auto &source : {kLinkLocal, std::string(16, '\0')}) {
            size_t before = sentCount();
            std::string f;
            {
                sim::HostAllocScope host;
                f = solicitation(source);
            }
            neighborAdvertisement_reply(e, reinterpret_cast<const uint8_t *>(f.data()), uint32_t(f.size()), nif);
            sim::HostAllocScope host;
            if (source == kLinkLocal)
                s.na.push_back(last());
            else
                s.naFromUnspecified = sentCount() - before;
        }
        // A DUID of type 3, built from hardware type 1 and the host's MAC, 10 bytes in all.
        const std::string duid = bytes({0, 3, 0, 1, 0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5});
        for (bool withId : {true, false}) {
            size_t before = sentCount();
            std::string f;
            {
                sim::HostAllocScope host;
                f = infoRequest(withId ? duid : std::string());
            }
            ND6_Dhcp6_Info_req_reply(e, reinterpret_cast<const uint8_t *>(f.data()), uint32_t(f.size()), nif);
            sim::HostAllocScope host;
            if (withId)
                s.dhcp6 = last();
            else
                s.dhcp6WithoutClientId = sentCount() - before;
        }
        {
            sim::HostAllocScope host;
            // 0x80 is the managed flag and 0x40 the other-configuration flag. The first
            // advertisement is to be changed from one to the other, the second left alone byte for
            // byte.
            s.raRewritten = advertisement(0x80);
            s.raKept = s.raKeptBefore = advertisement(0x40);
        }
        // Works in place on the bare IPv6 packet, with no device or interface passed in; nothing
        // goes through the recorder.
        ND6_RA_reply(reinterpret_cast<uint8_t *>(s.raRewritten.data()), uint32_t(s.raRewritten.size()));
        ND6_RA_reply(reinterpret_cast<uint8_t *>(s.raKept.data()), uint32_t(s.raKept.size()));
        // A context whose address ends in .1 and that has no DNS server.
        netif_ps_t *ps = netif_ps_of(nif);
        ip4_addr_t one;
        IP4_ADDR(&one, 10, 0, 0, 1);
        LOCK_TCPIP_CORE();
        netif_set_ipaddr(nif, &one);
        // Both servers are saved before they are cleared, and put back under the same lock once
        // the reply is in.
        ip_addr_t dns0 = ps->dns_server[0][0], dns1 = ps->dns_server[0][1];
        ip_addr_set_zero(&ps->dns_server[0][0]);
        ip_addr_set_zero(&ps->dns_server[0][1]);
        UNLOCK_TCPIP_CORE();
        {
            sim::HostAllocScope host;
            frame = dhcpFrame(1);
        }
        run(frame);
        {
            sim::HostAllocScope host;
            s.dotOne = parseDhcp(last());
        }
        LOCK_TCPIP_CORE();
        ps->dns_server[0][0] = dns0;
        ps->dns_server[0][1] = dns1;
        UNLOCK_TCPIP_CORE();
    });
    ASSERT_TRUE(r.finished);
    // The offer: every field as the host's DHCP client reads it.
    EXPECT_EQ(s.offer.size, 332u);
    EXPECT_EQ(s.offer.type, 2);
    // A fixed checksum pins the whole IP header: a change to its length, lifetime or addresses
    // would nearly always show here.
    EXPECT_EQ(s.offer.ipChecksum, 0x39A2);
    EXPECT_TRUE(s.offer.ipChecksumOk);
    EXPECT_TRUE(s.offer.udpChecksumOk);
    EXPECT_EQ(s.offer.xid, bytes({0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(s.offer.chaddr, std::string(reinterpret_cast<const char *>(kHostMac), 6));
    EXPECT_EQ(s.offer.yiaddr, addr(10, 0, 0, 2)) << "the context's own address";
    EXPECT_EQ(s.offer.router, addr(10, 0, 0, 1));
    EXPECT_EQ(s.offer.mask, addr(255, 255, 255, 0));
    EXPECT_EQ(s.offer.dns, addr(10, 0, 0, 53) + addr(10, 0, 1, 53));
    EXPECT_EQ(s.offer.server, addr(192, 168, 1, 1));
    EXPECT_EQ(s.offer.lease, 30840u);
    EXPECT_EQ(s.hostMacAfterDiscover, std::string(reinterpret_cast<const char *>(kHostMac), 6));
    EXPECT_EQ(s.ackAfterOffer.type, 5);
    EXPECT_EQ(s.rebootAck.type, 5) << "INIT-REBOOT for the current address";
    EXPECT_EQ(s.rebootNak.type, 6) << "INIT-REBOOT for another address";
    EXPECT_EQ(s.truncated.type, 2) << "an option running past the frame ends the scan, nothing more";
    EXPECT_EQ(s.dotOne.router, addr(10, 0, 0, 2)) << "a client address ending in .1 gets the router .2";
    EXPECT_EQ(s.dotOne.dns, addr(8, 8, 8, 8) + addr(8, 8, 8, 8)) << "no DNS server: the default resolver twice";
    // ARP.
    ASSERT_EQ(s.arp.size(), 3u);
    const std::string dev(reinterpret_cast<const char *>(kDevMac), 6);
    // An ARP reply (operation 2) with the device's MAC as the owner of the router's address, sent
    // back to the host's MAC and IP address.
    EXPECT_EQ(s.arp[0], bytes({0, 1, 8, 0, 6, 4, 0, 2}) + dev + addr(10, 0, 0, 1) +
                            std::string(reinterpret_cast<const char *>(kHostMac), 6) + addr(10, 0, 0, 2));
    // Other addresses share the first five bytes of the device's MAC, so the two must differ from
    // each other in the sixth.
    EXPECT_EQ(s.arp[1].substr(8, 5), dev.substr(0, 5));
    EXPECT_NE(s.arp[1].substr(8, 6), s.arp[2].substr(8, 6)) << "other addresses get their own MACs";
    EXPECT_EQ(s.arp[1].substr(14, 4), addr(8, 8, 8, 8));
    EXPECT_EQ(s.arpForOwn, 0u) << "a probe of the host's own address is not answered";
    // Neighbour advertisement.
    ASSERT_EQ(s.na.size(), 1u);
    const std::string &na = s.na[0];
    // 72 bytes are the IPv6 header (40), the advertisement's head (8), the target (16) and the
    // link-layer address option (8). The MAC in that option starts at 64 + 2 = 66.
    ASSERT_EQ(na.size(), 72u);
    EXPECT_EQ(na.substr(8, 16), kTarget);
    EXPECT_EQ(na.substr(24, 16), kLinkLocal);
    EXPECT_EQ(uint8_t(na[40]), 136);
    // Router, solicited and override flags, all three set.
    EXPECT_EQ(uint8_t(na[44]), 0xE0);
    EXPECT_EQ(na.substr(66, 6), dev);
    EXPECT_TRUE(icmp6ChecksumOk(na));
    EXPECT_EQ(s.naFromUnspecified, 0u) << "duplicate-address detection is not answered";
    // DHCPv6 reply to an information request: to the asker, with its
    // transaction and client identifier, the server's DUID and the DNS option.
    const std::string &d6 = s.dhcp6;
    const size_t clientOption = 4 + 10; // head and the 10-byte DUID
    // 116 bytes: 48 of IPv6 and UDP headers, 4 of DHCPv6 head, 14 for each of the two identifiers,
    // and 36 for the DNS option. The 10 stands apart because it is the client's DUID, which the
    // reply repeats.
    ASSERT_EQ(d6.size(), 10u + 106u);
    EXPECT_EQ(d6.substr(8, 16), bytes({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(d6.substr(24, 16), kLinkLocal);
    EXPECT_EQ(get16(d6, 40), 547);
    EXPECT_EQ(get16(d6, 42), 546);
    EXPECT_EQ(get16(d6, 44), 10 + 66);
    EXPECT_EQ(get16(d6, 4), 10 + 66);
    EXPECT_EQ(d6.substr(48, 4), bytes({7, 0xab, 0xcd, 0xef}));
    EXPECT_EQ(d6.substr(52, clientOption), bytes({0, 1, 0, 10, 0, 3, 0, 1, 0x02, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5}));
    EXPECT_EQ(d6.substr(52 + clientOption, 14), bytes({0, 2, 0, 10, 0x00, 0x02, 0x00, 0x00, 0x07, 0xDB, 0x74, 0x4F, 0xD2, 0xCB}));
    // A length of 32 is room for two IPv6 server addresses.
    EXPECT_EQ(d6.substr(52 + clientOption + 14, 4), bytes({0, 23, 0, 32}));
    EXPECT_TRUE(udp6ChecksumOk(d6));
    EXPECT_EQ(s.dhcp6WithoutClientId, 0u) << "no client identifier, no reply";
    // Router advertisements.
    EXPECT_EQ(uint8_t(s.raRewritten[45]), 0x40);
    // Turning the flag byte from 0x80 to 0x40 lowers the sum by 0x40, so the old checksum no
    // longer fits and must be updated with it.
    EXPECT_TRUE(icmp6ChecksumOk(s.raRewritten));
    EXPECT_EQ(s.raKept, s.raKeptBefore);
}

/* After a DISCOVER, a REQUEST in SELECTING state (it names a server) is
 * acknowledged only when it comes from the client the offer was made to
 * (hardware address and client identifier) and asks for the address
 * offered; any other gets a NAK, and one naming another server (the offer
 * declined) no answer. */
TEST_F(UsbNetResponders, OnlyTheOfferedRequestIsAcknowledged)
{
    // Option 54, the server identifier: `us` is the address the responder puts in its offers,
    // `other` belongs to a different server.
    const std::string us = bytes({54, 4, 192, 168, 1, 1}), other = bytes({54, 4, 192, 168, 7, 7});
    // Option 61: idA is hardware type 1 and the host's MAC, 7 bytes; idB is 3 bytes of another
    // type.
    const std::string idA = bytes({61, 7, 1, 2, 0x4B, 0xB3, 0xB9, 0xEB, 0xE5}), idB = bytes({61, 3, 0, 'b', 'x'});
    const std::string offered = addr(10, 0, 0, 2), zero(4, '\0');
    const std::string otherMac = bytes({0x02, 0x11, 0x22, 0x33, 0x44, 0x55});
    struct Case {
        const char *what;
        // `discoverOptions` goes into the DISCOVER, the other fields into the REQUEST. The
        // DISCOVER comes from kHostMac in each row, so `mac` can only make the REQUEST differ from
        // it.
        std::string discoverOptions, ciaddr, requested, options, mac;
        // 5 is an ACK and 6 a NAK.
        uint8_t answer; // 0: none
    } cases[] = {
        {"the offer taken", "", zero, offered, us, kHostMacBytes, 5},
        {"the offer taken, with its client identifier", idA, zero, offered, us + idA, kHostMacBytes, 5},
        {"another address", "", zero, addr(10, 0, 0, 9), us, kHostMacBytes, 6},
        {"no address asked for", "", zero, "", us, kHostMacBytes, 6},
        {"another hardware address", "", zero, offered, us, otherMac, 6},
        {"another client identifier", idA, zero, offered, us + idB, kHostMacBytes, 6},
        {"a client identifier the offer had not", "", zero, offered, us + idB, kHostMacBytes, 6},
        {"ciaddr set while selecting", "", offered, offered, us, kHostMacBytes, 6},
        {"another server chosen", "", zero, offered, other, kHostMacBytes, 0},
    };
    std::vector<uint8_t> answers;
    Recorder rec;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        struct netif *nif = getGprsNetIf(0, 1);
        ASSERT_NE(nif, nullptr);
        initRecorder(rec);
        drvEther_t *e = &rec.ether;
        auto run = [&](const std::string &f) {
            dhcps_reply(e, reinterpret_cast<const uint8_t *>(f.data()), uint32_t(f.size()), nif);
        };
        for (const Case &c : cases) {
            // Forgets the previous row's offer, so each REQUEST is judged against the DISCOVER of
            // its own row.
            netdevDhcpReset();
            std::string discover, request;
            {
                sim::HostAllocScope host;
                discover = dhcpFrame(1, zero, std::string(), false, c.discoverOptions);
                request = dhcpFrame(3, c.ciaddr, c.requested, false, c.options, c.mac);
            }
            run(discover);
            // Counted after the DISCOVER, so its offer is left out. When the REQUEST gets no
            // answer, the row records 0 instead of reading the offer's type 2 again.
            const size_t before = rec.sent.size();
            run(request);
            sim::HostAllocScope host;
            answers.push_back(rec.sent.size() == before ? 0 : parseDhcp(rec.sent.back()).type);
        }
    });
    ASSERT_TRUE(r.finished);
    // The loop below runs over the answers collected, so a row without one would go unnoticed but
    // for this check.
    ASSERT_EQ(answers.size(), std::size(cases));
    for (size_t i = 0; i < answers.size(); i++)
        EXPECT_EQ(answers[i], cases[i].answer) << cases[i].what;
}
