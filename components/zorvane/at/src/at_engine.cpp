// The ZV_ATC thread: reads the bytes of every command-mode channel,
// assembles lines, splits them into single commands, runs their handlers one
// at a time per channel, and ends each command when its final result is
// written. Final results, worker calls and deferred finishes given on other
// threads are posted here, so one thread writes the bytes of a channel.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_internal.h"
#include "cfw_uti.h"
#include "zorv_at_line.h"
#include "zorv_linklist.h"

namespace {

constexpr uint32_t kAtcPriority = OSI_PRIORITY_NORMAL; // 24
constexpr uint32_t kAtcStackSize = 0x8000;
constexpr uint32_t kAtcEventCount = 100;
constexpr int kRecyclerDepth = 40;
constexpr uint32_t kLfWaitMs = 10;

// One queued line or command: an allocated text (NUL-terminated) and its
// length. A line that overflowed the buffer is queued with no text so that
// it gets an error result of its own; lines refused because the queue was
// full share one such entry at the tail, whose `len` counts them.
struct QueuedText {
    char *text;
    void *unused;
    uint32_t len;
};

struct AtPort {
    zv_at_cmd_t atcmd;
    bool parsing;
    bool called;
    uint16_t at_cnt;
    uint16_t mul_at_cnt;
    bool init_done;
    linklist_handler_t list;
    linklist_handler_t mul_list;
    cur_at_t cur_at;
    uint8_t dev;
    linklist_handler_t tout_list;
    osiMutex_t *lock;
    osiTimer_t *lf_timer;
    // The channel whose lines and command the record holds (its id; 0 when
    // that channel is gone and no other has sent anything yet).
    uint32_t channelId;
    // Word of arrived bytes waits in the hand-over list (ZV_ATC's queue was
    // full): one such word per port is enough.
    bool arrivalOwed;
};

struct AtDeviceMg {
    bool init_done;
    osiThread_t *atc_task;
    osiMemRecycler_t *recycler;
    AtPort portmg[ZORV_AT_PORT_COUNT];
};

AtDeviceMg gAtMg = {};

// Deferred finish (0x8F000004) and worker call (0x8F000005).
struct FinishRecord {
    struct zv_dispatch *argument;
    int (*function)(struct zv_dispatch *);
};
struct WorkerRecord {
    void (*cb)(void *);
    void *ctx;
};

bool onAtcThread() { return gAtMg.atc_task != nullptr && osiThreadCurrent() == gAtMg.atc_task; }

void onEvent(const osiEvent_t &ev);

AtPort *portOf(struct zv_dispatch *engine);

// An event that found ZV_ATC's queue full, run from the hand-over list.
void runPostedEvent(void *ctx) {
    auto *kept = static_cast<osiEvent_t *>(ctx);
    const osiEvent_t ev = *kept;
    free(kept);
    if (ev.id == ZORV_AT_EV_DATA_ARRIVE) {
        if (AtPort *p = portOf(reinterpret_cast<struct zv_dispatch *>(static_cast<uintptr_t>(ev.param1))))
            p->arrivalOwed = false;
    }
    onEvent(ev);
}

// Sends an event to ZV_ATC without waiting; when its queue is full, the
// hand-over list keeps the event until ZV_ATC has room, so that a finished
// command, a worker's call or a deleted channel is never lost.
bool sendToAtc(const osiEvent_t &ev) {
    if (gAtMg.atc_task == nullptr)
        return false;
    if (osiEventTrySend(gAtMg.atc_task, &ev, 0))
        return true;
    auto *kept = static_cast<osiEvent_t *>(malloc(sizeof(osiEvent_t)));
    if (kept == nullptr)
        return false;
    *kept = ev;
    if (zorv_at_post_to_engine(runPostedEvent, kept))
        return true;
    free(kept);
    return false;
}

bool post(uint32_t id, const void *record) {
    osiEvent_t ev{};
    ev.id = id;
    ev.param1 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record));
    if (id != ZORV_AT_EV_DATA_ARRIVE)
        return sendToAtc(ev);
    // Word of arrived bytes (or of lines left queued when a command ended)
    // is kept past a full queue once per port: one reading takes all that
    // waits, so a copy per arrival would only grow the list while ZV_ATC is
    // held.
    if (gAtMg.atc_task == nullptr)
        return false;
    if (osiEventTrySend(gAtMg.atc_task, &ev, 0))
        return true;
    AtPort *p = portOf(static_cast<struct zv_dispatch *>(const_cast<void *>(record)));
    if (p == nullptr || p->arrivalOwed)
        return p != nullptr;
    p->arrivalOwed = sendToAtc(ev);
    return p->arrivalOwed;
}

