/* The modem's NV requests on IPC channel 4, served on "md_nvm". */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('M', 'N', 'V', 'M')
#include <string.h>

#include "calclib.h"
#include "drv_md_ipc.h"
#include "drv_md_nvm.h"
#include "hal_cache.h"
#include "hal_shmem.h"
#include "nvm.h"
#include "osi_api.h"

namespace {

// Carries NV requests and calibration traffic between the modem's channel and the NV store or the
// diag port. The channel's interrupt callback only queues nvmHandler to the thread, which drains
// the channel and passes each record to the function for its command. Buffers are shared with the
// modem through memory, so the data cache is invalidated before reading what the modem wrote and
// cleaned after writing what it will read. The one static context is shared by the thread, the
// interrupt callback and the sender of calibration commands, so drvNvmIpcInit has to run first.
struct drvNvmContext_t {
    osiThread_t *thread;
    smd_ch *chan;
    // Guards both the writes to the channel and pending_diag_head.
    osiMutex_t *lock;
    // Head of the latest calibration command, kept because the modem's answer carries only an
    // address and a size. There is one slot, so a new command replaces the head before it.
    drvNvmDiagHead_t pending_diag_head;
};

// Starts zeroed; a null thread means that the service has not been started.
drvNvmContext_t gNvmCtx;

void nvmThreadMain(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t event = {};
        osiEventWait(self, &event); /* callbacks run inside the wait */
    }
}

// Takes the record by value and overwrites only para1, so the modem gets its own id, command and
// size back with the result. para1 no longer holds the address after that.
void respond(ipc_cmd cmd, uint32_t result)
{
    cmd.para1 = result;
    osiMutexLock(gNvmCtx.lock);
    int written = ipc_ch_write(gNvmCtx.chan, &cmd, 1);
    osiMutexUnlock(gNvmCtx.lock);
    if (written <= 0)
        OSI_LOGE("NVM: answer of cmd %u not written (%d)", unsigned(cmd.para0), written);
}

void calibAnswer(const ipc_cmd &cmd)
{
    // The head is copied out so that the lock is not held during the diag output and a command
    // sent meanwhile cannot change it halfway.
    osiMutexLock(gNvmCtx.lock);
    drvNvmDiagHead_t head = gNvmCtx.pending_diag_head;
    osiMutexUnlock(gNvmCtx.lock);
    /* The answer must lie in the calibration exchange region. */
    const halShmemRegion_t *r = halShmemGetRegion(HAL_SHMEM_REGION_PSM_NV);
    // The order of the tests keeps both subtractions from wrapping: para1 is at or above the base,
    // and para2 is no larger than the region. With a region of 0x1000, an answer at offset 0xF00
    // of size 0x200 is refused, since 0xF00 > 0xE00.
    if (r == nullptr || cmd.para1 < r->address || cmd.para2 > r->size || cmd.para1 - r->address > r->size - cmd.para2) {
        OSI_LOGE("NVM: calibration answer at 0x%x size %u outside %s", unsigned(cmd.para1), unsigned(cmd.para2),
                 HAL_SHMEM_REGION_PSM_NV);
        return;
    }
    const void *data = reinterpret_cast<const void *>(uintptr_t(cmd.para1));
    osiDCacheInvalidate(data, cmd.para2);
    if (!diagOutputPacket2(&head, data, cmd.para2))
        OSI_LOGW("NVM: calibration answer of %u bytes not sent (no diag port)", unsigned(cmd.para2));
}

