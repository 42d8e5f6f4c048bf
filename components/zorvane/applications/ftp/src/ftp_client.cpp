// The FTP client: every call is one transfer of the transfer library
// (libcurl with the module's adaptations: the transfer's packet-data
// context, its TLS context, the watchdog during the perform) on the
// session's one handle, run in the caller's thread.
#include "ftp_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include "osi_api.h"
#include "zorvane_curl.h"
#include "zv_ssl.h"

// Has to stay a macro so that __LINE__ is the line of the call. `fmt` is joined to the prefix at
// compile time and so must be a string literal; the ## drops the comma when no arguments follow.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace ftp {
namespace {

constexpr int kSimCount = 2;
constexpr long kKeepIdleS = 120;
constexpr long kKeepIntervalS = 60;
// A path that fits prepare()'s 512 bytes can still outgrow this once its bytes become %XX;
// buildUrl() then refuses and the call ends with -1.
constexpr size_t kUrlMax = 1024;
/* How much of one debug line goes to the trace. */
constexpr int kTraceMax = 160;

/* ---- session strings ---- */

/* Copies at most `cap - 1` bytes; false when `s` does not fit. */
bool copyBounded(char *dst, size_t cap, const char *s)
{
    // The scan stops at `cap`, so no more than `cap` bytes of `s` are read. With cap 4, "abc"
    // gives n = 3 and is copied with its terminator; "abcd" gives n = 4 and is refused with `dst`
    // untouched.
    size_t n = 0;
    while (n < cap && s[n] != '\0')
        n++;
    if (n == cap)
        return false;
    memcpy(dst, s, n + 1);
    return true;
}

/* A credential or name must not carry a line end: it would smuggle another
 * command onto the control connection. */
bool safeArgument(const char *s)
{
    for (; *s != '\0'; s++) {
        if (*s == '\r' || *s == '\n')
            return false;
    }
    return true;
}

/* A host text may only name a host (and a port): anything that would give
 * the URL a user, a path, a query or a fragment is refused. */
bool safeHost(const char *s)
{
    if (*s == '\0')
        return false;
    for (; *s != '\0'; s++) {
        // Unsigned, so that bytes from 0x80 up count as >= 0x7F whatever the sign of char. ':' and
        // the square brackets pass, because a port and an IPv6 literal need them.
        const unsigned char ch = static_cast<unsigned char>(*s);
        if (ch <= ' ' || ch >= 0x7F || strchr("/@?#\\%", ch) != nullptr)
            return false;
    }
    return true;
}

/* Whether the host text carries its own port ("host:21", "[v6]:21"). */
bool hostHasPort(const char *host)
{
    // "[fd00::21]:21" and "ftp.example:2121" carry a port; "[fd00::21]" does not. The bareIpv6()
    // test keeps the colons of "fd00::21" from being taken for a port separator.
    if (host[0] == '[') {
        const char *close = strchr(host, ']');
        return close != nullptr && close[1] == ':';
    }
    return !bareIpv6(host) && strchr(host, ':') != nullptr;
}

/* ---- the library's callbacks ---- */

/* Each reply line of the control connection, as the library hands it over. */
size_t onReply(char *line, size_t size, size_t count, void *user)
{
    // The line has no terminator, so its length goes along with it. The full length must be
    // returned, since libcurl takes any other count as an error and ends the transfer.
    const size_t len = size * count;
    trackReply(static_cast<FTPCONNECTION *>(user), line, len);
    return len;
}

// Claims every byte as taken so that the transfer goes on; without a write function libcurl would
// write to stdout.
size_t discard(char *, size_t size, size_t count, void *) { return size * count; }

// Lives on the stack of zorv_ftp_client_get_c(), which is long enough because the perform blocks;
// the next prepare() resets the handle and with it the pointer.
struct WriteTarget {
    ZORV_FTP_CLIENT_WRITE_CB cb;
    void *user;
};

size_t toOwner(char *data, size_t size, size_t count, void *user)
{
    auto *t = static_cast<WriteTarget *>(user);
    // The owner's count goes back unchanged. Fewer bytes than offered end the transfer with code
    // 23, which mapCode() gives as ZV_FTP_ERR_RECV_ERROR.
    return t->cb(data, size, count, t->user);
}

struct ReadSource {
    ZORV_FTP_CLIENT_READ_CB cb;
    void *user;
};

size_t fromOwner(char *data, size_t size, size_t count, void *user)
{
    auto *s = static_cast<ReadSource *>(user);
    // A count above the buffer's size cannot be true, and that includes a -1 turned into a huge
    // size_t. It becomes an abort, so the library does not send bytes past the buffer; the
    // transfer then ends with code 42, which mapCode() gives as ZV_FTP_ERR_UNKNOWN.
    const size_t n = s->cb(data, size, count, s->user);
    return n > size * count ? size_t(CURL_READFUNC_ABORT) : n;
}

/* Traces what the library says and exchanges; the password command and
 * data bytes are not written out. */
int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *)
{
    // `data` has no terminator, so `len` serves as the precision of each %.*s. The cap comes
    // first, then line ends are trimmed so that one entry stays on one line.
    int len = size > size_t(kTraceMax) ? kTraceMax : int(size);
    while (len > 0 && (data[len - 1] == '\n' || data[len - 1] == '\r'))
        len--;
    switch (type) {
    case CURLINFO_TEXT:
        ZV_LOG("== Info: %.*s", len, data);
        break;
    case CURLINFO_HEADER_OUT:
        // The size is tested first because strncmp() would find no terminator to stop at in a
        // shorter buffer.
        if (size >= 4 && strncmp(data, "PASS", 4) == 0)
            ZV_LOG("=> Send header PASS ****");
        else
            ZV_LOG("=> Send header %.*s", len, data);
        break;
    case CURLINFO_HEADER_IN:
        ZV_LOG("<= Recv header %.*s", len, data);
        break;
    case CURLINFO_DATA_IN:
        ZV_LOG("<= Recv data %u bytes", unsigned(size));
        break;
    case CURLINFO_DATA_OUT:
        ZV_LOG("=> Send data %u bytes", unsigned(size));
        break;
    case CURLINFO_SSL_DATA_IN:
        ZV_LOG("<= Recv SSL data %u bytes", unsigned(size));
        break;
    case CURLINFO_SSL_DATA_OUT:
        ZV_LOG("=> Send SSL data %u bytes", unsigned(size));
        break;
    default:
        break;
    }
    return 0;
}

