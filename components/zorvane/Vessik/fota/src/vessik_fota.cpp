/* The application image's update package writer and download settings over
 * the open API's file and update families. */
#include "vessik_fota.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vessik_debug.h"
#include "vessik_os.h"
#include "zv_datacall.h"
#include "zv_file.h"
#include "zv_fota.h"
#include "zv_ftp.h"
#include "zv_httpc.h"
#include "zv_power.h"

// Gets a firmware package into the one file kPackage and has it verified.
// Vessik_Fota_firmware_download fetches it over HTTP or FTP, verifies it and restarts the module
// to apply it. Alternatively the caller supplies the bytes through Vessik_Fota_Init, PackageWrite,
// PackageFlush, PackageVerify and Deinit, in that order; this path does not restart. Both paths
// write the same file, so they must not overlap. Extra headers, certificate mode and the restart
// flag live in file-level variables which a download reads, so they are set before it starts.
#define FOTA_LOG(fmt, ...) Vessik_Debug_Output("[\"vessik_fota\"][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

// buffer holds kStage bytes and data_size counts those not yet in the file. file is 0 while no
// package is open, which is how PackageWrite knows that it must open one.
struct vessik_fota_ctx_s {
    ZFILE file;
    uint8_t *buffer;
    uint32_t data_size;
};

