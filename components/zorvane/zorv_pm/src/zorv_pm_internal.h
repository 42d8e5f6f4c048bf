// Shared inside the power layer: its lists and locks, and the maker's trace
// record (code address and source line first), written only while the
// maker's trace switch is on.
#ifndef ZORV_PM_INTERNAL_H
#define ZORV_PM_INTERNAL_H

#include "osi_api.h"
#include "zorv_linklist.h"

extern "C" bool zv_zorv_trace_is_enabled(void) __attribute__((weak));

namespace zorvpm {

extern linklist_handler_t pmsource_list;
extern osiMutex_t *pm_list_lock;
extern osiTimer_t *autosleep_timer;

inline bool makerTraceOn() { return zv_zorv_trace_is_enabled != nullptr && zv_zorv_trace_is_enabled(); }

} // namespace zorvpm

#define ZORV_LOG(fmt, ...)                                                                                         \
    do {                                                                                                           \
        if (zorvpm::makerTraceOn())                                                                                \
            OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__);                         \
    } while (0)

#endif
