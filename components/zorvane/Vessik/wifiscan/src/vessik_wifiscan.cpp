/* The application image's Wi-Fi scan over the open API's Wi-Fi scan family:
 * options are changed while the scanner is closed, so an open scanner is
 * closed around every change and opened again. */
#include "vessik_wifiscan.h"

#include <stdlib.h>
#include <string.h>

#include "vessik_debug.h"
#include "vessik_wifiscan_convert.h"

// Wraps the platform's Wi-Fi scanner for the image, with a blocking scan that fills the caller's
// record and an asynchronous one that ends in the image's callback. Platform results pass through
// check, which logs failures and reduces them to 0 or -1. The open flag follows successful opens
// and closes, and the setters and Init use it to decide whether to close and reopen the scanner.
// Both scan paths share one conversion into the image's record.
#define WIFI_LOG(fmt, ...) Vessik_Debug_Output("[\"vessik_wifiscan\"][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr uint32_t kChannelTimeDivisor = 13; /* channels swept per round */

// The two configuration versions keep separate copies and read timeout differently: the first
// passes 600 on unchanged as the channel time, the second scales its 5 by 1000 / 13.
Vessik_WifiScanConfigStruct g_wifiscan_config = {1, 0, 10, 600, 1};
Vessik_WifiScanConfigStruct g_wifiscan_config_v2 = {1, 0, 10, 5, 1};
volatile uint8_t g_wifiscan_status = 0;
Vessik_WifiScanCallback volatile g_wifiscan_cb = nullptr;

/* The open API's code as the image's number, with its trace line; 0 or -1. */
int check(int platform)
{
    return vessikWifiScanError(uint32_t(platform)) == 0 ? 0 : -1;
}

int openScanner()
{
    if (check(zv_wifiscan_open()) != 0)
        return -1;
    // The flag changes only once the platform has accepted, so a failed open or close leaves the
    // last known state.
    g_wifiscan_status = 1;
    return 0;
}

int closeScanner()
{
    if (check(zv_wifiscan_close()) != 0)
        return -1;
    g_wifiscan_status = 0;
    return 0;
}

/* Runs on "zv-wifiscan". */
void scanHandler(zv_wifiscan_ind_msg_s *msg)
{
    if (msg == nullptr || msg->msg_id != ZV_WIFISCAN_EVENT_SCAN)
        return;
    Vessik_WifiScanAPInfoStruct result;
    // A scan event without data is still reported, as success with zero access points.
    const auto *found = static_cast<const zv_wifiscan_result_s *>(msg->msg_data);
    if (found != nullptr)
        vessikWifiScanConvert(found->ap_infos, found->ap_cnt, &result);
    else
        memset(&result, 0, sizeof result);
    // The pointer is read once into a local, so a Deinit between the test and the call cannot turn
    // it into a null call.
    if (Vessik_WifiScanCallback cb = g_wifiscan_cb)
        cb(0, &result);
}

// Applies one configuration and remembers it in copy, which changes only when every step
// succeeded.
int setOptions(const Vessik_WifiScanConfigStruct *config, uint32_t channelTime, Vessik_WifiScanConfigStruct *copy)
{
    if (config == nullptr)
        return -1;
    const bool wasOpen = g_wifiscan_status == 1;
    if (wasOpen && closeScanner() != 0)
        return -1;
    /* Every channel: the open API takes them as a mask and refuses an empty one. */
    const int rc = check(
        zv_wifiscan_option_set(config->max_ap_nums, config->round, ZV_WIFISCAN_CHANNEL_ALL_BIT, channelTime));
    // Reopening comes before rc is examined, so refused options do not leave a scanner closed that
    // was open before.
    if (wasOpen && openScanner() != 0)
        return -1;
    if (rc != 0)
        return -1;
    *copy = *config;
    return 0;
}

int getOptions(Vessik_WifiScanConfigStruct *config, const Vessik_WifiScanConfigStruct &copy)
{
    if (config == nullptr)
        return -1;
    uint16_t maxAps = 0;
    uint8_t rounds = 0;
    uint32_t channelTime = 0;
    if (check(zv_wifiscan_option_get(&maxAps, &rounds, &channelTime)) != 0)
        return -1;
    // Rounds and access-point limit come from the platform. The other fields come from the copy
    // last set through the same version, as the platform's channel time is not converted back.
    config->round = rounds;
    config->max_ap_nums = maxAps;
    config->priority = copy.priority;
    config->timeout = copy.timeout;
    config->scan_time = copy.scan_time;
    return 0;
}

} // namespace

