/* AVDTP signalling and media framing: the commands this side sends, the
 * answers it gives as acceptor, the source's walk from Discover to Open,
 * the SBC capability parsing and negotiation, and RTP packets both ways.
 * Runs on the Bluetooth Task. Every length and SEID from the peer is
 * checked against the bytes that arrived and the end points that exist. */
#include <string.h>

#include "a2dp_internal.h"
#include "bt_osi.h"

namespace a2dp {
namespace {

// Drives one AVDTP signalling exchange at a time for a record and packs and unpacks its media
// packets. A received packet enters at handleSignal, which decodes it, matches an answer against
// pending_signal and pending_label, then passes it to handleCommand, handleAccept or handleReject.
// On the source side each accept triggers the next request: Discover, capabilities per peer end
// point, Set Configuration, Open, then the media channel. Labels, the pending command, sep_state
// and the chosen sep_cfg live in the record, while the end point lists sit in the module-wide
// Tables. Open, Start, Suspend, Close and Abort take their SEID from sep_cfg, so a configuration
// must be stored first.
constexpr UINT8 kCategoryTransport = 1;
constexpr UINT8 kCategoryReporting = 4;
constexpr UINT8 kCategoryCodec = 7;
constexpr UINT8 kCategoryDelayReporting = 8;
constexpr UINT8 kPacketSingle = 0;
// Two header bytes plus at most 14 parameter bytes. The longest command built here, Set
// Configuration with 12 parameter bytes, fills 14 of the 16.
constexpr UINT16 kSignalRoom = 16;

// Looks the table up on each use, so a2dp_init_if and a2dp_cleanup_if take effect at once. Cleanup
// zeroes it, which is why callers test a member for null before calling it.
const bt_a2dp_cb_t &cb() { return *bta2dp_get_callback(); }

// Labels for our own commands run from 1 to 15 and skip 0: after 15 the mask gives 0, which
// becomes 1. Counting continues from signal_label, which handleSignal also overwrites with the
// label of a received packet.
UINT8 nextLabel(bt_avdtp_t *a)
{
    UINT8 l = UINT8((a->signal_label + 1) & 0x0F);
    if (l == 0)
        l = 1;
    a->signal_label = l;
    return l;
}

/* Writes one packet of `n` bytes on the signalling channel. */
int writeSignal(const bt_avdtp_t *a, const UINT8 *bytes, UINT16 n)
{
    hci_data_t *b = nullptr;
    int r = l2cap_get_write_buffer(a->signal_cid, n, &b);
    // A zero result with no buffer still counts as a failure and is turned into BT_NORESOURCES, so
    // callers can rely on 0 meaning the packet was handed over.
    if (r != 0 || b == nullptr) {
        BT_LOG("[avdtp]-%s no buffer for signal %d: %d", __func__, n > 1 ? bytes[1] : 0, r);
        return r != 0 ? r : BT_NORESOURCES;
    }
    memcpy(b->data, bytes, n);
    b->len = n;
    r = l2cap_write(a->signal_cid, b);
    // After a failed write the buffer is still ours and has to be given back here, or it would
    // leak.
    if (r != 0)
        l2cap_free_write_buffer(b);
    return r;
}

// Sends a command and remembers it as the one awaiting an answer. There is a single pending slot,
// so a second command sent before the first is answered replaces it, and the late answer to the
// first is then dropped by handleSignal.
int sendCommand(bt_avdtp_t *a, UINT8 signal, const UINT8 *params, UINT16 n)
{
    UINT8 p[kSignalRoom];
    if (n > sizeof(p) - 2)
        return BT_INVALIDPARAM;
    const UINT8 label = nextLabel(a);
    p[0] = UINT8(label << 4 | AVDTP_MESSAGE_TYPE_COMMAND);
    p[1] = signal;
    if (n > 0)
        memcpy(p + 2, params, n);
    const int r = writeSignal(a, p, UINT16(n + 2));
    // Recorded only once the write succeeded, so a command that never left does not make a stray
    // answer look expected.
    if (r == 0) {
        a->pending_signal = signal;
        a->pending_label = label;
    }
    return r;
}

int sendSeidCommand(bt_avdtp_t *a, UINT8 signal, UINT8 seid)
{
    // The SEID occupies the upper six bits of its byte: SEID 1 goes out as 0x04, SEID 5 as 0x14.
    const UINT8 s = UINT8(seid << 2);
    return sendCommand(a, signal, &s, 1);
}

/* An answer reusing the label of the packet last received. */
int sendAnswer(const bt_avdtp_t *a, UINT8 type, UINT8 signal, const UINT8 *params, UINT16 n)
{
    UINT8 p[2 + AVDTP_SERVICE_CAPS_MAX];
    if (n > sizeof(p) - 2)
        return BT_INVALIDPARAM;
    // signal_label still holds the label of the command being answered. Sending a command of our
    // own first would move it through nextLabel, so the answer must go out before that.
    p[0] = UINT8(a->signal_label << 4 | type);
    p[1] = signal;
    if (n > 0)
        memcpy(p + 2, params, n);
    return writeSignal(a, p, UINT16(n + 2));
}

int accept(const bt_avdtp_t *a, UINT8 signal) { return sendAnswer(a, AVDTP_MESSAGE_TYPE_ACCEPT, signal, nullptr, 0); }

int reject(const bt_avdtp_t *a, UINT8 signal, UINT8 error)
{
    return sendAnswer(a, AVDTP_MESSAGE_TYPE_REJECT, signal, &error, 1);
}

// A refused Set Configuration carries two bytes, the service category and then the error, where
// reject sends the error alone. Callers here pass category 0x00.
int rejectConfiguration(const bt_avdtp_t *a, UINT8 category, UINT8 error)
{
    const UINT8 p[2] = {category, error};
    return sendAnswer(a, AVDTP_MESSAGE_TYPE_REJECT, A2DP_SET_CONFIGURATION, p, 2);
}

/* ---- the acceptor's answers ---- */

void discoverCommand(bt_a2dp_t *r)
{
    bt_avdtp_t *a = &r->avdtp;
    Tables *t = tables();
    a->sep_state = 3;
    UINT8 p[AVDTP_MAX_LOCAL_SEPS * 2];
    UINT16 n = 0;
    // Each end point takes two bytes. SEID 1 in state 1 with media type 0 and role 1 becomes 0x04
    // 0x08; in another state the in-use bit makes the first byte 0x06. Without tables or end
    // points the accept goes out with no entries.
    for (UINT8 i = 0; t != nullptr && i < t->sep_count; i++) {
        const avdtp_sep_t &s = t->sep_list[i];
        p[n++] = UINT8(s.seid << 2 | (s.state != 1 ? 0x02 : 0));
        p[n++] = UINT8(s.media_type << 4 | s.role << 3);
    }
    sendAnswer(a, AVDTP_MESSAGE_TYPE_ACCEPT, A2DP_DISCOVER, p, n);
}

void capabilitiesCommand(bt_a2dp_t *r, UINT8 signal, const avdtp_signal_data_t &m)
{
    bt_avdtp_t *a = &r->avdtp;
    Tables *t = tables();
    a->sep_state = 4;
    if (m.msg_len < 1) {
        reject(a, signal, avdtp_bad_length);
        return;
    }
    const UINT8 seid = UINT8(m.msg[0] >> 2);
    // SEIDs are used as one-based positions in sep_list, so 0 and anything above sep_count must be
    // refused before the lookup at seid - 1. Local end points therefore have to be numbered 1, 2,
    // 3 in list order.
    if (t == nullptr || seid < 1 || seid > t->sep_count) {
        reject(a, signal, avdtp_bad_acp_seid);
        return;
    }
    const avdtp_sep_t &s = t->sep_list[seid - 1];
    sendAnswer(a, AVDTP_MESSAGE_TYPE_ACCEPT, signal, s.service_caps, s.service_caps_size);
}

// Clearing the lowest set bit leaves zero only when one bit was set: 0x04 & 0x03 is 0 and passes,
// 0x0C & 0x0B is 0x08 and fails.
bool oneBit(UINT8 mask) { return mask != 0 && (mask & (mask - 1)) == 0; }

/* A configuration names one value of each field and a sane bit pool. */
bool validConfiguration(const avdtp_sbc_caps_t &c)
{
    return oneBit(c.sample_rate) && oneBit(c.channel_mode) && oneBit(c.block_len) && oneBit(c.subband_num) &&
           oneBit(c.alloc_method) && c.min_bit_pool >= 2 && c.min_bit_pool <= c.max_bit_pool;
}

void setConfigurationCommand(bt_a2dp_t *r, const avdtp_signal_data_t &m)
{
    bt_avdtp_t *a = &r->avdtp;
    Tables *t = tables();
    // Both SEID bytes must be there before the subtraction of 2 below. A message of exactly two
    // bytes passes this test but leaves an empty capability list, which avdtp_get_sbc_caps
    // refuses.
    if (m.msg_len < 2) {
        rejectConfiguration(a, 0x00, avdtp_bad_length);
        return;
    }
    const UINT8 acp = UINT8(m.msg[0] >> 2);
    if (t == nullptr || acp < 1 || acp > t->sep_count) {
        rejectConfiguration(a, 0x00, avdtp_bad_acp_seid);
        return;
    }
    // Parsed into a local first, so a refused command leaves the stored configuration as it was.
    avdtp_sbc_caps_t sbc = {};
    if (avdtp_get_sbc_caps(m.msg + 2, UINT16(m.msg_len - 2), &sbc) != 0 || !validConfiguration(sbc)) {
        rejectConfiguration(a, 0x00, avdtp_unsupported_configuration);
        return;
    }
    // streamCommand later compares the SEID of Open, Start, Suspend, Close and Abort with this
    // value.
    a->sep_cfg.acp_seid = acp;
    a->sep_cfg.int_seid = UINT8(m.msg[1] >> 2);
    a->sep_cfg.codec.sbc = sbc;
    a->sep_cfg.codec_type = SEP_CODEC_SBC;
    a->sep_state = 7;
    accept(a, A2DP_SET_CONFIGURATION);
}

/* Open, Start, Suspend, Close and Abort name the configured SEID. */
void streamCommand(bt_a2dp_t *r, UINT8 signal, const avdtp_signal_data_t &m, UINT8 acceptedState)
{
    bt_avdtp_t *a = &r->avdtp;
    if (m.msg_len < 1) {
        reject(a, signal, avdtp_bad_length);
        return;
    }
    // The state moves only after the SEID matched; a refused command leaves sep_state unchanged.
    if (UINT8(m.msg[0] >> 2) != a->sep_cfg.acp_seid) {
        reject(a, signal, avdtp_bad_acp_seid);
        return;
    }
    a->sep_state = acceptedState;
    accept(a, signal);
}

/* ---- the source's walk through the peer's accepts ---- */

void discoverAccept(bt_a2dp_t *r, const avdtp_signal_data_t &m)
{
    Tables *t = tables();
    if (t == nullptr)
        return;
    bt_avdtp_t *a = &r->avdtp;
    // The peer list belongs to the module and not to the record, so discovering one peer discards
    // what was learned about another.
    memset(t->peer_sep_list, 0, sizeof(t->peer_sep_list));
    UINT8 kept = 0;
    // Reads whole two-byte entries, ignoring an odd trailing byte, and packs the sink entries
    // together at the front of the list. For the bytes 0x04 0x00 0x08 0x08 the first entry is
    // passed over, its role bit being 0, and the second is kept as peer_sep_list[0] with SEID 2.
    for (UINT32 at = 0; at + 1 < m.msg_len && kept < AVDTP_MAX_PEER_SEPS; at += 2) {
        const UINT8 b0 = m.msg[at], b1 = m.msg[at + 1];
        if (((b1 >> 3) & 1) != BT_A2DP_ROLE_SINK)
            continue;
        avdtp_sep_t &s = t->peer_sep_list[kept++];
        s.state = 1;
        s.seid = UINT8(b0 >> 2);
        s.in_use = UINT8((b0 >> 1) & 1);
        s.media_type = UINT8(b1 >> 4);
        s.role = BT_A2DP_ROLE_SINK;
    }
    t->peer_sep_count = kept;
    // capabilitiesAccept uses this index to know whose capabilities an accept carries, so it must
    // match the SEID requested below.
    t->peer_sep_get_index = 0;
    a->peer_sep_count = kept;
    if (kept == 0) {
        /* Nothing to ask about: no capabilities request names a SEP that
         * is not there. */
        BT_LOG("[a2dp]-%s peer offers no sink end point", __func__);
        reportError(r->p_conn, 4);
        return;
    }
    avdtp_get_capabilities_req(a, t->peer_sep_list[0].seid);
}

/* Keeps what fits of a peer's capability list: whole entries only, the
 * transport and codec entries first, then the others in order while they
 * fit, so that a long list never loses the codec. */
UINT16 storeCapabilities(avdtp_sep_t &s, const UINT8 *caps, UINT32 len)
{
    // A list that fits is copied as it came, without looking at its entries, so readers such as
    // avdtp_get_sbc_caps check entry bounds themselves.
    if (len <= AVDTP_SERVICE_CAPS_MAX) {
        memcpy(s.service_caps, caps, len);
        return UINT16(len);
    }
    BT_LOG("[a2dp]-%s capabilities of %u bytes kept in part", __func__, unsigned(len));
    UINT16 n = 0;
    // Pass 0 takes the transport and codec entries, pass 1 the rest. An entry that does not fit is
    // passed over, and a later, shorter one may still be stored.
    for (int pass = 0; pass < 2; pass++) {
        for (UINT32 at = 0; at + 1 < len;) {
            // The length byte does not count itself or the category, so an entry is 2 to 257 bytes
            // long. The minimum of 2 guarantees that the loop advances.
            const UINT32 entry = 2u + caps[at + 1];
            if (at + entry > len)
                break;
            const bool first = caps[at] == kCategoryTransport || caps[at] == kCategoryCodec;
            if (first == (pass == 0) && n + entry <= AVDTP_SERVICE_CAPS_MAX) {
                memcpy(s.service_caps + n, caps + at, entry);
                n = UINT16(n + entry);
            }
            at += entry;
        }
    }
    return n;
}

void capabilitiesAccept(bt_a2dp_t *r, UINT8 signal, const avdtp_signal_data_t &m)
{
    Tables *t = tables();
    bt_avdtp_t *a = &r->avdtp;
    // Without this test an accept arriving with no end point left to describe would index past the
    // entries discoverAccept kept.
    if (t == nullptr || t->peer_sep_get_index >= t->peer_sep_count)
        return;
    a->sep_state = 5;
    avdtp_sep_t &s = t->peer_sep_list[t->peer_sep_get_index];
    s.service_caps_size = storeCapabilities(s, m.msg, m.msg_len);
    // Asks the end points one after another, with the same request the peer just accepted. With
    // three kept entries the index goes 0, 1, 2, and the third accept leads to Set Configuration.
    if (t->peer_sep_get_index + 1 < t->peer_sep_count) {
        t->peer_sep_get_index++;
        const UINT8 seid = t->peer_sep_list[t->peer_sep_get_index].seid;
        if (signal == A2DP_GET_ALL_CAPABILITIES)
            avdtp_get_all_capabilities_req(a, seid);
        else
            avdtp_get_capabilities_req(a, seid);
        return;
    }
    avdtp_set_configuration_req(a);
}

void handleCommand(bt_a2dp_t *r, const avdtp_signal_data_t &m)
{
    switch (m.signal_id) {
    case A2DP_DISCOVER: discoverCommand(r); break;
    case A2DP_GET_CAPABILITIES:
    case A2DP_GET_ALL_CAPABILITIES: capabilitiesCommand(r, m.signal_id, m); break;
    case A2DP_SET_CONFIGURATION: setConfigurationCommand(r, m); break;
    case A2DP_OPEN: streamCommand(r, m.signal_id, m, 9); break;
    case A2DP_START: streamCommand(r, m.signal_id, m, 11); break;
    case A2DP_SUSPEND: streamCommand(r, m.signal_id, m, 13); break;
    case A2DP_CLOSE: streamCommand(r, m.signal_id, m, 15); break;
    case A2DP_ABORT: streamCommand(r, m.signal_id, m, 21); break;
    case A2DP_GET_CONFIGURATION:
    case A2DP_RECONFIGURE: break;
    case A2DP_SECURITY_CONTROL:
    case A2DP_DELAYREPORT: BT_LOG("[avdtp]-%s signal %d received", __func__, m.signal_id); break;
    default:
        /* A signal this side does not know: the peer hears so at once
         * rather than waiting for an answer that never comes. */
        sendAnswer(&r->avdtp, AVDTP_MESSAGE_TYPE_GEN_REJECT, m.signal_id, nullptr, 0);
        break;
    }
}

void handleAccept(bt_a2dp_t *r, const avdtp_signal_data_t &m)
{
    bt_avdtp_t *a = &r->avdtp;
    switch (m.signal_id) {
    case A2DP_DISCOVER: discoverAccept(r, m); break;
    case A2DP_GET_CAPABILITIES:
    case A2DP_GET_ALL_CAPABILITIES: capabilitiesAccept(r, m.signal_id, m); break;
    // Accepting the configuration leads straight to Open, and accepting Open leads to the media
    // channel. Start is not sent from here; it needs its own avdtp_start_req call.
    case A2DP_SET_CONFIGURATION:
        a->sep_state = 7;
        avdtp_open_req(a);
        break;
    case A2DP_OPEN:
        a->sep_state = 10;
        connectMedia(r);
        break;
    case A2DP_START: a->sep_state = 11; break;
    case A2DP_SUSPEND: a->sep_state = 12; break;
    case A2DP_CLOSE: a->sep_state = 14; break;
    case A2DP_ABORT: a->sep_state = 20; break;
    case A2DP_SECURITY_CONTROL:
    case A2DP_DELAYREPORT: BT_LOG("[avdtp]-%s answer to signal %d", __func__, m.signal_id); break;
    default: break;
    }
}

// Receives rejects and general rejects alike, since handleSignal sends it whatever is neither a
// command nor an accept. A message without parameters is reported with code 0.
void handleReject(bt_a2dp_t *r, const avdtp_signal_data_t &m)
{
    switch (m.signal_id) {
    case A2DP_GET_CONFIGURATION:
    case A2DP_RECONFIGURE: break;
    case A2DP_SECURITY_CONTROL:
    case A2DP_DELAYREPORT: BT_LOG("[avdtp]-%s signal %d refused", __func__, m.signal_id); break;
    case A2DP_GET_ALL_CAPABILITIES: reportError(r->p_conn, 4); break;
    default: reportError(r->p_conn, m.msg_len > 0 ? m.msg[0] : 0); break;
    }
}

UINT32 be32(const UINT8 *p) { return UINT32(p[0]) << 24 | UINT32(p[1]) << 16 | UINT32(p[2]) << 8 | p[3]; }

void putBe32(UINT8 *p, UINT32 v)
{
    p[0] = UINT8(v >> 24);
    p[1] = UINT8(v >> 16);
    p[2] = UINT8(v >> 8);
    p[3] = UINT8(v);
}

} // namespace

void reportError(bt_conn_t *c, UINT8 code)
{
    if (cb().error_cb != nullptr)
        cb().error_cb(c, code, 0);
}

void handleSignal(bt_a2dp_t *r, const UINT8 *data, UINT16 len)
{
    avdtp_signal_data_t m;
    if (avdtp_decode_signal(data, len, &m) != 0) {
        BT_LOG("[avdtp]-%s packet of %d bytes dropped", __func__, len);
        return;
    }
    bt_avdtp_t *a = &r->avdtp;
    // Stored before dispatch because sendAnswer takes the label to echo from here.
    a->signal_label = m.label;
    if (m.pack_type != kPacketSingle) {
        BT_LOG("[avdtp]-%s packet type %d not support", __func__, m.pack_type);
        return;
    }
    if (m.msg_type != AVDTP_MESSAGE_TYPE_COMMAND) {
        /* Only the answer to our outstanding command moves the stream on. */
        if (a->pending_signal == 0 || m.signal_id != a->pending_signal || m.label != a->pending_label) {
            BT_LOG("[avdtp]-%s answer to signal %d label %d not asked", __func__, m.signal_id, m.label);
            return;
        }
        // Cleared before the handlers run: handleAccept may send the next command, and clearing
        // afterwards would wipe the pending entry that command just set.
        a->pending_signal = 0;
    }
    bt_conn_t *c = r->p_conn;
    if (m.msg_type == AVDTP_MESSAGE_TYPE_COMMAND)
        handleCommand(r, m);
    else if (m.msg_type == AVDTP_MESSAGE_TYPE_ACCEPT)
        handleAccept(r, m);
    else
        handleReject(r, m);
    // Reached after the handler, so an answer or follow-up command has already been attempted by
    // then. Dropped packets and unexpected answers return earlier and do not reach the callback.
    if (cb().a2dp_signaling_cb != nullptr)
        cb().a2dp_signaling_cb(c, m.signal_id);
}

void handleMedia(bt_a2dp_t *r, UINT8 *data, UINT16 len)
{
    if (r->avdtp.sep_cfg.codec_type != SEP_CODEC_SBC) {
        BT_LOG("[a2dp]-%s codec %d not handled", __func__, r->avdtp.sep_cfg.codec_type);
        return;
    }
    avdtp_media_data_t media;
    if (avdtp_decode_media(data, len, &media) != 0) {
        BT_LOG("[a2dp]-%s media packet of %d bytes dropped", __func__, len);
        return;
    }
    if (cb().a2dp_media_data_cb != nullptr)
        cb().a2dp_media_data_cb(r->p_conn, &media);
}

} // namespace a2dp

