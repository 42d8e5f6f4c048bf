/* The registry of FAT devices: which factory makes each device type's block
 * device, where its partitions mount, and mounting, unmounting and
 * formatting them under one lock. */
#include <string.h>

#include "fatfs_vfs.h"
#include "osi_api.h"
#include "osi_irq.h"
#include "osi_trace.h"

namespace {

constexpr uint32_t kLockWaitMs = 20000;
constexpr uint32_t kFatOnlySectors = 66129; /* partitions this small are formatted as FAT12/16 */

// Indexed by device type, so slot 0 stays unused. Static storage starts as zeros, which reads as
// not registered and nothing mounted.
zorv_fatfs_info_t gInfo[4];
osiMutex_t *gLock;

bool validType(uint8_t type) { return type >= 1 && type <= 3; }

/* Takes the registry lock, creating it at first use. */
uint32_t lock()
{
    // The mutex is created outside the critical section, so two tasks may each make one. The
    // second look at gLock, inside the critical section, keeps the first to arrive, and the other
    // task deletes its own.
    if (gLock == nullptr) {
        uint32_t critical = osiEnterCritical();
        bool create = gLock == nullptr;
        osiExitCritical(critical);
        if (create) {
            osiMutex_t *m = osiMutexCreate();
            if (m == nullptr) {
                OSI_LOGE("%p %d fatfs lock created failed", &gLock, __LINE__);
                return ZORV_FATFS_MPAL_MUTEX_CREATE_ERR;
            }
            critical = osiEnterCritical();
            if (gLock == nullptr) {
                gLock = m;
                m = nullptr;
            }
            osiExitCritical(critical);
            if (m != nullptr)
                osiMutexDelete(m);
        }
    }
    // The wait is bounded. On failure the lock is not held, so a caller must return without
    // calling unlock.
    if (!osiMutexTryLock(gLock, kLockWaitMs)) {
        OSI_LOGE("%p %d fatfs lock timeout", &gLock, __LINE__);
        return ZORV_FATFS_MPAL_MUTEX_LOCK_ERR;
    }
    return ZORV_FATFS_MPAL_SUCCESS;
}

void unlock() { osiMutexUnlock(gLock); }

// Partitions count from 1 and their slots from 0; partition 0 shares slot 0 with partition 1.
int partIndex(uint8_t part) { return part == 0 ? 0 : part - 1; }

// The partitions of a type share one block device, so this decides whether the device may go.
bool anyMounted(const zorv_fatfs_info_t &i)
{
    for (bool m : i.ismount)
        if (m)
            return true;
    return false;
}

// Expects the lock to be held. An existing device is reused, which lets a second partition mount
// on the device of the first.
uint32_t createLocked(uint8_t type)
{
    zorv_fatfs_info_t &i = gInfo[type];
    if (i.gBdev != nullptr)
        return ZORV_FATFS_MPAL_SUCCESS;
    if (i.create_ops == nullptr) {
        OSI_LOGE("%p %d %4c create ops is null", &i, __LINE__, int(i.create_name));
        return ZORV_FATFS_MPAL_BLOCK_DEVICE_CREATE_ERR;
    }
    i.gBdev = i.create_ops(i.create_name);
    if (i.gBdev == nullptr) {
        OSI_LOGE("%p %d fail to create block device: %4c", &i, __LINE__, int(i.create_name));
        return ZORV_FATFS_MPAL_BLOCK_DEVICE_CREATE_ERR;
    }
    // zorv_fatfs_record_type and zorv_fatfs_recorded_type find their slot through this field, so
    // it must be set before the device is mounted or formatted.
    i.gBdev->block_device_type = type;
    return ZORV_FATFS_MPAL_SUCCESS;
}

void destroyLocked(uint8_t type)
{
    zorv_fatfs_info_t &i = gInfo[type];
    if (i.gBdev == nullptr)
        return;
    OSI_LOGI("%p %d gBdev Destroy", &i, __LINE__);
    /* Gone from the registry first: a device's destroy may come back here
     * (the SD card's owner unmounts before it closes the card). */
    blockDevice_t *dev = i.gBdev;
    i.gBdev = nullptr;
    blockDeviceDestroy(dev);
}

// Expects the lock to be held. A partition already mounted counts as success, so repeated calls do
// no harm.
uint32_t mountOne(uint8_t type, uint8_t part)
{
    zorv_fatfs_info_t &i = gInfo[type];
    int p = partIndex(part);
    if (i.ismount[p])
        return ZORV_FATFS_MPAL_SUCCESS;
    uint32_t r = createLocked(type);
    if (r == ZORV_FATFS_MPAL_SUCCESS) {
        // Must come before the mount: fat_disk_register_device copies the number from the device
        // at that moment. The device is shared, so the field names just the partition handled
        // last.
        i.gBdev->part_num = part;
        if (fatfs_vfs_mount(i.base_path[p], i.gBdev) == 0) {
            i.ismount[p] = true;
            OSI_LOGI("%p %d device_type[%d] part[%d] mount suceess", &i, __LINE__, int(type), int(part));
            return ZORV_FATFS_MPAL_SUCCESS;
        }
    }
    OSI_LOGE("%p %d device_type[%d] part[%d] mount failed", &i, __LINE__, int(type), int(part));
    // If partition 2 fails while partition 1 is mounted, the device stays, because partition 1
    // still reads through it.
    if (!anyMounted(i))
        destroyLocked(type);
    return ZORV_FATFS_MPAL_MOUNT_ERR;
}

uint32_t umountOne(uint8_t type, uint8_t part)
{
    zorv_fatfs_info_t &i = gInfo[type];
    int p = partIndex(part);
    // Not being mounted counts as success. When the VFS refuses, the flag stays set, so the
    // unmount can be tried again.
    if (i.ismount[p]) {
        if (vfs_umount(i.base_path[p]) != 0)
            return ZORV_FATFS_MPAL_UMOUNT_ERR;
        i.ismount[p] = false;
    }
    return ZORV_FATFS_MPAL_SUCCESS;
}

// Unmounts, makes sure a device exists, records the FAT type, formats and mounts again, all under
// the caller's lock. The volume must be unmounted first, or its file system would go on using the
// old layout.
uint32_t mkfsOne(uint8_t type, uint8_t part, uint8_t opt)
{
    zorv_fatfs_info_t &i = gInfo[type];
    int p = partIndex(part);
    uint32_t r = umountOne(type, part);
    if (r != ZORV_FATFS_MPAL_SUCCESS)
        return r;
    if ((r = createLocked(type)) != ZORV_FATFS_MPAL_SUCCESS)
        return r;
    i.gBdev->part_num = part;
    // The partition's own size decides when it is known; otherwise the size of the whole device
    // stands in.
    uint64_t sectors = i.part_total_sector[p] > 0 ? uint64_t(i.part_total_sector[p]) : i.gBdev->block_count;
    uint8_t previous = i.mkfs_fm_type[p];
    // The type must be recorded before the format, because fatfs_vfs_mkfs gets it from there and
    // not as an argument. With 66129 sectors the type is 1 whatever opt says; with 66130 it is
    // opt.
    if (sectors <= kFatOnlySectors) {
        OSI_LOGI("%p %d part[%d] mkfs as FM_FAT", &i, __LINE__, int(part));
        i.mkfs_fm_type[p] = 1;
    } else {
        OSI_LOGI("%p %d part[%d] mkfs as FM_FAT32", &i, __LINE__, int(part));
        i.mkfs_fm_type[p] = opt;
    }
    if (fatfs_vfs_mkfs(i.gBdev) != 0) {
        // After a failed format the earlier record is put back, and the device is kept if another
        // partition is mounted on it.
        i.mkfs_fm_type[p] = previous;
        if (!anyMounted(i))
            destroyLocked(type);
        return ZORV_FATFS_MPAL_MKFS_ERR;
    }
    // Set as soon as the format succeeds, so it stays true even if the mount that follows fails.
    i.isformat[p] = true;
    if (mountOne(type, part) != ZORV_FATFS_MPAL_SUCCESS)
        return ZORV_FATFS_MPAL_MOUNT_ERR;
    OSI_LOGI("%p %d device_type[%d] part[%d] mkfs suceess", &i, __LINE__, int(type), int(part));
    return ZORV_FATFS_MPAL_SUCCESS;
}

bool validPart(uint8_t part, bool allowAll) { return part == 1 || part == 2 || (allowAll && part == ZORV_FATFS_PART_ALL); }

} // namespace

