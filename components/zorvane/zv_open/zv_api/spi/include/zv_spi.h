/* The SPI master family: the chip's two general SPI ports for
 * applications. Every operation returns a zv_errcode_spi_e. */
#ifndef ZV_SPI_H
#define ZV_SPI_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum { ZV_SPI_INPUT_FALSE = 0, ZV_SPI_INPUT_TRUE = 1 } zv_spi_input_mode_e;
typedef enum { ZV_SPI_PORT1 = 0, ZV_SPI_PORT2 = 1 } zv_spi_port_e;
typedef enum {
    ZV_SPI_CLK_97_656KHZ = 97656,
    ZV_SPI_CLK_100KHZ = 100000,
    ZV_SPI_CLK_781_25KHZ = 781250,
    ZV_SPI_CLK_1_5625MHZ = 1562500,
    ZV_SPI_CLK_3_125MHZ = 3125000,
    ZV_SPI_CLK_5MHZ = 5000000,
    ZV_SPI_CLK_6_25MHZ = 6250000,
    ZV_SPI_CLK_10MHZ = 10000000,
    ZV_SPI_CLK_12_5MHZ = 12500000,
    ZV_SPI_CLK_20MHZ = 20000000,
    ZV_SPI_CLK_25MHZ = 25000000,
    ZV_SPI_CLK_33MHZ = 33000000,
    ZV_SPI_CLK_50MHZ = 50000000,
} zv_spi_clk_e;
typedef enum { ZV_SPI_CS_ACTIVE_HIGH = 0, ZV_SPI_CS_ACTIVE_LOW = 1 } zv_spi_cs_pol_e;
typedef enum { ZV_SPI_CPOL_LOW = 0, ZV_SPI_CPOL_HIGH = 1 } zv_spi_cpol_pol_e;
typedef enum { ZV_SPI_CPHA_1Edge = 0, ZV_SPI_CPHA_2Edge = 1 } zv_spi_cpha_pol_e;
typedef enum { ZV_SPI_DI_0 = 0, ZV_SPI_DI_1 = 1, ZV_SPI_DI_2 = 2 } zv_spi_input_sel_e;
typedef enum {
    ZV_SPI_DIRECT_POLLING = 0,
    ZV_SPI_DIRECT_IRQ = 1, /* refused by init */
    ZV_SPI_DMA_POLLING = 2,
    ZV_SPI_DMA_IRQ = 3,
} zv_spi_transfer_mode_e;
typedef enum { ZV_SPI_CS0 = 0, ZV_SPI_CS1 = 1, ZV_SPI_CS2 = 2, ZV_SPI_CS3 = 3, ZV_SPI_GPIO = 4 } zv_spi_cs_sel_e;
typedef enum { ZV_SPI_CLK_DELAY_0 = 0, ZV_SPI_CLK_DELAY_1 = 1 } zv_spi_clk_delay_e;
typedef enum { ZV_SPI_NOT_RELEASE = 0, ZV_SPI_RELEASE = 1 } zv_spi_release_e;
typedef enum { ZV_SPI_DEV_NOT_INIT = 0, ZV_SPI_DEV_INIT = 1 } zv_spi_dev_init_e;
typedef enum { ZV_SPI_DEV_IDLE = 0, ZV_SPI_DEV_WRITE = 1, ZV_SPI_DEV_READ = 2, ZV_SPI_DEV_WR = 3 } zv_spi_dev_state_e;
typedef enum {
    ZV_SPI_TRIGGER_1_DATA = 0,
    ZV_SPI_TRIGGER_4_DATA = 1,
    ZV_SPI_TRIGGER_8_DATA = 2,
    ZV_SPI_TRIGGER_12_DATA = 3,
} zv_spi_threshold_e;

