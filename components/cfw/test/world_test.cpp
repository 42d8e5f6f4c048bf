/* Modem-service calls through the real RPC channel, answered by the modem
 * model's world; scenario changes and faults seen as the firmware sees them. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "cfw_world_fixture.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "sim_harness.h"
#include "sim_modem_world.h"

namespace {

// Runs CFW calls inside the fixture's run() against a simulated modem and checks both their return
// values and the events that follow. A test changes the simulated network or plants a fault
// through world, waits until the expected event is in mEvents, then queries the state again to see
// that report and query agree. Requests such as context activation return 0 for accepted, and
// their outcome arrives later as an event carrying the caller's UTI.
constexpr uint32_t kEvGprsActRsp = 853; // the answer to CFW_GprsAct

namespace world = sim::modem::world;
namespace modem = sim::modem::rpc;

class CfwWorld : public cfwtest::WorldFixture {
protected:
    size_t count(uint32_t id)
    {
        sim::HostAllocScope host;
        size_t n = 0;
        for (const osiEvent_t &e : mEvents)
            n += e.id == id;
        return n;
    }
    // The count takes in events that came before the call, so with n = 1 an earlier event of the
    // same id ends the wait at once. Waiting for a further one needs a higher n.
    bool waitEvent(uint32_t id, size_t n = 1, uint32_t ms = 2000)
    {
        return rpctest::waitFor([&] { return count(id) >= n; }, ms);
    }
    // Later matches overwrite earlier ones, so the newest event wins. With no match the result is
    // a zeroed event, hence the wait for the event before this is called.
    osiEvent_t last(uint32_t id)
    {
        sim::HostAllocScope host;
        osiEvent_t found{};
        for (const osiEvent_t &e : mEvents)
            if (e.id == id)
                found = e;
        return found;
    }
};

TEST_F(CfwWorld, StatusSignalAndOperatorOfTheDefaultWorld)
{
    auto r = run([&] {
        CFW_NW_STATUS_INFO st;
        // The fill pattern makes a field that the call leaves unwritten fail the comparisons below
        // instead of passing by luck.
        memset(&st, 0xEE, sizeof st);
        ASSERT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        EXPECT_EQ(st.nStatus, 1) << "home";
        EXPECT_EQ(st.nCurrRat, world::kRatLte);
        EXPECT_EQ(st.phyCellId, 101);
        EXPECT_EQ(st.frequency, 1650u);
        EXPECT_EQ(st.nCellId[0], 0x0A);
        EXPECT_EQ(st.nCellId[3], 0x01);
        // The area code is stored most significant byte first: 0x12 then 0x34 reads as 0x1234.
        EXPECT_EQ(st.nAreaCode[3], 0x12);
        EXPECT_EQ(st.nAreaCode[4], 0x34);

        uint8_t level = 0, ber = 0;
        ASSERT_EQ(CFW_NwGetSignalQuality(&level, &ber, CFW_SIM_0), 0u);
        // The level counts steps of 2 dB up from -113 dBm: (-60 + 113) / 2 = 26.5, cut to 26.
        EXPECT_EQ(level, 26) << "-60 dBm";
        EXPECT_EQ(ber, 99);

        uint8_t id[6] = {}, mode = 9;
        ASSERT_EQ(CFW_NwGetCurrentOperator(id, &mode, CFW_SIM_0), 0u);
        // One digit per byte; the operator code here has five digits, so 0xF fills the sixth
        // place.
        const uint8_t expected[6] = {0, 0, 1, 0, 1, 0xF};
        EXPECT_EQ(memcmp(id, expected, 6), 0);

        // An empty slot is still a valid slot: the status query succeeds and reports 0, while the
        // operator query fails. An id outside the slots makes even the status query fail.
        EXPECT_EQ(CFW_NwGetStatus(&st, CFW_SIM_1), 0u);
        EXPECT_EQ(st.nStatus, 0) << "no SIM in slot 1";
        EXPECT_NE(CFW_NwGetCurrentOperator(id, &mode, CFW_SIM_1), 0u);
        EXPECT_NE(CFW_NwGetStatus(&st, (CFW_SIM_ID)7), 0u) << "no such SIM";
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(CfwWorld, ContextActivationGivesAddressAndDnsServers)
{
    auto r = run([&] {
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.nPdpType = 1;
        // The size is the eight characters of the text; no terminator is copied or counted.
        ctx.nApnSize = 8;
        memcpy(ctx.pApn, "internet", 8);
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u);
        // Zero only says that the request was accepted. The state reached comes with the event,
        // where 33 returns as the UTI to match answer and request.
        ASSERT_EQ(CFW_GprsAct(1, 1, 33, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(kEvGprsActRsp));
        const osiEvent_t ev = last(kEvGprsActRsp);
        EXPECT_EQ(ev.param1, 1u);
        EXPECT_EQ(CFW_EVENT_TYPE(ev.param3), 1) << "the answer's type is the state reached";
        EXPECT_EQ(CFW_EVENT_UTI(ev.param3), 33);
        EXPECT_EQ(CFW_EVENT_FLAG(ev.param3), 0);

        uint8_t state = 0;
        ASSERT_EQ(CFW_GetGprsActState(1, &state, CFW_SIM_0), 0u);
        EXPECT_EQ(state, 1);
        uint8_t len = 0, addr[21] = {};
        ASSERT_EQ(CFW_GprsGetPdpAddr(1, &len, addr, CFW_SIM_0), 0u);
        EXPECT_EQ(len, 4);
        EXPECT_EQ(addr[0], 10);
        CFW_GPRS_PDPCONT_INFO_V2 got;
        ASSERT_EQ(CFW_GprsGetPdpCxtV2(1, &got, CFW_SIM_0), 0u);
        EXPECT_EQ(got.nApnSize, 8);
        EXPECT_EQ(memcmp(got.pApn, "internet", 8), 0);
        EXPECT_EQ(got.nPdpAddrSize, 4);
        // The address must be the same whether read alone or as part of the context, which was
        // defined without one and got it by the activation.
        EXPECT_EQ(memcmp(got.pPdpAddr, addr, 4), 0);
        // Eight bytes hold two IPv4 addresses of four bytes each; index 3 is the last byte of the
        // first.
        EXPECT_EQ(got.nPdpDnsSize, 8);
        EXPECT_EQ(got.pPdpDns[3], 53);

        // This refusal comes from the call itself, so there is no event to wait for.
        EXPECT_NE(CFW_GprsAct(1, 2, 34, CFW_SIM_0), 0u) << "cid 2 is not defined";
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(CfwWorld, NetworkLossTakesContextsDownAndIsReported)
{
    auto r = run([&] {
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        memset(&ctx, 0, sizeof ctx);
        ctx.nApnSize = 3;
        memcpy(ctx.pApn, "apn", 3);
        ASSERT_EQ(CFW_GprsSetPdpCxtV2(2, &ctx, CFW_SIM_0), 0u);
        ASSERT_EQ(CFW_GprsAct(1, 2, 5, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(kEvGprsActRsp));

        world::loseNetwork(0);
        ASSERT_TRUE(waitEvent(EV_CFW_GPRS_CXT_DEACTIVE_IND));
        ASSERT_TRUE(waitEvent(EV_CFW_NW_REG_STATUS_IND));
        // param1 names the context that went down, cid 2 as activated above.
        EXPECT_EQ(last(EV_CFW_GPRS_CXT_DEACTIVE_IND).param1, 2u);
        EXPECT_EQ(last(EV_CFW_NW_REG_STATUS_IND).param1, uint32_t(world::Reg::Searching));

        CFW_NW_STATUS_INFO st;
        ASSERT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        EXPECT_EQ(st.nStatus, 2);
        // Starts at the opposite of the expected value, so that the 0 must have been written by
        // the call.
        uint8_t att = 1;
        ASSERT_EQ(CFW_GetGprsAttState(&att, CFW_SIM_0), 0u);
        EXPECT_EQ(att, 0);
        // Context 2 is still the one defined above; the same request was accepted while the
        // network was there.
        EXPECT_NE(CFW_GprsAct(1, 2, 6, CFW_SIM_0), 0u) << "no network, no context";

        world::setRegistration(0, world::Reg::Denied, 15);
        // The loss of the network already left one registration event, so the denial is the
        // second.
        ASSERT_TRUE(waitEvent(EV_CFW_NW_REG_STATUS_IND, 2));
        ASSERT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        EXPECT_EQ(st.nStatus, 3);
        EXPECT_EQ(st.reject_cause, 15);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(CfwWorld, CellChangeRoamingAndDetach)
{
    auto r = run([&] {
        world::Cell cell;
        cell.pci = 222;
        cell.rssi = -100;
        world::changeCell(0, cell);
        ASSERT_TRUE(waitEvent(EV_CFW_NW_SIGNAL_QUALITY_IND));
        // By the same 2 dB steps, (-100 + 113) / 2 = 6.5, cut to 6.
        EXPECT_EQ(last(EV_CFW_NW_SIGNAL_QUALITY_IND).param1, 6u);
        CFW_NW_STATUS_INFO st;
        ASSERT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        EXPECT_EQ(st.phyCellId, 222);

        world::setOperator(0, {"26201", "Visited", "Vis"});
        // Both conditions are polled together: the count alone could be met while the newest
        // report does not say roaming yet.
        ASSERT_TRUE(rpctest::waitFor([&] {
            return count(EV_CFW_NW_REG_STATUS_IND) >= 2 &&
                   last(EV_CFW_NW_REG_STATUS_IND).param1 == uint32_t(world::Reg::Roaming);
        }));
        ASSERT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        EXPECT_EQ(st.nStatus, 5);

        // The cell change was reported to the packet domain too: attached.
        ASSERT_TRUE(waitEvent(EV_CFW_GPRS_STATUS_IND));
        EXPECT_EQ(last(EV_CFW_GPRS_STATUS_IND).param1, 1u);
        // The number of reports so far is not fixed, so the detach is awaited as one more than
        // those already seen.
        const size_t before = count(EV_CFW_GPRS_STATUS_IND);
        world::networkDetach(0);
        ASSERT_TRUE(waitEvent(EV_CFW_GPRS_STATUS_IND, before + 1));
        EXPECT_EQ(last(EV_CFW_GPRS_STATUS_IND).param1, 1u << 24) << "status 0, detached by the network";
        CFW_NW_STATUS_INFO ps;
        ASSERT_EQ(CFW_GprsGetstatus(&ps, CFW_SIM_0), 0u);
        EXPECT_EQ(ps.nStatus, 0) << "detached";
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(CfwWorld, FunctionalityLevelAndIms)
{
    auto r = run([&] {
        // Starts with a value that is neither answer expected below, so a call that writes nothing
        // is noticed.
        CFW_COMM_MODE mode = CFW_CHECK_COMM;
        ASSERT_EQ(CFW_GetComm(&mode, CFW_SIM_0), 0u);
        EXPECT_EQ(mode, CFW_ENABLE_COMM);
        ASSERT_EQ(CFW_SetComm(CFW_DISABLE_COMM, 0, 1, CFW_SIM_0), 0u);
        ASSERT_EQ(CFW_GetComm(&mode, CFW_SIM_0), 0u);
        EXPECT_EQ(mode, CFW_DISABLE_COMM);
        CFW_NW_STATUS_INFO st;
        // Switching the radio off also ends the registration, and switching it on again brings it
        // back to 1, both visible without waiting for an event.
        ASSERT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        EXPECT_EQ(st.nStatus, 0) << "radio off";
        ASSERT_EQ(CFW_SetComm(CFW_ENABLE_COMM, 0, 2, CFW_SIM_0), 0u);
        ASSERT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        EXPECT_EQ(st.nStatus, 1);

        EXPECT_FALSE(CFW_ImsIsSet(CFW_SIM_0));
        ASSERT_EQ(CFW_ImsSetVolte(1, 9, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(EV_CFW_IMS_STATE_IND));
        EXPECT_EQ(CFW_EVENT_UTI(last(EV_CFW_IMS_STATE_IND).param3), 9);
        EXPECT_TRUE(CFW_ImsIsSet(CFW_SIM_0));
        EXPECT_TRUE(CFW_ImsIsRegistered(0, CFW_SIM_0));
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(CfwWorld, FaultsErrorLateAndNoAnswer)
{
    auto r = run([&] {
        // A planted error code must reach the caller unchanged through the RPC channel.
        world::setFault("CFW_NwGetSignalQuality", {world::FaultKind::Error, 0x10080099u, 0});
        uint8_t level = 0, ber = 0;
        EXPECT_EQ(CFW_NwGetSignalQuality(&level, &ber, CFW_SIM_0), 0x10080099u);

        world::setFault("CFW_GprsAtt", {world::FaultKind::Error, 0x1000abcdu, 0});
        EXPECT_EQ(CFW_GprsAtt(1, 40, CFW_SIM_0), 0x1000abcdu) << "refused at once";
        // The absence of an event cannot be waited for, so the test gives a stray one half a
        // second to show up. The zero count also lets the next wait start from one.
        osiThreadSleep(500);
        EXPECT_EQ(count(EV_CFW_GPRS_STATUS_IND), 0u) << "no event follows a refusal";

        world::setFault("CFW_GprsAtt", {world::FaultKind::LateAnswer, 0, 3000});
        // Taken before the call, so that the measured time covers the whole delay of 3000 ms. The
        // wait below allows 10000 ms because the default 2000 would end before the late answer.
        const int64_t start = osiUpTime();
        ASSERT_EQ(CFW_GprsAtt(1, 41, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(EV_CFW_GPRS_STATUS_IND, 1, 10000));
        EXPECT_GE(osiUpTime() - start, 3000);
        EXPECT_EQ(CFW_EVENT_UTI(last(EV_CFW_GPRS_STATUS_IND).param3), 41);

        world::setFault("CFW_NwGetStatus", {world::FaultKind::NoAnswer, 0, 0});
        // With no answer coming, only the call timeout ends the call; it is shortened to keep the
        // test quick.
        rpcSetCallTimeout(gCfwRpcChannel, 1000);
        CFW_NW_STATUS_INFO st;
        EXPECT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 23u) << "not executed";
        world::clearFaults();
        // The same call succeeds once the fault is gone, so a timed-out call leaves the channel
        // usable.
        EXPECT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
    });
    EXPECT_TRUE(r.finished);
}

} // namespace
