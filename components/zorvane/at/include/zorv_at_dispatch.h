/* AT devices and channel objects.
 *
 * An AT device (atDevice_t) is a table of operations over one serial driver
 * instance. A channel object (zv_dispatch) sits above it: it owns the
 * channel's mode, its lock, the PPP session running on it and the serial
 * settings waiting to be applied, and it is the engine handle that every
 * command, response and data-mode function receives.
 *
 * The port table maps port indexes 0..19 to channel objects: 0..7 are the
 * physical AT ports, 9..18 the virtual AT ports 0..9 of the application API. */
#ifndef ZORV_AT_DISPATCH_H
#define ZORV_AT_DISPATCH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* ---- device formats (values travel through AT+ICF/AT+IFC and the settings files) ---- */
typedef enum {
    AT_DEVICE_FORMAT_AUTO_DETECT = 0,
    AT_DEVICE_FORMAT_8N2 = 1,
    AT_DEVICE_FORMAT_811 = 2, /* 8 data, parity, 1 stop */
    AT_DEVICE_FORMAT_8N1 = 3,
    AT_DEVICE_FORMAT_7N2 = 4,
    AT_DEVICE_FORMAT_711 = 5,
    AT_DEVICE_FORMAT_7N1 = 6,
} atDeviceFormat_t;
#define AT_DEVICE_FORMAT_COUNT 7

typedef enum {
    AT_DEVICE_PARITY_ODD = 0,
    AT_DEVICE_PARITY_EVEN = 1,
    AT_DEVICE_PARITY_MARK = 2,
    AT_DEVICE_PARITY_SPACE = 3,
} atDeviceParity_t;
#define AT_DEVICE_PARITY_COUNT 4

typedef enum { AT_DEVICE_RXFC_NONE = 0, AT_DEVICE_RXFC_HW = 2 } atDeviceRXFC_t;
typedef enum { AT_DEVICE_TXFC_NONE = 0, AT_DEVICE_TXFC_HW = 2 } atDeviceTXFC_t;

typedef struct {
    uint32_t baud_max;
    uint32_t baud_min;
    bool format_support[AT_DEVICE_FORMAT_COUNT];
    bool parity_support[AT_DEVICE_PARITY_COUNT];
} atDeviceAttr_t;

typedef struct {
    uint32_t name; /* 4-character port tag */
    uint32_t baud;
    uint8_t format; /* atDeviceFormat_t */
    uint8_t parity; /* atDeviceParity_t */
    bool rts_enable;
    bool cts_enable;
} atDeviceUartConfig_t;

struct zv_dispatch;
struct atDevice;
typedef struct atDevice atDevice_t;

/* The operations in slot order; any slot may be empty. */
struct atDevice {
    void (*destroy)(atDevice_t *th);
    bool (*open)(atDevice_t *th);
    void (*close)(atDevice_t *th);
    int (*write)(atDevice_t *th, const void *data, size_t size);
    int (*read)(atDevice_t *th, void *data, size_t size);
    int (*read_avail)(atDevice_t *th);
    int (*write_avail)(atDevice_t *th);
    void (*set_baud)(atDevice_t *th, uint32_t baud);
    void (*set_format)(atDevice_t *th, atDeviceFormat_t format, atDeviceParity_t parity);
    bool (*set_flow_ctrl)(atDevice_t *th, atDeviceRXFC_t rxfc, atDeviceTXFC_t txfc);
    void (*set_auto_sleep)(atDevice_t *th, int timeout);
    bool isReady;
    const atDeviceAttr_t *(*get_attribute)(atDevice_t *th);
    struct zv_dispatch *recv; /* the channel this device delivers to */
};

void atDeviceDelete(atDevice_t *th);
bool atDeviceOpen(atDevice_t *th);
void atDeviceClose(atDevice_t *th);
int atDeviceWrite(atDevice_t *th, const void *data, size_t length);
int atDeviceRead(atDevice_t *th, void *data, size_t size);
int atDeviceReadAvail(atDevice_t *th);
int atDeviceWriteAvail(atDevice_t *th);
void atDeviceSetBaudrate(atDevice_t *th, uint32_t baud);
void atDeviceSetFormat(atDevice_t *th, atDeviceFormat_t format, atDeviceParity_t parity);
bool atDeviceSetFlowCtrl(atDevice_t *th, atDeviceRXFC_t rxfc, atDeviceTXFC_t txfc);
void atDeviceSetAutoSleep(atDevice_t *th, int timeout);
const atDeviceAttr_t *atDeviceAttribute(atDevice_t *th);

/* ---- UART device ---- */
struct drvUart;
#define AT_DEVICE_UART_RX_BUF_SIZE 6144
#define AT_DEVICE_UART_TX_BUF_SIZE 0x5400
#define AT_DEVICE_UART_EVENT_MASK 15

/* May rewrite `cfg` with the format and baud actually used. NULL when out of
 * memory or the driver refuses the port. */
atDevice_t *atDeviceUartCreate(atDeviceUartConfig_t *cfg);
/* For the application API: its own notify work, buffer sizes and event mask;
 * `isReady` cleared. */
