/* PMU: power domains and voltages, start-up, boot cause and mode, the time
 * base after PSM or power-off, and the final step of every shutdown. */
#include "hal_pmu.h"

#include "hal_adi_bus.h"
#include "hal_pmic_reg.h"
#include "hal_spi_flash.h"
#include "osi_api.h"
#include "osi_cpu.h"

/* Set here for the open API when the previous reset was a software reset,
 * and read here: the open API's request for the plain power-off. Both belong
 * to the open API, which may be absent from a build; only their low byte is
 * used (little-endian, 0 or 1), whatever integer type the open API gives
 * them. */
extern "C" uint8_t zorv_sw_rst __attribute__((weak));
extern "C" uint8_t zorv_normal_shutdown_mode __attribute__((weak));

namespace {

constexpr int64_t kEpoch2000Seconds = 946684800;
constexpr uint32_t kPorLatchPulseUs = 100;
constexpr int64_t kPsmMinWakeMs = 400;
constexpr uint32_t kPsmNearWakeTicks = 5;

/* This model's feature record: an external GNSS receiver is fitted (the LCD
 * supply then runs at 1900 mV) and the RF supply has no switch GPIO. */
constexpr bool kModelHasGnssReceiver = true;
constexpr uint32_t kLcdMvWithGnss = 1900;

constexpr int kNoBit = -1;

/* Where a domain lives in the PMIC: its bit in the power-down and
 * low-power-disable words, and its voltage register (an index into
 * pmic_power_level_table, whose order the registers follow). */
struct DomainMap {
    uint32_t id;
    int bit;          /* power-down / low-power bit; kNoBit: switched otherwise */
    bool has_lp;      /* has a low-power-mode bit */
    int level_index;  /* voltage register; kNoBit: fixed voltage */
    unsigned vbits;   /* width of the voltage field */
};

const DomainMap kDomains[] = {
    {HAL_POWER_SIM0, 0, true, 0, 7},
    {HAL_POWER_SIM1, 1, true, 1, 7},
    {HAL_POWER_LCD, 2, true, 2, 7},
    {HAL_POWER_WCN, 3, true, 3, 6},
    {HAL_POWER_CAMA, 4, true, 4, 7},
    {HAL_POWER_CAMD, 5, true, 5, 6},
    {HAL_POWER_SD, 6, true, 6, 7},
    {HAL_POWER_SPIMEM, 7, true, 7, 7},
    {HAL_POWER_VIBR, 8, false, 8, 3},
    {HAL_POWER_KEYLED, 9, false, 9, 5},
    {HAL_POWER_USB, 10, false, kNoBit, 0},
    {HAL_POWER_MEM, 11, true, kNoBit, 0},
    {HAL_POWER_VIO1, 12, true, kNoBit, 0},
    {HAL_POWER_VDD2, 13, true, kNoBit, 0},
    {HAL_POWER_DCPA, 14, true, kNoBit, 0},
    {HAL_POWER_ANALOG, 15, true, kNoBit, 0},
    {HAL_POWER_DCXO, 16, true, kNoBit, 0},
    {HAL_POWER_CAMFLASH, kNoBit, false, kNoBit, 0},
    {HAL_POWER_BACK_LIGHT, kNoBit, false, kNoBit, 0},
    {HAL_POWER_VBATRF, kNoBit, false, kNoBit, 0},
};

const DomainMap *prvFindDomain(uint32_t id)
{
    for (const DomainMap &d : kDomains) {
        if (d.id == id)
            return &d;
    }
    return nullptr;
}

uint32_t prvPdRegister(int bit) { return bit < 16 ? PMIC_LDO_PD_CTRL0 : PMIC_LDO_PD_CTRL1; }
uint32_t prvLpRegister(int bit) { return bit < 16 ? PMIC_LDO_LP_CTRL0 : PMIC_LDO_LP_CTRL1; }
uint32_t prvBitMask(int bit) { return 1u << (unsigned(bit) % 16); }

void prvUnlockPowerReg()
{
    halAdiBusWrite(PMIC_PWR_WR_PROT, PMIC_PWR_WR_PROT_KEY);
    while (halAdiBusRead(PMIC_PWR_WR_PROT) != PMIC_PWR_WR_PROT_UNLOCKED) {
    }
}

void prvSwitchSpecial(uint32_t id, bool enabled)
{
    if (id == HAL_POWER_CAMFLASH) {
        halAdiBusChange(PMIC_FLASH_CTRL, PMIC_FLASH_CTRL_EN, enabled ? PMIC_FLASH_CTRL_EN : 0);
    } else if (id == HAL_POWER_BACK_LIGHT) {
        if (enabled)
            halAdiBusWrite(PMIC_BLTC_CURRENT, PMIC_BLTC_CURRENT_DEFAULT);
        halAdiBusChange(PMIC_BLTC_CTRL, PMIC_BLTC_CTRL_EN, enabled ? PMIC_BLTC_CTRL_EN : 0);
    }
    /* The RF supply ("VBRF") is a GPIO on models that have the switch; this
     * model has none. */
}

uint32_t prvModeRegisterToBootMode(uint32_t mode)
{
    switch (mode) {
    case OSI_BOOTMODE_DOWNLOAD:
    case OSI_BOOTMODE_UPGRADE:
    case OSI_BOOTMODE_CALIB:
    case OSI_BOOTMODE_CALIB_POST:
    case OSI_BOOTMODE_NB_CALIB:
    case OSI_BOOTMODE_BBAT:
    case OSI_BOOTMODE_PSM_RESTORE:
        return mode;
    default:
        return OSI_BOOTMODE_NORMAL;
    }
}

void prvCausesFromPowerOnSource()
{
    uint32_t flags = halAdiBusRead(PMIC_SWRST_FLAG);
    if (flags & PMIC_SWRST_FLAG_SOFT) {
        osiSetBootCause(OSI_BOOTCAUSE_PIN_RESET);
        halAdiBusWrite(PMIC_SWRST_FLAG, flags & ~PMIC_SWRST_FLAG_SOFT);
        if (&zorv_sw_rst != nullptr)
            zorv_sw_rst = 1;
        return;
    }
    uint32_t source = halAdiBusRead(PMIC_POR_SRC_FLAG);
    if (source & PMIC_POR_SRC_EXT_RSTN)
        osiSetBootCause(OSI_BOOTCAUSE_PIN_RESET);
    if (source & (PMIC_POR_SRC_PBINT | PMIC_POR_SRC_PBINT2 | PMIC_POR_SRC_KEY2_7S))
        osiSetBootCause(OSI_BOOTCAUSE_PWRKEY);
    if (source & PMIC_POR_SRC_ALARM)
        osiSetBootCause(OSI_BOOTCAUSE_ALARM);
}

void prvCausesFromResetMode()
{
    uint32_t mode = halAdiBusRead(PMIC_POR_RST_MODE);
    if (mode == OSI_SHUTDOWN_PANIC)
        osiSetBootCause(OSI_BOOTCAUSE_PANIC);
    else if (prvModeRegisterToBootMode(mode) != OSI_BOOTMODE_NORMAL)
        osiSetBootMode(osiBootMode_t(mode));
}

void prvWriteHalves(uint32_t high_reg, uint32_t low_reg, uint32_t value)
{
    halAdiBusWrite(high_reg, value >> 16);
    halAdiBusWrite(low_reg, value & 0xffffu);
}

uint32_t prvPsmWakeTicks(int64_t wake_uptime)
{
    int64_t remaining = wake_uptime - osiUpTime();
    if (remaining < kPsmMinWakeMs)
        return kPsmNearWakeTicks;
    int64_t ticks = remaining / PMIC_PSM_TICK_MS;
    return ticks > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(ticks);
}

[[noreturn]] void prvWaitForHardware()
{
    for (;;)
        cpuWaitForInterrupt();
}

[[noreturn]] void prvPowerOffAtOnce()
{
    /* The pins keep their configuration: the pin driver owns the list of
     * pins to park before the supply goes. */
    prvUnlockPowerReg();
    halAdiBusWrite(PMIC_POWER_OFF, PMIC_POWER_OFF_KEY);
    prvWaitForHardware();
}

[[noreturn]] void prvPsmPowerDown(int mode, int64_t wake_uptime)
{
    halPmuPsmPrepare();
    halAdiBusWrite(PMIC_PSM_MAGIC, uint32_t(mode));

    int64_t seconds = osiEpochSecond() - kEpoch2000Seconds;
    if (seconds < 0) {
        OSI_LOGE("psm: clock before 2000");
        osiPanic();
    }
    prvWriteHalves(PMIC_PSM_EPOCH_HIGH, PMIC_PSM_EPOCH_LOW, uint32_t(seconds));

    uint32_t ctrl = (mode == OSI_SHUTDOWN_PSM_SLEEP ? PMIC_PSM_CTRL_PSM : PMIC_PSM_CTRL_POWER_OFF) |
                    PMIC_PSM_CTRL_CLK_32K;
    if (osiGetBootCauses() & OSI_BOOTCAUSE_CHARGE)
        ctrl |= PMIC_PSM_CTRL_CHARGE_BOOT;
    if (wake_uptime != INT64_MAX) {
        prvWriteHalves(PMIC_PSM_WAKE_CNT_HIGH, PMIC_PSM_WAKE_CNT_LOW, prvPsmWakeTicks(wake_uptime));
        ctrl |= PMIC_PSM_CTRL_WAKE_EN;
    }
    halAdiBusWrite(PMIC_PSM_CTRL, ctrl);
    while (!(halAdiBusRead(PMIC_PSM_STATUS) & PMIC_PSM_STATUS_READY)) {
    }
    halAdiBusWrite(PMIC_PSM_POWER_DOWN, PMIC_PSM_POWER_DOWN_KEY);
    prvWaitForHardware();
}

[[noreturn]] void prvResetIntoDownload()
{
    halAdiBusWrite(PMIC_BOOT_STRAP, PMIC_BOOT_STRAP_DOWNLOAD);
    halAdiBusWrite(PMIC_SOFT_RST, PMIC_SOFT_RST_KEY);
    prvWaitForHardware();
}

[[noreturn]] void prvResetWithMode(int mode)
{
    halAdiBusWrite(PMIC_POR_RST_MODE, uint32_t(mode) & 0xffffu);
    halAdiBusChange(PMIC_SWRST_FLAG, PMIC_SWRST_FLAG_SOFT, PMIC_SWRST_FLAG_SOFT);
    halAdiBusWrite(PMIC_SOFT_RST, PMIC_SOFT_RST_KEY);
    prvWaitForHardware();
}

} // namespace

