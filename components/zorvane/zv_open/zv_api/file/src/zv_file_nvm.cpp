// Small whole-file NV items: the application's items under "/zvconfig/",
// the customer item, and the two factory items under "/factory". Every write
// replaces the whole file power-fail safely.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'F', 'N', 'V')

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "vfs.h"
#include "zorv_vfs_file.h"
#include "zv_file.h"
#include "zv_open_internal.h"

namespace {

// Reads and writes small NV items as whole files, reporting a byte count or a ZV_FILE code cast to
// int. The application calls turn an item name into a path below ZV_NVM_DIR through nvmRealPath,
// and the customer item reuses them under one fixed name. The factory items skip name handling:
// factoryRead and factoryWrite take a fixed path and a size limit. Reads and writes share two
// guards, inIsr, which logs and refuses work in an interrupt, and bytesOf, which turns size and
// num into one bounded byte count.
bool inIsr()
{
    if (!osiIsInIsr())
        return false;
    ZV_LOG("IRQ ERR");
    return true;
}

/* "/zvconfig/" + name within the path limits. A name may hold
 * subdirectories, but no empty, "." or ".." segment: an item cannot be
 * named outside its directory. */
bool nvmRealPath(const char *name, char *real)
{
    if (name == nullptr || name[0] == '\0' || strlen(name) > ZV_FILE_NAME_MAX)
        return false;
    // Walks the name segment by segment. A leading, doubled or trailing '/' yields a segment of
    // length 0 and is refused, so "a//b" and "a/" both fail.
    for (const char *seg = name;;) {
        const char *end = strchr(seg, '/');
        size_t len = end != nullptr ? size_t(end - seg) : strlen(seg);
        if (len == 0 || (len == 1 && seg[0] == '.') || (len == 2 && seg[0] == '.' && seg[1] == '.'))
            return false;
        if (end == nullptr)
            break;
        seg = end + 1;
    }
    if (strpbrk(name, "\\\"") != nullptr)
        return false;
    // The sum is checked before the copy because strcpy and strcat have no bound; callers pass a
    // buffer of ZV_FILE_REAL_PATH_MAX + 1 bytes, which leaves room for the terminator.
    size_t dirLen = strlen(ZV_NVM_DIR);
    if (dirLen + strlen(name) > ZV_FILE_REAL_PATH_MAX)
        return false;
    strcpy(real, ZV_NVM_DIR);
    strcat(real, name);
    const char *slash = strrchr(real, '/');
    // The directory part and the last name have limits of their own. By now `real` is already
    // filled, so callers may use it only when the result is true.
    return slash - real <= ZV_FILE_DIR_MAX && strlen(slash + 1) <= ZV_FILE_LAST_NAME_MAX;
}

int bytesOf(size_t size, size_t num, size_t limit, size_t *total)
{
    // Dividing the limit avoids an overflow in size * num: with limit 100 and size 3, num may be
    // at most 33. `total` is left unset on failure.
    if (size == 0 || num == 0 || num > limit / size)
        return -1;
    *total = size * num;
    return 0;
}

} // namespace