// The port record of a channel, or NULL when the channel has no port index.
AtPort *portOf(struct zv_dispatch *engine) {
    const int index = zorv_get_dev_by_dispatch(engine);
    if (index < 0 || index >= ZORV_AT_PORT_COUNT)
        return nullptr;
    return &gAtMg.portmg[index];
}

AtPort *readyPortOf(struct zv_dispatch *engine) {
    AtPort *p = portOf(engine);
    return (p != nullptr && p->init_done) ? p : nullptr;
}

// The port record whose command `cmd` is, NULL for any other pointer.
AtPort *portOfCommand(const zv_at_cmd_t *cmd) {
    for (AtPort &p : gAtMg.portmg) {
        if (&p.atcmd == cmd)
            return &p;
    }
    return nullptr;
}

// Whether the channel the port's record belongs to is still the one
// registered on the port: compared by id, so that a channel made since on
// the same port, even at the freed address, is never taken for it.
bool channelStillThere(const AtPort *p) {
    return p->channelId != 0 && zorv_get_dispatch_id_by_dev(p->dev) == p->channelId;
}

void freeQueued(QueuedText *q) {
    if (q != nullptr)
        free(q->text);
    free(q);
}

bool pushText(linklist_handler_t *list, const char *text, size_t len) {
    QueuedText q{nullptr, nullptr, static_cast<uint32_t>(len)};
    if (text != nullptr) {
        q.text = static_cast<char *>(malloc(len + 1));
        if (q.text == nullptr) {
            ZV_LOG("no memory for at");
            return false;
        }
        memcpy(q.text, text, len);
        q.text[len] = 0;
    }
    if (linklist_push(list, DIR_FIFO, &q, sizeof(q)) != 0) {
        ZV_LOG("push list failed");
        free(q.text);
        return false;
    }
    return true;
}

QueuedText *popText(linklist_handler_t *list) {
    void *data = nullptr;
    uint32_t size = 0;
    if (linklist_pop(list, &data, &size) != 0)
        return nullptr;
    return static_cast<QueuedText *>(data);
}

void dropList(linklist_handler_t *list, uint16_t *count) {
    while (QueuedText *q = popText(list))
        freeQueued(q);
    *count = 0;
}

// Handlers give the port's record itself as the context of their modem
// requests and event waits. When the command ends, whichever way, the waits
// it left go with it: an answer still on its way must not reach the record,
// which by then holds the next command, perhaps of another channel.
void withdrawWaits(zv_at_cmd_t *cmd) {
    const int requests = cfwReleaseUTIsOf(cmd);
    const int waits =
        zorv_UnsetPendingIdsOf_via_atEngine != nullptr ? zorv_UnsetPendingIdsOf_via_atEngine(cmd) : 0;
    if (requests != 0 || waits != 0)
        ZV_LOG("port %d: command ended, %d requests and %d waits withdrawn", cmd->dev, requests, waits);
}

void resetCommand(AtPort *p) {
    if (!p->init_done)
        return;
    zv_at_cmd_t &c = p->atcmd;
    withdrawWaits(&c);
    zorv_at_free_params(&c);
    c.desc = nullptr;
    c.resp_flag = false;
    c.err_flag = false;
    c.type = AT_CMD_SET;
    c.uti = 0;
    c.async_ctx = nullptr;
    c.async_ctx_destroy = nullptr;
    p->parsing = false;
    p->called = false;
    c.dev = p->dev;
    c.engine = zorv_get_dispatch_by_dev(p->dev);
}

// ---- response timers ----

