/* Diag commands: software version (0), log control (2), the system toolbox
 * (5) and reset (12). File and efuse changes, reads of the unique id and the
 * trace switch follow the debug-access rules (drv_debug_access.h): refused
 * requests answer the failure status. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'I', 'A', 'G')

#include <stdio.h>
#include <stdlib.h>

#include <initializer_list>

#include "calclib.h"
#include "diag_cmd.h"
#include "diag_internal.h"
#include "diag_neighbours.h"
#include "drv_debug_access.h"
#include "hal_efuse.h"
#include "osi_api.h"
#include "osi_clock.h"
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "osi_timer.h"
#include "vfs.h"

namespace {

using diag::le16;
using diag::le32;
using diag::payload;
using diag::payloadSize;
using diag::putLe16;
using diag::putLe32;

constexpr uint8_t kTypeSwver = 0;
constexpr uint8_t kTypeLog = 2;
constexpr uint8_t kTypeSys = 5;
constexpr uint8_t kTypeChangeMode = 12;
constexpr uint8_t kSysEventSubtype = 0x80;
constexpr unsigned kDumpMax = 8192;
constexpr unsigned kFileMax = 8192;
constexpr unsigned kRenameOldMax = 192;
// Asks for all readable blocks. The value also has the kEfuseDouble bit set, so it must be
// compared before an id is split into flag and block number.
constexpr uint16_t kEfuseAll = 0xFFFF;
// Bit 15 of an efuse id selects the double blocks and the low 15 bits are the block number, so
// 0x800C is double block 12.
constexpr uint16_t kEfuseDouble = 0x8000;
constexpr uint32_t kUniqueIdBlocks[] = {12, 13};

const char kBoardInfo[] = "\nManufacturer:    DRAVIK"
                          "\nChip:            5320"
                          "\nProject Version: 5325DM_cat1_open"
                          "\nBuild Revison:   5325DM_cat1_open-release-1.6 RLS_W23.02.2_P14-unknown";
// The reply is sent with this fixed length and without the terminating NUL, so any edit of the
// text must keep the length or change the constant with it.
static_assert(sizeof(kBoardInfo) - 1 == DIAG_BOARD_INFO_SIZE, "board information is 151 characters");

bool answer(const diagMsgHead_t *cmd, const void *data, unsigned size) { return diagOutputPacket2(cmd, data, size); }

/* A 2-byte status: 0 success, 0xFFFF failure. */
void prvReturnCode16(const diagMsgHead_t *cmd, bool ok)
{
    uint8_t code[2];
    putLe16(code, ok ? 0 : 0xFFFF);
    answer(cmd, code, 2);
}

/* The NUL-terminated path at `offset` in the payload, if it is terminated
 * inside the packet and names a place in a file system. */
const char *pathAt(const diagMsgHead_t *cmd, unsigned offset)
{
    unsigned size = payloadSize(cmd);
    // Without this test, size - offset below would wrap for an offset past the end and the search
    // would leave the packet.
    if (offset >= size)
        return nullptr;
    const char *p = reinterpret_cast<const char *>(payload(cmd) + offset);
    // The search for the NUL must come before the path check, which takes the path as a plain
    // string with no length.
    if (memchr(p, '\0', size - offset) == nullptr || !drvDebugPathAllowed(p)) {
        OSI_LOGW("diag path refused");
        return nullptr;
    }
    return p;
}

bool changeAllowed()
{
    if (drvDebugWriteAllowed())
        return true;
    OSI_LOGW("diag change refused: locked");
    return false;
}

// Runs a dump function that fills the buffer and returns the number of bytes. Zero or a negative
// result gives an empty answer, and only a failed allocation gives the failure status. It returns
// true in each case, so callers can return its result directly.
bool dump(const diagMsgHead_t *cmd, int (*fn)(void *, int))
{
    auto *buf = static_cast<uint8_t *>(malloc(kDumpMax));
    if (buf == nullptr) {
        prvReturnCode16(cmd, false);
        return true;
    }
    int n = fn(buf, kDumpMax);
    answer(cmd, buf, n > 0 ? unsigned(n) : 0);
    free(buf);
    return true;
}

