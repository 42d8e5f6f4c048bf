/* The Bluetooth controller's voice links and its PCM port; see sim_wcn.h. */
#include "wcn_voice.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_chip.h"
#include "sim_wcn.h"

namespace sim::wcn {
namespace {

using Lock = std::lock_guard<ChipLock>;

constexpr uint8_t kEventConnectionComplete = 0x03;
constexpr uint8_t kEventDisconnectionComplete = 0x05;
constexpr uint8_t kEventCommandComplete = 0x0E;
constexpr uint16_t kOpReadBdAddr = 0x1009;
/* A voice-air datagram: magic, the sender's address (HCI order), the
 * sample count, whether the sender's link was learned from the air, then
 * the samples (16-bit little-endian). A frame on a learned link never
 * makes the other side learn one: a side whose own link ended does not
 * take its peer's last frames for a new link. */
constexpr uint8_t kAirMagic[4] = {'V', 'A', 'I', 'R'};
constexpr size_t kAirHeader = 13;
/* A learned link ends when its far end has been quiet this long (the side
 * that set the link up ended it; this side hears no event of it). */
constexpr Tick kLearnedQuiet = 100 * kTicksPerMs;
constexpr size_t kAirMaxSamples = 1024;
constexpr uint8_t kEventSyncConnectionComplete = 0x2C;
constexpr size_t kSyncCompleteLength = 17;
constexpr uint16_t kHv3Samples = 30;
constexpr size_t kPortQueueLimit = 8000; /* one second at 8 kHz */
constexpr Tick kTicksPerSample = kTicksPerMs / 8; /* 125 us */
/* What the controller buffers before its first frame: one 20 ms period of
 * the DSP and a frame, so that the DSP's bursts never leave a slot empty. */
constexpr size_t kPrefillSamples = 160;
constexpr size_t kSentLogLimit = 1u << 16; /* frames kept for the tests */

struct AclLink {
    uint16_t handle;
    uint8_t addr[6];
};

struct VoiceState {
    std::vector<uint8_t> stream; /* an H4 packet towards the host, not yet whole */
    std::vector<VoiceLink> links;
    std::vector<AclLink> acls;
    /* The voice air: the folder of its sockets (empty while not bridged),
     * this controller's address and bound socket. */
    std::string airDir, airPath;
    uint8_t ownAddr[6] = {};
    int airFd = -1;
    /* The air's readers, joined when the air closes (a reader of a
     * replaced socket ends by itself and waits here for that). */
    std::vector<std::thread> airReaders;
    /* Learned links: when each last heard its far end. */
    std::vector<std::pair<uint16_t, uint64_t>> heard;
    uint64_t quietEvent = 0;
    std::deque<int16_t> fromAir, toAir;
    std::vector<VoiceAirFrame> sent;
    VoiceStats stats;
    bool sending = false;   /* the first frame went out: one every slot from then on */
    uint64_t slotEvent = 0; /* the next transmit slot */
};

VoiceState &state()
{
    static VoiceState *s = [] {
        HostAllocScope host;
        return new VoiceState;
    }();
    return *s;
}

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

uint16_t frameSamples(uint16_t length) { return length == 0 ? kHv3Samples : length; }

VoiceLink *findLink(uint16_t handle)
{
    for (VoiceLink &l : state().links)
        if (l.handle == handle)
            return &l;
    return nullptr;
}

AclLink *findAcl(uint16_t handle)
{
    for (AclLink &a : state().acls)
        if (a.handle == handle)
            return &a;
    return nullptr;
}

bool noAddress(const uint8_t addr[6])
{
    for (int i = 0; i < 6; i++)
        if (addr[i] != 0)
            return false;
    return true;
}

/* The voice-air socket of the device with address `addr` (HCI order). */
std::string airPathOf(const uint8_t addr[6])
{
    static const char kHex[] = "0123456789abcdef";
    std::string path = state().airDir + "/bt-voice-";
    for (int i = 5; i >= 0; i--) {
        path += kHex[addr[i] >> 4];
        path += kHex[addr[i] & 15];
    }
    return path;
}

void sendOnAir(const VoiceLink &link, const std::vector<int16_t> &samples)
{
    VoiceState &s = state();
    if (s.airFd < 0 || noAddress(link.peer))
        return;
    std::vector<uint8_t> d(kAirHeader + samples.size() * 2);
    memcpy(d.data(), kAirMagic, 4);
    memcpy(d.data() + 4, s.ownAddr, 6);
    d[10] = uint8_t(samples.size());
    d[11] = uint8_t(samples.size() >> 8);
    d[12] = link.learned ? 1 : 0;
    for (size_t i = 0; i < samples.size(); i++) {
        d[kAirHeader + 2 * i] = uint8_t(uint16_t(samples[i]));
        d[kAirHeader + 2 * i + 1] = uint8_t(uint16_t(samples[i]) >> 8);
    }
    const std::string to = airPathOf(link.peer);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (to.size() >= sizeof(addr.sun_path))
        return;
    memcpy(addr.sun_path, to.c_str(), to.size() + 1);
    /* A peer that is not there (yet) or behind loses the frame, as on air. */
    ::sendto(s.airFd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
}

/* One frame from the far end of `link`, for the PCM port. */
bool receiveFrame(const VoiceLink &link, const std::vector<int16_t> &samples)
{
    VoiceState &s = state();
    if (samples.size() != frameSamples(link.rxLength)) {
        s.stats.droppedBadLength++;
        return false;
    }
    s.stats.framesIn++;
    s.fromAir.insert(s.fromAir.end(), samples.begin(), samples.end());
    while (s.fromAir.size() > kPortQueueLimit) {
        s.fromAir.pop_front();
        s.stats.droppedOverflow++;
    }
    return true;
}

void stopSending();
void dropLink(uint16_t handle);

/* Every learned link whose far end went quiet ends; checked while any is up. */
void watchQuiet()
{
    VoiceState &s = state();
    if (s.quietEvent != 0 || s.heard.empty())
        return;
    s.quietEvent = clock().schedule(clock().now() + kLearnedQuiet, [] {
        HostAllocScope host;
        VoiceState &st = state();
        st.quietEvent = 0;
        const uint64_t now = clock().now();
        std::vector<uint16_t> quiet;
        for (const auto &h : st.heard)
            if (now - h.second >= kLearnedQuiet)
                quiet.push_back(h.first);
        for (uint16_t handle : quiet)
            dropLink(handle);
        watchQuiet();
    });
}

/* A datagram of the voice air, from the socket at `fromPath`: taken only
 * when well formed and sent from the socket named for the address it
 * carries, for a link with that device or, failing one, an ACL link with
 * it (the link is then learned). */
void takeAirFrame(const uint8_t *d, size_t n, const std::string &fromPath)
{
    VoiceState &s = state();
    const size_t count = n >= kAirHeader ? size_t(get16(d + 10)) : 0;
    if (n < kAirHeader || memcmp(d, kAirMagic, 4) != 0 || count == 0 || count > kAirMaxSamples ||
        n != kAirHeader + 2 * count || fromPath != airPathOf(d + 4)) {
        s.stats.airRejected++;
        return;
    }
    const uint8_t *from = d + 4;
    VoiceLink *link = nullptr;
    for (VoiceLink &l : s.links)
        if (memcmp(l.peer, from, 6) == 0)
            link = &l;
    if (link == nullptr) {
        const AclLink *acl = nullptr;
        for (const AclLink &a : s.acls)
            if (memcmp(a.addr, from, 6) == 0)
                acl = &a;
        if (acl == nullptr || d[12] != 0 || findLink(acl->handle) != nullptr) {
            s.stats.droppedUnknownHandle++;
            return;
        }
        VoiceLink learned;
        learned.handle = acl->handle;
        learned.airMode = 2;
        learned.rxLength = learned.txLength = uint16_t(count);
        memcpy(learned.peer, from, 6);
        learned.learned = true;
        s.links.push_back(learned);
        link = &s.links.back();
        s.heard.emplace_back(learned.handle, 0);
        watchQuiet();
    }
    for (auto &h : s.heard)
        if (h.first == link->handle)
            h.second = clock().now();
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; i++)
        samples[i] = int16_t(get16(d + kAirHeader + 2 * i));
    receiveFrame(*link, samples);
}

void airReaderMain(int fd)
{
    setFirmwareThread(false);
    std::vector<uint8_t> buf(kAirHeader + 2 * kAirMaxSamples + 1);
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200); /* a check on closing, not a deadline */
        sockaddr_un from = {};
        socklen_t fromLen = sizeof(from);
        ssize_t n = -1;
        if (ready > 0)
            n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
        std::lock_guard<ChipLock> lock(chipLock());
        if (state().airFd != fd) {
            ::close(fd);
            return;
        }
        if (n <= 0)
            continue;
        HostAllocScope host;
        const size_t pathLen = fromLen > offsetof(sockaddr_un, sun_path) ? fromLen - offsetof(sockaddr_un, sun_path) : 0;
        takeAirFrame(buf.data(), size_t(n), std::string(from.sun_path, strnlen(from.sun_path, pathLen)));
    }
}

