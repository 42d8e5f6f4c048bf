/* Model of the USB 2.0 OTG controller in device mode with its internal
 * DMA; see hal_usb.h for the registers and sim_usb.h for the host side. */
#include <string.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#include "hal_chip.h"
#include "hal_usb.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "sim_usb.h"

namespace sim::usb {

namespace {

// Register writes update per-endpoint or global state, then pump() moves whatever both sides are
// ready for and updateLine() recomputes the interrupt level. Host calls at the bottom take the
// chip lock and run the same pump, so a transfer advances whichever side becomes ready last.
// Endpoint 0 follows a phase machine held in one Control record, while the other endpoints use
// per-endpoint queues and buffers. Nothing moves until the firmware has forced device mode,
// connected and enabled interrupts.
constexpr unsigned kEps = 16;
constexpr uint32_t kInBase = 0x900;
constexpr uint32_t kOutBase = 0xb00;
constexpr uint32_t kEpGroupEnd = 0xd00;
/* Endpoint interrupt bits that are write-1-to-clear. */
constexpr uint32_t kEpIntBits = 0xffffu;
// Only these global bits clear by writing 1. The endpoint summary bits are computed in gintsts(),
// and the two NAK-effective bits follow commands in DCTL.
constexpr uint32_t kGintW1c = USB_GINT_USBSUSP | USB_GINT_USBRST | USB_GINT_ENUMDONE | USB_GINT_FETSUSP |
                              USB_GINT_RESETDET | USB_GINT_SESSREQ | USB_GINT_WKUPINT;
constexpr Tick kResetTicks = 2 * kTicksPerMs;

// One layout serves both directions: in_ uses inBytes, inChunks and paused, while out_ uses
// outQueue.
struct Ep {
    uint32_t ctl = 0;
    uint32_t intr = 0;
    uint32_t tsiz = 0;
    uint32_t dma = 0;
    // Kept apart from ctl because firmware changes it through set and clear commands; readEp()
    // merges it back in as the status bit.
    bool nak = true;
    unsigned d0pid = 0;
    /* IN: what the host received; OUT: what the host still has to send. */
    std::string inBytes;
    // Holds the same bytes as inBytes but keeps the boundary of each programmed transfer. The two
    // are drained separately, so emptying one leaves the other as it was.
    std::vector<std::string> inChunks;
    std::deque<std::string> outQueue;
    bool paused = false;
};

// A read runs Setup, DataIn, StatusOut, Done; a write runs Setup, DataOut, StatusIn, Done. A zero
// wLength skips the data phase, and a stall after Setup goes straight to Done.
enum class Phase { Idle, Setup, DataIn, DataOut, StatusIn, StatusOut, Done };

struct Control {
    Phase phase = Phase::Idle;
    std::string setup;
    std::string outData;
    size_t outSent = 0;
    // Stays 0 when the setup data is shorter than 8 bytes, which leads directly to StatusIn.
    uint16_t wLength = 0;
    ControlResult result;
};

bool dmaRange(uint32_t address, uint32_t size)
{
#ifdef SIM_SANITIZE
    (void)size;
    return address != 0; /* the sanitizer's heap lives outside the chip's RAM */
#else
    // Subtracting instead of adding keeps the check free of 32-bit wraparound. With base 0x1000
    // and length 0x100, address 0x10f0 allows at most 0x10 bytes.
    auto inside = [&](uint32_t base, uint32_t length) {
        return address >= base && address - base <= length && size <= length - (address - base);
    };
    return inside(CONFIG_RAM_PHY_ADDRESS, CONFIG_RAM_SIZE) || inside(CONFIG_SRAM_PHY_ADDRESS, CONFIG_SRAM_SIZE);
#endif
}

class UsbModel : public Device {
public:
    uint32_t read(uint32_t offset, unsigned) override
    {
        if (offset >= kInBase && offset < kEpGroupEnd)
            return readEp(offset);
        switch (offset) {
        case 0x000: return gotgctl_;
        case 0x008: return gahbcfg_;
        case 0x00c: return gusbcfg_;
        // A soft reset finishes inside the register write, so a driver polling here finds the core
        // idle at once.
        case 0x010: return USB_GRSTCTL_AHBIDLE;
        case 0x014: return gintsts();
        case 0x018: return gintmsk_;
        case 0x024: return grxfsiz_;
        case 0x028: return gnptxfsiz_;
        case 0x04c: return HAL_USB_FIFO_DEPTH_WORDS << 16;
        case 0x800: return dcfg_;
        case 0x804: return dctl_;
        case 0x808: return dsts_;
        case 0x810: return diepmsk_;
        case 0x814: return doepmsk_;
        case 0x818: return daint();
        case 0x81c: return daintmsk_;
        case 0xe00: return pcgcctl_;
        default:
            // Fifteen words, 0x104 to 0x13c, map to indexes 0 to 14.
            if (offset >= 0x104 && offset < 0x140)
                return dieptxf_[(offset - 0x104) / 4];
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        if (offset >= kInBase && offset < kEpGroupEnd) {
            writeEp(offset, value);
        } else {
            writeGlobal(offset, value);
        }
        // Any write may arm an endpoint or lift a block, so data moves first. The line is computed
        // afterwards because pumping can set new interrupt bits.
        pump();
        updateLine();
    }

    void reset() override
    {
        // Must come before the assignment, which zeroes enumEvent_. The pending callback would
        // otherwise still fire and report an enumeration on the fresh model.
        if (enumEvent_ != 0)
            clock().cancel(enumEvent_);
        *this = UsbModel();
        dctl_ = USB_DCTL_SFTDISCON;
        gotgctl_ = USB_GOTGCTL_BSESVLD;
        updateLine();
    }

    /* ---- host side (chip lock held) ---- */
    bool attached() const
    {
        // This gates pump(). A soft reset clears gahbcfg_, so traffic also stops until the
        // firmware enables the global interrupt again.
        return (gusbcfg_ & USB_GUSBCFG_FORCE_DEV) != 0 && (dctl_ & USB_DCTL_SFTDISCON) == 0 &&
               (gahbcfg_ & USB_GAHBCFG_GLBL_INTR_EN) != 0;
    }

    // Drops the running control transfer and unsent host data, but leaves the endpoint registers
    // and the bytes already received by the host. The enumeration result follows kResetTicks
    // later.
    void busReset(Speed speed)
    {
        ctl_ = Control();
        for (unsigned i = 0; i < kEps; i++) {
            in_[i].outQueue.clear();
            out_[i].outQueue.clear();
        }
        dsts_ &= ~USB_DSTS_SUSPSTS;
        gint_ |= USB_GINT_USBRST;
        // A second reset within the delay replaces the first event, so one enumeration is
        // reported, with the latest speed.
        if (enumEvent_ != 0)
            clock().cancel(enumEvent_);
        enumEvent_ = clock().schedule(clock().now() + kResetTicks, [this, speed] {
            enumEvent_ = 0;
            // The speed code lands in bits 1 and 2 of DSTS: High gives 0, Full gives 1 and so 0x2
            // in the register, anything else gives 2 and so 0x4.
            uint32_t spd = speed == Speed::High ? 0u : speed == Speed::Full ? 1u : 2u;
            dsts_ = (dsts_ & ~(3u << 1)) | (spd << 1);
            gint_ |= USB_GINT_ENUMDONE;
            updateLine();
        });
        updateLine();
    }

    // SUSPSTS is live state that resume() or busReset() takes back, whereas USBSUSP stays latched
    // until the firmware writes it as 1.
    void suspend()
    {
        dsts_ |= USB_DSTS_SUSPSTS;
        gint_ |= USB_GINT_USBSUSP;
        updateLine();
    }

    void resume()
    {
        dsts_ &= ~USB_DSTS_SUSPSTS;
        gint_ |= USB_GINT_WKUPINT;
        updateLine();
    }

    // Replaces any earlier transfer together with its result. If endpoint 0 OUT is not armed yet,
    // the transfer waits in Setup and a later register write carries it on.
    void startControl(const std::string &setup, const std::string &outData)
    {
        ctl_ = Control();
        ctl_.phase = Phase::Setup;
        ctl_.setup = setup;
        ctl_.outData = outData;
        // wLength is little-endian: bytes 0x12, 0x01 give 0x0112, or 274. The uint8_t casts stop
        // bytes of 0x80 and above from sign-extending into the other half.
        if (setup.size() >= 8)
            ctl_.wLength = uint16_t(uint8_t(setup[6]) | uint8_t(setup[7]) << 8);
        pump();
        updateLine();
    }

    void hostOut(unsigned ep, const std::string &data)
    {
        // Endpoint 0 is driven only through startControl(). An empty entry would look like a short
        // packet to pump() and complete the firmware's transfer without data.
        if (ep == 0 || ep >= kEps || data.empty())
            return;
        out_[ep].outQueue.push_back(data);
        pump();
        updateLine();
    }

    // Includes the unsent rest of a partly sent entry, since pump() erases bytes from the front as
    // they go out.
    size_t outPending(unsigned ep) const
    {
        size_t n = 0;
        if (ep < kEps)
            for (const std::string &s : out_[ep].outQueue)
                n += s.size();
        return n;
    }

    // A paused IN endpoint stays enabled, so the firmware sees its transfer as still pending.
    // Unpausing pumps at once and takes a chunk that was already armed. Control transfers on
    // endpoint 0 do not look at this flag.
    void setPaused(unsigned ep, bool paused)
    {
        if (ep >= kEps)
            return;
        in_[ep].paused = paused;
        pump();
        updateLine();
    }

    Control ctl_;
    std::array<Ep, kEps> in_{};
    std::array<Ep, kEps> out_{};
    uint32_t dcfg_ = 0;
    uint32_t dctl_ = USB_DCTL_SFTDISCON;
    uint32_t pcgcctl_ = 0;
    bool remoteWakeup_ = false;

private:
    uint32_t readEp(uint32_t offset)
    {
        bool isIn = offset < kOutBase;
        // Each direction has sixteen slots of 0x20 bytes. Offset 0xb48 is OUT endpoint 2, register
        // 0x08, its interrupt bits.
        Ep &e = (isIn ? in_ : out_)[((offset - (isIn ? kInBase : kOutBase)) / 0x20)];
        switch (offset % 0x20) {
        case 0x00: return e.ctl | (e.nak ? USB_EPCTL_NAKSTS : 0u);
        case 0x08: return e.intr;
        case 0x10: return e.tsiz;
        case 0x14: return e.dma;
        case 0x18: return isIn ? 256u : 0u;
        default: return 0;
        }
    }

    void writeEp(uint32_t offset, uint32_t value)
    {
        bool isIn = offset < kOutBase;
        Ep &e = (isIn ? in_ : out_)[((offset - (isIn ? kInBase : kOutBase)) / 0x20)];
        switch (offset % 0x20) {
        case 0x00: {
            // When a write carries both NAK commands, the clear is applied last and wins.
            if (value & USB_EPCTL_SNAK)
                e.nak = true;
            if (value & USB_EPCTL_CNAK)
                e.nak = false;
            if (value & USB_EPCTL_SETD0PID)
                e.d0pid++;
            // Command bits act once and must not read back as stored state; NAKSTS is dropped
            // because readEp() derives it from nak.
            uint32_t kept = value & ~(USB_EPCTL_SNAK | USB_EPCTL_CNAK | USB_EPCTL_SETD0PID | USB_EPCTL_EPDIS |
                                      (1u << 29) | USB_EPCTL_NAKSTS);
            // Taken from the old control value, so disabling an idle endpoint raises no disabled
            // interrupt.
            bool wasEnabled = (e.ctl & USB_EPCTL_EPENA) != 0;
            if ((value & USB_EPCTL_EPDIS) && wasEnabled) {
                kept &= ~USB_EPCTL_EPENA;
                e.intr |= USB_EPINT_EPDISBLD;
                e.nak = true;
            }
            e.ctl = kept;
            break;
        }
        case 0x08: e.intr &= ~(value & kEpIntBits); break;
        case 0x10: e.tsiz = value; break;
        case 0x14: e.dma = value; break;
        default: break;
        }
    }

    void writeGlobal(uint32_t offset, uint32_t value)
    {
        switch (offset) {
        case 0x004: break; /* GOTGINT: nothing latched */
        case 0x008: gahbcfg_ = value; break;
        case 0x00c: gusbcfg_ = value; break;
        case 0x010:
            if (value & USB_GRSTCTL_CSRST)
                softReset();
            break;
        case 0x014: gint_ &= ~(value & kGintW1c); break;
        case 0x018: gintmsk_ = value; break;
        case 0x024: grxfsiz_ = value; break;
        case 0x028: gnptxfsiz_ = value; break;
        case 0x800: dcfg_ = value; break;
        case 0x804:
            // The set and clear commands become flags in gint_ and are not stored in dctl_.
            // GOUTNAKEFF also holds back the OUT loop in pump().
            if (value & USB_DCTL_SGNPINNAK)
                gint_ |= USB_GINT_GINNAKEFF;
            if (value & USB_DCTL_CGNPINNAK)
                gint_ &= ~USB_GINT_GINNAKEFF;
            if (value & USB_DCTL_SGOUTNAK)
                gint_ |= USB_GINT_GOUTNAKEFF;
            if (value & USB_DCTL_CGOUTNAK)
                gint_ &= ~USB_GINT_GOUTNAKEFF;
            // Remembered separately so the host still sees the signal after the firmware has
            // cleared the bit; takeRemoteWakeup() consumes it.
            if (value & USB_DCTL_RMTWKUPSIG)
                remoteWakeup_ = true;
            dctl_ = value & ~(USB_DCTL_SGNPINNAK | USB_DCTL_CGNPINNAK | USB_DCTL_SGOUTNAK | USB_DCTL_CGOUTNAK);
            break;
        case 0x810: diepmsk_ = value; break;
        case 0x814: doepmsk_ = value; break;
        case 0x81c: daintmsk_ = value; break;
        case 0xe00: pcgcctl_ = value; break;
        default:
            if (offset >= 0x104 && offset < 0x140)
                dieptxf_[(offset - 0x104) / 4] = value;
            break;
        }
    }

    /* The core's registers return to their reset values; what the host
     * queued stays on the host's side. */
    void softReset()
    {
        gahbcfg_ = 0;
        gint_ = 0;
        gintmsk_ = 0;
        dcfg_ = 0;
        diepmsk_ = doepmsk_ = daintmsk_ = 0;
        // Received bytes, the paused flag and the toggle-reset count survive along with the OUT
        // queues.
        for (unsigned i = 0; i < kEps; i++) {
            for (Ep *e : {&in_[i], &out_[i]}) {
                e->ctl = e->intr = e->tsiz = e->dma = 0;
                e->nak = true;
            }
        }
    }

    // IN endpoints occupy bits 0 to 15 and OUT endpoints bits 16 to 31. Pending unmasked bits on
    // IN 1 and OUT 2 give 0x40002. One mask per direction applies to all its endpoints.
    uint32_t daint() const
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < kEps; i++) {
            if (in_[i].intr & diepmsk_)
                v |= 1u << i;
            if (out_[i].intr & doepmsk_)
                v |= 1u << (16 + i);
        }
        return v;
    }

