/* The generic HCI command encoder and the builders over it. */
#include <stdarg.h>
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_osi.h"
#include "hci_cmd_internal.h"

namespace {

// Builds HCI command packets: a 2-byte opcode, a 1-byte parameter length, then the parameters.
// Most builders pass their arguments through GEN to hci_generate_command, which looks up the
// opcode's width codes with paramCodes and packs the arguments in that order. Commands whose
// length varies with the input, and a few with fixed layouts, get a buffer from newCommand and
// write the bytes themselves. Both paths end in newCommand, which takes the buffer and writes the
// header. A builder returns BT_SUCCESS with the buffer in *cmd, or an error code with *cmd left
// unwritten.
constexpr UINT16 kPinCodeReply = 0x040D;
constexpr UINT16 kChangeLocalName = 0x0C13;
// The character '2' has the value 50, so this code can't be read as a plain byte count. It marks a
// 16-bit word, which means the table has no way to express a field 50 bytes wide.
constexpr UINT8 kCodeWord16 = '2';
// Doubles as a width code: a field this wide is treated as zero-terminated text by
// hci_generate_command.
constexpr UINT8 kNameWidth = 248;
constexpr UINT8 kLegacyAdvData = 31;
// Four bytes precede the data in these commands, and 4 + 251 = 255 is the most the one-byte
// parameter length can hold.
constexpr UINT8 kMaxExtendedData = 251;
// One byte more than the extended limit, because only three bytes precede the data here: 3 + 252 =
// 255.
constexpr UINT8 kMaxPeriodicData = 252;
// Each set takes 4 bytes after a 2-byte start, so 63 sets need 2 + 4 * 63 = 254 bytes. A 64th
// would make 258 and overflow the length byte.
constexpr UINT8 kMaxAdvertisingSets = 63;

// Apart from '2', a code is its own width in bytes: code 6 is a 6-byte field, while '2' (50) gives
// 2.
unsigned width(UINT8 code) { return code == kCodeWord16 ? 2 : code; }

// Decides which type the encoder pulls from the argument list: a UINT32 for fields of up to 4
// bytes and for '2', a pointer for anything wider. The '2' test is needed because its value, 50,
// would otherwise select a pointer.
bool byValue(UINT8 code) { return code == kCodeWord16 || code <= 4; }

// Takes a buffer for the header plus paramLen bytes, fills in the header and points *params at the
// first parameter byte. Both outputs are written only on success. Callers check their own
// arguments before calling this, so a rejected argument never leaves a buffer taken.
int newCommand(hci_data_t **cmd, UINT16 opcode, unsigned paramLen, UINT8 **params)
{
    // The length travels in one byte, so a larger value would be cut short by the cast below: 258
    // would be sent as 2.
    if (paramLen > 255)
        return BT_INVALIDPARAM;
    hci_data_t *buf = nullptr;
    if (hci_get_cmd_buf(UINT16(paramLen + 3), 0, &buf) != 0)
        return BT_NORESOURCES;
    // The opcode goes low byte first. For opcode 0x2036 with 25 parameter bytes the header is 36
    // 20 19.
    bt_put_le16(buf->data, opcode);
    buf->data[2] = UINT8(paramLen);
    *params = buf->data + 3;
    *cmd = buf;
    return BT_SUCCESS;
}

/* Legacy advertising or scan-response data: the length as given, then a
 * 31-byte field with at most that many bytes of the data. */
int advertisingData(hci_data_t **cmd, UINT16 opcode, UINT8 len, const UINT8 *data)
{
    // The encoder copies the full table width from this pointer, so it must get a complete
    // zero-padded field and not the caller's shorter data. A stack array is enough because the
    // bytes are copied before hci_generate_command returns.
    UINT8 field[kLegacyAdvData] = {};
    // Only the copy is clipped, to stay inside the field; the length parameter passed below is
    // still len.
    const UINT8 n = len > kLegacyAdvData ? kLegacyAdvData : len;
    if (data != nullptr && n > 0)
        memcpy(field, data, n);
    return hci_generate_command(cmd, opcode, UINT32(len), field);
}

/* Extended advertising or scan-response data: handle, operation, fragment
 * preference, length and the data. */
int extendedData(hci_data_t **cmd, UINT16 opcode, UINT8 handle, UINT8 op, UINT8 fragment, UINT8 len,
                 const UINT8 *data)
{
    // Null data is accepted only with a zero length, which yields a command of just the four
    // leading bytes.
    if (len > kMaxExtendedData || (len > 0 && data == nullptr))
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    const int r = newCommand(cmd, opcode, 4u + len, &p);
    if (r != BT_SUCCESS)
        return r;
    p[0] = handle;
    p[1] = op;
    p[2] = fragment;
    p[3] = len;
    // The guard keeps a null pointer, legal when len is 0, away from memcpy.
    if (len > 0)
        memcpy(p + 4, data, len);
    return BT_SUCCESS;
}

/* A 3-byte value given most significant byte first, written little-endian. */
void putMsbFirst24(UINT8 *out, const UINT8 *msbFirst)
{
    // The bytes 01 02 03 come out as 03 02 01.
    out[0] = msbFirst[2];
    out[1] = msbFirst[1];
    out[2] = msbFirst[0];
}

/* The scanning PHYs named in bits 0-2, each with its own parameters. */
unsigned scanPhyCount(UINT8 phys)
{
    // Bits above 2 are ignored. For phys 0x05, bits 0 and 2 are set and the result is 2.
    unsigned n = 0;
    for (unsigned bit = 0; bit < 3; bit++)
        n += (phys >> bit) & 1u;
    return n;
}

} // namespace

