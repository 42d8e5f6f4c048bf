/* SCO links: the peer's synchronous connection request, this side's set-up,
 * completion and tear-down, and the link policy around them (no sniff and
 * no role switch while audio runs). */
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_hfp_if.h"
#include "bt_osi.h"
#include "mgr_internal.h"

using namespace bt::mgr;

namespace {

// A request from the peer and one from this side meet in the same completion handler, which
// records the handle and receive length and marks the link's audio as up; the disconnection
// handler clears that again. Both then tell the upper layer. The link record's scoState is the
// shared state: it gates new requests and tear-down, and sending a command here never changes it,
// only the controller's later report does.
bool scoUp()
{
    for (bt_conn_t *c : gDevList) {
        if (c != nullptr && c->acl.scoState == SCO_STATE_UP)
            return true;
    }
    return false;
}

/* The configured packet types, with the EDR "not allowed" bits flipped when
 * the controller has EDR eSCO. */
UINT16 scoPacketTypes()
{
    const auto &mc = config().manager_config;
    // Air coding 3 is transparent data, which gets 56 (0x38: EV3, EV4 and EV5) whatever
    // sco_packets says.
    UINT16 types = (mc.voice_setting & 3) == 3 ? 56 : mc.sco_packets;
    if (localFeature(5) & 0x20)
        types ^= 0x3C0;
    return types;
}

// Bits 3 to 9 are the eSCO types: a configured 0x0007 (HV packets only) gives 0, no
// retransmission.
UINT8 retransmissionEffort() { return (config().manager_config.sco_packets & 0x3F8) ? 1 : 0; }

void linkPolicy(bt_conn_t *c, UINT16 settings)
{
    hci_data_t *cmd = nullptr;
    send(hci_write_linkpolicy_settings(&cmd, c->acl.aclHandle, settings), &cmd);
}

} // namespace

void scoConnectionRequest(const UINT8 *addr, UINT8)
{
    hci_data_t *cmd = nullptr;
    bt_conn_t *c = bt_stack_find_conn_by_addr(addr);
    /* Audio only over a link this side has, one at a time. */
    if (c == nullptr || c->acl.aclState != ACL_STATE_CONNECTED || scoUp()) {
        // Reject Synchronous Connection Request with "limited resources"; an unknown peer gets
        // this answer too.
        send(hci_generate_command(&cmd, 0x042A, addr, UINT32(0x0D)), &cmd);
        return;
    }
    // 8000 bytes per second each way is 64 kbit/s; 20 is the latency limit in milliseconds.
    send(hci_accept_synchronous_connection_request(&cmd, addr, 8000, 8000, 20, config().manager_config.voice_setting,
                                                   retransmissionEffort(), scoPacketTypes()),
         &cmd);
}

void scoConnectionComplete(const UINT8 *p, UINT16 len)
{
    // Two header bytes plus 17 parameter bytes.
    if (len < 19)
        return;
    const UINT8 status = p[2];
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 5);
    if (c == nullptr)
        return;
    if (status == 0) {
        c->acl.scoState = SCO_STATE_UP;
        // A connection handle has 12 bits; the upper four are masked off.
        c->acl.scoHandle = bt_get_le16(p + 3) & 0x0FFF;
        c->acl.sco_rx_length = bt_get_le16(p + 14);
        linkPolicy(c, 0);
    }
    bt_stack_sco_connection_complete_cb(c, status);
}

void scoDisconnected(bt_conn_t *c, UINT8 reason, UINT16 handle)
{
    c->acl.scoState = SCO_STATE_NONE;
    c->acl.scoHandle = 0;
    // Policy bit 0 allows role switch and bit 2 sniff, so 5 allows both and 4 sniff alone.
    linkPolicy(c, config().manager_config.support_switch_role ? 5 : 4);
    bt_stack_sco_disconnection_cb(c, reason, handle);
}

extern "C" int bt_stack_create_sco_connection(bt_conn_t *p_conn)
{
    if (p_conn == nullptr || p_conn->acl.aclState != ACL_STATE_CONNECTED)
        return BT_INVALIDPARAM;
    if (p_conn->acl.scoState != SCO_STATE_NONE)
        return BT_DONE;
    hci_data_t *cmd = nullptr;
    send(hci_setup_synchronous_connection(&cmd, p_conn->acl.aclHandle, 8000, 8000, 20,
                                          config().manager_config.voice_setting, retransmissionEffort(),
                                          scoPacketTypes()),
         &cmd);
    return BT_SUCCESS;
}

extern "C" int bt_stack_disconnection_sco(bt_conn_t *p_conn, UINT8 reason)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    if (p_conn->acl.scoState != SCO_STATE_UP)
        return BT_SUCCESS;
    hci_data_t *cmd = nullptr;
    return send(hci_disconnect(&cmd, p_conn->acl.scoHandle, reason), &cmd);
}
