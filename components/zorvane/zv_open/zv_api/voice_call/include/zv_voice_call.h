/* The open API's voice-call family. It drives the modem's call control
 * directly and keeps the AT side's call state (ats_cc.h, ats_cfw.h) in step,
 * so that AT commands and applications see one call state; its indications
 * come from the AT side's call-event handlers through the one registered
 * handler. zv_voice_call_end, zv_voice_call_start_dtmf and zv_voice_call_fw
 * block their caller and must not be called on "ZUTIHandle". */
#ifndef ZV_VOICE_CALL_H
#define ZV_VOICE_CALL_H

#include <stdint.h>

#include "ats_cc.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_VC_SUCCESS = 0,
    ZV_VC_ERROR = (int)0x8A000001,
    ZV_VC_NOT_INIT_ERR = (int)0x8A000002,
    ZV_VC_PARA_ERR = (int)0x8A000003,
    ZV_VC_NO_MEMORY_ERR = (int)0x8A000004,
    ZV_VC_NO_CALL_ERR = (int)0x8A000005,
    ZV_VC_SEM_CREATE_ERR = (int)0x8A000006,
    ZV_VC_SEM_TIMEOUT_ERR = (int)0x8A000007,
} zv_vc_errcode_e;

typedef enum {
    ZV_VC_INIT_OK_IND = (int)0x8A000001,
    ZV_VC_RING_IND = (int)AT_CC_VC_RING_IND,
    ZV_VC_CONNECT_IND = (int)AT_CC_VC_CONNECT_IND,
    ZV_VC_NOCARRIER_IND = (int)AT_CC_VC_NOCARRIER_IND,
    ZV_VC_ERROR_IND = (int)0x8A000005,
    ZV_VC_CCWA_IND = (int)AT_CC_VC_CCWA_IND,
    ZV_VC_DIAL_IND = (int)AT_CC_VC_DIAL_IND,
    ZV_VC_ALERT_IND = (int)AT_CC_VC_ALERT_IND,
    ZV_VC_HOLD_IND = (int)AT_CC_VC_HOLD_IND,
    ZV_VC_DISCONNECT_IND = (int)AT_CC_VC_DISCONNECT_IND,
    ZV_VC_AUDIO_IND = (int)AT_CC_VC_AUDIO_IND,
} zv_vc_event_id_e;

/* Dials `dial_num` (at most 41 characters; a leading '+' or "00" makes it
 * international). */
int zv_voice_call_start(uint8_t nSim, char *dial_num);
int zv_voice_call_answer(uint8_t nSim);
/* Ends the calls; waits up to 90 s for the modem's answer. */
int zv_voice_call_end(uint8_t nSim);
/* Plays `dtmf` in the call: `duration` 1..10 in tenths of a second, 500..1000
 * in ms, else the +VTD setting. Blocks for the playback. */
int zv_voice_call_start_dtmf(uint8_t nSim, char *dtmf, uint16_t duration);
/* Call forwarding as +CCFC: `reason` 0..5, `fwmode` 0 disable, 1 enable,
 * 2 query (the forwarded-to number, or "NULL", is written into phone_num,
 * which holds at least 44 bytes), 3 register, 4 erase. */
int zv_voice_call_fw(uint8_t nSim, int reason, int fwmode, char *phone_num);
/* Answers incoming calls after `times` rings (0 never); not saved. */
int zv_voice_auto_answer(uint8_t nSim, uint8_t times);
void zv_voice_call_callback_register(zv_vc_event_handler_t cb);
/* Makes the calls of SIM nSim those of the Bluetooth hands-free gateway: a
 * connected hands-free unit sees them and the network's indicators, and
 * answers, dials and hangs up through this family. The module's
 * Bluetooth must take the gateway role (bt_set_role(1)) before it starts.
 * ZV_VC_NO_MEMORY_ERR or ZV_VC_ERROR when it cannot be set up. */
int zv_voice_call_bt_gateway_start(uint8_t nSim);

OSI_EXTERN_C_END

#endif
