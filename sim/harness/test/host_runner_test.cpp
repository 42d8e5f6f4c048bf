// A test program started again by the test itself (the rerun inside a
// private network) runs as CTest ran it: under the same host runner
// (qemu-i386 where the kernel runs no 32-bit programs, or with the build's
// emulation switch), never exec'd directly.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/utsname.h>

#include <string>

#include "sim_net_peers.h"
#include "sim_test_peers.h"

namespace {

constexpr const char *kParentMachine = "SIM_TEST_PARENT_MACHINE";

// What the program's kernel interface says it runs on: the emulator
// answers as the 32-bit processor it emulates, the 64-bit kernel as itself.
std::string machine()
{
    utsname u{};
    return uname(&u) == 0 ? u.machine : "";
}

TEST(HostRunner, RerunInsidePrivateNetworkRunsUnderTheSameRunner)
{
    if (!sim::net::inPrivateNetwork()) {
        setenv(kParentMachine, machine().c_str(), 1);
        const int rc = sim::net::rerunInPrivateNetwork(::testing::internal::GetArgvs()[0],
                                                       "HostRunner.RerunInsidePrivateNetworkRunsUnderTheSameRunner");
        unsetenv(kParentMachine);
        if (rc == -1)
            SIM_PEER_MISSING("no network name space can be made here");
        EXPECT_EQ(rc, 0) << "the run inside the private network failed";
        return;
    }
    const char *parent = getenv(kParentMachine);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(machine(), parent) << "the rerun did not go through the runner that started the test";
}

} // namespace