    // The summary bits are rebuilt on each read, so firmware clears them by clearing or masking
    // the endpoint's own bits, not by writing GINTSTS.
    uint32_t gintsts() const
    {
        uint32_t v = gint_;
        uint32_t d = daint() & daintmsk_;
        if (d & 0xffffu)
            v |= USB_GINT_IEPINT;
        if (d >> 16)
            v |= USB_GINT_OEPINT;
        return v;
    }

    // The line is a level, not a pulse, so this has to run after any change to interrupt bits,
    // masks or the global enable.
    void updateLine()
    {
        bool on = (gahbcfg_ & USB_GAHBCFG_GLBL_INTR_EN) && (gintsts() & gintmsk_) != 0;
        irqSetLevel(HAL_SYSIRQ_USB, on);
    }

    static bool enabled(const Ep &e) { return (e.ctl & USB_EPCTL_EPENA) != 0; }
    static bool stalled(const Ep &e) { return (e.ctl & USB_EPCTL_STALL) != 0; }
    // Endpoint 0 encodes its packet size in two bits, 0 for 64 down to 3 for 8. Elsewhere the size
    // is stored directly, and an unset 0 becomes 64 so that a packet can carry data.
    unsigned mps(unsigned n, const Ep &e) const
    {
        if (n == 0) {
            static const unsigned kEp0[4] = {64, 32, 16, 8};
            return kEp0[e.ctl & 3u];
        }
        unsigned m = USB_EPCTL_GET_MPS(e.ctl);
        return m == 0 ? 64 : m;
    }

