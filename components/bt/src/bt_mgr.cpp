/* The classic device manager's records and links. Every field of an event is
 * read only after the event's length was checked; events for devices without
 * a record are ignored. */
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_main.h"
#include "bt_mgr.h"
#include "bt_osi.h"
#include "mgr_internal.h"

namespace bt::mgr {

// allocConn fills the slots from the front, and records stay after their link is gone, so a stored
// key survives. A reused record keeps its address in memory, so a pointer held for long may come
// to describe another device.
bt_conn_t *gDevList[kMaxDevices];
bt_mgr_callbacks_t gCbs;
// Busy bits: connectionRequest turns new links away while any bit of 0x0D is set. Bit 0x01 is
// dropped when an inquiry is cancelled or refused, and bit 0x04 when a link goes down.
UINT8 gState;
/* Profiles that forget what they learnt of a peer when its link goes. */
void (*gLinkDownListeners[4])(bt_conn_t *);
void *gPendingSecHandle;

unsigned maxDevices()
{
    unsigned n = btu_get_bt_stack_config()->manager_config.max_device_list;
    // The setting may ask for fewer records than the array holds, never for more, so loops up to
    // maxDevices stay inside gDevList.
    return n > kMaxDevices ? kMaxDevices : n;
}

const bt_stack_config_t &config() { return *btu_get_bt_stack_config(); }

// Sets only the fields that need a starting value; the others must already be zero, which is why
// allocConn uses osi_calloc or memset first.
void initRecord(bt_conn_t *c, const UINT8 *addr)
{
    memcpy(c->dev.bdAddress, addr, 6);
    c->dev.classOfDevice = 0;
    c->dev.name_length = 0;
    c->dev.linkKeyType = 0;
    c->dev.pageScanRepetitionMode = 1;
    c->dev.pageScanPeriodMode = 2;
    c->dev.pageScanMode = 0;
    c->dev.clockOffset = 0;
    // Role 2 means this side is master of the link and 1 that it is slave, the same coding
    // roleChange writes.
    c->acl.role = 1;
    c->acl.aclState = ACL_STATE_IDLE;
    c->acl.scoState = SCO_STATE_NONE;
    // 32000 slots of 0.625 ms make 20 seconds, the HCI default.
    c->acl.aclLinkSupTimeout = 32000;
    c->acl.authMode = MGR_AUTH_NONE;
    c->acl.accessReqState = MGR_ACCESS_NONE;
    c->acl.bondingState = MGR_BOND_NONE;
    c->acl.bond_role = 0;
    c->acl.bond_type = 0;
    c->acl.deviceMode = 13;
    c->acl.sniffTimer = 0;
}

bt_conn_t *allocConn(const UINT8 *addr)
{
    // A known address gets its record back untouched, link state and key included, so one device
    // never holds two records.
    if (bt_conn_t *c = bt_stack_find_conn_by_addr(addr))
        return c;
    for (unsigned i = 0; i < maxDevices(); i++) {
        if (gDevList[i] == nullptr) {
            auto *c = static_cast<bt_conn_t *>(osi_calloc(sizeof(bt_conn_t)));
            if (c == nullptr)
                return nullptr;
            BT_LOG("[bt_stack] %s chose unused device list, bt_dev_list[%d] %#x", __func__, i,
                   unsigned(uintptr_t(c)));
            initRecord(c, addr);
            gDevList[i] = c;
            return c;
        }
    }
    /* A full list: reuse a record whose link is gone (a stored bond gives
     * way only here). */
    for (unsigned i = 0; i < maxDevices(); i++) {
        // The first pass found no empty slot below maxDevices, so c cannot be null here. The
        // lowest inactive index is taken, not the oldest record.
        bt_conn_t *c = gDevList[i];
        if (c->acl.aclState == ACL_STATE_NOT_CONNECTED || c->acl.aclState == ACL_STATE_IDLE) {
            BT_LOG("[bt_stack] %s chose inactive device list, index = %d \n", __func__, i);
            // Clears the old device's name, key, handles and flags, so that none of them is taken
            // for the new one's.
            memset(c, 0, sizeof(*c));
            initRecord(c, addr);
            return c;
        }
    }
    BT_LOG("[bt_stack] <error no resource>-%s, %d \n", __func__, __LINE__);
    return nullptr;
}

// Callers build the command inside the argument list, and C++ does not fix the order in which
// arguments are evaluated. Passing the address of cmd means the pointer is read only in here,
// after the builder has filled it in. A builder's error is returned without sending.
int send(int built, hci_data_t **cmd)
{
    if (built != 0)
        return built;
    return hci_command_transmit(HCI_TRANSPORT_CLASSIC, *cmd, nullptr);
}

UINT8 localFeature(unsigned byte)
{
    // A byte beyond the 8 of the first feature page reads as 0, that is, as a feature the
    // controller lacks.
    return byte < 8 ? hci_get_controller_info()->features[byte] : 0;
}

} // namespace bt::mgr

