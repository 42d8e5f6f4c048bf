// Pipes with blocking ends, on the simulated core and its virtual clock.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "osi_api.h"
#include "osi_pipe.h"
#include "sim_harness.h"

namespace {

constexpr uint32_t kHelperStack = 4096;
// Larger numbers are more urgent here: the writer started at OSI_PRIORITY_NORMAL + 2 further down
// is expected to have filled its pipe before spawn() returns. Helpers at this lower level get the
// core when the test body blocks or sleeps.
constexpr uint32_t kBelowTest = OSI_PRIORITY_NORMAL - 4;

// A failed ASSERT inside `body` returns only from that lambda, so the run still ends normally and
// the three checks here can pass while the test is already marked as failed.
void expectRun(const std::function<void()> &body)
{
    const sim::RunResult r = sim::runFirmware(body);
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.panicked);
    EXPECT_FALSE(r.timedOut);
}

// Runs `fn` (kept alive by the caller) on a new firmware thread.
template <typename F>
osiThread_t *spawn(const char *name, uint32_t priority, F *fn)
{
    // The lambda captures nothing, so it converts to a plain thread entry function; the callable
    // itself travels as the void pointer and is cast back to F. It is not copied, so a test must
    // let its helper finish before the local lambda goes out of scope, hence the short sleeps near
    // the ends of the tests.
    return osiThreadCreate(
        name,
        [](void *arg) {
            (*static_cast<F *>(arg))();
            osiThreadExit();
        },
        fn, priority, kHelperStack, 0);
}

// Text traces seen during a run (firmware memory: a plain static buffer).
char gTraces[2048];
void collectTrace(unsigned, const char *text)
{
    const size_t used = strlen(gTraces);
    // The 2 covers the newline and the terminator. A text that does not fit is dropped whole, not
    // cut: with 2040 bytes used, 5 characters still go in (2047 < 2048) and 6 do not.
    if (used + strlen(text) + 2 < sizeof(gTraces)) {
        strcat(gTraces, text);
        strcat(gTraces, "\n");
    }
}
void startTraceCapture()
{
    // Emptied before the sink is set, so that a text left by an earlier test cannot satisfy
    // traced().
    gTraces[0] = '\0';
    osiTraceSetSink(collectTrace);
}
// Searches everything collected since startTraceCapture(), so a negative check means that the text
// has not appeared at any point so far.
bool traced(const char *part) { return strstr(gTraces, part) != nullptr; }

struct CallbackLog {
    int calls = 0;
    unsigned last_event = 0;
};
void logEvent(void *ctx, unsigned event)
{
    auto *log = static_cast<CallbackLog *>(ctx);
    log->calls++;
    log->last_event = event;
}

TEST(PipeTest, ReadsAndWritesWrapAndReportRoom)
{
    expectRun([] {
        EXPECT_EQ(osiPipeCreate(0), nullptr);
        osiPipe_t *pipe = osiPipeCreate(8);
        ASSERT_NE(pipe, nullptr);
        char out[16] = {};
        EXPECT_EQ(osiPipeWrite(nullptr, "a", 1), -1);
        EXPECT_EQ(osiPipeWrite(pipe, nullptr, 1), -1);
        EXPECT_EQ(osiPipeRead(pipe, nullptr, 1), -1);
        EXPECT_EQ(osiPipeReadAvail(nullptr), -1);
        EXPECT_EQ(osiPipeWriteAvail(nullptr), -1);
        EXPECT_EQ(osiPipeRead(pipe, out, 0), 0);
        EXPECT_EQ(osiPipeRead(pipe, out, 4), 0); // empty

        // A plain write takes what fits and returns that count: the pipe now holds 01234567, and
        // the last two digits are not stored.
        EXPECT_EQ(osiPipeWrite(pipe, "0123456789", 10), 8);
        EXPECT_EQ(osiPipeWrite(pipe, "x", 1), 0); // full
        EXPECT_EQ(osiPipeReadAvail(pipe), 8);
        EXPECT_EQ(osiPipeWriteAvail(pipe), 0);
        // Leaves 567 in the pipe and five bytes free, exactly the room the next write needs.
        EXPECT_EQ(osiPipeRead(pipe, out, 5), 5);
        EXPECT_EQ(osiPipeWrite(pipe, "abcde", 5), 5); // around the end
        memset(out, 0, sizeof(out));
        // The request for 16 bytes returns the 8 present, oldest first. The cleared buffer
        // supplies the terminator for the string comparison.
        EXPECT_EQ(osiPipeRead(pipe, out, sizeof(out)), 8);
        EXPECT_STREQ(out, "567abcde");
        osiPipeDelete(pipe);
    });
}