    /* The endpoint's DMA moves `size` bytes between memory and `data`;
     * false (and the AHB error) when the address is outside RAM. */
    bool dmaOk(Ep &e, uint32_t size)
    {
        // Zero-length transfers pass without a valid address. On failure the endpoint is disabled,
        // which keeps pump() from retrying the same bad address.
        if (size == 0 || dmaRange(e.dma, size))
            return true;
        e.intr |= USB_EPINT_AHBERR;
        e.ctl &= ~USB_EPCTL_EPENA;
        return false;
    }

    /* IN endpoint: the whole programmed chunk goes to the host. */
    std::string takeIn(unsigned n)
    {
        Ep &e = in_[n];
        uint32_t size = USB_EPTSIZ_GET_XFERSIZE(e.tsiz);
        std::string data;
        if (!dmaOk(e, size))
            return data;
        data.assign(reinterpret_cast<const char *>(uintptr_t(e.dma)), size);
        // The address register advances past the moved data and the size drops to zero, so
        // firmware reading them back sees a consumed transfer.
        e.dma += size;
        e.tsiz = 0;
        e.ctl &= ~USB_EPCTL_EPENA;
        e.intr |= USB_EPINT_XFERCOMPL;
        return data;
    }

    /* OUT endpoint: one packet from the host into the programmed buffer.
     * Returns true when the chunk completed. */
    bool putOut(Ep &e, const std::string &packet)
    {
        uint32_t room = USB_EPTSIZ_GET_XFERSIZE(e.tsiz);
        // Clipping protects the firmware's buffer in the control phases, where the packet is not
        // checked against the programmed size beforehand.
        uint32_t n = uint32_t(packet.size()) < room ? uint32_t(packet.size()) : room;
        if (!dmaOk(e, n))
            return true;
        if (n != 0)
            memcpy(reinterpret_cast<void *>(uintptr_t(e.dma)), packet.data(), n);
        e.dma += n;
        uint32_t pkts = USB_EPTSIZ_GET_PKTCNT(e.tsiz);
        pkts = pkts > 0 ? pkts - 1 : 0;
        // The size field keeps the room left over: 512 programmed and a 64-byte packet leave 448,
        // so the firmware can work out the received length by subtraction. Completion and the
        // enable bit are left to the caller.
        e.tsiz = USB_EPTSIZ_XFERSIZE(room - n) | USB_EPTSIZ_PKTCNT(pkts) | (e.tsiz & (3u << 29));
        return true;
    }

