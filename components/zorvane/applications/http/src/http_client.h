// The HTTP client's record and the pieces its files share: the owner's calls
// (http_client.cpp), the request's settings (http_headers.cpp,
// http_options.cpp, http_url.cpp), the connection on the service thread
// (http_connection.cpp), the request's sending (http_request.cpp) and the
// response side (http_response.cpp), which works on bytes already read so
// that it can be driven without a network, with the forms (http_form.cpp).
#ifndef HTTP_CLIENT_H
#define HTTP_CLIENT_H

#include <stdint.h>

#include "lwip/ip_addr.h"
#include "osi_api.h"
#include "zv_http.h"
#include "zv_ssl.h"

struct zv_http_list {
    zv_http_list *next;
    zv_http_list *prev;
};

struct zv_http_url {
    char *path; /* the whole URL as given */
    int len;
    int pos;
    uint8_t scheme; /* 0 http, 1 https */
    char *host;
    char *uri; /* path and query, from "/" */
    uint16_t port;
};

struct zv_http_basic_auth_info {
    char username[256];
    char password[256];
};

struct zv_http_header {
    zv_http_list list;
    char *data; /* name ":" value, no CRLF */
    int len;
    bool header_ex;
};

struct zv_http_buffer_t {
    zv_http_list list;
    char *data;
    int len;
    int pos;
};

struct zv_http_form_option_t {
    char *name;
    char *filename;
    char *content_type;
};

struct zv_http_mul_form_t {
    char is_used;
    int fd; /* ZFILE of the open part file, 0 when none */
    int file_size;
    int value_size;
    int used_size;  /* bytes of this part produced, head included */
    int header_size;
    char *header_cache;
    char *name;
    char *content_type;
    char *file_name;
    char *value;
};

struct zv_httpreq_option_t {
    void *urc_port;
    int pdp_cid;
    int sim_id;
    int ssl_ctx_id;
    int raw_request;
    uint8_t http_version;
    int http_method;
    zv_http_basic_auth_info basic_auth;
    zv_http_list custome_header;
    bool form_state;
    int form_type;
    zv_http_form_option_t form_option;
    uint8_t mul_form_used_cnt;
    uint8_t mul_form_index;
    uint8_t mul_form_first_valid_index;
    uint32_t mul_form_data_len;
    zv_http_mul_form_t mul_form[ZV_HTTP_MUL_FORM_MAX];
    uint32_t mul_form_end_total_len;
    uint32_t mul_form_end_read_index;
    char *mul_form_end_buff;
    int closed_ind;
    int read_header;
    int read_interval_tm;
    int upload_length;
    int content_write_len;
    bool content_write_end;
    char *raw_req_header_file;
    char *uri;
    int dload_write_mode;
    zv_http_client_dload_data_cb dload_write_func;
    zv_http_client_upload_data_cb upload_read_func;
    zv_http_client_upload_fctrl_cb upload_fctrl_func;
};

struct zv_http_state_t {
    zv_http_buffer_t *state_buf;
    int http_code;
    char *location;
    int content_length;
    int chunk_encoded;
    char *date;
    int content_recv_len;
    bool content_recv_end;
    int content_write_len;
    bool partion_dload;
    int partion_dload_start;
    int partion_dload_end;
    int partion_dload_len;
    int accept_ranges;
    bool connection_close;
    bool length_given; /* a Content-Length came, 0 included: without one the body runs to the close */
    bool peer_ended;   /* the server closed while reading was paused: handled once the rest is read */
};

enum zv_http_chunk_status_e_type {
    STATUS_CHUECK_BLOCK_LENGTH_1 = 0,
    STATUS_CHUECK_BLOCK_LENGTH_2 = 1,
    STATUS_CHUECK_BLOCK_LF = 2,
    STATUS_CHUECK_BLOCK_DATA = 3,
    STATUS_CHUECK_BLOCK_DATA_CR = 4,
    STATUS_CHUECK_BLOCK_DATA_LF = 5,
    STATUS_CHUECK_BLOCK_FOOTER = 6,
    STATUS_CHUECK_BLOCK_FOOTER_LF = 7,
};

/* Request states. */
enum {
    HTTP_IDLE = 0,
    HTTP_WAIT_NET = 1,
    HTTP_CONNECTING = 2,
    HTTP_CONNECTED = 3,
    HTTP_TLS = 4,
    HTTP_SEND_HEAD = 5,
    HTTP_SEND_BODY = 6,
    HTTP_WAIT_HEAD = 7,
    HTTP_RECV_BODY = 8,
    HTTP_CLOSING = 10,
};

struct zv_http_client {
    zv_http_list list;
    osiMutex_t *lock;
    int client_index;
    ip_addr_t remote_addr;
    uint16_t remote_port;
    int socket_hndl;
    ssl_session_handle ssl_sess_hndl;
    zv_http_url access_url;
    zv_httpreq_option_t request_option;
    zv_http_state_t response_state;
    int conn_state;
    zv_http_list ul_buf;
    zv_http_list dl_buf;
    /* Bytes of a read the chunk decoder has not taken yet (only what a
     * paused delivery left of one read); the decoder's own state carries
     * the rest across reads, so that no chunk is held whole. */
    char *chunk_data;
    int chunk_len;
    int chunk_state; /* zv_http_chunk_status_e_type */
    int chunk_left;  /* the size being read, then the chunk's bytes still due */
    osiTimer_t *response_timer;
    int reset_reason;
    bool dload_block;
    zv_http_client_evt_cb event_cb;
    osiSemaphore_t *close_semp;
    uint8_t pdp_listen;
};

