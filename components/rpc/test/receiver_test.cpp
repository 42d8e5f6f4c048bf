/* The receive loop over a byte stream in memory: framing, limits and what
 * each message kind is handed to (pure: no kernel). */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../src/rpc_rx.h"

namespace {

using Message = std::vector<uint8_t>;

// Builds a zero-filled message with the opcode at offset 0 and the size field at offset 4. The
// claimed size and the real length are separate so that a header can lie: size 32 with length 24
// gives a truncated message. The length must be at least 8, since both copies write without a
// check.
Message message(uint32_t opcode, uint32_t size, size_t length)
{
    Message m(length, 0);
    memcpy(m.data(), &opcode, 4);
    memcpy(m.data() + 4, &size, 4);
    return m;
}

// Feeds the receive loop from a vector and records what comes out. The loop pulls bytes through
// readable() and read(), and each hook adds a line to the log, so a test can compare the whole
// sequence of hand-overs at once. Sent answers go to written instead of the log.
class MemoryReceiver final : public rpc::Receiver {
public:
    // The base class is constructed before the two buffers, so its constructor may take their
    // addresses but must not rely on their contents. The stream is held by reference and must
    // outlive the receiver.
    explicit MemoryReceiver(const Message &stream) : rpc::Receiver(mIpar, mOpar), mStream(stream) {}

    std::vector<std::string> log;
    std::vector<Message> written;
    rpc::AnswerVerdict verdict = rpc::AnswerVerdict::Drop;
    uint8_t record[64];
    // May be set below 64 so that the tail of the record shows an overrun, but never above it.
    uint32_t capacity = sizeof record;
    size_t consumed() const { return mPos; }

private:
    uint32_t readable() override { return uint32_t(mStream.size() - mPos); }
    uint32_t read(void *data, uint32_t size) override
    {
        // Clamping to the remaining bytes keeps mPos within the stream, so the subtraction in
        // readable() cannot wrap. A read at the end returns 0.
        const uint32_t n = std::min<uint32_t>(size, readable());
        memcpy(data, mStream.data() + mPos, n);
        mPos += n;
        return n;
    }
    bool write(const void *data, uint32_t size) override
    {
        const auto *p = static_cast<const uint8_t *>(data);
        // One entry per write call, so the size of the list also tells whether an answer went out
        // in one piece.
        written.emplace_back(p, p + size);
        return true;
    }
    rpc::AnswerVerdict answerArrived(const rpcRespHeader_t &answer, uint8_t **rec, uint32_t *cap) override
    {
        // The record and its capacity are handed over whatever the verdict is, so a dropped answer
        // that still reached the record would be seen there.
        log.push_back("answer " + std::to_string(answer.seq));
        *rec = record;
        *cap = capacity;
        return verdict;
    }
    void answerFinished(const rpcRespHeader_t &, uint32_t copied) override
    {
        log.push_back("copied " + std::to_string(copied));
    }
    uint16_t serveCall(const rpcCallHeader_t &call, void *in, void *out) override
    {
        log.push_back("call " + std::to_string(call.api_tag));
        // Echoes the first four input bytes and leaves the rest of the output block alone, which
        // lets a test see what the block held before the call.
        memcpy(out, in, 4);
        return call.api_tag == 1 ? 0 : RPC_ERROR_NO_FUNCTION;
    }
    void runPost(const rpcPostHeader_t &post, void *) override { log.push_back("post " + std::to_string(post.post_tag)); }
    void modemUp() override { log.push_back("up"); }
    void eventArrived(rpcEventHeader_t *event) override { log.push_back("event " + std::to_string(event->id)); }