using namespace bt::mgr;

namespace {

void connectionRequest(const UINT8 *p, UINT16 len)
{
    // 2 bytes of header, 6 of address, 3 of device class and 1 of link type make 12.
    if (len < 12)
        return;
    const UINT8 *addr = p + 2;
    // The class comes low byte first: 04 04 24 gives 0x240404.
    const UINT32 cod = UINT32(p[8]) | UINT32(p[9]) << 8 | UINT32(p[10]) << 16;
    const UINT8 linkType = p[11];
    hci_data_t *cmd = nullptr;
    // Types 0 and 2 are SCO and eSCO audio, which run beside an existing ACL link and have their
    // own handler.
    if (linkType == 0 || linkType == 2) {
        scoConnectionRequest(addr, linkType);
        return;
    }
    /* No new link while an inquiry or an authentication runs. */
    bt_conn_t *c = linkType == 1 && (gState & 0x0D) == 0 ? allocConn(addr) : nullptr;
    // Null covers an unknown link type, a busy manager and a full list alike; all are answered
    // with 0x0D, limited resources.
    if (c == nullptr) {
        send(hci_reject_connection_request(&cmd, addr, 0x0D), &cmd);
        return;
    }
    c->acl.aclState = ACL_STATE_INCOMING;
    c->acl.bond_type = 0;
    c->dev.classOfDevice = cod;
    // Without a callback every request that got a record is accepted; with one, 0 accepts and any
    // other result refuses with 0x0F, unacceptable address.
    bool accept = gCbs.connection_request_cb == nullptr || gCbs.connection_request_cb(c) == 0;
    if (!accept) {
        c->acl.aclState = ACL_STATE_NOT_CONNECTED;
        send(hci_reject_connection_request(&cmd, addr, 0x0F), &cmd);
        return;
    }
    // 0 asks to become master while accepting, 1 to stay slave. The record says slave until a Role
    // Change event reports otherwise.
    const UINT8 role = config().manager_config.support_switch_role ? 0 : 1;
    c->acl.role = 1;
    send(hci_accept_connection_request(&cmd, addr, role), &cmd);
}

/* L2CAP waits for a link it asked for: tell it how the set-up ended. */
void confirmToL2cap(bt_conn_t *c, UINT8 status, UINT16 handle)
{
    // Null means that no L2CAP link waits, as with a link the peer opened.
    if (c->acl.l2_connect_Tid == nullptr)
        return;
    struct {
        UINT8 result;
        UINT16 handle;
        UINT8 address[6];
        void *tid;
    } m = {status, UINT16(status == 0 ? handle : 0), {}, c->acl.l2_connect_Tid};
    memcpy(m.address, c->dev.bdAddress, 6);
    // Cleared before the message goes out, so a request is answered once even though a completed
    // policy write, a refused one and a failed set-up all lead here.
    c->acl.l2_connect_Tid = nullptr;
    host_send_message(MGR_CONNECT_CFM, BT_MODULE_MGR, BT_MODULE_L2CAP, sizeof(m), &m);
}

/* The controller would not take a link's policy: the link is up all the
 * same, so an L2CAP link waiting for it is answered rather than left
 * waiting until the link goes. */
void linkPolicyRefused(UINT16 handle)
{
    bt_conn_t *c = bt_stack_find_conn_by_handle(handle);
    if (c != nullptr && c->acl.link_type == 1 && c->acl.aclState == ACL_STATE_CONNECTED)
        confirmToL2cap(c, 0, c->acl.aclHandle);
}

void connectionComplete(const UINT8 *p, UINT16 len)
{
    // Header 2, status 1, handle 2, address 6, link type 1 and encryption mode 1 make 13.
    if (len < 13)
        return;
    const UINT8 status = p[2];
    // A handle has 12 bits; the upper four of the field are not part of it and would break later
    // comparisons.
    const UINT16 handle = bt_get_le16(p + 3) & 0x0FFF;
    const UINT8 *addr = p + 5;
    const UINT8 linkType = p[11];
    // A link asked for by either side normally has its record by now, which allocConn returns;
    // otherwise one is made here.
    bt_conn_t *c = allocConn(addr);
    if (c == nullptr) {
        BT_LOG("[bt_stack] %s error : no p_conn! ", __func__);
        return;
    }
    c->acl.link_type = linkType;
    if (linkType != 1)
        return;
    if (status != 0) {
        c->acl.aclState = ACL_STATE_NOT_CONNECTED;
        confirmToL2cap(c, status, 0);
        if (gCbs.connection_complete_cb != nullptr)
            gCbs.connection_complete_cb(c, status);
        return;
    }
    // State and handle belong together: bt_stack_find_conn_by_handle matches an ACL handle only
    // while the state is connected or disconnecting, and the answers to the commands below are
    // looked up that way.
    c->acl.aclState = ACL_STATE_CONNECTED;
    c->acl.aclHandle = handle;
    c->acl.deviceMode = MGR_MODE_ACTIVE;
    // Security belongs to one link, so whatever an earlier link with this device reached is
    // forgotten.
    c->acl.authMode = MGR_AUTH_NONE;
    c->acl.encryptionMode = 0;
    c->acl.key_refused = 0;
    const auto &mc = config().manager_config;
    hci_data_t *cmd = nullptr;
    send(hci_tmlx_set_profile(&cmd, addr, 4, 1), &cmd);
    // Only the master writes the timeout. The setting is in milliseconds and the command counts
    // slots of 0.625 ms: 5000 * 8 / 5 = 8000 slots, or 5 seconds. Multiplying first avoids losing
    // the remainder.
    if (mc.linkto_support && c->acl.role == 2)
        send(hci_write_linksupervision_timeout(&cmd, handle, UINT16(mc.linkto_value * 8 / 5)), &cmd);
    send(hci_write_linkpolicy_settings(&cmd, handle, mc.support_switch_role == 1 ? 5 : 1), &cmd);
    send(hci_remote_name_request(&cmd, addr, 1, 0, 0), &cmd);
    send(hci_read_remote_version_information(&cmd, handle), &cmd);
    /* A waiting L2CAP link hears of the link once its policy is written. */
    if (gCbs.connection_complete_cb != nullptr)
        gCbs.connection_complete_cb(c, 0);
}

void disconnectionComplete(const UINT8 *p, UINT16 len)
{
    if (len < 6)
        return;
    const UINT8 status = p[2];
    const UINT16 handle = bt_get_le16(p + 3) & 0x0FFF;
    const UINT8 reason = p[5];
    // The lookup has to come before the state changes, because a record marked not connected is no
    // longer found by its ACL handle.
    bt_conn_t *c = bt_stack_find_conn_by_handle(handle);
    BT_LOG("[bt_stack] %s p_conn %#x handle %#x", __func__, unsigned(uintptr_t(c)), handle);
    if (c == nullptr)
        return;
    // Audio and ACL share one record. The handle counts as the audio link's only if it is not also
    // the handle of a live ACL link; then only the audio part is ended and the ACL fields stay as
    // they are.
    if (c->acl.scoState == SCO_STATE_UP && c->acl.scoHandle == handle &&
        !(c->acl.aclHandle == handle && c->acl.aclState != ACL_STATE_NOT_CONNECTED)) {
        scoDisconnected(c, reason, handle);
        return;
    }
    if (status == 0) {
        mgrCancelSniffTimer(c);
        c->acl.aclState = ACL_STATE_NOT_CONNECTED;
    }
    c->acl.aclDisconnectReason = reason;
    // Authentication, encryption and pending access requests end with the link; the key and the
    // other stored data in dev are kept for the next one.
    c->acl.authMode = MGR_AUTH_NONE;
    c->acl.encryptionMode = 0;
    c->acl.accessReqState = MGR_ACCESS_NONE;
    c->acl.accessProto = 0;
    // Listeners run directly, before the messages below are queued, and still find the handle and
    // reason in the record.
    for (auto *listener : gLinkDownListeners)
        if (listener != nullptr)
            listener(c);
    c->acl.role = 1;
    // Packs both values into the pointer, the handle in the low 16 bits and the reason above it:
    // handle 0x0001 with reason 0x13 gives 0x00130001. Length 0 tells the task loop not to free
    // it.
    void *datum = reinterpret_cast<void *>(uintptr_t(handle | UINT32(reason) << 16));
    host_send_message(MGR_DISCONNECT_IND, BT_MODULE_MGR, BT_MODULE_L2CAP, 0, datum);
    // The main module's copy is what lets a waiting disable go on to its power-off.
    host_send_message(MGR_DISCONNECT_IND, BT_MODULE_MGR, BT_MODULE_MAIN, 0, nullptr);
    if (gCbs.acl_disconnection_cb != nullptr)
        gCbs.acl_disconnection_cb(c, reason, handle);
    gState &= UINT8(~0x04);
    if (c->acl.bondingState != MGR_BOND_NONE) {
        // Reset before the callback, so that a new bonding requested from inside it is not wiped
        // afterwards.
        c->acl.bondingState = MGR_BOND_NONE;
        // A bonding cut short by the disconnection still counts as done if a valid link key is
        // held; otherwise the application hears 14.
        const UINT8 r = (c->dev.deviceState & MGR_DEVICE_FLAG_LINKKEY_VALID) ? 0 : 14;
        if (gCbs.bonding_complete_cb != nullptr)
            gCbs.bonding_complete_cb(c, r);
    }
}

void remoteNameComplete(const UINT8 *p, UINT16 len)
{
    // 2 bytes of header, 1 of status and 6 of address come before the name, which may itself be
    // empty.
    if (len < 9 || p[2] != 0)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 3);
    if (c == nullptr)
        return;
    const UINT16 n = UINT16(len - 9);
    const UINT8 *name = p + 9;
    // A name that fills its whole field has no terminator, so the search is bounded by the bytes
    // received and n is used when no zero is found.
    const void *end = memchr(name, 0, n);
    UINT16 l = end != nullptr ? UINT16(static_cast<const UINT8 *>(end) - name) : n;
    // Leaves room for the terminator: a name of 40 bytes keeps its first 31 and gets its zero at
    // index 31.
    if (l > 31)
        l = 31;
    memcpy(c->dev.name, name, l);
    c->dev.name[l] = 0;
    c->dev.name_length = UINT8(l);
    c->dev.deviceState |= MGR_DEVICE_FLAG_NAME_RECEIVED;
    if (gCbs.remote_name_cb != nullptr)
        gCbs.remote_name_cb(c);
}