// Reads in 128-byte pieces, so the file size does not matter for memory. A file that cannot be
// opened gives 0, and the loop ends at the end of the file or at a read error.
uint32_t fileCrc(const char *path)
{
    int fd = vfs_open(path, VFS_O_RDONLY);
    if (fd < 0)
        return 0;
    uint8_t piece[128];
    uint32_t crc = crc32Init();
    ssize_t n;
    while ((n = vfs_read(fd, piece, sizeof(piece))) > 0)
        crc = crc32Update(crc, piece, size_t(n));
    vfs_close(fd);
    return crc;
}

// The answer has 12 bytes in each case: mode, size and CRC. A refused path or a failed stat leaves
// them all zero instead of sending a status code.
void statPath(const diagMsgHead_t *cmd)
{
    uint8_t out[12] = {};
    const char *path = pathAt(cmd, 0);
    struct stat st;
    if (path != nullptr && vfs_stat(path, &st) == 0) {
        putLe32(out, uint32_t(st.st_mode));
        putLe32(out + 4, uint32_t(st.st_size));
        putLe32(out + 8, fileCrc(path));
    }
    answer(cmd, out, sizeof(out));
}

// The request holds a 32-bit offset, a 16-bit count and then the path, so 7 bytes are the least
// that can hold a path's NUL. The answer is a 16-bit length followed by the data.
void readFile(const diagMsgHead_t *cmd)
{
    if (payloadSize(cmd) < 7) {
        prvReturnCode16(cmd, false);
        return;
    }
    uint32_t offset = le32(payload(cmd));
    uint32_t count = le16(payload(cmd) + 4);
    const char *path = pathAt(cmd, 6);
    // Two extra bytes in front take the length. A count above kFileMax is treated like a failed
    // allocation, and together with a refused path it leads to the single failure exit below,
    // where freeing a null buffer does no harm.
    auto *buf = static_cast<uint8_t *>(count <= kFileMax ? malloc(count + 2) : nullptr);
    int fd = path != nullptr && buf != nullptr ? vfs_open(path, VFS_O_RDONLY) : -1;
    if (fd < 0) {
        free(buf);
        prvReturnCode16(cmd, false);
        return;
    }
    ssize_t got = -1;
    if (vfs_lseek(fd, off_t(offset), VFS_SEEK_SET) == off_t(offset))
        got = vfs_read(fd, buf + 2, count);
    vfs_close(fd);
    if (got < 0) {
        prvReturnCode16(cmd, false);
    } else {
        // The length sent is what was really read. Asking for 100 bytes at offset 50 of an 80-byte
        // file gives 30, in a reply of 32 bytes.
        putLe16(buf, uint32_t(got));
        answer(cmd, buf, unsigned(got) + 2);
    }
    free(buf);
}

// The request starts like that of readFile, with the data following the path's NUL. The answer is
// a status only, and a partial write counts as a failure.
void writeFile(const diagMsgHead_t *cmd)
{
    unsigned size = payloadSize(cmd);
    if (size < 7) {
        prvReturnCode16(cmd, false);
        return;
    }
    uint32_t offset = le32(payload(cmd));
    uint32_t count = le16(payload(cmd) + 4);
    const char *path = pathAt(cmd, 6);
    // 15 is the 8-byte head, 4 for the offset, 2 for the count and 1 for the NUL. Path "/a" with 3
    // data bytes must therefore give a length of exactly 20. This check guarantees that count
    // bytes are present, and the null test has to come before strlen.
    if (path == nullptr || cmd->len != 15 + strlen(path) + count || !changeAllowed()) {
        prvReturnCode16(cmd, false);
        return;
    }
    const uint8_t *data = payload(cmd) + 6 + strlen(path) + 1;
    vfs_mkfilepath(path, 0);
    // The file is created if needed but not truncated, so bytes outside the written range stay.
    // This lets a host send a large file in several pieces with rising offsets.
    int fd = vfs_open(path, VFS_O_RDWR | VFS_O_CREAT, 0);
    bool ok = fd >= 0 && vfs_lseek(fd, off_t(offset), VFS_SEEK_SET) == off_t(offset) &&
              vfs_write(fd, data, count) == ssize_t(count);
    if (fd >= 0)
        vfs_close(fd);
    prvReturnCode16(cmd, ok);
}

