/* The packet-buffer pool: uplink allocation under the hardware spinlock,
 * exhaustion and return, downlink return, and packets through channel 3. */
#include "hal_spinlock.h"
#include "ipc_test_util.h"
#include "sim_spinlock.h"

using namespace ipctest;

namespace {

// The small uplink pool is 256 buffers of 160 bytes: 515968 + 256 x 160 = 556928. The large one,
// just below it, is 316 buffers of 1568: 20480 + 316 x 1568 = 515968. These helpers check the
// range, not whether an offset is the start of a buffer.
bool isSmallUl(int off) { return off >= 515968 && off < 556928; }
bool isLargeUl(int off) { return off >= 20480 && off < 515968; }

ps_header *header(uint32_t offset) { return reinterpret_cast<ps_header *>(g_mdev.sm_base + offset); }

} // namespace

TEST(IpcPool, UplinkBuffersBySize)
{
    resetModemProgram();
    struct Case {
        uint32_t size;
        bool small;
    };
    // The sizes sit on both sides of the limit: 100 bytes still gets a small buffer and 101 a
    // large one. 1528 is the largest request accepted; 1529 below gives -22.
    const Case cases[] = {{0, true}, {1, true}, {100, true}, {101, false}, {1000, false}, {1528, false}};
    std::vector<int> got;
    std::vector<uint32_t> sizes, nexts;
    int tooBig = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ps = openWith(SMD_CH_PS, &rx);
        /* Headers the allocations must set. */
        for (uint32_t off : {515968u, 515968u + 160, 515968u + 320, 20480u, 20480u + 1568, 20480u + 2 * 1568}) {
            // Junk goes into the first three buffers of each size, the six that the cases take, so
            // correct header fields must come from the allocation.
            header(off)->next = 0xDEAD;
            header(off)->buf_size = 7;
        }
        for (const Case &c : cases) {
            int off = ipc_alloc_ul_ps_buf(ps, c.size);
            sim::HostAllocScope host;
            got.push_back(off);
            if (off > 0) {
                sizes.push_back(header(uint32_t(off))->buf_size);
                nexts.push_back(header(uint32_t(off))->next);
            }
        }
        tooBig = ipc_alloc_ul_ps_buf(ps, 1529);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(cases[i].size);
        EXPECT_TRUE(cases[i].small ? isSmallUl(got[i]) : isLargeUl(got[i])) << got[i];
        // buf_size is the size of the whole buffer, 160 or 1568, not the size asked for.
        EXPECT_EQ(sizes[i], cases[i].small ? 160u : 1568u);
        EXPECT_EQ(nexts[i], 0u);
    }
    /* Buffers come from the lists in order. */
    EXPECT_EQ(got[0], 515968);
    EXPECT_EQ(got[1], 515968 + 160);
    EXPECT_EQ(got[3], 20480);
    EXPECT_EQ(tooBig, -22);
}

/* Small buffers run out first and small requests fall back to large ones;
 * with both short the allocation fails with -12 and tells the modem; one
 * buffer the modem gives back is handed out again. */
