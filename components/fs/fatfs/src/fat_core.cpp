/* The FAT layer: volumes, the allocation table, directories with long names,
 * files and formatting. See fat_core.h. */
#include "fat_core.h"

#include <string.h>

PARTITION VolToPart[FF_VOLUMES] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};

namespace {

FATFS *gVolumes[FF_VOLUMES];
uint16_t gMountId;

constexpr uint8_t kAttrLfn = 0x0F;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kNtLowerBase = 0x08;
constexpr uint8_t kNtLowerExt = 0x10;

uint16_t ld16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t ld32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void st16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void st32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

/* ---- sectors through the volume's window ---- */

FRESULT syncWindow(FATFS *fs)
{
    if (!fs->wdirty)
        return FR_OK;
    if (fat_disk_write(fs->pdrv, fs->win, fs->winsect, 1) != 0)
        return FR_DISK_ERR;
    /* the other FAT copies follow the first */
    if (fs->winsect >= fs->fatbase && fs->winsect < fs->fatbase + fs->fsize) {
        for (unsigned n = 1; n < fs->n_fats; n++)
            if (fat_disk_write(fs->pdrv, fs->win, fs->winsect + n * fs->fsize, 1) != 0)
                return FR_DISK_ERR;
    }
    fs->wdirty = 0;
    return FR_OK;
}

FRESULT moveWindow(FATFS *fs, uint32_t sect)
{
    if (sect == fs->winsect)
        return FR_OK;
    FRESULT r = syncWindow(fs);
    if (r != FR_OK)
        return r;
    if (fat_disk_read(fs->pdrv, fs->win, sect, 1) != 0) {
        fs->winsect = 0xFFFFFFFFu;
        return FR_DISK_ERR;
    }
    fs->winsect = sect;
    return FR_OK;
}

uint32_t clusterSector(const FATFS *fs, uint32_t clst) { return fs->database + (clst - 2) * fs->csize; }

/* ---- allocation table ---- */

/* The entry of cluster `clst`: 0 free, 1 error, >= 0x0FFFFFF7-ish end. Returns
 * 0xFFFFFFFF on a disk error. */
uint32_t getFat(FATFS *fs, uint32_t clst)
{
    if (clst < 2 || clst >= fs->n_fatent)
        return 1;
    switch (fs->fs_type) {
    case FS_FAT12: {
        uint32_t bc = clst + clst / 2;
        if (moveWindow(fs, fs->fatbase + bc / FF_SS) != FR_OK)
            return 0xFFFFFFFFu;
        uint32_t lo = fs->win[bc % FF_SS];
        bc++;
        if (moveWindow(fs, fs->fatbase + bc / FF_SS) != FR_OK)
            return 0xFFFFFFFFu;
        uint32_t v = lo | uint32_t(fs->win[bc % FF_SS]) << 8;
        return (clst & 1) ? v >> 4 : v & 0xFFF;
    }
    case FS_FAT16:
        if (moveWindow(fs, fs->fatbase + clst / (FF_SS / 2)) != FR_OK)
            return 0xFFFFFFFFu;
        return ld16(fs->win + clst * 2 % FF_SS);
    default:
        if (moveWindow(fs, fs->fatbase + clst / (FF_SS / 4)) != FR_OK)
            return 0xFFFFFFFFu;
        return ld32(fs->win + clst * 4 % FF_SS) & 0x0FFFFFFFu;
    }
}

bool isEnd(const FATFS *fs, uint32_t v)
{
    switch (fs->fs_type) {
    case FS_FAT12: return v >= 0xFF8;
    case FS_FAT16: return v >= 0xFFF8;
    default: return v >= 0x0FFFFFF8u;
    }
}

uint32_t endMark(const FATFS *fs)
{
    return fs->fs_type == FS_FAT12 ? 0xFFF : fs->fs_type == FS_FAT16 ? 0xFFFF : 0x0FFFFFFFu;
}

FRESULT putFat(FATFS *fs, uint32_t clst, uint32_t val)
{
    if (clst < 2 || clst >= fs->n_fatent)
        return FR_INT_ERR;
    FRESULT r;
    switch (fs->fs_type) {
    case FS_FAT12: {
        uint32_t bc = clst + clst / 2;
        if ((r = moveWindow(fs, fs->fatbase + bc / FF_SS)) != FR_OK)
            return r;
        uint8_t *p = fs->win + bc % FF_SS;
        *p = (clst & 1) ? uint8_t((*p & 0x0F) | (val << 4)) : uint8_t(val);
        fs->wdirty = 1;
        bc++;
        if ((r = moveWindow(fs, fs->fatbase + bc / FF_SS)) != FR_OK)
            return r;
        p = fs->win + bc % FF_SS;
        *p = (clst & 1) ? uint8_t(val >> 4) : uint8_t((*p & 0xF0) | ((val >> 8) & 0x0F));
        fs->wdirty = 1;
        return FR_OK;
    }
    case FS_FAT16:
        if ((r = moveWindow(fs, fs->fatbase + clst / (FF_SS / 2))) != FR_OK)
            return r;
        st16(fs->win + clst * 2 % FF_SS, uint16_t(val));
        fs->wdirty = 1;
        return FR_OK;
    default: {
        if ((r = moveWindow(fs, fs->fatbase + clst / (FF_SS / 4))) != FR_OK)
            return r;
        uint8_t *p = fs->win + clst * 4 % FF_SS;
        st32(p, (ld32(p) & 0xF0000000u) | (val & 0x0FFFFFFFu));
        fs->wdirty = 1;
        return FR_OK;
    }
    }
}

void freeChanged(FATFS *fs, int delta)
{
    if (fs->free_clst <= fs->n_fatent - 2)
        fs->free_clst = uint32_t(int(fs->free_clst) + delta);
    fs->fsi_dirty = 1;
}

/* Frees the chain from `clst`; `prev` (if not 0) becomes its new end. */
FRESULT removeChain(FATFS *fs, uint32_t clst, uint32_t prev)
{
    if (prev != 0) {
        FRESULT r = putFat(fs, prev, endMark(fs));
        if (r != FR_OK)
            return r;
    }
    while (clst >= 2 && clst < fs->n_fatent) {
        uint32_t next = getFat(fs, clst);
        if (next == 0xFFFFFFFFu)
            return FR_DISK_ERR;
        if (next == 0 || next == 1)
            return FR_INT_ERR;
        FRESULT r = putFat(fs, clst, 0);
        if (r != FR_OK)
            return r;
        freeChanged(fs, 1);
        if (isEnd(fs, next))
            break;
        clst = next;
    }
    return FR_OK;
}

/* A new cluster linked after `prev` (0: a new chain). 0: volume full;
 * 0xFFFFFFFF: disk error. */
uint32_t createChain(FATFS *fs, uint32_t prev)
{
    if (fs->free_clst == 0)
        return 0;
    uint32_t start = fs->last_clst >= 2 && fs->last_clst < fs->n_fatent ? fs->last_clst : 2;
    uint32_t c = start;
    for (;;) {
        c++;
        if (c >= fs->n_fatent)
            c = 2;
        uint32_t v = getFat(fs, c);
        if (v == 0xFFFFFFFFu)
            return v;
        if (v == 0)
            break;
        if (c == start)
            return 0;
    }
    if (putFat(fs, c, endMark(fs)) != FR_OK)
        return 0xFFFFFFFFu;
    if (prev != 0 && putFat(fs, prev, c) != FR_OK)
        return 0xFFFFFFFFu;
    fs->last_clst = c;
    freeChanged(fs, -1);
    return c;
}

FRESULT zeroCluster(FATFS *fs, uint32_t clst)
{
    FRESULT r = syncWindow(fs);
    if (r != FR_OK)
        return r;
    memset(fs->win, 0, FF_SS);
    uint32_t s = clusterSector(fs, clst);
    for (uint32_t n = 0; n < fs->csize; n++)
        if (fat_disk_write(fs->pdrv, fs->win, s + n, 1) != 0)
            return FR_DISK_ERR;
    fs->winsect = s; /* the window holds the cluster's first (zeroed) sector */
    return FR_OK;
}

/* ---- volumes ---- */

int driveOf(const char **path)
{
    const char *p = *path;
    if (p[0] >= '0' && p[0] <= '9' && p[1] == ':') {
        *path = p + 2;
        return p[0] - '0';
    }
    return 0;
}

FRESULT findVolume(const char **path, FATFS **out)
{
    int vol = driveOf(path);
    if (vol >= FF_VOLUMES)
        return FR_INVALID_DRIVE;
    FATFS *fs = gVolumes[vol];
    if (fs == nullptr)
        return FR_NOT_ENABLED;
    if (fs->fs_type == 0)
        return FR_NO_FILESYSTEM;
    if (fat_disk_status(fs->pdrv) & 1)
        return FR_NOT_READY;
    *out = fs;
    return FR_OK;
}

bool isBootSector(const uint8_t *b)
{
    if (ld16(b + 510) != 0xAA55)
        return false;
    if (b[0] != 0xEB && b[0] != 0xE9 && b[0] != 0xE8)
        return false;
    uint16_t bps = ld16(b + 11);
    return bps == FF_SS && b[13] != 0 && (b[13] & (b[13] - 1)) == 0 && b[16] != 0;
}

FRESULT mountVolume(FATFS *fs, int vol)
{
    fs->fs_type = 0;
    fs->pdrv = VolToPart[vol].pd;
    fs->winsect = 0xFFFFFFFFu;
    fs->wdirty = 0;
    if (fat_disk_initialize(fs->pdrv) & 1)
        return FR_NOT_READY;
    uint32_t base = 0;
    if (moveWindow(fs, 0) != FR_OK)
        return FR_DISK_ERR;
    unsigned part = VolToPart[vol].pt;
    /* partition 1 of a card without a partition table is the whole card */
    bool superFloppy = isBootSector(fs->win);
    /* a card without a partition table has no second partition (its boot
     * code is no partition table to read one from) */
    if (superFloppy && part > 1)
        return FR_NO_FILESYSTEM;
    if (!superFloppy) {
        /* a master boot record: the partition asked for (0: the first) */
        if (ld16(fs->win + 510) != 0xAA55)
            return FR_NO_FILESYSTEM;
        unsigned i = part == 0 ? 0 : part - 1;
        if (i > 3)
            return FR_NO_FILESYSTEM;
        const uint8_t *e = fs->win + 446 + 16 * i;
        base = ld32(e + 8);
        if (e[4] == 0 || base == 0 || moveWindow(fs, base) != FR_OK || !isBootSector(fs->win))
            return FR_NO_FILESYSTEM;
    }
    const uint8_t *b = fs->win;
    fs->volbase = base;
    fs->csize = b[13];
    fs->n_fats = b[16];
    if (fs->n_fats != 1 && fs->n_fats != 2)
        return FR_NO_FILESYSTEM;
    fs->n_rootdir = ld16(b + 17);
    uint32_t tot = ld16(b + 19) != 0 ? ld16(b + 19) : ld32(b + 32);
    uint32_t fatsz = ld16(b + 22) != 0 ? ld16(b + 22) : ld32(b + 36);
    uint32_t rsv = ld16(b + 14);
    if (rsv == 0 || fatsz == 0 || tot == 0)
        return FR_NO_FILESYSTEM;
    fs->fsize = fatsz;
    uint32_t rootSects = (fs->n_rootdir * 32u + FF_SS - 1) / FF_SS;
    uint32_t sysect = rsv + fatsz * fs->n_fats + rootSects;
    if (tot < sysect)
        return FR_NO_FILESYSTEM;
    uint32_t nclst = (tot - sysect) / fs->csize;
    if (nclst == 0)
        return FR_NO_FILESYSTEM;
    uint8_t type = nclst < 4085 ? FS_FAT12 : nclst < 65525 ? FS_FAT16 : FS_FAT32;
    fs->n_fatent = nclst + 2;
    fs->fatbase = base + rsv;
    fs->database = base + sysect;
    fs->fsi_sector = 0;
    if (type == FS_FAT32) {
        if (fs->n_rootdir != 0 || ld16(b + 42) != 0)
            return FR_NO_FILESYSTEM;
        fs->dirbase = ld32(b + 44);
        fs->fsi_sector = ld16(b + 48) ? base + ld16(b + 48) : 0;
    } else {
        if (fs->n_rootdir == 0)
            return FR_NO_FILESYSTEM;
        fs->dirbase = fs->fatbase + fatsz * fs->n_fats;
    }
    uint32_t need = type == FS_FAT12 ? (fs->n_fatent * 3 + 1) / 2 : fs->n_fatent * (type == FS_FAT16 ? 2 : 4);
    if (fatsz * FF_SS < need)
        return FR_NO_FILESYSTEM;
    fs->fs_type = type;
    fs->last_clst = 0xFFFFFFFFu;
    fs->fsi_dirty = 0;
    /* free clusters: counted once, so that the FSInfo we write is right */
    uint32_t nfree = 0;
    for (uint32_t c = 2; c < fs->n_fatent; c++) {
        uint32_t v = getFat(fs, c);
        if (v == 0xFFFFFFFFu) {
            fs->fs_type = 0;
            return FR_DISK_ERR;
        }
        if (v == 0)
            nfree++;
    }
    fs->free_clst = nfree;
    if (type == FS_FAT32 && fs->fsi_sector != 0 && moveWindow(fs, fs->fsi_sector) == FR_OK &&
        ld32(fs->win) == 0x41615252u && ld32(fs->win + 484) == 0x61417272u && ld32(fs->win + 492) != nfree) {
        fs->fsi_dirty = 1; /* stale summary: rewritten at the next sync */
    }
    fs->id = ++gMountId;
    return FR_OK;
}

FRESULT syncFs(FATFS *fs)
{
    FRESULT r = syncWindow(fs);
    if (r != FR_OK)
        return r;
    if (fs->fs_type == FS_FAT32 && fs->fsi_dirty && fs->fsi_sector != 0) {
        if ((r = moveWindow(fs, fs->fsi_sector)) != FR_OK)
            return r;
        if (ld32(fs->win) == 0x41615252u && ld32(fs->win + 484) == 0x61417272u) {
            st32(fs->win + 488, fs->free_clst);
            st32(fs->win + 492, fs->last_clst >= 2 && fs->last_clst < fs->n_fatent ? fs->last_clst : 0xFFFFFFFFu);
            fs->wdirty = 1;
            if ((r = syncWindow(fs)) != FR_OK)
                return r;
        }
        fs->fsi_dirty = 0;
    }
    fat_disk_ioctl(fs->pdrv, CTRL_SYNC, nullptr);
    return FR_OK;
}

/* ---- directories ---- */

bool isFixedRoot(const FATFS *fs, uint32_t sclust) { return sclust == 0 && fs->fs_type != FS_FAT32; }

uint32_t rootCluster(const FATFS *fs) { return fs->fs_type == FS_FAT32 ? fs->dirbase : 0; }

/* Positions the directory walker at entry `idx`. */
FRESULT dirSeek(FF_DIR *dp, uint32_t idx)
{
    FATFS *fs = dp->obj.fs;
    dp->dptr = idx;
    uint32_t clst = dp->obj.sclust;
    if (isFixedRoot(fs, clst)) {
        if (idx >= fs->n_rootdir)
            return FR_NO_FILE;
        dp->clust = 0;
        dp->sect = fs->dirbase + idx / (FF_SS / 32);
        return FR_OK;
    }
    uint32_t perCluster = fs->csize * (FF_SS / 32);
    for (uint32_t n = idx / perCluster; n > 0; n--) {
        clst = getFat(fs, clst);
        if (clst == 0xFFFFFFFFu)
            return FR_DISK_ERR;
        if (clst < 2 || isEnd(fs, clst) || clst >= fs->n_fatent)
            return FR_NO_FILE;
    }
    dp->clust = clst;
    dp->sect = clusterSector(fs, clst) + (idx % perCluster) / (FF_SS / 32);
    return FR_OK;
}

/* Moves to the next entry; at the end of a cluster chain, `stretch` adds a
 * zeroed cluster (FR_DENIED when full or a fixed root is full). */
FRESULT dirNext(FF_DIR *dp, bool stretch)
{
    FATFS *fs = dp->obj.fs;
    uint32_t idx = dp->dptr + 1;
    if (idx % (FF_SS / 32) != 0) {
        dp->dptr = idx;
        return FR_OK;
    }
    if (isFixedRoot(fs, dp->obj.sclust)) {
        if (idx >= fs->n_rootdir)
            return stretch ? FR_DENIED : FR_NO_FILE;
        dp->dptr = idx;
        dp->sect++;
        return FR_OK;
    }
    uint32_t perCluster = fs->csize * (FF_SS / 32);
    if (idx % perCluster != 0) {
        dp->dptr = idx;
        dp->sect++;
        return FR_OK;
    }
    uint32_t next = getFat(fs, dp->clust);
    if (next == 0xFFFFFFFFu)
        return FR_DISK_ERR;
    if (next < 2 || next >= fs->n_fatent) {
        if (!isEnd(fs, next))
            return FR_INT_ERR;
        if (!stretch)
            return FR_NO_FILE;
        next = createChain(fs, dp->clust);
        if (next == 0)
            return FR_DENIED;
        if (next == 0xFFFFFFFFu)
            return FR_DISK_ERR;
        FRESULT r = zeroCluster(fs, next);
        if (r != FR_OK)
            return r;
    }
    dp->clust = next;
    dp->sect = clusterSector(fs, next);
    dp->dptr = idx;
    return FR_OK;
}

uint8_t *dirEntry(FF_DIR *dp) { return dp->obj.fs->win + (dp->dptr % (FF_SS / 32)) * 32; }

uint32_t entryCluster(const FATFS *fs, const uint8_t *e)
{
    uint32_t c = ld16(e + 26);
    if (fs->fs_type == FS_FAT32)
        c |= uint32_t(ld16(e + 20)) << 16;
    return c;
}

void setEntryCluster(const FATFS *fs, uint8_t *e, uint32_t c)
{
    st16(e + 26, uint16_t(c));
    if (fs->fs_type == FS_FAT32)
        st16(e + 20, uint16_t(c >> 16));
}

uint8_t lfnChecksum(const uint8_t *sfn)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++)
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
    return sum;
}

