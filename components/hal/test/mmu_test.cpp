/* MMU tables, access changes and the memory-map checks. The descriptor
 * values below are written out by hand from the ARMv7-A short-descriptor
 * format (TEX/C/B without remap, access-flag model). */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "hal_chip.h"
#include "hal_mmu.h"
#include "osi_api.h"
#include "sim_harness.h"

namespace {

/* Section descriptors (without the base address). */
constexpr uint32_t kSecRomRx = 0x9c0e;   /* TEX 001 C B, AP[2] read-only, AF */
// Sections carry AP[1:0] in bits 10 and 11 and XN in bit 4: 0x0c00 allows reads and writes, 0x10
// forbids execution and 0x02 marks a section. TEX, C and B all being zero makes it strongly
// ordered.
constexpr uint32_t kSecDevice = 0x0c12;  /* strongly ordered, XN */
/* Small-page descriptors. */
constexpr uint32_t kPageRwx = 0x07e;     /* write-back read/write */
// Equals kPageRwx plus bit 9, AP[2], which takes the write permission away: 0x07e | 0x200 = 0x27e.
constexpr uint32_t kPageRx = 0x27e;      /* write-back read-only */
// TEX stays 001 while C and B are zero, which gives normal non-cacheable memory. With TEX 000, as
// in kPageDevice, the same C and B mean strongly ordered.
constexpr uint32_t kPageUncRwx = 0x072;  /* non-cacheable read/write */
constexpr uint32_t kPageUncR = 0x273;    /* non-cacheable read-only, XN */
constexpr uint32_t kPageDevice = 0x033;  /* strongly ordered read/write, XN */
constexpr uint32_t kPageDeviceR = 0x233; /* strongly ordered read-only, XN */

// First-level entry for a MiB mapped by pages: the address of its second-level table with type
// bits 01 and domain 0. The address goes in unmasked, so a table has to be 1 KiB aligned to give a
// valid entry.
uint32_t tableOf(const uint32_t *l2) { return uint32_t(uintptr_t(l2)) | 1; }

/* Every descriptor of the first and second levels. */
std::vector<uint32_t> snapshot()
{
    sim::HostAllocScope host;
    std::vector<uint32_t> all(gHalMmuTableL1, gHalMmuTableL1 + HAL_MMU_L1_ENTRIES);
    // The area size is in bytes and a descriptor takes four. The SRAM and external RAM tables have
    // to lie in this run after the ROM table, since the access test looks for changes to their
    // pages here.
    all.insert(all.end(), gHalMmuTableL2Rom, gHalMmuTableL2Rom + CONFIG_MMU_L2_AREA_SIZE / 4);
    return all;
}

// The positions come out in ascending order, which lets the access test pair them with its wantAt
// list by index.
std::vector<size_t> differences(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b)
{
    std::vector<size_t> at;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        if (a[i] != b[i])
            at.push_back(i);
    }
    return at;
}

