// The home network's names held on the SIM, over the real RPC channel: the
// network thread reads the card's name record once home registration
// begins, keeps the names until home is lost, and reads again when home
// returns; a card that refuses the read leaves no names.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "../../../../test/zv_open_test_support.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "zv_nw.h"

namespace {

namespace world = sim::modem::world;

class ZvNwSimName : public zvtest::ModemWorldTest {
protected:
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            zvtest::startClientOverModem();
            if (HasFatalFailure())
                return;
            osiThreadSleep(20);
            body();
        });
    }

    // The registration as the AT side's handler posts it; then the names
    // once the thread and the card's answer had their time.
    static std::string namesAfter(world::Reg reg)
    {
        world::setRegistration(0, reg);
        zv_nw_send_event(ZV_NW_EVENT_VOICE_REG, 0, 0, 0);
        osiThreadSleep(200);
        char full[ZORV_SIM_OPER_NAME_SIZE] = {}, shortName[ZORV_SIM_OPER_NAME_SIZE] = {};
        const bool hasFull = zorv_nw_get_sim_opername(0, 0, full, sizeof full);
        const bool hasShort = zorv_nw_get_sim_opername(0, 1, shortName, sizeof shortName);
        sim::HostAllocScope host;
        return (hasFull ? std::string(full) : "-") + "/" + (hasShort ? std::string(shortName) : "-");
    }
};

TEST_F(ZvNwSimName, HomeNamesComeFromTheCardUntilHomeIsLost)
{
    std::string first, lost, again, refused, stillNone, afterLoss;
    char small[5] = {};
    bool smallCopy = false;
    auto r = run([&] {
        ASSERT_NE(zv_nw_init(), nullptr);
        first = namesAfter(world::Reg::Home);
        smallCopy = zorv_nw_get_sim_opername(0, 0, small, sizeof small);
        lost = namesAfter(world::Reg::Searching);
        again = namesAfter(world::Reg::Home);
        namesAfter(world::Reg::NotRegistered);
        {
            sim::HostAllocScope host;
            world::Fault f;
            f.kind = world::FaultKind::Error;
            f.errorCode = 0x10080001;
            world::setFault("CFW_SimReadRecordWithLen", f);
        }
        refused = namesAfter(world::Reg::Home);
        {
            sim::HostAllocScope host;
            world::setFault("CFW_SimReadRecordWithLen", world::Fault{});
        }
        // Home again, not lost in between: the card is not read again. (The
        // world's snapshot is the host's memory: made and dropped as such.)
        {
            sim::HostAllocScope host;
            world::changeCell(0, world::snapshot(0).cell);
        }
        stillNone = namesAfter(world::Reg::Home);
        afterLoss = namesAfter(world::Reg::Roaming);
        afterLoss += " " + namesAfter(world::Reg::Home);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, "Test Home Network/TestHome");
    EXPECT_TRUE(smallCopy);
    EXPECT_STREQ(small, "Test") << "cut to the caller's buffer, terminated";
    EXPECT_EQ(lost, "-/-");
    EXPECT_EQ(again, "Test Home Network/TestHome");
    EXPECT_EQ(refused, "-/-");
    EXPECT_EQ(stillNone, "-/-");
    EXPECT_EQ(afterLoss, "-/- Test Home Network/TestHome");
    char out[8];
    EXPECT_FALSE(zorv_nw_get_sim_opername(2, 0, out, sizeof out));
    EXPECT_FALSE(zorv_nw_get_sim_opername(0, 2, out, sizeof out));
}

} // namespace
