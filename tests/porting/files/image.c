/* An application image that uses the porting layer's storage families. It
 * brings its own small file system with the littlefs (version 1) entry
 * points, kept in its "customer_fs" flash partition through the raw-flash
 * functions (a directory block and one 4 KB block per file), hands it to the
 * firmware and mounts it at "/usr", so that the file API's drive "U:" reaches
 * it. On every boot it counts the boots in "U:boots.txt": the count goes on
 * after a power cut. It also uses the user file system ("UFS:"), NV records
 * and the partition lookup, and reports what it saw. */
#include "porting_image.h"
#include "vessik_file.h"
#include "vessik_flash.h"
#include "vessik_lfs.h"
#include "vessik_os.h"

/* Keeps a small flat file system whose directory and file contents are held whole in RAM and
   copied to flash. main_thread first runs fs_load, which sets the partition base and fills the RAM
   copies, then registers and mounts the operation table, and only then opens files by drive
   letter. Reads and writes through the table touch RAM alone; a sync or close of a changed file
   puts its block and then the directory on flash, while remove and rename store just the
   directory. The remaining steps try the user file system, NV records and a raw flash write, and
   report each result. */
IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Flash_GetPartiCtx)
IMPORT(Vessik_Flash_Read)
IMPORT(Vessik_Flash_Write)
IMPORT(Vessik_Flash_Erase)
IMPORT(Vessik_Flash_DiskSym_get)
IMPORT(Vessik_lfs_register)
IMPORT(Vessik_lfs_mount)
IMPORT(Vessik_fopen)
IMPORT(Vessik_fclose)
IMPORT(Vessik_fread)
IMPORT(Vessik_fwrite)
IMPORT(Vessik_fsize)
IMPORT(Vessik_remove)
IMPORT(Vessik_fmkdir)
IMPORT(Vessik_NV_File_Write)
IMPORT(Vessik_NV_File_Read)
IMPORT(Vessik_NV_File_Exist)
IMPORT(Vessik_NV_File_Delete)

#define V(name) CALL(name, __typeof__(&name))

/* ---- the image's file system ---- */

#define BLOCK 4096u
#define FILES 8
#define MAGIC 0x46594f54u /* "TOYF" */
#define ERR_NOENT (-2)
#define ERR_EXIST (-17)
#define ERR_INVAL (-22)
#define ERR_NOSPC (-28)
#define ERR_IO (-5)

struct entry {
    /* Holds at most 23 characters and the final NUL; f_open and fs_rename refuse longer names. */
    char name[24];
    uint32_t size;
    /* Zero marks the slot free. Its old name and size may still be there, so every search tests
       this field first. */
    uint32_t used;
};
/* Written to flash as it lies in memory, so a change of layout makes directories already stored
   unreadable. It must also fit in one block: 4 + 8 * 32 = 260 bytes of 4096. */
struct directory {
    uint32_t magic;
    struct entry e[FILES];
};
/* Laid over the caller's lfs1_file_t, so the state of an open file needs no allocation here; it
   must not grow larger than that type. */
struct open_file {
    uint32_t mark; /* non-zero while open */
    uint32_t slot;
    uint32_t pos;
    uint32_t flags;
    uint32_t dirty;
};
struct open_dir {
    uint32_t mark;
    /* The slot at which the next d_read starts looking; it also serves as the position for d_tell
       and d_seek. */
    uint32_t next;
};

struct lfs1 {
    uint32_t base;
};

static struct lfs1 volume;
static struct directory dir;
/* Slot i of the directory owns data[i]. These 32 KB are static because the main thread's stack is
   only 8192 bytes. */
static uint8_t data[FILES][BLOCK];
static lfs1_config_t config;
static lfs1_operation ops;

static uint32_t text_len(const char *s)
{
    uint32_t n = 0;
    while (s[n])
        n++;
    return n;
}

/* The loop stops at the first difference or at the end of a. "ab" against "abc" stops with NUL
   against 'c' and gives 0; only two strings that end together give 1. */