void closeAirLocked()
{
    VoiceState &s = state();
    if (s.airFd >= 0 && !s.airPath.empty())
        ::unlink(s.airPath.c_str());
    s.airFd = -1; /* the reader closes it */
    s.airPath.clear();
}

/* This controller's socket on the voice air, once bridged and its address
 * known; a stale socket of the same name (an earlier run) is replaced. */
void bindAir()
{
    VoiceState &s = state();
    if (s.airDir.empty() || noAddress(s.ownAddr))
        return;
    const std::string path = airPathOf(s.ownAddr);
    if (s.airFd >= 0 && path == s.airPath)
        return;
    closeAirLocked();
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path))
        return;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return;
    }
    s.airFd = fd;
    s.airPath = path;
    HostAllocScope host;
    s.airReaders.emplace_back(airReaderMain, fd);
}

void stopSending();

void bindAir();

void noteEvent(const uint8_t *params, uint8_t code, size_t len)
{
    VoiceState &s = state();
    if (code == kEventCommandComplete && len >= 10 && get16(params + 1) == kOpReadBdAddr && params[3] == 0) {
        memcpy(s.ownAddr, params + 4, 6);
        bindAir();
    } else if (code == kEventConnectionComplete && len >= 11 && params[0] == 0 && params[9] == 1) {
        AclLink acl;
        acl.handle = get16(params + 1) & 0x0FFF;
        memcpy(acl.addr, params + 3, 6);
        for (AclLink &a : s.acls)
            if (a.handle == acl.handle)
                a = acl;
        if (findAcl(acl.handle) == nullptr)
            s.acls.push_back(acl);
    } else if (code == kEventSyncConnectionComplete && len >= kSyncCompleteLength && params[0] == 0) {
        VoiceLink link;
        link.handle = get16(params + 1) & 0x0FFF;
        memcpy(link.peer, params + 3, 6);
        link.linkType = params[9];
        link.rxLength = get16(params + 12);
        link.txLength = get16(params + 14);
        link.airMode = params[16];
        if (VoiceLink *old = findLink(link.handle))
            *old = link;
        else
            s.links.push_back(link);
    } else if (code == kEventDisconnectionComplete && len >= 4 && params[0] == 0) {
        uint16_t handle = get16(params + 1) & 0x0FFF;
        for (auto it = s.acls.begin(); it != s.acls.end(); ++it) {
            if (it->handle == handle) {
                s.acls.erase(it);
                break;
            }
        }
        dropLink(handle);
    }
}

