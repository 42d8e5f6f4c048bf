/* Formatting a FAT volume over a whole drive (no partition table): the
 * layout other systems' tools expect of FAT12, FAT16 and FAT32. */
#include <string.h>

#include "fat_core.h"

namespace {

// Storing byte by byte gives little-endian fields on a CPU of either byte order and works at odd
// offsets such as buf + 11. Bits above the low 16 are dropped.
void st16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void st32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

// The cluster count alone decides the type, as FAT readers judge it: 4084 is FAT12, 4085 is FAT16
// and 65525 is FAT32.
int typeOfCount(uint32_t ncl) { return ncl < 4085 ? FS_FAT12 : ncl < 65525 ? FS_FAT16 : FS_FAT32; }

uint32_t fatBytes(int type, uint32_t entries)
{
    // FAT12 entries take 12 bits, so an odd count rounds up to a whole byte: 3 entries need (9 +
    // 1) / 2 = 5 bytes.
    return type == FS_FAT12 ? (entries * 3 + 1) / 2 : entries * (type == FS_FAT16 ? 2 : 4);
}

struct Layout {
    int type;
    uint32_t csize, rsv, fatsz, rootSects, nclst;
};

/* The layout of `type` with `csize` sectors a cluster, or false when the
 * cluster count would make it another type. */
bool plan(int type, uint32_t vol, uint32_t csize, uint32_t nfat, uint32_t nroot, uint32_t align, Layout *out)
{
    Layout l{};
    l.type = type;
    l.csize = csize;
    l.rsv = type == FS_FAT32 ? 32 : 1;
    l.rootSects = type == FS_FAT32 ? 0 : (nroot * 32 + FF_SS - 1) / FF_SS;
    l.fatsz = 1;
    // FAT size and cluster count depend on each other, so start at one FAT sector and grow until
    // it fits. With 512-byte sectors, 65536 sectors, 4 a cluster, two FATs and 512 root entries,
    // the first pass gives 16375 clusters needing 64 sectors; the second gives 16343, which still
    // need 64, and the loop ends.
    for (int i = 0; i < 32; i++) {
        uint32_t sys = l.rsv + nfat * l.fatsz + l.rootSects;
        if (sys >= vol)
            return false;
        uint32_t ncl = (vol - sys) / csize;
        uint32_t need = (fatBytes(type, ncl + 2) + FF_SS - 1) / FF_SS;
        if (need <= l.fatsz)
            break;
        l.fatsz = need;
    }
    /* data area aligned when that costs little */
    if (align > 1) {
        uint32_t sys = l.rsv + nfat * l.fatsz + l.rootSects;
        // The padding goes into the reserved area, in front of the FATs. In the example above the
        // system area is 161 sectors, so alignment to 4096 needs 3935 more; that is below 65536 /
        // 16 = 4096 and is accepted.
        uint32_t pad = (align - sys % align) % align;
        if (pad < vol / 16)
            l.rsv += pad;
    }
    uint32_t sys = l.rsv + nfat * l.fatsz + l.rootSects;
    if (sys >= vol)
        return false;
    l.nclst = (vol - sys) / csize;
    // Padding takes clusters away and may push the count into another type, so the type is judged
    // again on the final layout. The FAT must also hold two entries more than there are clusters,
    // because entries 0 and 1 are reserved.
    if (typeOfCount(l.nclst) != type || fatBytes(type, l.nclst + 2) > l.fatsz * FF_SS)
        return false;
    *out = l;
    return true;
}

// Returns sectors per cluster for a volume size in sectors. With 512-byte sectors the limits are
// 260 MB, 8 GB, 16 GB and 32 GB.
uint32_t defaultFat32Cluster(uint32_t vol)
{
    if (vol <= 532480u)
        return 1;
    if (vol <= 16777216u)
        return 8;
    if (vol <= 33554432u)
        return 16;
    if (vol <= 67108864u)
        return 32;
    return 64;
}

bool writeSame(uint8_t pdrv, const uint8_t *buf, uint32_t sect, uint32_t count)
{
    for (uint32_t n = 0; n < count; n++)
        if (fat_disk_write(pdrv, buf, sect + n, 1) != 0)
            return false;
    return true;
}

} // namespace

