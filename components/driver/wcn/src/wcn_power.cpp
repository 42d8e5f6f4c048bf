/* WCN power: one reference-counted power-up of the subsystem for Wi-Fi and
 * Bluetooth, with the radio's register initialisation. */
#include <stdlib.h>

#include "drv_wcn.h"
#include "hal_clock.h"
#include "hal_pmu.h"
#include "hal_wcn.h"
#include "osi_api.h"
#include "osi_panic.h"
#include "osi_pm.h"

// Switches the subsystem on for its first user and off after its last, with one shared record in
// gWcn. Users are bits in a mask, not a count. The first drvWcnOpen publishes the record and then
// runs powerUp, which brings up rail, clock and divider, waits for the power status and programs
// the radio through rfInit. drvWcnClose clears the user's bit and powers down when none is left.
// drvWcnRequest and drvWcnRelease only hold and drop the wake lock; they do not switch power.
struct drvWcn {
    osiPmSource_t *pm;
    uint32_t user;
};

namespace {

constexpr uint32_t kRailSettleMs = 30;
constexpr uint32_t kRadioSettleMs = 5;
constexpr uint32_t kBtfmDivider = 3;
/* The subsystem signals power-on within microseconds; far beyond that it is
 * not coming up, and the power-up gives up instead of hanging. */
constexpr uint32_t kPowerOnTimeoutUs = 10000;

// Read and changed only inside critical sections.
drvWcn *gWcn = nullptr;

/* The radio's RF tuning, written in this order after sys_control = 0x261. */
void rfInit()
{
    hal::WcnRfIf &rf = hal::wcnRf();
    rf.sys_control = WCN_RF_SYS_INIT;
    rf.bt_control = 0x00000F10;
    rf.inter_freq_setting = 0x00001A08;
    rf.pga_setting0 = 0x00002B4C;
    rf.pga_setting1 = 0x00000721;
    rf.mdll_setting = 0x00000640;
    rf.power_dr = 0x00000000;
    rf.power_reg = 0x00003FFF;
    rf.lna_rmx_setting = 0x00004A32;
    rf.bt_dac_setting = 0x00000217;
    rf.bt_txrf_setting = 0x0000C3A0;
    rf.new_add = 0x00000080;
    rf.vco_setting = 0x00006C54;
    rf.pll_setting[0] = 0x00003470;
    rf.pll_setting[1] = 0x00000A0E;
    rf.pll_setting[2] = 0x00000318;
    rf.pll_cal_setting0 = 0x00001C90;
    rf.rxflt_cal_setting0 = 0x00000F33;
    rf.rxflt_cal_setting2 = 0x00000045;
    rf.pll_sdm_setting0 = 0x00006200;
    rf.rxflt_setting = 0x00002A81;
    // The second write to this register: it sets bit 0 on top of the 0x2B4C written earlier, after
    // the settings in between, so the two writes cannot be merged.
    rf.pga_setting0 = 0x00002B4D;
    static const uint32_t kBank2[5] = {0x0000A410, 0x00000C08, 0x00001F00, 0x00000233, 0x00000005};
    for (unsigned n = 0; n < 5; n++)
        rf.bank2[n] = kBank2[n];
    static const uint32_t kBtTx[4] = {0x00003F18, 0x00003F1C, 0x00003F24, 0x00003F2C};
    for (unsigned n = 0; n < 4; n++)
        rf.bt_tx_gain_table[n] = kBtTx[n];
    rf.ana_reserved = 0x00000000;
    rf.dig_reserved = 0x00000010;
    // Rises in equal steps from 0x1000 to 0x1000 + 15 * 0x111 = 0x1FFF.
    for (unsigned n = 0; n < 16; n++)
        rf.bt_gain_table[n] = 0x00001000u + n * 0x0111u;
    hal::wcnBtModem() = 0x00000C20;
    // Written from the top entry down: 0x2000 + 7 * 0x420 = 0x3CE0 first, 0x2000 last.
    for (int n = 7; n >= 0; n--)
        rf.fm_gain_table[n] = 0x00002000u + uint32_t(n) * 0x0420u;
    /* The Wi-Fi gain table runs from 0x1F84F down to 0x8000. */
    for (int n = 15; n >= 0; n--)
        rf.wf_gain_table[n] = 0x8000u + (0x1784Fu * uint32_t(n)) / 15u;
    rf.adc_setting0 = 0x620;
    static const struct {
        uint32_t addr, value;
    } kPhy[4] = {{0x00, 0x0080}, {0x05, 0x0011}, {0x08, 0x0E0C}, {0x0C, 0x2200}};
    hal::WcnWlan &wlan = hal::wcnWlan();
    wlan.phy_addr = 0xFF;
    wlan.phy_data = 1;
    // Each address goes out before its data word, so a pair must not be split or swapped.
    for (const auto &p : kPhy) {
        wlan.phy_addr = p.addr;
        wlan.phy_data = p.value;
    }
    rf.sys_control = WCN_RF_SYS_READY;
}

bool powerUp()
{
    hal::WcnSys &sys = hal::wcnSys();
    sys.wcn_uart_disable = 0;
    halPmuSwitchPower(HAL_POWER_WCN, true, false);
    int64_t railOn = osiUpTime();
    sys.clken_bb_sysctrl_set = 1;
    sys.btfm_pwr_ctrl = WCN_BTFM_PON;
    halClock26MRequest(CLK_26M_USER_WCN);
    sys.cfg_pll_ahb_btfm_div = kBtfmDivider;
    // The divider is written first without the update bit and then again with it, so the value is
    // in place when the update is requested.
    sys.cfg_pll_ahb_btfm_div = kBtfmDivider | WCN_BTFM_DIV_UPDATE;
    int64_t begin = osiUpTimeUS();
    while (sys.btfm_pwr_stat.read() != WCN_BTFM_STAT_ON) {
        // Leaves the rail and the 26 MHz clock request on; drvWcnOpen undoes them with powerDown.
        if (osiUpTimeUS() - begin > kPowerOnTimeoutUs)
            return false;
    }
    // The settling time counts from the switching of the rail, so time spent polling is not waited
    // twice: after 4 ms only 26 ms of sleep remain.
    int64_t since = osiUpTime() - railOn;
    if (since < int64_t(kRailSettleMs))
        osiThreadSleep(uint32_t(kRailSettleMs - since));
    rfInit();
    osiThreadSleep(kRadioSettleMs);
    return true;
}

// Gives back the clock request made in powerUp, so it runs once for each powerUp, whether that
// succeeded or not.
void powerDown()
{
    halClock26MRelease(CLK_26M_USER_WCN);
    halPmuSwitchPower(HAL_POWER_WCN, false, false);
    hal::wcnSys().btfm_pwr_ctrl = WCN_BTFM_POFF;
}

} // namespace

