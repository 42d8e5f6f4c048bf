/* The Serial Port Profile (module 16): its SDP record and RFCOMM server
 * port, connections made by SDP search and RFCOMM, sending in frames of
 * the negotiated size under flow control, and the profile callbacks.
 * Callbacks run on the Bluetooth Task. */
#include <string.h>

#include "bt_osi.h"
#include "bt_sdp.h"
#include "bt_spp.h"

// Its port and server counts size the arrays allocated at start; max_data_len goes into each
// client connection request.
const spp_config_t spp_config = {6, 1, 2, 667};

namespace {

// Keeps its value after a stop, when p_spp_info is null. Code that loops up to it must have
// checked p_spp_info first.
UINT8 g_max_spp_port;
UINT8 g_max_spp_server;
// Array of g_max_spp_port ports, null while the profile is stopped. Element 0 has a second role:
// SDP results are written into it, whichever port the connection will use.
bt_spp_t *p_spp_info;
t_SDP_serviceRecord *service_spp;
// A copy of the owner's table; its members may be null and are tested before each call.
bt_spp_cb_t bt_spp_cb;
// The registered RFCOMM server channel, 0 when there is none.
UINT8 gServerChannel;
/* The callbacks' owner reports the data it has taken (else: the callback's
 * return takes it). */
bool gOwnerTakesData;

/* Per port, the data callbacks whose data such an owner has not reported
 * taken yet: of the port's present channel (`held`) and of channels the
 * port had before (`gone`). The owner reports in the order it got the data,
 * so the reports of a closed channel come before those of the port's next
 * one: they return nothing, and never credit the next channel. */
struct Owed {
    UINT16 held, gone;
};
// Ports from this index on would not be counted; dataIndication then returns their credit itself.
constexpr UINT8 kMaxPorts = 8;
Owed gOwed[kMaxPorts];

/* The port's channel ended (or another replaces it): what its owner still
 * has of it is no longer that of the port's channel. */
void portChannelEnds(UINT8 port)
{
    if (port >= kMaxPorts)
        return;
    // With held 3 and gone 1 this leaves gone 4, so the owner's next four reports return no
    // credit.
    gOwed[port].gone = UINT16(gOwed[port].gone + gOwed[port].held);
    gOwed[port].held = 0;
}

/* The classic connection records and the port each one uses (the
 * connection record itself is the device manager's). */
struct Attachment {
    // Null marks a free entry.
    const bt_conn_t *conn;
    bt_spp_t *port;
};
// An entry outlives its channel: a disconnect does not remove it, so a later connection on the
// same record finds its old port again. The table is emptied at start and stop.
Attachment gAttach[8];

// The third number in the sequence elements below is the encoded size of their content in bytes
// and must be kept in step by hand. These two 16-bit UUIDs take 3 bytes each, which gives the 6 in
// kSppAttrs.
const t_SDP_dataElement kClass[] = {{1, SDP_UUID, 0, 0x1101}, {1, SDP_UUID, 0, 0x1200}};
const t_SDP_dataElement kL2cap[] = {{1, SDP_UUID, 0, 0x0100}};
// The channel number is a placeholder because it is not known before the record has a handle. The
// UUID takes 3 bytes and the one-byte integer 2, hence the 5 in kProtocols.
const t_SDP_dataElement kRfcomm[] = {{1, SDP_UUID, 0, 0x0003}, {0, SDP_UINT, 0, SDP_PLACEHOLDER_HANDLE_LOW}};
// With their two-byte headers the inner sequences take 5 and 7 bytes, the 12 given for attribute
// 0x0004.
const t_SDP_dataElement kProtocols[] = {{5, SDP_SEQUENCE, 3, uintptr_t(kL2cap)},
                                        {5, SDP_SEQUENCE, 5, uintptr_t(kRfcomm)}};
const t_SDP_dataElement kBrowse[] = {{1, SDP_UUID, 0, 0x1002}};
const t_SDP_dataElement kProfile[] = {{1, SDP_UUID, 0, 0x1101}, {1, SDP_UINT, 0, 0x0102}};
// The inner sequence holds 6 bytes and has a two-byte header, the 8 given for attribute 0x0009.
const t_SDP_dataElement kProfiles[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kProfile)}};
const char kName[] = "SerialPort";
// The service name is sent without its terminating zero, hence the sizeof minus 1.
const t_SDP_attribute kSppAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 6, uintptr_t(kClass)}},
    {0x0004, {5, SDP_SEQUENCE, 12, uintptr_t(kProtocols)}},
    {0x0005, {5, SDP_SEQUENCE, 3, uintptr_t(kBrowse)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kProfiles)}},
    {0x0100, {5, SDP_TEXT, sizeof(kName) - 1, uintptr_t(kName)}},
};
// The 5 is the number of rows in kSppAttrs and must change with it. The record is not const, as it
// gets linked into the database.
t_SDP_serviceRecord spp_service = {5, 0, kSppAttrs, nullptr};

