// Event hubs (persistent id -> handler) and dispatch maps (one-shot id ->
// callback). Registrations are kept sorted by id so that each event is found
// by binary search; a removed entry gets the id 0xFFFFFFFF, which sorts it to
// the end where the shrinking count leaves it.

#include "osi_event_hub.h"

#include "osi_mem.h"
#include "osi_trace.h"
#include "osi_vsmap.h"

namespace {

// Registration refuses this value as an id, so a live entry can never be mistaken for one on its
// way out.
constexpr uint32_t kRemovedId = 0xffffffffu;

// Insertion sort by id: maps are small and nearly sorted whenever this runs.
template <typename Reg>
void sortById(Reg *regs, uint32_t count)
{
    // Entries before n are already in order. The strict comparison stops at an equal id, and one
    // misplaced entry costs a single pass of moves.
    for (uint32_t n = 1; n < count; n++) {
        const Reg moving = regs[n];
        uint32_t k = n;
        for (; k > 0 && regs[k - 1].id > moving.id; k--)
            regs[k] = regs[k - 1];
        regs[k] = moving;
    }
}

// Needs the first `count` entries in id order, so whoever changes an id or adds an entry must sort
// before the next lookup. Callers take NULL as "not registered".
template <typename Reg>
Reg *findById(Reg *regs, uint32_t count, uint32_t id)
{
    const void *found = osiBsearchUint32(regs, count, sizeof(Reg), offsetof(Reg, id), id);
    return static_cast<Reg *>(const_cast<void *>(found));
}

// Needs a `reg` that points at a live entry of this map. With ids 3, 7, 9, removing 7 gives 3,
// 0xFFFFFFFF, 9, which sorts to 3, 9, 0xFFFFFFFF, and the count drops to 2. The sort must run
// before the count shrinks, or the last live entry would be cut off instead. Afterwards `reg` may
// point at a different entry, so callers must not read through it.
template <typename Map>
void removeEntry(Map *map, decltype(map->regs) reg)
{
    reg->id = kRemovedId;
    sortById(map->regs, map->count);
    map->count--;
}

template <typename Map, typename Reg>
Map *createMap(uint32_t depth)
{
    // The division keeps the size computed below from wrapping around, which would allocate a
    // block too small for `depth` entries.
    if (depth == 0 || depth > (UINT32_MAX - sizeof(Map)) / sizeof(Reg))
        return nullptr;
    // Map and entries share one zeroed block: the counts start at 0, and the delete functions need
    // a single free.
    auto *map = static_cast<Map *>(osiCalloc(1, sizeof(Map) + depth * sizeof(Reg)));
    if (map == nullptr)
        return nullptr;
    map->size = depth;
    map->regs = reinterpret_cast<Reg *>(map + 1);
    return map;
}

// Keeps the high-water mark of registrations; removals leave it alone.
template <typename Map>
void noteCount(Map *map)
{
    if (map->count > map->max_count)
        map->max_count = map->count;
}

// Adds or updates one registration without sorting; the caller sorts. A
// batch keeps the entries it added unsorted, so they are searched linearly.
bool putHandler(osiEventHub_t *hub, uint32_t sorted_count, uint32_t id, osiEventHandler_t handler)
{
    if (hub->count >= hub->size || id == kRemovedId)
        return false;
    osiEventHandlerReg_t *reg = findById(hub->regs, sorted_count, id);
    // Reached with work to do only in a batch: a single registration passes the whole count as
    // sorted. This finds an id given twice in one batch, where the later handler replaces the
    // earlier one.
    for (uint32_t n = sorted_count; reg == nullptr && n < hub->count; n++) {
        if (hub->regs[n].id == id)
            reg = &hub->regs[n];
    }
    // Only the handler changes, so the order of the sorted part holds and the count stays the
    // same.
    if (reg != nullptr) {
        reg->handler = handler;
        return true;
    }
    hub->regs[hub->count].id = id;
    hub->regs[hub->count].handler = handler;
    hub->count++;
    noteCount(hub);
    return true;
}

} // namespace

