/* Fuzzing of the downlink: chains the modem writes with random heads
 * (lengths, payload offsets, links to the chain's own buffers, to nowhere
 * or back, SIMs and cids) and random or nearly valid IP packets, through
 * the packet-data path, the interface and the stack. Every buffer the modem
 * handed over must come back exactly once, and the firmware must neither
 * stop nor lose its interface.
 *   net_downlink_fuzz [--gtest_...]   with NET_FUZZ_ITERATIONS and
 *   NET_FUZZ_SEED in the environment (defaults 3000 and 1). */
#include <stdlib.h>

#include <algorithm>
#include <random>

#include "sim_fuzz_env.h"
#include "../test/net_test_util.h"
#include "lwip/inet_chksum.h"
#include "lwip/tcpip.h"
#include "lwip/prot/ip4.h"

using namespace nettest;

namespace {

using Bytes = std::vector<uint8_t>;

/* An IPv4 packet for the context, sound or slightly broken. */
Bytes ipPacket(std::mt19937 &rng, uint32_t dst)
{
    static const uint8_t kProtocols[] = {1, 6, 17, 58, 255};
    const size_t size = rng() % 4 ? 20 + rng() % 200 : rng() % 1600;
    Bytes p(size);
    for (auto &b : p)
        b = uint8_t(rng());
    if (size >= 20 && rng() % 4) {
        p[0] = rng() % 8 ? 0x45 : uint8_t(0x40 | (rng() % 16));
        const uint16_t len = rng() % 8 ? uint16_t(size) : uint16_t(rng());
        p[2] = uint8_t(len >> 8);
        p[3] = uint8_t(len);
        p[6] = rng() % 4 ? 0 : uint8_t(rng()); /* fragments now and then */
        p[9] = kProtocols[rng() % 5];
        memcpy(&p[16], &dst, 4);
        p[10] = p[11] = 0;
        if (rng() % 4) {
            const uint16_t sum = inet_chksum(p.data(), 20);
            memcpy(&p[10], &sum, 2);
        }
    }
    return p;
}

struct DlCount {
    uint32_t bigFree, litFree;
};

/* Buffers at home in a free list (the modem's reading of its indices: equal
 * indices mean every buffer is home). */
uint32_t home(uint32_t producer, uint32_t consumer, uint32_t count)
{
    producer %= count;
    consumer %= count;
    return producer == consumer ? count : (producer + count - consumer) % count;
}

DlCount dlFree()
{
    ch_buf_ctrl *dl = g_mdev.ch[SMD_CH_PS].dl.pctrl;
    return {home(dl->free_net, dl->alloc_net, IPC_DL_BIG_COUNT), home(dl->free_net_l, dl->alloc_net_l, IPC_DL_LIT_COUNT)};
}

/* Writes one chain as a careless or hostile modem might; false when the
 * modem had no buffers or ring space left. */
bool writeChain(std::mt19937 &rng, uint32_t dst)
{
    if (sim::modem::writable(SMD_CH_PS) < 4)
        return false;
    const int n = 1 + int(rng() % 4);
    std::vector<uint32_t> offs;
    for (int i = 0; i < n; i++) {
        const bool small = rng() % 2;
        const int64_t off = sim::modem::takeDlBuffer(small);
        if (off < 0)
            break;
        offs.push_back(uint32_t(off));
    }
    if (offs.empty())
        return false;
    for (size_t i = 0; i < offs.size(); i++) {
        auto *h = reinterpret_cast<ps_header *>(sim::modem::shared(offs[i]));
        const uint32_t size = offs[i] >= g_mdev.dl_lit_start ? IPC_DL_LIT_BUF_SIZE : IPC_DL_BIG_BUF_SIZE;
        Bytes p = ipPacket(rng, dst);
        memset(h, 0, sizeof *h);
        h->simid = rng() % 16 ? 0 : uint8_t(rng() % 4);
        h->cid = rng() % 16 ? 1 : uint8_t(rng() % 10);
        h->data_off = rng() % 8 ? 40 : uint32_t(rng() % (size + 64));
        h->buf_size = size;
        const size_t room = h->data_off < size ? size - h->data_off : 0;
        const size_t len = std::min(p.size(), room);
        h->len = rng() % 8 ? uint16_t(len) : uint16_t(rng());
        if (len > 0 && h->data_off + len <= size)
            memcpy(sim::modem::shared(offs[i]) + h->data_off, p.data(), len);
        h->next = i + 1 < offs.size() ? offs[i + 1] : 0;
        switch (rng() % 16) {
        case 0: h->next = offs[rng() % offs.size()]; break;   /* back into the chain */
        case 1: h->next = offs[i] + 4 + rng() % 64; break;    /* into a buffer */
        case 2: h->next = rng(); break;                       /* anywhere */
        default: break;
        }
    }
    uint32_t head = rng() % 32 ? offs[0] : uint32_t(rng());
    /* The buffers the chain cannot reach (a broken link, a head that names
     * none) stay with the modem: it gives them back one by one, for a
     * context that does not exist, as it would after noticing. */
    std::vector<bool> reached(offs.size(), false);
    for (uint32_t off = head;;) {
        auto it = std::find(offs.begin(), offs.end(), off);
        if (it == offs.end() || reached[size_t(it - offs.begin())])
            break;
        reached[size_t(it - offs.begin())] = true;
        off = reinterpret_cast<ps_header *>(sim::modem::shared(off))->next;
    }
    sim::modem::send(SMD_CH_PS, &head, 4);
    for (size_t i = 0; i < offs.size(); i++) {
        if (reached[i])
            continue;
        uint32_t copy = offs[i];
        auto *h = reinterpret_cast<ps_header *>(sim::modem::shared(copy));
        *h = ps_header{0, 9, 3, 0, 0, 0, 0, 0, 40, 0};
        while (sim::modem::writable(SMD_CH_PS) < 4)
            osiThreadSleep(1);
        sim::modem::send(SMD_CH_PS, &copy, 4);
    }
    return true;
}

} // namespace

class NetDownlinkFuzz : public NetFixture {};

TEST_F(NetDownlinkFuzz, EveryBufferComesBackOnce)
{
    const uint32_t iterations = sim::fuzzEnv("NET_FUZZ_ITERATIONS", 3000);
    const uint32_t seed = sim::fuzzEnv("NET_FUZZ_SEED", 1);
    DlCount before{}, after{};
    bool stillUp = false;
    uint32_t written = 0;
    sim::RunOptions opts;
    opts.limitMs = 24ull * 3600 * 1000;
    auto r = sim::runFirmware(
        [&] {
            ASSERT_TRUE(bringUp());
            const uint32_t dst = ip4_addr_get_u32(netif_ip4_addr(getGprsNetIf(0, 1)));
            osiThreadSleep(10);
            before = dlFree();
            std::mt19937 rng(seed);
            for (uint32_t i = 0; i < iterations; i++) {
                {
                    sim::HostAllocScope host;
                    if (writeChain(rng, dst))
                        written++;
                }
                if (rng() % 4 == 0)
                    osiThreadSleep(1 + rng() % 3);
            }
            osiThreadSleep(100);
            after = dlFree();
            stillUp = getGprsNetIf(0, 1) != nullptr;
        },
        opts);
    ASSERT_TRUE(r.finished) << "panicked: " << r.panicked;
    EXPECT_GT(written, iterations / 2);
    EXPECT_EQ(after.bigFree, before.bigFree);
    EXPECT_EQ(after.litFree, before.litFree);
    EXPECT_TRUE(stillUp);
}