/* Traces name the caller and the line (every file of the client defines its
 * OSI_LOCAL_LOG_TAG first). */
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace http {

constexpr int kHeadBufferSize = 4096;
/* The longest request head and custom header line. */
constexpr int kHeadMax = 2048;

/* The service thread's events (param1 the client's index). */
constexpr uint32_t kEvConnect = 1001;
constexpr uint32_t kEvAbort = 1002;  /* param2 the close reason */
constexpr uint32_t kEvResume = 1003; /* continue reading a paused response */
constexpr uint32_t kEvSocket = 1004; /* param2 the socket event, param3 its code */
constexpr uint32_t kEvFree = 1006;   /* param2 the record */
constexpr uint32_t kEvDns = 1007;    /* param2 the address found (heap), or 0 */

/* The active clients, under g_http_list_lock, and the service thread. */
extern zv_http_list g_active_http_cli_list;
extern osiMutex_t *g_http_list_lock;
extern osiThread_t *s_http_task_id;

inline zv_http_client_t *clientOf(zv_http_list *l) { return reinterpret_cast<zv_http_client_t *>(l); }
/* The methods that send a body. */
inline bool postBodyMethod(int m)
{
    return m == ZV_HTTP_METHOD_POST || m == ZV_HTTP_METHOD_PUT || m == ZV_HTTP_METHOD_PATCH;
}
/* Posts an event to the service thread (waiting for room in its queue). */
bool post(uint32_t id, uint32_t p1, uint32_t p2 = 0, uint32_t p3 = 0);
/* The client with `index`, locked, or null. */
zv_http_client_t *lockedClient(int index);
/* A NUL-terminated heap copy of the first `n` characters, or null. */
char *copyText(const char *s, size_t n);
/* Whether `text` begins with `prefix`, compared without regard to case. */
bool prefixNoCase(const char *text, const char *prefix);

/* Custom headers (http_headers.cpp). */
bool hasHeader(zv_http_client_t *client, const char *name);
void freeHeaders(zv_http_list *list);
/* Sets or replaces the header of a "name: value" line, or removes it for a
 * line without a colon; `stored`: also kept as a file. 0 or a result code. */
int setHeader(zv_http_client_t *client, const char *line, bool stored = false);

/* Options (http_options.cpp) and the URL (http_url.cpp). */
void setDefaults(zv_http_client_t *client);
int setOptionLocked(zv_http_client_t *client, int tag, void *val);
void freeUrl(zv_http_url &url);
bool parseUrl(zv_http_url &url, const char *text, int len);

/* The connection (http_connection.cpp). */
void fail(zv_http_client_t *client, int code);
void startResponseTimer(zv_http_client_t *client);
void zv_http_service_task(void *);
void freeClient(zv_http_client_t *client);

/* Sending (http_request.cpp): each returns 0, or a result code that ends
 * the request; afterSend handles that outcome. */
int sendQueued(zv_http_client_t *client);
int sendBody(zv_http_client_t *client);
int sendRequest(zv_http_client_t *client);
void afterSend(zv_http_client_t *client, int rc);
constexpr int kQueuePauseBytes = 3072;

/* The response side, on bytes already read. Each returns 0 to go on, or a
 * result code that ends the request. */
void resetResponse(zv_http_client_t *client);
void freeResponse(zv_http_client_t *client);
/* State 7: takes bytes of the head; on its end parses it, reports event 3
 * with 0, enters state 8 and hands the bytes after it to the body. */
int takeHeadBytes(zv_http_client_t *client, const char *data, int len);
/* State 8: body bytes (plain or chunked). */
int takeBodyBytes(zv_http_client_t *client, const char *data, int len);
/* The peer closed while the body was being received: a response without
 * length ends here. True when the body counts as complete. */
bool bodyEndsAtClose(zv_http_client_t *client);
void freeBufferList(zv_http_list *head);

/* Forms (http_form.cpp). A form is sent for POST or PUT with a multipart
 * Content-Type. */
extern const char kFormBoundary[];
constexpr int kFormEndLength = 39;
bool formActive(const zv_http_client_t *client);
/* At perform: 0, or 730 (no description or part, a missing, empty,
 * refused or too long part: 734 and 735 end the call with 730). */
int prepareForm(zv_http_client_t *client);
/* Form type 0: its head (allocated, length in *len) and closing bytes. */
char *formHead(const zv_http_client_t *client, int *len);
void formEnd(char out[kFormEndLength + 1]);
void freeForms(zv_http_client_t *client);
void report(zv_http_client_t *client, int evt, int code, void *arg = nullptr);

} // namespace http

/* Decodes the kept bytes chunk_data[0..chunk_len) as far as they go,
 * handing each chunk's bytes to the owner as they come: the bytes taken
 * (the rest stays kept), or -1 for a malformed body (-2 when a delivery
 * failed for memory); `block_len` is the count of body bytes delivered. */
extern "C" int zv_http_client_read_chunk_data(zv_http_client_t *client, int *block_len);

#endif
