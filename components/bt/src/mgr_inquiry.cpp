/* Inquiry: the command, and the three result events (standard, with RSSI,
 * extended with the peer's inquiry response data). */
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_osi.h"
#include "mgr_internal.h"

using namespace bt::mgr;

namespace {

UINT8 gConnectableMode;
UINT8 gDiscoverableMode;

/* A responder's record keeps what paging it needs. */
void remember(const bt_stack_inquiry_info_t &info)
{
    bt_conn_t *c = bt_stack_find_conn_by_addr(info.addr);
    if (c == nullptr || c->acl.aclState == ACL_STATE_CONNECTED)
        return;
    c->dev.pageScanRepetitionMode = info.page_scan_repetition_mode;
    c->dev.clockOffset = UINT16(info.clock_offset | 0x8000);
    c->dev.classOfDevice = info.cod;
}

void report(bt_stack_inquiry_info_t &info)
{
    remember(info);
    if (gCbs.inquiry_result_cb != nullptr)
        gCbs.inquiry_result_cb(&info);
}

/* The extended inquiry response's structures (length, type, data) up to
 * the first zero length; a structure running past the data ends the walk. */
void parseEir(const UINT8 *eir, UINT16 n, bt_stack_inquiry_info_t &info)
{
    UINT16 at = 0;
    while (at < n) {
        const UINT8 l = eir[at];
        if (l == 0 || at + 1 + l > n)
            break;
        const UINT8 type = eir[at + 1];
        const UINT8 *d = eir + at + 2;
        const UINT8 dl = UINT8(l - 1);
        if (type == 0x08 || type == 0x09) {
            const UINT8 k = dl > 32 ? 32 : dl;
            memcpy(info.name, d, k);
            info.name[k] = 0;
            info.name_len = k;
        } else if (type == 0x0E && dl >= 16) {
            memcpy(info.oob_c, d, 16);
        } else if (type == 0x0F && dl >= 16) {
            memcpy(info.oob_r, d, 16);
        }
        at = UINT16(at + 1 + l);
    }
}

} // namespace

void inquiryComplete(const UINT8 *p, UINT16 len)
{
    gState &= UINT8(~0x01);
    if (gCbs.inquiry_complete_cb != nullptr)
        gCbs.inquiry_complete_cb(len >= 3 ? p[2] : 0xFF);
}

/* One 14-byte block per response (0x02: address, repetition mode, two
 * reserved bytes, class, clock offset; 0x22 and 0x2F: one reserved byte,
 * then the RSSI last); 0x2F carries one response and its 240 bytes of
 * inquiry response data. The count is bounded by the blocks that came. */
void inquiryResult(const UINT8 *p, UINT16 len)
{
    if (len < 3)
        return;
    gState |= 0x01;
    const UINT8 code = p[0];
    unsigned count = p[2];
    if (code == 0x2F && count > 1)
        count = 1;
    const UINT8 *b = p + 3;
    for (unsigned i = 0; i < count; i++, b += 14) {
        if (unsigned(b + 14 - p) > len)
            break;
        bt_stack_inquiry_info_t info;
        memset(&info, 0, sizeof(info));
        memcpy(info.addr, b, 6);
        info.device_type = code;
        info.page_scan_repetition_mode = b[6];
        info.cod = UINT32(b[9]) | UINT32(b[10]) << 8 | UINT32(b[11]) << 16;
        info.clock_offset = bt_get_le16(b + 12);
        if (code != 0x02) {
            info.cod = UINT32(b[8]) | UINT32(b[9]) << 8 | UINT32(b[10]) << 16;
            info.clock_offset = bt_get_le16(b + 11);
            info.rssi = int8_t(b[13]);
        }
        if (code == 0x2F) {
            const UINT8 *eir = b + 14;
            const UINT16 n = UINT16(len - (eir - p));
            parseEir(eir, n > 240 ? 240 : n, info);
        }
        report(info);
    }
}

void bt_stack_set_scan_modes(UINT8 scan)
{
    gDiscoverableMode = scan & 1;
    gConnectableMode = (scan >> 1) & 1;
}

UINT8 bt_stack_connectable_mode() { return gConnectableMode; }

extern "C" int bt_stack_inquiry(UINT32 lap, UINT8 timeout, UINT8 num_rsp)
{
    hci_data_t *cmd = nullptr;
    int r = send(hci_inquiry(&cmd, lap, timeout, num_rsp), &cmd);
    if (r == 0)
        gState |= 0x01;
    return r;
}

extern "C" int bt_stack_inquiry_cancel(void)
{
    hci_data_t *cmd = nullptr;
    return send(hci_inquiry_cancel(&cmd), &cmd);
}