/* The remote information chain: version, then clock offset and features;
 * the features settle the packet types and start a requested bonding. */
void remoteVersion(const UINT8 *p, UINT16 len)
{
    if (len < 10 || p[2] != 0)
        return;
    const UINT16 handle = bt_get_le16(p + 3) & 0x0FFF;
    bt_conn_t *c = bt_stack_find_conn_by_handle(handle);
    if (c == nullptr)
        return;
    c->dev.lmp_ver = p[5];
    c->dev.manufacturer_name = p[6];
    c->dev.lmp_sub_ver = bt_get_le16(p + 8);
    hci_data_t *cmd = nullptr;
    // The offset is kept in the record and handed to the controller by the next
    // bt_stack_create_acl, which helps it page the device faster.
    send(hci_read_clock_offset(&cmd, handle), &cmd);
    send(hci_read_remote_supported_features(&cmd, handle), &cmd);
}

UINT16 allowedPacketTypes()
{
    // The mask mixes two senses: bits for basic rate packets allow a type, bits for EDR packets
    // forbid one. One-slot DM1 and DH1, 0x0018, are in from the start.
    UINT16 t = 0x0018;
    // Bits 0 and 1 of feature byte 0 stand for 3-slot and 5-slot packets.
    if (localFeature(0) & 0x01)
        t |= 0x0C00;
    if (localFeature(0) & 0x02)
        t |= 0xC000;
    const bool edr2 = localFeature(3) & 0x02, edr3 = localFeature(3) & 0x04;
    // Without a rate, all its packet sizes are forbidden. A controller with 3 and 5 slots but no
    // EDR gets 0xCC18 | 0x1102 | 0x2204 = 0xFF1E; one with both rates and all sizes keeps 0xCC18.
    if (!edr2)
        t |= 0x1100 | 0x0002;
    if (!edr3)
        t |= 0x2200 | 0x0004;
    // With EDR present, its longer packets depend on two further features: 3 slots on byte 4, bit
    // 7, and 5 slots on byte 5, bit 0. Without EDR these bits were already set above.
    if (edr2 || edr3) {
        if (!(localFeature(4) & 0x80))
            t |= 0x0300;
        if (!(localFeature(5) & 0x01))
            t |= 0x3000;
    }
    return t;
}

