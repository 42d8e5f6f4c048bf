/* Fuzzing of the PPP server from the host's side: once a peer has dialled
 * in (LCP, IPCP and IPV6CP up, the context lent), the host's line carries
 * frames of every protocol the link speaks (LCP, IPCP, IPV6CP, PAP, CHAP,
 * IPv4, IPv6, unknown ones) with mutated codes, identifiers, lengths and
 * options, mostly with a good frame check so that they reach the protocol
 * machines, sometimes with a bad one, escapes out of place or no closing
 * flag, and random bytes. Each session ends with the module's hang-up,
 * which must still end the link; the firmware must not stop.
 *   ppp_frame_fuzz [--gtest_...]   with PPP_FUZZ_ITERATIONS (frames) and
 *   PPP_FUZZ_SEED in the environment (defaults 200000 and 1). */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <random>
#include <vector>

#include "sim_fuzz_env.h"
#include "../../net/test/net_test_util.h"
#include "ppp_serial.h"
#include "ppp_session.h"
#include "../test/ppp_test_peer.h"

using namespace nettest;
using namespace ppptest;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kFramesPerSession = 300;

/* The frame check sequence of RFC 1662 (FCS-16). */
uint16_t fcs16(const Bytes &b)
{
    uint16_t fcs = 0xFFFF;
    for (uint8_t c : b) {
        fcs ^= c;
        for (int i = 0; i < 8; i++)
            fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ 0x8408) : uint16_t(fcs >> 1);
    }
    return uint16_t(~fcs);
}

/* A protocol packet: a control packet (code, id, length, options) or a
 * network packet, mutated. */
Bytes packet(std::mt19937 &rng)
{
    static const uint16_t kProtocols[] = {0xC021, 0x8021, 0x8057, 0xC023, 0xC223, 0x0021, 0x0057, 0x80FD, 0x002D};
    const uint16_t protocol = rng() % 16 ? kProtocols[rng() % 9] : uint16_t(rng());
    Bytes p = {uint8_t(protocol >> 8), uint8_t(protocol)};
    if (protocol == 0x0021 || protocol == 0x0057) {
        Bytes ip(20 + rng() % 120, 0);
        for (auto &b : ip)
            b = uint8_t(rng());
        ip[0] = protocol == 0x0021 ? 0x45 : 0x60;
        if (protocol == 0x0021) {
            ip[2] = 0, ip[3] = uint8_t(ip.size());
            ip[9] = uint8_t(rng() % 3 ? (rng() % 2 ? 6 : 17) : rng());
        } else if (ip.size() >= 40) {
            ip[4] = 0, ip[5] = uint8_t(ip.size() - 40);
            ip[6] = uint8_t(rng() % 2 ? 58 : 17);
        }
        p.insert(p.end(), ip.begin(), ip.end());
        return p;
    }
    const uint8_t code = uint8_t(rng() % 8 ? 1 + rng() % 11 : rng());
    Bytes options;
    for (unsigned i = 0, n = rng() % 5; i < n; i++) {
        const uint8_t type = uint8_t(rng() % 4 ? rng() % 32 : rng());
        const uint8_t len = uint8_t(rng() % 6 ? 2 + rng() % 8 : rng());
        options.push_back(type);
        options.push_back(len);
        for (unsigned j = 2; j < len && j < 40; j++)
            options.push_back(uint8_t(rng()));
    }
    uint16_t len = uint16_t(4 + options.size());
    if (rng() % 8 == 0)
        len = uint16_t(rng() % 2 ? rng() % 8 : rng());
    p.insert(p.end(), {code, uint8_t(rng()), uint8_t(len >> 8), uint8_t(len)});
    p.insert(p.end(), options.begin(), options.end());
    return p;
}

