// The log family: the output port and its file-trace mask in the system NV
// (saved only when the port changes), the maker's trace switch, and the
// packet-capture flag with its file.
#include <gtest/gtest.h>

#include "osi_api.h"
#include "osi_sysnv.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "zv_log.h"

namespace {

// The tests call the log functions inside a simulated firmware run with in-memory files mounted
// for the paths they write. The first follows the system NV variables through a refused port, both
// file ports and no port. The second exercises the trace switch, then takes the capture flag
// through its file and back, and finally looks at the stored bytes.
TEST(ZvLog, PortMaskAndSystemNv)
{
    auto r = sim::runFirmware([] {
        ASSERT_TRUE(sim::memfiles::mount("/config"));
        ASSERT_TRUE(sim::memfiles::mount("/nvm")); // the system NV's file
        // The mask 0x55 belongs to no port, so a refused call that touched it would show.
        gSysnvTraceDevice = 2;
        gSysnvFstraceMask = 0x55;
        EXPECT_EQ(zv_log_set_port(3), 0x8E000003u) << "3 is no port";
        EXPECT_EQ(gSysnvFstraceMask, 0x55u) << "a refused port changes nothing";
        EXPECT_EQ(zv_log_set_port(4), 0u);
        EXPECT_EQ(gSysnvFstraceMask, 0x17FFu);
        EXPECT_EQ(gSysnvTraceDevice, 4);
        EXPECT_TRUE(gSysnvTraceEnabled);
        // This changes only the mask of the next zv_log_set_port call: for port 4 it goes from
        // 0x17FF to 0x1FFF, although the device stays 4.
        zv_set_log_output_port_before_fstrace_init(1);
        EXPECT_EQ(zv_log_set_port(4), 0u) << "the same port: no save needed";
        EXPECT_EQ(gSysnvFstraceMask, 0x1FFFu);
        EXPECT_EQ(zv_log_set_port(5), 0u);
        EXPECT_EQ(gSysnvFstraceMask, 0x2FFFu);
        EXPECT_EQ(zv_log_set_port(0), 0u);
        EXPECT_FALSE(gSysnvTraceEnabled);
        EXPECT_EQ(gSysnvFstraceMask, 0u);
        EXPECT_EQ(zv_get_trace_log_size(), 0);
        EXPECT_FALSE(zorv_log_port_is_sd_or_nand());
        EXPECT_TRUE(zorv_log_get_fs_trace_opt(0x20));
        EXPECT_FALSE(zorv_log_get_fs_trace_opt(0x40));
    });
    EXPECT_TRUE(r.finished);
}

TEST(ZvLog, TraceSwitchAndCaptureFlag)
{
    {
        sim::HostAllocScope host;
        sim::memfiles::files().clear();
    }
    auto r = sim::runFirmware([] {
        ASSERT_TRUE(sim::memfiles::mount("/config"));
        EXPECT_TRUE(zv_zorv_trace_is_enabled()) << "on at start";
        zv_zorv_trace_enable(2);
        EXPECT_FALSE(zv_zorv_trace_is_enabled()) << "on means exactly 1";
        zv_zorv_trace_enable(1);
        EXPECT_TRUE(zv_zorv_trace_is_enabled());

        // The files were cleared above, so the read fails; it also sets the flag to none, which
        // makes the later set to 3 a real change.
        EXPECT_EQ(zv_log_pcap_get_from_nv(), 0x8E000001u) << "no file";
        EXPECT_EQ(zv_log_pcap_set(4), 0x8E000001u);
        EXPECT_EQ(zv_log_pcap_set(3), 0u);
        uint8_t flag = 0;
        ASSERT_EQ(zv_log_pcap_get(&flag), 0u);
        EXPECT_EQ(flag, 3);
        EXPECT_EQ(zv_log_pcap_get(nullptr), 0x8E000001u);
        ASSERT_EQ(zv_log_pcap_set(0), 0u);
        // Setting the value already held writes nothing, so the detour over 2 makes the last set
        // to 0 write the file again.
        ASSERT_EQ(zv_log_pcap_set(2), 0u);
        ASSERT_EQ(zv_log_pcap_set(0), 0u);
        ASSERT_EQ(zv_log_pcap_get_from_nv(), 0u);
        ASSERT_EQ(zv_log_pcap_get(&flag), 0u);
        EXPECT_EQ(flag, 0);
    });
    EXPECT_TRUE(r.finished);
    sim::HostAllocScope host;
    EXPECT_EQ(sim::memfiles::files()["zorv_log_pcap_flag.nv"], std::vector<uint8_t>{0});
}

} // namespace
