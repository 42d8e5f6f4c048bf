/* The application image's data calls over the open API's data-call family.
 * "datacall_control" runs the state machine on the events the image's starts,
 * the network and the activations report; "datacall_execute" performs the
 * blocking activations. Both talk through two queues of 8-byte messages. */
#include "vessik_datacall.h"

#include <stdarg.h>
#include <string.h>

#include "osi_api.h"
#include "vessik_nw.h"
#include "vessik_os.h"
#include "vessik_sim.h"
#include "zv_datacall.h"
#include "zv_nw.h"

namespace {

// Keeps one slot per profile and moves it between inactive and active. A start fills the slot and
// posts its address to the control thread, whose state machine decides when to activate. The
// execute thread then waits for registration, brings the connection up, calls the image back and
// posts the outcome, which resets or advances the retry back-off. Platform callbacks for
// registration loss and deactivation mark slots inactive and post events as well. The semaphores
// and queues must exist before a start uses them, so the first start makes sure of the set-up.
enum Event : uint8_t {
    kInit = 1,
    kWaitForever = 2,
    kWaitTimeout = 3,
    kNetworkConnect = 4,
    kNetworkDisconnect = 5,
    kPdpDeactive = 6,
    kSyncRequest = 8,
    kAsyncRequest = 9,
    kSucceeded = 10,
    kFailed = 11,
    kTimer = 12,
    kException = 13,
};

enum Command : uint8_t { kActivate = 1, kReconnectSweep = 2 };

// One more than the highest profile, so that a profile number indexes the table directly; slot 0
// belongs to no profile.
constexpr unsigned kSlots = 8;
constexpr unsigned kQueueDepth = 10;
constexpr uint32_t kSyncWaitMs = 8000;
constexpr uint32_t kRegisterWaitS = 10;
constexpr uint32_t kSettleMs = 3000;
constexpr uint32_t kRetryGapMs = 20;
constexpr uint8_t kNoState = 0xFF;

struct Slot {
    int32_t profile_id;
    int32_t ip_type;
    int32_t auth_type;
    char apn[65];
    char user[65];
    char pwd[65];
    uint8_t sim_id;
    uint8_t auto_connect;
    uint8_t used;
    uint8_t datacall_status;
    uint8_t datacall_mode;
    uint8_t async_request_pending;
    Vessik_Sem_t sync_datacall_sem;
};

// The control thread reads report and the execute thread reads cmd. data carries a slot's address
// or, for a reconnect sweep, 1 for a single registration check and 0 for a timed wait.
struct Msg {
    uint8_t cmd;
    uint8_t report;
    uint32_t data;
};
static_assert(sizeof(Msg) == 8, "the queues' messages are 8 bytes");

Slot g_apn_info[kSlots];
Vessik_MsgQ_t event_report_msg_queue = 0;
Vessik_MsgQ_t command_send_msg_queue = 0;
Vessik_OSTimer_t datacall_timer = 0;
Vessik_Thread_t gControl = 0, gExecute = 0;
datacall_cb_t volatile user_cb = nullptr;
volatile uint8_t g_datacall_asyn = 0;
bool datacall_cb_register_flag = false;
bool network_cb_register_flag = false;
bool gFirstStart = true;
bool gFirstIndication = true;
uint8_t last_reg_state = kNoState;
uint16_t gReconnects = 0;
bool gTimerRunning = false;
volatile bool gRegistrationLost = false;
volatile bool gDeactivated = false;

bool validProfile(int profile) { return profile >= VESSIK_DATACALL_PROFILE_MIN && profile <= VESSIK_DATACALL_PROFILE_MAX; }

// Copies at most 64 characters and zero-fills the rest, so the result is terminated even when a
// 65-byte source field is not. A null source gives an empty text.
void copyText(char (&dst)[65], const char *src)
{
    memset(dst, 0, sizeof dst);
    if (src == nullptr)
        return;
    for (size_t i = 0; i + 1 < sizeof dst && src[i] != 0; i++)
        dst[i] = src[i];
}

// The put uses a wait of 0, so a full queue makes this return false instead of holding up a
// platform callback or the timer.
bool post(Vessik_MsgQ_t q, uint8_t cmd, uint8_t report, uint32_t data)
{
    const Msg m = {cmd, report, data};
    return Vessik_MsgQ_Put(q, &m, sizeof m, 0) == 0;
}

bool report(uint8_t event, uint32_t data = 0) { return post(event_report_msg_queue, 0, event, data); }
bool command(uint8_t cmd, uint32_t data) { return post(command_send_msg_queue, cmd, 0, data); }

// Turns the address in a message back into a slot by comparing it with the real slots. A value
// that matches none gives null, and the callers skip the request instead of following the number.
Slot *slotOf(uint32_t data)
{
    for (Slot &s : g_apn_info) {
        if (uint32_t(uintptr_t(&s)) == data)
            return &s;
    }
    return nullptr;
}

// 1 registered, 0 not within the time, -1 when the query fails.
int network_register_wait(uint8_t sim, uint32_t seconds)
{
    // Twenty polls a second, 50 ms apart: 10 s gives 200 pauses and a last query after them. With
    // 0 seconds there is one query and no pause, which the control thread uses to look without
    // blocking.
    const uint32_t polls = seconds * 20;
    for (uint32_t i = 0;; i++) {
        Vessik_NwRegisterStatusInfoStruct reg;
        if (Vessik_Nw_GetRegisterStatus(sim, &reg) != 0)
            return -1;
        if (reg.data_reg.status == 1 || reg.data_reg.status == 5)
            return 1;
        if (i >= polls)
            return 0;
        Vessik_msleep(50);
    }
}

// 1 active, 0 failed, -1 error.
int activate(Slot &s)
{
    // The connection is made from the platform's stored context for the profile, not from the
    // texts in the slot, which sameRequest() compares. If the context cannot be read, version 1
    // (ip_type 0, IPv4) with empty texts is used.
    zv_data_call_conf_s ctx = {};
    if (zv_datacall_get_pdp_context(s.sim_id, s.profile_id, &ctx) != 0) {
        ctx = zv_data_call_conf_s{};
        ctx.ip_version = 1;
    }
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; attempt++) {
        const int rc = zv_start_data_call(s.sim_id, s.profile_id, ctx.ip_version, ctx.apn_name, ctx.username,
                                          ctx.password, ctx.auth_type);
        // A call the platform already holds active counts as started, so a sweep over a slot that
        // was merely marked inactive here still succeeds. Both sides are compared as unsigned, so
        // a sign difference cannot hide the match.
        started = rc == 0 || uint32_t(rc) == uint32_t(ZV_DATACALL_REPEAT_ACTIVE_ERR);
        if (!started) {
            s.datacall_status = 0;
            Vessik_msleep(kRetryGapMs);
        }
    }
    if (!started)
        return 0;
    bool inactiveOnce = false;
    // tries counts failed queries, while an inactive answer is given one second look after 20 ms.
    // Failed, inactive, inactive returns 0, so the retry timer is used; three failed queries
    // return -1, which starts no timer.
    for (int tries = 0; tries < 3;) {
        zv_data_call_info_s info = {};
        if (zv_get_data_call_info(s.sim_id, s.profile_id, &info) != 0) {
            tries++;
            Vessik_msleep(kRetryGapMs);
            continue;
        }
        if (info.v4.state == 1 || info.v6.state == 1) {
            s.datacall_status = 1;
            return 1;
        }
        s.datacall_status = 0;
        if (inactiveOnce)
            return 0;
        inactiveOnce = true;
        Vessik_msleep(kRetryGapMs);
    }
    return -1;
}

