/* The layout of the shared region and the control area, what the modem is
 * told at initialisation, and opening channels. */
#include "hal_chip.h"
#include "hal_mailbox.h"
#include "hal_shmem.h"
#include "hal_mmu.h"
#include "ipc_test_util.h"

using namespace ipctest;

namespace {

// One row per tested channel. ulRing and dlRing are byte offsets from sm_base, ulCtrl and dlCtrl
// byte offsets from the control area at 0x00802000, where consecutive blocks lie 44 bytes apart.
struct RingCase {
    uint32_t ch;
    uint32_t type;
    uint32_t ulRing, dlRing, size;
    uint32_t ulCtrl, dlCtrl;
    // Counted in units of the channel, not in bytes: 2048 bytes give 512 on the packet channel (4
    // bytes each), 128 bytes give 8 on the queue channel (16 bytes each), and stream rings count
    // single bytes.
    uint32_t units; /* queue_len */
};

/* The positions the modem image is built for. */
const RingCase kRingCases[] = {
    {SMD_CH_AT, SMD_CH_TYPE_STREAM, 2048, 3072, 1024, 0, 44, 1024},
    {SMD_CH_AT2, SMD_CH_TYPE_STREAM, 4096, 5120, 1024, 88, 132, 1024},
    {SMD_CH_PS, SMD_CH_TYPE_PACKET, 7552, 9600, 2048, 176, 220, 512},
    {SMD_CH_A2C_CTRL, SMD_CH_TYPE_QUEUE, 6144, 6272, 128, 264, 308, 8},
    {SMD_CH_AUD_CTRL, SMD_CH_TYPE_SYSCMD, 6400, 6912, 512, 352, 396, 512},
};

} // namespace

