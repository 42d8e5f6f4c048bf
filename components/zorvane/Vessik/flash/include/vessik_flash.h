/* Raw flash of the application image. Addresses: bit 31 set is the external
 * SPI NOR (offset = the low 24 bits); 0x60000000..0x60FFFFFF the internal
 * flash and 0x70000000..0x70FFFFFF the second flash. On the internal flash
 * the image may write and erase only its own blocks (0x604D0000..0x6055FFFF:
 * the partition table, "customer_fs" and "customer_backup_fs"): the rest
 * holds the boot code, the firmware and the system's file systems. */
#ifndef VESSIK_FLASH_H
#define VESSIK_FLASH_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    const char *name;
    uint32_t addr;
    uint32_t size;
} VessikFlashPartiCtx;

/* Port < 2 and clock code < 7 are taken; other values are ignored. */
void Vessik_set_nor_flash_spi(uint8_t port, uint8_t clock);
int Vessik_Flash_Read(uint32_t address, void *buffer, uint32_t size);
int Vessik_Flash_Write(uint32_t address, const void *buffer, uint32_t size);
/* On the external NOR one sector at the address; the size is not used. */
int Vessik_Flash_Erase(uint32_t address, uint32_t size);
/* The partition row of that name (case ignored), its place taken from the
 * partition table in flash when it lists it; NULL when unknown. */
VessikFlashPartiCtx *Vessik_Flash_GetPartiCtx(const char *name);

OSI_EXTERN_C_END

#endif
