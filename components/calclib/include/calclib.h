/* Small stateless helpers: checksums, the LZ4L container, Base64, text
 * conversions (hexadecimal, decimal, UCS-2, UTF-8, GBK), UTF-8 validation and
 * a byte ring buffer. The protocol-buffer helpers are in calclib_pb.h. */
#ifndef CALCLIB_H
#define CALCLIB_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* ---- checksums ---- */

/* CRC-32 of ISO-HDLC (zlib's crc32): reflected 0x04C11DB7, initial value and
 * final XOR 0xFFFFFFFF. Start from crc32Init() (0) and pass each result on;
 * NULL `p` or `len` 0 leave `crc` unchanged. */
uint32_t crc32Init(void);
uint32_t crc32Update(uint32_t crc, const void *p, size_t len);
/* One block; 0 for NULL `p` or `len` 0. */
uint32_t crc32Calc(const void *p, size_t len);
/* The bare CRC-32 register update, without inversion on entry and exit:
 * start from crc32VariantInit() (0) and use the register as the result. */
uint32_t crc32VariantInit(void);
uint32_t crc32VariantUpdate(uint32_t crc, const void *p, size_t len);
/* CRC-8/ROHC (RFC 3095): reflected 0x07, initial 0xFF, no final XOR; 0xFF
 * for NULL `p` or `size` 0. */
uint8_t crc8RohcCalc(const void *p, size_t size);
/* CRC-16/ARC: reflected 0x8005, initial 0, no final XOR. */
uint16_t crc16NvCalc(const void *p, size_t len);

/* ---- LZ4L container: "LZ4L", the original size (both 32-bit little-endian),
 * then one LZ4 block ---- */

#define LZ4L_MAGIC 0x4C345A4Cu
#define LZ4L_HEADER_SIZE 8

typedef struct lz4LiteHeader {
    uint32_t magic;
    uint32_t original_size;
} lz4LiteHeader_t;
OSI_STATIC_ASSERT(sizeof(lz4LiteHeader_t) == LZ4L_HEADER_SIZE, "LZ4L header is 8 bytes");
OSI_STATIC_ASSERT(offsetof(lz4LiteHeader_t, original_size) == 4, "LZ4L size at offset 4");

/* Total bytes written (header and block), or -1 when `dst` is NULL,
 * `dst_cap` is below 8 or the block does not fit in dst_cap - 8 bytes. */
int lz4LiteCompress(const void *src, void *dst, int src_size, int dst_cap);
/* Decoded bytes, or a negative value for a damaged block or too small `dst`;
 * -1 for NULL `src` or `src_size` below 8. The magic is not checked. */
int lz4LiteDecompress(const void *src, void *dst, int src_size, int dst_cap);
/* The LZ4 bound + 8; 0 when the size is out of the codec's range. */
int lz4LiteCompressBound(int insize);
/* The stored original size; -1 for NULL `src`, `src_size` below 8 or a wrong magic. */
int lz4LiteContentSize(const void *src, int src_size);

/* ---- text ---- */

/* RFC 4648 Base64 with "=" padding and a CR LF after every complete 76
 * characters of output (only after a full group of three input bytes, so a
 * break may end the text). Characters written, without the NUL that follows;
 * `out` needs room for the text, its line breaks and the NUL. */
int EncodeBase64(const void *in, int in_len, char *out);

/* UTF-8 to GBK through the CP936 converter: 0 with *outputlen bytes copied
 * into `gbk` (at most 2 * inputlen, no terminator); -1 when the conversion
 * fails. */
int zv_utf8_to_gbk(const char *utf8, int inputlen, int *outputlen, char *gbk);
/* The output size used for that conversion: 2 * utf8_size. The first is
 * the exported name, spelled as callers outside know it; code here calls
 * the second. */
int zv_caclu_utf8_to_gbk_memory(const void *utf8, int utf8_size);
int utf8ToGbkOutputSize(int utf8_size);
/* Little-endian 16-bit units to UTF-8 (1 to 3 bytes each, surrogates as they
 * are): 0 with *utf8_num bytes written (at most 1.5 * ucs2_num, no
 * terminator); -1 for NULL pointers, an odd or zero byte count, or memory
 * shortage. */
int zv_ucs2_to_utf8(const void *ucs2, int ucs2_num, char *utf8, int *utf8_num);

/* Pairs of hexadecimal digits (either case) to bytes, first digit high. False
 * for NULL `str`, an odd length or at the first other character (the bytes
 * before it are written). */
bool zorv_string2hex(const char *str, uint16_t length, uint8_t *hex);
/* 0-15 for a hexadecimal digit, -1 otherwise. */
int8_t Chr2Num(char c);
/* "0"-"9", "A"-"F" for 0-15; 0xFF otherwise. */
uint8_t Num2Chr(uint8_t n);
/* A decimal number of at most `maxLen` characters (and at most 10 digits,
 * 11 with a leading "-"; further characters are ignored). False for NULL
 * arguments, an empty text, a lone "-" or a non-digit among the characters
 * read. 32-bit overflow is not detected. */
bool zorv_str2int32(const char *str, uint32_t maxLen, int32_t *out);
/* The byte behind the well-formed UTF-8 character at `data`, or NULL. */
const uint8_t *zorv_utf8_char_validate(size_t len, const uint8_t *data);
/* True when the NUL-terminated text is well-formed UTF-8 (and when empty). */
bool zorv_utf8_validate_string(const char *string);

/* ---- byte ring buffer (no locking: the owner serialises) ---- */

typedef struct ring_buffer {
    uint8_t *buffer;
    int32_t read_offset;
    int32_t write_offset;
    int32_t valid_size;
    int32_t total_size;
} ring_buffer_t;

/* Appends `size` bytes; nothing happens when they do not fit. */
void ring_buffer_write(const void *src, int32_t size, ring_buffer_t *rb);
/* Puts `size` bytes in front of the stored ones, so they are read first;
 * nothing happens when they do not fit. */
void ring_buffer_write_header(const void *src, int32_t size, ring_buffer_t *rb);
/* Takes `size` bytes; nothing happens when fewer are stored. */
void ring_buffer_read(ring_buffer_t *rb, void *dst, int32_t size);

OSI_EXTERN_C_END

#endif