const uint8_t kLfnOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

/* One directory entry found by a walk: its name and where it sits. */
struct Found {
    char name[FF_MAX_LFN + 1];
    uint32_t first_index; /* the first of its long-name entries (or itself) */
    uint32_t index;       /* the short entry */
    uint8_t sfn[32];      /* a copy of the short entry */
};

void shortName(const uint8_t *e, char *out)
{
    int n = 0;
    for (int i = 0; i < 8 && e[i] != ' '; i++)
        out[n++] = char((e[12] & kNtLowerBase) && e[i] >= 'A' && e[i] <= 'Z' ? e[i] + 32 : e[i]);
    if (n > 0 && out[0] == 0x05)
        out[0] = char(0xE5);
    if (e[8] != ' ') {
        out[n++] = '.';
        for (int i = 8; i < 11 && e[i] != ' '; i++)
            out[n++] = char((e[12] & kNtLowerExt) && e[i] >= 'A' && e[i] <= 'Z' ? e[i] + 32 : e[i]);
    }
    out[n] = 0;
}

/* Reads the next live entry (not the volume label) from the walker's
 * position. FR_NO_FILE at the end. */
FRESULT readEntry(FF_DIR *dp, Found *f)
{
    FATFS *fs = dp->obj.fs;
    uint16_t lfn[FF_MAX_LFN + 1];
    int lfnOrd = -1;
    uint8_t lfnSum = 0;
    uint32_t lfnStart = 0;
    for (;;) {
        FRESULT r = moveWindow(fs, dp->sect);
        if (r != FR_OK)
            return r;
        const uint8_t *e = dirEntry(dp);
        if (e[0] == 0)
            return FR_NO_FILE;
        if (e[0] == kDeleted) {
            lfnOrd = -1;
        } else if (e[11] == kAttrLfn) {
            unsigned ord = e[0] & 0x3F;
            if ((e[0] & 0x40) && ord >= 1 && ord <= 20) {
                lfnOrd = int(ord);
                lfnSum = e[13];
                lfnStart = dp->dptr;
                memset(lfn, 0, sizeof(lfn));
            }
            if (lfnOrd == int(ord) && e[13] == lfnSum) {
                for (int i = 0; i < 13; i++) {
                    unsigned at = (ord - 1) * 13 + unsigned(i);
                    if (at < FF_MAX_LFN)
                        lfn[at] = ld16(e + kLfnOffsets[i]);
                }
                lfnOrd = int(ord) - 1;
            } else {
                lfnOrd = -1;
            }
        } else if (!(e[11] & kAttrVolume)) {
            memcpy(f->sfn, e, 32);
            f->index = dp->dptr;
            if (lfnOrd == 0 && lfnChecksum(e) == lfnSum) {
                int n = 0;
                for (; n < FF_MAX_LFN && lfn[n] != 0 && lfn[n] != 0xFFFF; n++)
                    f->name[n] = lfn[n] < 0x80 ? char(lfn[n]) : '?';
                f->name[n] = 0;
                f->first_index = lfnStart;
            } else {
                shortName(e, f->name);
                f->first_index = dp->dptr;
            }
            return FR_OK;
        } else {
            lfnOrd = -1;
        }
        r = dirNext(dp, false);
        if (r != FR_OK)
            return r;
    }
}

