// Data mode: the "zv data" thread between channels in data mode and their
// consumers.
//
// Every entry is touched only on "zv data" or under the list lock (a
// recursive mutex: the consumer's event function runs under it and may read
// or write its buffers). Calls out of this file that may end or remove the
// entry (the consumer's event function, a mode switch, whose callback may
// detach the consumer) are the last use of the entry, or it is looked up
// again afterwards.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'D', 'A', 'T')

#include <string.h>

#include "cfw_uti.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_data.h"

#define ZV_DATA_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace atdata {
struct ListHead {
    ListHead *next;
    ListHead *prev;
};
} // namespace atdata

struct zv_data_engine {
    atdata::ListHead node; // first: an entry is its list node
    zv_dispatch *ch;
    ring_buffer_t rx_buf;
    ring_buffer_t tx_buf;
    int32_t esc_char_num;
    esc_seq_enum_type esc_seq_state;
    osiTimer_t *esc_guardtime_timer;
    osiTimer_t *data_interval_timer;
    zv_data_evt_cb_t evt_cb;
    // Input was left on the device for want of room in rx_buf. The device
    // announces only new input, so the consumer's next read asks for it.
    bool rx_left_on_device;
};

zorv_esc_char_info_t zorv_data_esc_char = {};

namespace atdata {
namespace {

constexpr uint32_t kThreadPriority = OSI_PRIORITY_NORMAL;
constexpr uint32_t kThreadStack = 20480;
constexpr uint32_t kThreadEvents = 32;
constexpr uint32_t kEscLockTimeoutMs = 10000;

constexpr uint8_t kCharEsc = 27;
constexpr uint8_t kCharCtrlZ = 26;
constexpr uint8_t kCharBackspace = 8;
constexpr uint8_t kCharPlus = '+';
constexpr uint16_t kFilterBits = ZV_DATA_ESC_BIT_ESC | ZV_DATA_ESC_BIT_CTRL_Z | ZV_DATA_ESC_BIT_BACKSPACE;

osiThread_t *gDataThread = nullptr;
osiMutex_t *gListLock = nullptr;
ListHead gEngines = {nullptr, nullptr};

zv_data_engine *entryOf(ListHead *node) { return reinterpret_cast<zv_data_engine *>(node); }

// Caller holds the list lock.
zv_data_engine *findEntry(zv_dispatch *ch)
{
    if (gEngines.next == nullptr)
        return nullptr;
    for (ListHead *n = gEngines.next; n != &gEngines; n = n->next) {
        if (entryOf(n)->ch == ch)
            return entryOf(n);
    }
    return nullptr;
}

bool listed(const zv_data_engine *e)
{
    for (ListHead *n = gEngines.next; n != nullptr && n != &gEngines; n = n->next) {
        if (entryOf(n) == e)
            return true;
    }
    return false;
}

int32_t freeSpace(const ring_buffer_t &rb) { return rb.total_size - rb.valid_size; }

void notifyConsumer(zv_data_engine *e, uint32_t event)
{
    if (e->evt_cb != nullptr)
        e->evt_cb(e->ch, event);
}

void releaseHeldPlus(zv_data_engine *e)
{
    static const uint8_t kPluses[3] = {kCharPlus, kCharPlus, kCharPlus};
    int32_t held = e->esc_char_num;
    while (held > 0) {
        const int32_t n = held < 3 ? held : 3;
        ring_buffer_write(kPluses, n, &e->rx_buf);
        held -= n;
    }
    e->esc_char_num = 0;
}

bool guardStateRestarts(esc_seq_enum_type s)
{
    return s == ZV_DATA_ESC_SEQ_NULL || s == ZV_DATA_ESC_SEQ_1ST_CHAR || s == ZV_DATA_ESC_SEQ_2ND_CHAR ||
           s == ZV_DATA_ESC_SEQ_3RD_CHAR;
}

bool holdingPlus(esc_seq_enum_type s)
{
    return s == ZV_DATA_ESC_SEQ_1ST_CHAR || s == ZV_DATA_ESC_SEQ_2ND_CHAR || s == ZV_DATA_ESC_SEQ_3RD_CHAR;
}

// Advances the "+++" state over one short read; the '+' counted in this read.
int32_t scanEscape(zv_data_engine *e, const uint8_t *data, int32_t len)
{
    int32_t plus = 0;
    for (int32_t i = 0; i < len && e->esc_seq_state != ZV_DATA_ESC_SEQ_NULL; i++) {
        switch (e->esc_seq_state) {
        case ZV_DATA_ESC_SEQ_3RD_CHAR:
            e->esc_seq_state = ZV_DATA_ESC_SEQ_NULL;
            break;
        case ZV_DATA_ESC_SEQ_1ST_GUARDTIME:
        case ZV_DATA_ESC_SEQ_1ST_CHAR:
        case ZV_DATA_ESC_SEQ_2ND_CHAR:
            if (data[i] == kCharPlus) {
                e->esc_seq_state = esc_seq_enum_type(e->esc_seq_state + 1);
                plus++;
            } else {
                e->esc_seq_state = ZV_DATA_ESC_SEQ_NULL;
                plus = 0;
            }
            break;
        default:
            return plus; // a finished sequence: the resume starts the next one
        }
        ZV_DATA_LOG("esc_seq_state:%d", (int)e->esc_seq_state);
    }
    return plus;
}

void endDataMode(zv_dispatch *ch)
{
    zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_END, ch);
    (void)zorv_at_dispatch_reset(ch);
}

// Hands the received bytes to the consumer: batched for a short while,
// at once when much is waiting. May be the entry's last use.
void wakeConsumer(zv_data_engine *e)
{
    if (e->rx_buf.valid_size <= ZV_DATA_RX_WAKE_THRESHOLD) {
        osiTimerStart(e->data_interval_timer, ZV_DATA_INTERVAL_MS);
    } else {
        osiTimerStop(e->data_interval_timer);
        notifyConsumer(e, ZV_DATA_EVENT_RX_ARRIVED);
    }
}

void handleRx(zv_data_engine *e)
{
    zv_dispatch *ch = e->ch;
    ZV_DATA_LOG("RX_ARRIVED");
    // Room is kept for the '+' still held back, which go in first.
    const int32_t room = freeSpace(e->rx_buf) - e->esc_char_num;
    const int avail = zorv_at_dispatch_read_avail(ch);
    const int32_t n = avail < room ? avail : room;
    e->rx_left_on_device = avail > 0 && n < avail;
    if (n <= 0)
        return;
    const uint16_t word = zorv_data_get_esc_char(ch);
    auto *buf = static_cast<uint8_t *>(osiMalloc(size_t(n) + 1));
    if (buf == nullptr) {
        ZV_DATA_LOG("OUT OF MEM");
        return;
    }
    const int got = zorv_at_dispatch_read(ch, buf, uint32_t(n));
    ZV_DATA_LOG("read_size: %d", got);
    if (got <= 0 || got > n) {
        osiFree(buf);
        return;
    }
    int32_t len = got;

    int32_t plus = 0;
    if (len <= 3 && (word & ZV_DATA_ESC_BIT_PLUS) != 0 && word != ZV_DATA_ESC_INVALID)
        plus = scanEscape(e, buf, len);
    else
        e->esc_seq_state = ZV_DATA_ESC_SEQ_NULL;
    if (guardStateRestarts(e->esc_seq_state))
        osiTimerStart(e->esc_guardtime_timer, ZV_DATA_ESC_GUARD_TIME_MS);

    if (holdingPlus(e->esc_seq_state)) {
        len -= plus;
        e->esc_char_num += plus;
    } else if (e->esc_seq_state == ZV_DATA_ESC_SEQ_NULL && e->esc_char_num > 0) {
        releaseHeldPlus(e);
    }
    if (len <= 0) {
        osiFree(buf);
        return;
    }

    e->esc_seq_state = ZV_DATA_ESC_SEQ_NULL;
    uint32_t action = 0;
    if ((word & kFilterBits) != 0 && word != ZV_DATA_ESC_INVALID &&
        zorv_data_esc_char_parse(buf, &len, &action, ch) != 0) {
        ZV_DATA_LOG("char parse err");
        osiFree(buf);
        return;
    }
    if ((action & ZV_DATA_ACTION_ESC) != 0) {
        osiFree(buf);
        ZV_DATA_LOG("detect esc");
        endDataMode(ch);
        return;
    }
    ring_buffer_write(buf, len, &e->rx_buf);
    osiFree(buf);
    if ((action & ZV_DATA_ACTION_CTRL_Z) != 0) {
        ZV_DATA_LOG("detect ctrl+z");
        endDataMode(ch);
        // The bytes before Ctrl-Z are the consumer's: it is still told,
        // unless the switch detached it.
        e = findEntry(ch);
        if (e == nullptr || e->rx_buf.valid_size == 0)
            return;
    }
    wakeConsumer(e);
}

void handleTx(zv_data_engine *e)
{
    zv_dispatch *ch = e->ch;
    if (e->tx_buf.valid_size > 0) {
        const int space = zorv_at_dispatch_write_avail(ch);
        const int32_t n = e->tx_buf.valid_size < space ? e->tx_buf.valid_size : space;
        if (n > 0) {
            auto *buf = static_cast<uint8_t *>(osiMalloc(size_t(n)));
            ZV_DATA_LOG("write_buf: %p, write_len: %d", buf, (int)n);
            if (buf == nullptr) {
                ZV_DATA_LOG("OUT OF MEM");
                notifyConsumer(e, ZV_DATA_EVENT_TX_NO_MEMORY);
                return;
            }
            ring_buffer_read(&e->tx_buf, buf, n);
            const int ret = zorv_at_dispatch_write(ch, buf, uint32_t(n));
            ZV_DATA_LOG("ret: %d", ret);
            if (ret > n)
                ZV_DATA_LOG("ret err:%d,%d", ret, (int)n);
            const int32_t sent = ret <= 0 ? 0 : (ret > n ? n : ret);
            // What the channel did not take goes back in front, in order.
            if (sent < n)
                ring_buffer_write_header(buf + sent, n - sent, &e->tx_buf);
            osiFree(buf);
        }
    }
    if (e->tx_buf.valid_size == 0) {
        ZV_DATA_LOG("TX_ARRIVED => TX_COMPLETE");
        notifyConsumer(e, ZV_DATA_EVENT_TX_COMPLETE);
    }
}

void handleEvent(zv_data_engine *e, uint32_t id)
{
    switch (id) {
    case ZV_DATA_EVENT_RX_ARRIVED:
        handleRx(e);
        break;
    case ZV_DATA_EVENT_TX_ARRIVED:
        ZV_DATA_LOG("TX_ARRIVED");
        handleTx(e);
        break;
    case ZV_DATA_EVENT_TX_COMPLETE:
        ZV_DATA_LOG("TX_COMPLETE");
        handleTx(e);
        break;
    default:
        break;
    }
}

void dataMain(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t event = {};
        if (!osiEventWait(self, &event) || event.id == OSI_EVENT_ID_NONE)
            continue;
        auto *ch = reinterpret_cast<zv_dispatch *>(uintptr_t(event.param3));
        if (ch == nullptr)
            continue;
        osiMutexLock(gListLock);
        ZV_DATA_LOG("lock");
        zv_data_engine *e = findEntry(ch);
        if (e == nullptr)
            ZV_DATA_LOG("not find");
        else
            handleEvent(e, event.id);
        osiMutexUnlock(gListLock);
        ZV_DATA_LOG("unlock");
    }
}