void remoteFeatures(const UINT8 *p, UINT16 len)
{
    // Header 2, status 1, handle 2 and the 8 feature bytes make 13.
    if (len < 13 || p[2] != 0)
        return;
    const UINT16 handle = bt_get_le16(p + 3) & 0x0FFF;
    bt_conn_t *c = bt_stack_find_conn_by_handle(handle);
    if (c == nullptr)
        return;
    hci_data_t *cmd = nullptr;
    send(hci_change_connection_packet_type(&cmd, handle, allowedPacketTypes()), &cmd);
    // This is feature page 0. Its last byte, p[12], has the extended features bit on top; if both
    // sides set it, page 1 is requested with opcode 0x041C and its answer lands in
    // remoteExFeatures.
    memcpy(c->dev.lmp_features[0], p + 5, 8);
    /* The peer's host features say whether its host does simple pairing (a
     * controller that can may serve a host that does not); the security
     * gate needs to know which. */
    if ((p[12] & 0x80) && (localFeature(7) & 0x80))
        send(hci_generate_command(&cmd, 0x041C, UINT32(handle), UINT32(1)), &cmd);
    BT_LOG("[bt_stack]-%s acl.bondingState-%#x, dev.deviceState-%#x, dev.bonding-%#x", __func__,
           c->acl.bondingState, c->dev.deviceState, c->dev.bonding);
    // Authentication starts on its own either for a bonding the application asked for or for a
    // device whose key is already held.
    if ((c->acl.bondingState == MGR_BOND_REQUESTED || (c->dev.deviceState & MGR_DEVICE_FLAG_LINKKEY_VALID)) &&
        c->dev.bonding == 0) {
        c->acl.bondingState = MGR_BOND_AUTHENTICATING;
        send(hci_authentication_requested(&cmd, handle), &cmd);
    }
}

