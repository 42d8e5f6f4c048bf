/* Shared between the record builder and the trace buffers. */
#ifndef TRACE_INTERNAL_H
#define TRACE_INTERNAL_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Whether a record of `size` bytes would be stored now: the buffer being
 * filled has room, or an idle one is left. Exact inside a critical section;
 * outside one, a hint. A record that would not be stored is only counted, so
 * that the host tool sees the gap, and costs nothing else: no packing, no
 * counter read for its tick. */
bool osiTraceBufHasRoom(unsigned size);

/* osiTraceBufPutMulti for a caller already inside a critical section, with
 * pieces it built itself (`size` their sum, 1..OSI_TRACE_BUF_SIZE). */
bool osiTraceBufPutMultiLocked(const osiBuffer_t *bufs, unsigned count, unsigned size);

OSI_EXTERN_C_END

#endif
