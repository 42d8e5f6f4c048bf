/* The SDP service-record database: its two built-in records, the records
 * profile modules link in, the search by UUID, and the encoder that turns a
 * record's attributes into SDP data elements while writing only a window of
 * the bytes (the continuation of a long answer regenerates it up to the
 * window asked for). */
#include <string.h>

#include "bt_osi.h"
#include "bt_sdp.h"
#include "sdp_internal.h"

// Keeps service records in a linked list of ascending handles and turns their attributes into wire
// bytes. Profile modules link records in, recordMatches picks those that fit a search, and
// attributeList encodes the wanted attributes through a Window that counts every byte but stores
// only those in range. The same encoder, run without an output buffer, supplies the length a
// header needs in advance. Placeholders are looked up in sdp_replace_data during encoding, so an
// entry must be set before a record that uses it is read.
UINT32 sdp_replace_data[8];

namespace sdp {
namespace {

/* SDP server record (handle 0) and the public browse group record. */
const t_SDP_dataElement kSdpClass[] = {{1, SDP_UUID, 0, 0x1000}};
const t_SDP_dataElement kSdpVersion[] = {{1, SDP_UINT, 0, 0x0100}};
// For a sequence, data points at the children and data_length is their encoded size: one 16-bit
// element takes 1 + 2 = 3 bytes. Elements of up to 4 bytes hold their value in data itself.
const t_SDP_attribute kSdpServerAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 3, uintptr_t(kSdpClass)}},
    {0x0200, {5, SDP_SEQUENCE, 3, uintptr_t(kSdpVersion)}},
    {0x0201, {2, SDP_UINT, 0, 1}},
};
const t_SDP_dataElement kBrowseClass[] = {{1, SDP_UUID, 0, 0x1001}};
const t_SDP_attribute kBrowseAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 3, uintptr_t(kBrowseClass)}},
    {0x0200, {1, SDP_UUID, 0, 0x1002}},
};
t_SDP_serviceRecord gServerRecord = {3, 0x00000000, kSdpServerAttrs, nullptr};
t_SDP_serviceRecord gBrowseRecord = {2, 0x00010000, kBrowseAttrs, nullptr};

/* The handle attribute every record has without storing it. */
const t_SDP_attribute kAttributeHandle = {0x0000, {2, SDP_UINT, 0, SDP_PLACEHOLDER_HANDLE}};

t_SDP_serviceRecord *gDatabase;
UINT16 gRecordNum;

// UUIDs of a record beyond this number are left out of the search.
constexpr unsigned kMaxRecordUuids = 20;
constexpr unsigned kMaxDepth = 8;

unsigned fixedSize(UINT16 sizeIndex) { return sizeIndex <= 4 ? 1u << sizeIndex : 0; }
unsigned lengthFieldSize(UINT16 sizeIndex) { return sizeIndex == 5 ? 1 : sizeIndex == 6 ? 2 : sizeIndex == 7 ? 4 : 0; }

// Swaps a placeholder for a value known only at encoding time: the record's handle, the handle's
// low byte or a table entry. Other values pass unchanged.
UINT32 resolve(UINT32 v, UINT32 handle)
{
    if (v == SDP_PLACEHOLDER_HANDLE)
        return handle;
    if (v == SDP_PLACEHOLDER_HANDLE_LOW)
        return handle & 0xFF;
    if (v >= SDP_PLACEHOLDER_REPLACE)
        return sdp_replace_data[v - SDP_PLACEHOLDER_REPLACE];
    return v;
}

// Must agree with what encode writes, since a parent uses it to find the end of its children. A
// sequence with size code 5 and data_length 3 counts 1 + 1 + 3 = 5.
unsigned encodedSize(const t_SDP_dataElement &e)
{
    if (e.size <= 4)
        return 1 + fixedSize(e.size);
    return 1 + lengthFieldSize(e.size) + e.data_length;
}

void put(Window &w, UINT8 b)
{
    // With start 10 and budget 4, positions 10 to 13 go to out[0] to out[3]. Testing pos >= start
    // first keeps the unsigned difference from wrapping; pos advances even when nothing is stored.
    if (w.pos >= w.start && w.pos - w.start < w.budget && w.out != nullptr)
        w.out[w.pos - w.start] = b;
    w.pos++;
}

// A null source yields n zeros, so the encoded length still matches the declared one.
void putBytes(Window &w, const UINT8 *p, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        put(w, p != nullptr ? p[i] : 0);
}

// Writes the low n bytes, highest first; n must not exceed 4, the width of v.
void putValue(Window &w, UINT32 v, unsigned n)
{
    for (unsigned i = n; i > 0; i--)
        put(w, UINT8(v >> (8 * (i - 1))));
}

