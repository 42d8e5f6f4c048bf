/* The factory's programming of the internal flash (see sim_factory.h). */
#include "sim_factory.h"

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "drv_md_ipc.h"
#include "fs_mount.h"
#include "hal_cp_load.h"
#include "hal_chip.h"
#include "osi_api.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"

namespace sim::factory {

namespace {

bool gProgramming = false;

/* One file of the modem's build: its path under "/modem" and its bytes. */
struct ImageFile {
    std::string path;
    std::vector<uint8_t> bytes;
};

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
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file())
            continue;
        std::string relative = std::filesystem::relative(it->path(), root).generic_string();
        files.push_back({std::string(HAL_CP_MODEM_DIR "/") + relative, readHostFile(it->path())});
    }
    return files;
}

bool writeFiles(const std::vector<ImageFile> &files)
{
    for (const ImageFile &f : files) {
        std::string dir = f.path.substr(0, f.path.rfind('/'));
        if (dir != HAL_CP_MODEM_DIR)
            vfs_mkdir(dir.c_str(), 0);
        ssize_t written = vfs_file_write(f.path.c_str(), f.bytes.data(), f.bytes.size());
        if (written != ssize_t(f.bytes.size())) {
            fprintf(stderr, "factory: cannot write %s (%zu bytes): %d\n", f.path.c_str(), f.bytes.size(),
                    int(written));
            return false;
        }
    }
    return true;
}

/* Runs on the firmware thread: the file systems, then the modem's files. */
bool formatAndWrite(const std::vector<ImageFile> &files)
{
    for (const char *path : {"/", "/modem", "/factory"}) {
        if (!fsMountFsPath(path, true))
            return false;
    }
    /* "/modem" is read-only for the firmware; the download tool writes it. */
    bool written = vfs_remount("/modem", 0) == 0 && writeFiles(files);
    fsUmountAll();
    return written;
}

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
    if (ipc == nullptr || ipc->size != IPC_SM_DEFAULT_SIZE ||
        uint64_t(ipc->address) + ipc->size > CONFIG_RAM_PHY_ADDRESS + CONFIG_MODEM_RAM_SIZE) {
        fprintf(stderr, "factory: the region %s does not match the IPC layer\n", HAL_SHMEM_REGION_IPC);
        return false;
    }
    if (ap == nullptr || ap->address != CONFIG_APP_RAM_ADDRESS || ap->size != CONFIG_APP_RAM_SIZE) {
        fprintf(stderr, "factory: the region %s does not match this system's window\n", HAL_SHMEM_REGION_AP_RAM);
        return false;
    }
    return true;
}

/* The application image's place in the flash window. */
constexpr uint32_t kAppImageFlashOffset = 0x260000;
constexpr size_t kAppImageMaxSize = 0xE0000;

/* The download tool programs the application image raw into its window. */
bool programAppImage()
{
    std::vector<uint8_t> image = readHostFile(SIM_APP_IMAGE);
    if (image.empty())
        return true; /* a module without an application image */
    if (image.size() > kAppImageMaxSize) {
        fprintf(stderr, "factory: the application image %s does not fit its window\n", SIM_APP_IMAGE);
        return false;
    }
    flash::writeImage(flash::Chip::Internal, kAppImageFlashOffset, image.data(), image.size());
    return true;
}

} // namespace

std::string modemImageDir() { return SIM_MODEM_IMAGE_DIR; }

std::vector<halShmemRegion_t> modemRegionList()
{
    std::vector<uint8_t> bytes = readHostFile(std::filesystem::path(modemImageDir()) / HAL_SHMEM_REGION_LIST);
    std::vector<halShmemRegion_t> list(bytes.size() / sizeof(halShmemRegion_t));
    memcpy(list.data(), bytes.data(), list.size() * sizeof(halShmemRegion_t));
    return list;
}

bool programInternalFlash()
{
    static std::vector<ImageFile> files;
    static bool written;
    files = modemImageFiles();
    written = false;
    if (files.empty() || !listAgreesWithBuild(modemRegionList())) {
        fprintf(stderr, "factory: no usable modem image in %s (tools/modemimage makes it)\n", modemImageDir().c_str());
        return false;
    }
    /* The download tool erases what it programs. */
    flash::fillImage(flash::Chip::Internal, 0xff);
    if (!programAppImage())
        return false;
    gProgramming = true;
    RunOptions options;
    options.stackSize = 32768;
    RunResult result = runFirmware([] { written = formatAndWrite(files); }, options);
    gProgramming = false;
    files.clear();
    return result.finished && written;
}

bool programFreshInternalFlash()
{
    sim::flash::fit(sim::flash::Chip::Internal, sim::flash::defaultInternalChip());
    sim::flash::setImagePath(sim::flash::Chip::Internal, "");
    sim::flash::unfit(sim::flash::Chip::External);
    return programInternalFlash();
}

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
    std::sort(files.begin(), files.end(), [](const ImageFile &a, const ImageFile &b) { return a.path < b.path; });
    for (const ImageFile &f : files) {
        mix(f.path.data(), f.path.size() + 1);
        mix(f.bytes.data(), f.bytes.size());
    }
    char text[32];
    snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

bool programming() { return gProgramming; }

} // namespace sim::factory
