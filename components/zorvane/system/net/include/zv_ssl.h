/* The TLS layer of the network clients: six numbered TLS contexts (option
 * sets that clients refer to by number) and TLS or DTLS sessions over the
 * socket engine's sockets, driven without blocking from the owner's thread.
 *
 * Peer verification is on by default (mode 1); every switch that
 * disregards a certificate-verification failure is per context and off by
 * default. Connections start at TLS 1.2 unless a context asks for TLS 1.0
 * or 1.1 by its version setting. Pre-shared keys, key pass phrases and key texts are never
 * logged. */
#ifndef ZV_SSL_H
#define ZV_SSL_H

#include <stdbool.h>
#include <stdint.h>

#include "mbedtls/ctr_drbg.h"
#include "mbedtls/entropy.h"
#include "mbedtls/pk.h"
#include "mbedtls/ssl.h"
#include "mbedtls/x509_crt.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define ZV_SSL_CTX_NUM 6
#define ZV_SSL_CA_MAX 10
#define ZV_SSL_HOSTNAME_LEN 256

/* Options of zv_ssl_conf_set / zv_ssl_conf_get. */
typedef enum {
    ZV_SSL_CONF_VERSION = 1,             /* int 0 SSL 3.0, 1 TLS 1.0, 2 TLS 1.1, 3 TLS 1.2, 4 any from TLS 1.2 */
    ZV_SSL_CONF_TRANSPORT = 2,           /* int 0 TLS, 1 DTLS */
    ZV_SSL_CONF_CIPHERSUITES = 3,        /* int*, zero-terminated; first 0xFFFF: library default */
    ZV_SSL_CONF_AUTH_MODE = 4,           /* int 0 none, 1 server, 2 mutual, 3 pre-shared key */
    ZV_SSL_CONF_CA_PATHS = 5,            /* char** paths, int depth */
    ZV_SSL_CONF_OWN_CERT_PATHS = 6,      /* char* cert, char* key, char* pwd */
    ZV_SSL_CONF_SNI = 7,                 /* int 0..1 */
    ZV_SSL_CONF_NEGOTIATE_TIMEOUT = 8,   /* int seconds */
    ZV_SSL_CONF_IGNORE_EXPIRE = 9,       /* int 0..1: bit 0 of the ignore mask */
    ZV_SSL_CONF_NEGOTIATE_TIMEOUT_CB = 10, /* callback, argument (set only) */
    ZV_SSL_CONF_IGNORE_INVALID_CERTSIGN = 11, /* int 0..1 */
    ZV_SSL_CONF_IGNORE_CERTITEM = 12,    /* uint32 mask of verification flags */
    ZV_SSL_CONF_IGNORE_MULTI_CERTCHAIN = 13, /* int 0..1 */
    ZV_SSL_CONF_SESSION_CACHE = 14,      /* int 0..1 */
    ZV_SSL_CONF_CA_TEXTS = 15,           /* char** PEM texts, int depth */
    ZV_SSL_CONF_OWN_CERT_TEXTS = 16,     /* char* cert, char* key, char* pwd as PEM texts */
    ZV_SSL_CONF_DTLS_VERSION = 17,       /* int 0 DTLS 1.0, 1 DTLS 1.2 */
    ZV_SSL_CONF_PSK_IDENTITY = 18,       /* char* */
    ZV_SSL_CONF_PSK_KEY = 19,            /* char* */
    ZV_SSL_CONF_RENEGOTIATION = 20,      /* int 0..1 */
} zv_ssl_conf_type_e;

/* Results of the session calls (read and write return byte counts). */
typedef enum {
    ZV_SSL_OK = 0,
    ZV_SSL_ERR_GENERAL = -1,
    ZV_SSL_ERR_PARAM = -3,
    ZV_SSL_ERR_NOMEM = -4,
    ZV_SSL_ERR_HANDSHAKE = -6,
    ZV_SSL_ERR_READ = -7,
    ZV_SSL_ERR_WRITE = -8,
    ZV_SSL_ERR_HS_DONE = -10,
    ZV_SSL_ERR_WANT_READ = -11,
    ZV_SSL_ERR_WANT_WRITE = -12,
    ZV_SSL_ERR_PEER_CLOSED = -13,
} zv_ssl_err_e;

/* The clients' session handle: the session record's address, 0 for none. */
typedef int ssl_session_handle;

