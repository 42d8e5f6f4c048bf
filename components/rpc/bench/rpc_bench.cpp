/* Workloads of the RPC benchmark, on the virtual clock (deterministic):
 *   call N   N synchronous calls into the modem (CFW_GetFreeUTI: stub,
 *            channel, IPC rings, the modem's dispatcher and back)
 *   event N  N modem events routed to a router
 * run_rpc_bench.sh runs a workload with N and 2N under the emulator's
 * instruction log and divides the difference by N. Not a test. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../test/rpc_test_support.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "sim_harness.h"

namespace {

int gCount;
volatile int gRouted;

void calls()
{
    uint8_t uti = 0;
    for (int i = 0; i < gCount; i++)
        CFW_GetFreeUTI(0, &uti);
}

void events()
{
    rpcRegisterEvents(gCfwRpcChannel, 0, 0xFFFFFFFFu, [](void *, const osiEvent_t *) { gRouted = gRouted + 1; },
                      nullptr);
    for (int i = 0; i < gCount; i++) {
        sim::modem::rpc::sendEvent(5002, uint32_t(i), 0, 0);
        while (gRouted <= i)
            osiThreadSleep(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s call|event N\n", argv[0]);
        return 2;
    }
    gCount = atoi(argv[2]);
    void (*work)() = strcmp(argv[1], "call") == 0 ? calls : strcmp(argv[1], "event") == 0 ? events : nullptr;
    if (work == nullptr) {
        fprintf(stderr, "unknown workload %s\n", argv[1]);
        return 2;
    }
    sim::modem::rpc::cfw::calls().CFW_GetFreeUTI = [](uint32_t, uint8_t *uti) {
        *uti = 1;
        return 0u;
    };
    bool ready = false;
    auto r = sim::runFirmware([&] {
        ready = rpctest::startModem();
        gCfwRpcChannel = rpcChannelOpen();
        ready = ready && gCfwRpcChannel != nullptr && rpctest::announceModem(gCfwRpcChannel);
        if (ready)
            work();
    });
    if (!r.finished || !ready) {
        fprintf(stderr, "the run did not finish\n");
        return 1;
    }
    return 0;
}
