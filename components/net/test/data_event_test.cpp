/* The per-packet observer: every received TCP segment as it arrives, and
 * the connection's own events, "connected" once when it reaches
 * ESTABLISHED and "disconnect" when the peer's FIN comes in, each with the
 * tuple as the packets travel (peer to module). */
#include <mutex>

#include "lwip/sockets.h"
#include "net_data_event.h"
#include "net_test_util.h"

using namespace nettest;

namespace {

// A firmware run connects to a host echo server, exchanges five bytes and closes, while observe
// copies each report into gRecords. Once the run has ended, the test walks that list in arrival
// order and sorts the TCP records into connect events, disconnect events and plain segments, then
// checks their ports, counts and order. The mutex guards the list between the two sides.
struct Record {
    uint8_t protocol;
    uint16_t srcPort, dstPort;
    uint8_t flags;
    uint32_t length;
    int event;
};

std::mutex gMutex;
std::vector<Record> gRecords;

void observe(void *, void *record)
{
    const auto *t = static_cast<const tcp_data_t *>(record);
    {
        sim::HostAllocScope host;
        std::lock_guard<std::mutex> l(gMutex);
        // Protocol 0 is what a TCP report carries here; other records keep only protocol and
        // ports, and the test skips them.
        if (t->tuple.tuple.protocol == 0)
            gRecords.push_back({0, t->tuple.tuple.src_port, t->tuple.tuple.dst_port, t->tcp_flags,
                                t->tcp_payload_length, int(t->tcp_event)});
        else
            gRecords.push_back({t->tuple.tuple.protocol, t->tuple.tuple.src_port, t->tuple.tuple.dst_port, 0, 0, 0});
    }
    // Released after the inner block, so outside the host allocation scope that covers the growth
    // of gRecords.
    free(record); /* the observer owns it */
}

} // namespace

class NetDataEvents : public NetFixture {};

TEST_F(NetDataEvents, TcpConnectionReportsConnectedAndDisconnect)
{
    sim::net::TcpEchoServer server;
    gRecords.clear();
    uint16_t local = 0;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(bringUp());
        lwip_data_event_register(observe, nullptr);
        const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = {};
        to.sin_len = sizeof to;
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(server.port());
        memcpy(&to.sin_addr, sim::modem::packet::kHostAddress, 4);
        ASSERT_EQ(lwip_connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
        sockaddr_in me = {};
        socklen_t len = sizeof me;
        lwip_getsockname(s, reinterpret_cast<sockaddr *>(&me), &len);
        // Known only once connected; in host order, to compare with each record's destination
        // port.
        local = lwip_ntohs(me.sin_port);
        char buf[8];
        ASSERT_EQ(lwip_send(s, "hello", 5, 0), 5);
        ASSERT_EQ(lwip_recv(s, buf, sizeof buf, 0), 5);
        lwip_shutdown(s, SHUT_WR); /* the echo server closes its side then */
        ASSERT_EQ(lwip_recv(s, buf, sizeof buf, 0), 0);
        lwip_close(s);
        // Leaves time for the closing segments to be reported before the observer is removed.
        osiThreadSleep(200);
        lwip_data_event_register(nullptr, nullptr);
    });
    ASSERT_TRUE(r.finished);
    std::lock_guard<std::mutex> l(gMutex);
    int connected = 0, disconnect = 0, segments = 0, withData = 0;
    // With no segment seen, SIZE_MAX stays and the order check below fails. Normally the SYN-ACK
    // is at a lower index than the connect event, for example 0 < 1.
    size_t connectedAt = 0, firstSegment = SIZE_MAX;
    for (size_t i = 0; i < gRecords.size(); i++) {
        const Record &rec = gRecords[i];
        if (rec.protocol != 0)
            continue;
        SCOPED_TRACE(i);
        EXPECT_EQ(rec.srcPort, server.port());
        EXPECT_EQ(rec.dstPort, local);
        if (rec.event == TCP_CONNECT) {
            connected++;
            connectedAt = i;
            EXPECT_EQ(rec.flags, 0);
            EXPECT_EQ(rec.length, 0u);
        } else if (rec.event == TCP_DISCONNECT) {
            disconnect++;
        } else {
            segments++;
            firstSegment = std::min(firstSegment, i);
            // Counts only segments of exactly five bytes, the length of "hello"; an echo split
            // into 2 and 3 would add nothing.
            withData += rec.length == 5;
        }
    }
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(disconnect, 1);
    EXPECT_EQ(withData, 1) << "the echo's segment";
    EXPECT_LT(firstSegment, connectedAt) << "the SYN-ACK is seen before the connection it makes";
    EXPECT_GE(segments, 3); /* SYN-ACK, the echo, the FIN */
}