bool sameName(const char *a, const char *b, size_t blen)
{
    size_t i = 0;
    for (; i < blen; i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 32);
        if (y >= 'a' && y <= 'z')
            y = char(y - 32);
        if (x != y || x == 0)
            return false;
    }
    return a[i] == 0;
}

/* Looks `name` (blen bytes) up in directory `sclust`. */
FRESULT findIn(FATFS *fs, uint32_t sclust, const char *name, size_t blen, Found *f)
{
    FF_DIR d{};
    d.obj.fs = fs;
    d.obj.sclust = sclust;
    FRESULT r = dirSeek(&d, 0);
    if (r != FR_OK)
        return r;
    for (;;) {
        r = readEntry(&d, f);
        if (r != FR_OK)
            return r;
        if (sameName(f->name, name, blen))
            return FR_OK;
        /* a short name also answers for its long name's entry */
        char sn[13];
        shortName(f->sfn, sn);
        if (sameName(sn, name, blen))
            return FR_OK;
        r = dirNext(&d, false);
        if (r != FR_OK)
            return r;
    }
}

/* Walks `path` to its last segment: `dir` gets the directory holding it,
 * `leaf`/`leafLen` the last name (empty: the path names the root). */
FRESULT followPath(FATFS *fs, const char *path, uint32_t *dir, const char **leaf, size_t *leafLen)
{
    uint32_t cur = rootCluster(fs);
    while (*path == '/' || *path == '\\')
        path++;
    for (;;) {
        const char *seg = path;
        while (*path != 0 && *path != '/' && *path != '\\')
            path++;
        size_t len = size_t(path - seg);
        while (*path == '/' || *path == '\\')
            path++;
        if (*path == 0) {
            *dir = cur;
            *leaf = seg;
            *leafLen = len;
            return len > FF_MAX_LFN ? FR_INVALID_NAME : FR_OK;
        }
        if (len == 1 && seg[0] == '.')
            continue;
        Found f;
        FRESULT r = findIn(fs, cur, seg, len, &f);
        if (r == FR_NO_FILE)
            return FR_NO_PATH;
        if (r != FR_OK)
            return r;
        if (!(f.sfn[11] & AM_DIR))
            return FR_NO_PATH;
        cur = entryCluster(fs, f.sfn);
        if (cur == 0)
            cur = rootCluster(fs);
    }
}

