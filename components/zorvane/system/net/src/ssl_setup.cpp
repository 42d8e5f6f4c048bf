// The one TLS set-up of every client: a TLS context's peer-facing options
// (protocol versions, peer authentication, the switches that disregard
// verification failures, the server's name) applied to the TLS library's
// records of one connection. The socket API's sessions (and so the HTTP and
// MQTT clients) and the transfer library's TLS back end (FTP) both come
// here, so that a context means the same on every client.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'S', 'L')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mbedtls/platform_util.h"
#include "osi_api.h"
#include "tls_cert_check.h"
#include "vfs.h"
#include "zv_ssl.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

/* The largest certificate or key file read (the record keeps texts of any
 * length; a file beyond this is refused, not cut). */
constexpr ssize_t kMaxCredentialFile = 64 * 1024;
/* Bits 0..19 of the verification flags: the X.509 verification failures. */
constexpr uint32_t kVerifyFailureBits = 0xFFFFF;

/* A whole file read through the file system, NUL-terminated as the
 * library's PEM parser wants; null when missing, empty or too large. */
unsigned char *readCredentialFile(const char *path, size_t *len)
{
    const ssize_t size = vfs_file_size(path);
    if (size <= 0 || size > kMaxCredentialFile)
        return nullptr;
    auto *buf = static_cast<unsigned char *>(malloc(size_t(size) + 1));
    if (buf == nullptr)
        return nullptr;
    if (vfs_file_read(path, buf, size_t(size)) != size) {
        free(buf);
        return nullptr;
    }
    buf[size] = 0;
    *len = size_t(size) + 1;
    return buf;
}

/* Frees a copy that held secrets, wiped first. */
void freeSecret(unsigned char *buf, size_t len)
{
    if (buf == nullptr)
        return;
    mbedtls_platform_zeroize(buf, len);
    free(buf);
}

int parseCertFile(mbedtls_x509_crt *chain, const char *path)
{
    size_t len = 0;
    unsigned char *buf = readCredentialFile(path, &len);
    if (buf == nullptr)
        return MBEDTLS_ERR_X509_FILE_IO_ERROR;
    const int ret = mbedtls_x509_crt_parse(chain, buf, len);
    free(buf);
    return ret;
}

int parseCertText(mbedtls_x509_crt *chain, const char *text)
{
    return mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char *>(text), strlen(text) + 1);
}

int parseKey(mbedtls_pk_context *key, const char *pathOrText, bool isText, const char *pwd)
{
    const auto *p = reinterpret_cast<const unsigned char *>(pwd);
    const size_t plen = pwd != nullptr ? strlen(pwd) : 0;
    if (isText)
        return mbedtls_pk_parse_key(key, reinterpret_cast<const unsigned char *>(pathOrText), strlen(pathOrText) + 1,
                                    p, plen);
    size_t len = 0;
    unsigned char *buf = readCredentialFile(pathOrText, &len);
    if (buf == nullptr)
        return MBEDTLS_ERR_PK_FILE_IO_ERROR;
    const int ret = mbedtls_pk_parse_key(key, buf, len, p, plen);
    freeSecret(buf, len);
    return ret;
}

/* TLS 1.0 and 1.1 are offered only to a context that asks for exactly that
 * version; "any version" starts at TLS 1.2, so that a man in the middle
 * cannot talk a connection down to a broken protocol. */
int setVersions(mbedtls_ssl_config *conf, const zv_ssl_config *c, bool datagram)
{
    int min = 0, max = 0;
    if (datagram) {
        if (c->dtls_version != 0 && c->dtls_version != 1)
            return ZV_SSL_SETUP_BAD_VERSION;
        min = max = c->dtls_version == 0 ? MBEDTLS_SSL_MINOR_VERSION_2 : MBEDTLS_SSL_MINOR_VERSION_3;
    } else if (c->ssl_version >= 0 && c->ssl_version <= 3) {
        min = max = c->ssl_version;
    } else if (c->ssl_version == 4) {
        min = MBEDTLS_SSL_MINOR_VERSION_3;
        max = MBEDTLS_SSL_MINOR_VERSION_3;
    } else {
        ZV_LOG("TLS version setting %d unknown", c->ssl_version);
        return ZV_SSL_SETUP_BAD_VERSION;
    }
    mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, min);
    mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, max);
    return ZV_SSL_SETUP_OK;
}