extern "C" {

int zv_nvm_fwrite(const char *name, const void *buffer, size_t size, size_t num)
{
    if (inIsr())
        return (int)ZV_FILE_FAILED_TO_WRITE_FILE;
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    size_t total;
    // The limit keeps the total within a positive int, since the same return value also carries
    // error codes.
    if (buffer == nullptr || bytesOf(size, num, 0x7fffffff, &total) != 0) {
        ZV_LOG("invalid input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (!nvmRealPath(name, real)) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // A name may hold subdirectories, so the path is prepared before the write. The result of this
    // call is not used; the write below decides success.
    vfs_mkfilepath(real, 0777);
    // A short write counts as a failure, because the item must be stored whole.
    if (vfs_sfile_write(real, buffer, total) != (ssize_t)total) {
        ZV_LOG("fail write");
        return (int)ZV_FILE_FAILED_TO_WRITE_FILE;
    }
    return (int)total;
}

int zv_nvm_fread(const char *name, void *buffer, size_t size, size_t num)
{
    if (inIsr())
        return (int)ZV_FILE_FAILED_TO_READ_FILE;
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    size_t total;
    if (buffer == nullptr || bytesOf(size, num, 0x7fffffff, &total) != 0) {
        ZV_LOG("invalid input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (!nvmRealPath(name, real)) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    ssize_t n = vfs_file_read(real, buffer, total);
    // Zero bytes is an error too, so an empty item reads like a missing one. Fewer bytes than
    // asked for is a success, and the caller must use the returned count.
    if (n <= 0) {
        ZV_LOG("fail read");
        return (int)ZV_FILE_FAILED_TO_READ_FILE;
    }
    return (int)n;
}

int zv_nvm_exist(const char *name)
{
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    struct stat st;
    // A name that breaks the rules is reported as not existing, with no separate code.
    if (!nvmRealPath(name, real) || vfs_stat(real, &st) != 0)
        return (int)ZV_FILE_NOT_EXIST;
    return 0;
}

int zv_nvm_remove(const char *name)
{
    char real[ZV_FILE_REAL_PATH_MAX + 1];
    if (!nvmRealPath(name, real)) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    if (vfs_unlink(real) != 0) {
        // The code is fetched before logging, while osiErrno still belongs to the failed unlink.
        // An unmapped errno gives 0, which would read as success, so the general delete code
        // replaces it.
        uint32_t code = zv_fs_errocode_get();
        ZV_LOG("delete file failed, errcode %x", (unsigned)code);
        return (int)(code != 0 ? code : (uint32_t)ZV_FILE_DELETE_FILE_FAIL);
    }
    return 0;
}

int zv_cust_nvm_fwrite(const void *buffer, size_t size, size_t num)
{
    size_t total;
    if (buffer == nullptr || bytesOf(size, num, ZV_CUST_NVM_MAX, &total) != 0) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // Passing size 1 and the checked total keeps the product unchanged; the interrupt check is
    // left to the called function.
    return zv_nvm_fwrite(ZV_CUST_NVM_NAME, buffer, 1, total);
}

int zv_cust_nvm_fread(void *buffer, size_t size, size_t num)
{
    size_t total;
    if (buffer == nullptr || bytesOf(size, num, ZV_CUST_NVM_MAX, &total) != 0) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    return zv_nvm_fread(ZV_CUST_NVM_NAME, buffer, 1, total);
}

static int factoryWrite(const char *path, size_t limit, const void *buffer, size_t size, size_t num)
{
    if (inIsr())
        return (int)ZV_FILE_FAILED_TO_WRITE_FILE;
    size_t total;
    if (buffer == nullptr || bytesOf(size, num, limit, &total) != 0) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // The path is one of the fixed factory files, so no name check is needed here, and again a
    // partial write is a failure.
    if (zorv_vfs_sfile_factory_write(path, buffer, total) != (int)total) {
        ZV_LOG("fail write");
        return (int)ZV_FILE_FAILED_TO_WRITE_FILE;
    }
    return (int)total;
}

static int factoryRead(const char *path, size_t limit, void *buffer, size_t size, size_t num)
{
    if (inIsr())
        return (int)ZV_FILE_FAILED_TO_READ_FILE;
    size_t total;
    // The limit applies to the request, not to the stored file: asking for more than the item's
    // maximum is refused rather than shortened.
    if (buffer == nullptr || bytesOf(size, num, limit, &total) != 0) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    int n = zorv_vfs_sfile_read(path, buffer, total);
    if (n <= 0) {
        ZV_LOG("fail read");
        return (int)ZV_FILE_FAILED_TO_READ_FILE;
    }
    return n;
}

int zv_fac_cust_nvm_fwrite_internal(const void *buffer, size_t size, size_t num)
{
    return factoryWrite(ZV_FAC_CUST_NVM_FILE, ZV_FAC_CUST_NVM_MAX, buffer, size, num);
}

int zv_fac_cust_nvm_fread_internal(void *buffer, size_t size, size_t num)
{
    return factoryRead(ZV_FAC_CUST_NVM_FILE, ZV_FAC_CUST_NVM_MAX, buffer, size, num);
}

int zv_fac_vsim_nvm_fwrite(const void *buffer, size_t size, size_t num)
{
    return factoryWrite(ZV_FAC_VSIM_NVM_FILE, ZV_FAC_VSIM_NVM_MAX, buffer, size, num);
}

int zv_fac_vsim_nvm_fread(void *buffer, size_t size, size_t num)
{
    return factoryRead(ZV_FAC_VSIM_NVM_FILE, ZV_FAC_VSIM_NVM_MAX, buffer, size, num);
}

int zv_fac_cust_nvm_fread(uint8_t id, void *buffer, size_t size, size_t num)
{
    size_t total;
    if (id >= ZV_FAC_NVITEM_MAX || buffer == nullptr || bytesOf(size, num, ZV_FAC_CUST_NVM_MAX, &total) != 0) {
        ZV_LOG("err input");
        return (int)ZV_FILE_INVALID_INPUT_VALUE;
    }
    // Checking the size first lets a missing or empty file return its own code before memory is
    // taken.
    ssize_t fileSize = vfs_file_size(ZV_FAC_CUST_NVM_FILE);
    if (fileSize <= 0) {
        ZV_LOG("not exist");
        return (int)ZV_FILE_FILE_NOT_FOUND;
    }
    uint8_t *data = (uint8_t *)calloc(1, ZV_FAC_CUST_NVM_MAX);
    if (data == nullptr)
        return (int)ZV_FILE_ERROR_GENERAL;
    // The whole file is loaded because an item's position depends on the lengths in the header.
    // `got` may be negative, so the header size is cast to int below to keep the comparison
    // signed.
    int got = zorv_vfs_sfile_read(ZV_FAC_CUST_NVM_FILE, data, ZV_FAC_CUST_NVM_MAX);
    // A file shorter than its header, or an item reaching beyond the bytes
    // read, is refused like one beyond the item area.
    if (got < (int)sizeof(zv_fac_nvitem_t)) {
        free(data);
        return (int)ZV_FILE_ERROR_GENERAL;
    }
    zv_fac_nvitem_t head;
    memcpy(&head, data, sizeof(head));
    // Items lie back to back after the header. With a 48-byte header and lengths 3 and 5, item 1
    // starts at 48 + 3 = 51.
    size_t offset = sizeof(head), length = 0;
    for (uint8_t k = 0; k < id && k < ZV_FAC_NVITEM_MAX; k++)
        offset += head.fac_nvitem_length[k];
    // An id at or past the stored count keeps length 0, so the call clears the buffer and returns
    // 0 instead of an error.
    if (id < head.fac_nvitem_count)
        length = head.fac_nvitem_length[id];
    int ret = (int)ZV_FILE_ERROR_GENERAL;
    if (offset + length < ZV_FAC_CUST_NVM_MAX && (length == 0 || offset + length <= (size_t)got)) {
        // The whole buffer is cleared first, so bytes past a short item read as zero. A refused
        // item leaves the buffer untouched.
        memset(buffer, 0, total);
        size_t n = length < total ? length : total;
        memcpy(buffer, data + offset, n);
        ret = (int)n;
    }
    free(data);
    return ret;
}

} // extern "C"