    void pump()
    {
        if (!attached())
            return;
        // One call can run through several phases when both directions of endpoint 0 are armed.
        // Each successful step uses up an enable bit or ends the transfer; the guard is an upper
        // bound on top.
        for (int guard = 0; guard < 64 && pumpControl(); guard++) {
        }
        for (unsigned n = 1; n < kEps; n++) {
            Ep &ie = in_[n];
            // An IN transfer goes to the host as one chunk, whatever its packet count, and needs
            // arming again for the next.
            if (enabled(ie) && !stalled(ie) && !ie.paused) {
                std::string chunk = takeIn(n);
                if (ie.intr & USB_EPINT_XFERCOMPL) {
                    ie.inBytes += chunk;
                    ie.inChunks.push_back(chunk);
                }
            }
            Ep &oe = out_[n];
            // One armed buffer can take several packets, even from successive queue entries, until
            // a short packet or a full count closes it.
            while (enabled(oe) && !stalled(oe) && !oe.nak && !oe.outQueue.empty() &&
                   !(gint_ & USB_GINT_GOUTNAKEFF)) {
                unsigned m = mps(n, oe);
                std::string &front = oe.outQueue.front();
                std::string packet = front.substr(0, m);
                uint32_t room = USB_EPTSIZ_GET_XFERSIZE(oe.tsiz);
                if (packet.size() > room)
                    break; /* babble would follow: the host waits for a larger buffer */
                putOut(oe, packet);
                front.erase(0, packet.size());
                if (front.empty())
                    oe.outQueue.pop_front();
                // With 64-byte packets and a 512-byte buffer, 100 queued bytes arrive as 64 and
                // 36, and the short second packet completes the transfer. Exactly 128 bytes leave
                // it open if room and packet count remain.
                if (packet.size() < m || USB_EPTSIZ_GET_XFERSIZE(oe.tsiz) == 0 ||
                    USB_EPTSIZ_GET_PKTCNT(oe.tsiz) == 0) {
                    oe.ctl &= ~USB_EPCTL_EPENA;
                    oe.intr |= USB_EPINT_XFERCOMPL;
                }
            }
        }
    }