using namespace a2dp;

// Splits a single packet without copying: msg points into data and lasts only as long as that
// buffer. The bytes 0x12 0x01 give label 1, packet type 0, message type 2 and signal 1, with
// msg_len 0, so handlers must check msg_len before reading msg.
extern "C" int avdtp_decode_signal(const UINT8 *data, UINT16 len, avdtp_signal_data_t *out)
{
    if (data == nullptr || out == nullptr || len < 2)
        return BT_INVALIDPARAM;
    out->label = UINT8(data[0] >> 4);
    out->pack_type = UINT8((data[0] >> 2) & 3);
    out->msg_type = UINT8(data[0] & 3);
    out->signal_id = UINT8(data[1] & 0x3F);
    out->msg_len = UINT32(len - 2);
    out->msg = data + 2;
    return 0;
}

extern "C" int avdtp_decode_media(UINT8 *data, UINT16 len, avdtp_media_data_t *out)
{
    // Twelve bytes of fixed RTP header and the one-byte pkt_header. Exactly 13 bytes is accepted
    // and gives pkt_len 0.
    if (data == nullptr || out == nullptr || len < 13)
        return BT_INVALIDPARAM;
    out->rtp_ver = UINT8(data[0] >> 6);
    out->padding = UINT8((data[0] >> 5) & 1);
    out->header_ext = UINT8((data[0] >> 4) & 1);
    out->csrc_count = UINT8(data[0] & 0x0F);
    out->marker = UINT8(data[1] >> 7);
    out->payload_type = UINT8(data[1] & 0x7F);
    out->seq_num = UINT16(data[2] << 8 | data[3]);
    out->time_stamp = be32(data + 4);
    out->sync_src = be32(data + 8);
    out->pkt_header = data[12];
    // Points into the received packet, so a media callback that needs the payload later has to
    // copy it.
    out->pkt = data + 13;
    out->pkt_len = UINT16(len - 13);
    return 0;
}

