/* Battery charger manager. All decisions run on the "charger" thread; the
 * timers and the charger interrupt only fill one of three message slots and
 * ask the thread to serve them. */
#include "drv_charger.h"
#include "drv_secure.h"

#include <string.h>

#include "drv_adc.h"
#include "drv_pmic_intr.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"

// Being weak, this resolves to null when nothing defines it, so it is tested before the call.
extern "C" void zorv_init_set_status_bit(int bit) __attribute__((weak));
/* The module's feature record, owned elsewhere: `charge_enable` is its byte 44. */
struct zvModelFeatureView;
// Also weak: without a definition its address is null, and chargeEnabled() then answers false.
extern "C" const zvModelFeatureView zv_model_feature_ctx __attribute__((weak));

namespace {

// CHG_IDLE_MSG marks an empty slot. The module reset and pseudo plug-out messages have no case in
// handleMessage, which logs and drops them.
enum chgMsg_t {
    CHG_VBAT_MONITOR_MSG = 1,
    CHG_CHARGER_MONITOR_MSG = 2,
    CHG_CHARGER_PLUG_IN_MSG = 3,
    CHG_CHARGER_PLUG_OUT_MSG = 4,
    CHG_MODULE_RESET_MSG = 5,
    CHG_CHARGER_PESUDO_PLUG_OUT_MSG = 6,
    CHG_IDLE_MSG = 7,
};

constexpr uint32_t kFeatureChargeEnableOffset = 44;
constexpr uint32_t kMonitorMs = 10000;
// One pulse cycle is 9 s on and 1 s off, 10 s together. An off time of 0 selects continuous
// charging in chargeMonitor.
constexpr uint32_t kOnTimeMs = 9000;
constexpr uint32_t kOffTimeMs = 1000;
constexpr uint32_t kHighTemperature = 1041;
constexpr int kVbatQueueSize = 32;
constexpr int kCurrentQueueSize = 8;
// Counts runs of chargeMonitor, not cycles: pulsed charging makes two runs per cycle, so ten in a
// row take about 50 s.
constexpr int kCvPeriods = 10;
constexpr int kOvpReadings = 3;
// 6500 mV is the first over-voltage reading, and charging resumes at 5799 mV or less. Between the
// two nothing restarts, so an input hovering near the limit does not toggle the charger.
constexpr uint32_t kOvpMv = 6499;
constexpr uint32_t kOvpRecoverMv = 5799;

// Voltages are in mV, currents in mA and the time-out in seconds.
struct chgCharge_t {
    uint32_t rechg_vol, chg_end_vol, bat_safety_vol, standard_chg_current, usb_chg_current, nonstandard_chg_current,
        chg_timeout;
};
const chgCharge_t chg_param = {4150, 4210, 4330, 700, 500, 500, 18000};

// sum equals the total of the first queue_len entries, and pointer is the index of the newest one.
// Any change of queue_len has to refill the queue, or the sum no longer fits the entries.
struct VbatQueue {
    uint32_t v[kVbatQueueSize];
    int pointer, queue_len;
    uint32_t sum;
};

struct drvChargerContext_t {
    bool plugged;
    drvChargerType_t type;
    drvChargerPlugCB_t cb;
    void *plug_cb_ctx;
    drvChargerNoticeCB_t notice_cb;
    osiThread_t *chgTaskId;
    osiTimer_t *batMonTimer;
    osiTimer_t *chgMonTimer;
    // One message per slot, with no queue behind it: a newer message replaces one that has not
    // been served.
    volatile chgMsg_t adaptor_msg, charge_msg, battery_msg;
};

drvChargerContext_t gDrvChargeCtx;
chgStateInfo_t module_state;
chgStateInfo_t module_state_to_app;
VbatQueue vbat_queue;
uint32_t current_queue[kCurrentQueueSize];
uint16_t warning_counter, cv_status_counter, ovp_detect_counter, charge_endtime_counter;
// 1 during the on part of a pulse cycle, 0 during the off part.
uint8_t g_charge_plus;
bool charge_stop, isshutting_down, ischgmng_start;
// Stand in for readings until the first good conversion of each channel.
uint32_t gBatVolLast = 3800, gChgVoltLast = 5000, gVprogLast = 1;
uint32_t gOnTimeMs = kOnTimeMs, gOffTimeMs = kOffTimeMs;
uint32_t gProgrammedCurrent = 700;

bool chargeEnabled()
{
    return &zv_model_feature_ctx != nullptr &&
           reinterpret_cast<const uint8_t *>(&zv_model_feature_ctx)[kFeatureChargeEnableOffset] != 0;
}

void notify()
{
    if (gDrvChargeCtx.notice_cb != nullptr)
        gDrvChargeCtx.notice_cb();
}

/* ---- hardware ---- */

void turnOn()
{
    // charge_stop, set by drvChargeDisable, wins over the state machine, whose pulses would
    // otherwise switch the charger back on.
    if (!charge_stop)
        halAdiBusChange(PMIC_CHGR_CTRL0, PMIC_CHGR_CTRL0_OFF, 0);
}

void turnOff() { halAdiBusChange(PMIC_CHGR_CTRL0, PMIC_CHGR_CTRL0_OFF, PMIC_CHGR_CTRL0_OFF); }

uint32_t currentCode(uint32_t ma)
{
    static const uint16_t kCodes[16] = {300, 350, 400, 450, 500, 550, 600, 650, 700, 750, 800, 900, 1000, 1100, 1200, 1300};
    // Only exact table values are accepted: 700 gives code 8, while 675 would end in the panic
    // below.
    for (uint32_t code = 0; code < 16; code++) {
        if (kCodes[code] == ma)
            return code;
    }
    OSI_LOGE("chg: no current code for %d mA", int(ma));
    osiPanic();
}

void setCurrent(uint32_t ma)
{
    uint32_t code = currentCode(ma);
    gProgrammedCurrent = ma;
    halAdiBusChange(PMIC_CHGR_CTRL1, PMIC_CHGR_CTRL1_CUR(0xf), PMIC_CHGR_CTRL1_CUR(code));
    // Rebuilds the mA from the code: 50 mA steps up to code 10 (800 mA), then 100 mA steps, so
    // code 11 gives 900. The termination setting follows from 1500 / cc: 300 and 350 mA give 1,
    // 400 to 750 mA give 2 and 800 mA or more give 3. For 700 mA the quotient is 2, so term is 2.
    uint32_t cc = code <= 10 ? code * 50 + 300 : code * 100 - 200;
    uint32_t q = 1500 / cc;
    uint32_t term = q > 3 ? 1 : q == 1 ? 3 : 2;
    halAdiBusChange(PMIC_CHGR_CTRL0, PMIC_CHGR_CTRL0_TERM(3), PMIC_CHGR_CTRL0_TERM(term));
}

void setEndVoltage(uint32_t mv)
{
    // The range keeps the result within the two-bit field, 0 to 3. Steps are 100 mV and the
    // division rounds down, so 4210 mV is programmed as 0, the same as 4200.
    if (mv < 4200 || mv > 4500) {
        OSI_LOGE("chg: end voltage %d out of range", int(mv));
        osiPanic();
    }
    halAdiBusChange(PMIC_CHGR_CTRL0, PMIC_CHGR_CTRL0_END_V(3), PMIC_CHGR_CTRL0_END_V((mv - 4200) / 100));
}

/* ---- readings: a failed one repeats the last good one ---- */

uint32_t readBattery()
{
    int32_t mv = drvAdcGetChannelVolt(ADC_CHANNEL_VBATSENSE, 3);
    if (mv >= 0)
        gBatVolLast = uint32_t(mv);
    return gBatVolLast;
}

uint32_t readChargerInput()
{
    int32_t mv = drvAdcGetChannelVolt(ADC_CHANNEL_VCHGSEN, 0);
    if (mv >= 0)
        gChgVoltLast = uint32_t(mv);
    return gChgVoltLast;
}

uint32_t readCurrent()
{
    int32_t mv = drvAdcGetChannelVolt(ADC_CHANNEL_PROG2ADC, 3);
    if (mv >= 0)
        gVprogLast = uint32_t(mv);
    uint32_t programmed;
    switch (module_state.adp_type) {
    case CHGMNG_ADP_STANDARD: programmed = chg_param.standard_chg_current; break;
    case CHGMNG_ADP_USB: programmed = chg_param.usb_chg_current; break;
    case CHGMNG_ADP_NONSTANDARD: programmed = chg_param.nonstandard_chg_current; break;
    case CHGMNG_ADP_UNKNOW: programmed = 450; break;
    default: programmed = 300; break;
    }
    // A PROG2ADC voltage of 576 mV stands for the full current of the adapter type: with 700 mA,
    // 576 mV reads as 700 mA and 288 mV as 350 mA. The 64-bit product keeps large readings from
    // overflowing.
    return uint32_t(uint64_t(gVprogLast) * programmed * 1000 / 576000);
}

void vbatFill(uint32_t mv)
{
    uint32_t critical = osiEnterCritical();
    // Fills all 32 entries even when fewer are in use, so no stale value is left behind.
    for (uint32_t &v : vbat_queue.v)
        v = mv;
    vbat_queue.pointer = 0;
    vbat_queue.sum = mv * uint32_t(vbat_queue.queue_len);
    module_state.bat_statistic_vol = mv;
    osiExitCritical(critical);
}

void vbatAdd(uint32_t mv)
{
    uint32_t critical = osiEnterCritical();
    VbatQueue &q = vbat_queue;
    // Steps to the oldest entry, takes it out of the sum and puts the new one in its place. With
    // 16 entries of 3800 mV the sum is 60800; adding 3960 makes it 60960 and the average 3810.
    // queue_len must not be zero here.
    q.pointer = (q.pointer + 1) % q.queue_len;
    q.sum = q.sum - q.v[q.pointer] + mv;
    q.v[q.pointer] = mv;
    module_state.bat_statistic_vol = q.sum / uint32_t(q.queue_len);
    osiExitCritical(critical);
}

void vbatSetLength(int len)
{
    // Restarts the window at the current average, so a new length causes no jump; with an average
    // of 0 the last reading is used.
    vbat_queue.queue_len = len;
    vbatFill(module_state.bat_statistic_vol != 0 ? module_state.bat_statistic_vol : gBatVolLast);
}

void currentFill(uint32_t ma)
{
    for (uint32_t &c : current_queue)
        c = ma;
    module_state.charging_current = ma;
}

void currentAdd(uint32_t ma)
{
    // The position survives currentFill, which does no harm because all entries are equal after a
    // fill.
    static int pointer;
    pointer = (pointer + 1) % kCurrentQueueSize;
    current_queue[pointer] = ma;
    uint32_t sum = 0;
    for (uint32_t c : current_queue)
        sum += c;
    module_state.charging_current = sum / kCurrentQueueSize;
}

void updatePercent()
{
    uint8_t fresh = drvChargerPercentForVoltage(module_state.bat_statistic_vol);
    module_state.bat_remain_cap =
        drvChargerSmoothPercent(module_state.bat_remain_cap, fresh, module_state.chgmng_state == CHG_CHARGING);
}

/* ---- state machine ---- */

void startCharging()
{
    if (!chargeEnabled()) {
        turnOff();
        module_state.chgmng_state = CHG_CHARGING;
        return;
    }
    // While charging the window is 16 samples, about 160 s at one per cycle, so the average
    // follows the battery faster than the 32 samples used when idle.
    vbatSetLength(16);
    switch (module_state.adp_type) {
    case CHGMNG_ADP_STANDARD: setCurrent(chg_param.standard_chg_current); break;
    case CHGMNG_ADP_NONSTANDARD: setCurrent(chg_param.nonstandard_chg_current); break;
    case CHGMNG_ADP_USB: setCurrent(chg_param.usb_chg_current); break;
    default: setCurrent(700); break;
    }
    currentFill(readCurrent());
    turnOn();
    notify();
    // The first on period starts here. Since g_charge_plus is set to 1, the next chargeMonitor run
    // begins the off part. When called from chargeMonitor, this also replaces the timer period
    // that was just armed there.
    osiTimerStart(gDrvChargeCtx.chgMonTimer, gOnTimeMs);
    g_charge_plus = 1;
    module_state.charging_stop_reason = CHG_INVALIDREASON;
    // Counts pulse cycles: 18000 s at 10 s a cycle gives 1800, which fits the 16 bits.
    charge_endtime_counter = uint16_t(uint64_t(chg_param.chg_timeout) * 1000 / (gOnTimeMs + gOffTimeMs));
    cv_status_counter = 0;
    ovp_detect_counter = 0;
    // Set before updatePercent, which reads the state to choose the direction of the smoothing.
    module_state.chgmng_state = CHG_CHARGING;
    if (module_state.bat_remain_cap == 255)
        updatePercent();
    notify();
}

void stopCharging(chgStopReason_e reason)
{
    module_state.chgmng_state = CHG_IDLE;
    module_state.charging_stop_reason = reason;
    if (reason == CHG_CHARGERUNPLUG || reason == CHG_PESUDO_CHARGERUNPLUG)
        module_state.adp_type = CHGMNG_ADP_UNKNOW;
    turnOff();
    vbatSetLength(kVbatQueueSize);
    warning_counter = 0;
    currentFill(0);
    switch (reason) {
    case CHG_CHARGERUNPLUG:
    case CHG_PESUDO_CHARGERUNPLUG:
        // Only an unplug stops the monitor timer. After the other reasons it keeps running,
        // because chargeMonitor is what restarts charging after an over-voltage or when the
        // battery has dropped.
        osiTimerStop(gDrvChargeCtx.chgMonTimer);
        notify();
        break;
    case CHG_TIMEOUT:
        OSI_LOGI("chg: CHR_CHARGE_TIMEOUT!!!");
        notify();
        break;
    case CHG_VBATEND:
        OSI_LOGI("chg: CHR_BATTERY_DISCONNECT!!!");
        break;
    case CHG_CHARGEDONE:
        OSI_LOGI("chg: charge done");
        notify();
        break;
    default:
        notify();
        break;
    }
}

void batteryMonitor()
{
    // Returning here does not arm the battery timer again; a full run does so at its end.
    if (isshutting_down || !chargeEnabled())
        return;
    if (module_state.charging_temperature > kHighTemperature) {
        notify();
        if (module_state.chgmng_state == CHG_CHARGING)
            stopCharging(CHG_OVERTEMP);
    } else if (module_state.chgmng_state == CHG_IDLE && module_state.charging_stop_reason == CHG_OVERTEMP) {
        /* Only once the battery has cooled down again. */
        startCharging();
    }
    // While charging, chargeMonitor feeds the same window, so the battery is sampled here only
    // when idle. A failed reading adds nothing.
    if (module_state.chgmng_state == CHG_IDLE) {
        int32_t mv = drvAdcGetChannelVolt(ADC_CHANNEL_VBATSENSE, 3);
        if (mv >= 0) {
            gBatVolLast = uint32_t(mv);
            module_state.bat_cur_vol = uint32_t(mv);
            vbatAdd(uint32_t(mv));
        }
        if (module_state.bat_statistic_vol >= 3440) {
            warning_counter = 0;
        } else {
            if (warning_counter == 0)
                notify();
            // The counter runs from 0 to 23 while the average stays below 3440 mV. At 3379 mV or
            // less, or with a single reading of 2999 or less, a non-zero counter leads to the
            // shutdown request. If the counter has just wrapped to 0, this run gives a notice
            // instead and the decision falls to the next one, 10 s later.
            warning_counter = uint16_t((warning_counter + 1) % 24);
            if (module_state.bat_statistic_vol <= 3379 || module_state.bat_cur_vol <= 2999) {
                if (warning_counter == 0) {
                    notify();
                    warning_counter++;
                } else {
                    OSI_LOGW("chg: battery %d mV, shutdown", int(module_state.bat_statistic_vol));
                    notify();
                    // From now on batteryMonitor returns at its first check, so the percentage is
                    // no longer updated there.
                    isshutting_down = true;
                    osiTimerStartRelaxed(gDrvChargeCtx.batMonTimer, kMonitorMs, OSI_WAIT_FOREVER);
                    return;
                }
            }
        }
    }
    updatePercent();
    notify();
    osiTimerStartRelaxed(gDrvChargeCtx.batMonTimer, kMonitorMs, OSI_WAIT_FOREVER);
}

void chargeMonitor()
{
    bool continuous = gOffTimeMs == 0;
    bool enteringOn;
    // The timer is armed before anything else, so the early returns below still leave a next run
    // pending.
    if (continuous || !g_charge_plus) {
        osiTimerStart(gDrvChargeCtx.chgMonTimer, gOnTimeMs);
        g_charge_plus = 1;
        enteringOn = true;
    } else {
        osiTimerStart(gDrvChargeCtx.chgMonTimer, gOffTimeMs);
        g_charge_plus = 0;
        enteringOn = false;
    }
    if (!chargeEnabled()) {
        if (module_state.chgmng_state == CHG_CHARGING)
            stopCharging(CHG_VBATEND);
        return;
    }
    uint32_t input = readChargerInput();
    module_state.chg_vol = input;
    if (input > kOvpMv) {
        if (ovp_detect_counter < kOvpReadings)
            ovp_detect_counter++;
        // Takes three high readings in a row, as one normal reading clears the counter. The check
        // of the stop reason keeps a lasting over-voltage from stopping the charger again on each
        // run.
        if (ovp_detect_counter >= kOvpReadings && module_state.charging_stop_reason != CHG_OVERVOLTAGE) {
            stopCharging(CHG_OVERVOLTAGE);
            return;
        }
    } else {
        ovp_detect_counter = 0;
        // For example, three readings of 6500 mV stop the charger, 6000 keeps it stopped and 5799
        // starts it again.
        if (module_state.charging_stop_reason == CHG_OVERVOLTAGE && input <= kOvpRecoverMv) {
            startCharging();
            return;
        }
    }
    if (module_state.chgmng_state == CHG_IDLE) {
        /* Re-charge with a charger plugged, but never while the input is
         * over-voltage or the battery too hot: those restart on their own
         * conditions. */
        chgStopReason_e r = module_state.charging_stop_reason;
        // The average must have fallen to 4150 mV, 60 mV below the requested end voltage, so a
        // full battery is not topped up at every run.
        if (gDrvChargeCtx.plugged && r != CHG_OVERTEMP && r != CHG_OVERVOLTAGE &&
            module_state.bat_statistic_vol <= chg_param.rechg_vol)
            startCharging();
        return;
    }
    if (module_state.chgmng_state != CHG_CHARGING)
        return;
    if (continuous) {
        currentAdd(readCurrent());
        vbatAdd(module_state.bat_cur_vol = readBattery());
    } else if (!enteringOn) {
        // The current is read at the end of the on part, before the charger goes off; afterwards
        // there would be no charging current to measure.
        currentAdd(readCurrent());
        turnOff();
    } else {
        // The battery is read at the end of the off part, before the charger goes on again, so the
        // charging current does not lift the reading.
        vbatAdd(module_state.bat_cur_vol = readBattery());
        turnOn();
    }
    if (halAdiBusRead(PMIC_CHGR_STATUS) & PMIC_CHGR_STATUS_CV) {
        // One reading without constant voltage starts the count afresh. Reaching ten ends the
        // charge with CHG_TIMEOUT as its reason, the same as the cycle count below.
        if (++cv_status_counter >= kCvPeriods) {
            stopCharging(CHG_TIMEOUT);
            return;
        }
    } else {
        cv_status_counter = 0;
    }
    // Counted once per cycle, on entering the on part, so 1800 counts last about five hours.
    if (continuous || enteringOn) {
        if (charge_endtime_counter > 0)
            charge_endtime_counter--;
        if (charge_endtime_counter == 0)
            stopCharging(CHG_TIMEOUT);
    }
}

/* ---- messages ---- */

void handleMessage(chgMsg_t msg)
{
    switch (msg) {
    case CHG_IDLE_MSG: break;
    case CHG_VBAT_MONITOR_MSG: batteryMonitor(); break;
    case CHG_CHARGER_MONITOR_MSG: chargeMonitor(); break;
    case CHG_CHARGER_PLUG_IN_MSG: startCharging(); break;
    case CHG_CHARGER_PLUG_OUT_MSG: stopCharging(CHG_CHARGERUNPLUG); break;
    default: OSI_LOGW("chg: message %d dropped", int(msg)); break;
    }
}

// Reading and clearing happen in one critical section; otherwise a message posted between the two
// would be wiped unseen.
chgMsg_t take(volatile chgMsg_t *slot)
{
    uint32_t critical = osiEnterCritical();
    chgMsg_t msg = *slot;
    *slot = CHG_IDLE_MSG;
    osiExitCritical(critical);
    return msg;
}

void serveSlots(void *)
{
    // Plug events come first, so a monitor message waiting behind them sees the new state. Each
    // callback serves all three slots, and a later one that finds them empty does nothing.
    handleMessage(take(&gDrvChargeCtx.adaptor_msg));
    handleMessage(take(&gDrvChargeCtx.charge_msg));
    handleMessage(take(&gDrvChargeCtx.battery_msg));
}

// The slot is written before the thread is asked to serve it. A plug-in followed by a plug-out
// before the thread runs leaves only the plug-out.
void post(volatile chgMsg_t *slot, chgMsg_t msg)
{
    *slot = msg;
    osiThreadCallback(gDrvChargeCtx.chgTaskId, serveSlots, nullptr);
}

void onChargeTimer(void *) { post(&gDrvChargeCtx.charge_msg, CHG_CHARGER_MONITOR_MSG); }
void onBatteryTimer(void *) { post(&gDrvChargeCtx.battery_msg, CHG_VBAT_MONITOR_MSG); }

void updateType()
{
    drvChargerContext_t &c = gDrvChargeCtx;
    c.plugged = drvPmicEicGetLevel(DRV_PMIC_EIC_CHGR_INT);
    uint32_t status = halAdiBusRead(PMIC_CHGR_STATUS);
    if (!c.plugged)
        c.type = DRV_CHARGER_TYPE_NONE;
    else if (status & PMIC_CHGR_STATUS_DCP)
        c.type = DRV_CHARGER_TYPE_DCP;
    else if ((status & (1u << 5)) && (status & (1u << 8)))
        c.type = DRV_CHARGER_TYPE_CDP;
    else if ((status & ((1u << 7) | (1u << 8))) == (1u << 7))
        c.type = DRV_CHARGER_TYPE_SDP;
    else
        c.type = DRV_CHARGER_TYPE_UNKOWN;
    // Waits for the level opposite to the present one, so the next interrupt is the next plug
    // change.
    drvPmicEicTrigger(DRV_PMIC_EIC_CHGR_INT, 10, !c.plugged);
}

void chargerInterrupt(void *)
{
    updateType();
    drvChargerContext_t &c = gDrvChargeCtx;
    if (c.cb != nullptr)
        c.cb(c.plug_cb_ctx, c.plugged);
    // Set before the message is posted, so that startCharging finds the type and programmes 700
    // mA.
    module_state.adp_type = CHGMNG_ADP_STANDARD; /* no USB link yet to tell a USB host */
    if (ischgmng_start) {
        bool present = (halAdiBusRead(PMIC_CHGR_STATUS) & PMIC_CHGR_STATUS_PRESENT) != 0;
        post(&c.adaptor_msg, present ? CHG_CHARGER_PLUG_IN_MSG : CHG_CHARGER_PLUG_OUT_MSG);
        // Clears a remembered over-voltage or over-temperature stop, since a plug change starts a
        // new episode.
        module_state.charging_stop_reason = CHG_INVALIDREASON;
    }
}

void chargerThread(void *)
{
    osiThreadSleep(1500);
    // A charger that was already there at power-up may cause no plug interrupt, so its plug-in
    // message is posted here if charging has not begun.
    if (module_state.chgmng_state == CHG_IDLE && (halAdiBusRead(PMIC_CHGR_STATUS) & PMIC_CHGR_STATUS_PRESENT))
        post(&gDrvChargeCtx.charge_msg, CHG_CHARGER_PLUG_IN_MSG);
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t event;
        // The events themselves are ignored; waiting gives the callbacks queued by post() their
        // chance to run on this thread.
        osiEventWait(self, &event);
    }
}

} // namespace

