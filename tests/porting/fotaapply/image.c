/* An application image that has the firmware fetch and apply an update, the
 * restart left on. Every boot it reports the firmware version and the size
 * of the file the update brings ("UFS:porting_fota.txt", -1 while absent),
 * starts a data call and then, for each address the test types on the
 * image's serial port 1 (the module's uart2), asks the firmware to download
 * the package there and reports what the call returned. A package that is
 * damaged is refused and changes nothing; a good one restarts the module,
 * which installs it, and the image runs again on the new contents. */
#include "porting_image.h"
#include "vessik_file.h"
#include "vessik_fota.h"
#include "vessik_datacall.h"
#include "vessik_dev.h"
#include "vessik_os.h"
#include "vessik_uart.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_fopen)
IMPORT(Vessik_fsize)
IMPORT(Vessik_fclose)
IMPORT(Vessik_Fota_firmware_download)
IMPORT(Vessik_DataCall_Start)
IMPORT(Vessik_Semaphore_Create)
IMPORT(Vessik_Semaphore_Acquire)
IMPORT(Vessik_Semaphore_Release)
IMPORT(Vessik_UART_Init)
IMPORT(Vessik_UART_SetCallback)
IMPORT(Vessik_UART_Read)
IMPORT(Vessik_msleep)
IMPORT(Vessik_Dev_GetFwVersion)

#define V(name) CALL(name, __typeof__(&name))

static uint32_t rx_sem;
static volatile int last_percent = -1;
static volatile int progress_error;

static void on_rx(uint64_t event, uint32_t port, int64_t count)
{
    (void)event;
    (void)port;
    (void)count;
    V(Vessik_Semaphore_Release)(rx_sem);
}

static void on_progress(int32_t code, int32_t percent)
{
    if (code != 0)
        progress_error = code;
    else if (percent > last_percent)
        last_percent = percent;
}

/* One line from the module's uart2; 0 when none came. */
static int read_line(char *line, uint32_t room)
{
    uint32_t used = 0;
    for (int rounds = 0; rounds < 60; rounds++) {
        if (V(Vessik_Semaphore_Acquire)(rx_sem, 1000) != 0)
            continue;
        uint8_t buf[64];
        const int n = V(Vessik_UART_Read)(1, buf, sizeof buf);
        for (int i = 0; i < n; i++) {
            if (buf[i] == '\r' || buf[i] == '\n') {
                if (used == 0)
                    continue;
                line[used] = 0;
                return 1;
            }
            if (used + 1 < room)
                line[used++] = (char)buf[i];
        }
    }
    return 0;
}

static int file_size(const char *name)
{
    VessikFILE f = V(Vessik_fopen)(name, "r");
    const int size = f > 0 ? V(Vessik_fsize)(f) : -1;
    if (f > 0)
        V(Vessik_fclose)(f);
    return size;
}

static void main_thread(void *argv)
{
    (void)argv;
    static char version[64];
    V(Vessik_Dev_GetFwVersion)(version, sizeof version);
    rx_sem = V(Vessik_Semaphore_Create)(1, 0);
    Vessik_UARTConfig cfg = {115200, 8, 1, 0, 0};
    Vessik_UARTInitStruct init = {&cfg, 0};
    const int uart = V(Vessik_UART_Init)(1, &init) | V(Vessik_UART_SetCallback)(1, on_rx);
    Vessik_DataCallStartStruct start = {0, 0, "", "", ""};
    int call = -1;
    for (int i = 0; i < 40 && call != 0; i++) {
        call = V(Vessik_DataCall_Start)(1, 0, &start);
        if (call != 0)
            V(Vessik_msleep)(1000);
    }
    REPORT("fotaapply version=[%s]", version);
    REPORT("fotaapply file=%d uart=%d call=%d", file_size("UFS:porting_fota.txt"), uart, call);
    REPORT("fotaapply ready");
    static char url[128];
    for (int round = 0;; round++) {
        if (!read_line(url, sizeof url)) {
            REPORT("fotaapply url=none");
            return;
        }
        last_percent = -1;
        progress_error = 0;
        const int got = V(Vessik_Fota_firmware_download)(url, 0, on_progress);
        REPORT("fotaapply round%d=%d,%d,%d,%d,%d", round, got, last_percent, progress_error != 0,
               file_size("UFS:fota.pack"), file_size("UFS:porting_fota.txt"));
    }
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_fotaapply", 16384, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
