// The firmware-update family: the package named by application path, the
// space ledger of its file changes per drive, and the record that names the
// package for the boot side.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'F', 'O', 'T')

#include "zv_fota.h"

#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "drv_secure.h"
#include "fupdate.h"
#include "osi_api.h"
#include "vfs.h"
#include "zorv_vfs_file.h"
#include "zv_dev.h"
#include "zv_file.h"
#include "zv_open_internal.h"

// Turns a stored package into a pending update and can withdraw it again. Verification converts
// the application path to a real one, points the update service at it, and then passes free space,
// signature, temporary space, the per-drive ledger and the service's version check in turn before
// it writes the record naming the package. Reset reads that record to find the package it has to
// invalidate. The service finds the package through one global pointer, so both calls set it
// before they use the service and put the default back at their end. The result query only
// translates the service's status.
zv_fota_urc_num_t fota_updata_urc_num = {0, 100};

namespace {

constexpr const char *kDefaultPack = "/fota/fota.pack";
constexpr int64_t kUfsNeed = 16384;
constexpr int64_t kModemNeed = 65536;
constexpr uint32_t kCrcBytes = 120;
constexpr int kDrives = ZV_FILE_MAX;

// One value for each kind of failure, turned into a public code at the end of the verification.
// kNotReady covers the space checks, the ledger and a refusal by the service.
enum Outcome { kOk = 0, kNotReady = 1, kLength = 2, kSave = 3, kSignature = 4 };

/* The update service reads the package from where this points. */
char gPackPath[ZV_FILE_REAL_PATH_MAX + 1];

// Copies the path into static storage because the service keeps only a pointer, while the callers'
// buffers are on their stacks. A longer path would be cut to fit.
void pointServiceAt(const char *real)
{
    size_t len = strlen(real);
    if (len >= sizeof(gPackPath))
        len = sizeof(gPackPath) - 1;
    memcpy(gPackPath, real, len);
    gPackPath[len] = '\0';
    gFupdatePackFileName = gPackPath;
}

void restoreDefaultPack() { gFupdatePackFileName = kDefaultPack; }

/* Plain data on the heap (calloc), released with release(). */
struct Ledger {
    // Both sizes start at 0 and do not hold the drive's real free space: cur_free_size is room
    // gained from earlier changes in the package, cur_max_size is what the drive must supply
    // beyond that.
    zv_pack_file drive[kDrives];
    char **removed;
    int removedCount;
    void release()
    {
        for (int i = 0; i < removedCount; i++)
            free(removed[i]);
        free(removed);
    }
    // The changes are only being simulated, so a file removed by an earlier entry is still on the
    // drive; this list is how later entries learn that it will be gone.
    bool wasRemoved(const char *name) const
    {
        for (int i = 0; i < removedCount; i++) {
            if (strcmp(removed[i], name) == 0)
                return true;
        }
        return false;
    }
    void remember(const char *name)
    {
        char **grown = (char **)realloc(removed, sizeof(char *) * size_t(removedCount + 1));
        if (grown == nullptr)
            return;
        removed = grown;
        size_t len = strlen(name);
        removed[removedCount] = (char *)malloc(len + 1);
        // The count grows only once the copy exists, so the other methods never meet a null name.
        if (removed[removedCount] != nullptr) {
            memcpy(removed[removedCount], name, len + 1);
            removedCount++;
        }
    }
};

bool mounted(const char *mp) { return vfs_mount_handle(mp) != nullptr; }

/* Present size of a target named by real path (0 when missing). */
bool presentSize(const char *real, int64_t &d)
{
    char app[ZV_FILE_NAME_PREFIX_MAX + 1];
    uint32_t len = sizeof(app);
    d = 0;
    if (zv_file_path_type_convert(real, app, &len) != 0) {
        ZV_LOG("con failed");
        return false;
    }
    struct stat st;
    // A missing file is not an error, its size stays 0; false means only that the path could not
    // be converted.
    if (zv_stat(app, &st) == 0)
        d = (int64_t)st.st_size;
    return true;
}

// Books one package entry into the ledger. False means the package cannot be applied: its drive is
// not mounted, its path does not convert, or it updates a file that it removed before.
bool ledgerUpdate(Ledger &l, const fupdatePackContent_t &c)
{
    const char *name = c.name != nullptr ? c.name : "";
    // Any name outside the external mount points is charged to the internal drive.
    int drive = ZV_FILE_UFS;
    if (strncmp(name, "/ext", 4) == 0) {
        drive = ZV_FILE_EFS;
        if (!mounted("/ext")) {
            ZV_LOG("spi6 err");
            return false;
        }
    } else if (strncmp(name, "/sdcard0", 8) == 0) {
        drive = ZV_FILE_SD_1ST;
        if (!mounted("/sdcard0")) {
            ZV_LOG("sd err");
            return false;
        }
    } else if (strncmp(name, "/sdcard1", 8) == 0) {
        drive = ZV_FILE_SD_2ND;
        if (!mounted("/sdcard1")) {
            ZV_LOG("sd2 err");
            return false;
        }
    }
    int64_t d = 0, s = c.size;
    bool changesFile = c.type == FUPDATE_CONTENT_FILE_UPDATE || c.type == FUPDATE_CONTENT_FILE_REMOVE ||
                       c.type == FUPDATE_CONTENT_FILE_INSERT;
    if (changesFile && !presentSize(name, d))
        return false;
    // An update needs the old file, so it fails after a removal; an insert may follow one and then
    // counts as a new file. Its old size is already in the freed room and must not be counted
    // twice.
    if (l.wasRemoved(name)) {
        if (c.type == FUPDATE_CONTENT_FILE_UPDATE)
            return false;
        d = 0;
    }
    int64_t &F = l.drive[drive].cur_free_size, &M = l.drive[drive].cur_max_size;
    ZV_LOG("st=%d,cur_free=%lld,cur_max=%lld", c.type, (long long)F, (long long)M);
    // An insert replaces the old file, so its d bytes count as room too. With d=100, F=50 and
    // s=120, F becomes 30; with s=200, M grows by 50 and F drops to 0.
    if (c.type == FUPDATE_CONTENT_FILE_INSERT) {
        if (s < d) {
            F += d - s;
        } else if (s < d + F) {
            F = F + d - s;
        } else {
            M += s - F - d;
            F = 0;
        }
    } else if (c.type == FUPDATE_CONTENT_FILE_UPDATE && drive == ZV_FILE_UFS) {
        // On the internal drive old and new contents must fit together. With d=10, s=20 and F=100,
        // F becomes 80 and M stays. With F=25, M grows by 5 and F becomes 10; the second test then
        // adds 20 to M and raises F to 30.
        if (d + s < F) {
            F -= s;
        } else {
            M += d + s - F;
            F = d;
        }
        if (d + s >= F) {
            M += d + s - F;
            F = d + s;
        }
    } else if (c.type == FUPDATE_CONTENT_FILE_UPDATE) {
        // For a file on another drive the internal drive must offer d + s bytes, and this room is
        // reserved without being used up: d=10, s=20 and F0=0 give M0=30 and F0=30, and a second
        // update of the same size adds nothing. The file's own drive is then charged the whole new
        // size.
        int64_t &F0 = l.drive[ZV_FILE_UFS].cur_free_size, &M0 = l.drive[ZV_FILE_UFS].cur_max_size;
        if (d + s >= F0) {
            M0 += d + s - F0;
            F0 = d + s;
        }
        ZV_LOG("UFS cur_free=%lld,cur_max =%lld", (long long)F0, (long long)M0);
        if (s < F) {
            F -= s;
        } else {
            M += s - F;
            F = 0;
        }
    } else {
        // A removal gives its present size to later entries on the same drive.
        l.remember(name);
        F += d;
    }
    ZV_LOG("st=%d,cur_free=%lld,cur_max=%lld", c.type, (long long)F, (long long)M);
    return true;
}

bool ledgerFits(const Ledger &l)
{
    static const struct {
        int drive;
        const char *prefix;
    } kMeasured[] = {{ZV_FILE_UFS, "UFS:"},     {ZV_FILE_SD_1ST, "SD:"}, {ZV_FILE_SD_2ND, "SD1:"},
                     {ZV_FILE_NAND, "EXNAND:"}, {ZV_FILE_NOR, "EXNOR:"}, {ZV_FILE_EFS, "EFS:"},
                     {ZV_FILE_EXNSFFS, "EXNSFFS:"}};
    int64_t free_size = 0;
    bool ok = true;
    for (int t = 0; t < kDrives; t++) {
        // A drive that needs nothing beyond the room gained is not measured, so it may be full.
        if (l.drive[t].cur_max_size == 0)
            continue;
        for (const auto &m : kMeasured) {
            if (m.drive == t)
                free_size = zv_fs_free_size(m.prefix);
        }
        // The free space must be at least the need plus the write slack; exactly that much passes.
        // The loop goes on after a failure so that each short drive is logged.
        if (free_size <= l.drive[t].cur_max_size + (ZV_FILE_WRITE_SLACK - 1)) {
            ZV_LOG("ext no space %d", t);
            ok = false;
        }
    }
    return ok;
}

bool checkLedger()
{
    // Zeroed memory is a valid empty ledger: no sizes, no list, count 0.
    Ledger *l = (Ledger *)calloc(1, sizeof(Ledger));
    if (l == nullptr) {
        ZV_LOG("malloc err");
        return false;
    }
    fupdatePackContent_t *list = nullptr;
    int n = fupdateGetPackContent(&list);
    bool ok = n >= 0;
    for (int i = 0; i < n; i++) {
        ZV_LOG("index %d name %s type %d size %d", i, list[i].name, list[i].type, list[i].size);
        // The update stands before && so that it runs for every entry, even after one has failed,
        // and all problems reach the log.
        ok = ledgerUpdate(*l, list[i]) && ok;
    }
    // The caller owns the names and the list. With a negative count both loops are skipped and
    // only the list pointer is freed.
    for (int i = 0; i < n; i++)
        free(list[i].name);
    free(list);
    ok = ok && ledgerFits(*l);
    l->release();
    free(l);
    return ok;
}

/* Size and CRC of the package's first bytes: 0, or -1 missing, -2 no
 * memory, -3 unreadable. */
int measurePackage(const char *real, uint32_t &size, uint32_t &crc)
{
    ssize_t fsize = vfs_file_size(real);
    if (fsize < 0)
        return -1;
    uint8_t *head = (uint8_t *)malloc(kCrcBytes);
    if (head == nullptr)
        return -2;
    // The checksum covers at most the first 120 bytes, while the size recorded is that of the
    // whole file.
    uint32_t want = (uint32_t)fsize < kCrcBytes ? (uint32_t)fsize : kCrcBytes;
    int fd = vfs_open(real, VFS_O_RDONLY);
    bool ok = fd >= 0 && vfs_read(fd, head, want) == (ssize_t)want;
    if (fd >= 0)
        vfs_close(fd);
    // The outputs are set only on success.
    if (ok) {
        size = (uint32_t)fsize;
        crc = crc32Calc(head, want);
    }
    free(head);
    return ok ? 0 : -3;
}

int writeRecord(const char *real)
{
    zv_fota_nv_cfg_param_t rec;
    memset(&rec, 0, sizeof(rec));
    // The caller has already checked that the path and its terminator fit the 172-byte field.
    strcpy(rec.PackFileName, real);
    int err = measurePackage(real, rec.PackFileSize, rec.PackFileCrc);
    // A failed measurement does not stop the record: it is still written with the name, but with
    // size and CRC at 0 and without the marker.
    if (err != 0) {
        ZV_LOG("fota cfg parm err = %d", err);
        rec.PackFileSize = 0;
        rec.PackFileCrc = 0;
    } else {
        uint32_t marker = ZV_FOTA_CHECK_MARKER;
        memcpy(rec.FotaCheck, &marker, 4);
    }
    // 100 stands unless a number has been set explicitly, which set_flag == 1 tells.
    rec.updata_urc_num = fota_updata_urc_num.set_flag == 1 ? fota_updata_urc_num.updata_urc_num : 100;
    return zorv_vfs_cfg_nv_write(ZV_FOTA_PACKNAME_FILE, &rec, sizeof(rec)) == (int)sizeof(rec) ? 0 : -1;
}

} // namespace

