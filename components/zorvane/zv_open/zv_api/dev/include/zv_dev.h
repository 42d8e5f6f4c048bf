/* The device family of the open API: the module's identity, its
 * functionality level (AT+CFUN semantics: 0 minimum, 1 full, 4 flight mode)
 * and the SIM notice that goes with a level change. */
#ifndef ZV_DEV_H
#define ZV_DEV_H

#include <stddef.h>
#include <stdint.h>

#include "osi_mem.h"
#include "zv_common.h"
#include "zv_rtos.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_DEV_SUCCESS = 0,
    ZV_DEV_EXECUTE_ERR = 0x8D000001,
    ZV_DEV_MEM_ADDR_NULL_ERR = 0x8D000002,
    ZV_DEV_INVALID_PARAM_ERR = 0x8D000003,
    ZV_DEV_BUSY_ERR = 0x8D000004,
    ZV_DEV_SEMAPHORE_CREATE_ERR = 0x8D000005,
    ZV_DEV_SEMAPHORE_TIMEOUT_ERR = 0x8D000006,
    ZV_DEV_HANDLE_INVALID_ERR = 0x8D000007,
    ZV_DEV_CFW_CFUN_GET_ERR = 0x8D00000F,
    ZV_DEV_CFW_CFUN_SET_CURR_COMM_FLAG_ERR = 0x8D000012,
    ZV_DEV_CFW_CFUN_SET_COMM_ERR = 0x8D000013,
    ZV_DEV_CFW_CFUN_SET_COMM_RSP_ERR = 0x8D000014,
    ZV_DEV_CFW_CFUN_RESET_BUSY = 0x8D000019,
    ZV_DEV_CFW_CFUN_RESET_CFW_CTRL_ERR = 0x8D00001A,
    ZV_DEV_CFW_CFUN_RESET_CFW_CTRL_RSP_ERR = 0x8D00001B,
    ZV_DEV_IMEI_GET_ERR = 0x8D000021,
    ZV_DEV_SN_GET_ERR = 0x8D000024,
    ZV_DEV_UID_READ_ERR = 0x8D000027,
    ZV_DEV_TEMP_GET_ERR = 0x8D000032,
    ZV_DEV_WDT_CFG_ERR = 0x8D000035,
    ZV_DEV_HEAP_QUERY_ERR = 0x8D000038,
    ZV_DEV_READ_WIFI_MAC_ERR = 0x8D000064,
} zv_errcode_dev_e;

/* Identity texts of this build. */
#define ZV_DEV_FIRMWARE_VERSION "KX310NTRBBR05A01M08_TEST0222"
#define ZV_DEV_FIRMWARE_SUBVERSION "V01"
#define ZV_DEV_MODEL "KX310N"
#define ZV_DEV_MANUFACTURER "ZORVANE"
#define ZV_DEV_PLATFORM_RELEASE "1.6 RLS_W23.02.2_P14"

/* Every text getter clears the buffer over `len` bytes and copies at most
 * len - 1 characters, so the text is always terminated. */
uint32_t zv_dev_get_imei(char *p_imei, size_t imei_len, uint8_t nSim);
/* The module's serial number (the factory's phase-check record); nSim is
 * not used. 0x8D000024 while the record does not exist. */
uint32_t zv_dev_get_sn(char *p_sn, size_t sn_len, uint8_t nSim);
uint32_t zv_dev_get_firmware_version(char *buf, size_t len);
uint32_t zv_dev_get_firmware_subversion(char *buf, size_t len);
uint32_t zv_dev_get_model(char *buf, size_t len);
uint32_t zv_dev_get_product_id(char *buf, size_t len);
/* "<baseband> <platform release>"; *len is the buffer size in, the text
 * length out. */
uint32_t zv_dev_get_cp_version(char *cp_version, uint8_t *len);

uint32_t zv_dev_get_modem_fun(uint8_t *p_function, uint8_t nSim);
/* Blocks up to 20 s (plus 1 s and 2 s pauses); never on "ZUTIHandle". */
uint32_t zv_dev_set_modem_fun(uint8_t at_dst_cfun, uint8_t rst, uint8_t nSim);
/* Tells the modem about the SIM slot following a level change; true when a
 * card initialisation (or removal) will follow. */
bool zorv_notify_sim_detect(uint8_t nSim, uint8_t fun);

typedef struct {
    uint32_t total_size;
    uint32_t avail_size;
    uint32_t max_block_size;
} zv_memory_heap_state_t;

/* The chip's unique id: efuse words 12 (low) and 13 (high). */
uint32_t zv_dev_get_cpu_uid(uint64_t *p_chip_id);
/* The Wi-Fi MAC text of the factory record "/factory/zwifimac.bin". */
uint32_t zv_dev_get_mac_address(char *mac_address, size_t mac_len);
/* The default heap: total, available and largest free block. */
uint32_t zv_dev_memory_size_query(zv_memory_heap_state_t *state);
/* The default heap's statistics; false when the heap gives none. */
bool zv_dev_memory_state(osiMemPoolStat_t *stat);
/* A hardware random number, or the microsecond up time when the generator
 * yields nothing. */
uint32_t zv_dev_get_sys_srand(void);

/* Hundredths of a degree from the modem, in whole degrees. */
uint32_t zv_dev_get_temp_value(int32_t *zv_temp);

/* The hardware-watchdog switch: 1 starts the watchdog service (and a panic
 * then resets through it), anything else stops it. The feed feeds the PMIC
 * watchdog once and restarts the system watchdog's count. */
uint32_t zv_dev_cfg_wdt(uint8_t opt);
uint32_t zv_dev_get_wdt_cfg(uint8_t *opt);
uint32_t zv_dev_feed_wdt(void);
/* Trace every system-watchdog feed: the negation of the switch. */
extern uint8_t wdt_log_print;
/* Feed the watchdog whenever packet data moved (0 or 1; default 1). */
uint32_t zv_dev_set_datatransmit_feed_wdt(uint8_t opt);
uint8_t zv_dev_get_datatransmit_feed_wdt(void);

/* The crash dump: whether a panic writes the dump file (at most
 * max_dump_cnt times, 0 without limit, at most 1000), and the file's count
 * and text. del_dump_file cuts the file to its count, clean_dump_cnt zeroes
 * the count, both delete the file. */
typedef struct {
    uint16_t current_dump_cnt;
    char *dump_buffer;
    int length; /* in: the buffer's size; out: the bytes read (or the text's size without a buffer) */
} zv_dump_info_t;
uint32_t zv_dev_config_dump(zv_dump_config_t *cfg);
/* Without a buffer: the count and the text's length (call first to size
 * the buffer). A missing file gives count 0 and 0x8D000007. */
uint32_t zv_dev_get_dump_info(zv_dump_info_t *info);

OSI_EXTERN_C_END

#endif
