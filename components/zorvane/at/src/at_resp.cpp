// Writing what a command sends back: information texts, and the final
// result in the form chosen by ATQ, ATV and AT+CMEE. A final result given on
// another thread is posted to ZV_ATC and written there, so the bytes of a
// channel always come from one thread in order.
#include <stdlib.h>
#include <string.h>

#include "at_internal.h"

namespace {

// Final results and information texts leave through here. A final result is written only on
// ZV_ATC: a call from another thread packs its arguments into a heap record, and a callback later
// re-enters the same function there. That second pass reads the live settings, formats into a
// stack buffer, writes, and calls zorv_at_finish to end the command. Information texts leave the
// command open, so they must come before the final result. The atCmdResp helpers are thin entries
// that fix the result code or padding.
constexpr size_t kResultMax = 200;

// False as well while the engine thread has no id yet, so an early result takes the deferred path.
bool onAtcThread() {
    osiThread_t *atc = zorv_at_get_engine_id();
    return atc != nullptr && osiThreadCurrent() == atc;
}

void logResult(struct zv_dispatch *engine, int32_t resultCode, int32_t code) {
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(engine, &set);
    ZV_LOGD("atq %d,atv %d,ate %d,result %d,code %d", set.atq, set.atv, set.ate, (int)resultCode, (int)code);
}

// Runs on ZV_ATC, so the thread check in the re-entered zorv_resp function now passes and the
// result is written instead of being posted again. The record is freed here, after the callback
// has used it.
void runDeferred(void *ctx) {
    auto *r = static_cast<zorv_at_result_resp_t *>(ctx);
    r->cb(r->engine, static_cast<uint8_t>(r->resultCode), r->code);
    free(r);
}

// Hands a final result over to ZV_ATC, which keeps it however long its queue
// stays full; -1 (nothing written, the command not finished) only when
// memory is short.
int defer(struct zv_dispatch *engine, int32_t resultCode, int32_t code, zorv_at_result_cb_t cb) {
    auto *r = static_cast<zorv_at_result_resp_t *>(malloc(sizeof(zorv_at_result_resp_t)));
    if (r == nullptr) {
        ZV_LOG("no memory for at resp");
        return -1;
    }
    *r = zorv_at_result_resp_t{engine, resultCode, code, cb, nullptr};
    // A successful post passes ownership of the record to runDeferred; only when it fails is the
    // record still ours to free.
    if (!zorv_at_post_to_engine(runDeferred, r)) {
        ZV_LOG("no memory for at resp");
        free(r);
        return -1;
    }
    // 0 means queued here, not written yet.
    return 0;
}

// The formatters return 0 under ATQ1, and nothing is then sent to the channel.
void writeText(struct zv_dispatch *engine, const char *text, size_t n) {
    if (n > 0)
        zorv_at_dispatch_write(engine, reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(n));
}

void okErrorCb(struct zv_dispatch *engine, uint8_t resultCode, int32_t code) {
    zorv_resp_ok_error(engine, resultCode, code);
}

void cmeCmsCb(struct zv_dispatch *engine, uint8_t resultCode, int32_t code) {
    zorv_resp_cme_cms(engine, resultCode, code);
}

} // namespace

extern "C" {

namespace {

int infoText(struct zv_dispatch *engine, const char *text, size_t length, int padding) {
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(engine, &set);
    // The formatter asks for length + 5: two bytes before the text, two after it and a closing
    // zero.
    const size_t size = length + 8;
    auto *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr)
        return -1;
    // The first-text flag is read before it is cleared. With padding 1, the first text of an
    // answer may get a leading S3 S4 pair, and later ones get only the trailing pair.
    const size_t n = zorv_at_format_info(&set, zorv_at_get_first_info(engine), text, length, padding, buf, size);
    zorv_at_set_first_info(engine, false);
    writeText(engine, buf, n);
    free(buf);
    return 0;
}

} // namespace

int zorv_atCmdRespInfoNText(struct zv_dispatch *engine, const char *text, size_t length, int padding) {
    if (length == 0 || text == nullptr)
        return -1;
    ZV_LOGD("atresp: %.*s", (int)length, text);
    return infoText(engine, text, length, padding);
}

// Same path as the plain text with padding 1, but the trace shows only the length, never the
// content.
int zorv_atCmdRespSecretText(struct zv_dispatch *engine, const char *text, size_t length) {
    if (length == 0 || text == nullptr)
        return -1;
    ZV_LOGD("atresp: %u bytes not traced", (unsigned)length);
    return infoText(engine, text, length, 1);
}

