/* Bluetooth of the application image: switching the stack on and off, the
 * local name and the repeated-report filter (Vessik_BTBLE_*), classic
 * Bluetooth (Vessik_BT_*) and LE (Vessik_BLE_*), over the open Bluetooth API.
 *
 * Every function returns 0 on success and -1 otherwise (a NULL record gives
 * -1 without reaching the API). Events reach the image's callback on the open
 * API's event thread as a Vessik_Event on the caller's stack, valid during
 * the call only; where param2 points to a payload record, the image owns it
 * (and any buffer it points to) and releases it with free(). */
#ifndef VESSIK_BT_H
#define VESSIK_BT_H

#include <stdint.h>

#include "osi_compiler.h"

/* Declares a request-and-event interface: requests go down as plain calls with an address, a
   connection id or a record, and events come back through the callback given in an init record.
   The receiver picks the event by id and, where there is a payload, casts param2 to the matching
   record. Classic and LE events share one number range without overlap, so a single handler can
   serve both. Enumerated settings sit in uint8_t members, which keeps the record layouts
   independent of the compiler's enum size. */
OSI_EXTERN_C_BEGIN

typedef struct {
    uint32_t id;
    uint32_t param1;
    /* Carries the payload's address as a 32-bit number, so it has to be cast back to a pointer,
       and the interface relies on addresses that fit 32 bits. */
    uint32_t param2;
    uint32_t param3;
} Vessik_Event;

typedef void (*Vessik_BT_Callback)(Vessik_Event *event, void *ctx);

typedef struct {
    Vessik_BT_Callback bt_user_cb;
} Vessik_BtInitStruct;

typedef struct {
    Vessik_BT_Callback ble_user_cb;
} Vessik_BleInitStruct;

/* The image's event numbers. */
enum {
    /* The values are fixed and have gaps, for example between 7 and 14. An image built against
       them compares plain numbers, so existing ones must not be shifted when an event is added. */
    VESSIK_BT_EV_STARTED = 0,
    VESSIK_BT_EV_STOPPED = 1,
    VESSIK_BT_EV_INQUIRY = 6,
    VESSIK_BT_EV_INQUIRY_END = 7,
    VESSIK_BT_EV_SPP_DATA = 14,
    VESSIK_BLE_EV_CONNECTED = 16,
    VESSIK_BLE_EV_DISCONNECTED = 17,
    VESSIK_BLE_EV_CONN_UPDATED = 18,
    VESSIK_BLE_EV_SCAN_REPORT = 19,
    VESSIK_BLE_EV_MTU = 20,
    VESSIK_BLE_EV_SERVER_WRITE = 21,
    VESSIK_BLE_EV_SERVER_READ = 22,
    VESSIK_BLE_EV_NOTIFICATION = 23,
    VESSIK_BLE_EV_INDICATION = 24,
    VESSIK_BLE_EV_SERVICE = 27,
    VESSIK_BLE_EV_ATT_ERROR = 37,
    /* The hands-free event at position n, counted from 0, is 40 + n, so the last of the thirteen
       is 52. New events must stay out of that span. */
    VESSIK_BT_EV_HFP_FIRST = 40, /* 40..52: the hands-free events in order */
    VESSIK_BT_EV_SPP_CONNECT = 61,
    VESSIK_BT_EV_SPP_DISCONNECT = 62,
    VESSIK_BLE_EV_PAIR_COMPLETE = 63,
    VESSIK_BLE_EV_SMP_USER_REQUEST = 64,
};

/* ---- payload records (little-endian, natural 32-bit layout) ---- */

typedef struct {
    uint8_t addr[6];
} Vessik_BtBleAddr;

/* The address, rssi and name fill bytes 0 to 29; two bytes of padding then put device_class at 32
   and status at 36, for a size of 40. */
typedef struct {
    uint8_t addr[6];
    /* Unsigned, so a negative dBm value stored here reads as that value plus 256: -60 shows as 196
       until it is cast to int8_t. */
    uint8_t rssi;
    char device_name[23];
    uint32_t device_class;
    uint8_t status;
} Vessik_BtInquiryInfo;

