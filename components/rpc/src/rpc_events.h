/* Unpacking of incoming events, kept apart from the channel's thread and IPC
 * channel so that fuzzers can drive it alone. */
#ifndef RPC_EVENTS_H
#define RPC_EVENTS_H

#include "rpc_channel.h"

namespace rpc {

/* Runs the unpacker of the event's id, if any. An event whose unpacking
 * fails keeps neither modem addresses nor half-made copies: par1 and par2
 * become 0 and nType RPC_EVENT_TYPE_UNPACK_FAILED, so that no handler reads
 * or frees them. False in that case. */
bool unpackEvent(rpcEventHeader_t *event);

} // namespace rpc

#endif
