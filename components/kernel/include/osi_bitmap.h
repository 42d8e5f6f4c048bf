/* Bit n of an array of 32-bit words: word n / 32, bit n % 32. */
#ifndef OSI_BITMAP_H
#define OSI_BITMAP_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

void osiBitmapSet(uint32_t *bitmap, unsigned n);
void osiBitmapClear(uint32_t *bitmap, unsigned n);
bool osiBitmapIsSet(const uint32_t *bitmap, unsigned n);

OSI_EXTERN_C_END

#endif
