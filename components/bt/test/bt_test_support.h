/* What the host stack's tests share: the platform tables installed, a HAL
 * whose sender records what the stack sends, and event builders. */
#ifndef BT_TEST_SUPPORT_H
#define BT_TEST_SUPPORT_H

#include <string.h>

#include <vector>

#include "bt_hci_transport.h"
#include "bt_host_kernel.h"
#include "bt_main.h"
#include "bt_osi.h"
#include "sim_chip.h"

namespace bttest {

struct Sent {
    UINT8 type;
    std::vector<UINT8> bytes;
};

inline std::vector<Sent> &sent()
{
    static std::vector<Sent> s;
    return s;
}

inline int recordSend(UINT8 type, const UINT8 *data, UINT16 length)
{
    sim::HostAllocScope host;
    sent().push_back({type, std::vector<UINT8>(data, data + length)});
    return 0;
}

/* The OS and log tables of the platform, a recording HAL, the default
 * configuration, timers, messages and the transport. */
inline void installStack()
{
    {
        sim::HostAllocScope host;
        sent().clear();
    }
    static const bt_stack_hal_interface_t hal = {nullptr, recordSend, nullptr, nullptr, nullptr, nullptr, nullptr};
    bt_stack_osi_interface_init(bt_port_osi_interface());
    bt_stack_log_init(bt_port_log_interface());
    bt_stack_hal_init(&hal);
    bt_main_init_stack_config(bt_stack_default_config());
    uki_timer_initialise();
    bthost_message_initialise();
    hci_transport_init();
}

/* A received event buffer as the link hands it over (the caller frees it
 * with host_buf_hci_buf_free). */
inline hci_data_t *event(std::vector<UINT8> bytes)
{
    auto *p = static_cast<UINT8 *>(osi_malloc(bytes.size()));
    memcpy(p, bytes.data(), bytes.size());
    auto *h = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    h->hci_type = HCI_PKT_EVENT;
    h->flags = HCI_BUF_FLAG_RECEIVED;
    h->tail = p;
    h->data = p;
    h->len = UINT16(bytes.size());
    return h;
}

/* A received ACL buffer on `handle` as the link hands it over, with the
 * four bytes of headroom the host keeps before the L2CAP header. */
inline hci_data_t *receivedAcl(UINT16 handle, const std::vector<UINT8> &bytes)
{
    auto *p = static_cast<UINT8 *>(osi_malloc(bytes.size() + 4));
    memcpy(p + 4, bytes.data(), bytes.size());
    auto *h = static_cast<hci_data_t *>(osi_calloc(sizeof(hci_data_t)));
    h->hci_type = HCI_PKT_ACL;
    h->flags = HCI_BUF_FLAG_RECEIVED;
    h->tail = p;
    h->data = p + 4;
    h->len = UINT16(bytes.size());
    h->hci_handle_flags = handle;
    return h;
}

/* The controller's Number Of Completed Packets: `n` sent on `handle`. */
inline void packetsCompleted(UINT16 handle, UINT8 n)
{
    hci_data_t *e = event({0x13, 5, 1, UINT8(handle), UINT8(handle >> 8), n, 0});
    hci_event_flow_handle(e);
    host_buf_hci_buf_free(e);
}

/* Command Complete for `opcode` with `credits`, status 0 and return bytes. */
inline std::vector<UINT8> complete(UINT16 opcode, UINT8 credits = 1, std::vector<UINT8> ret = {})
{
    std::vector<UINT8> e = {0x0E, UINT8(4 + ret.size()), credits, UINT8(opcode), UINT8(opcode >> 8), 0};
    e.insert(e.end(), ret.begin(), ret.end());
    return e;
}

} // namespace bttest

#endif
