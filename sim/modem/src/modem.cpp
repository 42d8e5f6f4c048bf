/* The modem processor model: its thread, life cycle, program and mailbox
 * side; see sim_modem.h. */
#include <mutex>

#include "hal_cp_boot.h"
#include "hal_mailbox.h"
#include "modem_state.h"
#include "sim_cp_boot.h"
#include "sim_mailbox.h"

namespace sim::modem {

namespace {

// One host thread plays the modem: it sleeps on the agent until kicked, then boots, answers
// doorbells or runs queued work, one piece at a time, until nothing is left. Other threads change
// the shared State under the chip lock and kick the agent to have it acted on. A power-on puts the
// run-time state back but keeps the thread, the handlers and the boot hooks, which clearProgram
// removes. Doorbells and work wait until a release has led to boot().
constexpr uint32_t kChannelBits = IPC_IRQ_CHANNELS_MASK;
constexpr uint32_t kAllChannels = (1u << SMD_CH_AT) | (1u << SMD_CH_AT2) | (1u << SMD_CH_PS) |
                                  (1u << SMD_CH_A2C_CTRL) | (1u << SMD_CH_AUD_CTRL);
constexpr uint32_t kDefaultVersion = 0x00010203;

using Lock = std::lock_guard<ChipLock>;

/* ---- the PSM words of the system-control block, written by the modem ---- */

class PsmWords : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override { return offset == 0 ? ready_ : offset == 4 ? sleep_ : 0; }
    void write(uint32_t, uint32_t, unsigned) override {} /* the modem's words */
    void reset() override { ready_ = sleep_ = 0; }
    void set(uint32_t ready, uint32_t sleep)
    {
        ready_ = ready;
        sleep_ = sleep;
    }

private:
    uint32_t ready_ = 0;
    uint32_t sleep_ = 0;
};

PsmWords gPsmWords;

/* ---- the thread ---- */

void runChannel(unsigned channel)
{
    // The copy keeps the running function alive if the handler is replaced during its own call.
    ChannelHandler handler = state().handlers[channel];
    if (handler)
        handler(channel);
}

/* This processor reports its crash: the modem stops where it is and leaves
 * its registers and then its assertion text for the core dump, which waits
 * for the text. Without this
 * answer every panic with the modem running waits out the dump's full
 * second. A text (and registers) the modem or the program's doorbell
 * handler already wrote stay; an empty setting keeps the modem silent. */
void answerCrashNotice()
{
    const std::string &text = state().crashNoticeText;
    if (text.empty())
        return;
    saveRegisters(true);
    writeAssertText(text, true);
}

void dispatchDoorbells(uint32_t bits)
{
    // The trace and SIM states are taken over before any handler runs, so handlers see the new
    // values. The crash notice comes last, which gives the doorbell handler the chance to write
    // its own text first.
    State &s = state();
    if (bits & IPC_CP_IRQ_TRACE_SWITCH)
        s.traceOn = mailbox::mailWord(IPC_MAIL_CP_TRACE_OFF) == 0;
    if (bits & IPC_CP_IRQ_SIM1_DETECT)
        s.simPresent[0] = mailbox::mailWord(IPC_MAIL_SIM1_DETECT) != 0;
    if (bits & IPC_CP_IRQ_SIM2_DETECT)
        s.simPresent[1] = mailbox::mailWord(IPC_MAIL_SIM2_DETECT) != 0;
    for (unsigned ch = SMD_CH_AT; ch < SMD_CH_MAX; ch++) {
        if (bits & IPC_CP_IRQ_CHANNEL(ch))
            runChannel(ch);
    }
    // Everything but the channel bits goes to the doorbell handler, including the trace, SIM and
    // assert bits dealt with here.
    uint32_t others = bits & ~kChannelBits;
    if (others != 0 && s.doorbellHandler) {
        DoorbellHandler handler = s.doorbellHandler;
        handler(others);
    }
    if (bits & IPC_CP_IRQ_AP_ASSERT)
        answerCrashNotice();
}

void boot()
{
    State &s = state();
    // Set before the hooks run, so that setListening and setVersion called from a hook take effect
    // at once instead of only being recorded.
    s.released = true;
    findLayout();
    writeVersion();
    if (setUpLogRings()) {
        writeLog(LogRing::Cp, "modem log: started");
        writeLog(LogRing::Mos, "modem os log: started");
    }
    /* What this processor waits for at the end of its start-up. */
    sysctrl::setCpControl(HAL_CP_CONTROL_RUNNING);
    applyListening();
    // Hooks run from a copy, so one that adds another does not disturb the loop; the added hook
    // first runs at the next boot.
    std::vector<std::function<void()>> hooks = s.bootHooks;
    for (auto &hook : hooks)
        hook();
    /* What this processor wrote before the modem ran waits in the rings. */
    for (unsigned ch = SMD_CH_AT; ch < SMD_CH_MAX; ch++) {
        if (readable(ch) > 0)
            runChannel(ch);
    }
}

/* One piece of work; false when there is none. */
bool serviceOnce()
{
    State &s = state();
    if (s.releaseRequested && !s.released) {
        boot();
        return true;
    }
    // The boot above does not depend on answering. A modem told not to answer still starts, but
    // leaves its doorbells pending and its work queued.
    if (!s.released || !s.answering)
        return false;
    uint32_t bits = mailbox::pending(HAL_MAILBOX_GROUP_CP);
    if (bits != 0) {
        // Cleared before the handlers run: a doorbell rung again meanwhile stays pending and is
        // served on the next turn instead of being lost.
        mailbox::clear(HAL_MAILBOX_GROUP_CP, bits);
        dispatchDoorbells(bits);
        return true;
    }
    if (!s.work.empty()) {
        // Taken off the queue before it runs, so the work may queue more. Only one is run per
        // turn, which lets doorbells that came in meanwhile go ahead of the rest.
        std::function<void()> work = std::move(s.work.front());
        s.work.pop_front();
        work();
        return true;
    }
    return false;
}

void threadMain()
{
    setFirmwareThread(false);
    nameHostThread("modem");
    std::unique_lock<ChipLock> lock(chipLock());
    State &s = state();
    // Recorded for onModemThread to compare with.
    s.threadId = std::this_thread::get_id();
    // One kick may stand for several requests, so the inner loop goes on until serviceOnce finds
    // nothing.
    while (s.agent.waitForKick(lock)) {
        while (serviceOnce()) {
        }
    }
}

void onDoorbell(uint32_t bits)
{
    State &s = state();
    // Each raised bit is counted here, on arrival, even while the modem is in reset or not
    // answering: bits 0x5 add one each to counters 0 and 2.
    for (unsigned bit = 0; bit < 32; bit++) {
        if (bits & (1u << bit))
            s.doorbells[bit]++;
    }
    s.agent.kick();
}

/* ---- power-on ---- */

void powerOn()
{
    HostAllocScope host;
    State &s = state();
    // Delayed work remembers the generation it was scheduled in, so this step cancels what is
    // still due from before the power-on.
    s.generation++;
    s.releaseRequested = false;
    s.released = false;
    s.answering = true;
    // Listening and version return to their defaults, so a test's own settings must be made after
    // the power-on to count at the next boot.
    s.listening = kAllChannels;
    s.version = kDefaultVersion;
    s.layout = Layout();
    s.work.clear();
    s.doorbells.fill(0);
    s.simPresent[0] = s.simPresent[1] = false;
    s.traceOn = true;
    gPsmWords.reset();
    busAttach(REG_CP_PSM_WORDS_BASE, 8, &gPsmWords);
    bootCodeReset();
    sysctrl::setCpResetClearHook(bootCodeResetCleared);
    mailbox::setRaiseHook(HAL_MAILBOX_GROUP_CP, onDoorbell);
    // On later power-ons the waiting thread simply finds the reset state and waits for the next
    // release.
    if (s.thread == nullptr) /* one thread for the life of the process */
        s.thread = new std::thread(threadMain);
}

// Constructed during static initialisation, which puts powerOn in place without a call from
// elsewhere.
struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

/* Never destroyed: the modem thread waits on it until the process ends. */
std::atomic<State *> gState{nullptr};

State &stateInstance()
{
    static State *s = [] {
        HostAllocScope host;
        return new State();
    }();
    // The release order publishes the finished State: a thread that loads the pointer with acquire
    // order sees it fully built.
    gState.store(s, std::memory_order_release);
    return *s;
}

bool validChannel(unsigned channel) { return channel >= SMD_CH_AT && channel < SMD_CH_MAX; }

// Starts the modem directly, without the boot code's checks of release word and image. Further
// calls do nothing until a power-on clears the flag.
void release()
{
    Lock lock(chipLock());
    State &s = state();
    if (s.releaseRequested)
        return;
    s.releaseRequested = true;
    s.agent.kick();
}

bool released()
{
    Lock lock(chipLock());
    return state().released;
}

void addBootHook(const std::function<void()> &hook)
{
    Lock lock(chipLock());
    HostAllocScope host;
    state().bootHooks.push_back(hook);
}

// The crash notice returns to its default text, not to silence. Work already queued or scheduled
// is left alone.
void clearProgram()
{
    Lock lock(chipLock());
    HostAllocScope host;
    State &s = state();
    for (auto &h : s.handlers)
        h = nullptr;
    s.doorbellHandler = nullptr;
    s.bootHooks.clear();
    s.crashNoticeText = kDefaultCrashNoticeText;
    s.registers = Registers();
}

void setRegisters(const Registers &regs)
{
    Lock lock(chipLock());
    state().registers = regs;
}

Registers registers()
{
    Lock lock(chipLock());
    return state().registers;
}

void setCrashNoticeText(const std::string &text)
{
    Lock lock(chipLock());
    HostAllocScope host;
    state().crashNoticeText = text;
}

void setAnswering(bool answering)
{
    Lock lock(chipLock());
    state().answering = answering;
    if (answering)
        state().agent.kick(); /* what waited meanwhile */
}

bool answering()
{
    Lock lock(chipLock());
    return state().answering;
}

void setListening(unsigned channel, bool listening)
{
    Lock lock(chipLock());
    if (!validChannel(channel))
        return;
    State &s = state();
    if (listening)
        s.listening |= 1u << channel;
    else
        s.listening &= ~(1u << channel);
    // Before the boot only the mask is kept, and boot() applies it.
    if (s.released)
        applyListening();
}

void setVersion(uint32_t version)
{
    Lock lock(chipLock());
    state().version = version;
    if (state().released)
        writeVersion();
}

// An invalid channel is ignored. The handler stays through power-ons until it is replaced or
// clearProgram runs.
void setChannelHandler(unsigned channel, const ChannelHandler &handler)
{
    Lock lock(chipLock());
    HostAllocScope host;
    if (validChannel(channel))
        state().handlers[channel] = handler;
}

void setDoorbellHandler(const DoorbellHandler &handler)
{
    Lock lock(chipLock());
    HostAllocScope host;
    state().doorbellHandler = handler;
}

// Runs later on the modem thread, in order of posting, once the modem is released and answering. A
// power-on before that drops it.
void postWork(const std::function<void()> &work)
{
    Lock lock(chipLock());
    HostAllocScope host;
    state().work.push_back(work);
    state().agent.kick();
}

void postWorkAfter(uint64_t ms, const std::function<void()> &work)
{
    Lock lock(chipLock());
    HostAllocScope host;
    uint64_t generation = state().generation;
    // The delay counts on the model's clock. When it is over the callback only queues the work, so
    // it still runs on the modem thread and after whatever is queued ahead of it.
    clock().schedule(clock().now() + ms * kTicksPerMs, [generation, work]() mutable {
        HostAllocScope host;
        State &s = state();
        if (s.generation != generation)
            return; /* a work of an earlier power-on */
        s.work.push_back(std::move(work));
        s.agent.kick();
    });
}

bool onModemThread()
{
    Lock lock(chipLock());
    return std::this_thread::get_id() == state().threadId;
}

void raiseApInterrupt(uint32_t bits) { mailbox::raise(HAL_MAILBOX_GROUP_AP, bits); }

uint32_t mailWord(unsigned n) { return mailbox::mailWord(n); }

void setMailWord(unsigned n, uint32_t value) { mailbox::setMailWord(n, value); }

void reportPsm(bool ready, uint32_t sleepUnits)
{
    Lock lock(chipLock());
    // The words are set before the interrupt is raised, so that its handler reads the new values.
    gPsmWords.set(ready ? HAL_CP_PSM_READY_VALUE : 0, sleepUnits);
    raiseApInterrupt(IPC_IRQ_PSM);
}

void requestShutdown(uint32_t word)
{
    Lock lock(chipLock());
    // Written first, as the interrupt announces this word.
    setMailWord(IPC_MAIL_SHUTDOWN, word);
    raiseApInterrupt(IPC_IRQ_SHUTDOWN);
}

uint32_t doorbellCount(unsigned bit)
{
    Lock lock(chipLock());
    return bit < 32 ? state().doorbells[bit] : 0;
}

bool simPresent(int num)
{
    Lock lock(chipLock());
    // SIMs are numbered from 1 here but stored from 0; any other number counts as absent.
    return (num == 1 || num == 2) && state().simPresent[num - 1];
}

bool traceOn()
{
    Lock lock(chipLock());
    return state().traceOn;
}

} // namespace sim::modem
