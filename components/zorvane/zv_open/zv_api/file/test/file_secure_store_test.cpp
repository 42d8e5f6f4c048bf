// Secure-store files: AES-128-CBC in the store's format, checked against
// Debian's openssl both ways, with the default key and with a device key.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "osi_api.h"
#include "zorv_sfs.h"
#include "zv_file.h"
#include "zv_file_test_support.h"

namespace {

using namespace zvfiletest;

// Checks the encrypted store against openssl in both directions. Files written through the API
// under "SFS:" are read back raw through the VFS under "/zsfs/" and compared with openssl's
// output, and files made by openssl are read through the API. A stored file is the ciphertext of
// the padded text followed by one pad digit, which the helpers rebuild on the host. The firmware
// part of each test runs on a freshly restored flash image and leaves its results in static
// variables, which are mostly checked after the run. The comparisons hold only while this key
// equals the store's default key.
const char kDefaultKeyHex[] = "5e3a91c07d2bf8466a0e13d9b7f2c58e";

std::string ivHex()
{
    // Fourteen characters and two 0x0b bytes make the 16 bytes of the IV; the loop bound leaves
    // out the literal's terminator.
    static const char iv[] = "MARBLEX2731kdv\x0b\x0b";
    std::string hex;
    char two[3];
    for (int i = 0; i < 16; i++) {
        // The cast keeps a byte of 0x80 or more from being sign-extended, which would print more
        // than two digits.
        snprintf(two, sizeof(two), "%02x", (unsigned char)iv[i]);
        hex += two;
    }
    return hex;
}

/* Runs openssl on `in` ("-d" to decrypt); the output, or "<failed>". */
std::string openssl(const std::string &in, const char *keyHex, bool decrypt)
{
    char inPath[] = "/tmp/sfs-in-XXXXXX", outPath[] = "/tmp/sfs-out-XXXXXX";
    int fi = mkstemp(inPath), fo = mkstemp(outPath);
    std::string result = "<failed>";
    if (fi >= 0 && fo >= 0 && write(fi, in.data(), in.size()) == (ssize_t)in.size()) {
        // With -nopad openssl neither adds nor checks padding, so the input must be a multiple of
        // 16 bytes and decrypted text keeps its pad letters.
        std::string cmd = std::string("openssl enc -aes-128-cbc -nopad ") + (decrypt ? "-d " : "") + "-K " + keyHex +
                          " -iv " + ivHex() + " -in " + inPath + " -out " + outPath + " 2>/dev/null";
        if (system(cmd.c_str()) == 0) {
            // Cleared only once openssl has succeeded, so every earlier failure still returns
            // "<failed>".
            result.clear();
            FILE *f = fopen(outPath, "rb");
            for (int c; f != nullptr && (c = fgetc(f)) != EOF;)
                result.push_back((char)c);
            if (f != nullptr)
                fclose(f);
        }
    }
    close(fi);
    close(fo);
    unlink(inPath);
    unlink(outPath);
    return result;
}

std::string padded(const std::string &plain)
{
    // The outer % 16 gives a full last block no padding: 3 characters get 13 letters, 30 get 2,
    // and 32 get none rather than 16.
    size_t pad = (16 - plain.size() % 16) % 16;
    return plain + std::string(pad, 'u');
}

// The pad length as one hex digit, from the same formula as padded(): 'd' for 3 characters, '0'
// for 32.
char digitFor(const std::string &plain) { return "0123456789abcdef"[(16 - plain.size() % 16) % 16]; }

/* Raw bytes of a file, copied into a host buffer. */
struct Raw {
    // A plain array, so filling it inside a firmware run allocates nothing.
    char data[4096];
    ssize_t size;
};

class SecureStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() { formatOnce(); }
};

