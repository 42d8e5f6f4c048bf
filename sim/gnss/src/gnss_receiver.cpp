/* The GNSS receiver model: one host thread that serves the far end of the
 * UART's pseudo-terminal, watches the supply line, talks NMEA and runs the
 * boot loader's XMODEM receiving program on a socket pair of its own. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "sim_chip.h"
#include "sim_gnss.h"
#include "sim_gpio.h"
#include "sim_uart.h"

namespace sim::gnss {

namespace {

/* The receiver keeps the chip's time, not the host's: the firmware sees its
 * power-on banner, its epochs and its boot loader's window at the same chip
 * instants however busy the host is. On the host's clock, a host that lags
 * behind had the banner arrive before the firmware had set the port's rate,
 * and the firmware then took the garbled banner for another rate.
 *
 * The chip's clock starts again at 0 at every power-on of the chip, but the
 * receiver and the instants it keeps (where the track started) live on
 * across the module's restarts: its time is the chip's running time summed
 * over the boots, so a track goes on after a restart from where it was. A
 * reading below the last one is a new boot: the previous boot's time, as
 * far as it was seen, is added from then on. */
struct Clock {
    using duration = std::chrono::duration<int64_t, std::ratio<1, 1000 * kTicksPerMs>>;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;
    /* Takes the chip lock: call it with no lock of the receiver's held. */
    static time_point now()
    {
        std::lock_guard<ChipLock> lock(chipLock());
        const Tick chip = clock().now();
        if (chip < lastChip_)
            earlierBoots_ += lastChip_;
        lastChip_ = chip;
        return time_point(duration(int64_t(earlierBoots_ + chip)));
    }

private:
    /* Under the chip lock. */
    static inline Tick earlierBoots_ = 0;
    static inline Tick lastChip_ = 0;
};

/* The rate the chip's port is programmed at. */
uint32_t chipBaud(unsigned port) { return uartLine(port).baud; }

constexpr unsigned kSupplyGpio = 11;
constexpr uint32_t kFactoryBaud = 9600;
constexpr uint32_t kUpdatedBaud = 115200;
constexpr uint32_t kBootBaud = 230400;
constexpr uint32_t kFlashBaud = 4468750;
constexpr auto kBootWindow = std::chrono::milliseconds(1500);
constexpr size_t kMaxSentences = 256;
constexpr size_t kMaxLine = 256;
constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15;

/* Two ends understand each other within 3 % of each other's rate. */
bool sameRate(uint32_t a, uint32_t b)
{
    return a != 0 && b != 0 && uint64_t(a) * 100 > uint64_t(b) * 97 && uint64_t(a) * 100 < uint64_t(b) * 103;
}

enum class Boot { Idle, Wait, Bridge };

struct Receiver {
    unsigned port = 2;
    int fd = -1;
    std::string imageDir;
    FILE *nmeaLog = nullptr; /* every sentence sent, for the user to read */
    std::thread thread;
    std::atomic<bool> quit{false};

    std::mutex m; /* what the control socket changes and reads */
    bool haveFix = false;
    Point fix;
    std::vector<Point> track;
    Clock::time_point trackStart;
    bool sky = true;
    unsigned ttff = 3;
    uint32_t nvBaud = kFactoryBaud;
    uint16_t mask = 0x1011;
    std::string firmware = "factory";
    std::vector<std::string> received;
    /* received[sessionFirst..] came in the boot loader's session now running:
     * its boot image, then the firmware image the receiver runs once it leaves. */
    size_t sessionFirst = 0;
    std::vector<std::string> configSentences;
    BootFault fault = BootFault::None;
    unsigned faultFrame = 0;
    unsigned epochs = 0;
    unsigned long heard = 0; /* bytes heard at the receiver's own rate */
    bool lastFix = false;

