/* An application image that uses the porting layer's update package writer:
 * a package that is no update package is written, refused by the check and
 * removed; the writer refuses a missing handle. */
#include "porting_image.h"
#include "vessik_file.h"
#include "vessik_fota.h"
#include "vessik_os.h"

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

#define V(name) CALL(name, __typeof__(&name))

static uint8_t block[50000];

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
    REPORT("fota done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_fota", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
