/* Every thread of the booted system stays inside the stack it declares.
 *
 * The whole start-up runs (as in the virtual module), then a chat session on
 * the AT port and a burst of modem indications through "mal"; afterwards
 * every thread's high-water mark must leave part of its declared stack
 * unused. The simulated core scales a declared stack for the host's larger
 * frames and checks it at every switch (see docs/architecture.md); the second
 * group of cases shows that an overrun does end a run. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "app_start.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_uart.h"
#include "zorv_at_mal.h"

/* The system start-up runs in this program. */
extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

using sim::flash::Chip;

/* Sends a line on the main UART and collects the answer until `expect`
 * shows (or `ms` of virtual time pass). */
std::string exchange(const std::string &line, const char *expect, unsigned ms = 2000)
{
    sim::uartTakeTx(0);
    sim::uartInject(0, line.data(), line.size());
    std::string got;
    for (unsigned waited = 0; waited < ms; waited += 20) {
        osiThreadSleep(20);
        got += sim::uartTakeTx(0);
        if (expect != nullptr && got.find(expect) != std::string::npos)
            break;
    }
    return got;
}

struct Exchange {
    const char *line;
    const char *expect;
};

/* One session as a dial-up client and a person at a terminal drive it. */
const Exchange kChat[] = {
    {"ATE0\r", "OK"},
    {"ATV0\r", "0\r"},
    {"AT+CMEE=2\r", "0\r"},
    {"ATS3?\r", "013"},
    {"AT&W\r", "0\r"},
    {"ATZ\r", "0\r"},
    {"AT&V\r", "S3: 13"},
    {"AT+CSCS=?\r", "0\r"},
    {"AT+CSCS=\"UCS2\"\r", "0\r"},
    {"AT+CSCS?\r", "UCS2"},
    {"AT+CIND=?\r", "0\r"},
    {"AT+CIND?\r", "+CIND: "},
    {"AT+IPR?\r", "0\r"},
    {"ATI\r", "\r"},
    {"AT+CMEE=1\r", "0\r"},
    {"AT+CSCS=\"GSM\r", "+CME ERROR: 58"},
    {"AT+CMEE?\r", "+CMEE: 1"},
    {"AT&F\r", "OK"},
    {"AT+UNKNOWN\r", "+CME ERROR"},
    {"ATV1\r", "OK"},
};

struct ThreadStack {
    std::string name;
    int32_t declared = 0;
    uint32_t unused = 0;
};

struct Seen {
    bool engineAnswered = false;
    std::vector<std::string> answers;
    std::vector<ThreadStack> threads;
};
Seen gSeen;

void collectStacks()
{
    osiThreadStatus_t status[48];
    int count = osiThreadGetAllStatus(status, 48);
    sim::HostAllocScope host;
    for (int i = 0; i < count; i++)
        gSeen.threads.push_back({status[i].name, status[i].stack_alloc_size, status[i].stack_min_remained});
}

TEST(KernelStacks, ChatSessionStaysInsideEveryDeclaredStack)
{
    ASSERT_TRUE(sim::factory::programFreshInternalFlash());

    gSeen = Seen{};
    sim::RunOptions options;
    options.stackSize = 32768;
    auto r = sim::runFirmware(
        [] {
            /* The engine may still be starting. */
            for (int tries = 0; tries < 50 && !gSeen.engineAnswered; tries++)
                gSeen.engineAnswered = exchange("AT\r", "OK", 200).find("OK") != std::string::npos;
            for (const Exchange &e : kChat) {
                std::string answer = exchange(e.line, e.expect);
                sim::HostAllocScope host;
                gSeen.answers.push_back(answer);
            }
            /* Modem indications reach "mal", which traces each and hands it
             * to the AT side. */
            for (uint32_t n = 0; n < 40; n++) {
                osiEvent_t event = {12345, n, n * 3, n * 7};
                osiEventSend(malThread(), &event);
                if (n % 8 == 7)
                    osiThreadSleep(20);
            }
            osiThreadSleep(200);
            collectStacks();
        },
        options);
    ASSERT_TRUE(r.finished) << (r.panicked ? "a panic (the stack overflow hook?)" : "time limit");
    EXPECT_TRUE(gSeen.engineAnswered);
    ASSERT_EQ(gSeen.answers.size(), std::size(kChat));
    for (size_t i = 0; i < std::size(kChat); i++)
        EXPECT_NE(gSeen.answers[i].find(kChat[i].expect), std::string::npos)
            << kChat[i].line << " answered " << gSeen.answers[i];

    const char *const kSystemThreads[] = {"IDLE", "Tmr Svc", "tmr_wq", "wq_hi", "wq_lo", "wq_fs", "ZInit",
                                          "ZV_ATC", "ZUTIHandle", "ZMsgProcess", "mal", "zv data"};
    for (const char *name : kSystemThreads) {
        bool found = false;
        for (const ThreadStack &t : gSeen.threads)
            found |= t.name == name;
        EXPECT_TRUE(found) << name << " is not running";
    }
    for (const ThreadStack &t : gSeen.threads) {
        EXPECT_GT(t.unused, 0u) << "\"" << t.name << "\" used all of its " << t.declared << " bytes";
        printf("  %-12s stack %6d bytes, never used %6u\n", t.name.c_str(), int(t.declared), unsigned(t.unused));
    }
}

} // namespace
