// The six TLS contexts: option sets kept for the system's life, set by the
// open API's callers before a request starts and read by each session that
// opens over them. Option calls (sets, reads and resets), set-ups and the
// sessions' use of a context's session cache share one lock (zv_ssl.h), so
// that a change made while a connection starts waits for its set-up.
// A change of an option that shapes the handshake or the check of the
// server empties the context's session cache: resuming skips the check, so
// a session made under the old options must not stand for the new ones.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'S', 'L')

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "zv_ssl.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kOk = 0, kParam = -3, kNoMem = -4;
constexpr int kDefaultCipherList = 0xFFFF;
constexpr int kDtlsBufferSize = 1460;
constexpr uint32_t kExpiredFlag = 0x1; // the library's certificate-expired flag

/* The contexts live on the heap (the chip's static RAM window is nearly
 * full), made at the first use with their defaults, together with their
 * lock. */
zv_ssl_config *ssl_cfg_list;
osiMutex_t *ssl_cfg_lock;

/* The last options serial handed out (zv_ssl_config.options_serial), under
 * the contexts' lock; one count for every record, so that no record ever
 * returns to a serial it had before, not even after a reset. */
uint32_t last_options_serial;

/* A fresh context's options; owns nothing. */
void setDefaults(zv_ssl_config *conf)
{
    memset(conf, 0, sizeof *conf);
    conf->ssl_version = 4;
    conf->auth_mode = 1;
    conf->ssl_negotiate_timeout = 300;
    conf->ssl_session_cache.session_cache_enable = 1;
    mbedtls_ssl_session_init(&conf->ssl_session_cache.ssl_session);
}

/* Whether `conf` is one of the six contexts (not a record of a caller's
 * own). */
bool isContext(const zv_ssl_config *conf)
{
    const auto at = uintptr_t(conf), first = uintptr_t(ssl_cfg_list);
    return ssl_cfg_list != nullptr && at >= first && at < first + ZV_SSL_CTX_NUM * sizeof(zv_ssl_config);
}

zv_ssl_config *contexts()
{
    if (ssl_cfg_list != nullptr)
        return ssl_cfg_list;
    auto *fresh = static_cast<zv_ssl_config *>(calloc(ZV_SSL_CTX_NUM, sizeof(zv_ssl_config)));
    osiMutex_t *lock = fresh != nullptr ? osiMutexCreate() : nullptr;
    if (lock == nullptr) {
        free(fresh);
        return nullptr;
    }
    /* Nobody else sees them yet: no lock (which would make them again). */
    for (int i = 0; i < ZV_SSL_CTX_NUM; i++)
        setDefaults(&fresh[i]);
    const uint32_t critical = osiEnterCritical();
    if (ssl_cfg_list == nullptr) {
        ssl_cfg_list = fresh;
        ssl_cfg_lock = lock;
        fresh = nullptr;
        lock = nullptr;
    }
    osiExitCritical(critical);
    /* Another thread made them first. */
    free(fresh);
    if (lock != nullptr)
        osiMutexDelete(lock);
    return ssl_cfg_list;
}

using zvssl::ContextsLocked;

char *copyText(const char *s)
{
    const size_t n = strlen(s) + 1;
    auto *c = static_cast<char *>(malloc(n));
    if (c != nullptr)
        memcpy(c, s, n);
    return c;
}

/* Replaces the owned copy `*slot` by a copy of `value` (null clears it);
 * the very pointer already stored is kept. False when the copy failed: the
 * slot is then cleared. */
bool replaceText(char **slot, const char *value)
{
    if (value == *slot)
        return true;
    free(*slot);
    *slot = nullptr;
    if (value == nullptr)
        return true;
    *slot = copyText(value);
    return *slot != nullptr;
}

void freeList(char **list)
{
    for (int i = 0; i < ZV_SSL_CA_MAX; i++) {
        free(list[i]);
        list[i] = nullptr;
    }
}

/* Replaces the stored entries by copies of the first min(depth, 10); a null
 * entry stays null. The copies are made before the old entries are freed: a
 * caller may hand back the very list that zv_ssl_conf_get gave it. Out of
 * memory clears the whole option. */
