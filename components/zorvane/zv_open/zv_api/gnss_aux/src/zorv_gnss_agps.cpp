// Assistance data for the receiver: RTCM data fetched from the assistance
// service with an HTTP POST over a data call, kept in "agps_1_0.txt" behind
// a 128-byte header and reused for two hours after a good download, then
// copied to the receiver over UART3. Runs on the start-up task "gnss_init".
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'N', 'S')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zv_http.h"
#include "zorv_gnss.h"
#include "zv_datacall.h"
#include "zv_dev.h"
#include "zv_file.h"
#include "zv_httpc.h"
#include "zv_open_internal.h"
#include "zv_sim.h"

namespace {

// The mark at the start of the stored file's header. The file name follows it directly, so
// storedDataPresent() can tell which URL's file the data came from.
constexpr char kHeaderMark[] = "ZorvAGPS:";
constexpr int kAttempts = 10;
// The wait for registration is split into this many short waits so that a close request is noticed
// between them.
constexpr int kRegisterWaits = 61;
// Compared with "less than", so data up to 120 minutes old is reused and data 121 minutes old is
// not.
constexpr uint32_t kReuseMinutes = 121;
constexpr uint32_t kSendChunk = 1024;
/* This system asks for GPS and BeiDou data. */
constexpr uint32_t kSystems = 1 | 2;
constexpr int kHttpPost = 2;

// The client of the running request, and null outside one. The callbacks compare their client with
// it and ignore events that do not belong to the current request.
zv_httpc_t http_cli;
// Exists only while a download runs. It starts at zero, and the event callback releases it to wake
// request().
osiSemaphore_t *http_semp;
// Above 0 only while request() has the file open; the write callback takes no data otherwise.
ZFILE gFile;
/* The request body and how much of it went out. */
char gBody[256];
// request() sets both before the transfer starts, and the read callback advances gBodySent up to
// gBodyLength.
int gBodyLength, gBodySent;

// Polled between waits and attempts, so that a close request ends a long download early.
bool closing() { return zorv_gnss_state_get() == GNSS_CLOSE; }

bool fileExists(const char *name) { return zv_file_exist(name) == 0; }

// Folds only the letters A to Z, so any other byte has to match exactly.
bool sameTextIgnoringCase(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        const char x = (*a >= 'A' && *a <= 'Z') ? char(*a - 'A' + 'a') : *a;
        const char y = (*b >= 'A' && *b <= 'Z') ? char(*b - 'A' + 'a') : *b;
        if (x != y)
            return false;
    }
    // Equal only if both strings ended together: "net" against "net1" stops with '\0' against '1'
    // and gives false.
    return *a == *b;
}

// Turns client events into a report code and a semaphore release. It returns no result to the
// waiting task: request() judges the transfer afterwards by the report code and the file size.
void agps_http_event_cb(zv_httpc_t *client, int evt, int evt_code, void *)
{
    if (client == nullptr || *client != http_cli || http_cli == nullptr)
        return;
    ZV_LOG("evt:%d/%d", evt, evt_code);
    if (evt == ZV_HTTPC_EVT_RESPONSE && evt_code == 0) {
        int code = 0;
        zv_httpc_getinfo(client, ZV_HTTPC_INFO_CODE, &code);
        ZV_LOG("rsp code:%d", code);
        // Storing the status here also makes the write callback drop the body, and makes request()
        // delete the file.
        if (code >= 400) {
            zorv_gnss_report_code_set(ZV_GNSS_AGPS_REPORT_TYPE, code);
            /* The session's end releases the waiting task. */
        }
        int chunked = 0, length = 0;
        zv_httpc_getinfo(client, ZV_HTTPC_INFO_CHUNKED, &chunked);
        if (chunked) {
            ZV_LOG("chunk encode");
        } else {
            zv_httpc_getinfo(client, ZV_HTTPC_INFO_CONTENT_LEN, &length);
            ZV_LOG("cont len:%d", length);
        }
        // The location text is owned by this callback once fetched, so it is freed here; free()
        // accepts a null pointer.
        if (code >= 300 && code < 400) {
            char *location = nullptr;
            zv_httpc_getinfo(client, ZV_HTTPC_INFO_LOCATION, &location);
            ZV_LOG("redirect:%s", location != nullptr ? location : "");
            free(location);
        }
    } else if (evt == ZV_HTTPC_EVT_END) {
        if (evt_code == 0)
            ZV_LOG("xfer end");
        else
            ZV_LOG("xfer exception");
        // Released after a good end and after an exception alike, since request() waits without a
        // time limit.
        osiSemaphoreRelease(http_semp);
    } else if (evt == ZV_HTTPC_EVT_SESSION && evt_code != 0) {
        // A session that fails leaves a code other than 1, which request() turns into
        // ZV_GNSS_AGPS_HTTP_CODE_ERR.
        zorv_gnss_report_code_set(ZV_GNSS_AGPS_REPORT_TYPE, 6);
        osiSemaphoreRelease(http_semp);
    }
}