// Samples entries on both sides of the borders in the map, so a range that is off by one page or
// one MiB shows up. A first-level index is the address divided by 1 MiB. In the external RAM
// table, page 16 * 256 - 65 = 4031 = 0xfbf belongs to 0x80fbf000, the last page before the
// uncached 256 KiB.
TEST(Mmu, CreateTableLaysOutTheMemoryMap)
{
    struct Entry {
        const char *what;
        uint32_t got;
        uint32_t want;
    };
    std::vector<Entry> entries;
    auto r = sim::runFirmware([&] {
        sim::HostAllocScope host;
        // The other tests use the tables that exist when the body starts; here the builder is run
        // directly so that the entries read next are its own output.
        halMmuCreateTable();
        const uint32_t *l1 = gHalMmuTableL1;
        const uint32_t *ext = gHalMmuTableL2ExtRam;
        entries = {
            {"first MiB as pages", l1[0], tableOf(gHalMmuTableL2Rom)},
            {"page 0 traps", gHalMmuTableL2Rom[0], 0},
            {"page 1 ROM", gHalMmuTableL2Rom[1], 0x00001000 | kPageRx},
            {"page 255 ROM", gHalMmuTableL2Rom[255], 0x000ff000 | kPageRx},
            {"ROM section 1", l1[1], 0x00100000 | kSecRomRx},
            {"ROM section 7", l1[7], 0x00700000 | kSecRomRx},
            {"SRAM MiB as pages", l1[8], tableOf(gHalMmuTableL2Sram)},
            {"SRAM first page", gHalMmuTableL2Sram[0], 0x00800000 | kPageRwx},
            {"SRAM page 127", gHalMmuTableL2Sram[127], 0x0087f000 | kPageRwx},
            {"device above SRAM", gHalMmuTableL2Sram[128], 0x00880000 | kPageDevice},
            {"device page 255", gHalMmuTableL2Sram[255], 0x008ff000 | kPageDevice},
            {"peripherals first", l1[9], 0x00900000 | kSecDevice},
            {"peripherals last", l1[0x5ff], 0x5ff00000 | kSecDevice},
            {"flash first", l1[0x600], 0x60000000 | kSecRomRx},
            {"flash last", l1[0x7ff], 0x7ff00000 | kSecRomRx},
            {"external RAM MiB 0", l1[0x800], tableOf(ext)},
            {"external RAM MiB 15", l1[0x80f], tableOf(ext + 15 * 256)},
            {"external RAM page 0", ext[0], 0x80000000 | kPageRwx},
            {"last cached page", ext[16 * 256 - 65], 0x80fbf000 | kPageRwx},
            {"last 256 KiB uncached", ext[16 * 256 - 64], 0x80fc0000 | kPageUncRwx},
            {"last page", ext[16 * 256 - 1], 0x80fff000 | kPageUncRwx},
            {"beyond RAM faults", l1[0x810], 0},
            {"top faults", l1[0xfff], 0},
        };
    });
    EXPECT_TRUE(r.finished);
    // If the run stopped before the list was filled, the loop below would have nothing to compare.
    ASSERT_FALSE(entries.empty());
    for (const Entry &e : entries)
        EXPECT_EQ(e.got, e.want) << e.what;
}

// Both table levels are captured around each call, so a stray change anywhere in them breaks the
// expected count. The cases share one firmware run and their changes add up: a new case must give
// its pages a value they don't already have, or no difference is seen.
TEST(Mmu, SetAccessChangesExactlyThePagesTouched)
{
    struct Case {
        uint32_t start, size, access;
        std::vector<uint32_t> wantAt; /* page addresses expected to change, in order */
        uint32_t wantAttr;
    };
    // Ranges are widened to whole pages: start 0x80001fff with size 2 ends at byte 0x80002000 and
    // so touches two pages. The 64 KiB case ends exactly at the top of RAM and must change 16
    // pages and nothing beyond. Size 0 changes nothing.
    const std::vector<Case> cases = {
        {0x80001000, 1, HAL_MMU_ACCESS_UNCACHE_R, {0x80001000}, kPageUncR},
        {0x80001fff, 2, HAL_MMU_ACCESS_UNCACHE_RWX, {0x80001000, 0x80002000}, kPageUncRwx},
        {0x80ff0000, 0x10000, HAL_MMU_ACCESS_DEVICE_R,
         {0x80ff0000, 0x80ff1000, 0x80ff2000, 0x80ff3000, 0x80ff4000, 0x80ff5000, 0x80ff6000, 0x80ff7000, 0x80ff8000,
          0x80ff9000, 0x80ffa000, 0x80ffb000, 0x80ffc000, 0x80ffd000, 0x80ffe000, 0x80fff000},
         kPageDeviceR},
        {0x00802000, 0x1000, HAL_MMU_ACCESS_UNCACHE_R, {0x00802000}, kPageUncR},
        {0x80004000, 0x1000, 9, {0x80004000}, 0}, /* above 7: faults */
        {0x80005000, 0, HAL_MMU_ACCESS_UNCACHE_R, {}, 0},
    };
    std::vector<std::vector<size_t>> changed;
    std::vector<std::vector<uint32_t>> values;
    auto r = sim::runFirmware([&] {
        sim::HostAllocScope host;
        for (const Case &c : cases) {
            std::vector<uint32_t> before = snapshot();
            halMmuSetAccess(c.start, c.size, c.access);
            std::vector<uint32_t> after = snapshot();
            changed.push_back(differences(before, after));
            std::vector<uint32_t> v;
            // Values are picked up before the next case runs, because page 0x80001000 is changed
            // by the first two cases.
            for (size_t i : changed.back())
                v.push_back(after[i]);
            values.push_back(v);
        }
    });
    EXPECT_TRUE(r.finished);
    ASSERT_EQ(changed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        ASSERT_EQ(changed[i].size(), cases[i].wantAt.size()) << "case " << i;
        for (size_t k = 0; k < changed[i].size(); k++) {
            // A page that faults has a descriptor of zero, without its address. Otherwise the
            // address and attributes are combined, as in 0x80001000 | 0x273 = 0x80001273.
            uint32_t want = cases[i].wantAttr == 0 && cases[i].access > 7 ? 0 : cases[i].wantAt[k] | cases[i].wantAttr;
            EXPECT_EQ(values[i][k], want) << "case " << i << " page " << k;
        }
    }
}

