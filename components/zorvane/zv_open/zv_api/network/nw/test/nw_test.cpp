// The network family over the real RPC channel, answered by the modem
// model's world: queries, the network thread's change rule, callbacks that
// run outside the list lock, events folded when the queue is full, and the
// network-provided names.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../../../test/zv_open_test_support.h"
#include "cfw_records.h"
#include "cfw_rpc_modem.h"
#include "cfw_uti.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "zorv_at_event.h"
#include "zv_nw.h"

namespace {

namespace modem = sim::modem::rpc;
namespace world = sim::modem::world;

// One callback as it arrived. The id tells which of signal and reg was filled; the other stays
// zero, and reg serves both voice and data registration.
struct Seen {
    uint8_t sim;
    uint32_t id;
    zv_nw_signal_strength_info_s signal;
    zv_nw_common_reg_status_info_s reg;
};
// Filled by recordCb and read by the tests after a sleep that gives the callbacks time to run.
std::vector<Seen> gSeen;

// Copies the payload by value during the call, so the tests need not rely on the pointer
// afterwards. The id must be looked at first, because it decides the payload's type.
void recordCb(uint8_t nSim, uint32_t id, void *payload)
{
    sim::HostAllocScope host;
    Seen s = {};
    s.sim = nSim;
    s.id = id;
    if (id == ZV_NW_EVENT_SIGNAL)
        memcpy(&s.signal, payload, sizeof s.signal);
    if (id == ZV_NW_EVENT_VOICE_REG || id == ZV_NW_EVENT_DATA_REG)
        memcpy(&s.reg, payload, sizeof s.reg);
    gSeen.push_back(s);
}

// Counts from the start of the test and resets nothing, so a test compares totals: 1 after the
// first report, 2 after the next change.
size_t seen(uint32_t id)
{
    sim::HostAllocScope host;
    size_t n = 0;
    for (const Seen &s : gSeen)
        n += s.id == id;
    return n;
}

class ZvNw : public zvtest::ModemWorldTest {
protected:
    void SetUp() override
    {
        // The list outlives a test; without this, counts and indexes such as gSeen[1] would
        // include an earlier test's records.
        gSeen.clear();
        ModemWorldTest::SetUp();
    }

    // Brings the layers up in order: the modem client first, then the network module that asks
    // through it, and then the test's body.
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            zvtest::startClientOverModem();
            // A fatal assertion in the helper only returns from the helper, so the failure has to
            // be checked here to stop the run.
            if (HasFatalFailure())
                return;
            ASSERT_NE(zv_nw_init(), nullptr);
            // Gives the network thread time to start before the body posts events.
            osiThreadSleep(20);
            body();
        });
    }
};

