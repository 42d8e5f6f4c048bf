/* The panic path: blue-screen handlers, the saved context, the core dump that
 * survives the reset, FIQ and interrupt-context panics; and the profile ring. */
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "drv_md_ipc.h"
#include "hal_blue_screen.h"
#include "hal_chip.h"
#include "hal_pmic_reg.h"
#include "osi_api.h"
#include "osi_cpu.h"
#include "osi_profile.h"
#include "sim_debug_event.h"
#include "sim_harness.h"
#include "sim_kernel.h"
#include "sim_modem.h"

namespace {

/* ---- helpers ---- */

/* Ends the run from inside the blue screen's loop, as an observer would pull
 * the plug: the stop is taken at the next register access. */
void pullThePlug()
{
    sim::kernel::requestStop(sim::kernel::StopReason::Panic);
    (void)osiUpHWTick32();
}

/* CRC-32 of zlib, bit by bit: an oracle independent of the firmware's table. */
uint32_t referenceCrc32(const uint8_t *p, size_t n)
{
    // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is folded in without a branch. Zero bytes of input give 0, the complement of the
    // start value.
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Built byte by byte, so p needs no alignment, only four readable bytes. The top byte is widened
// before its shift, because 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// One section of the dump, cut loose from its head: a size field of 16 leaves 8 bytes of content.
struct Section {
    uint32_t type;
    std::vector<uint8_t> content; /* after the 8-byte head, padding included */
};

// The result of parseDump(). wellFormed turns true only when the walk reaches the end of the dump
// without a complaint; until then error names the check that failed, and sections keeps what was
// read before it.
struct ParsedDump {
    bool wellFormed = false;
    std::string error;
    uint32_t size = 0;
    uint32_t crc = 0;
    std::vector<Section> sections;

    // nth counts from 0 among the sections of this type alone: it is decremented only when the
    // type matches, so find(type, 1) passes over the first match and returns the second. The
    // pointer goes into sections and lives no longer than this object; too few matches give
    // nullptr.
    const Section *find(uint32_t type, int nth = 0) const
    {
        for (const Section &s : sections)
            if (s.type == type && nth-- == 0)
                return &s;
        return nullptr;
    }
    std::vector<uint32_t> types() const
    {
        std::vector<uint32_t> t;
        for (const Section &s : sections)
            t.push_back(s.type);
        return t;
    }
};

// Checks the frame of a dump and splits it into sections. The header holds the tag at 0, the total
// size at 4 and the CRC at 8; the CRC is only stored, and the tests compare it with
// referenceCrc32() themselves.
ParsedDump parseDump(const std::vector<uint8_t> &d)
{
    ParsedDump out;
    if (d.size() < HAL_BSCORE_HEADER_SIZE) {
        out.error = "short";
        return out;
    }
    if (le32(&d[0]) != 0x52435342u) {
        out.error = "tag";
        return out;
    }
    out.size = le32(&d[4]);
    out.crc = le32(&d[8]);
    // The size field counts the header too. It may be smaller than the buffer, in which case the
    // rest is ignored, but it must not reach beyond the bytes at hand.
    if (out.size > d.size() || out.size > CONFIG_CORE_DUMP_BUF_SIZE) {
        out.error = "size";
        return out;
    }
    uint32_t at = HAL_BSCORE_HEADER_SIZE;
    while (at < out.size) {
        // Both words of the head must lie within the dump before they are read.
        if (at + 8 > out.size) {
            out.error = "head beyond size";
            return out;
        }
        uint32_t type = le32(&d[at]);
        uint32_t size = le32(&d[at + 4]);
        // The section size includes its 8-byte head, so a smaller value is invalid, and a 0 would
        // keep the loop on the same spot for ever. Multiples of 4 keep each following head on a
        // word boundary.
        if (size < 8 || size % 4 != 0 || at + size > out.size) {
            out.error = "section size " + std::to_string(size) + " of type " + std::to_string(type);
            return out;
        }
        out.sections.push_back({type, std::vector<uint8_t>(d.begin() + at + 8, d.begin() + at + size)});
        at += size;
    }
    out.wellFormed = true;
    return out;
}

// Cuts the text at the first NUL or at the end of the content, so padding is dropped and a text
// without a terminator is not overrun. A missing section yields a marker, which makes a comparison
// fail legibly instead of dereferencing null.
std::string sectionText(const Section *s)
{
    if (s == nullptr)
        return "<missing>";
    return std::string(reinterpret_cast<const char *>(s->content.data()), strnlen(reinterpret_cast<const char *>(s->content.data()), s->content.size()));
}

/* Copies the dump out of the simulated RAM (host memory, so that it outlives
 * the run). */
std::vector<uint8_t> copyDump()
{
    osiBuffer_t buf = halGetBscoreBuf();
    // Opened after the firmware call and before the vector is built, because the vector's storage
    // is what has to come from the host.
    sim::HostAllocScope host;
    if (buf.ptr == nullptr)
        return {};
    const auto *p = static_cast<const uint8_t *>(buf.ptr);
    return std::vector<uint8_t>(p, p + buf.size);
}

// Eight lower-case digits with leading zeros, the form used in the blue-screen text; the ninth
// byte is for the NUL.
std::string hex8(uint32_t v)
{
    char s[9];
    snprintf(s, sizeof(s), "%08x", v);
    return s;
}

/* ---- blue-screen handlers ---- */

struct HandlerLog {
    // Ids in the order of the calls. A handler gets its id through the parameter it was registered
    // with.
    std::vector<int> enters;
    std::vector<int> polls;
    // This flag and the next start true and are only ever cleared, by checkState(), so a single
    // bad call is enough to fail the test.
    bool masked = true;       /* every handler ran with IRQ and FIQ masked */
    bool panicFlag = true;    /* osiIsPanic() held in every handler */
    std::string info;
    // The saved registers, info and inIsr are filled by the first enter handler only; later
    // handlers leave them alone.
    uint32_t savedPc = 0;
    uint32_t savedCpsr = 0;
    uint32_t savedSpsr = 0;
    bool inIsr = false;
};
// Handlers are plain functions and reach the log of the running test through this pointer. It must
// be set before the run, and the log must outlive it.
HandlerLog *gLog = nullptr;

constexpr int kSlots = OSI_BLUE_SCREEN_HANDLER_COUNT;
// The handlers' parameters point into this array, so it has to exist for as long as the
// registrations do. The extra element belongs to the registration that is one too many.
int gSlotIds[kSlots + 1];
// Counted down by logPoll() in the last slot, hence once per round. A test that polls has to set
// it again, as it is used up afterwards.
int gPollRoundsBeforeStop = 3;

void checkState()
{
    uint32_t cpsr = cpuGetCpsr();
    // Compared with the whole mask, so that either one of the two bits being clear counts as a
    // failure.
    if ((cpsr & (CPSR_I | CPSR_F)) != (CPSR_I | CPSR_F))
        gLog->masked = false;
    if (!osiIsPanic())
        gLog->panicFlag = false;
}

// Enter handler: records its id, and on the first call also takes a snapshot of the text and the
// saved context. The strings and vectors grow inside the host scope, since the log is read after
// the run is over.
void logEnter(void *param)
{
    checkState();
    sim::HostAllocScope host;
    gLog->enters.push_back(*static_cast<int *>(param));
    if (gLog->enters.size() == 1) {
        gLog->info = halBlueScreenGetInfo();
        const halBscoreSectArmv7aReg_t *ctx = halBlueScreenGetContext();
        gLog->savedPc = ctx->core.pc;
        gLog->savedCpsr = ctx->core.cpsr;
        gLog->savedSpsr = ctx->core.spsr;
        gLog->inIsr = osiIsInIsr();
    }
}

// Poll handler: records its id, and in the last slot decides when the run is over. Without that
// the polling would go on without end.
void logPoll(void *param)
{
    checkState();
    int id = *static_cast<int *>(param);
    {
        // The inner block closes the host scope before pullThePlug(), from which control does not
        // come back once the stop is taken.
        sim::HostAllocScope host;
        gLog->polls.push_back(id);
    }
    /* The last poller ends the run after a few rounds. */
    if (id == kSlots - 1 && --gPollRoundsBeforeStop == 0)
        pullThePlug();
}

TEST(BlueScreen, HandlerTableAndThePollingLoop)
{
    HandlerLog log;
    gLog = &log;
    gPollRoundsBeforeStop = 3;
    bool refusedNull = false, refusedThirteenth = false, acceptedAll = true;
    const uintptr_t kFault = 0x60012340;
    sim::RunResult r = sim::runFirmware([&] {
        // A registration with neither an enter nor a poll function has to be refused, and must not
        // use up a slot: all of the slots are filled below.
        refusedNull = !osiRegisterBlueScreenHandler(nullptr, nullptr, nullptr);
        /* Slots alternate: poll only, enter only, both. */
        for (int i = 0; i < kSlots; i++) {
            gSlotIds[i] = i;
            osiCallback_t enter = i % 3 == 0 ? nullptr : logEnter;
            // The last slot must have a poll handler whatever the slot count is, because logPoll()
            // ends the run there. With 12 slots, slot 11 is of the third kind (11 % 3 == 2) and
            // has one in any case.
            osiCallback_t poll = i % 3 == 1 && i != kSlots - 1 ? nullptr : logPoll;
            acceptedAll = acceptedAll && osiRegisterBlueScreenHandler(enter, poll, &gSlotIds[i]);
        }
        // An id of its own: had the surplus registration been accepted, kSlots would turn up in
        // the log and break the comparison of the lists.
        gSlotIds[kSlots] = kSlots;
        refusedThirteenth = !osiRegisterBlueScreenHandler(logEnter, logPoll, &gSlotIds[kSlots]);
        EXPECT_FALSE(osiIsPanic());
        osiPanicAt(kFault);
    });
    // The log is a local of this test, so the pointer must not survive it.
    gLog = nullptr;

    EXPECT_TRUE(refusedNull);
    EXPECT_TRUE(acceptedAll) << "12 slots, a poll-only handler included";
    EXPECT_TRUE(refusedThirteenth);
    EXPECT_TRUE(r.panicked);
    EXPECT_FALSE(r.finished);
    EXPECT_EQ(r.panicCaller, kFault);

    // The expected order follows from the registration rule. For 12 slots the enters are 1, 2, 4,
    // 5, 7, 8, 10, 11 and one polling round is 0, 2, 3, 5, 6, 8, 9, 11.
    std::vector<int> wantEnters, wantRound;
    for (int i = 0; i < kSlots; i++) {
        if (i % 3 != 0)
            wantEnters.push_back(i);
        if (!(i % 3 == 1 && i != kSlots - 1))
            wantRound.push_back(i);
    }
    EXPECT_EQ(log.enters, wantEnters) << "enter handlers once, in slot order";
    // The run stops inside the last poller of the third round, so the log ends on a complete
    // round.
    std::vector<int> wantPolls;
    for (int round = 0; round < 3; round++)
        wantPolls.insert(wantPolls.end(), wantRound.begin(), wantRound.end());
    EXPECT_EQ(log.polls, wantPolls) << "poll handlers keep running, in slot order";
    EXPECT_TRUE(log.masked);
    EXPECT_TRUE(log.panicFlag);

    EXPECT_EQ(log.savedPc, kFault);
    EXPECT_EQ(log.savedCpsr & CPSR_MODE_MASK, CPSR_MODE_UND) << "the trap runs in undefined mode";
    EXPECT_EQ(log.savedSpsr & CPSR_MODE_MASK, CPSR_MODE_SYS) << "it interrupted a thread";
    // The interrupted thread had interrupts enabled; the mask seen by the handlers is thus the
    // work of the panic itself.
    EXPECT_EQ(log.savedSpsr & CPSR_I, 0u);
    // The two status words are crossed on purpose in the expectation: the text shows the
    // interrupted program's status as cpsr, which the context holds in spsr, and the blue screen's
    // own as spsr.
    EXPECT_EQ(log.info, "!!! BLUE SCREEN pc/0x" + hex8(uint32_t(kFault)) + " lr/0x00000000 sp/0x00000000 cpsr/0x" +
                            hex8(log.savedSpsr) + " spsr/0x" + hex8(log.savedCpsr));
}

TEST(BlueScreen, WithoutPollHandlersTheCoreHalts)
{
    // osiPanic() takes no address, so the test can only ask that some caller was recorded. That
    // the run comes back at all shows that the simulation ends at the halt.
    sim::RunResult r = sim::runFirmware([] { osiPanic(); });
    EXPECT_TRUE(r.panicked);
    EXPECT_NE(r.panicCaller, 0u);
}

/* ---- the core dump across the reset ---- */

struct DumpSeen {
    std::vector<uint8_t> dump;
    uint32_t causes = 0;
    // True if halGetBscoreBuf() no longer offered a dump after halClearBscoreBuf().
    bool clearedAfterward = false;
};
// Indexed by the number of the boot that read the dump, 0 to 2. Each test empties it first, so
// that a dump left by an earlier test cannot pass for a new one.
DumpSeen gSeen[3];

std::function<void()> panicWithReset(uintptr_t at)
{
    // The address is captured by value, as the body runs long after this function has returned.
    // The reset flag has to be set first, because nothing after osiPanicAt() is reached.
    return [at] {
        gBsWatchdogReset = true;
        osiPanicAt(at);
    };
}

std::function<void()> readDump(int boot)
{
    // The body of a boot that follows a panic. The copy has to be taken before the buffer is
    // cleared, and the check of the cleared buffer comes last.
    return [boot] {
        std::vector<uint8_t> dump = copyDump();
        sim::HostAllocScope host;
        gSeen[boot].dump = std::move(dump);
        gSeen[boot].causes = osiGetBootCauses();
        halClearBscoreBuf();
        gSeen[boot].clearedAfterward = halGetBscoreBuf().ptr == nullptr;
    };
}

TEST(CoreDump, ThePanicBeforeTheResetIsFoundByTheNextBoot)
{
    for (DumpSeen &s : gSeen)
        s = {};
    const uintptr_t kFault = 0x6001beef;
    sim::CycleResult r = sim::runCycles({
        [&] {
            // A thread that just sleeps, so that the thread table has a known name to look for
            // besides the standing threads.
            osiThreadCreate("dumpme", [](void *) { osiThreadSleep(1000000); }, nullptr, 20, 2048, 4);
            // Lets the new thread run and fall asleep before the panic.
            osiThreadSleep(10);
            // Builds the panic body and calls it at once, as the last act of this boot.
            panicWithReset(kFault)();
        },
        readDump(1),
    });
    ASSERT_EQ(r.boots.size(), 2u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset) << "the panic reset the module through the PMIC";
    EXPECT_EQ(r.boots[0].panicCaller, kFault);
    EXPECT_EQ(r.boots[1].end, sim::BootEnd::BodyReturned);
    EXPECT_TRUE(gSeen[1].causes & OSI_BOOTCAUSE_PANIC);
    EXPECT_TRUE(gSeen[1].clearedAfterward);

    const std::vector<uint8_t> &d = gSeen[1].dump;
    ASSERT_FALSE(d.empty()) << "no valid dump after the reset";
    ParsedDump dump = parseDump(d);
    ASSERT_TRUE(dump.wellFormed) << dump.error;
    EXPECT_EQ(dump.size, d.size());
    EXPECT_LE(dump.size, HAL_BSCORE_HEADER_SIZE + HAL_BSCORE_SECTION_SPACE);
    // The CRC covers everything behind the 12-byte header, up to the size the header gives; the
    // header itself is left out.
    EXPECT_EQ(dump.crc, referenceCrc32(d.data() + 12, dump.size - 12));

    // Section types in the order written. Type 2, the memory section, occurs twice: first the one
    // around this processor's stack pointer, then the one around the modem's, which is why other
    // tests ask for find(HAL_BSCORE_SECT_MEM, 1).
    const std::vector<uint32_t> order = {1, 4, 10, 3, 64, 2, 5, 65, 2, 9, 8, 6, 7, 0};
    EXPECT_EQ(dump.types(), order);
    const Section *end = dump.find(HAL_BSCORE_SECT_END);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(&dump.sections.back(), end);
    // The length is given explicitly so that the closing NUL is compared too: seven letters and
    // the NUL make the 8 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(end->content.data()), end->content.size()),
              std::string("COREEND\0", 8));

    /* The blue-screen text and the registers. */
    std::string text = sectionText(dump.find(HAL_BSCORE_SECT_BLUE_SCREEN));
    // The 29 characters are 21 of fixed text and 8 hex digits.
    EXPECT_EQ(text.substr(0, 29), "!!! BLUE SCREEN pc/0x" + hex8(uint32_t(kFault))) << text;
    // After those 29 come lr and sp with 14 characters each, then cpsr and spsr with 16 each: 29 +
    // 28 + 32 = 89. Padded to a multiple of 4, that makes the 92 bytes of content.
    EXPECT_EQ(text.size(), 89u);
    EXPECT_EQ(dump.find(HAL_BSCORE_SECT_BLUE_SCREEN)->content.size(), 92u);
    const Section *regs = dump.find(HAL_BSCORE_SECT_ARMV7A_REG);
    ASSERT_NE(regs, nullptr);
    ASSERT_EQ(regs->content.size(), sizeof(halBscoreSectArmv7aReg_t));
    halBscoreSectArmv7aReg_t saved;
    // Copied into a real object instead of casting the byte pointer, which would promise an
    // alignment and a type that a byte vector does not have.
    memcpy(&saved, regs->content.data(), sizeof(saved));
    EXPECT_EQ(saved.core.pc, uint32_t(kFault));
    EXPECT_EQ(saved.core.cpsr & CPSR_MODE_MASK, CPSR_MODE_UND);
    EXPECT_EQ(saved.core.cpsr & (CPSR_I | CPSR_F), CPSR_I | CPSR_F);

    /* Threads: 12-byte entries with the names cut to 8 bytes. */
    const Section *threads = dump.find(HAL_BSCORE_SECT_THREADS);
    ASSERT_NE(threads, nullptr);
    EXPECT_EQ(threads->content.size() % 12, 0u);
    // The name is the first field of an entry. Its length is bounded by 8, because a name that
    // fills the field leaves no room for a NUL.
    std::vector<std::string> names;
    for (size_t at = 0; at + 12 <= threads->content.size(); at += 12)
        names.emplace_back(reinterpret_cast<const char *>(&threads->content[at]),
                           strnlen(reinterpret_cast<const char *>(&threads->content[at]), 8));
    EXPECT_NE(std::find(names.begin(), names.end(), "test"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "dumpme"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "IDLE"), names.end());

    /* The profile ends with the panic and the blue screen. */
    const Section *profile = dump.find(HAL_BSCORE_SECT_PROFILE);
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(profile->content.size(), 1024u);
    // The 1024 bytes are 256 entries of 4 bytes, oldest first, so the newest sits at offset 1020.
    // The low half of an entry is its code, the high half its time stamp.
    uint32_t last = le32(&profile->content[1020]);
    uint32_t before = le32(&profile->content[1016]);
    EXPECT_EQ(last & 0xffff, PROFCODE_BLUE_SCREEN);
    EXPECT_EQ(before & 0xffff, PROFCODE_PANIC);

    /* The host's stack pointer is not in the chip's RAM: an empty memory
     * section (no address, no data). */
    const Section *mem = dump.find(HAL_BSCORE_SECT_MEM);
    ASSERT_NE(mem, nullptr);
    // The section stays in the dump even when there is nothing to copy: its flags word and its
    // address word are still written.
    EXPECT_EQ(mem->content.size(), 8u);
    EXPECT_EQ(le32(&mem->content[0]), 0u);
    EXPECT_EQ(le32(&mem->content[4]), 0u);

    /* Without the modem link: empty text, zero registers. */
    EXPECT_EQ(sectionText(dump.find(HAL_BSCORE_SECT_CP_ASSERT)), "");
    ASSERT_NE(dump.find(HAL_BSCORE_SECT_ARMV7A_CP_REG), nullptr);
    // The section keeps its full length of 20 words when there are no modem registers to save, so
    // the layout of the dump does not depend on the link.
    EXPECT_EQ(dump.find(HAL_BSCORE_SECT_ARMV7A_CP_REG)->content, std::vector<uint8_t>(80, 0));

    /* The heap: statistics of the default heap, the last records. */
    const Section *stat = dump.find(HAL_BSCORE_SECT_HEAP_STAT);
    ASSERT_NE(stat, nullptr);
    ASSERT_EQ(stat->content.size(), sizeof(osiMemPoolStat_t));
    osiMemPoolStat_t heap;
    memcpy(&heap, stat->content.data(), sizeof(heap));
    EXPECT_GE(uintptr_t(heap.start), CONFIG_HEAP_START);
    EXPECT_LE(heap.size, CONFIG_HEAP_SIZE);
    EXPECT_GT(heap.avail_size, 0u);
    // The section is present but has no content as long as no heap error was found.
    EXPECT_EQ(dump.find(HAL_BSCORE_SECT_HEAP_ERROR)->content.size(), 0u) << "a sound heap";
    const Section *records = dump.find(HAL_BSCORE_SECT_HEAP_RECORD);
    EXPECT_EQ(records->content.size(), 64u * sizeof(osiMemRecord_t)) << "boot allocates well over 64 times";
}

TEST(CoreDump, ASecondPanicKeepsTheFirstDump)
{
    for (DumpSeen &s : gSeen)
        s = {};
    // Nothing reads or clears the dump between the two panics, so the second one meets a valid
    // dump and must leave it alone, yet still reset. The third boot is number 2, hence gSeen[2].
    sim::CycleResult r = sim::runCycles({panicWithReset(0x60000100), panicWithReset(0x60000200), readDump(2)});
    ASSERT_EQ(r.boots.size(), 3u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset);
    EXPECT_EQ(r.boots[1].end, sim::BootEnd::Reset);
    ParsedDump dump = parseDump(gSeen[2].dump);
    ASSERT_TRUE(dump.wellFormed) << dump.error;
    // Offset 16 skips the banner; 13 characters are "pc/0x" and the 8 digits.
    EXPECT_EQ(sectionText(dump.find(HAL_BSCORE_SECT_BLUE_SCREEN)).substr(16, 13), "pc/0x60000100");
}

TEST(CoreDump, APanicInsideTheBlueScreenGoesStraightToTheReset)
{
    for (DumpSeen &s : gSeen)
        s = {};
    // Static because the handlers are lambdas without captures, as plain callbacks require. It
    // keeps its value between runs and is therefore set to 0 separately.
    static int enters;
    enters = 0;
    sim::CycleResult r = sim::runCycles({
        [] {
            gBsWatchdogReset = true;
            // The two handlers add different amounts so that the sum tells what ran: 1 is the
            // first handler once, 2 would be the handlers starting over after the second panic,
            // and 101 the list going on.
            osiRegisterBlueScreenHandler([](void *) { enters++, osiPanicAt(0x60000bad); }, nullptr, nullptr);
            osiRegisterBlueScreenHandler([](void *) { enters += 100; }, nullptr, nullptr);
            osiPanicAt(0x60000001);
        },
        readDump(1),
    });
    ASSERT_EQ(r.boots.size(), 2u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset);
    EXPECT_EQ(enters, 1) << "the handlers after the second panic do not run";
    ParsedDump dump = parseDump(gSeen[1].dump);
    ASSERT_TRUE(dump.wellFormed) << dump.error;
    EXPECT_EQ(sectionText(dump.find(HAL_BSCORE_SECT_BLUE_SCREEN)).substr(16, 13), "pc/0x60000001")
        << "the dump of the first panic";
}

/* With the modem link up, the modem hears of the crash and its assertion
 * text goes into the dump; a modem that stays silent costs the dump a second
 * at most. */
TEST(CoreDump, TheModemIsToldAndItsTextIsKept)
{
    struct Case {
        const char *name;
        // When set, this text is written while the doorbell is being handled and must appear in
        // place of the modem's own answer.
        const char *handlerText; /* written by the program's doorbell handler, or none */
        bool silent;             /* the modem leaves no text of its own */
        std::string text;        /* expected in the dump */
    };
    const Case cases[] = {
        {"the modem's own answer", nullptr, false, "cp assert: ap crash notice"},
        {"a program's text wins", "cp: ap crashed", false, "cp: ap crashed"},
        {"a silent modem", nullptr, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (DumpSeen &s : gSeen)
            s = {};
        // The doorbell handler and the boot body capture nothing and share these three with the
        // test. Statics survive from case to case, so they are set again each time.
        static bool notified;
        static const char *handlerText;
        static int64_t panicAtMs;
        notified = false;
        handlerText = c.handlerText;
        // Drops the handler and the texts of the previous case before this case sets its own; the
        // same call after the run keeps them from leaking into later tests.
        sim::modem::clearProgram();
        if (c.silent)
            sim::modem::setCrashNoticeText("");
        sim::modem::setDoorbellHandler([](uint32_t bits) {
            // Other doorbell bits are ignored, so that only the crash notice can set notified.
            if (!(bits & IPC_CP_IRQ_AP_ASSERT))
                return;
            notified = true;
            if (handlerText != nullptr)
                sim::modem::assertWithText(handlerText);
        });
        sim::CycleResult r = sim::runCycles({
            [] {
                ipcInit();
                // The modem has to be released and running before the panic, otherwise nobody
                // would be there to answer the notice.
                sim::modem::release();
                while (!sim::modem::released())
                    osiThreadSleep(1);
                gBsWatchdogReset = true;
                // Taken right before the panic, so that the end of the boot minus this value is
                // the time spent in the blue screen.
                panicAtMs = osiUpTime();
                osiPanicAt(0x60000abc);
            },
            readDump(1),
        });
        sim::modem::clearProgram();
        ASSERT_EQ(r.boots.size(), 2u);
        EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset);
        EXPECT_TRUE(notified) << "the modem got the crash notice";
        ParsedDump dump = parseDump(gSeen[1].dump);
        ASSERT_TRUE(dump.wellFormed) << dump.error;
        EXPECT_EQ(sectionText(dump.find(HAL_BSCORE_SECT_CP_ASSERT)), c.text);
        // With a panic at 40 ms and the reset at 1050 ms this gives 1010 ms, which is right for a
        // silent modem: the wait runs its full second. A modem that answers has to end the wait
        // early, in under 500 ms.
        int64_t blueScreenMs = int64_t(r.boots[0].upTimeMs) - panicAtMs;
        if (c.silent)
            EXPECT_GE(blueScreenMs, 1000);
        else
            EXPECT_LT(blueScreenMs, 500);
        // The limit for all cases: even without an answer the reset may not be held up much beyond
        // the second.
        EXPECT_LT(blueScreenMs, 1500);
    }
}

/* The modem's registers as it stopped, and the memory around its stack
 * pointer, follow its assertion text: whether the modem asserted first or
 * stopped on this processor's crash notice. */
TEST(CoreDump, TheModemsRegistersAndItsStackAreKept)
{
    struct Case {
        const char *name;
        bool modemAsserts; /* else this processor panics and notifies the modem */
        bool silent;       /* the modem saves nothing on the notice */
        // Goes into r13 of the simulated modem; the expected memory section is derived from it.
        uint32_t sp;
        uint32_t address; /* of the memory section, expected */
        // 0 where no memory is expected in the dump. The loop that writes the pattern then does
        // nothing, so the flash address is never written to.
        uint32_t bytes;
    };
    const uint32_t sramEnd = CONFIG_SRAM_PHY_ADDRESS + CONFIG_SRAM_SIZE;
    // The window reaches from 512 bytes below the stack pointer to 1024 above it, 1536 in all.
    // With the pointer 0x100 below the end of SRAM only 256 bytes remain above it, which leaves
    // 768. A pointer outside RAM, or no saved registers, gives address 0 and no data.
    const Case cases[] = {
        {"the modem asserts, stack in external RAM", true, false, 0x800ffc00u, 0x800ffc00u - 512, 1536},
        {"the crash notice, stack at the end of SRAM", false, false, sramEnd - 0x100, sramEnd - 0x100 - 512,
         0x100 + 512},
        {"the modem asserts, stack pointer in flash", true, false, 0x60001000u, 0, 0},
        {"a silent modem saves no registers", false, true, 0x800ffc00u, 0, 0},
    };
    // Each word is its own address XORed with this, so a block copied from the wrong place shows
    // up even if it is only shifted by a word.
    constexpr uint32_t kPattern = 0xc0dec0deu;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (DumpSeen &s : gSeen)
            s = {};
        sim::modem::Registers regs;
        // Each register gets a value of its own, so that two swapped registers would be noticed.
        for (uint32_t i = 0; i < 15; i++)
            regs.r[i] = 0x11110000u + i;
        regs.r[13] = c.sp;
        regs.pc = 0x800812a4u;
        regs.cpsr = 0x600001d7u;
        regs.spsr = 0x600001d3u;
        regs.sctlr = 0x00c5187du;
        regs.ttbr0 = 0x8008c000u;
        sim::modem::clearProgram();
        sim::modem::setRegisters(regs);
        if (c.silent)
            sim::modem::setCrashNoticeText("");
        // The boot body has no captures and finds its case through this pointer. It points into
        // cases, which outlives the run.
        static const Case *current;
        current = &c;
        sim::CycleResult r = sim::runCycles({
            [] {
                /* What the modem's stack holds: a pattern of the addresses. */
                for (uint32_t a = current->address; a < current->address + current->bytes; a += 4)
                    *reinterpret_cast<uint32_t *>(uintptr_t(a)) = a ^ kPattern;
                ipcInit();
                sim::modem::release();
                while (!sim::modem::released())
                    osiThreadSleep(1);
                gBsWatchdogReset = true;
                // Two ways to the same dump: the modem stops first and this processor follows, or
                // this processor panics and the modem stops on its notice.
                if (current->modemAsserts) {
                    {
                        // The block ends the host scope before the thread goes to sleep, so the
                        // firmware that runs meanwhile does not work under it.
                        sim::HostAllocScope host;
                        sim::modem::assertWithText("cp: fatal in l1_sched.c:77");
                    }
                    // The firmware has this long to notice the assertion and go down by itself. If
                    // it did not, the body would return and the check for a reset would fail.
                    osiThreadSleep(1000);
                } else {
                    osiPanicAt(0x60000abc);
                }
            },
            readDump(1),
        });
        sim::modem::clearProgram();
        ASSERT_EQ(r.boots.size(), 2u);
        EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset);
        ParsedDump dump = parseDump(gSeen[1].dump);
        ASSERT_TRUE(dump.wellFormed) << dump.error;
        // The same 14 sections in every case, also when the modem saved nothing.
        EXPECT_EQ(dump.types(), (std::vector<uint32_t>{1, 4, 10, 3, 64, 2, 5, 65, 2, 9, 8, 6, 7, 0}));
        EXPECT_EQ(sectionText(dump.find(HAL_BSCORE_SECT_CP_ASSERT)),
                  c.silent ? "" : c.modemAsserts ? "cp: fatal in l1_sched.c:77" : "cp assert: ap crash notice");

