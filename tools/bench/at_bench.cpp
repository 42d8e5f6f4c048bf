/* Workload of the AT engine's instruction-count benchmark: N "AT" round
 * trips on UART1, each from the first byte on the line to the last byte of
 * "OK", through the UART model, the UART driver, the AT device and channel,
 * ZV_ATC and the result writer. Run by run_at_bench.sh like the kernel's
 * workloads (N and 2N iterations, the difference divided by N). */
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"

namespace {

int gCount;
int gAnswered;

void provider(zv_dispatch *, zorv_at_live_setting_t *out)
{
    /* S3 13, S4 10, S5 8, echo off, verbose, results on, CMEE 1 */
    *out = zorv_at_live_setting_t{13, 10, 8, 0, 1, 0, 1};
}

void roundTrips()
{
    constexpr uint32_t kURT1 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('1') << 24;
    zorv_at_set_setting_provider(provider);
    zv_uart_init();
    zorv_at_engine_init();
    if (!atEngineCreateUartChannel(kURT1))
        return;
    std::string out;
    for (int i = 0; i < gCount; i++) {
        sim::uartInject(0, "AT\r", 3);
        /* 1 ms of virtual time covers the 9 bytes at 115200 baud; poll in
         * case the line is slower than that. */
        for (int wait = 0; wait < 100; wait++) {
            osiThreadSleep(1);
            sim::HostAllocScope host;
            out += sim::uartTakeTx(0);
            if (out.find("OK\r\n") != std::string::npos)
                break;
        }
        sim::HostAllocScope host;
        if (out.find("OK\r\n") != std::string::npos)
            gAnswered++;
        out.clear();
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s N\n", argv[0]);
        return 2;
    }
    gCount = atoi(argv[1]);
    sim::RunResult r = sim::runFirmware(roundTrips);
    if (!r.finished || gAnswered != gCount) {
        fprintf(stderr, "at_bench: %d of %d answered\n", gAnswered, gCount);
        return 1;
    }
    return 0;
}
