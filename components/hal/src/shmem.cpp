/* The list of memory regions shared with the modem, and this processor's
 * access rights to them. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'H', 'M', 'M')
#include "hal_shmem.h"

#include <string.h>

#include "hal_cache.h"
#include "hal_chip.h"
#include "hal_mmu.h"
#include "osi_api.h"

/* The IPC layer marks its own buffers; without it there is nothing to mark. */
extern "C" void ipc_update_buf_access(void) __attribute__((weak));

// Points into the shared region itself, not at a private copy. It stays null, with a count of 0,
// until placeList succeeds, so lookups before that find nothing.
const halShmemRegion_t *gMemIndexListAddress;
uint32_t gMemIndexListCount;

namespace {

// Only the pointer is kept, so the reader object must stay valid for as long as it is registered.
const halFileReader_t *gFileReader;

constexpr uint32_t kRecordSize = sizeof(halShmemRegion_t);

/* The application RAM window this build expects "ap.bin" to describe. */
constexpr uint32_t kAppRamAddress = CONFIG_APP_RAM_ADDRESS;
constexpr uint32_t kAppRamSize = CONFIG_APP_RAM_SIZE;

bool nameIs(const halShmemRegion_t &r, const char *name) { return strncmp(r.name, name, HAL_SHMEM_NAME_SIZE) == 0; }

// With duplicate names the first record wins. A count of 0 never touches the list, which may then
// be null.
const halShmemRegion_t *findIn(const halShmemRegion_t *list, uint32_t count, const char *name)
{
    for (uint32_t i = 0; i < count; i++) {
        if (nameIs(list[i], name))
            return &list[i];
    }
    return nullptr;
}

bool inside(uint32_t address, uint32_t size, uint32_t areaStart, uint32_t areaSize)
{
    // The sum is 64 bits wide so that it cannot wrap: address 0xFFFFF000 with size 0x2000 ends at
    // 0x100001000, not at 0x1000. The end is exclusive, so a region may finish exactly where the
    // area does.
    uint64_t end = uint64_t(address) + size;
    return address >= areaStart && end <= uint64_t(areaStart) + areaSize;
}

/* The list is copied into a region it describes, so that region must be
 * RAM and hold the whole file. */
bool listFits(const halShmemRegion_t &r, uint32_t fileSize)
{
    // The region's whole declared size is tested, not just the file's length, because placeList
    // clears all of it.
    return r.size >= fileSize && (inside(r.address, r.size, CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_SIZE) ||
                                  inside(r.address, r.size, CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_SIZE));
}

bool namesTerminated(const halShmemRegion_t *list, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        // A NUL in the last byte is enough to keep every later %s of a name inside its field.
        if (list[i].name[HAL_SHMEM_NAME_SIZE - 1] != '\0')
            return false;
    }
    return true;
}

// Only warns: a missing or different application region does not make the load fail.
void checkAppRegion(const halShmemRegion_t *list, uint32_t count)
{
    const halShmemRegion_t *ap = findIn(list, count, HAL_SHMEM_REGION_AP_RAM);
    if (ap == nullptr) {
        OSI_LOGW("shmem: no region %s", HAL_SHMEM_REGION_AP_RAM);
        return;
    }
    if (ap->address != kAppRamAddress || ap->size != kAppRamSize)
        OSI_LOGW("shmem: %s at 0x%08x size 0x%x, application RAM at 0x%08x size 0x%x", HAL_SHMEM_REGION_AP_RAM,
                 unsigned(ap->address), unsigned(ap->size), unsigned(kAppRamAddress), unsigned(kAppRamSize));
}

/* Checks the file's records and places them; false (traced) on an error. */
bool placeList(const halShmemRegion_t *records, uint32_t fileSize)
{
    uint32_t count = fileSize / kRecordSize;
    if (!namesTerminated(records, count)) {
        OSI_LOGE("shmem: region name without NUL in %s", HAL_SHMEM_LIST_PATH);
        return false;
    }
    const halShmemRegion_t *self = findIn(records, count, HAL_SHMEM_REGION_LIST);
    if (self == nullptr) {
        OSI_LOGE("shmem: no region %s", HAL_SHMEM_REGION_LIST);
        return false;
    }
    if (!listFits(*self, fileSize)) {
        OSI_LOGE("shmem: region %s at 0x%08x size 0x%x cannot hold the list (%u bytes)", HAL_SHMEM_REGION_LIST,
                 unsigned(self->address), unsigned(self->size), unsigned(fileSize));
        return false;
    }
    void *place = reinterpret_cast<void *>(uintptr_t(self->address));
    uint32_t placeSize = self->size;
    // The records still sit in the caller's heap buffer, so clearing the region loses nothing and
    // leaves zeros after the last record.
    memset(place, 0, placeSize);
    memcpy(place, records, fileSize);
    // The modem does not see this processor's data cache, so the list has to be written out to
    // RAM.
    osiDCacheClean(place, placeSize);
    gMemIndexListAddress = static_cast<const halShmemRegion_t *>(place);
    gMemIndexListCount = count;
    return true;
}