typedef struct {
    uint8_t state;
    uint8_t addr[6];
} Vessik_BtHfpEventInfo;

/* Has the same layout as Vessik_BtHfpEventInfo, seven single bytes without padding, so only the
   event id tells the two apart. */
typedef struct {
    uint8_t state;
    uint8_t addr[6];
} Vessik_BtSppEventInfo;

/* The data may itself contain zero bytes, so its length is len and not the position of the first
   zero. On a received event, free data before the record, since the record holds the only pointer
   to it. */
typedef struct {
    uint16_t len;
    uint8_t *data; /* len + 1 bytes, the last one zero */
} Vessik_BtSppData;

/* The maximum comes before the minimum, so a positional initializer must follow that order. */
typedef struct {
    uint16_t conn_id;
    uint16_t max_interval;
    uint16_t min_interval;
    uint16_t latency;
    uint16_t timeout;
} Vessik_BleUpdateConnInfos;

/* name_length and data_length tell how much of the two arrays is used; 31 bytes is the most a
   legacy advertising packet carries. */
typedef struct {
    uint8_t name_length;
    uint8_t name[32];
    uint8_t addr_type;
    uint8_t addr[6];
    uint8_t event_type;
    uint8_t data_length;
    uint8_t rssi;
    uint8_t raw_data[31];
} Vessik_BleScanReportInfo;

#define VESSIK_BLE_GATT_DATA_MAX 250
/* The value is held inside the record, so one free() releases everything. With 250 data bytes,
   uuid_s falls at offset 252, uuid_l at 254 and att_handle at 270, for a size of 272; changing the
   maximum moves them all. */
typedef struct {
    uint16_t len;
    uint8_t data[VESSIK_BLE_GATT_DATA_MAX];
    uint16_t uuid_s;
    uint8_t uuid_l[16];
    uint16_t att_handle;
} Vessik_BleGattData;

/* Unlike Vessik_BtSppData, no closing zero is promised here, so read no further than length. */
typedef struct {
    uint16_t length;
    uint8_t *data;
} Vessik_BleGeneralData;

/* In GATT a service's handle range includes its end handle. The same pair fits a Vessik_BleHandle,
   which the characteristic discovery calls take to limit their search. */
typedef struct {
    uint16_t start_handle;
    uint16_t end_handle;
    uint16_t uuid_s;
    uint8_t uuid_l[16];
} Vessik_BleHandleUUIDInfo;

/* 1 to 4 are legacy pairing and 5 to 9 LE Secure Connections; numeric comparison exists only in
   the latter, which is why that group has one more. */
typedef enum {
    VESSIK_BLE_SMP_PAIR_FAIL = 0,
    VESSIK_BLE_SMP_LEGACY_JUST_WORKS = 1,
    VESSIK_BLE_SMP_LEGACY_PASSKEY_OUTPUT = 2,
    VESSIK_BLE_SMP_LEGACY_PASSKEY_INPUT = 3,
    VESSIK_BLE_SMP_LEGACY_OOB = 4,
    VESSIK_BLE_SMP_SECURE_JUST_WORKS = 5,
    VESSIK_BLE_SMP_SECURE_NUMERIC_COMPARISON = 6,
    VESSIK_BLE_SMP_SECURE_PASSKEY_OUTPUT = 7,
    VESSIK_BLE_SMP_SECURE_PASSKEY_INPUT = 8,
    VESSIK_BLE_SMP_SECURE_OOB = 9,
} Vessik_BleSmpPairMode;

typedef struct {
    uint32_t cid;
    uint8_t pair_mode; /* Vessik_BleSmpPairMode */
    /* A Bluetooth passkey has six decimal digits, so leading zeros must be restored for display:
       4321 is shown as 004321. */
    uint32_t pin;
} Vessik_BleSmpUserInfo;

/* ---- enumerations ---- */

typedef enum { VESSIK_BLE_ADDR_PUBLIC = 0, VESSIK_BLE_ADDR_RANDOM = 1 } Vessik_BleAddressType;
/* The long form is 0, so a zero-filled Vessik_BleGattUuid means a 128-bit UUID; a 16-bit one needs
   the type set explicitly. */
