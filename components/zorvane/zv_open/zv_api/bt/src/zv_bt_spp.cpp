/* The open serial-port API and the classic profiles' service-search step. */
#include "zv_bt_spp.h"

#include <stdlib.h>
#include <string.h>

#include "bt_app_task.h"
#include "zv_bt_classic.h"
#include "zv_open_internal.h"

zv_bt_spp_ctx_t zv_bt_spp;
volatile uint32_t zorv_bt_spp_state;
zv_bt_sdp_profile_hooks_t zv_bt_sdp_profile_hooks;

namespace {

zv_task_t zv_bt_spp_thread;
bt_conn_t *volatile zv_spp_conn;
/* Bytes of the send in progress the port layer has not taken yet. */
volatile uint16_t gRemaining;

constexpr uint32_t kUuidSerialPort = 0x1101;
constexpr uint32_t kUuidAudioSource = 0x110A;
constexpr uint32_t kUuidAudioSink = 0x110B;
constexpr uint32_t kUuidHandsFree = 0x111E;
constexpr uint32_t kUuidHandsFreeGateway = 0x111F;
constexpr uint32_t kFoundSource = 0x20;
constexpr uint32_t kFoundGateway = 0x40;

/* Every event of the port (connect, data, disconnect) takes this one path:
 * it waits for room in the API thread's queue, in order, so that none is
 * lost to a burst of data and none overtakes data still waiting. */
bool sppPost(uint32_t id, uint32_t payload, uint32_t port)
{
    if (zv_bt_spp_thread == nullptr) {
        ZV_LOG("spp_thread not exit");
        return false;
    }
    const zv_event_t ev = {id, 0, payload, port};
    if (!zv_bt_ble_send_event_kept(&ev)) {
        ZV_LOG("spp event %x lost: no memory", unsigned(id));
        return false;
    }
    return true;
}

void postState(uint32_t id, int32_t state, const uint8_t *addr)
{
    zv_bt_spp_event_info_t *info = zv_bt_profile_event_info_new(state, addr);
    if (info != nullptr && !sppPost(id, uint32_t(uintptr_t(info)), 0))
        free(info);
}

const uint8_t *peerAddress(bt_conn_t *conn)
{
    if (conn == nullptr)
        return nullptr;
    const bt_spp_t *port = bt_spp_port_of(conn);
    return port != nullptr ? port->address : conn->dev.bdAddress;
}

void connectionState(bt_conn_t *conn, UINT8 state, UINT16)
{
    g_zv_bt_status = ZV_BT_STATUS_IDLE;
    if (state == zorv_bt_spp_state)
        return;
    if (state == ZV_BTSPP_CONNECTION_STATE_CONNECTED) {
        zv_spp_conn = conn;
        zv_bt_spp.send_flag = false;
        postState(ZORV_BT_SPP_CONNECT_IND, ZV_BTSPP_CONNECTION_STATE_CONNECTED, peerAddress(conn));
    } else if (state == ZV_BTSPP_CONNECTION_STATE_DISCONNECTED) {
        zv_spp_conn = nullptr;
        postState(ZORV_BT_SPP_DISCONNECT_IND, ZV_BTSPP_CONNECTION_STATE_DISCONNECTED, peerAddress(conn));
    }
    zorv_bt_spp_state = state;
}

/* Received data go to the application as event 502 (param3: the port),
 * never dropped for a full queue; the peer gets the credit back once the
 * callback had the data (or when it could not be had at all). */
void dataReceived(UINT16 port, const UINT8 *data, UINT16 length)
{
    if (data == nullptr) {
        ZV_LOG("data is NULL");
        bt_spp_data_taken(port);
        return;
    }
    auto *info = static_cast<zv_bt_spp_data_info_t *>(calloc(1, sizeof(zv_bt_spp_data_info_t)));
    uint8_t *buf = static_cast<uint8_t *>(calloc(size_t(length) + 1, 1));
    if (info == nullptr || buf == nullptr) {
        ZV_LOG("Spp Data buf malloc err");
        free(info);
        free(buf);
        bt_spp_data_taken(port);
        return;
    }
    memcpy(buf, data, length);
    info->buf = buf;
    info->dataLen = length;
    if (!sppPost(ZORV_BT_SPP_RECV_DATA_IND, uint32_t(uintptr_t(info)), port)) {
        free(buf);
        free(info);
        bt_spp_data_taken(port);
    }
}

void dataTaken(const zv_event_t *ev) { bt_spp_data_taken(UINT16(ev->param3)); }

/* Sends what the port layer left of the stored data; called when the
 * flow goes on, never from inside a send. */
void resendRest()
{
    bt_conn_t *conn = zv_spp_conn;
    const uint16_t n = gRemaining;
    if (!zv_bt_spp.send_flag || n == 0 || conn == nullptr || zv_bt_spp.resend.data == nullptr ||
        n > zv_bt_spp.resend.len)
        return;
    gRemaining = 0;
    const uint8_t *rest = zv_bt_spp.resend.data + (zv_bt_spp.resend.len - n);
    if (bt_spp_data_send(conn, rest, n, zv_bt_spp.port) == BT_SUCCESS)
        zv_bt_spp.send_flag = false;
}

void flowIndication(UINT8 flow_state)
{
    zv_bt_spp.flow_ctrl = flow_state;
    if (flow_state == BT_RFCOMM_FLOW_DATA_GO)
        resendRest();
}

void mtuResult(UINT16 max_frame_size) { zv_bt_spp.spp_mtu = max_frame_size; }

/* Inside the port layer's send: only the count is kept here; the rest goes
 * when the flow goes on again. */
void resendNeeded(UINT16 remaining_length) { gRemaining = remaining_length; }

const bt_spp_cb_t zv_btspp_callbacks = {connectionState, dataReceived, flowIndication, mtuResult, resendNeeded};

uint32_t serviceBit(uint32_t uuid)
{
    switch (uuid) {
    case kUuidSerialPort: return ZV_BT_ROLE_SPP;
    case kUuidAudioSource: return kFoundSource;
    case kUuidAudioSink: return ZV_BT_ROLE_A2DP_AVRCP;
    case kUuidHandsFree: return ZV_BT_ROLE_HFP;
    case kUuidHandsFreeGateway: return kFoundGateway;
    default: return 0;
    }
}

void requestSpp(const uint8_t *addr, uint32_t found)
{
    if ((found & ZV_BT_ROLE_SPP) != 0 && addr != nullptr)
        bt_spp_connect_req(addr);
}

void requestHfp(const uint8_t *addr, uint32_t found)
{
    if ((found & kFoundGateway) != 0 && zv_bt_sdp_profile_hooks.hfp_connect != nullptr)
        zv_bt_sdp_profile_hooks.hfp_connect(addr);
}

void requestA2dp(void *conn, uint32_t found)
{
    if ((found & kFoundSource) != 0 && zv_bt_sdp_profile_hooks.a2dp_connect != nullptr)
        zv_bt_sdp_profile_hooks.a2dp_connect(conn);
}

void servicesFound(void *p_conn, bt_property_t *property)
{
    if (property == nullptr || property->val == nullptr)
        return;
    const auto *rec = static_cast<const bt_service_record *>(property->val);
    uint32_t found = 0;
    for (UINT16 i = 0; i < rec->list_count; i++) {
        const uint32_t cls = rec->service_class_list != nullptr ? rec->service_class_list[i] : 0;
        ZV_LOG("srv %d class %#x profile %#x feature %#x ver %#x", int(i), unsigned(cls),
               unsigned(rec->profile_uuid_list != nullptr ? rec->profile_uuid_list[i] : 0),
               unsigned(rec->feature_list != nullptr ? rec->feature_list[i] : 0),
               unsigned(rec->profile_ver_list != nullptr ? rec->profile_ver_list[i] : 0));
        found |= serviceBit(cls);
    }
    auto *conn = static_cast<bt_conn_t *>(p_conn);
    const uint8_t *addr = conn != nullptr ? conn->dev.bdAddress : zorv_peer_addr.addr;
    switch (zv_bt_ble_role) {
    case ZV_BT_ROLE_HFP: requestHfp(addr, found); break;
    case ZV_BT_ROLE_A2DP_AVRCP: requestA2dp(conn, found); break;
    case ZV_BT_ROLE_SPP: requestSpp(addr, found); break;
    case ZV_BT_ROLE_SPP | ZV_BT_ROLE_HFP | ZV_BT_ROLE_A2DP_AVRCP:
        requestSpp(addr, found);
        requestHfp(addr, found);
        requestA2dp(conn, found);
        break;
    default: break;
    }
}

void sdpError(void *, int error) { ZV_LOG("sdp err %d", error); }

const bt_sdp_cb_t bt_sdp_callbacks = {servicesFound, sdpError};

bool connected() { return zorv_bt_spp_state == ZV_BTSPP_CONNECTION_STATE_CONNECTED && zv_spp_conn != nullptr; }

} // namespace

