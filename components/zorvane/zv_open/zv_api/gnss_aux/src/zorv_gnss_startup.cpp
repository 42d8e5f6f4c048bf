// The receiver's start-up, run by "gnss_init" at each power-on: firmware
// check and update, port speed detection, configuration sentences, position
// and time aiding from the stored receiver data, assistance data.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'N', 'S')

#include <stdio.h>
#include <string.h>

#include "osi_api.h"
#include "zorv_gnss.h"
#include "zv_common.h"
#include "zv_file.h"
#include "zv_gpio.h"
#include "zv_open_internal.h"
#include "zv_rtc.h"

namespace {

constexpr uint32_t kDetectReadSize = 96;
constexpr char kGnssDataFile[] = "UFS:gnss_data";
constexpr char kGnssLocaFile[] = "UFS:gnss_loca";

bool closing() { return zorv_gnss_state_get() == GNSS_CLOSE; }

uint8_t enableGpio() { return zv_model_feature_ctx.gnss_device_type == 2 ? GPIO_9 : GPIO_10; }

/* Writes a sentence together with its terminating zero byte. */
void writeWithZero(const char *text) { zorv_gnss_uart_write(text, uint32_t(strlen(text) + 1)); }

/* Port speed detection: 9600 then 115200 unless the receiver named itself
 * or said nothing at 9600. */
void detectPortSpeed()
{
    // Pass 2 tries 9600 and pass 1 tries 115200. After a successful update the control lines are
    // left alone and a single pass at 115200 is enough. The port stays open at the speed of the
    // pass that broke out.
    for (int pass = 2; pass >= 1 && !closing(); pass--) {
        uint32_t baud = 115200;
        if (!gnss_operation_param.gnss_firmware_update_success) {
            zorv_gnss_ctrl_lines_output();
            zv_gpio_set_level(enableGpio(), LVL_LOW);
            zv_gpio_set_level(GPIO_12, LVL_LOW);
            osiThreadSleep(100);
            zorv_gnss_supply(true);
            baud = pass == 2 ? 9600 : 115200;
        }
        zv_gnss_close();
        zv_gnss_hal_init(baud);
        zv_gnss_open();
        osiThreadSleep(200);
        // One byte more than is read, and zeroed, so strstr and the log find a terminator.
        char info[kDetectReadSize + 1] = {};
        const int n = zorv_gnss_uart_read(info, kDetectReadSize);
        ZV_LOG("info:%s", info);
        // Unknown bytes at 9600 suggest the wrong speed and lead to pass 1; silence keeps 9600.
        if (n == 0 || strstr(info, "UC622") != nullptr || pass == 1 ||
            gnss_operation_param.gnss_firmware_update_success)
            break;
    }
}

void sendConfiguration()
{
    char sys[32];
    // With the default system type 5 this is "$CFGSYS,H1011".
    snprintf(sys, sizeof sys, "$CFGSYS,H%x\r\n", unsigned(zorv_gnss_sys_mask()));
    zorv_gnss_uart_write(sys, uint32_t(strlen(sys)));
    osiThreadSleep(300);
    writeWithZero("$CFGDYN,h03,0,0\r\n");
    if (zv_model_feature_ctx.gnss_device_type == 2)
        writeWithZero("$CFGTP,1000000,500000,1,0,800,48\r\n");
    writeWithZero("$CFGSAVE\r\n");
}

bool receiverTalks()
{
    static const char *const kMarks[] = {"UM220", "COM", "Copyright", "GGA", "RMC", "GSA", "GSV"};
    char buf[257];
    // Up to eleven reads, 10 ms apart. Each read is searched by itself, so a mark cut in two by a
    // read is missed and a later sentence has to match.
    for (int i = 0; i < 11; i++) {
        memset(buf, 0, sizeof buf);
        zorv_gnss_uart_read(buf, 256);
        for (const char *mark : kMarks) {
            if (strstr(buf, mark) != nullptr) {
                ZV_LOG("findStr is %s", mark);
                return true;
            }
        }
        osiThreadSleep(10);
    }
    return false;
}

/* Position and time aiding from the stored receiver data: true when sent. */
bool sendPositionAndTime()
{
    if (!gnss_apflash_flag.gnss_apflash_switch || !zorv_gnss_nwrtc_update_flag)
        return false;
    struct stat st;
    if (zv_stat(kGnssDataFile, &st) != 0 || st.st_size == 0)
        return false;
    if (!receiverTalks()) {
        ZV_LOG("GNSS Pos Time Error");
        return false;
    }
    // Held over the whole exchange, so no other user of the lock can put bytes between "$CFGPRT",
    // the location and the time sentence.
    zorv_gnss_mutex_lock();
    static const char kPrt[] = "$CFGPRT,1\r\n";
    static uint8_t location[512];
    memset(location, 0, sizeof location);
    // One byte stays zero for the %s log below.
    const uint32_t locaSize = zorv_gnss_file_read(kGnssLocaFile, location, sizeof location - 1);
    // The write is evaluated first, so "$CFGPRT" goes out even when the location file gave
    // nothing; only then is the attempt given up.
    if (zorv_gnss_uart_write(kPrt, sizeof kPrt - 1) != int(sizeof kPrt - 1) || locaSize == 0) {
        if (locaSize != 0)
            ZV_LOG("open $CFGPRT fail");
        zorv_gnss_mutex_unlock();
        ZV_LOG("sendPosTime is NG");
        ZV_LOG("GNSS Pos Time Error");
        return false;
    }
    zorv_gnss_uart_write(location, locaSize);
    ZV_LOG("locasize is %d location is %s", int(locaSize), reinterpret_cast<char *>(location));
    zv_rtc_time_t tm{};
    zv_rtc_get_time(&tm);
    char aid[128];
    snprintf(aid, sizeof aid, "$AIDTIME,%d,%d,%d,%d,%d,%d,%d", int(tm.tm_year), int(tm.tm_mon), int(tm.tm_mday),
             int(tm.tm_hour), int(tm.tm_min), int(tm.tm_sec), int(osiLocalTime() % 1000));
    // aid is built without '*'; the call appends the checksum and CR LF and returns the full
    // length to write.
    const size_t len = zorv_gnss_append_checksum(aid, sizeof aid);
    zorv_gnss_uart_write(aid, uint32_t(len));
    ZV_LOG("len is %d time is %s", int(len), aid);
    zorv_gnss_mutex_unlock();
    osiThreadSleep(200);
    char rsp[257] = {};
    // The answer is only logged; it does not change the result.
    zorv_gnss_uart_read(rsp, 256);
    ZV_LOG("rsp_str = %s", rsp);
    ZV_LOG("sendPosTime is PASS");
    return true;
}

void flushReceiverOutput()
{
    char drop[32];
    // Sixteen reads of 32 bytes discard at most 512 bytes.
    for (int i = 0; i < 16; i++)
        zorv_gnss_uart_read(drop, sizeof drop);
}

} // namespace

extern "C" int zorv_gnss_config_init(void)
{
    // Order matters: the update decides whether speed detection may skip 9600, and configuration
    // needs the speed found. A switch-off seen at either check returns 0 as well, with
    // gnss_first_open_success not set here, so the return value does not tell the two apart.
    zorv_gnss_firmware_update();
    if (closing())
        return 0;
    detectPortSpeed();
    sendConfiguration();
    if (!sendPositionAndTime())
        flushReceiverOutput();
    ZV_LOG("URL= %s", zorv_gps_config_param.agps.agps_url);
    if (closing())
        return 0;
    zorv_gnss_state_set(GNSS_POSITIONING);
    osiThreadSleep(100);
    if (zorv_gps_config_param.agps.agpsflag)
        zorv_gnss_agps_start();
    const bool locked = zorv_gnss_param_lock(gnss_operation_param.lock) == 0;
    gnss_operation_param.gnss_first_open_success = true;
    if (locked)
        zorv_gnss_param_unlock(gnss_operation_param.lock);
    return 0;
}