extern "C" uint8_t drvChargerPercentForVoltage(uint32_t mv)
{
    static const struct {
        uint32_t mv;
        uint8_t pct;
    } kTable[] = {{4120, 100}, {4060, 90}, {3979, 80}, {3900, 70}, {3840, 60}, {3800, 50},
                  {3760, 40},  {3730, 30}, {3700, 20}, {3650, 15}, {3600, 5},  {3501, 0}};
    if (mv > kTable[0].mv)
        return 100;
    for (size_t i = 1; i < sizeof(kTable) / sizeof(kTable[0]); i++) {
        // Finds the first row strictly below mv and interpolates up to the row before it. For 3850
        // mV that is 3840: 60 + 10 * (70 - 60) / (3900 - 3840) = 61. Exactly 3840 interpolates
        // from the 3800 row and also gives 60. At 3501 or below no row matches and the result is
        // 0.
        if (kTable[i].mv < mv) {
            int32_t p = kTable[i].pct + int32_t(mv - kTable[i].mv) * (kTable[i - 1].pct - kTable[i].pct) /
                                            int32_t(kTable[i - 1].mv - kTable[i].mv);
            return uint8_t(p < 0 ? 0 : p);
        }
    }
    return 0;
}

extern "C" uint8_t drvChargerSmoothPercent(uint8_t stored, uint8_t fresh, bool charging)
{
    // A first value, or a drop of more than 5, is taken at once. Otherwise the percentage only
    // rises while charging and only falls when not: stored 60 and fresh 57 stays 60 while
    // charging, and fresh 50 gives 50 in either case.
    if (stored == 255 || (stored > fresh && stored - fresh > 5))
        return fresh;
    if (charging)
        return fresh > stored ? fresh : stored;
    return fresh < stored ? fresh : stored;
}

