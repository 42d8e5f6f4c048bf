/* The RPC channel through the real IPC channel and the modem model: every
 * message kind both ways, when calls go out, event ranges, a modem that
 * stops answering, and what the modem may get wrong. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "rpc_test_support.h"
#include "sim_harness.h"

namespace {

namespace modem = sim::modem::rpc;
using Message = std::vector<uint8_t>;

// Drives the channel from both ends: a test body runs as firmware inside sim::runFirmware while
// the modem model answers calls, sends events or injects raw bytes. Calls seen by the model pass
// through handlers and an optional hook, events come back through router1 and router2 into
// gRouted, and traces are captured as text. Tests start the modem before opening the channel, and
// results are kept in variables outside the firmware lambda so that they can be checked once the
// run is over. The fixture resets the handlers, the hook and gRouted between tests.
rpcChannel_t *openChannel(bool announce = true)
{
    rpcChannel_t *channel = rpcChannelOpen();
    gCfwRpcChannel = channel;
    // Without the announcement the channel does not yet count the modem as up, and in normal boot
    // mode calls are then ignored. A null result covers both a failed open and a failed
    // announcement.
    if (channel != nullptr && announce && !rpctest::announceModem(channel))
        return nullptr;
    return channel;
}

Message lastCall()
{
    sim::HostAllocScope host;
    return modem::stats().lastCall;
}

// Reads a field at a byte offset of a raw message; the caller must make sure that four bytes exist
// there. In the messages here offset 0 is the opcode, 4 the size and 8 the tag.
uint32_t word(const Message &m, size_t offset)
{
    uint32_t v = 0;
    memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

// The 16-bit counterpart: offset 20 holds the sequence number, and offset 22 the answer size in a
// call but the error code in an answer.
uint16_t half(const Message &m, size_t offset)
{
    uint16_t v = 0;
    memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

// Copies the record's memory as it is, so T must be a plain structure without pointers to data of
// its own.
template <typename T>
Message bytesOf(const T &record)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return Message(p, p + sizeof record);
}

/* What the routers of a test saw, in order. */
struct Routed {
    int router;
    // A copy of the event, but not of blocks it points to: param1 and param2 may be heap pointers
    // that the test has to free.
    osiEvent_t event;
};
// The routers are plain functions registered with a null context, so they reach the running test's
// list through this pointer.
std::vector<Routed> *gRouted;

void routeTo(int router, const osiEvent_t *event)
{
    sim::HostAllocScope host;
    gRouted->push_back({router, *event});
}
// Two routers with different numbers let a test tell which registered range delivered an event,
// and in what order.
void router1(void *, const osiEvent_t *event) { routeTo(1, event); }
void router2(void *, const osiEvent_t *event) { routeTo(2, event); }

// Common ground of the tests. The framework builds a new fixture for each test, so mRouted starts
// empty.
class RpcChannel : public ::testing::Test {
protected:
    void SetUp() override { gRouted = &mRouted; }
    void TearDown() override
    {
        // Handlers and hooks outlive a test in the model, yet many capture its local variables by
        // reference. They must be gone before another test can trigger them.
        modem::cfw::calls() = {};
        modem::setCallHook(nullptr);
        gRouted = nullptr;
    }
    std::vector<Routed> mRouted;
    // Captures nothing until a test calls attach() inside its firmware run.
    rpctest::TraceCapture mTraces;
};

// Checks that result, output block and sequence number each belong to the right call, using values
// that differ from call to call.
TEST_F(RpcChannel, CallsIntoTheModemAnswerInOrder)
{
    uint32_t nextUti = 7;
    modem::cfw::calls().CFW_GetFreeUTI = [&](uint32_t service, uint8_t *uti) {
        *uti = uint8_t(nextUti++);
        // Services 0, 10 and 20 give results 1, 11 and 21, while the UTIs written are 7, 8 and 9.
        return service + 1;
    };
    uint8_t utis[3] = {};
    uint32_t results[3] = {};
    uint16_t seqs[3] = {};
    // An ASSERT in this lambda leaves the lambda only, not the test. The checks after the run
    // therefore look at r.finished and the collected values themselves.
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        ASSERT_NE(openChannel(), nullptr);
        for (int i = 0; i < 3; i++) {
            results[i] = CFW_GetFreeUTI(uint32_t(10 * i), &utis[i]);
            // The number is read from the message the modem received, not from the channel's own
            // state.
            seqs[i] = half(lastCall(), 20);
        }
    });
    ASSERT_TRUE(r.finished);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(results[i], uint32_t(10 * i + 1));
        EXPECT_EQ(utis[i], 7 + i);
        EXPECT_EQ(seqs[i], seqs[0] + i) << "one sequence number per call";
    }
}