// Finds the codec entry and unpacks its SBC fields, writing to sbc_caps only on success. For 01 00
// 07 06 00 00 21 15 02 35 (hex) the transport entry is stepped over, then 0x21 gives sample_rate 2
// and channel_mode 1, 0x15 gives 1 for block_len, subband_num and alloc_method, and the bit pool
// is 2 to 53.
extern "C" int avdtp_get_sbc_caps(const UINT8 *caps_buf, UINT16 caps_len, avdtp_sbc_caps_t *sbc_caps)
{
    if (caps_buf == nullptr || sbc_caps == nullptr)
        return BT_INVALIDPARAM;
    UINT32 at = 0;
    while (at < caps_len) {
        const UINT8 category = caps_buf[at];
        if (category == kCategoryTransport || category == kCategoryReporting || category == kCategoryDelayReporting) {
            // The length byte itself lies beyond the list, so the entry cannot be stepped over and
            // the search ends as not found.
            if (at + 1 >= caps_len)
                break;
            at += 2u + caps_buf[at + 1];
            continue;
        }
        if (category != kCategoryCodec) {
            at++;
            continue;
        }
        /* Category, length, media type, codec type, two information bytes
         * and the two bit-pool bytes: all within the list and the entry. */
        if (at + 8 > caps_len || caps_buf[at + 1] < 6)
            return BT_INVALIDPARAM;
        const UINT8 *e = caps_buf + at;
        // The media type sits in the upper four bits, so a value of 0x10 or more means something
        // other than media type 0.
        if (e[2] >= 0x10 || e[3] != SEP_CODEC_SBC) {
            BT_LOG("[a2dp]-%s codec type is not SBC", __func__);
            return BT_INVALIDPARAM;
        }
        sbc_caps->sample_rate = UINT8(e[4] >> 4);
        sbc_caps->channel_mode = UINT8(e[4] & 0x0F);
        sbc_caps->block_len = UINT8(e[5] >> 4);
        sbc_caps->subband_num = UINT8((e[5] >> 2) & 3);
        sbc_caps->alloc_method = UINT8(e[5] & 3);
        sbc_caps->min_bit_pool = e[6];
        sbc_caps->max_bit_pool = e[7];
        return 0;
    }
    return BT_INVALIDPARAM;
}

