/* The open classic Bluetooth API: name, address, scan mode, inquiry, bonding,
 * and the device manager's callbacks turned into events. */
#include "zv_bt_classic.h"

#include <stdlib.h>
#include <string.h>

#include "ats_prod.h"
#include "bt_app_task.h"
#include "fs_mount.h"
#include "zv_open_internal.h"

zv_bt_addr_s zorv_peer_addr;
zorv_bt_ctx_t zorv_bt_ctx;
zv_bt_classic_profile_hooks_t zv_bt_classic_profile_hooks;

namespace {

zv_bt_addr_s *zorv_bt_sacn_addr;
volatile uint16_t zv_bt_scan_count;

constexpr uint16_t kScanCountLimit = 254;
constexpr uint8_t kInquiryMaxResults = 50;
constexpr uint8_t kVisibility[4] = {MGR_SET_NO_VISIABLE, MGR_SET_DISCOVERABLE, MGR_SET_CONNECTABLE,
                                    MGR_SET_ALL_VISIABLE};

bool started() { return app_bt_state_get() != 0; }

/* Results 0 and 2 succeed; the others are mapped. */
int32_t zeroOrDone(int r)
{
    return r == BT_SUCCESS || r == BT_DONE ? int32_t(ZV_BT_SUCCESS) : zv_bt_sys_abs_err_to_zv_error(r);
}

size_t boundedLength(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != '\0')
        n++;
    return n;
}

void copyName(char *dst, const char *src, size_t srcMax)
{
    const size_t n = boundedLength(src, srcMax < ZV_BT_NAME_MAX ? srcMax : ZV_BT_NAME_MAX);
    memcpy(dst, src, n);
}

/* Posts an event with a heap payload; the payload goes when it cannot be
 * posted. */
void post(uint32_t id, void *payload, uint32_t param1 = 0, uint32_t param3 = 0)
{
    const zv_event_t ev = {id, param1, uint32_t(uintptr_t(payload)), param3};
    if (!zv_bt_ble_send_event(&ev))
        free(payload);
}

void postProfileEvent(uint32_t id, int32_t state, const uint8_t *addr)
{
    zv_bt_profile_event_info_t *info = zv_bt_profile_event_info_new(state, addr);
    if (info != nullptr)
        post(id, info);
}

void freeScanTable()
{
    const bool locked = zv_bt_ble_lock() == ZV_BT_SUCCESS;
    free(zorv_bt_sacn_addr);
    zorv_bt_sacn_addr = nullptr;
    zv_bt_scan_count = 0;
    if (locked)
        zv_bt_ble_unlock();
}

/* True when the result is to be reported: the filter off, or an address
 * not seen in this inquiry yet (remembered). */
bool zv_bt_check_scan_device(const uint8_t *addr)
{
    if (zorv_bt_filter_info.zorv_bt_same_dev_filter_switch == ZV_BT_SAME_DEV_FILTER_OFF)
        return true;
    zv_bt_addr_s *table = zorv_bt_sacn_addr;
    if (table == nullptr)
        return false;
    const uint16_t count = zv_bt_scan_count;
    for (uint16_t i = 0; i < count; i++)
        if (memcmp(table[i].addr, addr, 6) == 0)
            return false;
    memcpy(table[count].addr, addr, 6);
    if (count < kScanCountLimit)
        zv_bt_scan_count = uint16_t(count + 1);
    return true;
}

void zv_bt_inquiry_result_cb(const bt_stack_inquiry_info_t *info)
{
    if (info == nullptr || g_zv_bt_status != ZV_BT_STATUS_INQUIRY)
        return;
    if (!zv_bt_check_scan_device(info->addr))
        return;
    auto *r = static_cast<zv_bt_inquiry_info_s *>(calloc(1, sizeof(zv_bt_inquiry_info_s)));
    if (r == nullptr)
        return;
    memcpy(r->addr.addr, info->addr, 6);
    r->rssi = uint8_t(info->rssi);
    copyName(r->device_name, info->name, info->name_len < sizeof(info->name) ? info->name_len : sizeof(info->name));
    r->device_class = info->cod;
    post(ZORV_BT_INQUIRY_IND, r);
}

void zv_bt_inquiry_complete_cb(UINT8 status)
{
    freeScanTable();
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    auto *r = static_cast<zv_bt_inquiry_info_s *>(calloc(1, sizeof(zv_bt_inquiry_info_s)));
    if (r == nullptr)
        return;
    r->status = status;
    post(ZORV_BT_INQUIRY_END_IND, r);
}

