/* The modem IPC layer: layout of the shared region, channels, the mailbox
 * words and interrupts. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('M', 'I', 'P', 'C')
#include <string.h>

#include "hal_blue_screen.h"
#include "hal_cache.h"
#include "hal_chip.h"
#include "hal_mailbox.h"
#include "hal_mmu.h"
#include "hal_shmem.h"
#include "md_ipc_priv.h"
#include "osi_api.h"
#include "osi_errno.h"

// Builds the modem's shared region at power-on, then passes data and interrupts between the two
// processors through one device record, which `ipcInit` fills in and almost every function here
// uses. A write waits until the modem listens, calls the channel kind's own routine through a slot
// in the channel record, and raises the channel's interrupt. In the other direction `drvMdIpcISR`
// takes one snapshot of the pending bits and passes each to its handler or to the channel's notify
// callback. `ipcInit` must come before `ipc_ch_open`, which otherwise fails, while handlers may be
// registered at any time.
md_dev g_mdev;
// Filled by `ipc_show_cp_assert` from the shared region; it stays 0 until that has run.
uint32_t g_CpMdVersion;

namespace mdipc {

namespace {

md_dev &dev() { return g_mdev; }
hal::MailboxIntGroup &apIrq() { return hal::mailbox().group[HAL_MAILBOX_GROUP_AP]; }
hal::MailboxIntGroup &cpIrq() { return hal::mailbox().group[HAL_MAILBOX_GROUP_CP]; }

/* ---- layout ---- */

struct RingPlace {
    // `unit` is the size in bytes of one element, so the packet ring holds 2048 / 4 = 512 offsets
    // and the queue ring 128 / 16 = 8 records. Type 0 marks an entry without rings.
    uint32_t type;
    uint32_t ulOffset;
    uint32_t dlOffset;
    uint32_t size;
    uint32_t unit;
};

// Indexed directly by channel id, so the rows must keep the order of `smd_ch_id`; row 0 only fills
// the place of the id that no channel has.
constexpr RingPlace kRings[SMD_CH_MAX] = {
    {0, 0, 0, 0, 1},
    {SMD_CH_TYPE_STREAM, IPC_AT_UL_OFFSET, IPC_AT_DL_OFFSET, IPC_AT_RING_SIZE, 1},
    {SMD_CH_TYPE_STREAM, IPC_AT2_UL_OFFSET, IPC_AT2_DL_OFFSET, IPC_AT2_RING_SIZE, 1},
    {SMD_CH_TYPE_PACKET, IPC_PS_UL_OFFSET, IPC_PS_DL_OFFSET, IPC_PS_RING_SIZE, 4},
    {SMD_CH_TYPE_QUEUE, IPC_CTRL_UL_RING_OFFSET, IPC_CTRL_DL_RING_OFFSET, IPC_CTRL_RING_SIZE, 16},
    {SMD_CH_TYPE_SYSCMD, IPC_AUD_UL_OFFSET, IPC_AUD_DL_OFFSET, IPC_AUD_RING_SIZE, 1},
};

// The test for 0 is needed because 0 & (0 - 1) is also 0. The ring sizes must pass since
// `fifo_mask` is size - 1, which wraps an index correctly only for a power of two.
constexpr bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
static_assert(isPowerOfTwo(IPC_AT_RING_SIZE) && isPowerOfTwo(IPC_AT2_RING_SIZE) && isPowerOfTwo(IPC_PS_RING_SIZE) &&
                  isPowerOfTwo(IPC_CTRL_RING_SIZE) && isPowerOfTwo(IPC_AUD_RING_SIZE),
              "ring sizes are powers of two");

// Needs `sram_sm_base`, which `ipcInit` sets before it calls `setupChannels`.
ch_buf_ctrl *controlBlock(uint32_t offset) { return reinterpret_cast<ch_buf_ctrl *>(dev().sram_sm_base + offset); }

// Only addresses and sizes are derived here; the indices themselves live in the shared control
// block and start at 0 from the memset in `ipcInit`. For a ring of 1024 bytes the mask is 0x3FF,
// so byte index 1030 wraps to 6.
void setupDirection(smd_ch &ch, ch_buf &b, uint32_t ringOffset, uint32_t ctrlOffset, const RingPlace &place)
{
    b.pctrl = controlBlock(ctrlOffset);
    b.pfifo = dev().sm_base + ringOffset;
    b.fifo_size = place.size;
    b.fifo_mask = place.size - 1;
    b.queue_len = place.size / place.unit;
    b.pch = &ch;
}