void clockOffset(const UINT8 *p, UINT16 len)
{
    if (len < 7 || p[2] != 0)
        return;
    if (bt_conn_t *c = bt_stack_find_conn_by_handle(bt_get_le16(p + 3) & 0x0FFF))
        c->dev.clockOffset = bt_get_le16(p + 5);
}

void remoteHostFeatures(const UINT8 *p, UINT16 len)
{
    // This event has no status byte: the address follows the header at once, and the features
    // start at byte 8.
    if (len < 16)
        return;
    if (bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2)) {
        memcpy(c->acl.host_features, p + 8, 8);
        // Tells features that are all zero from features that were never received.
        c->acl.host_features_known = 1;
    }
}

/* Read Remote Extended Features complete: page 1 holds the host features. */
void remoteExFeatures(const UINT8 *p, UINT16 len)
{
    // Header 2, status 1, handle 2, page number, highest page and 8 feature bytes make 15. Other
    // pages are ignored, as they would overwrite the host features with something else.
    if (len < 15 || p[2] != 0 || p[5] != 1)
        return;
    if (bt_conn_t *c = bt_stack_find_conn_by_handle(bt_get_le16(p + 3) & 0x0FFF)) {
        memcpy(c->acl.host_features, p + 7, 8);
        c->acl.host_features_known = 1;
    }
}

void roleChange(const UINT8 *p, UINT16 len)
{
    if (len < 10)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 3);
    if (c == nullptr)
        return;
    /* A failed switch names the role the link kept; the application hears
     * the controller's status either way. */
    c->acl.role = p[9] == 0 ? 2 : 1;
    if (gCbs.role_change_cb != nullptr)
        gCbs.role_change_cb(c, p[9], p[2]);
}

void modeChange(const UINT8 *p, UINT16 len)
{
    if (len < 8)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_handle(bt_get_le16(p + 3) & 0x0FFF);
    // Only ACL links have a sniff timer to manage here.
    if (c == nullptr || c->acl.link_type != 1)
        return;
    // The event names the link's current mode, so it is stored whatever the status; the sniff
    // timer is moved only after a successful change, started in active mode and cancelled in
    // sniff.
    c->acl.deviceMode = p[5];
    BT_LOG("[bt_stack]-%s device mode=%d", __func__, p[5]);
    if (p[2] == 0 && p[5] == MGR_MODE_ACTIVE)
        bt_stack_start_sniff_timer(c);
    else if (p[2] == 0 && p[5] == MGR_MODE_SNIFF)
        mgrCancelSniffTimer(c);
    if (gCbs.mode_change_cb != nullptr)
        gCbs.mode_change_cb(c, p[5]);
}

void linkTimeoutChanged(const UINT8 *p, UINT16 len)
{
    if (len < 6)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_handle(bt_get_le16(p + 2) & 0x0FFF);
    if (c != nullptr && gCbs.link_timeout_changed_cb != nullptr)
        gCbs.link_timeout_changed_cb(c, bt_get_le16(p + 4));
}

