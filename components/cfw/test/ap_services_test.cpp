/* The modem's calls into this processor, made by the modem model through
 * the real channel: the generated wrappers, the served functions behind
 * them, and what a call that lies about its blocks gets. */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "at_cfg.h"
#include "cfw_ap_services.h"
#include "cfw_rpc_api.h"
#include "cfw_world_fixture.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"
#include "srv_simlock.h"

namespace {

namespace modem = sim::modem::rpc;
namespace cfwm = sim::modem::rpc::cfw;

class ApServices : public cfwtest::WorldFixture {
protected:
    /* Runs `call` on the modem side and waits for its answer on the firmware side. */
    template <typename Start>
    bool answered(Start start)
    {
        // The flag lives on this stack frame and start hands its address to the answer's callback,
        // which sets it last, after copying the results out.
        bool done = false;
        {
            // The scope covers just the start of the call; the wait below runs outside it.
            sim::HostAllocScope host;
            start(&done);
        }
        // False means that no answer came within the limit, so the callers wrap this in
        // ASSERT_TRUE.
        return rpctest::waitFor([&] { return done; }, 2000);
    }
};

/* The APDU hook records what it was given and answers 90 00 with one byte. */
std::vector<uint8_t> *gApduSeen;
uint16_t apduHook(uint8_t, const uint8_t *tx, uint16_t txSize, uint8_t *rx, uint16_t *rxSize)
{
    sim::HostAllocScope host;
    gApduSeen->assign(tx, tx + txSize);
    // rxSize is the room on entry and the answer's length on return, so the byte is written only
    // if there is room for it.
    if (*rxSize >= 1) {
        rx[0] = 0x5A;
        *rxSize = 1;
    }
    return 0x9000;
}
// The value only has to be recognisable: the test expects the same 17 back on the modem side.
uint16_t cardMode(uint8_t) { return 17; }
// Sets a length of 1 where the caller passed in the room, so the test can see that the hook's size
// travels back. The result 0 differs from the 0xFFFF of a SIM without hooks.
uint16_t resetHook(uint8_t, uint8_t *atr, uint8_t *size)
{
    atr[0] = 0x3B;
    *size = 1;
    return 0;
}

/* Most programs start the modem without the AT settings, so nothing names
 * their hooks: the answers must then be those of untouched settings, the same
 * as the hooks give over the default settings. A missing SIM-lock service is
 * another matter: it cannot vouch for an unlocked module, so the module counts
 * as locked, where the service over a blank efuse answers unlocked. */
TEST_F(ApServices, WithoutTheUpperLayersHooksTheAnswersAreTheDefaults)
{
    // One full set of answers. It is collected twice, without hooks and with them, so that the two
    // can be compared field by field.
    struct Answers {
        uint32_t dftPdn[2];
        uint8_t detectMbs, bcch, isimOther, isimHome;
        CFW_SRV_SIMLOCKDATA_T lock;
    };
    auto ask = [](Answers *a) {
        // The fill makes an answer that was never written show up: 0xEE bytes match neither the 0
        // nor the 1 expected below.
        memset(a, 0xEE, sizeof *a);
        for (unsigned sim = 0; sim < 2; sim++) {
            // The served functions are called directly here and not through the channel, because
            // only their answers matter in this test.
            CFW_GPRS_DFTPDN_INFO pdn{};
            a->dftPdn[sim] = CFW_GetDftPdnInfoFromAP(&pdn, CFW_SIM_ID(sim));
        }
        CFW_GetDetectMBS(&a->detectMbs);
        a->bcch = CFW_NwGetLockBCCHCtoA();
        char other[7] = "26201", home[7] = "45202";
        a->isimOther = CFW_NwIsUseISIM(other);
        a->isimHome = CFW_NwIsUseISIM(home);
        CFW_GetSimLockStatusFromAP(&a->lock);
    };
    Answers bare, named;
    auto r = run([&] {
        // Cleared explicitly, so that the first round does not depend on hooks installed earlier.
        cfwApSetSettingsHooks(nullptr);
        cfwApSetSimLockHook(nullptr);
        ask(&bare);
        // The hooks answer from gAtSetting, so it is reset to the defaults before they are asked.
        gAtSetting = gAtDefaultSetting;
        atCfgInstallModemHooks();
        srvSimlockInstallModemHook();
        ask(&named);
        // The hooks go away again, so that later tests do not inherit them.
        cfwApSetSettingsHooks(nullptr);
        cfwApSetSimLockHook(nullptr);
    });
    // Checked first, because bare and named hold nothing meaningful if the run stopped early.
    ASSERT_TRUE(r.finished);
    CFW_SRV_SIMLOCKDATA_T unlocked;
    // memset instead of an initialiser also clears padding bytes, which the memcmp below would
    // otherwise compare.
    memset(&unlocked, 0, sizeof unlocked);
    // The SIM-lock record is left out of the table, because there the two rounds are meant to
    // differ.
    const struct {
        const char *what;
        uint32_t bare, named, expected;
    } cases[] = {
        {"default PDN of SIM 0", bare.dftPdn[0], named.dftPdn[0], 1},
        {"default PDN of SIM 1", bare.dftPdn[1], named.dftPdn[1], 1},
        {"+SDMBS mode", bare.detectMbs, named.detectMbs, 0},
        {"BCCH lock", bare.bcch, named.bcch, 0},
        {"ISIM for another operator", bare.isimOther, named.isimOther, 1},
        {"ISIM for the excluded operator", bare.isimHome, named.isimHome, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both checks together also pin the named answer: equal to the bare one, which equals the
        // expected value.
        EXPECT_EQ(c.bare, c.named);
        EXPECT_EQ(c.bare, c.expected);
    }
    EXPECT_EQ(memcmp(&named.lock, &unlocked, sizeof unlocked), 0) << "a blank efuse: no SIM lock";
    // Only the status differs from the unlocked record, so the comparison also requires that all
    // other fields are zero.
    CFW_SRV_SIMLOCKDATA_T locked = unlocked;
    locked.SIM_lock_status = CFW_SIM_LOCK_STATUS_ALL;
    EXPECT_EQ(memcmp(&bare.lock, &locked, sizeof locked), 0)
        << "no SIM-lock service: every lock on, nothing admitted (status " << bare.lock.SIM_lock_status << ")";
}

TEST_F(ApServices, TheModemsCallsAreServed)
{
    // Pins the tag's number, by which both sides of the channel identify the call.
    EXPECT_EQ(RPC_TAG_CFW_GetIMEIFromAP, 0x62E05DF9u);
    // The numbers start at values that their checks at the end reject, such as 99 for a length
    // expected to be 0, so an answer that never arrives cannot pass.
    uint8_t cid = 0, imeiLen = 99, isimOther = 9, isimHome = 9, mode = 0;
    uint32_t apnFound = 9, apnMissing = 9, apnForeign = 9, dftPdn = 9, ssim = 0, wifi = 9, longSms = 0;
    std::string apn, user;
    OPER_DEFAULT_APN_INFO_V2 first{}, fifteenth{}, sixteenth{};
    auto r = run([&] {
        atCfgInstallModemHooks(); // the AT settings, as start-up gives them to the modem services
        ASSERT_TRUE(answered([&](bool *done) {
            cfwm::callAp_CFW_GetDefaultLteCidCtoA([&, done](int e, const OPAR_CFW_GetDefaultLteCidCtoA *a) {
                cid = e == 0 ? a->result : 0;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            cfwm::callAp_CFW_GetIMEIFromAP(CFW_SIM_0, [&, done](int e, const OPAR_CFW_GetIMEIFromAP *a) {
                // The answer block is read only if the call reports no error; otherwise the value
                // stays one that fails the check.
                imeiLen = e == 0 ? a->pImeiLen : 99;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            uint8_t plmn[7] = "46011";
            cfwm::callAp_CFW_GetApnInfo(plmn, [&, done](int e, const OPAR_CFW_GetApnInfo *a) {
                apnFound = e == 0 ? a->result : 9;
                // Assigning the strings may allocate, and this callback runs after the scope in
                // answered() has ended, so it opens its own.
                sim::HostAllocScope host;
                apn = a->apn.apn;
                user = a->apn.username;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            // A well-formed operator that is not in the table: the expected result is 1, against 0
            // for a hit.
            uint8_t plmn[7] = "99999";
            cfwm::callAp_CFW_GetApnInfo(plmn, [&, done](int e, const OPAR_CFW_GetApnInfo *a) {
                apnMissing = e == 0 ? a->result : 9;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            uint8_t plmn[7] = {'4', '6', '0', '1', '1', '1', '1'}; /* no end inside the 7 bytes */
            cfwm::callAp_CFW_GetApnInfo(plmn, [&, done](int e, const OPAR_CFW_GetApnInfo *a) {
                apnForeign = e == 0 ? a->result : 9;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            cfwm::callAp_CFW_GetDefaultApn([&, done](int, const OPAR_CFW_GetDefaultApn *a) {
                // The rows are picked by index: 0 is the first, 14 the table's last and 15 the
                // first one behind it.
                first = a->nDefaultApn[0];
                fifteenth = a->nDefaultApn[14];
                sixteenth = a->nDefaultApn[15];
                *done = true;
            });
        }));
        // Set directly in the live settings; the installed hook reads them when the modem asks, so
        // no new installation is needed.
        gAtSetting.bUseISIM = 1;
        ASSERT_TRUE(answered([&](bool *done) {
            // The served function must cope with a text that fills its buffer. The PLMN is still
            // not the excluded one, so 1 is expected.
            char plmn[7] = {'2', '6', '2', '0', '1', 'x', 'y'}; /* no end inside the 7 bytes */
            cfwm::callAp_CFW_NwIsUseISIM(plmn, [&, done](int, const OPAR_CFW_NwIsUseISIM *a) {
                isimOther = a->result;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            char plmn[7] = "45202";
            cfwm::callAp_CFW_NwIsUseISIM(plmn, [&, done](int, const OPAR_CFW_NwIsUseISIM *a) {
                isimHome = a->result;
                *done = true;
            });
        }));
        // A value other than the default 0 shows that the answer comes from the settings and is
        // not a constant.
        gAtSetting.detectMBS = 3;
        ASSERT_TRUE(answered([&](bool *done) {
            cfwm::callAp_CFW_GetDetectMBS([&, done](int, const OPAR_CFW_GetDetectMBS *a) {
                mode = a->pMode;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            cfwm::callAp_CFW_GetDftPdnInfoFromAP(CFW_SIM_1, [&, done](int, const OPAR_CFW_GetDftPdnInfoFromAP *a) {
                dftPdn = a->result;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            cfwm::callAp_CFW_GetSSimFileInfoFromAP(CFW_SIM_0, [&, done](int, const OPAR_CFW_GetSSimFileInfoFromAP *a) {
                ssim = a->result;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            CFW_WIFISENTEST_RES res{};
            cfwm::callAp_CFW_WifiSentestGetResult(res, [&, done](int, const OPAR_CFW_WifiSentestGetResult *a) {
                wifi = a->result;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            cfwm::callAp_CFW_WriteLongSmsInfo(1, 2, 3, 4, 0, [&, done](int, const OPAR_CFW_WriteLongSmsInfo *a) {
                longSms = a->result;
                *done = true;
            });
        }));
    });
    // Without this check, a run that broke off early would show up as a row of misleading value
    // failures.
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(cid, 5);
    EXPECT_EQ(imeiLen, 0) << "no IMEI in NV here: the length says unreadable";
    EXPECT_EQ(apnFound, 0u);
    EXPECT_EQ(apn, "ctnet");
    EXPECT_EQ(user, "ctnet@mycdma.cn");
    EXPECT_EQ(apnMissing, 1u);
    EXPECT_EQ(apnForeign, 1u) << "seven digits: no PLMN";
    // One digit per byte: the five digits of 46000 leave the sixth byte to the filler 0xF.
    EXPECT_EQ(std::vector<uint8_t>(first.OperatorId, first.OperatorId + 6),
              (std::vector<uint8_t>{4, 6, 0, 0, 0, 0xF}));
    // The field is compared over the first five characters only, so what follows the name is not
    // checked here.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(first.Defaultapn), 5), "cmnet");
    const OPER_DEFAULT_APN_INFO_V2 zero{};
    EXPECT_EQ(memcmp(&fifteenth, &zero, sizeof zero), 0) << "the table's last row is empty";
    EXPECT_EQ(memcmp(&sixteenth, &zero, sizeof zero), 0) << "rows past the table are zero";
    EXPECT_EQ(isimOther, 1) << "any PLMN but one uses the ISIM";
    EXPECT_EQ(isimHome, 0);
    EXPECT_EQ(mode, 3);
    EXPECT_EQ(dftPdn, 1u) << "no default PDN set";
    EXPECT_EQ(ssim, 1u);
    EXPECT_EQ(wifi, 0u);
    EXPECT_EQ(longSms, 1u);
}

/* The operator id with its filler and the same digits as text look up the
 * same row; the digits stop at the first filler. */
TEST(OperatorApn, IdsAndTextsFindTheSameRows)
{
    // id holds one digit per byte, and apn is the name expected if the row is found.
    struct Case {
        uint8_t id[6];
        bool found;
        const char *apn;
    };
    // The rows cover a five-digit id with its filler, a six-digit id without one, an unknown id,
    // and an id cut to three digits by an early filler, which must not match any row.
    const Case cases[] = {
        {{4, 6, 0, 0, 0, 0xF}, true, "cmnet"},
        {{4, 6, 0, 1, 1, 0xF}, true, "ctnet"},
        {{3, 1, 0, 2, 6, 0}, true, "fast.t-mobile.com"},
        {{9, 9, 9, 9, 9, 9}, false, ""},
        {{4, 6, 0, 0xF, 0, 0}, false, ""},
    };
    for (const Case &c : cases) {
        CFW_APNS_UNAME_UPWD apn;
        // A nonzero fill lets the miss cases prove that the record was not touched.
        memset(&apn, 0x55, sizeof apn);
        EXPECT_EQ(AT_GetOperatorDefaultApn(c.id, &apn), c.found) << c.apn;
        if (c.found)
            EXPECT_STREQ(apn.apn, c.apn);
        else
            EXPECT_EQ(apn.apn[0], 0x55) << "a miss leaves the record as it was";
    }
    // The same operator as the first row, now as text: 46000 must lead to cmnet again.
    uint8_t text[7] = "46000";
    CFW_APNS_UNAME_UPWD apn{};
    EXPECT_EQ(CFW_GetApnInfo(&apn, text), 0u);
    EXPECT_STREQ(apn.apn, "cmnet");
}

// Goes through three stages: a reset on SIM 1, which has no hooks, then the three hooks on SIM 0,
// and last a hand-built APDU call whose announced length does not fit its message.
TEST_F(ApServices, VirtualSimHooksAndACallThatLiesAboutItsBlocks)
{
    std::vector<uint8_t> seen;
    // The hook writes into this local vector, so the hooks must be removed before the test
    // returns.
    gApduSeen = &seen;
    uint16_t sw = 0, rxSize = 0, cardModeAnswer = 0, resetResult = 0, noHookReset = 0;
    uint8_t rx0 = 0, atr0 = 0, atrSize = 9;
    size_t seenAfterLie = 99;
    auto r = run([&] {
        ASSERT_TRUE(answered([&](bool *done) {
            uint8_t size = 20;
            // The second argument is the SIM. This runs before any hook is set and expects 0xFFFF.
            cfwm::callAp_sim_VsimResetCB(&size, 1, [&, done](int, const OPAR_sim_VsimResetCB *a) {
                noHookReset = a->result;
                *done = true;
            });
        }));
        const cfwVsimHooks_t hooks = {cardMode, resetHook, apduHook};
        ASSERT_TRUE(cfwVsimSetHooks(0, &hooks));
        // The SIM number has to be 0 or 1; 2 is refused.
        ASSERT_FALSE(cfwVsimSetHooks(2, &hooks));
        ASSERT_TRUE(answered([&](bool *done) {
            cfwm::callAp_sim_GetSimCardModeCB(0, [&, done](int, const OPAR_sim_GetSimCardModeCB *a) {
                cardModeAnswer = a->result;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            // The room offered for the ATR; the hook's own length of 1 must come back in its
            // place.
            uint8_t size = 100;
            cfwm::callAp_sim_VsimResetCB(&size, 0, [&, done](int, const OPAR_sim_VsimResetCB *a) {
                resetResult = a->result;
                atr0 = a->ATRData[0];
                atrSize = a->ATRSize;
                *done = true;
            });
        }));
        ASSERT_TRUE(answered([&](bool *done) {
            uint8_t apdu[5] = {0x00, 0xA4, 0x00, 0x04, 0x02};
            uint16_t room = 280;
            // Five bytes to send and room for 280 in return, on SIM 0. The hook sees the five
            // bytes and answers with one.
            cfwm::callAp_sim_VsimProcessApduCB(5, &room, 0, apdu, [&, done](int, const OPAR_sim_VsimProcessApduCB *a) {
                sw = a->result;
                rxSize = a->RxSize;
                rx0 = a->RxData[0];
                *done = true;
            });
        }));
        {
            sim::HostAllocScope host;
            // The length is kept and the vector emptied, so that whatever it holds at the end can
            // only come from the malformed call.
            seenAfterLie = seen.size();
            seen.clear();
        }
        /* A call that announces 900 bytes of APDU and carries none. */
        ASSERT_TRUE(answered([&](bool *done) {
            // The message ends right after the 8 bytes reserved for the arguments at offset 24, so
            // there is nothing behind them for the announced 900 bytes.
            std::vector<uint8_t> msg(24 + 8, 0);
            const IPAR_sim_VsimProcessApduCB in = {900, 280, 0};
            memcpy(msg.data() + 24, &in, sizeof in);
            // Sent by tag as raw bytes, since the generated wrapper used above builds the message
            // itself. The modem must still get an answer, or the enclosing ASSERT_TRUE fails.
            modem::callAp(RPC_TAG_sim_VsimProcessApduCB, msg, 24 + 8 + 280 + 8,
                          [&, done](int, const std::vector<uint8_t> &) { *done = true; });
        }));
        cfwVsimSetHooks(0, nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(noHookReset, 0xFFFF);
    EXPECT_EQ(cardModeAnswer, 17);
    EXPECT_EQ(resetResult, 0);
    EXPECT_EQ(atr0, 0x3B);
    EXPECT_EQ(atrSize, 1);
    EXPECT_EQ(sw, 0x9000);
    EXPECT_EQ(rxSize, 1);
    EXPECT_EQ(rx0, 0x5A);
    // Taken before the malformed call, this shows that the hook does record data, so the empty
    // vector checked next is meaningful.
    EXPECT_EQ(seenAfterLie, 5u) << "the hook saw the five APDU bytes";
    EXPECT_TRUE(seen.empty()) << "a call whose APDU is not in the message never reaches the hook";
}

} // namespace
