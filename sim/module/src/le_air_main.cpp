/* le-air: the emulated LE air as a program of its own, for a virtual module
 * (--bt-controller) and a test's peer controller to meet on. It prints the
 * path of its socket on a line of its own (each connection to it is a new LE
 * controller on the one air) and serves until its standard input closes or
 * it is told to stop. */
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "sim_chip.h"
#include "sim_le_air.h"

int main()
{
    /* No firmware runs here: every allocation is the host's. */
    sim::setFirmwareThread(false);
    sim::HostAllocScope host;
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    /* The air's threads inherit the mask, so only the wait below takes them. */
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    sim::leair::Air air;
    if (!air.ready()) {
        fprintf(stderr, "le-air: the socket could not be made\n");
        return 1;
    }
    printf("%s\n", air.path().c_str());
    fflush(stdout);
    /* Standard input closing stops the air as a signal does: a child waits
     * for it (it only reads and signals, which is safe after a fork). */
    const pid_t parent = getpid();
    const pid_t watcher = fork();
    if (watcher == 0) {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        kill(parent, SIGTERM);
        _exit(0);
    }
    int got = 0;
    sigwait(&stops, &got);
    if (watcher > 0)
        kill(watcher, SIGKILL);
    return 0;
}
