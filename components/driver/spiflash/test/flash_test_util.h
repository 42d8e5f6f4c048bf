/* Helpers of the flash tests: raw chip commands through the controller,
 * image files in a per-process temporary place, and the model's defaults. */
#ifndef FLASH_TEST_UTIL_H
#define FLASH_TEST_UTIL_H

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hal_spi_flash.h"
#include "sim_flash.h"

namespace flashtest {

using sim::flash::Chip;

// Any value other than Internal selects the second controller.
inline halSpiFlashRegs_t *regs(Chip chip = Chip::Internal)
{
    return chip == Chip::Internal ? &hal::spiFlash1() : &hal::spiFlash2();
}

// Sends the command and its bytes and reads nothing back. It does not wait for an erase or program
// to end, so a test can look at the busy chip or suspend it; call waitIdle() when the result
// matters.
inline void cmd(uint8_t command, std::vector<uint8_t> tx = {}, Chip chip = Chip::Internal)
{
    halSpiFlashCmd(regs(chip), command, tx.data(), uint32_t(tx.size()), nullptr, 0);
}

// The buffer starts as zeros, so bytes the controller does not fill read as 0.
inline std::vector<uint8_t> query(uint8_t command, uint32_t rxSize, Chip chip = Chip::Internal)
{
    std::vector<uint8_t> rx(rxSize);
    halSpiFlashCmd(regs(chip), command, nullptr, 0, rx.data(), rxSize);
    return rx;
}

inline uint8_t sr1(Chip chip = Chip::Internal) { return query(SPI_FLASH_CMD_READ_SR1, 1, chip)[0]; }
inline uint8_t sr2(Chip chip = Chip::Internal) { return query(SPI_FLASH_CMD_READ_SR2, 1, chip)[0]; }

// Polls with real status reads and has no timeout. A suspended operation also clears the busy bit,
// so returning from here does not prove that the operation is complete.
inline void waitIdle(Chip chip = Chip::Internal)
{
    while (sr1(chip) & SPI_FLASH_SR_WIP) {
    }
}

// Builds the 24-bit address, high byte first, followed by the data: 0x123400 becomes 12 34 00.
// Address bits above 23 are dropped.
inline std::vector<uint8_t> addressed(uint32_t address, const std::vector<uint8_t> &data = {})
{
    std::vector<uint8_t> tx = {uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
    tx.insert(tx.end(), data.begin(), data.end());
    return tx;
}

inline void writeEnable(Chip chip = Chip::Internal) { cmd(SPI_FLASH_CMD_WRITE_ENABLE, {}, chip); }

// The chip clears its write enable latch after each change, so every program sets it again. Data
// is sent as one command and not split at page ends: 32 bytes at 0x10f0 put the last 16 at 0x1000.
inline void program(uint32_t address, const std::vector<uint8_t> &data, Chip chip = Chip::Internal)
{
    writeEnable(chip);
    cmd(SPI_FLASH_CMD_PAGE_PROGRAM, addressed(address, data), chip);
    waitIdle(chip);
}

// The command chooses the size and the chip aligns the address down, so a 4 KB erase at 0x1234
// clears 0x1000 to 0x1fff.
inline void erase(uint8_t command, uint32_t address, Chip chip = Chip::Internal)
{
    writeEnable(chip);
    cmd(command, addressed(address), chip);
    waitIdle(chip);
}

/* Non-volatile write of both status registers. */
inline void writeStatus(uint16_t sr, Chip chip = Chip::Internal)
{
    writeEnable(chip);
    cmd(SPI_FLASH_CMD_WRITE_SR, {uint8_t(sr), uint8_t(sr >> 8)}, chip);
    waitIdle(chip);
}

// The volatile enable replaces the write enable latch, and the new value applies at once, hence no
// waitIdle(). SR1 goes first: 0x0200 is sent as 00 02.
inline void writeVolatileStatus(uint16_t sr, Chip chip = Chip::Internal)
{
    cmd(SPI_FLASH_CMD_VOLATILE_SR_WREN, {}, chip);
    cmd(SPI_FLASH_CMD_WRITE_SR, {uint8_t(sr), uint8_t(sr >> 8)}, chip);
}

// Looks into the model directly without a bus command, so it also works after the firmware run has
// ended.
inline std::vector<uint8_t> image(uint32_t offset, size_t size, Chip chip = Chip::Internal)
{
    std::vector<uint8_t> out(size);
    sim::flash::readImage(chip, offset, out.data(), size);
    return out;
}

// Reads through the memory-mapped address, as firmware would; the whole range must lie inside the
// mapped window.
inline std::vector<uint8_t> window(uintptr_t base, uint32_t offset, size_t size)
{
    const auto *p = reinterpret_cast<const uint8_t *>(base + offset);
    return std::vector<uint8_t>(p, p + size);
}

// Repeatable pseudo-random bytes: the same seed gives the same sequence, and a shorter size gives
// a prefix of it. Unsigned wrap-around is intended.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat quickly. With
        // seed 0 the first x is 0x41C67EA6, giving 0xC6.
        b = uint8_t(x >> 16);
    }
    return out;
}

/* A fresh image file path for this process. */
inline std::string tempImagePath(const char *tag)
{
    const char *dir = getenv("TMPDIR");
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/flash-test-" + std::to_string(getpid()) +
                       "-" + tag + ".img";
    // Removes a leftover file; the same tag in one process gives the same path again.
    unlink(path.c_str());
    return path;
}

inline std::vector<uint8_t> readFile(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    // A missing file looks the same as an empty one, so callers check the size first.
    if (f == nullptr)
        return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

/* A fresh erased internal flash of the default chip, unprotected. */
inline void freshInternalChip()
{
    sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
    sim::flash::setImagePath(Chip::Internal, "");
    sim::flash::fillImage(Chip::Internal, 0xff);
    sim::flash::resetStats(Chip::Internal);
    // A cut left armed by an earlier test would otherwise stop this one.
    sim::flash::disarmPowerCut(Chip::Internal);
}

} // namespace flashtest

#endif
