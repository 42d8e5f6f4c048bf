// The data-call family against the modem model's world: starts and stops,
// the callbacks, the state kept by "ZvDcThread", and the settings a start is
// checked against.
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../../../../../../ats/test/gprs_test_fixture.h"
#include "../../../../../../net/test/ra_packet.h"
#include "zv_datacall_addr.h"
#include "lwip/tcpip.h"
#include "netif_psm.h"
#include "osi_sysnv.h"
#include "sim_pwm.h"
#include "vfs.h"
#include "vfs_comp_sfile.h"

namespace {

using namespace gprstest;

class DataCall : public GprsFixture {};

// One callback as it was delivered. Tests that keep their list outside the lambda given to run()
// can check order, count and values after the run has ended.
struct Seen {
    uint8_t sim;
    uint32_t ind;
    int profile;
    bool result;
};
// Points at a list owned by the running test. It must be set to a live vector before "record" is
// registered, because "record" uses it without checking for null, and the registration must not
// deliver again once that vector is gone.
std::vector<Seen> *gSeen;

// Stores the arguments and leaves the judging to the test. The host allocation scope covers the
// growth of the vector, which belongs to the test and not to the firmware thread that makes the
// callback. The context pointer is unused.
void record(uint8_t sim, uint32_t ind, int profile, bool result, void *)
{
    sim::HostAllocScope host;
    gSeen->push_back({sim, ind, profile, result});
}

// Walks one profile through start, reads, a repeated start, stop and a repeated stop. The two
// refused repeats must not be reported, so exactly two callbacks are expected: one activation and
// one deactivation.
TEST_F(DataCall, SynchronousStartAndStop)
{
    std::vector<Seen> seen;
    gSeen = &seen;
    auto r = run([&] {
        // 0xFF for both the SIM and the profile is the catch-all, which is why the start of
        // profile 2 below is reported to it. A catch-all SIM with a definite profile, as in the
        // third call, is refused as a bad parameter, and a null callback has an error of its own.
        ASSERT_EQ(zv_datacall_register_cb(0xFF, 0xFF, record, nullptr), 0);
        EXPECT_EQ(zv_datacall_register_cb(0xFF, 0xFF, record, nullptr), (int)ZV_DATACALL_EXECUTE_ERR)
            << "one catch-all per task";
        EXPECT_EQ(zv_datacall_register_cb(0xFF, 1, record, nullptr), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        EXPECT_EQ(zv_datacall_register_cb(0, 1, nullptr, nullptr), (int)ZV_DATACALL_MEM_ADDR_NULL_ERR);

        char apn[] = "internet", user[] = "", pwd[] = "";
        // Without asynchronous mode a return of 0 already means the context is up, so the status,
        // the interface and the address are read at once, with no waiting. The stop further down
        // is different: its idle state is polled for.
        EXPECT_EQ(zv_start_data_call(0, 2, 1, apn, user, pwd, 0), 0);
        EXPECT_EQ(zorv_get_datacall_status(0, 2), ZV_DATACALL_ACTIVED);
        netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 2));
        ASSERT_NE(ps, nullptr);
        EXPECT_EQ(ps->link_mode, 0) << "carried by the open API's call";
        EXPECT_TRUE(zv_datacall_get_sim_profile_is_active(0, 2));
        zv_data_call_info_s info;
        ASSERT_EQ(zv_get_data_call_info(0, 2, &info), 0);
        EXPECT_EQ(info.v4.state, 1);
        // The address is kept in network byte order, so on this little-endian layout the low byte
        // is the first octet: 10 for an address of the form 10.x.x.x.
        EXPECT_EQ(info.v4.addr.ip & 0xFF, 10u);
        EXPECT_STREQ(info.apn, "internet");
        char local[48];
        ASSERT_TRUE(zv_data_call_local_addr_text(0, 2, false, local, sizeof local));
        // rfind with start position 0 can match only at the beginning, so a result of 0 means
        // "starts with 10." and a match further into the text does not count.
        EXPECT_EQ(std::string(local).rfind("10.", 0), 0u) << local;
        EXPECT_FALSE(zv_data_call_local_addr_text(0, 2, true, local, sizeof local)) << "no IPv6 on this context";
        EXPECT_FALSE(zv_data_call_local_addr_text(0, 3, false, local, sizeof local)) << "a context never started";
        EXPECT_FALSE(zv_data_call_local_addr_text(0, 2, false, local, 4)) << "too small for the text";

        EXPECT_EQ(zv_start_data_call(0, 2, 1, apn, user, pwd, 0), (int)ZV_DATACALL_REPEAT_ACTIVE_ERR);
        EXPECT_EQ(zv_stop_data_call(0, 2), 0);
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 2) == ZV_DATACALL_IDLE; }));
        EXPECT_EQ(zv_stop_data_call(0, 2), (int)ZV_DATACALL_REPEAT_DEACTIVE_ERR);
        EXPECT_EQ(getGprsNetIf(0, 2), nullptr);
        // Leaves time for a late or duplicated callback to arrive before the exact count is
        // checked after the run.
        osiThreadSleep(50);
    });
    EXPECT_TRUE(r.finished);
    // Fatal on purpose: the lines below index the list, and a shorter one would be read past its
    // end.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].ind, ZORV_DATACALL_ACT_RSP_IND);
    EXPECT_EQ(seen[0].profile, 2);
    EXPECT_TRUE(seen[0].result);
    EXPECT_EQ(seen[1].ind, ZORV_DATACALL_DEACT_RSP_IND);
    EXPECT_TRUE(seen[1].result);
}

// Every row has one wrong value and is otherwise acceptable, so a row that fails names the check
// that let it through. The last part uses the parameter check alone, which fills a modem record
// without starting anything.
TEST_F(DataCall, StartChecksItsValuesFirst)
{
    auto r = run([&] {
        char good[] = "internet", under[] = "a_b", at[] = "user@apn", empty[] = "";
        // One character more than the 64 that the settings writer accepts in
        // ProfileSettingsAreStoredSealed.
        std::string longUser(65, 'u');
        const struct {
            int profile, ipVersion, auth;
            char *apn;
            const char *user;
            // The error codes are unsigned while the calls return int, hence the cast where the
            // two are compared.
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
        // Four of the refused rows name profile 3. An idle state afterwards shows that the values
        // were checked before any state was changed.
        EXPECT_EQ(zorv_get_datacall_status(0, 3), ZV_DATACALL_IDLE) << "nothing started";
        CFW_GPRS_PDPCONT_INFO_V2 rec;
        EXPECT_EQ(zorv_check_datacall_param(0, 3, 1, at, "u", "p", 1, &rec), 0) << "a start takes '@'";
        // The APN in the modem record is counted text: its length is in nApnSize, and the test
        // does not rely on a terminator. The other reads of such records in this file build their
        // strings the same way.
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
        ASSERT_EQ(exchange("AT+CGACT=1,1"), line("OK"));
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        // The starting point of the takeover: an interface brought up by AT is in plain lwIP use.
        // After the start the same context has link mode 0, the data call's mark, which is checked
        // below.
        EXPECT_EQ(netif_ps_of(getGprsNetIf(0, 1))->link_mode, NETIF_LINK_MODE_LWIP);
        ASSERT_EQ(zv_datacall_register_cb(0, 1, record, nullptr), 0);
        // In asynchronous mode a return of 0 from the start says nothing yet about the outcome, so
        // the state is polled for afterwards.
        ASSERT_EQ(zv_set_data_call_asyn_mode(0, 1, true), 0);
        char apn[] = "internet", empty[] = "";
        EXPECT_EQ(zv_start_data_call(0, 1, 1, apn, empty, empty, 0), 0);
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_ACTIVED; }));
        EXPECT_EQ(netif_ps_of(getGprsNetIf(0, 1))->link_mode, 0);
        osiThreadSleep(50);
    });
    EXPECT_TRUE(r.finished);
    // A takeover is reported just like an ordinary activation, and once. The sleep at the end of
    // the run gives a second report the chance to show up here.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].ind, ZORV_DATACALL_ACT_RSP_IND);
    EXPECT_TRUE(seen[0].result);
}

