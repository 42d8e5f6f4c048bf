/* A sorted array of fixed-size records in one heap block, kept in the order
 * of a comparison function. A full list either refuses new records or, with
 * `replace`, drops its smallest one. No lock: the owner serialises. */
#ifndef OSI_ORDER_LIST_H
#define OSI_ORDER_LIST_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* <0, 0, >0 as a is below, equal to or above b. */
typedef int (*osiCompareFunc_t)(const void *a, const void *b);

typedef struct osiOrderList {
    osiCompareFunc_t compar;
    bool replace;
    uint32_t record_size;
    uint32_t count;
    uint32_t max_count;
    uint8_t records[];
} osiOrderList_t;

OSI_STATIC_ASSERT(sizeof(osiOrderList_t) == 20, "order list head is 20 bytes");

/* NULL when max_count <= 3, compar is NULL or record_size is 0. */
osiOrderList_t *osiOrderListCreate(uint32_t record_size, osiCompareFunc_t compar, uint32_t max_count, bool replace);
void osiOrderListDelete(osiOrderList_t *d);
/* The stored copy of *val, or NULL (full without replace). An equal record is overwritten. */
void *osiOrderListInsert(osiOrderList_t *d, const void *val);
/* First record with compar(record, val) >= 0, or the end (behind the last record). */
void *osiOrderListLowerBound(osiOrderList_t *d, const void *val);
/* First record with compar(val, record) < 0, or the end. */
void *osiOrderListUpperBound(osiOrderList_t *d, const void *val);
/* The last record not greater than val; NULL when none. */
void *osiOrderListFindLE(osiOrderList_t *d, const void *val);
/* Compares the first unsigned 32-bit words of two records. */
int osiUintCompare(const void *a, const void *b);

OSI_EXTERN_C_END

#endif