// Appends response bytes behind the header that request() has already written. It returns the
// number of bytes taken, and 0 when there is no matching request, no open file or a short write.
int zv_write_agps_response_data(zv_httpc_t *client, void *, char *data, int size, unsigned char)
{
    if (client == nullptr || *client != http_cli || http_cli == nullptr || gFile <= 0 || size <= 0)
        return 0;
    /* An error status's body is not assistance data. */
    const int32_t report = zorv_gnss_report_code_get(ZV_GNSS_AGPS_REPORT_TYPE);
    // Returns the full size although nothing is stored, so the dropped bytes count as taken.
    if (report >= 400)
        return size;
    const int n = zv_fwrite(data, 1, size_t(size), gFile);
    ZV_LOG("http write :%d bytes data", n);
    return n == size ? size : 0;
}

// Hands out the body in pieces of at most `size` bytes. For a 69-byte body and a size of 50, the
// calls give 50, then 19, then 0.
int zv_read_agps_post_data(zv_httpc_t *client, void *, char *data, int size)
{
    if (client == nullptr || *client != http_cli || http_cli == nullptr || size <= 0)
        return 0;
    int n = gBodyLength - gBodySent;
    if (n > size)
        n = size;
    memcpy(data, gBody + gBodySent, size_t(n));
    gBodySent += n;
    return n;
}

/* The file name the header carries: the URL's, or the built-in one. */
void urlFileName(char *name, int room)
{
    // Passed as the room in `name`; when no file name can be taken from the URL, the built-in name
    // is used, so `name` is filled in either case.
    int len = room;
    const char *url = zorv_gps_config_param.agps.agps_url;
    if (!zv_http_get_url_filename(url, int(strlen(url)), name, &len)) {
        ZV_LOG("url no file");
        snprintf(name, size_t(room), "%s", ZORV_AGPS_FILE_NAME);
    }
}

/* Whether the stored data is present and made for the current URL. */
bool storedDataPresent(bool *compatible)
{
    *compatible = fileExists(ZORV_AGPS_COMPATIBLE_FILE_NAME);
    // This file has no header, so it counts as present whatever the URL is, and it is looked for
    // before the headed file.
    if (*compatible) {
        ZV_LOG("old file exist");
        return true;
    }
    if (!fileExists(ZORV_AGPS_FILE_NAME)) {
        ZV_LOG("file not exist");
        return false;
    }
    ZFILE fd = zv_fopen(ZORV_AGPS_FILE_NAME, "rb");
    if (fd <= 0) {
        ZV_LOG("file open err");
        return false;
    }
    // One byte longer than the header and zeroed, so the strcmp() below stops inside the array
    // even if the file holds no terminator.
    char header[ZORV_AGPS_HEADER_SIZE + 1] = {};
    const int n = zv_fread(header, 1, ZORV_AGPS_HEADER_SIZE, fd);
    zv_fclose(fd);
    if (n != ZORV_AGPS_HEADER_SIZE) {
        ZV_LOG("file read err");
        return false;
    }
    char name[64];
    urlFileName(name, sizeof name);
    // sizeof counts the terminator: 10 less 1 gives 9, the offset at which the name starts.
    const size_t mark = sizeof kHeaderMark - 1;
    // A URL with another file name fails here, which makes zorv_gnss_agps_start() download again
    // even if the data is recent.
    if (memcmp(header, kHeaderMark, mark) != 0 || strcmp(header + mark, name) != 0) {
        ZV_LOG("diff:%s %s", header + mark, name);
        return false;
    }
    return true;
}

