/* The boot ROM's hash and signature services (hal_rom.h), with libsodium's
 * SHA-512 and Ed25519 group operations: the verification takes the digest
 * the caller made, so it checks [S]B = R + [h]A itself rather than calling a
 * whole-message verify. */
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>
#include <sodium.h>
#include <string.h>
#include <zlib.h>

#include <random>

#include "drv_boot_block.h"
#include "hal_rom.h"
#include "sim_boot_rom.h"
#include "sim_efuse.h"
#include "sim_flash.h"

namespace {

// Supplies a table of hash and signature functions and, separately, works out which boot block the
// flash would start. The hash functions keep their state in the caller's buffer and must run as
// init, updates, final. The boot side reads two markers to choose between a plain block, a staged
// encrypted copy and an installed one, then checks checksums before and after decryption. The chip
// key is derived afresh from the fuses at each decryption, so nothing is cached between calls.
static_assert(sizeof(crypto_hash_sha512_state) <= HAL_ROM_HASH_STATE_SIZE, "hash state fits the caller's buffer");

// The second argument is ignored. The buffer is used in place as libsodium's state, so it must be
// aligned for that type.
void hashInit(void *state, uint32_t) { crypto_hash_sha512_init(static_cast<crypto_hash_sha512_state *>(state)); }

void hashUpdate(void *state, const void *data, uint32_t size)
{
    crypto_hash_sha512_update(static_cast<crypto_hash_sha512_state *>(state), static_cast<const uint8_t *>(data),
                              size);
}

// The state is finished after this; hashing again needs a new hashInit.
void hashFinal(void *state, uint8_t digest[HAL_ROM_DIGEST_SIZE])
{
    crypto_hash_sha512_final(static_cast<crypto_hash_sha512_state *>(state), digest);
}

/* Record: R at 32, S at 64. Key record: the key value at 32. */
int sigVerify(const uint8_t digest[HAL_ROM_DIGEST_SIZE], const void *sigRecord, const void *keyRecord)
{
    // libsodium returns 1 when it was already initialised, so repeated calls pass and only a
    // negative result is a failure.
    if (sodium_init() < 0)
        return -1;
    const auto *sig = static_cast<const uint8_t *>(sigRecord);
    const uint8_t *r = sig + 32;
    const uint8_t *s = sig + 64;
    const uint8_t *a = static_cast<const uint8_t *>(keyRecord) + 32;
    // Besides being on the curve, both points must be canonical and in the main subgroup, which
    // rules out points of small order.
    if (!crypto_core_ed25519_is_valid_point(a) || !crypto_core_ed25519_is_valid_point(r))
        return -1;
    uint8_t h[crypto_core_ed25519_SCALARBYTES];
    // Reduces the 64-byte digest modulo the group order to a 32-byte scalar. For the equation to
    // hold, the caller must have hashed R, the public key and the message in that order, as
    // Ed25519 defines.
    crypto_core_ed25519_scalar_reduce(h, digest);
    uint8_t sb[crypto_core_ed25519_BYTES], ha[crypto_core_ed25519_BYTES], rha[crypto_core_ed25519_BYTES];
    // The noclamp variants are needed because clamping would alter bits of S and h and break the
    // equation. A zero scalar is reported as a failure, so it ends in rejection.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0 || crypto_scalarmult_ed25519_noclamp(ha, h, a) != 0 ||
        crypto_core_ed25519_add(rha, r, ha) != 0)
        return -1;
    // Points are compared in their encoded form, where equal points have equal bytes.
    return sodium_memcmp(sb, rha, sizeof(sb)) == 0 ? 0 : -1;
}

// Filled by position, so the order must follow the fields of halRomApi_t.
const halRomApi_t kRom = {hashInit, hashUpdate, hashFinal, sigVerify};

} // namespace

extern "C" const halRomApi_t *halSimBootRomTable(void) { return &kRom; }

/* ---- the boot area, as the ROM reads it ---- */

