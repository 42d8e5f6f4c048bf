// The HTTP client's forms: the description of a one-part form (type 0),
// the parts of a multipart form (type 1) with the generator that produces
// their stream as the request's upload, and the boundary texts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http_client.h"
#include "zv_file.h"

namespace http {

/* Seven hyphens and 24 letters and digits: one boundary for every form. */
const char kFormBoundary[] = "-------ZorvaneFormBoundary2026a";

namespace {

// Longest text value of a part, in bytes without the terminator. zv_http_client_set_mul_form_opt
// refuses a longer one and preparePart checks again.
constexpr int kValueMax = 1024;
// Capacity of a part's head with its terminating zero, for both form types.
constexpr int kPartHeadMax = 1024;

// The index test turns away a structure whose client_index lies outside 1 to ZV_HTTP_CLIENT_MAX,
// so the entry points can refuse it before they touch its lock.
bool validClient(const zv_http_client_t *c)
{
    return c != nullptr && c->client_index >= 1 && c->client_index <= ZV_HTTP_CLIENT_MAX;
}

// States 1 to 7 count as running. The setters refuse in them because the upload callback reads the
// parts' strings and files in place, and a change would free what it is reading.
bool requestRunning(const zv_http_client_t *c) { return c->conn_state >= 1 && c->conn_state <= 7; }

/* Texts that go between double quotes or on a header line. */
bool safeText(const char *s) { return s == nullptr || strpbrk(s, "\"\r\n") == nullptr; }

// Null gives null, so a caller has to compare the result with its source to tell an absent text
// from a failed allocation.
char *dup(const char *s)
{
    if (s == nullptr)
        return nullptr;
    const size_t n = strlen(s);
    auto *p = static_cast<char *>(malloc(n + 1));
    if (p != nullptr)
        memcpy(p, s, n + 1);
    return p;
}

// Also fit for a part that was never set: a zero fd means no open file and free accepts null. The
// final memset clears is_used as well, which takes the part out of the form.
void clearPart(zv_http_mul_form_t &p)
{
    if (p.fd > 0)
        zv_fclose(p.fd);
    free(p.header_cache);
    free(p.name);
    free(p.content_type);
    free(p.file_name);
    free(p.value);
    memset(&p, 0, sizeof p);
}

void clearFormOption(zv_http_form_option_t &f)
{
    free(f.name);
    free(f.filename);
    free(f.content_type);
    memset(&f, 0, sizeof f);
}

/* The head of part `p`, CRLF first unless it is the first part produced. */
int partHead(const zv_http_mul_form_t &p, bool first, char *out, int cap)
{
    // The leading CRLF belongs to the delimiter and ends the body before it, so bodies are sent
    // without any line end of their own. The first part has no body before it and starts with the
    // hyphens.
    int n = snprintf(out, size_t(cap), "%s--%s\r\nContent-Disposition: form-data", first ? "" : "\r\n", kFormBoundary);
    if (p.name != nullptr)
        n += snprintf(out + n, size_t(cap - n), "; name=\"%s\"", p.name);
    if (p.file_name != nullptr)
        n += snprintf(out + n, size_t(cap - n), "; filename=\"%s\"", p.file_name);
    n += snprintf(out + n, size_t(cap - n), "\r\n");
    // A content type is written for file parts only; one given with a text value is stored but not
    // sent.
    if (p.file_name != nullptr && p.content_type != nullptr)
        n += snprintf(out + n, size_t(cap - n), "Content-Type: %s\r\n", p.content_type);
    if (p.file_name != nullptr || p.value != nullptr)
        n += snprintf(out + n, size_t(cap - n), "Content-Length: %d\r\n",
                      p.file_name != nullptr ? p.file_size : p.value_size);
    n += snprintf(out + n, size_t(cap - n), "\r\n");
    return n < cap ? n : -1;
}

/* Checks and opens every used part; the stream's total length, or minus
 * a result code. */
int preparePart(zv_http_mul_form_t &p, bool first)
{
    // A file left open by an earlier preparation whose upload did not finish is closed here, so
    // that the new request reads from the start of the file.
    if (p.fd > 0) {
        zv_fclose(p.fd);
        p.fd = 0;
    }
    // Counts head and body bytes together: below header_size the head is still being sent, above
    // it the difference is the offset in the body.
    p.used_size = 0;
    if (p.file_name != nullptr) {
        char real[ZV_FILE_REAL_PATH_MAX + 8];
        uint8_t type = 0;
        // The path is checked before anything is opened, and a file in the SFS store is refused
        // even when its path is well formed.
        if (zv_file_check_path(p.file_name, real, &type) != 0 || type == ZV_FILE_SFS) {
            ZV_LOG("form file path refused");
            return -ZV_HTTP_ERR_FORM_PATH;
        }
        const ZFILE fd = zv_fopen(p.file_name, "r");
        // The size taken now goes into both the part's head and the total length, so the file must
        // not change until the upload is over. An empty file is refused.
        const int size = fd > 0 ? zv_fsize(fd) : -1;
        if (fd <= 0 || size <= 0) {
            if (fd > 0)
                zv_fclose(fd);
            ZV_LOG("form file missing or empty");
            return -ZV_HTTP_ERR_FORM_DATA;
        }
        p.fd = fd;
        p.file_size = size;
    } else if (p.value != nullptr) {
        p.value_size = int(strlen(p.value));
        if (p.value_size > kValueMax)
            return -ZV_HTTP_ERR_FORM_DATA;
    }
    // Rebuilt for each request, since the sizes may differ and the leading CRLF depends on whether
    // an earlier part is in use.
    free(p.header_cache);
    p.header_cache = static_cast<char *>(malloc(kPartHeadMax));
    if (p.header_cache == nullptr)
        return -ZV_HTTP_ERR_NOMEM;
    p.header_size = partHead(p, first, p.header_cache, kPartHeadMax);
    if (p.header_size < 0)
        return -ZV_HTTP_ERR_FORM_DATA;
    // Example: a first part named "a" with the value "hello" has a head of 98 bytes, so 98 + 5 =
    // 103 is returned.
    return p.header_size + (p.file_name != nullptr ? p.file_size : p.value != nullptr ? p.value_size : 0);
}

/* The upload callback of a type-1 form: the parts, then the closing
 * boundary, in order across calls. */
int zv_http_client_mul_form_upload(zv_http_client_t *c, void *buf, int size)
{
    zv_httpreq_option_t &o = c->request_option;
    auto *out = static_cast<char *>(buf);
    int n = 0;
    // Each pass does one step: skip an unused part, copy some head, copy some body, or close the
    // part and move on. With the 103-byte part above and a 100-byte buffer, the first call gives
    // the head and "he", the second "llo" and the closing boundary.
    while (n < size && o.mul_form_index < ZV_HTTP_MUL_FORM_MAX) {
        zv_http_mul_form_t &p = o.mul_form[o.mul_form_index];
        if (!p.is_used) {
            o.mul_form_index++;
            continue;
        }
        const int bodySize = p.file_name != nullptr ? p.file_size : p.value != nullptr ? p.value_size : 0;
        if (p.used_size < p.header_size) {
            const int take = p.header_size - p.used_size < size - n ? p.header_size - p.used_size : size - n;
            memcpy(out + n, p.header_cache + p.used_size, size_t(take));
            p.used_size += take;
            n += take;
            continue;
        }
        // Only a text value is addressed through this offset; a file continues from its own read
        // position.
        const int bodyAt = p.used_size - p.header_size;
        if (bodyAt < bodySize) {
            const int want = bodySize - bodyAt < size - n ? bodySize - bodyAt : size - n;
            int got = 0;
            if (p.file_name != nullptr) {
                got = zv_fread(out + n, 1, size_t(want), p.fd);
                if (got <= 0)
                    return n > 0 ? n : 0; /* the file shrank: the upload ends (733) */
            } else {
                memcpy(out + n, p.value + bodyAt, size_t(want));
                got = want;
            }
            p.used_size += got;
            n += got;
            continue;
        }
        // Reached only once head and body are both out. If the body ended exactly at the end of
        // the buffer, the file is closed on the next call.
        if (p.fd > 0) {
            zv_fclose(p.fd);
            p.fd = 0;
        }
        o.mul_form_index++;
    }
    // There is room left here only when all parts are done, so the closing boundary cannot
    // overtake a body. Once it is out too, calls return 0.
    while (n < size && o.mul_form_end_read_index < o.mul_form_end_total_len) {
        out[n++] = o.mul_form_end_buff[o.mul_form_end_read_index++];
    }
    return n;
}

} // namespace

// form_state follows the Content-Type header: setHeader sets it for multipart/form-data and clears
// it when that header is removed or replaced by another type.
bool formActive(const zv_http_client_t *c)
{
    const int m = c->request_option.http_method;
    return c->request_option.form_state && (m == ZV_HTTP_METHOD_POST || m == ZV_HTTP_METHOD_PUT);
}

// With the 31-character boundary the text is 2 + 2 + 31 + 2 + 2 = 39 characters. prepareForm
// announces kFormEndLength bytes for it, so a new boundary of another length needs that constant
// changed too.
void formEnd(char out[kFormEndLength + 1]) { snprintf(out, kFormEndLength + 1, "\r\n--%s--\r\n", kFormBoundary); }

// Head of the one-part form, which the caller must free. It needs a form name, which prepareForm
// checks, and carries no Content-Length line. Null means no memory or a head that does not fit.
char *formHead(const zv_http_client_t *c, int *len)
{
    const zv_http_form_option_t &f = c->request_option.form_option;
    char *head = static_cast<char *>(malloc(kPartHeadMax));
    if (head == nullptr)
        return nullptr;
    int n = snprintf(head, kPartHeadMax, "--%s\r\nContent-Disposition: form-data; name=\"%s\"", kFormBoundary, f.name);
    if (f.filename != nullptr)
        n += snprintf(head + n, size_t(kPartHeadMax - n), "; filename=\"%s\"", f.filename);
    n += snprintf(head + n, size_t(kPartHeadMax - n), "\r\n");
    if (f.content_type != nullptr)
        n += snprintf(head + n, size_t(kPartHeadMax - n), "Content-Type: %s\r\n", f.content_type);
    n += snprintf(head + n, size_t(kPartHeadMax - n), "\r\n");
    if (n >= kPartHeadMax) {
        free(head);
        return nullptr;
    }
    *len = n;
    return head;
}

// For type 0 only the name is checked. For type 1 every used part is opened and measured first,
// because the whole length must be known before the upload starts.
int prepareForm(zv_http_client_t *c)
{
    zv_httpreq_option_t &o = c->request_option;
    if (o.form_type == 0)
        return o.form_option.name != nullptr ? 0 : ZV_HTTP_ERR_PARAM;
    int total = 0;
    bool first = true;
    o.mul_form_used_cnt = 0;
    for (int i = 0; i < ZV_HTTP_MUL_FORM_MAX; i++) {
        zv_http_mul_form_t &p = o.mul_form[i];
        if (!p.is_used)
            continue;
        // Any refused part fails the whole form with the same parameter error; the precise code
        // appears only in the log.
        const int len = preparePart(p, first);
        if (len < 0) {
            ZV_LOG("form part %d refused: %d", i, -len);
            return ZV_HTTP_ERR_PARAM;
        }
        if (first)
            o.mul_form_first_valid_index = uint8_t(i);
        first = false;
        o.mul_form_used_cnt++;
        total += len;
    }
    if (o.mul_form_used_cnt == 0)
        return ZV_HTTP_ERR_PARAM;
    free(o.mul_form_end_buff);
    o.mul_form_end_buff = static_cast<char *>(malloc(kFormEndLength + 1));
    if (o.mul_form_end_buff == nullptr)
        return ZV_HTTP_ERR_NOMEM;
    formEnd(o.mul_form_end_buff);
    o.mul_form_end_total_len = kFormEndLength;
    o.mul_form_end_read_index = 0;
    // Starts at slot 0 even if the first used part comes later, as the callback skips unused slots
    // itself.
    o.mul_form_index = 0;
    o.mul_form_data_len = uint32_t(total + kFormEndLength);
    // From here the form takes the place of any upload length and upload callback set through the
    // options.
    o.upload_length = total + kFormEndLength;
    o.upload_read_func = zv_http_client_mul_form_upload;
    return 0;
}

// Closes files still open and frees all texts of both form types; setDefaults relies on it when it
// resets a client.
void freeForms(zv_http_client_t *c)
{
    zv_httpreq_option_t &o = c->request_option;
    clearFormOption(o.form_option);
    for (zv_http_mul_form_t &p : o.mul_form)
        clearPart(p);
    o.mul_form_used_cnt = 0;
    free(o.mul_form_end_buff);
    o.mul_form_end_buff = nullptr;
}

} // namespace http