/* Called on the owner's thread when a handshake outlives its time limit,
 * with a pointer to the session's handle; the owner ends the connection. */
typedef void (*zv_ssl_handshake_timeout_cb)(ssl_session_handle *handle, void *arg);

/* A context's one-entry session cache. Every session of the context, on
 * whatever thread, saves into it and offers from it: it is read and written
 * only under the contexts' lock (zv_ssl_conf_lock). The entry is filed under
 * the peer and the host name of the session whose handshake made it, and
 * holds only a session made under the context's present options: a change
 * of an option that shapes the handshake or the check of the server, and a
 * reset, empty it (resuming skips the check). */
typedef struct {
    uint8_t session_cache_enable;
    uint32_t remote_ip[4]; /* as zv_socket_get_peername gives it */
    uint16_t remote_port;
    uint8_t session_hostname[ZV_SSL_HOSTNAME_LEN]; /* the host name the cached session was made for */
    mbedtls_ssl_session ssl_session;
} zv_ssl_session;

/* One TLS context. */
typedef struct {
    int ssl_version;
    int transport;
    int *ciphersuites;
    int auth_mode;
    int sni_enable;
    char *ca_cert_path[ZV_SSL_CA_MAX];
    char *own_cert_path;
    char *own_key_path;
    char *own_key_pwd;
    char *ca_cert_buffer[ZV_SSL_CA_MAX];
    int ssl_negotiate_timeout;
    zv_ssl_handshake_timeout_cb negotiate_timeout_cb;
    void *negotiate_timeout_cb_arg;
    int ignore_invalid_certsign;
    uint32_t ignore_certitem;
    int ignore_multi_certchain_verify;
    bool client_cert_type;
    zv_ssl_session ssl_session_cache;
    int dtls_version;
    char *psk_identity;
    char *psk_key;
    int renegotiation;
    /* Changes whenever the options that shape the handshake or the check of
     * the server change, and at each reset, never back to an earlier value:
     * a session remembers the serial its set-up read, and when it no longer
     * matches, the session neither saves into the cache nor is offered
     * from it. Kept by the option calls; read under the contexts' lock. */
    uint32_t options_serial;
} zv_ssl_config;

/* The library's DTLS timer, kept on the system's clock. */
typedef struct {
    int64_t start_ms;
    uint32_t int_ms;
    uint32_t fin_ms;
} zv_ssl_timing_delay;

struct osiMutex;
struct osiTimer;

/* One session. */
typedef struct {
    struct osiMutex *lock;
    int socket_fd;
    mbedtls_ssl_context ssl_ctx;
    mbedtls_ssl_config ssl_conf;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    mbedtls_x509_crt ca_cert;
    mbedtls_x509_crt cli_cert;
    mbedtls_pk_context cli_pkey;
    int sni_enable;
    zv_ssl_timing_delay dlts_timeout;
    struct osiTimer *dtls_retransmit_timer;
    int handshake_timeout;
    struct osiTimer *handshake_timer;
    zv_ssl_handshake_timeout_cb handshake_timeout_cb;
    void *handshake_timeout_cb_arg;
    zv_ssl_config *ssl_config;
    /* The session's own copy of the context's cipher list (the library
     * keeps the pointer for the connection's life), the handle passed to
     * the time-limit callback, and the host name given to this session:
     * the name its cached session is filed under and offered for. A name
     * too long to keep whole (hostname_too_long) is kept as none, and such
     * a session neither saves into the cache nor is offered from it. */
    int *ciphersuites;
    ssl_session_handle self_handle;
    char hostname[ZV_SSL_HOSTNAME_LEN];
    bool hostname_too_long;
    uint32_t options_serial; /* the context's, as the set-up read it */
} zv_ssl_context_t;

/* ---- contexts ---- */

/* Every context back to its defaults (zv_ssl_conf_init on each). */
void zorv_ssl_ctx_int(void);
/* A record back to a fresh context's defaults, under the contexts' lock;
 * one of the six contexts also frees what it held (texts, lists, cipher
 * list, cached session). A record of the caller's own is only reset. */
int zv_ssl_conf_init(zv_ssl_config *conf);
int zv_ssl_conf_set(zv_ssl_config *conf, int type, ...);
/* Reads an option under the contexts' lock. The texts, lists and cipher
 * list it hands out are the context's own copies, not the caller's: each
 * stays valid until that option is next set on that context or the context
 * is initialised again, either of which frees it. A caller on a thread
 * that may race such a change holds zv_ssl_conf_lock() around the read and
 * every use of what it got (or copies it out while holding it). */
