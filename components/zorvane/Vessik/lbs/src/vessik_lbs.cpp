/* The application image's cell location over the location-service client:
 * the request is filled from the network family's cells and sent; the
 * service thread's answer is handed to the waiting image thread through a
 * semaphore made for each request. Account data is never logged. */
#include "vessik_lbs.h"

#include <stdlib.h>
#include <string.h>

#include "vessik_debug.h"
#include "vessik_dev.h"
#include "vessik_nw.h"
#include "vessik_os.h"
#include "zv_lbs.h"

// Sends one cell-location request and turns its asynchronous answer into a blocking read.
// Vessik_LBS_SetConfiguration makes a semaphore, publishes it in g_lbs_sem and lets sendRequest
// gather account, IMEI and cells for the client. lbsResult later stores the position and releases
// the semaphore; Vessik_LBS_GetPosition waits for that, copies the position and deletes the
// semaphore. A non-zero g_lbs_sem thus marks a request whose position has not been fetched, and a
// second request is refused until then. The account is copied while sending, so it has to be set
// beforehand.
#define LBS_LOG(fmt, ...) Vessik_Debug_Output("[\"vessik_lbs\"][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

// Written into the cell records, whereas the kAct values are compared with the network selection;
// the two numberings differ, LTE being 3 here and 7 there.
constexpr uint8_t kRadioGsm = 1;
constexpr uint8_t kRadioLte = 3;
constexpr int32_t kActGsm = 0;
constexpr int32_t kActLte = 7;
constexpr uint8_t kMethodCells = 4;

struct Account {
    char user[64];
    char password[64];
    uint16_t rand;
};

// Zero-filled until vessikLbsSetAccount succeeds; a change affects only requests sent after it.
Account gAccount = {{0}, {0}, 0};
lbs_client_hndl g_lbs_cli = nullptr;
// 0 means no request is outstanding. The image thread writes it and the service thread reads it,
// hence volatile.
Vessik_Sem_t volatile g_lbs_sem = 0;
// Written before the semaphore is released and read after it is acquired; that order is what hands
// it between the threads.
Vessik_LBSInfoStruct g_lbs_postion = {0, 0, 0, 0};

/* What a request needs, from the heap: the chip's static RAM is short. */
struct Request {
    lbs_auth_info_t auth;
    lbs_cell_info_t cells[ZV_LBS_MAX_CELLS];
    Vessik_NwCellInfoStruct found;
};

// Copies at most room - 1 characters and terminates the result, so room must be at least 1. With
// room 4, "abcde" becomes "abc"; a NULL source gives an empty text.
void copyText(char *dst, size_t room, const char *src)
{
    size_t n = 0;
    if (src != nullptr)
        while (n + 1 < room && src[n] != '\0') {
            dst[n] = src[n];
            n++;
        }
    dst[n] = '\0';
}

const char *resultName(int code)
{
    switch (code) {
    case ZV_LBS_LOC_FAIL: return "LBS_LOC_FAIL.";
    case ZV_LBS_IMEI_ILLEGAL: return "LBS_IMEI_ILLEGAL.";
    case ZV_LBS_TOKEN_NOT_EXIST: return "LBS_TOKEN_NOT_EXIST.";
    case ZV_LBS_TOKEN_LOC_EXCEED_MAX: return "LBS_TOKEN_LOC_EXCEED_MAX.";
    case ZV_LBS_IMEI_LOC_EXCEED_DAY_MAX: return "LBS_IMEI_LOC_EXCEED_DAY_MAX.";
    case ZV_LBS_IMEI_LOC_VISIT_EXCEED_MAX: return "LBS_IMEI_LOC_VISIT_EXCEED_MAX.";
    case ZV_LBS_TOKEN_EXPIRED: return "LBS_TOKEN_EXPIRED.";
    case ZV_LBS_IMEI_NO_AUTHORITY: return "LBS_IMEI_NO_AUTHORITY.";
    case ZV_LBS_TOKEN_LOC_VISIT_EXCEED_MAX: return "LBS_TOKEN_LOC_VISIT_EXCEED_MAX.";
    case ZV_LBS_TOKEN_LOC_EXCEED_PERIOD_MAX: return "LBS_TOKEN_LOC_EXCEED_PERIOD_MAX.";
    case ZV_LBS_DNS_FAIL: return "LBS_DNS_FAIL.";
    case ZV_LBS_MD5_FAIL: return "LBS_MD5_FAIL.";
    case ZV_LBS_MEMORY_FAIL: return "LBS_MEMORY_FAIL.";
    case ZV_LBS_NET_FAIL: return "LBS_NET_FAIL.";
    case ZV_LBS_PARAM_FORMAT_FAIL: return "LBS_PARAM_FORMAT_FAIL.";
    default: return "LBS_UNKNOWN.";
    }
}

