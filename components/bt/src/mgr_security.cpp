/* Pairing, bonding and the security gate L2CAP asks before a channel opens.
 *
 * Key types are judged by what they protect against, not by their number:
 * 5 and 8 are authenticated (MITM-protected) keys, 4 and 7 unauthenticated
 * ones; 7 is numerically above 5 but is no substitute for it. A service that
 * needs an authenticated key is never granted on a weaker one, whether the
 * link is already encrypted or not, and a Just Works confirmation is refused
 * while such a request waits (it could only produce a weaker key). */
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_osi.h"
#include "mgr_internal.h"

using namespace bt::mgr;

namespace {

struct SecEntry {
    UINT8 securityLevel;
    UINT8 protocolId; /* 0: free */
    UINT16 channelId;
};
/* One entry per service that registered its level. The stack's own layers
 * take up to five at start (SDP, the RFCOMM multiplexer, AVDTP, AVCTP and the
 * hands-free server channel), and the serial ports, OBEX services and the
 * application's own channels come on top: a full table would leave a service
 * at the default level (an authenticated key), which a module without display
 * or keys can never get. */
constexpr size_t kSecDbEntries = 16;
SecEntry gSecDb[kSecDbEntries];
/* 1 (without bit 1): no security at all; this stack starts in the
 * service-level mode (0). */
UINT8 gSecurityMode = 0;
/* The level of a service without an entry: security mode 4's level for
 * general services, an encrypted link with at least an unauthenticated
 * simple-pairing key (a legacy peer authenticates). An authenticated key
 * cannot come from a pairing with a device that has no input or output, as
 * this module is by default, so a service that needs one says so itself. */
constexpr UINT8 kDefaultLevel = 2;

bool keyMeets(UINT8 have, UINT8 want)
{
    if (want == 0)
        return true;
    if (want == 5)
        return bt_stack_key_is_authenticated(have);
    /* An unauthenticated key (or better) from secure simple pairing. */
    return have == 4 || have == 5 || have == 7 || have == 8;
}

bool sspUsable(const bt_conn_t *c)
{
    /* The peer's host support bit counts once its host features came. */
    static const UINT8 kNone[8] = {};
    const bool hostKnown = c->acl.host_features_known != 0 || memcmp(c->acl.host_features, kNone, 8) != 0;
    return (!hostKnown || (c->acl.host_features[0] & 0x01) != 0) && (c->dev.lmp_features[0][6] & 0x08) != 0 &&
           (localFeature(6) & 0x08) != 0;
}

bt_conn_t *byHandleArg(const UINT8 *p) { return bt_stack_find_conn_by_handle(bt_get_le16(p) & 0x0FFF); }

void completeAccess(bt_conn_t *c, int status)
{
    if (c->acl.accessReqState == MGR_ACCESS_NONE)
        return;
    mgr_access_cnf_t m = {UINT32(uintptr_t(c->acl.access_Tid)), c->acl.accessDirect, status};
    const UINT8 to = c->acl.accessProto == 1 ? BT_MODULE_L2CAP : c->acl.accessProto == 2 ? 8 : BT_MODULE_ADP;
    c->acl.accessReqState = MGR_ACCESS_NONE;
    host_send_message(MGR_ACCESS_CNF, BT_MODULE_MGR, to, sizeof(m), &m);
}

void bondingComplete(bt_conn_t *c, UINT8 status)
{
    if (status == 0)
        c->dev.bonding = 1;
    if (gCbs.bonding_complete_cb != nullptr)
        gCbs.bonding_complete_cb(c, status);
}

/* The encryption step: 0 granted, 3 pending, or a builder's status. */
int encryptionStep(bt_conn_t *c, bool refresh)
{
    hci_data_t *cmd = nullptr;
    int built;
    if (c->acl.encryptionMode != 0) {
        if (!refresh || !sspUsable(c))
            return BT_SUCCESS;
        built = hci_refresh_encryptionkey(&cmd, c->acl.aclHandle);
    } else {
        built = hci_set_connection_encryption(&cmd, c->acl.aclHandle, 1);
    }
    if (built != 0)
        return built;
    if (hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, nullptr) == 0)
        c->acl.accessReqState = MGR_ACCESS_ENC_PENDING;
    return BT_PENDING;
}