int zv_ssl_conf_get(zv_ssl_config *conf, int type, ...);
zv_ssl_config *zorv_ssl_cfg_get_by_id(int ctx_id);
int zorv_ssl_get_dtls_buffer_size(void);
/* The contexts' lock (recursive): every option call holds it, and so does a
 * connection's set-up while it reads a context, so that an option change
 * waits for set-ups in progress instead of freeing what they read; the
 * sessions hold it while they save into or offer from a context's session
 * cache. Other readers of a context's texts take it around their reading.
 * A session's own lock, where both are held, is taken first. One place
 * takes them the other way round: a client's open (client_conn.cpp) holds
 * the contexts' lock while zorv_ssl_open makes the session and sets it up
 * under the session's lock. That is safe only because no other thread
 * uses that session yet: it is made inside the open, on the client's own
 * thread, which hands its handle to nobody before the open returns, so no
 * thread can hold its lock while waiting for the contexts' lock. A session
 * that other threads may already use must never be locked while the
 * contexts' lock is held. */
void zv_ssl_conf_lock(void);
void zv_ssl_conf_unlock(void);

int zorv_ssl_ctx_set_version(int ctx_id, int version);
int zorv_ssl_ctx_get_version(int ctx_id, int *version);
int zorv_ssl_ctx_set_transport(int ctx_id, int transport);
int zorv_ssl_ctx_set_ciphersuites(int ctx_id, int *cs_list);
int zorv_ssl_ctx_set_verify_mode(int ctx_id, int mode);
int zorv_ssl_ctx_get_verify_mode(int ctx_id, int *mode);
int zorv_ssl_ctx_set_ca_chain(int ctx_id, char **chain_path, int depth);
int zorv_ssl_ctx_get_ca_chain(int ctx_id, char **chain_path, int *depth);
int zorv_ssl_ctx_set_own_cert(int ctx_id, char *cert_path, char *key_path, char *key_pwd);
int zorv_ssl_ctx_get_own_cert(int ctx_id, char **cert_path, char **key_path, char **key_pwd);
int zorv_ssl_ctx_set_sni(int ctx_id, int onff);
int zorv_ssl_ctx_get_sni(int ctx_id, int *onff);
int zorv_ssl_ctx_set_negotiation_timeout(int ctx_id, int timeout);
int zorv_ssl_ctx_get_negotiation_timeout(int ctx_id, int *timeout);
int zorv_ssl_ctx_set_ignore_expire(int ctx_id, int onff);
int zorv_ssl_ctx_get_ignore_expire(int ctx_id, int *onff);
int zorv_ssl_ctx_set_negotiation_timeout_cb(int ctx_id, zv_ssl_handshake_timeout_cb cb, void *cb_arg);
int zorv_ssl_ctx_set_ignore_invalid_certsign(int ctx_id, int v);
int zorv_ssl_ctx_get_ignore_invalid_certsign(int ctx_id, int *v);
int zorv_ssl_ctx_set_ignore_certitem(int ctx_id, uint32_t mask);
int zorv_ssl_ctx_get_ignore_certitem(int ctx_id, uint32_t *mask);
int zorv_ssl_ctx_set_ignore_multi_certchain_verify(int ctx_id, int v);
int zorv_ssl_ctx_get_ignore_multi_certchain_verify(int ctx_id, int *v);

/* ---- sessions: the clients' calls ---- */

int zorv_ssl_open(int ctx_id, ssl_session_handle *handle);
int zorv_ssl_set_socket_hndl(ssl_session_handle *handle, int socket_hndl);
int zorv_ssl_set_hostname(ssl_session_handle *handle, const char *hostname);
int zorv_ssl_connect(ssl_session_handle *handle);
int zorv_ssl_write(ssl_session_handle *handle, const void *buf, int len);
int zorv_ssl_read(ssl_session_handle *handle, void *buf, int len);
int zorv_ssl_close(ssl_session_handle *handle);
int zorv_ssl_free(ssl_session_handle *handle);

/* ---- sessions ---- */