/* The packet as HDLC-like framing carries it on the line. */
Bytes frame(std::mt19937 &rng)
{
    if (rng() % 16 == 0) {
        Bytes junk(rng() % 64);
        for (auto &b : junk)
            b = uint8_t(rng());
        return junk;
    }
    Bytes body = {0xFF, 0x03};
    if (rng() % 8 == 0)
        body.clear(); /* address and control compressed */
    const Bytes p = packet(rng);
    body.insert(body.end(), p.begin(), p.end());
    uint16_t fcs = fcs16(body);
    if (rng() % 16 == 0)
        fcs ^= uint16_t(1 + rng() % 0xFFFF);
    body.push_back(uint8_t(fcs));
    body.push_back(uint8_t(fcs >> 8));
    Bytes out = {0x7E};
    for (uint8_t c : body) {
        if (c == 0x7E || c == 0x7D || c < 0x20) {
            out.push_back(0x7D);
            out.push_back(uint8_t(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    if (rng() % 32 == 0)
        out.push_back(0x7D); /* an escape before the flag */
    if (rng() % 32 != 0)
        out.push_back(0x7E);
    return out;
}

struct Session {
    bool up = false, ended = false, freed = false;
};

/* Dials, feeds `frames` fuzzed frames, hangs up from the module. */
Session session(std::mt19937 &rng, uint32_t frames)
{
    Session r;
    gWire = Wire{};
    gPeer.statuses.clear();
    gEnded = Ended{};
    zv_dispatch *ch = openChannel();
    gPeer.ch = ch;
    if (zorv_ppp_serial_start(ch, 1, 0, 0, onEnded, nullptr) != 0)
        return r;
    zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
    LOCK_TCPIP_CORE();
    gPeer.pcb = pppos_create(&gPeer.netif, peerOutput, peerStatus, nullptr);
    ppp_connect(gPeer.pcb, 0);
    UNLOCK_TCPIP_CORE();
    pppSession_t *s = zorv_ppp_serial_session(ch);
    r.up = pump([&] { return gPeer.pcb->ipcp_is_up && pppSessionIpcpUp(s); }, 20000);
    for (uint32_t i = 0; r.up && i < frames && gEnded.calls == 0; i++) {
        {
            sim::HostAllocScope host;
            const Bytes f = frame(rng);
            gWire.toModule.insert(gWire.toModule.end(), f.begin(), f.end());
        }
        zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
        if (i % 16 == 15)
            pump([] { return false; }, 10);
    }
    if (gEnded.calls == 0)
        zorv_ppp_serial_hangup(ch, 0);
    r.ended = pump([&] { return gEnded.calls > 0; }, 20000);
    /* The peer is freed once dead, so that its interface goes with it. */
    LOCK_TCPIP_CORE();
    ppp_close(gPeer.pcb, 1);
    UNLOCK_TCPIP_CORE();
    pump([] { return gPeer.pcb->phase == PPP_PHASE_DEAD; }, 20000);
    LOCK_TCPIP_CORE();
    r.freed = ppp_free(gPeer.pcb) == ERR_OK;
    UNLOCK_TCPIP_CORE();
    return r;
}

} // namespace

class PppFrameFuzz : public NetFixture {};

TEST_F(PppFrameFuzz, HostFramesNeverBreakTheServer)
{
    const uint32_t iterations = sim::fuzzEnv("PPP_FUZZ_ITERATIONS", 200000), seed = sim::fuzzEnv("PPP_FUZZ_SEED", 1);
    uint32_t sessions = 0, up = 0, ended = 0;
    sim::RunOptions options;
    options.limitMs = 600000 + uint64_t(iterations / kFramesPerSession + 1) * 120000;
    auto r = sim::runFirmware(
        [&] {
            ASSERT_TRUE(bringUp());
            zorv_data_engine_start();
            std::mt19937 rng(seed);
            for (uint32_t done = 0; done < iterations; done += kFramesPerSession) {
                const uint32_t frames = iterations - done < kFramesPerSession ? iterations - done : kFramesPerSession;
                const Session s = session(rng, frames);
                sessions++;
                up += s.up;
                ended += s.ended;
                if (!s.ended || !s.freed)
                    break;
            }
        },
        options);
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << " panicked " << r.panicked << " after " << sessions << " at "
                            << std::hex << r.panicCaller;
    EXPECT_EQ(up, sessions) << "every dial came up";
    EXPECT_EQ(ended, sessions) << "every link ended on the hang-up";
}
