// The drive table and the rules that turn an application path into a real
// path. Dot segments are removed below the drive's own directory, so no
// application path reaches a file outside its drive ("/modem", "/factory",
// "/config" and the other system folders have no drive and stay out of reach).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'F', 'I', 'L')

#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "zv_file.h"
#include "zv_file_internal.h"
#include "zv_open_internal.h"

// Maps drive-prefixed application names to real paths and back, and turns mode strings and errno
// values into open flags and file codes. The table is both searched and indexed by drive type, so
// its row order must match the type values, and rows with null names are skipped in searches.
// zv_file_check_path is the main route: it validates the name, picks the drive, cleans the rest,
// joins it to the drive's directory and checks lengths and mount before it writes to the caller.
// Searches run from the top, so "/sdcard0/" converts back to "SD:" and not "EMMC:".
extern "C" const zv_file_type_list_t zv_file_type_list[ZV_FILE_MAX + 1] = {
    {ZV_FILE_UFS, "UFS:", "/user/"},
    {ZV_FILE_SFS, "SFS:", "/zsfs/"},
    {ZV_FILE_SD_1ST, "SD:", "/sdcard0/"},
    {ZV_FILE_SD_2ND, "SD1:", "/sdcard1/"},
    {ZV_FILE_EMMC_1ST, "EMMC:", "/sdcard0/"},
    {ZV_FILE_EMMC_2ND, "EMMC1:", "/sdcard1/"},
    {ZV_FILE_NAND, "EXNAND:", "/exnand/"},
    {ZV_FILE_NOR, "EXNOR:", "/exnor/"},
    {ZV_FILE_RAM, nullptr, nullptr},
    {ZV_FILE_EFS, "EFS:", "/ext/"},
    {ZV_FILE_EXNSFFS, "EXNSFFS:", "/ext4n/"},
    {ZV_FILE_NVM, nullptr, nullptr},
    {ZV_FILE_FOTA, "FOTA:", "/fota/"},
    {ZV_FILE_DATA, "DATA:", "/data/"},
    {ZV_FILE_PY, "U:", "/usr/"},
    {ZV_FILE_BAK, "B:", "/bak/"},
    {ZV_FILE_PY_EXT, "E:", "/pyext/"},
    {ZV_FILE_MAX, nullptr, nullptr},
};

