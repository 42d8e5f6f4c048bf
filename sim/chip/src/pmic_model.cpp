/* Model of the ADI bus master and the PMIC behind it.
 *
 * The bus master answers a read command with a data word that is busy once
 * and then carries the echoed register index and the value; a write leaves
 * the master busy for one status read. Each read transaction takes 2 us of
 * chip time, so polling loops make progress on the virtual clock.
 *
 * The PMIC keeps its always-on part (RTC, reset and PSM registers, PSM
 * counter, power-on source) across power cycles of the chip; the rest goes
 * back to its defaults at every power-on. Its own time (the always-on time)
 * is the chip clock plus the time of earlier power-ons and of the periods
 * the chip was off. Power-down, power-off and reset commands end the run of
 * the firmware; the harness decides what happens next. */
#include <string.h>

#include <algorithm>
#include <array>

#include "hal_pmic_reg.h"
#include "sim_chip.h"
#include "sim_gpio.h"
#include "sim_kernel.h"
#include "sim_pmic.h"

namespace sim {

namespace {

// Distance from the bus master's base to the PMIC registers inside the same window. write() uses
// it to tell a PMIC write from a master register, and readCommand() subtracts it from the address
// in a read command.
constexpr uint32_t kWindowOffset = REG_ADI_PMIC_BASE - REG_ADI_MST_BASE;
// Registers sit 4 bytes apart but hold 16 bits, so a byte offset divided by 4 is the index into
// regs_.
constexpr uint32_t kRegisterCount = (REG_ADI_WINDOW_SIZE - kWindowOffset) / 4;
// Half-microsecond ticks: 4 of them at 2,000,000 per second make the 2 us of a read transaction.
constexpr Tick kReadTransactionTicks = 4;
constexpr Tick kTicksPerSecond = 2000000;
constexpr Tick kPsmTickTicks = PMIC_PSM_TICK_MS * kTicksPerMs;
constexpr uint32_t kSecondsPerDay = 86400;
constexpr uint16_t kStandardDownstreamPort = 1u << 7; /* charger type bit of a USB host's port */

constexpr uint32_t offsetOf(uint32_t adiAddress) { return adiAddress - REG_ADI_PMIC_BASE; }

/* Registers whose value outlives a power-down of the chip. */
constexpr uint32_t kAlwaysOn[] = {
    offsetOf(PMIC_RTC_SEC_ALM_UPD), offsetOf(PMIC_RTC_MIN_ALM_UPD), offsetOf(PMIC_RTC_HRS_ALM_UPD),
    offsetOf(PMIC_RTC_DAY_ALM_UPD), offsetOf(PMIC_RTC_INT_EN),      offsetOf(PMIC_POR_SRC_FLAG),
    offsetOf(PMIC_SWRST_FLAG),      offsetOf(PMIC_WDG_RST_FLAG),    offsetOf(PMIC_POR_RST_MODE),
    offsetOf(PMIC_BOOT_STRAP),      offsetOf(PMIC_PSM_CTRL),        offsetOf(PMIC_PSM_MAGIC),
    offsetOf(PMIC_PSM_EPOCH_HIGH),  offsetOf(PMIC_PSM_EPOCH_LOW),   offsetOf(PMIC_PSM_WAKE_CNT_HIGH),
    offsetOf(PMIC_PSM_WAKE_CNT_LOW),
};

// Takes a byte offset like the table's entries, not an index into regs_; powerOn() therefore
// passes i * 4.
bool isAlwaysOn(uint32_t offset)
{
    return std::find(std::begin(kAlwaysOn), std::end(kAlwaysOn), offset) != std::end(kAlwaysOn);
}

// Inclusive range of registers behind the power write protection. pmicWrite() drops writes to them
// until the key has been written to PMIC_PWR_WR_PROT, so a register that falls in this range is
// locked without further code.
bool isPowerRegister(uint32_t offset)
{
    return offset >= offsetOf(PMIC_LDO_PD_CTRL0) && offset <= offsetOf(PMIC_BLTC_CURRENT);
}

class PmicModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00:
            return cfg0_;
        case 0x04:
            return cfg1_;
        case 0x2c:
            return readData();
        case 0x30:
            // One status read uses up the busy state: after a window write the first read returns
            // busy and the second returns 0.
            if (writeBusyReads_ > 0) {
                writeBusyReads_--;
                return ADI_STATUS_WRITE_BUSY;
            }
            return 0;
        default:
            return 0; /* the window is written directly but read through the master */
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset >= kWindowOffset) {
            writeBusyReads_ = 1;
            // The register must change first: the write may enable, trigger or clear an interrupt
            // source, and the two calls after it work from the new register values. The input
            // check comes before the line update so that both see the same state.
            pmicWrite(offset - kWindowOffset, value & 0xffffu);
            eicEvaluate();
            updateInterruptLine();
            return;
        }
        switch (offset) {
        case 0x00:
            cfg0_ = value;
            break;
        case 0x04:
            cfg1_ = value;
            break;
        case 0x28:
            readCommand(value & ADI_RD_CMD_ADDR_MASK);
            break;
        default:
            break;
        }
    }

    /* Power-on of the chip: the always-on part stays, the rest resets. */
    void powerOn()
    {
        for (uint32_t i = 0; i < kRegisterCount; i++) {
            if (!isAlwaysOn(i * 4))
                regs_[i] = 0;
        }
        // The loop above has just zeroed this one, and pmicWrite() treats it as read-only, so it
        // is filled in here at every power-on.
        regs_[offsetOf(PMIC_CHIP_ID) / 4] = PMIC_CHIP_ID_VALUE;
        cfg0_ = cfg1_ = 0;
        readData_ = 0;
        readBusyReads_ = 0;
        writeBusyReads_ = 0;
        powerUnlocked_ = false;
        psmUnlocked_ = false;
        echoError_ = false;
        watchdogEvent_ = 0; /* the power-on emptied the clock's queue */
        efuseEvent_ = 0;
        efuseDone_ = false;
        last_ = PmicShutdown();
        eicStatus_ = eicArmed_ = 0;
        eicEvents_.fill(0);
        testRaw_ = 0;
        // Makes updateInterruptLine() below drive the GPIO even when the level equals the one
        // remembered from the run before.
        lineDriven_ = false;
        adcRaw_ = 0;
        adcEvent_ = 0;
        adcConversions_ = 0;
        // The samples themselves stay, only the position goes back, so each run of the firmware
        // sees a channel's sequence from its start.
        for (auto &c : adcChannels_)
            c.next = 0;
        updateInterruptLine();
    }

    // Starts from a part that has had no supply: the always-on registers and the always-on time
    // are cleared too. The power-on source is stored before powerOn(), which keeps it because it
    // is in kAlwaysOn.
    void batteryInsert(const PmicBattery &battery)
    {
        memset(regs_, 0, sizeof(regs_));
        aonAtPowerOn_ = 0;
        rtcBaseSeconds_ = battery.rtcSeconds;
        rtcBaseAon_ = 0;
        psmCounting_ = false;
        psmStartAon_ = 0;
        alarmArmed_ = false;
        rtcRaw_ = 0;
        charger_ = battery.charger;
        eicLevels_ = uint16_t(1u << PMIC_EIC_PBINT);
        chargerBits_ = 0;
        efuse_.fill(0); /* a fresh part: nothing burnt */
        regs_[offsetOf(PMIC_POR_SRC_FLAG) / 4] = battery.powerOnSource;
        powerOn();
    }

    // Moves the always-on time forward over the finished run and the time off: a first run of 3 s
    // and then 1 s off make the next run start at 4 s. It must run once, before the chip clock is
    // reset, because aonNow() still has to include the finished run. A source of 0 leaves the
    // power-on source flag as it is.
    void powerCycle(uint64_t offMs, uint16_t source)
    {
        aonAtPowerOn_ = aonNow() + offMs * kTicksPerMs;
        if (source != 0)
            regs_[offsetOf(PMIC_POR_SRC_FLAG) / 4] = source;
    }

    // Time from now until the RTC alarm, for a chip that is down: -1 when no alarm is armed or its
    // interrupt is disabled, 0 when it is already due. Call it before powerCycle(), which moves
    // the always-on time on.
    int64_t alarmAfterPowerDownMs()
    {
        if (!alarmArmed_ || !(reg(PMIC_RTC_INT_EN) & PMIC_RTC_INT_ALARM))
            return -1;
        Tick aon = aonNow();
        uint64_t nowSeconds = rtcSecondsAt(aon);
        uint64_t alarm = alarmSeconds();
        if (alarm <= nowSeconds)
            return 0;
        /* Up to the next second boundary, then whole seconds. */
        Tick intoSecond = (aon - rtcBaseAon_) % kTicksPerSecond;
        // With the alarm 10 s ahead and the clock 0.25 s into the current second, 20,000,000 -
        // 500,000 ticks are left, which is 9750 ms.
        return int64_t(((alarm - nowSeconds) * kTicksPerSecond - intoSecond) / kTicksPerMs);
    }

    // Reads without side effects, so a look from a test does not latch a due alarm and disarm it.
    uint16_t inspect(uint32_t offset) { return pmicRead(offset, false); }
    // Stores the raw value around pmicWrite(): no lock is checked, no alarm armed, no watchdog
    // restarted and no interrupt evaluated. An offset past the last register wraps round.
    void set(uint32_t offset, uint16_t value) { regs_[(offset / 4) % kRegisterCount] = value; }
    uint32_t rtcSeconds() { return uint32_t(rtcSecondsAt(aonNow())); }
    void setCharger(bool present)
    {
        charger_ = present;
        inputsChanged();
    }
    void setChargerStatus(uint16_t bits) { chargerBits_ = bits; }
    void setUsbHost(bool present)
    {
        usbHost_ = present;
        inputsChanged();
    }
    /* VBUS on the charger input: a charger, or a USB host's port. */
    bool vbus() const { return charger_ || usbHost_; }
    /* The type bits while VBUS is up: the charger's own as tests set them,
     * else a USB host's standard downstream port (bit 7 without bit 8). */
    uint16_t chargerTypeBits() const { return charger_ ? chargerBits_ : kStandardDownstreamPort; }
    bool powerKeyPressed() const { return (eicLevels_ & (1u << PMIC_EIC_PBINT)) == 0; }
    void setEicLevel(unsigned n, bool level)
    {
        // The charger input has no level of its own in eicLevels_: eicInputs() derives bit 0 from
        // vbus(), so the change goes through the charger flag and the charger status register
        // agrees with it.
        if (n == PMIC_EIC_CHGR_INT) {
            setCharger(level);
            return;
        }
        uint16_t bit = uint16_t(1u << n);
        eicLevels_ = level ? uint16_t(eicLevels_ | bit) : uint16_t(eicLevels_ & ~bit);
        inputsChanged();
    }
    void setInterruptRaw(uint16_t bits)
    {
        // The RTC and EIC bits are masked out because interruptRaw() works them out from the state
        // of those two blocks.
        testRaw_ = bits & uint16_t(~(PMIC_INT_RTC | PMIC_INT_EIC));
        updateInterruptLine();
    }
    void injectEchoError() { echoError_ = true; }
    PmicShutdown last() const { return last_; }