/* Runs on the location-service thread. */
void lbsResult(lbs_response_data_t *response)
{
    // A response for another handle leaves both the position and the semaphore untouched.
    if (response == nullptr || response->hndl != g_lbs_cli) {
        LBS_LOG("response_data is null or hndl error.");
        return;
    }
    // The count and the pointer are both checked before entry 0 is read; further positions are
    // ignored.
    if (response->result == ZV_LBS_OK && response->pos_num > 0 && response->pos_info != nullptr) {
        const lbs_postion_info_t &p = response->pos_info[0];
        g_lbs_postion = {p.longitude, p.latitude, p.accuracy, p.flag};
        LBS_LOG("Location[0]: %f, %f, %d", double(p.longitude), double(p.latitude), p.accuracy);
    } else {
        // Without this the position of an earlier request would be handed out again.
        // Vessik_LBS_GetPosition still returns 0, so the caller sees the error only in the zeros.
        g_lbs_postion = {0, 0, 0, 0};
        LBS_LOG("%s", resultName(response->result));
    }
    // Released last, so the waiting thread finds a complete position.
    if (g_lbs_sem != 0)
        Vessik_Semaphore_Release(g_lbs_sem);
}

// Packs the usable entries at the front of cells and returns their number. If the second of three
// entries has tac 0, the other two land in cells[0] and cells[1] and the result is 2.
int lteCells(const Vessik_NwCellInfoStruct &found, lbs_cell_info_t *cells)
{
    int n = 0;
    // The 7 is the size of lte_info and bounds the index even if the reported count is larger; a
    // cleared valid flag ends the loop before its first pass.
    for (int i = 0; found.lte_info_valid && i < found.lte_info_num && i < 7 && n < ZV_LBS_MAX_CELLS; i++) {
        const Vessik_LTEInfoStruct &c = found.lte_info[i];
        if (c.cid == 0 || c.tac == 0) {
            LBS_LOG("[%d][lte]Invaild cell info, cid:%d, tac=%d!", i, int(c.cid), int(c.tac));
            continue;
        }
        lbs_cell_info_t &out = cells[n++];
        out.radio = kRadioLte;
        out.mcc = uint16_t(c.mcc);
        out.mnc = uint16_t(c.mnc);
        // The area code goes into lac_id, which gsmCells also uses for its area, and again into
        // tac below.
        out.lac_id = c.tac;
        out.cell_id = c.cid;
        out.signal = int16_t(c.rssi);
        out.tac = uint16_t(c.tac);
        out.bcch = uint16_t(c.earfcn);
        out.pci = uint16_t(c.pci);
        out.earfcn = uint16_t(c.earfcn);
    }
    return n;
}

// Works as lteCells does, with lac as the area code and the arfcn stored in both bcch and
// uarfcndl.
int gsmCells(const Vessik_NwCellInfoStruct &found, lbs_cell_info_t *cells)
{
    int n = 0;
    for (int i = 0; found.gsm_info_valid && i < found.gsm_info_num && i < 7 && n < ZV_LBS_MAX_CELLS; i++) {
        const Vessik_GSMInfoStruct &c = found.gsm_info[i];
        // Logged before the check, so skipped entries appear in the log too.
        LBS_LOG("cid=%X,mcc=%d,mnc=%d,lac=%X,bsic=%d,arfcn=%d", unsigned(c.cid), int(c.mcc), int(c.mnc),
                unsigned(c.lac), c.bsic, int(c.arfcn));
        if (c.cid == 0 || c.lac == 0) {
            LBS_LOG("[%d][gsm]Invaild cell info, cid:%d, tac=%d!", i, int(c.cid), int(c.lac));
            continue;
        }
        lbs_cell_info_t &out = cells[n++];
        out.radio = kRadioGsm;
        out.mcc = uint16_t(c.mcc);
        out.mnc = uint16_t(c.mnc);
        out.lac_id = c.lac;
        out.cell_id = c.cid;
        out.signal = int16_t(c.rssi);
        out.bsic = c.bsic;
        out.bcch = uint16_t(c.arfcn);
        out.uarfcndl = uint16_t(c.arfcn);
    }
    return n;
}