// The reader's callback fires when a write brings data, the writer's when a read empties the pipe.
// Of 4 bytes written, the first read leaves 2 and triggers nothing; the second takes the rest and
// triggers TX_COMPLETE.
TEST(PipeTest, CallbacksFollowTheirMasks)
{
    expectRun([] {
        osiPipe_t *pipe = osiPipeCreate(8);
        ASSERT_NE(pipe, nullptr);
        CallbackLog reader, writer;
        osiPipeSetReaderCallback(pipe, OSI_PIPE_EVENT_RX_ARRIVED, logEvent, &reader);
        osiPipeSetWriterCallback(pipe, OSI_PIPE_EVENT_TX_COMPLETE, logEvent, &writer);
        char out[8];

        EXPECT_EQ(osiPipeWrite(pipe, "abcd", 4), 4);
        EXPECT_EQ(reader.calls, 1);
        EXPECT_EQ(reader.last_event, unsigned(OSI_PIPE_EVENT_RX_ARRIVED));
        EXPECT_EQ(osiPipeRead(pipe, out, 2), 2);
        EXPECT_EQ(writer.calls, 0); // not drained yet
        EXPECT_EQ(osiPipeRead(pipe, out, 8), 2);
        EXPECT_EQ(writer.calls, 1);
        EXPECT_EQ(writer.last_event, unsigned(OSI_PIPE_EVENT_TX_COMPLETE));

        // A mask without the event's bit silences the callback.
        osiPipeSetReaderCallback(pipe, OSI_PIPE_EVENT_TX_COMPLETE, logEvent, &reader);
        // Setting a callback again replaces the earlier mask. With the two masks swapped, a full
        // write and drain leaves both counters at 1.
        osiPipeSetWriterCallback(pipe, OSI_PIPE_EVENT_RX_ARRIVED, logEvent, &writer);
        EXPECT_EQ(osiPipeWrite(pipe, "ab", 2), 2);
        EXPECT_EQ(osiPipeRead(pipe, out, 8), 2);
        EXPECT_EQ(reader.calls, 1);
        EXPECT_EQ(writer.calls, 1);
        osiPipeDelete(pipe);
    });
}

// The pipe holds 4 bytes, so the 5-byte piece cannot go in at once: writer and reader have to
// unblock each other in turn. The three pauses of 30 ms before the pieces give the lower bound of
// 90 ms.
TEST(PipeTest, ReadAllWaitsForAWriterInPieces)
{
    expectRun([] {
        osiPipe_t *pipe = osiPipeCreate(4);
        ASSERT_NE(pipe, nullptr);
        auto writer = [pipe] {
            for (const char *piece : {"abc", "defgh", "ij"}) {
                osiThreadSleep(30);
                EXPECT_EQ(osiPipeWriteAll(pipe, piece, strlen(piece), OSI_WAIT_FOREVER), int(strlen(piece)));
            }
        };
        ASSERT_NE(spawn("writer", kBelowTest, &writer), nullptr);
        const int64_t start = osiUpTime();
        char out[11] = {};
        EXPECT_EQ(osiPipeReadAll(pipe, out, 10, OSI_WAIT_FOREVER), 10);
        EXPECT_STREQ(out, "abcdefghij");
        EXPECT_GE(osiUpTime() - start, 90);
        // Lets the lower-priority writer return from its last call and exit before the pipe is
        // deleted.
        osiThreadSleep(10);
        osiPipeDelete(pipe);
    });
}

TEST(PipeTest, ReadAllTimeOutReturnsWhatArrived)
{
    expectRun([] {
        osiPipe_t *pipe = osiPipeCreate(16);
        ASSERT_NE(pipe, nullptr);
        char out[8] = {};
        EXPECT_EQ(osiPipeWrite(pipe, "abc", 3), 3);
        const int64_t start = osiUpTime();
        // On a time-out the result is the number of bytes already taken, 3 of 8, not an error. The
        // upper bound leaves 60 ms of slack over the 200 ms asked for.
        EXPECT_EQ(osiPipeReadAll(pipe, out, 8, 200), 3);
        const int64_t waited = osiUpTime() - start;
        EXPECT_GE(waited, 200);
        EXPECT_LT(waited, 260);
        EXPECT_EQ(osiPipeReadAll(pipe, out, 8, 0), 0); // one read, no wait
        osiPipeDelete(pipe);
    });
}