/* The data call of the download: 0, with *started when this call made it. */
uint32_t openDataCall(uint8_t sim, int profile, bool *started)
{
    *started = false;
    zv_data_call_conf_s stored;
    if (zv_get_data_call_conf(sim, profile, &stored) != 0)
        return ZV_GNSS_AGPS_DATACALL_ERR;
    const zorv_agps_apn_cfg &cfg = zorv_gps_config_param.agps_apn_cfg;
    // Bit 1 marks a different IP version and bit 2 a different APN. A zero version or an empty APN
    // in the settings means "keep the stored one" and never counts as a difference.
    unsigned mismatch = 0;
    if (cfg.ip_version != 0 && cfg.ip_version != stored.ip_version)
        mismatch |= 1;
    if (cfg.agps_apn[0] != '\0' && !sameTextIgnoringCase(cfg.agps_apn, stored.apn_name))
        mismatch |= 2;
    const uint8_t state = zorv_get_datacall_status(sim, profile);
    // The call already fits and is used as it is. *started stays false, so the download leaves it
    // running at the end.
    if (state == 3 && mismatch == 0)
        return 0;
    // A call in either state is stopped first, so that the start below can apply the chosen APN
    // and IP version.
    if (state == 3 || state == 1) {
        zv_set_data_call_asyn_mode(sim, profile, false);
        zv_stop_data_call(sim, profile);
    }
    char apn[100];
    // Only the part that differs comes from the settings: with mismatch 2 the APN is the
    // configured one and the IP version the stored one.
    snprintf(apn, sizeof apn, "%s", (mismatch & 2) ? cfg.agps_apn : stored.apn_name);
    const int ipVersion = (mismatch & 1) ? cfg.ip_version : stored.ip_version;
    zv_set_data_call_asyn_mode(sim, profile, false);
    char empty[1] = "";
    const int rc = zv_start_data_call(sim, profile, ipVersion, apn, empty, empty, ZV_PDP_AUTH_TYPE_NONE);
    if (rc != 0) {
        ZV_LOG("datacall err:%x!", unsigned(rc));
        return ZV_GNSS_AGPS_DATACALL_ERR;
    }
    *started = true;
    return 0;
}

/* The request over an open data call: 0 or a code. */
uint32_t request(uint8_t sim, int profile)
{
    // From here each failure path has to release the client and set http_cli back to null, or the
    // callbacks would still match a finished request.
    if (zv_httpc_new(&http_cli, agps_http_event_cb, nullptr) != 0) {
        ZV_LOG("http client err:%x", 0u);
        http_cli = nullptr;
        return ZV_GNSS_AGPS_HTTP_CLIENT_CREATED_ERR;
    }
    ZV_LOG("http check file:%s", ZORV_AGPS_FILE_NAME);
    // This mode empties an existing file, so the previous data is lost from here on, even if the
    // request then fails.
    gFile = zv_fopen(ZORV_AGPS_FILE_NAME, "wb+");
    if (gFile <= 0) {
        zv_httpc_release(&http_cli);
        http_cli = nullptr;
        return ZV_GNSS_AGPS_FILE_OPERATOR_ERR;
    }
    char name[64];
    urlFileName(name, sizeof name);
    // Zeroed and written whole, so the data always starts at byte 128 however long the name is.
    char header[ZORV_AGPS_HEADER_SIZE] = {};
    snprintf(header, sizeof header, "%s%s", kHeaderMark, name);
    ZV_LOG("header:%s", header);
    if (zv_fwrite(header, 1, sizeof header, gFile) != int(sizeof header)) {
        ZV_LOG("fwrite err %d", -1);
        zv_fclose(gFile);
        gFile = 0;
        zv_httpc_release(&http_cli);
        http_cli = nullptr;
        return ZV_GNSS_AGPS_FILE_OPERATOR_ERR;
    }
    /* The device identifier: at most four decimal digits of a number drawn
     * from the local time. */
    srand(unsigned(osiLocalTime()));
    char device[5];
    snprintf(device, sizeof device, "%u", unsigned(rand()) % 10000u);
    const zorv_agps &a = zorv_gps_config_param.agps;
    char auth[200];
    snprintf(auth, sizeof auth, "Authorization:RXN-BASIC cId=%s,mId=%s,dId=%s,pw=%s", a.agpsvendorID, a.agpsmodelID,
             device, a.agpspassWord);
    // Has to come before the options, because the upload length and the read callback depend on
    // it.
    gBodyLength = get_gnss_http_post_buf(gBody, kSystems);
    gBodySent = 0;
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_PDP_CID, profile);
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_SIM, int(sim));
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_METHOD, kHttpPost);
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_URL, a.agps_url);
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_HEADER, auth);
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_HEADER, "Content-type: application/json");
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_HEADER, "Accept:application/octet-stream");
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_UPLOAD_LEN, gBodyLength);
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_READ_CB, zv_read_agps_post_data);
    zv_httpc_setopt(&http_cli, ZV_HTTPC_OPT_WRITE_CB, zv_write_agps_response_data);
    memset(auth, 0, sizeof auth);
    const bool performed = zv_httpc_perform(&http_cli) == 0;
    if (!performed) {
        ZV_LOG("http failed:%x", unsigned(ZV_GNSS_AGPS_HTTP_PERFORM_ERR));
    } else {
        ZV_LOG("wait http end");
        // The callbacks use gFile and http_cli until the end event, so neither may be closed or
        // released before this returns.
        osiSemaphoreAcquire(http_semp);
    }
    // Includes the 128 header bytes, hence the comparison with the header size below.
    const int size = zv_fsize(gFile);
    ZV_LOG("file size:%d", size);
    zv_fclose(gFile);
    gFile = 0;
    zv_httpc_release(&http_cli);
    http_cli = nullptr;
    if (!performed) {
        zv_remove(ZORV_AGPS_FILE_NAME);
        return ZV_GNSS_AGPS_HTTP_PERFORM_ERR;
    }
    // The code is 1 when zorv_gnss_agps_start() has set it and no callback has recorded an error.
    // Success also needs data behind the header: a file of exactly 128 bytes is deleted and gives
    // ZV_GNSS_AGPS_FILE_OPERATOR_ERR.
    const int32_t report = zorv_gnss_report_code_get(ZV_GNSS_AGPS_REPORT_TYPE);
    if (report == 1 && size > ZORV_AGPS_HEADER_SIZE)
        return 0;
    ZV_LOG("file del:%s", ZORV_AGPS_FILE_NAME);
    zv_remove(ZORV_AGPS_FILE_NAME);
    return report == 1 ? ZV_GNSS_AGPS_FILE_OPERATOR_ERR : ZV_GNSS_AGPS_HTTP_CODE_ERR;
}

