// The owner's custom request headers: kept in the client's list (replacing
// one of the same name), and, for the names that may be kept, stored as files
// under "SFS:header_ex" so that they outlive a restart.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'H', 'T', 'P')

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http_client.h"
#include "zv_file.h"

namespace http {

namespace {

/* The first `n` characters of both, compared without regard to case. */
bool equalNoCase(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (tolower(uint8_t(a[i])) != tolower(uint8_t(b[i])))
            return false;
    }
    return true;
}

zv_http_header *findHeader(zv_http_list *list, const char *name, size_t nameLen)
{
    for (zv_http_list *l = list->next; l != list; l = l->next) {
        auto *h = reinterpret_cast<zv_http_header *>(l);
        if (size_t(h->len) > nameLen && h->data[nameLen] == ':' && equalNoCase(h->data, name, nameLen))
            return h;
    }
    return nullptr;
}

} // namespace

bool hasHeader(zv_http_client_t *c, const char *name)
{
    return findHeader(&c->request_option.custome_header, name, strlen(name)) != nullptr;
}

namespace {

void dropHeader(zv_http_header *h)
{
    h->list.prev->next = h->list.next;
    h->list.next->prev = h->list.prev;
    free(h->data);
    free(h);
}

} // namespace

void freeHeaders(zv_http_list *list)
{
    while (list->next != list)
        dropHeader(reinterpret_cast<zv_http_header *>(list->next));
}

namespace {

/* Stored headers: each line also kept, whole and without CRLF, in the
 * encrypted file store under the header's name. */
constexpr const char *kHeaderDir = "SFS:header_ex";

/* The header's name is the file's: a plain name only (no folder, no
 * climbing out, nothing the file API reads as a drive or a pattern). */
bool storableName(const char *line, size_t nameLen)
{
    if (nameLen == 0 || nameLen > 63 || (nameLen <= 2 && line[0] == '.' && (nameLen == 1 || line[1] == '.')))
        return false;
    for (size_t i = 0; i < nameLen; i++) {
        const char ch = line[i];
        if (ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' || uint8_t(ch) < 0x21)
            return false;
    }
    return true;
}

void headerFile(const char *line, size_t nameLen, char *path, size_t size)
{
    snprintf(path, size, "%s/%.*s", kHeaderDir, int(nameLen), line);
}

void removeStoredHeader(const zv_http_header *h)
{
    if (h == nullptr || !h->header_ex)
        return;
    const char *colon = strchr(h->data, ':');
    char path[96];
    headerFile(h->data, colon != nullptr ? size_t(colon - h->data) : strlen(h->data), path, sizeof path);
    zv_remove(path);
}

bool storeHeader(const char *line, size_t nameLen)
{
    char path[96];
    headerFile(line, nameLen, path, sizeof path);
    zv_mkdir(kHeaderDir, 0777); /* already there most of the time */
    const ZFILE fd = zv_fopen(path, "ew");
    if (fd <= 0)
        return false;
    const int len = int(strlen(line));
    const bool ok = zv_fwrite(line, 1, size_t(len), fd) == len;
    zv_fclose(fd);
    if (!ok)
        zv_remove(path);
    return ok;
}

} // namespace

int setHeader(zv_http_client_t *c, const char *line, bool stored)
{
    zv_httpreq_option_t &o = c->request_option;
    const char *colon = strchr(line, ':');
    const size_t nameLen = colon != nullptr ? size_t(colon - line) : strlen(line);
    if (nameLen == 0 || nameLen > 255 || strlen(line) >= size_t(kHeadMax) || strpbrk(line, "\r\n") != nullptr)
        return ZV_HTTP_ERR_PARAM; /* a header line cannot carry another line */
    zv_http_header *old = findHeader(&o.custome_header, line, nameLen);
    const bool isContentType = nameLen == 12 && equalNoCase(line, "Content-Type", 12);
    if (stored && !storableName(line, nameLen))
        return ZV_HTTP_ERR_PARAM;
    if (colon == nullptr) {
        if (old != nullptr) {
            removeStoredHeader(old);
            dropHeader(old);
        }
        if (isContentType)
            o.form_state = false;
        return 0;
    }
    if (nameLen == 5 && equalNoCase(line, "Range", 5) && hasHeader(c, "Content-Length"))
        return ZV_HTTP_ERR_PARAM;
    if (nameLen == 14 && equalNoCase(line, "Content-Length", 14) && hasHeader(c, "Range"))
        return ZV_HTTP_ERR_PARAM;
    auto *h = static_cast<zv_http_header *>(calloc(1, sizeof(zv_http_header)));
    char *copy = h != nullptr ? copyText(line, strlen(line)) : nullptr;
    if (copy == nullptr) {
        free(h);
        return ZV_HTTP_ERR_NOMEM;
    }
    if (stored && !storeHeader(line, nameLen)) {
        free(copy);
        free(h);
        return ZV_HTTP_ERR_PARAM;
    }
    if (old != nullptr) {
        /* Replaced through tag 4 the stored copy goes; through tag 20 it
         * was just rewritten (possibly under another letter case). */
        if (!stored || strncmp(old->data, line, nameLen) != 0)
            removeStoredHeader(old);
        dropHeader(old);
    }
    h->data = copy;
    h->len = int(strlen(copy));
    h->header_ex = stored;
    h->list.prev = o.custome_header.prev;
    h->list.next = &o.custome_header;
    o.custome_header.prev->next = &h->list;
    o.custome_header.prev = &h->list;
    if (isContentType) {
        const char *v = colon + 1;
        while (*v == ' ')
            v++;
        o.form_state = prefixNoCase(v, "multipart/form-data");
    }
    return 0;
}

} // namespace http
