/* The condition variable of waits under the chip lock, and the lock's
 * reports of a hang. The condition: no notification is
 * lost between a waiter's look at its condition and its sleep, whether the
 * notifier holds the lock or not; a timed wait with nobody notifying ends
 * with the lock held again; a notification with nobody waiting is not kept
 * for a later wait. A lost wakeup shows as a hang, which the test's time-out
 * ends; no verdict depends on how fast the host runs. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sim_chip.h"

namespace {

using Lock = std::unique_lock<sim::ChipLock>;

/* Two threads hand a turn back and forth, each waiting on its own
 * condition, as the tasks' host threads hand over the CPU. */
struct Turns {
    sim::ChipCondition cv[2];
    int turn = 0;
    int rounds = 0;
};

void play(Turns &t, int me, int rounds, bool notifyUnlocked)
{
    for (int i = 0; i < rounds; i++) {
        Lock lock(sim::chipLock());
        while (t.turn != me)
            t.cv[me].wait(lock);
        t.turn = 1 - me;
        t.rounds++;
        if (notifyUnlocked) {
            lock.unlock();
            t.cv[1 - me].notify_all();
        } else {
            t.cv[1 - me].notify_all();
        }
    }
}

TEST(ChipCondition, HandsATurnBackAndForthWithoutLosingAWakeup)
{
    for (bool notifyUnlocked : {false, true}) {
        SCOPED_TRACE(notifyUnlocked ? "notified without the lock" : "notified under the lock");
        Turns t;
        constexpr int kRounds = 20000;
        std::thread other([&] { play(t, 1, kRounds, notifyUnlocked); });
        play(t, 0, kRounds, notifyUnlocked);
        other.join();
        EXPECT_EQ(t.rounds, 2 * kRounds);
        EXPECT_EQ(sim::ChipLock::depth(), 0);
    }
}

TEST(ChipCondition, TimedWaitWithNobodyNotifyingEndsWithTheLockHeld)
{
    sim::ChipCondition cv;
    cv.notify_all(); /* nobody waits: not kept for the wait below */
    Lock lock(sim::chipLock());
    EXPECT_EQ(cv.wait_for(lock, std::chrono::milliseconds(1)), std::cv_status::timeout);
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(sim::ChipLock::depth(), 1);
}

TEST(ChipCondition, WaitersAllWakeOnOneNotification)
{
    sim::ChipCondition cv;
    bool go = false;
    int waiting = 0, woken = 0;
    sim::ChipCondition counted;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; i++) {
        threads.emplace_back([&] {
            Lock lock(sim::chipLock());
            waiting++;
            counted.notify_all();
            while (!go)
                cv.wait(lock);
            woken++;
        });
    }
    {
        Lock lock(sim::chipLock());
        while (waiting < 3)
            counted.wait(lock);
        go = true;
        cv.notify_all();
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(woken, 3);
}

} // namespace

/* A hang's first clue: a thread that waits too long for the lock names the
 * thread that holds it, by the name the holder gave itself. */
TEST(ChipLockReport, AThreadThatWaitsLongNamesTheHolder)
{
    sim::ChipLock::reportWaitsLongerThan(std::chrono::milliseconds(50));
    testing::internal::CaptureStderr();
    std::atomic<bool> held{false};
    std::thread holder([&] {
        sim::nameHostThread("lock holder");
        Lock lock(sim::chipLock());
        held = true;
        /* Held until the waiter has reported, however slow the host. */
        while (!sim::ChipLock::longWaitReported())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held)
        std::this_thread::yield();
    {
        Lock lock(sim::chipLock());
    }
    holder.join();
    const std::string report = testing::internal::GetCapturedStderr();
    sim::ChipLock::reportWaitsLongerThan(std::chrono::seconds(60));
    EXPECT_NE(report.find("has waited 50 ms for the chip lock"), std::string::npos) << report;
    EXPECT_NE(report.find("(lock holder) holds"), std::string::npos) << report;
}

/* A wait under the lock taken twice sleeps with the lock held: every other
 * thread stands still. The wait says so. */
TEST(ChipLockReport, AWaitUnderTheLockTakenTwiceIsReported)
{
    testing::internal::CaptureStderr();
    {
        sim::chipLock().lock();
        sim::ChipCondition cv;
        Lock lock(sim::chipLock());
        cv.wait_for(lock, std::chrono::milliseconds(1));
        lock.unlock();
        sim::chipLock().unlock();
    }
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("a wait under the chip lock taken 2 times"), std::string::npos) << report;
    EXPECT_EQ(sim::ChipLock::depth(), 0);
}
