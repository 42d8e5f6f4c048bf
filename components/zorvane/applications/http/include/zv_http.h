/* The HTTP(S) client: up to 10 clients, each running one request at a time
 * over its own TCP connection through the socket engine, optionally secured
 * by a TLS session over one of the six TLS contexts. One service thread,
 * "ZhttpServ", does all network work; the owner's calls only check, store
 * and post events. Results reach the owner through its event callback
 * (events below) and its download callback. Credentials are never logged. */
#ifndef ZV_HTTP_H
#define ZV_HTTP_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define ZV_HTTP_CLIENT_MAX 10

typedef enum {
    ZV_HTTP_OK = 0,
    ZV_HTTP_ERR_GENERAL = 701,
    ZV_HTTP_ERR_TIMEOUT = 702,
    ZV_HTTP_ERR_BUSY = 706,
    ZV_HTTP_ERR_PDP_DOWN = 707,
    ZV_HTTP_ERR_PDP_FAIL = 709,
    ZV_HTTP_ERR_LOCAL_ADDR = 710,
    ZV_HTTP_ERR_DNS = 714,
    ZV_HTTP_ERR_SOCKET = 715,
    ZV_HTTP_ERR_CONNECT = 716,
    ZV_HTTP_ERR_READ = 717,
    ZV_HTTP_ERR_SEND = 718,
    ZV_HTTP_ERR_CLOSED = 719,
    ZV_HTTP_ERR_NOMEM = 729,
    ZV_HTTP_ERR_PARAM = 730,
    ZV_HTTP_ERR_PENDING = 731,
    ZV_HTTP_ERR_TLS = 732,
    ZV_HTTP_ERR_UPLOAD_READ = 733,
    ZV_HTTP_ERR_FORM_DATA = 734,
    ZV_HTTP_ERR_FORM_PATH = 735,
} zv_http_err_e;

/* Events to the owner's callback. */
typedef enum {
    ZV_HTTP_EVT_CONNECTED = 2,  /* code 0, or 716 / 732 */
    ZV_HTTP_EVT_RESULT = 3,     /* code 0: response head received; else the failure */
    ZV_HTTP_EVT_CLOSED = 4,     /* arg points to the close reason */
    ZV_HTTP_EVT_DATA_WANTED = 6,
} zv_http_evt_e;

/* Close reasons. */
typedef enum {
    ZV_HTTP_CLOSE_OWNER = 1,
    ZV_HTTP_CLOSE_NEW_REQUEST = 2,
    ZV_HTTP_CLOSE_COMPLETE = 3,
    ZV_HTTP_CLOSE_ERROR = 4,
    ZV_HTTP_CLOSE_TIMEOUT = 5,
} zv_http_close_reason_e;

typedef enum {
    ZV_HTTP_METHOD_GET = 1,
    ZV_HTTP_METHOD_POST = 2,
    ZV_HTTP_METHOD_PUT = 3,
    ZV_HTTP_METHOD_HEAD = 4,
    ZV_HTTP_METHOD_PATCH = 5,
} zv_http_method_e;

/* Option tags of zv_http_client_set_option / get_option. */
typedef enum {
    ZV_HTTP_OPT_PDP_CID = 1,
    ZV_HTTP_OPT_SSL_CTX = 2,
    ZV_HTTP_OPT_CREDENTIALS = 3, /* char* "user:password" */
    ZV_HTTP_OPT_HEADER = 4,      /* char* header line; a name without ':' deletes */
    ZV_HTTP_OPT_READ_HEADER = 5,
    ZV_HTTP_OPT_READ_TIMEOUT = 6, /* seconds 1..65536 */
    ZV_HTTP_OPT_METHOD = 7,
    ZV_HTTP_OPT_URC_PORT = 8,
    ZV_HTTP_OPT_DLOAD_CB = 9,
    ZV_HTTP_OPT_UPLOAD_CB = 10,
    ZV_HTTP_OPT_UPLOAD_LEN = 11,
    ZV_HTTP_OPT_UPLOAD_FCTRL_CB = 12,
    ZV_HTTP_OPT_WRITE_MODE = 13,
    ZV_HTTP_OPT_CLOSED_IND = 14,
    ZV_HTTP_OPT_RAW_REQUEST = 15,
    ZV_HTTP_OPT_RAW_FILE = 16,
    ZV_HTTP_OPT_URI = 17,
    ZV_HTTP_OPT_SIM = 18,
    ZV_HTTP_OPT_FORM_TYPE = 19,
    ZV_HTTP_OPT_HEADER_EX = 20,
} zv_http_opt_e;

