// The open API's FTP sessions: option tags over the FTP client's session
// and TLS context, the log-in with the port taken from the host text, the
// default file sink and the two error-code formats.
#include "zv_ftp.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "zv_common.h"
#include "zv_file.h"
#include "zv_ssl.h"

// Each FTPMANAGEMENT record wraps one session of the FTP client: the functions check their
// arguments, hand the work to the session in ftp_ctx and leave the result in error_code through
// record(). Options pass through apply(), which sends a value to the session or to the TLS context
// chosen by tag 1, or keeps it for a later call. A client is made by zv_ftp_client_new and ends
// with zv_ftp_client_release. Options must be set before the call that reads them: the TLS mode
// before the log-in, the start position before a download. The error format is one global shared
// by all clients.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// Zeroed on creation, so a new client uses TLS context 0, plain FTP and start position 0 until
// options say otherwise.
struct FTPMANAGEMENT {
    char hostname[201];
    char username[256];
    char password[256];
    // Empty when the last download named no local file; the default sink then takes the remote
    // name.
    char local_file[256];
    int transfer;
    int pdp_cid;
    int ssl_ctx;    /* the session's TLS context (tag 1) */
    int ssl_enable; /* as given to the session (tag 2) */
    void *ftp_ctx;
    // Not cleared by a download: later downloads start here too until the tag is given again.
    long start_pos;
    // Stored already formatted, so a later change of format does not convert it.
    int error_code;
};

// Only the value 1 selects the full codes; 0, 2 or a negative value gives the compact ones.
int g_ftp_error_format = 1;