// An active context's interface decides a start by whose it is: taken over
// when plain, already the data call's when in its use, and refused while
// another function (PPP, the USB network) holds it; the holder keeps it.
TEST_F(DataCall, StartOverAContextByWhoHoldsItsInterface)
{
    auto r = run([&] {
        exchange("AT+CGDCONT=1,\"IP\",\"internet\"");
        ASSERT_EQ(exchange("AT+CGACT=1,1"), line("OK"));
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        netif_ps_t *ps = netif_ps_of(getGprsNetIf(0, 1));
        ASSERT_NE(ps, nullptr);
        // The rows share one live interface and run in order. A refused row must leave the holder
        // as it was, so "after" repeats "holder" there. The row with the plain interface is last
        // because it is the one that succeeds and turns the link mode to 0.
        const struct {
            uint8_t holder;
            uint32_t want;
            uint8_t after;
        } cases[] = {
            {NETIF_LINK_MODE_PPP_NETIF, ZV_DATACALL_EXECUTE_ERR, NETIF_LINK_MODE_PPP_NETIF},
            {NETIF_LINK_MODE_NC_LAN, ZV_DATACALL_EXECUTE_ERR, NETIF_LINK_MODE_NC_LAN},
            {0, ZV_DATACALL_REPEAT_ACTIVE_ERR, 0},
            {NETIF_LINK_MODE_LWIP, 0, 0},
        };
        char apn[] = "internet", empty[] = "";
        for (const auto &c : cases) {
            // The interface belongs to the lwIP core, which runs on another thread, so its link
            // mode is changed under the core lock.
            LOCK_TCPIP_CORE();
            ps->link_mode = c.holder;
            UNLOCK_TCPIP_CORE();
            // The unary plus turns the uint8_t into an int; without it the stream would print the
            // holder as a character instead of a number.
            EXPECT_EQ(zv_start_data_call_ex(0, 1, 1, apn, empty, empty, 0), (int)c.want) << "held as " << +c.holder;
            EXPECT_EQ(ps->link_mode, c.after) << "held as " << +c.holder;
            EXPECT_TRUE(zv_datacall_get_sim_profile_is_active(0, 1)) << "the context stays up";
        }
        // The preceding rows do not wait for the state, since they start nothing. Only the last
        // row's takeover makes the profile active for the data-call service.
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_ACTIVED; }));
        exchange("AT+CGACT=0,1");
        EXPECT_TRUE(waitFor([] { return getGprsNetIf(0, 1) == nullptr; }));
    });
    EXPECT_TRUE(r.finished);
}

// The synchronous start returns the failure itself, but the idle state is polled for, since the
// state is kept by a thread of its own. No interface may be left behind for the rejected profile.
TEST_F(DataCall, RejectedStartIsReportedAndLeavesTheStateIdle)
{
    auto r = run([&] {
        world::rejectActivation(0, 4, 33);
        char apn[] = "internet", empty[] = "";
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
        EXPECT_EQ(zv_start_data_call(0, 2, 1, apn, user, pwd, ZV_PDP_AUTH_TYPE_PAP_CHAP), 0);
        // The caller asked for the combined type, the network accepts CHAP alone, and the start
        // succeeds, so the protocol remembered for the profile must be CHAP.
        EXPECT_EQ(zv_datacall_get_last_auto_auth(0, 2), ZV_PDP_AUTH_TYPE_CHAP);
        EXPECT_NE(getGprsNetIf(0, 2), nullptr);
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        ASSERT_EQ(CFW_GprsGetPdpCxtV2(2, &ctx, CFW_SIM_0), 0u);
        // The modem's context must hold the protocol that worked and not the combined value passed
        // in. The password is checked too, because the retry writes the context again and could
        // lose it there.
        EXPECT_EQ(ctx.nAuthProt, ZV_PDP_AUTH_TYPE_CHAP);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx.pApnPwd), ctx.nApnPwdSize), "pw") << "kept by the retry";

        // A network that takes neither: the retry fails too, and that is the end.
        world::requireAuthentication(0, 3, 7);
        EXPECT_EQ(zv_start_data_call(0, 3, 1, apn, user, pwd, ZV_PDP_AUTH_TYPE_PAP_CHAP), (int)ZV_DATACALL_EXECUTE_ERR);
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 3) == ZV_DATACALL_IDLE; }));
        // Without automatic authentication a rejection is final at once.
        world::requireAuthentication(0, 4, ZV_PDP_AUTH_TYPE_CHAP);
        EXPECT_EQ(zv_start_data_call(0, 4, 1, apn, user, pwd, ZV_PDP_AUTH_TYPE_PAP), (int)ZV_DATACALL_EXECUTE_ERR);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(DataCall, SmallOperations)
{
    // Static, so the hook below can use it without a capture, and atomic, because the hook may run
    // on a thread other than the test's. It is reset here because a static keeps its value from
    // one run of the test to the next.
    static std::atomic<unsigned> sends;
    sends = 0;
    auto &calls = sim::modem::rpc::cfw::calls();
    auto original = calls.CFW_GprsSendCtxCfg_V2;
    // Counts the attach-bearer settings sent to the modem and then passes them on, so the modem
    // model behaves as it would without the hook.
    calls.CFW_GprsSendCtxCfg_V2 = [original](CFW_GPRS_DFTPDN_INFO *cfg, CFW_SIM_ID sim) {
        sends++;
        return original(cfg, sim);
    };
    auto r = run([&] {
        uint16_t simCid = 0;
        EXPECT_EQ(zv_bind_sim_and_profile(0, 3, &simCid), 0);
        // For SIM 0 the combined value is just the profile number.
        EXPECT_EQ(simCid, 0x03);
        EXPECT_EQ(zv_bind_sim_and_profile(0, 8, &simCid), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        EXPECT_EQ(zv_bind_sim_and_profile(0, 3, nullptr), (int)ZV_DATACALL_MEM_ADDR_NULL_ERR);
        // Preset to values the call must overwrite, 9 and 0, so that a call which answers success
        // without writing its outputs is noticed.
        uint8_t sim = 9;
        int profile = 0;
        EXPECT_EQ(zv_get_sim_and_profile(0x03, &sim, &profile), 0);
        EXPECT_EQ(sim, 0);
        EXPECT_EQ(profile, 3);
        // 0x1B is binary 11011: the low three bits still give the valid profile 3, so the refusal
        // comes from bits 4 and 3 being set. 0x23 also has profile 3 in the low bits but sets bit
        // 5, which selects a second SIM. 0x00 fails because there is no profile 0.
        EXPECT_EQ(zv_get_sim_and_profile(0x1B, &sim, &profile), (int)ZV_DATACALL_INVALID_PARAM_ERR) << "bits 4..3";
        EXPECT_EQ(zv_get_sim_and_profile(0x23, &sim, &profile), (int)ZV_DATACALL_INVALID_PARAM_ERR)
            << "this model has one SIM";
        EXPECT_EQ(zv_get_sim_and_profile(0x00, &sim, &profile), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        // Queued is success.
        EXPECT_TRUE(zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVING, 0, 5, 0, 0));
        // The message only enters the queue, so its effect is waited for before the next one is
        // sent. Otherwise the idle state after the failure message could not be told from the idle
        // state the profile began with.
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 5) == ZV_DATACALL_ACTIVING; }));
        EXPECT_TRUE(zv_datacall_sendevent(ZV_DATACALL_MSG_ACTIVE_FAIL, 0, 5, 0, 0));
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 5) == ZV_DATACALL_IDLE; }));
        // The default PDN is sent to the modem only when it changed.
        zv_data_call_default_pdn_cfg_s pdn = {};
        pdn.ip_version = 1;
        strcpy(pdn.apn_name, "cmnet");
        // The hook counts from the beginning of the test, so only the difference counts. Two
        // identical settings must cause one send: the first changes something, the second does
        // not.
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