        const Section *cp = dump.find(HAL_BSCORE_SECT_ARMV7A_CP_REG);
        ASSERT_NE(cp, nullptr);
        ASSERT_EQ(cp->content.size(), sizeof(halBscoreSectArmv7aCpReg_t));
        halBscoreSectArmv7aCpReg_t saved;
        memcpy(&saved, cp->content.data(), sizeof(saved));
        if (c.silent) {
            // The simulated modem did have register values set; none of them may show up if it did
            // not save them.
            EXPECT_EQ(cp->content, std::vector<uint8_t>(80, 0));
        } else {
            for (int i = 0; i < 15; i++)
                EXPECT_EQ(saved.r[i], regs.r[i]) << "r" << i;
            EXPECT_EQ(saved.pc, regs.pc);
            EXPECT_EQ(saved.cpsr, regs.cpsr);
            EXPECT_EQ(saved.spsr, regs.spsr);
            EXPECT_EQ(saved.sctlr, regs.sctlr);
            EXPECT_EQ(saved.ttbr0, regs.ttbr0);
        }

        // The second memory section is the modem's; index 0 is the one around this processor's own
        // stack pointer.
        const Section *mem = dump.find(HAL_BSCORE_SECT_MEM, 1);
        ASSERT_NE(mem, nullptr);
        ASSERT_EQ(mem->content.size(), 8 + c.bytes);
        EXPECT_EQ(le32(&mem->content[0]), 0u) << "flags";
        EXPECT_EQ(le32(&mem->content[4]), c.address);
        // Mismatches are summed up and checked once, so that a wrong block gives one failure and
        // not up to 384, one for each word.
        uint32_t mismatches = 0;
        for (uint32_t i = 0; i < c.bytes; i += 4)
            mismatches += le32(&mem->content[8 + i]) != ((c.address + i) ^ kPattern);
        EXPECT_EQ(mismatches, 0u) << "the memory around the modem's stack pointer";
    }
}

