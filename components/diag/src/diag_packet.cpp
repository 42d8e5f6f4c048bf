/* The check of a received diag packet. */
#include "diag_internal.h"

namespace diag {

bool packetValid(const void *data, unsigned size)
{
    if (data == nullptr || size < DIAG_HEAD_SIZE)
        return false;
    diagMsgHead_t head;
    memcpy(&head, data, sizeof(head));
    return head.len == size;
}

} // namespace diag