bool validNameChar(char c) { return uint8_t(c) >= 0x20 && uint8_t(c) < 0x80 && !strchr("\"*/:<>?\\|", c); }
bool shortChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr("$%'-_@~`!(){}^#&", c); }

/* Builds the 11-byte short name for `name`. True when the name needs no long
 * entries (an 8.3 name in one case per part); `nt` gets the case bits. */
bool makeShortName(const char *name, size_t len, uint8_t sfn[11], uint8_t *nt)
{
    memset(sfn, ' ', 11);
    *nt = 0;
    const char *dot = nullptr;
    for (size_t i = 0; i < len; i++)
        if (name[i] == '.')
            dot = name + i;
    size_t baseLen = dot ? size_t(dot - name) : len;
    size_t extLen = dot ? len - baseLen - 1 : 0;
    bool fits = baseLen >= 1 && baseLen <= 8 && extLen <= 3 && !(dot && extLen == 0);
    bool upper[2] = {}, lower[2] = {};
    for (size_t i = 0; i < len && fits; i++) {
        if (name + i == dot)
            continue;
        int part = dot && name + i > dot ? 1 : 0;
        if (!shortChar(name[i]))
            fits = false;
        upper[part] |= name[i] >= 'A' && name[i] <= 'Z';
        lower[part] |= name[i] >= 'a' && name[i] <= 'z';
    }
    fits = fits && !(upper[0] && lower[0]) && !(upper[1] && lower[1]);
    int n = 0;
    for (size_t i = 0; i < baseLen && n < 8; i++) {
        char c = name[i];
        if (c == ' ' || c == '.')
            continue;
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
        sfn[n++] = uint8_t(shortChar(c) ? c : '_');
    }
    if (n == 0)
        sfn[n++] = '_';
    n = 8;
    for (size_t i = 0; dot && i < extLen && n < 11; i++) {
        char c = dot[1 + i];
        if (c == ' ')
            continue;
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
        sfn[n++] = uint8_t(shortChar(c) ? c : '_');
    }
    if (fits) {
        *nt = uint8_t((lower[0] ? kNtLowerBase : 0) | (lower[1] ? kNtLowerExt : 0));
        if (sfn[0] == 0xE5)
            sfn[0] = 0x05;
    }
    return fits;
}

bool shortNameTaken(FATFS *fs, uint32_t dir, const uint8_t sfn[11], FRESULT *err)
{
    FF_DIR d{};
    d.obj.fs = fs;
    d.obj.sclust = dir;
    *err = dirSeek(&d, 0);
    if (*err != FR_OK)
        return true;
    Found f;
    for (;;) {
        FRESULT r = readEntry(&d, &f);
        if (r == FR_NO_FILE) {
            *err = FR_OK;
            return false;
        }
        if (r != FR_OK) {
            *err = r;
            return true;
        }
        if (memcmp(f.sfn, sfn, 11) == 0)
            return true;
        if ((r = dirNext(&d, false)) != FR_OK) {
            *err = r == FR_NO_FILE ? FR_OK : r;
            return r != FR_NO_FILE;
        }
    }
}

/* The volume a path is on, the folder that holds its last name, and that
 * name (empty for the volume's root). */
FRESULT locate(const char *path, FATFS **fs, uint32_t *dir, const char **leaf, size_t *leafLen)
{
    FRESULT r = findVolume(&path, fs);
    if (r != FR_OK)
        return r;
    return followPath(*fs, path, dir, leaf, leafLen);
}

/* Writes a new entry for `name` in `dir` with attributes `attr` and first
 * cluster `clst`; `proto` (if given) supplies times and size. Returns where
 * the short entry landed. */
