/* Data mode.
 *
 * While a channel is in data mode its device notifications go to the
 * "zv data" thread, which moves bytes between the channel and the channel's
 * data consumer (transparent data, a PPP session) through two ring buffers,
 * watches the input for the "+++" escape (with its guard times) and for the
 * ESC and Ctrl-Z end characters, and hands the channel back to command mode
 * when it sees one.
 *
 * A consumer attaches with zorv_data_engine_add before switching the
 * channel into data mode and detaches with zorv_data_engine_remove. It is
 * told through its event function, on "zv data": 101 received bytes wait
 * (zorv_data_engine_read), 103 everything it wrote has left, 104 out of
 * memory while writing. */
#ifndef ZORV_AT_DATA_H
#define ZORV_AT_DATA_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "calclib.h"
#include "osi_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zv_dispatch;

/* Events of the "zv data" thread (param3 the channel) and of the consumer's
 * event function. */
#define ZV_DATA_EVENT_RX_ARRIVED 101  /* thread: bytes on the channel; consumer: bytes in rx_buf */
#define ZV_DATA_EVENT_TX_ARRIVED 102  /* the consumer put bytes into tx_buf */
#define ZV_DATA_EVENT_TX_COMPLETE 103 /* thread: device sent; consumer: tx_buf drained */
#define ZV_DATA_EVENT_TX_NO_MEMORY 104

typedef enum {
    ZV_DATA_ESC_SEQ_NULL = 0,
    ZV_DATA_ESC_SEQ_1ST_GUARDTIME = 1,
    ZV_DATA_ESC_SEQ_1ST_CHAR = 2,
    ZV_DATA_ESC_SEQ_2ND_CHAR = 3,
    ZV_DATA_ESC_SEQ_3RD_CHAR = 4,
    ZV_DATA_ESC_SEQ_DETECTED = 5,
    ZV_DATA_ESC_SEQ_MAX = 6,
} esc_seq_enum_type;

/* Bits of a port's escape word. */
#define ZV_DATA_ESC_BIT_ESC 0x0001u       /* ESC (27) ends data mode */
#define ZV_DATA_ESC_BIT_CTRL_Z 0x0002u    /* Ctrl-Z (26) ends data mode */
#define ZV_DATA_ESC_BIT_BACKSPACE 0x0004u /* backspace (8) deletes the byte before */
#define ZV_DATA_ESC_BIT_PLUS 0x0008u      /* "+++" escape */
#define ZV_DATA_ESC_DEFAULT ZV_DATA_ESC_BIT_PLUS
#define ZV_DATA_ESC_INVALID 0x8000u        /* no configuration for the channel */
#define ZV_DATA_ESC_PORTS 8

/* Action bits of zorv_data_esc_char_parse. */
#define ZV_DATA_ACTION_ESC 0x01u
#define ZV_DATA_ACTION_CTRL_Z 0x02u

/* Guard time around "+++" and the consumer's batching delay. */
#define ZV_DATA_ESC_GUARD_TIME_MS 900
#define ZV_DATA_INTERVAL_MS 20
/* Above this many buffered bytes the consumer is woken at once. */
#define ZV_DATA_RX_WAKE_THRESHOLD 2048

typedef void (*zv_data_evt_cb_t)(struct zv_dispatch *ch, uint32_t event);

/* One consumer's entry (channel, rx_buf/tx_buf ring buffers, escape state,
 * guard-time and data-interval timers, event function); only "zv data"
 * touches it. */
typedef struct zv_data_engine zv_data_engine;

typedef struct {
    uint16_t u16bit[ZV_DATA_ESC_PORTS];
    osiMutex_t *mutex;
} zorv_esc_char_info_t;

extern zorv_esc_char_info_t zorv_data_esc_char;

/* The thread, the engine list and the escape words (all 0x0008). */
void zorv_data_engine_start(void);
/* Posts `event` for channel `ch` to "zv data"; 0. */
int zorv_data_engine_notify(struct zv_dispatch *ch, uint32_t event);
osiThread_t *zorv_get_data_engine_id(void);

/* The channel's escape word, or 0x8000. */
uint16_t zorv_data_get_esc_char(struct zv_dispatch *ch);
/* Sets the channel's escape word (bits 0..3); 0 or -1. */
int zorv_data_set_esc_char(struct zv_dispatch *ch, uint16_t value);
/* Filters `size` received bytes in place by the escape word `ch`'s bits:
 * backspace deletes, ESC and Ctrl-Z stop the scan and set their action bit.
 * Returns 0 with *size the bytes kept, or -1 for bad arguments. */
int zorv_data_esc_char_parse(uint8_t *buf, int32_t *size, uint32_t *action, struct zv_dispatch *ch);

/* True when the channel is in data or data-escape mode with a PPP session. */
bool atDataIsPPPMode(struct zv_dispatch *th);

/* ---- consumers ---- */

/* Attaches a consumer to `ch` with ring buffers of the given sizes; 0, or
 * -1 (bad arguments, channel already served, out of memory). */
int zorv_data_engine_add(struct zv_dispatch *ch, int32_t rx_size, int32_t tx_size, zv_data_evt_cb_t evt_cb);
/* The channel is back in online data state (ATO): its "+++" detector
 * starts afresh, with its guard time, as at the start of data mode. */
void zorv_data_engine_resume(struct zv_dispatch *ch);
/* Detaches it; 0 or -1 when the channel has no consumer. */
int zorv_data_engine_remove(struct zv_dispatch *ch);
/* Takes up to `size` received bytes; the count, or -1 without a consumer. */
int32_t zorv_data_engine_read(struct zv_dispatch *ch, void *buf, int32_t size);
/* Received bytes waiting, or -1. */
int32_t zorv_data_engine_read_avail(struct zv_dispatch *ch);
/* Queues up to `size` bytes for the channel; the count taken (what fits in
 * tx_buf), or -1 without a consumer. */
int32_t zorv_data_engine_write(struct zv_dispatch *ch, const void *data, int32_t size);

#ifdef __cplusplus
}
#endif
#endif
