/* The SIM commands of the AT command set. Each acts on the SIM bound to its
 * channel; the modem's answers finish the command on the AT event thread. */
#ifndef ATS_SIM_H
#define ATS_SIM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "osi_compiler.h"
#include "zorv_at.h"

OSI_EXTERN_C_BEGIN

/* PIN-state texts of +CPIN, indexed by the modem's authentication state. */
extern const char *const gCpinStr[22];

void atCmdHandleCPIN(zv_at_cmd_t *cmd);
void atCmdHandleCLCK(zv_at_cmd_t *cmd);
void atCmdHandleCPWD(zv_at_cmd_t *cmd);
void atCmdHandleCPIN2(zv_at_cmd_t *cmd);
void atCmdHandleCPINR(zv_at_cmd_t *cmd);
void atCmdHandleCPINC(zv_at_cmd_t *cmd);
void atCmdHandleCIMI(zv_at_cmd_t *cmd);
void atCmdHandleCCID(zv_at_cmd_t *cmd);
void atCmdHandleCEID(zv_at_cmd_t *cmd);
void atCmdHandleCSIM(zv_at_cmd_t *cmd);
void atCmdHandleCCHO(zv_at_cmd_t *cmd);
void atCmdHandleCCHC(zv_at_cmd_t *cmd);
void atCmdHandleCGLA(zv_at_cmd_t *cmd);
void atCmdHandleCRSM(zv_at_cmd_t *cmd);
void atCmdHandleCRSML(zv_at_cmd_t *cmd);
void zorv_exec_zpinc_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zdsim_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zesim_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zwritesim_cmd(zv_at_cmd_t *cmd);
void zorvane_exec_zsimstat_cmd(zv_at_cmd_t *cmd);
void zorvane_exec_zsimwritecnt_cmd(zv_at_cmd_t *cmd);
void zorv_exec_zsimplmninfo_cmd(zv_at_cmd_t *cmd);

void atCmdHandleCOCSIM(zv_at_cmd_t *cmd);
void atCmdHandleCIMIM(zv_at_cmd_t *cmd);
void atCmdHandleCNUM(zv_at_cmd_t *cmd);
/* The service provider name of EF SPN (read), with the registered
 * operator's names and number (execute). */
void atCmdHandleZSPN(zv_at_cmd_t *cmd);
/* A UCS-2 name of the card (tags 0x80, 0x81, 0x82) into big-endian 16-bit
 * characters, at most 9; false for another tag or a count that does not
 * fit what `size` holds. */
bool converUCS2toStandard(uint8_t *dest, uint16_t *length, const uint8_t *src, uint16_t size);

/* SIM hot-plug: the SIM-detect service's callback (num bits 0..3 the
 * detector, 1 the first slot; bits 4..7 set: no no-SIM report; callable in
 * interrupt context), the AT side's card state of a SIM for the service, and
 * the power-on registration of SIM 0's detect line (GPIO 4). */
void atCfwSimHotPlugCB(uint8_t num, bool connect);
uint8_t atCfwSimInitStatus(uint8_t nSim);
void zorv_sim_hotplug_interruput_init(void);

/* The SIM's emergency numbers, read at each SIM initialisation and searched
 * by the dial command. */
typedef struct {
    uint8_t emg_num[3]; /* BCD digits as stored on the card */
    bool alpha_id_flag;
    uint8_t alpha_id_len; /* at most 25 */
    uint8_t alpha_id[25];
    bool ecc_category_flag;
    uint8_t ecc_category;
} AT_SIM_ECC_T;

typedef struct {
    uint8_t validate_num; /* entries whose number is not FF FF FF */
    AT_SIM_ECC_T sim_emc_num_info[15];
} AT_SIM_EMC_NUM_LIST_INFO;

extern AT_SIM_EMC_NUM_LIST_INFO gSimCardEmcInfo[2];

/* Starts the emergency-number read of a SIM (when the SIM is ready). */
void atGetSimEccInfo(uint8_t nSimID);
/* The SIM operations' hook at the modem's power-on: nothing to register in
 * this build. */
void atSimOperRegister(void);
/* Decoders of the read-files answer (byte 0 the stack file id): EF ECC of a
 * USIM (107: byte 2 record count, byte 3 record length, records from byte
 * 4) and of a SIM (41: byte 1 data length, 3-byte numbers from byte 4).
 * Only what the answer holds is read; false (and an empty list) when the
 * answer is shorter than its own header says. */
bool atDecodeUsimEcc(const uint8_t *data, size_t size, AT_SIM_EMC_NUM_LIST_INFO *out);
bool atDecodeSimEcc(const uint8_t *data, size_t size, AT_SIM_EMC_NUM_LIST_INFO *out);

/* Call barring: the 27.007 service class as the modem's supplementary
 * services code it, and the +CME number of a failed answer (its type and the
 * network's error code; 0 when the table has none). */
uint8_t SS_ClassToCFWClass(uint8_t cls);
int AT_SS_QUERYERR(uint8_t type, uint16_t error);

/* The +CME number of a modem error code (50 when it has none). */
int atSimCmeOf(uint32_t cfwError);

/* Decodes swapped-BCD digits (the ICCID's storage) into `out`, stopping at
 * the 0xF filler, the end of `size` input bytes or `outSize - 1` digits.
 * Returns the number of digits; `out` is always terminated. */
unsigned atSimBcdToDigits(const uint8_t *bcd, unsigned size, char *out, unsigned outSize);

OSI_EXTERN_C_END

#endif