bt_spp_t *portOf(const bt_conn_t *c)
{
    // Free entries have a null conn, so without the second test a null connection would match one
    // of them.
    for (auto &a : gAttach)
        if (a.conn == c && c != nullptr)
            return a.port;
    return nullptr;
}

void attach(const bt_conn_t *c, bt_spp_t *port)
{
    // An existing entry is changed in place, so a connection has at most one entry and portOf
    // gives the port attached last.
    for (auto &a : gAttach)
        if (a.conn == c) {
            a.port = port;
            return;
        }
    for (auto &a : gAttach)
        if (a.conn == nullptr) {
            a = {c, port};
            return;
        }
}

// Returns the index of the first unused port, or 255. The port is cleared in part but not
// reserved: it stays free until the caller sets isUsed, and address, dlci and state keep their old
// values.
UINT8 spp_find_free_port()
{
    for (UINT8 i = 0; i < g_max_spp_port; i++) {
        bt_spp_t &p = p_spp_info[i];
        if (!p.isUsed) {
            p.uuid16 = 0;
            p.uuid128 = nullptr;
            p.isServer = 0;
            p.sendCount = p.full_length = p.full_send_count = 0;
            return i;
        }
    }
    BT_LOG("[spp]-%s can not find free port", __func__);
    return 255;
}

UINT8 spp_find_port_bydlci(UINT8 dlci)
{
    // A dlci of 0 marks a port without a channel, so looking for 0 finds nothing.
    for (UINT8 i = 0; i < g_max_spp_port; i++)
        if (p_spp_info[i].dlci == dlci && dlci != 0)
            return i;
    return 255;
}

// Starts the search for the peer's serial port service. The answer comes back as
// SDP_SEARCH_RESULT_MSG and is handled in spp_sdp_search_callback, which goes on to open the
// channel.
void host_spp_sdp(bt_spp_t *p)
{
    p->sdp_status = 1;
    p->need_connect_after_sdp = 1;
    UINT32 uuid = 0x1101;
    // The service classes, the protocol list, which holds the RFCOMM channel, and the profile
    // list, which holds the version.
    UINT32 ids[3] = {0x0001, 0x0004, 0x0009};
    const t_SDP_SearchPattern pattern = {1, &uuid};
    const t_SDP_AttributeIDs attrs = {3, nullptr, ids};
    const t_SDP_StopRule rule = {1, 100, 1024};
    sdp_service_browse(p->address, &pattern, &attrs, &rule, BT_MODULE_SPP);
}

void spp_sdp_search_callback(t_SDP_Results *results)
{
    if (results == nullptr)
        return;
    // The parsed form is only needed within this function; it and results are both released at the
    // end, also when parsing failed.
    auto *parsed = static_cast<t_SDP_service_Parse_Results *>(osi_calloc(sizeof(t_SDP_service_Parse_Results)));
    bt_spp_t *first = p_spp_info;
    UINT8 channel = 0;
    if (parsed != nullptr && first != nullptr && sdp_service_result_parse(results, parsed) == 0) {
        bool seen = false;
        // The number found may exceed what the parsed array can hold, so the loop is limited to
        // the array.
        const UINT32 n = parsed->total_searched < SDP_MAX_PARSED_SERVICES ? parsed->total_searched
                                                                          : SDP_MAX_PARSED_SERVICES;
        for (UINT32 i = 0; i < n; i++) {
            const t_SDP_service_Results &e = parsed->service[i];
            // The service counts when either its class or its profile entry names the Serial Port.
            if (e.SC_uuid != 0x1101 && e.PDL_uuid != 0x1101)
                continue;
            if (results->element != nullptr)
                memcpy(first->address, results->element->deviceAddress, 6);
            first->sdp_feature = e.feature;
            first->profile_ver = e.profile_ver;
            first->sdp_status = 2;
            if (seen)
                break;
            // RFCOMM server channels run from 1 to 30; an entry with another value cannot be
            // connected to, and the search goes on.
            if (e.chn_num != 0 && e.chn_num <= 30) {
                channel = UINT8(e.chn_num);
                first->sdp_rf_serverChannel = channel;
                seen = true;
            }
        }
    }
    if (first != nullptr) {
        if (channel != 0) {
            first->need_connect_after_sdp = 0;
            // The outcome of this request arrives as RSE_CONNECT_CFM in connectConfirm.
            rse_cliconnect_port(first->address, channel, spp_config.max_data_len, BT_MODULE_SPP);
        } else {
            // Status 3 records that no usable channel was found; 1 was set when the search began
            // and 2 when a matching service turned up.
            first->sdp_status = 3;
        }
    }
    osi_free(parsed);
    sdp_free_results(results);
}