namespace {

constexpr const char *kPackage = "UFS:fota.pack";
constexpr uint32_t kStage = 64 * 1024;
constexpr unsigned kKeptHeaders = 32;
constexpr const char *kRootCa = "UFS:root.crt";
constexpr const char *kClientCert = "UFS:client.crt";
constexpr const char *kClientKey = "UFS:client.key";

Vessik_HttpHeader vessik_http_header[VESSIK_FOTA_HEADERS];
// 0 passes no certificate to the HTTP client, 1 passes the root certificate, 2 passes the client
// certificate and key as well.
uint8_t vessik_https_verify_mode = 0;
uint8_t vessik_dfota_not_reset = 0;

// Moves the staged bytes to the file in one write. The stage is emptied even when the write fails,
// so a failed block is not tried again and the package has to be started over.
bool writeStaged(vessik_fota_ctx_s *ctx)
{
    if (ctx->data_size == 0)
        return true;
    const int n = zv_fwrite(ctx->buffer, 1, ctx->data_size, ctx->file);
    // The sign is tested before the cast, because a negative error code would otherwise turn into
    // a large unsigned count.
    const bool whole = n >= 0 && uint32_t(n) == ctx->data_size;
    ctx->data_size = 0;
    return whole;
}

bool writeText(const char *name, const char *text)
{
    const ZFILE f = zv_fopen(name, "w+");
    if (f <= 0)
        return false;
    const size_t len = strlen(text);
    const int n = zv_fwrite(text, 1, len, f);
    zv_fclose(f);
    if (n < 0 || size_t(n) != len) {
        // A short write leaves no partial file behind.
        zv_remove(name);
        return false;
    }
    return true;
}

/* ---- downloads ---- */

constexpr size_t kNameRoom = 172;
constexpr size_t kPartRoom = 256;
// 254 characters and the closing NUL take 255 bytes, which fits the kPartRoom buffers the parser
// fills.
constexpr size_t kPartMax = 254;
constexpr int kProfile = 1;
constexpr uint8_t kSim = 0;
constexpr int kTlsContext = 1;
constexpr uint32_t kResetDelayS = 5;
// The cast gives the negative int that ftpData compares with the signed result of zv_fwrite.
constexpr int kNoSpace = int(0x830301A4u);

// ftpData moves the state between DOWN_INTR and DOWN_DOWNING with each block; ftpTransfer turns
// the last one into a final state.
enum vessik_fota_down_state { DOWN_INIT, DOWN_DOWNING, DOWN_INTR, DOWN_DOWNED, DOWN_NOSPACE, DOWN_OTHER_ERROR };

struct HttpProgress {
    uint8_t is_show;
    int32_t last_percent;
    int32_t percent;
    uint32_t total_size;
    uint32_t dload_size;
};

// One HTTP transfer, shared by the downloading thread and the HTTP callbacks. It comes zeroed from
// calloc, so result reads 0 unless a callback records a failure, and it must outlive the client
// that holds its address.
struct vessik_fota_http_client_t {
    zv_httpc_t http_cli;
    uint8_t poweroutage_resume;
    int profile_idx;
    uint8_t sim_id;
    char fota_packname[kNameRoom];
    HttpProgress http_progress;
    Vessik_Sem_t done;
    int result;
};

struct FileProgress {
    uint8_t show;
    uint32_t total_size;
    uint32_t downloaded_size;
    uint32_t last_downloaded_size;
    int32_t last_percent;
    int32_t percent;
};

struct vessik_fota_ftp_client_t {
    FTPMANAGEMENT *ftp_handle;
    uint8_t poweroutage_resume;
    int profile_idx;
    uint8_t nSim;
    vessik_fota_down_state down_state;
    FileProgress file_progress;
    char local_filename[kNameRoom];
    char hostname[kPartRoom];
    char username[kPartRoom];
    char password[kPartRoom];
    char file_full_path[kPartRoom];
};

// May be null. Users copy it to a local first, so the null test and the call see the same pointer.
Vessik_FotaCallback volatile vessik_fota_cb = nullptr;

/* Reports a new percent of 1..100 once. */
void report(int32_t percent, int32_t *last)
{
    // last starts at 0 and several small blocks can fall in the same percent; comparing with it
    // keeps the callback to one call for each new value.
    if (percent < 1 || percent > 100 || percent == *last)
        return;
    *last = percent;
    if (Vessik_FotaCallback cb = vessik_fota_cb)
        cb(0, percent);
}

// Opening with "wb+" creates the file or cuts it to zero length. Both data callbacks append, so
// without this step old bytes would stay in front of the new package.
bool truncatePackage(const char *what)
{
    const ZFILE f = zv_fopen(kPackage, "wb+");
    if (f <= 0) {
        FOTA_LOG("%s fota loc file open failed  ret : %d!", what, int(f));
        return false;
    }
    zv_fclose(f);
    return true;
}

/* Runs on the HTTP service thread. */
void httpEvent(zv_httpc_t *client, int evt, int code, void *arg)
{
    auto *st = static_cast<vessik_fota_http_client_t *>(arg);
    // Events for another client, or without a record, are ignored.
    if (st == nullptr || client == nullptr || *client != st->http_cli)
        return;
    if (evt == ZV_HTTPC_EVT_RESPONSE && code == 0) {
        int status = 0, chunked = 0, length = 0;
        zv_httpc_getinfo(client, ZV_HTTPC_INFO_CODE, &status);
        FOTA_LOG("response code:%d", status);
        zv_httpc_getinfo(client, ZV_HTTPC_INFO_CHUNKED, &chunked);
        // A chunked response carries no total length. total_size then stays 0 and httpData reports
        // no percent.
        if (!chunked && zv_httpc_getinfo(client, ZV_HTTPC_INFO_CONTENT_LEN, &length) == 0 && length > 0) {
            st->http_progress.total_size += uint32_t(length);
            FOTA_LOG("content_length:%d", length);
        }
        if (status >= 300 && status <= 399) {
            char *location = nullptr;
            zv_httpc_getinfo(client, ZV_HTTPC_INFO_LOCATION, &location);
            // The location string is handed over to this handler, which frees it after logging.
            if (location != nullptr) {
                FOTA_LOG("redirect location:%s", location);
                free(location);
            }
        }
    } else if (evt == ZV_HTTPC_EVT_END) {
        if (code == 0) {
            FOTA_LOG("fota http transfer end=====");
        } else {
            // Written before the semaphore is released, since the waiting thread reads result as
            // soon as it wakes.
            st->result = -1;
            // On failure the callback gets the error code with the last percent reached; progress
            // calls pass 0 as the code.
            if (Vessik_FotaCallback cb = vessik_fota_cb)
                cb(code, st->http_progress.percent);
            FOTA_LOG("fota http transfer occur exception!!!!!");
        }
        Vessik_Semaphore_Release(st->done);
    } else if (evt == ZV_HTTPC_EVT_SESSION && code != 0) {
        st->result = -1;
        FOTA_LOG("HTTP session create failed!!!!!");
        Vessik_Semaphore_Release(st->done);
    }
}

// Appends one received block to the package and returns the number of bytes taken. A record
// mismatch, a failed open or a short write gives 0, which differs from size and so marks the block
// as not taken.
int httpData(zv_httpc_t *client, void *arg, char *data, int size, unsigned char end)
{
    (void)end;
    auto *st = static_cast<vessik_fota_http_client_t *>(arg);
    // 0 stands for no matching client here, so the one test below covers both a mismatch and a
    // failed open.
    const ZFILE f = st != nullptr && client != nullptr && *client == st->http_cli ? zv_fopen(st->fota_packname, "ab+") : 0;
    if (f <= 0) {
        FOTA_LOG("*client:%p, http_cli:%p, fd:%d", client != nullptr ? static_cast<void *>(*client) : nullptr,
                 st != nullptr ? static_cast<void *>(st->http_cli) : nullptr, int(f));
        return 0;
    }
    const int n = size > 0 ? zv_fwrite(data, 1, size_t(size), f) : 0;
    zv_fclose(f);
    if (n != size) {
        FOTA_LOG("error: ret:%d", n);
        return 0;
    }
    HttpProgress &p = st->http_progress;
    p.dload_size += uint32_t(n);
    if (p.total_size > 0) {
        // The product needs 64 bits: times 100, a 32-bit count would overflow from about 43
        // million bytes on. With 50000 of 200000 bytes the result is 25.
        p.percent = int32_t(uint64_t(p.dload_size) * 100 / p.total_size);
        report(p.percent, &p.last_percent);
    }
    return n;
}

// Runs one transfer from start to end while the caller's thread blocks. The client works through
// httpEvent and httpData, and the semaphore in st tells this thread that it is over. Returns 0 or
// -1.
int httpDownload(const char *url, vessik_fota_http_client_t &st)
{
    st.profile_idx = kProfile;
    st.sim_id = kSim;
    memcpy(st.fota_packname, kPackage, strlen(kPackage) + 1);
    if (!truncatePackage("http"))
        return -1;
    // Created empty and before the client, because httpEvent releases it from another thread.
    st.done = Vessik_Semaphore_Create(1, 0);
    if (st.done == 0)
        return -1;
    int rc = -1;
    if (zv_httpc_new(&st.http_cli, httpEvent, &st) != 0 || st.http_cli == nullptr) {
        FOTA_LOG("http create failed");
    } else {
        char range[40];
        // The range starts at byte 0, in step with the package file that was just emptied.
        snprintf(range, sizeof range, "Range: bytes=%d-", 0);
        zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_METHOD, 1);
        zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_HEADER, range);
        char line[256];
        for (const Vessik_HttpHeader &h : vessik_http_header) {
            // Unused table entries have a null key or value and are passed over, so gaps in the
            // table do no harm.
            if (h.key == nullptr || h.value == nullptr)
                continue;
            const int n = snprintf(line, sizeof line, "%s: %s", h.key, h.value);
            // A header that does not fit in 255 characters is left out whole, not sent cut short.
            if (n > 0 && size_t(n) < sizeof line)
                zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_HEADER, line);
        }
        zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_PDP_CID, st.profile_idx);
        zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_WRITE_CB, httpData);
        zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_WRITE_ARG, &st);
        zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_SSL_CTX, kTlsContext);
        zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_SSL_VERIFY, int(vessik_https_verify_mode));
        // The modes build on each other: 1 and 2 both name the root certificate, and only 2 adds
        // the client pair.
        if (vessik_https_verify_mode >= 1)
            zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_SSL_CA, kRootCa);
        if (vessik_https_verify_mode == 2)
            zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_SSL_OWN_CERT, kClientCert, kClientKey, "");
        zv_httpc_setopt(&st.http_cli, ZV_HTTPC_OPT_URL, url);
        if (zv_httpc_perform(&st.http_cli) != 0) {
            FOTA_LOG("fota http dload failed!!!");
        } else {
            FOTA_LOG("fota http transfer begin=====");
            // The wait has no time limit; it ends when httpEvent sees the end of the transfer or a
            // failed session.
            Vessik_Semaphore_Acquire(st.done, VESSIK_WAIT_FOREVER);
            rc = st.result;
        }
        // The client goes before the semaphore, since its callbacks use st.done.
        zv_httpc_release(&st.http_cli);
    }
    Vessik_Semaphore_Delete(st.done);
    return rc;
}

