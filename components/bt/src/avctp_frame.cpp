/* The AVCTP frame decoder: the AVCTP header, the AV/C head and the
 * operands of the opcodes this stack handles, each length checked against
 * the bytes that arrived. Pure: the layer and the fuzz target call it. */
#include <string.h>

#include "bt_avrcp.h"

namespace {

constexpr UINT16 kAvcHead = 6;           /* AVCTP header (3) + ctype, subunit, opcode */
constexpr UINT16 kPassThroughLen = 8;    /* + key byte, operation data length */
constexpr UINT16 kVendorPduIdLen = 10;   /* + company id (3), PDU id */
constexpr UINT16 kVendorHeadLen = 13;    /* + packet type, parameter length (2) */

} // namespace

extern "C" avctp_frame_status_t avctp_decode_frame(const UINT8 *data, UINT16 len, avctp_frame_t *f)
{
    memset(f, 0, sizeof(*f));
    if (data == nullptr || len < 1)
        return AVCTP_FRAME_SHORT;
    f->label = UINT8(data[0] >> 4);
    f->packet_type = UINT8((data[0] >> 2) & 3);
    f->is_response = UINT8((data[0] >> 1) & 1);
    if (f->packet_type != AVCTP_PACKET_SINGLE)
        return AVCTP_FRAME_FRAGMENT;
    if (len < 3)
        return AVCTP_FRAME_SHORT;
    if (((data[1] << 8) | data[2]) != AVCTP_PID_AV_REMOTE_CONTROL)
        return AVCTP_FRAME_BAD_PID;
    if (len < kAvcHead)
        return AVCTP_FRAME_SHORT;
    f->ctype = UINT8(data[3] & 0x0F);
    f->subunit = data[4];
    f->opcode = data[5];
    switch (f->opcode) {
    case AVC_OPCODE_PASS_THROUGH:
        if (len < kPassThroughLen)
            return AVCTP_FRAME_BAD_OPERANDS;
        f->key.state_flag = UINT8(data[6] >> 7);
        f->key.operation_id = UINT8(data[6] & 0x7F);
        f->key.operation_data_len = 0;
        return AVCTP_FRAME_OK;
    case AVC_OPCODE_VENDOR_DEPENDENT: {
        if (len < kVendorPduIdLen)
            return AVCTP_FRAME_BAD_OPERANDS;
        memcpy(f->vendor.company_id, data + 6, 3);
        f->vendor.pdu_id = data[9];
        if (len < kVendorHeadLen)
            return AVCTP_FRAME_BAD_PARAM_LEN;
        f->vendor.pack_type = UINT8(data[10] & 3);
        f->vendor.param_len = UINT16((data[11] << 8) | data[12]);
        if (f->vendor.param_len > len - kVendorHeadLen) {
            f->vendor.param_len = 0;
            return AVCTP_FRAME_BAD_PARAM_LEN;
        }
        f->vendor.param = const_cast<UINT8 *>(data + kVendorHeadLen);
        return AVCTP_FRAME_OK;
    }
    default: return AVCTP_FRAME_OK;
    }
}