/* ---- settings of every transfer ---- */

/* TLS from the session's TLS context: its verification mode decides
 * whether the peer's certificate is checked (a pre-shared key is no
 * certificate to check); the adapted TLS layer takes the context's
 * certificates, keys, versions and switches itself. TLS is required on control
 * and data whenever the session asks for FTPS, so that a context without
 * CA certificates fails its check instead of leaving the session in the
 * clear. */
int tlsSettings(const FTPCONNECTION *c, CURL *h)
{
    // Looked up before any option is set: an id without a context fails the transfer here, before
    // anything is sent.
    const zv_ssl_config *conf = zorv_ssl_cfg_get_by_id(c->sslCtx);
    if (conf == nullptr)
        return CURLE_SSL_ENGINE_INITFAILED;
    const bool verify = zv_ssl_conf_verifies(conf);
    CURLcode rc = curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    // 2 requires the certificate to match the host name; 0 leaves the name unchecked.
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!verify)
        ZV_LOG("TLS context %d: the server's certificate is not checked", c->sslCtx);
    return rc;
}

// Expects a handle at its defaults, new from login() or just reset by prepare(): several options
// are set only for one value of a field, and nothing here sets them back. Only the TLS settings
// can make it fail.
int commonSettings(FTPCONNECTION *c, CURL *h, const char *url)
{
    curl_easy_setopt(h, CURLOPT_URL, url);
    // CURLOPT_PORT would override a port in the URL, so a port in the host text wins over
    // server_port. With neither, the scheme's default applies: 21 for ftp, 990 for ftps.
    if (!hostHasPort(c->hostname) && c->server_port > 0)
        curl_easy_setopt(h, CURLOPT_PORT, long(c->server_port));
    /* Apart, not as "user:password": a colon in the user name would move
     * the split. */
    curl_easy_setopt(h, CURLOPT_USERNAME, c->username);
    curl_easy_setopt(h, CURLOPT_PASSWORD, c->password);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onReply);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, c);
    curl_easy_setopt(h, CURLOPT_HEADER, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // CURLOPT_TIMEOUT limits the whole perform, not just idle time. With the default of 90, a
    // transfer still running after 90 seconds ends with code 28, given as ZV_FTP_ERR_TIMEOUT.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(c->timeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, long(c->timeout));
    curl_easy_setopt(h, (CURLoption)CURLOPT_ZORV_SIMCID, long(c->sim_cid));
    curl_easy_setopt(h, (CURLoption)CURLOPT_ZORV_SSLCFGID, long(c->sslCtx));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepIdleS);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepIntervalS);
    // Only the extended command of the chosen mode is switched off, leaving PASV or PORT. When
    // ipv6_extend is 1 nothing is set, as libcurl tries EPSV and EPRT first by default.
    if (c->ipv6_extend == 0) {
        if (c->ftp_port != 0)
            curl_easy_setopt(h, CURLOPT_FTP_USE_EPSV, 0L);
        else
            curl_easy_setopt(h, CURLOPT_FTP_USE_EPRT, 0L);
    }
    // Values 1 and 2 act alike here: the address in the PASV reply is ignored and only its port is
    // used.
    curl_easy_setopt(h, CURLOPT_FTP_SKIP_PASV_IP, c->skip_pasv_ip != 0 ? 1L : 0L);
    if (c->ssl_enable != 0) {
        const int rc = tlsSettings(c, h);
        if (rc != CURLE_OK)
            return rc;
    }
    if (c->debug_enable != 0) {
        curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }
    if (c->transfer == 1)
        curl_easy_setopt(h, CURLOPT_TRANSFERTEXT, 1L);
    return CURLE_OK;
}

