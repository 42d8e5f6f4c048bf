// The network clients' shared connection steps (see zv_client_conn.h).
#include "zv_client_conn.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "zv_datacall.h"
#include "zv_datacall_addr.h"

namespace clientconn {

namespace {

/* The resolver's address type for a context of IP version 1 (IPv4), 2
 * (IPv6) or both (anything else, and an unknown context). */
uint8_t addressTypeOf(int sim, int cid)
{
    zv_data_call_info_s info;
    memset(&info, 0, sizeof info);
    int ipVersion = 3;
    if (zv_get_data_call_info(uint8_t(sim), cid, &info) == 0)
        ipVersion = info.ip_version;
    return ipVersion == 1 ? LWIP_DNS_ADDRTYPE_IPV4 : ipVersion == 2 ? LWIP_DNS_ADDRTYPE_IPV6 : 2;
}

} // namespace

bool post(WhenFull whenFull, osiThread_t *thread, uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3)
{
    if (thread == nullptr)
        return false;
    osiEvent_t ev = {};
    ev.id = id;
    ev.param1 = p1;
    ev.param2 = p2;
    ev.param3 = p3;
    return whenFull == WhenFull::Wait ? osiEventSend(thread, &ev) : osiEventTrySend(thread, &ev, 0);
}

bool listenToDataCalls()
{
    return zv_datacall_register_cb(255, 255, zv_datacall_tcpip_app_cb, osiThreadCurrent()) == 0;
}

bool contextDown(int sim, int cid)
{
    zv_data_call_info_s info;
    memset(&info, 0, sizeof info);
    return zv_get_data_call_info(uint8_t(sim), cid, &info) == 0 && !info.v4.state && !info.v6.state;
}

Resolve resolve(int sim, int cid, const char *host, dns_found_callback found, void *arg, ip_addr_t *addr)
{
    const uint8_t type = addressTypeOf(sim, cid);
    ip_addr_t addrs[DNS_MAX_ADDRS];
    memset(addrs, 0, sizeof addrs);
    uint32_t ttl = 0;
    LOCK_TCPIP_CORE();
    const err_t rc = dns_getallhostbyname_addrtype(DNS_SIMCID(sim, cid), host, &ttl, addrs, found, arg, type);
    UNLOCK_TCPIP_CORE();
    if (rc == 1 || rc == ERR_OK) {
        ip_addr_copy(*addr, addrs[0]);
        return Resolve::Found;
    }
    return rc == ERR_INPROGRESS ? Resolve::Pending : Resolve::Failed;
}

void postAnswer(WhenFull whenFull, osiThread_t *thread, uint32_t id, void *arg, const ip_addr_t *ipaddrs)
{
    /* `arg` carries the client's id, not its record: the record may be gone
     * by the time the answer comes. */
    ip_addr_t *copy = nullptr;
    if (ipaddrs != nullptr && !ip_addr_isany(&ipaddrs[0])) {
        copy = static_cast<ip_addr_t *>(malloc(sizeof(ip_addr_t)));
        if (copy != nullptr)
            ip_addr_copy(*copy, ipaddrs[0]);
    }
    if (!post(whenFull, thread, id, uint32_t(uintptr_t(arg)), uint32_t(uintptr_t(copy))))
        free(copy);
}

Open open(const OpenRequest &r, int *slot)
{
    const bool v6 = IP_IS_V6(r.remote);
    const int sock = zv_socket_create(r.cid, r.sim, v6 ? AF_INET6 : AF_INET, r.type, 0);
    if (sock == 0)
        return Open::NoSocket;
    if (r.reuse_address) {
        int on = 1;
        zv_socket_set_opt(sock, ZV_SOCKET_OPT_REUSEADDR, &on);
    }
    char local[IPADDR_STRLEN_MAX + 1];
    if (!zv_data_call_local_addr_text(uint8_t(r.sim), r.cid, v6, local, sizeof local)) {
        zv_socket_close(sock);
        return Open::NoLocalAddress;
    }
    if (zv_socket_bind(sock, local, 0) != 0) {
        zv_socket_close(sock);
        return Open::NotBound;
    }
    *slot = sock;
    if (zv_socket_select(sock, r.watch_mask, r.watch) != 0) {
        closeSocket(slot);
        return Open::NotBound;
    }
    char remote[IPADDR_STRLEN_MAX + 1];
    ipaddr_ntoa_r(r.remote, remote, sizeof remote);
    const int rc = zv_socket_connect(sock, remote, r.port);
    if (rc == 0)
        return Open::Connected;
    if (r.may_wait && zv_socket_get_last_errno(sock) == ZV_SOCKET_ERR_WOULDBLOCK)
        return Open::Connecting;
    closeSocket(slot);
    return Open::NotConnected;
}

void closeSocket(int *slot)
{
    if (*slot != 0)
        zv_socket_close(*slot);
    *slot = 0;
}

Handshake handshakeStep(ssl_session_handle *session, int ctx, const char *host, int sock,
                        zv_ssl_handshake_timeout_cb timeLimit, void *arg, int *rc)
{
    if (*session == 0) {
        /* The time-limit callback goes through the shared context into the
         * session the open makes: both under the contexts' lock, so that a
         * client on another thread setting its own callback meanwhile cannot
         * give this session its callback and argument.
         * This takes the contexts' lock before the new session's own lock
         * (the open sets the session up under it), the opposite of the
         * order zv_ssl.h sets. It is safe only because no other thread uses
         * that session yet: the open makes it here, on this thread, and its
         * handle goes to nobody before the open returns. Never lock a
         * session other threads may use while holding the contexts' lock. */
        zv_ssl_conf_lock();
        zorv_ssl_ctx_set_negotiation_timeout_cb(ctx, timeLimit, arg);
        const int opened = zorv_ssl_open(ctx, session);
        zv_ssl_conf_unlock();
        if (opened != 0)
            return Handshake::NoSession;
        zorv_ssl_set_hostname(session, host);
        zorv_ssl_set_socket_hndl(session, sock);
    }
    *rc = zorv_ssl_connect(session);
    if (*rc == ZV_SSL_ERR_WANT_READ)
        return Handshake::Pending;
    if (*rc == ZV_SSL_ERR_WANT_WRITE) {
        zv_socket_add_monitor_ex(sock, 2);
        return Handshake::Pending;
    }
    return *rc == 0 ? Handshake::Done : Handshake::Failed;
}

void closeNotice(ssl_session_handle *session)
{
    if (*session != 0)
        zorv_ssl_close(session);
}

void releaseSession(ssl_session_handle *session)
{
    if (*session != 0)
        zorv_ssl_free(session);
    *session = 0;
}

Read read(ssl_session_handle *session, int sock, void *buffer, int want, int *n)
{
    if (*session != 0) {
        *n = zorv_ssl_read(session, buffer, want);
        if (*n == ZV_SSL_ERR_WANT_READ || *n == ZV_SSL_ERR_WANT_WRITE)
            return Read::WouldBlock;
        if (*n == ZV_SSL_ERR_PEER_CLOSED || *n == 0)
            return Read::Ended;
        return *n < 0 ? Read::Error : Read::Data;
    }
    *n = zv_socket_read(sock, buffer, want);
    if (*n == 0)
        return Read::Ended;
    if (*n < 0)
        return zv_socket_get_last_errno(sock) == ZV_SOCKET_ERR_WOULDBLOCK ? Read::WouldBlock : Read::Error;
    return Read::Data;
}

int write(ssl_session_handle *session, int sock, const void *data, int len)
{
    if (*session != 0)
        return zorv_ssl_write(session, data, len);
    return zv_socket_send(sock, data, len);
}

} // namespace clientconn
