/* The stack's timers: fixed slots addressed by an 8-bit index, armed ones
 * chained in order of expiry, driven by a 100 ms tick that runs only while
 * a timer is armed. */
#include <string.h>

#include "bt_host_kernel.h"
#include "bt_main.h"
#include "bt_osi.h"

namespace {

// Timers live in a slot table and are linked by slot index in order of expiry, so a tick need look
// only at the head. Creating or changing one computes an absolute expiry from time_tenths and
// enlists its slot; uki_handle_expired_timers then advances the clock and runs what is due. A
// handle is the slot index, 0 meaning both failure and end of chain, and a slot is free when its
// flags are 0. Initialisation must come before the first create.
timer_info_t gInfo;
uki_timer_t *gSlots = nullptr;
UINT8 gFirstTimerFlag = 0;

constexpr UINT16 kMsgTickControl = 271;

bool validHandle(UINT8 h) { return gSlots != nullptr && h != 0 && h < gInfo.max_timers; }

void enlist(UINT8 idx)
{
    // The control message with a null payload goes out only for an empty chain and a clear flag;
    // the flag then holds back repeats until initialisation or host_set_first_timer_flag clears
    // it.
    if (gInfo.curr_process_timer == 0 && gFirstTimerFlag == 0) {
        gFirstTimerFlag = 1;
        host_send_message(kMsgTickControl, 0, 1, 0, nullptr);
    }
    uki_timer_t &t = gSlots[idx];
    // link addresses the index to rewrite, the head or some slot's next, so inserting in front
    // needs no case of its own. With expiries 10 and 20 chained, a new 20 goes in before the old
    // one.
    UINT8 *link = &gInfo.curr_process_timer;
    /* Bounded walk: a corrupted chain cannot loop forever. */
    for (unsigned steps = 0; *link != 0 && steps < gInfo.max_timers; steps++) {
        UINT8 cur = *link;
        if (cur == idx)
            return; /* already in the chain before its place */
        if (gSlots[cur].time_expiry >= t.time_expiry)
            break;
        if (gSlots[cur].next == cur) {
            gSlots[cur].next = 0;
            link = &gSlots[cur].next;
            break;
        }
        link = &gSlots[cur].next;
    }
    t.next = *link;
    *link = idx;
}

void delist(UINT8 idx)
{
    if (idx == 0)
        return;
    UINT8 *link = &gInfo.curr_process_timer;
    for (unsigned steps = 0; *link != 0 && steps < gInfo.max_timers; steps++) {
        if (*link == idx) {
            *link = gSlots[idx].next;
            gSlots[idx].next = 0;
            return;
        }
        link = &gSlots[*link].next;
    }
}

} // namespace

extern "C" int uki_timer_initialise(void)
{
    const bt_stack_config_t *cfg = btu_get_bt_stack_config();
    UINT8 max = cfg->host_ctrl_config.max_timers;
    if (max < 2)
        max = 2; /* slot 0 is the sentinel: at least one usable slot */
    // The table keeps its size until shutdown; a repeated call only clears it, so max_timers must
    // go on matching what was allocated.
    if (gSlots == nullptr) {
        gSlots = static_cast<uki_timer_t *>(osi_calloc(sizeof(uki_timer_t) * max));
        if (gSlots == nullptr)
            return BT_NORESOURCES;
        gInfo.max_timers = max;
    }
    memset(gSlots, 0, sizeof(uki_timer_t) * gInfo.max_timers);
    gInfo.time_tenths = 0;
    gInfo.curr_process_timer = 0;
    gInfo.execute_counter = 0;
    gFirstTimerFlag = 0;
    return BT_SUCCESS;
}

extern "C" void uki_timer_reset(void)
{
    gInfo.time_tenths = 0;
    gInfo.curr_process_timer = 0;
    if (gSlots != nullptr)
        memset(gSlots, 0, sizeof(uki_timer_t) * gInfo.max_timers);
}