typedef enum {
    ZV_HTTP_INFO_RESPONSE_CODE = 0,
    ZV_HTTP_INFO_LOCATION = 1,
    ZV_HTTP_INFO_DATE = 2,
    ZV_HTTP_INFO_CONTENT_LEN = 3,
    ZV_HTTP_INFO_CHUNK_ENCODE = 4,
    ZV_HTTP_INFO_DLOAD_END = 5,
    ZV_HTTP_INFO_ACCEPT_RANGES = 6,
    ZV_HTTP_INFO_PARTION_LEN = 7,
} zv_http_client_info_e;

struct zv_http_client;
typedef struct zv_http_client zv_http_client_t;

typedef void (*zv_http_client_evt_cb)(zv_http_client_t *client, int evt, int evt_code, void *arg);
/* `data` is a new allocation the callee owns (none for an end notice);
 * returning 1 pauses reading until zv_http_client_resume. */
typedef int (*zv_http_client_dload_data_cb)(zv_http_client_t *client, void *data, int len, unsigned char end);
/* Fills at most `size` bytes of body; the count (0 or less ends the upload). */
typedef int (*zv_http_client_upload_data_cb)(zv_http_client_t *client, void *buf, int size);
typedef void (*zv_http_client_upload_fctrl_cb)(zv_http_client_t *client, int flag);

/* One part of a multipart form (form type 1): a file part names the file
 * (`file_name`, read through the file API; never one in the encrypted
 * store), a value part carries `value` (at most 1024 bytes). */
typedef struct {
    const char *name;
    const char *file_name;
    const char *content_type;
    const char *value;
} zv_http_mul_form_cfg_t;

#define ZV_HTTP_MUL_FORM_MAX 12

void zv_http_service_start(void);
zv_http_client_t *zv_http_client_new(zv_http_client_evt_cb cb, int *err_code);
int zv_http_client_set_url(zv_http_client_t *client, const char *url, int len);
void zv_http_client_reset_url(zv_http_client_t *client);
int zv_http_client_set_option(zv_http_client_t *client, int opt_tag, void *opt_val);
int zv_http_client_get_option(zv_http_client_t *client, int opt_tag, void *opt_val);
void zv_http_client_reset_opt(zv_http_client_t *client);
int zv_http_client_perform(zv_http_client_t *client, int sim_id, void *urc_port);
int zv_http_client_cancel(zv_http_client_t *client, int reason);
/* Goes on reading a response whose download callback paused it (0, or 730
 * for a bad handle; nothing happens when no response is paused). A paused
 * response holds what the server sent, its close included, until resumed
 * or cancelled: it is complete only once all of it was delivered. The
 * response time-out does not run while the owner holds reading. */
int zv_http_client_resume(zv_http_client_t *client);
int zv_http_client_wait_http_close(zv_http_client_t *client);
int zv_http_release_destroy(zv_http_client_t *client);
int zv_http_client_getinfo(zv_http_client_t *client, int info, void *value);
/* Forms, sent with POST or PUT once a custom "Content-Type:
 * multipart/form-data" header is set. Form type 0: one part described here
 * whose body is the request's upload (option 11 and the upload callback).
 * Form type 1 (option 19): up to 12 parts set by index. Names, file names
 * and content types with a double quote or a line end are refused (730). */
int zv_http_client_set_form_option(zv_http_client_t *client, const char *name, const char *filename,
                                   const char *content_type);
int zv_http_client_set_mul_form_opt(zv_http_client_t *client, int id, const zv_http_mul_form_cfg_t *cfg);
int zv_http_client_clear_mul_form_opt(zv_http_client_t *client, int id);
int zv_http_client_clear_all_mul_form_opt(zv_http_client_t *client);
bool zv_http_get_url_filename(const char *url, int url_len, char *filename, int *filename_len);

OSI_EXTERN_C_END

#endif