// Sends three calls from the modem: a raw one to a known function, one to an unknown tag, and the
// known function again through its typed wrapper.
TEST_F(RpcChannel, CallsFromTheModemAreAnsweredInPlace)
{
    struct Answer {
        bool done = false;
        // A value no check expects, so an answer that did not arrive cannot pass for a success.
        int error = -9;
        Message bytes;
    };
    Answer hello, unknown, typed;
    uint32_t typedResult = 0;
    const uint32_t kUnknownTag = 0x12345678;
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        ASSERT_NE(openChannel(), nullptr);
        // Makes a callback that fills one Answer. It keeps a pointer, so the Answer must outlive
        // the firmware run, and done is set last, after the other fields are complete.
        auto collect = [](Answer *a) {
            return [a](int error, const Message &bytes) {
                a->error = error;
                a->bytes = bytes;
                a->done = true;
            };
        };
        {
            sim::HostAllocScope host;
            // 32 bytes are a 24-byte header and 8 bytes of input; the answer is asked for with 32
            // bytes as well, which leaves 8 for output.
            Message call(32, 0);
            modem::callAp(RPC_TAG_rpcHelloOnAP, call, 32, collect(&hello));
            Message other(24, 0);
            modem::callAp(kUnknownTag, other, 40, collect(&unknown));
            modem::cfw::callAp_rpcHelloOnAP(5, [&](int error, const OPAR_rpcHelloOnAP *answer) {
                typed.error = error;
                // The typed callback may get a null answer, which counts as result 0 and fails the
                // comparison below.
                typedResult = answer != nullptr ? answer->result : 0;
                typed.done = true;
            });
        }
        EXPECT_TRUE(rpctest::waitFor([&] { return hello.done && unknown.done && typed.done; }));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(hello.error, 0);
    ASSERT_EQ(hello.bytes.size(), 32u);
    EXPECT_EQ(word(hello.bytes, 0), uint32_t(RPC_OPCODE_RESP));
    EXPECT_EQ(word(hello.bytes, 8), RPC_TAG_rpcHelloOnAP);
    EXPECT_EQ(half(hello.bytes, 22), 0) << "rpc_error_code";
    EXPECT_EQ(word(hello.bytes, 24), RPC_HELLO_ON_AP_ANSWER);
    EXPECT_EQ(unknown.error, RPC_ERROR_NO_FUNCTION);
    EXPECT_EQ(unknown.bytes.size(), 40u) << "answered with the length the caller asked for";
    // The size field inside the answer must agree with the number of bytes delivered, even when no
    // function was run.
    EXPECT_EQ(word(unknown.bytes, 4), 40u);
    EXPECT_EQ(typed.error, 0);
    EXPECT_EQ(typedResult, RPC_HELLO_ON_AP_ANSWER);
    EXPECT_TRUE(mTraces.contains("RPC: recv call tag/0x63ad8ff5(rpcHelloOnAP)")) << mTraces.all();
}

// Posts one known and one unknown tag and compares the modem's count of received answers before
// and after.
TEST_F(RpcChannel, PostsRunWithoutAnswer)
{
    uint32_t answersBefore = 0, answersAfter = 0;
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        ASSERT_NE(openChannel(), nullptr);
        answersBefore = modem::stats().answers;
        {
            sim::HostAllocScope host;
            Message known(24, 0), unknown(16, 0);
            modem::postToAp(RPC_TAG_rpcHelloOnAP, known);
            modem::postToAp(0x0BADF00D, unknown);
        }
        // Messages are handled in stream order, so the trace of the second post shows that the
        // first has been dealt with too.
        EXPECT_TRUE(rpctest::waitFor([&] { return mTraces.contains("recv post tag/0x0badf00d"); }));
        // Gives a wrongly sent answer time to reach the modem before the count is read again.
        osiThreadSleep(100);
        answersAfter = modem::stats().answers;
    });
    ASSERT_TRUE(r.finished);
    // The expected text ends at the function's address, which the test does not fix.
    EXPECT_TRUE(mTraces.contains("RPC: recv post tag/0x63ad8ff5(rpcHelloOnAP) func/0x")) << mTraces.all();
    EXPECT_EQ(answersAfter, answersBefore) << "a post is never answered";
}

// Sends one event with plain values and one with two data blocks. The second must arrive with
// pointers to copies in place of the parameters the modem sent.
TEST_F(RpcChannel, EventsReachTheirRouters)
{
    uint8_t sms[256], extra[8];
    // Each byte equals its index, so a copy that is shifted or cut short differs from the source.
    for (int i = 0; i < 256; i++)
        sms[i] = uint8_t(i);
    memset(extra, 0x5C, sizeof extra);
    Message smsSeen, extraSeen;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel(false);
        ASSERT_NE(channel, nullptr);
        ASSERT_TRUE(rpcRegisterEvents(channel, 0, 0xFFFFFFFFu, router1, nullptr));
        modem::sendEvent(5002, 1, 2, CFW_EVENT_PARAM3(1, 0, 77));
        modem::cfw::sendEvent_EV_CFW_NEW_SMS_IND(0x80001000, 1, CFW_EVENT_PARAM3(0, 0, 0), sms, extra);
        ASSERT_TRUE(rpctest::waitFor([&] { return mRouted.size() == 2; }));
        sim::HostAllocScope host;
        const osiEvent_t &ev = mRouted[1].event;
        // The contents are saved while the firmware still runs, since the pointers refer to its
        // memory and are freed just below.
        smsSeen.assign((uint8_t *)ev.param1, (uint8_t *)ev.param1 + 256);
        extraSeen.assign((uint8_t *)ev.param2, (uint8_t *)ev.param2 + 8);
#ifndef SIM_SANITIZE /* there the C library's allocator makes the copies */
        EXPECT_TRUE(osiMemIsHeapPointer((void *)ev.param1));
#endif
        // The receiver of an event with blocks owns them, and here the test stands in that place.
        osiFree((void *)ev.param1);
        osiFree((void *)ev.param2);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(mRouted.size(), 2u);
    EXPECT_EQ(mRouted[0].event.id, 5002u);
    EXPECT_EQ(mRouted[0].event.param1, 1u);
    EXPECT_EQ(mRouted[0].event.param2, 2u);
    EXPECT_EQ(CFW_EVENT_UTI(mRouted[0].event.param3), 77);
    EXPECT_EQ(mRouted[1].event.id, 5008u);
    EXPECT_EQ(smsSeen, Message(sms, sms + 256));
    EXPECT_EQ(extraSeen, Message(extra, extra + 8));
}

