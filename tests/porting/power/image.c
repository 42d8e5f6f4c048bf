/* An application image that uses the porting layer's power, sleep, clock and
 * USB families: it reports the power-up reason, the battery, the clock (UTC
 * and seconds since 1970, which the test compares with the host's), the time
 * zone it set, a wake lock's counts, the USB plug state, and then the power
 * key's press and release that the test makes on the control socket. */
#include "porting_image.h"
#include "vessik_lpm.h"
#include "vessik_os.h"
#include "vessik_power.h"
#include "vessik_rtc.h"
#include "vessik_usb.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_MsgQ_Create)
IMPORT(Vessik_MsgQ_Put)
IMPORT(Vessik_MsgQ_Get)
IMPORT(Vessik_Power_GetUpReason)
IMPORT(Vessik_Power_GetDownReason)
IMPORT(Vessik_Power_GetBatteryVol)
IMPORT(Vessik_Power_Init_ex)
IMPORT(Vessik_Power_DeInit)
IMPORT(Vessik_RTC_GetTime)
IMPORT(Vessik_RTC_GetSecond)
IMPORT(Vessik_RTC_TicksToMs)
IMPORT(Vessik_RTC_SetTimeZoneOffset)
IMPORT(Vessik_RTC_GetTimeZoneOffset)
IMPORT(Vessik_LPM_WakeLockInit)
IMPORT(Vessik_LPM_WakeLockAcquire)
IMPORT(Vessik_LPM_WakeLock_GetLockActiveNum)
IMPORT(Vessik_LPM_WakeLockRelease)
IMPORT(Vessik_LPM_WakeLockDeInit)
IMPORT(Vessik_USB_Init)
IMPORT(Vessik_USB_GetStatus)

#define V(name) CALL(name, __typeof__(&name))

static uint32_t events;

/* Power-key context: 1 pressed, 0 released. */
static void on_key(uint32_t status)
{
    const uint32_t ev = 0x100 | status;
    V(Vessik_MsgQ_Put)(events, &ev, 4, 0);
}

static void on_usb(Vessik_USB_Status_e status)
{
    const uint32_t ev = 0x200 | (uint32_t)status;
    V(Vessik_MsgQ_Put)(events, &ev, 4, 0);
}

static void main_thread(void *argv)
{
    (void)argv;
    events = V(Vessik_MsgQ_Create)(16, 4);
    Vessik_RTCTime utc;
    const int rtc = V(Vessik_RTC_GetTime)(&utc);
    REPORT("power up_reason=%d down_reason=%d battery_ok=%d", V(Vessik_Power_GetUpReason)(),
           V(Vessik_Power_GetDownReason)(), V(Vessik_Power_GetBatteryVol)() > 3000);
    REPORT("power rtc=%d year=%d epoch=%u uptime_ok=%d", rtc, (int)utc.tm_year,
           (unsigned)V(Vessik_RTC_GetSecond)(), V(Vessik_RTC_TicksToMs)() > 0);
    V(Vessik_RTC_SetTimeZoneOffset)(8);
    REPORT("power zone=%d", V(Vessik_RTC_GetTimeZoneOffset)());

    char name[] = "img_lock";
    const int lock = V(Vessik_LPM_WakeLockInit)(name, sizeof name - 1);
    const int before = V(Vessik_LPM_WakeLock_GetLockActiveNum)();
    V(Vessik_LPM_WakeLockAcquire)(lock);
    const int held = V(Vessik_LPM_WakeLock_GetLockActiveNum)();
    V(Vessik_LPM_WakeLockRelease)(lock);
    const int after = V(Vessik_LPM_WakeLock_GetLockActiveNum)();
    const int deinit = V(Vessik_LPM_WakeLockDeInit)(lock);
    REPORT("power lock=%d lock_counts=%d,%d,%d lock_deinit=%d", lock > 0, before, held, after, deinit);

    Vessik_PowerInitStruct key = {on_key};
    const int key_bad = V(Vessik_Power_Init_ex)(&key, 2);
    const int key_rc = V(Vessik_Power_Init_ex)(&key, 1);
    Vessik_USBInitStruct usb = {on_usb};
    const int usb_rc = V(Vessik_USB_Init)(&usb);
    REPORT("power key=%d key_bad=%d usb=%d usb_status=%d", key_rc, key_bad, usb_rc, V(Vessik_USB_GetStatus)());
    REPORT("power ready");

    /* The test presses and releases the power key. */
    char seen[16];
    uint32_t n = 0;
    uint32_t ev;
    while (n < 2 && V(Vessik_MsgQ_Get)(events, &ev, 4, 30000) == 0) {
        seen[n++] = ev == 0x101 ? 'P' : ev == 0x100 ? 'R' : ev == 0x201 ? 'I' : ev == 0x200 ? 'O' : '?';
    }
    seen[n] = '\0';
    V(Vessik_Power_DeInit)();
    REPORT("power events=%s", n ? seen : "none");
    REPORT("power done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_power", 4096, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
