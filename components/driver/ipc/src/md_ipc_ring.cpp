/* Rings and the packet pool of the modem IPC channels: the slot functions
 * of each channel kind. Every function here runs with interrupts masked
 * (the caller's critical section, or hardware spinlock 9). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('M', 'I', 'P', 'C')
#include <string.h>

#include "hal_cache.h"
#include "hal_spinlock.h"
#include "md_ipc_priv.h"
#include "osi_api.h"
#include "osi_errno.h"

namespace mdipc {

namespace {

constexpr uint32_t kPacketUnit = 4;
constexpr uint32_t kQueueUnit = sizeof(ipc_cmd);
constexpr uint32_t kSysHdrSize = sizeof(md_sys_hdr);

/* ---- index checks ----
 * Both indices of a ring lie in shared memory, where the modem can write any
 * value. An index outside the ring would make the copy leave it, so such a
 * ring counts as empty (and full) and is traced once per bad pair. */

struct BadPair {
    uint32_t head;
    uint32_t tail;
    bool traced;
};
BadPair gBadPairs[SMD_CH_MAX][2];

const char *dirName(const ch_buf &b) { return &b == &b.pch->ul ? "UL" : "DL"; }

bool indicesValid(const ch_buf &b, uint32_t head, uint32_t tail)
{
    if (head < b.fifo_size && tail < b.fifo_size)
        return true;
    BadPair &bad = gBadPairs[b.pch->id][&b == &b.pch->ul ? 0 : 1];
    if (!bad.traced || bad.head != head || bad.tail != tail) {
        OSI_LOGE("ipc: ch%u %s ring indexes head %u tail %u outside its %u bytes; ignored", unsigned(b.pch->id),
                 dirName(b), unsigned(head), unsigned(tail), unsigned(b.fifo_size));
        bad = {head, tail, true};
    }
    return false;
}

uint32_t usedBytes(const ch_buf &b)
{
    uint32_t head = b.pctrl->head;
    uint32_t tail = b.pctrl->tail;
    return indicesValid(b, head, tail) ? (head - tail) & b.fifo_mask : 0;
}

uint32_t freeBytes(const ch_buf &b)
{
    uint32_t head = b.pctrl->head;
    uint32_t tail = b.pctrl->tail;
    return indicesValid(b, head, tail) ? (tail - head - 1) & b.fifo_mask : 0;
}

uint32_t roundDown(uint32_t v, uint32_t unit) { return v - v % unit; }

/* ---- ring copies ---- */

/* Copies n bytes from the ring at `from` (n never exceeds what is there). */
void copyOut(const ch_buf &b, uint32_t from, uint8_t *data, uint32_t n)
{
    uint32_t first = n < b.fifo_size - from ? n : b.fifo_size - from;
    osiDCacheInvalidate(b.pfifo + from, first);
    memcpy(data, b.pfifo + from, first);
    if (n > first) {
        osiDCacheInvalidate(b.pfifo, n - first);
        memcpy(data + first, b.pfifo, n - first);
    }
}

void copyIn(const ch_buf &b, uint32_t at, const uint8_t *data, uint32_t n)
{
    uint32_t first = n < b.fifo_size - at ? n : b.fifo_size - at;
    memcpy(b.pfifo + at, data, first);
    osiDCacheClean(b.pfifo + at, first);
    if (n > first) {
        memcpy(b.pfifo, data + first, n - first);
        osiDCacheClean(b.pfifo, n - first);
    }
}

/* Reads up to `max` bytes in whole units; the count read. */
uint32_t ringRead(ch_buf &b, void *data, uint32_t max, uint32_t unit)
{
    uint32_t head = b.pctrl->head;
    uint32_t tail = b.pctrl->tail;
    if (!indicesValid(b, head, tail))
        return 0;
    uint32_t used = (head - tail) & b.fifo_mask;
    uint32_t n = roundDown(max < used ? max : used, unit);
    if (n == 0)
        return 0;
    copyOut(b, tail, static_cast<uint8_t *>(data), n);
    b.pctrl->tail = (tail + n) & b.fifo_mask;
    return n;
}