// The OK of V.250's online command state, written on the AT thread (where
// every byte of a channel's answers comes from) in the channel's result
// format; a channel that is no longer in online command state gets nothing.
void sayEscaped(void *ctx)
{
    auto *ch = static_cast<zv_dispatch *>(ctx);
    if (!zorv_dispatch_is_valid(ch) || zorv_dispatch_get_mode(ch) != ZV_DATA_MODE_DATA_ESCAPE)
        return;
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(ch, &set);
    char text[16];
    const size_t n = zorv_at_format_result(&set, ZORV_AT_RES_OK, text, sizeof text);
    if (n > 0)
        zorv_at_dispatch_write(ch, reinterpret_cast<const uint8_t *>(text), uint32_t(n));
    zorv_urc_flush(ch); // what came during data mode follows the OK
}

// Guard time passed without input.
void guardTimeExpired(void *ctx)
{
    auto *e = static_cast<zv_data_engine *>(ctx);
    osiMutexLock(gListLock);
    if (!listed(e)) {
        osiMutexUnlock(gListLock);
        return;
    }
    switch (e->esc_seq_state) {
    case ZV_DATA_ESC_SEQ_NULL:
        e->esc_seq_state = ZV_DATA_ESC_SEQ_1ST_GUARDTIME;
        break;
    case ZV_DATA_ESC_SEQ_1ST_CHAR:
    case ZV_DATA_ESC_SEQ_2ND_CHAR:
        // An escape left unfinished: the '+' held back were data after all,
        // and the silence that ended it is the guard time of a new one.
        releaseHeldPlus(e);
        e->esc_seq_state = ZV_DATA_ESC_SEQ_1ST_GUARDTIME;
        notifyConsumer(e, ZV_DATA_EVENT_RX_ARRIVED);
        break;
    case ZV_DATA_ESC_SEQ_3RD_CHAR:
        e->esc_seq_state = ZV_DATA_ESC_SEQ_DETECTED;
        e->esc_char_num = 0;
        ZV_DATA_LOG("detect +++");
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_ESCAPE, e->ch);
        zorv_at_worker_call(e->ch, sayEscaped, e->ch);
        break;
    default:
        break;
    }
    ZV_DATA_LOG("esc_seq_state:%d", listed(e) ? (int)e->esc_seq_state : -1);
    osiMutexUnlock(gListLock);
}

