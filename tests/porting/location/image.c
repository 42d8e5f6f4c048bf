/* An application image that uses the porting layer's GNSS, Wi-Fi scan, USB
 * network and cell-location families. It starts the external receiver and
 * polls its NMEA text until a GGA sentence with a fix arrives, reporting its
 * position fields; scans for access points until the world's two are heard,
 * synchronously and through its callback; turns the NAT list and the USB
 * network's type; and, once registered, asks the test's location server
 * (its address typed on the image's serial port 1, the module's uart2) for
 * a position from its cells, then a port where no server listens. */
#include "porting_image.h"
#include "vessik_gnss.h"
#include "vessik_lbs.h"
#include "vessik_datacall.h"
#include "vessik_nw.h"
#include "vessik_os.h"
#include "vessik_uart.h"
#include "vessik_usbnet.h"
#include "vessik_wifiscan.h"

/* Runs four stages in turn on one thread (USB network, Wi-Fi scan, GNSS, cell location) and
   reports their results as key=value text. A failing call rarely ends a stage: its return code
   goes into the report and the next step runs. The scan and serial callbacks hand over to that
   thread by releasing a semaphore, so each semaphore is created before its callback is registered.
   Bad arguments, repeated calls and calls made too early or too late are mixed in, and their
   return codes are reported too. */
IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Semaphore_Create)
IMPORT(Vessik_Semaphore_Acquire)
IMPORT(Vessik_Semaphore_Release)
IMPORT(Vessik_msleep)
IMPORT(Vessik_GNSS_Configuration_Set)
IMPORT(Vessik_GNSS_Configuration_Get)
IMPORT(Vessik_GNSS_Init)
IMPORT(Vessik_GNSS_Switch)
IMPORT(Vessik_GNSS_GetState)
IMPORT(Vessik_GNSS_GetNmea)
IMPORT(Vessik_WifiScan_Support)
IMPORT(Vessik_WifiScan_Init)
IMPORT(Vessik_WifiScan_Open)
IMPORT(Vessik_WifiScan_GetStatus)
IMPORT(Vessik_WifiScan_SetConfiguration)
IMPORT(Vessik_WifiScan_GetConfiguration)
IMPORT(Vessik_WifiScan_SyncStart)
IMPORT(Vessik_WifiScan_AsyncStart)
IMPORT(Vessik_WifiScan_Deinit)
IMPORT(Vessik_USBNET_SetNat)
IMPORT(Vessik_USBNET_GetNat)
IMPORT(Vessik_USBNET_SetType)
IMPORT(Vessik_USBNET_GetType)
IMPORT(Vessik_USBNET_GetStatus)
IMPORT(Vessik_Nw_GetRegisterStatus)
IMPORT(Vessik_LBS_SetConfiguration)
IMPORT(Vessik_LBS_GetPosition)
IMPORT(Vessik_DataCall_Start)
IMPORT(Vessik_UART_Init)
IMPORT(Vessik_UART_SetCallback)
IMPORT(Vessik_UART_Read)

#define V(name) CALL(name, __typeof__(&name))

static uint8_t nmea[4096];
/* Written by gga_fix and terminated only when it returns 1, so gnss prints it only with a fix. */
static char fields[96];
/* Static, so ap_nums reads 0 if no scan ever fills it. */
static Vessik_WifiScanAPInfoStruct scan;
static uint32_t async_sem;
/* Written by on_scan before it releases async_sem and read by wifi after acquiring it. -1 means no
   callback yet, -2 a callback with an error or no result. */
static volatile int async_count = -1;

/* Bounded prefix match: the text need not be terminated, and a word that runs past n bytes does
   not match. */
static int text_at(const uint8_t *s, uint32_t n, const char *word)
{
    for (uint32_t i = 0; word[i] != '\0'; i++)
        if (i >= n || s[i] != (uint8_t)word[i])
            return 0;
    return 1;
}

/* Fields 2..5 of the first GGA sentence with a fix (quality above 0) in
 * the text, as "lat,N,lon,E"; 0 when there is none. */
