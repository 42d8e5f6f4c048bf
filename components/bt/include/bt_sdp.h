/* SDP: the local service-record database, the encoder of its data elements
 * and the server (module 7) that answers a peer's Service Search, Service
 * Attribute and Service Search Attribute requests over L2CAP PSM 0x0001.
 * SDP fields are big-endian. Every length, count and offset in a request
 * is checked against the bytes that arrived. */
#ifndef BT_SDP_H
#define BT_SDP_H

#include "bt_l2cap.h"

OSI_EXTERN_C_BEGIN

#define SDP_UINT 1
#define SDP_INT 2
#define SDP_UUID 3
#define SDP_TEXT 4
#define SDP_BOOLEAN 5
#define SDP_SEQUENCE 6
#define SDP_UNION 7
#define SDP_URL 8

/* Placeholders in a value replaced when the record is served. */
#define SDP_PLACEHOLDER_HANDLE 0xEEEEEEE1u
#define SDP_PLACEHOLDER_HANDLE_LOW 0xEEEEEEE0u
#define SDP_PLACEHOLDER_REPLACE 0xFFFFFFF0u /* + entry 0..7 of sdp_replace_data */

#define SDP_NoError 0
#define SDP_UnSupported 1
#define SDP_InvalidHandle 2
#define SDP_InvalidSyntax 3
#define SDP_InvalidSize 4
#define SDP_InvalidContinuation 5
#define SDP_InsufficientResources 6

typedef struct {
    UINT16 size; /* size index 0..7 */
    UINT16 type;
    UINT16 data_length;
    uintptr_t data; /* a value, or a pointer to bytes or to child elements */
} t_SDP_dataElement;

typedef struct {
    UINT16 id;
    t_SDP_dataElement value;
} t_SDP_attribute;

typedef struct t_SDP_serviceRecord {
    UINT8 num;
    UINT32 handle;
    const t_SDP_attribute *attribute;
    struct t_SDP_serviceRecord *next;
} t_SDP_serviceRecord;

extern UINT32 sdp_replace_data[8];

UINT32 bthost_sdp_add_service(t_SDP_serviceRecord *record);
int bt_sdp_insert_service(t_SDP_serviceRecord *record);
int bt_sdp_remove_service(UINT32 handle);
int bt_sdp_query(const t_SDP_serviceRecord *record, UINT16 attribute_id, const t_SDP_dataElement **element);
int bt_sdp_valid_record(UINT32 handle, const t_SDP_serviceRecord **record);
/* The handles of the records holding every UUID of the pattern, in a new
 * array the caller frees. */
int bt_sdp_service_search(const UINT32 *pattern, UINT8 n, UINT16 *count, UINT32 **handles);
/* The number of records in the database. */
UINT16 bt_sdp_record_count(void);

UINT16 bt_sdp_read16(const UINT8 *p);
UINT32 bt_sdp_read32(const UINT8 *p);
void bt_sdp_write16(UINT8 *p, UINT16 v);
void bt_sdp_write32(UINT8 *p, UINT32 v);
void bt_sdp_copy(UINT8 *buffer, UINT32 value, UINT8 size);

void bt_sdp_srv_layer_ctrl(UINT8 flags);
void bt_sdp_srv_module_msg_dispatch(module_message_t *msg);

/* One request PDU from the peer on channel `cid` whose outgoing MTU is
 * `mtu`: the response PDU is written to `out` (room for `mtu` bytes) and
 * its length returned (0: nothing to send). */
UINT16 bt_sdp_answer_request(const UINT8 *pdu, UINT16 len, UINT16 mtu, UINT8 *out);

/* ---- the SDP client (module 6) ---- */

typedef struct {
    UINT16 numItems;
    UINT32 *patternUUIDs;
} t_SDP_SearchPattern;

typedef struct {
    UINT16 numItems;
    UINT8 *aid_range; /* per ID: 1 = a 32-bit range, else a single 16-bit ID; may be null */
    UINT32 *attributeIDs;
} t_SDP_AttributeIDs;

typedef struct {
    UINT16 maxItems;
    UINT16 maxDuration; /* seconds */
    UINT16 maxBytes;
} t_SDP_StopRule;

