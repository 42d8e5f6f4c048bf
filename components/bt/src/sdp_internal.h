/* What the SDP server takes from the database's encoder. */
#ifndef SDP_INTERNAL_H
#define SDP_INTERNAL_H

#include "bt_sdp.h"

namespace sdp {

/* Bytes start .. start + budget - 1 of what is encoded land in `out`
 * (none when out is null); pos counts every byte. */
struct Window {
    UINT8 *out;
    UINT32 pos;
    UINT32 start;
    UINT32 budget;
};

/* One entry of a request's attribute ID list. */
struct IdEntry {
    bool range;
    UINT16 lo, hi;
};

t_SDP_serviceRecord *database();
void resetDatabase();
bool recordMatches(const t_SDP_serviceRecord *r, const UINT32 *pattern, UINT8 n);
/* The attribute list of a record: 0x36, a 16-bit length, the attributes. */
void attributeList(Window &w, const t_SDP_serviceRecord *r, const IdEntry *ids, unsigned n);
UINT32 attributeListLength(const t_SDP_serviceRecord *r, const IdEntry *ids, unsigned n);
void putHeader(Window &w, UINT8 header, UINT32 length, unsigned lengthBytes);

} // namespace sdp

#endif
