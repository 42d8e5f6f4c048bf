/* The modem event record. */
#ifndef CFW_EVENT_H
#define CFW_EVENT_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* Every modem event: the layout of osiEvent_t with param3 split in three.
 * nUTI, the transaction id of the request the event answers, is therefore
 * the upper half of osiEvent_t.param3. */
typedef struct {
    uint32_t nEventId;
    uint32_t nParam1;
    uint32_t nParam2;
    uint8_t nFlag; /* the SIM index */
    uint8_t nType; /* 0 success, other values an error class */
    uint16_t nUTI;
} CFW_EVENT;

OSI_STATIC_ASSERT(sizeof(CFW_EVENT) == sizeof(osiEvent_t), "CFW_EVENT is an osiEvent_t");
OSI_STATIC_ASSERT(offsetof(CFW_EVENT, nParam1) == offsetof(osiEvent_t, param1), "CFW_EVENT layout");
OSI_STATIC_ASSERT(offsetof(CFW_EVENT, nParam2) == offsetof(osiEvent_t, param2), "CFW_EVENT layout");
OSI_STATIC_ASSERT(offsetof(CFW_EVENT, nFlag) == 12, "CFW_EVENT layout");
OSI_STATIC_ASSERT(offsetof(CFW_EVENT, nType) == 13, "CFW_EVENT layout");
OSI_STATIC_ASSERT(offsetof(CFW_EVENT, nUTI) == 14, "CFW_EVENT layout");

/* The parts of param3, for code that holds an osiEvent_t. */
#define CFW_EVENT_FLAG(param3) ((uint8_t)((param3)&0xff))
#define CFW_EVENT_TYPE(param3) ((uint8_t)(((param3) >> 8) & 0xff))
#define CFW_EVENT_UTI(param3) ((uint16_t)((param3) >> 16))
#define CFW_EVENT_PARAM3(flag, type, uti) \
    ((uint32_t)(uint8_t)(flag) | ((uint32_t)(uint8_t)(type) << 8) | ((uint32_t)(uint16_t)(uti) << 16))

OSI_EXTERN_C_END

#endif
