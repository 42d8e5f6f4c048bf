/* Records and enumerations of the generator's test description. */
#ifndef RPCGEN_TEST_TYPES_H
#define RPCGEN_TEST_TYPES_H

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    TST_SIM_0 = 0,
    TST_SIM_1 = 1,
    TST_SIM_END = 0xff,
} TST_SIM_ID;

typedef struct {
    uint16_t nArfcn;
    uint8_t nLai[5];
    uint8_t nBsic;
} TST_CELL; /* 8 bytes */

typedef struct {
    uint8_t status;
    uint8_t padding[3];
    uint32_t cells;
    TST_CELL cell[12];
} TST_STATUS; /* 104 bytes */

/* A data block whose own length member tells how much of it travels. */
typedef struct {
    uint16_t nDataLength;
    uint8_t nCid;
    uint8_t padding[5];
    uint8_t pData[400];
} TST_PACKET;

OSI_STATIC_ASSERT(sizeof(TST_CELL) == 8, "TST_CELL");
OSI_STATIC_ASSERT(sizeof(TST_STATUS) == 104, "TST_STATUS");
OSI_STATIC_ASSERT(sizeof(TST_PACKET) == 408, "TST_PACKET");

OSI_EXTERN_C_END

#endif