/* Authentication, after the stored key was dropped from the controller. */
int authenticate(bt_conn_t *c)
{
    hci_data_t *cmd = nullptr;
    int r = send(hci_delete_stored_link_key(&cmd, c->dev.bdAddress, 0), &cmd);
    if (r != 0 && r != BT_PENDING)
        return r;
    r = send(hci_authentication_requested(&cmd, c->acl.aclHandle), &cmd);
    if (r != 0 && r != BT_PENDING)
        return r;
    gPendingSecHandle = c->acl.access_Tid;
    gState |= 0x04;
    c->acl.accessReqState = MGR_ACCESS_AUTH_PENDING;
    return BT_PENDING;
}

int processAccessRequest(UINT8 direction, UINT8 protocolId, const SecEntry *entry, const UINT8 *address,
                         void *cbHandle)
{
    if ((gSecurityMode & ~0x02) == 1)
        return BT_SUCCESS;
    bt_conn_t *c = bt_stack_find_conn_by_addr(address);
    if (c == nullptr)
        return BT_NORESOURCES;
    if (c->acl.aclState != ACL_STATE_CONNECTED)
        return 10;
    const UINT8 level = entry != nullptr ? entry->securityLevel : kDefaultLevel;
    if (c->acl.accessReqState != MGR_ACCESS_NONE && level != 0)
        return 13;
    c->acl.accessLevel = level;
    UINT8 want = 0;
    if (level == 0)
        return BT_SUCCESS;
    if (level == 255)
        return BT_DISALLOWED;
    if (level == 3)
        want = 5;
    else if (level == 1 || level == 2)
        want = 4;
    const bool ssp = sspUsable(c);
    if (!ssp && level <= 1)
        return BT_SUCCESS;
    if (!ssp)
        want = 0; /* legacy pairing: authentication is what can be had */
    /* A link already encrypted with a key that is strong enough is granted
     * as it is: the side that answered the peer's pairing hears no
     * Authentication Complete, and authenticating again would only repeat
     * what the link has. */
    const bool keyGood = keyMeets(c->dev.linkKeyType, want) && (want != 0 || c->dev.bonding != 0);
    if (c->acl.encryptionMode != 0 && keyGood)
        return BT_SUCCESS;
    c->acl.accessProto = protocolId;
    c->acl.access_Tid = cbHandle;
    c->acl.accessDirect = direction;
    if (c->acl.authMode != MGR_AUTH_DONE || !keyMeets(c->dev.linkKeyType, want)) {
        c->acl.security_want_keytype = want;
        if (ssp && want != 0) {
            c->dev.deviceState &= UINT16(~MGR_DEVICE_FLAG_LINKKEY_VALID);
        }
        return authenticate(c);
    }
    return encryptionStep(c, false);
}

} // namespace

BOOL bt_stack_key_is_authenticated(UINT8 key_type) { return key_type == 5 || key_type == 8; }

void bt_mgr_security_init() { memset(gSecDb, 0, sizeof(gSecDb)); }

extern "C" int bt_stack_register_service_securitylevel(UINT8 protocolId, UINT16 channelId, UINT8 securityLevel)
{
    SecEntry *freeEntry = nullptr;
    for (SecEntry &e : gSecDb) {
        if (e.protocolId == protocolId && e.channelId == channelId) {
            e.securityLevel = securityLevel;
            return BT_SUCCESS;
        }
        if (e.protocolId == 0 && freeEntry == nullptr)
            freeEntry = &e;
    }
    if (freeEntry == nullptr) {
        BT_LOG("[bt_stack]-%s table full, protocol %d channel %d keeps the default level", __func__, protocolId,
               channelId);
        return BT_NORESOURCES;
    }
    *freeEntry = {securityLevel, protocolId, channelId};
    return BT_SUCCESS;
}