uint8_t eventOf(int activation) { return activation == 1 ? kSucceeded : activation == 0 ? kFailed : kException; }

void callImage(const Slot &s)
{
    // The pointer is copied once, so a Vessik_DataCall_Deinit() on another thread between the test
    // and the call cannot turn it into null.
    if (datacall_cb_t cb = user_cb)
        cb(s.profile_id, s.sim_id, s.datacall_status);
}

void executeThread(void *)
{
    for (;;) {
        Msg m = {};
        if (Vessik_MsgQ_Get(command_send_msg_queue, &m, sizeof m, VESSIK_WAIT_FOREVER) != 0)
            continue;
        if (m.cmd == kActivate) {
            Slot *s = slotOf(m.data);
            if (s == nullptr)
                continue;
            const int reg = network_register_wait(s->sim_id, kRegisterWaitS);
            uint8_t event;
            if (reg < 0)
                event = kException;
            else if (reg == 0)
                event = kFailed;
            else if (s->datacall_status == 1)
                event = kSucceeded;
            else
                event = eventOf(activate(*s));
            // Released before the image's callback, so the waiting start is not held up by
            // whatever the callback does. The slot's status is final for this attempt by now, and
            // the start reads it after waking.
            if (s->datacall_mode == kSyncRequest && s->sync_datacall_sem != 0)
                Vessik_Semaphore_Release(s->sync_datacall_sem);
            callImage(*s);
            post(event_report_msg_queue, kActivate, event, 0);
        } else if (m.cmd == kReconnectSweep) {
            // After the retry timer (data 1) registration is checked just once; after a network
            // event (data 0) it may take up to 10 s. If it is still missing, no failure is
            // reported and no timer started: the next registration event triggers a new sweep.
            const int reg = network_register_wait(0, m.data == 1 ? 0 : kRegisterWaitS);
            if (reg < 0) {
                report(kException);
                continue;
            }
            if (reg == 0)
                continue;
            for (unsigned p = VESSIK_DATACALL_PROFILE_MIN; p <= VESSIK_DATACALL_PROFILE_MAX; p++) {
                Slot &s = g_apn_info[p];
                if (!s.used || !s.auto_connect || s.datacall_status == 1)
                    continue;
                const uint8_t event = eventOf(activate(s));
                callImage(s);
                report(event);
            }
        }
    }
}

