/* The virtual AT ports of the open API. Each of the ten ports is a pair of
 * byte pipes: what the application writes goes to the AT engine as if typed
 * on a line, and the engine's answers and indications come back through the
 * other pipe, announced by the port's callback. */
#ifndef ZV_VIRT_AT_H
#define ZV_VIRT_AT_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_VIRT_AT_PORT_0 = 0,
    ZV_VIRT_AT_PORT_1,
    ZV_VIRT_AT_PORT_2,
    ZV_VIRT_AT_PORT_3,
    ZV_VIRT_AT_PORT_4,
    ZV_VIRT_AT_PORT_5,
    ZV_VIRT_AT_PORT_6,
    ZV_VIRT_AT_PORT_7,
    ZV_VIRT_AT_PORT_8,
    ZV_VIRT_AT_PORT_9,
    ZV_VIRT_AT_PORT_MAX,
} zv_virt_at_port_number_e;

typedef enum {
    ZV_VIRT_AT_SUCCESS = 0,
    ZV_VIRT_AT_INVALID_PARAM_ERR = 0x82150001,
    ZV_VIRT_AT_EXECUTE_ERR = 0x82150002,
    ZV_VIRT_AT_OPEN_REPEAT_ERR = 0x82150003,
    ZV_VIRT_AT_OPEN_DEVICE_ERR = 0x82150004,
    ZV_VIRT_AT_CREATE_PIPE_ERR = 0x82150005,
    ZV_VIRT_AT_PUSH_LIST_ERR = 0x82150006,
    ZV_VIRT_AT_CREATE_MUTEX_ERR = 0x82150007,
    ZV_VIRT_AT_MUTEX_TIMEOUT_ERR = 0x82150008,
    ZV_VIRT_AT_CREATE_DISPATCH_ERR = 0x82150009,
    ZV_VIRT_AT_NOT_INIT = 0x8215000A,
    ZV_VIRT_AT_TX_OVERFOLW = 0x8215000B,
} zv_errcode_virt_at_e;

/* Event of the port callback: `len` bytes wait to be read. */
#define ZV_VIRT_AT_EVENT_DATA_TO_READ 0x82150001u

/* Bytes each pipe of a port holds. */
#define ZV_VIRT_AT_PIPE_SIZE 1024

typedef void (*zv_virt_at_callback)(uint32_t event_id, uint32_t len);

/* 0 or a code; a port already open gives ZV_VIRT_AT_OPEN_REPEAT_ERR. */
int zv_virt_at_open(zv_virt_at_port_number_e port, zv_virt_at_callback virt_at_cb);
int zv_virt_at_close(zv_virt_at_port_number_e port);
/* Command text to the AT engine, taken whole or refused with
 * ZV_VIRT_AT_TX_OVERFOLW; bytes written or a code. */
int zv_virt_at_write(zv_virt_at_port_number_e port, uint8_t *data, uint32_t data_len);
/* The engine's output; bytes read (0 or more) or a code. */
int zv_virt_at_read(zv_virt_at_port_number_e port, uint8_t *data, uint32_t data_len);
/* Free room towards the engine, or ZV_VIRT_AT_INVALID_PARAM_ERR for a port
 * that is not open. */
int zv_virt_at_write_aviable(uint8_t port);

/* For the AT engine and the serial-port table. */
struct zv_dispatch;
struct zv_dispatch *zv_virt_get_dispatch(uint8_t port);
int zv_virt_at_set_simid(uint8_t port, uint8_t sim_id);
int zv_virt_at_get_simid(uint8_t port);
/* One read or write of a port's pipe: the receive pipe (towards the engine)
 * or the transmit pipe (towards the application). A write that does not fit
 * whole is refused with ZV_VIRT_AT_TX_OVERFOLW. */
int zorv_virat_operate_pipe(uint8_t port, bool is_rx_pipe, bool is_read, uint8_t *data, uint32_t len);

OSI_EXTERN_C_END

#endif
