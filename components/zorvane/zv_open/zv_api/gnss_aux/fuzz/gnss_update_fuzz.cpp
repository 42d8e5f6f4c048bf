/* Fuzz target and standalone driver of the GNSS receiver's firmware update:
 * the input is the three image files and what the receiver answers on
 * UART3, byte by byte (0 standing for "nothing came"); the clock moves with
 * every wait and every read. Whatever it holds, the update:
 *   - reads only inside the files and buffers (the sanitizer build);
 *   - sends only well-formed XMODEM-1K frames (STX, the number and its
 *     complement, the data's CRC-16), each either the last one again or the
 *     next number, carrying the image's bytes in order (padded with 0x1A);
 *   - reports an image sent only when every frame and the EOT were
 *     acknowledged, and the update done only when the firmware image was;
 *   - accepts an image only when its header CRC and payload sum match;
 *   - ends (a bounded number of reads), with every file closed and every
 *     semaphore deleted, whatever the receiver does.
 *   gnss_update_fuzz_driver [-n N] [-s SEED] [FILE...] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../../../../../rpc/fuzz/fuzz_driver_main.h"
#include "zorv_gnss.h"
#include "zv_common.h"
#include "zv_file.h"
#include "zv_gpio.h"
#include "zv_rtos.h"
#include "zv_uart.h"

namespace {

using fuzzdriver::Bytes;

void fail(const char *what)
{
    fprintf(stderr, "gnss update fuzz: %s\n", what);
    abort();
}

constexpr size_t kFrame = 1029;
constexpr unsigned long kMostReads = 2000000;

/* ---- the world the update runs in ---- */

struct World {
    std::map<std::string, Bytes> files;
    std::vector<int> open; /* descriptor -> index into `names`, -1 closed */
    std::vector<std::string> names;
    std::vector<size_t> pos;
    Bytes answers; /* what the receiver sends, one byte per read; 0: nothing */
    size_t next = 0;
    uint32_t tick = 0;
    unsigned long reads = 0;
    unsigned long closeAfterReads = 0; /* 0: the receiver is never closed */
    int semaphores = 0;
    /* What went out: frames (per transfer), EOTs. */
    std::vector<Bytes> frames;
    unsigned eots = 0;
    uint8_t lastRead = 0;
    bool ackAfterEot = false;
    int reports[2] = {-1, -1};
};

World *gWorld;

/* What the inputs reached, for the run's summary line. */
struct Reached {
    unsigned long imagesAccepted = 0, dataAccepted = 0, transfersComplete = 0, updatesDone = 0, framesSent = 0;
} gReached;

uint8_t nextAnswer()
{
    World &w = *gWorld;
    if (++w.reads > kMostReads)
        fail("the update does not end: too many reads of the receiver");
    w.tick++;
    const uint8_t b = w.next < w.answers.size() ? w.answers[w.next++] : 0;
    w.lastRead = b;
    return b;
}