// End of file wakes the blocked reader about 100 ms in. Two bytes had arrived by then, so it gets
// 2 and not -1; the closer's first write alone must not end the wait for 8.
TEST(PipeTest, BlockedReaderReturnsOnEof)
{
    expectRun([] {
        osiPipe_t *pipe = osiPipeCreate(16);
        ASSERT_NE(pipe, nullptr);
        auto closer = [pipe] {
            osiThreadSleep(50);
            EXPECT_EQ(osiPipeWrite(pipe, "xy", 2), 2);
            osiThreadSleep(50);
            osiPipeSetEof(pipe);
        };
        ASSERT_NE(spawn("closer", kBelowTest, &closer), nullptr);
        char out[8] = {};
        EXPECT_EQ(osiPipeReadAll(pipe, out, 8, OSI_WAIT_FOREVER), 2);
        EXPECT_STREQ(out, "xy");
        EXPECT_TRUE(osiPipeIsEof(pipe));
        EXPECT_EQ(osiPipeWrite(pipe, "z", 1), -1); // no writes after end of file
        osiPipeReset(pipe);
        EXPECT_FALSE(osiPipeIsEof(pipe));
        EXPECT_EQ(osiPipeWrite(pipe, "z", 1), 1);
        osiThreadSleep(10);
        osiPipeDelete(pipe);
    });
}

// The reader has received nothing when the pipe stops, and its wait without limit ends with -1.
// Reads and writes then keep failing until osiPipeReset().
TEST(PipeTest, StopFailsBothEndsAndWakesThem)
{
    expectRun([] {
        osiPipe_t *pipe = osiPipeCreate(16);
        ASSERT_NE(pipe, nullptr);
        auto stopper = [pipe] {
            osiThreadSleep(40);
            osiPipeStop(pipe);
        };
        ASSERT_NE(spawn("stopper", kBelowTest, &stopper), nullptr);
        char out[8];
        EXPECT_EQ(osiPipeReadAll(pipe, out, 8, OSI_WAIT_FOREVER), -1);
        EXPECT_EQ(osiPipeWrite(pipe, "a", 1), -1);
        EXPECT_EQ(osiPipeRead(pipe, out, 1), -1);
        osiPipeReset(pipe); // running again
        EXPECT_EQ(osiPipeWrite(pipe, "a", 1), 1);
        osiThreadSleep(10);
        osiPipeDelete(pipe);
    });
}

TEST(PipeTest, DataEndDrainsToEofAndReloadRevives)
{
    expectRun([] {
        startTraceCapture();
        osiPipe_t *pipe = osiPipeCreate(16);
        ASSERT_NE(pipe, nullptr);
        char out[16] = {};
        EXPECT_EQ(osiPipeWrite(pipe, "tail", 4), 4);
        // Ends the data without marking end of file yet: the four buffered bytes stay readable,
        // and osiPipeIsEof() is false until they are gone.
        osiPipeDataEnd(pipe);
        EXPECT_TRUE(traced("done"));
        EXPECT_FALSE(osiPipeIsEof(pipe));
        EXPECT_EQ(osiPipeRead(pipe, out, 2), 2);
        EXPECT_EQ(osiPipeRead(pipe, out + 2, 8), 2);
        EXPECT_STREQ(out, "tail");
        // The drained pipe now answers -1, where an empty pipe with its data still open answers 0,
        // as it does again after the reload below.
        EXPECT_EQ(osiPipeRead(pipe, out, 8), -1);
        EXPECT_TRUE(osiPipeIsEof(pipe));
        EXPECT_TRUE(traced(" eof"));
        osiPipeReload(pipe);
        EXPECT_FALSE(osiPipeIsEof(pipe));
        EXPECT_EQ(osiPipeRead(pipe, out, 8), 0);
        EXPECT_EQ(osiPipeWrite(pipe, "new", 3), 3);
        EXPECT_EQ(osiPipeRead(pipe, out, 8), 3);
        osiTraceSetSink(nullptr);
        osiPipeDelete(pipe);
    });
}

// A reader waiting for a whole record keeps the bytes that did arrive when
// the writer ends its data early, and wakes up for it.
TEST(PipeTest, ReadAllKeepsBytesBeforeTheEndOfData)
{
    expectRun([] {
        osiPipe_t *pipe = osiPipeCreate(16);
        ASSERT_NE(pipe, nullptr);
        auto writer = [pipe] {
            osiThreadSleep(30);
            EXPECT_EQ(osiPipeWrite(pipe, "abc", 3), 3);
            osiThreadSleep(30);
            osiPipeDataEnd(pipe);
        };
        ASSERT_NE(spawn("writer", kBelowTest, &writer), nullptr);
        char out[16] = {};
        // The wait for 10 bytes ends about 60 ms in, when the writer closes its data, and reports
        // the 3 that came.
        EXPECT_EQ(osiPipeReadAll(pipe, out, 10, OSI_WAIT_FOREVER), 3);
        EXPECT_STREQ(out, "abc");
        EXPECT_EQ(osiPipeReadAll(pipe, out, 10, OSI_WAIT_FOREVER), -1); // nothing left at all
        osiThreadSleep(10);
        osiPipeDelete(pipe);
    });
}

