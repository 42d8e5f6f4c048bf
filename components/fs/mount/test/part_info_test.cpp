// The built-in partition table and the checks on tables: good, damaged and
// truncated ones.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs_mount.h"
#include "sim_harness.h"

namespace {

// Checks the built-in partition table against a written-out copy of its contents, then feeds
// altered tables to the validation and the walk. Each altered case starts from a fresh copy of the
// built-in table. Cases aimed at a check other than the checksum recompute it with reseal where
// the change lies under it, so that only the intended check can refuse the table. Results go into
// static variables inside a firmware run and are compared after it.
constexpr uint32_t kTableSize = 480;
// Aligned to 4 because the bytes are later read through header and record pointers.
alignas(4) unsigned char gBuiltIn[kTableSize];

// A test's own CRC-32, checked against Python's zlib on the built-in table.
uint32_t crc32(const unsigned char *p, size_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    while (n--) {
        crc ^= *p++;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Python's zlib.crc32 over bytes 8.. of a table: the independent oracle.
uint32_t pythonCrcFrom8(const unsigned char *p, size_t n)
{
    // A writable array, since mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/part_info_XXXXXX";
    int fd = mkstemp(path);
    // 0 stands for any failure in this function; the comparison with the table's checksum then
    // fails instead of passing unnoticed.
    if (fd < 0 || write(fd, p, n) != (ssize_t)n)
        return 0;
    close(fd);
    // The file holds the whole table; the script itself drops the first 8 bytes before summing.
    std::string cmd = std::string("/usr/bin/python3 -c 'import sys,zlib; print(zlib.crc32(open(sys.argv[1],\"rb\").read()[8:]))' ") + path;
    FILE *f = popen(cmd.c_str(), "r");
    unsigned long value = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lu", &value) != 1)
            value = 0;
        pclose(f);
    }
    unlink(path);
    return (uint32_t)value;
}

// The tag's bytes in memory are its characters in order, without a terminator, so the length 4 is
// given explicitly.
std::string name4(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// One flat form for the three record types, so that a walk can be compared with a plain list.
struct Seen {
    uint32_t type;
    std::string name;   // FBD2/BPRT name, or the SFFS mount
    std::string device; // FBD2 flash, or the parent / SFFS device
    uint32_t a, b;      // offset and size / count / reserve
    uint32_t flags;
};

bool collect(uint32_t type, const void *record, void *ctx)
{
    auto *out = static_cast<std::vector<Seen> *>(ctx);
    // The last branch needs no test of its own: the walk passes on only FBD2, SFFS and BPRT
    // records and stops at others.
    if (type == DESC_TYPE_FBD2) {
        auto *r = static_cast<const descFbdev_t *>(record);
        out->push_back({type, name4(r->name), name4(r->flash), r->offset, r->size, r->flags});
    } else if (type == DESC_TYPE_SFFS) {
        auto *r = static_cast<const descSffs_t *>(record);
        // The length is bounded because a mount that fills the field has no terminator.
        out->push_back({type, std::string(r->mount, strnlen(r->mount, DESC_MOUNT_LEN)), name4(r->device), 0,
                        r->reserve_block, r->flags});
    } else {
        auto *r = static_cast<const descSubpart_t *>(record);
        out->push_back({type, name4(r->name), name4(r->device), r->offset, r->count, r->flags});
    }
    return true;
}

// Uses the size in the header, so a test that changes the size must do so before calling this. The
// size must be at least 8 or the length would wrap around.
void reseal(unsigned char *table)
{
    auto *h = reinterpret_cast<descHeader_t *>(table);
    h->crc = crc32(table + 8, h->size - 8);
}

TEST(PartInfo, BuiltInTableIsTheDocumentedOne)
{
    static bool valid;
    static std::vector<Seen> *seen;
    auto r = sim::runFirmware([] {
        const descHeader_t *info = zorv_fs_part_info_init();
        memcpy(gBuiltIn, info, kTableSize);
        valid = fsPartInfoIsValid(info, kTableSize);
        // The vector is filled inside the run but read and deleted after it, so it is allocated in
        // a host scope.
        sim::HostAllocScope host;
        seen = new std::vector<Seen>;
        fsPartInfoWalk(info, collect, seen);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(valid);
    auto *h = reinterpret_cast<const descHeader_t *>(gBuiltIn);
    // Lowest byte first, 0x49545250 is 50 52 54 49, the characters PRTI that the next check
    // compares.
    EXPECT_EQ(h->magic, 0x49545250u);
    EXPECT_EQ(memcmp(gBuiltIn, "PRTI", 4), 0);
    EXPECT_EQ(h->size, kTableSize);
    EXPECT_EQ(h->version, 0x100u);
    // The stored value was computed at compile time; it has to match both zlib and this file's own
    // function.
    EXPECT_EQ(h->crc, pythonCrcFrom8(gBuiltIn, kTableSize));
    EXPECT_EQ(h->crc, crc32(gBuiltIn + 8, kTableSize - 8));

    // The order matters too, as the walk follows the table. Flag 4 is the bootloader's ignore
    // flag, 2 is read-only for the application, and 7 is both plus read-only for the bootloader.
    const Seen expected[] = {
        {DESC_TYPE_FBD2, "FSYS", "SFL1", 0x340000, 0x180000, 0},
        {DESC_TYPE_FBD2, "SECD", "SFL1", 0x4C0000, 0x10000, 0},
        {DESC_TYPE_FBD2, "PY_C", "SFL1", 0x4D0000, 0x10000, 0},
        {DESC_TYPE_FBD2, "PY_U", "SFL1", 0x4E0000, 0x60000, 0},
        {DESC_TYPE_FBD2, "PY_B", "SFL1", 0x540000, 0x20000, 0},
        {DESC_TYPE_FBD2, "FMOD", "SFL1", 0x560000, 0x280000, 0},
        {DESC_TYPE_FBD2, "FFAC", "SFL1", 0x7E0000, 0x20000, 4},
        {DESC_TYPE_SFFS, "/", "FSYS", 0, 128, 0},
        {DESC_TYPE_SFFS, "/modem", "FMOD", 0, 0, 2},
        {DESC_TYPE_SFFS, "/factory", "FFAC", 0, 0, 7},
    };
    // Fatal, because the loop below indexes both lists by the same counter.
    ASSERT_EQ(seen->size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Seen &s = (*seen)[i], &e = expected[i];
        EXPECT_EQ(s.type, e.type) << i;
        EXPECT_EQ(s.name, e.name) << i;
        EXPECT_EQ(s.device, e.device) << i;
        EXPECT_EQ(s.a, e.a) << i;
        EXPECT_EQ(s.b, e.b) << i;
        EXPECT_EQ(s.flags, e.flags) << i;
    }
    // Erase and page sizes of the FBD2 records.
    const uint32_t eb[] = {0x8000, 0x1000, 0x1000, 0x1000, 0x1000, 0x10000, 0x1000};
    const uint32_t pb[] = {0x200, 0x200, 0x200, 0x200, 0x200, 0x200, 0x100};
    for (int i = 0; i < 7; ++i) {
        // Device records follow the 16-byte header at steps of 32, so the seventh starts at 16 +
        // 32 * 6 = 208.
        auto *rec = reinterpret_cast<const descFbdev_t *>(gBuiltIn + 16 + 32 * i);
        EXPECT_EQ(rec->eb_size, eb[i]) << i;
        EXPECT_EQ(rec->pb_size, pb[i]) << i;
    }
    delete seen;
}

TEST(PartInfo, DamagedTablesAreRefused)
{
    static bool results[16];
    static int count;
    auto r = sim::runFirmware([] {
        alignas(4) static unsigned char t[kTableSize + 64];
        auto *h = reinterpret_cast<descHeader_t *>(t);
        // Undoes the previous case, including its changes to the header; the bytes behind the
        // table become zero again.
        auto fresh = [&] {
            memset(t, 0, sizeof(t));
            memcpy(t, zorv_fs_part_info_init(), kTableSize);
        };
        count = 0;
        fresh();
        results[count++] = fsPartInfoIsValid(h, kTableSize);     // 0: good
        results[count++] = fsPartInfoIsValid(h, kTableSize - 1); // 1: truncated buffer
        // The checksum does not cover the magic, so it stays correct and only the magic check can
        // refuse this.
        h->magic ^= 1;
        results[count++] = fsPartInfoIsValid(h, kTableSize); // 2: magic
        fresh();
        h->version = 0x101;
        // The version lies under the checksum. Without a new one the case could pass for the wrong
        // reason.
        reseal(t);
        results[count++] = fsPartInfoIsValid(h, kTableSize); // 3: version
        fresh();
        t[100] ^= 0x40;
        results[count++] = fsPartInfoIsValid(h, kTableSize); // 4: damaged record, old CRC
        fresh();
        h->size = 65537;
        // The huge available length keeps that limit out of play, so only the upper limit on the
        // size refuses the table. It must do so before the checksum reads past the buffer.
        results[count++] = fsPartInfoIsValid(h, 0x7fffffff); // 5: above 65536
        fresh();
        h->size = 8;
        results[count++] = fsPartInfoIsValid(h, kTableSize); // 6: smaller than its header
        results[count++] = fsPartInfoIsValid(nullptr, kTableSize); // 7
        // Fewer bytes than a header are offered, so the refusal must come before any field counts.
        results[count++] = fsPartInfoIsValid(h, 4);                // 8: not even a header
        fresh();
        // The smallest size allowed: the checksum then covers just the size and version words.
        h->size = 16;
        reseal(t);
        results[count++] = fsPartInfoIsValid(h, kTableSize); // 9: header only: valid, empty
    });
    ASSERT_TRUE(r.finished);
    const bool expected[] = {true, false, false, false, false, false, false, false, false, true};
    ASSERT_EQ(count, (int)std::size(expected));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(results[i], expected[i]) << "case " << i;
}

// Apart from the early stop by the visitor, the tables have a correct checksum, so
// fsPartInfoIsValid accepts them and the walk alone has to find the bad record.
TEST(PartInfo, WalkStopsAtTruncatedOrUnknownRecords)
{
    static bool ok[8];
    static int visits[8];
    auto r = sim::runFirmware([] {
        alignas(4) static unsigned char t[kTableSize + 64];
        auto *h = reinterpret_cast<descHeader_t *>(t);
        auto counter = [](uint32_t, const void *, void *ctx) {
            ++*static_cast<int *>(ctx);
            return true;
        };
        // Returns true for the first record and false for the second, so the count ends at 2 if
        // the walk obeys.
        auto refuseSecond = [](uint32_t, const void *, void *ctx) { return ++*static_cast<int *>(ctx) < 2; };

        memcpy(t, zorv_fs_part_info_init(), kTableSize);
        h->size = kTableSize - 8; // the last SFFS record runs past the end
        reseal(t);
        bool valid0 = fsPartInfoIsValid(h, kTableSize);
        // The walk runs only if the table was valid; a refused table would leave the count at 0
        // and fail the check on visits.
        ok[0] = valid0 && fsPartInfoWalk(h, counter, &visits[0]);

        memcpy(t, zorv_fs_part_info_init(), kTableSize);
        // The third record starts at 16 + 32 * 2 = 80, and its type is its first word.
        memcpy(t + 16 + 32 * 2, "XXXX", 4); // third record: unknown type
        reseal(t);
        ok[1] = fsPartInfoIsValid(h, kTableSize) && fsPartInfoWalk(h, counter, &visits[1]);

        memcpy(t, zorv_fs_part_info_init(), kTableSize);
        ok[2] = fsPartInfoWalk(h, refuseSecond, &visits[2]);

        // A window record between the others is walked with its own size.
        memcpy(t, zorv_fs_part_info_init(), 16 + 32);
        descSubpart_t sub = {DESC_TYPE_BPRT, OSI_MAKE_TAG('F', 'S', 'Y', 'S'), OSI_MAKE_TAG('S', 'U', 'B', '1'), 8, 16, 0};
        // 48 is the end of the header and one device record, 16 + 32. The window record is 24
        // bytes long, so the table ends at 72.
        memcpy(t + 48, &sub, sizeof(sub));
        memcpy(t + 48 + 24, zorv_fs_part_info_init(), 0); // nothing after it
        h->size = 48 + 24;
        reseal(t);
        ok[3] = fsPartInfoIsValid(h, kTableSize) && fsPartInfoWalk(h, counter, &visits[3]);

        // Two bytes after the last record: not even a type word.
        memcpy(t, zorv_fs_part_info_init(), kTableSize);
        // After the record at 16 the position is 48 and the size 50, which leaves 2 bytes where a
        // type needs 4.
        h->size = 16 + 32 + 2;
        reseal(t);
        ok[4] = fsPartInfoIsValid(h, kTableSize) && fsPartInfoWalk(h, counter, &visits[4]);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(ok[0]);
    EXPECT_EQ(visits[0], 9); // the nine whole records before it
    EXPECT_FALSE(ok[1]);
    // The two records before the unknown one are still visited, as the walk does not check ahead.
    EXPECT_EQ(visits[1], 2);
    EXPECT_FALSE(ok[2]);
    // The refused record counts as a visit, because the visitor had already been called for it.
    EXPECT_EQ(visits[2], 2);
    EXPECT_TRUE(ok[3]);
    EXPECT_EQ(visits[3], 2);
    EXPECT_FALSE(ok[4]);
    EXPECT_EQ(visits[4], 1);
}

} // namespace
