/* The TLS tests' look inside the session cache's two sides, for a test that
 * makes a save and an offer on one context meet at their worst moment:
 *
 * - the save: a test program linked with session_cache_hooks.cpp and the
 *   linker option -Wl,--wrap=mbedtls_ssl_get_session (see the component's
 *   CMakeLists) calls the hook set by onNextSessionSave (once, on the thread
 *   that set it) when a finished handshake's session is about to be taken
 *   out of the connection for the cache, before anything of the cache is
 *   touched;
 * - the offer: the program defines the library's certificate parse
 *   (mbedtls_x509_crt_parse_der), which the library's own session copy
 *   calls through the dynamic linker, and passes every call on to the
 *   library's; the hook set by onNextPeerCertCopy runs (once, on the thread
 *   that set it) with the stored certificate the copy is about to parse,
 *   while the copy is half done.
 *
 * Each hook runs on its thread in the middle of the call; it may sleep to
 * let the other thread run. */
#ifndef SESSION_CACHE_HOOKS_H
#define SESSION_CACHE_HOOKS_H

#include <stddef.h>

namespace tlstest {

using SessionSaveHook = void (*)(void *arg);
using PeerCertCopyHook = void (*)(const unsigned char *der, size_t len, void *arg);

/* Armed for the calling thread's next save (or copy); null disarms. */
void onNextSessionSave(SessionSaveHook hook, void *arg);
void onNextPeerCertCopy(PeerCertCopyHook hook, void *arg);

/* Whether the program's certificate parse is the one the library calls
 * (false: the dynamic linker did not take the program's, and the copy hook
 * can never run). */
bool peerCertCopyHookable();

} // namespace tlstest

#endif
