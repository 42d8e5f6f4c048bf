/* The application image's network family over the open API's network
 * functions. */
#include "vessik_nw.h"

#include <stdlib.h>
#include <string.h>

#include "cfw_rpc_api.h"
#include "zv_nw.h"

namespace {

// Translates between the image's network records and the open API's, and passes registration
// changes to the image's callbacks. Vessik_Nw_Init hooks onNetwork into the open API once and
// appends the callback to a circular list; onNetwork drops repeated states and walks that list.
// The getters and setters do not use the list and report failure as -1. Nothing locks the list, so
// Vessik_Nw_Init and Vessik_Nw_Deinit must not overlap with an event.
constexpr uint8_t kStackRatLte = 4;
// Start value of last_reg_state, chosen outside the usual states so that the first event counts as
// a change.
constexpr uint8_t kNoState = 0xFF;

struct Node {
    Node *next;
    Node *prev;
    Vessik_NwCallback user_cb;
};

// The head is a list node without a callback. An empty list points to itself, so adding and
// walking need no NULL cases.
Node cb_list_head = {&cb_list_head, &cb_list_head, nullptr};
uint8_t last_reg_state = kNoState;
// Stays true after Vessik_Nw_Deinit, so a later Vessik_Nw_Init does not hook onNetwork in a second
// time.
bool gHandlerRegistered = false;

// The open API's psc and reject cause are not carried over; both are given as 0.
Vessik_NwRegisterInfoStruct imageRecord(const zv_nw_common_reg_status_info_s &r)
{
    return Vessik_NwRegisterInfoStruct{r.state, r.act, r.lac, r.cid, 0, 0};
}

void onNetwork(uint8_t sim, uint32_t event_id, void *payload)
{
    if (event_id != ZV_NW_EVENT_DATA_REG || payload == nullptr)
        return;
    const auto *reg = static_cast<const zv_nw_common_reg_status_info_s *>(payload);
    // Only the state is compared: a new cell or area under the same state causes no callback.
    if (reg->state == last_reg_state)
        return; // the same status as last time
    last_reg_state = reg->state;
    Vessik_NwRegisterInfoStruct info = imageRecord(*reg);
    // All callbacks get the same local record, so it is valid only during the call and a change
    // made by one is seen by the next. The node is read again after its callback returns and must
    // still exist then.
    for (Node *n = cb_list_head.next; n != &cb_list_head; n = n->next)
        n->user_cb(sim, 1, &info);
}

} // namespace