/* The same as ringRead without moving `tail`. */
uint32_t ringPeek(ch_buf &b, void *data, uint32_t max)
{
    uint32_t head = b.pctrl->head;
    uint32_t tail = b.pctrl->tail;
    if (!indicesValid(b, head, tail))
        return 0;
    uint32_t used = (head - tail) & b.fifo_mask;
    uint32_t n = max < used ? max : used;
    if (n > 0)
        copyOut(b, tail, static_cast<uint8_t *>(data), n);
    return n;
}

void ringSkip(ch_buf &b, uint32_t n) { b.pctrl->tail = (b.pctrl->tail + n) & b.fifo_mask; }

/* Writes what fits of `max` bytes, in whole units (a unit is never split,
 * so the modem never sees half a record); the count written. */
uint32_t ringWrite(ch_buf &b, const void *data, uint32_t max, uint32_t unit)
{
    uint32_t head = b.pctrl->head;
    uint32_t tail = b.pctrl->tail;
    if (!indicesValid(b, head, tail))
        return 0;
    uint32_t room = (tail - head - 1) & b.fifo_mask;
    uint32_t n = roundDown(max < room ? max : room, unit);
    if (n == 0)
        return 0;
    copyIn(b, head, static_cast<const uint8_t *>(data), n);
    b.pctrl->head = (head + n) & b.fifo_mask;
    return n;
}

/* ---- packet chains ---- */

md_dev &dev() { return g_mdev; }

bool inPool(uint32_t offset, uint32_t start, uint32_t end, uint32_t size)
{
    return offset >= start && offset <= end && (offset - start) % size == 0;
}

ps_header *header(uint32_t offset) { return reinterpret_cast<ps_header *>(dev().sm_base + offset); }

uint32_t dlBufSize(uint32_t offset) { return offset >= dev().dl_lit_start ? IPC_DL_LIT_BUF_SIZE : IPC_DL_BIG_BUF_SIZE; }
uint32_t ulBufSize(uint32_t offset) { return offset >= dev().ul_lit_start ? IPC_UL_LIT_BUF_SIZE : IPC_UL_BIG_BUF_SIZE; }

/* A chain can hold every buffer of its direction once; a longer walk
 * means the chain loops. */
uint32_t chainLimit(bool downlink)
{
    return downlink ? dev().dl_big_count + dev().dl_lit_count : dev().ul_big_count + dev().ul_lit_count;
}

/* Invalidates (downlink, before this side reads them) or cleans (uplink,
 * after this side wrote them) every buffer of the chain starting at
 * `offset`. A link that names no buffer of the direction ends the walk. */
void walkChain(uint32_t offset, bool downlink)
{
    uint32_t limit = chainLimit(downlink);
    for (uint32_t steps = 0; offset != 0; steps++) {
        bool valid = downlink ? isDlBuffer(offset) : isUlBuffer(offset);
        if (!valid) {
            OSI_LOGE("ipc: %s chain names 0x%x, no %s buffer; not followed", downlink ? "DL" : "UL",
                     unsigned(offset), downlink ? "DL" : "UL");
            return;
        }
        if (steps >= limit) {
            OSI_LOGE("ipc: %s chain longer than %u buffers (loops); not followed", downlink ? "DL" : "UL",
                     unsigned(limit));
            return;
        }
        ps_header *h = header(offset);
        uint32_t poolSize = downlink ? dlBufSize(offset) : ulBufSize(offset);
        if (downlink)
            osiDCacheInvalidate(h, sizeof(ps_header));
        uint32_t size = h->buf_size;
        if (size > poolSize) {
            OSI_LOGW("ipc: %s buffer 0x%x claims %u bytes of %u", downlink ? "DL" : "UL", unsigned(offset),
                     unsigned(size), unsigned(poolSize));
            size = poolSize;
        }
        if (downlink)
            osiDCacheInvalidate(h, size);
        else
            osiDCacheClean(h, size);
        offset = h->next;
    }
}

