// Unsolicited result codes and the engine's settings seam.
//
// A code goes to every AT channel of its SIM (or to the one channel named)
// that is in command mode or online command state. A channel that is running
// a command, or that is in data mode, keeps the code until the command has
// ended or the channel is back in command state, as V.250 expects: an
// unsolicited code never cuts into a command's answer or into the data
// stream. Codes are written on ZV_ATC,
// like every other byte of a channel, so their order holds.
#include <stdlib.h>
#include <string.h>

#include "at_internal.h"

namespace {

zorv_at_setting_provider_t gSettingProvider = nullptr;

// Bytes a busy channel keeps; a code that does not fit is dropped whole,
// with a trace.
constexpr size_t kPendingMax = 4096;
constexpr int kAllSims = -1;

struct Pending {
    char *bytes;
    size_t len;
};
Pending gPending[ZORV_AT_PORT_COUNT] = {};

struct UrcRecord {
    struct zv_dispatch *target; // NULL: every channel of the SIM filter
    int sim;                    // kAllSims: any SIM
    bool framed;                // a result code the sender formatted whole
    size_t len;
    char text[1];
};

bool isAtChannelMode(int mode)
{
    return mode == ZV_ATC_MODE || mode == ZV_DATA_MODE_DATA || mode == ZV_DATA_MODE_DATA_ESCAPE;
}

// Command mode, and online command state, where the host reads answers
// too; never in the middle of a command's answer.
bool canWriteNow(struct zv_dispatch *d)
{
    const int mode = zorv_dispatch_get_mode(d);
    return (mode == ZV_ATC_MODE || mode == ZV_DATA_MODE_DATA_ESCAPE) && !zorv_atc_is_parsing(d);
}

size_t frame(struct zv_dispatch *d, const char *text, size_t len, char *out, size_t size)
{
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(d, &set);
    return zorv_at_format_info(&set, true, text, len, 2, out, size);
}

void keep(int index, const char *framed, size_t n)
{
    Pending &p = gPending[index];
    if (p.len + n > kPendingMax) {
        ZV_LOG("urc dropped, port %d keeps %d bytes", index, (int)p.len);
        return;
    }
    auto *grown = static_cast<char *>(realloc(p.bytes, p.len + n));
    if (grown == nullptr) {
        ZV_LOG("urc dropped, no memory");
        return;
    }
    memcpy(grown + p.len, framed, n);
    p.bytes = grown;
    p.len += n;
}

void deliverTo(int index, struct zv_dispatch *d, const char *text, size_t len, bool alreadyFramed)
{
    const int mode = zorv_dispatch_get_mode(d);
    if (!isAtChannelMode(mode))
        return;
    const size_t size = len + 8;
    auto *framed = static_cast<char *>(malloc(size));
    if (framed == nullptr)
        return;
    size_t n = len;
    if (alreadyFramed)
        memcpy(framed, text, len);
    else
        n = frame(d, text, len, framed, size);
    if (n > 0) {
        if (canWriteNow(d)) {
            zorv_urc_flush(d); // what the channel kept comes first
            zorv_at_dispatch_write(d, reinterpret_cast<const uint8_t *>(framed), uint32_t(n));
        } else {
            keep(index, framed, n);
        }
    }
    free(framed);
}

void deliver(void *ctx)
{
    auto *r = static_cast<UrcRecord *>(ctx);
    for (int index = 0; index < ZORV_AT_PORT_COUNT; index++) {
        struct zv_dispatch *d = zorv_get_dispatch_by_dev(index);
        if (d == nullptr || !zorv_dispatch_is_valid(d))
            continue;
        if (r->target != nullptr && r->target != d)
            continue;
        if (r->sim != kAllSims && zorv_get_sim_by_dispatch(d) != r->sim)
            continue;
        deliverTo(index, d, r->text, r->len, r->framed);
    }
    free(r);
}

void post(struct zv_dispatch *target, int sim, const char *text, size_t len, bool framed = false)
{
    if (text == nullptr || len == 0)
        return;
    if (zorv_at_get_engine_id() == nullptr) {
        ZV_LOG("urc before the engine runs: dropped");
        return;
    }
    auto *r = static_cast<UrcRecord *>(malloc(sizeof(UrcRecord) + len));
    if (r == nullptr) {
        ZV_LOG("urc dropped, no memory");
        return;
    }
    r->target = target;
    r->sim = sim;
    r->framed = framed;
    r->len = len;
    memcpy(r->text, text, len);
    r->text[len] = 0;
    zorv_at_worker_call(target, deliver, r);
}

void flushWorker(void *ctx) { zorv_urc_flush(static_cast<struct zv_dispatch *>(ctx)); }

} // namespace

extern "C" {

// Debug threshold of queued lines (AT+ZDBGCFG "atcnt"); 0 is off.
uint32_t zorv_urc_atcnt = 0;

int zorv_urc_send(struct zv_dispatch *dispatch, const char *data, unsigned len, int opt_mthod)
{
    post(opt_mthod == URC_OUT_METHOD_BROADCAST ? nullptr : dispatch, kAllSims, data, len);
    return 0;
}

int zorv_urc_send_result(struct zv_dispatch *dispatch, const char *framed, unsigned len)
{
    if (dispatch == nullptr)
        return -1;
    post(dispatch, kAllSims, framed, len, true);
    return 0;
}

void atCmdRespDefUrcText(const char *text)
{
    if (text != nullptr)
        post(nullptr, kAllSims, text, strlen(text));
}

void atCmdRespSimUrcText(uint8_t sim, const char *text)
{
    if (text != nullptr)
        post(nullptr, sim, text, strlen(text));
}

void atCmdRespSimUrcNText(uint8_t sim, const char *text, unsigned length) { post(nullptr, sim, text, length); }

void atCmdRingInd(uint8_t sim) { atCmdRespSimUrcText(sim, "RING"); }

void zorv_urc_flush(struct zv_dispatch *engine)
{
    if (osiThreadCurrent() != zorv_at_get_engine_id()) {
        zorv_at_worker_call(engine, flushWorker, engine);
        return;
    }
    const int index = zorv_get_dev_by_dispatch(engine);
    if (index < 0 || index >= ZORV_AT_PORT_COUNT || !zorv_dispatch_is_valid(engine))
        return;
    Pending &p = gPending[index];
    if (p.len == 0 || !canWriteNow(engine))
        return;
    zorv_at_dispatch_write(engine, reinterpret_cast<const uint8_t *>(p.bytes), uint32_t(p.len));
    free(p.bytes);
    p = Pending{};
}

void zorv_urc_forget_port(int index)
{
    if (index < 0 || index >= ZORV_AT_PORT_COUNT)
        return;
    Pending &p = gPending[index];
    free(p.bytes);
    p = Pending{};
}

void zorv_at_set_setting_provider(zorv_at_setting_provider_t provider) { gSettingProvider = provider; }

void zorv_at_get_live_setting(struct zv_dispatch *engine, zorv_at_live_setting_t *out) {
    *out = zorv_at_live_setting_t{13, 10, 8, 1, 1, 0, 1};
    if (gSettingProvider != nullptr)
        gSettingProvider(engine, out);
}

} // extern "C"
