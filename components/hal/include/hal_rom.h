/* The boot ROM's services that the firmware calls: the hash and signature
 * verification of secure boot.
 *
 * The ROM keeps a pointer to its function table at address 0x3C, inside the
 * page that the MMU keeps inaccessible against null-pointer use. The table
 * is reached between halRomAcquire and halRomRelease, which lift and restore
 * that protection with a use count, so that users on several threads may
 * overlap.
 *
 * The ROM signs and verifies Ed25519 signatures (RFC 8032): its hash is the
 * SHA-512 of R, the key value and the signed data, started with the size of
 * the curve's elements (32 bytes); its verification takes that digest, the
 * 96-byte signature record and the 64-byte key record and returns 0 for a
 * valid signature. */
#ifndef HAL_ROM_H
#define HAL_ROM_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define HAL_ROM_TABLE_POINTER_ADDRESS 0x3Cu
#define HAL_ROM_HASH_STATE_SIZE 256u
#define HAL_ROM_DIGEST_SIZE 64u
#define HAL_ROM_ELEMENT_SIZE 32u

typedef struct {
    void (*hash_init)(void *state, uint32_t element_size);
    void (*hash_update)(void *state, const void *data, uint32_t size);
    void (*hash_final)(void *state, uint8_t digest[HAL_ROM_DIGEST_SIZE]);
    int (*sig_verify)(const uint8_t digest[HAL_ROM_DIGEST_SIZE], const void *sig_record, const void *key_record);
} halRomApi_t;

/* The ROM's table with the null-page protection lifted; NULL when the ROM
 * has none. Every acquire is paired with a release. */
const halRomApi_t *halRomAcquire(void);
void halRomRelease(void);

#if !defined(__arm__)
/* The simulated chip's boot ROM (the host has no address 0x3C to read). */
const halRomApi_t *halSimBootRomTable(void);
#endif

OSI_EXTERN_C_END

#endif
