/* The RF parameter service (see srv_rf_param.h). The modem's report arrives
 * in the mailbox interrupt; the file is written on the service's own work
 * queue. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('R', 'F', 'P', 'M')

#include <stdlib.h>

#include "srv_rf_param.h"

#include <string.h>

#include "drv_md_ipc.h"
#include "osi_api.h"
#include "vfs.h"

// Keeps the modem's RF parameters across boots: svcRfParamInit loads them from a file, hands them
// to the IPC driver and registers for reports. A report overwrites the words in the shared context
// and queues a work, which writes them back to the file.
static_assert(SRV_RF_PARAM_WORDS == IPC_MAIL_RF_PARAM_COUNT, "one word per mail word");

namespace {

constexpr uint32_t kPriority = 24;
constexpr uint32_t kStack = 2048;
constexpr size_t kFileBytes = SRV_RF_PARAM_WORDS * 4;

struct svcRfParamContext_t {
    uint32_t rf_param[SRV_RF_PARAM_WORDS];
    osiWorkQueue_t *work_queue;
    osiWork_t *work;
};

svcRfParamContext_t *gRfParam = nullptr;

// The cast keeps a top byte of 0x80 or more out of the sign bit of an int: bytes 01 02 03 80 give
// 0x80030201.
uint32_t littleEndian(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

void load(svcRfParamContext_t *ctx)
{
    uint8_t bytes[kFileBytes] = {};
    ssize_t size = vfs_sfile_init(SRV_RF_PARAM_FILE) == 0 ? vfs_sfile_size(SRV_RF_PARAM_FILE) : -1;
    // A shorter file is accepted, and the words it does not reach load as 0, not as the all-ones
    // default. An empty or longer file, or a read that returns another size, leads to the
    // defaults.
    if (size > 0 && size_t(size) <= kFileBytes && vfs_sfile_read(SRV_RF_PARAM_FILE, bytes, kFileBytes) == size) {
        for (unsigned i = 0; i < SRV_RF_PARAM_WORDS; i++)
            ctx->rf_param[i] = littleEndian(bytes + 4 * i);
        return;
    }
    OSI_LOGW("rf param file unusable (size %d): defaults", int(size));
    for (uint32_t &w : ctx->rf_param)
        w = 0xFFFFFFFFu;
}

void prvRfParamWrite(void *arg)
{
    auto *ctx = static_cast<svcRfParamContext_t *>(arg);
    uint8_t bytes[kFileBytes];
    // The mailbox interrupt may overwrite the words at any time; copying them in one critical
    // section keeps two reports from mixing in the file. The slow file write stays outside it.
    uint32_t critical = osiEnterCritical();
    for (unsigned i = 0; i < SRV_RF_PARAM_WORDS; i++) {
        for (unsigned b = 0; b < 4; b++)
            bytes[4 * i + b] = uint8_t(ctx->rf_param[i] >> (8 * b));
    }
    osiExitCritical(critical);
    ssize_t written = vfs_sfile_write(SRV_RF_PARAM_FILE, bytes, kFileBytes);
    if (written == ssize_t(kFileBytes))
        OSI_LOGI("rf param saved");
    else
        OSI_LOGE("rf param save failed (%d)", int(written));
}

/* Mailbox interrupt. */
void prvRfParamNotify(void *param, const uint32_t words[IPC_MAIL_RF_PARAM_COUNT])
{
    auto *ctx = static_cast<svcRfParamContext_t *>(param);
    // If several reports arrive before the work runs, the last one is what gets saved.
    memcpy(ctx->rf_param, words, sizeof(ctx->rf_param));
    osiWorkEnqueueLast(ctx->work, ctx->work_queue);
}

} // namespace

extern "C" bool svcRfParamInit(void)
{
    if (gRfParam != nullptr)
        return true;
    auto *ctx = static_cast<svcRfParamContext_t *>(calloc(1, sizeof(svcRfParamContext_t)));
    if (ctx != nullptr) {
        ctx->work_queue = osiWorkQueueCreate("rfparam", 1, kPriority, kStack);
        ctx->work = osiWorkCreate(prvRfParamWrite, nullptr, ctx);
    }
    if (ctx == nullptr || ctx->work_queue == nullptr || ctx->work == nullptr) {
        if (ctx != nullptr) {
            if (ctx->work != nullptr)
                osiWorkDelete(ctx->work);
            if (ctx->work_queue != nullptr)
                osiWorkQueueDelete(ctx->work_queue);
            free(ctx);
        }
        OSI_LOGE("rf param service: creation failed");
        return false;
    }
    // Loading comes before registering, or the file's old values could overwrite a fresh report.
    // An unusable file does not fail the init.
    load(ctx);
    gRfParam = ctx;
    ipc_cpRfParamInit(ctx->rf_param);
    ipc_register_rfParam_notify(prvRfParamNotify, ctx);
    return true;
}
