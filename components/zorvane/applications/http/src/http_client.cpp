// The HTTP client's requests: the owner's calls (create, URL, options,
// perform, cancel, release) take the client's lock and post events to the
// service thread "ZhttpServ" (http_connection.cpp), which connects, sends the
// request (http_request.cpp) and reads the response (http_response.cpp).
// Credentials are never logged.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'H', 'T', 'P')

#include <stdlib.h>
#include <string.h>

#include "http_client.h"
#include "zv_client_conn.h"
#include "zv_datacall.h"
#include "zv_file.h"

namespace http {

// Checks and stores what the owner asks for and leaves the network work to the service thread. A
// client begins in zv_http_client_new, which gives it a free index; events posted for it carry
// that index, and lockedClient turns it back into the record. The URL and the method must be set
// before zv_http_client_perform, whose 0 means that the call was accepted, while the outcome comes
// later as events. Each client's lock guards its state and this list has its own lock; where both
// are held, the list lock is taken first.
zv_http_list g_active_http_cli_list = {&g_active_http_cli_list, &g_active_http_cli_list};

namespace {

// Becomes true once the list lock exists; until then zv_http_client_new refuses with 701.
bool http_cli_list_ready = false;

} // namespace

osiMutex_t *g_http_list_lock = nullptr;

// The target of post(). While it is null, zv_http_client_perform returns 701.
osiThread_t *s_http_task_id = nullptr;

namespace {

// Indexes run from 1 to 10; 0 is what a new record holds before it gets a slot, so it is refused
// as well.
bool valid(const zv_http_client_t *c)
{
    return c != nullptr && c->client_index >= 1 && c->client_index <= ZV_HTTP_CLIENT_MAX;
}

// Covers states 1 to 7, from waiting for the context to waiting for the response head. States 8
// and 10 are left out, because zv_http_client_perform treats a response still being received as a
// case of its own.
bool running(const zv_http_client_t *c) { return c->conn_state >= HTTP_WAIT_NET && c->conn_state <= HTTP_WAIT_HEAD; }

} // namespace

bool post(uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3)
{
    return clientconn::post(clientconn::WhenFull::Wait, s_http_task_id, id, p1, p2, p3);
}

/* The client with `index`, locked, or null. */
zv_http_client_t *lockedClient(int index)
{
    zv_http_client_t *found = nullptr;
    osiMutexLock(g_http_list_lock);
    for (zv_http_list *l = g_active_http_cli_list.next; l != &g_active_http_cli_list; l = l->next) {
        if (clientOf(l)->client_index == index)
            found = clientOf(l);
    }
    // The client's lock is taken while the list lock is still held. freeClient needs the list lock
    // to unlink a record, so the one found here cannot go away in between. The caller must unlock
    // the client.
    if (found != nullptr)
        osiMutexLock(found->lock);
    osiMutexUnlock(g_http_list_lock);
    return found;
}

char *copyText(const char *s, size_t n)
{
    // The caller frees the copy. All `n` bytes are copied, past a NUL too, so they must all be
    // readable.
    auto *c = static_cast<char *>(malloc(n + 1));
    if (c != nullptr) {
        memcpy(c, s, n);
        c[n] = 0;
    }
    return c;
}

bool prefixNoCase(const char *text, const char *prefix)
{
    // A text shorter than the prefix ends the loop at its own NUL, which differs from the prefix
    // character, so nothing is read beyond it. An empty prefix matches any text.
    for (; *prefix != 0; text++, prefix++) {
        if (tolower(uint8_t(*text)) != tolower(uint8_t(*prefix)))
            return false;
    }
    return true;
}

} // namespace http

using namespace http;