using namespace http;

extern "C" {

int zv_http_client_set_form_option(zv_http_client_t *client, const char *name, const char *filename,
                                   const char *content_type)
{
    if (!validClient(client) || name == nullptr || !safeText(name) || !safeText(filename) || !safeText(content_type))
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    int rc = 0;
    if (requestRunning(client)) {
        rc = ZV_HTTP_ERR_GENERAL;
    } else {
        zv_http_form_option_t &f = client->request_option.form_option;
        // The old texts go before the new ones are copied, so running out of memory leaves no form
        // option rather than the previous one.
        clearFormOption(f);
        f.name = dup(name);
        f.filename = dup(filename);
        f.content_type = dup(content_type);
        if (f.name == nullptr || (filename != nullptr && f.filename == nullptr) ||
            (content_type != nullptr && f.content_type == nullptr)) {
            clearFormOption(f);
            rc = ZV_HTTP_ERR_NOMEM;
        }
    }
    osiMutexUnlock(client->lock);
    return rc;
}

int zv_http_client_set_mul_form_opt(zv_http_client_t *client, int id, const zv_http_mul_form_cfg_t *cfg)
{
    // A part needs a file name or a value, while its name may be missing. The value is not checked
    // for quotes or line breaks because it is sent as body, not inside the head.
    if (!validClient(client) || id < 0 || id >= ZV_HTTP_MUL_FORM_MAX || cfg == nullptr ||
        (cfg->file_name == nullptr && cfg->value == nullptr) || !safeText(cfg->name) || !safeText(cfg->file_name) ||
        !safeText(cfg->content_type))
        return ZV_HTTP_ERR_PARAM;
    if (cfg->value != nullptr && strlen(cfg->value) > size_t(kValueMax))
        return ZV_HTTP_ERR_FORM_DATA;
    osiMutexLock(client->lock);
    int rc = 0;
    if (requestRunning(client)) {
        rc = ZV_HTTP_ERR_GENERAL;
    } else {
        zv_http_mul_form_t &p = client->request_option.mul_form[id];
        clearPart(p);
        p.name = dup(cfg->name);
        p.file_name = dup(cfg->file_name);
        p.content_type = dup(cfg->content_type);
        // A file name wins over a value: when both are given the value is dropped.
        p.value = cfg->file_name == nullptr ? dup(cfg->value) : nullptr;
        p.is_used = 1;
        // A null copy counts as a failure only where the source was given. The part is then
        // cleared whole, so no half-filled part stays in use.
        if ((cfg->name != nullptr && p.name == nullptr) || (cfg->file_name != nullptr && p.file_name == nullptr) ||
            (cfg->content_type != nullptr && p.content_type == nullptr) ||
            (cfg->file_name == nullptr && p.value == nullptr)) {
            clearPart(p);
            rc = ZV_HTTP_ERR_NOMEM;
        }
    }
    osiMutexUnlock(client->lock);
    return rc;
}

// Clearing a slot that is not in use succeeds and changes nothing.
int zv_http_client_clear_mul_form_opt(zv_http_client_t *client, int id)
{
    if (!validClient(client) || id < 0 || id >= ZV_HTTP_MUL_FORM_MAX)
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    int rc = 0;
    if (requestRunning(client))
        rc = ZV_HTTP_ERR_GENERAL;
    else
        clearPart(client->request_option.mul_form[id]);
    osiMutexUnlock(client->lock);
    return rc;
}

// The running check and the loop share one hold of the lock, so the parts are cleared together or
// not at all.
int zv_http_client_clear_all_mul_form_opt(zv_http_client_t *client)
{
    if (!validClient(client))
        return ZV_HTTP_ERR_PARAM;
    osiMutexLock(client->lock);
    int rc = 0;
    if (requestRunning(client)) {
        rc = ZV_HTTP_ERR_GENERAL;
    } else {
        for (zv_http_mul_form_t &p : client->request_option.mul_form)
            clearPart(p);
    }
    osiMutexUnlock(client->lock);
    return rc;
}

} // extern "C"
