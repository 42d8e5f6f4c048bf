// The TLS library's host-name call as the tests see it (hostname_refusal.h).
#include "hostname_refusal.h"

#include <atomic>

#include "mbedtls/ssl.h"

namespace tlstest {
namespace {
std::atomic<bool> gRefuse{false};
std::atomic<int> gRefused{0};
} // namespace

void refuseHostNames(bool on) { gRefuse = on; }

int hostNamesRefused() { return gRefused; }

} // namespace tlstest

extern "C" int __real_mbedtls_ssl_set_hostname(mbedtls_ssl_context *ssl, const char *hostname);

/* A refused name leaves the record unchanged, as the library's own length
 * check does. */
extern "C" int __wrap_mbedtls_ssl_set_hostname(mbedtls_ssl_context *ssl, const char *hostname)
{
    if (hostname != nullptr && tlstest::gRefuse) {
        tlstest::gRefused++;
        return MBEDTLS_ERR_SSL_ALLOC_FAILED;
    }
    return __real_mbedtls_ssl_set_hostname(ssl, hostname);
}
