// The network family's search, mobility and idle-mode settings over the real
// RPC channel, answered by the modem model: what each refuses, what reaches
// the modem, and the files under "/config" that keep some of them (written
// only when a value changed, read again at the modem's power-on).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "../../../../test/zv_open_test_support.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_sleep.h"

namespace {

// Fixture for these tests: SetUp empties the file store, so a setting saved by one test cannot
// show up as a saved value in the next, and run() brings up the firmware and the RPC client before
// handing over to the test body.
class ZvNwSearch : public zvtest::ModemWorldTest {
protected:
    void SetUp() override
    {
        {
            // The file store lives in the host's memory, so its changes are made under this scope.
            // The inner braces close the scope before the base class sets up the modem world.
            sim::HostAllocScope host;
            sim::memfiles::files().clear();
        }
        ModemWorldTest::SetUp();
    }

    // Runs the body inside the simulated firmware. An ASSERT in a body leaves only that lambda,
    // not the test function, so each test still checks the returned result afterwards.
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            ASSERT_TRUE(sim::memfiles::mount("/"));
            // Both mounts are needed: one settings file is named without a slash after "config"
            // and so falls under the root, while the others are in "/config". The store's keys
            // carry no mount directory.
            ASSERT_TRUE(sim::memfiles::mount("/config"));
            zvtest::startClientOverModem();
            // A fatal failure inside startClientOverModem() returns only from that helper; without
            // this check the body would run with no working client.
            if (HasFatalFailure())
                return;
            osiThreadSleep(20);
            body();
        });
    }

    static std::string file(const char *name)
    {
        sim::HostAllocScope host;
        auto it = sim::memfiles::files().find(name);
        return it == sim::memfiles::files().end() ? std::string("<none>")
                                                   : std::string(it->second.begin(), it->second.end());
    }
    static void setFile(const char *name, const std::string &bytes)
    {
        sim::HostAllocScope host;
        sim::memfiles::files()[name].assign(bytes.begin(), bytes.end());
    }
    static void dropFile(const char *name)
    {
        sim::HostAllocScope host;
        sim::memfiles::files().erase(name);
    }
};

