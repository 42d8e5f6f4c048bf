/* The TLS tests' way to have the TLS library refuse the server's name, as
 * it does when it runs out of memory, without exhausting the heap: a test
 * program linked with hostname_refusal.cpp and the linker option
 * -Wl,--wrap=mbedtls_ssl_set_hostname (see the components' CMakeLists)
 * passes every name on to the library, except while refusal is on. */
#ifndef HOSTNAME_REFUSAL_H
#define HOSTNAME_REFUSAL_H

namespace tlstest {

void refuseHostNames(bool on);

/* Names refused since the program started. */
int hostNamesRefused();

} // namespace tlstest

#endif
