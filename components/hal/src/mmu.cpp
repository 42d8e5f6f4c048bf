/* MMU translation tables, access changes and the valid hardware ranges. */
#include "hal_mmu.h"

#include "hal_cache.h"
#include "osi_panic.h"

// Builds the ARMv7-A translation tables, changes the access of mapped ranges and answers range
// queries. halMmuCreateTable maps most of the space as 1 MiB sections, and the first MiB, the SRAM
// area and external RAM as 4 KiB pages; halMmuSetAccess and halMmuSetNullProtection later edit
// entries of the same tables. An access kind is an index into kKinds, from which section and page
// attributes are computed. Changes keep one order: write the descriptor, clean it from the data
// cache, then invalidate the TLB. halHwMapValid consults the fixed gHwMap ranges, not the tables.
extern "C" const halHwMapRange_t gHwMap[8] = {
    {0x00001000, 0x0fffffff}, {0x10000000, 0x1fffffff}, {0x20000000, 0x2fffffff}, {0x40000000, 0x4fffffff},
    {0x50000000, 0x5fffffff}, {0x60000000, 0x6fffffff}, {0x70000000, 0x7fffffff}, {0x80000000, 0x80ffffff},
};

namespace {

constexpr uint32_t kMiB = 0x100000;
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kSramAreaStart = 0x00800000; /* SRAM and the device space above it */
constexpr uint32_t kSramAreaEnd = 0x00900000;
constexpr uint32_t kSramMemoryEnd = 0x00880000;
constexpr uint32_t kExtRamStart = CONFIG_RAM_PHY_ADDRESS;
constexpr uint32_t kExtRamEnd = CONFIG_RAM_PHY_ADDRESS + CONFIG_RAM_SIZE;
constexpr uint32_t kExtRamUncachedStart = CONFIG_BTFW_RAM_ADDRESS; /* the last 256 KiB */

/* The external RAM layout of hal_chip.h holds together: this system's
 * window sits between the modem's part and the Bluetooth controller's, the
 * tables and the core-dump buffer come before the heap, and the heap ends
 * where the application image's window begins. */
static_assert(CONFIG_APP_RAM_ADDRESS == CONFIG_RAM_PHY_ADDRESS + CONFIG_MODEM_RAM_SIZE, "window above the modem");
static_assert(CONFIG_APP_RAM_ADDRESS + CONFIG_APP_RAM_SIZE == CONFIG_BTFW_RAM_ADDRESS, "window up to the controller");
static_assert(CONFIG_BTFW_RAM_ADDRESS + CONFIG_BTFW_RAM_SIZE == kExtRamEnd, "controller at the top");
static_assert(CONFIG_BTFW_RAM_SIZE == 0x40000, "the uncached last 256 KiB");
static_assert(CONFIG_APPIMG_RAM_ADDRESS + CONFIG_APPIMG_RAM_SIZE == CONFIG_BTFW_RAM_ADDRESS, "image window at the top");
static_assert(CONFIG_CORE_DUMP_BUF_ADDRESS >= CONFIG_APP_RAM_ADDRESS, "core dump in the window");
static_assert(CONFIG_CORE_DUMP_BUF_ADDRESS + CONFIG_CORE_DUMP_BUF_SIZE <= CONFIG_MMU_L1_TABLE_ADDRESS, "core dump");
// The short format needs the first-level table, 4096 entries of 4 bytes, aligned to its own size.
static_assert(CONFIG_MMU_L1_TABLE_ADDRESS % 0x4000 == 0, "first-level table 16 KiB aligned");
static_assert(CONFIG_MMU_L1_TABLE_ADDRESS + CONFIG_MMU_L1_TABLE_SIZE <= CONFIG_MMU_L2_AREA_ADDRESS, "tables");
// The 2 stands for the tables of the first MiB and of the SRAM area.
static_assert(CONFIG_MMU_L2_AREA_SIZE == (2 + HAL_MMU_EXTRAM_TABLES) * HAL_MMU_L2_ENTRIES * 4, "second levels");
static_assert(CONFIG_MMU_L2_AREA_ADDRESS + CONFIG_MMU_L2_AREA_SIZE <= CONFIG_HEAP_START, "tables below the heap");
static_assert(CONFIG_HEAP_START % 8 == 0 && CONFIG_HEAP_START + CONFIG_HEAP_SIZE == CONFIG_APPIMG_RAM_ADDRESS,
              "heap up to the image window");
constexpr uint32_t kKindCount = 8;

/* ---- descriptors (ARMv7-A short format, access-flag model) ---- */

enum class MemType { WriteBack, NonCacheable, StronglyOrdered };

struct Kind {
    MemType type;
    bool readOnly;
    bool execute;
};

// The rows must stay in the order of the HAL_MMU_ACCESS_ values, which index this table.
constexpr Kind kKinds[kKindCount] = {
    {MemType::WriteBack, false, true},        {MemType::WriteBack, true, true},
    {MemType::WriteBack, true, false},        {MemType::NonCacheable, false, true},
    {MemType::NonCacheable, true, true},      {MemType::NonCacheable, true, false},
    {MemType::StronglyOrdered, false, false}, {MemType::StronglyOrdered, true, false},
};

/* TEX, C, B of each memory type (TEX remap off). */
constexpr uint32_t tex(MemType t) { return t == MemType::StronglyOrdered ? 0 : 1; }
// One value serves as both C and B. With TEX 1, both set means write-back write-allocate and both
// clear means non-cacheable; with TEX 0, both clear means strongly ordered.
constexpr uint32_t cacheable(MemType t) { return t == MemType::WriteBack ? 1 : 0; }

constexpr uint32_t sectionAttr(uint32_t kind)
{
    const Kind &k = kKinds[kind];
    /* Kind 7 is read/write as a section. */
    bool readOnly = k.readOnly && kind != HAL_MMU_ACCESS_DEVICE_R;
    // For HAL_MMU_ACCESS_CACHE_RWX: 0x2 for a section, 0xc for C and B, 0xc00 for AP and 0x1000
    // for TEX make 0x1c0e. Bit 4 forbids execution and bit 15 makes the section read-only.
    return 0x2u | cacheable(k.type) << 2 | cacheable(k.type) << 3 | (k.execute ? 0 : 1u) << 4 |
           3u << 10 /* AP[1] | access flag */ | tex(k.type) << 12 | (readOnly ? 1u : 0) << 15;
}

constexpr uint32_t pageAttr(uint32_t kind)
{
    const Kind &k = kKinds[kind];
    // Pages place the same attributes elsewhere: execute-never in bit 0, AP from bit 4, TEX from
    // bit 6, read-only in bit 9. HAL_MMU_ACCESS_UNCACHE_R gives 0x1 + 0x2 + 0x30 + 0x40 + 0x200 =
    // 0x273.
    return (k.execute ? 0 : 1u) | 0x2u | cacheable(k.type) << 2 | cacheable(k.type) << 3 |
           3u << 4 /* AP[1] | access flag */ | tex(k.type) << 6 | (k.readOnly ? 1u : 0) << 9;
}

static_assert(sectionAttr(HAL_MMU_ACCESS_CACHE_RWX) == 0x1c0e, "write-back read/write section");
static_assert(sectionAttr(HAL_MMU_ACCESS_DEVICE_RW) == 0x0c12, "strongly ordered section");
static_assert(sectionAttr(HAL_MMU_ACCESS_DEVICE_R) == sectionAttr(HAL_MMU_ACCESS_DEVICE_RW), "kind 7 sections");
static_assert(pageAttr(HAL_MMU_ACCESS_CACHE_RWX) == 0x7e, "write-back read/write page");
static_assert(pageAttr(HAL_MMU_ACCESS_UNCACHE_R) == 0x273, "non-cacheable read-only page");

uint32_t sectionDescriptor(uint32_t address, uint32_t kind)
{
    // A kind outside the table gives 0, an invalid descriptor, so accesses to that MiB fault.
    return kind < kKindCount ? (address & 0xfff00000u) | sectionAttr(kind) : 0;
}

uint32_t pageDescriptor(uint32_t address, uint32_t kind)
{
    return kind < kKindCount ? (address & 0xfffff000u) | pageAttr(kind) : 0;
}

// The second-level table must be 1 KiB aligned, because the low 10 address bits are replaced by
// the descriptor type.
uint32_t tableDescriptor(const uint32_t *l2) { return (uint32_t(uintptr_t(l2)) & 0xfffffc00u) | 0x1u; }

/* ---- the tables ---- */

bool within(uint64_t start, uint64_t end, uint32_t areaStart, uint32_t areaEnd)
{
    return start >= areaStart && end <= areaEnd;
}

/* The page-table entry for an address of SRAM or external RAM. */
uint32_t *pageEntry(uint32_t address)
{
    if (address >= kSramAreaStart && address < kSramAreaEnd)
        return &gHalMmuTableL2Sram[(address - kSramAreaStart) / kPage];
    // Any address outside the SRAM area lands here, so callers must have checked the range. The
    // external RAM tables follow one another, and one index spans them all.
    return &gHalMmuTableL2ExtRam[(address - kExtRamStart) / kPage];
}

void fillPages(uint32_t *table, uint32_t base, uint32_t first, uint32_t count, uint32_t kind)
{
    // base is the address of the table's entry 0, not of entry first.
    for (uint32_t i = first; i < first + count; i++)
        table[i] = pageDescriptor(base + i * kPage, kind);
}

void fillSections(uint32_t first, uint32_t last, uint32_t kind)
{
    // last is included, unlike the count in fillPages().
    for (uint32_t i = first; i <= last; i++)
        gHalMmuTableL1[i] = sectionDescriptor(i * kMiB, kind);
}

/* The table walker reads memory: descriptors must leave the data cache. */
void publish(const uint32_t *entries, uint32_t count) { osiDCacheClean(entries, count * sizeof(uint32_t)); }

#if defined(__arm__)
inline void invalidateTlbAll()
{
    // The first dsb completes the descriptor writes; without it a table walk could reload an old
    // entry after the invalidation. The closing dsb and isb make later instructions use the new
    // mapping.
    __asm__ volatile("dsb\n"
                     "mcr p15, 0, %0, c8, c7, 0\n" /* TLBIALL */
                     "mcr p15, 0, %0, c7, c5, 6\n" /* BPIALL */
                     "dsb\n"
                     "isb" ::"r"(0)
                     : "memory");
}
#else
inline void invalidateTlbAll() { __asm__ volatile("" ::: "memory"); }
#endif

} // namespace