extern "C" {

int vessikWifiScanError(uint32_t code)
{
    static const char *const kTexts[] = {
        "wifiscan successful.",        "wifiscan execute err.",       "wifiscan mem addr null err.",
        "wifiscan invalid param err.", "wifiscan semaphore wait err.", "wifiscan mutex timeout err.",
        "wifiscan open failed.",       "wifiscan busy err.",          "wifiscan already open err.",
        "wifiscan not open err.",      "wifiscan hardware occupied err.", "wifiscan unknow err.",
    };
    // Codes from ZV_WIFISCAN_EXECUTE_ERR to ZV_WIFISCAN_HW_OCCUPIED_ERR map by their offset plus
    // 1, so the first gives 1 and the next 2. Other nonzero codes stay 11. The texts are indexed
    // by the result and must keep this order.
    int image = 11;
    if (code == 0)
        image = 0;
    else if (code >= uint32_t(ZV_WIFISCAN_EXECUTE_ERR) && code <= uint32_t(ZV_WIFISCAN_HW_OCCUPIED_ERR))
        image = int(code - uint32_t(ZV_WIFISCAN_EXECUTE_ERR)) + 1;
    if (image != 0)
        WIFI_LOG("%s", kTexts[image]);
    return image;
}

void vessikWifiScanConvert(const zv_wifi_ap_info_s *aps, uint32_t count, Vessik_WifiScanAPInfoStruct *out)
{
    memset(out, 0, sizeof *out);
    if (aps == nullptr)
        return;
    // The cap keeps the writes inside ap_info: 45 found become 30. Unused records stay zero.
    const uint32_t n = count < VESSIK_WIFISCAN_MAX_AP ? count : VESSIK_WIFISCAN_MAX_AP;
    for (uint32_t i = 0; i < n; i++) {
        Vessik_WifiScanAPStruct &ap = out->ap_info[i];
        ap.channel = aps[i].channel;
        ap.rssi = aps[i].rssival;
        // High part 0xA1B2 and low part 0xC3D4E5F6 give A1 B2 C3 D4 E5 F6; the loop shifts the low
        // part by 24, 16, 8 and 0.
        ap.bssid[0] = uint8_t(aps[i].bssid_high >> 8);
        ap.bssid[1] = uint8_t(aps[i].bssid_high);
        for (unsigned b = 0; b < 4; b++)
            ap.bssid[2 + b] = uint8_t(aps[i].bssid_low >> (24 - 8 * b));
    }
    out->ap_nums = uint8_t(n);
}

int Vessik_WifiScan_Support(void) { return 1; }

int Vessik_WifiScan_Open(void) { return openScanner(); }

int Vessik_WifiScan_Close(void) { return closeScanner(); }

int Vessik_WifiScan_Init(Vessik_WifiScanInitStruct *init)
{
    if (init == nullptr || init->cb == nullptr)
        return -1;
    const bool wasOpen = g_wifiscan_status == 1;
    if (wasOpen && closeScanner() != 0) {
        WIFI_LOG("close failed.");
        return -1;
    }
    // Stored before scanHandler is registered, so a result arriving at once has somewhere to go.
    g_wifiscan_cb = init->cb;
    const int rc = check(zv_wifiscan_register_cb(scanHandler));
    if (wasOpen && openScanner() != 0) {
        WIFI_LOG("open failed.");
        return -1;
    }
    return rc;
}

int Vessik_WifiScan_Deinit(void)
{
    // Cleared first, so results that arrive during the close are dropped. It stays cleared even if
    // the close fails.
    g_wifiscan_cb = nullptr;
    if (g_wifiscan_status == 1 && closeScanner() != 0) {
        WIFI_LOG("close wifiScan failed.");
        return -1;
    }
    return 0;
}

void Vessik_WifiScan_GetStatus(uint8_t *status)
{
    if (status != nullptr)
        *status = g_wifiscan_status;
}

int Vessik_WifiScan_SetConfiguration(Vessik_WifiScanConfigStruct *config)
{
    return setOptions(config, config != nullptr ? config->timeout : 0, &g_wifiscan_config);
}

int Vessik_WifiScan_SetConfiguration_v2(Vessik_WifiScanConfigStruct *config)
{
    // Spreads a timeout in seconds over 13 channels in milliseconds: 5 gives 5000 / 13 = 384. The
    // null test is needed here because setOptions checks only after this line.
    const uint32_t channelTime = config != nullptr ? config->timeout * 1000 / kChannelTimeDivisor : 0;
    return setOptions(config, channelTime, &g_wifiscan_config_v2);
}

int Vessik_WifiScan_GetConfiguration(Vessik_WifiScanConfigStruct *config)
{
    return getOptions(config, g_wifiscan_config);
}

int Vessik_WifiScan_GetConfiguration_v2(Vessik_WifiScanConfigStruct *config)
{
    return getOptions(config, g_wifiscan_config_v2);
}

int Vessik_WifiScan_SyncStart(Vessik_WifiScanAPInfoStruct *result)
{
    if (result == nullptr)
        return -1;
    uint16_t maxAps = 0;
    uint8_t rounds = 0;
    uint32_t channelTime = 0;
    if (check(zv_wifiscan_option_get(&maxAps, &rounds, &channelTime)) != 0)
        return -1;
    /* The scanner fills as many records as its option allows. */
    const uint16_t room = maxAps > VESSIK_WIFISCAN_MAX_AP ? maxAps : VESSIK_WIFISCAN_MAX_AP;
    // A limit of 10 still gets room for 30 records, and a limit of 40 gets 40, of which the
    // conversion keeps 30.
    auto *aps = static_cast<zv_wifi_ap_info_s *>(calloc(room, sizeof(zv_wifi_ap_info_s)));
    if (aps == nullptr)
        return -1;
    uint16_t found = 0;
    // The caller's result is written only when the scan succeeds; the buffer is freed either way.
    const int rc = check(zv_wifiscan_do(&found, aps));
    if (rc == 0)
        vessikWifiScanConvert(aps, found, result);
    free(aps);
    return rc;
}

int Vessik_WifiScan_AsyncStart(void) { return check(zv_wifiscan_async()); }

} // extern "C"
