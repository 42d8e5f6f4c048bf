/* The virtual module's trace port.
 *
 * It stands where a debug port stands on the module: it registers with the
 * trace output, is pushed when data waits, fetches buffers on a work queue
 * and hands them to the "wire", here the file <run dir>/trace.bin. Text
 * records are decoded on the host side of that wire and shown on the console;
 * the firmware itself never formats them.
 *
 * The wire never holds the firmware up: the fetched bytes are copied and
 * handed to a writer thread, so a console that is slow to take its lines (a
 * terminal on a busy host, a pipe nobody reads) or a slow disk never keeps
 * the chip lock, and with it every firmware thread and model, waiting. What
 * the writer cannot keep up with beyond a generous backlog is dropped and
 * counted on the console. */
#include "trace_port.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "osi_api.h"
#include "sim_chip.h"

namespace sim::module {

namespace {

/* While records wait to be batched, look again this often. */
constexpr uint32_t kPollMs = 20;
constexpr unsigned kHeaderSize = sizeof(osiTraceHeader_t);

FILE *gStream;
bool gConsole;
unsigned gConsoleLevel;
uint16_t gLastSeq; /* sequence of the last record shown; start-up counts from 1 */
osiWork_t *gDrainWork;
osiTimer_t *gPollTimer;

const osiTraceDebugPortOps_t kPortOps = {nullptr, nullptr};
osiTraceDebugPort_t gPort = {&kPortOps};

/* ---- decoding, as the host tool does it ---- */

unsigned align4(size_t n) { return unsigned((n + 3) & ~size_t(3)); }

class ArgReader {
public:
    ArgReader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}

    template <typename T> bool take(T *value)
    {
        if (size_t(end_ - p_) < sizeof(T)) {
            p_ = end_;
            return false;
        }
        memcpy(value, p_, sizeof(T));
        p_ += sizeof(T);
        return true;
    }

    bool string(std::string *out)
    {
        const void *nul = memchr(p_, 0, size_t(end_ - p_));
        if (nul == nullptr) {
            p_ = end_;
            return false;
        }
        size_t len = size_t(static_cast<const uint8_t *>(nul) - p_);
        out->assign(reinterpret_cast<const char *>(p_), len);
        skip(align4(len + 1));
        return true;
    }

    bool block(std::string *out)
    {
        uint32_t address;
        uint16_t len;
        if (!take(&address) || !take(&len))
            return false;
        if (size_t(end_ - p_) < len) {
            p_ = end_;
            return false;
        }
        *out = showBytes(p_, len);
        skip(align4(6 + len) - 6);
        return true;
    }

private:
    void skip(size_t n) { p_ += n < size_t(end_ - p_) ? n : size_t(end_ - p_); }

    static std::string showBytes(const uint8_t *p, size_t n)
    {
        bool text = true;
        for (size_t i = 0; i < n; i++)
            text = text && p[i] >= 0x20 && p[i] < 0x7f;
        if (text)
            return std::string(reinterpret_cast<const char *>(p), n);
        std::string hex;
        char byte[4];
        for (size_t i = 0; i < n; i++) {
            snprintf(byte, sizeof(byte), i == 0 ? "%02x" : " %02x", p[i]);
            hex += byte;
        }
        return hex;
    }

