// The cells a SIM keeps the modem off (at most four, GSM and LTE together).
// The list lives in memory only and goes to the modem whole after every
// change and again after each change of the functionality level.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'B')

#include <string.h>

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

namespace {

// The limit for GSM and LTE cells together, and also the length edit relies on for each of the two
// arrays.
constexpr uint8_t kMaxCells = 4;
constexpr uint8_t kOpAdd = 0, kOpDelete = 1, kOpClear = 2;

// One list per SIM; zv_nw_black_cell_list_lock guards both.
zv_blackcelllist_s g_zorvBlackCellList[2];
osiMutex_t *zv_nw_black_cell_list_lock = nullptr;

// Creates the mutex on first use. It is created outside the critical section, and the pointer is
// tested again inside, so of two racing threads one installs its mutex and the other deletes its
// own. Returns null when creation fails, which callers must check; the next call tries again.
osiMutex_t *listLock()
{
    if (zv_nw_black_cell_list_lock == nullptr) {
        osiMutex_t *created = osiMutexCreate();
        const uint32_t critical = osiEnterCritical();
        if (zv_nw_black_cell_list_lock == nullptr) {
            zv_nw_black_cell_list_lock = created;
            created = nullptr;
        }
        osiExitCritical(critical);
        if (created != nullptr)
            osiMutexDelete(created);
    }
    return zv_nw_black_cell_list_lock;
}

bool functionOn(uint8_t nSim) { return CFW_nvGetBlackListEnable(CFW_SIM_ID(nSim)) == 1; }

// A character that is not a hexadecimal digit counts as 0, so packLai does not reject bad text.
uint8_t hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f')
        return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return uint8_t(c - 'A' + 10);
    return 0;
}

// The location area as text (MCC, MNC of two or three digits, four LAC
// characters) into the five octets of the modem's record.
void packLai(const char *lai, uint8_t out[5])
{
    // The field may be full without a terminator, so its size ends the scan.
    size_t n = 0; // the text within its field, terminated or not
    while (n < sizeof(zv_gsm_cell_desc_s{}.lai) && lai[n] != 0)
        n++;
    uint8_t d[10] = {};
    for (size_t i = 0; i < n && i < 10; i++)
        d[i] = hexDigit(lai[i]);
    out[0] = uint8_t(d[0] | d[1] << 4);
    if (n == 10) {
        out[1] = uint8_t(d[2] | d[3] << 4);
        out[2] = uint8_t(d[4] | d[5] << 4);
        out[3] = uint8_t(d[6] << 4 | d[7]);
        out[4] = uint8_t(d[8] << 4 | d[9]);
    } else {
        // With a two-digit MNC the unused digit is filled with F. The text "123451234" (MCC 123,
        // MNC 45, LAC 1234) becomes 21 F3 54 12 34: MCC and MNC digits are stored with the earlier
        // one in the low half, LAC digits in reading order.
        out[1] = uint8_t(d[2] | 0xF0);
        out[2] = uint8_t(d[3] | d[4] << 4);
        out[3] = uint8_t(d[5] << 4 | d[6]);
        out[4] = uint8_t(d[7] << 4 | d[8]);
    }
}

// Called with the list lock held.
uint32_t sendList(uint8_t nSim)
{
    const zv_blackcelllist_s &l = g_zorvBlackCellList[nSim];
    CFW_BlackCellList out;
    memset(&out, 0, sizeof out);
    out.nLteBlackCellNum = l.lteCellNum;
    out.nGsmBlackcellnum = l.gsmCellNum;
    for (uint8_t i = 0; i < l.lteCellNum && i < kMaxCells; i++) {
        out.nLteBlackCellList[i].nFrequency = l.lteBlackCellList[i].frequency;
        out.nLteBlackCellList[i].nPhyCellId = l.lteBlackCellList[i].phyCellId;
        out.nLteBlackCellList[i].nReserved = l.lteBlackCellList[i].reserved;
    }
    for (uint8_t i = 0; i < l.gsmCellNum && i < kMaxCells; i++) {
        out.nGsmBlackCellList[i].nArfcn = l.gsmBlackCellList[i].arfcn;
        out.nGsmBlackCellList[i].nBsic = l.gsmBlackCellList[i].bsic;
        packLai(l.gsmBlackCellList[i].lai, out.nGsmBlackCellList[i].nLai);
    }
    return CFW_NwSetBlackList(out, CFW_SIM_ID(nSim)) == 0 ? 0 : uint32_t(ZV_NW_EXECUTE_ERR);
}

