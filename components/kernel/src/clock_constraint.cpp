/* The system clock manager: constraint lists and the frequency they give. */
#include "osi_clock.h"

#include "hal_clock.h"
#include "osi_irq.h"
#include "osi_trace.h"

namespace {

// The list nodes are the callers' own registrations, so one must stay valid while it is linked.
// The three frequency lists run from highest at the head to lowest at the tail; the active list
// has its newest entry first.
osiClockContext_t gClockCtx;

/* Critical section for the scope of one object. */
class Critical {
public:
    Critical() : state_(osiEnterCritical()) {}
    ~Critical() { osiExitCritical(state_); }
    Critical(const Critical &) = delete;
    Critical &operator=(const Critical &) = delete;

private:
    uint32_t state_;
};

// NULL for OSI_SYSCLK_CONSTRAIN_NONE, which is how unlink knows that a registration is on no list.
osiClockConstrainList_t *listOf(uint32_t type)
{
    switch (type) {
    case OSI_SYSCLK_CONSTRAIN_PERF_MIN:
        return &gClockCtx.perf_min;
    case OSI_SYSCLK_CONSTRAIN_HARD_MIN:
        return &gClockCtx.hard_min;
    case OSI_SYSCLK_CONSTRAIN_HARD_MAX:
        return &gClockCtx.hard_max;
    case OSI_SYSCLK_CONSTRAIN_ACTIVE:
        return &gClockCtx.sys_active;
    default:
        return nullptr;
    }
}

bool affectsFrequency(uint32_t type)
{
    return type == OSI_SYSCLK_CONSTRAIN_PERF_MIN || type == OSI_SYSCLK_CONSTRAIN_HARD_MIN ||
           type == OSI_SYSCLK_CONSTRAIN_HARD_MAX;
}

// A null `at` appends at the tail, which also covers the empty list.
void insertBefore(osiClockConstrainList_t *l, osiClockConstrainRegistry_t *at, osiClockConstrainRegistry_t *pr)
{
    pr->next = at;
    pr->prev = at != nullptr ? at->prev : l->tail;
    if (pr->prev != nullptr)
        pr->prev->next = pr;
    else
        l->head = pr;
    if (at != nullptr)
        at->prev = pr;
    else
        l->tail = pr;
}

/* Takes the registration out of its list; it keeps its type. */
void unlink(osiClockConstrainRegistry_t *pr)
{
    // The type is the only record of which list holds the entry, so callers unlink before they
    // change it.
    osiClockConstrainList_t *l = listOf(pr->type);
    if (l == nullptr)
        return;
    if (pr->prev != nullptr)
        pr->prev->next = pr->next;
    else
        l->head = pr->next;
    if (pr->next != nullptr)
        pr->next->prev = pr->prev;
    else
        l->tail = pr->prev;
    pr->prev = pr->next = nullptr;
}

/* Before the first entry whose frequency is not above the new one's; at
 * the end when it is not above the lowest. */
void insertSorted(osiClockConstrainList_t *l, osiClockConstrainRegistry_t *pr)
{
    // This also handles the empty list, and it guarantees that the walk below stops: the tail is
    // now lower than the new entry. Adding 300 to {400, 200} passes 400 and stops at 200, giving
    // {400, 300, 200}.
    if (l->tail == nullptr || pr->freq <= l->tail->freq) {
        insertBefore(l, nullptr, pr);
        return;
    }
    osiClockConstrainRegistry_t *at = l->head;
    while (at->freq > pr->freq)
        at = at->next;
    insertBefore(l, at, pr);
}

uint32_t wantedFrequency()
{
    const osiClockConstrainRegistry_t *perf = gClockCtx.perf_min.head;
    const osiClockConstrainRegistry_t *hard = gClockCtx.hard_min.head;
    // The default applies only when no minimum is registered; a maximum can still lower it.
    uint32_t freq = OSI_SYSCLK_DEFAULT_FREQ;
    if (perf != nullptr || hard != nullptr) {
        uint32_t a = perf != nullptr ? perf->freq : 0;
        uint32_t b = hard != nullptr ? hard->freq : 0;
        freq = a > b ? a : b;
    }
    // The tail is the strictest maximum, and it wins over the minimums: minimums of 200 and 300
    // with a maximum of 250 give 250.
    const osiClockConstrainRegistry_t *lowestMax = gClockCtx.hard_max.tail;
    if (lowestMax != nullptr && lowestMax->freq < freq)
        freq = lowestMax->freq;
    return freq;
}

/* Called inside a critical section. */
void reevaluate()
{
    // Until osiClockManStart, requests are only recorded in the lists; the start then applies them
    // all at once.
    if (!gClockCtx.started)
        return;
    // The wanted value is mapped to a supported one before the comparison, so a request that maps
    // to the running frequency causes no switch.
    uint32_t freq = halSysClkSupportedFreq(wantedFrequency());
    uint32_t current = halGetSysClkFreq();
    if (freq != current) {
        OSI_LOGI("sysclk %u -> %u", unsigned(current), unsigned(freq));
        halChangeSysClk(freq);
    }
}

unsigned countOf(const osiClockConstrainList_t &l)
{
    unsigned n = 0;
    for (const osiClockConstrainRegistry_t *p = l.head; p != nullptr; p = p->next)
        n++;
    return n;
}

// Writes the low `bytes` bytes, least significant first, and returns the position after them:
// 0x1234 in 2 bytes becomes 34 12.
uint8_t *putLe(uint8_t *to, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        *to++ = uint8_t(v >> (8 * i));
    return to;
}

} // namespace

