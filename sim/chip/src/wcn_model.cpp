/* Model of the WCN subsystem; see sim_wcn.h. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "hal_chip.h"
#include "hal_pmic_reg.h"
#include "hal_wcn.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "sim_wcn.h"
#include "wcn_rf_test.h"
#include "wcn_voice.h"

namespace sim::wcn {

namespace {

// Simulates the WCN register blocks, a Wi-Fi receiver that hears beacons, and the Bluetooth
// controller, all on the virtual clock. Bus accesses enter through a Window and reach the single
// Model, which updates registers, schedules clock events, moves bytes through two rings in chip
// RAM and sets interrupt levels. Host bytes taken from the ring can be split into packets and sent
// over a socket to an emulated controller; a reader thread brings the answers back while a holder
// thread keeps virtual time waiting for them. The exported functions and both threads share the
// Model under the chip lock.
constexpr unsigned kWcnDomainBit = 3; /* PMIC power-down bit of the "WCN " rail */
constexpr Tick kPowerOnTicks = 200;    /* 100 us */
constexpr Tick kConsumeTicks = kTicksPerMs;
constexpr uint32_t kCtrl1 = CONFIG_BTFW_RAM_ADDRESS + 0x540;
constexpr uint32_t kSendRing = CONFIG_BTFW_RAM_ADDRESS + CONFIG_BTFW_RAM_SIZE - 0x4000; /* ours, its input */
// Starts 0x800 = 2048 bytes after kSendRing, exactly where that ring ends, so neither start nor
// kRingSize can change alone.
constexpr uint32_t kRecvRing = CONFIG_BTFW_RAM_ADDRESS + CONFIG_BTFW_RAM_SIZE - 0x3800;
// A power of two, so the position (count % kRingSize) stays continuous when a free-running 32-bit
// count wraps to zero.
constexpr uint32_t kRingSize = 2048;
constexpr uint32_t kBlockOffset = 512, kBlockSize = 276; /* the parameter block in code memory */

// Uses the chip address directly as a host pointer, so chip RAM must be mapped at that same
// address in this process.
uint32_t *word(uint32_t address) { return reinterpret_cast<uint32_t *>(uintptr_t(address)); }

/* The bridge's waiting primitives live as long as the process: its threads
 * may still wait on them while static objects are destroyed at exit. */
struct Bridge {
    Agent agent{"WCN bridge"};
    // The _any variant is needed because the holder waits with a lock over ChipLock, not over
    // std::mutex.
    std::condition_variable_any cv;
};
Bridge &bridge()
{
    static Bridge *b = [] {
        HostAllocScope host;
        return new Bridge;
    }();
    return *b;
}

/* The bridge's threads end with its connection and are joined there: a
 * test that forks a second stack after an earlier case needs a process
 * without threads left over from it. Never destroyed (see Bridge). */
struct BridgeThreads {
    // Both stay unjoinable until connectController() assigns them. Assigning over a thread that is
    // still joinable would terminate the process, so disconnectController() joins them first.
    std::thread holder, reader;
};
BridgeThreads &bridgeThreads()
{
    static BridgeThreads *t = [] {
        HostAllocScope host;
        return new BridgeThreads;
    }();
    return *t;
}

// State of all the blocks plus the bridge's bookkeeping. No method takes a lock: the exported
// functions and the bridge threads hold chipLock() around each use, and a new caller must do the
// same.
class Model {
public:
    /* ---- registers by block ---- */
    uint32_t readSys(uint32_t offset)
    {
        switch (offset) {
        case 0x00: return clken_;
        case 0x04: return btfmCtrl_;
        // Worked out at each read, so a polling host sees the bit appear through the passing of
        // time alone, without an event.
        case 0x08: return on() ? WCN_BTFM_STAT_ON : 0;
        case 0x0c: return div_;
        case 0x10: return uartDisable_;
        case 0x14:
        case 0x18:
        case 0x1c:
        case 0x20:
        // Offsets 0x14 to 0x24 map to indices 0 to 4, the full size of the array.
        case 0x24: return btSleepWords_[(offset - 0x14) / 4];
        case 0x60: return btCpu_;
        case 0x64: return btBoot_;
        default: return 0;
        }
    }
    void writeSys(uint32_t offset, uint32_t v)
    {
        switch (offset) {
        case 0x00: clken_ = v; break;
        case 0x04:
            // Only the change to PON stamps the time; writing PON again does not restart the
            // power-up delay.
            if (v == WCN_BTFM_PON && btfmCtrl_ != WCN_BTFM_PON)
                ponAt_ = clock().now();
            btfmCtrl_ = v;
            break;
        case 0x0c: div_ = v; break;
        case 0x10: uartDisable_ = v; break;
        case 0x14:
        case 0x18:
        case 0x1c:
        case 0x20:
        case 0x24: btSleepWords_[(offset - 0x14) / 4] = v; break;
        case 0x60:
            // Only the change to RELEASE boots, and boot() reads btBoot_, so the start address has
            // to be written before the release. Writing any other value stops the controller.
            if (v == WCN_BT_CPU_RELEASE && btCpu_ != WCN_BT_CPU_RELEASE)
                boot();
            else if (v != WCN_BT_CPU_RELEASE)
                load_.running = false;
            btCpu_ = v;
            break;
        case 0x64: btBoot_ = v; break;
        default: break;
        }
    }