// Written through the file API in pieces, the stored file is openssl's
// encryption of the padded text followed by the pad digit.
TEST_F(SecureStore, WrittenFilesAreWhatOpensslMakes)
{
    static const std::string kPlains[] = {"abc", std::string(32, 'Z'), std::string(30, 'q'),
                                          "The quick brown fox jumps over the lazy dog, twice over."};
    // 10 and 7 do not divide 16, so these writes straddle cipher blocks; 1 stands for the whole
    // text in a single write, see the step below.
    static const size_t kPieces[] = {1, 10, 7};
    static Raw raw[4][3];
    onFreshFlash([] {
        for (int p = 0; p < 4; p++) {
            for (int k = 0; k < 3; k++) {
                const std::string &plain = kPlains[p];
                // All twelve rounds use the same name, so "ew" must also start the file over.
                ZFILE fd = zv_fopen("SFS:f.bin", "ew");
                ASSERT_GT(fd, 0);
                size_t step = kPieces[k] == 1 ? plain.size() : kPieces[k];
                for (size_t at = 0; at < plain.size(); at += step) {
                    size_t n = std::min(step, plain.size() - at);
                    EXPECT_EQ(zv_fwrite(plain.data() + at, 1, n, fd), (int)n);
                }
                // An encrypted file open for writing refuses reading, seeking and truncating. The
                // calls come before the close, so the comparison below also shows that they left
                // the stored bytes alone.
                EXPECT_EQ((uint32_t)zv_fread(raw[p][k].data, 1, 1, fd), (uint32_t)ZV_FILE_FAILED_TO_READ_FILE);
                EXPECT_EQ((uint32_t)zv_fseek(fd, 0, VFS_SEEK_SET), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
                EXPECT_EQ((uint32_t)zv_ftruncate(fd, 0), (uint32_t)ZV_FILE_INVALID_INPUT_VALUE);
                EXPECT_EQ(zv_fclose(fd), 0);
                raw[p][k].size = vfs_file_read("/zsfs/f.bin", raw[p][k].data, sizeof(raw[p][k].data));
            }
        }
    });
    for (int p = 0; p < 4; p++) {
        const std::string &plain = kPlains[p];
        std::string expected = openssl(padded(plain), kDefaultKeyHex, false);
        ASSERT_NE(expected, "<failed>");
        expected.push_back(digitFor(plain));
        for (int k = 0; k < 3; k++) {
            std::string stored(raw[p][k].data, raw[p][k].size > 0 ? (size_t)raw[p][k].size : 0);
            EXPECT_EQ(stored, expected) << "plain " << p << " pieces " << kPieces[k];
        }
    }
    // 3 characters fill one block of 16 plus the digit; 32 fill two blocks plus '0', with no extra
    // padding block.
    EXPECT_EQ(raw[0][0].size, 17);
    EXPECT_EQ(raw[0][0].data[16], 'd');
    EXPECT_EQ(raw[1][0].size, 33);
    EXPECT_EQ(raw[1][0].data[32], '0');
}

// A file openssl encrypted is read back through the file API, its size
// reported as the plain size; a file of the wrong length is refused.
TEST_F(SecureStore, OpensslFilesReadBack)
{
    static std::string cipher;
    static const std::string kPlain = "secret text of forty-one bytes, readable";
    cipher = openssl(padded(kPlain), kDefaultKeyHex, false);
    ASSERT_NE(cipher, "<failed>");
    // The 40 characters take 8 pad letters, so the file is 48 bytes of ciphertext and the digit
    // '8', 49 in all.
    cipher.push_back(digitFor(kPlain));
    static char got[128];
    static int n1, n2, n3, size, badOpen;
    onFreshFlash([] {
        ASSERT_EQ(vfs_file_write("/zsfs/in.bin", cipher.data(), cipher.size()), (ssize_t)cipher.size());
        // One whole block without its pad digit, a length no stored file can have.
        ASSERT_EQ(vfs_file_write("/zsfs/bad.bin", cipher.data(), 16), 16);
        ZFILE fd = zv_fopen("SFS:in.bin", "er");
        ASSERT_GT(fd, 0);
        size = zv_fsize(fd);
        // The first read stops inside a block and the second must go on from there; it asks for
        // 100 bytes but only 35 are left.
        n1 = zv_fread(got, 1, 5, fd);
        n2 = zv_fread(got + 5, 1, 100, fd);
        // At the end of the file a read gives the error code, not 0.
        n3 = zv_fread(got, 1, 1, fd);
        EXPECT_EQ((uint32_t)zv_fwrite("x", 1, 1, fd), (uint32_t)ZV_FILE_FAILED_TO_WRITE_FILE);
        EXPECT_EQ(zv_fclose(fd), 0);
        struct stat st;
        EXPECT_EQ(zv_stat("SFS:in.bin", &st), 0);
        EXPECT_EQ(st.st_size, (off_t)kPlain.size());
        badOpen = zv_fopen("SFS:bad.bin", "r");
        // The refused open must not leave a descriptor counted as open.
        EXPECT_EQ(zv_open_file_get_cnt(), 0);
        EXPECT_EQ((uint32_t)zv_fopen("SFS:x.bin", "ea"), (uint32_t)ZV_FILE_ERROR_GENERAL);
    });
    EXPECT_EQ(size, (int)kPlain.size());
    EXPECT_EQ(n1, 5);
    EXPECT_EQ(n2, (int)kPlain.size() - 5);
    EXPECT_EQ((uint32_t)n3, (uint32_t)ZV_FILE_FAILED_TO_READ_FILE);
    // The third read was aimed at got[0], so the comparison starts at the second character.
    EXPECT_EQ(std::string(got + 1, kPlain.size() - 1), kPlain.substr(1));
    EXPECT_EQ((uint32_t)badOpen, (uint32_t)ZV_FILE_ERROR_GENERAL);
}

// A device key set in the factory area replaces the default: new files are
// encrypted with it (openssl decrypts them with that key, not the default).
TEST_F(SecureStore, DeviceKeyReplacesTheDefault)
{
    static const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static Raw raw;
    onFreshFlash([] {
        ASSERT_EQ(zorv_sfs_set_key(kKey), 0);
        uint8_t key[16];
        zorv_sfs_get_key(key);
        EXPECT_EQ(memcmp(key, kKey, 16), 0);
        ZFILE fd = zv_fopen("SFS:k.bin", "ew");
        ASSERT_GT(fd, 0);
        EXPECT_EQ(zv_fwrite("device key data", 1, 15, fd), 15);
        EXPECT_EQ(zv_fclose(fd), 0);
        raw.size = vfs_file_read("/zsfs/k.bin", raw.data, sizeof(raw.data));
    });
    // 15 characters, one pad letter and the digit; only the first 16 bytes are ciphertext.
    ASSERT_EQ(raw.size, 17);
    std::string cipher(raw.data, 16);
    EXPECT_EQ(openssl(cipher, "0102030405060708090a0b0c0d0e0f10", true), "device key datau");
    // Since openssl checks no padding here, a wrong key does not make it fail but yields other
    // bytes.
    EXPECT_NE(openssl(cipher, kDefaultKeyHex, true), "device key datau");
}

} // namespace