extern "C" FRESULT f_mkfs(const char *path, const MKFS_PARM *opt, void *work, uint32_t len)
{
    // One sector of work space is enough, because each structure is built in it and written before
    // the next one is started.
    if (work == nullptr || len < FF_SS || path == nullptr)
        return FR_INVALID_PARAMETER;
    int vol = 0;
    // A path without a digit and colon in front means volume 0. An empty path stops at the first
    // test, so path[1] is not read past its end.
    if (path[0] >= '0' && path[0] <= '9' && path[1] == ':')
        vol = path[0] - '0';
    if (vol >= FF_VOLUMES)
        return FR_INVALID_DRIVE;
    uint8_t pdrv = VolToPart[vol].pd;
    if (fat_disk_initialize(pdrv) & 1)
        return FR_NOT_READY;
    uint32_t sectors = 0, ss = 0;
    if (fat_disk_ioctl(pdrv, GET_SECTOR_COUNT, &sectors) != 0 || fat_disk_ioctl(pdrv, GET_SECTOR_SIZE, &ss) != 0)
        return FR_DISK_ERR;
    if (ss != FF_SS)
        return FR_MKFS_ABORTED;
    /* a partition of a partitioned drive is formatted in its place; partition
     * 1 of a drive without a partition table is the whole drive */
    uint32_t base = 0;
    auto *buf = static_cast<uint8_t *>(work);
    unsigned part = VolToPart[vol].pt;
    if (part != 0) {
        if (fat_disk_read(pdrv, buf, 0, 1) != 0)
            return FR_DISK_ERR;
        // A FAT boot sector ends in the same 55 AA signature as a partition table. The jump opcode
        // in its first byte tells the two apart.
        bool mbr = buf[510] == 0x55 && buf[511] == 0xAA && !(buf[0] == 0xEB || buf[0] == 0xE9);
        if (mbr && part <= 4) {
            // Table entries are 16 bytes each from offset 446, so partition 2 is at 462. Byte 4 is
            // the type, bytes 8 to 11 the first sector and 12 to 15 the length.
            const uint8_t *e = buf + 446 + 16 * (part - 1);
            base = uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 | uint32_t(e[11]) << 24;
            uint32_t size = uint32_t(e[12]) | uint32_t(e[13]) << 8 | uint32_t(e[14]) << 16 | uint32_t(e[15]) << 24;
            // The sum is taken in 64 bits, since a start near the 32-bit limit would otherwise
            // wrap and pass the check.
            if (e[4] == 0 || base == 0 || size == 0 || uint64_t(base) + size > sectors)
                return FR_MKFS_ABORTED;
            // From here on the volume is the partition: the layout is planned from its size, and
            // each write below adds base.
            sectors = size;
        } else if (part != 1) {
            return FR_MKFS_ABORTED;
        }
    }
    if (sectors < 128)
        return FR_MKFS_ABORTED;
    uint8_t fmt = opt != nullptr ? opt->fmt : FM_ANY;
    uint32_t nfat = opt != nullptr && opt->n_fat == 1 ? 1 : 2;
    uint32_t align = opt != nullptr && opt->align != 0 ? opt->align : 1;
    uint32_t nroot = opt != nullptr && opt->n_root != 0 ? opt->n_root : 512;
    // A root entry is 32 bytes, so 16 fill a 512-byte sector; 500 entries become 512.
    nroot = (nroot + 15) / 16 * 16;
    // Zero stands for no wish of the caller, and the cluster size is then chosen below.
    uint32_t au = opt != nullptr && opt->au_size >= FF_SS ? opt->au_size / FF_SS : 0;

    Layout l{};
    bool found = false;
    if ((fmt & FM_FAT32) && !(fmt & FM_FAT)) {
        uint32_t cs = au != 0 ? au : defaultFat32Cluster(sectors);
        // When padding spoils the type, the second try goes without alignment. A failed plan
        // leaves l untouched.
        found = plan(FS_FAT32, sectors, cs, nfat, 0, align, &l) || plan(FS_FAT32, sectors, cs, nfat, 0, 1, &l);
    } else if (fmt & FM_FAT) {
        // Takes the smallest cluster that yields a valid FAT16 or FAT12. A volume of 1000000
        // sectors fails with 1, 2, 4 and 8 sectors a cluster for having too many clusters, and
        // fits FAT16 with 16. A size asked for by the caller gets a single pass.
        for (uint32_t cs = au != 0 ? au : 1; cs <= 128 && !found; cs *= 2) {
            found = plan(FS_FAT16, sectors, cs, nfat, nroot, align, &l) || plan(FS_FAT16, sectors, cs, nfat, nroot, 1, &l) ||
                    plan(FS_FAT12, sectors, cs, nfat, nroot, align, &l) || plan(FS_FAT12, sectors, cs, nfat, nroot, 1, &l);
            if (au != 0)
                break;
        }
    }
    if (!found)
        return FR_MKFS_ABORTED;

    uint32_t stamp = fat_get_fattime();
    /* boot sector */
    memset(buf, 0, FF_SS);
    buf[0] = 0xEB;
    // The jump skips the fields: 0x58 + 2 leads to byte 90 and 0x3C + 2 to byte 62, which are
    // where ext + 26 ends up for each type.
    buf[1] = l.type == FS_FAT32 ? 0x58 : 0x3C;
    buf[2] = 0x90;
    memcpy(buf + 3, "MSDOS5.0", 8);
    st16(buf + 11, FF_SS);
    buf[13] = uint8_t(l.csize);
    st16(buf + 14, l.rsv);
    buf[16] = uint8_t(nfat);
    st16(buf + 17, l.type == FS_FAT32 ? 0 : nroot);
    // The field not used stays zero, which sends readers to the other: 65535 sectors fit the
    // 16-bit one, 65536 need the 32-bit one.
    if (sectors < 0x10000 && l.type != FS_FAT32)
        st16(buf + 19, sectors);
    else
        st32(buf + 32, sectors);
    buf[21] = 0xF8;
    st16(buf + 24, 63);
    st16(buf + 26, 255);
    st32(buf + 28, base); /* hidden sectors before the volume */
    uint8_t *ext = buf + 36;
    if (l.type == FS_FAT32) {
        st32(buf + 36, l.fatsz);
        st32(buf + 44, 2); /* root cluster */
        st16(buf + 48, 1); /* FSInfo */
        st16(buf + 50, 6); /* backup boot sector */
        ext = buf + 64;
    } else {
        st16(buf + 22, l.fatsz);
    }
    ext[0] = 0x80;
    ext[2] = 0x29;
    st32(ext + 3, stamp + sectors);
    memcpy(ext + 7, "NO NAME    ", 11);
    memcpy(ext + 18, l.type == FS_FAT32 ? "FAT32   " : l.type == FS_FAT16 ? "FAT16   " : "FAT12   ", 8);
    buf[510] = 0x55;
    buf[511] = 0xAA;
    // This is the first write; the errors returned above leave the drive as it was.
    if (fat_disk_write(pdrv, buf, base, 1) != 0)
        return FR_DISK_ERR;
    if (l.type == FS_FAT32) {
        // The backup must be written while buf still holds the boot sector, as the buffer is
        // reused for FSInfo next.
        if (fat_disk_write(pdrv, buf, base + 6, 1) != 0)
            return FR_DISK_ERR;
        memset(buf, 0, FF_SS);
        st32(buf, 0x41615252u);
        st32(buf + 484, 0x61417272u);
        st32(buf + 488, l.nclst - 1); /* the root directory takes one */
        st32(buf + 492, 2);
        buf[510] = 0x55;
        buf[511] = 0xAA;
        if (fat_disk_write(pdrv, buf, base + 1, 1) != 0 || fat_disk_write(pdrv, buf, base + 7, 1) != 0)
            return FR_DISK_ERR;
    }
    /* the rest of the reserved area, the FATs, the root directory: zero */
    memset(buf, 0, FF_SS);
    for (uint32_t s = 1; s < l.rsv; s++) {
        // These sectors were filled just above and must not be wiped; sector 0 is left out by the
        // loop's start.
        if (l.type == FS_FAT32 && (s == 1 || s == 6 || s == 7))
            continue;
        if (fat_disk_write(pdrv, buf, base + s, 1) != 0)
            return FR_DISK_ERR;
    }
    // A zero FAT entry means a free cluster, so entries left from an earlier volume would show up
    // as space in use.
    if (!writeSame(pdrv, buf, base + l.rsv, nfat * l.fatsz + l.rootSects))
        return FR_DISK_ERR;
    uint32_t dataStart = l.rsv + nfat * l.fatsz + l.rootSects;
    // The FAT32 root lies in cluster 2, the first of the data area. Stale bytes there would be
    // read as directory entries.
    if (l.type == FS_FAT32 && !writeSame(pdrv, buf, base + dataStart, l.csize))
        return FR_DISK_ERR;
    /* the first FAT sector: media and end marks (and the FAT32 root) */
    if (l.type == FS_FAT12) {
        // Three bytes hold the first two 12-bit entries, 0xFF8 and 0xFFF. The low byte repeats the
        // media byte 0xF8 of the boot sector.
        st32(buf, 0x00FFFFF8u);
    } else if (l.type == FS_FAT16) {
        st32(buf, 0xFFFFFFF8u);
    } else {
        st32(buf, 0x0FFFFFF8u);
        st32(buf + 4, 0x0FFFFFFFu);
        st32(buf + 8, 0x0FFFFFFFu);
    }
    for (uint32_t n = 0; n < nfat; n++)
        if (fat_disk_write(pdrv, buf, base + l.rsv + n * l.fatsz, 1) != 0)
            return FR_DISK_ERR;
    fat_disk_ioctl(pdrv, CTRL_SYNC, nullptr);
    return FR_OK;
}
