/* An application image that uses the porting layer's update package writer:
 * a package that is no update package is written, refused by the check and
 * removed; the writer refuses a missing handle. Then the firmware fetches a
 * package over HTTP or FTP from the address the test types on the image's
 * serial port 1 (the module's uart2): the download's progress reaches
 * 100 %, and the package the test served is checked (a valid one is kept
 * ready, the restart switched off); file and HTTPS addresses are refused. */
#include "porting_image.h"
#include "vessik_file.h"
#include "vessik_fota.h"
#include "vessik_datacall.h"
#include "vessik_dev.h"
#include "vessik_os.h"
#include "vessik_uart.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Fota_Init)
IMPORT(Vessik_Fota_PackageWrite)
IMPORT(Vessik_Fota_PackageFlush)
IMPORT(Vessik_Fota_PackageVerify)
IMPORT(Vessik_Fota_Deinit)
IMPORT(Vessik_Fota_Reset_Disable)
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

static uint8_t block[50000];
static uint32_t rx_sem;
static volatile int last_percent = -1;
static volatile int progress_reports;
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
    progress_reports++;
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

static void download(void)
{
    const int file_url = V(Vessik_Fota_firmware_download)("FILE:/fota.pack", 0, on_progress);
    const int https_url = V(Vessik_Fota_firmware_download)("HTTPS://127.0.0.1/fota.pack", 0, on_progress);
    const int null_url = V(Vessik_Fota_firmware_download)(0, 0, on_progress);
    rx_sem = V(Vessik_Semaphore_Create)(1, 0);
    Vessik_UARTConfig cfg = {115200, 8, 1, 0, 0};
    Vessik_UARTInitStruct init = {&cfg, 0};
    const int uart = V(Vessik_UART_Init)(1, &init) | V(Vessik_UART_SetCallback)(1, on_rx);
    Vessik_DataCallStartStruct start = {0, 0, "", "", ""};
    int call = -1;
    for (int i = 0; i < 10 && call != 0; i++) {
        call = V(Vessik_DataCall_Start)(1, 0, &start);
        if (call != 0)
            V(Vessik_msleep)(1000);
    }
    REPORT("fota file_url=%d https_url=%d null_url=%d uart=%d call=%d", file_url, https_url, null_url, uart, call);
    static char version[64];
    V(Vessik_Dev_GetFwVersion)(version, sizeof version);
    REPORT("fota version=[%s]", version);
    REPORT("fota ready");
    static char url[128];
    for (int round = 0; round < 4; round++) {
        if (!read_line(url, sizeof url)) {
            REPORT("fota url=none");
            return;
        }
        last_percent = -1;
        progress_reports = 0;
        progress_error = 0;
        const int got = V(Vessik_Fota_firmware_download)(url, 0, on_progress);
        VessikFILE f = V(Vessik_fopen)("UFS:fota.pack", "r");
        const int kept = f > 0 ? V(Vessik_fsize)(f) : -1;
        if (f > 0)
            V(Vessik_fclose)(f);
        REPORT("fota round%d=%d,%d,%d,%d,%d", round, got, last_percent, progress_reports, progress_error, kept);
    }
}

static void main_thread(void *argv)
{
    (void)argv;
    for (uint32_t i = 0; i < sizeof block; i++)
        block[i] = (uint8_t)(i * 7);
    const int no_reset = V(Vessik_Fota_Reset_Disable)(1);
    vessik_fota_ctx_s *ctx = V(Vessik_Fota_Init)();
    /* 100 000 bytes: more than the writer's 64 KiB stage. */
    const int w1 = V(Vessik_Fota_PackageWrite)(ctx, block, sizeof block, 100000);
    const int w2 = V(Vessik_Fota_PackageWrite)(ctx, block, sizeof block, 100000);
    const int flush = V(Vessik_Fota_PackageFlush)(ctx);
    VessikFILE f = V(Vessik_fopen)("UFS:fota.pack", "r");
    const int size = f > 0 ? V(Vessik_fsize)(f) : -1;
    if (f > 0)
        V(Vessik_fclose)(f);
    const int verify = V(Vessik_Fota_PackageVerify)(ctx);
    f = V(Vessik_fopen)("UFS:fota.pack", "r");
    const int removed = f < 0;
    if (f > 0)
        V(Vessik_fclose)(f);
    V(Vessik_Fota_Deinit)(ctx);
    const int null_write = V(Vessik_Fota_PackageWrite)(NULL, block, 4, 4);
    REPORT("fota init=%d no_reset=%d writes=%d,%d flush=%d size=%d verify=%d removed=%d null_write=%d",
           ctx != NULL, no_reset, w1, w2, flush, size, verify, removed, null_write);
    download();
    REPORT("fota done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_fota", 16384, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