static int same(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/* Drops leading slashes, so "/boots.txt" and "boots.txt" name the same entry and "/" becomes the
   empty name, which stands for the root directory. */
static const char *bare(const char *path)
{
    while (*path == '/')
        path++;
    return path;
}

static int find(const char *path)
{
    path = bare(path);
    for (int i = 0; i < FILES; i++)
        if (dir.e[i].used && same(dir.e[i].name, path))
            return i;
    return -1;
}

static int store_dir(void)
{
    /* Flash programming can only clear bits, so the block is erased back to ones before the new
       directory goes in. */
    if (V(Vessik_Flash_Erase)(volume.base, BLOCK) != 0)
        return ERR_IO;
    return V(Vessik_Flash_Write)(volume.base, &dir, sizeof dir) == 0 ? 0 : ERR_IO;
}

static int store_file(uint32_t slot)
{
    /* Block 0 is the directory, so slot 2 lies at base + 3 * 4096 = base + 12288. */
    const uint32_t at = volume.base + BLOCK * (slot + 1);
    if (V(Vessik_Flash_Erase)(at, BLOCK) != 0)
        return ERR_IO;
    /* An empty file has nothing to program: its block is just left erased. */
    if (dir.e[slot].size && V(Vessik_Flash_Write)(at, data[slot], dir.e[slot].size) != 0)
        return ERR_IO;
    /* The directory goes last, so that the size it records on flash follows the contents it
       describes. This also stores a new entry made by f_open. */
    return store_dir();
}

static int fs_load(uint32_t base)
{
    volume.base = base;
    if (V(Vessik_Flash_Read)(base, &dir, sizeof dir) != 0)
        return ERR_IO;
    if (dir.magic != MAGIC) { /* a new partition: an empty directory */
        /* Erased flash reads as ones, which would make every slot look used; zeros make them all
           free. */
        for (uint32_t i = 0; i < sizeof dir; i++)
            ((uint8_t *)&dir)[i] = 0;
        dir.magic = MAGIC;
        return store_dir();
    }
    for (int i = 0; i < FILES; i++)
        if (dir.e[i].used && V(Vessik_Flash_Read)(base + BLOCK * (i + 1), data[i], dir.e[i].size) != 0)
            return ERR_IO;
    return 0;
}

/* Finds or creates the entry in RAM; nothing reaches flash before the file is synced or closed. */
static int f_open(lfs1_t *lfs, lfs1_file_t *file, const char *path, int flags)
{
    (void)lfs;
    struct open_file *f = (struct open_file *)file;
    const char *name = bare(path);
    int slot = find(name);
    if (slot < 0) {
        if (!(flags & LFS1_O_CREAT))
            return ERR_NOENT;
        if (text_len(name) == 0 || text_len(name) >= sizeof dir.e[0].name)
            return ERR_INVAL;
        /* Takes the lowest free slot; with all eight in use the loop ends at FILES and the open is
           refused before anything has changed. */
        for (slot = 0; slot < FILES && dir.e[slot].used; slot++)
            ;
        if (slot == FILES)
            return ERR_NOSPC;
        copy_bytes(dir.e[slot].name, name, text_len(name) + 1);
        dir.e[slot].size = 0;
        dir.e[slot].used = 1;
        /* A new file counts as changed even if nothing is written to it, so that closing it still
           stores its entry. */
        f->dirty = 1;
    } else if ((flags & LFS1_O_CREAT) && (flags & LFS1_O_EXCL)) {
        return ERR_EXIST;
    } else {
        f->dirty = 0;
    }
    if (flags & LFS1_O_TRUNC) {
        dir.e[slot].size = 0;
        f->dirty = 1;
    }
    f->mark = 0x5eed;
    f->slot = (uint32_t)slot;
    f->flags = (uint32_t)flags;
    f->pos = (flags & LFS1_O_APPEND) ? dir.e[slot].size : 0;
    return 0;
}

static int f_sync(lfs1_t *lfs, lfs1_file_t *file)
{
    (void)lfs;
    struct open_file *f = (struct open_file *)file;
    if (!f->dirty)
        return 0;
    f->dirty = 0;
    return store_file(f->slot);
}

static int f_close(lfs1_t *lfs, lfs1_file_t *file)
{
    const int rc = f_sync(lfs, file);
    ((struct open_file *)file)->mark = 0;
    return rc;
}

static int32_t f_read(lfs1_t *lfs, lfs1_file_t *file, void *buffer, uint32_t size)
{
    (void)lfs;
    struct open_file *f = (struct open_file *)file;
    /* A seek may leave the position past the end of the file; the comparison keeps the unsigned
       subtraction from wrapping, and such a read gives 0 bytes. */
    const uint32_t have = dir.e[f->slot].size > f->pos ? dir.e[f->slot].size - f->pos : 0;
    const uint32_t n = size < have ? size : have;
    copy_bytes(buffer, data[f->slot] + f->pos, n);
    f->pos += n;
    return (int32_t)n;
}

static int32_t f_write(lfs1_t *lfs, lfs1_file_t *file, const void *buffer, uint32_t size)
{
    (void)lfs;
    struct open_file *f = (struct open_file *)file;
    /* Appending moves to the current end before every write, whatever seeks came between. */
    if (f->flags & LFS1_O_APPEND)
        f->pos = dir.e[f->slot].size;
    /* A write that does not fit is refused whole. At position 4000 there are 96 bytes left, so 100
       bytes give ERR_NOSPC. The first test keeps the subtraction in the second from wrapping. */
    if (f->pos > BLOCK || size > BLOCK - f->pos)
        return ERR_NOSPC;
    copy_bytes(data[f->slot] + f->pos, buffer, size);
    f->pos += size;
    if (f->pos > dir.e[f->slot].size)
        dir.e[f->slot].size = f->pos;
    f->dirty = 1;
    return (int32_t)size;
}

static int32_t f_seek(lfs1_t *lfs, lfs1_file_t *file, int32_t off, int whence)
{
    (void)lfs;
    struct open_file *f = (struct open_file *)file;
    /* 0 counts from the start, 1 from the current position, anything else from the end. A refused
       seek leaves the position as it was. */
    int32_t base = whence == 0 ? 0 : whence == 1 ? (int32_t)f->pos : (int32_t)dir.e[f->slot].size;
    if (base + off < 0 || base + off > (int32_t)BLOCK)
        return ERR_INVAL;
    f->pos = (uint32_t)(base + off);
    return (int32_t)f->pos;
}

static int32_t f_size(lfs1_t *lfs, lfs1_file_t *file)
{
    (void)lfs;
    return (int32_t)dir.e[((struct open_file *)file)->slot].size;
}

static int f_truncate(lfs1_t *lfs, lfs1_file_t *file, uint32_t size)
{
    (void)lfs;
    struct open_file *f = (struct open_file *)file;
    if (size > BLOCK)
        return ERR_NOSPC;
    dir.e[f->slot].size = size;
    f->dirty = 1;
    return 0;
}

static int fs_stat(lfs1_t *lfs, const char *path, struct lfs1_info *info)
{
    (void)lfs;
    if (*bare(path) == 0) {
        info->type = LFS1_TYPE_DIR;
        info->size = 0;
        info->name[0] = 0;
        return 0;
    }
    const int slot = find(path);
    if (slot < 0)
        return ERR_NOENT;
    info->type = LFS1_TYPE_REG;
    info->size = dir.e[slot].size;
    copy_bytes(info->name, dir.e[slot].name, text_len(dir.e[slot].name) + 1);
    return 0;
}

static int fs_remove(lfs1_t *lfs, const char *path)
{
    (void)lfs;
    const int slot = find(path);
    if (slot < 0)
        return ERR_NOENT;
    /* Only the directory changes; the contents stay in their block until the slot is used again
       and stored. */
    dir.e[slot].used = 0;
    return store_dir();
}

static int fs_rename(lfs1_t *lfs, const char *from, const char *to)
{
    (void)lfs;
    const int slot = find(from);
    const char *name = bare(to);
    if (slot < 0)
        return ERR_NOENT;
    if (text_len(name) == 0 || text_len(name) >= sizeof dir.e[0].name)
        return ERR_INVAL;
    /* A different file that already has the new name gives up its slot, which keeps names unique
       for find. Renaming a file to its own name must not free it, hence the second test. */
    const int old = find(name);
    if (old >= 0 && old != slot)
        dir.e[old].used = 0;
    copy_bytes(dir.e[slot].name, name, text_len(name) + 1);
    return store_dir();
}

static int fs_mkdir(lfs1_t *lfs, const char *path)
{
    (void)lfs;
    (void)path;
    return ERR_INVAL; /* one flat directory */
}

static int d_open(lfs1_t *lfs, lfs1_dir_t *d, const char *path)
{
    (void)lfs;
    if (*bare(path) != 0)
        return ERR_NOENT;
    ((struct open_dir *)d)->mark = 0x5eed;
    ((struct open_dir *)d)->next = 0;
    return 0;
}

static int d_close(lfs1_t *lfs, lfs1_dir_t *d)
{
    (void)lfs;
    ((struct open_dir *)d)->mark = 0;
    return 0;
}

/* Gives 1 for each entry and 0 at the end. With slots 0 and 3 used, the first call reports slot 0
   and leaves next at 1; the second skips to 3 and leaves 4; the third runs to FILES and gives 0. */
static int d_read(lfs1_t *lfs, lfs1_dir_t *d, struct lfs1_info *info)
{
    struct open_dir *od = (struct open_dir *)d;
    while (od->next < FILES && !dir.e[od->next].used)
        od->next++;
    if (od->next >= FILES)
        return 0;
    const int rc = fs_stat(lfs, dir.e[od->next].name, info);
    od->next++;
    return rc < 0 ? rc : 1;
}

static int d_seek(lfs1_t *lfs, lfs1_dir_t *d, uint32_t off)
{
    (void)lfs;
    ((struct open_dir *)d)->next = off;
    return 0;
}

static int32_t d_tell(lfs1_t *lfs, lfs1_dir_t *d)
{
    (void)lfs;
    return (int32_t)((struct open_dir *)d)->next;
}

static int fs_traverse(lfs1_t *lfs, int (*cb)(void *data, uint32_t block), void *arg)
{
    (void)lfs;
    /* Block numbers count from the start of the partition: the directory is 0 and slot i is i + 1. */
    cb(arg, 0);
    for (uint32_t i = 0; i < FILES; i++)
        if (dir.e[i].used)
            cb(arg, i + 1);
    return 0;
}

static int fs_unmount(lfs1_t *lfs)
{
    (void)lfs;
    return 0;
}

/* ---- what the image does ---- */

static unsigned parse(const char *s, int n)
{
    unsigned v = 0;
    /* Stops at the first character that is not a digit. A negative n, as from a failed read, skips
       the loop and gives 0. */
    for (int i = 0; i < n && s[i] >= '0' && s[i] <= '9'; i++)
        v = v * 10 + (unsigned)(s[i] - '0');
    return v;
}

/* Digits come out lowest first and are then turned round: 42 is collected as '2', '4' and written
   as "42". No NUL is added, so the caller must use the returned length. The do loop makes 0 give
   one digit. */
static int format(unsigned v, char *out)
{
    char tmp[12];
    int n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (int i = 0; i < n; i++)
        out[i] = tmp[n - 1 - i];
    return n;
}

static void main_thread(void *argv)
{
    (void)argv;
    VessikFlashPartiCtx *part = V(Vessik_Flash_GetPartiCtx)("customer_fs");
    /* One directory block and eight file blocks: at least 36864 bytes. */
    const int partition_ok = part != NULL && part->size >= BLOCK * (FILES + 1);
    const int loaded = partition_ok ? fs_load(part->addr) : -1;

    config.block_size = BLOCK;
    config.block_count = part != NULL ? part->size / BLOCK : 0;
    /* The table, its configuration and the volume are static, so they outlive this thread, which
       ends after its report. */
    ops.lfs = &volume;
    ops.block_info = &config;
    ops.mkdir = fs_mkdir;
    ops.dir_open = d_open;
    ops.dir_close = d_close;
    ops.dir_read = d_read;
    ops.dir_seek = d_seek;
    ops.dir_tell = d_tell;
    ops.file_open = f_open;
    ops.file_close = f_close;
    ops.file_sync = f_sync;
    ops.file_read = f_read;
    ops.file_write = f_write;
    ops.file_seek = f_seek;
    ops.file_truncate = f_truncate;
    ops.file_size = f_size;
    ops.stat = fs_stat;
    ops.remove = fs_remove;
    ops.rename = fs_rename;
    ops.traverse = fs_traverse;
    ops.unmount = fs_unmount;
    V(Vessik_lfs_register)(&ops);
    const int mounted = V(Vessik_lfs_mount)("/usr", &ops, "customer_fs");
    const char *letter = V(Vessik_Flash_DiskSym_get)("customer_fs");
    REPORT("files partition=%d loaded=%d mounted=%d letter=%s", partition_ok, loaded, mounted,
           letter != NULL ? letter : "none");

    /* The boot count on the image's own volume. */
    char text[16];
    unsigned boots = 0;
    VessikFILE f = V(Vessik_fopen)("U:boots.txt", "r");
    /* Without an earlier file the count stays 0, and this boot is written as 1. */
    if (f > 0) {
        const int n = V(Vessik_fread)(text, 1, sizeof text, f);
        boots = parse(text, n);
        V(Vessik_fclose)(f);
    }
    boots++;
    /* The old count has been read and its handle closed by now, since opening for writing starts
       the file afresh. */
    f = V(Vessik_fopen)("U:boots.txt", "w");
    const int n = format(boots, text);
    const int wrote = f > 0 ? V(Vessik_fwrite)(text, 1, (size_t)n, f) : -1;
    const int closed = f > 0 ? V(Vessik_fclose)(f) : -1;
    REPORT("files boots=%u boots_written=%d boots_closed=%d", boots, wrote == n, closed);

    /* The user file system: a file written, read to its end, removed. */
    f = V(Vessik_fopen)("UFS:porting.txt", "w");
    const int ufs_write = f > 0 ? V(Vessik_fwrite)("firmware", 1, 8, f) : -1;
    V(Vessik_fclose)(f);
    f = V(Vessik_fopen)("UFS:porting.txt", "r");
    char back[16];
    const int ufs_read = f > 0 ? V(Vessik_fread)(back, 1, sizeof back, f) : -1;
    /* The first read asks for 16 bytes of an 8-byte file; this one shows what a read at the end
       gives. */
    const int ufs_eof = f > 0 ? V(Vessik_fread)(back, 1, sizeof back, f) : -1;
    const int ufs_size = f > 0 ? V(Vessik_fsize)(f) : -1;
    V(Vessik_fclose)(f);
    const int ufs_remove = V(Vessik_remove)("UFS:porting.txt");
    const VessikFILE missing = V(Vessik_fopen)("UFS:never-written.txt", "r");
    const int remove_missing = V(Vessik_remove)("UFS:never-written.txt");
    REPORT("files ufs_write=%d ufs_read=%d ufs_eof=%d ufs_size=%d ufs_remove=%d missing_negative=%d "
           "remove_missing=%d",
           ufs_write, ufs_read, ufs_eof, ufs_size, ufs_remove, missing < 0, remove_missing);

    /* An NV record. */
    const uint8_t record[6] = {'v', 'e', 's', 's', 'i', 'k'};
    /* Starts as zeros, so a read that stores nothing shows up as nv_same=0. */
    uint8_t got[6] = {0};
    const int nv_write = V(Vessik_NV_File_Write)("porting_nv", record, sizeof record);
    const int nv_exist = V(Vessik_NV_File_Exist)("porting_nv");
    const int nv_read = V(Vessik_NV_File_Read)("porting_nv", got, sizeof got);
    const int nv_same = got[0] == 'v' && got[5] == 'k';
    const int nv_delete = V(Vessik_NV_File_Delete)("porting_nv");
    const int nv_gone = V(Vessik_NV_File_Exist)("porting_nv");
    REPORT("files nv_write=%d nv_exist=%d nv_read=%d nv_same=%d nv_delete=%d nv_gone=%d", nv_write, nv_exist,
           nv_read, nv_same, nv_delete, nv_gone);

    /* The firmware's own flash is not the image's to write. */
    const uint8_t junk[4] = {0, 0, 0, 0};
    REPORT("files firmware_write=%d", V(Vessik_Flash_Write)(0x60020000u, junk, 4));
    REPORT("files done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_files", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