    /* The thread's own state (what status() reads of it is atomic). */
    std::atomic<bool> powered{false};
    Clock::time_point poweredAt, nextEpoch;
    bool aided = false;
    bool bannerDue = false;
    std::atomic<uint32_t> baud{kFactoryBaud};
    std::string line;
    std::atomic<Boot> boot{Boot::Idle};
    std::string pattern; /* the last bytes heard while catching the boot loader */
    pid_t rxPid = -1;
    int rxLink = -1; /* rx's standard input and output */
    bool rxAskedC = false;
    bool bridged = false; /* the first frame has begun */
    std::string toChip;   /* the boot loader's bytes waiting for the rate */
    unsigned frameBytes = 0;
    bool faultArmed = false;
    bool eotPending = false;
    /* The frames passed to rx: the bytes left of the one in progress (or
     * being dropped), a frame's first bytes held until its number is
     * known, the last number passed, and whether rx asked for it again. */
    unsigned frameLeft = 0;
    bool dropFrame = false;
    std::string frameHead;
    int lastNumber = -1;
    bool repeatWanted = false;
    unsigned framesPassed = 0;
    /* LateAnswer: rx's answers held back until `heldUntil`. */
    std::string held;
    Clock::time_point heldUntil;
    bool lateDone = false;
    BootFault armed = BootFault::None; /* the fault of this transfer (one-shot) */
    /* LateEnd: rx's end, seen and held back until `endDue`. */
    bool endHeld = false;
    int endStatus = 0;
    Clock::time_point endDue;
    bool silenced = false;
};

Receiver *gReceiver;
std::mutex gAttachLock;

void sendRaw(Receiver &r, const std::string &bytes)
{
    size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 200; tries++) {
        ssize_t n = ::write(r.fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            usleep(1000);
    }
}

/* What the receiver says reaches the chip intact only at the same rate. */
void say(Receiver &r, const std::string &text)
{
    /* The log has what the receiver sends, whether or not the chip's
     * rate lets it through; flushed at once so that `tail -f` follows. */
    if (r.nmeaLog != nullptr) {
        fwrite(text.data(), 1, text.size(), r.nmeaLog);
        fflush(r.nmeaLog);
    }
    if (sameRate(chipBaud(r.port), r.baud)) {
        sendRaw(r, text);
        return;
    }
    std::string garbage;
    for (size_t i = 0; i < text.size(); i += 3)
        garbage += char(0xF0 ^ uint8_t(text[i]));
    sendRaw(r, garbage);
}

void ok(Receiver &r, const std::string &what)
{
    std::string body = "GPTXT,01,01,02," + what + " OK";
    say(r, "$" + body + nmeaChecksum(body));
}

std::string firstWord(const std::string &body) { return body.substr(0, body.find(',')); }

void handleSentence(Receiver &r, const std::string &raw)
{
    const std::string body = nmeaBody(raw);
    {
        std::lock_guard<std::mutex> lock(r.m);
        if (r.configSentences.size() < kMaxSentences)
            r.configSentences.push_back(raw);
    }
    if (body.empty())
        return; /* a bad checksum: ignored, as the receiver would */
    const std::string word = firstWord(body);
    if (word == "CFGSYS" && body.size() > 8 && body[7] == 'H') {
        std::lock_guard<std::mutex> lock(r.m);
        r.mask = uint16_t(strtoul(body.c_str() + 8, nullptr, 16));
    } else if (word == "AIDTIME") {
        r.aided = true;
    } else if ((word == "CFGPRT" || word == "cfgprt")) {
        /* $CFGPRT,1 alone opens the aiding; with a rate it sets the port. */
        std::vector<std::string> f;
        std::stringstream ss(body);
        for (std::string item; std::getline(ss, item, ',');)
            f.push_back(item);
        ok(r, word);
        if (f.size() >= 4) {
            uint32_t rate = uint32_t(strtoul(f[3].c_str(), nullptr, 10));
            if (rate >= 4800 && rate <= 921600) {
                std::lock_guard<std::mutex> lock(r.m);
                r.nvBaud = rate;
                r.baud = rate;
            }
        }
        return;
    } else if (word != "CFGDYN" && word != "CFGTP" && word != "CFGSAVE") {
        return; /* the stored position text and others: kept only */
    }
    ok(r, word);
}

