/* The packet-data path over IPC channel 3 (see drv_ps_path.h). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('P', 'S', 'I', 'P')

#include "drv_ps_path.h"

#include <string.h>

#include "drv_md_ipc.h"
#include "osi_api.h"

struct drvPsChain {
    uint32_t offset;    /* the chain's current head buffer */
    uint32_t remaining; /* buffers left in the chain, counted when it arrived */
    drvPsChain *next;
};

struct drvPsIntf {
    bool opened;
    bool cb_force_needed;
    uint8_t sim_cid;
    drvPsIntfDataArriveCB_t cb;
    void *cb_ctx;
    drvPsChain *chain_head;
    drvPsChain *chain_tail;
};

namespace {

constexpr uint32_t kDlBufferCount = IPC_DL_BIG_COUNT + IPC_DL_LIT_COUNT;

struct PsIpcContext {
    smd_ch *chan;
    uint8_t *sm_base;
    osiWorkQueue_t *work_queue;
    osiWork_t *dl_work;
    uint8_t ul_cache_num;
    uint32_t ul_cache_head_offset;
    ps_header *ul_cache_prev_hdr;
    osiTimer_t *ul_cache_timer;
    uint32_t ul_elapsed; /* osiUpHWTick32() at the last flush */
    drvPsIntf_t intf[DRV_PS_INTF_COUNT];
    drvPsChain *free_chain_list;
    drvPsChain heads[DRV_PS_CHAIN_NODES];
    drvPsPathStats_t stats;
};

PsIpcContext gPsIpcCtx;

ps_header *headerAt(uint32_t offset) { return reinterpret_cast<ps_header *>(gPsIpcCtx.sm_base + offset); }

/* The index of a downlink buffer in the pool (big ones first), or -1. */
int dlBufferIndex(uint32_t offset)
{
    if (!ipc_dl_ps_buf_valid(offset))
        return -1;
    if (offset >= g_mdev.dl_big_start && offset <= g_mdev.dl_big_end)
        return int((offset - g_mdev.dl_big_start) / IPC_DL_BIG_BUF_SIZE);
    return int(IPC_DL_BIG_COUNT + (offset - g_mdev.dl_lit_start) / IPC_DL_LIT_BUF_SIZE);
}

uint32_t dlBufferSize(uint32_t offset)
{
    return offset >= g_mdev.dl_big_start && offset <= g_mdev.dl_big_end ? IPC_DL_BIG_BUF_SIZE : IPC_DL_LIT_BUF_SIZE;
}

/* Whether the packet of a downlink buffer lies inside the buffer. */
bool dlPacketSound(uint32_t offset)
{
    const ps_header *h = headerAt(offset);
    const uint32_t size = dlBufferSize(offset);
    const uint32_t off = h->data_off, len = h->len;
    return off >= sizeof(ps_header) && off <= size && len <= size - off;
}

/* Counts the buffers of a chain the modem wrote: 0 when any link is no
 * downlink buffer or comes back to a buffer already in the chain, or when a
 * buffer holds a packet that overruns it. `linked` counts the buffers
 * reachable through sound links from the head: they are the modem's to get
 * back whatever their packets hold. */
uint32_t checkChain(uint32_t head, uint32_t *linked)
{
    uint32_t seen[(kDlBufferCount + 31) / 32] = {};
    bool packetsSound = true;
    bool linksSound = true;
    *linked = 0;
    for (uint32_t off = head; off != 0; off = headerAt(off)->next) {
        const int idx = dlBufferIndex(off);
        if (idx < 0 || (seen[idx / 32] & (1u << (idx % 32))) != 0) {
            linksSound = false;
            break;
        }
        seen[idx / 32] |= 1u << (idx % 32);
        ++*linked;
        packetsSound = packetsSound && dlPacketSound(off);
    }
    return linksSound && packetsSound ? *linked : 0;
}

/* Gives `count` buffers of a chain back to the modem, from `head` on. */
void releaseBuffers(uint32_t head, uint32_t count)
{
    uint32_t off = head;
    for (uint32_t i = 0; i < count && ipc_dl_ps_buf_valid(off); i++) {
        const uint32_t next = headerAt(off)->next;
        ipc_free_dl_ps_buf(gPsIpcCtx.chan, off);
        off = next;
    }
}

drvPsChain *takeNode()
{
    drvPsChain *n = gPsIpcCtx.free_chain_list;
    if (n != nullptr)
        gPsIpcCtx.free_chain_list = n->next;
    return n;
}

void putNode(drvPsChain *n)
{
    n->next = gPsIpcCtx.free_chain_list;
    gPsIpcCtx.free_chain_list = n;
}

void emptyQueue(drvPsIntf_t *intf)
{
    while (drvPsChain *n = intf->chain_head) {
        intf->chain_head = n->next;
        releaseBuffers(n->offset, n->remaining);
        putNode(n);
    }
    intf->chain_tail = nullptr;
}

drvPsIntf_t *intfOf(uint8_t sim, uint8_t cid) { return &gPsIpcCtx.intf[sim * DRV_PS_CID_MAX + cid - 1]; }

/* ---- uplink batch ---- */

void batchEmpty()
{
    gPsIpcCtx.ul_cache_num = 0;
    gPsIpcCtx.ul_cache_head_offset = 0;
    gPsIpcCtx.ul_cache_prev_hdr = nullptr;
}

/* Hands the open batch to the modem (critical section held). False when the
 * ring cannot take it: the batch then stays and the timer tries again. */
bool flushBatch()
{
    if (gPsIpcCtx.ul_cache_num == 0)
        return true;
    const uint32_t head = gPsIpcCtx.ul_cache_head_offset;
    if (ipc_ch_write(gPsIpcCtx.chan, &head, 1) != int(sizeof(head))) {
        OSI_LOGW("ps ul chain 0x%x not taken by the modem (%u packets)", unsigned(head), gPsIpcCtx.ul_cache_num);
        osiTimerStart(gPsIpcCtx.ul_cache_timer, DRV_PS_UL_FLUSH_TIMER_MS);
        return false;
    }
    gPsIpcCtx.stats.ul_chains++;
    batchEmpty();
    gPsIpcCtx.ul_elapsed = osiUpHWTick32();
    return true;
}

/* More than DRV_PS_UL_FLUSH_US since the last flush: the low word of the
 * counter is one register read (the difference holds across its wrap). */
bool flushAgeReached()
{
    return osiUpHWTick32() - gPsIpcCtx.ul_elapsed > uint32_t(DRV_PS_UL_FLUSH_US * OSI_HWTICK_PER_US);
}

void prvUplinkCacheTimeout(void *)
{
    const uint32_t cs = osiEnterCritical();
    flushBatch();
    osiExitCritical(cs);
}

/* ---- downlink ---- */

void prvNotify(void *, uint32_t)
{
    ipc_disable_ch_irq(gPsIpcCtx.chan);
    osiWorkEnqueue(gPsIpcCtx.dl_work, gPsIpcCtx.work_queue);
}

/* Queues one chain the modem wrote (critical section held); true when the
 * owner must be called. */
bool acceptChain(uint32_t head)
{
    if (!ipc_dl_ps_buf_valid(head)) {
        OSI_LOGE("ps dl chain at bad offset 0x%x ignored", unsigned(head));
        gPsIpcCtx.stats.dl_dropped_chains++;
        return false;
    }
    const ps_header *h = headerAt(head);
    const uint8_t sim = h->simid, cid = h->cid;
    const unsigned len = h->len;
    uint32_t sound = 0;
    const uint32_t count = checkChain(head, &sound);
    drvPsIntf_t *intf = sim < DRV_PS_SIM_COUNT && cid >= 1 && cid <= DRV_PS_CID_MAX ? intfOf(sim, cid) : nullptr;
    drvPsChain *node = count != 0 && intf != nullptr && intf->opened ? takeNode() : nullptr;
    if (node == nullptr) {
        OSI_LOGW("ps dl chain dropped: offset 0x%x sim %u cid %u len %u%s", unsigned(head), sim, cid, len,
                 count == 0 ? " (bad chain)" : "");
        releaseBuffers(head, sound);
        gPsIpcCtx.stats.dl_dropped_chains++;
        return false;
    }
    bool call = intf->chain_head == nullptr || intf->cb_force_needed;
    intf->cb_force_needed = false;
    node->offset = head;
    node->remaining = count;
    node->next = nullptr;
    if (intf->chain_tail != nullptr)
        intf->chain_tail->next = node;
    else
        intf->chain_head = node;
    intf->chain_tail = node;
    return call;
}

void prvDownlinkProcess(void *)
{
    bool callNeeded[DRV_PS_INTF_COUNT] = {};
    uint32_t cs = osiEnterCritical();
    for (;;) {
        if (ipc_ch_read_avail(gPsIpcCtx.chan) <= 0) {
            ipc_enable_ch_irq(gPsIpcCtx.chan);
            if (ipc_ch_read_avail(gPsIpcCtx.chan) <= 0)
                break;
        }
        uint32_t head = 0;
        if (ipc_ch_read(gPsIpcCtx.chan, &head, 1) != int(sizeof(head)))
            break;
        const ps_header *h = ipc_dl_ps_buf_valid(head) ? headerAt(head) : nullptr;
        if (acceptChain(head) && h != nullptr)
            callNeeded[h->simid * DRV_PS_CID_MAX + h->cid - 1] = true;
    }
    osiExitCritical(cs);
    for (unsigned i = 0; i < DRV_PS_INTF_COUNT; i++) {
        drvPsIntf_t *intf = &gPsIpcCtx.intf[i];
        if (callNeeded[i] && intf->cb != nullptr)
            intf->cb(intf->cb_ctx, intf);
    }
}

} // namespace

