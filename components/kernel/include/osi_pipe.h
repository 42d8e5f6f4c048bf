/* Byte pipes with blocking ends.
 *
 * A pipe is one heap block: its state and `size` bytes of data. Reads and
 * writes never block; the read-all and write-all calls wait on the pipe's
 * semaphores for the other end. The reader may ask to be called when data
 * arrives, the writer when a read drained the pipe; callbacks run on the
 * thread that wrote or read, after the critical section. */
#ifndef OSI_PIPE_H
#define OSI_PIPE_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct osiPipe osiPipe_t;

/* Pipe events (bits of a callback mask). */
#define OSI_PIPE_EVENT_RX_ARRIVED (1 << 0) /* to the reader: data written */
#define OSI_PIPE_EVENT_TX_COMPLETE (1 << 2) /* to the writer: a read drained the pipe */

typedef void (*osiPipeEventCallback_t)(void *ctx, unsigned event);

/* NULL for size 0 or memory shortage. */
osiPipe_t *osiPipeCreate(unsigned size);
void osiPipeDelete(osiPipe_t *pipe);
/* Counters 0, running, end of file cleared. */
void osiPipeReset(osiPipe_t *pipe);
/* Like reset, and a writer blocked without time-out gives up (-1). The end of
 * data declared by osiPipeDataEnd is cleared too. */
void osiPipeReload(osiPipe_t *pipe);
/* Not running: reads and writes fail; both ends wake. */
void osiPipeStop(osiPipe_t *pipe);
/* End of file: writes fail, waiting readers return; both ends wake. */
void osiPipeSetEof(osiPipe_t *pipe);
bool osiPipeIsEof(osiPipe_t *pipe);
/* The writer has written everything: once drained, reads give -1 and the
 * pipe is at end of file. */
void osiPipeDataEnd(osiPipe_t *pipe);
/* Read-all calls return after their next read. */
void osiPipeRecordStop(osiPipe_t *pipe);
/* Marks the audio recording pipe: its write-all drops the pipe's content
 * when less than 1000 bytes are free, so recording never stalls. */
void osiPipeSetRecordFifo(osiPipe_t *pipe, bool enable);

void osiPipeSetReaderCallback(osiPipe_t *pipe, unsigned mask, osiPipeEventCallback_t cb, void *ctx);
void osiPipeSetWriterCallback(osiPipe_t *pipe, unsigned mask, osiPipeEventCallback_t cb, void *ctx);

/* Bytes read (0 when empty or size 0); -1 for NULL arguments, a stopped pipe,
 * or a drained pipe after osiPipeDataEnd (which then is at end of file). */
int osiPipeRead(osiPipe_t *pipe, void *buf, unsigned size);
/* Bytes written (0 when full); -1 for NULL arguments, a stopped pipe or end of file. */
int osiPipeWrite(osiPipe_t *pipe, const void *buf, unsigned size);
/* Reads until `size` bytes arrived, the time-out (ms; 0 one read only,
 * OSI_WAIT_FOREVER no limit) passed, end of file or a record stop. Bytes
 * read, or -1 when a read fails before any byte arrived. */
int osiPipeReadAll(osiPipe_t *pipe, void *buf, unsigned size, unsigned timeout);
/* Writes until `size` bytes went in or the time-out passed. Bytes written or
 * -1 (a failing write, or a reload while blocked without time-out). */
int osiPipeWriteAll(osiPipe_t *pipe, const void *buf, unsigned size, unsigned timeout);
/* Bytes stored / bytes free; -1 for NULL. */
int osiPipeReadAvail(osiPipe_t *pipe);
int osiPipeWriteAvail(osiPipe_t *pipe);

OSI_EXTERN_C_END

#endif
