/* Model of the camera controller and its sensors; see sim_camera.h. */
#include <string.h>

#include <mutex>

#include "hal_camera.h"
#include "hal_clock.h"
#include "hal_pmic_reg.h"
#include "sim_camera.h"
#include "sim_clocks.h"
#include "sim_dma.h"
#include "sim_pmic.h"

namespace sim::camera {

namespace {

// Simulates a camera controller that produces a frame on each clock period while enabled, and the
// sensor that fills it. At the frame start the sensor writes its whole picture into a buffer,
// which the DMA manager drains through produce until the frame end discards the rest. The sensor
// is also a register device on a serial bus, and its settings choose the picture. Power rails, the
// camera clock and the power-down pin decide whether it answers at all. The test controls below
// share the one controller under the chip lock.
constexpr unsigned kCamRequestLine = 0x13;
constexpr unsigned kCamaDomainBit = 4; /* PMIC power-down bits of the camera rails */
constexpr unsigned kCamdDomainBit = 5;

struct Part {
    uint8_t address, idReg, id0, id1;
    unsigned width, height;
};

// The default covers the remaining kind, so a newly added kind would silently take its values.
Part partOf(Kind k)
{
    switch (k) {
    case Kind::Gc032a: return {0x21, 0xF0, 0x23, 0x2A, 640, 480};
    case Kind::Gc0310: return {0x21, 0xF0, 0xA3, 0x10, 640, 480};
    case Kind::Bf30a2: return {0x6E, 0xFC, 0x3B, 0x02, 240, 320};
    default: return {0x6E, 0xFC, 0x20, 0xA6, 640, 480};
    }
}

// Declared early because the controller calls it, while its body needs gModel, which is defined
// after the class.
bool sensorPowered();

class Controller : public sim::Device, public ifc::Peripheral {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (offset) {
        case 0x00: return ctrl_;
        case 0x04: return busy_ ? CAMERA_STATUS_BUSY : 0;
        case 0x08: return mask_;
        case 0x0c: return raw_ & mask_;
        default: break;
        }
        // The command and interrupt-clear offsets are never stored on write, so they read back as
        // 0 here.
        if (offset < sizeof(regs_))
            return regs_[offset / 4];
        return 0;
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (offset) {
        case 0x00: {
            // Only a change of the enable bit acts; rewriting the control register with it still
            // set leaves the running frame alone.
            bool was = ctrl_ & CAMERA_CTRL_ENABLE;
            ctrl_ = value;
            bool now = ctrl_ & CAMERA_CTRL_ENABLE;
            if (now && !was)
                scheduleStart();
            else if (!now && was)
                halt();
            return;
        }
        case 0x04: return;
        case 0x08: mask_ = value & CAMERA_IRQ_ALL; updateIrq(); return;
        case 0x0c: return;
        // Write 1 to clear: with raw 3, writing 1 leaves 2, and the line stays up if that bit is
        // unmasked.
        case 0x10: raw_ &= ~value; updateIrq(); return;
        // Two registers share one set of bits: this one asserts them, the next releases them, so
        // one pin can change without reading the other.
        case 0x14: command(value, true); return;
        case 0x18: command(value, false); return;
        default: break;
        }
        if (offset < sizeof(regs_))
            regs_[offset / 4] = value;
    }

    // The fitted sensor is kept, so it survives a power-on.
    void reset() override
    {
        halt();
        ctrl_ = mask_ = raw_ = 0;
        pdn_ = rst_ = false;
        memset(regs_, 0, sizeof(regs_));
        started_ = whole_ = 0;
        shortFrames_ = overflowFrames_ = 0;
    }

    // Data flows only from the camera to memory, so bytes sent here are dropped.
    void consume(const uint8_t *, size_t) override {}

    size_t produce(uint8_t *bytes, size_t size) override
    {
        // taken_ never passes the buffer's size, so this cannot wrap. With 600 bytes left, a
        // request for 1024 returns 600, and an empty buffer returns 0.
        size_t left = fifo_.size() - taken_;
        size_t n = size < left ? size : left;
        memcpy(bytes, fifo_.data() + taken_, n);
        taken_ += n;
        return n;
    }

    // With the polarity bit clear the pin asserts when high, and with it set when low. Writing the
    // control register can therefore assert a pin that did not move.
    bool pdnAsserted() const { return pdn_ == !(ctrl_ & CAMERA_CTRL_PWDN_POL); }
    bool rstAsserted() const { return rst_ == !(ctrl_ & CAMERA_CTRL_RESET_POL); }

