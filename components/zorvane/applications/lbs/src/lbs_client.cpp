// The location-service client: the requests' list and life, and the HTTP
// exchange through the open API's HTTP handles, all on the service thread
// "ZlbsServ" (the bytes of request and answer are lbs_codec.cpp's).
#include "zv_lbs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lbs_codec.h"
#include "mbedtls/platform_util.h"
#include "osi_api.h"
#include "zv_httpc.h"

// Carries location requests from the calling thread to the service thread and back to the caller's
// callback. zv_lbs_get_position copies the options into a heap record, links it into a list and
// posts kEvSend; the service task then builds the body and starts the HTTP exchange. The HTTP
// callbacks feed out the body, gather the answer in the same record and post kEvAnswer, on which
// the task decodes and reports. The mutex guards the list, and zv_lbs_service_start must have
// succeeded before a request is accepted.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace lbs {

namespace {

constexpr uint32_t kEvSend = 1001;
constexpr uint32_t kEvAnswer = 1002;
constexpr int kMaxRequests = 10;

lbs_client_data_t *g_active_lbs_cli_list;
osiMutex_t *g_lbs_list_lock;
osiThread_t *s_lbs_task_id;

/* ---- list and life ---- */

void unlinkRequest(lbs_client_data_t *r)
{
    osiMutexLock(g_lbs_list_lock);
    // `at` points at the link itself, so the head and a middle record are removed the same way; a
    // record that is not linked leaves the list as it is.
    for (lbs_client_data_t **at = &g_active_lbs_cli_list; *at != nullptr; at = &(*at)->list) {
        if (*at == r) {
            *at = r->list;
            break;
        }
    }
    osiMutexUnlock(g_lbs_list_lock);
}

// Ends the record's life, along with its host, date and HTTP client. It is unlinked first, so a
// walk of the list under the lock never meets freed memory.
void zv_lbs_client_free(lbs_client_data_t *r)
{
    unlinkRequest(r);
    free(r->host);
    free(r->date);
    if (r->http_cli != nullptr)
        zv_httpc_release(&r->http_cli);
    // The record holds the password, the token and the request body, so it is cleared before its
    // memory returns to the heap.
    mbedtls_platform_zeroize(r, sizeof *r);
    free(r);
}

// Must be the last use of r, which is freed on return. pos_info and date point to data of the
// record, so a callback has to copy what it keeps. For a result other than ZV_LBS_OK the zeroed
// resp leaves pos_num 0 and both pointers null.
void report(lbs_client_data_t *r, int result)
{
    lbs_response_data_t resp = {};
    resp.hndl = r;
    resp.result = lbs_result_code_e(result);
    resp.arg = r->response_arg;
    if (result == ZV_LBS_OK) {
        resp.pos_num = r->pos_num;
        resp.pos_info = r->pos_info;
        resp.date = r->date;
    }
    if (r->response_cb != nullptr)
        r->response_cb(&resp);
    zv_lbs_client_free(r);
}

// The record's address travels in 32 bits and the task turns it back into a pointer, so records
// must lie within the 32-bit address range.
void post(uint32_t id, lbs_client_data_t *r, uint32_t result)
{
    osiEvent_t ev = {};
    ev.id = id;
    ev.param1 = uint32_t(reinterpret_cast<uintptr_t>(r));
    ev.param2 = result;
    osiEventSend(s_lbs_task_id, &ev);
}

/* ---- HTTP ---- */

void zv_lbs_client_http_event_cb(zv_httpc_t *client, int evt, int evt_code, void *arg)
{
    auto *r = static_cast<lbs_client_data_t *>(arg);
    if (evt == ZV_HTTPC_EVT_RESPONSE) {
        zv_httpc_getinfo(client, ZV_HTTPC_INFO_CODE, &r->http_response_code);
        free(r->date);
        r->date = nullptr;
        zv_httpc_getinfo(client, ZV_HTTPC_INFO_DATE, &r->date);
    } else if (evt == ZV_HTTPC_EVT_END) {
        // A complete exchange with another status, such as 404, counts as a network failure. The
        // result is posted, not reported here, because report() releases the HTTP client whose
        // callback is running.
        post(kEvAnswer, r, evt_code == 0 && r->http_response_code == 200 ? uint32_t(ZV_LBS_OK) : uint32_t(ZV_LBS_NET_FAIL));
    } else if (evt == ZV_HTTPC_EVT_SESSION && evt_code != 0) {
        post(kEvAnswer, r, uint32_t(ZV_LBS_NET_FAIL));
    }
}

int zv_lbs_client_write_http_response_data(zv_httpc_t *, void *arg, char *data, int size, unsigned char)
{
    auto *r = static_cast<lbs_client_data_t *>(arg);
    lbs_data_buf &b = r->http_response_buf;
    const int room = kBodyMax - b.size;
    const int take = size < room ? size : room; /* beyond 2048 bytes is dropped */
    if (take > 0) {
        memcpy(b.data + b.size, data, size_t(take));
        b.size += take;
    }
    // The full size is returned even when bytes were dropped: with 2000 bytes stored and 100
    // arriving, 48 are kept and 100 returned.
    return size;
}

// Hands out the body piece by piece, request_sent marking the place: 230 bytes read 100 at a time
// go out as 100, 100, 30 and then 0.
int zv_lbs_client_read_http_post_data(zv_httpc_t *, void *arg, char *data, int size)
{
    auto *r = static_cast<lbs_client_data_t *>(arg);
    const int left = r->http_request_buf.size - r->request_sent;
    const int n = size < left ? size : left;
    memcpy(data, r->http_request_buf.data + r->request_sent, size_t(n));
    r->request_sent += n;
    return n;
}

void zv_lbs_client_send_http_request(lbs_client_data_t *r)
{
    char url[300];
    // The chain stops at the first failing step, and whichever it was is reported as
    // ZV_LBS_MEMORY_FAIL. buildRequest must come before the upload length is set, as it fills in
    // the size. The URL adds 21 characters to the host, so a host above 278 characters fails here.
    bool ok = zv_httpc_new(&r->http_cli, zv_lbs_client_http_event_cb, r) == 0 && buildRequest(r) &&
              snprintf(url, sizeof url, "http://%s%s", r->host, "/location/ZLOC") < int(sizeof url);
    ok = ok && zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_METHOD, 2) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_SIM, r->sim_id) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_PDP_CID, r->pdp_cid) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_URL, url) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_TIMEOUT, r->http_interval_tm) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_HEADER, "Content-Type: 05") == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_HEADER, "Accept-Charset: ascii") == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_UPLOAD_LEN, r->http_request_buf.size) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_WRITE_CB, zv_lbs_client_write_http_response_data) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_WRITE_ARG, r) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_READ_CB, zv_lbs_client_read_http_post_data) == 0 &&
         zv_httpc_setopt(&r->http_cli, ZV_HTTPC_OPT_READ_ARG, r) == 0 && zv_httpc_perform(&r->http_cli) == 0;
    if (!ok)
        report(r, ZV_LBS_MEMORY_FAIL);
}

