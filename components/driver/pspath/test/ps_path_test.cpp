/* The packet-data path: interfaces, uplink batches and their timing,
 * downlink chains sorted by interface, and chains from the modem that are
 * not sound. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "drv_md_ipc.h"
#include "drv_ps_path.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "sim_modem_packet.h"

namespace {

/* What the modem saw on channel 3: one entry per chain. */
struct UlChain {
    int64_t atUs;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<uint8_t> simCids;
};

// Points at the running fixture's vector. recordChains does not check it for null, so it must be
// set while that handler is installed.
std::vector<UlChain> *gChains;

// Plays the modem's side. Each 4-byte word in the ring is the offset of a chain's head buffer; the
// chain is followed to offset 0, its packets are copied out and its buffers handed back.
void recordChains(unsigned channel)
{
    sim::HostAllocScope host;
    while (sim::modem::readable(channel) >= 4) {
        uint32_t off = 0;
        sim::modem::receive(channel, &off, 4);
        UlChain c;
        // Dividing by the ticks per microsecond puts the time in the unit of osiUpTimeUS, which
        // the batch test compares it with.
        c.atUs = int64_t(sim::clock().now() / (sim::kTicksPerMs / 1000));
        while (off != 0) {
            auto *h = reinterpret_cast<ps_header *>(sim::modem::shared(off));
            c.packets.emplace_back(sim::modem::shared(off) + h->data_off, sim::modem::shared(off) + h->data_off + h->len);
            c.simCids.push_back(uint8_t(h->simid << 4 | h->cid));
            // Read before the buffer is returned, since a returned buffer may be used again and
            // its header overwritten.
            const uint32_t next = h->next;
            sim::modem::returnUlBuffer(off);
            off = next;
        }
        gChains->push_back(std::move(c));
    }
}

// Brings the layers up in the order they need. drvPsPathInit panics when its channel does not
// open, so the modem gets up to 100 sleeps of 1 ms to come up first; false means it did not.
bool startPath()
{
    ipcInit();
    sim::modem::release();
    for (int i = 0; i < 100 && !sim::modem::released(); i++)
        osiThreadSleep(1);
    if (!sim::modem::released())
        return false;
    drvPsPathInit();
    return true;
}

struct Arrivals {
    int calls = 0;
    drvPsIntf_t *last = nullptr;
};

void countArrival(void *ctx, drvPsIntf_t *intf)
{
    auto *a = static_cast<Arrivals *>(ctx);
    a->calls++;
    a->last = intf;
}

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27. Packets with different seeds
// differ from the first byte on, which exposes mixed-up order or contents.
std::vector<uint8_t> packetOf(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint8_t(seed + i * 13);
    return v;
}

class PsPath : public ::testing::Test {
protected:
    // The vector is set before the handler that writes to it is installed; TearDown goes the other
    // way round and clears the modem program before the pointer.
    void SetUp() override
    {
        sim::modem::clearProgram();
        gChains = &chains;
        sim::modem::setChannelHandler(SMD_CH_PS, recordChains);
    }
    void TearDown() override
    {
        sim::modem::clearProgram();
        gChains = nullptr;
    }
    std::vector<UlChain> chains;
};

} // namespace