// Sends the same call in five boot modes without announcing the modem. The three calibration modes
// let it out; normal boot and PSM restore must refuse it.
TEST_F(RpcChannel, CallsWaitForTheModemExceptInCalibration)
{
    struct Case {
        osiBootMode_t mode;
        bool sent;
    };
    const Case cases[] = {
        {OSI_BOOTMODE_NORMAL, false},
        {OSI_BOOTMODE_CALIB, true},
        {OSI_BOOTMODE_NB_CALIB, true},
        {OSI_BOOTMODE_CALIB_POST, true},
        {OSI_BOOTMODE_PSM_RESTORE, false},
    };
    modem::cfw::calls().CFW_ShellControl = [](uint8_t command) { return uint32_t(command); };
    for (const Case &c : cases) {
        // Neither 99 is a valid outcome, so a run that stops early fails the checks.
        int rc = 99;
        uint32_t calls = 99;
        auto r = sim::runFirmware([&] {
            mTraces.attach();
            ASSERT_TRUE(rpctest::startModem());
            osiSetBootMode(c.mode);
            ASSERT_NE(openChannel(false), nullptr);
            // One buffer serves as call and as answer: caller_rsp_ptr points back to it, and the
            // answer overwrites the call. It must therefore be as large as rsp_size, here 32.
            alignas(8) uint8_t record[32] = {};
            auto *call = reinterpret_cast<rpcCallHeader_t *>(record);
            // The 24-byte header plus one byte of command.
            call->size = 25;
            call->api_tag = RPC_TAG_CFW_ShellControl;
            call->caller_rsp_ptr = uint32_t(uintptr_t(record));
            call->rsp_size = 32;
            rc = rpcSendCall(gCfwRpcChannel, record);
            calls = modem::stats().calls;
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(rc, c.sent ? 0 : RPC_CALL_NOT_EXECUTED) << std::hex << c.mode;
        // The return code alone would not show that a refused call stayed off the wire, so the
        // modem's own count is checked too.
        EXPECT_EQ(calls, c.sent ? 1u : 0u) << std::hex << c.mode;
        if (!c.sent) {
            EXPECT_TRUE(mTraces.contains("RPC: ignore call 0xe4a00223(CFW_ShellControl)")) << mTraces.all();
        }
    }
}

// Sends a call of 37 bytes and expects 40 at the modem, both as the message length and in its size
// field.
TEST_F(RpcChannel, CallSizeIsRoundedUpToEight)
{
    Message call;
    uint16_t error = 99;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        ASSERT_NE(openChannel(), nullptr);
        alignas(8) uint8_t record[48] = {};
        auto *head = reinterpret_cast<rpcCallHeader_t *>(record);
        head->size = 24 + 13;
        head->api_tag = 0x01020304; /* no such function at the modem */
        head->caller_rsp_ptr = uint32_t(uintptr_t(record));
        head->rsp_size = 48;
        memset(record + 24, 0x7E, 13);
        // The modem has no such function, so the call counts as not executed although an answer
        // came back.
        EXPECT_EQ(rpcSendCall(gCfwRpcChannel, record), RPC_CALL_NOT_EXECUTED);
        // By now the answer has replaced the call in the record, so the same bytes are read
        // through the answer's header.
        error = reinterpret_cast<rpcRespHeader_t *>(record)->rpc_error_code;
        call = lastCall();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(call.size(), 40u);
    EXPECT_EQ(word(call, 4), 40u);
    // Index 36 is the last of the 13 input bytes, so the rounding has not cost any of them.
    EXPECT_EQ(call[24 + 12], 0x7E);
    EXPECT_EQ(error, RPC_ERROR_NO_FUNCTION);
}

// Registers overlapping, repeated, invalid and surplus ranges, then sends three events to see
// which routers get them.
TEST_F(RpcChannel, EventRanges)
{
    bool results[8] = {};
    uint32_t slots = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel(false);
        ASSERT_NE(channel, nullptr);
        results[0] = rpcRegisterEvents(channel, 100, 200, router1, nullptr);
        results[1] = rpcRegisterEvents(channel, 150, 150, router2, nullptr);
        // An identical registration succeeds without taking another slot, which is why the count
        // below is 4 and not 5.
        results[2] = rpcRegisterEvents(channel, 100, 200, router1, nullptr); /* the same again */
        results[3] = rpcRegisterEvents(channel, 1, 1, nullptr, nullptr);
        // The start lies above the end, so the range is refused.
        results[4] = rpcRegisterEvents(channel, 9, 8, router1, nullptr);
        results[5] = rpcRegisterEvents(channel, 300, 300, router2, nullptr);
        results[6] = rpcRegisterEvents(channel, 400, 400, router2, nullptr);
        // Ranges 100 to 200, 150, 300 and 400 already fill the four slots.
        results[7] = rpcRegisterEvents(channel, 500, 500, router2, nullptr); /* a fifth range */
        slots = channel->range_count;
        // 150 lies in two ranges, 201 in none and 120 in one, which makes three deliveries.
        modem::sendEvent(150, 0, 0, 0);
        modem::sendEvent(201, 0, 0, 0);
        modem::sendEvent(120, 0, 0, 0);
        // bCpInd shows that an event alone is enough for the channel to note that the modem is up;
        // this channel was opened without an announcement.
        ASSERT_TRUE(rpctest::waitFor([&] { return channel->bCpInd && mRouted.size() >= 3; }));
        osiThreadSleep(100);
    });
    ASSERT_TRUE(r.finished);
    const bool expected[8] = {true, true, true, false, false, true, true, false};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(results[i], expected[i]) << i;
    EXPECT_EQ(slots, 4u);
    ASSERT_EQ(mRouted.size(), 3u) << "201 is in no range";
    EXPECT_EQ(mRouted[0].router, 1);
    EXPECT_EQ(mRouted[0].event.id, 150u);
    EXPECT_EQ(mRouted[1].router, 2) << "both ranges, in registration order";
    EXPECT_EQ(mRouted[1].event.id, 150u);
    EXPECT_EQ(mRouted[2].event.id, 120u);
}