    const uint8_t *p_;
    const uint8_t *end_;
};

struct Conversion {
    const char *end;
    std::string flags, width, precision;
    char conv = 0;
    int stars = 0;
    bool wide = false;
};

/* The same reading of a conversion as the firmware's packer. */
Conversion parseConversion(const char *p, const char *end)
{
    Conversion c;
    while (p < end && *p != '\0' && strchr("-+ #0'", *p) != nullptr)
        c.flags += *p++;
    bool precision = false;
    for (; p < end; p++) {
        if (*p == '*') {
            c.stars++;
            (precision ? c.precision : c.width) = "*";
        } else if (*p == '.') {
            precision = true;
            c.precision = ".";
        } else if (*p >= '0' && *p <= '9') {
            (precision ? c.precision : c.width) += *p;
        } else {
            break;
        }
    }
    int l_count = 0;
    for (; p < end && *p != '\0' && strchr("hlLjzqt", *p) != nullptr; p++) {
        l_count += *p == 'l';
        c.wide = c.wide || *p == 'j' || *p == 'q';
    }
    c.wide = c.wide || l_count >= 2;
    c.conv = p < end ? *p : 0;
    c.end = p < end ? p + 1 : end;
    return c;
}

template <typename T> std::string formatOne(const std::string &spec, T value)
{
    int n = snprintf(nullptr, 0, spec.c_str(), value);
    if (n < 0)
        return "<?>";
    std::vector<char> text(size_t(n) + 1);
    snprintf(text.data(), text.size(), spec.c_str(), value);
    return std::string(text.data(), size_t(n));
}

/* One conversion with its argument; false when the arguments cannot be
 * followed any further. */
bool formatConversion(const Conversion &c, ArgReader &args, std::string *out)
{
    std::string width = c.width.find('*') == std::string::npos ? c.width : "";
    std::string precision = c.precision.find('*') == std::string::npos ? c.precision : "";
    std::string spec = "%" + c.flags + width + precision;
    switch (c.conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
        bool is_signed = c.conv == 'd' || c.conv == 'i';
        if (c.wide) {
            uint64_t v;
            if (!args.take(&v))
                return false;
            *out += is_signed ? formatOne(spec + "ll" + c.conv, static_cast<long long>(v))
                              : formatOne(spec + "ll" + c.conv, static_cast<unsigned long long>(v));
        } else {
            uint32_t v;
            if (!args.take(&v))
                return false;
            *out += is_signed ? formatOne(spec + c.conv, int(v)) : formatOne(spec + c.conv, unsigned(v));
        }
        return true;
    }
    case 'c': case 'p': {
        uint32_t v;
        if (!args.take(&v))
            return false;
        *out += c.conv == 'c' ? formatOne(spec + 'c', int(v & 0xff))
                              : formatOne(spec + 'p', reinterpret_cast<void *>(uintptr_t(v)));
        return true;
    }
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
        double v;
        if (!args.take(&v))
            return false;
        *out += formatOne(spec + c.conv, v);
        return true;
    }
    case 's': {
        std::string text;
        if (!(c.stars > 0 ? args.block(&text) : args.string(&text)))
            return false;
        *out += c.stars > 0 ? text : formatOne(spec + 's', text.c_str());
        return true;
    }
    case 'n':
        return true;
    default:
        return false;
    }
}

std::string formatText(const char *fmt, size_t fmtLen, ArgReader &args)
{
    std::string out;
    const char *end = fmt + fmtLen;
    for (const char *p = fmt; p < end;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p + 1 < end && p[1] == '%') {
            out += '%';
            p += 2;
            continue;
        }
        Conversion c = parseConversion(p + 1, end);
        std::string arg;
        if (!formatConversion(c, args, &arg)) {
            /* Unknown conversion or missing argument: the rest stays as is. */
            out.append(p, size_t(end - p));
            break;
        }
        out += arg;
        p = c.end;
    }
    return out;
}

char levelLetter(uint32_t tag)
{
    static const char letters[] = "-EWIDV67";
    return letters[OSI_TRACE_TAG_GET_LEVEL(tag)];
}

std::string tagName(uint32_t tag)
{
    std::string name;
    for (int i = 0; i < 4; i++) {
        char c = char((tag >> (7 * i)) & 0x7f);
        name += c >= 0x20 && c < 0x7f ? c : '.';
    }
    return name;
}

/* Seconds of the record's 16-bit tick, placed within the 4 s before `now`. */
double recordSeconds(uint16_t tick, uint32_t now)
{
    uint32_t full = now - uint16_t(uint16_t(now) - tick);
    return double(full) / 16384.0;
}

