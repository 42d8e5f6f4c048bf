// The GNSS assistance download on the booted module (paced clock): an
// application switches assistance on with the service's URL and account and
// switches the receiver on; its start-up opens a data call and POSTs the
// request to Debian's nginx on the host (the module's internet is the host's
// loopback), keeps the answer behind its 128-byte header in "agps_1_0.txt"
// and copies it to the receiver model over UART3. A second power-on within
// two hours reuses the file without asking again; a service answering 404
// leaves report code 404, deletes the file and clears the stored validity.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "app_start.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_gnss.h"
#include "sim_module.h"
#include "sim_test_peers.h"
#include "zorv_gnss.h"
#include "zv_file.h"
#include "zv_gnss.h"

extern "C" {
void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}
/* The network services the start-up runs when they are linked. */
void zv_socket_engine_start(void);
void zorv_ssl_ctx_int(void);
void zv_http_service_start(void);
}

namespace {

void (*const kLinked[])(void) = {zv_socket_engine_start, zorv_ssl_ctx_int, zv_http_service_start};

constexpr char kVendor[] = "ABCDE12345";
constexpr char kKey[] = "dGVzdGtleXRlc3RrZXl0ZXN0"; /* 24 characters of Base64 */

/* ---- the application (firmware side) ---- */

std::atomic<bool> gQuit{false};
std::atomic<int> gPhase{0}, gPhaseDone{0};
constexpr int kPhases = 8;
std::string gUrl[kPhases + 1];
/* Minutes before now of the last good download, set before a power-on
 * (-1: as it stands). */
int gAgeMinutes[kPhases + 1] = {-1, -1, -1, -1, -1, 120, 121, -1, 5};
/* Data in the older form without header, stored before a power-on. */
std::string gCompatible[kPhases + 1];
struct Outcome {
    int configured = -1;
    int32_t report = -100;
    bool valid = false;
    std::string stored; /* "agps_1_0.txt" after the power-on */
};
Outcome gOutcome[kPhases + 1];

std::string readAppFile(const char *name)
{
    std::string out;
    ZFILE fd = zv_fopen(name, "rb");
    if (fd <= 0)
        return out;
    static char buf[512];
    for (int n; (n = zv_fread(buf, 1, sizeof buf, fd)) > 0;) {
        sim::HostAllocScope host;
        out.append(buf, size_t(n));
    }
    zv_fclose(fd);
    return out;
}

void appTask(void *)
{
    for (int phase = 1; phase <= kPhases; phase++) {
        while (gPhase < phase && !gQuit)
            osiThreadSleep(50);
        if (gQuit)
            break;
        Outcome &o = gOutcome[phase];
        if (gAgeMinutes[phase] >= 0) {
            zorv_gps_config_param.agps.local_last_time_min = osiLocalSecond() / 60 - gAgeMinutes[phase];
            zorv_gps_config_param.agps.agps_assist_data_valid = true;
        }
        if (!gCompatible[phase].empty()) {
            ZFILE fd = zv_fopen(ZORV_AGPS_COMPATIBLE_FILE_NAME, "wb+");
            zv_fwrite(gCompatible[phase].data(), 1, gCompatible[phase].size(), fd);
            zv_fclose(fd);
        }
        o.configured = zv_gnss_agps_param_cfg(1, gUrl[phase].c_str(), kVendor, "Zorvane", kKey);
        if (o.configured == 0)
            o.configured = zv_gnss_agps_cfg(AGPS_GNSS_ENABLE);
        zv_gnss_switch(GNSS_ENABLE);
        /* The start-up ends with gnss_first_open_success. */
        for (int i = 0; i < 2400 && !gnss_operation_param.gnss_first_open_success; i++)
            osiThreadSleep(50);
        /* The data leaves at the receiver's 9600 baud. */
        zv_uart_tx_wait_complete(ZV_UART_PORT_3, 8000);
        osiThreadSleep(300);
        o.report = zorv_gnss_report_code_get(ZV_GNSS_AGPS_REPORT_TYPE);
        o.valid = zorv_gps_config_param.agps.agps_assist_data_valid;
        const std::string stored = readAppFile(ZORV_AGPS_FILE_NAME);
        {
            sim::HostAllocScope host;
            o.stored = stored;
        }
        zv_gnss_switch(GNSS_DISABLE);
        gPhaseDone = phase;
    }
    osiThreadExit();
}

/* ---- the service: nginx on the host's loopback ---- */

uint16_t freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

bool accepting(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

/* nginx serving the assistance file to POST requests (a static file would
 * answer 405 to a POST: that status is turned into the file), logging each
 * request's method, path, status and headers. */
struct Service {
    std::string dir;
    uint16_t port = 0;
    pid_t pid = -1;
    bool start(const std::string &d, const std::string &data)
    {
        dir = d;
        std::filesystem::create_directories(dir + "/www/rxn-api/locationApi");
        std::ofstream(dir + "/www/rxn-api/locationApi/rtcm", std::ios::binary) << data;
        std::ofstream(dir + "/www/rxn-api/locationApi/empty", std::ios::binary);
        port = freePort();
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
             << "error_log " << dir << "/error.log;\n"
             << "events { worker_connections 16; }\n"
             << "http {\n log_format agps '$request $status|$http_authorization|$content_type|"
                "$http_accept|$content_length';\n"
             << " access_log " << dir << "/access.log agps;\n"
             << " client_body_temp_path " << dir << "/body; proxy_temp_path " << dir << "/proxy;\n"
             << " fastcgi_temp_path " << dir << "/fcgi; uwsgi_temp_path " << dir << "/uwsgi;\n"
             << " scgi_temp_path " << dir << "/scgi;\n"
             << " server {\n  listen 127.0.0.1:" << port << ";\n  root " << dir << "/www;\n"
             << "  location /rxn-api/ { default_type application/octet-stream; error_page 405 =200 $uri; }\n"
             << " }\n}\n";
        conf.close();
        pid = fork();
        if (pid == 0) {
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100 && !accepting(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return accepting(port);
    }
    std::string log() const
    {
        std::ifstream in(dir + "/access.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ~Service()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string makeRunDir(const char *name)
{
    std::string dir = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    return mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

bool waitPhase(int phase)
{
    for (int i = 0; i < 2400 && gPhaseDone < phase; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return gPhaseDone >= phase;
}

TEST(GnssAgps, TheAssistanceDataComesFromNginxIsReusedAndA404IsRetried)
{
    if (access("/usr/sbin/nginx", X_OK) != 0)
        SIM_PEER_MISSING("nginx is not installed (tools/setup.sh installs nginx-light)");
    ASSERT_NE(kLinked[0], nullptr);
    static std::string dir;
    dir = makeRunDir("gnss-agps");
    ASSERT_FALSE(dir.empty());
    std::string rtcm;
    for (int i = 0; i < 3000; i++)
        rtcm.push_back(char((i * 7 + 0xD3) & 0xFF));
    Service service;
    ASSERT_TRUE(service.start(dir + "/service", rtcm)) << dir;
    const std::string base = "http://10.0.2.2:" + std::to_string(service.port) + "/rxn-api/locationApi/";
    gUrl[1] = base + "rtcm";
    gUrl[2] = base + "rtcm";
    gUrl[3] = base + "missing";
    // A new download; then reused at 120 minutes, fetched again at 121.
    gUrl[4] = gUrl[5] = gUrl[6] = base + "rtcm";
    // An empty answer: the header alone is no data, and not retried.
    gUrl[7] = base + "empty";
    // Data in the older form is sent whole, from its first byte.
    gUrl[8] = base + "rtcm";
    gCompatible[8] = std::string(700, '\x5a');
    std::string problem, heard[kPhases + 1];
    std::thread host([&] {
        while (sim::gnss::status() == "attached=no" && !gQuit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int phase = 1; phase <= kPhases && problem.empty(); phase++) {
            gPhase = phase;
            if (!waitPhase(phase))
                problem = "power-on " + std::to_string(phase) + " did not end";
            heard[phase] = sim::gnss::status();
        }
        gQuit = true;
    });
    sim::module::ModuleOptions options;
    options.runDir = dir;
    options.clock = sim::ClockMode::Paced;
    options.console = false;
    options.servePorts = true;
    options.gnssReceiver = true;
    options.quit = &gQuit;
    options.afterStartup = [](unsigned boot) {
        if (boot == 0)
            osiThreadCreate("gnss_app", appTask, nullptr, 20, 8192, 0);
    };
    sim::module::ModuleResult result = sim::module::runModule(options);
    host.join();
    ASSERT_TRUE(result.started);
    ASSERT_TRUE(problem.empty()) << problem << "\n" << service.log();
    const std::string log = service.log();

    // The first power-on asked once and sent the data to the receiver.
    const Outcome &first = gOutcome[1];
    EXPECT_EQ(first.configured, 0);
    EXPECT_EQ(first.report, 0);
    EXPECT_TRUE(first.valid);
    ASSERT_EQ(first.stored.size(), 128 + rtcm.size()) << log;
    EXPECT_EQ(first.stored.substr(0, 13), std::string("ZorvAGPS:rtcm"));
    EXPECT_EQ(first.stored.find_first_not_of('\0', 13), 128u);
    EXPECT_TRUE(first.stored.compare(128, std::string::npos, rtcm) == 0);
    // The request: POST with the account line, the JSON type and the octet
    // stream accepted, and a body.
    const std::regex request("POST /rxn-api/locationApi/rtcm HTTP/1\\.1 200\\|RXN-BASIC cId=ABCDE12345,mId=Zorvane,"
                             "dId=[0-9]{1,4},pw=dGVzdGtleXRlc3RrZXl0ZXN0\\|application/json\\|"
                             "application/octet-stream\\|[1-9][0-9]*");
    EXPECT_TRUE(std::regex_search(log, request)) << log;
    // The receiver heard the data (and the start-up's sentences).
    const size_t at = heard[1].find("heard=");
    ASSERT_NE(at, std::string::npos) << heard[1];
    EXPECT_GE(strtoul(heard[1].c_str() + at + 6, nullptr, 10), rtcm.size()) << heard[1];
    // The second power-on reused the file: no new request (the fourth asked
    // again after the 404, the sixth at 121 minutes; the fifth at 120 and the
    // eighth with the older file did not).
    EXPECT_EQ(count(log, "/rtcm HTTP/1.1 200"), 3u) << log;
    EXPECT_EQ(gOutcome[2].report, 0);
    EXPECT_EQ(gOutcome[2].stored.size(), 128 + rtcm.size());
    // A 404: report 404 after ten attempts, no file, validity cleared.
    EXPECT_EQ(gOutcome[3].report, 404);
    EXPECT_EQ(count(log, "POST /rxn-api/locationApi/missing HTTP/1.1 404"), 10u) << log;
    EXPECT_TRUE(gOutcome[3].stored.empty());
    EXPECT_FALSE(gOutcome[3].valid);
    for (int phase : {4, 5, 6}) {
        EXPECT_EQ(gOutcome[phase].report, 0) << phase;
        EXPECT_TRUE(gOutcome[phase].valid) << phase;
        EXPECT_EQ(gOutcome[phase].stored.size(), 128 + rtcm.size()) << phase;
    }
    // The empty answer: asked once, no file, report 1 (no error reported).
    EXPECT_EQ(count(log, "locationApi/empty HTTP/1.1 200"), 1u) << log;
    EXPECT_EQ(gOutcome[7].report, 1);
    EXPECT_TRUE(gOutcome[7].stored.empty());
    EXPECT_FALSE(gOutcome[7].valid);
    // The older file went to the receiver whole.
    EXPECT_EQ(gOutcome[8].report, 0);
    auto heardBytes = [&](int phase) {
        const size_t at = heard[phase].find("heard=");
        return at == std::string::npos ? 0ul : strtoul(heard[phase].c_str() + at + 6, nullptr, 10);
    };
    EXPECT_GE(heardBytes(8) - heardBytes(7), 700ul) << heard[7] << "\n" << heard[8];
    std::filesystem::remove_all(dir);
}

} // namespace
