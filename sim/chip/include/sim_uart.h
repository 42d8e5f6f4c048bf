/* The host side of the chip's three UARTs (index 0..2 = "URT1".."URT3").
 *
 * Tests reach the line directly: bytes injected arrive on the port's receive
 * pin at the programmed baud, and the bytes the port sent are collected. The
 * virtual module serves each port on a pseudo-terminal instead: after power-on
 * it calls, for each port it offers,
 *
 *     sim::uartServePty(0, "run/uart1");
 *
 * which creates the pseudo-terminal, points the symbolic link at its slave
 * side (replacing an old link) and starts the reader. Every function takes
 * the chip lock itself; any thread may call them. */
#ifndef SIM_UART_H
#define SIM_UART_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace sim {

/* The line settings the driver programmed, as the far end would need them. */
struct UartLine {
    uint32_t baud;     /* achieved rate from clock and divider (0: not programmed) */
    unsigned stopBits; /* 1 or 2 */
    char parity;       /* 'N', 'O' or 'E' */
    bool hwFlowControl;
};

void uartInject(unsigned port, const void *data, size_t size);
/* The bytes transmitted since the last call. */
std::string uartTakeTx(unsigned port);
UartLine uartLine(unsigned port);
/* Clear-to-send from the far end; with hardware flow control on, a cleared
 * CTS stalls transmission. Initially set. */
void uartSetCts(unsigned port, bool clearToSend);
/* Received characters lost because the hardware receive FIFO was full (a
 * pseudo-terminal's far end waits for room instead). */
uint32_t uartOverruns(unsigned port);
/* The far end's rate, which an automatic-baud detector measures and at which
 * its characters arrive (0, the default after power-on: the programmed
 * rate; with a pseudo-terminal, the speed its user set on it). */
void uartSetPeerBaud(unsigned port, uint32_t baud);
/* Characters sent into a pseudo-terminal that nobody drained (dropped as on
 * a line with no listener; with hardware flow control the port waits). */
uint32_t uartTxDropped(unsigned port);
/* Bytes injected (or from the pseudo-terminal) not yet on the line. */
size_t uartLinePending(unsigned port);

/* Serves the port on a new pseudo-terminal; `linkPath` (may be null) becomes
 * a symbolic link to its slave device. False when the pseudo-terminal or the
 * link cannot be made. A second call for the same port replaces the first.
 * The terminal is raw and shows the programmed rate, parity and stop bits;
 * it lives across power cycles until uartStopPty. */
bool uartServePty(unsigned port, const char *linkPath);
/* The far end of a served port for the caller (a new descriptor of the
 * slave side, which the caller closes; -1 when not served). A port served
 * without a link is exclusive (TIOCEXCL): this is the only way in, and
 * nothing else on the machine opens it by its device name. */
int uartPtyOpenPeer(unsigned port);
/* The slave device path ("" when not served). */
std::string uartPtyName(unsigned port);
/* Closes the pseudo-terminal and stops its threads; removes its link when it
 * still points at it. */
void uartStopPty(unsigned port);

} // namespace sim

#endif