void walkChains(const void *offsets, uint32_t bytes, bool downlink)
{
    const uint8_t *p = static_cast<const uint8_t *>(offsets);
    for (uint32_t i = 0; i + kPacketUnit <= bytes; i += kPacketUnit) {
        uint32_t offset;
        memcpy(&offset, p + i, sizeof(offset));
        walkChain(offset, downlink);
    }
}

/* ---- free lists ---- */

struct FreeList {
    const char *name;
    uint32_t *entries;
    uint32_t count;
    volatile uint32_t *consumer;
    volatile uint32_t *producer;
    uint32_t first; /* buffers of the list */
    uint32_t last;
    uint32_t bufSize;
};

FreeList ulList(bool small)
{
    md_dev &d = dev();
    ch_buf &ul = d.ch[SMD_CH_PS].ul;
    if (small)
        return {"UL small", ul.net_free_buf_l, d.ul_lit_count, &ul.pctrl->alloc_net_l,  &ul.pctrl->free_net_l,
                d.ul_lit_start, d.ul_lit_end, IPC_UL_LIT_BUF_SIZE};
    return {"UL large", ul.net_free_buf_b, d.ul_big_count, &ul.pctrl->alloc_net, &ul.pctrl->free_net,
            d.ul_big_start, d.ul_big_end, IPC_UL_BIG_BUF_SIZE};
}

FreeList dlList(bool small)
{
    md_dev &d = dev();
    ch_buf &dl = d.ch[SMD_CH_PS].dl;
    if (small)
        return {"DL small", dl.net_free_buf_l, d.dl_lit_count, &dl.pctrl->alloc_net_l, &dl.pctrl->free_net_l,
                d.dl_lit_start, d.dl_lit_end, IPC_DL_LIT_BUF_SIZE};
    return {"DL large", dl.net_free_buf_b, d.dl_big_count, &dl.pctrl->alloc_net, &dl.pctrl->free_net,
            d.dl_big_start, d.dl_big_end, IPC_DL_BIG_BUF_SIZE};
}

bool listIndicesValid(const FreeList &l, uint32_t a, uint32_t f)
{
    if (a < l.count && f < l.count)
        return true;
    OSI_LOGE("ipc: %s list indexes %u/%u outside its %u entries", l.name, unsigned(a), unsigned(f),
             unsigned(l.count));
    return false;
}

/* Buffers the list holds (one entry always stays empty). */
uint32_t listAvailable(uint32_t a, uint32_t f, uint32_t c)
{
    if (a < f)
        return f - a - 1;
    if (f < a)
        return f + c - 1 - a;
    return c - 1;
}

/* Takes one uplink buffer of the list: its offset, or -1 when the list is
 * short or its entry names no buffer of the list (consumed and traced). */
int takeUlBuffer(const FreeList &l)
{
    uint32_t a = *l.consumer;
    uint32_t f = *l.producer;
    if (!listIndicesValid(l, a, f) || listAvailable(a, f, l.count) <= 1)
        return -1;
    osiDCacheInvalidate(&l.entries[a], sizeof(uint32_t));
    uint32_t offset = l.entries[a];
    *l.consumer = (a + 1) % l.count;
    if (!inPool(offset, l.first, l.last, l.bufSize)) {
        OSI_LOGE("ipc: %s list entry %u names 0x%x, no buffer of the list; dropped", l.name, unsigned(a),
                 unsigned(offset));
        return -1;
    }
    ps_header *h = header(offset);
    h->buf_size = l.bufSize;
    h->next = 0;
    osiDCacheClean(h, sizeof(ps_header));
    return int(offset);
}

} // namespace