extern "C" void halMmuInvalidateTlb(void) { invalidateTlbAll(); }

extern "C" void halMmuCreateTable(void)
{
    for (uint32_t i = 0; i < HAL_MMU_L1_ENTRIES; i++)
        gHalMmuTableL1[i] = 0; /* everything faults unless mapped below */

    /* The first MiB as pages: page 0 traps null pointers, the rest is ROM. */
    gHalMmuTableL2Rom[0] = 0;
    // Starts at page 1 so that entry 0 keeps its zero and addresses 0 to 0xfff fault.
    fillPages(gHalMmuTableL2Rom, 0, 1, HAL_MMU_L2_ENTRIES - 1, HAL_MMU_ACCESS_CACHE_RX);
    gHalMmuTableL1[0] = tableDescriptor(gHalMmuTableL2Rom);
    fillSections(0x001, 0x007, HAL_MMU_ACCESS_CACHE_RX);

    /* SRAM, then device space up to the end of its MiB. */
    fillPages(gHalMmuTableL2Sram, kSramAreaStart, 0, (kSramMemoryEnd - kSramAreaStart) / kPage,
              HAL_MMU_ACCESS_CACHE_RWX);
    // SRAM fills the first 0x80000 / 0x1000 = 128 pages, and the device space the other 128.
    fillPages(gHalMmuTableL2Sram, kSramAreaStart, (kSramMemoryEnd - kSramAreaStart) / kPage,
              (kSramAreaEnd - kSramMemoryEnd) / kPage, HAL_MMU_ACCESS_DEVICE_RW);
    gHalMmuTableL1[kSramAreaStart / kMiB] = tableDescriptor(gHalMmuTableL2Sram);

    // MiB 0x008 is left out because the SRAM page table covers it.
    fillSections(0x009, 0x5ff, HAL_MMU_ACCESS_DEVICE_RW);
    fillSections(0x600, 0x7ff, HAL_MMU_ACCESS_CACHE_RX);

    /* External RAM as pages; its last 256 KiB uncached. */
    for (uint32_t t = 0; t < HAL_MMU_EXTRAM_TABLES; t++) {
        uint32_t *table = gHalMmuTableL2ExtRam + t * HAL_MMU_L2_ENTRIES;
        fillPages(table, kExtRamStart + t * kMiB, 0, HAL_MMU_L2_ENTRIES, HAL_MMU_ACCESS_CACHE_RWX);
        // Each table maps one MiB, so consecutive first-level entries point at consecutive tables.
        gHalMmuTableL1[kExtRamStart / kMiB + t] = tableDescriptor(table);
    }
    // Overwrites write-back pages set by the loop above, so it has to come after it: 0x40000 /
    // 0x1000 = 64 pages.
    for (uint32_t a = kExtRamUncachedStart; a < kExtRamEnd; a += kPage)
        *pageEntry(a) = pageDescriptor(a, HAL_MMU_ACCESS_UNCACHE_RWX);

    publish(gHalMmuTableL1, HAL_MMU_L1_ENTRIES);
    // A single clean covers all second-level tables, which relies on gHalMmuTableL2Rom being at
    // the start of that area.
    publish(gHalMmuTableL2Rom, CONFIG_MMU_L2_AREA_SIZE / sizeof(uint32_t));
    invalidateTlbAll();
}

