/* AT commands from the application image, run one at a time on virtual AT
 * port 1. The caller supplies the line ending ("AT+CSQ\r"). */
#ifndef VESSIK_ATSEND_H
#define VESSIK_ATSEND_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    VESSIK_AT_RESP_OK = 0,
    VESSIK_AT_RESP_ERROR = 1,
    VESSIK_AT_RESP_CME_ERROR = 2,
    VESSIK_AT_RESP_CMS_ERROR = 3,
    VESSIK_AT_RESP_INVALID_PARAM = 4,
    VESSIK_AT_RESP_TIME_OUT = 5,
    VESSIK_AT_RESP_SYS_ERROR = 6,
} VESSIK_AT_RESP_STATUS_E;

/* Runs `cmd`; the answer lines (only those containing `include_str` when it
 * is given) go to `resp`, leading and trailing line ends removed and one LF
 * added. time_out in seconds (at most 600) per chunk of output; the same
 * number in milliseconds is the wait for another command to finish. */
int Vessik_Atcmd_Send_Sync(uint8_t sim_id, const char *cmd, char *resp, int32_t resp_len, const char *include_str,
                           int32_t time_out);

OSI_EXTERN_C_END

#endif