int zv_ssl_new(zv_ssl_context_t **session);
int zv_ssl_setup(zv_ssl_context_t **session, zv_ssl_config *conf);
int zv_ssl_set_socket_fd(zv_ssl_context_t **session, int sock_fd);
int zv_ssl_set_hostname(zv_ssl_context_t **session, const char *hostname);
int zv_ssl_set_session(zv_ssl_context_t **session);
int zv_ssl_handshake(zv_ssl_context_t **session);
int zv_ssl_read(zv_ssl_context_t **session, void *buf, int len);
int zv_ssl_write(zv_ssl_context_t **session, const void *buf, int len);
int zv_ssl_close_notify(zv_ssl_context_t **session);
int zv_ssl_free(zv_ssl_context_t **session);

/* ---- the one TLS set-up of every client ----
 * The socket API's sessions (HTTP, MQTT) and the transfer library's TLS
 * back end (FTP) apply a context through these calls, so that a context
 * means the same on every client. */

/* The TLS library records of one client connection that a context fills:
 * the session's own, or the transfer library's. */
typedef struct {
    mbedtls_ssl_config *conf;
    mbedtls_x509_crt *ca_cert;  /* the trusted CAs are parsed into it */
    mbedtls_x509_crt *own_cert; /* the client certificate */
    mbedtls_pk_context *own_key;
    int datagram; /* 1: DTLS (the context's DTLS version), 0: TLS */
} zv_ssl_records_t;

/* Results of the set-up calls. */
typedef enum {
    ZV_SSL_SETUP_OK = 0,
    ZV_SSL_SETUP_NAME_UNUSED = 1,   /* the context neither sends nor checks a host name */
    ZV_SSL_SETUP_BAD_VERSION = -1,  /* a version setting outside its range */
    ZV_SSL_SETUP_BAD_CA = -2,       /* a CA file or text that does not parse */
    ZV_SSL_SETUP_NO_CA = -3,        /* a verifying context that trusts no CA */
    ZV_SSL_SETUP_NO_OWN_CERT = -4,  /* mutual authentication without certificate or key */
    ZV_SSL_SETUP_BAD_OWN_CERT = -5, /* the client certificate or key does not parse */
    ZV_SSL_SETUP_BAD_MODE = -6,     /* an unknown verification mode, or no records */
    ZV_SSL_SETUP_NO_NAME = -7,      /* the name is needed and the library did not take it */
    ZV_SSL_SETUP_NO_PSK = -8,       /* pre-shared key mode without a key and identity the library takes */
} zv_ssl_setup_result_e;

/* Whether the context verifies the server's certificate (modes 1 and 2;
 * a pre-shared key is no verification of a certificate). */
bool zv_ssl_conf_verifies(const zv_ssl_config *conf);

/* Protocol versions (any version: TLS 1.2; TLS 1.0 and 1.1 only when the
 * context asks for that version), peer authentication by the verification
 * mode (CAs, client certificate, pre-shared key), the switches that
 * disregard verification failures, and the verification callback. */
int zv_ssl_apply_context(const zv_ssl_config *conf, const zv_ssl_records_t *records);

/* Gives the server's name to the library when the context verifies the
 * server or sends the name indication (clears it otherwise). A name the
 * library refuses leaves the connection without any: ZV_SSL_SETUP_NO_NAME. */
int zv_ssl_apply_hostname(const zv_ssl_config *conf, mbedtls_ssl_context *ssl, const char *hostname);

/* True when the context verifies the server and the connection holds no
 * name to check its certificate against: the handshake must not run. */
bool zv_ssl_hostname_missing(const zv_ssl_config *conf, const mbedtls_ssl_context *ssl);

/* The library's verification callback, its data the context record:
 * clears from `flags` the failures that the context's mask disregards. */
int zv_ssl_ignore_ca_check_item(void *data, mbedtls_x509_crt *crt, int depth, uint32_t *flags);

OSI_EXTERN_C_END

#ifdef __cplusplus
namespace zvssl {

/* Holds the contexts' lock (zv_ssl_conf_lock) for a scope. */
class ContextsLocked {
public:
    ContextsLocked() { zv_ssl_conf_lock(); }
    ~ContextsLocked() { zv_ssl_conf_unlock(); }
    ContextsLocked(const ContextsLocked &) = delete;
    ContextsLocked &operator=(const ContextsLocked &) = delete;
};

} // namespace zvssl
#endif

#endif
