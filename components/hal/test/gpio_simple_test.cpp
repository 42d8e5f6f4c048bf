/* The start-up GPIO output, against a recording stand-in for the GPIO block. */
#include <gtest/gtest.h>

#include <vector>

#include "hal_gpio_simple.h"
#include "sim_chip.h"
#include "sim_harness.h"

namespace {

// Checks which registers halGpioSetOutput writes, and in which order: a device attached at the
// GPIO base logs each write as an offset and value pair, and the log must equal the expected list.
struct Write {
    uint32_t offset, value;
    bool operator==(const Write &o) const { return offset == o.offset && value == o.value; }
};

class RecordingGpio : public sim::Device {
public:
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t offset, uint32_t value, unsigned) override { writes.push_back({offset, value}); }
    std::vector<Write> writes;
};

TEST(GpioSimple, DrivesTheLevelThenEnablesTheOutput)
{
    RecordingGpio gpio;
    bool high = false, low = false, beyond = true;
    auto r = sim::runFirmware([&] {
        sim::busAttach(REG_GPIO_BASE, 0x100, &gpio);
        high = halGpioSetOutput(5, true);
        low = halGpioSetOutput(31, false);
        beyond = halGpioSetOutput(32, true);
    });
    EXPECT_TRUE(r.finished);
    EXPECT_TRUE(high);
    EXPECT_TRUE(low);
    EXPECT_FALSE(beyond);
    // Two writes for each accepted pin: its bit to 0x10 for high or 0x14 for low, then to 0x04.
    // Pin 32 must add none.
    const std::vector<Write> want = {{0x10, 1u << 5}, {0x04, 1u << 5}, {0x14, 1u << 31}, {0x04, 1u << 31}};
    EXPECT_EQ(gpio.writes, want);
}

} // namespace
