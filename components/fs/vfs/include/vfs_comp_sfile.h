/* Compressed settings files. A whole-record settings file may be stored
 * plain under its name or compressed (one LZ4L container, calclib.h) under
 * its name with ".lz4" appended. Option bits say which forms may exist and
 * which one to write, so a store can move between the forms without leaving
 * a stale twin behind. Both forms are written with vfs_sfile_write (identical
 * content is not rewritten; SFFS replaces the file power-safely). */
#ifndef VFS_COMP_SFILE_H
#define VFS_COMP_SFILE_H

#include <stddef.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define COMP_SFILE_PLAIN_MAY_EXIST 0x1     /* the plain form may exist */
#define COMP_SFILE_LZ4_MAY_EXIST 0x2       /* the compressed form may exist */
#define COMP_SFILE_WRITE_PLAIN 0x10000     /* write the plain form */
#define COMP_SFILE_WRITE_LZ4 0x20000       /* write the compressed form */
#define COMP_SFILE_SUFFIX ".lz4"

/* Compresses `buf` and writes the container whole to `fname`: `size`, or -1
 * (size out of the codec's range, no memory, compression or write failed). */
int lz4LiteSfileWrite(const char *fname, const void *buf, int size);
/* Reads the container in `fname` and decompresses it into `buf` (at most
 * `size` bytes): the decompressed size; with `buf` NULL the size recorded in
 * the container. -1 when the file is missing, empty, unreadable or damaged. */
int lz4LiteSfileRead(const char *fname, void *buf, int size);

/* Reads the record `fname` in a permitted form, the plain one first: the
 * bytes read, or the record size for a NULL `buf`; -1 when no permitted form
 * exists or the name (plus ".lz4") does not fit a path buffer. */
int compSfileRead(const char *fname, void *buf, int size, unsigned option);
/* Writes the record in the form the option selects (plain wins when both
 * are selected), then deletes the other form where it may exist: the bytes
 * written (the uncompressed size for the compressed form), or -1. A failed
 * write deletes nothing. */
int compSfileWrite(const char *fname, const void *buf, int size, unsigned option);

OSI_EXTERN_C_END

#endif