// Completes an outgoing connection: picks the port, fills it from the message and tells the owner.
void connectConfirm(const st_t_RSE_Msg_Para_t *m)
{
    BT_LOG("[spp]-%s status=%d schan=%d dlci=0x%x", __func__, m->status, m->schan, m->dlci);
    bt_conn_t *c = bt_stack_find_conn_by_addr(m->address);
    if (m->status != 0) {
        BT_LOG("[spp]-%s spp connect failed status=%d ", __func__, m->status);
        // The callback identifies the peer by its connection record, so without one the failure is
        // only logged.
        if (c != nullptr && bt_spp_cb.connection_state_callback != nullptr)
            bt_spp_cb.connection_state_callback(c, BTSPP_CONNECTION_STATE_DISCONNECTED, 0);
        return;
    }
    const UINT8 free = spp_find_free_port();
    if (free == 255) {
        // The channel is already open by now, so without a port to hold it it has to be closed
        // again.
        rse_clidisconnect_port(m->address, m->schan);
        return;
    }
    if (c == nullptr)
        return;
    bt_spp_t *p = portOf(c);
    // The port attached by spp_connect_req_by_addr is used unless it already carries a live
    // channel. A second channel to the same peer gets the free port, and portOf then returns that
    // one; the first stays reachable by its index.
    if (p == nullptr || (p->isUsed && p->spp_state == BTSPP_CONNECTION_STATE_CONNECTED)) {
        BT_LOG("[spp]-%s p_conn->spp is NULL", __func__);
        p = &p_spp_info[free];
        attach(c, p);
    }
    p->max_frame_size = m->max_frame_size;
    p->dlci = m->dlci;
    p->schan = m->schan;
    memcpy(p->address, m->address, 6);
    p->isUsed = 1;
    p->isServer = 0;
    p->spp_state = BTSPP_CONNECTION_STATE_CONNECTED;
    // The distance from the start of the array is the port's index, the number
    // spp_send_data_to_peer and the data callback use.
    p->now_port = UINT16(p - p_spp_info);
    // A port released by spp_disconnect_req_by_addr can be taken again before its disconnect
    // indication has arrived. Its old data is written off here, so that late reports do not give
    // credits to the new channel.
    portChannelEnds(UINT8(p->now_port));
    // The search left its results in the first record, so they are copied to the port really used.
    p->sdp_feature = p_spp_info[0].sdp_feature;
    p->profile_ver = p_spp_info[0].profile_ver;
    p->sdp_status = p_spp_info[0].sdp_status;
    if (bt_spp_cb.connection_state_callback != nullptr)
        bt_spp_cb.connection_state_callback(c, BTSPP_CONNECTION_STATE_CONNECTED, p->profile_ver);
}