// Calls the unpacking helper directly with block sizes and message sizes that do or do not agree.
// The message must be 24 bytes plus both blocks, rounded up to a multiple of 8.
TEST_F(RpcChannel, UnpackPointerEvent)
{
    struct Case {
        uint32_t size1, size2, messageSize;
        bool accepted;
    };
    // 24 + 5 is 29 and needs a message of 32, so 29 is refused; 24 + 8 + 8 is exactly 40, so 48 is
    // refused. 0xFFFFFFF8 + 0x10 would wrap to 8 in 32 bits and seem to fit a message of 32.
    const Case cases[] = {
        {5, 0, 32, true}, {5, 0, 29, false}, {0, 0, 24, true}, {8, 8, 40, true},
        {8, 8, 48, false}, {0xFFFFFFF8u, 0x10, 32, false}, {3, 4, 32, true},
    };
    bool accepted[sizeof cases / sizeof cases[0]] = {};
    bool intact[sizeof cases / sizeof cases[0]] = {};
    bool copied[sizeof cases / sizeof cases[0]] = {};
    auto r = sim::runFirmware([&] {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
            const Case &c = cases[i];
            alignas(8) uint8_t message[64] = {};
            auto *event = reinterpret_cast<rpcEventHeader_t *>(message);
            *event = {RPC_OPCODE_EVNT, c.messageSize, 9999, 0x11, 0x22, 0x33};
            // The block bytes hold their own offsets, so a copy taken from the wrong place is
            // noticed.
            for (int b = 24; b < 64; b++)
                message[b] = uint8_t(b);
            accepted[i] = rpcUnpackPointerEvent(event, c.size1, c.size2);
            intact[i] = event->par1 == 0x11 && event->par2 == 0x22;
            // Stays true where there is nothing to compare, that is for refused messages and for
            // empty blocks.
            copied[i] = true;
            if (accepted[i] && c.size1 != 0) {
                copied[i] = copied[i] && memcmp((void *)event->par1, message + 24, c.size1) == 0;
                osiFree((void *)event->par1);
            }
            if (accepted[i] && c.size2 != 0) {
                // The second block starts right behind the first, without padding: with sizes 3
                // and 4 it begins at offset 27.
                copied[i] = copied[i] && memcmp((void *)event->par2, message + 24 + c.size1, c.size2) == 0;
                osiFree((void *)event->par2);
            }
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        EXPECT_EQ(accepted[i], c.accepted) << i;
        EXPECT_TRUE(copied[i]) << i;
        // This helper leaves the parameters alone on refusal; clearing them is done a level
        // higher, as the next test shows. Two empty blocks are accepted but replace nothing
        // either.
        if (!c.accepted || (c.size1 == 0 && c.size2 == 0)) {
            EXPECT_TRUE(intact[i]) << "parameters left as they came " << i;
        }
    }
}

// An event that cannot be unpacked is still delivered, but with both parameters 0 and a type that
// marks the failure.
TEST_F(RpcChannel, EventWhoseUnpackingFailsLosesItsPointers)
{
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel(false);
        ASSERT_NE(channel, nullptr);
        ASSERT_TRUE(rpcRegisterEvents(channel, 0, 0xFFFFFFFFu, router1, nullptr));
        /* EV_CFW_NW_SET_REGISTRATION_RSP carries 6 bytes when nType is 0:
         * a message 8 bytes longer than that is not unpacked. */
        uint8_t block[14] = {};
        // 24 + 14 is rounded up to a message of 40 bytes, while blocks of 6 and 0 call for 32. The
        // high values stand for modem addresses that must not reach the router.
        modem::sendEventWithBlocks(504, 0x80001234, 0x80005678, CFW_EVENT_PARAM3(0, 0, 3), block, 14, nullptr, 0);
        ASSERT_TRUE(rpctest::waitFor([&] { return mRouted.size() == 1; }));
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(mRouted.size(), 1u);
    EXPECT_EQ(mRouted[0].event.id, 504u);
    EXPECT_EQ(mRouted[0].event.param1, 0u);
    EXPECT_EQ(mRouted[0].event.param2, 0u);
    EXPECT_EQ(CFW_EVENT_TYPE(mRouted[0].event.param3), RPC_EVENT_TYPE_UNPACK_FAILED);
    EXPECT_EQ(CFW_EVENT_UTI(mRouted[0].event.param3), 3) << "still routed by its UTI";
    EXPECT_TRUE(mTraces.contains("event 504 of 40 bytes does not hold blocks of 6 and 0 bytes")) << mTraces.all();
}

/* Block sizes come from modem values: computed in 32 bits, par2 * 4 with
 * par2 = 0x40000002 wraps to 8, and an 8-byte block would be accepted for
 * an event that claims a gigabyte. */
TEST_F(RpcChannel, BlockSizesThatWouldWrapAreRefused)
{
    struct Case {
        // wrappedSize is the length really sent: the one a 32-bit product would give, so that such
        // a calculation would find the message in order.
        uint32_t id, par2, wrappedSize;
    };
    // 0x40000002 * 4 is 0x100000008, which leaves 8 in 32 bits; 0x0CCCCCCD * 80 is 0x400000010,
    // which leaves 16.
    const Case cases[] = {
        {512, 0x40000002u, 8},  /* EV_CFW_NW_GET_QSCANF_RSP: par2 * 4 */
        {704, 0x0CCCCCCDu, 16}, /* EV_CFW_SIM_LIST_PBK_ENTRY_RSP: par2 * 80 */
    };
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel(false);
        ASSERT_NE(channel, nullptr);
        ASSERT_TRUE(rpcRegisterEvents(channel, 0, 0xFFFFFFFFu, router1, nullptr));
        for (const Case &c : cases) {
            uint8_t block[16] = {};
            modem::sendEventWithBlocks(c.id, 0x80001000, c.par2, CFW_EVENT_PARAM3(0, 0, 1), block, c.wrappedSize,
                                       nullptr, 0);
        }
        ASSERT_TRUE(rpctest::waitFor([&] { return mRouted.size() == 2; }));
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(mRouted.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const osiEvent_t &ev = mRouted[i].event;
        EXPECT_EQ(ev.id, cases[i].id);
        EXPECT_EQ(ev.param1, 0u) << "no block for a size that does not fit a message " << ev.id;
        EXPECT_EQ(CFW_EVENT_TYPE(ev.param3), RPC_EVENT_TYPE_UNPACK_FAILED) << ev.id;
    }
    // 4294967304 is the full product for event 512, so the trace shows that the size was computed
    // without wrapping.
    EXPECT_TRUE(mTraces.contains("event 512 announces blocks of 4294967304 and 0 bytes")) << mTraces.all();
}

#ifdef SIM_SANITIZE
// A constant rather than a conditional block around the test keeps the test's code compiled in
// both builds.
constexpr bool kHeapIsMeasured = false; /* the C library's allocator serves the heap */
#else
constexpr bool kHeapIsMeasured = true;
#endif

// The absolute figure means little here; the test compares two readings taken before and after its
// events.
uint32_t heapAvailable()
{
    osiMemPoolStat_t stat = {};
    osiMemPoolStat(nullptr, &stat);
    return stat.avail_size;
}

/* Blocks have one owner: an event that carries them goes to the first
 * matching range only (plain events reach every range), and one that no
 * range takes is freed by the channel. */
TEST_F(RpcChannel, EventBlocksHaveOneOwner)
{
    if (!kHeapIsMeasured)
        GTEST_SKIP() << "the sanitizer owns malloc: the firmware heap is not used";
    constexpr int kEvents = 100;
    uint8_t sms[256] = {}, extra[8] = {};
    uint32_t before = 0, after = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel(false);
        ASSERT_NE(channel, nullptr);
        // Event 5008 lies in both ranges, and router1 is registered first, which decides who gets
        // the blocks.
        ASSERT_TRUE(rpcRegisterEvents(channel, 5000, 5010, router1, nullptr));
        ASSERT_TRUE(rpcRegisterEvents(channel, 5008, 5008, router2, nullptr));
        // Sends a marker event and waits until the given number of deliveries is reached. Events
        // are handled in order, so once the marker has come through, those sent before it are
        // finished, including the ones no router sees.
        auto settle = [&](size_t routed) {
            /* nType 1: no blocks, plain values that reach both routers. */
            modem::sendEvent(EV_CFW_NEW_SMS_IND, 0, 0, CFW_EVENT_PARAM3(0, 1, 0));
            return rpctest::waitFor([&] { return mRouted.size() == routed; });
        };
        // The marker reaches both routers, hence 2.
        ASSERT_TRUE(settle(2));
        before = heapAvailable();
        /* Outside every range: nobody takes these. */
        for (int i = 0; i < kEvents; i++)
            modem::cfw::sendEvent_EV_CFW_ENG_EVENT_RPT_V3_IND(0, 0, CFW_EVENT_PARAM3(0, 0, 0), sms, nullptr);
        for (int i = 0; i < kEvents; i++)
            modem::cfw::sendEvent_EV_CFW_NEW_SMS_IND(0, 1, CFW_EVENT_PARAM3(0, 0, 0), sms, extra);
        // 2 from the first marker, 100 SMS events delivered once each and 2 from this marker make
        // 104. The 100 events outside the ranges add nothing.
        ASSERT_TRUE(settle(2 + kEvents + 2));
        sim::HostAllocScope host;
        for (const Routed &routed : mRouted) {
            // Type 0 marks the events that carry blocks; the markers have type 1 and hold plain
            // zeros.
            if (CFW_EVENT_TYPE(routed.event.param3) == 0) {
                osiFree((void *)routed.event.param1);
                osiFree((void *)routed.event.param2);
            }
        }
        after = heapAvailable();
    });
    ASSERT_TRUE(r.finished);
    int sms1 = 0, sms2 = 0, plain1 = 0, plain2 = 0;
    for (const Routed &routed : mRouted) {
        ASSERT_EQ(routed.event.id, uint32_t(EV_CFW_NEW_SMS_IND));
        if (CFW_EVENT_TYPE(routed.event.param3) == 0)
            (routed.router == 1 ? sms1 : sms2)++;
        else
            (routed.router == 1 ? plain1 : plain2)++;
    }
    EXPECT_EQ(sms1, kEvents) << "the first matching range owns the blocks";
    EXPECT_EQ(sms2, 0);
    EXPECT_EQ(plain1, 2);
    EXPECT_EQ(plain2, 2) << "plain values reach every matching range";
    // A block left unfreed by the channel, or one copied for a second router and lost, would leave
    // less memory available than before.
    EXPECT_EQ(after, before) << "every block was freed once";
}

