// The debug-host port on the chip's debug-host line: a host-command engine
// answers through it, and on the trace port the records and the answers
// leave as whole frames of one stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_debug_host.h"
#include "drv_host_cmd.h"
#include "hal_boot.h"
#include "osi_api.h"
#include "sim_cp_boot.h"
#include "sim_debug_host.h"
#include "sim_dma.h"
#include "sim_harness.h"

namespace {

std::string frame(uint8_t flow, const std::string &payload)
{
    std::string f = {char(0xAD), char((payload.size() + 1) >> 8), char(payload.size() + 1), char(flow)};
    f += payload;
    uint8_t check = flow;
    for (char c : payload)
        check ^= uint8_t(c);
    f += char(check);
    return f;
}

struct Frame {
    uint8_t flow;
    std::string bytes;
};

// Splits the line's bytes into frames (trace padding between them skipped);
// false when something else than a frame or padding is found.
bool splitFrames(const std::string &line, std::vector<Frame> *frames)
{
    size_t pos = 0;
    while (pos < line.size()) {
        if (line[pos] == 0) {
            pos++;
            continue;
        }
        if (uint8_t(line[pos]) != 0xAD || pos + 4 > line.size())
            return false;
        size_t size = 4 + ((size_t(uint8_t(line[pos + 1])) << 8) | uint8_t(line[pos + 2]));
        if (pos + size > line.size())
            return false;
        frames->push_back({uint8_t(line[pos + 3]), line.substr(pos, size)});
        pos += size;
    }
    return true;
}

TEST(DebugHostPort, TracePortCarriesRecordsAndWholeAnswers)
{
    sim::RunResult r = sim::runFirmware([] {
        drvDebugPort_t *port = drvDhostCreate(0x701);
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(drvDhostCreate(0x601), port); // one instance, kept as created
        EXPECT_EQ(drvDebugPortFindByName(OSI_MAKE_TAG('D', 'U', 'R', 'T')), port);
        ASSERT_NE(drvHostCmdEngineCreate(port), nullptr);
        osiThreadSleep(300);
        sim::debugHostTakeTx();

        for (int i = 0; i < 20; i++)
            OSI_LOGI("debug-host record %d", i);
        // An echo longer than the 16-byte FIFO, written while records wait.
        std::string payload(1, char(1));
        for (int i = 0; i < 200; i++)
            payload += char(i);
        std::string echo = frame(0xFD, payload);
        sim::debugHostInject(echo.data(), echo.size());
        osiThreadSleep(500);

        std::vector<Frame> frames;
        std::string line = sim::debugHostTakeTx();
        ASSERT_TRUE(splitFrames(line, &frames)) << line.size() << " bytes";
        int records = 0, answers = 0;
        for (const Frame &f : frames) {
            if (f.flow == 0x98 && f.bytes.find("debug-host record %d") != std::string::npos)
                records++;
            if (f.flow == 0xFD) {
                EXPECT_EQ(f.bytes, echo);
                answers++;
            }
        }
        EXPECT_EQ(records, 20);
        EXPECT_EQ(answers, 1);

        // A frame far larger than the port's 512-byte receive FIFO arrives
        // whole: the port holds the rest in the line instead of dropping it.
        std::string big(1, char(1));
        for (int i = 0; i < 5000; i++)
            big += char(i * 13);
        std::string bigEcho = frame(0xFD, big);
        sim::debugHostInject(bigEcho.data(), bigEcho.size());
        osiThreadSleep(1000);
        EXPECT_NE(sim::debugHostTakeTx().find(bigEcho), std::string::npos);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

} // namespace

// The trace leaves by the always-on IFC's transmit channel. A transfer whose
// count stops moving is found at the second watchdog feed, ended by resetting
// the always-on AHB's system side, and the trace goes on with what follows.
TEST(DebugHostPort, StuckTraceTransferIsResetAtTheWatchdogFeed)
{
    static unsigned resetsBefore, resetsWhileMoving, resetsAfterStall;
    static unsigned channelsInUse;
    static int recordsAfter;
    sim::RunResult r = sim::runFirmware([] {
        drvDebugPort_t *port = drvDhostCreate(0x701);
        ASSERT_NE(port, nullptr);
        channelsInUse = sim::ifc::assignedCount(sim::ifc::Manager::AlwaysOn);
        osiThreadSleep(300);
        sim::debugHostTakeTx();
        resetsBefore = sim::sysctrl::aonAhbResets();
        for (int i = 0; i < 3; i++) {
            halSysWdtFeed(); // an idle or moving channel is left alone
            osiThreadSleep(50);
        }
        resetsWhileMoving = sim::sysctrl::aonAhbResets();

        sim::ifc::setStalled(sim::ifc::Manager::AlwaysOn, 0, true);
        for (int i = 0; i < 40; i++)
            OSI_LOGI("record before the stall %d", i);
        osiThreadSleep(100); // a chunk is on the channel, which no longer moves
        halSysWdtFeed();
        osiThreadSleep(1000);
        halSysWdtFeed();
        resetsAfterStall = sim::sysctrl::aonAhbResets();
        sim::debugHostTakeTx();
        for (int i = 0; i < 5; i++)
            OSI_LOGI("record after the reset %d", i);
        osiThreadSleep(300);
        std::vector<Frame> frames;
        std::string line = sim::debugHostTakeTx();
        recordsAfter = 0;
        if (splitFrames(line, &frames)) {
            for (const Frame &f : frames)
                recordsAfter += f.bytes.find("record after the reset %d") != std::string::npos;
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(channelsInUse, 1u) << "the trace port holds its transmit channel";
    EXPECT_EQ(resetsWhileMoving, resetsBefore);
    EXPECT_EQ(resetsAfterStall, resetsBefore + 1);
    EXPECT_EQ(recordsAfter, 5);
}
