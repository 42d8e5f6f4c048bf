/* Bytes both ways on every channel, the edges of the rings, system-command
 * messages, and a modem that does not listen or stops answering. */
#include "hal_chip.h"
#include "hal_mailbox.h"
#include "ipc_test_util.h"

using namespace ipctest;

namespace {

/* One message of channel 5 with `ext` extension bytes. */
std::vector<uint8_t> sysMessage(uint16_t msgId, uint16_t ext, uint8_t seed)
{
    md_sys_hdr h{};
    h.magic = MD_SYS_HDR_MAGIC;
    h.mod_id = 3;
    h.req_id = 0x1000u + msgId;
    h.msg_id = msgId;
    h.ext_len = ext;
    // The zero-filled tail pads the extension to a multiple of 4, while ext_len keeps the unpadded
    // length. messageSize rounds the same way, so ext 37 makes a message of 16 + 40 = 56 bytes.
    std::vector<uint8_t> m(sizeof(h) + (ext + 3u) / 4u * 4u, 0);
    memcpy(m.data(), &h, sizeof(h));
    std::vector<uint8_t> body = pattern(ext, seed);
    std::copy(body.begin(), body.end(), m.begin() + sizeof(h));
    return m;
}

// Builds n queue records of 16 bytes. The first field counts up from the seed and the last two
// grow with the index, so a lost or reordered record shows in a byte comparison.
std::vector<uint8_t> records(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n * sizeof(ipc_cmd));
    for (size_t i = 0; i < n; i++) {
        ipc_cmd c = {uint32_t(seed + i), 6, uint32_t(0x1000 * i), uint32_t(i * 3)};
        memcpy(v.data() + i * sizeof(c), &c, sizeof(c));
    }
    return v;
}

} // namespace

/* Every channel carries bytes towards the modem and back: the modem echoes,
 * so what comes back proves both directions. */
TEST(IpcChannels, BytesBothWaysOnEveryChannel)
{
    resetModemProgram();
    struct Case {
        uint32_t ch;
        uint32_t unit;                /* the channel's unit in bytes */
        std::vector<uint8_t> payload; /* whole units */
    };
    // Each payload goes out in a single write, so it has to fit the free space of its ring: 1000
    // of 1023 bytes on AT2, 7 records on the queue, 56 of 511 bytes on the system-command channel.
    const std::vector<Case> cases = {
        {SMD_CH_AT, 1, pattern(700, 1)},
        {SMD_CH_AT2, 1, pattern(1000, 2)},
        {SMD_CH_A2C_CTRL, 16, records(7, 40)},
        {SMD_CH_AUD_CTRL, 1, sysMessage(9, 37, 3)},
    };
    for (const Case &c : cases)
        modemEcho(c.ch, c.unit);

    // Filled inside the firmware run and compared after it, so a failed comparison names its
    // channel without stopping the loop over the others.
    std::vector<std::vector<uint8_t>> got(cases.size());
    std::vector<int> written(cases.size());
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        for (size_t i = 0; i < cases.size(); i++) {
            const Case &c = cases[i];
            Receiver rx;
            smd_ch *ch = openWith(c.ch, &rx);
            // The count is in the channel's units but the result is in bytes: 7 records are passed
            // as 7 and come back as 112.
            written[i] = ipc_ch_write(ch, c.payload.data(), uint32_t(c.payload.size() / c.unit));
            std::vector<uint8_t> back;
            // A system-command read takes a whole message or none, and drops one larger than the
            // buffer. The test therefore waits for the notification and reads once, with room for
            // the full message.
            if (c.ch == SMD_CH_AUD_CTRL) {
                ASSERT_TRUE(waitNotify(&rx));
                back.resize(c.payload.size());
                int n = ipc_ch_read(ch, back.data(), uint32_t(back.size()));
                // An error code is negative; it becomes an empty vector, which then fails the
                // comparison instead of turning into a huge size.
                back.resize(n > 0 ? size_t(n) : 0);
            } else {
                back = readAll(ch, &rx, c.payload.size(), c.unit);
            }
            // The results outlive the firmware run, so the copy into them is made under a
            // HostAllocScope.
            sim::HostAllocScope host;
            got[i] = back;
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(written[i], int(cases[i].payload.size())) << "channel " << cases[i].ch;
        EXPECT_EQ(got[i], cases[i].payload) << "channel " << cases[i].ch;
    }
}

/* The modem speaks first: an unsolicited write reaches the receiver through
 * its notify callback. */
