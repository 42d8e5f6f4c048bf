/* L2CAP (module 4) as built so far: inbound ACL fragments reassembled into
 * PDUs, and the signalling channel's echo, information and reject answers.
 * Channels over PSMs are not built yet: a Connection Request is refused
 * with "PSM not supported". */
#ifndef BT_L2CAP_H
#define BT_L2CAP_H

#include "bt_l2cap_codec.h"
#include "bt_main.h"

OSI_EXTERN_C_BEGIN

#define L2CAP_MAX_LINKS 6

void bt_l2cap_module_msg_dispatch(module_message_t *msg);
void host_l2cap_layer_ctrl(UINT8 flag);
/* One inbound ACL fragment (flags: the packet-boundary bits). Takes the
 * buffer. 0 or an error. */
int host_l2cap_sar_data_ind(UINT16 handle, hci_data_t *buf, UINT16 flags);
/* Builds one signalling command with `data_len` bytes of data and sends it
 * on the handle's signalling channel. */
int l2cap_send_signal(UINT16 handle, UINT8 code, UINT8 identifier, const UINT8 *data, UINT16 data_len);

OSI_EXTERN_C_END

#endif
