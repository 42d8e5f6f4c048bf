/* What the AVDTP signalling and the A2DP layer share inside the component:
 * the module-wide tables (taken from the heap at layer start) and the
 * callback helpers. */
#ifndef BT_A2DP_INTERNAL_H
#define BT_A2DP_INTERNAL_H

#include "bt_a2dp.h"

namespace a2dp {

/* The stream end points of the layer and of the peer being configured. */
struct Tables {
    avdtp_sep_t sep_list[AVDTP_MAX_LOCAL_SEPS];
    UINT8 sep_count;
    avdtp_sep_t peer_sep_list[AVDTP_MAX_PEER_SEPS];
    UINT8 peer_sep_count;
    UINT8 peer_sep_get_index;
};

/* NULL while the layer is stopped. */
Tables *tables();
UINT16 mediaMtu();
UINT16 signalMtu();

/* The record whose signalling state is `p_avdtp`. */
bt_a2dp_t *recordOf(const bt_avdtp_t *p_avdtp);
/* Connects the media channel to the record's peer. */
int connectMedia(bt_a2dp_t *r);

/* One single signalling packet received on the record's signalling
 * channel (the buffer stays the caller's). */
void handleSignal(bt_a2dp_t *r, const UINT8 *data, UINT16 len);
/* One media packet received on the record's media channel. */
void handleMedia(bt_a2dp_t *r, UINT8 *data, UINT16 len);

void reportError(bt_conn_t *c, UINT8 code);

} // namespace a2dp

#endif
