/* Loading the modem's memory regions and releasing the modem. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('C', 'P', 'L', 'D')
#include "hal_cp_load.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "hal_cache.h"
#include "hal_chip.h"
#include "hal_cp_boot.h"
#include "hal_lzma.h"
#include "hal_mailbox.h"
#include "hal_pmu.h"
#include "hal_shmem.h"
#include "osi_api.h"

namespace {

constexpr const char *kSignedImages[] = {"cp.bin", "zsp.bin", "riscV.bin", "bcpu_gsm.bin"};
/* The modem NV store's IMS items: IMS CSM and SAPP settings, ISIM settings,
 * the SIM deltas and the PLMN deltas of both cards. */
constexpr unsigned kImsItems[HAL_CP_IMS_ITEM_COUNT] = {2048, 2049, 2067, 2160, 2161, 2162, 2163};
constexpr uint32_t kVbatRfDomain = 0x46524256; /* 'V' 'B' 'R' 'F' */
constexpr unsigned kPathMax = 64;
constexpr unsigned kMaxPieces = 1000; /* "%03d" */

/* What the layers above provide, named at start-up. */
const halCpLoadHooks_t *gHooks;

bool featureVolte() { return gHooks != nullptr && gHooks->volte_enabled(); }
bool featureVbatRfSwitch() { return gHooks != nullptr && gHooks->vbat_rf_switch(); }

int fileSize(const char *path)
{
    const halFileReader_t *files = halFileReader();
    return files != nullptr ? files->size(path) : -1;
}

int fileRead(const char *path, void *buf, uint32_t size)
{
    const halFileReader_t *files = halFileReader();
    return files != nullptr ? files->read(path, buf, size) : -1;
}

int nvRead(unsigned nvid, void *buf, unsigned size) { return gHooks != nullptr ? gHooks->nv_read(nvid, buf, size) : -1; }

int nvIdOfRegion(const char *name) { return gHooks != nullptr ? gHooks->nv_id_of_file(name) : -1; }

bool secureBoot() { return gHooks != nullptr && gHooks->secure_boot_enabled(); }

/* Every hook named: a load that could not ask whether secure boot is on, or
 * check a signature, would release an image nobody checked. */
bool hooksComplete()
{
    const halCpLoadHooks_t *h = gHooks;
    return h != nullptr && h->nv_read != nullptr && h->nv_id_of_file != nullptr &&
           h->secure_boot_enabled != nullptr && h->signature_ok != nullptr && h->delta_nv_address != nullptr &&
           h->ims_nv_address != nullptr && h->set_delta_nv != nullptr && h->read_ims_delta != nullptr &&
           h->volte_enabled != nullptr && h->vbat_rf_switch != nullptr;
}

bool nameIs(const halShmemRegion_t &r, const char *name) { return strncmp(r.name, name, HAL_SHMEM_NAME_SIZE) == 0; }

bool overlaps(const halShmemRegion_t &r, const halShmemRegion_t *other)
{
    if (other == nullptr || other == &r)
        return false;
    uint64_t a0 = r.address, a1 = a0 + r.size, b0 = other->address, b1 = b0 + other->size;
    return a0 < b1 && b0 < a1;
}

/* A region may only be written where the modem's memory is: inside the
 * modem's part of external RAM, clear of the region list and the IPC area,
 * which this processor has already set up. The list comes from a file in
 * flash, so an entry pointing at this system's memory (or wrapping round
 * the address space) must not be followed. */
bool writable(const halShmemRegion_t &r)
{
    uint64_t end = uint64_t(r.address) + r.size;
    bool inModemRam = r.address >= CONFIG_RAM_PHY_ADDRESS &&
                      end <= uint64_t(CONFIG_RAM_PHY_ADDRESS) + HAL_SHMEM_MODEM_RAM_SIZE;
    if (r.size == 0 || !inModemRam || overlaps(r, halShmemGetRegion(HAL_SHMEM_REGION_LIST)) ||
        overlaps(r, halShmemGetRegion(HAL_SHMEM_REGION_IPC))) {
        OSI_LOGE("cp load: region %s at 0x%08x size 0x%x lies outside the modem's memory, not written", r.name,
                 unsigned(r.address), unsigned(r.size));
        return false;
    }
    return true;
}

uint8_t *regionBytes(const halShmemRegion_t &r) { return reinterpret_cast<uint8_t *>(uintptr_t(r.address)); }

bool isSigned(const halShmemRegion_t &r)
{
    for (const char *name : kSignedImages) {
        if (nameIs(r, name))
            return true;
    }
    return false;
}

/* A buffer aligned for the decoder, freed with free(raw). */
struct AlignedBuffer {
    void *raw = nullptr;
    uint8_t *data = nullptr;
    bool allocate(uint32_t size)
    {
        raw = malloc(size + HAL_LZMA_OUTPUT_ALIGN);
        if (raw != nullptr)
            data = reinterpret_cast<uint8_t *>(
                (uintptr_t(raw) + HAL_LZMA_OUTPUT_ALIGN - 1) & ~uintptr_t(HAL_LZMA_OUTPUT_ALIGN - 1));
        return raw != nullptr;
    }
    ~AlignedBuffer() { free(raw); }
};

