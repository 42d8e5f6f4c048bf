/* The mailbox: interrupt bits both ways, mail words, channel masks and
 * events, PSM readiness, the modem's assertion and its shutdown requests. */
#include "hal_mailbox.h"
#include "ipc_test_util.h"

using namespace ipctest;

namespace {

/* What the registered handlers saw (firmware memory, read after the run). */
struct Seen {
    uint32_t audio = 0;
    uint32_t btAssert = 0;
    uint32_t btLogWord = 0;
    void *btLogParam = nullptr;
    uint32_t btSleepWord = 0;
    uint32_t rf[5] = {};
    void *rfParam = nullptr;
};
// The audio, assertion and sleep callbacks take no context argument, so the handlers reach their
// record through this pointer. It must be set before the modem raises an interrupt.
Seen *gSeen;

void onAudio() { gSeen->audio++; }
void onBtAssert() { gSeen->btAssert++; }
void onBtLog(uint32_t word, void *param)
{
    gSeen->btLogWord = word;
    gSeen->btLogParam = param;
}
void onBtSleep(uint32_t word) { gSeen->btSleepWord = word; }
void onRf(void *param, const uint32_t words[5])
{
    // An array parameter is really a pointer, so the size comes from the destination: 5 words, 20
    // bytes.
    memcpy(gSeen->rf, words, sizeof(gSeen->rf));
    gSeen->rfParam = param;
}

} // namespace

/* Interrupts this side raises on the modem and the words that go with them. */
TEST(IpcMailbox, InterruptsAndWordsTowardsTheModem)
{
    resetModemProgram();
    uint32_t bells[32] = {};
    uint32_t words[100] = {};
    // Each flag starts opposite to the value expected below, so a value that was not read in the
    // run cannot pass.
    bool trace = true, sim1 = false, sim2 = true;
    uint32_t imsAddr = 0, deltaAddr = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver rx[SMD_CH_MAX];
        uint8_t b[16] = {};
        // SMD_CH_AUD_CTRL sends all 16 bytes of b, the others a count of 1. On SMD_CH_PS that
        // count means one 4-byte word, not one byte.
        for (uint32_t id = SMD_CH_AT; id < SMD_CH_MAX; id++)
            ipc_ch_write(openWith(id, &rx[id]), b, id == SMD_CH_AUD_CTRL ? 16 : 1);
        ipc_notify_cp_assert();
        ipc_switch_cp_trace(false);
        ipc_notify_sim_detect(1, true);
        ipc_notify_sim_detect(2, false);
        ipc_notify_sim_detect(3, true); /* no such SIM: nothing */
        ipc_set_deltanv_bin(0x80F00000, 1234);
        imsAddr = ipc_get_ims_nv_addr();
        deltaAddr = ipc_get_deltanv_addr();
        const uint32_t rf[5] = {11, 22, 33, 44, 55};
        ipc_cpRfParamInit(rf);
        osiThreadSleep(10); /* the modem takes its interrupts */
        for (unsigned bit = 0; bit < 32; bit++)
            bells[bit] = sim::modem::doorbellCount(bit);
        for (unsigned n = 0; n < 100; n++)
            words[n] = sim::mailbox::mailWord(n);
        trace = sim::modem::traceOn();
        sim1 = sim::modem::simPresent(1);
        sim2 = sim::modem::simPresent(2);
    });
    ASSERT_TRUE(r.finished);
    for (unsigned bit : {0u, 1u, 2u, 3u, 4u, 7u, 9u, 17u, 18u})
        EXPECT_EQ(bells[bit], 1u) << "bit " << bit;
    uint32_t others = 0;
    for (unsigned bit : {5u, 6u, 8u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 19u, 20u, 31u})
        others += bells[bit];
    EXPECT_EQ(others, 0u);
    EXPECT_EQ(words[37], 1u) << "1 = modem trace off";
    EXPECT_FALSE(trace);
    // Words 95 and 96 hold the presence of SIM 1 and SIM 2; the later call for SIM 3 must leave
    // both as they were.
    EXPECT_EQ(words[95], 1u);
    EXPECT_EQ(words[96], 0u);
    EXPECT_TRUE(sim1);
    EXPECT_FALSE(sim2);
    EXPECT_EQ(words[34], 0x80F00000u);
    EXPECT_EQ(words[35], 1234u);
    EXPECT_EQ(words[36], imsAddr);
    // From the default base the IMS area starts at 0x101100 + 0xD000 = 0x10E100 and the delta area
    // at 0x101100 + 0x800 = 0x101900.
    EXPECT_EQ(imsAddr, IPC_SM_DEFAULT_ADDRESS + 0x101100u + 0xD000u);
    EXPECT_EQ(deltaAddr, IPC_SM_DEFAULT_ADDRESS + 0x101100u + 2048u);
    // The five parameters fill words 90 to 94. Word 95 already belongs to SIM 1, so a sixth word
    // would overwrite it.
    EXPECT_EQ(words[90], 11u);
    EXPECT_EQ(words[94], 55u);
}