namespace {

using namespace gprstest;

class DataCallSettings : public GprsFixture {};

// Looks for a piece of text in the first 2048 bytes of a checked file. A missing, empty or
// unreadable file gives false, so a test that some text is absent needs a second test that finds
// other text in the same file. Building the string by length keeps zero bytes from ending the
// search early.
bool fileHolds(const char *path, const std::string &needle)
{
    uint8_t buf[2048];
    const ssize_t n = vfs_sfile_read(path, buf, sizeof buf);
    if (n <= 0)
        return false;
    sim::HostAllocScope host;
    return std::string(reinterpret_cast<char *>(buf), size_t(n)).find(needle) != std::string::npos;
}

// Builds a settings record from plain values. The record starts zeroed and each copy leaves the
// last byte alone, so the texts are terminated; one too long for its field is silently cut to fit.
zv_data_call_conf_s conf(int ipVersion, const char *apn, const char *user, const char *pwd, int auth)
{
    zv_data_call_conf_s c = {};
    c.ip_version = ipVersion;
    strncpy(c.apn_name, apn, sizeof c.apn_name - 1);
    strncpy(c.username, user, sizeof c.username - 1);
    strncpy(c.password, pwd, sizeof c.password - 1);
    c.auth_type = auth;
    return c;
}

// Profiles 2..7 are kept in "pdp_context_cfg.nv" with the password sealed,
// and read back from it once the modem has forgotten them.
TEST_F(DataCallSettings, ProfileSettingsAreStoredSealed)
{
    auto r = run([&] {
        const std::string user64(64, 'u'), apn99(99, 'a');
        // The APN rule here is the reverse of a start's: "_" is accepted and "@" refused. Row 0 is
        // used again further down as the stored value of profile 2, and the refused row for the
        // same profile after it must not replace that value.
        const struct {
            int profile;
            zv_data_call_conf_s c;
            uint32_t want;
        } cases[] = {
            {2, conf(1, "a_b", "user", "secret", 1), 0}, // the settings writer takes '_'
            {2, conf(1, "user@apn", "", "", 0), ZV_DATACALL_INVALID_PARAM_ERR},
            {3, conf(1, apn99.c_str(), user64.c_str(), "", 0), 0},
            {3, conf(4, "x", "", "", 0), ZV_DATACALL_INVALID_PARAM_ERR},
            {3, conf(1, "x", "", "", 3), ZV_DATACALL_INVALID_PARAM_ERR},
            {8, conf(1, "x", "", "", 0), ZV_DATACALL_INVALID_PARAM_ERR},
        };
        for (const auto &c : cases)
            EXPECT_EQ(zv_datacall_set_pdp_context(0, c.profile, &c.c), (int)c.want) << c.profile << " " << c.c.apn_name;
        // Must be read together with the next line, which finds the APN in the same file; without
        // it a file that was never written would pass as well.
        EXPECT_FALSE(fileHolds(ZV_PDP_CONTEXT_CFG_FILE, "secret")) << "no password in the clear";
        EXPECT_TRUE(fileHolds(ZV_PDP_CONTEXT_CFG_FILE, "a_b"));
        // Writing the same settings again leaves the file alone.
        struct stat before, after;
        ASSERT_EQ(vfs_stat(ZV_PDP_CONTEXT_CFG_FILE, &before), 0);
        EXPECT_EQ(zv_datacall_set_pdp_context(0, 2, &cases[0].c), 0);
        ASSERT_EQ(vfs_stat(ZV_PDP_CONTEXT_CFG_FILE, &after), 0);
        EXPECT_EQ(before.st_mtime, after.st_mtime);

        // With the modem's copy removed, the stored table is the only source left. Getting
        // "secret" back then proves that the password was sealed in a form that can be opened
        // again, not merely dropped.
        ASSERT_EQ(CFW_GprsRemovePdpCxt(2, CFW_SIM_0), 0u);
        zv_data_call_conf_s got;
        ASSERT_EQ(zv_datacall_get_pdp_context(0, 2, &got), 0);
        EXPECT_STREQ(got.apn_name, "a_b");
        EXPECT_STREQ(got.username, "user");
        EXPECT_STREQ(got.password, "secret") << "unsealed for the application";
        EXPECT_EQ(got.auth_type, 1);
        // A start-up reads the same table back.
        zv_datacall_pdp_context_tbl_init();
        ASSERT_EQ(zv_datacall_get_pdp_context(0, 2, &got), 0);
        EXPECT_STREQ(got.password, "secret");
        // Deleting the context takes its stored credentials too.
        EXPECT_EQ(exchange("AT+CGDEL=2"), line("OK")) << "the modem had forgotten it already";
        // Puts the context back in the modem. The first delete found nothing and answered a bare
        // OK; this time there is a context to remove, so the answer names it, and the stored
        // credentials must go with it.
        ASSERT_EQ(zv_datacall_set_pdp_context(0, 2, &cases[0].c), 0);
        EXPECT_EQ(exchange("AT+CGDEL=2"), okAfter("+CGDEL: 2"));
        // The read still succeeds after the delete: an undefined profile gives empty credentials,
        // not an error.
        ASSERT_EQ(zv_datacall_get_pdp_context(0, 2, &got), 0);
        EXPECT_STREQ(got.username, "");
        EXPECT_STREQ(got.password, "");
        // Profile 1 lives in the default PDN.
        const zv_data_call_conf_s one = conf(1, "internet", "u1", "p1", 2);
        ASSERT_EQ(zv_datacall_set_pdp_context(0, 1, &one), 0);
        zv_data_call_default_pdn_cfg_s pdn;
        ASSERT_EQ(zv_datacall_get_default_pdn_cfg(0, &pdn), 0);
        EXPECT_STREQ(pdn.apn_name, "internet");
        EXPECT_EQ(pdn.auth_type, 2);
    });
    EXPECT_TRUE(r.finished);
}

// Authentication changes reach the modem, the default PDN and the AT view.
TEST_F(DataCallSettings, AuthenticationFollowsEverywhere)
{
    auto r = run([&] {
        exchange("AT+CGDCONT=1,\"IP\",\"internet\"");
        zv_pdp_auth_context_s auth = {};
        // The two texts are copied without a terminator and rely on the record having been zeroed
        // just above.
        auth.autu_type = 2;
        memcpy(auth.username, "me", 2);
        memcpy(auth.password, "pw", 2);
        EXPECT_EQ(zv_datacall_set_pdp_auth(0, 1, &auth), 0);
        // The answer to the query leaves the password empty although one was set. That is why "pw"
        // is looked for in the default PDN below and not in this text.
        EXPECT_EQ(exchange("AT+CGAUTH?"), okAfter("+CGAUTH: 1,2,\"me\",\"\""));
        EXPECT_EQ(gAtSetting.g_staAtGprsCidInfo[0][1].nAuthProt, 2);
        zv_data_call_default_pdn_cfg_s pdn;
        ASSERT_EQ(zv_datacall_get_default_pdn_cfg(0, &pdn), 0);
        EXPECT_STREQ(pdn.password, "pw");
        // Fills the name with 64 characters. The same length is accepted by
        // zv_datacall_set_pdp_context, so the two setters have different limits.
        memset(auth.username, 'u', 64); // 64 characters: one too many here
        EXPECT_EQ(zv_datacall_set_pdp_auth(0, 1, &auth), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        auth.autu_type = 3;
        // Cuts the name back to five characters, so that the type 3 set above is the only thing
        // left to refuse.
        auth.username[5] = 0;
        EXPECT_EQ(zv_datacall_set_pdp_auth(0, 1, &auth), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        EXPECT_EQ(zv_datacall_set_pdp_auth(0, 4, nullptr), (int)ZV_DATACALL_INVALID_PARAM_ERR);

        // The automatic-authentication switch survives a restart.
        zv_datacall_enable_auto_auth(0, 3, true);
        // One byte for each profile, seven to a SIM, at index profile - 1: the switch of SIM 0's
        // profile 3 is flags[2].
        uint8_t flags[14] = {};
        ASSERT_EQ(vfs_sfile_read(ZV_DATACALL_AUTO_AUTH_FILE, flags, sizeof flags), 14);
        EXPECT_EQ(flags[2], 1);
        // Turns the switch off in memory and in the file, then on again in the file alone. After
        // the reload an enabled switch can therefore have come only from the file.
        zv_datacall_enable_auto_auth(0, 3, false);
        flags[2] = 1;
        ASSERT_EQ(vfs_sfile_write(ZV_DATACALL_AUTO_AUTH_FILE, flags, sizeof flags), 14);
        EXPECT_EQ(zv_datacall_read_auto_auth_from_nv(), 0);
        // Read back as on: a start of profile 3 retries with the other protocol.
        char apn[] = "internet", user[] = "u", pwd[] = "p";
        world::requireAuthentication(0, 3, ZV_PDP_AUTH_TYPE_CHAP);
        // This start asks for plain PAP and the network wants CHAP. In
        // AutomaticAuthenticationRetriesOnce the same combination fails; here it succeeds because
        // the restored switch allows the second attempt.
        EXPECT_EQ(zv_start_data_call(0, 3, 1, apn, user, pwd, ZV_PDP_AUTH_TYPE_PAP), 0);
    });
    EXPECT_TRUE(r.finished);
}

// Neither settings file can be written, the one that keeps the AT settings
// (the default PDN and the AT view of the credentials among them; in either
// of its forms) nor the one of profiles 2..7: a directory stands where each
// is written. Every other store still works.
void breakSettingsFile()
{
    // The second name is the first with the suffix joined to it by the compiler, as adjacent
    // string literals, so it names the other form of the same file.
    for (const char *name :
         {AT_CFG_AUTOSAVE_FILE, AT_CFG_AUTOSAVE_FILE COMP_SFILE_SUFFIX, ZV_PDP_CONTEXT_CFG_FILE}) {
        // The result is ignored because the file need not exist. What matters is that the name is
        // free for the directory, and the mkdir below checks that. A failed ASSERT there ends this
        // helper only, not the test that called it.
        vfs_unlink(name);
        ASSERT_EQ(vfs_mkdir(name, 0777), 0) << name;
    }
}

std::string lastDefaultPdnSent; /* host heap: what the modem was last given */

// Everything the two setters change, as one text: the default PDN read back
// and as the modem was last given it, the modem's profiles 1 and 2, and the
// AT view of their credentials.
std::string authAndDefaultPdn()
{
    std::string text;
    zv_data_call_default_pdn_cfg_s pdn;
    // The result codes become part of the text, so a read that begins to fail makes the snapshots
    // differ.
    const int pdnRead = zv_datacall_get_default_pdn_cfg(0, &pdn);
    zv_data_call_conf_s one, two;
    const int oneRead = zv_datacall_get_pdp_context(0, 1, &one);
    const int twoRead = zv_datacall_get_pdp_context(0, 2, &two);
    const std::string cgauth = exchange("AT+CGAUTH?");
    // Opened after the calls into the firmware have been made, so that what they allocate is not
    // taken from the host heap; only the text built from here on is.
    sim::HostAllocScope host;
    auto conf = [](const char *apn, const char *user, const char *pwd, int auth) {
        return std::string(apn) + "/" + user + "/" + pwd + "/" + std::to_string(auth);
    };
    text += "default pdn " + std::to_string(pdnRead) + " " +
            conf(pdn.apn_name, pdn.username, pdn.password, pdn.auth_type) + "\n";
    text += "modem default pdn " + lastDefaultPdnSent + "\n";
    text += "profile 1 " + std::to_string(oneRead) + " " +
            conf(one.apn_name, one.username, one.password, one.auth_type) + "\n";
    text += "profile 2 " + std::to_string(twoRead) + " " +
            conf(two.apn_name, two.username, two.password, two.auth_type) + "\n";
    return text + cgauth;
}

// The modem's own contexts of profiles 1 and 2 (APN and user, or the read's
// error).
std::string modemContexts()
{
    std::string text;
    for (uint8_t cid : {1, 2}) {
        // Zeroed so that a failed read yields an empty APN and user beside its error code, and not
        // leftovers from the stack.
        CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
        const uint32_t rc = CFW_GprsGetPdpCxtV2(cid, &ctx, CFW_SIM_0);
        sim::HostAllocScope host;
        text += "modem context " + std::to_string(cid) + " " + std::to_string(rc) + " " +
                std::string(reinterpret_cast<char *>(ctx.pApn), ctx.nApnSize) + "/" +
                std::string(reinterpret_cast<char *>(ctx.pApnUser), ctx.nApnUserSize) + "\n";
    }
    return text;
}

// Builds credentials from plain texts. The copies add no terminator, the zeroed record supplies
// it, so each text must be shorter than its field; nothing here checks the length.
zv_pdp_auth_context_s authOf(uint8_t type, const char *user, const char *pwd)
{
    zv_pdp_auth_context_s a = {};
    a.autu_type = type;
    memcpy(a.username, user, strlen(user));
    memcpy(a.password, pwd, strlen(pwd));
    return a;
}

// A change the settings file did not take would be gone at the next start:
// the setter answers the execution error and leaves every copy of the
// setting as it was (the modem's too), not a change half made.
TEST_F(DataCallSettings, SettersKeepTheOldValueWhenTheFileRefusesIt)
{
    // The variable outlives a test. Clearing it keeps a send recorded by an earlier test from
    // satisfying the checks below.
    lastDefaultPdnSent.clear();
    auto &calls = sim::modem::rpc::cfw::calls();
    auto original = calls.CFW_GprsSendCtxCfg_V2;
    // Notes what the modem is being given, then passes it on. The password is not part of the
    // note, so it is compared only through the other copies.
    calls.CFW_GprsSendCtxCfg_V2 = [original](CFW_GPRS_DFTPDN_INFO *cfg, CFW_SIM_ID sim) {
        sim::HostAllocScope host;
        lastDefaultPdnSent = std::string(reinterpret_cast<char *>(cfg->pApn), cfg->nApnSize) + "/" +
                             std::string(reinterpret_cast<char *>(cfg->pApnUser), cfg->nApnUserSize) + "/" +
                             std::to_string(cfg->nAuthProt);
        return original(cfg, sim);
    };
    // Reads of a modem context that fail with an error other than "no
    // context" while a row runs: what the context was is not known.
    static std::atomic<int> failingReads;
    failingReads = 0;
    auto originalRead = calls.CFW_GprsGetPdpCxtV2;
    // While the counter is above zero, each read uses one up and fails without touching the output
    // record. Other reads go to the modem model as usual.
    calls.CFW_GprsGetPdpCxtV2 = [originalRead](uint8_t cid, CFW_GPRS_PDPCONT_INFO_V2 *out, CFW_SIM_ID sim) {
        if (failingReads > 0) {
            failingReads--;
            return uint32_t(0x10080064u);
        }
        return originalRead(cid, out, sim);
    };
    // One attempted change. "set" makes the call and returns its result; "failingReads" is how
    // many context reads are to fail during it, none unless the row says so.
    struct Row {
        const char *what;
        std::function<int()> set;
        int failingReads = 0;
    };
    // The new texts and the type differ from the old ones in every row, so a copy that was changed
    // and not put back shows in the comparison. As each row must restore everything, one snapshot
    // serves them all and the rows need no set-up of their own.
    const std::vector<Row> rows = {
        {"default pdn",
         [] {
             zv_data_call_default_pdn_cfg_s pdn = {};
             pdn.ip_version = 1;
             pdn.auth_type = 2;
             strcpy(pdn.apn_name, "after");
             strcpy(pdn.username, "newuser");
             strcpy(pdn.password, "newpw");
             return zv_datacall_set_default_pdn_cfg(0, &pdn);
         }},
        {"auth of profile 1 (and the default pdn)",
         [] {
             const zv_pdp_auth_context_s a = authOf(2, "newone", "newpw1");
             return zv_datacall_set_pdp_auth(0, 1, &a);
         }},
        {"auth of profile 2",
         [] {
             const zv_pdp_auth_context_s a = authOf(2, "newtwo", "newpw2");
             return zv_datacall_set_pdp_auth(0, 2, &a);
         }},
        // The modem's context is written first: it is put back.
        {"context of profile 1 (the default pdn)",
         [] {
             const zv_data_call_conf_s c = conf(1, "after1", "ctxone", "ctxpw1", 2);
             return zv_datacall_set_pdp_context(0, 1, &c);
         }},
        {"context of profile 2",
         [] {
             const zv_data_call_conf_s c = conf(1, "after2", "ctxtwo", "ctxpw2", 2);
             return zv_datacall_set_pdp_context(0, 2, &c);
         }},
        // A context that cannot be read is not taken for one not defined:
        // it is not removed, nor changed.
        {"context of profile 1, its read failing",
         [] {
             const zv_data_call_conf_s c = conf(1, "after1", "ctxone", "ctxpw1", 2);
             return zv_datacall_set_pdp_context(0, 1, &c);
         },
         1},
        {"context of profile 2, its read failing",
         [] {
             const zv_data_call_conf_s c = conf(1, "after2", "ctxtwo", "ctxpw2", 2);
             return zv_datacall_set_pdp_context(0, 2, &c);
         },
         1},
    };
    auto r = run([&] {
        // The old values, set while the file still takes them.
        ASSERT_EQ(exchange("AT+CGDCONT=1,\"IP\",\"before\""), line("OK"));
        ASSERT_EQ(exchange("AT+CGDCONT=2,\"IP\",\"second\""), line("OK"));
        const zv_pdp_auth_context_s one = authOf(1, "oldone", "oldpw1"), two = authOf(1, "oldtwo", "oldpw2");
        ASSERT_EQ(zv_datacall_set_pdp_auth(0, 1, &one), 0);
        ASSERT_EQ(zv_datacall_set_pdp_auth(0, 2, &two), 0);
        // The reference for all the rows. The three checks after it make sure that it really holds
        // the old values; without them two equally empty snapshots would compare equal and prove
        // nothing.
        const std::string before = authAndDefaultPdn() + modemContexts();
        ASSERT_NE(before.find("default pdn 0 before/oldone/oldpw1/1"), std::string::npos) << before;
        ASSERT_NE(before.find("modem default pdn before/oldone/1"), std::string::npos) << before;
        ASSERT_NE(before.find("modem context 2 0 second/oldtwo"), std::string::npos) << before;
        // Must come after the old values have been set and saved, since from here on neither file
        // can be written.
        breakSettingsFile();
        for (const Row &row : rows) {
            failingReads = row.failingReads;
            EXPECT_EQ(row.set(), (int)ZV_DATACALL_EXECUTE_ERR) << row.what;
            // Disarmed before the snapshot is taken: the snapshot reads the modem's contexts
            // through the same hook, and a failure left over would be spent there and alter the
            // text.
            failingReads = 0;
            EXPECT_EQ(authAndDefaultPdn() + modemContexts(), before) << row.what;
        }
    });
    EXPECT_TRUE(r.finished);
}

// The AT settings' saves, counted while a case refuses some of them: bit
// n - 1 refuses the n-th. A refused save writes nothing, as a write the file
// system refused leaves the file as it was. The link hands the firmware's
// calls to the wrapper below (CMakeLists.txt).
struct SaveRefusals {
    // With this off, saves go straight through and are not counted, so set-up and snapshots do not
    // disturb the numbering.
    bool counting;
    uint32_t refused;
    int seen;
};
SaveRefusals gSaves;

} // namespace

extern "C" bool __real_atCfgAutoSave(void);
// Takes the place of atCfgAutoSave for the firmware's calls and reaches the real one under the
// __real_ name. It stands outside the unnamed namespace and has C linkage because the linker
// matches these names exactly.
extern "C" bool __wrap_atCfgAutoSave(void)
{
    if (!gSaves.counting)
        return __real_atCfgAutoSave();
    // Counted from 1, refused saves included, so "seen" is the number of saves attempted and not
    // of those that succeeded.
    const int n = ++gSaves.seen;
    // With "refused" at binary 110 the first save passes (shifted by 0, the low bit is 0) and the
    // second and third are refused (shifted by 1 and by 2, it is 1). The limit of 32 keeps the
    // shift within the width of the mask; later saves pass.
    if (n <= 32 && ((gSaves.refused >> (n - 1)) & 1) != 0)
        return false;
    return __real_atCfgAutoSave();
}

namespace {

// What the AT settings file holds of SIM 0's default PDN (entry 0) and of
// profile 1's credentials (entry 1), as one text.
std::string savedDefaultPdnAndAuth()
{
    static atSetting_t saved; /* too large for the test thread's stack */
    // Starts from the defaults on each call, as the static record would otherwise still hold what
    // the previous call decoded.
    saved = gAtDefaultSetting;
    // A first read without a buffer yields the size. The second read must then deliver exactly
    // that many bytes before they are decoded.
    const int size = compSfileRead(AT_CFG_AUTOSAVE_FILE, nullptr, 0, AT_CFG_COMP_OPTION);
    std::vector<uint8_t> buf(size > 0 ? size_t(size) : 1u);
    const bool read = size > 0 && compSfileRead(AT_CFG_AUTOSAVE_FILE, buf.data(), size, AT_CFG_COMP_OPTION) == size &&
                      atCfgAutoSaveDecode(&saved, buf.data(), unsigned(size));
    sim::HostAllocScope host;
    // A file that cannot be read or decoded becomes a text of its own, so the comparison with the
    // snapshot fails visibly instead of using the default values.
    if (!read)
        return "saved: none\n";
    const AT_Gprs_CidInfo &pdn = saved.g_staAtGprsCidInfo[0][0], &one = saved.g_staAtGprsCidInfo[0][1];
    auto text = [](const uint8_t *p, size_t n) { return std::string(reinterpret_cast<const char *>(p), n); };
    return "saved default pdn " + text(pdn.pApn, pdn.nApnSize) + "/" + text(pdn.uaUsername, pdn.nUsernameSize) +
           "/" + text(pdn.uaPassword, pdn.nPasswordSize) + "/" + std::to_string(pdn.nAuthProt) + "\n" +
           "saved profile 1 auth " + text(one.uaUsername, one.nUsernameSize) + "/" +
           text(one.uaPassword, one.nPasswordSize) + "/" + std::to_string(one.nAuthProt) + "\n";
}

// Profile 1's credentials go to the modem, to the default PDN (memory, the
// modem's attach bearer and a save of the AT settings) and to the AT view
// (a second save). Whichever save is refused, the call answers the
// execution error and every copy is as it was: the modem's context, the
// default PDN in memory, in the modem and in the file, and the AT view. When
// putting the default PDN back is refused too (its save), the call still
// answers the execution error and the default PDN is the same everywhere.
TEST_F(DataCallSettings, AuthOfProfileOneIsUndoneWhicheverSaveIsRefused)
{
    lastDefaultPdnSent.clear();
    auto &calls = sim::modem::rpc::cfw::calls();
    auto original = calls.CFW_GprsSendCtxCfg_V2;
    calls.CFW_GprsSendCtxCfg_V2 = [original](CFW_GPRS_DFTPDN_INFO *cfg, CFW_SIM_ID sim) {
        sim::HostAllocScope host;
        lastDefaultPdnSent = std::string(reinterpret_cast<char *>(cfg->pApn), cfg->nApnSize) + "/" +
                             std::string(reinterpret_cast<char *>(cfg->pApnUser), cfg->nApnUserSize) + "/" +
                             std::to_string(cfg->nAuthProt);
        return original(cfg, sim);
    };
    struct Row {
        const char *what;
        uint32_t refused; /* bit n - 1: the n-th save of the call */
        bool keptWhole;   /* everything as before, else the default PDN the same everywhere */
        int saves;        /* the saves the call made */
    };
    // The call saves the default PDN first and the AT view second. If the first is refused nothing
    // else is saved, hence 1. If the second is refused, a third save puts the default PDN back,
    // hence 3. The last row refuses that one too; it stands last because it may leave new values
    // behind, and the other rows need the old ones.
    const Row rows[] = {
        {"the default pdn's save", 1u << 0, true, 1},
        {"the AT view's save, after the default pdn's", 1u << 1, true, 3},
        {"the AT view's save and the default pdn's put back", (1u << 1) | (1u << 2), false, 3},
    };
    auto r = run([&] {
        ASSERT_EQ(exchange("AT+CGDCONT=1,\"IP\",\"before\""), line("OK"));
        const zv_pdp_auth_context_s old = authOf(1, "oldone", "oldpw1");
        ASSERT_EQ(zv_datacall_set_pdp_auth(0, 1, &old), 0);
        // Adds the contents of the file to the copies in memory and in the modem, so a value
        // undone in memory but left in the file is caught.
        const std::string before = authAndDefaultPdn() + savedDefaultPdnAndAuth();
        ASSERT_NE(before.find("saved default pdn before/oldone/oldpw1/1"), std::string::npos) << before;
        ASSERT_NE(before.find("saved profile 1 auth oldone/oldpw1/1"), std::string::npos) << before;
        for (const Row &row : rows) {
            SCOPED_TRACE(row.what);
            // Armed directly before the call and disarmed directly after it, so the numbering
            // begins with the call's own first save, and saves made by the snapshots are neither
            // counted nor refused.
            gSaves = {true, row.refused, 0};
            const zv_pdp_auth_context_s next = authOf(2, "newone", "newpw1");
            const int rc = zv_datacall_set_pdp_auth(0, 1, &next);
            const int saves = gSaves.seen;
            gSaves = {};
            EXPECT_EQ(rc, (int)ZV_DATACALL_EXECUTE_ERR);
            EXPECT_EQ(saves, row.saves);
            const std::string after = authAndDefaultPdn() + savedDefaultPdnAndAuth();
            if (row.keptWhole) {
                EXPECT_EQ(after, before);
                continue;
            }
            // Here it is open whether the old or the new value has won. The copy in memory is
            // taken as the reference, and the modem and the file are searched for the same one.
            // The password is compared in the file only, since the note of what the modem was
            // given does not contain it.
            zv_data_call_default_pdn_cfg_s pdn;
            ASSERT_EQ(zv_datacall_get_default_pdn_cfg(0, &pdn), 0);
            sim::HostAllocScope host;
            const std::string apn = pdn.apn_name, user = pdn.username, pwd = pdn.password;
            const std::string auth = std::to_string(pdn.auth_type);
            EXPECT_NE(after.find("modem default pdn " + apn + "/" + user + "/" + auth), std::string::npos) << after;
            EXPECT_NE(after.find("saved default pdn " + apn + "/" + user + "/" + pwd + "/" + auth), std::string::npos)
                << after;
        }
    });
    // Repeated outside the run, so that one which ended while the refusals were armed does not
    // pass them on to a later test.
    gSaves = {};
    EXPECT_TRUE(r.finished);
}

TEST_F(DataCallSettings, RetryTimersAreCheckedPerRat)
{
    auto r = run([&] {
        // The rows pair accepted and refused values at the limits. In mode 1, RAT 4 takes periods
        // 5 and 8 but not 4 or 9, and RAT 2 takes 30 but not 31. In mode 0, RAT 4 refuses 7 and
        // RAT 2 takes 8 but not 9. Counts 1 and 5 are refused, as are RAT 3 and mode 2.
        const struct {
            uint8_t rat, mode, period, count;
            uint32_t want;
        } cases[] = {
            {4, 1, 5, 2, 0}, {4, 1, 8, 4, 0}, {4, 1, 4, 2, ZV_DATACALL_INVALID_PARAM_ERR},
            {4, 1, 9, 2, ZV_DATACALL_INVALID_PARAM_ERR}, {2, 1, 30, 3, 0}, {2, 1, 31, 3, ZV_DATACALL_INVALID_PARAM_ERR},
            {4, 0, 2, 2, 0}, {4, 0, 7, 2, ZV_DATACALL_INVALID_PARAM_ERR}, {2, 0, 8, 2, 0},
            {2, 0, 9, 2, ZV_DATACALL_INVALID_PARAM_ERR}, {4, 1, 5, 1, ZV_DATACALL_INVALID_PARAM_ERR},
            {4, 1, 5, 5, ZV_DATACALL_INVALID_PARAM_ERR}, {3, 1, 5, 2, ZV_DATACALL_INVALID_PARAM_ERR},
            {4, 2, 5, 2, ZV_DATACALL_INVALID_PARAM_ERR},
        };
        for (const auto &c : cases)
            EXPECT_EQ(zv_datacall_set_timer_config(0, c.rat, c.mode, c.period, c.count), (int)c.want)
                << int(c.rat) << "/" << int(c.mode) << "/" << int(c.period) << "/" << int(c.count);
        // The last accepted row for RAT 4 in mode 1 was period 8 with count 4. Reading these back
        // shows that the refused rows after it stored nothing, and that the accepted row for mode
        // 0 is kept apart from them.
        uint8_t period = 0, count = 0;
        ASSERT_EQ(zv_datacall_get_timer_config(0, 4, 1, &period, &count), 0);
        EXPECT_EQ(period, 8);
        EXPECT_EQ(count, 4);
        ASSERT_EQ(zv_datacall_get_timer_config(0, 2, 0, &period, &count), 0);
        EXPECT_EQ(period, 8);
        EXPECT_EQ(zv_datacall_get_timer_config(0, 3, 0, &period, &count), (int)ZV_DATACALL_INVALID_PARAM_ERR);
    });
    EXPECT_TRUE(r.finished);
}

// The order matters: the NAT list comes first because a subnet is taken only for a profile on that
// list, and the data call at the end gets its link mode from the same list.
TEST_F(DataCallSettings, NatListSubnetsAndAssignments)
{
    auto r = run([&] {
        EXPECT_EQ(zv_datacall_set_nat(0x80), (int)ZV_DATACALL_INVALID_PARAM_ERR) << "bit 7";
        exchange("AT+CGDCONT=1,\"IPV6\",\"v6\"");
        EXPECT_EQ(zv_datacall_set_nat(0x1), (int)ZV_DATACALL_INVALID_PARAM_ERR) << "an IPv6 context";
        // Bit profile - 1 stands for a profile, so 0x4 is profile 3 alone. In the same way the 0x1
        // refused above is profile 1, which had just been made an IPv6 context.
        ASSERT_EQ(zv_datacall_set_nat(0x4), 0);
        uint32_t list = 0;
        ASSERT_EQ(zv_datacall_get_nat(&list), 0);
        EXPECT_EQ(list, 0x4u);
        EXPECT_EQ(gSysnvNATCfg, 0x4);
        EXPECT_TRUE(zv_datacall_nat_enabled(0, 3));
        EXPECT_FALSE(zv_datacall_nat_enabled(0, 2));

        // In order: a mask longer than 24 bits, an address with a host part, a mask with a gap, a
        // zero address and an empty one, each for the NAT profile; then good values for a profile
        // without NAT. The accepted row is last, so it is what is read back below.
        const struct {
            int profile;
            const char *addr, *mask;
            uint32_t want;
        } cases[] = {
            {3, "192.168.43.0", "255.255.255.128", ZV_DATACALL_INVALID_PARAM_ERR},
            {3, "192.168.43.1", "255.255.255.0", ZV_DATACALL_INVALID_PARAM_ERR},
            {3, "192.168.43.0", "255.0.255.0", ZV_DATACALL_INVALID_PARAM_ERR},
            {3, "0.0.0.0", "255.255.255.0", ZV_DATACALL_INVALID_PARAM_ERR},
            {3, "", "255.255.255.0", ZV_DATACALL_INVALID_PARAM_ERR},
            {2, "192.168.43.0", "255.255.255.0", ZV_DATACALL_INVALID_PARAM_ERR}, // NAT off
            {3, "192.168.43.0", "255.255.255.0", 0},
        };
        for (const auto &c : cases) {
            zv_nat_subnet_config_s cfg = {};
            strcpy(cfg.subnet_addr, c.addr);
            strcpy(cfg.subnet_mask, c.mask);
            EXPECT_EQ(zv_datacall_set_subnet(0, c.profile, &cfg), (int)c.want) << c.addr << "/" << c.mask;
        }
        zv_nat_ip4_subnet_s raw;
        uint8_t len = 0;
        ASSERT_EQ(zv_nat_get_subnet(0, 3, &raw, &len), 0);
        EXPECT_EQ(raw.subnet_addr, 0xC0A82B00u) << "host byte order";
        EXPECT_EQ(raw.subnet_mask, 0xFFFFFF00u);
        EXPECT_EQ(len, 3);
        zv_nat_subnet_config_s text;
        ASSERT_EQ(zv_datacall_get_subnet(0, 3, &text), 0);
        EXPECT_STREQ(text.subnet_addr, "192.168.43.0");
        EXPECT_EQ(zv_nat_get_subnet(0, 2, &raw, &len), (int)ZV_DATACALL_EXECUTE_ERR) << "unset";
        // The layout of the file: two SIMs of seven profiles each, at index profile - 1, so SIM
        // 0's profile 3 is table[0][2]. The read must return exactly this size.
        zv_nat_ip4_subnet_s table[2][7];
        ASSERT_EQ(vfs_sfile_read(ZV_NAT_SUBNET_FILE, table, sizeof table), ssize_t(sizeof table));
        EXPECT_EQ(table[0][2].subnet_addr, 0xC0A82B00u);
        // A null configuration is a request here, not an error: it removes the subnet, and reading
        // it afterwards fails as for a profile that never had one.
        EXPECT_EQ(zv_datacall_set_subnet(0, 3, nullptr), 0) << "cleared";
        EXPECT_EQ(zv_nat_get_subnet(0, 3, &raw, &len), (int)ZV_DATACALL_EXECUTE_ERR);

        zv_nat_assign_cfg_s assign = {};
        assign.mode = 2;
        // Four equal octets, so the value reads the same in either byte order and the test says
        // nothing about which one is used.
        assign.dns_addr = 0x08080808;
        EXPECT_EQ(zv_datacall_set_nat_assign(0, ZV_NAT_ASSIGN_TYPE_MAX, &assign), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        ASSERT_EQ(zv_datacall_set_nat_assign(0, ZV_NAT_ASSIGN_TYPE_PPP, &assign), 0);
        zv_nat_assign_cfg_s back;
        ASSERT_EQ(zv_datacall_get_nat_assign(0, ZV_NAT_ASSIGN_TYPE_PPP, &back), 0);
        EXPECT_EQ(back.mode, 2);
        EXPECT_TRUE(zorv_is_assign_port(0, 3, ZV_NAT_ASSIGN_TYPE_PPP, true));
        EXPECT_FALSE(zorv_is_assign_port(0, 3, ZV_NAT_ASSIGN_TYPE_PPP, false)) << "no PPP interface";
        EXPECT_TRUE(zorv_is_assign_dns(0, ZV_NAT_ASSIGN_TYPE_PPP));
        EXPECT_FALSE(zorv_is_assign_dns(0, ZV_NAT_ASSIGN_TYPE_USBNET));
        // The tables come back at start-up.
        zv_datacall_nat_tables_load();
        ASSERT_EQ(zv_datacall_get_nat_assign(0, ZV_NAT_ASSIGN_TYPE_PPP, &back), 0);
        EXPECT_EQ(back.dns_addr, 0x08080808u);
        // A NAT profile's data call carries the NAT LAN side.
        char apn[] = "internet", empty[] = "";
        ASSERT_EQ(zv_start_data_call(0, 3, 1, apn, empty, empty, 0), 0);
        // Profile 3 is still on the NAT list, so the data call's interface is given the NAT LAN
        // mode and not the 0 seen for the other profiles.
        EXPECT_EQ(netif_ps_of(getGprsNetIf(0, 3))->link_mode, NETIF_LINK_MODE_NAT_LAN);
        ASSERT_EQ(zv_datacall_set_nat(0), 0);
    });
    EXPECT_TRUE(r.finished);
}

// The network's default bearer gives the APN of a start without one, cut
// before the operator suffix the network appends.
TEST_F(DataCallSettings, DefaultBearerAndRemapping)
{
    auto r = run([&] {
        zv_data_call_default_pdn_info_s info;
        EXPECT_EQ(zv_datacall_get_default_pdn_info(0, &info), (int)ZV_DATACALL_NO_DFTPDN_INFO_CONTEXT) << "none yet";
        // The suffix from ".mnc001" on imitates what a network appends. The default bearer must be
        // reported as "web", while the context's own APN, read below, keeps the full text.
        char apn[] = "web.mnc001.mcc001.gprs", empty[] = "";
        ASSERT_EQ(zv_start_data_call(0, 1, 1, apn, empty, empty, 0), 0);
        ASSERT_EQ(zv_datacall_get_default_pdn_info(0, &info), 0);
        EXPECT_STREQ(info.apn_name, "web");
        EXPECT_EQ(info.ip_version, 1);
        EXPECT_EQ(info.ipv4 & 0xFF, 10u);
        char got[100] = {};
        // The first argument chooses the source: 2 gives the default bearer's shortened APN, and 3
        // the APN of the profile in the last argument, which must be active. 4 is refused.
        ASSERT_EQ(zv_datacall_get_apn(2, 0, got), 0);
        EXPECT_STREQ(got, "web");
        ASSERT_EQ(zv_datacall_get_apn(3, 0, got, 1), 0);
        EXPECT_STREQ(got, "web.mnc001.mcc001.gprs");
        EXPECT_EQ(zv_datacall_get_apn(3, 0, got, 2), (int)ZV_DATACALL_EXECUTE_ERR) << "not active";
        EXPECT_EQ(zv_datacall_get_apn(4, 0, got), (int)ZV_DATACALL_EXECUTE_ERR);

        // The handler fills in the bearer's APN and answers 1 only for a record that has no APN
        // and whose type suits the bearer. In the other two cases it answers 0.
        CFW_GPRS_PDPCONT_INFO_V2 rec = {};
        rec.nPdpType = 1;
        EXPECT_EQ(zv_datacall_apn_remap_handler(0, 2, &rec), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(rec.pApn), rec.nApnSize), "web");
        rec.nPdpType = 2;
        // The successful call before this one has filled in an APN. It is emptied again so that
        // the mismatch of types is the only reason left for the refusal.
        rec.nApnSize = 0;
        EXPECT_EQ(zv_datacall_apn_remap_handler(0, 2, &rec), 0) << "IPv6 record, IPv4 bearer";
        memcpy(rec.pApn, "own", 3);
        rec.nApnSize = 3;
        // Back to the type that suits the bearer, so that now the record's own APN alone decides.
        rec.nPdpType = 1;
        EXPECT_EQ(zv_datacall_apn_remap_handler(0, 2, &rec), 0) << "an APN of its own stays";

        // A start with no APN takes the bearer's.
        CFW_GPRS_PDPCONT_INFO_V2 start;
        ASSERT_EQ(zorv_check_datacall_param(0, 4, 1, "", "", "", 0, &start), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(start.pApn), start.nApnSize), "web");
        zv_data_call_conf_s c;
        ASSERT_EQ(zv_get_data_call_conf(0, 5, &c), 0);
        EXPECT_STREQ(c.apn_name, "web") << "no context: the bearer's APN";

        // DNS servers of the active context.
        zv_datacall_dns_info_s pri, sec;
        ASSERT_EQ(zv_datacall_get_dns_addr(0, 1, &pri, &sec), 0);
        EXPECT_EQ(pri.type, 1);
        EXPECT_NE(pri.ip4, 0u);
        EXPECT_EQ(zv_datacall_get_dns_addr(0, 2, &pri, &sec), (int)ZV_DATACALL_EXECUTE_ERR);
        ASSERT_EQ(zv_datacall_set_dns_server(0, 1, "8.8.8.8", "1.1.1.1"), 0);
        // The first server's address family has to match the context, which is IPv4 only here.
        // With neither server given, as in the last call, there is nothing to set, and that is an
        // error too.
        EXPECT_EQ(zv_datacall_set_dns_server(0, 1, "2001:db8::1", nullptr), (int)ZV_DATACALL_EXECUTE_ERR)
            << "IPv6 server for an IPv4 context";
        EXPECT_EQ(zv_datacall_set_dns_server(0, 1, nullptr, nullptr), (int)ZV_DATACALL_EXECUTE_ERR);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(DataCallSettings, PppBackupAndRestore)
{
    auto r = run([&] {
        const zv_data_call_conf_s mine = conf(1, "ppp", "pu", "pp", 1);
        ASSERT_EQ(zv_datacall_set_pdp_context(0, 2, &mine), 0);
        ASSERT_EQ(zv_datacall_backup_pdp_conf(0, 2), 0);
        const zv_data_call_conf_s other = conf(1, "other", "", "", 0);
        ASSERT_EQ(zv_datacall_set_pdp_context(0, 2, &other), 0);
        // Answers success although it does nothing, so the result cannot show whether a restore
        // took place. The APN read next does: it must still be "other".
        EXPECT_EQ(zv_datacall_resume_pdp_conf(0, 3), 0) << "not the backed-up profile: nothing";
        zv_data_call_conf_s got;
        ASSERT_EQ(zv_datacall_get_pdp_context(0, 2, &got), 0);
        EXPECT_STREQ(got.apn_name, "other");
        ASSERT_EQ(zv_datacall_resume_pdp_conf(0, 2), 0);
        ASSERT_EQ(zv_datacall_get_pdp_context(0, 2, &got), 0);
        EXPECT_STREQ(got.apn_name, "ppp");
        EXPECT_STREQ(got.password, "pp");

        // A start with the stored settings, its callback registered first.
        std::vector<Seen> seen;
        gSeen = &seen;
        EXPECT_EQ(zv_datacall_pdp_active(0, 8, record, nullptr), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        ASSERT_EQ(zv_datacall_pdp_active(0, 2, record, nullptr), 0);
        // The call above returns before the activation is done; the outcome comes through the
        // callback. Fatal, because the next line reads the first entry.
        ASSERT_TRUE(waitFor([&] { return !seen.empty(); }));
        EXPECT_TRUE(seen[0].result);
        char apn[100] = {};
        ASSERT_EQ(zv_datacall_get_apn(3, 0, apn, 2), 0);
        EXPECT_STREQ(apn, "ppp");
        // Before the stop, so that the deactivation is no longer reported to "record": its list
        // lives in this lambda and ends with it.
        zv_datacall_unregister_cb(0, 2, record, nullptr);
        zv_stop_data_call(0, 2);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(DataCallSettings, RegistrationWaitLinkModesAndLight)
{
    auto r = run([&] {
        EXPECT_EQ(zv_network_register_wait(0, 5), 0);
        EXPECT_EQ(zv_network_register_wait(1, 5), (int)ZV_DATACALL_INVALID_PARAM_ERR);
        world::loseNetwork(0);
        // The wait is given in seconds and the clock counts milliseconds, so a wait of 2 must last
        // at least 2000. This shows that the timeout error comes after the full wait and not at
        // once.
        const int64_t t0 = osiUpTime();
        EXPECT_EQ(zv_network_register_wait(0, 2), (int)ZV_DATACALL_NW_REGISTER_TIMEOUT_ERR);
        EXPECT_GE(osiUpTime() - t0, 2000);
        world::setRegistration(0, world::Reg::Home);
        // Gives the firmware time to take in the restored registration before the status light is
        // read without waiting further down.
        osiThreadSleep(200);

        uint8_t mode = 0;
        EXPECT_FALSE(zv_datacall_psm_get_pdp_link_mode(0, 2, &mode)) << "unset";
        zv_datacall_psm_set_pdp_link_mode(0, 2, 4);
        ASSERT_TRUE(zv_datacall_psm_get_pdp_link_mode(0, 2, &mode));
        EXPECT_EQ(mode, 0) << "NAT is off for the profile";
        EXPECT_FALSE(zv_datacall_psm_get_pdp_link_mode(0, 8, &mode));

        // The status light follows registration and the contexts and blinks
        // by its state.
        EXPECT_EQ(zorv_netlight_get_current_status(0), 7) << "registered";
        char apn[] = "internet", empty[] = "";
        ASSERT_EQ(zv_start_data_call(0, 2, 1, apn, empty, empty, 0), 0);
        EXPECT_TRUE(waitFor([] { return zorv_netlight_get_current_status(0) == 9; }));
        // The light's setting in the data state, 9. After the stop the state falls back to 7, and
        // the setting must still be the same.
        const uint32_t fast = sim::pwm::state().lpg;
        ASSERT_EQ(zv_stop_data_call(0, 2), 0);
        EXPECT_TRUE(waitFor([] { return zorv_netlight_get_current_status(0) == 7; }));
        EXPECT_EQ(sim::pwm::state().lpg, fast) << "registered and data both blink fast";
        world::rejectActivation(0, 2, 33);
        EXPECT_NE(zv_start_data_call(0, 2, 1, apn, empty, empty, 0), 0);
        EXPECT_TRUE(waitFor([] { return zorv_netlight_get_current_status(0) == 7; }));
        // Before PSM the link types of the interfaces are kept; an interface
        // rebuilt from the PSM record gets its own back.
        world::rejectActivation(0, 2, 0);
        // Succeeds because the refusal was withdrawn just before, by setting it to 0.
        ASSERT_EQ(zv_start_data_call(0, 2, 1, apn, empty, empty, 0), 0);
        zv_datacall_psm_pdp_linkmode_write(nullptr);
        ASSERT_TRUE(zv_datacall_psm_get_pdp_link_mode(0, 2, &mode));
        EXPECT_EQ(mode, 0);
        auto *saved = static_cast<T_Netif_Backup_Info *>(calloc(1, sizeof(T_Netif_Backup_Info)));
        ASSERT_NE(saved, nullptr);
        // The record is built from the state of the lwIP interfaces, so the core is kept from
        // changing them meanwhile.
        LOCK_TCPIP_CORE();
        NetifPm3BuildRecord(saved);
        UNLOCK_TCPIP_CORE();
        // Tells the network task that context 2 is down. This removes the interface without the
        // data call being stopped, so the restore that follows really has to build a new one.
        const osiEvent_t down = {EV_TCPIP_CFW_GPRS_DEACT, 2, 0, 0};
        osiEventSend(netGetTaskID(), &down);
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 2) == nullptr; }));
        NetifPm3RestoreFrom(saved, 2, 0);
        free(saved);
        ASSERT_NE(getGprsNetIf(0, 2), nullptr);
        EXPECT_EQ(netif_ps_of(getGprsNetIf(0, 2))->link_mode, 0) << "still the data call's";
    });
    EXPECT_TRUE(r.finished);
}

} // namespace

namespace {

using namespace gprstest;

class DataCallEvents : public GprsFixture {};

// A socket task hears of its context through its own event queue.
TEST_F(DataCallEvents, SocketTasksGetTheirEvent)
{
    auto r = run([&] {
        // The thread is passed as the callback's context, and that is how zv_datacall_tcpip_app_cb
        // knows whose queue to post to. The same pair is needed again to unregister.
        osiThread_t *self = osiThreadCurrent();
        ASSERT_EQ(zv_datacall_register_cb(0, 2, zv_datacall_tcpip_app_cb, self), 0);
        char apn[] = "internet", empty[] = "";
        ASSERT_EQ(zv_set_data_call_asyn_mode(0, 2, true), 0);
        ASSERT_EQ(zv_start_data_call(0, 2, 1, apn, empty, empty, 0), 0);
        osiEvent_t ev = {};
        bool got = false;
        // Takes events off the queue until the expected one comes and drops the others. Up to 100
        // tries of 30 ms each bound the wait to about 3 seconds when the queue stays empty.
        for (int i = 0; i < 100 && !got; i++)
            got = osiEventTryWait(self, &ev, 30) && ev.id == ZORV_TCPIP_APP_PDP_EVT_IND;
        ASSERT_TRUE(got);
        EXPECT_EQ(ev.param1, 0x02u) << "sim_cid of SIM 0, profile 2";
        EXPECT_EQ(ev.param2, ZORV_DATACALL_ACT_RSP_IND);
        EXPECT_EQ(ev.param3, 1u);
        zv_datacall_unregister_cb(0, 2, zv_datacall_tcpip_app_cb, self);
    });
    EXPECT_TRUE(r.finished);
}

} // namespace

namespace {

using namespace gprstest;

class DataCallIpv6 : public GprsFixture {};

// An IPv6-only context reports its activation once the router advertisement
// made its address usable, or as failed after 10 s without one; the
// "+CGEV: ME PDN ACT" code comes in both cases.
TEST_F(DataCallIpv6, ActivationWaitsForThePrefix)
{
    // With an advertisement the report must come within 3 seconds. Without one it must come as a
    // failure close to the 10 second limit, with some tolerance on both sides: 9900 to 12000 ms.
    const struct {
        bool advertise;
        bool result;
        uint64_t atLeastMs, atMostMs;
    } cases[] = {{true, true, 0, 3000}, {false, false, 9900, 12000}};
    for (const auto &c : cases) {
        std::vector<Seen> seen;
        gSeen = &seen;
        uint64_t tookMs = 0;
        std::string codes;
        auto r = run([&] {
            // Turns on the unsolicited "+CGEV" codes that are looked for after the run.
            exchange("AT+CGEREP=1");
            ASSERT_EQ(zv_datacall_register_cb(0, 1, record, nullptr), 0);
            ASSERT_EQ(zv_set_data_call_asyn_mode(0, 1, true), 0);
            char apn[] = "v6", empty[] = "";
            const int64_t t0 = osiUpTime();
            ASSERT_EQ(zv_start_data_call(0, 1, 2, apn, empty, empty, 0), 0);
            ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
            if (c.advertise) {
                const uint8_t prefix[8] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2};
                // Sent only after the interface exists, as nothing could take in the advertisement
                // before that.
                ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {ratest::routerAdvertisement(prefix)}));
            }
            // Longer than the 10 seconds the firmware itself waits, so in the second case its
            // failure report arrives before this wait gives up.
            ASSERT_TRUE(waitFor([&] { return !seen.empty(); }, 15000));
            tookMs = uint64_t(osiUpTime() - t0);
            std::string got = take(100);
            {
                // "codes" outlives the run, so its copy is made on the host heap; the text read
                // from the port stays inside the run.
                sim::HostAllocScope host;
                codes = got;
            }
            if (c.advertise) {
                zv_data_call_info_s info;
                ASSERT_EQ(zv_get_data_call_info(0, 1, &info), 0);
                EXPECT_EQ(info.ip_version, 2);
                EXPECT_EQ(info.v4.state, 0);
                EXPECT_EQ(info.v6.state, 1);
                // The address is looked at as bytes in the order sent, so the first two give 0x20
                // << 8 | 0x01 = 0x2001 on any byte order.
                const uint8_t *a = reinterpret_cast<const uint8_t *>(info.v6.addr.ip.addr);
                EXPECT_EQ(a[0] << 8 | a[1], 0x2001) << "the advertised prefix";
                EXPECT_EQ(a[2] << 8 | a[3], 0x0db8);
                char local[48];
                EXPECT_FALSE(zv_data_call_local_addr_text(0, 1, false, local, sizeof local)) << "IPv6 only";
                ASSERT_TRUE(zv_data_call_local_addr_text(0, 1, true, local, sizeof local));
                // The prefix bytes 20 01 0d b8 00 01 00 02 appear as groups in upper case without
                // leading zeros. The rest of the address is the interface's own part and is left
                // unchecked.
                EXPECT_EQ(std::string(local).rfind("2001:DB8:1:2:", 0), 0u) << local;
            }
            // The service's state outlives this run: leave the profile idle.
            zv_datacall_unregister_cb(0, 1, record, nullptr);
            zv_stop_data_call_ex(0, 1);
            // The second case starts the same profile again and would be refused as a repeat if it
            // were still active.
            EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_IDLE; }));
        });
        EXPECT_TRUE(r.finished);
        // The stop adds no second entry because the callback was unregistered before it.
        ASSERT_EQ(seen.size(), 1u) << c.advertise;
        EXPECT_EQ(seen[0].ind, ZORV_DATACALL_ACT_RSP_IND);
        EXPECT_EQ(seen[0].result, c.result) << c.advertise;
        EXPECT_GE(tookMs, c.atLeastMs);
        EXPECT_LE(tookMs, c.atMostMs);
        EXPECT_NE(codes.find("+CGEV: ME PDN ACT 1"), std::string::npos) << codes;
    }
}

} // namespace