    // Done has no step in pumpControl(), so the result stays readable until the next
    // startControl() or busReset().
    void finishControl(bool stall)
    {
        ctl_.result.done = true;
        ctl_.result.stalled = stall;
        ctl_.phase = Phase::Done;
    }

    /* One step of the host's control transfer; true when something moved. */
    bool pumpControl()
    {
        Ep &i0 = in_[0];
        Ep &o0 = out_[0];
        switch (ctl_.phase) {
        case Phase::Setup: {
            // The firmware must have armed endpoint 0 OUT before a setup packet can be delivered.
            if (!enabled(o0))
                return false;
            /* A setup packet is always accepted and clears a stall. */
            i0.ctl &= ~USB_EPCTL_STALL;
            o0.ctl &= ~USB_EPCTL_STALL;
            putOut(o0, ctl_.setup);
            o0.ctl &= ~USB_EPCTL_EPENA;
            o0.intr |= USB_EPINT_SETUP;
            // Bit 7 of the first setup byte gives the direction. 0x80 with wLength 18 goes to
            // DataIn; with wLength 0 either direction goes to StatusIn.
            bool toHost = !ctl_.setup.empty() && (uint8_t(ctl_.setup[0]) & 0x80) != 0;
            ctl_.phase = ctl_.wLength == 0 ? Phase::StatusIn : toHost ? Phase::DataIn : Phase::DataOut;
            return true;
        }
        case Phase::DataIn:
            if (stalled(i0)) {
                finishControl(true);
                return true;
            }
            if (enabled(i0)) {
                // Read before takeIn(), which zeroes the size register.
                uint32_t size = USB_EPTSIZ_GET_XFERSIZE(i0.tsiz);
                std::string chunk = takeIn(0);
                ctl_.result.data += chunk;
                // A short or empty chunk, or reaching wLength, ends the data phase. With 64-byte
                // packets and wLength 255, an 18-byte chunk ends it, while a 64-byte chunk waits
                // for another, possibly empty, one.
                if (size == 0 || size % mps(0, i0) != 0 || ctl_.result.data.size() >= ctl_.wLength)
                    ctl_.phase = Phase::StatusOut;
                return true;
            }
            return false;
        case Phase::StatusOut:
            if (stalled(o0)) {
                finishControl(true);
                return true;
            }
            if (enabled(o0)) {
                putOut(o0, std::string());
                o0.ctl &= ~USB_EPCTL_EPENA;
                o0.intr |= USB_EPINT_XFERCOMPL | USB_EPINT_STSPHSERCVD;
                finishControl(false);
                return true;
            }
            return false;
        case Phase::DataOut:
            if (stalled(o0)) {
                finishControl(true);
                return true;
            }
            if (enabled(o0)) {
                // One packet is sent per arming: 100 bytes need two, of 64 and 36. outSent never
                // passes the data size, which substr() requires. With no data at all, an empty
                // packet ends the phase.
                std::string packet = ctl_.outData.substr(ctl_.outSent, mps(0, o0));
                putOut(o0, packet);
                ctl_.outSent += packet.size();
                o0.ctl &= ~USB_EPCTL_EPENA;
                o0.intr |= USB_EPINT_XFERCOMPL;
                if (ctl_.outSent >= ctl_.outData.size() || packet.size() < mps(0, o0))
                    ctl_.phase = Phase::StatusIn;
                return true;
            }
            return false;
        case Phase::StatusIn:
            if (stalled(i0)) {
                finishControl(true);
                return true;
            }
            if (enabled(i0)) {
                // Taken only to complete the firmware's transfer; the returned bytes are not part
                // of the result.
                takeIn(0);
                finishControl(false);
                return true;
            }
            return false;
        default:
            return false;
        }
    }

