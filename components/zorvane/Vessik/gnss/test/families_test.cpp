// The porting layer's location, camera and update families' own rules: the NMEA
// ring's capacity, the receiver options settable before start, the Wi-Fi
// result in the image's records and error numbering, the USB network's NAT
// bits and refusals, the camera's LCD preview scaling, and the update's FTP
// addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_harness.h"
#include "vessik_camera.h"
#include "vessik_fota.h"
#include "vessik_gnss.h"
#include "vessik_usbnet.h"
#include "vessik_wifiscan_convert.h"
#include "zv_datacall.h"

namespace {

// Calls the layer's entry points with chosen inputs and compares the answers with fixed
// expectations. The ring and USB network cases run inside sim::runFirmware: the body stores its
// results in locals captured by reference, and the checks follow once the run has finished. The
// other cases call the functions straight from the test. The ring and receiver option cases depend
// on order, because each step starts from the state the step before it left.
TEST(VessikLocation, NmeaRingKeepsWhatFitsAndDropsTheRest)
{
    uint32_t kept = 0, keptFull = 0, readBack = 0, emptyRead = 0, wrapKept = 0, wrapRead = 0;
    // The input is larger than the 2048 bytes the ring keeps, and the output is larger still, so
    // the read below is limited by what is stored and not by the buffer. The letters repeat every
    // 26 bytes, so data shifted by a few places would not match.
    std::vector<uint8_t> in(3000), out(4000, 0);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t('A' + i % 26);
    bool sameBytes = false, wrappedBytes = false;
    auto r = sim::runFirmware([&] {
        ASSERT_TRUE(vessikGnssRingReset());
        emptyRead = vessikGnssRingRead(out.data(), 100);
        kept = vessikGnssRingWrite(in.data(), 3000);
        // The write before this one filled the ring and nothing has been read since, so not even
        // 10 bytes fit.
        keptFull = vessikGnssRingWrite(in.data(), 10);
        readBack = vessikGnssRingRead(out.data(), 4000);
        sameBytes = std::equal(in.begin(), in.begin() + 2048, out.begin());
        // Across the ring's end: what was written comes back in order.
        wrapKept = vessikGnssRingWrite(in.data() + 100, 1500);
        // Clears the bytes of the first read, so that the next comparison cannot pass on old data.
        std::fill(out.begin(), out.end(), 0);
        wrapRead = vessikGnssRingRead(out.data(), 1000);
        // Only 500 of the 1500 bytes are left, so this read returns less than it asks for. It
        // lands directly behind the first 1000 bytes, which lets one comparison cover both reads.
        wrapRead += vessikGnssRingRead(out.data() + 1000, 1000);
        wrappedBytes = std::equal(in.begin() + 100, in.begin() + 1600, out.begin());
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(emptyRead, 0u);
    EXPECT_EQ(kept, 2048u);
    EXPECT_EQ(keptFull, 0u) << "a full ring drops the whole chunk";
    EXPECT_EQ(readBack, 2048u);
    EXPECT_TRUE(sameBytes);
    EXPECT_EQ(wrapKept, 1500u);
    EXPECT_EQ(wrapRead, 1500u);
    EXPECT_TRUE(wrappedBytes);
}

TEST(VessikLocation, ReceiverOptionsBeforeStart)
{
    struct Row {
        uint32_t type, value;
        int rc;
    };
    // Row order matters: option 0 accepts 7 and then 1, so the later read must give 1. Options 2
    // and 3 refuse 2 and then accept 0. Options 1 and 4 are refused here, and reading option 1
    // gives -1 as well.
    const Row rows[] = {{0, 2, -1}, {0, 8, -1}, {0, 7, 0}, {0, 1, 0}, {1, 0, -1}, {2, 2, -1},
                        {2, 0, 0},  {3, 2, -1}, {3, 0, 0}, {4, 0, -1}};
    for (const Row &row : rows)
        EXPECT_EQ(Vessik_GNSS_Configuration_Set(row.type, row.value), row.rc) << row.type << "," << row.value;
    EXPECT_EQ(Vessik_GNSS_Configuration_Get(0), 1);
    EXPECT_EQ(Vessik_GNSS_Configuration_Get(2), 0);
    EXPECT_EQ(Vessik_GNSS_Configuration_Get(3), 0);
    EXPECT_EQ(Vessik_GNSS_Configuration_Get(1), -1);
    EXPECT_EQ(Vessik_GNSS_enableGST(1), -1);
    // A real buffer with its true size, so that the refusal comes from the missing init and not
    // from the arguments.
    uint8_t nmea[8];
    EXPECT_EQ(Vessik_GNSS_GetNmea(nmea, sizeof nmea), -1) << "before Vessik_GNSS_Init";
    EXPECT_EQ(Vessik_GNSS_Switch(1), -1) << "before Vessik_GNSS_Init";
    EXPECT_EQ(Vessik_GNSS_GetState(nullptr), -1);
}

TEST(VessikLocation, AccessPointsInTheImagesRecord)
{
    std::vector<zv_wifi_ap_info_s> aps(35);
    // The address arrives as its low four bytes and its high two bytes; the image's record has it
    // most significant byte first, 12 34 56 78 9A BC. Channels cycle through 1..13 and the signal
    // falls by one per record, so record 29 has channel 4 and -69.
    for (size_t i = 0; i < aps.size(); i++)
        aps[i] = {0x56789ABCu, 0x1234, uint8_t(i % 13 + 1), int8_t(-40 - int(i))};
    Vessik_WifiScanAPInfoStruct out;
    vessikWifiScanConvert(aps.data(), 35, &out);
    // A longer list is cut to 30 records, not refused. The test stops here on another count,
    // because record 29 is read below.
    ASSERT_EQ(out.ap_nums, 30);
    const uint8_t bssid[6] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.ap_info[0].bssid), 6),
              std::string(reinterpret_cast<const char *>(bssid), 6));
    EXPECT_EQ(out.ap_info[29].channel, 29 % 13 + 1);
    EXPECT_EQ(out.ap_info[29].rssi, -69);
    // The count still holds 30 from the first conversion, so reading 0 shows that a null list
    // resets it even when its stated length is 3.
    vessikWifiScanConvert(nullptr, 3, &out);
    EXPECT_EQ(out.ap_nums, 0);
}