/* The data connection: the server connects back to the default address
 * (the control connection's) in active mode. */
void dataMode(const FTPCONNECTION *c, CURL *h)
{
    // Must be called after prepare(), whose reset would clear the option. Passive mode needs no
    // call, being the library's default.
    if (c->ftp_port == 0)
        curl_easy_setopt(h, CURLOPT_FTPPORT, "-");
}

// Undoes both steps of login(): the easy handle goes before the global state it depends on.
// Clearing the pointer makes a second call do nothing, so each global init is matched by one
// cleanup.
void releaseHandle(FTPCONNECTION *c)
{
    if (c->curl == nullptr)
        return;
    curl_easy_cleanup(static_cast<CURL *>(c->curl));
    c->curl = nullptr;
    zorvane_curl_global_cleanup();
}

bool usable(const FTPCONNECTION *c, const char *name)
{
    return c != nullptr && c->curl != nullptr && c->currentDir != nullptr && name != nullptr && name[0] != '\0' &&
           safeArgument(name);
}

/* Resets the handle and applies the common settings for `name`; the
 * handle, or null with `rc` set (-1 for a name that makes no URL). */
CURL *prepare(FTPCONNECTION *c, const char *name, int *rc)
{
    // Nothing on the handle changes until both path and URL are built, so a refused name leaves it
    // as it was.
    char path[512];
    char *url = static_cast<char *>(malloc(kUrlMax));
    if (url == nullptr || !remotePath(c, name, path, sizeof path) || !buildUrl(c, path, url, kUrlMax)) {
        free(url);
        *rc = -1;
        return nullptr;
    }
    CURL *h = static_cast<CURL *>(c->curl);
    // The reset drops the options of the previous transfer, such as UPLOAD, NOBODY or a resume
    // offset, which would otherwise act on this one. It keeps live connections, so the logged-in
    // control connection can be used again.
    curl_easy_reset(h);
    *rc = commonSettings(c, h, url); /* the library copies the URL */
    free(url);
    return *rc == CURLE_OK ? h : nullptr;
}

// Failures before c->curl is set undo the global init here. After that the handle belongs to the
// session, and zorv_ftp_client_open_c() releases it on failure.
int login(FTPCONNECTION *c)
{
    if (zorvane_curl_global_init() != CURLE_OK)
        return -1;
    CURL *h = curl_easy_init();
    if (h == nullptr) {
        zorvane_curl_global_cleanup();
        return -1;
    }
    c->curl = h;
    char url[sizeof c->hostname + 16];
    const bool brackets = bareIpv6(c->hostname);
    snprintf(url, sizeof url, "%s://%s%s%s/", c->ssl_enable == 1 ? "ftps" : "ftp", brackets ? "[" : "", c->hostname,
             brackets ? "]" : "");
    int rc = commonSettings(c, h, url);
    if (rc != CURLE_OK)
        return rc;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    // No body means no directory listing: the perform logs in, and the replies, among them the 257
    // with the starting directory, reach the session through onReply().
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return curl_easy_perform(h);
}

} // namespace

