/* The SMS family of the open API: result codes, event ids and the records
 * handed to the SMS callback. The PDU codec is in zv_sms_pdu.h. */
#ifndef ZV_SMS_H
#define ZV_SMS_H

#include <stdbool.h>
#include <stdint.h>

#include "cfw_records_sms.h"
#include "zv_common.h"

OSI_EXTERN_C_BEGIN

typedef enum {
    ZV_SMS_SUCCESS = 0,
    ZV_SMS_ERROR = 0x89000001,
    ZV_SMS_NOT_INIT_ERR = 0x89000002,
    ZV_SMS_PARA_ERR = 0x89000003,
    ZV_SMS_NO_MEMORY_ERR = 0x89000004,
    ZV_SMS_SEM_CREATE_ERR = 0x89000005,
    ZV_SMS_SEM_TIMEOUT_ERR = 0x89000006,
    ZV_SMS_NO_MSG_ERR = 0x89000007,
} zv_sms_errcode_e;

/* Events of the SMS callback. */
#define ZV_SMS_INIT_OK_IND 0x89000001
#define ZV_SMS_NEW_MSG_IND 0x89000002
#define ZV_SMS_MEM_FULL_IND 0x89000006
#define ZV_SMS_REPORT_IND 0x89000007

/* A service-centre time stamp: two-digit year, zone in quarter hours. */
typedef struct {
    uint16_t uYear;
    uint8_t uMonth;
    uint8_t uDay;
    uint8_t uHour;
    uint8_t uMinute;
    uint8_t uSecond;
    int8_t iZone;
} zv_sms_time_stamp_s;

/* A new stored message: its index and store. */
typedef struct {
    uint16_t index;
    uint8_t mem;
} zv_sms_new_s;

/* A status report: recipient (text, its length in digits rounded up to an
 * even count, type of address), first octet, message reference, status,
 * service-centre time and discharge time. */
typedef struct {
    char ra[21];
    uint8_t ra_size;
    uint8_t tora;
    uint8_t fo;
    uint8_t mr;
    uint8_t st;
    zv_sms_time_stamp_s scts;
    zv_sms_time_stamp_s dt;
} zv_sms_report_s;


/* Result of one request and the stores. */
typedef enum {
    ZV_SMS_FORMAT_PDU = 0,
    ZV_SMS_FORMAT_TEXT = 1,
} zv_sms_format_e;

typedef enum {
    ZV_SMS_STOR_ME = 1,
    ZV_SMS_STOR_SM = 2,
} zv_sms_stor_e;

typedef enum {
    ZV_SMS_STATUS_UNREAD = 0,
    ZV_SMS_STATUS_READ = 1,
    ZV_SMS_STATUS_UNSENT = 2,
    ZV_SMS_STATUS_SENT = 3,
    ZV_SMS_STATUS_ALL = 4,
} zv_sms_status_e;

typedef enum {
    ZV_SMS_DELETE_BY_INDEX = 0,
    ZV_SMS_DELETE_READ = 1,
    ZV_SMS_DELETE_READ_SENT = 2,
    ZV_SMS_DELETE_READ_SENT_UNSENT = 3,
    ZV_SMS_DELETE_ALL = 4,
} ZV_SMS_DELETE_MODE;

/* Alphabet of zv_sms_send_pdu_msg. */
#define ZV_SMS_TEXT_GSM 0
#define ZV_SMS_TEXT_UCS2 1

/* One stored message as read: index is 0-based in the store; oa the sender
 * (UCS-2 hex when the AT character set is UCS-2); uid the concatenation
 * reference (0xFFFF when not concatenated, msg_seg and msg_total 1 then);
 * dataLen the user-data octets without the header; data the text, or the
 * PDU as hex text in PDU format. */
typedef struct {
    uint8_t index;
    char oa[85];
    uint8_t tooa;
    zv_sms_time_stamp_s scts;
    zv_sms_status_e status;
    uint8_t fo;
    uint8_t dcs;
    uint16_t uid;
    uint8_t msg_seg;
    uint8_t msg_total;
    uint16_t dataLen;
    char data[353];
} zv_sms_recv_s;

/* Used, total and unread slots of the SIM and module stores, and the store
 * new messages go to. */
typedef struct {
    uint16_t sm_used, sm_total, sm_unread;
    uint16_t me_used, me_total, me_unread;
    uint8_t new_sms_storage;
} zv_sms_stor_info_s;

/* The three preferred stores (read and delete, write and send, receive). */
typedef struct {
    uint8_t mem1, mem2, mem3;
} zv_sms_mem_info_s;