extern "C" void halMmuSetAccess(uint32_t start, uint32_t size, uint32_t access)
{
    // Kept in 64 bits so that a range reaching the top of the address space does not wrap:
    // 0xfff00000 plus 0x100000 gives 0x100000000.
    uint64_t end = uint64_t(start) + size;
    if (within(start, end, kSramAreaStart, kSramAreaEnd) || within(start, end, kExtRamStart, kExtRamEnd)) {
        // An empty range must stop here: end - 1 could fall in the page before first, and the loop
        // would step past last without meeting it.
        if (size == 0)
            return;
        // Partly covered pages change as a whole: start 0x00801800 with size 0x1000 changes pages
        // 0x00801000 and 0x00802000.
        uint32_t first = start & ~(kPage - 1);
        uint32_t last = uint32_t(end - 1) & ~(kPage - 1);
        for (uint32_t a = first;; a += kPage) {
            uint32_t *entry = pageEntry(a);
            *entry = pageDescriptor(a, access);
            publish(entry, 1);
            if (a == last)
                break;
        }
    } else {
        // This branch edits first-level entries, each worth a whole MiB, so a start or size that
        // is not a multiple of 1 MiB panics before anything changes.
        if ((start & (kMiB - 1)) != 0 || (size & (kMiB - 1)) != 0)
            osiPanic();
        for (uint64_t a = start; a < end; a += kMiB) {
            uint32_t *entry = &gHalMmuTableL1[a / kMiB];
            *entry = sectionDescriptor(uint32_t(a), access);
            publish(entry, 1);
        }
    }
    // One invalidation after the last entry serves the whole range.
    invalidateTlbAll();
}

