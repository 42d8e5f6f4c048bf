/* The encoder's tables. */
#ifndef BT_HCI_CMD_INTERNAL_H
#define BT_HCI_CMD_INTERNAL_H

#include "bt_types.h"

namespace bt::hci {
/* The size codes of an opcode's parameters (a NUL-terminated string, ""
 * for none), or NULL for an opcode the tables do not know. */
const char *paramCodes(UINT16 opcode);
} // namespace bt::hci

#endif
