// Compressed settings files: a record stored plain or as an LZ4L container
// under the name plus ".lz4".

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('V', 'F', 'S', ' ')

#include "vfs_comp_sfile.h"

#include <stdlib.h>
#include <string.h>

#include "calclib.h"
#include "osi_trace.h"
#include "vfs.h"

namespace {

// Stores and loads a settings record either as it is or packed into a compressed container beside
// it. The option-driven calls build the container's name, pick a form and pass the work to the
// whole-file helpers, directly for the plain form and through the codec for the other. Packed data
// lives in a heap buffer that is freed before each call returns. A twin is deleted only after the
// new form has been written, so a failed write leaves the old record readable.
constexpr size_t kSuffixLen = sizeof(COMP_SFILE_SUFFIX) - 1;

// The compressed form's name; false when the name plus ".lz4" (and its NUL)
// does not fit a path buffer.
bool compressedName(const char *fname, char out[VFS_PATH_MAX])
{
    if (fname == nullptr)
        return false;
    size_t len = strlen(fname);
    // The 1 is for the NUL: with a four-character suffix, the longest name accepted is
    // VFS_PATH_MAX - 5 characters.
    if (len + kSuffixLen + 1 > VFS_PATH_MAX)
        return false;
    memcpy(out, fname, len);
    memcpy(out + len, COMP_SFILE_SUFFIX, kSuffixLen + 1);
    return true;
}

// An empty file counts as existing, while a failure to get the size counts as missing.
bool exists(const char *name) { return vfs_sfile_size(name) >= 0; }

// The whole file in a heap buffer; NULL when it is missing, empty or short.
uint8_t *readWhole(const char *fname, int *size)
{
    ssize_t file_size = vfs_sfile_size(fname);
    if (file_size <= 0)
        return nullptr;
    auto *data = static_cast<uint8_t *>(malloc((size_t)file_size));
    if (data == nullptr)
        return nullptr;
    // A short read is a failure, so the codec never sees a partial container. On success the
    // caller owns the buffer and must free it; size is set only then.
    if (vfs_sfile_read(fname, data, (size_t)file_size) != file_size) {
        free(data);
        return nullptr;
    }
    *size = (int)file_size;
    return data;
}

} // namespace

int lz4LiteSfileWrite(const char *fname, const void *buf, int size)
{
    if (buf == nullptr && size != 0)
        return -1;
    int bound = lz4LiteCompressBound(size);
    if (bound <= 0)
        return -1;
    auto *packed = static_cast<uint8_t *>(malloc((size_t)bound));
    if (packed == nullptr)
        return -1;
    int packed_size = lz4LiteCompress(buf, packed, size, bound);
    // A failed compression skips the write, so the stored file stays as it was.
    ssize_t written = packed_size < 0 ? -1 : vfs_sfile_write(fname, packed, (size_t)packed_size);
    free(packed);
    // Success is reported as the uncompressed size, which lets callers treat both forms alike.
    return packed_size >= 0 && written == packed_size ? size : -1;
}

int lz4LiteSfileRead(const char *fname, void *buf, int size)
{
    int file_size = 0;
    uint8_t *packed = readWhole(fname, &file_size);
    if (packed == nullptr)
        return -1;
    // The recorded size doubles as the check that this is a container at all.
    int content_size = lz4LiteContentSize(packed, file_size);
    int result = content_size;
    // With a null buf only the recorded size is returned and the data itself is not checked.
    if (content_size >= 0 && buf != nullptr) {
        result = lz4LiteDecompress(packed, buf, file_size, size);
        // Anything but the full recorded size is an error, so a partly unpacked record is never
        // reported as read.
        if (result != content_size) {
            OSI_LOGE("vfs: %s damaged (%d of %d bytes)", fname, result, content_size);
            result = -1;
        }
    }
    free(packed);
    return result < 0 ? -1 : result;
}

int compSfileRead(const char *fname, void *buf, int size, unsigned option)
{
    char lz4_name[VFS_PATH_MAX];
    if (!compressedName(fname, lz4_name))
        return -1;
    if (option & COMP_SFILE_PLAIN_MAY_EXIST) {
        ssize_t plain_size = vfs_sfile_size(fname);
        // Once the plain form is found it decides the result: if reading it fails, the compressed
        // form is not tried.
        if (plain_size >= 0) {
            if (buf == nullptr)
                return (int)plain_size;
            // A negative size becomes 0 here, since converting it to size_t would give a huge
            // length.
            return (int)vfs_sfile_read(fname, buf, size < 0 ? 0 : (size_t)size);
        }
    }
    if ((option & COMP_SFILE_LZ4_MAY_EXIST) && exists(lz4_name))
        return lz4LiteSfileRead(lz4_name, buf, size);
    return -1;
}

int compSfileWrite(const char *fname, const void *buf, int size, unsigned option)
{
    char lz4_name[VFS_PATH_MAX];
    if (!compressedName(fname, lz4_name) || size < 0)
        return -1;
    int written;
    // A short write is turned into -1, so it cannot lead to the deletion below.
    if (option & COMP_SFILE_WRITE_PLAIN)
        written = vfs_sfile_write(fname, buf, (size_t)size) == size ? size : -1;
    else if (option & COMP_SFILE_WRITE_LZ4)
        written = lz4LiteSfileWrite(lz4_name, buf, size);
    else
        return -1;
    if (written < 0)
        return -1;
    // compSfileRead looks at the plain form first, so an old plain file would hide the new
    // container. With option 0x20003 the container is written and then the plain file is deleted.
    if ((option & COMP_SFILE_PLAIN_MAY_EXIST) && !(option & COMP_SFILE_WRITE_PLAIN))
        vfs_unlink(fname);
    if ((option & COMP_SFILE_LZ4_MAY_EXIST) && !(option & COMP_SFILE_WRITE_LZ4))
        vfs_unlink(lz4_name);
    return written;
}