extern "C" void halMmuSetNullProtection(bool enable)
{
    // Only the 4 KiB page at address 0 is affected. Turning protection off maps it like the ROM
    // pages after it.
    gHalMmuTableL2Rom[0] = enable ? 0 : pageDescriptor(0, HAL_MMU_ACCESS_CACHE_RX);
    publish(gHalMmuTableL2Rom, 1);
    invalidateTlbAll();
}

extern "C" bool halHwMapValid(uint32_t address, uint32_t size)
{
    // Size 0 tests the address alone, and the 64-bit sum cannot wrap. The range must fit one
    // entry, even where entries adjoin: 0x1ffffff0 with size 0x20 ends at 0x2000000f and is
    // refused.
    uint64_t last = uint64_t(address) + (size != 0 ? size - 1 : 0);
    for (const halHwMapRange_t &r : gHwMap) {
        if (address >= r.start && last <= r.end)
            return true;
    }
    return false;
}

extern "C" bool ISRAM(uint32_t address)
{
    // True for external RAM as well as SRAM; both end addresses are excluded.
    return (address >= CONFIG_SRAM_PHY_ADDRESS && address < CONFIG_SRAM_PHY_ADDRESS + CONFIG_SRAM_SIZE) ||
           (address >= kExtRamStart && address < kExtRamEnd);
}
