/* The A2DP layer (module 11): layer control, the service record of the
 * role, the local stream end points, the records of the peers, outgoing
 * connections through the peer's SDP record, the bookkeeping of the
 * signalling, media and reporting channels over L2CAP PSM 0x0019, and the
 * application's signalling requests. Runs on the Bluetooth Task. */
#include <string.h>

#include "a2dp_internal.h"
#include "audio_codec.h"
#include "bt_osi.h"
#include "bt_stack.h"

namespace a2dp {
namespace {

// browsePeer searches for the class opposite to the local role, so a source looks for 0x110B and a
// sink for 0x110A. 0x110D names the profile itself and is what sdpResult matches in the peer's
// answer.
constexpr UINT16 kUuidSource = 0x110A;
constexpr UINT16 kUuidSink = 0x110B;
constexpr UINT16 kUuidA2dp = 0x110D;
// The major version is in the high byte and the minor in the low one: 0x0103 is 1.3. It is
// advertised in both records and is a new record's value until SDP tells the peer's.
constexpr UINT16 kProfileVersion = 0x0103;
// 48 bytes is the smallest MTU L2CAP allows on such a channel, so no conforming peer offers less.
constexpr UINT16 kMinMtu = 48;
constexpr UINT8 kMediaAudio = 0;
/* The L2CAP connection result "PSM not supported". */
constexpr UINT16 kPsmNotSupported = 2;

/* The capabilities every local end point offers: Media Transport, SBC
 * (16, 32 and 44.1 kHz, every channel mode, block length, subband count
 * and allocation, bit pool 2..32) and SCMS-T content protection. */
const UINT8 kLocalCaps[] = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xEF, 0xFF, 0x02, 0x20, 0x04, 0x02, 0x02, 0x00};

/* ---- the two service records ---- */

const t_SDP_dataElement kSinkClass[] = {{1, SDP_UUID, 0, kUuidSink}};
const t_SDP_dataElement kSourceClass[] = {{1, SDP_UUID, 0, kUuidSource}};
// Lengths of the enclosing sequences are written by hand and must follow any change here. A 16-bit
// element takes 3 bytes (header and value), so two make the 6 given in kProtocols; each inner
// sequence adds a 2-byte header, and two of 8 make the 16 given for attribute 0x0004.
const t_SDP_dataElement kL2cap[] = {{1, SDP_UUID, 0, 0x0100}, {1, SDP_UINT, 0, AVDTP_PSM}};
const t_SDP_dataElement kAvdtp[] = {{1, SDP_UUID, 0, 0x0019}, {1, SDP_UINT, 0, kProfileVersion}};
const t_SDP_dataElement kProtocols[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kL2cap)}, {5, SDP_SEQUENCE, 6, uintptr_t(kAvdtp)}};
const t_SDP_dataElement kProfile[] = {{1, SDP_UUID, 0, kUuidA2dp}, {1, SDP_UINT, 0, kProfileVersion}};
const t_SDP_dataElement kProfiles[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kProfile)}};
const char kSinkName[] = "A2DP_SINK";
const char kSourceName[] = "A2DP_SOURCE";
const char kProvider[] = "Dravik";

// The number of entries is repeated as the 6 in a2dp_register_service; change both together. Text
// lengths leave out the terminating zero, so "A2DP_SINK" counts 9.
const t_SDP_attribute kSinkAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 3, uintptr_t(kSinkClass)}},
    {0x0004, {5, SDP_SEQUENCE, 16, uintptr_t(kProtocols)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kProfiles)}},
    {0x0100, {5, SDP_TEXT, sizeof(kSinkName) - 1, uintptr_t(kSinkName)}},
    {0x0102, {5, SDP_TEXT, sizeof(kProvider) - 1, uintptr_t(kProvider)}},
    {0x0311, {1, SDP_UINT, 0, 0x0001}},
};
const t_SDP_attribute kSourceAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 3, uintptr_t(kSourceClass)}},
    {0x0004, {5, SDP_SEQUENCE, 16, uintptr_t(kProtocols)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kProfiles)}},
    {0x0100, {5, SDP_TEXT, sizeof(kSourceName) - 1, uintptr_t(kSourceName)}},
    {0x0102, {5, SDP_TEXT, sizeof(kProvider) - 1, uintptr_t(kProvider)}},
    {0x0311, {1, SDP_UINT, 0, 0x0001}},
};

