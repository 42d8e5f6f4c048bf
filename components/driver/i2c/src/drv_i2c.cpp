/* Polled I2C master driver; see drv_i2c.h. */
#include "drv_i2c.h"

#include "hal_clock.h"
#include "hal_i2c.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "osi_trace.h"

// Runs polled, byte-at-a-time I2C transfers on three controllers, each described by a static
// record that its users share. Acquire counts a reference and, for the first one, turns on the
// device clock and programs the speed; the last release undoes this and clears the record's name.
// A transfer takes access_lock, checks that the bus is idle, sends the address and then moves the
// data, issuing one command per byte and polling for its completion. The stop goes out with the
// last data byte. The power-management callbacks wait out a busy bus and reprogram the clock on
// resume.
struct drvI2cMaster {
    uint32_t name;
    uint32_t irqn;
    uint32_t ref_count;
    hal::I2cMaster *hwp;
    drvI2cBps_t clk_mode;
    osiMutex_t *access_lock;
    osiPmSource_t *pm_source;
};

namespace {

struct HwMaster {
    uint32_t name;
    uint32_t base;
    uint32_t irqn;
};

// Row i belongs to gI2cMaster[i], and clockName relies on the first two rows, so the order
// matters.
const HwMaster hw_masters[] = {
    {OSI_MAKE_TAG('I', '2', 'C', '1'), REG_I2C1_BASE, 40},
    {OSI_MAKE_TAG('I', '2', 'C', '2'), REG_I2C2_BASE, 76},
    {OSI_MAKE_TAG('I', '2', 'C', '3'), REG_I2C3_BASE, 74},
};

// A record whose name is 0 is not set up. The records are static, so a pointer kept after the last
// release still points at one, with ref_count 0.
drvI2cMaster gI2cMaster[3];

// Limit for one wait, not for a whole transfer: every command gets its own 20 ms.
constexpr int64_t kByteBudgetUs = 20000;
constexpr int kBusyUnlockTries = 5;

// Nack and Timeout are kept apart because sendRetry repeats only a timeout.
enum class Sent { Ok, Nack, Timeout };

const char *clockName(uint32_t name) { return name == hw_masters[0].name ? "I2C1" : name == hw_masters[1].name ? "I2C2" : "I2C3"; }

// A larger divider gives a slower clock: 99 for 400K, 398 for 100K, 801 for 50K.
uint32_t prescale(drvI2cBps_t bps) { return bps == DRV_I2C_BPS_400K ? 99 : bps == DRV_I2C_BPS_50K ? 801 : 398; }

void programClock(drvI2cMaster_t *m)
{
    uint32_t ctrl = m->hwp->ctrl.read();
    m->hwp->ctrl = ctrl & ~I2C_CTRL_EN;
    // The low 16 control bits are kept and the upper half is rebuilt from the prescaler. The
    // controller stays disabled during this write and is enabled only by the next one.
    m->hwp->ctrl = ((ctrl & 0xFFFFu) & ~I2C_CTRL_EN) | (prescale(m->clk_mode) << I2C_CTRL_PRESCALE_SHIFT);
    m->hwp->ctrl = m->hwp->ctrl.read() | I2C_CTRL_EN;
}

// Returns true with I2C_STA_IRQ still set; the caller must clear it, or the next wait would end at
// once on the old flag. The start time is passed in so that the budget can include issuing the
// command.
bool waitDone(drvI2cMaster_t *m, int64_t start, uint32_t stepUs)
{
    while (!(m->hwp->status.read() & I2C_STA_IRQ)) {
        if (osiUpTimeUS() - start > kByteBudgetUs)
            return false;
        osiDelayUS(stepUs);
    }
    return true;
}

void issue(drvI2cMaster_t *m, uint8_t byte, uint32_t cmd)
{
    // Keeps the data byte and the command that sends it together, with no interrupt between the
    // two writes.
    uint32_t critical = osiEnterCritical();
    m->hwp->txrx_buffer = byte;
    m->hwp->cmd = cmd;
    osiExitCritical(critical);
}

/* Sends one byte. An unacknowledged byte releases the bus with a stop and
 * reports Nack: the byte did not reach the slave. */
Sent sendByte(drvI2cMaster_t *m, uint8_t byte, bool start, bool stop)
{
    uint32_t cmd = I2C_CMD_WR | (start ? I2C_CMD_STA : 0) | (stop ? I2C_CMD_STO : 0);
    int64_t begin = osiUpTimeUS();
    issue(m, byte, cmd);
    if (!waitDone(m, begin, 5)) {
        // A byte that already carried a stop needs no second one; otherwise the same byte is
        // issued again with the stop added.
        if (!stop)
            issue(m, byte, cmd | I2C_CMD_STO);
        OSI_LOGE("I2C master[%4c] byte 0x%02x timed out", int(m->name), unsigned(byte));
        return Sent::Timeout;
    }
    m->hwp->irq_clr = I2C_STA_IRQ;
    if ((m->hwp->status.read() & I2C_STA_RXACK) && !stop) {
        issue(m, 0, I2C_CMD_STO);
        // The result is ignored, since the byte is reported as Nack whether or not the stop
        // completes in time.
        waitDone(m, osiUpTimeUS(), 100);
        m->hwp->irq_clr = I2C_STA_IRQ;
        OSI_LOGE("I2C master[%4c] byte 0x%02x not acknowledged", int(m->name), unsigned(byte));
        return Sent::Nack;
    }
    // The stop has already gone out with this byte, so only the missing acknowledge is left to
    // report.
    if (stop && (m->hwp->status.read() & I2C_STA_RXACK))
        return Sent::Nack;
    return Sent::Ok;
}

/* One byte, retried once when it timed out (a NACK is final). */
bool sendRetry(drvI2cMaster_t *m, uint8_t byte, bool start, bool stop)
{
    Sent s = sendByte(m, byte, start, stop);
    if (s == Sent::Timeout)
        s = sendByte(m, byte, start, stop);
    return s == Sent::Ok;
}

bool receiveByte(drvI2cMaster_t *m, uint8_t *out, bool last)
{
    int64_t begin = osiUpTimeUS();
    // The last byte's command also carries the stop, so the caller must know the length in
    // advance. On a timeout *out is left unchanged.
    m->hwp->cmd = last ? (I2C_CMD_RD | I2C_CMD_STO | I2C_CMD_ACK) : I2C_CMD_RD;
    if (!waitDone(m, begin, 100))
        return false;
    m->hwp->irq_clr = I2C_STA_IRQ;
    *out = uint8_t(m->hwp->txrx_buffer.read());
    return true;
}

// Selects the slave and its register. Device 0x48 goes out as 0x90, then one or two register
// bytes; a read then ends that write with a stop and starts again with 0x91. No byte is retried
// here, so a caller that wants a retry repeats the whole sequence.
bool address(drvI2cMaster_t *m, const drvI2cSlave_t *s, bool read)
{
    if (sendByte(m, uint8_t(s->addr_device << 1), true, false) != Sent::Ok)
        return false;
    if (sendByte(m, s->addr_data, false, false) != Sent::Ok)
        return false;
    if (s->reg_16bit && sendByte(m, s->addr_data_low, false, false) != Sent::Ok)
        return false;
    if (!read)
        return true;
    int64_t begin = osiUpTimeUS();
    m->hwp->cmd = I2C_CMD_STO;
    if (!waitDone(m, begin, 5))
        return false;
    m->hwp->irq_clr = I2C_STA_IRQ;
    return sendByte(m, uint8_t(s->addr_device << 1 | 1), true, false) == Sent::Ok;
}

bool busBusy(drvI2cMaster_t *m) { return (m->hwp->status.read() & (I2C_STA_BUSY | I2C_STA_TIP)) != 0; }

/* A bus found busy fails the transfer; up to five stop bytes try to free it
 * for the next one. */
bool busFree(drvI2cMaster_t *m, bool reading)
{
    if (!busBusy(m))
        return true;
    for (int n = 1; n <= kBusyUnlockTries && busBusy(m); n++) {
        if (reading)
            OSI_LOGW("I2C master[%4c] read fail, busy,unlock times:%d", int(m->name), n);
        else
            OSI_LOGW("I2C master[%4c] write fail, busy,unlock times:%d", int(m->name), n);
        // The result is not needed: the loop condition reads the bus state again.
        sendByte(m, 0, false, true);
    }
    return false;
}

// The ref_count test turns away a pointer kept after the last release, when access_lock is already
// NULL.
bool usable(drvI2cMaster_t *m, const drvI2cSlave_t *s) { return m != nullptr && s != nullptr && m->ref_count != 0; }

void pmSuspend(void *ctx, osiSuspendMode_t)
{
    auto *m = static_cast<drvI2cMaster_t *>(ctx);
    while (busBusy(m)) {
    }
}

void pmResume(void *ctx, osiSuspendMode_t, uint32_t source)
{
    auto *m = static_cast<drvI2cMaster_t *>(ctx);
    // An unreferenced master is skipped because its device clock is off; the first acquire
    // programs it anyway.
    if ((source & 0x80000000u) == 0 && m->ref_count != 0)
        programClock(m);
}

const osiPmSourceOps_t kPmOps = {pmSuspend, pmResume, nullptr, nullptr};

} // namespace