    /* ---- the Bluetooth controller's start: what it finds in its memory ---- */
    ControllerLoad load_;
    uint32_t btCpu_ = 0, btBoot_ = 0;
    /* The controller's wake acknowledge, wake request, wake and busy word
     * and clock set-up: kept as written (the controller's sleep is not
     * modelled). */
    uint32_t btSleepWords_[5] = {};

    // Judges the RAM contents at the moment of release. The result is built afresh and replaces
    // load_ whole, so only the release count carries over from earlier starts.
    void boot()
    {
        auto *mem = reinterpret_cast<uint8_t *>(uintptr_t(CONFIG_BTFW_RAM_ADDRESS));
        // The bit is flipped in RAM itself, at image offset 100. That lies outside the ranges
        // imageValid() reads as zero, so the CRC check notices it.
        if (imageFault)
            mem[4 + 100] ^= 0x01; /* one bit of the image lost on its way */
        ControllerLoad l;
        l.releases = load_.releases + 1;
        l.bootAddress = btBoot_;
        // The marker fills the first four bytes and the image follows it, which is why the
        // expected start address is the RAM base plus 4.
        l.markerOk = mem[0] == 0xFF && mem[1] == 0xFF && mem[2] == 0xFF && mem[3] == 0xFF;
        l.imageOk = imageValid(mem + 4);
        const uint8_t *block = mem + kBlockOffset;
        l.blockPresent = block[82] == 1 && le32(block + 244) == 0x00020000u && le32(block + 248) == 0 &&
                         le32(block + 252) == 0 && block[265] == 0 && block[266] == 0 && block[267] == 0 &&
                         block[274] == 0 && block[275] == 0;
        // Address and sleep flags are copied only from a block that passed; otherwise they keep
        // ControllerLoad's defaults. A missing block does not stop the controller from running.
        if (l.blockPresent) {
            memcpy(l.blockAddress, block + 76, 6);
            memcpy(l.sleepFlags, block + 1, 3);
        }
        /* Without its marker, a valid image or the right start address the
         * controller does not run: it never answers. */
        l.running = l.markerOk && l.imageOk && l.bootAddress == CONFIG_BTFW_RAM_ADDRESS + 4;
        load_ = l;
    }

    // Little-endian: 00 00 02 00 gives 0x00020000. The top byte is cast before the shift because a
    // promoted int would be shifted into its sign bit.
    static uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