/* The writer on its own: the register area set by hand, as an exception
 * entry would leave it. */
TEST(CoreDump, MemorySectionIsClippedToRam)
{
    struct Case {
        uint32_t sp;
        uint32_t address; /* expected */
        uint32_t bytes;
    };
    const uint32_t sramEnd = CONFIG_SRAM_PHY_ADDRESS + CONFIG_SRAM_SIZE;
    // Here the window is 512 bytes below the stack pointer and 3072 above, 3584 in all. At 0x80
    // above the start of SRAM only 128 of the lower 512 remain, which gives 3200. For 0x80180003
    // the start 0x8017fe03 goes up to 0x8017fe04 and the end 0x80180c03 down to 0x80180c00, so
    // 3580 bytes are left.
    const Case cases[] = {
        {0x80180000u, 0x80180000u - 512, 3584},               /* external RAM: all of it */
        {sramEnd - 0x100, sramEnd - 0x100 - 512, 0x100 + 512}, /* clipped at the end of SRAM */
        {CONFIG_SRAM_PHY_ADDRESS + 0x80, CONFIG_SRAM_PHY_ADDRESS, 3584 - 512 + 0x80}, /* clipped at its start */
        {0x80180003u, 0x80180003u - 512 + 1, 3584 - 4},       /* unaligned: inward to 4 bytes */
        {0x60001000u, 0, 0},                                  /* flash: not copied */
        {0x10, 0, 0},
    };
    struct Seen {
        std::vector<uint8_t> dump;
        // True if a second save, made with other registers, left the dump as it was.
        bool keptWhenValid = false;
        bool expectedData = false;
        std::string info;
    };
    // Sized before the run, so the firmware body only fills existing elements.
    std::vector<Seen> seen(std::size(cases));
    sim::RunResult r = sim::runFirmware([&] {
        /* A recognisable pattern near the top of SRAM and in RAM. */
        for (uint32_t a = sramEnd - 0x1000; a < sramEnd; a += 4)
            *reinterpret_cast<uint32_t *>(uintptr_t(a)) = a ^ 0x5a5a5a5au;
        for (size_t i = 0; i < std::size(cases); i++) {
            // Starts each case from zero, then sets the registers that the dump and the
            // blue-screen text depend on.
            memset(&gBlueScreenRegs, 0, sizeof(gBlueScreenRegs));
            gBlueScreenRegs.r[13] = cases[i].sp;
            gBlueScreenRegs.r[14] = 0xdeadbeef;
            gBlueScreenRegs.pc = 0x12345678;
            gBlueScreenRegs.spsr = 0x6000001f;
            gBlueScreenRegs.cpsr = 0x000000db;
            // The save goes in two steps: this takes the registers over into the context, and
            // halBscoreBufSave() writes the dump from there. The clear in between is needed
            // because the valid dump of the previous case would otherwise be kept.
            halBlueScreenSaveContext();
            halClearBscoreBuf();
            halBscoreBufSave();
            std::vector<uint8_t> dump = copyDump();
            /* A valid dump is kept: a second save changes nothing. */
            gBlueScreenRegs.pc = 0;
            // The context now has a pc of 0 where the dump has 0x12345678, so an overwritten dump
            // would differ from the first copy.
            halBlueScreenSaveContext();
            halBscoreBufSave();
            std::vector<uint8_t> again = copyDump();
            sim::HostAllocScope host;
            seen[i].keptWhenValid = again == dump;
            seen[i].dump = std::move(dump);
            // Compared while the run is on, because the other side of the comparison is the
            // simulated SRAM itself. The 768 bytes lie within the last 0x1000 bytes that hold the
            // pattern.
            if (i == 1) {
                /* The data of the clipped section is the SRAM content. */
                ParsedDump p = parseDump(seen[i].dump);
                const Section *m = p.wellFormed ? p.find(HAL_BSCORE_SECT_MEM) : nullptr;
                // The length is checked before memcmp(), so a section that is too short counts as
                // a failure and is not read past its end.
                seen[i].expectedData = m != nullptr && m->content.size() >= 8 + cases[i].bytes &&
                                       memcmp(&m->content[8], reinterpret_cast<const void *>(uintptr_t(cases[i].address)),
                                              cases[i].bytes) == 0;
            }
        }
        // Only pc and r13 need restoring: the second save zeroed pc, and the last case left a
        // stack pointer of 0x10. The other registers still hold the values set in the loop.
        gBlueScreenRegs.pc = 0x12345678;
        gBlueScreenRegs.r[13] = 0x80180000u;
        halBlueScreenSaveContext();
        sim::HostAllocScope host;
        seen[0].info = halBlueScreenGetInfo();
    });
    EXPECT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        ParsedDump dump = parseDump(seen[i].dump);
        ASSERT_TRUE(dump.wellFormed) << dump.error;
        // The contents differ from case to case and so does the length, which tests the CRC over
        // several sizes.
        EXPECT_EQ(dump.crc, referenceCrc32(seen[i].dump.data() + 12, dump.size - 12));
        EXPECT_TRUE(seen[i].keptWhenValid);
        const Section *mem = dump.find(HAL_BSCORE_SECT_MEM);
        ASSERT_NE(mem, nullptr);
        EXPECT_EQ(le32(&mem->content[0]), 0u) << "flags";
        EXPECT_EQ(le32(&mem->content[4]), cases[i].address);
        EXPECT_EQ(mem->content.size(), 8 + cases[i].bytes);
    }
    EXPECT_TRUE(seen[1].expectedData);
    // The register area had spsr 0x6000001f and cpsr 0x000000db; the text shows them the other way
    // round, the interrupted program's status first.
    EXPECT_EQ(seen[0].info, "!!! BLUE SCREEN pc/0x12345678 lr/0xdeadbeef sp/0x80180000 cpsr/0x6000001f spsr/0x000000db");
}

