// The receiver's firmware update on the virtual clock against a scripted
// boot loader on UART3's far end: frames, numbers, CRCs and padding of one
// image; a NAK answered by the same frame; a loader that NAKs every frame
// or cancels; the image checks; and no update without both images.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../../../../ats/test/ats_uart_test_support.h"
#include "sim_uart.h"
#include "zorv_gnss.h"
#include "zv_file.h"

// Builds firmware images in memory, stores them as UFS files and checks what the sender puts on
// the simulated serial line. In the transfer tests send() stores the image, prepares the
// receiver's state and port, starts loaderTask and calls xmodem_flash_send; the task cuts the
// incoming bytes into frames, records them in a Loader and injects its answers. Sender and task
// meet only at the UART, while send() and the task share the Loader through gLoader, so send()
// waits for the task to end before it returns. The other two tests need no loader and call the
// image checks or the whole update directly.
extern "C" int zv_open_file_init(void);

namespace {

using namespace attest;

constexpr unsigned kUart3 = 2;
constexpr char kAck = 0x06, kNak = 0x15, kCan = 0x18, kEot = 0x04, kStx = 0x02;

// Works bit by bit from the high end with polynomial 0x1021, start value 0 and no final inversion,
// so that the expected values do not come from the code under test. The single byte 0x01 enters as
// 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
uint16_t crc16(const std::string &data)
{
    uint16_t crc = 0;
    for (unsigned char c : data) {
        crc ^= uint16_t(c << 8);
        for (int b = 0; b < 8; b++)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// Overwrites four existing bytes, lowest first: 0x27051956 becomes 56 19 05 27. The string must
// already reach at + 4.
void put32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = char(v >> (8 * i));
}

// The same size and seed give the same image, so a failure can be repeated. The result is 32 bytes
// longer than `size`, which is why callers that want a given total pass that total minus 32.
std::string makeImage(uint32_t size, uint32_t seed)
{
    std::string payload(size, '\0');
    uint32_t x = seed;
    for (char &c : payload) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    // The sum takes the payload as little-endian 32-bit words and wraps at 32 bits. Bytes after
    // the last whole word would not count; the sizes used here are multiples of four, such as 2468
    // bytes for 617 words.
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= payload.size(); i += 4)
        sum += uint32_t(uint8_t(payload[i])) | uint32_t(uint8_t(payload[i + 1])) << 8 |
               uint32_t(uint8_t(payload[i + 2])) << 16 | uint32_t(uint8_t(payload[i + 3])) << 24;
    std::string header(32, '\0');
    put32(header, 0, 0x27051956);
    put32(header, 4, sum);
    put32(header, 12, size);
    // Has to come last, because the CRC covers the first 28 header bytes with the sum and size
    // already in them. It fills the low half of the word, and the high half stays zero.
    put32(header, 28, crc16(header.substr(0, 28)));
    return header + payload;
}

/* The scripted boot loader: answers each whole frame by `policy`. */
enum class Policy { Ack, NakFirstOnce, NakAll, Cancel };
// `frames` gets one entry for each whole frame received, repeats included, so its size counts
// transmissions and not blocks. send() sets `stop`, and the task answers with `stopped` as its
// last use of the object.
struct Loader {
    Policy policy = Policy::Ack;
    std::string pending;
    std::vector<std::string> frames;
    unsigned eots = 0;
    bool stop = false, stopped = false;
};
// Must be set before the task is created, since the task binds to the object once, at its start.
Loader *gLoader;

void loaderTask(void *)
{
    Loader &l = *gLoader;
    while (!l.stop) {
        osiThreadSleep(2);
        sim::HostAllocScope host;
        l.pending += sim::uartTakeTx(kUart3);
        while (!l.pending.empty()) {
            // Tested only where a frame could begin. Frames are cut out whole below, so a 0x04
            // inside a payload is not counted as an end of transmission.
            if (l.pending[0] == kEot) {
                l.eots++;
                l.pending.erase(0, 1);
                sim::uartInject(kUart3, &kAck, 1);
                continue;
            }
            // Drops stray bytes one at a time until a frame start or an end of transmission leads
            // the buffer.
            if (l.pending[0] != kStx) {
                l.pending.erase(0, 1);
                continue;
            }
            // A frame is 1029 bytes: the start byte, the number, its complement, 1024 data bytes
            // and two CRC bytes. A partial one stays in `pending` and is completed by a later
            // poll.
            if (l.pending.size() < 1029)
                break;
            l.frames.push_back(l.pending.substr(0, 1029));
            l.pending.erase(0, 1029);
            char answer = kAck;
            // The frame is already recorded here, so a size of 1 means the first transmission. Its
            // repeat makes the size 2 and is acknowledged.
            if (l.policy == Policy::NakAll || (l.policy == Policy::NakFirstOnce && l.frames.size() == 1))
                answer = kNak;
            if (l.policy == Policy::Cancel)
                answer = kCan;
            sim::uartInject(kUart3, &answer, 1);
        }
    }
    l.stopped = true;
    osiThreadExit();
}

class Xmodem : public ModemWorldAt {
protected:
    void start() override
    {
        startSettingsAndModem({"/config", "/user"});
        // A fatal assertion inside the helper returns only from the helper, so the failure has to
        // be looked for here before going on.
        if (HasFatalFailure())
            return;
        openUart1Channel();
        ASSERT_EQ(zv_open_file_init(), 0);
        zorv_gps_config_param_read();
        gpsautocheck();
    }