// The area text is compared byte for byte over its whole field, so a delete has to repeat it
// exactly as it was added.
bool sameGsm(const zv_gsm_cell_desc_s &a, const zv_gsm_cell_desc_s &b)
{
    return a.arfcn == b.arfcn && a.bsic == b.bsic && memcmp(a.lai, b.lai, sizeof a.lai) == 0;
}

// The reserved field is left out: cells that differ only there count as the same.
bool sameLte(const zv_lte_cell_desc_s &a, const zv_lte_cell_desc_s &b)
{
    return a.frequency == b.frequency && a.phyCellId == b.phyCellId;
}

// One edit of one RAT's list: `cells` and `count` are that list.
template <typename Cell>
uint32_t edit(uint8_t nSim, uint8_t op, const Cell *cell, Cell *cells, uint8_t &count, bool (*same)(const Cell &, const Cell &))
{
    const zv_blackcelllist_s &l = g_zorvBlackCellList[nSim];
    // Must come before the search, since cell may be null for a clear.
    if (op == kOpClear) {
        count = 0;
        memset(cells, 0, sizeof(Cell) * kMaxCells);
        return sendList(nSim);
    }
    uint8_t at = 0;
    while (at < count && !same(cells[at], *cell))
        at++;
    if (op == kOpAdd) {
        if (at < count)
            return 0; // already listed: nothing to send
        // Both counts are added: with three LTE cells and one GSM cell the list is full for either
        // RAT.
        if (l.lteCellNum + l.gsmCellNum >= kMaxCells || count > kMaxCells - 1)
            return ZV_NW_BLACK_CELL_FULL_ERR;
        cells[count++] = *cell;
        return sendList(nSim);
    }
    // Deleting a cell that is not listed succeeds without a send.
    if (at == count)
        return 0;
    // Closes the gap and zeroes the freed slot. With three cells and at = 0, two cells move down,
    // slot 2 is cleared and the count becomes 2; for the last cell nothing moves.
    memmove(&cells[at], &cells[at + 1], sizeof(Cell) * (count - at - 1u));
    memset(&cells[count - 1], 0, sizeof(Cell));
    count--;
    // The result is that of the send. If it fails, the edit stays in memory and
    // zorv_nw_set_black_cell_again can send it later.
    return sendList(nSim);
}

// The shared path of the GSM and LTE setters. The list function and the member pointer pick the
// array and its count, so the checks, the locking and the edit exist once for both cell types.
template <typename Cell>
uint32_t setCell(uint8_t nSim, uint8_t op, const Cell *cell, Cell *(*list)(zv_blackcelllist_s &),
                 uint8_t zv_blackcelllist_s::*count, bool (*same)(const Cell &, const Cell &))
{
    if (!zv_sim_is_valid(nSim) || op > kOpClear || (op != kOpClear && cell == nullptr))
        return ZV_NW_INVALID_PARAM_ERR;
    ZV_LOG("op_type:%d", op);
    if (!functionOn(nSim))
        return ZV_NW_EXECUTE_ERR;
    osiMutex_t *lock = listLock();
    if (lock == nullptr)
        return ZV_NW_EXECUTE_ERR;
    osiMutexLock(lock);
    zv_blackcelllist_s &l = g_zorvBlackCellList[nSim];
    // The lock is held through the send as well, so the modem receives the lists in the order in
    // which they were edited.
    const uint32_t rc = edit(nSim, op, cell, list(l), l.*count, same);
    osiMutexUnlock(lock);
    return rc;
}

