/* The module maker's board layer: how the module's pins and supply rails
 * are set up (the boot pin routine, the pin and power-domain start-up of
 * stage 3), SIM 1 hot-plug detection on GPIO 4, and the network-status LED
 * task "ZLEDTASK" that hands the last network status to the open API's LED
 * callback. */
#ifndef ZORV_BOARD_H
#define ZORV_BOARD_H

#include "osi_compiler.h"
#include "osi_types.h"
#include "zv_gpio.h"

OSI_EXTERN_C_BEGIN

/* ---- boot pins and supplies ---- */
typedef enum {
    ZORV_BOOT_V_NONE = 0,
    ZORV_BOOT_V_LCD = 1,
    ZORV_BOOT_V_SIM1 = 2,
} zorv_boot_pd_type_e;

/* Millivolts, 1100..3200 in steps of 100; POWER_LEVEL_UNUSED leaves the
 * level as it is. */
typedef enum {
    POWER_LEVEL_1100MV = 1100,
    POWER_LEVEL_UNUSED = 1101,
    POWER_LEVEL_1200MV = 1200,
    POWER_LEVEL_1300MV = 1300,
    POWER_LEVEL_1400MV = 1400,
    POWER_LEVEL_1500MV = 1500,
    POWER_LEVEL_1600MV = 1600,
    POWER_LEVEL_1700MV = 1700,
    POWER_LEVEL_1800MV = 1800,
    POWER_LEVEL_1900MV = 1900,
    POWER_LEVEL_2000MV = 2000,
    POWER_LEVEL_2100MV = 2100,
    POWER_LEVEL_2200MV = 2200,
    POWER_LEVEL_2300MV = 2300,
    POWER_LEVEL_2400MV = 2400,
    POWER_LEVEL_2500MV = 2500,
    POWER_LEVEL_2600MV = 2600,
    POWER_LEVEL_2700MV = 2700,
    POWER_LEVEL_2800MV = 2800,
    POWER_LEVEL_2900MV = 2900,
    POWER_LEVEL_3000MV = 3000,
    POWER_LEVEL_3100MV = 3100,
    POWER_LEVEL_3200MV = 3200,
} powerLevel_t;

typedef enum {
    ZV_BOOT_PIN_SUCCESS = 0,
    ZV_BOOT_PIN_INVALID_PARAM_ERR = (int)0x82010001,
    ZV_BOOT_PIN_MAP_ERR = (int)0x82010002,
    ZV_BOOT_PIN_SET_PWR_DOMIAN_ERR = (int)0x82010003,
    ZV_BOOT_PIN_SET_PWR_INVALID_PARAM_ERRR = (int)0x82010004,
} zv_boot_errcode_pin_e;

typedef struct {
    volatile uint32_t *reg; /* pad register, may be NULL */
    uint8_t function;       /* written to the pad register */
    uint8_t power_domain;   /* zorv_boot_pd_type_e */
    uint16_t power_mv;      /* powerLevel_t */
    uint32_t reserved;
} zorv_boot_pin_cfg_t;

typedef struct {
    bool gnss_enabled; /* an external GNSS receiver: the LCD supply runs at 1900 mV */
} zv_boot_model_diff_ctx_s;
extern const zv_boot_model_diff_ctx_s zv_boot_model_diff_ctx;

int zorv_boot_pin_init(const zorv_boot_pin_cfg_t *pin, uint32_t *reg_bak);
void zorv_boot_get_pin_reg_default_val(const volatile uint32_t *reg, uint32_t *reg_bak, const volatile uint32_t *pad_reg,
                                       uint32_t *pad_reg_bak);
int zv_boot_set_power_domain(zorv_boot_pd_type_e type, uint16_t mv);

/* ---- the external NOR flash's pins ("SPI6") ---- */
typedef enum {
    ZV_BOOT_SPI_PORT_0 = 0, /* pads of the module's own supply */
    ZV_BOOT_SPI_PORT_1 = 1, /* pads on the LCD supply, at 1800 mV */
} zv_boot_spi_port_e;

typedef struct {
    uint32_t port; /* zv_boot_spi_port_e */
    zorv_boot_pin_cfg_t pin_clk;
    zorv_boot_pin_cfg_t pin_cs;
    zorv_boot_pin_cfg_t pin_sio0;
    zorv_boot_pin_cfg_t pin_sio1;
    zorv_boot_pin_cfg_t pin_sio2;
    zorv_boot_pin_cfg_t pin_sio3;
} zv_boot_spi6_pin_cfg_t;

/* The port the board wires its external flash to. */
extern zv_boot_spi_port_e zv_boot_cur_spi6_port;
/* The six pins' register values before the start-up changed them, in the
 * order clock, chip select, data 0..3. */
extern uint32_t zorv_boot_spi6_pin_default_val[6];

/* Configures the pins of `port` (clock, chip select, data 0..3): 0, or
 * ZV_BOOT_PIN_INVALID_PARAM_ERR for an unknown port or a failed pin,
 * ZV_BOOT_PIN_MAP_ERR for a pin set with a pin left unmapped. */
int zorv_boot_spi6_pin_init(zv_boot_spi_port_e port);
/* The same for the board's port. */
int zorv_boot_spi6_ext_norflash_gpio_init(void);
/* Records the board's port's pin registers as they are now. */
void zorv_boot_get_spi6_ext_norflash_gpio_default_fuction(void);

/* ---- pins and power domains ---- */
typedef struct {
    uint8_t pin_num;      /* module pin; 0xFF ends the table */
    uint8_t default_func; /* function select used at start */
    uint8_t gpio_func;    /* the select value that makes the pin a GPIO */
    uint8_t gpio_num;
    uint8_t gpio_dir;     /* 1: output */
    uint8_t gpio_pull;    /* 0xFF: leave the pull */
    uint8_t gpio_lvl;     /* output level */
    uint8_t reserved;
    uint32_t reg;         /* the pin's pad register */
} zorv_pin_cfg_t;

#define ZORV_PIN_CFG_ROWS 54
#define ZORV_PIN_END 0xFFu
/* No GPIO on this pin. */
#define ZORV_PIN_NO_GPIO 0xFFu
extern const zorv_pin_cfg_t zorv_pin_cfg_map[ZORV_PIN_CFG_ROWS];
/* The SD card clock pad (module pin 32), which the start-up sets itself. */
extern const uint32_t pad_sdmmc1_clk_cfg_reg;

/* Stage 3: every pin to its default function (GPIO pins as GPIOs, driven
 * low), the SD clock pad, the phase-1 supplies. */
void zorv_pin_cfg_init(void);
/* ---- network-status LED ---- */
#define ZORV_LED_EVENT_STATUS 0x82020001u
#define ZORV_LED_EVENT_REPORT 0x82020002u

typedef void (*zv_ledcfg_callback)(uint32_t event, uint32_t param1, uint32_t param2);

void zorv_ledcfg_init(void);
/* Posts a network status to "ZLEDTASK"; the send's result (0: sent), or
 * 0x820F0001 while the task does not exist. */
uint32_t zorv_ledcfg_event_send(uint8_t nSim, uint32_t index, uint32_t net_type);
/* 0, or 0x820F0003 for NULL: stores the callback; the task answers with the
 * stored status. */
uint32_t zv_ledcfg_callback_register(zv_ledcfg_callback cb);

OSI_EXTERN_C_END

#endif