typedef enum { VESSIK_BLE_UUID_LONG = 0, VESSIK_BLE_UUID_SHORT = 1 } Vessik_BleGattUuidState;
typedef enum { VESSIK_BLE_NOTIFICATION = 0, VESSIK_BLE_INDICATION = 1 } Vessik_BleGattNotInd;
typedef enum {
    VESSIK_BLE_SMP_NOT_PAIRING = 0,
    VESSIK_BLE_SMP_PAIRING = 1,
    VESSIK_BLE_SMP_PAIRED = 2,
} Vessik_BleSmpPairState;
/* Cancelling is 0, so a zero-filled Vessik_BleSmpUserConfirm refuses the pairing. */
typedef enum {
    VESSIK_BLE_SMP_PAIR_CANCELLED = 0,
    VESSIK_BLE_SMP_CONFIRM_WITHOUT_PIN = 1,
    VESSIK_BLE_SMP_CONFIRM_WITH_PIN = 2,
} Vessik_BleSmpPairOperate;
typedef enum {
    VESSIK_BLE_SMP_DISPLAY_ONLY = 0,
    VESSIK_BLE_SMP_DISPLAY_YES_NO = 1,
    VESSIK_BLE_SMP_KEYBOARD_ONLY = 2,
    VESSIK_BLE_SMP_NO_INPUT_NO_OUTPUT = 3,
    VESSIK_BLE_SMP_KEYBOARD_DISPLAY = 4,
} Vessik_BleSmpIoCapability;
/* The values combine as bits: inquiry (1) lets the device be found, page (2) lets it be connected
   to, and 3 is both. */
typedef enum {
    VESSIK_BT_VISIBLE_NONE = 0,
    VESSIK_BT_VISIBLE_INQUIRY = 1,
    VESSIK_BT_VISIBLE_PAGE = 2,
    VESSIK_BT_VISIBLE_PAGE_INQUIRY = 3,
} Vessik_BtVisibleMode;
typedef enum { VESSIK_BTBLE_STOPPED = 0, VESSIK_BTBLE_STARTED = 1 } Vessik_BtBle_Status;
typedef enum { VESSIK_BTBLE_NAME_UTF8 = 0, VESSIK_BTBLE_NAME_GBK = 1 } Vessik_BtBleNameCodeType;
typedef enum { VESSIK_BLE_SYS_SERVICE_DELETE = 0, VESSIK_BLE_SYS_SERVICE_KEEP = 1 } Vessik_BleSysServiceMode;
typedef enum { VESSIK_BLE_SCAN_PASSIVE = 0, VESSIK_BLE_SCAN_ACTIVE = 1 } Vessik_BleScanMode;
typedef enum {
    VESSIK_BLE_ADV_INV = 0,
    VESSIK_BLE_ADV_HDCDA = 1,
    VESSIK_BLE_ADV_SCAN_IND = 2,
    VESSIK_BLE_ADV_NONCONN_IND = 3,
    VESSIK_BLE_ADV_LDCDA = 4,
} Vessik_BleAdvTypeInfo;
/* Works as two bits, 1 for scan requests and 2 for connection requests, so 3 applies the white
   list to both. */
typedef enum {
    VESSIK_BLE_ADV_FILTER_ANY = 0,
    VESSIK_BLE_ADV_FILTER_SCAN_WHITE = 1,
    VESSIK_BLE_ADV_FILTER_CONN_WHITE = 2,
    VESSIK_BLE_ADV_FILTER_BOTH_WHITE = 3,
} Vessik_BleAdvFliterInfo;

/* ---- records handed to the API field by field ---- */

typedef struct {
    uint32_t max_adv;
    uint32_t min_adv;
    uint8_t adv_type;
    uint8_t own_addr_type;
    uint8_t channel_map;
    uint8_t filter;
    uint8_t discov_mode;
    uint8_t no_br_edr;
    uint8_t enable_adv;
} Vessik_BleAdvParam;

typedef struct {
    uint8_t date_len;
    uint8_t data[31];
} Vessik_BleAdvSetData;

