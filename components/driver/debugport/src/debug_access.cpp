/* The access rules of the debug-port tools (see drv_debug_access.h). */
#include "drv_debug_access.h"

#include <string.h>

#include "hal_adi_bus.h"
#include "hal_chip.h"
#include "hal_efuse.h"
#include "hal_mmu.h"
#include "osi_bitmap.h"
#include "osi_pm.h"
#include "vfs.h"

namespace {

bool gUnlocked = false;

constexpr uint32_t kPmicPageSize = 0x1000;
/* The efuse data and controller windows: reading them would read the key
 * blocks past the efuse driver's refusal list. */
constexpr uint32_t kEfuseWindowStart = REG_EFUSE_DATA_BASE;
constexpr uint32_t kEfuseWindowEnd = REG_EFUSE_CTRL_BASE + 0x1000;

bool overlaps(uint32_t a, uint32_t size, uint32_t start, uint32_t end)
{
    uint64_t last = uint64_t(a) + size;
    return a < end && last > start;
}

bool within(uint32_t a, uint32_t size, uint32_t start, uint32_t end)
{
    return a >= start && uint64_t(a) + size <= end;
}

/* Ranges the firmware reaches with plain loads and stores: the RAMs, and the
 * PMIC page, which the tools' handlers reach over the ADI bus. Other device
 * registers are left alone: a load from a FIFO register consumes data and a
 * load from a hole in the device space is a bus fault. */
bool plainAccessible(uint32_t a, uint32_t size)
{
    return within(a, size, CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_PHY_ADDRESS + CONFIG_SRAM_SIZE) ||
           within(a, size, CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_PHY_ADDRESS + CONFIG_RAM_SIZE) ||
           within(a, size, REG_ADI_PMIC_BASE, REG_ADI_PMIC_BASE + kPmicPageSize);
}

/* The chip's unique id: double blocks 12 and 13 (single blocks 24..27). */
constexpr uint32_t kUniqueIdDoubleFirst = 12, kUniqueIdDoubleLast = 13;

bool holdsUniqueId(uint32_t block, bool double_bit)
{
    uint32_t pair = double_bit ? block : block / 2;
    return pair >= kUniqueIdDoubleFirst && pair <= kUniqueIdDoubleLast;
}

bool holdsKeyMaterial(uint32_t a, uint32_t size)
{
    /* The efuse cache keeps the words read so far, key blocks included. */
    auto cache = uint32_t(uintptr_t(&gEfuseCache));
    return overlaps(a, size, kEfuseWindowStart, kEfuseWindowEnd) ||
           overlaps(a, size, cache, cache + uint32_t(sizeof(gEfuseCache)));
}

bool isMountedPrefix(const char *path)
{
    const char *mps[VFS_MOUNT_MAX];
    int n = vfs_mount_points(mps, VFS_MOUNT_MAX);
    for (int i = 0; i < n; i++) {
        size_t len = strlen(mps[i]);
        if (strcmp(mps[i], "/") == 0)
            return true;
        if (strncmp(path, mps[i], len) == 0 && (path[len] == '\0' || path[len] == '/'))
            return true;
    }
    return false;
}

} // namespace

extern "C" void drvDebugAccessSetUnlocked(bool unlocked) { gUnlocked = unlocked; }

extern "C" bool drvDebugAccessUnlocked(void) { return gUnlocked; }

extern "C" bool drvDebugWriteAllowed(void)
{
    switch (osiGetBootMode()) {
    case OSI_BOOTMODE_CALIB:
    case OSI_BOOTMODE_CALIB_POST:
    case OSI_BOOTMODE_NB_CALIB:
    case OSI_BOOTMODE_BBAT:
        return true;
    default:
        return gUnlocked;
    }
}

extern "C" bool drvDebugInspectAllowed(void) { return drvDebugWriteAllowed(); }

extern "C" bool drvDebugMemReadAllowed(uint32_t address, uint32_t size)
{
    return drvDebugInspectAllowed() && halHwMapValid(address, size) && plainAccessible(address, size) &&
           !holdsKeyMaterial(address, size);
}

extern "C" bool drvDebugMemWriteAllowed(uint32_t address, uint32_t size)
{
    return drvDebugWriteAllowed() && drvDebugMemReadAllowed(address, size);
}

extern "C" bool drvDebugEfuseReadAllowed(uint32_t block, bool double_bit)
{
    const halEfuseCache_t &c = gEfuseCache;
    if (holdsUniqueId(block, double_bit) && !drvDebugInspectAllowed())
        return false;
    if (double_bit) {
        return block < HAL_EFUSE_DOUBLE_COUNT && !osiBitmapIsSet(c.unreadable, 2 * block) &&
               !osiBitmapIsSet(c.unreadable, 2 * block + 1);
    }
    return block < HAL_EFUSE_SINGLE_COUNT && !osiBitmapIsSet(c.unreadable, block);
}

extern "C" bool drvDebugPathAllowed(const char *path)
{
    if (path == nullptr || path[0] != '/' || strlen(path) >= VFS_PATH_MAX)
        return false;
    for (const char *p = path; *p != '\0';) {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        size_t len = end != nullptr ? size_t(end - p) : strlen(p);
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        p += len;
    }
    return isMountedPrefix(path);
}
