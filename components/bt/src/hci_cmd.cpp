/* The generic HCI command encoder and the builders over it. */
#include <stdarg.h>
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_osi.h"
#include "hci_cmd_internal.h"

namespace {

constexpr UINT16 kPinCodeReply = 0x040D;
constexpr UINT16 kChangeLocalName = 0x0C13;
constexpr UINT8 kCodeWord16 = '2';
constexpr UINT8 kNameWidth = 248;

unsigned width(UINT8 code) { return code == kCodeWord16 ? 2 : code; }

bool byValue(UINT8 code) { return code == kCodeWord16 || code <= 4; }

int newCommand(hci_data_t **cmd, UINT16 opcode, unsigned paramLen, UINT8 **params)
{
    if (paramLen > 255)
        return BT_INVALIDPARAM;
    hci_data_t *buf = nullptr;
    if (hci_get_cmd_buf(UINT16(paramLen + 3), 0, &buf) != 0)
        return BT_NORESOURCES;
    bt_put_le16(buf->data, opcode);
    buf->data[2] = UINT8(paramLen);
    *params = buf->data + 3;
    *cmd = buf;
    return BT_SUCCESS;
}

} // namespace

extern "C" int hci_command_param_widths(UINT16 opcode, UINT8 *widths, int max)
{
    const char *codes = bt::hci::paramCodes(opcode);
    if (codes == nullptr)
        return -1;
    int n = 0;
    for (; codes[n] != 0 && n < max; n++)
        widths[n] = UINT8(width(UINT8(codes[n])));
    return n;
}

extern "C" int hci_generate_command(hci_data_t **cmd, UINT16 opcode, ...)
{
    BT_LOG("hci_generate_command opcode 0x%04x", opcode);
    const char *codes = bt::hci::paramCodes(opcode);
    if (codes == nullptr)
        return BT_INVALIDPARAM;
    unsigned total = 0;
    for (const char *c = codes; *c != 0; c++)
        total += width(UINT8(*c));
    UINT8 *p = nullptr;
    int r = newCommand(cmd, opcode, total, &p);
    if (r != BT_SUCCESS)
        return r;
    va_list ap;
    va_start(ap, opcode);
    unsigned pinLen = 16;
    for (unsigned i = 0; codes[i] != 0; i++) {
        const UINT8 code = UINT8(codes[i]);
        const unsigned w = width(code);
        if (byValue(code)) {
            UINT32 v = va_arg(ap, UINT32);
            for (unsigned b = 0; b < w; b++)
                p[b] = UINT8(v >> (8 * b));
            if (opcode == kPinCodeReply && i == 1)
                pinLen = v < 16 ? v : 16;
        } else {
            const UINT8 *src = va_arg(ap, const UINT8 *);
            unsigned n = w;
            if (opcode == kPinCodeReply && i == 2)
                n = pinLen;
            if (src == nullptr) {
                n = 0;
            } else if (code == kNameWidth) {
                /* The name is copied to its first zero byte; the rest of the
                 * field (and of the command) stays zero. */
                const void *end = memchr(src, 0, w);
                if (end != nullptr)
                    n = unsigned(static_cast<const UINT8 *>(end) - src);
            }
            memcpy(p, src, n);
        }
        p += w;
    }
    va_end(ap);
    (void)kChangeLocalName; /* the buffer is zeroed: the name's tail is 0 */
    return BT_SUCCESS;
}

#define GEN(...) hci_generate_command(cmd, __VA_ARGS__)