extern "C" {

osiEventHub_t *osiEventHubCreate(uint32_t depth) { return createMap<osiEventHub_t, osiEventHandlerReg_t>(depth); }

void osiEventHubDelete(osiEventHub_t *hub) { osiFree(hub); }

bool osiEventHubRegister(osiEventHub_t *hub, uint32_t id, osiEventHandler_t handler)
{
    if (hub == nullptr)
        return false;
    if (!putHandler(hub, hub->count, id, handler))
        return false;
    sortById(hub->regs, hub->count);
    OSI_LOGD("event hub register id/%u count/%u", (unsigned)id, (unsigned)hub->count);
    return true;
}

// The arguments run handler, id, handler and so on after the first id, closed by an id of 0; id 0
// therefore cannot be registered this way. The caller still owns `ap` and must end it. False means
// that an entry was refused before the 0 was reached; the entries ahead of it stay registered.
bool osiEventHubVBatchRegister(osiEventHub_t *hub, uint32_t id, va_list ap)
{
    if (hub == nullptr)
        return false;
    // Entries from this index on are new and unsorted until the end of the batch.
    const uint32_t sorted_count = hub->count;
    bool reached_end = false;
    for (;;) {
        if (id == 0) {
            reached_end = true;
            break;
        }
        const auto handler = va_arg(ap, osiEventHandler_t);
        if (!putHandler(hub, sorted_count, id, handler))
            break;
        id = va_arg(ap, uint32_t);
    }
    // Runs after a refused entry too, since lookups need the entries already added to be in order.
    sortById(hub->regs, hub->count);
    return reached_end;
}

// Removes the one entry with this id; false when the hub is empty or does not hold it.
bool zorv_osiEventHubVBatchUnRegister(osiEventHub_t *hub, uint32_t id)
{
    if (hub == nullptr || hub->count == 0)
        return false;
    osiEventHandlerReg_t *reg = findById(hub->regs, hub->count, id);
    if (reg == nullptr)
        return false;
    removeEntry(hub, reg);
    OSI_LOGI("ID HUB BATCH UNREG: count/%d", (int)hub->count);
    return true;
}

bool osiEventHubRun(osiEventHub_t *hub, const osiEvent_t *event)
{
    if (hub == nullptr || event == nullptr)
        return false;
    const osiEventHandlerReg_t *reg = findById(hub->regs, hub->count, event->id);
    if (reg == nullptr)
        return false;
    // An id registered with a null handler still counts as handled: the event is swallowed and the
    // result is true.
    if (reg->handler != nullptr)
        reg->handler(event);
    return true;
}

osiEventDispatch_t *osiEventDispatchCreate(uint32_t depth)
{
    return createMap<osiEventDispatch_t, osiEventCallbackReg_t>(depth);
}

void osiEventDispatchDelete(osiEventDispatch_t *d) { osiFree(d); }

// Unlike the hub, an id already waiting is refused rather than updated, so a pending callback is
// never replaced. A null callback is refused here, which lets the run function call it without a
// test.
bool osiEventDispatchRegister(osiEventDispatch_t *d, uint32_t id, osiEventCallback_t cb, void *cb_ctx)
{
    if (d == nullptr || cb == nullptr || id == kRemovedId || d->count >= d->size)
        return false;
    if (findById(d->regs, d->count, id) != nullptr)
        return false;
    d->regs[d->count].id = id;
    d->regs[d->count].cb = cb;
    d->regs[d->count].cb_ctx = cb_ctx;
    d->count++;
    noteCount(d);
    sortById(d->regs, d->count);
    return true;
}

bool osiEventDispatchUnregister(osiEventDispatch_t *d, uint32_t id)
{
    if (d == nullptr)
        return false;
    OSI_LOGI("ID UNREG: count/%d", (int)d->count);
    osiEventCallbackReg_t *reg = findById(d->regs, d->count, id);
    if (reg == nullptr)
        return false;
    removeEntry(d, reg);
    OSI_LOGI("ID UNREG: %d count/%d", (int)id, (int)d->count);
    return true;
}

bool osiEventDispatchRun(osiEventDispatch_t *d, const osiEvent_t *event)
{
    if (d == nullptr || event == nullptr)
        return false;
    osiEventCallbackReg_t *reg = findById(d->regs, d->count, event->id);
    if (reg == nullptr)
        return false;
    // Taken out first, so the callback may register the same id again.
    const osiEventCallback_t cb = reg->cb;
    // Copied before the removal, because the sort moves later entries into this slot.
    void *const cb_ctx = reg->cb_ctx;
    removeEntry(d, reg);
    cb(cb_ctx, event);
    return true;
}

} // extern "C"