void cleanTimers(AtPort *p) {
    if (p->tout_list == nullptr)
        return;
    void *data = nullptr;
    uint32_t size = 0;
    while (linklist_pop(&p->tout_list, &data, &size) == 0) {
        auto *rec = *static_cast<zorv_at_timeout_t **>(data);
        free(data);
        ZV_LOG("remove timeout timer %p", rec->timer);
        osiTimerStop(rec->timer);
        osiTimerDelete(rec->timer);
        free(rec);
    }
}

// Index of a timer record in the port's list, -1 when it is gone.
int findTimer(AtPort *p, const zorv_at_timeout_t *rec) {
    linklist *node = nullptr;
    for (int i = 0; linklist_node_find_next(&p->tout_list, &node) == 0; i++) {
        if (*static_cast<zorv_at_timeout_t **>(node->data) == rec)
            return i;
    }
    return -1;
}

void forgetChannel(AtPort *p);

// Drops the line being typed.
void clearLine(cur_at_t *cur) {
    cur->buffLen = 0;
    cur->errSync = false;
    cur->quoted = false;
    cur->waiting_lf = false;
}

void timeoutExpired(void *ctx) {
    auto *rec = static_cast<zorv_at_timeout_t *>(ctx);
    AtPort *p = &gAtMg.portmg[rec->dev];
    osiMutexLock(p->lock);
    if (!channelStillThere(p)) {
        // The command's channel is gone: its command ends here (which frees
        // this record) and its time-out answer has no one to go to.
        forgetChannel(p);
        osiMutexUnlock(p->lock);
        return;
    }
    if (zorv_atc_is_parsing(rec->dispatch) && rec->cb != nullptr)
        rec->cb(rec->cmd);
    // The callback may have finished the command, which freed this record.
    const int index = findTimer(p, rec);
    if (index >= 0) {
        linklist_node_delete(&p->tout_list, static_cast<uint32_t>(index));
        ZV_LOG("remove timeout timer %p", rec->timer);
        osiTimerDelete(rec->timer);
        free(rec);
    } else {
        ZV_LOG("finished in callback");
    }
    osiMutexUnlock(p->lock);
}

// ---- line assembly ----

// The entry at the tail of the line queue, NULL when it is empty.
QueuedText *lastQueued(AtPort *p) {
    linklist *node = nullptr;
    QueuedText *last = nullptr;
    while (linklist_node_find_next(&p->list, &node) == 0)
        last = static_cast<QueuedText *>(node->data);
    return last;
}

// A full queue keeps no more text: the refused lines are counted in one
// entry at the tail (one past the limit), so each still gets its error
// result, in order, and memory stays bounded however fast lines arrive.
void refuseLine(AtPort *p) {
    QueuedText *last = lastQueued(p);
    if (last != nullptr && last->text == nullptr && p->at_cnt > ZORV_AT_MAX_QUEUED_LINES) {
        if (last->len != UINT32_MAX)
            last->len++;
    } else if (pushText(&p->list, nullptr, 1)) {
        p->at_cnt++;
    }
    ZV_LOG("line queue full, line refused");
}

void lineSink(void *ctx, const char *line, size_t len) {
    auto *p = static_cast<AtPort *>(ctx);
    if (p->at_cnt >= ZORV_AT_MAX_QUEUED_LINES) {
        refuseLine(p);
        return;
    }
    if (pushText(&p->list, line, len))
        p->at_cnt++;
}

void parse(AtPort *p);

void lfTimeout(void *ctx) {
    auto *p = static_cast<AtPort *>(ctx);
    cur_at_t &cur = p->cur_at;
    ZV_LOGD("no lf found, len %d", (int)cur.buffLen);
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(p->atcmd.engine, &set);
    if (cur.buffLen > 0 && static_cast<uint8_t>(cur.buffer[cur.buffLen - 1]) == set.s3) {
        zorv_at_queue_buffered(&cur, lineSink, p);
        parse(p);
    }
}

