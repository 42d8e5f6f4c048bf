/* The classic stack's operation table: each operation builds an HCI command
 * and sends it, or changes the device manager's records; results come back
 * through the callbacks on the "Bluetooth Task". */
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_stack.h"

namespace {

// Carries out the application's classic Bluetooth operations, offered as one constant table. A
// typical operation checks its arguments, lets an HCI builder make the command and gives the
// builder's result and the command to send, which transmits it. The result then speaks for the
// command only, not for what the remote device does. Visibility and local name are remembered here
// between calls: bt_stack_set_visible and bt_stack_set_property write them, while getVisible,
// localName and the inquiry response read them.
UINT8 gDiscoverableMode;
UINT8 gConnectableMode;
char gLocalName[32];

// Takes the command by address because callers build it in the same call: C++ does not fix the
// order in which arguments are evaluated, so a plain pointer could be read while still null. A
// nonzero build result is returned as it is and nothing is transmitted.
int send(int built, hci_data_t **cmd)
{
    if (built != 0)
        return built;
    return hci_command_transmit(HCI_TRANSPORT_CLASSIC, *cmd, nullptr);
}

int inquiryPeriod(UINT16 max_period, UINT16 min_period, UINT32 lap, UINT8 length, UINT8 num_rsp)
{
    hci_data_t *cmd = nullptr;
    return send(hci_periodic_inquiry_mode(&cmd, max_period, min_period, lap, length, num_rsp), &cmd);
}

int inquiryPeriodCancel()
{
    hci_data_t *cmd = nullptr;
    return send(hci_exit_periodic_inquiry_mode(&cmd), &cmd);
}

int createConnection(const bt_stack_inquiry_info_t *info, UINT8 allow_role_switch)
{
    if (info == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    if (hci_create_connection(&cmd, info->addr, 0xCC18, info->page_scan_repetition_mode, info->page_scan_mode,
                              info->clock_offset, allow_role_switch) != 0)
        return BT_SUCCESS;
    // The connection record is taken before the command goes out, so running out of records means
    // no connection attempt is made.
    bt_conn_t *c = bt_stack_conn_alloc(info->addr);
    if (c == nullptr) {
        BT_LOG("[bt_stack] %s error : no p_conn! ", __func__);
        // The transport has not been given this command, so it has to be released here.
        host_buf_hci_buf_free(cmd);
        return BT_NORESOURCES;
    }
    c->acl.role = 2;
    return hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, nullptr);
}

// A link that is not connected counts as success without a command, so repeating a disconnect does
// no harm.
int disconnectLink(bt_conn_t *c, UINT8 reason)
{
    if (c == nullptr) {
        BT_LOG("[bt_stack_if] %s p_conn NULL! \n", __func__);
        return BT_INVALIDPARAM;
    }
    if (c->acl.aclState != ACL_STATE_CONNECTED)
        return BT_SUCCESS;
    return bt_stack_disconnect(c->acl.aclHandle, reason);
}

int acceptConnection(const UINT8 *addr, UINT8 role)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    return send(hci_accept_connection_request(&cmd, addr, role), &cmd);
}

int rejectConnection(const UINT8 *addr, UINT8 reason)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    return send(hci_reject_connection_request(&cmd, addr, reason), &cmd);
}

