// The data-call family against the modem model's world: starts and stops,
// the callbacks, the state kept by "ZvDcThread", and the settings a start is
// checked against.
#include <string.h>

#include <atomic>
#include <vector>

#include "../../../ats/test/gprs_test_fixture.h"

namespace {

using namespace gprstest;

// The tests put their calls in the lambda given to run() and check r.finished once it returns. Two
// of them point gSeen at a vector of their own, register record() as the callback and compare the
// collected entries after the run. States reached later than the call that causes them are awaited
// with waitFor on the profile's status. The network's refusals and authentication demands are set
// in the world before the start that is to meet them.
class DataCall : public GprsFixture {};

struct Seen {
    uint8_t sim;
    uint32_t ind;
    int profile;
    bool result;
};
// Points at a vector on the stack of the running test, so a test sets it before it registers
// record(), and callbacks must have ended before that test returns.
std::vector<Seen> *gSeen;

void record(uint8_t sim, uint32_t ind, int profile, bool result, void *)
{
    // The vector belongs to the test and is read after run() has ended, so its growth is placed
    // under HostAllocScope.
    sim::HostAllocScope host;
    gSeen->push_back({sim, ind, profile, result});
}

TEST_F(DataCall, SynchronousStartAndStop)
{
    std::vector<Seen> seen;
    gSeen = &seen;
    auto r = run([&] {
        // 0xFF for both SIM and profile is the catch-all, so record() hears of profile 2 without
        // naming it.
        ASSERT_EQ(zv_datacall_register_cb(0xFF, 0xFF, record, nullptr), 0);
        EXPECT_EQ(zv_datacall_register_cb(0xFF, 0xFF, record, nullptr), (int)ZV_DATACALL_EXECUTE_ERR)
            << "one catch-all per task";
        // A catch-all SIM with a fixed profile is refused; the accepted forms in these tests are
        // both values 0xFF or both given, as with SIM 0 and profile 1 further down.
        EXPECT_EQ(zv_datacall_register_cb(0xFF, 1, record, nullptr), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        EXPECT_EQ(zv_datacall_register_cb(0, 1, nullptr, nullptr), (int)ZV_DATACALL_MEM_ADDR_NULL_ERR);

        char apn[] = "internet", user[] = "", pwd[] = "";
        // Asynchronous mode is not set in this test, so the call returns with the activation done
        // and the status can be checked without a wait.
        EXPECT_EQ(zv_start_data_call(0, 2, 1, apn, user, pwd, 0), 0);
        EXPECT_EQ(zorv_get_datacall_status(0, 2), ZV_DATACALL_ACTIVED);
        netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 2));
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(ps->link_mode, 0) << "carried by the open API's call";
        EXPECT_TRUE(zv_datacall_get_sim_profile_is_active(0, 2));
        zv_data_call_info_s info;
        ASSERT_EQ(zv_get_data_call_info(0, 2, &info), 0);
        EXPECT_EQ(info.v4.state, 1);
        // The address is in network byte order, so on a little-endian machine the low byte is the
        // first octet: 10.x.y.z gives 10.
        EXPECT_EQ(info.v4.addr.ip & 0xFF, 10u);
        EXPECT_STREQ(info.apn, "internet");

        EXPECT_EQ(zv_start_data_call(0, 2, 1, apn, user, pwd, 0), (int)ZV_DATACALL_REPEAT_ACTIVE_ERR);
        EXPECT_EQ(zv_stop_data_call(0, 2), 0);
        // The stop has returned 0, but the idle state may follow later. The second stop has to
        // come after it to be judged as a repeat.
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 2) == ZV_DATACALL_IDLE; }));
        EXPECT_EQ(zv_stop_data_call(0, 2), (int)ZV_DATACALL_REPEAT_DEACTIVE_ERR);
        EXPECT_EQ(getGprsNetIf(0, 2), nullptr);
        // Gives the stop's callback time to arrive before the run ends; the count of two entries
        // depends on it.
        osiThreadSleep(50);
    });
    EXPECT_TRUE(r.finished);
    // One entry for the start and one for the stop: the refused repeats add none. ASSERT is used
    // because the entries are indexed next.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].ind, ZORV_DATACALL_ACT_RSP_IND);
    EXPECT_EQ(seen[0].profile, 2);
    EXPECT_TRUE(seen[0].result);
    EXPECT_EQ(seen[1].ind, ZORV_DATACALL_DEACT_RSP_IND);
    EXPECT_TRUE(seen[1].result);
}