[[noreturn]] void imageFault(const char *what, const char *path)
{
    OSI_LOGE("cp load: %s: %s", path, what);
    osiPanic();
}

/* The pieces "<path>.000", "<path>.001", ... appended to the region: the
 * bytes loaded, or -1 when the buffers could not be allocated. A piece that
 * cannot be read, does not decode or does not fit the region is fatal. */
int loadPieces(const halShmemRegion_t &r, const char *path)
{
    AlignedBuffer in, out;
    if (!in.allocate(HAL_CP_PIECE_BUFFER_SIZE) || !out.allocate(HAL_CP_PIECE_BUFFER_SIZE))
        return -1;
    uint32_t loaded = 0;
    for (unsigned n = 0; n < kMaxPieces; n++) {
        char piece[kPathMax + 8];
        snprintf(piece, sizeof(piece), "%s.%03u", path, n % kMaxPieces);
        int size = fileSize(piece);
        if (size < 0)
            break;
        if (size > int(HAL_CP_PIECE_BUFFER_SIZE))
            imageFault("piece larger than its buffer", piece);
        if (fileRead(piece, in.data, uint32_t(size)) != size)
            imageFault("read error", piece);
        int decoded = halLzmaDecompressFile(in.data, uint32_t(size), out.data, HAL_CP_PIECE_BUFFER_SIZE);
        if (decoded < 0)
            imageFault("decoding failed", piece);
        if (uint32_t(decoded) > r.size - loaded)
            imageFault("pieces larger than the region", piece);
        memcpy(regionBytes(r) + loaded, out.data, uint32_t(decoded));
        loaded += uint32_t(decoded);
    }
    OSI_LOGI("cp load: %s %u bytes at 0x%08x crc 0x%08x", r.name, unsigned(loaded), unsigned(r.address),
             unsigned(crc32Calc(regionBytes(r), loaded)));
    return int(loaded);
}

/* The whole file into the region: its size, 0 when missing or empty, -1
 * when it does not fit. */
int loadPlain(const halShmemRegion_t &r, const char *path)
{
    int size = fileSize(path);
    if (size <= 0)
        return 0;
    if (uint64_t(size) > r.size) {
        OSI_LOGE("cp load: %s of %u bytes does not fit region %s (0x%x)", path, unsigned(size), r.name,
                 unsigned(r.size));
        return -1;
    }
    int read = fileRead(path, regionBytes(r), uint32_t(size));
    if (read != size)
        imageFault("read error", path);
    OSI_LOGI("cp load: %s %u bytes at 0x%08x", r.name, unsigned(size), unsigned(r.address));
    return int(size);
}

void loadNvRegion(const halShmemRegion_t &r, int nvid)
{
    memset(regionBytes(r), 0, r.size);
    int read = nvRead(unsigned(nvid), regionBytes(r), r.size);
    OSI_LOGI("cp load: nv %s (%d) %d bytes", r.name, nvid, read);
    if (prvCheckImsNV(unsigned(nvid)))
        osiDCacheClean(regionBytes(r), r.size);
}

/* One file region; true when it loaded (and passed its signature check). */
bool loadFileRegion(const halShmemRegion_t &r)
{
    char path[kPathMax];
    snprintf(path, sizeof(path), HAL_CP_MODEM_DIR "/%s", r.name);
    int loaded = (r.flags & HAL_SHMEM_FLAG_LZMA) != 0 ? loadPieces(r, path) : loadPlain(r, path);
    if (loaded <= 0) {
        OSI_LOGE("cp load: %s not loaded, region at 0x%08x size 0x%x zero-filled", r.name, unsigned(r.address),
                 unsigned(r.size));
        memset(regionBytes(r), 0, r.size);
        return false;
    }
    if (isSigned(r) && secureBoot()) {
        OSI_LOGI("cp load: checking the signature of %s", r.name);
        if (!gHooks->signature_ok(regionBytes(r), uint32_t(loaded)))
            imageFault("signature check failed", path);
    }
    return true;
}

void loadImsItems()
{
    OSI_LOGI("cp load: ims nv");
    uint32_t area = gHooks->delta_nv_address();
    uint32_t infoAddress = gHooks->ims_nv_address();
    if (area == 0 || infoAddress <= area)
        return;
    /* The items are packed from the delta area up to the information
     * area, which follows it. */
    uint32_t room = infoAddress - area;
    auto *info = reinterpret_cast<halCpImsNvInfo_t *>(uintptr_t(infoAddress));
    memset(info, 0, sizeof(halCpImsNvInfo_t) * HAL_CP_IMS_ITEM_COUNT);
    uint32_t used = 0;
    for (unsigned i = 0; i < HAL_CP_IMS_ITEM_COUNT; i++) {
        int read = readImsNvBuf(kImsItems[i], reinterpret_cast<void *>(uintptr_t(area + used)), room - used);
        if (read <= 0)
            continue;
        info[i].address = area + used;
        info[i].size = uint32_t(read);
        used += uint32_t(read);
    }
    int deltaSize = gHooks->read_ims_delta(HAL_CP_IMS_DELTA_FILE, nullptr, 0);
    if (deltaSize > 0 && uint32_t(deltaSize) <= room - used) {
        OSI_LOGI("ims deltanv load, ram addr 0x%x, size %d", unsigned(area + used), deltaSize);
        int read = gHooks->read_ims_delta(HAL_CP_IMS_DELTA_FILE, reinterpret_cast<void *>(uintptr_t(area + used)),
                                          deltaSize);
        if (read > 0)
            gHooks->set_delta_nv(area + used, uint32_t(read));
    } else if (deltaSize > 0) {
        OSI_LOGE("cp load: ims delta of %d bytes does not fit (room %u)", deltaSize, unsigned(room - used));
    }
    osiDCacheClean(reinterpret_cast<void *>(uintptr_t(area)), room);
}