bool portSetup(AtPort *p, int index, struct zv_dispatch *engine) {
    p->cur_at.buffer = static_cast<char *>(malloc(ZORV_AT_LINE_BUF_SIZE));
    bool ok = p->cur_at.buffer != nullptr;
    if (!ok)
        ZV_LOG("no memory");
    if (ok && linklist_init(&p->list) != 0) {
        ZV_LOG("list int err1");
        ok = false;
    }
    if (ok && linklist_init(&p->mul_list) != 0) {
        ZV_LOG("list int err2");
        ok = false;
    }
    if (ok && linklist_init(&p->tout_list) != 0) {
        ZV_LOG("list int err3");
        ok = false;
    }
    if (ok) {
        p->lock = osiMutexCreate();
        p->lf_timer = osiTimerCreate(gAtMg.atc_task, lfTimeout, p);
        ok = p->lock != nullptr && p->lf_timer != nullptr;
    }
    if (!ok) {
        linklist_deinit(&p->list);
        linklist_deinit(&p->mul_list);
        linklist_deinit(&p->tout_list);
        osiMutexDelete(p->lock);
        osiTimerDelete(p->lf_timer);
        free(p->cur_at.buffer);
        *p = AtPort{};
        ZV_LOG("at port init error");
        return false;
    }
    p->cur_at.buffSize = ZORV_AT_LINE_BUF_SIZE;
    p->cur_at.buffLen = 0;
    p->parsing = false;
    p->dev = static_cast<uint8_t>(index);
    p->atcmd.dev = p->dev;
    p->atcmd.engine = engine;
    p->channelId = zorv_get_dispatch_id_by_dev(index);
    p->init_done = true;
    ZV_LOG("at port %d init ok", index);
    return true;
}

// Ends what the port's record holds for a channel that is gone: its
// command (the waiting context and the response timers), the lines and
// commands queued behind it, the line half typed and the unsolicited codes
// kept for it. Nothing is written: the port has no channel of that command
// any more. A late answer of the command then finds it ended.
void forgetChannel(AtPort *p) {
    ZV_LOG("port %d: channel %u gone, its command ends", p->dev, (unsigned)p->channelId);
    osiTimerStop(p->lf_timer);
    osiMutexLock(p->lock);
    cleanTimers(p);
    zv_at_cmd_t &cmd = p->atcmd;
    if (cmd.async_ctx_destroy != nullptr)
        cmd.async_ctx_destroy(&cmd);
    dropList(&p->list, &p->at_cnt);
    dropList(&p->mul_list, &p->mul_at_cnt);
    clearLine(&p->cur_at);
    resetCommand(p);
    cmd.engine = nullptr;
    p->channelId = 0;
    osiMutexUnlock(p->lock);
    zorv_urc_forget_port(p->dev);
}

// A channel deleted on port `index`: when the record is its, it ends.
void onChannelDeleted(int index, uint32_t id) {
    if (index < 0 || index >= ZORV_AT_PORT_COUNT)
        return;
    AtPort *p = &gAtMg.portmg[index];
    if (p->init_done && p->channelId == id)
        forgetChannel(p);
}

AtPort *portForData(struct zv_dispatch *engine) {
    if (!gAtMg.init_done) {
        ZV_LOG("atc not init");
        return nullptr;
    }
    const int index = zorv_get_dev_by_dispatch(engine);
    if (index < 0) {
        ZV_LOG("invalid device");
        return nullptr;
    }
    if (index >= ZORV_AT_PORT_COUNT) {
        ZV_LOG("invalid port");
        return nullptr;
    }
    AtPort *p = &gAtMg.portmg[index];
    if (!p->init_done)
        return portSetup(p, index, engine) ? p : nullptr;
    const uint32_t id = zorv_get_dispatch_id_by_dev(index);
    if (p->channelId != id) {
        // The first bytes of a channel made anew on the port: what a channel
        // before it left (should word of its deletion not have come) ends,
        // and this one starts clean.
        if (p->channelId != 0)
            forgetChannel(p);
        p->channelId = id;
        p->atcmd.engine = engine;
    }
    return p;
}

void readAndAssemble(AtPort *p, struct zv_dispatch *engine) {
    const int waiting = zorv_at_dispatch_read_avail(engine);
    if (waiting <= 0) {
        ZV_LOG("no data");
        return;
    }
    auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(waiting) + 1));
    if (buf == nullptr) {
        ZV_LOG("no memory");
        return;
    }
    const int n = zorv_at_dispatch_read(engine, buf, static_cast<uint32_t>(waiting));
    if (n <= 0) {
        ZV_LOG("data error");
        free(buf);
        return;
    }
    cur_at_t &cur = p->cur_at;
    if (cur.waiting_lf) {
        osiTimerStop(p->lf_timer);
        zorv_at_queue_buffered(&cur, lineSink, p);
    }
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(engine, &set);
    if (zorv_at_assemble(&cur, buf, static_cast<size_t>(n), set.s3, lineSink, p)) {
        ZV_LOGD("wait lf");
        osiTimerStart(p->lf_timer, kLfWaitMs);
    }
    free(buf);
}