zv_gsm_cell_desc_s *gsmList(zv_blackcelllist_s &l) { return l.gsmBlackCellList; }
zv_lte_cell_desc_s *lteList(zv_blackcelllist_s &l) { return l.lteBlackCellList; }

} // namespace

extern "C" {

// Changes only the stored switch; the list is neither cleared nor sent here.
uint32_t zv_nw_set_blacklist_func(uint8_t nSim, const zv_blacklist_cfg_s *cfg)
{
    if (!zv_sim_is_valid(nSim) || cfg == nullptr || cfg->enable > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    return CFW_nvSetBlackListEnable(cfg->enable, CFW_SIM_ID(nSim)) == 0 ? 0 : uint32_t(ZV_NW_EXECUTE_ERR);
}

uint32_t zv_nw_get_blacklist_func(uint8_t nSim, zv_blacklist_cfg_s *cfg)
{
    if (!zv_sim_is_valid(nSim) || cfg == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    cfg->enable = uint8_t(CFW_nvGetBlackListEnable(CFW_SIM_ID(nSim)));
    return 0;
}

uint32_t zv_nw_set_gsm_black_cell(uint8_t nSim, uint8_t op_type, const zv_gsm_cell_desc_s *cell)
{
    return setCell(nSim, op_type, cell, gsmList, &zv_blackcelllist_s::gsmCellNum, sameGsm);
}

uint32_t zv_nw_set_lte_black_cell(uint8_t nSim, uint8_t op_type, const zv_lte_cell_desc_s *cell)
{
    return setCell(nSim, op_type, cell, lteList, &zv_blackcelllist_s::lteCellNum, sameLte);
}

// Gives a copy made under the lock, and works with the function switched off too.
uint32_t zv_nw_get_black_cell(uint8_t nSim, zv_blackcelllist_s *list)
{
    if (!zv_sim_is_valid(nSim) || list == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    osiMutex_t *lock = listLock();
    if (lock == nullptr)
        return ZV_NW_EXECUTE_ERR;
    osiMutexLock(lock);
    *list = g_zorvBlackCellList[nSim];
    osiMutexUnlock(lock);
    return 0;
}

// Sends the list as it stands, even when empty. With the function switched off nothing is sent and
// the caller gets an error.
uint32_t zorv_nw_set_black_cell_again(uint8_t nSim)
{
    if (!zv_sim_is_valid(nSim))
        return ZV_NW_INVALID_PARAM_ERR;
    if (!functionOn(nSim))
        return ZV_NW_EXECUTE_ERR;
    osiMutex_t *lock = listLock();
    if (lock == nullptr)
        return ZV_NW_EXECUTE_ERR;
    osiMutexLock(lock);
    const uint32_t rc = sendList(nSim);
    osiMutexUnlock(lock);
    return rc;
}

uint32_t zv_nw_set_auto_black_elec_fence(uint8_t nSim, const zv_auto_black_elecfence_cfg_s *cfg)
{
    // The limit on time protects the cast below, where 256 would turn into 0.
    if (!zv_sim_is_valid(nSim) || cfg == nullptr || cfg->time > 255 || cfg->enable > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    // The modem's flag has the opposite sense: set, it keeps the fence off.
    const uint8_t flag = cfg->enable == 0 ? 1 : 0;
    if (CFW_SetEleFence(flag, CFW_SIM_ID(nSim)) != 0 || CFW_SetEleFenceTimer(uint8_t(cfg->time), CFW_SIM_ID(nSim)) != 0)
        return ZV_NW_EXECUTE_ERR;
    return 0;
}

uint32_t zv_nw_get_auto_black_elec_fence(uint8_t nSim, zv_auto_black_elecfence_cfg_s *cfg)
{
    if (!zv_sim_is_valid(nSim) || cfg == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    // Turns the modem's flag back: 0 is reported as enabled.
    cfg->enable = CFW_GetEleFence(CFW_SIM_ID(nSim)) == 0 ? 1 : 0;
    cfg->time = CFW_GetEleFenceTimer(CFW_SIM_ID(nSim));
    return 0;
}

} // extern "C"
