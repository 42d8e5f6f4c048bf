/* The dial-up call as a host makes it on UART1: ATD*99# on the AT engine
 * against the modem model's world, then a PPP peer (a second PPP control
 * block of the same stack) on the line. The dial attaches and activates a
 * context that is not active once LCP is up, retries the network's transient
 * refusals, ends the call when the activation fails, and deactivates at the
 * end only a context it activated itself. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../ats/test/gprs_test_fixture.h"
#include "lwip/tcpip.h"
#include "netif/ppp/ppp.h"
#include "netif/ppp/pppos.h"
#include "ppp_serial.h"

using namespace gprstest;

namespace {

struct Peer {
    ppp_pcb *pcb = nullptr;
    struct netif netif;
    std::vector<int> statuses;
};
Peer gPeer;
constexpr u16_t kHostMru = 1200;
std::atomic<int> gActivations;

u32_t peerOutput(ppp_pcb *, u8_t *data, u32_t len, void *)
{
    sim::uartInject(0, data, len);
    return len;
}

void peerStatus(ppp_pcb *, int err, void *)
{
    sim::HostAllocScope host;
    gPeer.statuses.push_back(err);
}

/* Feeds the module's output on UART1 to the peer for `ms` of chip time or
 * until `done`; what the module said outside PPP frames (NO CARRIER) is
 * kept in `text`. */
template <typename F>
bool pump(F done, uint32_t ms, std::string *text = nullptr)
{
    for (uint32_t t = 0; t <= ms; t += 5) {
        std::string chunk = sim::uartTakeTx(0);
        if (!chunk.empty()) {
            LOCK_TCPIP_CORE();
            pppos_input(gPeer.pcb, reinterpret_cast<u8_t *>(chunk.data()), int(chunk.size()));
            UNLOCK_TCPIP_CORE();
            sim::HostAllocScope host;
            if (text != nullptr)
                text->append(chunk);
            std::string().swap(chunk);
        }
        if (done())
            return true;
        osiThreadSleep(5);
    }
    return done();
}

bool contextActive()
{
    uint8_t state = 0;
    return CFW_GetGprsActState(1, &state, CFW_SIM_0) == 0 && state == 1;
}

enum class Before { Nothing, HostActivates };

struct Case {
    const char *name;
    Before before;
    uint8_t rejectCause; /* the network refuses activations with it (0: accepts) */
    bool ipcpUp;
    int activations; /* activation requests the dial makes */
    bool activeAfter;
    const char *apnCommand = "AT+CGDCONT=1,\"IP\",\"internet\"";
    void (*prepare)() = nullptr; /* after the APN command, before the dial */
};

struct Outcome {
    bool connect = false;
    bool ipcpUp = false;
    uint32_t peerAddr = 0, contextAddr = 0;
    u16_t mtu = 0, mtuAfter = 0; /* the context interface's, during and after the call */
    std::string after; /* what the port said once the link ended */
    bool activeAfter = false;
    int activations = 0;
    std::string apnDuring; /* the context's APN while the call was up */
    int nslpiDuring = -1;  /* and its NSLPI */
    CFW_GPRS_QOS qosDuring = {}; /* and the QoS it requests */
};

std::string contextApn()
{
    CFW_GPRS_PDPCONT_INFO_V2 ctx;
    memset(&ctx, 0, sizeof ctx);
    if (CFW_GprsGetPdpCxtV2(1, &ctx, CFW_SIM_0) != 0)
        return "(undefined)";
    sim::HostAllocScope host;
    return std::string(reinterpret_cast<const char *>(ctx.pApn), ctx.nApnSize);
}