void commandComplete(const UINT8 *p, UINT16 len)
{
    if (len < 6)
        return;
    // The opcode follows the packet count at byte 2, and the command's own return values begin at
    // byte 5, where the handled commands put their status.
    const UINT16 opcode = bt_get_le16(p + 3);
    const UINT8 status = p[5];
    if (status != 0) {
        BT_LOG("[BT_DBG]-<%s:%d> opcode %#x, status %#x", __func__, __LINE__, opcode, status);
        // Commands about one link return its handle behind the status, in bytes 6 and 7, so 8
        // bytes must be there before it is read.
        if (opcode == 0x080D && len >= 8)
            linkPolicyRefused(bt_get_le16(p + 6) & 0x0FFF);
        if (opcode == 0x0C28 && len >= 8)
            flushTimeoutWritten(bt_get_le16(p + 6) & 0x0FFF, status);
        if (opcode == 0x0C37 && len >= 8)
            linkSupervisionTimeoutWritten(bt_get_le16(p + 6) & 0x0FFF, status);
        if (gCbs.function_error_cb != nullptr)
            gCbs.function_error_cb(opcode, status);
        return;
    }
    switch (opcode) {
    case 0x080D: /* Write Link Policy Settings: the link is ready for L2CAP;
                  * an idle link goes to sniff */
        if (len >= 8) {
            bt_conn_t *c = bt_stack_find_conn_by_handle(bt_get_le16(p + 6) & 0x0FFF);
            if (c != nullptr && c->acl.link_type == 1 && c->acl.aclState == ACL_STATE_CONNECTED)
                confirmToL2cap(c, 0, c->acl.aclHandle);
            // A link still busy with bonding is not armed for sniff.
            if (c != nullptr && c->acl.bondingState == MGR_BOND_NONE)
                mgrArmPeriodicSniff(c, 300);
        }
        break;
    case 0x0C28: /* Write Automatic Flush Timeout */
        if (len >= 8)
            flushTimeoutWritten(bt_get_le16(p + 6) & 0x0FFF, 0);
        break;
    case 0x0C37: /* Write Link Supervision Timeout */
        if (len >= 8)
            linkSupervisionTimeoutWritten(bt_get_le16(p + 6) & 0x0FFF, 0);
        break;
    case 0x0402: /* Inquiry Cancel */
        gState &= UINT8(~0x01);
        if (gCbs.inquiry_complete_cb != nullptr)
            gCbs.inquiry_complete_cb(0);
        break;
    case 0x0404: /* Exit Periodic Inquiry Mode: a period under way ends
                  * without an Inquiry Complete */
        if (gState & 0x01) {
            // The bit is tested first, so leaving periodic mode between two inquiries does not
            // report a completion to the application.
            gState &= UINT8(~0x01);
            if (gCbs.inquiry_complete_cb != nullptr)
                gCbs.inquiry_complete_cb(0);
        }
        break;
    case 0x0C1A: { /* Write Scan Enable: the access codes to answer */
        const UINT8 modes = bt_stack_connectable_mode();
        // The value doubles as the number of codes written: 1 writes only the general inquiry code
        // 0x9E8B33, 2 adds the limited one, 0x9E8B00.
        if (modes == 1 || modes == 2) {
            static const UINT32 kLaps[2] = {0x9E8B33, 0x9E8B00};
            hci_data_t *cmd = nullptr;
            send(hci_write_currentiaclap(&cmd, modes, kLaps), &cmd);
        }
        break;
    }
    default: break;
    }
}

void commandStatus(const UINT8 *p, UINT16 len)
{
    /* A Create Connection the controller refused: the waiting L2CAP link
     * hears it, the record's link is down. */
    if (len < 6 || p[2] == 0)
        return;
    // Command Status puts its status before the packet count, so the opcode starts at byte 4, not
    // at byte 3 as in Command Complete.
    const UINT16 opcode = bt_get_le16(p + 4);
    if (opcode == 0x0405) {
        // The event names no address, so every record still connecting is taken as refused. The
        // state changes before L2CAP is told.
        for (bt_conn_t *c : gDevList) {
            if (c != nullptr && c->acl.aclState == ACL_STATE_CONNECTING) {
                c->acl.aclState = ACL_STATE_NOT_CONNECTED;
                confirmToL2cap(c, p[2], 0);
            }
        }
    } else if (opcode == 0x0401) {
        // 0x0401 is Inquiry: it never began, so its busy bit must go or incoming links would keep
        // being refused.
        gState &= UINT8(~0x01);
    } else if (opcode == 0x080D) {
        /* A policy write refused without naming its link: every link that
         * is up and still waited for is answered. */
        for (bt_conn_t *c : gDevList)
            if (c != nullptr && c->acl.aclState == ACL_STATE_CONNECTED)
                linkPolicyRefused(c->acl.aclHandle);
    } else if (opcode == 0x0413 || opcode == 0x0C53) {
        // 0x0413 switches a link's encryption and 0x0C53 refreshes its key; neither refusal names
        // the link.
        encryptionCommandRefused(p[2]);
    } else if (opcode == 0x0803 || opcode == 0x0804) {
        /* A mode change the controller refused: the link stays as it was,
         * and a later idle time may ask again. */
        for (bt_conn_t *c : gDevList) {
            if (c == nullptr)
                continue;
            // Only records in the matching asked state are set back; a link that is not waiting
            // for a mode change keeps its mode.
            if (opcode == 0x0803 && c->acl.deviceMode == MGR_MODE_SNIFF_ASKED)
                c->acl.deviceMode = MGR_MODE_ACTIVE;
            else if (opcode == 0x0804 && c->acl.deviceMode == MGR_MODE_EXIT_ASKED)
                c->acl.deviceMode = MGR_MODE_SNIFF;
        }
    }
    if (gCbs.function_error_cb != nullptr)
        gCbs.function_error_cb(opcode, p[2]);
}

} // namespace

