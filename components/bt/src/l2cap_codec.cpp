/* L2CAP signalling: identifiers, configuration options and the command
 * parser. */
#include <string.h>

#include "bt_l2cap_codec.h"
#include "bt_osi.h"

namespace {

// Translates between signalling bytes and l2cap_pdu_t. host_l2cap_parse_command reads one command
// and returns the bytes it used, so a caller can step through a packet holding several; for
// configuration commands it also sets the offset at which host_l2cap_enc_get_options takes up the
// options. Parsed results point into the caller's bytes, so those must outlive them. The
// identifier counter and the last unknown option are shared by all links.
UINT8 l2_cur_ident = 68;
l2cap_unknown_option_t l2_unknown_option;

/* The fixed data each code needs before any variable part. */
UINT16 minDataLength(UINT8 code)
{
    // Parsing relies on these lengths to read the fixed fields without further checks. An unknown
    // code needs 0, so it still parses and the caller can see its opcode and identifier.
    switch (code) {
    case L2CAP_COMMAND_REJECT: return 2;
    case L2CAP_CONNECTION_REQUEST: return 4;
    case L2CAP_CONNECTION_RESPONSE: return 8;
    case L2CAP_CONFIGURATION_REQUEST: return 4;
    case L2CAP_CONFIGURATION_RESPONSE: return 6;
    case L2CAP_DISCONNECTION_REQUEST:
    case L2CAP_DISCONNECTION_RESPONSE: return 4;
    case L2CAP_INFORMATION_REQUEST: return 2;
    case L2CAP_INFORMATION_RESPONSE: return 4;
    case L2CAP_CONN_PARAM_UPDATE_REQUEST: return 8;
    case L2CAP_CONN_PARAM_UPDATE_RESPONSE: return 2;
    default: return 0;
    }
}

} // namespace

extern "C" void host_l2cap_enc_set_cur_ident(UINT8 value) { l2_cur_ident = value; }

extern "C" UINT8 host_l2cap_enc_derive_identifier(void)
{
    // Runs from 1 to 254 and back to 1, so 0 is never handed out; L2CAP forbids it as an
    // identifier.
    l2_cur_ident = UINT8(l2_cur_ident >= 254 ? 1 : l2_cur_ident + 1);
    return l2_cur_ident;
}

extern "C" const l2cap_unknown_option_t *host_l2cap_unknown_option(void) { return &l2_unknown_option; }

extern "C" int host_l2cap_enc_get_options(const UINT8 *cmd, l2cap_pdu_t *pdu)
{
    // offset and length both count from the command's data, after its 4-byte header, so cmd has to
    // be the p_data of the same pdu.
    UINT32 at = pdu->offset;
    const UINT32 end = pdu->length;
    /* What a previous command left points into a freed buffer. */
    l2_unknown_option = {};
    for (;;) {
        if (at + 2 > end)
            return 0; /* nothing more that could be an option */
        // The top bit marks a hint, which may be skipped if unknown: 0x81 is read as type 1 with
        // the hint set.
        const UINT8 type = cmd[at] & 0x7F, hint = cmd[at] & 0x80, len = cmd[at + 1];
        const UINT32 next = at + 2 + len;
        if (next > end)
            return 0; /* it would end beyond the command: what was read stands */
        const UINT8 *v = cmd + at + 2;
        switch (type) {
        case 0x01:
            if (len != 2)
                return BT_PROTOERROR;
            pdu->mtu = bt_get_le16(v);
            pdu->num_options++;
            break;
        case 0x02:
            if (len != 2)
                return BT_PROTOERROR;
            pdu->flush = bt_get_le16(v);
            pdu->num_options++;
            break;
        case 0x03: {
            if (len != 22)
                return BT_PROTOERROR;
            // A repeated option overwrites the same block instead of leaking it. The block stays
            // in pdu even when a later option fails, so the caller must free it on errors too.
            if (pdu->qos == nullptr) {
                pdu->qos = static_cast<l2cap_flow_spec_t *>(osi_calloc(sizeof(l2cap_flow_spec_t)));
                if (pdu->qos == nullptr)
                    return BT_NORESOURCES;
            }
            l2cap_flow_spec_t *q = pdu->qos;
            q->flags = v[0];
            q->service_type = v[1];
            q->token_rate = bt_get_le32(v + 2);
            q->token_bucket_size = bt_get_le32(v + 6);
            q->peak_bandwidth = bt_get_le32(v + 10);
            q->latency = bt_get_le32(v + 14);
            q->delay_variation = bt_get_le32(v + 18);
            pdu->num_options++;
            break;
        }
        case 0x04:
            // The option has to be complete at 9 bytes, though only the mode is kept from it.
            if (len != 9)
                return BT_PROTOERROR;
            pdu->retransOption = 1;
            pdu->mode = v[0];
            pdu->num_options++;
            break;
        default:
            if (!hint) {
                // The raw type byte, length and value are kept so that a caller can name the
                // option in its answer.
                l2_unknown_option = {cmd[at], len, v};
                return BT_PROTOERROR;
            }
            break;
        }
        if (next == end)
            return 0;
        // A single byte left after an option can't start another. With offset 4 and length 9, an
        // MTU option fills 4 to 7 and the odd byte at 8 is an error.
        if (end - next < 2)
            return BT_PROTOERROR;
        at = next;
    }
}

