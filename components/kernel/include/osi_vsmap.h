/* Tables that map 32-bit values to strings. A table searched linearly ends
 * with an entry whose `str` is NULL; one searched by binary search is sorted
 * by value and its count is given. Also the one binary search over sorted
 * tables of records keyed by an unsigned 32-bit value. */
#ifndef OSI_VSMAP_H
#define OSI_VSMAP_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct osiValueStrMap {
    uint32_t value;
    const char *str;
} osiValueStrMap_t;

const osiValueStrMap_t *osiVsmapFindByVal(const osiValueStrMap_t *map, uint32_t value);
const char *osiVsmapFindStr(const osiValueStrMap_t *map, uint32_t value, const char *defval);
/* The entry whose string equals `str` ignoring ASCII case, or NULL. */
const osiValueStrMap_t *osiVsmapFindByIStr(const osiValueStrMap_t *map, const char *str);
const char *osiVsmapBsearch(uint32_t value, const osiValueStrMap_t *map, size_t count, const char *defval);
bool osiIsUintInList(uint32_t value, const uint32_t *list, size_t count);
/* The record whose key equals `key` among `count` records of `record_size`
 * bytes sorted by ascending unsigned key, the key being the uint32_t at byte
 * `key_offset` of each record; NULL when none (or `records` is NULL). */
const void *osiBsearchUint32(const void *records, size_t count, size_t record_size, size_t key_offset, uint32_t key);
/* Compares the first unsigned 32-bit words of a key and a table entry
 * (bsearch style): <0, 0, >0. */
int osiUintIdCompare(const void *key, const void *p);

OSI_EXTERN_C_END

#endif