extern "C" {

void zv_http_service_start(void)
{
    if (s_http_task_id != nullptr)
        return;
    // A second call after a failed thread creation finds the lock already made and creates just
    // the thread.
    if (!http_cli_list_ready) {
        g_active_http_cli_list.next = g_active_http_cli_list.prev = &g_active_http_cli_list;
        g_http_list_lock = osiMutexCreate();
        http_cli_list_ready = g_http_list_lock != nullptr;
    }
    if (!http_cli_list_ready)
        return;
    s_http_task_id = osiThreadCreate("ZhttpServ", zv_http_service_task, nullptr, 24, 20480, 32);
    if (s_http_task_id == nullptr)
        ZV_LOG("httpServ task create failed");
}

zv_http_client_t *zv_http_client_new(zv_http_client_evt_cb cb, int *err_code)
{
    int dummy = 0;
    int &err = err_code != nullptr ? *err_code : dummy;
    if (cb == nullptr) {
        err = ZV_HTTP_ERR_PARAM;
        return nullptr;
    }
    if (!http_cli_list_ready) {
        err = ZV_HTTP_ERR_GENERAL;
        return nullptr;
    }
    auto *c = static_cast<zv_http_client_t *>(calloc(1, sizeof(zv_http_client_t)));
    // The zeroed record has no lock or semaphore yet, so the clean-up below can tell which of them
    // were created.
    if (c != nullptr) {
        c->lock = osiMutexCreate();
        c->close_semp = osiSemaphoreCreate(1, 0);
    }
    if (c == nullptr || c->lock == nullptr || c->close_semp == nullptr) {
        if (c != nullptr) {
            if (c->lock != nullptr)
                osiMutexDelete(c->lock);
            if (c->close_semp != nullptr)
                osiSemaphoreDelete(c->close_semp);
        }
        free(c);
        err = ZV_HTTP_ERR_NOMEM;
        return nullptr;
    }
    // An empty list is a head linked to itself. All the heads need this before anything walks or
    // extends them.
    c->list.next = c->list.prev = &c->list;
    c->request_option.custome_header.next = c->request_option.custome_header.prev = &c->request_option.custome_header;
    c->ul_buf.next = c->ul_buf.prev = &c->ul_buf;
    c->dl_buf.next = c->dl_buf.prev = &c->dl_buf;
    c->access_url.port = 80;
    c->event_cb = cb;
    setDefaults(c);
    osiMutexLock(g_http_list_lock);
    // Entry 0 stays unused, so that a client's index can be used directly. With 1, 2 and 4 taken,
    // the loop below picks 3.
    bool taken[ZV_HTTP_CLIENT_MAX + 1] = {};
    for (zv_http_list *l = g_active_http_cli_list.next; l != &g_active_http_cli_list; l = l->next)
        taken[clientOf(l)->client_index] = true;
    for (int i = 1; i <= ZV_HTTP_CLIENT_MAX && c->client_index == 0; i++) {
        if (!taken[i])
            c->client_index = i;
    }
    // The record is linked at the tail only now, fully set up, and under the same hold of the list
    // lock that chose the index, so two callers cannot get the same one.
    if (c->client_index != 0) {
        c->list.prev = g_active_http_cli_list.prev;
        c->list.next = &g_active_http_cli_list;
        g_active_http_cli_list.prev->next = &c->list;
        g_active_http_cli_list.prev = &c->list;
    }
    osiMutexUnlock(g_http_list_lock);
    // All ten slots were taken. The record was never linked, so it is freed here directly, and the
    // caller sees 729 as for a failed allocation.
    if (c->client_index == 0) {
        osiMutexDelete(c->lock);
        osiSemaphoreDelete(c->close_semp);
        free(c);
        err = ZV_HTTP_ERR_NOMEM;
        return nullptr;
    }
    err = 0;
    return c;
}

// Returns 1 for success and 0 for failure, unlike the calls that return 0 or an error code. A URL
// is refused while the request is in states 1 to 7.
int zv_http_client_set_url(zv_http_client_t *client, const char *url, int len)
{
    if (!valid(client) || url == nullptr || len <= 0)
        return 0;
    osiMutexLock(client->lock);
    int ok = 0;
    if (!running(client) && parseUrl(client->access_url, url, len)) {
        ok = 1;
        ZV_LOG("url host:%s,port:%d", client->access_url.host, client->access_url.port);
    }
    osiMutexUnlock(client->lock);
    return ok;
}

void zv_http_client_reset_url(zv_http_client_t *client)
{
    if (!valid(client))
        return;
    osiMutexLock(client->lock);
    if (!running(client))
        freeUrl(client->access_url);
    osiMutexUnlock(client->lock);
}

int zv_http_client_set_option(zv_http_client_t *client, int opt_tag, void *opt_val)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    const int rc = setOptionLocked(client, opt_tag, opt_val);
    osiMutexUnlock(client->lock);
    // The owner sees three results: 0, 729 for memory, and 730 for every other failure of the
    // setter.
    return rc == ZV_HTTP_ERR_NOMEM ? rc : rc != 0 ? ZV_HTTP_ERR_PARAM : 0;
}

