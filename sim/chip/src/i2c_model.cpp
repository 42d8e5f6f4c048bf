/* Model of the I2C masters and their buses; see sim_i2c.h and hal_i2c.h. */
#include <map>
#include <mutex>

#include "hal_i2c.h"
#include "sim_chip.h"
#include "sim_i2c.h"

namespace sim::i2c {

// Plays the registers of two I2C masters and a slave behind them, one bus byte per command. A
// command write reaches MasterModel::command(), which looks up the addressed device on a start,
// passes later bytes to it, and sets the acknowledge and interrupt flags before the write returns.
// RegisterDevice acts as a slave with a register file behind a self-advancing pointer. The free
// functions at the end take the chip lock and change or query the same two masters.
bool RegisterDevice::start(bool read)
{
    // A read start keeps pointer_, so a register address written just before it selects what is
    // read.
    if (!read) {
        phase_ = 0;
        dataIndex_ = 0;
    }
    return true;
}

bool RegisterDevice::write(uint8_t byte)
{
    int addressBytes = reg16_ ? 2 : 1;
    if (phase_ < addressBytes) {
        // With 16-bit addresses the high byte comes first: 0x12 then 0x34 make 0x1200, then
        // 0x1234, which selects regs[0x34].
        pointer_ = uint16_t(phase_ == 0 && reg16_ ? byte << 8 : (pointer_ & 0xFF00) | byte);
        if (!reg16_)
            pointer_ = byte;
        phase_++;
        return true;
    }
    // Data bytes count from 0 after a write start. The refused one is neither stored nor moves the
    // pointer, but it is counted, so the byte after it is accepted.
    if (dataIndex_++ == nackDataByte)
        return false;
    regs[pointer_ & 0xFF] = byte;
    pointer_++;
    stored++;
    return true;
}

uint8_t RegisterDevice::read() { return regs[pointer_++ & 0xFF]; }

void RegisterDevice::stop() { phase_ = 0; }

namespace {

class MasterModel : public sim::Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00: return ctrl_;
        case 0x04: return status_ | (busy() ? I2C_STA_BUSY : 0);
        case 0x08: return data_;
        default: return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00: ctrl_ = value; break;
        case 0x08: data_ = value & 0xFF; break;
        case 0x0c:
            if (ctrl_ & I2C_CTRL_EN)
                command(value);
            break;
        case 0x10:
            if (value & I2C_STA_IRQ)
                status_ &= ~I2C_STA_IRQ;
            break;
        default: break;
        }
    }

    void reset() override
    {
        // The devices map is left alone, so attached slaves survive a power-on.
        ctrl_ = status_ = data_ = 0;
        current_ = nullptr;
        inTransfer_ = false;
        stops_ = 0;
        foreignStops_ = 0;
    }

    std::map<uint8_t, i2c::Device *> devices;
    unsigned stops_ = 0;
    // Stop commands still needed before a bus held by holdBusBusy() reads as free.
    unsigned foreignStops_ = 0;

private:
    bool busy() const { return inTransfer_ || foreignStops_ != 0; }

    void command(uint32_t cmd)
    {
        bool acked = true;
        if (cmd & I2C_CMD_WR) {
            uint8_t byte = uint8_t(data_);
            if (cmd & I2C_CMD_STA) {
                inTransfer_ = true;
                // The upper seven bits are the address and bit 0 the direction: 0xA1 starts a read
                // from device 0x50.
                auto it = devices.find(uint8_t(byte >> 1));
                current_ = it != devices.end() ? it->second : nullptr;
                acked = current_ != nullptr && current_->start(byte & 1);
            } else {
                acked = current_ != nullptr && inTransfer_ && current_->write(byte);
            }
        } else if (cmd & I2C_CMD_RD) {
            data_ = current_ != nullptr && inTransfer_ ? current_->read() : 0xFF;
        }
        status_ = (status_ & ~I2C_STA_RXACK) | ((cmd & I2C_CMD_WR) && !acked ? I2C_STA_RXACK : 0);
        // The stop is handled after the byte, so one command can carry both.
        if (cmd & I2C_CMD_STO) {
            stops_++;
            if (foreignStops_ != 0)
                foreignStops_--;
            if (current_ != nullptr)
                current_->stop();
            current_ = nullptr;
            inTransfer_ = false;
            /* RXACK keeps the answer to the byte just sent, also when the
             * command ended the transfer: a last byte the slave refused is
             * seen as refused. */
        }
        status_ |= I2C_STA_IRQ;
    }

    uint32_t ctrl_ = 0, status_ = 0, data_ = 0;
    i2c::Device *current_ = nullptr;
    bool inTransfer_ = false;
};

MasterModel gMasters[2];

void powerOn()
{
    gMasters[0].reset();
    gMasters[1].reset();
    busAttach(REG_I2C1_BASE, REG_I2C_SIZE, &gMasters[0]);
    busAttach(REG_I2C2_BASE, REG_I2C_SIZE, &gMasters[1]);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void attach(unsigned bus, uint8_t address, Device *device)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Bus 0 is I2C1. Attaching to an occupied address replaces the device there; the map does not
    // own its devices.
    if (bus < 2)
        gMasters[bus].devices[address] = device;
}

void detach(unsigned bus, uint8_t address)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (bus < 2)
        gMasters[bus].devices.erase(address);
}

void holdBusBusy(unsigned bus, unsigned stops)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (bus < 2)
        gMasters[bus].foreignStops_ = stops;
}

unsigned stopsSeen(unsigned bus)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return bus < 2 ? gMasters[bus].stops_ : 0;
}

} // namespace sim::i2c