/* The peer asks to compare a number: reported, then accepted at once. The
 * number is not logged. */
void zv_confirm_result_cb(bt_conn_t *conn, UINT32 value)
{
    if (conn == nullptr)
        return;
    auto *r = static_cast<zv_bt_bond_info_s *>(calloc(1, sizeof(zv_bt_bond_info_s)));
    if (r != nullptr) {
        memcpy(r->addr.addr, conn->dev.bdAddress, 6);
        copyName(r->device_name, conn->dev.name, sizeof(conn->dev.name));
        r->name_len = uint8_t(boundedLength(r->device_name, ZV_BT_NAME_MAX));
        r->value = value;
        post(ZORV_BT_BOND_CONFIRM_IND, r);
    }
    bt_ssp_display_result_confirm(1, conn->dev.bdAddress);
}

/* A failed bonding forgets the peer's stored bond, unless that bond is
 * authenticated: whoever shows the peer's address can make a pairing fail at
 * will, and removing the bond then would let the next pairing store the
 * weaker key the stack refuses over it. The application removes such a bond
 * itself when it means to. */
void forgetFailedBond(const UINT8 *addr)
{
    if (DB_BtBondIsAuthenticated(addr)) {
        ZV_LOG("authenticated bond kept");
        return;
    }
    DB_RemovePairedInfo(addr);
}

void zv_bt_bond_state_changed_cb(bt_conn_t *conn, UINT8 status)
{
    if (conn == nullptr)
        return;
    /* The device is stored before the application hears of the bond: a
     * bond the store could not keep is reported as the failure it is (the
     * next connection would have to pair again), not as success. */
    if (status == 0 && DB_SaveBtDevInfo(&conn->dev) != 0) {
        ZV_LOG("bond not stored");
        status = BT_FAIL;
    }
    auto *r = static_cast<zv_bt_bond_info_s *>(calloc(1, sizeof(zv_bt_bond_info_s)));
    if (r != nullptr) {
        memcpy(r->addr.addr, conn->dev.bdAddress, 6);
        r->state = status == 0 ? 2 : status;
        post(ZORV_BT_BOND_STATE_IND, r);
    }
    if (status != 0) {
        if (g_zv_bt_status == ZV_BT_STATUS_CONNECTING)
            g_zv_bt_status = ZV_BT_STATUS_IDLE;
        forgetFailedBond(conn->dev.bdAddress);
        return;
    }
    if (g_zv_bt_status == ZV_BT_STATUS_CONNECTING)
        bt_sdp_get_srv_list(conn);
}

void setAclState(bt_conn_t *conn, int up)
{
    const zv_bt_classic_profile_hooks_t &h = zv_bt_classic_profile_hooks;
    if (zv_bt_ble_check_role(ZV_BT_ROLE_HFP) && h.hfp_set_acl_state != nullptr)
        h.hfp_set_acl_state(conn, up);
    else if (zv_bt_ble_check_role(ZV_BT_ROLE_A2DP_AVRCP) && h.a2dp_avrcp_set_acl_state != nullptr)
        h.a2dp_avrcp_set_acl_state(conn, up);
}

void reportAclFailure(const uint8_t *addr, UINT8 status)
{
    if (zv_bt_ble_check_role(ZV_BT_ROLE_SPP))
        postProfileEvent(ZORV_BT_SPP_CONNECT_IND, status, addr);
    else if (zv_bt_ble_check_role(ZV_BT_ROLE_HFP))
        postProfileEvent(ZORV_BT_HFP_CONNECT_IND, status, addr);
    else if (zv_bt_ble_check_role(0x40))
        return;
    else if (zv_bt_ble_check_role(ZV_BT_ROLE_A2DP_AVRCP))
        postProfileEvent(ZORV_BT_A2DP_CONNECT_IND, status, addr);
}