    static bool store(const char *name, const std::string &bytes)
    {
        // Mode "wb+" empties an existing file, so a test can store several images under one name
        // in turn.
        ZFILE fd = zv_fopen(name, "wb+");
        if (fd <= 0)
            return false;
        // With an element size of 1 the returned count is in bytes and can be compared with the
        // length to catch a short write.
        const int n = zv_fwrite(bytes.data(), 1, bytes.size(), fd);
        zv_fclose(fd);
        return n == int(bytes.size());
    }

    /* Sends "UFS:boot" holding `image` to a loader with `policy`. */
    int send(const std::string &image, Policy policy, Loader &loader)
    {
        EXPECT_TRUE(store("UFS:boot", image));
        zorv_gnss_state_set(GNSS_FIRMWARE_UPDATE);
        zorv_gnss_uart_reopen(230400);
        loader.policy = policy;
        gLoader = &loader;
        osiThreadCreate("loader", loaderTask, nullptr, 30, 4096, 0);
        const int rc = xmodem_flash_send(2, 8192, "UFS:boot", uint32_t(image.size()));
        // Gives the loader, which polls every 2 ticks of sleep, time to take in whatever the
        // sender wrote last before it is told to stop.
        osiThreadSleep(50);
        loader.stop = true;
        // Without this wait a following send() could start a second task while the first still
        // drains the same UART.
        while (!loader.stopped)
            osiThreadSleep(5);
        zorv_gnss_state_set(GNSS_CLOSE);
        return rc;
    }
};

TEST_F(Xmodem, AnImageOfOneBlockGoesAsThreeNumberedFramesPaddedThenEndOfTransmission)
{
    // 2500 bytes in all need three blocks of 1024, which leaves 572 bytes of padding in the last.
    const std::string image = makeImage(2500 - 32, 7);
    Loader loader;
    // The sender's results checked here are 0 and -1, so -2 shows that the call was not reached.
    int rc = -2;
    auto r = run([&] { rc = send(image, Policy::Ack, loader); });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(loader.frames.size(), 3u);
    std::string data;
    for (size_t i = 0; i < loader.frames.size(); i++) {
        const std::string &f = loader.frames[i];
        EXPECT_EQ(uint8_t(f[1]), i + 1);
        // The third header byte is the complement of the number: frame 1 carries 0x01 and 0xFE.
        EXPECT_EQ(uint8_t(f[2]), uint8_t(~(i + 1)));
        const std::string payload = f.substr(3, 1024);
        const uint16_t crc = crc16(payload);
        EXPECT_EQ(uint8_t(f[1027]), crc >> 8); // high byte first
        EXPECT_EQ(uint8_t(f[1028]), crc & 0xFF);
        data += payload;
    }
    EXPECT_EQ(data.substr(0, image.size()), image);
    EXPECT_EQ(data.find_first_not_of('\x1a', image.size()), std::string::npos);
    EXPECT_EQ(loader.eots, 1u);
}

TEST_F(Xmodem, ANakRepeatsTheFrameAndTheLoaderThatNaksOrCancelsEndsTheTransfer)
{
    const std::string image = makeImage(1000 - 32, 3); /* one frame */
    Loader once, always, cancel;
    int rcOnce = -2, rcAlways = -2, rcCancel = -2;
    auto r = run([&] {
        rcOnce = send(image, Policy::NakFirstOnce, once);
        rcAlways = send(image, Policy::NakAll, always);
        rcCancel = send(image, Policy::Cancel, cancel);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcOnce, 0);
    ASSERT_EQ(once.frames.size(), 2u);
    EXPECT_EQ(once.frames[0], once.frames[1]); // the same frame, the same number
    EXPECT_EQ(rcAlways, -1);
    // The first send and 51 retries, every one frame 1; no end of transmission.
    EXPECT_EQ(always.frames.size(), 52u);
    for (const std::string &f : always.frames)
        EXPECT_EQ(uint8_t(f[1]), 1);
    EXPECT_EQ(always.eots, 0u);
    EXPECT_EQ(rcCancel, -1);
    EXPECT_EQ(cancel.frames.size(), 1u);
    EXPECT_EQ(cancel.eots, 0u);
}

TEST_F(Xmodem, ImageChecksAndTheCrc)
{
    std::string good = makeImage(3000, 5), badCrc = good, badSum = good;
    // Byte 8 is zero in a built header and outside the sum, so only the header CRC can reveal the
    // change.
    badCrc[8] ^= 1;   // a header field under the CRC
    // Byte 100 is payload byte 68, the low byte of word 17. Flipping its lowest bit moves the sum
    // by one, while the header CRC still matches.
    badSum[100] ^= 1; // a payload byte
    int rcGood = -2, rcCrc = -2, rcSum = -2, rcMissing = -2, apGood = -2, apBad = -2;
    auto r = run([&] {
        store("UFS:boot", good);
        rcGood = zorv_gnss_uc6226_check_file("UFS:boot");
        store("UFS:boot", badCrc);
        rcCrc = zorv_gnss_uc6226_check_file("UFS:boot");
        store("UFS:boot", badSum);
        rcSum = zorv_gnss_uc6226_check_file("UFS:boot");
        rcMissing = zorv_gnss_uc6226_check_file("UFS:nothing");
        apGood = zorv_gnss_apflash_check(reinterpret_cast<const uint8_t *>(good.data()), uint32_t(good.size()));
        apBad = zorv_gnss_apflash_check(reinterpret_cast<const uint8_t *>(badSum.data()), uint32_t(badSum.size()));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(rcGood, 0);
    EXPECT_EQ(rcCrc, -1);
    EXPECT_EQ(rcSum, -1);
    EXPECT_EQ(rcMissing, -1);
    EXPECT_EQ(apGood, 0);
    EXPECT_EQ(apBad, -1);
    const std::string pad(1024, '\x1a');
    const auto *p = reinterpret_cast<const uint8_t *>(pad.data());
    EXPECT_EQ(zorv_gnss_crc16(p, pad.size()), crc16(pad));
    EXPECT_EQ(zorv_gnss_crc16_bitwise(p, pad.size()), crc16(pad));
    EXPECT_EQ(zorv_gnss_crc16(reinterpret_cast<const uint8_t *>("123456789"), 9), 0x31C3); // CRC-16/XMODEM
}

TEST_F(Xmodem, WithoutTheFirmwareImageNoUpdateIsTried)
{
    int32_t report = -2;
    // Starts as true so that the final check passes only if the flag was really read back as
    // false.
    bool updated = true;
    std::string sent;
    auto r = run([&] {
        store("UFS:boot", makeImage(500, 1));
        zv_remove("UFS:firm");
        zorv_gnss_state_set(GNSS_FIRMWARE_UPDATE);
        zorv_gnss_uart_reopen(230400);
        // Discards what the port has sent so far, so that `sent` holds only the update's own
        // output.
        sim::uartTakeTx(kUart3);
        zorv_gnss_firmware_update();
        osiThreadSleep(100);
        report = zorv_gnss_report_code_get(ZV_GNSS_FIRMWARE_REPORT_TYPE);
        updated = gnss_operation_param.gnss_firmware_update_success;
        // Taken before the state goes to GNSS_CLOSE, which keeps anything written while closing
        // out of the check.
        const std::string tx = sim::uartTakeTx(kUart3);
        sim::HostAllocScope host;
        sent = tx;
        zorv_gnss_state_set(GNSS_CLOSE);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(report, 3);
    EXPECT_FALSE(updated);
    EXPECT_EQ(sent.find("M!T"), std::string::npos);
}

} // namespace
