// +ZCFG "ims" on a model with VoLTE: the switch reaches the modem's IMS
// service and the saved VoLTE setting, the query shows it with the IMS
// registration, and a bad value or a refused change leaves it as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../ats/test/ats_uart_test_support.h"
#include "cfw_rpc_api.h"
#include "sim_modem_world.h"
#include "vfs.h"
#include "zorv_zcfg.h"
#include "zv_common.h"
#include "zv_volte.h"

// This program is a one-SIM model with VoLTE.
extern "C" const zv_model_feature_ctx_s zv_model_feature_ctx = {
    true, 1, DSIM_SIGNEL, 0x980000, 0x640000, 7, {true, 0}, {"Android", "Android", ""}, 1, false, false, 0, true,
    0, 0, 29, 29, 10, 0x8000, 0};

namespace {

using namespace attest;

class ZcfgIms : public ModemWorldAt {
protected:
    void start() override
    {
        startSettingsAndModem({"/config"});
        if (HasFatalFailure())
            return;
        openUart1Channel();
        if (HasFatalFailure())
            return;
        startNetworkAndAnnounce();
        if (HasFatalFailure())
            return;
        settleWithoutEcho();
    }
};

TEST_F(ZcfgIms, SwitchSetReadBackAndRefusals)
{
    namespace world = sim::modem::world;
    struct Step {
        const char *faultCall; // null: no fault
        const char *typed;
        std::string answer;
    };
    const Step steps[] = {
        {nullptr, "AT+ZCFG=\"ims\",2", line("OK")},
        {nullptr, "AT+ZCFG=\"ims\"", okAfter("+ZCFG: \"ims\",2,0")},
        {nullptr, "AT+ZCFG=\"ims\",1", line("OK")},
        {nullptr, "AT+ZCFG=\"ims\",", okAfter("+ZCFG: \"ims\",1,1")},
        {nullptr, "AT+ZCFG=\"ims\",0", line("ERROR")},
        {nullptr, "AT+ZCFG=\"ims\",3", line("ERROR")},
        {nullptr, "AT+ZCFG=\"ims\",2,1", line("ERROR")},
        {"CFW_ImsSetVolte", "AT+ZCFG=\"ims\",2", cme(50)},
        {nullptr, "AT+ZCFG=\"ims\"", okAfter("+ZCFG: \"ims\",1,1")},
    };
    std::vector<std::string> got;
    uint8_t saved = 0xFF;
    auto r = run([&] {
        for (const Step &step : steps) {
            if (step.faultCall != nullptr)
                world::setFault(step.faultCall, {world::FaultKind::Error, 0x10000003u, 0});
            std::string answer = attest::exchange(step.typed, 2000);
            world::clearFaults();
            sim::HostAllocScope host;
            got.push_back(answer);
        }
        zv_volte_get(0, &saved);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), std::size(steps));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], steps[i].answer) << steps[i].typed;
    EXPECT_EQ(saved, 1) << "the refused change left the saved switch on";
}

} // namespace
