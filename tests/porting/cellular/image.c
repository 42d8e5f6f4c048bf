/* An application image that uses the porting layer's network, SIM and SMS
 * families. It waits for the network, reports its SIM's identity, the
 * registration, the signal and the operator, then answers every short
 * message the network delivers with the same text in upper case to its
 * sender: the test sends one through the control socket and reads the answer
 * from the network's side. */
#include "porting_image.h"
#include "vessik_nw.h"
#include "vessik_os.h"
#include "vessik_sim.h"
#include "vessik_sms.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_MsgQ_Create)
IMPORT(Vessik_MsgQ_Put)
IMPORT(Vessik_MsgQ_Get)
IMPORT(Vessik_msleep)
IMPORT(Vessik_Nw_Init)
IMPORT(Vessik_Nw_GetCSQ)
IMPORT(Vessik_Nw_GetRegisterStatus)
IMPORT(Vessik_Nw_GetOperatorName)
IMPORT(Vessik_Nw_GetSignalStrength)
IMPORT(Vessik_Nw_GetCellInfo)
IMPORT(Vessik_Nw_GetSelection)
IMPORT(Vessik_SIM_GetIMSI)
IMPORT(Vessik_SIM_GetICCID)
IMPORT(Vessik_SIM_GetCardStatus)
IMPORT(Vessik_SIM_GetPhoneNumber)
IMPORT(Vessik_SMS_Init)
IMPORT(Vessik_SMS_ReadTextMsg)
IMPORT(Vessik_SMS_SendTextMsg)
IMPORT(Vessik_SMS_DeleteMsg)

#define V(name) CALL(name, __typeof__(&name))

static uint32_t queue;

/* The SMS thread: hand the message's place to the main thread. */
static void on_sms(uint8_t sim, uint32_t event, Vessik_SMSNewMsgInfoStruct *info)
{
    (void)sim;
    const uint32_t msg = 0x100u | info->index;
    if (event == 1)
        V(Vessik_MsgQ_Put)(queue, &msg, 4, 0);
}

static void on_nw(uint8_t sim, uint32_t event, Vessik_NwRegisterInfoStruct *info)
{
    (void)sim;
    const uint32_t msg = 0x200u | (uint32_t)info->status;
    if (event == 1)
        V(Vessik_MsgQ_Put)(queue, &msg, 4, 0);
}

static void main_thread(void *argv)
{
    (void)argv;
    queue = V(Vessik_MsgQ_Create)(16, 4);
    Vessik_NwInitStruct nw = {on_nw};
    const int nw_init = V(Vessik_Nw_Init)(&nw);
    const int nw_again = V(Vessik_Nw_Init)(&nw);
    Vessik_SMSInitStruct sms = {on_sms};
    V(Vessik_SMS_Init)(&sms);

    /* Registered (the open API's network thread knows it). */
    Vessik_NwRegisterStatusInfoStruct reg;
    int waited = 0;
    while (waited < 600 &&
           (V(Vessik_Nw_GetRegisterStatus)(0, &reg) != 0 || (reg.data_reg.status != 1 && reg.data_reg.status != 5))) {
        V(Vessik_msleep)(100);
        waited++;
    }
    /* The card ready: the SIM's start-up has finished. */
    Vessik_SIM_Status_e card = -1;
    for (waited = 0; waited < 600; waited++) {
        if (V(Vessik_SIM_GetCardStatus)(0, &card) == 0 && card == 1)
            break;
        V(Vessik_msleep)(100);
    }
    /* The IMSI comes from the card's own answer, which may follow the
     * ready state: asked until it is known. */
    char imsi[24] = {0}, iccid[24] = {0}, number[32] = {0};
    int imsi_rc = -1;
    for (waited = 0; waited < 100; waited++) {
        imsi_rc = V(Vessik_SIM_GetIMSI)(0, imsi, sizeof imsi);
        if (imsi_rc == 0)
            break;
        V(Vessik_msleep)(100);
    }
    const int iccid_rc = V(Vessik_SIM_GetICCID)(0, iccid, sizeof iccid);
    const int card_rc = V(Vessik_SIM_GetCardStatus)(0, &card);
    const int number_rc = V(Vessik_SIM_GetPhoneNumber)(0, number, sizeof number);
    REPORT("cellular nw_init=%d nw_again=%d imsi_rc=%d imsi=%s iccid_rc=%d iccid=%s card_rc=%d card=%d number_rc=%d",
           nw_init, nw_again, imsi_rc, imsi, iccid_rc, iccid, card_rc, (int)card, number_rc);
    Vessik_NwOperatorInfoStruct op;
    const int op_rc = V(Vessik_Nw_GetOperatorName)(0, &op);
    Vessik_NwSignalStrengthInfoStruct sig;
    const int sig_rc = V(Vessik_Nw_GetSignalStrength)(0, &sig);
    REPORT("cellular data_reg=%d act=%d tac=%d cell=%d csq=%d op_rc=%d mcc=%s mnc=%s sig_rc=%d rsrp=%d",
           (int)reg.data_reg.status, (int)reg.data_reg.act, (int)reg.data_reg.lac, (int)reg.data_reg.cid,
           V(Vessik_Nw_GetCSQ)(0), op_rc, op_rc == 0 ? op.mcc : "-", op_rc == 0 ? op.mnc : "-", sig_rc,
           (int)sig.lte.rsrp);
    static Vessik_NwCellInfoStruct cells;
    const int cells_rc = V(Vessik_Nw_GetCellInfo)(0, &cells);
    Vessik_NwSelectionInfoStruct sel;
    const int sel_rc = V(Vessik_Nw_GetSelection)(0, &sel);
    REPORT("cellular cells_rc=%d lte_valid=%d serving_cid=%d serving_pci=%d serving_earfcn=%d sel_rc=%d sel_mode=%d",
           cells_rc, (int)cells.lte_info_valid, (int)cells.lte_info[0].cid, (int)cells.lte_info[0].pci,
           (int)cells.lte_info[0].earfcn, sel_rc, (int)sel.nw_selection_mode);
    REPORT("cellular ready");

    /* Answer one message. */
    uint32_t msg;
    while (V(Vessik_MsgQ_Get)(queue, &msg, 4, 60000) == 0) {
        if ((msg & 0xF00u) != 0x100u)
            continue;
        const uint8_t index = (uint8_t)(msg & 0xFF);
        char body[161] = {0};
        Vessik_SMSRecvMsgInfoStruct in = {{0}, body, sizeof body - 1};
        const int read = V(Vessik_SMS_ReadTextMsg)(0, index, &in);
        for (uint32_t i = 0; i < in.buf_len && i < sizeof body - 1; i++)
            if (body[i] >= 'a' && body[i] <= 'z')
                body[i] = (char)(body[i] - 'a' + 'A');
        Vessik_SMSSendMsgInfoStruct out = {0, in.phone_num, body};
        const int sent = read == 0 ? V(Vessik_SMS_SendTextMsg)(0, &out) : -1;
        const int deleted = V(Vessik_SMS_DeleteMsg)(0, index);
        REPORT("cellular read=%d from=%s length=%u sent=%d deleted=%d", read, in.phone_num, (unsigned)in.buf_len,
               sent, deleted);
        break;
    }
    REPORT("cellular done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_cell", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