TEST(IpcChannels, TheModemSpeaksFirst)
{
    resetModemProgram();
    const std::vector<uint8_t> hello = pattern(200, 9);
    // The hook captures its bytes by value and is registered before the run, so the data is ready
    // when the modem boots.
    sim::modem::addBootHook([hello] { sim::modem::send(SMD_CH_AT2, hello.data(), hello.size()); });
    std::vector<uint8_t> got;
    uint32_t events = 0;
    auto r = sim::runFirmware([&] {
        Receiver rx;
        ipcInit();
        smd_ch *ch = openWith(SMD_CH_AT2, &rx);
        ipc_ch_set_event_mask(ch, IPC_EVENT_READ_AVAIL);
        // Released last: the channel is open and its event mask set before the modem can write, so
        // the notification has a receiver.
        sim::modem::release();
        /* Nothing is read before the notification, which sees the data. */
        EXPECT_TRUE(waitNotify(&rx));
        // Saved before readAll, which uses the same receiver and may wait for further
        // notifications.
        events = rx.events;
        std::vector<uint8_t> back = readAll(ch, &rx, hello.size());
        sim::HostAllocScope host;
        got = back;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got, hello);
    EXPECT_EQ(events, IPC_EVENT_READ_AVAIL);
}

/* Writing into a ring with 1000 bytes free writes 1000; a full ring takes
 * nothing; data crossing the end of the ring arrives in order. */
TEST(IpcChannels, StreamRingEdgesAndWrapAround)
{
    resetModemProgram();
    const std::vector<uint8_t> data = pattern(3000, 5);
    int first = 0, second = 0, whenFull = 0, availFull = 0, availAfter = 0, third = 0;
    size_t modemGot1 = 0, modemGot2 = 0;
    std::vector<uint8_t> atModem;
    /* Downlink: more than the ring holds, read across its end. */
    size_t sent = 0;
    int readAvail = 0, readEmpty = 0;
    std::vector<uint8_t> dl;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ch = openWith(SMD_CH_AT2, &rx);
        std::vector<uint8_t> seen(3000);
        // A 1024-byte ring holds 1023 bytes, as equal indexes mean empty. These 23 leave exactly
        // 1000 free for the next write, which asks for 1500.
        first = ipc_ch_write(ch, data.data(), 23);
        second = ipc_ch_write(ch, data.data() + 23, 1500);
        // Offset 1023 is 23 + 1000, the first byte not yet accepted. The later write starts at the
        // same offset because this one takes nothing.
        whenFull = ipc_ch_write(ch, data.data() + 1023, 1);
        availFull = ipc_ch_write_avail(ch);
        modemGot1 = sim::modem::receive(SMD_CH_AT2, seen.data(), 700);
        availAfter = ipc_ch_write_avail(ch);
        // With these 700 bytes, 1723 have gone through a 1024-byte ring, so the copy has to
        // continue at its start. The modem then finds 323 old bytes and 700 new ones, 1023 in all.
        third = ipc_ch_write(ch, data.data() + 1023, 700); /* wraps */
        modemGot2 = sim::modem::receive(SMD_CH_AT2, seen.data() + 700, 2000);

        std::vector<uint8_t> dlData = pattern(1500, 77);
        // The modem is limited in the same way: 1023 of the 1500 bytes go in, and the other 477
        // have to wait for a read.
        sent = sim::modem::send(SMD_CH_AT2, dlData.data(), dlData.size());
        readAvail = ipc_ch_read_avail(ch);
        std::vector<uint8_t> got(1500);
        int n1 = ipc_ch_read(ch, got.data(), 600);
        size_t more = sim::modem::send(SMD_CH_AT2, dlData.data() + sent, dlData.size() - sent); /* wraps */
        // Reading 600 left 423 bytes, and the second send added 477, so this read returns 900
        // across the end of the ring.
        int n2 = ipc_ch_read(ch, got.data() + n1, 1500);
        readEmpty = ipc_ch_read(ch, got.data(), 10);
        got.resize(size_t(n1 + n2));
        sim::HostAllocScope host;
        atModem.assign(seen.begin(), seen.begin() + modemGot1 + modemGot2);
        dl = got;
        sent += more;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, 23);
    EXPECT_EQ(second, 1000);
    EXPECT_EQ(whenFull, 0);
    EXPECT_EQ(availFull, 0);
    EXPECT_EQ(modemGot1, 700u);
    EXPECT_EQ(availAfter, 700);
    EXPECT_EQ(third, 700);
    EXPECT_EQ(modemGot2, 1023u);
    // The modem's two reads joined must equal the first 1723 bytes sent, which proves order as
    // well as count.
    EXPECT_EQ(atModem, std::vector<uint8_t>(data.begin(), data.begin() + 1723));
    EXPECT_EQ(readAvail, 1023);
    EXPECT_EQ(sent, 1500u);
    EXPECT_EQ(readEmpty, 0);
    EXPECT_EQ(dl, pattern(1500, 77));
}

