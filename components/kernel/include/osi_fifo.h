/* Byte FIFOs over caller memory.
 *
 * osiFifo_t is a plain byte ring. osiBlockedFifo_t is a ring of variable
 * blocks that a DMA engine can fill or drain in place: a producer asks for a
 * whole empty block and reports how much it wrote, a consumer asks for the
 * unread data of the oldest block and reports how much it took. Both keep
 * their counters inside critical sections and never allocate on the data
 * path, so interrupt handlers may use them. */
#ifndef OSI_FIFO_H
#define OSI_FIFO_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* `rd` and `wr` run freely; used bytes = wr - rd, position = counter % size. */
typedef struct osiFifo {
    void *data;
    uint32_t size;
    uint32_t rd;
    uint32_t wr;
} osiFifo_t;

/* False for a NULL fifo, NULL data or size 0. */
bool osiFifoInit(osiFifo_t *fifo, void *data, uint32_t size);
/* Bytes stored: min(size, free space). 0 for NULL arguments or size 0. */
uint32_t osiFifoPut(osiFifo_t *fifo, const void *data, uint32_t size);
/* Bytes taken: min(size, used). */
uint32_t osiFifoGet(osiFifo_t *fifo, void *data, uint32_t size);
void osiFifoReset(osiFifo_t *fifo);
uint32_t osiFifoBytes(const osiFifo_t *fifo);
uint32_t osiFifoSpace(const osiFifo_t *fifo);

/* One block of a blocked FIFO. */
typedef struct osiBlockBuf {
    struct osiBlockBuf *next;
    struct osiBlockBuf *prev;
    uint8_t *data; /* into the ring area */
    uint32_t size; /* bytes of the ring area the block holds */
    uint32_t rpos; /* read offset inside the block */
    uint32_t wpos; /* written length */
} osiBlockBuf_t;

typedef struct osiBlockList {
    osiBlockBuf_t *first;
    osiBlockBuf_t *last;
} osiBlockList_t;

typedef struct osiBlockedFifo {
    uint8_t *data;
    uint32_t size;
    uint32_t block_size;
    uint32_t alignment;
    uint32_t rpos; /* ring bytes released, free-running */
    uint32_t wpos; /* ring bytes reserved, free-running */
    bool put_pending;
    bool get_pending;
    osiBlockList_t ready_list; /* blocks with data, oldest first */
    osiBlockList_t avail_list; /* unused descriptors */
} osiBlockedFifo_t;

/* NULL unless `data` is given, size >= block_size, alignment, block_size and
 * block_count are non-zero, alignment is a power of two and data, size and
 * block_size are multiples of it. The descriptors come in the same heap block. */
osiBlockedFifo_t *osiBlockedFifoCreate(void *data, uint32_t size, uint32_t alignment, uint32_t block_size,
                                       uint32_t block_count);
void osiBlockedFifoDelete(osiBlockedFifo_t *fifo);
/* Counters 0, pending requests dropped, every block returned. */
void osiBlockedFifoReset(osiBlockedFifo_t *fifo);
bool osiBlockedFifoIsEmpty(osiBlockedFifo_t *fifo);
bool osiBlockedFifoIsFull(osiBlockedFifo_t *fifo);
/* Unread bytes of the ready blocks, without the block of a pending put. */
uint32_t osiBlockedFifoBytes(osiBlockedFifo_t *fifo);
/* Ring bytes not reserved: size + rpos - wpos. */
uint32_t osiBlockedFifoSpace(osiBlockedFifo_t *fifo);
/* Copies in; 0 while a put request is pending. */
uint32_t osiBlockedFifoPut(osiBlockedFifo_t *fifo, const void *data, uint32_t size);
/* Copies out; 0 while a get request is pending. */
uint32_t osiBlockedFifoGet(osiBlockedFifo_t *fifo, void *data, uint32_t size);
/* A whole empty block for the producer (NULL when none or a put is pending).
 * With `take_last` and no room, the newest block (unless a get request holds
 * it) is dropped and its space reused. */
void *osiBlockedFifoPutRequest(osiBlockedFifo_t *fifo, bool take_last);
/* `size` bytes were written into the requested block (size <= block size). */
bool osiBlockedFifoPutDone(osiBlockedFifo_t *fifo, uint32_t size);
/* The unread data of the oldest block and its length, or NULL. */
void *osiBlockedFifoGetRequest(osiBlockedFifo_t *fifo, uint32_t *size);
/* `size` bytes of the requested data were taken. */
bool osiBlockedFifoGetDone(osiBlockedFifo_t *fifo, uint32_t size);
/* Drops the oldest block whatever is left in it. */
bool osiBlockedFifoGetBlockDone(osiBlockedFifo_t *fifo);

OSI_EXTERN_C_END

#endif