FRESULT addEntry(FATFS *fs, uint32_t dir, const char *name, size_t len, uint8_t attr, uint32_t clst,
                 const uint8_t *proto, uint32_t *entSect, uint16_t *entOff)
{
    for (size_t i = 0; i < len; i++)
        if (!validNameChar(name[i]))
            return FR_INVALID_NAME;
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '.'))
        len--;
    if (len == 0)
        return FR_INVALID_NAME;
    uint8_t sfn[11], nt;
    bool plain = makeShortName(name, len, sfn, &nt);
    FRESULT r;
    if (plain) {
        if (shortNameTaken(fs, dir, sfn, &r))
            return r != FR_OK ? r : FR_EXIST;
    } else {
        /* a numbered alias BASE~N.EXT that no entry uses yet */
        int base = 0;
        while (base < 6 && sfn[base] != ' ')
            base++;
        bool found = false;
        for (int n = 1; n < 100 && !found; n++) {
            char tail[4];
            int tl = n < 10 ? 2 : 3;
            tail[0] = '~';
            if (n < 10) {
                tail[1] = char('0' + n);
            } else {
                tail[1] = char('0' + n / 10);
                tail[2] = char('0' + n % 10);
            }
            int at = base + tl > 8 ? 8 - tl : base;
            uint8_t cand[11];
            memcpy(cand, sfn, 11);
            for (int i = at; i < 8; i++)
                cand[i] = ' ';
            memcpy(cand + at, tail, size_t(tl));
            if (!shortNameTaken(fs, dir, cand, &r)) {
                memcpy(sfn, cand, 11);
                found = true;
            } else if (r != FR_OK) {
                return r;
            }
        }
        if (!found)
            return FR_DENIED;
    }
    unsigned nLfn = plain ? 0 : unsigned((len + 12) / 13);
    unsigned need = nLfn + 1;
    /* a run of `need` free entries, growing the directory when there is none */
    FF_DIR d{};
    d.obj.fs = fs;
    d.obj.sclust = dir;
    if ((r = dirSeek(&d, 0)) != FR_OK)
        return r;
    unsigned run = 0;
    uint32_t runStart = 0;
    for (;;) {
        if ((r = moveWindow(fs, d.sect)) != FR_OK)
            return r;
        uint8_t c = dirEntry(&d)[0];
        if (c == 0 || c == kDeleted) {
            if (run == 0)
                runStart = d.dptr;
            if (++run == need)
                break;
        } else {
            run = 0;
        }
        if ((r = dirNext(&d, true)) != FR_OK)
            return r;
    }
    uint8_t sum = lfnChecksum(sfn);
    if ((r = dirSeek(&d, runStart)) != FR_OK)
        return r;
    for (unsigned ord = nLfn; ord >= 1; ord--) {
        if ((r = moveWindow(fs, d.sect)) != FR_OK)
            return r;
        uint8_t *e = dirEntry(&d);
        memset(e, 0, 32);
        e[0] = uint8_t(ord | (ord == nLfn ? 0x40 : 0));
        e[11] = kAttrLfn;
        e[13] = sum;
        for (unsigned i = 0; i < 13; i++) {
            size_t at = (ord - 1) * 13 + i;
            uint16_t ch = at < len ? uint8_t(name[at]) : at == len ? 0 : 0xFFFF;
            st16(e + kLfnOffsets[i], ch);
        }
        fs->wdirty = 1;
        if ((r = dirNext(&d, false)) != FR_OK)
            return r;
    }
    if ((r = moveWindow(fs, d.sect)) != FR_OK)
        return r;
    uint8_t *e = dirEntry(&d);
    uint32_t now = fat_get_fattime();
    if (proto != nullptr) {
        memcpy(e, proto, 32);
    } else {
        memset(e, 0, 32);
        st16(e + 14, uint16_t(now));
        st16(e + 16, uint16_t(now >> 16));
        st16(e + 18, uint16_t(now >> 16));
        st16(e + 22, uint16_t(now));
        st16(e + 24, uint16_t(now >> 16));
    }
    memcpy(e, sfn, 11);
    e[11] = attr;
    e[12] = nt;
    setEntryCluster(fs, e, clst);
    fs->wdirty = 1;
    *entSect = d.sect;
    *entOff = uint16_t((d.dptr % (FF_SS / 32)) * 32);
    return FR_OK;
}

/* Marks an entry and its long-name entries deleted. */
FRESULT removeEntry(FATFS *fs, uint32_t dir, const Found &f)
{
    FF_DIR d{};
    d.obj.fs = fs;
    d.obj.sclust = dir;
    FRESULT r = dirSeek(&d, f.first_index);
    for (;;) {
        if (r != FR_OK)
            return r;
        if ((r = moveWindow(fs, d.sect)) != FR_OK)
            return r;
        dirEntry(&d)[0] = kDeleted;
        fs->wdirty = 1;
        if (d.dptr >= f.index)
            return FR_OK;
        r = dirNext(&d, false);
    }
}

void fillInfo(const Found &f, FILINFO *fno)
{
    fno->fsize = ld32(f.sfn + 28);
    fno->fdate = ld16(f.sfn + 24);
    fno->ftime = ld16(f.sfn + 22);
    fno->fattrib = f.sfn[11];
    strcpy(fno->fname, f.name);
}

bool dotName(const char *n, size_t len) { return (len == 1 && n[0] == '.') || (len == 2 && n[0] == '.' && n[1] == '.'); }

FRESULT validFile(FIL *fp, FATFS **fs)
{
    if (fp == nullptr || fp->obj.fs == nullptr || fp->obj.fs->fs_type == 0 || fp->obj.id != fp->obj.fs->id)
        return FR_INVALID_OBJECT;
    *fs = fp->obj.fs;
    return FR_OK;
}

/* The cluster holding byte `pos` (pos < allocated), walking from where the
 * file last was when it lies ahead. */
FRESULT seekCluster(FIL *fp, uint32_t pos, uint32_t *out)
{
    FATFS *fs = fp->obj.fs;
    uint32_t want = pos / (fs->csize * FF_SS);
    uint32_t c, at;
    if (fp->clust != 0 && fp->clust_index <= want) {
        c = fp->clust;
        at = fp->clust_index;
    } else {
        c = fp->obj.sclust;
        at = 0;
    }
    while (at < want) {
        uint32_t next = getFat(fs, c);
        if (next == 0xFFFFFFFFu)
            return FR_DISK_ERR;
        if (next < 2 || next >= fs->n_fatent)
            return FR_INT_ERR;
        c = next;
        at++;
    }
    fp->clust = c;
    fp->clust_index = want;
    *out = c;
    return FR_OK;
}

/* The cluster for writing at fptr, extending the chain when fptr sits at its
 * end. 0 with FR_OK: the volume is full. */
FRESULT writeCluster(FIL *fp, uint32_t *out)
{
    FATFS *fs = fp->obj.fs;
    uint32_t bpc = fs->csize * FF_SS;
    uint32_t want = fp->fptr / bpc;
    *out = 0;
    if (fp->obj.sclust == 0) {
        uint32_t c = createChain(fs, 0);
        if (c == 0xFFFFFFFFu)
            return FR_DISK_ERR;
        if (c == 0)
            return FR_OK;
        fp->obj.sclust = c;
        fp->clust = c;
        fp->clust_index = 0;
        fp->flag |= 0x40;
    }
    uint32_t c = fp->clust != 0 && fp->clust_index <= want ? fp->clust : fp->obj.sclust;
    uint32_t at = fp->clust != 0 && fp->clust_index <= want ? fp->clust_index : 0;
    while (at < want) {
        uint32_t next = getFat(fs, c);
        if (next == 0xFFFFFFFFu)
            return FR_DISK_ERR;
        if (isEnd(fs, next)) {
            next = createChain(fs, c);
            if (next == 0xFFFFFFFFu)
                return FR_DISK_ERR;
            if (next == 0)
                return FR_OK;
        } else if (next < 2 || next >= fs->n_fatent) {
            return FR_INT_ERR;
        }
        c = next;
        at++;
    }
    fp->clust = c;
    fp->clust_index = want;
    *out = c;
    return FR_OK;
}