// The SDP database works with this very structure, so it has to be removed there by its handle
// before it is freed.
t_SDP_serviceRecord *gServiceRecord; /* heap, while the layer runs */

/* ---- module state ---- */

bt_a2dp_role_t gRole = BT_A2DP_ROLE_SOURCE;
// One set for the whole layer: the avdtp part of each record taken while it exists points into
// these same lists.
Tables *gTables;
// A slot is free exactly when its p_conn is null; releasing a record means no more than clearing
// that pointer.
bt_a2dp_t *gConnList; /* max_acl_links records */
UINT8 gConnCount;
// Kept for the layer, not per record, and cleared when a channel of a recorded peer closes.
UINT8 gDiscReqFlag; /* bit 0 the peer configured the signalling channel, bit 1 ours was accepted */
UINT16 gMediaMtu = 1021, gSignalMtu = 48;
// Stays set through stopLayer, so that a restart does not add the link-down listener a second
// time.
bool gListening;

// The table itself must exist, since it is dereferenced here; its single entries may be null and
// are tested before each call.
const bt_a2dp_cb_t &cb() { return *bta2dp_get_callback(); }

/* A sink only plays what it receives, as SBC: a build without the SBC
 * decoder offers no sink rather than one that takes a stream and plays
 * nothing. */
bool sinkWithoutDecoder() { return gRole == BT_A2DP_ROLE_SINK && !auSbcDecoderAvailable(); }

void registerSep()
{
    Tables *t = gTables;
    // A full table is left as it is, without an error to the caller.
    if (t == nullptr || t->sep_count >= AVDTP_MAX_LOCAL_SEPS)
        return;
    avdtp_sep_t &s = t->sep_list[t->sep_count];
    memset(&s, 0, sizeof(s));
    s.state = 1;
    // SEIDs start at 1 while the table index starts at 0: the first end point sits at index 0 with
    // SEID 1, the second at index 1 with SEID 2.
    s.seid = UINT8(t->sep_count + 1);
    s.role = UINT8(gRole);
    s.media_type = kMediaAudio;
    s.codec_type = SEP_CODEC_SBC;
    s.service_caps_size = sizeof(kLocalCaps);
    memcpy(s.service_caps, kLocalCaps, sizeof(kLocalCaps));
    t->sep_count++;
}

/* A free record made ready for `c` (step one of every set-up). */
bt_a2dp_t *takeRecord(bt_conn_t *c)
{
    if (gConnList == nullptr)
        return nullptr;
    bt_a2dp_t *r = nullptr;
    // The loop stops at the first free slot, because r is then no longer null.
    for (UINT8 i = 0; i < gConnCount && r == nullptr; i++)
        if (gConnList[i].p_conn == nullptr)
            r = &gConnList[i];
    if (r == nullptr)
        return nullptr;
    // Wipes whatever the previous peer left, including channel ids, state bits and the SDP status,
    // so a reused slot starts by browsing again.
    memset(r, 0, sizeof(*r));
    r->profile_ver = kProfileVersion;
    r->role = UINT8(gRole);
    if (gTables != nullptr) {
        // The list is shared by pointer but its count is copied, so end points registered later
        // would not show in a record already taken.
        r->avdtp.p_sep = gTables->sep_list;
        r->avdtp.sep_count = gTables->sep_count;
        r->avdtp.p_peer_sep = gTables->peer_sep_list;
        memset(gTables->peer_sep_list, 0, sizeof(gTables->peer_sep_list));
        gTables->peer_sep_count = 0;
        gTables->peer_sep_get_index = 0;
    }
    // Set last, after the memset that would clear it; from here on the slot counts as taken and
    // a2dp_get_record finds it.
    r->p_conn = c;
    return r;
}

// Used for the media channel this side opens and for every channel accepted from a peer,
// signalling included; connectSignalling instead asks for exactly the signalling MTU.
l2_config_req_params_t channelParams() { return {kMinMtu, gMediaMtu, kMinMtu, gMediaMtu, 0xFFFF, 0}; }

