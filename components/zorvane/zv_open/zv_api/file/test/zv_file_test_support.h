// The file family's tests run over the whole storage stack (flash model, SPI
// NOR driver, flash translation layer, SFFS, VFS) mounted from the partition
// table, starting each test from one freshly formatted image.
#ifndef ZV_FILE_TEST_SUPPORT_H
#define ZV_FILE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "fs_mount.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "vfs.h"
#include "zv_file.h"

namespace zvfiletest {

constexpr uint32_t kFlashSize = 8 * 1024 * 1024;

inline std::vector<uint8_t> &pristine()
{
    static std::vector<uint8_t> image;
    return image;
}

/* Formats the internal flash once (the three file systems) and keeps the
 * image. */
inline void formatOnce()
{
    using sim::flash::Chip;
    sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
    sim::flash::setImagePath(Chip::Internal, "");
    sim::flash::unfit(Chip::External);
    if (!pristine().empty())
        return;
    sim::flash::fillImage(Chip::Internal, 0xff);
    static bool formatted;
    auto r = sim::runFirmware([] {
        formatted = true;
        for (const char *path : {"/", "/modem", "/factory"})
            formatted = fsMountFsPath(path, true) && formatted;
        fsUmountAll();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(formatted);
    pristine().assign(kFlashSize, 0);
    sim::flash::readImage(Chip::Internal, 0, pristine().data(), kFlashSize);
}

inline void restorePristine()
{
    sim::flash::writeImage(sim::flash::Chip::Internal, 0, pristine().data(), kFlashSize);
}

/* Mounts everything as the start-up does and makes the drive directories. */
inline bool mountLikeStartup()
{
    if (!fsMountAll())
        return false;
    for (const char *dir : {"/config", "/user", "/fota", "/zsfs", "/zvconfig", "/data"})
        vfs_mkdir(dir, 0777);
    return zv_open_file_init() == 0;
}

/* Runs `body` on a freshly mounted copy of the formatted image. */
inline void onFreshFlash(const std::function<void()> &body, bool restore = true)
{
    if (restore)
        restorePristine();
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(mountLikeStartup());
        body();
        zv_file_close_all();
        fsUmountAll();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

inline bool exists(const char *real)
{
    struct stat st;
    return vfs_stat(real, &st) == 0;
}

} // namespace zvfiletest

#endif
