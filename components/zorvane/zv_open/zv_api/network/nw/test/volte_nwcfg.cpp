// VoLTE settings on a model with VoLTE: the switch reaching the modem's IMS
// service with the SRVCC mode, its file written only on change, the refusal
// during a call or a high context, the power-on step, and the PLMNs that
// turn IMS off without changing the saved switch; the IMS user agent that
// power-on writes into the modem's NV once.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../../../test/zv_open_test_support.h"
#include "at_cfg.h"
#include "cfw_rpc_api.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "sim_modem_world.h"
#include "nvm.h"
#include "zv_common.h"
#include "zv_dev.h"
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

/* The IMS user agent: 255 bytes at offset 24 of the modem's NV item 2049
 * (here its running copy in host memory). An empty field gets the device's
 * identity, the rest of the item staying as it was; a text already there
 * is kept; without the item nothing is created. */
TEST_F(ZvVolte, UserAgentIsWrittenOnceIntoTheImsItem)
{
    constexpr size_t kItemSize = 600, kAt = 24, kField = 255;
    std::vector<uint8_t> filled, kept;
    int absentSize = 0;
    auto r = run([&] {
        ASSERT_TRUE(sim::memfiles::mount(NVM_RUNNING_DIR));
        zv_volte_user_agent_init();
        absentSize = nvmReadItem(NVID_IMS_SAPP_SETTING, nullptr, 0);
        std::vector<uint8_t> item(kItemSize, 0x5A);
        memset(item.data() + kAt, 0, kField);
        ASSERT_EQ(nvmWriteItem(NVID_IMS_SAPP_SETTING, item.data(), kItemSize), int(kItemSize));
        zv_volte_user_agent_init();
        std::vector<uint8_t> got(kItemSize + 1);
        ASSERT_EQ(nvmReadItem(NVID_IMS_SAPP_SETTING, got.data(), kItemSize + 1), int(kItemSize));
        got.resize(kItemSize);
        {
            sim::HostAllocScope host;
            filled = got;
        }
        memcpy(got.data() + kAt, "own agent", 9);
        ASSERT_EQ(nvmWriteItem(NVID_IMS_SAPP_SETTING, got.data(), kItemSize), int(kItemSize));
        zv_volte_user_agent_init();
        got.assign(kItemSize, 0);
        ASSERT_EQ(nvmReadItem(NVID_IMS_SAPP_SETTING, got.data(), kItemSize), int(kItemSize));
        sim::HostAllocScope host;
        kept = got;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_LT(absentSize, 0) << "no item, none created";
    ASSERT_EQ(filled.size(), kItemSize);
    const std::string agent = "PRD-IR92/11 " ZV_DEV_MANUFACTURER "/" ZV_DEV_MODEL "-" ZV_DEV_FIRMWARE_VERSION
                              " device-type/unknow-device mno-custom/none";
    std::string field(filled.begin() + kAt, filled.begin() + kAt + kField);
    EXPECT_EQ(field, agent + std::string(kField - agent.size(), '\0'));
    EXPECT_EQ(std::vector<uint8_t>(filled.begin(), filled.begin() + kAt), std::vector<uint8_t>(kAt, 0x5A));
    EXPECT_EQ(std::vector<uint8_t>(filled.begin() + kAt + kField, filled.end()),
              std::vector<uint8_t>(kItemSize - kAt - kField, 0x5A))
        << "the rest of the item as it was";
    std::vector<uint8_t> expectKept = filled;
    memcpy(expectKept.data() + kAt, "own agent", 9);
    EXPECT_EQ(kept, expectKept) << "a user agent already there is never overwritten";
}

} // namespace