TEST(VessikLocation, WifiScanCodesInTheImagesNumbering)
{
    struct Row {
        uint32_t platform;
        int image;
    };
    // The listed 0x820D.... codes come out as their low byte, for example 0x820D000A as 10. The
    // unrelated code 1 becomes 11, the same number as 0x820D000B.
    const Row rows[] = {{0, 0}, {0x820D0001, 1}, {0x820D0006, 6}, {0x820D000A, 10}, {0x820D000B, 11}, {1, 11}};
    for (const Row &row : rows)
        EXPECT_EQ(vessikWifiScanError(row.platform), row.image) << std::hex << row.platform;
}

TEST(VessikLocation, NatBitsOfBothSims)
{
    // Profiles count from 1 and each SIM has 16 bits: profile 7 of SIM 0 is 1 << 6 = 0x40, and
    // profile 16 of SIM 1 is 1 << (16 + 15). Profile 0 or SIM 2 gives no bit at all.
    EXPECT_EQ(vessikUsbnetNatBit(0, 1), 0x1u);
    EXPECT_EQ(vessikUsbnetNatBit(0, 7), 0x40u);
    EXPECT_EQ(vessikUsbnetNatBit(1, 1), 0x10000u);
    EXPECT_EQ(vessikUsbnetNatBit(1, 16), 0x80000000u);
    EXPECT_EQ(vessikUsbnetNatBit(0, 0), 0u);
    EXPECT_EQ(vessikUsbnetNatBit(2, 1), 0u);
}