// Every used slot reported inactive to the image; those without automatic
// reconnection are forgotten (only with an image callback).
void notify()
{
    // controlThread() calls this function, so these reports reach the image on that thread, not on
    // the execute thread.
    datacall_cb_t cb = user_cb;
    if (cb != nullptr) {
        for (unsigned p = VESSIK_DATACALL_PROFILE_MIN; p <= VESSIK_DATACALL_PROFILE_MAX; p++) {
            Slot &s = g_apn_info[p];
            if (!s.used)
                continue;
            cb(s.profile_id, s.sim_id, 0);
            if (!s.auto_connect) {
                // The semaphores are created once at set-up, so a forgotten slot must keep its own
                // for the next synchronous start.
                const Vessik_Sem_t sem = s.sync_datacall_sem;
                s = Slot{};
                s.sync_datacall_sem = sem;
            }
        }
    }
    gRegistrationLost = false;
    gDeactivated = false;
}

void onRetryTimer(void *) { report(kTimer); }

// 0 not inserted, 1 ready, -1 when the card cannot be read.
int simReady()
{
    Vessik_SIM_Status_e status = 0;
    int failures = 0;
    for (;;) {
        Vessik_SIM_Status_e now = 0;
        if (Vessik_SIM_GetCardStatus(0, &now) == 0)
            status = now;
        else if (++failures > 100)
            return -1;
        // Only status 21 is polled again, every 300 ms; another value is returned at once. Once 21
        // has been seen, a failed read keeps it and polling goes on, until the 101st failure gives
        // -1.
        if (status != 21)
            return status;
        Vessik_msleep(300);
    }
}

uint8_t backoff()
{
    // One timer serves all profiles, so several failures from one sweep use up a single back-off
    // step.
    if (gTimerRunning)
        return kWaitForever;
    // Steps through 1 to 10 and then starts over at 1, so the attempt after the 256 s wait is
    // followed by a 1 s wait again if it fails.
    gReconnects = uint16_t(gReconnects >= 10 ? 1 : gReconnects + 1);
    Vessik_OSTimerAttr attr = {vessikDataCallBackoffMs(gReconnects), false, onRetryTimer, nullptr};
    if (Vessik_OSTimer_Start(datacall_timer, &attr) != 0)
        return kException;
    gTimerRunning = true;
    return kWaitForever;
}

void onNetwork(uint8_t sim, uint32_t event_id, void *payload);