int roleSwitch(bt_conn_t *c, UINT8 role)
{
    if (c == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    send(hci_switch_role(&cmd, c->dev.bdAddress, role), &cmd);
    return BT_SUCCESS;
}

// Rebuilds the mode byte from its two halves: connectable 1 and discoverable 1 give 0x11.
UINT8 getVisible() { return UINT8(gConnectableMode << 4 | gDiscoverableMode); }

// Turns on both scans first and goes on to the test mode command only if that one was accepted,
// with 0 or BT_PENDING. The remembered visibility is not changed.
int enableDut(UINT8)
{
    hci_data_t *cmd = nullptr;
    int r = send(hci_write_scan_enable(&cmd, 3), &cmd);
    if (r != 0 && r != BT_PENDING)
        return r;
    return send(hci_enable_dut(&cmd), &cmd);
}

int writePageScan(UINT16 interval, UINT16 window)
{
    hci_data_t *cmd = nullptr;
    return send(hci_write_pagescan_activity(&cmd, interval, window), &cmd);
}

int readRssi(bt_conn_t *c)
{
    if (c == nullptr)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    return send(hci_read_rssi(&cmd, c->acl.aclHandle), &cmd);
}

// An empty first byte means no name is set, and the controller's name is fetched then. The last
// byte is forced to zero so that the result is a terminated string of at most 31 characters. The
// pointer leads into the shared buffer, which the next name change overwrites.
const char *localName()
{
    if (gLocalName[0] == 0) {
        memcpy(gLocalName, hci_get_controller_info()->local_name, sizeof(gLocalName));
        gLocalName[31] = 0;
    }
    return gLocalName;
}

// Filled by position, so the order must follow the members of bt_stack_interface_t. Neighbours
// such as enable and disable have the same signature, and swapping them would still compile.
const bt_stack_interface_t kInterface = {
    bt_stack_init,
    bt_stack_cleanup,
    bt_stack_enable,
    bt_stack_disable,
    bt_stack_get_dev_list,
    bt_stack_inquiry,
    bt_stack_inquiry_cancel,
    inquiryPeriod,
    inquiryPeriodCancel,
    createConnection,
    disconnectLink,
    bt_stack_disconnection_sco,
    acceptConnection,
    rejectConnection,
    bt_stack_bonding,
    bt_stack_delete_bonding,
    bt_stack_set_link_timeout,
    roleSwitch,
    bt_stack_create_sco_connection,
    bt_stack_set_visible,
    bt_stack_get_host_mode,
    getVisible,
    bt_stack_set_property,
    bt_stack_get_property,
    enableDut,
    bt_stack_pin_response,
    writePageScan,
    bt_stack_find_conn,
    bt_stack_numeric_compare_display_result,
    readRssi,
};

} // namespace

extern "C" const bt_stack_interface_t *bt_stack_get_interface(void) { return &kInterface; }

// The handle wins when both are given; an unknown handle does not fall back to the address.
extern "C" bt_conn_t *bt_stack_find_conn(const UINT16 *handle, const UINT8 *addr)
{
    bt_conn_t *c = nullptr;
    if (handle != nullptr)
        c = bt_stack_find_conn_by_handle(*handle);
    else if (addr != nullptr)
        c = bt_stack_find_conn_by_addr(addr);
    if (c == nullptr)
        BT_LOG("<error point null>-%s, line - %d", __func__, __LINE__);
    return c;
}

extern "C" int bt_stack_set_visible(UINT8 mode)
{
    // Refused before anything is stored, so getVisible keeps answering with the earlier mode.
    if (bt_stack_get_host_state() == HOST_STATE_DISABLING)
        return BT_FAIL;
    // The low four bits hold the discoverable half and the high four the connectable half: 0x10 is
    // stored as 0 and 1.
    gDiscoverableMode = mode & 0x0F;
    gConnectableMode = mode >> 4;
    BT_LOG("\n%s,scan:0x%02x\n", __func__, mode);
    // The scan value has bit 0 for discoverable and bit 1 for connectable, so both together make
    // 3.
    switch (mode) {
    case MGR_SET_NO_VISIABLE: return bt_stack_write_scan_enable(0);
    case MGR_SET_DISCOVERABLE: return bt_stack_write_scan_enable(1);
    case MGR_SET_CONNECTABLE: return bt_stack_write_scan_enable(2);
    case MGR_SET_ALL_VISIABLE: return bt_stack_write_scan_enable(3);
    default: return BT_INVALIDPARAM;
    }
}

// Builds two length-type-value fields, the complete local name and the manufacturer data, in a
// zeroed buffer whose remainder ends the list. The longest name takes 2 + 31 + 4 = 37 of the 240
// bytes.
extern "C" int bt_stack_generate_eir(void)
{
    UINT8 eir[240] = {};
    const char *name = localName();
    size_t n = 0;
    while (n < 31 && name[n] != 0)
        n++;
    // The length counts the type byte too. For the name "LTE-BT" n is 6, so this is 7, the name
    // fills bytes 2 to 7 and the next field starts at byte 8.
    eir[0] = UINT8(n + 1);
    eir[1] = 0x09;
    memcpy(eir + 2, name, n);
    UINT8 *m = eir + 2 + n;
    // Three bytes follow: the type and the two bytes of the company identifier, low byte first.
    m[0] = 0x03;
    m[1] = 0xFF;
    bt_put_le16(m + 2, btu_get_bt_stack_config()->eir_company_id);
    hci_data_t *cmd = nullptr;
    return send(hci_write_extended_inquiry_response(&cmd, 1, eir), &cmd);
}