    /* The stand-in image: "ZBTC", its length, a CRC-32 over it with the CRC
     * field and the parameter-block window as zero. */
    static bool imageValid(const uint8_t *img)
    {
        if (memcmp(img, "ZBTC", 4) != 0)
            return false;
        const uint32_t len = le32(img + 4);
        // The length must cover the whole parameter window, 512 - 4 + 276 = 784 bytes, and be at
        // most 1260. The upper bound also stops a garbage length from driving the loop far beyond
        // the image.
        if (len < kBlockOffset - 4 + kBlockSize || len > 0x4F0 - 4)
            return false;
        uint32_t crc = 0xFFFFFFFFu;
        for (uint32_t i = 0; i < len; i++) {
            // img begins 4 bytes into RAM, so the window is 508 to 783 here. Reading it as zero
            // lets the parameter block be filled in without invalidating the CRC; the CRC field
            // cannot cover itself.
            const bool zero = (i >= 8 && i < 12) || (i >= kBlockOffset - 4 && i < kBlockOffset - 4 + kBlockSize);
            crc ^= zero ? 0 : img[i];
            for (int k = 0; k < 8; k++)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc == le32(img + 8);
    }

    uint32_t readComm(uint32_t offset)
    {
        switch (offset) {
        case 0x00: return cause_;
        case 0x04:
        // The set and clear registers are two ways to write one mask, so both read back the same
        // value.
        case 0x08: return mask_;
        default: return 0;
        }
    }
    void writeComm(uint32_t offset, uint32_t v)
    {
        switch (offset) {
        case 0x04: mask_ |= v; break;
        // Clears just the bits written as 1: a mask of 3 written with 2 here becomes 1. The cause
        // register at 0x10 works the same way.
        case 0x08: mask_ &= ~v; break;
        case 0x0c: ring(v); break;
        case 0x10: cause_ &= ~v; break;
        default: break;
        }
        // Done after each write, so masking or acknowledging the last active cause lowers the line
        // again.
        updateIpcIrq();
    }

    uint32_t readRf(uint32_t offset)
    {
        if (offset == 0x004)
            return wfControl_;
        // Looked up with find() so that reading an offset never written returns 0 without adding
        // an entry.
        auto it = rf_.find(offset);
        return it != rf_.end() ? it->second : 0;
    }
    void writeRf(uint32_t offset, uint32_t v)
    {
        {
            HostAllocScope host;
            // The log keeps each write in order, repeats included, while rf_ holds the latest
            // value per offset for reading back.
            rfWrites_.push_back({offset, v});
            rf_[offset] = v;
        }
        if (offset == 0x000)
            sysControl_ = v;
        if (offset == 0x004)
            wfControl_ = v;
        // A write may have changed the path, the tuning or the channel, so the pending beacon is
        // chosen again.
        reschedule();
    }

    uint32_t readWlan(uint32_t offset)
    {
        switch (offset) {
        case 0x00: return config_;
        case 0x04: return bssidL_;
        case 0x08: return bssidH_;
        // Only the low byte carries the signed value: -70 reads as 0x000000BA, without sign
        // extension into the upper bits.
        case 0x0c: return uint32_t(uint8_t(int8_t(rssi_)));
        case 0x10: return phyAddr_;
        default: return 0;
        }
    }
    void writeWlan(uint32_t offset, uint32_t v)
    {
        switch (offset) {
        case 0x00:
            config_ = v;
            // Drops the latch and its interrupt. While the CLEAR bit stays set listening() is
            // still false, so another write without it is needed before the next beacon can be
            // heard.
            if (v & WCN_WLAN_APB_CLEAR)
                setLatched(false);
            reschedule();
            break;
        case 0x10: phyAddr_ = v; break;
        case 0x14: {
            HostAllocScope host;
            // The address comes from the last write to 0x10 and stays in force, so several data
            // writes in a row are logged under the same address.
            phyWrites_.push_back({phyAddr_, v});
            break;
        }
        default: break;
        }
    }

    // Returns the hardware state to power-on. What a test configured (access points, stuck, echo,
    // imageFault, the tester's signal) and the bridge connection with its traffic counts stay as
    // they are.
    void reset()
    {
        // Pending events would call back into the cleared model, so they are cancelled while their
        // ids are still known.
        if (beaconEvent_ != 0)
            clock().cancel(beaconEvent_);
        if (consumeEvent_ != 0)
            clock().cancel(consumeEvent_);
        beaconEvent_ = consumeEvent_ = 0;
        clken_ = btfmCtrl_ = div_ = uartDisable_ = 0;
        btCpu_ = btBoot_ = 0;
        for (uint32_t &w : btSleepWords_)
            w = 0;
        load_ = ControllerLoad{};
        ponAt_ = 0;
        cause_ = mask_ = 0;
        sysControl_ = wfControl_ = config_ = 0;
        bssidL_ = bssidH_ = 0;
        rssi_ = 0;
        latched_ = false;
        phyAddr_ = 0;
        beacons_ = 0;
        HostAllocScope host;
        rf_.clear();
        rfWrites_.clear();
        phyWrites_.clear();
        toHost_.clear();
        received_.clear();
        fromHost_.clear();
        fromController_.clear();
        vendorAnswered_.clear();
        voice::reset();
        {
            // The signal is the tester's setting, not controller state, so it is carried over the
            // fresh engine.
            RfTestSignal signal = rfTest_.signal;
            rfTest_ = RfTestEngine{};
            rfTest_.signal = signal;
        }
        // With nothing owed any more, the notify below lets a waiting holder stop holding virtual
        // time.
        cmdOutstanding_ = aclOutstanding_ = 0;
        bridge().cv.notify_all();
        // latched_ and cause_ were cleared directly, bypassing the helpers that drive the lines,
        // so both levels are lowered by hand.
        irqSetLevel(HAL_SYSIRQ_WCN_WLAN, false);
        irqSetLevel(HAL_SYSIRQ_WCN_IPC, false);
    }

    bool on() const
    {
        // The register bit means power-down, so the rail is up when the bit is clear.
        bool rail = !(pmicRegister(PMIC_LDO_PD_CTRL0) & (1u << kWcnDomainBit));
        // With PON written at tick 1000 the subsystem reports on from tick 1200, provided the rail
        // is up and no stuck fault is set.
        return !stuck && rail && btfmCtrl_ == WCN_BTFM_PON && clock().now() >= ponAt_ + kPowerOnTicks;
    }

    // Queues first, then moves what fits. Bytes that find the link down or the ring full wait in
    // toHost_ until a later send or until the host signals WCN_IT_RX_EMPTY.
    void controllerSend(const std::vector<uint8_t> &bytes)
    {
        {
            HostAllocScope host;
            toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
        }
        voice::noteToHost(bytes.data(), bytes.size());
        pushToHost();
    }

    /* The world changed: a listening receiver hears the new access points'
     * next beacons (and no longer waits for one that went away). */
    void setAccessPoints(const std::vector<AccessPoint> &list)
    {
        aps = list;
        reschedule();
    }

    std::vector<AccessPoint> aps;
    bool stuck = false, echo = false, imageFault = false;
    std::vector<std::pair<uint32_t, uint32_t>> rfWrites_, phyWrites_;
    std::vector<uint8_t> received_;
    unsigned beacons_ = 0;

private:
    /* ---- Wi-Fi ---- */
    unsigned channel() const { return (wfControl_ & WCN_WF_CHN_MASK) >> WCN_WF_CHN_SHIFT; }

    // Asked both when a beacon is armed and when it fires, so a change in between is caught. A
    // latched beacon blocks further ones until the host clears it.
    bool listening() const
    {
        return (sysControl_ & WCN_RF_SYS_WIFI_PATH) && (wfControl_ & WCN_WF_TUNE) && (config_ & WCN_WLAN_APB_HOLD) &&
               !(config_ & WCN_WLAN_APB_CLEAR) && !(config_ & WCN_WLAN_PHYRX_EN_B) && !latched_ && on();
    }

    // Gives the first beacon strictly later than after. With offset 5 ms and interval 100 ms, 204
    // ms gives 205 ms, but 205 ms gives 305 ms. An interval of 0 counts as 100 ms.
    static Tick nextBeacon(const AccessPoint &ap, Tick after)
    {
        Tick period = Tick(ap.intervalMs == 0 ? 100 : ap.intervalMs) * kTicksPerMs;
        Tick offset = Tick(ap.offsetMs) * kTicksPerMs;
        if (after < offset)
            return offset;
        return offset + ((after - offset) / period + 1) * period;
    }

    // Keeps at most one beacon event pending, the earliest on the tuned channel. Must be called
    // after a change to whatever listening() or the access point list depends on.
    void reschedule()
    {
        if (beaconEvent_ != 0) {
            clock().cancel(beaconEvent_);
            beaconEvent_ = 0;
        }
        if (!listening())
            return;
        // Zero can stand for no beacon found, because nextBeacon() returns a time later than now.
        Tick best = 0;
        for (const AccessPoint &ap : aps) {
            if (ap.channel != channel())
                continue;
            Tick t = nextBeacon(ap, clock().now());
            if (best == 0 || t < best)
                best = t;
        }
        if (best != 0)
            beaconEvent_ = clock().schedule(best, [this] { beacon(); });
    }

    void beacon()
    {
        // The event has fired, so its id is forgotten before reschedule() could try to cancel it.
        beaconEvent_ = 0;
        if (!listening())
            return;
        Tick now = clock().now();
        for (const AccessPoint &ap : aps) {
            // nextBeacon() is strictly later than its argument, so asking from now - 1 yields now
            // exactly when this access point beacons at this tick. If two coincide, the first in
            // the list is heard.
            if (ap.channel != channel() || nextBeacon(ap, now - 1) != now)
                continue;
            // Octet 0 goes into the lowest byte: 11:22:33:44:55:66 is stored as 0x44332211 and
            // 0x6655.
            bssidL_ = uint32_t(ap.bssid[0]) | uint32_t(ap.bssid[1]) << 8 | uint32_t(ap.bssid[2]) << 16 |
                      uint32_t(ap.bssid[3]) << 24;
            bssidH_ = uint32_t(ap.bssid[4]) | uint32_t(ap.bssid[5]) << 8;
            rssi_ = ap.rssi;
            beacons_++;
            setLatched(true);
            return;
        }
        reschedule();
    }

    // Changes the latch and the interrupt level together, so the line stays high until the host
    // clears the beacon.
    void setLatched(bool latched)
    {
        latched_ = latched;
        irqSetLevel(HAL_SYSIRQ_WCN_WLAN, latched);
    }

    /* ---- the Bluetooth controller ---- */
    void updateIpcIrq() { irqSetLevel(HAL_SYSIRQ_WCN_IPC, (cause_ & mask_) != 0); }

    void raise(uint32_t cause)
    {
        cause_ |= cause;
        updateIpcIrq();
    }

    // The ring counts in the control block are used only after the host has set its first word to
    // 1.
    bool linkUp() const { return word(kCtrl1)[0] == 1; }

    void ring(uint32_t v)
    {
        // The host's bytes are taken kConsumeTicks later. Ringing again while that is pending
        // needs no second event, since consume() takes whatever has been published by then.
        if ((v & WCN_IT_DATA_SENT) && consumeEvent_ == 0)
            consumeEvent_ = clock().schedule(clock().now() + kConsumeTicks, [this] { consume(); });
        if (v & WCN_IT_RX_EMPTY)
            pushToHost();
    }

    // Takes what the host has put into the send ring, records it, then echoes or forwards it. th
    // is the host's half of the control block, peer the controller's half, 32 bytes further on.
    void consume()
    {
        consumeEvent_ = 0;
        if (!linkUp())
            return;
        uint32_t *th = word(kCtrl1), *peer = word(kCtrl1 + 32);
        // Word 5 counts bytes put by the host and taken by the controller. The unsigned difference
        // survives a wrap: 0x10 - 0xFFFFFFF0 = 32 bytes.
        uint32_t avail = th[5] - peer[5];
        if (avail > kRingSize)
            avail = kRingSize;
        HostAllocScope host;
        std::vector<uint8_t> got;
        // Reading wraps at the ring's end: 16 bytes from count 2040 come from positions 2040 to
        // 2047, then 0 to 7.
        for (uint32_t n = 0; n < avail; n++)
            got.push_back(*reinterpret_cast<uint8_t *>(uintptr_t(kSendRing + (peer[5] + n) % kRingSize)));
        // The count moves before the cause is raised, so the host finds the freed room when it
        // handles the interrupt.
        peer[5] += avail;
        received_.insert(received_.end(), got.begin(), got.end());
        raise(WCN_CAUSE_DATA_OUT);
        if (echo)
            controllerSend(got);
        if (bridgeFd >= 0 && load_.running)
            forwardFromHost(got);
        else if (bridgeFd >= 0)
            traffic_.bytesNotRunning += got.size();
    }

public:
    /* ---- the bridge to an emulated controller (chip lock held) ---- */
    int bridgeFd = -1;
    // Packets sent to the emulated controller and not yet answered. While either count is nonzero
    // the holder thread keeps waiting.
    unsigned cmdOutstanding_ = 0, aclOutstanding_ = 0;
    BridgeTraffic traffic_;
    std::vector<uint16_t> vendorAnswered_;
    RfTestEngine rfTest_;

    bool bridgeWaiting() const { return cmdOutstanding_ != 0 || aclOutstanding_ != 0; }

    /* Splits the host's byte stream into H4 packets. */
    void forwardFromHost(const std::vector<uint8_t> &bytes)
    {
        fromHost_.insert(fromHost_.end(), bytes.begin(), bytes.end());
        for (;;) {
            if (fromHost_.empty())
                return;
            const uint8_t type = fromHost_[0];
            // A command header is type, two opcode bytes and a length byte; a data header is type,
            // two handle bytes and a two-byte length.
            size_t header = type == 1 ? 4 : type == 2 ? 5 : 0;
            if (header == 0) {
                // Drops one byte at a time until a known type byte turns up.
                fromHost_.erase(fromHost_.begin()); /* not a packet start */
                continue;
            }
            if (fromHost_.size() < header)
                return;
            size_t len = type == 1 ? fromHost_[3] : size_t(fromHost_[3] | fromHost_[4] << 8);
            if (fromHost_.size() < header + len)
                return;
            std::vector<uint8_t> packet(fromHost_.begin(), fromHost_.begin() + long(header + len));
            fromHost_.erase(fromHost_.begin(), fromHost_.begin() + long(header + len));
            const uint16_t opcode = uint16_t(packet[1] | packet[2] << 8);
            std::vector<uint8_t> ret;
            // Tried before the general vendor answer, because opcodes such as 0xFCD1 also have 63
            // in their top six bits. Reset is noted by the engine but returns false, so it still
            // goes to the emulated controller.
            if (type == 1 && rfTest_.command(opcode, packet.data() + 4, packet.size() - 4, clock().now(), ret)) {
                // A Command Complete event: its length covers the credit byte, the two opcode
                // bytes and the return values, so a lone status byte gives 4.
                std::vector<uint8_t> complete = {0x04, 0x0E, uint8_t(3 + ret.size()), 0x01, packet[1], packet[2]};
                complete.insert(complete.end(), ret.begin(), ret.end());
                controllerSend(complete);
                continue;
            }
            if (type == 1 && (opcode >> 10) == 63) {
                vendorAnswered_.push_back(opcode);
                controllerSend({0x04, 0x0E, 0x04, 0x01, packet[1], packet[2], 0x00});
                continue;
            }
            if (type == 1) {
                cmdOutstanding_++;
                traffic_.commandsSent++;
                traffic_.lastCommand = opcode;
            } else
                aclOutstanding_++;
            const uint8_t *p = packet.data();
            size_t left = packet.size();
            // A stream socket may accept only part of a packet, so sending resumes from p.
            // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
            while (left > 0) {
                ssize_t n = ::send(bridgeFd, p, left, MSG_NOSIGNAL);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    break;
                }
                p += n;
                left -= size_t(n);
            }
            bridge().agent.kick();
        }
    }