// Only starts the connection. The channel enters the record in connectConfirm, when
// L2CA_CONNECT_CFM reports success.
int connectSignalling(bt_a2dp_t *r)
{
    const l2_config_req_params_t p = {gSignalMtu, gSignalMtu, gSignalMtu, gSignalMtu, 0xFFFF, 0};
    return l2cap_connect_and_config(r->p_conn->dev.bdAddress, AVDTP_PSM, BT_MODULE_AVDTP, &p);
}

int browsePeer(bt_a2dp_t *r)
{
    UINT32 *uuid = static_cast<UINT32 *>(osi_malloc(sizeof(UINT32)));
    UINT32 *ids = static_cast<UINT32 *>(osi_malloc(4 * sizeof(UINT32)));
    // This result stands if either allocation fails; both arrays are released below on each path.
    int res = BT_NORESOURCES;
    if (uuid != nullptr && ids != nullptr) {
        *uuid = gRole == BT_A2DP_ROLE_SOURCE ? kUuidSink : kUuidSource;
        // Service class list, protocol descriptor list, profile descriptor list and supported
        // features. With the null range array below, each is requested as a single 16-bit ID.
        ids[0] = 0x0001;
        ids[1] = 0x0004;
        ids[2] = 0x0009;
        ids[3] = 0x0311;
        const t_SDP_SearchPattern pattern = {1, uuid};
        const t_SDP_AttributeIDs attrs = {4, nullptr, ids};
        // At most 1 record, 100 seconds and 1024 bytes.
        const t_SDP_StopRule rule = {1, 100, 1024};
        res = sdp_service_browse(r->p_conn->dev.bdAddress, &pattern, &attrs, &rule, BT_MODULE_AVDTP);
    }
    osi_free(uuid);
    osi_free(ids);
    return res;
}

// Takes ownership of the results and frees them on every way out.
void sdpResult(t_SDP_Results *results)
{
    if (results == nullptr)
        return;
    // The peer is known only by the address in the first element. Without an element there is no
    // connection to look up, and the results are dropped below.
    bt_conn_t *c = results->element != nullptr ? bt_stack_find_conn(nullptr, results->element->deviceAddress) : nullptr;
    bt_a2dp_t *r = a2dp_get_record(c);
    if (r == nullptr) {
        sdp_free_results(results);
        return;
    }
    // The parsed table has room for 30 services, some 600 bytes, and is taken from the heap rather
    // than the task's stack.
    auto *parsed = static_cast<t_SDP_service_Parse_Results *>(osi_calloc(sizeof(t_SDP_service_Parse_Results)));
    bool found = false;
    if (parsed != nullptr && sdp_service_result_parse(results, parsed) == 0) {
        // The reported total is capped at the array size: a total of 35 would read only entries 0
        // to 29.
        const UINT32 n =
            parsed->total_searched < SDP_MAX_PARSED_SERVICES ? parsed->total_searched : SDP_MAX_PARSED_SERVICES;
        for (UINT32 i = 0; i < n && !found; i++) {
            const t_SDP_service_Results &e = parsed->service[i];
            // Matched by profile, not by service class; the first entry that fits wins.
            if (e.PDL_uuid != kUuidA2dp)
                continue;
            // Copied into the record now, since e refers into the table freed below.
            r->sdp_feature = e.feature;
            r->profile_ver = e.profile_ver;
            found = true;
        }
    }
    osi_free(parsed);
    sdp_free_results(results);
    // Covers a failed allocation, a failed parse and an answer without the profile. The record
    // stays taken but not marked as found, so the next connect request browses again.
    if (!found) {
        BT_LOG("[a2dp] sdp search call, sdp error");
        reportError(c, 4);
        return;
    }
    // While the record is held and the link stays up, later connect requests skip SDP because of
    // this mark.
    r->sdp_status = A2DP_SDP_FOUND;
    connectSignalling(r);
}

/* Records a newly connected AVDTP channel: signalling, then media, then
 * reporting. False when the record already has all three. */