// Chooses the routines by channel kind. Slots a kind does not have stay null, and the public
// functions rely on that: a null `read` makes `usable` refuse the record, and a null
// `alloc_ul_psbuf` or `free_dl_psbuf` turns packet-buffer calls on other channels into -19.
void setSlots(smd_ch &ch)
{
    switch (ch.type) {
    case SMD_CH_TYPE_STREAM:
        ch.read = streamRead;
        ch.write = streamWrite;
        ch.read_avail = streamReadAvail;
        ch.write_avail = streamWriteAvail;
        break;
    case SMD_CH_TYPE_PACKET:
        ch.read = packetRead;
        ch.write = packetWrite;
        ch.read_avail = packetReadAvail;
        ch.write_avail = packetWriteAvail;
        ch.alloc_ul_psbuf = packetAllocBuf;
        ch.free_dl_psbuf = packetFreeBuf;
        break;
    case SMD_CH_TYPE_QUEUE:
        ch.read = queueRead;
        ch.write = queueWrite;
        ch.read_avail = queueReadAvail;
        ch.write_avail = queueWriteAvail;
        break;
    case SMD_CH_TYPE_SYSCMD:
        ch.read = syscmdRead;
        ch.write = syscmdWrite;
        // Incoming messages are counted in bytes like a stream, so the stream routine serves here;
        // writing has its own count.
        ch.read_avail = streamReadAvail;
        ch.write_avail = syscmdWriteAvail;
        break;
    default:
        break;
    }
}

// Turns a region offset into a pointer for this side. The entries stored in a list are themselves
// offsets, not pointers, as the modem reads them too.
uint32_t *listAt(uint32_t offset) { return reinterpret_cast<uint32_t *>(dev().sm_base + offset); }

// Needs the region base and the list offsets, so it runs after `findRegion` and `applyLayout`.
void setupChannels()
{
    md_dev &d = dev();
    for (uint32_t id = 0; id < SMD_CH_MAX; id++) {
        smd_ch &ch = d.ch[id];
        ch.id = id;
        ch.pmd = &d;
        ch.type = kRings[id].type;
        ch.event_mask = IPC_EVENT_READ_AVAIL | IPC_EVENT_WRITE_AVAIL;
        // Id 0 must stop here: `IPC_CTRL_UL_OFFSET(0)` would compute 0 - 1 in unsigned arithmetic
        // and give an offset far outside the control area.
        if (id == 0)
            continue; /* a record without rings */
        // The blocks alternate UL, DL per channel: channel 3 has its UL block at 2 * 2 * 44 = 176
        // and its DL block at 220.
        setupDirection(ch, ch.ul, kRings[id].ulOffset, IPC_CTRL_UL_OFFSET(id), kRings[id]);
        setupDirection(ch, ch.dl, kRings[id].dlOffset, IPC_CTRL_DL_OFFSET(id), kRings[id]);
        setSlots(ch);
    }
    // Only the packet channel owns free lists. The voice lists exist for the downlink alone, so
    // the uplink's `vol_` pointers stay null.
    smd_ch &ps = d.ch[SMD_CH_PS];
    ps.ul.net_free_buf_b = listAt(d.ul_big_list_off);
    ps.ul.net_free_buf_l = listAt(d.ul_lit_list_off);
    ps.dl.net_free_buf_b = listAt(d.dl_big_list_off);
    ps.dl.net_free_buf_l = listAt(d.dl_lit_list_off);
    ps.dl.vol_free_buf_b = listAt(d.dl_big_vol_list_off);
    ps.dl.vol_free_buf_l = listAt(d.dl_lit_vol_list_off);
}

// Copies the computed offsets into the device record. The counts must be set already, because the
// end offsets are derived from them.
void applyLayout(const PoolLayout &l)
{
    md_dev &d = dev();
    d.ul_big_list_off = l.ulBigList;
    d.ul_lit_list_off = l.ulLitList;
    d.dl_big_list_off = l.dlBigList;
    d.dl_lit_list_off = l.dlLitList;
    d.dl_big_vol_list_off = l.dlBigVolList;
    d.dl_lit_vol_list_off = l.dlLitVolList;
    d.buf_area_off = l.bufArea;
    d.ul_big_start = l.ulBigStart;
    // The end offset is the start of the last buffer, not the byte after it. With 316 buffers of
    // 1568 bytes it is the start plus 315 * 1568 = 493920, so a range check against it must
    // include the end.
    d.ul_big_end = l.ulBigStart + (d.ul_big_count - 1) * IPC_UL_BIG_BUF_SIZE;
    d.ul_lit_start = l.ulLitStart;
    d.ul_lit_end = l.ulLitStart + (d.ul_lit_count - 1) * IPC_UL_LIT_BUF_SIZE;
    d.dl_big_start = l.dlBigStart;
    d.dl_big_end = l.dlBigStart + (d.dl_big_count - 1) * IPC_DL_BIG_BUF_SIZE;
    d.dl_lit_start = l.dlLitStart;
    d.dl_lit_end = l.dlLitStart + (d.dl_lit_count - 1) * IPC_DL_LIT_BUF_SIZE;
    d.pool_end_off = l.poolEnd;
    d.sbc_buf_off = l.sbcBuf;
    d.ims_deltanv_off = l.imsDeltaNv;
    d.ims_nv_info_off = l.imsNvInfo;
}