// Handles a peer connecting to our server channel. The peer waits for an answer, so each path
// sends one: 1 accepts, 0 refuses.
void connectIndication(const st_t_RSE_Msg_Para_t *m)
{
    BT_LOG("[spp]-%s schan=%d dlci=%d", __func__, m->schan, m->dlci);
    const UINT8 free = spp_find_free_port();
    if (free == 255) {
        BT_LOG("[spp]-%s can not find port", __func__);
        rse_srv_connect_response(m->address, m->dlci, 0);
        return;
    }
    bt_conn_t *c = bt_stack_find_conn_by_addr(m->address);
    if (c == nullptr) {
        /* Without a link record nobody could use the port: refused. */
        rse_srv_connect_response(m->address, m->dlci, 0);
        return;
    }
    bt_spp_t *p = portOf(c);
    // Unlike in connectConfirm, any attached port in use is passed over, whatever its state.
    if (p == nullptr || p->isUsed) {
        p = &p_spp_info[free];
        attach(c, p);
    }
    p->max_frame_size = m->max_frame_size;
    p->dlci = m->dlci;
    p->schan = m->schan;
    memcpy(p->address, m->address, 6);
    p->spp_state = BTSPP_CONNECTION_STATE_CONNECTED;
    p->now_port = UINT16(p - p_spp_info);
    portChannelEnds(UINT8(p->now_port));
    p->isUsed = 1;
    p->isServer = 1;
    // If the acceptance cannot be sent, the port is given back. With dlci 0 no later message will
    // find it, and the owner hears nothing of the attempt.
    if (rse_srv_connect_response(m->address, m->dlci, 1) != 0) {
        p->spp_state = BTSPP_CONNECTION_STATE_DISCONNECTED;
        p->isUsed = 0;
        p->dlci = 0;
        return;
    }
    // The size in the indication is replaced by the one in RFCOMM's own channel record when that
    // can be found, since spp_send_data_to_peer cuts its frames to it.
    kvrbt_rfcomm_se_user *port = nullptr;
    if (bt_rfcomm_se_lookup_stack_entity_by_addr_and_dlci(&port, m->address, m->dlci) == BT_SUCCESS)
        p->max_frame_size = port->dlc_params.max_frame_size;
    if (bt_spp_cb.connection_state_callback != nullptr)
        bt_spp_cb.connection_state_callback(c, BTSPP_CONNECTION_STATE_CONNECTED, p->profile_ver);
}

void dataIndication(const st_t_RSE_Msg_Para_t *m)
{
    const UINT8 i = spp_find_port_bydlci(m->dlci);
    // The DLCI alone does not tell peers apart, so the address has to match too.
    if (i == 255 || memcmp(p_spp_info[i].address, m->address, 6) != 0) {
        /* Nobody's port: the frame goes, its credit comes back. */
        BT_LOG("[spp]-%s can not find port", __func__);
        rse_free_write_buffer(m->p_buf);
        rse_data_taken(m->address, m->dlci, 1);
        return;
    }
    // Decides who returns the frame's credit. It is the owner, through bt_spp_data_taken, if it
    // got the data and has asked to report; otherwise it is this function. Returning it in both
    // places would let the peer send more than was taken.
    const bool toOwner = bt_spp_cb.data_recv_callback != nullptr && m->p_buf != nullptr;
    const bool ownerReports = toOwner && gOwnerTakesData && i < kMaxPorts;
    if (ownerReports)
        gOwed[i].held++;
    // The buffer is freed right after the callback, so an owner that needs the data longer has to
    // copy it.
    if (toOwner)
        bt_spp_cb.data_recv_callback(i, m->p_buf->data, m->p_buf->len);
    rse_free_write_buffer(m->p_buf);
    if (!ownerReports)
        rse_data_taken(m->address, m->dlci, 1);
}

/* The owner took one data callback's data of port `port`. */
void dataTaken(UINT16 port)
{
    if (port >= g_max_spp_port || port >= kMaxPorts)
        return;
    Owed &o = gOwed[port];
    // Reports arrive in the order of the data, so those of a closed channel are used up first.
    // With gone 2 and held 1, the third report is the first to return a credit.
    if (o.gone > 0) {
        o.gone--; /* of a channel that has closed */
        return;
    }
    // A report with no data outstanding is ignored, or the peer would be given a credit too many.
    if (o.held == 0)
        return;
    o.held--;
    const bt_spp_t &p = p_spp_info[port];
    // The channel may have been given up while its data was still counted as held; then there is
    // nobody to credit.
    if (p.isUsed && p.dlci != 0)
        rse_data_taken(p.address, p.dlci, 1);
}

