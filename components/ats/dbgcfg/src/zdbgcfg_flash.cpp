// +ZDBGCFG's flash rows ("flash", "flashblkinfo", "flashpartition"),
// +ZFTEST's "PartitionCtlEC", and the erase counters the SPI flash driver
// feeds for the file-system partition.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'D', 'B')

#include <stdio.h>
#include <stdlib.h>

#include "ats_dbgcfg.h"
#include "hal_chip.h"
#include "zdbgcfg_internal.h"
#include "zv_common.h"

extern "C" {
// Holds one count per 4 KiB sector of the file-system partition, indexed from the partition's
// start. It stays null until the first counted erase, so readers check it before use.
uint16_t *zorv_erase_cnt_buf = nullptr;
// Counts erase calls, not sectors: one call over two sectors adds 1 here and 1 to each sector's
// count.
uint32_t zorv_erase_total = 0;
}

namespace {

constexpr uint32_t kSector = 4096;
constexpr uint32_t kFsBlock = 32768;

} // namespace

namespace dbgcfg {

void flash(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    char text[48];
    // The total goes out before the list is built, so it is still answered when the list's memory
    // can't be had.
    snprintf(text, sizeof text, "+ZDBGCFG: \"flash\",%ld", long(zorv_erase_total));
    info(cmd, text);
    if (zorv_erase_total != 0 && zorv_erase_cnt_buf != nullptr) {
        const uint32_t sectors = zv_model_partinfo_ctx.fs_size / kSector;
        // Each entry gets 12 characters, and the extra byte is for the last terminator; the limit
        // of 13 below includes that terminator, which the next entry overwrites.
        char *line = static_cast<char *>(malloc(sectors * 12 + 1));
        if (line != nullptr) {
            size_t at = 0;
            for (uint32_t i = 0; i < sectors; i++) {
                if (zorv_erase_cnt_buf[i] == 0)
                    continue;
                // The comma depends on what is already written, not on `i`, because untouched
                // sectors are skipped and the first entry may be any sector.
                at += size_t(
                    snprintf(line + at, 13, at == 0 ? "%d:%d" : ",%d:%d", int(i), int(zorv_erase_cnt_buf[i])));
            }
            line[at] = 0;
            if (at != 0)
                info(cmd, line);
            free(line);
        }
    }
    ok(cmd);
}

void flashblkinfo(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    const uint32_t blocks = zv_model_partinfo_ctx.fs_size / kFsBlock;
    const uint32_t fsOffset = zv_model_partinfo_ctx.fs_addr - CONFIG_NOR_PHY_ADDRESS;
    char *line = static_cast<char *>(malloc(blocks * 20 + 1));
    if (line == nullptr || blocks == 0) {
        // Also reached with a valid buffer when the partition is smaller than one block; freeing
        // null does nothing.
        free(line);
        return error(cmd);
    }
    size_t at = 0;
    for (uint32_t i = 0; i < blocks; i++) {
        // The flash is read through its memory window.
        const uint8_t *head =
            reinterpret_cast<const uint8_t *>(uintptr_t(CONFIG_NOR_PHY_ADDRESS + fsOffset + i * kFsBlock));
        // Bytes 1 to 3 of the block form a 24-bit little-endian count: 05 01 00 gives 261. All
        // ones is what erased flash reads as, so it is shown as 0.
        uint32_t count = uint32_t(head[1]) | uint32_t(head[2]) << 8 | uint32_t(head[3]) << 16;
        if (count == 0xFFFFFF)
            count = 0;
        at += size_t(snprintf(line + at, 20, i + 1 < blocks ? "%d:%d," : "%d:%d", int(i), int(count)));
    }
    char text[48];
    snprintf(text, sizeof text, "+ZDBGCFG: \"flashblkinfo\",%d", int(blocks));
    info(cmd, text);
    info(cmd, line);
    free(line);
    ok(cmd);
}

void flashpartition(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    const zv_model_partinfo_ctx_s &p = zv_model_partinfo_ctx;
    char text[256];
    snprintf(text, sizeof text,
             "+ZDBGCFG: \"flashpartition\"\r\nBOOT: 0x%x,0x%x\r\nAP: 0x%x,0x%x\r\nAPP: 0x%x,0x%x\r\nFILE: 0x%x,0x%x\r\n"
             "CP: 0x%x,0x%x\r\nFAC: 0x%x,0x%x",
             0x60000000u, 0x10000u, unsigned(p.ap_addr), unsigned(p.ap_size), unsigned(p.appimg_addr),
             unsigned(p.appimg_size), unsigned(p.fs_addr), unsigned(p.fs_size), unsigned(p.fs_modem_addr),
             unsigned(p.fs_modem_size), 0x607E0000u, 0x20000u);
    infoOk(cmd, text);
}

void partitionCtlEC(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    char text[48];
    snprintf(text, sizeof text, "+ZFTEST: \"PartitionCtlEC\",1,%ld", long(zorv_erase_total));
    infoOk(cmd, text);
}


} // namespace dbgcfg

extern "C" {

void zorv_flash_erase_count_update(uint32_t flash_addr, uint32_t size)
{
    const uint32_t fsStart = zv_model_partinfo_ctx.fs_addr - CONFIG_NOR_PHY_ADDRESS;
    const uint32_t fsSize = zv_model_partinfo_ctx.fs_size;
    // The driver gives offsets in the flash; the record keeps window addresses.
    if (flash_addr >= CONFIG_NOR_PHY_ADDRESS)
        flash_addr -= CONFIG_NOR_PHY_ADDRESS;
    // The end is exclusive: with the partition at 0x340000 and 0x180000 long, an erase at 0x4C0000
    // is ignored. Only the start address decides.
    if (size == 0 || flash_addr < fsStart || flash_addr >= fsStart + fsSize)
        return;
    if (zorv_erase_cnt_buf == nullptr) {
        // Zeroed memory starts every sector at 0. If it fails, the erase is left out of the total
        // too, and the next one tries again.
        zorv_erase_cnt_buf = static_cast<uint16_t *>(calloc(fsSize / kSector, sizeof(uint16_t)));
        if (zorv_erase_cnt_buf == nullptr)
            return;
    }
    // An erase running past the partition is cut at its end, which keeps the index inside the
    // buffer.
    const uint32_t end = flash_addr + size < fsStart + fsSize ? flash_addr + size : fsStart + fsSize;
    for (uint32_t at = flash_addr; at < end; at += kSector) {
        uint16_t &count = zorv_erase_cnt_buf[(at - fsStart) / kSector];
        // Stops at 65535 rather than wrapping to 0, which would hide the sector from the list.
        if (count != 0xFFFF)
            count++;
    }
    zorv_erase_total++;
}

} // extern "C"