// Writes one offset per buffer, so the list starts out naming the whole pool: with 160-byte
// buffers the entries are first, first + 160, first + 320 and so on.
void fillList(uint32_t *list, uint32_t first, uint32_t count, uint32_t size)
{
    for (uint32_t i = 0; i < count; i++)
        list[i] = first + i * size;
}

// Sets just the `flag` field of each header; the other fields keep the zeros from the memset.
void markUlBuffers(uint32_t first, uint32_t count, uint32_t size)
{
    for (uint32_t i = 0; i < count; i++)
        reinterpret_cast<ps_header *>(dev().sm_base + first + i * size)->flag = IPC_UL_BUF_FLAG;
}

// Must follow the memset in `ipcInit`, which would wipe these entries, and come before the cache
// clean that makes them visible to the modem. The two downlink voice lists get no entries and stay
// zero.
void setupPool()
{
    md_dev &d = dev();
    markUlBuffers(d.ul_big_start, d.ul_big_count, IPC_UL_BIG_BUF_SIZE);
    markUlBuffers(d.ul_lit_start, d.ul_lit_count, IPC_UL_LIT_BUF_SIZE);
    fillList(listAt(d.ul_big_list_off), d.ul_big_start, d.ul_big_count, IPC_UL_BIG_BUF_SIZE);
    fillList(listAt(d.ul_lit_list_off), d.ul_lit_start, d.ul_lit_count, IPC_UL_LIT_BUF_SIZE);
    fillList(listAt(d.dl_big_list_off), d.dl_big_start, d.dl_big_count, IPC_DL_BIG_BUF_SIZE);
    fillList(listAt(d.dl_lit_list_off), d.dl_lit_start, d.dl_lit_count, IPC_DL_LIT_BUF_SIZE);
}

/* The region from the shared-memory list, or the fixed place of this build. */
void findRegion()
{
    md_dev &d = dev();
    const halShmemRegion_t *r = halShmemGetRegion(HAL_SHMEM_REGION_IPC);
    if (r != nullptr) {
        d.sm_base = reinterpret_cast<uint8_t *>(uintptr_t(r->address));
        d.sm_len = r->size;
    } else {
        d.sm_base = reinterpret_cast<uint8_t *>(uintptr_t(IPC_SM_DEFAULT_ADDRESS));
        d.sm_len = IPC_SM_DEFAULT_SIZE;
        OSI_LOGI("ipc: no region %s in the list, using 0x%08x size 0x%x", HAL_SHMEM_REGION_IPC,
                 unsigned(IPC_SM_DEFAULT_ADDRESS), unsigned(IPC_SM_DEFAULT_SIZE));
    }
}

/* The pool must lie inside the region, or building it would write past the
 * region's end; the modem's own items at the end only need the traced
 * check the modem relies on. */
bool regionHoldsLayout()
{
    md_dev &d = dev();
    // The second condition protects the subtraction of 296 below and in `ipcInit`: with a shorter
    // region the unsigned result would wrap to a huge offset.
    if (d.sm_len < d.pool_end_off || d.sm_len < IPC_MD_VERSION_FROM_END) {
        OSI_LOGE("ipc: region %s of 0x%x bytes cannot hold the pool (0x%x bytes); IPC not started",
                 HAL_SHMEM_REGION_IPC, unsigned(d.sm_len), unsigned(d.pool_end_off));
        return false;
    }
    // This case is only traced and start-up goes on, since building the pool does not touch the
    // modem's items at the end.
    if (d.sm_len - IPC_MD_VERSION_FROM_END < d.ims_nv_info_off)
        OSI_LOGE("ipc: region %s of 0x%x bytes too small: version word at 0x%x below IMS NV info at 0x%x",
                 HAL_SHMEM_REGION_IPC, unsigned(d.sm_len), unsigned(d.sm_len - IPC_MD_VERSION_FROM_END),
                 unsigned(d.ims_nv_info_off));
    return true;
}

// Called after the region has been built and cleaned from the cache, so a modem that acts on these
// words finds finished lists behind them.
void tellModemLayout()
{
    md_dev &d = dev();
    hal::mailWord(IPC_MAIL_UL_BIG_COUNT) = d.ul_big_count;
    hal::mailWord(IPC_MAIL_UL_LIT_COUNT) = d.ul_lit_count;
    hal::mailWord(IPC_MAIL_DL_BIG_COUNT) = d.dl_big_count;
    hal::mailWord(IPC_MAIL_DL_LIT_COUNT) = d.dl_lit_count;
    hal::mailWord(IPC_MAIL_VERSION_OFF) = d.md_version_off;
    hal::mailWord(IPC_MAIL_EXEC_CAUSE_OFF) = d.md_exec_cause_off;
}

/* ---- interrupt handling ---- */

void defaultNotify(void *priv, uint32_t event)
{
    OSI_LOGI("ipc: notify %p event %u without a receiver", priv, unsigned(event));
}

