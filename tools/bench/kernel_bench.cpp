/* Workloads of the kernel's instruction-count benchmark: each runs on the
 * virtual clock (deterministic) and repeats one operation N times. The
 * scripts next to it run a workload twice under an instruction counter (the
 * emulator's log or callgrind) and divide the difference by the extra
 * iterations. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "FreeRTOS.h"
#include "hal_chip.h"
#include "hal_reg.h"
#include "osi_api.h"
#include "queue.h"
#include "sim_harness.h"
#include "task.h"
#include "semphr.h"

namespace {

int gCount;
osiThread_t *gMain;

void roundTrips()
{
    gMain = osiThreadCurrent();
    osiThread_t *echo = osiThreadCreate(
        "echo",
        [](void *) {
            for (;;) {
                osiEvent_t ev;
                osiEventWait(osiThreadCurrent(), &ev);
                if (ev.id == OSI_EVENT_ID_QUIT)
                    break;
                if (ev.id != 0)
                    osiEventSend(gMain, &ev);
            }
            osiThreadExit();
        },
        nullptr, OSI_PRIORITY_NORMAL, 4096, 8);
    for (int i = 0; i < gCount; i++) {
        osiEvent_t ev = {100, uint32_t(i), 0, 0};
        osiEventSend(echo, &ev);
        do
            osiEventWait(gMain, &ev);
        while (ev.id == 0);
    }
    osiSendQuitEvent(echo, true);
}

void timerStartStop()
{
    osiTimer_t *timer = osiTimerCreate(osiThreadCurrent(), [](void *) {}, nullptr);
    for (int i = 0; i < gCount; i++) {
        osiTimerStart(timer, 1000);
        osiTimerStop(timer);
    }
    osiTimerDelete(timer);
}

void *volatile gSink;

void mallocFree()
{
    for (int i = 0; i < gCount; i++) {
        gSink = malloc(64); /* through a volatile so the pair is not optimised away */
        free(gSink);
    }
}

volatile uint32_t gValue;

/* The cheapest kernel call: what remains is the simulator's own cost of a
 * kernel call (preemption points, paced-time charge, locking). */
void kernelCalls()
{
    for (int i = 0; i < gCount; i++)
        gValue = uxTaskPriorityGet(nullptr);
}

/* A recursive mutex taken and given back with nobody waiting (the TCP/IP
 * stack's core lock, around every packet). */
void mutexPairs()
{
    SemaphoreHandle_t m = xSemaphoreCreateRecursiveMutex();
    for (int i = 0; i < gCount; i++) {
        xSemaphoreTakeRecursive(m, portMAX_DELAY);
        xSemaphoreGiveRecursive(m);
    }
    vSemaphoreDelete(m);
}

/* An item put into a queue and taken out again, nobody waiting. */
void queuePairs()
{
    QueueHandle_t q = xQueueCreate(4, sizeof(uint32_t));
    for (int i = 0; i < gCount; i++) {
        uint32_t item = uint32_t(i);
        xQueueSend(q, &item, 0);
        xQueueReceive(q, &item, 0);
        gValue = item;
    }
    vQueueDelete(q);
}

/* A read of a register whose model does nothing but return a word (the
 * interrupt distributor's control register): the bus's own cost. */
void registerReads()
{
    for (int i = 0; i < gCount; i++)
        gValue = halBusRead(REG_GICD_BASE, 4);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s event|timer|malloc|kcall|reg|mutex|queue N\n", argv[0]);
        return 2;
    }
    gCount = atoi(argv[2]);
    void (*work)() = nullptr;
    if (strcmp(argv[1], "event") == 0)
        work = roundTrips;
    else if (strcmp(argv[1], "timer") == 0)
        work = timerStartStop;
    else if (strcmp(argv[1], "malloc") == 0)
        work = mallocFree;
    else if (strcmp(argv[1], "kcall") == 0)
        work = kernelCalls;
    else if (strcmp(argv[1], "reg") == 0)
        work = registerReads;
    else if (strcmp(argv[1], "mutex") == 0)
        work = mutexPairs;
    else if (strcmp(argv[1], "queue") == 0)
        work = queuePairs;
    if (work == nullptr)
        return 2;
    auto r = sim::runFirmware(work);
    return r.finished ? 0 : 1;
}