std::string canonical(const char *name)
{
    std::string n = name;
    for (char &c : n)
        c = char(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return n;
}

const Bytes *fileOf(const char *name)
{
    auto it = gWorld->files.find(canonical(name));
    return it == gWorld->files.end() ? nullptr : &it->second;
}

uint16_t crc16(const uint8_t *p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

} // namespace

/* ---- what the update calls ---- */

extern "C" {

const zv_model_feature_ctx_s zv_model_feature_ctx = {};
zorv_gnss_flag gnss_operation_param;
zorv_gnss_apflash_info_t gnss_apflash_flag;

void osiTraceText(unsigned, const char *, ...) {}
void osiThreadSleep(uint32_t ms) { gWorld->tick += ms; }
osiSemaphore_t *osiSemaphoreCreate(uint32_t, uint32_t)
{
    gWorld->semaphores++;
    return reinterpret_cast<osiSemaphore_t *>(gWorld);
}
void osiSemaphoreDelete(osiSemaphore_t *) { gWorld->semaphores--; }
bool osiSemaphoreTryAcquire(osiSemaphore_t *, uint32_t ms)
{
    gWorld->tick += ms;
    return false;
}
void osiSemaphoreRelease(osiSemaphore_t *) {}
uint32_t zv_rtos_get_system_tick(void) { return gWorld->tick; }

uint8_t zorv_gnss_state_get(void)
{
    const World &w = *gWorld;
    return w.closeAfterReads != 0 && w.reads >= w.closeAfterReads ? GNSS_CLOSE : GNSS_FIRMWARE_UPDATE;
}
int zorv_gnss_param_lock(osiMutex_t *) { return 0; }
int zorv_gnss_param_unlock(osiMutex_t *) { return 0; }
void zorv_gnss_mutex_lock(void) {}
void zorv_gnss_mutex_unlock(void) {}
void zorv_gnss_report_code_set(zv_gnss_report_type_e, int32_t) {}
void zorv_gnss_report_hanlder(zv_gnss_report_type_e type, int32_t code)
{
    if (type <= ZV_GNSS_APFLASH_REPORT_TYPE)
        gWorld->reports[type] = code;
}
void zorv_gnss_ctrl_lines_output(void) {}
void zorv_gnss_supply(bool) {}
int zv_gpio_set_level(uint8_t, uint8_t) { return 0; }
int zorv_gnss_uart_reopen(uint32_t) { return 0; }
int zv_uart_register_cb(zv_uart_port_number_e, zv_uart_callback) { return 0; }
void zv_uart_tx_wait_complete(zv_uart_port_number_e, uint16_t) {}

int zorv_gnss_uart_write(const void *data, uint32_t size)
{
    World &w = *gWorld;
    const auto *p = static_cast<const uint8_t *>(data);
    if (size == kFrame) {
        if (p[0] != 0x02 || uint8_t(p[1] + p[2]) != 0xFF)
            fail("a frame without STX or with a bad number complement");
        if (crc16(p + 3, 1024) != uint16_t(p[1027] << 8 | p[1028]))
            fail("a frame whose CRC does not match its data");
        w.frames.emplace_back(p, p + size);
    } else if (size == 1 && p[0] == 0x04) {
        w.eots++;
    } else if (size != 90) {
        fail("something other than a frame, an EOT or the wake-up pattern went out");
    }
    return int(size);
}

int zorv_gnss_uart_read(void *data, uint32_t size)
{
    if (size == 0)
        return 0;
    const uint8_t b = nextAnswer();
    if (b == 0)
        return 0;
    *static_cast<uint8_t *>(data) = b;
    return 1;
}

int zv_uart_read(zv_uart_port_number_e, uint8_t *data, uint32_t size)
{
    uint32_t n = 0;
    while (n < size) {
        const uint8_t b = nextAnswer();
        if (b == 0)
            break;
        data[n++] = b;
    }
    return int(n);
}

int zv_file_exist(const char *name) { return fileOf(name) != nullptr ? 0 : int(ZV_FILE_NOT_EXIST); }

int zv_stat(const char *name, struct stat *st)
{
    const Bytes *f = fileOf(name);
    if (f == nullptr)
        return -1;
    memset(st, 0, sizeof *st);
    st->st_size = off_t(f->size());
    return 0;
}

ZFILE zv_fopen(const char *name, const char *)
{
    World &w = *gWorld;
    if (fileOf(name) == nullptr)
        return ZFILE(ZV_FILE_FILE_NOT_FOUND);
    w.names.push_back(canonical(name));
    w.open.push_back(1);
    w.pos.push_back(0);
    return ZFILE(w.names.size()); /* descriptors from 1 */
}

int zv_fread(void *buffer, size_t size, size_t num, ZFILE fd)
{
    World &w = *gWorld;
    if (fd < 1 || size_t(fd) > w.names.size() || w.open[fd - 1] == 0)
        fail("a read of a file that is not open");
    const Bytes &f = w.files[w.names[fd - 1]];
    size_t &at = w.pos[fd - 1];
    const size_t want = size * num;
    const size_t n = at < f.size() ? std::min(want, f.size() - at) : 0;
    if (n == 0)
        return int(ZV_FILE_READ_ZERO);
    memcpy(buffer, f.data() + at, n);
    at += n;
    return int(n / size);
}

int zv_fclose(ZFILE fd)
{
    World &w = *gWorld;
    if (fd < 1 || size_t(fd) > w.names.size() || w.open[fd - 1] == 0)
        fail("a close of a file that is not open");
    w.open[fd - 1] = 0;
    return 0;
}

uint32_t zorv_gnss_file_read(const char *name, uint8_t *buffer, uint32_t room)
{
    const Bytes *f = fileOf(name);
    if (f == nullptr || f->empty() || f->size() > room)
        return 0;
    memcpy(buffer, f->data(), f->size());
    return uint32_t(f->size());
}

} // extern "C"

namespace {

/* ---- the checks ---- */

bool headerCrcOk(const Bytes &f) { return f.size() >= 32 && crc16(f.data(), 28) == (le32(f.data() + 28) & 0xFFFF); }

/* The payload sum of a boot or firmware image: ih_size bytes as words, a
 * final partial word with its missing bytes zero. */
bool imageValid(const Bytes &f)
{
    if (!headerCrcOk(f))
        return false;
    const uint32_t size = le32(f.data() + 12);
    if (size > f.size() - 32)
        return false;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; i += 4) {
        uint8_t w[4] = {};
        memcpy(w, f.data() + 32 + i, std::min<uint32_t>(4, size - i));
        sum += le32(w);
    }
    return sum == le32(f.data() + 4);
}

bool dataValid(const Bytes &f)
{
    if (f.size() < 32 || f.size() > 6144 || !headerCrcOk(f))
        return false;
    const uint32_t size = le32(f.data() + 12) & ~3u;
    if (size > f.size() - 32)
        return false;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < size; i += 4)
        sum += le32(f.data() + 32 + i);
    return sum == le32(f.data() + 4);
}