// What `opt_val` must point to depends on the tag: an int for the number options, a pointer
// variable for tags 3, 4, 8 and 16. Tags not handled here return 0 and leave it untouched.
int zv_http_client_get_option(zv_http_client_t *client, int opt_tag, void *opt_val)
{
    if (!valid(client) || opt_val == nullptr)
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    const zv_httpreq_option_t &o = client->request_option;
    int rc = 0;
    int *out = static_cast<int *>(opt_val);
    switch (opt_tag) {
    case 1: *out = o.pdp_cid; break;
    case 2: *out = o.ssl_ctx_id; break;
    case 5: *out = o.read_header; break;
    case 6: *out = o.read_interval_tm; break;
    case 7: *out = o.http_method; break;
    case 11: *out = o.upload_length; break;
    case 13: *out = o.dload_write_mode; break;
    case 14: *out = o.closed_ind; break;
    case 15: *out = o.raw_request; break;
    case 18: *out = o.sim_id; break;
    case 19: *out = o.form_type; break;
    // This pointer leads into the client's own record, so it must not be freed and is used here
    // without the client's lock.
    case 4: *static_cast<const zv_http_list **>(opt_val) = &o.custome_header; break;
    case 8: *static_cast<void **>(opt_val) = o.urc_port; break;
    case 16: *static_cast<char **>(opt_val) = o.raw_req_header_file; break;
    case 3: {
        // The 2 makes room for the colon and the NUL: "ab" and "xyz" need 7 bytes. The text is a
        // new allocation that the caller frees.
        const size_t n = strlen(o.basic_auth.username) + strlen(o.basic_auth.password) + 2;
        char *text = static_cast<char *>(malloc(n));
        if (text == nullptr) {
            rc = ZV_HTTP_ERR_NOMEM;
            break;
        }
        snprintf(text, n, "%s:%s", o.basic_auth.username, o.basic_auth.password);
        *static_cast<char **>(opt_val) = text;
        break;
    }
    default:
        break;
    }
    osiMutexUnlock(client->lock);
    return rc;
}

void zv_http_client_reset_opt(zv_http_client_t *client)
{
    if (!valid(client))
        return;
    osiMutexLock(client->lock);
    if (!running(client))
        setDefaults(client);
    osiMutexUnlock(client->lock);
}

// Holds the client's lock throughout, so the service thread cannot act on this client before its
// state is complete. A 0 means that the work goes on there, with results coming as events.
int zv_http_client_perform(zv_http_client_t *client, int sim_id, void *urc_port)
{
    if (!valid(client) || s_http_task_id == nullptr)
        return ZV_HTTP_ERR_GENERAL;
    osiMutexLock(client->lock);
    int rc = 0;
    zv_httpreq_option_t &o = client->request_option;
    if (running(client)) {
        rc = ZV_HTTP_ERR_BUSY;
    } else if (client->conn_state == HTTP_RECV_BODY || client->conn_state == HTTP_CLOSING) {
        // A response is still coming in. Unless its close was already asked for with reason 1 or
        // 2, this call asks for one with reason 2, and tcpClose then keeps the method set.
        if (client->reset_reason == ZV_HTTP_CLOSE_OWNER || client->reset_reason == ZV_HTTP_CLOSE_NEW_REQUEST)
            rc = ZV_HTTP_ERR_BUSY;
        else if (client->conn_state == HTTP_CLOSING)
            client->reset_reason = ZV_HTTP_CLOSE_NEW_REQUEST;
        else
            post(kEvAbort, uint32_t(client->client_index), ZV_HTTP_CLOSE_NEW_REQUEST);
    } else if (client->access_url.host == nullptr || o.http_method == 0) {
        // The method must be set again for each request, since tcpClose clears it for every other
        // close reason.
        rc = ZV_HTTP_ERR_PARAM; /* no URL or method */
    } else if (formActive(client) && (rc = prepareForm(client)) != 0) {
        // The form is checked before any state changes, so a refusal leaves the client as it was.
        ZV_LOG("form not ready: %d", rc);
    } else {
        o.content_write_len = 0;
        o.content_write_end = false;
        o.sim_id = sim_id;
        o.urc_port = urc_port;
        // Drops what is still queued from the previous response, which stayed readable until now.
        freeBufferList(&client->dl_buf);
        client->remote_port = client->access_url.port;
        client->conn_state = HTTP_WAIT_NET;
        // 1 means waiting for the context to come up; onPdpIndication starts the host lookup just
        // once from this value.
        client->pdp_listen = 1;
        const int act = zv_datacall_pdp_active(uint8_t(sim_id), o.pdp_cid, nullptr, nullptr);
        const uint8_t state = zorv_get_datacall_status(uint8_t(sim_id), o.pdp_cid);
        // The context is coming up, perhaps through another user of it. Nothing more is done here,
        // as onPdpIndication goes on when the indication arrives.
        if (act == 0 || state == ZV_DATACALL_ACTIVING || state == ZV_MODEM_ACTIVING) {
            ZV_LOG("pdp %d activing", o.pdp_cid);
        } else if (uint32_t(act) == ZV_DATACALL_REPEAT_ACTIVE_ERR && state == ZV_DATACALL_ACTIVED) {
            /* Already up: resolved on the service thread, as after an
             * activation it waited for. */
            post(ZORV_TCPIP_APP_PDP_EVT_IND, uint32_t(sim_id << 5 | o.pdp_cid), ZORV_DATACALL_ACT_RSP_IND, 1);
        } else {
            ZV_LOG("pdp %d failed", o.pdp_cid);
            client->pdp_listen = 0;
            client->conn_state = HTTP_IDLE;
            rc = ZV_HTTP_ERR_PDP_FAIL;
        }
    }
    osiMutexUnlock(client->lock);
    return rc;
}