/* The FAT type the adapter found or should use for the device's partition. */
void zorv_fatfs_record_type(blockDevice_t *bdev, uint8_t fm_type)
{
    // Reached from mountOne through fatfs_vfs_mount while the registry lock is held, and takes no
    // lock itself. The remainder keeps the index inside the array for a larger partition number.
    if (bdev == nullptr || !validType(bdev->block_device_type))
        return;
    gInfo[bdev->block_device_type].mkfs_fm_type[partIndex(bdev->part_num) % ZORV_FATFS_MAX_PART] = fm_type;
}

uint8_t zorv_fatfs_recorded_type(blockDevice_t *bdev)
{
    if (bdev == nullptr || !validType(bdev->block_device_type))
        return 1;
    uint8_t t = gInfo[bdev->block_device_type].mkfs_fm_type[partIndex(bdev->part_num) % ZORV_FATFS_MAX_PART];
    // Zero means nothing was recorded yet and reads as 1, which fatfs_vfs_mkfs formats as FAT12 or
    // FAT16.
    return t == 0 ? 1 : t;
}

extern "C" uint32_t zorv_fatfs_register_info(uint8_t type, zorv_fatfs_create_t create, uint32_t create_name,
                                             const char *base_path, uint8_t part_num)
{
    if (!validType(type) || part_num > ZORV_FATFS_MAX_PART || base_path == nullptr)
        return 0;
    if (lock() != ZORV_FATFS_MPAL_SUCCESS)
        return 0;
    zorv_fatfs_info_t &i = gInfo[type];
    // The first registration of a type stands. A later one changes nothing, yet still returns 1.
    if (!i.is_init) {
        i.create_ops = create;
        i.create_name = create_name;
        i.is_supoort_mutil_part = part_num > 1;
        unsigned paths = part_num > 1 ? part_num : 1;
        // base_path is a row of fields of ZORV_FATFS_PATH_LEN bytes, one for each partition, not a
        // single string.
        for (unsigned n = 0; n < paths; n++) {
            /* each path is a 15-byte field; a path that does not fit is refused, not cut */
            const char *src = base_path + n * ZORV_FATFS_PATH_LEN;
            // Finding the terminator inside the field is what keeps the strcpy below within its
            // destination. On refusal the whole slot is cleared, because the factory and earlier
            // paths are already stored, and a later registration can then start anew.
            if (memchr(src, 0, ZORV_FATFS_PATH_LEN) == nullptr) {
                memset(&i, 0, sizeof(i));
                unlock();
                return 0;
            }
            strcpy(i.base_path[n], src);
        }
        i.is_init = true;
    }
    uint32_t r = i.is_init;
    unlock();
    return r;
}

