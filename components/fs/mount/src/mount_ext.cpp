// The external SPI NOR flash on the second controller: its own two-record
// table, sized at run time from the identified capacity, mounted at "/ext".

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('F', 'S', 'M', ' ')

#include "fs_mount.h"
#include "mount_internal.h"

#include "osi_trace.h"
#include "vfs.h"

// Sizes, mounts and formats the file system on the external SPI NOR flash. The presence flag and
// the capacity are plain globals; zorv_set_spi6_ext_nor_flash_capacity turns them into the flash
// window held in gPartInfo_extflash. Mounting and formatting then pass that table's first record
// to createFbdev and its second to mountSffs. The window has to be set before the device is
// created, because createFbdev keeps a device that already exists.
uint32_t zorv_nor_ext_mount_start_addr = ZORV_EXT_NOR_MOUNT_START_ADDR;
bool zorv_spi6_ext_nor_flash_is_exist;
uint32_t zorv_spi6_ext_nor_flash_capacity;
bool zorv_spi6_ext_norflash_mount_status;
bool zorv_skip_spi6_ext_nor_flash_init;

// The file system record finds its device by the name FEXT from the first record, so the two tags
// must stay equal.
fsExtFlashPartInfo_t gPartInfo_extflash = {
    {DESC_TYPE_FBD2, OSI_MAKE_TAG('S', 'F', 'L', '2'), OSI_MAKE_TAG('F', 'E', 'X', 'T'), ZORV_EXT_NOR_MOUNT_START_ADDR,
     0xF80000, 0x1000, 0x200, 0},
    {DESC_TYPE_SFFS, OSI_MAKE_TAG('F', 'E', 'X', 'T'), "/ext", 128, 0},
};

using namespace fsmount;

namespace {

// Ok is also returned when the skip flag is set, so 0 alone does not prove that "/ext" is mounted.
enum {
    kExtMountOk = 0,
    kExtMountNoDevice = 1,
    kExtMountAlready = 2,
    kExtMountNotRegistered = 3,
    kExtMountFailed = 4,
};

// The numbers differ from the mount codes: 2 means no device here but already mounted there.
enum {
    kExtMkfsOk = 0,
    kExtMkfsNoDevice = 2,
    kExtMkfsNotRegistered = 3,
    kExtMkfsFailed = 4,
};

const char kExtMount[] = "/ext";

uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

} // namespace

void zv_set_spi6_ext_nor_flash_status(bool on) { zorv_spi6_ext_nor_flash_is_exist = on; }
bool zv_get_spi6_ext_nor_status(void) { return zorv_spi6_ext_nor_flash_is_exist; }
bool zorv_spi6_ext_norflash_get_mount_status(void) { return zorv_spi6_ext_norflash_mount_status; }

void zorv_set_spi6_ext_nor_flash_capacity(void)
{
    if (!zorv_spi6_ext_nor_flash_is_exist)
        return;
    descFbdev_t &fbdev = gPartInfo_extflash.fbdev;
    uint32_t capacity = zorv_spi6_ext_nor_flash_capacity;
    if (capacity < ZORV_EXT_NOR_MIN_CAPACITY) {
        fbdev.size = 0;
        OSI_LOGE("[FS M][%s, %d] Not support nor capacity", __func__, __LINE__);
    } else {
        // The window runs from the start address to the end of the usable capacity: 0x200000 with
        // a start of 0x80000 gives 0x180000.
        fbdev.size = min32(capacity, ZORV_EXT_NOR_MAX_CAPACITY) - zorv_nor_ext_mount_start_addr;
    }
    fbdev.offset = zorv_nor_ext_mount_start_addr;
    OSI_LOGI("[FS M][%s, %d] ext nor capacity:0x%0x/(0x%0x:0x%0x)", __func__, __LINE__, (unsigned)capacity,
             (unsigned)fbdev.offset, (unsigned)fbdev.size);
}

int zorv_spi6_ext_nor_flash_mount(int format_on_fail)
{
    if (zorv_skip_spi6_ext_nor_flash_init)
        return kExtMountOk;
    Opt opt = format_on_fail ? Opt::FormatOnFail : Opt::NoFormat;
    if (!createFbdev(&gPartInfo_extflash.fbdev, opt))
        return kExtMountNoDevice;
    // Checked before mountSffs so that a live mount is neither mounted twice nor formatted.
    if (vfs_mount_handle(kExtMount) != nullptr)
        return kExtMountAlready;
    uint32_t name = gPartInfo_extflash.sffs.device;
    blockDevice_t *bdev = fsFindBlockDeviceByName(name);
    if (bdev == nullptr) {
        /* Without an external flash on the board there is no device to
         * find: normal there, an error only where the flash was found. */
        if (zorv_spi6_ext_nor_flash_is_exist)
            OSI_LOGE("[FS M][%s, %d] failed to find block device %4c", __func__, __LINE__, (int)name);
        else
            OSI_LOGI("[FS M][%s, %d] failed to find block device %4c", __func__, __LINE__, (int)name);
        return kExtMountNotRegistered;
    }
    if (!mountSffs(&gPartInfo_extflash.sffs, bdev, opt))
        return kExtMountFailed;
    zorv_spi6_ext_norflash_mount_status = true;
    return kExtMountOk;
}

int zorv_spi6_ext_nor_flash_mkfs(void)
{
    if (vfs_mount_handle(kExtMount) != nullptr && vfs_umount(kExtMount) != 0) {
        // Formatting under a live mount would corrupt it; report as a failed format.
        OSI_LOGE("[FS M][%s, %d] unmount failed", __func__, __LINE__);
        return kExtMkfsFailed;
    }
    // Cleared before the format starts, so each failure return below leaves the status false.
    zorv_spi6_ext_norflash_mount_status = false;
    if (!createFbdev(&gPartInfo_extflash.fbdev, Opt::FormatFirst))
        return kExtMkfsNoDevice;
    blockDevice_t *bdev = fsFindBlockDeviceByName(gPartInfo_extflash.sffs.device);
    if (bdev == nullptr)
        return kExtMkfsNotRegistered;
    // FormatFirst formats even a file system that would still mount, so its files are lost.
    if (!mountSffs(&gPartInfo_extflash.sffs, bdev, Opt::FormatFirst))
        return kExtMkfsFailed;
    zorv_spi6_ext_norflash_mount_status = true;
    return kExtMkfsOk;
}
