/* Flows 0xFE and 0xFF: memory and register access. Reads answer in frames of
 * at most 8192 data bytes; writes answer nothing. The debug-access rules
 * decide what may be read and written (drv_debug_access.h): a locked module
 * answers a read with the invalid-command answer, which no read answer can
 * be taken for. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('H', 'C', 'M', 'D')
#include <string.h>

#include "drv_debug_access.h"
#include "hal_adi_bus.h"
#include "hal_mmu.h"
#include "host_cmd_internal.h"
#include "osi_api.h"

namespace {

using hostcmd::getLe16;
using hostcmd::getLe32;

// With the 6 bytes around the data, a full answer frame takes 8198 bytes and fits the packet
// buffer.
constexpr unsigned kChunk = 8192;
constexpr uint8_t kInvalidByte = 0xEE;
constexpr uint32_t kPmicPage = REG_ADI_PMIC_BASE;
constexpr uint32_t kPageSize = 0x1000;

// Bit 7 separates writes from reads; drvHostReadWriteHandler tests that bit before it looks at the
// single types, so a new type must follow the scheme.
enum : uint8_t {
    kRead8 = 0x00,
    kRead16 = 0x01,
    kRead32 = 0x02,
    kReadBlock = 0x03,
    kReadInternal = 0x04,
    kSpecialRead32 = 0x0A,
    kSpecialReadBlock = 0x0B,
    kWrite8 = 0x80,
    kWrite16 = 0x81,
    kWrite32 = 0x82,
    kWriteBlock = 0x83,
    kWriteIgnored = 0x84,
    kSpecialWrite32 = 0x8A,
    kSpecialWriteBlock = 0x8B,
};

bool inPmicPage(uint32_t addr, uint32_t size)
{
    // True only when the whole range lies in the page. The sum is taken in 64 bits, since a range
    // near the top of the address space would wrap in 32 bits and seem to end low.
    return addr >= kPmicPage && uint64_t(addr) + size <= kPmicPage + kPageSize;
}

/* A range read with plain loads, or 0xEE where the rules refuse it. */
void readRange(uint8_t *dst, uint32_t addr, uint32_t size)
{
    if (drvDebugMemReadAllowed(addr, size) && !inPmicPage(addr, size))
        memcpy(dst, reinterpret_cast<const void *>(uintptr_t(addr)), size);
    else
        memset(dst, kInvalidByte, size);
}

/* The answer frames of a read: AD, n + 2, flow, request id, n bytes, check. */
void answerRead(drvHostCmdEngine_t *cmd, uint8_t *packet, uint32_t addr, uint32_t size)
{
    // Both are saved first because the data written from byte 5 on overwrites the request id at
    // byte 9, and later frames need it again.
    uint8_t flow = packet[3];
    uint8_t id = packet[9];
    // Runs at least once, so a read of 0 bytes still gets one empty answer. A read of 10000 bytes
    // gives two frames, with 8192 and 1808 data bytes.
    do {
        uint32_t n = size < kChunk ? size : kChunk;
        packet[0] = HOST_CMD_SYNC;
        packet[3] = flow;
        packet[4] = id;
        readRange(&packet[5], addr, n);
        drvHostCmdSendResponse(cmd, packet, n + 6);
        addr += n;
        size -= n;
    } while (size > 0);
}

bool specialOk(uint32_t addr, uint32_t size)
{
    return inPmicPage(addr, size) && addr % 4 == 0 && size % 4 == 0 && halHwMapValid(addr, size);
}

void answerSpecialRead(drvHostCmdEngine_t *cmd, uint8_t *packet, uint32_t addr, uint32_t size)
{
    // Must come before the loop: the second word is stored at bytes 9 to 12, over the request id.
    packet[4] = packet[9];
    for (uint32_t i = 0; i < size; i += 4)
        hostcmd::putLe32(&packet[5 + i], halAdiBusRead(addr + i));
    drvHostCmdSendResponse(cmd, packet, size + 6);
}

template <typename T> void storeValue(uint32_t addr, const uint8_t *data)
{
    // The value is put together byte by byte, as the data may be unaligned in the packet, and then
    // stored with one access of the full width. Bytes 78 56 34 12 become 0x12345678.
    T v = 0;
    for (unsigned i = 0; i < sizeof(T); i++)
        v |= T(T(data[i]) << (8 * i));
    *reinterpret_cast<volatile T *>(uintptr_t(addr)) = v;
}

