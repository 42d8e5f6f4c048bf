// The request's options: their defaults, and each option's check and setting
// (zv_http_client_set_option).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'H', 'T', 'P')

#include <stdlib.h>
#include <string.h>

#include "http_client.h"
#include "mbedtls/base64.h"

namespace http {

namespace {

constexpr int kDefaultTimeoutS = 60;
constexpr int kMaxTimeoutS = 65536;

} // namespace

// The header list must already be linked, to itself when empty, because freeHeaders runs until it
// is back at the head. Only the list in memory is emptied; header files stored under
// "SFS:header_ex" stay.
void setDefaults(zv_http_client_t *c)
{
    zv_httpreq_option_t &o = c->request_option;
    o.pdp_cid = 1;
    o.ssl_ctx_id = 1;
    o.http_version = 11;
    o.http_method = 0;
    o.upload_length = 0;
    memset(&o.basic_auth, 0, sizeof o.basic_auth);
    o.read_header = 0;
    o.form_state = false;
    o.dload_write_mode = 0;
    o.closed_ind = 0;
    o.read_interval_tm = kDefaultTimeoutS;
    freeHeaders(&o.custome_header);
    free(o.raw_req_header_file);
    o.raw_req_header_file = nullptr;
    free(o.uri);
    o.uri = nullptr;
    freeForms(c);
    o.form_type = 0;
}

namespace {

// Splits at the first colon, so a password may contain colons but a user name may not: "user:a:b"
// gives "user" and "a:b". Each side may be empty and has at most 255 characters.
int setCredentials(zv_http_client_t *c, const char *text)
{
    if (text == nullptr)
        return ZV_HTTP_ERR_PARAM;
    const char *colon = strchr(text, ':');
    if (colon == nullptr || size_t(colon - text) > 255 || strlen(colon + 1) > 255)
        return ZV_HTTP_ERR_PARAM;
    zv_http_basic_auth_info &a = c->request_option.basic_auth;
    // Zeroing first supplies the terminators, which the two copies below leave out, and removes
    // the rest of a longer earlier name or password.
    memset(&a, 0, sizeof a);
    memcpy(a.username, text, size_t(colon - text));
    memcpy(a.password, colon + 1, strlen(colon + 1));
    return 0;
}

// The copy is made before the old text is freed, so a failure keeps the old value and the slot's
// own text may be passed in.
int replaceText(char **slot, const char *value)
{
    if (value == nullptr)
        return ZV_HTTP_ERR_PARAM;
    char *copy = copyText(value, strlen(value));
    if (copy == nullptr)
        return ZV_HTTP_ERR_NOMEM;
    free(*slot);
    *slot = copy;
    return 0;
}

/* The options whose value points to an int; the others pass a pointer or a
 * function, which must not be read as one. */
bool intOption(int tag)
{
    switch (tag) {
    case ZV_HTTP_OPT_PDP_CID:
    case ZV_HTTP_OPT_SSL_CTX:
    case ZV_HTTP_OPT_READ_HEADER:
    case ZV_HTTP_OPT_WRITE_MODE:
    case ZV_HTTP_OPT_CLOSED_IND:
    case ZV_HTTP_OPT_RAW_REQUEST:
    case ZV_HTTP_OPT_FORM_TYPE:
    case ZV_HTTP_OPT_READ_TIMEOUT:
    case ZV_HTTP_OPT_METHOD:
    case ZV_HTTP_OPT_UPLOAD_LEN:
    case ZV_HTTP_OPT_SIM:
        return true;
    default:
        return false;
    }
}

} // namespace

// Takes no lock itself. A refused value leaves the option as it was.
int setOptionLocked(zv_http_client_t *c, int tag, void *val)
{
    zv_httpreq_option_t &o = c->request_option;
    // A null pointer reads as 0 for the int options, so it is refused where 0 is out of range, as
    // for the PDP context, and sets 0 where that is allowed.
    const int v = val != nullptr && intOption(tag) ? *static_cast<int *>(val) : 0;
    const bool idle = c->conn_state == HTTP_IDLE;
    switch (tag) {
    case ZV_HTTP_OPT_PDP_CID:
        if (v < 1 || v > 7)
            return ZV_HTTP_ERR_PARAM;
        o.pdp_cid = v;
        return 0;
    case ZV_HTTP_OPT_SSL_CTX:
        if (v < 0 || v > 5)
            return ZV_HTTP_ERR_PARAM;
        o.ssl_ctx_id = v;
        return 0;
    case ZV_HTTP_OPT_CREDENTIALS:
        return setCredentials(c, static_cast<const char *>(val));
    case ZV_HTTP_OPT_HEADER:
        return val != nullptr ? setHeader(c, static_cast<const char *>(val)) : ZV_HTTP_ERR_PARAM;
    case ZV_HTTP_OPT_READ_HEADER:
    case ZV_HTTP_OPT_WRITE_MODE:
    case ZV_HTTP_OPT_CLOSED_IND:
    case ZV_HTTP_OPT_RAW_REQUEST:
    case ZV_HTTP_OPT_FORM_TYPE:
        // Five switches share one check and one assignment; the conditional below picks the field
        // to set.
        if (v != 0 && v != 1)
            return ZV_HTTP_ERR_PARAM;
        (tag == ZV_HTTP_OPT_READ_HEADER   ? o.read_header
         : tag == ZV_HTTP_OPT_WRITE_MODE  ? o.dload_write_mode
         : tag == ZV_HTTP_OPT_CLOSED_IND  ? o.closed_ind
         : tag == ZV_HTTP_OPT_RAW_REQUEST ? o.raw_request
                                          : o.form_type) = v;
        return 0;
    case ZV_HTTP_OPT_READ_TIMEOUT:
        if (v < 1 || v > kMaxTimeoutS)
            return ZV_HTTP_ERR_PARAM;
        o.read_interval_tm = v;
        return 0;
    case ZV_HTTP_OPT_METHOD:
        if (v < ZV_HTTP_METHOD_GET || v > ZV_HTTP_METHOD_PATCH)
            return ZV_HTTP_ERR_PARAM;
        o.http_method = v;
        return 0;
    case ZV_HTTP_OPT_DLOAD_CB:
        // The callback can be exchanged only while the client is idle, so a transfer keeps the one
        // it started with. Null removes it.
        if (!idle)
            return ZV_HTTP_ERR_PARAM;
        o.dload_write_func = reinterpret_cast<zv_http_client_dload_data_cb>(val);
        return 0;
    case ZV_HTTP_OPT_UPLOAD_CB:
    case ZV_HTTP_OPT_UPLOAD_FCTRL_CB:
        // The method has to be set first: upload callbacks are refused until it is one that
        // postBodyMethod accepts.
        if (!idle || !postBodyMethod(o.http_method))
            return ZV_HTTP_ERR_PARAM;
        if (tag == ZV_HTTP_OPT_UPLOAD_CB)
            o.upload_read_func = reinterpret_cast<zv_http_client_upload_data_cb>(val);
        else
            o.upload_fctrl_func = reinterpret_cast<zv_http_client_upload_fctrl_cb>(val);
        return 0;
    case ZV_HTTP_OPT_UPLOAD_LEN:
        // A raw request may set the length whatever its method, provided raw_request was switched
        // on before.
        if ((!postBodyMethod(o.http_method) && o.raw_request != 1) || v < 0)
            return ZV_HTTP_ERR_PARAM;
        o.upload_length = v;
        return 0;
    case ZV_HTTP_OPT_RAW_FILE:
        return replaceText(&o.raw_req_header_file, static_cast<const char *>(val));
    case ZV_HTTP_OPT_URI:
        if (val == nullptr || strpbrk(static_cast<const char *>(val), " \r\n") != nullptr)
            return ZV_HTTP_ERR_PARAM; /* the target is one token of the request line */
        return replaceText(&o.uri, static_cast<const char *>(val));
    case ZV_HTTP_OPT_SIM:
        if (v < 0 || v > 1)
            return ZV_HTTP_ERR_PARAM;
        o.sim_id = v;
        return 0;
    case ZV_HTTP_OPT_HEADER_EX:
        // Same as the plain header option, but the line is also written to its file, which limits
        // the names that are accepted.
        return val != nullptr ? setHeader(c, static_cast<const char *>(val), true) : ZV_HTTP_ERR_PARAM;
    // Unknown tags are ignored and reported as success.
    default:
        return 0;
    }
}

} // namespace http
