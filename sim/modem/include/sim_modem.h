/* The modem processor model: the other end of the shared-memory channels and
 * the mailbox (components/driver/ipc/include/drv_md_ipc.h).
 *
 * The model runs on a host thread of its own as an agent of the chip's clock:
 * whatever gives it work (this processor raising a mailbox interrupt on it,
 * a scheduled event, a call from a test) marks it busy, and virtual time
 * stands still until it has done the work. Its work runs with the chip lock
 * held, so it is atomic with respect to this processor's kernel calls and
 * register accesses; like the real modem it shares the region's memory with
 * the running firmware and keeps to the one-writer rule of every index.
 *
 * Life cycle: at every power-on the modem is held in reset. release() starts
 * it (what the release of the modem image does on the chip; the firmware's
 * ipcInit must have run): it reads the pool counts and the offsets of its
 * version and assertion text from the mail words, finds "ap_cp_sm" as the
 * firmware does, writes its version word, sets the "listening" bit of the UL
 * control block of each channel it serves and runs the boot hooks. From then
 * on every channel interrupt from this processor calls the channel's handler
 * on the modem thread.
 *
 * The handlers and boot hooks are the modem's program: they stay across
 * power cycles until replaced (clearProgram()). Everything else returns to
 * its power-on state.
 *
 * Every function takes the chip lock and may be called from any thread: the
 * modem thread (handlers), the test driver, or a firmware thread (a test
 * body). Nothing may block waiting for the firmware while holding the lock.
 * Every callable handed over is kept as a copy made on the host's heap: one
 * made on a firmware thread comes from the firmware heap, which a power
 * cycle wipes and which a host thread (the modem thread, a test driver that
 * replaces it) must not free while the firmware runs. */
#ifndef SIM_MODEM_H
#define SIM_MODEM_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <span>
#include <string>

#include "drv_md_ipc.h"
#include "sim_chip.h"

