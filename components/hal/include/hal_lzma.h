/* The hardware LZMA decoder and the piece streams of the modem image.
 *
 * The decoder unpacks one raw LZMA block (LZMA1, lc 3, lp 0, pb 2, with its
 * end marker) from memory to memory and computes the CRC-32 of what it wrote.
 *
 * A piece file of the modem image holds one stream (little-endian):
 *   header  {data_size (32 bits): uncompressed bytes of the stream;
 *            block size in KiB (16 bits); dictionary size in KiB (8 bits);
 *            one unused byte}
 *   blocks  ceil(data_size / block size) times {compressed size (32 bits);
 *            CRC-32 of the uncompressed block (32 bits); the compressed
 *            bytes, padded to a multiple of 8}
 * Every block but the last unpacks to exactly the block size. */
#ifndef HAL_LZMA_H
#define HAL_LZMA_H

#include <stddef.h>
#include <stdint.h>

#include "hal_reg.h"
#include "osi_compiler.h"

#define REG_LZMA_BASE 0x08805000u

#define LZMA_CTRL_IDLE 0u
#define LZMA_CTRL_START 1u
#define LZMA_STATUS_BUSY 0u
#define LZMA_STATUS_DONE 1u
#define LZMA_MODE_MEMORY 2u
/* The size fields: output and input sizes are 17 bits wide. */
#define LZMA_SIZE_MASK 0x1FFFFu
#define LZMA_DICT_SHIFT 17u
#define LZMA_DICT_MASK 0x3FFE0000u
#define HAL_LZMA_MAX_BLOCK LZMA_SIZE_MASK
/* The dictionary field holds 13 bits of bytes. */
#define HAL_LZMA_MAX_DICT (LZMA_DICT_MASK >> LZMA_DICT_SHIFT)

/* Alignment the decoder needs of its input and output. */
#define HAL_LZMA_INPUT_ALIGN 8u
#define HAL_LZMA_OUTPUT_ALIGN 32u

#define HAL_LZMA_STREAM_HEADER_SIZE 8u
#define HAL_LZMA_BLOCK_HEADER_SIZE 8u

#ifdef __cplusplus
namespace hal {
struct Lzma {
    Reg<> ctrl;       /* 0x00 LZMA_CTRL_* */
    Reg<> status;     /* 0x04 LZMA_STATUS_*; any other value: failed */
    RegGap<8> _gap0;
    Reg<> sizes;      /* 0x10 dictionary bytes and output size */
    Reg<> in_size;    /* 0x14 */
    Reg<> mode;       /* 0x18 LZMA_MODE_MEMORY */
    RegGap<0x34 - 0x1c> _gap1;
    Reg<> crc;        /* 0x34 CRC-32 of the output */
    RegGap<8> _gap2;
    Reg<> in_addr;    /* 0x40 */
    Reg<> out_addr;   /* 0x44 */
};
static_assert(sizeof(Lzma) == 0x48, "LZMA register block layout");
inline Lzma &lzma() { return *reinterpret_cast<Lzma *>(REG_LZMA_BASE); }
} // namespace hal
#endif

OSI_EXTERN_C_BEGIN

typedef struct {
    uint32_t data_size;
    uint16_t block_kib;
    uint8_t dict_kib;
    uint8_t unused;
} halLzmaStreamHeader_t;
OSI_STATIC_ASSERT(sizeof(halLzmaStreamHeader_t) == HAL_LZMA_STREAM_HEADER_SIZE, "stream header is 8 bytes");

/* The decoder's clock and reset (system-control block). */
void halLzmaEnable(void);
void halLzmaDisable(void);
void halLzmaReset(void);

/* Unpacks one block of `src_size` bytes at `src` into exactly `dest_size`
 * bytes at `dest`; the decoder's CRC goes to `crc` when it is not NULL.
 * False for NULL, misplaced (see halLzmaBufferPlaced) or oversized buffers,
 * and after three failed attempts. */
bool halLzmaDecompressBlock(const void *src, uint32_t src_size, void *dest, uint32_t dest_size, uint32_t dict_size,
                            uint32_t *crc);

/* Unpacks a whole stream; the uncompressed bytes, or -1 when the stream is
 * misplaced, malformed or a block fails its CRC. `stream_size` and
 * `dest_size` bound what is read and written: a stream that claims more
 * is refused. */
int halLzmaDecompressFile(const void *stream, uint32_t stream_size, void *dest, uint32_t dest_size);

/* True when `size` bytes at `address` lie in on-chip SRAM or external RAM
 * and `address` is a multiple of `align`: where the decoder reaches. */
bool halLzmaBufferPlaced(const void *address, uint32_t size, uint32_t align);

OSI_EXTERN_C_END

#endif
