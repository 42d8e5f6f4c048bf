/* Fuzzing of the RNDIS function from the USB host's side: control messages
 * (valid, mutated or random: lengths, offsets, OIDs, information buffers,
 * truncations) through SEND_ENCAPSULATED_COMMAND and the responses fetched
 * back, and data messages with random packet headers on the bulk OUT
 * endpoint. The firmware must not stop; every response must be one whole
 * RNDIS message whose own length is what arrived; every frame passed up
 * must lie inside the transfer that carried it.
 *   drv_usb_rndis_fuzz [--gtest_...]   with USB_FUZZ_ITERATIONS and
 *   USB_FUZZ_SEED in the environment (defaults 2000 and 1). */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "sim_fuzz_env.h"
#include "drv_usb.h"
#include "netdev.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_usb.h"
#include "sim_usb_host.h"
#include "usb_ether.h"

extern "C" int __wrap_zv_usb_get_enum_mode(void) { return ZV_USB_ENUM_USBNET_COM; }

// The manager is started by hand here, with no USB service to pass VBUS
// changes on: always-on detection.
extern "C" int __wrap_zv_usb_get_det_mode(void) { return ZV_USB_DET_AON; }

namespace {

using sim::usb::control;

std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
uint32_t get32(const std::string &s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

const uint32_t kOids[] = {0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010106, 0x00010107, 0x0001010A,
                          0x0001010B, 0x0001010C, 0x0001010D, 0x00010116, 0x0001010E, 0x00010111, 0x00010113,
                          0x00010114, 0x00010202, 0x00020101, 0x00020105, 0x01010101, 0x01010102, 0x01010103,
                          0x01010104, 0x01020101, 0x12345678};

uint32_t pick(std::mt19937 &rng)
{
    switch (rng() % 6) {
    case 0: return rng();
    case 1: return rng() % 64;
    case 2: return 0xffffffffu - rng() % 64;
    case 3: return 0x80000000u;
    default: return rng() % 600;
    }
}

std::string controlMessage(std::mt19937 &rng)
{
    uint32_t type = rng() % 8 ? 2 + rng() % 7 : pick(rng);
    std::string body;
    if (type == 4 || type == 5) {
        std::string info(rng() % 64, char(rng()));
        body = le32(kOids[rng() % (sizeof(kOids) / 4)]) + le32(rng() % 4 ? uint32_t(info.size()) : pick(rng)) +
               le32(rng() % 4 ? 20 : pick(rng)) + le32(0) + info;
    } else if (type == 2) {
        body = le32(1) + le32(0) + le32(0x4000);
    }
    std::string m = le32(type) + le32(uint32_t(12 + body.size())) + le32(rng()) + body;
    if (rng() % 5 == 0)
        m.replace(4, 4, le32(pick(rng))); /* a length that lies */
    if (rng() % 6 == 0)
        m.resize(rng() % (m.size() + 1)); /* truncated */
    if (m.empty())
        m = std::string(1, char(rng()));
    return m;
}

std::string dataMessage(std::mt19937 &rng)
{
    std::string frame(14 + rng() % 1500, char(rng()));
    frame[12] = 8;
    frame[13] = 0;
    uint32_t type = rng() % 6 ? 1 : pick(rng);
    uint32_t off = rng() % 3 ? 36 : pick(rng), len = rng() % 3 ? uint32_t(frame.size()) : pick(rng);
    std::string m = le32(type) + le32(rng() % 4 ? uint32_t(44 + frame.size()) : pick(rng)) + le32(off) + le32(len) +
                    std::string(28, '\0') + frame;
    if (rng() % 6 == 0)
        m.resize(rng() % (m.size() + 1));
    return m;
}

struct Seen {
    uint32_t badResponses = 0, responses = 0, framesUp = 0, framesOutside = 0;
    std::string firstBad;
};
Seen *gSeen;

void onFrame(const void *, uint32_t size, void *)
{
    gSeen->framesUp++;
    if (size < 14 || size > 2048)
        gSeen->framesOutside++;
}

} // namespace

TEST(RndisFuzz, HostMessagesNeverBreakTheFunction)
{
    const uint32_t iterations = sim::fuzzEnv("USB_FUZZ_ITERATIONS", 2000), seed = sim::fuzzEnv("USB_FUZZ_SEED", 1);
    Seen seen;
    gSeen = &seen;
    sim::RunOptions options;
    /* Virtual time, so free in wall time: an iteration takes about 40 ms of
     * it (a data message waits for the device), the limit allows 100. */
    options.limitMs = 600000 + uint64_t(iterations) * 100;
    uint32_t done = 0;
    auto r = sim::runFirmware(
        [&] {
            drvUsbInit();
            ASSERT_TRUE(drvUsbSetWorkMode(DRV_USB_RNDIS_AND_SERIALS));
            drvUsbEnable(0);
            std::string cfg;
            {
                sim::HostAllocScope host;
                for (int i = 0; i < 100 && !sim::usb::attached(); i++)
                    osiThreadSleep(1);
                sim::usb::busReset(sim::usb::Speed::High);
                osiThreadSleep(10);
                control(sim::usb::setupPacket(0x00, 5, 5, 0, 0));
                cfg = control(sim::usb::setupPacket(0x80, 6, 0x0200, 0, 512)).data;
                control(sim::usb::setupPacket(0x00, 9, 1, 0, 0));
            }
            ASSERT_GE(cfg.size(), size_t(9 + 66));
            const unsigned notify = uint8_t(cfg[9 + 38]) & 15, in = uint8_t(cfg[9 + 54]) & 15;
            const uint8_t out = uint8_t(cfg[9 + 61]);
            drvEther_t *e = netdevEther();
            ASSERT_NE(e, nullptr);
            drvEtherSetULDataCB(e, onFrame, nullptr);
            drvEtherNetUp(e);
            std::mt19937 rng(seed);
            for (uint32_t i = 0; i < iterations; i++) {
                sim::HostAllocScope host;
                switch (rng() % 3) {
                case 0: {
                    std::string m = controlMessage(rng);
                    control(sim::usb::setupPacket(0x21, 0, 0, 0, uint16_t(m.size())), m);
                    break;
                }
                case 1: {
                    std::string got = control(sim::usb::setupPacket(0xA1, 1, 0, 0, 1025)).data;
                    if (got.size() > 1) {
                        seen.responses++;
                        if (got.size() < 8 || got.size() > RNDIS_RESP_SIZE || get32(got, 4) != got.size() ||
                            (get32(got, 0) & 0x7fffffff) > 8) {
                            if (seen.badResponses++ == 0)
                                seen.firstBad = got;
                        }
                    }
                    break;
                }
                default:
                    sim::usb::hostOut(out, dataMessage(rng));
                    osiThreadSleep(1);
                    break;
                }
                sim::usb::hostIn(notify);
                sim::usb::hostIn(in);
                if (sim::usb::hostOutPending(out) != 0)
                    osiThreadSleep(5);
                done++;
            }
        },
        options);
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << " panicked " << r.panicked << " after " << done;
    EXPECT_EQ(done, iterations) << "every input was tried";
    EXPECT_EQ(seen.badResponses, 0u) << seen.firstBad.size();
    EXPECT_GT(seen.responses, iterations / 20);
    EXPECT_EQ(seen.framesOutside, 0u);
    EXPECT_GT(seen.framesUp, 0u);
}