void zv_lbs_client_recv_http_reply(lbs_client_data_t *r, int result)
{
    report(r, result != ZV_LBS_OK ? result : decodeResponse(r));
}

void zv_lbs_service_task(void *)
{
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(osiThreadCurrent(), &ev))
            continue;
        auto *r = reinterpret_cast<lbs_client_data_t *>(uintptr_t(ev.param1));
        if (ev.id == kEvSend)
            zv_lbs_client_send_http_request(r);
        else if (ev.id == kEvAnswer)
            zv_lbs_client_recv_http_reply(r, int(ev.param2));
    }
}

bool optionsValid(const char *host, const lbs_option_t *o)
{
    if (host == nullptr || o == nullptr || o->basic_info == nullptr || o->auth_info == nullptr)
        return false;
    const bool cells = o->cell_num > 0 && o->cell_info != nullptr;
    const bool wifi = o->wifi_num > 0 && o->wifi_info != nullptr;
    switch (o->basic_info->loc_method) {
    case 1:
    case 4: return cells;
    case 5: return cells && wifi;
    case 6: return wifi;
    default: return false;
    }
}

} // namespace
} // namespace lbs

using namespace lbs;

extern "C" {

void zv_lbs_service_start(void)
{
    if (s_lbs_task_id != nullptr)
        return;
    // The mutex comes before the thread, which takes it when freeing records. If the thread cannot
    // be created the mutex is deleted again, so a later call can start afresh.
    g_lbs_list_lock = osiMutexCreate();
    if (g_lbs_list_lock == nullptr) {
        ZV_LOG("queue create faild");
        return;
    }
    s_lbs_task_id = osiThreadCreate("ZlbsServ", zv_lbs_service_task, nullptr, 24, 20480, 32);
    if (s_lbs_task_id == nullptr) {
        osiMutexDelete(g_lbs_list_lock);
        g_lbs_list_lock = nullptr;
        ZV_LOG("task create faild");
    }
}

int zv_lbs_get_position(lbs_client_hndl *lbs_hndl, const char *host, lbs_option_t *user_opts,
                        zv_lbs_response_callback cb, void *arg)
{
    if (lbs_hndl == nullptr || !optionsValid(host, user_opts) || s_lbs_task_id == nullptr)
        return ZV_LBS_PARAM_FORMAT_FAIL;
    osiMutexLock(g_lbs_list_lock);
    int active = 0;
    for (lbs_client_data_t *r = g_active_lbs_cli_list; r != nullptr; r = r->list)
        active++;
    // Counting and linking happen under one lock, so two callers cannot both take the tenth place.
    // calloc leaves request_sent, the buffer sizes and the pointers at zero, which the later steps
    // rely on.
    auto *r = active < kMaxRequests ? static_cast<lbs_client_data_t *>(calloc(1, sizeof(lbs_client_data_t))) : nullptr;
    const size_t hostLen = strlen(host);
    char *hostCopy = r != nullptr ? static_cast<char *>(malloc(hostLen + 1)) : nullptr;
    if (hostCopy == nullptr) {
        free(r);
        osiMutexUnlock(g_lbs_list_lock);
        return ZV_LBS_MEMORY_FAIL;
    }
    memcpy(hostCopy, host, hostLen + 1);
    r->host = hostCopy;
    r->pdp_cid = user_opts->pdp_cid;
    r->sim_id = user_opts->sim_id;
    r->http_interval_tm = user_opts->req_timeout > 0 ? user_opts->req_timeout : 60;
    r->basic_info = *user_opts->basic_info;
    r->auth_info = *user_opts->auth_info;
    // Eight cells are cut to the first six. A negative count passes this line and becomes 0 below.
    r->cell_num = user_opts->cell_num < ZV_LBS_MAX_CELLS ? user_opts->cell_num : ZV_LBS_MAX_CELLS;
    r->wifi_num = user_opts->wifi_num < ZV_LBS_MAX_WIFI ? user_opts->wifi_num : ZV_LBS_MAX_WIFI;
    if (r->cell_num > 0 && user_opts->cell_info != nullptr)
        memcpy(r->cell_info, user_opts->cell_info, sizeof(lbs_cell_info_t) * size_t(r->cell_num));
    else
        r->cell_num = 0;
    if (r->wifi_num > 0 && user_opts->wifi_info != nullptr)
        memcpy(r->wifi_info, user_opts->wifi_info, sizeof(lbs_wifi_mac_info_t) * size_t(r->wifi_num));
    else
        r->wifi_num = 0;
    r->response_cb = cb;
    r->response_arg = arg;
    r->list = nullptr;
    lbs_client_data_t **at = &g_active_lbs_cli_list;
    while (*at != nullptr)
        at = &(*at)->list;
    *at = r;
    osiMutexUnlock(g_lbs_list_lock);
    osiEvent_t ev = {};
    ev.id = kEvSend;
    ev.param1 = uint32_t(reinterpret_cast<uintptr_t>(r));
    if (!osiEventSend(s_lbs_task_id, &ev)) {
        // No event reached the task, so the record is taken back here, and the return value is the
        // only report.
        unlinkRequest(r);
        free(r->host);
        free(r);
        return ZV_LBS_PARAM_FORMAT_FAIL;
    }
    *lbs_hndl = r;
    return ZV_LBS_OK;
}

} // extern "C"