/* Saves the assistance settings; false when the file write failed. */
bool saveSettings()
{
    if (zorv_gps_handle_set() < 0) {
        ZV_LOG("w nv err");
        return false;
    }
    return true;
}

} // namespace

// Builds the body with unchecked string calls, so `content` must have room. Systems 1 and 2 give
// 42 + 2 * 11 + 5 = 69 characters; all four give 91, plus the terminator.
extern "C" int get_gnss_http_post_buf(char *content, uint32_t type)
{
    static const struct {
        uint32_t bit;
        const char *entry;
    } kEntries[] = {{1, "\"GPS:1NAF\","}, {2, "\"BDS:2NAF\","}, {4, "\"GLO:2NAF\","}, {8, "\"GAL:2NAF\","}};
    // Also protects the comma replacement below: with no entry, it would overwrite the opening
    // bracket of the list.
    if ((type & 0xF) == 0)
        return -1;
    strcpy(content, "[{\"rtAssistance\":{\"format\":\"rtcm\",\"msgs\":[");
    for (const auto &e : kEntries) {
        if (type & e.bit)
            strcat(content, e.entry);
    }
    // Each entry ends in a comma, so the last one is turned into the closing bracket.
    content[strlen(content) - 1] = ']';
    strcat(content, "}}]\r\n");
    return int(strlen(content));
}

