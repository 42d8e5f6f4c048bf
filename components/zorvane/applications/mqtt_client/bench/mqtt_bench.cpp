// Benchmark (label bench, outside the default run): the MQTT engine on the
// packet-data test module publishing at QoS 1 to Debian's mosquitto on the
// host's loopback, each publication sent once the previous PUBACK came:
//  - publications per second of host time (the module's clock is paced by
//    the host's while it waits for the broker), the next one queued by the
//    event callback of the previous one's PUBACK;
//  - host instructions (user space, the whole program) per publication, from
//    the difference of a run of kShort and one of kLong publications (where
//    the host counts instructions; the host CPU time per publication, from
//    the same difference, is printed everywhere);
//  - the default heap one connected client holds (its record, buffers, the
//    socket and the stack's connection), read before the client is made and
//    while it is connected.
// Nothing here is a pass mark: the figures are printed.
#include <gtest/gtest.h>

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "mqtt_peers.h"
#include "sim_test_peers.h"
#include "zv_mqtt_client.h"
#include "zv_socket.h"
#include "zv_ssl.h"

namespace {

using namespace gprstest;

const char *kHost = "10.0.2.2"; /* the host's 127.0.0.1 */
constexpr int kShort = 300;
constexpr int kLong = 1300;

int gDone = 0;
int gOpened = 0, gConnacks = 0;
int gToSend = 0;
int gFailed = 0;
const char kPayload[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

/* Queues publication n (identifiers 1..60000 over and over). */
void publishNext(uint16_t client, int n)
{
    if (zv_mqtt_client_publish(client, uint16_t(n % 60000 + 1), 1, 0, "bench/q1", kPayload, 64) != 0)
        gFailed++;
}

void onEvent(uint16_t client, int event, int result, void *param)
{
    if (event == ZV_MQTT_EVT_OPENED && result == 0)
        gOpened++;
    if (event == ZV_MQTT_EVT_CONNACK && result == 0 && *static_cast<uint8_t *>(param) == 0)
        gConnacks++;
    if (event == ZV_MQTT_EVT_PUBLISH_DONE && result == 0 && ++gDone < gToSend)
        publishNext(client, gDone);
    if (event == ZV_MQTT_EVT_SUBACK && param != nullptr && result == 0) {
        auto *rec = static_cast<zv_mqtt_suback_event_t *>(param);
        free(rec->qoss);
        free(rec);
    }
}

/* User-space instructions of this process and the threads it starts. */
class InstructionCounter {
public:
    InstructionCounter()
    {
        perf_event_attr a = {};
        a.type = PERF_TYPE_HARDWARE;
        a.size = sizeof a;
        a.config = PERF_COUNT_HW_INSTRUCTIONS;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        a.inherit = 1;
        fd_ = int(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    }
    ~InstructionCounter()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    /* -1 where the host does not count instructions. */
    long long read() const
    {
        long long v = -1;
        if (fd_ < 0 || ::read(fd_, &v, sizeof v) != sizeof v)
            return -1;
        return v;
    }

private:
    int fd_ = -1;
};

struct Figures {
    bool ok = false;
    double seconds = 0;
    long long instructions = -1;
    double cpuSeconds = 0;
    long heapHeld = 0;
};

/* Host CPU time (user and system) of the whole program so far. */
double cpuSeconds()
{
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

size_t heapInUse()
{
    osiMemPoolStat_t st = {};
    return osiMemPoolStat(gOsiDefaultHeap, &st) ? st.size - st.avail_size : 0;
}

class MqttBench : public GprsFixture {
protected:
    Figures publishRun(const mqtttest::Broker &broker, int count)
    {
        Figures out;
        gDone = gOpened = gConnacks = gFailed = 0;
        gToSend = count;
        InstructionCounter counter;
        const double cpuBefore = cpuSeconds();
        sim::RunOptions paced;
        paced.clock = sim::ClockMode::Paced;
        const sim::RunResult r = run([&] {
            zv_socket_engine_start();
            zorv_ssl_ctx_int();
            zv_mqtt_client_start();
            zv_datacall_pdp_active(0, 1, nullptr, nullptr);
            if (!waitFor([] { return zorv_get_datacall_status(0, 1) == ZV_DATACALL_ACTIVED; }, 30000))
                return;
            osiThreadSleep(200);
            const size_t before = heapInUse();
            zv_mqtt_client_option_t o = {};
            o.pdp_cid = 1;
            o.version = 4;
            o.clean_session = 1;
            o.kalive_time = 60;
            o.delivery_time = 30;
            o.delivery_cnt = 1;
            o.rec_buf_size = 4096;
            const int client = zv_mqtt_client_new(&o, onEvent);
            if (client <= 0 || zv_mqtt_client_open(client, kHost, broker.port()) != 0 ||
                !waitFor([] { return gOpened == 1; }, 60000) ||
                zv_mqtt_client_connect(client, "bench", mqtttest::kUser, mqtttest::kPassword) != 0 ||
                !waitFor([] { return gConnacks == 1; }, 60000))
                return;
            osiThreadSleep(200);
            out.heapHeld = long(heapInUse()) - long(before);
            const auto start = std::chrono::steady_clock::now();
            publishNext(uint16_t(client), 0);
            if (!waitFor([count] { return gDone == count || gFailed != 0; }, 600000) || gFailed != 0)
                return;
            out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            zv_mqtt_client_disconnect(client);
            waitFor([] { return false; }, 200);
            out.ok = true;
        }, paced);
        out.instructions = counter.read();
        out.cpuSeconds = cpuSeconds() - cpuBefore;
        out.ok = out.ok && r.finished;
        return out;
    }
};

TEST_F(MqttBench, Qos1PublicationsToMosquitto)
{
    if (access(mqtttest::kMosquitto, X_OK) != 0)
        SIM_PEER_MISSING("mosquitto is not installed (tools/setup.sh installs mosquitto)");
    mqtttest::Broker broker;
    ASSERT_TRUE(broker.ready());
    const Figures a = publishRun(broker, kShort);
    ASSERT_TRUE(a.ok);
    TearDown();
    SetUp();
    const Figures b = publishRun(broker, kLong);
    ASSERT_TRUE(b.ok);
    printf("mqtt bench: %d QoS 1 publications of 64 bytes in %.2f s: %.0f per second\n", kLong, b.seconds,
           kLong / b.seconds);
    if (a.instructions >= 0 && b.instructions >= 0)
        printf("mqtt bench: %.0f host instructions per publication (runs of %d and %d)\n",
               double(b.instructions - a.instructions) / (kLong - kShort), kShort, kLong);
    else
        printf("mqtt bench: this host does not count instructions\n");
    printf("mqtt bench: %.1f us of host CPU per publication (runs of %d and %d)\n",
           (b.cpuSeconds - a.cpuSeconds) * 1e6 / (kLong - kShort), kShort, kLong);
    printf("mqtt bench: one connected client holds %ld bytes of the default heap\n", b.heapHeld);
}

} // namespace
