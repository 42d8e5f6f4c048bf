/* Fuzz target of the RPC receive loop: any byte stream from the modem.
 *
 * The first input byte chooses what the channel does with an answer (take
 * it into a record of some capacity, drop it, or call it a violation); the
 * rest is the stream. Whatever the stream holds, the loop must end, hand
 * every handler only what lies inside the receive buffers, never copy an
 * answer beyond the record's capacity and only write answers of the size
 * the call asked for. A broken rule aborts (and the sanitizers watch the
 * memory). Built with libFuzzer (rpc_rx_fuzzer) or with the standalone
 * driver of fuzz_driver.cpp. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "../src/rpc_rx.h"

namespace {

constexpr uint8_t kCanary = 0xA5;
constexpr uint32_t kRecordRoom = RPC_MSG_MAX_SIZE + 64;

void check(bool ok)
{
    if (!ok)
        abort();
}

class FuzzReceiver final : public rpc::Receiver {
public:
    FuzzReceiver(const uint8_t *data, size_t size, uint8_t mode)
        : rpc::Receiver(mIpar, mOpar), mData(data), mSize(size)
    {
        static const rpc::AnswerVerdict kVerdicts[] = {rpc::AnswerVerdict::Accept, rpc::AnswerVerdict::Drop,
                                                       rpc::AnswerVerdict::Fatal};
        mVerdict = kVerdicts[mode % 3];
        static const uint32_t kCapacities[] = {24, 32, 40, 128, 1024};
        mCapacity = kCapacities[(mode / 3) % 5];
        memset(mRecord, kCanary, sizeof mRecord);
    }

    bool recordIntact() const
    {
        for (uint32_t i = mCapacity; i < kRecordRoom; i++) {
            if (mRecord[i] != kCanary)
                return false;
        }
        return true;
    }

private:
    uint32_t readable() override { return uint32_t(mSize - mPos); }
    uint32_t read(void *data, uint32_t size) override
    {
        check(size <= mSize - mPos); /* never more than announced as readable */
        memcpy(data, mData + mPos, size);
        mPos += size;
        return size;
    }
    bool write(const void *data, uint32_t size) override
    {
        check(data == mOpar && size >= sizeof(rpcRespHeader_t) && size <= RPC_MSG_MAX_SIZE);
        rpcRespHeader_t answer;
        memcpy(&answer, data, sizeof answer);
        check(answer.opcode == RPC_OPCODE_RESP && answer.size == size);
        return true;
    }
    rpc::AnswerVerdict answerArrived(const rpcRespHeader_t &answer, uint8_t **record, uint32_t *capacity) override
    {
        check(answer.opcode == RPC_OPCODE_RESP && answer.size >= 24 && answer.size <= RPC_MSG_MAX_SIZE);
        *record = mRecord;
        *capacity = mCapacity;
        mAnswerOpen = mVerdict == rpc::AnswerVerdict::Accept;
        return mVerdict;
    }
    void answerFinished(const rpcRespHeader_t &answer, uint32_t copied) override
    {
        check(mAnswerOpen);
        mAnswerOpen = false;
        check(copied <= mCapacity && copied <= answer.size);
    }
    uint16_t serveCall(const rpcCallHeader_t &call, void *in, void *out) override
    {
        check(call.size >= 24 && call.size <= RPC_MSG_MAX_SIZE);
        check(call.rsp_size >= 24 && call.rsp_size <= RPC_MSG_MAX_SIZE);
        check(in == mIpar + 24 && out == mOpar + 24);
        /* A handler may fill the whole output block. */
        memset(out, 0x5A, call.rsp_size - 24u);
        return call.api_tag & 1 ? RPC_ERROR_NONE : RPC_ERROR_NO_FUNCTION;
    }
    void runPost(const rpcPostHeader_t &post, void *params) override
    {
        check(post.size >= 16 && post.size <= RPC_MSG_MAX_SIZE && params == mIpar + 16);
    }
    void modemUp() override {}
    void eventArrived(rpcEventHeader_t *event) override
    {
        check(reinterpret_cast<uint8_t *>(event) == mIpar);
        check(event->size >= 24 && event->size <= RPC_MSG_MAX_SIZE);
    }

    alignas(8) uint8_t mIpar[RPC_MSG_MAX_SIZE];
    alignas(8) uint8_t mOpar[RPC_MSG_MAX_SIZE];
    alignas(8) uint8_t mRecord[kRecordRoom];
    const uint8_t *mData;
    size_t mSize;
    size_t mPos = 0;
    rpc::AnswerVerdict mVerdict;
    uint32_t mCapacity;
    bool mAnswerOpen = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    FuzzReceiver rx(data + 1, size - 1, data[0]);
    rpc::RxFaultInfo fault;
    const bool ok = rx.processAll(&fault);
    check(ok == (fault.fault == rpc::RxFault::None));
    check(rx.recordIntact());
    return 0;
}