/* Queue and packet rings count whole units: a record or an offset is never
 * split, and the one byte that stays empty costs a whole unit. */
TEST(IpcChannels, QueueAndPacketRingsHoldWholeUnits)
{
    resetModemProgram();
    int queueAvail = 0, queueWrite = 0, queueFull = 0, psAvail = 0;
    int readSomeRecords = 0;
    size_t modemHas = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rq, rp;
        smd_ch *q = openWith(SMD_CH_A2C_CTRL, &rq);
        smd_ch *p = openWith(SMD_CH_PS, &rp);
        // An empty 128-byte ring has 127 bytes free, which is 7 whole records and 15 bytes over.
        queueAvail = ipc_ch_write_avail(q);
        std::vector<uint8_t> recs = records(8, 1);
        queueWrite = ipc_ch_write(q, recs.data(), 8);
        // The 15 bytes left are less than one record, so the write rounds down to nothing.
        queueFull = ipc_ch_write(q, recs.data(), 1);
        modemHas = sim::modem::readable(SMD_CH_A2C_CTRL);
        // Packet units are 4-byte offsets: 2047 free bytes of a 2048-byte ring make 511 of them.
        psAvail = ipc_ch_write_avail(p);
        /* A record and a half from the modem: only the whole one is read. */
        sim::modem::send(SMD_CH_A2C_CTRL, recs.data(), 24);
        std::vector<uint8_t> in(64);
        // Room for 4 records, but the ring holds 24 bytes, which round down to 16. The half record
        // stays in the ring until its rest arrives.
        readSomeRecords = ipc_ch_read(q, in.data(), 4);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(queueAvail, 7);
    EXPECT_EQ(queueWrite, 7 * 16);
    EXPECT_EQ(queueFull, 0);
    EXPECT_EQ(modemHas, 7u * 16);
    EXPECT_EQ(psAvail, 511);
    EXPECT_EQ(readSomeRecords, 16);
}

/* Channel 5's reads take whole messages and peek at their size. */
TEST(IpcChannels, SystemCommandMessages)
{
    resetModemProgram();
    struct Result {
        int peekShort = 0, peekValid = 0, readValid = 0, readEmpty = 0;
        int smallRoom = 0, afterSmallRoom = 0, badMagic = 0, peekBadMagic = 0;
        int headOnly = 0, nullWithLength = 0, dataTooSmall = 0;
        int writeAvail = 0, tooBig = 0, discard = 0, modemLeft = 0;
    } res;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ch = openWith(SMD_CH_AUD_CTRL, &rx);
        std::vector<uint8_t> buf(600);
        std::vector<uint8_t> m = sysMessage(1, 5, 0); /* 16 + 8 bytes */

        // Ten bytes are less than a head, so the peek answers -11 (try again) and leaves them in
        // place for the rest to follow.
        sim::modem::send(SMD_CH_AUD_CTRL, m.data(), 10);
        res.peekShort = ipc_ch_read(ch, nullptr, 0);
        sim::modem::send(SMD_CH_AUD_CTRL, m.data() + 10, m.size() - 10);
        // A null buffer with count 0 asks for the size. The tail does not move, so the read after
        // it still gets all 24 bytes.
        res.peekValid = ipc_ch_read(ch, nullptr, 0);
        res.readValid = ipc_ch_read(ch, buf.data(), 600);
        // An empty ring gives 0 on a read, unlike the -11 of a peek.
        res.readEmpty = ipc_ch_read(ch, buf.data(), 600);

        sim::modem::send(SMD_CH_AUD_CTRL, m.data(), m.size());
        // The message needs 24 bytes and the buffer offers 20, so syscmdRead skips all 24 and
        // returns -22. A body left behind would be parsed as the next head.
        res.smallRoom = ipc_ch_read(ch, buf.data(), 20); /* the head is consumed */
        res.afterSmallRoom = ipc_ch_read_avail(ch);

        std::vector<uint8_t> bad = m;
        bad[0] ^= 0xFF;
        sim::modem::send(SMD_CH_AUD_CTRL, bad.data(), 16);
        // The peek must come before the read: it reports the bad magic but keeps the head, while
        // the read drops those 16 bytes and leaves the ring ready for the next message.
        res.peekBadMagic = ipc_ch_read(ch, nullptr, 0);
        res.badMagic = ipc_ch_read(ch, buf.data(), 600);

        std::vector<uint8_t> head = sysMessage(2, 0, 0);
        sim::modem::send(SMD_CH_AUD_CTRL, head.data(), head.size());
        res.headOnly = ipc_ch_read(ch, buf.data(), 600);
        // Null data is a peek just with count 0; with a length it is an error. A buffer of 15
        // bytes is also refused, being shorter than a head.
        res.nullWithLength = ipc_ch_read(ch, nullptr, 16);
        res.dataTooSmall = ipc_ch_read(ch, buf.data(), 15);

        /* Writes: room is free space less one head; a message is written
         * whole or refused. */
        res.writeAvail = ipc_ch_write_avail(ch);
        std::vector<uint8_t> big = sysMessage(3, 400, 1); /* 416 bytes */
        ipc_ch_write(ch, big.data(), uint32_t(big.size()));
        // The first message left 511 - 416 = 95 bytes free, so the second is refused with -16 and
        // no part of it is written.
        res.tooBig = ipc_ch_write(ch, big.data(), uint32_t(big.size()));
        // Null data with count 0 moves the write index back to the modem's read index, which
        // withdraws whatever the modem has not read yet.
        res.discard = ipc_ch_write(ch, nullptr, 0);
        res.modemLeft = int(sim::modem::readable(SMD_CH_AUD_CTRL));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(res.peekShort, -11);
    EXPECT_EQ(res.peekValid, 24);
    EXPECT_EQ(res.readValid, 24);
    EXPECT_EQ(res.readEmpty, 0);
    EXPECT_EQ(res.smallRoom, -22);
    EXPECT_EQ(res.afterSmallRoom, 0) << "the message was dropped whole";
    EXPECT_EQ(res.peekBadMagic, -22);
    EXPECT_EQ(res.badMagic, -22);
    EXPECT_EQ(res.headOnly, 16);
    EXPECT_EQ(res.nullWithLength, -22);
    EXPECT_EQ(res.dataTooSmall, -22);
    EXPECT_EQ(res.writeAvail, 511 - 16);
    EXPECT_EQ(res.tooBig, -16);
    EXPECT_EQ(res.discard, 0);
    EXPECT_EQ(res.modemLeft, 0) << "the pending message was taken back";
}

