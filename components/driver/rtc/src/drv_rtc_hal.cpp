/* RTC access over the ADI bus: time and alarm registers (days since
 * 2000-01-01, hours, minutes, seconds) and the RTC interrupt (PMIC source 1),
 * which tells when an update has reached the RTC. */
#include "drv_pmic_intr.h"
#include "drv_rtc.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"

namespace {

// Seconds from 1970-01-01 to 2000-01-01, the distance between the callers' epoch time and the
// RTC's day 0.
constexpr int64_t kEpoch2000 = 946684800;
/* An update whose done-interrupt never comes must not stop the next one for
 * ever (no PMIC interrupts yet at start-up, a lost interrupt). */
constexpr uint32_t kUpdateWaitMs = 1000;

// A free permit means no update of that kind is pending: the writer takes it and the interrupt
// handler gives it back.
struct drvRtcHalContext_t {
    osiSemaphore_t *sem_rtc_upd;
    osiSemaphore_t *sem_alarm_upd;
    osiSemaphore_t *sem_spg_upd;
};

drvRtcHalContext_t gRtcHal;

struct Fields {
    uint32_t day, hour, min, sec;
};

// For example, kEpoch2000 + 90061 gives day 1, 01:01:01. An earlier time panics, since its
// negative fields would wrap when cast to unsigned.
Fields fieldsOf(int64_t sec)
{
    if (sec < kEpoch2000) {
        OSI_LOGE("rtc: time before 2000: %d", int(sec));
        osiPanic();
    }
    int64_t s = sec - kEpoch2000;
    return {uint32_t(s / 86400), uint32_t(s / 3600 % 24), uint32_t(s / 60 % 60), uint32_t(s % 60)};
}

// After a timeout the caller still goes on to write, so a lost interrupt costs one wait and a
// warning.
void take(osiSemaphore_t *sem)
{
    if (sem != nullptr && !osiSemaphoreTryAcquire(sem, kUpdateWaitMs))
        OSI_LOGW("rtc: previous update not confirmed");
}

void rtcIsr(void *)
{
    uint32_t status = halAdiBusRead(PMIC_RTC_INT_MASK_STS);
    halAdiBusWrite(PMIC_RTC_INT_CLR, status);
    if ((status & PMIC_RTC_INT_SPG_UPD) && gRtcHal.sem_spg_upd != nullptr)
        osiSemaphoreRelease(gRtcHal.sem_spg_upd);
    if ((status & PMIC_RTC_INT_TIME_UPD) && gRtcHal.sem_rtc_upd != nullptr)
        osiSemaphoreRelease(gRtcHal.sem_rtc_upd);
    if ((status & PMIC_RTC_INT_ALARM_UPD) && gRtcHal.sem_alarm_upd != nullptr)
        osiSemaphoreRelease(gRtcHal.sem_alarm_upd);
    // Served sources are switched off again, so each is one-shot: the next write or alarm must
    // enable its own bits.
    uint32_t served = status & (PMIC_RTC_INT_SPG_UPD | PMIC_RTC_INT_TIME_UPD | PMIC_RTC_INT_ALARM_UPD | PMIC_RTC_INT_ALARM);
    if (served != 0)
        halAdiBusChange(PMIC_RTC_INT_EN, served, 0);
}

} // namespace

extern "C" void drvRtcHalInit(void)
{
    gRtcHal.sem_rtc_upd = osiSemaphoreCreate(1, 1);
    gRtcHal.sem_alarm_upd = osiSemaphoreCreate(1, 1);
    gRtcHal.sem_spg_upd = osiSemaphoreCreate(1, 1);
    // Emptied at once, so that only an SPG update interrupt puts a permit in.
    osiSemaphoreTryAcquire(gRtcHal.sem_spg_upd, 0);
    drvPmicIntrEnable(DRV_PMIC_INTR_RTC, rtcIsr, nullptr);
}

extern "C" void drvRtcHalWriteSecond(int64_t sec)
{
    Fields f = fieldsOf(sec);
    take(gRtcHal.sem_rtc_upd);
    // The update interrupt is enabled in the same batch; without it no permit would come back and
    // the next write would wait the full kUpdateWaitMs.
    halAdiBusBatchChange(PMIC_RTC_DAY_CNT_UPD, 0xffff, f.day,                               //
                         PMIC_RTC_HRS_CNT_UPD, 0xffff, f.hour,                              //
                         PMIC_RTC_MIN_CNT_UPD, 0xffff, f.min,                               //
                         PMIC_RTC_SEC_CNT_UPD, 0xffff, f.sec,                               //
                         PMIC_RTC_INT_EN, PMIC_RTC_INT_TIME_UPD, PMIC_RTC_INT_TIME_UPD, 0u);
}

extern "C" void drvRtcHalSetAlarm(int64_t sec)
{
    Fields f = fieldsOf(sec);
    take(gRtcHal.sem_alarm_upd);
    // The alarm interrupt itself is enabled last, after all four time fields are written.
    halAdiBusBatchChange(PMIC_RTC_INT_EN, PMIC_RTC_INT_ALARM_UPD, PMIC_RTC_INT_ALARM_UPD, //
                         PMIC_RTC_SEC_ALM_UPD, 0xffff, f.sec,                            //
                         PMIC_RTC_MIN_ALM_UPD, 0xffff, f.min,                            //
                         PMIC_RTC_HRS_ALM_UPD, 0xffff, f.hour,                           //
                         PMIC_RTC_DAY_ALM_UPD, 0xffff, f.day,                            //
                         PMIC_RTC_INT_EN, PMIC_RTC_INT_ALARM, PMIC_RTC_INT_ALARM, 0u);
}

// Only the interrupt is switched off; the alarm registers keep their old time.
extern "C" void drvRtcHalUnsetAlarm(void) { halAdiBusChange(PMIC_RTC_INT_EN, PMIC_RTC_INT_ALARM, 0); }