void hear(Receiver &r, const std::string &bytes)
{
    if (!sameRate(chipBaud(r.port), r.baud))
        return; /* framing errors on the receiver's side */
    if (!bytes.empty()) {
        std::lock_guard<std::mutex> lock(r.m);
        r.heard += bytes.size();
    }
    for (char c : bytes) {
        if (c == '\0')
            continue;
        if (c == '\n') {
            while (!r.line.empty() && r.line.back() == '\r')
                r.line.pop_back();
            if (!r.line.empty() && r.line[0] == '$')
                handleSentence(r, r.line);
            r.line.clear();
        } else if (r.line.size() < kMaxLine) {
            r.line += c;
        } else {
            r.line.clear();
        }
    }
}

/* ---- the boot loader ---- */

void stopRx(Receiver &r)
{
    if (r.rxPid > 0 && !r.endHeld) { /* a held end was reaped already */
        ::kill(r.rxPid, SIGTERM);
        ::waitpid(r.rxPid, nullptr, 0);
    }
    r.rxPid = -1;
    r.endHeld = false;
    if (r.rxLink >= 0)
        ::close(r.rxLink);
    r.rxLink = -1;
}

std::string imagePath(const Receiver &r, size_t n) { return r.imageDir + "/image-" + std::to_string(n) + ".bin"; }

/* `nextImage`: the loader goes on from one image to the next on a line that
 * keeps running, so the frames' boundaries carry over: the rest of a frame
 * under way went to the receiving program that finished and is dropped,
 * and so is what comes before the next frame (the sender's repeated end of
 * transmission); otherwise the line starts afresh after the wake-up
 * pattern. */
bool startRx(Receiver &r, bool nextImage = false)
{
    /* A socket pair and not a pseudo-terminal: rx drains and flushes its
     * terminal as it ends, and a pseudo-terminal's flush discards what rx
     * wrote that the kernel had not yet handed to this side (a worker's job,
     * late on a busy host): the acknowledgement of the end of transmission.
     * rx's terminal calls fail harmlessly on a socket, nothing is flushed,
     * and a write by rx is readable here at once. */
    int link[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link) != 0)
        return false;
    size_t next;
    {
        std::lock_guard<std::mutex> lock(r.m);
        next = r.received.size() + 1;
    }
    const std::string path = imagePath(r, next);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    ::unlink(path.c_str());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(link[1], 0);
        ::dup2(link[1], 1);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0)
            ::dup2(null, 2);
        /* rx writes only below its working directory (restricted mode). */
        if (::chdir(r.imageDir.c_str()) != 0)
            _exit(127);
        execlp("rx", "rx", "-c", "-b", "-q", name.c_str(), (char *)nullptr);
        _exit(127);
    }
    ::close(link[1]);
    if (pid < 0) {
        ::close(link[0]);
        return false;
    }
    ::fcntl(link[0], F_SETFL, ::fcntl(link[0], F_GETFL) | O_NONBLOCK);
    r.rxPid = pid;
    r.rxLink = link[0];
    r.rxAskedC = false;
    r.bridged = false;
    r.frameBytes = 0;
    r.eotPending = false;
    if (nextImage && !r.frameHead.empty()) /* a frame's first bytes, held */
        r.frameLeft = (uint8_t(r.frameHead[0]) == kStx ? 1029u : 133u) - unsigned(r.frameHead.size());
    else if (!nextImage)
        r.frameLeft = 0;
    r.frameHead.clear();
    r.dropFrame = false;
    r.lastNumber = -1;
    r.repeatWanted = false;
    r.framesPassed = 0;
    r.held.clear();
    r.lateDone = false;
    return true;
}

/* The boot loader leaves: the last image after the boot image runs. */
void leaveBoot(Receiver &r)
{
    stopRx(r);
    std::lock_guard<std::mutex> lock(r.m);
    if (r.received.size() - r.sessionFirst >= 2) {
        r.firmware = r.received.back();
        r.nvBaud = kUpdatedBaud;
    }
    r.baud = r.nvBaud;
    r.boot = Boot::Idle;
    r.toChip.clear();
    r.bannerDue = true;
}