extern "C" {

void drvPsPathInit(void)
{
    PsIpcContext &c = gPsIpcCtx;
    c.free_chain_list = nullptr;
    for (unsigned i = 0; i < DRV_PS_CHAIN_NODES; i++)
        putNode(&c.heads[i]);
    for (unsigned i = 0; i < DRV_PS_INTF_COUNT; i++) {
        drvPsIntf_t &intf = c.intf[i];
        intf = drvPsIntf_t{};
        intf.sim_cid = uint8_t((i / DRV_PS_CID_MAX) << 4 | (i % DRV_PS_CID_MAX + 1));
    }
    if (ipc_ch_open(SMD_CH_PS, &c.chan, &c, prvNotify) != 0) {
        OSI_LOGE("ps path: channel 3 does not open");
        osiPanic();
    }
    c.sm_base = g_mdev.sm_base;
    c.work_queue = osiWorkQueueCreate("psipc", 1, 40, 2048);
    c.dl_work = osiWorkCreate(prvDownlinkProcess, nullptr, &c);
    c.ul_elapsed = osiUpHWTick32();
    batchEmpty();
    c.ul_cache_timer = osiTimerCreate(nullptr, prvUplinkCacheTimeout, &c);
    c.stats = drvPsPathStats_t{};
    ipc_ch_set_event_mask(c.chan, IPC_EVENT_READ_AVAIL);
}

drvPsIntf_t *drvPsIntfOpen(uint8_t sim, uint8_t cid, drvPsIntfDataArriveCB_t cb, void *cb_ctx)
{
    if (sim >= DRV_PS_SIM_COUNT || cid < 1 || cid > DRV_PS_CID_MAX) {
        OSI_LOGE("ps intf open: bad sim %u cid %u", sim, cid);
        return nullptr;
    }
    const uint32_t cs = osiEnterCritical();
    drvPsIntf_t *intf = intfOf(sim, cid);
    if (intf->opened) {
        osiExitCritical(cs);
        OSI_LOGE("ps intf open: sim %u cid %u already open", sim, cid);
        return nullptr;
    }
    emptyQueue(intf);
    intf->opened = true;
    intf->cb_force_needed = true;
    intf->cb = cb;
    intf->cb_ctx = cb_ctx;
    osiExitCritical(cs);
    return intf;
}

void drvPsIntfClose(drvPsIntf_t *intf)
{
    if (intf == nullptr)
        return;
    const uint32_t cs = osiEnterCritical();
    if (!intf->opened) {
        osiExitCritical(cs);
        OSI_LOGW("ps intf close: 0x%02x is not open", intf->sim_cid);
        return;
    }
    emptyQueue(intf);
    intf->opened = false;
    osiExitCritical(cs);
}

drvPsIntfDataArriveCB_t drvPsIntfSetDataArriveCB(drvPsIntf_t *intf, drvPsIntfDataArriveCB_t cb)
{
    if (intf == nullptr)
        return nullptr;
    const uint32_t cs = osiEnterCritical();
    drvPsIntfDataArriveCB_t old = intf->cb;
    intf->cb = cb;
    intf->cb_force_needed = true;
    osiExitCritical(cs);
    return old;
}

/* Moves a queue past the buffer at its head (critical section held). */
static void advanceQueue(drvPsIntf_t *intf, drvPsChain *node, uint32_t next)
{
    if (--node->remaining != 0 && next != 0) {
        node->offset = next;
        return;
    }
    intf->chain_head = node->next;
    if (intf->chain_head == nullptr)
        intf->chain_tail = nullptr;
    putNode(node);
}

int drvPsIntfRead(drvPsIntf_t *intf, void *data, int size)
{
    if (intf == nullptr || data == nullptr)
        return -1;
    const uint32_t cs = osiEnterCritical();
    if (!intf->opened) {
        osiExitCritical(cs);
        return -1;
    }
    for (;;) {
        drvPsChain *node = intf->chain_head;
        if (node == nullptr) {
            osiExitCritical(cs);
            return 0;
        }
        const uint32_t off = node->offset;
        if (!ipc_dl_ps_buf_valid(off) || !dlPacketSound(off)) {
            /* The modem rewrote a buffer it had handed over: the rest of
             * the chain cannot be trusted and stays with the modem. */
            OSI_LOGE("ps dl buffer 0x%x changed under the reader", unsigned(off));
            intf->chain_head = node->next;
            if (intf->chain_head == nullptr)
                intf->chain_tail = nullptr;
            putNode(node);
            gPsIpcCtx.stats.dl_dropped_chains++;
            continue;
        }
        const ps_header *h = headerAt(off);
        const int len = h->len;
        const uint32_t next = h->next;
        if (len == 0) {
            /* An empty unit carries nothing; 0 would tell the owner that
             * the queue is empty and strand the packets behind it. */
            ipc_free_dl_ps_buf(gPsIpcCtx.chan, off);
            advanceQueue(intf, node, next);
            continue;
        }
        if (size < len) {
            osiExitCritical(cs);
            return -1;
        }
        memcpy(data, gPsIpcCtx.sm_base + off + h->data_off, size_t(len));
        ipc_free_dl_ps_buf(gPsIpcCtx.chan, off);
        advanceQueue(intf, node, next);
        gPsIpcCtx.stats.dl_packets++;
        osiExitCritical(cs);
        return len;
    }
}

int drvPsIntfWrite(drvPsIntf_t *intf, const void *data, int size, uint8_t rai, uint32_t app_sn)
{
    (void)app_sn;
    if (size == 0)
        return 0;
    if (data == nullptr || size < 0 || size > DRV_PS_UL_MAX_SIZE || intf == nullptr)
        return -1;
    const uint32_t cs = osiEnterCritical();
    if (!intf->opened) {
        osiExitCritical(cs);
        return -1;
    }
    PsIpcContext &c = gPsIpcCtx;
    if (c.ul_cache_num >= DRV_PS_UL_BATCH_LIMIT) {
        /* The modem has not taken the batch for a while: refuse rather
         * than let the count wrap. */
        c.stats.ul_failed++;
        osiExitCritical(cs);
        return -1;
    }
    const int off = ipc_alloc_ul_ps_buf(c.chan, uint32_t(size));
    if (off <= 0) {
        c.stats.ul_failed++;
        osiExitCritical(cs);
        OSI_LOGW("ps ul: no buffer for %d bytes", size);
        return -1;
    }
    ps_header *h = headerAt(uint32_t(off));
    memcpy(c.sm_base + off + IPC_PS_DATA_OFFSET, data, size_t(size));
    h->simid = uint8_t(intf->sim_cid >> 4);
    h->cid = uint8_t(intf->sim_cid & 0x0F);
    h->len = uint16_t(size);
    h->data_off = IPC_PS_DATA_OFFSET;
    h->rai = rai;
    h->next = 0;
    if (c.ul_cache_num == 0)
        c.ul_cache_head_offset = uint32_t(off);
    else
        c.ul_cache_prev_hdr->next = uint32_t(off);
    c.ul_cache_prev_hdr = h;
    c.ul_cache_num++;
    c.stats.ul_packets++;
    if (c.ul_cache_num >= DRV_PS_UL_BATCH_MAX || flushAgeReached()) {
        if (flushBatch())
            osiTimerStop(c.ul_cache_timer);
    } else if (c.ul_cache_num == 1) {
        osiTimerStart(c.ul_cache_timer, DRV_PS_UL_FLUSH_TIMER_MS);
    }
    osiExitCritical(cs);
    return size;
}

uint8_t drvPsIntfSimCid(const drvPsIntf_t *intf) { return intf != nullptr ? intf->sim_cid : 0; }
bool drvPsIntfIsOpen(const drvPsIntf_t *intf) { return intf != nullptr && intf->opened; }

void drvPsPathGetStats(drvPsPathStats_t *stats)
{
    const uint32_t cs = osiEnterCritical();
    *stats = gPsIpcCtx.stats;
    osiExitCritical(cs);
}

} // extern "C"