bool isUlBuffer(uint32_t offset)
{
    md_dev &d = dev();
    return inPool(offset, d.ul_big_start, d.ul_big_end, IPC_UL_BIG_BUF_SIZE) ||
           inPool(offset, d.ul_lit_start, d.ul_lit_end, IPC_UL_LIT_BUF_SIZE);
}

bool isDlBuffer(uint32_t offset)
{
    md_dev &d = dev();
    return inPool(offset, d.dl_big_start, d.dl_big_end, IPC_DL_BIG_BUF_SIZE) ||
           inPool(offset, d.dl_lit_start, d.dl_lit_end, IPC_DL_LIT_BUF_SIZE);
}

/* ---- stream ---- */

int streamRead(smd_ch *ch, void *data, uint32_t count) { return int(ringRead(ch->dl, data, count, 1)); }
int streamWrite(smd_ch *ch, const void *data, uint32_t count) { return int(ringWrite(ch->ul, data, count, 1)); }
int streamReadAvail(smd_ch *ch) { return int(usedBytes(ch->dl)); }
int streamWriteAvail(smd_ch *ch) { return int(freeBytes(ch->ul)); }

/* ---- packet: 4-byte buffer offsets ---- */

int packetRead(smd_ch *ch, void *data, uint32_t count)
{
    uint32_t n = ringRead(ch->dl, data, count * kPacketUnit, kPacketUnit);
    walkChains(data, n, true);
    return int(n);
}

int packetWrite(smd_ch *ch, const void *data, uint32_t count)
{
    uint32_t n = ringWrite(ch->ul, data, count * kPacketUnit, kPacketUnit);
    walkChains(data, n, false);
    return int(n);
}

int packetReadAvail(smd_ch *ch) { return int(usedBytes(ch->dl) / kPacketUnit); }
int packetWriteAvail(smd_ch *ch) { return int(freeBytes(ch->ul) / kPacketUnit); }

int packetAllocBuf(smd_ch *ch, uint32_t size)
{
    (void)ch;
    bool smallFirst = size < IPC_UL_LIT_LIMIT;
    int offset = -1;
    uint32_t state = halHwspinlockAcquire(HAL_SPINLOCK_ID_UL_BUFFERS);
    if (smallFirst) {
        offset = takeUlBuffer(ulList(true));
        if (offset < 0)
            OSI_LOGW("ipc: UL small buffers short for %u bytes, trying large", unsigned(size));
    }
    if (offset < 0)
        offset = takeUlBuffer(ulList(false));
    if (offset < 0) {
        setBits(dev().ch[SMD_CH_PS].ul.pctrl->status, IPC_STATUS_BUF_EXHAUSTED);
        OSI_LOGE("ipc: no UL buffer for %u bytes", unsigned(size));
    }
    halHwspinlockRelease(state, HAL_SPINLOCK_ID_UL_BUFFERS);
    return offset < 0 ? -OSI_ENOMEM : offset;
}

int packetFreeBuf(smd_ch *ch, uint32_t offset)
{
    (void)ch;
    bool large = inPool(offset, dev().dl_big_start, dev().dl_big_end, IPC_DL_BIG_BUF_SIZE);
    bool small = inPool(offset, dev().dl_lit_start, dev().dl_lit_end, IPC_DL_LIT_BUF_SIZE);
    if (!large && !small) {
        OSI_LOGE("ipc: returned offset 0x%x is no DL buffer; ignored", unsigned(offset));
    } else {
        FreeList l = dlList(small);
        uint32_t f = *l.producer;
        uint32_t a = *l.consumer;
        if (!listIndicesValid(l, a, f)) {
            /* nothing written: the entry would land outside the list */
        } else if (f == a) {
            /* Equal indexes: every buffer of the pool is in the list (the
             * modem takes while at least one entry is counted, so it never
             * empties the list that far); this one was returned twice. */
            OSI_LOGE("ipc: %s list full, buffer 0x%x returned twice?; ignored", l.name, unsigned(offset));
        } else {
            l.entries[f] = offset;
            osiDCacheClean(&l.entries[f], sizeof(uint32_t));
            *l.producer = (f + 1) % l.count;
        }
    }
    clearBits(dev().ch[SMD_CH_PS].dl.pctrl->status, IPC_STATUS_BUF_EXHAUSTED);
    return 0;
}

