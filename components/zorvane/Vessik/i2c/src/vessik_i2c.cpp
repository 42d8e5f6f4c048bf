/* The application image's I2C buses over the open API's I2C family. */
#include "vessik_i2c.h"

#include "zv_gpio.h"
#include "zv_i2c.h"

namespace {

// Turns bus calls into open API calls, choosing the transfer function by the length of the
// register address: one byte, two bytes or none. A bus outside the map, or an address longer than
// two bytes, gives -1 before the API is called, and a non-zero API result becomes -1 too. Init
// switches the bus's pins before it starts the bus.
constexpr uint8_t i2c_map[] = {0, 1};
constexpr uint32_t kBuses = sizeof(i2c_map);
constexpr uint32_t kMaxAddressLength = 2;

// A missing address with a length reads or writes register 0.
uint16_t registerOf(const uint8_t *addr, uint32_t len)
{
    if (addr == nullptr)
        return 0;
    // The first byte is the high one: 0x12, 0x34 gives 0x1234.
    return len == 2 ? uint16_t(addr[0] * 256 + addr[1]) : addr[0];
}

} // namespace

extern "C" {

int Vessik_I2C_Init(uint32_t bus, uint8_t mode)
{
    if (bus >= kBuses)
        return -1;
    // Stops at the first pin that fails; a pin already switched stays switched.
    const bool pins = bus == 0 ? zv_pin_set_func(41, 0) == 0 && zv_pin_set_func(42, 0) == 0
                               : zv_pin_set_func(141, 1) == 0 && zv_pin_set_func(142, 1) == 0;
    if (!pins)
        return -1;
    return zv_I2cInit(i2c_map[bus], mode) == 0 ? 0 : -1;
}

int Vessik_I2C_Deinit(uint32_t bus)
{
    if (bus >= kBuses)
        return -1;
    return zv_I2cRelease(i2c_map[bus]) == 0 ? 0 : -1;
}

int VESSIK_I2C_Write(uint32_t bus, uint8_t slave, const uint8_t *addr, uint32_t addr_len, const uint8_t *data,
                     uint32_t len)
{
    if (bus >= kBuses || addr_len > kMaxAddressLength)
        return -1;
    const uint8_t b = i2c_map[bus];
    int rc;
    // Without a register address the slave is sent shifted, with the write bit clear: 0x50 becomes
    // 0xA0.
    if (addr_len == 1)
        rc = zv_I2cWrite(b, slave, uint8_t(registerOf(addr, 1)), data, len);
    else if (addr_len == 2)
        rc = zv_I2cWrite_16bit_addr(b, slave, registerOf(addr, 2), data, len);
    else
        rc = zv_i2c_write_slave_data(b, uint8_t(slave * 2), data, len);
    return rc == 0 ? 0 : -1;
}

int VESSIK_I2C_Read(uint32_t bus, uint8_t slave, const uint8_t *addr, uint32_t addr_len, uint8_t *data, uint32_t len,
                    uint32_t wait_ms)
{
    if (bus >= kBuses || addr_len > kMaxAddressLength)
        return -1;
    const uint8_t b = i2c_map[bus];
    int rc;
    // Here the shifted slave has the read bit set, so 0x50 becomes 0xA1. The wait time is passed
    // on in each of the three cases.
    if (addr_len == 1)
        rc = zv_I2cRead_for_vessik(b, slave, uint8_t(registerOf(addr, 1)), data, len, wait_ms);
    else if (addr_len == 2)
        rc = zv_I2cRead_16bit_addr_ex(b, slave, registerOf(addr, 2), data, len, wait_ms);
    else
        rc = zv_i2c_read_slave_data_ex(b, uint8_t(slave * 2 + 1), data, len, wait_ms);
    return rc == 0 ? 0 : -1;
}

} // extern "C"