TEST_F(PsPath, OpenTakesEachContextOnce)
{
    struct Case {
        uint8_t sim, cid;
        bool opens;
    };
    // Both ends of the valid range, then one step outside each limit: SIM 2, cid 0 and cid 8.
    const Case cases[] = {{0, 1, true}, {1, 7, true}, {2, 1, false}, {0, 0, false}, {0, 8, false}};
    std::vector<bool> opened;
    bool second = true, reopened = false;
    uint8_t simCid = 0;
    auto r = sim::runFirmware([&] {
        // A failed ASSERT inside the lambda leaves the lambda only; the checks after the run still
        // execute.
        ASSERT_TRUE(startPath());
        for (const Case &c : cases) {
            drvPsIntf_t *i = drvPsIntfOpen(c.sim, c.cid, nullptr, nullptr);
            // Vectors that outlive the firmware run grow inside a HostAllocScope; those local to
            // the firmware body, such as the write buffers of other tests, do without it.
            sim::HostAllocScope host;
            opened.push_back(i != nullptr);
        }
        // (0, 1) is still open from the first case, so this must be refused.
        second = drvPsIntfOpen(0, 1, nullptr, nullptr) != nullptr;
        drvPsIntf_t *i = drvPsIntfOpen(1, 3, nullptr, nullptr);
        simCid = drvPsIntfSimCid(i);
        drvPsIntfClose(i);
        reopened = drvPsIntfOpen(1, 3, nullptr, nullptr) != nullptr;
    });
    ASSERT_TRUE(r.finished);
    for (size_t k = 0; k < std::size(cases); k++)
        EXPECT_EQ(opened[k], cases[k].opens) << "sim " << int(cases[k].sim) << " cid " << int(cases[k].cid);
    EXPECT_FALSE(second);
    // SIM 1 in the high four bits and cid 3 in the low ones.
    EXPECT_EQ(simCid, 0x13);
    EXPECT_TRUE(reopened);
}

/* Sizes: what a large buffer holds after its head goes; more is refused. */
TEST_F(PsPath, WriteSizes)
{
    struct Case {
        int size;
        int result;
    };
    // Size 0 succeeds without taking a buffer. 1568 is the 1528-byte limit plus the 40-byte head:
    // a size that fits the whole buffer is still too big for its data part.
    const Case cases[] = {{0, 0}, {1, 1}, {100, 100}, {101, 101}, {DRV_PS_UL_MAX_SIZE, DRV_PS_UL_MAX_SIZE},
                          {DRV_PS_UL_MAX_SIZE + 1, -1}, {1568, -1}};
    std::vector<int> got;
    int closedWrite = 0, nullData = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startPath());
        drvPsIntf_t *i = drvPsIntfOpen(0, 1, nullptr, nullptr);
        std::vector<uint8_t> buf(2000, 0x5A);
        for (const Case &c : cases) {
            int n = drvPsIntfWrite(i, buf.data(), c.size, 0, 0);
            sim::HostAllocScope host;
            got.push_back(n);
        }
        // A null pointer gives -1 here because the size is not 0; the size 0 check comes before
        // the pointer check.
        nullData = drvPsIntfWrite(i, nullptr, 10, 0, 0);
        drvPsIntfClose(i);
        closedWrite = drvPsIntfWrite(i, buf.data(), 10, 0, 0);
        // Gives the 2 ms timer time to send what is still batched. Closing the interface empties
        // its downlink queue only, so packets accepted before the close must still arrive.
        osiThreadSleep(10);
    });
    ASSERT_TRUE(r.finished);
    for (size_t k = 0; k < std::size(cases); k++)
        EXPECT_EQ(got[k], cases[k].result) << cases[k].size;
    EXPECT_EQ(nullData, -1);
    EXPECT_EQ(closedWrite, -1);
    size_t packets = 0;
    for (const UlChain &c : chains)
        packets += c.packets.size();
    // The four are the sizes 1, 100, 101 and 1528. They are summed over the chains because timing
    // decides how they are grouped.
    EXPECT_EQ(packets, 4u) << "every accepted packet reached the modem";
}

/* A packet after a quiet millisecond goes at once; packets right behind it
 * go in a chain of ten, sent at the tenth write; a short burst goes when the
 * 2 ms timer fires. Packets keep their order, bytes and context. */