TEST(IpcPool, ExhaustionAndReturn)
{
    resetModemProgram();
    int smallTaken = 0, largeTaken = 0, failed = 0, afterReturn = 0, largeFailed = 0;
    int lastTwoFallback = 0;
    uint32_t exhaustedBit = 0, bitAfterReturn = 0;
    bool returned = false, badReturn = true;
    int firstSmall[2] = {-1, -1};
    size_t batchReturned = 0;
    int smallAfterBatch = -1;
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ps = openWith(SMD_CH_PS, &rx);
        TraceCapture capture(&traces);
        int off;
        /* The small list hands out 254 of its 256 buffers (one entry
         * always stays empty and the last one is kept). */
        while (isSmallUl(off = ipc_alloc_ul_ps_buf(ps, 60))) {
            if (smallTaken < 2)
                firstSmall[smallTaken] = off;
            smallTaken++;
        }
        lastTwoFallback = off; /* down to its last two entries: a large one */
        // The call that ended the loop has already taken a large buffer, so the count starts at 1
        // instead of 0.
        largeTaken = isLargeUl(off) ? 1 : 0;
        while (isLargeUl(off = ipc_alloc_ul_ps_buf(ps, 60)))
            largeTaken++;
        failed = off;
        largeFailed = ipc_alloc_ul_ps_buf(ps, 500);
        exhaustedBit = g_mdev.ch[SMD_CH_PS].ul.pctrl->status & IPC_STATUS_BUF_EXHAUSTED;

        returned = sim::modem::returnUlBuffer(20480 + 7 * 1568);
        // Four bytes past the start of a buffer, so the offset names none and must be refused.
        badReturn = sim::modem::returnUlBuffer(20480 + 7 * 1568 + 4);
        // The failed allocations set the flag; giving back one buffer is enough to clear it.
        bitAfterReturn = g_mdev.ch[SMD_CH_PS].ul.pctrl->status & IPC_STATUS_BUF_EXHAUSTED;
        /* A return makes one more entry count: the list hands out the
         * oldest entry it holds, the last buffer of the pool. */
        afterReturn = ipc_alloc_ul_ps_buf(ps, 500);
        /* A chain's buffers go back together; an offset that is no buffer
         * is passed over. */
        const uint32_t chain[] = {uint32_t(firstSmall[0]), 20480 + 7 * 1568 + 4, uint32_t(firstSmall[1])};
        // Two of the three entries are real buffers, so the count is 2. With them the small list
        // is above its reserve again, and the next 60-byte request need not fall back to a large
        // buffer.
        batchReturned = sim::modem::returnUlBuffers(chain);
        smallAfterBatch = ipc_alloc_ul_ps_buf(ps, 60);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(smallTaken, 254);
    EXPECT_TRUE(isLargeUl(lastTwoFallback));
    // Like the small list, the large one keeps two entries: 316 - 2 = 314. The first of these went
    // to the request that ended the small loop.
    EXPECT_EQ(largeTaken, 314);
    EXPECT_EQ(failed, -12);
    EXPECT_EQ(largeFailed, -12);
    EXPECT_EQ(exhaustedBit, IPC_STATUS_BUF_EXHAUSTED);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(badReturn);
    EXPECT_EQ(bitAfterReturn, 0u);
    // Buffers 0 to 313 were handed out, so number 314 is next, at 20480 + 314 x 1568 = 512832.
    // Buffer 7, just returned, waits behind it in the list.
    EXPECT_EQ(afterReturn, 20480 + 314 * 1568);
    EXPECT_EQ(batchReturned, 2u);
    EXPECT_TRUE(isSmallUl(smallAfterBatch));
    EXPECT_TRUE(anyTraceHas(traces, "no UL buffer for 60 bytes"));
    EXPECT_TRUE(anyTraceHas(traces, "UL small buffers short"));
}

/* The allocation waits while the modem holds the lists' spinlock. */
TEST(IpcPool, AllocationWaitsForTheModemsSpinlock)
{
    resetModemProgram();
    int off = 0;
    int64_t took = 0;
    sim::spinlock::Stats stats;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ps = openWith(SMD_CH_PS, &rx);
        // The duration is in half microseconds: 100 of them make 50 us.
        ASSERT_TRUE(sim::spinlock::modemHoldFor(HAL_SPINLOCK_ID_UL_BUFFERS, 50 * 2)); /* 50 us */
        int64_t t0 = osiUpTimeUS();
        off = ipc_alloc_ul_ps_buf(ps, 10);
        took = osiUpTimeUS() - t0;
        stats = sim::spinlock::stats(HAL_SPINLOCK_ID_UL_BUFFERS);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(off, 515968);
    EXPECT_GE(took, 50);
    // At least one read by this side found the lock taken, so the allocation did wait on it. The
    // next check wants the lock released again afterwards.
    EXPECT_GT(stats.apBusyReads, 0u);
    EXPECT_EQ(sim::spinlock::holder(HAL_SPINLOCK_ID_UL_BUFFERS), sim::spinlock::Holder::None);
}

/* Downlink buffers go back to the list of their pool; an offset of no DL
 * buffer changes no list but still clears the exhausted flag. */