int mapCode(int code)
{
    // The labels are CURLcode numbers. The module's own -1 becomes 255 and so falls to
    // ZV_FTP_ERR_UNKNOWN.
    const int low = code & 0xFF;
    switch (low) {
    case 0: case 20: return ZV_FTP_ERR_OK;
    case 1: case 2: case 3: case 4: case 5: case 6: return ZV_FTP_ERR_DNS;
    case 7: return ZV_FTP_ERR_NETWORK;
    case 8: case 31: case 43: return ZV_FTP_ERR_PARAM_ERROR;
    case 9: case 10: case 11: case 16: case 17: case 19: case 21: case 24: case 25: case 29: case 30: case 36: case 78:
        return ZV_FTP_ERR_REQUEST_FAILED;
    case 12: case 28: return ZV_FTP_ERR_TIMEOUT;
    case 13: case 14: case 15: return ZV_FTP_ERR_DATA_FAILED;
    case 22: case 23: case 56: return ZV_FTP_ERR_RECV_ERROR;
    case 27: return ZV_FTP_ERR_OVER_MEMORY;
    case 32: case 33: case 34: case 35: return ZV_FTP_ERR_SSL_AUTH_FAIL;
    case 37: return ZV_FTP_ERR_FILE_NOT_FOUND;
    case 45: return ZV_FTP_ERR_INTERFACE_FAILED;
    case 55: return ZV_FTP_ERR_SEND_ERROR;
    case 67: return ZV_FTP_ERR_CTRL_CLOSE;
    case 68: return ZV_FTP_ERR_FILENAME_ERROR;
    default: return ZV_FTP_ERR_UNKNOWN;
    }
}

} // namespace ftp

extern "C" {

// The zeroed memory matters: open and close rely on null pointers for the handle and strings. The
// defaults are passive mode with EPSV, binary, no TLS and 90 seconds.
void *zorv_ftp_client_new_c(void)
{
    auto *c = static_cast<FTPCONNECTION *>(calloc(1, sizeof(FTPCONNECTION)));
    if (c == nullptr)
        return nullptr;
    c->timeout = 90;
    c->skip_pasv_ip = 1;
    c->debug_enable = 1;
    c->ftp_port = 1;
    c->ipv6_extend = 1;
    return c;
}

int zorv_ftp_client_setopt_c(void *ctx, int option, void *value)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (c == nullptr || value == nullptr)
        return -1;
    // Read before the option is looked at, so `value` must point to an int even for an option the
    // switch does not know.
    const int v = *static_cast<int *>(value);
    ZV_LOG("option %d value %d", option, v);
    switch (option) {
    case ZV_FTP_OPT_DEBUG:
        c->debug_enable = v;
        return 0;
    case ZV_FTP_OPT_SIM_CID:
        // 0x21 is SIM 1, context 1, and passes; 0x40 would be SIM 2 and 0x20 context 0, and both
        // are refused.
        if (v < 0 || (v >> 5) >= ftp::kSimCount || (v & 0x1F) < 1 || (v & 0x1F) > 7)
            return -1;
        c->sim_cid = v;
        return 0;
    case ZV_FTP_OPT_SSL_CTX:
        if (v < 0 || v > 5)
            return -1;
        c->sslCtx = v;
        return 0;
    case ZV_FTP_OPT_SSL_ENABLE:
        if (v < 0 || v > 2)
            return -1;
        c->ssl_enable = v;
        return 0;
    case ZV_FTP_OPT_TIMEOUT:
        if (v < 20 || v > 180)
            return -1;
        c->timeout = v;
        return 0;
    case ZV_FTP_OPT_TRANSFER:
        if (v != 0 && v != 1)
            return -1;
        c->transfer = v;
        return 0;
    case ZV_FTP_OPT_SKIP_PASV_IP:
        if (v < 0 || v > 2)
            return -1;
        c->skip_pasv_ip = v;
        return 0;
    case ZV_FTP_OPT_PASSIVE:
        if (v != 0 && v != 1)
            return -1;
        c->ftp_port = v;
        return 0;
    case ZV_FTP_OPT_IPV6_EXTEND:
        if (v != 0 && v != 1)
            return -1;
        c->ipv6_extend = v;
        return 0;
    default:
        // Unknown options are accepted and change nothing.
        return 0;
    }
}

