/* lwIP's iperf 2 app behind the core lock. Its entry points call the raw TCP
 * API, which wants the core held, and the application image calls them from
 * its own threads: lwiperf.c is compiled with those entry points renamed
 * (`<name>_unlocked`, see third_party/lwip/LwipSources.cmake) and the real
 * names here make the same calls under the core lock, as every socket call
 * is made in its caller's thread. The lock is recursive, so a report
 * callback (run by the stack with the core held) may start or abort a
 * session too. An address the app would follow blindly (none, or of no
 * family lwIP knows) is refused here: the callers include the image. */
#include "lwip/apps/lwiperf.h"
#include "lwip/tcpip.h"

namespace {

bool knownAddress(const ip_addr_t *addr)
{
    return addr != nullptr && (IP_IS_V4(addr) || IP_IS_V6(addr) || IP_IS_ANY_TYPE_VAL(*addr));
}

} // namespace

extern "C" {

void *lwiperf_start_tcp_server_unlocked(const ip_addr_t *local_addr, u16_t local_port, lwiperf_report_fn report_fn,
                                        void *report_arg);
void *lwiperf_start_tcp_server_default_unlocked(lwiperf_report_fn report_fn, void *report_arg);
void *lwiperf_start_tcp_client_unlocked(const ip_addr_t *remote_addr, u16_t remote_port,
                                        enum lwiperf_client_type type, lwiperf_report_fn report_fn,
                                        void *report_arg);
void *lwiperf_start_tcp_client_default_unlocked(const ip_addr_t *remote_addr, lwiperf_report_fn report_fn,
                                                void *report_arg);
void lwiperf_abort_unlocked(void *lwiperf_session);

void *lwiperf_start_tcp_server(const ip_addr_t *local_addr, u16_t local_port, lwiperf_report_fn report_fn,
                               void *report_arg)
{
    if (!knownAddress(local_addr))
        return nullptr;
    LOCK_TCPIP_CORE();
    void *session = lwiperf_start_tcp_server_unlocked(local_addr, local_port, report_fn, report_arg);
    UNLOCK_TCPIP_CORE();
    return session;
}

void *lwiperf_start_tcp_server_default(lwiperf_report_fn report_fn, void *report_arg)
{
    LOCK_TCPIP_CORE();
    void *session = lwiperf_start_tcp_server_default_unlocked(report_fn, report_arg);
    UNLOCK_TCPIP_CORE();
    return session;
}

void *lwiperf_start_tcp_client(const ip_addr_t *remote_addr, u16_t remote_port, enum lwiperf_client_type type,
                               lwiperf_report_fn report_fn, void *report_arg)
{
    if (!knownAddress(remote_addr))
        return nullptr;
    LOCK_TCPIP_CORE();
    void *session = lwiperf_start_tcp_client_unlocked(remote_addr, remote_port, type, report_fn, report_arg);
    UNLOCK_TCPIP_CORE();
    return session;
}

void *lwiperf_start_tcp_client_default(const ip_addr_t *remote_addr, lwiperf_report_fn report_fn, void *report_arg)
{
    if (!knownAddress(remote_addr))
        return nullptr;
    LOCK_TCPIP_CORE();
    void *session = lwiperf_start_tcp_client_default_unlocked(remote_addr, report_fn, report_arg);
    UNLOCK_TCPIP_CORE();
    return session;
}

void lwiperf_abort(void *lwiperf_session)
{
    LOCK_TCPIP_CORE();
    lwiperf_abort_unlocked(lwiperf_session);
    UNLOCK_TCPIP_CORE();
}

} // extern "C"