extern "C" {

int32_t zv_bt_spp_init(zv_bt_callback cb)
{
    const int32_t r = zv_bt_ble_profile_register(cb, false, ZV_BT_ROLE_SPP);
    if (r != ZV_BT_SUCCESS)
        return r;
    zorv_bt_spp_state = ZV_BTSPP_CONNECTION_STATE_DISCONNECTED;
    if (zv_bt_spp.resend.data == nullptr)
        zv_bt_spp.resend.data = static_cast<uint8_t *>(malloc(ZV_BT_SPP_MAX_SEND));
    zv_bt_spp.resend.len = 0;
    zv_bt_spp.send_flag = false;
    gRemaining = 0;
    zv_bt_spp_thread = zv_bt_ble_get_event_task();
    zv_spp_conn = nullptr;
    zv_bt_profile_hooks.sdp_register = zv_bt_sdp_init;
    zv_bt_profile_hooks.spp_register = zorv_bt_stack_spp_init;
    zv_bt_profile_hooks.spp_data_taken = dataTaken;
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_spp_release(void)
{
    zv_bt_ble_clear_role(ZV_BT_ROLE_SPP);
    zv_bt_release();
    zv_bt_spp_thread = nullptr;
    zv_spp_conn = nullptr;
    uint8_t *buf = zv_bt_spp.resend.data;
    zv_bt_spp.resend.data = nullptr;
    zv_bt_spp.resend.len = 0;
    free(buf);
    return ZV_BT_SUCCESS;
}

void zorv_bt_stack_spp_init(void)
{
    /* The data is taken once the application's callback had it, on the
     * API thread. */
    bt_spp_owner_takes_data(1);
    bt_spp_cb_register(&zv_btspp_callbacks);
}

void zv_bt_sdp_init(void) { bt_sdp_init(&bt_sdp_callbacks); }

int32_t zv_bt_spp_connect(zv_bt_addr_s addr)
{
    if (!zv_bt_ble_is_inited())
        return ZV_BT_NOT_INIT_ERR;
    if (!app_bt_state_get())
        return ZV_BT_NOT_START_ERR;
    if (zorv_bt_spp_state != ZV_BTSPP_CONNECTION_STATE_DISCONNECTED)
        return ZV_BT_BUSY_ERR;
    bt_stack_inquiry_info_t info = {};
    memcpy(info.addr, addr.addr, 6);
    info.page_scan_repetition_mode = 1;
    /* Set before the request: the link's answer may come before the call
     * returns. */
    zorv_peer_addr = addr;
    g_zv_bt_status = ZV_BT_STATUS_CONNECTING;
    const int r = bt_device_acl_connect(&info);
    if (r != BT_SUCCESS && r != BT_DONE && r != BT_PENDING) {
        g_zv_bt_status = ZV_BT_STATUS_IDLE;
        return ZV_BT_CONNECTION_FAILED_ERR;
    }
    return ZV_BT_SUCCESS;
}

int32_t zv_bt_spp_disconnect(void)
{
    if (!connected())
        return ZV_BT_BUSY_ERR;
    const int r = bt_spp_disconnect_req(zv_spp_conn);
    if (r == BT_SUCCESS || r == BT_DONE || r == BT_PENDING)
        return ZV_BT_SUCCESS;
    return ZV_BT_NO_CONNECTION_ERR;
}

int32_t zv_bt_spp_data_send(const uint8_t *buf, uint16_t len)
{
    if (!connected())
        return ZV_BT_NO_CONNECTION_ERR;
    if (len > ZV_BT_SPP_MAX_SEND || buf == nullptr || zv_bt_spp.resend.data == nullptr)
        return ZV_BT_INVALID_PARM_ERR;
    if (zv_bt_spp.send_flag) {
        ZV_LOG("resending");
        return ZV_BT_BUSY_ERR;
    }
    bt_conn_t *conn = zv_spp_conn;
    const bt_spp_t *port = bt_spp_port_of(conn);
    zv_bt_spp.send_flag = true;
    zv_bt_spp.port = port != nullptr ? port->now_port : 0;
    /* Kept before the send: a flow indication may ask for the rest before
     * this call returns. */
    memcpy(zv_bt_spp.resend.data, buf, len);
    zv_bt_spp.resend.len = len;
    gRemaining = 0;
    const int r = bt_spp_data_send(conn, buf, len, zv_bt_spp.port);
    if (r == BT_SUCCESS) {
        ZV_LOG("spp send succ");
        zv_bt_spp.send_flag = false;
        return ZV_BT_SUCCESS;
    }
    if (r == BT_RETRY) {
        ZV_LOG("try resend");
        return ZV_BT_PENDING;
    }
    ZV_LOG("spp send err");
    return ZV_BT_ERROR;
}

} // extern "C"
