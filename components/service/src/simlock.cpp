/* SIM-lock data; see srv_simlock.h. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'L', 'C', 'K')

#include "srv_simlock.h"

#include <stdlib.h>
#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>

#include "hal_efuse.h"
#include "osi_api.h"
#include "vfs.h"

/* Modem NV (weak until the NV store is part of the build). */
extern "C" int nvmReadItem(uint32_t nvid, void *buf, uint32_t size) __attribute__((weak));

namespace {

// Keeps the SIM-lock areas in one fixed-size file and decides whether their contents can be
// believed. The chain starts at a key digest in the efuses: it vouches for the public key text in
// the file, and that key verifies the signature over the lock data. The signature is stored
// AES-encrypted under a key derived from the chip's unique id, so a file copied to another chip
// does not verify. State and lock-list queries go through simlockDataVerify, which rereads
// everything; no verdict is cached. simlockStorageInit must have created the file before reads or
// writes can succeed.
constexpr uint32_t kHashSha1 = 5;
constexpr uint32_t kHashSha256 = 6;
constexpr uint32_t kUidBlockHigh = 12, kUidBlockLow = 13;

/* Set by the factory identification, which this system does not offer. */
bool s_identifypass = false;
// While this is null, readNv falls back to nvmReadItem.
srvSimlockNvRead_t gNvRead = nullptr;

// An installed reader replaces the modem's NV completely: if it fails, nvmReadItem is not tried.
// Callers compare the result with the exact byte count they asked for, so -1 and a short read both
// count as failure.
int readNv(uint32_t nvid, void *buf, uint32_t size)
{
    if (gNvRead != nullptr)
        return gNvRead(nvid, buf, size);
    // A weak function that nobody defines has a null address, so this test keeps the call from
    // jumping to zero.
    if (nvmReadItem != nullptr)
        return nvmReadItem(nvid, buf, size);
    return -1;
}

// Fixes the byte order whatever the CPU's own: 0x01020304 is stored as 01 02 03 04. Digests and
// the chip key are built from these bytes, so another order would no longer match what is already
// stored.
void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

/* Compares without stopping at the first difference. */
bool sameBytes(const uint8_t *a, const uint8_t *b, size_t n)
{
    // Collects every differing bit: 0x12 against 0x13 leaves 0x01, and later equal bytes cannot
    // clear it again.
    uint8_t diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

/* Clears key material. A plain memset of a buffer that is not read again
 * may be left out by the compiler; this clear is never left out. */
void wipe(void *p, size_t n) { mbedtls_platform_zeroize(p, n); }

bool allZero(const uint8_t *p, size_t n)
{
    uint8_t any = 0;
    for (size_t i = 0; i < n; i++)
        any |= p[i];
    return any == 0;
}

// The buffer must have room for SIMLOCK_KEYS_SIZE bytes; simlockSHA passes the tail of its own
// buffer.
uint32_t prvSimlock_ReadKeys(void *buf)
{
    OSI_ASSERT(buf != nullptr, "simlock: NULL keys buffer");
    return simlockStorageRead(buf, SIMLOCK_KEYS_OFFSET, SIMLOCK_KEYS_SIZE, 0, SIMLOCK_KEYS_SIZE) ? SIMLOCK_SUCCESS
                                                                                                 : SIMLOCK_READ_KEYS_ERROR;
}

/* The operator key's digest from the efuse array; false when none is
 * programmed (the module was never locked) or it cannot be read. */
bool trustedKeyDigest(uint8_t digest[32], bool *provisioned)
{
    *provisioned = false;
    halEfuseOpen();
    bool ok = true;
    // The first failed read ends the loop, so after a failure the rest of the digest is not filled
    // in and must not be used.
    for (uint32_t i = 0; i < SIMLOCK_EFUSE_KEY_WORDS && ok; i++) {
        uint32_t v = 0;
        ok = halEfuseDoubleRead(SIMLOCK_EFUSE_KEY_BLOCK + i, &v);
        putBe32(digest + 4 * i, v);
    }
    halEfuseClose();
    if (!ok) {
        /* An unreadable anchor must not unlock a locked module. */
        OSI_LOGE("simlock: key digest unreadable");
        *provisioned = true;
        return false;
    }
    *provisioned = !allZero(digest, 32);
    // A false result has two meanings that only `provisioned` tells apart: false there means no
    // key was programmed, true means the efuses could not be read.
    return *provisioned;
}

/* The key text of the file, trusted only when it hashes to the anchor. */
bool readTrustedKeyText(uint8_t text[SIMLOCK_PUBKEY_SIZE])
{
    uint8_t anchor[32], digest[32];
    bool provisioned;
    if (!trustedKeyDigest(anchor, &provisioned))
        return false;
    if (!simlockStorageRead(text, SIMLOCK_PUBKEY_OFFSET, SIMLOCK_PUBKEY_SIZE, 0, SIMLOCK_PUBKEY_SIZE))
        return false;
    // The hash covers the text exactly as stored, so even a change in the case of a hex digit
    // makes the key fail.
    if (mbedtls_sha256_ret(text, SIMLOCK_PUBKEY_SIZE, digest, 0) != 0 || !sameBytes(digest, anchor, 32)) {
        OSI_LOGE("simlock: the stored public key is not the operator's");
        return false;
    }
    return true;
}

// Shared by both directions. The IV is not passed in or stored: it is the first 16 bytes of the
// key's SHA-256, so encryption and decryption with the same key always agree on it. The output
// needs room for `len` bytes.
bool aesCbc(int mode, const uint8_t *input, uint32_t len, uint8_t *output, const uint8_t *key, uint32_t key_len)
{
    OSI_ASSERT(input != nullptr && output != nullptr && key != nullptr, "simlock: NULL AES buffer");
    // No padding is added, so only whole 16-byte blocks can be processed: 256 passes, 250 is
    // refused.
    if (len % 16 != 0) {
        OSI_LOGE("simlock: AES length %u is not a multiple of 16", unsigned(len));
        return false;
    }
    if (key_len != 16 && key_len != 24 && key_len != 32)
        return false;
    uint8_t ivSource[32];
    if (mbedtls_sha256_ret(key, key_len, ivSource, 0) != 0)
        return false;
    uint8_t iv[16];
    // The cipher call overwrites the IV as it chains blocks, which is why it works on a local
    // copy.
    memcpy(iv, ivSource, sizeof iv);
    wipe(ivSource, sizeof ivSource);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    // AES needs a different key schedule for each direction, and the key size is given in bits: 32
    // bytes become 256.
    int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&ctx, key, key_len * 8)
                                         : mbedtls_aes_setkey_dec(&ctx, key, key_len * 8);
    // A zero length succeeds without touching the output, provided the key was accepted.
    if (rc == 0 && len != 0)
        rc = mbedtls_aes_crypt_cbc(&ctx, mode, len, iv, input, output);
    mbedtls_aes_free(&ctx);
    wipe(iv, sizeof iv);
    return rc == 0;
}

} // namespace