bool recordChannel(bt_a2dp_t *r, UINT16 cid)
{
    // L2CAP does not say what a channel is for, as all three share one PSM, so the order of
    // arrival decides. With signalling and media up, the next cid becomes reporting; if signalling
    // has gone, the next one fills that place first.
    bt_avdtp_t *a = &r->avdtp;
    if (!(a->state & AVDTP_STATE_SIGNAL)) {
        a->state |= AVDTP_STATE_SIGNAL;
        a->signal_cid = cid;
        if (cb().a2dp_signaling_connction_cb != nullptr)
            cb().a2dp_signaling_connction_cb(r->p_conn);
    } else if (!(a->state & AVDTP_STATE_MEDIA)) {
        a->state |= AVDTP_STATE_MEDIA;
        a->media_cid = cid;
        if (cb().a2dp_media_connction_cb != nullptr)
            cb().a2dp_media_connction_cb(r->p_conn);
    } else if (!(a->state & AVDTP_STATE_REPORT)) {
        a->state |= AVDTP_STATE_REPORT;
        a->report_cid = cid;
    } else {
        return false;
    }
    return true;
}

void connectIndication(const l2cap_ctrl_cb_args_t *args)
{
    if (sinkWithoutDecoder()) {
        BT_LOG("[a2dp]-%s channel %#x refused: no SBC decoder, no sink", __func__, args->cid);
        l2cap_connect_response(args->BDAddress, args->cid, kPsmNotSupported, 0);
        return;
    }
    // A peer may connect without a request from this side, so a record is taken for it here if it
    // has none.
    bt_conn_t *c = bt_stack_find_conn(nullptr, args->BDAddress);
    bt_a2dp_t *r = a2dp_get_record(c);
    if (r == nullptr && c != nullptr)
        r = takeRecord(c);
    if (r == nullptr || !recordChannel(r, args->cid)) {
        /* No table, no free record, no connection or a fourth channel. */
        BT_LOG("[a2dp]-%s channel %#x refused", __func__, args->cid);
        // Result 4 is the L2CAP refusal for lack of resources.
        l2cap_connect_response(args->BDAddress, args->cid, 4, 0);
        return;
    }
    // The channel is already in the record when it is accepted, so the configuration events that
    // follow can be matched to its cid.
    const l2_config_req_params_t p = channelParams();
    l2cap_connect_response_and_config(args->BDAddress, args->cid, 0, 0, &p);
}

void connectConfirm(UINT16 event, const l2cap_ctrl_cb_args_t *args)
{
    bt_a2dp_t *r = a2dp_get_record(bt_stack_find_conn(nullptr, args->BDAddress));
    // Result 0 is success and 1 means still pending, which changes nothing yet; values above 1 are
    // refusals. A refused media channel keeps the record, because the signalling bit is still set.
    if (r != nullptr && args->result == 0)
        recordChannel(r, args->cid);
    l2cap_configure_helper_conn_confirm(event, args);
    /* A failed first channel leaves nothing for the record to serve. */
    if (r != nullptr && args->result > 1 && r->avdtp.state == 0)
        r->p_conn = nullptr;
}

/* Both ends have configured a channel: the source asks for the peer's end
 * points once the signalling channel is up in both directions. */
void configured(const l2cap_ctrl_cb_args_t *args, UINT8 bit)
{
    // The value before this event shows whether the other direction was done earlier. If the
    // peer's configuration comes first, before is 0 and nothing is sent; our confirmation then
    // finds before at 1, other at 1, and discovery starts. The reverse order works the same way.
    const UINT8 before = gDiscReqFlag;
    gDiscReqFlag |= bit;
    bt_a2dp_t *r = a2dp_get_record(bt_stack_find_conn(nullptr, args->BDAddress));
    if (r == nullptr || !(r->avdtp.state & AVDTP_STATE_SIGNAL) || args->cid != r->avdtp.signal_cid)
        return;
    const UINT8 other = bit == 1 ? 2 : 1;
    if (r->role == BT_A2DP_ROLE_SOURCE && (before & other))
        avdtp_discover_req(&r->avdtp);
}