    Sensor *sensor = nullptr;
    unsigned started_ = 0, whole_ = 0, shortFrames_ = 0, overflowFrames_ = 0;

private:
    void command(uint32_t bits, bool set)
    {
        if (bits & CAMERA_CMD_PWDN)
            pdn_ = set;
        if (bits & CAMERA_CMD_RESET)
            rst_ = set;
        // Unread bytes are skipped by moving the read position to the end; releasing the bit does
        // nothing.
        if ((bits & CAMERA_CMD_FIFO_RESET) && set)
            taken_ = fifo_.size();
    }

    void updateIrq() { irqSetLevel(HAL_SYSIRQ_CAMERA, (raw_ & mask_) != 0); }

    void raise(uint32_t cause)
    {
        raw_ |= cause;
        updateIrq();
    }

    // Disabling in mid-frame drops the picture without a frame-end interrupt.
    void halt()
    {
        if (event_ != 0)
            clock().cancel(event_);
        event_ = 0;
        busy_ = false;
        fifo_.clear();
        taken_ = 0;
    }

    void scheduleStart()
    {
        // The wait is the blank part of the period; frameStart then adds the active part, so
        // starts are one full period apart. The guard keeps a single event pending.
        if (event_ == 0)
            event_ = clock().schedule(clock().now() + kFramePeriod - kFrameActive, [this] { frameStart(); });
    }

    bool sensorStreams() const { return sensor != nullptr && !rstAsserted() && sensorPowered(); }

    void frameStart()
    {
        event_ = 0;
        if (!(ctrl_ & CAMERA_CTRL_ENABLE))
            return;
        // Without a streaming sensor the frame passes silently, but the timing goes on, so a
        // sensor powered later is picked up at the next start.
        if (sensorStreams()) {
            HostAllocScope host;
            // The counter is raised first, so the first frame has number 1, which also shapes its
            // picture.
            sensor->frameInto(++started_, fifo_);
            if (shortFrames_ > 0) {
                shortFrames_--;
                // A 640 by 480 frame of 614400 bytes shrinks to 307200.
                fifo_.resize(fifo_.size() / 2);
                short_ = true;
            } else {
                short_ = false;
            }
            // Both fault counts may be used up by the same frame; overflow then wins, since it
            // empties the buffer.
            overflow_ = overflowFrames_ > 0;
            if (overflow_) {
                overflowFrames_--;
                fifo_.clear();
            }
            taken_ = 0;
            busy_ = true;
            raise(CAMERA_IRQ_FSTART);
            // The kick comes last because the manager pulls data through produce, which needs the
            // buffer filled and taken_ back at zero.
            ifc::kick(ifc::Manager::Application);
        }
        event_ = clock().schedule(clock().now() + kFrameActive, [this] { frameEnd(); });
    }

    void frameEnd()
    {
        event_ = 0;
        if (busy_) {
            busy_ = false;
            // The test for an empty buffer matters because 0 bytes taken of 0 would otherwise
            // count as a whole frame.
            if (!short_ && !overflow_ && !fifo_.empty() && taken_ == fifo_.size())
                whole_++;
            fifo_.clear();
            taken_ = 0;
            // An overflowed frame still reports its end, so both causes are raised together.
            raise(overflow_ ? CAMERA_IRQ_OVERFLOW | CAMERA_IRQ_FEND : CAMERA_IRQ_FEND);
        }
        scheduleStart();
    }

