// Shared inside the open API: the module maker's trace line (code address and
// source line first).
#ifndef ZV_OPEN_INTERNAL_H
#define ZV_OPEN_INTERNAL_H

#include <stdint.h>
#include <stdlib.h>

#include "osi_api.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

#ifdef __cplusplus
extern "C" {
#endif
/* The slot switch behind zv_sim_set_operate_id, without the model check. */
uint32_t zorv_sim_switch_slot(uint8_t nSim);
#ifdef __cplusplus
}
#endif

#endif