/* The frames of one transfer carry `image` padded to whole frames, each
 * frame the last one again or the next number. */
void checkFrames(const std::vector<Bytes> &frames, const Bytes &image, bool complete)
{
    Bytes sent;
    uint8_t last = 0; /* the first frame is number 1 */
    for (const Bytes &f : frames) {
        const Bytes data(f.begin() + 3, f.begin() + 3 + 1024);
        if (!sent.empty() && f[1] == last) {
            if (!std::equal(data.begin(), data.end(), sent.end() - 1024))
                fail("a frame sent again with other data");
            continue;
        }
        if (f[1] != uint8_t(last + 1))
            fail("a frame number out of order");
        last = f[1];
        sent.insert(sent.end(), data.begin(), data.end());
    }
    Bytes padded = image;
    padded.resize((image.size() + 1023) / 1024 * 1024, 0x1A);
    if (sent.size() > padded.size() || !std::equal(sent.begin(), sent.end(), padded.begin()))
        fail("the frames do not carry the image's bytes in order");
    if (complete && sent.size() != padded.size())
        fail("a transfer reported complete before its last frame");
}

void resetWorld(World &w)
{
    for (int o : w.open)
        if (o != 0)
            fail("a file left open");
    w.open.clear();
    w.names.clear();
    w.pos.clear();
    w.frames.clear();
    w.eots = 0;
}

} // namespace

