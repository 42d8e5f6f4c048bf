// The packet-data commands typed on UART1 against the modem model's world:
// context definitions and credentials, activation with its +CGEV codes and
// interfaces, the network taking a context down, and the dial-up entry.
#include <string.h>

#include <algorithm>
#include <vector>

#include "ats_gprs.h"
#include "../../test/gprs_test_fixture.h"
#include "at_cfg.h"
#include "nonip_session.h"
#include "osi_sysnv.h"
#include "ppp_serial.h"
#include "vfs.h"
#include "vfs_comp_sfile.h"

namespace {

using namespace gprstest;

// Types AT commands at the port and compares the text that comes back, and in many tests also the
// state behind it: the modem's context records, gAtSetting, saved files, the data-call status and
// the network interface. Each GprsAt test works inside a lambda given to run() and checks
// r.finished afterwards. Rows of a table run in order against the same world, so later rows depend
// on what earlier ones defined. Network events, rejections and faults are injected between
// commands. The two AtsGprs tests at the end call text formatters directly.
struct Exchange {
    std::string typed;
    std::string answer;
};

// Types every row and compares what came back.
void expectExchanges(const std::vector<Exchange> &rows, unsigned ms = 300)
{
    // EXPECT rather than ASSERT: a mismatch is reported with the typed command and the remaining
    // rows still run.
    for (const Exchange &row : rows)
        EXPECT_EQ(exchange(row.typed, ms), row.answer) << row.typed;
}

class GprsAt : public GprsFixture {};

TEST_F(GprsAt, ContextsAreDefinedReadAndDeleted)
{
    auto r = run([&] {
        // The rows build on each other. Cid 2 is typed as "PPP" but reads back as "IP". An APN of
        // 99 characters is accepted and one of 100 is not, so the only cid 3 that exists when
        // +CGDEL=3 runs is the 99-character one. Cid 4 was never defined, and deleting it gives a
        // bare OK with no +CGDEL line. Eight cids in +CGPADDR are one more than the seven
        // contexts.
        expectExchanges({
            {"AT+CGDCONT=?", line("+CGDCONT: (1-7),\"IP\",,,(0-3),(0-4),(0,1),(0,1)") +
                                 "+CGDCONT: (1-7),\"PPP\",,,(0-3),(0-4),(0,1),(0,1)\r\n" +
                                 "+CGDCONT: (1-7),\"IPV6\",,,(0-3),(0-4),(0,1),(0,1)\r\n" +
                                 "+CGDCONT: (1-7),\"IPV4V6\",,,(0-3),(0-4),(0,1),(0,1)\r\n" + line("OK")},
            {"AT+CGDCONT=1,\"IP\",\"internet\"", line("OK")},
            {"AT+CGDCONT=2,\"PPP\",\"abc\",\"10.1.2.3\",1,2", line("OK")},
            // A context that is down shows the address it asks for.
            {"AT+CGDCONT?", line("+CGDCONT: 1,\"IP\",\"internet\",\"0.0.0.0\",0,0") +
                                "+CGDCONT: 2,\"IP\",\"abc\",\"10.1.2.3\",1,2\r\n" + line("OK")},
            {"AT+CGDCONT=2,\"IP\",\"a_b\"", line("+CME ERROR: 53")},
            {"AT+CGDCONT=2,\"X25\",\"abc\"", line("+CME ERROR: 53")},
            {"AT+CGDCONT=8,\"IP\"", line("+CME ERROR: 53")},
            {"AT+CGDCONT=3,\"IPV6\",\"v6\",\"1.2.3.4\"", line("+CME ERROR: 53")},
            {"AT+CGDCONT=3,\"IP\",\"x\",\"1.2.3.256\"", line("+CME ERROR: 53")},
            {"AT+CGDCONT=3,\"IP\",\"x\",\"1.2.3\"", line("+CME ERROR: 53")},
            {"AT+CGDCONT=3,\"IP\",\"x\",\"1.2.3.4.5\"", line("+CME ERROR: 53")},
            {"AT+CGDCONT=3,\"IP\",\"" + std::string(100, 'a') + "\"", line("+CME ERROR: 53")},
            {"AT+CGDCONT=3,\"IP\",\"" + std::string(99, 'a') + "\"", line("OK")},
            {"AT+CGDEL=3", okAfter("+CGDEL: 3")},
            {"AT+CGDEL=4", line("OK")},
            {"AT+CGDEL=?", okAfter("+CGDEL: (1-7)")},
            {"AT+CGPADDR=1,2,3,4,5,6,7,1", line("+CME ERROR: 53")},
            {"AT+CGPADDR=?", okAfter("+CGPADDR: (1,2)")},
            {"AT+CGDCONT=2", line("OK")},
            {"AT+CGDCONT?", okAfter("+CGDCONT: 1,\"IP\",\"internet\",\"0.0.0.0\",0,0")},
        });
        // Profile 1's attach bearer follows cid 1.
        zv_data_call_default_pdn_cfg_s pdn;
        // ASSERT, because pdn has no initial value and the checks below must not read it after a
        // failed call.
        ASSERT_EQ(zv_datacall_get_default_pdn_cfg(0, &pdn), 0);
        EXPECT_STREQ(pdn.apn_name, "internet");
        EXPECT_EQ(pdn.ip_version, 1);
    });
    EXPECT_TRUE(r.finished);
}

// An "IPV6" context takes an IPv6 address in the colon form or in the
// 16-byte dotted form, stores it in the modem's record and the settings and
// shows it (eight groups) while the context is down; anything else is a bad
// parameter and leaves the previous definition as it was.
TEST_F(GprsAt, Ipv6AddressesForAContext)
{
    // One address as typed and the text the read form must show for it.
    struct Case {
        const char *typed;
        const char *shown; // null: refused with 53
    };
    const Case cases[] = {
        {"2001:db8::1", "2001:db8:0:0:0:0:0:1"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8:0:0:0:0:0:1"},
        {"fe80::", "fe80:0:0:0:0:0:0:0"},
        {"::1", "0:0:0:0:0:0:0:1"},
        {"::", "0:0:0:0:0:0:0:0"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:192.0.2.33", "0:0:0:0:0:ffff:c000:221"},
        {"32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1", "2001:db8:0:0:0:0:0:1"},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"2001:db8::1::2", nullptr},
        {"2001:db8:::1", nullptr},
        {":2001:db8::1", nullptr},
        {"2001:db8::1:", nullptr},
        {"12345::1", nullptr},
        {"2001:db8::g", nullptr},
        {"fe80::1%1", nullptr},
        {"[2001:db8::1]", nullptr},
        {"::ffff:192.0.2.256", nullptr},
        {"::192.0.2.1:1", nullptr},
        {"1.2.3.4", nullptr},
        {"32.1.13.184.0.0.0.0.0.0.0.0.0.0.1", nullptr},
        {"32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.256", nullptr},
        {"4294967295", nullptr},
        {"12345", nullptr},
    };
    auto r = run([&] {
        // The starting definition: a refused address must leave exactly this one, ending in ::5,
        // in place.
        ASSERT_EQ(exchange("AT+CGDCONT=3,\"IPV6\",\"v6\",\"2001:db8::5\""), line("OK"));
        for (const Case &c : cases) {
            const std::string typed = std::string("AT+CGDCONT=3,\"IPV6\",\"v6\",\"") + c.typed + "\"";
            EXPECT_EQ(exchange(typed), line(c.shown != nullptr ? "OK" : "+CME ERROR: 53")) << c.typed;
            // For a refused row the expected text is the starting address, which proves that
            // nothing was half written.
            const std::string shown = c.shown != nullptr ? c.shown : "2001:db8:0:0:0:0:0:5";
            EXPECT_EQ(exchange("AT+CGDCONT?"), okAfter("+CGDCONT: 3,\"IPV6\",\"v6\",\"" + shown + "\",0,0"))
                << c.typed;
            // An accepted row has replaced the address, so ::5 is put back for the next row to
            // fall back on. A refused row has changed nothing and needs no reset.
            if (c.shown != nullptr) {
                ASSERT_EQ(exchange("AT+CGDCONT=3,\"IPV6\",\"v6\",\"2001:db8::5\""), line("OK"));
            }
        }
        // Kept in the settings' layout: bytes 4..19, size 16.
        const AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[0][3];
        EXPECT_EQ(s.nPdpAddrSize, 16);
        // The 16 address bytes start at offset 4: the first byte of 2001:db8::5 is 0x20, and the
        // last, 5, lands at 4 + 15 = 19.
        EXPECT_EQ(s.pPdpAddr[4], 0x20);
        EXPECT_EQ(s.pPdpAddr[19], 5);
        // IPv4 addresses stay with "IP" and IPv6 ones with "IPV6"; a
        // dual-stack context takes its addresses from the network.
        EXPECT_EQ(exchange("AT+CGDCONT=4,\"IP\",\"v4\",\"2001:db8::1\""), line("+CME ERROR: 53"));
        EXPECT_EQ(exchange("AT+CGDCONT=4,\"IPV4V6\",\"d\",\"2001:db8::1\""), line("+CME ERROR: 53"));
        EXPECT_EQ(exchange("AT+CGDCONT=4,\"IPV4V6\",\"d\""), line("OK"));
        EXPECT_EQ(exchange("AT+CGDCONT=5,\"IPV6\",\"e\""), line("OK"));
        // The dual-stack context shows both of its empty addresses inside one pair of quotes,
        // split by a comma, while the IPv6 one shows eight zero groups. The refused definitions of
        // cid 4 left no trace.
        EXPECT_EQ(exchange("AT+CGDCONT?"),
                  line("+CGDCONT: 3,\"IPV6\",\"v6\",\"2001:db8:0:0:0:0:0:5\",0,0") +
                      "+CGDCONT: 4,\"IPV4V6\",\"d\",\"0.0.0.0,0:0:0:0:0:0:0:0\",0,0\r\n" +
                      "+CGDCONT: 5,\"IPV6\",\"e\",\"0:0:0:0:0:0:0:0\",0,0\r\n" + line("OK"));
        // Undefining forgets the address.
        EXPECT_EQ(exchange("AT+CGDCONT=3"), line("OK"));
        EXPECT_EQ(s.nPdpAddrSize, 0);
    });
    EXPECT_TRUE(r.finished);
}

// The settings file that keeps what these commands set across a restart
// cannot be written: a directory stands where it is written (in either
// form). Every other store still works.
void breakSettingsFile()
{
    // The second name is the first with the suffix joined on by literal concatenation, so both
    // forms of the file are blocked.
    for (const char *name : {AT_CFG_AUTOSAVE_FILE, AT_CFG_AUTOSAVE_FILE COMP_SFILE_SUFFIX}) {
        vfs_unlink(name);
        // The name has to be free for the directory to be made, hence the unlink first. Its result
        // is ignored, since either form may not exist yet.
        ASSERT_EQ(vfs_mkdir(name, 0777), 0) << name;
    }
}

// A setting the settings file did not take is gone at the next start, so the
// command that changed it answers the store's error and never OK, whether the
// change needed the modem or not.
TEST_F(GprsAt, SettingsTheFileDidNotTakeAreNotAnsweredOk)
{
    // The order of the rows matters. The last one deletes whatever is left and names 2, 5 and 6:
    // cid 3 was undefined and cid 4 deleted by earlier rows, and both are gone from the modem
    // although those commands answered with an error.
    const std::vector<Exchange> rows = {
        {"AT+COPS=3,2", line("+CME ERROR: 50")},          // the format alone
        {"AT+COPS=1,2,\"26201\"", line("+CME ERROR: 50")}, // once the modem registered
        {"AT+CGDCONT=2,\"IP\",\"after\"", line("+CME ERROR: 50")},
        {"AT+CGDCONT=3", line("+CME ERROR: 50")}, // undefined
        {"AT+CGAUTH=2,1,\"user\",\"secret\"", line("+CME ERROR: 50")},
        {"AT+CTZR=2", line("+CME ERROR: 50")},
        {"AT+CTZU=3", line("+CME ERROR: 50")},
        {"AT+CCLK=\"26/03/04,05:06:07+08\"", line("+CME ERROR: 50")},
        // The modem forgot them; the file still holds them.
        {"AT+CGDEL=4", line("+CGDEL: 4") + line("+CME ERROR: 50")},
        {"AT+CGDEL", line("+CGDEL: 2,5,6") + line("+CME ERROR: 50")}, // 2 as the modem took it
    };
    auto r = run([&] {
        // What the rows change, set while the file still takes it.
        expectExchanges({
            {"AT+CGDCONT=2,\"IP\",\"before\"", line("OK")},
            {"AT+CGDCONT=3,\"IP\",\"third\"", line("OK")},
            {"AT+CGDCONT=4,\"IP\",\"fourth\"", line("OK")},
            {"AT+CGDCONT=5,\"IP\",\"fifth\"", line("OK")},
            {"AT+CGDCONT=6,\"IP\",\"sixth\"", line("OK")},
            {"AT+CTZR=0", line("OK")},
            {"AT+CTZU=0", line("OK")},
        });
        // Must follow the set-up rows above, which would otherwise be answered with the store's
        // error too.
        breakSettingsFile();
        // The longer wait gives the row that registers on a network time to finish.
        expectExchanges(rows, 1000);
    });
    EXPECT_TRUE(r.finished);
}

// The password reaches the modem and the (protected) settings, is never
// shown, and goes with the context.
TEST_F(GprsAt, CredentialsAreNeverShownAndLeaveWithTheContext)
{
    auto r = run([&] {
        // The refused rows cover a cid not yet defined, a missing protocol, protocol 3 where 2 is
        // the highest, and a user name of 65 characters where 64 is the limit. Only after them are
        // the credentials accepted, and the read form then shows the password as an empty string.
        expectExchanges({
            {"AT+CGAUTH=?", okAfter("+CGAUTH: (1..7),(0..2),(0..64),(0..64)")},
            {"AT+CGAUTH=1,1,\"user\",\"secret\"", line("+CME ERROR: 53")}, // cid 1 not defined yet
            {"AT+CGDCONT=1,\"IP\",\"internet\"", line("OK")},
            {"AT+CGAUTH=1", line("+CME ERROR: 53")},
            {"AT+CGAUTH=1,3,\"user\"", line("+CME ERROR: 53")},
            {"AT+CGAUTH=1,1,\"" + std::string(65, 'u') + "\"", line("+CME ERROR: 53")},
            {"AT+CGAUTH=1,1,\"user\",\"secret\"", line("OK")},
            {"AT+CGAUTH?", okAfter("+CGAUTH: 1,1,\"user\",\"\"")},
            // A redefinition keeps the credentials.
            {"AT+CGDCONT=1,\"IP\",\"other\"", line("OK")},
            {"AT+CGAUTH?", okAfter("+CGAUTH: 1,1,\"user\",\"\"")},
        });
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        ASSERT_EQ(CFW_GprsGetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u);
        // Built from pointer and size, so the check covers the stored length as well as the bytes.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx.pApnPwd), ctx.nApnPwdSize), "secret");
        // Refers to the live settings for cid 1; the same reference is used again below, once the
        // context is undefined.
        const AT_Gprs_CidInfo &stored = gAtSetting.g_staAtGprsCidInfo[0][1];
        EXPECT_EQ(stored.nPasswordSize, 6);
        zv_data_call_default_pdn_cfg_s pdn;
        ASSERT_EQ(zv_datacall_get_default_pdn_cfg(0, &pdn), 0);
        // The password set for cid 1 has to reach the default bearer's configuration as well.
        EXPECT_STREQ(pdn.password, "secret");

        EXPECT_EQ(exchange("AT+CGDCONT=1"), line("OK"));
        EXPECT_EQ(stored.nPasswordSize, 0);
        EXPECT_EQ(stored.nUsernameSize, 0);
        // Sizes of 0 alone would pass with the old password still in memory, so the bytes
        // themselves are compared with zeros.
        uint8_t zeros[64] = {};
        EXPECT_EQ(memcmp(stored.uaPassword, zeros, sizeof zeros), 0);
        // A nonzero result is the expected outcome here: there is no record left to read.
        EXPECT_NE(CFW_GprsGetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u) << "the modem forgot the context";
        ASSERT_EQ(zv_datacall_get_default_pdn_cfg(0, &pdn), 0);
        EXPECT_STREQ(pdn.password, "");
        EXPECT_STREQ(pdn.username, "");

        // The same through +CGDEL.
        exchange("AT+CGDCONT=2,\"IP\",\"b\"");
        exchange("AT+CGAUTH=2,2,\"u2\",\"p2\"");
        // The answers to the two commands above are not compared; a stored size of 2, the length
        // of "p2", shows that both took effect.
        EXPECT_EQ(gAtSetting.g_staAtGprsCidInfo[0][2].nPasswordSize, 2);
        EXPECT_EQ(exchange("AT+CGDEL=2"), okAfter("+CGDEL: 2"));
        EXPECT_EQ(gAtSetting.g_staAtGprsCidInfo[0][2].nPasswordSize, 0);
        EXPECT_EQ(memcmp(gAtSetting.g_staAtGprsCidInfo[0][2].uaPassword, zeros, sizeof zeros), 0);
    });
    EXPECT_TRUE(r.finished);
}

// Follows one context through its whole life: defined, attached, activated, given an address,
// deactivated and detached, with the event text checked along the way.
TEST_F(GprsAt, ActivationBringsTheInterfaceAndReportsEvents)
{
    auto r = run([&] {
        // Reporting is switched on early, so each event arrives right after the OK of the command
        // that caused it. A repeated activation brings no second event. While cid 1 is active,
        // redefining and deleting it are both refused with 3.
        expectExchanges({
            {"AT+CGEREP=?", okAfter("+CGEREP: (0-2),(0,1)")},
            {"AT+CGEREP=1", line("OK")},
            {"AT+CGEREP?", okAfter("+CGEREP: 1,0")},
            {"AT+CGDCONT=1,\"IP\",\"internet\"", line("OK")},
            {"AT+CGATT=1", line("OK")},
            {"AT+CGACT=1", line("+CME ERROR: 53")},
            {"AT+CGACT=1,8", line("+CME ERROR: 53")},
            {"AT+CGACT=?", okAfter("+CGACT: (0,1)")},
            {"AT+CGACT=1,1", line("OK") + line("+CGEV: ME PDN ACT 1")},
            {"AT+CGACT=1,1", line("OK")}, // already active: nothing asked, nothing reported
            {"AT+CGACT?", okAfter("+CGACT: 1,1")},
            {"AT+CGDCONT=1,\"IP\",\"x\"", line("+CME ERROR: 3")},
            {"AT+CGDEL=1", line("+CME ERROR: 3")},
        });
        // The interface and the data-call status are polled rather than compared once, so the test
        // does not depend on their being ready at the moment the OK is sent.
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        ASSERT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_ACTIVED; }));
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        ASSERT_EQ(CFW_GprsGetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u);
        char addr[32];
        // The expected address is taken from the modem's own record, so the test compares two
        // views of one value instead of fixing the whole address; only the first byte, 10, is
        // fixed below.
        snprintf(addr, sizeof addr, "%u.%u.%u.%u", ctx.pPdpAddr[0], ctx.pPdpAddr[1], ctx.pPdpAddr[2], ctx.pPdpAddr[3]);
        EXPECT_EQ(ctx.pPdpAddr[0], 10);
        EXPECT_EQ(exchange("AT+CGPADDR=1"), okAfter(std::string("+CGPADDR: 1,\"") + addr + "\""));
        EXPECT_EQ(exchange("AT+CGACT=0,1"), line("OK") + line("+CGEV: ME PDN DEACT 1"));
        // Both must be undone after the deactivation: the interface is gone and the status is back
        // to idle. The definition itself stays, so +CGACT? still lists cid 1, now with 0.
        EXPECT_TRUE(waitFor([] { return getGprsNetIf(0, 1) == nullptr; }));
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_IDLE; }));
        EXPECT_EQ(exchange("AT+CGACT?"), okAfter("+CGACT: 1,0"));
        // A detach is shown to the host as well as answered.
        EXPECT_EQ(exchange("AT+CGATT=0"), line("OK") + line("+CGEV: ME DETACH"));
    });
    EXPECT_TRUE(r.finished);
}