TEST(IpcLayout, RingsControlBlocksAndPoolLieWhereTheModemExpectsThem)
{
    resetModemProgram();
    md_dev d{};
    sim::modem::Layout modem;
    uint32_t words[10] = {};
    std::vector<uint32_t> lists; /* first and last entry of each list */
    std::vector<uint16_t> flags;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        // A copy of the descriptor for the checks after the run. Those compare its pointers as
        // addresses; whatever has to be read through them is collected here, inside the run.
        d = g_mdev;
        modem = sim::modem::layout();
        for (unsigned n = 4; n <= 9; n++)
            words[n] = sim::mailbox::mailWord(n);
        // The vectors filled below outlive the firmware run, so their memory has to come from the
        // host.
        sim::HostAllocScope host;
        struct {
            uint32_t off, count;
        } const all[] = {{11680, 316}, {12976, 256}, {14032, 256}, {15088, 256}};
        // Byte offset and entry count of the four free lists: uplink large, uplink small, downlink
        // large, downlink small. Entries are 4 bytes, so 316 of them end at 12944, 32 bytes before
        // the next list; the other lists are spaced the same way.
        for (auto l : all) {
            auto *list = reinterpret_cast<uint32_t *>(d.sm_base + l.off);
            lists.push_back(list[0]);
            lists.push_back(list[l.count - 1]);
        }
        // First and last buffer of the uplink large and small pools. Their headers are expected to
        // carry 0x5555, while the first downlink buffer, read after the loop, has flag 0.
        for (uint32_t off : {20480u, 20480u + 315 * 1568, 515968u, 515968u + 255 * 160})
            flags.push_back(reinterpret_cast<ps_header *>(d.sm_base + off)->flag);
        flags.push_back(reinterpret_cast<ps_header *>(d.sm_base + 556928)->flag);
    });
    ASSERT_TRUE(r.finished);

    EXPECT_EQ(uintptr_t(d.sm_base), IPC_SM_DEFAULT_ADDRESS);
    EXPECT_EQ(d.sm_len, IPC_SM_DEFAULT_SIZE);
    EXPECT_EQ(uintptr_t(d.sram_sm_base), 0x00802000u);
    EXPECT_EQ(d.irq, 92u);
    for (const RingCase &c : kRingCases) {
        const smd_ch &ch = d.ch[c.ch];
        EXPECT_EQ(ch.id, c.ch);
        EXPECT_EQ(ch.type, c.type) << c.ch;
        EXPECT_EQ(ch.ul.pfifo - d.sm_base, ptrdiff_t(c.ulRing)) << c.ch;
        EXPECT_EQ(ch.dl.pfifo - d.sm_base, ptrdiff_t(c.dlRing)) << c.ch;
        EXPECT_EQ(ch.ul.fifo_size, c.size) << c.ch;
        // The mask form needs a power of two: a 1024-byte ring has mask 1023.
        EXPECT_EQ(ch.dl.fifo_mask, c.size - 1) << c.ch;
        EXPECT_EQ(ch.ul.queue_len, c.units) << c.ch;
        EXPECT_EQ(uintptr_t(ch.ul.pctrl), 0x00802000u + c.ulCtrl) << c.ch;
        EXPECT_EQ(uintptr_t(ch.dl.pctrl), 0x00802000u + c.dlCtrl) << c.ch;
        EXPECT_EQ(ch.opened, 0u);
    }
    EXPECT_EQ(d.ch[0].ul.pctrl, nullptr); /* channel 0 has no rings */

    /* The pool and what follows it. */
    EXPECT_EQ(d.ul_big_start, 20480u);
    // The end fields hold the start of the last buffer, not the first byte after it: 20480 + 315 *
    // 1568 = 514400, and one more buffer of 1568 bytes reaches 515968, where the small uplink pool
    // begins.
    EXPECT_EQ(d.ul_big_end, 20480u + 315 * 1568);
    EXPECT_EQ(d.ul_lit_start, 515968u);
    EXPECT_EQ(d.dl_big_start, 556928u);
    EXPECT_EQ(d.dl_lit_start, 966528u);
    EXPECT_EQ(d.dl_lit_end, 966528u + 255 * 320);
    EXPECT_EQ(d.dl_big_vol_list_off, 16144u);
    EXPECT_EQ(d.dl_lit_vol_list_off, 17200u);
    EXPECT_EQ(d.sbc_buf_off, 0x101100u);
    EXPECT_EQ(d.ims_deltanv_off, 0x101100u + 2048);
    EXPECT_EQ(d.ims_nv_info_off, 0x101100u + 0xD000);
    // These two offsets count back from the end of the region, so they move with its size, unlike
    // the pool offsets above.
    EXPECT_EQ(d.md_version_off, IPC_SM_DEFAULT_SIZE - 296);
    EXPECT_EQ(d.md_exec_cause_off, IPC_SM_DEFAULT_SIZE - 256);
    const std::vector<uint32_t> wantLists = {20480, 20480 + 315 * 1568, 515968, 515968 + 255 * 160,
                                             556928, 556928 + 255 * 1600, 966528, 966528 + 255 * 320};
    EXPECT_EQ(lists, wantLists);
    EXPECT_EQ(flags, (std::vector<uint16_t>{0x5555, 0x5555, 0x5555, 0x5555, 0}));

    /* What the modem was told, and what it made of it on its own. */
    EXPECT_EQ(words[4], 316u);
    // Mail words 4 to 7 carry the entry counts of the lists, in the same order as the lists lie in
    // the region.
    EXPECT_EQ(words[5], 256u);
    EXPECT_EQ(words[6], 256u);
    EXPECT_EQ(words[7], 256u);
    EXPECT_EQ(words[8], d.md_version_off);
    EXPECT_EQ(words[9], d.md_exec_cause_off);
    EXPECT_EQ(modem.base, d.sm_base);
    EXPECT_EQ(modem.ulBigList, 11680u);
    EXPECT_EQ(modem.dlLitList, d.dl_lit_list_off);
    EXPECT_EQ(modem.ulBigStart, d.ul_big_start);
    EXPECT_EQ(modem.ulLitStart, d.ul_lit_start);
    EXPECT_EQ(modem.dlBigStart, d.dl_big_start);
    EXPECT_EQ(modem.dlLitStart, d.dl_lit_start);
    EXPECT_EQ(modem.versionOff, d.md_version_off);
}

