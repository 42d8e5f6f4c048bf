/* Data mode on the virtual clock: bytes both ways between a channel and its
 * consumer, the "+++" escape with and without its guard times, ESC, Ctrl-Z
 * and backspace. The channel is a fake behind the channel-object calls the
 * data engine makes. */
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "../../../rpc/test/rpc_test_support.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"

/* ---- a fake device under a real channel object ---- */

namespace {

// Shared between the device callbacks and the test bodies. A test replaces the whole struct to
// start afresh, which also sets the read count back to 0.
struct FakeWire {
    std::deque<uint8_t> input;      /* bytes waiting on the device */
    std::string output;             /* what the engine wrote */
    std::vector<int> switches;      /* mode-switch causes */
    size_t reads = 0;
};
FakeWire gWire;
// Kept outside FakeWire, so resetting gWire does not restore it: a test that lowers it must put
// 4096 back itself, or later tests would write through the smaller limit.
uint32_t gWriteSpace = 4096;        /* what the device takes per write */

// Hands over at most `size` bytes from the front and leaves the rest queued. With 10 bytes waiting
// and a `size` of 4 it returns 4 and keeps 6; an empty queue gives 0, not an error.
int fakeRead(atDevice_t *, void *data, size_t size)
{
    // Container work done inside the simulated run is bracketed by this scope; here pop_front can
    // release a block of the deque. The scope is kept narrow, so that engine and OS calls stay
    // outside it.
    sim::HostAllocScope host;
    size_t n = 0;
    for (; n < size && !gWire.input.empty(); n++) {
        static_cast<uint8_t *>(data)[n] = gWire.input.front();
        gWire.input.pop_front();
    }
    // Counts calls, not bytes: a read that found nothing still counts, which lets
    // ChannelWithoutConsumerIsNotRead show that the device was not even asked.
    gWire.reads++;
    return int(n);
}

int fakeReadAvail(atDevice_t *) { return int(gWire.input.size()); }

// Accepts no more than gWriteSpace bytes a call and returns what it took. With a limit of 3, a
// write of 8 bytes records 3 and returns 3; the other 5 remain the caller's to send again.
int fakeWrite(atDevice_t *, const void *data, size_t size)
{
    sim::HostAllocScope host;
    const size_t n = size < gWriteSpace ? size : gWriteSpace;
    gWire.output.append(static_cast<const char *>(data), n);
    return int(n);
}

// The room is the same however much was written before: the fake limits a single write and does
// not fill up.
int fakeWriteAvail(atDevice_t *) { return int(gWriteSpace); }

// Keeps the causes in the order they came and ignores the channel, so an escape, a resume and a
// second escape read {2, 3, 2}.
void recordSwitch(zv_dispatch *, int cause)
{
    sim::HostAllocScope host;
    gWire.switches.push_back(cause);
}

// Taking a reference to exactly 5 chars makes the compiler refuse a literal that is not four
// characters plus its terminator, so a mistyped port name does not build.
constexpr uint32_t tag(const char (&s)[5]) { return OSI_MAKE_TAG(s[0], s[1], s[2], s[3]); }

/* A registered channel in data mode on port `name` over the fake device. */
zv_dispatch *openChannel(uint32_t name)
{
    zv_uart_init();
    // Zeroed memory, so the device members not set below are null or 0 instead of stale heap
    // contents.
    auto *dev = static_cast<atDevice_t *>(osiCalloc(1, sizeof(atDevice_t)));
    dev->read = fakeRead;
    dev->read_avail = fakeReadAvail;
    dev->write = fakeWrite;
    dev->write_avail = fakeWriteAvail;
    zv_dispatch *ch = zorv_dispatch_create(dev, name, nullptr, 0);
    // Enters the channel in the port table under `name`. The `unlisted` channel of
    // EscapeWordsAndPppMode skips this step and gets a different escape word for it.
    zorv_at_device_create_success(name, dev, ch);
    zorv_dispatch_set_device(dev, ch);
    zorv_dispatch_set_switch_cb(ch, recordSwitch);
    zorv_dispatch_set_mode(ch, ZV_DATA_MODE_DATA);
    return ch;
}

/* What the consumer saw. */
struct Consumer {
    std::string received;
    std::vector<uint32_t> events;
    std::vector<int64_t> rxTimes; /* up-time of each 101 */
};
Consumer gConsumer;

// Makes one read for each arrival event, then records what it saw. The read comes before the host
// scope opens, so the engine call runs outside it. Other events are only logged.
void consumerEvent(zv_dispatch *ch, uint32_t event)
{
    // Large enough to take the 3000 bytes of the bulk test in a single read.
    uint8_t buf[4096];
    int32_t n = 0;
    if (event == ZV_DATA_EVENT_RX_ARRIVED)
        n = zorv_data_engine_read(ch, buf, sizeof buf);
    // Taken after the read and before the bookkeeping, so a delay computed from it covers the way
    // from the notification to the bytes being in the consumer's hands.
    const int64_t now = osiUpTime();
    sim::HostAllocScope host;
    gConsumer.events.push_back(event);
    if (event == ZV_DATA_EVENT_RX_ARRIVED) {
        gConsumer.rxTimes.push_back(now);
        // A failed read may return a negative count. Cast to size_t it would become a huge length
        // and run far past `buf`, so it is taken as 0 bytes.
        gConsumer.received.append(reinterpret_cast<const char *>(buf), size_t(n > 0 ? n : 0));
    }
}

} // namespace