int zv_http_client_cancel(zv_http_client_t *client, int reason)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    // Returns once the event is queued, so the connection may still be open. The reason comes back
    // in event 4, and reason 5 makes the result code 702 instead of 719.
    return post(kEvAbort, uint32_t(client->client_index), uint32_t(reason)) ? 0 : ZV_HTTP_ERR_GENERAL;
}

int zv_http_client_resume(zv_http_client_t *client)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    return post(kEvResume, uint32_t(client->client_index), 1) ? 0 : ZV_HTTP_ERR_GENERAL;
}

int zv_http_client_wait_http_close(zv_http_client_t *client)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    // A request still waiting for the network has no socket, and its end does not release the
    // semaphore, so it must not be waited for.
    const bool open = client->conn_state >= HTTP_CONNECTING && client->socket_hndl != 0;
    osiMutexUnlock(client->lock);
    if (open) {
        zv_http_client_cancel(client, ZV_HTTP_CLOSE_OWNER);
        // Waits without the client's lock, which the service thread needs to close. A call on that
        // thread would block the very thread it waits for.
        osiSemaphoreAcquire(client->close_semp);
    }
    return 0;
}

int zv_http_release_destroy(zv_http_client_t *client)
{
    if (!valid(client))
        return ZV_HTTP_ERR_PARAM;
    zv_http_client_wait_http_close(client);
    // The record is freed on the service thread, after the events queued before this one, so no
    // handler is using it then. Its address travels in a 32-bit event parameter. The handle must
    // not be used after this call.
    if (!post(kEvFree, uint32_t(client->client_index), uint32_t(uintptr_t(client)))) {
        ZV_LOG("destroy");
        freeClient(client);
    }
    return 0;
}

bool zv_http_get_url_filename(const char *url, int url_len, char *filename, int *filename_len)
{
    if (url == nullptr || filename == nullptr || filename_len == nullptr || url_len <= 0)
        return false;
    int end = url_len;
    for (int i = 0; i < url_len; i++) {
        if (url[i] == '?' || url[i] == '#') {
            end = i;
            break;
        }
    }
    int start = end;
    while (start > 0 && url[start - 1] != '/')
        start--;
    if (start >= 2 && url[start - 2] == '/')
        start = end; /* the "//" of the scheme: no path */
    const int n = end - start;
    // Equal lengths fail too, because the NUL needs a byte: a 5-character name needs a buffer of
    // at least 6. A URL that ends in a slash has no name and fails as well.
    if (n <= 0 || n >= *filename_len) {
        ZV_LOG("len err");
        return false;
    }
    memcpy(filename, url + start, size_t(n));
    filename[n] = 0;
    *filename_len = n;
    return true;
}

} // extern "C"