void dropLink(uint16_t handle)
{
    VoiceState &s = state();
    for (auto it = s.links.begin(); it != s.links.end(); ++it) {
        if (it->handle == handle) {
            s.links.erase(it);
            break;
        }
    }
    for (auto it = s.heard.begin(); it != s.heard.end(); ++it) {
        if (it->first == handle) {
            s.heard.erase(it);
            break;
        }
    }
    if (s.links.empty()) {
        s.fromAir.clear();
        stopSending();
    }
}

void stopSending()
{
    VoiceState &s = state();
    if (s.slotEvent != 0)
        clock().cancel(s.slotEvent);
    s.slotEvent = 0;
    s.sending = false;
    s.toAir.clear();
}

/* One transmit slot of the first link: a frame of its transmit length, in
 * silence where the DSP fell behind (counted); the next slot one frame's
 * time later. */
void slot()
{
    HostAllocScope host;
    VoiceState &s = state();
    s.slotEvent = 0;
    if (s.links.empty()) {
        stopSending();
        return;
    }
    const VoiceLink &link = s.links.front();
    const size_t n = frameSamples(link.txLength);
    VoiceAirFrame f;
    f.handle = link.handle;
    f.at = clock().now();
    f.samples.assign(n, 0);
    size_t got = 0;
    for (; got < n && !s.toAir.empty(); got++) {
        f.samples[got] = s.toAir.front();
        s.toAir.pop_front();
    }
    s.stats.airUnderruns += n - got;
    sendOnAir(link, f.samples);
    if (s.sent.size() < kSentLogLimit)
        s.sent.push_back(std::move(f));
    s.stats.framesOut++;
    s.slotEvent = clock().schedule(clock().now() + n * kTicksPerSample, [] { slot(); });
}

} // namespace

