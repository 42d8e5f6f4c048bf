// The GNSS receiver's firmware update on the booted module (paced clock):
// an application stores a boot image and a firmware image as "UFS:boot" and
// "UFS:firm" and switches the receiver on; the start-up re-flashes it over
// XMODEM-1K on UART3. The receiver model's boot loader hands every frame to
// a real XMODEM receiver, lrzsz's `rx`: each image arrives byte for byte
// (padded with 0x1A to whole frames), the receiver then runs the new
// firmware at 115200 baud and its NMEA reaches the application. A frame
// spoiled on the way makes rx answer NAK (after a quiet line: the sender's
// repeats are not handed to rx until it asks) and the frame sent again
// passes; a boot loader that stops answering after the first frame fails
// that attempt, and the next one succeeds. An answer from rx that comes
// long after the sender sent the frame again (a host slowed by load) costs
// nothing: the repeats are not handed to rx, so no second acknowledgement
// makes the sender run ahead of it, and the update succeeds. Nor does an
// rx whose end is seen only after the chip left the loader's rates: the
// receiver runs the firmware image of that update, not its boot image.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app_start.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_gnss.h"
#include "sim_module.h"
#include "sim_test_peers.h"
#include "zorv_gnss.h"
#include "zv_file.h"
#include "zv_gnss.h"

extern "C" void vApplicationDaemonTaskStartupHook(void)
{
    if (!sim::factory::programming())
        osiAppStart();
}

