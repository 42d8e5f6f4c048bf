/* The Bluetooth controller's voice links and its PCM port; see sim_wcn.h. */
#include "wcn_voice.h"

#include <deque>
#include <mutex>
#include <vector>

#include "sim_chip.h"
#include "sim_wcn.h"

namespace sim::wcn {
namespace {

using Lock = std::lock_guard<ChipLock>;

constexpr uint8_t kEventDisconnectionComplete = 0x05;
constexpr uint8_t kEventSyncConnectionComplete = 0x2C;
constexpr size_t kSyncCompleteLength = 17;
constexpr uint16_t kHv3Samples = 30;
constexpr size_t kPortQueueLimit = 8000; /* one second at 8 kHz */
constexpr Tick kTicksPerSample = kTicksPerMs / 8; /* 125 us */
/* What the controller buffers before its first frame: one 20 ms period of
 * the DSP and a frame, so that the DSP's bursts never leave a slot empty. */
constexpr size_t kPrefillSamples = 160;
constexpr size_t kSentLogLimit = 1u << 16; /* frames kept for the tests */

struct VoiceState {
    std::vector<uint8_t> stream; /* an H4 packet towards the host, not yet whole */
    std::vector<VoiceLink> links;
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

void stopSending();

void noteEvent(const uint8_t *params, uint8_t code, size_t len)
{
    VoiceState &s = state();
    if (code == kEventSyncConnectionComplete && len >= kSyncCompleteLength && params[0] == 0) {
        VoiceLink link;
        link.handle = get16(params + 1) & 0x0FFF;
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
        for (auto it = s.links.begin(); it != s.links.end(); ++it) {
            if (it->handle == handle) {
                s.links.erase(it);
                break;
            }
        }
        if (s.links.empty()) {
            s.fromAir.clear();
            stopSending();
        }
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
    s.fromAir.clear();
    s.toAir.clear();
    s.sent.clear();
    s.stats = VoiceStats{};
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
    if (samples.size() != frameSamples(link->rxLength)) {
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