// Appends one block and returns the bytes taken, or 0 on failure. The reason for a failure is left
// in down_state, where ftpTransfer finds it after the transfer call returns.
size_t ftpData(void *data, size_t size, size_t count, void *user)
{
    auto *st = static_cast<vessik_fota_ftp_client_t *>(user);
    const ZFILE f = zv_fopen(st->local_filename, "ab");
    if (f <= 0) {
        st->down_state = DOWN_OTHER_ERROR;
        return 0;
    }
    // Holds only while the block is being written; each way out below replaces it.
    st->down_state = DOWN_INTR;
    const size_t want = size * count;
    const int n = zv_fwrite(data, 1, want, f);
    zv_fclose(f);
    if (n < 0 || size_t(n) != want) {
        st->down_state = n == kNoSpace ? DOWN_NOSPACE : DOWN_OTHER_ERROR;
        return 0;
    }
    FileProgress &p = st->file_progress;
    p.downloaded_size += uint32_t(n);
    if (p.total_size > 0) {
        p.percent = int32_t(uint64_t(p.downloaded_size) * 100 / p.total_size);
        report(p.percent, &p.last_percent);
    }
    st->down_state = DOWN_DOWNING;
    return size_t(n);
}

// Connects, checks size and free space, fetches the file and settles down_state. True means that
// the package is worth verifying, not that it is complete. Every exit after a successful open
// closes the connection.
bool ftpTransfer(vessik_fota_ftp_client_t &st)
{
    uint16_t simCid = 0;
    if (zv_bind_sim_and_profile(st.nSim, st.profile_idx, &simCid) != 0 ||
        zv_ftp_client_setopt(st.ftp_handle, ZV_FTP_CLIENT_SIM_CID, int(simCid)) != 0 ||
        zv_ftp_client_open(st.ftp_handle, st.hostname, st.username, st.password) != 0) {
        FOTA_LOG("********** The connection to the FTP server was unsuccessful **********");
        return false;
    }
    int size = 0;
    if (zv_ftp_client_size(st.ftp_handle, st.file_full_path, &size) != 0 || size < 0) {
        FOTA_LOG("********** The file to be downloaded does not exist  or failed on the FTP server **********");
        zv_ftp_client_close(st.ftp_handle);
        return false;
    }
    st.file_progress.total_size = uint32_t(size);
    // Checked before the first byte is fetched, so a package that cannot fit costs no transfer.
    if (zv_fs_free_size(st.local_filename) < int64_t(size)) {
        FOTA_LOG("********** There is not enough free space to download FOTA files **********");
        st.down_state = DOWN_NOSPACE;
        zv_remove(st.local_filename);
        zv_ftp_client_close(st.ftp_handle);
        return false;
    }
    // downloaded_size is still 0 in a fresh record, so the transfer starts at the beginning of the
    // file.
    zv_ftp_client_setopt(st.ftp_handle, ZV_FTP_CLIENT_OPT_START_POS, long(st.file_progress.downloaded_size));
    const int rc = zv_ftp_client_get_ex(st.ftp_handle, st.file_full_path, st.local_filename, ftpData, &st);
    FOTA_LOG("********** zv_ftp_client_get_ex : %d **********", rc);
    // An error after at least one good block counts as an interruption. An error with no block at
    // all leaves DOWN_INIT and becomes DOWN_OTHER_ERROR. Success needs matching sizes too: rc 0
    // with 900 of 1000 bytes is DOWN_OTHER_ERROR. A full file system keeps the state set by
    // ftpData.
    if (rc != 0 && st.down_state == DOWN_DOWNING)
        st.down_state = DOWN_INTR;
    else if (st.down_state != DOWN_INTR && st.down_state != DOWN_NOSPACE)
        st.down_state = rc == 0 && st.file_progress.downloaded_size == st.file_progress.total_size
                            ? DOWN_DOWNED
                            : DOWN_OTHER_ERROR;
    bool ok = false;
    switch (st.down_state) {
    case DOWN_DOWNED:
        FOTA_LOG("FTP FOTA file download complete");
        ok = true;
        break;
    case DOWN_NOSPACE:
        FOTA_LOG("********** The object file on the server has been replaced and there is not enough space left in "
                 "the FOTA package after downloading the replacement **********");
        zv_remove(st.local_filename);
        st.down_state = DOWN_INIT;
        break;
    case DOWN_OTHER_ERROR:
        FOTA_LOG("********** The zv_ftp_client_get_ex function parameter configuration error, resulting in an error "
                 "when downloading FTP files **********");
        break;
    default:
        /* An interrupted transfer: what arrived is left to the check. */
        ok = true;
        break;
    }
    zv_ftp_client_close(st.ftp_handle);
    return ok;
}