TEST(IpcPool, DownlinkBuffersReturn)
{
    resetModemProgram();
    struct Case {
        const char *what;
        bool modemTakes;  /* a buffer taken by the modem first and returned */
        bool small;
        uint32_t offset;  /* when not taken */
        bool listChanges;
    };
    // Large downlink buffers start at 556928, 1600 bytes each; small ones follow at 556928 + 256 x
    // 1600 = 966528, 320 bytes each, and end at 1048448. The last case names a real buffer, but
    // with none taken its list is already full.
    const Case cases[] = {
        {"large", true, false, 0, true},
        {"small", true, true, 0, true},
        {"below the pool", false, false, 100, false},
        {"inside a large buffer", false, false, 556928 + 1600 + 8, false},
        {"beyond the small pool", false, false, 966528 + 256 * 320, false},
        {"an uplink buffer", false, false, 20480, false},
        {"every buffer home already", false, false, 556928, false},
    };
    struct Result {
        int rc = 1;
        uint32_t bigProducerBefore = 0, bigProducerAfter = 0, litProducerBefore = 0, litProducerAfter = 0;
        uint32_t entry = 0, offset = 0, exhaustedAfter = 1;
    };
    std::vector<Result> results(std::size(cases));
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ps = openWith(SMD_CH_PS, &rx);
        TraceCapture capture(&traces);
        ch_buf_ctrl *dl = g_mdev.ch[SMD_CH_PS].dl.pctrl;
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case &c = cases[i];
            Result &res = results[i];
            res.offset = c.offset;
            if (c.modemTakes)
                res.offset = uint32_t(sim::modem::takeDlBuffer(c.small));
            /* The modem ran out earlier. */
            dl->status = dl->status | IPC_STATUS_BUF_EXHAUSTED;
            res.bigProducerBefore = dl->free_net;
            res.litProducerBefore = dl->free_net_l;
            res.rc = ipc_free_dl_ps_buf(ps, res.offset);
            res.bigProducerAfter = dl->free_net;
            res.litProducerAfter = dl->free_net_l;
            uint32_t *list = c.small ? g_mdev.ch[SMD_CH_PS].dl.net_free_buf_l : g_mdev.ch[SMD_CH_PS].dl.net_free_buf_b;
            // The return fills the slot the producer pointed at before the call, so the old value
            // is the index to look at.
            uint32_t producer = c.small ? res.litProducerBefore : res.bigProducerBefore;
            res.entry = list[producer];
            res.exhaustedAfter = dl->status & IPC_STATUS_BUF_EXHAUSTED;
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const Result &res = results[i];
        SCOPED_TRACE(c.what);
        // The call gives 0 even for an offset it does not put back; the unchanged counters show
        // the difference.
        EXPECT_EQ(res.rc, 0);
        EXPECT_EQ(res.exhaustedAfter, 0u);
        uint32_t movedBig = res.bigProducerAfter - res.bigProducerBefore;
        uint32_t movedLit = res.litProducerAfter - res.litProducerBefore;
        if (c.listChanges) {
            EXPECT_EQ(c.small ? movedLit : movedBig, 1u);
            EXPECT_EQ(c.small ? movedBig : movedLit, 0u);
            EXPECT_EQ(res.entry, res.offset);
        } else {
            EXPECT_EQ(movedBig + movedLit, 0u);
        }
    }
    EXPECT_TRUE(anyTraceHas(traces, "returned offset 0x64 is no DL buffer"));
    EXPECT_TRUE(anyTraceHas(traces, "returned twice"));
}

/* Packets through channel 3: this side fills uplink buffers and writes the
 * head of their chain; the modem answers each with a downlink buffer. */
