/* Scalar types and status codes shared by every layer of the Bluetooth host
 * stack. */
#ifndef BT_TYPES_H
#define BT_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int BOOL;

#define BT_SUCCESS 0
#define BT_FAIL 1
#define BT_PENDING 3
#define BT_INVALIDPARAM 4
#define BT_NORESOURCES 7

typedef struct {
    UINT8 bytes[6];
} t_bdaddr;

/* Little-endian helpers over untrusted byte buffers (callers check bounds). */
static inline UINT16 bt_get_le16(const UINT8 *p) { return (UINT16)(p[0] | (p[1] << 8)); }
static inline UINT32 bt_get_le32(const UINT8 *p)
{
    return (UINT32)p[0] | ((UINT32)p[1] << 8) | ((UINT32)p[2] << 16) | ((UINT32)p[3] << 24);
}
static inline void bt_put_le16(UINT8 *p, UINT16 v)
{
    p[0] = (UINT8)v;
    p[1] = (UINT8)(v >> 8);
}
static inline void bt_put_le32(UINT8 *p, UINT32 v)
{
    p[0] = (UINT8)v;
    p[1] = (UINT8)(v >> 8);
    p[2] = (UINT8)(v >> 16);
    p[3] = (UINT8)(v >> 24);
}

OSI_EXTERN_C_END

#endif