/* Requests 3, 4, 7: the item held in the region at para1. */
void regionRequest(const ipc_cmd &cmd)
{
    const halShmemRegion_t *r = halShmemGetRegionByAddr(cmd.para1);
    if (r == nullptr) {
        OSI_LOGE("NVM: no region at 0x%x (cmd %u)", unsigned(cmd.para1), unsigned(cmd.para0));
        return respond(cmd, DRV_NVM_RESULT_FAILED);
    }
    // The item is identified by the region's name; the id field of the request is not used here.
    int nvid = nvmGetIdFromFileName(r->name);
    if (nvid < 0) {
        OSI_LOGE("NVM: region %s holds no nv item", r->name);
        return respond(cmd, DRV_NVM_RESULT_FAILED);
    }
    /* The size the modem gives may not reach past the region. */
    if (cmd.para2 > r->size) {
        OSI_LOGE("NVM: size 0x%x beyond region %s (0x%x)", unsigned(cmd.para2), r->name, unsigned(r->size));
        return respond(cmd, DRV_NVM_RESULT_FAILED);
    }
    void *buf = reinterpret_cast<void *>(uintptr_t(cmd.para1));
    const unsigned id = unsigned(nvid);
    switch (cmd.para0) {
    case DRV_NVM_CMD_READ: {
        // A result of zero or more counts as success. The clean then covers the whole size asked
        // for, not only the bytes read, before the modem is told to look.
        int read = nvmReadItem(id, buf, cmd.para2);
        if (read < 0)
            OSI_LOGE("NVM: read nv failed, name/%s nvid/0x%x", r->name, id);
        else
            osiDCacheClean(buf, cmd.para2);
        return respond(cmd, read >= 0 ? DRV_NVM_RESULT_OK : DRV_NVM_RESULT_FAILED);
    }
    case DRV_NVM_CMD_WRITE: {
        // The modem filled the buffer in memory, so cached lines have to be dropped or an old copy
        // would be stored.
        osiDCacheInvalidate(buf, cmd.para2);
        int written = nvmWriteItem(id, buf, cmd.para2);
        if (written < 0)
            OSI_LOGE("NVM: write nv failed, name/%s nvid/0x%x", r->name, id);
        return respond(cmd, written >= 0 ? DRV_NVM_RESULT_OK : DRV_NVM_RESULT_FAILED);
    }
    default: /* clean and reload */
        break;
    }
    // The running item has to be cleared before the reads below, or they could return what is
    // meant to be discarded.
    if (!nvmClearRunningItem(id)) {
        OSI_LOGE("NVM: clean running nv failed, name/%s address/0x%x size/0x%x nvid/0x%x", r->name,
                 unsigned(cmd.para1), unsigned(cmd.para2), id);
        return respond(cmd, DRV_NVM_RESULT_FAILED);
    }
    // Called without a buffer just to learn the item's length.
    int length = nvmReadItem(id, nullptr, 0);
    OSI_LOGI("ipc: nvm clean reload nv 0x%x, len %d", id, length);
    if (length < 0) {
        OSI_LOGE("NVM: read nv failed, name/%s address/0x%x size/0x%x nvid/0x%x", r->name, unsigned(cmd.para1),
                 unsigned(cmd.para2), id);
        return respond(cmd, DRV_NVM_RESULT_FAILED);
    }
    /* The item as it is now may be larger than its region: only what the
     * region holds is read. */
    unsigned room = unsigned(length) < r->size ? unsigned(length) : r->size;
    // An item of 0x300 bytes in a region of 0x200 is read as 0x200 bytes. The size in para2 plays
    // no part in a reload.
    if (nvmReadItem(id, buf, room) < 0) {
        OSI_LOGE("NVM: reload nv failed, name/%s address/0x%x size/0x%x nvid/0x%x", r->name, unsigned(cmd.para1),
                 unsigned(cmd.para2), id);
        return respond(cmd, DRV_NVM_RESULT_FAILED);
    }
    osiDCacheClean(buf, room);
    respond(cmd, DRV_NVM_RESULT_OK);
}

/* Request 6: item `id` from "ap_cp_sm" at offset para1; answered only on
 * failure. */
void writeById(const ipc_cmd &cmd)
{
    // para1 is an offset here, not an address. It is checked against the size first so that the
    // subtraction cannot wrap: in a region of 0x1000, offset 0xF00 leaves room for 0x100 bytes,
    // and 0x101 is refused.
    const halShmemRegion_t *sm = halShmemGetRegion(HAL_SHMEM_REGION_IPC);
    /* Offset and size together must stay inside the region. */
    if (sm == nullptr || cmd.para1 > sm->size || cmd.para2 > sm->size - cmd.para1) {
        OSI_LOGE("NVM: write by id 0x%x at 0x%x size 0x%x outside %s", unsigned(cmd.id), unsigned(cmd.para1),
                 unsigned(cmd.para2), HAL_SHMEM_REGION_IPC);
        return respond(cmd, DRV_NVM_RESULT_FAILED);
    }
    const void *data = reinterpret_cast<const void *>(uintptr_t(sm->address + cmd.para1));
    osiDCacheInvalidate(data, cmd.para2);
    // Only the low 16 bits of the id select the item.
    if (nvmWriteItem(cmd.id & 0xFFFFu, data, cmd.para2) < 0) {
        OSI_LOGE("NVM: write nv 0x%x failed", unsigned(cmd.id & 0xFFFFu));
        respond(cmd, DRV_NVM_RESULT_FAILED);
    }
}

