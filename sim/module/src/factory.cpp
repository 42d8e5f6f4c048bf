/* The factory's programming of the internal flash (see sim_factory.h). */
#include "sim_factory.h"

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "app_image_window.h"
#include "drv_md_ipc.h"
#include "fs_mount.h"
#include "hal_cp_load.h"
#include "hal_chip.h"
#include "nvm.h"
#include "osi_api.h"
#include "sim_boot_rom.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"

namespace sim::factory {

namespace {

// True only around the firmware runs of programInternalFlash() and updateModemFiles();
// programming() reports it.
bool gProgramming = false;
// The identity written by the next programInternalFlash(). It stays in force for later calls until
// setIdentity() replaces it.
Identity gIdentity = derivedIdentity("");

/* One file of the modem's build: its path under "/modem" and its bytes. */
struct ImageFile {
    std::string path;
    std::vector<uint8_t> bytes;
};

// A file that cannot be opened gives an empty vector, just like an empty file, so callers treat
// both the same.
std::vector<uint8_t> readHostFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/* Every file the image tool made (tools/modemimage), read on the host. */
std::vector<ImageFile> modemImageFiles()
{
    std::vector<ImageFile> files;
    std::error_code error;
    const std::filesystem::path root = modemImageDir();
    // With the error code, a missing directory gives an empty list instead of an exception; the
    // callers take an empty list as "no image".
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        // generic_string() uses "/" on any host, as the firmware's paths need. A file nv/a.bin
        // under the root becomes HAL_CP_MODEM_DIR "/nv/a.bin".
        std::string relative = std::filesystem::relative(it->path(), root).generic_string();
        files.push_back({std::string(HAL_CP_MODEM_DIR "/") + relative, readHostFile(it->path())});
    }
    return files;
}

bool writeFiles(const std::vector<ImageFile> &files)
{
    for (const ImageFile &f : files) {
        std::string dir = f.path.substr(0, f.path.rfind('/'));
        // The result is not checked, because a second file in the same directory asks for it
        // again.
        if (dir != HAL_CP_MODEM_DIR)
            vfs_mkdir(dir.c_str(), 0);
        ssize_t written = vfs_file_write(f.path.c_str(), f.bytes.data(), f.bytes.size());
        // Catches both a negative result and a short write; the first failure ends the whole job.
        if (written != ssize_t(f.bytes.size())) {
            fprintf(stderr, "factory: cannot write %s (%zu bytes): %d\n", f.path.c_str(), f.bytes.size(),
                    int(written));
            return false;
        }
    }
    return true;
}

// Doubles every second digit, adds the digits of each product and returns what brings the sum to a
// multiple of ten. For 00101999000000 the sum is 1+9+1+9+9 = 29, so the check digit is 1. Needs at
// least 14 characters, all digits, and reads no further than the 14th.
unsigned luhnCheckDigit(const std::string &digits14)
{
    unsigned sum = 0;
    for (unsigned n = 0; n < 14; n++) {
        unsigned d = unsigned(digits14[n] - '0');
        if (n % 2 == 1) {
            d *= 2;
            d = d / 10 + d % 10;
        }
        sum += d;
    }
    // The outer remainder turns 10 into 0 when the sum is already a multiple of ten.
    return (10 - sum % 10) % 10;
}

/* The direct record's IMEI fields for the SIM slots; the other fields stay
 * erased (0xFF), as the firmware reads a record it never wrote. */
bool writeImeis(const Identity &identity)
{
    uint8_t record[NVM_DIRECT_RECORD_SIZE];
    memset(record, 0xFF, sizeof(record));
    bool any = false;
    for (unsigned slot = 0; slot < kImeiSlots; slot++) {
        // An empty IMEI leaves its slot's bytes at 0xFF; the other slot is still written.
        if (identity.imei[slot].empty())
            continue;
        any = true;
        nvmImeiStr_t text;
        nvmImeiBin_t bin;
        // The copy below fills the whole field, so the text must have exactly its length.
        if (identity.imei[slot].size() != sizeof(text.sz))
            return false;
        memcpy(text.sz, identity.imei[slot].data(), sizeof(text.sz));
        if (!nvmImeiStrToBin(&text, &bin))
            return false;
        memcpy(record + slot * sizeof(bin.nBcd), bin.nBcd, sizeof(bin.nBcd)); /* imei1 at 0, imei2 at 8 */
    }
    // Without any IMEI no record is written, and that counts as success.
    return !any || vfs_sfile_write(NVM_IMEI_FILE, record, sizeof(record)) == ssize_t(sizeof(record));
}

/* The stations a module passes on the line, in order; all of them passed. */
constexpr const char *kStations[] = {"BBAT", "CALIB", "FINALTEST", "WRITEIMEI"};
constexpr uint32_t kPhaseCheckMagic = 0x53503039;

bool writePhaseCheck(const Identity &identity)
{
    // An identity without a serial gets no record at all, which is not a failure.
    if (identity.serial.empty())
        return true;
    phaseCheckHead_t chk;
    memset(&chk, 0, sizeof(chk));
    chk.Magic = kPhaseCheckMagic;
    // Also bounds the copy below: a valid serial is shorter than NVM_SN_MAX.
    if (!validSerial(identity.serial))
        return false;
    memcpy(chk.SN, identity.serial.data(), identity.serial.size());
    chk.StationNum = uint32_t(std::size(kStations));
    // The names are copied without their terminating zero; the cleared structure supplies what
    // follows them.
    for (size_t i = 0; i < std::size(kStations); i++)
        memcpy(chk.StationName[i], kStations[i], strlen(kStations[i]));
    chk.SignFlag = 1;
    // One bit per station: four stations give (1 << 4) - 1 = 15. The 16-bit field has room for 16
    // stations.
    chk.iItem = uint16_t((1u << std::size(kStations)) - 1); /* the stations tested */
    chk.iTestSign = chk.iItem;                            /* and passed */
    return nvmWritePhaseCheck(&chk);
}

/* The USB composition the module is provisioned with: the settings file
 * "/config/zusbcfg.nv" (328 bytes, the mode first, the rest zero). */
bool writeUsbSettings(const Identity &identity)
{
    // A negative mode means that no settings file is to be written.
    if (identity.usbEnumMode < 0)
        return true;
    static uint8_t record[328];
    // The buffer is static and keeps the previous call's mode, so it is cleared each time.
    memset(record, 0, sizeof(record));
    record[0] = uint8_t(identity.usbEnumMode);
    vfs_mkdir("/config", 0);
    return vfs_sfile_write("/config/zusbcfg.nv", record, sizeof(record)) == ssize_t(sizeof(record));
}

/* Runs on the firmware thread: the file systems, the modem's files, then
 * the production line's records. */
bool formatAndWrite(const std::vector<ImageFile> &files, const Identity &identity)
{
    // The root comes first because the other two lie under it.
    for (const char *path : {"/", "/modem", "/factory"}) {
        if (!fsMountFsPath(path, true))
            return false;
    }
    /* "/modem" and "/factory" are read-only for the firmware; the download
     * tool and the production line write them. */
    bool written = vfs_remount("/modem", 0) == 0 && writeFiles(files);
    // The order matters: the remount must succeed before the records are written. The modem's
    // files, the identity and the USB settings are tried independently, so a failure of one does
    // not keep the others from being written, but any failure fails the whole run.
    bool identified = vfs_remount("/factory", 0) == 0 && writeImeis(identity) && writePhaseCheck(identity);
    if (!identified)
        fprintf(stderr, "factory: cannot write the identity under /factory\n");
    bool usb = writeUsbSettings(identity);
    if (!usb)
        fprintf(stderr, "factory: cannot write the USB settings\n");
    // Unmounts whether or not the writes succeeded.
    fsUmountAll();
    return written && identified && usb;
}

// The comparison stops at the size of the name field, so a name that fills it needs no terminating
// zero. The pointer refers into `list` and is good only as long as that vector lives unchanged.
const halShmemRegion_t *find(const std::vector<halShmemRegion_t> &list, const char *name)
{
    for (const halShmemRegion_t &r : list) {
        if (strncmp(r.name, name, sizeof(r.name)) == 0)
            return &r;
    }
    return nullptr;
}

/* The description of the regions must agree with this firmware's build. */
bool listAgreesWithBuild(const std::vector<halShmemRegion_t> &list)
{
    const halShmemRegion_t *ipc = find(list, HAL_SHMEM_REGION_IPC);
    const halShmemRegion_t *ap = find(list, HAL_SHMEM_REGION_AP_RAM);
    // The end address is added in 64 bits so that a region near the top of a 32-bit space cannot
    // wrap round and pass.
    if (ipc == nullptr || ipc->size != IPC_SM_DEFAULT_SIZE ||
        uint64_t(ipc->address) + ipc->size > CONFIG_RAM_PHY_ADDRESS + CONFIG_MODEM_RAM_SIZE) {
        fprintf(stderr, "factory: the region %s does not match the IPC layer\n", HAL_SHMEM_REGION_IPC);
        return false;
    }
    // This region must match the build's window exactly, in address and size, whereas the IPC
    // region only needs the right size and an end within the RAM.
    if (ap == nullptr || ap->address != CONFIG_APP_RAM_ADDRESS || ap->size != CONFIG_APP_RAM_SIZE) {
        fprintf(stderr, "factory: the region %s does not match this system's window\n", HAL_SHMEM_REGION_AP_RAM);
        return false;
    }
    return true;
}

constexpr uint32_t kBootBlockBodySize = 20000, kBootBlockSeed = 1;

// Starts as the path set by the build; setAppImagePath() replaces it.
std::string gAppImagePath = SIM_APP_IMAGE;

/* The download tool programs the application image raw into its window. */
bool programAppImage()
{
    std::vector<uint8_t> image = readHostFile(gAppImagePath);
    if (image.empty())
        return true; /* a module without an application image */
    if (image.size() > kAppImageMaxSize) {
        fprintf(stderr, "factory: the application image %s does not fit its window\n", gAppImagePath.c_str());
        return false;
    }
    flash::writeImage(flash::Chip::Internal, kAppImageFlashOffset, image.data(), image.size());
    return true;
}

/* The download tool programs the platform's boot loader (a plain boot
 * block of this model, see sim_boot_rom.h) at the start of the flash. */
void programBootBlock()
{
    const std::string block = bootrom::makeBootBlock(kBootBlockBodySize, kBootBlockSeed);
    flash::writeImage(flash::Chip::Internal, 0, block.data(), block.size());
}

} // namespace

