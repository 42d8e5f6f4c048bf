/* The virtual-SIM adaptation: an application serves a SIM from software in
 * place of the card in the slot. It chooses per SIM the kind of SIM the
 * modem works with, installs the two functions that answer the modem in
 * place of a card (APDU processing and reset), and hears through one
 * callback when it has to decide (power-on, start finished) or answer an AT
 * command addressed to it. */
#ifndef ZV_VSIM_ADAPT_H
#define ZV_VSIM_ADAPT_H

#include <stdbool.h>
#include <stdint.h>

#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_VSIM_ADAPT_SIM_TYPE_TSIM = 0, /* the card in the slot */
    ZV_VSIM_ADAPT_SIM_TYPE_SSIM = 1,
    ZV_VSIM_ADAPT_SIM_TYPE_CSIM = 2,
    ZV_VSIM_ADAPT_SIM_TYPE_MAX = 3, /* also "none" */
} zv_vsim_adapt_sim_type_e;

typedef enum {
    ZV_VSIM_ADAPT_SUCCESS = 0,
    ZV_VSIM_ADAPT_ERROR = 0x87010001,
    ZV_VSIM_ADAPT_PARA_ERR = 0x87010002,
} zv_vsim_adapt_errcode_e;

/* Indications of the callback. */
#define ZORV_VSIM_ADAPT_POWERON_IND 0x87010001u /* ctx NULL: choose the SIM kind now */
#define ZORV_VSIM_ADAPT_RDY_IND 0x87010002u     /* ctx NULL: the start-up is over */
#define ZORV_VSIM_ADAPT_VSIM_AT_IND 0x87010003u /* ctx: a zv_vsim_adapt_at_message_s */

/* One APDU: the command in, the response out (its room in *response_len on
 * entry, its length on return); the low 16 bits of the result are the
 * status word returned to the modem. */
typedef int (*zv_vsim_adapt_process_apdu)(uint8_t *command, uint16_t command_len, uint8_t *response,
                                          uint16_t *response_len, uint8_t nSim);
/* Fills the answer to reset: *atr_size is the room on entry, the length on
 * return. */
typedef uint16_t (*zv_vsim_adapt_reset)(uint8_t *atr, uint8_t *atr_size, uint8_t nSim);

typedef struct {
    zv_vsim_adapt_process_apdu process_apdu;
    zv_vsim_adapt_reset reset;
} zv_vsim_adapt_handler_s;

typedef int (*zv_vsim_adapt_callback)(uint32_t ind_type, void *ctx);

typedef struct {
    void *engine;       /* the AT engine that must receive the answer */
    uint32_t resultCode;
    uint32_t report_code;
    char *rsp_buffer;   /* 1500 bytes provided by the command */
    uint16_t rsp_len;   /* 0 for no text */
    uint8_t padding;
} zv_vsim_adapt_at_resp_s;

typedef struct {
    void *command; /* the AT command being executed */
    zv_vsim_adapt_at_resp_s *response;
} zv_vsim_adapt_at_message_s;

/* The handlers of each SIM (empty at start); read by the AT side's reset
 * answer. */
extern zv_vsim_adapt_handler_s zv_vsim_adapt_ctx[2];
/* The system's callback (NULL for none). */
extern zv_vsim_adapt_callback zv_vsim_adapt_cb;
/* True only while the AT power-on stage calls the callback with
 * ZORV_VSIM_ADAPT_POWERON_IND. */
extern bool set_vsim_in_poweron;

/* Chooses the SIM kind of nSim and installs `handler` (NULL empties the
 * SIM's entry). Outside power-on the SIM is restarted around the change
 * (functionality level 0 and back): not from "ZUTIHandle". */
uint32_t zv_vsim_adapt_set_sim_type(zv_vsim_adapt_sim_type_e sim_type, const zv_vsim_adapt_handler_s *handler,
                                    uint8_t nSim);
/* Stores the callback (NULL removes it); 0. */
uint32_t zv_vsim_adapt_register_callback(zv_vsim_adapt_callback cb);
/* The steps of the setter; a SIM the model does not have is refused with
 * ZV_VSIM_ADAPT_PARA_ERR. A NULL handler removes the SIM's APDU function. */
uint32_t zv_vsim_adapt_set_handler(const zv_vsim_adapt_handler_s *handler, uint8_t nSim);
uint32_t zv_vsim_adapt_update_sim_type(zv_vsim_adapt_sim_type_e sim_type, uint8_t nSim);
zv_vsim_adapt_sim_type_e zv_vsim_adapt_get_sim_type(uint8_t nSim);
uint32_t zv_vsim_adapt_startup(uint8_t nSim);

/* The AT power-on stage: the callback with ZORV_VSIM_ADAPT_POWERON_IND,
 * set_vsim_in_poweron true around it. */
void zv_vsim_adapt_poweron(void);

OSI_EXTERN_C_END

#endif