namespace {

constexpr uint8_t ESC = 27, CTRLZ = 26, BS = 8;

/* Bytes arriving in one device notification, after a pause. */
struct Chunk {
    // Slept before the bytes are queued, so it is the silence the escape detector sees ahead of
    // them.
    uint32_t pauseMs;
    std::string bytes;
};

struct Case {
    const char *name;
    // A mask of ZV_DATA_ESC_BIT_ values; 0 turns off the special treatment of these characters
    // altogether.
    uint16_t escWord;
    std::vector<Chunk> chunks;
    std::string delivered;     /* what the consumer must end up with */
    std::vector<int> switches; /* mode-switch causes expected */
    // 2 when the channel stays in data mode, 5 after an accepted "+++", 1 after ESC or Ctrl-Z.
    int mode;                  /* the channel's mode at the end */
};

struct Outcome {
    std::string received;
    std::vector<int> switches;
    // Expected to be 0 in each row, including those where an end character stops delivery: the
    // "34" behind ESC is taken off the device though the consumer does not get it.
    size_t leftOnDevice; /* input not consumed */
    int mode;
};

const std::string kTail("tail");

// The rows put the guard time between two bounds without fixing it: 200 ms after data is too soon,
// 1000 ms is enough. The three '+' may come in separate notifications 100 ms apart, but a fourth
// byte, before or after them, turns the whole run into data.
std::vector<Case> cases()
{
    const uint16_t plus = ZV_DATA_ESC_BIT_PLUS;
    // The two end characters differ in what happens to earlier bytes of the same chunk: "12", ESC,
    // "34" delivers nothing, while "12", Ctrl-Z, "34" delivers "12". Both report cause 1 and end
    // in mode 1.
    return {
        {"plus escape after guard time", plus, {{1000, "+++"}}, "", {2}, 5},
        {"plus escape after data and guard time", plus, {{0, "abc"}, {1000, "+++"}}, "abc", {2}, 5},
        {"plus escape split over reads", plus, {{1000, "+"}, {100, "+"}, {100, "+"}}, "", {2}, 5},
        {"plus without guard time is data", plus, {{0, "abc"}, {100, "+++"}}, "abc+++", {}, 2},
        {"plus too soon after data is data", plus, {{1000, "x"}, {200, "+++"}}, "x+++", {}, 2},
        {"four bytes in one read pass", plus, {{1000, "abc+"}}, "abc+", {}, 2},
        {"plus after guard then data", plus, {{1000, "+"}, {100, "x"}}, "+x", {}, 2},
        {"plus then more plus is data", plus, {{1000, "++"}, {100, "++"}}, "++++", {}, 2},
        {"plus plus left alone is released", plus, {{1000, "++"}}, "++", {}, 2},
        {"escape disabled", 0, {{1000, "+++"}}, "+++", {}, 2},
        {"esc ends data mode", ZV_DATA_ESC_BIT_ESC, {{0, std::string("12") + char(ESC) + "34"}}, "", {1}, 1},
        {"ctrl-z ends data mode", ZV_DATA_ESC_BIT_CTRL_Z, {{0, std::string("12") + char(CTRLZ) + "34"}}, "12", {1},
         1},
        {"esc is data when disabled", ZV_DATA_ESC_BIT_CTRL_Z, {{0, std::string("1") + char(ESC) + "2"}},
         std::string("1") + char(ESC) + "2", {}, 2},
        {"backspace deletes", ZV_DATA_ESC_BIT_BACKSPACE, {{0, std::string("ab") + char(BS) + "c"}}, "ac", {}, 2},
        {"backspace at start deletes nothing", ZV_DATA_ESC_BIT_BACKSPACE, {{0, std::string(1, char(BS)) + "xy"}},
         "xy", {}, 2},
        {"backspace is data when disabled", plus, {{0, std::string("ab") + char(BS) + "c"}},
         std::string("ab") + char(BS) + "c", {}, 2},
    };
}

// Called first in each firmware body, before a channel is opened.
void startEngine()
{
    zorv_data_engine_start();
}

/* Runs one case on a fresh consumer of channel `ch`. */
Outcome runCase(zv_dispatch *ch, const Case &c)
{
    {
        sim::HostAllocScope host;
        gWire = FakeWire{};
        gConsumer = Consumer{};
    }
    // The row before may have left the channel in mode 5 or 1, so data mode is set again before
    // the consumer is added.
    zorv_dispatch_set_mode(ch, ZV_DATA_MODE_DATA);
    zorv_data_set_esc_char(ch, c.escWord);
    // The first size is the receive ring, the second the transmit ring. 4096 is far beyond any
    // row's input, so a full ring plays no part here.
    zorv_data_engine_add(ch, 4096, 4096, consumerEvent);
    for (const Chunk &chunk : c.chunks) {
        osiThreadSleep(chunk.pauseMs);
        {
            sim::HostAllocScope host;
            gWire.input.insert(gWire.input.end(), chunk.bytes.begin(), chunk.bytes.end());
        }
        // The fake does not announce input by itself. The bytes must be queued before this call,
        // as the engine may look at the device as soon as it is notified.
        zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
    }
    // Long enough for the last chunk to settle: a pending '+' run is accepted as an escape or
    // released as data, and batched input reaches the consumer. A shorter wait could collect the
    // outcome while "++" is still held back.
    osiThreadSleep(2000);
    // Detaches this row's consumer, since the next row adds its own to the same channel.
    zorv_data_engine_remove(ch);
    const int mode = zorv_dispatch_get_mode(ch);
    sim::HostAllocScope host;
    // Aggregate initialisation goes by position, so this list must follow the field order of
    // Outcome.
    return {gConsumer.received, gWire.switches, gWire.input.size(), mode};
}

TEST(AtData, EscapeAndEndCharacters)
{
    std::vector<Case> table = cases();
    std::vector<Outcome> outcomes;
    // Reserved on the host before the run, so the vector does not regrow inside the firmware; the
    // strings copied into it still allocate, hence the scope around push_back.
    outcomes.reserve(table.size());
    auto r = sim::runFirmware([&] {
        startEngine();
        // One channel serves the whole table, so a row also fails when state from the row before
        // it survives the set-up in runCase.
        zv_dispatch *ch = openChannel(tag("URT1"));
        for (const Case &c : table) {
            Outcome o = runCase(ch, c);
            sim::HostAllocScope host;
            outcomes.push_back(o);
        }
    });
    // Checked before the results: a run that stopped early leaves `outcomes` short, and the loop
    // below indexes it by the size of `table`.
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(outcomes.size(), table.size());
    for (size_t i = 0; i < table.size(); i++) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(outcomes[i].received, table[i].delivered);
        EXPECT_EQ(outcomes[i].switches, table[i].switches);
        EXPECT_EQ(outcomes[i].mode, table[i].mode);
        EXPECT_EQ(outcomes[i].leftOnDevice, 0u);
    }
}

