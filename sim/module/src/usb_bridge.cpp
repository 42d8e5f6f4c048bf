/* The usbredir bridge of the module's USB port (see usb_bridge.h). */
#include "usb_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "sim_chip.h"
#include "sim_usb.h"

namespace sim::module::usbredir {

namespace {

constexpr uint8_t kAddress = 1;                  /* the address the bridge gives the device */
constexpr auto kControlTimeout = std::chrono::seconds(2);
constexpr auto kEnumerationRetry = std::chrono::seconds(1); /* after a failed enumeration */
constexpr int kPollMs = 1;                       /* how often pending IN and OUT transfers are looked at */
constexpr size_t kMaxTransfer = 64 * 1024;       /* larger requests are refused */
constexpr size_t kMaxPending = 256;              /* requests a peer may have waiting; more are refused */
constexpr size_t kMaxIsoOut = 64 * 1024;         /* isochronous OUT data the device has not taken; more is dropped */
constexpr uint8_t kReqGetDescriptor = 6, kReqSetAddress = 5, kReqSetConfiguration = 9;
constexpr uint8_t kReqSetInterface = 11;
constexpr uint8_t kDtDevice = 1, kDtConfig = 2, kDtInterface = 4, kDtEndpoint = 5;

struct Endpoint {
    uint8_t type = usb_redir_type_invalid;
    uint8_t interval = 0;
    uint8_t interface = 0;
    uint16_t maxPacket = 0;
};

/* One request of the peer waiting for the device. */
struct Pending {
    uint64_t id;
    uint8_t ep;          /* with the direction bit */
    bool interrupt;
    size_t length;       /* IN: what the peer asked for; OUT: what it sent */
    std::string data;    /* OUT data not yet handed to the device */
    bool handedOver = false;
};

struct Peer {
    int fd = -1;
    usbredirparser *parser = nullptr;
    bool helloSeen = false;
    bool announced = false;
    bool failed = false;
    std::chrono::steady_clock::time_point nextEnumeration{}; /* no new try before */
    uint8_t configuration = 0;
    std::string device;               /* device descriptor */
    std::string config;               /* the whole configuration descriptor */
    std::array<uint8_t, 32> alt{};    /* current alternate setting by interface number */
    std::deque<Pending> pending;
    /* IN transfers taken from the device, not yet delivered: one entry per
     * transfer the device programmed (a zero-length packet as an empty one),
     * so that a short packet ends the host's transfer as it does on a bus. */
    std::array<std::deque<std::string>, 16> inChunks;
    std::array<bool, 16> interruptReceiving{};
    /* Isochronous streams the peer started, by usbredir endpoint index. */
    std::array<bool, 32> isoStreaming{};
};

struct Server {
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::string path;
    std::atomic<bool> running{true};
    std::thread thread;
};
Server *gServer;

uint16_t le16(const std::string &s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }

std::mutex gStallMutex;
std::function<bool(const std::string &)> gStall;

bool stalledForTest(const std::string &setup)
{
    std::lock_guard<std::mutex> lock(gStallMutex);
    return gStall && gStall(setup);
}

/* ---- the host's side of the controller model ---- */

bool control(const std::string &setup, const std::string &out, sim::usb::ControlResult *result)
{
    if (stalledForTest(setup)) {
        *result = sim::usb::ControlResult{true, true, std::string()};
        return true;
    }
    sim::usb::startControl(setup, out);
    auto deadline = std::chrono::steady_clock::now() + kControlTimeout;
    for (;;) {
        *result = sim::usb::controlResult();
        if (result->done)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool controlOk(const std::string &setup, sim::usb::ControlResult *result)
{
    return control(setup, std::string(), result) && !result->stalled;
}

std::string getDescriptor(uint8_t type, uint16_t length)
{
    sim::usb::ControlResult r;
    if (!controlOk(sim::usb::setupPacket(0x80, kReqGetDescriptor, uint16_t(type << 8), 0, length), &r))
        return std::string();
    return r.data;
}

/* Reset, address and descriptors, as a host enumerates before it hands the
 * device to a driver. On failure the peer keeps no descriptor: nothing may
 * describe a device that did not answer. */
bool readDescriptors(Peer &peer)
{
    sim::usb::busReset(sim::usb::Speed::High);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim::usb::ControlResult r;
    if (!controlOk(sim::usb::setupPacket(0x00, kReqSetAddress, kAddress, 0, 0), &r))
        return false;
    peer.device = getDescriptor(kDtDevice, 18);
    std::string head = getDescriptor(kDtConfig, 9);
    if (peer.device.size() != 18 || head.size() != 9)
        return false;
    peer.config = getDescriptor(kDtConfig, le16(head, 2));
    peer.configuration = 0;
    peer.alt.fill(0);
    return peer.config.size() >= 9;
}

bool enumerate(Peer &peer)
{
    if (readDescriptors(peer))
        return true;
    peer.device.clear();
    peer.config.clear();
    peer.configuration = 0;
    peer.alt.fill(0);
    peer.nextEnumeration = std::chrono::steady_clock::now() + kEnumerationRetry;
    return false;
}

bool described(const Peer &peer) { return peer.device.size() == 18 && peer.config.size() >= 9; }

/* Calls `visit(interface descriptor, endpoint descriptor or empty)` for the
 * current alternate setting of every interface; a descriptor that runs past
 * the configuration ends the walk. */
template <typename Visit> void walkCurrentSettings(const Peer &peer, Visit visit)
{
    const std::string &c = peer.config;
    bool current = false;
    std::string intf;
    for (size_t i = 0; i + 2 <= c.size();) {
        size_t len = uint8_t(c[i]);
        if (len < 2 || i + len > c.size())
            return;
        uint8_t type = uint8_t(c[i + 1]);
        if (type == kDtInterface && len >= 9) {
            uint8_t number = uint8_t(c[i + 2]), alt = uint8_t(c[i + 3]);
            current = number < peer.alt.size() && peer.alt[number] == alt;
            intf = c.substr(i, len);
            if (current)
                visit(intf, std::string());
        } else if (type == kDtEndpoint && len >= 7 && current) {
            visit(intf, c.substr(i, len));
        }
        i += len;
    }
}

/* usbredir numbers endpoints 0..15 OUT, 16..31 IN. */
unsigned epIndex(uint8_t ep) { return ((ep & 0x80) >> 3) | (ep & 0x0f); }

void sendInterfacesAndEndpoints(Peer &peer)
{
    if (!described(peer))
        return;
    usb_redir_interface_info_header info{};
    usb_redir_ep_info_header eps{};
    std::array<Endpoint, 32> table{};
    table[0].type = table[16].type = usb_redir_type_control;
    table[0].maxPacket = table[16].maxPacket = uint8_t(peer.device[7]);
    walkCurrentSettings(peer, [&](const std::string &intf, const std::string &ep) {
        if (ep.empty()) {
            if (info.interface_count < 32) {
                unsigned n = info.interface_count++;
                info.interface[n] = uint8_t(intf[2]);
                info.interface_class[n] = uint8_t(intf[5]);
                info.interface_subclass[n] = uint8_t(intf[6]);
                info.interface_protocol[n] = uint8_t(intf[7]);
            }
            return;
        }
        Endpoint &e = table[epIndex(uint8_t(ep[2]))];
        e.type = uint8_t(ep[3]) & 3;
        e.interval = uint8_t(ep[6]);
        e.interface = uint8_t(intf[2]);
        e.maxPacket = le16(ep, 4) & 0x7ff;
    });
    for (unsigned i = 0; i < 32; i++) {
        eps.type[i] = table[i].type;
        eps.interval[i] = table[i].interval;
        eps.interface[i] = table[i].interface;
        eps.max_packet_size[i] = table[i].maxPacket;
    }
    usbredirparser_send_ep_info(peer.parser, &eps);
    usbredirparser_send_interface_info(peer.parser, &info);
}

/* The endpoint's packet size in the current settings (64 when unknown). */
size_t endpointMaxPacket(const Peer &peer, uint8_t ep)
{
    size_t mps = 64;
    walkCurrentSettings(peer, [&](const std::string &, const std::string &d) {
        if (!d.empty() && uint8_t(d[2]) == ep && (le16(d, 4) & 0x7ff) != 0)
            mps = le16(d, 4) & 0x7ff;
    });
    return mps;
}

/* The endpoint's type in the current settings, or invalid. */
uint8_t endpointType(const Peer &peer, uint8_t ep)
{
    uint8_t type = usb_redir_type_invalid;
    walkCurrentSettings(peer, [&](const std::string &, const std::string &d) {
        if (!d.empty() && uint8_t(d[2]) == ep)
            type = uint8_t(d[3]) & 3;
    });
    return type;
}

/* The endpoint is isochronous in some alternate setting of the
 * configuration. */
bool isoEndpoint(const Peer &peer, uint8_t ep)
{
    const std::string &c = peer.config;
    for (size_t i = 0; i + 2 <= c.size();) {
        size_t len = uint8_t(c[i]);
        if (len < 2 || i + len > c.size())
            break;
        if (uint8_t(c[i + 1]) == kDtEndpoint && len >= 7 && uint8_t(c[i + 2]) == ep && (uint8_t(c[i + 3]) & 3) == 1)
            return true;
        i += len;
    }
    return false;
}

void announce(Peer &peer)
{
    if (!enumerate(peer)) {
        fprintf(stderr, "virtual module: usb: the device did not enumerate\n");
        return;
    }
    for (unsigned ep = 1; ep < 16; ep++)
        sim::usb::setInPaused(ep, true);
    sendInterfacesAndEndpoints(peer);
    usb_redir_device_connect_header connect{};
    connect.speed = usb_redir_speed_high;
    connect.device_class = uint8_t(peer.device[4]);
    connect.device_subclass = uint8_t(peer.device[5]);
    connect.device_protocol = uint8_t(peer.device[6]);
    connect.vendor_id = le16(peer.device, 8);
    connect.product_id = le16(peer.device, 10);
    connect.device_version_bcd = le16(peer.device, 12);
    usbredirparser_send_device_connect(peer.parser, &connect);
    peer.announced = true;
}

/* ---- the peer's messages ---- */

Peer &peerOf(void *priv) { return *static_cast<Peer *>(priv); }

int readFn(void *priv, uint8_t *data, int count)
{
    ssize_t n = recv(peerOf(priv).fd, data, size_t(count), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n <= 0) {
        peerOf(priv).failed = true;
        return -1;
    }
    return int(n);
}

int writeFn(void *priv, uint8_t *data, int count)
{
    ssize_t n = send(peerOf(priv).fd, data, size_t(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (n < 0) {
        peerOf(priv).failed = true;
        return -1;
    }
    return int(n);
}

void logFn(void *, int level, const char *msg)
{
    if (level <= usbredirparser_error)
        fprintf(stderr, "virtual module: usb: %s\n", msg);
}

void helloFn(void *priv, usb_redir_hello_header *) { peerOf(priv).helloSeen = true; }

/* A device that does not enumerate again after the peer's reset is gone
 * for the peer, as when a real one drops off the bus: it sees a disconnect,
 * and a new connect once the device answers again. */
void resetFn(void *priv)
{
    Peer &peer = peerOf(priv);
    peer.pending.clear();
    peer.isoStreaming.fill(false);
    if (enumerate(peer)) {
        sendInterfacesAndEndpoints(peer);
        return;
    }
    fprintf(stderr, "virtual module: usb: the device did not enumerate after a reset\n");
    if (peer.announced)
        usbredirparser_send_device_disconnect(peer.parser);
    peer.announced = false;
}

void setConfigurationFn(void *priv, uint64_t id, usb_redir_set_configuration_header *h)
{
    Peer &peer = peerOf(priv);
    sim::usb::ControlResult r;
    usb_redir_configuration_status_header status{};
    status.status = usb_redir_stall;
    if (control(sim::usb::setupPacket(0x00, kReqSetConfiguration, h->configuration, 0, 0), std::string(), &r)) {
        if (!r.stalled) {
            peer.configuration = h->configuration;
            peer.alt.fill(0);
            status.status = usb_redir_success;
        }
    } else {
        status.status = usb_redir_timeout;
    }
    status.configuration = peer.configuration;
    sendInterfacesAndEndpoints(peer);
    usbredirparser_send_configuration_status(peer.parser, id, &status);
}

void getConfigurationFn(void *priv, uint64_t id)
{
    usb_redir_configuration_status_header status{};
    status.status = usb_redir_success;
    status.configuration = peerOf(priv).configuration;
    usbredirparser_send_configuration_status(peerOf(priv).parser, id, &status);
}

void setAltSettingFn(void *priv, uint64_t id, usb_redir_set_alt_setting_header *h)
{
    Peer &peer = peerOf(priv);
    usb_redir_alt_setting_status_header status{};
    status.interface = h->interface;
    status.status = usb_redir_inval;
    sim::usb::ControlResult r;
    if (h->interface < peer.alt.size()) {
        if (!control(sim::usb::setupPacket(0x01, kReqSetInterface, h->alt, h->interface, 0), std::string(), &r))
            status.status = usb_redir_timeout;
        else if (r.stalled)
            status.status = usb_redir_stall;
        else {
            status.status = usb_redir_success;
            peer.alt[h->interface] = h->alt;
        }
    }
    status.alt = h->interface < peer.alt.size() ? peer.alt[h->interface] : 0;
    if (status.status == usb_redir_success)
        sendInterfacesAndEndpoints(peer);
    usbredirparser_send_alt_setting_status(peer.parser, id, &status);
}

void getAltSettingFn(void *priv, uint64_t id, usb_redir_get_alt_setting_header *h)
{
    Peer &peer = peerOf(priv);
    usb_redir_alt_setting_status_header status{};
    status.interface = h->interface;
    status.status = h->interface < peer.alt.size() ? usb_redir_success : usb_redir_inval;
    status.alt = h->interface < peer.alt.size() ? peer.alt[h->interface] : 0;
    usbredirparser_send_alt_setting_status(peer.parser, id, &status);
}

void controlPacketFn(void *priv, uint64_t id, usb_redir_control_packet_header *h, uint8_t *data, int dataLen)
{
    Peer &peer = peerOf(priv);
    usb_redir_control_packet_header reply = *h;
    bool in = (h->endpoint & 0x80) != 0;
    std::string out(reinterpret_cast<const char *>(data), size_t(dataLen > 0 ? dataLen : 0));
    usbredirparser_free_packet_data(peer.parser, data);
    std::string answer;
    if ((h->endpoint & 0x7f) != 0 || (in ? !out.empty() : out.size() != h->length)) {
        reply.status = usb_redir_inval;
        reply.length = 0;
    } else if (h->requesttype == 0x00 && h->request == kReqSetAddress) {
        /* The usbredir host has addressed the device on its side; this side
         * keeps the address it gave at the announcement. */
        reply.status = usb_redir_success;
    } else {
        sim::usb::ControlResult r;
        std::string setup = sim::usb::setupPacket(h->requesttype, h->request, h->value, h->index, h->length);
        if (!control(setup, out, &r)) {
            reply.status = usb_redir_timeout;
            reply.length = 0;
        } else if (r.stalled) {
            reply.status = usb_redir_stall;
            reply.length = 0;
        } else {
            reply.status = usb_redir_success;
            if (in) {
                answer = r.data.substr(0, h->length);
                reply.length = uint16_t(answer.size());
            }
            if (h->requesttype == 0x00 && h->request == kReqSetConfiguration) {
                peer.configuration = uint8_t(h->value);
                peer.alt.fill(0);
                sendInterfacesAndEndpoints(peer);
            } else if (h->requesttype == 0x01 && h->request == kReqSetInterface && h->index < peer.alt.size()) {
                peer.alt[h->index] = uint8_t(h->value);
                sendInterfacesAndEndpoints(peer);
            }
        }
    }
    usbredirparser_send_control_packet(peer.parser, id, &reply,
                                       reinterpret_cast<uint8_t *>(answer.empty() ? nullptr : answer.data()),
                                       int(answer.size()));
}

void sendDataReply(Peer &peer, const Pending &p, uint8_t status, const std::string &data)
{
    uint8_t *bytes = reinterpret_cast<uint8_t *>(const_cast<char *>(data.empty() ? nullptr : data.data()));
    if (p.interrupt) {
        usb_redir_interrupt_packet_header h{};
        h.endpoint = p.ep;
        h.status = status;
        h.length = uint16_t((p.ep & 0x80) != 0 ? data.size() : p.length);
        usbredirparser_send_interrupt_packet(peer.parser, p.id, &h, bytes, int(data.size()));
        return;
    }
    usb_redir_bulk_packet_header h{};
    h.endpoint = p.ep;
    h.status = status;
    size_t length = (p.ep & 0x80) != 0 ? data.size() : p.length;
    h.length = uint16_t(length);
    h.length_high = uint16_t(length >> 16);
    usbredirparser_send_bulk_packet(peer.parser, p.id, &h, bytes, int(data.size()));
}

void dataPacket(Peer &peer, uint64_t id, uint8_t ep, size_t length, uint8_t *data, int dataLen, bool interrupt)
{
    Pending p{id, ep, interrupt, length, std::string(), false};
    bool in = (ep & 0x80) != 0;
    uint8_t wanted = interrupt ? usb_redir_type_interrupt : usb_redir_type_bulk;
    bool valid = (ep & 0x0f) != 0 && (ep & 0x70) == 0 && endpointType(peer, ep) == wanted && length <= kMaxTransfer &&
                 (in ? dataLen == 0 : size_t(dataLen) == length) && peer.configuration != 0 &&
                 peer.pending.size() < kMaxPending;
    if (!in && valid)
        p.data.assign(reinterpret_cast<const char *>(data), size_t(dataLen));
    usbredirparser_free_packet_data(peer.parser, data);
    if (!valid) {
        sendDataReply(peer, p, usb_redir_inval, std::string());
        return;
    }
    peer.pending.push_back(std::move(p));
}

void bulkPacketFn(void *priv, uint64_t id, usb_redir_bulk_packet_header *h, uint8_t *data, int dataLen)
{
    size_t length = size_t(h->length) | size_t(h->length_high) << 16;
    dataPacket(peerOf(priv), id, h->endpoint, length, data, dataLen, false);
}

void interruptPacketFn(void *priv, uint64_t id, usb_redir_interrupt_packet_header *h, uint8_t *data, int dataLen)
{
    dataPacket(peerOf(priv), id, h->endpoint, h->length, data, dataLen, true);
}

void startInterruptReceivingFn(void *priv, uint64_t id, usb_redir_start_interrupt_receiving_header *h)
{
    Peer &peer = peerOf(priv);
    usb_redir_interrupt_receiving_status_header status{};
    status.endpoint = h->endpoint;
    bool valid = (h->endpoint & 0x80) != 0 && endpointType(peer, h->endpoint) == usb_redir_type_interrupt;
    status.status = valid ? usb_redir_success : usb_redir_inval;
    if (valid)
        peer.interruptReceiving[h->endpoint & 0x0f] = true;
    usbredirparser_send_interrupt_receiving_status(peer.parser, id, &status);
}

void stopInterruptReceivingFn(void *priv, uint64_t id, usb_redir_stop_interrupt_receiving_header *h)
{
    Peer &peer = peerOf(priv);
    peer.interruptReceiving[h->endpoint & 0x0f] = false;
    usb_redir_interrupt_receiving_status_header status{};
    status.endpoint = h->endpoint;
    status.status = usb_redir_success;
    usbredirparser_send_interrupt_receiving_status(peer.parser, id, &status);
}

/* Isochronous streams: OUT packets go to the device as they come (a
 * device that does not take them loses what exceeds kMaxIsoOut, as a bus
 * loses late isochronous data); IN transfers the device completes go to
 * the peer as packets as they come. */
void startIsoStreamFn(void *priv, uint64_t id, usb_redir_start_iso_stream_header *h)
{
    Peer &peer = peerOf(priv);
    usb_redir_iso_stream_status_header status{};
    status.endpoint = h->endpoint;
    bool valid = (h->endpoint & 0x0f) != 0 && endpointType(peer, h->endpoint) == usb_redir_type_iso;
    status.status = valid ? usb_redir_success : usb_redir_inval;
    if (valid)
        peer.isoStreaming[epIndex(h->endpoint)] = true;
    usbredirparser_send_iso_stream_status(peer.parser, id, &status);
}

void stopIsoStreamFn(void *priv, uint64_t id, usb_redir_stop_iso_stream_header *h)
{
    Peer &peer = peerOf(priv);
    peer.isoStreaming[epIndex(h->endpoint)] = false;
    usb_redir_iso_stream_status_header status{};
    status.endpoint = h->endpoint;
    status.status = usb_redir_success;
    usbredirparser_send_iso_stream_status(peer.parser, id, &status);
}

void isoPacketFn(void *priv, uint64_t, usb_redir_iso_packet_header *h, uint8_t *data, int dataLen)
{
    Peer &peer = peerOf(priv);
    unsigned ep = h->endpoint & 0x0f;
    if ((h->endpoint & 0x80) == 0 && ep != 0 && peer.isoStreaming[epIndex(h->endpoint)] && dataLen > 0 &&
        sim::usb::hostOutPending(ep) + size_t(dataLen) <= kMaxIsoOut)
        sim::usb::hostOut(ep, std::string(reinterpret_cast<const char *>(data), size_t(dataLen)));
    usbredirparser_free_packet_data(peer.parser, data);
}

void cancelFn(void *priv, uint64_t id)
{
    Peer &peer = peerOf(priv);
    for (auto it = peer.pending.begin(); it != peer.pending.end(); ++it) {
        if (it->id != id)
            continue;
        /* OUT data already handed over is the device's: the transfer
         * completes when it is taken. */
        if (it->handedOver)
            return;
        Pending p = *it;
        peer.pending.erase(it);
        sendDataReply(peer, p, usb_redir_cancelled, std::string());
        return;
    }
}

/* ---- moving data ---- */

/* One host IN transfer of at most `length` bytes from the device's
 * transfers: it ends with a short (or zero-length) packet or when full.
 * False, and nothing taken, while the device has not finished it yet. */
bool takeInTransfer(std::deque<std::string> &chunks, size_t length, size_t mps, std::string *out)
{
    size_t need = 0, i = 0;
    bool complete = false;
    for (; i < chunks.size() && !complete; i++) {
        size_t room = length - need;
        if (chunks[i].size() >= room) {
            need = length;
            complete = true;
            break;
        }
        need += chunks[i].size();
        complete = chunks[i].empty() || chunks[i].size() % mps != 0 || need == length;
    }
    if (!complete)
        return false;
    out->clear();
    while (out->size() < need && !chunks.empty()) {
        std::string &front = chunks.front();
        size_t take = std::min(front.size(), need - out->size());
        out->append(front, 0, take);
        front.erase(0, take);
        if (front.empty())
            chunks.pop_front();
    }
    /* A zero-length packet that ended the transfer is consumed with it. */
    if (need == 0 || (out->size() % mps == 0 && !chunks.empty() && chunks.front().empty() && need < length))
        if (!chunks.empty() && chunks.front().empty())
            chunks.pop_front();
    return true;
}

/* IN endpoints are read only while the peer waits on them. */
void serviceIn(Peer &peer)
{
    std::array<bool, 16> wanted{};
    for (const Pending &p : peer.pending)
        if ((p.ep & 0x80) != 0)
            wanted[p.ep & 0x0f] = true;
    for (unsigned ep = 1; ep < 16; ep++) {
        /* An isochronous IN endpoint is read whatever the peer does: what
         * no stream takes is lost, as on a bus, and never piles up in the
         * device; a stream's packets go as the device completes them (the
         * peer keeps its own buffer of isochronous packets). */
        if (isoEndpoint(peer, uint8_t(0x80 | ep))) {
            sim::usb::setInPaused(ep, false);
            bool streaming = peer.isoStreaming[16 + ep];
            for (const std::string &chunk : sim::usb::hostInChunks(ep)) {
                if (!streaming)
                    continue;
                usb_redir_iso_packet_header h{};
                h.endpoint = uint8_t(0x80 | ep);
                h.status = usb_redir_success;
                h.length = uint16_t(chunk.size());
                usbredirparser_send_iso_packet(peer.parser, 0, &h,
                                               reinterpret_cast<uint8_t *>(const_cast<char *>(chunk.data())),
                                               int(chunk.size()));
            }
            sim::usb::hostIn(ep);
            continue;
        }
        bool read = wanted[ep] || peer.interruptReceiving[ep];
        sim::usb::setInPaused(ep, !read);
        if (!read)
            continue;
        if (peer.interruptReceiving[ep]) {
            for (const std::string &chunk : sim::usb::hostInChunks(ep)) {
                usb_redir_interrupt_packet_header h{};
                h.endpoint = uint8_t(0x80 | ep);
                h.status = usb_redir_success;
                h.length = uint16_t(chunk.size());
                usbredirparser_send_interrupt_packet(
                    peer.parser, 0, &h, reinterpret_cast<uint8_t *>(const_cast<char *>(chunk.data())),
                    int(chunk.size()));
            }
            continue;
        }
        for (std::string &chunk : sim::usb::hostInChunks(ep))
            peer.inChunks[ep].push_back(std::move(chunk));
        sim::usb::hostIn(ep); /* the same bytes as one stream: not needed here */
    }
    for (auto it = peer.pending.begin(); it != peer.pending.end();) {
        unsigned ep = it->ep & 0x0f;
        std::string data;
        if ((it->ep & 0x80) == 0 || !takeInTransfer(peer.inChunks[ep], it->length,
                                                     endpointMaxPacket(peer, it->ep), &data)) {
            ++it;
            continue;
        }
        Pending p = *it;
        it = peer.pending.erase(it);
        sendDataReply(peer, p, usb_redir_success, data);
    }
}

/* One OUT transfer per endpoint with the device at a time, completed when
 * the device has taken all of it: the peer's next one waits, as on a bus
 * where the device NAKs. */
void serviceOut(Peer &peer)
{
    std::array<bool, 16> busy{};
    for (auto it = peer.pending.begin(); it != peer.pending.end();) {
        unsigned ep = it->ep & 0x0f;
        if ((it->ep & 0x80) != 0 || busy[ep]) {
            ++it;
            continue;
        }
        busy[ep] = true;
        if (!it->handedOver) {
            if (sim::usb::hostOutPending(ep) != 0) {
                ++it;
                continue;
            }
            sim::usb::hostOut(ep, it->data);
            it->handedOver = true;
        }
        if (sim::usb::hostOutPending(ep) != 0) {
            ++it;
            continue;
        }
        Pending p = *it;
        it = peer.pending.erase(it);
        sendDataReply(peer, p, usb_redir_success, std::string());
    }
}

usbredirparser *createParser(Peer &peer)
{
    usbredirparser *parser = usbredirparser_create();
    if (parser == nullptr)
        return nullptr;
    parser->priv = &peer;
    parser->log_func = logFn;
    parser->read_func = readFn;
    parser->write_func = writeFn;
    parser->hello_func = helloFn;
    parser->reset_func = resetFn;
    parser->set_configuration_func = setConfigurationFn;
    parser->get_configuration_func = getConfigurationFn;
    parser->set_alt_setting_func = setAltSettingFn;
    parser->get_alt_setting_func = getAltSettingFn;
    parser->start_interrupt_receiving_func = startInterruptReceivingFn;
    parser->stop_interrupt_receiving_func = stopInterruptReceivingFn;
    parser->start_iso_stream_func = startIsoStreamFn;
    parser->stop_iso_stream_func = stopIsoStreamFn;
    parser->iso_packet_func = isoPacketFn;
    parser->cancel_data_packet_func = cancelFn;
    parser->control_packet_func = controlPacketFn;
    parser->bulk_packet_func = bulkPacketFn;
    parser->interrupt_packet_func = interruptPacketFn;
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_init(parser, "virtual module", caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
    return parser;
}

void servePeer(Server &server, int fd)
{
    Peer peer;
    peer.fd = fd;
    peer.parser = createParser(peer);
    if (peer.parser == nullptr)
        return;
    /* A peer is a host at the other end of the cable: its port's VBUS is
     * what lets a module in charger detection start its controller. */
    sim::usb::plugHost();
    while (server.running && !peer.failed) {
        if (peer.helloSeen && !peer.announced && sim::usb::attached() &&
            std::chrono::steady_clock::now() >= peer.nextEnumeration)
            announce(peer);
        if (peer.announced && !sim::usb::attached()) {
            usbredirparser_send_device_disconnect(peer.parser);
            peer.announced = false;
            peer.pending.clear();
            peer.isoStreaming.fill(false);
        }
        if (peer.announced) {
            serviceOut(peer);
            serviceIn(peer);
        }
        if (usbredirparser_has_data_to_write(peer.parser) && usbredirparser_do_write(peer.parser) < 0)
            break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {server.wakePipe[0], POLLIN, 0}};
        if (usbredirparser_has_data_to_write(peer.parser))
            fds[0].events |= POLLOUT;
        if (poll(fds, 2, kPollMs) < 0 && errno != EINTR)
            break;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int r = usbredirparser_do_read(peer.parser);
            /* A malformed packet is skipped by the parser; a broken
             * connection ends the peer. */
            if (r == usbredirparser_read_io_error || peer.failed)
                break;
        }
    }
    usbredirparser_destroy(peer.parser);
    for (unsigned ep = 1; ep < 16; ep++)
        sim::usb::setInPaused(ep, false);
    sim::usb::unplugHost();
}

void serve(Server &server)
{
    sim::nameHostThread("usbredir");
    while (server.running) {
        pollfd fds[2] = {{server.listenFd, POLLIN, 0}, {server.wakePipe[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if ((fds[1].revents & POLLIN) != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int fd = accept4(server.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        servePeer(server, fd);
        close(fd);
    }
}

} // namespace

bool start(const std::string &path)
{
    sockaddr_un addr{};
    if (gServer != nullptr || path.size() >= sizeof(addr.sun_path))
        return false;
    auto *server = new Server;
    server->path = path;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    server->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server->listenFd < 0 || bind(server->listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(server->listenFd, 1) != 0 || pipe2(server->wakePipe, O_CLOEXEC) != 0) {
        if (server->listenFd >= 0)
            close(server->listenFd);
        delete server;
        return false;
    }
    server->thread = std::thread(serve, std::ref(*server));
    gServer = server;
    return true;
}

void setStallForTest(std::function<bool(const std::string &setup)> stall)
{
    std::lock_guard<std::mutex> lock(gStallMutex);
    gStall = std::move(stall);
}

void stop()
{
    Server *server = gServer;
    if (server == nullptr)
        return;
    server->running = false;
    if (write(server->wakePipe[1], "x", 1) < 0) {
        /* the thread still sees `running` at its next poll */
    }
    server->thread.join();
    close(server->listenFd);
    close(server->wakePipe[0]);
    close(server->wakePipe[1]);
    unlink(server->path.c_str());
    gServer = nullptr;
    delete server;
}

} // namespace sim::module::usbredir
