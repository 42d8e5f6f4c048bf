/* Non-IP data: a context of PDN type 5 gets a session on its packet path
 * instead of an IP interface; its data units are read whole, in order, one
 * at a time; a buffer too small for the next unit leaves it queued; the
 * session closes with the context and a second activation notice changes
 * nothing. */
#include <atomic>

#include "net_test_util.h"
#include "nonip_session.h"

using namespace nettest;

namespace {

// Differs from 1, the context bringUp activates by default, so an IP interface and a non-IP
// session exist side by side during the test.
constexpr uint8_t kNonIpCid = 3;
std::atomic<int> gArrivals{0};

void onArrival(void *ctx, NonIPSession_t *)
{
    static_cast<std::atomic<int> *>(ctx)->fetch_add(1);
}

// ev starts zeroed, so param3 stays 0, the value bringUp sends along with SIM 0. The event is
// handled by "net", so callers wait or sleep before they look at its effect.
void sendToNet(uint32_t id, uint8_t cid)
{
    osiEvent_t ev = {};
    ev.id = id;
    ev.param1 = cid;
    osiEventSend(netGetTaskID(), &ev);
}

} // namespace

class NetNonIp : public NetFixture {};

TEST_F(NetNonIp, SessionCarriesWholeUnitsUntilTheContextGoes)
{
    auto world = sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2;
    // Wraps the handler saved in world: the reply is built as usual, then PdnType is changed for
    // context 3 alone and only on success. Context 1 keeps the type it had, and TearDown clears
    // the hook.
    sim::modem::rpc::cfw::calls().CFW_GprsGetPdpCxtV2 = [=](uint8_t c, CFW_GPRS_PDPCONT_INFO_V2 *out,
                                                           CFW_SIM_ID sim) -> uint32_t {
        const uint32_t r = world(c, out, sim);
        if (r == 0 && c == kNonIpCid)
            out->PdnType = NETIF_PDN_TYPE_NON_IP;
        return r;
    };
    const std::vector<uint8_t> first = pattern(100, 1), second = pattern(10, 2);
    struct Got {
        // Initial values differ from the expected ones, so a step that never ran shows up as a
        // failure: none starts at -9 because 0 is its correct result.
        bool open = false, noInterface = false, callbackKept = false, closed = false, ipContextKept = false;
        int32_t small = 0, one = 0, two = 0, none = -9, afterClose = 0;
        std::vector<uint8_t> unit1, unit2;
    } g;
    gArrivals = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.nPdpType = 1;
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(kNonIpCid, &ctx, CFW_SIM_0), 0u);
        ASSERT_EQ(CFW_GprsAct(1, kNonIpCid, 9, CFW_SIM_0), 0u);
        sendToNet(EV_TCPIP_CFW_GPRS_ACT, kNonIpCid);
        g.open = waitFor([] { return getNonIPSession(0, kNonIpCid)->used != 0; });
        g.noInterface = getGprsNetIf(0, kNonIpCid) == nullptr;
        ASSERT_TRUE(NonIPSessionSetDataArriveCB(0, kNonIpCid, onArrival, &gArrivals));
        sendToNet(EV_TCPIP_CFW_GPRS_ACT, kNonIpCid); /* again: nothing changes */
        osiThreadSleep(50);
        g.callbackKept = getNonIPSession(0, kNonIpCid)->cb == onArrival;
        ASSERT_TRUE(sim::modem::packet::sendDownlink(0, kNonIpCid, {first, second}));
        ASSERT_TRUE(waitFor([] { return gArrivals.load() > 0; }));
        uint8_t buf[256];
        // 50 bytes cannot hold the 100-byte unit, so the result is -1. Had the unit been dropped,
        // the next read would return 10 instead of 100.
        g.small = NonIPDataRecv(0, kNonIpCid, buf, 50);
        g.one = NonIPDataRecv(0, kNonIpCid, buf, sizeof buf);
        {
            // unit1 outlives the firmware run, so its storage is taken inside HostAllocScope. A
            // negative result counts as length 0, which keeps the copied range valid.
            sim::HostAllocScope host;
            g.unit1.assign(buf, buf + (g.one > 0 ? g.one : 0));
        }
        g.two = NonIPDataRecv(0, kNonIpCid, buf, sizeof buf);
        {
            sim::HostAllocScope host;
            g.unit2.assign(buf, buf + (g.two > 0 ? g.two : 0));
        }
        // An open session with an empty queue gives 0, unlike the -1 after the close below.
        g.none = NonIPDataRecv(0, kNonIpCid, buf, sizeof buf);
        sendToNet(EV_TCPIP_CFW_GPRS_DEACT, kNonIpCid);
        g.closed = waitFor([] { return getNonIPSession(0, kNonIpCid)->used == 0; });
        g.afterClose = NonIPDataRecv(0, kNonIpCid, buf, sizeof buf);
        g.ipContextKept = getGprsNetIf(0, 1) != nullptr;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(g.open);
    EXPECT_TRUE(g.noInterface);
    EXPECT_TRUE(g.callbackKept);
    EXPECT_EQ(g.small, -1);
    EXPECT_EQ(g.one, 100);
    EXPECT_TRUE(g.unit1 == first);
    EXPECT_EQ(g.two, 10);
    EXPECT_TRUE(g.unit2 == second);
    EXPECT_EQ(g.none, 0);
    EXPECT_TRUE(g.closed);
    EXPECT_EQ(g.afterClose, -1);
    EXPECT_TRUE(g.ipContextKept);
}