    /* Notes what the emulated controller answered, then passes it on. */
    void fromEmulated(const uint8_t *bytes, size_t n)
    {
        fromController_.insert(fromController_.end(), bytes, bytes + n);
        for (;;) {
            if (fromController_.empty())
                break;
            const uint8_t type = fromController_[0];
            size_t header = type == 4 ? 3 : type == 2 ? 5 : 0;
            if (header == 0) {
                fromController_.erase(fromController_.begin());
                continue;
            }
            if (fromController_.size() < header)
                break;
            size_t len = type == 4 ? fromController_[2] : size_t(fromController_[3] | fromController_[4] << 8);
            if (fromController_.size() < header + len)
                break;
            if (type == 4) {
                const uint8_t code = fromController_[1];
                traffic_.eventsReceived++;
                if ((code == 0x0E || code == 0x0F) && cmdOutstanding_ > 0) {
                    /* The controller's spontaneous credit report (opcode 0)
                     * answers nothing. */
                    size_t opAt = code == 0x0E ? 4 : 5;
                    const uint16_t opcode =
                        len >= opAt - 1 ? uint16_t(fromController_[opAt] | fromController_[opAt + 1] << 8) : 0;
                    if (opcode != 0) {
                        cmdOutstanding_--;
                        traffic_.commandsAnswered++;
                        traffic_.lastAnswered = opcode;
                    }
                }
                if (code == 0x13 && len >= 1) {
                    unsigned handles = fromController_[3];
                    for (unsigned i = 0; i < handles && 1 + 4 * handles <= len; i++) {
                        size_t at = 3 + 1 + 2 * handles + 2 * i;
                        unsigned count = fromController_[at] | fromController_[at + 1] << 8;
                        aclOutstanding_ = count >= aclOutstanding_ ? 0 : aclOutstanding_ - count;
                    }
                }
                if (code == 0x05) /* a link that dropped owes nothing */
                    aclOutstanding_ = 0;
            }
            fromController_.erase(fromController_.begin(), fromController_.begin() + long(header + len));
        }
        controllerSend(std::vector<uint8_t>(bytes, bytes + n));
        // The holder rechecks the outstanding counts only when woken, and they may just have
        // reached zero.
        bridge().cv.notify_all();
    }

private:
    std::vector<uint8_t> fromHost_, fromController_;

