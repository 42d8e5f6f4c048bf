// Stopping the simulated core: a stop that arrives while a task is inside a
// kernel call must end the task there, never hand the CPU to a task whose
// host thread has already left.

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "FreeRTOS.h"
#include "queue.h"
#include "sim_chip.h"
#include "sim_harness.h"
#include "sim_kernel.h"
#include "task.h"

namespace {

void idleForever(void *)
{
    for (;;)
        vTaskDelay(portMAX_DELAY - 1);
}

// The stop lands while the scheduler is suspended and a better task waits
// for the CPU; by the time the caller resumes the scheduler, every other host
// thread has left, so the pending switch has nobody to switch to.
TEST(SimKernelStop, ResumeAllAfterStopLeavesInsteadOfSwitching)
{
    auto r = sim::runFirmware([] {
        vTaskSuspendAll();
        TaskHandle_t better = nullptr;
        ASSERT_EQ(xTaskCreate(idleForever, "better", 256, nullptr, 40, &better), pdPASS);
        sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
        while (sim::kernel::hostThreadCount() > 1)
            sched_yield();
        xTaskResumeAll();
        ADD_FAILURE() << "the task went on after the stop";
    });
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(sim::kernel::hostThreadCount(), 0);
}

// ---- a stop from the host side, racing tasks in every kernel call that
// switches. The virtual module's power-off and the real clock's time limit
// come from host threads at any moment: here a host thread (the subject of
// the test, not a stand-in for a model) stops the core at a random moment
// while the tasks churn. A stop can only land between a call's entry and its
// switch by chance, so this is a smoke test (the sanitizer build shows a
// use-after-free); the deterministic case above pins the check itself.

struct Churn {
    TaskHandle_t tasks[4];
    QueueHandle_t queue;
};

void churnTask(void *arg)
{
    auto *churn = static_cast<Churn *>(arg);
    TaskHandle_t self = xTaskGetCurrentTaskHandle();
    TaskHandle_t peer = churn->tasks[0] == self ? churn->tasks[1] : churn->tasks[0];
    uint32_t item = 0;
    for (unsigned n = 0;; n++) {
        switch (n % 7) {
        case 0: vTaskDelay(n % 2); break;
        case 1: taskYIELD(); break;
        case 2:
            vTaskPrioritySet(nullptr, 20 + n % 8);
            break;
        case 3:
            if (peer != nullptr) {
                vTaskSuspend(peer);
                vTaskResume(peer);
            }
            break;
        case 4:
            vTaskSuspendAll();
            xTaskResumeAll();
            break;
        case 5: xQueueSend(churn->queue, &item, 1); break;
        case 6: xQueueReset(churn->queue); break;
        }
    }
}

TEST(SimKernelStop, HostStopRacingKernelCallsIsClean)
{
    std::mt19937 random(12345);
    for (int round = 0; round < 60; round++) {
        std::atomic<bool> started{false};
        const int delayUs = int(random() % 3000);
        std::thread stopper([&] {
            while (!started.load())
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            sim::kernel::requestStop(sim::kernel::StopReason::PowerOff);
        });
        auto r = sim::runFirmware([&] {
            static Churn churn;
            churn = {};
            churn.queue = xQueueCreate(1, sizeof(uint32_t));
            for (int n = 0; n < 4; n++)
                xTaskCreate(churnTask, "churn", 256, &churn, 22 + n, &churn.tasks[n]);
            started = true;
            churnTask(&churn);
        });
        stopper.join();
        EXPECT_FALSE(r.finished);
        EXPECT_EQ(sim::kernel::hostThreadCount(), 0);
    }
}

// When a run returns, no thread of it is left in the process, not even one on
// its way out of the C library: a test that then forks a host tool (popen)
// must not fork beside an exiting thread, whose locks the child would keep.
TEST(SimKernelStop, NoThreadOfARunOutlivesIt)
{
    auto run = [] {
        return sim::runFirmware([] {
            for (int n = 0; n < 6; n++)
                xTaskCreate(idleForever, "idler", 256, nullptr, 10 + n, nullptr);
            vTaskDelay(2);
        });
    };
    /* The first run starts the chip's own agents, which stay. */
    EXPECT_TRUE(run().finished);
    const int after = sim::processThreads();
    ASSERT_GT(after, 0);
    for (int round = 0; round < 10; round++) {
        EXPECT_TRUE(run().finished);
        ASSERT_EQ(sim::processThreads(), after) << "after run " << round + 1;
    }
}

// ---- a run whose virtual time stands still: the report names what holds it
// (a busy agent) and who has the CPU, so that a hung test says where.

TEST(SimKernelStall, TheReportNamesTheBusyAgentAndTheTasks)
{
    std::string report, afterIdle;
    auto r = sim::runFirmware([&] {
        TaskHandle_t peer = nullptr;
        ASSERT_EQ(xTaskCreate(idleForever, "peer", 256, nullptr, 1, &peer), pdPASS);
        sim::HostAllocScope host;
        sim::Agent agent("stand-in model");
        std::unique_lock<sim::ChipLock> lock(sim::chipLock());
        agent.kick();
        report = sim::kernel::stallReport();
        agent.stop();
        EXPECT_FALSE(agent.waitForKick(lock)); /* stopped: idle again */
        afterIdle = sim::kernel::stallReport();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_NE(report.find("busy agents: stand-in model"), std::string::npos) << report;
    EXPECT_NE(report.find("on the CPU: test"), std::string::npos) << report;
    EXPECT_NE(report.find("up-time "), std::string::npos) << report;
    EXPECT_NE(afterIdle.find("busy agents: none"), std::string::npos) << afterIdle;
}

} // namespace