void zv_bt_connection_complete_cb(bt_conn_t *conn, UINT8 status)
{
    if (status == 0) {
        uint8_t mode = ZV_BT_NONE_ENABLE;
        if (zv_classic_bt_get_scanmode(&mode) == ZV_BT_SUCCESS)
            zorv_bt_ctx.scanmode = mode;
        bt_visibility_set(MGR_SET_NO_VISIABLE);
    }
    if (g_zv_bt_status != ZV_BT_STATUS_CONNECTING) {
        if (status == 0)
            setAclState(conn, 1);
        return;
    }
    const uint8_t *addr = conn != nullptr ? conn->dev.bdAddress : zorv_peer_addr.addr;
    if (status != 0 || conn == nullptr) {
        ZV_LOG("acl conn err");
        g_zv_bt_status = ZV_BT_STATUS_IDLE;
        reportAclFailure(addr, status);
        return;
    }
    if (zv_bt_ble_check_role(ZV_BT_ROLE_CLASSIC_MASK)) {
        if (conn->dev.bonding != 0)
            bt_sdp_get_srv_list(conn);
        else
            bt_device_pair(conn->dev.bdAddress);
        DB_SaveBtDevInfo(&conn->dev);
        return;
    }
    if (zv_bt_ble_check_role(ZV_BT_ROLE_HFP) || zv_bt_ble_check_role(ZV_BT_ROLE_A2DP_AVRCP)) {
        const uint32_t role = zv_bt_ble_check_role(ZV_BT_ROLE_HFP) ? ZV_BT_ROLE_HFP : ZV_BT_ROLE_A2DP_AVRCP;
        setAclState(conn, 1);
        const zv_event_t ev = {ZORV_BT_PROFILE_CONNECT_REQ, role, uint32_t(uintptr_t(conn)), 0};
        zv_bt_ble_send_event(&ev);
    }
}

void zv_bt_acl_disconnect_cb(bt_conn_t *conn, UINT8, UINT16)
{
    zv_classic_bt_set_scanmode(zorv_bt_ctx.scanmode);
    setAclState(conn, 0);
}

} // namespace

extern "C" {

int32_t zv_classic_bt_set_scanmode(uint8_t scanmode)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (scanmode > ZV_BT_PAGE_AND_INQUIRY_ENABLE)
        return ZV_BT_PRAMA_TYPE_ERR;
    if (!started())
        return ZV_BT_NOT_START_ERR;
    bt_visibility_set(kVisibility[scanmode]);
    return ZV_BT_SUCCESS;
}

int32_t zv_classic_bt_get_scanmode(uint8_t *scanmode)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    UINT8 v = 0xFF;
    bt_visibility_get(&v);
    for (uint8_t mode = 0; mode < 4; mode++) {
        if (kVisibility[mode] == v) {
            if (scanmode != nullptr)
                *scanmode = mode;
            return ZV_BT_SUCCESS;
        }
    }
    ZV_LOG("scan_mode error=%d", int(v));
    return ZV_BT_ERROR;
}

int zv_bt_ble_set_localname_protocol(const char *name)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (g_zv_bt_status != ZV_BT_STATUS_IDLE)
        return ZV_BT_BUSY_ERR;
    if (!started())
        return ZV_BT_NOT_START_ERR;
    if (name == nullptr || boundedLength(name, ZV_BT_NAME_MAX) >= ZV_BT_NAME_MAX)
        return ZV_BT_PRAMA_LENGTH_ERR;
    return zeroOrDone(bt_local_name_change(name));
}