namespace zvftp {
namespace {

constexpr int kTimeoutMin = 20, kTimeoutMax = 180;

/* The compact format: a handful of codes, every other failure one. */
int compact(int code)
{
    switch (code) {
    case ZV_FTP_ERR_OK: return 0;
    case ZV_FTP_ERR_INTERFACE_FAILED: return int(0x85040002);
    case ZV_FTP_ERR_DNS: return int(0x85040003);
    case ZV_FTP_ERR_SEND_ERROR: return int(0x85040007);
    case ZV_FTP_ERR_RECV_ERROR: return int(0x85040008);
    case ZV_FTP_ERR_CLOSE_CONN: return int(0x8504000A);
    case ZV_FTP_ERR_SSL_AUTH_FAIL: return int(0x8504000B);
    case ZV_FTP_ERR_TIMEOUT: return int(0x8504000C);
    case ZV_FTP_ERR_FILE_NOT_FOUND: return int(0x8504000E);
    case ZV_FTP_ERR_FILE_POINT_ERR: return int(0x8504000F);
    case ZV_FTP_ERR_INVALID_PARAM: return int(0x85040010);
    // ZV_FTP_ERR_UNKNOWN has no case of its own and ends here, so in compact format it looks the
    // same as any other unlisted failure.
    default: return int(0x85040012);
    }
}

int formatted(int code) { return g_ftp_error_format == 1 ? code : compact(code); }

// Takes a full code, since compact() knows only those, and returns what it stored so that callers
// can return it directly.
int record(FTPMANAGEMENT *c, int fullCode)
{
    c->error_code = formatted(fullCode);
    return c->error_code;
}

/* A session call's result, converted and formatted. */
int sessionResult(FTPMANAGEMENT *c, int rc) { return record(c, zorv_ftp_client_get_error_code(rc)); }

bool inRange(int v, int lo, int hi) { return v >= lo && v <= hi; }

bool sessionOpt(FTPMANAGEMENT *c, int option, int v) { return zorv_ftp_client_setopt_c(c->ftp_ctx, option, &v) == 0; }

bool tls(int rc) { return rc == 0; }

/* Applies a tag; true when it was accepted. */
bool apply(FTPMANAGEMENT *c, int tag, va_list ap)
{
    // Each case must read exactly the argument types the header lists for its tag; the start
    // position is a long, and reading it as an int, or an int as a long, is undefined.
    switch (tag) {
    case ZV_FTP_CLIENT_SIM_CID: {
        const int v = va_arg(ap, int);
        const int sim = v >> 5, cid = v & 0x1F;
        // The low five bits hold the context and the rest the SIM: 33 is SIM 1, context 1, while
        // 40 is SIM 1, context 8 and is refused. A negative value is refused before either part
        // counts.
        return v >= 0 && sim < zv_model_feature_ctx.sim_count && inRange(cid, 1, 7) &&
               sessionOpt(c, ZV_FTP_OPT_SIM_CID, v);
    }
    case ZV_FTP_CLIENT_SSL_CTX: {
        const int v = va_arg(ap, int);
        if (!inRange(v, 0, ZV_SSL_CTX_NUM - 1) || !sessionOpt(c, ZV_FTP_OPT_SSL_CTX, v))
            return false;
        // Stored only after the session took it. The certificate, cipher and version tags write to
        // this context, so tag 1 has to come before them or they configure the previous one.
        c->ssl_ctx = v;
        return true;
    }
    case ZV_FTP_CLIENT_SSL_ENABLE: {
        const int v = va_arg(ap, int);
        if (!inRange(v, 0, 2) || !sessionOpt(c, ZV_FTP_OPT_SSL_ENABLE, v))
            return false;
        // zv_ftp_client_open reads this to choose the default port.
        c->ssl_enable = v;
        return true;
    }
    case ZV_FTP_CLIENT_OPT_PDP_CID: {
        const int v = va_arg(ap, int);
        if (!inRange(v, 1, 7))
            return false;
        c->pdp_cid = v;
        return true;
    }
    case ZV_FTP_CLIENT_OPT_START_POS: {
        const long v = va_arg(ap, long);
        if (v < 0)
            return false;
        c->start_pos = v;
        return true;
    }
    case ZV_FTP_CLIENT_SSL_VERIFY_LEVEL: {
        const int v = va_arg(ap, int);
        return inRange(v, 0, 2) && tls(zorv_ssl_ctx_set_verify_mode(c->ssl_ctx, v));
    }
    case ZV_FTP_CLIENT_SSL_CACERT_PATH: {
        char *path = va_arg(ap, char *);
        if (path == nullptr)
            return false;
        // The TLS call takes an array of paths; this is a chain of one.
        char *chain[] = {path};
        return tls(zorv_ssl_ctx_set_ca_chain(c->ssl_ctx, chain, 1));
    }
    case ZV_FTP_CLIENT_SSL_OWNCERT_PATH: {
        char *cert = va_arg(ap, char *);
        char *key = va_arg(ap, char *);
        char *pwd = va_arg(ap, char *);
        // Only the two paths are required; a null key password is passed on unchanged.
        return cert != nullptr && key != nullptr && tls(zorv_ssl_ctx_set_own_cert(c->ssl_ctx, cert, key, pwd));
    }
    case ZV_FTP_CLIENT_SSL_CIPHERSUITE: {
        int *list = va_arg(ap, int *);
        // The list ends at its first zero, so a leading 0 is an empty list and is handed on as
        // well.
        return list != nullptr && list[0] >= 0 && list[0] <= 0xFFFF &&
               tls(zorv_ssl_ctx_set_ciphersuites(c->ssl_ctx, list));
    }
    case ZV_FTP_CLIENT_SSL_VERSION: {
        const int v = va_arg(ap, int);
        return inRange(v, 0, 4) && tls(zorv_ssl_ctx_set_version(c->ssl_ctx, v));
    }
    case ZV_FTP_CLIENT_SSL_TRANSPORT: {
        const int v = va_arg(ap, int);
        return inRange(v, 0, 1) && tls(zorv_ssl_ctx_set_transport(c->ssl_ctx, v));
    }
    case ZV_FTP_CLIENT_PORT_MODE:
        return sessionOpt(c, ZV_FTP_OPT_PASSIVE, va_arg(ap, int));
    case ZV_FTP_CLIENT_IPV6_EXTEND:
        return sessionOpt(c, ZV_FTP_OPT_IPV6_EXTEND, va_arg(ap, int));
    case ZV_FTP_CLIENT_ERR_FORMAT:
        // Takes effect before zv_ftp_client_setopt records its result, so this very call is
        // already recorded in the new format.
        g_ftp_error_format = va_arg(ap, int);
        return true;
    case ZV_FTP_CLIENT_TIMEOUT: {
        const int v = va_arg(ap, int);
        return inRange(v, kTimeoutMin, kTimeoutMax) && sessionOpt(c, ZV_FTP_OPT_TIMEOUT, v);
    }
    default:
        // ZV_FTP_CLIENT_OPT_SSL_CTX has no case and is refused here together with unknown tags.
        return false;
    }
}

/* Splits "host[:port]" ("[v6]:port" for an IPv6 address): the host text
 * kept for the session (brackets included) and the port, or the default.
 * False for an unclosed bracket or a port that is not a decimal number. */
bool splitHost(const char *text, int defaultPort, char *host, size_t size, int *port)
{
    const char *portText = nullptr;
    size_t hostLen = strlen(text);
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (close == nullptr)
            return false;
        // For "[2001:db8::1]:2121" the bracket closes at index 12, so the host is 13 characters
        // and the port text starts at index 14. Anything but a colon or the end after the bracket
        // is refused.
        hostLen = size_t(close - text) + 1;
        if (close[1] == ':')
            portText = close + 2;
        else if (close[1] != '\0')
            return false;
    } else {
        const char *colon = strchr(text, ':');
        if (colon != nullptr && strchr(colon + 1, ':') == nullptr) {
            hostLen = size_t(colon - text);
            portText = colon + 1;
        }
    }
    // Refuses an empty host such as ":21", and keeps one byte free for the terminating zero.
    if (hostLen == 0 || hostLen >= size)
        return false;
    memcpy(host, text, hostLen);
    host[hostLen] = '\0';
    *port = defaultPort;
    if (portText != nullptr) {
        // A colon with nothing after it is an error, not a request for the default port.
        if (*portText == '\0')
            return false;
        long p = 0;
        for (const char *d = portText; *d != '\0'; d++) {
            if (*d < '0' || *d > '9')
                return false;
            p = p * 10 + (*d - '0');
            // Checked after each digit, so p never passes 655359 however long the text is and
            // cannot overflow.
            if (p > 65535)
                return false;
        }
        // Port 0 is refused, also when written as "000".
        if (p == 0)
            return false;
        *port = int(p);
    }
    return true;
}

/* The default sink: each block written to the file. */
struct FileSink {
    ZFILE fd;
    long written;
};

size_t writeToFile(void *data, size_t size, size_t count, void *user)
{
    // The FileSink on the stack of zv_ftp_client_get_ex, valid because that call blocks until the
    // transfer ends.
    auto *s = static_cast<FileSink *>(user);
    const size_t want = size * count;
    // With an item size of 1 the result counts bytes and can be compared with want.
    const int ret = zv_fwrite(data, 1, want, s->fd);
    if (ret < 0 || size_t(ret) != want) {
        ZV_LOG("ret=%d", ret);
        return 0; /* a short write stops the transfer */
    }
    s->written += ret;
    return want;
}

bool boundedCopy(char *dst, size_t cap, const char *s)
{
    const size_t n = strlen(s);
    // Text that does not fit is refused, not cut, and dst keeps its old content. The 201-byte host
    // field takes at most 200 characters.
    if (n >= cap)
        return false;
    memcpy(dst, s, n + 1);
    return true;
}

} // namespace
} // namespace zvftp