extern "C" {
int hci_inquiry(hci_data_t **cmd, UINT32 lap, UINT8 len, UINT8 num) { return GEN(0x0401, lap, UINT32(len), UINT32(num)); }
int hci_inquiry_cancel(hci_data_t **cmd) { return GEN(0x0402); }
int hci_create_connection(hci_data_t **cmd, const UINT8 *bdaddr, UINT16 packetType, UINT8 pageScanRepet,
                          UINT8 pageScanMode, UINT16 clockOffset, UINT8 role)
{
    return GEN(0x0405, bdaddr, UINT32(packetType), UINT32(pageScanRepet), UINT32(pageScanMode), UINT32(clockOffset),
               UINT32(role));
}
int hci_disconnect(hci_data_t **cmd, UINT16 handle, UINT8 reason) { return GEN(0x0406, UINT32(handle), UINT32(reason)); }
int hci_accept_connection_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 role) { return GEN(0x0409, bdaddr, UINT32(role)); }
int hci_reject_connection_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 reason) { return GEN(0x040A, bdaddr, UINT32(reason)); }
int hci_linkkey_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, const UINT8 *key) { return GEN(0x040B, bdaddr, key); }
int hci_linkkey_request_negative_reply(hci_data_t **cmd, const UINT8 *bdaddr) { return GEN(0x040C, bdaddr); }
int hci_pincode_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 len, const UINT8 *pin)
{
    return GEN(0x040D, bdaddr, UINT32(len), pin);
}
int hci_pincode_request_negative_reply(hci_data_t **cmd, const UINT8 *bdaddr) { return GEN(0x040E, bdaddr); }
int hci_authentication_requested(hci_data_t **cmd, UINT16 handle) { return GEN(0x0411, UINT32(handle)); }
int hci_set_connection_encryption(hci_data_t **cmd, UINT16 handle, UINT8 enc) { return GEN(0x0413, UINT32(handle), UINT32(enc)); }
int hci_remote_name_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 rep, UINT8 mode, UINT16 clk)
{
    return GEN(0x0419, bdaddr, UINT32(rep), UINT32(mode), UINT32(clk));
}
int hci_read_remote_supported_features(hci_data_t **cmd, UINT16 handle) { return GEN(0x041B, UINT32(handle)); }
int hci_read_remote_version_information(hci_data_t **cmd, UINT16 handle) { return GEN(0x041D, UINT32(handle)); }
int hci_io_capability_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 io, UINT8 oob, UINT8 auth)
{
    return GEN(0x042B, bdaddr, UINT32(io), UINT32(oob), UINT32(auth));
}
int hci_user_confirmation_request_reply(hci_data_t **cmd, const UINT8 *bdaddr) { return GEN(0x042C, bdaddr); }
int hci_user_confirmation_request_negativereply(hci_data_t **cmd, const UINT8 *bdaddr) { return GEN(0x042D, bdaddr); }
int hci_io_capability_request_negative_reply(hci_data_t **cmd, const UINT8 *a, UINT8 reason) { return GEN(0x0434, a, UINT32(reason)); }
int hci_sniff_mode(hci_data_t **cmd, UINT16 h, UINT16 maxI, UINT16 minI, UINT16 att, UINT16 to)
{
    return GEN(0x0803, UINT32(h), UINT32(maxI), UINT32(minI), UINT32(att), UINT32(to));
}
int hci_exit_sniff_mode(hci_data_t **cmd, UINT16 handle) { return GEN(0x0804, UINT32(handle)); }
int hci_role_discovery(hci_data_t **cmd, UINT16 handle) { return GEN(0x0809, UINT32(handle)); }
int hci_switch_role(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 role) { return GEN(0x080B, bdaddr, UINT32(role)); }
int hci_write_linkpolicy_settings(hci_data_t **cmd, UINT16 h, UINT16 s) { return GEN(0x080D, UINT32(h), UINT32(s)); }
int hci_set_event_mask(hci_data_t **cmd, const UINT8 *mask) { return GEN(0x0C01, mask); }
int hci_reset(hci_data_t **cmd) { return GEN(0x0C03); }
int hci_delete_stored_link_key(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 all) { return GEN(0x0C12, bdaddr, UINT32(all)); }
int hci_change_local_name(hci_data_t **cmd, const UINT8 *name) { return GEN(0x0C13, name); }
int hci_read_local_name(hci_data_t **cmd) { return GEN(0x0C14); }
int hci_write_scan_enable(hci_data_t **cmd, UINT8 scan)
{
    BT_LOG("\n%s,scan:0x%02x\n", __func__, scan);
    return GEN(0x0C1A, UINT32(scan));
}
int hci_write_pagescan_activity(hci_data_t **cmd, UINT16 i, UINT16 w) { return GEN(0x0C1C, UINT32(i), UINT32(w)); }
int hci_write_inquiry_scan_activity(hci_data_t **cmd, UINT16 i, UINT16 w) { return GEN(0x0C1E, UINT32(i), UINT32(w)); }
int hci_write_class_ofdevice(hci_data_t **cmd, UINT32 cod) { return GEN(0x0C24, cod); }
int hci_write_voice_setting(hci_data_t **cmd, UINT16 v) { return GEN(0x0C26, UINT32(v)); }
int hci_write_automatic_flush_timeout(hci_data_t **cmd, UINT16 h, UINT16 t) { return GEN(0x0C28, UINT32(h), UINT32(t)); }
int hci_write_linksupervision_timeout(hci_data_t **cmd, UINT16 h, UINT16 t) { return GEN(0x0C37, UINT32(h), UINT32(t)); }
int hci_write_currentiaclap(hci_data_t **cmd, UINT8 numLap, const UINT32 *lap)
{
    if (numLap >= 64 || (numLap > 0 && lap == nullptr))
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    int r = newCommand(cmd, 0x0C3A, 1u + 3u * numLap, &p);
    if (r != BT_SUCCESS)
        return r;
    *p++ = numLap;
    for (unsigned i = 0; i < numLap; i++, p += 3) {
        p[0] = UINT8(lap[i]);
        p[1] = UINT8(lap[i] >> 8);
        p[2] = UINT8(lap[i] >> 16);
    }
    return BT_SUCCESS;
}
int hci_write_inquiry_scan_type(hci_data_t **cmd, UINT8 t) { return GEN(0x0C43, UINT32(t)); }
int hci_write_inquiry_mode(hci_data_t **cmd, UINT8 m) { return GEN(0x0C45, UINT32(m)); }
int hci_write_pagescan_type(hci_data_t **cmd, UINT8 t) { return GEN(0x0C47, UINT32(t)); }
int hci_write_extended_inquiry_response(hci_data_t **cmd, UINT8 fec, const UINT8 *eir) { return GEN(0x0C52, UINT32(fec), eir); }
int hci_refresh_encryptionkey(hci_data_t **cmd, UINT16 h) { return GEN(0x0C53, UINT32(h)); }
int hci_write_simple_pairing_mode(hci_data_t **cmd, UINT8 m) { return GEN(0x0C56, UINT32(m)); }
int hci_write_default_erroneous_data_reporting(hci_data_t **cmd, UINT8 v) { return GEN(0x0C5B, UINT32(v)); }
int hci_write_le_host_supported(hci_data_t **cmd, UINT8 le, UINT8 simu) { return GEN(0x0C6D, UINT32(le), UINT32(simu)); }
int hci_read_local_version_information(hci_data_t **cmd) { return GEN(0x1001); }
int hci_read_local_supported_features(hci_data_t **cmd) { return GEN(0x1003); }
int hci_read_buffer_size(hci_data_t **cmd) { return GEN(0x1005); }
int hci_read_bd_address(hci_data_t **cmd) { return GEN(0x1009); }
int hci_read_rssi(hci_data_t **cmd, UINT16 h) { return GEN(0x1405, UINT32(h)); }
int hci_enable_dut(hci_data_t **cmd) { return GEN(0x1803); }
int hci_calibclock(hci_data_t **cmd) { return GEN(0xFD77); }
int hci_le_set_event_mask(hci_data_t **cmd, const UINT8 *mask) { return GEN(0x2001, mask); }
int hci_le_read_buffer_size(hci_data_t **cmd) { return GEN(0x2002); }
int hci_le_read_local_supported_features(hci_data_t **cmd) { return GEN(0x2003); }
int hci_le_set_random_address(hci_data_t **cmd, const UINT8 *a) { return GEN(0x2005, a); }
int hci_le_read_white_list_size(hci_data_t **cmd) { return GEN(0x200F); }
int hci_le_set_advertise_enable(hci_data_t **cmd, UINT8 e) { return GEN(0x200A, UINT32(e)); }
int hci_le_set_scan_enable(hci_data_t **cmd, UINT8 s, UINT8 f) { return GEN(0x200C, UINT32(s), UINT32(f)); }
int hci_le_create_connection(hci_data_t **cmd, UINT16 interval, UINT16 window, UINT8 filter, UINT8 peerType,
                             const UINT8 *peer, UINT8 ownType, UINT16 iMin, UINT16 iMax, UINT16 latency,
                             UINT16 timeout, UINT16 lenMin, UINT16 lenMax)
{
    if (peer == nullptr)
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    int r = newCommand(cmd, 0x200D, 25, &p);
    if (r != BT_SUCCESS)
        return r;
    bt_put_le16(p, interval);
    bt_put_le16(p + 2, window);
    p[4] = filter;
    p[5] = peerType;
    memcpy(p + 6, peer, 6);
    p[12] = ownType;
    bt_put_le16(p + 13, iMin);
    bt_put_le16(p + 15, iMax);
    bt_put_le16(p + 17, latency);
    bt_put_le16(p + 19, timeout);
    bt_put_le16(p + 21, lenMin);
    bt_put_le16(p + 23, lenMax);
    return BT_SUCCESS;
}
int hci_tmlx_set_profile(hci_data_t **cmd, const UINT8 *addr, UINT16 type, UINT16 enable)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    int r = newCommand(cmd, 0xFC59, 10, &p);
    if (r != BT_SUCCESS)
        return r;
    for (unsigned i = 0; i < 6; i++)
        p[i] = addr[5 - i];
    bt_put_le16(p + 6, type);
    bt_put_le16(p + 8, enable);
    return BT_SUCCESS;
}
}