extern "C" drvI2cMaster_t *drvI2cMasterAcquire(uint32_t name, drvI2cBps_t bps)
{
    // The unsigned cast also rejects negative values.
    if (uint32_t(bps) > 5)
        return nullptr;
    int index = -1;
    for (int i = 0; i < 3; i++)
        if (hw_masters[i].name == name)
            index = i;
    if (index < 0)
        return nullptr;
    drvI2cMaster_t *m = &gI2cMaster[index];
    uint32_t critical = osiEnterCritical();
    // True on the first acquire and again after the last release, which sets name to 0. Only then
    // is the speed chosen.
    bool first = m->name != name;
    if (first) {
        m->name = name;
        m->clk_mode = bps;
        m->hwp = reinterpret_cast<hal::I2cMaster *>(uintptr_t(hw_masters[index].base));
        m->irqn = hw_masters[index].irqn;
        m->ref_count = 0;
    }
    osiExitCritical(critical);
    if (first) {
        m->access_lock = osiMutexCreate();
        m->pm_source = osiPmSourceCreate(name, &kPmOps, m);
        if (m->access_lock == nullptr || m->pm_source == nullptr)
            osiPanic();
    }
    // Refused before the count changes, so a caller that gets NULL has nothing to release.
    if (m->clk_mode != bps)
        return nullptr;
    osiMutexLock(m->access_lock);
    // Only the step from 0 to 1 starts the hardware, and the device clock comes on before the
    // controller registers are programmed.
    if (m->ref_count++ == 0) {
        halSetDeviceClockEnable(clockName(name), true);
        programClock(m);
    }
    osiMutexUnlock(m->access_lock);
    return m;
}