TEST_F(DataCall, StartChecksItsValuesFirst)
{
    auto r = run([&] {
        char good[] = "internet", under[] = "a_b", at[] = "user@apn", empty[] = "";
        std::string longUser(65, 'u');
        // Each row spoils one value and leaves the others usable: profile 0, profile 8, IP version
        // 4, an APN with an underscore, a user name of 65 characters, authentication 5.
        const struct {
            int profile, ipVersion, auth;
            char *apn;
            const char *user;
            uint32_t want;
        } cases[] = {
            {0, 1, 0, good, "", ZV_DATACALL_INVALID_PARAM_ERR},
            {8, 1, 0, good, "", ZV_DATACALL_INVALID_PARAM_ERR},
            {3, 4, 0, good, "", ZV_DATACALL_INVALID_PARAM_ERR},
            {3, 1, 0, under, "", ZV_DATACALL_INVALID_PARAM_ERR},
            {3, 1, 0, good, longUser.c_str(), ZV_DATACALL_INVALID_PARAM_ERR},
            {3, 1, 5, good, "", ZV_DATACALL_INVALID_PARAM_ERR},
        };
        for (const auto &c : cases)
            EXPECT_EQ(zv_start_data_call_ex(0, c.profile, c.ipVersion, c.apn, const_cast<char *>(c.user), empty,
                                            c.auth),
                      (int)c.want)
                << c.profile << " " << c.apn;
        // Four of the rows name profile 3, so a start that slipped through would show in its
        // state.
        EXPECT_EQ(zorv_get_datacall_status(0, 3), ZV_DATACALL_IDLE) << "nothing started";
        CFW_GPRS_PDPCONT_INFO_V2 rec;
        EXPECT_EQ(zorv_check_datacall_param(0, 3, 1, at, "u", "p", 1, &rec), 0) << "a start takes '@'";
        // The APN in the record is read by its length, here 8 bytes, and not up to a terminator.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.pApn), rec.nApnSize), "user@apn");
        EXPECT_EQ(rec.nAuthProt, 1);
    });
    EXPECT_TRUE(r.finished);
}

// A context an AT command activated is taken over without a modem request.
TEST_F(DataCall, StartOverAnAtActivatedContext)
{
    std::vector<Seen> seen;
    gSeen = &seen;
    auto r = run([&] {
        exchange("AT+CGDCONT=1,\"IP\",\"internet\"");
        // The rest of the test needs this context, so a failure here ends the body at once.
        ASSERT_EQ(exchange("AT+CGACT=1,1"), line("OK"));
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        // Before the takeover the interface is in lwIP link mode; the start must turn it to 0,
        // which is checked again below.
        EXPECT_EQ(netif_ps_of(getGprsNetIf(0, 1))->link_mode, NETIF_LINK_MODE_LWIP);
        ASSERT_EQ(zv_datacall_register_cb(0, 1, record, nullptr), 0);
        // In asynchronous mode the 0 returned by the start does not yet mean active, so the status
        // is awaited and the result is taken from the callback.
        ASSERT_EQ(zv_set_data_call_asyn_mode(0, 1, true), 0);
        char apn[] = "internet", empty[] = "";
        EXPECT_EQ(zv_start_data_call(0, 1, 1, apn, empty, empty, 0), 0);
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_ACTIVED; }));
        EXPECT_EQ(netif_ps_of(getGprsNetIf(0, 1))->link_mode, 0);
        osiThreadSleep(50);
    });
    EXPECT_TRUE(r.finished);
    // The takeover reports itself with the same activation indication as a start that asks the
    // modem.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ind, ZORV_DATACALL_ACT_RSP_IND);
    EXPECT_TRUE(seen[0].result);
}

TEST_F(DataCall, RejectedStartIsReportedAndLeavesTheStateIdle)
{
    auto r = run([&] {
        world::rejectActivation(0, 4, 33);
        char apn[] = "internet", empty[] = "";
        // The start is synchronous, so the refusal is its return value; no callback is registered
        // here.
        EXPECT_EQ(zv_start_data_call(0, 4, 1, apn, empty, empty, 0), (int)ZV_DATACALL_EXECUTE_ERR);
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 4) == ZV_DATACALL_IDLE; }));
        EXPECT_EQ(getGprsNetIf(0, 4), nullptr);
    });
    EXPECT_TRUE(r.finished);
}