namespace {

/* The lowest-numbered common bit of a 4-bit field, 0 when none. */
UINT8 lowestCommon(UINT8 a, UINT8 b)
{
    // Only the lower four bits count. For 0x0E and 0x0C the common bits are 0x0C and the result is
    // 4.
    const UINT8 common = UINT8(a & b & 0x0F);
    for (UINT8 bit = 1; bit <= 8; bit = UINT8(bit << 1))
        if (common & bit)
            return bit;
    return 0;
}

} // namespace

// A sample rate, channel mode or block length with no common bit leaves that field of cfg as the
// caller filled it. The caller must therefore initialise cfg and test for common values itself, as
// avdtp_set_configuration_req does.
extern "C" void avdtp_negotiate_sbc(const avdtp_sbc_caps_t *local, const avdtp_sbc_caps_t *remote,
                                    avdtp_sbc_caps_t *cfg)
{
    UINT8 v = lowestCommon(local->sample_rate, remote->sample_rate);
    if (v != 0)
        cfg->sample_rate = v;
    v = lowestCommon(local->channel_mode, remote->channel_mode);
    if (v != 0)
        cfg->channel_mode = v;
    v = lowestCommon(local->block_len, remote->block_len);
    if (v != 0)
        cfg->block_len = v;
    cfg->subband_num = (local->subband_num & remote->subband_num & 1) ? 1 : 2;
    cfg->alloc_method = (local->alloc_method & remote->alloc_method & 1) ? 1 : 2;
    cfg->min_bit_pool = local->min_bit_pool < remote->min_bit_pool ? local->min_bit_pool : remote->min_bit_pool;
    cfg->max_bit_pool = local->max_bit_pool < remote->max_bit_pool ? local->max_bit_pool : remote->max_bit_pool;
}