    uint32_t ctrl_ = 0, mask_ = 0, raw_ = 0;
    bool pdn_ = false, rst_ = false, busy_ = false, short_ = false, overflow_ = false;
    uint32_t regs_[REG_CAMERA_SIZE / 4] = {};
    std::vector<uint8_t> fifo_;
    size_t taken_ = 0;
    uint64_t event_ = 0;
};

Controller gModel;

bool sensorPowered()
{
    uint16_t pd = pmicRegister(PMIC_LDO_PD_CTRL0);
    // A set bit switches a rail off; both must be clear, masks 0x10 and 0x20. The reset pin is
    // left out: a sensor held in reset still answers on its bus but does not stream.
    bool rails = !(pd & (1u << kCamaDomainBit)) && !(pd & (1u << kCamdDomainBit));
    bool clocked = (clocks::clockRegister(0x14) & CLK_CAM_ENABLE) != 0;
    return rails && clocked && !gModel.pdnAsserted();
}

void powerOn()
{
    gModel.reset();
    busAttach(REG_CAMERA_BASE, REG_CAMERA_SIZE, &gModel);
    ifc::attach(ifc::Manager::Application, kCamRequestLine, &gModel);
}

struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

// One row per bar, in the order Y, U, V.
const uint8_t kBars[8][3] = {
    {180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
    {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128},
};

} // namespace

Sensor::Sensor(Kind k) : kind(k), address(partOf(k).address), width(partOf(k).width), height(partOf(k).height)
{
    Part p = partOf(k);
    id[0] = p.id0;
    id[1] = p.id1;
}

bool Sensor::start(bool read)
{
    // An unpowered sensor does not acknowledge its address.
    if (!sensorPowered())
        return false;
    // A write begins with a register pointer. A read start keeps the pointer, so a driver can
    // write it and then read from there.
    if (!read)
        phase_ = 0;
    return true;
}

bool Sensor::write(uint8_t byte)
{
    if (phase_ == 0) {
        pointer_ = byte;
        phase_ = 1;
        return true;
    }
    // Counts data bytes only, as the pointer byte has already returned. A refused byte is neither
    // logged nor stored, and the pointer stays.
    if (nackWrites > 0) {
        nackWrites--;
        return false;
    }
    {
        HostAllocScope host;
        // Page 1, register 0x4C is logged as 0x014C. A page switch is logged under the page it
        // leaves.
        writes.push_back({uint16_t(page_ << 8 | pointer_), byte});
    }
    if (gcPages() && pointer_ == 0xFE) {
        page_ = byte & 3; /* 0xF0 is the soft reset, back on page 0 */
    } else {
        regs_[page_][pointer_] = byte;
    }
    pointer_++;
    return true;
}

uint8_t Sensor::read()
{
    Part p = partOf(kind);
    uint8_t v;
    // The identity values hide anything written to these two registers.
    if (pointer_ == p.idReg)
        v = id[0];
    else if (pointer_ == uint8_t(p.idReg + 1))
        v = id[1];
    else
        v = regs_[page_][pointer_];
    pointer_++;
    return v;
}

void Sensor::stop() { phase_ = 0; }

bool Sensor::testPattern() const
{
    // Looks at page 0 whatever page is selected now. The two kinds use different bits, and the
    // others have no pattern.
    switch (kind) {
    case Kind::Gc0310: return (regs_[0][0x4C] & 0x01) != 0;
    case Kind::Gc032a: return (regs_[0][0x4C] & 0x08) != 0;
    default: return false;
    }
}

std::vector<uint8_t> Sensor::frame(unsigned n) const
{
    std::vector<uint8_t> out;
    frameInto(n, out);
    return out;
}

/* Written through a plain pointer: a frame is 600 KiB, and tests run the
 * model for hundreds of frames in unoptimised builds too. */
void Sensor::frameInto(unsigned n, std::vector<uint8_t> &out) const
{
    // Two bytes per pixel, in groups Y, U, Y, V that cover two pixels, so the width must be even.
    out.resize(size_t(width) * height * 2);
    const bool bars = testPattern();
    uint8_t *p = out.data();
    for (unsigned y = 0; y < height; y++) {
        for (unsigned x = 0; x < width; x += 2, p += 4) {
            if (bars) {
                // Eight equal bars: at width 640, x 80 gives 80 * 8 / 640 = 1, the second bar.
                const uint8_t *c = kBars[x * 8 / width];
                p[0] = c[0];
                p[1] = c[1];
                p[2] = c[0];
                p[3] = c[2];
            } else {
                // Brightness moves with position and frame, so shifted or stale data shows. For n
                // 1, y 2, x 4 the pair is 9 and 10, and the fourth byte holds the frame number
                // modulo 256.
                p[0] = uint8_t(x + 2 * y + n);
                p[1] = 0x80;
                p[2] = uint8_t(x + 1 + 2 * y + n);
                p[3] = uint8_t(n);
            }
        }
    }
}

// The index wraps, so bar 8 is bar 0 again.
void colourBar(unsigned bar, uint8_t yuv[3]) { memcpy(yuv, kBars[bar & 7], 3); }

// The pointer is stored without ownership, so the sensor must outlive its use here; null removes
// it.
void fitSensor(Sensor *sensor)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.sensor = sensor;
}

unsigned framesStarted()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.started_;
}

unsigned framesWhole()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.whole_;
}

// Replaces the remaining count instead of adding to it; only frames that a streaming sensor starts
// use it up.
void shortFrames(unsigned count)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.shortFrames_ = count;
}

void overflowFrames(unsigned count)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.overflowFrames_ = count;
}

// Goes straight to the model, so it charges no access time and runs no bus hook.
uint32_t controllerRegister(uint32_t offset)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.read(offset, 4);
}

} // namespace sim::camera
