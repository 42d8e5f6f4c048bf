// The image's synchronous AT call over virtual AT port 1 of the real engine.
// Real commands show the echo and the final results; for the rest the test
// plays the engine: the caller sends a line the engine ignores (it does not
// start with "AT") and the test writes the answer into the port through the
// engine's own channel write, cut into the pieces each case needs. Everything
// runs in one boot, as the call keeps its queue, lock and port for the whole
// run.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../../../ats/test/ats_uart_test_support.h"
#include "osi_api.h"
#include "vessik_atsend.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zv_virt_at.h"

namespace {

using namespace attest;

// A line the engine drops without an answer: the test answers it.
constexpr const char *kIgnored = "Z\r";

// One call on its own thread, as the image makes it.
struct Call {
    Call() = default;
    Call(const char *c, int32_t len, const char *inc, int32_t t) : cmd(c), respLen(len), include(inc), timeout(t) {}
    const char *cmd = nullptr;
    int32_t respLen = 0;
    const char *include = nullptr;
    int32_t timeout = 0;
    int result = -99;
    std::string resp;
    int64_t endedMs = 0;
    osiSemaphore_t *done = nullptr;
};

void callEntry(void *arg)
{
    auto *c = static_cast<Call *>(arg);
    char *buf = c->respLen > 0 ? static_cast<char *>(calloc(1, size_t(c->respLen))) : nullptr;
    c->result = Vessik_Atcmd_Send_Sync(0, c->cmd, buf, c->respLen, c->include, c->timeout);
    {
        sim::HostAllocScope host;
        c->resp = buf != nullptr ? std::string(buf) : std::string();
    }
    free(buf);
    c->endedMs = osiUpTime();
    osiSemaphoreRelease(c->done);
    osiThreadExit();
}

void startCall(Call &c)
{
    c.done = osiSemaphoreCreate(1, 0);
    ASSERT_NE(c.done, nullptr);
    ASSERT_NE(osiThreadCreate("imgat", callEntry, &c, OSI_PRIORITY_NORMAL, 8192, 0), nullptr);
}

bool endCall(Call &c)
{
    const bool ended = osiSemaphoreTryAcquire(c.done, uint32_t(c.timeout + 2) * 1000);
    osiSemaphoreDelete(c.done);
    c.done = nullptr;
    return ended;
}

// Output as the engine writes it on the port's channel.
void engineWrites(const std::string &text)
{
    zv_dispatch *port = zv_virt_get_dispatch(ZV_VIRT_AT_PORT_1);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(zorv_at_dispatch_write(port, reinterpret_cast<const uint8_t *>(text.data()), uint32_t(text.size())),
              int(text.size()));
}

std::string lines(const std::string &prefix, int count, size_t width)
{
    std::string out;
    for (int i = 0; i < count; i++) {
        std::string line = prefix + std::to_string(i) + ",";
        line.resize(width, char('a' + i % 26));
        out += (i > 0 ? "\r\n" : "") + line;
    }
    return out;
}

class AtSend : public ModemWorldAt {};

TEST_F(AtSend, AnswersAreReadAsLinesWhateverTheirPieces)
{
    struct Case {
        const char *what;
        std::vector<std::string> pieces; // each one write of the engine
        int32_t respLen;
        const char *include;
        int result;
        std::string resp;
        bool waitsOutTimeout = false; // no final result: the call's time-out ends it
    };
    const std::string big = lines("+ZIMG: ", 30, 80); // 2.4 KiB
    const std::string wide = std::string(40, 'x') + "\r\n" + std::string(40, 'y');
    const std::vector<Case> cases = {
        {"an information line and OK in one piece", {"\r\n+ZIMG: 1\r\n\r\nOK\r\n"}, 256, nullptr, 0, "+ZIMG: 1\n"},
        {"OK cut between two pieces", {"\r\n+ZIMG: 2\r\n\r\nO", "K\r\n"}, 256, nullptr, 0, "+ZIMG: 2\n"},
        {"a line cut between two pieces", {"\r\n+ZIM", "G: 3\r\n", "\r\nOK\r\n"}, 256, nullptr, 0, "+ZIMG: 3\n"},
        {"a '>' inside a line is no data prompt",
         {"\r\n+ZIMG: a>b\r\n", "\r\n+ZIMG: c\r\n", "\r\nOK\r\n"},
         256,
         nullptr,
         0,
         "+ZIMG: a>b\r\n+ZIMG: c\n"},
        {"an error after a line with '>'",
         {"\r\n+ZIMG: x>y\r\n", "\r\n+CME ERROR: 50\r\n"},
         256,
         nullptr,
         VESSIK_AT_RESP_CME_ERROR,
         "+ZIMG: x>y\r\n+CME ERROR: 50\n"},
        {"the data prompt", {"\r\n> "}, 256, nullptr, 0, ""},
        {"lines filtered one by one", {"\r\n+A: 1\r\n+B: 2\r\n\r\nOK\r\n"}, 256, "+B", 0, "+B: 2\n"},
        {"an answer of 2.4 KiB in one write", {"\r\n" + big + "\r\n", "\r\nOK\r\n"}, 4096, nullptr, 0, big + "\n"},
        {"an answer larger than the buffer", {"\r\n" + wide + "\r\n\r\nOK\r\n"}, 64, nullptr,
         VESSIK_AT_RESP_INVALID_PARAM, wide.substr(0, 62) + "\n"},
        // A dial's final results other than OK and ERROR end the call as
        // promptly, their line in the answer.
        {"a dial that connects", {"\r\nCONNECT\r\n"}, 64, nullptr, 0, "CONNECT\n"},
        {"a dial the network ends", {"\r\nNO CARRIER\r\n"}, 64, nullptr, VESSIK_AT_RESP_ERROR, "NO CARRIER\n"},
        {"a busy line", {"\r\nBUSY\r\n"}, 64, nullptr, VESSIK_AT_RESP_ERROR, "BUSY\n"},
        {"nobody answers", {"\r\nNO ANSWER\r\n"}, 64, nullptr, VESSIK_AT_RESP_ERROR, "NO ANSWER\n"},
        {"no dial tone, cut between two pieces",
         {"\r\nNO DIAL", "TONE\r\n"},
         64,
         nullptr,
         VESSIK_AT_RESP_ERROR,
         "NO DIALTONE\n"},
        {"RING ends nothing", {"\r\nRING\r\n", "\r\nOK\r\n"}, 64, nullptr, 0, "RING\n"},
        // Last: its command's final result stays owed to the end.
        {"no answer", {}, 64, nullptr, VESSIK_AT_RESP_ERROR, "", true},
    };
    struct Real {
        const char *cmd;
        int result;
        const char *inResp;
    };
    const std::vector<Real> reals = {
        {"ATE1\r", 0, ""}, // the echo of the command is not part of the answer
        {"AT+CGMI\r", 0, "Zorvane\n"},
        {"AT+NOSUCH\r", VESSIK_AT_RESP_CME_ERROR, "+CME ERROR: 58"},
        {"ATE0\r", 0, ""},
    };
    std::vector<Call> calls(cases.size());
    std::vector<Call> realCalls(reals.size());
    std::vector<bool> ended(cases.size()), realEnded(reals.size());
    std::vector<int64_t> answeredMs(cases.size());
    auto r = run([&] {
        for (size_t i = 0; i < reals.size(); i++) {
            realCalls[i] = Call{reals[i].cmd, 256, nullptr, 2};
            startCall(realCalls[i]);
            realEnded[i] = endCall(realCalls[i]);
        }
        osiThreadSleep(200); // the engine's last output is in
        for (size_t i = 0; i < cases.size(); i++) {
            calls[i] = Call{kIgnored, cases[i].respLen, cases[i].include, 2};
            startCall(calls[i]);
            osiThreadSleep(100); // the caller drained the port and sent its line
            for (const std::string &piece : cases[i].pieces) {
                engineWrites(piece);
                osiThreadSleep(10);
            }
            answeredMs[i] = osiUpTime();
            ended[i] = endCall(calls[i]);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < reals.size(); i++) {
        SCOPED_TRACE(reals[i].cmd);
        ASSERT_TRUE(realEnded[i]);
        EXPECT_EQ(realCalls[i].result, reals[i].result);
        EXPECT_NE(realCalls[i].resp.find(reals[i].inResp), std::string::npos) << realCalls[i].resp;
        EXPECT_EQ(realCalls[i].resp.find("OK"), std::string::npos) << realCalls[i].resp;
        EXPECT_EQ(realCalls[i].resp.find("AT"), std::string::npos) << "no echo: " << realCalls[i].resp;
    }
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        ASSERT_TRUE(ended[i]);
        EXPECT_EQ(calls[i].result, cases[i].result);
        EXPECT_EQ(calls[i].resp, cases[i].resp);
        if (!cases[i].waitsOutTimeout) {
            EXPECT_LT(calls[i].endedMs - answeredMs[i], 1000) << "ended by its final result, not the time-out";
        }
    }
}

// The time-out is in seconds for the wait on another caller's command too:
// a second caller with two seconds waits for a command that takes 300 ms.
TEST_F(AtSend, ASecondCallerWaitsForTheFirst)
{
    Call first{kIgnored, 64, nullptr, 5}, second{kIgnored, 64, nullptr, 2};
    bool firstEnded = false, secondEnded = false;
    auto r = run([&] {
        startCall(first);
        osiThreadSleep(50);
        startCall(second);
        osiThreadSleep(250);
        engineWrites("\r\nOK\r\n");
        firstEnded = endCall(first);
        osiThreadSleep(300);
        engineWrites("\r\n+ZIMG: second\r\n\r\nOK\r\n");
        secondEnded = endCall(second);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(firstEnded);
    ASSERT_TRUE(secondEnded);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(second.result, 0) << "not VESSIK_AT_RESP_TIME_OUT after two milliseconds";
    EXPECT_EQ(second.resp, "+ZIMG: second\n");
    EXPECT_GT(second.endedMs, first.endedMs);
}

// A burst of output as one engine handler writes it: each line one write,
// all on the engine's thread before the image's caller gets to read.
struct Burst {
    std::vector<std::string> writes;
    osiSemaphore_t *done = nullptr;
};

void writeBurst(void *ctx)
{
    auto *b = static_cast<Burst *>(ctx);
    for (const std::string &w : b->writes)
        engineWrites(w);
    osiSemaphoreRelease(b->done);
}

bool engineWritesAtOnce(Burst &b)
{
    b.done = osiSemaphoreCreate(1, 0);
    if (b.done == nullptr)
        return false;
    zorv_at_worker_call(zv_virt_get_dispatch(ZV_VIRT_AT_PORT_1), writeBurst, &b);
    const bool written = osiSemaphoreTryAcquire(b.done, 2000);
    osiSemaphoreDelete(b.done);
    b.done = nullptr;
    return written;
}

// A phone book read of many entries, each entry one write: more writes than
// the call's queue holds arrive before the caller reads. The answer is
// delivered whole or the call reports the loss; it never ends in OK with
// entries missing.
TEST_F(AtSend, ALongAnswerIsWholeOrReportedLost)
{
    constexpr int kEntries = 30;
    std::string whole;
    Burst entries;
    {
        sim::HostAllocScope host;
        for (int i = 1; i <= kEntries; i++) {
            const std::string line = "+CPBR: " + std::to_string(i) + ",\"+4930" + std::to_string(1000 + i) +
                                     "\",145,\"Entry " + std::to_string(i) + "\"";
            entries.writes.push_back("\r\n" + line + "\r\n");
            whole += (i > 1 ? "\r\n" : "") + line;
        }
        whole += "\n";
    }
    Call call{kIgnored, 4096, nullptr, 5};
    bool written = false, ended = false;
    auto r = run([&] {
        startCall(call);
        osiThreadSleep(100); // the caller drained the port and sent its line
        written = engineWritesAtOnce(entries);
        osiThreadSleep(100); // the caller read what its queue kept
        engineWrites("\r\nOK\r\n");
        ended = endCall(call);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(written);
    ASSERT_TRUE(ended);
    if (call.result == VESSIK_AT_RESP_OK)
        EXPECT_EQ(call.resp, whole) << "OK with entries missing";
    else
        EXPECT_EQ(call.result, VESSIK_AT_RESP_SYS_ERROR) << "a loss is reported as a system error";
}

// A call that timed out leaves its command's final result owed by the
// engine: when it comes late, it ends that command, not the next call, and
// whatever the old command still wrote is not taken as the next answer.
TEST_F(AtSend, ALateFinalResultDoesNotEndTheNextCall)
{
    struct Case {
        const char *what;
        bool lateBeforeNextCall; // else while the next call waits for it
    };
    const Case cases[] = {
        {"the late result comes while the next call waits", false},
        {"the late result comes before the next call", true},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    struct Outcome {
        Call first{kIgnored, 64, nullptr, 1}, second{kIgnored, 64, nullptr, 3};
        bool firstEnded = false, secondEnded = false;
        int64_t answeredMs = 0;
    };
    std::vector<Outcome> out(kCases);
    auto r = run([&] {
        for (size_t i = 0; i < kCases; i++) {
            Outcome &o = out[i];
            startCall(o.first);
            o.firstEnded = endCall(o.first);
            if (cases[i].lateBeforeNextCall) {
                engineWrites("\r\n+ZIMG: first\r\n\r\nOK\r\n");
                osiThreadSleep(100);
            }
            startCall(o.second);
            osiThreadSleep(100);
            if (!cases[i].lateBeforeNextCall) {
                engineWrites("\r\n+ZIMG: first\r\n\r\nOK\r\n");
                osiThreadSleep(100);
            }
            o.answeredMs = osiUpTime();
            engineWrites("\r\n+ZIMG: second\r\n\r\nOK\r\n");
            o.secondEnded = endCall(o.second);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(cases[i].what);
        const Outcome &o = out[i];
        ASSERT_TRUE(o.firstEnded);
        ASSERT_TRUE(o.secondEnded);
        EXPECT_EQ(o.first.result, VESSIK_AT_RESP_ERROR) << "no answer within the time-out";
        EXPECT_EQ(o.second.result, VESSIK_AT_RESP_OK);
        EXPECT_EQ(o.second.resp, "+ZIMG: second\n");
        EXPECT_GE(o.second.endedMs, o.answeredMs) << "ended by its own answer";
    }
}

// A dial whose call timed out ends later in another of the engine's final
// results (nobody answers, the line is busy, the network drops the call):
// that ends the answer still owed, and the next call (a real AT) gets its
// own OK at once instead of waiting out its time-out for a result that
// already came. The engine's voice dial answers OK at once, so the test
// gives the dial's late end itself, after a line the engine ignores.
TEST_F(AtSend, ADialEndingLateLeavesTheNextCallItsAnswer)
{
    struct Case {
        const char *final;
        bool lateBeforeNextCall; // else while the next call waits for it
    };
    const Case cases[] = {
        {"NO CARRIER", false}, {"NO CARRIER", true}, {"BUSY", false},
        {"NO ANSWER", true},   {"NO DIALTONE", false}, {"CONNECT", true},
    };
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    struct Outcome {
        Call dial{kIgnored, 64, nullptr, 1}, next{"AT\r", 64, nullptr, 3};
        bool dialEnded = false, nextEnded = false;
        int64_t lateMs = 0;
    };
    std::vector<Outcome> out(kCases);
    auto r = run([&] {
        for (size_t i = 0; i < kCases; i++) {
            Outcome &o = out[i];
            const std::string late = std::string("\r\n") + cases[i].final + "\r\n";
            startCall(o.dial);
            o.dialEnded = endCall(o.dial);
            if (cases[i].lateBeforeNextCall) {
                engineWrites(late);
                osiThreadSleep(100);
            }
            o.lateMs = osiUpTime();
            startCall(o.next);
            if (!cases[i].lateBeforeNextCall) {
                osiThreadSleep(100);
                o.lateMs = osiUpTime();
                engineWrites(late);
            }
            o.nextEnded = endCall(o.next);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(std::string(cases[i].final) + (cases[i].lateBeforeNextCall ? " before" : " during") +
                     " the next call");
        const Outcome &o = out[i];
        ASSERT_TRUE(o.dialEnded);
        ASSERT_TRUE(o.nextEnded);
        EXPECT_EQ(o.dial.result, VESSIK_AT_RESP_ERROR) << "no answer within the time-out";
        EXPECT_EQ(o.next.result, VESSIK_AT_RESP_OK) << "not VESSIK_AT_RESP_TIME_OUT";
        EXPECT_EQ(o.next.resp, "") << "the dial's end is not part of the next answer";
        EXPECT_LT(o.next.endedMs - o.lateMs, 1000) << "answered promptly, not after its time-out";
    }
}

} // namespace