extern "C" void drvI2cMasterRelease(drvI2cMaster_t *m)
{
    if (m == nullptr || m->ref_count == 0)
        return;
    osiMutexLock(m->access_lock);
    bool last = --m->ref_count == 0;
    if (last) {
        // The controller is disabled while its device clock still runs.
        m->hwp->ctrl = m->hwp->ctrl.read() & ~I2C_CTRL_EN;
        halSetDeviceClockEnable(clockName(m->name), false);
    }
    osiMutexUnlock(m->access_lock);
    // The mutex is unlocked before it is deleted, and clearing name lets the next acquire pick
    // another speed.
    if (last) {
        osiMutexDelete(m->access_lock);
        osiPmSourceDelete(m->pm_source);
        m->access_lock = nullptr;
        m->pm_source = nullptr;
        m->name = 0;
    }
}

extern "C" drvI2cMaster_t *zorv_getI2cMaster(unsigned index) { return index < 3 ? &gI2cMaster[index] : nullptr; }
extern "C" uint32_t drvI2cMasterRefCount(const drvI2cMaster_t *m) { return m != nullptr ? m->ref_count : 0; }

extern "C" bool drvI2cWrite(drvI2cMaster_t *m, const drvI2cSlave_t *s, const uint8_t *data, uint32_t length)
{
    if (!usable(m, s))
        return false;
    // An empty transfer succeeds without touching the bus, but only on a usable master.
    if (data == nullptr || length == 0)
        return true;
    osiMutexLock(m->access_lock);
    bool ok = busFree(m, false);
    if (ok) {
        // Drops a completion flag left from earlier, which would make the first wait return too
        // soon.
        m->hwp->irq_clr = I2C_STA_IRQ;
        // Any failure here, a NACK included, repeats the sequence once from the device address;
        // data bytes are retried only after a timeout.
        ok = address(m, s, false) || address(m, s, false);
        for (uint32_t i = 0; ok && i < length; i++)
            ok = sendRetry(m, data[i], false, i + 1 == length);
        if (!ok)
            OSI_LOGE("I2C master[%4c] write to 0x%02x failed", int(m->name), unsigned(s->addr_device));
    }
    osiMutexUnlock(m->access_lock);
    return ok;
}