// Back online after an escape (ATO's resume): the channel says CONNECT and
// the escape detector starts afresh, guard time included, as at the start
// of data mode: one "+++" after a guard time escapes again, one typed at
// once is data.
TEST(AtData, ResumeStartsTheEscapeDetectorAfresh)
{
    struct ResumeCase {
        const char *name;
        uint32_t pauseMs; // after the resume, before "+++"
        std::string delivered;
        std::vector<int> switches;
        int mode;
    };
    // Cause 2 is the "+++" escape and 3 the resume. The first row therefore expects escape,
    // resume, escape and ends in mode 5; the second stops after the resume, stays in mode 2 and
    // gets its "+++" as data.
    const std::vector<ResumeCase> table = {
        {"one +++ after the guard time escapes again", 1000, "", {2, 3, 2}, 5},
        {"+++ at once after the resume is data", 100, "+++", {2, 3}, 2},
    };
    struct Seen {
        std::string output, received;
        std::vector<int> switches;
        int mode;
    };
    std::vector<Seen> seen;
    auto r = sim::runFirmware([&] {
        startEngine();
        zv_dispatch *ch = openChannel(tag("URT1"));
        // Queues the bytes, leaves the host scope, then notifies. The length comes from strlen, so
        // the text cannot hold a zero byte.
        auto feed = [&](const char *bytes) {
            {
                sim::HostAllocScope host;
                gWire.input.insert(gWire.input.end(), bytes, bytes + strlen(bytes));
            }
            zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
        };
        for (const ResumeCase &c : table) {
            {
                sim::HostAllocScope host;
                gWire = FakeWire{};
                gConsumer = Consumer{};
            }
            zorv_dispatch_set_mode(ch, ZV_DATA_MODE_DATA);
            zorv_data_set_esc_char(ch, ZV_DATA_ESC_BIT_PLUS);
            zorv_data_engine_add(ch, 4096, 4096, consumerEvent);
            osiThreadSleep(1000);
            feed("+++");
            // Gives the first "+++" time to be accepted, so that the resume starts from an escaped
            // channel.
            osiThreadSleep(1000);
            // No mode is set by hand after this: mode 2 at the end of the second row shows that
            // the resume itself put the channel back into data mode.
            zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_RESUME, ch);
            // The only difference between the rows: 1000 ms satisfies the guard time counted from
            // the resume, 100 ms does not.
            osiThreadSleep(c.pauseMs);
            feed("+++");
            osiThreadSleep(2000);
            zorv_data_engine_remove(ch);
            const int mode = zorv_dispatch_get_mode(ch);
            sim::HostAllocScope host;
            seen.push_back({gWire.output, gConsumer.received, gWire.switches, mode});
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(seen.size(), table.size());
    for (size_t i = 0; i < table.size(); i++) {
        SCOPED_TRACE(table[i].name);
        // An exact match, so CONNECT comes once for the resume, and neither escape writes anything
        // to the device.
        EXPECT_EQ(seen[i].output, "\r\nCONNECT\r\n");
        EXPECT_EQ(seen[i].received, table[i].delivered);
        EXPECT_EQ(seen[i].switches, table[i].switches);
        EXPECT_EQ(seen[i].mode, table[i].mode);
    }
}

// Follows a write larger than the ring. Of the 11 bytes of "hello world" the 8-byte ring accepts
// "hello wo"; at 3 bytes a write these leave as "hel", "lo " and "wo".
TEST(AtData, BytesBothWaysAndPartialWrites)
{
    std::string out;
    std::vector<uint32_t> events;
    int32_t accepted = 0;
    auto r = sim::runFirmware([&] {
        startEngine();
        zv_dispatch *ch = openChannel(tag("URT2"));
        {
            sim::HostAllocScope host;
            gWire = FakeWire{};
            gConsumer = Consumer{};
        }
        // Lowered before the consumer is added, so that the very first write already meets the
        // limit.
        gWriteSpace = 3;
        zorv_data_engine_add(ch, 64, 8, consumerEvent);
        // Only 8 bytes fit the transmit ring; the channel takes 3 at a time.
        accepted = zorv_data_engine_write(ch, "hello world", 11);
        osiThreadSleep(50);
        // The device reports each transmission done; the rest follows.
        for (int i = 0; i < 3; i++) {
            zorv_data_engine_notify(ch, ZV_DATA_EVENT_TX_COMPLETE);
            osiThreadSleep(50);
        }
        zorv_data_engine_remove(ch);
        // Put back because the variable outlives this test and is not covered by a gWire reset.
        gWriteSpace = 4096;
        sim::HostAllocScope host;
        out = gWire.output;
        events = gConsumer.events;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(accepted, 8);
    EXPECT_EQ(out, "hello wo");
    // Calling back() on an empty vector is undefined, so the test must stop here if no event came.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), uint32_t(ZV_DATA_EVENT_TX_COMPLETE));
}

TEST(AtData, BulkInputWakesConsumerAtOnceShortInputIsBatched)
{
    // -1 means that no arrival event was seen, which keeps a consumer that never woke apart from
    // one woken after 0 ms.
    int64_t shortDelay = -1, bulkDelay = -1;
    size_t bulkReceived = 0;
    auto r = sim::runFirmware([&] {
        startEngine();
        {
            sim::HostAllocScope host;
            gWire = FakeWire{};
            gConsumer = Consumer{};
        }
        zv_dispatch *ch = openChannel(tag("URT3"));
        // The receive ring holds the 3000 bulk bytes with room to spare, so the delay measured is
        // that of the wake-up, not of waiting for space.
        zorv_data_engine_add(ch, 8192, 64, consumerEvent);
        int64_t sent = osiUpTime();
        {
            sim::HostAllocScope host;
            gWire.input.assign(10, 'a');
        }
        zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
        osiThreadSleep(500);
        {
            sim::HostAllocScope host;
            shortDelay = gConsumer.rxTimes.empty() ? -1 : gConsumer.rxTimes[0] - sent;
            // Clears the short input's record, so that rxTimes[0] below is the first arrival of
            // the bulk input.
            gConsumer = Consumer{};
            gWire.input.assign(3000, 'b');
        }
        sent = osiUpTime();
        zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
        osiThreadSleep(500);
        zorv_data_engine_remove(ch);
        sim::HostAllocScope host;
        bulkDelay = gConsumer.rxTimes.empty() ? -1 : gConsumer.rxTimes[0] - sent;
        bulkReceived = gConsumer.received.size();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_GE(shortDelay, 20) << "short input waits for the batching delay";
    // Needed beside the upper bound: a delay of -1 would pass "less than 20" although the consumer
    // was not woken.
    EXPECT_GE(bulkDelay, 0);
    EXPECT_LT(bulkDelay, 20) << "more than 2048 bytes wake the consumer at once";
    EXPECT_EQ(bulkReceived, 3000u);
}

TEST(AtData, ChannelWithoutConsumerIsNotRead)
{
    rpctest::TraceCapture trace;
    // Starts at a value the test does not expect, so 0 can only come from the firmware body having
    // run to its end.
    size_t reads = 99, waiting = 0;
    auto r = sim::runFirmware([&] {
        // Attached before the engine starts, so that the log line checked at the end is captured.
        trace.attach();
        startEngine();
        zv_dispatch *ch = openChannel(tag("USL0"));
        {
            sim::HostAllocScope host;
            // Reset after the channel is open, so that reads made during set-up, if any, are not
            // counted.
            gWire = FakeWire{};
            gWire.input.assign(5, 'z');
        }
        zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
        osiThreadSleep(100);
        sim::HostAllocScope host;
        reads = gWire.reads;
        waiting = gWire.input.size();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(waiting, 5u) << "the bytes stay in the device";
    EXPECT_TRUE(trace.contains("not find"));
}

TEST(AtData, EscapeWordsAndPppMode)
{
    // Only its address matters, as a session pointer that is not null; static storage keeps that
    // address valid beyond the firmware body.
    static int ppp;
    uint16_t initial = 0, eight = 0, none = 0, changed = 0;
    int badSet = 0;
    // Each flag starts as the opposite of what is expected, so an assignment that did not happen
    // shows up as a failure.
    bool dataNoPpp = true, dataPpp = false, escapePpp = false, commandPpp = true;
    auto r = sim::runFirmware([&] {
        startEngine();
        zv_dispatch *portZero = openChannel(tag("URT1"));
        // A channel object that is not in the port table.
        zv_dispatch *unlisted = zorv_dispatch_create(nullptr, tag("URT2"), nullptr, 0);
        initial = zorv_data_get_esc_char(portZero);
        // Named like a port but absent from the table, this channel gets 0x8000, the same word as
        // a null channel, and not the 0x0008 of the listed one.
        eight = zorv_data_get_esc_char(unlisted);
        none = zorv_data_get_esc_char(nullptr);
        badSet = zorv_data_set_esc_char(portZero, 0x0010);
        // The word is replaced as a whole and reads back as 0x0009, the two bits together.
        zorv_data_set_esc_char(portZero, ZV_DATA_ESC_BIT_ESC | ZV_DATA_ESC_BIT_PLUS);
        changed = zorv_data_get_esc_char(portZero);

        dataNoPpp = atDataIsPPPMode(portZero);
        zorv_dispatch_set_ppp_session(portZero, &ppp);
        dataPpp = atDataIsPPPMode(portZero);
        // An escape only suspends the data call, so the channel still counts as being in PPP mode.
        // Command mode below does not, even with the session pointer still set.
        zorv_dispatch_set_mode(portZero, ZV_DATA_MODE_DATA_ESCAPE);
        escapePpp = atDataIsPPPMode(portZero);
        zorv_dispatch_set_mode(portZero, ZV_ATC_MODE);
        commandPpp = atDataIsPPPMode(portZero);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(initial, 0x0008);
    EXPECT_EQ(eight, 0x8000);
    EXPECT_EQ(none, 0x8000);
    EXPECT_EQ(badSet, -1);
    EXPECT_EQ(changed, 0x0009);
    EXPECT_FALSE(dataNoPpp);
    EXPECT_TRUE(dataPpp);
    EXPECT_TRUE(escapePpp);
    EXPECT_FALSE(commandPpp);
}

TEST(AtData, InputBeyondTheReceiveRingIsReadOnceTheConsumerMakesRoom)
{
    // The device announces only new input: what did not fit the receive
    // ring must still be read when the consumer drains it.
    const std::string input = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    std::string received;
    // Starts at 1 so that the expected 0 must come from the run.
    size_t left = 1;
    auto r = sim::runFirmware([&] {
        startEngine();
        zv_dispatch *ch = openChannel(tag("URT3"));
        {
            sim::HostAllocScope host;
            gWire = FakeWire{};
            gConsumer = Consumer{};
            gWire.input.assign(input.begin(), input.end());
        }
        // The 40 input bytes are more than twice the 16-byte ring, so they need at least three
        // fills (16, 16 and 8), each made possible by the consumer's reads.
        zorv_data_engine_add(ch, 16, 16, consumerEvent);
        // The single notification is the point: a second one would bring in the remaining input
        // even if draining the ring did not.
        zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
        osiThreadSleep(500);
        zorv_data_engine_remove(ch);
        sim::HostAllocScope host;
        received = gConsumer.received;
        left = gWire.input.size();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(received, input);
    EXPECT_EQ(left, 0u);
}

// A consumer that leaves the receive ring full: '+' held back as a possible
// escape must still reach it, in order, once it reads (never dropped by a
// ring with no room for them).
TEST(AtData, HeldPlusIsNotLostWhenTheReceiveRingIsFull)
{
    struct Case {
        const char *what;
        std::vector<Chunk> chunks;
        std::string delivered;
    };
    // The ring holds 4 bytes. In the first row "abc" leaves room for at most one of the two '+';
    // in the second "ab++" takes all of it and "x" has to wait. The 1100 ms pause makes each '+' a
    // possible escape, so it is held back first.
    const std::vector<Case> cases = {
        {"ring full behind one held plus", {{0, "abc"}, {1100, "+"}, {100, "+"}}, "abc++"},
        {"two held, then data", {{0, "ab"}, {1100, "++"}, {100, "x"}}, "ab++x"},
        {"held plus then a fourth byte", {{0, "abc"}, {1100, "+"}, {100, "yz"}}, "abc+yz"},
    };
    // The firmware lambda captures nothing, so the table and the results reach it through statics.
    static std::vector<std::string> got;
    static const std::vector<Case> *sCases;
    sCases = &cases;
    auto r = sim::runFirmware([] {
        startEngine();
        zv_dispatch *ch = openChannel(tag("URT3"));
        for (const Case &c : *sCases) {
            {
                sim::HostAllocScope host;
                gWire = FakeWire{};
            }
            zorv_dispatch_set_mode(ch, ZV_DATA_MODE_DATA);
            zorv_data_set_esc_char(ch, ZV_DATA_ESC_BIT_PLUS);
            // The consumer reads only at the end.
            zorv_data_engine_add(ch, 4, 16, [](zv_dispatch *, uint32_t) {});
            for (const Chunk &chunk : c.chunks) {
                osiThreadSleep(chunk.pauseMs);
                {
                    sim::HostAllocScope host;
                    gWire.input.insert(gWire.input.end(), chunk.bytes.begin(), chunk.bytes.end());
                }
                zorv_data_engine_notify(ch, ZV_DATA_EVENT_RX_ARRIVED);
            }
            osiThreadSleep(2000);
            std::string received;
            // Each round can empty the 4-byte ring, and the pause after it lets waiting bytes move
            // up. Twenty rounds are far more than 6 bytes need, so a byte still absent at the end
            // was lost, not late.
            for (int i = 0; i < 20; i++) {
                uint8_t buf[8];
                int32_t n = zorv_data_engine_read(ch, buf, sizeof buf);
                {
                    sim::HostAllocScope host;
                    received.append(reinterpret_cast<const char *>(buf), size_t(n > 0 ? n : 0));
                }
                osiThreadSleep(1100); // what was left on the device comes in
            }
            zorv_data_engine_remove(ch);
            sim::HostAllocScope host;
            got.push_back(received);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(got[i], cases[i].delivered) << cases[i].what;
}

// Calls the parser directly, without device, consumer or timing. It shortens the buffer in place
// and reports the end character found through `action`.
TEST(AtData, ParseFiltersInPlace)
{
    struct Row {
        uint16_t word;
        std::string in;
        std::string out;
        uint32_t action;
    };
    // Backspaces beyond the start are ignored: "ab" and three of them leave nothing, then "c"
    // remains. With both end characters enabled the first one met decides. The parser keeps the
    // "x" before ESC, so the loss of earlier bytes seen in the ESC row of cases() does not happen
    // here.
    const std::vector<Row> rows = {
        {ZV_DATA_ESC_BIT_BACKSPACE, std::string("ab") + char(BS) + char(BS) + char(BS) + "c", "c", 0},
        {ZV_DATA_ESC_BIT_ESC | ZV_DATA_ESC_BIT_CTRL_Z, std::string("x") + char(CTRLZ) + char(ESC), "x",
         ZV_DATA_ACTION_CTRL_Z},
        {ZV_DATA_ESC_BIT_ESC, std::string("x") + char(ESC) + char(CTRLZ), "x", ZV_DATA_ACTION_ESC},
        {ZV_DATA_ESC_BIT_PLUS, std::string("a") + char(BS) + char(ESC), std::string("a") + char(BS) + char(ESC), 0},
    };
    std::vector<std::string> outs;
    std::vector<uint32_t> actions;
    int nullResult = 0;
    auto r = sim::runFirmware([&] {
        startEngine();
        zv_dispatch *ch = openChannel(tag("USL5"));
        for (const Row &row : rows) {
            zorv_data_set_esc_char(ch, row.word);
            // The copy below is not bounded by this size. The longest row has 6 bytes; one above
            // 16 needs a larger buffer.
            uint8_t buf[16];
            memcpy(buf, row.in.data(), row.in.size());
            // Goes in as the input length and comes back as the length kept, which is what the
            // result string is built from.
            int32_t size = int32_t(row.in.size());
            uint32_t action = 0;
            zorv_data_esc_char_parse(buf, &size, &action, ch);
            sim::HostAllocScope host;
            outs.emplace_back(reinterpret_cast<const char *>(buf), size_t(size));
            actions.push_back(action);
        }
        uint32_t action = 0;
        int32_t size = 1;
        // The size is 1, not 0, so the refusal is due to the null buffer and not to empty input.
        nullResult = zorv_data_esc_char_parse(nullptr, &size, &action, ch);
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outs[i], rows[i].out);
        EXPECT_EQ(actions[i], rows[i].action);
    }
    EXPECT_EQ(nullResult, -1);
}

} // namespace