void controlThread(void *)
{
    // Events double as states: the report byte of a received message becomes the next state, and m
    // keeps its data for that state's case. A case that has finished its work returns to
    // kWaitForever.
    uint8_t state = kInit;
    Msg m = {};
    for (;;) {
        switch (state) {
        case kInit:
            if (datacall_timer == 0)
                datacall_timer = Vessik_OSTimer_Create();
            state = kWaitForever;
            if (datacall_timer == 0) {
                state = kException;
            } else if (!network_cb_register_flag) {
                if (zv_nw_register_cb(onNetwork) == 0)
                    network_cb_register_flag = true;
                else
                    state = kException;
            }
            break;
        case kWaitForever:
            state = Vessik_MsgQ_Get(event_report_msg_queue, &m, sizeof m, VESSIK_WAIT_FOREVER) == 0 ? m.report
                                                                                                    : uint8_t(kWaitForever);
            break;
        case kWaitTimeout:
            // Gives a loss or deactivation 3 s to settle before the image is told. If nothing
            // arrives and registration was not lost, the code goes on to kNetworkConnect to bring
            // the profiles back; if it was lost, it waits for the network's next report.
            if (Vessik_MsgQ_Get(event_report_msg_queue, &m, sizeof m, kSettleMs) == 0) {
                notify();
                state = m.report == kNetworkConnect || m.report == kTimer ? m.report : uint8_t(kWaitForever);
            } else if (gRegistrationLost) {
                notify();
                state = kWaitForever;
            } else {
                notify();
                state = kNetworkConnect;
            }
            break;
        case kNetworkConnect:
            // Waiting asynchronous requests are queued ahead of the sweep, so the sweep finds
            // those that succeeded active and skips them. The pending flag is cleared only when
            // the queue took the command, which leaves the request for the next connect otherwise.
            for (unsigned p = VESSIK_DATACALL_PROFILE_MIN; p <= VESSIK_DATACALL_PROFILE_MAX; p++) {
                Slot &s = g_apn_info[p];
                if (s.async_request_pending && command(kActivate, uint32_t(uintptr_t(&s))))
                    s.async_request_pending = 0;
            }
            command(kReconnectSweep, 0);
            state = kWaitForever;
            break;
        case kNetworkDisconnect:
            gRegistrationLost = true;
            state = kWaitTimeout;
            break;
        case kPdpDeactive:
            gDeactivated = true;
            state = kWaitTimeout;
            break;
        case kSyncRequest:
            if (Slot *s = slotOf(m.data)) {
                s->datacall_mode = kSyncRequest;
                // Without a ready card no command is sent and nobody releases the semaphore, so
                // the start waits out its 8 s and returns -1.
                if (simReady() == 1)
                    command(kActivate, m.data);
            }
            state = kWaitForever;
            break;
        case kAsyncRequest:
            if (Slot *s = slotOf(m.data)) {
                s->datacall_mode = kAsyncRequest;
                // Checked without waiting, so the state machine stays free for other events; an
                // unregistered request is parked until kNetworkConnect.
                if (network_register_wait(s->sim_id, 0) == 1)
                    command(kActivate, m.data);
                else
                    s->async_request_pending = 1;
            }
            state = kWaitForever;
            break;
        case kSucceeded:
            // The next failure then begins again with the 1 s back-off.
            gReconnects = 0;
            state = kWaitForever;
            break;
        case kFailed:
            state = backoff();
            break;
        case kTimer:
            gTimerRunning = false;
            command(kReconnectSweep, 1);
            state = kWaitForever;
            break;
        case kException:
        default:
            state = kWaitForever;
            break;
        }
    }
}

