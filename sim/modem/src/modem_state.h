/* Internals of the modem processor model. Everything here is guarded by
 * the chip lock. */
#ifndef SIM_MODEM_STATE_H
#define SIM_MODEM_STATE_H

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim_chip.h"
#include "sim_modem.h"

namespace sim::modem {

constexpr const char *kDefaultCrashNoticeText = "cp assert: ap crash notice";

struct State {
    Agent agent{"modem processor"};
    std::thread *thread = nullptr;
    std::thread::id threadId;
    uint64_t generation = 0;

    /* program */
    std::array<ChannelHandler, SMD_CH_MAX> handlers;
    DoorbellHandler doorbellHandler;
    std::vector<std::function<void()>> bootHooks;

    /* power-on state */
    bool releaseRequested = false;
    bool released = false;
    bool answering = true;
    uint32_t listening = 0;
    uint32_t version = 0;
    Layout layout;
    std::deque<std::function<void()>> work;
    std::array<uint32_t, 32> doorbells{};
    bool simPresent[2] = {false, false};
    bool traceOn = true;
    /* What the modem writes as its assertion text when this processor
     * reports its crash (a program setting: kept across power cycles). */
    std::string crashNoticeText = kDefaultCrashNoticeText;
    /* The register file the modem saves when it stops (a program setting). */
    Registers registers;
};

/* Looked up on every access of the model: after its first use, a load of
 * the pointer the first use published. */
State &stateInstance();
extern std::atomic<State *> gState;
inline State &state()
{
    if (State *s = gState.load(std::memory_order_acquire)) [[likely]]
        return *s;
    return stateInstance();
}

/* Shared memory (modem_shared.cpp). */
void findLayout();
void writeVersion();
void applyListening();
ch_buf_ctrl *control(unsigned channel, bool uplink);
bool validChannel(unsigned channel);
/* Writes the assertion text where this processor reads it (cut to 255
 * characters); with keepExisting, a text already there stays. False when
 * nothing was written. */
bool writeAssertText(const std::string &text, bool keepExisting);
/* Saves the register file below the version word, the tag last; with
 * keepExisting, registers saved already stay. */
void saveRegisters(bool keepExisting);

/* The boot code (boot_code.cpp): this processor cleared the modem's reset;
 * and the power-on state of its verdict. */
void bootCodeResetCleared(uint32_t value);
void bootCodeReset();

} // namespace sim::modem

#endif
