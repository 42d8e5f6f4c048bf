/* The shared-memory region list: loading "/modem/mem_index_list" through the
 * VFS, lookups, and the access rights set before the modem starts. The file
 * is served by a one-file file system mounted at "/modem". */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "hal_chip.h"
#include "hal_mmu.h"
#include "hal_shmem.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "vfs.h"

namespace {

/* ---- a file system holding one file, "mem_index_list" ---- */

struct ListFs {
    // While false, stat and open both answer -OSI_ENOENT, as for a missing file.
    bool present;
    uint8_t data[8192];
    size_t size;
    size_t pos;
};
// One instance holds the file and its single read position, so the file can be open only once at a
// time.
ListFs gFs;

// The VFS passes paths without the mount point, so "/modem/mem_index_list" arrives here as the
// bare name.
bool isList(const char *path) { return strcmp(path, "mem_index_list") == 0; }

int fsStat(void *, const char *path, struct stat *st)
{
    if (!gFs.present || !isList(path))
        return -OSI_ENOENT;
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFREG | 0444;
    st->st_size = off_t(gFs.size);
    return 0;
}

int fsOpen(void *, const char *path, int, int)
{
    if (!gFs.present || !isList(path))
        return -OSI_ENOENT;
    // Each open rewinds the file; descriptor 0 serves for every open because there is only one
    // file.
    gFs.pos = 0;
    return 0;
}

int fsClose(void *, int) { return 0; }

ssize_t fsRead(void *, int, void *dst, size_t size)
{
    // Cuts the request to what is left. With 192 bytes in the file, a 4096-byte read returns 192
    // and the next one 0, which marks the end of the file.
    size_t n = gFs.size - gFs.pos < size ? gFs.size - gFs.pos : size;
    memcpy(dst, gFs.data + gFs.pos, n);
    gFs.pos += n;
    return ssize_t(n);
}

vfs_ops_t listFsOps()
{
    vfs_ops_t ops{};
    ops.stat = fsStat;
    ops.open = fsOpen;
    ops.close = fsClose;
    ops.read = fsRead;
    return ops;
}

/* ---- lists ---- */

constexpr uint32_t kListAddress = CONFIG_RAM_PHY_ADDRESS + 0x10000;
// The regions start 64 KiB apart and the IPC region is exactly that long, so a larger one would
// run into the PSM region.
constexpr uint32_t kIpcAddress = CONFIG_RAM_PHY_ADDRESS + 0x20000;
constexpr uint32_t kPsmAddress = CONFIG_RAM_PHY_ADDRESS + 0x30000;
constexpr uint32_t kCpAddress = CONFIG_RAM_PHY_ADDRESS + 0x40000;

halShmemRegion_t region(const char *name, uint32_t address, uint32_t size, uint32_t flags = 0)
{
    halShmemRegion_t r{};
    // strncpy fills the rest of the field with zeros but adds no terminator when the name takes
    // the whole field, so names passed here must be shorter than 20 characters.
    strncpy(r.name, name, sizeof(r.name));
    r.address = address;
    r.size = size;
    r.flags = flags;
    return r;
}

// The order matters to the tests below: they change the list region at index 0 and the modem image
// at index 2, and drop or resize the application RAM at the end. Six entries of 32 bytes make a
// file of 192 bytes.
std::vector<halShmemRegion_t> goodList()
{
    return {
        region(HAL_SHMEM_REGION_LIST, kListAddress, 0x1000),
        region(HAL_SHMEM_REGION_IPC, kIpcAddress, 0x10000),
        region(HAL_SHMEM_REGION_CP_IMAGE, kCpAddress, 0x3000, HAL_SHMEM_FLAG_LOAD | HAL_SHMEM_FLAG_LZMA),
        region(HAL_SHMEM_REGION_PSM_NV, kPsmAddress, 0x2000, HAL_SHMEM_FLAG_READ_ONLY),
        region("audio_sm", CONFIG_SRAM_PHY_ADDRESS + 0x10000, 0x1000, HAL_SHMEM_FLAG_READ_ONLY),
        region(HAL_SHMEM_REGION_AP_RAM, CONFIG_APP_RAM_ADDRESS, CONFIG_APP_RAM_SIZE),
    };
}

// The list is copied into the file, so the vector may go away afterwards. It has to fit into the
// 8192-byte buffer, which holds 256 entries.
void serve(const std::vector<halShmemRegion_t> &list)
{
    gFs.present = true;
    gFs.size = list.size() * sizeof(halShmemRegion_t);
    memcpy(gFs.data, list.data(), gFs.size);
}

void serveBytes(size_t size)
{
    gFs.present = true;
    gFs.size = size;
    memset(gFs.data, 0, sizeof(gFs.data));
}

// The trace sink is a plain function without a context argument, so it finds the test's vector
// through this pointer.
std::vector<std::string> *gTraces;
void collectTrace(unsigned, const char *text)
{
    // push_back may allocate while the firmware is running, hence the host scope.
    sim::HostAllocScope host;
    gTraces->push_back(text);
}

bool anyTraceHas(const std::vector<std::string> &traces, const std::string &text)
{
    for (const std::string &t : traces) {
        if (t.find(text) != std::string::npos)
            return true;
    }
    return false;
}

/* Mounts the list file system, serves the file set up by `prepare`, loads. */
bool mountAndLoad(const std::function<void()> &prepare, std::vector<std::string> *traces)
{
    vfs_ops_t ops = listFsOps();
    if (vfs_register("/modem", &ops, &gFs) != 0)
        return false;
    // Clearing comes before prepare, so a prepare that does nothing leaves the file missing; the
    // "missing" case depends on that.
    gFs = ListFs{};
    prepare();
    // Set before the sink is installed, because the first trace already goes through this pointer.
    gTraces = traces;
    osiTraceSetSink(collectTrace);
    bool ok = halShareMemRegionLoad();
    // The vector belongs to the caller, so the sink is removed before returning. Later traces,
    // such as those of a second load, are not collected.
    osiTraceSetSink(nullptr);
    return ok;
}

TEST(ShmemRegions, NothingIsFoundBeforeLoading)
{
    // The outputs start non-null and the count at 1, so the nulls and the zero expected below have
    // to come from the calls.
    const halShmemRegion_t *byName = reinterpret_cast<const halShmemRegion_t *>(1), *byAddr = byName;
    const halShmemRegion_t *all = byName;
    uint32_t count = 1;
    auto r = sim::runFirmware([&] {
        byName = halShmemGetRegion(HAL_SHMEM_REGION_IPC);
        byAddr = halShmemGetRegionByAddr(kIpcAddress);
        count = halShmemGetAllRegions(&all);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(byName, nullptr);
    EXPECT_EQ(byAddr, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(all, nullptr);
}

TEST(ShmemRegions, LoadPlacesTheListAndFindsRegions)
{
    bool first = false, second = true;
    uint32_t count = 0, ipcAddress = 0, cpFlags = 0, tailBytes = 1;
    const halShmemRegion_t *all = nullptr, *byAddr = nullptr, *longName = nullptr, *nullName = nullptr;
    std::string byAddrName;
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        // Fills the region with 0xaa so that bytes the load fails to clear show up in the tail
        // check.
        memset(reinterpret_cast<void *>(uintptr_t(kListAddress)), 0xaa, 0x1000);
        first = mountAndLoad([] { serve(goodList()); }, &traces);
        // Loading is allowed once. The second call must return false and leave the list in place
        // for the lookups that follow.
        second = halShareMemRegionLoad();
        count = halShmemGetAllRegions(&all);
        const halShmemRegion_t *ipc = halShmemGetRegion(HAL_SHMEM_REGION_IPC);
        ipcAddress = ipc != nullptr ? ipc->address : 0;
        const halShmemRegion_t *cp = halShmemGetRegion(HAL_SHMEM_REGION_CP_IMAGE);
        cpFlags = cp != nullptr ? cp->flags : 0;
        byAddr = halShmemGetRegionByAddr(kPsmAddress);
        if (byAddr != nullptr) {
            // The name is copied into a host string during the run, which may allocate.
            sim::HostAllocScope host;
            byAddrName = byAddr->name;
        }
        // A name longer than the field can't match and must give null, as must a null name.
        longName = halShmemGetRegion("ap_cp_sm_and_more_than_20_characters");
        nullName = halShmemGetRegion(nullptr);
        /* The rest of the region was cleared. */
        const uint8_t *tail = reinterpret_cast<const uint8_t *>(uintptr_t(kListAddress)) + 6 * 32;
        // ORs together the 4096 - 192 = 3904 bytes behind the entries; the result stays 0 only if
        // all of them are 0.
        tailBytes = 0;
        for (int i = 0; i < 0x1000 - 6 * 32; i++)
            tailBytes |= tail[i];
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(uintptr_t(all), uintptr_t(kListAddress));
    EXPECT_EQ(ipcAddress, kIpcAddress);
    EXPECT_EQ(cpFlags, HAL_SHMEM_FLAG_LOAD | HAL_SHMEM_FLAG_LZMA);
    EXPECT_EQ(byAddrName, HAL_SHMEM_REGION_PSM_NV);
    EXPECT_EQ(longName, nullptr);
    EXPECT_EQ(nullName, nullptr);
    EXPECT_EQ(tailBytes, 0u);
    EXPECT_FALSE(anyTraceHas(traces, HAL_SHMEM_REGION_AP_RAM)); /* the window matches */
}

TEST(ShmemRegions, BadListsAreRefused)
{
    struct Case {
        const char *what;
        std::function<void()> prepare;
        const char *trace; /* expected in a trace, or NULL */
    };
    // Builds a prepare function that applies one change to a fresh good list, so each case differs
    // from a loadable list in that respect alone.
    auto withList = [](std::function<void(std::vector<halShmemRegion_t> &)> change) {
        return [change] {
            std::vector<halShmemRegion_t> list = goodList();
            change(list);
            serve(list);
        };
    };
    // 100 bytes is not a whole number of 32-byte entries, while 4128 is 129 of them and so isn't
    // caught by the remainder. The list region needs 6 * 32 = 192 bytes, so 191 is just too small.
    // 0x80fff000 + 0x2000 ends at 0x81001000, past the end of RAM.
    const std::vector<Case> cases = {
        {"missing", [] {}, "failed to stat: /modem/mem_index_list"},
        {"100 bytes", [] { serveBytes(100); }, nullptr},
        {"4128 bytes", [] { serveBytes(4128); }, nullptr},
        {"empty", [] { serveBytes(0); }, nullptr},
        {"name fills 20 bytes", withList([](auto &l) { memset(l[2].name, 'x', 20); }), nullptr},
        {"no list region", withList([](auto &l) { l.erase(l.begin()); }), nullptr},
        {"list region too small", withList([](auto &l) { l[0].size = 6 * 32 - 1; }), nullptr},
        {"list region outside RAM", withList([](auto &l) { l[0].address = 0x60000000; }), nullptr},
        {"list region beyond RAM", withList([](auto &l) { l[0].address = 0x80fff000; l[0].size = 0x2000; }), nullptr},
    };
    for (const Case &c : cases) {
        bool loaded = true;
        const halShmemRegion_t *found = reinterpret_cast<const halShmemRegion_t *>(1);
        std::vector<std::string> traces;
        auto r = sim::runFirmware([&] {
            loaded = mountAndLoad(c.prepare, &traces);
            // A refused list must leave nothing behind: lookups answer as they do before loading.
            found = halShmemGetRegion(HAL_SHMEM_REGION_IPC);
        });
        EXPECT_TRUE(r.finished) << c.what;
        EXPECT_FALSE(loaded) << c.what;
        EXPECT_EQ(found, nullptr) << c.what;
        // Every refusal has to leave at least one trace, even where the case doesn't fix its text.
        EXPECT_FALSE(traces.empty()) << c.what;
        if (c.trace != nullptr) {
            EXPECT_TRUE(anyTraceHas(traces, c.trace)) << c.what;
        }
    }
}

TEST(ShmemRegions, AMismatchedApplicationWindowIsTracedOnly)
{
    // The application RAM entry is either given another size or removed. Both must load, with the
    // region's name in a trace.
    for (bool missing : {false, true}) {
        bool loaded = false;
        std::vector<std::string> traces;
        auto r = sim::runFirmware([&] {
            loaded = mountAndLoad(
                [missing] {
                    std::vector<halShmemRegion_t> list = goodList();
                    if (missing)
                        list.pop_back();
                    else
                        list.back().size = 0x100000;
                    serve(list);
                },
                &traces);
        });
        EXPECT_TRUE(r.finished);
        EXPECT_TRUE(loaded) << missing;
        EXPECT_TRUE(anyTraceHas(traces, HAL_SHMEM_REGION_AP_RAM)) << missing;
        // Without the entry there is no listed size to print, so the value is looked for only when
        // the entry exists.
        if (!missing) {
            EXPECT_TRUE(anyTraceHas(traces, "0x100000")) << "the four values are traced";
        }
    }
}

// Gives the page descriptor for an address, with the index being the offset from the RAM's start
// divided by 4096: offset 0x20000 is entry 32. Addresses below external RAM are taken as SRAM, so
// others must not be passed.
uint32_t pageOf(uint32_t address)
{
    if (address < CONFIG_RAM_PHY_ADDRESS)
        return gHalMmuTableL2Sram[(address - CONFIG_SRAM_PHY_ADDRESS) / 0x1000];
    return gHalMmuTableL2ExtRam[(address - CONFIG_RAM_PHY_ADDRESS) / 0x1000];
}

TEST(ShmemRegions, AccessRightsBeforeTheModemStarts)
{
    struct Page {
        const char *what;
        uint32_t address;
        uint32_t attr; /* page descriptor bits below the address */
    };
    // The image and the PSM region lie inside the modem's RAM, so their read-only setting has to
    // win over the uncached read/write one: 0x273 instead of 0x072. Their last pages are sampled
    // to show that the whole region is covered. The modem's RAM ends at offset 0x980000, checked
    // on both sides, and the read-only flag has no effect in SRAM.
    const Page pages[] = {
        {"first page: cached read-only", CONFIG_RAM_PHY_ADDRESS, 0x27f},
        {"modem RAM: uncached", CONFIG_RAM_PHY_ADDRESS + 0x1000, 0x072},
        {"IPC region: uncached", kIpcAddress, 0x072},
        {"last modem page", CONFIG_RAM_PHY_ADDRESS + 0x97f000, 0x072},
        {"above the modem: as built", CONFIG_RAM_PHY_ADDRESS + 0x980000, 0x07e},
        {"modem image: read-only", kCpAddress + 0x2000, 0x273},
        {"read-only region", kPsmAddress + 0x1000, 0x273},
        {"IPC control area", HAL_SHMEM_IPC_CTRL_ADDRESS, 0x273},
        {"read-only region in SRAM: untouched", CONFIG_SRAM_PHY_ADDRESS + 0x10000, 0x07e},
    };
    std::vector<uint32_t> got;
    bool loaded = false;
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        loaded = mountAndLoad([] { serve(goodList()); }, &traces);
        // Must follow the load, since the regions to protect come from the loaded list.
        halShmemUpdateRamAccess();
        sim::HostAllocScope host;
        for (const Page &p : pages)
            got.push_back(pageOf(p.address));
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(loaded);
    // Stops here if the run ended early, so that the loop compares a full set of pages.
    ASSERT_EQ(got.size(), std::size(pages));
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], (pages[i].address & 0xfffff000u) | pages[i].attr) << pages[i].what;
}

} // namespace
