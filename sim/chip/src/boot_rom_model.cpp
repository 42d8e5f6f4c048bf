/* The boot ROM's hash and signature services (hal_rom.h), with libsodium's
 * SHA-512 and Ed25519 group operations: the verification takes the digest
 * the caller made, so it checks [S]B = R + [h]A itself rather than calling a
 * whole-message verify. */
#include <sodium.h>
#include <string.h>

#include "hal_rom.h"

namespace {

static_assert(sizeof(crypto_hash_sha512_state) <= HAL_ROM_HASH_STATE_SIZE, "hash state fits the caller's buffer");

void hashInit(void *state, uint32_t) { crypto_hash_sha512_init(static_cast<crypto_hash_sha512_state *>(state)); }

void hashUpdate(void *state, const void *data, uint32_t size)
{
    crypto_hash_sha512_update(static_cast<crypto_hash_sha512_state *>(state), static_cast<const uint8_t *>(data),
                              size);
}

void hashFinal(void *state, uint8_t digest[HAL_ROM_DIGEST_SIZE])
{
    crypto_hash_sha512_final(static_cast<crypto_hash_sha512_state *>(state), digest);
}

/* Record: R at 32, S at 64. Key record: the key value at 32. */
int sigVerify(const uint8_t digest[HAL_ROM_DIGEST_SIZE], const void *sigRecord, const void *keyRecord)
{
    if (sodium_init() < 0)
        return -1;
    const auto *sig = static_cast<const uint8_t *>(sigRecord);
    const uint8_t *r = sig + 32;
    const uint8_t *s = sig + 64;
    const uint8_t *a = static_cast<const uint8_t *>(keyRecord) + 32;
    if (!crypto_core_ed25519_is_valid_point(a) || !crypto_core_ed25519_is_valid_point(r))
        return -1;
    uint8_t h[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(h, digest);
    uint8_t sb[crypto_core_ed25519_BYTES], ha[crypto_core_ed25519_BYTES], rha[crypto_core_ed25519_BYTES];
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0 || crypto_scalarmult_ed25519_noclamp(ha, h, a) != 0 ||
        crypto_core_ed25519_add(rha, r, ha) != 0)
        return -1;
    return sodium_memcmp(sb, rha, sizeof(sb)) == 0 ? 0 : -1;
}

const halRomApi_t kRom = {hashInit, hashUpdate, hashFinal, sigVerify};

} // namespace

extern "C" const halRomApi_t *halSimBootRomTable(void) { return &kRom; }