int32_t zv_bt_ble_set_localname(const struct zv_bt_ble_local_name_s *name)
{
    if (name == nullptr || !zorv_bt_ble_set_localname(name)) {
        ZV_LOG("set name err=%s", name != nullptr ? "store" : "null");
        return ZV_BLE_READ_NAME_FILE_ERR;
    }
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_ble_get_localname(struct zv_bt_ble_local_name_s *name)
{
    if (name == nullptr || !zorv_bt_ble_get_localname(name, 1))
        return ZV_BLE_READ_NAME_FILE_ERR;
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_ble_set_addr(zv_bt_addr_s addr)
{
    if (started())
        return ZV_BT_NOT_STOP_ERR;
    bt_nv_param_t param = {};
    if (EFS_NvitemRead(BT_NV_ITEM_PARAM, sizeof(param), reinterpret_cast<UINT8 *>(&param)) != 0) {
        ZV_LOG("read addr error");
        return ZV_BT_ERROR;
    }
    for (int i = 0; i < 6; i++)
        param.bd_addr[i] = addr.addr[5 - i];
    fsRemountFactory(0);
    const int w = EFS_NvitemWrite(BT_NV_ITEM_PARAM, sizeof(param), reinterpret_cast<const UINT8 *>(&param), 0);
    /* Back to read-only: the factory partition stays protected outside
     * this write. */
    fsRemountFactory(1);
    if (w != 0) {
        ZV_LOG("write addr error");
        return ZV_BT_ERROR;
    }
    return ZV_BT_SUCCESS;
}

bool zorv_bt_ble_set_addr_dravik_nv(const uint8_t *addr)
{
    if (addr == nullptr)
        return false;
    zv_bt_addr_s a;
    memcpy(a.addr, addr, 6);
    return zv_bt_ble_set_addr(a) == ZV_BT_SUCCESS;
}

int32_t zv_classic_bt_get_localaddr(zv_bt_addr_s *addr)
{
    if (addr == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    return zeroOrDone(bt_public_addr_get(addr->addr));
}

int32_t zv_classic_bt_start_inquiry(uint8_t)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (g_zv_bt_status != ZV_BT_STATUS_IDLE)
        return ZV_BT_BUSY_ERR;
    if (!started())
        return ZV_BT_NOT_START_ERR;
    memset(&zorv_peer_addr, 0, sizeof(zorv_peer_addr));
    if (zorv_bt_sacn_addr == nullptr)
        zorv_bt_sacn_addr = static_cast<zv_bt_addr_s *>(calloc(ZV_BT_SCAN_TABLE_SLOTS, sizeof(zv_bt_addr_s)));
    zv_bt_scan_count = 0;
    /* Set before the request: the first result may come back before the
     * call returns. */
    g_zv_bt_status = ZV_BT_STATUS_INQUIRY;
    const int r = bt_device_search_start(kInquiryMaxResults, 0);
    if (r == BT_SUCCESS)
        return ZV_BT_SUCCESS;
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    return zv_bt_sys_err_to_zv_error(r);
}

int32_t zv_classic_bt_cancel_inquiry(void)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (g_zv_bt_status != ZV_BT_STATUS_INQUIRY)
        return ZV_BT_NOT_INQURY_ERR;
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    freeScanTable();
    const int r = bt_device_search_cancel();
    return r == BT_SUCCESS ? int32_t(ZV_BT_SUCCESS) : zv_bt_sys_err_to_zv_error(r);
}

int32_t zv_classic_bt_start_bond(zv_bt_addr_s addr)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (g_zv_bt_status != ZV_BT_STATUS_IDLE)
        return ZV_BT_BUSY_ERR;
    /* This stack answers 0 (or 3) when the pairing has started, the
     * outcome following as event 11, and 2 when the device is bonded
     * already: all of them are a success. */
    const int r = bt_device_pair(addr.addr);
    return r == BT_SUCCESS || r == BT_DONE || r == BT_PENDING ? int32_t(ZV_BT_SUCCESS)
                                                              : zv_bt_sys_err_to_zv_error(r);
}

/* No request exists to cancel a bonding in progress. */
int32_t zv_classic_bt_cancel_bond(zv_bt_addr_s)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (g_zv_bt_status != ZV_BT_STATUS_IDLE)
        return ZV_BT_BUSY_ERR;
    return ZV_BT_ERROR;
}

int32_t zv_classic_bt_remove_typical_bond_device(zv_bt_addr_s addr)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (g_zv_bt_status != ZV_BT_STATUS_IDLE)
        return ZV_BT_BUSY_ERR;
    if (!started())
        return ZV_BT_NOT_START_ERR;
    const int r = bt_paired_device_remove(addr.addr);
    return r == BT_SUCCESS ? int32_t(ZV_BT_SUCCESS) : zv_bt_sys_err_to_zv_error(r);
}

/* Every classic bond goes from the store and from the stack's records; a
 * bonding under way would store its bond again, so it must end first. */
int32_t zv_classic_bt_remove_all_bond_device(void)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (g_zv_bt_status != ZV_BT_STATUS_IDLE)
        return ZV_BT_BUSY_ERR;
    return DB_ClearBtPairedInfo() == 0 ? int32_t(ZV_BT_SUCCESS) : int32_t(ZV_BT_ERROR);
}

void zv_bt_inquiry_cb_set(void *callbacks)
{
    auto *cb = static_cast<bt_stack_common_callbacks_t *>(callbacks);
    if (cb == nullptr)
        cb = bt_app_comm_callbacks();
    cb->mgr.connection_complete_cb = zv_bt_connection_complete_cb;
    cb->mgr.acl_disconnection_cb = zv_bt_acl_disconnect_cb;
    cb->mgr.bonding_complete_cb = zv_bt_bond_state_changed_cb;
    cb->mgr.inquiry_complete_cb = zv_bt_inquiry_complete_cb;
    cb->mgr.inquiry_result_cb = zv_bt_inquiry_result_cb;
    cb->mgr.user_confirm_cb = zv_confirm_result_cb;
    if (callbacks == nullptr)
        bt_app_comm_callbacks_apply();
}

} // extern "C"