namespace zvfile {

// The comparison is case-sensitive, and an `s` shorter than the prefix simply fails to match,
// because strncmp stops at its terminator.
bool hasPrefix(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

/* The mount point a drive needs, or NULL for drives always taken as mounted. */
const char *driveMountPoint(uint8_t type)
{
    // These names have no trailing '/', unlike the table's directories. The SD and EMMC types that
    // share a directory also share a mount point.
    switch (type) {
    case ZV_FILE_SD_1ST:
    case ZV_FILE_EMMC_1ST:
        return "/sdcard0";
    case ZV_FILE_SD_2ND:
    case ZV_FILE_EMMC_2ND:
        return "/sdcard1";
    case ZV_FILE_NAND:
        return "/exnand";
    case ZV_FILE_NOR:
        return "/exnor";
    case ZV_FILE_EFS:
        return "/ext";
    case ZV_FILE_EXNSFFS:
        return "/ext4n";
    default:
        return nullptr;
    }
}

} // namespace zvfile

using namespace zvfile;

namespace {

// Must be tested before a row's names are used: the RAM, NVM and closing rows hold null pointers,
// which strlen and strncmp cannot take.
bool isDrive(const zv_file_type_list_t &row) { return row.type_name != nullptr && row.path_name != nullptr; }

/* Length of the segment at `in` (its leading '/' if any, up to the next '/'). */
size_t segmentLength(const char *in)
{
    // Counting the leading '/' means that non-empty input gives at least 1, so the copying loop in
    // zorv_file_dedotdotify moves on. "/ab/c" gives 3.
    size_t n = in[0] == '/' ? 1 : 0;
    while (in[n] != '\0' && in[n] != '/')
        n++;
    return n;
}

/* Drops the last segment of `out` (back to and including its '/'). */
void dropLastSegment(char *out, size_t &olen)
{
    // "/a/b" becomes "/a", and text without a '/' becomes empty. `olen` is kept in step with the
    // terminator because the caller appends at that offset.
    while (olen > 0 && out[olen - 1] != '/')
        olen--;
    if (olen > 0)
        olen--;
    out[olen] = '\0';
}

/* The name with dot segments removed, one leading '/' skipped and the '/'
 * of ":/" removed; NULL when the removal fails. The caller frees it. */
char *normalisedName(const char *name)
{
    char *clean = zorv_file_dedotdotify(name);
    if (clean == nullptr)
        return nullptr;
    char *start = clean[0] == '/' ? clean + 1 : clean;
    // Source and target overlap in the same buffer, which memmove allows and strcpy does not. The
    // extra byte carries the terminator.
    memmove(clean, start, strlen(start) + 1);
    char *colon = strstr(clean, ":/");
    // "UFS:/a" and "UFS:a" become the same text, so both spellings are measured alike against the
    // name limits.
    if (colon != nullptr)
        memmove(colon + 1, colon + 2, strlen(colon + 2) + 1);
    return clean;
}

/* True when ".." segments would lead above the start of `rest`. */
bool climbsAbove(const char *rest)
{
    // Depth rises for a name and falls for "..", while empty and "." segments leave it alone.
    // "a/../b" goes 1, 0, 1 and passes; "a/../../x" goes 1, 0, -1 and is refused.
    int depth = 0;
    for (const char *seg = rest; *seg != '\0';) {
        const char *end = strchr(seg, '/');
        size_t len = end != nullptr ? size_t(end - seg) : strlen(seg);
        if (len == 2 && seg[0] == '.' && seg[1] == '.') {
            // Stops at the first step below the start, even if later segments would lead down
            // again.
            if (--depth < 0)
                return true;
        } else if (len > 0 && !(len == 1 && seg[0] == '.')) {
            depth++;
        }
        if (end == nullptr)
            break;
        seg = end + 1;
    }
    return false;
}

bool validUtf8IfNeeded(const char *name)
{
    // The bytes are read as unsigned, since with a signed char the range 127 to 159 could not
    // match.
    for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++) {
        // The first byte in one of these ranges hands the whole name to the validator. A name
        // without such a byte is accepted without a UTF-8 check.
        if ((*p >= 1 && *p <= 31) || (*p >= 127 && *p <= 159))
            return zorv_utf8_validate_string(name);
    }
    return true;
}

} // namespace

