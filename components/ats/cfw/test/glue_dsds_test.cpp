// The modem glue on a dual-SIM dual-standby model with push-to-talk: which
// SIM is the master card as the cards come up and go, and the second SIM's
// radio at the modem's start, which waits for its slot's own IMEI.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_modem.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"
#include "zv_common.h"

extern "C" const zv_model_feature_ctx_s zv_model_feature_ctx = {
    false, 2, DSIM_DSDS, 0x980000, 0x640000, 7, {true, 0}, {"Android", "Android", ""}, 1, false, false, 0, true,
    0, 0, 29, 29, 10, 0x8000, 0};

namespace {

using namespace attest;
namespace modem = sim::modem::rpc;

std::vector<std::string> *gCalls;

void note(const std::string &call)
{
    sim::HostAllocScope host;
    gCalls->push_back(call);
}

class GlueDsds : public ModemWorldAt {
protected:
    // The modem's radio switches as start-up stage 4 makes them.
    void start() override
    {
        {
            sim::HostAllocScope host;
            modem::cfw::calls().CFW_CfgNwSetFM = [](CFW_COMM_MODE mode, CFW_SIM_ID sim) -> uint32_t {
                if (gCalls != nullptr)
                    note("fm " + std::to_string(mode) + " sim" + std::to_string(sim));
                return 0;
            };
        }
        ModemWorldAt::start();
    }
};

struct Case {
    const char *name;
    uint8_t savedMaster;                  // poc_user_sim: 0 or 1, above 1 none saved
    std::vector<std::pair<uint8_t, uint8_t>> events; // (SIM, phase) in order
    int master;                           // the master card at the end
    std::vector<std::string> calls;       // to the modem, in order
};

TEST_F(GlueDsds, PushToTalkMasterCardFollowsTheCards)
{
    const std::vector<Case> cases = {
        {"no saved choice: the first card up", 255,
         {{1, EV_CFW_INIT_IND_PHASE_SIM_CARD}, {0, EV_CFW_INIT_IND_PHASE_SIM_CARD}},
         1,
         {"poc sim1", "attach sim1"}},
        {"the saved SIM 1, whichever card comes first", 1,
         {{0, EV_CFW_INIT_IND_PHASE_SIM_CARD}, {1, EV_CFW_INIT_IND_PHASE_SIM_CARD}},
         1,
         {"poc sim1", "attach sim1"}},
        {"the saved SIM 1 taken out: SIM 0 takes over, the modem told later", 1,
         {{1, EV_CFW_INIT_IND_PHASE_NO_SIM}},
         0,
         {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> calls;
        gCalls = nullptr;
        int master = -1;
        auto r = run([&] {
            {
                sim::HostAllocScope host;
                modem::cfw::calls().CFW_CfgGetPocEnable = []() -> uint8_t { return 1; };
                modem::cfw::calls().CFW_NwSetPocSimIndex = [](CFW_SIM_ID sim) -> uint32_t {
                    note("poc sim" + std::to_string(sim));
                    return 0;
                };
                modem::cfw::calls().CFW_GetComm = [](CFW_COMM_MODE *mode, CFW_SIM_ID) -> uint32_t {
                    *mode = CFW_ENABLE_COMM;
                    return 0;
                };
                modem::cfw::calls().CFW_AttDetach = [](uint8_t state, uint16_t, uint8_t type, CFW_SIM_ID sim) -> uint32_t {
                    if (state == 1 && type == 1)
                        note("attach sim" + std::to_string(sim));
                    return 0;
                };
            }
            {
                sim::HostAllocScope host;
                gCalls = &calls;
            }
            gAtSetting.poc_user_sim = c.savedMaster;
            gPocMasterCard = CFW_SIM_END;
            for (const auto &e : c.events) {
                const uint32_t flags = e.second == EV_CFW_INIT_IND_PHASE_SIM_CARD ? 0x800 : 0;
                // A card phase counts only for a SIM past its SIM phase.
                gAtCfwCtx.init_status[e.first] = AT_MODULE_INIT_SIM_AUTH_READY;
                modem::sendEvent(EV_CFW_INIT_IND, flags, 0, CFW_EVENT_PARAM3(e.first, e.second, 0));
                take(200);
            }
            master = gPocMasterCard;
        });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_EQ(master, c.master) << c.name;
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// At the modem's start the second SIM's radio stays off, and its level is
// saved as 4, while its slot has no IMEI of its own; the first SIM's radio
// comes on as saved.
TEST_F(GlueDsds, SecondSimWaitsForItsOwnImei)
{
    std::vector<std::string> calls;
    gCalls = &calls;
    int sim1Level = -1;
    auto r = run([&] { sim1Level = gAtSetting.sim[1].flight_mode; });
    gCalls = nullptr;
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(sim1Level, 4);
    const std::vector<std::string> want = {"fm " + std::to_string(CFW_ENABLE_COMM) + " sim0"};
    EXPECT_EQ(calls, want);
}

} // namespace

namespace {

// +ZDSIM on a dual-standby model binds the channel to the SIM it names.
TEST_F(GlueDsds, ZdsimBindsTheChannelToItsSim)
{
    std::string first, set, after, back;
    auto r = run([&] {
        first = exchange("AT+ZDSIM?");
        set = exchange("AT+ZDSIM=1");
        after = exchange("AT+ZDSIM?");
        exchange("AT+ZDSIM=0");
        back = exchange("AT+ZDSIM?");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, okAfter("+ZDSIM: 0"));
    EXPECT_EQ(set, line("OK"));
    EXPECT_EQ(after, okAfter("+ZDSIM: 1"));
    EXPECT_EQ(back, okAfter("+ZDSIM: 0"));
}

} // namespace
