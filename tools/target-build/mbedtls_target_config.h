/* The compile-only chip build reads mbed TLS's headers with Debian's
 * configuration, less the host's POSIX threads (the chip's kernel has
 * none). Included at the end of mbed TLS's config.h. */
#undef MBEDTLS_THREADING_C
#undef MBEDTLS_THREADING_PTHREAD