extern "C" {

drvWcn_t *drvWcnOpen(drvWcnUser_t user)
{
    uint32_t critical = osiEnterCritical();
    drvWcn *d = gWcn;
    if (d != nullptr) {
        OSI_LOGI("wcn already open 0x%x/0x%x", unsigned(user), unsigned(d->user));
        d->user |= uint32_t(user);
        osiExitCritical(critical);
        return d;
    }
    // The critical section ends before the allocations, which is why gWcn is checked again before
    // it is set.
    osiExitCritical(critical);

    d = static_cast<drvWcn *>(calloc(1, sizeof(drvWcn)));
    if (d == nullptr)
        return nullptr;
    d->pm = osiPmSourceCreate(OSI_MAKE_TAG('W', 'C', 'N', ' '), nullptr, nullptr);
    if (d->pm == nullptr) {
        free(d);
        return nullptr;
    }
    critical = osiEnterCritical();
    if (gWcn != nullptr) {
        /* Another thread's first open won meanwhile: join it. */
        drvWcn *other = gWcn;
        other->user |= uint32_t(user);
        osiExitCritical(critical);
        if (d->pm != other->pm) /* one source per tag: it may be the winner's */
            osiPmSourceDelete(d->pm);
        free(d);
        return other;
    }
    d->user = uint32_t(user);
    gWcn = d;
    osiExitCritical(critical);
    // Runs outside the critical section because it sleeps.
    if (!powerUp()) {
        /* The subsystem never reported itself on: nobody may use it. */
        OSI_LOGE("wcn: power-up failed");
        // Unpublished before the power goes, so that a later open starts from nothing.
        critical = osiEnterCritical();
        gWcn = nullptr;
        osiExitCritical(critical);
        powerDown();
        osiPmSourceDelete(d->pm);
        free(d);
        return nullptr;
    }
    return d;
}

void drvWcnClose(drvWcn_t *d, drvWcnUser_t user)
{
    if (d == nullptr)
        return;
    OSI_LOGI("wcn close 0x%x/0x%x", unsigned(user), unsigned(d->user));
    uint32_t critical = osiEnterCritical();
    // A record other than the current one is a caller's mistake and stops the system.
    if (d != gWcn) {
        osiExitCritical(critical);
        osiPanic();
    }
    // Closing Wi-Fi turns users 3 into 2 and keeps the power on; only 0 goes on to the power-down.
    d->user &= ~uint32_t(user);
    if (d->user != 0) {
        osiExitCritical(critical);
        return;
    }
    gWcn = nullptr;
    osiExitCritical(critical);
    powerDown();
    osiPmSourceDelete(d->pm);
    free(d);
}

bool drvWcnRequest(drvWcn_t *d)
{
    if (d == nullptr)
        return false;
    osiPmWakeLock(d->pm);
    return true;
}

void drvWcnRelease(drvWcn_t *d)
{
    if (d != nullptr)
        osiPmWakeUnlock(d->pm);
}

uint32_t drvWcnUsers(void)
{
    // Keeps a closing thread from freeing the record between the check and the read.
    uint32_t critical = osiEnterCritical();
    uint32_t users = gWcn != nullptr ? gWcn->user : 0;
    osiExitCritical(critical);
    return users;
}

} // extern "C"
