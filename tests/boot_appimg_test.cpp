// The application-image loader: a real image (tests/appimg, packed by
// tools/appimg) loaded from the flash window, bound to the export table and
// entered, calling back into the firmware; and the checks that reject images.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app_image.h"
#include "calclib.h"
#include "drv_host_cmd.h"
#include "drv_secure.h"
#include "osi_api.h"
#include "sim_debug_port.h"
#include "sim_efuse.h"
#include "sim_flash.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::flash::Chip;

// The simulated chip is addressed from 0, while the firmware sees the flash mapped from
// 0x60000000, so the difference is where the image window lies in the chip.
constexpr uint32_t kWindowOffset = APP_IMAGE_FLASH_START - 0x60000000;

// A file that cannot be opened gives an empty vector, which is why the tests check the size of
// what they read before building on it.
Bytes readFile(const char *path)
{
    Bytes b;
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return b;
    // An int, because fgetc returns EOF outside the range of a byte; in a char, a 0xff byte of the
    // image could end the loop early.
    int c;
    while ((c = fgetc(f)) != EOF)
        b.push_back(uint8_t(c));
    fclose(f);
    return b;
}

// memcpy lets the offset be unaligned and takes the host's byte order. The caller keeps at + 4
// within the vector.
uint32_t word(const Bytes &b, size_t at)
{
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

void setWord(Bytes &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

// The CRC is taken with its own field at offset 8 set to zero, so the field is cleared first. The
// length comes from the size word at offset 4, not from the vector: bytes appended behind the
// image stay out of the sum, and the size word must not exceed the buffer.
void fixCrc(Bytes &img)
{
    setWord(img, 8, 0);
    setWord(img, 8, crc32Calc(img.data(), word(img, 4)));
}

class AppImage : public testing::Test {
protected:
    void SetUp() override
    {
        sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
        sim::flash::setImagePath(Chip::Internal, "");
    }
    // The first 4 KB of the window go back to 0xff before the image is written, so a short image
    // such as the 132-byte one is not followed by bytes of the image placed before it.
    void place(const Bytes &img)
    {
        Bytes erased(0x1000, 0xff);
        sim::flash::writeImage(Chip::Internal, kWindowOffset, erased.data(), erased.size());
        sim::flash::writeImage(Chip::Internal, kWindowOffset, img.data(), img.size());
    }
};

TEST_F(AppImage, TheTestImageRunsAndCallsBackIntoTheFirmware)
{
    const Bytes img = readFile(APPIMG_TEST_IMAGE);
    ASSERT_GT(img.size(), size_t(APP_IMAGE_HEADER_SIZE));
    place(img);
    // The lambda given to runFirmware captures nothing, so the results come out through statics.
    static bool loaded;
    static uint32_t enters, magic, thread, me, stored, code;
    static char greeting[17];
    static bool greeting_after_exit;
    auto r = sim::runFirmware([] {
        appImageHandler_t h = {};
        loaded = appImageFromMem(reinterpret_cast<const void *>(uintptr_t(APP_IMAGE_FLASH_START)), &h);
        if (!loaded)
            return;
        // enter runs before the parameters are read, and just once: parameter 1 is expected to be
        // 1 afterwards.
        h.enter(nullptr);
        h.get_param(1, &enters);
        h.get_param(2, &magic);
        h.get_param(3, greeting);
        h.get_param(4, &thread);
        me = uint32_t(uintptr_t(osiThreadCurrent()));
        // The host tool reaches the image's parameters through commands 22 and 23.
        drvHostSetAppParamHandlers(h.get_param, h.set_param);
        sim::MemDebugPort port{"USL4"};
        drvHostCmdEngine_t *engine = drvHostCmdEngineCreate(port.port());
        if (engine == nullptr)
            return;
        // Command 23 writes parameter 5 with the value 0x12345678, low byte first (78 56 34 12).
        // The length 0x000C equals the 12 bytes from 0xFD up to the checksum; the last byte is
        // filled in below.
        const uint8_t set[] = {0xAD, 0x00, 0x0C, 0xFD, 23, 4, 0, 5, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0};
        std::vector<uint8_t> frame(set, set + sizeof(set));
        uint8_t check = 0;
        // The checksum is the XOR from index 3 on, without 0xAD and the length; i + 1 < size
        // leaves out the checksum byte itself.
        for (size_t i = 3; i + 1 < frame.size(); i++)
            check ^= frame[i];
        frame.back() = check;
        port.receive(frame);
        osiThreadSleep(20);
        auto sent = port.takeSent();
        // A single 8-byte answer is expected, with a 16-bit code at bytes 5 and 6, low byte first:
        // 04 00 gives 4. Anything else becomes 0xDEAD, which cannot equal the expected 4.
        code = sent.size() == 1 && sent[0].size() == 8 ? sent[0][5] | (sent[0][6] << 8) : 0xDEAD;
        h.get_param(5, &stored);
        h.exit();
        char after[16];
        // The handler is used once more after exit: parameter 3 is read from the block that exit
        // frees, so the call has to report failure.
        greeting_after_exit = h.get_param(3, after);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(enters, 1u) << "the zeroed section starts at 0";
    EXPECT_EQ(magic, 0x5eed1e55u) << "the copied data section";
    EXPECT_STREQ(greeting, "hello, firmware") << "a heap block from the firmware's malloc";
    EXPECT_EQ(thread, me) << "osiThreadCurrent through the stub";
    EXPECT_EQ(code, 4u) << "the write answers its size";
    EXPECT_EQ(stored, 0x12345678u);
    EXPECT_FALSE(greeting_after_exit) << "exit freed the block through the stub";
}

// A minimal image: header and four bytes, entered at those bytes.
Bytes minimalImage(uint32_t size = 132)
{
    // Zero filling leaves the exit word at 20 and the section entries empty. The words set here
    // and in the cases below are magic at 0, size at 4, CRC at 8, version at 12 and enter at 16;
    // entries follow from 32 on, 16 bytes apiece, as type, offset in the image, size and
    // destination.
    Bytes img(size, 0);
    setWord(img, 0, APP_IMAGE_MAGIC);
    setWord(img, 4, size);
    setWord(img, 12, 0x00010000);
    setWord(img, 16, APP_IMAGE_FLASH_START + 128);
    fixCrc(img);
    return img;
}

TEST_F(AppImage, ChecksRejectBadImages)
{
    const Bytes real = readFile(APPIMG_TEST_IMAGE);
    ASSERT_FALSE(real.empty());
    struct Case {
        const char *what;
        Bytes img;
        bool loads;
    };
    std::vector<Case> cases;
    // base is taken by value and its default is built anew at every call, so a change does not
    // leak into the next case. crc is false where the CRC itself is under test, where the size
    // word is unusable, or where the image must stay as packed.
    auto variant = [&](const char *what, bool loads, auto change, bool crc = true, Bytes base = minimalImage()) {
        change(base);
        if (crc)
            fixCrc(base);
        cases.push_back({what, base, loads});
    };
    auto none = [](Bytes &) {};
    variant("132 bytes with valid fields", true, none);
    // With the header alone, the enter address, start + 128, lies just past the end of the image.
    variant("exactly 128 bytes", false, [](Bytes &b) { b.resize(128); setWord(b, 4, 128); });
    variant("version 2.0", false, [](Bytes &b) { setWord(b, 12, 0x00020000); });
    variant("version 1.1", false, [](Bytes &b) { setWord(b, 12, 0x00010001); });
    variant("version 1.0", true, [](Bytes &b) { setWord(b, 12, 0x00010000); });
    variant("exit 0", true, [](Bytes &b) { setWord(b, 20, 0); });
    // The image is 132 bytes long, so start + 0x1000 is in flash but well behind it.
    variant("exit in flash outside the image", false, [](Bytes &b) { setWord(b, 20, APP_IMAGE_FLASH_START + 0x1000); });
    variant("exit in the RAM window", true, [](Bytes &b) { setWord(b, 20, APP_IMAGE_RAM_START + 16); });
    variant("no enter", false, [](Bytes &b) { setWord(b, 16, 0); });
    variant("bad magic", false, [](Bytes &b) { setWord(b, 0, 0x41505033); });
    variant("crc off by one", false, [](Bytes &b) { setWord(b, 8, word(b, 8) + 1); }, false);
    // This case and the next differ in the size word at 40 alone, so it is the size that decides
    // whether the entry is accepted.
    variant("type 5 of size 0", true, [](Bytes &b) { setWord(b, 32, 5); });
    variant("type 5 of size 4", false, [](Bytes &b) {
        setWord(b, 32, 5);
        setWord(b, 40, 4);
    });
    variant("copy outside the RAM window", false, [](Bytes &b) {
        setWord(b, 32, APP_SECTION_COPY);
        setWord(b, 36, 128);
        setWord(b, 40, 4);
        // The copy begins inside the window but its 4 bytes run over the end, so checking the
        // start address alone would not catch it.
        setWord(b, 44, APP_IMAGE_RAM_END - 2);
    });
    variant("copy past the image", false, [](Bytes &b) {
        setWord(b, 32, APP_SECTION_COPY);
        // 130 + 4 = 134, two bytes more than the 132 the image has.
        setWord(b, 36, 130);
        setWord(b, 40, 4);
        setWord(b, 44, APP_IMAGE_RAM_START);
    });
    // The CRC is not fixed up here because fixCrc would read 0xE0001 bytes from a 132-byte buffer.
    variant("size past the flash window", false, [](Bytes &b) { setWord(b, 4, 0xE0001); }, false);
    // The real image with one stub's tag changed to one nobody exports.
    variant("an unknown stub tag", false, [](Bytes &b) {
        // Six entries of 16 bytes from offset 32 end at 128, which is the whole header. The stub
        // section's offset is in its entry's second word, and the tag that is changed sits 4 bytes
        // into the section.
        for (int i = 0; i < 6; i++) {
            if (word(b, 32 + 16 * i) == APP_SECTION_STUB) {
                uint32_t off = word(b, 32 + 16 * i + 4);
                setWord(b, off + 4, word(b, off + 4) ^ 0x80000000u);
            }
        }
    }, true, real);
    // Neither changed nor given a new CRC, so the CRC stored by the packing tool is the one being
    // checked.
    variant("the real image", true, none, false, real);

    for (const Case &c : cases) {
        place(c.img);
        static bool loaded;
        static appImageHandler_t h;
        // h is static and keeps the last case's pointers; without clearing, a refused image would
        // seem to have filled the handler.
        h = {};
        auto r = sim::runFirmware([] {
            loaded = appImageFromMem(reinterpret_cast<const void *>(uintptr_t(APP_IMAGE_FLASH_START)), &h);
        });
        ASSERT_TRUE(r.finished) << c.what;
        EXPECT_EQ(loaded, c.loads) << c.what;
        EXPECT_EQ(h.enter != nullptr, c.loads) << c.what << ": the handler is filled only on success";
    }
}

TEST_F(AppImage, MisplacedAddressesAndNoHandlerAreRefused)
{
    place(minimalImage());
    // These start out false, the same as the expected answer, so the check that the run finished
    // is what shows that the calls were made.
    static bool results[3];
    auto r = sim::runFirmware([] {
        appImageHandler_t h;
        results[0] = appImageFromMem(reinterpret_cast<const void *>(uintptr_t(APP_IMAGE_FLASH_START)), nullptr);
        results[1] = appImageFromMem(reinterpret_cast<const void *>(uintptr_t(APP_IMAGE_FLASH_START + 2)), &h);
        results[2] = appImageFromMem(reinterpret_cast<const void *>(uintptr_t(0x60000000)), &h);
    });
    ASSERT_TRUE(r.finished);
    for (bool ok : results)
        EXPECT_FALSE(ok);
}

// ---- secure boot on: the image must carry a valid signature ----

std::string tempPath(const std::string &name)
{
    // The process id keeps test processes that run at the same time out of each other's files.
    return ::testing::TempDir() + "appimg-" + std::to_string(getpid()) + "-" + name;
}

void writeFile(const std::string &path, const Bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

bool sh(const std::string &command) { return system((command + " 2>/dev/null").c_str()) == 0; }

/* The key blocks and the secure-boot bits, as the secure-boot driver reads them. */
constexpr unsigned kKeyBlocks[8] = {4, 5, 6, 7, 8, 9, 10, 15};

// The file is removed first so that burning starts from a blank efuse, since a burned bit does not
// go back. The key must be 32 bytes long.
void burnKeyAndSecureBoot(const std::string &efuse, const Bytes &key)
{
    unlink(efuse.c_str());
    sim::efuse::setPath(efuse);
    for (unsigned i = 0; i < 8; i++) {
        // Four key bytes make one word, first byte highest: 01 02 03 04 gives 0x01020304. Each
        // word is burned twice, at 2 * block and the address after it, so block 4 takes addresses
        // 8 and 9.
        uint32_t w = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 | uint32_t(key[4 * i + 2]) << 8 |
                     key[4 * i + 3];
        sim::efuse::burn(2 * kKeyBlocks[i], w);
        sim::efuse::burn(2 * kKeyBlocks[i] + 1, w);
    }
    for (uint32_t bit : {1u << 4, 1u << 23}) {
        sim::efuse::burn(2 * DRV_EFUSE_SECURITY_BLOCK, bit);
        sim::efuse::burn(2 * DRV_EFUSE_SECURITY_BLOCK + 1, bit);
    }
}

TEST_F(AppImage, WithSecureBootOnlyAnImageSignedByTheKeyLoads)
{
    // An Ed25519 key and signatures made by openssl, the oracle.
    const std::string pem = tempPath("key.pem"), der = tempPath("pub.der"), in = tempPath("img"),
                      sig = tempPath("sig"), efuse = tempPath("efuse.bin");
    ASSERT_TRUE(sh("openssl genpkey -algorithm ed25519 -out " + pem));
    ASSERT_TRUE(sh("openssl pkey -in " + pem + " -pubout -outform DER -out " + der));
    Bytes pub = readFile(der.c_str());
    ASSERT_GE(pub.size(), 32u);
    // In the DER form of an Ed25519 public key the raw 32-byte key comes last.
    const Bytes key(pub.end() - 32, pub.end());
    const Bytes img = readFile(APPIMG_TEST_IMAGE);
    ASSERT_FALSE(img.empty());
    // The signature covers the image bytes alone. The block behind them holds the magic at 0 and
    // the signature at 32, and the rest stays zero.
    auto signedImage = [&](const Bytes &data) {
        writeFile(in, data);
        EXPECT_TRUE(sh("openssl pkeyutl -sign -inkey " + pem + " -rawin -in " + in + " -out " + sig));
        Bytes s = readFile(sig.c_str());
        Bytes block(DRV_SECURE_SIG_BLOCK_SIZE, 0);
        memcpy(block.data(), DRV_SECURE_SIG_MAGIC, 8);
        memcpy(block.data() + 32, s.data(), s.size());
        Bytes out = data;
        out.insert(out.end(), block.begin(), block.end());
        return out;
    };
    const Bytes good = signedImage(img);
    Bytes tampered = good;
    tampered[200] ^= 1; // a code byte: the CRC is fixed up, the signature is not
    fixCrc(tampered);
    struct Case {
        const char *what;
        Bytes flash;
        bool loads;
    } cases[] = {
        {"signed by the key", good, true},
        {"unsigned", img, false},
        {"changed after signing", tampered, false},
    };
    burnKeyAndSecureBoot(efuse, key);
    for (const Case &c : cases) {
        place(c.flash);
        static bool loaded;
        appImageHandler_t *h = new appImageHandler_t{};
        static appImageHandler_t *sh_;
        sh_ = h;
        auto r = sim::runFirmware([] {
            loaded = appImageFromMem(reinterpret_cast<const void *>(uintptr_t(APP_IMAGE_FLASH_START)), sh_);
        });
        delete h;
        ASSERT_TRUE(r.finished) << c.what;
        EXPECT_EQ(loaded, c.loads) << c.what;
    }
    // The simulator is moved off this efuse file before the file is deleted, so the key and the
    // secure-boot bits do not stay in force for later tests.
    sim::efuse::setPath("");
    for (const std::string &p : {pem, der, in, sig, efuse})
        unlink(p.c_str());
}

TEST(AppExports, TableIsSortedAndDistinct)
{
    ASSERT_GT(gCoreApiCount, 0u);
    // Strictly rising neighbours prove order and distinctness in one pass, as two equal tags would
    // fail too.
    for (uint32_t i = 1; i < gCoreApiCount; i++)
        EXPECT_LT(gCoreApiTable[i - 1].tag, gCoreApiTable[i].tag) << i;
    for (uint32_t i = 0; i < gCoreApiCount; i++) {
        EXPECT_EQ(appImageExportFind(gCoreApiTable[i].tag), gCoreApiTable[i].address);
        EXPECT_NE(gCoreApiTable[i].address, 0u);
    }
    // 0 is the answer for an unknown tag, which is why no exported address may be 0.
    EXPECT_EQ(appImageExportFind(0), 0u);
    EXPECT_EQ(gCoreExportVersion, 0x00010000u);
}

} // namespace
