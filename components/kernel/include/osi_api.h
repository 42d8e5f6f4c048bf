/* The OS interface: threads with event queues, work queues, timers, time,
 * heap, interrupts, trace and panic. */
#ifndef OSI_API_H
#define OSI_API_H

#include "osi_types.h"
#include "osi_errno.h"
#include "osi_irq.h"
#include "osi_mem.h"
#include "osi_panic.h"
#include "osi_thread.h"
#include "osi_time.h"
#include "osi_timer.h"
#include "osi_trace.h"
#include "osi_work.h"
/* Further osi_*.h headers are added below, one line each. */

#include "osi_fifo.h"
#include "osi_pipe.h"
#include "osi_event_hub.h"
#include "osi_order_list.h"
#include "osi_hdlc.h"
#include "osi_vsmap.h"
#include "osi_pm.h"
#include "osi_clock.h"
#include "osi_bitmap.h"
#include "osi_profile.h"
#endif
