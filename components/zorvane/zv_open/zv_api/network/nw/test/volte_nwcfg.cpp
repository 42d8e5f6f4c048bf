// VoLTE settings on a model with VoLTE: the switch reaching the modem's IMS
// service with the SRVCC mode, its file written only on change, the refusal
// during a call or a high context, the power-on step, and the PLMNs that
// turn IMS off without changing the saved switch.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "../../../../test/zv_open_test_support.h"
#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "sim_modem_world.h"
#include "zv_common.h"
#include "zv_volte.h"

// This program is a one-SIM model with VoLTE.
extern "C" const zv_model_feature_ctx_s zv_model_feature_ctx = {
    true, 1, DSIM_SIGNEL, 0x980000, 0x640000, 7, {true, 0}, {"Android", "Android", ""}, 1, false, false, 0, true,
    0, 0, 29, 29, 10, 0x8000, 0};

namespace {

class ZvVolte : public zvtest::ModemWorldTest {
protected:
    void SetUp() override
    {
        {
            sim::HostAllocScope host;
            sim::memfiles::files().clear();
        }
        ModemWorldTest::SetUp();
    }

    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            ASSERT_TRUE(sim::memfiles::mount("/config"));
            zvtest::startClientOverModem();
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
        return it == sim::memfiles::files().end() ? "<none>" : std::string(it->second.begin(), it->second.end());
    }
    static void setFile(const char *name, const std::string &bytes)
    {
        sim::HostAllocScope host;
        sim::memfiles::files()[name].assign(bytes.begin(), bytes.end());
    }
};

TEST_F(ZvVolte, SwitchReachesTheModemAndIsKept)
{
    auto r = run([&] {
        zorv_volte_init();
        EXPECT_TRUE(zorv_ImsIsSet(0)) << "no file: on";
        EXPECT_EQ(CFW_ImsGetSrvccMode(CFW_SIM_0), 1);
        EXPECT_EQ(file("voltecfg.nv"), "<none>") << "the saved value did not change";
        ASSERT_EQ(zv_volte_set(0, 0), 0u);
        EXPECT_FALSE(zorv_ImsIsSet(0));
        EXPECT_EQ(CFW_ImsGetSrvccMode(CFW_SIM_0), 0);
        EXPECT_EQ(gAtSetting.sim[0].volte, 0);
        EXPECT_EQ(file("voltecfg.nv"), std::string("\x00\x01", 2));
        // The same value again reaches the modem but not the file.
        setFile("voltecfg.nv", std::string("\x00\x07", 2));
        ASSERT_EQ(zv_volte_set(0, 0), 0u);
        EXPECT_EQ(file("voltecfg.nv"), std::string("\x00\x07", 2));
        EXPECT_EQ(zv_volte_set(0, 2), 0x8B000002u);
        EXPECT_EQ(zv_volte_set(1, 1), 0x8B000002u) << "one SIM";
        // Power-on again: the saved switch (off) is applied.
        ASSERT_EQ(CFW_ImsSetVolte(1, 0, CFW_SIM_0), 0u);
        zorv_volte_init();
        EXPECT_FALSE(zorv_ImsIsSet(0));
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(ZvVolte, ListedPlmnTurnsImsOffWithoutTheSavedSwitch)
{
    auto r = run([&] {
        zv_ims_dsiable_plmn_s lists[2] = {};
        lists[0].plmnNum = 2;
        strcpy(lists[0].plmn[0].mcc, "310");
        strcpy(lists[0].plmn[0].mnc, "260");
        strcpy(lists[0].plmn[1].mcc, "001");
        strcpy(lists[0].plmn[1].mnc, "01");
        const zv_ims_plmn_s home = {"001", "01"}, other = {"460", "00"};
        EXPECT_EQ(zv_ims_diable_plmn_handle(0, &home), 0x8B000001u) << "no file";
        setFile("ims_disable_plmn.nv", std::string(reinterpret_cast<const char *>(lists), sizeof lists));
        EXPECT_EQ(zv_ims_diable_plmn_handle(1, &home), 0x8B000002u) << "one SIM";
        EXPECT_EQ(zv_ims_diable_plmn_handle(0, nullptr), 0x8B000002u);
        zorv_volte_init();
        ASSERT_TRUE(zorv_ImsIsSet(0));
        ASSERT_EQ(zv_ims_diable_plmn_handle(0, &home), 0u);
        EXPECT_FALSE(zorv_ImsIsSet(0)) << "listed: off";
        uint8_t saved = 9;
        ASSERT_EQ(zv_volte_get(0, &saved), 0u);
        EXPECT_EQ(saved, 1) << "the saved switch stays on";
        ASSERT_EQ(zv_ims_diable_plmn_handle(0, &other), 0u);
        EXPECT_TRUE(zorv_ImsIsSet(0)) << "not listed: the saved switch again";
    });
    EXPECT_TRUE(r.finished);
}

} // namespace