// Loops until the channel is empty, so several requests are served even if only one callback was
// queued for them.
void nvmHandler(void *)
{
    for (;;) {
        if (ipc_ch_read_avail(gNvmCtx.chan) <= 0)
            return;
        ipc_cmd cmd;
        int read = ipc_ch_read(gNvmCtx.chan, &cmd, 1);
        // The read is asked for one record but returns a byte count, hence the comparison with the
        // record's size.
        if (read != int(sizeof(cmd))) {
            OSI_LOGE("NVM: read request failed (%d)", read);
            return;
        }
        OSI_LOGI("NVM: id 0x%x cmd %u addr 0x%x size 0x%x", unsigned(cmd.id), unsigned(cmd.para0),
                 unsigned(cmd.para1), unsigned(cmd.para2));
        switch (cmd.para0) {
        // The only command that is itself an answer from the modem, so no result is sent back for
        // it.
        case DRV_NVM_CMD_CALIB:
            calibAnswer(cmd);
            break;
        case DRV_NVM_CMD_READ:
        case DRV_NVM_CMD_WRITE:
        case DRV_NVM_CMD_CLEAN_RELOAD:
            regionRequest(cmd);
            break;
        case DRV_NVM_CMD_WRITE_BY_ID:
            writeById(cmd);
            break;
        default:
            OSI_LOGW("NVM: unknown cmd %u", unsigned(cmd.para0));
            break;
        }
    }
}

/* Interrupt context. */
void nvmNotify(void *, uint32_t)
{
    // Serving a request takes a mutex and may touch the NV store, which must not happen in an
    // interrupt, so the work is only queued.
    if (gNvmCtx.thread != nullptr)
        osiThreadCallback(gNvmCtx.thread, nvmHandler, nullptr);
}

} // namespace

extern "C" {

void drvNvmIpcInit(void)
{
    if (gNvmCtx.thread != nullptr)
        return;
    // The lock and the thread must exist before the channel is opened, because nvmNotify may run
    // as soon as it is.
    gNvmCtx.lock = osiMutexCreate();
    gNvmCtx.thread = osiThreadCreate("md_nvm", nvmThreadMain, nullptr, DRV_NVM_THREAD_PRIORITY, DRV_NVM_THREAD_STACK,
                                     DRV_NVM_THREAD_EVENTS);
    if (gNvmCtx.lock == nullptr || gNvmCtx.thread == nullptr ||
        ipc_ch_open(SMD_CH_A2C_CTRL, &gNvmCtx.chan, &gNvmCtx, nvmNotify) != 0) {
        OSI_LOGE("NVM: channel %u not opened", unsigned(SMD_CH_A2C_CTRL));
        osiPanic();
    }
}

void drvNvmSendCalibCmd(const drvNvmDiagHead_t *cmd)
{
    // len includes the head, so a smaller value would wrap the subtraction below into a huge size.
    // A len of exactly 8 is a command without data.
    if (cmd == nullptr || cmd->len < sizeof(drvNvmDiagHead_t))
        return;
    uint32_t size = cmd->len - sizeof(drvNvmDiagHead_t);
    const halShmemRegion_t *r = halShmemGetRegion(HAL_SHMEM_REGION_PSM_NV);
    if (r == nullptr) {
        OSI_LOGE("NVM: no calibration region %s", HAL_SHMEM_REGION_PSM_NV);
        osiPanic();
    }
    /* The command is the PC tool's: one larger than the region is the
     * tool's error, answered as a bad command, never a reason to stop. */
    if (r->size < size) {
        OSI_LOGE("NVM: calibration cmd of %u bytes larger than %s (%u)", unsigned(size), r->name, unsigned(r->size));
        diagBadCommand(cmd);
        return;
    }
    void *region = reinterpret_cast<void *>(uintptr_t(r->address));
    // The data follows the head directly, so cmd + 1 is its first byte. The copy and the clean
    // must both be done before the request tells the modem to read the region.
    memcpy(region, cmd + 1, size);
    osiDCacheClean(region, size);
    OSI_LOGI("NVM: calibration cmd type %u/%u size %u crc 0x%08x", cmd->type, cmd->subtype, unsigned(size),
             unsigned(crc32Calc(region, size)));
    // The type goes in the low byte of the id and the subtype above it: type 5 with subtype 3
    // gives 0x0305.
    ipc_cmd request = {uint32_t(cmd->type) | uint32_t(cmd->subtype) << 8, DRV_NVM_CMD_CALIB, r->address, size};
    osiMutexLock(gNvmCtx.lock);
    // Stored before the write and under the same lock, so an answer that comes back at once finds
    // the head of this command.
    gNvmCtx.pending_diag_head = *cmd;
    int written = gNvmCtx.chan != nullptr ? ipc_ch_write(gNvmCtx.chan, &request, 1) : -19;
    osiMutexUnlock(gNvmCtx.lock);
    if (written <= 0)
        OSI_LOGE("NVM: calibration cmd not written (%d)", written);
}

} // extern "C"