using namespace zvftp;

extern "C" {

FTPMANAGEMENT *zv_ftp_client_new(void)
{
    auto *c = static_cast<FTPMANAGEMENT *>(calloc(1, sizeof(FTPMANAGEMENT)));
    if (c == nullptr)
        return nullptr;
    c->ftp_ctx = zorv_ftp_client_new_c();
    if (c->ftp_ctx == nullptr) {
        // No session exists yet, so only the record has to be freed.
        free(c);
        return nullptr;
    }
    return c;
}

void zv_ftp_client_release(FTPMANAGEMENT *client)
{
    if (client == nullptr)
        return;
    // The session is cleaned up first because the record holds the pointer to it.
    zorv_ftp_client_cleanup(client->ftp_ctx);
    memset(client->password, 0, sizeof client->password);
    free(client);
}

int zv_ftp_client_setopt(FTPMANAGEMENT *client, int tag, ...)
{
    // Without a client there is nowhere to record, so only here does the return value carry an
    // error.
    if (client == nullptr)
        return formatted(ZV_FTP_ERR_INVALID_PARAM);
    va_list ap;
    va_start(ap, tag);
    const bool accepted = apply(client, tag, ap);
    va_end(ap);
    // The start position and tags 12 to 15 record UNKNOWN even when their value was applied: a
    // start position of 100 is stored and used, yet the last error is not 0.
    const bool recordsUnknown = !accepted || tag == ZV_FTP_CLIENT_OPT_START_POS ||
                                (tag >= ZV_FTP_CLIENT_PORT_MODE && tag <= ZV_FTP_CLIENT_TIMEOUT);
    record(client, recordsUnknown ? ZV_FTP_ERR_UNKNOWN : ZV_FTP_ERR_OK);
    // Also 0 for a refused value; the outcome is read with zv_ftp_client_last_error.
    return 0;
}

int zv_ftp_client_open(FTPMANAGEMENT *client, const char *hostname, const char *username, const char *password)
{
    if (client == nullptr)
        return formatted(ZV_FTP_ERR_INVALID_PARAM);
    // The null checks come first because boundedCopy measures its text with strlen.
    if (hostname == nullptr || username == nullptr || password == nullptr ||
        !boundedCopy(client->hostname, sizeof client->hostname, hostname) ||
        !boundedCopy(client->username, sizeof client->username, username) ||
        !boundedCopy(client->password, sizeof client->password, password))
        return record(client, ZV_FTP_ERR_INVALID_PARAM);
    /* Implicit FTPS speaks TLS from the first byte on its own port;
     * explicit FTPS asks for TLS on the plain control port. */
    const int defaultPort = client->ssl_enable == 1 ? 990 : 21;
    // As large as the hostname field, so the host part of a stored text fits.
    char host[201];
    int port = 0;
    if (!splitHost(client->hostname, defaultPort, host, sizeof host, &port)) {
        ZV_LOG("bad host text");
        return record(client, ZV_FTP_ERR_UNKNOWN);
    }
    ZV_LOG("open %s port %d", host, port);
    return sessionResult(client, zorv_ftp_client_open_c(client->ftp_ctx, client->username, client->password, host, port));
}

int zv_ftp_client_close(FTPMANAGEMENT *client)
{
    if (client == nullptr)
        return formatted(ZV_FTP_ERR_INVALID_PARAM);
    // The session's own code is not converted here; each failure to close becomes UNKNOWN.
    return record(client, zorv_ftp_client_close_c(client->ftp_ctx) == 0 ? ZV_FTP_ERR_OK : ZV_FTP_ERR_UNKNOWN);
}

int zv_ftp_client_get_ex(FTPMANAGEMENT *client, const char *remotefile, const char *localfile,
                         ZORV_FTP_CLIENT_WRITE_CB write_cb, void *user_data)
{
    if (client == nullptr)
        return formatted(ZV_FTP_ERR_INVALID_PARAM);
    if (remotefile == nullptr)
        return record(client, ZV_FTP_ERR_UNKNOWN);
    // Cleared first so that the name from an earlier download is not used again.
    client->local_file[0] = '\0';
    if (localfile != nullptr && !boundedCopy(client->local_file, sizeof client->local_file, localfile))
        return record(client, ZV_FTP_ERR_UNKNOWN);
    // The caller's callback gets the blocks and user_data directly; localfile was only checked for
    // length and no file is opened.
    if (write_cb != nullptr)
        return sessionResult(client, zorv_ftp_client_get_c(client->ftp_ctx, remotefile, write_cb, user_data,
                                                           client->start_pos));
    const char *name = client->local_file[0] != '\0' ? client->local_file : remotefile;
    /* The default sink owns its file: one already open elsewhere would be
     * written from two places. */
    if (user_data != nullptr || zv_file_is_opened(name) >= 0)
        return record(client, ZV_FTP_ERR_UNKNOWN);
    // "w+" empties an existing file, even with a start position above 0, so the file holds only
    // what this transfer brings. The check for an open file must therefore come before it.
    FileSink sink{zv_fopen(name, "w+"), 0};
    if (sink.fd < 0)
        return record(client, ZV_FTP_ERR_UNKNOWN);
    const int rc = zorv_ftp_client_get_c(client->ftp_ctx, remotefile, writeToFile, &sink, client->start_pos);
    // Closed whatever the result; after a failed transfer the part already written stays in the
    // file.
    zv_fclose(sink.fd);
    return sessionResult(client, rc);
}

int zv_ftp_client_size(FTPMANAGEMENT *client, const char *filename, int *nSize)
{
    if (client == nullptr || nSize == nullptr)
        return client == nullptr ? formatted(ZV_FTP_ERR_INVALID_PARAM) : record(client, ZV_FTP_ERR_INVALID_PARAM);
    double size = -1;
    const int rc = zorv_ftp_client_size_c(client->ftp_ctx, filename, &size);
    // On failure the caller's value is left as it was.
    if (rc == 0)
        *nSize = int(size);
    ZV_LOG("size=%d,nSize=%d", int(size), *nSize);
    return sessionResult(client, rc);
}

int zv_ftp_client_last_error(FTPMANAGEMENT *client) { return client != nullptr ? client->error_code : 0; }

} // extern "C"
