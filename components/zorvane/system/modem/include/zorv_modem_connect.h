/* Bringing a packet-data context up for a network function that is not an
 * AT command (the USB network device, the open API's data calls): the
 * state checks, the packet-domain attach when needed, the activation and
 * its answer; and the attach changes told to the USB network service.
 * Answers run on the AT event thread ("ZUTIHandle"). */
#ifndef ZORV_MODEM_CONNECT_H
#define ZORV_MODEM_CONNECT_H

#include <stdint.h>

#include "osi_api.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* Results of the activation helpers. */
enum {
    ZORV_MODEM_CONNECT_OK = 0,          /* started, or already active */
    ZORV_MODEM_CONNECT_REFUSED = 3,     /* a circuit-switched call on GSM, or flight mode */
    ZORV_MODEM_CONNECT_REQ_FAILED = 50, /* a modem request failed */
    ZORV_MODEM_CONNECT_NOT_ALLOWED = 53, /* attach state unreadable or unknown, VoLTE limit, no request */
};

/* One connect request. `exception_ctx` (heap memory, or NULL) is the
 * handler's argument; these helpers free it exactly once, under the
 * connect lock, when the outcome is known. */
typedef struct zorv_modem_connect_ctx_s {
    uint8_t nSim;
    uint8_t nCid;
    void (*zorv_modem_exception_handler)(void *exception_ctx); /* the activation failed */
    void *exception_ctx;
    osiMutex_t *lock;
} zorv_modem_connect_ctx_s;

/* The USB network device's one request; its lock (made on first use)
 * guards `exception_ctx` of every request. */
extern zorv_modem_connect_ctx_s z_usbnet_modem_ctx;

void zorv_modem_connect_ctx_try_lock(void);
void zorv_modem_connect_ctx_unlock(void);

/* 0, 3, 50 or 53 (see the enum); on 0 the context's APN remapping is set. */
int zorv_check_gprs_pdp_state(uint8_t nSim, uint8_t cid);
/* The checks, then the attach (when detached) or the activation. */
int zorv_try_to_active_pdp_context_by_cid(zorv_modem_connect_ctx_s *ctx);
/* The activation request alone: 0, 50 or 53. */
int zorv_modem_active_req(zorv_modem_connect_ctx_s *ctx);
/* The transaction answers (ctx is the request). */
void zorv_modem_attach_rsp(void *ctx, const osiEvent_t *event);
void zorv_modem_active_rsp(void *ctx, const osiEvent_t *event);

/* The modem's packet-domain registration status changed (called by the AT
 * layer): the listening thread (the USB network's "ZNetDev", which names
 * itself at its start) gets event 10900 when registered (home or
 * roaming), else 10910. */
#define ZORV_MODEM_PS_ATTACHED_EVENT 10900
#define ZORV_MODEM_PS_DETACHED_EVENT 10910
void zorv_modem_attach_notification(uint8_t nSim, uint8_t ps_status);
void zorv_modem_attach_listener_set(osiThread_t *thread);

OSI_EXTERN_C_END

#endif