atDevice_t *zv_device_uart_create(atDeviceUartConfig_t *cfg, osiCallback_t work_notify, size_t rx_buf_size,
                                  size_t tx_buf_size, uint32_t event_mask);
/* Wraps a UART instance that start-up already opened. */
atDevice_t *atDeviceUartCreateWithDevice(struct drvUart *drv);
/* Takes and clears the driver events pending on a UART device (for the
 * application API's own notify work). */
uint32_t atDeviceUartTakeEvents(atDevice_t *th);
/* True when the UART's driver reports the receive line idle. */
bool atDeviceUartRxIdle(atDevice_t *th);
/* 1 when the UART's hardware and software transmit FIFOs are both empty,
 * 0 when bytes wait, -1 for a device without a UART. */
int atDeviceUartTxEmpty(atDevice_t *th);
/* The early default UART that start-up opened before the AT engine, wrapped
 * (and forgotten) by the first AT channel on "URT1". */
extern struct drvUart *gAtDefaultUart;

/* ---- USB serial device ---- */
/* NULL when the serial port cannot be acquired. Buffers of `rx_size` and
 * `tx_size` bytes, 2048-byte transfers. */
atDevice_t *atDeviceUserialCreate(uint32_t name, size_t rx_size, size_t tx_size);
/* For the application API: its own event callback and mask; `isReady`
 * cleared. */
atDevice_t *zv_device_userial_create(uint32_t name, void (*notify_cb)(uint32_t event, unsigned long param),
                                     size_t rx_fifo_size, size_t tx_fifo_size, uint32_t event_mask);
/* AT channel on a USB serial port ("USL0", "USL5", "USL6", "ACM0"); sizes
 * below 4096 become 0x6000 (receive) and 0x3000 (transmit). */
bool zorv_at_userial_create(uint32_t name, uint32_t rx_size, uint32_t tx_size);

/* ---- diag device ---- */
/* AT device on the diag channel's AT pipe (5120-byte receive FIFO); NULL
 * when out of memory. */
atDevice_t *atDeviceDiagCreate(void);

/* ---- port indexes ---- */
typedef enum {
    DEV_NONE = -1,
    DEV_UART1 = 0,
    DEV_UART2 = 1,
    DEV_UART3 = 2,
    DEV_USB_AT = 3,
    DEV_USB_MODEM = 4,
    DEV_USB_NMEA = 5,
    DEV_USB_ACM0 = 6,
    DEV_USB_DIAG = 7,
    DEV_MAX = 8,
} zorv_dev_e;
#define ZORV_VIRT_AT_DEV_BASE 9
#define ZORV_VIRT_AT_PORT_COUNT 10
#define ZORV_DEV_TABLE_SIZE 20

/* ---- channel object ---- */
typedef enum { ZV_DISPATCH_TYPE_REAL = 0, ZV_DISPATCH_TYPE_VIRTUAL = 1 } zv_dispatch_type_e;

typedef enum {
    ZV_MODE_NONE = 0,
    ZV_ATC_MODE = 1,               /* command lines */
    ZV_DATA_MODE_DATA = 2,         /* transparent data or PPP */
    ZV_DATA_MODE_OPEN = 3,         /* created, owned by the application API */
    ZV_DATA_MODE_BYPASS = 4,       /* bytes handed raw to an application thread */
    ZV_DATA_MODE_DATA_ESCAPE = 5,  /* command lines while a data session stays up */
} zv_uart_mode_e;

typedef enum { ZV_UART_PROTOCAL_NONE = 0, ZV_UART_PROTOCAL_CMUX = 1 } zv_uart_protocal_e;

typedef enum {
    ZORV_AT_MODE_SWITCH_DATA_START = 0,
    ZORV_AT_MODE_SWITCH_DATA_END = 1,
    ZORV_AT_MODE_SWITCH_DATA_ESCAPE = 2,
    ZORV_AT_MODE_SWITCH_DATA_RESUME = 3,
} zorv_at_mode_switch_cause;

/* Serial settings accepted by AT+IPR, AT+IFC and AT+ICF, not yet applied. */
typedef struct {
    bool baud_flag;
    uint32_t baud_value;
    bool ifc_flag;
    uint8_t ifc_tx;
    uint8_t ifc_rx;
    bool icf_flag;
    uint8_t icf_format;
    uint8_t icf_parity;
} zv_sio_hw_param_t;

typedef void (*zv_mode_switch_cb_t)(struct zv_dispatch *th, int cause);

typedef struct zv_dispatch {
    uint8_t dev; /* port index */
    osiMutex_t *lock;
    uint8_t type;     /* zv_dispatch_type_e */
    uint8_t mode;     /* zv_uart_mode_e */
    uint8_t protocal; /* zv_uart_protocal_e */
    zv_mode_switch_cb_t switch_cb;
    void *bypass_param;
    void *cmux_engine;
    int8_t dlci;
    bool deleting;
    void *ppp_session;
    atDevice_t *device;
    zv_sio_hw_param_t hw_setting;
    /* Names this channel for the life of the system: a channel made later
     * on the same port, even at the same address, has another id. Never 0. */
    uint32_t id;
} zv_dispatch;
typedef zv_dispatch atCmdEngine_t;
typedef zv_dispatch atDispatch_t;

