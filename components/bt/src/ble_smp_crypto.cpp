/* The LE security functions over mbed TLS's AES-128 and AES-CMAC. The
 * Core specification states them on values most significant byte first;
 * the stack holds them least significant first, so inputs and outputs are
 * reversed as each function's comment says. */
#include "ble_smp_crypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <string.h>

#include <new>

#include "bt_osi.h"

// Computes the LE pairing, address and signing functions from two primitives: single-block AES
// encryption through mgr_le_encryption_e, and AES-CMAC through cmacMsbFirst. The ah, c1 and s1
// functions take the first path, and f4, f5, f6, g2 and signing take the second. The ah, c1, s1
// and smp_aes_cmac functions reverse the caller's buffers in place and leave them reversed, so a
// second call with the same buffers would see the opposite order. The f functions, g2 and signing
// build their messages in separate buffers and leave their inputs as they were. No state is kept
// between calls.
static_assert(sizeof(mbedtls_aes_context) <= sizeof(((AES_BLK *)nullptr)->ctx),
              "AES_BLK must hold mbed TLS's AES context");

namespace {

// Valid only after aes_key_init has constructed the context in this storage.
mbedtls_aes_context *aesContext(AES_BLK *blk) { return reinterpret_cast<mbedtls_aes_context *>(blk->ctx); }

/* AES-CMAC with key and message most significant first; `mac` most
 * significant first too. */
void cmacMsbFirst(const UINT8 *key, const UINT8 *input, UINT32 length, UINT8 *mac)
{
    const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
    // The key length is in bits. A failed call yields an all-zero MAC, since there is no return
    // value to report it.
    if (mbedtls_cipher_cmac(info, key, 128, input, length, mac) != 0)
        memset(mac, 0, 16);
}

/* A 7-byte address field of f5 and f6: the type byte, then the address
 * most significant first. `a` is {type, address least significant first}. */
void putAddressField(UINT8 *dst, const UINT8 *a)
{
    dst[0] = a[0];
    ble_smp_memcpy_swap(dst + 1, a + 1, 6);
}

bool allZero(const UINT8 *p, UINT32 n)
{
    for (UINT32 i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

extern "C" {

void mgr_le_encryption_array_reverse(UINT8 *buf, UINT32 size)
{
    for (UINT32 i = 0; i < size / 2; i++) {
        UINT8 t = buf[i];
        buf[i] = buf[size - 1 - i];
        buf[size - 1 - i] = t;
    }
}

// The ranges must not overlap: with dst equal to src, {1, 2} would become {2, 2}. Use
// mgr_le_encryption_array_reverse to reverse in place.
void ble_smp_memcpy_swap(UINT8 *dst, const UINT8 *src, UINT32 length)
{
    for (UINT32 i = 0; i < length; i++)
        dst[i] = src[length - 1 - i];
}

void big2nd(UINT8 *src, UINT32 size) { mgr_le_encryption_array_reverse(src, size); }

void bt_aes_init(void) {}

void aes_key_init(AES_BLK *blk, const UINT8 *key)
{
    // The context lives inside the caller's AES_BLK, so whoever sets the key must also call
    // mbedtls_aes_free on it, as mgr_le_encryption_e does.
    mbedtls_aes_context *ctx = new (blk->ctx) mbedtls_aes_context;
    mbedtls_aes_init(ctx);
    blk->ready = mbedtls_aes_setkey_enc(ctx, key, 128) == 0 ? 1 : 0;
}

void bt_aes_encrypt(AES_BLK *blk, const UINT8 *input, UINT8 *output, UINT32 size)
{
    // Only whole blocks are processed: a size of 20 encrypts 16 bytes and leaves the last 4 of the
    // output untouched.
    for (UINT32 pos = 0; pos + 16 <= size; pos += 16) {
        if (blk->ready == 0 || mbedtls_aes_crypt_ecb(aesContext(blk), MBEDTLS_AES_ENCRYPT, input + pos, output + pos) != 0)
            memset(output + pos, 0, 16);
    }
}

void mgr_le_encryption_e(const UINT8 *key, const UINT8 *input, UINT8 *output)
{
    AES_BLK blk;
    aes_key_init(&blk, key);
    bt_aes_encrypt(&blk, input, output, 16);
    mbedtls_aes_free(aesContext(&blk));
}

void mgr_le_encryption_ah(UINT8 *key, UINT8 *r, UINT8 *out)
{
    mgr_le_encryption_array_reverse(key, 16);
    mgr_le_encryption_array_reverse(r, 3);
    UINT8 rp[16] = {0};
    // The 3 bytes of r fill the low end of the block, behind 13 zero bytes. The result is likewise
    // the low 3 bytes of the ciphertext, returned least significant first.
    memcpy(rp + 13, r, 3);
    UINT8 enc[16];
    mgr_le_encryption_e(key, rp, enc);
    ble_smp_memcpy_swap(out, enc + 13, 3);
}

void mgr_le_encryption_c1(UINT8 *key, UINT8 *r, UINT8 *preq, UINT8 *pres, UINT8 *iat, UINT8 *ia, UINT8 *rat,
                          UINT8 *ra, UINT8 *output)
{
    mgr_le_encryption_array_reverse(key, 16);
    mgr_le_encryption_array_reverse(r, 16);
    mgr_le_encryption_array_reverse(preq, 7);
    mgr_le_encryption_array_reverse(pres, 7);
    mgr_le_encryption_array_reverse(ia, 6);
    mgr_le_encryption_array_reverse(ra, 6);
    /* p1 = pres || preq || rat || iat, p2 = padding || ia || ra. */
    UINT8 p1[16], p2[16] = {0};
    memcpy(p1, pres, 7);
    memcpy(p1 + 7, preq, 7);
    p1[14] = *rat;
    p1[15] = *iat;
    memcpy(p2 + 4, ia, 6);
    memcpy(p2 + 10, ra, 6);
    UINT8 block[16], tmp[16];
    // Two chained encryptions: p1 is mixed into r before the first, p2 into its result before the
    // second.
    for (int i = 0; i < 16; i++)
        block[i] = r[i] ^ p1[i];
    mgr_le_encryption_e(key, block, tmp);
    for (int i = 0; i < 16; i++)
        block[i] = tmp[i] ^ p2[i];
    mgr_le_encryption_e(key, block, output);
    mgr_le_encryption_array_reverse(output, 16);
}

void mgr_le_encryption_s1(UINT8 *key, UINT8 *r1, UINT8 *r2, UINT8 *output)
{
    mgr_le_encryption_array_reverse(key, 16);
    mgr_le_encryption_array_reverse(r1, 16);
    mgr_le_encryption_array_reverse(r2, 16);
    UINT8 rp[16];
    // After the reversal the least significant half of each random is at offset 8; r1 supplies the
    // upper half of the block and r2 the lower.
    memcpy(rp, r1 + 8, 8);
    memcpy(rp + 8, r2 + 8, 8);
    mgr_le_encryption_e(key, rp, output);
    mgr_le_encryption_array_reverse(output, 16);
}

void smp_aes_cmac_128(const UINT8 *key, const UINT8 *input, UINT32 length, UINT8 *mac)
{
    UINT8 m[16];
    cmacMsbFirst(key, input, length, m);
    ble_smp_memcpy_swap(mac, m, 16);
}

void smp_aes_cmac(UINT8 *key, UINT8 *input, UINT32 length, UINT8 *mac)
{
    mgr_le_encryption_array_reverse(key, 16);
    mgr_le_encryption_array_reverse(input, length);
    UINT8 m[16];
    smp_aes_cmac_128(key, input, length, m); /* m least significant first */
    // With m least significant first, bytes 8 to 15 are the most significant 64 bits of the MAC.
    memcpy(mac, m + 8, 8);
}

void ble_smp_encrption_f4(const UINT8 *u, const UINT8 *v, const UINT8 *x, UINT8 z, UINT8 *confirm)
{
    UINT8 msg[65], key[16];
    ble_smp_memcpy_swap(msg, u, 32);
    ble_smp_memcpy_swap(msg + 32, v, 32);
    msg[64] = z;
    ble_smp_memcpy_swap(key, x, 16);
    smp_aes_cmac_128(key, msg, sizeof msg, confirm);
}

int ble_smp_f5(const UINT8 *w, const UINT8 *n1, const UINT8 *n2, const UINT8 *a1, const UINT8 *a2, UINT8 *mackey,
               UINT8 *ltk)
{
    static const UINT8 kSalt[16] = {0x6C, 0x88, 0x83, 0x91, 0xAA, 0xF5, 0xA5, 0x38,
                                    0x60, 0x37, 0x0B, 0xDB, 0x5A, 0x60, 0x83, 0xBE};
    // Refused before anything is written, so mackey and ltk keep their old contents on this path.
    if (allZero(w, 32) || allZero(n2, 16)) {
        BT_LOG("[smp]f5: no DHKey or peer random");
        return BT_INVALIDPARAM;
    }
    UINT8 dh[32], t[16];
    ble_smp_memcpy_swap(dh, w, 32);
    // The intermediate key t stays most significant first, because it is used directly as the CMAC
    // key below.
    cmacMsbFirst(kSalt, dh, sizeof dh, t);
    UINT8 msg[53];
    msg[0] = 0;
    msg[1] = 0x62, msg[2] = 0x74, msg[3] = 0x6C, msg[4] = 0x65;
    ble_smp_memcpy_swap(msg + 5, n1, 16);
    ble_smp_memcpy_swap(msg + 21, n2, 16);
    putAddressField(msg + 37, a1);
    putAddressField(msg + 44, a2);
    msg[51] = 0x01, msg[52] = 0x00;
    smp_aes_cmac_128(t, msg, sizeof msg, mackey);
    // Only this first byte differs between the two derivations: 0 gives mackey, 1 gives ltk.
    msg[0] = 1;
    smp_aes_cmac_128(t, msg, sizeof msg, ltk);
    memset(dh, 0, sizeof dh);
    memset(t, 0, sizeof t);
    return BT_SUCCESS;
}

void ble_smp_f6(const UINT8 *mackey, const UINT8 *n1, const UINT8 *n2, const UINT8 *r, const UINT8 *iocap,
                const UINT8 *a1, const UINT8 *a2, UINT8 *out)
{
    UINT8 msg[65], key[16];
    ble_smp_memcpy_swap(msg, n1, 16);
    ble_smp_memcpy_swap(msg + 16, n2, 16);
    ble_smp_memcpy_swap(msg + 32, r, 16);
    // Copied without reversal, so iocap must arrive in message order, unlike the randoms and r.
    memcpy(msg + 48, iocap, 3);
    putAddressField(msg + 51, a1);
    putAddressField(msg + 58, a2);
    ble_smp_memcpy_swap(key, mackey, 16);
    smp_aes_cmac_128(key, msg, sizeof msg, out);
    memset(key, 0, sizeof key);
}

UINT32 ble_smp_g2(const UINT8 *u, const UINT8 *v, const UINT8 *x, const UINT8 *y)
{
    UINT8 msg[80], key[16], mac[16];
    ble_smp_memcpy_swap(msg, u, 32);
    ble_smp_memcpy_swap(msg + 32, v, 32);
    ble_smp_memcpy_swap(msg + 64, y, 16);
    ble_smp_memcpy_swap(key, x, 16);
    smp_aes_cmac_128(key, msg, sizeof msg, mac);
    // mac is least significant first, so this reads its lowest 32 bits. The remainder lies in 0 to
    // 999999; for example 16777216 gives 777216, and smaller values need leading zeros to show six
    // digits.
    return bt_get_le32(mac) % 1000000u;
}

int ble_smp_sign(const UINT8 *csrk, UINT32 counter, const UINT8 *input, UINT32 len, UINT8 *output)
{
    // A working copy, because smp_aes_cmac reverses both message and key in place; csrk is copied
    // for the same reason.
    auto *msg = static_cast<UINT8 *>(osi_malloc(len + 4));
    if (msg == nullptr)
        return BT_NORESOURCES;
    memcpy(msg, input, len);
    // The counter goes last because the whole buffer is then reversed: {A, B} with counter 1 is
    // authenticated as 00 00 00 01 B A.
    bt_put_le32(msg + len, counter);
    UINT8 key[16];
    memcpy(key, csrk, 16);
    bt_put_le32(output, counter);
    // output must hold 12 bytes: the 4-byte counter, then the 8-byte MAC.
    smp_aes_cmac(key, msg, len + 4, output + 4);
    memset(key, 0, sizeof key);
    osi_free(msg);
    return BT_SUCCESS;
}

void smp_get_rand_16(UINT8 *data) { bt_put_le16(data, (UINT16)osi_rand()); }

void smp_get_rand_64_ex(UINT8 *buf)
{
    for (int i = 0; i < 2; i++)
        bt_put_le32(buf + 4 * i, osi_rand());
}

void smp_get_rand_128_ex(UINT8 *buf)
{
    for (int i = 0; i < 4; i++)
        bt_put_le32(buf + 4 * i, osi_rand());
}

} // extern "C"
