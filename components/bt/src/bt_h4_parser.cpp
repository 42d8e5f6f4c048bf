/* The H4 receive parser: packet-type byte, header, payload; every length
 * comes from the controller and is checked against the packet buffer. */
#include <string.h>

#include "bt_h4_link.h"

// Cuts the controller's byte stream into whole packets, however the bytes are split between calls.
// The state in bt_h4_parser_t must be reset before the first feed; after a delivered packet the
// parser resets itself.
extern "C" void bt_h4_parser_reset(bt_h4_parser_t *p)
{
    p->rx_stage = 0;
    p->rx_len = 0;
    p->rx_size = 0;
}

// Collects the header, then the payload, with rx_size as the current target. For the event 04 0E
// 04 01 03 0C 00 it is first 3, then 3 + 4 = 7, and 7 bytes are delivered, type included.
extern "C" void bt_h4_parser_feed(bt_h4_parser_t *p, const UINT8 *data, UINT32 len, bt_h4_deliver_t deliver, void *ctx)
{
    for (UINT32 i = 0; i < len;) {
        if (p->rx_stage == 0) {
            UINT8 type = data[i++];
            if (type == HCI_PKT_EVENT) {
                p->rx_size = 3;
            } else if (type == HCI_PKT_ACL) {
                p->rx_size = 5;
            } else {
                BT_LOG("[BT UART] unknown BT msg type %d", type);
                continue;
            }
            p->rx_packet[0] = type;
            p->rx_len = 1;
            p->rx_stage = 1;
            continue;
        }
        UINT32 take = p->rx_size - p->rx_len;
        if (take > len - i)
            take = len - i;
        memcpy(p->rx_packet + p->rx_len, data + i, take);
        p->rx_len += take;
        i += take;
        if (p->rx_len < p->rx_size)
            continue;
        if (p->rx_stage == 1) {
            p->rx_size += p->rx_packet[0] == HCI_PKT_EVENT ? p->rx_packet[2] : bt_get_le16(p->rx_packet + 3);
            if (p->rx_size >= BT_H4_RX_PACKET_SIZE + 1) {
                BT_LOG("[BT UART] invalid packet size %.*s", 5, p->rx_packet);
                bt_h4_parser_reset(p);
                continue;
            }
            p->rx_stage = 2;
            // A packet without payload is already complete and goes straight on to delivery.
            if (p->rx_len < p->rx_size)
                continue;
        }
        deliver(ctx, p->rx_packet, p->rx_size);
        bt_h4_parser_reset(p);
    }
}