int setList(char **list, char **given, int depth, bool logEntries)
{
    char *copies[ZV_SSL_CA_MAX] = {};
    const int n = depth < ZV_SSL_CA_MAX ? depth : ZV_SSL_CA_MAX;
    ZV_LOG("depth: %d", depth);
    for (int i = 0; i < n; i++) {
        if (given[i] == nullptr)
            continue;
        copies[i] = copyText(given[i]);
        if (copies[i] == nullptr) {
            freeList(copies);
            freeList(list);
            return kNoMem;
        }
    }
    freeList(list);
    for (int i = 0; i < ZV_SSL_CA_MAX; i++) {
        list[i] = copies[i];
        if (logEntries && list[i] != nullptr)
            ZV_LOG("ca_cert_path[%d]: %s", i, list[i]);
    }
    return kOk;
}

int getList(char **list, char **out, int *count)
{
    if (out == nullptr || count == nullptr)
        return kParam;
    int n = 0;
    for (int i = 0; i < ZV_SSL_CA_MAX; i++) {
        if (list[i] != nullptr)
            out[n++] = list[i];
    }
    *count = n;
    return kOk;
}

/* Options 6 and 16: the three strings in turn; a failed copy stops there,
 * leaving the rest of the call's strings as they were. */
int setOwnCert(zv_ssl_config *conf, const char *cert, const char *key, const char *pwd, bool texts)
{
    if (!replaceText(&conf->own_cert_path, cert) || !replaceText(&conf->own_key_path, key) ||
        !replaceText(&conf->own_key_pwd, pwd))
        return kNoMem;
    conf->client_cert_type = texts;
    return kOk;
}

/* Empties the context's session cache (its switch stays as it is). */
void forgetCachedSession(zv_ssl_config *conf)
{
    zv_ssl_session &cache = conf->ssl_session_cache;
    mbedtls_ssl_session_free(&cache.ssl_session);
    mbedtls_ssl_session_init(&cache.ssl_session);
    memset(cache.remote_ip, 0, sizeof cache.remote_ip);
    cache.remote_port = 0;
    memset(cache.session_hostname, 0, sizeof cache.session_hostname);
}

/* The options that shape the handshake or the check of the server have
 * changed: a session made under the old ones is neither kept nor, when it
 * is still being made, saved or offered later (its serial no longer
 * matches). */
void optionsReshaped(zv_ssl_config *conf)
{
    conf->options_serial = ++last_options_serial;
    forgetCachedSession(conf);
}

/* Stores `value` in `*field`: whether that changed it. */
template <typename T>
bool assign(T *field, T value)
{
    const bool changed = *field != value;
    *field = value;
    return changed;
}

bool sameText(const char *a, const char *b) { return a == b || (a != nullptr && b != nullptr && strcmp(a, b) == 0); }

/* Whether setting `list` from the first `depth` entries of `given` would
 * leave it as it is. */
bool sameList(char *const *list, char *const *given, int depth)
{
    const int n = depth < ZV_SSL_CA_MAX ? depth : ZV_SSL_CA_MAX;
    for (int i = 0; i < ZV_SSL_CA_MAX; i++) {
        if (!sameText(list[i], i < n ? given[i] : nullptr))
            return false;
    }
    return true;
}

bool sameCipherList(const int *stored, const int *given)
{
    if (given != nullptr && given[0] == kDefaultCipherList)
        given = nullptr;
    if (stored == nullptr || given == nullptr)
        return stored == given;
    size_t i = 0;
    while (stored[i] != 0 && stored[i] == given[i])
        i++;
    return stored[i] == given[i];
}

bool sameOwnCert(const zv_ssl_config *conf, const char *cert, const char *key, const char *pwd, bool texts)
{
    return sameText(conf->own_cert_path, cert) && sameText(conf->own_key_path, key) &&
           sameText(conf->own_key_pwd, pwd) && conf->client_cert_type == texts;
}

/* Frees what a context owns: its texts, lists, cipher list and cached
 * session. */
void releaseOwned(zv_ssl_config *conf)
{
    free(conf->ciphersuites);
    conf->ciphersuites = nullptr;
    freeList(conf->ca_cert_path);
    freeList(conf->ca_cert_buffer);
    replaceText(&conf->own_cert_path, nullptr);
    replaceText(&conf->own_key_path, nullptr);
    replaceText(&conf->own_key_pwd, nullptr);
    replaceText(&conf->psk_identity, nullptr);
    replaceText(&conf->psk_key, nullptr);
    mbedtls_ssl_session_free(&conf->ssl_session_cache.ssl_session);
}