// Writes at most 32 bytes (4 for the MTU, 4 for the flush timeout, 24 for the flow specification),
// and p must have room for them. Zero values and a null qos are left out, so the result may be 0.
extern "C" UINT16 host_l2cap_enc_insert_options(UINT8 *p, const l2cap_pdu_t *pdu)
{
    UINT8 *start = p;
    if (pdu->mtu != 0) {
        p[0] = 0x01;
        p[1] = 2;
        bt_put_le16(p + 2, pdu->mtu);
        p += 4;
    }
    if (pdu->flush != 0) {
        p[0] = 0x02;
        p[1] = 2;
        bt_put_le16(p + 2, pdu->flush);
        p += 4;
    }
    if (pdu->qos != nullptr) {
        const l2cap_flow_spec_t *q = pdu->qos;
        p[0] = 0x03;
        p[1] = 22;
        p[2] = 0;
        p[3] = q->service_type;
        bt_put_le32(p + 4, q->token_rate);
        bt_put_le32(p + 8, q->token_bucket_size);
        bt_put_le32(p + 12, q->peak_bandwidth);
        bt_put_le32(p + 16, q->latency);
        bt_put_le32(p + 20, q->delay_variation);
        p += 24;
    }
    return UINT16(p - start);
}

// 0 means the command is cut short or lacks its fixed fields, and pdu is then untouched. On
// success only the fields of that code are written, so the caller should pass a cleared pdu.
extern "C" UINT16 host_l2cap_parse_command(const UINT8 *p, UINT16 remaining, l2cap_pdu_t *pdu)
{
    if (remaining < 4)
        return 0;
    const UINT16 len = bt_get_le16(p + 2);
    if (UINT32(len) + 4 > remaining)
        return 0;
    const UINT8 code = p[0];
    if (len < minDataLength(code))
        return 0;
    const UINT8 *d = p + 4;
    pdu->opcode = code;
    pdu->identifier = p[1];
    pdu->length = len;
    pdu->p_data = d;
    switch (code) {
    case L2CAP_COMMAND_REJECT:
        pdu->reason = bt_get_le16(d);
        break;
    case L2CAP_CONNECTION_REQUEST:
        pdu->psm = bt_get_le16(d);
        pdu->src_cid = bt_get_le16(d + 2);
        break;
    case L2CAP_CONNECTION_RESPONSE:
        pdu->dest_cid = bt_get_le16(d);
        pdu->src_cid = bt_get_le16(d + 2);
        pdu->result = bt_get_le16(d + 4);
        pdu->status = bt_get_le16(d + 6);
        break;
    case L2CAP_CONFIGURATION_REQUEST:
        pdu->dest_cid = bt_get_le16(d);
        pdu->flags = bt_get_le16(d + 2);
        // Bit 0 says that more options follow in another command.
        pdu->config_continue = pdu->flags & 1;
        pdu->offset = 4;
        break;
    case L2CAP_CONFIGURATION_RESPONSE:
        pdu->src_cid = bt_get_le16(d);
        pdu->flags = bt_get_le16(d + 2);
        pdu->config_continue = pdu->flags & 1;
        pdu->result = bt_get_le16(d + 4);
        // Options start after the CID, flags and result, two bytes each; a request has no result,
        // so its options start at 4.
        pdu->offset = 6;
        break;
    case L2CAP_DISCONNECTION_REQUEST:
    case L2CAP_DISCONNECTION_RESPONSE:
        pdu->dest_cid = bt_get_le16(d);
        pdu->src_cid = bt_get_le16(d + 2);
        break;
    case L2CAP_INFORMATION_REQUEST:
        pdu->info_type = bt_get_le16(d);
        break;
    case L2CAP_INFORMATION_RESPONSE:
        pdu->info_type = bt_get_le16(d);
        pdu->result = bt_get_le16(d + 2);
        // Only the first 4 bytes are guaranteed, as a refusal carries no value. Each type
        // therefore checks its own length, and a short one leaves its field unchanged.
        if (pdu->info_type == 1 && len >= 6)
            pdu->mtu = bt_get_le16(d + 4);
        else if (pdu->info_type == 2 && len >= 8)
            pdu->ExtendFeature = bt_get_le32(d + 4);
        else if (pdu->info_type == 3 && len >= 12)
            memcpy(pdu->fixedChnInfo, d + 4, 8);
        break;
    case L2CAP_CONN_PARAM_UPDATE_REQUEST:
        pdu->intervalMin = bt_get_le16(d);
        pdu->intervalMax = bt_get_le16(d + 2);
        pdu->slaveLatency = bt_get_le16(d + 4);
        pdu->timeoutMulti = bt_get_le16(d + 6);
        break;
    case L2CAP_CONN_PARAM_UPDATE_RESPONSE:
        pdu->result = bt_get_le16(d);
        break;
    default: break;
    }
    return UINT16(4 + len);
}