/* ---- other ways into the blue screen ---- */

TEST(BlueScreen, FiqLineEntersTheBlueScreen)
{
    HandlerLog log;
    gLog = &log;
    static int id = 0;
    bool ranOn = false;
    sim::RunResult r = sim::runFirmware([&] {
        // No poll handler is registered, so the blue screen halts after this handler and the run
        // ends by itself.
        osiRegisterBlueScreenHandler(logEnter, nullptr, &id);
        sim::irqSetLevel(HAL_SYSIRQ_FIQ_LINE, true);
        osiThreadSleep(1); /* the core takes the FIQ at its next chance */
        // Must not be reached: the FIQ is taken during the sleep and does not return to the
        // thread.
        ranOn = true;
    });
    gLog = nullptr;
    EXPECT_TRUE(r.panicked);
    EXPECT_FALSE(ranOn);
    EXPECT_EQ(log.enters, std::vector<int>{0});
    EXPECT_EQ(log.savedCpsr & CPSR_MODE_MASK, CPSR_MODE_FIQ);
    EXPECT_TRUE(log.masked);
    // No fault address is handed over on this path, so the text shows a pc of 0.
    EXPECT_EQ(log.info.substr(0, 29), "!!! BLUE SCREEN pc/0x00000000");
}

TEST(BlueScreen, PanicInsideAnInterruptHandler)
{
    HandlerLog log;
    gLog = &log;
    static int id = 0;
    const uintptr_t kFault = 0x60040000;
    sim::RunResult r = sim::runFirmware([&] {
        osiRegisterBlueScreenHandler(logEnter, nullptr, &id);
        osiIrqSetHandler(HAL_SYSIRQ_SIM_TEST_A, [](void *) { osiPanicAt(0x60040000); }, nullptr);
        // The handler is in place before the line is enabled, and the line is enabled before its
        // level is raised, so the first interrupt already finds the handler.
        osiIrqEnable(HAL_SYSIRQ_SIM_TEST_A);
        sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, true);
        osiThreadSleep(1);
    });
    gLog = nullptr;
    EXPECT_TRUE(r.panicked);
    EXPECT_EQ(r.panicCaller, kFault);
    EXPECT_EQ(log.enters, std::vector<int>{0});
    EXPECT_TRUE(log.inIsr);
    EXPECT_EQ(log.savedPc, kFault);
    // The saved status belongs to whatever the panic interrupted. Threads run in system or user
    // mode, so any other mode shows that it was the interrupt handler.
    uint32_t interrupted = log.savedSpsr & CPSR_MODE_MASK;
    EXPECT_TRUE(interrupted != CPSR_MODE_SYS && interrupted != CPSR_MODE_USR)
        << "the panic interrupted interrupt context, mode " << interrupted;
}