/* What of the chip's bytes reaches rx. The loader answers each frame at
 * once; rx, a host process, may answer long after the sender's wait for an
 * answer ran out and it sent the frame again. rx would acknowledge that
 * repeat as well, and the sender would take the second acknowledgement
 * for its next frame and run ahead of rx. So a repeat of the last frame
 * passed is dropped unless rx asked for it again (NAK), and likewise an
 * end of transmission is passed once until rx has spoken (rx answers it
 * only after a second of quiet line). */
std::string framesForRx(Receiver &r, const std::string &bytes)
{
    std::string pass;
    for (char c : bytes) {
        if (r.frameLeft > 0) {
            r.frameLeft--;
            if (!r.dropFrame)
                pass += c;
            continue;
        }
        r.frameHead += c;
        const uint8_t lead = uint8_t(r.frameHead[0]);
        if (lead == kEot) {
            if (!r.eotPending)
                pass += c;
            r.eotPending = true;
            r.frameHead.clear();
            continue;
        }
        if (lead != kStx && lead != kSoh) {
            pass += r.frameHead; /* not a frame: rx judges it */
            r.frameHead.clear();
            continue;
        }
        if (r.frameHead.size() < 2)
            continue; /* the number comes with the next bytes */
        const int number = uint8_t(r.frameHead[1]);
        r.dropFrame = number == r.lastNumber && !r.repeatWanted;
        if (!r.dropFrame) {
            r.framesPassed++;
            r.lastNumber = number;
            r.repeatWanted = false;
            pass += r.frameHead;
        }
        r.frameLeft = (lead == kStx ? 1029u : 133u) - 2u;
        r.frameHead.clear();
    }
    return pass;
}