// Follows the modem's state for power-saving sleep. When it is ready, the wake lock taken by
// `raiseModemIrq` is given up; otherwise the lock is taken again so that this processor stays
// awake. The sleep state and the lock change together inside the critical section.
void handlePsm()
{
    uint32_t critical = osiEnterCritical();
    uint32_t ready = hal::cpPsmWords().ready;
    if (ready == HAL_CP_PSM_READY_VALUE) {
        uint32_t sleep = hal::cpPsmWords().sleep;
        // The word counts in units of 10 ms, so 500 means 5000 ms; 0 means no limit. Widening to
        // 64 bits before the multiplication keeps large values from overflowing.
        int64_t sleepMs = sleep == 0 ? INT64_MAX : int64_t(sleep) * 10;
        osiSetPsmSleepReady(osiUpTime(), sleepMs);
        osiPmWakeUnlock(dev().pm_source);
    } else {
        osiSetPsmSleepNotReady();
        OSI_LOGI("ipc: modem not ready for PSM (0x%x)", unsigned(ready));
        osiPmWakeLock(dev().pm_source);
    }
    osiExitCritical(critical);
}

// Runs the registered handler first, then traces the modem's text and stops this processor too.
// The bit is cleared here because `handleBit` would do so only after a return from `osiPanic`.
void handleModemAssert()
{
    if (dev().exec_handler != nullptr)
        dev().exec_handler();
    apIrq().intcr = IPC_IRQ_CP_ASSERT;
    ipc_show_cp_assert();
    osiPanic();
}

// A channel that was never opened has no callback and is passed over, though its bit has been
// cleared already.
void notifyChannel(uint32_t id)
{
    smd_ch &ch = dev().ch[id];
    if (ch.notify == nullptr)
        return;
    uint32_t event = 0;
    if (id == SMD_CH_AT || id == SMD_CH_AT2) {
        // The comparison with 0 also filters out the negative error codes. An event masked out by
        // `event_mask` still leads to a call, with `event` 0.
        if (ipc_ch_read_avail(&ch) > 0)
            event |= ch.event_mask & IPC_EVENT_READ_AVAIL;
        if (ipc_ch_write_avail(&ch) > 0)
            event |= ch.event_mask & IPC_EVENT_WRITE_AVAIL;
    }
    ch.notify(ch.priv, event);
}

/* A channel bit is cleared before its receiver looks at the ring: data the
 * modem adds meanwhile raises the bit again instead of being missed. */
void handleChannels(uint32_t status)
{
    uint32_t bits = status & IPC_IRQ_CHANNELS_MASK;
    if (bits == 0)
        return;
    apIrq().intcr = bits;
    for (uint32_t id = SMD_CH_AT; id < SMD_CH_MAX; id++) {
        if (bits & IPC_IRQ_CHANNEL(id))
            notifyChannel(id);
    }
}

void readMailWords(uint32_t first, uint32_t count, uint32_t *out)
{
    for (uint32_t i = 0; i < count; i++)
        out[i] = hal::mailWord(first + i);
}

// If both bits are pending in one snapshot the withdrawal wins: the words are stored but
// `addr_valid` ends as 0. The bits are cleared only after the words have been read.
void handleAddressReport(uint32_t status)
{
    md_dev &d = dev();
    if (status & IPC_IRQ_ADDR_REPORT) {
        readMailWords(IPC_MAIL_ADDR_REPORT_FIRST, IPC_MAIL_ADDR_REPORT_COUNT, d.addr_report);
        d.addr_valid = 1;
    }
    if (status & IPC_IRQ_ADDR_WITHDRAW)
        d.addr_valid = 0;
    apIrq().intcr = status & (IPC_IRQ_ADDR_REPORT | IPC_IRQ_ADDR_WITHDRAW);
}

// The word is read before the bit is cleared, so it belongs to this request. Clearing comes before
// `osiShutdown`, whose return is not counted on. Any word other than the two known ones is traced
// and has no effect.
void handleShutdownRequest()
{
    uint32_t word = hal::mailWord(IPC_MAIL_SHUTDOWN);
    apIrq().intcr = IPC_IRQ_SHUTDOWN;
    if (word == IPC_SHUTDOWN_WORD_RESET) {
        OSI_LOGI("ipc: modem asks for a reset");
        osiShutdown(OSI_SHUTDOWN_RESET);
    } else if (word == IPC_SHUTDOWN_WORD_POWER_OFF) {
        OSI_LOGI("ipc: modem asks for power-off");
        osiShutdown(OSI_SHUTDOWN_POWER_OFF);
    } else {
        OSI_LOGW("ipc: shutdown word 0x%08x ignored", unsigned(word));
    }
}

void handleRfParam()
{
    uint32_t words[IPC_MAIL_RF_PARAM_COUNT];
    readMailWords(IPC_MAIL_RF_PARAM_FIRST, IPC_MAIL_RF_PARAM_COUNT, words);
    if (dev().cprf_handler != nullptr)
        dev().cprf_handler(dev().cprf_param, words);
}