// Splits the URL into the record's fixed buffers, then owns the FTP handle from creation to
// release, whatever the transfer gives.
int ftpDownload(const char *url, vessik_fota_ftp_client_t &st)
{
    st.profile_idx = kProfile;
    st.nSim = kSim;
    memcpy(st.local_filename, kPackage, strlen(kPackage) + 1);
    if (!vessikFotaParseFtpUrl(url, st.username, st.password, st.hostname, st.file_full_path)) {
        FOTA_LOG("fota url is invalid!!!!");
        return -1;
    }
    st.ftp_handle = zv_ftp_client_new();
    if (st.ftp_handle == nullptr)
        return -1;
    // The order matters: the package is emptied before ftpData starts to append, and nothing is
    // fetched if that fails.
    const bool ok = truncatePackage("ftp") && ftpTransfer(st);
    zv_ftp_client_release(st.ftp_handle);
    st.ftp_handle = nullptr;
    return ok ? 0 : -1;
}

// Compares the start of url with scheme. Clearing bit 0x20 makes letters equal in both cases: 'f'
// is 0x66 and becomes 0x46, 'F'. A url shorter than the scheme fails at its NUL, so nothing past
// its end is read.
bool schemeIs(const char *url, const char *scheme)
{
    for (size_t i = 0; scheme[i] != '\0'; i++) {
        const char c = url[i];
        if (c == '\0' || (c & ~0x20) != (scheme[i] & ~0x20))
            return false;
    }
    return true;
}