namespace voice {

void noteToHost(const uint8_t *bytes, size_t n)
{
    HostAllocScope host;
    std::vector<uint8_t> &b = state().stream;
    b.insert(b.end(), bytes, bytes + n);
    for (;;) {
        if (b.empty())
            return;
        const uint8_t type = b[0];
        const size_t header = type == 4 ? 3 : type == 2 ? 5 : type == 3 ? 4 : 0;
        if (header == 0) {
            b.erase(b.begin()); /* not a packet start */
            continue;
        }
        if (b.size() < header)
            return;
        const size_t len = type == 4 ? b[2] : type == 3 ? b[3] : size_t(get16(&b[3]));
        if (b.size() < header + len)
            return;
        if (type == 4)
            noteEvent(b.data() + header, b[1], len);
        b.erase(b.begin(), b.begin() + long(header + len));
    }
}

void reset()
{
    HostAllocScope host;
    VoiceState &s = state();
    stopSending();
    s.stream.clear();
    s.links.clear();
    s.acls.clear();
    s.heard.clear();
    if (s.quietEvent != 0)
        clock().cancel(s.quietEvent);
    s.quietEvent = 0;
    s.fromAir.clear();
    s.toAir.clear();
    s.sent.clear();
    s.stats = VoiceStats{};
}

void openAir(const std::string &controllerSocket)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    VoiceState &s = state();
    const char *dir = getenv("SIM_BT_VOICE_AIR");
    if (dir != nullptr && dir[0] != 0) {
        s.airDir = dir;
    } else {
        const size_t slash = controllerSocket.rfind('/');
        s.airDir = slash == std::string::npos ? "." : slash == 0 ? "" : controllerSocket.substr(0, slash);
        if (s.airDir.empty())
            s.airDir = "/";
    }
    bindAir();
}

void closeAir()
{
    HostAllocScope host;
    std::vector<std::thread> readers;
    {
        std::lock_guard<ChipLock> lock(chipLock());
        closeAirLocked();
        state().airDir.clear();
        readers.swap(state().airReaders);
    }
    for (std::thread &reader : readers)
        reader.join();
}

} // namespace voice

std::vector<VoiceLink> voiceLinks()
{
    Lock lock(chipLock());
    HostAllocScope host;
    return state().links;
}

bool voiceAirReceive(uint16_t handle, const std::vector<int16_t> &samples)
{
    Lock lock(chipLock());
    HostAllocScope host;
    VoiceState &s = state();
    const VoiceLink *link = findLink(handle & 0x0FFF);
    if (link == nullptr) {
        s.stats.droppedUnknownHandle++;
        return false;
    }
    return receiveFrame(*link, samples);
}

std::string voiceAirSocket()
{
    Lock lock(chipLock());
    HostAllocScope host;
    return state().airFd >= 0 ? state().airPath : std::string();
}

size_t pcmPortQueued()
{
    Lock lock(chipLock());
    return state().fromAir.size();
}

std::vector<VoiceAirFrame> voiceAirSent()
{
    Lock lock(chipLock());
    HostAllocScope host;
    return state().sent;
}

VoiceStats voiceStats()
{
    Lock lock(chipLock());
    return state().stats;
}

std::vector<int16_t> pcmPortRead(size_t samples)
{
    Lock lock(chipLock());
    HostAllocScope host;
    VoiceState &s = state();
    std::vector<int16_t> out(samples, 0);
    size_t got = 0;
    for (; got < samples && !s.fromAir.empty(); got++) {
        out[got] = s.fromAir.front();
        s.fromAir.pop_front();
    }
    if (!s.links.empty())
        s.stats.portUnderruns += samples - got;
    return out;
}

void pcmPortWrite(const std::vector<int16_t> &samples)
{
    Lock lock(chipLock());
    HostAllocScope host;
    VoiceState &s = state();
    if (s.links.empty())
        return;
    s.toAir.insert(s.toAir.end(), samples.begin(), samples.end());
    while (s.toAir.size() > kPortQueueLimit) {
        s.toAir.pop_front();
        s.stats.droppedOverflow++;
    }
    const size_t n = frameSamples(s.links.front().txLength);
    if (!s.sending && s.toAir.size() >= kPrefillSamples + n) {
        s.sending = true;
        slot();
    }
}

bool pcmPortLinked()
{
    Lock lock(chipLock());
    return !state().links.empty();
}

} // namespace sim::wcn