FRESULT writeOrAlloc(FIL *fp, const uint8_t *src, uint32_t btw, uint32_t *bw)
{
    FATFS *fs;
    FRESULT r = validFile(fp, &fs);
    if (bw != nullptr)
        *bw = 0;
    if (r != FR_OK)
        return r;
    if (fp->err)
        return FRESULT(fp->err);
    if (!(fp->flag & FA_WRITE))
        return FR_DENIED;
    if (uint64_t(fp->fptr) + btw > 0xFFFFFFFFull)
        btw = 0xFFFFFFFFu - fp->fptr;
    uint32_t done = 0;
    uint32_t bpc = fs->csize * FF_SS;
    while (done < btw) {
        uint32_t clst;
        if ((r = writeCluster(fp, &clst)) != FR_OK) {
            fp->err = uint8_t(r);
            return r;
        }
        if (clst == 0)
            break; /* full */
        uint32_t inCluster = fp->fptr % bpc;
        uint32_t sect = clusterSector(fs, clst) + inCluster / FF_SS;
        uint32_t inSect = inCluster % FF_SS;
        uint32_t n;
        if (src == nullptr) {
            n = bpc - inCluster;
        } else if (inSect == 0 && btw - done >= FF_SS) {
            uint32_t sects = (btw - done) / FF_SS;
            uint32_t left = fs->csize - inCluster / FF_SS;
            if (sects > left)
                sects = left;
            if (fs->winsect >= sect && fs->winsect < sect + sects) {
                fs->wdirty = 0; /* overwritten below */
                fs->winsect = 0xFFFFFFFFu;
            }
            if (fat_disk_write(fs->pdrv, src + done, sect, sects) != 0) {
                fp->err = FR_DISK_ERR;
                return FR_DISK_ERR;
            }
            n = sects * FF_SS;
        } else {
            if ((r = moveWindow(fs, sect)) != FR_OK) {
                fp->err = uint8_t(r);
                return r;
            }
            n = FF_SS - inSect;
            if (n > btw - done)
                n = btw - done;
            memcpy(fs->win + inSect, src + done, n);
            fs->wdirty = 1;
        }
        if (n > btw - done)
            n = btw - done;
        done += n;
        fp->fptr += n;
        if (fp->fptr > fp->obj.objsize)
            fp->obj.objsize = fp->fptr;
        fp->flag |= 0x40;
    }
    if (bw != nullptr)
        *bw = done;
    return FR_OK;
}

} // namespace

/* ---- public calls ---- */

extern "C" FRESULT f_mount(FATFS *fs, const char *path, uint8_t opt)
{
    const char *p = path != nullptr ? path : "";
    int vol = driveOf(&p);
    if (vol >= FF_VOLUMES)
        return FR_INVALID_DRIVE;
    if (gVolumes[vol] != nullptr)
        gVolumes[vol]->fs_type = 0;
    gVolumes[vol] = fs;
    if (fs == nullptr)
        return FR_OK;
    fs->fs_type = 0;
    if (opt == 0)
        return FR_OK;
    return mountVolume(fs, vol);
}

extern "C" FRESULT f_unmount(const char *path) { return f_mount(nullptr, path, 0); }

extern "C" FRESULT f_open(FIL *fp, const char *path, uint8_t mode)
{
    if (fp == nullptr)
        return FR_INVALID_OBJECT;
    memset(fp, 0, sizeof(*fp));
    FATFS *fs;
    uint32_t dir;
    const char *leaf;
    size_t len;
    FRESULT r = locate(path, &fs, &dir, &leaf, &len);
    if (r != FR_OK)
        return r;
    if (len == 0 || dotName(leaf, len))
        return FR_INVALID_NAME;
    Found f;
    r = findIn(fs, dir, leaf, len, &f);
    if (r != FR_OK && r != FR_NO_FILE)
        return r;
    bool exists = r == FR_OK;
    uint32_t entSect = 0;
    uint16_t entOff = 0;
    if (exists) {
        if (mode & FA_CREATE_NEW)
            return FR_EXIST;
        if ((f.sfn[11] & AM_DIR) || ((mode & (FA_WRITE | FA_CREATE_ALWAYS)) && (f.sfn[11] & AM_RDO)))
            return FR_DENIED;
        FF_DIR d{};
        d.obj.fs = fs;
        d.obj.sclust = dir;
        if ((r = dirSeek(&d, f.index)) != FR_OK)
            return r;
        entSect = d.sect;
        entOff = uint16_t((f.index % (FF_SS / 32)) * 32);
        fp->obj.sclust = entryCluster(fs, f.sfn);
        fp->obj.objsize = ld32(f.sfn + 28);
        if (mode & FA_CREATE_ALWAYS) {
            /* entry first (size 0, no cluster), then the old chain freed */
            uint32_t old = fp->obj.sclust;
            if ((r = moveWindow(fs, entSect)) != FR_OK)
                return r;
            uint8_t *e = fs->win + entOff;
            setEntryCluster(fs, e, 0);
            st32(e + 28, 0);
            e[11] |= AM_ARC;
            fs->wdirty = 1;
            if ((r = syncWindow(fs)) != FR_OK)
                return r;
            if (old != 0 && (r = removeChain(fs, old, 0)) != FR_OK)
                return r;
            fp->obj.sclust = 0;
            fp->obj.objsize = 0;
            if ((r = syncFs(fs)) != FR_OK)
                return r;
        }
    } else {
        if (!(mode & (FA_CREATE_NEW | FA_CREATE_ALWAYS | FA_OPEN_ALWAYS)))
            return FR_NO_FILE;
        if ((r = addEntry(fs, dir, leaf, len, AM_ARC, 0, nullptr, &entSect, &entOff)) != FR_OK)
            return r;
        if ((r = syncFs(fs)) != FR_OK)
            return r;
    }
    fp->obj.fs = fs;
    fp->obj.id = fs->id;
    fp->flag = uint8_t(mode & (FA_READ | FA_WRITE));
    fp->dir_sect = entSect;
    fp->dir_off = entOff;
    if ((mode & FA_OPEN_APPEND) == FA_OPEN_APPEND)
        fp->fptr = fp->obj.objsize;
    return FR_OK;
}

extern "C" FRESULT f_read(FIL *fp, void *buff, uint32_t btr, uint32_t *br)
{
    FATFS *fs;
    FRESULT r = validFile(fp, &fs);
    if (br != nullptr)
        *br = 0;
    if (r != FR_OK)
        return r;
    if (fp->err)
        return FRESULT(fp->err);
    if (!(fp->flag & FA_READ))
        return FR_DENIED;
    auto *dst = static_cast<uint8_t *>(buff);
    uint32_t left = fp->obj.objsize > fp->fptr ? fp->obj.objsize - fp->fptr : 0;
    if (btr > left)
        btr = left;
    uint32_t done = 0, bpc = fs->csize * FF_SS;
    while (done < btr) {
        uint32_t clst;
        if ((r = seekCluster(fp, fp->fptr, &clst)) != FR_OK) {
            fp->err = uint8_t(r);
            return r;
        }
        uint32_t inCluster = fp->fptr % bpc;
        uint32_t sect = clusterSector(fs, clst) + inCluster / FF_SS;
        uint32_t inSect = inCluster % FF_SS;
        uint32_t n;
        if (inSect == 0 && btr - done >= FF_SS) {
            uint32_t sects = (btr - done) / FF_SS;
            uint32_t avail = fs->csize - inCluster / FF_SS;
            if (sects > avail)
                sects = avail;
            if ((r = syncWindow(fs)) != FR_OK)
                return r;
            if (fat_disk_read(fs->pdrv, dst + done, sect, sects) != 0) {
                fp->err = FR_DISK_ERR;
                return FR_DISK_ERR;
            }
            n = sects * FF_SS;
        } else {
            if ((r = moveWindow(fs, sect)) != FR_OK) {
                fp->err = uint8_t(r);
                return r;
            }
            n = FF_SS - inSect;
            if (n > btr - done)
                n = btr - done;
            memcpy(dst + done, fs->win + inSect, n);
        }
        done += n;
        fp->fptr += n;
    }
    if (br != nullptr)
        *br = done;
    return FR_OK;
}