// On a stream channel a null buffer or a zero count gives -22 in both directions, as the
// null-and-zero peek belongs to the system-command channel. A null channel gives -19.
TEST(IpcChannels, BadArguments)
{
    resetModemProgram();
    int nullData = 0, zeroCount = 0, nullWrite = 0, zeroWrite = 0, nullCh = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ch = openWith(SMD_CH_AT, &rx);
        uint8_t b[4] = {};
        nullData = ipc_ch_read(ch, nullptr, 4);
        zeroCount = ipc_ch_read(ch, b, 0);
        nullWrite = ipc_ch_write(ch, nullptr, 4);
        zeroWrite = ipc_ch_write(ch, b, 0);
        nullCh = ipc_ch_read(nullptr, b, 4);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(nullData, -22);
    EXPECT_EQ(zeroCount, -22);
    EXPECT_EQ(nullWrite, -22);
    EXPECT_EQ(zeroWrite, -22);
    EXPECT_EQ(nullCh, -19);
}

/* A write waits for the modem to listen: it gives up after a little over
 * 2000 ms with nothing written, or goes through once the modem listens. */
TEST(IpcChannels, WritingBeforeTheModemListens)
{
    resetModemProgram();
    int64_t gaveUpAfter = 0, wentThroughAfter = 0;
    int refused = 0, accepted = 0;
    size_t modemGot = 0;
    std::vector<std::string> traces;
    auto r = sim::runFirmware([&] {
        // Set before the link starts, so the channel opens on this side while the modem's side
        // stays closed.
        sim::modem::setListening(SMD_CH_AT2, false);
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ch = openWith(SMD_CH_AT2, &rx);
        uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        int64_t t0 = osiUpTime();
        {
            // The capture covers just the refused write, so the trace checked below comes from
            // that call.
            TraceCapture capture(&traces);
            refused = ipc_ch_write(ch, b, sizeof(b));
        }
        gaveUpAfter = osiUpTime() - t0;
        modemGot = sim::modem::readable(SMD_CH_AT2);

        {
            sim::HostAllocScope host;
            // Queued before the write, because the write blocks this thread and could not be
            // followed by the call that ends its wait.
            sim::modem::postAfter(1000, [] { sim::modem::setListening(SMD_CH_AT2, true); });
        }
        t0 = osiUpTime();
        accepted = ipc_ch_write(ch, b, sizeof(b));
        wentThroughAfter = osiUpTime() - t0;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(refused, -19);
    // The upper bounds here and below leave a few hundred milliseconds for the wait to notice a
    // timeout or the modem's change.
    EXPECT_GT(gaveUpAfter, 2000);
    EXPECT_LE(gaveUpAfter, 2400);
    EXPECT_EQ(modemGot, 0u);
    EXPECT_TRUE(anyTraceHas(traces, "ch2 modem side not open"));
    EXPECT_EQ(accepted, 8);
    EXPECT_GE(wentThroughAfter, 1000);
    EXPECT_LE(wentThroughAfter, 1300);
}

/* Callers that keep a message whole write it with interrupts masked; the
 * wait for the modem to listen still sleeps. From an interrupt handler the
 * write gives up at once. */
TEST(IpcChannels, WritingWithInterruptsMaskedOrFromAnInterrupt)
{
    resetModemProgram();
    int masked = 0, fromIsr = 0;
    int64_t maskedAfter = 0;
    bool isrRan = false;
    // The interrupt handler is a lambda without captures, so it reaches the channel and the
    // results through these statics. They are set before the interrupt is enabled.
    static smd_ch *sCh;
    static int *sFromIsr;
    static bool *sIsrRan;
    auto r = sim::runFirmware([&] {
        sim::modem::setListening(SMD_CH_AT2, false);
        ASSERT_TRUE(startLink());
        Receiver rx;
        sCh = openWith(SMD_CH_AT2, &rx);
        sFromIsr = &fromIsr;
        sIsrRan = &isrRan;
        osiIrqSetHandler(HAL_SYSIRQ_SIM_TEST_A, [](void *) {
            uint8_t b = 1;
            *sFromIsr = ipc_ch_write(sCh, &b, 1);
            *sIsrRan = true;
            // Lowers the level raised by the test, so that the interrupt does not stay asserted
            // after the handler returns.
            sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, false);
        }, nullptr);
        osiIrqEnable(HAL_SYSIRQ_SIM_TEST_A);
        sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, true);
        // The handler has to finish while the modem is still not listening; otherwise its write
        // could go through instead of giving -19.
        waitFor([&] { return isrRan; });

        {
            sim::HostAllocScope host;
            sim::modem::postAfter(700, [] { sim::modem::setListening(SMD_CH_AT2, true); });
        }
        uint8_t b[4] = {1, 2, 3, 4};
        int64_t t0 = osiUpTime();
        // The modem starts listening 700 ms later, with this critical section still entered. The
        // write can succeed only if its wait lets time and the modem go on.
        uint32_t critical = osiEnterCritical();
        masked = ipc_ch_write(sCh, b, sizeof(b));
        osiExitCritical(critical);
        maskedAfter = osiUpTime() - t0;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(isrRan);
    EXPECT_EQ(fromIsr, -19);
    EXPECT_EQ(masked, 4);
    EXPECT_GE(maskedAfter, 700);
    EXPECT_LE(maskedAfter, 1000);
}

/* A modem that stops answering leaves this side's interrupt pending and its
 * data unread; once it answers again it serves what waited. */
TEST(IpcChannels, AModemThatStopsAnswering)
{
    resetModemProgram();
    modemEcho(SMD_CH_AT2);
    uint32_t pendingWhileHung = 0;
    // Starts as true so that the check for no notification fails if the run never reaches the
    // assignment.
    bool notifiedWhileHung = true;
    std::vector<uint8_t> got;
    const std::vector<uint8_t> msg = pattern(64, 3);
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx;
        smd_ch *ch = openWith(SMD_CH_AT2, &rx);
        // Stopped after the link is up and the channel open, so the hang affects the data exchange
        // and not the start.
        sim::modem::setAnswering(false);
        ipc_ch_write(ch, msg.data(), uint32_t(msg.size()));
        notifiedWhileHung = waitNotify(&rx, 500);
        // Read before the modem answers again, since serving the interrupt would clear what the
        // test wants to see.
        pendingWhileHung = sim::mailbox::pending(HAL_MAILBOX_GROUP_CP);
        // Nothing is written again: the interrupt still pending and the 64 bytes still in the ring
        // are enough for the echo.
        sim::modem::setAnswering(true);
        std::vector<uint8_t> back = readAll(ch, &rx, msg.size());
        sim::HostAllocScope host;
        got = back;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(notifiedWhileHung);
    // An exact comparison: the channel's own bit is pending and no other.
    EXPECT_EQ(pendingWhileHung, IPC_CP_IRQ_CHANNEL(SMD_CH_AT2));
    EXPECT_EQ(got, msg);
}
