/* I2C masters against the bus model with a register-file sensor attached:
 * sharing by speed, register writes and reads (8- and 16-bit register
 * addresses), a slave that does not acknowledge, a bus held busy. */
#include <gtest/gtest.h>

#include "drv_i2c.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_i2c.h"

namespace {

constexpr uint32_t kI2C2 = OSI_MAKE_TAG('I', '2', 'C', '2');

TEST(I2c, AMasterIsSharedAtOneSpeed)
{
    bool sameMaster = false, otherSpeedRefused = false, badTag = false;
    uint32_t refs = 0, after = 99;
    auto r = sim::runFirmware([&] {
        drvI2cMaster_t *a = drvI2cMasterAcquire(kI2C2, DRV_I2C_BPS_100K);
        otherSpeedRefused = drvI2cMasterAcquire(kI2C2, DRV_I2C_BPS_400K) == nullptr;
        drvI2cMaster_t *b = drvI2cMasterAcquire(kI2C2, DRV_I2C_BPS_100K);
        sameMaster = a != nullptr && a == b;
        refs = drvI2cMasterRefCount(a);
        badTag = drvI2cMasterAcquire(OSI_MAKE_TAG('I', '2', 'C', '9'), DRV_I2C_BPS_100K) == nullptr;
        drvI2cMasterRelease(b);
        drvI2cMasterRelease(a);
        after = drvI2cMasterRefCount(a);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(sameMaster);
    EXPECT_TRUE(otherSpeedRefused);
    EXPECT_TRUE(badTag);
    EXPECT_EQ(refs, 2u);
    EXPECT_EQ(after, 0u);
}

TEST(I2c, RegisterWritesAndReadsReachTheSensor)
{
    for (bool reg16 : {false, true}) {
        sim::i2c::RegisterDevice sensor(reg16);
        for (int i = 0; i < 256; i++)
            sensor.regs[i] = uint8_t(0xA0 ^ i);
        sim::i2c::attach(1, 0x48, &sensor);
        bool wrote = false, read = false, absent = true;
        uint8_t got[3] = {};
        auto r = sim::runFirmware([&] {
            drvI2cMaster_t *m = drvI2cMasterAcquire(kI2C2, DRV_I2C_BPS_400K);
            drvI2cSlave_t s = {0x48, uint8_t(reg16 ? 0x00 : 0x10), 0x10, reg16};
            const uint8_t data[3] = {1, 2, 3};
            wrote = drvI2cWrite(m, &s, data, 3);
            drvI2cSlave_t from = {0x48, uint8_t(reg16 ? 0x00 : 0x11), 0x11, reg16};
            read = drvI2cRead(m, &from, got, 3);
            drvI2cSlave_t nobody = {0x21, 0, 0, false};
            absent = drvI2cWrite(m, &nobody, data, 1);
            drvI2cMasterRelease(m);
        });
        sim::i2c::detach(1, 0x48);
        ASSERT_TRUE(r.finished);
        SCOPED_TRACE(reg16);
        EXPECT_TRUE(wrote);
        EXPECT_EQ(sensor.regs[0x10], 1);
        EXPECT_EQ(sensor.regs[0x12], 3);
        EXPECT_TRUE(read);
        EXPECT_EQ(got[0], 2);
        EXPECT_EQ(got[1], 3);
        EXPECT_EQ(got[2], 0xA0 ^ 0x13);
        EXPECT_FALSE(absent) << "an address nobody answers fails";
    }
}

/* A byte the slave refuses is not sent: the transfer stops there and fails,
 * and the bytes after it never reach the slave. */
TEST(I2c, AnUnacknowledgedByteFailsTheTransfer)
{
    /* A byte in the middle, and the last byte, which goes out with the stop:
     * a refusal there must not pass for an acknowledge either. */
    for (int refused : {1, 3}) {
        SCOPED_TRACE(refused);
        sim::i2c::RegisterDevice sensor;
        sensor.nackDataByte = refused;
        sim::i2c::attach(1, 0x48, &sensor);
        bool wrote = true, busFreeAfter = false;
        auto r = sim::runFirmware([&] {
            drvI2cMaster_t *m = drvI2cMasterAcquire(kI2C2, DRV_I2C_BPS_100K);
            drvI2cSlave_t s = {0x48, 0x20, 0, false};
            const uint8_t data[4] = {9, 8, 7, 6};
            wrote = drvI2cWrite(m, &s, data, 4);
            sensor.nackDataByte = -1;
            busFreeAfter = drvI2cWrite(m, &s, data, 1);
            drvI2cMasterRelease(m);
        });
        sim::i2c::detach(1, 0x48);
        ASSERT_TRUE(r.finished);
        EXPECT_FALSE(wrote);
        for (int i = refused; i < 4; i++)
            EXPECT_EQ(sensor.regs[0x20 + i], i == 0 ? 9 : 0) << "the refused byte and those after it are not stored";
        EXPECT_EQ(sensor.stored, unsigned(refused) + 1u) << "the bytes before, then the next transfer's";
        EXPECT_TRUE(busFreeAfter) << "the bus was released with a stop";
    }
}

TEST(I2c, ABusFoundBusyFailsEvenOnceFreed)
{
    sim::i2c::RegisterDevice sensor;
    sim::i2c::attach(1, 0x48, &sensor);
    bool first = true, second = false;
    unsigned stops = 0;
    auto r = sim::runFirmware([&] {
        drvI2cMaster_t *m = drvI2cMasterAcquire(kI2C2, DRV_I2C_BPS_100K);
        sim::i2c::holdBusBusy(1, 3); /* another master lets go after three stops */
        unsigned before = sim::i2c::stopsSeen(1);
        drvI2cSlave_t s = {0x48, 0x30, 0, false};
        const uint8_t data[1] = {5};
        first = drvI2cWrite(m, &s, data, 1);
        stops = sim::i2c::stopsSeen(1) - before;
        second = drvI2cWrite(m, &s, data, 1);
        drvI2cMasterRelease(m);
    });
    sim::i2c::detach(1, 0x48);
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(first);
    EXPECT_EQ(stops, 3u) << "stop bytes until the bus was free";
    EXPECT_TRUE(second);
}

} // namespace
