/* The RF-test interface on a recording transport: the command layouts, the
 * Command Complete decoding into the callbacks, the device-under-test
 * set-up chain (once with the inquiry access code, then without), refused
 * commands; and the sub-command handlers' replies that need exact
 * counters. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_hci_transport.h"
#include "bt_npi.h"
#include "bt_npi_test.h"
#include "bt_test_support.h"
#include "osi_api.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;

// What the recording callbacks saw. Each test keeps one as a local and points gSeen at it inside
// the firmware run, before the callbacks are registered, because they write through gSeen without
// checking it.
struct Seen {
    std::vector<std::string> calls;
    UINT32 counters[4] = {};
    UINT8 rssi = 0, path = 0;
} *gSeen;

void note(const std::string &s)
{
    // The vector belongs to the test body and is read after the firmware run has ended, so it
    // grows under a HostAllocScope, as does every other result here that outlives the run.
    sim::HostAllocScope host;
    gSeen->calls.push_back(s);
}

// Each callback turns its arguments into one line of text, so a test can compare order, number and
// values of the calls at once. A member not assigned here stays null through the empty
// initialiser.
btnpi_callbacks_t recordingCallbacks()
{
    btnpi_callbacks_t c = {};
    c.dut_mode_configure_callback = [](UINT8 e, UINT8 s) { note("dut " + std::to_string(e) + "," + std::to_string(s)); };
    c.dut_set_txpwr_callback = [](UINT8 s) { note("txpwr " + std::to_string(s)); };
    c.set_nonsing_tx_test_mode_callback = [](UINT8 e, UINT8 s) {
        note("tx " + std::to_string(e) + "," + std::to_string(s));
    };
    c.set_nonsing_rx_test_mode_callback = [](UINT8 e, UINT8 s) {
        note("rx " + std::to_string(e) + "," + std::to_string(s));
    };
    // The arguments are total packets, error packets, total bits and error bits, with the RSSI
    // last although it is the first byte of the answer. The RSSI is kept as the raw unsigned byte.
    c.get_nonsing_rx_data_callback = [](UINT8 s, UINT32 a, UINT32 b, UINT32 c2, UINT32 d, UINT8 rssi) {
        gSeen->counters[0] = a;
        gSeen->counters[1] = b;
        gSeen->counters[2] = c2;
        gSeen->counters[3] = d;
        gSeen->rssi = rssi;
        note("rxdata " + std::to_string(s));
    };
    c.le_transmitter_test_v3_callback = [](UINT8 s) { note("letx3 " + std::to_string(s)); };
    c.le_test_end_callback = [](UINT8 s) { note("leend " + std::to_string(s)); };
    c.get_rf_path_callback = [](UINT8 s, UINT8 p) {
        gSeen->path = p;
        note("path " + std::to_string(s));
    };
    return c;
}

/* The last command sent: opcode, length and parameters. */
Bytes lastSent()
{
    // The copy for the return value is made while this scope is still open. With nothing sent the
    // result is empty, so a caller that indexes it must know that a command went out.
    sim::HostAllocScope host;
    return bttest::sent().empty() ? Bytes{} : bttest::sent().back().bytes;
}

// Plays the controller's side: builds a Command Complete event and runs it through the event
// handler in the caller's thread. The tests read the recorded calls straight after this returns.
void completeWith(UINT16 opcode, UINT8 status, Bytes ret = {})
{
    // The length counts the packet credit, two opcode bytes and the status, hence 4, plus the
    // return parameters. For 0xFCD4 with 17 bytes of counters it is 21, and the opcode goes out as
    // D4 FC, low byte first.
    Bytes e = {0x0E, UINT8(4 + ret.size()), 1, UINT8(opcode), UINT8(opcode >> 8), status};
    e.insert(e.end(), ret.begin(), ret.end());
    hci_data_t *h = bttest::event(e);
    hci_event_flow_handle(h);
    // The handler does not take the buffer over; it is freed here after the event has been
    // handled.
    host_buf_hci_buf_free(h);
}

// One row of the layout table. The first two bytes of the expected command also give the opcode
// that the test completes, so they serve as both expectation and input.
struct Case {
    const char *what;
    int (*run)(const btnpi_interface_t *);
    Bytes command;        /* opcode, length, parameters */
    Bytes ret;            /* return parameters after the status */
    const char *callback; /* what the callback was told, or "" */
};

// Written in reading order, most significant byte first; the receive command must carry it
// reversed, as 66 55 44 33 22 11.
const UINT8 kAddr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const UINT8 kAntennas[4] = {1, 2, 3, 4};