extern "C" uint32_t zorv_block_device_create(uint8_t type)
{
    if (!validType(type))
        return ZORV_FATFS_MPAL_INVALID_PARAM_ERR;
    uint32_t r = lock();
    if (r != ZORV_FATFS_MPAL_SUCCESS)
        return r;
    r = createLocked(type);
    unlock();
    return r;
}

// Destroys the device whether or not a partition is mounted; zorv_block_device_whether_destroy is
// the variant that keeps a device in use.
extern "C" void zorv_block_device_destroy(uint8_t type)
{
    if (!validType(type) || lock() != ZORV_FATFS_MPAL_SUCCESS)
        return;
    destroyLocked(type);
    unlock();
}

extern "C" void zorv_block_device_whether_destroy(uint8_t type)
{
    if (!validType(type) || lock() != ZORV_FATFS_MPAL_SUCCESS)
        return;
    if (!anyMounted(gInfo[type]))
        destroyLocked(type);
    unlock();
}

extern "C" bool zorv_block_device_is_create(uint8_t type) { return validType(type) && gInfo[type].gBdev != nullptr; }

extern "C" bool zorv_fatfs_is_mount_ex(uint8_t type, uint8_t part)
{
    // Partition 0 and a number above the maximum answer false. No lock is taken, so the answer is
    // a snapshot.
    return validType(type) && part >= 1 && part <= ZORV_FATFS_MAX_PART && gInfo[type].ismount[part - 1];
}