/* Every interrupt of the modem reaches its handler with its word, and each
 * handled bit is cleared. */
TEST(IpcMailbox, InterruptsFromTheModem)
{
    resetModemProgram();
    Seen seen;
    // Starts with all bits set, and addrAfterWithdraw starts at 1, because both must be brought to
    // 0 by the run itself.
    uint32_t leftPending = 0xFFFFFFFF;
    uint32_t addrValid = 0, addrWord = 0, addrAfterWithdraw = 1;
    int marker = 0;
    auto r = sim::runFirmware([&] {
        gSeen = &seen;
        ASSERT_TRUE(startLink());
        ipc_register_audio_notify(onAudio);
        ipc_register_bt_assert_notify(onBtAssert);
        ipc_register_bt_log_notify(onBtLog, &marker);
        ipc_register_bt_sleep_notify(onBtSleep);
        ipc_register_rfParam_notify(onRf, &marker);
        sim::modem::setMailWord(IPC_MAIL_BT_LOG, 0x1234);
        sim::modem::setMailWord(IPC_MAIL_BT_SLEEP, 3277);
        for (unsigned i = 0; i < 5; i++)
            sim::modem::setMailWord(IPC_MAIL_RF_PARAM_FIRST + i, 100 + i);
        for (unsigned i = 0; i < IPC_MAIL_ADDR_REPORT_COUNT; i++)
            sim::modem::setMailWord(IPC_MAIL_ADDR_REPORT_FIRST + i, 0xC0A80000u + i);
        // Were this word taken as a request, the system would go down and the check of r.finished
        // would fail.
        sim::modem::requestShutdown(0x12345678); /* not a request: ignored */
        // The bits are raised in one call, so the driver has to serve several pending interrupts
        // together. Those with no callback registered here must be cleared too, or leftPending
        // would not be 0.
        sim::modem::raiseApInterrupt(IPC_IRQ_AUDIO | IPC_IRQ_BT_ASSERT | IPC_IRQ_BT_LOG | IPC_IRQ_BT_SLEEP |
                                     IPC_IRQ_RF_PARAM | IPC_IRQ_RESERVED_15 | IPC_IRQ_CP_TRACE_MASK | IPC_IRQ_MOS |
                                     IPC_IRQ_ADDR_REPORT);
        osiThreadSleep(1);
        addrValid = g_mdev.addr_valid;
        addrWord = g_mdev.addr_report[8];
        sim::modem::raiseApInterrupt(IPC_IRQ_ADDR_WITHDRAW);
        osiThreadSleep(1);
        addrAfterWithdraw = g_mdev.addr_valid;
        leftPending = sim::mailbox::pending(HAL_MAILBOX_GROUP_AP);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(seen.audio, 1u);
    EXPECT_EQ(seen.btAssert, 1u);
    EXPECT_EQ(seen.btLogWord, 0x1234u);
    EXPECT_EQ(seen.btLogParam, &marker);
    EXPECT_EQ(seen.btSleepWord, 3277u);
    EXPECT_EQ(seen.rfParam, &marker);
    EXPECT_EQ(seen.rf[0], 100u);
    EXPECT_EQ(seen.rf[4], 104u);
    EXPECT_EQ(addrValid, 1u);
    EXPECT_EQ(addrWord, 0xC0A80008u);
    EXPECT_EQ(addrAfterWithdraw, 0u);
    EXPECT_EQ(leftPending, 0u);
}

/* Channels 1 and 2 notify with the events their mask selects; a masked
 * channel is notified once it is unmasked. */
TEST(IpcMailbox, ChannelEventsAndMasks)
{
    resetModemProgram();
    struct Result {
        uint32_t readOnly = 0, both = 0, none = 0;
        uint32_t countMasked = 99, countUnmasked = 0, pendingMasked = 0;
        uint32_t psEvent = 99;
    } res;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        Receiver r1, r2, r3;
        smd_ch *at = openWith(SMD_CH_AT, &r1);
        smd_ch *at2 = openWith(SMD_CH_AT2, &r2);
        openWith(SMD_CH_PS, &r3);
        uint8_t b[4] = {1, 2, 3, 4};

        ipc_ch_set_event_mask(at, IPC_EVENT_READ_AVAIL);
        sim::modem::send(SMD_CH_AT, b, 4);
        waitNotify(&r1);
        res.readOnly = r1.lastEvent; /* room to write exists, but not selected */

        ipc_ch_set_event_mask(at2, IPC_EVENT_READ_AVAIL | IPC_EVENT_WRITE_AVAIL);
        sim::modem::send(SMD_CH_AT2, b, 4);
        waitNotify(&r2);
        res.both = r2.lastEvent;
        ipc_ch_read(at2, b, 4);

        // A mask of 0 selects no events but does not silence the channel: the callback still runs,
        // with event 0. Holding it back takes ipc_disable_ch_irq().
        ipc_ch_set_event_mask(at2, 0);
        sim::modem::send(SMD_CH_AT2, b, 4);
        waitNotify(&r2);
        res.none = r2.lastEvent;

        sim::modem::send(SMD_CH_PS, b, 4);
        waitNotify(&r3);
        res.psEvent = r3.lastEvent;

        ipc_disable_ch_irq(at);
        uint32_t before = r1.count;
        sim::modem::send(SMD_CH_AT, b, 4);
        // waitNotify() does not fit here, because no notification is expected; the plain sleep
        // gives a wrong one time to arrive.
        osiThreadSleep(5);
        res.countMasked = r1.count - before;
        // The interrupt stays latched while the channel is masked, and the check below wants this
        // channel's bit alone to be pending.
        res.pendingMasked = sim::mailbox::pending(HAL_MAILBOX_GROUP_AP);
        // No new data is sent: unmasking alone must deliver the latched interrupt, and just once.
        ipc_enable_ch_irq(at);
        osiThreadSleep(1);
        res.countUnmasked = r1.count - before;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(res.readOnly, IPC_EVENT_READ_AVAIL);
    EXPECT_EQ(res.both, IPC_EVENT_READ_AVAIL | IPC_EVENT_WRITE_AVAIL);
    EXPECT_EQ(res.none, 0u);
    EXPECT_EQ(res.psEvent, 0u);
    EXPECT_EQ(res.countMasked, 0u);
    EXPECT_EQ(res.pendingMasked, IPC_IRQ_CHANNEL(SMD_CH_AT));
    EXPECT_EQ(res.countUnmasked, 1u);
}

namespace {

/* Whether the power-management source of the modem wake lock is active. */
bool modemLockHeld()
{
    // The dump is read as a count of prepare sources in byte 0, a count of active ones in byte 1,
    // and 32-bit tags from byte 4 on, the prepare sources first.
    uint8_t mem[512];
    int n = osiPmSourceDump(mem, sizeof(mem));
    if (n < 4)
        return false;
    const uint32_t *tags = reinterpret_cast<const uint32_t *>(mem + 4);
    unsigned prepare = mem[0], active = mem[1];
    // Skips the prepare tags: with mem[0] = 2 and mem[1] = 3 it looks at tags[2] to tags[4].
    for (unsigned i = prepare; i < prepare + active; i++) {
        if (tags[i] == IPC_PM_TAG)
            return true;
    }
    return false;
}

} // namespace

/* The modem's PSM readiness: ready releases the modem wake lock, not ready
 * takes it again; a write to the modem takes it too. */
TEST(IpcMailbox, PsmReadiness)
{
    resetModemProgram();
    bool atInit = false, afterReady = true, afterNotReady = false, afterWrite = false;
    int64_t elapsedReady = -1, elapsedNotReady = -1, elapsedUnlimited = -1;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(startLink());
        atInit = modemLockHeld();
        // The time is given in units of 10 ms: 6000 x 10 ms = 60 s.
        sim::modem::reportPsm(true, 6000); /* 60 s */
        osiThreadSleep(100);
        // Milliseconds since the ready report, so about 100 after the sleep; the checks allow one
        // either way.
        elapsedReady = osiGetPsmElapsedTime();
        afterReady = modemLockHeld();
        sim::modem::reportPsm(false, 0);
        osiThreadSleep(1);
        elapsedNotReady = osiGetPsmElapsedTime();
        afterNotReady = modemLockHeld();
        // With a time of 0 the elapsed time stays 0 even though 10 ms pass, unlike after the first
        // ready report.
        sim::modem::reportPsm(true, 0); /* no limit: not a PSM wake-up */
        osiThreadSleep(10);
        elapsedUnlimited = osiGetPsmElapsedTime();
        Receiver rx;
        smd_ch *ch = openWith(SMD_CH_AT2, &rx);
        uint8_t b = 0;
        ipc_ch_write(ch, &b, 1);
        afterWrite = modemLockHeld();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(atInit);
    EXPECT_GE(elapsedReady, 99);
    EXPECT_LE(elapsedReady, 101);
    EXPECT_FALSE(afterReady);
    EXPECT_EQ(elapsedNotReady, 0);
    EXPECT_TRUE(afterNotReady);
    EXPECT_EQ(elapsedUnlimited, 0);
    EXPECT_TRUE(afterWrite);
}

/* The modem's assertion stops the system, with its text and version in the
 * trace and the text where the core dump reads it. */
TEST(IpcMailbox, AModemAssertionIsReportedWithItsText)
{
    resetModemProgram();
    struct Case {
        std::string text;
        std::string traced;
    };
    const std::string longText(300, 'x');
    // The version set below, 0x1234, is 4660 in decimal. The panic prefix has 14 characters, so
    // 255 - 14 = 241 of the 300 x's remain and the version is cut off. An empty text gives a
    // different trace line.
    const std::vector<Case> cases = {
        {"ps: fatal in rrc_conn.c:1234", "!!! CP PANIC: ps: fatal in rrc_conn.c:1234, cp svn version: 4660"},
        /* The trace observer keeps 255 characters of a trace. */
        {longText, "!!! CP PANIC: " + std::string(241, 'x')},
        {"", "NOTIFY CP ASSERT: cp svn version: 4660"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> traces;
        std::string cause;
        uint32_t version = 0;
        bool reachedEnd = false;
        auto r = sim::runFirmware([&] {
            ASSERT_TRUE(startLink());
            sim::modem::setVersion(0x1234);
            TraceCapture capture(&traces);
            {
                sim::HostAllocScope host;
                sim::modem::assertWithText(c.text);
            }
            osiThreadSleep(10);
            reachedEnd = true;
        });
        /* The firmware memory stays readable until the next power-on. */
        if (ipc_get_cp_assert_cause() != nullptr)
            cause = ipc_get_cp_assert_cause();
        version = g_CpMdVersion;
        // The panic ends the run before capture leaves its scope, so the sink is removed by hand,
        // before traces is destroyed at the end of this iteration.
        osiTraceSetSink(nullptr);
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_TRUE(r.panicked);
        EXPECT_FALSE(reachedEnd);
        // The cause keeps at most 255 characters, which the 300-character case checks. For the
        // empty text, a null cause and an empty string both pass.
        EXPECT_EQ(cause, c.text.substr(0, 255));
        EXPECT_EQ(version, 0x1234u);
        EXPECT_TRUE(anyTraceHas(traces, c.traced));
        EXPECT_FALSE(sim::modem::answering());
    }
}

/* The modem asks for a reset or a power-off through mail word 98. */
TEST(IpcMailbox, ShutdownRequestsFromTheModem)
{
    resetModemProgram();
    struct Case {
        uint32_t word;
        sim::BootEnd end;
    };
    const Case cases[] = {{IPC_SHUTDOWN_WORD_RESET, sim::BootEnd::Reset},
                          {IPC_SHUTDOWN_WORD_POWER_OFF, sim::BootEnd::PowerDown}};
    for (const Case &c : cases) {
        uint32_t word = c.word;
        // The first program makes the request; the second does nothing and is there for a boot
        // that may follow. The checks look at boots[0] alone.
        sim::CycleResult res = sim::runCycles({[word] {
                                                   ASSERT_TRUE(startLink());
                                                   sim::modem::requestShutdown(word);
                                                   // Longer than the 500 ms limit below, so a request
                                                   // that is ignored or served late fails the up-time
                                                   // check.
                                                   osiThreadSleep(1000);
                                               },
                                               [] {}});
        ASSERT_GE(res.boots.size(), 1u);
        EXPECT_EQ(int(res.boots[0].end), int(c.end)) << std::hex << c.word;
        EXPECT_LT(res.boots[0].upTimeMs, 500u) << std::hex << c.word;
    }
}