/* Handles one bit (when set) and clears it afterwards. */
template <typename F>
void handleBit(uint32_t status, uint32_t bit, F handle)
{
    if ((status & bit) == 0)
        return;
    handle();
    apIrq().intcr = bit;
}

} // namespace

// Mail words or ring data meant for the modem must be in place before this call. Taking the wake
// lock keeps this processor awake after it has given the modem work; `handlePsm` releases it once
// the modem reports itself ready for sleep.
void raiseModemIrq(uint32_t bits)
{
    cpIrq().intstr = bits;
    osiPmWakeLock(dev().pm_source);
}

} // namespace mdipc

using namespace mdipc;

extern "C" void drvMdIpcISR(void *ctx)
{
    (void)ctx;
    md_dev &d = g_mdev;
    // Read once. A bit that rises later is not in the snapshot and stays pending for the next
    // interrupt, unless a handler clears that same bit.
    uint32_t status = apIrq().intsr;
    handleBit(status, IPC_IRQ_PSM, handlePsm);
    handleBit(status, IPC_IRQ_CP_ASSERT, handleModemAssert);
    if (status & (IPC_IRQ_ADDR_REPORT | IPC_IRQ_ADDR_WITHDRAW))
        handleAddressReport(status);
    handleChannels(status);
    // The mask is cut down to the bits actually pending, so with status 0x200 only bit 9 is
    // cleared and a bit 8 arriving meanwhile survives. The handler runs once even if both are set.
    handleBit(status, IPC_IRQ_CP_TRACE_MASK & status, [&] {
        if (d.trace_handler != nullptr)
            d.trace_handler(hal::mailWord(IPC_MAIL_CP_TRACE), d.trace_param);
    });
    handleBit(status, IPC_IRQ_MOS, [&] {
        if (d.mos_handler != nullptr)
            d.mos_handler(d.mos_param);
    });
    handleBit(status, IPC_IRQ_AUDIO, [&] {
        if (d.audio_handler != nullptr)
            d.audio_handler();
    });
    handleBit(status, IPC_IRQ_RF_PARAM, handleRfParam);
    if (status & IPC_IRQ_SHUTDOWN)
        handleShutdownRequest();
    handleBit(status, IPC_IRQ_BT_LOG, [&] {
        if (d.bt_log_handler != nullptr)
            d.bt_log_handler(hal::mailWord(IPC_MAIL_BT_LOG), d.bt_log_param);
    });
    handleBit(status, IPC_IRQ_BT_ASSERT, [&] {
        if (d.bt_assert_handler != nullptr)
            d.bt_assert_handler();
    });
    // Has no action, but must still be cleared or it would stay pending.
    handleBit(status, IPC_IRQ_RESERVED_15, [] {});
    handleBit(status, IPC_IRQ_BT_SLEEP, [&] {
        if (d.bt_sleep_handler != nullptr)
            d.bt_sleep_handler(hal::mailWord(IPC_MAIL_BT_SLEEP));
    });
}

// The order matters: counts and region feed the layout, the layout is checked before anything is
// written, and the memory is built and cleaned from the cache before the modem is told. If the
// region is too small the function returns with `initialized` still false, and channels cannot be
// opened.
extern "C" void ipcInit(void)
{
    md_dev &d = g_mdev;
    if (d.initialized) {
        OSI_LOGW("ipc: initialised already");
        return;
    }
    d.mailbox = REG_MAILBOX_BASE;
    d.irq = HAL_SYSIRQ_MAILBOX_AP;
    d.sram_sm_base = reinterpret_cast<uint8_t *>(uintptr_t(IPC_CTRL_AREA_ADDRESS));
    d.ul_big_count = IPC_UL_BIG_COUNT;
    d.ul_lit_count = IPC_UL_LIT_COUNT;
    d.dl_big_count = IPC_DL_BIG_COUNT;
    d.dl_lit_count = IPC_DL_LIT_COUNT;
    findRegion();
    applyLayout(computeLayout(d.ul_big_count, d.ul_lit_count, d.dl_big_count, d.dl_lit_count));
    if (!regionHoldsLayout())
        return;
    // Both offsets count back from the end. With the default size 0x110000 the version word lies
    // at 0x10FED8 and the assertion text at 0x10FF00.
    d.md_version_off = d.sm_len - IPC_MD_VERSION_FROM_END;
    d.md_exec_cause_off = d.sm_len - IPC_MD_EXEC_CAUSE_FROM_END;

    // Besides emptying rings and indices, this erases the tag of registers saved before a restart,
    // so `ipc_get_cp_regs` cannot report old ones.
    memset(d.sm_base, 0, d.sm_len);
    memset(d.sram_sm_base, 0, IPC_CTRL_AREA_SIZE);
    setupChannels();
    setupPool();
    // The memset and the lists may still sit in this processor's data cache; the clean writes them
    // to memory, where the modem reads.
    osiDCacheClean(d.sm_base, d.sm_len);
    osiDCacheClean(d.sram_sm_base, IPC_CTRL_AREA_SIZE);
    tellModemLayout();

    d.pm_source = osiPmSourceCreate(IPC_PM_TAG, nullptr, nullptr);
    if (d.pm_source != nullptr)
        osiPmWakeLock(d.pm_source);
    osiIrqSetHandler(d.irq, drvMdIpcISR, nullptr);
    osiIrqSetPriority(d.irq, IPC_IRQ_PRIORITY);
    osiIrqEnable(d.irq);
    d.initialized = true;
    OSI_LOGI("ipc: region at %p size 0x%x, pool 0x%x..0x%x", d.sm_base, unsigned(d.sm_len),
             unsigned(d.buf_area_off), unsigned(d.pool_end_off));
}

