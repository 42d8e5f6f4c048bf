// The SD card family: the card on "SDC1" under the FAT layer at "/sdcard0"
// (one volume over the whole card), mounted, unmounted and formatted through
// the FAT device registry, whose codes are given back as this family's.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'D', 'C')

#include "zv_sdmmc.h"

#include "block_device.h"
#include "fatfs_vfs.h"
#include "zv_open_internal.h"

namespace {

constexpr uint32_t kSDC1 = OSI_MAKE_TAG('S', 'D', 'C', '1');
/* The registry's partition of a card registered as one volume. */
constexpr uint8_t kWholeCard = 1;

osiMutex_t *zv_sdmmc_mutex = nullptr;

} // namespace

extern "C" {

uint32_t zorv_fatfs_errcode_to_sdmmc(uint32_t code)
{
    static const struct {
        uint32_t fat, sd;
    } kMap[] = {
        {ZORV_FATFS_MPAL_SUCCESS, ZV_SDMMC_SUCCESS},
        {ZORV_FATFS_MPAL_INVALID_PARAM_ERR, ZV_SDMMC_INVALID_PARAM_ERR},
        {ZORV_FATFS_MPAL_BLOCK_DEVICE_CREATE_ERR, ZV_SDMMC_CREATE_ERR},
        {ZORV_FATFS_MPAL_BLOCK_DEVICE_READ_ERR, ZV_SDMMC_READ_ERR},
        {ZORV_FATFS_MPAL_MOUNT_ERR, ZV_SDMMC_MOUNT_ERR},
        {ZORV_FATFS_MPAL_UMOUNT_ERR, ZV_SDMMC_UMOUNT_ERR},
        {ZORV_FATFS_MPAL_MOUNT_ALL_ERR, ZV_SDMMC_MOUNT_ALL_ERR},
        {ZORV_FATFS_MPAL_UMOUNT_ALL_ERR, ZV_SDMMC_UMOUNT_ALL_ERR},
        {ZORV_FATFS_MPAL_MKFS_ALL_ERR, ZV_SDMMC_MKFS_ALL_ERR},
        {ZORV_FATFS_MPAL_MULTI_PARTITON_FDISK_ERR, ZV_SDMMC_MULTI_PARTITON_FDISK_ERR},
    };
    for (const auto &row : kMap) {
        if (row.fat == code)
            return row.sd;
    }
    return ZV_SDMMC_MULTI_PARTITON_OTHER_ERR;
}

bool zorv_sdmmc_fatfs_init(void)
{
    if (zv_sdmmc_mutex == nullptr)
        zv_sdmmc_mutex = osiMutexCreate();
    if (zv_sdmmc_mutex == nullptr) {
        ZV_LOG("sdmmc lock created failed");
        return false;
    }
    if (!zorv_fatfs_register_info(ZORV_FATFS_DEV_SDCARD, tflash_device_create, kSDC1, ZV_SDMMC_MOUNT_PATH, 1)) {
        ZV_LOG("sdmmc fatfs init fail");
        return false;
    }
    return true;
}

uint32_t zv_sdmmc_mount(void)
{
    return zorv_fatfs_errcode_to_sdmmc(zv_fatfs_mount_ex(ZORV_FATFS_DEV_SDCARD, kWholeCard));
}

uint32_t zv_sdmmc_umount(void)
{
    return zorv_fatfs_errcode_to_sdmmc(zv_fatfs_umount_ex(ZORV_FATFS_DEV_SDCARD, kWholeCard));
}

uint32_t zv_sdmmc_mkfs(uint8_t opt)
{
    if (opt != ZV_SDMMC_MKFS_FAT && opt != ZV_SDMMC_MKFS_FAT32)
        return ZV_SDMMC_INVALID_PARAM_ERR;
    return zorv_fatfs_errcode_to_sdmmc(zv_fatfs_mkfs(ZORV_FATFS_DEV_SDCARD, kWholeCard, opt));
}

bool zv_sdmmc_is_mount(void) { return zorv_fatfs_is_mount_ex(ZORV_FATFS_DEV_SDCARD, kWholeCard); }

uint8_t zv_sdmmc_fs_type(void)
{
    const zorv_fatfs_info_t *info = zorv_fatfs_info(ZORV_FATFS_DEV_SDCARD);
    return info != nullptr && info->mkfs_fm_type[0] == ZV_SDMMC_MKFS_FAT32 ? ZV_SDMMC_MKFS_FAT32 : ZV_SDMMC_MKFS_FAT;
}

} // extern "C"
