/* Power management: sources and wake locks, the idle task's sleep choices on
 * the virtual clock, shutdown callbacks and modes across power cycles, boot
 * cause and mode, PSM entry and the PSM data restored in the next boot. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hal_adi_bus.h"
#include "hal_boot.h"
#include "hal_chip.h"
#include "hal_idle_reg.h"
#include "hal_pmic_reg.h"
#include "hal_pmu.h"
#include "hal_wdt.h"
#include "osi_api.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "sim_chip.h"
#include "sim_harness.h"
#include "sim_idle_sleep.h"
#include "sim_pmic.h"
#include "vfs.h"

namespace {

// The parameter accepts only four characters plus the terminator, so shorter names are padded with
// a space, as in "PWT ". The first character lies in the lowest byte, which CallLog::text() and
// readDump() rely on.
constexpr unsigned tag(const char (&s)[5]) { return OSI_MAKE_TAG(s[0], s[1], s[2], s[3]); }

/* ---- what the sources saw (plain arrays: the idle task fills them with
 * interrupts masked) ---- */

struct LogEntry {
    unsigned tag;
    char op; /* S suspend, R resume, P prepare, A prepare-abort */
    int mode;
    uint32_t source;
};

// A log of fixed size that allocates nothing while it records. Entries beyond 512 are silently
// dropped, so `count` never exceeds the array and the earliest calls are the ones kept.
struct CallLog {
    LogEntry entries[512];
    int count = 0;
    void add(unsigned t, char op, int mode = 0, uint32_t source = 0)
    {
        if (count < int(OSI_ARRAY_SIZE(entries)))
            entries[count++] = {t, op, mode, source};
    }
    void clear() { count = 0; }
    int countOf(char op) const
    {
        int n = 0;
        for (int i = 0; i < count; i++)
            n += entries[i].op == op;
        return n;
    }
    /* "S:AAAA S:BBBB ..." of the first `limit` entries with an op in `ops`. */
    std::string text(const char *ops, int limit = 1000) const
    {
        // The string's memory is taken under the host scope, since text() is also called from
        // inside firmware bodies.
        sim::HostAllocScope host;
        std::string out;
        // `limit` counts only the entries that match, so text("PSR", 3) gives the first three
        // matching calls however many others lie between them.
        for (int i = 0; i < count && limit > 0; i++) {
            if (strchr(ops, entries[i].op) == nullptr)
                continue;
            // Two characters for the operation and colon, four for the tag and a zero left over as
            // terminator. A space that pads the tag is kept and shows up in the expected strings.
            char item[8] = {entries[i].op, ':', 0};
            for (int n = 0; n < 4; n++)
                item[2 + n] = char(entries[i].tag >> (8 * n));
            out += out.empty() ? "" : " ";
            out += item;
            limit--;
        }
        return out;
    }
};
CallLog gLog;

// The context handed to the source operations. The tests keep these objects static, so the
// pointers stay valid for the idle task, and `prepare_ok` can be changed between two sleeps.
struct Source {
    unsigned tag;
    bool prepare_ok;
};

void opSuspend(void *ctx, osiSuspendMode_t mode) { gLog.add(static_cast<Source *>(ctx)->tag, 'S', mode); }
void opResume(void *ctx, osiSuspendMode_t mode, uint32_t source)
{
    gLog.add(static_cast<Source *>(ctx)->tag, 'R', mode, source);
}
// Logs the call before answering, so a refusal appears in the log too. Returning false makes the
// idle task give up this suspend.
bool opPrepare(void *ctx)
{
    auto *s = static_cast<Source *>(ctx);
    gLog.add(s->tag, 'P');
    return s->prepare_ok;
}
void opPrepareAbort(void *ctx) { gLog.add(static_cast<Source *>(ctx)->tag, 'A'); }

// The operations decide which lists a source joins: suspend and resume put it on the resume list,
// prepare puts it on the prepare list. A source without operations is only on the active or
// inactive list.
const osiPmSourceOps_t kSuspendOps = {opSuspend, opResume, nullptr, nullptr};
const osiPmSourceOps_t kPrepareOps = {nullptr, nullptr, opPrepare, opPrepareAbort};
const osiPmSourceOps_t kAllOps = {opSuspend, opResume, opPrepare, opPrepareAbort};

// The four header counts followed by the tags in the order prepare, active, inactive, resume. A
// source can therefore appear more than once in `tags`.
struct Dump {
    int prepare = 0, active = 0, inactive = 0, resume = 0;
    std::vector<unsigned> tags;
};

Dump readDump()
{
    uint8_t mem[256];
    // 256 bytes hold the 4-byte header and 63 tags. A buffer that is too small yields -1, which
    // the size check below turns into an empty Dump.
    int size = osiPmSourceDump(mem, sizeof(mem));
    sim::HostAllocScope host;
    Dump d;
    if (size < 4)
        return d;
    d.prepare = mem[0];
    d.active = mem[1];
    d.inactive = mem[2];
    d.resume = mem[3];
    // Tags are stored lowest byte first; the loop stops when fewer than four bytes remain.
    for (int i = 4; i + 4 <= size; i += 4)
        d.tags.push_back(uint32_t(mem[i]) | uint32_t(mem[i + 1]) << 8 | uint32_t(mem[i + 2]) << 16 |
                         uint32_t(mem[i + 3]) << 24);
    return d;
}

// Measures with the firmware's own up-time, so it also shows whether the clock was corrected after
// a suspend: a core that lost the time it slept would report too short a wait.
int64_t sleepAndMeasure(uint32_t ms)
{
    int64_t start = osiUpTime();
    osiThreadSleep(ms);
    return osiUpTime() - start;
}

/* ---- a file system in host memory for "/nvm": its files outlive the power
 * cycles of the chip, as flash does ---- */

using Files = std::map<std::string, std::vector<uint8_t>>;
// Points to a map owned by the running test. It has to be set before a boot body touches "/nvm",
// and the tests clear it before their map goes away.
Files *gFiles = nullptr;
bool gFailWrites = false;

ssize_t memRead(void *, const char *path, void *dst, size_t size)
{
    sim::HostAllocScope host;
    auto it = gFiles->find(path);
    if (it == gFiles->end())
        return -OSI_ENOENT;
    // A buffer smaller than the file gets only the beginning, and the return value is the count
    // copied.
    size_t n = std::min(size, it->second.size());
    memcpy(dst, it->second.data(), n);
    return ssize_t(n);
}

ssize_t memWrite(void *, const char *path, const void *data, size_t size)
{
    // Fails before the map is touched, so a refused write neither creates a file nor changes an
    // old one.
    if (gFailWrites)
        return -OSI_ENOSPC;
    sim::HostAllocScope host;
    // The whole file is replaced by the new content; nothing is appended.
    auto *p = static_cast<const uint8_t *>(data);
    (*gFiles)[path] = std::vector<uint8_t>(p, p + size);
    return ssize_t(size);
}