/* ---- queue: 16-byte records ---- */

int queueRead(smd_ch *ch, void *data, uint32_t count)
{
    return int(ringRead(ch->dl, data, count * kQueueUnit, kQueueUnit));
}

int queueWrite(smd_ch *ch, const void *data, uint32_t count)
{
    return int(ringWrite(ch->ul, data, count * kQueueUnit, kQueueUnit));
}

int queueReadAvail(smd_ch *ch) { return int(usedBytes(ch->dl) / kQueueUnit); }
int queueWriteAvail(smd_ch *ch) { return int(freeBytes(ch->ul) / kQueueUnit); }

/* ---- system command: messages with a 16-byte head ---- */

namespace {

uint32_t messageSize(const md_sys_hdr &h) { return kSysHdrSize + alignUp(h.ext_len, 4); }

int syscmdPeek(smd_ch *ch)
{
    md_sys_hdr h;
    if (ringPeek(ch->dl, &h, kSysHdrSize) < kSysHdrSize)
        return -OSI_EAGAIN;
    if (h.magic != MD_SYS_HDR_MAGIC)
        return -OSI_EINVAL;
    return int(messageSize(h));
}

} // namespace

int syscmdRead(smd_ch *ch, void *data, uint32_t count)
{
    if (data == nullptr && count == 0)
        return syscmdPeek(ch);
    if (data == nullptr || count < kSysHdrSize)
        return -OSI_EINVAL;

    /* A message is taken whole or not at all: half a message left in the
     * ring would be read as the next head. */
    md_sys_hdr h;
    if (ringPeek(ch->dl, &h, kSysHdrSize) < kSysHdrSize)
        return 0;
    if (h.magic != MD_SYS_HDR_MAGIC) {
        ringSkip(ch->dl, kSysHdrSize);
        OSI_LOGE("ipc: ch%u message magic 0x%04x; head dropped", unsigned(ch->id), unsigned(h.magic));
        return -OSI_EINVAL;
    }
    uint32_t total = messageSize(h);
    if (total >= ch->dl.fifo_size) {
        ringSkip(ch->dl, kSysHdrSize);
        OSI_LOGE("ipc: ch%u message of %u bytes cannot fit its ring; head dropped", unsigned(ch->id),
                 unsigned(total));
        return -OSI_EINVAL;
    }
    if (usedBytes(ch->dl) < total)
        return 0;
    if (total > count) {
        /* Dropped whole: its extension left behind would be read as a head. */
        ringSkip(ch->dl, total);
        OSI_LOGE("ipc: ch%u message of %u bytes for %u bytes of room; dropped", unsigned(ch->id),
                 unsigned(total), unsigned(count));
        return -OSI_EINVAL;
    }
    return int(ringRead(ch->dl, data, total, 1));
}

int syscmdWrite(smd_ch *ch, const void *data, uint32_t count)
{
    if (count == 0) {
        uint32_t tail = ch->ul.pctrl->tail;
        if (indicesValid(ch->ul, ch->ul.pctrl->head, tail))
            ch->ul.pctrl->head = tail;
        return 0;
    }
    if (int64_t(freeBytes(ch->ul)) - kSysHdrSize < int64_t(count) - kSysHdrSize)
        return -OSI_EBUSY;
    return int(ringWrite(ch->ul, data, count, 1));
}

int syscmdWriteAvail(smd_ch *ch)
{
    uint32_t room = freeBytes(ch->ul);
    return room > kSysHdrSize ? int(room - kSysHdrSize) : 0;
}

} // namespace mdipc