    // Moves queued bytes into the receive ring as far as there is room. What does not fit stays in
    // toHost_, in order.
    void pushToHost()
    {
        if (!linkUp() || toHost_.empty())
            return;
        uint32_t *th = word(kCtrl1), *peer = word(kCtrl1 + 32);
        // Free room, where word 6 counts bytes taken by the host and put by the controller: 100 +
        // 2048 - 2100 = 48. A result above the ring size means inconsistent counts and is treated
        // as full.
        uint32_t space = th[6] + kRingSize - peer[6];
        if (space > kRingSize)
            space = 0;
        uint32_t n = 0;
        while (n < space && !toHost_.empty()) {
            *reinterpret_cast<uint8_t *>(uintptr_t(kRecvRing + (peer[6] + n) % kRingSize)) = toHost_.front();
            toHost_.pop_front();
            n++;
        }
        peer[6] += n;
        // No interrupt is raised when nothing was moved.
        if (n != 0)
            raise(WCN_CAUSE_DATA_IN);
    }

    uint32_t clken_ = 0, btfmCtrl_ = 0, div_ = 0, uartDisable_ = 0;
    Tick ponAt_ = 0;
    uint32_t cause_ = 0, mask_ = 0;
    uint32_t sysControl_ = 0, wfControl_ = 0, config_ = 0, bssidL_ = 0, bssidH_ = 0, phyAddr_ = 0;
    int rssi_ = 0;
    bool latched_ = false;
    std::map<uint32_t, uint32_t> rf_;
    std::deque<uint8_t> toHost_;
    // Ids of the pending clock events; 0 means none is pending.
    uint64_t beaconEvent_ = 0, consumeEvent_ = 0;
};