int zorv_ftp_client_open_c(void *ctx, const char *username, const char *password, const char *hostname, int hostport)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (c == nullptr || username == nullptr || password == nullptr || hostname == nullptr || c->curl != nullptr)
        return -1;
    // A refusal can leave some of these fields already overwritten; without a handle no transfer
    // uses them, and the next open writes them again.
    if (!ftp::copyBounded(c->username, sizeof c->username, username) ||
        !ftp::copyBounded(c->password, sizeof c->password, password) ||
        !ftp::copyBounded(c->hostname, sizeof c->hostname, hostname) || !ftp::safeArgument(username) ||
        !ftp::safeArgument(password) || !ftp::safeHost(hostname))
        return -1;
    c->server_port = hostport;
    // Cleared so that a directory left from an earlier log-in cannot pass for this one's answer in
    // the test after login().
    free(c->last_reply_Dir);
    c->last_reply_Dir = nullptr;
    const int rc = ftp::login(c);
    if (rc == CURLE_OK && c->last_reply_Dir != nullptr) {
        // Paths start from server_ap, with currentDir at "/" below it. server_ap is a copy because
        // a later 257 reply can change last_reply_Dir.
        ftp::replaceText(&c->currentDir, "/", 1);
        ftp::replaceText(&c->server_ap, c->last_reply_Dir, strlen(c->last_reply_Dir));
        if (c->currentDir != nullptr && c->server_ap != nullptr) {
            c->status = 3;
            return 0;
        }
    }
    ZV_LOG("log-in failed: %d, reply %d", rc, c->last_reply_code);
    // Leaves c->curl null, so the caller can open again on the same session. last_reply_code stays
    // readable.
    ftp::releaseHandle(c);
    // A log-in the library calls successful but that brought no 257 directory ends as -1.
    return rc != CURLE_OK ? rc : -1;
}

int zorv_ftp_client_size_c(void *ctx, const char *filename, double *nSize)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (!ftp::usable(c, filename) || nSize == nullptr)
        return -1;
    int rc = 0;
    CURL *h = ftp::prepare(c, filename, &rc);
    if (h == nullptr)
        return rc;
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ftp::discard);
    ftp::dataMode(c, h);
    rc = curl_easy_perform(h);
    if (rc != CURLE_OK)
        return rc;
    curl_off_t length = -1;
    // The library reports -1 when the server gave no size. `*nSize` is written only on success.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0)
        return -1;
    *nSize = double(length);
    return 0;
}

int zorv_ftp_client_get_c(void *ctx, const char *remotefile, ZORV_FTP_CLIENT_WRITE_CB write_cb, void *user_data,
                          long start_pos)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (!ftp::usable(c, remotefile) || write_cb == nullptr || start_pos < 0)
        return -1;
    int rc = 0;
    CURL *h = ftp::prepare(c, remotefile, &rc);
    if (h == nullptr)
        return rc;
    // The download starts at this offset, so write_cb gets only the bytes from there on.
    if (start_pos != 0)
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, curl_off_t(start_pos));
    ftp::WriteTarget target{write_cb, user_data};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ftp::toOwner);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    ftp::dataMode(c, h);
    // In text mode line ends may be converted, so the bytes received need not match the size the
    // server reports; without this a complete file could count as a partial one.
    if (c->transfer == 1)
        curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    return curl_easy_perform(h);
}

int zorv_ftp_client_put_c(void *ctx, const char *remotefile, ZORV_FTP_CLIENT_READ_CB read_cb, void *user_data)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (!ftp::usable(c, remotefile) || read_cb == nullptr)
        return -1;
    int rc = 0;
    CURL *h = ftp::prepare(c, remotefile, &rc);
    if (h == nullptr)
        return rc;
    ftp::ReadSource source{read_cb, user_data};
    // No upload size is given, so the file ends when read_cb returns 0.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ftp::fromOwner);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, ftp::discard);
    ftp::dataMode(c, h);
    return curl_easy_perform(h);
}

int zorv_ftp_client_close_c(void *ctx)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (c == nullptr)
        return -1;
    // The handle goes first: closing it can still exchange a QUIT with the server, and its reply
    // callback writes to this session.
    ftp::releaseHandle(c);
    free(c->currentDir);
    free(c->last_reply_Dir);
    free(c->server_ap);
    // Null pointers make a repeated close harmless. The settings stay, so the session can be
    // opened again.
    c->currentDir = c->last_reply_Dir = c->server_ap = nullptr;
    c->status = 0;
    return 0;
}

void zorv_ftp_client_cleanup(void *ctx)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (c == nullptr)
        return;
    zorv_ftp_client_close_c(c);
    memset(c->password, 0, sizeof c->password);
    free(c);
}

int zorv_ftp_client_get_error_code(int code)
{
    return ftp::mapCode(code);
}

const char *zorv_ftp_client_server_dir(void *ctx)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    // Points into the session, not to a copy: it must not be freed, nor used after a close or
    // another open.
    return c != nullptr ? c->server_ap : nullptr;
}

int zorv_ftp_client_last_reply(void *ctx)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    return c != nullptr ? c->last_reply_code : 0;
}

int zorv_ftp_client_status(void *ctx)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    return c != nullptr ? c->status : 0;
}

} // extern "C"