TEST_F(PsPath, UplinkBatches)
{
    int64_t t0 = 0, tTail = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startPath());
        drvPsIntf_t *a = drvPsIntfOpen(0, 1, nullptr, nullptr);
        drvPsIntf_t *b = drvPsIntfOpen(1, 2, nullptr, nullptr);
        // Longer than the 1000 us flush age counted from drvPsPathInit, so the first write below
        // is sent alone and at once.
        osiThreadSleep(5);
        t0 = osiUpTimeUS();
        drvPsIntfWrite(a, packetOf(60, 0).data(), 60, 0, 0);
        // These writes follow the flush by less than its age limit, so they collect until the
        // tenth fills the batch. Alternating the interfaces shows that all contexts share one
        // batch.
        for (int k = 0; k < 10; k++) {
            std::vector<uint8_t> p = packetOf(200 + k, uint8_t(k + 1));
            drvPsIntfWrite(k % 2 ? b : a, p.data(), int(p.size()), 0, 0);
        }
        tTail = osiUpTimeUS();
        // The tenth write has just flushed and restarted the age, so these three wait. The first
        // starts the timer and the other two leave it running.
        for (int k = 0; k < 3; k++)
            drvPsIntfWrite(a, packetOf(30, uint8_t(100 + k)).data(), 30, 0, 0);
        osiThreadSleep(10);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(chains.size(), 3u);
    EXPECT_EQ(chains[0].packets.size(), 1u);
    EXPECT_LT(chains[0].atUs - t0, 500);
    ASSERT_EQ(chains[1].packets.size(), 10u);
    // Under 500 us rules out the 2 ms timer as the sender, leaving the full batch as the cause.
    EXPECT_LT(chains[1].atUs - t0, 500) << "sent at the tenth write";
    for (int k = 0; k < 10; k++) {
        EXPECT_EQ(chains[1].packets[size_t(k)], packetOf(200 + size_t(k), uint8_t(k + 1)));
        // Even packets come from SIM 0 cid 1, odd ones from SIM 1 cid 2; each buffer carries its
        // own context within the shared chain.
        EXPECT_EQ(chains[1].simCids[size_t(k)], k % 2 ? 0x12 : 0x01);
    }
    ASSERT_EQ(chains[2].packets.size(), 3u);
    // The lower bound sits just under the 2 ms timer period, and the upper one leaves room for a
    // late timer.
    EXPECT_GE(chains[2].atUs - tTail, 1900) << "sent by the timer";
    EXPECT_LT(chains[2].atUs - tTail, 3500);
}

/* Downlink: the callback fires once when the queue goes from empty to
 * non-empty; reads drain it packet by packet; a small read buffer leaves
 * the packet queued; a new callback is called at the next batch. */
TEST_F(PsPath, DownlinkChains)
{
    Arrivals arrivals, other;
    std::vector<int> reads;
    std::vector<std::vector<uint8_t>> got;
    int callsAfterSecond = 0, callsAfterNewCb = 0, otherCalls = 0;
    const std::vector<std::vector<uint8_t>> sent = {packetOf(20, 1), packetOf(1500, 2), packetOf(280, 3)};
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startPath());
        drvPsIntf_t *i = drvPsIntfOpen(0, 5, countArrival, &arrivals);
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 5, sent));
        }
        osiThreadSleep(5);
        uint8_t small[10];
        // The first packet has 20 bytes and the buffer 10: the read must fail with -1 and leave
        // the packet for the next read.
        const int tooSmall = drvPsIntfRead(i, small, sizeof small);
        {
            sim::HostAllocScope host;
            reads.push_back(tooSmall);
        }
        // Three reads take the three packets of the one chain; the fourth finds the queue empty
        // and returns 0.
        for (int k = 0; k < 4; k++) {
            uint8_t buf[DRV_PS_DL_UNIT_SIZE];
            int n = drvPsIntfRead(i, buf, sizeof buf);
            sim::HostAllocScope host;
            reads.push_back(n);
            if (n > 0)
                got.emplace_back(buf, buf + n);
        }
        /* Two batches while data waits: no second call. */
        {
            sim::HostAllocScope host;
            // The reads above emptied the queue, so this chain brings the second call. The one
            // after it finds this one still queued and brings none.
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 5, {packetOf(40, 4)}));
        }
        osiThreadSleep(5);
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 5, {packetOf(40, 5)}));
        }
        osiThreadSleep(5);
        callsAfterSecond = arrivals.calls;
        // Setting a callback forces a call at the next chain although two are already waiting. The
        // context given at open is kept, so the call is still counted in arrivals.
        drvPsIntfSetDataArriveCB(i, countArrival);
        {
            sim::HostAllocScope host;
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 5, {packetOf(40, 6)}));
        }
        osiThreadSleep(5);
        callsAfterNewCb = arrivals.calls;
        otherCalls = other.calls;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(reads.size(), 5u);
    EXPECT_EQ(reads[0], -1);
    EXPECT_EQ(reads[1], 20);
    EXPECT_EQ(reads[2], 1500);
    EXPECT_EQ(reads[3], 280);
    EXPECT_EQ(reads[4], 0);
    EXPECT_EQ(got, sent);
    EXPECT_EQ(callsAfterSecond, 2) << "the first chain, then the one that found the queue empty";
    EXPECT_EQ(callsAfterNewCb, 3);
    EXPECT_EQ(otherCalls, 0);
}

