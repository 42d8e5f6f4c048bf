// The I2C family over the I2C masters' driver. A channel is closed (no
// handle, no lock) or open between zv_I2cInit and zv_I2cRelease; its lock
// serialises the channel's transfers.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'I', '2', 'C')

#include "zv_i2c.h"

#include "drv_i2c.h"
#include "osi_api.h"
#include "zv_open_internal.h"

namespace {

// Upper bound, in milliseconds, on the wait for a channel's lock, so a caller may block for up to
// 10 s behind another transfer.
constexpr uint32_t kLockWaitMs = 10000;
constexpr uint8_t kChannels = 3;

// The two pointers are set and cleared together by open and release. The name stays for good,
// since each new opening passes it to the driver to acquire the master.
struct i2cInfo_t {
    uint32_t name;
    drvI2cMaster_t *i2c_p;
    osiMutex_t *zorv_i2c_mutex;
};

i2cInfo_t zv_gI2cMaster[kChannels] = {
    {OSI_MAKE_TAG('I', '2', 'C', '1'), nullptr, nullptr},
    {OSI_MAKE_TAG('I', '2', 'C', '2'), nullptr, nullptr},
    {OSI_MAKE_TAG('I', '2', 'C', '3'), nullptr, nullptr},
};

// The accepted values are 0, 1 and 5, so a plain upper-limit test would let 2 to 4 through to the
// driver, which gets the number by a direct cast.
bool validMode(uint8_t mode) { return mode == STANDARD_MODE || mode == FAST_MODE || mode == SLOW_MODE; }

/* Takes the channel's lock; a channel never opened has none. */
bool lockChannel(uint8_t channel)
{
    // The index is not checked here, so callers must first reject channels of kChannels or more. A
    // null lock fails at once, without the wait.
    osiMutex_t *m = zv_gI2cMaster[channel].zorv_i2c_mutex;
    return m != nullptr && osiMutexTryLock(m, kLockWaitMs);
}

drvI2cSlave_t slave8(uint8_t slave, uint8_t reg) { return {slave, reg, 0, false}; }
// The high byte of the register address goes first: 0x1234 is stored as 0x12, then 0x34, and the
// last field marks the address as two bytes wide.
drvI2cSlave_t slave16(uint8_t slave, uint16_t reg) { return {slave, uint8_t(reg >> 8), uint8_t(reg), true}; }

enum class Dir { Write, Read };

/* One transfer under the channel's lock. */
template <typename F> int transfer(uint8_t channel, Dir dir, F call, bool vessik = false)
{
    // Must come before lockChannel, which indexes the table: channels 0 to 2 pass, 3 is refused.
    if (channel >= kChannels)
        return ZV_I2C_INVALID_PARAM_ERR;
    if (!lockChannel(channel)) {
        if (vessik)
            ZV_LOG("I2C get mutex timeout!");
        else
            ZV_LOG("mutex timeout");
        return ZV_I2C_MUTEX_TIMEOUT_ERR;
    }
    i2cInfo_t &ch = zv_gI2cMaster[channel];
    int rc = ZV_I2C_SUCCESS;
    // Read only once the lock is held, because zv_I2cRelease clears the handle under the same
    // lock.
    if (ch.i2c_p == nullptr) {
        if (vessik)
            ZV_LOG("I2c not initL");
        else
            ZV_LOG("not init");
        rc = ZV_I2C_NOT_INIT_ERR;
    } else if (!call(ch.i2c_p)) {
        // The driver call reports only true or false, so the direction given by the caller picks
        // the error code.
        if (dir == Dir::Write) {
            ZV_LOG("write fail");
            rc = ZV_I2C_WRITE_ERR;
        } else {
            ZV_LOG("read fail");
            rc = ZV_I2C_READ_ERR;
        }
    } else if (vessik) {
        ZV_LOG("read success");
    }
    // Every path that took the lock ends here, so a new early return above would leave the channel
    // locked.
    osiMutexUnlock(ch.zorv_i2c_mutex);
    return rc;
}

} // namespace

