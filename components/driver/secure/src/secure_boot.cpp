/* Image signatures against the key whose value is burnt into efuse, with the
 * boot ROM's hash and verification. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'E', 'C', 'U')
#include <stdlib.h>
#include <string.h>

#include "drv_boot_block.h"
#include "drv_secure.h"
#include "hal_rom.h"
#include "osi_api.h"

struct drvSigChecker {
    uint8_t sig[DRV_SECURE_SIG_RECORD_SIZE];
    uint8_t key[DRV_SECURE_KEY_RECORD_SIZE];
    uint8_t hash[HAL_ROM_DIGEST_SIZE];
    alignas(8) uint8_t state[HAL_ROM_HASH_STATE_SIZE];
    const halRomApi_t *rom;
};

namespace {

constexpr uint32_t kKeyBlocks[8] = {4, 5, 6, 7, 8, 9, 10, 15};
constexpr uint32_t kKeyRetryMs = 10;
/* The words are programmed whenever secure boot is on; a word that keeps
 * reading 0 is a fault, and the check fails rather than waits for ever. */
constexpr unsigned kKeyReadAttempts = 20;
constexpr unsigned kSigROffset = 32;
constexpr unsigned kSigSOffset = 64;
constexpr unsigned kKeyValueOffset = 32;

bool readKeyWords(uint32_t words[8])
{
    for (unsigned attempt = 0; attempt < kKeyReadAttempts; attempt++) {
        halEfuseReadWriteOp_t ops[8];
        for (unsigned i = 0; i < 8; i++) {
            ops[i].op = HAL_EFUSE_OP_DOUBLE_READ;
            ops[i].block_index = uint16_t(kKeyBlocks[i]);
            ops[i].rval = &words[i];
            words[i] = 0;
        }
        bool ok = drvEfuseReadWrite(ops, 8);
        bool zero = false;
        for (unsigned i = 0; i < 8; i++)
            zero = zero || words[i] == 0;
        if (ok && !zero)
            return true;
        drvEfuseCacheInvalidateAll();
        osiThreadSleep(kKeyRetryMs);
    }
    return false;
}

/* The eight key words as they are now, zero words included. */
bool readKeyWordsOnce(uint32_t words[8])
{
    halEfuseReadWriteOp_t ops[8];
    for (unsigned i = 0; i < 8; i++) {
        ops[i].op = HAL_EFUSE_OP_DOUBLE_READ;
        ops[i].block_index = uint16_t(kKeyBlocks[i]);
        ops[i].rval = &words[i];
        words[i] = 0;
    }
    return drvEfuseReadWrite(ops, 8);
}

/* The value of the production key that provisioning burns: a setting of
 * the production line, never built in. */
uint8_t gProvisionKey[32];
bool gProvisionKeySet = false;

bool provisionKeyZero()
{
    for (uint8_t b : gProvisionKey) {
        if (b != 0)
            return false;
    }
    return true;
}

/* "KVRSEd", zeros, then the key value (each word byte-swapped). */
bool buildKeyRecord(uint8_t key[DRV_SECURE_KEY_RECORD_SIZE])
{
    memset(key, 0, DRV_SECURE_KEY_RECORD_SIZE);
    memcpy(key, DRV_SECURE_KEY_MAGIC, 6);
    uint32_t words[8];
    if (!readKeyWords(words))
        return false;
    for (unsigned i = 0; i < 8; i++)
        words[i] = __builtin_bswap32(words[i]);
    memcpy(key + kKeyValueOffset, words, sizeof(words));
    return true;
}

bool keyValueZero(const uint8_t *key)
{
    for (unsigned i = kKeyValueOffset; i < DRV_SECURE_KEY_RECORD_SIZE; i++) {
        if (key[i] != 0)
            return false;
    }
    return true;
}

/* The checks before the ROM is asked, then the ROM's verdict. */
bool hashSigCheck(const halRomApi_t *rom, const uint8_t *hash, const uint8_t *sig, const uint8_t *key)
{
    if (!drvSecureContainValidSigHeader(sig) || sig[DRV_SECURE_SIG_RECORD_SIZE - 1] >= 32)
        return false;
    if (memcmp(key, DRV_SECURE_KEY_MAGIC, 6) != 0 || keyValueZero(key))
        return false;
    return rom != nullptr && rom->sig_verify(hash, sig, key) == 0;
}

void hashStart(const halRomApi_t *rom, void *state, const uint8_t *sig, const uint8_t *key)
{
    rom->hash_init(state, HAL_ROM_ELEMENT_SIZE);
    rom->hash_update(state, sig + kSigROffset, 32);
    rom->hash_update(state, key + kKeyValueOffset, 32);
}

} // namespace

