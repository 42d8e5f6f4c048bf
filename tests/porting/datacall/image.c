/* An application image that uses the porting layer's data calls: a
 * synchronous start on profile 1 (the module's default APN), its address,
 * the same start again refused, and a stop, with the callback's reports. */
#include "porting_image.h"
#include "vessik_datacall.h"
#include "vessik_os.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_msleep)
IMPORT(Vessik_DataCall_Init)
IMPORT(Vessik_DataCall_Start)
IMPORT(Vessik_DataCall_Stop)
IMPORT(Vessik_DataCall_GetInfo)
IMPORT(Vessik_DataCall_GetCurrentPDP)

#define V(name) CALL(name, __typeof__(&name))

static volatile int reports[4];
static volatile uint32_t nreports;

static void on_datacall(int profile, uint8_t sim, int state)
{
    (void)sim;
    if (nreports < 4)
        reports[nreports++] = profile * 10 + state;
}

static void main_thread(void *argv)
{
    (void)argv;
    Vessik_DataCallInitStruct init = {on_datacall};
    const int init_rc = V(Vessik_DataCall_Init)(1, 0, &init);
    Vessik_DataCallStartStruct start = {0, 0, "", "", ""};
    int started = -1;
    /* The network may still be on its way: a few tries. */
    for (int i = 0; i < 10 && started != 0; i++) {
        started = V(Vessik_DataCall_Start)(1, 0, &start);
        if (started != 0)
            V(Vessik_msleep)(1000);
    }
    Vessik_DataCallInfoStruct info;
    const int info_rc = V(Vessik_DataCall_GetInfo)(1, 0, &info);
    const uint8_t *ip = (const uint8_t *)&info.v4.addr.ip;
    const int again = V(Vessik_DataCall_Start)(1, 0, &start);
    const int current = V(Vessik_DataCall_GetCurrentPDP)();
    REPORT("datacall init=%d start=%d info=%d v4_state=%d ip=%u.%u.%u.%u again=%d current=%d", init_rc, started,
           info_rc, (int)info.v4.state, ip[0], ip[1], ip[2], ip[3], again, current);
    REPORT("datacall ready");
    V(Vessik_msleep)(2000);
    const int stop = V(Vessik_DataCall_Stop)(1, 0, 0);
    V(Vessik_msleep)(200);
    REPORT("datacall stop=%d reports=%u first=%d last=%d", stop, (unsigned)nreports, reports[0],
           nreports ? reports[nreports - 1] : -1);
    REPORT("datacall done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_dc", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