/* Verifies the package and restarts to apply it unless told not to. */
int verifyAndApply(uint32_t size, bool wasReady)
{
    FOTA_LOG("fota http dload size %d=====End,", int(size));
    FOTA_LOG("fota verify begin=====");
    const uint32_t rc = zv_fota_image_verify(kPackage);
    if (rc != 0) {
        if (wasReady)
            FOTA_LOG("fota verify failed,err_code:%d", int(rc));
        else
            FOTA_LOG("fota verify failed!!!,err_code:%d", int(rc));
        // A rejected package is deleted so that it does not linger for a later attempt.
        if (zv_remove(kPackage) != 0)
            FOTA_LOG("fota delete pack file failed!!!");
        return -1;
    }
    // The verified package stays in place and the restart is left to the caller.
    if (vessik_dfota_not_reset == 1)
        return 0;
    FOTA_LOG("system reset power!");
    Vessik_sleep(kResetDelayS);
    zv_power_reset(1);
    return 0;
}

} // namespace

extern "C" {

// Splits user:password@host/path after the scheme. For "u:p@h:21/d/f" the parts are "u", "p",
// "h:21" and "/d/f": a port stays with the host and the path keeps its leading slash. Each output
// needs room for 255 bytes and is written only when the whole URL is accepted.
bool vessikFotaParseFtpUrl(const char *url, char *user, char *password, char *host, char *path)
{
    if (url == nullptr || !schemeIs(url, "FTP://"))
        return false;
    const char *base = url + 6;
    const char *end = url + strlen(url);
    const char *last = end;
    // Walks back over the file name to just after the last slash. A ':' or '@' on the way means
    // that the slash lies before the credentials or the host, so there is no path.
    while (last > base && last[-1] != '/') {
        if (last[-1] == ':' || last[-1] == '@')
            return false;
        last--;
    }
    if (last == base)
        return false; // reached the scheme
    // Takes the last '@' before the final slash, so a password may contain '@'.
    const char *at = last - 1;
    while (at >= base && *at != '@')
        at--;
    if (at < base)
        return false;
    const char *colon = at - 1;
    // Takes the nearest ':' before the '@', so a user name may contain ':' but a password may not.
    // A slash here means that the '@' found belongs to the path.
    while (colon >= base && *colon != ':') {
        if (*colon == '/')
            return false;
        colon--;
    }
    if (colon < base)
        return false;
    /* The user runs back to the slash of the scheme: no other slash. */
    for (const char *p = base; p < colon; p++) {
        if (*p == '/')
            return false;
    }
    const char *hostStart = at + 1;
    const char *hostEnd = hostStart;
    // A bracketed host must have its closing bracket; the scan for the slash then goes on from
    // there, which lets a port follow.
    if (*hostEnd == '[') {
        while (*hostEnd != '\0' && *hostEnd != ']')
            hostEnd++;
        if (*hostEnd != ']')
            return false;
    }
    while (*hostEnd != '\0' && *hostEnd != '/')
        hostEnd++;
    struct Part {
        const char *from, *to;
        char *out;
    } parts[] = {{base, colon, user}, {colon + 1, at, password}, {hostStart, hostEnd, host}, {hostEnd, end, path}};
    // All four lengths are checked before anything is copied, so a refused URL leaves the outputs
    // untouched.
    for (const Part &p : parts) {
        const size_t n = size_t(p.to - p.from);
        if (p.to < p.from || n < 1 || n > kPartMax)
            return false;
    }
    for (const Part &p : parts) {
        const size_t n = size_t(p.to - p.from);
        memcpy(p.out, p.from, n);
        p.out[n] = '\0';
    }
    return true;
}

int Vessik_Fota_firmware_download(const char *url, const char *url2, Vessik_FotaCallback cb)
{
    (void)url2;
    // Stored before the checks, so it replaces the earlier callback even when no download follows.
    vessik_fota_cb = cb;
    zv_fota_result_e result = ZV_FOTA_NOT_EXIST;
    zv_fota_get_result(&result);
    // The package of a finished update is cleared and the status read again, so that a new
    // download can start in the same call.
    if (result == ZV_FOTA_FINISHED) {
        FOTA_LOG("fota clear fota_pack file of last time=====");
        zv_fota_file_reset(true);
        zv_fota_get_result(&result);
    }
    // A package is already waiting: it is verified and applied without a download, and url is not
    // looked at.
    if (result == ZV_FOTA_READY)
        return verifyAndApply(0, true);
    if (result == ZV_FOTA_STATUS_INVALID) {
        FOTA_LOG("fota status is invalid!!!!");
        return -1;
    }
    // In any other status nothing is started, yet the call gives 0.
    if (result != ZV_FOTA_NOT_EXIST)
        return 0;
    if (url == nullptr || strchr(url, ':') == nullptr) {
        FOTA_LOG("param invalidate");
        return -1;
    }
    const bool http = schemeIs(url, "HTTP:");
    if (!http && !schemeIs(url, "FTP:")) {
        FOTA_LOG("fota url is invalid!!!!");
        return -1;
    }
    uint32_t size = 0;
    if (http) {
        // The record goes on the heap, zeroed; for FTP it holds over a kilobyte of name buffers.
        auto *st = static_cast<vessik_fota_http_client_t *>(calloc(1, sizeof(vessik_fota_http_client_t)));
        if (st == nullptr)
            return -1;
        const int rc = httpDownload(url, *st);
        // The size is taken out before the record is freed.
        size = st->http_progress.dload_size;
        free(st);
        if (rc != 0)
            return rc;
    } else {
        auto *st = static_cast<vessik_fota_ftp_client_t *>(calloc(1, sizeof(vessik_fota_ftp_client_t)));
        if (st == nullptr)
            return -1;
        const int rc = ftpDownload(url, *st);
        size = st->file_progress.downloaded_size;
        free(st);
        if (rc != 0)
            return -1;
    }
    return verifyAndApply(size, false);
}

// Discards the previous update's files first, even if an allocation below then fails. Returns null
// when out of memory; otherwise the caller releases the context with Vessik_Fota_Deinit.
vessik_fota_ctx_s *Vessik_Fota_Init(void)
{
    zv_fota_file_reset(true);
    auto *ctx = static_cast<vessik_fota_ctx_s *>(calloc(1, sizeof(vessik_fota_ctx_s)));
    if (ctx == nullptr)
        return nullptr;
    ctx->buffer = static_cast<uint8_t *>(malloc(kStage));
    if (ctx->buffer == nullptr) {
        free(ctx);
        return nullptr;
    }
    return ctx;
}

int Vessik_Fota_PackageWrite(vessik_fota_ctx_s *ctx, const void *data, uint32_t len, uint32_t file_size)
{
    (void)file_size;
    if (ctx == nullptr || ctx->buffer == nullptr || (data == nullptr && len != 0))
        return -1;
    // The first write opens the package and empties it. A write after PackageFlush does so again
    // and starts a new package.
    if (ctx->file <= 0) {
        ctx->file = zv_fopen(kPackage, "w+");
        if (ctx->file <= 0) {
            ctx->file = 0;
            return -1;
        }
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        // Takes what still fits in the stage. With 40000 bytes staged and 30000 arriving, 25536
        // fill it up to 65536, the block is written, and the next round stages the remaining 4464.
        const uint32_t n = len < kStage - ctx->data_size ? len : kStage - ctx->data_size;
        memcpy(ctx->buffer + ctx->data_size, p, n);
        ctx->data_size += n;
        p += n;
        len -= n;
        if (ctx->data_size == kStage && !writeStaged(ctx))
            return -1;
    }
    return 0;
}

// Writes the last partial block and closes the file. Call it before PackageVerify, which looks at
// the file and not at the stage. The file is closed even when the write fails.
int Vessik_Fota_PackageFlush(vessik_fota_ctx_s *ctx)
{
    if (ctx == nullptr || ctx->file <= 0 || ctx->buffer == nullptr)
        return -1;
    const bool ok = writeStaged(ctx);
    zv_fclose(ctx->file);
    ctx->file = 0;
    return ok ? 0 : -1;
}

int Vessik_Fota_PackageVerify(vessik_fota_ctx_s *ctx)
{
    if (zv_fota_image_verify(kPackage) == 0)
        return 0;
    // The file is closed before it is removed, and the staged bytes are dropped so they cannot
    // leak into the next package.
    if (ctx != nullptr) {
        if (ctx->file > 0)
            zv_fclose(ctx->file);
        ctx->file = 0;
        ctx->data_size = 0;
    }
    zv_remove(kPackage);
    return -1;
}

// Accepts null. Bytes still staged are discarded, not written.
void Vessik_Fota_Deinit(vessik_fota_ctx_s *ctx)
{
    if (ctx == nullptr)
        return;
    if (ctx->file > 0)
        zv_fclose(ctx->file);
    free(ctx->buffer);
    free(ctx);
}

void Vessik_Fota_SslConfig(const char *root_ca, const char *client_cert, const char *client_key)
{
    if (root_ca != nullptr && client_cert != nullptr && client_key == nullptr)
        return; // a certificate without its key changes nothing
    // Old files go first, so that a root given alone does not leave an earlier client pair behind.
    zv_remove(kRootCa);
    zv_remove(kClientCert);
    zv_remove(kClientKey);
    if (root_ca == nullptr) {
        vessik_https_verify_mode = 0;
        return;
    }
    if (!writeText(kRootCa, root_ca))
        return;
    // With a root alone, a client_key passed without its certificate is ignored.
    if (client_cert == nullptr) {
        vessik_https_verify_mode = 1;
        return;
    }
    if (!writeText(kClientCert, client_cert) || !writeText(kClientKey, client_key))
        return;
    vessik_https_verify_mode = 2;
}

void Vessik_Fota_Http_Header(const Vessik_HttpHeader *headers)
{
    if (headers == nullptr)
        return;
    // Reads kKeptHeaders entries whatever the caller fills in, so the array must have that many,
    // unused ones with null key or value. The entries are copied but not the strings they point
    // to, which must stay valid until the download is done.
    memcpy(vessik_http_header, headers, kKeptHeaders * sizeof(Vessik_HttpHeader));
}

int Vessik_Fota_Reset_Disable(uint8_t flag)
{
    // Only 1 keeps the module from restarting; any other value restores the restart.
    vessik_dfota_not_reset = flag == 1 ? 1 : 0;
    return 0;
}

} // extern "C"
