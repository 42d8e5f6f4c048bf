/* Flow 0xFD: system commands (echo, panic, shutdown, system NV image, kernel
 * dumps, files, application-image parameters, profiling). Changing commands
 * and paths follow the debug-access rules (drv_debug_access.h). */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('H', 'C', 'M', 'D')
#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "drv_debug_access.h"
#include "host_cmd_internal.h"
#include "osi_api.h"
#include "osi_clock.h"
#include "osi_mem.h"
#include "osi_pm.h"
#include "osi_profile.h"
#include "osi_sysnv.h"
#include "osi_timer.h"
#include "vfs.h"

namespace {

using hostcmd::getLe16;
using hostcmd::getLe32;
using hostcmd::putLe16;
using hostcmd::putLe32;

constexpr unsigned kFail = HOST_CMD_FAIL_CODE;
// Command bytes, length field and check add 8, so the largest data answer fills the 8224-byte
// packet buffer exactly.
constexpr unsigned kMaxData = 8216;  /* data bytes of a data answer */
// A dump has no length field and only 6 bytes around its data, hence two more than kMaxData.
constexpr unsigned kMaxDump = 8218;
constexpr unsigned kPathMax = VFS_PATH_MAX;
constexpr unsigned kRenameOldMax = 192;
constexpr unsigned kCrcPiece = 128;

// While these are null, commands 22 and 23 answer the failure code.
drvHostAppParamGet_t gAppParamGet = nullptr;
drvHostAppParamSet_t gAppParamSet = nullptr;

// The packet is both the request and the place where the answer is built, so a command must finish
// with its arguments, paths included, before it writes over them.
struct Request {
    drvHostCmdEngine_t *cmd;
    uint8_t *packet;
    unsigned size; /* frame bytes, check included */
};

void code(const Request &r, unsigned c) { drvHostCmdSendResultCode(r.cmd, r.packet, c); }

// The data must already stand at byte 7; this adds only the length at bytes 5 and 6. With 100 data
// bytes the frame is 108 bytes long.
void dataAnswer(const Request &r, unsigned length)
{
    putLe16(&r.packet[5], length);
    drvHostCmdSendResponse(r.cmd, r.packet, length + 8);
}

/* The NUL-terminated string at `offset` inside the payload, or NULL when it
 * is not terminated inside the frame. */
const char *stringAt(const Request &r, unsigned offset)
{
    // The last frame byte is the check and never counts as text. Testing the offset first also
    // keeps the subtraction below from wrapping.
    if (offset >= r.size - 1)
        return nullptr;
    const void *nul = memchr(&r.packet[offset], '\0', r.size - 1 - offset);
    return nul != nullptr ? reinterpret_cast<const char *>(&r.packet[offset]) : nullptr;
}

/* A path the tool may use: terminated in the frame and inside a file system. */
const char *pathAt(const Request &r, unsigned offset)
{
    const char *path = stringAt(r, offset);
    if (path == nullptr || !drvDebugPathAllowed(path)) {
        OSI_LOGW("host path refused");
        return nullptr;
    }
    return path;
}

bool changeAllowed()
{
    if (drvDebugWriteAllowed())
        return true;
    OSI_LOGW("host change refused: locked");
    return false;
}

// The callback fills the packet from byte 5 and returns its byte count; zero or less becomes the
// failure code. The tool has to take the dump's length from the frame length, which is the count
// plus 2.
void dump(const Request &r, int (*fn)(void *, int))
{
    int n = fn(&r.packet[5], kMaxDump);
    if (n <= 0) {
        code(r, kFail);
        return;
    }
    drvHostCmdSendResponse(r.cmd, r.packet, unsigned(n) + 6);
}

// Reads in small pieces to keep the stack use low. A file that cannot be opened gives 0, and a
// read error ends the loop like the end of the file, so the result then covers the bytes read so
// far.
uint32_t fileCrc(const char *path)
{
    int fd = vfs_open(path, VFS_O_RDONLY);
    if (fd < 0)
        return 0;
    uint8_t piece[kCrcPiece];
    uint32_t crc = crc32Init();
    for (;;) {
        ssize_t n = vfs_read(fd, piece, sizeof(piece));
        if (n <= 0)
            break;
        crc = crc32Update(crc, piece, size_t(n));
    }
    vfs_close(fd);
    return crc;
}

void fileInfo(const Request &r)
{
    const char *path = pathAt(r, 5);
    struct stat st;
    if (path == nullptr || vfs_stat(path, &st) != 0) {
        code(r, kFail);
        return;
    }
    // Computed before the answer is filled in, because the path lies at byte 5 of the same packet
    // and the first store would destroy it.
    uint32_t crc = fileCrc(path);
    putLe32(&r.packet[5], uint32_t(st.st_mode));
    putLe32(&r.packet[9], uint32_t(st.st_size));
    putLe32(&r.packet[13], crc);
    drvHostCmdSendResponse(r.cmd, r.packet, 18);
}

void fileRead(const Request &r)
{
    if (r.size < 12) {
        code(r, kFail);
        return;
    }
    uint32_t offset = getLe32(&r.packet[5]);
    uint32_t size = getLe16(&r.packet[9]);
    if (size > kMaxData) {
        code(r, kFail);
        return;
    }
    // An empty read succeeds before the path is looked at, so it says nothing about whether the
    // file exists.
    if (size == 0) {
        dataAnswer(r, 0);
        return;
    }
    const char *path = pathAt(r, 11);
    if (path == nullptr) {
        code(r, kFail);
        return;
    }
    int fd = vfs_open(path, VFS_O_RDONLY);
    if (fd < 0) {
        code(r, kFail);
        return;
    }
    // The data lands on top of the size and path fields, which are no longer needed once the file
    // is open. A short read is a failure: 60 bytes from offset 50 of a 100-byte file gives the
    // failure code, not 50 bytes.
    bool ok = vfs_lseek(fd, off_t(offset), VFS_SEEK_SET) == off_t(offset) &&
              vfs_read(fd, &r.packet[7], size) == ssize_t(size);
    vfs_close(fd);
    if (ok)
        dataAnswer(r, size);
    else
        code(r, kFail);
}

void fileWrite(const Request &r)
{
    if (r.size < 12) {
        code(r, kFail);
        return;
    }
    uint32_t offset = getLe32(&r.packet[5]);
    uint32_t size = getLe16(&r.packet[9]);
    // Only the termination is tested here, as the length of the path is needed to find the data.
    // The access rules for the path are applied further down, before anything is changed.
    const char *path = stringAt(r, 11);
    if (path == nullptr) {
        code(r, kFail);
        return;
    }
    size_t path_len = strlen(path);
    /* The data must lie inside the frame, not past it in the buffer. */
    if (path_len + 7 + size > kMaxDump || 11 + path_len + 1 + size > r.size - 1) {
        code(r, kFail);
        return;
    }
    // An empty write reports success without creating the file or asking for permission.
    if (size == 0) {
        code(r, 0);
        return;
    }
    if (!changeAllowed() || pathAt(r, 11) == nullptr) {
        code(r, kFail);
        return;
    }
    // The data follows the path's NUL: with the path "/a" it starts at byte 14, and 3 data bytes
    // then need a frame of at least 18 bytes.
    const uint8_t *data = &r.packet[11 + path_len + 1];
    vfs_mkfilepath(path, 0);
    // Opened without truncation, so content outside the written range stays. The result of the
    // call above is not looked at; the open decides whether the command goes on.
    int fd = vfs_open(path, VFS_O_RDWR | VFS_O_CREAT, 0);
    if (fd < 0) {
        code(r, kFail);
        return;
    }
    // Anything less than the full size counts as failure, though part of the data may have reached
    // the file by then.
    bool ok = vfs_lseek(fd, off_t(offset), VFS_SEEK_SET) == off_t(offset) &&
              vfs_write(fd, data, size) == ssize_t(size);
    vfs_close(fd);
    code(r, ok ? 0 : kFail);
}

/* Commands 15, 17..20: one path, one call, a code answer. */
void pathCommand(const Request &r, int (*op)(const char *))
{
    const char *path = pathAt(r, 5);
    if (path == nullptr || !changeAllowed()) {
        code(r, kFail);
        return;
    }
    code(r, op(path) == 0 ? 0 : kFail);
}

// These two adapt the calls with a mode argument to the one-argument form pathCommand takes.
int mkdirOp(const char *p) { return vfs_mkdir(p, 0); }
int mkpathOp(const char *p) { return vfs_mkpath(p, 0); }

void renameCommand(const Request &r)
{
    const char *from = pathAt(r, 5);
    if (from == nullptr || strlen(from) > kRenameOldMax) {
        code(r, kFail);
        return;
    }
    // The second path starts right after the NUL of the first: with "/a" at byte 5, it is at byte
    // 8. It goes through the same termination and access tests.
    const char *to = pathAt(r, 5 + unsigned(strlen(from)) + 1);
    if (to == nullptr || !changeAllowed()) {
        code(r, kFail);
        return;
    }
    code(r, vfs_rename(from, to) == 0 ? 0 : kFail);
}

void listDirectory(const Request &r)
{
    const char *path = pathAt(r, 5);
    // An empty path must stop here, since the code below looks at the character before its end.
    if (path == nullptr || path[0] == '\0') {
        code(r, kFail);
        return;
    }
    char *work = static_cast<char *>(malloc(kPathMax));
    DIR *dir = work != nullptr ? vfs_opendir(path) : nullptr;
    if (dir == nullptr) {
        free(work);
        code(r, kFail);
        return;
    }
    size_t base = strlen(path);
    memcpy(work, path, base + 1);
    // Adds the separator only when it is missing, so "/" does not turn into "//".
    if (work[base - 1] != '/' && base + 1 < kPathMax) {
        work[base++] = '/';
        work[base] = '\0';
    }
    /* The path is read from the request buffer, which the list overwrites:
     * it was copied above. */
    unsigned length = 0;
    bool failed = false;
    while (struct dirent *e = vfs_readdir(dir)) {
        size_t name = strlen(e->d_name);
        if (base + name + 1 > kPathMax)
            continue; /* a full path the buffer cannot hold is skipped, not cut */
        memcpy(work + base, e->d_name, name + 1);
        size_t full = base + name;
        // Each entry takes 4 bytes of mode, 4 of size and the full path with its NUL: "/d/ab"
        // needs 14 bytes. The first entry that does not fit ends the list, and the answer still
        // counts as a success.
        if (length + full + 9 > kMaxData)
            break;
        uint8_t *entry = &r.packet[7 + length];
        // Entries other than regular files keep zero for mode and size; that is how the tool can
        // tell them apart.
        memset(entry, 0, 8);
        if (e->d_type == DT_REG) {
            struct stat st;
            if (vfs_stat(work, &st) != 0) {
                failed = true;
                break;
            }
            putLe32(entry, uint32_t(st.st_mode));
            putLe32(entry + 4, uint32_t(st.st_size));
        }
        memcpy(entry + 8, work, full + 1);
        length += unsigned(full) + 9;
    }
    vfs_closedir(dir);
    free(work);
    if (failed)
        code(r, kFail);
    else
        dataAnswer(r, length);
}

void partitionList(const Request &r)
{
    const char *mps[VFS_MOUNT_MAX];
    int n = vfs_mount_points(mps, VFS_MOUNT_MAX);
    unsigned length = 0;
    for (int i = 0; i < n; i++) {
        struct statvfs sv;
        if (vfs_statvfs(mps[i], &sv) != 0)
            continue;
        size_t name = strlen(mps[i]);
        // An entry is the mount point's name with its NUL and five 32-bit values, so "/" takes 22
        // bytes. Mount points whose status cannot be read are left out above.
        if (length + name + 1 + 20 > kMaxData)
            break;
        uint8_t *p = &r.packet[7 + length];
        memcpy(p, mps[i], name + 1);
        p += name + 1;
        const uint32_t values[] = {sv.f_bsize, sv.f_blocks, sv.f_bfree, sv.f_bavail, sv.f_flag};
        for (uint32_t v : values) {
            putLe32(p, v);
            p += 4;
        }
        length += unsigned(name) + 1 + 20;
    }
    dataAnswer(r, length);
}

void heapStat(const Request &r)
{
    osiMemPoolStat_t st = {};
    osiMemPoolStat(gOsiDefaultHeap, &st);
    // This byte shifts the four values to unaligned offsets, which putLe32 handles by storing
    // single bytes. With the check the answer has 23 bytes.
    r.packet[5] = 1;
    putLe32(&r.packet[6], uint32_t(uintptr_t(st.start)));
    putLe32(&r.packet[10], st.size);
    putLe32(&r.packet[14], st.avail_size);
    putLe32(&r.packet[18], st.max_block_size);
    drvHostCmdSendResponse(r.cmd, r.packet, 23);
}

void sysnvRead(const Request &r)
{
    int size = osiSysnvSize();
    // The size is tested before loading, because the image is written straight into the packet
    // from byte 7.
    if (size < 0 || unsigned(size) > kMaxData) {
        code(r, kFail);
        return;
    }
    int got = osiSysnvLoadToMem(&r.packet[7], size);
    if (got < 0) {
        code(r, kFail);
        return;
    }
    dataAnswer(r, unsigned(got));
}

void sysnvWrite(const Request &r)
{
    if (r.size < 8) {
        code(r, kFail);
        return;
    }
    unsigned size = getLe16(&r.packet[5]);
    if (7 + size > r.size - 1 || !changeAllowed()) {
        code(r, kFail);
        return;
    }
    // Success answers the number of bytes saved, not 0 as the file commands do; a partial save
    // gives the failure code.
    code(r, osiSysnvSaveFromMem(&r.packet[7], int(size)) == int(size) ? size : kFail);
}

/* The value area: 8-byte aligned inside the packet buffer. */
uint8_t *paramArea(const Request &r) { return reinterpret_cast<uint8_t *>(uintptr_t(&r.packet[18]) & ~uintptr_t(7)); }

void appParamRead(const Request &r)
{
    // Size and id sit at bytes 5 to 10, so a frame below 12 bytes lacks them. They are then set to
    // 0, and the test below refuses the frame before the getter is called.
    unsigned size = r.size >= 12 ? getLe16(&r.packet[5]) : 0;
    uint8_t *area = paramArea(r);
    uint32_t id = r.size >= 12 ? getLe32(&r.packet[7]) : 0;
    if (gAppParamGet == nullptr || r.size < 12 || size > kMaxData - 16 || !gAppParamGet(id, area)) {
        code(r, kFail);
        return;
    }
    // The aligned area starts somewhere from byte 11 to byte 18 and can overlap the target at byte
    // 7, so memcpy would not do.
    memmove(&r.packet[7], area, size);
    dataAnswer(r, size);
}

void appParamWrite(const Request &r)
{
    unsigned size = r.size >= 12 ? getLe16(&r.packet[5]) : 0;
    if (gAppParamSet == nullptr || r.size < 12 || 11 + size > r.size - 1) {
        code(r, kFail);
        return;
    }
    uint32_t id = getLe32(&r.packet[7]);
    uint8_t *area = paramArea(r);
    memmove(area, &r.packet[11], size);
    if (!gAppParamSet(id, area)) {
        code(r, kFail);
        return;
    }
    // The size comes back where a failure would have 0xFFFF.
    putLe16(&r.packet[5], size);
    drvHostCmdSendResponse(r.cmd, r.packet, 8);
}

} // namespace