// Reports the field widths of a command in parameter order and returns how many were written, or
// -1 when the opcode has no entry. The caller's array needs room for max entries. When the command
// has more fields than that, the list stops at max and the return value equals max.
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

// Packs a variable argument list as the opcode's width codes direct. The arguments must match
// those codes in number, order and type: a UINT32 for each by-value field and a byte pointer for
// each wider one. The compiler can't check this, and a mismatch is undefined behaviour, so a
// change to a table entry must go together with its builder.
extern "C" int hci_generate_command(hci_data_t **cmd, UINT16 opcode, ...)
{
    BT_LOG("hci_generate_command opcode 0x%04x", opcode);
    const char *codes = bt::hci::paramCodes(opcode);
    if (codes == nullptr)
        return BT_INVALIDPARAM;
    // The widths are added up first because the buffer size and the length byte must be known
    // before anything is packed. A sum above 255 is refused by newCommand.
    unsigned total = 0;
    for (const char *c = codes; *c != 0; c++)
        total += width(UINT8(*c));
    UINT8 *p = nullptr;
    int r = newCommand(cmd, opcode, total, &p);
    if (r != BT_SUCCESS)
        return r;
    va_list ap;
    // The error returns lie before this point and the loop has none, so va_start is always matched
    // by va_end.
    va_start(ap, opcode);
    // Holds the PIN length between two passes of the loop: the field at index 1 sets it and the
    // field at index 2 uses it.
    unsigned pinLen = 16;
    for (unsigned i = 0; codes[i] != 0; i++) {
        const UINT8 code = UINT8(codes[i]);
        const unsigned w = width(code);
        if (byValue(code)) {
            UINT32 v = va_arg(ap, UINT32);
            // Writes the low w bytes, least significant first, and drops the rest. With w = 3, the
            // value 0x123456 becomes 56 34 12.
            for (unsigned b = 0; b < w; b++)
                p[b] = UINT8(v >> (8 * b));
            // Capped at 16 so that the PIN copy can't go past that many bytes, whatever length the
            // caller gives.
            if (opcode == kPinCodeReply && i == 1)
                pinLen = v < 16 ? v : 16;
        } else {
            const UINT8 *src = va_arg(ap, const UINT8 *);
            unsigned n = w;
            // Copies only the digits the caller says exist, so the source may be shorter than the
            // field. A length of 4 reads 4 bytes of the PIN.
            if (opcode == kPinCodeReply && i == 2)
                n = pinLen;
            // A null pointer is not an error here. Nothing is copied, and the field keeps what the
            // buffer already held.
            if (src == nullptr) {
                n = 0;
            } else if (code == kNameWidth) {
                /* The name is copied to its first zero byte; the rest of the
                 * field (and of the command) stays zero. */
                const void *end = memchr(src, 0, w);
                // With no zero byte within the field, n stays at the full width and the name goes
                // out unterminated. The name "abc" gives n = 3.
                if (end != nullptr)
                    n = unsigned(static_cast<const UINT8 *>(end) - src);
            }
            // Bytes keep the order in which the caller holds them. Addresses and keys must
            // therefore already be in the order the command needs.
            memcpy(p, src, n);
        }
        // Steps by the field width and not by n, so a short name, short PIN or null pointer
        // doesn't shift the fields after it.
        p += w;
    }
    va_end(ap);
    (void)kChangeLocalName; /* the buffer is zeroed: the name's tail is 0 */
    return BT_SUCCESS;
}

