// The encrypted file store: per open secure file the cipher state and the
// partial-block caches; the CBC chain runs over the whole file, so a file
// written in several calls is the same as one written at once.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'S', 'F', 'S')

#include "zorv_sfs.h"

#include <mbedtls/aes.h>
#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "vfs.h"
#include "zorv_vfs_file.h"

// Encrypts and decrypts secure files as a stream, with one state record per open descriptor in a
// locked list. zorv_sfs_file_proc_info_init must register a descriptor before sfs_write or
// sfs_read can use it, and zorv_sfs_file_proc_info_delete must run while it is still open, since
// it writes the last block and the pad digit. Writes collect bytes until a 16-byte block is full
// and pass whole blocks through encryptOut. Reads decrypt block by block and stop at the plain
// size worked out at registration.
#define SFS_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

// The record comes zeroed from calloc. Held plain bytes sit in write_cache until the first block
// is encrypted, and in aes_cache afterwards; when reading, aes_cache holds the last decrypted
// block.
struct sfs_proc_info_s {
    int fd;
    int mode;
    mbedtls_aes_context aes_dec;
    mbedtls_aes_context aes_enc;
    uint8_t end_add_bytes;
    bool write_mul_times;
    bool read_mul_times;
    bool done_flag;
    int write_remainder;
    // Bytes of aes_cache not yet handed out, counted from its end: 6 means offsets 10 to 15
    // remain.
    int read_remainder;
    uint8_t write_cache[16];
    uint8_t write_cache_cnt;
    uint8_t aes_cache[16];
    // mbedTLS replaces this with the last cipher block on each CBC call, which links one call to
    // the next; hence each record has its own copy.
    uint8_t aes_iv[16];
    int64_t plain_left; /* reading: plain bytes not yet handed out */
    sfs_proc_info_s *next;
};