/* ---- profiling ---- */

uint32_t code(uint32_t entry) { return entry & 0xffff; }
uint32_t stamp(uint32_t entry) { return entry >> 16; }

TEST(Profile, CodesOfEnterExitThreadsAndInterrupts)
{
    // One element for each of the nine calls between the two tick readings.
    std::vector<uint32_t> got(9);
    uint32_t before = 0, after = 0;
    osiProfileContext_t ctx{};
    sim::RunResult r = sim::runFirmware([&] {
        ctx = *osiProfileGetContext();
        // Keeps interrupts and thread switches from adding entries of their own among those being
        // checked.
        uint32_t critical = osiEnterCritical();
        osiProfileEnter(0x1); /* takes any gap entry since start-up */
        before = osiUpHWTick32();
        osiProfileEnter(0x1234);
        osiProfileExit(0x1234);
        osiProfileEnter(0x9234); /* an enter never carries the exit flag */
        osiProfileThreadEnter(5);
        osiProfileThreadExit(5);
        osiProfileThreadEnter(200); /* capped */
        osiProfileIrqEnter(7);
        osiProfileIrqExit(OSI_PROFILE_SPURIOUS_IRQ);
        osiProfileIrqEnter(200); /* capped */
        after = osiUpHWTick32();
        // The length is in bytes, and the newest entries are returned oldest first.
        osiProfileGetLastest(got.data(), int(got.size() * 4));
        osiExitCritical(critical);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(ctx.mode, uint32_t(OSI_PROFILE_MODE_RING));
    EXPECT_EQ(ctx.size, OSI_PROFILE_ENTRY_COUNT);
    EXPECT_EQ(ctx.freq, uint32_t(OSI_PROFILE_FREQ));
    EXPECT_NE(ctx.start_address, nullptr);
    // An exit sets bit 15 and an enter clears it, so 0x1234 leaves as 0x9234 and 0x9234 enters as
    // 0x1234. Threads count from 0x3F80 and stop at 0x3FDF, so 5 gives 0x3F85 and 200 is cut to
    // 95. Interrupts count from 0x3F00 and stop at 0x3F7F, so 200 becomes 127.
    const uint32_t want[] = {0x1234, 0x9234, 0x1234, 0x3F85, 0xBF85, 0x3FDF, 0x3F07, 0xBF7B, 0x3F7F};
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(code(got[i]), want[i]);
        /* Stamps: the low half of the up-time tick, in order, within the window. */
        uint32_t s = stamp(got[i]);
        // Differences are taken in 16 bits, which keeps them right when the stamp wraps: from
        // 0xfff0 to 0x0005 is 21 ticks.
        EXPECT_LE(uint16_t(s - uint16_t(before)), uint16_t(after - before));
        if (i > 0) {
            EXPECT_LE(uint16_t(stamp(got[i - 1]) - uint16_t(before)), uint16_t(s - uint16_t(before)));
        }
    }
}

TEST(Profile, GapEntryAfterALongPause)
{
    struct Case {
        uint32_t pauseTicks;
        bool gap;
    };
    // The first two cases bracket the limit: a pause of 0x1f000 ticks gets no gap entry, one of
    // 0x20000 does.
    const Case cases[] = {{0x1f000, false}, {0x20000, true}, {140000 /* 70 ms */, true}, {0x123456, true}};
    std::vector<std::vector<uint32_t>> got(std::size(cases), std::vector<uint32_t>(3));
    std::vector<uint32_t> elapsed(std::size(cases));
    sim::RunResult r = sim::runFirmware([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            uint32_t critical = osiEnterCritical();
            osiProfileEnter(0x100);
            // Read just after the first entry, so it lies a few ticks behind that entry's stamp;
            // the tolerance of 8 further down allows for this.
            uint32_t t0 = osiUpHWTick32();
            /* Up-time jumps forward as after a sleep. */
            osiSetUpHWTick(osiUpHWTick() + cases[i].pauseTicks);
            osiProfileEnter(0x101);
            elapsed[i] = osiUpHWTick32() - t0;
            // Twelve bytes are three entries: with a gap they are 0x100, the gap and 0x101;
            // without one, 0x100 moves to the middle and an older entry comes first.
            osiProfileGetLastest(got[i].data(), 12);
            osiExitCritical(critical);
        }
    });
    EXPECT_TRUE(r.finished);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        const std::vector<uint32_t> &e = got[i];
        EXPECT_EQ(code(e[2]), 0x101u);
        if (cases[i].gap) {
            EXPECT_EQ(code(e[0]), 0x100u);
            EXPECT_EQ(code(e[1]), 0u) << "gap entry";
            // A gap entry has code 0 and carries the upper half of the elapsed ticks where others
            // have their stamp.
            uint32_t upper = e[1] & 0xffff0000u;
            EXPECT_GE(upper, 0x20000u);
            /* Gap and stamps give back the elapsed ticks. */
            uint32_t rebuilt = upper + uint16_t(stamp(e[2]) - stamp(e[0]));
            EXPECT_NEAR(double(rebuilt), double(elapsed[i]), 8);
        } else {
            EXPECT_EQ(code(e[1]), 0x100u) << "no gap entry";
        }
    }
}