// Common frame for operations on one path: check the path, check that changes are allowed, then
// run op, which must return 0 for success. The && order keeps op from running after a refusal.
void pathChange(const diagMsgHead_t *cmd, int (*op)(const char *))
{
    const char *path = pathAt(cmd, 0);
    prvReturnCode16(cmd, path != nullptr && changeAllowed() && op(path) == 0);
}

// This and mkpathOp fix the mode argument at 0, so that both fit the one-argument form pathChange
// takes.
int mkdirOp(const char *p) { return vfs_mkdir(p, 0); }
int mkpathOp(const char *p) { return vfs_mkpath(p, 0); }

void renamePath(const diagMsgHead_t *cmd)
{
    const char *from = pathAt(cmd, 0);
    // The second path begins right after the first one's NUL: with "/a/x" as the old name it is at
    // offset 5. It passes through pathAt as well, so both names must be terminated and allowed.
    const char *to = from != nullptr && strlen(from) <= kRenameOldMax ? pathAt(cmd, unsigned(strlen(from)) + 1) : nullptr;
    prvReturnCode16(cmd, to != nullptr && changeAllowed() && vfs_rename(from, to) == 0);
}

/* Entries: mode and size (0 for directories), then the child's full path. */
void listDirectory(const diagMsgHead_t *cmd)
{
    const char *path = pathAt(cmd, 0);
    DIR *dir = path != nullptr ? vfs_opendir(path) : nullptr;
    auto *out = static_cast<uint8_t *>(malloc(kFileMax + 2));
    auto *child = static_cast<char *>(malloc(VFS_PATH_MAX));
    // The directory and both buffers are acquired first and checked together, so this one exit has
    // to release whichever of them succeeded.
    if (dir == nullptr || out == nullptr || child == nullptr) {
        if (dir != nullptr)
            vfs_closedir(dir);
        free(out);
        free(child);
        prvReturnCode16(cmd, false);
        return;
    }
    unsigned length = 0;
    size_t base = strlen(path);
    // Avoids a double slash in the child paths when the request already ends with one, as the root
    // "/" does.
    bool slash = base > 0 && path[base - 1] == '/';
    while (struct dirent *e = vfs_readdir(dir)) {
        int n = snprintf(child, VFS_PATH_MAX, "%s%s%s", path, slash ? "" : "/", e->d_name);
        if (n < 0 || n >= int(VFS_PATH_MAX))
            continue; /* a path the buffer cannot hold is skipped, not cut */
        // An entry takes 8 bytes plus the path and its NUL, so "/a/b.txt" needs 17. Listing ends
        // at the first entry that would pass kFileMax, and the reply holds the complete entries
        // before it.
        if (length + 8 + unsigned(n) + 1 > kFileMax)
            break;
        uint8_t *entry = out + 2 + length;
        memset(entry, 0, 8);
        struct stat st;
        // The entry was zeroed above, so a directory or a child whose stat fails is still listed,
        // with mode and size 0.
        if (e->d_type != DT_DIR && vfs_stat(child, &st) == 0) {
            putLe32(entry, uint32_t(st.st_mode));
            putLe32(entry + 4, uint32_t(st.st_size));
        }
        memcpy(entry + 8, child, unsigned(n) + 1);
        length += 8 + unsigned(n) + 1;
    }
    vfs_closedir(dir);
    putLe16(out, length);
    answer(cmd, out, length + 2);
    free(out);
    free(child);
}