static int gga_fix(const uint8_t *s, uint32_t n)
{
    /* The match skips three bytes, '$' and the two-letter talker, so $GPGGA and $GNGGA both pass.
       The bound keeps the whole "$xxGGA" within the text. */
    for (uint32_t i = 0; i + 6 < n; i++) {
        if (s[i] != '$' || !text_at(s + i + 3, n - i - 3, "GGA,"))
            continue;
        /* Commas are counted from the sentence name as field 0: 1 is the time, 2 to 5 the
           position, 6 the quality. "$GPGGA,120000,3112.5,N,12130.2,E,1" gives
           "3112.5,N,12130.2,E". Since out restarts at 0, what a sentence without a fix left behind
           is overwritten. */
        uint32_t field = 0, out = 0, j = i + 1;
        for (; j < n && s[j] != '\r' && s[j] != '*'; j++) {
            if (s[j] == ',') {
                field++;
                /* Only the commas that open fields 3 to 5 are copied, so the result has none at
                   either end. The bound keeps the last byte for the terminator. */
                if (field >= 3 && field <= 5 && out + 1 < sizeof fields)
                    fields[out++] = ',';
                continue;
            }
            if (field >= 2 && field <= 5 && out + 1 < sizeof fields)
                fields[out++] = (char)s[j];
            /* Looks at the first character of the quality alone. An empty quality never gets here,
               because its closing comma is taken by the branch above. */
            if (field == 6 && s[j] != '0' && j < n && s[j - 1] == ',') {
                fields[out] = '\0';
                return 1;
            }
        }
    }
    return 0;
}

static void gnss(void)
{
    /* No assistance download and no receiver firmware from the module. */
    const int cfg = V(Vessik_GNSS_Configuration_Set)(2, 0) | V(Vessik_GNSS_Configuration_Set)(3, 0);
    const int cfg_bad = V(Vessik_GNSS_Configuration_Set)(0, 2);
    Vessik_GNSSInitStruct init = {0};
    const int init_rc = V(Vessik_GNSS_Init)(&init);
    /* The same item as the first call above, now set after the receiver was initialised; the
       report shows how the late change is answered. */
    const int cfg_late = V(Vessik_GNSS_Configuration_Set)(2, 1);
    const int again = V(Vessik_GNSS_Switch)(1);
    uint32_t total = 0;
    int fix = 0;
    /* Up to 600 polls with 100 ms between them, so at least a minute of waiting before "none" is
       reported. Each poll is searched alone: a sentence split between two reads is not joined. */
    for (int i = 0; i < 600 && !fix; i++) {
        /* The text's length is found from its first zero byte, so bytes of a longer earlier read
           must not remain behind a shorter one. */
        for (uint32_t k = 0; k < sizeof nmea; k++)
            nmea[k] = 0;
        V(Vessik_GNSS_GetNmea)(nmea, sizeof nmea);
        uint32_t n = 0;
        while (n < sizeof nmea && nmea[n] != 0)
            n++;
        total += n;
        fix = gga_fix(nmea, n);
        if (!fix)
            V(Vessik_msleep)(100);
    }
    /* 9 is a marker: it shows in the report if the call leaves the state unwritten. */
    uint8_t state = 9;
    V(Vessik_GNSS_GetState)(&state);
    REPORT("location gnss_cfg=%d gnss_cfg_bad=%d gnss_init=%d gnss_cfg_late=%d gnss_again=%d gnss_agnss=%d "
           "nmea=%d gnss_state=%d gga=%s",
           cfg, cfg_bad, init_rc, cfg_late, again, V(Vessik_GNSS_Configuration_Get)(2), total > 0,
           state, fix ? fields : "none");
    const int off = V(Vessik_GNSS_Switch)(0);
    V(Vessik_GNSS_GetState)(&state);
    REPORT("location gnss_off=%d gnss_off_state=%d", off, state);
}

static void on_scan(int32_t err, Vessik_WifiScanAPInfoStruct *result)
{
    async_count = err == 0 && result != 0 ? result->ap_nums : -2;
    V(Vessik_Semaphore_Release)(async_sem);
}

/* Tries an initialisation without a callback, then the real one, and goes on to configuration,
   scans and shutdown. The access points printed are those of the last synchronous scan. */
