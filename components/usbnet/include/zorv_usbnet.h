/* USB network control: which packet-data context is lent to the USB host,
 * in manual (one attempt) or automatic (retried, kept in
 * "/config/usbnetdev.nv") mode, and its status. The "ZNetDev" thread does
 * the work; AT+ZNETDEVCTL and the open API configure it. */
#ifndef ZORV_USBNET_H
#define ZORV_USBNET_H

#include <stdbool.h>
#include <stdint.h>

#include "cfw_records_gprs.h"
#include "lwip/netif.h"
#include "osi_api.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZORV_USB_NET_CONNECT_DISABLE = 0,
    ZORV_USB_NET_CONNECT_MANAUAL = 1,
    ZORV_USB_NET_CONNECT_AUTO = 3,
} zorv_usb_net_connect_e;

typedef enum {
    ZV_USBNET_STATE_NONE = 0,
    ZV_USBNET_STATE_START = 1,
    ZV_USBNET_STATE_CONNECT = 2,
    ZV_USBNET_STATE_PORT_DISCONNECT = 3,
    ZV_USBNET_STATE_MAX = 4,
} zv_usbnet_state_e;

typedef enum { ZORV_USB_STATE_NONE = 0, ZORV_USB_STATE_DISCONNECT = 1, ZORV_USB_STATE_CONNECT = 2 } zorv_usb_state_e;

#define ZORV_USBNET_START_RSP_IND 0x86030001u
#define ZORV_USBNET_DEACTIVE_IND 0x86030002u
#define ZORV_USBNET_PORT_CONNECT_IND 0x86030003u
#define ZORV_USBNET_PORT_DISCONNECT_IND 0x86030004u

typedef enum {
    ZV_USBNET_SUCCESS = 0,
    ZV_USBNET_EXECUTE_ERR = 0x86030001,
    ZV_USBNET_MEM_ADDR_NULL_ERR = 0x86030002,
    ZV_USBNET_INVALID_PARAM_ERR = 0x86030003,
    ZV_USBNET_USB_NOT_CONNECT_ERR = 0x86030004,
    ZV_USBNET_PDP_ACTIVE_ERR = 0x86030005,
    ZV_USBNET_REPEAT_CONNECT_ERR = 0x86030006,
    ZV_USBNET_REPEAT_DISCONNECT_ERR = 0x86030007,
} zv_usbnet_errcode_e;

typedef void (*zv_usbnet_callback)(uint32_t ind, zv_usbnet_errcode_e err, void *ctx);

#define ZORV_USBNET_EVENT_ID 11300
#define ZORV_USBNET_NW_ATTACHED_EVENT 10900

int zorv_netdev_init(void);
/* Gives "net" this device's side (net_set_usb_hooks): the host's state, the
 * messages to "ZNetDev", the session's end. Start-up calls it before "net"
 * starts; zorv_netdev_init calls it again. */
void zorv_usbnet_install_net_hooks(void);
osiThread_t *zorv_get_usbnet_threadID(void);
/* 0 when the message was queued, 1 otherwise. */
int zorv_usbnet_sendevent(uint32_t nMsg, uint32_t nParam1, uint8_t nParam2, uint8_t nParam3, uint16_t nParam4);
int zorv_usbnet_send_osi_event_set_if(struct netif *netif, struct netif *wan_netif);
int zorv_usbnet_connect_enable_with_cid(uint8_t sim, uint8_t cid);
struct netif *zorv_usbnet_connect_netif_get(void);
struct netif *zorv_usbnet_wan_netif_get(void);
void zorv_usbnet_connect_netif_set(struct netif *netif, struct netif *wan_netif);
void zorv_usbnet_connect_ctx_init(void);
void zorv_usbnet_retry_or_reinit(const uint32_t *ind);
void zorv_usbnet_try_lock(void);
void zorv_usbnet_unlock(void);
/* The open API's side. Start: manual mode for (nSim, profile_idx), with an
 * optional context definition written to the modem first (unless the
 * context is active); 0 or a zv_usbnet_errcode_e. Stop: as AT+ZNETDEVCTL=0. */
int zv_usbnet_start(uint8_t nSim, int profile_idx, const CFW_GPRS_PDPCONT_INFO_V2 *config);
int zv_usbnet_stop(void);
void zv_usbnet_register_cb(zv_usbnet_callback cb, void *ctx);
/* The network function of the next start: 1 ECM (work mode 5), 3 RNDIS
 * (work mode 3), saved in the system NV value the start-up uses. */
int zv_usbnet_set_type(int usbnet_type);
int zv_usbnet_get_type(int *usbnet_type);
/* The host MAC: written to "/config/usbnetmac.nv" and given to the bound
 * network function at once. 0 or a zv_usbnet_errcode_e. */
int zv_usbnet_set_mac(const uint8_t mac[6]);
void zv_usbnet_set_status(zv_usbnet_state_e status);
/* The connect state; ZV_USBNET_MEM_ADDR_NULL_ERR for NULL. */
int zv_usbnet_get_status(zv_usbnet_state_e *status);
/* The connection step of "ZNetDev" (message 3, posted by zv_usbnet_start,
 * AT+ZNETDEVCTL and the retry timer): 0 once the context is being lent or
 * activated; ZV_USBNET_INVALID_PARAM_ERR when no connection is configured,
 * ZV_USBNET_USB_NOT_CONNECT_ERR without a host, ZV_USBNET_REPEAT_CONNECT_ERR
 * while one is under way or up, ZV_USBNET_PDP_ACTIVE_ERR when the activation
 * was refused, or the data-call check's own code. */
int zv_usbnet_active_up(void);
/* The state for diagnostics and tests. */
zv_usbnet_state_e zorv_usbnet_connect_state(void);
uint16_t zorv_usbnet_timer_period(void);

/* AT+ZNETDEVCTL (a row of the built-in command table). */
struct zv_at_cmd;
void zorv_exec_znetdevctl_cmd(struct zv_at_cmd *cmd);
/* AT+ZDBGCFG="usbnet" (a row of the debug-configuration table): the
 * control's state; ERROR with any further parameter. */
void zorvane_exec_zdbgcfg_usbnet_cmd(struct zv_at_cmd *cmd);

OSI_EXTERN_C_END

#endif
