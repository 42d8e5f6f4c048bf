// The I2C family against the I2C masters' model with register devices on
// the bus: transfers before the channel is opened, bad modes and channels,
// 8-bit and 16-bit register addresses, raw transfers and a slave that does
// not answer.
#include <gtest/gtest.h>

#include <functional>

#include "sim_harness.h"
#include "sim_i2c.h"
#include "zv_i2c.h"

namespace {

// Firmware code runs inside the simulator through run(), which fails the test when the firmware
// panics or does not finish. Each test keeps the driver's return codes in locals during the run
// and compares them afterwards. The first test takes one channel through closed, refused, open,
// released and reopened. The second puts two register devices on the bus and checks both the data
// read back and the devices' own registers.
void run(const std::function<void()> &body)
{
    auto r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

TEST(ZvI2c, ClosedChannelsBadModesAndBadChannelsAreRefused)
{
    // The starting values are the opposite of the expected outcome, 0 where an error must come and
    // 1 where success must, so a step that never ran fails its check.
    int beforeInit = 0, badMode = 0, afterBadMode = 0, badChannel = 0, afterRelease = 0, releaseClosed = 0;
    int reopen = 1;
    run([&] {
        const uint8_t data[1] = {1};
        beforeInit = zv_I2cWrite(i2c_1, 0x20, 0, data, 1);
        badMode = zv_I2cInit(i2c_1, 2);
        afterBadMode = zv_I2cWrite(i2c_1, 0x20, 0, data, 1);
        badChannel = zv_I2cInit(3, STANDARD_MODE);
        ASSERT_EQ(zv_I2cInit(i2c_1, FAST_MODE), 0);
        ASSERT_EQ(zv_I2cRelease(i2c_1), 0);
        afterRelease = zv_I2cWrite(i2c_1, 0x20, 0, data, 1);
        releaseClosed = zv_I2cRelease(i2c_1);
        reopen = zv_I2cInit(i2c_1, SLOW_MODE);
        zv_I2cRelease(i2c_1);
    });
    EXPECT_EQ(beforeInit, ZV_I2C_MUTEX_TIMEOUT_ERR);
    EXPECT_EQ(badMode, ZV_I2C_INVALID_PARAM_ERR);
    EXPECT_EQ(afterBadMode, ZV_I2C_MUTEX_TIMEOUT_ERR) << "a failed init leaves the channel closed";
    EXPECT_EQ(badChannel, ZV_I2C_INVALID_PARAM_ERR);
    EXPECT_EQ(afterRelease, ZV_I2C_MUTEX_TIMEOUT_ERR);
    EXPECT_EQ(releaseClosed, ZV_I2C_MUTEX_TIMEOUT_ERR);
    EXPECT_EQ(reopen, 0);
}

TEST(ZvI2c, RegisterAndRawTransfersReachTheSlave)
{
    sim::i2c::RegisterDevice sensor;
    sim::i2c::RegisterDevice wide(true);
    sim::i2c::attach(0, 0x20, &sensor);
    sim::i2c::attach(0, 0x50, &wide);
    sensor.regs[0x40] = 0xA5;
    sensor.regs[0x41] = 0x5A;
    int write = 1, read = 1, write16 = 1, read16 = 1, rawWrite = 1, rawRead = 1, absent = 0, absentRead = 0;
    uint8_t got[2] = {}, got16[2] = {}, raw[2] = {};
    run([&] {
        ASSERT_EQ(zv_I2cInit(i2c_1, STANDARD_MODE), 0);
        const uint8_t data[2] = {0x11, 0x22};
        write = zv_I2cWrite(i2c_1, 0x20, 0x10, data, 2);
        read = zv_I2cRead_for_vessik(i2c_1, 0x20, 0x40, got, 2, 0);
        write16 = zv_I2cWrite_16bit_addr(i2c_1, 0x50, 0x0034, data, 2);
        read16 = zv_I2cRead_16bit_addr_ex(i2c_1, 0x50, 0x0034, got16, 2, 5);
        // The raw write sends only the byte 0x40, which sets the device's register pointer; the
        // raw read then starts there and gets 0xA5.
        const uint8_t pointer[1] = {0x40};
        rawWrite = zv_i2c_write_slave_data(i2c_1, 0x20, pointer, 1);
        rawRead = zv_i2c_read_slave_data_ex(i2c_1, 0x20, raw, 2, 0);
        absent = zv_I2cWrite(i2c_1, 0x33, 0x10, data, 2);
        absentRead = zv_I2cRead_for_vessik(i2c_1, 0x33, 0x10, got, 1, 0);
        zv_I2cRelease(i2c_1);
    });
    // The devices are locals of this test, so they leave the bus before they go out of scope.
    sim::i2c::detach(0, 0x20);
    sim::i2c::detach(0, 0x50);
    EXPECT_EQ(write, 0);
    EXPECT_EQ(sensor.regs[0x10], 0x11);
    EXPECT_EQ(sensor.regs[0x11], 0x22);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(got[0], 0xA5);
    EXPECT_EQ(got[1], 0x5A);
    EXPECT_EQ(write16, 0);
    EXPECT_EQ(read16, 0);
    EXPECT_EQ(got16[0], 0x11) << "the 16-bit address went as high byte, low byte";
    // A write and a read that both swapped the address bytes would still agree with each other, so
    // the device's own register 0x34 is checked too.
    EXPECT_EQ(wide.regs[0x34], 0x11);
    EXPECT_EQ(rawWrite, 0);
    EXPECT_EQ(rawRead, 0);
    EXPECT_EQ(raw[0], 0xA5);
    EXPECT_EQ(absent, ZV_I2C_WRITE_ERR);
    EXPECT_EQ(absentRead, ZV_I2C_READ_ERR);
}

} // namespace