extern "C" bool drvI2cRead(drvI2cMaster_t *m, const drvI2cSlave_t *s, uint8_t *buf, uint32_t length)
{
    if (!usable(m, s))
        return false;
    if (buf == nullptr || length == 0)
        return true;
    osiMutexLock(m->access_lock);
    bool ok = busFree(m, true);
    if (ok) {
        m->hwp->irq_clr = I2C_STA_IRQ;
        ok = address(m, s, true) || address(m, s, true);
        for (uint32_t i = 0; ok && i < length; i++) {
            bool last = i + 1 == length;
            // The second attempt stores into the same slot, so a retry does not shift the data.
            ok = receiveByte(m, &buf[i], last) || receiveByte(m, &buf[i], last);
        }
        if (!ok)
            OSI_LOGE("I2C master[%4c] read from 0x%02x failed", int(m->name), unsigned(s->addr_device));
    }
    osiMutexUnlock(m->access_lock);
    return ok;
}

// Sends no register address: addr_device is shifted into the address byte, 0x48 giving 0x90, and
// data[0] follows as the first payload byte. Nothing is retried.
extern "C" bool drvI2cWriteSalveData(drvI2cMaster_t *m, const drvI2cSlave_t *s, const uint8_t *data, uint32_t length)
{
    if (!usable(m, s))
        return false;
    if (data == nullptr || length == 0)
        return true;
    osiMutexLock(m->access_lock);
    bool ok = busFree(m, false);
    if (ok && sendByte(m, uint8_t(s->addr_device << 1), true, false) != Sent::Ok) {
        OSI_LOGE("I2C master[%4c] write slave fail", int(m->name));
        ok = false;
    }
    for (uint32_t i = 0; ok && i < length; i++) {
        bool last = i + 1 == length;
        if (sendByte(m, data[i], false, last) != Sent::Ok) {
            if (last)
                OSI_LOGE("I2C master[%4c] send last byte fail", int(m->name));
            else
                OSI_LOGE("I2C master[%4c] send fail, send data fail", int(m->name));
            ok = false;
        }
    }
    osiMutexUnlock(m->access_lock);
    return ok;
}

namespace {

// One attempt per byte. On failure, bytes already received stay in buf.
bool readData(drvI2cMaster_t *m, uint8_t *buf, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        bool last = i + 1 == length;
        if (!receiveByte(m, &buf[i], last)) {
            if (last)
                OSI_LOGE("I2C master[%4c] read fail, read last byte fail", int(m->name));
            else
                OSI_LOGE("I2C master[%4c] read fail, read data fail", int(m->name));
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" bool drvI2cReadSlaveDataEx(drvI2cMaster_t *m, const drvI2cSlave_t *s, uint8_t *buf, uint32_t length,
                                      uint32_t wait_ms)
{
    if (!usable(m, s))
        return false;
    if (buf == nullptr || length == 0)
        return true;
    osiMutexLock(m->access_lock);
    // Unlike the other transfers, this one sends no stop bytes to free a busy bus.
    bool ok = !busBusy(m);
    if (!ok)
        OSI_LOGE("I2C master[%4c] read fail, busy", int(m->name));
    if (ok && sendByte(m, uint8_t(s->addr_device << 1 | 1), true, false) != Sent::Ok) {
        OSI_LOGE("I2C master[%4c] write slave fail", int(m->name));
        ok = false;
    }
    // Gives the slave time between its address and the first data byte. The lock stays held, so
    // other users of this master wait as well.
    if (ok && wait_ms != 0)
        osiThreadSleep(wait_ms);
    ok = ok && readData(m, buf, length);
    osiMutexUnlock(m->access_lock);
    return ok;
}

extern "C" bool drvI2cRead_for_vessik(drvI2cMaster_t *m, const drvI2cSlave_t *s, uint8_t *buf, uint32_t length,
                                      uint32_t wait_ms)
{
    if (!usable(m, s))
        return false;
    if (buf == nullptr || length == 0)
        return true;
    osiMutexLock(m->access_lock);
    bool ok = busFree(m, true);
    // The address sequence gets a single attempt here, where drvI2cRead makes two.
    if (ok && !address(m, s, true)) {
        OSI_LOGE("I2C master[%4c] read fail, send address", int(m->name));
        ok = false;
    }
    if (ok && wait_ms != 0)
        osiThreadSleep(wait_ms);
    ok = ok && readData(m, buf, length);
    osiMutexUnlock(m->access_lock);
    return ok;
}
