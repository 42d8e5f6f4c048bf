// The chip's unique id, from which the SIM lock's chip key is derived, does
// not leave the module through the trace stream, which the debug ports carry
// in every boot mode to whoever listens: an application that asks for the id
// gets it, the trace does not.

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "osi_api.h"
#include "sim_efuse.h"
#include "sim_harness.h"
#include "zv_dev.h"

namespace {

constexpr uint32_t kIdLow = 0x5E6F7081, kIdHigh = 0x1A2B3C4D;

void le32(std::string &s, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s.push_back(char(v >> (8 * i)));
}

TEST(ChipIdExposure, TheTraceStreamDoesNotCarryTheUniqueId)
{
    const std::string efuse = ::testing::TempDir() + "chip-id-" + std::to_string(getpid()) + ".bin";
    unlink(efuse.c_str());
    sim::efuse::setPath(efuse);
    for (int half = 0; half < 2; half++) {
        sim::efuse::burn(2 * 12 + half, kIdLow);
        sim::efuse::burn(2 * 13 + half, kIdHigh);
    }
    static uint64_t id;
    static uint32_t code;
    static std::string trace;
    trace.clear();
    auto r = sim::runFirmware([] {
        osiTraceBufInit();
        code = zv_dev_get_cpu_uid(&id);
        /* Everything the records so far put in the buffers. */
        osiTraceSetFastFetch(true);
        for (;;) {
            osiBuffer_t chunk = osiTraceBufFetch();
            if (chunk.size == 0)
                break;
            {
                sim::HostAllocScope host;
                trace.append(static_cast<const char *>(chunk.ptr), chunk.size);
            }
            osiTraceBufHandled();
        }
        osiTraceSetFastFetch(false);
    });
    sim::efuse::setPath("");
    unlink(efuse.c_str());
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(code, 0u);
    EXPECT_EQ(id, uint64_t(kIdHigh) << 32 | kIdLow);
    ASSERT_FALSE(trace.empty()) << "no trace records to look at";

    /* The id as record arguments (32-bit words, either order) or as text. */
    std::string words, swapped;
    le32(words, kIdHigh);
    le32(words, kIdLow);
    le32(swapped, kIdLow);
    le32(swapped, kIdHigh);
    char text[17];
    snprintf(text, sizeof text, "%08x%08x", unsigned(kIdHigh), unsigned(kIdLow));
    for (const std::string &form : {words, swapped, std::string(text)})
        EXPECT_EQ(trace.find(form), std::string::npos) << "the unique id is in the trace stream";
    for (uint32_t half : {kIdLow, kIdHigh}) {
        std::string one;
        le32(one, half);
        EXPECT_EQ(trace.find(one), std::string::npos) << std::hex << half;
    }
}

} // namespace