extern "C" int avdtp_discover_req(bt_avdtp_t *p_avdtp) { return sendCommand(p_avdtp, A2DP_DISCOVER, nullptr, 0); }

extern "C" int avdtp_get_capabilities_req(bt_avdtp_t *p_avdtp, UINT8 seid)
{
    p_avdtp->sep_state = 4;
    return sendSeidCommand(p_avdtp, A2DP_GET_CAPABILITIES, seid);
}

extern "C" int avdtp_get_all_capabilities_req(bt_avdtp_t *p_avdtp, UINT8 seid)
{
    return sendSeidCommand(p_avdtp, A2DP_GET_ALL_CAPABILITIES, seid);
}

// Pairs the first local end point and the first peer end point whose stored capabilities parse as
// SBC, then proposes one configuration. The peer list must already hold the capabilities gathered
// by capabilitiesAccept.
extern "C" int avdtp_set_configuration_req(bt_avdtp_t *p_avdtp)
{
    Tables *t = tables();
    if (t == nullptr)
        return BT_NORESOURCES;
    avdtp_sbc_caps_t local = {}, remote = {};
    const avdtp_sep_t *mine = nullptr, *theirs = nullptr;
    for (UINT8 i = 0; i < t->sep_count && mine == nullptr; i++)
        if (avdtp_get_sbc_caps(t->sep_list[i].service_caps, t->sep_list[i].service_caps_size, &local) == 0)
            mine = &t->sep_list[i];
    for (UINT8 i = 0; i < t->peer_sep_count && theirs == nullptr; i++)
        if (avdtp_get_sbc_caps(t->peer_sep_list[i].service_caps, t->peer_sep_list[i].service_caps_size, &remote) == 0)
            theirs = &t->peer_sep_list[i];
    // Starts from the stored configuration, whose fields survive negotiation when nothing is
    // common. Such leftovers can pass validConfiguration, so the lowestCommon tests below are
    // needed as well.
    avdtp_sbc_caps_t cfg = p_avdtp->sep_cfg.codec.sbc;
    if (mine != nullptr && theirs != nullptr)
        avdtp_negotiate_sbc(&local, &remote, &cfg);
    /* No common value of a field leaves no configuration to propose. */
    if (mine == nullptr || theirs == nullptr || !validConfiguration(cfg) ||
        lowestCommon(local.sample_rate, remote.sample_rate) == 0 ||
        lowestCommon(local.channel_mode, remote.channel_mode) == 0 ||
        lowestCommon(local.block_len, remote.block_len) == 0) {
        BT_LOG("[a2dp] compare sbc config error");
        return BT_DISALLOWED;
    }
    // Written only once the proposal has passed the checks, but before the peer answers. When the
    // accept arrives, avdtp_open_req reads acp_seid from here.
    p_avdtp->sep_cfg.int_seid = mine->seid;
    p_avdtp->sep_cfg.acp_seid = theirs->seid;
    p_avdtp->sep_cfg.codec.sbc = cfg;
    p_avdtp->sep_cfg.codec_type = SEP_CODEC_SBC;
    // Two SEID bytes, an empty transport entry and a codec entry whose length 6 covers the bytes
    // after it. This is the layout avdtp_get_sbc_caps reads back: sample_rate 2 with channel_mode
    // 1 packs to 0x21.
    const UINT8 p[12] = {UINT8(theirs->seid << 2),
                         UINT8(mine->seid << 2),
                         kCategoryTransport,
                         0x00,
                         kCategoryCodec,
                         0x06,
                         0x00,
                         SEP_CODEC_SBC,
                         UINT8(cfg.sample_rate << 4 | cfg.channel_mode),
                         UINT8(cfg.block_len << 4 | cfg.subband_num << 2 | cfg.alloc_method),
                         cfg.min_bit_pool,
                         cfg.max_bit_pool};
    p_avdtp->sep_state = 6;
    return sendCommand(p_avdtp, A2DP_SET_CONFIGURATION, p, sizeof(p));
}