/* Bytes from the chip towards the receiving program. */
void toRx(Receiver &r, std::string bytes)
{
    if (!r.bridged && r.frameLeft > 0) {
        /* The rest of a frame that went to the previous receiving program. */
        const size_t rest = bytes.size() < r.frameLeft ? bytes.size() : size_t(r.frameLeft);
        bytes.erase(0, rest);
        r.frameLeft -= unsigned(rest);
    }
    if (!r.bridged) {
        size_t start = bytes.find_first_of(std::string{char(kSoh), char(kStx)});
        if (start == std::string::npos)
            return; /* what is left of the wake-up pattern */
        bytes.erase(0, start);
        r.bridged = true;
    }
    bytes = framesForRx(r, bytes);
    if (bytes.empty())
        return;
    if (r.faultArmed && r.armed == BootFault::CorruptFrame && r.faultFrame > 0) {
        const unsigned target = (r.faultFrame - 1) * 1029 + 100; /* a data byte of that frame */
        if (target >= r.frameBytes && target < r.frameBytes + bytes.size()) {
            bytes[target - r.frameBytes] ^= 0x5A;
            r.faultArmed = false;
        }
    }
    r.frameBytes += unsigned(bytes.size());
    size_t done = 0;
    for (int tries = 0; done < bytes.size() && tries < 500; tries++) {
        /* No SIGPIPE when rx has ended: its end is noted by the loop. */
        ssize_t n = ::send(r.rxLink, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
        else
            usleep(1000);
    }
}

void imageReceived(Receiver &r)
{
    const std::string path = imagePath(r, [&] {
        std::lock_guard<std::mutex> lock(r.m);
        return r.received.size() + 1;
    }());
    {
        std::lock_guard<std::mutex> lock(r.m);
        r.received.push_back(path);
    }
    r.faultArmed = false;
    r.silenced = false;
    ::close(r.rxLink);
    r.rxLink = -1;
    r.rxPid = -1;
    /* After the boot image the loader runs at the flash rate. */
    r.baud = kFlashBaud;
    startRx(r, true);
}

/* rx ended: its status is kept, and its end is acted on when due. */
void noteRxEnd(Receiver &r)
{
    if (r.rxPid <= 0 || r.endHeld)
        return;
    int status = 0;
    if (::waitpid(r.rxPid, &status, WNOHANG) != r.rxPid)
        return;
    r.endHeld = true;
    r.endStatus = status;
    const bool late = r.armed == BootFault::LateEnd && r.received.size() > r.sessionFirst;
    r.endDue = Clock::now() + std::chrono::milliseconds(late ? 1000 : 0);
}

void pumpBoot(Receiver &r, const std::string &fromChip)
{
    if (r.boot == Boot::Wait) {
        r.pattern += fromChip;
        if (r.pattern.size() > 512)
            r.pattern.erase(0, r.pattern.size() - 512);
        if (r.rxAskedC && r.pattern.find("M!T") != std::string::npos && sameRate(chipBaud(r.port), kBootBaud)) {
            sendRaw(r, "C");
            r.boot = Boot::Bridge;
            r.pattern.clear();
        }
    } else if (r.boot == Boot::Bridge && !fromChip.empty() && r.rxLink >= 0) {
        toRx(r, fromChip);
    }
    /* The receiving program's end is noted before its last answers are
     * read: read first, the read could find nothing, rx then answer the end
     * of transmission and end, and its link be closed with the answer in
     * it. Once rx is reaped, the link holds everything rx wrote. */
    noteRxEnd(r);
    /* The receiving program's answers. */
    if (r.rxLink >= 0) {
        char buf[512];
        ssize_t n;
        while ((n = ::read(r.rxLink, buf, sizeof buf)) > 0) {
            std::string out(buf, size_t(n));
            r.eotPending = false;
            for (char c : out) {
                if (uint8_t(c) == kNak || c == 'C') /* rx (again) asks for the frame */
                    r.repeatWanted = true;
                else if (uint8_t(c) == kAck)
                    r.repeatWanted = false;
            }
            if (r.boot == Boot::Wait) {
                if (out.find('C') != std::string::npos)
                    r.rxAskedC = true;
                continue;
            }
            if (r.silenced)
                continue;
            if (r.armed == BootFault::LateAnswer && !r.lateDone && r.framesPassed == r.faultFrame) {
                r.lateDone = true;
                r.heldUntil = Clock::now() + std::chrono::milliseconds(500);
            }
            if (!r.held.empty() || (r.lateDone && Clock::now() < r.heldUntil)) {
                r.held += out;
                continue;
            }
            r.toChip += out;
            if (r.faultArmed && r.armed == BootFault::Silent && out.find('\x06') != std::string::npos)
                r.silenced = true; /* answers the first frame, then nothing */
        }
    }
    if (!r.held.empty() && Clock::now() >= r.heldUntil) {
        r.toChip += r.held;
        r.held.clear();
    }
    if (!r.toChip.empty() && sameRate(chipBaud(r.port), r.baud)) {
        sendRaw(r, r.toChip);
        r.toChip.clear();
    }
    if (r.endHeld && Clock::now() >= r.endDue) {
        r.endHeld = false;
        r.rxPid = -1;
        if (WIFEXITED(r.endStatus) && WEXITSTATUS(r.endStatus) == 0)
            imageReceived(r);
        else
            stopRx(r);
    }
    /* The chip left the loader's rates after an image beyond the boot one. */
    const uint32_t chip = chipBaud(r.port);
    size_t images;
    {
        std::lock_guard<std::mutex> lock(r.m);
        images = r.received.size() - r.sessionFirst;
    }
    if (r.boot == Boot::Bridge && images >= 2 && chip != 0 && !sameRate(chip, kFlashBaud) &&
        !sameRate(chip, kBootBaud))
        leaveBoot(r);
}

void catchBootLoader(Receiver &r, const std::string &bytes)
{
    r.pattern += bytes;
    if (r.pattern.size() > 512)
        r.pattern.erase(0, r.pattern.size() - 512);
    if (r.pattern.find("M!T") == std::string::npos || !sameRate(chipBaud(r.port), kBootBaud))
        return;
    r.pattern.clear();
    r.boot = Boot::Wait;
    r.baud = kBootBaud;
    {
        std::lock_guard<std::mutex> lock(r.m);
        r.sessionFirst = r.received.size();
        r.faultArmed = r.fault != BootFault::None;
        r.armed = r.fault;
        r.silenced = false;
        if (r.fault != BootFault::LateAnswer) /* that one lasts until cleared */
            r.fault = BootFault::None;
    }
    sendRaw(r, "Y");
    startRx(r);
}

/* ---- the sky ---- */

/* The track's point for `now`: one a second from its start, the last one
 * staying; its first one should `now` ever come before the start. */
size_t trackIndex(const Receiver &r, Clock::time_point now)
{
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - r.trackStart).count();
    if (seconds <= 0)
        return 0;
    return uint64_t(seconds) < r.track.size() ? size_t(seconds) : r.track.size() - 1;
}

