/* The AT engine thread "ZUTIHandle": the order in which an event is offered
 * to one-shot handlers, transaction callbacks and hub handlers, the silent
 * application ids, deferred frees, and "ZMsgProcess". Modem UTIs come from
 * the modem model through the real RPC channel. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../rpc/test/rpc_test_support.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_modem.h"
#include "cfw_uti.h"
#include "../../../diag/test/diag_frames.h"
#include "at_cfg.h"
#include "diag.h"
#include "sim_debug_port.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zv_log.h"
#include "zv_nw.h"

namespace {

namespace modem = sim::modem::rpc;

/* Who took each event, in order. */
std::vector<std::string> gTaken;

void take(const char *who)
{
    sim::HostAllocScope host;
    gTaken.emplace_back(who);
}

void hubHandler(const osiEvent_t *) { take("hub"); }
void otherHubHandler(const osiEvent_t *) { take("hub2"); }
void oneShot(void *, const osiEvent_t *) { take("oneshot"); }
void utiCallback(void *, const osiEvent_t *) { take("uti"); }

/* A handler that defers a block; the engine must free it after the event. */
void deferringHandler(const osiEvent_t *)
{
    void *block = osiMalloc(64);
    atMemFreeLater(block);
    atMemFreeLater(block); // handed over twice: freed once
    take("defer");
}

void post(uint32_t id, uint32_t p1 = 0, uint32_t p2 = 0, uint16_t uti = 0)
{
    const osiEvent_t ev = {id, p1, p2, CFW_EVENT_PARAM3(0, 0, uti)};
    osiEventSend(atEngineGetThreadId(), &ev);
    osiThreadSleep(20);
}

class AtEvent : public ::testing::Test {
protected:
    void SetUp() override
    {
        gTaken.clear();
    }
    void TearDown() override
    {
        modem::cfw::calls() = {};
        modem::setCallHook(nullptr);
    }

    /* Boots with the modem answering UTIs and the AT event threads up. */
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            ASSERT_TRUE(rpctest::startModem());
            {
                sim::HostAllocScope host;
                modem::cfw::calls().CFW_GetFreeUTI = [n = uint8_t(0)](uint32_t, uint8_t *uti) mutable {
                    *uti = ++n;
                    return 0u;
                };
            }
            CFW_RpcInit();
            ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
            zorv_msg_process_init();
            osiThreadSleep(20);
            body();
        });
    }
};

