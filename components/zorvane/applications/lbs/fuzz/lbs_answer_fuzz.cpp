/* Fuzz target of the location-service client's answer decoding: the input's
 * first byte is the request's key row, the rest is the answer body as the
 * HTTP download left it (cut at 2048 bytes). Whatever it holds, the decoding
 * must read only inside the answer, walk it within a small stack (the
 * driver runs the target on a 16 KiB one: the service thread's stack is
 * 20 KiB and shared with the HTTP work), and give one of its result codes,
 * success only with as many positions (1 to 6) as the status announced.
 * The request's account (digests) is user "ab", password "pw", no IMEI or
 * token, the same in the driver. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../src/lbs_codec.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define UNSENT(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SENT(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define UNSENT(p, n) ((void)(p), (void)(n))
#define SENT(p, n) ((void)(p), (void)(n))
#endif

/* The kernel calls the codec makes, without a kernel. */
extern "C" void osiTraceText(unsigned, const char *, ...) {}

namespace {

void fail(const char *what)
{
    fprintf(stderr, "lbs answer fuzz: %s\n", what);
    abort();
}

bool knownResult(int rc)
{
    switch (rc) {
    case ZV_LBS_OK:
    case ZV_LBS_LOC_FAIL:
    case ZV_LBS_IMEI_ILLEGAL:
    case ZV_LBS_TOKEN_NOT_EXIST:
    case ZV_LBS_TOKEN_LOC_EXCEED_MAX:
    case ZV_LBS_IMEI_LOC_EXCEED_DAY_MAX:
    case ZV_LBS_IMEI_LOC_VISIT_EXCEED_MAX:
    case ZV_LBS_TOKEN_EXPIRED:
    case ZV_LBS_IMEI_NO_AUTHORITY:
    case ZV_LBS_TOKEN_LOC_VISIT_EXCEED_MAX:
    case ZV_LBS_TOKEN_LOC_EXCEED_PERIOD_MAX:
    case ZV_LBS_MD5_FAIL:
    case ZV_LBS_PARAM_FORMAT_FAIL: return true;
    default: return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    auto *r = static_cast<lbs::lbs_client_data_t *>(calloc(1, sizeof(lbs::lbs_client_data_t)));
    r->basic_info = {1, 0, uint8_t(data[0] & 7), 0, 1};
    strcpy(r->auth_info.user_name, "ab");
    strcpy(r->auth_info.user_pwd, "pw");
    data++;
    size--;
    const size_t n = size < size_t(lbs::kBodyMax) ? size : size_t(lbs::kBodyMax);
    memcpy(r->http_response_buf.data, data, n);
    r->http_response_buf.size = int(n);
    /* The answer's bytes end where the buffer's used part ends: a read past
     * them reads bytes the server did not send (seen by the address
     * sanitizer in its build). */
    uint8_t *unsent = r->http_response_buf.data + n;
    UNSENT(unsent, size_t(lbs::kBodyMax) - n);
    const int rc = lbs::decodeResponse(r);
    SENT(unsent, size_t(lbs::kBodyMax) - n);
    if (!knownResult(rc))
        fail("a result code of no kind");
    if (rc == ZV_LBS_OK && (r->pos_num < 1 || r->pos_num > ZV_LBS_MAX_POSITIONS || r->pos_num != r->pos_stat))
        fail("success without the positions announced");
    if (r->pos_num < 0 || r->pos_num > ZV_LBS_MAX_POSITIONS)
        fail("a position count outside the table");
    free(r);
    return 0;
}