Outcome dial(const Case &c)
{
    Outcome o;
    {
        sim::HostAllocScope host;
        gPeer.statuses.clear();
    }
    EXPECT_EQ(exchange(c.apnCommand), line("OK"));
    if (c.prepare != nullptr)
        c.prepare();
    if (c.before == Before::HostActivates) {
        EXPECT_EQ(exchange("AT+CGACT=1,1", 2000), line("OK"));
        EXPECT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
    }
    if (c.rejectCause != 0)
        world::rejectActivation(0, 1, c.rejectCause);
    gActivations = 0;
    o.connect = exchange("ATD*99#", 100) == line("CONNECT");

    LOCK_TCPIP_CORE();
    gPeer.pcb = pppos_create(&gPeer.netif, peerOutput, peerStatus, nullptr);
    ppp_set_usepeerdns(gPeer.pcb, 1);
    /* The host takes smaller frames than the module's default. */
    gPeer.pcb->lcp_wantoptions.mru = kHostMru;
    gPeer.pcb->lcp_wantoptions.neg_mru = 1;
    ppp_connect(gPeer.pcb, 0);
    UNLOCK_TCPIP_CORE();
    auto ended = [] { return !gPeer.statuses.empty() && gPeer.statuses.back() != PPPERR_NONE; };
    std::string text;
    o.ipcpUp = pump([&] { return gPeer.pcb->ipcp_is_up != 0 || ended(); }, 20000, &text) && gPeer.pcb->ipcp_is_up;
    if (o.ipcpUp) {
        o.apnDuring = contextApn();
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        memset(&ctx, 0, sizeof ctx);
        if (CFW_GprsGetPdpCxtV2(1, &ctx, CFW_SIM_0) == 0)
            o.nslpiDuring = ctx.nNSLPI;
        memset(&ctx, 0, sizeof ctx);
        CFW_GPRS_QOS qos;
        memset(&qos, 0, sizeof qos);
        CFW_GprsGetReqQos(1, &qos, CFW_SIM_0);
        {
            sim::HostAllocScope host;
            o.qosDuring = qos;
        }
        LOCK_TCPIP_CORE();
        o.peerAddr = ip4_addr_get_u32(netif_ip4_addr(&gPeer.netif));
        netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 1));
        o.contextAddr = ps != nullptr ? ip4_addr_get_u32(netif_ip4_addr(&ps->netif)) : 0;
        o.mtu = ps != nullptr ? ps->netif.mtu : 0;
        /* The host hangs up. */
        ppp_close(gPeer.pcb, 0);
        UNLOCK_TCPIP_CORE();
    }
    pump([&] { return ended() && text.find("NO CARRIER") != std::string::npos; }, 15000, &text);
    osiThreadSleep(500); /* the deactivation's answer */
    {
        sim::HostAllocScope host;
        o.after = text;
    }
    o.activeAfter = contextActive();
    LOCK_TCPIP_CORE();
    netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 1));
    o.mtuAfter = ps != nullptr ? ps->netif.mtu : 0;
    UNLOCK_TCPIP_CORE();
    o.activations = gActivations;
    LOCK_TCPIP_CORE();
    ppp_close(gPeer.pcb, 1);
    ppp_free(gPeer.pcb);
    UNLOCK_TCPIP_CORE();
    world::rejectActivation(0, 1, 0);
    return o;
}

class PppDial : public GprsFixture {
protected:
    void SetUp() override
    {
        GprsFixture::SetUp();
        countActivations();
    }

public:
    /* Counts the activation requests the modem sees. */
    static void countActivations()
    {
        auto act = sim::modem::rpc::cfw::calls().CFW_GprsAct;
        sim::modem::rpc::cfw::calls().CFW_GprsAct = [act](uint8_t state, uint8_t cid, uint16_t uti, CFW_SIM_ID sim) {
            if (state == 1)
                gActivations++;
            return act(state, cid, uti, sim);
        };
    }
};

void expectCall(const Case &c, const sim::RunResult &r, const Outcome &o)
{
    ASSERT_TRUE(r.finished) << "timed out: " << r.timedOut << " panicked: " << r.panicked;
    EXPECT_TRUE(o.connect);
    EXPECT_EQ(o.ipcpUp, c.ipcpUp);
    if (c.ipcpUp) {
        EXPECT_NE(o.contextAddr, 0u);
        EXPECT_EQ(o.peerAddr, o.contextAddr) << "the host gets the context's address";
        EXPECT_EQ(o.mtu, kHostMru) << "the link's MTU follows the host's MRU";
    }
    if (c.activeAfter) {
        EXPECT_EQ(o.mtuAfter, 1500) << "the interface's own MTU is given back";
    }
    EXPECT_NE(o.after.find("NO CARRIER"), std::string::npos) << o.after;
    EXPECT_EQ(o.activations, c.activations) << "activation requests";
    EXPECT_EQ(o.activeAfter, c.activeAfter) << "the context after the call";
}

} // namespace