extern "C" uint32_t zv_fatfs_mount_ex(uint8_t type, uint8_t part)
{
    if (!validType(type) || !validPart(part, true) || !gInfo[type].is_init)
        return ZORV_FATFS_MPAL_INVALID_PARAM_ERR;
    uint32_t r = lock();
    if (r != ZORV_FATFS_MPAL_SUCCESS)
        return r;
    if (part == ZORV_FATFS_PART_ALL) {
        bool ok = mountOne(type, 1) == ZORV_FATFS_MPAL_SUCCESS;
        // The call stands before "&& ok" so that partition 2 is tried even when partition 1
        // failed.
        ok = mountOne(type, 2) == ZORV_FATFS_MPAL_SUCCESS && ok;
        r = ok ? ZORV_FATFS_MPAL_SUCCESS : ZORV_FATFS_MPAL_MOUNT_ALL_ERR;
    } else {
        r = mountOne(type, part);
    }
    unlock();
    return r;
}

extern "C" uint32_t zv_fatfs_umount_ex(uint8_t type, uint8_t part)
{
    if (!validType(type) || !validPart(part, true))
        return ZORV_FATFS_MPAL_INVALID_PARAM_ERR;
    uint32_t r = lock();
    if (r != ZORV_FATFS_MPAL_SUCCESS)
        return r;
    if (part == ZORV_FATFS_PART_ALL) {
        bool ok = true;
        for (uint8_t p = 1; p <= ZORV_FATFS_MAX_PART; p++)
            ok = umountOne(type, p) == ZORV_FATFS_MPAL_SUCCESS && ok;
        r = ok ? ZORV_FATFS_MPAL_SUCCESS : ZORV_FATFS_MPAL_UMOUNT_ALL_ERR;
    } else {
        r = umountOne(type, part);
    }
    // The device is released with the last mounted partition. This also runs after a failed
    // unmount, where the flag still set keeps the device.
    if (!anyMounted(gInfo[type]))
        destroyLocked(type);
    unlock();
    return r;
}

extern "C" uint32_t zv_fatfs_mkfs(uint8_t type, uint8_t part, uint8_t opt)
{
    // Both partitions at once are refused here; zv_fatfs_mkfs_ex splits that request. An opt of 2
    // asks for FAT32 and 1 for FAT12 or FAT16.
    if (!validType(type) || !validPart(part, false) || (opt != 1 && opt != 2) || !gInfo[type].is_init)
        return ZORV_FATFS_MPAL_INVALID_PARAM_ERR;
    uint32_t r = lock();
    if (r != ZORV_FATFS_MPAL_SUCCESS)
        return r;
    r = mkfsOne(type, part, opt);
    unlock();
    return r;
}

extern "C" uint32_t zv_fatfs_mkfs_ex(uint8_t type, uint8_t part, uint8_t opt)
{
    if (part != ZORV_FATFS_PART_ALL)
        return zv_fatfs_mkfs(type, part, opt);
    // Each partition takes and releases the lock on its own, so another task may get in between
    // the two. The second is formatted even if the first failed.
    bool ok = zv_fatfs_mkfs(type, 1, opt) == ZORV_FATFS_MPAL_SUCCESS;
    ok = zv_fatfs_mkfs(type, 2, opt) == ZORV_FATFS_MPAL_SUCCESS && ok;
    return ok ? ZORV_FATFS_MPAL_SUCCESS : ZORV_FATFS_MPAL_MKFS_ALL_ERR;
}

// The pointer leads into the live table and is not a copy, so its contents change as partitions
// are mounted and formatted.
extern "C" const zorv_fatfs_info_t *zorv_fatfs_info(uint8_t type) { return validType(type) ? &gInfo[type] : nullptr; }