    alignas(8) uint8_t mIpar[RPC_MSG_MAX_SIZE];
    alignas(8) uint8_t mOpar[RPC_MSG_MAX_SIZE];
    const Message &mStream;
    size_t mPos = 0;
};

TEST(RpcReceiver, WholeMessagesInOrder)
{
    Message stream;
    auto append = [&](const Message &m) { stream.insert(stream.end(), m.begin(), m.end()); };
    Message call = message(RPC_OPCODE_CALL, 32, 32);
    const uint32_t tag = 1, seq = 9;
    // 24 bytes of header and a 16-byte output block, of which serveCall fills only the first four.
    const uint16_t rsp = 40;
    memcpy(call.data() + 8, &tag, 4);
    // Copies the low two bytes of a 32-bit value, which gives 9 only on a little-endian host.
    memcpy(call.data() + 20, &seq, 2);
    memcpy(call.data() + 22, &rsp, 2);
    memset(call.data() + 24, 0x42, 8);
    append(call);
    Message post = message(RPC_OPCODE_POST, 16, 16);
    memcpy(post.data() + 8, &tag, 4);
    append(post);
    Message event = message(RPC_OPCODE_EVNT, 24, 24);
    const uint32_t id = 5002;
    memcpy(event.data() + 8, &id, 4);
    append(event);
    // Everything after the size is zero, so this is logged as answer 0. The default verdict is
    // Drop, hence no "copied" line follows it.
    append(message(RPC_OPCODE_RESP, 24, 24));
    append(Message(5, 0)); /* the start of the next message: left for later */

    MemoryReceiver rx(stream);
    rpc::RxFaultInfo fault;
    ASSERT_TRUE(rx.processAll(&fault));
    // The "up" entry comes directly before the first event, and the event is still delivered after
    // it.
    const std::vector<std::string> expected = {"call 1", "post 1", "up", "event 5002", "answer 0"};
    EXPECT_EQ(rx.log, expected);
    EXPECT_EQ(rx.consumed(), stream.size() - 5);
    ASSERT_EQ(rx.written.size(), 1u);
    const Message &answer = rx.written[0];
    ASSERT_EQ(answer.size(), 40u);
    uint32_t opcode;
    memcpy(&opcode, answer.data(), 4);
    EXPECT_EQ(opcode, uint32_t(RPC_OPCODE_RESP));
    EXPECT_EQ(answer[20], seq);
    EXPECT_EQ(answer[22], 0) << "rpc_error_code";
    EXPECT_EQ(answer[24], 0x42);
    EXPECT_EQ(answer[28], 0) << "the output block starts zeroed";
}

TEST(RpcReceiver, AnswersAreCutToTheRecordOrDropped)
{
    // 24 bytes of header and 24 of payload.
    Message answer = message(RPC_OPCODE_RESP, 48, 48);
    memset(answer.data() + 24, 0xAB, 24);
    answer.resize(answer.size() + 7, 0); /* less than a header of the next message */
    {
        MemoryReceiver rx(answer);
        rx.verdict = rpc::AnswerVerdict::Accept;
        rx.capacity = 32;
        // The filler differs from both the payload and zero, so an untouched byte can be told from
        // a copied one.
        memset(rx.record, 0xCC, sizeof rx.record);
        ASSERT_TRUE(rx.processAll(nullptr));
        // The count includes the header: the payload alone is 24 bytes and could not give 32.
        // Record bytes 24 to 31 are therefore payload, and the last 16 bytes of the message are
        // not copied.
        EXPECT_EQ(rx.log.back(), "copied 32");
        EXPECT_EQ(rx.record[31], 0xAB);
        EXPECT_EQ(rx.record[32], 0xCC);
        EXPECT_EQ(rx.consumed(), 48u) << "the rest of the answer is skipped";
    }
    {
        MemoryReceiver rx(answer);
        rx.verdict = rpc::AnswerVerdict::Drop;
        memset(rx.record, 0xCC, sizeof rx.record);
        ASSERT_TRUE(rx.processAll(nullptr));
        EXPECT_EQ(rx.record[0], 0xCC);
        EXPECT_EQ(rx.consumed(), 48u);
    }
    {
        MemoryReceiver rx(answer);
        rx.verdict = rpc::AnswerVerdict::Fatal;
        rpc::RxFaultInfo fault;
        EXPECT_FALSE(rx.processAll(&fault));
        EXPECT_EQ(fault.fault, rpc::RxFault::AnswerMismatch);
    }
}

TEST(RpcReceiver, Violations)
{
    Message smallAnswerCall = message(RPC_OPCODE_CALL, 24, 24);
    // Low byte of the answer size the caller asks for: 23 is one less than the 24-byte answer
    // header.
    smallAnswerCall[22] = 23;
    struct Case {
        const char *name;
        Message stream;
        rpc::RxFault fault;
    };
    // The short cases sit one byte below the smallest accepted size, 23 for calls and answers and
    // 15 for posts. Where the size field is 4 the stream holds more than it claims, so the fault
    // is ShortMessage and not Truncated.
    const Case cases[] = {
        {"truncated", message(RPC_OPCODE_EVNT, 32, 24), rpc::RxFault::Truncated},
        {"size below the header", message(RPC_OPCODE_EVNT, 4, 24), rpc::RxFault::ShortMessage},
        {"short answer", message(RPC_OPCODE_RESP, 23, 23), rpc::RxFault::ShortMessage},
        {"short post", message(RPC_OPCODE_POST, 15, 15), rpc::RxFault::ShortMessage},
        {"short call", message(RPC_OPCODE_CALL, 23, 23), rpc::RxFault::ShortMessage},
        {"event larger than the buffer", message(RPC_OPCODE_EVNT, 1032, 1032), rpc::RxFault::TooLarge},
        {"call larger than the buffer", message(RPC_OPCODE_CALL, 2048, 2048), rpc::RxFault::TooLarge},
        {"answer larger than the buffer", message(RPC_OPCODE_RESP, 1032, 1032), rpc::RxFault::TooLarge},
        {"post larger than the buffer", message(RPC_OPCODE_POST, 1025, 1025), rpc::RxFault::TooLarge},
        {"answer size below its header", smallAnswerCall, rpc::RxFault::BadAnswerSize},
        {"unknown opcode", message(0x4B4E554A, 24, 24), rpc::RxFault::BadOpcode},
        {"zero opcode", message(0, 8, 8), rpc::RxFault::BadOpcode},
    };
    for (const Case &c : cases) {
        MemoryReceiver rx(c.stream);
        rpc::RxFaultInfo fault;
        EXPECT_FALSE(rx.processAll(&fault)) << c.name;
        EXPECT_EQ(fault.fault, c.fault) << c.name;
        EXPECT_STRNE(rpc::rxFaultText(fault.fault), "none") << c.name;
        // No answer may go out for a rejected message, not even for a call whose sender is
        // waiting.
        EXPECT_TRUE(rx.written.empty()) << c.name;
    }
}

} // namespace