extern "C" {

// Passing null goes back to the modem's nvmReadItem.
void srvSimlockSetNvReader(srvSimlockNvRead_t reader) { gNvRead = reader; }

bool simlockStorageInit(void)
{
    // A file of any size counts as present, so existing lock data is never overwritten here. A
    // file that is too short shows up later, when readStorage refuses it.
    if (vfs_sfile_size(SIMLOCK_FILE) >= 0)
        return true;
    uint8_t *zeros = static_cast<uint8_t *>(calloc(1, SIMLOCK_FILE_SIZE));
    if (zeros == nullptr)
        return false;
    // The fresh file is all zeros, so its data size is 0, which simlockReadDataSize rejects.
    // Verification therefore fails until real lock data is written.
    const ssize_t written = vfs_sfile_write(SIMLOCK_FILE, zeros, SIMLOCK_FILE_SIZE);
    free(zeros);
    if (written != ssize_t(SIMLOCK_FILE_SIZE)) {
        OSI_LOGE("simlock: creating %s failed", SIMLOCK_FILE);
        return false;
    }
    return true;
}

bool srvSimlockInit(void) { return simlockStorageInit(); }

static bool accessAllowed(uint32_t stor_length, uint32_t offset, uint32_t length)
{
    // The sum is made in 64 bits because 0xFFFFFFFF + 2 would wrap to 1 in 32 bits and pass. A
    // stor_length of 1 skips the area check; the callers' check against the file size still
    // applies.
    if (stor_length == 1 || uint64_t(offset) + length <= stor_length)
        return true;
    OSI_LOGE("simlock: access %u+%u outside an area of %u bytes", unsigned(offset), unsigned(length),
             unsigned(stor_length));
    return false;
}

/* The whole file: it is small, and a whole-file write replaces it
 * power-safely, so an interrupted update never leaves half an area. */
static uint8_t *readStorage(void)
{
    // On success the caller owns this buffer and must free it.
    uint8_t *file = static_cast<uint8_t *>(calloc(1, SIMLOCK_FILE_SIZE));
    if (file == nullptr)
        return nullptr;
    if (vfs_sfile_read(SIMLOCK_FILE, file, SIMLOCK_FILE_SIZE) != ssize_t(SIMLOCK_FILE_SIZE)) {
        free(file);
        return nullptr;
    }
    return file;
}

bool simlockStorageRead(void *buffer, uint32_t stor_offset, uint32_t stor_length, uint32_t offset, uint32_t length)
{
    if (buffer == nullptr || !accessAllowed(stor_length, offset, length))
        return false;
    // From here on a failed read leaves zeros in the buffer, whereas a refused access above leaves
    // it untouched.
    memset(buffer, 0, length);
    const uint64_t at = uint64_t(stor_offset) + offset;
    // An access past the end of the file takes the same null path as a failed read, so both are
    // reported as a short read.
    uint8_t *file = at + length <= SIMLOCK_FILE_SIZE ? readStorage() : nullptr;
    if (file == nullptr) {
        OSI_LOGE("simlock: short read at %u", unsigned(at));
        return false;
    }
    memcpy(buffer, file + at, length);
    free(file);
    return true;
}

bool simlockStorageWrite(const void *buffer, uint32_t stor_offset, uint32_t stor_length, uint32_t offset,
                         uint32_t length)
{
    if (buffer == nullptr || !accessAllowed(stor_length, offset, length))
        return false;
    const uint64_t at = uint64_t(stor_offset) + offset;
    // The other areas are read first because the write below replaces the whole file; without
    // them, updating one area would lose the rest.
    uint8_t *file = at + length <= SIMLOCK_FILE_SIZE ? readStorage() : nullptr;
    if (file == nullptr) {
        OSI_LOGE("simlock: short write at %u", unsigned(at));
        return false;
    }
    memcpy(file + at, buffer, length);
    const bool ok = vfs_sfile_write(SIMLOCK_FILE, file, SIMLOCK_FILE_SIZE) == ssize_t(SIMLOCK_FILE_SIZE);
    free(file);
    if (!ok)
        OSI_LOGE("simlock: short write at %u", unsigned(at));
    return ok;
}

uint32_t simlockReadDataSize(uint32_t *len)
{
    OSI_ASSERT(len != nullptr, "simlock: NULL size");
    // The size is logged even when the read fails; that is defined because simlockStorageRead
    // zeroes it before touching the file. The upper limit also bounds the allocation in
    // simlockSHA.
    if (!simlockStorageRead(len, SIMLOCK_DATASIZE_OFFSET, 4, 0, 4) || *len == 0 || *len > SIMLOCK_DATA_MAX) {
        OSI_LOGE("simlock: lock data size %u invalid", unsigned(*len));
        return SIMLOCK_READ_DATASIZE_ERROR;
    }
    return SIMLOCK_SUCCESS;
}

uint32_t simlockReadData(void *buf, uint32_t len)
{
    OSI_ASSERT(buf != nullptr, "simlock: NULL data buffer");
    // `len` may be shorter than the stored data, as when srvSimlockGetLocksData reads just the
    // lists, but not longer than SIMLOCK_DATA_MAX.
    return simlockStorageRead(buf, SIMLOCK_DATA_OFFSET, SIMLOCK_DATA_MAX, 0, len) ? SIMLOCK_SUCCESS
                                                                                  : SIMLOCK_READ_DATA_ERROR;
}

uint32_t simlockReadDummy(void *buf)
{
    OSI_ASSERT(buf != nullptr, "simlock: NULL dummy buffer");
    return simlockStorageRead(buf, SIMLOCK_DUMMY_OFFSET, SIMLOCK_DUMMY_SIZE, 0, SIMLOCK_DUMMY_SIZE)
               ? SIMLOCK_SUCCESS
               : SIMLOCK_READ_DUMMY_ERROR;
}

uint32_t simlockReadEncryptUserData(void *buf)
{
    OSI_ASSERT(buf != nullptr, "simlock: NULL user-data buffer");
    return simlockStorageRead(buf, SIMLOCK_USERCODE_OFFSET, SIMLOCK_USERCODE_SIZE, 0, SIMLOCK_USERCODE_SIZE)
               ? SIMLOCK_SUCCESS
               : SIMLOCK_READ_USERDATA_ERROR;
}

uint32_t simlockWriteDataSignature(const void *sig)
{
    OSI_ASSERT(sig != nullptr, "simlock: NULL signature");
    return simlockStorageWrite(sig, SIMLOCK_SIGNATURE_OFFSET, SIMLOCK_SIGNATURE_SIZE, 0, SIMLOCK_SIGNATURE_SIZE)
               ? SIMLOCK_SUCCESS
               : SIMLOCK_WRITE_SIGNATURE_ERROR;
}

// Hashes the lock data, the dummy area, 8 bytes of IMEI from NV and the keys, joined in that
// order. The signature is made over this digest, so changing the order or a length invalidates
// signatures already issued. `hashlen` is only the room in `shasum`: the digest is 20 bytes for
// SHA-1 and 32 for SHA-256 however large it is.
uint32_t simlockSHA(uint32_t hash_id, uint32_t hashlen, uint8_t *shasum)
{
    if (shasum == nullptr || (hash_id == kHashSha1 && hashlen < 20) || (hash_id == kHashSha256 && hashlen < 32) ||
        (hash_id != kHashSha1 && hash_id != kHashSha256))
        return SIMLOCK_SHA1_ERROR;
    uint32_t len = 0;
    // Any nonzero value is taken as an error here and below, so SIMLOCK_SUCCESS must stay zero.
    if (const uint32_t err = simlockReadDataSize(&len))
        return err;
    const uint32_t total = len + SIMLOCK_DUMMY_SIZE + 8 + SIMLOCK_KEYS_SIZE;
    uint8_t *buf = static_cast<uint8_t *>(malloc(total));
    if (buf == nullptr)
        return SIMLOCK_ERROR;
    uint32_t err = simlockReadData(buf, len);
    // Each part is read only if the ones before it succeeded, so the first error is the one
    // returned and a partly filled buffer is never hashed.
    if (err == 0)
        err = simlockReadDummy(buf + len);
    if (err == 0 && readNv(SIMLOCK_NV_IMEI1, buf + len + SIMLOCK_DUMMY_SIZE, 8) != 8)
        err = SIMLOCK_READ_DATA_ERROR;
    if (err == 0)
        err = prvSimlock_ReadKeys(buf + len + SIMLOCK_DUMMY_SIZE + 8);
    if (err == 0) {
        const int rc = hash_id == kHashSha1 ? mbedtls_sha1_ret(buf, total, shasum)
                                            : mbedtls_sha256_ret(buf, total, shasum, 0);
        if (rc != 0)
            err = SIMLOCK_SHA1_ERROR;
    }
    free(buf);
    return err;
}

// Derives the chip's own 32-byte key, used both for the user-data code and for encrypting the
// signature. It is recomputed on each call; callers wipe their copy after use.
bool simlockGetUid(uint8_t uid[32])
{
    uint32_t high = 0, low = 0;
    halEfuseOpen();
    // The second word is skipped if the first fails, but the efuses are closed in either case.
    const bool ok = halEfuseDoubleRead(kUidBlockHigh, &high) && halEfuseDoubleRead(kUidBlockLow, &low);
    halEfuseClose();
    if (!ok) {
        OSI_LOGE("simlock: unique id unreadable");
        return false;
    }
    uint8_t id[32] = {};
    putBe32(id, high);
    putBe32(id + 4, low);
    // All 32 bytes are hashed: the 8 id bytes and 24 zeros. Hashing only the 8 would give another
    // key, and stored signatures could no longer be decrypted.
    const bool hashed = mbedtls_sha256_ret(id, sizeof id, uid, 0) == 0;
    wipe(id, sizeof id);
    return hashed;
}

bool simlockAesEncrypt(const uint8_t *input, uint32_t input_len, uint8_t *output, const uint8_t *inkey,
                       uint32_t key_len)
{
    return aesCbc(MBEDTLS_AES_ENCRYPT, input, input_len, output, inkey, key_len);
}

bool simlockAesDecrypt(const uint8_t *input, uint32_t input_len, uint8_t *output, const uint8_t *inkey,
                       uint32_t key_len)
{
    return aesCbc(MBEDTLS_AES_DECRYPT, input, input_len, output, inkey, key_len);
}

// An HMAC-SHA256 under the chip key, which ties the user data to this chip. Only the first
// SIMLOCK_USER_DATA_PROTECTED bytes are covered; changes beyond them leave the code the same.
bool simlockUserDataCode(const uint8_t *user_data, const uint8_t key[32], uint8_t code[32])
{
    const mbedtls_md_info_t *md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    return md != nullptr && mbedtls_md_hmac(md, key, 32, user_data, SIMLOCK_USER_DATA_PROTECTED, code) == 0;
}

// The caller initialises the context beforehand and frees it afterwards, also when this returns
// false.
bool simlockGetRsaPubkey(mbedtls_rsa_context *ctx)
{
    uint8_t text[SIMLOCK_PUBKEY_SIZE + 1] = {};
    if (!readTrustedKeyText(text))
        return false;
    // The text is 512 hex digits of modulus followed by 8 of exponent, without a separator. Each
    // array has one extra zero byte to end the string; an exponent text of 00010001 gives 65537.
    char n[513] = {}, e[9] = {};
    memcpy(n, text, 512);
    memcpy(e, text + 512, 8);
    mbedtls_mpi N, E;
    mbedtls_mpi_init(&N);
    mbedtls_mpi_init(&E);
    // The 512 digits must make a full 256-byte modulus; one with its leading byte zero comes out
    // shorter and is refused.
    bool ok = mbedtls_mpi_read_string(&N, 16, n) == 0 && mbedtls_mpi_read_string(&E, 16, e) == 0 &&
              mbedtls_rsa_import(ctx, &N, nullptr, nullptr, nullptr, &E) == 0 && mbedtls_rsa_complete(ctx) == 0 &&
              mbedtls_rsa_get_len(ctx) == 256 && mbedtls_rsa_check_pubkey(ctx) == 0;
    // The import copied both numbers into the context, so they can be released whatever the
    // outcome.
    mbedtls_mpi_free(&N);
    mbedtls_mpi_free(&E);
    if (!ok)
        OSI_LOGE("simlock: public key unusable");
    return ok;
}

// Passes only if the user data carries this chip's code and the decrypted signature matches a
// fresh digest of the stored data. A failure at any step, including an unreadable area, gives
// false.
bool simlockDataVerify(void)
{
    uint8_t encSig[SIMLOCK_SIGNATURE_SIZE], sig[SIMLOCK_SIGNATURE_SIZE];
    uint8_t digest[32], storedCode[32], key[32], code[32];
    uint8_t user[SIMLOCK_USER_DATA_SIZE];
    if (!simlockStorageRead(encSig, SIMLOCK_SIGNATURE_OFFSET, SIMLOCK_SIGNATURE_SIZE, 0, SIMLOCK_SIGNATURE_SIZE)) {
        OSI_LOGE("simlock: signature unreadable");
        return false;
    }
    if (const uint32_t err = simlockSHA(kHashSha256, sizeof digest, digest)) {
        OSI_LOGE("simlock: digest failed (%u)", unsigned(err));
        return false;
    }
    // Up to here nothing needs releasing, so plain returns are fine. After the RSA context is set
    // up, failures only clear `ok`, so that the cleanup at the end always runs.
    if (simlockReadEncryptUserData(storedCode) != 0 || !simlockGetUid(key))
        return false;
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    bool ok = simlockGetRsaPubkey(&rsa);
    if (ok && readNv(SIMLOCK_NV_USER_DATA, user, sizeof user) != int(sizeof user)) {
        OSI_LOGE("simlock: user data unreadable");
        ok = false;
    }
    if (ok && (!simlockUserDataCode(user, key, code) || !sameBytes(code, storedCode, sizeof code))) {
        OSI_LOGE("simlock: user data does not belong to this chip");
        ok = false;
    }
    if (ok && !simlockAesDecrypt(encSig, sizeof encSig, sig, key, sizeof key)) {
        OSI_LOGE("simlock: signature decryption failed");
        ok = false;
    }
    // The verify call takes no signature length: it reads as many bytes as the modulus has, 256 as
    // simlockGetRsaPubkey enforces, so `sig` must be at least that large.
    if (ok && mbedtls_rsa_pkcs1_verify(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, sizeof digest,
                                       digest, sig) != 0) {
        OSI_LOGE("simlock: signature does not verify");
        ok = false;
    }
    mbedtls_rsa_free(&rsa);
    wipe(key, sizeof key);
    return ok;
}

srvSimlockState_t srvSimlockGetState(void)
{
    uint8_t anchor[32];
    bool provisioned;
    // The return value is ignored on purpose: `provisioned` is also true when the efuses cannot be
    // read, so a read failure goes on to verification instead of reporting an unlocked module.
    trustedKeyDigest(anchor, &provisioned);
    if (!provisioned)
        return SIMLOCK_STATE_NONE;
    return simlockDataVerify() ? SIMLOCK_STATE_VERIFIED : SIMLOCK_STATE_FAILED;
}

// The caller's structure is written only on success; on any failure it keeps its old contents.
bool srvSimlockGetLocksData(srvSimlockData_t *data)
{
    if (data == nullptr || !simlockDataVerify())
        return false;
    uint32_t len = 0;
    // Data that ends before the last list is refused; anything stored after the lists is allowed
    // and not read.
    if (simlockReadDataSize(&len) != 0 || len < SIMLOCK_DATA_LISTS_END)
        return false;
    uint8_t lists[SIMLOCK_DATA_LISTS_END];
    if (simlockReadData(lists, sizeof lists) != 0)
        return false;
    srvSimlockData_t out;
    memset(&out, 0, sizeof out);
    memcpy(&out.SIM_lock_status, lists + SIMLOCK_DATA_STATUS_AT, 4);
    memcpy(&out.max_num_trials, lists + SIMLOCK_DATA_TRIALS_AT, 4);
    // The lists are copied as raw bytes, so the structure's layout must stay equal to the stored
    // format.
    memcpy(&out.network_locks, lists + SIMLOCK_DATA_NETWORK_AT, sizeof out.network_locks);
    memcpy(&out.network_subset_locks, lists + SIMLOCK_DATA_SUBSET_AT, sizeof out.network_subset_locks);
    memcpy(&out.SP_locks, lists + SIMLOCK_DATA_SP_AT, sizeof out.SP_locks);
    memcpy(&out.corporate_locks, lists + SIMLOCK_DATA_CORPORATE_AT, sizeof out.corporate_locks);
    memcpy(&out.user_locks, lists + SIMLOCK_DATA_USER_AT, sizeof out.user_locks);
    *data = out;
    return true;
}

bool srvSimlockDdataSha(uint8_t hash[32])
{
    if (!s_identifypass || hash == nullptr)
        return false;
    return simlockSHA(kHashSha256, 32, hash) == SIMLOCK_SUCCESS;
}

bool srvSimlockSignData(const uint8_t *signed_data, uint32_t len)
{
    if (!s_identifypass || signed_data == nullptr || len != SIMLOCK_SIGNATURE_SIZE)
        return false;
    uint8_t digest[32], key[32], enc[SIMLOCK_SIGNATURE_SIZE];
    // The digest is taken from what the file and NV hold now, so the lock data, dummy area and
    // keys must be in place before the signature is handed in.
    if (simlockSHA(kHashSha256, sizeof digest, digest) != 0 || !simlockGetUid(key))
        return false;
    mbedtls_rsa_context rsa;
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    // The plain signature is verified before it is encrypted and stored, so a wrong one never
    // replaces the signature already in the file.
    bool ok = simlockGetRsaPubkey(&rsa) &&
              mbedtls_rsa_pkcs1_verify(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, sizeof digest,
                                       digest, signed_data) == 0 &&
              simlockAesEncrypt(signed_data, len, enc, key, sizeof key) && simlockWriteDataSignature(enc) == 0;
    mbedtls_rsa_free(&rsa);
    wipe(key, sizeof key);
    // One identification pays for one stored signature; a failed attempt does not use it up.
    if (ok)
        s_identifypass = false;
    return ok;
}

} // extern "C"
