/* The modem's boot code: when this processor clears the modem's reset, it
 * checks the release word, the entry address and the loaded image (see
 * sim_modem_image.h), and starts the modem or stays in reset. */
#include <lzma.h>
#include <stdio.h>
#include <string.h>

#include "hal_chip.h"
#include "hal_clock.h"
#include "hal_cp_boot.h"
#include "modem_state.h"
#include "sim_clocks.h"
#include "sim_cp_boot.h"
#include "sim_modem_image.h"

namespace sim::modem {

namespace {

// A write of the clear-all value to the reset register starts the checks: first the release word,
// then the header, body and regions found at the entry address. The first failure becomes the
// refusal text, goes to stderr and leaves the modem down; an empty text sets releaseRequested and
// kicks the modem's agent. The flag, the text and the silent switch are used under the chip lock.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The end is summed in 64 bits, so an address near the top of the 32-bit range with a large size
// fails here instead of wrapping round to a small end.
bool inModemRam(uint64_t address, uint64_t size)
{
    return address >= CONFIG_RAM_PHY_ADDRESS && address + size <= uint64_t(CONFIG_RAM_PHY_ADDRESS) + CONFIG_MODEM_RAM_SIZE;
}

const uint8_t *at(uint64_t address) { return reinterpret_cast<const uint8_t *>(uintptr_t(address)); }

/* "" when the image is whole, else what is wrong with it. */
std::string checkImage(uint32_t entry)
{
    if (!inModemRam(entry, kImageHeaderSize))
        return "entry address outside the modem's memory";
    const uint8_t *header = at(entry);
    if (memcmp(header, kImageMagic, 4) != 0 || le32(header + 4) != kImageVersion)
        return "no modem image at the entry address";
    uint32_t bodySize = le32(header + 8);
    uint32_t bodyCrc = le32(header + 12);
    uint32_t regions = le32(header + 16);
    if (regions > kImageMaxRegions)
        return "image header names too many regions";
    uint64_t bodyStart = uint64_t(entry) + kImageHeaderSize + uint64_t(regions) * kImageRegionSize;
    // The region table lies between the header and the body, so a body start inside the memory
    // also proves that the rows read below are inside it.
    if (!inModemRam(bodyStart, bodySize))
        return "image body outside the modem's memory";
    if (lzma_crc32(at(bodyStart), bodySize, 0) != bodyCrc)
        return "cp.bin: body CRC mismatch";
    for (uint32_t i = 0; i < regions; i++) {
        const uint8_t *row = header + kImageHeaderSize + i * kImageRegionSize;
        // A name may fill all 20 bytes of its field; the 21st stays zero and ends the string.
        char name[21] = {};
        memcpy(name, row, 20);
        uint32_t address = le32(row + 20), size = le32(row + 24), crc = le32(row + 28);
        if (!inModemRam(address, size))
            return std::string(name) + ": region outside the modem's memory";
        if (lzma_crc32(at(address), size, 0) != crc)
            return std::string(name) + ": content CRC mismatch (missing or corrupt)";
    }
    return "";
}

bool gSilent = false;

std::string &refusal()
{
    static std::string *text = [] {
        HostAllocScope host;
        return new std::string();
    }();
    return *text;
}

} // namespace

/* Chip lock held (a register write of this processor). */
void bootCodeResetCleared(uint32_t value)
{
    HostAllocScope host;
    // After a release a repeated clear changes nothing. After a refusal releaseRequested is still
    // false, so the next clear runs the checks again.
    if (value != HAL_CP_RESET_CLEAR_ALL || state().releaseRequested || gSilent)
        return;
    std::string why;
    if (clocks::cpIdleWord(REG_CP_RELEASE_WORD - REG_CP_IDLE_BASE) != HAL_CP_RELEASE_MAGIC)
        why = "release word not written";
    else
        why = checkImage(clocks::cpIdleWord(REG_CP_ENTRY_ADDRESS - REG_CP_IDLE_BASE));
    refusal() = why;
    if (!why.empty()) {
        fprintf(stderr, "modem: boot refused: %s\n", why.c_str());
        return;
    }
    state().releaseRequested = true;
    state().agent.kick();
}

void bootCodeReset()
{
    HostAllocScope host;
    refusal().clear();
}

void setBootSilent(bool silent)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // The setting outlasts a power-on, as bootCodeReset clears only the refusal text.
    gSilent = silent;
}

std::string bootRefusal()
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    return refusal();
}

} // namespace sim::modem