namespace {

constexpr size_t kBlock = 16;
// Must stay a multiple of 16, because CBC takes whole blocks only.
constexpr size_t kChunk = 256; /* cipher bytes moved per file call */
constexpr size_t kWriteMax = 1u << 24;

/* The factory default of the store key. */
const uint8_t kDefaultKey[16] = {0x5e, 0x3a, 0x91, 0xc0, 0x7d, 0x2b, 0xf8, 0x46,
                                 0x6a, 0x0e, 0x13, 0xd9, 0xb7, 0xf2, 0xc5, 0x8e};
const uint8_t kStoreIv[16] = {'M', 'A', 'R', 'B', 'L', 'E', 'X', '2', '7', '3', '1', 'k', 'd', 'v', 0x0B, 0x0B};

osiMutex_t *g_sfs_process_list_lock = nullptr;
sfs_proc_info_t *g_sfs_process_list = nullptr;

struct ListLock {
    ListLock() { osiMutexLock(g_sfs_process_list_lock); }
    ~ListLock() { osiMutexUnlock(g_sfs_process_list_lock); }
};

bool writeAll(int fd, const uint8_t *data, size_t size)
{
    while (size > 0) {
        ssize_t n = vfs_write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

/* Encrypts whole blocks of `plain` (a multiple of 16 bytes) and writes them. */
bool encryptOut(sfs_proc_info_t *info, const uint8_t *plain, size_t size)
{
    uint8_t out[kChunk];
    while (size > 0) {
        size_t n = size < kChunk ? size : kChunk;
        // Encrypts into a separate buffer so the caller's data stays unchanged; 608 bytes go as
        // 256, 256 and 96.
        mbedtls_aes_crypt_cbc(&info->aes_enc, MBEDTLS_AES_ENCRYPT, n, info->aes_iv, plain, out);
        if (!writeAll(info->fd, out, n))
            return false;
        plain += n;
        size -= n;
    }
    info->write_mul_times = true;
    return true;
}

/* The stored size of an open file; its plain size from the trailer digit,
 * or -1 when the size is not 16k + 1 (k >= 1). The offset is restored. */
int64_t plainSizeOf(int fd)
{
    struct stat st;
    // 17 is one cipher block plus the digit. A stored size of 49 with digit d gives 49 - 1 - 13 =
    // 35 plain bytes.
    if (vfs_fstat(fd, &st) != 0 || st.st_size < 17 || st.st_size % 16 != 1)
        return -1;
    off_t pos = vfs_lseek(fd, 0, VFS_SEEK_CUR);
    char digit = 0;
    bool ok = vfs_lseek(fd, st.st_size - 1, VFS_SEEK_SET) >= 0 && vfs_read(fd, &digit, 1) == 1;
    vfs_lseek(fd, pos, VFS_SEEK_SET);
    if (!ok)
        return -1;
    int64_t plain = (int64_t)st.st_size - 1 - zorv_file_hex_to_byte(digit);
    return plain < 0 ? 0 : plain;
}

void freeInfo(sfs_proc_info_t *info)
{
    mbedtls_aes_free(&info->aes_enc);
    mbedtls_aes_free(&info->aes_dec);
    free(info);
}

} // namespace

extern "C" {

uint8_t zorv_file_hex_to_byte(char c)
{
    if (c >= '0' && c <= '9')
        return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return uint8_t(c - 'A' + 10);
    return 0;
}

// Falls back to the default unless exactly 16 bytes could be read. The key is fetched at each
// registration, so a new one applies to descriptors registered later.
void zorv_sfs_get_key(uint8_t key[16])
{
    uint8_t setting[16];
    if (vfs_file_read(ZORV_SFS_KEY_FILE, setting, sizeof(setting)) == (ssize_t)sizeof(setting))
        memcpy(key, setting, 16);
    else
        memcpy(key, kDefaultKey, 16);
}

int zorv_sfs_set_key(const uint8_t key[16])
{
    if (key == nullptr)
        return -1;
    return zorv_vfs_sfile_factory_write(ZORV_SFS_KEY_FILE, key, 16) == 16 ? 0 : -1;
}

bool zorv_sfs_init(void)
{
    if (g_sfs_process_list_lock == nullptr)
        g_sfs_process_list_lock = osiMutexCreate();
    return g_sfs_process_list_lock != nullptr;
}

sfs_proc_info_t *zorv_sfs_file_proc_info_get(int fd)
{
    if (g_sfs_process_list_lock == nullptr)
        return nullptr;
    ListLock lock;
    for (sfs_proc_info_t *i = g_sfs_process_list; i != nullptr; i = i->next) {
        if (i->fd == fd)
            return i;
    }
    return nullptr;
}

int zorv_sfs_file_proc_info_init(int fd, int mode)
{
    if (fd < 1 || !zorv_sfs_init())
        return -1;
    int64_t plain = 0;
    if (mode == VFS_O_RDONLY) {
        plain = plainSizeOf(fd);
        if (plain < 0) {
            SFS_LOG("bad stored size");
            return -1;
        }
    }
    auto *info = (sfs_proc_info_t *)calloc(1, sizeof(sfs_proc_info_t));
    if (info == nullptr)
        return -1;
    info->fd = fd;
    info->mode = mode;
    info->end_add_bytes = 1;
    info->plain_left = plain;
    uint8_t key[16];
    zorv_sfs_get_key(key);
    mbedtls_aes_init(&info->aes_enc);
    mbedtls_aes_init(&info->aes_dec);
    mbedtls_aes_setkey_enc(&info->aes_enc, key, 128);
    // CBC decryption needs the inverse key schedule, hence a second context.
    mbedtls_aes_setkey_dec(&info->aes_dec, key, 128);
    memset(key, 0, sizeof(key));
    memcpy(info->aes_iv, kStoreIv, 16);
    ListLock lock;
    info->next = g_sfs_process_list;
    g_sfs_process_list = info;
    return 0;
}

void zorv_sfs_file_proc_info_deinit(int fd, sfs_proc_info_t *info)
{
    (void)fd;
    if (info != nullptr)
        freeInfo(info);
}

int zorv_sfs_file_proc_info_delete(int fd)
{
    if (g_sfs_process_list_lock == nullptr)
        return -1;
    sfs_proc_info_t *info = nullptr;
    {
        ListLock lock;
        // Walks the links rather than the records, so the head and a middle entry are unhooked the
        // same way. The record is then out of reach of new lookups, and the file writes below run
        // without the list lock.
        for (sfs_proc_info_t **p = &g_sfs_process_list; *p != nullptr; p = &(*p)->next) {
            if ((*p)->fd == fd) {
                info = *p;
                *p = info->next;
                break;
            }
        }
    }
    if (info == nullptr)
        return -1;
    int ret = 0;
    if (info->mode == (VFS_O_WRONLY | VFS_O_CREAT | VFS_O_TRUNC)) {
        // Finish the file: the held bytes padded to a block, then the digit.
        uint8_t block[kBlock];
        size_t held = info->write_mul_times ? (size_t)info->write_remainder : info->write_cache_cnt;
        const uint8_t *src = info->write_mul_times ? info->aes_cache : info->write_cache;
        // A full block of 16 held bytes needs no padding, as 16 % 16 is 0. With 3 held, pad is 13
        // and the digit is d.
        size_t pad = held == 0 ? 0 : (kBlock - held % kBlock) % kBlock;
        bool ok = true;
        if (held > 0) {
            memcpy(block, src, held);
            memset(block + held, ZORV_SFS_PAD_BYTE, pad);
            ok = encryptOut(info, block, held + pad);
        }
        char digit = "0123456789abcdef"[pad];
        ok = ok && writeAll(fd, (const uint8_t *)&digit, 1);
        ret = ok ? 0 : -1;
    }
    zorv_sfs_file_proc_info_deinit(fd, info);
    return ret;
}

ssize_t sfs_write(int fd, const void *data, size_t size)
{
    if (fd < 1 || data == nullptr || size < 1 || size >= kWriteMax) {
        SFS_LOG("invalid");
        return -1;
    }
    sfs_proc_info_t *info = zorv_sfs_file_proc_info_get(fd);
    if (info == nullptr) {
        SFS_LOG("NULL");
        return -1;
    }
    const uint8_t *in = (const uint8_t *)data;
    // Up to one whole block waits here. For writes of 10, 5 and 20 bytes, the first two leave 15
    // held; the third gives 1 byte to fill the block, has 16 more encrypted and leaves 3 held.
    if (!info->write_mul_times && info->write_cache_cnt + size <= kBlock) {
        memcpy(info->write_cache + info->write_cache_cnt, in, size);
        info->write_cache_cnt = uint8_t(info->write_cache_cnt + size);
        // Reported as written although nothing has gone to the file yet; a write error for these
        // bytes shows in a later sfs_write or in the result at close.
        return (ssize_t)size;
    }
    // The held bytes (collected, or the remainder of the last call) first.
    uint8_t *held = info->write_mul_times ? info->aes_cache : info->write_cache;
    size_t heldLen = info->write_mul_times ? (size_t)info->write_remainder : info->write_cache_cnt;
    size_t left = size;
    if (heldLen + left < kBlock) {
        memcpy(held + heldLen, in, left);
        if (info->write_mul_times)
            info->write_remainder = int(heldLen + left);
        else
            info->write_cache_cnt = uint8_t(heldLen + left);
        return (ssize_t)size;
    }
    uint8_t block[kBlock];
    memcpy(block, held, heldLen);
    memcpy(block + heldLen, in, kBlock - heldLen);
    in += kBlock - heldLen;
    left -= kBlock - heldLen;
    info->write_cache_cnt = 0;
    if (!encryptOut(info, block, kBlock))
        return -1;
    size_t whole = left / kBlock * kBlock;
    if (whole > 0 && !encryptOut(info, in, whole))
        return -1;
    in += whole;
    left -= whole;
    // Fewer than 16 bytes are left by now, so they fit the cache, and the bytes they replace are
    // already encrypted.
    memcpy(info->aes_cache, in, left);
    info->write_remainder = (int)left;
    return (ssize_t)size;
}

ssize_t sfs_read(int fd, void *dst, size_t size)
{
    sfs_proc_info_t *info = zorv_sfs_file_proc_info_get(fd);
    if (info == nullptr || dst == nullptr || size == 0)
        return -1;
    if (!info->read_mul_times) {
        // Decryption has to begin at the first cipher block, wherever the descriptor stood,
        // because the chaining value is that of the file start.
        vfs_lseek(fd, 0, VFS_SEEK_SET);
        info->read_mul_times = true;
    }
    if (info->done_flag || info->plain_left <= 0) {
        // The end of the data gives -1 rather than 0, so a caller must not wait for a 0.
        info->done_flag = true;
        SFS_LOG("read end!");
        return -1;
    }
    uint8_t *out = (uint8_t *)dst;
    // Capping at plain_left keeps the padding from the caller: of 48 decrypted bytes only 35 are
    // handed out, as 20 and then 15 for reads of 20.
    size_t want = (int64_t)size < info->plain_left ? size : (size_t)info->plain_left;
    size_t given = 0;
    while (given < want) {
        if (info->read_remainder > 0) {
            size_t n = (size_t)info->read_remainder < want - given ? (size_t)info->read_remainder : want - given;
            memcpy(out + given, info->aes_cache + (kBlock - info->read_remainder), n);
            info->read_remainder -= (int)n;
            given += n;
            continue;
        }
        uint8_t cipher[kBlock];
        // A short block ends the loop; bytes gathered so far are still returned, and -1 only if
        // there are none.
        if (vfs_read(fd, cipher, kBlock) != (ssize_t)kBlock)
            break;
        mbedtls_aes_crypt_cbc(&info->aes_dec, MBEDTLS_AES_DECRYPT, kBlock, info->aes_iv, cipher, info->aes_cache);
        info->read_remainder = (int)kBlock;
    }
    info->plain_left -= (int64_t)given;
    if (info->plain_left <= 0)
        info->done_flag = true;
    return given > 0 ? (ssize_t)given : -1;
}

int sfs_fstat(int fd, const char *fname, const char *path, struct stat *st)
{
    (void)fname;
    if (st == nullptr)
        return -1;
    int own = -1;
    if (fd < 1) {
        if (path == nullptr)
            return -1;
        own = vfs_open(path, VFS_O_RDONLY);
        if (own < 0)
            return -1;
        fd = own;
    } else {
        // An open file qualifies only when registered for reading, because one being written has
        // no digit to work from until it is closed.
        sfs_proc_info_t *info = zorv_sfs_file_proc_info_get(fd);
        if (info == nullptr || info->mode != VFS_O_RDONLY) {
            SFS_LOG("unSport");
            return -1;
        }
    }
    int64_t plain = plainSizeOf(fd);
    int ret = plain >= 0 && vfs_fstat(fd, st) == 0 ? 0 : -1;
    // vfs_fstat fills in the stored size, so the plain size must be put in after it.
    if (ret == 0)
        st->st_size = (off_t)plain;
    if (own >= 0)
        vfs_close(own);
    return ret;
}

} // extern "C"
