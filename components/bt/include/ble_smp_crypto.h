/* The LE Security Manager's cryptographic toolbox: AES-128, the security
 * functions e, ah, c1 and s1, AES-CMAC (RFC 4493) with the Secure
 * Connections functions f4, f5, f6 and g2 built on it, the signature of
 * signed writes, the pairing layer's random numbers, and the local P-256
 * key pair and DHKey.
 *
 * Byte order: keys, random numbers, confirm values, addresses, public-key
 * coordinates and the DHKey are held least significant byte first, as
 * they travel in SMP and HCI. Functions documented as "reversing in place"
 * reverse the caller's buffers: pass copies. The block cipher, CMAC and
 * the curve arithmetic are mbed TLS's. */
#ifndef BLE_SMP_CRYPTO_H
#define BLE_SMP_CRYPTO_H

#include "bt_types.h"

OSI_EXTERN_C_BEGIN

/* One AES-128 key schedule (the cipher context of mbed TLS, kept opaque so
 * that callers need not include its headers). */
typedef struct {
    UINT32 ctx[80];
    UINT8 ready;
} AES_BLK;

/* ---- byte order ---- */
void mgr_le_encryption_array_reverse(UINT8 *buf, UINT32 size);
void ble_smp_memcpy_swap(UINT8 *dst, const UINT8 *src, UINT32 length);
void big2nd(UINT8 *src, UINT32 size);

/* ---- AES-128 ---- */
/* Layer start: the cipher needs no tables of ours (kept for the layer's
 * start sequence). */
void bt_aes_init(void);
/* Key expansion; `key` most significant byte first (16 bytes). */
void aes_key_init(AES_BLK *blk, const UINT8 *key);
/* ECB over each whole 16-byte block of `input`; a remainder is ignored. */
void bt_aes_encrypt(AES_BLK *blk, const UINT8 *input, UINT8 *output, UINT32 size);

/* ---- the Core specification's security functions ---- */
/* e: AES-128 of one block, key and data most significant byte first. */
void mgr_le_encryption_e(const UINT8 *key, const UINT8 *input, UINT8 *output);
/* ah: `key` (16) and `r` (3) least significant first, reversed in place;
 * `out` receives the 3-byte hash least significant first. */
void mgr_le_encryption_ah(UINT8 *key, UINT8 *r, UINT8 *out);
/* c1: every input least significant first and reversed in place (`preq`
 * and `pres` are the 7-byte PDUs with their code byte, `ia`/`ra` 6 bytes,
 * `iat`/`rat` one byte); `output` least significant first. */
void mgr_le_encryption_c1(UINT8 *key, UINT8 *r, UINT8 *preq, UINT8 *pres, UINT8 *iat, UINT8 *ia, UINT8 *rat,
                          UINT8 *ra, UINT8 *output);
/* s1: `key`, `r1`, `r2` least significant first, reversed in place. */
void mgr_le_encryption_s1(UINT8 *key, UINT8 *r1, UINT8 *r2, UINT8 *output);

/* ---- AES-CMAC ---- */
/* RFC 4493 over `key` and `input` taken most significant first; the
 * 16-byte MAC is written reversed (least significant first). */
void smp_aes_cmac_128(const UINT8 *key, const UINT8 *input, UINT32 length, UINT8 *mac);
/* The signing variant: key and message least significant first (reversed
 * in place); `mac` receives the 8 most significant bytes of the MAC, least
 * significant first. */
void smp_aes_cmac(UINT8 *key, UINT8 *input, UINT32 length, UINT8 *mac);

/* ---- Secure Connections functions over values least significant first ----
 * (the wrappers over a connection's pairing state live with the pairing). */
/* f4(U, V, X, Z): `u`, `v` 32 bytes, `x` 16 bytes. */
void ble_smp_encrption_f4(const UINT8 *u, const UINT8 *v, const UINT8 *x, UINT8 z, UINT8 *confirm);
/* f5: `w` the DHKey (32), `n1`/`n2` (16), `a1`/`a2` 7 bytes each: address
 * type then the address least significant first. 0, or BT_INVALIDPARAM for
 * an all-zero DHKey or N2. */
int ble_smp_f5(const UINT8 *w, const UINT8 *n1, const UINT8 *n2, const UINT8 *a1, const UINT8 *a2, UINT8 *mackey,
               UINT8 *ltk);
/* f6: `r` (16), `iocap` 3 bytes {authReq, OOB flag, IO capability}, `a1`
 * and `a2` as for f5. */
void ble_smp_f6(const UINT8 *mackey, const UINT8 *n1, const UINT8 *n2, const UINT8 *r, const UINT8 *iocap,
                const UINT8 *a1, const UINT8 *a2, UINT8 *out);
/* g2: the Numeric Comparison value (0..999999). */
UINT32 ble_smp_g2(const UINT8 *u, const UINT8 *v, const UINT8 *x, const UINT8 *y);

/* ---- signing ---- */
/* Appends the signature of `len` bytes of `input` under `csrk` with the
 * sign counter: `output` receives the counter (4 bytes, little-endian) and
 * the 8-byte MAC. 0, or BT_NORESOURCES. */
int ble_smp_sign(const UINT8 *csrk, UINT32 counter, const UINT8 *input, UINT32 len, UINT8 *output);

/* ---- random numbers (from the stack's random source) ---- */
void smp_get_rand_16(UINT8 *data);
void smp_get_rand_64_ex(UINT8 *buf);
void smp_get_rand_128_ex(UINT8 *buf);

/* ---- the P-256 module (operands most significant byte first) ---- */
int p_256_init_curve(UINT32 words);
int p_256_scalar_valid(const UINT8 *scalar);
/* out = scalar x point (a null `in_x`: the base point; `out_y` may be
 * null). A point off the curve or a bad scalar: BT_INVALIDPARAM. */
int ECC_PointMult_Bin_NAF(UINT8 *out_x, UINT8 *out_y, const UINT8 *in_x, const UINT8 *in_y, const UINT8 *scalar,
                          UINT32 words);

/* ---- P-256 (the local key pair lives until the next enable) ---- */
/* Curve set-up and a new private key. 0, or BT_FAIL. */
int crypto_if_init(void);
/* The local public key, X and Y 32 bytes each least significant first.
 * 0, or BT_FAIL before crypto_if_init. */
int crypto_if_generate_p256_public_key(UINT8 *x, UINT8 *y);
/* The DHKey (32 bytes least significant first) with a peer's public key.
 * A point that is not on the curve is refused with BT_INVALIDPARAM. */
int crypto_if_generate_p256_dhkey(const UINT8 *x, const UINT8 *y, UINT8 *dhkey);
/* Installs a known private key (least significant first): the debug key of
 * pairing tests. BT_INVALIDPARAM when it is no valid scalar. */
int crypto_if_set_private_key(const UINT8 *key);

OSI_EXTERN_C_END

#endif