/* The new list is copied before the old one is freed: a caller may hand
 * back the very list that zv_ssl_conf_get gave it. */
int setCipherList(zv_ssl_config *conf, const int *list)
{
    int *copy = nullptr;
    if (list != nullptr && list[0] != kDefaultCipherList) {
        size_t n = 0;
        while (list[n] != 0)
            n++;
        copy = static_cast<int *>(malloc((n + 1) * sizeof(int)));
        if (copy != nullptr)
            memcpy(copy, list, (n + 1) * sizeof(int));
    }
    const bool copyFailed = list != nullptr && list[0] != kDefaultCipherList && copy == nullptr;
    free(conf->ciphersuites);
    conf->ciphersuites = copy;
    return copyFailed ? kNoMem : kOk;
}

bool flag(int v) { return v == 0 || v == 1; }

template <typename T>
int put(va_list ap, T value)
{
    T *out = va_arg(ap, T *);
    if (out == nullptr)
        return kParam;
    *out = value;
    return kOk;
}

/* Sets one option. `*reshaped` tells whether the change touched what a
 * handshake agrees to or how the server is checked: the versions, the
 * transport, the cipher list, the verification mode, the CAs, the client
 * certificate, the name indication, the switches that disregard failures and
 * the pre-shared key (a failed copy counts: it cleared the option). The time
 * limit and its callback, the switch no session step reads (13), the cache
 * switch and renegotiation, which comes after a handshake, do not. */
int setOption(zv_ssl_config *conf, int type, va_list ap, bool *reshaped)
{
    *reshaped = false;
    switch (type) {
    case ZV_SSL_CONF_VERSION: {
        const int v = va_arg(ap, int);
        if (v < 0 || v > 4)
            return kParam;
        *reshaped = assign(&conf->ssl_version, v);
        ZV_LOG("version: %d", v);
        return kOk;
    }
    case ZV_SSL_CONF_TRANSPORT: {
        const int v = va_arg(ap, int);
        if (!flag(v))
            return kParam;
        *reshaped = assign(&conf->transport, v);
        return kOk;
    }
    case ZV_SSL_CONF_CIPHERSUITES: {
        const int *list = va_arg(ap, int *);
        *reshaped = !sameCipherList(conf->ciphersuites, list);
        const int rc = setCipherList(conf, list);
        *reshaped = *reshaped || rc != kOk;
        return rc;
    }
    case ZV_SSL_CONF_AUTH_MODE: {
        const int v = va_arg(ap, int);
        if (v < 0 || v > 3)
            return kParam;
        *reshaped = assign(&conf->auth_mode, v);
        ZV_LOG("authmode: %d", v);
        return kOk;
    }
    case ZV_SSL_CONF_CA_PATHS:
    case ZV_SSL_CONF_CA_TEXTS: {
        char **given = va_arg(ap, char **);
        const int depth = va_arg(ap, int);
        if (given == nullptr && depth > 0)
            return kParam;
        const bool paths = type == ZV_SSL_CONF_CA_PATHS;
        char **list = paths ? conf->ca_cert_path : conf->ca_cert_buffer;
        *reshaped = !sameList(list, given, depth);
        const int rc = setList(list, given, depth, paths);
        *reshaped = *reshaped || rc != kOk;
        return rc;
    }
    case ZV_SSL_CONF_OWN_CERT_PATHS:
    case ZV_SSL_CONF_OWN_CERT_TEXTS: {
        const char *cert = va_arg(ap, const char *);
        const char *key = va_arg(ap, const char *);
        const char *pwd = va_arg(ap, const char *);
        const bool texts = type == ZV_SSL_CONF_OWN_CERT_TEXTS;
        *reshaped = !sameOwnCert(conf, cert, key, pwd, texts);
        const int rc = setOwnCert(conf, cert, key, pwd, texts);
        *reshaped = *reshaped || rc != kOk;
        return rc;
    }
    case ZV_SSL_CONF_SNI: {
        const int v = va_arg(ap, int);
        if (!flag(v))
            return kParam;
        *reshaped = assign(&conf->sni_enable, v);
        return kOk;
    }
    case ZV_SSL_CONF_NEGOTIATE_TIMEOUT:
        conf->ssl_negotiate_timeout = va_arg(ap, int);
        return kOk;
    case ZV_SSL_CONF_IGNORE_EXPIRE: {
        const int v = va_arg(ap, int);
        if (!flag(v))
            return kParam;
        const uint32_t mask = v ? (conf->ignore_certitem | kExpiredFlag) : (conf->ignore_certitem & ~kExpiredFlag);
        *reshaped = assign(&conf->ignore_certitem, mask);
        return kOk;
    }
    case ZV_SSL_CONF_NEGOTIATE_TIMEOUT_CB:
        conf->negotiate_timeout_cb = va_arg(ap, zv_ssl_handshake_timeout_cb);
        conf->negotiate_timeout_cb_arg = va_arg(ap, void *);
        return kOk;
    case ZV_SSL_CONF_IGNORE_INVALID_CERTSIGN: {
        const int v = va_arg(ap, int);
        if (!flag(v))
            return kParam;
        *reshaped = assign(&conf->ignore_invalid_certsign, v);
        return kOk;
    }
    case ZV_SSL_CONF_IGNORE_CERTITEM:
        *reshaped = assign(&conf->ignore_certitem, va_arg(ap, uint32_t));
        return kOk;
    case ZV_SSL_CONF_IGNORE_MULTI_CERTCHAIN: {
        const int v = va_arg(ap, int);
        if (!flag(v))
            return kParam;
        conf->ignore_multi_certchain_verify = v;
        return kOk;
    }
    case ZV_SSL_CONF_SESSION_CACHE: {
        const int v = va_arg(ap, int);
        if (!flag(v))
            return kParam;
        conf->ssl_session_cache.session_cache_enable = uint8_t(v);
        return kOk;
    }
    case ZV_SSL_CONF_DTLS_VERSION: {
        const int v = va_arg(ap, int);
        if (!flag(v))
            return kParam;
        *reshaped = assign(&conf->dtls_version, v);
        return kOk;
    }
    case ZV_SSL_CONF_PSK_IDENTITY:
    case ZV_SSL_CONF_PSK_KEY: {
        char **slot = type == ZV_SSL_CONF_PSK_IDENTITY ? &conf->psk_identity : &conf->psk_key;
        const char *value = va_arg(ap, const char *);
        *reshaped = !sameText(*slot, value);
        if (replaceText(slot, value))
            return kOk;
        *reshaped = true;
        return kNoMem;
    }
    case ZV_SSL_CONF_RENEGOTIATION: {
        const int v = va_arg(ap, int);
        if (!flag(v))
            return kParam;
        conf->renegotiation = v;
        return kOk;
    }
    default:
        return kParam;
    }
}