void dataIntervalExpired(void *ctx)
{
    auto *e = static_cast<zv_data_engine *>(ctx);
    osiMutexLock(gListLock);
    if (listed(e))
        notifyConsumer(e, ZV_DATA_EVENT_RX_ARRIVED);
    osiMutexUnlock(gListLock);
}

bool initRing(ring_buffer_t *rb, int32_t size)
{
    *rb = {};
    rb->buffer = static_cast<uint8_t *>(osiMalloc(size_t(size)));
    rb->total_size = size;
    return rb->buffer != nullptr;
}

void destroyEntry(zv_data_engine *e)
{
    osiTimerDelete(e->esc_guardtime_timer);
    osiTimerDelete(e->data_interval_timer);
    osiFree(e->rx_buf.buffer);
    osiFree(e->tx_buf.buffer);
    osiFree(e);
}

int escPort(zv_dispatch *ch)
{
    const int port = ch != nullptr ? zorv_get_dev_by_dispatch(ch) : -1;
    if (port < 0 || port >= ZV_DATA_ESC_PORTS) {
        ZV_DATA_LOG("invalid param");
        return -1;
    }
    return port;
}

} // namespace
} // namespace atdata

using namespace atdata;

extern "C" {

void zorv_data_engine_start(void)
{
    if (gDataThread != nullptr)
        return;
    gListLock = osiMutexCreate();
    gEngines.next = &gEngines;
    gEngines.prev = &gEngines;
    gDataThread = osiThreadCreate("zv data", dataMain, nullptr, kThreadPriority, kThreadStack, kThreadEvents);
    if (gDataThread == nullptr)
        ZV_DATA_LOG("create data task fail");
    for (uint16_t &word : zorv_data_esc_char.u16bit)
        word = ZV_DATA_ESC_DEFAULT;
    zorv_data_esc_char.mutex = osiMutexCreate();
    if (zorv_data_esc_char.mutex == nullptr)
        ZV_DATA_LOG("create esc char mutex fail");
    // Requests made on this thread have their answers handled on the AT
    // engine thread: "zv data" never waits for modem events.
    cfwDispatchSetNoWaitThreads(zorv_at_get_engine_id(), gDataThread);
}

int zorv_data_engine_notify(struct zv_dispatch *ch, uint32_t event)
{
    ZV_DATA_LOG("event:%d", (int)event);
    const osiEvent_t ev = {event, 0, 0, uint32_t(uintptr_t(ch))};
    if (!osiEventSend(gDataThread, &ev))
        ZV_DATA_LOG("send event %d fail", (int)event);
    return 0;
}

osiThread_t *zorv_get_data_engine_id(void) { return gDataThread; }

uint16_t zorv_data_get_esc_char(struct zv_dispatch *ch)
{
    const int port = escPort(ch);
    if (port < 0)
        return ZV_DATA_ESC_INVALID;
    if (!osiMutexTryLock(zorv_data_esc_char.mutex, kEscLockTimeoutMs)) {
        ZV_DATA_LOG("lock mutex failed %d", port);
        return ZV_DATA_ESC_INVALID;
    }
    const uint16_t word = zorv_data_esc_char.u16bit[port];
    osiMutexUnlock(zorv_data_esc_char.mutex);
    return word;
}

int zorv_data_set_esc_char(struct zv_dispatch *ch, uint16_t value)
{
    const uint16_t known = kFilterBits | ZV_DATA_ESC_BIT_PLUS;
    const int port = escPort(ch);
    if (port < 0 || (value & ~known) != 0)
        return -1;
    if (!osiMutexTryLock(zorv_data_esc_char.mutex, kEscLockTimeoutMs)) {
        ZV_DATA_LOG("lock mutex failed %d", port);
        return -1;
    }
    zorv_data_esc_char.u16bit[port] = value;
    osiMutexUnlock(zorv_data_esc_char.mutex);
    return 0;
}

int zorv_data_esc_char_parse(uint8_t *buf, int32_t *size, uint32_t *action, struct zv_dispatch *ch)
{
    if (buf == nullptr || size == nullptr || action == nullptr || *size < 0)
        return -1;
    const uint16_t word = zorv_data_get_esc_char(ch);
    if (word == ZV_DATA_ESC_INVALID)
        return -1;
    int32_t kept = 0;
    for (int32_t i = 0; i < *size; i++) {
        const uint8_t c = buf[i];
        if (c == kCharBackspace && (word & ZV_DATA_ESC_BIT_BACKSPACE) != 0) {
            if (kept > 0)
                kept--;
            continue;
        }
        if (c == kCharEsc && (word & ZV_DATA_ESC_BIT_ESC) != 0) {
            *action |= ZV_DATA_ACTION_ESC;
            break;
        }
        if (c == kCharCtrlZ && (word & ZV_DATA_ESC_BIT_CTRL_Z) != 0) {
            *action |= ZV_DATA_ACTION_CTRL_Z;
            break;
        }
        buf[kept++] = c;
    }
    *size = kept;
    return 0;
}

bool atDataIsPPPMode(struct zv_dispatch *th)
{
    const int mode = zorv_dispatch_get_mode(th);
    return (mode == ZV_DATA_MODE_DATA || mode == ZV_DATA_MODE_DATA_ESCAPE) && zorv_dispatch_get_ppp_session(th) != nullptr;
}

int zorv_data_engine_add(struct zv_dispatch *ch, int32_t rx_size, int32_t tx_size, zv_data_evt_cb_t evt_cb)
{
    if (ch == nullptr || rx_size <= 0 || tx_size <= 0 || gDataThread == nullptr || gListLock == nullptr)
        return -1;
    auto *e = static_cast<zv_data_engine *>(osiCalloc(1, sizeof(zv_data_engine)));
    if (e == nullptr)
        return -1;
    e->ch = ch;
    e->evt_cb = evt_cb;
    e->esc_seq_state = ZV_DATA_ESC_SEQ_NULL;
    const bool ok = initRing(&e->rx_buf, rx_size) && initRing(&e->tx_buf, tx_size);
    e->esc_guardtime_timer = osiTimerCreate(gDataThread, guardTimeExpired, e);
    e->data_interval_timer = osiTimerCreate(gDataThread, dataIntervalExpired, e);
    if (!ok || e->esc_guardtime_timer == nullptr || e->data_interval_timer == nullptr) {
        destroyEntry(e);
        return -1;
    }
    osiMutexLock(gListLock);
    if (findEntry(ch) != nullptr) {
        osiMutexUnlock(gListLock);
        destroyEntry(e);
        return -1;
    }
    e->node.prev = gEngines.prev;
    e->node.next = &gEngines;
    gEngines.prev->next = &e->node;
    gEngines.prev = &e->node;
    // The sequence may start after one guard time of silence from now on.
    osiTimerStart(e->esc_guardtime_timer, ZV_DATA_ESC_GUARD_TIME_MS);
    osiMutexUnlock(gListLock);
    return 0;
}

void zorv_data_engine_resume(struct zv_dispatch *ch)
{
    if (gListLock == nullptr)
        return;
    osiMutexLock(gListLock);
    zv_data_engine *e = findEntry(ch);
    if (e != nullptr) {
        // '+' still held back (the channel left data mode by DTR, not by
        // the sequence) were data: they reach the consumer first.
        if (e->esc_char_num > 0) {
            releaseHeldPlus(e);
            osiTimerStart(e->data_interval_timer, ZV_DATA_INTERVAL_MS);
        }
        // As at the start of data mode: "+++" counts after one guard time
        // of silence from now on.
        e->esc_seq_state = ZV_DATA_ESC_SEQ_NULL;
        osiTimerStart(e->esc_guardtime_timer, ZV_DATA_ESC_GUARD_TIME_MS);
    }
    osiMutexUnlock(gListLock);
}

int zorv_data_engine_remove(struct zv_dispatch *ch)
{
    if (gListLock == nullptr)
        return -1;
    osiMutexLock(gListLock);
    zv_data_engine *e = findEntry(ch);
    if (e != nullptr) {
        e->node.prev->next = e->node.next;
        e->node.next->prev = e->node.prev;
    }
    osiMutexUnlock(gListLock);
    if (e == nullptr)
        return -1;
    destroyEntry(e);
    return 0;
}

int32_t zorv_data_engine_read(struct zv_dispatch *ch, void *buf, int32_t size)
{
    if (gListLock == nullptr || buf == nullptr || size < 0)
        return -1;
    osiMutexLock(gListLock);
    zv_data_engine *e = findEntry(ch);
    int32_t n = -1;
    bool readDevice = false;
    if (e != nullptr) {
        n = size < e->rx_buf.valid_size ? size : e->rx_buf.valid_size;
        ring_buffer_read(&e->rx_buf, buf, n);
        readDevice = n > 0 && e->rx_left_on_device;
        if (readDevice)
            e->rx_left_on_device = false;
    }
    osiMutexUnlock(gListLock);
    if (readDevice)
        zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
    return n;
}

int32_t zorv_data_engine_read_avail(struct zv_dispatch *ch)
{
    if (gListLock == nullptr)
        return -1;
    osiMutexLock(gListLock);
    zv_data_engine *e = findEntry(ch);
    const int32_t n = e != nullptr ? e->rx_buf.valid_size : -1;
    osiMutexUnlock(gListLock);
    return n;
}

int32_t zorv_data_engine_write(struct zv_dispatch *ch, const void *data, int32_t size)
{
    if (gListLock == nullptr || data == nullptr || size < 0)
        return -1;
    osiMutexLock(gListLock);
    zv_data_engine *e = findEntry(ch);
    int32_t n = -1;
    if (e != nullptr) {
        const int32_t room = freeSpace(e->tx_buf);
        n = size < room ? size : room;
        ring_buffer_write(data, n, &e->tx_buf);
    }
    osiMutexUnlock(gListLock);
    if (n > 0)
        zorv_data_engine_notify(ch, ZV_DATA_EVENT_TX_ARRIVED);
    return n;
}

} // extern "C"
