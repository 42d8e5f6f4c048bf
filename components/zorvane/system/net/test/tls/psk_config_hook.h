/* The TLS tests' look inside a connection's set-up: a test program linked
 * with psk_config_hook.cpp and the linker option
 * -Wl,--wrap=mbedtls_ssl_conf_psk (see the component's CMakeLists) passes
 * every pre-shared key on to the library, after calling the hook set here
 * (once) with the key the set-up is about to hand over. The hook runs on the
 * set-up's thread, in the middle of the set-up. */
#ifndef PSK_CONFIG_HOOK_H
#define PSK_CONFIG_HOOK_H

#include <stddef.h>

namespace tlstest {

using PskHook = void (*)(const unsigned char *key, size_t len, void *arg);

/* Armed for the next pre-shared key configured; null disarms. */
void onNextPskConfigured(PskHook hook, void *arg);

} // namespace tlstest

#endif