void disconnected(const l2cap_ctrl_cb_args_t *args)
{
    bt_a2dp_t *r = a2dp_get_record(bt_stack_find_conn(nullptr, args->BDAddress));
    if (r == nullptr)
        return;
    gDiscReqFlag = 0;
    bt_avdtp_t *a = &r->avdtp;
    bt_conn_t *c = r->p_conn;
    // The state bit is tested along with the cid, because a cleared cid is 0 and means nothing by
    // itself.
    if ((a->state & AVDTP_STATE_SIGNAL) && args->cid == a->signal_cid) {
        a->state &= UINT8(~AVDTP_STATE_SIGNAL);
        a->signal_cid = 0;
        a->pending_signal = 0;
        if (cb().a2dp_signaling_disconnection_cb != nullptr)
            cb().a2dp_signaling_disconnection_cb(c);
    } else if ((a->state & AVDTP_STATE_MEDIA) && args->cid == a->media_cid) {
        a->state &= UINT8(~AVDTP_STATE_MEDIA);
        a->media_cid = 0;
        if (cb().a2dp_media_disconnection_cb != nullptr)
            cb().a2dp_media_disconnection_cb(c);
    } else if ((a->state & AVDTP_STATE_REPORT) && args->cid == a->report_cid) {
        a->state &= UINT8(~AVDTP_STATE_REPORT);
        a->report_cid = 0;
    }
    // Comes after the callbacks, so they can still find the record through the connection. A
    // reporting channel alone does not hold it.
    if (!(a->state & (AVDTP_STATE_SIGNAL | AVDTP_STATE_MEDIA)))
        r->p_conn = nullptr;
}

void dataIndication(const l2cap_ctrl_cb_args_t *args)
{
    hci_data_t *b = args->p_buf;
    // Data is matched by ACL handle, unlike the connection events, which are matched by address.
    bt_a2dp_t *r = a2dp_get_record(bt_stack_find_conn(&args->aclhandle, nullptr));
    if (r != nullptr && b != nullptr) {
        if ((r->avdtp.state & AVDTP_STATE_SIGNAL) && args->cid == r->avdtp.signal_cid)
            handleSignal(r, b->data, b->len);
        else if ((r->avdtp.state & AVDTP_STATE_MEDIA) && args->cid == r->avdtp.media_cid)
            handleMedia(r, b->data, b->len);
    }
    // The buffer is freed here whether or not it was handled, so handleSignal and handleMedia must
    // not keep pointers into it. Data on a reporting or unknown channel is dropped.
    if (b != nullptr)
        host_buf_hci_buf_free(b);
}

/* The ACL link of a peer went: what its SDP record told is forgotten, and
 * a record left without channels serves it no more. */
void linkDown(bt_conn_t *c)
{
    bt_a2dp_t *r = a2dp_get_record(c);
    if (r == nullptr)
        return;
    // A record that still has channels is kept; disconnected releases it when their closing is
    // reported.
    r->sdp_status = 0;
    if (r->avdtp.state == 0)
        r->p_conn = nullptr;
}

// Also runs at each start and after a failed one, so it must cope with a half-built or empty
// state; every freed pointer is therefore set to null. Records point into the tables, so both go
// together.
void stopLayer()
{
    osi_free(gConnList);
    gConnList = nullptr;
    gConnCount = 0;
    osi_free(gTables);
    gTables = nullptr;
    gDiscReqFlag = 0;
    if (gServiceRecord != nullptr) {
        bt_sdp_remove_service(gServiceRecord->handle);
        osi_free(gServiceRecord);
        gServiceRecord = nullptr;
    }
}

} // namespace

// Null while the layer is stopped.
Tables *tables() { return gTables; }
UINT16 mediaMtu() { return gMediaMtu; }
UINT16 signalMtu() { return gSignalMtu; }

// The peer takes the second channel as media, so signalling must be up before this is called.
int connectMedia(bt_a2dp_t *r)
{
    if (r->p_conn == nullptr)
        return BT_INVALIDPARAM;
    const l2_config_req_params_t p = channelParams();
    return l2cap_connect_and_config(r->p_conn->dev.bdAddress, AVDTP_PSM, BT_MODULE_AVDTP, &p);
}