extern "C" int bt_mgr_add_link_down_listener(void (*listener)(bt_conn_t *p_conn))
{
    // Slots fill from the front and are never emptied here, so the first null one ends the search.
    // Adding the same listener again succeeds without a second entry; a fifth different one gets
    // BT_NORESOURCES.
    for (auto &slot : gLinkDownListeners) {
        if (slot == listener)
            return 0;
        if (slot == nullptr) {
            slot = listener;
            return 0;
        }
    }
    return BT_NORESOURCES;
}

extern "C" void bt_mgr_set_callbacks(const bt_mgr_callbacks_t *cbs)
{
    if (cbs != nullptr)
        gCbs = *cbs;
    else
        memset(&gCbs, 0, sizeof(gCbs));
}

extern "C" void bt_mgr_init(void)
{
    // Ends the life of every record, so a bt_conn_t pointer taken earlier must not be used after
    // this. The listeners and callbacks are not cleared by this loop or the resets below it.
    for (bt_conn_t *&c : gDevList) {
        osi_free(c);
        c = nullptr;
    }
    gState = 0;
    gPendingSecHandle = nullptr;
    bt_mgr_security_init();
}

extern "C" bt_conn_t **bt_stack_get_dev_list(void) { return gDevList; }

extern "C" bt_conn_t *bt_stack_conn_alloc(const UINT8 *bdaddr) { return bdaddr != nullptr ? allocConn(bdaddr) : nullptr; }

extern "C" bt_conn_t *bt_stack_find_conn_by_addr(const UINT8 *addr)
{
    // Finds records in any state, including bonded devices without a link; a caller that needs a
    // live link must look at aclState itself.
    for (bt_conn_t *c : gDevList) {
        if (c != nullptr && memcmp(c->dev.bdAddress, addr, 6) == 0)
            return c;
    }
    return nullptr;
}

extern "C" bt_conn_t *bt_stack_find_conn_by_handle(UINT16 handle)
{
    for (bt_conn_t *c : gDevList) {
        if (c == nullptr)
            continue;
        // A record keeps its old handle after the link is gone, and the controller may give that
        // number to another link. The state test keeps such a stale record from matching.
        if ((c->acl.aclState == ACL_STATE_CONNECTED || c->acl.aclState == ACL_STATE_DISCONNECTING) &&
            c->acl.aclHandle == handle)
            return c;
        if (c->acl.scoState == SCO_STATE_UP && c->acl.scoHandle == handle)
            return c;
    }
    return nullptr;
}

extern "C" void bt_stack_load_storage(void)
{
    bt_stack_storage_t *db = DB_GetStorage();
    if (db == nullptr) {
        BT_LOG("[bt_stack]-%s load storage error", __func__);
        return;
    }
    static const UINT8 kNone[6] = {};
    for (const bt_stack_device_info_t &stored : db->bt_dev) {
        // An all-zero address marks an empty storage entry. A device that already has a record is
        // passed over, so loading does not overwrite live data.
        if (memcmp(stored.bdAddress, kNone, 6) == 0 || bt_stack_find_conn_by_addr(stored.bdAddress) != nullptr)
            continue;
        bt_conn_t *c = allocConn(stored.bdAddress);
        if (c == nullptr) {
            BT_LOG("[bt_stack]-%s:assert!!!", __func__);
            continue;
        }
        // Replaces the whole device part, key included. With the state set to not connected, the
        // record also becomes one that allocConn may reuse once the list is full.
        c->dev = stored;
        c->acl.aclState = ACL_STATE_NOT_CONNECTED;
        c->acl.scoState = SCO_STATE_NONE;
        BT_LOG("[bt_stack]-%s bt_dev_list.addr %#x|%#x|%#x", __func__, stored.bdAddress[2], stored.bdAddress[1],
               stored.bdAddress[0]);
    }
}

