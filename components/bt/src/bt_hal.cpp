/* The HAL table towards the controller: the platform supplies the sender
 * and the vendor command lists, the stack its receive entry and the filter
 * for the controller's vendor status report. */
#include <string.h>

#include "bt_osi.h"

namespace {
bt_stack_hal_interface_t gHal;
bt_stack_hal_callback_t gHalCb;

constexpr UINT16 kVendorStatusOpcode = 0xFC4B;
constexpr UINT16 kVendorStatusMinLen = 33; /* the report's last field ends at byte 32 */
} // namespace

extern "C" void bt_stack_hal_init(const bt_stack_hal_interface_t *p_if)
{
    if (p_if != nullptr)
        gHal = *p_if;
    else
        memset(&gHal, 0, sizeof(gHal));
    gHal.init = bt_stack_hal_register;
    gHal.recv = bt_stack_hal_data_recv;
    gHal.check_vendor_event = bt_stack_hal_check_vendor_event;
    gHal.clean_up = bt_stack_hal_close;
}

extern "C" bt_stack_hal_interface_t *bt_stack_hal_get_interface(void) { return &gHal; }

extern "C" void bt_stack_hal_register(const bt_stack_hal_callback_t *p_cb)
{
    if (p_cb != nullptr)
        gHalCb = *p_cb;
}

extern "C" void bt_stack_hal_close(void) { memset(&gHal, 0, sizeof(gHal)); }

extern "C" void bt_stack_hal_data_recv(UINT8 type, UINT8 *p_buf, UINT16 length)
{
    auto *hci = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    if (hci == nullptr) {
        BT_LOG("[bt_hal]-%s recv failed cause no memory", __func__);
        osi_free(p_buf);
        return;
    }
    hci->hci_type = type;
    hci->flags = HCI_BUF_FLAG_RECEIVED;
    hci->tail = p_buf;
    if (type == HCI_PKT_ACL || type == HCI_PKT_SCO) {
        /* The link checked the header's length against the packet; a
         * packet too short for its header carries nothing. */
        if (length < 4) {
            hci->data = p_buf;
            hci->len = 0;
        } else {
            hci->hci_handle_flags = bt_get_le16(p_buf);
            hci->data = p_buf + 4;
            hci->len = UINT16(length - 4);
        }
    } else {
        hci->data = p_buf;
        hci->len = length;
    }
    BT_LOG("[bt_hal]-%s p_buf %#x, hci_data %#x", __func__, unsigned(uintptr_t(p_buf)), unsigned(uintptr_t(hci)));
    if (gHal.check_vendor_event != nullptr && gHal.check_vendor_event(hci)) {
        BT_LOG("[bt_hal]-%s check_vendor_event", __func__);
        return;
    }
    osi_event_t ev = {BT_EVENT_HCI_RECV, UINT32(uintptr_t(hci))};
    if (!osi_send_event(MOD_TYPE_BT, &ev, UINT32(-1), 0))
        host_buf_hci_buf_free(hci); /* no task to take it */
}

extern "C" int bt_stack_hal_check_vendor_event(hci_data_t *hci_data)
{
    const UINT8 *p = hci_data->data;
    if (hci_data->hci_type != HCI_PKT_EVENT || hci_data->len < 5 || p[0] != 0x0E ||
        bt_get_le16(p + 3) != kVendorStatusOpcode)
        return 0;
    if (hci_data->len >= kVendorStatusMinLen) {
        BT_LOG("controller version: year=%d, week=%d, day=%d, svnID=%d", bt_get_le16(p + 9), p[8], p[7],
               int(bt_get_le32(p + 29)));
        BT_LOG("controller connhdl =%d, rssi=%d, time=0x%04x", p[5], p[6], unsigned(bt_get_le32(p + 13)));
        BT_LOG("controller randomAdd =0x%02x:0x%02x:0x%02x, publicAdd=0x%02x:0x%02x:0x%02x", p[17], p[18], p[19],
               p[23], p[24], p[25]);
    }
    if (hci_data->flags == HCI_BUF_FLAG_RECEIVED)
        host_buf_hci_buf_free(hci_data);
    return 1;
}