namespace {
const SecEntry *lookup(UINT8 protocolId, UINT16 channelId)
{
    for (const SecEntry &e : gSecDb) {
        if (e.protocolId != 0 && e.protocolId == protocolId && e.channelId == channelId)
            return &e;
    }
    return nullptr;
}
} // namespace

extern "C" int bt_stack_incoming_access_request(UINT8 protocolId, UINT16 channelId, const UINT8 *address,
                                                void *cbHandle)
{
    return processAccessRequest(0, protocolId, lookup(protocolId, channelId), address, cbHandle);
}

extern "C" int bt_stack_outgoing_access_request(UINT8 protocolId, UINT16 channelId, const UINT8 *address,
                                                void *cbHandle)
{
    return processAccessRequest(1, protocolId, lookup(protocolId, channelId), address, cbHandle);
}

void authenticationComplete(const UINT8 *p, UINT16 len)
{
    if (len < 5)
        return;
    const UINT8 status = p[2];
    bt_conn_t *c = byHandleArg(p + 3);
    if (c == nullptr)
        return;
    mgrArmPeriodicSniff(c, 50);
    gState &= UINT8(~0x04);
    c->acl.bond_role = 0;
    const UINT8 want = c->acl.security_want_keytype;
    c->acl.security_want_keytype = 0;
    /* A pairing whose key was refused authenticated nothing this side
     * trusts; the record keeps the bond it had. */
    const bool refused = c->acl.key_refused != 0;
    c->acl.key_refused = 0;
    int result;
    if (status != 0 || refused) {
        c->acl.authMode = MGR_AUTH_NONE;
        if (!refused) {
            memset(c->dev.linkKey, 0, 16);
            c->dev.bonding = 0;
            c->dev.linkKeyType = 0;
        }
        result = BT_AUTHENTICATIONFAIL;
    } else {
        c->acl.authMode = MGR_AUTH_DONE;
        result = BT_SUCCESS;
    }
    if (c->acl.bondingState == MGR_BOND_AUTHENTICATING) {
        c->acl.bondingState = MGR_BOND_NONE;
        bondingComplete(c, UINT8(result));
    }
    if (status != 0 || refused) {
        if (!refused) /* a refused key's link is already being dropped */
            bt_stack_disconnect(c->acl.aclHandle, 0x13);
        if (c->acl.accessReqState == MGR_ACCESS_AUTH_PENDING)
            c->acl.accessReqState = MGR_ACCESS_AUTH_FAILED;
        else
            completeAccess(c, result);
        return;
    }
    /* The pairing gave a weaker key than the waiting service needs: the
     * service is refused, the link stays. */
    if (c->acl.accessReqState != MGR_ACCESS_NONE && !keyMeets(c->dev.linkKeyType, want)) {
        BT_LOG("[bt_stack]-%s key type %d below %d", __func__, c->dev.linkKeyType, want);
        completeAccess(c, BT_SECFAIL);
        return;
    }
    int r = encryptionStep(c, true);
    if (r != BT_PENDING)
        completeAccess(c, r);
}

void encryptionChange(const UINT8 *p, UINT16 len)
{
    if (len < 6)
        return;
    bt_conn_t *c = byHandleArg(p + 3);
    if (c == nullptr)
        return;
    if (config().manager_config.support_switch_role && c->acl.role == 1) {
        hci_data_t *cmd = nullptr;
        send(hci_switch_role(&cmd, c->dev.bdAddress, 1), &cmd);
    }
    c->acl.encryptionMode = p[2] == 0 ? p[5] : 0;
    if (c->acl.accessReqState == MGR_ACCESS_ENC_PENDING) {
        const UINT8 status = p[2] == 0x1A ? 0 : p[2];
        completeAccess(c, status == 0 && c->acl.encryptionMode == 0 ? BT_SECFAIL : status);
    }
}