// A rejected activation answers with the network's reason, not one code for all.
TEST_F(GprsAt, SmallerCommands)
{
    auto r = run([&] {
        // A refused +CRTDCP keeps the 1 set before it, which the read then shows. +CGATTEX answers
        // OK first and gives its result in a second line. +CGEQOSRDP accepts an inactive cid
        // without showing anything and prints a line only once cid 1 is active. Event reporting
        // was not switched on here, so the activation answers with OK alone.
        expectExchanges({
            {"AT+CRTDCP=?", okAfter("+CRTDCP: (0,1),(1-7),(1500)")},
            {"AT+CRTDCP=1", line("OK")},
            {"AT+CRTDCP=0,1", line("+CME ERROR: 53")}, // a bad count keeps the old value
            {"AT+CRTDCP=2", line("+CME ERROR: 53")},
            {"AT+CRTDCP?", okAfter("+CRTDCP: 1")},
            {"AT+CGATTEX=?", okAfter("+CGATTEX: (0,1)")},
            {"AT+CGATTEX?", okAfter("+CGATTEX: 1")},
            {"AT+CGATTEX=1", line("OK") + line("+CGATTEX: 1,0")},
            {"AT+CGATTEX=0", line("OK") + line("+CGATTEX: 0,0")},
            {"AT+CGATTEX?", okAfter("+CGATTEX: 0")},
            {"AT+CGATTEX=2", line("+CME ERROR: 53")},
            {"AT+CGEQOSRDP=?", okAfter("+CGEQOSRDP: (1..7)")},
            {"AT+CGEQOSRDP=1", line("OK")}, // inactive: no line
            {"AT+CGEQOSRDP=8", line("+CME ERROR: 53")},
            {"AT+CGDCONT=1,\"IP\",\"internet\"", line("OK")},
            {"AT+CGACT=1,1", line("OK")},
            {"AT+CGEQOSRDP", okAfter("+CGEQOSRDP:1,0,0,0,0,0")},
        });
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(GprsAt, RejectedActivationGivesTheCause)
{
    // Each network cause is paired with its own error code, so a handler that mapped them all to
    // one code would fail on at least three of the four rows.
    const struct {
        uint8_t cause;
        const char *answer;
    } cases[] = {{29, "+CME ERROR: 149"}, {33, "+CME ERROR: 133"}, {27, "+CME ERROR: 533"}, {26, "+CME ERROR: 148"}};
    auto r = run([&] {
        exchange("AT+CGDCONT=1,\"IP\",\"internet\"");
        for (const auto &c : cases) {
            // Replaces the cause of the previous round, so each activation in the loop meets
            // exactly one reason.
            world::rejectActivation(0, 1, c.cause);
            EXPECT_EQ(exchange("AT+CGACT=1,1"), line(c.answer)) << int(c.cause);
            // A rejected activation must not leave the call half open, or the next round would not
            // start from idle.
            EXPECT_EQ(zorv_get_datacall_status(0, 1), ZV_DATACALL_IDLE);
        }
        // Cause 0 lifts the rejection; otherwise the authentication steps below would fail for the
        // wrong reason.
        world::rejectActivation(0, 1, 0);
        // With automatic authentication on, a PAP rejection is retried with CHAP.
        world::requireAuthentication(0, 1, 2);
        // Protocol 1 is typed while the network was told to demand 2, so the first attempt has to
        // fail and only the retry can succeed.
        exchange("AT+CGAUTH=1,1,\"user\",\"pw\"");
        zv_datacall_enable_auto_auth(0, 1, true);
        EXPECT_EQ(exchange("AT+CGACT=1,1"), line("OK"));
        // The read shows protocol 2 although 1 was typed: the protocol that worked has replaced
        // the one that was set.
        EXPECT_EQ(exchange("AT+CGAUTH?"), okAfter("+CGAUTH: 1,2,\"user\",\"\""));
        // The saved settings follow the retry: a restart uses CHAP too.
        const AT_Gprs_CidInfo &stored = gAtSetting.g_staAtGprsCidInfo[0][1];
        EXPECT_EQ(stored.nAuthProt, 2);
        // The retry changes the protocol only; the password is still the one typed.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(stored.uaPassword), stored.nPasswordSize), "pw");
        zv_data_call_default_pdn_cfg_s pdn;
        ASSERT_EQ(zv_datacall_get_default_pdn_cfg(0, &pdn), 0);
        EXPECT_EQ(pdn.auth_type, 2);
        EXPECT_EQ(zv_datacall_get_last_auto_auth(0, 1), ZV_PDP_AUTH_TYPE_CHAP);
        uint8_t flags[14] = {};
        // All 14 bytes must be read back; the first is the one checked for SIM 0 and cid 1.
        ASSERT_EQ(vfs_sfile_read(ZV_DATACALL_AUTO_AUTH_FILE, flags, sizeof flags), 14);
        EXPECT_EQ(flags[0], 1) << "the switch itself is saved";
    });
    EXPECT_TRUE(r.finished);
}

// A context the modem cannot read back is not rewritten from zeros: the APN
// stays, and the command fails.
TEST_F(GprsAt, UnreadableContextIsNotOverwritten)
{
    auto r = run([&] {
        ASSERT_EQ(exchange("AT+CGDCONT=1,\"IP\",\"internet\""), line("OK"));
        auto &calls = sim::modem::rpc::cfw::calls();
        // Declared outside the inner scopes, because one of them saves the call and a later one
        // puts it back.
        decltype(calls.CFW_GprsGetPdpCxtV2) original;
        {
            sim::HostAllocScope host;
            original = calls.CFW_GprsGetPdpCxtV2;
            calls.CFW_GprsGetPdpCxtV2 = [](uint8_t, CFW_GPRS_PDPCONT_INFO_V2 *, CFW_SIM_ID) { return 0x10000003u; };
        }
        EXPECT_EQ(exchange("AT+CGAUTH=1,1,\"user\",\"secret\""), line("+CME ERROR: 50"));
        {
            sim::HostAllocScope host;
            // Put back before the checks below, which read the context through this very call.
            calls.CFW_GprsGetPdpCxtV2 = original;
        }
        CFW_GPRS_PDPCONT_INFO_V2 ctx;
        ASSERT_EQ(CFW_GprsGetPdpCxtV2(1, &ctx, CFW_SIM_0), 0u);
        // The APN from the first definition must still be there, and neither the modem's record
        // nor the settings may hold a password from the failed command.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx.pApn), ctx.nApnSize), "internet");
        EXPECT_EQ(ctx.nApnPwdSize, 0);
        EXPECT_EQ(gAtSetting.g_staAtGprsCidInfo[0][1].nPasswordSize, 0) << "nothing stored either";
    });
    EXPECT_TRUE(r.finished);
}

// A modem that never answers an activation: the command ends with the
// packet-data "no answer" error, not an SMS code.
TEST_F(GprsAt, ActivationWithoutAnswerTimesOut)
{
    auto r = run([&] {
        exchange("AT+CGDCONT=1,\"IP\",\"internet\"");
        {
            sim::HostAllocScope host;
            world::Fault late;
            late.kind = world::FaultKind::LateAnswer;
            // The delay is chosen against the two waits below. At 90 s the answer comes after the
            // 61 s in which the command must give up, yet before 61 + 40 = 101 s, so it arrives
            // while the port is being watched.
            late.delayMs = 90000;
            world::setFault("CFW_GprsAct", late);
        }
        // The wait is long enough for the command's own limit to run out, so the answer seen is
        // the error and not silence.
        EXPECT_EQ(exchange("AT+CGACT=1,1", 61000), line("+CME ERROR: 915"));
        {
            sim::HostAllocScope host;
            world::clearFaults();
        }
        // The late answer finds no waiter; the port goes on.
        EXPECT_EQ(take(40000), "");
        // An ordinary command afterwards shows that the late answer did not block or confuse the
        // port.
        EXPECT_EQ(exchange("AT+CGEREP?"), okAfter("+CGEREP: 0,0"));
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(GprsAt, NetworkLossTakesTheContextDownAndSaysSo)
{
    // Lives outside the lambda, so the recorded indications can still be searched after run() has
    // returned.
    std::vector<uint32_t> seen;
    auto r = run([&] {
        // The callback below captures nothing, so it reaches the vector through this static
        // pointer. It is set again at each run and is valid only while the test's local vector
        // exists.
        static std::vector<uint32_t> *events;
        events = &seen;
        // Registered before the context is activated, so no indication of its life is missed.
        ASSERT_EQ(zv_datacall_register_cb(0, 1,
                                          [](uint8_t, uint32_t ind, int, bool, void *) {
                                              sim::HostAllocScope host;
                                              events->push_back(ind);
                                          },
                                          nullptr),
                  0);
        exchange("AT+CGEREP=1");
        exchange("AT+CGDCONT=1,\"IP\",\"internet\"");
        ASSERT_EQ(exchange("AT+CGACT=1,1"), line("OK") + line("+CGEV: ME PDN ACT 1"));
        ASSERT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_ACTIVED; }));
        world::loseNetwork(0);
        // Searched for rather than compared as a whole, since losing the network may bring other
        // lines in the same 300 ms.
        EXPECT_NE(take(300).find("+CGEV: NW PDN DEACT 1\r\n"), std::string::npos);
        EXPECT_TRUE(waitFor([] { return getGprsNetIf(0, 1) == nullptr; }));
        EXPECT_TRUE(waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_IDLE; }));
        // Losing the network deactivates the context but does not delete it: it is still listed,
        // now with 0.
        EXPECT_EQ(exchange("AT+CGACT?"), okAfter("+CGACT: 1,0"));
    });
    EXPECT_TRUE(r.finished);
    // Other indications may come before or after it; the test asks only that the deactivation is
    // among them.
    EXPECT_NE(std::find(seen.begin(), seen.end(), ZORV_DATACALL_PDP_DEACTIVE_IND), seen.end());
}

TEST_F(GprsAt, EventsWaitInTheBufferUntilReportingIsOn)
{
    auto r = run([&] {
        EXPECT_EQ(exchange("AT+CGEREP?"), okAfter("+CGEREP: 0,0"));
        // One event more than the buffer holds: after 21 calls the first has been dropped and
        // numbers 2 to 21 remain.
        for (int i = 1; i <= 21; i++) {
            char text[32];
            snprintf(text, sizeof text, "+CGEV: NW PDN ACT %d", i);
            at_handleCGEV(text, 0);
        }
        EXPECT_EQ(at_cgevBuffered(0), 20u) << "the oldest gives way";
        // While reporting is off nothing may reach the port, although 20 events are waiting.
        EXPECT_EQ(take(50), "");
        // Switching reporting on with a second parameter of 1 sends out what was kept.
        const std::string got = exchange("AT+CGEREP=1,1");
        // The line end is part of the search text: without it "ACT 1" would also match "ACT 10" to
        // "ACT 19", and the missing first event would seem to be there.
        EXPECT_EQ(got.find("+CGEV: NW PDN ACT 1\r\n"), std::string::npos);
        EXPECT_NE(got.find("+CGEV: NW PDN ACT 2\r\n"), std::string::npos);
        EXPECT_NE(got.find("+CGEV: NW PDN ACT 21\r\n"), std::string::npos);
        // Sending the events out empties the buffer, so they cannot be shown twice.
        EXPECT_EQ(at_cgevBuffered(0), 0u);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(GprsAt, DialStringsOfThePacketDomain)
{
    auto r = run([&] {
        // The refused dial strings have a cid of 8, an empty cid field, no closing "#" and a long
        // tail of digits after it. None of them may switch the channel to data mode, since the
        // rows that follow still have to be read as commands.
        expectExchanges({
            {"ATD*99***8#", line("+CME ERROR: 53")},
            {"ATD*99**#", line("+CME ERROR: 53")},
            {"ATD*99***1", line("+CME ERROR: 53")},
            {"ATD*99#" + std::string(40, '1'), line("+CME ERROR: 53")},
            {"AT+CGDATA=?", okAfter("+CGDATA: (\"PPP\")")},
            {"AT+CGDATA=\"M-PT\",1", line("+CME ERROR: 52")},
            {"AT+CGDATA=\"PPP\",8", line("+CME ERROR: 53")},
        });
        zv_dispatch *ch = zorv_get_dispatch_by_dev(DEV_UART1);
        // The form most hosts send dials the default context.
        EXPECT_EQ(exchange("ATD*99#"), line("CONNECT"));
        // CONNECT alone is not enough: the channel itself has to have left command mode.
        EXPECT_EQ(zorv_dispatch_get_mode(ch), ZV_DATA_MODE_DATA);
        // Bytes of the host are taken in data mode, not read as commands.
        EXPECT_EQ(exchange("AT+CGACT?"), "");
    });
    EXPECT_TRUE(r.finished);
}

// On an active context the dial hands the channel to the PPP server; when the
// link ends the channel is back in command mode and says NO CARRIER.
TEST_F(GprsAt, DialOnAnActiveContextStartsThePppServer)
{
    auto r = run([&] {
        // The context is activated before the dial, so the dial finds an interface it can use.
        expectExchanges({
            {"AT+CGDCONT=1,\"IP\",\"internet\"", line("OK")},
            {"AT+CGATT=1", line("OK")},
            {"AT+CGACT=1,1", line("OK")},
        });
        ASSERT_TRUE(waitFor([] { return getGprsNetIf(0, 1) != nullptr; }));
        zv_dispatch *ch = zorv_get_dispatch_by_dev(DEV_UART1);
        // No session exists yet, so the one found after the dial was started by the dial.
        EXPECT_EQ(zorv_ppp_serial_session(ch), nullptr);
        const std::string connect = exchange("ATD*99#");
        // rfind() with position 0 is a prefix test. What follows CONNECT is left open, because the
        // PPP server may already have sent its first frames.
        EXPECT_EQ(connect.rfind(line("CONNECT"), 0), 0u) << connect;
        EXPECT_NE(zorv_ppp_serial_session(ch), nullptr) << "the PPP server took the channel";
        EXPECT_EQ(zorv_ppp_serial_hangup(ch, 1), 0);
        // The hang-up is not complete when the call returns, so the mode is polled. ASSERT,
        // because the commands after it make sense only in command mode.
        ASSERT_TRUE(waitFor([ch] { return zorv_dispatch_get_mode(ch) == ZV_ATC_MODE; }));
        // Gives the closing text time to leave the port; take(0) then collects what has arrived
        // without waiting further.
        osiThreadSleep(200);
        const std::string after = take(0);
        EXPECT_NE(after.find(line("NO CARRIER")), std::string::npos) << after;
        // Two line ends in a row before the text would mean that it was framed a second time on
        // its way out.
        EXPECT_EQ(after.find("\r\n\r\nNO CARRIER"), std::string::npos) << "framed once: " << after;
        EXPECT_EQ(zorv_ppp_serial_session(ch), nullptr);
        // The channel reads commands again once the link has ended.
        EXPECT_EQ(exchange("AT"), line("OK"));
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(GprsAt, DialNeedsThePacketDomain)
{
    auto r = run([&] {
        world::loseNetwork(0);
        // Lets the loss of the network be handled first; a dial sent at once could still see the
        // old registration.
        osiThreadSleep(100);
        EXPECT_EQ(exchange("ATD*99***1#"), line("+CME ERROR: 32"));
        // A refused dial must leave the channel in command mode, or the host's next command would
        // be taken as data.
        EXPECT_EQ(zorv_dispatch_get_mode(zorv_get_dispatch_by_dev(DEV_UART1)), ZV_ATC_MODE);
    });
    EXPECT_TRUE(r.finished);
}

// The two values only this processor keeps go to "/config/cgdcont.nv" and
// show in the read form once the file exists; undefining clears them.
TEST_F(GprsAt, CgdcontFileFieldsAreStoredAndShown)
{
    auto r = run([&] {
        // The first read comes before the file exists and shows six fields. The value 2 in the
        // third row is outside 0 to 1 and is refused. The fourth row stores the pair 1,1 for cid
        // 3, and from then on cid 1 shows a pair too, 0,0, although none was ever set for it.
        expectExchanges({
            {"AT+CGDCONT=1,\"IP\",\"internet\"", line("OK")},
            {"AT+CGDCONT?", okAfter("+CGDCONT: 1,\"IP\",\"internet\",\"0.0.0.0\",0,0")}, // no file yet
            {"AT+CGDCONT=3,\"IP\",\"x\",,0,0,2,0", line("+CME ERROR: 53")},
            {"AT+CGDCONT=3,\"IP\",\"x\",,0,0,1,1", line("OK")},
            {"AT+CGDCONT?", line("+CGDCONT: 1,\"IP\",\"internet\",\"0.0.0.0\",0,0,0,0") +
                                "+CGDCONT: 3,\"IP\",\"x\",\"0.0.0.0\",0,0,1,1\r\n" + line("OK")},
        });
        uint8_t file[AT_CGDCONT_FILE_SIZE] = {};
        ASSERT_EQ(vfs_sfile_read(AT_CGDCONT_FILE, file, sizeof file), ssize_t(sizeof file));
        // Each cid owns two bytes at offset cid * 2, so the pair of cid 3 is at bytes 6 and 7.
        EXPECT_EQ(file[3 * 2], 1);
        EXPECT_EQ(file[3 * 2 + 1], 1);
        EXPECT_EQ(exchange("AT+CGDCONT=3"), line("OK"));
        ASSERT_EQ(vfs_sfile_read(AT_CGDCONT_FILE, file, sizeof file), ssize_t(sizeof file));
        // The OR is 0 only if both bytes are.
        EXPECT_EQ(file[3 * 2] | file[3 * 2 + 1], 0) << "undefined: the pair is cleared";
        // A profile routed through NAT takes no IPv6-only context.
        ASSERT_EQ(zv_datacall_set_nat(1u << 2), 0);
        // Bit 2 of the mask stands for cid 3, so bits count from cid 1. Only the IPv6-only type is
        // refused; the dual-stack type is still accepted below.
        EXPECT_EQ(exchange("AT+CGDCONT=3,\"IPV6\""), line("+CME ERROR: 53"));
        EXPECT_EQ(exchange("AT+CGDCONT=3,\"IPV4V6\""), line("OK"));
        ASSERT_EQ(zv_datacall_set_nat(0), 0);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(GprsAt, QosCeModeAndAutoAttach)
{
    auto r = run([&] {
        // The last +CGQMIN field takes 0 to 18 or 31, so 20 falls in the gap and is refused while
        // 31 is accepted. A first field of 4 is one over its limit, and cid 8 is out of range. The
        // bare forms of the three commands each answer with a different error: 3, 52 and 49.
        expectExchanges({
            {"AT+CGQMIN=?", line("+CGQMIN: \"IP\",(0-3),(0-4),(0-5),(0-9),(0-18,31)") +
                                "+CGQMIN: \"PPP\",(0-3),(0-4),(0-5),(0-9),(0-18,31)\r\n" +
                                "+CGQMIN: \"IPV6\",(0-3),(0-4),(0-5),(0-9),(0-18,31)\r\n" +
                                "+CGQMIN: \"IPV4V6\",(0-3),(0-4),(0-5),(0-9),(0-18,31)\r\n" + line("OK")},
            {"AT+CGQMIN=1,0,0,0,0,20", line("+CME ERROR: 53")},
            {"AT+CGQMIN=1,4", line("+CME ERROR: 53")},
            {"AT+CGQMIN=8", line("+CME ERROR: 53")},
            {"AT+CGQMIN=2,1,2,3,4,31", line("OK")},
            {"AT+CGQMIN", line("+CME ERROR: 3")},
            {"AT+CEMODE=?", okAfter("+CEMODE: (0-3)")},
            {"AT+CEMODE=4", line("+CME ERROR: 53")},
            {"AT+CEMODE=2", line("OK")},
            {"AT+CEMODE?", okAfter("+CEMODE: 2")},
            {"AT+CEMODE", line("+CME ERROR: 52")},
            {"AT+CGAUTO=?", okAfter("+CGAUTO: (0-3)")},
            {"AT+CGAUTO=4", line("+CME ERROR: 53")},
            {"AT+CGAUTO=0", line("OK")},
            {"AT+CGAUTO?", okAfter("+CGAUTO: 0")},
            {"AT+CGAUTO", line("+CME ERROR: 49")},
        });
        // Only two of the lines are looked for: cid 2 with the values just set, and cid 7, which
        // is listed although nothing was set for it.
        const std::string read = exchange("AT+CGQMIN?");
        EXPECT_NE(read.find("+CGQMIN: 2,1,2,3,4,31\r\n"), std::string::npos) << read;
        EXPECT_NE(read.find("+CGQMIN: 7,"), std::string::npos) << read;
        // Value 1 attaches now.
        EXPECT_EQ(exchange("AT+CGATT=0"), line("OK"));
        // Confirms the detached state first, so the attach seen two lines below can only come from
        // +CGAUTO=1.
        EXPECT_EQ(exchange("AT+CGATT?"), okAfter("+CGATT: 0"));
        EXPECT_EQ(exchange("AT+CGAUTO=1"), line("OK"));
        EXPECT_EQ(exchange("AT+CGATT?"), okAfter("+CGATT: 1"));
        // In flight mode the attach is refused, the value kept all the same.
        EXPECT_EQ(exchange("AT+CGAUTO=2"), line("OK"));
        // A separate value, 2, was stored just before. The 1 read at the end therefore comes from
        // the refused command and is not left over from an earlier one.
        exchange("AT+CFUN=0", 3000);
        EXPECT_EQ(exchange("AT+CGAUTO=1"), line("+CME ERROR: 3"));
        EXPECT_EQ(exchange("AT+CGAUTO?"), okAfter("+CGAUTO: 1"));
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(GprsAt, SecondaryContexts)
{
    auto r = run([&] {
        // A secondary context depends on its primary: 2,1 is refused until cid 1 is active, and a
        // cid cannot be its own primary. The events name both, primary first, as in "ME ACT
        // 1,2,0". While the secondary is active its removal is refused with 3; after deactivation
        // the same command succeeds and only cid 1 is left in the list.
        expectExchanges({
            {"AT+CGEREP=1", line("OK")},
            {"AT+CGDSCONT=2,2", line("+CME ERROR: 53")},
            {"AT+CGDCONT=1,\"IP\",\"internet\"", line("OK")},
            {"AT+CGDSCONT=2,1", line("+CME ERROR: 53")}, // the primary is not active
            {"AT+CGDSCONT=8,1", line("+CME ERROR: 53")},
            {"AT+CGDSCONT", line("+CME ERROR: 52")},
            {"AT+CGACT=1,1", line("OK") + line("+CGEV: ME PDN ACT 1")},
            {"AT+CGDSCONT=2,1,4", line("+CME ERROR: 53")},
            {"AT+CGDSCONT=?", okAfter("+CGDSCONT: (2,3,4,5,6,7),(1),(0-3),(0-4)")},
            {"AT+CGDSCONT=2,1,1,2", line("OK")},
            {"AT+CGDSCONT?", line("+CGDSCONT: 1,0,0,0") + "+CGDSCONT: 2,1,1,2\r\n" + line("OK")},
            {"AT+CGACT=1,2", line("OK") + line("+CGEV: ME ACT 1,2,0")},
            {"AT+CGDSCONT=2", line("+CME ERROR: 3")},
            {"AT+CGACT=0,2", line("OK") + line("+CGEV: ME DEACT 1,2,0")},
            {"AT+CGDSCONT=2", line("OK")},
            {"AT+CGDSCONT?", okAfter("+CGDSCONT: 1,0,0,0")},
        });
    });
    EXPECT_TRUE(r.finished);
}

// Points at the running test's local vector, through which the replaced send call records its
// data. Usable only while that test runs.
std::vector<std::vector<uint8_t>> *gSent;

TEST_F(GprsAt, NonIpDataGoesOutAndComesInAsText)
{
    std::vector<std::vector<uint8_t>> sent;
    gSent = &sent;
    auto r = run([&] {
        auto &calls = sim::modem::rpc::cfw::calls();
        {
            sim::HostAllocScope host;
            // Keeps the model's own call so the wrapper can pass each unit on. The local name
            // hides the world namespace until this block ends.
            auto world = calls.CFW_GprsSendData;
            calls.CFW_GprsSendData = [world](uint8_t cid, CFW_GPRS_DATA *data, uint8_t rai, CFW_SIM_ID sim) {
                // The bytes are copied here, as the buffer belongs to the caller and is needed
                // again after the call.
                gSent->emplace_back(data->pData, data->pData + data->nDataLength);
                return world(cid, data, rai, sim);
            };
        }
        expectExchanges({
            {"AT+CSODCP=?", okAfter("+CSODCP: (1~7), (400), (0~2), (0~1)")},
            {"AT+CSODCP=3,2,\"A1B2\"", line("+CME ERROR: 53")}, // not defined
            {"AT+CGDCONT=3,\"Non-IP\",\"nip\"", line("OK")},
            {"AT+CSODCP=3,2,\"A1B2\"", line("+CME ERROR: 50")}, // not active
            {"AT+CGACT=1,3", line("OK")},
        });
        // An active Non-IP context shows up as a session in use, in place of a network interface.
        ASSERT_TRUE(waitFor([] { return getNonIPSession(0, 3)->used != 0; }));
        EXPECT_EQ(getGprsNetIf(0, 3), nullptr) << "no IP interface for raw units";
        // The refused rows have an odd number of digits, a character that is not hexadecimal, a
        // length over 400, a fourth value over 2 and no data at all. A length of 0 with an empty
        // string is accepted and sends an empty unit.
        expectExchanges({
            {"AT+CSODCP=3,2,\"A1B\"", line("+CME ERROR: 53")},
            {"AT+CSODCP=3,2,\"G1B2\"", line("+CME ERROR: 53")},
            {"AT+CSODCP=3,401,\"00\"", line("+CME ERROR: 53")},
            {"AT+CSODCP=3,1,\"00\",3", line("+CME ERROR: 53")},
            {"AT+CSODCP=3,2", line("+CME ERROR: 53")},
            {"AT+CSODCP=3,2,\"A1B2\"", line("OK")},
            {"AT+CSODCP=3,0,\"\",1,1", line("OK")},
            {"AT+CSODCP", line("+CME ERROR: 52")},
        });
        // One unit of two bytes, which comes out as length 2 and lower-case digits.
        ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 3, {{0x00, 0xFF}}));
        EXPECT_EQ(take(300), line("+NIPDATA:3,2,00ff"));
        // Units arriving together are all shown, in order.
        ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 3, {{0x01}, {0x02, 0x03}}));
        EXPECT_EQ(take(300), line("+NIPDATA:3,1,01") + line("+NIPDATA:3,2,0203"));
    });
    EXPECT_TRUE(r.finished);
    // The recorder was in place before the first command, so a count of 2 also proves that none of
    // the refused commands reached the modem, the one sent before activation included.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{0xA1, 0xB2}));
    // The zero-length send did reach the modem, as a unit without bytes.
    EXPECT_TRUE(sent[1].empty());
}

TEST_F(GprsAt, NetworkDetachIsReported)
{
    auto r = run([&] {
        exchange("AT+CGEREP=1");
        world::networkDetach(0);
        const std::string got = take(300);
        EXPECT_NE(got.find("+CGEV: NW DETACH\r\n"), std::string::npos) << got;
        // The network's detach must not be reported as the device's own as well.
        EXPECT_EQ(got.find("ME DETACH"), std::string::npos) << got;
        // The host's own detach is not the network's.
        exchange("AT+CGATT=1");
        // The attach before it is needed: on a SIM that is already detached, +CGATT=0 finds
        // nothing to change and answers OK without a request.
        const std::string own = exchange("AT+CGATT=0");
        EXPECT_EQ(own.find("NW DETACH"), std::string::npos) << own;
    });
    EXPECT_TRUE(r.finished);
}

// The modem's other packet-data events: a modification is accepted and
// reported with its context, APN rate control is kept with an active
// context, the serving cell's identity is shown by the RAT.
TEST_F(GprsAt, ModemPacketDataEvents)
{
    auto r = run([&] {
        exchange("AT+CGEREP=1");
        exchange("AT+CGDCONT=1,\"IP\",\"internet\"");
        ASSERT_EQ(exchange("AT+CGACT=1,1"), line("OK") + line("+CGEV: ME PDN ACT 1"));
        // Sends a raw modem event; type goes into bits 8 to 15 of the third parameter, so 3 is
        // sent as 0x300.
        auto event = [](uint32_t id, uint32_t p1, uint32_t p2, uint8_t type) {
            sim::HostAllocScope host;
            ASSERT_TRUE(sim::modem::rpc::sendEvent(id, p1, p2, uint32_t(type) << 8));
        };
        event(5020, 1, 2, 0);
        EXPECT_EQ(take(300), line("+CGDMODIND:1") + line("+CGEV: NW MODIFY 1,2,0"));
        // The second parameter holds the cid in its upper byte and the exception flag in the lower
        // one: 1 << 8 | 1 is 0x101, and the 0x201 further down is cid 2 with the same flag.
        event(5058, 5000, 1u << 8 | 1, 3); // cid 1, exception reports allowed, unit 3
        // This event prints nothing that could be waited for, so the test sleeps before it looks
        // at the settings.
        osiThreadSleep(100);
        const AT_Gprs_CidInfo &s = gAtSetting.g_staAtGprsCidInfo[0][1];
        EXPECT_EQ(s.apnacAer, 1);
        EXPECT_EQ(s.apnacUnit, 3);
        EXPECT_EQ(s.apnacRate, 5000u);
        event(5058, 7000, 2u << 8 | 1, 3); // cid 2 is not active: nothing kept
        osiThreadSleep(100);
        EXPECT_EQ(gAtSetting.g_staAtGprsCidInfo[0][2].apnacRate, 0u);
        // The two values come out in reverse: the second parameter, 301, is shown first and the 7
        // after it.
        event(5077, 7, 301, 0);
        EXPECT_EQ(take(300), line("+PCI: 301,7")) << "the model runs LTE";
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtsGprs, NipdataTexts)
{
    // A length of 2 must stop before the third byte, which the first row checks.
    const uint8_t unit[] = {0x00, 0xFF, 0x1A};
    const struct {
        int32_t len;
        unsigned size;
        bool ok;
        const char *text;
    } cases[] = {{2, 64, true, "+NIPDATA:3,2,00ff"}, {3, 64, true, "+NIPDATA:3,3,00ff1a"},
                 {0, 64, true, "+NIPDATA:3,0,\"\""},  {-1, 64, true, "+NIPDATA:3,0,\"\""},
                 {3, 18, false, nullptr}};
    for (const auto &c : cases) {
        char out[64];
        // The formatter is told c.size, not the real size of out, which is how the short-buffer
        // row is made.
        EXPECT_EQ(atGprsNipdataText(3, unit, c.len, out, c.size), c.ok) << c.len;
        if (c.ok) {
            EXPECT_STREQ(out, c.text);
        }
    }
}

TEST(AtsGprs, RequestedAddressTexts)
{
    uint8_t v4[21] = {10, 0, 0, 7};
    uint8_t v6[21] = {};
    // An IPv6 address starts at byte 4 and ends at byte 19, the layout the settings use, while the
    // IPv4 one above starts at byte 0.
    v6[4] = 0x20, v6[5] = 0x01, v6[6] = 0x0d, v6[7] = 0xb8, v6[19] = 1;
    const struct {
        const uint8_t *addr;
        uint8_t size;
        const char *text; // null: no requested address
    } cases[] = {{v4, 4, "10.0.0.7"}, {v6, 16, "2001:db8:0:0:0:0:0:1"}, {v4, 0, nullptr}, {v6, 21, nullptr}};
    for (const auto &c : cases) {
        // Filled beforehand, so a call that returns false can be seen to have left the caller's
        // buffer alone.
        char out[56] = "untouched";
        EXPECT_EQ(atGprsRequestedAddressText(c.addr, c.size, out, sizeof out), c.text != nullptr) << int(c.size);
        EXPECT_STREQ(out, c.text != nullptr ? c.text : "untouched") << int(c.size);
    }
}

} // namespace