/* In LE scanning the window is the listening part of an interval, so window must not exceed
   interval; equal values mean continuous listening. */
typedef struct {
    uint8_t scan_mode;
    uint32_t interval;
    uint32_t window;
    uint8_t filter;
    uint8_t own_addr_type;
} Vessik_BleScanParam;

typedef struct {
    uint8_t uuid_l[16];
    uint16_t major;
    uint16_t minor;
} Vessik_BleIbeaconCfg;

/* uuid_type says which of the two UUID members counts. For the Battery Service, set it to
   VESSIK_BLE_UUID_SHORT and uuid_s to 0x180F. */
typedef struct {
    uint8_t uuid_type; /* Vessik_BleGattUuidState */
    uint8_t uuid_l[16];
    uint16_t uuid_s;
} Vessik_BleGattUuid;

typedef struct {
    uint16_t start_handle;
    uint16_t end_handle;
} Vessik_BleHandle;

/* offset and islong serve values too long for one packet: with the default ATT MTU of 23, a plain
   write carries 20 bytes. */
typedef struct {
    Vessik_BleGeneralData chara;
    uint16_t offset;
    uint8_t islong;
} Vessik_BleCharaData;

typedef struct {
    uint8_t io_cap;
    uint8_t auth_req;
    uint32_t passkey;
    uint32_t timeout;
} Vessik_BleSmpCfg;

typedef struct {
    uint8_t pair_op; /* Vessik_BleSmpPairOperate */
    uint32_t pin;
} Vessik_BleSmpUserConfirm;

/* The irk is the identity resolving key, with which a changing private address can be matched to
   this paired device. */
typedef struct {
    uint8_t addr[6];
    uint8_t irk[16];
} Vessik_BleSmpDevInfo;

typedef struct {
    /* 22 bytes and a terminator fit. In UTF-8 that is seven Chinese characters of three bytes, in
       GBK eleven of two, so code_type affects how long a name can be. */
    char name[23];
    uint8_t code_type; /* Vessik_BtBleNameCodeType */
} Vessik_BtBleLocalName;

/* ---- switching, name and the repeated-report filter ---- */

int Vessik_BTBLE_Start(void);
int Vessik_BTBLE_Stop(void);
int Vessik_BTBLE_GetStatus(uint8_t *status);
int Vessik_BTBLE_SetLocalName(Vessik_BtBleLocalName *name);
int Vessik_BTBLE_GetLocalName(Vessik_BtBleLocalName *name);
/* act 1: repeated reports of one device are filtered. */
int Vessik_BTBLE_SetScanReportFilter(uint8_t act);
int Vessik_BTBLE_GetScanReportFilter(uint8_t *act);

/* ---- classic ---- */

int Vessik_BT_Init(Vessik_BtInitStruct *init);
int Vessik_BT_Release(void);
int Vessik_BT_SetVisibleMode(uint8_t mode);
int Vessik_BT_GetVisibleMode(uint8_t *mode);
int Vessik_BT_GetLocalAddr(Vessik_BtBleAddr *addr);
int Vessik_BT_StartInquiry(uint8_t service_type);
int Vessik_BT_CancelInquiry(void);
int Vessik_BT_StartBond(Vessik_BtBleAddr *addr);
int Vessik_BT_CancelBond(Vessik_BtBleAddr *addr);
int Vessik_BT_RemoveBondDev(Vessik_BtBleAddr *addr);
int Vessik_BT_RemoveAllBondDev(void);
int Vessik_BT_Reconnect(void);
int Vessik_BT_Reconnect_Set(uint8_t max_times, uint32_t period);
int Vessik_BT_SPP_Init(void);
int Vessik_BT_SPP_Release(void);
int Vessik_BT_SPP_Connect(Vessik_BtBleAddr *addr);
int Vessik_BT_SPP_Disconnect(void);
/* Takes the same record type that carries received data, but here the caller supplies it. */
int Vessik_BT_SPP_Send(Vessik_BtSppData *data);

