/* The generated stubs and the modem's generated dispatchers against each
 * other, through the real channel: every way an argument travels, the
 * layouts the two processors share, records on the stack or the heap, and
 * calls the modem does not execute. */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "../../rpc/test/rpc_test_support.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "rpcgentest_rpc_api.h"
#include "rpcgentest_rpc_modem.h"
#include "sim_harness.h"

namespace {

namespace modem = sim::modem::rpc;
using Message = std::vector<uint8_t>;

/* The layouts both processors read: the worked example of the marshalling
 * scheme and the shape of a configuration read. */
static_assert(offsetof(IPAR_CFW_CfgNwGetOperatorIdWithIndex, pOperatorNameSize) == 0);
static_assert(offsetof(IPAR_CFW_CfgNwGetOperatorIdWithIndex, format) == 4);
// The one-byte format at 4 is followed by three bytes of padding, as the index needs 4-byte
// alignment.
static_assert(offsetof(IPAR_CFW_CfgNwGetOperatorIdWithIndex, nIndex) == 8);
static_assert(offsetof(OPAR_CFW_CfgNwGetOperatorIdWithIndex, pOperatorId) == 4);
// The 4-byte result comes first, then six bytes of id up to 10, padded to 12 for the index.
static_assert(offsetof(OPAR_CFW_CfgNwGetOperatorIdWithIndex, nIndex) == 12);
static_assert(sizeof(OPAR_CFW_CfgNwGetOperatorIdWithIndex) == 16);
static_assert(offsetof(OPAR_TST_CfgGetNewSmsOption, nOption) == 4);
static_assert(offsetof(OPAR_TST_CfgGetNewSmsOption, nNewSmsStorage) == 5);
static_assert(sizeof(IPAR_TST_CfgGetNewSmsOption) == 4, "an enumeration is 32 bits on the wire");
static_assert(offsetof(IPAR_TST_Scalars, h) == 24, "a 64-bit member keeps its 8-byte alignment");
// Three cells of 8 bytes follow the 4-byte result: 4 + 24 = 28.
static_assert(offsetof(OPAR_TST_Records, cells) == 4 && offsetof(OPAR_TST_Records, sim) == 28);

// Copies instead of casting, so the offset need not be aligned. Nothing checks the range: offset +
// 4 must lie within the message, which is why a test asserts the size before it reads fields.
uint32_t word(const Message &m, size_t offset)
{
    uint32_t v = 0;
    memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

uint16_t half(const Message &m, size_t offset)
{
    uint16_t v = 0;
    memcpy(&v, m.data() + offset, sizeof v);
    return v;
}

/* Runs body with the channel up and the modem answering both descriptions. */
template <typename Body>
sim::RunResult runWithModem(Body body, bool announce = true)
{
    // Registered before the firmware run starts, so the modem model knows the test calls by the
    // time it is released.
    modem::addCallTable(&modem::rpcgentest::table);
    return sim::runFirmware([&] {
        ASSERT_TRUE(rpctest::startModem());
        // The generated stubs take no channel argument and use this global, so it must be set
        // before the body makes a call. The channel is opened after startModem(), which
        // initialises the IPC layer.
        gCfwRpcChannel = rpcChannelOpen();
        ASSERT_NE(gCfwRpcChannel, nullptr);
        // Without the announcement the channel is open but calls do not go through, a state one
        // test needs. A failed assertion here leaves only the lambda: the body is skipped and the
        // failure is recorded.
        if (announce) {
            ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
        }
        body();
    });
}

// Returns a copy of the last call the modem model received. It is allocated under HostAllocScope
// because tests go on reading it after the firmware run has ended.
Message lastCall()
{
    sim::HostAllocScope host;
    return modem::stats().lastCall;
}

class Marshal : public ::testing::Test {
protected:
    // The handlers capture locals of the test by reference, so they must not survive it. Clearing
    // them also keeps one test's handlers from answering calls in the next.
    void TearDown() override
    {
        modem::cfw::calls() = {};
        modem::rpcgentest::calls() = {};
        modem::setCallHook(nullptr);
    }
};

TEST_F(Marshal, WorkedExampleLayout)
{
    std::string name;
    modem::cfw::calls().CFW_CfgNwGetOperatorIdWithIndex = [&](uint8_t *id, uint8_t *operatorName, uint8_t format,
                                                             uint32_t *index) -> uint32_t {
        name = reinterpret_cast<const char *>(operatorName);
        for (int i = 0; i < 6; i++)
            id[i] = uint8_t(0xA0 + i);
        *index = *index * 10 + format;
        return 0x55;
    };
    Message call;
    uint8_t id[6] = {};
    uint32_t index = 4;
    uint32_t result = 0;
    auto r = runWithModem([&] {
        result = CFW_CfgNwGetOperatorIdWithIndex(id, (uint8_t *)"46000", 2, &index);
        call = lastCall();
    });
    ASSERT_TRUE(r.finished);
    // 24 bytes of header, 16 of input block (12 used, rounded up to 8) and 8 for the string, whose
    // six bytes with the NUL are rounded up as well.
    ASSERT_EQ(call.size(), 48u);
    EXPECT_EQ(word(call, 0), uint32_t(RPC_OPCODE_CALL));
    EXPECT_EQ(word(call, 4), 48u);
    EXPECT_EQ(word(call, 8), 0x98d26da8u);
    // The 24-byte answer header and the 16-byte output block.
    EXPECT_EQ(half(call, 22), 40u) << "rsp_size";
    EXPECT_EQ(word(call, 24), 6u) << "pOperatorNameSize";
    EXPECT_EQ(call[28], 2) << "format";
    EXPECT_EQ(word(call, 32), 4u) << "nIndex";
    // The two bytes after the NUL are compared too, so the padding has to be zero.
    EXPECT_EQ(memcmp(call.data() + 40, "46000\0\0\0", 8), 0);
    EXPECT_EQ(name, "46000");
    EXPECT_EQ(result, 0x55u);
    // The index travels both ways: 4 goes in, and the handler returns 4 * 10 + 2.
    EXPECT_EQ(index, 42u);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(id[i], 0xA0 + i);
}

TEST_F(Marshal, ConfigurationReadShape)
{
    TST_SIM_ID seen = TST_SIM_END;
    modem::rpcgentest::calls().TST_CfgGetNewSmsOption = [&](uint8_t *option, uint8_t *storage, TST_SIM_ID sim) {
        seen = sim;
        *option = 0x11;
        *storage = 0x22;
        return 0u;
    };
    Message call;
    uint8_t option = 0, storage = 0;
    auto r = runWithModem([&] {
        EXPECT_EQ(TST_CfgGetNewSmsOption(&option, &storage, TST_SIM_1), 0u);
        call = lastCall();
    });
    ASSERT_TRUE(r.finished);
    // The 4-byte input block is rounded up to 8 after the 24-byte header.
    ASSERT_EQ(call.size(), 32u);
    // The result and the two option bytes take 6 bytes, rounded up to 8, after the 24-byte header.
    EXPECT_EQ(half(call, 22), 32u);
    EXPECT_EQ(word(call, 24), 1u);
    EXPECT_EQ(seen, TST_SIM_1);
    EXPECT_EQ(option, 0x11);
    EXPECT_EQ(storage, 0x22);
}

TEST_F(Marshal, ScalarsOfEveryWidth)
{
    modem::rpcgentest::calls().TST_Scalars = [](uint8_t a, int8_t b, uint16_t c, int16_t d, uint32_t e, int32_t f,
                                                bool g, uint64_t h) -> int64_t {
        // A mismatch in any argument makes the result 0, so one comparison in the test covers all
        // eight. 0xFE and -2 have the same bits in a byte, which shows whether each keeps its own
        // signedness.
        if (a != 0xFE || b != -2 || c != 0xFFFE || d != -300 || e != 0xDEADBEEF || f != -70000 || !g ||
            h != 0x0123456789ABCDEFull)
            return 0;
        // Needs more than 32 bits, so a result cut to one word would not match.
        return -0x123456789LL;
    };
    int64_t result = 0;
    auto r = runWithModem(
        [&] { result = TST_Scalars(0xFE, -2, 0xFFFE, -300, 0xDEADBEEF, -70000, true, 0x0123456789ABCDEFull); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(result, -0x123456789LL);
}

TEST_F(Marshal, RecordsAndEnumerations)
{
    modem::rpcgentest::calls().TST_Records = [](TST_CELL cell, const TST_STATUS *status, TST_CELL *cells,
                                                TST_SIM_ID *sim) {
        // Combines both inputs: the array comes from the record passed by pointer and the offset
        // from the one passed by value. With 1000 in the latter, cell i returns 1000 + i.
        for (int i = 0; i < 3; i++) {
            cells[i] = status->cell[i];
            cells[i].nArfcn = uint16_t(cells[i].nArfcn + cell.nArfcn);
        }
        *sim = *sim == TST_SIM_0 ? TST_SIM_1 : TST_SIM_0;
        return TST_SIM_END;
    };
    TST_CELL cell = {1000, {1, 2, 3, 4, 5}, 9};
    TST_STATUS status = {};
    status.cells = 12;
    for (int i = 0; i < 12; i++)
        status.cell[i] = {uint16_t(i), {uint8_t(i), 0, 0, 0, 0}, uint8_t(i)};
    TST_CELL cells[3] = {};
    TST_SIM_ID sim = TST_SIM_0;
    // Starts at a value the handler does not return, so an answer that never arrived cannot pass.
    TST_SIM_ID result = TST_SIM_0;
    auto r = runWithModem([&] { result = TST_Records(cell, &status, cells, &sim); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(result, TST_SIM_END);
    EXPECT_EQ(sim, TST_SIM_1);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(cells[i].nArfcn, 1000 + i);
        EXPECT_EQ(cells[i].nBsic, i);
    }
}

TEST_F(Marshal, AnswerLargerThanCallSharesOneRecord)
{
    modem::rpcgentest::calls().TST_GetStatus = [](TST_STATUS *status, TST_SIM_ID) {
        status->status = 3;
        status->cells = 12;
        // The last cell is the far end of the record, so an answer cut short would lose it.
        status->cell[11].nBsic = 77;
        return 0u;
    };
    Message call;
    TST_STATUS status = {};
    uint32_t result = 1;
    auto r = runWithModem([&] {
        result = TST_GetStatus(&status, TST_SIM_0);
        call = lastCall();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(call.size(), 32u);
    // The answer is 136 bytes against 32 for the call. Both use the same record, so its size must
    // follow the larger one; sized by the call, it would be overrun by 104 bytes.
    EXPECT_EQ(half(call, 22), 24u + 8u + 104u) << "result, then the record at natural alignment";
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(status.status, 3);
    EXPECT_EQ(status.cell[11].nBsic, 77);
}

TEST_F(Marshal, AppendedBlocks)
{
    struct Seen {
        Message data;
        std::string name;
        uint16_t packetLength = 0;
        uint8_t packetLast = 0;
    } seen;
    modem::rpcgentest::calls().TST_Blocks = [&](uint8_t *data, uint16_t length, char *name, TST_PACKET *packet,
                                                uint32_t *checksum) {
        seen.data.assign(data, data + length);
        // A null string must arrive as null and not as an empty string, so the two are kept apart
        // here.
        seen.name = name != nullptr ? name : "(null)";
        seen.packetLength = packet->nDataLength;
        seen.packetLast = packet->pData[packet->nDataLength - 1];
        *checksum = 0;
        for (uint16_t i = 0; i < length; i++)
            *checksum += data[i];
        return uint32_t(length);
    };
    struct Case {
        uint16_t length;
        const char *name;
        uint16_t packetLength;
        uint32_t size; /* of the call */
    };
    /* 32 bytes of header and input block; a block of n bytes takes
     * (n + 8) & ~7: 8 bytes take 16, 7 take 8; a string takes its length
     * with the NUL rounded up to 8. */
    const Case cases[] = {
        {8, "abc", 8, 32 + 16 + 8 + 24},
        {7, "abcdefg", 9, 32 + 8 + 8 + 24},
        {0, nullptr, 1, 32 + 8 + 0 + 16},
    };
    // Each case starts a fresh firmware run. The handler installed above stays in place for all of
    // them and overwrites what the previous case left in seen.
    for (const Case &c : cases) {
        Message call;
        uint32_t checksum = 0, result = 0;
        uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Static, so bytes from earlier cases remain in it. The length and the last byte are set
        // anew for each case, and those are the only parts the checks look at.
        static TST_PACKET packet;
        packet.nDataLength = c.packetLength;
        packet.pData[c.packetLength - 1] = 0xEE;
        auto r = runWithModem([&] {
            result = TST_Blocks(data, c.length, (char *)c.name, &packet, &checksum);
            call = lastCall();
        });
        ASSERT_TRUE(r.finished);
        // The totals are 80, 72 and 56. Empty data still takes 8 bytes for its zero byte, while a
        // null string takes none, and "abcdefg" fills its 8 bytes exactly with the NUL.
        EXPECT_EQ(call.size(), c.size) << "data " << c.length;
        EXPECT_EQ(result, c.length);
        EXPECT_EQ(seen.data, Message(data, data + c.length));
        EXPECT_EQ(seen.name, c.name != nullptr ? c.name : "(null)");
        EXPECT_EQ(seen.packetLength, c.packetLength);
        EXPECT_EQ(seen.packetLast, 0xEE);
        uint32_t sum = 0;
        for (int i = 0; i < c.length; i++)
            sum += data[i];
        // 36 for eight bytes, 28 for seven and 0 for none, where the handler's loop does not run.
        EXPECT_EQ(checksum, sum);
        // The data starts at offset 32, so with eight bytes the zero byte is at 40, the first byte
        // of the slot's second half.
        if (c.length == 8) {
            EXPECT_EQ(call[32 + 8], 0) << "the zero byte after the block";
        }
    }
}

TEST_F(Marshal, PointersIntoModemMemory)
{
    // Only the addresses cross the channel and are compared; the contents are never read. Static
    // storage keeps the addresses valid after the handler returns.
    static uint8_t first[4], second[4], result[4];
    modem::rpcgentest::calls().TST_Pointers = [](uint8_t **a, uint8_t **b) {
        *a = first;
        *b = second;
        return result;
    };
    uint8_t *a = nullptr, *b = nullptr, *got = nullptr;
    auto r = runWithModem([&] { got = TST_Pointers(&a, &b); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(a, first);
    EXPECT_EQ(b, second);
    EXPECT_EQ(got, result);
}

TEST_F(Marshal, RecordsUpTo256BytesStayOnTheStack)
{
#ifdef SIM_SANITIZE
    // Compiled in only for sanitizer builds, where it returns before any call is made.
    GTEST_SKIP() << "the C library's allocator serves the heap: heap and stack blocks cannot be told apart";
#endif
    modem::rpcgentest::calls().TST_Record256 = [](uint8_t *) {};
    modem::rpcgentest::calls().TST_Record264 = [](uint8_t *) {};
    modem::rpcgentest::calls().TST_Nothing = [] {};
    struct Case {
        void (*call)();
        uint32_t size;
        bool onHeap;
    };
    // The array is the record minus the 24-byte header: 232 gives exactly 256, the largest record
    // on the stack, and 240 gives 264, the next multiple of 8 and the first on the heap.
    const Case cases[] = {
        {[] {
             uint8_t data[232] = {};
             TST_Record256(data);
         },
         256, false},
        {[] {
             uint8_t data[240] = {};
             TST_Record264(data);
         },
         264, true},
        {[] { TST_Nothing(); }, 24, false},
    };
    for (const Case &c : cases) {
        Message call;
        bool onHeap = false;
        auto r = runWithModem([&] {
            c.call();
            call = lastCall();
            // Offset 16 holds the address of the caller's record, as filled in by rpcgen::send. It
            // is checked inside the run, while the firmware heap exists. The record is no longer
            // in use by then, so only its address is examined and nothing is read through it.
            onHeap = osiMemIsHeapPointer((void *)uintptr_t(word(call, 16)));
        });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(call.size(), c.size);
        EXPECT_EQ(onHeap, c.onHeap) << c.size;
    }
}

TEST_F(Marshal, CallsTheModemDidNotExecute)
{
    /* Not described to the world (no handler): answered "no such function". */
    TST_STATUS status = {};
    // A marker that must survive both failed calls; a stub that copied its outputs out regardless
    // would overwrite it.
    status.status = 0x5A;
    uint8_t gprsClass = 0x33;
    struct {
        uint32_t beforeModem = 0, unanswered = 0, gprsClass = 0;
        // Starts at a value that is not expected, so the check for 0 fails if the body never got
        // this far.
        uint32_t callsBeforeModem = 99;
    } got;
    auto r = runWithModem(
        [&] {
            // The modem has not sent its first event yet, so the stub returns an error and the
            // modem's call count stays at 0.
            got.beforeModem = TST_GetStatus(&status, TST_SIM_0);
            got.callsBeforeModem = modem::stats().calls;
            ASSERT_TRUE(rpctest::announceModem(gCfwRpcChannel));
            // The same call now reaches the modem, but no handler is installed for it. It gives
            // the same 23 as before, so the result alone does not tell the two cases apart; the
            // call count does.
            got.unanswered = TST_GetStatus(&status, TST_SIM_0);
            got.gprsClass = CFW_GprsGetGprsClass(&gprsClass);
        },
        false);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(got.beforeModem, 23u);
    EXPECT_EQ(got.callsBeforeModem, 0u) << "nothing is sent before the modem is up";
    EXPECT_EQ(got.unanswered, 23u);
    EXPECT_EQ(got.gprsClass, 23u);
    EXPECT_EQ(status.status, 0x5A) << "outputs stay untouched";
    EXPECT_EQ(gprsClass, 0x33);
}

TEST_F(Marshal, CallLargerThanAMessageIsNotSent)
{
    // Returns 0, so a call that was sent after all could not be mistaken for the ~0u the stub
    // gives.
    modem::rpcgentest::calls().TST_Blocks = [](uint8_t *, uint16_t, char *, TST_PACKET *, uint32_t *) { return 0u; };
    uint32_t result = 0, calls = 99;
    // Declared outside the run so that the lines can still be searched once it is over.
    rpctest::TraceCapture traces;
    auto r = runWithModem([&] {
        traces.attach();
        static uint8_t data[2000];
        static TST_PACKET packet;
        packet.nDataLength = 1;
        // The data block alone takes (2000 + 8) & ~7 = 2008 bytes, too much for a message whatever
        // the other blocks add. The stub has to find this out before sending, hence the expected
        // call count of 0.
        result = TST_Blocks(data, sizeof data, (char *)"x", &packet, nullptr);
        calls = modem::stats().calls;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(result, ~0u);
    EXPECT_EQ(calls, 0u);
    EXPECT_TRUE(traces.contains("exceed a message")) << traces.all();
}

// Pins two tags to literal values, because both processors identify a call by this number alone
// and a changed tag would no longer match the other side.
TEST(RpcTags, KnownValues)
{
    EXPECT_EQ(RPC_TAG_CFW_GetFreeUTI, 0x8A0C270Bu);
    EXPECT_EQ(RPC_TAG_CFW_ShellControl, 0xE4A00223u);
}

} // namespace