/* Driver events routed by a device's receive notification. */
#define ZORV_AT_DEV_EVENT_RX_ARRIVED 1u
#define ZORV_AT_DEV_EVENT_TX_COMPLETE 4u
/* Events posted to the data engine and the bypass owner. */
#define ZORV_DATA_EVENT_RX 101u
#define ZORV_DATA_EVENT_TX_COMPLETE 103u
#define ZORV_AT_EV_BYPASS_DATA 0x8F000006u

zv_dispatch *zorv_dispatch_create(atDevice_t *device, uint32_t name, void *cmux_engine, int8_t dlci);
zv_dispatch *zorv_dispatch_create_vir_port(uint8_t port);
void zorv_dispatch_delete(zv_dispatch *dispatch);

void zorv_dispatch_set_device(atDevice_t *device, zv_dispatch *dispatch);
atDevice_t *zorv_dispatch_get_device(zv_dispatch *th);
void zorv_dispatch_set_mode(zv_dispatch *th, int mode);
int zorv_dispatch_get_mode(zv_dispatch *th);
bool zorv_dispatch_in_data_escape(zv_dispatch *th);
bool zorv_dispatch_in_atc_mode(zv_dispatch *th);
void zorv_dispatch_set_ppp_session(zv_dispatch *th, void *ppp);
void *zorv_dispatch_get_ppp_session(zv_dispatch *th);
/* The mode-switch callback (kept for the channel's owner; may be NULL). */
void zorv_dispatch_set_switch_cb(zv_dispatch *th, zv_mode_switch_cb_t cb);

int zorv_at_dispatch_read(zv_dispatch *th, uint8_t *data, uint32_t len);
int zorv_at_dispatch_read_avail(zv_dispatch *th);
int zorv_at_dispatch_write(zv_dispatch *th, const uint8_t *data, uint32_t len);
int zorv_at_dispatch_write_avail(zv_dispatch *th);
int zorv_at_dispatch_reset(zv_dispatch *th);
void zorv_at_set_sio_hw_needed(zv_dispatch *th, const zv_sio_hw_param_t *param);

/* Moves the channel between command, data and online command state. The
 * resume (ATO) takes it back to data mode, starts its "+++" detector afresh
 * and writes CONNECT, the resuming command's final result. */
void zorv_at_mode_switch(int cause, zv_dispatch *th);
void zorv_at_invoke_mode_switch_cb(zv_dispatch *th, int cause);
/* DTR edge on port `dev`: with AT&D1 a channel in data mode enters online
 * command state. */
void zorv_dtr_rising_handler(zv_dispatch *ch, int dev);
int zorv_at_bypass_rec_data(zv_dispatch *th);
zv_dispatch *zorv_at_find_data_channel(void);
int zorv_get_dev_by_dispatch(zv_dispatch *dispatch);
int zorv_dispatch_virt_get_port(zv_dispatch *th, uint8_t *port);
void zorv_dispatch_auto_sleep(int timeout);

/* Routes a device's driver events by the channel's mode (receive
 * notification of every device kind). */
void zorv_dispatch_route_events(zv_dispatch *th, uint32_t events);

/* ---- channel creation ---- */
bool atEngineCreateUartChannel(uint32_t name);
void atEngineSetDeviceAutoSleep(bool enabled);

/* ---- port table ---- */
typedef enum { ZV_UART_CLOSE = 0, ZV_UART_AT_OPEN = 1, ZV_UART_APP_OPEN = 2 } zv_uart_open_staus_e;

typedef struct {
    const char *port_name;
    uint32_t drv_name;
} zv_dev_name_info_s;
extern const zv_dev_name_info_s zv_dev_name[DEV_MAX + 1];

int zorv_get_dev_by_drv_name(uint32_t tag);
bool zorv_uart_is_allow_create(uint32_t tag);
void zorv_at_device_create_success(uint32_t tag, atDevice_t *device, zv_dispatch *dispatch);
bool zorv_dev_delete_dispatch(int index);
bool zorv_dispatch_is_valid(zv_dispatch *dispatch);
zv_dispatch *zorv_get_dispatch_by_dev(int index);
/* The id of the channel registered at `index` now, 0 when none is. */
uint32_t zorv_get_dispatch_id_by_dev(int index);
atDevice_t *zorv_get_device_by_dev(int index);
int zorv_get_uart_status(int index);
void zorv_write_to_at_dev(int index, const uint8_t *data, uint32_t len);
bool zorv_dispatch_bind_sim(zv_dispatch *dispatch, uint8_t nSim);
int zorv_get_sim_by_dispatch(zv_dispatch *dispatch);
/* Creates the eight per-port locks (start-up). */
void zv_uart_init(void);
/* For the application's serial API: records who now owns a physical port,
 * with its device and channel (both NULL and ZV_UART_CLOSE when released). */
bool zorv_uart_port_set(int index, atDevice_t *device, zv_dispatch *dispatch, uint8_t status);

OSI_EXTERN_C_END

#endif