extern "C" int avdtp_open_req(bt_avdtp_t *p_avdtp)
{
    // Here and in the requests below the state is set before the write and stays set whatever the
    // write returns, so callers need the result to learn whether the command went out.
    p_avdtp->sep_state = 8;
    return sendSeidCommand(p_avdtp, A2DP_OPEN, p_avdtp->sep_cfg.acp_seid);
}

extern "C" int avdtp_start_req(bt_avdtp_t *p_avdtp)
{
    p_avdtp->sep_state = 11;
    return sendSeidCommand(p_avdtp, A2DP_START, p_avdtp->sep_cfg.acp_seid);
}

extern "C" int avdtp_close_req(bt_avdtp_t *p_avdtp)
{
    p_avdtp->sep_state = 14;
    return sendSeidCommand(p_avdtp, A2DP_CLOSE, p_avdtp->sep_cfg.acp_seid);
}

extern "C" int avdtp_suspend_req(bt_avdtp_t *p_avdtp)
{
    p_avdtp->sep_state = 12;
    return sendSeidCommand(p_avdtp, A2DP_SUSPEND, p_avdtp->sep_cfg.acp_seid);
}

extern "C" int avdtp_abort_req(bt_avdtp_t *p_avdtp)
{
    p_avdtp->sep_state = 20;
    return sendSeidCommand(p_avdtp, A2DP_ABORT, p_avdtp->sep_cfg.acp_seid);
}