/* Chains the modem writes badly, or for no open interface, are returned
 * without a callback and without following a bad link; the buffers of the
 * sound part go back to the modem. */
TEST_F(PsPath, UnsoundDownlinkChainsAreDropped)
{
    // One fault per round. The order matters: the expected counts of returned buffers below are
    // indexed by it.
    enum Fault { ClosedInterface, UnknownCid, LengthOverrun, NextNotABuffer, Loop, HeadNotABuffer };
    const Fault faults[] = {ClosedInterface, UnknownCid, LengthOverrun, NextNotABuffer, Loop, HeadNotABuffer};
    Arrivals arrivals;
    std::vector<uint32_t> returned;
    drvPsPathStats_t stats = {};
    int readAfter = 1;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startPath());
        drvPsIntf_t *i = drvPsIntfOpen(0, 1, countArrival, &arrivals);
        ch_buf_ctrl *dl = g_mdev.ch[SMD_CH_PS].dl.pctrl;
        for (Fault f : faults) {
            // Taken before the buffers leave the pool; the growth from here on is the number of
            // buffers the driver gave back in this round.
            const uint32_t before = dl->free_net + dl->free_net_l;
            uint32_t head = 0, second = 0;
            {
                sim::HostAllocScope host;
                head = uint32_t(sim::modem::takeDlBuffer(false));
                second = uint32_t(sim::modem::takeDlBuffer(false));
            }
            // Each round starts from a sound chain of two buffers, head then second, which the
            // switch breaks in one place.
            auto *h1 = reinterpret_cast<ps_header *>(sim::modem::shared(head));
            auto *h2 = reinterpret_cast<ps_header *>(sim::modem::shared(second));
            *h1 = ps_header{second, 1, 0, 100, 0, 0, 0, IPC_DL_BIG_BUF_SIZE, 40, 0};
            *h2 = ps_header{0, 1, 0, 100, 0, 0, 0, IPC_DL_BIG_BUF_SIZE, 40, 0};
            uint32_t unit = head;
            switch (f) {
            // A valid cid that nobody opened: the chain itself is sound, but it has no owner to
            // queue it for.
            case ClosedInterface: h1->cid = h2->cid = 2; break;
            // Only the head is changed, since the interface is chosen from the head's header
            // alone. 9 lies beyond the highest cid, 7.
            case UnknownCid: h1->cid = 9; break;
            // The length equals the whole buffer, so with the data starting after the header the
            // packet runs past the end. The links stay sound, which is why both buffers can go
            // back.
            case LengthOverrun: h2->len = IPC_DL_BIG_BUF_SIZE; break;
            // Points inside the second buffer rather than at its start. The walk stops there, so
            // the second buffer is not returned.
            case NextNotABuffer: h1->next = second + 4; break;
            // The chain never reaches offset 0. The driver marks each buffer it has seen and stops
            // when the head comes up again.
            case Loop: h2->next = head; break;
            // The word sent names no downlink buffer, so the driver drops it before reading any
            // header, and the two buffers taken stay out.
            case HeadNotABuffer: unit = 12; break;
            }
            sim::modem::send(SMD_CH_PS, &unit, 4);
            osiThreadSleep(5);
            sim::HostAllocScope host;
            returned.push_back(dl->free_net + dl->free_net_l - before);
        }
        readAfter = drvPsIntfRead(i, nullptr, 0);
        uint8_t buf[DRV_PS_DL_UNIT_SIZE];
        // 0 rather than a length shows that none of the bad chains was left in the open
        // interface's queue.
        readAfter = drvPsIntfRead(i, buf, sizeof buf);
        drvPsPathGetStats(&stats);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(arrivals.calls, 0);
    EXPECT_EQ(readAfter, 0);
    // One drop for each fault, including the head that was no buffer at all.
    EXPECT_EQ(stats.dl_dropped_chains, std::size(faults));
    ASSERT_EQ(returned.size(), std::size(faults));
    EXPECT_EQ(returned[0], 2u) << "closed interface: both buffers back";
    EXPECT_EQ(returned[1], 2u) << "unknown cid";
    EXPECT_EQ(returned[2], 2u) << "overrun: both buffers are the modem's, neither is read";
    EXPECT_EQ(returned[3], 1u) << "bad link: only the head, the link is not followed";
    EXPECT_EQ(returned[4], 2u) << "loop: each buffer once";
    EXPECT_EQ(returned[5], 0u) << "no buffer named";
}

