/* Model of the camera controller (components/hal/include/hal_camera.h) and of
 * the sensors behind it.
 *
 * A sensor is an I2C device (attach it to a bus with sim::i2c::attach at its
 * address) with the register file its driver programmes, paged through
 * register 0xFE on the GC parts, and the two ID bytes its driver reads. It
 * answers only while it is powered: both camera rails on in the PMIC, the
 * camera clock running, and its power-down pin released. Fitted to the
 * controller (fitSensor) it is also the pixel source.
 *
 * The controller, once enabled, runs frames on chip time: at each frame
 * start (every kFramePeriod) the sensor's frame (YUV 4:2:2, bytes Y0 U Y1 V,
 * width x height x 2) enters the controller's FIFO, which the IFC receive
 * channel on request line 0x13 drains, and the frame-start cause is raised;
 * kFrameActive later the frame ends: bytes the channel did not take are
 * dropped, and the frame-end cause is raised. Interrupt 53 follows
 * cause & mask. The sensor is in reset, powered down or unclocked: no frame.
 *
 * The picture: frame number n (counted from power-on, the first is 1) has
 * Y = (x + 2y + n) mod 256, U = 0x80, V = n mod 256; with the test pattern
 * on, eight vertical colour bars (see colourBar). */
#ifndef SIM_CAMERA_H
#define SIM_CAMERA_H

#include <stdint.h>

#include <vector>

#include "sim_chip.h"
#include "sim_i2c.h"

namespace sim::camera {

constexpr Tick kFramePeriod = 33 * kTicksPerMs;
constexpr Tick kFrameActive = 25 * kTicksPerMs;

enum class Kind { Gc032a, Gc0310, Bf30a2, Bf20a6 };

class Sensor : public i2c::Device {
public:
    explicit Sensor(Kind kind);
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read() override;
    void stop() override;

    /* The frame the sensor sends as frame number `n`. */
    std::vector<uint8_t> frame(unsigned n) const;
    /* The same into `out`, whose storage is reused from frame to frame. */
    void frameInto(unsigned n, std::vector<uint8_t> &out) const;
    bool testPattern() const;
    uint8_t reg(unsigned page, uint8_t address) const { return regs_[page & 3][address]; }

    const Kind kind;
    const uint8_t address; /* 7-bit I2C address */
    unsigned width, height;
    /* Every register write acknowledged, in order: page << 8 | address, data. */
    std::vector<std::pair<uint16_t, uint8_t>> writes;
    /* Fault injection: this many of the next data bytes go unacknowledged. */
    unsigned nackWrites = 0;
    /* ID bytes it answers (tests may fit a part of another revision). */
    uint8_t id[2];

private:
    bool gcPages() const { return kind == Kind::Gc032a || kind == Kind::Gc0310; }
    uint8_t regs_[4][256] = {};
    unsigned page_ = 0;
    int phase_ = 0;
    uint8_t pointer_ = 0;
};

/* (Y, U, V) of colour bar `bar` (0..7) of the test pattern; bar b covers the
 * columns [b * width / 8, (b + 1) * width / 8). */
void colourBar(unsigned bar, uint8_t yuv[3]);

/* The sensor whose pixels the controller receives (null: none). */
void fitSensor(Sensor *sensor);

/* Frames since power-on: started while the controller ran, and whole (the
 * channel took every byte before the frame ended). */
unsigned framesStarted();
unsigned framesWhole();
/* Fault injection: the next `count` frames carry only half their bytes
 * (a link that drops lines). */
void shortFrames(unsigned count);
/* Fault injection: the next `count` frames end with an overflow cause
 * instead of reaching the channel. */
void overflowFrames(unsigned count);
/* Raw controller registers by offset (tests). */
uint32_t controllerRegister(uint32_t offset);

} // namespace sim::camera

#endif