/* Only the modem's part of external RAM changes access for a region: the
 * list comes from a file, and an entry over this system's memory (or one
 * whose size wraps round) must not make that memory read-only. */
bool wholeInModemRam(const halShmemRegion_t &r)
{
    return inside(r.address, r.size, CONFIG_RAM_PHY_ADDRESS, HAL_SHMEM_MODEM_RAM_SIZE);
}

void setAccess(const halShmemRegion_t *r, uint32_t access)
{
    if (r != nullptr && wholeInModemRam(*r))
        halMmuSetAccess(r->address, r->size, access);
}

} // namespace

extern "C" bool halShareMemRegionLoad(void)
{
    // The list is placed once. After a success further calls return false and leave it alone;
    // after a failure the load can be tried again.
    if (gMemIndexListAddress != nullptr)
        return false;

    const halFileReader_t *files = gFileReader;
    const int listSize = files != nullptr ? files->size(HAL_SHMEM_LIST_PATH) : -1;
    if (listSize < 0) {
        OSI_LOGE("failed to stat: %s", HAL_SHMEM_LIST_PATH);
        return false;
    }
    // Negative sizes are gone by here, so the unsigned comparisons hold. Whole records only, which
    // makes the division in placeList exact.
    if (listSize == 0 || uint32_t(listSize) > HAL_SHMEM_LIST_MAX_SIZE || listSize % kRecordSize != 0) {
        OSI_LOGE("shmem: %s has %d bytes", HAL_SHMEM_LIST_PATH, listSize);
        return false;
    }
    uint32_t size = uint32_t(listSize);
    auto *records = static_cast<halShmemRegion_t *>(osiMalloc(size));
    if (records == nullptr)
        return false;
    bool ok = false;
    int got = files->read(HAL_SHMEM_LIST_PATH, records, size);
    if (got != int(size))
        OSI_LOGE("shmem: read %d of %u bytes of %s", int(got), unsigned(size), HAL_SHMEM_LIST_PATH);
    else
        ok = placeList(records, size);
    if (ok)
        checkAppRegion(gMemIndexListAddress, gMemIndexListCount);
    // Freed on success too, since placeList has copied the records into the region.
    osiFree(records);
    return ok;
}

extern "C" void halSetFileReader(const halFileReader_t *reader) { gFileReader = reader; }

extern "C" const halFileReader_t *halFileReader(void) { return gFileReader; }

extern "C" const halShmemRegion_t *halShmemGetRegion(const char *name)
{
    if (name == nullptr)
        return nullptr;
    return findIn(gMemIndexListAddress, gMemIndexListCount, name);
}

// Matches a region's start only: for a region at 0x1000 of size 0x100, address 0x1010 finds
// nothing.
extern "C" const halShmemRegion_t *halShmemGetRegionByAddr(uint32_t address)
{
    for (uint32_t i = 0; i < gMemIndexListCount; i++) {
        if (gMemIndexListAddress[i].address == address)
            return &gMemIndexListAddress[i];
    }
    return nullptr;
}

extern "C" uint32_t halShmemGetAllRegions(const halShmemRegion_t **regions)
{
    if (regions != nullptr)
        *regions = gMemIndexListAddress;
    return gMemIndexListCount;
}

extern "C" void halShmemUpdateRamAccess(void)
{
    // Dirty lines must reach RAM before the mapping turns uncached, or uncached reads would miss
    // that data.
    osiDCacheCleanAll();
    halMmuSetAccess(HAL_SHMEM_IPC_CTRL_ADDRESS, HAL_SHMEM_IPC_CTRL_SIZE, HAL_MMU_ACCESS_UNCACHE_R);
    // The whole window is opened first and narrowed afterwards; in the other order this call would
    // undo the read-only regions.
    halMmuSetAccess(CONFIG_RAM_PHY_ADDRESS, HAL_SHMEM_MODEM_RAM_SIZE, HAL_MMU_ACCESS_UNCACHE_RWX);
    setAccess(halShmemGetRegion(HAL_SHMEM_REGION_CP_IMAGE), HAL_MMU_ACCESS_UNCACHE_R);
    for (uint32_t i = 0; i < gMemIndexListCount; i++) {
        const halShmemRegion_t &r = gMemIndexListAddress[i];
        if ((r.flags & HAL_SHMEM_FLAG_READ_ONLY) && wholeInModemRam(r)) {
            OSI_LOGI("shmem: %s read-only at 0x%08x size 0x%x", r.name, unsigned(r.address), unsigned(r.size));
            halMmuSetAccess(r.address, r.size, HAL_MMU_ACCESS_UNCACHE_R);
        }
    }
    // Comes after the loop so that it also holds where a listed region overlaps these first 4 KB.
    halMmuSetAccess(CONFIG_RAM_PHY_ADDRESS, 0x1000, HAL_MMU_ACCESS_CACHE_R);
    if (ipc_update_buf_access != nullptr)
        ipc_update_buf_access();
    osiDCacheCleanAll();
    // Without this, translations already held in the TLB could keep the old access rights in
    // force.
    halMmuInvalidateTlb();
}