namespace sim::bootrom {

namespace {

constexpr uint32_t kMaxBytes = DRV_BOOT_BLOCK_MAX_SECTORS * DRV_BOOT_SECTOR_SIZE;

uint32_t crc(const void *data, size_t size)
{
    return uint32_t(crc32(0, static_cast<const Bytef *>(data), uInt(size)));
}

std::string readArea(uint32_t offset, uint32_t size)
{
    std::string bytes(size, '\0');
    flash::readImage(flash::Chip::Internal, offset, bytes.data(), size);
    return bytes;
}

// Fills *m even when it returns false, so callers may use the fields only after true. The sector
// bound limits the later size calculation, and the checksum covers the bytes before the check
// field.
bool markerAt(uint32_t offset, uint32_t magic, drvBootMarker_t *m)
{
    std::string bytes = readArea(offset, sizeof(*m));
    memcpy(m, bytes.data(), sizeof(*m));
    return m->magic == magic && m->sectors >= 1 && m->sectors <= DRV_BOOT_BLOCK_MAX_SECTORS &&
           m->check == crc(m, offsetof(drvBootMarker_t, check));
}

/* The chip's key: derived from the unique id (double blocks 12 and 13) as
 * the ROM does at every start. */
void chipKey(uint8_t key[16])
{
    // Each half is stored twice and the copies are ORed, so a bit set in either copy counts: 0x0c
    // and 0x05 give 0x0d.
    uint32_t high = efuse::word(24) | efuse::word(25), low = efuse::word(26) | efuse::word(27);
    static const char kPurpose[] = "boot block key";
    // The purpose text goes in with its terminating zero, 15 bytes, followed by both words with
    // the most significant byte first: 23 bytes in all.
    uint8_t input[sizeof kPurpose + 8];
    memcpy(input, kPurpose, sizeof kPurpose);
    for (int i = 0; i < 4; i++) {
        input[sizeof kPurpose + i] = uint8_t(high >> (24 - 8 * i));
        input[sizeof kPurpose + 4 + i] = uint8_t(low >> (24 - 8 * i));
    }
    uint8_t digest[32];
    mbedtls_sha256_ret(input, sizeof input, digest, 0);
    // The first half of the SHA-256 digest serves as the AES-128 key.
    memcpy(key, digest, 16);
}

std::string decrypt(std::string bytes)
{
    uint8_t key[16];
    chipKey(key);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_dec(&ctx, key, 128);
    // Blocks are decrypted independently and in place. A tail shorter than 16 bytes stays as it
    // was: of 40 bytes, the last 8 are untouched.
    for (size_t at = 0; at + 16 <= bytes.size(); at += 16) {
        auto *block = reinterpret_cast<unsigned char *>(bytes.data() + at);
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, block, block);
    }
    mbedtls_aes_free(&ctx);
    return bytes;
}

/* Head and body of a plain block at the start of `sectors`; empty when
 * they do not check out. */
std::string checkedBlock(const std::string &sectors)
{
    drvBootBlockHead_t head;
    if (sectors.size() < sizeof head)
        return std::string();
    memcpy(&head, sectors.data(), sizeof head);
    // The earlier length test keeps the subtraction from wrapping, and the size is tested before
    // the checksum reads the body.
    if (head.magic != DRV_BOOT_BLOCK_MAGIC || head.size > sectors.size() - sizeof head ||
        crc(sectors.data() + sizeof head, head.size) != head.crc)
        return std::string();
    // Cuts off whatever follows the body in the last sector.
    return sectors.substr(0, sizeof head + head.size);
}

} // namespace

// The same size and seed give the same block, in plain form with a valid head.
std::string makeBootBlock(uint32_t bodySize, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string body(bodySize, '\0');
    for (char &c : body)
        c = char(random());
    drvBootBlockHead_t head = {DRV_BOOT_BLOCK_MAGIC, bodySize, crc(body.data(), body.size()), 0};
    return std::string(reinterpret_cast<const char *>(&head), sizeof head) + body;
}

AreaState areaState()
{
    drvBootMarker_t staged, done;
    AreaState state;
    state.staged = markerAt(DRV_BOOT_MARKER_OFFSET, DRV_BOOT_MARKER_STAGED, &staged);
    // A done marker counts only if it describes the staged block; one left by an earlier
    // installation has another size or checksum. The order also ensures staged is filled before it
    // is compared.
    state.done = state.staged && markerAt(DRV_BOOT_MARKER_DONE_OFFSET, DRV_BOOT_MARKER_DONE, &done) &&
                 done.sectors == staged.sectors && done.cipher_crc == staged.cipher_crc;
    return state;
}

std::string startableBootBlock()
{
    drvBootMarker_t staged;
    // Without a valid staged marker the area is taken to start with a plain block.
    if (!markerAt(DRV_BOOT_MARKER_OFFSET, DRV_BOOT_MARKER_STAGED, &staged))
        return checkedBlock(readArea(0, kMaxBytes));
    uint32_t size = staged.sectors * DRV_BOOT_SECTOR_SIZE;
    // Until the done marker matches, the copy at offset 0 may be incomplete, so the staged one is
    // used.
    uint32_t from = areaState().done ? 0 : DRV_BOOT_STAGING_OFFSET;
    std::string cipher = readArea(from, size);
    // This checksum covers the ciphertext, so damage shows before decryption; checkedBlock then
    // tests the plain contents. An empty result means nothing can start.
    if (crc(cipher.data(), cipher.size()) != staged.cipher_crc)
        return std::string();
    return checkedBlock(decrypt(cipher));
}

} // namespace sim::bootrom
