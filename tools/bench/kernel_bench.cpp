/* Workloads of the kernel's instruction-count benchmark: each runs on the
 * virtual clock (deterministic) and repeats one operation N times. The
 * script next to it runs a workload twice under the emulator with an
 * instruction log and divides the difference by the extra iterations. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "sim_harness.h"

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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s event|timer|malloc N\n", argv[0]);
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
    if (work == nullptr)
        return 2;
    auto r = sim::runFirmware(work);
    return r.finished ? 0 : 1;
}