typedef struct st_t_SDP_Element {
    UINT8 deviceAddress[6];
    char *deviceName; /* 41 bytes, not filled */
    UINT16 numMatchingRecords;
    UINT16 dataLen;
    UINT8 *pData; /* the AttributeLists bytes of all responses */
    struct st_t_SDP_Element *pNext;
} t_SDP_Element;

typedef struct {
    UINT8 status; /* 0, an L2CAP connect result or an SDP error code */
    UINT8 resultType;
    UINT16 numElements;
    t_SDP_Element *element;
} t_SDP_Results;

#define SDP_MAX_PARSED_SERVICES 30

typedef struct {
    UINT32 chn_num;
    UINT32 SC_uuid;
    UINT32 PDL_uuid;
    UINT16 PSM;
    UINT16 feature;
    UINT16 profile_ver;
} t_SDP_service_Results;

typedef struct {
    UINT32 total_searched;
    t_SDP_service_Results service[SDP_MAX_PARSED_SERVICES];
} t_SDP_service_Parse_Results;

/* Starts a discovery task; its t_SDP_Results arrives as message 1538 from
 * module 6 to `module_id`, which frees it with sdp_free_results. */
int sdp_service_browse(const UINT8 *address, const t_SDP_SearchPattern *pattern, const t_SDP_AttributeIDs *attributes,
                       const t_SDP_StopRule *rule, UINT8 module_id);
int sdp_service_result_parse(const t_SDP_Results *results, t_SDP_service_Parse_Results *parsed);
void sdp_free_results(t_SDP_Results *results);
void bt_sdp_cli_layer_ctrl(UINT8 flags);
void bt_sdp_cli_module_msg_dispatch(module_message_t *msg);

/* ---- the stack's SDP interface ---- */

typedef enum {
    BT_PRO_BDNAME = 1,
    BT_PRO_BDADDR = 2,
    BT_PRO_UUIDS = 3,
    BT_PRO_CLASSIC_PACKAGES = 4,
    BT_PRO_BLE_PACKAGES = 5,
    BT_PRO_INQUIRY_SCAN_ACTIVITY = 6,
    BT_PRO_PAGE_SCAN_ACTIVITY = 7,
    BT_PRO_BLE_PHY = 8,
    BT_PRO_REMOTE_VERSION = 9,
    BT_PRO_STACK_SMP_CONFIG = 10,
    BT_PRO_BT_STORAGE = 11,
} bt_pro_type_t;

typedef struct {
    bt_pro_type_t type;
    void *val;
    int len;
} bt_property_t;

/* The services found on a peer (BT_PRO_UUIDS), one list entry per service;
 * the lists live until the callback returns. */
typedef struct {
    UINT8 device_type; /* 1 BR/EDR */
    UINT8 *raw_data;
    UINT16 raw_data_len;
    UINT16 list_count;
    UINT32 *service_class_list;
    UINT32 *profile_uuid_list;
    UINT16 *feature_list;
    UINT16 *profile_ver_list;
} bt_service_record;

typedef struct {
    /* p_conn: the classic record of the peer (NULL when it has none). */
    void (*srv_discover_cb)(void *p_conn, bt_property_t *property);
    void (*sdp_err_cb)(void *p_conn, int error); /* stored, not called */
} bt_sdp_cb_t;

typedef struct {
    int (*init)(const bt_sdp_cb_t *callbacks);
    /* Browses the peer of p_conn (a bt_conn_t) for one service class. */
    int (*get_srv_by_uuid)(void *p_conn, UINT32 uuid);
    /* Browses the peer of p_conn for every L2CAP-based service. */
    int (*get_srv_list)(void *p_conn);
} bt_sdp_if_t;

const bt_sdp_if_t *btsdp_get_interface(void);
int bt_sdp_init_if(const bt_sdp_cb_t *callbacks);
int bt_sdp_get_srv_by_uuid_if(void *p_conn, UINT32 uuid);
int bt_sdp_get_srv_list_if(void *p_conn);
/* The interface's result handler (message 1538 to module 6). */
void bt_adp_sdp_search_callback(t_SDP_Results *results);

OSI_EXTERN_C_END

#endif