// Silences the modem during a call, lets the call time out, then lets the modem answer again. The
// late answer must not be taken for that of the next call.
TEST_F(RpcChannel, ModemThatStopsAnswering)
{
    int calls = 0;
    // The result carries the call's number in the thousands: the first call gives 1001 and the
    // second 2002, so a mixed-up answer is recognisable.
    modem::cfw::calls().CFW_ShellControl = [&](uint8_t command) { return uint32_t(command) + 1000u * ++calls; };
    struct {
        uint32_t lost = 0, next = 0;
        int64_t waited = 0;
        bool lateDropped = false;
    } got;
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel();
        ASSERT_NE(channel, nullptr);
        rpcSetCallTimeout(channel, 5000);
        sim::modem::setAnswering(false);
        const int64_t start = osiUpTime();
        got.lost = CFW_ShellControl(1);
        got.waited = osiUpTime() - start;
        sim::modem::setAnswering(true);
        // Waits until the late answer has arrived and been dropped before calling again, so here
        // it meets a channel with no call waiting.
        got.lateDropped = rpctest::waitFor([&] { return mTraces.contains("no call waits"); });
        got.next = CFW_ShellControl(2);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_GE(got.waited, 5000);
    // The upper bound allows a second beyond the timeout, so a call that waits much longer fails
    // as well.
    EXPECT_LT(got.waited, 6000);
    EXPECT_TRUE(mTraces.contains("no answer within 5000 ms")) << mTraces.all();
    EXPECT_TRUE(got.lateDropped) << mTraces.all();
    EXPECT_EQ(got.next, 2002u) << "the next call gets its own answer";
}

