// Internals of the mount layer shared by its files.
#ifndef MOUNT_INTERNAL_H
#define MOUNT_INTERNAL_H

#include <stdint.h>

#include "fs_mount.h"

namespace fsmount {

// This system is the application: the table's APP flags apply.
constexpr fsMountScenario_t kScenario = FS_SCENRARIO_APP;

// Scenario readings of a record's flags.
bool isIgnored(uint32_t flags);
bool isReadOnly(uint32_t flags);
bool formatsOnFailure(uint32_t flags);

// How a device or a file system is brought up.
enum class Opt {
    NoFormat = 0,     // failure is failure
    FormatOnFail = 1, // format after a failed first attempt, then retry
    FormatFirst = 2,  // format, then bring up (devices: same as FormatOnFail)
};

// The translation-layer device of an FBD2 record, created and registered
// unless a device of that name exists. True without a device when the flash
// itself is not fitted (a later mount on it fails).
bool createFbdev(const descFbdev_t *rec, Opt opt);
// Mounts an SFFS record on its registered device.
bool mountSffs(const descSffs_t *rec, blockDevice_t *bdev, Opt opt);
// The record's mount prefix as a C string (the field is NUL-padded, not
// necessarily terminated).
void mountPathOf(const descSffs_t *rec, char out[DESC_MOUNT_LEN + 1]);

// Records of the built-in table.
const descSffs_t *findSffsByMount(const char *path);
const descFbdev_t *findFbdevByName(uint32_t name);

} // namespace fsmount

#endif