void encode(Window &w, const t_SDP_dataElement &e, UINT32 handle, unsigned depth)
{
    // Type in the upper five bits, size code in the lower three: a sequence with code 5 becomes
    // 0x35.
    put(w, UINT8(e.type << 3 | (e.size & 7)));
    if (e.size <= 4) {
        const unsigned n = fixedSize(e.size);
        // Values of 8 and 16 bytes are not held in data, which is their address instead.
        if (n <= 4)
            putValue(w, resolve(UINT32(e.data), handle), n);
        else
            putBytes(w, reinterpret_cast<const UINT8 *>(e.data), n);
        return;
    }
    putValue(w, e.data_length, lengthFieldSize(e.size));
    if (e.type == SDP_SEQUENCE || e.type == SDP_UNION) {
        /* Children until their encoded sizes fill the declared length. */
        const auto *child = reinterpret_cast<const t_SDP_dataElement *>(e.data);
        // The child array has no end mark: data_length must equal the sum of the children's
        // encoded sizes, or the walk leaves the array.
        unsigned done = 0;
        while (child != nullptr && done < e.data_length && depth < kMaxDepth) {
            encode(w, *child, handle, depth + 1);
            done += encodedSize(*child);
            child++;
        }
        return;
    }
    uintptr_t p = e.data;
    if (UINT32(p) >= SDP_PLACEHOLDER_REPLACE && UINT32(p) - SDP_PLACEHOLDER_REPLACE < 8)
        p = uintptr_t(sdp_replace_data[UINT32(p) - SDP_PLACEHOLDER_REPLACE]);
    putBytes(w, reinterpret_cast<const UINT8 *>(p), e.data_length);
}

// Gathers the 16-bit and 32-bit UUIDs at any level down to kMaxDepth, so a search also finds
// protocol UUIDs: 0x0100 matches a record that names it only in its protocol list.
void collectUuids(const t_SDP_dataElement &e, UINT32 *uuids, unsigned *n, unsigned depth)
{
    if (e.type == SDP_UUID && (e.size == 1 || e.size == 2)) {
        if (*n < kMaxRecordUuids)
            uuids[(*n)++] = UINT32(e.data);
    } else if ((e.type == SDP_SEQUENCE || e.type == SDP_UNION) && e.size >= 5 && depth < kMaxDepth) {
        const auto *child = reinterpret_cast<const t_SDP_dataElement *>(e.data);
        unsigned done = 0;
        while (child != nullptr && done < e.data_length) {
            collectUuids(*child, uuids, n, depth + 1);
            done += encodedSize(*child);
            child++;
        }
    }
}

void putAttribute(Window &w, const t_SDP_attribute &a, UINT32 handle)
{
    put(w, 0x09);
    putValue(w, a.id, 2);
    encode(w, a.value, handle, 0);
}

// Writes the wanted attributes in the order of ids, and within a range in the order of the
// record's table. An attribute covered by two entries is written twice; an id the record lacks is
// skipped silently.
void attributesOf(Window &w, const t_SDP_serviceRecord *r, const IdEntry *ids, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        if (!ids[i].range) {
            if (ids[i].lo == 0) {
                putAttribute(w, kAttributeHandle, r->handle);
                continue;
            }
            for (unsigned k = 0; k < r->num; k++) {
                if (r->attribute[k].id == ids[i].lo) {
                    putAttribute(w, r->attribute[k], r->handle);
                    break;
                }
            }
            continue;
        }
        if (ids[i].lo == 0)
            putAttribute(w, kAttributeHandle, r->handle);
        for (unsigned k = 0; k < r->num; k++) {
            const UINT16 id = r->attribute[k].id;
            // A stored id 0 is passed over, because the handle attribute is written from
            // kAttributeHandle.
            if (id != 0 && id >= ids[i].lo && id <= ids[i].hi)
                putAttribute(w, r->attribute[k], r->handle);
        }
    }
}

} // namespace

UINT32 attributeListLength(const t_SDP_serviceRecord *r, const IdEntry *ids, unsigned n)
{
    Window count = {nullptr, 0, 0, 0};
    attributesOf(count, r, ids, n);
    return count.pos;
}

void attributeList(Window &w, const t_SDP_serviceRecord *r, const IdEntry *ids, unsigned n)
{
    // The length precedes the content, so the attributes are walked once to count and once to
    // write.
    const UINT32 len = attributeListLength(r, ids, n);
    put(w, 0x36);
    putValue(w, len > 0xFFFF ? 0xFFFF : len, 2);
    attributesOf(w, r, ids, n);
}

// lengthBytes must suit the header byte: 1 for 0x35, 2 for 0x36, 4 for 0x37.
void putHeader(Window &w, UINT8 header, UINT32 length, unsigned lengthBytes)
{
    put(w, header);
    putValue(w, length, lengthBytes);
}

t_SDP_serviceRecord *database() { return gDatabase; }

// Each UUID of the pattern must occur somewhere in the record, in any order. An empty pattern
// matches every record.
bool recordMatches(const t_SDP_serviceRecord *r, const UINT32 *pattern, UINT8 n)
{
    UINT32 uuids[kMaxRecordUuids];
    unsigned count = 0;
    for (unsigned k = 0; k < r->num; k++)
        collectUuids(r->attribute[k].value, uuids, &count, 0);
    for (UINT8 i = 0; i < n; i++) {
        bool found = false;
        for (unsigned k = 0; k < count && !found; k++)
            found = uuids[k] == pattern[i];
        if (!found)
            return false;
    }
    return true;
}