TEST(Profile, RingWrapsAndStopModeKeepsTheFirstEntries)
{
    constexpr uint32_t kRing = OSI_PROFILE_ENTRY_COUNT;
    // Eight entries more than the ring holds, so that the read has to be cut short.
    std::vector<uint32_t> ring(kRing + 8), stopLast(2);
    uint32_t posStart = 0, posAfterWrap = 0, posSameMode = 0, posStopFull = 0, posBackToRing = 0;
    // Both start with values that the checks would reject, so a call that was never made cannot
    // pass.
    int bigReturn = 0, nullReturn = -1;
    sim::RunResult r = sim::runFirmware([&] {
        uint32_t critical = osiEnterCritical();
        // The codes run from 0x10 to 0x700f, clear of the gap code 0 and of the exit bit. They
        // repeat only after 0x7000 entries, more than the ring holds, so each code in the ring is
        // unique.
        auto codeOf = [](uint32_t i) { return 0x10 + (i % 0x7000); };
        osiProfileEnter(0x1); /* takes any gap entry since start-up */
        posStart = osiProfileGetContext()->pos;
        /* Ring mode: 5 entries beyond the ring. */
        for (uint32_t i = 0; i < kRing + 5; i++)
            osiProfileEnter(codeOf(i));
        posAfterWrap = osiProfileGetContext()->pos;
        bigReturn = osiProfileGetLastest(ring.data(), int(ring.size() * 4));
        nullReturn = osiProfileGetLastest(nullptr, 16);
        osiProfileSetMode(OSI_PROFILE_MODE_RING);
        posSameMode = osiProfileGetContext()->pos;

        /* Stop mode starts over and keeps the first 12288 entries. */
        osiProfileSetMode(OSI_PROFILE_MODE_STOP_ON_FULL);
        // One entry more than fits; the surplus one would have code 0x7000 and must be dropped.
        for (uint32_t i = 0; i < kRing + 1; i++)
            osiProfileEnter(0x4000 + (i & 0x3fff));
        posStopFull = osiProfileGetContext()->pos;
        osiProfileGetLastest(stopLast.data(), 8);
        osiProfileSetMode(OSI_PROFILE_MODE_RING);
        posBackToRing = osiProfileGetContext()->pos;
        osiExitCritical(critical);
    });
    EXPECT_TRUE(r.finished);
    // A full turn brings the position back to where it was, so only the 5 surplus entries show.
    EXPECT_EQ(posAfterWrap, (posStart + 5) % kRing);
    EXPECT_EQ(bigReturn, int(kRing * 4)) << "cut to the ring";
    EXPECT_EQ(nullReturn, 0);
    EXPECT_EQ(posSameMode, posAfterWrap) << "the same mode keeps the position";
    /* Oldest first, newest last: entries 5 .. kRing + 4. */
    bool inOrder = true;
    // The 5 oldest entries were overwritten, so the first one read is number 5 with code 0x15. The
    // loop ends at the first mismatch.
    for (uint32_t n = 0; n < kRing && inOrder; n++)
        inOrder = code(ring[n]) == 0x10 + ((n + 5) % 0x7000);
    EXPECT_TRUE(inOrder);
    // A full buffer leaves the position at the end instead of wrapping to 0.
    EXPECT_EQ(posStopFull, kRing);
    // Number 12287 has code 0x4000 + 0x2fff = 0x6fff.
    EXPECT_EQ(code(stopLast[1]), 0x4000u + ((kRing - 1) & 0x3fff)) << "the 12288th entry is the last stored";
    EXPECT_EQ(code(stopLast[0]), 0x4000u + ((kRing - 2) & 0x3fff));
    // Changing the mode starts the buffer over, in this direction as well.
    EXPECT_EQ(posBackToRing, 0u);
}