uint32_t modemBootMode(osiBootMode_t mode)
{
    switch (mode) {
    case OSI_BOOTMODE_CALIB:
    case OSI_BOOTMODE_NB_CALIB:
        return HAL_CP_BOOT_MODE_CALIB;
    case OSI_BOOTMODE_CALIB_POST:
        return HAL_CP_BOOT_MODE_CALIB_POST;
    case OSI_BOOTMODE_BBAT:
        return HAL_CP_BOOT_MODE_BBAT;
    case OSI_BOOTMODE_PSM_RESTORE:
        return HAL_CP_BOOT_MODE_PSM_RESTORE;
    default:
        return HAL_CP_BOOT_MODE_NORMAL;
    }
}

void writeBootMode()
{
    hal::regAt(REG_SYS_CTRL_PSM_TIME) = 0;
    osiBootMode_t mode = osiGetBootMode();
    hal::mailWord(HAL_MAILBOX_WORD_CP_BOOT_MODE) = modemBootMode(mode);
    if (mode == OSI_BOOTMODE_PSM_RESTORE) {
        uint32_t units = uint32_t(osiGetPsmElapsedTime() / 10);
        hal::regAt(REG_SYS_CTRL_PSM_TIME) = units;
        OSI_LOGI("cp load: psm restore, %u x 10 ms in psm", unsigned(units));
        osiSetPsmSleepNotReady();
    }
}

} // namespace

extern "C" {

bool prvCheckImsNV(unsigned nvid)
{
    for (unsigned id : kImsItems) {
        if (id == nvid)
            return true;
    }
    return false;
}

int readImsNvBuf(unsigned nvid, void *buf, unsigned size)
{
    int length = nvRead(nvid, nullptr, 0);
    if (length <= 0 || buf == nullptr)
        return length;
    if (unsigned(length) > size) {
        OSI_LOGE("cp load: ims nv %u of %d bytes does not fit (room %u)", nvid, length, size);
        return -1;
    }
    return nvRead(nvid, buf, unsigned(length));
}

void halCpLoadSetHooks(const halCpLoadHooks_t *hooks) { gHooks = hooks; }

uint32_t halCpControl(void) { return hal::regAt(REG_SYS_CTRL_CP_CONTROL); }

bool halCpLoad(void)
{
    OSI_LOGI("cp load: start");
    if (!hooksComplete()) {
        OSI_LOGE("cp load: start-up named no load hooks, modem kept in reset");
        return false;
    }
    const halShmemRegion_t *regions = nullptr;
    uint32_t count = halShmemGetAllRegions(&regions);
    if (regions == nullptr || count == 0) {
        OSI_LOGE("cp load: no region list");
        return false;
    }
    uint32_t entry = 0;
    for (uint32_t i = 0; i < count; i++) {
        const halShmemRegion_t &r = regions[i];
        if ((r.flags & HAL_SHMEM_FLAG_LOAD) == 0 || !writable(r))
            continue;
        int nvid = nvIdOfRegion(r.name);
        if (nvid >= 0) {
            loadNvRegion(r, nvid);
            continue;
        }
        if (loadFileRegion(r) && nameIs(r, HAL_SHMEM_REGION_CP_IMAGE))
            entry = r.address;
    }
    if (featureVolte())
        loadImsItems();
    if (featureVbatRfSwitch())
        halPmuSwitchPower(kVbatRfDomain, true, false);
    halShmemUpdateRamAccess();
    writeBootMode();
    if (entry == 0) {
        /* Releasing a modem without its image would run whatever the RAM
         * holds: it stays in reset and the caller learns it. */
        OSI_LOGE("cp load: modem image not loaded, modem kept in reset");
        return false;
    }
    hal::regAt(REG_CP_ENTRY_ADDRESS) = entry;
    hal::regAt(REG_CP_RELEASE_WORD) = HAL_CP_RELEASE_MAGIC;
    hal::regAt(REG_SYS_CTRL_CP_RESET_CLEAR) = HAL_CP_RESET_CLEAR_ALL;
    OSI_LOGI("cp load: modem released, entry 0x%08x", unsigned(entry));
    return true;
}

} // extern "C"
