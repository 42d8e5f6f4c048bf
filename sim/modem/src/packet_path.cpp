/* The modem model's packet-data path over libslirp (sim_modem_packet.h). */
#include "sim_modem_packet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "drv_md_ipc.h"
#include "ftp_alg.h"
#include "libslirp.h"
#include "modem_state.h"
#include "sim_chip.h"
#include "sim_modem.h"

namespace sim::modem::packet {

namespace {

using Lock = std::lock_guard<ChipLock>;

/* How long the host side stays busy after its last activity (wall time):
 * long enough for a loopback peer to answer. */
constexpr int kLingerMs = 2;
/* After a datagram goes out, the host side stays busy until an answer
 * comes back or this much wall time passed: a loopback peer on a loaded
 * machine may take a while to run, and UDP has no retransmission to cover
 * a virtual clock that raced ahead meanwhile. */
constexpr int64_t kDatagramAnswerWaitNs = 200 * 1000000LL;
constexpr size_t kEthHeader = 14;
constexpr uint16_t kEthIp4 = 0x0800, kEthArp = 0x0806, kEthIp6 = 0x86DD;
constexpr uint8_t kGuestMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
/* Downlink payload starts after the buffer head, as the modem writes it. */
constexpr uint32_t kDlDataOffset = 40;

int64_t wallNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Context;

struct SlirpTimer {
    Context *ctx;
    SlirpTimerId id;
    void *cbOpaque;
    int64_t expireMs = -1;
};

struct Context {
    unsigned sim;
    uint8_t cid;
    Slirp *slirp = nullptr;
    bool guestAnnounced = false;
    std::vector<std::unique_ptr<SlirpTimer>> timers;
    std::vector<std::vector<uint8_t>> pendingFrames; /* frames to feed slirp after a callback */
    std::unique_ptr<FtpAlg> ftp; /* active-mode FTP through the NAT */
    /* The downlink packets slirp gave during the current call into it, each
     * written into its buffer at once and linked to the one before: the
     * chain goes to the firmware, with one ring entry and one interrupt,
     * when the call returns (flushDownlinks). 0: none. */
    uint32_t chainHead = 0;
    ps_header *chainTail = nullptr;
    /* poll bookkeeping of the current round */
    size_t firstFd = 0;
};

/* An uplink packet is kept behind room for the Ethernet header slirp takes,
 * so that it goes to slirp without another copy. */
/* Bytes left as they are when a vector grows: a frame is written whole
 * right after it is sized, so zeroing it first would only add a pass. */
template <class T>
struct NoInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = NoInitAllocator<U>;
    };
    template <class U>
    void construct(U *p) noexcept
    {
        ::new (static_cast<void *>(p)) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using Frame = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

struct Uplink {
    unsigned sim;
    uint8_t cid;
    Frame frame; /* Ethernet header, then the packet */
    std::span<const uint8_t> packet() const { return {frame.data() + kEthHeader, frame.size() - kEthHeader}; }
};

struct Path {
    Agent agent{"packet path"};
    std::thread *pump = nullptr;
    std::thread *watcher = nullptr;
    int pumpWake[2] = {-1, -1};
    int watcherWake[2] = {-1, -1};
    std::map<unsigned, std::unique_ptr<Context>> contexts; /* key sim << 4 | cid */
    /* The context the last packet went to: a burst's packets find it
     * without a search. Forgotten whenever a context goes. */
    Context *lastContext = nullptr;
    std::deque<Uplink> uplink;
    std::vector<Frame> spareFrames; /* buffers of delivered uplink packets, for reuse */
    UplinkTap tap;
    Stats stats;
    std::vector<pollfd> fds;
    int64_t awaitingSinceNs = 0; /* a datagram went out and no answer came yet */
    unsigned pendingChains = 0; /* contexts with a chain not yet handed over */
    std::map<unsigned, int> tuns;  /* bridged contexts (key as contexts): their TUN descriptors */
    int64_t tunAwaitingSinceNs = 0; /* a packet that asks for an answer went to a TUN device */
    std::map<int, HostPeerOwes> peers;
    int nextPeer = 1;
    /* What the watcher polls while the pump idles. */
    std::mutex watchMutex;
    std::condition_variable watchCv;
    std::vector<pollfd> watchFds;
    int watchTimeoutMs = -1;
    uint64_t watchGeneration = 0;
    bool watchArmed = false;
    /* The wall time slirp sees during one call into it (see SlirpCall). */
    int64_t slirpNowNs = 0;
    unsigned slirpCalls = 0;
};

/* Looked up for every packet: after its first use, a load of the pointer
 * the first use published. */
std::atomic<Path *> gPath{nullptr};

__attribute__((noinline)) Path &pathInstance()
{
    static Path *p = [] {
        /* slirp writes to its host sockets without MSG_NOSIGNAL and leaves
         * SIGPIPE to its embedder: a host peer that went away while the
         * module still sends must end that connection (slirp reads the
         * EPIPE and resets it), not the whole process. */
        signal(SIGPIPE, SIG_IGN);
        Path *made = new Path; /* lives as long as the process's threads */
        gPath.store(made, std::memory_order_release);
        return made;
    }();
    return *p;
}

inline Path &path()
{
    if (Path *p = gPath.load(std::memory_order_acquire)) [[likely]]
        return *p;
    return pathInstance();
}

/* One call into slirp (chip lock): slirp asks for the time several times
 * per packet, and it is read from the host once per call instead, as the
 * call takes next to no wall time. Calls nest (a timer run inside a round). */
class SlirpCall {
public:
    SlirpCall()
    {
        Path &p = path();
        if (p.slirpCalls++ == 0)
            p.slirpNowNs = wallNs();
    }
    ~SlirpCall() { path().slirpCalls--; }
    SlirpCall(const SlirpCall &) = delete;
    SlirpCall &operator=(const SlirpCall &) = delete;
};

int64_t slirpNowNs()
{
    const Path &p = path();
    return p.slirpCalls != 0 ? p.slirpNowNs : wallNs();
}

void wakeFd(int fd)
{
    const uint8_t b = 1;
    (void)!write(fd, &b, 1);
}

void drainFd(int fd)
{
    uint8_t buf[64];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

/* ---- downlink ---- */

/* One downlink packet into a buffer taken from the free lists (chip lock):
 * the buffer's head filled, `next` left 0. The buffer, or NULL when the
 * packet is too long, no buffer is free or the list gave a spoilt offset. */
template <class Packet> ps_header *fillDlBuffer(const Layout &l, unsigned sim, uint8_t cid, const Packet &p, uint32_t *offset)
{
    const bool small = p.size() + kDlDataOffset <= IPC_DL_LIT_BUF_SIZE;
    const uint32_t size = small ? IPC_DL_LIT_BUF_SIZE : IPC_DL_BIG_BUF_SIZE;
    if (p.size() + kDlDataOffset > IPC_DL_BIG_BUF_SIZE)
        return nullptr;
    const int64_t off = takeDlBuffer(small);
    if (off < 0)
        return nullptr;
    if (uint64_t(off) + size > l.size)
        return nullptr; /* a list entry the firmware spoilt */
    uint8_t *buffer = l.base + off;
    auto *h = reinterpret_cast<ps_header *>(buffer);
    ps_header head = {};
    head.cid = cid;
    head.simid = uint8_t(sim);
    head.len = uint16_t(p.size());
    head.buf_size = size;
    head.data_off = kDlDataOffset;
    *h = head; /* whole, with the fields left 0 */
    if (!p.empty())
        memcpy(buffer + kDlDataOffset, p.data(), p.size());
    *offset = uint32_t(off);
    return h;
}

/* Any list of packets (each with data() and size()), as one chain now: a
 * single packet is written straight from where the tunnel or the caller
 * left it, without a copy of its own on the way. */
template <class Packets> bool writeDownlinkChain(unsigned sim, uint8_t cid, const Packets &packets)
{
    Lock lock(chipLock());
    /* Room for this chain's ring entry besides those of the chains slirp's
     * current call is building. */
    if (std::size(packets) == 0 || writable(SMD_CH_PS) < sizeof(uint32_t) * (path().pendingChains + 1))
        return false;
    const Layout &l = state().layout;
    uint32_t head = 0;
    ps_header *prev = nullptr;
    for (const auto &p : packets) {
        uint32_t off = 0;
        ps_header *h = fillDlBuffer(l, sim, cid, p, &off);
        if (h == nullptr)
            return false; /* the buffers already taken stay with the modem */
        if (prev == nullptr)
            head = off;
        else
            prev->next = off;
        prev = h;
    }
    return send(SMD_CH_PS, &head, sizeof(head)) == sizeof(head);
}

/* A packet slirp gives, added to its context's chain (chip lock). A new
 * chain is begun only while the ring has room for its entry besides those
 * of the chains already begun: only the firmware takes entries out, so the
 * room is still there when the chains are handed over. */
bool queueDownlink(Context *ctx, std::span<const uint8_t> packet)
{
    Path &p = path();
    const bool begins = ctx->chainHead == 0;
    if (begins && writable(SMD_CH_PS) < sizeof(uint32_t) * (p.pendingChains + 1))
        return false;
    uint32_t off = 0;
    ps_header *h = fillDlBuffer(state().layout, ctx->sim, ctx->cid, packet, &off);
    if (h == nullptr)
        return false;
    if (begins) {
        ctx->chainHead = off;
        p.pendingChains++;
    } else {
        ctx->chainTail->next = off;
    }
    ctx->chainTail = h;
    return true;
}

/* Hands every chain slirp's last call built to the firmware (chip lock). */
void flushDownlinks()
{
    Path &p = path();
    if (p.pendingChains == 0)
        return;
    for (auto &[key, ctx] : p.contexts) {
        if (ctx->chainHead == 0)
            continue;
        send(SMD_CH_PS, &ctx->chainHead, sizeof(uint32_t)); /* room kept when the chain began */
        ctx->chainHead = 0;
        ctx->chainTail = nullptr;
    }
    p.pendingChains = 0;
}

ssize_t slirpSend(const void *buf, size_t len, void *opaque)
{
    auto *ctx = static_cast<Context *>(opaque);
    Path &p = path();
    const auto *f = static_cast<const uint8_t *>(buf);
    if (len < kEthHeader)
        return ssize_t(len);
    const uint16_t type = uint16_t(f[12] << 8 | f[13]);
    if (type == kEthArp && len >= kEthHeader + 28 && f[kEthHeader + 7] == 1) {
        /* slirp asks who has a guest address: the context answers for all
         * of them (a point-to-point link has no neighbours). */
        std::vector<uint8_t> reply(kEthHeader + 28);
        memcpy(reply.data(), f + 6, 6);
        memcpy(reply.data() + 6, kGuestMac, 6);
        reply[12] = 0x08;
        reply[13] = 0x06;
        uint8_t *a = reply.data() + kEthHeader;
        memcpy(a, f + kEthHeader, 6); /* htype, ptype, hlen, plen */
        a[6] = 0;
        a[7] = 2;                                   /* reply */
        memcpy(a + 8, kGuestMac, 6);                /* sender: the guest */
        memcpy(a + 14, f + kEthHeader + 24, 4);     /* its address: the one asked for */
        memcpy(a + 18, f + kEthHeader + 8, 6);      /* target: slirp */
        memcpy(a + 24, f + kEthHeader + 14, 4);
        ctx->pendingFrames.push_back(std::move(reply));
        return ssize_t(len);
    }
    if (type != kEthIp4 && type != kEthIp6)
        return ssize_t(len);
    std::span<const uint8_t> one[1] = {{f + kEthHeader, len - kEthHeader}};
    std::vector<uint8_t> changed;
    if (type == kEthIp4 && ctx->ftp && ctx->ftp->hasFlows() && ctx->ftp->concerns(one[0].data(), one[0].size(), false)) {
        changed.assign(one[0].begin(), one[0].end());
        if (ctx->ftp->downlink(changed))
            one[0] = {changed.data(), changed.size()};
    }
    p.awaitingSinceNs = 0;
    if (queueDownlink(ctx, one[0])) {
        p.stats.dlPackets++;
        p.stats.dlBytes += one[0].size();
    } else {
        p.stats.dlDropped++; /* TCP resends; a datagram is lost as on a radio link */
    }
    return ssize_t(len);
}

/* ---- slirp's callbacks ---- */

void slirpGuestError(const char *msg, void *) { fprintf(stderr, "slirp: guest error: %s\n", msg); }
int64_t slirpClock(void *) { return slirpNowNs(); }

void *slirpTimerNew(SlirpTimerId id, void *cbOpaque, void *opaque)
{
    auto *ctx = static_cast<Context *>(opaque);
    ctx->timers.push_back(std::make_unique<SlirpTimer>(SlirpTimer{ctx, id, cbOpaque}));
    return ctx->timers.back().get();
}

void slirpTimerFree(void *timer, void *opaque)
{
    auto *ctx = static_cast<Context *>(opaque);
    for (auto it = ctx->timers.begin(); it != ctx->timers.end(); ++it) {
        if (it->get() == timer) {
            ctx->timers.erase(it);
            return;
        }
    }
}

void slirpTimerMod(void *timer, int64_t expireMs, void *) { static_cast<SlirpTimer *>(timer)->expireMs = expireMs; }
void slirpRegisterFd(int, void *) {}
void slirpUnregisterFd(int, void *) {}
void slirpNotify(void *) { wakeFd(path().pumpWake[1]); }

const SlirpCb kCallbacks = {
    slirpSend, slirpGuestError, slirpClock, nullptr, slirpTimerFree, slirpTimerMod, slirpRegisterFd, slirpUnregisterFd,
    slirpNotify, nullptr, slirpTimerNew,
};

/* A forward from a free port of the host's loopback to the context's
 * guestAddr:guestPort (host order); the port, or 0. */
uint16_t openForward(Context *ctx, uint32_t guestAddr, uint16_t guestPort)
{
    if (ctx->slirp == nullptr)
        return 0;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool got = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
    close(fd);
    if (!got)
        return 0;
    const uint16_t port = ntohs(a.sin_port);
    in_addr host, guest;
    host.s_addr = htonl(INADDR_LOOPBACK);
    guest.s_addr = htonl(guestAddr);
    return slirp_add_hostfwd(ctx->slirp, 0, host, port, guest, guestPort) == 0 ? port : 0;
}

void closeForward(Context *ctx, uint16_t hostPort)
{
    in_addr host;
    host.s_addr = htonl(INADDR_LOOPBACK);
    if (ctx->slirp != nullptr)
        slirp_remove_hostfwd(ctx->slirp, 0, host, hostPort);
}

Context *findContext(unsigned sim, uint8_t cid);

inline Context *contextFor(unsigned sim, uint8_t cid)
{
    Context *last = path().lastContext;
    if (last != nullptr && last->sim == sim && last->cid == cid) [[likely]]
        return last;
    return findContext(sim, cid);
}

/* The context's record, made (with its slirp) on its first packet. */
__attribute__((noinline)) Context *findContext(unsigned sim, uint8_t cid)
{
    Path &p = path();
    auto &slot = p.contexts[sim << 4 | cid];
    if (slot) {
        p.lastContext = slot.get();
        return slot.get();
    }
    slot = std::make_unique<Context>();
    Context *ctx = slot.get();
    ctx->sim = sim;
    ctx->cid = cid;
    SlirpConfig cfg = {};
    cfg.version = 4;
    cfg.in_enabled = true;
    inet_pton(AF_INET, "10.0.0.0", &cfg.vnetwork);
    inet_pton(AF_INET, "255.255.0.0", &cfg.vnetmask);
    memcpy(&cfg.vhost, kHostAddress, 4);
    memcpy(&cfg.vnameserver, kDnsAddress, 4);
    inet_pton(AF_INET, "10.0.2.15", &cfg.vdhcp_start);
    cfg.in6_enabled = false;
    cfg.disable_dhcp = true;
    ctx->slirp = slirp_new(&cfg, &kCallbacks, ctx);
    uint32_t alias;
    memcpy(&alias, kHostAddress, 4);
    ctx->ftp = std::make_unique<FtpAlg>(ntohl(alias), [ctx](uint32_t guest, uint16_t port) { return openForward(ctx, guest, port); },
                                        [ctx](uint16_t hostPort) { closeForward(ctx, hostPort); });
    /* slirp stamps new sockets with the time of its last poll round: a
     * fresh instance must have had one, or its first UDP socket looks
     * expired at once and the first answer is lost. */
    if (ctx->slirp != nullptr) {
        uint32_t timeout = UINT32_MAX;
        slirp_pollfds_fill(ctx->slirp, &timeout, [](int, int, void *) { return -1; }, nullptr);
        slirp_pollfds_poll(ctx->slirp, 0, [](int, void *) { return 0; }, nullptr);
    }
    return ctx;
}

void destroy(Context *ctx)
{
    path().lastContext = nullptr;
    flushDownlinks();
    if (ctx->slirp != nullptr)
        slirp_cleanup(ctx->slirp);
    ctx->slirp = nullptr;
}

/* The frame of a packet from the guest: the packet copied in behind an
 * Ethernet header. */
/* Frames delivered go back here (chip lock), so that the next uplink packet
 * reuses a buffer instead of allocating one. */
constexpr size_t kSpareFrames = 32;

void recycleFrame(Frame &&f)
{
    auto &spares = path().spareFrames;
    if (spares.size() < kSpareFrames)
        spares.push_back(std::move(f));
}

/* The Ethernet header of a packet from the guest, written in front of it. */
void writeEthHeader(uint8_t *header, const uint8_t *packet)
{
    memset(header, 0xFF, 6);
    memcpy(header + 6, kGuestMac, 6);
    const uint16_t type = (packet[0] >> 4) == 6 ? kEthIp6 : kEthIp4;
    header[12] = uint8_t(type >> 8);
    header[13] = uint8_t(type);
}

Frame ethFrame(const uint8_t *packet, size_t size)
{
    auto &spares = path().spareFrames;
    Frame f;
    if (!spares.empty()) {
        f = std::move(spares.back());
        spares.pop_back();
    }
    f.resize(kEthHeader + size);
    memcpy(f.data() + kEthHeader, packet, size);
    writeEthHeader(f.data(), f.data() + kEthHeader);
    return f;
}

/* Tells slirp where the guest is: a gratuitous ARP from the context's
 * address, which slirp learns from before the first answer goes out. */
void announceGuest(Context *ctx, const uint8_t *ip4Source)
{
    std::vector<uint8_t> f(kEthHeader + 28, 0);
    memset(f.data(), 0xFF, 6);
    memcpy(f.data() + 6, kGuestMac, 6);
    f[12] = 0x08;
    f[13] = 0x06;
    uint8_t *a = f.data() + kEthHeader;
    a[1] = 1;    /* Ethernet */
    a[2] = 0x08; /* IPv4 */
    a[4] = 6;
    a[5] = 4;
    a[7] = 1; /* request */
    memcpy(a + 8, kGuestMac, 6);
    memcpy(a + 14, ip4Source, 4);
    memcpy(a + 24, ip4Source, 4);
    slirp_input(ctx->slirp, f.data(), int(f.size()));
    ctx->guestAnnounced = true;
}

bool feedPending(Context *ctx)
{
    const bool any = !ctx->pendingFrames.empty();
    while (!ctx->pendingFrames.empty()) {
        std::vector<uint8_t> f = std::move(ctx->pendingFrames.front());
        ctx->pendingFrames.erase(ctx->pendingFrames.begin());
        slirp_input(ctx->slirp, f.data(), int(f.size()));
    }
    return any;
}

/* ---- uplink: chains from the firmware (modem thread) ---- */

/* The size of the uplink buffer at `offset`; false for an offset that is no
 * uplink buffer lying whole inside the region. */
bool ulBufferSize(const Layout &l, uint32_t offset, uint32_t *size)
{
    uint32_t n = 0;
    if (offset >= l.ulBigStart && offset < l.ulBigStart + l.ulBigCount * IPC_UL_BIG_BUF_SIZE &&
        (offset - l.ulBigStart) % IPC_UL_BIG_BUF_SIZE == 0)
        n = IPC_UL_BIG_BUF_SIZE;
    else if (offset >= l.ulLitStart && offset < l.ulLitStart + l.ulLitCount * IPC_UL_LIT_BUF_SIZE &&
             (offset - l.ulLitStart) % IPC_UL_LIT_BUF_SIZE == 0)
        n = IPC_UL_LIT_BUF_SIZE;
    if (n == 0 || l.base == nullptr || offset > l.size || l.size - offset < n)
        return false;
    *size = n;
    return true;
}

bool deliverInPlace(unsigned sim, uint8_t cid, uint8_t *packet, size_t size);

void onUplink(unsigned channel)
{
    Path &p = path();
    const Layout &l = state().layout;
    SlirpCall call; /* the chain's packets go to slirp at one instant */
    bool any = false;
    /* The buffers of a chain go back together once it is delivered. */
    constexpr size_t kBatch = 32;
    uint32_t done[kBatch];
    size_t doneCount = 0;
    auto giveBack = [&](uint32_t off) {
        done[doneCount++] = off;
        if (doneCount == kBatch) {
            returnUlBuffers({done, doneCount});
            doneCount = 0;
        }
    };
    while (readable(channel) >= sizeof(uint32_t)) {
        uint32_t off = 0;
        receive(channel, &off, sizeof(off));
        /* A chain is at most as long as the pool. */
        for (uint32_t n = 0; off != 0 && n < l.ulBigCount + l.ulLitCount; n++) {
            uint32_t size = 0;
            if (!ulBufferSize(l, off, &size)) {
                p.stats.ulBadChains++;
                break;
            }
            /* ulBufferSize keeps the buffer inside the region. */
            uint8_t *buffer = l.base + off;
            const auto *h = reinterpret_cast<const ps_header *>(buffer);
            const uint32_t next = h->next;
            if (h->data_off >= sizeof(ps_header) && h->data_off <= size && h->len <= size - h->data_off && h->len > 0) {
                p.stats.ulPackets++;
                p.stats.ulBytes += h->len;
                /* Queued packets go first, in order; a tap sees every one. */
                if (!p.tap && p.uplink.empty() && deliverInPlace(h->simid, h->cid, buffer + h->data_off, h->len)) {
                    any = true;
                    giveBack(off);
                    off = next;
                    continue;
                }
                Uplink u{h->simid, h->cid, ethFrame(buffer + h->data_off, h->len)};
                if (!p.tap || p.tap(u.sim, u.cid, std::vector<uint8_t>(u.packet().begin(), u.packet().end()))) {
                    p.uplink.push_back(std::move(u));
                    any = true;
                }
            } else {
                p.stats.ulBadChains++;
            }
            giveBack(off);
            off = next;
        }
        returnUlBuffers({done, doneCount});
        doneCount = 0;
    }
    /* What slirp answered to the whole uplink chain goes down as one chain
     * per context. */
    flushDownlinks();
    if (any) {
        p.agent.kick();
        wakeFd(p.pumpWake[1]);
    }
}

/* ---- the host side ---- */

int addPoll(int fd, int events, void *)
{
    Path &p = path();
    short e = 0;
    if (events & SLIRP_POLL_IN)
        e |= POLLIN;
    if (events & SLIRP_POLL_OUT)
        e |= POLLOUT;
    if (events & SLIRP_POLL_PRI)
        e |= POLLPRI;
    p.fds.push_back(pollfd{fd, e, 0});
    return int(p.fds.size() - 1);
}

int getRevents(int idx, void *)
{
    const Path &p = path();
    if (idx < 0 || size_t(idx) >= p.fds.size())
        return 0;
    const short r = p.fds[size_t(idx)].revents;
    int e = 0;
    if (r & POLLIN)
        e |= SLIRP_POLL_IN;
    if (r & POLLOUT)
        e |= SLIRP_POLL_OUT;
    if (r & POLLPRI)
        e |= SLIRP_POLL_PRI;
    if (r & POLLERR)
        e |= SLIRP_POLL_ERR;
    if (r & POLLHUP)
        e |= SLIRP_POLL_HUP;
    return e;
}

/* Runs slirp's due timers; the milliseconds to the next one (or `limit`). */
uint32_t runTimers(uint32_t limit)
{
    const int64_t now = slirpNowNs() / 1000000;
    uint32_t next = limit;
    for (auto &[key, ctx] : path().contexts) {
        for (size_t i = 0; i < ctx->timers.size(); i++) {
            SlirpTimer *t = ctx->timers[i].get();
            if (t->expireMs < 0)
                continue;
            if (t->expireMs <= now) {
                t->expireMs = -1;
                slirp_handle_timer(ctx->slirp, t->id, t->cbOpaque);
            } else if (uint64_t(t->expireMs - now) < next) {
                next = uint32_t(t->expireMs - now);
            }
        }
    }
    return next;
}

bool anyPeerOwes()
{
    for (const auto &[id, owes] : path().peers) {
        if (owes())
            return true;
    }
    return false;
}

/* A packet a peer answers: a router solicitation, an echo request, a
 * datagram. */
bool asksForAnswer(std::span<const uint8_t> packet)
{
    if (packet.size() >= 41 && (packet[0] >> 4) == 6)
        return packet[6] == 17 || (packet[6] == 58 && (packet[40] == 133 || packet[40] == 128));
    if (packet.size() >= 21 && (packet[0] >> 4) == 4)
        return packet[9] == 17 || (packet[9] == 1 && packet[20] == 8);
    return false;
}

/* Writes an uplink packet of a bridged context to its device; false when
 * the context is not bridged. */
bool toTun(const Uplink &u)
{
    Path &p = path();
    auto it = p.tuns.find(u.sim << 4 | u.cid);
    if (it == p.tuns.end())
        return false;
    const auto packet = u.packet();
    if (write(it->second, packet.data(), packet.size()) == ssize_t(packet.size()) && asksForAnswer(packet) &&
        p.tunAwaitingSinceNs == 0)
        p.tunAwaitingSinceNs = wallNs();
    return true;
}

/* Sends what a bridged context's device holds down to the context. */
bool fromTun(unsigned key, int fd)
{
    Path &p = path();
    bool any = false;
    std::vector<uint8_t> buf(IPC_DL_BIG_BUF_SIZE);
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0)
            break;
        any = true;
        p.tunAwaitingSinceNs = 0;
        const std::span<const uint8_t> one[1] = {{buf.data(), size_t(n)}};
        if (writeDownlinkChain(key >> 4, uint8_t(key & 0xF), one)) {
            p.stats.dlPackets++;
            p.stats.dlBytes += one[0].size();
        } else {
            p.stats.dlDropped++;
        }
    }
    return any;
}

/* A frame from the guest into its context's slirp: `frame` holds the
 * packet behind its Ethernet header. slirp copies what it keeps. What it
 * answers joins its context's chain, which the caller hands over
 * (flushDownlinks) once the packets it feeds now are all in. */
void toSlirp(Context *ctx, const uint8_t *frame, size_t size)
{
    Path &p = path();
    const uint8_t *packet = frame + kEthHeader;
    const size_t packetSize = size - kEthHeader;
    if (!ctx->guestAnnounced && (packet[0] >> 4) == 4 && packetSize >= 20)
        announceGuest(ctx, packet + 12);
    if ((packet[0] >> 4) == 4 && packetSize >= 20 && packet[9] == 17 && p.awaitingSinceNs == 0)
        p.awaitingSinceNs = slirpNowNs();
    slirp_input(ctx->slirp, frame, int(size));
    feedPending(ctx);
}

/* One uplink packet to its tunnel or its context's slirp. */
void deliverUplink(const Uplink &u)
{
    if (toTun(u))
        return;
    Context *ctx = contextFor(u.sim, u.cid);
    if (ctx->slirp == nullptr)
        return;
    const auto packet = u.packet();
    if (ctx->ftp && ctx->ftp->concerns(packet.data(), packet.size(), true)) {
        std::vector<uint8_t> changed(packet.begin(), packet.end());
        if (ctx->ftp->uplink(changed)) {
            Frame f = ethFrame(changed.data(), changed.size());
            toSlirp(ctx, f.data(), f.size());
            recycleFrame(std::move(f));
            return;
        }
    }
    toSlirp(ctx, u.frame.data(), u.frame.size());
}

/* An uplink packet of a context on slirp, straight from its buffer (chip
 * lock, modem thread): the Ethernet header goes into the buffer's head
 * right in front of the packet (those bytes are put back after), so the
 * packet is copied only once, by slirp. False when the packet must take
 * the queue instead: a tunnel's, or one the FTP helper may rewrite. */
bool deliverInPlace(unsigned sim, uint8_t cid, uint8_t *packet, size_t size)
{
    Path &p = path();
    if (!p.tuns.empty() && p.tuns.count(sim << 4 | cid) != 0)
        return false;
    Context *ctx = contextFor(sim, cid);
    if (ctx->slirp == nullptr)
        return true; /* dropped, as on the queue */
    if (ctx->ftp && ctx->ftp->concerns(packet, size, true))
        return false;
    uint8_t *frame = packet - kEthHeader;
    uint8_t saved[kEthHeader];
    memcpy(saved, frame, kEthHeader);
    writeEthHeader(frame, packet);
    toSlirp(ctx, frame, kEthHeader + size);
    memcpy(frame, saved, kEthHeader);
    return true;
}

/* One round: packets into slirp, then the host sockets. True when anything
 * moved. Chip lock held on entry and exit; released while polling. */
bool pumpRound(std::unique_lock<ChipLock> &lock, int pollMs, uint32_t *slirpTimeout)
{
    Path &p = path();
    bool moved = false;
    /* A peer that owed an answer before this round's poll may have written
     * it after: one more round polls for it. */
    const bool owedBefore = anyPeerOwes();
    std::optional<SlirpCall> call(std::in_place);
    while (!p.uplink.empty()) {
        Uplink u = std::move(p.uplink.front());
        p.uplink.pop_front();
        moved = true;
        deliverUplink(u);
        recycleFrame(std::move(u.frame));
    }
    p.fds.clear();
    p.fds.push_back(pollfd{p.pumpWake[0], POLLIN, 0});
    const size_t firstTun = p.fds.size();
    for (const auto &[key, fd] : p.tuns)
        p.fds.push_back(pollfd{fd, POLLIN, 0});
    uint32_t timeout = UINT32_MAX;
    for (auto &[key, ctx] : p.contexts) {
        if (ctx->slirp != nullptr)
            slirp_pollfds_fill(ctx->slirp, &timeout, addPoll, ctx.get());
    }
    timeout = runTimers(timeout);
    flushDownlinks(); /* before the lock is let go */
    *slirpTimeout = timeout;
    std::vector<pollfd> fds = p.fds;
    const int wait = int(std::min<uint32_t>(timeout, uint32_t(pollMs)));
    call.reset();
    lock.unlock();
    int n = poll(fds.data(), fds.size(), wait);
    lock.lock();
    call.emplace();
    /* The list may have changed meanwhile only through the uplink queue,
     * which does not touch fds. */
    p.fds = fds;
    if (p.fds[0].revents & POLLIN) {
        drainFd(p.pumpWake[0]);
        n--;
    }
    size_t i = firstTun;
    for (const auto &[key, fd] : p.tuns) {
        if (i < p.fds.size() && p.fds[i].fd == fd && p.fds[i].revents != 0)
            moved = fromTun(key, fd) || moved;
        i++;
    }
    for (auto &[key, ctx] : p.contexts) {
        if (ctx->slirp != nullptr) {
            slirp_pollfds_poll(ctx->slirp, n < 0, getRevents, ctx.get());
            moved = feedPending(ctx.get()) || moved;
        }
    }
    runTimers(UINT32_MAX);
    flushDownlinks();
    const bool awaiting = p.awaitingSinceNs != 0 && wallNs() - p.awaitingSinceNs < kDatagramAnswerWaitNs;
    if (!awaiting)
        p.awaitingSinceNs = 0;
    const bool tunAwaiting =
        p.tunAwaitingSinceNs != 0 && wallNs() - p.tunAwaitingSinceNs < int64_t(kTunAnswerWaitMs) * 1000000;
    if (!tunAwaiting)
        p.tunAwaitingSinceNs = 0;
    return moved || n > 0 || !p.uplink.empty() || awaiting || tunAwaiting || owedBefore || anyPeerOwes();
}

void pumpMain()
{
    setFirmwareThread(false);
    nameHostThread("packet pump");
    Path &p = path();
    std::unique_lock<ChipLock> lock(chipLock());
    while (p.agent.waitForKick(lock)) {
        {
            std::lock_guard<std::mutex> w(p.watchMutex);
            p.watchArmed = false;
        }
        wakeFd(p.watcherWake[1]);
        uint32_t slirpTimeout = UINT32_MAX;
        while (pumpRound(lock, kLingerMs, &slirpTimeout)) {
        }
        /* Idle: the watcher looks after the host sockets meanwhile. */
        std::lock_guard<std::mutex> w(p.watchMutex);
        p.watchFds.assign(p.fds.begin() + 1, p.fds.end());
        for (auto &f : p.watchFds)
            f.revents = 0;
        p.watchTimeoutMs = slirpTimeout == UINT32_MAX ? -1 : int(slirpTimeout);
        p.watchGeneration++;
        p.watchArmed = true;
        p.watchCv.notify_all();
    }
}

void watcherMain()
{
    setFirmwareThread(false);
    nameHostThread("packet watcher");
    Path &p = path();
    uint64_t seen = 0;
    for (;;) {
        std::vector<pollfd> fds;
        int timeout;
        {
            std::unique_lock<std::mutex> w(p.watchMutex);
            p.watchCv.wait(w, [&] { return p.watchArmed && p.watchGeneration != seen; });
            seen = p.watchGeneration;
            fds = p.watchFds;
            timeout = p.watchTimeoutMs;
        }
        fds.push_back(pollfd{p.watcherWake[0], POLLIN, 0});
        const int n = poll(fds.data(), fds.size(), timeout);
        if (fds.back().revents & POLLIN)
            drainFd(p.watcherWake[0]);
        bool hostReady = n == 0; /* a slirp timer is due */
        for (size_t i = 0; i + 1 < fds.size(); i++)
            hostReady = hostReady || fds[i].revents != 0;
        Lock lock(chipLock());
        std::lock_guard<std::mutex> w(p.watchMutex);
        if (hostReady && p.watchArmed && p.watchGeneration == seen) {
            p.watchArmed = false;
            p.agent.kick();
        } else if (p.watchArmed && p.watchGeneration == seen) {
            seen--; /* woken for nothing: poll the same set again */
        }
    }
}

void startThreads()
{
    Path &p = path();
    if (p.pump != nullptr)
        return;
    HostAllocScope host;
    for (int *pipeFds : {p.pumpWake, p.watcherWake}) {
        if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0)
            abort();
    }
    p.pump = new std::thread(pumpMain);
    p.pump->detach();
    p.watcher = new std::thread(watcherMain);
    p.watcher->detach();
}

} // namespace

