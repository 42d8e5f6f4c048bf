/* The P-256 module (a small layer over mbed TLS's curve arithmetic) and the
 * pairing layer's local key pair and DHKey over it. The module takes its
 * operands as 32-byte values most significant byte first; the pairing
 * layer holds coordinates and the DHKey least significant first. */
#include <mbedtls/ecp.h>
#include <string.h>

#include "ble_smp_crypto.h"
#include "bt_osi.h"

namespace {

constexpr UINT32 kOperandBytes = 32;

/* The bound the private-key walk compares against, byte by byte. */
const UINT8 max_p256_secret_key[kOperandBytes] = {
    0x0C, 0xCC, 0xCC, 0xCC, 0xC0, 0x00, 0x00, 0x00, 0x0C, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC,
    0xC9, 0x71, 0xEB, 0x94, 0xAF, 0x5A, 0x6E, 0xF9, 0x4B, 0x97, 0xB1, 0xA5, 0x7E, 0x31, 0x92, 0xA8};

struct Curve {
    mbedtls_ecp_group grp;
    bool loaded;
};
Curve gCurve;

UINT8 local_private_key[kOperandBytes];
bool gHaveKey;

/* mbed TLS's blinding of the point multiplication draws from the stack's
 * random source. */
int stackRandom(void *, unsigned char *out, size_t len)
{
    while (len > 0) {
        UINT32 r = osi_rand();
        size_t n = len < 4 ? len : 4;
        memcpy(out, &r, n);
        out += n;
        len -= n;
    }
    return 0;
}

} // namespace