// What is written depends on code alone; resultCode serves the trace and is carried through the
// deferral.
int zorv_resp_ok_error(struct zv_dispatch *engine, int32_t resultCode, int32_t code) {
    logResult(engine, resultCode, code);
    if (!onAtcThread()) {
        ZV_LOG("will resp in atc task, cur_task %p, at engine %p", osiThreadCurrent(), engine);
        return defer(engine, resultCode, code, okErrorCb);
    }
    if (zorv_at_get_attach_cnt(engine) > 0) {
        // Only the last command of a ';' line reports OK; an ERROR ends the
        // line and is reported at once.
        if (code != ZORV_AT_RES_ERROR)
            return zorv_at_finish(engine);
        zorv_at_set_error_flag(engine);
    }
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(engine, &set);
    char out[kResultMax + 1];
    // Under ATQ1 the length is 0 and no byte goes out, yet the command must still be finished
    // below.
    writeText(engine, out, zorv_at_format_ok_error(&set, code, out, sizeof(out)));
    return zorv_at_finish(engine);
}

// Here resultCode matters, as it selects the CME or CMS label. There is no check for further
// commands on the line: the error is written at once.
int zorv_resp_cme_cms(struct zv_dispatch *engine, int32_t resultCode, int32_t code) {
    logResult(engine, resultCode, code);
    if (!onAtcThread()) {
        ZV_LOG("will resp in atc task");
        return defer(engine, resultCode, code, cmeCmsCb);
    }
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(engine, &set);
    char out[kResultMax + 1];
    writeText(engine, out, zorv_at_format_cme_cms(&set, resultCode, code, out, sizeof(out)));
    zorv_at_set_error_flag(engine);
    return zorv_at_finish(engine);
}

void zorv_atCmdResp(struct zv_dispatch *engine, int32_t resultCode, int32_t report_code) {
    zorv_at_list_deinit(engine);
    switch (resultCode) {
    case ATCI_RESULT_CODE_CME_ERROR:
    case ATCI_RESULT_CODE_CMS_ERROR:
        zorv_resp_cme_cms(engine, resultCode, report_code);
        break;
    case ATCI_RESULT_CODE_OK:
    case ATCI_RESULT_CODE_ERROR:
        zorv_resp_ok_error(engine, resultCode, report_code);
        break;
    default:
        // An unlisted result code becomes a plain ERROR and report_code is dropped, so the host
        // still gets a final answer.
        zorv_resp_ok_error(engine, ATCI_RESULT_CODE_ERROR, ZORV_AT_RES_ERROR);
        break;
    }
}

void zorv_atResp(struct zv_dispatch *engine, int32_t resultCode, int32_t report_code, const char *rsp_buffer,
                 int padding) {
    zorv_at_list_deinit(engine);
    // The text goes out only with OK. An empty string is refused by the callee, and the final
    // result follows all the same.
    if (resultCode == ATCI_RESULT_CODE_OK && rsp_buffer != nullptr)
        zorv_atCmdRespInfoNText(engine, rsp_buffer, strlen(rsp_buffer), padding);
    zorv_atCmdResp(engine, resultCode, report_code);
}

void atCmdRespOK(struct zv_dispatch *engine) { zorv_atResp(engine, ATCI_RESULT_CODE_OK, ZORV_AT_RES_OK, nullptr, 1); }

void atCmdRespError(struct zv_dispatch *engine) {
    zorv_atResp(engine, ATCI_RESULT_CODE_ERROR, ZORV_AT_RES_ERROR, nullptr, 1);
}

void atCmdRespCmeError(struct zv_dispatch *engine, int code) {
    zorv_atResp(engine, ATCI_RESULT_CODE_CME_ERROR, code, nullptr, 1);
}

void atCmdRespCmsError(struct zv_dispatch *engine, int code) {
    zorv_atResp(engine, ATCI_RESULT_CODE_CMS_ERROR, code, nullptr, 1);
}

void atCmdRespInfoText(struct zv_dispatch *engine, const char *text) {
    if (text != nullptr)
        zorv_atCmdRespInfoNText(engine, text, strlen(text), 1);
}

void atCmdRespInfoNText(struct zv_dispatch *engine, const char *text, size_t length) {
    zorv_atCmdRespInfoNText(engine, text, length, 1);
}

// Ends the command without writing any result text.
void atCmdRespFinish(struct zv_dispatch *engine) { zorv_at_finish(engine); }

} // extern "C"