// Callback and private pointer are stored before the listening bit is set and the interrupt
// enabled, as an interrupt may call the callback straight away.
extern "C" int ipc_ch_open(uint32_t ch_id, smd_ch **out, void *priv, ipc_notify_t notify)
{
    md_dev &d = g_mdev;
    if (!d.initialized || ch_id >= SMD_CH_MAX || ch_id == 0) {
        OSI_LOGE("ipc: cannot open ch%u (initialised %d)", unsigned(ch_id), d.initialized);
        return -OSI_ENODEV;
    }
    smd_ch &ch = d.ch[ch_id];
    if (ch.opened != 0) {
        OSI_LOGE("ipc: ch%u open already", unsigned(ch_id));
        return -1;
    }
    ch.opened = 1;
    ch.priv = priv;
    ch.notify = notify != nullptr ? notify : defaultNotify;
    // This side receives on the downlink, so it announces itself in the DL block; the modem does
    // the same in the UL block, which `waitModemListening` polls.
    setBits(ch.dl.pctrl->status, IPC_STATUS_LISTENING);
    osiDCacheClean(ch.dl.pctrl, sizeof(ch_buf_ctrl));
    if (out != nullptr)
        *out = &ch;
    ipc_enable_ch_irq(&ch);
    return 0;
}

extern "C" void ipc_ch_set_event_mask(smd_ch *ch, uint32_t mask)
{
    if (ch != nullptr)
        ch->event_mask = mask;
}

namespace {

// Checks that the record has routines, not that the channel has been opened.
bool usable(const smd_ch *ch) { return g_mdev.initialized && ch != nullptr && ch->read != nullptr; }

/* The modem sets UL `status` bit 2 once it listens on the channel; until then
 * nothing written would be read. */
bool waitModemListening(smd_ch *ch)
{
    int64_t start = osiUpTime();
    for (;;) {
        // Repeated on each pass, as a cached copy of `status` would hide the modem's change.
        osiDCacheInvalidate(ch->ul.pctrl, sizeof(ch_buf_ctrl));
        if (ch->ul.pctrl->status & IPC_STATUS_LISTENING)
            return true;
        /* An interrupt handler cannot sleep. A thread can, even with its
         * interrupts masked (the mask is part of its context). */
        if (osiIsInIsr() || osiUpTime() - start > IPC_WRITE_WAIT_LIMIT_MS) {
            OSI_LOGE("ipc: ch%u modem side not open (status 0x%x)", unsigned(ch->id), unsigned(ch->ul.pctrl->status));
            return false;
        }
        osiThreadSleep(IPC_WRITE_WAIT_STEP_MS);
    }
}

} // namespace

// The critical section keeps threads and the interrupt handler from moving the ring's read index
// at the same time.
extern "C" int ipc_ch_read(smd_ch *ch, void *data, uint32_t count)
{
    if (!usable(ch))
        return -OSI_ENODEV;
    /* The system-command read has forms with no data (a peek). */
    if (ch->type != SMD_CH_TYPE_SYSCMD && (data == nullptr || count == 0))
        return -OSI_EINVAL;
    uint32_t critical = osiEnterCritical();
    int n = ch->read(ch, data, count);
    osiExitCritical(critical);
    return n;
}

extern "C" int ipc_ch_write(smd_ch *ch, const void *data, uint32_t count)
{
    if (!usable(ch))
        return -OSI_ENODEV;
    // On channel 5 a count of 0 is a valid request and needs no data pointer; elsewhere it is
    // refused with -22.
    bool discard = ch->type == SMD_CH_TYPE_SYSCMD && count == 0;
    if (!discard && (data == nullptr || count == 0))
        return -OSI_EINVAL;
    // Stays outside the critical section because it may sleep for about two seconds.
    if (!waitModemListening(ch))
        return -OSI_ENODEV;
    uint32_t critical = osiEnterCritical();
    int n = ch->write(ch, data, count);
    // The modem is interrupted only if bytes were placed in the ring; an error or a result of 0
    // raises nothing and takes no wake lock.
    if (n > 0)
        raiseModemIrq(IPC_CP_IRQ_CHANNEL(ch->id));
    osiExitCritical(critical);
    return n;
}