extern "C" {

/* Prepares the curve record for operands of `words` 32-bit words (only 8,
 * P-256, exists). 0, or BT_FAIL. */
int p_256_init_curve(UINT32 words)
{
    if (words != kOperandBytes / 4)
        return BT_FAIL;
    if (gCurve.loaded)
        return BT_SUCCESS;
    mbedtls_ecp_group_init(&gCurve.grp);
    if (mbedtls_ecp_group_load(&gCurve.grp, MBEDTLS_ECP_DP_SECP256R1) != 0) {
        mbedtls_ecp_group_free(&gCurve.grp);
        return BT_FAIL;
    }
    gCurve.loaded = true;
    return BT_SUCCESS;
}

/* 1 when `scalar` (most significant first) is a valid private key. */
int p_256_scalar_valid(const UINT8 *scalar)
{
    if (!gCurve.loaded)
        return 0;
    mbedtls_mpi d;
    mbedtls_mpi_init(&d);
    int ok = mbedtls_mpi_read_binary(&d, scalar, kOperandBytes) == 0 && mbedtls_ecp_check_privkey(&gCurve.grp, &d) == 0;
    mbedtls_mpi_free(&d);
    return ok ? 1 : 0;
}

/* out = scalar × point; with a null `in_x` the point is the curve's base
 * point, else it must lie on the curve. All operands most significant first.
 * 0, BT_INVALIDPARAM for a point off the curve or a bad scalar, BT_FAIL. */
int ECC_PointMult_Bin_NAF(UINT8 *out_x, UINT8 *out_y, const UINT8 *in_x, const UINT8 *in_y, const UINT8 *scalar,
                          UINT32 words)
{
    if (!gCurve.loaded || words != kOperandBytes / 4)
        return BT_FAIL;
    mbedtls_mpi d;
    mbedtls_ecp_point p, r;
    mbedtls_mpi_init(&d);
    mbedtls_ecp_point_init(&p);
    mbedtls_ecp_point_init(&r);
    int result = BT_SUCCESS;
    if (mbedtls_mpi_read_binary(&d, scalar, kOperandBytes) != 0 || mbedtls_ecp_check_privkey(&gCurve.grp, &d) != 0) {
        result = BT_INVALIDPARAM;
    } else if (in_x == nullptr) {
        if (mbedtls_ecp_copy(&p, &gCurve.grp.G) != 0)
            result = BT_FAIL;
    } else if (mbedtls_mpi_read_binary(&p.X, in_x, kOperandBytes) != 0 ||
               mbedtls_mpi_read_binary(&p.Y, in_y, kOperandBytes) != 0 || mbedtls_mpi_lset(&p.Z, 1) != 0 ||
               mbedtls_ecp_check_pubkey(&gCurve.grp, &p) != 0) {
        /* An invalid point would let a peer learn the private key. */
        result = BT_INVALIDPARAM;
    }
    if (result == BT_SUCCESS &&
        (mbedtls_ecp_mul(&gCurve.grp, &r, &d, &p, stackRandom, nullptr) != 0 ||
         mbedtls_mpi_write_binary(&r.X, out_x, kOperandBytes) != 0 ||
         (out_y != nullptr && mbedtls_mpi_write_binary(&r.Y, out_y, kOperandBytes) != 0)))
        result = BT_FAIL;
    mbedtls_mpi_free(&d);
    mbedtls_ecp_point_free(&p);
    mbedtls_ecp_point_free(&r);
    return result;
}

/* The private key's scalar: the key reversed (most significant first). */
static void privateScalar(UINT8 *scalar) { ble_smp_memcpy_swap(scalar, local_private_key, kOperandBytes); }

int crypto_if_init(void)
{
    if (p_256_init_curve(8) != BT_SUCCESS)
        return BT_FAIL;
    /* A working random source needs one draw, very rarely two; a broken one
     * must not hang the stack's enable. */
    for (int attempt = 0;; attempt++) {
        if (attempt == 64) {
            gHaveKey = false;
            memset(local_private_key, 0, sizeof local_private_key);
            return BT_FAIL;
        }
        for (UINT32 i = 0; i < kOperandBytes; i += 4)
            bt_put_le32(local_private_key + i, osi_rand());
        bool accepted = false;
        for (UINT32 i = 0; i < kOperandBytes && !accepted; i++) {
            if (local_private_key[i] < max_p256_secret_key[i])
                accepted = true;
            else if (local_private_key[i] > max_p256_secret_key[i])
                local_private_key[i] = max_p256_secret_key[i];
        }
        UINT8 scalar[kOperandBytes];
        privateScalar(scalar);
        bool valid = accepted && p_256_scalar_valid(scalar) == 1;
        memset(scalar, 0, sizeof scalar);
        if (valid)
            break;
    }
    gHaveKey = true;
    return BT_SUCCESS;
}

int crypto_if_set_private_key(const UINT8 *key)
{
    if (key == nullptr || p_256_init_curve(8) != BT_SUCCESS)
        return BT_INVALIDPARAM;
    UINT8 scalar[kOperandBytes];
    ble_smp_memcpy_swap(scalar, key, kOperandBytes);
    int valid = p_256_scalar_valid(scalar);
    memset(scalar, 0, sizeof scalar);
    if (valid == 0)
        return BT_INVALIDPARAM;
    memcpy(local_private_key, key, kOperandBytes);
    gHaveKey = true;
    return BT_SUCCESS;
}

/* algo_p256_generate_public_key */
int crypto_if_generate_p256_public_key(UINT8 *x, UINT8 *y)
{
    if (!gHaveKey || x == nullptr || y == nullptr)
        return BT_FAIL;
    UINT8 scalar[kOperandBytes], bx[kOperandBytes], by[kOperandBytes];
    privateScalar(scalar);
    int r = ECC_PointMult_Bin_NAF(bx, by, nullptr, nullptr, scalar, 8);
    memset(scalar, 0, sizeof scalar);
    if (r != BT_SUCCESS)
        return r;
    ble_smp_memcpy_swap(x, bx, kOperandBytes);
    ble_smp_memcpy_swap(y, by, kOperandBytes);
    return BT_SUCCESS;
}

/* algo_p256_generate_dhkey */
int crypto_if_generate_p256_dhkey(const UINT8 *x, const UINT8 *y, UINT8 *dhkey)
{
    if (!gHaveKey || x == nullptr || y == nullptr || dhkey == nullptr)
        return BT_FAIL;
    UINT8 scalar[kOperandBytes], px[kOperandBytes], py[kOperandBytes], dx[kOperandBytes];
    privateScalar(scalar);
    ble_smp_memcpy_swap(px, x, kOperandBytes);
    ble_smp_memcpy_swap(py, y, kOperandBytes);
    int r = ECC_PointMult_Bin_NAF(dx, nullptr, px, py, scalar, 8);
    memset(scalar, 0, sizeof scalar);
    if (r == BT_SUCCESS)
        ble_smp_memcpy_swap(dhkey, dx, kOperandBytes);
    memset(dx, 0, sizeof dx);
    return r;
}

} // extern "C"
