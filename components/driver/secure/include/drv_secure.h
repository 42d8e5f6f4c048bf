/* Secure boot, efuse access, AES and random numbers.
 *
 * With secure boot enabled in efuse, every image this processor loads or
 * installs carries a signature made with the key whose value is burnt into
 * efuse; the chip's boot ROM hashes and verifies. A signed image ends with
 * a 608-byte signature block whose first 96 bytes are the signature record:
 * the magic "KVRSEdB2" (8 bytes), 24 unused bytes, then the 64-byte
 * signature R (32 bytes) and S (32 bytes). */
#ifndef DRV_SECURE_H
#define DRV_SECURE_H

#include <stddef.h>
#include <stdint.h>

#include "hal_efuse.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define DRV_SECURE_SIG_BLOCK_SIZE 608u
#define DRV_SECURE_SIG_RECORD_SIZE 96u
#define DRV_SECURE_SIG_MAGIC "KVRSEdB2"
#define DRV_SECURE_KEY_MAGIC "KVRSEd"
#define DRV_SECURE_KEY_RECORD_SIZE 64u

/* Efuse: block 11 holds the three secure-boot bits; the key value's eight
 * words lie in these double blocks, in order, each byte-swapped. */
#define DRV_EFUSE_SECURITY_BLOCK 11u
#define DRV_EFUSE_SECURE_BOOT_BITS ((1u << 4) | (1u << 23) | (1u << 25))

typedef struct drvSigChecker drvSigChecker_t;

/* At least two of the three secure-boot bits are set. */
bool drvSecureBootEnable(void);
/* `data` of `size` bytes ends with a valid signature block. */
bool drvSecureEmbedSigCheck(const void *data, uint32_t size);
bool drvSecureContainValidSigHeader(const void *sig);

/* Streaming check: from a 96-byte signature record. */
drvSigChecker_t *drvSigCheckerCreate(const void *sig);
void drvSigCheckerUpdate(drvSigChecker_t *checker, const void *data, uint32_t size);
bool drvSigCheckerFinalCheck(drvSigChecker_t *checker);
void drvSigCheckerDelete(drvSigChecker_t *checker);

/* The provisioning operation of the diag system-information command:
 * encrypts the boot block under the chip's key (drv_boot_block.h), then burns
 * the provisioned key's value and the secure-boot bits into efuse. False
 * (nothing burnt) when secure boot is already on, no key is provisioned, the
 * key blocks hold another key or the boot block cannot be encrypted; false
 * when a burn fails. Called again after a power cut it goes on. */
bool drvSecureWriteSecureFlags(void);
/* The production key's 32-byte value for provisioning (a setting of the
 * production line); NULL forgets it. */
void drvSecureSetProvisionKey(const uint8_t *key_value);

/* Efuse access under one lock. */
uint32_t drvEfuseCount(void);
bool drvEfuseReadWrite(halEfuseReadWriteOp_t *ops, uint32_t count);
bool drvEfuseRead(bool is_double, uint32_t index, uint32_t *value);
bool drvEfuseWrite(bool is_double, uint32_t index, uint32_t value);
void drvEfuseCacheInvalidateAll(void);

/* The PMIC's efuse: open and close set and clear its enable bit; a read
 * gives 0 and the block's 16-bit value, or one of these. */
#define DRV_EFUSE_PMIC_ERR_TIMEOUT 1 /* not ready, or no read-done in time */
#define DRV_EFUSE_PMIC_ERR_BLOCK 6   /* a block above 31 */
#define DRV_EFUSE_PMIC_ERR_NULL 8
void drvEfusePmicOpen(void);
void drvEfusePmicClose(void);
int drvEfusePmicRead(uint32_t block_id, uint32_t *data);

/* AES-128 in place over `len` bytes rounded up to 16, each block on its own
 * (electronic code book): the caller's buffer must hold the rounded length. */
void aesEncryptObj(uint8_t *buf, uint32_t len, const uint8_t key[16]);

/* Fills `len` bytes from the true random generator; false when it fails. */
bool drvRngGenerate(void *buf, uint32_t len);

OSI_EXTERN_C_END

#endif
