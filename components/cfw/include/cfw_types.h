/* Shared conventions and enumerations of the records exchanged with the
 * modem's services.
 *
 * These records cross between the two processors by value, so their layouts
 * are a wire format: little-endian, every member at its natural alignment,
 * enumerations four bytes wide, bool one byte, text and numbers as fixed byte
 * arrays with a separate length member. Every record carries static
 * assertions on its size and member offsets so that the host build and the
 * Cortex-A5 build agree with the modem byte for byte. */
#ifndef CFW_TYPES_H
#define CFW_TYPES_H

#include <stddef.h>

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* The bare-metal ARM ABI makes an enumeration as small as its values
 * allow; the modem reads four bytes. This enumerator keeps every record
 * enumeration 32 bits wide on both builds. */
#define CFW_ENUM_32BIT(name) name##_32BIT_ = 0x7fffffff

/* Layout checks of the wire records. */
#define CFW_RECORD_SIZE(type, size) OSI_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#define CFW_RECORD_AT(type, member, offset) \
    OSI_STATIC_ASSERT(offsetof(type, member) == (offset), #type "." #member " offset")

typedef enum {
    CFW_DISABLE_COMM = 0,
    CFW_ENABLE_COMM = 1,
    CFW_CHECK_COMM = 2,
    CFW_ENUM_32BIT(CFW_COMM_MODE),
} CFW_COMM_MODE;

typedef enum {
    CFW_IMS_SUSPEND_ALL = 0,
    CFW_IMS_SUSPEND_NORMAL = 1,
    CFW_IMS_SUSPEND_EMREGENCY = 2,
    CFW_ENUM_32BIT(CFW_IMS_SUSPEND_TYPE),
} CFW_IMS_SUSPEND_TYPE;

typedef enum {
    PDP_CTX_TYPE_XCAP = 0,
    PDP_CTX_TYPE_IMS = 1,
    PDP_CTX_TYPE_IA = 2,
    PDP_CTX_TYPE_NUM = 3,
    PDP_CTX_TYPE_INVALID = 4294967295u,
} CFW_INTERNAL_PDP_CTX_TYPE;

typedef enum {
    CFW_SIM_0 = 0,
    CFW_SIM_1 = 1,
    CFW_SIM_END = 255,
    CFW_ENUM_32BIT(CFW_SIM_ID),
} CFW_SIM_ID;

typedef enum {
    CFW_SIM_ABSENT = 0,
    CFW_SIM_NORMAL = 1,
    CFW_SIM_TEST = 2,
    CFW_SIM_ABNORMAL = 3,
    CFW_SIM_STATUS_END = 4,
    CFW_SIM_TYPE_SOFT = 5,
    CFW_ENUM_32BIT(CFW_SIM_STATUS),
} CFW_SIM_STATUS;

typedef enum {
    CFW_VOICE_MAIL = 0,
    CFW_VOICE_MAIL_FAX = 1,
    CFW_VOICE_MAIL_EMAIL = 2,
    CFW_VOICE_MAIL_OTHER = 3,
    CFW_ENUM_32BIT(CFW_VOICE_MAIL_TYPE_E),
} CFW_VOICE_MAIL_TYPE_E;

typedef enum {
    CSCLK_NO_PM = 0,
    CSCLK_CHECK_DTR = 1,
    CSCLK_PM1 = 2,
    CSCLK_PM2 = 5,
    CSCLK_PM3 = 9,
    CSCLK_INVALID = 2147483647,
} CSCLK_PM_ENUM;

CFW_RECORD_SIZE(CFW_COMM_MODE, 4);
CFW_RECORD_SIZE(CFW_IMS_SUSPEND_TYPE, 4);
CFW_RECORD_SIZE(CFW_INTERNAL_PDP_CTX_TYPE, 4);
CFW_RECORD_SIZE(CFW_SIM_ID, 4);
CFW_RECORD_SIZE(CFW_SIM_STATUS, 4);
CFW_RECORD_SIZE(CFW_VOICE_MAIL_TYPE_E, 4);
CFW_RECORD_SIZE(CSCLK_PM_ENUM, 4);
CFW_RECORD_SIZE(bool, 1);

OSI_EXTERN_C_END

#endif