/* The trusted CAs: every CA file, then CA texts while fewer than ten are
 * loaded. A verifying context that trusts nothing is refused here rather
 * than left to the switches that disregard an untrusted chain. */
int loadCaChain(const zv_ssl_config *c, const zv_ssl_records_t *r)
{
    int loaded = 0;
    for (int i = 0; i < ZV_SSL_CA_MAX; i++) {
        if (c->ca_cert_path[i] == nullptr)
            continue;
        if (parseCertFile(r->ca_cert, c->ca_cert_path[i]) != 0) {
            ZV_LOG("x509 pasre failed");
            return ZV_SSL_SETUP_BAD_CA;
        }
        loaded++;
    }
    for (int i = 0; i < ZV_SSL_CA_MAX && loaded < ZV_SSL_CA_MAX; i++) {
        if (c->ca_cert_buffer[i] == nullptr)
            continue;
        const int ret = parseCertText(r->ca_cert, c->ca_cert_buffer[i]);
        if (ret != 0) {
            ZV_LOG("x509 pasre failed,ret:(-0x%04x)", unsigned(-ret));
            return ZV_SSL_SETUP_BAD_CA;
        }
        loaded++;
    }
    if (loaded == 0) {
        ZV_LOG("no CA certificate for a verifying context");
        return ZV_SSL_SETUP_NO_CA;
    }
    mbedtls_ssl_conf_ca_chain(r->conf, r->ca_cert, nullptr);
    return ZV_SSL_SETUP_OK;
}

int loadOwnCert(const zv_ssl_config *c, const zv_ssl_records_t *r)
{
    if (c->own_cert_path == nullptr || c->own_key_path == nullptr) {
        ZV_LOG("client certificate or key missing");
        return ZV_SSL_SETUP_NO_OWN_CERT;
    }
    const bool texts = c->client_cert_type;
    int ret = texts ? parseCertText(r->own_cert, c->own_cert_path) : parseCertFile(r->own_cert, c->own_cert_path);
    if (ret != 0) {
        ZV_LOG("client cert parse failed -0x%04x", unsigned(-ret));
        return ZV_SSL_SETUP_BAD_OWN_CERT;
    }
    ret = parseKey(r->own_key, c->own_key_path, texts, c->own_key_pwd);
    if (ret != 0) {
        ZV_LOG("client key parse failed -0x%04x", unsigned(-ret));
        return ZV_SSL_SETUP_BAD_OWN_CERT;
    }
    return mbedtls_ssl_conf_own_cert(r->conf, r->own_cert, r->own_key) == 0 ? ZV_SSL_SETUP_OK
                                                                             : ZV_SSL_SETUP_BAD_OWN_CERT;
}

/* Pre-shared keys replace certificates, they do not verify one: the mode
 * loads no CA, and a server that answers with a certificate suite instead
 * meets "verification required" with nothing trusted, so it is refused.
 * Without a key the library takes, the mode is refused at set-up: the
 * connection would otherwise go on with certificate suites alone, which a
 * context that disregards an untrusted chain would accept from anyone. */