extern "C" {

int Vessik_Nw_Init(Vessik_NwInitStruct *init)
{
    if (init == nullptr || init->user_cb == nullptr)
        return -1;
    if (!gHandlerRegistered) {
        // On failure the flag stays false and the next call tries again.
        if (zv_nw_register_cb(onNetwork) != 0)
            return -1;
        gHandlerRegistered = true;
    }
    for (Node *n = cb_list_head.next; n != &cb_list_head; n = n->next) {
        if (n->user_cb == init->user_cb)
            return -1; // already registered
    }
    Node *node = static_cast<Node *>(malloc(sizeof(Node)));
    if (node == nullptr)
        return -1;
    node->user_cb = init->user_cb;
    // Appends at the tail, which gives the calling order. The node's own links are set first, and
    // the old tail is read from the head before prev is overwritten; in an empty list that tail is
    // the head itself.
    node->next = &cb_list_head;
    node->prev = cb_list_head.prev;
    cb_list_head.prev->next = node;
    cb_list_head.prev = node;
    return 0;
}

int Vessik_Nw_Deinit(void)
{
    Node *n = cb_list_head.next;
    while (n != &cb_list_head) {
        // Read before the node is freed, as its memory may not be touched afterwards.
        Node *next = n->next;
        free(n);
        n = next;
    }
    // Back to the empty state; onNetwork stays hooked in and simply finds no callbacks.
    cb_list_head.next = cb_list_head.prev = &cb_list_head;
    return 0;
}

int Vessik_Nw_GetCSQ(uint8_t sim)
{
    uint8_t csq = 0;
    const uint32_t rc = zv_nw_get_csq(sim, &csq);
    if (rc == 0)
        return csq;
    return rc == ZV_NW_CFUN_DISABLE_ERR || rc == ZV_NW_NOT_SEARCHING_ERR ? 99 : -1;
}

int Vessik_Nw_GetSignalStrength(uint8_t sim, Vessik_NwSignalStrengthInfoStruct *info)
{
    if (info == nullptr)
        return -1;
    zv_nw_signal_strength_info_s s = {};
    const uint32_t rc = zv_nw_get_signal_strength(sim, &s);
    *info = Vessik_NwSignalStrengthInfoStruct{{99, 255, 255, 99}, {99, 99, 255, 255, 255}};
    // The record already holds its "unknown" values, 99 or 255, so a module that is not searching
    // succeeds with those.
    if (rc == ZV_GPRS_NOT_SEARCHING_ERR)
        return 0;
    if (rc != 0)
        return -1;
    info->gsm.bit_error_rate = s.bitErrorRate;
    // Only the part of the current technology is filled and the other keeps its unknown values;
    // cqi stays 255 in both cases. The bit error rate above goes to the gsm part either way.
    if (CFW_NWGetStackRat(CFW_SIM_ID(sim)) == kStackRatLte) {
        info->lte.rssi = s.rssi;
        info->lte.rsrp = s.rsrp;
        info->lte.rsrq = s.rsrq;
        info->lte.sinr = s.sinr;
    } else {
        // A reading of 0 is reported as 99, unknown.
        info->gsm.rssi = s.rssi == 0 ? 99 : s.rssi;
    }
    return 0;
}

int Vessik_Nw_GetOperatorName(uint8_t sim, Vessik_NwOperatorInfoStruct *info)
{
    if (info == nullptr)
        return -1;
    zv_nw_operator_info_s op = {};
    if (zv_nw_get_operator_name(sim, &op) != 0)
        return -1;
    // Guards the plain copy below, but compares only sizes: the order of the fields has to match
    // as well.
    static_assert(sizeof(Vessik_NwOperatorInfoStruct) == sizeof(zv_nw_operator_info_s), "one record layout");
    memcpy(info, &op, sizeof *info);
    // Forces an end on each text, in case the source filled its field completely.
    info->long_name[sizeof info->long_name - 1] = 0;
    info->short_name[sizeof info->short_name - 1] = 0;
    info->mcc[sizeof info->mcc - 1] = 0;
    info->mnc[sizeof info->mnc - 1] = 0;
    return 0;
}

int Vessik_Nw_GetRegisterStatus(uint8_t sim, Vessik_NwRegisterStatusInfoStruct *info)
{
    if (info == nullptr)
        return -1;
    zv_nw_reg_status_info_s r = {};
    if (zv_nw_get_reg_status(sim, &r) != 0)
        return -1;
    info->voice_reg = imageRecord(r.voice_reg);
    info->data_reg = imageRecord(r.data_reg);
    return 0;
}

int Vessik_Nw_SetConfiguration(uint8_t sim, Vessik_NwConfigInfoStruct *info)
{
    if (info == nullptr)
        return -1;
    uint8_t mode;
    // 6 and 8 both select automatic mode, and Vessik_Nw_GetConfiguration reports it as 6, so 8
    // does not read back unchanged. roaming_switch is ignored here.
    switch (info->net_mode) {
    case 0:
        mode = ZV_NW_MODE_GSM;
        break;
    case 5:
        mode = ZV_NW_MODE_LTE;
        break;
    case 6:
    case 8:
        mode = ZV_NW_MODE_AUTO;
        break;
    default:
        return -1;
    }
    return zv_nw_set_mode(sim, mode) == 0 ? 0 : -1;
}

int Vessik_Nw_GetConfiguration(uint8_t sim, Vessik_NwConfigInfoStruct *info)
{
    uint8_t mode = 0;
    if (info == nullptr || zv_nw_get_mode(sim, &mode) != 0)
        return -1;
    switch (mode) {
    case ZV_NW_MODE_AUTO:
        info->net_mode = 6;
        break;
    case ZV_NW_MODE_GSM:
        info->net_mode = 0;
        break;
    case ZV_NW_MODE_LTE:
        info->net_mode = 5;
        break;
    default:
        return -1;
    }
    info->roaming_switch = 0;
    return 0;
}

int Vessik_Nw_GetCellInfo(uint8_t sim, Vessik_NwCellInfoStruct *info)
{
    if (info == nullptr)
        return -1;
    zv_nw_cell_info_s c = {};
    if (zv_nw_get_cell_info(sim, &c) != 0)
        return -1;
    info->gsm_info_valid = c.gsm_info_valid;
    info->gsm_info_num = c.gsm_info_num;
    // Copies all 7 entries whatever the counts say; readers must go by the valid flags and counts.
    for (int i = 0; i < 7; i++) {
        const zv_nw_gsm_cell_info_s &g = c.gsm_info[i];
        info->gsm_info[i] = Vessik_GSMInfoStruct{g.flag, g.cid, g.mcc, g.mnc, g.lac, g.arfcn, g.rssi, uint8_t(g.bsic)};
        const zv_nw_lte_cell_info_s &l = c.lte_info[i];
        // Saved first because the assignment below replaces the whole entry; the caller's own
        // value is thereby kept.
        const int32_t rsrq = info->lte_info[i].rsrq; // not filled
        info->lte_info[i] = Vessik_LTEInfoStruct{l.flag, l.cid, l.mcc, l.mnc, l.tac, l.earfcn, l.rssi, l.pci, rsrq};
    }
    info->lte_info_valid = c.lte_info_valid;
    info->lte_info_num = c.lte_info_num;
    return 0;
}

int Vessik_Nw_GetSelection(uint8_t sim, Vessik_NwSelectionInfoStruct *info)
{
    zv_nw_seclection_info_s sel = {};
    if (info == nullptr || zv_nw_get_selection(sim, &sel) != 0)
        return -1;
    info->nw_selection_mode = sel.nw_selection_mode;
    memcpy(info->mcc, sel.mcc, sizeof info->mcc);
    memcpy(info->mnc, sel.mnc, sizeof info->mnc);
    info->mcc[sizeof info->mcc - 1] = 0;
    info->mnc[sizeof info->mnc - 1] = 0;
    if (sel.act <= ZV_NW_ACCESS_TECH_E_UTRAN)
        info->act = sel.act;
    return 0;
}

int Vessik_Nw_SetSelection(uint8_t sim, Vessik_NwSelectionInfoStruct *info)
{
    if (info == nullptr)
        return -1;
    zv_nw_seclection_info_s sel = {};
    sel.nw_selection_mode = uint8_t(info->nw_selection_mode);
    memcpy(sel.mcc, info->mcc, sizeof sel.mcc);
    memcpy(sel.mnc, info->mnc, sizeof sel.mnc);
    // Ends the text even when the image's field has no terminator.
    sel.mcc[sizeof sel.mcc - 1] = 0;
    sel.mnc[sizeof sel.mnc - 1] = 0;
    if (info->act >= 0 && info->act <= ZV_NW_ACCESS_TECH_E_UTRAN)
        sel.act = uint8_t(info->act);
    return zv_nw_set_selection(sim, &sel) == 0 ? 0 : -1;
}

int Vessik_Nw_GetNITZTime(Vessik_NwNITZTimeInfoStruct *info)
{
    zv_nw_nitz_time_info_s n = {};
    if (info == nullptr || zv_nw_get_nitz_time_info(&n) != 0)
        return -1;
    memcpy(info->nitz_time, n.nitz_time, sizeof info->nitz_time);
    info->nitz_time[sizeof info->nitz_time - 1] = 0;
    // Narrowed to the 32 bits of the image's record.
    info->abs_time = uint32_t(n.abs_time);
    info->leap_sec = 0;
    return 0;
}

int Vessik_Nw_SetApn(const char *apn, uint8_t sim) { return zv_nw_set_apn(sim, apn) == 0 ? 0 : -1; }

// The NULL test comes first, so the open API is not called without a buffer.
int Vessik_Nw_GetApn(char *apn, uint8_t sim) { return apn != nullptr && zv_nw_get_apn(sim, apn) == 0 ? 0 : -1; }

} // extern "C"
