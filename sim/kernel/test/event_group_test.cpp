// The kernel's event groups on the virtual clock: waits for any or all bits,
// clear on exit, time-outs, the rendezvous, deletion under waiters.
#include <gtest/gtest.h>

#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "sim_harness.h"
#include "task.h"

namespace {

struct Waiter {
    EventGroupHandle_t group;
    EventBits_t wanted;
    BaseType_t clear;
    BaseType_t all;
    TickType_t ticks;
    EventBits_t got = 0xDEAD;
    TickType_t at = 0;
    bool done = false;
};

void waitTask(void *arg)
{
    auto *w = static_cast<Waiter *>(arg);
    w->got = xEventGroupWaitBits(w->group, w->wanted, w->clear, w->all, w->ticks);
    w->at = xTaskGetTickCount();
    w->done = true;
    vTaskDelete(nullptr);
}

// One waiter per row against one group; the main task sets bits at ticks 5
// and 10. Each waiter reports the bits that released it and when.
TEST(SimKernelEventGroup, WaitAnyAllClearAndTimeout)
{
    struct Row {
        const char *what;
        EventBits_t wanted;
        BaseType_t clear;
        BaseType_t all;
        TickType_t ticks;
        EventBits_t expectGot;
        TickType_t expectAt;
    };
    // Tick 5 sets 0x1, tick 10 sets 0x2; 0x4 is never set.
    const std::vector<Row> rows = {
        {"any of 1|4", 0x5, pdFALSE, pdFALSE, portMAX_DELAY, 0x1, 5},
        {"all of 1|2", 0x3, pdFALSE, pdTRUE, portMAX_DELAY, 0x3, 10},
        {"all of 1|4 times out", 0x5, pdFALSE, pdTRUE, 20, 0x3, 20},
        {"any of 4 times out at once", 0x4, pdFALSE, pdFALSE, 0, 0x0, 0},
    };
    std::vector<Waiter> waiters(rows.size());
    EventBits_t after = 0;
    TickType_t base = 0;
    auto r = sim::runFirmware([&] {
        base = xTaskGetTickCount();
        const UBaseType_t better = uxTaskPriorityGet(nullptr) + 1;
        EventGroupHandle_t g = xEventGroupCreate();
        ASSERT_NE(g, nullptr);
        for (size_t i = 0; i < rows.size(); i++) {
            waiters[i] = {g, rows[i].wanted, rows[i].clear, rows[i].all, rows[i].ticks};
            ASSERT_EQ(xTaskCreate(waitTask, "waiter", 512, &waiters[i], better, nullptr), pdPASS);
        }
        vTaskDelay(5);
        xEventGroupSetBits(g, 0x1);
        vTaskDelay(5);
        xEventGroupSetBits(g, 0x2);
        vTaskDelay(20);
        after = xEventGroupGetBits(g);
        vEventGroupDelete(g);
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++) {
        EXPECT_TRUE(waiters[i].done) << rows[i].what;
        EXPECT_EQ(waiters[i].got, rows[i].expectGot) << rows[i].what;
        EXPECT_EQ(waiters[i].at - base, rows[i].expectAt) << rows[i].what;
    }
    EXPECT_EQ(after, 0x3u);
}

// Clear on exit: the bits a set releases a waiter with are reported to it
// even though they are gone from the group by the time it runs; the set
// answers the bits after the clear; a second waiter for the same bit that
// was released by the same set also sees them.
TEST(SimKernelEventGroup, ClearOnExitAfterTheRelease)
{
    Waiter a, b, later;
    EventBits_t setAnswer = 0xDEAD, clearAnswer = 0xDEAD, final = 0xDEAD;
    auto r = sim::runFirmware([&] {
        const UBaseType_t better = uxTaskPriorityGet(nullptr) + 1;
        EventGroupHandle_t g = xEventGroupCreate();
        a = {g, 0x10, pdTRUE, pdFALSE, portMAX_DELAY};
        b = {g, 0x30, pdFALSE, pdFALSE, portMAX_DELAY};
        ASSERT_EQ(xTaskCreate(waitTask, "a", 512, &a, better, nullptr), pdPASS);
        ASSERT_EQ(xTaskCreate(waitTask, "b", 512, &b, better, nullptr), pdPASS);
        vTaskDelay(1);
        // Lower priority than the waiters: they run inside the set.
        setAnswer = xEventGroupSetBits(g, 0x11);
        clearAnswer = xEventGroupClearBits(g, 0x1);
        later = {g, 0x10, pdFALSE, pdFALSE, 3};
        ASSERT_EQ(xTaskCreate(waitTask, "later", 512, &later, better, nullptr), pdPASS);
        vTaskDelay(5);
        final = xEventGroupGetBits(g);
        vEventGroupDelete(g);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(a.got, 0x11u);
    EXPECT_EQ(b.got, 0x11u);
    EXPECT_EQ(setAnswer, 0x01u);
    EXPECT_EQ(clearAnswer, 0x01u);
    EXPECT_EQ(later.got, 0x0u) << "0x10 was cleared on a's exit";
    EXPECT_EQ(final, 0x0u);
}

struct Party {
    EventGroupHandle_t group;
    EventBits_t mine;
    TickType_t delay;
    EventBits_t got = 0xDEAD;
    TickType_t at = 0;
};

void partyTask(void *arg)
{
    auto *p = static_cast<Party *>(arg);
    vTaskDelay(p->delay);
    p->got = xEventGroupSync(p->group, p->mine, 0x7, portMAX_DELAY);
    p->at = xTaskGetTickCount();
    vTaskDelete(nullptr);
}

// Three tasks meet: all leave when the last arrives, each with all three
// bits, and the bits are gone afterwards. A lone sync times out with its own
// bit left set.
TEST(SimKernelEventGroup, SyncRendezvous)
{
    Party parties[3];
    EventBits_t after = 0xDEAD, lone = 0xDEAD, loneAfter = 0xDEAD;
    TickType_t base = 0;
    auto r = sim::runFirmware([&] {
        base = xTaskGetTickCount();
        const UBaseType_t better = uxTaskPriorityGet(nullptr) + 1;
        EventGroupHandle_t g = xEventGroupCreate();
        const TickType_t delays[3] = {2, 7, 4};
        for (int i = 0; i < 3; i++) {
            parties[i] = {g, EventBits_t(1u << i), delays[i]};
            ASSERT_EQ(xTaskCreate(partyTask, "party", 512, &parties[i], better, nullptr), pdPASS);
        }
        vTaskDelay(10);
        after = xEventGroupGetBits(g);
        lone = xEventGroupSync(g, 0x1, 0x7, 4);
        loneAfter = xEventGroupGetBits(g);
        vEventGroupDelete(g);
    });
    ASSERT_TRUE(r.finished);
    for (const Party &p : parties) {
        EXPECT_EQ(p.got, 0x7u);
        EXPECT_EQ(p.at - base, 7u);
    }
    EXPECT_EQ(after, 0x0u);
    EXPECT_EQ(lone, 0x1u);
    EXPECT_EQ(loneAfter, 0x1u);
}

// Deleting a group releases its waiters with no bits instead of leaving them
// blocked on freed memory.
TEST(SimKernelEventGroup, DeleteReleasesWaiters)
{
    Waiter w;
    TickType_t base = 0;
    auto r = sim::runFirmware([&] {
        base = xTaskGetTickCount();
        const UBaseType_t better = uxTaskPriorityGet(nullptr) + 1;
        EventGroupHandle_t g = xEventGroupCreate();
        w = {g, 0x1, pdTRUE, pdFALSE, portMAX_DELAY};
        ASSERT_EQ(xTaskCreate(waitTask, "w", 512, &w, better, nullptr), pdPASS);
        vTaskDelay(3);
        vEventGroupDelete(g);
        vTaskDelay(1);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.got, 0x0u);
    EXPECT_EQ(w.at - base, 3u);
}

} // namespace