/* Hands-free unit: the gateway (a phone) is named by its address. */
int Vessik_BT_HFP_Init(void);
int Vessik_BT_HFP_Release(void);
int Vessik_BT_HFP_Connect(Vessik_BtBleAddr *addr);
int Vessik_BT_HFP_Disconnect(Vessik_BtBleAddr *addr);
int Vessik_BT_HFP_SetVolume(Vessik_BtBleAddr *addr, uint8_t vol);
int Vessik_BT_HFP_RejectAfterAnswerCall(Vessik_BtBleAddr *addr);
int Vessik_BT_HFP_AnswerCall(Vessik_BtBleAddr *addr);
int Vessik_BT_HFP_RejectCall(Vessik_BtBleAddr *addr);
int Vessik_BT_HFP_dial(Vessik_BtBleAddr *addr, char *number);
int Vessik_BT_HFP_Redial(Vessik_BtBleAddr *addr);
int Vessik_BT_HFP_EnableVR(Vessik_BtBleAddr *addr);
int Vessik_BT_HFP_DisableVR(Vessik_BtBleAddr *addr);
int Vessik_BT_HFP_CtrlThreeWayCall(Vessik_BtBleAddr *addr, uint8_t cmd);

/* A2DP sink and AVRCP controller. The two connection-status reads always
 * answer 0. */
int Vessik_BT_A2DP_AVRCP_Init(void);
int Vessik_BT_A2DP_AVRCP_Release(void);
int Vessik_BT_A2DP_Disconnect(Vessik_BtBleAddr *addr);
int Vessik_BT_A2DP_GetAddr(Vessik_BtBleAddr *addr);
int Vessik_BT_A2DP_GetConnectStatus(uint8_t *status);
int Vessik_BT_AVRCP_Start(void);
int Vessik_BT_AVRCP_Pause(void);
int Vessik_BT_AVRCP_Prev(void);
int Vessik_BT_AVRCP_Next(void);
int Vessik_BT_AVRCP_SetVol(uint32_t vol);
int Vessik_BT_AVRCP_GetVol(uint32_t *vol);
int Vessik_BT_AVRCP_GetPlayStatus(uint8_t *status);
int Vessik_BT_AVRCP_GetConnectStatus(uint8_t *status);

/* ---- LE ---- */

int Vessik_BLE_GattServerInit(Vessik_BleInitStruct *init);
int Vessik_BLE_GattClientInit(Vessik_BleInitStruct *init);
int Vessik_BLE_GattServerRelease(void);
int Vessik_BLE_GattClientRelease(void);
int Vessik_BLE_GetPublic_addr(Vessik_BtBleAddr *addr);
int Vessik_BLE_GetRandom_addr(Vessik_BtBleAddr *addr);
int Vessik_BLE_AdvSetParam(Vessik_BleAdvParam *param);
int Vessik_BLE_AdvSetData(Vessik_BleAdvSetData *data);
int Vessik_BLE_AdvSetScanRspData(Vessik_BleAdvSetData *data);
int Vessik_BLE_AdvStart(void);
int Vessik_BLE_AdvStop(void);
int Vessik_BLE_SetIbeaconData(Vessik_BleIbeaconCfg *cfg);
int Vessik_BLE_WriteIbeaconCfg(Vessik_BleIbeaconCfg *cfg);
int Vessik_BLE_ReadIbeaconCfg(Vessik_BleIbeaconCfg *cfg);
/* The ids are passed in rather than returned, so the caller chooses them and repeats the same
   server_id and chara_id to attach characteristics, values and descriptors to this service. */
int Vessik_BLE_GattAddService(uint16_t server_id, Vessik_BleGattUuid *uuid, uint8_t primary);
int Vessik_BLE_GattAddChara(uint16_t server_id, uint16_t chara_id, uint8_t char_prop, Vessik_BleGattUuid *uuid);
int Vessik_BLE_GattAddCharaValue(uint16_t server_id, uint16_t chara_id, uint16_t permission,
                                 Vessik_BleGattUuid *uuid, uint16_t value_len, uint8_t *value);
int Vessik_BLE_GattAddCharaDesc(uint16_t server_id, uint16_t chara_id, uint16_t permission,
                                Vessik_BleGattUuid *uuid, uint16_t value_len, uint8_t *value);