int getOwnCert(const zv_ssl_config *conf, va_list ap)
{
    char **cert = va_arg(ap, char **);
    char **key = va_arg(ap, char **);
    char **pwd = va_arg(ap, char **);
    if (cert == nullptr || key == nullptr || pwd == nullptr)
        return kParam;
    *cert = conf->own_cert_path;
    *key = conf->own_key_path;
    *pwd = conf->own_key_pwd;
    return kOk;
}

int getOption(zv_ssl_config *conf, int type, va_list ap)
{
    switch (type) {
    case ZV_SSL_CONF_VERSION:
        return put(ap, conf->ssl_version);
    case ZV_SSL_CONF_TRANSPORT:
        return put(ap, conf->transport);
    case ZV_SSL_CONF_CIPHERSUITES:
        return put(ap, conf->ciphersuites);
    case ZV_SSL_CONF_AUTH_MODE:
        return put(ap, conf->auth_mode);
    case ZV_SSL_CONF_CA_PATHS: {
        char **out = va_arg(ap, char **);
        return getList(conf->ca_cert_path, out, va_arg(ap, int *));
    }
    case ZV_SSL_CONF_OWN_CERT_PATHS:
    case ZV_SSL_CONF_OWN_CERT_TEXTS:
        return getOwnCert(conf, ap);
    case ZV_SSL_CONF_SNI:
        return put(ap, conf->sni_enable);
    case ZV_SSL_CONF_NEGOTIATE_TIMEOUT:
        return put(ap, conf->ssl_negotiate_timeout);
    case ZV_SSL_CONF_IGNORE_EXPIRE:
        return put(ap, int(conf->ignore_certitem & kExpiredFlag));
    case ZV_SSL_CONF_IGNORE_INVALID_CERTSIGN:
        return put(ap, conf->ignore_invalid_certsign);
    case ZV_SSL_CONF_IGNORE_CERTITEM:
        return put(ap, conf->ignore_certitem);
    case ZV_SSL_CONF_IGNORE_MULTI_CERTCHAIN:
        return put(ap, conf->ignore_multi_certchain_verify);
    case ZV_SSL_CONF_SESSION_CACHE:
        return put(ap, int(conf->ssl_session_cache.session_cache_enable));
    case ZV_SSL_CONF_CA_TEXTS: {
        char **out = va_arg(ap, char **);
        return getList(conf->ca_cert_buffer, out, va_arg(ap, int *));
    }
    case ZV_SSL_CONF_DTLS_VERSION:
        return put(ap, conf->dtls_version);
    case ZV_SSL_CONF_PSK_IDENTITY:
        return put(ap, conf->psk_identity);
    case ZV_SSL_CONF_PSK_KEY:
        return put(ap, conf->psk_key);
    case ZV_SSL_CONF_RENEGOTIATION:
        return put(ap, conf->renegotiation);
    default: /* 10 (the time-limit callback) is set only */
        return kParam;
    }
}