void epoch(Receiver &r)
{
    Point p;
    bool fix;
    const char *talker;
    {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(r.m);
        const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - r.poweredAt).count();
        const unsigned ttff = r.aided ? (r.ttff + 2) / 3 : r.ttff;
        fix = r.sky && (r.haveFix || !r.track.empty()) && since >= long(ttff);
        if (!r.track.empty()) {
            p = r.track[trackIndex(r, now)];
        } else {
            p = r.fix;
        }
        unsigned systems = 0;
        for (unsigned nib = 0; nib < 4; nib++)
            systems += ((r.mask >> (4 * nib)) & 0xF) != 0;
        talker = systems > 1 ? "GN" : "GP";
        r.epochs++;
        r.lastFix = fix;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    say(r, nmeaEpoch(p, ts.tv_sec, fix, talker, 8));
}

/* SIM_GNSS_DEBUG in the environment: the line's rates, the boot loader's
 * state and the power, on standard error as they change. */
void run(Receiver &r)
{
    const bool debug = getenv("SIM_GNSS_DEBUG") != nullptr;
    uint32_t shownBaud = 0;
    Boot shownBoot = Boot::Idle;
    bool shownPower = false;
    while (!r.quit) {
        if (debug) {
            const uint32_t b = chipBaud(r.port);
            if (b != shownBaud || r.boot != shownBoot || r.powered != shownPower)
                fprintf(stderr, "gnss: chip %u receiver %u boot %d power %d\n", unsigned(b), unsigned(r.baud),
                        int(r.boot.load()), int(r.powered.load()));
            shownBaud = b;
            shownBoot = r.boot;
            shownPower = r.powered;
        }
        struct pollfd pfd = {r.fd, POLLIN, 0};
        std::string in;
        if (::poll(&pfd, 1, 10) > 0 && (pfd.revents & POLLIN)) {
            char buf[2048];
            ssize_t n = ::read(r.fd, buf, sizeof buf);
            if (n > 0)
                in.assign(buf, size_t(n));
        }
        const bool powered = gpio::isOutput(kSupplyGpio) && gpio::latch(kSupplyGpio);
        const auto now = Clock::now();
        if (powered != r.powered) {
            r.powered = powered;
            if (r.boot != Boot::Idle)
                leaveBoot(r);
            if (powered) {
                r.poweredAt = now;
                r.nextEpoch = now + std::chrono::seconds(1);
                r.aided = false;
                r.bannerDue = true;
                std::lock_guard<std::mutex> lock(r.m);
                r.baud = r.nvBaud;
            }
            r.line.clear();
            r.pattern.clear();
        }
        if (!powered)
            continue;
        if (r.boot != Boot::Idle) {
            pumpBoot(r, in);
            continue;
        }
        if (now - r.poweredAt < kBootWindow && !in.empty())
            catchBootLoader(r, in);
        if (r.boot != Boot::Idle)
            continue;
        hear(r, in);
        if (r.bannerDue && now - r.poweredAt > std::chrono::milliseconds(50)) {
            r.bannerDue = false;
            std::string fw;
            {
                std::lock_guard<std::mutex> lock(r.m);
                fw = r.firmware.substr(r.firmware.find_last_of('/') + 1);
            }
            const std::string body = "GPTXT,01,01,02,IC=UC6226,FW=" + fw;
            say(r, "$" + body + nmeaChecksum(body));
        }
        if (now >= r.nextEpoch) {
            r.nextEpoch += std::chrono::seconds(1);
            if (r.nextEpoch < now)
                r.nextEpoch = now + std::chrono::seconds(1);
            epoch(r);
        }
    }
    stopRx(r);
}

} // namespace