private:
    uint16_t &reg(uint32_t adiAddress) { return regs_[offsetOf(adiAddress) / 4]; }

    Tick aonNow() { return aonAtPowerOn_ + clock().now(); }

    uint64_t rtcSecondsAt(Tick aon) { return rtcBaseSeconds_ + (aon - rtcBaseAon_) / kTicksPerSecond; }

    /* A new RTC value from now on, keeping the phase of the current second. */
    void rtcSet(uint64_t seconds)
    {
        Tick aon = aonNow();
        // Moves the base back to the start of the current second. Set at 5.3 s with a base of 0,
        // it becomes 5.0 s, so the next second still arrives 0.7 s later.
        rtcBaseAon_ = aon - (aon - rtcBaseAon_) % kTicksPerSecond;
        rtcBaseSeconds_ = seconds;
    }

    uint64_t alarmSeconds()
    {
        // The day product needs 64 bits: 65535 days are 5,662,224,000 seconds, more than 32 bits
        // hold.
        return uint64_t(reg(PMIC_RTC_DAY_ALM_UPD)) * kSecondsPerDay + reg(PMIC_RTC_HRS_ALM_UPD) * 3600u +
               reg(PMIC_RTC_MIN_ALM_UPD) * 60u + reg(PMIC_RTC_SEC_ALM_UPD);
    }

    // The alarm has no clock event; it is compared with the time when the firmware reads the raw
    // or masked status. Disarming on the match keeps a cleared alarm bit from coming back at the
    // next read, until an alarm field is written again.
    uint16_t rtcRawStatus()
    {
        if (alarmArmed_ && rtcSecondsAt(aonNow()) >= alarmSeconds()) {
            rtcRaw_ |= PMIC_RTC_INT_ALARM;
            alarmArmed_ = false;
        }
        return rtcRaw_;
    }

    // Splits the present time into fields, replaces one and builds the time again, so the four
    // fields can be written one by one in any order. Writing minute 5 at 10:59:58 gives 10:05:58.
    // A value beyond its field's range carries over: minute 75 adds an hour and leaves 15.
    void rtcUpdateField(uint32_t adiAddress, uint16_t value)
    {
        uint64_t now = rtcSecondsAt(aonNow());
        uint64_t day = now / kSecondsPerDay, hour = now / 3600 % 24, min = now / 60 % 60, sec = now % 60;
        if (adiAddress == PMIC_RTC_SEC_CNT_UPD)
            sec = value;
        else if (adiAddress == PMIC_RTC_MIN_CNT_UPD)
            min = value;
        else if (adiAddress == PMIC_RTC_HRS_CNT_UPD)
            hour = value;
        else
            day = value;
        rtcSet(day * kSecondsPerDay + hour * 3600 + min * 60 + sec);
        rtcRaw_ |= PMIC_RTC_INT_TIME_UPD;
    }

    // Ticks since the last PSM power-down. powerOn() leaves the count running, so firmware can
    // read after waking how long it was down; a power-off or a new battery stops it, and it then
    // reads 0.
    uint32_t psmCount()
    {
        if (!psmCounting_)
            return 0;
        return uint32_t((aonNow() - psmStartAon_) / kPsmTickTicks);
    }

    void readCommand(uint32_t command)
    {
        /* A transaction on the serial bus takes time. */
        for (Tick i = 0; i < kReadTransactionTicks; i++)
            clock().readCounter();
        // The echoed index counts words from the master's base, so it includes the window offset:
        // address 0x8040 gives 0x2010. Firmware can compare it with the register it asked for.
        uint32_t index = (command & 0xffffu) / 4;
        uint16_t value = 0;
        // The value is taken now, when the command is given, and not when the data word is
        // fetched. An address outside the PMIC registers reads as 0 with its index still echoed.
        if (command >= kWindowOffset && command - kWindowOffset < kRegisterCount * 4)
            value = pmicRead(command - kWindowOffset, true);
        // An injected error spoils one transaction: the index comes back one too high, and a
        // repeated read succeeds.
        if (echoError_) {
            echoError_ = false;
            index++;
        }
        readData_ = ((index & ADI_RD_DATA_INDEX_MASK) << ADI_RD_DATA_INDEX_SHIFT) | value;
        readBusyReads_ = 1;
    }

    uint32_t readData()
    {
        if (readBusyReads_ > 0) {
            readBusyReads_--;
            // The busy word carries the index but has its value bits cleared, so code that ignores
            // the busy flag does not get the right value by luck. Later reads return the same full
            // word until the next command.
            return ADI_RD_DATA_BUSY | (readData_ & ~ADI_RD_DATA_VALUE_MASK);
        }
        return readData_;
    }

    uint16_t pmicRead(uint32_t offset, bool sideEffects)
    {
        // Rebuilds the full address so that the cases can use the register names. Registers with
        // live contents are computed here and the others come from regs_; the caller keeps the
        // offset inside the register window.
        uint32_t address = REG_ADI_PMIC_BASE + offset;
        uint64_t rtc = rtcSecondsAt(aonNow());
        switch (address) {
        case PMIC_RTC_SEC_CNT:
            return uint16_t(rtc % 60);
        case PMIC_RTC_MIN_CNT:
            return uint16_t(rtc / 60 % 60);
        case PMIC_RTC_HRS_CNT:
            return uint16_t(rtc / 3600 % 24);
        case PMIC_RTC_DAY_CNT:
            return uint16_t(rtc / kSecondsPerDay);
        case PMIC_RTC_INT_RAW_STS:
            return sideEffects ? rtcRawStatus() : rtcRaw_;
        case PMIC_RTC_INT_MASK_STS:
            return uint16_t((sideEffects ? rtcRawStatus() : rtcRaw_) & reg(PMIC_RTC_INT_EN));
        case PMIC_PWR_WR_PROT:
            return powerUnlocked_ ? PMIC_PWR_WR_PROT_UNLOCKED : 0;
        case PMIC_PSM_STATUS:
            return psmUnlocked_ ? PMIC_PSM_STATUS_READY : 0;
        case PMIC_PSM_CNT_HIGH:
            // The two halves are computed separately at the time of each read, so the count can
            // carry between them, for example from 0x0000ffff to 0x00010000.
            return uint16_t(psmCount() >> 16);
        case PMIC_PSM_CNT_LOW:
            return uint16_t(psmCount());
        case PMIC_CHGR_STATUS:
            return vbus() ? uint16_t(PMIC_CHGR_STATUS_PRESENT | PMIC_CHGR_STATUS_POWER_ON | chargerTypeBits()) : 0;
        case PMIC_INT_MASK_STATUS:
            return uint16_t(interruptRaw() & reg(PMIC_INT_EN));
        case PMIC_EIC_DATA:
            return uint16_t(eicInputs() & reg(PMIC_EIC_DMSK));
        case PMIC_EIC_MIS:
            return uint16_t(eicStatus_ & reg(PMIC_EIC_IE));
        case PMIC_ADC_INT_RAW:
            return adcRaw_;
        case PMIC_ADC_CFG_CTRL:
            // The run bit is not stored; it reads as set while a conversion is pending, which lets
            // firmware poll for the end.
            return uint16_t(regs_[offset / 4] | (adcEvent_ != 0 ? PMIC_ADC_CFG_CTRL_RUN : 0));
        case PMIC_EFUSE_STATUS:
            return efuseStatus();
        default:
            return regs_[offset / 4];
        }
    }

    /* ---- interrupt block and external-interrupt controller ----
     *
     * An EIC input, once enabled and triggered, waits for its level (high
     * when its IEV bit is set); after the debounce time (ms) at that level
     * its status latches and the input disarms: it fires once per trigger.
     * The interrupt output (GPIO 6 of the chip) is high while any enabled
     * source is pending. */
    uint16_t eicInputs() const
    {
        return uint16_t((eicLevels_ & ~1u) | (vbus() ? 1u : 0u));
    }

    uint16_t interruptRaw()
    {
        uint16_t raw = testRaw_;
        if (rtcRaw_ & reg(PMIC_RTC_INT_EN))
            raw |= PMIC_INT_RTC;
        if (eicStatus_ & reg(PMIC_EIC_IE))
            raw |= PMIC_INT_EIC;
        return raw;
    }

    void updateInterruptLine()
    {
        bool asserted = (interruptRaw() & reg(PMIC_INT_EN)) != 0;
        if (asserted != lineHigh_ || !lineDriven_) {
            lineHigh_ = asserted;
            lineDriven_ = true;
            gpio::drive(PMIC_INT_GPIO, asserted);
        }
    }

    // True while input n is armed, enabled and at the level its IEV bit asks for. eicEvaluate()
    // uses it to start or drop the debounce, and the debounce event checks it again before
    // latching.
    bool eicWaiting(unsigned n)
    {
        uint16_t bit = uint16_t(1u << n);
        if (!(eicArmed_ & bit) || !(reg(PMIC_EIC_IE) & bit))
            return false;
        bool wantHigh = (reg(PMIC_EIC_IEV) & bit) != 0;
        return ((eicInputs() & bit) != 0) == wantHigh;
    }

    // Brings the pending debounce events in line with the inputs. An input that leaves its level
    // loses its event and starts a full debounce when it returns; one that stays keeps its event,
    // so unrelated register writes do not lengthen the wait.
    void eicEvaluate()
    {
        for (unsigned n = 0; n < PMIC_EIC_COUNT; n++) {
            bool waiting = eicWaiting(n);
            if (!waiting && eicEvents_[n] != 0) {
                clock().cancel(eicEvents_[n]);
                eicEvents_[n] = 0;
            } else if (waiting && eicEvents_[n] == 0) {
                uint16_t ctrl = reg(PMIC_EIC_CTRL(n));
                Tick debounce = (ctrl & PMIC_EIC_CTRL_DBNC_EN) ? (ctrl & PMIC_EIC_CTRL_DBNC_CNT_MASK) * kTicksPerMs : 0;
                eicEvents_[n] = clock().schedule(clock().now() + debounce + 1, [this, n] {
                    // The id is cleared first because the event has fired; left set, it would make
                    // eicEvaluate() believe a debounce was still running.
                    eicEvents_[n] = 0;
                    if (!eicWaiting(n))
                        return;
                    eicStatus_ |= uint16_t(1u << n);
                    eicArmed_ &= uint16_t(~(1u << n));
                    updateInterruptLine();
                });
            }
        }
    }

    /* ---- auxiliary ADC ----
     * A conversion runs for PMIC_ADC_CONVERSION_US once started with the
     * module enabled and switched on; its result is the channel's next test
     * sample. A stop abandons it. */
    struct AdcChannel {
        std::vector<int> samples;
        size_t next = 0;
    };

    void adcControl(uint16_t value)
    {
        // Stop is handled before run, so a write with both bits abandons the old conversion and
        // starts a new one. The bits come from the written value because the stored register has
        // them removed.
        if (value & PMIC_ADC_CFG_CTRL_STOP) {
            if (adcEvent_ != 0)
                clock().cancel(adcEvent_);
            adcEvent_ = 0;
        }
        bool on = (reg(PMIC_MODULE_EN0) & PMIC_MODULE_EN0_ADC) && (value & PMIC_ADC_CFG_CTRL_ON);
        if (!(value & PMIC_ADC_CFG_CTRL_RUN) || !on || adcEvent_ != 0)
            return;
        adcConversions_++;
        unsigned channel = reg(PMIC_ADC_SW_CH_CFG) & 0x1fu;
        AdcChannel &c = adcChannels_[channel];
        int sample = 0;
        if (!c.samples.empty()) {
            // The last sample repeats once the list is used up: {10, 20} gives 10, 20, 20 and so
            // on. A channel without samples converts to 0.
            sample = c.samples[c.next < c.samples.size() ? c.next : c.samples.size() - 1];
            if (c.next < c.samples.size())
                c.next++;
        }
        // A negative sample stands for a conversion that hangs. It is counted and used up, but no
        // event is pending, so the next start goes on with the following sample: {-1, 500} hangs
        // once and then yields 500.
        if (sample < 0)
            return; /* never completes */
        // Two ticks per microsecond. The sample is captured at the start, so new test samples do
        // not change a running conversion; the result keeps 12 bits, so 5000 reads as 904.
        adcEvent_ = clock().schedule(clock().now() + PMIC_ADC_CONVERSION_US * 2, [this, sample] {
            adcEvent_ = 0;
            reg(PMIC_ADC_DAT) = uint16_t(sample & 0xfff);
            adcRaw_ |= PMIC_ADC_INT_READY;
        });
    }

    /* ---- efuse ----
     * Ready while enabled and idle; a read of the selected block takes
     * PMIC_EFUSE_READ_US, then latches the value and read-done until
     * acknowledged. */
    bool efuseEnabled() { return (reg(PMIC_EFUSE_GLB_CTRL) & PMIC_EFUSE_GLB_CTRL_EN) != 0; }

    uint16_t efuseStatus()
    {
        uint16_t status = efuseDone_ ? uint16_t(PMIC_EFUSE_STATUS_RD_DONE) : 0;
        if (efuseEnabled() && efuseEvent_ == 0)
            status |= PMIC_EFUSE_STATUS_READY;
        return status;
    }

    void efuseStartRead()
    {
        if (!efuseEnabled() || efuseEvent_ != 0)
            return;
        // The mask picks a valid block as long as the block count is a power of two. The block is
        // fixed at the start of the read, so changing the index register meanwhile has no effect
        // on it.
        const unsigned block = reg(PMIC_EFUSE_BLOCK_INDEX) & (PMIC_EFUSE_BLOCK_COUNT - 1);
        efuseEvent_ = clock().schedule(clock().now() + PMIC_EFUSE_READ_US * 2, [this, block] {
            efuseEvent_ = 0;
            reg(PMIC_EFUSE_DATA_RD) = efuse_[block];
            efuseDone_ = true;
        });
    }

