/* The SIM work mode of each SIM (0x00 the card in the slot, 0x11 a soft SIM,
 * 0x21 the other emulated kind) and the handlers that answer the modem's
 * requests for an emulated card: its mode, its answer to reset and its APDU
 * exchanges (the modem's calls, answered on "rpc", are in cfw's
 * ap_services.cpp; this registry connects them to the open API's soft-SIM
 * adapter). */
#ifndef ATS_SSIM_H
#define ATS_SSIM_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define AT_SIM_WORK_MODE_PHYSICAL 0x00
#define AT_SIM_WORK_MODE_SOFT 0x11
#define AT_SIM_WORK_MODE_EMULATED 0x21

/* One APDU of an emulated card: the command in, the response out (its room
 * in *response_len on entry, its length on return); the low 16 bits of the
 * result are the status word. */
typedef int (*atVsimApduProcess_t)(uint8_t *command, uint16_t command_len, uint8_t *response,
                                   uint16_t *response_len, uint8_t nSim);

/* For SIM 0 or 1 and a non-NULL function: installs the card-mode query, the
 * reset and `vim_apdu_process_fn` as the SIM's answers to the modem; a NULL
 * function removes the SIM's APDU function (the modem's APDUs then get no
 * answer). 0, or -1 for another SIM. */
int setVsimHandler(atVsimApduProcess_t vim_apdu_process_fn, uint8_t nSimID);
/* Stores 0x00, 0x11 or 0x21 for SIM 0 or 1 (anything else is only logged); 0. */
int atSetSimWorkMode(uint8_t type, uint8_t nSimID);
uint8_t atGetSimWorkMode(uint8_t nSimID);
/* The answer to reset of an emulated card: the adapter's reset handler when
 * it has one, else the built-in 16 bytes (0xFFFF when *ATRSize, the room,
 * is below 16). */
uint16_t atVsimReset(uint8_t *ATRData, uint8_t *ATRSize, uint8_t nSimID);

OSI_EXTERN_C_END

#endif