// The list itself is proven by the image against the whole module.
TEST(VessikLocation, UsbNetworkRefusals)
{
    int badType = 0, badSim = 0, badProfile = 0, nullType = 0, nullStatus = 0;
    // The two lists start with different values, so they cannot compare equal merely because both
    // reads left them untouched.
    uint32_t listAfterBadType = 1, listBefore = 0;
    auto r = sim::runFirmware([&] {
        zv_datacall_get_nat(&listBefore);
        badType = Vessik_USBNET_SetType(2);
        zv_datacall_get_nat(&listAfterBadType);
        badSim = Vessik_USBNET_GetNat(3, 1);
        badProfile = Vessik_USBNET_SetNat(0, 0, 1);
        nullType = Vessik_USBNET_GetType(nullptr);
        nullStatus = Vessik_USBNET_GetStatus(nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(badType, -1);
    EXPECT_EQ(listAfterBadType, listBefore) << "a refused type leaves the NAT list";
    EXPECT_EQ(badSim, -1);
    EXPECT_EQ(badProfile, -1);
    EXPECT_EQ(nullType, -1);
    EXPECT_EQ(nullStatus, -1);
}

// 640 x 480 onto 240 x 320: pair k from frame pair floor(2.6667 k), row m
// from frame row floor(1.5 m); every LCD row is filled.
TEST(VessikLocation, CameraPreviewScalesByNearestPixelPair)
{
    const uint32_t w = 640, h = 480, lw = 240, lh = 320;
    std::vector<uint16_t> frame(w * h), lcd(lw * lh, 0);
    // Each pixel pair holds its row and pair index.
    for (uint32_t r = 0; r < h; r++)
        for (uint32_t p = 0; p < w / 2; p++) {
            frame[r * w + 2 * p] = uint16_t(r);
            frame[r * w + 2 * p + 1] = uint16_t(p);
        }
    vessikCameraScale(frame.data(), w, h, lcd.data(), lw, lh);
    // Rows 0 to 4 times 1.5 give 0, 1.5, 3, 4.5 and 6, cut to whole rows.
    const uint32_t rows[] = {0, 1, 3, 4, 6};
    // Pairs 0 to 3 times 2.6667 give 0, 2.67, 5.33 and 8, cut to whole pairs.
    const uint32_t pairs[] = {0, 2, 5, 8};
    for (uint32_t m = 0; m < 5; m++)
        for (uint32_t k = 0; k < 4; k++) {
            EXPECT_EQ(lcd[m * lw + 2 * k], rows[m]) << m << "," << k;
            EXPECT_EQ(lcd[m * lw + 2 * k + 1], pairs[k]) << m << "," << k;
        }
    // The last LCD row comes from frame row 319 x 1.5 = 478.5, cut to 478. The LCD buffer started
    // at zero, so this value also shows that the row was written.
    EXPECT_EQ(lcd[(lh - 1) * lw], uint16_t(float(lh - 1) * (float(h) / float(lh))));
}

TEST(VessikLocation, FtpAddressesSplitIntoTheirParts)
{
    struct Row {
        const char *url;
        bool valid;
        // Refused rows leave these null; they are read only for valid rows.
        const char *user = nullptr, *password = nullptr, *host = nullptr, *path = nullptr;
    };
    // The host keeps its port and the path its leading slash; colons inside a bracketed IPv6 host
    // do not split it. The refused rows cover missing credentials, '@' or ':' in the path, no
    // path, an empty host, user or password, a slash in the user, and another scheme.
    const Row rows[] = {
        {"FTP://user:pw@host:21/dir/sub/fota.bin", true, "user", "pw", "host:21", "/dir/sub/fota.bin"},
        {"ftp://u:p@[2001:db8::1]:2121/a/b", true, "u", "p", "[2001:db8::1]:2121", "/a/b"},
        {"FTP://u:p@host/file", true, "u", "p", "host", "/file"},
        {"FTP://host/dir/file", false},
        {"FTP://u:p@host/dir/fi@le", false},
        {"FTP://u:p@host/dir/fi:le", false},
        {"FTP://u:p@host", false},
        {"FTP://u:p@/file", false},
        {"FTP://:p@host/file", false},
        {"FTP://u:@host/file", false},
        {"FTP://u/x:p@host/file", false},
        {"HTTP://u:p@host/file", false},
    };
    for (const Row &row : rows) {
        char user[256], password[256], host[256], path[256];
        // Stops the test on a wrong verdict, since the buffers start uninitialised and may hold no
        // strings to compare.
        ASSERT_EQ(vessikFotaParseFtpUrl(row.url, user, password, host, path), row.valid) << row.url;
        if (!row.valid)
            continue;
        EXPECT_STREQ(user, row.user) << row.url;
        EXPECT_STREQ(password, row.password) << row.url;
        EXPECT_STREQ(host, row.host) << row.url;
        EXPECT_STREQ(path, row.path) << row.url;
    }
    // 255 characters and the terminator would fill a 256-byte buffer exactly, yet such a name is
    // refused.
    const std::string longUser(255, 'u');
    char user[256], password[256], host[256], path[256];
    EXPECT_FALSE(vessikFotaParseFtpUrl(("FTP://" + longUser + ":p@h/f").c_str(), user, password, host, path));
    EXPECT_FALSE(vessikFotaParseFtpUrl(nullptr, user, password, host, path));
}

} // namespace
