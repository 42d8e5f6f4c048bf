/* The pseudo-terminal that a serial line model (the UART and debug-host
 * models) serves as its far end: a reader thread waits on the master side,
 * an agent of the virtual clock hands what it read to the line. */
#pragma once

#include <string>
#include <thread>

#include "sim_chip.h"

namespace sim {

struct ServedPty {
    int master = -1; /* non-blocking: the reader polls it */
    int slave = -1;  /* kept open so the master never sees a hang-up */
    int wakePipe[2] = {-1, -1};
    std::string name;
    std::string link; /* removed with the terminal while it still points here */
    std::thread reader;
    std::thread agentThread;
    Agent agent{"pseudo-terminal"};
    /* Under the chip lock: */
    std::string pending; /* read from the master, not yet on the line */
    bool stopping = false;
};

/* Opens a pseudo-terminal in raw mode with the reader's wake pipe and, when
 * `linkPath` is given, links it there (replacing what the path held).
 * `exclusive` locks the slave against opens by name, for a terminal only its
 * creator hands out. On failure nothing stays open and false is returned. */
bool openServedPty(ServedPty *p, const char *linkPath, bool exclusive);

/* Wakes the reader out of its poll (it re-reads what to wait for). */
void wakeReader(ServedPty *p);

/* Empties the wake pipe after the reader woke. */
void drainWakePipe(ServedPty *p);

/* Joins the threads (the caller set `stopping` and stopped the agent under
 * the chip lock), removes the link if it still points here and closes. */
void closeServedPty(ServedPty *p);

} // namespace sim
