/* Efuse access under one lock, software AES-128 and the true random-number
 * generator. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'E', 'C', 'U')
#include <mbedtls/aes.h>
#include <string.h>

#include "drv_secure.h"
#include "hal_rng.h"
#include "osi_api.h"

namespace {

osiMutex_t *gEfuseLock;
osiMutex_t *gRngLock;

constexpr uint32_t kRngSettleUs = 300;
constexpr uint32_t kRngPollUs = 3000;
constexpr unsigned kRngAttempts = 4;

/* Created once, at first use, with interrupts masked against a second
 * creator. */
osiMutex_t *lockOf(osiMutex_t *&slot)
{
    if (slot != nullptr)
        return slot;
    osiMutex_t *created = osiMutexCreate();
    uint32_t critical = osiEnterCritical();
    bool lost = slot != nullptr;
    if (!lost)
        slot = created;
    osiExitCritical(critical);
    if (lost && created != nullptr)
        osiMutexDelete(created);
    return slot;
}

bool rngOutput(uint32_t words[2])
{
    for (unsigned attempt = 0; attempt < kRngAttempts; attempt++) {
        halAesTrngEnable();
        int64_t start = osiUpTimeUS();
        bool ready = false;
        while (!(ready = halAesCheckTrngComplete()) && osiUpTimeUS() - start <= kRngPollUs)
            osiDelayUS(1);
        if (ready) {
            halAesTrngGetValue(&words[0], &words[1]);
            return true;
        }
        halAesTrngReset();
        osiDelayUS(kRngSettleUs);
    }
    return false;
}

bool fill(uint8_t *out, uint32_t len)
{
    halAesTrngInit();
    halAesTrngReset();
    osiDelayUS(kRngSettleUs);
    uint32_t words[2];
    /* Up to the first 8-byte boundary, then whole words, then the tail. */
    uint32_t head = (8u - (uintptr_t(out) & 7u)) & 7u;
    if (head > len)
        head = len;
    if (head > 0) {
        if (!rngOutput(words))
            return false;
        memcpy(out, words, head);
    }
    uint32_t pos = head;
    for (; len - pos >= 8; pos += 8) {
        if (!rngOutput(words))
            return false;
        memcpy(out + pos, words, 8);
    }
    if (pos < len) {
        if (!rngOutput(words))
            return false;
        memcpy(out + pos, words, len - pos);
    }
    return true;
}

} // namespace

extern "C" {

uint32_t drvEfuseCount(void) { return halEfuseCount(); }

bool drvEfuseReadWrite(halEfuseReadWriteOp_t *ops, uint32_t count)
{
    osiMutex_t *lock = lockOf(gEfuseLock);
    if (ops == nullptr || lock == nullptr)
        return false;
    osiMutexLock(lock);
    bool ok = halEfuseReadWrite(ops, count);
    osiMutexUnlock(lock);
    return ok;
}

bool drvEfuseRead(bool is_double, uint32_t index, uint32_t *value)
{
    if (value == nullptr)
        return false;
    halEfuseReadWriteOp_t op{};
    op.op = is_double ? HAL_EFUSE_OP_DOUBLE_READ : HAL_EFUSE_OP_SINGLE_READ;
    op.block_index = uint16_t(index);
    op.rval = value;
    return drvEfuseReadWrite(&op, 1);
}

bool drvEfuseWrite(bool is_double, uint32_t index, uint32_t value)
{
    halEfuseReadWriteOp_t op{};
    op.op = is_double ? HAL_EFUSE_OP_DOUBLE_WRITE : HAL_EFUSE_OP_SINGLE_WRITE;
    op.block_index = uint16_t(index);
    op.val = value;
    return drvEfuseReadWrite(&op, 1);
}

void drvEfuseCacheInvalidateAll(void)
{
    osiMutex_t *lock = lockOf(gEfuseLock);
    if (lock != nullptr)
        osiMutexLock(lock);
    halEfuseCacheInvalidateAll();
    if (lock != nullptr)
        osiMutexUnlock(lock);
}

void aesEncryptObj(uint8_t *buf, uint32_t len, const uint8_t key[16])
{
    if (buf == nullptr || key == nullptr)
        return;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key, 128);
    uint32_t rounded = (len + 15u) & ~15u;
    for (uint32_t pos = 0; pos < rounded; pos += 16)
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, buf + pos, buf + pos);
    mbedtls_aes_free(&ctx);
}

bool drvRngGenerate(void *buf, uint32_t len)
{
    if (buf == nullptr)
        return false;
    if (len == 0)
        return true;
    osiMutex_t *lock = lockOf(gRngLock);
    if (lock == nullptr)
        return false;
    osiMutexLock(lock);
    bool ok = fill(static_cast<uint8_t *>(buf), len);
    osiMutexUnlock(lock);
    return ok;
}

} // extern "C"