public:
    void setEfuseBlock(unsigned block, uint16_t value) { efuse_[block % PMIC_EFUSE_BLOCK_COUNT] = value; }

    void setAdcSamples(unsigned channel, const std::vector<int> &samples)
    {
        adcChannels_[channel & 0x1fu].samples = samples;
        adcChannels_[channel & 0x1fu].next = 0;
    }
    unsigned adcConversions() const { return adcConversions_; }

private:

    void inputsChanged()
    {
        eicEvaluate();
        updateInterruptLine();
    }

    void pmicWrite(uint32_t offset, uint16_t value)
    {
        if (offset >= kRegisterCount * 4)
            return;
        uint32_t address = REG_ADI_PMIC_BASE + offset;
        // This check stands before the switch, so it covers the whole range whatever a register's
        // own case does.
        if (isPowerRegister(offset) && !powerUnlocked_)
            return; /* locked: the write has no effect */
        switch (address) {
        case PMIC_CHIP_ID:
        case PMIC_PSM_CNT_HIGH:
        case PMIC_PSM_CNT_LOW:
        case PMIC_POR_SRC_FLAG:
        case PMIC_RTC_INT_RAW_STS:
        case PMIC_RTC_INT_MASK_STS:
            return; /* read-only */
        case PMIC_RTC_SEC_CNT_UPD:
        case PMIC_RTC_MIN_CNT_UPD:
        case PMIC_RTC_HRS_CNT_UPD:
        case PMIC_RTC_DAY_CNT_UPD:
            rtcUpdateField(address, value);
            return;
        case PMIC_RTC_SEC_ALM_UPD:
        case PMIC_RTC_MIN_ALM_UPD:
        case PMIC_RTC_HRS_ALM_UPD:
        case PMIC_RTC_DAY_ALM_UPD:
            regs_[offset / 4] = value;
            // Writing any of the four fields arms the alarm, including one that has already fired.
            // The comparison uses whatever all four fields hold when the status is read.
            alarmArmed_ = true;
            rtcRaw_ |= PMIC_RTC_INT_ALARM_UPD;
            return;
        case PMIC_RTC_INT_CLR:
            rtcRaw_ &= uint16_t(~value);
            return;
        case PMIC_INT_MASK_STATUS:
        case PMIC_EIC_DATA:
        case PMIC_EIC_MIS:
            return; /* read-only */
        case PMIC_EIC_IC:
            // Ones clear the latched status, but the input stays disarmed until firmware writes
            // its trigger bit again.
            eicStatus_ &= uint16_t(~value);
            return;
        case PMIC_ADC_INT_RAW:
        case PMIC_ADC_DAT:
            return; /* read-only */
        case PMIC_ADC_INT_CLR:
            adcRaw_ &= uint16_t(~value);
            return;
        case PMIC_ADC_CFG_CTRL:
            // Run and stop are commands, not settings, so they are left out of the stored value;
            // adcControl() gets them from the original one.
            regs_[offset / 4] = value & uint16_t(~(PMIC_ADC_CFG_CTRL_RUN | PMIC_ADC_CFG_CTRL_STOP));
            adcControl(value);
            return;
        case PMIC_EIC_TRIG:
            // Only marks the inputs; the eicEvaluate() call in write() then starts the debounce.
            eicArmed_ |= value;
            return;
        case PMIC_EFUSE_STATUS:
        case PMIC_EFUSE_DATA_RD:
            return; /* read-only */
        case PMIC_EFUSE_MODE_CTRL:
            if (value & PMIC_EFUSE_MODE_CTRL_RD_START)
                efuseStartRead();
            return;
        case PMIC_EFUSE_STATUS_CLR:
            if (value & PMIC_EFUSE_STATUS_RD_DONE)
                efuseDone_ = false;
            return;
        case PMIC_EFUSE_GLB_CTRL:
            regs_[offset / 4] = value;
            if (!(value & PMIC_EFUSE_GLB_CTRL_EN) && efuseEvent_ != 0) {
                clock().cancel(efuseEvent_); /* disabled mid-read: nothing comes */
                efuseEvent_ = 0;
            }
            return;
        case PMIC_PWR_WR_PROT:
            // Any value other than the key locks the registers again.
            powerUnlocked_ = value == PMIC_PWR_WR_PROT_KEY;
            return;
        case PMIC_POR_SRC_CLR:
            if (value & PMIC_POR_SRC_CLR_PULSE)
                reg(PMIC_POR_SRC_FLAG) = 0;
            return;
        case PMIC_PSM_WR_GUARD:
            psmUnlocked_ = value == PMIC_PSM_WR_GUARD_KEY;
            return;
        case PMIC_SOFT_RST:
            if (value == PMIC_SOFT_RST_KEY)
                stopRun(PmicPowerEvent::Reset, kernel::StopReason::ChipReset);
            return;
        case PMIC_POWER_OFF:
            // Needs both the key and the unlocked power registers, otherwise the write does
            // nothing.
            if (value == PMIC_POWER_OFF_KEY && powerUnlocked_) {
                psmCounting_ = false;
                stopRun(PmicPowerEvent::PowerOff, kernel::StopReason::PowerDown);
            }
            return;
        case PMIC_PSM_POWER_DOWN:
            if (value == PMIC_PSM_POWER_DOWN_KEY && psmUnlocked_)
                psmPowerDown();
            return;
        // The high half of the reload value is stored by the default case without a restart, so it
        // has to be written before the low half to count. A module enable write for another module
        // also starts the count afresh.
        case PMIC_WDG_LOAD_LOW:
        case PMIC_WDG_CTRL:
        case PMIC_MODULE_EN0:
            regs_[offset / 4] = value;
            watchdogRestart();
            return;
        default:
            if ((address == PMIC_PSM_CFG || address == PMIC_PSM_CLK_CFG) && !psmUnlocked_)
                return;
            regs_[offset / 4] = value;
            return;
        }
    }

    void psmPowerDown()
    {
        uint16_t ctrl = reg(PMIC_PSM_CTRL);
        psmCounting_ = true;
        psmStartAon_ = aonNow();
        PmicShutdown info;
        info.magic = reg(PMIC_PSM_MAGIC);
        // Bits 3 to 7 are left out of the comparison, so settings there do not change whether the
        // shutdown counts as PSM.
        info.psm = (ctrl & 0xff07u) == PMIC_PSM_CTRL_PSM;
        info.wakeEnabled = (ctrl & PMIC_PSM_CTRL_WAKE_EN) != 0;
        info.wakeTicks = (uint32_t(reg(PMIC_PSM_WAKE_CNT_HIGH)) << 16) | reg(PMIC_PSM_WAKE_CNT_LOW);
        // Must come before stopRun(), which adds the event and the download flag to last_ and
        // would otherwise have them overwritten.
        last_ = info;
        stopRun(PmicPowerEvent::PsmPowerDown, kernel::StopReason::PowerDown);
    }

    void stopRun(PmicPowerEvent event, kernel::StopReason reason)
    {
        last_.event = event;
        last_.download = (reg(PMIC_BOOT_STRAP) & PMIC_BOOT_STRAP_DOWNLOAD) != 0;
        // Without this a watchdog still counting could expire after the stop and replace the
        // recorded event with its own.
        if (watchdogEvent_ != 0)
            clock().cancel(watchdogEvent_);
        watchdogEvent_ = 0;
        kernel::requestStop(reason);
    }

    /* The PMIC watchdog counts the reload value at 32,768 Hz while running
     * with its module enabled; rewriting the low half of the reload value
     * restarts the count. */
    void watchdogRestart()
    {
        if (watchdogEvent_ != 0)
            clock().cancel(watchdogEvent_);
        watchdogEvent_ = 0;
        bool running = (reg(PMIC_WDG_CTRL) & PMIC_WDG_CTRL_RUN) && (reg(PMIC_MODULE_EN0) & (1u << 2));
        uint32_t load = (uint32_t(reg(PMIC_WDG_LOAD_HIGH)) << 16) | reg(PMIC_WDG_LOAD_LOW);
        if (!running || load == 0)
            return;
        // A reload value of 163,840 gives 10,000,000 ticks, which is 5 s.
        Tick delay = Tick(load) * kTicksPerSecond / 32768;
        watchdogEvent_ = clock().schedule(clock().now() + delay, [this] {
            watchdogEvent_ = 0;
            // Without the reset enable bit the count simply runs out, and nothing happens until
            // the next restart.
            if (!(reg(PMIC_WDG_CTRL) & PMIC_WDG_CTRL_RST_EN))
                return;
            // This flag is in kAlwaysOn, so the firmware finds it after the reset and can tell the
            // cause.
            reg(PMIC_WDG_RST_FLAG) = PMIC_WDG_RST_FLAG_SET;
            stopRun(PmicPowerEvent::WatchdogReset, kernel::StopReason::ChipReset);
        });
    }

    uint16_t regs_[kRegisterCount] = {};
    uint32_t cfg0_ = 0;
    uint32_t cfg1_ = 0;
    uint32_t readData_ = 0;
    int readBusyReads_ = 0;
    int writeBusyReads_ = 0;
    bool powerUnlocked_ = false;
    bool psmUnlocked_ = false;
    bool echoError_ = false;
    // Id of the pending clock event, with 0 for none, as in the other event fields. Callbacks
    // clear their id first, and powerOn() zeroes the ids.
    uint64_t watchdogEvent_ = 0;
    PmicShutdown last_;
    uint16_t eicLevels_ = uint16_t(1u << PMIC_EIC_PBINT); /* the key is up */
    uint16_t eicStatus_ = 0;
    uint16_t eicArmed_ = 0;
    std::array<uint64_t, PMIC_EIC_COUNT> eicEvents_{};
    uint16_t testRaw_ = 0;
    uint16_t chargerBits_ = 0;
    uint16_t adcRaw_ = 0;
    uint64_t adcEvent_ = 0;
    unsigned adcConversions_ = 0;
    std::array<AdcChannel, 32> adcChannels_{};
    bool lineHigh_ = false;
    bool lineDriven_ = false;

    /* Always-on state. */
    Tick aonAtPowerOn_ = 0;
    uint64_t rtcBaseSeconds_ = 757382400;
    Tick rtcBaseAon_ = 0;
    bool alarmArmed_ = false;
    uint16_t rtcRaw_ = 0;
    bool psmCounting_ = false;
    Tick psmStartAon_ = 0;
    bool charger_ = false;
    /* The USB cable to a host: not the PMIC's own state, so a fresh
     * battery leaves it as it is. */
    bool usbHost_ = false;
    std::array<uint16_t, PMIC_EFUSE_BLOCK_COUNT> efuse_{};
    // Unlike the burnt blocks above, a read in progress and its done flag are dropped by
    // powerOn().
    uint64_t efuseEvent_ = 0;
    bool efuseDone_ = false;
};

