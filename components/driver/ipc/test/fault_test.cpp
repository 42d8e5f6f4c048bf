/* A modem that writes nonsense into the shared control blocks and lists:
 * every bad value is traced and ignored, and nothing outside the rings and
 * buffers it names is written. */
#include "ipc_test_util.h"

using namespace ipctest;

namespace {

constexpr uint32_t kGuard = 0x5A5A5A5A;

/* Fills the whole region outside channel 2's rings with a pattern and
 * checks it afterwards: what a bad index would overwrite. */
struct RegionGuard {
    uint8_t *base;
    uint32_t from, to; /* the rings of channel 2 */
    void fill()
    {
        for (uint32_t off = 0; off < 20480; off += 4) {
            if (off < from || off >= to)
                memcpy(base + off, &kGuard, 4);
        }
    }
    bool intact() const
    {
        for (uint32_t off = 0; off < 20480; off += 4) {
            uint32_t v;
            memcpy(&v, base + off, 4);
            if ((off < from || off >= to) && v != kGuard)
                return false;
        }
        return true;
    }
};

} // namespace

/* Ring indexes outside the ring: reads see no data, writes find no room,
 * the interrupt handler copes, and only the ring's own bytes change. */
TEST(IpcFaults, RingIndexesOutsideTheRing)
{
    resetModemProgram();
    struct Case {
        const char *what;
        bool uplink;
        uint32_t head, tail;
        const char *trace;
    };
    const Case cases[] = {
        {"DL head beyond the ring", false, 5000, 0, "ch2 DL ring indexes head 5000 tail 0 outside its 1024 bytes"},
        {"DL tail beyond the ring", false, 10, 0xFFFFFFF0u, "ch2 DL ring indexes head 10 tail 4294967280"},
        {"UL tail beyond the ring", true, 0, 1024, "ch2 UL ring indexes head 0 tail 1024"},
        {"UL head beyond the ring", true, 0x80000000u, 3, "ch2 UL ring indexes head 2147483648 tail 3"},
    };
    struct Result {
        int readAvail = -1, read = -1, writeAvail = -1, write = -1;
        bool intact = false;
        uint32_t notified = 0;
    };
    std::vector<Result> results(std::size(cases));
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ch = openWith(SMD_CH_AT2, &rx);
        RegionGuard guard{g_mdev.sm_base, IPC_AT2_UL_OFFSET, IPC_AT2_DL_OFFSET + IPC_AT2_RING_SIZE};
        guard.fill();
        TraceCapture capture(&traces);
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case &c = cases[i];
            Result &res = results[i];
            ch_buf_ctrl *ctrl = sim::modem::controlBlock(SMD_CH_AT2, c.uplink);
            ctrl->head = c.head;
            ctrl->tail = c.tail;
            /* The modem rings: the handler looks at the broken ring too. */
            uint32_t before = rx.count;
            sim::modem::raiseApInterrupt(IPC_IRQ_CHANNEL(SMD_CH_AT2));
            osiThreadSleep(1);
            res.notified = rx.count - before;
            uint8_t buf[2048];
            memset(buf, 0xEE, sizeof(buf));
            res.readAvail = ipc_ch_read_avail(ch);
            res.read = ipc_ch_read(ch, buf, sizeof(buf));
            res.writeAvail = ipc_ch_write_avail(ch);
            res.write = ipc_ch_write(ch, buf, 100);
            res.intact = guard.intact();
            ctrl->head = 0;
            ctrl->tail = 0;
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const Result &res = results[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(res.notified, 1u);
        if (!c.uplink) {
            EXPECT_EQ(res.readAvail, 0);
            EXPECT_EQ(res.read, 0);
        } else {
            EXPECT_EQ(res.writeAvail, 0);
            EXPECT_EQ(res.write, 0);
        }
        EXPECT_TRUE(res.intact);
        EXPECT_TRUE(anyTraceHas(traces, c.trace));
    }
}

/* Downlink chains that name no buffer, loop, or claim oversized buffers. */
TEST(IpcFaults, BadDownlinkChains)
{
    resetModemProgram();
    struct Case {
        const char *what;
        uint32_t head;        /* the offset the modem writes */
        uint32_t next;        /* written into the head buffer when it is one */
        uint32_t bufSize;     /* ditto */
        const char *trace;
    };
    const uint32_t dl = 556928;
    const Case cases[] = {
        {"an offset outside the pool", 0x12345, 0, 0, "DL chain names 0x12345, no DL buffer"},
        {"an uplink buffer", 20480, 0, 0, "DL chain names 0x5000, no DL buffer"},
        {"a link into the middle of a buffer", dl, dl + 1600 + 10, 1600, "DL chain names 0x885ca"},
        {"a chain looping on itself", dl, dl, 1600, "DL chain longer than 512 buffers (loops)"},
        {"an oversized buffer", dl, 0, 0x100000, "DL buffer 0x87f80 claims 1048576 bytes of 1600"},
        {"beyond the region", 0xFFFFFF00u, 0, 0, "DL chain names 0xffffff00"},
    };
    std::vector<int> reads(std::size(cases));
    std::vector<uint32_t> offsets(std::size(cases));
    std::vector<bool> valid(std::size(cases));
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ps = openWith(SMD_CH_PS, &rx);
        TraceCapture capture(&traces);
        for (size_t i = 0; i < std::size(cases); i++) {
            const Case &c = cases[i];
            if (c.head == dl) {
                auto *h = reinterpret_cast<ps_header *>(sim::modem::shared(dl));
                h->next = c.next;
                h->buf_size = c.bufSize;
            }
            sim::modem::send(SMD_CH_PS, &c.head, 4);
            waitNotify(&rx);
            uint32_t off = 0;
            reads[i] = ipc_ch_read(ps, &off, 1);
            offsets[i] = off;
            valid[i] = ipc_dl_ps_buf_valid(off);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(reads[i], 4);
        EXPECT_EQ(offsets[i], cases[i].head);
        EXPECT_EQ(valid[i], cases[i].head == dl);
        EXPECT_TRUE(anyTraceHas(traces, cases[i].trace));
    }
}