void install()
{
    HostAllocScope host;
    Lock lock(chipLock());
    Path &p = path();
    startThreads();
    for (auto &[key, ctx] : p.contexts)
        destroy(ctx.get());
    p.contexts.clear();
    p.uplink.clear();
    p.awaitingSinceNs = 0;
    p.stats = Stats();
    p.tap = nullptr;
    setChannelHandler(SMD_CH_PS, onUplink);
}

void contextDown(unsigned sim, uint8_t cid)
{
    HostAllocScope host;
    Lock lock(chipLock());
    Path &p = path();
    auto it = p.contexts.find(sim << 4 | cid);
    if (it == p.contexts.end())
        return;
    destroy(it->second.get());
    p.contexts.erase(it);
}

void bridgeToTun(unsigned sim, uint8_t cid, int tunFd)
{
    HostAllocScope host;
    Lock lock(chipLock());
    Path &p = path();
    const unsigned key = sim << 4 | cid;
    if (tunFd < 0) {
        p.tuns.erase(key);
        p.tunAwaitingSinceNs = 0;
        return;
    }
    /* The pump reads the device dry each round. */
    fcntl(tunFd, F_SETFL, fcntl(tunFd, F_GETFL) | O_NONBLOCK);
    p.tuns[key] = tunFd;
    auto it = p.contexts.find(key);
    if (it != p.contexts.end()) {
        destroy(it->second.get());
        p.contexts.erase(it);
    }
}