Model gModel;

enum class Block { Sys, Comm, Rf, BtModem, Wlan };

// Gives the bus one device per register block and routes its accesses to the shared Model. The
// access width is ignored.
class Window : public sim::Device {
public:
    explicit Window(Block b) : block_(b) {}
    uint32_t read(uint32_t offset, unsigned) override
    {
        switch (block_) {
        case Block::Sys: return gModel.readSys(offset);
        case Block::Comm: return gModel.readComm(offset);
        case Block::Rf: return gModel.readRf(offset);
        // One word serves the whole block: the last value written at any offset is read back at
        // every offset.
        case Block::BtModem: return btModem_;
        default: return gModel.readWlan(offset);
        }
    }
    void write(uint32_t offset, uint32_t value, unsigned) override
    {
        switch (block_) {
        case Block::Sys: gModel.writeSys(offset, value); break;
        case Block::Comm: gModel.writeComm(offset, value); break;
        case Block::Rf: gModel.writeRf(offset, value); break;
        case Block::BtModem: btModem_ = value; break;
        default: gModel.writeWlan(offset, value); break;
        }
    }
    // Clears only the window's own word; powerOn() resets the Model.
    void reset() override { btModem_ = 0; }

private:
    Block block_;
    uint32_t btModem_ = 0;
};

