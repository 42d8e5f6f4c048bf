/* Short messages of the application image. The new-message callback runs on
 * the open API's SMS thread. */
#ifndef VESSIK_SMS_H
#define VESSIK_SMS_H

#include <stdint.h>

#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

typedef struct {
    uint8_t code; /* 0 GSM alphabet, 1 UCS-2 */
    const char *phone_num;
    const char *msg;
} Vessik_SMSSendMsgInfoStruct;

typedef struct {
    char phone_num[32];
    char *msg_buf;
    uint32_t buf_len; /* in: the buffer's size; out: the body's length */
} Vessik_SMSRecvMsgInfoStruct;

typedef struct {
    char number[32];
    char body[280];
    char time[32];
    uint32_t body_len;
} Vessik_SMSStatusInfo;

typedef struct {
    char mem[5];
    uint16_t current_nums;
    uint16_t max_nums;
} Vessik_SMSMemInfoStruct;
typedef struct {
    Vessik_SMSMemInfoStruct mem1, mem2, mem3;
} Vessik_SMSMemGetInfoStruct;
typedef struct {
    char mem1[5], mem2[5], mem3[5];
} Vessik_SMSMemSetInfoStruct;

/* A new message: its index in the store, as the read and delete functions
 * take it (from 0), and the store ("SM" or "ME"). */
typedef struct {
    uint8_t index;
    char mem[5];
} Vessik_SMSNewMsgInfoStruct;

/* (SIM, 1 new message, where it is stored). */
typedef void (*Vessik_SMSCallback)(uint8_t sim, uint32_t event, Vessik_SMSNewMsgInfoStruct *info);
typedef struct {
    Vessik_SMSCallback user_cb;
} Vessik_SMSInitStruct;

int Vessik_SMS_Init(Vessik_SMSInitStruct *init);
int Vessik_SMS_SendTextMsg(uint8_t sim, Vessik_SMSSendMsgInfoStruct *msg);
int Vessik_SMS_SendPDUMsg(uint8_t sim, Vessik_SMSSendMsgInfoStruct *msg);
int Vessik_SMS_DecodePdu(Vessik_SMSStatusInfo *status, const char *pdu);
int Vessik_SMS_ReadTextMsg(uint8_t sim, uint8_t index, Vessik_SMSRecvMsgInfoStruct *msg);
int Vessik_SMS_ReadPDUMsg(uint8_t sim, uint8_t index, Vessik_SMSRecvMsgInfoStruct *msg);
int Vessik_SMS_DeleteMsg(uint8_t sim, uint8_t index);
int Vessik_SMS_DeleteMsg_Ex(uint8_t sim, uint8_t index, uint8_t mode);
int Vessik_SMS_GetCenterAddress(uint8_t sim, char *buffer, uint32_t len);
int Vessik_SMS_SetCenterAddress(uint8_t sim, const char *address);
int Vessik_SMS_GetSavingLocation(uint8_t sim, Vessik_SMSMemGetInfoStruct *info);
int Vessik_SMS_SetSavingLocation(uint8_t sim, Vessik_SMSMemSetInfoStruct *info);
/* The TPDU length of a hexadecimal PDU; -1 for a malformed one. */
int Vessik_SMS_GetPDUMsgLength(const char *pdu);
int Vessik_SMS_GetMsgIndex(uint8_t sim);
int Vessik_SMS_SetMsgMode(uint8_t mode);
int Vessik_SMS_SetCodeMode(uint8_t mode);
int Vessik_SMS_SetReceiveDealMode(uint8_t mode);

OSI_EXTERN_C_END

#endif