extern "C" {

uint8_t zv_file_type_get(const char *path)
{
    if (path == nullptr) {
        ZV_LOG("zorv_file_type_get param invalid");
        return ZV_FILE_MAX;
    }
    // A name without a drive belongs to UFS, so "abc.txt" and "UFS:abc.txt" mean the same file.
    if (strchr(path, ':') == nullptr)
        return ZV_FILE_UFS;
    for (int t = 0; t < ZV_FILE_MAX; t++) {
        const zv_file_type_list_t &row = zv_file_type_list[t];
        // The colon is part of type_name, which keeps "SD:" from matching "SD1:" and "E:" from
        // matching "EFS:".
        if (isDrive(row) && hasPrefix(path, row.type_name))
            return row.file_type;
    }
    // A colon after an unknown drive name ends here, and callers treat ZV_FILE_MAX as an error.
    return ZV_FILE_MAX;
}

char *zorv_file_dedotdotify(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    size_t len = strlen(path);
    // The input is copied because some branches below rewrite its tail. The output needs no more
    // room than the input, since each remaining byte is copied at most once.
    char *in = (char *)malloc(len + 1);
    char *out = (char *)malloc(len + 1);
    if (in == nullptr || out == nullptr) {
        // One of the two may have been allocated; free accepts the null one.
        free(in);
        free(out);
        return nullptr;
    }
    memcpy(in, path, len + 1);
    char *p = in;
    size_t olen = 0;
    out[0] = '\0';
    // Consumes the input from the front while `out` grows or loses segments. For "/a/./b/../c",
    // `out` goes "/a", "/a/b", "/a", "/a/c". The caller frees the result.
    while (*p != '\0') {
        if (strncmp(p, "./", 2) == 0) {
            p += 2;
        } else if (strncmp(p, "//", 2) == 0) {
            // Drops one '/' of the pair, so a longer run shrinks to a single '/' over several
            // passes.
            p += 1;
        } else if (strncmp(p, "../", 3) == 0) {
            p += 3;
        } else if (strncmp(p, "/./", 3) == 0) {
            p += 2;
        } else if (strcmp(p, "/.") == 0) {
            p[1] = '\0';
        } else if (strncmp(p, "/../", 4) == 0) {
            // Skips "/.." but keeps the following '/', which then starts the next segment. At the
            // root there is nothing left to drop.
            p += 3;
            dropLastSegment(out, olen);
        } else if (strcmp(p, "/..") == 0) {
            // Rewrites the closing "/.." to "/", which the next pass copies, so "/a/.." ends as
            // "/".
            p += 2;
            *p = '/';
            p[1] = '\0';
            dropLastSegment(out, olen);
        } else if (strcmp(p, ".") == 0 || strcmp(p, "..") == 0) {
            *p = '\0';
            // A path that is just "." or ".." gives an empty string, not NULL; NULL stands for a
            // null or empty input or a failed allocation.
            olen = 0;
            out[0] = '\0';
        } else {
            size_t n = segmentLength(p);
            memcpy(out + olen, p, n);
            olen += n;
            out[olen] = '\0';
            p += n;
        }
    }
    free(in);
    return out;
}

int zorv_file_is_name_valid(const char *file_name)
{
    if (file_name == nullptr || file_name[0] == '\0')
        return -1;
    uint8_t type = zv_file_type_get(file_name);
    if (type == ZV_FILE_MAX)
        return -1;
    // Looking for the last colon limits a name to one: in "UFS:a:b" it is at index 5, while the
    // prefix puts it at index 3, so the name is refused.
    const char *colon = strrchr(file_name, ':');
    if (colon != nullptr) {
        const zv_file_type_list_t &row = zv_file_type_list[type];
        if (!hasPrefix(file_name, row.type_name) || colon != file_name + strlen(row.type_name) - 1)
            return -1;
    }
    const char *star = strchr(file_name, '*');
    if (star != nullptr) {
        bool last = star[1] == '\0';
        bool afterSeparator = star == file_name || star[-1] == ':' || star[-1] == '/';
        if (!last || !afterSeparator)
            return -1;
    }
    char *clean = normalisedName(file_name);
    if (clean == nullptr)
        return -1;
    bool ok = strpbrk(clean, "\\\"") == nullptr && validUtf8IfNeeded(clean);
    // Length is measured on the cleaned name, so removed segments do not count, and a name with a
    // drive has its own limit.
    size_t limit = strchr(clean, ':') != nullptr ? ZV_FILE_NAME_PREFIX_MAX : ZV_FILE_NAME_MAX;
    ok = ok && strlen(clean) <= limit;
    free(clean);
    return ok ? 0 : -1;
}

bool zorv_file_check_path_is_mount(const char *real_path, uint8_t file_type)
{
    if (real_path == nullptr || file_type >= ZV_FILE_MAX)
        return false;
    const char *mp = driveMountPoint(file_type);
    // The decision rests on the drive type alone; the path is merely required to be non-null.
    return mp == nullptr || vfs_mount_handle(mp) != nullptr;
}

int zv_file_check_path(const char *input_path, char *real_path, uint8_t *file_type)
{
    if (input_path == nullptr || real_path == nullptr)
        return -1;
    // A name that breaks the naming rules returns -2, while the other failures in this function
    // return -1.
    if (zorv_file_is_name_valid(input_path) != 0)
        return -2;
    uint8_t type = zv_file_type_get(input_path);
    if (type == ZV_FILE_MAX)
        return -1;
    const zv_file_type_list_t &row = zv_file_type_list[type];
    // The prefix is taken off before the dot segments go: a path whose ".."
    // would climb above the drive's directory is refused ("UFS:../modem/x"
    // would otherwise name "/modem/x"), and the rest is cleaned as an
    // absolute path, so the real path always lies inside the drive.
    const char *rest = hasPrefix(input_path, row.type_name) ? input_path + strlen(row.type_name) : input_path;
    if (climbsAbove(rest))
        return -1;
    size_t restLen = strlen(rest);
    // The two extra bytes hold the added '/' and the terminator.
    char *rooted = (char *)malloc(restLen + 2);
    if (rooted == nullptr)
        return -1;
    rooted[0] = '/';
    memcpy(rooted + 1, rest, restLen + 1);
    char *clean = zorv_file_dedotdotify(rooted);
    free(rooted);
    if (clean == nullptr)
        return -1;
    // The drive's directory already ends in '/', so the cleaned path's own is skipped.
    // "UFS:/dir/../abc.txt" is rooted as "//dir/../abc.txt", cleaned to "/abc.txt" and built as
    // "/user/abc.txt"; a bare "UFS:" gives "/user/".
    const char *tail = clean[0] == '/' ? clean + 1 : clean;
    size_t dirLen = strlen(row.path_name), tailLen = strlen(tail);
    char built[ZV_FILE_REAL_PATH_MAX + 1];
    bool fits = dirLen + tailLen <= ZV_FILE_REAL_PATH_MAX;
    if (fits) {
        memcpy(built, row.path_name, dirLen);
        memcpy(built + dirLen, tail, tailLen + 1);
    }
    // Freed before the length result is acted on, so both outcomes release it.
    free(clean);
    if (!fits)
        return -1;
    // The search cannot fail, because the drive directories in the table start with '/'. The part
    // before the last '/' and the name after it are limited separately.
    const char *slash = strrchr(built, '/');
    if (slash - built > ZV_FILE_DIR_MAX || strlen(slash + 1) > ZV_FILE_LAST_NAME_MAX)
        return -1;
    if (!zorv_file_check_path_is_mount(built, type)) {
        ZV_LOG("no mount");
        return -1;
    }
    // The caller's buffer is written only for a path that is taken.
    memcpy(real_path, built, dirLen + tailLen + 1);
    if (file_type != nullptr)
        *file_type = type;
    return 0;
}

uint8_t zorv_file_get_dir_level(const char *path)
{
    char *clean = zorv_file_dedotdotify(path);
    // 255 marks a path that could not be cleaned, so it is not a depth.
    if (clean == nullptr)
        return 255;
    // Without a '/' in front, the first name has no separator to count and starts the level at 1.
    // "a/b", "/a/b", "UFS:a/b" and "UFS:/a/b" therefore all give 2, and a trailing '/' adds
    // nothing.
    uint8_t level = (clean[0] != '/' && strstr(clean, ":/") == nullptr) ? 1 : 0;
    for (const char *p = clean; *p != '\0'; p++) {
        if (*p == '/' && p[1] != '\0')
            level++;
    }
    free(clean);
    return level;
}

int zv_file_path_type_convert(const char *path_name, char *type_name, uint32_t *type_name_length)
{
    if (path_name == nullptr || type_name == nullptr || type_name_length == nullptr || *type_name_length == 0) {
        ZV_LOG("param invalid");
        return -1;
    }
    for (int t = 0; t < ZV_FILE_MAX; t++) {
        const zv_file_type_list_t &row = zv_file_type_list[t];
        if (!isDrive(row) || !hasPrefix(path_name, row.path_name))
            continue;
        const char *rest = path_name + strlen(row.path_name);
        size_t len = strlen(row.type_name) + strlen(rest);
        // The length is the buffer's capacity on entry and the used size with terminator on
        // success. "/user/a.txt" becomes the 9 characters "UFS:a.txt", so a capacity of 9 is
        // refused and 10 is enough.
        if (len >= *type_name_length) {
            ZV_LOG("length failed");
            return -1;
        }
        strcpy(type_name, row.type_name);
        strcat(type_name, rest);
        *type_name_length = uint32_t(len + 1);
        return 0;
    }
    ZV_LOG("error:%s,%s,%d", path_name, type_name, (int)*type_name_length);
    return -1;
}

const char *zv_get_Letter_by_path(const char *path)
{
    if (path == nullptr)
        return nullptr;
    for (int t = 0; t < ZV_FILE_MAX; t++) {
        const zv_file_type_list_t &row = zv_file_type_list[t];
        // The argument order is reversed here: the given path must be a prefix of the drive's
        // directory. "/sdcard0" therefore finds "SD:", while a file path below that directory
        // finds nothing.
        if (isDrive(row) && hasPrefix(row.path_name, path))
            return row.type_name;
    }
    return nullptr;
}

bool zv_file_check_support_sfs(const char *real_path, int fd)
{
    if (real_path == nullptr) {
        // With no path given, the answer comes from the open file's record, which needs a positive
        // descriptor.
        if (fd <= 0)
            return false;
        zv_file_open_list_t info;
        return zv_get_file_info(fd, nullptr, &info) == 0 && info.is_sfs;
    }
    const char *sfsRoot = zv_file_type_list[ZV_FILE_SFS].path_name;
    // The drive's root alone does not count; something must follow "/zsfs/".
    if (hasPrefix(real_path, sfsRoot))
        return strlen(real_path) > strlen(sfsRoot);
    // These are indexes into the drive table. A new entry must point to a row with a directory,
    // because path_name goes straight to strlen.
    static const uint8_t kSfsDrives[] = {2, 3, 4, 5, 6, 7, 9, 10};
    for (uint8_t t : kSfsDrives) {
        const char *dir = zv_file_type_list[t].path_name;
        size_t dirLen = strlen(dir), nameLen = strlen(ZV_SFS_DIR_NAME);
        // The order of the tests keeps the reads inside the string: the directory must match
        // before the text after it is compared, and that name before the '/' behind it is read.
        if (hasPrefix(real_path, dir) && strncmp(real_path + dirLen, ZV_SFS_DIR_NAME, nameLen) == 0 &&
            real_path[dirLen + nameLen] == '/' && strlen(real_path) > dirLen + nameLen + 1)
            return true;
    }
    return false;
}

int zv_file_get_mode(const char *mode)
{
    if (mode == nullptr) {
        ZV_LOG("invalid param");
        return -1;
    }
    size_t len = strlen(mode);
    if (len < 1 || len > 3)
        return -1;
    // Characters are counted instead of matched by position, so "rb+" and "r+b" are equal, while
    // "rw" fails with two letters.
    int letters = 0, plus = 0, bt = 0;
    char letter = 0;
    for (size_t i = 0; i < len; i++) {
        switch (mode[i]) {
        case 'r':
        case 'w':
        case 'a':
            letters++;
            letter = mode[i];
            break;
        case '+':
            plus++;
            break;
        case 'b':
        case 't':
            bt++;
            break;
        default:
            return -1;
        }
    }
    if (letters != 1 || plus > 1 || bt > 1)
        return -1;
    if (len == 3 && (plus != 1 || bt != 1))
        return -1;
    // 'b' and 't' are accepted but do not change the flags. 'w' and 'a' create the file, and 'w'
    // also empties it.
    if (plus == 0)
        return letter == 'r' ? VFS_O_RDONLY
               : letter == 'w' ? (VFS_O_WRONLY | VFS_O_CREAT | VFS_O_TRUNC)
                               : (VFS_O_WRONLY | VFS_O_APPEND | VFS_O_CREAT);
    return letter == 'r' ? VFS_O_RDWR
           : letter == 'w' ? (VFS_O_RDWR | VFS_O_CREAT | VFS_O_TRUNC)
                           : (VFS_O_RDWR | VFS_O_APPEND | VFS_O_CREAT);
}

uint32_t zv_fs_errocode_get(void)
{
    // Reads the current osiErrno, so it must be called straight after the failed operation, before
    // another call can change it.
    switch (osiErrno) {
    case OSI_ENOENT:
        return ZV_FILE_FILE_NOT_FOUND;
    case OSI_ENOMEM:
    case OSI_ENOSPC:
    case OSI_EOVERFLOW:
        return ZV_FILE_NO_SPACE;
    case OSI_EBUSY:
        return ZV_FILE_ALREADY_OPERATION;
    case OSI_ENOTDIR:
        return ZV_DIR_DIR_NOT_EXIST;
    case OSI_EROFS:
        return ZV_FILE_DEVICE_READONLY;
    case 31: /* too many links */
        return ZV_FILE_CREATE_EXCEED;
    case OSI_ENAMETOOLONG:
        return ZV_FILE_INVALID_FILE_NAME;
    default:
        // 0 means that there is no matching code, not that the operation succeeded; callers need
        // their own fallback.
        return 0;
    }
}

int zv_filesys_get_state(zstat_vfs *state, const char *path)
{
    if (state == nullptr || path == nullptr) {
        ZV_LOG("invalid param");
        return -1;
    }
    // The path goes to the file system unchanged, so it must be a real path such as "/user/" and
    // not a drive name.
    if (vfs_statvfs(path, state) != 0) {
        ZV_LOG("get file system failed");
        return -1;
    }
    return 0;
}

} // extern "C"