extern "C" int ipc_ch_read_avail(smd_ch *ch)
{
    if (!usable(ch))
        return -OSI_ENODEV;
    uint32_t critical = osiEnterCritical();
    int n = ch->read_avail(ch);
    osiExitCritical(critical);
    return n;
}

extern "C" int ipc_ch_write_avail(smd_ch *ch)
{
    if (!usable(ch))
        return -OSI_ENODEV;
    uint32_t critical = osiEnterCritical();
    int n = ch->write_avail(ch);
    osiExitCritical(critical);
    return n;
}

// A set bit in `intmr` blocks the channel's interrupt, so enabling clears it: channel 3 is bit 2,
// 0x4. The register is shared by all mailbox sources, hence the critical section around the
// read-modify-write.
extern "C" void ipc_enable_ch_irq(smd_ch *ch)
{
    if (!usable(ch))
        return;
    uint32_t critical = osiEnterCritical();
    apIrq().intmr &= ~IPC_IRQ_CHANNEL(ch->id);
    osiExitCritical(critical);
}

extern "C" void ipc_disable_ch_irq(smd_ch *ch)
{
    if (!usable(ch))
        return;
    uint32_t critical = osiEnterCritical();
    apIrq().intmr |= IPC_IRQ_CHANNEL(ch->id);
    osiExitCritical(critical);
}

extern "C" int ipc_alloc_ul_ps_buf(smd_ch *ch, uint32_t size)
{
    if (!usable(ch) || ch->alloc_ul_psbuf == nullptr)
        return -OSI_ENODEV;
    // The largest payload is 1568 - 40 = 1528 bytes; 1529 is refused here, before a free list is
    // touched.
    if (size > IPC_UL_MAX_PAYLOAD) {
        OSI_LOGE("ipc: no UL buffer holds %u bytes", unsigned(size));
        return -OSI_EINVAL;
    }
    return ch->alloc_ul_psbuf(ch, size);
}

extern "C" int ipc_free_dl_ps_buf(smd_ch *ch, uint32_t offset)
{
    if (!usable(ch) || ch->free_dl_psbuf == nullptr)
        return -OSI_ENODEV;
    uint32_t critical = osiEnterCritical();
    int r = ch->free_dl_psbuf(ch, offset);
    osiExitCritical(critical);
    return r;
}

extern "C" bool ipc_dl_ps_buf_valid(uint32_t offset) { return g_mdev.initialized && isDlBuffer(offset); }

// Returns an absolute address, or 0 before initialisation.
extern "C" uint32_t ipc_get_deltanv_addr(void)
{
    return g_mdev.initialized ? uint32_t(uintptr_t(g_mdev.sm_base)) + g_mdev.ims_deltanv_off : 0;
}

// More than a getter: each successful call also publishes the address to the modem in mail word
// 36.
extern "C" uint32_t ipc_get_ims_nv_addr(void)
{
    if (!g_mdev.initialized)
        return 0;
    uint32_t addr = uint32_t(uintptr_t(g_mdev.sm_base)) + g_mdev.ims_nv_info_off;
    hal::mailWord(IPC_MAIL_IMS_NV_ADDR) = addr;
    return addr;
}

// Only stores the two words; no interrupt tells the modem about them.
extern "C" void ipc_set_deltanv_bin(uint32_t addr, uint32_t len)
{
    if (!g_mdev.initialized)
        return;
    hal::mailWord(IPC_MAIL_DELTANV_ADDR) = addr;
    hal::mailWord(IPC_MAIL_DELTANV_LEN) = len;
}

extern "C" void ipc_update_buf_access(void)
{
    md_dev &d = g_mdev;
    if (!d.initialized)
        return;
    uint32_t base = uint32_t(uintptr_t(d.sm_base));
    // Rounded up to a whole 4 KiB page, so a pool ending at 0x1001 would be mapped up to 0x2000.
    uint32_t end = alignUp(d.pool_end_off, 4096);
    // Starts at offset 2048, where the first ring lies; the length is reduced by the same amount
    // so that the range still stops at `end`.
    halMmuSetAccess(base + 2048, end - 2048, HAL_MMU_ACCESS_CACHE_RWX);
    halMmuSetAccess(IPC_CTRL_AREA_ADDRESS, IPC_CTRL_AREA_SIZE, HAL_MMU_ACCESS_UNCACHE_RWX);
}

extern "C" void ipc_notify_cp_assert(void)
{
    if (g_mdev.initialized)
        raiseModemIrq(IPC_CP_IRQ_AP_ASSERT);
}

