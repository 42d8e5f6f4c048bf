/* libmpg123's configuration for the chip (Cortex-A5 with its floating-point
 * unit, newlib), in place of what the library's configure script writes.
 *
 * The MP3 wrapper feeds the library one frame at a time (feed mode) and asks
 * for 16-bit samples at the stream's own rate, so the chip carries the
 * generic floating-point decoder of layers I to III with 16-bit synthesis
 * only: no resampling, equalizer, other sample formats, metadata parsing
 * (the wrapper steps over ID3 tags itself), frame index (the wrapper keeps
 * its own seek history) or console messages. */
#ifndef MPG123_CHIP_CONFIG_H
#define MPG123_CHIP_CONFIG_H

#define PACKAGE "mpg123"
#define PACKAGE_NAME "mpg123"
#define PACKAGE_VERSION "1.31.2"
#define PACKAGE_STRING "mpg123 1.31.2"
#define PACKAGE_TARNAME "mpg123"
#define PACKAGE_BUGREPORT ""
#define PACKAGE_URL ""
#define VERSION "1.31.2"

/* The C library: newlib. */
#define STDC_HEADERS 1
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STDIO_H 1
#define HAVE_STRING_H 1
#define HAVE_STRINGS_H 1
#define HAVE_LIMITS_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_UNISTD_H 1
#define HAVE_LIBM 1
#define HAVE_STRERROR 1

/* ILP32, little-endian, 32-bit file offsets. */
#define SIZEOF_INT32_T 4
#define SIZEOF_LONG 4
#define SIZEOF_OFF_T 4
#define SIZEOF_OFF64_T 0
#define SIZEOF_SIZE_T 4
#define SIZEOF_SSIZE_T 4
#define BUILD_NO_LARGENAME 1
#define LFS_ALIAS_BITS 32
#define lfs_alias_t off_t

/* Decoder: IEEE floats rounded accurately to 16 bits, the new Huffman
 * decoder, tables compiled in as constants (nothing computed into RAM). */
#define IEEE_FLOAT 1
#define ACCURATE_ROUNDING 1
#define USE_NEW_HUFFTABLE 1
#define GAPLESS 1

#define NO_8BIT 1
#define NO_32BIT 1
#define NO_REAL 1
#define NO_NTOM 1
#define NO_DOWNSAMPLE 1
#define NO_EQUALIZER 1
#define NO_ICY 1
#define NO_ID3V2 1
#define NO_STRING 1
#define NO_MOREINFO 1
#define NO_ERRORMSG 1
#define NO_WARNING 1
#define NO_ERETURN 1

#endif