/* The dial activates the context once LCP is up and deactivates it at the
 * end. */
TEST_F(PppDial, InactiveContextIsActivatedAndEndsWithTheCall)
{
    const Case c{"inactive", Before::Nothing, 0, true, 1, false};
    Outcome o;
    expectCall(c, run([&] { o = dial(c); }), o);
}

/* A context the host gave no APN dials the current operator's default APN
 * (the world's test network has one in the operator table) for the call
 * only: the context's own settings come back once the call is over. */
TEST_F(PppDial, AContextWithoutAnApnTakesTheOperatorsDefault)
{
    const Case c{"no APN", Before::Nothing, 0, true, 1, false, "AT+CGDCONT=1,\"IP\""};
    Outcome o;
    expectCall(c, run([&] { o = dial(c); }), o);
    EXPECT_EQ(o.apnDuring, "test");
    EXPECT_EQ(world::snapshot(0).contexts[1].apn, "") << "the context's settings as they were before the call";
}

/* The dial's own settings of the context: the APN remapped to the network's
 * default bearer (here context 2, the first active one) when the context
 * has none, NSLPI 0 whatever the context said, and the dial-up QoS
 * requested in place of the context's own. */
TEST_F(PppDial, ActivationTakesTheBearersApnNslpiZeroAndTheDialUpQos)
{
    Case c{"remapped", Before::Nothing, 0, true, 1, false, "AT+CGDCONT=1,\"IP\""};
    c.prepare = [] {
        EXPECT_EQ(exchange("AT+CGDCONT=2,\"IP\",\"web\""), line("OK"));
        EXPECT_EQ(exchange("AT+CGACT=1,2", 2000), line("OK"));
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        memset(&ctx, 0, sizeof ctx);
        ASSERT_EQ(CFW_GprsGetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u);
        ctx.nNSLPI = 1;
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u);
        CFW_GPRS_QOS own;
        memset(&own, 0, sizeof own);
        own.nPrecedence = own.nDelay = own.nReliability = own.nPeak = own.nMean = 1;
        own.nTrafficClass = 2;
        ASSERT_EQ(CFW_GprsSetReqQos(1, &own, CFW_SIM_0), 0u);
    };
    Outcome o;
    expectCall(c, run([&] { o = dial(c); }), o);
    EXPECT_EQ(o.apnDuring, "web") << "the network's default bearer's APN, not the operator's default";
    EXPECT_EQ(o.nslpiDuring, 0);
    EXPECT_EQ(o.qosDuring.nPrecedence, 3);
    EXPECT_EQ(o.qosDuring.nDelay, 4);
    EXPECT_EQ(o.qosDuring.nReliability, 3);
    EXPECT_EQ(o.qosDuring.nPeak, 4);
    EXPECT_EQ(o.qosDuring.nMean, 16);
    EXPECT_EQ(o.qosDuring.nTrafficClass, 0) << "the other fields 0";
}

/* One the host activated itself is used as it is and stays active. */
TEST_F(PppDial, HostActivatedContextStaysActive)
{
    const Case c{"host's", Before::HostActivates, 0, true, 0, true};
    Outcome o;
    expectCall(c, run([&] { o = dial(c); }), o);
}

/* A refusal ends the call at once: the host hears NO CARRIER instead of
 * waiting for its IPCP to time out; "reactivation requested" (39) and
 * "protocol error" (111) are retried 3 times first, other causes not. */
TEST_F(PppDial, RefusedActivationEndsTheCall)
{
    const Case cases[] = {
        {"insufficient resources", Before::Nothing, 26, false, 1, false},
        {"unknown APN", Before::Nothing, 27, false, 1, false},
        {"reactivation requested", Before::Nothing, 39, false, 4, false},
        {"protocol error", Before::Nothing, 111, false, 4, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o;
        expectCall(c, run([&] { o = dial(c); }), o);
        world::reset();
        world::install();
        countActivations();
    }
}
