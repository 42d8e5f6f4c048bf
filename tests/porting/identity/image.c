/* An application image that uses the porting layer's device identity, AT
 * send and debug families: it reads its IMEI both ways (the identity family
 * and AT+CGSN through the firmware's own AT engine) and reports them, with an
 * AT command that fails and the debug switch. */
#include "porting_image.h"
#include "vessik_atsend.h"
#include "vessik_debug.h"
#include "vessik_dev.h"
#include "vessik_os.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Dev_GetIMEI)
IMPORT(Vessik_Dev_GetSN)
IMPORT(Vessik_Dev_GetProductName)
IMPORT(Vessik_Dev_GetModemFunction)
IMPORT(Vessik_Atcmd_Send_Sync)
IMPORT(Vessik_Debug_Output)
IMPORT(Vessik_Debug_Disable)
IMPORT(Vessik_Debug_Enable)

#define V(name) CALL(name, __typeof__(&name))

static void strip(char *s)
{
    for (; *s; s++)
        if (*s == '\n' || *s == '\r' || *s == ' ')
            *s = '_';
}

static void main_thread(void *argv)
{
    (void)argv;
    char imei[24] = {0}, sn[32] = {0}, product[8] = {0}, at_imei[64] = {0}, bad[64] = {0};
    uint8_t fun = 0xFF;
    const int imei_rc = V(Vessik_Dev_GetIMEI)(imei, sizeof imei, 0);
    const int sn_rc = V(Vessik_Dev_GetSN)(sn, sizeof sn, 0);
    const int product_rc = V(Vessik_Dev_GetProductName)(product, sizeof product);
    const int fun_rc = V(Vessik_Dev_GetModemFunction)(&fun, 0);
    const int at_rc = V(Vessik_Atcmd_Send_Sync)(0, "AT+CGSN\r", at_imei, sizeof at_imei, NULL, 10);
    const int bad_rc = V(Vessik_Atcmd_Send_Sync)(0, "AT+NOSUCHCOMMAND\r", bad, sizeof bad, NULL, 10);
    const int empty_rc = V(Vessik_Atcmd_Send_Sync)(0, "", NULL, 0, NULL, 10);
    strip(at_imei);
    strip(sn);
    REPORT("identity imei_rc=%d imei=%s sn_rc=%d sn=%s product_rc=%d product=%s fun_rc=%d fun=%u", imei_rc, imei,
           sn_rc, sn, product_rc, product, fun_rc, fun);
    REPORT("identity at_rc=%d at_imei=%s bad_rc=%d empty_rc=%d", at_rc, at_imei, bad_rc, empty_rc);
    const int debug_on = V(Vessik_Debug_Output)("VESSIK identity debug_line=%d", 1);
    V(Vessik_Debug_Disable)();
    const int debug_off = V(Vessik_Debug_Output)("VESSIK identity debug_line=%d", 2);
    V(Vessik_Debug_Enable)();
    REPORT("identity debug_on=%d debug_off=%d", debug_on, debug_off);
    REPORT("identity done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_id", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
