/* NAT64 prefix discovery through the socket layer, for when the IPv6 stack
 * is up: the system resolver of context 1 of SIM 0, or a UDP socket of our
 * own asking the context's DNS64 server for the AAAA record directly. The
 * packet-path variant (dns64_discovery.cpp) serves before that. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('X', 'L', 'D', 'R')

#include <stdlib.h>
#include <string.h>

#include "lwip/arch.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"
#include "net_netdb.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "xlat_internal.h"
#include "zv_xlat.h"

namespace {

constexpr uint16_t kContextSimCid = 1; /* SIM 0 << 8 | cid 1 */
constexpr int kDefaultTimeoutMs = 3000;
constexpr int kAttempts = 3;
constexpr size_t kAnswerBytes = 1024;
constexpr size_t kQueryBytes = 256;
constexpr int kMaxAnswers = 5;

struct Endpoints {
    uint8_t local[16];
    uint8_t server[16];
};

bool contextEndpoints(Endpoints &e)
{
    LOCK_TCPIP_CORE();
    struct netif *n = getGprsNetIf(0, 1);
    const bool ok = n != nullptr && xlat::sourceAddress(n, e.local) && xlat::serverAddress(n, e.server);
    UNLOCK_TCPIP_CORE();
    return ok;
}

sockaddr_in6 socketAddress(const uint8_t addr[16], uint16_t port)
{
    sockaddr_in6 a = {};
    a.sin6_len = sizeof a;
    a.sin6_family = AF_INET6;
    a.sin6_port = lwip_htons(port);
    memcpy(&a.sin6_addr, addr, 16);
    return a;
}

/* Readable within `ms`; a wait cut short by a signal is waited again. */
bool readable(int s, int ms)
{
    for (;;) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(s, &fds);
        struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
        const int n = lwip_select(s + 1, &fds, nullptr, nullptr, &tv);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0;
    }
}

/* One query, up to kAttempts sends: the AAAA answers found, -1 when none came. */
int askServer(int s, const Endpoints &e, const uint8_t *query, size_t queryLen, int timeoutMs)
{
    const sockaddr_in6 server = socketAddress(e.server, 53);
    uint8_t found[kMaxAnswers][16];
    auto *answer = static_cast<uint8_t *>(malloc(kAnswerBytes));
    if (answer == nullptr)
        return -1;
    int result = -1;
    for (int attempt = 0; attempt < kAttempts && result < 0; attempt++) {
        if (lwip_sendto(s, query, queryLen, 0, reinterpret_cast<const sockaddr *>(&server), sizeof server) < 0)
            break;
        const ssize_t got = readable(s, timeoutMs) ? lwip_recv(s, answer, kAnswerBytes, 0) : -1;
        if (got <= 0) {
            OSI_LOGW("%p %d [%s] -- [%d] -- Recv failed\r\n", nullptr, attempt, "dns64", int(got));
            continue;
        }
        /* Someone else's datagram (-1) spends this attempt. */
        result = zv_dns64_parse_answer(answer, size_t(got), query, queryLen, found, kMaxAnswers);
    }
    free(answer);
    return result;
}

} // namespace

extern "C" {

int zv_dns64_ipv4only_arpa_plat(const char *host, uint8_t dest_addr[16])
{
    if (host == nullptr || dest_addr == nullptr)
        return -1;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    struct addrinfo *res = nullptr;
    if (lwip_getaddrinfo(host, nullptr, &hints, &res, kContextSimCid) != 0 || res == nullptr) {
        OSI_LOGW("%p %d unact getaddrinfo", res, kContextSimCid);
        return -1;
    }
    int result = 255;
    if (res->ai_family == AF_INET6 && res->ai_addr != nullptr) {
        memcpy(dest_addr, &reinterpret_cast<const sockaddr_in6 *>(res->ai_addr)->sin6_addr, 16);
        result = 0;
    } else if (res->ai_family == AF_INET) {
        result = 1;
    }
    lwip_freeaddrinfo(res);
    return result;
}

int zv_dns64_socket_gethostbyname(const char *host, void *ipinfo, int timeout)
{
    (void)ipinfo; /* the caller learns only whether the name has AAAA records */
    Endpoints e;
    if (host == nullptr || !contextEndpoints(e))
        return -1;
    uint8_t query[kQueryBytes];
    const size_t queryLen = zv_dns64_pack_query_packet(query, sizeof query, uint16_t(LWIP_RAND()), host);
    if (queryLen == 0)
        return -1;
    const int s = lwip_socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        return -1;
    const sockaddr_in6 local = socketAddress(e.local, 0);
    int found = -1;
    if (lwip_bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0)
        found = askServer(s, e, query, queryLen, timeout < 1 ? kDefaultTimeoutMs : timeout);
    lwip_close(s);
    if (found <= 0) {
        OSI_LOGW("%p %d [%s] -- [%d] -- _ipinfo->size <= 0\r\n", nullptr, found, "dns64", 0);
        return -1;
    }
    return 0;
}

} // extern "C"
