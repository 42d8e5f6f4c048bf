/* The profile ring and the debug-event marker. */
#include "osi_profile.h"

#include "FreeRTOS.h"
#include "hal_debug_event.h"
#include "osi_irq.h"
#include "osi_time.h"
#include "task.h"

#include "boot_internal.h"

namespace {

constexpr uint32_t kCodeMask = 0xffffu;
constexpr uint32_t kDebugEventWaitTicks = 600;

/* The ring's storage, from the heap: taken by the first osiProfileInit of a
 * boot and kept to its end (later calls reuse it). Until then nothing is
 * recorded. */
uint32_t *gProfileBuf;
osiProfileContext_t gProfileCtx;
/* Full up-time tick (low 32 bits) of the last entry, for the gap entry. */
uint32_t gProfileLastTick;

bool fullInStopMode(uint32_t needed)
{
    return gProfileCtx.mode == OSI_PROFILE_MODE_STOP_ON_FULL && uint32_t(gProfileCtx.pos) + needed > gProfileCtx.size;
}

void putEntry(uint32_t entry)
{
    gProfileCtx.start_address[gProfileCtx.pos] = entry;
    uint32_t next = uint32_t(gProfileCtx.pos) + 1;
    if (next >= gProfileCtx.size && gProfileCtx.mode != OSI_PROFILE_MODE_STOP_ON_FULL)
        next = 0;
    gProfileCtx.pos = uint16_t(next);
}

void record(uint32_t code)
{
    uint32_t critical = osiEnterCritical();
    if (gProfileCtx.start_address != nullptr && gProfileCtx.size != 0) {
        uint32_t tick = osiUpHWTick32();
        uint32_t elapsed = tick - gProfileLastTick;
        bool gap = elapsed >= OSI_PROFILE_GAP_TICKS;
        /* In stop mode a gap entry is only worth keeping with its entry. */
        if (!fullInStopMode(gap ? 2 : 1)) {
            if (gap)
                putEntry((elapsed & 0xffff0000u) | PROFCODE_GAP);
            putEntry((tick << 16) | (code & kCodeMask));
            gProfileLastTick = tick;
        }
    }
    osiExitCritical(critical);
}

uint32_t capped(uint32_t code, uint32_t last) { return code > last ? last : code; }

} // namespace

extern "C" {

void osiProfileInit(void)
{
    if (gProfileBuf == nullptr)
        gProfileBuf = static_cast<uint32_t *>(osiBootBufferAlloc(OSI_PROFILE_ENTRY_COUNT * sizeof(uint32_t), "profile ring"));
    uint32_t critical = osiEnterCritical();
    gProfileCtx.mode = OSI_PROFILE_MODE_RING;
    gProfileCtx.start_address = gProfileBuf;
    gProfileCtx.pos = 0;
    gProfileCtx.size = OSI_PROFILE_ENTRY_COUNT;
    gProfileCtx.freq = OSI_PROFILE_FREQ;
    gProfileLastTick = osiUpHWTick32();
    osiExitCritical(critical);
}

void osiProfileSetMode(int mode)
{
    uint32_t critical = osiEnterCritical();
    if (uint32_t(mode) != gProfileCtx.mode) {
        gProfileCtx.mode = uint32_t(mode);
        gProfileCtx.pos = 0;
    }
    osiExitCritical(critical);
}

void osiProfileEnter(unsigned code) { record(code & ~OSI_PROFILE_EXIT_FLAG); }

void osiProfileExit(unsigned code) { record(code | OSI_PROFILE_EXIT_FLAG); }

namespace {
/* Set once at start-up by the layer above, read at every switch. */
osiThreadSwitchHook_t gSwitchInHook;
osiThreadSwitchHook_t gSwitchOutHook;
} // namespace

void osiProfileSetThreadSwitchHooks(osiThreadSwitchHook_t switch_in, osiThreadSwitchHook_t switch_out)
{
    uint32_t critical = osiEnterCritical();
    gSwitchInHook = switch_in;
    gSwitchOutHook = switch_out;
    osiExitCritical(critical);
}

void osiProfileThreadEnter(unsigned number)
{
    osiProfileEnter(capped(PROFCODE_THREAD_BASE + number, PROFCODE_THREAD_LAST));
    if (osiThreadSwitchHook_t hook = gSwitchInHook)
        hook(xTaskGetCurrentTaskHandle());
}

void osiProfileThreadExit(unsigned number)
{
    osiProfileExit(capped(PROFCODE_THREAD_BASE + number, PROFCODE_THREAD_LAST));
    if (osiThreadSwitchHook_t hook = gSwitchOutHook)
        hook(xTaskGetCurrentTaskHandle());
}

void osiProfileIrqEnter(unsigned line) { osiProfileEnter(capped(PROFCODE_IRQ_BASE + line, PROFCODE_IRQ_LAST)); }

void osiProfileIrqExit(unsigned line) { osiProfileExit(capped(PROFCODE_IRQ_BASE + line, PROFCODE_IRQ_LAST)); }

int osiProfileGetLastest(void *mem, int size)
{
    if (mem == nullptr || size <= 0)
        return 0;
    uint32_t critical = osiEnterCritical();
    uint32_t ring = gProfileCtx.size;
    uint32_t count = uint32_t(size) / 4;
    int result = size;
    if (count > ring) {
        count = ring;
        result = int(count * 4);
    }
    auto *out = static_cast<uint32_t *>(mem);
    /* The newest entry sits just before pos; in stop mode a full ring has pos
     * at the end, which the modulo folds back to the last slot. */
    uint32_t first = (uint32_t(gProfileCtx.pos) + ring - count) % (ring == 0 ? 1 : ring);
    for (uint32_t n = 0; n < count; n++)
        out[n] = gProfileCtx.start_address[(first + n) % ring];
    osiExitCritical(critical);
    return result;
}

const osiProfileContext_t *osiProfileGetContext(void) { return &gProfileCtx; }

bool osiDebugEvent(uint32_t event)
{
    hal::DebugEvent &block = hal::debugEvent();
    if (!(block.cfg & DEBUG_EVENT_CFG_ENABLE))
        return true;
    uint32_t start = osiUpHWTick32();
    while (!(block.status & DEBUG_EVENT_STATUS_READY)) {
        if (osiUpHWTick32() - start > kDebugEventWaitTicks)
            return false;
    }
    block.event = event;
    return true;
}

} // extern "C"
