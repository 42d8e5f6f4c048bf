/* Model of the I2C masters (components/hal/include/hal_i2c.h) with devices
 * attached to their buses. Every function takes the chip lock; devices are
 * called with it held.
 *
 * `RegisterDevice` is a sensor-like slave: a 256-byte register file behind
 * an 8-bit (or 16-bit) register address that advances with every byte. */
#ifndef SIM_I2C_H
#define SIM_I2C_H

#include <stdint.h>

#include <array>
#include <vector>

namespace sim::i2c {

class Device {
public:
    virtual ~Device() = default;
    /* A start addressed this device; false: no acknowledge. */
    virtual bool start(bool read) = 0;
    /* A data byte from the master; false: no acknowledge. */
    virtual bool write(uint8_t byte) = 0;
    virtual uint8_t read() = 0;
    virtual void stop() {}
};

class RegisterDevice : public Device {
public:
    explicit RegisterDevice(bool reg16 = false) : reg16_(reg16) {}
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override;

    std::array<uint8_t, 256> regs{};
    /* Fault injection: the data byte with this index (0 = the first after
     * the register address) in a write goes unacknowledged; -1: none. */
    int nackDataByte = -1;
    /* Data bytes acknowledged and stored, over the device's life. */
    unsigned stored = 0;

private:
    bool reg16_;
    int phase_ = 0; /* address bytes received in this write */
    int dataIndex_ = 0;
    uint16_t pointer_ = 0;
};

/* bus: 0 "I2C1", 1 "I2C2". */
void attach(unsigned bus, uint8_t address, Device *device);
void detach(unsigned bus, uint8_t address);
/* Another master holds the bus (it shows busy) until this many stop
 * commands were seen; 0: free. */
void holdBusBusy(unsigned bus, unsigned stops);
/* Stop commands the master issued since power-on. */
unsigned stopsSeen(unsigned bus);

} // namespace sim::i2c

#endif