/* The answer to Refresh Encryption Key: the link stayed encrypted with a
 * fresh key (a controller reports it here, not as an Encryption Change). */
void encryptionKeyRefreshComplete(const UINT8 *p, UINT16 len)
{
    if (len < 5)
        return;
    bt_conn_t *c = byHandleArg(p + 3);
    if (c != nullptr && c->acl.accessReqState == MGR_ACCESS_ENC_PENDING)
        completeAccess(c, p[2]);
}

/* The controller refused to start or refresh encryption (Command Status):
 * the requests waiting for it are refused rather than left waiting. */
void encryptionCommandRefused(UINT8 status)
{
    for (bt_conn_t *c : gDevList) {
        if (c != nullptr && c->acl.accessReqState == MGR_ACCESS_ENC_PENDING)
            completeAccess(c, status);
    }
}

void pinCodeRequest(const UINT8 *p, UINT16 len)
{
    if (len < 8)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2);
    if (c != nullptr && gCbs.pin_request_cb != nullptr) {
        gCbs.pin_request_cb(c);
        return;
    }
    /* Nobody to ask for a PIN: legacy pairing is refused. */
    hci_data_t *cmd = nullptr;
    send(hci_pincode_request_negative_reply(&cmd, p + 2), &cmd);
}

void linkKeyRequest(const UINT8 *p, UINT16 len)
{
    if (len < 8)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2);
    hci_data_t *cmd = nullptr;
    /* The stored key serves only when it is as strong as a waiting service
     * needs; otherwise the peers pair again. */
    if (c != nullptr && c->dev.bonding != 0 && keyMeets(c->dev.linkKeyType, c->acl.security_want_keytype))
        send(hci_linkkey_request_reply(&cmd, p + 2, c->dev.linkKey), &cmd);
    else
        send(hci_linkkey_request_negative_reply(&cmd, p + 2), &cmd);
}

namespace {

/* The peer's authenticated bond: the record's, or the stored one when the
 * record lost its key (a failed authentication forgets it there, and an
 * impostor can fail one at will). Null when there is none. */
const bt_stack_device_info_t *authenticatedBond(const bt_conn_t *c)
{
    if (c->dev.bonding != 0 && bt_stack_key_is_authenticated(c->dev.linkKeyType))
        return &c->dev;
    const bt_stack_storage_t *db = DB_GetStorage();
    UINT8 i = 0;
    if (db == nullptr || DB_SearchBtPairInfo(c->dev.bdAddress, &i) != 0 || i >= BT_DB_MAX_BONDS)
        return nullptr;
    const bt_stack_device_info_t &stored = db->bt_dev[i];
    return stored.bonding != 0 && bt_stack_key_is_authenticated(stored.linkKeyType) ? &stored : nullptr;
}

/* A new key without MITM protection (anyone showing the peer's address gets
 * one with Just Works) does not replace an authenticated bond: the bond's
 * key stays on the record, nothing is stored or reported as bonded, and the
 * link, which now runs on a key this side does not trust, is dropped. A
 * changed combination key comes from a link already authenticated with the
 * key it replaces, so it is no such downgrade. The application removes the
 * bond (DB_RemovePairedInfo) to pair anew without authentication. */
bool refusedAsWeakerThanTheBond(bt_conn_t *c, UINT8 newType)
{
    constexpr UINT8 kChangedCombinationKey = 6;
    if (newType == kChangedCombinationKey || bt_stack_key_is_authenticated(newType))
        return false;
    const bt_stack_device_info_t *bond = authenticatedBond(c);
    if (bond == nullptr)
        return false;
    BT_LOG("[bt_stack]-%s key type %d refused over an authenticated bond", __func__, newType);
    if (bond != &c->dev) {
        memcpy(c->dev.linkKey, bond->linkKey, 16);
        c->dev.linkKeyType = bond->linkKeyType;
        c->dev.bonding = 1;
        c->dev.deviceState |= MGR_DEVICE_FLAG_LINKKEY_VALID;
    }
    c->acl.key_refused = 1;
    bt_stack_disconnect(c->acl.aclHandle, 0x05);
    return true;
}

} // namespace