PmicModel gPmic;
bool gBatteryInserted = false;

// Runs at every chip power-on with the chip lock already held by chipPowerOn(), so it calls the
// model directly. If the harness inserted no battery, the first power-on inserts a default one;
// later ones keep the always-on state.
void pmicPowerOnHook()
{
    if (!gBatteryInserted) {
        gBatteryInserted = true;
        gPmic.batteryInsert(PmicBattery());
    } else {
        gPmic.powerOn();
    }
    busAttach(REG_ADI_MST_BASE, REG_ADI_WINDOW_SIZE, &gPmic);
}

// Registers the hook during static initialisation. The hook list is a function-local static,
// created at first use, so the order in which source files are initialised does not matter.
struct Registration {
    Registration() { chipAddPowerOnHook(pmicPowerOnHook); }
} gRegistration;

} // namespace

// The model's methods take no lock themselves; this function and those below hold the chip lock
// around each call. Setting the flag keeps the next power-on from replacing this battery with the
// default one.
void pmicBatteryInsert(const PmicBattery &battery)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gBatteryInserted = true;
    gPmic.batteryInsert(battery);
}

PmicShutdown pmicLastShutdown()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gPmic.last();
}

void pmicPowerCycle(uint64_t offMs, uint16_t powerOnSource)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPmic.powerCycle(offMs, powerOnSource);
}