    uint32_t gotgctl_ = USB_GOTGCTL_BSESVLD;
    uint32_t gahbcfg_ = 0;
    uint32_t gusbcfg_ = 0;
    // Holds only latched bits; read interrupt status through gintsts() to include the endpoint
    // summaries.
    uint32_t gint_ = 0;
    uint32_t gintmsk_ = 0;
    uint32_t grxfsiz_ = 0;
    uint32_t gnptxfsiz_ = 0;
    uint32_t dsts_ = 0;
    uint32_t diepmsk_ = 0;
    uint32_t doepmsk_ = 0;
    uint32_t daintmsk_ = 0;
    std::array<uint32_t, 15> dieptxf_{};
    // Zero means that no enumeration event is pending.
    uint64_t enumEvent_ = 0;
};

// Shared by bus accesses and host calls, so the functions below hold the chip lock whenever they
// touch it.
UsbModel gModel;
// Atomic because the plug functions and hostPlugged() use it without the chip lock.
std::atomic<bool> gHostPlugged{false};

void powerOn()
{
    gModel.reset();
    busAttach(REG_USBC_BASE, REG_USBC_SIZE, &gModel);
}

// Its constructor registers the hook during static initialisation, after gModel, which is defined
// earlier in the same file.
struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

// Only records the plug and tells the PMIC model; the caller still issues busReset() to start
// enumeration.
void plugHost()
{
    gHostPlugged = true;
    pmicSetUsbHost(true);
}

void unplugHost()
{
    gHostPlugged = false;
    pmicSetUsbHost(false);
}

bool hostPlugged() { return gHostPlugged; }

bool attached()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.attached();
}