// Fourteen digits get their check digit added; with fifteen the last must be the right one.
// "00101999000000" becomes "001019990000001", and "001019990000002" is refused. The digits are
// checked before luhnCheckDigit() runs, since it does not check them itself. *imei changes only on
// success.
bool parseImei(const std::string &text, std::string *imei)
{
    if ((text.size() != 14 && text.size() != 15) ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char check = char('0' + luhnCheckDigit(text));
    if (text.size() == 15 && text[14] != check)
        return false;
    *imei = text.substr(0, 14) + check;
    return true;
}

// Accepts 1 to NVM_SN_MAX - 1 characters from 0x21 to 0x7E, so no blanks or control characters.
bool validSerial(const std::string &serial)
{
    if (serial.empty() || serial.size() >= NVM_SN_MAX)
        return false;
    // Read as unsigned, so that bytes from 0x80 up are not taken for negative values.
    for (unsigned char c : serial) {
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

// The same seed always gives the same identity, and no random source is involved. For the empty
// seed the hash stays at its start value, which leaves 165603 modulo 500000; snr is then 331206,
// and the first IMEI is 001019993312064.
Identity derivedIdentity(const std::string &seed)
{
    uint64_t hash = 1469598103934665603ull; /* FNV-1a */
    for (unsigned char c : seed)
        hash = (hash ^ c) * 1099511628211ull;
    /* TAC 00101999 lies in the test range; the serial part of the first
     * slot is even, so both slots share one pair. */
    const unsigned snr = unsigned(hash % 500000u) * 2;
    Identity identity;
    for (unsigned slot = 0; slot < kImeiSlots; slot++) {
        char digits[24];
        snprintf(digits, sizeof(digits), "00101999%06u", snr + slot);
        parseImei(digits, &identity.imei[slot]);
    }
    char serial[NVM_SN_MAX];
    // Takes other bits of the hash than the IMEI's remainder starts from, as ten digits with
    // leading zeros: 12 characters with the "VM".
    snprintf(serial, sizeof(serial), "VM%010llu", static_cast<unsigned long long>((hash >> 20) % 10000000000ull));
    identity.serial = serial;
    return identity;
}

void setIdentity(const Identity &identity) { gIdentity = identity; }

std::string modemImageDir() { return SIM_MODEM_IMAGE_DIR; }

std::vector<halShmemRegion_t> modemRegionList()
{
    std::vector<uint8_t> bytes = readHostFile(std::filesystem::path(modemImageDir()) / HAL_SHMEM_REGION_LIST);
    // The division drops an incomplete record at the end. A missing file gives an empty list,
    // which listAgreesWithBuild() refuses.
    std::vector<halShmemRegion_t> list(bytes.size() / sizeof(halShmemRegion_t));
    memcpy(list.data(), bytes.data(), list.size() * sizeof(halShmemRegion_t));
    return list;
}

// Checks the image first, then erases the flash, writes the boot block and the application image
// raw, and at last runs the firmware to create the file systems and records.
bool programInternalFlash()
{
    // Static because the function given to runFirmware() captures nothing. They outlive the call,
    // so both are set anew each time.
    static std::vector<ImageFile> files;
    static bool written;
    files = modemImageFiles();
    written = false;
    // Tested before the erase, so an unusable image leaves the flash as it was.
    if (files.empty() || !listAgreesWithBuild(modemRegionList())) {
        fprintf(stderr, "factory: no usable modem image in %s (tools/modemimage makes it)\n", modemImageDir().c_str());
        return false;
    }
    /* The download tool erases what it programs. */
    flash::fillImage(flash::Chip::Internal, 0xff);
    programBootBlock();
    if (!programAppImage())
        return false;
    gProgramming = true;
    RunOptions options;
    options.stackSize = 32768;
    RunResult result = runFirmware([] { written = formatAndWrite(files, gIdentity); }, options);
    gProgramming = false;
    files.clear();
    // Both are needed: the run must have ended properly and formatAndWrite() must have reported
    // success.
    return result.finished && written;
}

bool programFreshInternalFlash() { return programFreshInternalFlash(derivedIdentity("")); }

// Fits the default internal chip and removes the external one before programming. The identity
// given here remains set for later calls of programInternalFlash().
bool programFreshInternalFlash(const Identity &identity)
{
    setIdentity(identity);
    sim::flash::fit(sim::flash::Chip::Internal, sim::flash::defaultInternalChip());
    sim::flash::setImagePath(sim::flash::Chip::Internal, "");
    sim::flash::unfit(sim::flash::Chip::External);
    return programInternalFlash();
}

// Replaces only files under "/modem": nothing is erased, and the identity, the USB settings and
// the application image are not written. Files absent from the new image are not removed.
bool updateModemFiles()
{
    static std::vector<ImageFile> files;
    static bool written;
    files = modemImageFiles();
    written = false;
    if (files.empty() || !listAgreesWithBuild(modemRegionList()))
        return false;
    gProgramming = true;
    RunOptions options;
    options.stackSize = 32768;
    RunResult result = runFirmware(
        [] {
            // Each step runs only if the one before it succeeded; the unmount below runs in any
            // case.
            written = fsMountAll() && vfs_remount("/modem", 0) == 0 && writeFiles(files);
            fsUmountAll();
        },
        options);
    gProgramming = false;
    files.clear();
    return result.finished && written;
}

std::string modemBuildStamp()
{
    uint64_t hash = 1469598103934665603ull; /* FNV-1a over names and bytes */
    auto mix = [&hash](const void *data, size_t size) {
        const auto *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < size; i++)
            hash = (hash ^ p[i]) * 1099511628211ull;
    };
    std::vector<ImageFile> files = modemImageFiles();
    // Directory iteration has no fixed order, so the files are sorted to give the same build the
    // same stamp.
    std::sort(files.begin(), files.end(), [](const ImageFile &a, const ImageFile &b) { return a.path < b.path; });
    for (const ImageFile &f : files) {
        // The extra byte is the string's terminating zero. It separates name from content: a file
        // "ab" holding "c" hashes differently from a file "a" holding "bc".
        mix(f.path.data(), f.path.size() + 1);
        mix(f.bytes.data(), f.bytes.size());
    }
    char text[32];
    snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool programming() { return gProgramming; }

// Takes effect at the next programInternalFlash(); a path that cannot be read counts as no
// application image.
void setAppImagePath(const std::string &path) { gAppImagePath = path; }

} // namespace sim::factory