typedef void (*zv_sms_event_handler_t)(uint8_t nSim, uint32_t event_id, void *data);

uint32_t zv_sms_send_pdu(uint8_t nSim, const char *pdu);
uint32_t zv_sms_send_pdu_msg(uint8_t nSim, const char *phone_num, const char *data, uint8_t type);
uint32_t zv_sms_read_msg_ex(uint8_t nSim, uint8_t index, zv_sms_format_e format, zv_sms_recv_s *msg);
uint32_t zv_sms_read_msg(uint8_t nSim, uint8_t index, char *buf, uint16_t buf_len, zv_sms_format_e format);
uint32_t zv_sms_delete_msg_ex(uint8_t nSim, uint8_t index, ZV_SMS_DELETE_MODE del_mode);
uint32_t zv_sms_delete_msg(uint8_t nSim, uint8_t index);
uint32_t zv_sms_get_center_address(uint8_t nSim, char *address, uint16_t len);
uint32_t zv_sms_set_center_address(uint8_t nSim, const char *address);
uint32_t zv_sms_get_storage_info(uint8_t nSim, zv_sms_stor_info_s *stor_info);
uint32_t zv_sms_set_storage(uint8_t nSim, uint8_t mem1, uint8_t mem2, uint8_t mem3);
uint32_t zv_sms_get_storage(uint8_t nSim, zv_sms_mem_info_s *mem_info);
uint32_t zv_sms_callback_register(zv_sms_event_handler_t cb);
/* Header fields of a PDU (type 0 hex text, 1 bytes) into msg. */
uint32_t zv_sms_parse_pdu(const void *pdu, uint16_t pduLen, uint8_t type, zv_sms_recv_s *msg);

/* ---- for the SMS and call indications of the AT side ---- */

/* The application's callback (NULL while none is registered). */
extern zv_sms_event_handler_t zv_sms_callback;
/* Whether the module store is to be erased (bit 15 of its size file),
 * clearing that request. */
bool zv_sms_get_me_erase_flag(void);
/* Loads the module-store size; ZV_SMS_ERROR (size stays 200) without its
 * file. */
uint32_t zorv_sms_init(void);
/* After a PSM-restore boot: marks SMS ready, as its initialisation does not
 * run then. */
void zorv_sms_cfw_init(void);
/* Marks SMS ready (or not) for a SIM: its initialisation finished. */
void zorv_sms_set_ready(uint8_t nSim, bool ready);

/* Trusted numbers: true when `phone_num` may reach the module (is_call
 * true for calls, false for messages). */
bool zorv_trust_num_check(uint8_t nSim, const char *phone_num, bool is_call);

/* Reassembly of concatenated messages given by direct indication. */
typedef struct {
    uint8_t mode;     /* 0 parts are not reassembled; 1 reassembled, a timed-out message output as it stands */
    uint32_t timeout; /* ms a reference waits for its next part */
} concat_sms_ctx;
extern concat_sms_ctx g_ConcatSmsCtx;

/* One part: the indication's header and text (heap texts, owned by the
 * reassembly once given to zorv_concat_sms_update). */
typedef struct {
    char *head;
    char *data;
    uint16_t uid;
    uint8_t msg_seq;
    uint8_t msg_total;
} zorv_concat_sms_t;

void zorv_get_concat_sms_cfg(concat_sms_ctx *cfg);
/* Fills reference, sequence and total from `info` (NULL: not
 * concatenated); true for a part of a concatenated message. */
bool zorv_is_concat_sms(const CFW_EMS_INFO *info, zorv_concat_sms_t *part);
/* Takes the part (its texts become the reassembly's, freed on every path);
 * a complete message is output and its entry freed. */
void zorv_concat_sms_update(zorv_concat_sms_t *part);
/* What the reassembly holds: references waiting, parts, and bytes of heap
 * (records and texts). */
void zorv_concat_sms_held(uint32_t *entries, uint32_t *parts, uint32_t *bytes);
/* At most this many references wait at once (a new one drops the one that
 * waited longest); a reference holds at most its total of parts. */
#define ZORV_CONCAT_SMS_REFS_MAX 16
/* At most this many parts wait in all: a part beyond makes room by dropping
 * the references that waited longest (a reference that alone holds them
 * all takes no more). */
#define ZORV_CONCAT_SMS_PARTS_MAX 128
/* The longest text of one part kept (a PDU's hex text with its centre). */
#define ZORV_CONCAT_SMS_PART_TEXT_MAX 360
/* The longest header kept. */
#define ZORV_CONCAT_SMS_HEAD_MAX 200

OSI_EXTERN_C_END

#endif