bool attach(unsigned uartPort, const std::string &imageDir, const std::string &nmeaLog)
{
    std::lock_guard<std::mutex> lock(gAttachLock);
    if (gReceiver != nullptr)
        return true;
    ::mkdir(imageDir.c_str(), 0755);
    if (!uartServePty(uartPort, nullptr))
        return false;
    int fd = uartPtyOpenPeer(uartPort);
    if (fd < 0)
        return false;
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto *r = new Receiver;
    r->port = uartPort;
    r->fd = fd;
    r->imageDir = imageDir;
    if (!nmeaLog.empty()) {
        r->nmeaLog = fopen(nmeaLog.c_str(), "w");
        if (r->nmeaLog == nullptr)
            fprintf(stderr, "virtual module: cannot write %s: %s\n", nmeaLog.c_str(), strerror(errno));
    }
    gReceiver = r;
    r->thread = std::thread(run, std::ref(*r));
    return true;
}

void detach()
{
    std::lock_guard<std::mutex> lock(gAttachLock);
    Receiver *r = gReceiver;
    if (r == nullptr)
        return;
    r->quit = true;
    r->thread.join();
    ::close(r->fd);
    if (r->nmeaLog != nullptr)
        fclose(r->nmeaLog);
    uartStopPty(r->port);
    gReceiver = nullptr;
    delete r;
}

namespace {
template <typename F> void withReceiver(F f)
{
    std::lock_guard<std::mutex> lock(gAttachLock);
    if (gReceiver != nullptr) {
        std::lock_guard<std::mutex> l(gReceiver->m);
        f(*gReceiver);
    }
}
} // namespace

void setFix(const Point &p)
{
    withReceiver([&](Receiver &r) {
        r.fix = p;
        r.haveFix = true;
        r.track.clear();
        r.sky = true;
    });
}

void setTrack(const std::vector<Point> &points)
{
    const auto now = Clock::now();
    withReceiver([&](Receiver &r) {
        r.track = points;
        r.trackStart = now;
        r.sky = true;
    });
}

bool loadTrack(const std::string &path, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::vector<Point> points;
    std::string line;
    for (unsigned n = 1; std::getline(in, line); n++) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ss(line);
        Point p;
        std::string extra;
        if (!(ss >> p.lat >> p.lon >> p.alt) || (ss >> extra) || p.lat < -90 || p.lat > 90 || p.lon < -180 ||
            p.lon > 180 || p.alt < -1000 || p.alt > 100000) {
            *error = "line " + std::to_string(n) + " is not <lat> <lon> <alt>";
            return false;
        }
        if (points.size() >= 100000) {
            *error = "too many points";
            return false;
        }
        points.push_back(p);
    }
    if (points.empty()) {
        *error = "no points";
        return false;
    }
    setTrack(points);
    return true;
}

void skyOff()
{
    withReceiver([](Receiver &r) { r.sky = false; });
}

void setTtff(unsigned seconds)
{
    withReceiver([&](Receiver &r) { r.ttff = seconds; });
}

void setBootFault(BootFault fault, unsigned frame)
{
    withReceiver([&](Receiver &r) {
        r.fault = fault;
        r.faultFrame = frame;
    });
}

std::string status()
{
    std::string text = "attached=no";
    withReceiver([&](Receiver &r) {
        static const char *const kBoot[] = {"idle", "wait", "xmodem"};
        std::ostringstream ss;
        ss << "power=" << (r.powered ? "on" : "off") << " baud=" << r.baud.load() << " fix=" << (r.lastFix ? "yes" : "no")
           << " mask=" << std::hex << r.mask << std::dec << " epochs=" << r.epochs << " heard=" << r.heard
           << " sentences=" << r.configSentences.size() << " images=" << r.received.size()
           << " firmware=" << r.firmware.substr(r.firmware.find_last_of('/') + 1) << " boot=" << kBoot[int(r.boot.load())];
        text = ss.str();
    });
    return text;
}

std::vector<std::string> images()
{
    std::vector<std::string> out;
    withReceiver([&](Receiver &r) { out = r.received; });
    return out;
}

std::vector<std::string> sentences()
{
    std::vector<std::string> out;
    withReceiver([&](Receiver &r) { out = r.configSentences; });
    return out;
}

} // namespace sim::gnss
