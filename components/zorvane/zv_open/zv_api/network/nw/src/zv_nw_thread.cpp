// The network event thread "ZVNwThread": the AT side's modem-event handlers
// post short events here; the thread queries the modem for the current
// values, compares them with what it last reported for the SIM and calls
// the applications' callbacks only when something changed.
//
// Callbacks run outside the callback-list lock (on a copy of the list), so a
// callback that registers, or that waits for a task which is registering,
// cannot deadlock the list. A removal from another task waits until a
// dispatch that may still call the removed callback has finished.
//
// Posting never blocks. When the queue is full the event is not lost
// silently: it is traced and, for the kinds the thread re-reads from the
// modem anyway (signal, registration, network time), folded into a pending
// mark that the thread handles on its next pass.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'V', 'N', 'W')

#include <stdlib.h>
#include <string.h>

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

extern "C" {
uint32_t zv_nw_dropped_events = 0;
void ZORV_MID_update_netinfo(uint8_t nSim, uint8_t state);
}

namespace {

constexpr uint32_t kPriority = 24;
constexpr uint32_t kStack = 4096;
constexpr uint32_t kEvents = 20;
constexpr uint8_t kStackRatLte = 4;
constexpr unsigned kSims = 2;

struct CbEntry {
    CbEntry *prev;
    CbEntry *next;
    osiThread_t *task_ref;
    zv_nw_callback event_cb;
};

osiThread_t *gThread = nullptr;
osiMutex_t *zv_nw_cb_list_lock = nullptr;
osiMutex_t *gDispatchLock = nullptr;
CbEntry zv_nw_cb_list = {&zv_nw_cb_list, &zv_nw_cb_list, nullptr, nullptr};

zv_nw_common_reg_status_info_s last_voice_info[kSims] = {{0xFF, 0, 0, 0xFF, 0}, {0xFF, 0, 0, 0xFF, 0}};
zv_nw_common_reg_status_info_s last_data_info[kSims] = {{0xFF, 0, 0, 0xFF, 0}, {0xFF, 0, 0, 0xFF, 0}};
zv_nw_signal_strength_info_s last_signal_info[kSims] = {{99, 99, 255, 255, 0}, {99, 99, 255, 255, 0}};

// Pending marks of events the full queue refused: bit (kind - 1) per SIM.
uint32_t gPending[kSims] = {};

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
int32_t be16(const uint8_t *p) { return int32_t(p[0]) << 8 | p[1]; }
int32_t be32(const uint8_t *p) { return int32_t(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]); }

// Calls every registered callback with (SIM, id, payload).
void dispatch(uint8_t nSim, uint32_t id, void *payload)
{
    osiMutexLock(gDispatchLock);
    osiMutexLock(zv_nw_cb_list_lock);
    unsigned count = 0;
    for (CbEntry *e = zv_nw_cb_list.next; e != &zv_nw_cb_list; e = e->next)
        count++;
    auto *cbs = count != 0 ? static_cast<zv_nw_callback *>(malloc(count * sizeof(zv_nw_callback))) : nullptr;
    unsigned n = 0;
    if (cbs != nullptr) {
        for (CbEntry *e = zv_nw_cb_list.next; e != &zv_nw_cb_list; e = e->next)
            cbs[n++] = e->event_cb;
    } else if (count != 0) {
        ZV_LOG("no memory for callbacks of 0x%08x", (unsigned)id);
    }
    osiMutexUnlock(zv_nw_cb_list_lock);
    for (unsigned i = 0; i < n; i++)
        cbs[i](nSim, id, payload);
    free(cbs);
    osiMutexUnlock(gDispatchLock);
}

void onSignal(uint8_t nSim)
{
    zv_nw_signal_strength_info_s now = {99, 99, 255, 255, 0};
    const CFW_SIM_ID sim = CFW_SIM_ID(nSim);
    if (CFW_NWGetStackRat(sim) != kStackRatLte) {
        uint8_t level = 99, ber = 99;
        if (CFW_NwGetSignalQuality(&level, &ber, sim) == 0) {
            now.rssi = level == 99 ? 99 : -int32_t(level);
            now.bitErrorRate = ber;
        }
    } else {
        CFW_NW_QUAL_INFO q = {};
        if (CFW_NwGetQualReport(&q, sim) == 0) {
            now.rssi = q.nRssidBm;
            now.rsrp = clamp(q.iRsrp, 0, 97) - 140;
            now.rsrq = clamp(q.iRsrq, 0, 34) / 2 - 20;
        }
    }
    zv_nw_signal_strength_info_s &last = last_signal_info[nSim];
    if (now.rssi == last.rssi && now.rsrp == last.rsrp && now.rsrq == last.rsrq &&
        now.bitErrorRate == last.bitErrorRate)
        return;
    dispatch(nSim, ZV_NW_EVENT_SIGNAL, &now);
    last.rssi = now.rssi;
    last.rsrp = now.rsrp;
    last.rsrq = now.rsrq;
    last.bitErrorRate = now.bitErrorRate;
}