TEST(IpcLayout, OpeningChannels)
{
    resetModemProgram();
    int beforeInit = 0, zero = 0, six = 0, first = 0, again = 0, other = 0;
    uint32_t dlStatus = 0, maskAfter = 0, ulStatus = 0;
    smd_ch *ch = nullptr;
    auto r = sim::runFirmware([&] {
        beforeInit = ipc_ch_open(SMD_CH_AT2, &ch, nullptr, nullptr);
        ipcInit();
        // Masks every interrupt after ipcInit, so that each bit found clear at the end was cleared
        // by one of the opens below.
        hal::mailbox().group[HAL_MAILBOX_GROUP_AP].intmr = 0xFFFFFFFF;
        zero = ipc_ch_open(0, &ch, nullptr, nullptr);
        six = ipc_ch_open(SMD_CH_MAX, &ch, nullptr, nullptr);
        first = ipc_ch_open(SMD_CH_AT2, &ch, nullptr, nullptr);
        // A separate handle for the later opens: ch must keep the result of the first one, because
        // it is compared with the channel's slot in g_mdev after the run.
        smd_ch *again_ch = nullptr;
        again = ipc_ch_open(SMD_CH_AT2, &again_ch, nullptr, nullptr);
        other = ipc_ch_open(SMD_CH_PS, &again_ch, nullptr, nullptr);
        dlStatus = g_mdev.ch[SMD_CH_AT2].dl.pctrl->status;
        ulStatus = g_mdev.ch[SMD_CH_AT2].ul.pctrl->status;
        maskAfter = sim::mailbox::mask(HAL_MAILBOX_GROUP_AP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(beforeInit, -19);
    EXPECT_EQ(zero, -19);
    EXPECT_EQ(six, -19);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(again, -1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ch, &g_mdev.ch[SMD_CH_AT2]);
    EXPECT_EQ(dlStatus, IPC_STATUS_LISTENING);
    EXPECT_EQ(ulStatus, 0u) << "the modem is still in reset";
    // By then both AT2 and PS have been opened, so two bits are expected clear, 1 and 2, which
    // leaves 0xFFFFFFF9.
    EXPECT_EQ(maskAfter, 0xFFFFFFFFu & ~(1u << 1) & ~(1u << 2)) << "open unmasks the channel's bit only";
}

TEST(IpcLayout, EarlyCallsDoNothingBeforeInitialisation)
{
    resetModemProgram();
    // Starts as a non-null dummy that is never dereferenced, so the null expected below can only
    // come from the call itself.
    const char *cause = reinterpret_cast<const char *>(1);
    uint32_t bell = 0, word37 = 0;
    auto r = sim::runFirmware([&] {
        ipc_notify_cp_assert();
        ipc_switch_cp_trace(false);
        ipc_notify_sim_detect(1, true);
        ipc_cp_wake_lock();
        cause = ipc_get_cp_assert_cause();
        bell = sim::mailbox::pending(HAL_MAILBOX_GROUP_CP);
        word37 = sim::mailbox::mailWord(IPC_MAIL_CP_TRACE_OFF);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(cause, nullptr);
    EXPECT_EQ(bell, 0u);
    EXPECT_EQ(word37, 0u);
}

namespace {

/* A region list placed by hand, as the shared-memory loader leaves it. */
constexpr uint32_t kListAddress = CONFIG_RAM_PHY_ADDRESS + 0x10000;

// Builds a list of two entries, the first describing the list itself and the second the IPC
// region, and points the global list variables at it. It writes to firmware memory, so call it
// inside a run and before ipcInit, which looks the region up.
void placeRegion(uint32_t address, uint32_t size)
{
    auto *list = reinterpret_cast<halShmemRegion_t *>(uintptr_t(kListAddress));
    memset(list, 0, 2 * sizeof(*list));
    strcpy(list[0].name, HAL_SHMEM_REGION_LIST);
    list[0].address = kListAddress;
    list[0].size = 0x1000;
    strcpy(list[1].name, HAL_SHMEM_REGION_IPC);
    list[1].address = address;
    list[1].size = size;
    gMemIndexListAddress = list;
    gMemIndexListCount = 2;
}

} // namespace

TEST(IpcLayout, TheRegionComesFromTheRegionList)
{
    resetModemProgram();
    struct Case {
        const char *what;
        uint32_t size;
        bool starts;
        const char *trace; /* expected, or NULL */
    };
    /* The region lies at the top of the application window, clear of the heap. */
    constexpr uint32_t kAddress = IPC_SM_DEFAULT_ADDRESS - 0x200000;
    // The pool ends at 966528 + 256 * 320 = 0xFFF80. A size of 0xF0000 cuts it off and the layer
    // stays down; 0x100800 holds it but ends before the area at 0x101100, so the layer starts with
    // a warning.
    const Case cases[] = {
        {"roomy", 0x120000, true, nullptr},
        {"no room for the IMS area before the version word", 0x100000 + 0x800, true, "too small"},
        {"smaller than the pool", 0xF0000, false, "cannot hold the pool"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> traces;
        uint8_t *base = nullptr;
        uint32_t versionOff = 0;
        int open = 0;
        uint32_t tailGuard = 0;
        auto r = sim::runFirmware([&] {
            /* What lies behind a region must stay untouched. */
            auto *guard = reinterpret_cast<uint32_t *>(uintptr_t(kAddress + c.size));
            *guard = 0xA5A5A5A5;
            placeRegion(kAddress, c.size);
            {
                // The inner scope ends the capture right after ipcInit, so the traces searched
                // below come from initialisation alone.
                TraceCapture capture(&traces);
                ipcInit();
            }
            base = g_mdev.sm_base;
            versionOff = g_mdev.md_version_off;
            smd_ch *ch;
            open = ipc_ch_open(SMD_CH_AT2, &ch, nullptr, nullptr);
            tailGuard = *guard;
        });
        ASSERT_TRUE(r.finished) << c.what;
        EXPECT_EQ(uintptr_t(base), kAddress) << c.what;
        // Opening a channel serves as the probe for whether initialisation succeeded. The base
        // address is expected to be recorded even for the rejected size.
        EXPECT_EQ(open, c.starts ? 0 : -19) << c.what;
        if (c.starts) {
            // For the roomy region this is 0x120000 - 296 = 0x11FED8.
            EXPECT_EQ(versionOff, c.size - 296) << c.what;
        }
        EXPECT_EQ(tailGuard, 0xA5A5A5A5u) << c.what;
        if (c.trace != nullptr) {
            EXPECT_TRUE(anyTraceHas(traces, c.trace)) << c.what;
        } else {
            EXPECT_FALSE(anyTraceHas(traces, "too small") || anyTraceHas(traces, "cannot hold")) << c.what;
        }
    }
}

/* Before the modem starts, the pool becomes cacheable read/write (the
 * layer keeps the caches coherent itself) and the control area uncached. */
TEST(IpcLayout, MemoryAccessOfThePoolAndTheControlArea)
{
    resetModemProgram();
    constexpr uint32_t kPageRwx = 0x07e;    /* write-back read/write */
    constexpr uint32_t kPageUncRwx = 0x072; /* non-cacheable read/write */
    constexpr uint32_t kPageUncR = 0x273;   /* non-cacheable read-only */
    struct Page {
        uint32_t address;
        uint32_t want;
    };
    const uint32_t base = IPC_SM_DEFAULT_ADDRESS;
    const Page pages[] = {
        {base, kPageRwx}, /* holds offset 2048 */
        {base + 0x80000, kPageRwx},
        {base + 0xFF000, kPageRwx}, /* the last page of the pool */
        {base + 0x100000, kPageUncR}, /* beyond it: untouched */
        {0x00802000, kPageUncRwx},
        {0x00803000, kPageUncR},
    };
    std::vector<uint32_t> got;
    auto r = sim::runFirmware([&] {
        ipcInit();
        // Gives both areas an access that differs from either expected result, so pages the update
        // changes can be told from those it leaves alone. It follows ipcInit so that nothing done
        // there can replace this starting state.
        halMmuSetAccess(base, IPC_SM_DEFAULT_SIZE, HAL_MMU_ACCESS_UNCACHE_R);
        halMmuSetAccess(0x00802000, 0x2000, HAL_MMU_ACCESS_UNCACHE_R);
        ipc_update_buf_access();
        sim::HostAllocScope host;
        for (const Page &p : pages) {
            // Each table has one 32-bit entry per 4096-byte page, indexed from the start of its
            // memory: the page at base + 0x80000 lies 128 entries after the one at base.
            const uint32_t *entry = p.address >= CONFIG_RAM_PHY_ADDRESS
                                        ? gHalMmuTableL2ExtRam + (p.address - CONFIG_RAM_PHY_ADDRESS) / 4096
                                        : gHalMmuTableL2Sram + (p.address - CONFIG_SRAM_PHY_ADDRESS) / 4096;
            got.push_back(*entry);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), std::size(pages));
    // An entry is the page address with the access bits in its low part, for example 0x00802000 |
    // 0x072 = 0x00802072.
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], pages[i].address | pages[i].want) << std::hex << pages[i].address;
}
