/* Model of the two SD/MMC host controllers (components/hal/include/hal_sdmmc.h)
 * and the card behind each, over a card image file: what tests and the
 * virtual module see. Every function takes the chip lock.
 *
 * The card answers the identification and transfer commands of an SD card
 * (version 2, standard or high capacity) or an eMMC device, moves its data
 * through the IFC peripheral DMA, and writes every block to the image file as
 * it arrives, so a cut in the middle of a transfer leaves the blocks before
 * it on the card, as flash does. The card keeps no state across a rail cut
 * but its contents. */
#ifndef SIM_SDMMC_H
#define SIM_SDMMC_H

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

namespace sim::sdmmc {

enum class CardKind { None, SdHighCapacity, SdStandard, Emmc };

/* Fits a card of `kind` over the image file `path` into controller `slot`
 * (0: SDC1, 1: SDC2). The capacity is the file's size in 512-byte blocks,
 * rounded down to what the card's CSD can state (512 KB steps for high
 * capacity, 256 KB for standard cards). False when the file cannot be opened
 * or is too small. */
bool insert(unsigned slot, CardKind kind, const std::string &path);
void remove(unsigned slot);

/* Fault injection: after `blocks` more written blocks the card loses its
 * power for good (later blocks are not stored and commands go unanswered),
 * as a power cut in the middle of a write does. Negative: off. */
void cutPowerAfterWrittenBlocks(unsigned slot, long blocks);

/* The card's product serial number in its CID (kept across inserts;
 * 0x00C0FFEE until set), and the CID it answers with: 16 bytes, most
 * significant first, its CRC7 and stop bit in the last byte. */
void setSerialNumber(unsigned slot, uint32_t serial);
std::array<uint8_t, 16> cid(unsigned slot);

struct Stats {
    std::vector<uint32_t> transferBlocks; /* blocks of each data command, in order */
    uint32_t clockHz = 0;                 /* card clock last set */
    uint32_t busWidth = 1;                /* what ACMD6 / the bus-width switch chose */
    uint32_t railMv = 0;
    uint32_t resets = 0;                  /* CMD0 seen */
};
Stats stats(unsigned slot);

} // namespace sim::sdmmc

#endif