TEST(PipeTest, WriteAllWaitsForTheReaderOrItsTimeOut)
{
    expectRun([] {
        osiPipe_t *pipe = osiPipeCreate(4);
        ASSERT_NE(pipe, nullptr);
        // Static storage lets the reader lambda use the buffer without capturing it. It is cleared
        // by hand because it keeps its content if the test is repeated in one process.
        static char got[16];
        memset(got, 0, sizeof(got));
        auto reader = [pipe] {
            int len = 0;
            // Takes at most 3 bytes every 20 ms, so 10 bytes pass through the 4-byte pipe only
            // while the writer keeps waiting for room.
            while (len < 10) {
                osiThreadSleep(20);
                const int n = osiPipeRead(pipe, got + len, 3);
                ASSERT_GE(n, 0);
                len += n;
            }
        };
        ASSERT_NE(spawn("reader", kBelowTest, &reader), nullptr);
        EXPECT_EQ(osiPipeWriteAll(pipe, "0123456789", 10, OSI_WAIT_FOREVER), 10);
        // osiPipeWriteAll() returns once the last byte is in the pipe, not once it is read. Up to
        // 4 bytes can remain, which the reader collects in a few more 20 ms rounds.
        osiThreadSleep(200);
        EXPECT_STREQ(got, "0123456789");

        // Nobody reads: a bounded write-all gives up with what fitted.
        const int64_t start = osiUpTime();
        EXPECT_EQ(osiPipeWriteAll(pipe, "abcdefgh", 8, 100), 4);
        EXPECT_GE(osiUpTime() - start, 100);
        osiPipeDelete(pipe);
    });
}

TEST(PipeTest, ReloadMakesABlockedWriterGiveUp)
{
    expectRun([] {
        startTraceCapture();
        osiPipe_t *pipe = osiPipeCreate(4);
        ASSERT_NE(pipe, nullptr);
        int result = 0;
        bool finished = false;
        auto writer = [pipe, &result, &finished] {
            result = osiPipeWriteAll(pipe, "0123456789", 10, OSI_WAIT_FOREVER);
            finished = true;
        };
        // Above the test body's priority, so the writer runs at once and blocks with 0123 in the
        // pipe before the next line is reached. `result` and `finished` are captured by reference
        // and must stay alive until it ends.
        ASSERT_NE(spawn("writer", OSI_PRIORITY_NORMAL + 2, &writer), nullptr);
        EXPECT_FALSE(finished); // blocked on the full pipe
        EXPECT_EQ(osiPipeReadAvail(pipe), 4);
        // Empties the pipe and makes the blocked call return -1, although 4 of its 10 bytes had
        // been accepted.
        osiPipeReload(pipe);
        osiThreadSleep(10);
        EXPECT_TRUE(finished);
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(traced("reload when wait"));
        EXPECT_TRUE(traced("pipe exit"));
        EXPECT_EQ(osiPipeReadAvail(pipe), 0);
        EXPECT_EQ(osiPipeWriteAll(pipe, "ab", 2, 0), 2); // usable again
        osiTraceSetSink(nullptr);
        osiPipeDelete(pipe);
    });
}

TEST(PipeTest, RecordFifoDropsOldAudioWhenNearlyFull)
{
    expectRun([] {
        startTraceCapture();
        osiPipe_t *pipe = osiPipeCreate(2000);
        ASSERT_NE(pipe, nullptr);
        static uint8_t block[1200];
        memset(block, 0x55, sizeof(block));
        EXPECT_EQ(osiPipeWriteAll(pipe, block, sizeof(block), 0), 1200);
        // An ordinary pipe keeps its content and takes what fits.
        EXPECT_EQ(osiPipeWriteAll(pipe, block, sizeof(block), 0), 800);
        osiPipeReset(pipe);
        // With this flag a write that does not fit discards old content and is not cut short. The
        // first 1200 bytes fit in 2000; the second block finds 800 free, so the old block goes and
        // exactly 1200 bytes remain.
        osiPipeSetRecordFifo(pipe, true);
        EXPECT_EQ(osiPipeWriteAll(pipe, block, sizeof(block), 0), 1200);
        EXPECT_FALSE(traced("record fifo is full"));
        EXPECT_EQ(osiPipeWriteAll(pipe, block, sizeof(block), 0), 1200); // 800 free: dropped first
        EXPECT_TRUE(traced("record fifo is full !!! remain len:800"));
        EXPECT_EQ(osiPipeReadAvail(pipe), 1200);
        osiTraceSetSink(nullptr);
        osiPipeDelete(pipe);
    });
}

} // namespace