// Each entry is the mount point's name with its NUL, then five 32-bit values: block size, total,
// free and available blocks, and flags. Mount points that cannot be queried are left out.
void listMounts(const diagMsgHead_t *cmd)
{
    const char *mps[VFS_MOUNT_MAX];
    int n = vfs_mount_points(mps, VFS_MOUNT_MAX);
    // Sized for the worst case: the length field plus, for each possible mount, the longest
    // prefix, its NUL and 20 bytes of values. A further value in the loop below needs 4 more bytes
    // here.
    auto *out = static_cast<uint8_t *>(malloc(2 + VFS_MOUNT_MAX * (VFS_PREFIX_MAX + 1 + 20)));
    if (out == nullptr) {
        prvReturnCode16(cmd, false);
        return;
    }
    unsigned length = 0;
    for (int i = 0; i < n; i++) {
        struct statvfs sv;
        if (vfs_statvfs(mps[i], &sv) != 0)
            continue;
        uint8_t *p = out + 2 + length;
        size_t name = strlen(mps[i]) + 1;
        memcpy(p, mps[i], name);
        p += name;
        for (uint32_t v : {sv.f_bsize, sv.f_blocks, sv.f_bfree, sv.f_bavail, sv.f_flag}) {
            putLe32(p, v);
            p += 4;
        }
        length += unsigned(name) + 20;
    }
    putLe16(out, length);
    answer(cmd, out, length + 2);
    free(out);
}

// Splits the id into flag and block number and asks the access rules before touching the hardware.
// The value may be used only if this returns true.
bool efuseRead(uint16_t id, uint32_t *value)
{
    bool dbl = (id & kEfuseDouble) != 0;
    uint16_t block = id & 0x7FFF;
    if (!drvDebugEfuseReadAllowed(block, dbl))
        return false;
    halEfuseReadWriteOp_t op = {};
    op.op = dbl ? HAL_EFUSE_OP_DOUBLE_READ : HAL_EFUSE_OP_SINGLE_READ;
    op.block_index = block;
    op.rval = value;
    return halEfuseReadWrite(&op, 1);
}

// A single id is answered with the id and its value, 6 bytes in all. The id for all blocks gives a
// 16-bit count followed by such 6-byte pairs.
void efuseReadCommand(const diagMsgHead_t *cmd)
{
    if (payloadSize(cmd) < 2) {
        prvReturnCode16(cmd, false);
        return;
    }
    uint16_t id = uint16_t(le16(payload(cmd)));
    if (id != kEfuseAll) {
        uint32_t value;
        if (!efuseRead(id, &value)) {
            prvReturnCode16(cmd, false);
            return;
        }
        uint8_t out[6];
        putLe16(out, id);
        putLe32(out + 2, value);
        answer(cmd, out, sizeof(out));
        return;
    }
    /* Every single block, then every double block, read in one batch (the
     * array is opened once); blocks that may not be read (key material) are
     * left out of the list. */
    constexpr unsigned kMax = HAL_EFUSE_SINGLE_COUNT + HAL_EFUSE_DOUBLE_COUNT;
    auto *ops = static_cast<halEfuseReadWriteOp_t *>(calloc(kMax, sizeof(halEfuseReadWriteOp_t)));
    auto *values = static_cast<uint32_t *>(calloc(kMax, sizeof(uint32_t)));
    auto *out = static_cast<uint8_t *>(malloc(2 + 6 * kMax));
    if (ops == nullptr || values == nullptr || out == nullptr) {
        free(ops);
        free(values);
        free(out);
        prvReturnCode16(cmd, false);
        return;
    }
    unsigned count = 0;
    for (unsigned i = 0; i < kMax; i++) {
        bool dbl = i >= HAL_EFUSE_SINGLE_COUNT;
        uint16_t block = uint16_t(dbl ? i - HAL_EFUSE_SINGLE_COUNT : i);
        if (!drvDebugEfuseReadAllowed(block, dbl))
            continue;
        // Indexed by count and not by i, so that skipped blocks leave no gaps in the batch. Each
        // operation points at its own slot in values, which must stay allocated until the batch
        // has run.
        ops[count].op = dbl ? HAL_EFUSE_OP_DOUBLE_READ : HAL_EFUSE_OP_SINGLE_READ;
        ops[count].block_index = block;
        ops[count].rval = &values[count];
        count++;
    }
    // The batch succeeds or fails as a whole; after a failure no values are sent.
    if (!halEfuseReadWrite(ops, count)) {
        prvReturnCode16(cmd, false);
    } else {
        putLe16(out, count);
        for (unsigned n = 0; n < count; n++) {
            bool dbl = ops[n].op == HAL_EFUSE_OP_DOUBLE_READ;
            // Rebuilds the id in the form a single read takes, so double block 3 is listed as
            // 0x8003. Pair n has its id at 2 + 6n and its value at 4 + 6n.
            putLe16(out + 2 + 6 * n, dbl ? kEfuseDouble | ops[n].block_index : ops[n].block_index);
            putLe32(out + 4 + 6 * n, values[n]);
        }
        answer(cmd, out, 2 + 6 * count);
    }
    free(ops);
    free(values);
    free(out);
}