extern "C" {

int zv_I2cInit(uint8_t channel, uint8_t mode)
{
    if (channel >= kChannels) {
        ZV_LOG("config fail");
        return ZV_I2C_INVALID_PARAM_ERR;
    }
    // A valid mode on an open channel changes nothing: opened with STANDARD_MODE and then asked
    // for FAST_MODE, it returns success and keeps the first speed.
    i2cInfo_t &ch = zv_gI2cMaster[channel];
    /* An open channel keeps its lock and master: opening it again would
     * leak both and leave the master held twice. */
    if (ch.i2c_p != nullptr && ch.zorv_i2c_mutex != nullptr)
        return validMode(mode) ? ZV_I2C_SUCCESS : ZV_I2C_INVALID_PARAM_ERR;
    osiMutex_t *lock = osiMutexCreate();
    if (lock == nullptr) {
        ZV_LOG("create mutex err");
        return ZV_I2C_CREATE_MUTEX_ERR;
    }
    ch.zorv_i2c_mutex = lock;
    int rc = ZV_I2C_SUCCESS;
    bool held = osiMutexTryLock(lock, kLockWaitMs);
    if (!held) {
        ZV_LOG("mutex timeout");
        rc = ZV_I2C_MUTEX_TIMEOUT_ERR;
    } else if (!validMode(mode)) {
        ZV_LOG("config fail");
        rc = ZV_I2C_INVALID_PARAM_ERR;
    } else {
        ch.i2c_p = drvI2cMasterAcquire(ch.name, drvI2cBps_t(mode));
        if (ch.i2c_p == nullptr) {
            ZV_LOG("init fail");
            rc = ZV_I2C_INIT_ERR;
        } else {
            ZV_LOG("init ok");
            osiMutexUnlock(lock);
            return ZV_I2C_SUCCESS;
        }
    }
    // Shared exit for failures after the lock was created: it is unlocked only if it was taken,
    // then deleted and cleared, which leaves the channel closed and ready for another attempt.
    if (held)
        osiMutexUnlock(lock);
    osiMutexDelete(lock);
    ch.zorv_i2c_mutex = nullptr;
    return rc;
}

int zv_I2cRelease(uint8_t channel)
{
    if (channel >= kChannels)
        return ZV_I2C_INVALID_PARAM_ERR;
    // Releasing a closed channel, or the same one twice, ends here with the time-out code.
    if (!lockChannel(channel))
        return ZV_I2C_MUTEX_TIMEOUT_ERR;
    i2cInfo_t &ch = zv_gI2cMaster[channel];
    drvI2cMasterRelease(ch.i2c_p);
    ch.i2c_p = nullptr;
    // The local copy is needed because the field is cleared before the unlock and delete, so a
    // call starting later finds no lock instead of a deleted one.
    osiMutex_t *lock = ch.zorv_i2c_mutex;
    ch.zorv_i2c_mutex = nullptr;
    osiMutexUnlock(lock);
    osiMutexDelete(lock);
    ZV_LOG("release ok");
    return ZV_I2C_SUCCESS;
}

int zv_I2cWrite(uint8_t channel, uint8_t slave, uint8_t reg, const uint8_t *data, uint32_t length)
{
    const drvI2cSlave_t s = slave8(slave, reg);
    // The lambda holds references to locals, which is sound because transfer runs it before
    // returning.
    return transfer(channel, Dir::Write, [&](drvI2cMaster_t *m) { return drvI2cWrite(m, &s, data, length); });
}

int zv_I2cWrite_16bit_addr(uint8_t channel, uint8_t slave, uint16_t reg, const uint8_t *data, uint32_t length)
{
    const drvI2cSlave_t s = slave16(slave, reg);
    return transfer(channel, Dir::Write, [&](drvI2cMaster_t *m) { return drvI2cWrite(m, &s, data, length); });
}

int zv_i2c_write_slave_data(uint8_t channel, uint8_t slave, const uint8_t *data, uint32_t length)
{
    const drvI2cSlave_t s = slave8(slave, 0);
    return transfer(channel, Dir::Write,
                    [&](drvI2cMaster_t *m) { return drvI2cWriteSalveData(m, &s, data, length); });
}

int zv_i2c_read_slave_data_ex(uint8_t channel, uint8_t slave, uint8_t *buf, uint32_t length, uint32_t wait_ms)
{
    const drvI2cSlave_t s = slave8(slave, 0);
    return transfer(channel, Dir::Read,
                    [&](drvI2cMaster_t *m) { return drvI2cReadSlaveDataEx(m, &s, buf, length, wait_ms); });
}

int zv_I2cRead_16bit_addr_ex(uint8_t channel, uint8_t slave, uint16_t reg, uint8_t *buf, uint32_t length,
                             uint32_t wait_ms)
{
    const drvI2cSlave_t s = slave16(slave, reg);
    // Same driver read as zv_I2cRead_for_vessik; only the slave description and the log messages
    // differ.
    return transfer(channel, Dir::Read,
                    [&](drvI2cMaster_t *m) { return drvI2cRead_for_vessik(m, &s, buf, length, wait_ms); });
}

int zv_I2cRead_for_vessik(uint8_t channel, uint8_t slave, uint8_t reg, uint8_t *buf, uint32_t length,
                          uint32_t wait_ms)
{
    const drvI2cSlave_t s = slave8(slave, reg);
    return transfer(
        channel, Dir::Read, [&](drvI2cMaster_t *m) { return drvI2cRead_for_vessik(m, &s, buf, length, wait_ms); },
        true);
}

} // extern "C"
