// Late answers handed over to ZV_ATC while its event queue is full: a
// handler holds the thread and other senders fill the queue meanwhile. The
// answer must still end its command once ZV_ATC goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "at_cfg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zv_uart.h"

namespace {

constexpr uint32_t kURT1 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('1') << 24;

zorv_at_live_setting_t gSet;
zv_dispatch *gAsyncEngine;
osiSemaphore_t *gGate;

void provider(zv_dispatch *, zorv_at_live_setting_t *out) { *out = gSet; }
void handleOk(zv_at_cmd_t *cmd) { atCmdRespOK(cmd->engine); }
// Answers later, from another thread (the test body).
void handleAsync(zv_at_cmd_t *cmd) { gAsyncEngine = cmd->engine; }

const zv_at_desc_t kAppRows[] = {{"+TOK", handleOk, 0}, {"+TASYNC", handleAsync, 0}};

zv_dispatch *startEngine() {
    gSet = zorv_at_live_setting_t{13, 10, 8, 0, 1, 0, 1};
    gAsyncEngine = nullptr;
    gAtSetting.ipr = 115200;
    gAtSetting.icf_format = AT_DEVICE_FORMAT_8N1;
    gAtSetting.icf_parity = 0;
    gAtSetting.ifc_rx = 0;
    gAtSetting.ifc_tx = 0;
    zorv_at_set_setting_provider(provider);
    zorv_app_at_add(kAppRows, sizeof(kAppRows) / sizeof(kAppRows[0]));
    zv_uart_init();
    zorv_at_engine_init();
    EXPECT_TRUE(atEngineCreateUartChannel(kURT1));
    return zorv_get_dispatch_by_dev(DEV_UART1);
}

std::string exchange(const std::string &in, unsigned ms = 100) {
    sim::uartTakeTx(0);
    sim::uartInject(0, in.data(), in.size());
    osiThreadSleep(ms);
    return sim::uartTakeTx(0);
}

// Holds ZV_ATC in a worker call until releaseAtc, then fills its event queue
// with events it ignores; returns how many were queued.
int holdAndFillAtc() {
    gGate = osiSemaphoreCreate(1, 0);
    zorv_at_worker_call(nullptr, [](void *) { osiSemaphoreAcquire(gGate); }, nullptr);
    osiThreadSleep(10);
    osiEvent_t ev{};
    ev.id = ZORV_AT_EV_IGNORED;
    int queued = 0;
    while (osiEventTrySend(zorv_at_get_engine_id(), &ev, 0))
        queued++;
    return queued;
}

void releaseAtc() { osiSemaphoreRelease(gGate); }

} // namespace

// Both ways a late answer reaches ZV_ATC: a final result given off ZV_ATC,
// and an answer handed over by a waiter that writes it there.
TEST(AtHandover, LateAnswerOutlastsAFullAtQueue) {
    struct Case {
        const char *name;
        void (*answer)();
        std::string heard;
    };
    const std::vector<Case> cases = {
        {"final result from another thread", [] { atCmdRespOK(gAsyncEngine); }, "\r\nOK\r\n"},
        {"answer handed over to ZV_ATC",
         [] {
             EXPECT_TRUE(zorv_at_post_to_engine([](void *) { atCmdRespCmeError(gAsyncEngine, 3); }, nullptr));
         },
         "\r\n+CME ERROR: 3\r\n"},
    };
    struct Seen {
        int queued;
        std::string whileHeld, heard, next;
        bool parsingWhileHeld, parsingAfter;
    };
    std::vector<Seen> seen;
    auto r = sim::runFirmware([&] {
        startEngine();
        for (const Case &c : cases) {
            Seen s{};
            EXPECT_EQ(exchange("AT+TASYNC\r"), "");
            s.queued = holdAndFillAtc();
            c.answer();
            // Long enough for any sender that waits for room to give up.
            osiThreadSleep(3000);
            s.whileHeld = sim::uartTakeTx(0);
            s.parsingWhileHeld = zorv_atc_is_parsing(gAsyncEngine);
            releaseAtc();
            osiThreadSleep(1000);
            s.heard = sim::uartTakeTx(0);
            s.parsingAfter = zorv_atc_is_parsing(gAsyncEngine);
            s.next = exchange("AT+TOK\r");
            osiSemaphoreDelete(gGate);
            sim::HostAllocScope host;
            seen.push_back(s);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_GE(seen[i].queued, 90) << "the queue was filled";
        EXPECT_EQ(seen[i].whileHeld, "");
        EXPECT_TRUE(seen[i].parsingWhileHeld);
        EXPECT_EQ(seen[i].heard, cases[i].heard);
        EXPECT_FALSE(seen[i].parsingAfter) << "the command ended with its answer";
        EXPECT_EQ(seen[i].next, "\r\nOK\r\n") << "the channel goes on";
    }
}
