// The FTP client: each call runs its exchange on the control connection
// (and a passive data connection) in the caller's thread, over sockets bound
// to the session's packet-data context address.
#include "ftp_client.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lwip/ip_addr.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "net_dns.h"
#include "osi_api.h"
#include "zv_datacall.h"
#include "zv_datacall_addr.h"
#include "zv_ssl.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace ftp {
namespace {

constexpr int kSimCount = 2;
constexpr int kDataChunk = 1460;

/* ---- session strings ---- */

char *copyText(const char *s, size_t n)
{
    char *p = static_cast<char *>(malloc(n + 1));
    if (p != nullptr) {
        memcpy(p, s, n);
        p[n] = '\0';
    }
    return p;
}

void replaceText(char **field, const char *s, size_t n)
{
    free(*field);
    *field = copyText(s, n);
}

/* Copies at most `cap - 1` bytes; false when `s` does not fit. */
bool copyBounded(char *dst, size_t cap, const char *s)
{
    size_t n = 0;
    while (n < cap && s[n] != '\0')
        n++;
    if (n == cap)
        return false;
    memcpy(dst, s, n + 1);
    return true;
}

/* ---- sockets ---- */

void toSockaddr(const ip_addr_t *a, int port, sockaddr_storage *at, socklen_t *len)
{
    memset(at, 0, sizeof *at);
    if (IP_IS_V6(a)) {
        auto *s6 = reinterpret_cast<sockaddr_in6 *>(at);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = lwip_htons(uint16_t(port));
        memcpy(&s6->sin6_addr, ip_2_ip6(a)->addr, 16);
        *len = sizeof *s6;
    } else {
        auto *s4 = reinterpret_cast<sockaddr_in *>(at);
        s4->sin_family = AF_INET;
        s4->sin_port = lwip_htons(uint16_t(port));
        s4->sin_addr.s_addr = ip_2_ip4(a)->addr;
        *len = sizeof *s4;
    }
}

/* A blocking TCP connection from the context's address; the fd, or minus
 * a transfer code. */
int connectTo(const FTPCONNECTION *c, const ip_addr_t *remote, int port)
{
    const bool v6 = IP_IS_V6(remote);
    ip_addr_t local;
    if (!zv_data_call_local_addr(uint8_t(c->sim_cid >> 5), c->sim_cid & 0x1F, v6, &local)) {
        ZV_LOG("no local address on context %d", c->sim_cid);
        return -kInterfaceFailed;
    }
    const int fd = lwip_socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -kOutOfMemory;
    sockaddr_storage at;
    socklen_t len = 0;
    toSockaddr(&local, 0, &at, &len);
    if (lwip_bind(fd, reinterpret_cast<sockaddr *>(&at), len) != 0) {
        lwip_close(fd);
        return -kInterfaceFailed;
    }
    timeval tv{};
    tv.tv_sec = c->timeout;
    lwip_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    lwip_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int on = 1, idle = 120, interval = 60;
    lwip_setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    lwip_setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    lwip_setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    toSockaddr(remote, port, &at, &len);
    if (lwip_connect(fd, reinterpret_cast<sockaddr *>(&at), len) != 0) {
        ZV_LOG("connect to port %d failed: %d", port, errno);
        lwip_close(fd);
        return -kCouldntConnect;
    }
    sockaddr_storage me;
    socklen_t meLen = sizeof me;
    if (lwip_getsockname(fd, reinterpret_cast<sockaddr *>(&me), &meLen) == 0)
        ZV_LOG("Local port: %hu", lwip_ntohs(reinterpret_cast<sockaddr_in *>(&me)->sin_port));
    return fd;
}

bool peerAddress(int fd, ip_addr_t *a)
{
    sockaddr_storage at;
    socklen_t len = sizeof at;
    if (lwip_getpeername(fd, reinterpret_cast<sockaddr *>(&at), &len) != 0)
        return false;
    if (at.ss_family == AF_INET6) {
        ip_addr_set_zero_ip6(a);
        memcpy(ip_2_ip6(a)->addr, &reinterpret_cast<sockaddr_in6 *>(&at)->sin6_addr, 16);
    } else {
        ip_addr_set_zero_ip4(a);
        ip_2_ip4(a)->addr = reinterpret_cast<sockaddr_in *>(&at)->sin_addr.s_addr;
    }
    return true;
}

int recvError()
{
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? kTimedOut : kRecvError;
}

bool sendAll(int fd, const char *data, size_t len)
{
    while (len > 0) {
        const int n = lwip_send(fd, data, len, 0);
        if (n <= 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

/* False once the server has closed the control connection (its end of
 * the stream arrived, nothing else pending). */
bool controlAlive(FTPCONNECTION *c)
{
    if (c->in_pos < c->in_len)
        return true;
    char b;
    const int n = lwip_recv(c->ctrl_fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

/* ---- TLS over a connection ---- */

void endTls(zv_ssl_context_t **tls)
{
    if (*tls != nullptr) {
        zv_ssl_close_notify(tls);
        zv_ssl_free(tls);
    }
    *tls = nullptr;
}

/* Drives the handshake on the socket switched to non-blocking, waiting
 * for it at most the session's time-out: a server that goes silent in the
 * middle of it does not hold the caller for ever. */
int handshake(const FTPCONNECTION *c, int fd, zv_ssl_context_t **tls)
{
    int on = 1;
    lwip_ioctl(fd, FIONBIO, &on);
    const int64_t deadline = osiUpTime() + int64_t(c->timeout) * 1000;
    int result = kSslConnectError;
    for (;;) {
        const int rc = zv_ssl_handshake(tls);
        if (rc == ZV_SSL_OK || rc == ZV_SSL_ERR_HS_DONE) {
            result = kOk;
            break;
        }
        if (rc != ZV_SSL_ERR_WANT_READ && rc != ZV_SSL_ERR_WANT_WRITE)
            break;
        const int64_t left = deadline - osiUpTime();
        if (left <= 0) {
            result = kTimedOut;
            break;
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{};
        tv.tv_sec = long(left / 1000);
        tv.tv_usec = long(left % 1000) * 1000;
        lwip_select(fd + 1, rc == ZV_SSL_ERR_WANT_READ ? &set : nullptr, rc == ZV_SSL_ERR_WANT_WRITE ? &set : nullptr,
                    nullptr, &tv);
    }
    int off = 0;
    lwip_ioctl(fd, FIONBIO, &off);
    return result;
}

/* Runs the TLS handshake on `fd` with the session's TLS context: its
 * versions, suites and verification (a server that fails the context's
 * checks is refused); 0, or a transfer code. */
int startTls(const FTPCONNECTION *c, int fd, zv_ssl_context_t **tls)
{
    zv_ssl_config *conf = zorv_ssl_cfg_get_by_id(c->sslCtx);
    if (conf == nullptr)
        return kSslConnectError;
    *tls = nullptr;
    if (zv_ssl_new(tls) != ZV_SSL_OK || *tls == nullptr)
        return kOutOfMemory;
    char host[201];
    memcpy(host, c->hostname, sizeof host);
    char *colon = strrchr(host, ':');
    if (colon != nullptr && strchr(host, ':') == colon)
        *colon = '\0';
    if (zv_ssl_setup(tls, conf) != ZV_SSL_OK || zv_ssl_set_socket_fd(tls, fd) != ZV_SSL_OK ||
        zv_ssl_set_hostname(tls, host) != ZV_SSL_OK) {
        endTls(tls);
        return kSslConnectError;
    }
    const int rc = handshake(c, fd, tls);
    if (rc != kOk) {
        ZV_LOG("TLS handshake failed");
        zv_ssl_free(tls);
        *tls = nullptr;
    }
    return rc;
}

/* Reads from a connection, through its TLS session when it has one:
 * bytes, 0 at its end, or minus a transfer code. */
int recvFrom(int fd, zv_ssl_context_t **tls, char *buf, int len)
{
    if (*tls == nullptr) {
        const int n = lwip_recv(fd, buf, size_t(len), 0);
        return n >= 0 ? n : -recvError();
    }
    /* The socket blocks with a receive time-out: a wish to wait more is
     * that time-out passing. */
    const int n = zv_ssl_read(tls, buf, len);
    if (n >= 0)
        return n;
    if (n == ZV_SSL_ERR_PEER_CLOSED)
        return 0;
    return (n == ZV_SSL_ERR_WANT_READ || n == ZV_SSL_ERR_WANT_WRITE) ? -kTimedOut : -kRecvError;
}

bool sendTo(int fd, zv_ssl_context_t **tls, const char *data, size_t len)
{
    if (*tls == nullptr)
        return sendAll(fd, data, len);
    while (len > 0) {
        const int n = zv_ssl_write(tls, data, int(len));
        if (n <= 0)
            return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

void closeControl(FTPCONNECTION *c)
{
    endTls(&c->ctrl_tls);
    if (c->ctrl_fd >= 0)
        lwip_close(c->ctrl_fd);
    c->ctrl_fd = -1;
    c->in_pos = c->in_len = 0;
}

/* ---- the control connection ---- */

/* Records what a reply line says: its code, and the directory of a 257. */
void trackReply(FTPCONNECTION *c, const char *line, size_t len)
{
    if (len <= 4 || !isdigit(uint8_t(line[0])) || !isdigit(uint8_t(line[1])) || !isdigit(uint8_t(line[2])))
        return;
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code >= 100 && code <= 600)
        c->last_reply_code = code;
    if (code == 257 && line[3] == ' ' && line[4] == '"') {
        const char *end = static_cast<const char *>(memchr(line + 5, '"', len - 5));
        if (end != nullptr)
            replaceText(&c->last_reply_Dir, line + 5, size_t(end - (line + 5)));
    }
}

/* One reply line without its line end into c->line; 0, or a transfer code. */
int readLine(FTPCONNECTION *c)
{
    c->line_len = 0;
    for (;;) {
        if (c->in_pos == c->in_len) {
            const int n = recvFrom(c->ctrl_fd, &c->ctrl_tls, c->inbuf, int(sizeof c->inbuf));
            if (n == 0)
                return kRecvError; /* the server closed the control connection */
            if (n < 0)
                return -n;
            c->in_pos = 0;
            c->in_len = n;
        }
        const char ch = c->inbuf[c->in_pos++];
        if (ch == '\n')
            break;
        if (ch != '\r' && c->line_len < int(sizeof c->line) - 1)
            c->line[c->line_len++] = ch;
    }
    c->line[c->line_len] = '\0';
    if (c->debug_enable)
        ZV_LOG("<= Recv header %s", c->line);
    trackReply(c, c->line, size_t(c->line_len));
    return kOk;
}

/* A whole (possibly multi-line) reply; its code, or minus a transfer code.
 * c->line holds its last line. */
int readReply(FTPCONNECTION *c)
{
    int rc = readLine(c);
    if (rc != kOk)
        return -rc;
    if (c->line_len < 3 || !isdigit(uint8_t(c->line[0])))
        return -kWeirdServerReply;
    const int code = atoi(c->line);
    if (c->line_len > 3 && c->line[3] == '-') {
        do {
            rc = readLine(c);
            if (rc != kOk)
                return -rc;
        } while (!(c->line_len >= 4 && atoi(c->line) == code && c->line[3] == ' '));
    }
    return code;
}

/* Sends one command; the password never reaches the trace. */
bool sendCommand(FTPCONNECTION *c, const char *fmt, ...)
{
    char cmd[600];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(cmd, sizeof cmd - 2, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= int(sizeof cmd) - 2)
        return false;
    if (c->debug_enable)
        ZV_LOG("=> Send header %s", strncmp(cmd, "PASS ", 5) == 0 ? "PASS ****" : cmd);
    memcpy(cmd + n, "\r\n", 2);
    return sendTo(c->ctrl_fd, &c->ctrl_tls, cmd, size_t(n) + 2);
}

/* A command and its reply code, or minus a transfer code. */
int command(FTPCONNECTION *c, const char *fmt, const char *arg)
{
    if (!sendCommand(c, fmt, arg))
        return -kSendError;
    return readReply(c);
}

/* Command text must not carry line ends: a name with CR or LF would
 * smuggle a second command onto the control connection. */
bool safeArgument(const char *s)
{
    return strpbrk(s, "\r\n") == nullptr;
}

/* ---- name resolution ---- */

/* A lookup handed to the resolver. It lives on the heap: when the caller
 * stops waiting, the resolver's late answer frees it. */
struct Lookup {
    osiSemaphore_t *done;
    ip_addr_t addr;
    bool found;
    bool abandoned; /* changed under the TCP/IP core lock */
};

void onResolved(const char *, uint32_t, const ip_addr_t *addrs, void *arg)
{
    auto *l = static_cast<Lookup *>(arg);
    if (l->abandoned) {
        osiSemaphoreDelete(l->done);
        free(l);
        return;
    }
    if (addrs != nullptr && !ip_addr_isany(&addrs[0])) {
        ip_addr_copy(l->addr, addrs[0]);
        l->found = true;
    }
    osiSemaphoreRelease(l->done);
}

/* Resolves `name` through the DNS servers of the session's context. */
int resolve(const FTPCONNECTION *c, const char *name, ip_addr_t *addr)
{
    zv_data_call_info_s info;
    memset(&info, 0, sizeof info);
    const int sim = c->sim_cid >> 5, cid = c->sim_cid & 0x1F;
    int ipVersion = 3;
    if (zv_get_data_call_info(uint8_t(sim), cid, &info) == 0)
        ipVersion = info.ip_version;
    const uint8_t type = ipVersion == 1 ? LWIP_DNS_ADDRTYPE_IPV4 : ipVersion == 2 ? LWIP_DNS_ADDRTYPE_IPV6 : 2;
    auto *l = static_cast<Lookup *>(calloc(1, sizeof(Lookup)));
    if (l == nullptr)
        return kOutOfMemory;
    l->done = osiSemaphoreCreate(1, 0);
    if (l->done == nullptr) {
        free(l);
        return kOutOfMemory;
    }
    ip_addr_t addrs[DNS_MAX_ADDRS];
    memset(addrs, 0, sizeof addrs);
    LOCK_TCPIP_CORE();
    const err_t rc = dns_getallhostbyname_addrtype(DNS_SIMCID(sim, cid), name, nullptr, addrs, onResolved, l, type);
    UNLOCK_TCPIP_CORE();
    if (rc == 1 || rc == ERR_OK) {
        ip_addr_copy(*addr, addrs[0]);
        osiSemaphoreDelete(l->done);
        free(l);
        return kOk;
    }
    if (rc != ERR_INPROGRESS) {
        osiSemaphoreDelete(l->done);
        free(l);
        return kCouldntResolveHost;
    }
    if (!osiSemaphoreTryAcquire(l->done, uint32_t(c->timeout) * 1000u)) {
        LOCK_TCPIP_CORE();
        const bool answered = osiSemaphoreTryAcquire(l->done, 0);
        l->abandoned = !answered;
        UNLOCK_TCPIP_CORE();
        if (!answered) {
            ZV_LOG("name resolution timed out");
            return kCouldntResolveHost; /* freed by the late answer */
        }
    }
    const bool found = l->found;
    if (found)
        ip_addr_copy(*addr, l->addr);
    osiSemaphoreDelete(l->done);
    free(l);
    return found ? kOk : kCouldntResolveHost;
}

/* ---- log-in ---- */

/* Splits "host[:port]" (an IPv6 address in brackets) and resolves it. */
int serverAddress(const FTPCONNECTION *c, ip_addr_t *addr, int *port)
{
    char host[201];
    memcpy(host, c->hostname, sizeof host);
    *port = c->server_port > 0 ? c->server_port : 21;
    char *name = host;
    char *colon = strrchr(host, ':');
    if (host[0] == '[') {
        char *close = strchr(host, ']');
        if (close == nullptr)
            return kCouldntResolveHost;
        *close = '\0';
        name = host + 1;
        colon = close[1] == ':' ? close + 1 : nullptr;
    } else if (colon != nullptr && strchr(host, ':') != colon) {
        colon = nullptr; /* a bare IPv6 address */
    }
    if (colon != nullptr) {
        *colon = '\0';
        const int p = atoi(colon + 1);
        if (p <= 0 || p > 65535)
            return kCouldntResolveHost;
        *port = p;
    }
    if (ipaddr_aton(name, addr))
        return kOk;
    return resolve(c, name, addr);
}

int login(FTPCONNECTION *c)
{
    ip_addr_t addr;
    int port = 0;
    int rc = serverAddress(c, &addr, &port);
    if (rc != kOk)
        return rc;
    const int fd = connectTo(c, &addr, port);
    if (fd < 0)
        return -fd;
    c->ctrl_fd = fd;
    if (c->ssl_enable == 1) { /* implicit: TLS from the first byte */
        rc = startTls(c, fd, &c->ctrl_tls);
        if (rc != kOk)
            return rc;
    }
    int code = readReply(c);
    if (code < 0)
        return -code;
    if (code != 220)
        return kWeirdServerReply;
    if (c->ssl_enable == 2) { /* explicit: TLS asked for, and required */
        code = command(c, "AUTH TLS", nullptr);
        if (code < 0)
            return -code;
        if (code != 234)
            return kUseSslFailed;
        rc = startTls(c, fd, &c->ctrl_tls);
        if (rc != kOk)
            return rc;
    }
    code = command(c, "USER %s", c->username);
    if (code == 331)
        code = command(c, "PASS %s", c->password);
    if (code < 0)
        return -code;
    if (code != 230)
        return kLoginDenied;
    if (c->ssl_enable != 0) { /* data connections secured as well */
        code = command(c, "PBSZ 0", nullptr);
        if (code == 200)
            code = command(c, "PROT P", nullptr);
        if (code < 0)
            return -code;
        if (code != 200)
            return kUseSslFailed;
    }
    code = command(c, "PWD", nullptr);
    if (code < 0)
        return -code;
    return kOk;
}

/* ---- remote paths ---- */

/* The path to ask for. Names are taken relative to the server's starting
 * directory (as in an ftp URL): a name that already begins with that
 * directory loses it, an absolute name is kept, any other is placed under
 * the current directory; the starting directory is then put in front. */
bool remotePath(const FTPCONNECTION *c, const char *name, char *out, size_t cap)
{
    size_t apLen = c->server_ap != nullptr ? strlen(c->server_ap) : 0;
    if (apLen > 0 && c->server_ap[apLen - 1] == '/')
        apLen--;
    char rel[512];
    int n;
    if (apLen > 0 && strncmp(name, c->server_ap, apLen) == 0 && (name[apLen] == '/' || name[apLen] == '\0')) {
        n = snprintf(rel, sizeof rel, "%s", name[apLen] != '\0' ? name + apLen : "/");
    } else if (name[0] == '/') {
        n = snprintf(rel, sizeof rel, "%s", name);
    } else {
        const size_t dl = strlen(c->currentDir);
        const bool slash = dl > 1 && c->currentDir[dl - 1] != '/';
        n = snprintf(rel, sizeof rel, "%s%s%s", c->currentDir, slash ? "/" : "", name);
    }
    if (n <= 0 || size_t(n) >= sizeof rel)
        return false;
    n = snprintf(out, cap, "%.*s%s", int(apLen), apLen > 0 ? c->server_ap : "", rel);
    return n > 0 && size_t(n) < cap;
}

/* ---- the data connection ---- */

bool parsePasv(const char *line, ip_addr_t *addr, int *port)
{
    const char *p = strchr(line + 3, '(');
    if (p == nullptr) {
        p = line + 4;
        while (*p != '\0' && !isdigit(uint8_t(*p)))
            p++;
    } else {
        p++;
    }
    unsigned v[6];
    if (sscanf(p, "%u,%u,%u,%u,%u,%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return false;
    for (unsigned x : v) {
        if (x > 255)
            return false;
    }
    IP_ADDR4(addr, v[0], v[1], v[2], v[3]);
    *port = int(v[4] << 8 | v[5]);
    return *port != 0;
}

bool parseEpsv(const char *line, int *port)
{
    const char *p = strchr(line + 3, '(');
    if (p == nullptr || p[1] == '\0')
        return false;
    const char d = p[1];
    if (p[2] != d || p[3] != d)
        return false;
    char *end = nullptr;
    const long v = strtol(p + 4, &end, 10);
    if (end == nullptr || *end != d || v <= 0 || v > 65535)
        return false;
    *port = int(v);
    return true;
}

/* A transfer starts only while the server still holds the control
 * connection. */
bool controlCheck(FTPCONNECTION *c)
{
    if (controlAlive(c))
        return true;
    ZV_LOG("first socket closed");
    return false;
}

/* Opens a passive data connection; its fd, or minus a transfer code. */
int openData(FTPCONNECTION *c)
{
    if (!controlCheck(c))
        return -kAbortedByCallback;
    if (c->ftp_port == 0) {
        ZV_LOG("active mode is not available; use passive mode");
        return -kCouldntConnect;
    }
    ip_addr_t control;
    if (!peerAddress(c->ctrl_fd, &control))
        return -kCouldntConnect;
    ip_addr_t addr = control;
    int port = 0;
    bool got = false;
    if (c->ipv6_extend) {
        const int code = command(c, "EPSV", nullptr);
        if (code < 0)
            return code;
        got = code == 229 && parseEpsv(c->line, &port);
    }
    if (!got) {
        if (IP_IS_V6(&control))
            return -kWeirdPasvReply;
        const int code = command(c, "PASV", nullptr);
        if (code < 0)
            return code;
        ip_addr_t announced;
        if (code != 227 || !parsePasv(c->line, &announced, &port))
            return -kWeirdPasvReply;
        /* The announced address is taken only when asked for: by default
         * data goes to the server the control connection reached. */
        if (c->skip_pasv_ip == 0)
            addr = announced;
    }
    return connectTo(c, &addr, port);
}

int setType(FTPCONNECTION *c)
{
    const int code = command(c, c->transfer ? "TYPE A" : "TYPE I", nullptr);
    if (code < 0)
        return -code;
    return code == 200 ? kOk : kWeirdServerReply;
}

/* The final reply of a transfer once its data connection has ended. */
int transferEnd(FTPCONNECTION *c, int failed)
{
    const int code = readReply(c);
    if (failed != kOk)
        return failed;
    if (code < 0)
        return -code;
    return (code == 226 || code == 250) ? kOk : kPartialFile;
}

/* The byte count a "150 ... (N bytes)" reply announces, or -1. */
long long announcedSize(const char *line)
{
    const char *p = strrchr(line, '(');
    if (p == nullptr)
        return -1;
    char *end = nullptr;
    const long long v = strtoll(p + 1, &end, 10);
    return (end != p + 1 && strncmp(end, " bytes", 6) == 0) ? v : -1;
}

bool usable(const FTPCONNECTION *c, const char *name)
{
    return c != nullptr && c->ctrl_fd >= 0 && c->currentDir != nullptr && name != nullptr && name[0] != '\0' &&
           safeArgument(name);
}

} // namespace

int mapCode(int code)
{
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

int size(FTPCONNECTION *c, const char *name, double *out)
{
    if (!usable(c, name) || out == nullptr)
        return -1;
    char path[512];
    if (!remotePath(c, name, path, sizeof path))
        return -1;
    int rc = setType(c);
    if (rc != kOk)
        return rc;
    const int code = command(c, "SIZE %s", path);
    if (code < 0)
        return -code;
    if (code == 550)
        return kRemoteFileNotFound;
    if (code != 213)
        return -1;
    char *end = nullptr;
    const double v = strtod(c->line + 4, &end);
    if (end == c->line + 4 || v < 0)
        return -1;
    *out = v;
    return kOk;
}

int get(FTPCONNECTION *c, const char *name, ZORV_FTP_CLIENT_WRITE_CB cb, void *user, long start)
{
    if (!usable(c, name) || cb == nullptr || start < 0)
        return -1;
    if (!controlCheck(c))
        return kAbortedByCallback;
    char path[512];
    if (!remotePath(c, name, path, sizeof path))
        return -1;
    int rc = setType(c);
    if (rc != kOk)
        return rc;
    const int fd = openData(c);
    if (fd < 0)
        return -fd;
    int code = 0;
    if (start > 0) {
        char at[24];
        snprintf(at, sizeof at, "%ld", start);
        code = command(c, "REST %s", at);
        if (code != 350) {
            lwip_close(fd);
            return code < 0 ? -code : kBadDownloadResume;
        }
    }
    code = command(c, "RETR %s", path);
    if (code != 150 && code != 125) {
        lwip_close(fd);
        if (code < 0)
            return -code;
        return code == 550 ? kRemoteFileNotFound : kCouldntRetrFile;
    }
    const long long expected = c->transfer ? -1 : announcedSize(c->line);
    zv_ssl_context_t *tls = nullptr;
    int failed = c->ssl_enable != 0 ? startTls(c, fd, &tls) : kOk;
    char *buf = failed == kOk ? static_cast<char *>(malloc(kDataChunk)) : nullptr;
    if (buf == nullptr) {
        lwip_close(fd);
        return transferEnd(c, failed != kOk ? failed : kOutOfMemory);
    }
    long long got = 0;
    for (;;) {
        const int n = recvFrom(fd, &tls, buf, kDataChunk);
        if (n == 0)
            break;
        if (n < 0) {
            failed = -n;
            break;
        }
        if (cb(buf, 1, size_t(n), user) != size_t(n)) {
            failed = kWriteError;
            break;
        }
        got += n;
    }
    free(buf);
    endTls(&tls);
    lwip_close(fd);
    if (failed == kWriteError)
        sendCommand(c, "ABOR");
    rc = transferEnd(c, failed);
    /* Servers announce either the whole file or what is left of it. */
    if (rc == kOk && expected >= 0 && got != expected && got + start != expected) {
        ZV_LOG("received %d of %d bytes", int(got), int(expected));
        return kPartialFile;
    }
    return rc;
}

int put(FTPCONNECTION *c, const char *name, ZORV_FTP_CLIENT_READ_CB cb, void *user)
{
    if (!usable(c, name) || cb == nullptr)
        return -1;
    if (!controlCheck(c))
        return kAbortedByCallback;
    char path[512];
    if (!remotePath(c, name, path, sizeof path))
        return -1;
    int rc = setType(c);
    if (rc != kOk)
        return rc;
    const int fd = openData(c);
    if (fd < 0)
        return -fd;
    const int code = command(c, "STOR %s", path);
    if (code != 150 && code != 125) {
        lwip_close(fd);
        return code < 0 ? -code : kUploadFailed;
    }
    zv_ssl_context_t *tls = nullptr;
    int failed = c->ssl_enable != 0 ? startTls(c, fd, &tls) : kOk;
    char *buf = failed == kOk ? static_cast<char *>(malloc(kDataChunk)) : nullptr;
    if (buf == nullptr) {
        lwip_close(fd);
        return transferEnd(c, failed != kOk ? failed : kOutOfMemory);
    }
    for (;;) {
        const size_t n = cb(buf, 1, kDataChunk, user);
        if (n == 0)
            break;
        if (n > size_t(kDataChunk)) {
            failed = kReadError;
            break;
        }
        if (!sendTo(fd, &tls, buf, n)) {
            failed = kSendError;
            break;
        }
    }
    free(buf);
    if (failed != kOk) {
        /* A reset, not an orderly end: the server must not keep a file
         * cut short as if it were whole. */
        linger lg{1, 0};
        lwip_setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        if (tls != nullptr)
            zv_ssl_free(&tls);
    }
    endTls(&tls);
    lwip_close(fd);
    rc = transferEnd(c, failed);
    return rc == kPartialFile ? kUploadFailed : rc;
}

} // namespace ftp

extern "C" {

void *zorv_ftp_client_new_c(void)
{
    auto *c = static_cast<FTPCONNECTION *>(calloc(1, sizeof(FTPCONNECTION)));
    if (c == nullptr)
        return nullptr;
    c->ctrl_fd = -1;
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
    const int v = *static_cast<int *>(value);
    ZV_LOG("option %d value %d", option, v);
    switch (option) {
    case ZV_FTP_OPT_DEBUG:
        c->debug_enable = v;
        return 0;
    case ZV_FTP_OPT_SIM_CID:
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
        return 0;
    }
}

int zorv_ftp_client_open_c(void *ctx, const char *username, const char *password, const char *hostname, int hostport)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (c == nullptr || username == nullptr || password == nullptr || hostname == nullptr || c->ctrl_fd >= 0)
        return -1;
    if (!ftp::copyBounded(c->username, sizeof c->username, username) ||
        !ftp::copyBounded(c->password, sizeof c->password, password) ||
        !ftp::copyBounded(c->hostname, sizeof c->hostname, hostname) || !ftp::safeArgument(username) ||
        !ftp::safeArgument(password))
        return -1;
    c->server_port = hostport;
    free(c->last_reply_Dir);
    c->last_reply_Dir = nullptr;
    const int rc = ftp::login(c);
    if (rc == ftp::kOk && c->last_reply_Dir != nullptr) {
        ftp::replaceText(&c->currentDir, "/", 1);
        ftp::replaceText(&c->server_ap, c->last_reply_Dir, strlen(c->last_reply_Dir));
        if (c->currentDir != nullptr && c->server_ap != nullptr) {
            c->status = 3;
            return 0;
        }
    }
    ftp::closeControl(c);
    return rc != ftp::kOk ? rc : -1;
}

int zorv_ftp_client_size_c(void *ctx, const char *filename, double *nSize)
{
    return ftp::size(static_cast<FTPCONNECTION *>(ctx), filename, nSize);
}

int zorv_ftp_client_get_c(void *ctx, const char *remotefile, ZORV_FTP_CLIENT_WRITE_CB write_cb, void *user_data,
                          long start_pos)
{
    return ftp::get(static_cast<FTPCONNECTION *>(ctx), remotefile, write_cb, user_data, start_pos);
}

int zorv_ftp_client_put_c(void *ctx, const char *remotefile, ZORV_FTP_CLIENT_READ_CB read_cb, void *user_data)
{
    return ftp::put(static_cast<FTPCONNECTION *>(ctx), remotefile, read_cb, user_data);
}

int zorv_ftp_client_close_c(void *ctx)
{
    auto *c = static_cast<FTPCONNECTION *>(ctx);
    if (c == nullptr)
        return -1;
    if (c->ctrl_fd >= 0 && ftp::controlAlive(c)) {
        ftp::sendCommand(c, "QUIT");
        ftp::readReply(c);
    }
    ftp::closeControl(c);
    free(c->currentDir);
    free(c->last_reply_Dir);
    free(c->server_ap);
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