// Relinks just the two built-in records. Records linked in by other modules leave the list but are
// not freed.
void resetDatabase()
{
    gServerRecord.next = &gBrowseRecord;
    gBrowseRecord.next = nullptr;
    gDatabase = &gServerRecord;
    gRecordNum = 2;
    if (sdp_replace_data[0] == 0)
        sdp_replace_data[0] = 0xC0;
}

} // namespace sdp

using namespace sdp;

// These helpers use big-endian order and check no bounds; the caller must know that the bytes
// exist.
extern "C" UINT16 bt_sdp_read16(const UINT8 *p) { return UINT16(p[0] << 8 | p[1]); }
extern "C" UINT32 bt_sdp_read32(const UINT8 *p)
{
    return UINT32(p[0]) << 24 | UINT32(p[1]) << 16 | UINT32(p[2]) << 8 | p[3];
}
extern "C" void bt_sdp_write16(UINT8 *p, UINT16 v)
{
    p[0] = UINT8(v >> 8);
    p[1] = UINT8(v);
}
extern "C" void bt_sdp_write32(UINT8 *p, UINT32 v)
{
    bt_sdp_write16(p, UINT16(v >> 16));
    bt_sdp_write16(p + 2, UINT16(v));
}
// Writes the low size bytes of value: size 2 turns 0x12345678 into 56 78. size must be at most 4.
extern "C" void bt_sdp_copy(UINT8 *buffer, UINT32 value, UINT8 size)
{
    for (UINT8 i = size; i > 0; i--)
        *buffer++ = UINT8(value >> (8 * (i - 1)));
}

// Links the caller's record itself, not a copy, so it must stay valid while listed and must not be
// linked already.
extern "C" UINT32 bthost_sdp_add_service(t_SDP_serviceRecord *record)
{
    if (gDatabase == nullptr)
        resetDatabase();
    t_SDP_serviceRecord *last = gDatabase;
    while (last->next != nullptr)
        last = last->next;
    // One above the last handle keeps the list ascending; after a reset the first added record
    // gets 0x00010001.
    record->handle = last->handle == 0 ? 0x00010000 : last->handle + 1;
    record->next = nullptr;
    last->next = record;
    gRecordNum++;
    BT_LOG("[sdp] %s handle=%#x", __func__, unsigned(record->handle));
    return record->handle;
}

// Links a record that brings its own handle, at its sorted place. A handle already in use returns
// 1 and leaves the list and the record unchanged.
extern "C" int bt_sdp_insert_service(t_SDP_serviceRecord *record)
{
    if (gDatabase == nullptr)
        resetDatabase();
    t_SDP_serviceRecord **at = &gDatabase;
    while (*at != nullptr && (*at)->handle < record->handle)
        at = &(*at)->next;
    if (*at != nullptr && (*at)->handle == record->handle)
        return 1;
    record->next = *at;
    *at = record;
    gRecordNum++;
    return 0;
}

// Only unlinks; the storage stays with its owner. An unknown handle also returns 0.
extern "C" int bt_sdp_remove_service(UINT32 handle)
{
    for (t_SDP_serviceRecord **at = &gDatabase; *at != nullptr; at = &(*at)->next) {
        if ((*at)->handle == handle) {
            *at = (*at)->next;
            gRecordNum--;
            break;
        }
    }
    return 0;
}

// Returns 1 and a pointer into the record itself, or 0 and null. The handle attribute is found
// only if the record stores it.
extern "C" int bt_sdp_query(const t_SDP_serviceRecord *record, UINT16 attribute_id, const t_SDP_dataElement **element)
{
    for (unsigned k = 0; record != nullptr && k < record->num; k++) {
        if (record->attribute[k].id == attribute_id) {
            *element = &record->attribute[k].value;
            return 1;
        }
    }
    *element = nullptr;
    return 0;
}

// On 0, record is left untouched; pass null to test only whether the handle exists.
extern "C" int bt_sdp_valid_record(UINT32 handle, const t_SDP_serviceRecord **record)
{
    for (const t_SDP_serviceRecord *r = gDatabase; r != nullptr; r = r->next) {
        if (r->handle == handle) {
            if (record != nullptr)
                *record = r;
            return 1;
        }
    }
    return 0;
}

// On success the caller must free handles, even when count is 0, as at least one entry is
// allocated.
extern "C" int bt_sdp_service_search(const UINT32 *pattern, UINT8 n, UINT16 *count, UINT32 **handles)
{
    *count = 0;
    *handles = static_cast<UINT32 *>(osi_malloc(sizeof(UINT32) * (gRecordNum == 0 ? 1 : gRecordNum)));
    if (*handles == nullptr)
        return BT_NORESOURCES;
    for (const t_SDP_serviceRecord *r = gDatabase; r != nullptr && *count < gRecordNum; r = r->next) {
        if (recordMatches(r, pattern, n))
            (*handles)[(*count)++] = r->handle;
    }
    return 0;
}

extern "C" UINT16 bt_sdp_record_count(void) { return gRecordNum; }