int setPreSharedKey(const zv_ssl_config *c, mbedtls_ssl_config *conf)
{
    mbedtls_ssl_conf_authmode(conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    if (c->psk_key == nullptr || c->psk_identity == nullptr) {
        ZV_LOG("pre-shared key mode without key or identity");
        return ZV_SSL_SETUP_NO_PSK;
    }
    const int ret = mbedtls_ssl_conf_psk(conf, reinterpret_cast<const unsigned char *>(c->psk_key),
                                         strlen(c->psk_key), reinterpret_cast<const unsigned char *>(c->psk_identity),
                                         strlen(c->psk_identity));
    if (ret != 0) {
        ZV_LOG("psk config refused -0x%04x", unsigned(-ret));
        return ZV_SSL_SETUP_NO_PSK;
    }
    return ZV_SSL_SETUP_OK;
}

int setAuthentication(const zv_ssl_config *c, const zv_ssl_records_t *r)
{
    switch (c->auth_mode) {
    case 0:
        mbedtls_ssl_conf_authmode(r->conf, MBEDTLS_SSL_VERIFY_NONE);
        return ZV_SSL_SETUP_OK;
    case 1:
    case 2: {
        mbedtls_ssl_conf_authmode(r->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        const int rc = loadCaChain(c, r);
        if (rc != ZV_SSL_SETUP_OK || c->auth_mode == 1)
            return rc;
        return loadOwnCert(c, r);
    }
    case 3:
        return setPreSharedKey(c, r->conf);
    default:
        return ZV_SSL_SETUP_BAD_MODE;
    }
}

int applyContextLocked(const zv_ssl_config *conf, const zv_ssl_records_t *records)
{
    int rc = setVersions(records->conf, conf, records->datagram != 0);
    if (rc == ZV_SSL_SETUP_OK)
        rc = setAuthentication(conf, records);
    if (rc != ZV_SSL_SETUP_OK)
        return rc;
    /* A pre-shared key context trusts no certificate, so there is no
     * verification failure of one to disregard: its switches would only let
     * a certificate server in. */
    if (conf->auth_mode == 3)
        return ZV_SSL_SETUP_OK;
    if (conf->ignore_invalid_certsign != 0)
        ZV_LOG("TLS context accepts a failed chain verification");
    zorv_mbedtls_ssl_set_ignore_cert_flag(records->conf, uint32_t(conf->ignore_invalid_certsign));
    if (conf->ignore_certitem != 0)
        ZV_LOG("TLS context disregards verification failures 0x%x", unsigned(conf->ignore_certitem));
    mbedtls_ssl_conf_verify(records->conf, zv_ssl_ignore_ca_check_item, const_cast<zv_ssl_config *>(conf));
    return ZV_SSL_SETUP_OK;
}

} // namespace

extern "C" {

bool zv_ssl_conf_verifies(const zv_ssl_config *conf)
{
    return conf != nullptr && (conf->auth_mode == 1 || conf->auth_mode == 2);
}

/* The context's texts (paths, PEM texts, the pre-shared key) are read under
 * the contexts' lock: an option call on another thread would free them. */
int zv_ssl_apply_context(const zv_ssl_config *conf, const zv_ssl_records_t *records)
{
    if (conf == nullptr || records == nullptr || records->conf == nullptr || records->ca_cert == nullptr ||
        records->own_cert == nullptr || records->own_key == nullptr)
        return ZV_SSL_SETUP_BAD_MODE;
    zv_ssl_conf_lock();
    const int rc = applyContextLocked(conf, records);
    zv_ssl_conf_unlock();
    return rc;
}

/* The library's one host name is both the name sent and the name the
 * certificate is checked against: a verifying context keeps it even with
 * the name indication switched off, so that the check stays. A name the
 * library does not take leaves it with none, never with an older one. */
int zv_ssl_apply_hostname(const zv_ssl_config *conf, mbedtls_ssl_context *ssl, const char *hostname)
{
    if (conf == nullptr || ssl == nullptr)
        return ZV_SSL_SETUP_BAD_MODE;
    if (!zv_ssl_conf_verifies(conf) && conf->sni_enable != 1) {
        mbedtls_ssl_set_hostname(ssl, nullptr);
        return ZV_SSL_SETUP_NAME_UNUSED;
    }
    if (hostname != nullptr && mbedtls_ssl_set_hostname(ssl, hostname) == 0)
        return ZV_SSL_SETUP_OK;
    ZV_LOG("host name not taken by the TLS library");
    mbedtls_ssl_set_hostname(ssl, nullptr);
    return ZV_SSL_SETUP_NO_NAME;
}

bool zv_ssl_hostname_missing(const zv_ssl_config *conf, const mbedtls_ssl_context *ssl)
{
    return zv_ssl_conf_verifies(conf) && ssl->hostname == nullptr;
}

int zv_ssl_ignore_ca_check_item(void *data, mbedtls_x509_crt *crt, int depth, uint32_t *flags)
{
    const auto *c = static_cast<const zv_ssl_config *>(data);
    char info[256];
    if (mbedtls_x509_crt_info(info, sizeof info, "", crt) < 0)
        info[0] = 0;
    ZV_LOG("verify depth %d: %s", depth, info);
    const uint32_t mask = c != nullptr ? c->ignore_certitem & kVerifyFailureBits : 0;
    const uint32_t ignored = *flags & mask;
    if (ignored == 0)
        return 0;
    *flags &= ~mask;
    char left[128];
    if (*flags == 0 || mbedtls_x509_crt_verify_info(left, sizeof left, "", *flags) < 0)
        snprintf(left, sizeof left, "none");
    ZV_LOG("verify failures 0x%x disregarded, remaining: %s", unsigned(ignored), left);
    return 0;
}

} // extern "C"