// Multi-byte values go low byte first: a length of 500 is 0x01F4 and is sent as F4 01, and the
// power of -4 dBm becomes the byte 0xFC. The stop row passes nonzero arguments on purpose to show
// that none of them reaches the command, whose length is 0.
const Case kCases[] = {
    {"transmit power", [](const btnpi_interface_t *i) { return i->dut_set_txpwr(1, 0x0102); },
     {0xE1, 0xFC, 3, 0x01, 0x02, 0x01}, {}, "txpwr 0"},
    {"BR/EDR receive start", [](const btnpi_interface_t *i) { return i->set_nonsing_rx_test_mode(1, 0, 1, 10, 4, 3, kAddr); },
     {0xD3, 0xFC, 11, 0x01, 0x0A, 0x04, 0x00, 0x03, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, {}, "rx 1,0"},
    {"LE transmit stop", [](const btnpi_interface_t *i) { return i->set_nonsing_tx_test_mode(0, 1, 1, 2, 3, 4, 5, 6, 7); },
     {0xD7, 0xFC, 0}, {}, "tx 0,0"},
    {"BR/EDR transmit start",
     [](const btnpi_interface_t *i) { return i->set_nonsing_tx_test_mode(1, 0, 9, 78, 0x0104, 0x0153, 1, 0x0203, 500); },
     {0xD1, 0xFC, 11, 9, 78, 0x04, 0x01, 0x53, 0x01, 1, 0x03, 0x02, 0xF4, 0x01}, {}, "tx 1,0"},
    {"LE transmitter test v3, 4 antennas",
     [](const btnpi_interface_t *i) { return i->le_transmitter_test_v3(5, 37, 2, 1, 20, 0, 4, kAntennas); },
     {0x50, 0x20, 11, 5, 37, 2, 1, 20, 0, 4, 1, 2, 3, 4}, {}, "letx3 0"},
    {"LE transmitter test v4, power last",
     [](const btnpi_interface_t *i) { return i->le_transmitter_test_v4(5, 37, 2, 1, 20, 0, 2, kAntennas, -4); },
     {0x7B, 0x20, 10, 5, 37, 2, 1, 20, 0, 2, 1, 2, 0xFC}, {}, ""},
    {"LE receiver test v2", [](const btnpi_interface_t *i) { return i->le_receiver_test_v2(39, 2, 1); },
     {0x33, 0x20, 3, 39, 2, 1}, {}, ""},
    {"LE test end", [](const btnpi_interface_t *i) { return i->le_test_end(); }, {0x1F, 0x20, 0}, {0x10, 0x00}, "leend 0"},
    {"RF path read", [](const btnpi_interface_t *i) { return i->get_rf_path(); }, {0xDC, 0xFC, 0}, {2}, "path 0"},
    {"counters", [](const btnpi_interface_t *i) { return i->get_nonsing_rx_data(); }, {0xD4, 0xFC, 0},
     {0xB0, 0xE8, 0x03, 0, 0, 3, 0, 0, 0, 0x80, 0xA9, 0x03, 0, 17, 0, 0, 0}, "rxdata 0"},
};

TEST(BtNpi, CommandLayoutsAndTheirCompletions)
{
    Seen seen;
    std::vector<int> results;
    std::vector<Bytes> sentCommands;
    std::vector<std::vector<std::string>> calls;
    auto r = sim::runFirmware([&] {
        gSeen = &seen;
        bttest::installStack();
        static btnpi_callbacks_t cbs = recordingCallbacks();
        const btnpi_interface_t *npi = get_btnpi_interface();
        npi->init(&cbs);
        for (const Case &c : kCases) {
            int res = c.run(npi);
            // Taken before the completion, since handling a completion may itself send a further
            // command, as the set-up chain does.
            Bytes sent = lastSent();
            completeWith(UINT16(c.command[0] | c.command[1] << 8), 0, c.ret);
            sim::HostAllocScope host;
            results.push_back(res);
            sentCommands.push_back(sent);
            calls.push_back(seen.calls);
            // Emptied after every row, so that a callback is charged to the row that caused it and
            // a surplus one fails that row.
            seen.calls.clear();
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(results.size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); i++) {
        const Case &c = kCases[i];
        EXPECT_EQ(results[i], 0) << c.what;
        EXPECT_EQ(sentCommands[i], c.command) << c.what;
        // A row with an empty string demands silence: its completion must not reach any of the
        // recording callbacks.
        if (c.callback[0] != 0)
            EXPECT_EQ(calls[i], std::vector<std::string>{c.callback}) << c.what;
        else
            EXPECT_TRUE(calls[i].empty()) << c.what;
    }
    // From the last row's answer: E8 03 00 00 is 1000 and 80 A9 03 00 is 0x03A980, 240000.
    EXPECT_EQ(seen.counters[0], 1000u);
    EXPECT_EQ(seen.counters[1], 3u);
    EXPECT_EQ(seen.counters[2], 240000u);
    EXPECT_EQ(seen.counters[3], 17u);
    EXPECT_EQ(seen.rssi, 0xB0);
    EXPECT_EQ(seen.path, 2);
}

/* Commands that cannot be built are refused without a send; a short
 * counter answer reads as zeros past its end. */
TEST(BtNpi, RefusedCommandsAndShortAnswers)
{
    Seen seen;
    int tooMany = -1, noIds = -1;
    // Starts at a value the check rejects, so the expected zero can only come from the run itself.
    size_t sentAfterRefusals = 99;
    std::vector<std::string> calls;
    auto r = sim::runFirmware([&] {
        gSeen = &seen;
        bttest::installStack();
        static btnpi_callbacks_t cbs = recordingCallbacks();
        const btnpi_interface_t *npi = get_btnpi_interface();
        npi->init(&cbs);
        static UINT8 ids[255];
        // Seven parameter bytes stand before the antenna ids, so 249 ids would make 256, one more
        // than the one-byte parameter length can hold.
        tooMany = npi->le_receiver_test_v3(1, 1, 0, 2, 0, 1, 249, ids);
        // Four ids are announced but no array is given.
        noIds = npi->le_transmitter_test_v3(1, 1, 0, 1, 2, 0, 4, nullptr);
        {
            sim::HostAllocScope host;
            sentAfterRefusals = bttest::sent().size();
        }
        // A planted value, so that the later check proves the callback overwrote it. Of the two
        // bytes answered, the first is the RSSI and only E8 is left for the counters.
        seen.counters[0] = 77;
        npi->get_nonsing_rx_data();
        completeWith(0xFCD4, 0, {0xB0, 0xE8});
        /* No callbacks at all: the result is dropped. */
        npi->init(nullptr);
        // The completion carries path 1, yet the recorded path must remain 0 and no call may be
        // added.
        npi->get_rf_path();
        completeWith(0xFCDC, 0, {1});
        sim::HostAllocScope host;
        calls = seen.calls;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(tooMany, BT_FAIL);
    EXPECT_EQ(noIds, BT_FAIL);
    EXPECT_EQ(sentAfterRefusals, 0u);
    EXPECT_EQ(calls, std::vector<std::string>{"rxdata 0"});
    EXPECT_EQ(seen.counters[0], 0xE8u); /* the one byte that came */
    EXPECT_EQ(seen.counters[1], 0u);
    EXPECT_EQ(seen.path, 0);
}

/* The set-up writes the inquiry access code the first time only; a failing
 * step ends the chain with its status; off is a controller reset. */
TEST(BtNpi, DeviceUnderTestSetUpChain)
{
    Seen seen;
    std::vector<Bytes> first, second, failed;
    std::vector<std::string> calls;
    auto r = sim::runFirmware([&] {
        gSeen = &seen;
        bttest::installStack();
        static btnpi_callbacks_t cbs = recordingCallbacks();
        const btnpi_interface_t *npi = get_btnpi_interface();
        npi->init(&cbs);
        // Answers the chain step by step: records the latest command, completes it, and stops once
        // a completion triggers no further send. It needs a command already sent on entry. A
        // failAt of 0 fails nothing, as no command of the chain has that opcode, and the step
        // limit keeps a chain that never ends from hanging the test.
        auto drive = [&](std::vector<Bytes> &out, UINT16 failAt) {
            for (int step = 0; step < 10; step++) {
                Bytes cmd = lastSent();
                {
                    sim::HostAllocScope host;
                    out.push_back(cmd);
                }
                const UINT16 op = UINT16(cmd[0] | cmd[1] << 8);
                // The number of sends is compared, not the command, so a repeated identical
                // command would still count as progress.
                const size_t before = [] {
                    sim::HostAllocScope host;
                    return bttest::sent().size();
                }();
                completeWith(op, op == failAt ? 0x12 : 0);
                sim::HostAllocScope host;
                if (bttest::sent().size() == before)
                    return;
            }
        };
        npi->dut_mode_configure(1);
        drive(first, 0);
        npi->dut_mode_configure(1);
        drive(second, 0);
        npi->dut_mode_configure(1);
        // Fails the third command of the shortened chain, so three commands are recorded and the
        // status 0x12 arrives in the callback as 18.
        drive(failed, 0x0C01);
        npi->dut_mode_configure(0);
        Bytes reset = lastSent();
        completeWith(0x0C03, 0);
        sim::HostAllocScope host;
        calls = seen.calls;
        // The reset is appended to the first run's six commands and so is checked as the seventh
        // entry of firstExpected.
        first.push_back(reset);
    });
    ASSERT_TRUE(r.finished);
    const std::vector<Bytes> firstExpected = {
        {0x05, 0x0C, 0}, {0x1A, 0x0C, 1, 2}, {0x3A, 0x0C, 4, 1, 0x33, 0x8B, 0x9E}, {0x1A, 0x0C, 1, 3},
        {0x01, 0x0C, 8, 0, 0, 0, 0, 0, 0, 0, 0}, {0x03, 0x18, 0}, {0x03, 0x0C, 0},
    };
    EXPECT_EQ(first, firstExpected);
    const std::vector<Bytes> secondExpected = {
        {0x05, 0x0C, 0}, {0x1A, 0x0C, 1, 3}, {0x01, 0x0C, 8, 0, 0, 0, 0, 0, 0, 0, 0}, {0x03, 0x18, 0}};
    EXPECT_EQ(second, secondExpected);
    EXPECT_EQ(failed.size(), 3u);
    // One call for each request, made when its chain ends and not at every step.
    EXPECT_EQ(calls, (std::vector<std::string>{"dut 1,0", "dut 1,0", "dut 1,18", "dut 0,0"}));
}

/* Feeds the counters' Command Complete once the handler asked for them. */
void answerCounters(void *)
{
    // Polls every 10 ms for up to 100 rounds, about a second, then answers in any case. The scope
    // closes with each round, so the sleep happens outside it.
    for (int i = 0; i < 100; i++) {
        osiThreadSleep(10);
        sim::HostAllocScope host;
        if (!bttest::sent().empty() && bttest::sent().back().bytes[0] == 0xD4)
            break;
    }
    completeWith(0xFCD4, 0, {0xB0, 0xE8, 0x03, 0, 0, 3, 0, 0, 0, 0x80, 0xA9, 0x03, 0, 17, 0, 0, 0});
    osiThreadExit();
}

// Runs one sub-command the way a command line would: args[0] selects the row and is also passed on
// as argv[0]. The result is -1 when the table has no such name, and the reply is cut by the length
// the handler reports. There may be at most BT_NPI_MAX_ARGS arguments.
std::string call(const bt_eut_cmd_t *table, std::vector<const char *> args, int *result)
{
    char *argv[BT_NPI_MAX_ARGS] = {};
    for (size_t i = 0; i < args.size(); i++)
        argv[i] = const_cast<char *>(args[i]);
    char rsp[BT_NPI_RSP_SIZE] = {};
    int len = 0;
    const bt_eut_cmd_t *row = bt_npi_find_cmd(table, args[0]);
    *result = row != nullptr ? row->handler(argv, int(args.size()), rsp, &len) : -1;
    sim::HostAllocScope host;
    return std::string(rsp, size_t(len));
}

/* The counters as the production line reads them: error bits, total bits,
 * error packets, total packets and the signed RSSI; and the address's
 * query in lower case without leading zeros. */
TEST(BtNpi, ReceiveCountersAndAddressReplies)
{
    std::string rxdata, addr, addrQuery, badAddr;
    int rxResult = -1, addrResult = -1, badResult = -1;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        bt_npi_init();
        // Started before the RXDATA call, because that handler holds this thread until its
        // counters arrive and another one has to deliver them.
        osiThreadCreate("answer", answerCounters, nullptr, OSI_PRIORITY_NORMAL, 4096, 0);
        rxdata = call(bt_npi_cmds, {"RXDATA", "?"}, &rxResult);
        addr = call(bt_npi_cmds, {"TESTADDRESS", "\"01:22:33:AA:BB:CC\""}, &addrResult);
        int q = 0;
        // Reads back the address set just before. It comes ahead of the invalid one, so it shows
        // the accepted value.
        addrQuery = call(bt_npi_cmds, {"TESTADDRESS", "?"}, &q);
        badAddr = call(bt_npi_cmds, {"TESTADDRESS", "\"11:22:GG:AA:BB:CC\""}, &badResult);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rxResult, 0);
    // The counters appear in the reverse of their order in the answer, and the RSSI byte 0xB0,
    // 176, is printed signed as 176 - 256 = -80.
    EXPECT_EQ(rxdata, "+VTBTTEST:RXDATA=17,240000,3,1000,-80");
    EXPECT_EQ(addrResult, 0);
    EXPECT_EQ(addr, "+VTBTTEST:OK\n");
    EXPECT_EQ(addrQuery, "+VTBTTEST:TESTADDRESS=1:22:33:aa:bb:cc");
    // GG is not hexadecimal, so the handler returns 1 and puts the reason in the reply.
    EXPECT_EQ(badResult, 1);
    EXPECT_EQ(badAddr, "+VTBTTEST:ERR=error\naddress is invalid!");
}

} // namespace