void onRegistration(uint8_t nSim, uint32_t id)
{
    const CFW_SIM_ID sim = CFW_SIM_ID(nSim);
    CFW_NW_STATUS_INFO st = {};
    const uint32_t ret = id == ZV_NW_EVENT_VOICE_REG ? CFW_NwGetStatus(&st, sim) : CFW_GprsGetstatus(&st, sim);
    if (ret != 0)
        return;
    zv_nw_common_reg_status_info_s rec = {};
    rec.state = zorv_regstatus_kvr2zorv(nSim, st.nStatus);
    rec.lac = be16(&st.nAreaCode[3]);
    if (CFW_NWGetStackRat(sim) == kStackRatLte) {
        rec.cid = be32(st.nCellId);
        rec.act = ZV_NW_ACCESS_TECH_E_UTRAN;
    } else {
        rec.cid = be16(st.nCellId);
        rec.act = ZV_NW_ACCESS_TECH_GSM;
    }
    zv_nw_common_reg_status_info_s &last = id == ZV_NW_EVENT_VOICE_REG ? last_voice_info[nSim] : last_data_info[nSim];
    if (rec.state == last.state && rec.lac == last.lac && rec.cid == last.cid && rec.act == last.act)
        return;
    zorv_nw_refresh_sim_opername(nSim, rec.state == 1);
    rec.ue_state = zv_nw_get_ue_stat(nSim);
    dispatch(nSim, id, &rec);
    last = rec;
    if (rec.state == 1 || rec.state == 5) {
        ZORV_MID_update_netinfo(nSim, rec.state);
        zv_nw_set_cxreg_reject_status(nSim, 0);
    }
    zorv_netlight_deal_network_change(nSim, zorv_get_regstatus(nSim) == 1);
}

void onNitz(uint8_t nSim)
{
    zv_nw_nitz_time_info_s t = {};
    if (zv_nw_get_nitz_time_info(&t) != 0)
        return;
    dispatch(nSim, ZV_NW_EVENT_NITZ, &t);
}

// An application's request for cell information: measured here, on this
// thread (never "ZUTIHandle", where the measurement's answers arrive), and
// handed to the callbacks as event 0x86000008; a failed request gives them
// an all-zero record.
void onCellRequest(uint8_t nSim)
{
    auto *cells = static_cast<zv_nw_cell_info_s *>(calloc(1, sizeof(zv_nw_cell_info_s)));
    if (cells == nullptr) {
        ZV_LOG("malloc fail");
        return;
    }
    if (zv_nw_get_cell_info_by_mode(nSim, cells, true) != 0)
        memset(cells, 0, sizeof *cells);
    dispatch(nSim, ZV_NW_EVENT_CELL_INFO, cells);
    free(cells);
}

void handle(const osiEvent_t &ev)
{
    const uint8_t nSim = uint8_t(ev.param1 & 0xFF);
    if (!zv_sim_is_valid(nSim))
        return;
    switch (ev.id) {
    case ZV_NW_EVENT_SIGNAL:
        onSignal(nSim);
        break;
    case ZV_NW_EVENT_VOICE_REG:
    case ZV_NW_EVENT_DATA_REG:
        onRegistration(nSim, ev.id);
        break;
    case ZV_NW_EVENT_NITZ:
        onNitz(nSim);
        break;
    case ZV_NW_EVENT_CELL_REQ:
        onCellRequest(nSim);
        break;
    case ZV_NW_EVENT_CAUSE: {
        zv_nw_cause_s cause = {uint8_t(ev.param2), int32_t(ev.param3)};
        // Recorded first, so the registration reads and +CEER see it; a
        // cause that cannot be recorded (no cause) reaches no callback.
        if (zv_nw_set_cause(nSim, cause.causeId, cause.causeDetail) != 0)
            break;
        dispatch(nSim, ev.id, &cause);
        break;
    }
    default:
        ZV_LOG("unknown event 0x%08x", (unsigned)ev.id);
        break;
    }
}