// Replaces both handlers together; passing null makes the matching command fail again.
extern "C" void drvHostSetAppParamHandlers(drvHostAppParamGet_t get_param, drvHostAppParamSet_t set_param)
{
    gAppParamGet = get_param;
    gAppParamSet = set_param;
}

extern "C" void drvHostSyscmdHandler(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned size)
{
    Request r{cmd, packet, size};
    // Sync, length, flow, command and check take 6 bytes; below that, byte 4 would not be a
    // command.
    if (size < 6) {
        drvHostInvalidCmd(cmd, packet);
        return;
    }
    switch (packet[4]) {
    case 1:
        // The echo sends the request back unchanged, with length and check computed again.
        drvHostCmdSendResponse(cmd, packet, size);
        break;
    case 2:
        /* A tool on a field module's port must not be able to crash it. */
        if (!changeAllowed()) {
            code(r, kFail);
            break;
        }
        OSI_LOGE("host command: panic");
        // There is no break after this call: if it returned, control would run on into the
        // shutdown case.
        osiPanic();
    case 3:
        if (!changeAllowed()) {
            code(r, kFail);
            break;
        }
        // Without a 16-bit mode in the frame nothing happens, and no answer is sent on this path.
        if (size >= 8)
            osiShutdown(osiShutdownMode_t(getLe16(&packet[5])));
        break;
    case 4:
        sysnvRead(r);
        break;
    case 5:
        sysnvWrite(r);
        break;
    case 6:
        // The permission test stands first, so a locked module never starts the save.
        code(r, changeAllowed() && osiSysnvSave() ? 0 : kFail);
        break;
    case 7:
        if (changeAllowed()) {
            osiSysnvClear();
            code(r, 0);
        } else {
            code(r, kFail);
        }
        break;
    case 8:
        heapStat(r);
        break;
    case 9:
        dump(r, osiTimerDump);
        break;
    case 10:
        dump(r, osiPmSourceDump);
        break;
    case 11:
        dump(r, osiClockConstrainDump);
        break;
    case 12:
        fileInfo(r);
        break;
    case 13:
        fileRead(r);
        break;
    case 14:
        fileWrite(r);
        break;
    case 15:
        pathCommand(r, vfs_unlink);
        break;
    case 16:
        listDirectory(r);
        break;
    case 17:
        pathCommand(r, mkdirOp);
        break;
    case 18:
        pathCommand(r, vfs_rmdir);
        break;
    case 19:
        pathCommand(r, mkpathOp);
        break;
    case 20:
        pathCommand(r, vfs_rmdir_recursive);
        break;
    case 21:
        renameCommand(r);
        break;
    case 22:
        appParamRead(r);
        break;
    case 23:
        appParamWrite(r);
        break;
    case 26:
    case 27:
        dataAnswer(r, 0);
        break;
    case 28:
        partitionList(r);
        break;
    case 29:
        // In a 6-byte frame byte 5 is the check, not a mode, so the profile mode stays as it is;
        // the answer is 0 in both cases.
        if (size >= 7)
            osiProfileSetMode(packet[5]);
        code(r, 0);
        break;
    default:
        drvHostInvalidCmd(cmd, packet);
        break;
    }
}
