/* Supplementary-service control strings in the MMI form of 3GPP TS 22.030
 * dialled with ATD: recognised, parsed and sent to the modem without waiting
 * for the network's answer. Also +CACM and the USSD indication. Parsing runs
 * on "ZV_ATC" inside ATD; answers and indications on "ZUTIHandle". */
#ifndef ATS_SS_H
#define ATS_SS_H

#include <stdbool.h>
#include <stdint.h>

#include "cfw_records_cc.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

struct zv_at_cmd;

typedef enum {
    SSMMI_STAR = 0,
    SSMMI_HASH = 1,
    SSMMI_STARHASH = 2,
    SSMMI_STARSTAR = 3,
    SSMMI_HASHHASH = 4,
    SSMMI_USS = 5,
} SSOpType;

typedef enum {
    SS_OP_REGISTERSS = 10,
    SS_OP_ERASESS = 11,
    SS_OP_ACTIVATESS = 12,
    SS_OP_DEACTIVATESS = 13,
    SS_OP_INTERROGATESS = 14,
} l4_op_code_enum;

/* Field 0 the service code, 1..4 the supplementary information SIA, SIB,
 * SIC and a fourth. */
typedef struct {
    uint8_t type; /* SSOpType */
    uint8_t parmStart[5];
    uint8_t parmLen[5];
} SSParsedParameters;

typedef struct {
    char input[183];
    uint8_t dcs;
    uint8_t length;
    char ip_string[11];
    bool IsEmergencyNo;
} at_ss_parsing_string_req_struct;

/* SS codes (3GPP TS 29.002) of the service-code table. */
enum {
    SS_ALLFORWARDINGSS = 32,
    SS_CFU = 33,
    SS_ALLCONDFORWARDINGSS = 40,
    SS_CFB = 41,
    SS_CFNRY = 42,
    SS_CFNRC = 43,
    SS_CLIP = 17,
    SS_CLIR = 18,
    SS_COLP = 19,
    SS_COLR = 20,
    SS_CNAP = 25,
    SS_CW = 65,
    SS_ALLBARRINGSS = 144,
    SS_BAOC = 146,
    SS_BOIC = 147,
    SS_BOICEXHC = 148,
    SS_BARRINGOFINCOMINGCALLS = 153,
    SS_BAIC = 154,
    SS_BICROAM = 155,
};

/* The USSD indication's record (event 5012). */
typedef struct {
    uint8_t pUsdString[255];
    uint8_t nStingSize;
    uint8_t nOption;
    uint8_t nDcs;
} CFW_SS_USSD_IND_INFO_V2;
OSI_STATIC_ASSERT(sizeof(CFW_SS_USSD_IND_INFO_V2) == 258, "USSD record is 258 bytes");
/* The alphabet of a USSD data coding scheme (cell-broadcast coding groups
 * of 3GPP TS 23.038): 0 GSM 7-bit, 1 8-bit data, 2 UCS-2. */
uint8_t atSsUssdAlphabet(uint8_t dcs);
/* The +CUSD text of a USSD record into out (at least 350 bytes). */
void atSsUssdText(const CFW_SS_USSD_IND_INFO_V2 *info, char *out, unsigned size);

bool AT_IsCCString(const char *text);
bool AT_IsSSString(const char *text, uint8_t sim);
/* The first current call with `status`; false when there is none. */
bool AT_GetCallInfo(CFW_CC_CURRENT_CALL_INFO *record, uint8_t status, uint8_t sim);
/* Parses req->input and sends the request it names; true when the string
 * was recognised (whether or not a request went out). */
bool AT_SS_Adaption_ParseStringREQ(at_ss_parsing_string_req_struct *req, uint16_t uti, uint8_t sim);
/* The parser's steps. */
bool BreaktItUp(const char *text, uint8_t length, uint8_t position, SSParsedParameters *parsed);
bool ValidMmiBsCode(const char *text, uint8_t length, uint8_t *out);
void CopySubString(const char *text, uint8_t length, char *out, uint8_t *outLength);
/* The barring facility of an SS code ("AO" as 'A' << 8 | 'O'); 0 for none. */
uint16_t atSsBarringFacility(uint8_t ssCode);

void atCmdHandleCACM(struct zv_at_cmd *cmd);
/* Registers the USSD indication handler; once, on the AT event thread. */
void atCfwSsInit(void);

OSI_EXTERN_C_END

#endif