// Builds one RTP packet in an L2CAP buffer and sends it on the media channel. The payload is
// copied, so the caller may reuse media and its data after the return.
extern "C" int a2dp_send_media_data(bt_conn_t *p_conn, avdtp_media_data_t *media)
{
    bt_a2dp_t *r = a2dp_get_record(p_conn);
    if (r == nullptr || media == nullptr || (media->pkt_len > 0 && media->pkt == nullptr))
        return BT_INVALIDPARAM;
    const bt_avdtp_t *a = &r->avdtp;
    if (a->sep_cfg.codec_type != SEP_CODEC_SBC)
        return BT_UNSUPPORTED;
    // The size limit comes first because the sum is cast to 16 bits: a payload of 65520 plus 16
    // would wrap to 0 and ask for no room at all. It also keeps n below within 16 bits.
    if (media->pkt_len > 0xFFFF - 16 || l2cap_have_buffer(a->media_cid, UINT16(media->pkt_len + 16)) != 1) {
        BT_LOG("[a2dp]-%s l2cap have none buffer", __func__);
        return BT_NORESOURCES;
    }
    const UINT16 n = UINT16(13 + media->pkt_len);
    hci_data_t *b = nullptr;
    if (l2cap_get_flushable_writebuffer(a->media_cid, n, &b) != 0 || b == nullptr) {
        BT_LOG("[a2dp]-%s get HCI buffer failed", __func__);
        return BT_NORESOURCES;
    }
    UINT8 *p = b->data;
    // RTP version 2 with no padding, extension or contributing sources. The matching fields of
    // media are not consulted.
    p[0] = 0x80;
    // The marker is the top bit above a 7-bit payload type: marker 1 with type 96 gives 0xE0.
    p[1] = UINT8(media->marker << 7 | (media->payload_type & 0x7F));
    p[2] = UINT8(media->seq_num >> 8);
    p[3] = UINT8(media->seq_num);
    putBe32(p + 4, media->time_stamp);
    putBe32(p + 8, media->sync_src);
    p[12] = media->pkt_header;
    if (media->pkt_len > 0)
        memcpy(p + 13, media->pkt, media->pkt_len);
    b->len = n;
    const int r2 = l2cap_write(a->media_cid, b);
    // As in writeSignal, a buffer that was not accepted goes back here, and the caller sees the
    // write's own error code.
    if (r2 != 0)
        l2cap_free_write_buffer(b);
    return r2;
}
