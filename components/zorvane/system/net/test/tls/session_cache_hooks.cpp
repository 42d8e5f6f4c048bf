// The session cache's two sides as the tests see them (session_cache_hooks.h).
#include "session_cache_hooks.h"

#include <dlfcn.h>

#include <atomic>

#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "osi_api.h"
#include "sim_harness.h"

namespace tlstest {
namespace {

template <typename Hook>
struct Armed {
    std::atomic<Hook> hook{nullptr};
    std::atomic<void *> arg{nullptr};
    std::atomic<osiThread_t *> thread{nullptr};

    void arm(Hook h, void *a)
    {
        hook = nullptr;
        arg = a;
        thread = osiThreadCurrent();
        hook = h;
    }

    /* The hook, taken (once) when the calling thread armed it. */
    Hook take(void **a)
    {
        Hook h = hook.load();
        if (h == nullptr || thread.load() != osiThreadCurrent() || !hook.compare_exchange_strong(h, nullptr))
            return nullptr;
        *a = arg;
        return h;
    }
};

Armed<SessionSaveHook> gSave;
Armed<PeerCertCopyHook> gCopy;
std::atomic<int> gParseCalls{0};

using Parse = int (*)(mbedtls_x509_crt *, const unsigned char *, size_t);

Parse libraryParse()
{
    /* Looked up once, on the host's heap (the first call may come from a
     * firmware thread). */
    static const Parse real = [] {
        sim::HostAllocScope host;
        return reinterpret_cast<Parse>(dlsym(RTLD_NEXT, "mbedtls_x509_crt_parse_der"));
    }();
    return real;
}

} // namespace

void onNextSessionSave(SessionSaveHook hook, void *arg) { gSave.arm(hook, arg); }

void onNextPeerCertCopy(PeerCertCopyHook hook, void *arg) { gCopy.arm(hook, arg); }

bool peerCertCopyHookable()
{
    /* The library's own parse of a certificate chain comes through here. */
    const int before = gParseCalls;
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    const char pem[] = "-----BEGIN CERTIFICATE-----\nMA==\n-----END CERTIFICATE-----\n";
    mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(pem), sizeof pem);
    mbedtls_x509_crt_free(&crt);
    return libraryParse() != nullptr && gParseCalls != before;
}

} // namespace tlstest

extern "C" int __real_mbedtls_ssl_get_session(const mbedtls_ssl_context *ssl, mbedtls_ssl_session *session);

extern "C" int __wrap_mbedtls_ssl_get_session(const mbedtls_ssl_context *ssl, mbedtls_ssl_session *session)
{
    void *arg = nullptr;
    if (const tlstest::SessionSaveHook hook = tlstest::gSave.take(&arg))
        hook(arg);
    return __real_mbedtls_ssl_get_session(ssl, session);
}

/* The library's session copy (mbedtls_ssl_set_session) parses the stored
 * peer certificate again through this symbol, and the dynamic linker gives
 * the library the program's definition. */
extern "C" int mbedtls_x509_crt_parse_der(mbedtls_x509_crt *chain, const unsigned char *buf, size_t buflen)
{
    tlstest::gParseCalls++;
    void *arg = nullptr;
    if (const tlstest::PeerCertCopyHook hook = tlstest::gCopy.take(&arg))
        hook(buf, buflen, arg);
    const tlstest::Parse real = tlstest::libraryParse();
    return real != nullptr ? real(chain, buf, buflen) : MBEDTLS_ERR_X509_FEATURE_UNAVAILABLE;
}