/* An empty unit inside a chain is passed over: the reader never sees 0
 * (which means "nothing queued") while packets wait behind it. */
TEST_F(PsPath, EmptyUnitDoesNotStrandThePackets)
{
    Arrivals arrivals;
    std::vector<int> reads;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startPath());
        drvPsIntf_t *i = drvPsIntfOpen(0, 1, countArrival, &arrivals);
        {
            sim::HostAllocScope host;
            // The middle packet has length 0. The second read frees it and goes on to the 40-byte
            // packet within the same call.
            ASSERT_TRUE(sim::modem::packet::sendDownlink(0, 1, {packetOf(30, 1), {}, packetOf(40, 2)}));
        }
        osiThreadSleep(5);
        for (int k = 0; k < 3; k++) {
            uint8_t buf[DRV_PS_DL_UNIT_SIZE];
            int n = drvPsIntfRead(i, buf, sizeof buf);
            sim::HostAllocScope host;
            reads.push_back(n);
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(reads, (std::vector<int>{30, 40, 0}));
    EXPECT_EQ(arrivals.calls, 1);
}

/* The modem stops reading channel 3 until its ring is full: the packets
 * behind stay in the open batch (nothing is lost or reported sent twice)
 * and reach the modem, in order, once it reads again. */
TEST_F(PsPath, BatchTheRingCannotTakeWaitsForTheModem)
{
    // Leaves the words in the ring unread, so it fills up and the driver's writes to it start to
    // fail.
    sim::modem::setChannelHandler(SMD_CH_PS, [](unsigned) {});
    constexpr int kPackets = 515;
    int accepted = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startPath());
        drvPsIntf_t *a = drvPsIntfOpen(0, 1, nullptr, nullptr);
        for (int k = 0; k < kPackets; k++) {
            // The packet number takes two bytes because it goes past 255: packet 514 starts with
            // 2, 2.
            uint8_t p[8] = {uint8_t(k >> 8), uint8_t(k), 1, 2, 3, 4, 5, 6};
            if (drvPsIntfWrite(a, p, sizeof p, 0, 0) == int(sizeof p))
                accepted++;
            // 2 ms is more than the flush age, so each packet goes as a chain of its own while the
            // ring has room. Once it is full, each write adds to the batch that could not be sent.
            osiThreadSleep(2);
        }
        {
            sim::HostAllocScope host;
            sim::modem::setChannelHandler(SMD_CH_PS, recordChains);
            // The ring already holds unread words, so they are drained by an explicit call instead
            // of waiting for the driver to send again.
            sim::modem::post([] { recordChains(SMD_CH_PS); });
        }
        // The driver's 2 ms retry timer offers the waiting batch again now that the ring has room.
        osiThreadSleep(50);
    });
    ASSERT_TRUE(r.finished);
    // A write whose flush fails still returns its size: the packet is in the batch and will be
    // offered again.
    EXPECT_EQ(accepted, kPackets);
    std::vector<int> order;
    for (const UlChain &c : chains)
        for (const auto &p : c.packets)
            order.push_back(p[0] << 8 | p[1]);
    ASSERT_EQ(order.size(), size_t(kPackets));
    // Finds a lost, repeated or reordered packet, since each position must hold its own number.
    for (int k = 0; k < kPackets; k++)
        ASSERT_EQ(order[size_t(k)], k);
    EXPECT_GT(chains.back().packets.size(), 1u) << "the packets behind the full ring went as one batch";
}