extern "C" void ipc_show_cp_assert(void)
{
    md_dev &d = g_mdev;
    if (!d.initialized)
        return;
    // The length of 296 bytes runs from the version word to the end of the region, so one call
    // covers the assertion text as well.
    osiDCacheInvalidate(d.sm_base + d.md_version_off, IPC_MD_VERSION_FROM_END);
    memcpy(&g_CpMdVersion, d.sm_base + d.md_version_off, sizeof(g_CpMdVersion));
    /* The modem may have left the text without its NUL: trace a bounded copy. */
    char text[IPC_MD_EXEC_CAUSE_SIZE + 1];
    memcpy(text, d.sm_base + d.md_exec_cause_off, IPC_MD_EXEC_CAUSE_SIZE);
    text[IPC_MD_EXEC_CAUSE_SIZE] = '\0';
    if (text[0] != '\0')
        OSI_LOGE("!!! CP PANIC: %s, cp svn version: %d", text, int(g_CpMdVersion));
    else
        OSI_LOGE("NOTIFY CP ASSERT: cp svn version: %d", int(g_CpMdVersion));
}

// The pointer leads into the shared region, not to a copy. The text may lack its NUL, so a caller
// must read no more than 256 bytes.
extern "C" const char *ipc_get_cp_assert_cause(void)
{
    if (!g_mdev.initialized)
        return nullptr;
    return reinterpret_cast<const char *>(g_mdev.sm_base + g_mdev.md_exec_cause_off);
}

extern "C" bool ipc_get_cp_regs(ipc_cp_regs_t *regs)
{
    const md_dev &d = g_mdev;
    // The length check keeps the subtraction below from wrapping.
    if (!d.initialized || d.sm_len < IPC_MD_CP_REGS_FROM_END)
        return false;
    const uint8_t *at = d.sm_base + (d.sm_len - IPC_MD_CP_REGS_FROM_END);
    osiDCacheInvalidate(at, IPC_MD_CP_REGS_SIZE);
    /* One copy, then the check: the modem cannot change what was checked. */
    ipc_cp_regs_t copy;
    memcpy(&copy, at, sizeof(copy));
    if (copy.tag != IPC_MD_CP_REGS_TAG)
        return false;
    *regs = copy;
    return true;
}

/* The core dump's modem-register section. */
extern "C" bool halBscoreGetCpRegs(halBscoreSectArmv7aCpReg_t *regs)
{
    ipc_cp_regs_t saved;
    if (!ipc_get_cp_regs(&saved))
        return false;
    // The length comes from the destination, so that array must not grow beyond the 15 saved
    // registers.
    memcpy(regs->r, saved.r, sizeof(regs->r));
    regs->pc = saved.pc;
    regs->cpsr = saved.cpsr;
    regs->spsr = saved.spsr;
    regs->sctlr = saved.sctlr;
    regs->ttbr0 = saved.ttbr0;
    return true;
}

extern "C" void ipc_switch_cp_trace(bool en)
{
    if (!g_mdev.initialized)
        return;
    // The word means "off", so the sense is inverted: enabling writes 0. It is written before the
    // interrupt that makes the modem look at it.
    hal::mailWord(IPC_MAIL_CP_TRACE_OFF) = en ? 0 : 1;
    raiseModemIrq(IPC_CP_IRQ_TRACE_SWITCH);
}

// Each SIM has its own word and interrupt bit; other values of `num` are ignored.
extern "C" void ipc_notify_sim_detect(int num, bool connect)
{
    if (!g_mdev.initialized)
        return;
    if (num == 1) {
        hal::mailWord(IPC_MAIL_SIM1_DETECT) = connect ? 1 : 0;
        raiseModemIrq(IPC_CP_IRQ_SIM1_DETECT);
    } else if (num == 2) {
        hal::mailWord(IPC_MAIL_SIM2_DETECT) = connect ? 1 : 0;
        raiseModemIrq(IPC_CP_IRQ_SIM2_DETECT);
    }
}

extern "C" void ipc_cp_wake_lock(void)
{
    if (g_mdev.initialized)
        osiPmWakeLock(g_mdev.pm_source);
}

// Like the other registrations, this does not need `ipcInit`, which leaves handlers alone. The
// handler runs in interrupt context, and null removes it.
extern "C" void ipc_register_audio_notify(ipc_void_handler_t handler) { g_mdev.audio_handler = handler; }

extern "C" void ipc_register_bt_log_notify(ipc_word_handler_t handler, void *param)
{
    g_mdev.bt_log_handler = handler;
    g_mdev.bt_log_param = param;
}

extern "C" void ipc_register_bt_sleep_notify(ipc_bt_sleep_handler_t handler) { g_mdev.bt_sleep_handler = handler; }

extern "C" void ipc_register_bt_assert_notify(ipc_void_handler_t handler) { g_mdev.bt_assert_handler = handler; }

extern "C" void ipc_register_rfParam_notify(ipc_rf_param_notify_t notify, void *param)
{
    g_mdev.cprf_handler = notify;
    g_mdev.cprf_param = param;
}

// Writes the same five mail words that `handleRfParam` later reads, without raising an interrupt.
extern "C" void ipc_cpRfParamInit(const uint32_t words[IPC_MAIL_RF_PARAM_COUNT])
{
    if (words == nullptr)
        return;
    for (uint32_t i = 0; i < IPC_MAIL_RF_PARAM_COUNT; i++)
        hal::mailWord(IPC_MAIL_RF_PARAM_FIRST + i) = words[i];
}
