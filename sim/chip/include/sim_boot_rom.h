/* What the chip's boot ROM makes of the internal flash's boot area
 * (components/driver/secure/include/drv_boot_block.h): the boot block it
 * would start, decrypted with the key it derives from the unique id when the
 * area's records say the block (or its staging copy) is encrypted. Tests use
 * it to tell whether a flash image still starts; the factory uses the
 * block maker to fill a fresh boot area. */
#ifndef SIM_BOOT_ROM_H
#define SIM_BOOT_ROM_H

#include <stdint.h>

#include <string>

namespace sim::bootrom {

/* A plain boot block: the 16-byte head and a body of `bodySize` bytes
 * drawn from `seed`. */
std::string makeBootBlock(uint32_t bodySize, uint32_t seed);

/* The head and body of the block the ROM would start; empty when the boot
 * area holds none that checks out (the chip would not start). */
std::string startableBootBlock();

/* The area's records: whether the block's own sectors hold the encrypted
 * block ("done"), and whether a staged copy is recorded. */
struct AreaState {
    bool staged = false;
    bool done = false;
};
AreaState areaState();

} // namespace sim::bootrom

#endif
