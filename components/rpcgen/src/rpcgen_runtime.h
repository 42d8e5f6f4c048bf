/* What the generated stubs share: record sizes, the call record (on the
 * caller's stack up to 256 bytes, else on the heap), appended blocks and
 * sending through the RPC channel. Included by generated code only. */
#ifndef RPCGEN_RUNTIME_H
#define RPCGEN_RUNTIME_H

#include <stdint.h>
#include <string.h>

#include "osi_mem.h"
#include "rpc_channel.h"

namespace rpcgen {

/* A call record never exceeds the channel's buffers. */
constexpr uint32_t kMaxRecord = RPC_MSG_MAX_SIZE;
/* Records up to this size live on the caller's stack. */
constexpr uint32_t kStackRecordMax = 256;

constexpr uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }
/* An appended block of n bytes: the bytes, a zero byte, padding to 8. */
constexpr uint64_t blockSlot(uint64_t n) { return (n + 8u) & ~uint64_t(7); }
/* A string of n bytes with its NUL: the smallest multiple of 8 holding it. */
constexpr uint64_t stringSlot(uint64_t n) { return (n + 7u) & ~uint64_t(7); }

static_assert(blockSlot(8) == 16 && blockSlot(7) == 8 && blockSlot(0) == 8, "appended block sizes");
static_assert(stringSlot(6) == 8 && stringSlot(8) == 8 && stringSlot(0) == 0, "string slot sizes");

/* strlen + 1, or 0 for a NULL string (sent as no string at all). */
inline uint32_t stringSize(const void *s)
{
    return s == nullptr ? 0 : uint32_t(strlen(static_cast<const char *>(s)) + 1);
}

inline uint8_t *appendBlock(uint8_t *tail, const void *data, uint64_t n)
{
    if (data != nullptr && n != 0)
        memcpy(tail, data, size_t(n));
    return tail + blockSlot(n); /* the zero byte and the padding are already zero */
}

inline uint8_t *appendString(uint8_t *tail, const void *s, uint32_t n)
{
    if (n != 0)
        memcpy(tail, s, n);
    return tail + stringSlot(n);
}

/* A record whose size is known only at run time. */
class Record {
public:
    explicit Record(uint32_t size)
    {
        mData = size <= kStackRecordMax ? mStack : static_cast<uint8_t *>(osiMalloc(size));
        if (mData != nullptr)
            memset(mData, 0, size);
    }
    ~Record()
    {
        if (mData != mStack)
            osiFree(mData);
    }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    bool ok() const { return mData != nullptr; }
    uint8_t *data() { return mData; }
    uint8_t *block() { return mData + sizeof(rpcCallHeader_t); }

private:
    alignas(8) uint8_t mStack[kStackRecordMax];
    uint8_t *mData;
};

/* A record whose size the compiler knows: exactly that much stack, or the
 * heap above kStackRecordMax. */
template <uint32_t kSize, bool kOnStack = (kSize <= kStackRecordMax)>
class FixedRecord;

template <uint32_t kSize>
class FixedRecord<kSize, true> {
public:
    FixedRecord() { memset(mData, 0, sizeof mData); }
    bool ok() const { return true; }
    uint8_t *data() { return mData; }
    uint8_t *block() { return mData + sizeof(rpcCallHeader_t); }

private:
    alignas(8) uint8_t mData[kSize];
};

template <uint32_t kSize>
class FixedRecord<kSize, false> {
public:
    FixedRecord() : mData(static_cast<uint8_t *>(osiMalloc(kSize)))
    {
        if (mData != nullptr)
            memset(mData, 0, kSize);
    }
    ~FixedRecord() { osiFree(mData); }
    FixedRecord(const FixedRecord &) = delete;
    FixedRecord &operator=(const FixedRecord &) = delete;
    bool ok() const { return mData != nullptr; }
    uint8_t *data() { return mData; }
    uint8_t *block() { return mData + sizeof(rpcCallHeader_t); }

private:
    uint8_t *mData;
};

/* Fills the call header and sends: rpcSendCall's result. */
int send(rpcChannel_t *channel, uint8_t *record, uint32_t tag, uint32_t callSize, uint32_t respSize);
/* A call whose appended blocks make it larger than any message. */
void traceTooLarge(uint32_t tag, uint64_t size);
/* A call from the modem whose appended blocks run past its message: not served. */
void traceServedShort(uint32_t tag, uint64_t needed, uint64_t received);

} // namespace rpcgen

#endif