/* Input: byte 0 the mode (0..3: one image check, the receiver data check,
 * one transfer, the whole update) and flags, byte 1 when (in reads) the
 * receiver is switched off (0 never), then three 16-bit little-endian
 * lengths of "UFS:boot", "UFS:firm" and "UFS:gnss_data" (0xFFFF: absent),
 * the files' bytes, and the receiver's answers. */
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    World w;
    gWorld = &w;
    const uint8_t mode = data[0] & 3;
    w.closeAfterReads = data[1] == 0 ? 0 : unsigned(data[1]) * 37;
    static const char *const kNames[3] = {"UFS:BOOT", "UFS:FIRM", "UFS:GNSS_DATA"};
    size_t at = 8;
    for (int i = 0; i < 3; i++) {
        const uint16_t len = uint16_t(data[2 + 2 * i] | data[3 + 2 * i] << 8);
        if (len == 0xFFFF)
            continue;
        const size_t n = std::min<size_t>(len, size - at);
        w.files[kNames[i]] = Bytes(data + at, data + at + n);
        at += n;
    }
    w.answers.assign(data + at, data + size);
    gnss_apflash_flag.gnss_apflash_switch = (data[0] & 4) != 0;
    gnss_operation_param.gnss_firmware_update_success = false;

    switch (mode) {
    case 0:
        for (const char *name : {"UFS:boot", "UFS:firm"}) {
            const Bytes *f = fileOf(name);
            const int rc = zorv_gnss_uc6226_check_file(name);
            if (rc != (f != nullptr && imageValid(*f) ? 0 : -1))
                fail("an image check that does not follow the header's CRC and sum");
            gReached.imagesAccepted += rc == 0;
            resetWorld(w);
        }
        break;
    case 1: {
        const Bytes *f = fileOf("UFS:gnss_data");
        const Bytes empty;
        const Bytes &d = f != nullptr ? *f : empty;
        std::vector<uint8_t> exact(d.begin(), d.end());
        const int rc = zorv_gnss_apflash_check(exact.empty() ? nullptr : exact.data(), uint32_t(exact.size()));
        if (rc != (dataValid(d) ? 0 : -1))
            fail("a receiver-data check that does not follow the header's CRC and sum");
        gReached.dataAccepted += rc == 0;
        break;
    }
    case 2: {
        const Bytes *f = fileOf("UFS:firm");
        if (f == nullptr)
            break;
        const int rc = xmodem_flash_send(ZV_UART_PORT_3, 8192, "ufs:Firm", uint32_t(f->size()));
        checkFrames(w.frames, *f, rc == 0);
        if (rc == 0 && (w.eots == 0 || w.lastRead != 0x06))
            fail("a transfer reported complete without an acknowledged EOT");
        gReached.transfersComplete += rc == 0;
        gReached.framesSent += w.frames.size();
        resetWorld(w);
        break;
    }
    default: {
        zorv_gnss_firmware_update();
        if (w.semaphores != 0)
            fail("the transfer semaphore was not deleted");
        const Bytes *boot = fileOf("UFS:boot"), *firm = fileOf("UFS:firm");
        if (gnss_operation_param.gnss_firmware_update_success) {
            if (boot == nullptr || firm == nullptr || !imageValid(*boot) || !imageValid(*firm))
                fail("an update done with an image that fails its check");
            if (w.reports[ZV_GNSS_FIRMWARE_REPORT_TYPE] != 0 || w.lastRead != 0x06)
                fail("an update done without the firmware's acknowledged end");
            gReached.updatesDone++;
        }
        gReached.framesSent += w.frames.size();
        resetWorld(w);
        break;
    }
    }
    gWorld = nullptr;
    return 0;
}

