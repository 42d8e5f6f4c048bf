// The SD card family: the card on "SDC1" under the FAT layer, partition 1 (or
// the whole card when it has no partition table) at "/sdcard0" and partition
// 2 at "/sdcard1", mounted, unmounted and formatted through the FAT device
// registry, whose codes are given back as this family's.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'D', 'C')

#include "zv_sdmmc.h"

#include <string.h>

#include "block_device.h"
#include "drv_sdmmc.h"
#include "fatfs_vfs.h"
#include "zv_open_internal.h"

namespace {

constexpr uint32_t kSDC1 = OSI_MAKE_TAG('S', 'D', 'C', '1');
/* The registry's partition that stands for the whole card: partition 1 is
 * the whole card when the card has no partition table. */
constexpr uint8_t kWholeCard = 1;
/* Mount paths of partitions 1 and 2, 15-byte fields as the registry takes
 * them. The whole card shares partition 1's path and state. */
const char kPartitionPaths[2][ZORV_FATFS_PATH_LEN] = {ZV_SDMMC_MOUNT_PATH, ZV_SDMMC_MOUNT_PATH_2};

osiMutex_t *zv_sdmmc_mutex = nullptr;
constexpr uint32_t kLockMs = 20000;

drvSdio_t *zv_sdmmc_handle = nullptr;
uint32_t zv_sdmmc_blk_len = 0;
uint32_t zv_sdmmc_blk_count = 0;
uint8_t zv_sdmmc_cid[16] = {};
zv_sdmmc_cfg_t zorv_sdmmc_cfg = {};
zv_sdmmc_pw_rst_cb zorv_sdmmc_power_reset_cb = nullptr;
bool zorv_sdmmc_retry_enable = false;

bool lock()
{
    if (zv_sdmmc_mutex == nullptr)
        zv_sdmmc_mutex = osiMutexCreate();
    if (zv_sdmmc_mutex != nullptr && osiMutexTryLock(zv_sdmmc_mutex, kLockMs))
        return true;
    ZV_LOG("sdmmc lock timeout");
    return false;
}

void unlock() { osiMutexUnlock(zv_sdmmc_mutex); }

bool partValid(uint8_t part) { return part <= 2 || part == ZV_SDMMC_PARTITION_NUM_ALL; }

// The FAT layer's SD device opens the card through the raw open and takes
// the instance it keeps; the device's end closes it the same way.
drvSdio_t *openForBlockDevice() { return zv_sdmmc_open() == ZV_SDMMC_SUCCESS ? zv_sdmmc_handle : nullptr; }

void closeForBlockDevice() { zv_sdmmc_close(); }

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
    // The FAT layer's SD device uses the raw instance this family keeps.
    tflash_device_set_card_ops(openForBlockDevice, closeForBlockDevice);
    if (zv_sdmmc_mutex == nullptr)
        zv_sdmmc_mutex = osiMutexCreate();
    if (zv_sdmmc_mutex == nullptr) {
        ZV_LOG("sdmmc lock created failed");
        return false;
    }
    if (!zorv_fatfs_register_info(ZORV_FATFS_DEV_SDCARD, tflash_device_create, kSDC1, &kPartitionPaths[0][0], 2)) {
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

uint32_t zv_sdmmc_mount_ex(uint8_t part)
{
    if (!partValid(part))
        return ZV_SDMMC_INVALID_PARAM_ERR;
    return zorv_fatfs_errcode_to_sdmmc(zv_fatfs_mount_ex(ZORV_FATFS_DEV_SDCARD, part == 0 ? kWholeCard : part));
}

uint32_t zv_sdmmc_umount_ex(uint8_t part)
{
    if (!partValid(part))
        return ZV_SDMMC_INVALID_PARAM_ERR;
    return zorv_fatfs_errcode_to_sdmmc(zv_fatfs_umount_ex(ZORV_FATFS_DEV_SDCARD, part == 0 ? kWholeCard : part));
}

uint32_t zv_sdmmc_mkfs_ex(uint8_t part, uint8_t opt)
{
    if (!partValid(part) || (opt != ZV_SDMMC_MKFS_FAT && opt != ZV_SDMMC_MKFS_FAT32))
        return ZV_SDMMC_INVALID_PARAM_ERR;
    return zorv_fatfs_errcode_to_sdmmc(zv_fatfs_mkfs(ZORV_FATFS_DEV_SDCARD, part == 0 ? kWholeCard : part, opt));
}

bool zv_sdmmc_is_mount_ex(uint8_t part)
{
    if (part > 2)
        return true;
    return zorv_fatfs_is_mount_ex(ZORV_FATFS_DEV_SDCARD, part == 0 ? kWholeCard : part);
}

uint8_t zv_sdmmc_is_open(void)
{
    if (zorv_block_device_is_create(ZORV_FATFS_DEV_SDCARD))
        return 1;
    return zv_sdmmc_handle != nullptr ? 2 : 0;
}

uint32_t zv_sdmmc_open(void)
{
    if (zv_sdmmc_is_open() == 2)
        return ZV_SDMMC_SUCCESS;
    zv_fatfs_umount_ex(ZORV_FATFS_DEV_SDCARD, ZV_SDMMC_PARTITION_NUM_ALL);
    if (!lock())
        return ZV_SDMMC_LOCK_ERR;
    // A card that does not answer the first time gets one more fresh
    // instance before the open is given up.
    for (int attempt = 0; attempt < 2; attempt++) {
        drvSdio_t *d = drvSdioCreate(kSDC1);
        if (d == nullptr) {
            ZV_LOG("fail to create sdmmc instance");
            unlock();
            return ZV_SDMMC_CREATE_ERR;
        }
        if (drvSdioOpen(d)) {
            zv_sdmmc_handle = d;
            zv_sdmmc_blk_len = 512;
            zv_sdmmc_blk_count = drvSdioGetBlockNum(d);
            if (!drvSdioGetCid(d, zv_sdmmc_cid))
                memset(zv_sdmmc_cid, 0, sizeof zv_sdmmc_cid);
            unlock();
            return ZV_SDMMC_SUCCESS;
        }
        drvSdioDestroy(d);
    }
    ZV_LOG("fail to open sdmmc");
    unlock();
    return ZV_SDMMC_OPEN_ERR;
}

uint32_t zv_sdmmc_close(void)
{
    zv_fatfs_umount_ex(ZORV_FATFS_DEV_SDCARD, ZV_SDMMC_PARTITION_NUM_ALL);
    if (!lock())
        return ZV_SDMMC_LOCK_ERR;
    if (zv_sdmmc_handle != nullptr) {
        drvSdioClose(zv_sdmmc_handle);
        drvSdioDestroy(zv_sdmmc_handle);
    }
    zv_sdmmc_handle = nullptr;
    zv_sdmmc_blk_len = 0;
    zv_sdmmc_blk_count = 0;
    memset(zv_sdmmc_cid, 0, sizeof zv_sdmmc_cid);
    unlock();
    return ZV_SDMMC_SUCCESS;
}

uint32_t zv_sdmmc_get_cid(uint8_t cid[16])
{
    if (cid == nullptr)
        return ZV_SDMMC_ADDR_NULL_ERR;
    if (!lock())
        return ZV_SDMMC_LOCK_ERR;
    const bool open = zv_sdmmc_handle != nullptr;
    if (open)
        memcpy(cid, zv_sdmmc_cid, sizeof zv_sdmmc_cid);
    unlock();
    return open ? ZV_SDMMC_SUCCESS : ZV_SDMMC_OPEN_ERR;
}

uint32_t zv_sdmmc_get_block_count(void) { return zv_sdmmc_blk_count; }
uint32_t zv_sdmmc_get_block_len(void) { return zv_sdmmc_blk_len; }

uint32_t zv_sdmmc_set_dev_cfg(zv_sdmmc_cfg_t cfg)
{
    if (!lock())
        return ZV_SDMMC_LOCK_ERR;
    cfg.sd_drv &= 0x0F;
    cfg.emmc_drv &= 0x0F;
    zorv_sdmmc_cfg = cfg;
    drvSdmmcCfg_t d = {cfg.dev, cfg.sd_mv, cfg.emmc_mv, cfg.sd_drv, cfg.emmc_drv, cfg.data_size, cfg.sd_clk,
                       cfg.emmc_clk};
    drvSdmmcSetDevCfg(&d);
    unlock();
    return ZV_SDMMC_SUCCESS;
}

uint32_t zv_sdmmc_register_power_reset_cb(zv_sdmmc_pw_rst_cb cb, bool retry_enable)
{
    if (!lock())
        return ZV_SDMMC_LOCK_ERR;
    zorv_sdmmc_power_reset_cb = cb;
    zorv_sdmmc_retry_enable = retry_enable;
    drvSdmmcSetPowerResetCb(cb, retry_enable);
    unlock();
    return ZV_SDMMC_SUCCESS;
}

uint8_t zv_sdmmc_fs_type(void)
{
    const zorv_fatfs_info_t *info = zorv_fatfs_info(ZORV_FATFS_DEV_SDCARD);
    return info != nullptr && info->mkfs_fm_type[0] == ZV_SDMMC_MKFS_FAT32 ? ZV_SDMMC_MKFS_FAT32 : ZV_SDMMC_MKFS_FAT;
}

} // extern "C"