/* Free-list indexes and entries the modem corrupted. */
TEST(IpcFaults, BadFreeLists)
{
    resetModemProgram();
    struct Result {
        int smallIndexBad = 0, bothIndexBad = 0, entryBad = 0, entryBadNext = 0;
        uint32_t guardAfter = 0;
        int freeWithBadIndex = -1;
        uint32_t producerAfter = 0;
    } res;
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ps = openWith(SMD_CH_PS, &rx);
        TraceCapture capture(&traces);
        ch_buf_ctrl *ul = sim::modem::controlBlock(SMD_CH_PS, true);
        ch_buf_ctrl *dl = sim::modem::controlBlock(SMD_CH_PS, false);

        /* The small list's producer index outside the list: large buffer. */
        ul->free_net_l = 9999;
        res.smallIndexBad = ipc_alloc_ul_ps_buf(ps, 50);
        ul->free_net = 316;
        res.bothIndexBad = ipc_alloc_ul_ps_buf(ps, 50);
        ul->free_net = 0;
        ul->free_net_l = 0;

        /* An entry of the small list that names no small buffer is dropped;
         * the next one is good. */
        uint32_t *lit = g_mdev.ch[SMD_CH_PS].ul.net_free_buf_l;
        lit[0] = 0x80000000u;
        res.entryBad = ipc_alloc_ul_ps_buf(ps, 50);
        res.entryBadNext = ipc_alloc_ul_ps_buf(ps, 50);

        /* The DL list's producer index (this side's) outside the list: the
         * entry would land beyond it, so nothing is written. */
        uint32_t *after = g_mdev.ch[SMD_CH_PS].dl.net_free_buf_b + 256;
        *after = kGuard;
        int64_t taken = sim::modem::takeDlBuffer(false);
        dl->free_net = 256;
        res.freeWithBadIndex = ipc_free_dl_ps_buf(ps, uint32_t(taken));
        res.producerAfter = dl->free_net;
        res.guardAfter = *after;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(res.smallIndexBad, 20480);
    EXPECT_EQ(res.bothIndexBad, -12);
    EXPECT_EQ(res.entryBad, 20480 + 1568) << "dropped entry: falls back to large";
    EXPECT_EQ(res.entryBadNext, 515968 + 160);
    EXPECT_EQ(res.freeWithBadIndex, 0);
    EXPECT_EQ(res.producerAfter, 256u);
    EXPECT_EQ(res.guardAfter, kGuard);
    EXPECT_TRUE(anyTraceHas(traces, "UL small list indexes 0/9999 outside its 256 entries"));
    EXPECT_TRUE(anyTraceHas(traces, "UL large list indexes 1/316 outside its 316 entries"));
    EXPECT_TRUE(anyTraceHas(traces, "UL small list entry 0 names 0x80000000"));
    EXPECT_TRUE(anyTraceHas(traces, "DL large list indexes 1/256"));
}

/* System-command messages whose head claims more than the ring can hold. */
TEST(IpcFaults, OversizedSystemCommandMessage)
{
    resetModemProgram();
    int peek = 0, read = 0, next = 0;
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ch = openWith(SMD_CH_AUD_CTRL, &rx);
        TraceCapture capture(&traces);
        md_sys_hdr h{};
        h.magic = MD_SYS_HDR_MAGIC;
        h.ext_len = 60000;
        sim::modem::send(SMD_CH_AUD_CTRL, &h, sizeof(h));
        h.ext_len = 0;
        h.msg_id = 7;
        sim::modem::send(SMD_CH_AUD_CTRL, &h, sizeof(h));
        uint8_t buf[512];
        peek = ipc_ch_read(ch, nullptr, 0);
        read = ipc_ch_read(ch, buf, sizeof(buf));
        next = ipc_ch_read(ch, buf, sizeof(buf));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(peek, 16 + 60000);
    EXPECT_EQ(read, -22);
    EXPECT_EQ(next, 16) << "the following message is intact";
    EXPECT_TRUE(anyTraceHas(traces, "cannot fit its ring"));
}
