// The TLS library's pre-shared key call as the tests see it (psk_config_hook.h).
#include "psk_config_hook.h"

#include <atomic>

#include "mbedtls/ssl.h"

namespace tlstest {
namespace {
std::atomic<PskHook> gHook{nullptr};
std::atomic<void *> gArg{nullptr};
} // namespace

void onNextPskConfigured(PskHook hook, void *arg)
{
    // The argument goes in before the hook, so a set-up on another thread that picks up the new
    // hook also finds the argument that belongs to it.
    gArg = arg;
    gHook = hook;
}

} // namespace tlstest

extern "C" int __real_mbedtls_ssl_conf_psk(mbedtls_ssl_config *conf, const unsigned char *psk, size_t psk_len,
                                           const unsigned char *psk_identity, size_t psk_identity_len);

extern "C" int __wrap_mbedtls_ssl_conf_psk(mbedtls_ssl_config *conf, const unsigned char *psk, size_t psk_len,
                                           const unsigned char *psk_identity, size_t psk_identity_len)
{
    // Reading and clearing are one atomic step, so two set-ups at the same time cannot both get
    // the hook.
    const tlstest::PskHook hook = tlstest::gHook.exchange(nullptr);
    if (hook != nullptr)
        hook(psk, psk_len, tlstest::gArg);
    return __real_mbedtls_ssl_conf_psk(conf, psk, psk_len, psk_identity, psk_identity_len);
}
