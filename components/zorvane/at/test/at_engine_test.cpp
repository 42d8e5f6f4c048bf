// The AT engine end to end on UART1: bytes injected on the line become
// commands on ZV_ATC and their results come back on the line, through the
// real UART driver, the UART device and the channel object.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "at_cfg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zv_uart.h"

namespace {

constexpr uint32_t kURT1 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('1') << 24;

zorv_at_live_setting_t gSet;
int gOkRuns, gTimeoutCalls;
zv_dispatch *gAsyncEngine;

void provider(zv_dispatch *, zorv_at_live_setting_t *out) { *out = gSet; }

void handleOk(zv_at_cmd_t *cmd) {
    gOkRuns++;
    atCmdRespOK(cmd->engine);
}
void handleInfo(zv_at_cmd_t *cmd) {
    atCmdRespInfoText(cmd->engine, "+TINF: 1");
    atCmdRespOK(cmd->engine);
}
void handleError(zv_at_cmd_t *cmd) { atCmdRespError(cmd->engine); }
void handleCme(zv_at_cmd_t *cmd) { atCmdRespCmeError(cmd->engine, 10); }
// Answers later, from another thread (the test body).
void handleAsync(zv_at_cmd_t *cmd) { gAsyncEngine = cmd->engine; }
void handleIpr(zv_at_cmd_t *cmd) {
    zv_sio_hw_param_t hw{};
    hw.baud_flag = true;
    hw.baud_value = 921600;
    zorv_at_set_sio_hw_needed(cmd->engine, &hw);
    atCmdRespOK(cmd->engine);
}
void onTimeout(zv_at_cmd_t *cmd) {
    gTimeoutCalls++;
    atCmdRespCmeError(cmd->engine, 31);
}
void handleTimer(zv_at_cmd_t *cmd) { zorv_at_set_timeout_cb(cmd->engine, 300, onTimeout); }
void handleTimerThenOk(zv_at_cmd_t *cmd) {
    zorv_at_set_timeout_cb(cmd->engine, 50, onTimeout);
    atCmdRespOK(cmd->engine);
}
// A command that hands its work over and waits for a late answer, with a
// response timer of 1 s; its context is gWaitCtx.
int gWaitCtx, gDestroyed;
zv_at_cmd_t *gWaitCmd;
void forgetWait(zv_at_cmd_t *cmd) {
    gDestroyed++;
    cmd->async_ctx = nullptr;
}
void handleWait(zv_at_cmd_t *cmd) {
    gWaitCmd = cmd;
    cmd->async_ctx = &gWaitCtx;
    cmd->async_ctx_destroy = forgetWait;
    zorv_at_set_timeout_cb(cmd->engine, 1000, onTimeout);
}
// The late answer, on ZV_ATC as a waiter gives it, for the command of
// channel gLateFor: written only when the command still awaits it.
zv_dispatch *gLateFor;
bool gLateTaken;
void answerLate() {
    zorv_at_worker_call(
        nullptr,
        [](void *) {
            gLateTaken = zorv_at_cmd_awaits(gLateFor, gWaitCmd, &gWaitCtx);
            if (gLateTaken)
                atCmdRespOK(gLateFor);
        },
        nullptr);
}
void handleParams(zv_at_cmd_t *cmd) {
    char text[32];
    snprintf(text, sizeof(text), "+TPAR: %u", cmd->param_count);
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

const zv_at_desc_t kAppRows[] = {
    {"+TOK", handleOk, 0},         {"+TINF", handleInfo, 0},          {"+TERR", handleError, 0},
    {"+TCME", handleCme, 0},       {"+TASYNC", handleAsync, 0},       {"+TIPR", handleIpr, 0},
    {"+TTMR", handleTimer, 0},     {"+TTMROK", handleTimerThenOk, 0}, {"+TPAR", handleParams, 0},
    {"+TWAIT", handleWait, 0},
};

// Boots the engine with one AT channel on UART1 and the given settings.
zv_dispatch *startEngine() {
    gSet = zorv_at_live_setting_t{13, 10, 8, 0, 1, 0, 1};
    gOkRuns = gTimeoutCalls = gDestroyed = 0;
    gAsyncEngine = nullptr;
    gWaitCmd = nullptr;
    gLateFor = nullptr;
    gLateTaken = false;
    gAtSetting.ipr = 115200;
    gAtSetting.icf_format = AT_DEVICE_FORMAT_8N1;
    gAtSetting.icf_parity = 0;
    gAtSetting.ifc_rx = 0;
    gAtSetting.ifc_tx = 0;
    zorv_at_set_setting_provider(provider);
    zorv_app_at_add(kAppRows, sizeof(kAppRows) / sizeof(kAppRows[0]));
    zv_uart_init();
    zorv_at_engine_init();
    EXPECT_TRUE(atEngineCreateUartChannel(kURT1));
    return zorv_get_dispatch_by_dev(DEV_UART1);
}

// Sends `in` on the line and collects what comes back within `ms` of
// virtual time.
std::string exchange(const std::string &in, unsigned ms = 100) {
    sim::uartTakeTx(0);
    sim::uartInject(0, in.data(), in.size());
    osiThreadSleep(ms);
    return sim::uartTakeTx(0);
}

// A device in memory on "URT3": what the test puts in `rx` is read by the
// engine, what the engine writes lands in `tx`. Made afresh in each run: its
// strings live on the firmware heap, which the next power-on wipes.
struct FakeDevice {
    atDevice_t ops{};
    std::string rx, tx;
};
FakeDevice *gFake;

zv_dispatch *startFakeChannel() {
    gFake = new FakeDevice();
    gFake->ops.read = [](atDevice_t *, void *data, size_t size) {
        size_t n = std::min(size, gFake->rx.size());
        memcpy(data, gFake->rx.data(), n);
        gFake->rx.erase(0, n);
        return int(n);
    };
    gFake->ops.read_avail = [](atDevice_t *) { return int(gFake->rx.size()); };
    gFake->ops.write = [](atDevice_t *, const void *data, size_t size) {
        gFake->tx.append(static_cast<const char *>(data), size);
        return int(size);
    };
    constexpr uint32_t kURT3 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('3') << 24;
    zv_dispatch *ch = zorv_dispatch_create(&gFake->ops, kURT3, nullptr, 0);
    zorv_at_device_create_success(kURT3, &gFake->ops, ch);
    zorv_dispatch_set_device(&gFake->ops, ch);
    zorv_dispatch_set_mode(ch, ZV_ATC_MODE);
    return ch;
}

std::string fakeExchange(zv_dispatch *ch, const std::string &in) {
    gFake->tx.clear();
    gFake->rx = in;
    zorv_at_data_arrive(ch);
    osiThreadSleep(20);
    return gFake->tx;
}

} // namespace

TEST(AtEngine, BareAtAnswersOkWithAndWithoutEcho) {
    auto r = sim::runFirmware([] {
        zv_dispatch *ch = startEngine();
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(zorv_dispatch_get_mode(ch), ZV_ATC_MODE);
        EXPECT_EQ(exchange("AT\r"), "\r\nOK\r\n");
        EXPECT_EQ(exchange("at\r\n"), "\r\nOK\r\n") << "the LF after S3 is dropped";
        gSet.ate = 1;
        EXPECT_EQ(exchange("AT\r"), "AT\r\r\nOK\r\n");
        EXPECT_EQ(exchange("AT+CSQ?x\r"), "AT+CSQ?x\r\r\n+CME ERROR: 58\r\n") << "echo precedes the error";
        EXPECT_EQ(exchange("xyz\r"), "") << "no line starts without AT";
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtEngine, SemicolonLineSuppressesAllButTheLastOk) {
    auto r = sim::runFirmware([] {
        startEngine();
        EXPECT_EQ(exchange("AT+TINF;+TOK\r"), "\r\n+TINF: 1\r\n\r\nOK\r\n");
        EXPECT_EQ(gOkRuns, 1);
        EXPECT_EQ(exchange("AT+TOK;+TOK;+TOK\r"), "\r\nOK\r\n");
        EXPECT_EQ(gOkRuns, 4);
        // An error ends the line: the command after it does not run.
        EXPECT_EQ(exchange("AT+TERR;+TOK\r"), "\r\nERROR\r\n");
        EXPECT_EQ(exchange("AT+TCME;+TOK\r"), "\r\n+CME ERROR: 10\r\n");
        EXPECT_EQ(gOkRuns, 4);
        // An unknown command is found out when its turn comes: the commands
        // before it have run (their OK suppressed).
        EXPECT_EQ(exchange("AT+TOK;+NOSUCH;+TOK\r"), "\r\n+CME ERROR: 58\r\n");
        EXPECT_EQ(gOkRuns, 5);
        // A syntax error anywhere in the line runs none of it.
        EXPECT_EQ(exchange("AT+TOK;AT+TOK\r"), "\r\n+CME ERROR: 58\r\n");
        EXPECT_EQ(exchange("AT+TOK;+X=\"open\r"), "\r\n+CME ERROR: 58\r\n");
        EXPECT_EQ(gOkRuns, 5);
        // Two lines in one read run one after the other.
        EXPECT_EQ(exchange("AT+TOK\r\nAT+TINF\r\n"), "\r\nOK\r\n\r\n+TINF: 1\r\n\r\nOK\r\n");
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtEngine, ErrorFormsFollowCmeeAtvAndAtq) {
    struct Case {
        uint8_t atv, atq, cmee;
        const char *line;
        const char *out;
    };
    const Case cases[] = {
        {1, 0, 0, "AT+NOSUCH\r", "\r\nERROR\r\n"},
        {1, 0, 1, "AT+NOSUCH\r", "\r\n+CME ERROR: 58\r\n"},
        {1, 0, 2, "AT+NOSUCH\r", "\r\n+CME ERROR: invalid command line\r\n"},
        {1, 0, 2, "AT+TCME\r", "\r\n+CME ERROR: SIM not inserted\r\n"},
        {0, 0, 1, "AT\r", "0\r"},
        {0, 0, 0, "AT+TERR\r", "4\r"},
        {0, 0, 0, "AT+NOSUCH\r", "4\r"},
        {0, 0, 1, "AT+NOSUCH\r", "\r\n+CME ERROR: 58\r\n"},
        {1, 1, 1, "AT+TINF\r", "\r\n+TINF: 1\r\n"},
        {1, 1, 1, "AT+NOSUCH\r", ""},
        {0, 0, 1, "AT+TINF\r", "+TINF: 1\r\n0\r"},
    };
    auto r = sim::runFirmware([&] {
        startEngine();
        for (const Case &c : cases) {
            gSet.atv = c.atv;
            gSet.atq = c.atq;
            gSet.cmee = c.cmee;
            EXPECT_EQ(exchange(c.line), c.out) << c.line << " atv " << int(c.atv) << " atq " << int(c.atq)
                                               << " cmee " << int(c.cmee);
        }
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtEngine, AnswerFromAnotherThreadEndsTheCommandAndResumesTheLine) {
    auto r = sim::runFirmware([] {
        startEngine();
        EXPECT_EQ(exchange("AT+TASYNC;+TOK\r"), "");
        ASSERT_NE(gAsyncEngine, nullptr);
        EXPECT_TRUE(zorv_atc_is_parsing(gAsyncEngine));
        EXPECT_EQ(zorv_at_get_attach_cnt(gAsyncEngine), 1u);
        EXPECT_EQ(gOkRuns, 0) << "the next command waits for the answer";
        // A second line arriving meanwhile waits too.
        EXPECT_EQ(exchange("AT+TOK\r"), "");
        sim::uartTakeTx(0);
        atCmdRespInfoText(gAsyncEngine, "+TASYNC: done"); // written at once
        atCmdRespOK(gAsyncEngine);                        // posted to ZV_ATC; suppressed in the line
        osiThreadSleep(100);
        EXPECT_EQ(sim::uartTakeTx(0), "\r\n+TASYNC: done\r\n\r\nOK\r\n\r\nOK\r\n");
        EXPECT_EQ(gOkRuns, 2);
        EXPECT_FALSE(zorv_atc_is_parsing(gAsyncEngine));
        // A final result from another thread on a single command.
        EXPECT_EQ(exchange("AT+TASYNC\r"), "");
        atCmdRespCmeError(gAsyncEngine, 3);
        osiThreadSleep(50);
        EXPECT_EQ(sim::uartTakeTx(0), "\r\n+CME ERROR: 3\r\n");
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtEngine, ResponseTimerAnswersAStuckCommandAndDiesWithAFinishedOne) {
    auto r = sim::runFirmware([] {
        startEngine();
        int64_t start = osiUpTime();
        sim::uartInject(0, "AT+TTMR\r", 8);
        osiThreadSleep(200);
        EXPECT_EQ(sim::uartTakeTx(0), "") << "not yet expired";
        osiThreadSleep(200);
        EXPECT_EQ(sim::uartTakeTx(0), "\r\n+CME ERROR: 31\r\n");
        EXPECT_GE(osiUpTime() - start, 300);
        EXPECT_EQ(gTimeoutCalls, 1);
        EXPECT_EQ(exchange("AT+TTMROK\r", 200), "\r\nOK\r\n");
        EXPECT_EQ(gTimeoutCalls, 1) << "the timer of a finished command never fires";
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtEngine, PendingBaudAppliesAfterTheFinalResult) {
    auto r = sim::runFirmware([] {
        startEngine();
        const uint32_t before = sim::uartLine(0).baud;
        EXPECT_NEAR(before, 115200u, 1500u);
        EXPECT_EQ(exchange("AT+TIPR\r"), "\r\nOK\r\n") << "OK leaves at the old rate";
        EXPECT_NEAR(sim::uartLine(0).baud, 921600u, 15000u);
        EXPECT_EQ(exchange("AT\r"), "\r\nOK\r\n");
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtEngine, BytesOfAChannelOutsideCommandModeStayInTheDevice) {
    auto r = sim::runFirmware([] {
        zv_dispatch *ch = startEngine();
        zorv_dispatch_set_mode(ch, ZV_DATA_MODE_OPEN);
        EXPECT_EQ(exchange("AT\r"), "");
        EXPECT_EQ(zorv_at_dispatch_read_avail(ch), 3);
        zorv_dispatch_set_mode(ch, ZV_ATC_MODE);
        zorv_at_data_arrive(ch);
        osiThreadSleep(50);
        EXPECT_EQ(sim::uartTakeTx(0), "\r\nOK\r\n");
        // Data-escape mode still takes command lines.
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_ESCAPE, ch);
        EXPECT_TRUE(zorv_dispatch_in_atc_mode(ch));
        EXPECT_EQ(exchange("AT\r"), "\r\nOK\r\n");
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_END, ch);
        EXPECT_EQ(zorv_dispatch_get_mode(ch), ZV_ATC_MODE);
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtEngine, OverlongInputIsRefusedNotCut) {
    auto r = sim::runFirmware([] {
        startEngine();
        zv_dispatch *ch = startFakeChannel();
        // A line longer than the buffer gets one error and the next line works.
        EXPECT_EQ(fakeExchange(ch, "AT+TOK=" + std::string(2100, '1') + "\r"), "\r\n+CME ERROR: 58\r\n");
        EXPECT_EQ(fakeExchange(ch, "AT+TOK\r"), "\r\nOK\r\n");
        // A parameter above 2048 bytes refuses the command instead of running
        // it on the parameters before it.
        EXPECT_EQ(fakeExchange(ch, "AT+TPAR=1," + std::string(2049, '2') + "\r"), "\r\n+CME ERROR: 58\r\n");
        EXPECT_EQ(fakeExchange(ch, "AT+TPAR=1," + std::string(2048, '2') + "\r"), "\r\n+TPAR: 2\r\n\r\nOK\r\n");
        // 24 parameters are accepted, 25 are not.
        std::string p24 = "AT+TPAR=1";
        for (int i = 1; i < 24; i++)
            p24 += ",1";
        EXPECT_EQ(fakeExchange(ch, p24 + "\r"), "\r\n+TPAR: 24\r\n\r\nOK\r\n");
        EXPECT_EQ(fakeExchange(ch, p24 + ",1\r"), "\r\n+CME ERROR: 58\r\n");
        // A line split over two reads with S3 last in the first: the LF timer
        // queues it when no LF follows.
        EXPECT_EQ(fakeExchange(ch, "AT+TOK\r"), "\r\nOK\r\n");
        EXPECT_EQ(fakeExchange(ch, "AT+TO"), "");
        EXPECT_EQ(fakeExchange(ch, "K\r"), "\r\nOK\r\n");
    });
    EXPECT_TRUE(r.finished);
}

// Lines that arrive while a command runs wait in a bounded queue; those
// beyond it are not kept but still get one error each, in order.
TEST(AtEngine, LinesBeyondTheQueueAreAnsweredWithAnErrorEach) {
    auto r = sim::runFirmware([] {
        startEngine();
        zv_dispatch *ch = startFakeChannel();
        EXPECT_EQ(fakeExchange(ch, "AT+TASYNC\r"), "");
        ASSERT_NE(gAsyncEngine, nullptr);
        constexpr int kExtra = 5;
        std::string burst;
        for (int i = 0; i < ZORV_AT_MAX_QUEUED_LINES + kExtra; i++)
            burst += "AT+TOK\r";
        EXPECT_EQ(fakeExchange(ch, burst), "");
        EXPECT_EQ(fakeExchange(ch, "AT+TOK\r"), "") << "refused too, after the others";
        gFake->tx.clear();
        atCmdRespOK(gAsyncEngine);
        osiThreadSleep(100);
        std::string expected = "\r\nOK\r\n";
        for (int i = 0; i < ZORV_AT_MAX_QUEUED_LINES; i++)
            expected += "\r\nOK\r\n";
        for (int i = 0; i < kExtra + 1; i++)
            expected += "\r\n+CME ERROR: 58\r\n";
        EXPECT_EQ(gFake->tx, expected);
        EXPECT_EQ(gOkRuns, ZORV_AT_MAX_QUEUED_LINES);
        EXPECT_EQ(fakeExchange(ch, "AT+TOK\r"), "\r\nOK\r\n") << "the port goes on";
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtEngine, WorkerCallRunsOnZvAtc) {
    static osiThread_t *ranOn;
    auto r = sim::runFirmware([] {
        startEngine();
        ranOn = nullptr;
        zorv_at_worker_call(nullptr, [](void *) { ranOn = osiThreadCurrent(); }, nullptr);
        osiThreadSleep(10);
        EXPECT_EQ(ranOn, zorv_at_get_engine_id());
        void *block = malloc(4);
        EXPECT_FALSE(zorv_at_mem_free_later(block)) << "off ZV_ATC nothing is taken";
        free(block);
    });
    EXPECT_TRUE(r.finished);
}

// A late answer is written wherever the channel reads commands: in command
// mode and in online command state (after "+++" or DTR during a call). A
// channel that reads no commands now (data mode) cannot take it: the
// command ends without it, so the port does not stay waiting.
TEST(AtEngine, LateAnswerInEveryStateOfItsChannel) {
    struct Case {
        const char *name;
        int mode; // of the channel when the answer comes
        bool taken;
        std::string heard;
    };
    const std::vector<Case> cases = {
        {"command mode", ZV_ATC_MODE, true, "\r\nOK\r\n"},
        {"online command state", ZV_DATA_MODE_DATA_ESCAPE, true, "\r\nOK\r\n"},
        {"data mode", ZV_DATA_MODE_DATA, false, ""},
    };
    struct Seen {
        bool taken;
        std::string waiting, heard, next;
        int timeouts;
    };
    std::vector<Seen> seen;
    auto r = sim::runFirmware([&] {
        zv_dispatch *ch = startEngine();
        for (const Case &c : cases) {
            const int typedIn = c.mode == ZV_DATA_MODE_DATA ? ZV_ATC_MODE : c.mode;
            zorv_dispatch_set_mode(ch, typedIn);
            std::string waiting = exchange("AT+TWAIT\r");
            zorv_dispatch_set_mode(ch, c.mode);
            gLateFor = ch;
            answerLate();
            osiThreadSleep(50);
            std::string heard = sim::uartTakeTx(0);
            zorv_dispatch_set_mode(ch, typedIn);
            std::string next = exchange("AT\r");
            osiThreadSleep(1000); // the response timer's time
            sim::HostAllocScope host;
            seen.push_back({gLateTaken, waiting, heard, next, gTimeoutCalls});
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i].waiting, "");
        EXPECT_EQ(seen[i].taken, cases[i].taken);
        EXPECT_EQ(seen[i].heard, cases[i].heard);
        EXPECT_EQ(seen[i].next, "\r\nOK\r\n") << "the port goes on";
        EXPECT_EQ(seen[i].timeouts, 0) << "the ended command's timer never fires";
    }
}

// An application takes the port while a command waits: the channel is
// deleted and the command ends with it, its context, its response timer and
// the line queued behind it included. The channel that gets the port back
// starts clean and answers at once; the old command's late answer and its
// timer reach no channel, whether or not the new one took the old one's
// address.
TEST(AtEngine, CommandOfADeletedChannelEndsWithIt) {
    struct Seen {
        std::string waiting, queued, given, late;
        bool awaitedBefore = false, lateTaken = true, sameAddress = false;
        int destroyed = -1, timeouts = -1, okRuns = -1;
    };
    static Seen seen;
    seen = Seen{};
    auto r = sim::runFirmware([] {
        zv_dispatch *first = startEngine();
        std::string waiting = exchange("AT+TWAIT\r");
        std::string queued = exchange("AT+TOK\r");
        const bool awaitedBefore = zorv_at_cmd_awaits(first, gWaitCmd, &gWaitCtx);
        ASSERT_EQ(zv_uart_open(ZV_UART_PORT_1), 0);
        osiThreadSleep(10);
        const int destroyed = gDestroyed;
        ASSERT_EQ(zv_uart_close(ZV_UART_PORT_1), 0);
        ASSERT_TRUE(atEngineCreateUartChannel(kURT1));
        zv_dispatch *second = zorv_get_dispatch_by_dev(DEV_UART1);
        std::string given = exchange("AT\r");
        gLateFor = first;
        answerLate();
        osiThreadSleep(1500); // past the old command's response timer
        std::string late = sim::uartTakeTx(0);
        sim::HostAllocScope host;
        seen = {waiting, queued, given, late, awaitedBefore, gLateTaken, second == first, destroyed,
                gTimeoutCalls, gOkRuns};
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(seen.waiting, "");
    EXPECT_EQ(seen.queued, "");
    EXPECT_TRUE(seen.awaitedBefore);
    EXPECT_EQ(seen.destroyed, 1) << "the waiting context ends with its channel";
    EXPECT_EQ(seen.given, "\r\nOK\r\n") << "the port given back starts clean";
    EXPECT_FALSE(seen.lateTaken);
    EXPECT_EQ(seen.late, "") << "the old command's answer or time-out reached the new channel";
    EXPECT_EQ(seen.timeouts, 0);
    EXPECT_EQ(seen.okRuns, 0) << "the line queued behind the old command ran";
    RecordProperty("new channel at the old address", seen.sameAddress ? "yes" : "no");
}

// The check of a late answer goes by the channel's id, not its address: a
// channel deleted and made anew on its port at the very address of the old
// one (as the heap may hand the freed block out again), with word of the
// deletion not come, is not the old command's channel: the old command's
// answer is not written to it, and the new channel's first line ends what
// the old one left.
TEST(AtEngine, NewChannelAtTheOldAddressIsAnotherChannel) {
    struct Seen {
        bool taken = true;
        std::string written, next;
        int destroyed = -1;
    };
    static Seen seen;
    seen = Seen{};
    auto r = sim::runFirmware([] {
        startEngine();
        zv_dispatch *ch = startFakeChannel();
        EXPECT_EQ(fakeExchange(ch, "AT+TWAIT\r"), "");
        gLateFor = ch;
        // On ZV_ATC, as a late answer comes there. The same object stands
        // for the channel made at the freed address: another id, the same
        // place in memory.
        zorv_at_worker_call(
            nullptr,
            [](void *) {
                constexpr uint32_t kURT3 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('3') << 24;
                zorv_uart_port_set(DEV_UART3, nullptr, nullptr, ZV_UART_CLOSE);
                gLateFor->id ^= 0x80000000u;
                zorv_at_device_create_success(kURT3, &gFake->ops, gLateFor);
                gFake->tx.clear();
                seen.taken = zorv_at_cmd_awaits(gLateFor, gWaitCmd, &gWaitCtx);
                if (seen.taken)
                    atCmdRespOK(gLateFor);
            },
            nullptr);
        osiThreadSleep(50);
        std::string written = gFake->tx;
        std::string next = fakeExchange(ch, "AT\r");
        sim::HostAllocScope host;
        seen.written = written;
        seen.next = next;
        seen.destroyed = gDestroyed;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(seen.taken);
    EXPECT_EQ(seen.written, "") << "the old command's answer reached the new channel";
    EXPECT_EQ(seen.next, "\r\nOK\r\n") << "the new channel does not start clean";
    EXPECT_EQ(seen.destroyed, 0) << "the late answer's context is its caller's to free";
}
