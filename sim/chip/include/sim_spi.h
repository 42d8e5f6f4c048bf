/* Model of the SPI masters (components/hal/include/hal_spi.h) with devices
 * on their chip selects. Frames shift at once: the transmit FIFO never
 * fills, and each frame's answer lands in the receive FIFO (16 frames; more
 * set the overflow cause) or, by DMA, in the receive stream. The interrupt
 * causes (rx overflow, tx threshold, tx/rx DMA done, rx threshold) show in
 * `status` bits 3..7 when unmasked in `irq` and drive the master's interrupt
 * line; the DMA-done signals come when an IFC channel moved its whole count.
 * Every function
 * takes the chip lock; devices are called with it held. */
#ifndef SIM_SPI_H
#define SIM_SPI_H

#include <stdint.h>

#include <vector>

namespace sim::spi {

class Device {
public:
    virtual ~Device() = default;
    /* One frame of `bits` bits out; the frame shifted back. */
    virtual uint32_t exchange(uint32_t out, unsigned bits) = 0;
    /* The chip select went inactive (the end of a command). */
    virtual void deselect() {}
};

/* Answers every frame with its complement and keeps what it was sent. */
class LoopbackDevice : public Device {
public:
    uint32_t exchange(uint32_t out, unsigned bits) override;
    std::vector<uint32_t> received;
};

/* A small serial NOR flash: JEDEC id (0x9F), manufacturer and device id
 * (0x90), read (0x03), write enable (0x06), page program (0x02, within a
 * 256-byte page), 4 KB sector erase (0x20), status (0x05, bit 1 the
 * write-enable latch), and the 4-byte-address forms of read, program and
 * erase (0x13, 0x12, 0x21). A program takes effect when the chip select
 * rises. Programs and erases are kept in order. */
class NorFlashDevice : public Device {
public:
    explicit NorFlashDevice(uint32_t bytes = 256 * 1024);
    uint32_t exchange(uint32_t out, unsigned bits) override;
    void deselect() override;
    std::vector<uint8_t> memory;
    uint32_t jedecId = 0x1440EF;
    struct Program {
        uint32_t address, length;
    };
    std::vector<Program> programs;
    std::vector<uint32_t> erases; /* sector addresses */
    /* Power-cut injector: at the `operation`-th program or erase (1-based,
     * counted from when it is set; 0: off) the chip loses power with the
     * first `keep` bytes of that operation done and the rest untouched, and
     * the run stops (the memory keeps what was done). Counts down; fires
     * once. */
    struct PowerCut {
        uint64_t operation = 0;
        uint32_t keep = 0;
    } powerCut;
    bool powerCutHappened = false;

private:
    uint32_t addressOf() const;
    uint32_t takeEffect(uint32_t bytes);
    bool cutNow_ = false;
    std::vector<uint8_t> cmd_;
    bool wel_ = false;
};

/* bus 0 "SPI1", 1 "SPI2"; cs 0..2. */
void attach(unsigned bus, unsigned cs, Device *device);
void detach(unsigned bus, unsigned cs);
/* Frames arriving in the receive FIFO without being clocked out, as from a
 * device streaming to a master in input mode (beyond 16 they overflow). */
void inject(unsigned bus, const std::vector<uint32_t> &frames);
/* Fault injection: the master takes transmit DMA bytes but shifts nothing,
 * so no DMA transfer through it ever completes. Cleared at power-on. */
void setStalled(unsigned bus, bool stalled);

} // namespace sim::spi

#endif