extern "C" FRESULT f_write(FIL *fp, const void *buff, uint32_t btw, uint32_t *bw)
{
    if (buff == nullptr && btw != 0)
        return FR_INVALID_PARAMETER;
    return writeOrAlloc(fp, static_cast<const uint8_t *>(buff), btw, bw);
}

extern "C" FRESULT f_alloc_fat(FIL *fp, uint32_t btw)
{
    FATFS *fs;
    FRESULT r = validFile(fp, &fs);
    if (r != FR_OK)
        return r;
    /* whole clusters allocated and skipped, no data copied */
    uint32_t done = 0;
    while (done < btw) {
        uint32_t step = 0;
        uint32_t before = fp->fptr;
        if ((r = writeOrAlloc(fp, nullptr, 1, &step)) != FR_OK)
            return r;
        if (step == 0)
            break;
        uint32_t bpc = fs->csize * FF_SS;
        uint32_t toEnd = bpc - before % bpc;
        uint32_t adv = toEnd < btw - done ? toEnd : btw - done;
        fp->fptr = before + adv;
        if (fp->fptr > fp->obj.objsize)
            fp->obj.objsize = fp->fptr;
        done += adv;
    }
    return FR_OK;
}

extern "C" FRESULT f_sync(FIL *fp)
{
    FATFS *fs;
    FRESULT r = validFile(fp, &fs);
    if (r != FR_OK)
        return r;
    if (!(fp->flag & 0x40))
        return syncWindow(fs);
    /* data and the allocation table first, then the entry that points at them */
    if ((r = syncFs(fs)) != FR_OK)
        return r;
    if ((r = moveWindow(fs, fp->dir_sect)) != FR_OK)
        return r;
    uint8_t *e = fs->win + fp->dir_off;
    uint32_t now = fat_get_fattime();
    e[11] |= AM_ARC;
    setEntryCluster(fs, e, fp->obj.sclust);
    st32(e + 28, fp->obj.objsize);
    st16(e + 22, uint16_t(now));
    st16(e + 24, uint16_t(now >> 16));
    st16(e + 18, uint16_t(now >> 16));
    fs->wdirty = 1;
    fp->flag &= uint8_t(~0x40);
    return syncFs(fs);
}

extern "C" FRESULT f_close(FIL *fp)
{
    FRESULT r = f_sync(fp);
    if (r == FR_OK || r == FR_DISK_ERR || r == FR_INT_ERR)
        fp->obj.fs = nullptr;
    return r;
}

extern "C" FRESULT f_lseek(FIL *fp, uint32_t ofs)
{
    FATFS *fs;
    FRESULT r = validFile(fp, &fs);
    if (r != FR_OK)
        return r;
    if (fp->err)
        return FRESULT(fp->err);
    if (ofs > fp->obj.objsize && !(fp->flag & FA_WRITE))
        ofs = fp->obj.objsize;
    if (ofs <= fp->obj.objsize) {
        fp->fptr = ofs;
        return FR_OK;
    }
    /* beyond the end while writing: the file grows, its new part zeroed */
    fp->fptr = fp->obj.objsize;
    static const uint8_t kZeros[FF_SS] = {};
    while (fp->fptr < ofs) {
        uint32_t n = ofs - fp->fptr < FF_SS ? ofs - fp->fptr : FF_SS, w;
        if ((r = f_write(fp, kZeros, n, &w)) != FR_OK)
            return r;
        if (w != n)
            return FR_DENIED;
    }
    return FR_OK;
}

extern "C" FRESULT f_truncate(FIL *fp)
{
    FATFS *fs;
    FRESULT r = validFile(fp, &fs);
    if (r != FR_OK)
        return r;
    if (!(fp->flag & FA_WRITE))
        return FR_DENIED;
    if (fp->fptr >= fp->obj.objsize)
        return FR_OK;
    uint32_t bpc = fs->csize * FF_SS;
    if (fp->fptr == 0) {
        uint32_t old = fp->obj.sclust;
        fp->obj.sclust = 0;
        fp->clust = 0;
        fp->obj.objsize = 0;
        fp->flag |= 0x40;
        /* the entry stops pointing at the chain before the chain is freed */
        if ((r = f_sync(fp)) != FR_OK)
            return r;
        r = old != 0 ? removeChain(fs, old, 0) : FR_OK;
    } else {
        uint32_t last;
        if ((r = seekCluster(fp, fp->fptr - 1, &last)) != FR_OK)
            return r;
        uint32_t next = getFat(fs, last);
        if (next == 0xFFFFFFFFu)
            return FR_DISK_ERR;
        fp->obj.objsize = fp->fptr;
        fp->flag |= 0x40;
        if ((r = f_sync(fp)) != FR_OK)
            return r;
        r = !isEnd(fs, next) && next >= 2 ? removeChain(fs, next, last) : FR_OK;
        (void)bpc;
    }
    if (r == FR_OK)
        r = syncFs(fs);
    return r;
}

extern "C" FRESULT f_opendir(FF_DIR *dp, const char *path)
{
    if (dp == nullptr)
        return FR_INVALID_OBJECT;
    FATFS *fs;
    uint32_t dir;
    const char *leaf;
    size_t len;
    FRESULT r = locate(path, &fs, &dir, &leaf, &len);
    if (r != FR_OK)
        return r;
    uint32_t sclust = dir;
    if (len != 0 && !(len == 1 && leaf[0] == '.')) {
        Found f;
        r = findIn(fs, dir, leaf, len, &f);
        if (r != FR_OK)
            return r == FR_NO_FILE ? FR_NO_PATH : r;
        if (!(f.sfn[11] & AM_DIR))
            return FR_NO_PATH;
        sclust = entryCluster(fs, f.sfn);
        if (sclust == 0)
            sclust = rootCluster(fs);
    }
    memset(dp, 0, sizeof(*dp));
    dp->obj.fs = fs;
    dp->obj.id = fs->id;
    dp->obj.sclust = sclust;
    dp->obj.attr = AM_DIR;
    return dirSeek(dp, 0);
}

extern "C" FRESULT f_closedir(FF_DIR *dp)
{
    if (dp == nullptr || dp->obj.fs == nullptr)
        return FR_INVALID_OBJECT;
    dp->obj.fs = nullptr;
    return FR_OK;
}

extern "C" FRESULT f_readdir(FF_DIR *dp, FILINFO *fno)
{
    if (dp == nullptr || dp->obj.fs == nullptr || dp->obj.fs->fs_type == 0 || dp->obj.id != dp->obj.fs->id)
        return FR_INVALID_OBJECT;
    if (fno == nullptr)
        return dirSeek(dp, 0);
    fno->fname[0] = 0;
    if (dp->sect == 0)
        return FR_OK; /* ended */
    for (;;) {
        Found f;
        FRESULT r = readEntry(dp, &f);
        if (r == FR_NO_FILE) {
            dp->sect = 0;
            return FR_OK;
        }
        if (r != FR_OK)
            return r;
        r = dirNext(dp, false);
        if (r == FR_NO_FILE)
            dp->sect = 0;
        else if (r != FR_OK)
            return r;
        if (!dotName(f.name, strlen(f.name))) {
            fillInfo(f, fno);
            return FR_OK;
        }
        if (dp->sect == 0)
            return FR_OK;
    }
}

