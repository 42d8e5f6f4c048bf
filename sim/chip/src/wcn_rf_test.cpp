/* The controller's production RF test: device-under-test mode, the
 * non-signalling and LE tests, and the receive counters a tester's signal
 * gives on the virtual clock. */
#include "wcn_rf_test.h"

namespace sim::wcn {

namespace {

// Answers the controller's radio test commands from a small state machine. Each command is
// recorded, checked for its length and, for a test start, its channel, and then changes the state
// or is refused; a false result hands it back to the caller. Nothing runs in the background:
// received packets are calculated when asked for, from the tester's signal and the time since the
// receive test began.
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kDisallowed = 0x0C;
constexpr uint8_t kBadParams = 0x12;
constexpr int kNoiseFloor = -100;

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Little-endian, and larger values are held at 0xFFFFFFFF instead of wrapping: 0x1F0 becomes F0 01
// 00 00.
void put32(std::vector<uint8_t> &v, uint64_t x)
{
    const uint32_t w = x > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(x);
    for (int i = 0; i < 4; i++)
        v.push_back(uint8_t(w >> (8 * i)));
}

} // namespace

// The command log is moved out and back so it outlives a Reset. The tester's signal is separate
// from state and is not touched.
void RfTestEngine::reset()
{
    HostAllocScope host;
    std::vector<uint16_t> commands = std::move(state.commands);
    state = RfTestState{};
    state.commands = std::move(commands);
    rxStart_ = 0;
}

// Counts only while a receive test runs on the signal's own channel and kind (LE or not). At 1000
// packets per second, 250 ms give 250; multiplying before dividing keeps fractions of a second.
uint64_t RfTestEngine::packetsHeard(Tick now) const
{
    if (!state.rxRunning || !signal.on || signal.le != state.rxLe || signal.channel != state.rxChannel)
        return 0;
    return uint64_t(now - rxStart_) * signal.packetsPerSecond / (1000ull * kTicksPerMs);
}

/* Status, RSSI, then total and error packets, total and error bits. */
void RfTestEngine::counters(Tick now, std::vector<uint8_t> &ret) const
{
    const uint64_t packets = packetsHeard(now);
    const uint64_t bits = packets * signal.bitsPerPacket;
    // With no packet heard there is no signal to measure, so the noise floor is reported.
    const int rssi = packets != 0 ? signal.rssi : kNoiseFloor;
    ret = {kOk, uint8_t(int8_t(rssi))};
    put32(ret, packets);
    // Rounds down: 250 packets at 8 per mille give 2 errors, at 3 per mille none.
    put32(ret, packets * signal.errorPacketsPerMille / 1000);
    put32(ret, bits);
    put32(ret, bits * signal.errorBitsPerMillion / 1000000);
}

// True means ret holds the complete return values; false means the caller must deal with the
// command itself.
bool RfTestEngine::command(uint16_t opcode, const uint8_t *p, size_t len, Tick now, std::vector<uint8_t> &ret)
{
    HostAllocScope host;
    state.commands.push_back(opcode);
    const bool testing = state.txRunning || state.rxRunning;
    // Records the start time, from which packetsHeard() counts.
    auto startRx = [&](bool le, uint8_t channel) {
        state.rxRunning = true;
        state.rxLe = le;
        state.rxChannel = channel;
        rxStart_ = now;
    };
    switch (opcode) {
    case 0x0C03: /* Reset: every test ends; the command itself goes on */
        reset();
        return false;
    case 0x1803:
        state.dut = true;
        ret = {kOk};
        return true;
    case 0xFCD1: /* non-signalling transmit: BR/EDR, then LE */
    case 0xFCD6: {
        const bool le = opcode == 0xFCD6;
        // The length is tested first, so p[1] is read only when present. Bad parameters are
        // reported even while another test is running.
        if (len != 11 || p[1] > (le ? 39 : 79)) {
            ret = {kBadParams};
        } else if (testing) {
            ret = {kDisallowed};
        } else {
            state.txRunning = true;
            state.txLe = le;
            state.txPattern = p[0];
            state.txChannel = p[1];
            state.txPacketType = le16(p + 2);
            state.txPacketLength = le16(p + 4);
            state.txPowerType = p[6];
            state.txPowerValue = le16(p + 7);
            state.txPacketCount = le16(p + 9);
            ret = {kOk};
        }
        return true;
    }
    case 0xFCD2:
    case 0xFCD7:
        // Stopping is accepted even when no transmit test is running.
        ret = {len == 0 ? kOk : kBadParams};
        if (len == 0)
            state.txRunning = false;
        return true;
    case 0xFCD3: /* non-signalling receive */
    case 0xFCD8: {
        const bool le = opcode == 0xFCD8;
        if (len != 11 || p[1] > (le ? 39 : 79)) {
            ret = {kBadParams};
        } else if (testing) {
            ret = {kDisallowed};
        } else {
            startRx(le, p[1]);
            state.rxPattern = p[0];
            state.rxPacketType = le16(p + 2);
            state.rxGain = p[4];
            for (int i = 0; i < 6; i++)
                state.rxAddress[i] = p[5 + i];
            ret = {kOk};
        }
        return true;
    }
    case 0xFCD4:
    case 0xFCD9:
        // The counters can be read repeatedly during a test, but only with the command matching
        // its kind: 0xFCD9 for LE, 0xFCD4 otherwise.
        if (len != 0)
            ret = {kBadParams};
        else if (!state.rxRunning || state.rxLe != (opcode == 0xFCD9))
            ret = {kDisallowed};
        else
            counters(now, ret);
        return true;
    case 0xFCD5:
    case 0xFCDA:
        ret = {len == 0 ? kOk : kBadParams};
        if (len == 0)
            state.rxRunning = false;
        return true;
    case 0xFCDB:
        ret = {len == 1 ? kOk : kBadParams};
        // Kept until Reset, as are the power and gain settings below.
        if (len == 1)
            state.rfPath = p[0];
        return true;
    case 0xFCDC:
        ret = {kOk, state.rfPath};
        return true;
    case 0xFCE1:
        ret = {len == 3 ? kOk : kBadParams};
        if (len == 3) {
            state.powerSettingType = p[0];
            state.powerSettingValue = le16(p + 1);
        }
        return true;
    case 0xFCE2:
        ret = {len == 1 ? kOk : kBadParams};
        if (len == 1)
            state.rxGainSetting = p[0];
        return true;
    case 0x201D: /* LE receiver test, versions 1 to 3 */
    case 0x2033:
    case 0x204F: {
        const size_t need = opcode == 0x201D ? 1 : opcode == 0x2033 ? 3 : 7;
        // Version 3 carries p[6] further bytes, so p[6] = 4 needs 7 + 4 = 11. The first test
        // guarantees that p[6] exists when it is read.
        if (len < need || p[0] > 39 || (opcode == 0x204F ? len != need + p[6] : len != need))
            ret = {kBadParams};
        else if (testing)
            ret = {kDisallowed};
        else {
            startRx(true, p[0]);
            ret = {kOk};
        }
        return true;
    }
    case 0x201E: /* LE transmitter test, versions 1 to 4 */
    case 0x2034:
    case 0x2050:
    case 0x207B: {
        const size_t need = opcode == 0x201E ? 3 : opcode == 0x2034 ? 4 : 7;
        // For p[6] = 2, version 3 needs 9 bytes and version 4, with one more trailing byte, 10. A
        // short command never reads p[6].
        const size_t expected = opcode == 0x2050 ? need + (len >= 7 ? p[6] : 0)
                                : opcode == 0x207B ? need + (len >= 7 ? p[6] : 0) + 1
                                                    : need;
        if (len < need || len != expected || p[0] > 39)
            ret = {kBadParams};
        else if (testing)
            ret = {kDisallowed};
        else {
            state.txRunning = true;
            state.txLe = true;
            state.txChannel = p[0];
            state.txPacketLength = p[1];
            state.txPattern = p[2];
            ret = {kOk};
        }
        return true;
    }
    case 0x201F: { /* LE Test End: the packets an LE receiver test heard */
        // Taken before rxRunning is cleared below, since packetsHeard() returns 0 for a stopped
        // test.
        const uint64_t packets = state.rxLe ? packetsHeard(now) : 0;
        // The answer has room for 16 bits, so 70000 packets are reported as 65535.
        const uint16_t n = packets > 0xFFFF ? 0xFFFF : uint16_t(packets);
        ret = {kOk, uint8_t(n), uint8_t(n >> 8)};
        // Only LE tests end here; a BR/EDR test keeps running until its own stop command or Reset.
        if (state.txLe)
            state.txRunning = false;
        if (state.rxLe)
            state.rxRunning = false;
        return true;
    }
    default:
        return false;
    }
}

} // namespace sim::wcn
