/* The wireless-connectivity subsystem (WCN): one shared power-up for its two
 * users (Wi-Fi scan and Bluetooth), and the link to the Bluetooth
 * controller: two shared-memory rings per channel in the controller's memory
 * with doorbell interrupts both ways, and a byte-stream "UART" over channel
 * 1 that carries HCI traffic. */
#ifndef DRV_WCN_H
#define DRV_WCN_H

#include "drv_uart.h"
#include "osi_compiler.h"
#include "osi_fifo.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    WCN_USER_WIFI = 1,
    WCN_USER_BT = 2,
} drvWcnUser_t;

typedef struct drvWcn drvWcn_t;

/* The subsystem's record (the same for every user); NULL when memory is
 * short. Opening twice for one user is one reference. */
drvWcn_t *drvWcnOpen(drvWcnUser_t user);
/* The last user's close powers the subsystem down. */
void drvWcnClose(drvWcn_t *d, drvWcnUser_t user);
/* Keeps the system awake while the radio works (false for NULL). */
bool drvWcnRequest(drvWcn_t *d);
void drvWcnRelease(drvWcn_t *d);
/* Users holding the subsystem (0 when off): tests and diagnostics. */
uint32_t drvWcnUsers(void);

/* ---- shared-memory rings (this side is the master) ---- */
/* This side's half of a channel's control block. */
typedef struct {
    uint32_t status; /* 1: initialised */
    uint32_t send_base;
    uint32_t recv_base;
    uint32_t send_size;
    uint32_t recv_size;
    uint32_t send_wr; /* bytes written into the send ring (free-running) */
    uint32_t recv_rd; /* bytes consumed from the receive ring */
    uint32_t reserved;
} drvIpcFifoThis_t;

/* The controller's half. */
typedef struct {
    uint32_t status;
    uint32_t send_base;
    uint32_t recv_base;
    uint32_t send_size;
    uint32_t recv_size;
    uint32_t send_rd; /* bytes the controller consumed from our send ring */
    uint32_t recv_wr; /* bytes the controller wrote into our receive ring */
    uint32_t reserved;
} drvIpcFifoPeer_t;

/* 64 bytes in the controller's memory. Positions are the counters modulo
 * the ring sizes. A peer whose counters claim more than a ring holds is not
 * believed beyond the ring. */
typedef struct {
    drvIpcFifoThis_t th;
    drvIpcFifoPeer_t peer;
} drvIpcFifoMasterCtrl_t;

void drvIpcFifoMasterInit(drvIpcFifoMasterCtrl_t *pctrl, uint32_t send_base, uint32_t send_size, uint32_t recv_base,
                          uint32_t recv_size);
/* Bytes waiting in the receive ring. */
uint32_t drvIpcFifoMasterAvail(drvIpcFifoMasterCtrl_t *pctrl);
/* Bytes moved into `fifo` (-1 for a NULL fifo). */
int drvIpcFifoMasterReadToFifo(drvIpcFifoMasterCtrl_t *pctrl, osiFifo_t *fifo);
/* Bytes written (0 for size 0, -1 for NULL data). */
int drvIpcFifoMasterWrite(drvIpcFifoMasterCtrl_t *pctrl, const void *data, uint32_t size);

/* ---- the Bluetooth controller's link ---- */
#define WCN_BT_MAX_ADV_NUM 60u

/* Start parameters, set before drvWcnIpcInit: 0 or 1 (other values are
 * refused and the old one kept), and 0..60 (larger values store 60). */
void drvWcnSetBtPowerRollback(uint32_t v);
void drvWcnSetBtMaxAdvNum(uint32_t n);
uint32_t drvWcnGetBtPowerRollback(void);
uint32_t drvWcnGetBtMaxAdvNum(void);
/* Writes the start parameters into the controller's memory, sets up both
 * channels and enables interrupt 118. */
void drvWcnIpcInit(void);

typedef struct drvWcnIpcUart drvWcnIpcUart_t;

/* NULL when a link is already open or memory is short. */
drvWcnIpcUart_t *drvWcnIpcUartOpen(uint32_t rx_size, drvUartEventCB_t cb, void *cb_ctx, uint32_t event_mask);
void drvWcnIpcUartClose(drvWcnIpcUart_t *uart);
/* Bytes taken from the receive FIFO (0 for size 0, -1 for NULL data). A
 * read shorter than `size` leaves nothing waiting: more bytes come with the
 * next DRV_UART_EVENT_RX_ARRIVED. */
int drvWcnIpcUartRead(drvWcnIpcUart_t *uart, void *data, uint32_t size);
/* Bytes written: the whole size unless the time-out (ms, 0xFFFFFFFF: none)
 * ran out first; -1 for NULL data or a failed write. */
int drvWcnIpcUartWriteAll(drvWcnIpcUart_t *uart, const void *data, uint32_t size, uint32_t timeout);

OSI_EXTERN_C_END

#endif