namespace {

/* ---- the images (host side) ---- */

uint16_t crc16(const std::string &data)
{
    uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= uint16_t(c << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

void put32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = char(v >> (8 * i));
}

/* A receiver image: the 32-byte header (payload word sum, header CRC) and
 * `size` bytes of payload. */
std::string makeImage(uint32_t size, uint32_t seed)
{
    std::string payload(size, '\0');
    uint32_t x = seed;
    for (char &c : payload) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= payload.size(); i += 4)
        sum += uint32_t(uint8_t(payload[i])) | uint32_t(uint8_t(payload[i + 1])) << 8 |
               uint32_t(uint8_t(payload[i + 2])) << 16 | uint32_t(uint8_t(payload[i + 3])) << 24;
    std::string header(32, '\0');
    put32(header, 0, 0x27051956);
    put32(header, 4, sum);
    put32(header, 8, seed);
    put32(header, 12, size);
    put32(header, 20, 0x00000000);
    put32(header, 24, 0x00100000);
    put32(header, 28, crc16(header.substr(0, 28)));
    return header + payload;
}

/* ---- the application (firmware side) ---- */

std::atomic<bool> gQuit{false};
std::atomic<int> gPhase{0};     /* host asks: n = run power-on number n */
std::atomic<int> gPhaseDone{0}; /* the application finished power-on n */
std::string gBoot, gFirm;
struct Outcome {
    int stored = -1;
    bool updated = false;
    int32_t firmwareReport = -1;
    std::string nmea;
};
constexpr int kPhases = 5;
Outcome gOutcome[kPhases + 1];
std::string gStatus[kPhases + 1]; /* the receiver model after each power-on */

bool storeFile(const char *name, const std::string &bytes)
{
    ZFILE fd = zv_fopen(name, "wb+");
    if (fd <= 0)
        return false;
    const int n = zv_fwrite(bytes.data(), 1, bytes.size(), fd);
    zv_fclose(fd);
    return n == int(bytes.size());
}

void appTask(void *)
{
    for (int phase = 1; phase <= kPhases; phase++) {
        while (gPhase < phase && !gQuit)
            osiThreadSleep(50);
        if (gQuit)
            break;
        Outcome &o = gOutcome[phase];
        o.stored = storeFile("UFS:boot", gBoot) && storeFile("UFS:firm", gFirm) ? 0 : -1;
        zv_gnss_switch(GNSS_ENABLE);
        for (int i = 0; i < 1800 && zv_gnss_state_info_get() != GNSS_POSITIONING; i++)
            osiThreadSleep(50);
        o.updated = gnss_operation_param.gnss_firmware_update_success;
        o.firmwareReport = zorv_gnss_report_code_get(ZV_GNSS_FIRMWARE_REPORT_TYPE);
        /* The updated receiver's sentences, read for two seconds. */
        static uint8_t buf[512];
        for (int i = 0; i < 20; i++) {
            osiThreadSleep(100);
            zv_gnss_nmea_get(ZV_UART_PORT_3, buf, sizeof buf - 1);
            sim::HostAllocScope host;
            o.nmea += reinterpret_cast<char *>(buf);
        }
        zv_gnss_switch(GNSS_DISABLE);
        gPhaseDone = phase;
    }
    osiThreadExit();
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/* What an XMODEM receiver keeps of `image`: the image and its last frame's
 * padding. */
void expectReceived(const std::string &path, const std::string &image, const char *what)
{
    const std::string got = readFile(path);
    const size_t frames = (image.size() + 1023) / 1024;
    ASSERT_EQ(got.size(), frames * 1024) << what;
    EXPECT_TRUE(got.compare(0, image.size(), image) == 0) << what << " differs";
    EXPECT_EQ(got.find_first_not_of('\x1a', image.size()), std::string::npos) << what << " padding";
}

std::string makeRunDir(const char *name)
{
    std::string dir = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    return mkdtemp(dir.data()) != nullptr ? dir : std::string();
}

bool waitPhase(int phase)
{
    for (int i = 0; i < 1800 && gPhaseDone < phase; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return gPhaseDone >= phase;
}

TEST(GnssUpdate, LrzszReceivesTheImagesAndTheReceiverRunsTheNewFirmware)
{
    if (system("command -v rx >/dev/null") != 0)
        SIM_PEER_MISSING("lrzsz's rx is not installed (tools/setup.sh installs lrzsz)");
    static std::string dir;
    dir = makeRunDir("gnss-update");
    ASSERT_FALSE(dir.empty());
    gBoot = makeImage(2500, 7);   /* one block: three frames */
    gFirm = makeImage(20000, 11); /* three blocks of 8192 */
    std::string problem;
    std::thread host([&] {
        while (sim::gnss::status() == "attached=no" && !gQuit)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sim::gnss::setFix({10.5, 20.25, 30});
        sim::gnss::setTtff(0);
        gPhase = 1;
        if (!waitPhase(1))
            problem = "the first power-on did not end";
        gStatus[1] = sim::gnss::status();
        // The second frame of the next boot image is spoiled on the way.
        sim::gnss::setBootFault(sim::gnss::BootFault::CorruptFrame, 2);
        gPhase = 2;
        if (problem.empty() && !waitPhase(2))
            problem = "the second power-on did not end";
        gStatus[2] = sim::gnss::status();
        // The boot loader stops answering after the first frame.
        sim::gnss::setBootFault(sim::gnss::BootFault::Silent);
        gPhase = 3;
        if (problem.empty() && !waitPhase(3))
            problem = "the third power-on did not end";
        gStatus[3] = sim::gnss::status();
        // rx's answer to the third frame of each image comes late, in
        // every attempt: the update must succeed all the same.
        sim::gnss::setBootFault(sim::gnss::BootFault::LateAnswer, 3);
        gPhase = 4;
        if (problem.empty() && !waitPhase(4))
            problem = "the fourth power-on did not end";
        gStatus[4] = sim::gnss::status();
        // rx's end after the firmware image is seen a second late.
        sim::gnss::setBootFault(sim::gnss::BootFault::LateEnd);
        gPhase = 5;
        if (problem.empty() && !waitPhase(5))
            problem = "the fifth power-on did not end";
        gStatus[5] = sim::gnss::status();
        sim::gnss::setBootFault(sim::gnss::BootFault::None);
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
    {
        sim::module::ModuleResult result = sim::module::runModule(options);
        host.join();
        ASSERT_TRUE(result.started);
    }
    ASSERT_TRUE(problem.empty()) << problem;
    // Each update ends with the boot image and then the firmware image, each
    // received whole; the firmware image is what the receiver runs.
    for (int phase = 1; phase <= kPhases; phase++) {
        SCOPED_TRACE("power-on " + std::to_string(phase));
        const Outcome &o = gOutcome[phase];
        EXPECT_EQ(o.stored, 0);
        EXPECT_TRUE(o.updated);
        EXPECT_EQ(o.firmwareReport, 0);
        const size_t at = gStatus[phase].find("firmware=image-");
        ASSERT_NE(at, std::string::npos) << gStatus[phase];
        const int firm = atoi(gStatus[phase].c_str() + at + 15);
        ASSERT_GE(firm, 2);
        EXPECT_NE(gStatus[phase].find("baud=115200"), std::string::npos) << gStatus[phase];
        const std::string images = dir + "/gnss-images/image-";
        expectReceived(images + std::to_string(firm - 1) + ".bin", gBoot, "boot image");
        expectReceived(images + std::to_string(firm) + ".bin", gFirm, "firmware image");
        // The new firmware talks at 115200, where the port now is.
        EXPECT_NE(o.nmea.find("RMC,"), std::string::npos) << o.nmea.substr(0, 300);
    }
    // A failed run keeps its folder (the firmware's trace, rx's files) for a look.
    if (HasFailure())
        printf("kept for a look: %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir);
}

} // namespace