TEST(IpcPool, PacketsThroughChannel3)
{
    resetModemProgram();
    /* The modem: every uplink packet comes back in one downlink chain. */
    sim::modem::setChannelHandler(SMD_CH_PS, [](unsigned ch) {
        uint32_t head;
        // Each message is one 4-byte head offset; the loop ends when a full one can no longer be
        // read.
        while (sim::modem::receive(ch, &head, sizeof(head)) == sizeof(head)) {
            uint32_t dlHead = 0, prev = 0;
            for (uint32_t off = head; off != 0;) {
                auto *ul = reinterpret_cast<ps_header *>(sim::modem::shared(off));
                // Packets under 200 bytes get a small buffer: with data at 64, 199 bytes end at
                // 263, inside 320. A 1400-byte packet ends at 1464, inside 1600.
                auto dl = sim::modem::takeDlBuffer(ul->len < 200);
                ASSERT_GT(dl, 0);
                auto *h = reinterpret_cast<ps_header *>(sim::modem::shared(uint32_t(dl)));
                *h = ps_header{};
                h->cid = ul->cid;
                h->simid = ul->simid;
                h->len = ul->len;
                h->data_off = 64;
                h->buf_size = ul->len < 200 ? 320 : 1600;
                memcpy(reinterpret_cast<uint8_t *>(h) + 64, sim::modem::shared(off + ul->data_off), ul->len);
                // Links the answers in the order of the uplink chain. Offset 0 stands for no
                // previous buffer here and, as next, for the end of a chain.
                if (prev != 0)
                    reinterpret_cast<ps_header *>(sim::modem::shared(prev))->next = uint32_t(dl);
                else
                    dlHead = uint32_t(dl);
                prev = uint32_t(dl);
                // Read before the buffer is given back, because afterwards it may be reused.
                uint32_t next = ul->next;
                sim::modem::returnUlBuffer(off);
                off = next;
            }
            // Sent once the whole chain is linked, so one word answers all its packets.
            sim::modem::send(ch, &dlHead, sizeof(dlHead));
        }
    });
    // Packets of 20 and 99 bytes use small buffers in both directions, those of 1400 and 600 large
    // ones, so the chains mix the two sizes.
    const std::vector<size_t> lengths = {20, 1400, 99, 600};
    std::vector<std::vector<uint8_t>> got;
    int wrote = 0;
    uint32_t chainLength = 0;
    uint32_t returnedBig = 0, returnedLit = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ps = openWith(SMD_CH_PS, &rx);
        ipc_ch_set_event_mask(ps, IPC_EVENT_READ_AVAIL);
        uint32_t head = 0, prev = 0;
        for (size_t i = 0; i < lengths.size(); i++) {
            int off = ipc_alloc_ul_ps_buf(ps, uint32_t(lengths[i]));
            ASSERT_GT(off, 0);
            ps_header *h = header(uint32_t(off));
            h->cid = 1;
            h->simid = 0;
            h->len = uint16_t(lengths[i]);
            h->data_off = IPC_PS_DATA_OFFSET;
            std::vector<uint8_t> p = pattern(lengths[i], uint8_t(i));
            memcpy(reinterpret_cast<uint8_t *>(h) + IPC_PS_DATA_OFFSET, p.data(), p.size());
            // No next is written for the last packet: the allocation has already set it to 0,
            // which ends the chain.
            if (prev != 0)
                header(prev)->next = uint32_t(off);
            else
                head = uint32_t(off);
            prev = uint32_t(off);
        }
        // The count is in head offsets, not bytes: 1 sends one 4-byte word for all four packets,
        // and the call returns 4.
        wrote = ipc_ch_write(ps, &head, 1);
        ASSERT_TRUE(waitNotify(&rx));
        uint32_t dlHead = 0;
        ASSERT_EQ(ipc_ch_read(ps, &dlHead, 1), 4);
        ASSERT_TRUE(ipc_dl_ps_buf_valid(dlHead));
        // The limit of 10 stops the walk if the chain loops back on itself.
        for (uint32_t off = dlHead; off != 0 && chainLength < 10; chainLength++) {
            ps_header *h = header(off);
            // next is saved, and the payload copied out, before the buffer goes back, as the modem
            // may then use it again.
            uint32_t next = h->next;
            {
                sim::HostAllocScope host;
                const uint8_t *p = reinterpret_cast<uint8_t *>(h) + h->data_off;
                got.emplace_back(p, p + h->len);
            }
            ipc_free_dl_ps_buf(ps, off);
            off = next;
        }
        // Each return moves one producer by one, and the four answers are two large and two small
        // buffers, hence 2 and 2.
        returnedBig = g_mdev.ch[SMD_CH_PS].dl.pctrl->free_net;
        returnedLit = g_mdev.ch[SMD_CH_PS].dl.pctrl->free_net_l;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(wrote, 4);
    EXPECT_EQ(chainLength, lengths.size());
    ASSERT_EQ(got.size(), lengths.size());
    for (size_t i = 0; i < lengths.size(); i++)
        EXPECT_EQ(got[i], pattern(lengths[i], uint8_t(i))) << i;
    EXPECT_EQ(returnedBig, 2u);
    EXPECT_EQ(returnedLit, 2u);
}