TEST_F(AtEvent, OneShotBeforeHubThenHub)
{
    bool registered = false;
    auto r = run([&] {
        registered = atEventRegister(700, hubHandler) && atSetPendingIdCmd(nullptr, 700, oneShot);
        post(700);
        post(700);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(registered);
    EXPECT_EQ(gTaken, (std::vector<std::string>{"oneshot", "hub"}));
}

TEST_F(AtEvent, UnsetOneShotLeavesHub)
{
    bool unset = false, unsetAgain = true;
    auto r = run([&] {
        atEventRegister(701, hubHandler);
        zorv_SetPendingIdCmd_via_atEngine(nullptr, 701, oneShot);
        unset = zorv_UnsetPendingIdCmd_via_atEngine(701);
        unsetAgain = zorv_UnsetPendingIdCmd_via_atEngine(701);
        post(701);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(unset);
    EXPECT_FALSE(unsetAgain);
    EXPECT_EQ(gTaken, (std::vector<std::string>{"hub"}));
}

// A command that ended drops every one-shot wait it left, and no other's.
TEST_F(AtEvent, UnsetOneShotsOfAContextLeavesTheOthers)
{
    int removed = -1, removedNull = -1;
    auto r = run([&] {
        int mine = 0, theirs = 0;
        atEventRegister(702, hubHandler);
        atEventRegister(703, hubHandler);
        atEventRegister(704, otherHubHandler);
        zorv_SetPendingIdCmd_via_atEngine(&mine, 702, oneShot);
        zorv_SetPendingIdCmd_via_atEngine(&theirs, 704, oneShot);
        zorv_SetPendingIdCmd_via_atEngine(&mine, 703, oneShot);
        removedNull = zorv_UnsetPendingIdsOf_via_atEngine(nullptr);
        removed = zorv_UnsetPendingIdsOf_via_atEngine(&mine);
        post(702);
        post(703);
        post(704);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(removedNull, 0);
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(gTaken, (std::vector<std::string>{"hub", "hub", "oneshot"}));
}

TEST_F(AtEvent, IndicationIsNotTakenByTransactionCallback)
{
    auto r = run([&] {
        atEventRegister(EV_CFW_SRV_STATUS_IND, hubHandler);
        atEventRegister(720, otherHubHandler);
        const uint16_t uti = cfwRequestUTIEx(utiCallback, nullptr, atEngineGetThreadId(), true);
        post(5002, 0, 0, uti); // an indication with a matching UTI: the hub's
        post(720, 0, 0, uti);  // the answer: the transaction's callback
        post(720, 0, 0, uti);  // the registration is gone: the hub's
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(gTaken, (std::vector<std::string>{"hub", "uti", "hub2"}));
}

TEST_F(AtEvent, ApplicationIdsAreTakenSilently)
{
    rpctest::TraceCapture trace;
    bool quietApp = false, loudOther = false;
    auto r = run([&] {
        trace.attach();
        post(11005, 1, 2);
        {
            sim::HostAllocScope host;
            quietApp = trace.contains("get event: 0x00002afd/0x00000001/0x00000002") &&
                       !trace.contains("unregistered event");
        }
        post(12345);
        sim::HostAllocScope host;
        loudOther = trace.contains("unregistered event");
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(quietApp) << trace.all();
    EXPECT_TRUE(loudOther);
}

TEST_F(AtEvent, DeferredBlocksAreFreedAfterTheEvent)
{
    uint32_t waiting = 99, peak = 0;
    auto r = run([&] {
        atEventRegister(702, deferringHandler);
        post(702);
        waiting = gAtEngine.mem_recycler->count;
        peak = gAtEngine.mem_recycler->max_count;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(gTaken, (std::vector<std::string>{"defer"}));
    EXPECT_EQ(waiting, 0u);
    EXPECT_EQ(peak, 1u) << "a block handed over twice waits once";
}

TEST_F(AtEvent, BatchRegistrationAndEngineCallback)
{
    bool batch = false;
    auto r = run([&] {
        batch = atEventsRegister(703, hubHandler, 704, otherHubHandler, 0);
        post(704);
        post(703);
        atEngineCallback([](void *) { take("callback"); }, nullptr);
        osiThreadSleep(20);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(batch);
    EXPECT_EQ(gTaken, (std::vector<std::string>{"hub2", "hub", "callback"}));
}

TEST_F(AtEvent, MsgProcessSavesCountersOfTheSim)
{
    {
        sim::HostAllocScope host;
        sim::memfiles::files().clear();
    }
    auto r = run([&] {
        ASSERT_TRUE(sim::memfiles::mount("/config"));
        ASSERT_EQ(zv_nw_increase_data_count(0x01, 100, 7), 0u);
        zorv_msg_handle_sendevent(ZORV_MSG_SAVE_DATA_COUNT, 0x100, 0); // the SIM is the low byte
        zorv_msg_handle_sendevent(99, 0, 0);
        osiThreadSleep(20);
    });
    ASSERT_TRUE(r.finished);
    sim::HostAllocScope host;
    const auto &file = sim::memfiles::files()["datacnt.nv"];
    ASSERT_EQ(file.size(), 256u);
    EXPECT_EQ(file[0], 100);
    EXPECT_EQ(file[8], 7);
}

/* The maker's records of the event side are written only while its trace
 * switch is on; a traffic notice posted before "ZMsgProcess" exists is no
 * failure to trace (the packet path posts one for every packet). */
std::vector<std::string> gRecords;

void keepRecord(unsigned, const char *text)
{
    sim::HostAllocScope host;
    gRecords.emplace_back(text);
}

size_t recordsWith(const char *what)
{
    sim::HostAllocScope host;
    size_t n = 0;
    for (const auto &text : gRecords)
        n += text.find(what) != std::string::npos;
    return n;
}

TEST_F(AtEvent, MakerRecordsFollowTheTraceSwitch)
{
    struct Case {
        uint8_t trace_switch;
        size_t records;
    };
    for (const Case c : {Case{ZV_LOG_ALLOW_PUT, 1}, Case{ZV_LOG_NOT_ALLOW_PUT, 0}}) {
        gRecords.clear();
        auto r = run([&] {
            zv_zorv_trace_enable(c.trace_switch);
            osiTraceSetSink(keepRecord);
            zorv_msg_handle_sendevent(99, 0, 0); // no such message: traced by ZMsgProcess
            osiThreadSleep(20);
            osiTraceSetSink(nullptr);
            zv_zorv_trace_enable(ZV_LOG_ALLOW_PUT);
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(recordsWith("unknown msg"), c.records) << "switch " << int(c.trace_switch);
    }
}

TEST(AtEventMsgProcess, NoticeBeforeTheThreadExistsIsNotTraced)
{
    gRecords.clear();
    auto r = sim::runFirmware([&] {
        osiTraceSetSink(keepRecord);
        for (int n = 0; n < 3; n++)
            zorv_msg_handle_sendevent(ZORV_MSG_NETLIGHT_TRANSMIT, 0, 0);
        osiTraceSetSink(nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(recordsWith("send msg"), 0u);
}

/* The AT channel on the first UART exists after start-up, except in the
 * production-test boots, which talk over the diag port only. */
TEST(AtDeviceInit, UartChannelOnlyOutsideProductionBoots)
{
    struct Row {
        osiBootMode_t mode;
        bool channel;
    };
    const std::vector<Row> rows = {
        {OSI_BOOTMODE_NORMAL, true},
        {OSI_BOOTMODE_BBAT, false},
        {OSI_BOOTMODE_CALIB_POST, false},
    };
    std::vector<bool> got;
    for (const Row &row : rows) {
        bool channel = false;
        auto r = sim::runFirmware([&] {
            osiSetBootMode(row.mode);
            zv_uart_init();
            zorv_at_device_init();
            channel = zorv_get_dispatch_by_dev(DEV_UART1) != nullptr;
        });
        got.push_back(r.finished && channel);
    }
    for (size_t i = 0; i < rows.size(); i++)
        EXPECT_EQ(got[i], rows[i].channel) << "boot mode " << std::hex << rows[i].mode;
}

#ifdef SIM_SANITIZE
constexpr bool kHeapIsMeasured = false; // the C library's allocator serves the heap
#else
constexpr bool kHeapIsMeasured = true;
#endif

uint32_t heapAvailable()
{
    osiMemPoolStat_t stat = {};
    osiMemPoolStat(nullptr, &stat);
    return stat.avail_size;
}

// New-SMS indications carry two heap blocks; with no handler for them on
// ZUTIHandle they must not stay behind.
TEST_F(AtEvent, UnhandledModemEventsLeaveTheHeapAsItWas)
{
    if (!kHeapIsMeasured)
        GTEST_SKIP() << "the sanitizer owns malloc: the firmware heap is not used";
    constexpr int kEvents = 100;
    uint8_t sms[256] = {}, extra[8] = {};
    uint32_t before = 0, after = 0;
    auto r = run([&] {
        atEventRegister(EV_CFW_SRV_STATUS_IND, hubHandler);
        // Events reach ZUTIHandle in order: the hub's event after each batch
        // says the batch is done.
        auto batch = [&](int n, size_t taken) {
            for (int i = 0; i < n; i++)
                modem::cfw::sendEvent_EV_CFW_NEW_SMS_IND(0, 1, CFW_EVENT_PARAM3(0, 0, 0), sms, extra);
            modem::sendEvent(EV_CFW_SRV_STATUS_IND, 0, 0, 0);
            return rpctest::waitFor([taken] { return gTaken.size() == taken; });
        };
        ASSERT_TRUE(batch(1, 1));
        before = heapAvailable();
        ASSERT_TRUE(batch(kEvents, 2));
        after = heapAvailable();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(after, before) << (before - after) << " bytes lost";
}

} // namespace

namespace {

/* Outside a normal boot the PC tool's AT channel runs over the diag port:
 * its line goes out as a type-155 packet and the answer comes back in
 * type-156 packets; the calibration boots answer without echo. In a
 * normal boot no channel listens and the packet gets the bare head of an
 * unknown command. */
TEST(AtDiagChannel, AtLinesOverDiagOutsideTheNormalBoot)
{
    using diagtest::Bytes;
    struct Row {
        osiBootMode_t mode;
        bool channel;
        std::string answer; // the payloads of the type-156 packets
    };
    const std::vector<Row> rows = {
        {OSI_BOOTMODE_NORMAL, false, ""},
        {OSI_BOOTMODE_CALIB, true, "\r\nOK\r\n"},
        {OSI_BOOTMODE_BBAT, true, "\r\nOK\r\n"},
        {OSI_BOOTMODE_PSM_RESTORE, true, "AT\r\r\nOK\r\n"},
    };
    for (const Row &row : rows) {
        bool channel = false, bareHead = false;
        std::string answer;
        auto r = sim::runFirmware([&] {
            osiSetBootMode(row.mode);
            sim::MemDebugPort port{"USL2", 0x602};
            diagInit(port.port());
            port.takeSent();
            ASSERT_TRUE(rpctest::startModem());
            CFW_RpcInit();
            ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
            atCfgInit();
            zorv_msg_process_init();
            zorv_at_engine_init();
            osiThreadSleep(20);
            channel = zorv_get_dispatch_by_dev(DEV_USB_DIAG) != nullptr;
            const char line[] = "AT\r";
            port.receive(diagtest::hdlc(diagtest::packet(155, 0, Bytes(line, line + 3), 42)));
            osiThreadSleep(200);
            for (const Bytes &f : port.takeSent()) {
                const Bytes p = diagtest::unframe(f);
                sim::HostAllocScope host;
                if (p.size() >= 8 && p[6] == 156)
                    answer.append(p.begin() + 8, p.end());
                if (p == diagtest::packet(155, 0, {}, 42))
                    bareHead = true;
            }
            port.receive({});
        });
        ASSERT_TRUE(r.finished) << std::hex << row.mode;
        EXPECT_FALSE(r.panicked);
        EXPECT_EQ(channel, row.channel) << std::hex << row.mode;
        EXPECT_EQ(answer, row.answer) << std::hex << row.mode;
        EXPECT_EQ(bareHead, !row.channel) << std::hex << row.mode;
    }
}

} // namespace