TEST_F(ZvNw, QueriesFollowTheWorld)
{
    zv_nw_reg_status_info_s reg = {};
    zv_nw_signal_strength_info_s sig = {};
    zv_nw_operator_info_s op = {};
    uint8_t csq = 0, csqWeak = 0, csqLost = 0;
    // Codes expected to be zero start at 1 and codes expected to be errors start at 0, so a query
    // that was not made fails its check.
    uint32_t rcReg = 1, rcSig = 1, rcOp = 1, rcLost = 0, rcSim1 = 0, rcNull = 0, rcNitz = 0;
    auto r = run([&] {
        rcReg = zv_nw_get_reg_status(0, &reg);
        rcSig = zv_nw_get_signal_strength(0, &sig);
        zv_nw_get_csq(0, &csq);
        rcOp = zv_nw_get_operator_name(0, &op);
        // The values after the SIM are RSRP, RSRQ, RSSI and SINR. Only the RSSI of -104 enters the
        // CSQ expected below.
        world::setSignal(0, -110, -15, -104, 2);
        zv_nw_get_csq(0, &csqWeak);
        rcSim1 = zv_nw_get_csq(1, &csqLost);
        rcNull = zv_nw_get_csq(0, nullptr);
        zv_nw_nitz_time_info_s nitz;
        // No network time has arrived in this run, so the query must report that instead of
        // filling the structure.
        rcNitz = zv_nw_get_nitz_time_info(&nitz);
        // Comes last because the queries above need a registered SIM.
        world::setRegistration(0, world::Reg::NotRegistered);
        world::networkDetach(0);
        rcLost = zv_nw_get_csq(0, &csqLost);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcReg, 0u);
    EXPECT_EQ(reg.voice_reg.state, ZV_NW_REG_STATE_HOME_NETWORK);
    EXPECT_EQ(reg.voice_reg.lac, 0x1234);
    EXPECT_EQ(reg.voice_reg.cid, 0x0ABCDE01);
    EXPECT_EQ(reg.voice_reg.act, ZV_NW_ACCESS_TECH_E_UTRAN);
    EXPECT_EQ(reg.scell_info.info.lte.pci, 101);
    EXPECT_EQ(rcSig, 0u);
    EXPECT_EQ(sig.rssi, -60);
    EXPECT_EQ(sig.rsrp, -85);
    EXPECT_EQ(sig.rsrq, -9);
    EXPECT_EQ(csq, 26) << "(-60 + 113) / 2";
    EXPECT_EQ(csqWeak, 4) << "(-104 + 113) / 2";
    EXPECT_EQ(rcOp, 0u);
    EXPECT_STREQ(op.mcc, "001");
    EXPECT_STREQ(op.mnc, "01");
    EXPECT_STREQ(op.long_oper_name, "Test Network") << "the modem's table names it";
    EXPECT_EQ(rcSim1, uint32_t(ZV_NW_INVALID_PARAM_ERR)) << "one SIM in this model";
    EXPECT_EQ(rcNull, uint32_t(ZV_NW_MEM_ADDR_NULL_ERR));
    EXPECT_EQ(rcNitz, uint32_t(ZV_NW_NITZ_NOT_UPDATE_ERR));
    EXPECT_EQ(rcLost, uint32_t(ZV_NW_NOT_SEARCHING_ERR));
}

// Codes 0 to 5 map to themselves. The higher ones fold onto them: 6 and 9 become 1, 7 and 10
// become 5, 8 becomes 0 and 11 becomes 4.
TEST(ZvNwMapping, RegistrationCodes)
{
    const std::vector<std::pair<uint8_t, uint8_t>> rows = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5},
                                                            {6, 1}, {7, 5}, {8, 0}, {9, 1}, {10, 5}, {11, 4}};
    std::vector<uint8_t> got;
    auto r = sim::runFirmware([&] {
        for (auto &row : rows) {
            const uint8_t v = zorv_regstatus_kvr2zorv(0, row.first);
            // Only the growth of the test's vector belongs to the host; the conversion above runs
            // as firmware.
            sim::HostAllocScope host;
            got.push_back(v);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].second) << "modem status " << int(rows[i].first);
}

