/* The Ethernet device the USB network functions (ECM, RNDIS) give the
 * network side: transmit requests with room for one frame each, and two
 * callbacks, one for events of the USB link and one for every frame the
 * USB host sends. */
#ifndef DRV_ETHER_H
#define DRV_ETHER_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

#define DRV_ETH_ADDR_LEN 6
#define DRV_ETH_HDR_LEN 14
#define DRV_ETH_TYPE_IP 0x0800
#define DRV_ETH_TYPE_ARP 0x0806
#define DRV_ETH_TYPE_IPV6 0x86DD

typedef struct OSI_PACKED {
    uint8_t h_dest[DRV_ETH_ADDR_LEN];
    uint8_t h_source[DRV_ETH_ADDR_LEN];
    uint16_t h_proto; /* network order */
} ethHdr_t;

typedef struct OSI_PACKED {
    ethHdr_t ethhd;
    uint8_t data[];
} drvEthPacket_t;

typedef struct {
    drvEthPacket_t *payload;
    union {
        uint32_t payload_size; /* room after the Ethernet header while held */
        uint32_t data_size;    /* once submitted */
    };
} drvEthReq_t;

typedef struct {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed;
} drvEthStats_t;

typedef enum {
    DRV_ETHER_EVENT_CONNECT = 1,
    DRV_ETHER_EVENT_DISCONNECT = 2,
    DRV_ETHER_EVENT_RESUME_CONNECT = 4,
    DRV_ETHER_EVENT_SUSPEND_DISCONNECT = 8,
} drvEthEvent_t;

typedef struct drv_ether drvEther_t;
typedef void (*drvEthEventCB_t)(uint32_t event, void *ctx);
typedef void (*drvEthULDataCB_t)(const void *data, uint32_t size, void *ctx);

typedef struct {
    bool (*netup)(drvEther_t *ether);
    void (*netdown)(drvEther_t *ether);
    drvEthReq_t *(*tx_req_alloc)(drvEther_t *ether);
    void (*tx_req_free)(drvEther_t *ether, drvEthReq_t *req);
    bool (*tx_req_submit)(drvEther_t *ether, drvEthReq_t *req, uint32_t size);
    void (*set_event_cb)(drvEther_t *ether, drvEthEventCB_t cb, void *ctx);
    void (*set_uldata_cb)(drvEther_t *ether, drvEthULDataCB_t cb, void *ctx);
    void (*set_host_mac)(drvEther_t *ether, const uint8_t *mac);
} drvEthImpl_t;

struct drv_ether {
    drvEthImpl_t impl;
    drvEthStats_t stats;
    void *impl_ctx;
    uint8_t host_mac[DRV_ETH_ADDR_LEN]; /* the host interface: destination of every frame sent */
    uint8_t dev_mac[DRV_ETH_ADDR_LEN];  /* the module: source of every frame sent */
};

static inline bool drvEtherNetUp(drvEther_t *e) { return e->impl.netup(e); }
static inline void drvEtherNetDown(drvEther_t *e) { e->impl.netdown(e); }
static inline drvEthReq_t *drvEtherTxReqAlloc(drvEther_t *e) { return e->impl.tx_req_alloc(e); }
static inline void drvEtherTxReqFree(drvEther_t *e, drvEthReq_t *r) { e->impl.tx_req_free(e, r); }
static inline bool drvEtherTxReqSubmit(drvEther_t *e, drvEthReq_t *r, uint32_t size)
{
    return e->impl.tx_req_submit(e, r, size);
}
static inline void drvEtherSetEventCB(drvEther_t *e, drvEthEventCB_t cb, void *ctx) { e->impl.set_event_cb(e, cb, ctx); }
static inline void drvEtherSetULDataCB(drvEther_t *e, drvEthULDataCB_t cb, void *ctx)
{
    e->impl.set_uldata_cb(e, cb, ctx);
}
static inline void drvEtherSetHostMac(drvEther_t *e, const uint8_t *mac) { e->impl.set_host_mac(e, mac); }

/* The network side of the device (USB network device): told when a network
 * function binds and unbinds. */
void netdevInit(drvEther_t *ether);
void netdevExit(void);

OSI_EXTERN_C_END

#endif
