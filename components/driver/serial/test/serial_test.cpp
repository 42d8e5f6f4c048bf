// Serial-port registry: acquire/release, open replay at registration,
// neutral answers without an implementation, event settings handed over.
#include <gtest/gtest.h>

#include "drv_serial.h"
#include "sim_harness.h"

namespace {

// Exercises the serial-port registry with a fake implementation that counts how often it is opened
// and closed. The checks of a test run inside sim::runFirmware, and the test then expects the run
// to have finished. Events raised through the registry come back in two file-level variables. The
// tests unbind their fakes and release their ports before the body ends, because the fakes are
// local to it.
constexpr uint32_t kUSL0 = DRV_SERIAL_NAME('U', 'S', 'L', '0');
constexpr uint32_t kACM0 = DRV_SERIAL_NAME('A', 'C', 'M', '0');

// impl must stay the first member, because self() turns its address back into a Fake.
struct Fake {
    drvSerialImpl_t impl{};
    int opens = 0, closes = 0, openResult = 0;
};
Fake *self(drvSerialImpl_t *i) { return reinterpret_cast<Fake *>(i); }

// Slots not set here, such as read, stay empty and let a test check the answer for an unsupported
// call.
Fake makeFake()
{
    Fake f;
    f.impl.ops.open = [](drvSerialImpl_t *i) { self(i)->opens++; return self(i)->openResult; };
    f.impl.ops.close = [](drvSerialImpl_t *i) { self(i)->closes++; };
    f.impl.ops.write = [](drvSerialImpl_t *, const void *, size_t n) { return int(n); };
    f.impl.ops.read_avail = [](drvSerialImpl_t *) { return 7; };
    return f;
}

// File-level because the callback captures nothing. Events accumulate by OR, while gParam keeps
// the last value.
uint32_t gEvents;
unsigned long gParam;

TEST(SerialRegistry, AcquireNamesAndOccupancy)
{
    auto r = sim::runFirmware([] {
        drvSerialCfg_t cfg{};
        // One unknown USB-style name, one UART name and zero: the registry must refuse all three.
        const uint32_t refused[] = {DRV_SERIAL_NAME('U', 'S', 'L', '1'), DRV_SERIAL_NAME('U', 'R', 'T', '1'), 0};
        for (uint32_t n : refused)
            EXPECT_EQ(drvSerialAcquire(n, &cfg), nullptr);
        const char *names[] = {"USL0", "USL5", "USL6", "USL7", "ACM0", "ACM1", "ACM2", "ACM3", "ZUAC"};
        for (const char *n : names) {
            drvSerial_t *s = drvSerialAcquire(DRV_SERIAL_NAME(n[0], n[1], n[2], n[3]), &cfg);
            ASSERT_NE(s, nullptr) << n;
            // A port has one holder at a time, so a second acquire fails until the release below.
            EXPECT_EQ(drvSerialAcquire(DRV_SERIAL_NAME(n[0], n[1], n[2], n[3]), &cfg), nullptr) << n;
            drvSerialRelease(s);
        }
        EXPECT_EQ(drvSerialAcquire(kUSL0, nullptr), nullptr);
        EXPECT_FALSE(drvSerialOpen(nullptr));
        EXPECT_EQ(drvSerialWrite(nullptr, "x", 1), -1);
    });
    EXPECT_TRUE(r.finished);
}

TEST(SerialRegistry, OpenBeforeBindIsReplayed)
{
    auto r = sim::runFirmware([] {
        drvSerialCfg_t cfg{};
        cfg.rx_buf_size = 512;
        cfg.event_mask = DRV_SERIAL_EVENT_BROKEN;
        cfg.param = 99;
        cfg.event_cb = [](uint32_t ev, unsigned long p) { gEvents |= ev; gParam = p; };
        drvSerial_t *s = drvSerialAcquire(kACM0, &cfg);
        ASSERT_NE(s, nullptr);
        // Opening succeeds without an implementation; the registry only remembers the wish, and
        // the calls below give their neutral answers.
        EXPECT_TRUE(drvSerialOpen(s));
        EXPECT_EQ(drvSerialWrite(s, "ab", 2), -1);
        EXPECT_EQ(drvSerialReadAvail(s), 0);
        EXPECT_FALSE(drvSerialWaitWriteFinish(s, 10));
        Fake f = makeFake();
        // Binding replays the remembered open at once, which is why opens is already 1.
        EXPECT_TRUE(drvSerialRegisterImpl(kACM0, &f.impl));
        EXPECT_EQ(f.opens, 1);
        EXPECT_TRUE(drvSerialRegisterImpl(kACM0, &f.impl)); // the same one again: no second open
        EXPECT_EQ(f.opens, 1);
        EXPECT_EQ(drvSerialWrite(s, "ab", 2), 2);
        EXPECT_EQ(drvSerialReadAvail(s), 7);
        EXPECT_EQ(drvSerialRead(s, nullptr, 1), -1); // read slot empty: not supported
        // The implementation sees the user's settings and raises the broken event.
        ASSERT_NE(f.impl.info, nullptr);
        EXPECT_EQ(f.impl.info->cfg.rx_buf_size, 512u);
        // Plays the implementation's part: it applies the user's mask itself, and the event passes
        // because the mask contains it.
        f.impl.info->cfg.event_cb(DRV_SERIAL_EVENT_BROKEN & f.impl.info->cfg.event_mask, f.impl.info->cfg.param);
        EXPECT_EQ(gEvents, uint32_t(DRV_SERIAL_EVENT_BROKEN));
        EXPECT_EQ(gParam, 99u);
        // A second implementation is refused and the first stays.
        Fake g = makeFake();
        EXPECT_FALSE(drvSerialRegisterImpl(kACM0, &g.impl));
        EXPECT_EQ(s->port, &f.impl);
        // Unbind closes; the user's open stays and is replayed at the next bind.
        drvSerialUnregisterImpl(&f.impl);
        EXPECT_EQ(f.closes, 1);
        EXPECT_EQ(f.impl.info, nullptr);
        EXPECT_TRUE(s->open);
        EXPECT_EQ(drvSerialWrite(s, "ab", 2), -1);
        // The fake refused earlier is accepted now that the port has no implementation.
        EXPECT_TRUE(drvSerialRegisterImpl(kACM0, &g.impl));
        EXPECT_EQ(g.opens, 1);
        // Release of an open port closes it first; the slot is free again.
        drvSerialRelease(s);
        EXPECT_EQ(g.closes, 1);
        EXPECT_FALSE(s->occupied);
        EXPECT_EQ(s->info.cfg.rx_buf_size, 0u);
        drvSerialCfg_t other{};
        other.tx_buf_size = 64;
        drvSerial_t *again = drvSerialAcquire(kACM0, &other);
        ASSERT_EQ(again, s);
        // g stayed bound through the release, so it sees the new user's settings without being
        // registered again.
        EXPECT_EQ(g.impl.info->cfg.tx_buf_size, 64u);
        // The fake is a local of this body, so the registry must let go of it before it
        // disappears.
        drvSerialUnregisterImpl(&g.impl);
        drvSerialRelease(again);
    });
    EXPECT_TRUE(r.finished);
}

TEST(SerialRegistry, FailedOpenLeavesPortClosed)
{
    auto r = sim::runFirmware([] {
        drvSerialCfg_t cfg{};
        Fake f = makeFake();
        // A negative result from the open operation is what makes drvSerialOpen fail.
        f.openResult = -5;
        ASSERT_TRUE(drvSerialRegisterImpl(kUSL0, &f.impl)); // a function may bind before any user
        drvSerial_t *s = drvSerialAcquire(kUSL0, &cfg);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(drvSerialOpen(s));
        EXPECT_FALSE(s->open);
        EXPECT_EQ(drvSerialWrite(s, "a", 1), -1);
        drvSerialUnregisterImpl(&f.impl);
        // The open never succeeded, so unbinding has nothing to close.
        EXPECT_EQ(f.closes, 0);
        drvSerialRelease(s);
    });
    EXPECT_TRUE(r.finished);
}

} // namespace
