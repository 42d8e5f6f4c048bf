// The GNSS family on the booted module (paced clock) with the receiver model
// on UART3: an application switches the receiver on through the open API,
// reads its NMEA text with zv_gnss_nmea_get on each serial event and keeps
// it. gpsd's decoder (gpsdecode, Debian's gpsd-clients) is the oracle: the
// positions, times and fix quality it reports from that text match what the
// control side set — first no fix, then the fixed point, then a track.

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_start.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_gnss.h"
#include "sim_module.h"
#include "sim_test_peers.h"
#include "zv_gnss.h"

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

/* ---- the application (firmware side) ---- */

std::atomic<bool> gQuit{false};
std::atomic<bool> gAppStop{false};
std::atomic<int> gSwitchResult{-1};
std::atomic<bool> gAppDone{false};
osiSemaphore_t *gNmeaSem;
/* Written by the application's task only; read after it is done. */
std::string gNmea;

void onNmea(uint32_t event, zv_uart_port_number_e, uint32_t)
{
    if (event == ZV_UART_EVENT_RX_ARRIVED && gNmeaSem != nullptr)
        osiSemaphoreRelease(gNmeaSem);
}

void appTask(void *)
{
    gNmeaSem = osiSemaphoreCreate(1, 0);
    gSwitchResult = zv_gnss_switch(GNSS_ENABLE);
    while (zv_gnss_state_info_get() != GNSS_POSITIONING && !gAppStop)
        osiThreadSleep(50);
    zv_gnss_callback_register(onNmea);
    static uint8_t buf[1024];
    while (!gAppStop) {
        osiSemaphoreTryAcquire(gNmeaSem, 200);
        zv_gnss_nmea_get(ZV_UART_PORT_3, buf, sizeof buf - 1);
        const size_t n = strnlen(reinterpret_cast<char *>(buf), sizeof buf - 1);
        if (n > 0) {
            sim::HostAllocScope host;
            gNmea.append(reinterpret_cast<char *>(buf), n);
        }
    }
    zv_gnss_switch(GNSS_DISABLE);
    gAppDone = true;
    osiThreadExit();
}

/* ---- host side ---- */

struct Tpv {
    int mode = 0;
    double lat = NAN, lon = NAN, alt = NAN;
    std::string time;
};

double field(const std::string &json, const char *name)
{
    const std::string key = std::string("\"") + name + "\":";
    size_t at = json.find(key);
    return at == std::string::npos ? NAN : strtod(json.c_str() + at + key.size(), nullptr);
}

std::string textField(const std::string &json, const char *name)
{
    const std::string key = std::string("\"") + name + "\":\"";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
}

/* The TPV reports gpsdecode makes of the text. */
std::vector<Tpv> decode(const std::string &dir, const std::string &nmea, std::string *problem)
{
    const std::string in = dir + "/nmea.txt", out = dir + "/decoded.json";
    std::ofstream(in, std::ios::binary) << nmea;
    const std::string command = "gpsdecode < " + in + " > " + out + " 2>&1";
    if (system(command.c_str()) != 0) {
        *problem = "gpsdecode failed";
        return {};
    }
    std::vector<Tpv> reports;
    std::ifstream decoded(out);
    for (std::string line; std::getline(decoded, line);) {
        if (line.find("\"class\":\"TPV\"") == std::string::npos)
            continue;
        Tpv t;
        t.mode = int(field(line, "mode"));
        t.lat = field(line, "lat");
        t.lon = field(line, "lon");
        t.alt = field(line, "altMSL");
        if (std::isnan(t.alt))
            t.alt = field(line, "alt");
        t.time = textField(line, "time");
        reports.push_back(t);
    }
    return reports;
}

bool near(double a, double b, double tolerance) { return !std::isnan(a) && fabs(a - b) <= tolerance; }

std::string makeRunDir(const char *name)
{
    std::string dir = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    return mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

TEST(GnssNmea, GpsdDecodesTheFixAndTheTrackTheApplicationRead)
{
    if (system("command -v gpsdecode >/dev/null") != 0)
        SIM_PEER_MISSING("gpsdecode is not installed (tools/setup.sh installs gpsd-clients)");
    static std::string dir;
    dir = makeRunDir("gnss-nmea");
    ASSERT_FALSE(dir.empty());
    const sim::gnss::Point fix{48.1173, 11.5166667, 545.4};
    const std::vector<sim::gnss::Point> track = {
        {-33.8688, 151.2093, 20.0}, {-33.8689, 151.2094, 21.0}, {-33.8690, 151.2095, 22.0}};
    static std::string trackFile;
    trackFile = dir + "/track.txt";
    {
        std::ofstream t(trackFile);
        t.precision(10);
        t << "# lat lon alt\n";
        for (const auto &p : track)
            t << p.lat << " " << p.lon << " " << p.alt << "\n";
    }
    const time_t startedAt = time(nullptr);
    std::thread host([&] {
        while (sim::gnss::status() == "attached=no" && !gQuit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sim::gnss::setTtff(3);
        sim::gnss::setFix(fix);
        /* The first fix, some epochs of it, then the track whose last point
         * stays. Generous: the machine may be busy. */
        for (int i = 0; i < 600 && sim::gnss::status().find("fix=yes") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::string why;
        sim::gnss::loadTrack(trackFile, &why);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        gAppStop = true;
        for (int i = 0; i < 300 && !gAppDone; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    EXPECT_EQ(gSwitchResult.load(), 0);
    ASSERT_TRUE(gAppDone.load());
    ASSERT_FALSE(gNmea.empty());

    std::string problem;
    const std::vector<Tpv> reports = decode(dir, gNmea, &problem);
    ASSERT_TRUE(problem.empty()) << problem;
    ASSERT_FALSE(reports.empty()) << gNmea.substr(0, 2000);
    // Acquisition first: reports without a fix before the first one with.
    EXPECT_LT(reports.front().mode, 2) << gNmea.substr(0, 500);
    size_t atFix = 0, onTrack = 0, trackIndex = 0, timed = 0;
    for (const Tpv &t : reports) {
        if (t.mode < 2)
            continue;
        if (near(t.lat, fix.lat, 1e-5) && near(t.lon, fix.lon, 1e-5)) {
            EXPECT_EQ(t.mode, 3);
            EXPECT_TRUE(near(t.alt, fix.alt, 0.11)) << t.alt;
            EXPECT_EQ(onTrack, 0u) << "the fixed point came back after the track";
            atFix++;
        } else {
            // The track, in its order, its last point repeated.
            while (trackIndex < track.size() &&
                   !(near(t.lat, track[trackIndex].lat, 1e-5) && near(t.lon, track[trackIndex].lon, 1e-5)))
                trackIndex++;
            ASSERT_LT(trackIndex, track.size()) << "a position off the track: " << t.lat << " " << t.lon;
            EXPECT_TRUE(near(t.alt, track[trackIndex].alt, 0.11));
            onTrack++;
        }
        // The receiver's time is the host's UTC during the run (a report
        // made of a GGA alone carries no date, hence no time).
        if (t.time.empty())
            continue;
        timed++;
        struct tm tm {};
        ASSERT_NE(strptime(t.time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << t.time;
        const time_t at = timegm(&tm);
        EXPECT_GE(at + 1, startedAt);
        EXPECT_LE(at, time(nullptr));
    }
    EXPECT_GE(timed, 3u);
    EXPECT_GE(atFix, 2u);
    EXPECT_GE(onTrack, 3u);
    EXPECT_EQ(trackIndex, track.size() - 1);
    std::filesystem::remove_all(dir);
}

} // namespace