extern "C" void drvChargerInit(void)
{
    drvChargerContext_t &c = gDrvChargeCtx;
    c.adaptor_msg = CHG_IDLE_MSG;
    c.charge_msg = CHG_IDLE_MSG;
    c.battery_msg = CHG_IDLE_MSG;
    module_state.bat_remain_cap = 255;
    halAdiBusChange(PMIC_CHGR_CTRL0, PMIC_CHGR_CTRL0_START, PMIC_CHGR_CTRL0_START);
    uint32_t trim = 0;
    drvEfusePmicOpen();
    const bool trimmed = drvEfusePmicRead(13, &trim) == 0;
    drvEfusePmicClose();
    // The trim is applied only after a successful fuse read; otherwise the register keeps the
    // value it has.
    if (trimmed)
        halAdiBusChange(PMIC_CHGR_CTRL0, PMIC_CHGR_CTRL0_CV_TRIM(0x3f), PMIC_CHGR_CTRL0_CV_TRIM(trim & 0x3f));
    setEndVoltage(chg_param.chg_end_vol);
    setCurrent(700);
    c.chgTaskId = osiThreadCreate("charger", chargerThread, nullptr, 24, 32768, 32);
    c.chgMonTimer = osiTimerCreate(c.chgTaskId, onChargeTimer, nullptr);
    c.batMonTimer = osiTimerCreate(c.chgTaskId, onBatteryTimer, nullptr);
    osiTimerStartRelaxed(c.chgMonTimer, kMonitorMs, OSI_WAIT_FOREVER);
    osiTimerStartRelaxed(c.batMonTimer, kMonitorMs, OSI_WAIT_FOREVER);
    module_state.chgmng_state = CHG_IDLE;
    if (!chargeEnabled())
        turnOff();
    // Must come before vbatFill and the first vbatAdd, which divide by this length.
    vbat_queue.queue_len = kVbatQueueSize;
    uint32_t battery = readBattery();
    module_state.bat_cur_vol = battery;
    vbatFill(battery);
    if (battery <= 3379 && !(halAdiBusRead(PMIC_CHGR_STATUS) & PMIC_CHGR_STATUS_PRESENT))
        OSI_LOGW("chg: low battery %d mV at start", int(battery));
    // Set before the interrupt callback is installed, because chargerInterrupt posts its messages
    // only when this is true.
    ischgmng_start = true;
    if (zorv_init_set_status_bit != nullptr) {
        zorv_init_set_status_bit(1);
        zorv_init_set_status_bit(13);
    }
    drvPmicEicSetCB(DRV_PMIC_EIC_CHGR_INT, chargerInterrupt, nullptr);
    drvPmicEicTrigger(DRV_PMIC_EIC_CHGR_INT, 10, true);
    // Records the present plug state and type without waiting for an interrupt, and sets the
    // trigger to match.
    updateType();
}