// Events the full queue refused, handled as if they had arrived now.
void handlePending()
{
    for (uint8_t sim = 0; sim < kSims; sim++) {
        const uint32_t critical = osiEnterCritical();
        const uint32_t bits = gPending[sim];
        gPending[sim] = 0;
        osiExitCritical(critical);
        for (uint32_t kind = 1; kind <= 4; kind++) {
            if (bits & (1u << (kind - 1))) {
                const osiEvent_t ev = {0x86000000u | kind, sim, 0, 0};
                handle(ev);
            }
        }
    }
}

void nwThreadMain(void *)
{
    osiThread_t *self = osiThreadCurrent();
    for (;;) {
        osiEvent_t ev = {};
        if (!osiEventWait(self, &ev))
            continue;
        if (ev.id != 0) {
            ZV_LOG("event:0x%08x/0x%08x/0x%08x/0x%08x", (unsigned)ev.id, (unsigned)ev.param1, (unsigned)ev.param2,
                   (unsigned)ev.param3);
            handle(ev);
        }
        handlePending();
    }
}

} // namespace

extern "C" {

osiThread_t *zv_nw_init(void)
{
    if (gThread != nullptr)
        return gThread;
    if (zv_nw_cb_list_lock == nullptr)
        zv_nw_cb_list_lock = osiMutexCreate();
    if (gDispatchLock == nullptr)
        gDispatchLock = osiMutexCreate();
    zv_nw_cb_list.next = zv_nw_cb_list.prev = &zv_nw_cb_list;
    // The stored registration-report modes; none stored leaves mode 0.
    if (zv_nw_get_cxreg_mode_from_nv() != 0)
        ZV_LOG("read %s fail", "cxreg err");
    gThread = osiThreadCreate("ZVNwThread", nwThreadMain, nullptr, kPriority, kStack, kEvents);
    if (gThread == nullptr)
        ZV_LOG("create nw thread fail");
    return gThread;
}

bool zv_nw_send_event(uint32_t id, uint32_t nParam1, uint32_t nParam2, uint32_t nParam3)
{
    if (gThread == nullptr)
        return false;
    const osiEvent_t ev = {id, nParam1, nParam2, nParam3};
    if (osiEventTrySend(gThread, &ev, 0))
        return true;
    const uint8_t sim = uint8_t(nParam1 & 0xFF);
    const uint32_t kind = id & 0xFFFF;
    const bool foldable = (id & 0xFFFF0000u) == 0x86000000u && kind >= 1 && kind <= 4 && sim < kSims;
    const uint32_t critical = osiEnterCritical();
    zv_nw_dropped_events++;
    if (foldable)
        gPending[sim] |= 1u << (kind - 1);
    osiExitCritical(critical);
    OSI_LOGW("nw event 0x%08x sim %d: queue full, %s", (unsigned)id, sim, foldable ? "folded" : "dropped");
    return false;
}

uint32_t zv_nw_register_cb(zv_nw_callback nw_cb)
{
    osiThread_t *task = osiThreadCurrent_Ex();
    if (task == nullptr)
        return ZV_NW_EXECUTE_ERR;
    if (zv_nw_cb_list_lock == nullptr)
        return ZV_NW_EXECUTE_ERR;
    bool removed = false;
    CbEntry *gone = nullptr;
    osiMutexLock(zv_nw_cb_list_lock);
    CbEntry *e = zv_nw_cb_list.next;
    while (e != &zv_nw_cb_list && e->task_ref != task)
        e = e->next;
    if (e != &zv_nw_cb_list) {
        if (nw_cb != nullptr) {
            e->event_cb = nw_cb;
        } else {
            e->prev->next = e->next;
            e->next->prev = e->prev;
            gone = e;
            removed = true;
        }
    } else if (nw_cb != nullptr) {
        auto *n = static_cast<CbEntry *>(malloc(sizeof(CbEntry)));
        if (n == nullptr) {
            osiMutexUnlock(zv_nw_cb_list_lock);
            return ZV_NW_NO_MEM_ERR;
        }
        *n = CbEntry{zv_nw_cb_list.prev, &zv_nw_cb_list, task, nw_cb};
        zv_nw_cb_list.prev->next = n;
        zv_nw_cb_list.prev = n;
    }
    osiMutexUnlock(zv_nw_cb_list_lock);
    free(gone);
    // A dispatch that copied the list before the removal may still call the
    // callback: let it finish first (the network thread itself cannot wait
    // for its own dispatch).
    if (removed && task != gThread && gDispatchLock != nullptr) {
        osiMutexLock(gDispatchLock);
        osiMutexUnlock(gDispatchLock);
    }
    return ZV_NW_SUCCESS;
}

} // extern "C"
