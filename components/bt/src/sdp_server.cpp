/* The SDP server (module 7): the peer's requests decoded and answered from
 * the database, with continuation as a byte offset into the regenerated
 * answer, so that nothing is kept between requests. */
#include <string.h>

#include "bt_mgr.h"
#include "bt_osi.h"
#include "bt_sdp.h"
#include "sdp_internal.h"

namespace sdp {
namespace {

// readPattern refuses a thirteenth UUID, so the callers' arrays of this size cannot overflow.
constexpr unsigned kMaxPatternUuids = 12;
// Twelve UUID128 elements of 17 bytes take 204 bytes, so a full pattern still fits.
constexpr unsigned kMaxPatternBytes = 220;
// Size of the IdEntry arrays on the stack; readIds fails on a longer list instead of cutting it
// short.
constexpr unsigned kMaxIds = 64;

// While false, bt_sdp_answer_request returns 0 and the peer gets no answer at all.
bool gActive;

/* A data element sequence header at p within `remaining` bytes. */
bool readSequence(const UINT8 *p, UINT32 remaining, UINT32 *header, UINT32 *content)
{
    // The top five bits of an element's first byte are its type, the low three tell how its size
    // is given.
    if (remaining < 2 || (p[0] >> 3) != SDP_SEQUENCE)
        return false;
    // Size codes 5, 6 and 7 mean that the length follows in 1, 2 or 4 bytes, which makes the
    // header 2, 3 or 5 bytes long.
    const UINT8 size = p[0] & 7;
    UINT32 h, len;
    if (size == 5) {
        h = 2;
        len = p[1];
    } else if (size == 6 && remaining >= 3) {
        h = 3;
        len = bt_sdp_read16(p + 1);
    } else if (size == 7 && remaining >= 5) {
        h = 5;
        len = bt_sdp_read32(p + 1);
    } else {
        return false;
    }
    // The branches above have made sure that h <= remaining, so the subtraction cannot wrap, while
    // h + len could with a 32-bit length from the peer. With 10 bytes left and h = 2, len may be
    // at most 8.
    if (len > remaining - h)
        return false;
    *header = h;
    *content = len;
    return true;
}

/* The search pattern: UUID16, UUID32, or UUID128 on the base UUID. */
bool readPattern(const UINT8 *p, UINT32 remaining, UINT32 *uuids, UINT8 *n, UINT32 *used)
{
    static const UINT8 kBase[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    UINT32 h, len;
    if (!readSequence(p, remaining, &h, &len) || len > kMaxPatternBytes)
        return false;
    *n = 0;
    // Every element has to be a complete UUID of a known form; one that is cut off or of another
    // type fails the whole pattern.
    for (UINT32 at = h; at < h + len;) {
        const UINT32 left = h + len - at;
        if (*n >= kMaxPatternUuids)
            return false;
        // 0x19 is type 3 (UUID) with size code 1, two bytes: 3 << 3 | 1. 0x1A and 0x1C are the
        // four and sixteen byte forms.
        if (p[at] == 0x19 && left >= 3) {
            uuids[(*n)++] = bt_sdp_read16(p + at + 1);
            at += 3;
        } else if (p[at] == 0x1A && left >= 5) {
            uuids[(*n)++] = bt_sdp_read32(p + at + 1);
            at += 5;
        } else if (p[at] == 0x1C && left >= 17 && memcmp(p + at + 5, kBase, 12) == 0) {
            // A UUID128 on the base differs from it in its first four bytes alone, so these are
            // kept as the 32-bit value and all three forms compare alike.
            uuids[(*n)++] = bt_sdp_read32(p + at + 1);
            at += 17;
        } else {
            return false;
        }
    }
    *used = h + len;
    // An empty sequence is well formed but counts as a failure here.
    return *n > 0;
}

// Decodes the attribute ID list into ids. A 16-bit integer (0x09) is a single ID; a 32-bit one
// (0x0A) is a range with the first ID in its high half and the last in its low half, so 0x0A 00 00
// FF FF asks for all attributes.
bool readIds(const UINT8 *p, UINT32 remaining, IdEntry *ids, unsigned *n, UINT32 *used)
{
    UINT32 h, len;
    if (!readSequence(p, remaining, &h, &len))
        return false;
    *n = 0;
    for (UINT32 at = h; at < h + len;) {
        const UINT32 left = h + len - at;
        if (*n >= kMaxIds)
            return false;
        if (p[at] == 0x09 && left >= 3) {
            ids[(*n)++] = {false, bt_sdp_read16(p + at + 1), 0};
            at += 3;
        } else if (p[at] == 0x0A && left >= 5) {
            ids[(*n)++] = {true, bt_sdp_read16(p + at + 1), bt_sdp_read16(p + at + 3)};
            at += 5;
        } else {
            return false;
        }
    }
    *used = h + len;
    return *n > 0;
}

/* The continuation state at p: its offset, or false when it does not fit
 * or has a length this server never hands out. */
bool readContinuation(const UINT8 *p, UINT32 remaining, UINT32 *offset)
{
    // p[0] is the length of the state that follows it; the added 1 is the length byte itself.
    if (remaining < 1 || UINT32(p[0]) + 1 > remaining)
        return false;
    switch (p[0]) {
    case 0: *offset = 0; return true;
    // The two-byte form is the one this server writes.
    case 2: *offset = bt_sdp_read16(p + 1); return true;
    // Of a four-byte state the last two bytes are the offset; the first two are skipped.
    case 4: *offset = bt_sdp_read16(p + 3); return true;
    default: return false;
    }
}

// Fills in the five header bytes and returns the length of the whole PDU. It is called last, since
// paramLen is known only once the parameters stand at out + 5.
UINT16 header(UINT8 *out, UINT8 id, UINT16 tid, UINT16 paramLen)
{
    out[0] = id;
    bt_sdp_write16(out + 1, tid);
    bt_sdp_write16(out + 3, paramLen);
    return UINT16(5 + paramLen);
}

// Builds a seven-byte error PDU, overwriting whatever the failed answer had already put into out.
UINT16 error(UINT8 *out, UINT16 tid, UINT16 code)
{
    bt_sdp_write16(out + 5, code);
    return header(out, 0x01, tid, 2);
}

/* A windowed answer: AttributeList(s)ByteCount, the bytes, continuation. */
UINT16 windowed(UINT8 *out, UINT8 id, UINT16 tid, UINT32 total, UINT32 from, UINT32 to)
{
    // The bytes themselves are already at out + 7, put there through the caller's Window. With an
    // MTU of 48, total 100 and bytes 0 to 37 sent, count is 38 and the PDU takes 7 + 38 + 3 = 48
    // bytes.
    const UINT16 count = UINT16(to - from);
    bt_sdp_write16(out + 5, count);
    UINT8 *c = out + 7 + count;
    // The continuation is the offset of the first byte not yet sent; the peer hands it back and
    // the answer is generated again from there.
    if (to < total) {
        c[0] = 2;
        bt_sdp_write16(c + 1, UINT16(to));
    } else {
        c[0] = 0;
    }
    return header(out, id, tid, UINT16(2 + count + (to < total ? 3 : 1)));
}

UINT16 serviceSearch(const UINT8 *p, UINT32 len, UINT16 tid, UINT16 mtu, UINT8 *out)
{
    /* Room for the header, both counts and a continuation within the MTU. */
    const UINT32 budget = mtu > 12 ? mtu - 12u : 0;
    UINT32 uuids[kMaxPatternUuids];
    UINT8 n = 0;
    UINT32 used = 0, offset = 0;
    // readSequence has bounded used by len, so len - used cannot wrap; the two bytes needed next
    // are the maximum count.
    if (!readPattern(p, len, uuids, &n, &used) || len - used < 2)
        return error(out, tid, SDP_InvalidSyntax);
    const UINT16 maxCount = bt_sdp_read16(p + used);
    if (!readContinuation(p + used + 2, len - used - 2, &offset))
        return error(out, tid, SDP_InvalidSyntax);
    UINT16 matches = 0;
    UINT32 *handles = nullptr;
    // On success the handle array is this function's to free, on the error path below as well.
    if (bt_sdp_service_search(uuids, n, &matches, &handles) != 0)
        return error(out, tid, SDP_InsufficientResources);
    const UINT32 total = matches < maxCount ? matches : maxCount;
    // An offset has to point at a handle still to be sent, except that an answer without matches
    // is allowed at offset 0.
    if (!(offset < total || (offset == 0 && total == 0)) || budget < 4) {
        osi_free(handles);
        return error(out, tid, SDP_InvalidSyntax);
    }
    // Offsets count handles here, not bytes. With an MTU of 48 the budget is 36 bytes or nine
    // handles, so 20 matches go out as 9, 9 and 2, with continuations 9 and 18.
    UINT32 count = total - offset;
    const bool more = count * 4 > budget;
    if (more)
        count = budget / 4;
    bt_sdp_write16(out + 5, UINT16(total));
    bt_sdp_write16(out + 7, UINT16(count));
    for (UINT32 i = 0; i < count; i++)
        bt_sdp_write32(out + 9 + 4 * i, handles[offset + i]);
    osi_free(handles);
    UINT8 *c = out + 9 + 4 * count;
    c[0] = more ? 2 : 0;
    if (more)
        bt_sdp_write16(c + 1, UINT16(offset + count));
    return header(out, 0x03, tid, UINT16(4 + 4 * count + (more ? 3 : 1)));
}

UINT16 serviceAttribute(const UINT8 *p, UINT32 len, UINT16 tid, UINT16 mtu, UINT8 *out)
{
    // The handle takes four bytes and the maximum byte count two; the ID list starts at p + 6.
    if (len < 6)
        return error(out, tid, SDP_InvalidSyntax);
    const UINT32 handle = bt_sdp_read32(p);
    const UINT16 maxBytes = bt_sdp_read16(p + 4);
    // Ten bytes are set aside: header 5, byte count 2 and the longest continuation 3.
    UINT32 budget = mtu > 10 ? mtu - 10u : 0;
    if (maxBytes < budget)
        budget = maxBytes;
    if (maxBytes < 7 || budget < 1)
        return error(out, tid, SDP_InvalidSyntax);
    const t_SDP_serviceRecord *r = nullptr;
    if (!bt_sdp_valid_record(handle, &r))
        return error(out, tid, SDP_InvalidHandle);
    IdEntry ids[kMaxIds];
    unsigned n = 0;
    UINT32 used = 0, offset = 0;
    // The order matters: readIds sets used, which tells readContinuation where to look.
    if (!readIds(p + 6, len - 6, ids, &n, &used) || !readContinuation(p + 6 + used, len - 6 - used, &offset))
        return error(out, tid, SDP_InvalidSyntax);
    Window w = {out + 7, 0, offset, budget};
    // The whole list is generated on each request, but only the bytes in the window are stored.
    // Afterwards w.pos is the full length, which serves as the total.
    attributeList(w, r, ids, n);
    if (offset >= w.pos)
        return error(out, tid, SDP_InvalidContinuation);
    const UINT32 to = offset + budget < w.pos ? offset + budget : w.pos;
    return windowed(out, 0x05, tid, w.pos, offset, to);
}

UINT16 serviceSearchAttribute(const UINT8 *p, UINT32 len, UINT16 tid, UINT16 mtu, UINT8 *out)
{
    UINT32 budget = mtu > 12 ? mtu - 12u : mtu >= 2 ? mtu - 2u : 0;
    UINT32 uuids[kMaxPatternUuids];
    UINT8 n = 0;
    UINT32 used = 0, offset = 0;
    if (!readPattern(p, len, uuids, &n, &used) || len - used < 2) {
        /* An invalid pattern matches nothing: the empty list. */
        out[5] = 0;
        // Two bytes of list follow, the empty sequence 0x35 0x00, and then a zero continuation
        // length. This answer is also given when the pattern is fine but the maximum byte count
        // after it is missing.
        out[6] = 2;
        out[7] = 0x35;
        out[8] = 0x00;
        out[9] = 0;
        return header(out, 0x07, tid, 5);
    }
    const UINT16 maxBytes = bt_sdp_read16(p + used);
    if (maxBytes < budget)
        budget = maxBytes;
    if (budget < 7)
        return error(out, tid, SDP_InvalidSyntax);
    IdEntry ids[kMaxIds];
    unsigned nIds = 0;
    UINT32 idUsed = 0;
    const UINT32 idsAt = used + 2;
    if (!readIds(p + idsAt, len - idsAt, ids, &nIds, &idUsed) ||
        !readContinuation(p + idsAt + idUsed, len - idsAt - idUsed, &offset))
        return error(out, tid, SDP_InvalidSyntax);
    /* The outer sequence: every matching record that yields attributes. */
    UINT32 content = 0;
    bool any = false;
    // The outer header precedes its content, so a first pass adds up the lengths. Each list brings
    // a three-byte header of its own: lists of 40 and 60 bytes give 43 + 63 = 106. Records without
    // a requested attribute are left out.
    for (const t_SDP_serviceRecord *r = database(); r != nullptr; r = r->next) {
        if (!recordMatches(r, uuids, n))
            continue;
        any = true;
        const UINT32 l = attributeListLength(r, ids, nIds);
        if (l > 0)
            content += 3 + l;
    }
    Window w = {out + 7, 0, offset, budget};
    if (!any) {
        putHeader(w, 0x35, 0, 1);
    } else {
        // The cap keeps the length within its 16-bit field; an answer that large is refused
        // further down and does not go out.
        putHeader(w, 0x36, content > 0xFFFF ? 0xFFFF : content, 2);
        // This pass has to choose the same records as the first one, or the outer length would not
        // match what follows it.
        for (const t_SDP_serviceRecord *r = database(); r != nullptr; r = r->next) {
            if (recordMatches(r, uuids, n) && attributeListLength(r, ids, nIds) > 0)
                attributeList(w, r, ids, nIds);
        }
    }
    if (offset >= w.pos)
        return error(out, tid, SDP_InvalidContinuation);
    // Both the outer length and the continuation offset have 16 bits, so a longer answer could not
    // be described or resumed.
    if (w.pos > 0xFFFF)
        return error(out, tid, SDP_InsufficientResources);
    const UINT32 to = offset + budget < w.pos ? offset + budget : w.pos;
    return windowed(out, 0x07, tid, w.pos, offset, to);
}

void send(UINT16 cid, const UINT8 *pdu, UINT16 len)
{
    // Without a write buffer the answer is dropped; the peer may ask again.
    hci_data_t *buf = nullptr;
    if (l2cap_get_write_buffer(cid, len, &buf) != 0)
        return;
    memcpy(buf->data, pdu, len);
    buf->len = len;
    // Once l2cap_write succeeds the buffer is no longer ours; after a failure it has to be freed
    // here.
    if (l2cap_write(cid, buf) != 0)
        l2cap_free_write_buffer(buf);
}

/* An SDU from the peer: one or more request PDUs. */
void dataInd(UINT16 cid, hci_data_t *buf)
{
    UINT16 mtu = 0;
    // Below 16 bytes bt_sdp_answer_request would not answer either, so the SDU is dropped.
    if (host_l2cap_utils_out_mtu(cid, &mtu) != 0 || mtu < 16) {
        host_buf_hci_buf_free(buf);
        return;
    }
    // One buffer of the outgoing MTU serves all PDUs of the SDU in turn, each answer being sent
    // before the next is built.
    auto *out = static_cast<UINT8 *>(osi_malloc(mtu));
    const UINT8 *p = buf->data;
    UINT32 left = buf->len;
    while (out != nullptr && left >= 5) {
        const UINT32 plen = bt_sdp_read16(p + 3);
        if (plen + 5 > left) {
            // Only the three request IDs earn an error. The loop then ends, as the start of a next
            // PDU cannot be told.
            if (p[0] == 0x02 || p[0] == 0x04 || p[0] == 0x06)
                send(cid, out, error(out, bt_sdp_read16(p + 1), SDP_InvalidSize));
            break;
        }
        const UINT16 n = bt_sdp_answer_request(p, UINT16(plen + 5), mtu, out);
        if (n > 0)
            send(cid, out, n);
        p += plen + 5;
        left -= plen + 5;
    }
    osi_free(out);
    host_buf_hci_buf_free(buf);
}

} // namespace
} // namespace sdp

using namespace sdp;

// Answers one request PDU into out, which must hold mtu bytes, and returns the answer's length, or
// 0 when there is nothing to send. It does not touch L2CAP; dataInd does the sending.
extern "C" UINT16 bt_sdp_answer_request(const UINT8 *pdu, UINT16 len, UINT16 mtu, UINT8 *out)
{
    // 16 bytes are just enough for a search answer with one handle and a continuation: 5 + 4 + 4 +
    // 3.
    if (len < 5 || mtu < 16 || !gActive)
        return 0;
    const UINT16 tid = bt_sdp_read16(pdu + 1);
    const UINT32 plen = bt_sdp_read16(pdu + 3);
    if (plen + 5 > len)
        return error(out, tid, SDP_InvalidSize);
    // Each answer's ID is the request's plus one. Other IDs, such as responses, stay unanswered.
    switch (pdu[0]) {
    case 0x02: return serviceSearch(pdu + 5, plen, tid, mtu, out);
    case 0x04: return serviceAttribute(pdu + 5, plen, tid, mtu, out);
    case 0x06: return serviceSearchAttribute(pdu + 5, plen, tid, mtu, out);
    default: return 0;
    }
}

extern "C" void bt_sdp_srv_layer_ctrl(UINT8 flags)
{
    BT_LOG("[sdp]-%s flags=%d", __func__, flags);
    // This runs on every call, whatever the flags.
    resetDatabase();
    /* Anyone may browse the records: SDP asks for no security. */
    if (flags & (BT_LAYER_START | BT_LAYER_RESTART))
        bt_stack_register_service_securitylevel(1, 1, 0);
    // START wins over the other flags, and RESTART leaves gActive as it was even when STOP is set
    // with it.
    if (flags & BT_LAYER_START)
        gActive = true;
    else if (!(flags & BT_LAYER_RESTART) && (flags & BT_LAYER_STOP))
        gActive = false;
}

extern "C" void bt_sdp_srv_module_msg_dispatch(module_message_t *msg)
{
    if (msg->length < sizeof(l2cap_ctrl_cb_args_t))
        return;
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    const UINT16 mtu = btu_get_bt_stack_config()->sdp_config.mtu;
    switch (msg->msg_id) {
    case L2CA_CONNECT_IND: {
        const l2_config_req_params_t params = {mtu, mtu, mtu, mtu, 0xFFFF, 0};
        l2cap_connect_response_and_config(a->BDAddress, a->cid, 0, 0, &params);
        break;
    }
    case L2CA_CONNECT_CFM:
        // With any other result there is no channel to configure.
        if (a->result == 0 || a->result == 1)
            l2cap_configure_helper_conn_confirm(msg->msg_id, a);
        break;
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); break;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); break;
    // dataInd takes over p_buf and frees it on each of its paths.
    case L2CA_DATA_IND: dataInd(a->cid, a->p_buf); break;
    default: break;
    }
}
