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
 * is given; the echo and the final OK never) go to `resp`, "\r\n" between
 * them and one LF after the last. The answer is read as lines however the
 * port delivered it: the final results (OK, CONNECT, NO CARRIER, ERROR,
 * NO DIALTONE, BUSY, NO ANSWER, +CME ERROR, +CMS ERROR) count only as whole
 * lines, and the data prompt only as a line "> " that waits for text.
 * time_out in seconds (at most 600), both for another command to finish and
 * for each piece of output. Results: the final result's code (CONNECT 0;
 * NO CARRIER, NO DIALTONE, BUSY and NO ANSWER 1; their line goes to resp);
 * 4 also when the command succeeded but its lines did not fit into resp_len
 * bytes (resp holds what fit); 6 when the port does not take the command,
 * and whatever the final result when output was lost while the command ran
 * (resp may miss lines); 5 also when a command whose call timed out has not ended within
 * time_out (its late output is never taken for a later command's answer). */
int Vessik_Atcmd_Send_Sync(uint8_t sim_id, const char *cmd, char *resp, int32_t resp_len, const char *include_str,
                           int32_t time_out);

OSI_EXTERN_C_END

#endif
