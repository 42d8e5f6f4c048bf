// Cell information: the serving and neighbour cells of a SIM from the
// modem's engineering-mode measurement. A measurement is started with a
// function selection, the modem says what is ready (event 1151), this side
// reads the records and ends the measurement, and the end's answer (event
// 1152) releases the waiting caller. One measurement per SIM at a time; its
// state lives in static storage, and a caller that gives up lets an answer
// being handled finish first, so that nothing writes into its records after
// it returned.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'C')

#include <string.h>

#include <algorithm>

#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

extern "C" osiThread_t *atEngineGetThreadId(void);

extern "C" {
bool zorv_get_cell_fun_status[2];
// The LTE timing advance, kept by the AT side from the modem's statistics.
extern uint16_t zorv_lte_ta[2];
}

namespace {

constexpr int kSims = 2;
constexpr uint32_t kEvMeasureReady = 1151;
constexpr uint32_t kEvMeasureStopped = 1152;
constexpr uint32_t kPhaseTimeoutMs = 10000;
constexpr uint8_t kStackRatLte = 4;
constexpr int kMaxNeighbours = 6;

struct Measurement {
    osiSemaphore_t *done = nullptr;
    zv_nw_emod_fill_t fill = nullptr;
    void *ctx = nullptr;
    uint16_t uti = 0;
    // The start's UTI, kept apart: the start's answer moves `uti` on to the
    // end's request while its callback still runs.
    uint16_t startUti = 0;
    uint32_t error_code = 1; // 1 until the phase succeeds
    bool active = false;
    // Started without a waiter: the end is told to `ended` on "ZUTIHandle",
    // and `timeout` (of that thread) gives the measurement up.
    zv_nw_emod_done_t ended = nullptr;
    osiTimer_t *timeout = nullptr;
};
Measurement gMeasure[kSims];

CFW_SIM_ID simId(uint8_t nSim) { return CFW_SIM_ID(nSim); }

// The measurement has ended (rc 0 when the phase succeeded): a waiting
// caller is released, one started without a waiter told, and the SIM free
// for the next.
void finish(Measurement &m, uint8_t sim, uint32_t rc)
{
    if (m.ended == nullptr) {
        osiSemaphoreRelease(m.done);
        return;
    }
    if (m.timeout != nullptr)
        osiTimerStop(m.timeout);
    const zv_nw_emod_done_t ended = m.ended;
    void *ctx = m.ctx;
    uint32_t critical = osiEnterCritical();
    m.active = false;
    m.fill = nullptr;
    m.ctx = nullptr;
    m.ended = nullptr;
    zorv_get_cell_fun_status[sim] = false;
    osiExitCritical(critical);
    ended(ctx, sim, rc);
}

uint32_t phaseResult(const Measurement &m) { return m.error_code != 0 ? ZV_NW_EXECUTE_ERR : ZV_NW_SUCCESS; }

void measureAnswer(void *p, const osiEvent_t *event)
{
    auto *m = static_cast<Measurement *>(p);
    const uint8_t sim = uint8_t(m - gMeasure);
    const uint32_t critical = osiEnterCritical();
    const bool mine = m->active && CFW_EVENT_UTI(event->param3) == m->uti;
    osiExitCritical(critical);
    if (!mine)
        return;
    if (event->id == kEvMeasureReady) {
        if (CFW_EVENT_TYPE(event->param3) != 0) {
            m->error_code = 1;
            return finish(*m, sim, phaseResult(*m));
        }
        const uint32_t kind = event->param2;
        if (kind >= 1 && kind <= 3 && m->fill != nullptr)
            m->error_code = m->fill(m->ctx, sim, kind) ? 0 : 1;
        // The end answers to a UTI of its own, to the same handler.
        const uint16_t uti = cfwRequestUTIEx(measureAnswer, m, atEngineGetThreadId(), true);
        m->uti = uti;
        if (uti == CFW_UTI_INVALID || CFW_EmodOutfieldTestEnd(uti, simId(sim)) != 0) {
            if (uti != CFW_UTI_INVALID && m->ended != nullptr)
                cfwReleaseUTI(uti);
            m->error_code = 1;
            finish(*m, sim, phaseResult(*m));
        }
    } else if (event->id == kEvMeasureStopped) {
        if (CFW_EVENT_TYPE(event->param3) != 0)
            m->error_code = 1;
        finish(*m, sim, phaseResult(*m));
    }
}

// A measurement started without a waiter gets no answer in time: the modem
// is told to end it and its late answers find it gone.
void measureTimedOut(void *p)
{
    auto *m = static_cast<Measurement *>(p);
    const uint8_t sim = uint8_t(m - gMeasure);
    if (!m->active || m->ended == nullptr)
        return;
    ZV_LOG("sim%d measurement timed out", sim);
    cfwReleaseUTI(m->uti);
    CFW_EmodOutfieldTestEnd(cfwRequestNoWaitUTI(), simId(sim));
    finish(*m, sim, ZV_NW_SEMAPHORE_TIMEOUT_ERR);
}

// Takes the SIM's one measurement; false while another runs there.
bool claimSim(uint8_t nSim)
{
    const uint32_t critical = osiEnterCritical();
    const bool busy = zorv_get_cell_fun_status[nSim];
    zorv_get_cell_fun_status[nSim] = true;
    osiExitCritical(critical);
    return !busy;
}

// Arms `m` for one phase (a waiter when `ended` is null) and asks the modem
// to start it. On a refusal the start's UTI is given back and false
// returned; disarming `m` is left to the caller, which knows who waits.
bool startPhase(uint8_t nSim, Measurement &m, uint8_t phase, zv_nw_emod_fill_t fill, zv_nw_emod_done_t ended,
                void *ctx)
{
    const uint8_t rat = CFW_NWGetStackRat(simId(nSim));
    CFW_TSM_FUNCTION_SELECT select{};
    select.nServingCell = phase == 0 ? 1 : 0;
    select.nNeighborCell = phase == 1 ? 1 : 0;
    select.nCurrentNetMode = rat == 0 ? kStackRatLte : rat;
    const uint32_t critical = osiEnterCritical();
    m.fill = fill;
    m.ctx = ctx;
    m.ended = ended;
    m.error_code = 1;
    m.active = true;
    osiExitCritical(critical);
    m.uti = cfwRequestUTIEx(measureAnswer, &m, atEngineGetThreadId(), true);
    m.startUti = m.uti;
    if (m.uti != CFW_UTI_INVALID && CFW_EmodOutfieldTestStart(&select, m.uti, simId(nSim)) == 0)
        return true;
    if (m.uti != CFW_UTI_INVALID)
        cfwReleaseUTI(m.uti);
    return false;
}

// MCC and MNC from the three PLMN octets in 3GPP order.
void plmnOf(const uint8_t *p, int32_t *mcc, int32_t *mnc, char *mnc_len)
{
    *mcc = (p[0] & 0xF) * 100 + (p[0] >> 4) * 10 + (p[1] & 0xF);
    if ((p[1] >> 4) < 0xA) {
        *mnc = (p[2] & 0xF) * 100 + (p[2] >> 4) * 10 + (p[1] >> 4);
        *mnc_len = 3;
    } else {
        *mnc = (p[2] & 0xF) * 10 + (p[2] >> 4);
        *mnc_len = 2;
    }
}

struct CellRequest {
    zv_nw_cell_info_s *out;
    uint8_t phase;
};

bool readLte(uint8_t nSim, CFW_NET_INFO_T_V2 *info)
{
    uint32_t rc = CFW_GetLETRealTimeInfoV3(info, simId(nSim));
    if (rc == 0)
        return true;
    CFW_NET_INFO_T older{};
    rc = CFW_GetLETRealTimeInfo(&older, simId(nSim));
    if (rc != 0) {
        ZV_LOG("GetLTEInfo ERR:0x%x", (unsigned)rc);
        return false;
    }
    memset(info, 0, sizeof *info);
    zorv_convert_ltecellinfo(info, &older);
    return true;
}

bool fillCells(void *p, uint8_t nSim, uint32_t kind)
{
    auto *req = static_cast<CellRequest *>(p);
    zv_nw_cell_info_s *out = req->out;
    if (kind == 1 || kind == 2) {
        CFW_TSM_CURR_CELL_INFO cur{};
        CFW_TSM_ALL_NEBCELL_INFO nb{};
        const uint32_t rc = CFW_GetCellInfo(&cur, &nb, simId(nSim));
        if (rc != 0) {
            if (kind == 1)
                ZV_LOG("GetSCell ERR:0x%x", (unsigned)rc);
            else
                ZV_LOG("GetNCell ERR:0x%x", (unsigned)rc);
            return false;
        }
        out->gsm_info_valid = 1;
        if (kind == 1) {
            if (out->gsm_info_num >= 7)
                return true;
            zv_nw_gsm_cell_info_s &c = out->gsm_info[out->gsm_info_num++];
            c.flag = 0;
            c.cid = cur.nTSM_CellID[0] << 8 | cur.nTSM_CellID[1];
            c.lac = cur.nTSM_LAI[3] << 8 | cur.nTSM_LAI[4];
            plmnOf(cur.nTSM_LAI, &c.mcc, &c.mnc, &c.mnc_len);
            c.arfcn = cur.nTSM_Arfcn;
            c.bsic = char(cur.nTSM_Bsic);
            c.rssi = cur.nTSM_AvRxLevel < 64 ? cur.nTSM_AvRxLevel - 111 : -48;
            c.RX_dBm = char(cur.nTSM_RxDbm);
            c.ta = cur.nTSM_TimeADV == 255 ? 0xFFFF : cur.nTSM_TimeADV;
            return true;
        }
        int count = nb.nTSM_NebCellNUM;
        if (count > kMaxNeighbours) {
            ZV_LOG("NebCellNUM=%d", count);
            count = kMaxNeighbours;
        }
        for (int i = 0; i < count && out->gsm_info_num < 7; i++) {
            const CFW_TSM_NEIGHBOR_CELL_INFO &n = nb.nTSM_NebCell[i];
            zv_nw_gsm_cell_info_s &c = out->gsm_info[out->gsm_info_num++];
            c.flag = 1;
            c.cid = n.nTSM_CellID[0] << 8 | n.nTSM_CellID[1];
            c.lac = n.nTSM_LAI[3] << 8 | n.nTSM_LAI[4];
            plmnOf(n.nTSM_LAI, &c.mcc, &c.mnc, &c.mnc_len);
            c.arfcn = n.nTSM_Arfcn;
            c.bsic = char(n.nTSM_Bsic);
            c.rssi = n.nTSM_AvRxLevel < 64 ? n.nTSM_AvRxLevel - 111 : -48;
        }
        return true;
    }
    CFW_NET_INFO_T_V2 info;
    if (!readLte(nSim, &info))
        return false;
    out->lte_info_valid = 1;
    const auto &lte = info.nwCapabilityLte;
    if (req->phase == 0) {
        if (out->lte_info_num >= 7)
            return true;
        zv_nw_lte_cell_info_s &c = out->lte_info[out->lte_info_num++];
        const cfw_lteScell_t_V2 &s = lte.lteScell;
        c.flag = 0;
        c.cid = int32_t(s.cellId | s.enodeBID << 8);
        plmnOf(s.plmn, &c.mcc, &c.mnc, &c.mnc_len);
        c.tac = s.tac;
        c.pci = s.pcid;
        c.earfcn = int32_t(s.dlEarfcn);
        c.rssi = s.rsrp - 140;
        c.RX_dBm = char(s.rxPower / 16);
        c.ta = zorv_lte_ta[nSim];
        return true;
    }
    int count = lte.lteNcellNum;
    if (count > kMaxNeighbours) {
        ZV_LOG("lteNcellNum=%d", count);
        count = kMaxNeighbours;
    }
    for (int i = 0; i < count && out->lte_info_num < 7; i++) {
        const cfw_lteNcell_t_V2 &n = lte.lteNcell[i];
        zv_nw_lte_cell_info_s &c = out->lte_info[out->lte_info_num++];
        c.flag = 1;
        c.cid = int32_t(n.cellAccRelInfo.cellId | n.cellAccRelInfo.enodeBID << 8);
        plmnOf(n.cellAccRelInfo.plmn, &c.mcc, &c.mnc, &c.mnc_len);
        c.tac = n.cellAccRelInfo.tac;
        c.pci = n.pcid;
        c.earfcn = int32_t(n.frequency);
        c.rssi = n.rsrp - 140;
        c.ta = 0xFFFF;
    }
    return true;
}

uint32_t runPhases(uint8_t nSim, zv_nw_cell_info_s *cell_info, uint8_t lastPhase, bool force)
{
    if (!zv_sim_is_valid(nSim) || cell_info == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    if (zorv_nw_info_allow_query(nSim, force, ZORV_REG_CS_PS) != 1) {
        if (lastPhase == 0)
            ZV_LOG("nw not rdy");
        return ZV_NW_NOT_SEARCHING_ERR;
    }
    memset(cell_info, 0, sizeof *cell_info);
    for (uint8_t phase = 0; phase <= lastPhase; phase++) {
        CellRequest req = {cell_info, phase};
        const uint32_t rc = zv_nw_emod_measure(nSim, phase, fillCells, &req, kPhaseTimeoutMs);
        if (rc != 0) {
            if (rc == ZV_NW_EXECUTE_ERR && phase == 0)
                ZV_LOG("Scell req err");
            else if (rc == ZV_NW_EXECUTE_ERR)
                ZV_LOG("Ncell req err");
            return rc;
        }
    }
    zv_nw_sort_cell_info_by_rssi(cell_info);
    return ZV_NW_SUCCESS;
}

// A waiting caller's measurement whose wait gave up: its answers' callback
// reads the caller's `fill` and context (a record on the caller's stack) and
// may be running now, the start's answer asking for the end with a UTI of
// its own. Each registration settles in turn until none is left that an
// answer could take, so that nothing runs with the caller's context once the
// caller returns; true when the measurement ended meanwhile after all. The
// start's registration goes first: once its answer took it, settling it
// waits for that callback, which may have moved `uti` on to the end's
// request already and may still release `done`.
bool settledAnswered(Measurement &m)
{
    uint16_t settled = m.startUti;
    cfwSettleUTI(settled, &m, atEngineGetThreadId());
    while (m.uti != settled) {
        settled = m.uti;
        cfwSettleUTI(settled, &m, atEngineGetThreadId());
    }
    return osiSemaphoreTryAcquire(m.done, 0);
}

} // namespace

extern "C" {

bool zv_nw_emod_busy(uint8_t nSim) { return nSim < kSims && zorv_get_cell_fun_status[nSim]; }

uint32_t zv_nw_emod_measure(uint8_t nSim, uint8_t phase, zv_nw_emod_fill_t fill, void *ctx, uint32_t timeout_ms)
{
    if (!zv_sim_is_valid(nSim) || nSim >= kSims || phase > 1)
        return ZV_NW_INVALID_PARAM_ERR;
    if (!claimSim(nSim))
        return ZV_NW_EXECUTE_ERR;
    Measurement &m = gMeasure[nSim];
    if (m.done == nullptr)
        m.done = osiSemaphoreCreate(1, 0);
    uint32_t rc = ZV_NW_SUCCESS;
    if (m.done == nullptr) {
        rc = ZV_NW_SEMAPHORE_CREATE_ERR;
    } else {
        while (osiSemaphoreTryAcquire(m.done, 0)) {
        }
        if (!startPhase(nSim, m, phase, fill, nullptr, ctx)) {
            ZV_LOG("start emod fail");
            rc = ZV_NW_CFW_EMOD_START_ERR;
        } else if (!osiSemaphoreTryAcquire(m.done, timeout_ms) && !settledAnswered(m)) {
            const uint16_t end = cfwRequestNoWaitUTI();
            CFW_EmodOutfieldTestEnd(end, simId(nSim));
            rc = ZV_NW_SEMAPHORE_TIMEOUT_ERR;
        } else if (m.error_code != 0) {
            rc = ZV_NW_EXECUTE_ERR;
        }
        const uint32_t critical = osiEnterCritical();
        m.active = false;
        m.fill = nullptr;
        m.ctx = nullptr;
        osiExitCritical(critical);
        cfwReleaseUTI(m.uti);
    }
    const uint32_t critical = osiEnterCritical();
    zorv_get_cell_fun_status[nSim] = false;
    osiExitCritical(critical);
    return rc;
}

uint32_t zv_nw_emod_measure_async(uint8_t nSim, uint8_t phase, zv_nw_emod_fill_t fill, zv_nw_emod_done_t done,
                                  void *ctx, uint32_t timeout_ms)
{
    if (!zv_sim_is_valid(nSim) || nSim >= kSims || phase > 1 || done == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    if (osiThreadCurrent() != atEngineGetThreadId())
        return ZV_NW_INVALID_PARAM_ERR; // its answers and its time-out run there, one at a time
    if (!claimSim(nSim))
        return ZV_NW_EXECUTE_ERR;
    Measurement &m = gMeasure[nSim];
    if (m.timeout == nullptr)
        m.timeout = osiTimerCreate(atEngineGetThreadId(), measureTimedOut, &m);
    if (m.timeout == nullptr || !startPhase(nSim, m, phase, fill, done, ctx)) {
        ZV_LOG("start emod fail");
        const uint32_t critical = osiEnterCritical();
        m.active = false;
        m.fill = nullptr;
        m.ctx = nullptr;
        m.ended = nullptr;
        zorv_get_cell_fun_status[nSim] = false;
        osiExitCritical(critical);
        return ZV_NW_CFW_EMOD_START_ERR;
    }
    osiTimerStart(m.timeout, timeout_ms);
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_sort_cell_info_by_rssi(zv_nw_cell_info_s *cell_info)
{
    if (cell_info == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    auto stronger = [](const auto &a, const auto &b) { return a.rssi > b.rssi; };
    if (cell_info->gsm_info_valid && cell_info->gsm_info_num >= 3 && cell_info->gsm_info_num <= 7)
        std::sort(cell_info->gsm_info + 1, cell_info->gsm_info + cell_info->gsm_info_num, stronger);
    if (cell_info->lte_info_valid && cell_info->lte_info_num >= 3 && cell_info->lte_info_num <= 7)
        std::sort(cell_info->lte_info + 1, cell_info->lte_info + cell_info->lte_info_num, stronger);
    return ZV_NW_SUCCESS;
}

uint32_t zv_nw_get_cell_info_by_mode(uint8_t nSim, zv_nw_cell_info_s *cell_info, bool async_enable)
{
    // The asynchronous form is run by the network thread for its request
    // (event 0x86000007), which waits for the phases here as well.
    (void)async_enable;
    return runPhases(nSim, cell_info, 1, true);
}

uint32_t zv_nw_get_cell_info(uint8_t nSim, zv_nw_cell_info_s *cell_info)
{
    return zv_nw_get_cell_info_by_mode(nSim, cell_info, false);
}

uint32_t zv_nw_get_servingcell_info(uint8_t nSim, zv_nw_cell_info_s *cell_info)
{
    return runPhases(nSim, cell_info, 0, true);
}

uint32_t zv_nw_get_scell_timing_advance(uint8_t nSim, zv_nw_scell_ta_info_s *info)
{
    if (!zv_sim_is_valid(nSim) || info == nullptr)
        return ZV_NW_INVALID_PARAM_ERR;
    zv_nw_cell_info_s cells;
    const uint32_t rc = zv_nw_get_servingcell_info(nSim, &cells);
    if (rc != 0)
        return rc;
    if (cells.lte_info_valid) {
        if (cells.lte_info_num < 1 || cells.lte_info[0].flag != 0) {
            ZV_LOG("emod err:%d", 1);
            return ZV_NW_CFW_EMOD_START_ERR;
        }
        info->pci = uint16_t(cells.lte_info[0].pci);
        info->freq = uint32_t(cells.lte_info[0].earfcn);
        info->ta = cells.lte_info[0].ta;
        return ZV_NW_SUCCESS;
    }
    if (cells.gsm_info_valid) {
        if (cells.gsm_info_num < 1 || cells.gsm_info[0].flag != 0) {
            ZV_LOG("emod err:%d", 2);
            return ZV_NW_CFW_EMOD_START_ERR;
        }
        info->pci = uint16_t(uint8_t(cells.gsm_info[0].bsic));
        info->freq = uint32_t(cells.gsm_info[0].arfcn);
        info->ta = cells.gsm_info[0].ta;
        return ZV_NW_SUCCESS;
    }
    return ZV_NW_EXECUTE_ERR;
}

void zorv_convert_ltecellinfo(CFW_NET_INFO_T_V2 *newer, const CFW_NET_INFO_T *older)
{
    if (newer == nullptr || older == nullptr)
        return;
    memcpy(&newer->nwCapabilityLte.lteScell, &older->nwCapabilityLte.lteScell, sizeof(cfw_lteScell_t));
    newer->nwCapabilityLte.lteNcellNum = older->nwCapabilityLte.lteNcellNum;
    for (unsigned i = 0; i < older->nwCapabilityLte.lteNcellNum && i < 9; i++) {
        const cfw_lteNcell_t &o = older->nwCapabilityLte.lteNcell[i];
        cfw_lteNcell_t_V2 &n = newer->nwCapabilityLte.lteNcell[i];
        n.frequency = o.frequency;
        n.pcid = o.pcid;
        n.bandWidth = o.bandWidth;
        n.rsrp = o.rsrp;
        n.rsrq = o.rsrq;
        n.Srxlev = o.Srxlev;
        n.cellAccRelInfo = o.cellAccRelInfo;
        n.sinr = 0xFFFF;
        n.rssi = -1;
    }
}

void zorv_nw_lte_ta_update(uint8_t nSim, uint16_t ta)
{
    if (nSim < kSims)
        zorv_lte_ta[nSim] = ta;
}

} // extern "C"