// Automatic authentication: a rejection for authentication (cause 29) is
// retried once with the other protocol.
TEST_F(DataCall, AutomaticAuthenticationRetriesOnce)
{
    auto r = run([&] {
        char apn[] = "internet", user[] = "user", pwd[] = "pw";
        world::requireAuthentication(0, 2, ZV_PDP_AUTH_TYPE_CHAP);
        // The network takes CHAP alone, so the single 0 returned here covers the refused attempt
        // and the retry.
        EXPECT_EQ(zv_start_data_call(0, 2, 1, apn, user, pwd, ZV_PDP_AUTH_TYPE_PAP_CHAP), 0);
        EXPECT_EQ(zv_datacall_get_last_auto_auth(0, 2), ZV_PDP_AUTH_TYPE_CHAP);
        EXPECT_NE(getGprsNetIf(0, 2), nullptr);
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        // Reads the context back to see what the second attempt left: the protocol changed to
        // CHAP, the password still the caller's.
        ASSERT_EQ(CFW_GprsGetPdpCxtV2(2, &ctx, CFW_SIM_0), 0u);
        EXPECT_EQ(ctx.nAuthProt, ZV_PDP_AUTH_TYPE_CHAP);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx.pApnPwd), ctx.nApnPwdSize), "pw") << "kept by the retry";

        // A network that takes neither: the retry fails too, and that is the end.
        world::requireAuthentication(0, 3, 7);
        EXPECT_EQ(zv_start_data_call(0, 3, 1, apn, user, pwd, ZV_PDP_AUTH_TYPE_PAP_CHAP), (int)ZV_DATACALL_EXECUTE_ERR);
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 3) == ZV_DATACALL_IDLE; }));
        // Without automatic authentication a rejection is final at once.
        world::requireAuthentication(0, 4, ZV_PDP_AUTH_TYPE_CHAP);
        // Profile 2 passed the same demand through the retry. Here PAP is fixed, so CHAP is not
        // tried.
        EXPECT_EQ(zv_start_data_call(0, 4, 1, apn, user, pwd, ZV_PDP_AUTH_TYPE_PAP), (int)ZV_DATACALL_EXECUTE_ERR);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(DataCall, SmallOperations)
{
    // Static, so the replacement below can count without capturing it; set to 0 because a static
    // keeps its value if the test is repeated.
    static std::atomic<unsigned> sends;
    sends = 0;
    auto &calls = sim::modem::rpc::cfw::calls();
    auto original = calls.CFW_GprsSendCtxCfg_V2;
    // Counts and then forwards to the saved function, so the modem model still answers as before.
    calls.CFW_GprsSendCtxCfg_V2 = [original](CFW_GPRS_DFTPDN_INFO *cfg, CFW_SIM_ID sim) {
        sends++;
        return original(cfg, sim);
    };
    auto r = run([&] {
        uint16_t simCid = 0;
        EXPECT_EQ(zv_bind_sim_and_profile(0, 3, &simCid), 0);
        EXPECT_EQ(simCid, 0x03);
        EXPECT_EQ(zv_bind_sim_and_profile(0, 8, &simCid), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        EXPECT_EQ(zv_bind_sim_and_profile(0, 3, nullptr), (int)ZV_DATACALL_MEM_ADDR_NULL_ERR);
        // Starts at 9, and the profile at 0, so that the values checked below can only have been
        // written by the call.
        uint8_t sim = 9;
        int profile = 0;
        EXPECT_EQ(zv_get_sim_and_profile(0x03, &sim, &profile), 0);
        EXPECT_EQ(sim, 0);
        EXPECT_EQ(profile, 3);
        // 0x1B is 0001 1011: the low three bits give profile 3, but bits 4..3 are set and must be
        // zero.
        EXPECT_EQ(zv_get_sim_and_profile(0x1B, &sim, &profile), (int)ZV_DATACALL_INVALID_PARAM_ERR) << "bits 4..3";
        // 0x23 is 0010 0011: profile 3 again, with bit 5 asking for the second SIM.
        EXPECT_EQ(zv_get_sim_and_profile(0x23, &sim, &profile), (int)ZV_DATACALL_INVALID_PARAM_ERR)
            << "this model has one SIM";
        EXPECT_EQ(zv_get_sim_and_profile(0x00, &sim, &profile), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        // Queued is success.
        EXPECT_TRUE(zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVING, 0, 5, 0, 0));
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 5) == ZV_DATACALL_ACTIVING; }));
        EXPECT_TRUE(zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, 0, 5, 0, 0));
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 5) == ZV_DATACALL_IDLE; }));
        // The default PDN is sent to the modem only when it changed.
        zv_data_call_default_pdn_cfg_s pdn = {};
        pdn.ip_version = 1;
        strcpy(pdn.apn_name, "cmnet");
        // Only the difference is compared, so sends made earlier in the run do not count.
        const unsigned before = sends;
        EXPECT_EQ(zv_datacall_set_default_pdn_cfg(0, &pdn), 0);
        EXPECT_EQ(zv_datacall_set_default_pdn_cfg(0, &pdn), 0);
        EXPECT_EQ(sends - before, 1u);
        strcpy(pdn.apn_name, "a_b");
        EXPECT_EQ(zv_datacall_set_default_pdn_cfg(0, &pdn), (int)ZV_DATACALL_INVALID_PARAM_ERR);
    });
    EXPECT_TRUE(r.finished);
}

} // namespace
