// The built-in partition table, its validation and the walk over its records.

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('F', 'S', 'M', ' ')

#include "fs_mount.h"

#include <array>
#include <bit>
#include <string.h>

#include "calclib.h"
#include "osi_trace.h"

namespace {

// CRC-32 (ISO-HDLC, reflected 0x04C11DB7, as crc32Calc), usable at compile
// time so the built-in table carries its checksum as a constant.
constexpr uint32_t crc32Of(const unsigned char *p, size_t len)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        // One round per bit, lowest first. The mask 0 - (crc & 1) is 0xFFFFFFFF when the outgoing
        // bit is 1 and 0 otherwise, so the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The array type takes exactly four characters and the terminator; a name of another length does
// not compile.
constexpr uint32_t tag(const char (&s)[5]) { return OSI_MAKE_TAG(s[0], s[1], s[2], s[3]); }

constexpr descFbdev_t fbd2(const char (&name)[5], uint32_t offset, uint32_t size, uint32_t eb, uint32_t pb,
                           uint32_t flags)
{
    return descFbdev_t{DESC_TYPE_FBD2, tag("SFL1"), tag(name), offset, size, eb, pb, flags};
}

template <size_t N>
constexpr descSffs_t sffs(const char (&device)[5], const char (&mount)[N], uint32_t reserve, uint32_t flags)
{
    // N counts the terminating NUL, so a prefix that passes is stored terminated.
    static_assert(N <= DESC_MOUNT_LEN, "mount prefix fits the record");
    // Zeroing the whole record first pads the mount field with NULs, which also makes the table's
    // checksum reproducible.
    descSffs_t r{};
    r.type = DESC_TYPE_SFFS;
    r.device = tag(device);
    for (size_t i = 0; i < N; ++i)
        r.mount[i] = mount[i];
    r.reserve_block = reserve;
    r.flags = flags;
    return r;
}

struct PartTable {
    descHeader_t header;
    descFbdev_t fbdev[7];
    descSffs_t sffs[3];
};
// 16 bytes of header, 7 device records of 32 and 3 file system records of 80 make 16 + 224 + 240 =
// 480.
static_assert(sizeof(PartTable) == 480, "the built-in table is 480 bytes");

constexpr PartTable buildPartTable()
{
    PartTable t{
        {DESC_MAGIC_PRTI, 0, sizeof(PartTable), DESC_VERSION},
        {
            fbd2("FSYS", 0x340000, 0x180000, 0x8000, 0x200, 0),
            fbd2("SECD", 0x4C0000, 0x10000, 0x1000, 0x200, 0),
            fbd2("PY_C", 0x4D0000, 0x10000, 0x1000, 0x200, 0),
            fbd2("PY_U", 0x4E0000, 0x60000, 0x1000, 0x200, 0),
            fbd2("PY_B", 0x540000, 0x20000, 0x1000, 0x200, 0),
            fbd2("FMOD", 0x560000, 0x280000, 0x10000, 0x200, 0),
            fbd2("FFAC", 0x7E0000, 0x20000, 0x1000, 0x100, DESC_FLAG_BOOTLOADER_IGNORE),
        },
        {
            sffs("FSYS", "/", 128, 0),
            sffs("FMOD", "/modem", 0, DESC_FLAG_APP_RO),
            sffs("FFAC", "/factory", 0, DESC_FLAG_BOOTLOADER_RO | DESC_FLAG_APP_RO | DESC_FLAG_BOOTLOADER_IGNORE),
        },
    };
    // A constant expression may not use reinterpret_cast, so the table is copied into a byte array
    // instead.
    auto bytes = std::bit_cast<std::array<unsigned char, sizeof(PartTable)>>(t);
    // The sum starts at byte 8, after the magic and the checksum itself, and covers size, version
    // and the records. fsPartInfoIsValid must use the same range.
    t.header.crc = crc32Of(bytes.data() + 8, sizeof(PartTable) - 8);
    return t;
}

constexpr PartTable gPartInfo = buildPartTable();

// Records carry no length of their own, so the type alone decides the step. 0 marks an unknown
// type, which the walk cannot skip.
uint32_t recordSize(uint32_t type)
{
    switch (type) {
    case DESC_TYPE_FBD2:
        return sizeof(descFbdev_t);
    case DESC_TYPE_BPRT:
        return sizeof(descSubpart_t);
    case DESC_TYPE_SFFS:
        return sizeof(descSffs_t);
    default:
        return 0;
    }
}

} // namespace

const descHeader_t *zorv_fs_part_info_init(void) { return &gPartInfo.header; }

bool fsPartInfoIsValid(const descHeader_t *info, uint32_t avail)
{
    // The available length is tested before any field is read.
    if (info == nullptr || avail < sizeof(descHeader_t)) {
        OSI_LOGE("part info: no table");
        return false;
    }
    if (info->magic != DESC_MAGIC_PRTI || info->version != DESC_VERSION) {
        OSI_LOGE("part info: bad magic 0x%08x or version 0x%x", (unsigned)info->magic, (unsigned)info->version);
        return false;
    }
    // The size must be bounded before the checksum: it sets how many bytes are read, and below 8
    // the subtraction there would wrap around.
    if (info->size < sizeof(descHeader_t) || info->size > DESC_SIZE_MAX || info->size > avail) {
        OSI_LOGE("part info: bad size %u (%u available)", (unsigned)info->size, (unsigned)avail);
        return false;
    }
    auto *bytes = reinterpret_cast<const unsigned char *>(info);
    uint32_t crc = crc32Calc(bytes + 8, info->size - 8);
    if (crc != info->crc) {
        OSI_LOGE("part info: crc 0x%08x, expected 0x%08x", (unsigned)crc, (unsigned)info->crc);
        return false;
    }
    return true;
}

// Checks the record bounds but not the header or checksum, so the caller runs fsPartInfoIsValid
// first. False means a malformed record or a visitor that stopped; records visited before that are
// not undone.
bool fsPartInfoWalk(const descHeader_t *info, fsPartVisitor_t visit, void *ctx)
{
    auto *bytes = reinterpret_cast<const unsigned char *>(info);
    uint32_t pos = sizeof(descHeader_t);
    // A table of only a header ends here at once and counts as success without a visit.
    while (pos < info->size) {
        uint32_t type;
        if (info->size - pos < sizeof(type)) {
            OSI_LOGE("part info: record at %u runs past the table", (unsigned)pos);
            return false;
        }
        // Copying the word assumes no alignment of the record.
        memcpy(&type, bytes + pos, sizeof(type));
        uint32_t size = recordSize(type);
        if (size == 0) {
            OSI_LOGE("part info: unknown record type %.4s at %u", reinterpret_cast<const char *>(&type), (unsigned)pos);
            return false;
        }
        // The visitor gets only whole records. With a size of 472 the last file system record
        // starts at 400 and has 72 of its 80 bytes, so it is refused.
        if (info->size - pos < size) {
            OSI_LOGE("part info: record %.4s at %u runs past the table", reinterpret_cast<const char *>(&type),
                     (unsigned)pos);
            return false;
        }
        if (!visit(type, bytes + pos, ctx))
            return false;
        pos += size;
    }
    return true;
}