zv_ssl_config *context(int ctx_id) { return zorv_ssl_cfg_get_by_id(ctx_id); }

/* The wrappers: a context id first, then what the option call returns. */
template <typename... A>
int setById(int ctx_id, int type, A... args)
{
    zv_ssl_config *conf = context(ctx_id);
    return conf == nullptr ? kParam : zv_ssl_conf_set(conf, type, args...);
}

template <typename... A>
int getById(int ctx_id, int type, A... args)
{
    zv_ssl_config *conf = context(ctx_id);
    return conf == nullptr ? kParam : zv_ssl_conf_get(conf, type, args...);
}

} // namespace

extern "C" {

void zv_ssl_conf_lock(void)
{
    if (contexts() != nullptr)
        osiMutexLock(ssl_cfg_lock);
}

void zv_ssl_conf_unlock(void)
{
    if (ssl_cfg_lock != nullptr)
        osiMutexUnlock(ssl_cfg_lock);
}

void zorv_ssl_ctx_int(void)
{
    zv_ssl_config *list = contexts();
    ContextsLocked held;
    for (int i = 0; list != nullptr && i < ZV_SSL_CTX_NUM; i++)
        zv_ssl_conf_init(&list[i]);
}

/* A context is cleared under the lock: a set-up, an option call or a
 * session's save or offer on another thread sees it before or after, and
 * what it owned is freed, not dropped. */
int zv_ssl_conf_init(zv_ssl_config *conf)
{
    if (conf == nullptr)
        return kParam;
    ContextsLocked held;
    if (isContext(conf))
        releaseOwned(conf);
    setDefaults(conf);
    /* A fresh serial: a session set up before the reset, under whatever the
     * options were then, saves nothing into the fresh cache. */
    conf->options_serial = ++last_options_serial;
    return kOk;
}

int zv_ssl_conf_set(zv_ssl_config *conf, int type, ...)
{
    if (conf == nullptr)
        return kParam;
    ContextsLocked held;
    va_list ap;
    va_start(ap, type);
    bool reshaped = false;
    const int rc = setOption(conf, type, ap, &reshaped);
    va_end(ap);
    if (reshaped)
        optionsReshaped(conf);
    return rc;
}

/* Under the lock, so that what is read is one state of the context; the
 * pointers handed out stay valid only until the option is set again
 * (zv_ssl.h). */
int zv_ssl_conf_get(zv_ssl_config *conf, int type, ...)
{
    if (conf == nullptr)
        return kParam;
    ContextsLocked held;
    va_list ap;
    va_start(ap, type);
    const int rc = getOption(conf, type, ap);
    va_end(ap);
    return rc;
}

zv_ssl_config *zorv_ssl_cfg_get_by_id(int ctx_id)
{
    zv_ssl_config *list = ctx_id >= 0 && ctx_id < ZV_SSL_CTX_NUM ? contexts() : nullptr;
    return list != nullptr ? &list[ctx_id] : nullptr;
}

int zorv_ssl_get_dtls_buffer_size(void) { return kDtlsBufferSize; }

int zorv_ssl_ctx_set_version(int ctx_id, int version) { return setById(ctx_id, ZV_SSL_CONF_VERSION, version); }
int zorv_ssl_ctx_get_version(int ctx_id, int *version) { return getById(ctx_id, ZV_SSL_CONF_VERSION, version); }
int zorv_ssl_ctx_set_transport(int ctx_id, int transport)
{
    return setById(ctx_id, ZV_SSL_CONF_TRANSPORT, transport);
}
int zorv_ssl_ctx_set_ciphersuites(int ctx_id, int *cs_list)
{
    return setById(ctx_id, ZV_SSL_CONF_CIPHERSUITES, cs_list);
}
int zorv_ssl_ctx_set_verify_mode(int ctx_id, int mode) { return setById(ctx_id, ZV_SSL_CONF_AUTH_MODE, mode); }
int zorv_ssl_ctx_get_verify_mode(int ctx_id, int *mode) { return getById(ctx_id, ZV_SSL_CONF_AUTH_MODE, mode); }
int zorv_ssl_ctx_set_ca_chain(int ctx_id, char **chain_path, int depth)
{
    return setById(ctx_id, ZV_SSL_CONF_CA_PATHS, chain_path, depth);
}
int zorv_ssl_ctx_get_ca_chain(int ctx_id, char **chain_path, int *depth)
{
    return getById(ctx_id, ZV_SSL_CONF_CA_PATHS, chain_path, depth);
}
int zorv_ssl_ctx_set_own_cert(int ctx_id, char *cert_path, char *key_path, char *key_pwd)
{
    return setById(ctx_id, ZV_SSL_CONF_OWN_CERT_PATHS, cert_path, key_path, key_pwd);
}
int zorv_ssl_ctx_get_own_cert(int ctx_id, char **cert_path, char **key_path, char **key_pwd)
{
    return getById(ctx_id, ZV_SSL_CONF_OWN_CERT_PATHS, cert_path, key_path, key_pwd);
}
int zorv_ssl_ctx_set_sni(int ctx_id, int onff) { return setById(ctx_id, ZV_SSL_CONF_SNI, onff); }
int zorv_ssl_ctx_get_sni(int ctx_id, int *onff) { return getById(ctx_id, ZV_SSL_CONF_SNI, onff); }
int zorv_ssl_ctx_set_negotiation_timeout(int ctx_id, int timeout)
{
    return setById(ctx_id, ZV_SSL_CONF_NEGOTIATE_TIMEOUT, timeout);
}
int zorv_ssl_ctx_get_negotiation_timeout(int ctx_id, int *timeout)
{
    return getById(ctx_id, ZV_SSL_CONF_NEGOTIATE_TIMEOUT, timeout);
}
int zorv_ssl_ctx_set_ignore_expire(int ctx_id, int onff) { return setById(ctx_id, ZV_SSL_CONF_IGNORE_EXPIRE, onff); }
int zorv_ssl_ctx_get_ignore_expire(int ctx_id, int *onff) { return getById(ctx_id, ZV_SSL_CONF_IGNORE_EXPIRE, onff); }
int zorv_ssl_ctx_set_negotiation_timeout_cb(int ctx_id, zv_ssl_handshake_timeout_cb cb, void *cb_arg)
{
    return setById(ctx_id, ZV_SSL_CONF_NEGOTIATE_TIMEOUT_CB, cb, cb_arg);
}
int zorv_ssl_ctx_set_ignore_invalid_certsign(int ctx_id, int v)
{
    return setById(ctx_id, ZV_SSL_CONF_IGNORE_INVALID_CERTSIGN, v);
}
int zorv_ssl_ctx_get_ignore_invalid_certsign(int ctx_id, int *v)
{
    return getById(ctx_id, ZV_SSL_CONF_IGNORE_INVALID_CERTSIGN, v);
}
int zorv_ssl_ctx_set_ignore_certitem(int ctx_id, uint32_t mask)
{
    return setById(ctx_id, ZV_SSL_CONF_IGNORE_CERTITEM, mask);
}
int zorv_ssl_ctx_get_ignore_certitem(int ctx_id, uint32_t *mask)
{
    return getById(ctx_id, ZV_SSL_CONF_IGNORE_CERTITEM, mask);
}
int zorv_ssl_ctx_set_ignore_multi_certchain_verify(int ctx_id, int v)
{
    return setById(ctx_id, ZV_SSL_CONF_IGNORE_MULTI_CERTCHAIN, v);
}
int zorv_ssl_ctx_get_ignore_multi_certchain_verify(int ctx_id, int *v)
{
    return getById(ctx_id, ZV_SSL_CONF_IGNORE_MULTI_CERTCHAIN, v);
}

} // extern "C"
