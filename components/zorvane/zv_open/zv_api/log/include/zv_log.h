/* The open API's log family: the trace output port (kept in the system NV),
 * the maker's own formatted trace switch, the packet-capture flag of the
 * packet path ("/config/zorv_log_pcap_flag.nv") and the file-trace options
 * the debug ports and the file API ask about. */
#ifndef ZV_LOG_H
#define ZV_LOG_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_LOG_PORT_NONE = 0,
    ZV_LOG_PORT_UART = 1,
    ZV_LOG_PORT_USB = 2,
    ZV_LOG_PORT_SDCARD = 4,
    ZV_LOG_PORT_EXNAND = 5,
} zv_log_port_e;

typedef enum {
    ZV_LOG_PCAP_NONE = 0,
    ZV_LOG_PCAP_PPP = 1,
    ZV_LOG_PCAP_ECM_RNDIS = 2,
} zv_log_pcap_e;

typedef enum {
    ZV_LOG_NOT_ALLOW_PUT = 0,
    ZV_LOG_ALLOW_PUT = 1,
    ZV_LOG_CFG_MAX = 2,
} ZV_LOG_CFG_E;

typedef enum {
    ZV_LOG_SUCCESS = 0,
    ZV_LOG_EXECUTE_ERR = 0x8E000001,
    ZV_LOG_MEM_ADDR_NULL_ERR = 0x8E000002,
    ZV_LOG_INVALID_PARAM_ERR = 0x8E000003,
    ZV_LOG_BUSY_ERR = 0x8E000004,
    ZV_LOG_SEMAPHORE_CREATE_ERR = 0x8E000005,
    ZV_LOG_SEMAPHORE_TIMEOUT_ERR = 0x8E000006,
    ZV_LOG_PORT_SET_ERR = 0x8E00000F,
} zv_errcode_log_e;

typedef struct {
    int64_t sd_trace_max_size;
    uint32_t fs_trace_opt;
} zv_fs_trace_cfg_t;

uint32_t zv_log_set_port(uint8_t dst_port);
void zv_set_log_output_port_before_fstrace_init(uint8_t debug_usb_port);
void zv_zorv_trace_enable(uint8_t allow_Put);
bool zv_zorv_trace_is_enabled(void);
uint32_t zv_log_pcap_set(uint8_t flag);
uint32_t zv_log_pcap_get(uint8_t *flag);
uint32_t zv_log_pcap_get_from_nv(void);
int64_t zv_get_trace_log_size(void);
bool zorv_log_get_fs_trace_opt(uint32_t opt);
bool zorv_log_port_is_sd_or_nand(void);

OSI_EXTERN_C_END

#endif
