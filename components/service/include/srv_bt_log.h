/* The Bluetooth log relay: copies the Bluetooth controller's log ring out of
 * shared memory into the trace output (flow id 112). */
#ifndef SRV_BT_LOG_H
#define SRV_BT_LOG_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* The control block the controller side writes (64 bytes, little-endian). */
typedef struct {
    uint32_t wr_index;       /* words written so far (free-running) */
    uint32_t buff_base_addr; /* ring address, low 24 bits used */
    uint32_t buff_size;      /* ring size in words */
    uint32_t status_flag;
    uint32_t nv_set;
    uint32_t cp_base_addr;
    uint32_t lost_count; /* words the writer dropped */
    uint32_t padding1;
    uint32_t rd_index; /* words read so far (free-running), written here */
    uint32_t padding2[7];
} btLogCtrl_t;

#define SRV_BT_LOG_FLOWID 112
#define SRV_BT_LOG_CHUNK_WORDS 320

bool srvBtTraceInit(void);

OSI_EXTERN_C_END

#endif