// An event is only a prompt to look: the thread reads the current values and calls back if they
// differ from those last reported. Each step therefore makes one change, or none, and sleeps
// before counting.
TEST_F(ZvNw, CallbacksOnlyOnChange)
{
    size_t afterFirst = 0, afterSame = 0, afterSinr = 0, afterRsrp = 0, regFirst = 0, regSame = 0, regCell = 0;
    // The two start apart, so the final comparison fails if the body stops early.
    size_t afterRemove = 0, beforeRemove = 99;
    uint32_t removeUnknown = 1;
    auto r = run([&] {
        // Null means removal, and removing when nothing is registered still returns 0.
        removeUnknown = zv_nw_register_cb(nullptr);
        ASSERT_EQ(zv_nw_register_cb(recordCb), 0u);
        zv_nw_send_event(ZV_NW_EVENT_SIGNAL, 0, 0, 0);
        osiThreadSleep(50);
        afterFirst = seen(ZV_NW_EVENT_SIGNAL);
        zv_nw_send_event(ZV_NW_EVENT_SIGNAL, 0, 0, 0);
        osiThreadSleep(50);
        afterSame = seen(ZV_NW_EVENT_SIGNAL);
        // No event is posted by hand here or in the next step; the model's own signal report wakes
        // the thread.
        world::setSignal(0, -85, -9, -60, 25); // the SINR alone
        osiThreadSleep(50);
        afterSinr = seen(ZV_NW_EVENT_SIGNAL);
        // RSRP goes from -85 to -95 while RSRQ and RSSI stay, so this value alone causes the
        // second callback.
        world::setSignal(0, -95, -9, -60, 25);
        osiThreadSleep(50);
        afterRsrp = seen(ZV_NW_EVENT_SIGNAL);

        zv_nw_send_event(ZV_NW_EVENT_VOICE_REG, 0, 0, 0);
        osiThreadSleep(50);
        regFirst = seen(ZV_NW_EVENT_VOICE_REG);
        zv_nw_send_event(ZV_NW_EVENT_VOICE_REG, 0, 0, 0);
        zv_nw_send_event(ZV_NW_EVENT_VOICE_REG, 1, 0, 0); // no SIM 1 in this model
        osiThreadSleep(50);
        regSame = seen(ZV_NW_EVENT_VOICE_REG);
        world::Cell cell;
        // The last digit differs from the 0x0ABCDE01 the model starts with, which is enough to
        // count as a change.
        cell.cellId = 0x0ABCDE02;
        world::changeCell(0, cell);
        zv_nw_send_event(ZV_NW_EVENT_VOICE_REG, 0, 0, 0);
        osiThreadSleep(50);
        regCell = seen(ZV_NW_EVENT_VOICE_REG);

        beforeRemove = seen(ZV_NW_EVENT_SIGNAL);
        ASSERT_EQ(zv_nw_register_cb(nullptr), 0u);
        // A change that would be reported if the callback were still registered; without one,
        // silence would prove nothing.
        world::setSignal(0, -70, -9, -50, 25);
        zv_nw_send_event(ZV_NW_EVENT_SIGNAL, 0, 0, 0);
        osiThreadSleep(50);
        afterRemove = seen(ZV_NW_EVENT_SIGNAL);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(removeUnknown, 0u);
    EXPECT_EQ(afterFirst, 1u) << "the first report always comes";
    EXPECT_EQ(afterSame, 1u);
    EXPECT_EQ(afterSinr, 1u) << "the SINR alone is not compared";
    EXPECT_EQ(afterRsrp, 2u);
    // Index 1 is the second signal report, because the registration events are posted only after
    // it.
    EXPECT_EQ(gSeen[1].signal.rsrp, -95);
    EXPECT_EQ(regFirst, 1u);
    EXPECT_EQ(regSame, 1u);
    EXPECT_EQ(regCell, 2u);
    int32_t lastCid = 0;
    // Keeps the cell of the latest voice registration and skips the other records.
    for (const Seen &s : gSeen)
        lastCid = s.id == ZV_NW_EVENT_VOICE_REG ? s.reg.cid : lastCid;
    EXPECT_EQ(lastCid, 0x0ABCDE02) << "the new cell";
    EXPECT_EQ(afterRemove, beforeRemove) << "a removed callback is not called";
}

// A callback that waits for a task which registers a callback of its own:
// with the list lock held across callbacks the two would wait for each
// other until the callback gave up.
osiSemaphore_t *gInCallback;
// Released once the second registration has returned; the callback waits for it.
osiSemaphore_t *gRegistered;
// True when the callback's five-second wait ran out.
bool gWaitedInVain;
void waitingCb(uint8_t, uint32_t id, void *)
{
    // Other events must not take part, or they would signal and wait a second time.
    if (id != ZV_NW_EVENT_SIGNAL)
        return;
    osiSemaphoreRelease(gInCallback);
    gWaitedInVain = !osiSemaphoreTryAcquire(gRegistered, 5000);
}
void otherCb(uint8_t, uint32_t, void *) {}
// Waits until the callback is really running before it registers, so the registration falls inside
// the callback.
void registeringTask(void *)
{
    osiSemaphoreAcquire(gInCallback);
    zv_nw_register_cb(otherCb);
    osiSemaphoreRelease(gRegistered);
    osiThreadExit();
}

TEST_F(ZvNw, ACallbackMayWaitForARegisteringTask)
{
    bool waitedInVain = true;
    auto r = run([&] {
        // Both semaphores start empty and exist before the callback and the task that use them.
        gInCallback = osiSemaphoreCreate(1, 0);
        gRegistered = osiSemaphoreCreate(1, 0);
        // Set to true first, so a callback that never runs counts as a failure.
        gWaitedInVain = true;
        ASSERT_EQ(zv_nw_register_cb(waitingCb), 0u);
        ASSERT_NE(osiThreadCreate("registering", registeringTask, nullptr, 20, 4096, 4), nullptr);
        zv_nw_send_event(ZV_NW_EVENT_SIGNAL, 0, 0, 0);
        // Longer than the callback's limit of 5000 ms, so the result is settled whether or not the
        // wait succeeded.
        osiThreadSleep(6000);
        waitedInVain = gWaitedInVain;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(waitedInVain) << "the registration went ahead while the callback ran";
}

// Events carry no signal level, so a refused one loses nothing as long as the thread still looks
// again later. It then reads -105, and the -100 in between is never reported.
TEST_F(ZvNw, AFullQueueFoldsChangesInsteadOfLosingThem)
{
    uint32_t dropped = 0;
    size_t signals = 0;
    int lastRsrp = 0;
    auto r = run([&] {
        ASSERT_EQ(zv_nw_register_cb(recordCb), 0u);
        // Delivers the first report, -85, before the queue is filled, so that the later reports
        // can be counted against it.
        zv_nw_send_event(ZV_NW_EVENT_SIGNAL, 0, 0, 0);
        osiThreadSleep(50);
        // The thread does not run while this one posts: the queue of 20 fills.
        osiThreadSetPriority(osiThreadCurrent(), 30);
        // Nineteen fillers leave one place of the twenty, which the first signal event below
        // takes.
        for (int i = 0; i < 19; i++)
            zv_nw_send_event(0x86000005u, 0, 0, 0); // unknown ids, ignored by the thread
        world::setSignal(0, -100, -9, -60, 25);
        const bool queued = zv_nw_send_event(ZV_NW_EVENT_SIGNAL, 0, 0, 0);
        EXPECT_TRUE(queued);
        world::setSignal(0, -105, -9, -60, 25);
        EXPECT_FALSE(zv_nw_send_event(ZV_NW_EVENT_SIGNAL, 0, 0, 0)) << "the queue is full";
        // Read before the thread gets to run again.
        dropped = zv_nw_dropped_events;
        // Back at the lower priority, the sleep lets the thread empty the queue.
        osiThreadSetPriority(osiThreadCurrent(), 24);
        osiThreadSleep(200);
        sim::HostAllocScope host;
        for (const Seen &s : gSeen) {
            if (s.id == ZV_NW_EVENT_SIGNAL) {
                signals++;
                lastRsrp = s.signal.rsrp;
            }
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_GE(dropped, 1u);
    EXPECT_EQ(lastRsrp, -105) << "the refused change was reported all the same";
    EXPECT_EQ(signals, 2u) << "-85 first, then the latest value once";
}

// A network-information record with the two names packed in the GSM
// default alphabet after their coding octet.
CFW_NW_NETWORK_INFO namesRecord(const char *fullName, const char *shortName)
{
    // Packs seven bits per character, lowest bits first, and returns the length with the coding
    // octet. "RNet" has 28 bits: four octets with 4 spare bits, so the coding octet is 0x84 and
    // the length 5.
    auto pack = [](const char *text, uint8_t *out) {
        const size_t n = strlen(text);
        uint32_t acc = 0;
        int bits = 0;
        // Index 0 is left for the coding octet, which is written last because the spare bits are
        // known only at the end.
        size_t o = 1;
        for (size_t i = 0; i < n; i++) {
            acc |= uint32_t(text[i] & 0x7F) << bits;
            bits += 7;
            while (bits >= 8) {
                out[o++] = uint8_t(acc);
                acc >>= 8;
                bits -= 8;
            }
        }
        if (bits > 0)
            out[o++] = uint8_t(acc);
        out[0] = uint8_t(0x80 | ((8 - bits) % 8)); // default alphabet, spare bits
        return uint8_t(o);
    };
    CFW_NW_NETWORK_INFO info = {};
    info.nNwkFullNameLen = pack(fullName, info.nNwkNames);
    // The second name starts right behind the first, so the first length must be set before this
    // line: "Radio Net" takes 9 octets and "RNet" starts at offset 9.
    info.nNwkShortNameLen = pack(shortName, info.nNwkNames + info.nNwkFullNameLen);
    return info;
}

TEST_F(ZvNw, NetworkNamesAreCheckedAndCopied)
{
    zv_nw_operator_info_s op = {};
    bool damagedKept = true;
    auto r = run([&] {
        CFW_NW_NETWORK_INFO good = namesRecord("Radio Net", "RNet");
        // The handler is called directly, as if the modem's indication had just arrived.
        zorv_nw_oper_name_handler(0, &good);
        zv_nw_get_operator_name(0, &op);
        // Lengths that run past the record's array: refused, the names stay.
        CFW_NW_NETWORK_INFO damaged = namesRecord("Evil", "Ev");
        damaged.nNwkFullNameLen = 200;
        damaged.nNwkShortNameLen = 100;
        zorv_nw_oper_name_handler(0, &damaged);
        char *name = zorv_nw_get_nwk_opername(0, 0);
        // True means failure, despite the name: the stored name is gone or is no longer the
        // earlier one.
        damagedKept = name == nullptr || strcmp(name, "Radio Net") != 0;
        // The name is handed over as heap memory that the caller frees; null is allowed here.
        free(name);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_STREQ(op.long_oper_name, "Radio Net") << "the network's names come first";
    EXPECT_STREQ(op.short_oper_name, "RNet");
    EXPECT_FALSE(damagedKept) << "a record with impossible lengths changed nothing";
}

TEST_F(ZvNw, NetworkTimeFromTheNetwork)
{
    zv_nw_nitz_time_info_s t = {};
    uint32_t rc = 1;
    size_t nitzCallbacks = 0;
    auto r = run([&] {
        ASSERT_EQ(zv_nw_register_cb(recordCb), 0u);
        CFW_NW_NETWORK_INFO info = {};
        // 2024-03-05 12:34:56 UTC in swapped BCD, zone +32 quarter hours.
        const uint8_t universal[7] = {0x42, 0x30, 0x50, 0x21, 0x43, 0x65, 0x23};
        // Each octet holds its digits swapped: 0x42 is 24, 0x30 is 03, and 0x23 is 32 quarter
        // hours, or eight hours.
        memcpy(info.nUniversalTimeZone, universal, 7);
        info.nUniversalTimeZoneLen = 7;
        zorv_nw_nitz_ind_handler(0, &info);
        // The callback comes from the network thread, so it needs time to run before it is
        // counted.
        osiThreadSleep(50);
        rc = zv_nw_get_nitz_time_info(&t);
        nitzCallbacks = seen(ZV_NW_EVENT_NITZ);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, 0u);
    // This is 12:34:56 UTC itself: the eight hours of the zone are not added, and the text below
    // shows the zone separately.
    EXPECT_EQ(t.abs_time, 1709642096);
    EXPECT_STREQ(t.nitz_time, "24/03/05 12:34:56 +32 0");
    EXPECT_EQ(nitzCallbacks, 1u);
}

} // namespace