TEST_F(RpcChannel, LostCallThenLateAnswerWhileTheNextWaits)
{
    /* The modem loses the first call and answers it only after the second
     * has been sent: the late answer is dropped, the second gets its own. */
    int seen = 0;
    // The first call passes and is answered as usual. On the second, the hook sends an additional
    // answer ahead of the proper one.
    modem::setCallHook([&](const modem::IncomingCall &call, uint8_t *, uint32_t, uint16_t *) {
        if (call.tag != RPC_TAG_CFW_ShellControl || ++seen != 2)
            return modem::HookResult::Pass;
        rpcCallHeader_t head;
        memcpy(&head, call.message, sizeof head);
        // The tag and sync match the waiting call and only the sequence number is one behind, so
        // that number has to reveal the answer as late. The cast keeps it 16 bits wide if it wraps
        // below 0.
        const rpcRespHeader_t late = {RPC_OPCODE_RESP, 32, call.tag, head.caller_sync, 0, uint16_t(call.seq - 1), 0};
        Message message = bytesOf(late);
        // Fills the output with a pattern, so a result taken from the late answer would not be 2.
        message.resize(32, 0xAA);
        modem::sendRaw(message.data(), message.size());
        return modem::HookResult::Pass;
    });
    modem::cfw::calls().CFW_ShellControl = [](uint8_t command) { return uint32_t(command); };
    uint32_t second = 0;
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        ASSERT_NE(openChannel(), nullptr);
        CFW_ShellControl(1);
        second = CFW_ShellControl(2);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(second, 2u);
    EXPECT_TRUE(mTraces.contains("drop late response")) << mTraces.all();
}

// Sends an answer while no call waits. It names a real address as its record, and the channel must
// not write there.
TEST_F(RpcChannel, AnswerToNoCallTouchesNothing)
{
    // Memory the answer points to; a change to any of its bytes would show that the address in the
    // message was followed.
    static uint8_t canary[64];
    memset(canary, 0xC3, sizeof canary);
    modem::cfw::calls().CFW_ShellControl = [](uint8_t command) { return uint32_t(command) * 3; };
    uint32_t after = 0;
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel();
        ASSERT_NE(channel, nullptr);
        Message answer(48, 0xEE);
        // The sync is the channel's real one, so the answer cannot be rejected just for naming a
        // foreign one.
        const rpcRespHeader_t head = {RPC_OPCODE_RESP, 48, RPC_TAG_CFW_ShellControl,
                                      uint32_t(uintptr_t(channel->call_sync)), uint32_t(uintptr_t(canary)), 0x1234, 0};
        memcpy(answer.data(), &head, sizeof head);
        modem::sendRaw(answer.data(), answer.size());
        ASSERT_TRUE(rpctest::waitFor([&] { return mTraces.contains("no call waits"); }));
        after = CFW_ShellControl(5);
    });
    ASSERT_TRUE(r.finished);
    for (uint8_t b : canary)
        ASSERT_EQ(b, 0xC3);
    // 5 * 3 is 15. The call can only succeed if the dropped answer's 24 bytes of payload were
    // consumed, as otherwise they would be read as the next header.
    EXPECT_EQ(after, 15u) << "the stream stays in step";
}

