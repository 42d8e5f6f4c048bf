/* The open API's HTTP functions: a handle over one HTTP(S) client of the
 * network applications, with the application's callbacks for events, for
 * the body it uploads and for the body it downloads. Callbacks run on the
 * HTTP client's thread ("ZhttpServ") with the handle's lock held.
 * Credentials are never logged. */
#ifndef ZV_HTTPC_H
#define ZV_HTTPC_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

struct http_client_s;
typedef struct http_client_s *zv_httpc_t;

/* Results. */
#define ZV_HTTPC_OK 0
#define ZV_HTTPC_ERR_PARAM (-3)      /* empty handle or refused value */
#define ZV_HTTPC_ERR_NEW (-4)        /* the HTTP client cannot be created */
#define ZV_HTTPC_ERR_BUSY (-5)       /* a request runs */
#define ZV_HTTPC_ERR_PERFORM (-6)    /* the request could not start */
#define ZV_HTTPC_ERR_CONNECT (-7)    /* event 0: no local address, socket or connection */
#define ZV_HTTPC_ERR_DNS (-8)        /* event 0: the host name did not resolve */
#define ZV_HTTPC_ERR_CLOSED (-9)     /* event 2: closed before the end */
#define ZV_HTTPC_ERR_TIMEOUT (-10)   /* event 2: no answer in time */
#define ZV_HTTPC_ERR_FAILED (-1)     /* event 2: any other failure */

/* Events to the application's callback. */
typedef enum {
    ZV_HTTPC_EVT_SESSION = 0,  /* code 0 established, -7 / -8 failed */
    ZV_HTTPC_EVT_RESPONSE = 1, /* the response head arrived (code 0) */
    ZV_HTTPC_EVT_END = 2,      /* the session ended (code 0 after a whole response) */
} zv_httpc_evt_e;

/* Option tags of zv_httpc_setopt (the argument after the tag). */
typedef enum {
    ZV_HTTPC_OPT_PDP_CID = 1,         /* int 1..7 */
    ZV_HTTPC_OPT_SSL_CTX = 2,         /* int 0..5: the TLS context tags 14..25 set */
    ZV_HTTPC_OPT_CREDENTIALS = 3,     /* char* "user:password" */
    ZV_HTTPC_OPT_HEADER = 4,          /* char* header line (a name alone deletes) */
    ZV_HTTPC_OPT_READ_HEADER = 5,     /* int 0..1: the response head to the download callback too */
    ZV_HTTPC_OPT_TIMEOUT = 6,         /* int seconds: response and download inactivity time-out */
    ZV_HTTPC_OPT_METHOD = 7,          /* int 1 GET, 2 POST, 3 PUT, 4 HEAD, 5 PATCH */
    ZV_HTTPC_OPT_WRITE_CB = 8,        /* zv_httpc_write_cb */
    ZV_HTTPC_OPT_WRITE_ARG = 9,       /* void* */
    ZV_HTTPC_OPT_READ_CB = 10,        /* zv_httpc_read_cb */
    ZV_HTTPC_OPT_READ_ARG = 11,       /* void* */
    ZV_HTTPC_OPT_UPLOAD_LEN = 12,     /* int */
    ZV_HTTPC_OPT_URL = 13,            /* char* */
    ZV_HTTPC_OPT_SSL_VERIFY = 14,     /* int 0..2 */
    ZV_HTTPC_OPT_SSL_CA = 15,         /* char* path */
    ZV_HTTPC_OPT_SSL_OWN_CERT = 16,   /* char* cert path, char* key path, char* key password */
    ZV_HTTPC_OPT_URI = 17,            /* char* request target for the next request */
    ZV_HTTPC_OPT_SIM = 18,            /* int below the model's SIM count */
    ZV_HTTPC_OPT_SSL_SNI = 19,        /* int 0..1 */
    ZV_HTTPC_OPT_SSL_VERSION = 20,    /* int 0..4 */
    ZV_HTTPC_OPT_SSL_HS_TIMEOUT = 21, /* int seconds 10..300 */
    ZV_HTTPC_OPT_SSL_IGNORE_EXPIRE = 22,      /* int 0..1, off by default */
    ZV_HTTPC_OPT_SSL_IGNORE_CERTSIGN = 23,    /* int 0..1, off by default */
    ZV_HTTPC_OPT_SSL_IGNORE_CERTITEM = 24,    /* uint32 mask up to 0xFFFFF, 0 by default */
    ZV_HTTPC_OPT_SSL_IGNORE_MULTI_CHAIN = 25, /* int 0..1, off by default */
    ZV_HTTPC_OPT_RAW_REQUEST = 26,    /* int 0..1 */
    ZV_HTTPC_OPT_RAW_FILE = 27,       /* char* file holding the raw request head */
} zv_httpc_opt_e;

/* Information of zv_httpc_getinfo. */
typedef enum {
    ZV_HTTPC_INFO_CODE = 0,        /* int* */
    ZV_HTTPC_INFO_LOCATION = 1,    /* char**: a new copy the caller frees, or NULL */
    ZV_HTTPC_INFO_DATE = 2,        /* char**: a new copy the caller frees, or NULL */
    ZV_HTTPC_INFO_CONTENT_LEN = 3, /* int* */
    ZV_HTTPC_INFO_CHUNKED = 4,     /* int* */
    ZV_HTTPC_INFO_ACCEPT_RANGES = 5, /* int* */
    ZV_HTTPC_INFO_PARTIAL_LEN = 6,   /* int* */
} zv_httpc_info_e;

typedef void (*zv_httpc_evt_cb)(zv_httpc_t *client, int evt, int evt_code, void *arg);
/* Takes `size` received bytes (`end` 1 with the last); returns `size` to go
 * on, -2 to pause (until zv_httpc_resume), anything else to cancel the
 * request. */
typedef int (*zv_httpc_write_cb)(zv_httpc_t *client, void *arg, char *data, int size, unsigned char end);
/* Fills at most `size` bytes of the body to upload; returns the count. */
typedef int (*zv_httpc_read_cb)(zv_httpc_t *client, void *arg, char *data, int size);

int zv_httpc_new(zv_httpc_t *client, zv_httpc_evt_cb cb, void *arg);
int zv_httpc_setopt(zv_httpc_t *client, int opt_tag, ...);
int zv_httpc_perform(zv_httpc_t *client);
int zv_httpc_getinfo(zv_httpc_t *client, int info, void *ptr);
/* Goes on with a download its write callback paused (0, or -3). */
int zv_httpc_resume(zv_httpc_t *client);
int zv_httpc_release(zv_httpc_t *client);

OSI_EXTERN_C_END

#endif