extern "C" void drvChargerSetCB(drvChargerPlugCB_t cb, void *ctx)
{
    gDrvChargeCtx.cb = cb;
    gDrvChargeCtx.plug_cb_ctx = ctx;
    if (cb != nullptr)
        cb(ctx, gDrvChargeCtx.plugged);
}

extern "C" void drvChargerSetNoticeCB(drvChargerNoticeCB_t cb) { gDrvChargeCtx.notice_cb = cb; }

extern "C" drvChargerType_t drvChargerGetType(void)
{
    return gDrvChargeCtx.plugged ? gDrvChargeCtx.type : DRV_CHARGER_TYPE_NONE;
}

extern "C" void drvChargerGetInfo(uint8_t *nBcs, uint8_t *nBcl)
{
    // The conversion runs before the critical section, so interrupts are not held off while it
    // takes place.
    uint32_t input = readChargerInput();
    uint32_t critical = osiEnterCritical();
    module_state.chg_vol = input;
    module_state_to_app = module_state;
    osiExitCritical(critical);
    if (!ischgmng_start)
        module_state_to_app.bat_cur_vol = drvChargerGetVbatRT();
    if (nBcs != nullptr)
        *nBcs = !gDrvChargeCtx.plugged ? 0 : module_state_to_app.chgmng_state == CHG_CHARGING ? 1 : 2;
    if (nBcl != nullptr)
        *nBcl = module_state_to_app.bat_remain_cap;
}

extern "C" void drvChargerGetStateInfo(chgStateInfo_t *info)
{
    if (info == nullptr)
        return;
    uint32_t critical = osiEnterCritical();
    *info = module_state;
    osiExitCritical(critical);
}

extern "C" uint32_t drvChargerGetVbatRT(void) { return readBattery(); }
extern "C" void drvChargeEnable(void)
{
    charge_stop = false;
    // When idle only the flag is cleared, and the next startCharging switches the charger on.
    if (module_state.chgmng_state == CHG_CHARGING)
        turnOn();
}
extern "C" void drvChargeDisable(void)
{
    // The state machine keeps running and may still report charging; the flag only turns each
    // later turnOn into a no-op.
    charge_stop = true;
    turnOff();
}
// Gives 255 until the first percentage has been computed.
extern "C" uint8_t zorv_get_bat_capicity(void) { return module_state.bat_remain_cap; }
extern "C" uint32_t zorv_get_vbat_vol(void) { return readBattery(); }