int Vessik_BLE_GattChangeCharaValue(uint16_t server_id, uint16_t chara_id, uint16_t value_len, uint8_t *value);
int Vessik_BLE_GattAddOrClearServiceComplete(uint8_t type, uint8_t mode);
/* type is a Vessik_BleGattNotInd: the peer confirms an indication but not a notification. At the
   default MTU of 23, either carries at most 20 bytes of value. */
int Vessik_BLE_SendData(uint16_t conn_id, uint16_t att_handle, uint8_t type, uint16_t length, uint8_t *value);
int Vessik_BLE_ExchangeMtu(uint16_t conn_id, uint16_t mtu);
/* The record is passed by value, so there is no NULL case and later changes to the caller's copy
   have no effect; the matching read takes a pointer. */
int Vessik_BLE_SmpSetConfig(Vessik_BleSmpCfg cfg);
int Vessik_BLE_SmpGetConfig(Vessik_BleSmpCfg *cfg);
int Vessik_BLE_SmpStartPair(uint16_t conn_id);
int Vessik_BLE_SmpUserConfirm(Vessik_BleSmpUserConfirm confirm, uint16_t conn_id);
int Vessik_BLE_SmpGetPairedDevInfo(uint8_t paired_num, uint8_t *real_paired_num, Vessik_BleSmpDevInfo *dev_list);
int Vessik_BLE_SmpRemovePairedDev(Vessik_BtBleAddr *addr);
int Vessik_BLE_SmpCleanPairedDev(void);
int Vessik_BLE_ScanSetParam(Vessik_BleScanParam *param);
int Vessik_BLE_ScanStart(void);
int Vessik_BLE_ScanStop(void);
/* The address type matters as much as the bytes, because the same six bytes as a public and as a
   random address name different devices. */
int Vessik_BLE_ConnectAddr(uint8_t addr_type, Vessik_BtBleAddr *addr);
int Vessik_BLE_CancelConnect(Vessik_BtBleAddr *addr);
/* An established link is named by its connection id, while a pending attempt is cancelled by
   address. */
int Vessik_BLE_Disconnect(uint16_t conn_id);
int Vessik_BLE_GetConnectionStatus(Vessik_BtBleAddr *addr, uint8_t *status);
/* There is no output argument, so 0 says only that the request was taken; what is found comes
   through the callback. */
int Vessik_BLE_GattDiscoverAllService(uint16_t conn_id);
int Vessik_BLE_GattDiscoverByUuid(uint16_t conn_id, Vessik_BleGattUuid *uuid);
int Vessik_BLE_GattDiscoverAllIncludes(uint16_t conn_id, Vessik_BleHandle *range);
int Vessik_BLE_GattDiscoverAllChara(uint16_t conn_id, Vessik_BleHandle *range);
int Vessik_BLE_GattDiscoverAllCharaDesc(uint16_t conn_id, Vessik_BleHandle *range);
int Vessik_BLE_GattReadCharaByUuid(uint16_t conn_id, Vessik_BleHandle *range, Vessik_BleGattUuid *uuid);
int Vessik_BLE_GattReadCharaByHandle(uint16_t conn_id, uint16_t handle, uint16_t offset, uint8_t islong);
int Vessik_BLE_GattReadMultiChara(uint16_t conn_id, uint8_t *handles, uint16_t length);
int Vessik_BLE_GattReadCharaDesc(uint16_t conn_id, uint16_t handle, uint8_t islong);
int Vessik_BLE_GattWriteCharaDesc(uint16_t conn_id, uint16_t handle, Vessik_BleGeneralData *data);
int Vessik_BLE_GattWriteChara(uint16_t conn_id, uint16_t handle, Vessik_BleCharaData *data);
/* The peer sends no answer to this kind of write, so 0 does not show that the value was accepted
   there. It also takes no offset, unlike Vessik_BLE_GattWriteChara. */
int Vessik_BLE_GattWriteCharaNoRsp(uint16_t conn_id, uint16_t handle, Vessik_BleGeneralData *data);

OSI_EXTERN_C_END

#endif
