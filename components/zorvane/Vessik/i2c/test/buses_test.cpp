// The image's I2C, SPI and ADC numbers: what lies outside the maps or the
// register-address lengths is refused before any bus is touched.
#include <gtest/gtest.h>

#include "sim_harness.h"
#include "vessik_adc.h"
#include "vessik_i2c.h"
#include "vessik_spi.h"

namespace {

TEST(VessikBuses, NumbersOutsideTheMapsAreRefused)
{
    int rc[9] = {};
    auto r = sim::runFirmware([&] {
        const uint8_t addr[3] = {0, 1, 2};
        uint8_t data[4] = {};
        rc[0] = VESSIK_I2C_Write(0, 0x50, addr, 3, data, 4);
        rc[1] = VESSIK_I2C_Read(0, 0x50, addr, 3, data, 4, 100);
        rc[2] = Vessik_I2C_Init(2, 0);
        rc[3] = Vessik_SPI_Init(0, 0, 10);
        rc[4] = Vessik_SPI_Init(2, 0, 0);
        rc[5] = Vessik_SPI_Init(0, 4, 0);
        rc[6] = Vessik_SPI_Set_Callback(0, nullptr);
        rc[7] = Vessik_ADC_Read(3);
        rc[8] = Vessik_SPI_WriteRead(0, data, 4, nullptr, 4);
    });
    ASSERT_TRUE(r.finished);
    for (int v : rc)
        EXPECT_EQ(v, -1);
}

} // namespace