static void wifi(void)
{
    async_sem = V(Vessik_Semaphore_Create)(1, 0);
    Vessik_WifiScanInitStruct none = {0};
    const int init_bad = V(Vessik_WifiScan_Init)(&none);
    Vessik_WifiScanInitStruct init = {on_scan};
    const int init_rc = V(Vessik_WifiScan_Init)(&init);
    const int open = V(Vessik_WifiScan_Open)();
    uint8_t status = 9;
    V(Vessik_WifiScan_GetStatus)(&status);
    /* Five different values, so fields swapped or lost on the way back show in wifi_cfg; got
       starts at zero for the same reason. */
    Vessik_WifiScanConfigStruct cfg = {1, 3, 10, 300, 7};
    const int set = V(Vessik_WifiScan_SetConfiguration)(&cfg);
    Vessik_WifiScanConfigStruct got = {0, 0, 0, 0, 0};
    const int get = V(Vessik_WifiScan_GetConfiguration)(&got);
    int sync = -1;
    /* One scan can miss an access point, so up to three are made until at least two are heard.
       Each scan reuses the same record. */
    for (int i = 0; i < 3; i++) {
        sync = V(Vessik_WifiScan_SyncStart)(&scan);
        if (sync == 0 && scan.ap_nums >= 2)
            break;
        V(Vessik_msleep)(200);
    }
    const int async = V(Vessik_WifiScan_AsyncStart)();
    /* Waits even if the start was refused, which then costs the whole timeout. A timeout is
       reported as -3, apart from on_scan's own -2. */
    const int waited = V(Vessik_Semaphore_Acquire)(async_sem, 30000);
    REPORT("location wifi_support=%d wifi_init_bad=%d wifi_init=%d wifi_open=%d wifi_status=%d wifi_set=%d "
           "wifi_get=%d wifi_cfg=%d,%d,%d,%d,%d wifi_sync=%d wifi_null=%d",
           V(Vessik_WifiScan_Support)(), init_bad, init_rc, open, status, set, get, got.round, got.priority,
           got.max_ap_nums, got.timeout, got.scan_time, sync, V(Vessik_WifiScan_SyncStart)(0));
    /* At most four are printed, while wifi_aps gives the full count. */
    for (int i = 0; i < scan.ap_nums && i < 4; i++) {
        const Vessik_WifiScanAPStruct *ap = &scan.ap_info[i];
        REPORT("location ap%d=%02x%02x%02x%02x%02x%02x,%d,%d", i, ap->bssid[0], ap->bssid[1], ap->bssid[2],
               ap->bssid[3], ap->bssid[4], ap->bssid[5], ap->channel, ap->rssi);
    }
    const int deinit = V(Vessik_WifiScan_Deinit)();
    V(Vessik_WifiScan_GetStatus)(&status);
    REPORT("location wifi_aps=%d wifi_async=%d wifi_async_aps=%d wifi_deinit=%d wifi_closed=%d", scan.ap_nums,
           async, waited == 0 ? async_count : -3, deinit, status);
}

/* The calls build on each other: entry 3 is set twice, then read before and after the call on
   entry 1, and entry 1 is read again once the type has been changed. Reordering them changes what
   the report means. */
static void usbnet(void)
{
    const int on = V(Vessik_USBNET_SetNat)(0, 3, 1);
    const int same = V(Vessik_USBNET_SetNat)(0, 3, 1);
    const int get_on = V(Vessik_USBNET_GetNat)(0, 3);
    const int clear = V(Vessik_USBNET_SetNat)(0, 1, 2);
    const int get_off = V(Vessik_USBNET_GetNat)(0, 3);
    const int bad_type = V(Vessik_USBNET_SetType)(2);
    const int set_type = V(Vessik_USBNET_SetType)(3);
    uint8_t type = 0, status = 9;
    const int get_type = V(Vessik_USBNET_GetType)(&type);
    const int nat1 = V(Vessik_USBNET_GetNat)(0, 1);
    const int get_status = V(Vessik_USBNET_GetStatus)(&status);
    REPORT("location nat_on=%d nat_same=%d nat_get_on=%d nat_clear=%d nat_get_off=%d usb_bad_type=%d "
           "usb_set_type=%d usb_get_type=%d usb_type=%d usb_nat1=%d usb_status_rc=%d usb_status=%d",
           on, same, get_on, clear, get_off, bad_type, set_type, get_type, type, nat1, get_status, status);
}

static uint32_t rx_sem;

static void on_rx(uint64_t event, uint32_t port, int64_t count)
{
    (void)event;
    (void)port;
    (void)count;
    V(Vessik_Semaphore_Release)(rx_sem);
}

