/* What the hands-free profile's own files share: the AT command table. */
#ifndef BT_HFP_INTERNAL_H
#define BT_HFP_INTERNAL_H

#include "bt_hfp.h"

namespace bt::hfp {

struct AtRow {
    UINT8 index;
    const char *cmd;
};

/* The rows in matching order: the first whose text occurs in a line's
 * first argument handles it. */
constexpr int kAtRows = 19;
extern const AtRow kAtTable[kAtRows];

/* The text of the row with this index, or NULL. */
const char *rowText(UINT8 index);

} // namespace bt::hfp

#endif