// Makes one download attempt: checks modem and SIM, waits for registration, gets a data call and
// runs request(). It returns 0 or the code of the step that failed, and the caller picks the
// report code and decides on a retry. The shared client, file and semaphore allow one download at
// a time; zorv_gnss_agps_start() calls it under the GNSS mutex.
extern "C" uint32_t zorv_http_download_two_hours_assist_data(void)
{
    const uint8_t sim = zorv_gps_config_param.simid;
    const int profile = zorv_gps_config_param.agps.profile_inx;
    // Preset to a working value, as simStatus is below, so a query that fails does not stop the
    // download; only a definite bad answer does.
    uint8_t cfun = 1;
    if (zv_dev_get_modem_fun(&cfun, sim) == 0 && cfun == 0) {
        ZV_LOG("agps cfun:%d", int(cfun));
        return ZV_GNSS_AGPS_CFUN_DISABLED_ERR;
    }
    zv_sim_status_e simStatus = ZV_SIM_STATUS_READY;
    if (zv_sim_get_card_status(sim, &simStatus) == 0 && simStatus != ZV_SIM_STATUS_READY) {
        ZV_LOG("agps sims:%d", int(simStatus));
        return ZV_GNSS_AGPS_NO_SIM_ERR;
    }
    ZV_LOG("http dl agps");
    http_semp = osiSemaphoreCreate(1, 0);
    if (http_semp == nullptr) {
        ZV_LOG("sem err:%x", unsigned(ZV_GNSS_AGPS_SEMAPHORE_CREATED_ERR));
        return ZV_GNSS_AGPS_SEMAPHORE_CREATED_ERR;
    }
    uint32_t rc = 0;
    bool started = false;
    // Runs once; each break leads to the shared clean-up below, which the semaphore and the data
    // call need.
    do {
        bool registered = false;
        for (int i = 0; i < kRegisterWaits && !registered; i++) {
            registered = zv_network_register_wait(sim, 1) == 0;
            if (!registered && closing()) {
                ZV_LOG("gnss closing");
                break;
            }
        }
        if (!registered) {
            if (!closing())
                ZV_LOG("nw reg err");
            rc = ZV_GNSS_AGPS_NW_NOT_REGISTERED_ERR;
            break;
        }
        ZV_LOG("nw reg suc");
        rc = openDataCall(sim, profile, &started);
        if (rc != 0)
            break;
        zv_data_call_info_s info;
        const int got = zv_get_data_call_info(sim, profile, &info);
        if (got != 0) {
            ZV_LOG("zv_get_data_call_info ret: %d", got);
            rc = ZV_GNSS_AGPS_DATACALL_ERR;
            break;
        }
        ZV_LOG("profile %d ip version %d v4 state %d addr %x dns %x %x", profile, info.ip_version, info.v4.state,
               unsigned(info.v4.addr.ip), unsigned(info.v4.addr.pri_dns), unsigned(info.v4.addr.sec_dns));
        rc = request(sim, profile);
    } while (false);
    osiSemaphoreDelete(http_semp);
    http_semp = nullptr;
    // Stops only a call made by openDataCall(), not one that was already running.
    if (started)
        zv_stop_data_call(sim, profile);
    return rc;
}

// Copies the stored data to UART3 in blocks and returns 0, or -1 on the first failure. A file with
// nothing behind the start offset sends nothing and gives 0.
extern "C" int zorv_gnss_agps_assist_data_transfer(void)
{
    const bool compatible = fileExists(ZORV_AGPS_COMPATIBLE_FILE_NAME);
    const char *name = compatible ? ZORV_AGPS_COMPATIBLE_FILE_NAME : ZORV_AGPS_FILE_NAME;
    // The 128-byte header is this code's own and must not reach the receiver; the older file holds
    // data from its first byte.
    const long start = compatible ? 0 : ZORV_AGPS_HEADER_SIZE;
    ZV_LOG("xfer file:%s", name);
    ZFILE fd = zv_fopen(name, "rb");
    if (fd <= 0) {
        ZV_LOG("open file err");
        return -1;
    }
    const int seek = zv_fseek(fd, start, 0 /* SEEK_SET */);
    ZV_LOG("fseek:%d", seek);
    const int size = zv_fsize(fd);
    // For a file of 2700 bytes with a header, 2572 remain and go out as 1024, 1024 and 524.
    int remaining = size - int(start);
    ZV_LOG("agpsfilesize= %d", remaining);
    uint8_t *buf = static_cast<uint8_t *>(malloc(kSendChunk));
    int rc = buf != nullptr ? 0 : -1;
    for (int pack = 0; rc == 0 && remaining > 0; pack++) {
        const int n = zv_fread(buf, 1, remaining < int(kSendChunk) ? size_t(remaining) : kSendChunk, fd);
        if (n <= 0) {
            ZV_LOG("w err");
            rc = -1;
            break;
        }
        // A short write ends the transfer, since going on would leave a gap in the data.
        if (zorv_gnss_uart_write(buf, uint32_t(n)) != n) {
            ZV_LOG("packcount:%d send fail!", pack);
            ZV_LOG("agpsdata_transfer_GNSS fail");
            rc = -1;
            break;
        }
        ZV_LOG("packcount:%d send success!", pack);
        remaining -= n;
        osiThreadSleep(10);
    }
    free(buf);
    zv_fclose(fd);
    if (rc == 0)
        ZV_LOG("agpsdata_transfer_GNSS success");
    return rc;
}

