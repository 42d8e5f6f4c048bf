/* Waits of the tests that run whole stacks against a peer on the emulated
 * air, on the firmware's clock. Each has a bound and, when the bound
 * passes, fails the test with what it waited for. A run whose step failed
 * waits for nothing more (its later waits fail at once and say why), so
 * that one lost answer ends the run within one bound instead of adding
 * up every later wait's bound past the test's time-out without a word. */
#ifndef BT_BOUNDED_WAIT_H
#define BT_BOUNDED_WAIT_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_mgr.h"
#include "osi_api.h"
#include "sim_chip.h"
#include "sim_wcn.h"

namespace bttest {

class Waits {
public:
    /* `side` names the stack in the messages ("controller", "gateway"...). */
    explicit Waits(std::string side = "") : side_(std::move(side)) {}
    Waits(const Waits &) = delete;
    Waits &operator=(const Waits &) = delete;

    /* Polls `done` every 10 ms of firmware time for at most `limitMs`. A
     * guard against a lost answer, not a verdict on speed: the bound is far
     * above what the step takes on a loaded host. */
    template <typename F> bool until(const std::string &what, F done, int limitMs = 30000)
    {
        if (!first_.empty()) {
            say("not waited for " + what + " (" + first_ + " failed before)");
            return false;
        }
        const int64_t start = osiUpTime();
        while (!done()) {
            if (osiUpTime() - start >= limitMs) {
                keep(what);
                note("waited " + std::to_string(limitMs) + " ms of firmware time for " + what + ", in vain");
                return false;
            }
            osiThreadSleep(10);
        }
        return true;
    }

    /* Records a failed step that is not a wait (an answer that came wrong). */
    void fail(const std::string &what)
    {
        if (first_.empty())
            keep(what);
        note(what);
    }

    /* Adds what explains a failure already recorded (state at the time). */
    void explain(const std::string &text) { note(text); }

    bool ok() const { return first_.empty(); }
    /* What failed first (empty when nothing did). */
    const std::string &firstFailure() const { return first_; }

private:
    /* Kept past the firmware's run, which clears the firmware heap. */
    void keep(const std::string &what)
    {
        sim::HostAllocScope host;
        first_ = what;
    }
    /* A forked child's own test records never reach ctest: each message
     * goes to the shared error output as well, at once. */
    std::string say(const std::string &text)
    {
        const std::string line = (side_.empty() ? "" : side_ + ": ") + text;
        fprintf(stderr, "[bt wait] %s\n", line.c_str());
        fflush(stderr);
        return line;
    }
    void note(const std::string &text) { ADD_FAILURE() << say(text); }

    std::string side_;
    std::string first_;
};

/* A peer's thread (a host thread, not the firmware's) waits for the
 * firmware's side with a bound on the host's clock (a guard, far above
 * what a loaded host takes); a failure says what it waited for. */
template <typename F> bool hostUntil(const std::string &what, F done, int limitMs = 60000)
{
    for (int waited = 0; !done(); waited++) {
        if (waited >= limitMs) {
            fprintf(stderr, "[bt wait] peer: waited %d ms for %s, in vain\n", limitMs, what.c_str());
            ADD_FAILURE() << "peer: waited " << limitMs << " ms for " << what << ", in vain";
            return false;
        }
        usleep(1000);
    }
    return true;
}

/* Where the command flow to the controller stands: this side's command
 * credits and queued commands, and the bridge's traffic with the emulated
 * controller. Tells a lost answer from a command never sent. */
inline std::string commandFlowReport()
{
    const hci_context_t *ctx = hci_get_context();
    const sim::wcn::BridgeTraffic t = sim::wcn::bridgeTraffic();
    char text[400];
    snprintf(text, sizeof(text),
             "command flow: %u credits, %u commands queued or unanswered; bridge %s: %u commands sent "
             "(last %#06x), %u answered (last %#06x), %u events, %u commands and %u ACL packets owed, "
             "%u waits for an answer given up, %u bytes sent to a controller not running",
             unsigned(ctx->command_credits), ctx->cmd_list != nullptr ? unsigned(list_length(ctx->cmd_list)) : 0u,
             t.connected ? "connected" : "not connected", t.commandsSent, unsigned(t.lastCommand),
             t.commandsAnswered, unsigned(t.lastAnswered), t.eventsReceived, t.cmdOutstanding, t.aclOutstanding,
             t.holdsGivenUp, unsigned(t.bytesNotRunning));
    return text;
}

/* The controller's scan enable read back: -1 until it answers. */
inline std::atomic<int> &scanReadBack()
{
    static std::atomic<int> v{-1};
    return v;
}

/* Sets the controller's scan enable (2: page scan, 3: page and inquiry
 * scan) and returns once the controller reads it back: a peer told of this
 * side only then never pages a controller that does not listen yet (the
 * command waits in the chip's ring until the firmware idles, which a
 * loaded host may delay past the peer's page). */
inline bool scanEnabled(Waits &w, UINT8 scan)
{
    if (bt_stack_write_scan_enable(scan) != 0) {
        w.fail("the scan enable was not sent");
        return false;
    }
    scanReadBack() = -1;
    hci_data_t *cmd = nullptr;
    if (hci_generate_command(&cmd, 0x0C19) != 0) {
        w.fail("the scan enable read was not built");
        return false;
    }
    hci_command_transmit(HCI_TRANSPORT_CLASSIC, cmd, [](const hci_data_t *e) {
        /* Command Complete: code, length, credits, opcode, status, value. */
        const bool good = e != nullptr && e->len >= 7 && e->data[0] == 0x0E && e->data[5] == 0;
        scanReadBack() = good ? e->data[6] : 0x100;
    });
    if (!w.until("the controller's scan enable read back", [] { return scanReadBack() >= 0; })) {
        w.explain(commandFlowReport());
        return false;
    }
    if ((scanReadBack() & scan) != scan) {
        w.fail("the controller reads back scan enable " + std::to_string(scanReadBack()) + " for " +
               std::to_string(scan));
        return false;
    }
    return true;
}

} // namespace bttest

#endif
