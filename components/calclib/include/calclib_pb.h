/* Callbacks and a one-call encoder over nanopb. The caller puts a pointer to
 * the parameter record into the field's callback argument. */
#ifndef CALCLIB_PB_H
#define CALCLIB_PB_H

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct pbStringDecodeParam {
    void *data;
    uint32_t cnt; /* capacity in bytes */
} pbStringDecodeParam_t;

typedef struct pbStringEncodeParam {
    const void *data;
    uint32_t cnt; /* bytes to write */
} pbStringEncodeParam_t;

typedef struct pbArrayEncodeParam pbArrayEncodeParam_t;
struct pbArrayEncodeParam {
    const void *data;
    uint32_t cnt; /* elements */
    bool (*encode)(pb_ostream_t *stream, const pbArrayEncodeParam_t *param, uint32_t idx);
};

typedef struct pbArrayDecodeParam pbArrayDecodeParam_t;
struct pbArrayDecodeParam {
    void *data;
    uint32_t cnt; /* capacity in elements */
    uint32_t idx; /* next element, from 0 */
    bool (*decode)(pb_istream_t *stream, pbArrayDecodeParam_t *param, uint32_t idx);
};

/* Reads the rest of the field into `data`; false when it exceeds `cnt`. */
bool pbDecStringCallback(pb_istream_t *stream, const pb_field_t *field, void **arg);
/* The field tag, then `cnt` bytes of `data` as a length-delimited value. */
bool pbEncStringCallback(pb_ostream_t *stream, const pb_field_t *field, void *const *arg);
/* The field tag and encode(idx) for every element; false at the first failure. */
bool pbEncArrayCallback(pb_ostream_t *stream, const pb_field_t *field, void *const *arg);
/* decode(idx) into the next element; false when full or on failure. */
bool pbDecArrayCallback(pb_istream_t *stream, const pb_field_t *field, void **arg);
/* With `buf` NULL the encoded size; otherwise the bytes written. -1 when the
 * size cannot be computed, `size` is below it, or encoding fails. */
int pbEncodeToMem(const pb_msgdesc_t *fields, const void *pbs, void *buf, size_t size);

OSI_EXTERN_C_END

#endif
