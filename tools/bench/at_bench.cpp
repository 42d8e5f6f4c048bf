/* Workload of the AT engine's instruction-count benchmark: N "AT" round
 * trips on UART1, each from the first byte on the line to the last byte of
 * "OK", through the UART model, the UART driver, the AT device and channel,
 * ZV_ATC and the result writer. Run by run_at_bench.sh like the kernel's
 * workloads (N and 2N iterations, the difference divided by N), with lines
 * ended by CR alone (the engine then waits for a possible LF first) or by
 * CR LF. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "osi_api.h"
#include "sim_harness.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"

namespace {

int gCount;
int gAnswered;
bool gCrLf; /* end lines with CR LF: the engine does not wait for a late LF */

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
        if (gCrLf)
            sim::uartInject(0, "AT\r\n", 4);
        else
            sim::uartInject(0, "AT\r", 3);
        /* One sleep covers the bytes at 115200 baud and, after a bare CR,
         * the engine's wait for a line feed; poll in case it did not. */
        for (int wait = 0; wait < 100; wait++) {
            osiThreadSleep(gCrLf ? 5 : 30);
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
    if (argc != 3 || (strcmp(argv[1], "cr") != 0 && strcmp(argv[1], "crlf") != 0)) {
        fprintf(stderr, "usage: %s cr|crlf N\n", argv[0]);
        return 2;
    }
    gCrLf = strcmp(argv[1], "crlf") == 0;
    gCount = atoi(argv[2]);
    sim::RunResult r = sim::runFirmware(roundTrips);
    if (!r.finished || gAnswered != gCount) {
        fprintf(stderr, "at_bench: %d of %d answered\n", gAnswered, gCount);
        return 1;
    }
    return 0;
}
