/* The TLS contexts' certificate-check setting: a context may let its
 * connections go on when the peer's certificate chain fails verification.
 * Off by default; the verification result stays readable after the
 * handshake (mbedtls_ssl_get_verify_result) either way. */
#ifndef TLS_CERT_CHECK_H
#define TLS_CERT_CHECK_H

#include <stdint.h>

#include "mbedtls/ssl.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* 1: a failed chain verification (untrusted, expired, no CA chain at all)
 * is accepted and the handshake continues; any other value leaves the
 * configuration's own authentication mode. Called for every connection
 * set up, before the verification callback is installed. */
void zorv_mbedtls_ssl_set_ignore_cert_flag(mbedtls_ssl_config *conf, uint32_t ignore_cert_flag);

OSI_EXTERN_C_END

#endif