ssize_t memSize(void *, const char *path)
{
    sim::HostAllocScope host;
    auto it = gFiles->find(path);
    return it == gFiles->end() ? -OSI_ENOENT : ssize_t(it->second.size());
}

int memUnlink(void *, const char *path)
{
    sim::HostAllocScope host;
    // erase() returns how many entries it removed, so zero means that the path did not exist.
    return gFiles->erase(path) > 0 ? 0 : -OSI_ENOENT;
}

// Called by each boot body that needs the files, because the mount belongs to the firmware run
// while the map does not. A failed ASSERT leaves only this function, and the caller carries on.
void mountNvm()
{
    static vfs_ops_t ops;
    // Clears the table so that only the four operations assigned below are set.
    memset(&ops, 0, sizeof(ops));
    ops.sfile_read = memRead;
    ops.sfile_write = memWrite;
    ops.sfile_size = memSize;
    ops.unlink = memUnlink;
    ASSERT_EQ(vfs_register("/nvm", &ops, nullptr), 0);
}

std::vector<uint8_t> storedPsmFile()
{
    // Matches by part of the path, so the directory does not matter. The result is a copy, and an
    // empty vector means that no such file was written.
    for (auto &f : *gFiles) {
        if (f.first.find("psm_data.bin.lz4") != std::string::npos)
            return f.second;
    }
    return {};
}

/* The LZ4L container decoded by Python's lz4 module. */
std::vector<uint8_t> pythonDecode(const std::vector<uint8_t> &input)
{
    // Writable arrays, not string constants, because mkstemp() replaces the XXXXXX in place with
    // the name it chose.
    char in[] = "/tmp/pm_test_inXXXXXX";
    char out[] = "/tmp/pm_test_outXXXXXX";
    int fi = mkstemp(in), fo = mkstemp(out);
    std::vector<uint8_t> result;
    if (fi >= 0 && fo >= 0 && write(fi, input.data(), input.size()) == ssize_t(input.size())) {
        // The script expects the 4-byte magic, the plain size as a little-endian 32-bit number,
        // then one raw LZ4 block from offset 8. The raw block does not carry its plain size, so it
        // is passed to the decoder.
        std::string cmd = std::string("/usr/bin/python3 -c '") +
                          "import sys,struct,lz4.block; d=open(sys.argv[1],\"rb\").read(); "
                          "assert d[:4]==b\"LZ4L\"; n=struct.unpack(\"<I\",d[4:8])[0]; "
                          "open(sys.argv[2],\"wb\").write(lz4.block.decompress(d[8:],uncompressed_size=n))' " +
                          in + " " + out;
        // A wrong magic, a damaged block or a missing Python module all give a non-zero exit
        // status. The result then stays empty, and the caller's size comparison fails.
        if (system(cmd.c_str()) == 0) {
            FILE *f = fopen(out, "rb");
            // An int, so that a 0xFF byte in the data is not mistaken for EOF.
            int c;
            while (f != nullptr && (c = fgetc(f)) != EOF)
                result.push_back(uint8_t(c));
            if (f != nullptr)
                fclose(f);
        }
    }
    close(fi);
    close(fo);
    unlink(in);
    unlink(out);
    return result;
}

} // namespace

/* ---- sources and wake locks ---- */

