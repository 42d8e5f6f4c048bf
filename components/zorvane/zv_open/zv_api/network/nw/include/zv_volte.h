/* VoLTE per SIM: the switch kept in "/config/voltecfg.nv" (one byte per SIM,
 * 1 when the file is missing) and applied to the modem's IMS service with
 * the matching SRVCC mode at each modem power-on; the PLMNs of
 * "/config/ims_disable_plmn.nv" turn it off while the SIM belongs to one. */
#ifndef ZV_VOLTE_H
#define ZV_VOLTE_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_VOLTE_SUCCESS = 0,
    ZV_VOLTE_ERROR = 0x8B000001,
    ZV_VOLTE_PARA_ERR = 0x8B000002,
    ZV_VOLTE_FILE_ERR = 0x8B000003,
    ZV_VOLTE_NO_MEMORY_ERR = 0x8B000004,
} zv_volte_errcode_e;

typedef struct {
    uint8_t volte; /* 0 off, 1 on */
} zv_volte_cfg_s;

typedef struct {
    char mcc[4];
    char mnc[4];
} zv_ims_plmn_s;

typedef struct {
    uint8_t plmnNum;
    zv_ims_plmn_s plmn[10];
} zv_ims_dsiable_plmn_s;
OSI_STATIC_ASSERT(sizeof(zv_ims_dsiable_plmn_s) == 81, "IMS-disabled PLMN record is 81 bytes");

/* mode 0 or 1; refused (0x8B000001) during a call or while context 6 or 7
 * of the SIM is active. */
uint32_t zv_volte_set(uint8_t nSim, uint8_t mode);
/* The saved switch of a SIM (0x8B000002 for a bad SIM or NULL). */
uint32_t zv_volte_get(uint8_t nSim, uint8_t *mode);
/* The modem power-on step on models with VoLTE: the saved switch again. */
void zorv_volte_init(void);
uint32_t zorv_volte_cfg_save(void);
bool zorv_ImsIsSet(uint8_t nSim);
/* plmn: the SIM's home PLMN as MCC and MNC digit texts. */
uint32_t zv_ims_diable_plmn_handle(uint8_t nSim, const zv_ims_plmn_s *plmn);
/* At power-on: the IMS user agent of modem NV item 2049, filled in once. */
void zv_volte_user_agent_init(void);
bool nvmGetNvParam(uint16_t nvid, uint32_t offset, void *data, uint32_t d_size);
bool nvmSetNvParam(uint16_t nvid, uint32_t offset, const void *data, uint32_t d_size);

OSI_EXTERN_C_END

#endif