extern "C" {

bool drvSecureBootEnable(void)
{
    uint32_t config = 0;
    if (!drvEfuseRead(true, DRV_EFUSE_SECURITY_BLOCK, &config))
        return false;
    return __builtin_popcount(config & DRV_EFUSE_SECURE_BOOT_BITS) >= 2;
}

bool drvSecureContainValidSigHeader(const void *sig)
{
    return sig != nullptr && memcmp(sig, DRV_SECURE_SIG_MAGIC, 8) == 0;
}

bool drvSecureEmbedSigCheck(const void *data, uint32_t size)
{
    if (data == nullptr || size < DRV_SECURE_SIG_BLOCK_SIZE)
        return false;
    const auto *bytes = static_cast<const uint8_t *>(data);
    uint32_t signedSize = size - DRV_SECURE_SIG_BLOCK_SIZE;
    const uint8_t *sig = bytes + signedSize;
    if (!drvSecureContainValidSigHeader(sig) || sig[DRV_SECURE_SIG_RECORD_SIZE - 1] >= 32)
        return false;
    drvSigChecker_t *checker = static_cast<drvSigChecker_t *>(calloc(1, sizeof(drvSigChecker_t)));
    if (checker == nullptr)
        return false;
    bool valid = false;
    if (buildKeyRecord(checker->key)) {
        const halRomApi_t *rom = halRomAcquire();
        if (rom != nullptr) {
            hashStart(rom, checker->state, sig, checker->key);
            rom->hash_update(checker->state, bytes, signedSize);
            rom->hash_final(checker->state, checker->hash);
            valid = hashSigCheck(rom, checker->hash, sig, checker->key);
        }
        halRomRelease();
    }
    free(checker);
    return valid;
}

drvSigChecker_t *drvSigCheckerCreate(const void *sig)
{
    if (sig == nullptr)
        return nullptr;
    drvSigChecker_t *checker = static_cast<drvSigChecker_t *>(calloc(1, sizeof(drvSigChecker_t)));
    if (checker == nullptr)
        return nullptr;
    memcpy(checker->sig, sig, DRV_SECURE_SIG_RECORD_SIZE);
    checker->rom = halRomAcquire();
    if (checker->rom == nullptr || !buildKeyRecord(checker->key)) {
        halRomRelease();
        free(checker);
        return nullptr;
    }
    hashStart(checker->rom, checker->state, checker->sig, checker->key);
    return checker;
}

void drvSigCheckerUpdate(drvSigChecker_t *checker, const void *data, uint32_t size)
{
    if (checker == nullptr || data == nullptr || size == 0)
        return;
    checker->rom->hash_update(checker->state, data, size);
}

bool drvSigCheckerFinalCheck(drvSigChecker_t *checker)
{
    if (checker == nullptr)
        return false;
    checker->rom->hash_final(checker->state, checker->hash);
    return hashSigCheck(checker->rom, checker->hash, checker->sig, checker->key);
}

void drvSigCheckerDelete(drvSigChecker_t *checker)
{
    if (checker == nullptr)
        return;
    halRomRelease();
    free(checker);
}

void drvSecureSetProvisionKey(const uint8_t *key_value)
{
    gProvisionKeySet = key_value != nullptr;
    if (key_value != nullptr)
        memcpy(gProvisionKey, key_value, sizeof(gProvisionKey));
    else
        memset(gProvisionKey, 0, sizeof(gProvisionKey));
}

/* Encrypts the boot block under the chip's key, then burns the production
 * key's value into the key blocks and the secure-boot bits, and reads both
 * back: efuse cannot be unburnt, so a chip without a provisioned key, one
 * already secured, or one whose key blocks hold another key is refused
 * before anything is written; so is one whose boot block cannot be
 * encrypted (the ROM of a secured chip would have nothing to start). */
bool drvSecureWriteSecureFlags(void)
{
    if (drvSecureBootEnable()) {
        OSI_LOGW("secure boot: already enabled");
        return false;
    }
    if (!gProvisionKeySet || provisionKeyZero()) {
        OSI_LOGE("secure boot: no key provisioned, nothing burnt");
        return false;
    }
    uint32_t burnt[8] = {};
    if (!readKeyWordsOnce(burnt))
        return false;
    uint32_t wanted[8];
    for (unsigned i = 0; i < 8; i++) {
        uint32_t w;
        memcpy(&w, gProvisionKey + 4 * i, 4);
        wanted[i] = __builtin_bswap32(w);
        if ((burnt[i] & ~wanted[i]) != 0) {
            OSI_LOGE("secure boot: key block %u holds another key", unsigned(kKeyBlocks[i]));
            return false;
        }
    }
    if (!drvSecureReencryptBootBlock()) {
        OSI_LOGE("secure boot: boot block not encrypted, nothing burnt");
        return false;
    }
    for (unsigned i = 0; i < 8; i++) {
        if (!drvEfuseWrite(true, kKeyBlocks[i], wanted[i])) {
            OSI_LOGE("secure boot: key block %u not burnt", unsigned(kKeyBlocks[i]));
            return false;
        }
    }
    drvEfuseCacheInvalidateAll();
    if (!readKeyWordsOnce(burnt) || memcmp(burnt, wanted, sizeof(burnt)) != 0) {
        OSI_LOGE("secure boot: key read back differs");
        return false;
    }
    if (!drvEfuseWrite(true, DRV_EFUSE_SECURITY_BLOCK, DRV_EFUSE_SECURE_BOOT_BITS))
        return false;
    drvEfuseCacheInvalidateAll();
    const bool enabled = drvSecureBootEnable();
    OSI_LOGI("secure boot: provisioning %s", enabled ? "done" : "failed");
    return enabled;
}

} // extern "C"