void showRecord(const osiTraceHeader_t &head, const uint8_t *body, size_t bodyLen, uint32_t now)
{
    uint16_t expected = uint16_t(gLastSeq + 1);
    if (head.seq != expected)
        printf("-- %u trace record(s) lost --\n", unsigned(uint16_t(head.seq - expected)));
    gLastSeq = head.seq;
    if (OSI_TRACE_TAG_GET_LEVEL(head.tag) > gConsoleLevel)
        return;

    std::string text;
    if (head.tag & OSI_TRACE_TAG_ID_FORM) {
        ArgReader args(body, bodyLen);
        uint32_t id = 0, word;
        args.take(&id);
        char part[16];
        snprintf(part, sizeof(part), "#0x%08x", unsigned(id));
        text = part;
        while (args.take(&word)) {
            snprintf(part, sizeof(part), " 0x%x", unsigned(word));
            text += part;
        }
    } else {
        const void *nul = memchr(body, 0, bodyLen);
        size_t fmtLen = nul != nullptr ? size_t(static_cast<const uint8_t *>(nul) - body) : bodyLen;
        size_t argsAt = nul != nullptr ? align4(fmtLen + 1) : bodyLen;
        ArgReader args(body + argsAt, bodyLen - (argsAt < bodyLen ? argsAt : bodyLen));
        text = formatText(reinterpret_cast<const char *>(body), fmtLen, args);
    }
    printf("%8.3f %c %s %s\n", recordSeconds(head.tick, now), levelLetter(head.tag), tagName(head.tag).c_str(),
           printableText(text).c_str());
}

/* Shows the trace records of one fetched buffer. Records never span buffers;
 * anything else (packets) is skipped. */
void showChunk(const uint8_t *data, size_t size, uint32_t now)
{
    size_t pos = 0;
    while (pos + 4 <= size) {
        if (data[pos] != OSI_TRACE_SYNC) {
            pos++;
            continue;
        }
        size_t frame = 4 + ((size_t(data[pos + 1]) << 8) | data[pos + 2]);
        if (data[pos + 3] != OSI_TRACE_FLOWID || frame < kHeaderSize || pos + frame > size) {
            pos += frame <= size - pos ? frame : size - pos;
            continue;
        }
        osiTraceHeader_t head;
        memcpy(&head, data + pos, kHeaderSize);
        showRecord(head, data + pos + kHeaderSize, frame - kHeaderSize, now);
        pos += align4(frame);
    }
    fflush(stdout);
}

/* ---- the writer ---- */

/* Bytes waiting for the writer beyond which new ones are dropped. */
constexpr size_t kMaxBacklog = 16u << 20;

struct Chunk {
    std::vector<uint8_t> bytes;
    uint32_t tick; /* the trace clock when it was fetched */
};

struct Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Chunk> queue;
    size_t backlog = 0;
    uint64_t dropped = 0;
    bool writing = false;
    bool stop = false;
    std::thread thread;
};
Writer *gWriter;

void writeChunk(const Chunk &chunk)
{
    if (gStream != nullptr) {
        fwrite(chunk.bytes.data(), 1, chunk.bytes.size(), gStream);
        fflush(gStream);
    }
    if (gConsole)
        showChunk(chunk.bytes.data(), chunk.bytes.size(), chunk.tick);
}

void writerLoop(Writer *w)
{
    sim::setFirmwareThread(false);
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->changed.wait(lock, [w] { return w->stop || !w->queue.empty() || w->dropped != 0; });
        if (w->dropped != 0) {
            uint64_t dropped = w->dropped;
            w->dropped = 0;
            lock.unlock();
            printf("-- %llu trace bytes dropped: the console or trace file did not keep up --\n",
                   static_cast<unsigned long long>(dropped));
            fflush(stdout);
            lock.lock();
            continue;
        }
        if (w->queue.empty()) {
            if (w->stop)
                return;
            continue;
        }
        Chunk chunk = std::move(w->queue.front());
        w->queue.pop_front();
        w->writing = true;
        lock.unlock();
        writeChunk(chunk);
        lock.lock();
        w->backlog -= chunk.bytes.size();
        w->writing = false;
        w->changed.notify_all();
    }
}

void enqueue(Chunk &&chunk)
{
    Writer *w = gWriter;
    if (w == nullptr)
        return;
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->backlog + chunk.bytes.size() > kMaxBacklog) {
        w->dropped += chunk.bytes.size();
    } else {
        w->backlog += chunk.bytes.size();
        w->queue.push_back(std::move(chunk));
    }
    w->changed.notify_all();
}

/* Until the writer has written everything queued so far. */
void waitWritten()
{
    Writer *w = gWriter;
    if (w == nullptr)
        return;
    std::unique_lock<std::mutex> lock(w->mutex);
    w->changed.wait(lock, [w] { return w->queue.empty() && !w->writing && w->dropped == 0; });
}

/* Fetch, copy, release under the chip lock, so that neither an interrupt
 * nor the end of the run splits a transfer; the writing happens outside. */