Window gSys(Block::Sys), gComm(Block::Comm), gRf(Block::Rf), gBtModem(Block::BtModem), gWlan(Block::Wlan);

void powerOn()
{
    gModel.reset();
    busAttach(REG_WCN_SYS_BASE, REG_WCN_BLOCK_SIZE, &gSys);
    busAttach(REG_WCN_COMM_BASE, REG_WCN_BLOCK_SIZE, &gComm);
    busAttach(REG_WCN_RF_IF_BASE, REG_WCN_BLOCK_SIZE, &gRf);
    busAttach(REG_WCN_BT_MODEM_BASE, REG_WCN_BLOCK_SIZE, &gBtModem);
    busAttach(REG_WCN_WLAN_BASE, REG_WCN_BLOCK_SIZE, &gWlan);
}

// Its constructor registers the hook during static initialisation. gModel and the windows are
// defined above it, so they are already constructed by then.
struct Registration {
    Registration() { chipAddPowerOnHook(powerOn); }
} gRegistration;

} // namespace

void setAccessPoints(const std::vector<AccessPoint> &aps)
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    gModel.setAccessPoints(aps);
}

std::vector<AccessPoint> accessPoints()
{
    // The returned copy is made before the lock is released, so the caller can use it without
    // locking.
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.aps;
}

bool parseBssid(const std::string &text, uint8_t bssid[6])
{
    if (text.size() != 17)
        return false;
    for (unsigned n = 0; n < 17; n++) {
        // Colons belong at positions 2, 5, 8, 11 and 14. The whole text is checked before anything
        // is written, so bssid is untouched on failure.
        bool colon = n % 3 == 2;
        if (colon ? text[n] != ':' : !isxdigit(uint8_t(text[n])))
            return false;
    }
    // Octet n starts at character 3n, so octet 1 is read from characters 3 and 4.
    for (unsigned n = 0; n < 6; n++)
        bssid[n] = uint8_t(strtoul(text.substr(n * 3, 2).c_str(), nullptr, 16));
    return true;
}

bool poweredOn()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.on();
}

namespace {

/* Holds virtual time while the emulated controller owes an answer. A lost
 * answer releases it after a while, so a broken peer cannot hang the run. */
void bridgeHolderMain()
{
    setFirmwareThread(false);
    std::unique_lock<ChipLock> lock(chipLock());
    while (bridge().agent.waitForKick(lock)) {
        // The limit is ten seconds of real time. The chip lock is released during the wait, which
        // lets the reader deliver the answer; a closed bridge ends the wait as well.
        if (!bridge().cv.wait_for(lock, std::chrono::seconds(10),
                                  [] { return !gModel.bridgeWaiting() || gModel.bridgeFd < 0; })) {
            // The missing answers are written off, so the next packet starts from a clean count.
            gModel.cmdOutstanding_ = gModel.aclOutstanding_ = 0;
            gModel.traffic_.holdsGivenUp++;
        }
    }
}

// Owns fd and closes it on leaving. recv() runs without the chip lock, so an idle peer does not
// block the simulation.
void bridgeReaderMain(int fd)
{
    setFirmwareThread(false);
    uint8_t buf[2048];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<ChipLock> lock(chipLock());
        // A different bridgeFd means the bridge was disconnected meanwhile: late bytes are
        // dropped, and bridgeFd is cleared only if it is still this socket.
        if (n <= 0 || gModel.bridgeFd != fd) {
            if (gModel.bridgeFd == fd)
                gModel.bridgeFd = -1;
            bridge().cv.notify_all();
            ::close(fd);
            return;
        }
        gModel.fromEmulated(buf, size_t(n));
    }
}

} // namespace