TEST(Profile, DebugEventWaitsForTheBlockOrGivesUp)
{
    struct Results {
        // Each flag starts at the opposite of what is expected, so it has to be set by the run.
        bool disabled = false, first = false, second = false, stalled = true;
        uint64_t stalledTicks = 0;
    } res;
    sim::RunResult r = sim::runFirmware([&] {
        res.disabled = osiDebugEvent(0x11);
        sim::debugEvent::setEnabled(true);
        res.first = osiDebugEvent(0x9DB00000u);
        res.second = osiDebugEvent(0x22); /* the block is still busy with the first */
        // From here on the block does not become free, so the next event can only end by giving
        // up.
        sim::debugEvent::stall();
        int64_t t0 = osiUpHWTick();
        res.stalled = osiDebugEvent(0x33);
        res.stalledTicks = uint64_t(osiUpHWTick() - t0);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(res.disabled) << "a disabled block is no failure";
    EXPECT_TRUE(res.first);
    EXPECT_TRUE(res.second);
    EXPECT_FALSE(res.stalled);
    // The wait is bounded: the event is given up after 600 ticks and well before 700.
    EXPECT_GE(res.stalledTicks, 600u);
    EXPECT_LT(res.stalledTicks, 700u);
    // Neither the value sent to the disabled block nor the one given up on arrives; the second
    // event waited for its turn and did not overwrite the first.
    EXPECT_EQ(sim::debugEvent::captured(), (std::vector<uint32_t>{0x9DB00000u, 0x22}));
    EXPECT_EQ(sim::debugEvent::lost(), 0u);
}

} // namespace
