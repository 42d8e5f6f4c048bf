/* The factory's programming of the internal flash (see sim_factory.h). */
#include "sim_factory.h"

#include <string.h>

#include "drv_md_ipc.h"
#include "fs_mount.h"
#include "hal_chip.h"
#include "osi_api.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"

namespace sim::factory {

namespace {

bool gProgramming = false;

/* The regions lie in the modem's part of external RAM (below this
 * system's window, "ap.bin"): the list and the calibration exchange above
 * the first 64 KiB, the modem image, and the IPC area at the top, as large
 * as the IPC layer's rings and packet pool need. */
constexpr uint32_t kModemRamEnd = CONFIG_RAM_PHY_ADDRESS + CONFIG_MODEM_RAM_SIZE;
constexpr uint32_t kListAddress = CONFIG_RAM_PHY_ADDRESS + 0x10000;
constexpr uint32_t kListSize = 0x1000;
constexpr uint32_t kPsmNvAddress = CONFIG_RAM_PHY_ADDRESS + 0x18000;
/* Saved whole into the PSM data (20480 bytes for every owner). */
constexpr uint32_t kPsmNvSize = 0x2000;
constexpr uint32_t kCpImageAddress = CONFIG_RAM_PHY_ADDRESS + 0x80000;
constexpr uint32_t kCpImageSize = 0x80000;
constexpr uint32_t kIpcSize = IPC_SM_DEFAULT_SIZE;
constexpr uint32_t kIpcAddress = kModemRamEnd - kIpcSize;
static_assert(kCpImageAddress + kCpImageSize <= kIpcAddress, "modem image below the IPC area");
static_assert(kModemRamEnd == CONFIG_APP_RAM_ADDRESS, "the regions end where this system's window starts");

halShmemRegion_t region(const char *name, uint32_t address, uint32_t size)
{
    halShmemRegion_t r{};
    strncpy(r.name, name, sizeof(r.name) - 1);
    r.address = address;
    r.size = size;
    return r;
}

/* Runs on the firmware thread: the file systems, then the modem's files. */
bool formatAndWrite(const std::vector<halShmemRegion_t> &list)
{
    for (const char *path : {"/", "/modem", "/factory"}) {
        if (!fsMountFsPath(path, true))
            return false;
    }
    /* "/modem" is read-only for the firmware; the download tool writes it. */
    if (vfs_remount("/modem", 0) != 0)
        return false;
    size_t bytes = list.size() * sizeof(halShmemRegion_t);
    bool written = vfs_file_write(HAL_SHMEM_LIST_PATH, list.data(), bytes) == ssize_t(bytes);
    fsUmountAll();
    return written;
}

} // namespace

std::vector<halShmemRegion_t> modemRegionList()
{
    return {
        region(HAL_SHMEM_REGION_LIST, kListAddress, kListSize),
        region(HAL_SHMEM_REGION_PSM_NV, kPsmNvAddress, kPsmNvSize),
        region(HAL_SHMEM_REGION_IPC, kIpcAddress, kIpcSize),
        region(HAL_SHMEM_REGION_CP_IMAGE, kCpImageAddress, kCpImageSize),
        region(HAL_SHMEM_REGION_AP_RAM, CONFIG_APP_RAM_ADDRESS, CONFIG_APP_RAM_SIZE),
    };
}

bool programInternalFlash()
{
    static const std::vector<halShmemRegion_t> list = modemRegionList();
    static bool written;
    written = false;
    /* The download tool erases what it programs. */
    flash::fillImage(flash::Chip::Internal, 0xff);
    gProgramming = true;
    RunOptions options;
    options.stackSize = 32768;
    RunResult result = runFirmware([] { written = formatAndWrite(list); }, options);
    gProgramming = false;
    return result.finished && written;
}

bool programming() { return gProgramming; }

} // namespace sim::factory