TEST(PmSource, CreateDumpLockAndDelete)
{
    auto r = sim::runFirmware([] {
        static Source a{tag("SRCA"), true}, b{tag("SRCB"), true}, c{tag("SRCC"), true};
        // The three sources cover the three cases: SRCA has only suspend and resume, SRCB only
        // prepare and its abort, SRCC no operations at all.
        osiPmSource_t *pa = osiPmSourceCreate(a.tag, &kSuspendOps, &a);
        osiPmSource_t *pb = osiPmSourceCreate(b.tag, &kPrepareOps, &b);
        osiPmSource_t *pc = osiPmSourceCreate(c.tag, nullptr, &c);
        ASSERT_NE(pa, nullptr);
        ASSERT_NE(pb, nullptr);
        ASSERT_NE(pc, nullptr);

        /* The same tag gives the same source; the first ops stay. */
        EXPECT_EQ(osiPmSourceCreate(a.tag, &kPrepareOps, &b), pa);

        // A null buffer asks for the size needed: three inactive tags, none active, one each on
        // the prepare and resume lists and one word of counts make 6 words, 24 bytes. The 8-byte
        // buffer is refused as a whole.
        EXPECT_EQ(osiPmSourceDump(nullptr, 0), (3 + 0 + 1 + 1 + 1) * 4);
        uint8_t small[8];
        EXPECT_EQ(osiPmSourceDump(small, sizeof(small)), -1);

        Dump d = readDump();
        EXPECT_EQ(d.prepare, 1);
        EXPECT_EQ(d.active, 0);
        EXPECT_EQ(d.inactive, 3);
        EXPECT_EQ(d.resume, 1);
        // Read as SRCB on the prepare list, then SRCA, SRCB and SRCC inactive in creation order,
        // then SRCA on the resume list.
        EXPECT_EQ(d.tags, (std::vector<unsigned>{b.tag, a.tag, b.tag, c.tag, a.tag}));

        /* No counting: one unlock undoes two locks. Locked sources are
         * appended to the active list in locking order. */
        osiPmWakeLock(pc);
        osiPmWakeLock(pa);
        osiPmWakeLock(pa);
        d = readDump();
        EXPECT_EQ(d.active, 2);
        // Locking moves a source from the inactive to the active list and leaves its place on the
        // prepare and resume lists alone: SRCB, then active SRCC and SRCA, inactive SRCB, resume
        // SRCA.
        EXPECT_EQ(d.tags, (std::vector<unsigned>{b.tag, c.tag, a.tag, b.tag, a.tag}));
        osiPmWakeUnlock(pa);
        d = readDump();
        EXPECT_EQ(d.active, 1);
        EXPECT_EQ(d.inactive, 2);
        EXPECT_EQ(osiPmSourceCreate(c.tag, nullptr, nullptr), pc) << "found in the active list too";

        // Deleting takes a source off every list it was on. SRCC is still locked, so its tag
        // remains, in the active part.
        osiPmSourceDelete(pa);
        osiPmSourceDelete(pb);
        d = readDump();
        EXPECT_EQ(d.prepare, 0);
        EXPECT_EQ(d.resume, 0);
        EXPECT_EQ(d.tags, (std::vector<unsigned>{c.tag}));
        osiPmSourceDelete(pc);
        // Only the four header bytes are left.
        EXPECT_EQ(osiPmSourceDump(nullptr, 0), 4);
        osiPmSourceDelete(nullptr);
        osiPmWakeLock(nullptr);
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmSource, DiagnosticNamesAndResumeSource)
{
    auto r = sim::runFirmware([] {
        char name[5];
        zorv_sleep_tag_to_name(tag("URT1"), name);
        EXPECT_STREQ(name, "URT1");
        // Zero as long as nothing has been locked; once a source holds a wake lock, its tag is
        // reported, even though no suspend has taken place.
        EXPECT_EQ(zorv_get_pm_resume_source(), 0u);
        static Source a{tag("WLK1"), true};
        osiPmSource_t *ps = osiPmSourceCreate(a.tag, nullptr, &a);
        osiPmWakeLock(ps);
        EXPECT_EQ(zorv_get_pm_resume_source(), a.tag);
        zorv_print_os_pm_state();
    });
    EXPECT_TRUE(r.finished);
}

/* ---- sleep choices of the idle task ---- */

TEST(PmSleep, WakeLockKeepsLightSleepWithoutItTheCoreSuspends)
{
    auto r = sim::runFirmware([] {
        gLog.clear();
        static Source s{tag("DRVA"), true};
        osiPmSource_t *ps = osiPmSourceCreate(s.tag, &kAllOps, &s);
        // Locked before osiPmStart(), so that no idle pass can suspend before the first
        // measurement.
        osiPmWakeLock(ps);
        osiPmStart();

        EXPECT_NEAR(sleepAndMeasure(3000), 3000, 20);
        EXPECT_EQ(sim::idleSleepStats().pm1, 0u);
        // With a lock held even prepare is not called. On failure the message prints the calls
        // that were made.
        EXPECT_EQ(gLog.count, 0) << gLog.text("SRPA");

        osiPmWakeUnlock(ps);
        EXPECT_NEAR(sleepAndMeasure(3000), 3000, 20) << "a suspend does not stretch the wait";
        sim::IdleSleepStats stats = sim::idleSleepStats();
        EXPECT_GE(stats.pm1, 1u);
        // Most of the 3000 ms must be spent with the core down, not in many short suspends with
        // light sleep between them.
        EXPECT_GE(stats.downMs, 2900u);
        EXPECT_EQ(stats.sleep32k, 0u);
        ASSERT_GE(gLog.count, 3);
        // Only the first three calls are compared, because the wait may contain more than one
        // suspend. With one source, entry 1 is then its suspend and entry 2 its resume.
        EXPECT_EQ(gLog.text("PSR", 3), "P:DRVA S:DRVA R:DRVA");
        EXPECT_EQ(gLog.entries[1].mode, OSI_SUSPEND_PM1);
        EXPECT_EQ(gLog.entries[2].source, IDLE_WAKE_SRC_TIMER);
        EXPECT_EQ(gLog.countOf('S'), gLog.countOf('R'));
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmSleep, LightSleepUntilStartAndWhileTheChipForbidsSuspend)
{
    auto r = sim::runFirmware([] {
        // Static, so that the checker lambda below needs no capture and can be passed as a plain
        // function.
        static bool bt_allows = true;
        struct Case {
            const char *what;
            bool start;
            bool modem_idle;
            uint32_t modem_next_event;
            bool bt;
            bool suspends;
        };
        // The row without osiPmStart() has to come first, since the loop never undoes the start.
        // The 327 and 328 rows enclose the 10 ms limit: at 32768 ticks a second, 10 ms is 327.68
        // ticks, so 327 is still too near and 328 is far enough.
        const Case cases[] = {
            {"before osiPmStart", false, true, IDLE_NEXT_EVENT_NONE, true, false},
            {"modem side busy", true, false, IDLE_NEXT_EVENT_NONE, true, false},
            {"modem event within 10 ms", true, true, 327, true, false},
            {"Bluetooth forbids", true, true, IDLE_NEXT_EVENT_NONE, false, false},
            {"modem event 328 ticks away", true, true, 328, true, true},
            {"all allow", true, true, IDLE_NEXT_EVENT_NONE, true, true},
        };
        osiChipSetBtSleepChecker([] { return bt_allows; });
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            if (c.start)
                osiPmStart();
            sim::idleSetModemIdle(c.modem_idle);
            sim::idleSetModemNextEvent(c.modem_next_event);
            bt_allows = c.bt;
            // The statistics add up over the whole run, so each row compares with the count from
            // just before its own sleep.
            unsigned before = sim::idleSleepStats().pm1;
            EXPECT_NEAR(sleepAndMeasure(1000), 1000, 20);
            EXPECT_EQ(sim::idleSleepStats().pm1 > before, c.suspends);
        }
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmSleep, PrepareFailureAbortsInReverseOrder)
{
    auto r = sim::runFirmware([] {
        gLog.clear();
        static Source p1{tag("PRP1"), true}, p2{tag("PRP2"), false}, p3{tag("PRP3"), true};
        osiPmSourceCreate(p1.tag, &kAllOps, &p1);
        osiPmSourceCreate(p2.tag, &kPrepareOps, &p2);
        osiPmSourceCreate(p3.tag, &kAllOps, &p3);
        osiPmStart();

        osiThreadSleep(500);
        // PRP2 refuses, so PRP3 is never asked. The abort runs back over the sources already asked
        // and includes the one that refused.
        EXPECT_EQ(gLog.text("PASR", 4), "P:PRP1 P:PRP2 A:PRP2 A:PRP1");
        EXPECT_EQ(gLog.countOf('S'), 0) << "no suspend after a refused prepare";
        EXPECT_EQ(sim::idleSleepStats().pm1, 0u);

        gLog.clear();
        // The same source now agrees, and the next idle pass goes all the way to a suspend without
        // any further setup.
        p2.prepare_ok = true;
        osiThreadSleep(500);
        /* Suspend runs the resume list from the last source to the first,
         * resume from the first to the last; PRP2 has neither. */
        EXPECT_EQ(gLog.text("PASR", 7), "P:PRP1 P:PRP2 P:PRP3 S:PRP3 S:PRP1 R:PRP1 R:PRP3");
        EXPECT_GE(sim::idleSleepStats().pm1, 1u);
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmSleep, ResumeFirstReordersSuspendAndResume)
{
    auto r = sim::runFirmware([] {
        gLog.clear();
        static Source a{tag("ORDA"), true}, b{tag("ORDB"), true}, d{tag("DURT"), true};
        osiPmSourceCreate(a.tag, &kSuspendOps, &a);
        osiPmSourceCreate(b.tag, &kSuspendOps, &b);
        osiPmSourceCreate(d.tag, &kSuspendOps, &d);
        // Moves ORDB to the head of the resume list, giving ORDB, ORDA, DURT. osiPmStart() then
        // puts DURT in front, so the final order is DURT, ORDB, ORDA.
        osiPmResumeFirst(b.tag);
        osiPmStart(); /* the debug UART goes first */
        Dump dump = readDump();
        // The resume list is the last part of the dump, so its three sources are the last three
        // tags.
        EXPECT_EQ(std::vector<unsigned>(dump.tags.end() - 3, dump.tags.end()),
                  (std::vector<unsigned>{d.tag, b.tag, a.tag}));

        osiThreadSleep(500);
        // Being first to resume also means being last to suspend, since suspend walks the same
        // list backwards.
        EXPECT_EQ(gLog.text("SR", 6), "S:ORDA S:ORDB S:DURT R:DURT R:ORDB R:ORDA");
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmSleep, TooShortForSuspendAbortsThePreparedSources)
{
    auto r = sim::runFirmware([] {
        gLog.clear();
        static Source p1{tag("SHT1"), true}, p2{tag("SHT2"), true};
        osiPmSourceCreate(p1.tag, &kPrepareOps, &p1);
        osiPmSourceCreate(p2.tag, &kPrepareOps, &p2);
        osiPmStart();
        /* A strict timer 4 ms ahead leaves less than the 6 ms a suspend
         * needs. */
        osiTimer_t *timer = osiTimerCreate(nullptr, [](void *) {}, nullptr);
        // The callback does nothing; only the due time matters. Both sources agree to prepare, the
        // remaining time then proves too short, and both are aborted in reverse order.
        osiTimerStart(timer, 4);
        osiThreadSleep(100);
        // Limited to four calls, because after the timer has fired the rest of the 100 ms may hold
        // a complete suspend.
        EXPECT_EQ(gLog.text("PA", 4), "P:SHT1 P:SHT2 A:SHT2 A:SHT1");
        osiTimerDelete(timer);
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmSleep, AnInterruptEndsTheSuspendEarly)
{
    auto r = sim::runFirmware([] {
        gLog.clear();
        static Source s{tag("IRQW"), true};
        static volatile int handled = 0;
        // A static keeps its value if the test is repeated in one process, so it is set again
        // here.
        handled = 0;
        osiPmSourceCreate(s.tag, &kSuspendOps, &s);
        osiPmStart();
        const uint32_t line = HAL_SYSIRQ_SIM_TEST_A;
        osiIrqSetHandler(line, [](void *) {
            // The handler has to lower the line itself: the simulated source is a level, and while
            // it stays high the interrupt stays pending.
            sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, false);
            handled = handled + 1;
        }, nullptr);
        osiIrqEnable(line);
        {
            // The chip lock is held while the event is put on the simulated clock, and the event's
            // memory is taken under the host scope.
            std::lock_guard<sim::ChipLock> lock(sim::chipLock());
            sim::HostAllocScope host;
            sim::clock().schedule(sim::clock().now() + 700 * sim::kTicksPerMs,
                                  [] { sim::irqSetLevel(HAL_SYSIRQ_SIM_TEST_A, true); });
        }
        // The interrupt at 700 ms wakes the core but not the thread, so the sleep still lasts its
        // full 2000 ms.
        EXPECT_NEAR(sleepAndMeasure(2000), 2000, 20);
        EXPECT_EQ(handled, 1);
        ASSERT_GE(gLog.count, 2);
        // This source has no prepare operation, so the log begins with its suspend and entry 1 is
        // the first resume.
        EXPECT_EQ(gLog.entries[1].op, 'R');
        EXPECT_EQ(gLog.entries[1].source, IDLE_WAKE_SRC_IRQ) << "the first suspend ended by the interrupt";
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmSleep, UsbSuspendSelects32kSleepForTwoSourcesOnly)
{
    auto r = sim::runFirmware([] {
        gLog.clear();
        static Source pwt{tag("PWT "), true}, lpg{tag("LPG "), true}, other{tag("OTHR"), true};
        osiPmSourceCreate(pwt.tag, &kAllOps, &pwt);
        osiPmSourceCreate(lpg.tag, &kAllOps, &lpg);
        osiPmSourceCreate(other.tag, &kAllOps, &other);
        osiPmStart();
        // While this flag is set the idle task chooses the 32k sleep and not the CPU suspend, so
        // `pm1` stays at zero below.
        osiSet32KSleepFlag(0x800);

        EXPECT_NEAR(sleepAndMeasure(2000), 2000, 20);
        sim::IdleSleepStats stats = sim::idleSleepStats();
        EXPECT_GE(stats.sleep32k, 1u);
        EXPECT_EQ(stats.pm1, 0u);
        // Differs from a CPU suspend in three ways: nothing is prepared, OTHR is left out, and the
        // resume runs in the same order as the suspend. The double spaces come from the padded
        // tags.
        EXPECT_EQ(gLog.text("PASR", 4), "S:PWT  S:LPG  R:PWT  R:LPG ");
        EXPECT_EQ(gLog.entries[0].mode, OSI_SUSPEND_PM0);
        EXPECT_EQ(gLog.entries[2].source, IDLE_WAKE_SRC_TIMER);

        osiClear32KSleepFlag(0x800);
        gLog.clear();
        osiThreadSleep(1000);
        EXPECT_GE(sim::idleSleepStats().pm1, 1u) << "back to CPU suspend";
        // All three sources are asked to prepare again, OTHR included.
        EXPECT_GE(gLog.countOf('P'), 3);
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmSleep, HardwareWatchdogRunsOnAfterEachSleep)
{
    auto r = sim::runFirmware([] {
        osiPmStart();
        // The 30 s period is far longer than both sleeps, so the watchdog cannot expire here and
        // only its enable bit is under test.
        halSysWdtConfig(30000);
        halSysWdtStart();
        osiThreadSleep(2000); /* suspends; restarted after */
        EXPECT_TRUE(hal::watchdog().load & WDT_LOAD_ENABLE);
        halSysWdtStop();
        osiThreadSleep(2000);
        // The code that restarts the watchdog after a sleep must first know that it was running;
        // otherwise it would turn on one that had been stopped on purpose.
        EXPECT_FALSE(hal::watchdog().load & WDT_LOAD_ENABLE) << "a stopped watchdog stays stopped";
    });
    EXPECT_TRUE(r.finished);
    EXPECT_FALSE(r.watchdogReset);
}

/* ---- shutdown, boot cause and boot mode across power cycles ---- */

namespace {

// What one boot body saw, kept outside the simulated chip so that the test can compare it after
// all cycles have ended. The mode starts at -1 to tell a body that never ran from one that
// recorded a value.
struct BootSeen {
    uint32_t causes = 0;
    int mode = -1;
    int64_t up_ms = 0;
    int64_t epoch_ms = 0;
};
BootSeen gSeen[4];

// Builds a boot body that fills gSeen[n] and then runs the optional `then`. Both are captured by
// value, so the body stays usable after this call. The values are recorded first because `then`
// may shut the chip down and never return.
std::function<void()> recordBoot(int n, std::function<void()> then = nullptr)
{
    return [n, then] {
        gSeen[n].causes = osiGetBootCauses();
        gSeen[n].mode = osiGetBootMode();
        gSeen[n].up_ms = osiUpTime();
        gSeen[n].epoch_ms = osiEpochTime();
        if (then)
            then();
    };
}

} // namespace

TEST(PmShutdown, CallbacksRunNewestFirstAndRegistrationRules)
{
    static char order[8];
    static int calls = 0;
    static int seen_mode = -1;
    calls = 0;
    auto cb = [](void *ctx, osiShutdownMode_t mode) {
        // Stops at 7 entries so that a callback running too often cannot write past the array.
        if (calls < 7)
            order[calls++] = *static_cast<const char *>(ctx);
        seen_mode = mode;
    };
    // Two contexts for one function: a registration is identified by the pair, so the same
    // callback may be registered once for each of them.
    static const char a = 'A', b = 'B';
    sim::CycleResult r = sim::runCycles({
        [&] {
            EXPECT_FALSE(osiRegisterShutdownCallback(nullptr, nullptr));
            EXPECT_TRUE(osiRegisterShutdownCallback(cb, const_cast<char *>(&a)));
            EXPECT_TRUE(osiRegisterShutdownCallback(cb, const_cast<char *>(&b)));
            EXPECT_FALSE(osiRegisterShutdownCallback(cb, const_cast<char *>(&a))) << "same pair twice";
            EXPECT_TRUE(osiUnregisterShutdownCallback(cb, const_cast<char *>(&b)));
            EXPECT_FALSE(osiUnregisterShutdownCallback(cb, const_cast<char *>(&b)));
            // Registering B again makes it the newest, so the expected order of calls is B, then
            // A.
            EXPECT_TRUE(osiRegisterShutdownCallback(cb, const_cast<char *>(&b)));
            EXPECT_FALSE(osiShutdown(OSI_SHUTDOWN_PSM_SLEEP)) << "PSM only through the sleep decision";
            // The refused mode must not have run any callback.
            EXPECT_EQ(calls, 0);
            osiShutdown(OSI_SHUTDOWN_RESET);
            // Reached only if the reset did not end the boot.
            ADD_FAILURE() << "osiShutdown returned";
        },
        recordBoot(1),
    });
    ASSERT_EQ(r.boots.size(), 2u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset);
    EXPECT_EQ(r.boots[1].end, sim::BootEnd::BodyReturned);
    EXPECT_TRUE(r.finished);
    // The length is given explicitly because `order` has no guaranteed terminator.
    EXPECT_EQ(std::string(order, calls), "BA");
    EXPECT_EQ(seen_mode, OSI_SHUTDOWN_RESET);
    EXPECT_EQ(gSeen[1].causes, uint32_t(OSI_BOOTCAUSE_PIN_RESET)) << "a software reset";
    EXPECT_EQ(gSeen[1].mode, OSI_BOOTMODE_NORMAL);
}

TEST(PmShutdown, ModesCarriedThroughTheReset)
{
    struct Case {
        osiShutdownMode_t mode;
        int boot_mode;
        uint32_t causes;
    };
    // What the next boot reports for each mode. A plain reset, a panic and the OpenCPU switch all
    // lead to a normal boot, and only the panic adds a second cause.
    const Case cases[] = {
        {OSI_SHUTDOWN_RESET, OSI_BOOTMODE_NORMAL, OSI_BOOTCAUSE_PIN_RESET},
        {OSI_SHUTDOWN_CALIB_MODE, OSI_BOOTMODE_CALIB, OSI_BOOTCAUSE_PIN_RESET},
        {OSI_SHUTDOWN_NB_CALIB_MODE, OSI_BOOTMODE_NB_CALIB, OSI_BOOTCAUSE_PIN_RESET},
        {OSI_SHUTDOWN_BBAT_MODE, OSI_BOOTMODE_BBAT, OSI_BOOTCAUSE_PIN_RESET},
        {OSI_SHUTDOWN_UPGRADE, OSI_BOOTMODE_UPGRADE, OSI_BOOTCAUSE_PIN_RESET},
        {OSI_SHUTDOWN_DOWNLOAD, OSI_BOOTMODE_DOWNLOAD, OSI_BOOTCAUSE_PIN_RESET},
        {OSI_SHUTDOWN_PANIC, OSI_BOOTMODE_NORMAL, OSI_BOOTCAUSE_PIN_RESET | OSI_BOOTCAUSE_PANIC},
        {OSI_SHUTDOWN_OPENCPU_SWITCH, OSI_BOOTMODE_NORMAL, OSI_BOOTCAUSE_PIN_RESET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Static, so that the boot body can read the mode without a capture.
        static osiShutdownMode_t mode;
        mode = c.mode;
        sim::CycleResult r = sim::runCycles({[] { osiShutdown(mode); }, recordBoot(1)});
        ASSERT_EQ(r.boots.size(), 2u);
        EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset);
        EXPECT_EQ(gSeen[1].mode, c.boot_mode);
        EXPECT_EQ(gSeen[1].causes, c.causes);
        EXPECT_EQ(sim::pmicRegister(PMIC_POR_RST_MODE), 0u) << "the reset-mode register is cleared at boot";
    }
}

TEST(PmShutdown, FirstBootFromThePowerKey)
{
    sim::CycleResult r = sim::runCycles({recordBoot(0)});
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(gSeen[0].causes, uint32_t(OSI_BOOTCAUSE_PWRKEY));
    EXPECT_EQ(gSeen[0].mode, OSI_BOOTMODE_NORMAL);
    /* Epoch time from the RTC: 2024-01-01 at battery insertion. */
    EXPECT_EQ(gSeen[0].epoch_ms / 1000, 1704067200);
}

TEST(PmShutdown, ForceDownloadSwitchesSuppliesOffAndStaysInTheBootRom)
{
    // A second body is supplied on purpose: the single boot record below shows that it never ran.
    sim::CycleResult r = sim::runCycles({[] { osiShutdown(OSI_SHUTDOWN_FORCE_DOWNLOAD); }, recordBoot(1)});
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::Reset);
    EXPECT_TRUE(r.boots[0].pmic.download);
    EXPECT_FALSE(r.boots[0].bootsAgain);
    uint16_t pd = sim::pmicRegister(PMIC_LDO_PD_CTRL0);
    /* Bits of the PMIC's map: SIM1 1, LCD 2, SD 6, VIBR 8. */
    EXPECT_EQ(pd & ((1u << 1) | (1u << 2) | (1u << 6) | (1u << 8)), (1u << 1) | (1u << 2) | (1u << 6) | (1u << 8));
}

TEST(PmShutdown, PowerOffThenPowerKeyContinuesTheClocks)
{
    sim::CycleOptions options;
    // Without an alarm the power key is the only thing that starts the second boot, 5000 ms after
    // the power-down.
    options.powerKeyAfterMs = 5000;
    sim::CycleResult r = sim::runCycles({recordBoot(0, [] {
                                             osiThreadSleep(1000);
                                             // Slot 2 belongs to no boot here; it holds the epoch
                                             // time just before the power-off, to be compared with
                                             // the one after it.
                                             gSeen[2].epoch_ms = osiEpochTime();
                                             osiShutdown(OSI_SHUTDOWN_POWER_OFF);
                                         }),
                                         recordBoot(1)},
                                        options);
    ASSERT_EQ(r.boots.size(), 2u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
    EXPECT_EQ(r.boots[0].pmic.magic, OSI_SHUTDOWN_POWER_OFF);
    EXPECT_FALSE(r.boots[0].pmic.wakeEnabled);
    EXPECT_EQ(r.boots[0].offMs, 5000u);
    EXPECT_EQ(gSeen[1].causes, uint32_t(OSI_BOOTCAUSE_PWRKEY));
    EXPECT_EQ(gSeen[1].mode, OSI_BOOTMODE_NORMAL);
    /* The PMIC counted the time off in 80 ms ticks. */
    EXPECT_NEAR(gSeen[1].up_ms, 5000, 100);
    // The wider tolerance allows for the RTC, which counts whole seconds and can put the epoch
    // time off by about one.
    EXPECT_NEAR(gSeen[1].epoch_ms - gSeen[2].epoch_ms, 5000, 1100);
}

TEST(PmShutdown, AlarmWakesThePoweredOffModule)
{
    sim::CycleResult r = sim::runCycles({[] {
                                             /* An RTC alarm 30 s ahead, as the RTC driver sets it. */
                                             uint32_t at = halPmuRtcReadSecond() + 30;
                                             // Splits the second count into the four alarm fields.
                                             // For example, 90061 gives second 1, minute 1, hour 1
                                             // and day 1.
                                             halAdiBusWrite(PMIC_RTC_SEC_ALM_UPD, at % 60);
                                             halAdiBusWrite(PMIC_RTC_MIN_ALM_UPD, at / 60 % 60);
                                             halAdiBusWrite(PMIC_RTC_HRS_ALM_UPD, at / 3600 % 24);
                                             halAdiBusWrite(PMIC_RTC_DAY_ALM_UPD, at / 86400);
                                             // Enabled after all four fields are written, so that
                                             // a half-written time cannot match.
                                             halAdiBusWrite(PMIC_RTC_INT_EN, PMIC_RTC_INT_ALARM);
                                             osiShutdown(OSI_SHUTDOWN_POWER_OFF);
                                         },
                                         recordBoot(1)});
    ASSERT_EQ(r.boots.size(), 2u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
    EXPECT_TRUE(r.boots[0].bootsAgain);
    EXPECT_NEAR(double(r.boots[0].offMs), 30000, 1000);
    EXPECT_EQ(gSeen[1].causes, uint32_t(OSI_BOOTCAUSE_ALARM));
}

namespace {
bool gRtcQueried = false;
// The largest value stands for no alarm, so other tests that power off are not affected.
int64_t gRtcAlarm = INT64_MAX;
} // namespace

/* Stands in for the RTC driver's next alarm. Weak: where the real driver is
 * linked, it wins and the test below is skipped. */
extern "C" __attribute__((weak)) int64_t drvRtcGetWakeupTime(void)
{
    gRtcQueried = true;
    return gRtcAlarm;
}

TEST(PmShutdown, PowerOffWakesAtTheNextAlarmAndRefusesANearOne)
{
    static bool near_refused = false;
    sim::CycleResult r = sim::runCycles({[] {
        gRtcAlarm = osiEpochTime() + 100;
        // A refused shutdown returns false and the body goes on, which lets the same boot try
        // again with a later alarm.
        near_refused = !osiShutdown(OSI_SHUTDOWN_POWER_OFF);
        gRtcAlarm = osiEpochTime() + 60000;
        osiShutdown(OSI_SHUTDOWN_POWER_OFF);
    }});
    // Restored before the skip below, so that it happens on either path.
    gRtcAlarm = INT64_MAX;
    if (!gRtcQueried)
        GTEST_SKIP() << "the RTC driver is linked";
    EXPECT_TRUE(near_refused) << "an alarm 100 ms ahead refuses the power-off";
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
    EXPECT_FALSE(r.boots[0].pmic.psm);
    // The wake-up counter runs in 80 ms ticks: 61100 / 80 gives 763 in integer arithmetic, with
    // one tick allowed either side.
    EXPECT_TRUE(r.boots[0].pmic.wakeEnabled);
    /* The RTC's alarm itself powers the chip on; the timer stands in for
     * it a little over a second later (the RTC's second lies up to a second
     * either side of the epoch's). */
    EXPECT_NEAR(double(r.boots[0].pmic.wakeTicks), (60000 + 1100) / 80, 1);
}

TEST(PmShutdown, ChipWatchdogResetIsReportedAtTheNextBoot)
{
    sim::CycleResult r = sim::runCycles({[] {
                                             // The body never returns and never lets the idle task
                                             // run, so the 200 ms watchdog is the only way out of
                                             // this boot.
                                             halSysWdtConfig(200);
                                             halSysWdtStart();
                                             for (;;)
                                                 osiDelayUS(1000); /* hung: never idle */
                                         },
                                         recordBoot(1)});
    ASSERT_EQ(r.boots.size(), 2u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::WatchdogReset);
    EXPECT_EQ(gSeen[1].causes, uint32_t(OSI_BOOTCAUSE_WDG));
}

TEST(PmShutdown, CoreDumpBufferSurvivesAResetNotAPowerDown)
{
    static uint32_t seen[2];
    // Volatile, so that each access really reaches the buffer's memory and no value is carried
    // over by the compiler.
    auto *word = reinterpret_cast<volatile uint32_t *>(uintptr_t(CONFIG_CORE_DUMP_BUF_ADDRESS));
    sim::CycleOptions options;
    // Needed for the third boot, which follows a power-off; the second follows a reset and starts
    // by itself.
    options.powerKeyAfterMs = 1000;
    sim::CycleResult r = sim::runCycles({[word] {
                                             *word = 0xc0de0001u;
                                             osiShutdown(OSI_SHUTDOWN_RESET);
                                         },
                                         [word] {
                                             seen[0] = *word;
                                             osiShutdown(OSI_SHUTDOWN_POWER_OFF);
                                         },
                                         [word] { seen[1] = *word; }},
                                        options);
    ASSERT_EQ(r.boots.size(), 3u);
    EXPECT_EQ(seen[0], 0xc0de0001u);
    EXPECT_EQ(seen[1], 0u);
}

/* ---- PSM ---- */

TEST(PmPsm, DataStoreRulesWithoutAFile)
{
    auto r = sim::runFirmware([] {
        // Null data is accepted with size 0 but refused with size 4. Owner 0x10000 is refused
        // because a record stores its owner in 16 bits.
        EXPECT_TRUE(osiPsmDataSave(5, nullptr, 0)) << "an empty record";
        EXPECT_FALSE(osiPsmDataSave(5, "x", 1)) << "one record per owner";
        EXPECT_FALSE(osiPsmDataSave(6, nullptr, 4));
        EXPECT_FALSE(osiPsmDataSave(0x10000, "x", 1));
        // -1 means that no stored data could be loaded at all. Once a file has been loaded, an
        // owner without a record gives 0, as the restore test further down shows.
        EXPECT_EQ(osiPsmDataRestore(5, nullptr, 0), -1) << "no file to read";
        EXPECT_EQ(osiPsmDataRestore(5, nullptr, 0), -1) << "and not tried again";

        EXPECT_EQ(osiGetPsmElapsedTime(), 0);
        // The elapsed time counts from the moment given here, and falls back to zero when the
        // readiness is withdrawn.
        osiSetPsmSleepReady(osiUpTime(), 60000);
        osiThreadSleep(300);
        EXPECT_NEAR(osiGetPsmElapsedTime(), 300, 20);
        osiSetPsmSleepNotReady();
        EXPECT_EQ(osiGetPsmElapsedTime(), 0);
    });
    EXPECT_TRUE(r.finished);
}

TEST(PmPsm, RecordThatDoesNotFitIsFatal)
{
    auto r = sim::runFirmware([] {
        static uint8_t big[OSI_PSM_DATA_BUF_SIZE];
        // Each record costs a 4-byte header plus its data, so this one uses the buffer size minus
        // 4 and the next, empty one fills it exactly. The third finds no room even for a header
        // and panics.
        EXPECT_TRUE(osiPsmDataSave(1, big, OSI_PSM_DATA_BUF_SIZE - 8)); /* takes all but 4 bytes */
        EXPECT_TRUE(osiPsmDataSave(2, nullptr, 0));                    /* exactly the rest */
        osiPsmDataSave(3, nullptr, 0);
        ADD_FAILURE() << "a full buffer took another record";
    });
    EXPECT_TRUE(r.panicked);
}

namespace {

// Filled by the two PSM boot bodies. The sizes start at -2 because both -1 and 0 are results the
// restore call can give.
struct PsmSeen {
    int64_t entry_up_ms = 0;
    int64_t entry_epoch_ms = 0;
    int user_size = -2;
    char user[32] = {};
    int empty_size = -2;
    int unknown_size = -2;
    int too_small = -2;
    int kernel_size = -2;
    int64_t up_ms = 0;
    int64_t epoch_ms = 0;
    int tz = 0;
    int64_t elapsed = -1;
};
PsmSeen gPsmSeen;

void saveRecordsAtPsm(void *, osiShutdownMode_t mode)
{
    // The callback is called for whatever shutdown mode is in progress; the records belong only to
    // PSM.
    if (mode != OSI_SHUTDOWN_PSM_SLEEP)
        return;
    // Ten bytes: nine characters and the terminator, so the restored buffer can be compared as a
    // string. The three bytes further down make a record that needs padding.
    osiPsmDataSave(OSI_PSMDATA_OWNER_USER, "hello psm", 10);
    osiPsmDataSave(5, nullptr, 0);
    osiPsmDataSave(OSI_PSMDATA_OWNER_LWIP, "\x01\x02\x03", 3);
}

void enterPsmBody()
{
    mountNvm();
    gSysnvPsmSleepEnabled = true;
    osiSetTimeZoneOffset(3600);
    osiRegisterShutdownCallback(saveRecordsAtPsm, nullptr);
    osiThreadSleep(1000);
    // Taken just before the ready report, as the reference for the times that the next boot
    // restores.
    gPsmSeen.entry_up_ms = osiUpTime();
    gPsmSeen.entry_epoch_ms = osiEpochTime();
    osiSetPsmSleepReady(osiUpTime(), 10000);
    // Started last, so that the first idle pass that may sleep already finds the setting, the
    // callback and the readiness in place.
    osiPmStart();
    // Never returns: the idle task enters PSM during this wait, and that ends the boot.
    osiThreadSleep(OSI_WAIT_FOREVER);
}

void afterPsmBody()
{
    mountNvm();
    gSeen[1].mode = osiGetBootMode();
    gSeen[1].causes = osiGetBootCauses();
    // Has to follow the mount, since it reads the saved file, and precede the time readings, which
    // are meant to show the restored clocks.
    osiPsmRestore();
    PsmSeen &s = gPsmSeen;
    s.up_ms = osiUpTime();
    s.epoch_ms = osiEpochTime();
    s.tz = osiTimeZoneOffset();
    s.elapsed = osiGetPsmElapsedTime();
    s.user_size = osiPsmDataRestore(OSI_PSMDATA_OWNER_USER, s.user, sizeof(s.user));
    // An empty record and an owner without a record both give 0, so the size alone cannot tell
    // them apart. The 4-byte buffer for the 10-byte record, by contrast, is refused with -1.
    s.empty_size = osiPsmDataRestore(5, nullptr, 0);
    s.unknown_size = osiPsmDataRestore(9, nullptr, 0);
    s.too_small = osiPsmDataRestore(OSI_PSMDATA_OWNER_USER, s.user, 4);
    s.kernel_size = osiPsmDataRestore(OSI_PSMDATA_OWNER_KERNEL, nullptr, 0);
}

} // namespace

TEST(PmPsm, PsmEntryEndsTheRunAndTheNextBootRestores)
{
    Files files;
    gFiles = &files;
    sim::CycleResult r = sim::runCycles({enterPsmBody, afterPsmBody});
    ASSERT_EQ(r.boots.size(), 2u);
    const sim::BootRecord &psm = r.boots[0];
    EXPECT_EQ(psm.end, sim::BootEnd::PowerDown);
    EXPECT_TRUE(psm.pmic.psm);
    EXPECT_EQ(psm.pmic.magic, OSI_SHUTDOWN_PSM_SLEEP);
    // The expected count is (10000 - 2370 - 50) / 80 = 94.75 ticks, with two allowed either side.
    EXPECT_TRUE(psm.pmic.wakeEnabled);
    /* Wake-up 10000 - 2370 ms after the ready report, in 80 ms ticks from
     * the power-down (50 ms after the decision). */
    EXPECT_NEAR(double(psm.pmic.wakeTicks), (10000 - 2370 - 50) / 80.0, 2);
    EXPECT_TRUE(psm.bootsAgain);

    EXPECT_EQ(gSeen[1].mode, OSI_BOOTMODE_PSM_RESTORE);
    const PsmSeen &s = gPsmSeen;
    /* Up-time and epoch time go on as if the module had stayed up. */
    EXPECT_NEAR(double(s.up_ms - s.entry_up_ms), 7630, 200);
    // 7630 ms is the 10000 reported less the 2370 by which the chip wakes early. The epoch time
    // gets more slack than the up-time.
    EXPECT_NEAR(double(s.epoch_ms - s.entry_epoch_ms), 7630, 1100);
    EXPECT_EQ(s.tz, 3600);
    EXPECT_NEAR(double(s.elapsed), 7630, 200);
    EXPECT_EQ(s.user_size, 10);
    EXPECT_STREQ(s.user, "hello psm");
    EXPECT_EQ(s.empty_size, 0);
    EXPECT_EQ(s.unknown_size, 0);
    EXPECT_EQ(s.too_small, -1);
    EXPECT_EQ(s.kernel_size, int(sizeof(osiPsmKernelData_t)));

    /* The file, decoded by the reference decoder: records back to back, each
     * u16 owner, u16 size and the data padded to 4 bytes. */
    std::vector<uint8_t> plain = pythonDecode(storedPsmFile());
    // Owner 100 with ten bytes and two of padding, owner 5 with a header only, owner 7 with three
    // bytes and one of padding: 16 + 4 + 8 = 28 bytes. Numbers are stored low byte first.
    std::vector<uint8_t> expect = {100, 0, 10, 0, 'h', 'e', 'l', 'l', 'o', ' ', 'p', 's', 'm', 0, 0, 0,
                                   5,   0, 0,  0, 7,   0,   3,   0,   1,   2,   3,   0};
    // The kernel's own record follows those of the callbacks: a 4-byte header and 48 bytes of
    // data, 80 bytes in all.
    ASSERT_EQ(plain.size(), expect.size() + 4 + 48);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), plain.begin()));
    EXPECT_EQ(plain[expect.size()], 0); /* the kernel record, owner 0 */
    EXPECT_EQ(plain[expect.size() + 2], 48);
    gFiles = nullptr;
}

TEST(PmPsm, FailedFileWriteFallsBackToSuspend)
{
    Files files;
    gFiles = &files;
    // Every write to "/nvm" now fails with no space left, so the PSM data cannot be stored.
    gFailWrites = true;
    static unsigned pm1 = 0;
    sim::RunOptions run;
    run.limitMs = 20000;
    sim::CycleResult r = sim::runCycles({[] {
        mountNvm();
        gSysnvPsmSleepEnabled = true;
        osiSetPsmSleepReady(osiUpTime(), 10000);
        osiPmStart();
        // If PSM were entered without its data, the boot would end here in a power-down and not
        // return from the body.
        osiThreadSleep(3000);
        pm1 = sim::idleSleepStats().pm1;
    }}, {run, {}, 0});
    gFailWrites = false;
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::BodyReturned);
    EXPECT_GE(pm1, 1u);
    gFiles = nullptr;
}

TEST(PmPsm, WakeUpTooNearStaysInSuspend)
{
    Files files;
    gFiles = &files;
    static unsigned pm1 = 0;
    sim::CycleResult r = sim::runCycles({[] {
        mountNvm();
        gSysnvPsmSleepEnabled = true;
        /* Wake-up 100 ms ahead: less than PSM needs. */
        osiSetPsmSleepReady(osiUpTime(), 2470);
        osiPmStart();
        osiThreadSleep(50);
        // Withdrawn while the wake-up still lies ahead, so the following second tests ordinary
        // suspend without a PSM deadline.
        osiSetPsmSleepNotReady();
        osiThreadSleep(1000);
        pm1 = sim::idleSleepStats().pm1;
    }});
    ASSERT_EQ(r.boots.size(), 1u);
    EXPECT_EQ(r.boots[0].end, sim::BootEnd::BodyReturned);
    // The decision fell before any data was written.
    EXPECT_TRUE(storedPsmFile().empty());
    EXPECT_GE(pm1, 1u);
    gFiles = nullptr;
}

/* The idle task's PSM choice on the virtual clock: the system setting, the
 * modem's readiness and the earliest of its wake-up and the next timer. */
TEST(PmPsm, ChoiceFollowsTheSettingTheReadinessAndTheNextTimer)
{
    struct Case {
        const char *what;
        bool setting;
        int64_t sleep_ms;  /* reported by the modem; -1: never ready */
        uint32_t timer_ms; /* a timer due this far ahead; 0: none */
        bool psm;
        double wake_ms;    /* from the report, when PSM */
    };
    // With a ready modem the wake-up is the earlier of the report less 2370 ms and the timer. For
    // 20000 and a timer at 5000 that is 5000, not 17630; for 8000 and a timer at 12000 it is 5630.
    const Case cases[] = {
        {"setting off", false, 20000, 0, false, 0},
        {"modem not ready", true, -1, 0, false, 0},
        {"ready withdrawn with a wake-up of never", true, INT64_MAX, 0, false, 0},
        {"ready", true, 20000, 0, true, 20000 - 2370},
        {"a timer before the modem's wake-up", true, 20000, 5000, true, 5000},
        {"a timer after it", true, 8000, 12000, true, 8000 - 2370},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Files files;
        gFiles = &files;
        // Static, so that the boot body, which captures nothing, can read the current row and hand
        // back its suspend count.
        static const Case *current;
        static unsigned pm1;
        current = &c;
        pm1 = 0;
        sim::RunOptions run;
        run.limitMs = 60000;
        sim::CycleResult r = sim::runCycles({[] {
            mountNvm();
            gSysnvPsmSleepEnabled = current->setting;
            if (current->timer_ms != 0) {
                // An empty callback: the timer takes part only through its due time.
                osiTimer_t *timer = osiTimerCreate(nullptr, [](void *) {}, nullptr);
                osiTimerStart(timer, current->timer_ms);
            }
            if (current->sleep_ms == INT64_MAX) {
                // Reports readiness first, so that the second call with the largest value really
                // withdraws something.
                osiSetPsmSleepReady(osiUpTime(), 20000);
                osiSetPsmSleepReady(osiUpTime(), INT64_MAX);
            } else if (current->sleep_ms >= 0) {
                osiSetPsmSleepReady(osiUpTime(), current->sleep_ms);
            }
            // Comes after the timer and the report, because the decision is made at the first idle
            // pass.
            osiPmStart();
            osiThreadSleep(3000);
            // Reached only when PSM was not entered; otherwise the count keeps the zero set before
            // the run.
            pm1 = sim::idleSleepStats().pm1;
        }}, {run, {}, 0});
        // Cleared after each row so that neither the next row nor another test inherits the
        // setting or a pointer to this row's map.
        gSysnvPsmSleepEnabled = false;
        gFiles = nullptr;
        ASSERT_EQ(r.boots.size(), 1u);
        if (c.psm) {
            EXPECT_EQ(r.boots[0].end, sim::BootEnd::PowerDown);
            // For the plain ready row the ticks below come to (17630 - 50) / 80 = 219.75.
            EXPECT_TRUE(r.boots[0].pmic.psm);
            /* The decision comes at the first idle pass (start-up is a few
             * ms), the power-down 50 ms later. */
            EXPECT_NEAR(double(r.boots[0].pmic.wakeTicks), (c.wake_ms - 50) / 80.0, 2);
            EXPECT_FALSE(files.empty()) << "the PSM data file was written";
        } else {
            EXPECT_EQ(r.boots[0].end, sim::BootEnd::BodyReturned);
            EXPECT_GE(pm1, 1u) << "the core suspended instead";
            EXPECT_TRUE(files.empty());
        }
    }
}