typedef struct {
    uint8_t input_mode;   /* zv_spi_input_mode_e */
    uint8_t port;         /* zv_spi_port_e */
    uint32_t framesize;   /* bits, 4..32 */
    uint32_t spiclk;      /* Hz, 97656..50000000 */
    uint8_t cs_polarity0; /* zv_spi_cs_pol_e */
    uint8_t cs_polarity1;
    uint8_t cpol;         /* zv_spi_cpol_pol_e */
    uint8_t cpha;         /* zv_spi_cpha_pol_e */
    uint8_t input_sel;    /* zv_spi_input_sel_e */
    uint8_t transmode;    /* zv_spi_transfer_mode_e */
    uint8_t cs;           /* zv_spi_cs_sel_e */
    uint8_t cs_gpio;      /* with ZV_SPI_GPIO: the GPIO, 0..31 */
    uint8_t clk_delay;    /* zv_spi_clk_delay_e */
    uint8_t release_flag; /* zv_spi_release_e: the port is the caller's from init to release */
} zv_spi_config_s;

typedef struct {
    uint8_t rx_ovf : 1;
    uint8_t tx_th : 1;
    uint8_t tx_dma_done : 1;
    uint8_t rx_th : 1;
    uint8_t rx_dma_done : 1;
    uint8_t reserved : 3;
    uint8_t tx_threshold; /* zv_spi_threshold_e */
    uint8_t rx_threshold;
} zv_spi_irq_s;

/* Called by the driver with the interrupt's cause bits. */
typedef void (*zv_spi_irq_cb_t)(uint32_t causes);

typedef enum {
    ZV_SPI_SUCCESS = 0,
    ZV_SPI_ERROR = (int)0x82030001,
    ZV_SPI_PARAM_TYPE_ERROR = (int)0x82030002,
    ZV_SPI_PARAM_DATA_ERROR = (int)0x82030003,
    ZV_SPI_PARAM_ACQUIRE_ERROR = (int)0x82030004,
    ZV_SPI_PARAM_NULL_ERROR = (int)0x82030005,
    ZV_SPI_DEV_NOT_ACQUIRE_ERROR = (int)0x82030006,
    ZV_SPI_PARAM_LENGTH_ERROR = (int)0x82030007,
    ZV_SPI_MALLOC_MEM_ERROR = (int)0x82030008,
    ZV_SPI_ADDR_ALIGNED_ERROR = (int)0x82030009,
    ZV_SPI_MUTEX_CREATE_ERROR = (int)0x8203000A,
    ZV_SPI_MUTEX_LOCK_ERROR = (int)0x8203000B,
    ZV_SPI_SET_GPIO_ERROR = (int)0x8203000C,
    ZV_SPI_DEV_BUSY_ERROR = (int)0x8203000D,
} zv_errcode_spi_e;

/* The clock-delay choice of the most recent init: the SPI driver's byte,
 * read whenever it programs a controller (shared by both ports). */
extern uint8_t zv_spi_clk_delay;

int zv_spi_init_ext(zv_spi_config_s config);
/* Full duplex: clocks out `len` bytes of outbuf while receiving into inbuf. */
int zv_spi_write_read(uint8_t port, uint8_t *inbuf, uint8_t *outbuf, uint32_t len);
/* Receives `len` bytes while clocking out zeros. */
int zv_spi_read(uint8_t port, uint8_t *buf, uint32_t len);
int zv_spi_write(uint8_t port, uint8_t *buf, uint32_t len);
/* One chip-select frame: `outlen` bytes out, then `inlen` bytes in. */
int zv_spi_read_follow_write(uint8_t port, uint8_t *outbuf, uint32_t outlen, uint8_t *inbuf, uint32_t inlen);
int zv_spi_cs_low(uint8_t port);
int zv_spi_cs_high(uint8_t port);
int zv_spi_cs_auto(uint8_t port);
int zv_spi_set_irq(uint8_t port, zv_spi_irq_s irq, zv_spi_irq_cb_t callfunc);
int zv_spi_get_tx_fifo_free(uint8_t port, uint32_t *tx_free);
int zv_spi_release(uint8_t port);

OSI_EXTERN_C_END

#endif
