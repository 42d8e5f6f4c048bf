/* The USB Ethernet core under the network functions: a pair of bulk
 * endpoints becomes a drvEther_t with fixed pools of receive and transmit
 * requests; a protocol hook frames and unframes packets (RNDIS) or none
 * does (ECM). And the two functions themselves, with the RNDIS message
 * engine. */
#ifndef USB_ETHER_H
#define USB_ETHER_H

#include "drv_ether.h"
#include "usb_cops.h"

OSI_EXTERN_C_BEGIN

#define USB_ETHER_RX_REQ_COUNT 16
#define USB_ETHER_TX_REQ_COUNT 64

typedef struct usb_ether usbEther_t;

typedef struct {
    int (*netup_cb)(usbEther_t *usbe);
    void (*netdown_cb)(usbEther_t *usbe);
    /* Fills the protocol header in front of a frame of `size` bytes. */
    void (*wrap)(usbEther_t *usbe, void *head, uint32_t size);
    /* The frame in a received transfer of `size` bytes: false refuses it. */
    bool (*unwrap)(usbEther_t *usbe, const void *buf, uint32_t size, const void **frame, uint32_t *frame_size);
    /* Writes the constant header fields of a transmit buffer, once. */
    void (*wrap_pre)(usbEther_t *usbe, void *head);
} usbEtherDevOps_t;

typedef struct {
    usbEtherDevOps_t ops;
    uint32_t name;
    udc_t *udc;
    usbEp_t *tx_ep;
    usbEp_t *rx_ep;
    uint32_t payload_max_size;
    uint32_t dev_proto_head_len;
    const uint8_t *host_mac;
    const uint8_t *dev_mac;
    void *dev_priv;
} usbEtherConfig_t;

usbEther_t *usbEtherCreate(const usbEtherConfig_t *config);
void usbEtherDestroy(usbEther_t *usbe);
drvEther_t *usbEtherGetEther(usbEther_t *usbe);
const usbEtherConfig_t *usbEtherConfig(usbEther_t *usbe);
void usbEtherStart(usbEther_t *usbe);
void usbEtherStop(usbEther_t *usbe);
void usbEtherSuspend(usbEther_t *usbe);
void usbEtherResume(usbEther_t *usbe);
/* The core's state, for its functions and for tests. */
bool usbEtherIsOnline(usbEther_t *usbe);
bool usbEtherIsUp(usbEther_t *usbe);

/* The module's MAC on the USB link (ECM and RNDIS). */
extern const uint8_t kEcmDevMac[6];

copsFunc_t *createEcmFunc(void);
copsFunc_t *createRndisFunc(void);

/* ---- the RNDIS message engine ---- */

#define RNDIS_MSG_PACKET 0x00000001u
#define RNDIS_MSG_INIT 0x00000002u
#define RNDIS_MSG_HALT 0x00000003u
#define RNDIS_MSG_QUERY 0x00000004u
#define RNDIS_MSG_SET 0x00000005u
#define RNDIS_MSG_RESET 0x00000006u
#define RNDIS_MSG_INDICATE 0x00000007u
#define RNDIS_MSG_KEEPALIVE 0x00000008u
#define RNDIS_MSG_COMPLETION 0x80000000u
#define RNDIS_STATUS_SUCCESS 0x00000000u
#define RNDIS_STATUS_NOT_SUPPORTED 0xC00000BBu
#define RNDIS_STATUS_MEDIA_CONNECT 0x4001000Bu
#define RNDIS_STATUS_MEDIA_DISCONNECT 0x4001000Cu
#define RNDIS_PACKET_HEADER_LEN 44
#define RNDIS_RESP_COUNT 10
#define RNDIS_RESP_SIZE 256
#define RNDIS_MAX_TRANSFER_SIZE 1580

typedef enum { RNDIS_UNINITIALIZED = 0, RNDIS_INITIALIZED = 1, RNDIS_DATA_INITIALIZED = 2 } rndisState_t;

typedef struct rndis_params rndisParams_t;
typedef void (*rndisRespAvail_t)(void *param);

rndisParams_t *rndis_register(rndisRespAvail_t resp_cb, void *param);
void rndis_deregister(rndisParams_t *params);
/* The data channel the engine answers for; `filter` is the CDC packet
 * filter the function keeps. -22 for a null argument. */
int rndis_set_param_dev(rndisParams_t *params, usbEther_t *data, uint16_t *filter);
int rndis_set_param_vendor(rndisParams_t *params, uint32_t id, const char *text);
int rndis_set_param_medium(rndisParams_t *params, uint32_t medium, uint32_t speed);
/* One control message of `size` bytes from the host: 0, or a negative
 * error (a message that does not fit what it claims is refused). */
int rndis_msg_parser(rndisParams_t *params, const uint8_t *buf, uint32_t size);
/* The oldest ready response (its length in *length), or NULL. */
uint8_t *rndis_get_next_response(rndisParams_t *params, uint32_t *length);
void rndis_free_response(rndisParams_t *params, uint8_t *buf);
int rndis_signal_connect(rndisParams_t *params);
int rndis_signal_disconnect(rndisParams_t *params);
void rndis_uninit(rndisParams_t *params);
rndisState_t rndis_get_state(rndisParams_t *params);
uint32_t rndis_get_media_state(rndisParams_t *params);

OSI_EXTERN_C_END

#endif
