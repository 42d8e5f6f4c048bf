/* The open serial-port API: connect to a peer's serial port (ACL link,
 * bonding when needed and a service search first), send up to 4008 bytes at
 * a time, receive bytes as events (500 connected, 501 disconnected, 502
 * data). It also holds the service-search step shared by the classic
 * profiles: the peer's services decide which profile connections are
 * requested. */
#ifndef ZV_BT_SPP_H
#define ZV_BT_SPP_H

#include "zv_bt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    ZV_BTSPP_CONNECTION_STATE_DISCONNECTED = 0,
    ZV_BTSPP_CONNECTION_STATE_CONNECTING = 1,
    ZV_BTSPP_CONNECTION_STATE_CONNECTED = 2,
    ZV_BTSPP_CONNECTION_STATE_DISCONNECTING = 3,
} zv_btspp_connection_state_t;

#define ZV_BT_SPP_MAX_SEND 4008

typedef struct {
    int32_t len;
    uint8_t *data; /* ZV_BT_SPP_MAX_SEND bytes on the heap */
} zv_bt_spp_resend_ctx_t;

typedef struct {
    zv_bt_spp_resend_ctx_t resend;
    bool send_flag; /* a send is not finished */
    uint16_t spp_mtu;
    uint32_t flow_ctrl;
    uint16_t port;
} zv_bt_spp_ctx_t;

extern zv_bt_spp_ctx_t zv_bt_spp;
extern volatile uint32_t zorv_bt_spp_state;

int32_t zv_bt_spp_init(zv_bt_callback cb);
int32_t zv_bt_spp_release(void);
void zorv_bt_stack_spp_init(void);
void zv_bt_sdp_init(void);
/* addr in the stack's order (least significant byte first). */
int32_t zv_bt_spp_connect(zv_bt_addr_s addr);
int32_t zv_bt_spp_disconnect(void);
int32_t zv_bt_spp_data_send(const uint8_t *buf, uint16_t len);

/* Profile connect hooks the service search calls when the hands-free or
 * A2DP families exist (NULL: nothing is requested for them). */
typedef struct {
    void (*hfp_connect)(const uint8_t *addr);
    void (*a2dp_connect)(void *conn);
} zv_bt_sdp_profile_hooks_t;
extern zv_bt_sdp_profile_hooks_t zv_bt_sdp_profile_hooks;

#ifdef __cplusplus
}
#endif

#endif