bool connectController(const std::string &socketPath)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // A path of exactly sizeof(sun_path) characters is refused too, since the terminating zero
    // copied below needs a place.
    if (socketPath.size() >= sizeof(addr.sun_path))
        return false;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return false;
    }
    // Runs only once the new socket is connected, so a failed attempt leaves an existing bridge
    // working. It also joins the old threads before new ones are assigned.
    disconnectController();
    HostAllocScope host;
    {
        std::lock_guard<ChipLock> lock(chipLock());
        // disconnectController() has just stopped the agent, so it is restarted before the new
        // holder waits on it.
        bridge().agent.restart();
        gModel.bridgeFd = fd;
        gModel.cmdOutstanding_ = gModel.aclOutstanding_ = 0;
        gModel.traffic_ = BridgeTraffic{};
    }
    bridgeThreads().holder = std::thread(bridgeHolderMain);
    voice::openAir(socketPath);
    bridgeThreads().reader = std::thread(bridgeReaderMain, fd);
    return true;
}

// Also works without a connection, which connectController() relies on. A reader that already
// ended because its peer closed is still joined here.
void disconnectController()
{
    voice::closeAir();
    {
        std::lock_guard<ChipLock> lock(chipLock());
        if (gModel.bridgeFd >= 0) {
            ::shutdown(gModel.bridgeFd, SHUT_RDWR); /* the reader closes it */
            gModel.bridgeFd = -1;
        }
        gModel.cmdOutstanding_ = gModel.aclOutstanding_ = 0;
        // The holder may be waiting for a kick or for an answer, so both waits are ended.
        bridge().agent.stop();
        bridge().cv.notify_all();
    }
    // Joined after the lock is released: both threads need the chip lock to finish, so joining
    // under it would deadlock.
    BridgeThreads &threads = bridgeThreads();
    if (threads.reader.joinable())
        threads.reader.join();
    if (threads.holder.joinable())
        threads.holder.join();
}

BridgeTraffic bridgeTraffic()
{
    std::lock_guard<ChipLock> lock(chipLock());
    BridgeTraffic t = gModel.traffic_;
    // These three are filled into the copy from live state; traffic_ itself holds only the running
    // totals.
    t.connected = gModel.bridgeFd >= 0;
    t.cmdOutstanding = gModel.cmdOutstanding_;
    t.aclOutstanding = gModel.aclOutstanding_;
    return t;
}

void setControllerImageFault(bool fault)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Takes effect at the next release of the controller's CPU, not on a controller already
    // running.
    gModel.imageFault = fault;
}

ControllerLoad controllerLoad()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.load_;
}

std::vector<uint16_t> vendorCommandsAnswered()
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    return gModel.vendorAnswered_;
}

void setRfTestSignal(const RfTestSignal &signal)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Set this before a receive test starts: the counters are worked out from the current signal
    // over the test's whole elapsed time.
    gModel.rfTest_.signal = signal;
}

RfTestState rfTestState()
{
    std::lock_guard<ChipLock> lock(chipLock());
    HostAllocScope host;
    return gModel.rfTest_.state;
}

void setPowerStuck(bool stuck)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.stuck = stuck;
}

std::vector<std::pair<uint32_t, uint32_t>> rfWrites()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.rfWrites_;
}

std::vector<std::pair<uint32_t, uint32_t>> phyWrites()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.phyWrites_;
}

unsigned beaconsHeard()
{
    std::lock_guard<ChipLock> lock(chipLock());
    return gModel.beacons_;
}

void controllerSend(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Sent even when the load check failed, so a test can inject bytes without a valid image.
    gModel.controllerSend(bytes);
}

std::vector<uint8_t> controllerReceived()
{
    std::lock_guard<ChipLock> lock(chipLock());
    // Reading does not drain the record; it grows until the next power-on reset.
    return gModel.received_;
}

void setControllerEcho(bool echo)
{
    std::lock_guard<ChipLock> lock(chipLock());
    gModel.echo = echo;
}

} // namespace sim::wcn
