/* The audio gateway of the module's own calls: with the module in the
 * gateway role, a hands-free unit connected to it sees the modem's calls
 * and indicators and controls them.
 *
 * The telephony layer stays above: it registers the call operations the
 * gateway asks for (dial, answer, hang up) and reports what the network
 * does with the calls and the indicators through the bt_hfp_gw_* reports.
 * The reports may come from any task; they are applied on the Bluetooth
 * Task in the order they were made. The operations are called on the
 * Bluetooth Task and must not wait for the network: they answer whether
 * the request was taken (0) or refused, and the outcome comes back as a
 * report. */
#ifndef BT_HFP_GATEWAY_H
#define BT_HFP_GATEWAY_H

#include "bt_hfp.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    int (*dial)(const char *number); /* digits, '*', '#' and a leading '+'; at most 19 characters */
    int (*answer)(void);             /* the incoming call */
    int (*hang_up)(void);            /* the active call, or the one being set up or rung */
    void (*volume)(UINT8 kind, UINT8 level); /* the unit's gain (bthfp_volume_type_t, 0..15); may be NULL */
} bt_hfp_gw_call_ops_t;

/* Takes the gateway role (from the next start of the profile layer),
 * registers the gateway's profile callbacks and keeps a copy of `ops`.
 * BT_INVALIDPARAM without dial, answer and hang_up; BT_NORESOURCES when
 * its state cannot be allocated. A second start replaces the operations. */
int bt_hfp_gw_start(const bt_hfp_gw_call_ops_t *ops);
/* Forgets the operations and the calls; the unit's link stays. */
void bt_hfp_gw_stop(void);

/* The network's side, as the telephony layer learns it. `number` may be
 * NULL or empty (no caller id); `type` is the number type (129, 145). */
void bt_hfp_gw_call_incoming(const char *number, UINT8 type);
void bt_hfp_gw_call_outgoing(const char *number, UINT8 type); /* being dialled */
void bt_hfp_gw_call_alerting(void);                           /* the far end rings */
void bt_hfp_gw_call_active(void);                             /* answered, either side */
void bt_hfp_gw_call_ended(void);                              /* released or refused */
/* SERVICE_IND 0..1, BATTCHG_IND 0..5, SIGNAL_IND 0..5, ROAM_IND 0..1;
 * other indicators and values out of range are ignored. */
void bt_hfp_gw_indicator(hfp_cind_t indicator, UINT8 value);

/* The gateway's messages to the profile's module (applied on the
 * Bluetooth Task by the profile's dispatch). */
#define HFP_GW_MSG_FIRST 0x3180
#define HFP_GW_MSG_LAST 0x3186
void bt_hfp_gw_module_msg(module_message_t *msg);

OSI_EXTERN_C_END

#endif