bt_a2dp_t *recordOf(const bt_avdtp_t *p_avdtp)
{
    // Goes from the embedded avdtp part back to its record by comparing addresses; a copy of the
    // structure would not be found.
    for (UINT8 i = 0; gConnList != nullptr && i < gConnCount; i++)
        if (&gConnList[i].avdtp == p_avdtp)
            return &gConnList[i];
    return nullptr;
}

} // namespace a2dp

using namespace a2dp;

// Has to be set before the layer starts: the service record, the end points and the records
// already taken keep the role they were made with.
extern "C" void a2dp_set_role(bt_a2dp_role_t role) { gRole = role; }
extern "C" bt_a2dp_role_t a2dp_get_role(void) { return gRole; }

extern "C" bt_a2dp_t *a2dp_get_record(const bt_conn_t *p_conn)
{
    // Free slots hold a null p_conn, so without this test a null connection would match one of
    // them.
    if (p_conn == nullptr || gConnList == nullptr)
        return nullptr;
    for (UINT8 i = 0; i < gConnCount; i++)
        if (gConnList[i].p_conn == p_conn)
            return &gConnList[i];
    return nullptr;
}

extern "C" int a2dp_register_service(void)
{
    if (sinkWithoutDecoder()) {
        BT_LOG("[a2dp] no SBC decoder in this build: the sink is not offered");
        return BT_UNSUPPORTED;
    }
    // A structure left from an earlier call is reused.
    if (gServiceRecord == nullptr)
        gServiceRecord = static_cast<t_SDP_serviceRecord *>(osi_calloc(sizeof(t_SDP_serviceRecord)));
    if (gServiceRecord == nullptr)
        return BT_NORESOURCES;
    if (gRole == BT_A2DP_ROLE_SINK)
        *gServiceRecord = {6, 0, kSinkAttrs, nullptr};
    else if (gRole == BT_A2DP_ROLE_SOURCE)
        *gServiceRecord = {6, 0, kSourceAttrs, nullptr};
    else
        return BT_INVALIDPARAM;
    bthost_sdp_add_service(gServiceRecord);
    // Two end points with identical capabilities, SEIDs 1 and 2 in a fresh table.
    registerSep();
    registerSep();
    return 0;
}

extern "C" void host_avdtp_layer_ctrl(UINT8 flags)
{
    if (flags & (BT_LAYER_START | BT_LAYER_RESTART)) {
        // A start is treated as a restart: old records, tables and the SDP entry go first, so
        // nothing is leaked or registered twice.
        stopLayer();
        const bt_stack_config_t *cfg = btu_get_bt_stack_config();
        gMediaMtu = cfg->a2dp_config.media_mtu;
        gSignalMtu = cfg->a2dp_config.signal_mtu;
        const UINT8 n = cfg->manager_config.max_acl_links;
        // Zeroed memory makes every slot free. A configured link count of 0 still gives one
        // record.
        gConnList = static_cast<bt_a2dp_t *>(osi_calloc(sizeof(bt_a2dp_t) * (n > 0 ? n : 1)));
        gTables = static_cast<Tables *>(osi_calloc(sizeof(Tables)));
        if (gConnList == nullptr || gTables == nullptr) {
            BT_LOG("[a2dp]-%s allocation of the connection table failed", __func__);
            stopLayer();
            return;
        }
        // Set only once both allocations have succeeded; until then it is 0 and no loop touches
        // the list.
        gConnCount = n > 0 ? n : 1;
        if (!gListening) {
            bt_mgr_add_link_down_listener(linkDown);
            gListening = true;
        }
        /* Music from a paired phone: a link key from simple pairing (Just
         * Works is all a module without display or keys can get) and an
         * encrypted link, never an open channel to someone unpaired. */
        bt_stack_register_service_securitylevel(1, AVDTP_PSM, A2DP_SECURITY_LEVEL);
        a2dp_register_service();
    } else if (flags & BT_LAYER_STOP) {
        stopLayer();
    }
}

