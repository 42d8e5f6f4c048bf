/* The SIM toolkit on the AT event thread "ZUTIHandle": the modem reports each
 * proactive command of the card (EV_CFW_SAT_CMDTYPE_IND); the module performs
 * what it can and answers with the terminal response (CFW_SatResponse),
 * which also carries its envelopes to the card (timer expiration, event
 * download). The bearer-independent protocol gives the card one data
 * channel (id 1) over a packet-data context and a TCP or UDP socket. */
#ifndef ATS_SAT_H
#define ATS_SAT_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_api.h"

OSI_EXTERN_C_BEGIN

/* General results of terminal responses (ETSI TS 102 223). */
#define SAT_RESULT_OK 0x00
#define SAT_RESULT_REFRESH_FILES_READ 0x03
#define SAT_RESULT_LIMITED_SERVICE 0x06
#define SAT_RESULT_MODIFIED 0x07
#define SAT_RESULT_ME_UNABLE 0x20
#define SAT_RESULT_NETWORK_UNABLE 0x21
#define SAT_RESULT_TIMER_CONTRADICTION 0x24
#define SAT_RESULT_BEYOND_CAPABILITIES 0x30
#define SAT_RESULT_NOT_UNDERSTOOD 0x32
#define SAT_RESULT_SMS_RP_ERROR 0x35
#define SAT_RESULT_BIP_ERROR 0x3A

/* Envelope tags carried by CFW_SatResponse. */
#define SAT_ENVELOPE_EVENT_DOWNLOAD 0xD6
#define SAT_ENVELOPE_TIMER_EXPIRATION 0xD7

/* The handler of EV_CFW_SAT_CMDTYPE_IND (registered at the modem's power-on). */
void _onEV_CFW_SAT_CMDTYPE_IND(const osiEvent_t *event);

/* The card of `sim` left or starts anew (no SIM, a dropped or restarted
 * card): what waited to answer its commands is dropped, nothing stale
 * reaches the new session. On the AT event thread. */
void atSatCardRestarted(uint8_t sim);
/* The toolkit timers 1..8 of a SIM: true when timer `id` has a start time
 * (started and not yet accepted expired, deactivated or reset). */
bool atSatTimerStarted(uint8_t sim, uint8_t id);

/* The terminal response of a command the module leaves to a person (the
 * open API's toolkit answers through it); false when it could not be sent. */
bool atSatTerminalResponse(uint8_t sim, uint8_t cmd, uint8_t result, uint8_t item, const uint8_t *data,
                           uint8_t len);

/* ---- the bearer-independent protocol client ---- */

/* Releases every resource of the channel and returns it to its idle state. */
void at_bip_reset(void);
/* A packet-data context of `nSimId` was taken down by the network: true
 * when it carried the channel, which then reports the link loss. */
bool at_bip_channel_status_event(uint8_t cid, uint8_t nSimId);
/* The proactive commands of the channel (OPEN 0x40, CLOSE 0x41, RECEIVE 0x42,
 * SEND 0x43, GET CHANNEL STATUS 0x44) for the toolkit handler. */
void atBipCommand(uint8_t cmd, uint8_t qualifier, uint8_t sim);
/* REFRESH: the channel's socket is closed and its context released. */
void atBipCloseForRefresh(uint8_t sim);
/* The channel's state for diagnostics: its bip_status (0 idle .. 4 connected). */
uint8_t atBipStatus(void);

OSI_EXTERN_C_END

#endif