void drain()
{
    for (;;) {
        Chunk copy;
        {
            std::lock_guard<sim::ChipLock> lock(sim::chipLock());
            sim::HostAllocScope host;
            osiBuffer_t chunk = osiTraceBufFetch();
            if (chunk.size == 0)
                return;
            const uint8_t *data = static_cast<const uint8_t *>(chunk.ptr);
            copy.bytes.assign(data, data + chunk.size);
            copy.tick = osiTraceTick();
            osiTraceBufHandled();
        }
        sim::HostAllocScope host;
        enqueue(std::move(copy));
    }
}

void drainWork(void *)
{
    drain();
    /* Records held back for batching: look again soon. */
    if (osiTraceDataSize() != 0)
        osiTimerStart(gPollTimer, kPollMs);
}

void pushed(void *) { osiWorkEnqueue(gDrainWork, osiSysWorkQueueLowPriority()); }

/* The length of the well-formed UTF-8 character at `p` (of `n` bytes),
 * a printable one: 0 for anything else (a lone byte above 0x7f, an overlong
 * form, a surrogate, a C1 control). */
size_t utf8Printable(const unsigned char *p, size_t n)
{
    unsigned need;
    uint32_t code;
    if (p[0] >= 0xC2 && p[0] <= 0xDF) {
        need = 1;
        code = p[0] & 0x1F;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        need = 2;
        code = p[0] & 0x0F;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        need = 3;
        code = p[0] & 0x07;
    } else {
        return 0;
    }
    if (n < need + 1)
        return 0;
    for (unsigned i = 1; i <= need; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[need] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0xA0)
        return 0;
    return need + 1;
}

} // namespace

std::string printableText(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        if (p[i] >= 0x20 && p[i] < 0x7F) {
            out += char(p[i++]);
            continue;
        }
        size_t len = utf8Printable(p + i, n - i);
        if (len != 0) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        char escaped[8];
        snprintf(escaped, sizeof(escaped), "\\x%02x", unsigned(p[i++]));
        out += escaped;
    }
    return out;
}

bool tracePortOpen(const std::string &runDir, bool console, unsigned consoleLevel)
{
    std::error_code error;
    std::filesystem::create_directories(runDir, error);
    std::string path = runDir + "/trace.bin";
    gStream = fopen(path.c_str(), "wb");
    if (gStream == nullptr) {
        fprintf(stderr, "virtual module: cannot create %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    gConsole = console;
    gConsoleLevel = consoleLevel;
    gLastSeq = 0;
    sim::HostAllocScope host;
    gWriter = new Writer();
    gWriter->thread = std::thread(writerLoop, gWriter);
    return true;
}

void tracePortNewBoot() { gLastSeq = 0; }

void tracePortAttach()
{
    gDrainWork = osiWorkCreate(drainWork, nullptr, nullptr);
    gPollTimer = osiTimerCreateWork(gDrainWork, osiSysWorkQueueLowPriority());
    if (gDrainWork == nullptr || gPollTimer == nullptr) {
        OSI_LOGE("trace port: out of memory, the trace stays in its buffers");
        return;
    }
    osiTraceSetDebugPort(&gPort);
    osiTraceSetPushCallback(pushed, nullptr);
    osiTraceSetOutputEnable(true);
    osiWorkEnqueue(gDrainWork, osiSysWorkQueueLowPriority());
}

void tracePortFlush()
{
    /* Nothing runs any more: no push may schedule work now. A boot that
     * stopped before the port was attached (a panic in the start-up) still
     * shows what it recorded. */
    osiTraceSetPushCallback(nullptr, nullptr);
    osiTraceSetOutputEnable(true);
    osiTraceSetFastFetch(true);
    drain();
    osiTraceSetFastFetch(false);
    waitWritten();
}

void tracePortClose()
{
    if (gWriter != nullptr) {
        sim::HostAllocScope host;
        {
            std::lock_guard<std::mutex> lock(gWriter->mutex);
            gWriter->stop = true;
            gWriter->changed.notify_all();
        }
        gWriter->thread.join();
        delete gWriter;
        gWriter = nullptr;
    }
    if (gStream != nullptr)
        fclose(gStream);
    gStream = nullptr;
}

} // namespace sim::module