/* One line from the module's uart2; 0 when none came. */
static int read_line(char *line, uint32_t room)
{
    /* Kept across rounds, so a line may arrive in pieces. If no line end comes within 60 rounds,
       the piece is dropped and line is left unterminated. */
    uint32_t used = 0;
    for (int rounds = 0; rounds < 60; rounds++) {
        if (V(Vessik_Semaphore_Acquire)(rx_sem, 1000) != 0)
            continue;
        uint8_t buf[64];
        const int n = V(Vessik_UART_Read)(1, buf, sizeof buf);
        for (int i = 0; i < n; i++) {
            if (buf[i] == '\r' || buf[i] == '\n') {
                /* Skips blank lines, such as the '\n' left over from an earlier "\r\n". */
                if (used == 0)
                    continue;
                line[used] = 0;
                return 1;
            }
            /* Characters beyond room - 1 are dropped but the line still ends normally: with 64
               bytes, the first 63 are kept. */
            if (used + 1 < room)
                line[used++] = (char)buf[i];
        }
    }
    return 0;
}

static void lbs(void)
{
    rx_sem = V(Vessik_Semaphore_Create)(1, 0);
    Vessik_UARTConfig ucfg = {115200, 8, 1, 0, 0};
    Vessik_UARTInitStruct uinit = {&ucfg, 0};
    const int uart = V(Vessik_UART_Init)(1, &uinit) | V(Vessik_UART_SetCallback)(1, on_rx);
    Vessik_NwRegisterStatusInfoStruct reg;
    /* Waits up to 600 times 100 ms for data registration, then tries the data call whether or not
       it came. */
    for (int i = 0; i < 600; i++) {
        if (V(Vessik_Nw_GetRegisterStatus)(0, &reg) == 0 && reg.data_reg.status == 1)
            break;
        V(Vessik_msleep)(100);
    }
    Vessik_DataCallStartStruct start = {0, 0, "", "", ""};
    int call = -1;
    for (int i = 0; i < 10 && call != 0; i++) {
        call = V(Vessik_DataCall_Start)(1, 0, &start);
        if (call != 0)
            V(Vessik_msleep)(1000);
    }
    /* Starts non-zero, so a position cleared by a call can be told from one never written. */
    Vessik_LBSInfoStruct pos = {1.0f, 1.0f, 1, 1};
    const int early = V(Vessik_LBS_GetPosition)(&pos);
    REPORT("location lbs_uart=%d lbs_call=%d lbs_early=%d", uart, call, early);
    /* Sent after the serial port is set up, so an address typed in answer to it reaches on_rx. */
    REPORT("location lbs_ready");
    /* The test's location server, then a port where none listens. */
    static char server[64];
    if (!read_line(server, sizeof server)) {
        REPORT("location lbs_server=none");
        return;
    }
    Vessik_LBSConfigStruct cfg = {server, "image-token", 0, 1, 10};
    const int set = V(Vessik_LBS_SetConfiguration)(0, &cfg);
    const int busy = V(Vessik_LBS_SetConfiguration)(0, &cfg);
    const int get = V(Vessik_LBS_GetPosition)(&pos);
    /* Degrees are printed as whole thousandths, cut towards zero: 31.2304 becomes 31230. */
    REPORT("location lbs_set=%d lbs_busy=%d lbs_get=%d lbs_pos=%d,%d,%u,%u", set, busy, get,
           (int)(pos.longitude * 1000), (int)(pos.latitude * 1000), pos.accuracy, pos.flag);
    Vessik_LBSConfigStruct none = {"127.0.0.1:1", "image-token", 0, 1, 5};
    const int none_set = V(Vessik_LBS_SetConfiguration)(0, &none);
    const int none_get = V(Vessik_LBS_GetPosition)(&pos);
    /* pos still holds the previous request's result, so this tells whether the failed request
       cleared it. */
    const int zero = pos.longitude == 0.0f && pos.latitude == 0.0f && pos.accuracy == 0;
    REPORT("location lbs_none_set=%d lbs_none_get=%d lbs_zero=%d", none_set, none_get, zero);
}

static void main_thread(void *argv)
{
    (void)argv;
    REPORT("location ready");
    usbnet();
    wifi();
    gnss();
    lbs();
    REPORT("location done");
}

/* Only starts the thread, because power-on waits for enter to return and the stages can take
   minutes. */
void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_location", 16384, 100, main_thread, 0};
    V(Vessik_Thread_Create)(&main_attr);
}
