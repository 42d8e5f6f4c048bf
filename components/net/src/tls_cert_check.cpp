/* The certificate-check setting (tls_cert_check.h). Debian's mbed TLS is
 * used as built, so the setting cannot be a member of its configuration
 * record: it is the record's authentication mode. "Optional" makes the
 * library accept a failed verification (and a missing CA chain) while it
 * still records the failure in the session's verification result, which is
 * exactly what the setting asks for; nothing is kept aside that could
 * outlive the record. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'T', 'L', 'S')

#include "tls_cert_check.h"

#include "osi_api.h"

extern "C" void zorv_mbedtls_ssl_set_ignore_cert_flag(mbedtls_ssl_config *conf, uint32_t ignore_cert_flag)
{
    if (conf == nullptr || ignore_cert_flag != 1)
        return;
    OSI_LOGW("tls: peer certificate failures accepted for this connection");
    mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_OPTIONAL);
}