void busReset(Speed speed)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    gModel.busReset(speed);
}

void suspend()
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.suspend();
}

void resume()
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.resume();
}

bool takeRemoteWakeup()
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Read and cleared under one lock, so a signal is reported once; several signals between calls
    // merge into one.
    bool r = gModel.remoteWakeup_;
    gModel.remoteWakeup_ = false;
    return r;
}

void startControl(const std::string &setup, const std::string &outData)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    gModel.startControl(setup, outData);
}

ControlResult controlResult()
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    // Returns a copy made under the lock. Callers poll until done is set, as startControl() may
    // return before the transfer ends.
    return gModel.ctl_.result;
}

std::string setupPacket(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length)
{
    const char b[8] = {char(requestType), char(request), char(value & 0xff), char(value >> 8),
                       char(index & 0xff), char(index >> 8), char(length & 0xff), char(length >> 8)};
    // The explicit length is needed because packets contain zero bytes. Arguments 0x80, 6, 0x0100,
    // 0, 18 give 80 06 00 01 00 00 12 00.
    return std::string(b, 8);
}

void hostOut(unsigned ep, const std::string &data)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    gModel.hostOut(ep, data);
}

size_t hostOutPending(unsigned ep)
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.outPending(ep);
}

std::string hostIn(unsigned ep)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    if (ep >= 16)
        return std::string();
    std::string s;
    // Swapping hands over the bytes and empties the buffer in one step, so the next call returns
    // only newer data.
    s.swap(gModel.in_[ep].inBytes);
    return s;
}

std::vector<std::string> hostInChunks(unsigned ep)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    std::vector<std::string> v;
    if (ep < 16)
        v.swap(gModel.in_[ep].inChunks);
    return v;
}

void setInPaused(unsigned ep, bool paused)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    gModel.setPaused(ep, paused);
}

uint8_t address()
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Reports what the firmware last wrote to DCFG; the model does not use the address to route
    // traffic.
    return uint8_t(USB_DCFG_GET_DEVADDR(gModel.dcfg_));
}

bool epStalled(unsigned ep, bool in)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (ep >= 16)
        return false;
    return ((in ? gModel.in_ : gModel.out_)[ep].ctl & USB_EPCTL_STALL) != 0;
}

unsigned toggleResets(unsigned ep, bool in)
{
    std::lock_guard<ChipLock> lock(chipLock());
    if (ep >= 16)
        return 0;
    // Counts since the last power-on reset; callers compare two readings to detect a toggle reset.
    return (in ? gModel.in_ : gModel.out_)[ep].d0pid;
}

unsigned testMode()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return (gModel.dctl_ >> 4) & 7u;
}

bool clockStopped()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return (gModel.pcgcctl_ & USB_PCGCCTL_STOPPCLK) != 0;
}

} // namespace sim::usb
