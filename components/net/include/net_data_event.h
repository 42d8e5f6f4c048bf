/* Per-packet observation of the stack's input: the five-tuple and payload
 * length of every received UDP datagram, ICMP echo request and TCP
 * segment, handed to one observer as a heap record that the observer owns.
 * Without an observer (the default) nothing is allocated. */
#ifndef NET_DATA_EVENT_H
#define NET_DATA_EVENT_H

#include <stdint.h>

#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint8_t protocol; /* 0 TCP, 1 UDP, 2 ICMP */
    ip_addr_t src_address;
    ip_addr_t dst_address;
    uint16_t src_port;
    uint16_t dst_port;
} five_tuple_t;

typedef struct {
    five_tuple_t tuple;
    uint32_t reserved;
} event_data_t;

typedef enum { TCP_EVENT_NULL = 0, TCP_CONNECT = 1, TCP_DISCONNECT = 2 } tcp_event_e;

typedef struct {
    event_data_t tuple;
    uint8_t tcp_flags;
    uint32_t tcp_payload_length;
    tcp_event_e tcp_event;
} tcp_data_t;

typedef struct {
    event_data_t tuple;
    uint32_t udp_payload_length;
} udp_data_t;

typedef struct {
    event_data_t tuple;
    uint32_t icmp_payload_length;
    uint8_t invalid_type;
} icmp_data_t;

/* `record` is one of the records above (by tuple.tuple.protocol). */
typedef void (*data_event_callback)(void *arg, void *record);

/* Installs (or with NULL removes) the observer. */
void lwip_data_event_register(data_event_callback cb, void *arg);

err_t lwip_tcp_data_event(const ip_addr_t *src, const ip_addr_t *dst, uint16_t src_port, uint16_t dst_port,
                          uint8_t flags, uint32_t payload_len, int event);
err_t lwip_udp_data_event(const ip_addr_t *src, const ip_addr_t *dst, uint16_t src_port, uint16_t dst_port,
                          uint32_t payload_len);
err_t lwip_icmp_data_event(const ip_addr_t *src, const ip_addr_t *dst, uint32_t payload_len);

OSI_EXTERN_C_END

#endif
