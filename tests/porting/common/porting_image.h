/* What every application image of the porting tests shares: its import
 * stubs (bound by tag when the firmware loads the image), small helpers a
 * freestanding image needs, and its report, written as text trace records
 * that the virtual module shows on its console:
 *
 *     VESSIK <family> <key>=<value>
 *     VESSIK <family> done
 *
 * The end-to-end test reads the report and checks it against the world. */
#ifndef PORTING_IMAGE_H
#define PORTING_IMAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "appimg_import.h"

/* The console shows text records of level info and above. */
#define REPORT_TAG ((('V' & 0x7f) | (('S' & 0x7f) << 7) | (('I' & 0x7f) << 14) | (('K' & 0x7f) << 21)) | (3u << 28))

#define REPORT(fmt, ...) CALL(osiTracePrintf, void (*)(unsigned, const char *, ...))(REPORT_TAG, "VESSIK " fmt, ##__VA_ARGS__)

static inline void copy_bytes(void *dst, const void *src, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((volatile char *)dst)[i] = ((const char *)src)[i];
}

#endif