// Sends stored data while it is fresh, and otherwise downloads and then sends it. The final report
// is 0 when the receiver got the data and 2 when sending failed; other codes come from the
// download attempts.
extern "C" void zorv_gnss_agps_start(void)
{
    zorv_agps &a = zorv_gps_config_param.agps;
    // Taken before any download, so the stored age counts from the start of this run and not from
    // the end of the transfer.
    const int64_t now = osiLocalSecond() / 60;
    ZV_LOG("last min %d now min %d", int(a.local_last_time_min), int(now));
    bool compatible = false;
    const bool present = storedDataPresent(&compatible);
    // All three conditions are needed: the time and flag come from the settings, while the file
    // may be missing or made for another URL. With a last time of 1000, minute 1120 reuses the
    // data and 1121 does not.
    if (now - a.local_last_time_min < int64_t(kReuseMinutes) && a.agps_assist_data_valid && present) {
        zorv_gnss_mutex_lock();
        const int sent = zorv_gnss_agps_assist_data_transfer();
        zorv_gnss_mutex_unlock();
        zorv_gnss_report_hanlder(ZV_GNSS_AGPS_REPORT_TYPE, sent == 0 ? 0 : 2);
        return;
    }
    // Has to go before the download, because the transfer prefers this file and would send the old
    // data instead of the new.
    if (present && compatible)
        zv_remove(ZORV_AGPS_COMPATIBLE_FILE_NAME);
    zorv_gnss_report_code_set(ZV_GNSS_AGPS_REPORT_TYPE, 1);
    bool success = false;
    for (int attempt = 0; attempt < kAttempts && !closing(); attempt++) {
        // Taken per attempt and not around the loop, so other users of the mutex can run between
        // attempts.
        zorv_gnss_mutex_lock();
        const uint32_t code = zorv_http_download_two_hours_assist_data();
        zorv_gnss_mutex_unlock();
        ZV_LOG("code %x", unsigned(code));
        bool retry = false;
        // Only a missing registration and an HTTP failure are tried again; the other errors end
        // the loop at once.
        switch (code) {
        case 0:
            success = true;
            break;
        case ZV_GNSS_AGPS_CFUN_DISABLED_ERR:
        case ZV_GNSS_AGPS_NO_SIM_ERR:
            zorv_gnss_report_code_set(ZV_GNSS_AGPS_REPORT_TYPE, 3);
            break;
        case ZV_GNSS_AGPS_DATACALL_ERR:
            zorv_gnss_report_code_set(ZV_GNSS_AGPS_REPORT_TYPE, 5);
            break;
        case ZV_GNSS_AGPS_NW_NOT_REGISTERED_ERR:
            zorv_gnss_report_code_set(ZV_GNSS_AGPS_REPORT_TYPE, 4);
            retry = true;
            break;
        case ZV_GNSS_AGPS_HTTP_CODE_ERR:
            retry = true; /* the report code is the HTTP callback's */
            break;
        default:
            zorv_gnss_report_code_set(ZV_GNSS_AGPS_REPORT_TYPE, 1);
            break;
        }
        // Runs after a good attempt too, whose code is still 1 because request() accepts no other.
        zorv_gnss_report_hanlder(ZV_GNSS_AGPS_REPORT_TYPE, zorv_gnss_report_code_get(ZV_GNSS_AGPS_REPORT_TYPE));
        if (success || !retry)
            break;
        osiThreadSleep(100);
    }
    if (!success) {
        ZV_LOG("agps dl err");
        // The flag is saved only when it changes, which spares a settings write on repeated
        // failures.
        if (a.agps_assist_data_valid) {
            a.agps_assist_data_valid = false;
            saveSettings();
        }
        return;
    }
    // The settings are saved before the data is sent, and a failed save returns without sending.
    if (now != a.local_last_time_min || !a.agps_assist_data_valid) {
        a.local_last_time_min = now;
        a.agps_assist_data_valid = true;
        if (!saveSettings())
            return;
    }
    ZV_LOG("agps dl suc");
    zorv_gnss_mutex_lock();
    const int sent = zorv_gnss_agps_assist_data_transfer();
    zorv_gnss_mutex_unlock();
    zorv_gnss_report_hanlder(ZV_GNSS_AGPS_REPORT_TYPE, sent == 0 ? 0 : 2);
}
