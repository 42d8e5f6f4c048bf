/* Where the packet codec takes its memory from: calloc, unless a test puts
 * an allocator of its own in place to see how a failed allocation is
 * handled. */
#ifndef MQTT_PACKET_ALLOC_H
#define MQTT_PACKET_ALLOC_H

#include <stddef.h>

namespace mqtt {

using CodecAlloc = void *(*)(size_t size);
/* nullptr: calloc(1, size). */
extern CodecAlloc gCodecAlloc;

} // namespace mqtt

#endif
