/* The ADI bus master: every PMIC register access of the system. */
#include "hal_adi_bus.h"

#include <stdarg.h>

#include "osi_api.h"

namespace {

/* Bus transactions exclude this processor's interrupts. The modem shares
 * the bus: the hardware spinlock that orders the two processors is taken
 * inside this section once the spinlock driver is part of the build. */
class AdiBusLock {
public:
    AdiBusLock() : critical_(osiEnterCritical()) {}
    ~AdiBusLock() { osiExitCritical(critical_); }
    AdiBusLock(const AdiBusLock &) = delete;
    AdiBusLock &operator=(const AdiBusLock &) = delete;

private:
    uint32_t critical_;
};

void prvWaitWriteDone()
{
    while (hal::adiMaster().status & ADI_STATUS_WRITE_BUSY) {
    }
}

hal::Reg<> &prvPmicRegister(uint32_t reg) { return *reinterpret_cast<hal::Reg<> *>(uintptr_t(reg)); }

uint32_t prvReadLocked(uint32_t reg)
{
    hal::AdiMaster &adi = hal::adiMaster();
    prvWaitWriteDone();
    adi.rd_cmd = reg & ADI_RD_CMD_ADDR_MASK;
    uint32_t data;
    do {
        data = adi.rd_data;
    } while (data & ADI_RD_DATA_BUSY);

    /* The data word names the register it belongs to: anything else means
     * the bus mixed up two transactions, and every value read could be
     * wrong. */
    uint32_t index = (data >> ADI_RD_DATA_INDEX_SHIFT) & ADI_RD_DATA_INDEX_MASK;
    if (index != (reg & 0xffffu) / 4) {
        OSI_LOGE("adi read 0x%08x echoed index 0x%x", unsigned(reg), unsigned(index));
        osiPanic();
    }
    return data & ADI_RD_DATA_VALUE_MASK;
}

void prvWriteLocked(uint32_t reg, uint32_t value)
{
    prvWaitWriteDone();
    prvPmicRegister(reg) = value & 0xffffu;
}

uint32_t prvChangeLocked(uint32_t reg, uint32_t mask, uint32_t value)
{
    mask &= 0xffffu;
    uint32_t written = value & 0xffffu;
    if (mask != 0xffffu)
        written = (value & mask) | (prvReadLocked(reg) & ~mask & 0xffffu);
    prvWriteLocked(reg, written);
    return written;
}

void prvConfigure()
{
    hal::AdiMaster &adi = hal::adiMaster();
    adi.cfg0 = ADI_CFG0_VALUE;
    adi.cfg1 = ADI_CFG1_VALUE;
}

} // namespace

extern "C" {

void halAdiBusInit(void) { prvConfigure(); }

void halAdiBusResume(void) { prvConfigure(); }

uint32_t halAdiBusRead(uint32_t reg)
{
    AdiBusLock lock;
    return prvReadLocked(reg);
}

void halAdiBusWrite(uint32_t reg, uint32_t value)
{
    AdiBusLock lock;
    prvWriteLocked(reg, value);
}

uint32_t halAdiBusChange(uint32_t reg, uint32_t mask, uint32_t value)
{
    AdiBusLock lock;
    return prvChangeLocked(reg, mask, value);
}

void halAdiBusBatchChange(uint32_t reg, uint32_t mask, uint32_t value, ...)
{
    va_list ap;
    va_start(ap, value);
    AdiBusLock lock;
    while (reg != 0) {
        prvChangeLocked(reg, mask, value);
        reg = va_arg(ap, uint32_t);
        if (reg == 0)
            break;
        mask = va_arg(ap, uint32_t);
        value = va_arg(ap, uint32_t);
    }
    va_end(ap);
}

} // extern "C"