TEST_F(ZvNwSearch, SearchTimersAreCheckedAndReachTheModem)
{
    auto r = run([&] {
        struct Case {
            // Field order is time in seconds, loop count, then length in minutes. 256 s is refused
            // although it is far below 60 minutes, so the time has an upper bound of its own.
            zv_nw_timer_cfg_s cfg;
            uint32_t rc;
            uint32_t maxlen; // as the modem keeps it after an accepted one
        } cases[] = {
            {{0, 1, 0}, 0x86000003u, 0},   // time 0 needs count and length 0
            {{100, 0, 0}, 0, 60},          // length 0 means 60
            {{100, 0, 5}, 0x86000003u, 0}, // a length needs a loop count
            {{256, 1, 60}, 0x86000003u, 0},
            {{150, 3, 3}, 0, 3},           // 150 s is below 3 min
            {{150, 3, 2}, 0x86000003u, 0}, // but not below 2 min
        };
        for (const Case &c : cases) {
            EXPECT_EQ(zv_nw_set_losscovtimer(0, &c.cfg), c.rc) << c.cfg.time << "," << c.cfg.count << "," << c.cfg.maxlen;
            // A refused case has nothing to read back; its maxlen of 0 is only a filler.
            if (c.rc != 0)
                continue;
            zv_nw_timer_cfg_s got{};
            ASSERT_EQ(zv_nw_get_losscovtimer(0, &got), 0u);
            EXPECT_EQ(got.time, c.cfg.time);
            EXPECT_EQ(got.count, c.cfg.count);
            EXPECT_EQ(got.maxlen, c.maxlen);
        }
        // The last accepted case left 150 s in force, so the zero time read below can only come
        // from this call. The length reads 60, just as a given length of 0 does.
        EXPECT_EQ(zv_nw_set_losscovtimer(0, nullptr), 0u) << "NULL: off";
        zv_nw_timer_cfg_s got{};
        ASSERT_EQ(zv_nw_get_losscovtimer(0, &got), 0u);
        EXPECT_EQ(got.time, 0u);
        EXPECT_EQ(got.maxlen, 60u);
        // 30 s is below the 1 minute length, so the same values pass for SIM 0 and the refusal
        // that follows is due to the SIM index alone.
        const zv_nw_timer_cfg_s limit = {30, 2, 1};
        EXPECT_EQ(zv_nw_set_limittimer(0, &limit), 0u);
        EXPECT_EQ(zv_nw_set_limittimer(2, &limit), 0x86000003u) << "no SIM 2";
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(ZvNwSearch, IdleAndMobilitySettings)
{
    auto r = run([&] {
        EXPECT_EQ(zorv_nw_set_drxtm(0, 100), 0x86000003u);
        ASSERT_EQ(zorv_nw_set_drxtm(0, 640), 0u);
        uint16_t ue = 0, nw = 0;
        ASSERT_EQ(zorv_nw_get_drxtm(0, &ue, &nw), 0u);
        EXPECT_EQ(ue, 640);
        // The expected value is asked from the modem itself, so the test does not depend on which
        // cycle the model's network uses.
        EXPECT_EQ(nw, CFW_GetDrxCyc(CFW_SIM_0)) << "registered on LTE: the network's cycle";

        EXPECT_EQ(zv_nw_set_locrel(0, 21), 0x86000003u);
        ASSERT_EQ(zv_nw_set_locrel(0, 9), 0u);
        EXPECT_EQ(qsclkex_cfg.no_data_time, 5) << "the extended auto-sleep follows: (9 + 1) / 2";
        uint32_t rel = 0;
        ASSERT_EQ(zv_nw_get_cfg_locrel(0, &rel), 0u);
        EXPECT_EQ(rel, 9u);

        // 9 is a value no setter here stores, so a getter that answers 0 without filling its
        // output is caught.
        uint8_t v = 9;
        ASSERT_EQ(zv_nw_set_rplmn_invalid_with_combined_fail(0, 1), 0u);
        EXPECT_EQ(CFW_EmodGetDisableUpdateCsDomainPara(CFW_SIM_0), 0) << "the modem's flag is the inverse";
        ASSERT_EQ(zv_nw_get_rplmn_invalid_with_combined_fail(0, &v), 0u);
        EXPECT_EQ(v, 1);
        // Both settings are read back because the flag is inverted on its way to the modem: the
        // getter has to invert it again, for 0 as well as for 1.
        ASSERT_EQ(zv_nw_set_rplmn_invalid_with_combined_fail(0, 0), 0u);
        ASSERT_EQ(zv_nw_get_rplmn_invalid_with_combined_fail(0, &v), 0u);
        EXPECT_EQ(v, 0);

        ASSERT_EQ(zv_nw_set_weak_signal_mode(0, 1), 0u);
        ASSERT_EQ(zv_nw_get_weak_signal_mode(0, &v), 0u);
        EXPECT_EQ(v, 1);
        EXPECT_EQ(zv_nw_set_pwrsweep(0, 2), 0x86000003u);
        ASSERT_EQ(zv_nw_set_pwrsweep(0, 1), 0u);
        ASSERT_EQ(zv_nw_get_pwrsweep(0, &v), 0u);
        EXPECT_EQ(v, 1);
        const zv_nw_disrplmn_cfg_s dis = {1};
        ASSERT_EQ(zv_nw_set_disrplmn(0, &dis), 0u);
        zv_nw_disrplmn_cfg_s disGot{};
        ASSERT_EQ(zv_nw_get_disrplmn(0, &disGot), 0u);
        EXPECT_EQ(disGot.disrplmn_enable, 1);

        // The first argument is the SIM: index 2 is refused here, while the same mode 1 is
        // accepted for SIM 0 next.
        EXPECT_EQ(zv_nw_set_resel_tau_mode(2, 1), 0x86000003u);
        ASSERT_EQ(zv_nw_set_resel_tau_mode(0, 1), 0u);
        ASSERT_EQ(zv_nw_get_resel_tau_mode(0, &v), 0u);
        EXPECT_EQ(v, 1);

        zv_nw_qcellselect_info_t off{};
        ASSERT_EQ(zv_nw_get_cell_select_offset(0, &off), 0u);
        EXPECT_EQ(off.lte.scelloffset, 0) << "zeros until set";
        // The struct read above is changed in place, so the other offsets go back as they came.
        // The negative value shows that the sign survives the trip through the RPC channel.
        off.lte.scelloffset = -5;
        off.lte.ncellqualoffset = 7;
        ASSERT_EQ(zv_nw_set_cell_select_offset(0, &off), 0u);
        zv_nw_qcellselect_info_t back{};
        ASSERT_EQ(zv_nw_get_cell_select_offset(0, &back), 0u);
        EXPECT_EQ(back.lte.scelloffset, -5);
        EXPECT_EQ(back.lte.ncellqualoffset, 7);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(ZvNwSearch, FilesAreWrittenOnlyOnChangeAndKeepTheOtherSim)
{
    auto r = run([&] {
        uint8_t v = 0;
        ASSERT_EQ(zv_nw_get_esmfail_times(0, &v), 0u);
        EXPECT_EQ(v, 5) << "no file: 5";
        EXPECT_EQ(zv_nw_set_esmfail_times(0, 6), 0x86000003u);
        // The refused 6 must not have created the file: the range check comes before any write.
        EXPECT_EQ(file("configzv_esmfail_times.nv"), "<none>") << "the name has no slash after config";
        ASSERT_EQ(zv_nw_set_esmfail_times(0, 3), 0u);
        // One byte per SIM: SIM 0's new 3, then SIM 1's default 5, filled in although only SIM 0
        // was set.
        EXPECT_EQ(file("configzv_esmfail_times.nv"), std::string("\x03\x05", 2));
        // The same value again: the modem is set, the file is not rewritten
        // (a marker in SIM 1's byte survives).
        setFile("configzv_esmfail_times.nv", std::string("\x03\x04", 2));
        ASSERT_EQ(zv_nw_set_esmfail_times(0, 3), 0u);
        EXPECT_EQ(file("configzv_esmfail_times.nv"), std::string("\x03\x04", 2));

        ASSERT_EQ(zv_nw_get_testsim_autopdn(0, &v), 0u);
        EXPECT_EQ(v, 1) << "no file: 1";
        ASSERT_EQ(zv_nw_set_testsim_autopdn(0, 0), 0u);
        // The explicit length matters: built from the literal alone, the string would end at the
        // leading zero byte and be empty.
        EXPECT_EQ(file("testsim_autopdn.nv"), std::string("\x00\x01", 2));

        EXPECT_EQ(zv_nw_get_ue_stat_report(), 1);
        EXPECT_EQ(zv_nw_set_ue_stat_report(0), 0);
        EXPECT_EQ(zv_nw_get_ue_stat_report(), 0);

        // Preferred PLMNs: SIM 1's list beside SIM 0's.
        zv_nw_plmn_prefer_s l0{};
        // The list starts zeroed because the later memcmp covers the whole struct, including
        // unused entries and the bytes behind each string's end.
        l0.plmnNum = 2;
        strcpy(l0.plmn[0].mcc, "460");
        strcpy(l0.plmn[0].mnc, "00");
        strcpy(l0.plmn[1].mcc, "310");
        strcpy(l0.plmn[1].mnc, "260");
        ASSERT_EQ(zv_nw_set_plmn_prefer(0, &l0), 0u);
        zv_nw_plmn_prefer_s bad = l0;
        strcpy(bad.plmn[1].mnc, "2A");
        EXPECT_EQ(zv_nw_set_plmn_prefer(0, &bad), 0x86000003u);
        bad = l0;
        bad.plmnNum = 6;
        EXPECT_EQ(zv_nw_set_plmn_prefer(0, &bad), 0x86000003u);
        // Two lists of 41 bytes, one per SIM, which fits a one-byte count and five 8-byte entries;
        // a count of 6 is refused above. SIM 1's part is written even though only SIM 0 was set.
        EXPECT_EQ(file("plmn_prefer.nv").size(), 82u);
        zv_nw_plmn_prefer_s got{};
        ASSERT_EQ(zv_nw_get_plmn_prefer(0, &got), 0u);
        // Also shows that neither refused list replaced the accepted one.
        EXPECT_EQ(memcmp(&got, &l0, sizeof got), 0);
        // Setting SIM 1's list needs a second SIM, so a one-SIM model skips this part.
        if (zv_model_feature_ctx.sim_count > 1) {
            zv_nw_plmn_prefer_s l1{};
            l1.plmnNum = 1;
            strcpy(l1.plmn[0].mcc, "001");
            strcpy(l1.plmn[0].mnc, "01");
            ASSERT_EQ(zv_nw_set_plmn_prefer(1, &l1), 0u);
            ASSERT_EQ(zv_nw_get_plmn_prefer(0, &got), 0u);
            EXPECT_EQ(memcmp(&got, &l0, sizeof got), 0) << "SIM 0's list is kept";
        }

        // eDRX: the modem's NV and the saved mode.
        zv_edrx_cfg_s e{};
        e.mode = ZV_EDRX_MODE_ENABLE;
        e.actType = 5;
        EXPECT_EQ(zv_nw_set_edrx(0, &e), 0x86000003u) << "E-UTRAN only";
        e.actType = 4;
        // The requested eDRX value is a four-bit code, 0 to 15, so 16 is the first one out of
        // range.
        e.reqEDRX = 16;
        EXPECT_EQ(zv_nw_set_edrx(0, &e), 0x86000003u);
        e.reqEDRX = 5;
        e.reqPTW = 3;
        ASSERT_EQ(zv_nw_set_edrx(0, &e), 0u);
        EXPECT_EQ(CFW_nvGetEdrxEnable(0), 1);
        EXPECT_EQ(CFW_nvGetEdrxValue(0), 5);
        EXPECT_EQ(CFW_nvGetEdrxPtw(0), 3);
        EXPECT_EQ(zv_nw_get_zptwedrxs_mode(0), 1);
        zv_edrx_cfg_s back{};
        ASSERT_EQ(zv_nw_get_edrx(0, &back), 0u);
        EXPECT_EQ(back.mode, 1);
        EXPECT_EQ(back.actType, 4);
        EXPECT_EQ(back.reqEDRX, 5);
        EXPECT_EQ(back.reqPTW, 3);
        // The request still carries 5 and 3 from before, so the zeros read below show that this
        // mode ignores them and clears the stored values.
        e.mode = ZV_EDRX_MODE_DISABLE_RESET_PARAM;
        ASSERT_EQ(zv_nw_set_edrx(0, &e), 0u);
        EXPECT_EQ(CFW_nvGetEdrxEnable(0), 0);
        EXPECT_EQ(CFW_nvGetEdrxValue(0), 0) << "mode 3 resets the values";
        EXPECT_EQ(CFW_nvGetEdrxPtw(0), 0);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(ZvNwSearch, PowerOnAppliesWhatWasSaved)
{
    auto r = run([&] {
        // The GPRS class comes first and the EGPRS class second: 13 is refused as the former,
        // while 12 is accepted as the latter below.
        const zv_msclass_t bad = {13, 10};
        EXPECT_EQ(zv_nw_set_msclass(&bad), 0x86000003u);
        const zv_msclass_t cls = {10, 12};
        ASSERT_EQ(zv_nw_set_msclass(&cls), 0u);
        uint8_t modem = 0;
        ASSERT_EQ(CFW_GprsGetGprsClass(&modem), 0u);
        EXPECT_EQ(modem, 10);
        ASSERT_EQ(zorv_nw_save_gsm_resel_lte_type(0), 0u);
        ASSERT_EQ(zv_nw_set_testsim_autopdn(0, 0), 0u);
        // The modem forgets; its power-on takes the files again.
        ASSERT_EQ(CFW_GprsSetGprsClass(12), 0u);
        // The modem was just set to 12, so the 10 read next can only have come from the saved
        // file.
        zv_nw_msclass_update();
        ASSERT_EQ(CFW_GprsGetGprsClass(&modem), 0u);
        EXPECT_EQ(modem, 10);
        zv_msclass_t got{};
        ASSERT_EQ(zv_nw_get_msclass(&got), 0u);
        EXPECT_EQ(got.egprs_class, 12) << "EGPRS is kept in the file only";
        zv_nw_gsm_reselect_lte_init();
        uint8_t v = 9;
        ASSERT_EQ(zv_nw_get_gsm_reselect_lte_when_transdata(&v), 0u);
        EXPECT_EQ(v, 0);
        zv_nw_testsim_autopdn_init();

        // History frequencies: a 5-digit PLMN has a two-digit MNC.
        zv_lte_card_history_info_s h{};
        h.number_of_history_info = 2;
        // The PLMN is one decimal number, the MCC followed by the MNC: 46000 is 460 and 00, and
        // the six-digit 310260 below is 310 and 260.
        h.history_info[0] = {1, 46000, 1850};
        h.history_info[1] = {1, 310260, 6300};
        ASSERT_EQ(zv_nw_set_history_freq(0, 4, &h), 0u);
        CFW_UsrHisFreqInfo modemList{};
        ASSERT_EQ(CFW_GetUsrHisFreqInfo(&modemList, CFW_SIM_0), 0u);
        ASSERT_EQ(modemList.arfcnNum, 2);
        // Digits are packed two to a byte, the earlier one in the low half. 460/00 gives 0x64 for
        // 4 and 6, 0xF0 for the MCC's last 0 with F in place of a third MNC digit, and 0x00 for
        // the MNC.
        EXPECT_EQ(modemList.storedUsrFreqInfo[0].plmn[0], 0x64);
        EXPECT_EQ(modemList.storedUsrFreqInfo[0].plmn[1], 0xF0);
        EXPECT_EQ(modemList.storedUsrFreqInfo[0].plmn[2], 0x00);
        zv_lte_card_history_info_s back{};
        ASSERT_EQ(zv_nw_get_history_freq(0, 4, &back), 0u);
        ASSERT_EQ(back.number_of_history_info, 2u);
        // The F filler is what lets the getter rebuild five digits here and six for the next
        // record.
        EXPECT_EQ(back.history_info[0].plmnid, 46000u);
        EXPECT_EQ(back.history_info[1].plmnid, 310260u);
        EXPECT_EQ(back.history_info[1].freq, 6300u);
        // Four digits cannot hold an MCC and an MNC. The first record is still valid, so the whole
        // list has to be checked before the modem's list is touched.
        h.history_info[1].plmnid = 9999;
        EXPECT_EQ(zv_nw_set_history_freq(0, 4, &h), 0x86000003u);
        ASSERT_EQ(CFW_GetUsrHisFreqInfo(&modemList, CFW_SIM_0), 0u);
        EXPECT_EQ(modemList.arfcnNum, 2) << "a bad record changes nothing";
        // The list still holds the bad PLMN, yet the answer is 0: for type 2 the records are not
        // checked at all.
        EXPECT_EQ(zv_nw_set_history_freq(0, 2, &h), 0u) << "GSM: nothing to do";
        EXPECT_EQ(zv_nw_set_history_freq(0, 3, &h), 0x86000003u);
        ASSERT_EQ(zv_nw_clear_history_freq(0, 4), 0u);
        ASSERT_EQ(CFW_GetUsrHisFreqInfo(&modemList, CFW_SIM_0), 0u);
        EXPECT_EQ(modemList.arfcnNum, 0);
    });
    // Checks inside the firmware count only if they were reached; without this a run that stopped
    // early could still pass.
    EXPECT_TRUE(r.finished);
}

} // namespace