namespace {

void put32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

/* An image of the receiver's layout: header, payload, sum and CRC right
 * (mostly). */
Bytes image(std::mt19937 &rng, size_t most)
{
    const uint32_t payload = uint32_t(rng() % (most + 1));
    Bytes b(32 + payload);
    for (size_t i = 32; i < b.size(); i++)
        b[i] = uint8_t(rng());
    uint32_t declared = payload;
    if (rng() % 6 == 0)
        declared = rng() % 3 == 0 ? payload + 1 + rng() % 8 : uint32_t(rng());
    uint32_t sum = 0;
    for (uint32_t i = 0; i < payload; i += 4) {
        uint8_t w[4] = {};
        memcpy(w, b.data() + 32 + i, std::min<uint32_t>(4, payload - i));
        sum += le32(w);
    }
    put32(b, 0, 0x27051956);
    put32(b, 4, rng() % 8 == 0 ? uint32_t(rng()) : sum);
    put32(b, 12, declared);
    put32(b, 28, crc16(b.data(), 28) | (rng() % 10 == 0 ? 0x10000u : 0));
    return b;
}

/* A boot loader that mostly works: "Y" then "C" to the wake-up pattern,
 * ACK to frames and EOTs, with NAKs, silences, noise and cancels mixed in. */
Bytes answers(std::mt19937 &rng)
{
    Bytes a;
    const unsigned silence = rng() % 4 == 0 ? rng() % 60 : 0;
    a.insert(a.end(), silence, 0);
    a.push_back('Y');
    a.push_back(rng() % 8 == 0 ? 'Z' : 'C');
    const unsigned n = 20 + rng() % 200;
    for (unsigned i = 0; i < n; i++) {
        switch (rng() % 20) {
        case 0: a.push_back(0x15); break;
        case 1: a.insert(a.end(), rng() % 12, 0); break;
        case 2: a.push_back(uint8_t(rng())); break;
        case 3: a.push_back(rng() % 4 == 0 ? 0x18 : 'C'); break;
        case 4: a.push_back('Y'); break;
        default: a.push_back(0x06); break;
        }
    }
    return a;
}

Bytes input(std::mt19937 &rng)
{
    Bytes in(8);
    in[0] = uint8_t(rng() % 4 | (rng() % 2 ? 4 : 0));
    in[1] = rng() % 5 == 0 ? uint8_t(1 + rng() % 255) : 0;
    Bytes files[3] = {image(rng, 2500), image(rng, rng() % 4 == 0 ? 9000 : 3000), image(rng, 6200)};
    for (int i = 0; i < 3; i++) {
        const bool absent = rng() % 12 == 0;
        const uint16_t len = absent ? 0xFFFF : uint16_t(files[i].size());
        in[2 + 2 * i] = uint8_t(len);
        in[3 + 2 * i] = uint8_t(len >> 8);
        if (!absent)
            in.insert(in.end(), files[i].begin(), files[i].end());
    }
    Bytes a = answers(rng);
    in.insert(in.end(), a.begin(), a.end());
    return in;
}

void mutate(Bytes &b, std::mt19937 &rng)
{
    if (b.size() < 9)
        return;
    const size_t at = rng() % b.size();
    switch (rng() % 4) {
    case 0: b[at] = uint8_t(rng()); break;
    case 1: b[at] ^= uint8_t(1u << (rng() % 8)); break;
    case 2: b.resize(8 + rng() % (b.size() - 8)); break;
    default: b.insert(b.begin() + long(at), uint8_t(rng())); break;
    }
}

} // namespace

int main(int argc, char **argv)
{
    fuzzdriver::Run run;
    if (!fuzzdriver::runFilesOf(argc, argv, &run))
        return 2;
    fuzzdriver::runGenerated(run, [](std::mt19937 &rng, unsigned long i) {
        Bytes b = input(rng);
        for (unsigned long m = i % 3; m > 0; m--)
            mutate(b, rng);
        return b;
    });
    printf("gnss update fuzz: %lu generated inputs, %d files, seed %lu: images accepted %lu, receiver data accepted "
           "%lu, transfers complete %lu, updates done %lu, frames sent %lu\n",
           run.iterations, run.files, run.seed, gReached.imagesAccepted, gReached.dataAccepted,
           gReached.transfersComplete, gReached.updatesDone, gReached.framesSent);
    return 0;
}