uint16_t forwardToGuest(unsigned sim, uint8_t cid, uint32_t guestAddr, uint16_t guestPort)
{
    HostAllocScope host;
    Lock lock(chipLock());
    Path &p = path();
    if (p.tuns.count(sim << 4 | cid) != 0)
        return 0;
    const uint16_t port = openForward(contextFor(sim, cid), guestAddr, guestPort);
    /* A round of the pump takes the new listening socket into the set it
     * and the watcher poll. */
    if (port != 0) {
        p.agent.kick();
        if (p.pumpWake[1] >= 0)
            wakeFd(p.pumpWake[1]);
    }
    return port;
}

int addHostPeer(const HostPeerOwes &owes)
{
    HostAllocScope host;
    Lock lock(chipLock());
    Path &p = path();
    const int id = p.nextPeer++;
    p.peers[id] = owes;
    return id;
}

void removeHostPeer(int id)
{
    HostAllocScope host;
    Lock lock(chipLock());
    path().peers.erase(id);
}

void setUplinkTap(const UplinkTap &tap)
{
    HostAllocScope host;
    Lock lock(chipLock());
    path().tap = tap;
}

bool sendDownlink(unsigned sim, uint8_t cid, const std::vector<std::vector<uint8_t>> &packets)
{
    HostAllocScope host;
    return writeDownlinkChain(sim, cid, packets);
}

Stats stats()
{
    Lock lock(chipLock());
    return path().stats;
}

} // namespace sim::modem::packet