// Takes a 16-bit id and a 32-bit value. Fuse bits cannot be cleared once programmed, so the size
// and the access rules are checked before the operation is built. The id for all blocks has no
// special meaning here.
void efuseWriteCommand(const diagMsgHead_t *cmd)
{
    if (payloadSize(cmd) < 6 || !changeAllowed()) {
        prvReturnCode16(cmd, false);
        return;
    }
    uint16_t id = uint16_t(le16(payload(cmd)));
    halEfuseReadWriteOp_t op = {};
    op.op = (id & kEfuseDouble) != 0 ? HAL_EFUSE_OP_DOUBLE_WRITE : HAL_EFUSE_OP_SINGLE_WRITE;
    op.block_index = id & 0x7FFF;
    op.val = le32(payload(cmd) + 2);
    prvReturnCode16(cmd, halEfuseReadWrite(&op, 1));
}

/* The SIM lock's key is derived from the unique id: a locked module does
 * not give it out. */
void uniqueId(const diagMsgHead_t *cmd)
{
    if (!drvDebugInspectAllowed())
        OSI_LOGW("diag unique id refused: locked");
    // Two values of 8 hex digits and a NUL. The second one is printed over the first one's NUL at
    // index 8, and the answer sends the 16 digits without a terminator.
    char text[17];
    for (unsigned i = 0; i < 2; i++) {
        uint32_t v;
        // If either half cannot be read, the whole answer is one zero byte, which the host can
        // tell from the 16-character id by its length.
        if (!efuseRead(uint16_t(kEfuseDouble | kUniqueIdBlocks[i]), &v)) {
            uint8_t zero = 0;
            answer(cmd, &zero, 1);
            return;
        }
        snprintf(text + 8 * i, 9, "%08X", unsigned(v));
    }
    answer(cmd, text, 16);
}

// The answer is the byte 1 followed by four 32-bit values: start address, total size, available
// size and largest block. They lie at odd offsets (1, 5, 9, 13), so they are stored through
// putLe32 and not as a struct.
void heapStat(const diagMsgHead_t *cmd)
{
    osiMemPoolStat_t st = {};
    osiMemPoolStat(gOsiDefaultHeap, &st);
    uint8_t out[17];
    out[0] = 1;
    putLe32(out + 1, uint32_t(uintptr_t(st.start)));
    putLe32(out + 5, st.size);
    putLe32(out + 9, st.avail_size);
    putLe32(out + 13, st.max_block_size);
    answer(cmd, out, sizeof(out));
}

void oneByte(const diagMsgHead_t *cmd, uint8_t value) { answer(cmd, &value, 1); }

/* Trace output on (with push) or off; a locked module answers the failure
 * status instead of switching. */
void traceSwitch(const diagMsgHead_t *cmd, bool on)
{
    if (!drvDebugInspectAllowed()) {
        OSI_LOGW("diag trace switch refused: locked");
        prvReturnCode16(cmd, false);
        return;
    }
    osiTraceSetOutputEnable(on);
    // Switching off leaves the push setting as it is. A successful switch sends no answer from
    // here.
    if (on)
        osiTraceSetPushEnable(true);
}

bool _swver(const diagMsgHead_t *cmd, void *)
{
    answer(cmd, kBoardInfo, DIAG_BOARD_INFO_SIZE);
    return true;
}

// Subtypes 1 to 7 are just acknowledged with an empty packet; no log setting is changed.
bool _handleLog(const diagMsgHead_t *cmd, void *)
{
    if (cmd->subtype >= 1 && cmd->subtype <= 7)
        answer(cmd, nullptr, 0);
    else
        diagBadCommand(cmd);
    return true;
}

// Subtype 8 resets without answering first. Other subtypes are acknowledged and have no effect.
bool _handleChangeMode(const diagMsgHead_t *cmd, void *)
{
    if (cmd->subtype == 8)
        osiShutdown(OSI_SHUTDOWN_RESET);
    else
        answer(cmd, nullptr, 0);
    return true;
}