void onNetwork(uint8_t sim, uint32_t event_id, void *payload)
{
    (void)sim;
    if (event_id != ZV_NW_EVENT_DATA_REG || payload == nullptr)
        return;
    const uint8_t status = *static_cast<const uint8_t *>(payload);
    const uint8_t registered = status == 1 || status == 5 ? 1 : 0;
    // last_reg_state starts at 0xFF, which equals neither 0 nor 1, so the first report is never
    // taken for a repeat.
    if (registered == last_reg_state)
        return; // a repeated report
    last_reg_state = registered;
    // A first report of no registration has nothing to tear down, so it is recorded without an
    // event.
    if (gFirstIndication) {
        gFirstIndication = false;
        if (registered)
            report(kNetworkConnect);
        return;
    }
    if (registered) {
        report(kNetworkConnect);
        return;
    }
    for (unsigned p = VESSIK_DATACALL_PROFILE_MIN; p <= VESSIK_DATACALL_PROFILE_MAX; p++) {
        Slot &s = g_apn_info[p];
        if (!s.used)
            continue;
        // Cleared before the stop, because Vessik_DataCall_Stop() calls the image for a slot still
        // marked active. notify() reports the loss after the settling time, and the image would
        // otherwise hear of it twice.
        s.datacall_status = 0;
        Vessik_DataCall_Stop(s.profile_id, s.sim_id, s.ip_type);
    }
    report(kNetworkDisconnect);
}

void onDataCall(uint8_t, uint32_t ind_type, int profile_idx, bool, void *)
{
    if (!validProfile(profile_idx) || ind_type != 0x86010003u)
        return; // answers to requests are only of interest to the requester
    // A deactivation of one profile marks all used slots inactive, in step with notify(), which
    // reports them all. The sweep that follows tries each automatic one again, and activate()
    // accepts those the platform still holds active.
    for (unsigned p = VESSIK_DATACALL_PROFILE_MIN; p <= VESSIK_DATACALL_PROFILE_MAX; p++) {
        if (g_apn_info[p].used)
            g_apn_info[p].datacall_status = 0;
    }
    report(kPdpDeactive);
}

void deleteAll()
{
    for (Slot &s : g_apn_info) {
        Vessik_Semaphore_Delete(s.sync_datacall_sem);
        s.sync_datacall_sem = 0;
    }
    Vessik_MsgQ_Delete(event_report_msg_queue);
    Vessik_MsgQ_Delete(command_send_msg_queue);
    event_report_msg_queue = command_send_msg_queue = 0;
}

bool allMade()
{
    for (const Slot &s : g_apn_info) {
        if (s.sync_datacall_sem == 0)
            return false;
    }
    return event_report_msg_queue != 0 && command_send_msg_queue != 0 && gControl != 0 && gExecute != 0;
}

bool sameRequest(const Slot &s, const Vessik_DataCallStartStruct &r)
{
    char apn[65], user[65], pwd[65];
    // The request goes through the same cut to 64 characters as the slot's texts did, so an
    // overlong or unterminated field still compares equal to its stored copy.
    copyText(apn, r.apn);
    copyText(user, r.user);
    copyText(pwd, r.pwd);
    return s.ip_type == r.ip_type && s.auth_type == r.auth && strcmp(s.apn, apn) == 0 && strcmp(s.user, user) == 0 &&
           strcmp(s.pwd, pwd) == 0;
}

} // namespace