/* Plain writes of `count` bytes as units of T; nothing when refused. */
template <typename T> void writeUnits(uint32_t addr, const uint8_t *data, uint32_t count)
{
    if (count == 0 || !drvDebugMemWriteAllowed(addr, count) || inPmicPage(addr, count)) {
        OSI_LOGW("host write 0x%08x/%u refused", unsigned(addr), unsigned(count));
        return;
    }
    // Callers pass a count that is a multiple of the unit; otherwise the last store would take
    // bytes beyond it.
    for (uint32_t i = 0; i < count; i += sizeof(T))
        storeValue<T>(addr + i, data + i);
}

// Chooses one of three ways: a valid, permitted range in the PMIC page goes word by word over the
// ADI bus, a range not inside the page becomes a plain write, and the rest is logged and dropped.
void specialWrite(uint32_t addr, const uint8_t *data, uint32_t count)
{
    if (specialOk(addr, count) && drvDebugWriteAllowed()) {
        for (uint32_t i = 0; i < count; i += 4)
            halAdiBusWrite(addr + i, getLe32(data + i));
    } else if (!inPmicPage(addr, count)) {
        writeUnits<uint32_t>(addr & ~3u, data, count & ~3u);
    } else {
        OSI_LOGW("host pmic write 0x%08x/%u refused", unsigned(addr), unsigned(count));
    }
}

} // namespace

extern "C" void drvHostReadWriteHandler(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned size)
{
    // Type at byte 4, address at bytes 5 to 8 and the check make up the shortest frame.
    if (size < 10) {
        drvHostInvalidCmd(cmd, packet);
        return;
    }
    uint8_t type = packet[4];
    uint32_t addr = getLe32(&packet[5]);
    bool is_read = (type & 0x80) == 0;
    // Reads carry the request id at byte 9 and a 16-bit count at bytes 10 and 11, so with the
    // check they need 13 bytes, even where the type fixes the count.
    if (is_read && type != kReadInternal && size < 13) {
        drvHostInvalidCmd(cmd, packet);
        return;
    }
    if (is_read && type != kReadInternal && !drvDebugInspectAllowed()) {
        OSI_LOGW("host read 0x%08x refused: locked", unsigned(addr));
        drvHostInvalidCmd(cmd, packet);
        return;
    }
    uint32_t req_size = is_read && size >= 13 ? getLe16(&packet[10]) : 0;
    const uint8_t *data = &packet[9];
    uint32_t data_size = size - 10;

    switch (type) {
    case kRead8:
        answerRead(cmd, packet, addr, 1);
        break;
    case kRead16:
        answerRead(cmd, packet, addr, 2);
        break;
    case kRead32:
        answerRead(cmd, packet, addr, 4);
        break;
    case kReadBlock:
        answerRead(cmd, packet, addr, req_size);
        break;
    case kReadInternal:
        // In a 10-byte frame byte 9 is the check, not an id, so 0 is answered instead. This type
        // touches no memory, which is why the lock test above lets it pass.
        packet[4] = size >= 11 ? packet[9] : 0;
        packet[5] = kInvalidByte;
        drvHostCmdSendResponse(cmd, packet, 7);
        break;
    case kSpecialRead32:
    case kSpecialReadBlock: {
        uint32_t n = type == kSpecialRead32 ? 4 : req_size;
        // Ranges the bus path cannot serve fall back to answerRead, which gives plain memory or
        // 0xEE filler, so the tool gets an answer either way.
        if (specialOk(addr, n) && drvDebugMemReadAllowed(addr, n) && n + 6 <= HOST_CMD_PACKET_SIZE)
            answerSpecialRead(cmd, packet, addr, n);
        else
            answerRead(cmd, packet, addr, n);
        break;
    }
    case kWrite8:
        if (data_size >= 1)
            writeUnits<uint8_t>(addr, data, 1);
        break;
    case kWrite16:
        if (data_size >= 2)
            writeUnits<uint16_t>(addr & ~1u, data, 2);
        break;
    case kWrite32:
        if (data_size >= 4)
            writeUnits<uint32_t>(addr & ~3u, data, 4);
        break;
    case kWriteBlock:
        // Address and count are rounded down to whole words: of 10 data bytes, 8 are written.
        writeUnits<uint32_t>(addr & ~3u, data, data_size & ~3u);
        break;
    case kWriteIgnored:
        break;
    case kSpecialWrite32:
        if (data_size >= 4)
            specialWrite(addr, data, 4);
        break;
    case kSpecialWriteBlock:
        specialWrite(addr, data, data_size);
        break;
    default:
        drvHostInvalidCmd(cmd, packet);
        break;
    }
}