extern "C" int bt_stack_set_property(const bt_property_t *p)
{
    BT_LOG("[bt_stack_if] - %s ", __func__);
    if (p == nullptr || (p->val == nullptr && p->len > 0))
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    switch (p->type) {
    case BT_PRO_BDNAME: {
        /* At most 31 characters of what was given, never past its length. */
        size_t n = p->len > 0 ? size_t(p->len) : 0;
        if (n > 31)
            n = 31;
        // Cuts the name at its first zero byte: ten bytes given as "ABC", a zero and anything else
        // leave n at 3.
        const void *end = memchr(p->val, 0, n);
        if (end != nullptr)
            n = size_t(static_cast<const char *>(end) - static_cast<const char *>(p->val));
        // Cleared first so that no tail of a longer earlier name remains; bt_stack_get_property
        // hands out all 32 bytes.
        memset(gLocalName, 0, sizeof(gLocalName));
        memcpy(gLocalName, p->val, n);
        // The command carries a fixed field of 248 bytes, so the short name is padded with zeros.
        UINT8 name[248] = {};
        memcpy(name, gLocalName, n);
        BT_LOG("[bt_stack_if] - %s ", "bt_stack_change_local_name");
        const int r = send(hci_change_local_name(&cmd, name), &cmd);
        // The extended inquiry response repeats the name, so it is rebuilt when the controller's
        // feature bit says it has one. gLocalName must hold the new name by now, since
        // bt_stack_generate_eir reads it through localName.
        if ((r == 0 || r == BT_PENDING) && (hci_get_controller_info()->features[6] & 0x01))
            bt_stack_generate_eir();
        break;
    }
    case BT_PRO_INQUIRY_SCAN_ACTIVITY:
    case BT_PRO_PAGE_SCAN_ACTIVITY: {
        // Two little-endian values are read, interval then window: bytes 00 08 12 00 mean 0x0800
        // and 0x0012.
        if (p->len < 4)
            return BT_INVALIDPARAM;
        const UINT8 *v = static_cast<const UINT8 *>(p->val);
        const UINT16 interval = bt_get_le16(v), window = bt_get_le16(v + 2);
        if (p->type == BT_PRO_PAGE_SCAN_ACTIVITY)
            send(hci_write_pagescan_activity(&cmd, interval, window), &cmd);
        else
            send(hci_write_inquiry_scan_activity(&cmd, interval, window), &cmd);
        break;
    }
    default: break;
    }
    return BT_SUCCESS;
}

// BT_SUCCESS does not prove that something was written: a short buffer, an unknown type or an
// unknown peer leaves the buffer as it was.
extern "C" int bt_stack_get_property(bt_property_t *p)
{
    if (p == nullptr || p->val == nullptr)
        return BT_INVALIDPARAM;
    BT_LOG("[bt_stack_if] %s type %#x", __func__, p->type);
    auto *v = static_cast<UINT8 *>(p->val);
    const hci_context_t *ctx = hci_get_context();
    /* Each answer is written only when the caller's buffer holds it. */
    switch (p->type) {
    case BT_PRO_BDNAME:
        if (p->len >= 32)
            memcpy(v, localName(), 32);
        break;
    case BT_PRO_BDADDR:
        if (p->len >= 6)
            memcpy(v, hci_get_controller_info()->bd_addr, 6);
        break;
    case BT_PRO_CLASSIC_PACKAGES:
        if (p->len >= 1)
            v[0] = UINT8(ctx->acl_classic_credits);
        break;
    // The buffer is both question and answer: the caller puts the peer's address in bytes 0 to 5,
    // and the version goes to byte 6, the manufacturer to 8 and 9, the subversion to 10 and 11.
    // Byte 7 is not touched.
    case BT_PRO_REMOTE_VERSION:
        if (p->len >= 12) {
            if (bt_conn_t *c = bt_stack_find_conn_by_addr(v)) {
                bt_put_le16(v + 8, c->dev.manufacturer_name);
                bt_put_le16(v + 10, c->dev.lmp_sub_ver);
                v[6] = c->dev.lmp_ver;
            }
        }
        break;
    default: break;
    }
    return BT_SUCCESS;
}