extern "C" void bt_mgr_handle_event(const hci_data_t *event)
{
    if (event == nullptr || event->len < 2)
        return;
    const UINT8 *p = event->data;
    /* The parameter length the controller claims, bounded by what came. */
    UINT16 len = UINT16(p[1] + 2);
    // The length byte does not count the 2-byte header, so the total can reach 257 and needs 16
    // bits. A claim of 10 gives 12; if only 8 bytes arrived, handlers see 8.
    if (len > event->len)
        len = event->len;
    // Handlers get the event with its header, so their offsets count from the event code:
    // parameters start at byte 2, and their length tests include those two bytes.
    switch (p[0]) {
    case 0x01: inquiryComplete(p, len); break;
    // Plain results, results with RSSI and extended results share one handler.
    case 0x02:
    case 0x22:
    case 0x2F: inquiryResult(p, len); break;
    case 0x03: connectionComplete(p, len); break;
    case 0x04: connectionRequest(p, len); break;
    case 0x05: disconnectionComplete(p, len); break;
    case 0x06: authenticationComplete(p, len); break;
    case 0x07: remoteNameComplete(p, len); break;
    case 0x08: encryptionChange(p, len); break;
    case 0x0B: remoteFeatures(p, len); break;
    case 0x0C: remoteVersion(p, len); break;
    case 0x0E: commandComplete(p, len); break;
    case 0x0F: commandStatus(p, len); break;
    case 0x12: roleChange(p, len); break;
    case 0x14: modeChange(p, len); break;
    case 0x16: pinCodeRequest(p, len); break;
    case 0x17: linkKeyRequest(p, len); break;
    case 0x18: linkKeyNotification(p, len); break;
    case 0x1C: clockOffset(p, len); break;
    case 0x23: remoteExFeatures(p, len); break;
    case 0x2C: scoConnectionComplete(p, len); break;
    case 0x30: encryptionKeyRefreshComplete(p, len); break;
    case 0x31: ioCapabilityRequest(p, len); break;
    case 0x32: ioCapabilityResponse(p, len); break;
    case 0x33: userConfirmationRequest(p, len); break;
    case 0x34: userPasskeyRequest(p, len); break;
    case 0x35: remoteOobDataRequest(p, len); break;
    case 0x36: simplePairingComplete(p, len); break;
    case 0x38: linkTimeoutChanged(p, len); break;
    case 0x3D: remoteHostFeatures(p, len); break;
    default: break;
    }
}

extern "C" int bt_stack_create_acl(const UINT8 *bdaddr, void *l2cap_link)
{
    bt_conn_t *c = allocConn(bdaddr);
    if (c == nullptr)
        return 11;
    // The result tells the caller what to expect: 3 for a connection under way that
    // MGR_CONNECT_CFM will answer, 0 for a link already up, 13 for one in transition and 11 for no
    // usable record.
    switch (c->acl.aclState) {
    case ACL_STATE_IDLE:
    case ACL_STATE_NOT_CONNECTED: {
        // Set before the command goes out, because commandStatus finds a refused connection by
        // this very state.
        c->acl.aclState = ACL_STATE_CONNECTING;
        hci_data_t *cmd = nullptr;
        int r = send(hci_create_connection(&cmd, bdaddr, 0xCC18, c->dev.pageScanRepetitionMode, c->dev.pageScanMode,
                                           c->dev.clockOffset, config().manager_config.support_switch_role),
                     &cmd);
        // BT_PENDING is not a failure; any other nonzero result puts the state back so that a
        // later call can try again.
        if (r != 0 && r != BT_PENDING) {
            c->acl.aclState = ACL_STATE_NOT_CONNECTED;
            return r;
        }
        c->acl.role = 2;
        c->acl.bond_type = 1;
        // Handed back as tid in the confirmation. It is stored only on this path, so a caller that
        // got 0 receives no later message for the request.
        c->acl.l2_connect_Tid = l2cap_link;
        return 3;
    }
    case ACL_STATE_CONNECTED: return 0;
    case ACL_STATE_CONNECTING:
    case ACL_STATE_DISCONNECTING: return 13;
    default: return 11;
    }
}

extern "C" int bt_stack_disconnect(UINT16 handle, UINT8 reason)
{
    bt_conn_t *c = bt_stack_find_conn_by_handle(handle);
    if (c == nullptr)
        return BT_INVALIDPARAM;
    // The disconnecting state still matches in the search by handle, so the Disconnection Complete
    // event finds this record.
    c->acl.aclState = ACL_STATE_DISCONNECTING;
    hci_data_t *cmd = nullptr;
    if (hci_disconnect(&cmd, handle, reason) != 0)
        return BT_NORESOURCES;
    hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, nullptr);
    return BT_SUCCESS;
}

extern "C" int bt_stack_write_scan_enable(UINT8 scan)
{
    // The modes are noted before the command is sent; when it completes, commandComplete reads
    // bt_stack_connectable_mode to choose the access codes.
    bt_stack_set_scan_modes(scan);
    hci_data_t *cmd = nullptr;
    int r = hci_write_scan_enable(&cmd, scan);
    if (r != 0)
        return r;
    hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, nullptr);
    return BT_SUCCESS;
}