// The modem answers with 16 bytes more than asked for. The call still succeeds, with the surplus
// cut off.
TEST_F(RpcChannel, AnswerLongerThanAskedIsCut)
{
    modem::setCallHook([](const modem::IncomingCall &call, uint8_t *, uint32_t, uint16_t *) {
        if (call.tag != 0x0A0B0C0D)
            return modem::HookResult::Pass;
        rpcCallHeader_t head;
        memcpy(&head, call.message, sizeof head);
        // For the 32 bytes asked for below this makes an answer of 48, of which 24 are payload.
        Message answer(call.rspSize + 16, 0xAB);
        const rpcRespHeader_t resp = {RPC_OPCODE_RESP,     uint32_t(answer.size()), head.api_tag, head.caller_sync,
                                      head.caller_rsp_ptr, head.seq,                0};
        memcpy(answer.data(), &resp, sizeof resp);
        modem::sendRaw(answer.data(), answer.size());
        // Keeps the model from sending an answer of its own after the one made here.
        return modem::HookResult::Ignore;
    });
    modem::cfw::calls().CFW_ShellControl = [](uint8_t command) { return uint32_t(command); };
    Message record;
    int rc = 99;
    uint32_t after = 0;
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        ASSERT_NE(openChannel(), nullptr);
        // Twice the size given in rsp_size, so that the upper 32 bytes can show an overrun.
        alignas(8) uint8_t buffer[64];
        memset(buffer, 0xCC, sizeof buffer);
        auto *head = reinterpret_cast<rpcCallHeader_t *>(buffer);
        head->size = 24;
        head->api_tag = 0x0A0B0C0D;
        head->caller_rsp_ptr = uint32_t(uintptr_t(buffer));
        head->rsp_size = 32;
        rc = rpcSendCall(gCfwRpcChannel, buffer);
        sim::HostAllocScope host;
        record.assign(buffer, buffer + sizeof buffer);
        after = CFW_ShellControl(9);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, 0);
    // Of the payload just bytes 24 to 31 fit; the header takes up the first 24.
    for (size_t i = 24; i < 32; i++)
        EXPECT_EQ(record[i], 0xAB) << i;
    for (size_t i = 32; i < 64; i++)
        EXPECT_EQ(record[i], 0xCC) << "nothing beyond the answer asked for " << i;
    EXPECT_EQ(after, 9u);
    EXPECT_TRUE(mTraces.contains("cut to the 32 asked for")) << mTraces.all();
}

/* Messages that break the protocol stop the system with a trace saying why. */
TEST_F(RpcChannel, ProtocolViolationsAreFatal)
{
    struct Case {
        const char *name;
        Message bytes;
        const char *trace;
    };
    // The announced size and the real length are separate parameters, so a message can claim 512
    // bytes and deliver 24.
    auto header = [](uint32_t opcode, uint32_t size, size_t length) {
        Message m(length, 0);
        memcpy(m.data(), &opcode, 4);
        memcpy(m.data() + 4, &size, 4);
        return m;
    };
    Message call = header(RPC_OPCODE_CALL, 24, 24);
    Message bigAnswerCall = call;
    const uint16_t tooSmall = 8, tooLarge = 2000;
    // Offset 22 is the answer size asked for. 8 is less than an answer's header and 2000 more than
    // a message may have; the rest of both calls is well formed.
    memcpy(call.data() + 22, &tooSmall, 2);
    memcpy(bigAnswerCall.data() + 22, &tooLarge, 2);
    const Case cases[] = {
        {"short event", header(RPC_OPCODE_EVNT, 16, 16), "message shorter than its header"},
        {"short answer", header(RPC_OPCODE_RESP, 16, 16), "message shorter than its header"},
        {"short call", header(RPC_OPCODE_CALL, 16, 16), "message shorter than its header"},
        {"short post", header(RPC_OPCODE_POST, 8, 8), "message shorter than its header"},
        {"unknown opcode", header(OSI_MAKE_TAG('J', 'U', 'N', 'K'), 24, 24), "unknown opcode"},
        {"half a message", header(RPC_OPCODE_EVNT, 512, 24), "message larger than the bytes received"},
        {"answer size below its header", call, "call asks for an impossible answer size"},
        {"answer size above a message", bigAnswerCall, "call asks for an impossible answer size"},
    };
    // A panic ends the firmware run, so each case gets a run and a trace capture of its own.
    for (const Case &c : cases) {
        rpctest::TraceCapture traces;
        auto r = sim::runFirmware([&] {
            traces.attach();
            ASSERT_TRUE(rpctest::startModem());
            ASSERT_NE(openChannel(false), nullptr);
            modem::sendRaw(c.bytes.data(), c.bytes.size());
            // Leaves the channel time to read the bytes; the panic is expected within this wait.
            osiThreadSleep(2000);
        });
        EXPECT_TRUE(r.panicked) << c.name;
        EXPECT_TRUE(traces.contains(std::string("protocol violation from the modem: ") + c.trace))
            << c.name << "\n"
            << traces.all();
    }
}

