/* The Bluetooth log relay (see srv_bt_log.h). The mailbox interrupt names
 * the control block once and then only counts and queues; the copy runs on
 * "bt-log". */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('B', 'T', 'L', 'G')

#include <stdlib.h>

#include "srv_bt_log.h"

#include "drv_md_ipc.h"
#include "hal_cache.h"
#include "hal_chip.h"
#include "osi_api.h"
#include "osi_sysnv.h"

// Words move from the controller's ring to the trace in three stages: start-up builds one btLog_t
// and registers the interrupt callback, the first valid mail fixes the control block and ring
// addresses, and each work run drains what lies between the two indexes. The interrupt and the
// work item share that btLog_t. Both sides meet in the control block, so cached copies are
// invalidated before its writer's fields are read, and the new read index is cleaned out to memory
// afterwards.
static_assert(sizeof(btLogCtrl_t) == 64, "the controller's block");

namespace {

constexpr uint32_t kPriority = 8;
constexpr uint32_t kStack = 2048;
constexpr uint32_t kAddressMask = 0xFFFFFF;
constexpr uint32_t kSharedBase = 0x80000000u;
constexpr int kTraceDeviceHost = 1;
/* On the debug-host port a full trace buffer empties as the line drains; a
 * trace that stays refused (switched off) must not hold the relay for ever. */
constexpr unsigned kSendAttempts = 200;
constexpr uint32_t kSendRetryMs = 5;

struct btLog_t {
    volatile btLogCtrl_t *pctrl;
    const uint32_t *buf_addr;
    osiWorkQueue_t *work_queue;
    osiWork_t *write_work;
    // Zero means no control block is adopted yet, so the next mail's value is taken as its
    // address.
    uint32_t notify_cnt;
};

btLog_t *gBtLog = nullptr;

template <typename T> T *sharedAddress(uint32_t value)
{
    // Only the low 24 bits count: 0x00123456 and 0x45123456 both become 0x80123456.
    return reinterpret_cast<T *>(uintptr_t((value & kAddressMask) | kSharedBase));
}

/* The controller side names the block and the ring: both must lie in
 * external RAM before a byte of them is read. */
bool inExternalRam(const volatile void *address, uint64_t bytes)
{
    uint64_t start = uintptr_t(address);
    // The sum is 64-bit, so a huge length cannot wrap round and pass as a small one.
    return start >= CONFIG_RAM_PHY_ADDRESS && start + bytes <= uint64_t(CONFIG_RAM_PHY_ADDRESS) + CONFIG_RAM_SIZE;
}

/* Mailbox interrupt, with mail word 27. */
void prvIpcNotifyCb(uint32_t value, void *param)
{
    auto *log = static_cast<btLog_t *>(param);
    if (log->notify_cnt++ == 0) {
        volatile btLogCtrl_t *ctrl = sharedAddress<volatile btLogCtrl_t>(value);
        if (!inExternalRam(ctrl, sizeof(btLogCtrl_t))) {
            OSI_LOGE("bt log control block 0x%x outside RAM", unsigned(value));
            // Back to zero, so a later mail gets another chance to name a valid block.
            log->notify_cnt = 0;
            return;
        }
        log->pctrl = ctrl;
        osiDCacheInvalidate(const_cast<btLogCtrl_t *>(log->pctrl), sizeof(btLogCtrl_t));
        log->buf_addr = sharedAddress<const uint32_t>(log->pctrl->buff_base_addr);
        OSI_LOGI("bt log base addr:0x%x, buf base value 0x%x", unsigned(uintptr_t(log->pctrl)),
                 unsigned(log->pctrl->buff_base_addr));
    }
    osiWorkEnqueue(log->write_work, log->work_queue);
}

bool sendChunk(const uint32_t *words, uint32_t count)
{
    // With the host device a refused chunk is tried 200 times with 199 sleeps of 5 ms between,
    // about one second; other devices get one try.
    unsigned attempts = gSysnvTraceDevice == kTraceDeviceHost ? kSendAttempts : 1;
    for (unsigned i = 0; i < attempts; i++) {
        if (osiTraceRawSend(SRV_BT_LOG_FLOWID, 0, words, count * 4))
            return true;
        if (i + 1 < attempts)
            osiThreadSleep(kSendRetryMs);
    }
    return false;
}

void prvWriteWork(void *param)
{
    auto *log = static_cast<btLog_t *>(param);
    volatile btLogCtrl_t *ctrl = log->pctrl;
    if (ctrl == nullptr)
        return;
    // The first 32 bytes hold the writer's fields; rd_index starts at offset 32 and is written
    // here.
    osiDCacheInvalidate(const_cast<btLogCtrl_t *>(ctrl), 32);
    uint32_t wr = ctrl->wr_index, size = ctrl->buff_size, rd = ctrl->rd_index;
    // Unsigned subtraction survives a wrap of the counters: wr 5 and rd 0xFFFFFFFE give 7.
    uint32_t count = wr - rd;
    OSI_LOGI("bt log r_index/%u, w_index/%u, count/%u, lost/%u", unsigned(rd), unsigned(wr), unsigned(count),
             unsigned(ctrl->lost_count));
    if (size == 0 || count == 0 || count > size)
        return;
    if (!inExternalRam(log->buf_addr, uint64_t(size) * 4)) {
        OSI_LOGE("bt log ring of %u words leaves RAM: skipped", unsigned(size));
        return;
    }
    while (count > 0) {
        uint32_t pos = rd % size;
        uint32_t chunk = count;
        if (chunk > SRV_BT_LOG_CHUNK_WORDS)
            chunk = SRV_BT_LOG_CHUNK_WORDS;
        // A chunk stops at the ring's end. With size 1000, rd 900 and count 500, the chunks are
        // 100, 320 and 80 words.
        if (chunk > size - pos)
            chunk = size - pos;
        osiDCacheInvalidate(log->buf_addr + pos, chunk * 4);
        if (!sendChunk(log->buf_addr + pos, chunk))
            OSI_LOGW("bt log: %u words not traced", unsigned(chunk));
        // Refused words are passed over too, so the loop always ends.
        rd += chunk;
        count -= chunk;
    }
    ctrl->rd_index = rd;
    osiDCacheClean(const_cast<uint32_t *>(&ctrl->rd_index), 32);
}

} // namespace

extern "C" bool srvBtTraceInit(void)
{
    if (gBtLog != nullptr)
        return true;
    // Zeroed memory matters: the callback and the work test notify_cnt and pctrl for zero.
    auto *log = static_cast<btLog_t *>(calloc(1, sizeof(btLog_t)));
    if (log != nullptr) {
        log->work_queue = osiWorkQueueCreate("bt-log", 1, kPriority, kStack);
        log->write_work = osiWorkCreate(prvWriteWork, nullptr, log);
    }
    if (log == nullptr || log->work_queue == nullptr || log->write_work == nullptr) {
        if (log != nullptr) {
            if (log->write_work != nullptr)
                osiWorkDelete(log->write_work);
            if (log->work_queue != nullptr)
                osiWorkQueueDelete(log->work_queue);
            free(log);
        }
        return false;
    }
    gBtLog = log;
    // Registered last, because the callback uses the queue and work item as soon as mail arrives.
    ipc_register_bt_log_notify(prvIpcNotifyCb, log);
    OSI_LOGI("bt log service init %p", log);
    return true;
}