extern "C" void osiClockManInit(void)
{
    Critical cs;
    // Empties the lists without visiting their entries and clears `started`, so the clock is left
    // alone until osiClockManStart.
    gClockCtx = osiClockContext_t{};
}

extern "C" void osiClockManStart(void)
{
    Critical cs;
    gClockCtx.started = true;
    reevaluate();
}

extern "C" void osiClockConstrainInit(osiClockConstrainRegistry_t *pr, uint32_t tag)
{
    pr->tag = tag;
    // With this type the first request finds no list to unlink from. Nothing is unlinked here, so
    // the registration must not be on a list.
    pr->type = OSI_SYSCLK_CONSTRAIN_NONE;
    pr->freq = 0;
    pr->prev = pr->next = nullptr;
}

extern "C" void osiRequestSysClkActive(osiClockConstrainRegistry_t *pr)
{
    Critical cs;
    // Read before the type is overwritten: leaving a frequency list can change the result, while
    // joining the active list cannot.
    bool hadFrequency = affectsFrequency(pr->type);
    unlink(pr);
    pr->type = OSI_SYSCLK_CONSTRAIN_ACTIVE;
    pr->freq = 0;
    insertBefore(&gClockCtx.sys_active, gClockCtx.sys_active.head, pr);
    if (hadFrequency)
        reevaluate();
}

extern "C" void osiRequestMaxSysClk(osiClockConstrainRegistry_t *pr, uint32_t freq)
{
    Critical cs;
    // A registration holds one constraint at a time, so a repeated request replaces the earlier
    // one and is sorted in afresh.
    unlink(pr);
    pr->type = OSI_SYSCLK_CONSTRAIN_HARD_MAX;
    pr->freq = freq;
    insertSorted(&gClockCtx.hard_max, pr);
    reevaluate();
}

extern "C" void osiReleaseClk(osiClockConstrainRegistry_t *pr)
{
    Critical cs;
    bool hadFrequency = affectsFrequency(pr->type);
    unlink(pr);
    // Makes a second release harmless, since it then finds no list and triggers no evaluation.
    pr->type = OSI_SYSCLK_CONSTRAIN_NONE;
    if (hadFrequency)
        reevaluate();
}

extern "C" bool osiIsSlowSysClkAllowed(void)
{
    Critical cs;
    // Performance minimums are left out on purpose: they raise the frequency but do not forbid a
    // slow clock.
    return gClockCtx.hard_min.head == nullptr && gClockCtx.hard_max.head == nullptr &&
           gClockCtx.sys_active.head == nullptr;
}

extern "C" void osiReapplySysClk(void)
{
    Critical cs;
    reevaluate();
}

extern "C" int osiClockConstrainDump(void *mem, int size)
{
    // Held across counting and writing, so the count in the header matches the entries that
    // follow.
    Critical cs;
    const osiClockConstrainList_t *lists[] = {&gClockCtx.perf_min, &gClockCtx.hard_min, &gClockCtx.hard_max,
                                              &gClockCtx.sys_active};
    unsigned count = 0;
    for (const osiClockConstrainList_t *l : lists)
        count += countOf(*l);
    // A 2-byte count, then 12 bytes for each entry (tag, type, frequency): three entries need 38
    // bytes. A null `mem` just asks for this size.
    int needed = int(2 + 12 * count);
    if (mem == nullptr)
        return needed;
    // A buffer that is too small is left untouched.
    if (size < needed)
        return -1;
    uint8_t *p = putLe(static_cast<uint8_t *>(mem), count, 2);
    for (const osiClockConstrainList_t *l : lists) {
        for (const osiClockConstrainRegistry_t *r = l->head; r != nullptr; r = r->next) {
            p = putLe(p, r->tag, 4);
            p = putLe(p, r->type, 4);
            p = putLe(p, r->freq, 4);
        }
    }
    return needed;
}
