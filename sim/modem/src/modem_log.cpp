/* The modem side's log rings in shared memory (modemLogBuf_t): set up when
 * the modem starts, written as the modem's log writer does. */
#include <string.h>

#include "drv_debug_userial.h"
#include "hal_shmem.h"
#include "sim_modem.h"

namespace sim::modem {

namespace {

/* The ring follows its record in the region, at this offset. */
constexpr uint32_t kRingOffset = 0x100;

struct Ring {
    const char *region;
    bool wordAddressed;
};

// Indexed by the LogRing value, so the order here must match that enum.
const Ring kRings[] = {
    {MODEM_LOG_REGION_CP, false},
    {MODEM_LOG_REGION_ZSP, true},
    {MODEM_LOG_REGION_MOS, false},
};

modemLogBuf_t *recordOf(LogRing ring)
{
    // The region must hold the record, up to 0x100, and the smallest ring of 1024 bytes, 1280
    // bytes in all; otherwise the ring counts as absent.
    const halShmemRegion_t *r = halShmemGetRegion(kRings[unsigned(ring)].region);
    if (r == nullptr || r->size < kRingOffset + 1024)
        return nullptr;
    return reinterpret_cast<modemLogBuf_t *>(uintptr_t(r->address));
}

uint8_t *ringBase(LogRing ring, const modemLogBuf_t *b)
{
    // A word-addressed ring stores half its byte address: 0x1100 is kept as 0x880 and doubled back
    // here.
    uint32_t head = kRings[unsigned(ring)].wordAddressed ? b->head * 2 : b->head;
    return reinterpret_cast<uint8_t *>(uintptr_t(head));
}

} // namespace

bool setUpLogRings()
{
    bool any = false;
    for (unsigned n = 0; n < sizeof(kRings) / sizeof(kRings[0]); n++) {
        modemLogBuf_t *b = recordOf(LogRing(n));
        if (b == nullptr)
            continue;
        const halShmemRegion_t *r = halShmemGetRegion(kRings[n].region);
        uint32_t length = 1024;
        // Doubles while the ring still fits behind the record: a region of 0x3000 bytes leaves
        // 0x2F00, so the length ends at 8192.
        while (length * 2 <= r->size - kRingOffset)
            length *= 2;
        uint32_t ring = r->address + kRingOffset;
        memset(const_cast<modemLogBuf_t *>(b), 0, sizeof(*b));
        b->head = kRings[n].wordAddressed ? ring / 2 : ring;
        b->length = length;
        b->overflow_index = length;
        b->port = MODEM_LOG_PORT;
        b->status = MODEM_LOG_STATUS_OK;
        any = true;
    }
    return any;
}

bool writeLog(LogRing ring, const std::string &record)
{
    modemLogBuf_t *b = recordOf(ring);
    if (b == nullptr || b->status != MODEM_LOG_STATUS_OK || record.empty())
        return false;
    /* Records keep the ring word-aligned: padded with zeros. */
    uint32_t r = uint32_t((record.size() + 3) & ~size_t(3));
    uint32_t len = b->length, rd = b->rd_index, wr = b->wr_index, at;
    if (r >= len)
        return false;
    // Equal indexes mean an empty ring, so a write must not end on rd_index. With rd_index 0, a
    // record filling the end would wrap to 0, hence the 4 bytes kept: at length 1024 and wr_index
    // 1000, 20 bytes fit and 24 do not.
    if (wr >= rd) {
        if (r + (rd == 0 ? 4 : 0) <= len - wr) {
            at = wr;
        } else if (r < rd) {
            b->overflow_index = wr; /* the data before the wrap ends here */
            at = 0;
        } else {
            return false;
        }
    } else if (wr + r < rd) {
        at = wr;
    } else {
        return false;
    }
    uint8_t *base = ringBase(ring, b);
    memcpy(base + at, record.data(), record.size());
    memset(base + at + record.size(), 0, r - record.size());
    uint32_t next = at + r;
    // A record ending exactly at the end wraps at once, so a stored write index stays below the
    // length.
    if (next == len) {
        b->overflow_index = len;
        next = 0;
    }
    b->cur_wr_index = next;
    b->wr_index = next;
    return true;
}

} // namespace sim::modem