// Answers a waiting call with one wrong field at a time. Unlike an older sequence number, which is
// dropped as late, these cases stop the system.
TEST_F(RpcChannel, AnswerThatContradictsTheWaitingCallIsFatal)
{
    struct Case {
        const char *name;
        int seqDelta;
        uint32_t rspPtrDelta;
    };
    // The first answer is one sequence number ahead of the waiting call; the second has the right
    // number but a record address 8 bytes further on.
    const Case cases[] = {{"newer sequence number", 1, 0}, {"other record", 0, 8}};
    for (const Case &c : cases) {
        modem::setCallHook([&](const modem::IncomingCall &call, uint8_t *, uint32_t, uint16_t *) {
            rpcCallHeader_t head;
            memcpy(&head, call.message, sizeof head);
            const rpcRespHeader_t resp = {
                RPC_OPCODE_RESP,    32, head.api_tag, head.caller_sync, head.caller_rsp_ptr + c.rspPtrDelta,
                uint16_t(head.seq + c.seqDelta), 0};
            Message answer(32, 0);
            memcpy(answer.data(), &resp, sizeof resp);
            modem::sendRaw(answer.data(), answer.size());
            // The forged answer must be the only one, or a proper one could follow it.
            return modem::HookResult::Ignore;
        });
        rpctest::TraceCapture traces;
        auto r = sim::runFirmware([&] {
            traces.attach();
            ASSERT_TRUE(rpctest::startModem());
            ASSERT_NE(openChannel(), nullptr);
            // Starts the call that the hook answers; the panic is expected while it waits.
            CFW_ShellControl(1);
        });
        EXPECT_TRUE(r.panicked) << c.name;
        EXPECT_TRUE(traces.contains("answer does not match the waiting call")) << c.name << "\n" << traces.all();
    }
}

// Well-formed messages with an unknown tag or id must not stop the channel, in contrast to an
// unknown opcode. The call gets an error answer, and the event is delivered like others.
TEST_F(RpcChannel, UnknownTagsAndIdsAreNotFatal)
{
    uint32_t after = 0;
    Message unknownAnswer;
    bool answered = false;
    modem::cfw::calls().CFW_ShellControl = [](uint8_t command) { return uint32_t(command); };
    auto r = sim::runFirmware([&] {
        mTraces.attach();
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel();
        ASSERT_NE(channel, nullptr);
        ASSERT_TRUE(rpcRegisterEvents(channel, 0, 0xFFFFFFFFu, router1, nullptr));
        {
            sim::HostAllocScope host;
            Message call(24, 0), post(16, 0);
            modem::callAp(0xFEEDFACE, call, 24, [&](int error, const Message &) {
                // Becomes true only for the expected error code, so a different answer makes the
                // wait below run out.
                answered = error == RPC_ERROR_NO_FUNCTION;
            });
            modem::postToAp(0xFEEDFACF, post);
        }
        modem::sendEvent(0x7FFFFFFF, 1, 2, 3);
        ASSERT_TRUE(rpctest::waitFor([&] { return answered && mRouted.size() == 1; }));
        // A normal call afterwards shows that the channel still works and has not lost its place
        // in the stream.
        after = CFW_ShellControl(4);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(mRouted.back().event.id, 0x7FFFFFFFu);
    EXPECT_EQ(mRouted.back().event.param1, 1u) << "an id without unpacker keeps its plain values";
    EXPECT_EQ(after, 4u);
}

// Three threads call at the same time and check each result against their own command.
TEST_F(RpcChannel, CallersOnManyThreadsGetTheirOwnAnswers)
{
    modem::cfw::calls().CFW_ShellControl = [](uint8_t command) { return uint32_t(command) * 7; };
    static constexpr int kThreads = 3, kCalls = 20;
    // Static because the thread function is a lambda without captures and could not reach locals.
    // For the same reason both variables are reset by hand, in case the test runs more than once
    // in a process.
    static int wrong[kThreads];
    static int finished;
    memset(wrong, 0, sizeof wrong);
    finished = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        ASSERT_NE(openChannel(), nullptr);
        for (intptr_t t = 0; t < kThreads; t++) {
            osiThreadCreate(
                "caller",
                [](void *arg) {
                    const int t = int(intptr_t(arg));
                    for (int i = 0; i < kCalls; i++) {
                        // The threads use 0 to 19, 50 to 69 and 100 to 119. No command occurs
                        // twice, so an answer given to the wrong thread has the wrong product.
                        const uint8_t command = uint8_t(t * 50 + i);
                        if (CFW_ShellControl(command) != uint32_t(command) * 7)
                            wrong[t]++;
                    }
                    finished++;
                    osiThreadExit();
                },
                (void *)t, OSI_PRIORITY_NORMAL + uint32_t(t), 4096, 4);
        }
        EXPECT_TRUE(rpctest::waitFor([] { return finished == kThreads; }, 60000));
    });
    ASSERT_TRUE(r.finished);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(wrong[t], 0) << t;
}

// Opens the channel twice and looks through the thread list: there must be a single thread named
// rpc, with the expected priority and at least 8192 bytes of stack.
TEST_F(RpcChannel, TheRpcThread)
{
    osiThreadStatus_t found = {};
    int count = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        rpcChannel_t *channel = openChannel(false);
        EXPECT_EQ(rpcChannelOpen(), channel) << "opened once";
        osiThreadStatus_t status[48];
        const int n = osiThreadGetAllStatus(status, 48);
        for (int i = 0; i < n; i++) {
            if (strcmp(status[i].name, "rpc") == 0) {
                // Copied to a variable outside the lambda because the status array ends with the
                // firmware run.
                found = status[i];
                count++;
            }
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(found.base_priority, 40u);
    EXPECT_GE(found.stack_alloc_size, 8192);
}

} // namespace