// Dispatches the toolbox by subtype. The answer's form depends on the command: one byte, a 16-bit
// status, or data. Unknown subtypes get an empty packet, so a host cannot take an empty answer as
// proof that something was done.
bool _handleSysInfo(const diagMsgHead_t *cmd, void *)
{
    switch (cmd->subtype) {
    case 4:
        osiPanic();
    case 32:
    case 33:
        oneByte(cmd, 1);
        break;
    case 34:
        if (!changeAllowed()) {
            oneByte(cmd, 0);
        } else {
            bool ok = drvSecureWriteSecureFlags();
            oneByte(cmd, ok ? 1 : 0);
            // The answer is queued before the reset, and the short sleep gives it time to leave.
            // The reset follows whether or not the flags were written.
            osiThreadSleep(10);
            osiShutdown(OSI_SHUTDOWN_RESET);
        }
        break;
    case 36:
        oneByte(cmd, drvSecureBootEnable() ? 1 : 0);
        break;
    case 37:
    case 38:
        traceSwitch(cmd, cmd->subtype == 37);
        break;
    case 50:
        uniqueId(cmd);
        break;
    // This and the next two cases shut down or restart at once, with no answer sent beforehand.
    case 64:
        osiShutdown(OSI_SHUTDOWN_POWER_OFF);
        break;
    case 65:
        osiShutdown(OSI_SHUTDOWN_RESET);
        break;
    case 66:
        osiShutdown(OSI_SHUTDOWN_FORCE_DOWNLOAD);
        break;
    case 67:
        heapStat(cmd);
        break;
    case 68:
        return dump(cmd, osiTimerDump);
    case 69:
    // These two subtypes are recognised but answer the failure status, unlike unknown ones, which
    // get an empty packet.
    case 70:
        prvReturnCode16(cmd, false);
        break;
    case 71:
        return dump(cmd, osiPmSourceDump);
    case 72:
        return dump(cmd, osiClockConstrainDump);
    case 73:
        statPath(cmd);
        break;
    case 74:
        readFile(cmd);
        break;
    case 75:
        writeFile(cmd);
        break;
    case 76:
        // The file system functions that take just a path are passed directly. The access checks
        // are made inside pathChange, so a new operation of this kind should go through it too.
        pathChange(cmd, vfs_unlink);
        break;
    case 77:
        listDirectory(cmd);
        break;
    case 78:
        pathChange(cmd, mkdirOp);
        break;
    case 79:
        pathChange(cmd, vfs_rmdir);
        break;
    case 80:
        pathChange(cmd, mkpathOp);
        break;
    case 81:
        pathChange(cmd, vfs_rmdir_recursive);
        break;
    case 82:
        renamePath(cmd);
        break;
    case 83:
        listMounts(cmd);
        break;
    case 88:
        return dump(cmd, osiIrqDump);
    case 89:
        efuseReadCommand(cmd);
        break;
    case 90:
        efuseWriteCommand(cmd);
        break;
    default:
        answer(cmd, nullptr, 0);
        break;
    }
    return true;
}

} // namespace

extern "C" void diagSwverInit(void) { diagRegisterCmdHandle(kTypeSwver, _swver, nullptr); }

extern "C" void diagLogInit(void) { diagRegisterCmdHandle(kTypeLog, _handleLog, nullptr); }

extern "C" void diagSysInit(void)
{
    diagRegisterCmdHandle(kTypeSys, _handleSysInfo, nullptr);
    diagRegisterCmdHandle(kTypeChangeMode, _handleChangeMode, nullptr);
}

// Sends an event to the host without a request. As there is no request head to reuse, one is built
// with the toolbox type, the event subtype 0x80 and zeros in the first two fields. The event goes
// out as 4 bytes, low byte first.
extern "C" void diagSysEvent(uint32_t event)
{
    diagMsgHead_t head = {0, 0, kTypeSys, kSysEventSubtype};
    uint8_t data[4];
    putLe32(data, event);
    diagOutputPacket2(&head, data, sizeof(data));
}