extern "C" {

uint32_t zv_fs_convert_fota_pack_name(const char *fs_path, char *fota_path, uint32_t *fota_path_length)
{
    if (fota_path == nullptr || fota_path_length == nullptr)
        return ZV_FOTA_POINT_NULL_ERR;
    ZV_LOG("fota pack name %s", fs_path != nullptr ? fs_path : "(null)");
    if (zorv_file_is_name_valid(fs_path) != 0) {
        ZV_LOG("pack name invalid!");
        return ZV_FOTA_PACKPATH_INVALID;
    }
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    uint8_t type = ZV_FILE_MAX;
    if (zv_file_check_path(fs_path, real, &type) != 0) {
        ZV_LOG("pack name convert failed!");
        return ZV_FOTA_PACKPATH_INVALID;
    }
    // Only the internal, EFS and FOTA drives may hold a package two or more directory levels down.
    if (type != ZV_FILE_UFS && type != ZV_FILE_EFS && type != ZV_FILE_FOTA && zorv_file_get_dir_level(fs_path) >= 2) {
        ZV_LOG("not suport two level dir:[%s]", fs_path);
        return ZV_FOTA_PACKPATH_INVALID;
    }
    // On entry the length is the buffer's capacity, on return the bytes used with the terminator.
    // "/fota/fota.pack" has 15 characters, so 15 is refused and 16 is enough and is also returned.
    if (strlen(real) >= *fota_path_length) {
        ZV_LOG("fota_path_length: %d", (int)*fota_path_length);
        return ZV_FOTA_ADAPTION_LENGTH_ERR;
    }
    strcpy(fota_path, real);
    *fota_path_length = (uint32_t)strlen(real) + 1;
    return ZV_FOTA_SUCCESS;
}

uint32_t zv_fota_image_verify(const char *PackFileName)
{
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    if (PackFileName != nullptr) {
        uint32_t len = sizeof(real);
        uint32_t ret = zv_fs_convert_fota_pack_name(PackFileName, real, &len);
        // Returning here needs no restoring, as the service has not been pointed anywhere yet.
        if (ret != ZV_FOTA_SUCCESS)
            return ret;
        pointServiceAt(real);
    } else {
        strcpy(real, kDefaultPack);
    }
    Outcome outcome = kOk;
    // Runs once; a break leaves for the shared tail, which restores the default package and maps
    // the outcome.
    do {
        int64_t ufs = zv_fs_free_size("UFS:");
        struct statvfs st;
        // A failed query gives -1, which the test below treats as too little space. Exactly 16384
        // and 65536 bytes pass.
        int64_t modem = vfs_statvfs("/modem/", &st) == 0 ? (int64_t)st.f_bsize * st.f_bavail : -1;
        ZV_LOG("free/need: ufs=%lld/%d modem=%lld/%d", (long long)ufs, (int)kUfsNeed, (long long)modem,
               (int)kModemNeed);
        if (ufs < kUfsNeed || modem < kModemNeed) {
            ZV_LOG("check free size failed!");
            outcome = kNotReady;
            break;
        }
        // The signature counts only with secure boot on; otherwise the && skips the check
        // altogether.
        if (drvSecureBootEnable() && !fupdateCheckSignedPack()) {
            ZV_LOG("sign c fail");
            outcome = kSignature;
            break;
        }
        if (!fupdateIsTmpSpaceEnough()) {
            ZV_LOG("no space");
            outcome = kNotReady;
            break;
        }
        if (!checkLedger()) {
            outcome = kNotReady;
            break;
        }
        // A package made for another version is foreign: the service
        // refuses it against the version this firmware reports.
        char version[64] = {};
        zv_dev_get_firmware_version(version, sizeof(version));
        // This comes before the record is written, so a package refused here leaves the stored
        // record untouched.
        if (!fupdateSetReady(version)) {
            ZV_LOG("FOTA ready failed!");
            outcome = kNotReady;
            break;
        }
        if (strlen(real) >= sizeof(((zv_fota_nv_cfg_param_t *)nullptr)->PackFileName)) {
            ZV_LOG("PackFileName length error!");
            outcome = kLength;
            break;
        }
        if (writeRecord(real) != 0) {
            // Without its record the update must not stay ready, so it is withdrawn and whatever
            // was written of the record is removed. A failed removal is only logged; the caller
            // gets the save error either way.
            fupdateInvalidate(true);
            ZV_LOG("write PackFileName failed!");
            int ret = vfs_unlink(ZV_FOTA_PACKNAME_FILE);
            ZV_LOG("vfs_unlink ret: %d", ret);
            if (ret != 0)
                ZV_LOG("del packe name failed!");
            outcome = kSave;
        }
    } while (false);
    ZV_LOG("result %d", (int)outcome);
    restoreDefaultPack();
    switch (outcome) {
    case kOk:
        return ZV_FOTA_SUCCESS;
    case kNotReady:
        return ZV_FOTA_IMAGE_VERIFY_READY_ERR;
    case kLength:
        return ZV_FOTA_ADAPTION_LENGTH_ERR;
    case kSave:
        return ZV_FOTA_ADAPTION_SAVE_ERR;
    case kSignature:
    default:
        return ZV_FOTA_SIGNATURE_CHECK_ERR;
    }
}

uint32_t zv_fota_file_reset(bool del_image)
{
    zv_fota_nv_cfg_param_t rec;
    // A record of any other length counts as missing.
    bool haveRecord = vfs_file_read(ZV_FOTA_PACKNAME_FILE, &rec, sizeof(rec)) == (ssize_t)sizeof(rec);
    if (!haveRecord) {
        ZV_LOG("read PackFileName cfg failed!");
    } else {
        // The name comes from storage and may lack its terminator.
        rec.PackFileName[sizeof(rec.PackFileName) - 1] = '\0';
        char app[ZV_FILE_NAME_PREFIX_MAX + 1];
        uint32_t len = sizeof(app);
        if (zv_file_path_type_convert(rec.PackFileName, app, &len) != 0) {
            ZV_LOG("PackFileName convert failed!");
        } else {
            char real[ZV_FILE_REAL_PATH_MAX + 1];
            struct stat st;
            // Only a package inside a drive, as the conversion gives it.
            if (zv_file_check_path(app, real, nullptr) == 0 && vfs_stat(real, &st) == 0)
                pointServiceAt(real);
            else
                ZV_LOG("PackFileName: %s not exist!", app);
        }
    }
    // Runs even without a usable record, and then the pointer has not been moved to another
    // package. It must follow the search above, which decides the package it applies to.
    fupdateInvalidate(del_image);
    uint32_t ret = ZV_FOTA_SUCCESS;
    // With del_image false the record stays. Having no record is not an error, the call still
    // succeeds.
    if (haveRecord && del_image) {
        int r = vfs_unlink(ZV_FOTA_PACKNAME_FILE);
        ZV_LOG("vfs_unlink ret: %d", r);
        if (r != 0) {
            ZV_LOG("del pack name cfg failed!");
            ret = ZV_FOTA_ADAPTION_DELETE_ERR;
        }
    }
    restoreDefaultPack();
    return ret;
}

uint32_t zv_fota_get_result(zv_fota_result_e *p_fota_result)
{
    if (p_fota_result == nullptr)
        return ZV_FOTA_POINT_NULL_ERR;
    fupdateStatus_t status = fupdateGetStatus();
    ZV_LOG("fup_status %d", (int)status);
    switch (status) {
    case FUPDATE_STATUS_FINISHED: {
        *p_fota_result = ZV_FOTA_FINISHED;
        // The versions serve only the log. Starting from null makes both frees harmless when the
        // service fills in nothing.
        char *oldv = nullptr, *newv = nullptr;
        if (fupdateGetVersion(&oldv, &newv))
            ZV_LOG("FOTA: %s -> %s", oldv, newv);
        free(oldv);
        free(newv);
        break;
    }
    case FUPDATE_STATUS_NOT_READY:
        *p_fota_result = ZV_FOTA_NOT_EXIST;
        break;
    case FUPDATE_STATUS_READY:
        *p_fota_result = ZV_FOTA_READY;
        break;
    // Any status not listed above is reported as invalid, while the call itself still succeeds.
    default:
        *p_fota_result = ZV_FOTA_STATUS_INVALID;
        break;
    }
    return ZV_FOTA_SUCCESS;
}

} // extern "C"