// Here the first-level entries change directly, one per MiB: 0x200000 bytes from 0x60000000 cover
// indexes 0x600 and 0x601, and 0x602 must keep its start-up value.
TEST(Mmu, SetAccessOutsideRamWorksOnAlignedSections)
{
    uint32_t sec600 = 0, sec601 = 0, sec602 = 0, faulted = 1;
    auto r = sim::runFirmware([&] {
        halMmuSetAccess(0x60000000, 0x200000, HAL_MMU_ACCESS_DEVICE_R);
        sec600 = gHalMmuTableL1[0x600];
        sec601 = gHalMmuTableL1[0x601];
        sec602 = gHalMmuTableL1[0x602];
        // 8 is the lowest access value above 7, so it removes the mapping of a section just as 9
        // does for a page.
        halMmuSetAccess(0x70000000, 0x100000, 8);
        faulted = gHalMmuTableL1[0x700];
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(sec600, 0x60000000 | kSecDevice); /* kind 7 sections are read/write */
    EXPECT_EQ(sec601, 0x60100000 | kSecDevice);
    EXPECT_EQ(sec602, 0x60200000 | kSecRomRx);
    EXPECT_EQ(faulted, 0u);
}

TEST(Mmu, AnUnalignedSectionChangeIsFatal)
{
    struct Case {
        uint32_t start, size;
    };
    // The first case has an aligned start but only a 4 KiB size; the second has a full MiB
    // starting 0x80000 into a section. Each gets its own firmware run, since a panic ends the run.
    for (Case c : {Case{0x60000000, 0x1000}, Case{0x60080000, 0x100000}}) {
        auto r = sim::runFirmware([c] { halMmuSetAccess(c.start, c.size, HAL_MMU_ACCESS_CACHE_RX); });
        EXPECT_TRUE(r.panicked) << std::hex << c.start << " " << c.size;
    }
}

TEST(Mmu, NullProtectionTogglesPageZero)
{
    // Both start with the opposite of the expected state, so a body that never ran can't pass.
    uint32_t open = 0, closed = 1;
    auto r = sim::runFirmware([&] {
        halMmuSetNullProtection(false);
        open = gHalMmuTableL2Rom[0];
        halMmuSetNullProtection(true);
        closed = gHalMmuTableL2Rom[0];
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(open, kPageRx);
    EXPECT_EQ(closed, 0u);
}

TEST(MemoryMap, HardwareRanges)
{
    struct Case {
        uint32_t address, size;
        bool valid;
    };
    // The end of a range counts, not just its start: 0x80fffffc with size 8 would reach
    // 0x81000004, past RAM, while size 4 ends exactly at the border. 0xfffffffc + 8 wraps round to
    // 4 in 32 bits and must still be refused. An empty range at a mapped address is valid.
    const Case cases[] = {
        {0x00000800, 4, false}, {0x00001000, 4, true},  {0x80fffffc, 8, false}, {0x80fffffc, 4, true},
        {0x0ffffffc, 8, false}, /* crosses two rows */
        {0x30000000, 4, false}, {0x5fffffff, 1, true},  {0x81000000, 4, false}, {0x00001000, 0, true},
        {0xfffffffc, 8, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(halHwMapValid(c.address, c.size), c.valid) << std::hex << c.address << " " << c.size;
}

TEST(MemoryMap, RamAddresses)
{
    struct Case {
        uint32_t address;
        bool ram;
    };
    // ISRAM ends the internal RAM at 0x0083ffff, although the page table maps cached pages up to
    // 0x0087ffff. A cached mapping is therefore no proof that ISRAM accepts the address.
    const Case cases[] = {{0x00800000, true},  {0x0083ffff, true},  {0x00840000, false}, {0x007fffff, false},
                          {0x80000000, true},  {0x80ffffff, true},  {0x81000000, false}, {0x60000000, false}};
    for (const Case &c : cases)
        EXPECT_EQ(ISRAM(c.address), c.ram) << std::hex << c.address;
}

} // namespace