void disconnectIndication(const st_t_RSE_Msg_Para_t *m)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(m->address);
    const UINT8 i = spp_find_port_bydlci(m->dlci);
    if (c == nullptr || i == 255) {
        BT_LOG("[spp]-%s p_conn /spp is NULL", __func__);
        return;
    }
    bt_spp_t *p = &p_spp_info[i];
    if (p->spp_state == BTSPP_CONNECTION_STATE_DISCONNECTING) {
        BT_LOG("[spp]-%s connect status is disconnecting", __func__);
        return;
    }
    // The port is cleared before the owner is told, so during the callback it already counts as
    // free. Setting dlci to 0 ends the lookups by DLCI.
    p->spp_state = BTSPP_CONNECTION_STATE_DISCONNECTED;
    portChannelEnds(i);
    p->dlci = 0;
    p->isUsed = 0;
    p->isServer = 0;
    p->sdp_status = 0;
    p->profile_ver = 0;
    p->sdp_rf_serverChannel = 0;
    if (bt_spp_cb.connection_state_callback != nullptr)
        bt_spp_cb.connection_state_callback(c, BTSPP_CONNECTION_STATE_DISCONNECTED, 0);
}

// Installed as RFCOMM's hook when the profile starts, to pass the frame size on to the owner.
void mtuResult(UINT16 max_frame_size)
{
    if (bt_spp_cb.mtu_result_callback != nullptr)
        bt_spp_cb.mtu_result_callback(max_frame_size);
}

const bt_spp_if_t btspp_if = {sppif_init, spp_connect_req_by_addr, spp_send_data_to_peer, spp_disconnect_req_by_addr};

} // namespace

extern "C" const bt_spp_if_t *btspp_get_interface(void) { return &btspp_if; }
extern "C" const bt_spp_cb_t *btspp_get_callback(void) { return &bt_spp_cb; }
extern "C" bt_spp_t *bt_spp_port_of(const bt_conn_t *p_conn) { return portOf(p_conn); }
extern "C" UINT8 bt_spp_server_channel(void) { return gServerChannel; }

// Chooses who returns credits: when on, the owner must call bt_spp_data_taken once for each data
// callback, or the peer runs out of credits and stops sending.
extern "C" void bt_spp_owner_takes_data(UINT8 on) { gOwnerTakesData = on != 0; }

// Posts the port number to this module instead of acting at once, so the counts in gOwed are
// changed by the message dispatch and not in the caller's context.
extern "C" int bt_spp_data_taken(UINT16 port)
{
    return host_send_message(SPP_DATA_TAKEN_MSG, BT_MODULE_SPP, BT_MODULE_SPP, sizeof port, &port);
}

// The table is copied, so the caller need not keep it. A second call replaces all callbacks,
// including with null ones.
extern "C" int sppif_init(const bt_spp_cb_t *callbacks)
{
    if (callbacks == nullptr)
        return BT_INVALIDPARAM;
    bt_spp_cb = *callbacks;
    return 0;
}

// Opens a channel to a peer that already has a connection record. A return of 0 means only that
// the SDP search was asked for; the RFCOMM channel follows from spp_sdp_search_callback and the
// owner's callback from connectConfirm.
extern "C" int spp_connect_req_by_addr(const UINT8 *addr)
{
    if (p_spp_info == nullptr || addr == nullptr)
        return BT_INVALIDPARAM;
    const UINT8 free = spp_find_free_port();
    if (free == 255)
        return BT_NORESOURCES;
    bt_conn_t *c = bt_stack_find_conn_by_addr(addr);
    if (c == nullptr) {
        BT_LOG("[spp]-%s p_conn is NULL", __func__);
        return BT_INVALIDPARAM;
    }
    bt_spp_t *p = portOf(c);
    if (p == nullptr) {
        // A port taken over from earlier use is wiped completely, as spp_find_free_port leaves
        // fields such as the old dlci behind.
        p = &p_spp_info[free];
        memset(p, 0, sizeof(*p));
        attach(c, p);
    }
    p->sdp_status = 0;
    p->spp_state = BTSPP_CONNECTION_STATE_DISCONNECTED;
    p->isServer = 0;
    p->sdp_rf_serverChannel = 0;
    p->profile_ver = 0x0102;
    memcpy(p->address, addr, 6);
    /* The SDP answer is written into the first record (one device). */
    if (p != p_spp_info)
        memcpy(p_spp_info[0].address, addr, 6);
    host_spp_sdp(p);
    return 0;
}