extern "C" void bt_avdtp_module_msg_dispatch(module_message_t *msg)
{
    // Checked before the length test, because this message carries a different structure from the
    // L2CAP events.
    if (msg->msg_id == SDP_SEARCH_RESULT_MSG) {
        sdpResult(static_cast<t_SDP_Results *>(msg->data));
        return;
    }
    // Everything below casts the payload to the L2CAP arguments, so a shorter one must not get
    // further.
    if (msg->length < sizeof(l2cap_ctrl_cb_args_t) || msg->data == nullptr)
        return;
    const auto *a = static_cast<const l2cap_ctrl_cb_args_t *>(msg->data);
    switch (msg->msg_id) {
    case L2CA_CONNECT_IND:
        // The peer still gets an answer while the layer is stopped, instead of waiting for its
        // timeout.
        if (gConnList == nullptr) {
            l2cap_connect_response(a->BDAddress, a->cid, 4, 0);
            break;
        }
        connectIndication(a);
        break;
    case L2CA_CONNECT_CFM: connectConfirm(msg->msg_id, a); break;
    case L2CA_CONFIG_IND:
        // The helper deals with the configuration before configured may send a discover request
        // over the same channel.
        l2cap_configure_helper_indication(msg->msg_id, a);
        configured(a, 1);
        break;
    case L2CA_CONFIG_CFM:
        l2cap_configure_helper_confirmation(msg->msg_id, a);
        configured(a, 2);
        break;
    case L2CA_DISCONNECT_IND:
    case L2CA_DISCONNECT_CFM: disconnected(a); break;
    case L2CA_DATA_IND: dataIndication(a); break;
    default: break;
    }
}

extern "C" int a2dp_connect_req(bt_conn_t *p_conn)
{
    if (gConnList == nullptr)
        return BT_NORESOURCES;
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    if (sinkWithoutDecoder())
        return BT_UNSUPPORTED;
    bt_a2dp_t *r = a2dp_get_record(p_conn);
    if (r == nullptr)
        r = takeRecord(p_conn);
    if (r == nullptr)
        return BT_NORESOURCES;
    // The peer's record was found earlier on this link, so signalling is opened at once; otherwise
    // sdpResult opens it when the search answers.
    if (r->sdp_status == A2DP_SDP_FOUND)
        return connectSignalling(r);
    const int res = browsePeer(r);
    // Pending means the search is under way, which counts as success here; the outcome reaches the
    // application through callbacks.
    return res == BT_PENDING ? BT_SUCCESS : res;
}

extern "C" int a2dp_disconnect_req(bt_conn_t *p_conn)
{
    bt_a2dp_t *r = a2dp_get_record(p_conn);
    if (r == nullptr)
        return BT_INVALIDPARAM;
    bt_avdtp_t *a = &r->avdtp;
    // The stream close is requested first, while the signalling channel that carries it is still
    // open.
    int res = avdtp_close_req(a);
    // Taken before the first disconnect, so the second works from the same snapshot. The value
    // returned is that of the last step made.
    const UINT16 signal = a->signal_cid, media = a->media_cid;
    const UINT8 state = a->state;
    if (state & AVDTP_STATE_SIGNAL)
        res = l2_disconnect(signal);
    if (state & AVDTP_STATE_MEDIA)
        res = l2_disconnect(media);
    return res;
}

extern "C" int a2dp_send_signal_data(bt_conn_t *p_conn, a2dp_signal_id_t signal_id)
{
    bt_a2dp_t *r = a2dp_get_record(p_conn);
    if (r == nullptr)
        return BT_INVALIDPARAM;
    // A link in sniff mode is woken first and given a moment to change; the caller is blocked for
    // that pause.
    if (p_conn->acl.deviceMode == MGR_MODE_SNIFF) {
        bt_stack_exit_sniff(p_conn);
        osi_sleep(20);
    }
    bt_avdtp_t *a = &r->avdtp;
    switch (signal_id) {
    case A2DP_OPEN: return avdtp_open_req(a);
    case A2DP_START: return avdtp_start_req(a);
    case A2DP_CLOSE: return avdtp_close_req(a);
    case A2DP_SUSPEND: return avdtp_suspend_req(a);
    case A2DP_ABORT: return avdtp_abort_req(a);
    default: return BT_UNSUPPORTED;
    }
}
