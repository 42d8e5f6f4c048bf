/* Test support for a second AT channel, on UART2 (simulated port 1), next
 * to UART1's (port 0): one thread runs the commands of every channel, so a
 * command that waits must leave the other channel answering meanwhile. For
 * tests inside sim::runFirmware after the AT side has started. */
#ifndef ATS_SECOND_CHANNEL_H
#define ATS_SECOND_CHANNEL_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "ats_uart_test_support.h"

namespace attest {

constexpr uint32_t kURT2 = 'U' | 'R' << 8 | 'T' << 16 | uint32_t('2') << 24;
constexpr unsigned kPortUart1 = 0;
constexpr unsigned kPortUart2 = 1;

// Types `line` (CR added) on a port, after dropping what the port sent.
inline void typeOn(unsigned port, const std::string &line)
{
    std::string in;
    {
        sim::HostAllocScope host;
        in = line + "\r";
    }
    sim::uartTakeTx(port);
    sim::uartInject(port, in.data(), in.size());
}

// What the port sent since the last take, kept in `out` (a host string).
inline void takeInto(unsigned port, std::string &out)
{
    std::string sent = sim::uartTakeTx(port);
    sim::HostAllocScope host;
    out += sent;
}

// UART2's AT channel, echo off.
inline void openUart2Channel()
{
    ASSERT_TRUE(atEngineCreateUartChannel(kURT2));
    osiThreadSleep(50);
    typeOn(kPortUart2, "ATE0");
    osiThreadSleep(100);
    sim::uartTakeTx(kPortUart2);
}

// A final result (OK, ERROR, +CME ERROR: n) as the last line a port sent.
inline bool endsInResult(const std::string &text)
{
    if (text.size() < 4 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        return false;
    const size_t start = text.rfind("\r\n", text.size() - 3);
    const std::string last = text.substr(start == std::string::npos ? 0 : start + 2);
    return last == "OK\r\n" || last == "ERROR\r\n" || last.rfind("+CME ERROR: ", 0) == 0;
}

// Types "AT" on UART2 and waits at most `ms` of virtual time for its answer.
inline std::string otherChannelAnswer(unsigned ms = 100)
{
    typeOn(kPortUart2, "AT");
    std::string heard;
    for (unsigned waited = 0; waited < ms && !endsInResult(heard); waited++) {
        osiThreadSleepUS(1000);
        takeInto(kPortUart2, heard);
    }
    return heard;
}

// What UART1 and UART2 sent while a command on UART1 ran and "AT" was typed
// on UART2 `afterMs` later, and when (ms after the command was typed) each
// port's final result showed; -1: none within the bound.
struct Race {
    std::string answer, other;
    int64_t answerMs = -1, otherMs = -1;
};

// Types `line` on UART1, then "AT" on UART2, and watches both ports in 1 ms
// steps (finer than the kernel tick) until both answered or `boundMs`
// passed. The result is host memory.
inline Race raceOtherChannel(const std::string &line, unsigned afterMs, unsigned boundMs)
{
    Race race;
    sim::uartTakeTx(kPortUart2);
    typeOn(kPortUart1, line);
    const int64_t start = osiUpTime();
    bool typed = false;
    while (osiUpTime() - start < boundMs && (race.answerMs < 0 || race.otherMs < 0)) {
        if (!typed && osiUpTime() - start >= afterMs) {
            typeOn(kPortUart2, "AT");
            typed = true;
        }
        osiThreadSleepUS(1000);
        takeInto(kPortUart1, race.answer);
        takeInto(kPortUart2, race.other);
        if (race.answerMs < 0 && endsInResult(race.answer))
            race.answerMs = osiUpTime() - start;
        if (race.otherMs < 0 && endsInResult(race.other))
            race.otherMs = osiUpTime() - start;
    }
    return race;
}

} // namespace attest

#endif
