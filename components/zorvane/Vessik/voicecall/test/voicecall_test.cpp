// The image's voice calls on the modem model's world: an incoming call
// reaches the image's callback as a ring with the call's record, read from
// the open API's current-call list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../ats/test/ats_uart_test_support.h"
#include "at_cfg.h"
#include "cfw_uti.h"
#include "sim_modem_world.h"
#include "vessik_voicecall.h"
#include "zorv_at_dispatch.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

// Checks the path of an incoming call from the modem model to the image's callback. The callback
// runs during the simulated run and appends each event with a copy of its record to the vector
// behind gSeen, and the test inspects the first entry afterwards. Copies are needed because the
// layer reuses its call table for later events.
struct Seen {
    uint32_t event;
    Vessik_VoiceCallInfo call;
};
std::vector<Seen> *gSeen;

void onCall(uint8_t, uint32_t event, Vessik_VoiceCallInfo *call)
{
    sim::HostAllocScope host;
    gSeen->push_back({event, *call});
}

class VessikVoiceCall : public ModemWorldAt {
protected:
    void start() override
    {
        ModemWorldAt::start();
        cfwDispatchSetNoWaitThreads(zorv_at_get_engine_id(), nullptr);
    }
};

TEST_F(VessikVoiceCall, RingCarriesTheCallsRecordFromTheCallList)
{
    std::vector<Seen> seen;
    // Must be set before the run, since onCall dereferences it unchecked.
    gSeen = &seen;
    int registered = -1;
    auto r = run([&] {
        Vessik_VoiceCallInitStruct init = {onCall};
        registered = Vessik_VoiceCall_Register(&init);
        EXPECT_TRUE(world::incomingCall(0, "+15550001"));
        take(500);
    });
    gSeen = nullptr;
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(registered, 0);
    // Stops the test here when nothing arrived, because front() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty()) << "no report reached the image";
    const Seen &ring = seen.front();
    EXPECT_EQ(ring.event, uint32_t(VESSIK_VC_RING));
    EXPECT_EQ(ring.call.id, 1);
    EXPECT_EQ(ring.call.dir, 1) << "incoming";
    EXPECT_EQ(ring.call.status, 4u) << "incoming";
    EXPECT_STREQ(ring.call.phone_num, "+15550001");
    EXPECT_EQ(ring.call.num_type, 145);
}

} // namespace