extern "C" {

uint32_t vessikDataCallBackoffMs(uint32_t count)
{
    // Counts 1 and 2 both give 1 s, and from there each step doubles: 5 gives 1000 << 3 = 8000 ms,
    // 10 gives 256000 ms. Higher counts are held at 10, which also bounds the shift.
    if (count <= 2)
        return 1000;
    if (count > 10)
        count = 10;
    return 1000u << (count - 2);
}

int Vessik_DataCall_Thread_Init(void)
{
    // Creation is attempted on the first call; later calls just report whether all the objects
    // exist.
    static bool once = true;
    if (!once)
        return allMade() ? 0 : -1;
    once = false;
    zv_datacall_pdp_context_tbl_init();
    for (Slot &s : g_apn_info) {
        if (s.sync_datacall_sem == 0)
            s.sync_datacall_sem = Vessik_Semaphore_Create(1, 0);
        if (s.sync_datacall_sem == 0) {
            deleteAll();
            return -1;
        }
    }
    if (event_report_msg_queue == 0)
        event_report_msg_queue = Vessik_MsgQ_Create(kQueueDepth, sizeof(Msg));
    if (command_send_msg_queue == 0)
        command_send_msg_queue = Vessik_MsgQ_Create(kQueueDepth, sizeof(Msg));
    if (event_report_msg_queue == 0 || command_send_msg_queue == 0) {
        deleteAll();
        return -1;
    }
    // The threads come after the queues, since both soon block on reading them.
    if (gControl == 0) {
        Vessik_ThreadAttr a = {"datacall_control", 4096, VESSIK_PRIORITY_SERVICE, controlThread, nullptr};
        gControl = Vessik_Thread_Create(&a);
    }
    if (gExecute == 0) {
        Vessik_ThreadAttr a = {"datacall_execute", 4096, VESSIK_PRIORITY_SERVICE, executeThread, nullptr};
        gExecute = Vessik_Thread_Create(&a);
    }
    if (gControl == 0 || gExecute == 0) {
        deleteAll();
        return -1;
    }
    return 0;
}

int Vessik_DataCall_Init(int profile, uint8_t sim, Vessik_DataCallInitStruct *init)
{
    (void)profile;
    (void)sim;
    if (init == nullptr || init->user_cb == nullptr)
        return -1;
    user_cb = init->user_cb;
    return 0;
}

int Vessik_DataCall_Deinit(void)
{
    user_cb = nullptr;
    return 0;
}

int Vessik_DataCall_Start(int profile, uint8_t sim, Vessik_DataCallStartStruct *start)
{
    if (!validProfile(profile) || start == nullptr)
        return -1;
    if (gFirstStart) {
        Vessik_DataCall_Thread_Init();
        if (!allMade())
            return -1;
        gFirstStart = false;
    }
    // Registered once, with the SIM of the start that gets here first; the flag stays clear on
    // failure, so the next start tries again.
    if (!datacall_cb_register_flag) {
        if (zv_datacall_register_cb(sim, 1, onDataCall, nullptr) != 0)
            return -1;
        datacall_cb_register_flag = true;
    }
    Slot &s = g_apn_info[profile];
    if (s.used && s.datacall_status == 1) {
        if (sameRequest(s, *start))
            return -1; // already active with these settings
        if (zv_stop_data_call(sim, profile) != 0)
            return -1;
        // The execute thread takes a slot marked active as a success without activating it, so the
        // mark must go for the new settings to be tried.
        s.datacall_status = 0;
    }
    s.sim_id = sim;
    s.used = 1;
    s.profile_id = profile;
    s.ip_type = start->ip_type;
    s.auth_type = start->auth;
    copyText(s.apn, start->apn);
    copyText(s.user, start->user);
    copyText(s.pwd, start->pwd);
    const uint32_t data = uint32_t(uintptr_t(&s));
    // In asynchronous mode 0 means the request was queued; the outcome comes through the image's
    // callback.
    if (g_datacall_asyn)
        return report(kAsyncRequest, data) ? 0 : -1;
    // Empties the semaphore first. An earlier start may have given up after 8 s while the execute
    // thread was still within its 10 s registration wait, and that late release would end this
    // wait before its own activation.
    while (Vessik_Semaphore_Acquire(s.sync_datacall_sem, 0) == 0) {
    }
    if (!report(kSyncRequest, data))
        return -1;
    if (Vessik_Semaphore_Acquire(s.sync_datacall_sem, kSyncWaitMs) != 0)
        return -1;
    return s.datacall_status == 1 ? 0 : -1;
}

int Vessik_DataCall_Stop(int profile, uint8_t sim, int ip_type)
{
    (void)ip_type;
    if (zv_stop_data_call(sim, profile) != 0)
        return -1;
    if (validProfile(profile)) {
        Slot &s = g_apn_info[profile];
        if (s.datacall_status == 1) {
            // Cleared before the callback, so a second stop does not report again and the callback
            // already sees the profile as inactive.
            s.datacall_status = 0;
            if (datacall_cb_t cb = user_cb)
                cb(profile, sim, 0);
        }
    }
    return 0;
}

int Vessik_DataCall_SetAutoConnect(int profile, uint8_t sim, uint8_t enable)
{
    (void)sim;
    // Kept apart from starts, which leave the flag alone, so it may be set before the profile is
    // used. An invalid profile is ignored and still returns 0.
    if (validProfile(profile))
        g_apn_info[profile].auto_connect = enable != 0;
    return 0;
}

int Vessik_DataCall_SetAsynMode(int profile, uint8_t sim, uint8_t enable)
{
    (void)profile;
    (void)sim;
    // One mode for all profiles; the profile argument has no influence.
    g_datacall_asyn = enable != 0;
    return 0;
}

int Vessik_DataCall_GetInfo(int profile, uint8_t sim, Vessik_DataCallInfoStruct *info)
{
    zv_data_call_info_s d = {};
    if (info == nullptr || zv_get_data_call_info(sim, profile, &d) != 0)
        return -1;
    // The caller's structure is touched only after a successful query. Both reconnect fields stay
    // 0, as nothing below fills them.
    memset(info, 0, sizeof *info);
    info->profile_idx = d.profile_idx;
    // The platform counts versions from 1 and the image from 0, so 3 (IPv4v6) becomes 2.
    info->ip_version = d.ip_version - 1;
    info->v4.state = d.v4.state;
    info->v4.addr.ip = d.v4.addr.ip;
    info->v4.addr.pri_dns = d.v4.addr.pri_dns;
    info->v4.addr.sec_dns = d.v4.addr.sec_dns;
    info->v6.state = d.v6.state;
    memcpy(info->v6.addr.ip, d.v6.addr.ip.addr, 16);
    memcpy(info->v6.addr.pri_dns, d.v6.addr.pri_dns.addr, 16);
    memcpy(info->v6.addr.sec_dns, d.v6.addr.sec_dns.addr, 16);
    return 0;
}

int Vessik_DataCall_GetCurrentPDP(void)
{
    for (int p = VESSIK_DATACALL_PROFILE_MIN; p <= VESSIK_DATACALL_PROFILE_MAX; p++) {
        if (g_apn_info[p].used && g_apn_info[p].datacall_status == 1)
            return p;
    }
    // The same answer as for an active profile 1, so it does not prove that a call is up.
    return 1;
}

int Vessik_DataCall_GetProfileIdxMin(void) { return VESSIK_DATACALL_PROFILE_MIN; }

int Vessik_DataCall_GetProfileIdxMax(void) { return VESSIK_DATACALL_PROFILE_MAX; }

int Vessik_DataCall_GetApn(int paracount, uint8_t sim, char *apn, ...)
{
    if (paracount == 2)
        return zv_datacall_get_apn(2, sim, apn) == 0 ? 0 : -1;
    if (paracount != 3)
        return -1;
    // The fourth argument is read only when paracount says it was passed; reading an absent one is
    // undefined.
    va_list ap;
    va_start(ap, apn);
    const int cid = va_arg(ap, int);
    va_end(ap);
    return zv_datacall_get_apn(3, sim, apn, cid) == 0 ? 0 : -1;
}

int Vessik_DataCall_SetDnsServer(int profile, uint8_t sim, const char *primary, const char *secondary)
{
    return zv_datacall_set_dns_server(sim, profile, primary, secondary) == 0 ? 0 : -1;
}

int Vessik_DataCall_SetPDPContext(int profile, Vessik_DataCallStartStruct *context)
{
    if (!validProfile(profile) || context == nullptr)
        return -1;
    zv_data_call_conf_s c = {};
    c.ip_version = context->ip_type + 1;
    c.auth_type = context->auth;
    // Bounded by both arrays, whose sizes may differ; the last byte of apn_name stays 0 from the
    // initialisation and ends the text.
    for (size_t i = 0; i + 1 < sizeof c.apn_name && i < sizeof context->apn && context->apn[i] != 0; i++)
        c.apn_name[i] = context->apn[i];
    copyText(c.username, context->user);
    copyText(c.password, context->pwd);
    return zv_datacall_set_pdp_context(0, profile, &c) == 0 ? 0 : -1;
}

int Vessik_DataCall_GetPDPContext(int profile, Vessik_DataCallStartStruct *context)
{
    zv_data_call_conf_s c = {};
    // The arguments are tested first, so the platform is asked only for a valid profile and
    // context is left untouched on failure.
    if (!validProfile(profile) || context == nullptr || zv_datacall_get_pdp_context(0, profile, &c) != 0)
        return -1;
    context->ip_type = c.ip_version - 1;
    context->auth = c.auth_type;
    copyText(context->apn, c.apn_name);
    copyText(context->user, c.username);
    copyText(context->pwd, c.password);
    return 0;
}

} // extern "C"