// Sends data in frames of at most max_frame_size bytes, copying it into RFCOMM buffers. BT_RETRY
// means that a part may have gone out already; the resend callback tells how much is left.
extern "C" int spp_send_data_to_peer(bt_conn_t *p_conn, const UINT8 *data, UINT16 length, UINT16 port)
{
    // A valid port index decides; with any other value the port attached to the connection is
    // used.
    bt_spp_t *p = port < g_max_spp_port && p_spp_info != nullptr ? &p_spp_info[port] : portOf(p_conn);
    if (p != nullptr)
        BT_LOG("[spp]-%s port= %d p_spp->spp_state = 0x%x length= %d", __func__, port, p->spp_state, length);
    // A frame size of 0 has to be refused here, because the loop below would not advance.
    if (p == nullptr || p->spp_state != BTSPP_CONNECTION_STATE_CONNECTED || length == 0 || data == nullptr ||
        p->max_frame_size == 0) {
        BT_LOG("[spp]-%s spp status is not connected or length is 0", __func__);
        return BT_INVALIDPARAM;
    }
    p->full_length = length;
    p->sendCount = 0;
    p->full_send_count = 0;
    int r = 0;
    // With 1000 bytes and a frame size of 400, frames of 400, 400 and 200 bytes start at 0, 400
    // and 800.
    for (UINT32 at = 0; at < length; at += p->max_frame_size) {
        const UINT16 size = UINT16(length - at < p->max_frame_size ? length - at : p->max_frame_size);
        hci_data_t *buf = nullptr;
        if (rse_get_write_buffer(p->address, p->dlci, UINT16(size + 2), 1, &buf) != 0) {
            BT_LOG("[spp]-%s spp need resend", __func__);
            // The owner gets the number of bytes not sent, counted from the end: if the third of
            // those frames fails it is 200, and only that tail must be sent again.
            if (bt_spp_cb.resend_callback != nullptr)
                bt_spp_cb.resend_callback(UINT16(length - at));
            return BT_RETRY;
        }
        memcpy(buf->data, data + at, size);
        buf->len = size;
        r = rse_write(p->address, p->dlci, buf);
        if (r != 0) {
            // The buffer was not accepted, so it is still ours to free.
            rse_free_write_buffer(buf);
            BT_LOG("[spp]-%s spp need resend 222", __func__);
            if (bt_spp_cb.resend_callback != nullptr)
                bt_spp_cb.resend_callback(UINT16(length - at));
            return BT_RETRY;
        }
        p->sendCount++;
        // The bytes RFCOMM has accepted so far, while sendCount counts the frames.
        p->full_send_count = UINT16(at + size);
    }
    return r;
}

// Asks for the channel to be closed and returns BT_PENDING; the owner's callback follows when
// disconnectIndication gets the release.
extern "C" int spp_disconnect_req_by_addr(bt_conn_t *p_conn)
{
    bt_spp_t *p = portOf(p_conn);
    if (p == nullptr)
        return BT_INVALIDPARAM;
    if (p->spp_state != BTSPP_CONNECTION_STATE_DISCONNECTING) {
        // RFCOMM has separate calls for the side that accepted the channel and the side that
        // opened it.
        if (p->isServer) {
            rse_srv_disconnect_port(p->address, p->schan);
        } else {
            BT_LOG("[spp]-%s rse_clidisconnect_port", __func__);
            rse_clidisconnect_port(p->address, p->schan);
        }
        /* The port stays findable by its DLCI until the release arrives. */
        p->spp_state = BTSPP_CONNECTION_STATE_DISCONNECTED;
        // From here on spp_find_free_port may hand the port out again, and dataTaken returns no
        // more credits for it.
        p->isUsed = 0;
        p->isServer = 0;
        p->sdp_status = 0;
    }
    return BT_PENDING;
}