extern "C" FRESULT f_stat(const char *path, FILINFO *fno)
{
    FATFS *fs;
    uint32_t dir;
    const char *leaf;
    size_t len;
    FRESULT r = locate(path, &fs, &dir, &leaf, &len);
    if (r != FR_OK)
        return r;
    if (len == 0)
        return FR_INVALID_NAME; /* the root has no entry */
    Found f;
    if ((r = findIn(fs, dir, leaf, len, &f)) != FR_OK)
        return r;
    if (fno != nullptr)
        fillInfo(f, fno);
    return FR_OK;
}

extern "C" FRESULT f_mkdir(const char *path)
{
    FATFS *fs;
    uint32_t dir;
    const char *leaf;
    size_t len;
    FRESULT r = locate(path, &fs, &dir, &leaf, &len);
    if (r != FR_OK)
        return r;
    if (len == 0 || dotName(leaf, len))
        return FR_INVALID_NAME;
    Found f;
    r = findIn(fs, dir, leaf, len, &f);
    if (r == FR_OK)
        return FR_EXIST;
    if (r != FR_NO_FILE)
        return r;
    uint32_t c = createChain(fs, 0);
    if (c == 0)
        return FR_DENIED;
    if (c == 0xFFFFFFFFu)
        return FR_DISK_ERR;
    /* the new directory's cluster with "." and "..", then its entry */
    if ((r = zeroCluster(fs, c)) != FR_OK)
        return r;
    uint32_t now = fat_get_fattime();
    uint8_t *e = fs->win;
    memset(e, ' ', 11);
    e[0] = '.';
    e[11] = AM_DIR;
    st16(e + 14, uint16_t(now));
    st16(e + 16, uint16_t(now >> 16));
    st16(e + 22, uint16_t(now));
    st16(e + 24, uint16_t(now >> 16));
    setEntryCluster(fs, e, c);
    memcpy(e + 32, e, 32);
    e[33] = '.';
    setEntryCluster(fs, e + 32, dir == rootCluster(fs) ? 0 : dir);
    fs->wdirty = 1;
    uint32_t es;
    uint16_t eo;
    r = addEntry(fs, dir, leaf, len, AM_DIR, c, nullptr, &es, &eo);
    if (r != FR_OK) {
        removeChain(fs, c, 0);
        return r;
    }
    return syncFs(fs);
}

extern "C" FRESULT f_unlink(const char *path)
{
    FATFS *fs;
    uint32_t dir;
    const char *leaf;
    size_t len;
    FRESULT r = locate(path, &fs, &dir, &leaf, &len);
    if (r != FR_OK)
        return r;
    if (len == 0 || dotName(leaf, len))
        return FR_INVALID_NAME;
    Found f;
    if ((r = findIn(fs, dir, leaf, len, &f)) != FR_OK)
        return r;
    if (f.sfn[11] & AM_RDO)
        return FR_DENIED;
    uint32_t c = entryCluster(fs, f.sfn);
    if (f.sfn[11] & AM_DIR) {
        FF_DIR d{};
        d.obj.fs = fs;
        d.obj.sclust = c;
        if ((r = dirSeek(&d, 0)) != FR_OK)
            return r;
        for (;;) {
            Found child;
            r = readEntry(&d, &child);
            if (r == FR_NO_FILE)
                break;
            if (r != FR_OK)
                return r;
            if (!dotName(child.name, strlen(child.name)))
                return FR_DENIED; /* not empty */
            if ((r = dirNext(&d, false)) == FR_NO_FILE)
                break;
            if (r != FR_OK)
                return r;
        }
    }
    if ((r = removeEntry(fs, dir, f)) != FR_OK)
        return r;
    if ((r = syncWindow(fs)) != FR_OK)
        return r;
    if (c != 0 && (r = removeChain(fs, c, 0)) != FR_OK)
        return r;
    return syncFs(fs);
}

extern "C" FRESULT f_rename(const char *path_old, const char *path_new)
{
    FATFS *fs;
    FRESULT r = findVolume(&path_old, &fs);
    if (r != FR_OK)
        return r;
    driveOf(&path_new);
    uint32_t odir, ndir;
    const char *oleaf, *nleaf;
    size_t olen, nlen;
    if ((r = followPath(fs, path_old, &odir, &oleaf, &olen)) != FR_OK)
        return r;
    if (olen == 0 || dotName(oleaf, olen))
        return FR_INVALID_NAME;
    Found f;
    if ((r = findIn(fs, odir, oleaf, olen, &f)) != FR_OK)
        return r;
    if ((r = followPath(fs, path_new, &ndir, &nleaf, &nlen)) != FR_OK)
        return r;
    if (nlen == 0 || dotName(nleaf, nlen))
        return FR_INVALID_NAME;
    Found existing;
    r = findIn(fs, ndir, nleaf, nlen, &existing);
    if (r == FR_OK) {
        if (!(existing.index == f.index && ndir == odir))
            return FR_EXIST;
    } else if (r != FR_NO_FILE) {
        return r;
    }
    uint32_t c = entryCluster(fs, f.sfn);
    if ((f.sfn[11] & AM_DIR) && c != 0) {
        /* a directory may not move into itself or below it */
        for (uint32_t up = ndir; up != rootCluster(fs) && up != 0;) {
            if (up == c)
                return FR_INVALID_NAME;
            Found dd;
            if ((r = findIn(fs, up, "..", 2, &dd)) != FR_OK)
                return r;
            up = entryCluster(fs, dd.sfn);
        }
    }
    uint32_t es;
    uint16_t eo;
    /* the new entry first: a cut leaves two names for the file, never none */
    if ((r = addEntry(fs, ndir, nleaf, nlen, f.sfn[11], c, f.sfn, &es, &eo)) != FR_OK)
        return r;
    if ((r = syncWindow(fs)) != FR_OK)
        return r;
    /* addEntry only fills free entries: the old one is where it was */
    if ((r = removeEntry(fs, odir, f)) != FR_OK)
        return r;
    if ((f.sfn[11] & AM_DIR) && c != 0 && ndir != odir) {
        FF_DIR dd{};
        dd.obj.fs = fs;
        dd.obj.sclust = c;
        if ((r = dirSeek(&dd, 1)) != FR_OK || (r = moveWindow(fs, dd.sect)) != FR_OK)
            return r;
        setEntryCluster(fs, dirEntry(&dd), ndir == rootCluster(fs) ? 0 : ndir);
        fs->wdirty = 1;
    }
    return syncFs(fs);
}

extern "C" FRESULT f_getfree(const char *path, uint32_t *nclst, FATFS **fatfs)
{
    FATFS *fs;
    FRESULT r = findVolume(&path, &fs);
    if (r != FR_OK)
        return r;
    if (nclst != nullptr)
        *nclst = fs->free_clst;
    if (fatfs != nullptr)
        *fatfs = fs;
    return FR_OK;
}

extern "C" FRESULT f_create(FIL *fp, const char *path, uint8_t mode, uint32_t size)
{
    FRESULT r = f_open(fp, path, mode);
    if (r != FR_OK)
        return r;
    FRESULT a = f_alloc_fat(fp, size);
    FRESULT c = f_close(fp);
    return a != FR_OK ? a : c;
}