// Relies on a parameter named cmd in the enclosing function. Narrow integers must be cast to
// UINT32 at the call, since they would otherwise be promoted to int while the encoder reads a
// UINT32.
#define GEN(...) hci_generate_command(cmd, __VA_ARGS__)

extern "C" {
int hci_inquiry(hci_data_t **cmd, UINT32 lap, UINT8 len, UINT8 num) { return GEN(0x0401, lap, UINT32(len), UINT32(num)); }
int hci_inquiry_cancel(hci_data_t **cmd) { return GEN(0x0402); }
int hci_periodic_inquiry_mode(hci_data_t **cmd, UINT16 maxPeriod, UINT16 minPeriod, UINT32 lap, UINT8 len, UINT8 num)
{
    return GEN(0x0403, UINT32(maxPeriod), UINT32(minPeriod), lap, UINT32(len), UINT32(num));
}
int hci_exit_periodic_inquiry_mode(hci_data_t **cmd) { return GEN(0x0404); }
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
    // The length has to come before the PIN, because the encoder uses it to limit the PIN copy.
    return GEN(0x040D, bdaddr, UINT32(len), pin);
}
int hci_pincode_request_negative_reply(hci_data_t **cmd, const UINT8 *bdaddr) { return GEN(0x040E, bdaddr); }
int hci_change_connection_packet_type(hci_data_t **cmd, UINT16 handle, UINT16 types)
{
    return GEN(0x040F, UINT32(handle), UINT32(types));
}
int hci_authentication_requested(hci_data_t **cmd, UINT16 handle) { return GEN(0x0411, UINT32(handle)); }
int hci_set_connection_encryption(hci_data_t **cmd, UINT16 handle, UINT8 enc) { return GEN(0x0413, UINT32(handle), UINT32(enc)); }
int hci_remote_name_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 rep, UINT8 mode, UINT16 clk)
{
    return GEN(0x0419, bdaddr, UINT32(rep), UINT32(mode), UINT32(clk));
}
int hci_read_remote_supported_features(hci_data_t **cmd, UINT16 handle) { return GEN(0x041B, UINT32(handle)); }
int hci_read_remote_version_information(hci_data_t **cmd, UINT16 handle) { return GEN(0x041D, UINT32(handle)); }
int hci_read_clock_offset(hci_data_t **cmd, UINT16 handle) { return GEN(0x041F, UINT32(handle)); }
int hci_setup_synchronous_connection(hci_data_t **cmd, UINT16 handle, UINT32 txBandwidth, UINT32 rxBandwidth,
                                     UINT16 maxLatency, UINT16 voiceSetting, UINT8 retransmission, UINT16 types)
{
    return GEN(0x0428, UINT32(handle), txBandwidth, rxBandwidth, UINT32(maxLatency), UINT32(voiceSetting),
               UINT32(retransmission), UINT32(types));
}
int hci_accept_synchronous_connection_request(hci_data_t **cmd, const UINT8 *bdaddr, UINT32 txBandwidth,
                                              UINT32 rxBandwidth, UINT16 maxLatency, UINT16 contentFormat,
                                              UINT8 retransmission, UINT16 types)
{
    return GEN(0x0429, bdaddr, txBandwidth, rxBandwidth, UINT32(maxLatency), UINT32(contentFormat),
               UINT32(retransmission), UINT32(types));
}
int hci_io_capability_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT8 io, UINT8 oob, UINT8 auth)
{
    return GEN(0x042B, bdaddr, UINT32(io), UINT32(oob), UINT32(auth));
}
int hci_user_confirmation_request_reply(hci_data_t **cmd, const UINT8 *bdaddr) { return GEN(0x042C, bdaddr); }
int hci_user_confirmation_request_negativereply(hci_data_t **cmd, const UINT8 *bdaddr) { return GEN(0x042D, bdaddr); }
int hci_user_passkey_request_reply(hci_data_t **cmd, const UINT8 *bdaddr, UINT32 passkey)
{
    return GEN(0x042E, bdaddr, passkey);
}
int hci_remote_oob_data_request_reply(hci_data_t **cmd, const UINT8 *a, const UINT8 *c, const UINT8 *r)
{
    return GEN(0x0430, a, c, r);
}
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
// Written by hand because the length depends on numLap, while the width table gives one fixed
// length per opcode. Two entries make 1 + 3 * 2 = 7 parameter bytes. With numLap 0, lap may be
// null and only the count is sent.
int hci_write_currentiaclap(hci_data_t **cmd, UINT8 numLap, const UINT32 *lap)
{
    if (numLap >= 64 || (numLap > 0 && lap == nullptr))
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    int r = newCommand(cmd, 0x0C3A, 1u + 3u * numLap, &p);
    if (r != BT_SUCCESS)
        return r;
    *p++ = numLap;
    // Each entry goes out as its low three bytes, least significant first; the top byte of the
    // UINT32 is dropped.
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
int hci_le_set_advertising_parameters(hci_data_t **cmd, UINT16 advMin, UINT16 advMax, UINT8 advType,
                                      UINT8 ownType, UINT8 directType, const UINT8 *directAddr, UINT8 map,
                                      UINT8 filter)
{
    return GEN(0x2006, UINT32(advMin), UINT32(advMax), UINT32(advType), UINT32(ownType), UINT32(directType),
               directAddr, UINT32(map), UINT32(filter));
}
int hci_le_set_advertising_data(hci_data_t **cmd, UINT8 len, const UINT8 *data)
{
    return advertisingData(cmd, 0x2008, len, data);
}
int hci_le_set_scan_response_data(hci_data_t **cmd, UINT8 len, const UINT8 *data)
{
    return advertisingData(cmd, 0x2009, len, data);
}
int hci_le_set_advertise_enable(hci_data_t **cmd, UINT8 e) { return GEN(0x200A, UINT32(e)); }
int hci_le_set_scan_parameters(hci_data_t **cmd, UINT8 type, UINT16 interval, UINT16 window, UINT8 ownType,
                               UINT8 filter)
{
    return GEN(0x200B, UINT32(type), UINT32(interval), UINT32(window), UINT32(ownType), UINT32(filter));
}
int hci_le_set_scan_enable(hci_data_t **cmd, UINT8 s, UINT8 f) { return GEN(0x200C, UINT32(s), UINT32(f)); }
int hci_le_create_connection(hci_data_t **cmd, UINT16 interval, UINT16 window, UINT8 filter, UINT8 peerType,
                             const UINT8 *peer, UINT8 ownType, UINT16 iMin, UINT16 iMax, UINT16 latency,
                             UINT16 timeout, UINT16 lenMin, UINT16 lenMax)
{
    // Unlike the table-driven builders, this one refuses a null address, since the memcpy below
    // would read from it.
    if (peer == nullptr)
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    // The offsets below add up to these 25 bytes: 13 up to and including ownType, then six 16-bit
    // words.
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
int hci_le_create_connection_cancel(hci_data_t **cmd) { return GEN(0x200E); }
int hci_le_read_white_list_size(hci_data_t **cmd) { return GEN(0x200F); }
int hci_le_clear_white_list(hci_data_t **cmd) { return GEN(0x2010); }
int hci_le_add_device_to_white_list(hci_data_t **cmd, UINT8 type, const UINT8 *a) { return GEN(0x2011, UINT32(type), a); }
int hci_le_remove_device_from_white_list(hci_data_t **cmd, UINT8 type, const UINT8 *a)
{
    return GEN(0x2012, UINT32(type), a);
}
int hci_le_connection_update(hci_data_t **cmd, UINT16 handle, UINT16 iMin, UINT16 iMax, UINT16 latency,
                             UINT16 timeout, UINT16 lenMin, UINT16 lenMax)
{
    return GEN(0x2013, UINT32(handle), UINT32(iMin), UINT32(iMax), UINT32(latency), UINT32(timeout), UINT32(lenMin),
               UINT32(lenMax));
}
int hci_le_read_remote_used_features(hci_data_t **cmd, UINT16 handle) { return GEN(0x2016, UINT32(handle)); }
int hci_le_start_encryption(hci_data_t **cmd, UINT16 handle, const UINT8 *rand, UINT16 ediv, const UINT8 *ltk)
{
    return GEN(0x2019, UINT32(handle), rand, UINT32(ediv), ltk);
}
int hci_le_long_termkey_request_reply(hci_data_t **cmd, UINT16 handle, const UINT8 *ltk)
{
    return GEN(0x201A, UINT32(handle), ltk);
}
int hci_le_long_termkey_request_negative_reply(hci_data_t **cmd, UINT16 handle) { return GEN(0x201B, UINT32(handle)); }
int hci_le_remote_connect_parameter_request_reply(hci_data_t **cmd, UINT16 handle, UINT16 iMin, UINT16 iMax,
                                                  UINT16 latency, UINT16 timeout, UINT16 ceMin, UINT16 ceMax)
{
    return GEN(0x2020, UINT32(handle), UINT32(iMin), UINT32(iMax), UINT32(latency), UINT32(timeout), UINT32(ceMin),
               UINT32(ceMax));
}
int hci_le_set_datalength(hci_data_t **cmd, UINT16 handle, UINT16 octets, UINT16 time)
{
    return GEN(0x2022, UINT32(handle), UINT32(octets), UINT32(time));
}
int hci_le_add_device_to_resolving_list(hci_data_t **cmd, UINT8 type, const UINT8 *addr, const UINT8 *peerIrk,
                                        const UINT8 *localIrk)
{
    return GEN(0x2027, UINT32(type), addr, peerIrk, localIrk);
}
int hci_le_remove_device_from_resolving_list(hci_data_t **cmd, UINT8 type, const UINT8 *addr)
{
    return GEN(0x2028, UINT32(type), addr);
}
int hci_le_clear_resolving_list(hci_data_t **cmd) { return GEN(0x2029); }
int hci_le_set_address_resolution_enable(hci_data_t **cmd, UINT8 enable) { return GEN(0x202D, UINT32(enable)); }
int hci_le_set_resolvable_private_address_timeout(hci_data_t **cmd, UINT16 timeout)
{
    return GEN(0x202E, UINT32(timeout));
}
int hci_le_set_advertising_set_random_address(hci_data_t **cmd, UINT8 handle, const UINT8 *addr)
{
    return GEN(0x2035, UINT32(handle), addr);
}
// Fills a fixed 25-byte layout by hand, because iMin and iMax point to 3-byte values held most
// significant byte first and must be reversed. The generic encoder would copy them unchanged. The
// peer address is not reversed.
int hci_le_set_extended_advertising_parameters(hci_data_t **cmd, UINT8 handle, UINT16 props, const UINT8 *iMin,
                                               const UINT8 *iMax, UINT8 map, UINT8 ownType, UINT8 peerType,
                                               const UINT8 *peer, UINT8 filter, UINT8 txPower, UINT8 phy,
                                               UINT8 skip, UINT8 secondaryPhy, UINT8 sid, UINT8 scanReqNotify)
{
    if (iMin == nullptr || iMax == nullptr || peer == nullptr)
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    const int r = newCommand(cmd, 0x2036, 25, &p);
    if (r != BT_SUCCESS)
        return r;
    p[0] = handle;
    bt_put_le16(p + 1, props);
    putMsbFirst24(p + 3, iMin);
    putMsbFirst24(p + 6, iMax);
    p[9] = map;
    p[10] = ownType;
    p[11] = peerType;
    memcpy(p + 12, peer, 6);
    p[18] = filter;
    p[19] = txPower;
    p[20] = phy;
    p[21] = skip;
    p[22] = secondaryPhy;
    p[23] = sid;
    p[24] = scanReqNotify;
    return BT_SUCCESS;
}
int hci_le_set_extended_advertising_data(hci_data_t **cmd, UINT8 handle, UINT8 op, UINT8 fragment, UINT8 len,
                                         const UINT8 *data)
{
    return extendedData(cmd, 0x2037, handle, op, fragment, len, data);
}
int hci_le_set_extended_scan_responsedata(hci_data_t **cmd, UINT8 handle, UINT8 op, UINT8 fragment, UINT8 len,
                                          const UINT8 *data)
{
    return extendedData(cmd, 0x2038, handle, op, fragment, len, data);
}
// Sends one 4-byte entry per set: handle, duration and event limit. The arrays that are given need
// at least sets elements. Zero sets is valid, needs no arrays and produces just the enable and
// count bytes.
int hci_le_set_extended_advertising_enable(hci_data_t **cmd, UINT8 enable, UINT8 sets, const UINT8 *handles,
                                           const UINT16 *durations, const UINT8 *maxEvents)
{
    if (sets > kMaxAdvertisingSets || (sets > 0 && handles == nullptr))
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    const int r = newCommand(cmd, 0x2039, 2u + 4u * sets, &p);
    if (r != BT_SUCCESS)
        return r;
    *p++ = enable;
    *p++ = sets;
    for (unsigned i = 0; i < sets; i++, p += 4) {
        p[0] = handles[i];
        // The durations and maxEvents arrays are optional, each on its own; a missing one sends 0
        // for every set.
        bt_put_le16(p + 1, durations != nullptr ? durations[i] : 0);
        p[3] = maxEvents != nullptr ? maxEvents[i] : 0;
    }
    return BT_SUCCESS;
}
int hci_le_remove_advertising_set(hci_data_t **cmd, UINT8 handle) { return GEN(0x203C, UINT32(handle)); }
int hci_le_clear_advertising_sets(hci_data_t **cmd) { return GEN(0x203D); }
int hci_le_set_periodic_advertising_parameters(hci_data_t **cmd, UINT8 handle, UINT16 iMin, UINT16 iMax, UINT16 props)
{
    return GEN(0x203E, UINT32(handle), UINT32(iMin), UINT32(iMax), UINT32(props));
}
int hci_le_set_periodic_advertising_data(hci_data_t **cmd, UINT8 handle, UINT8 op, UINT8 len, const UINT8 *data)
{
    // Checked before the buffer is taken; null data passes only when len is 0.
    if (len > kMaxPeriodicData || (len > 0 && data == nullptr))
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    const int r = newCommand(cmd, 0x203F, 3u + len, &p);
    if (r != BT_SUCCESS)
        return r;
    p[0] = handle;
    p[1] = op;
    p[2] = len;
    if (len > 0)
        memcpy(p + 3, data, len);
    return BT_SUCCESS;
}
int hci_le_set_periodic_advertising_enable(hci_data_t **cmd, UINT8 enable, UINT8 handle)
{
    // The enable flag goes first and the handle second, the reverse of the other periodic
    // advertising commands here, which start with the handle.
    return GEN(0x2040, UINT32(enable), UINT32(handle));
}
// The three arrays are packed: they hold one element per set bit of phys, not one per bit
// position. For phys 0x05 they need two elements, index 1 goes with bit 2, and the command has 3 +
// 5 * 2 = 13 parameter bytes. With none of bits 0-2 set, the arrays may be null.
int hci_le_set_extended_scan_parameters(hci_data_t **cmd, UINT8 ownType, UINT8 filter, UINT8 phys,
                                        const UINT8 *types, const UINT16 *intervals, const UINT16 *windows)
{
    const unsigned n = scanPhyCount(phys);
    if (n > 0 && (types == nullptr || intervals == nullptr || windows == nullptr))
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    const int r = newCommand(cmd, 0x2041, 3u + 5u * n, &p);
    if (r != BT_SUCCESS)
        return r;
    *p++ = ownType;
    *p++ = filter;
    *p++ = phys;
    for (unsigned i = 0; i < n; i++, p += 5) {
        p[0] = types[i];
        bt_put_le16(p + 1, intervals[i]);
        bt_put_le16(p + 3, windows[i]);
    }
    return BT_SUCCESS;
}
int hci_le_set_extended_scan_enable(hci_data_t **cmd, UINT8 enable, UINT8 filterDup, UINT16 duration, UINT16 period)
{
    return GEN(0x2042, UINT32(enable), UINT32(filterDup), UINT32(duration), UINT32(period));
}
int hci_tmlx_set_profile(hci_data_t **cmd, const UINT8 *addr, UINT16 type, UINT16 enable)
{
    if (addr == nullptr)
        return BT_INVALIDPARAM;
    UINT8 *p = nullptr;
    int r = newCommand(cmd, 0xFC59, 10, &p);
    if (r != BT_SUCCESS)
        return r;
    // The address is reversed here, unlike in the other builders: 01 02 03 04 05 06 is sent as 06
    // 05 04 03 02 01. Callers must pass it in the opposite order to the one sent.
    for (unsigned i = 0; i < 6; i++)
        p[i] = addr[5 - i];
    bt_put_le16(p + 6, type);
    bt_put_le16(p + 8, enable);
    return BT_SUCCESS;
}
}