extern "C" void uki_timer_shutdown(void)
{
    osi_free(gSlots);
    gSlots = nullptr;
    gInfo.curr_process_timer = 0;
}

extern "C" UINT8 uki_timer_create(UINT32 timeout_tenths, uki_timer_cb cb, void *callbackArg, UINT8 flags)
{
    // Zero flags would leave the slot looking free, to be handed out again while still chained.
    if (flags == 0 || gSlots == nullptr)
        return 0;
    for (UINT8 i = 1; i < gInfo.max_timers; i++) {
        uki_timer_t &t = gSlots[i];
        if (t.flags != 0)
            continue;
        t.flags = flags;
        t.timeout_tenths = timeout_tenths;
        t.time_expiry = gInfo.time_tenths + timeout_tenths;
        t.cb = cb;
        t.paramters = callbackArg;
        t.next = 0;
        enlist(i);
        return i;
    }
    return 0;
}

extern "C" int uki_cancel_timer(UINT8 handle)
{
    if (!validHandle(handle) || gSlots[handle].flags == 0)
        return 3;
    gSlots[handle].flags = 0;
    delist(handle);
    return 0;
}

extern "C" int uki_change_timer(UINT8 handle, UINT32 timeout_tenths)
{
    /* A free slot is refused as well: re-arming it would chain a timer
     * nobody owns. */
    if (!validHandle(handle) || gSlots[handle].flags == 0)
        return 3;
    // Unlinked before its expiry changes, because enlist places only a slot that is not yet in the
    // chain.
    delist(handle);
    gSlots[handle].timeout_tenths = timeout_tenths;
    gSlots[handle].time_expiry = gInfo.time_tenths + timeout_tenths;
    enlist(handle);
    return 0;
}

extern "C" void uki_handle_expired_timers(UINT32 ticks)
{
    gInfo.time_tenths += ticks == 0 ? 1 : ticks;
    if (gSlots == nullptr)
        return;
    UINT8 head = gInfo.curr_process_timer;
    if (head == 0 || gSlots[head].flags == 0) {
        host_send_message(kMsgTickControl, 0, 1, 0, reinterpret_cast<void *>(uintptr_t(1)));
    } else {
        while ((head = gInfo.curr_process_timer) != 0 && gSlots[head].flags != 0 &&
               int32_t(gInfo.time_tenths - gSlots[head].time_expiry) >= 0) {
            uki_timer_t &t = gSlots[head];
            // The slot is unlinked, then freed or re-armed, before its callback runs, so the
            // callback may itself cancel, change or create timers.
            gInfo.curr_process_timer = t.next;
            t.next = 0;
            uki_timer_cb cb = t.cb;
            void *param = t.paramters;
            if (t.flags & UKI_TIMER_ONESHOT) {
                t.flags = 0;
            } else if (t.flags & UKI_TIMER_PERIODIC) {
                // Counted from the current time, not the old expiry: a timeout of 5 due at 10 but
                // handled at 12 comes next at 17.
                t.time_expiry = gInfo.time_tenths + t.timeout_tenths;
                enlist(head);
            }
            if (cb != nullptr)
                cb(param);
        }
    }
    if (gInfo.execute_counter > 0)
        gInfo.execute_counter--;
}

extern "C" int uki_main_executer_timer_callback(void *)
{
    // With two ticks already counted no further event is posted; uki_handle_expired_timers takes
    // one off the count.
    if (gInfo.execute_counter < 2) {
        gInfo.execute_counter++;
        osi_event_t ev = {BT_EVENT_HOST_TICK, 0};
        osi_send_event(MOD_TYPE_BT, &ev, UINT32(-1), 0);
    }
    return 0;
}

extern "C" void host_set_first_timer_flag(UINT8 flag) { gFirstTimerFlag = flag; }

extern "C" const timer_info_t *uki_timer_info(void) { return &gInfo; }