extern "C" {

const halPmuPowerLevel_t pmic_power_level_table[HAL_PMU_POWER_LEVEL_COUNT] = {
    {HAL_POWER_SIM0, 12500, 1612500, 3200000},  {HAL_POWER_SIM1, 12500, 1612500, 3200000},
    {HAL_POWER_LCD, 12500, 1612500, 3200000},   {HAL_POWER_WCN, 12500, 1100000, 1887500},
    {HAL_POWER_CAMA, 12500, 1612500, 3200000},  {HAL_POWER_CAMD, 12500, 1400000, 2187500},
    {HAL_POWER_SD, 12500, 1612500, 3200000},    {HAL_POWER_SPIMEM, 12500, 1750000, 3337500},
    {HAL_POWER_VIBR, 100000, 2800000, 3500000}, {HAL_POWER_KEYLED, 100000, 2800000, 3500000},
};

const zv_power_domain_s zv_power_domain_table[] = {
    {HAL_POWER_SPIMEM, 1, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_MEM, 1, 1, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_VIO1, 1, 1, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_VDD2, 1, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_DCXO, 1, 1, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_CAMA, 0, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_BACK_LIGHT, 0, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_CAMD, 0, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_WCN, 0, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_USB, 0, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_DCPA, 0, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_KEYLED, 1, 0, HAL_POWER_MV_KEEP, 0},
    {HAL_POWER_LCD, 1, 1, 1900, 1},
    {HAL_POWER_SD, 1, 1, 1800, 1},
    {HAL_POWER_SIM1, 1, 1, 1800, 1},
    {HAL_POWER_NONE, 0, 0, 0, 0},
};

bool halPmuSwitchPower(uint32_t id, bool enabled, bool lp_enabled)
{
    const DomainMap *d = prvFindDomain(id);
    if (d == nullptr)
        return true;
    if (d->bit == kNoBit) {
        prvSwitchSpecial(id, enabled);
        return true;
    }
    uint32_t mask = prvBitMask(d->bit);
    halAdiBusChange(prvPdRegister(d->bit), mask, enabled ? 0 : mask);
    if (d->has_lp)
        halAdiBusChange(prvLpRegister(d->bit), mask, lp_enabled ? 0 : mask);
    return true;
}

bool halPmuSetPowerLevel(uint32_t id, uint32_t mv)
{
    if (mv == HAL_POWER_MV_KEEP)
        return true;
    const DomainMap *d = prvFindDomain(id);
    if (d == nullptr || d->level_index == kNoBit)
        return false;
    const halPmuPowerLevel_t &level = pmic_power_level_table[d->level_index];
    uint64_t uv = uint64_t(mv) * 1000;
    if (uv < level.min_uv || uv > level.max_uv)
        return false;
    uint32_t code = uint32_t((uv - level.min_uv + level.step_uv - 1) / level.step_uv);
    uint32_t field = (1u << d->vbits) - 1;
    halAdiBusChange(PMIC_LDO_VOSEL(d->level_index), field, code);
    return true;
}

bool halPmuSetCamFlashLevel(uint8_t level)
{
    if (level > PMIC_FLASH_CTRL_LEVEL_MASK)
        return false;
    halAdiBusChange(PMIC_FLASH_CTRL, PMIC_FLASH_CTRL_LEVEL_MASK, level);
    return true;
}

void halPmuInit(uint32_t whence)
{
    OSI_LOGI("pmu init from 0x%x, chip 0x%04x", unsigned(whence), unsigned(halAdiBusRead(PMIC_CHIP_ID)));
    prvUnlockPowerReg();
    halAdiBusWrite(PMIC_DCDC_CFG, PMIC_DCDC_CFG_VALUE);
    for (const zv_power_domain_s *row = zv_power_domain_table; row->id != HAL_POWER_NONE; row++) {
        if (row->init_phase != 0)
            continue;
        uint32_t mv = row->mv;
        if (row->id == HAL_POWER_LCD && kModelHasGnssReceiver)
            mv = kLcdMvWithGnss;
        halPmuSwitchPower(row->id, row->enabled != 0, row->lp_enabled != 0);
        halPmuSetPowerLevel(row->id, mv);
    }
    halAdiBusWrite(PMIC_LDO_REF_CFG, PMIC_LDO_REF_CFG_VALUE);
    halPmuCheckPsm();
    halBootCauseMode();
}

bool halPmuIsPsmWakeup(void) { return halAdiBusRead(PMIC_PSM_MAGIC) == OSI_SHUTDOWN_PSM_SLEEP; }

void halPmuCheckPsm(void)
{
    uint32_t magic = halAdiBusRead(PMIC_PSM_MAGIC);
    int64_t epoch_ms;
    if (magic == OSI_SHUTDOWN_PSM_SLEEP || magic == OSI_SHUTDOWN_POWER_OFF) {
        /* The PMIC counted the time off in 80 ms ticks from the power-down
         * and kept the epoch second of that moment. */
        uint32_t count = halPmuReadPsmInitCnt();
        int64_t off_ms = int64_t(count) * PMIC_PSM_TICK_MS;
        osiSetUpTime(off_ms);
        if (magic == OSI_SHUTDOWN_PSM_SLEEP)
            osiSetBootMode(OSI_BOOTMODE_PSM_RESTORE);
        halAdiBusWrite(PMIC_PSM_MAGIC, 0);
        uint32_t seconds = (halAdiBusRead(PMIC_PSM_EPOCH_HIGH) << 16) | halAdiBusRead(PMIC_PSM_EPOCH_LOW);
        epoch_ms = (int64_t(seconds) + kEpoch2000Seconds) * 1000 + off_ms;
    } else {
        epoch_ms = (int64_t(halPmuRtcReadSecond()) + kEpoch2000Seconds) * 1000;
    }
    if (!osiSetEpochTime(epoch_ms))
        OSI_LOGW("pmu: epoch %lld ms not accepted", static_cast<long long>(epoch_ms));
}

void halBootCauseMode(void)
{
    prvCausesFromPowerOnSource();

    uint32_t charger = halAdiBusRead(PMIC_CHGR_STATUS);
    uint32_t charger_boot = PMIC_CHGR_STATUS_PRESENT | PMIC_CHGR_STATUS_POWER_ON;
    if ((charger & charger_boot) == charger_boot)
        osiSetBootCause(OSI_BOOTCAUSE_CHARGE);

    halAdiBusWrite(PMIC_POR_SRC_CLR, PMIC_POR_SRC_CLR_PULSE);
    osiDelayUS(kPorLatchPulseUs);
    halAdiBusWrite(PMIC_POR_SRC_CLR, 0);

    if (halAdiBusRead(PMIC_WDG_RST_FLAG) & PMIC_WDG_RST_FLAG_SET) {
        osiSetBootCause(OSI_BOOTCAUSE_WDG);
        halAdiBusWrite(PMIC_WDG_RST_FLAG, 0);
    }

    if (osiGetBootMode() == OSI_BOOTMODE_NORMAL)
        prvCausesFromResetMode();
    halAdiBusWrite(PMIC_POR_RST_MODE, 0);
    OSI_LOGI("boot causes 0x%x mode 0x%04x", unsigned(osiGetBootCauses()), unsigned(osiGetBootMode()));
}

uint32_t halPmuReadPsmInitCnt(void)
{
    /* The two halves are separate reads of a running counter. Start right
     * after the low half moved, so that a carry into the high half is not
     * due for a whole tick; check the low half once more to be sure. */
    uint32_t first_low = halAdiBusRead(PMIC_PSM_CNT_LOW);
    uint32_t low;
    do {
        low = halAdiBusRead(PMIC_PSM_CNT_LOW);
    } while (low == first_low);
    uint32_t high = halAdiBusRead(PMIC_PSM_CNT_HIGH);
    uint32_t low_again = halAdiBusRead(PMIC_PSM_CNT_LOW);
    if (low_again != low) {
        high = halAdiBusRead(PMIC_PSM_CNT_HIGH);
        low = low_again;
    }
    return (high << 16) | low;
}

uint32_t halPmuRtcReadSecond(void)
{
    for (;;) {
        uint32_t sec = halAdiBusRead(PMIC_RTC_SEC_CNT);
        uint32_t min = halAdiBusRead(PMIC_RTC_MIN_CNT);
        uint32_t hour = halAdiBusRead(PMIC_RTC_HRS_CNT);
        uint32_t day = halAdiBusRead(PMIC_RTC_DAY_CNT);
        if (halAdiBusRead(PMIC_RTC_SEC_CNT) == sec)
            return sec + min * 60 + hour * 3600 + day * 86400;
    }
}

void halPmuPsmPrepare(void)
{
    halAdiBusWrite(PMIC_PSM_WR_GUARD, PMIC_PSM_WR_GUARD_KEY);
    halAdiBusWrite(PMIC_PSM_CFG, PMIC_PSM_CFG_VALUE);
    halAdiBusWrite(PMIC_PSM_CLK_CFG, PMIC_PSM_CLK_CFG_VALUE);
    while (!(halAdiBusRead(PMIC_PSM_STATUS) & PMIC_PSM_STATUS_READY)) {
    }
}

void halShutdown(int mode, int64_t wake_uptime)
{
    OSI_LOGI("shutdown mode 0x%04x wake %lld", unsigned(mode), static_cast<long long>(wake_uptime));
    if (mode == OSI_SHUTDOWN_POWER_OFF && &zorv_normal_shutdown_mode != nullptr && zorv_normal_shutdown_mode == 1)
        prvPowerOffAtOnce();
    if (mode == OSI_SHUTDOWN_POWER_OFF || mode == OSI_SHUTDOWN_PSM_SLEEP)
        prvPsmPowerDown(mode, wake_uptime);
    if (mode == OSI_SHUTDOWN_FORCE_DOWNLOAD)
        prvResetIntoDownload();
    prvResetWithMode(mode);
}

/* The power-down of the core needs no PMIC action on this chip. */
void halPmuEnterPm1(void) {}
void halPmuAbortPm1(void) {}
void halPmuExitPm1(void) {}
void halPmuEnterPm2(void) {}
void halPmuAbortPm2(void) {}
void halPmuExitPm2(void) {}

} // extern "C"

namespace {
int (*gExtFlashPinInit)(void);
} // namespace

extern "C" void halPmuSetExtFlashPinInit(int (*pin_init)(void)) { gExtFlashPinInit = pin_init; }

extern "C" int halPmuExtFlashPowerOn(void)
{
    /* The running bus clock marks an interface already powered. */
    if ((hal::spiFlash2().clk_config.read() & SPI_FLASH_CLK_DIV_MASK) != 0)
        return 0;
    if (gExtFlashPinInit == nullptr)
        return HAL_PMU_EXT_FLASH_NO_PINS;
    int result = gExtFlashPinInit();
    if (result != 0)
        return result; /* tried again at the next call */
    hal::spiFlash2().clk_config = SPI_FLASH_EXT_CLK_DIV;
    return 0;
}