// Whether the channel carries data now (a call's data or an owner's
// bypass), not command lines.
bool inDataMode(struct zv_dispatch *engine) {
    if (engine == nullptr)
        return false;
    const int mode = zorv_dispatch_get_mode(engine);
    return mode == ZV_DATA_MODE_DATA || mode == ZV_DATA_MODE_BYPASS;
}

void onDataArrive(struct zv_dispatch *engine) {
    AtPort *p = portForData(engine);
    if (p == nullptr)
        return;
    if (inDataMode(engine)) {
        // Bytes that came while the channel read commands, but read only
        // now that it is back in data mode (ATO ran in between): they are
        // the data's, routed as the mode says.
        zorv_dispatch_route_events(engine, ZORV_AT_DEV_EVENT_RX_ARRIVED);
        return;
    }
    readAndAssemble(p, engine);
    if (p->at_cnt != 0 || p->mul_at_cnt != 0)
        parse(p);
}

// ---- parser ----

bool commandSink(void *ctx, const char *text, size_t len) {
    auto *p = static_cast<AtPort *>(ctx);
    if (!pushText(&p->mul_list, text, len)) {
        ZV_LOG("push at fail");
        return false;
    }
    p->mul_at_cnt++;
    return true;
}

// Ends the line with one error result and drops what is left of it.
void failLine(AtPort *p) {
    ZV_LOG("atc error %d", p->atcmd.err_flag);
    if (!p->atcmd.err_flag && p->atcmd.engine != nullptr)
        zorv_resp_cme_cms(p->atcmd.engine, ATCI_RESULT_CODE_CME_ERROR, ZORV_AT_CME_INVALID_COMMAND_LINE);
    dropList(&p->mul_list, &p->mul_at_cnt);
    resetCommand(p);
}

// How much of a command line the trace shows: the name, never the
// parameters (they may carry PINs, passwords or authorisation codes).
int tracedLength(const char *text, size_t len) {
    size_t n = 0;
    while (n < len && text[n] != '=' && text[n] != 0)
        n++;
    return int(n);
}

// Parses and runs one command; false when the line must end in an error.
bool runCommand(AtPort *p, const char *text, size_t len) {
    resetCommand(p);
    zv_at_cmd_t &cmd = p->atcmd;
    const int r = zorv_at_parse_command(text, len, &cmd);
    if (r != ZORV_AT_PARSE_OK) {
        switch (r) {
        case ZORV_AT_PARSE_UNKNOWN: ZV_LOG("cannot find at %.*s", tracedLength(text, len), text); break;
        case ZORV_AT_PARSE_NAME_TOO_LONG: ZV_LOG("name len error %d", (int)len); break;
        case ZORV_AT_PARSE_TOO_MANY: ZV_LOG("params exceed %d", ZORV_AT_MAX_PARAMS); break;
        // A parameter too long to keep is refused as a whole: running the
        // command on the parameters before it would act on a cut request.
        case ZORV_AT_PARSE_PARAM_TOO_LONG: ZV_LOG("at param too long"); break;
        case ZORV_AT_PARSE_NO_MEMORY: ZV_LOG("no memory"); break;
        default: ZV_LOG("invalid at %.*s", tracedLength(text, len), text); break;
        }
        return false;
    }
    p->parsing = true;
    ZV_LOGD("at cb run");
    cmd.desc->handler(&cmd);
    p->called = true;
    return !(cmd.err_flag && p->mul_at_cnt > 0);
}

bool isS3Line(const QueuedText *q, uint8_t s3) {
    return q->len > 0 && static_cast<uint8_t>(q->text[q->len - 1]) == s3;
}