void linkKeyNotification(const UINT8 *p, UINT16 len)
{
    if (len < 25)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2);
    if (c == nullptr) {
        BT_LOG("p_conn == NULL");
        return;
    }
    if (refusedAsWeakerThanTheBond(c, p[24]))
        return;
    memcpy(c->dev.linkKey, p + 8, 16);
    c->dev.linkKeyType = p[24];
    c->dev.deviceState |= MGR_DEVICE_FLAG_LINKKEY_VALID;
    BT_LOG("bt_hci_link_key_notification - bondingState = %x", c->acl.bondingState);
    /* This side always asks for bonding: the key is kept across restarts. */
    c->dev.bonding = 1;
    DB_SaveBtDevInfo(&c->dev);
    if (c->acl.bondingState != MGR_BOND_AUTHENTICATING)
        bondingComplete(c, 0);
}

void ioCapabilityRequest(const UINT8 *p, UINT16 len)
{
    if (len < 8)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2);
    hci_data_t *cmd = nullptr;
    if (c == nullptr) {
        send(hci_io_capability_request_negative_reply(&cmd, p + 2, 0x18), &cmd);
        return;
    }
    send(hci_io_capability_request_reply(&cmd, p + 2, config().manager_config.io_capability, 0, 5), &cmd);
}

void ioCapabilityResponse(const UINT8 *p, UINT16 len)
{
    if (len < 11)
        return;
    if (bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2)) {
        c->dev.io_capability = p[8];
        c->dev.auth_requirements = p[10];
    }
}

void userConfirmationRequest(const UINT8 *p, UINT16 len)
{
    if (len < 12)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2);
    hci_data_t *cmd = nullptr;
    if (c == nullptr) {
        send(hci_user_confirmation_request_negativereply(&cmd, p + 2), &cmd);
        return;
    }
    const UINT32 value = bt_get_le32(p + 8);
    if (gCbs.user_confirm_cb != nullptr)
        gCbs.user_confirm_cb(c, value);
    const UINT8 io = config().manager_config.io_capability;
    if (io == 3 || io == 0) {
        /* No one can compare the numbers here: Just Works, which gives an
         * unauthenticated key, refused while a service needs better. */
        if (bt_stack_key_is_authenticated(c->acl.security_want_keytype))
            send(hci_user_confirmation_request_negativereply(&cmd, p + 2), &cmd);
        else
            send(hci_user_confirmation_request_reply(&cmd, p + 2), &cmd);
    }
}

void userPasskeyRequest(const UINT8 *p, UINT16 len)
{
    if (len < 8)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2);
    UINT32 value = 0;
    hci_data_t *cmd = nullptr;
    /* Without someone to enter it, no passkey is made up. */
    if (c != nullptr && gCbs.user_passkey_cb != nullptr && gCbs.user_passkey_cb(c, &value) == 0 && value <= 999999)
        send(hci_user_passkey_request_reply(&cmd, p + 2, value), &cmd);
    else
        send(hci_generate_command(&cmd, 0x042F, p + 2), &cmd);
}

void remoteOobDataRequest(const UINT8 *p, UINT16 len)
{
    if (len < 8)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 2);
    hci_data_t *cmd = nullptr;
    if (c != nullptr && (c->dev.deviceState & MGR_DEVICE_FLAG_OOB_RECEIVED))
        send(hci_remote_oob_data_request_reply(&cmd, p + 2, c->dev.OOB_C, c->dev.OOB_R), &cmd);
    else
        send(hci_generate_command(&cmd, 0x0433, p + 2), &cmd);
}

