/* The PMIC model behind the ADI bus, as tests and the harness see it.
 *
 * The PMIC has an always-on part that lives as long as the battery: the RTC,
 * the reset and PSM registers, the PSM counter, the power-on source latches.
 * A power-on of the chip keeps it; pmicBatteryInsert starts it afresh. Its
 * time runs on across power cycles: the harness tells it how long the chip
 * stayed off. */
#ifndef SIM_PMIC_H
#define SIM_PMIC_H

#include <stdint.h>

#include <vector>

namespace sim {

/* How the chip last lost power or was reset by the PMIC. */
enum class PmicPowerEvent {
    None,
    PowerOff,      /* plain power-off command: no wake-up */
    PsmPowerDown,  /* power-down through the PSM block (PSM or power-off) */
    Reset,         /* software reset of the chip */
    WatchdogReset, /* the PMIC watchdog expired */
};

struct PmicShutdown {
    PmicPowerEvent event = PmicPowerEvent::None;
    uint16_t magic = 0;       /* the PSM magic register: "PS" 0x5053 or 0x4F46 */
    bool psm = false;         /* the control word selected PSM (not power-off) */
    bool wakeEnabled = false; /* the PSM timer powers the chip on again */
    uint32_t wakeTicks = 0;   /* after this many 80 ms ticks */
    bool download = false;    /* the boot ROM is to enter download mode */
};

struct PmicBattery {
    uint32_t rtcSeconds = 757382400; /* RTC at insertion, seconds since 2000 (2024-01-01) */
    uint16_t powerOnSource = 1u << 8; /* the first power-on: the power key */
    bool charger = false;             /* a charger is plugged */
};

/* A fresh PMIC: every register, the always-on ones too, at its default. */
void pmicBatteryInsert(const PmicBattery &battery = {});
/* What ended the last boot, as far as the PMIC took part. */
PmicShutdown pmicLastShutdown();
/* Between two boots: the chip was off for `offMs` (its always-on time and
 * the RTC move on), then powers on for `powerOnSource` (PMIC_POR_SRC_*
 * bits; 0 after a reset, which leaves the latches alone). Call it after the
 * boot ended and before the next chipPowerOn. */
void pmicPowerCycle(uint64_t offMs, uint16_t powerOnSource);
/* ms from the moment the chip powered down until the armed RTC alarm;
 * -1 when none is armed. */
int64_t pmicAlarmAfterPowerDownMs();

/* Inspection and set-up by tests, without side effects on the model. The
 * address is the ADI address (PMIC_* of hal_pmic_reg.h). */
uint16_t pmicRegister(uint32_t adiAddress);
void pmicSetRegister(uint32_t adiAddress, uint16_t value);
uint32_t pmicRtcSeconds();
void pmicSetCharger(bool present);
/* Further charger status bits while a charger is plugged (type bits 5-8,
 * the constant-voltage phase, bit 4). */
void pmicSetChargerStatus(uint16_t bits);
/* VBUS from a USB host's port on the module's USB connector (the cable of
 * sim::usb::plugHost): the charger input sees a standard downstream port
 * while no charger is plugged. A fresh battery leaves the cable alone. */
void pmicSetUsbHost(bool present);
/* Inputs of the PMIC's external-interrupt controller: the power key (held
 * down or let go) and any EIC input's level. */
void pmicSetPowerKey(bool pressed);
bool pmicPowerKeyPressed();
void pmicSetEicLevel(unsigned input, bool level);
/* Raw pending bits of the PMIC's interrupt sources that no model raises
 * itself (ADC, watchdog, fuel gauge, audio, timer, calibration): they stay
 * raised until set again, as a source's own status would. */
void pmicSetInterruptRaw(uint16_t bits);

/* What the ADC converts on `channel`: successive conversions return these
 * 12-bit values in turn, the last one repeating; -1 is a conversion that
 * never completes. No values: 0. */
void pmicSetAdcSamples(unsigned channel, const std::vector<int> &samples);
/* Conversions started since power-on. */
unsigned pmicAdcConversions();

/* Burns a block (0-31) of the PMIC's efuse, as the factory does; a fresh
 * PMIC (pmicBatteryInsert) has every block at 0. */
void pmicSetEfuseBlock(unsigned block, uint16_t value);

/* The next read transaction echoes a wrong register index, as a bus mixed
 * up with the modem's traffic would. */
void pmicInjectEchoError();

} // namespace sim

#endif