// One line popped from the queue: echo, checks, the bare "AT", splitting.
// False when the line ends in an error.
bool runLine(AtPort *p, QueuedText *q) {
    if (q->text == nullptr || q->len <= 2)
        return false;
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(p->atcmd.engine, &set);
    if (set.ate) {
        ZV_LOGD("receive at %.*s, len %d, port %d", tracedLength(q->text, q->len), q->text, (int)q->len, p->dev);
        zorv_write_to_at_dev(p->dev, reinterpret_cast<const uint8_t *>(q->text), q->len);
    }
    if (!isS3Line(q, set.s3))
        return false;
    q->text[--q->len] = 0;
    if (q->len == 2) {
        resetCommand(p);
        p->parsing = true;
        atCmdHandleAT(&p->atcmd);
        p->called = true;
        return true;
    }
    bool single = false;
    return zorv_at_split_line(q->text + 2, q->len - 2, commandSink, p, &single) == ZORV_AT_PARSE_OK;
}

void parse(AtPort *p) {
    for (;;) {
        if (p->at_cnt == 0 && p->mul_at_cnt == 0)
            return;
        if (p->parsing) {
            ZV_LOG("at parsing,at_cnt=%d,mul_at_cnt=%d", p->at_cnt, p->mul_at_cnt);
            if (zorv_urc_atcnt != 0 && p->at_cnt >= zorv_urc_atcnt) {
                char text[32];
                const int n = snprintf(text, sizeof(text), "Total %d AT not exe", p->at_cnt);
                zorv_urc_send(p->atcmd.engine, text, static_cast<unsigned>(n), URC_OUT_METHOD_BROADCAST);
            }
            return;
        }
        if (p->atcmd.engine != nullptr && zorv_dispatch_get_mode(p->atcmd.engine) == ZV_DATA_MODE_DATA) {
            // A command (ATO, a dial) took the channel to data mode: what is
            // left of its line, the lines typed ahead of the answer and a
            // line half typed are dropped, not run into the data stream nor
            // at the next escape.
            osiTimerStop(p->lf_timer);
            dropList(&p->list, &p->at_cnt);
            dropList(&p->mul_list, &p->mul_at_cnt);
            clearLine(&p->cur_at);
            return;
        }
        bool ok;
        QueuedText *q;
        if (p->mul_at_cnt > 0) {
            q = popText(&p->mul_list);
            p->mul_at_cnt--;
            ok = q != nullptr && runCommand(p, q->text, q->len);
        } else {
            q = popText(&p->list);
            p->at_cnt--;
            ok = q != nullptr && runLine(p, q);
            // Lines refused while the queue was full: one error each.
            for (uint32_t i = 1; q != nullptr && q->text == nullptr && i < q->len; i++)
                failLine(p);
        }
        freeQueued(q);
        if (!ok)
            failLine(p);
    }
}

// ---- thread ----

void onEvent(const osiEvent_t &ev) {
    if (ev.id == ZORV_AT_EV_CHANNEL_DELETED) {
        onChannelDeleted(static_cast<int>(ev.param2), ev.param1);
        return;
    }
    void *record = reinterpret_cast<void *>(static_cast<uintptr_t>(ev.param1));
    if (record == nullptr)
        return;
    switch (ev.id) {
    case ZORV_AT_EV_DATA_ARRIVE:
        onDataArrive(static_cast<struct zv_dispatch *>(record));
        break;
    case ZORV_AT_EV_RESULT: {
        auto *r = static_cast<zorv_at_result_resp_t *>(record);
        if (r->cb != nullptr)
            r->cb(r->engine, static_cast<uint8_t>(r->resultCode), r->code);
        free(r);
        break;
    }
    case ZORV_AT_EV_FINISH: {
        auto *r = static_cast<FinishRecord *>(record);
        r->function(r->argument);
        free(r);
        break;
    }
    case ZORV_AT_EV_WORKER: {
        auto *r = static_cast<WorkerRecord *>(record);
        ZV_LOGD("at worker run cb %p,param %p", (void *)r->cb, r->ctx);
        r->cb(r->ctx);
        free(r);
        break;
    }
    default:
        break;
    }
}

void atcEntry(void *) {
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev{};
        osiEventWait(self, &ev);
        if (zv_dev_feed_wdt != nullptr)
            zv_dev_feed_wdt(nullptr);
        onEvent(ev);
    }
}

} // namespace