/* Sends the request; the semaphore exists when it returns 0. */
int sendRequest(uint8_t sim, const Vessik_LBSConfigStruct &config, Request &req)
{
    copyText(req.auth.user_name, sizeof req.auth.user_name, gAccount.user);
    copyText(req.auth.user_pwd, sizeof req.auth.user_pwd, gAccount.password);
    copyText(req.auth.token, sizeof req.auth.token, config.token);
    req.auth.rand = gAccount.rand;
    // A failed IMEI read is only logged, while a failure of either network query below ends the
    // request.
    if (Vessik_Dev_GetIMEI(req.auth.imei, sizeof req.auth.imei, sim) != 0)
        LBS_LOG("get imei failed!");
    Vessik_NwSelectionInfoStruct selection;
    if (Vessik_Nw_GetSelection(sim, &selection) != 0) {
        LBS_LOG("get reg status failed!");
        return -1;
    }
    if (Vessik_Nw_GetCellInfo(sim, &req.found) != 0) {
        LBS_LOG("get nw cell info failed!");
        return -1;
    }
    int gsm = 0, lte = 0;
    // Only the cells of the current technology are taken. The other count stays 0, so gsm + lte is
    // the number of entries filled in req.cells.
    if (selection.act == kActLte) {
        lte = lteCells(req.found, req.cells);
    } else if (selection.act == kActGsm) {
        gsm = gsmCells(req.found, req.cells);
    } else {
        LBS_LOG("Not support select act %d", int(selection.act));
        return -1;
    }
    LBS_LOG("cell_nums=%d, 2G_cell_num:%d, 4G_cell_num:%d", gsm + lte, gsm, lte);
    lbs_basic_info_t basic = {1, 1, 1, 1, kMethodCells};
    lbs_option_t options = {config.profile_idx, sim,   config.timeout, &basic, &req.auth,
                            gsm + lte,          req.cells, 0,           nullptr};
    // basic and options live on this stack and the caller frees req straight afterwards, so the
    // pointers passed here are valid only during the call.
    return zv_lbs_get_position(&g_lbs_cli, config.server_addr, &options, lbsResult, nullptr) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

int vessikLbsSetAccount(const char *user, const char *password, uint16_t rand)
{
    // Both lengths are checked before anything is copied, so a refused call keeps the old account.
    // 63 characters fit, 64 are refused.
    if (user == nullptr || password == nullptr || strlen(user) >= sizeof gAccount.user ||
        strlen(password) >= sizeof gAccount.password)
        return -1;
    copyText(gAccount.user, sizeof gAccount.user, user);
    copyText(gAccount.password, sizeof gAccount.password, password);
    gAccount.rand = rand;
    return 0;
}

int Vessik_LBS_SetConfiguration(uint8_t sim, Vessik_LBSConfigStruct *config)
{
    if (config == nullptr || config->server_addr == nullptr || g_lbs_sem != 0)
        return -1;
    // Zero-filled because lteCells and gsmCells each set only the fields of their own technology.
    auto *req = static_cast<Request *>(calloc(1, sizeof(Request)));
    if (req == nullptr)
        return -1;
    // The initial count of 0 makes Vessik_LBS_GetPosition block until lbsResult releases it.
    const Vessik_Sem_t sem = Vessik_Semaphore_Create(0xFFFFFFFFu, 0);
    if (sem == 0) {
        free(req);
        return -1;
    }
    // Published before sending: the answer may arrive on the service thread before sendRequest
    // returns, and lbsResult releases only a semaphore it finds here.
    g_lbs_sem = sem;
    const int rc = sendRequest(sim, *config, *req);
    free(req);
    if (rc != 0) {
        g_lbs_sem = 0;
        Vessik_Semaphore_Delete(sem);
    }
    return rc;
}

int Vessik_LBS_GetPosition(Vessik_LBSInfoStruct *info)
{
    const Vessik_Sem_t sem = g_lbs_sem;
    if (info == nullptr || sem == 0)
        return -1;
    Vessik_Semaphore_Acquire(sem, VESSIK_WAIT_FOREVER);
    LBS_LOG("get sem successful!");
    *info = g_lbs_postion;
    // Cleared only after the position is copied, since from here on a new request is accepted and
    // its answer would overwrite g_lbs_postion.
    g_lbs_sem = 0;
    Vessik_Semaphore_Delete(sem);
    return 0;
}

} // extern "C"