namespace sim::modem {

/* ---- life cycle ---- */

/* Leaves reset (once per power-on; later calls do nothing). */
void release();
bool released();
/* Run on the modem thread at each boot, after the channels are open. */
void addBootHook(const std::function<void()> &hook);
/* Forgets every handler and boot hook; the crash-notice text returns to
 * its default. */
void clearProgram();

/* A modem that stops answering leaves every interrupt from this processor
 * pending and runs no work until it answers again. */
void setAnswering(bool answering);
bool answering();
/* Whether the modem listens on a channel (UL status bit 2). At boot it
 * listens on the channels set here (all five by default); after boot the
 * change applies at once. */
void setListening(unsigned channel, bool listening);
/* The version word the modem writes at boot. */
void setVersion(uint32_t version);

/* ---- the modem's program ---- */

/* Called on the modem thread when this processor raised the channel's
 * interrupt (and at boot when the channel's UL ring holds data). */
using ChannelHandler = std::function<void(unsigned channel)>;
void setChannelHandler(unsigned channel, const ChannelHandler &handler);
/* Called on the modem thread with the interrupt bits other than the
 * channels' that this processor raised (AP crash notice, trace switch, SIM
 * detect, ...). */
using DoorbellHandler = std::function<void(uint32_t bits)>;
void setDoorbellHandler(const DoorbellHandler &handler);
/* The assertion text the modem leaves when this processor reports its
 * crash (interrupt bit 7), after the doorbell handler ran and unless a text
 * is already there; "" keeps the modem silent, so that the core dump waits
 * for it in vain. A program setting: clearProgram() restores the default. */
void setCrashNoticeText(const std::string &text);
/* Runs `work` on the modem thread (once it is released and answering). */
void postWork(const std::function<void()> &work);
/* The same after `ms` of chip time. */
void postWorkAfter(uint64_t ms, const std::function<void()> &work);
/* The same for any callable, copied on the host's heap: made on a firmware
 * thread (a test's body, a firmware call the model answers), the copy would
 * come from the firmware heap, and the modem thread, a host thread, would
 * free it there while firmware threads use that heap. */
template <typename F> void post(const F &work)
{
    HostAllocScope host;
    postWork(std::function<void()>(work));
}
template <typename F> void postAfter(uint64_t ms, const F &work)
{
    HostAllocScope host;
    postWorkAfter(ms, std::function<void()>(work));
}
bool onModemThread();

/* ---- channel I/O: the modem's ends ---- */

/* Writes what fits of `size` bytes into the channel's DL ring and, when
 * something was written, raises the channel's interrupt on this processor.
 * Records and messages are the caller's to keep whole. 0 before boot. */
size_t send(unsigned channel, const void *data, size_t size);
/* Reads up to `size` bytes from the channel's UL ring. */
size_t receive(unsigned channel, void *data, size_t size);
/* Bytes waiting in the UL ring / free in the DL ring. */
size_t readable(unsigned channel);
size_t writable(unsigned channel);
/* This processor opened the channel (DL status bit 2). */
bool apListening(unsigned channel);

/* ---- the packet pool ---- */

struct Layout {
    uint8_t *base = nullptr; /* "ap_cp_sm" */
    uint32_t size = 0;
    uint32_t ulBigCount = 0, ulLitCount = 0, dlBigCount = 0, dlLitCount = 0;
    uint32_t ulBigList = 0, ulLitList = 0, dlBigList = 0, dlLitList = 0;
    uint32_t ulBigStart = 0, ulLitStart = 0, dlBigStart = 0, dlLitStart = 0;
    uint32_t poolEnd = 0;
    uint32_t versionOff = 0, causeOff = 0;
};
/* The layout the modem found at boot (base NULL before). */
Layout layout();
/* Memory of the region at `offset` (NULL before boot or outside it). */
uint8_t *shared(uint32_t offset);
/* Takes a downlink buffer from the DL free lists (its offset), or -1 when
 * the list is short; the DL "exhausted" bit is then set. */
int64_t takeDlBuffer(bool small);
/* Gives an uplink buffer back to its free list under hardware spinlock 9
 * and clears the UL "exhausted" bit. False for an offset that is no UL
 * buffer or a full list. */
bool returnUlBuffer(uint32_t offset);
/* The same for several buffers under one take of the spinlock (a chain the
 * modem is done with); how many went back. */
size_t returnUlBuffers(std::span<const uint32_t> offsets);

/* ---- mailbox and words ---- */

void raiseApInterrupt(uint32_t bits);
uint32_t mailWord(unsigned n);
void setMailWord(unsigned n, uint32_t value);
/* Writes the PSM words (ready or not, sleep in units of 10 ms) and raises
 * the PSM interrupt. */
void reportPsm(bool ready, uint32_t sleepUnits);
/* Mail word 98 and the shutdown interrupt. */
void requestShutdown(uint32_t word);

/* ---- faults ---- */

/* The modem processor's register file as it stops. The model runs no code,
 * so the file is a program setting (kept across power cycles, restored by
 * clearProgram()): by default a stop in supervisor mode on a stack at the
 * top of the modem image's region. */
struct Registers {
    uint32_t r[15] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x800ffc00, 0x80080105}; /* r13 sp, r14 lr */
    uint32_t pc = 0x80080100;
    uint32_t cpsr = 0x000001d3;
    uint32_t spsr = 0;
    uint32_t sctlr = 0;
    uint32_t ttbr0 = 0;
};
void setRegisters(const Registers &regs);
Registers registers();

/* The modem asserts: saves its register file where the firmware reads it
 * (ipc_cp_regs_t), writes `text` (at most 255 characters kept) after it,
 * raises the assertion interrupt and stops answering. When this processor
 * reports its crash instead, the modem saves its registers and the
 * crash-notice text in the same order, unless it saved them already. */
void assertWithText(const std::string &text);
/* The control blocks, for tests that corrupt them. */
ch_buf_ctrl *controlBlock(unsigned channel, bool uplink);

/* ---- the modem's log ---- */

/* The log rings in the shared-memory regions "cp_debug" (the modem
 * processor's), "zsp_debug" (the DSP's, word-addressed) and "dt_data" (the
 * modem OS's): set up when the modem starts, each ring right after its
 * record; false when the region list has none of them. */
enum class LogRing { Cp, Zsp, Mos };
bool setUpLogRings();
/* Appends one record (padded with zeros to a multiple of 4 bytes) as the
 * modem's log writer does: at the start, with the end of the data in the
 * overflow index, when it does not fit before the end; never up to the read
 * index. False when there is no room now (the modem drops the record). */
bool writeLog(LogRing ring, const std::string &record);

/* ---- observations ---- */

/* How often this processor raised interrupt bit `bit` (0..31) on the modem
 * since power-on. */
uint32_t doorbellCount(unsigned bit);
/* The SIM-detect words and the trace switch as last signalled. */
bool simPresent(int num);
bool traceOn();

} // namespace sim::modem

#endif