extern "C" {

void zorv_at_engine_init(void) {
    if (gAtMg.init_done)
        return;
    gAtMg.init_done = true;
    gAtMg.recycler = osiMemRecyclerCreate(kRecyclerDepth);
    gAtMg.atc_task = osiThreadCreate("ZV_ATC", atcEntry, nullptr, kAtcPriority, kAtcStackSize, kAtcEventCount);
    if (gAtMg.atc_task == nullptr || gAtMg.recycler == nullptr) {
        ZV_LOG("atc task created failed");
        osiPanic();
    }
}

struct osiThread *zorv_at_get_engine_id(void) { return gAtMg.atc_task; }

bool zorv_at_mem_free_later(void *ptr) {
    if (!onAtcThread())
        return false;
    return osiMemRecyclerPut(gAtMg.recycler, ptr);
}

int zorv_at_data_arrive(struct zv_dispatch *th) {
    if (th == nullptr || !gAtMg.init_done)
        return -1;
    post(ZORV_AT_EV_DATA_ARRIVE, th);
    return 0;
}

int zorv_at_finish(struct zv_dispatch *engine) {
    AtPort *p = readyPortOf(engine);
    if (p == nullptr)
        return -1;
    osiMutexLock(p->lock);
    cleanTimers(p);
    osiMutexUnlock(p->lock);
    if (!onAtcThread()) {
        ZV_LOG("will finish at in atc task");
        auto *r = static_cast<FinishRecord *>(malloc(sizeof(FinishRecord)));
        if (r == nullptr) {
            ZV_LOG("no memory for at resp");
            return -1;
        }
        *r = FinishRecord{engine, zorv_at_finish};
        if (!post(ZORV_AT_EV_FINISH, r)) {
            free(r);
            return -1;
        }
        return 0;
    }
    osiMemRecyclerEmpty(gAtMg.recycler);
    osiMutexLock(p->lock);
    zv_at_cmd_t &cmd = p->atcmd;
    if (cmd.async_ctx_destroy != nullptr)
        cmd.async_ctx_destroy(&cmd);
    if (p->called && (p->at_cnt != 0 || p->mul_at_cnt != 0)) {
        ZV_LOG("finish async, notify atc task");
        post(ZORV_AT_EV_DATA_ARRIVE, engine);
    }
    if (cmd.err_flag)
        dropList(&p->mul_list, &p->mul_at_cnt);
    resetCommand(p);
    osiMutexUnlock(p->lock);
    ZV_LOGD("at cmd finished");
    // Unsolicited codes kept while the command ran follow its result.
    zorv_urc_flush(engine);
    return 0;
}

void zorv_at_worker_call(struct zv_dispatch *th, void (*cb)(void *ctx), void *ctx) {
    (void)th;
    if (cb == nullptr)
        return;
    auto *r = static_cast<WorkerRecord *>(malloc(sizeof(WorkerRecord)));
    if (r == nullptr) {
        ZV_LOG("no memory");
        return;
    }
    *r = WorkerRecord{cb, ctx};
    if (!post(ZORV_AT_EV_WORKER, r))
        free(r);
}

bool zorv_at_set_timeout_cb(struct zv_dispatch *dispatch, uint32_t timeout, zorv_at_timeout_cb_t handler) {
    AtPort *p = readyPortOf(dispatch);
    if (p == nullptr || handler == nullptr)
        return false;
    auto *rec = static_cast<zorv_at_timeout_t *>(calloc(1, sizeof(zorv_at_timeout_t)));
    if (rec == nullptr) {
        ZV_LOG("no memory");
        return false;
    }
    rec->dev = p->dev;
    rec->dispatch = dispatch;
    rec->cmd = &p->atcmd;
    rec->cb = handler;
    rec->value = timeout;
    osiMutexLock(p->lock);
    rec->timer = osiTimerCreate(gAtMg.atc_task, timeoutExpired, rec);
    bool ok = rec->timer != nullptr && linklist_push(&p->tout_list, DIR_FIFO, &rec, sizeof(rec)) == 0;
    if (ok) {
        osiTimerStart(rec->timer, timeout);
        ZV_LOG("create timeout timer %p time %d", rec->timer, (int)timeout);
    } else {
        osiTimerDelete(rec->timer);
        free(rec);
    }
    osiMutexUnlock(p->lock);
    return ok;
}

int zorv_at_list_deinit(struct zv_dispatch *dispatch) {
    AtPort *p = readyPortOf(dispatch);
    if (p == nullptr)
        return -1;
    osiMutexLock(p->lock);
    cleanTimers(p);
    osiMutexUnlock(p->lock);
    return 0;
}

bool zorv_atc_is_parsing(struct zv_dispatch *engine) {
    const int index = zorv_get_dev_by_dispatch(engine);
    if (index < 0 || index >= ZORV_AT_PORT_COUNT) {
        ZV_LOG("invalid dispatch %p dev %d", engine, index);
        return false;
    }
    const AtPort &p = gAtMg.portmg[index];
    return p.init_done && (p.parsing || p.at_cnt != 0 || p.mul_at_cnt != 0);
}

zv_at_cmd_t *zorv_at_get_cmd_table(struct zv_dispatch *dispatch) {
    AtPort *p = portOf(dispatch);
    return p != nullptr ? &p->atcmd : nullptr;
}

bool zorv_at_cmd_awaits(struct zv_dispatch *dispatch, zv_at_cmd_t *cmd, const void *ctx) {
    AtPort *p = portOfCommand(cmd);
    if (ctx == nullptr || p == nullptr || !p->init_done || !p->parsing || cmd->async_ctx != ctx)
        return false;
    // From here the command still waits for this answer. When it is not
    // taken, the caller keeps its context: the command lets go of it.
    if (!channelStillThere(p) || zorv_get_dispatch_by_dev(p->dev) != dispatch) {
        // The command's channel is gone; its deletion ends the command.
        cmd->async_ctx = nullptr;
        cmd->async_ctx_destroy = nullptr;
        return false;
    }
    const int mode = zorv_dispatch_get_mode(dispatch);
    if (mode == ZV_ATC_MODE || mode == ZV_DATA_MODE_DATA_ESCAPE)
        return true;
    // The channel is there but reads no commands now: the answer would go
    // into its data, so it is not written, and the command ends without it
    // rather than leave the port waiting.
    ZV_LOG("answer for port %d in mode %d not written, command ended", p->dev, mode);
    cmd->async_ctx = nullptr;
    cmd->async_ctx_destroy = nullptr;
    zorv_at_finish(dispatch);
    return false;
}

void zorv_at_channel_deleted(int index, uint32_t id) {
    if (!gAtMg.init_done || index < 0 || index >= ZORV_AT_PORT_COUNT || id == 0)
        return;
    // On ZV_ATC, after what runs there now (a handler of that very port
    // among them): the event carries the port and the channel's id.
    osiEvent_t ev{};
    ev.id = ZORV_AT_EV_CHANNEL_DELETED;
    ev.param1 = id;
    ev.param2 = static_cast<uint32_t>(index);
    if (!sendToAtc(ev))
        ZV_LOG("port %d: word of channel %u deleted not sent", index, (unsigned)id);
}

void zorv_at_set_error_flag(struct zv_dispatch *engine) {
    if (AtPort *p = readyPortOf(engine))
        p->atcmd.err_flag = true;
}

unsigned zorv_at_get_attach_cnt(struct zv_dispatch *engine) {
    AtPort *p = readyPortOf(engine);
    return p != nullptr ? p->mul_at_cnt : 0;
}

void zorv_at_set_first_info(struct zv_dispatch *engine, bool is_first) {
    if (AtPort *p = readyPortOf(engine))
        p->atcmd.resp_flag = !is_first;
}

bool zorv_at_get_first_info(struct zv_dispatch *engine) {
    AtPort *p = portOf(engine);
    return p != nullptr && !p->atcmd.resp_flag;
}

void zorv_at_async_param_free(zv_at_cmd_t *cmd) {
    if (cmd == nullptr)
        return;
    free(cmd->async_ctx);
    cmd->async_ctx = nullptr;
}

void atCmdHandleAT(zv_at_cmd_t *cmd) { atCmdRespOK(cmd->engine); }

} // extern "C"