void simplePairingComplete(const UINT8 *p, UINT16 len)
{
    if (len < 9 || p[2] == 0)
        return;
    bt_conn_t *c = bt_stack_find_conn_by_addr(p + 3);
    if (c != nullptr && c->acl.aclState == ACL_STATE_CONNECTED)
        bt_stack_disconnect(c->acl.aclHandle, 0x05);
}

extern "C" int bt_stack_bonding(const UINT8 *addr)
{
    bt_conn_t *c = addr != nullptr ? bt_stack_find_conn_by_addr(addr) : nullptr;
    if (c == nullptr || c->acl.aclState != ACL_STATE_CONNECTED) {
        BT_LOG("[bt_stack_if] %s p_conn NULL!", __func__);
        return BT_INVALIDPARAM;
    }
    if (c->dev.bonding == 1) {
        BT_LOG("[bt_stack_if] %s p_conn has been bound", __func__);
        return BT_DONE;
    }
    hci_data_t *cmd = nullptr;
    send(hci_delete_stored_link_key(&cmd, addr, 0), &cmd);
    int r = send(hci_authentication_requested(&cmd, c->acl.aclHandle), &cmd);
    c->dev.deviceState &= UINT16(~MGR_DEVICE_FLAG_LINKKEY_VALID);
    c->acl.bondingState = MGR_BOND_AUTHENTICATING;
    return r;
}

namespace {

/* Forgets a record's link key; whether it had one. */
bool forgetLinkKey(bt_conn_t *c)
{
    const bool had = c->dev.bonding != 0 || (c->dev.deviceState & MGR_DEVICE_FLAG_LINKKEY_VALID);
    memset(c->dev.linkKey, 0, 16);
    c->dev.linkKeyType = 0;
    c->dev.deviceState &= UINT16(~MGR_DEVICE_FLAG_LINKKEY_VALID);
    c->dev.bonding = 0;
    return had;
}

} // namespace

extern "C" int bt_stack_delete_bonding(const UINT8 *addr)
{
    bt_conn_t *c = addr != nullptr ? bt_stack_find_conn_by_addr(addr) : nullptr;
    if (c == nullptr) {
        BT_LOG("[bt_stack_if] %s p_conn NULL!", __func__);
        return BT_INVALIDPARAM;
    }
    if (!forgetLinkKey(c)) {
        BT_LOG("[bt_stack_if] %s p_conn has been deleted", __func__);
        return BT_DONE;
    }
    return BT_SUCCESS;
}

extern "C" int bt_stack_delete_all_bondings(void)
{
    int forgotten = 0;
    for (bt_conn_t *c : gDevList)
        if (c != nullptr && forgetLinkKey(c))
            forgotten++;
    BT_LOG("[bt_stack_if] %s %d bonds forgotten", __func__, forgotten);
    return forgotten;
}

extern "C" int bt_stack_numeric_compare_display_result(UINT8 result, const UINT8 *addr)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    if (result == 1)
        return send(hci_user_confirmation_request_reply(&cmd, addr), &cmd);
    return send(hci_user_confirmation_request_negativereply(&cmd, addr), &cmd);
}

extern "C" int bt_stack_pin_response(bt_conn_t *p_conn, UINT8 pin_supplied, const UINT8 *pin_code, UINT8 pin_len)
{
    if (p_conn == nullptr || pin_len > 16 || (pin_supplied == 1 && (pin_code == nullptr || pin_len == 0)))
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    if (pin_supplied == 1) {
        UINT8 pin[16] = {};
        memcpy(pin, pin_code, pin_len);
        return send(hci_pincode_request_reply(&cmd, p_conn->dev.bdAddress, pin_len, pin), &cmd);
    }
    return send(hci_pincode_request_negative_reply(&cmd, p_conn->dev.bdAddress), &cmd);
}