extern "C" void bt_spp_layer_ctrl(UINT8 flags)
{
    if (bt_stack_get_host_mode() == 2)
        return;
    // The flags are compared as a whole, so START or STOP combined with another flag does nothing
    // here.
    if (flags == BT_LAYER_START) {
        g_max_spp_port = spp_config.max_ports;
        g_max_spp_server = spp_config.server_num;
        // A start without a stop before it replaces the old arrays, which are freed first.
        osi_free(p_spp_info);
        osi_free(service_spp);
        p_spp_info = static_cast<bt_spp_t *>(osi_calloc(sizeof(bt_spp_t) * g_max_spp_port));
        if (p_spp_info == nullptr) {
            BT_LOG("[spp]-%s no memory for the ports", __func__);
            return;
        }
        service_spp = static_cast<t_SDP_serviceRecord *>(osi_calloc(sizeof(t_SDP_serviceRecord) * g_max_spp_server));
        if (service_spp == nullptr) {
            // The ports are given up as well, so that a null p_spp_info goes on meaning that the
            // profile is not running.
            osi_free(p_spp_info);
            p_spp_info = nullptr;
            return;
        }
        // The entries point into the port array just replaced and would dangle.
        memset(gAttach, 0, sizeof(gAttach));
        memset(gOwed, 0, sizeof(gOwed));
        bt_rfcomm_mtu_result_hook = mtuResult;
        // Goes with the rse_data_taken calls in this file, which return the credits one by one.
        rse_set_credits_by_owner(BT_MODULE_SPP, 1);
        /* `host_spp_register_services`: the record's handle names the channel. */
        spp_service.next = nullptr;
        // The record is static and may still hold a link from an earlier start, which is why next
        // is cleared before it is added again.
        const UINT32 handle = bthost_sdp_add_service(&spp_service);
        // The low byte of the handle serves as the channel, so a handle of 0x10003 would give
        // channel 3.
        gServerChannel = UINT8(handle);
        // Without a handle no port is registered. A failure leaves channel 0 and no server, but
        // the ports remain for outgoing connections.
        if (handle == 0 || rse_srv_register_port(&gServerChannel, BT_MODULE_SPP) != 0) {
            BT_LOG("[spp]-%s server channel %d not registered", __func__, gServerChannel);
            gServerChannel = 0;
        }
    } else if (flags == BT_LAYER_STOP) {
        osi_free(p_spp_info);
        osi_free(service_spp);
        // A null array is what the dispatcher and spp_connect_req_by_addr recognise a stopped
        // profile by; gAttach is emptied because its ports are gone.
        p_spp_info = nullptr;
        service_spp = nullptr;
        gServerChannel = 0;
        memset(gAttach, 0, sizeof(gAttach));
    }
}

extern "C" void bt_spp_module_msg_dispatch(module_message_t *msg)
{
    if (p_spp_info == nullptr) {
        // A connect indication carries its parameters in a block of its own, which the receiver
        // has to free even when the profile is stopped.
        if (msg->msg_id == RSE_CONNECT_IND)
            osi_free(msg->data);
        return;
    }
    if (msg->msg_id == SDP_SEARCH_RESULT_MSG) {
        // The callback takes over the results and frees them.
        spp_sdp_search_callback(static_cast<t_SDP_Results *>(msg->data));
        return;
    }
    if (msg->msg_id == SPP_DATA_TAKEN_MSG) {
        UINT16 port = 0;
        if (msg->length >= sizeof port) {
            memcpy(&port, msg->data, sizeof port);
            dataTaken(port);
        }
        return;
    }
    // Handled apart from the other RFCOMM messages because its data is a separate block, freed
    // here once the indication is dealt with.
    if (msg->msg_id == RSE_CONNECT_IND) {
        auto *m = static_cast<st_t_RSE_Msg_Para_t *>(msg->data);
        if (m != nullptr)
            connectIndication(m);
        osi_free(m);
        return;
    }
    // The range test relies on the numeric order of the message IDs; the length test makes sure
    // that the copy below stays within the data.
    if (msg->msg_id < RSE_CONNECT_CFM || msg->msg_id > RSE_DISCONNECT_IND || msg->length < sizeof(st_t_RSE_Msg_Para_t))
        return;
    st_t_RSE_Msg_Para_t m;
    memcpy(&m, msg->data, sizeof(m));
    switch (msg->msg_id) {
    case RSE_CONNECT_CFM: connectConfirm(&m); break;
    case RSE_DATA_IND: dataIndication(&m); break;
    case RSE_FLOW_IND:
        // Flow changes are passed on only for a channel that belongs to one of our ports.
        if (spp_find_port_bydlci(m.dlci) != 255 && bt_spp_cb.flowctrl_ind_callback != nullptr)
            bt_spp_cb.flowctrl_ind_callback(m.status);
        break;
    case RSE_DISCONNECT_IND: disconnectIndication(&m); break;
    default: break;
    }
}
