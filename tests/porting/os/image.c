/* An application image that uses the porting layer's operating-system
 * family: threads in the image's priority numbering, a semaphore, a mutex, a
 * message queue, both timer families, the thread-local value, sleeping and
 * free memory, and handles the layer must refuse. Its enter function only
 * starts the main thread (power-on waits for enter to return); the main
 * thread reports what it saw. */
#include "porting_image.h"
#include "vessik_os.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Thread_GetID)
IMPORT(Vessik_Thread_Delete)
IMPORT(Vessik_Thread_SetSpecific)
IMPORT(Vessik_Thread_GetSpecific)
IMPORT(Vessik_Semaphore_Create)
IMPORT(Vessik_Semaphore_Acquire)
IMPORT(Vessik_Semaphore_Release)
IMPORT(Vessik_Mutex_Create)
IMPORT(Vessik_Mutex_Lock)
IMPORT(Vessik_Mutex_Unlock)
IMPORT(Vessik_MsgQ_Create)
IMPORT(Vessik_MsgQ_Put)
IMPORT(Vessik_MsgQ_Get)
IMPORT(Vessik_OSTimer_Create)
IMPORT(Vessik_OSTimer_Start)
IMPORT(Vessik_OSTimer_Stop)
IMPORT(Vessik_OSTimer_Delete)
IMPORT(Vessik_Timer_init)
IMPORT(Vessik_Timer_Start)
IMPORT(Vessik_Timer_Stop)
IMPORT(Vessik_Timer_Deinit)
IMPORT(Vessik_msleep)
IMPORT(Vessik_GetAvailableMemorySize)

#define V(name) CALL(name, __typeof__(&name))

static char order[8];
static volatile uint32_t order_len;
static uint32_t done_sem;
static uint32_t queue;
static volatile uint32_t service_ticks, service_thread;
static volatile uint32_t isr_ticks, isr_thread = 0xdead;

static void mark(char c)
{
    if (order_len < sizeof order - 1)
        order[order_len++] = c;
}

/* More urgent than the main thread: runs before its creation returns. */
static void urgent_thread(void *argv)
{
    (void)argv;
    mark('U');
}

/* Least urgent: runs once the main thread waits; sends three numbers. */
static void lazy_thread(void *argv)
{
    (void)argv;
    mark('L');
    for (uint32_t i = 1; i <= 3; i++)
        V(Vessik_MsgQ_Put)(queue, &i, 4, VESSIK_WAIT_FOREVER);
    V(Vessik_Semaphore_Release)(done_sem);
}

static void on_service_timer(void *argv)
{
    (void)argv;
    service_ticks++;
    service_thread = V(Vessik_Thread_GetID)();
}

static void on_isr_timer(void *argv)
{
    (void)argv;
    isr_ticks++;
    isr_thread = V(Vessik_Thread_GetID)();
}

static void main_thread(void *argv)
{
    (void)argv;
    done_sem = V(Vessik_Semaphore_Create)(1, 0);
    queue = V(Vessik_MsgQ_Create)(4, 4);

    Vessik_ThreadAttr urgent = {"img_urgent", 0, 90, urgent_thread, NULL};
    Vessik_ThreadAttr lazy = {"img_lazy", 2048, 124, lazy_thread, NULL};
    V(Vessik_Thread_Create)(&urgent);
    mark('M');
    V(Vessik_Thread_Create)(&lazy);
    mark('M');
    uint32_t sum = 0, n = 0, got;
    while (V(Vessik_MsgQ_Get)(queue, &got, 4, 1000) == 0 && n < 3) {
        sum = sum * 10 + got;
        n++;
    }
    const int finished = V(Vessik_Semaphore_Acquire)(done_sem, 1000);
    REPORT("os order=%s", order);
    REPORT("os queue=%u lazy_done=%d", (unsigned)sum, finished);

    Vessik_ThreadAttr too_urgent = {"x", 0, 89, urgent_thread, NULL};
    Vessik_ThreadAttr too_lazy = {"x", 0, 125, urgent_thread, NULL};
    const int bad_bound = V(Vessik_Thread_Create)(&too_urgent) == 0 && V(Vessik_Thread_Create)(&too_lazy) == 0;
    /* Handles the layer never gave out are refused, not followed. */
    const int bad_handle = V(Vessik_Semaphore_Acquire)(0x80000010u, 0) == -1 &&
                           V(Vessik_MsgQ_Get)(0x12345678u, &got, 4, 0) == -1 && V(Vessik_OSTimer_Stop)(4u) == -1;
    V(Vessik_Thread_Delete)(0x80000020u);
    REPORT("os refused_priorities=%d refused_handles=%d", bad_bound, bad_handle);

    const uint32_t mutex = V(Vessik_Mutex_Create)();
    const int first = V(Vessik_Mutex_Lock)(mutex, 0);
    const int second = V(Vessik_Mutex_Lock)(mutex, 20);
    V(Vessik_Mutex_Unlock)(mutex);
    const int third = V(Vessik_Mutex_Lock)(mutex, 0);
    REPORT("os mutex=%d,%d,%d", first, second, third);

    static int mine;
    V(Vessik_Thread_SetSpecific)(&mine);
    REPORT("os specific=%d", V(Vessik_Thread_GetSpecific)() == &mine);

    const uint32_t service = V(Vessik_OSTimer_Create)();
    Vessik_OSTimerAttr every100 = {100, true, on_service_timer, NULL};
    V(Vessik_OSTimer_Start)(service, &every100);
    const uint32_t isr = V(Vessik_Timer_init)(on_isr_timer, NULL);
    V(Vessik_Timer_Start)(isr, 100, 1);
    while (service_ticks < 5 || isr_ticks < 5)
        V(Vessik_msleep)(10);
    V(Vessik_OSTimer_Stop)(service);
    V(Vessik_Timer_Stop)(isr);
    V(Vessik_OSTimer_Delete)(service);
    V(Vessik_Timer_Deinit)(isr);
    REPORT("os service_timer_thread=%d isr_timer_thread=%u", service_thread != 0, (unsigned)isr_thread);

    const uint32_t free_bytes = V(Vessik_GetAvailableMemorySize)();
    REPORT("os free_memory=%d", free_bytes != 0 && free_bytes != 0xFFFFFFFFu);
    REPORT("os done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_main", 4096, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