int64_t pmicAlarmAfterPowerDownMs()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gPmic.alarmAfterPowerDownMs();
}

// Takes the full ADI address, as firmware uses it, and turns it into the model's byte offset.
uint16_t pmicRegister(uint32_t adiAddress)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gPmic.inspect(adiAddress - REG_ADI_PMIC_BASE);
}

void pmicSetRegister(uint32_t adiAddress, uint16_t value)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPmic.set(adiAddress - REG_ADI_PMIC_BASE, value);
}

uint32_t pmicRtcSeconds()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gPmic.rtcSeconds();
}

void pmicInjectEchoError()
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPmic.injectEchoError();
}

void pmicSetPowerKey(bool pressed)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // The key input is active low: pressed means level 0.
    gPmic.setEicLevel(PMIC_EIC_PBINT, !pressed);
}

bool pmicPowerKeyPressed()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gPmic.powerKeyPressed();
}

void pmicSetEicLevel(unsigned input, bool level)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // The input number becomes a shift count and an index into the event array, so numbers past
    // the last input are ignored here.
    if (input < PMIC_EIC_COUNT)
        gPmic.setEicLevel(input, level);
}

void pmicSetInterruptRaw(uint16_t bits)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPmic.setInterruptRaw(bits);
}

void pmicSetEfuseBlock(unsigned block, uint16_t value)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPmic.setEfuseBlock(block, value);
}

void pmicSetAdcSamples(unsigned channel, const std::vector<int> &samples)
{
    std::lock_guard<ChipLock> lock(chipLock());
    /* The samples outlive the power-on that wipes the firmware heap, and a
     * test sets them from its firmware thread. */
    HostAllocScope host;
    gPmic.setAdcSamples(channel, samples);
}

unsigned pmicAdcConversions()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gPmic.adcConversions();
}

void pmicSetChargerStatus(uint16_t bits)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPmic.setChargerStatus(bits);
}

void pmicSetCharger(bool present)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPmic.setCharger(present);
}

void pmicSetUsbHost(bool present)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gPmic.setUsbHost(present);
}

} // namespace sim
