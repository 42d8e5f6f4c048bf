/* Secure boot, AES and random numbers, with openssl as the oracle: images
 * signed by openssl's Ed25519 verify against the key burnt into efuse, and
 * AES-128 blocks match openssl's electronic code book. */
#include <gtest/gtest.h>
#include <sodium.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drv_boot_block.h"
#include "drv_secure.h"
#include "osi_api.h"
#include "sim_boot_rom.h"
#include "sim_efuse.h"
#include "sim_flash.h"
#include "sim_harness.h"
#include "sim_pmic.h"
#include "sim_rng.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The process id keeps test processes that run side by side out of each other's files. Within one
// process the same name always gives the same path, so a later write replaces the earlier file.
std::string tempPath(const std::string &name) { return ::testing::TempDir() + "secure-" + std::to_string(getpid()) + "-" + name; }

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper and
// the caller goes on.
void writeFile(const std::string &path, const Bytes &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
}

// A file that can't be opened reads as an empty one, with no failure reported here.
Bytes readFile(const std::string &path)
{
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

void sh(const std::string &command) { ASSERT_EQ(system((command + " 2>/dev/null").c_str()), 0) << command; }

/* An Ed25519 key made by openssl: its raw public value and a signer. */
struct OpensslKey {
    std::string pem = tempPath("key.pem");
    Bytes publicValue;
    OpensslKey()
    {
        // Both the PEM file and the public value come from this one generated key, so the signer
        // and the value burnt into efuse belong together.
        sh("openssl genpkey -algorithm ed25519 -out " + pem);
        std::string der = tempPath("pub.der");
        sh("openssl pkey -in " + pem + " -pubout -outform DER -out " + der);
        Bytes d = readFile(der);
        // The DER form of an Ed25519 public key is a fixed header followed by the 32 raw key
        // bytes, so the tail is the value to burn.
        publicValue.assign(d.end() - 32, d.end());
        unlink(der.c_str());
    }
    ~OpensslKey() { unlink(pem.c_str()); }
    /* openssl signs no empty input: libsodium signs it with the same key. */
    Bytes signEmpty() const
    {
        std::string der = tempPath("priv.der");
        sh("openssl pkey -in " + pem + " -outform DER -out " + der);
        Bytes d = readFile(der);
        unlink(der.c_str());
        uint8_t pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        // The private DER ends with the 32-byte seed, from which libsodium rebuilds the whole key
        // pair. The comparison below proves that the right bytes were taken.
        crypto_sign_seed_keypair(pk, sk, d.data() + d.size() - 32);
        EXPECT_EQ(Bytes(pk, pk + 32), publicValue);
        Bytes sig(crypto_sign_BYTES);
        crypto_sign_detached(sig.data(), nullptr, nullptr, 0, sk);
        return sig;
    }
    Bytes sign(const Bytes &data) const
    {
        if (data.empty())
            return signEmpty();
        std::string in = tempPath("data"), out = tempPath("sig");
        writeFile(in, data);
        // With -rawin openssl takes the file as the message itself and not as a digest made
        // beforehand.
        sh("openssl pkeyutl -sign -inkey " + pem + " -rawin -in " + in + " -out " + out);
        Bytes sig = readFile(out);
        unlink(in.c_str());
        unlink(out.c_str());
        return sig;
    }
};

/* data followed by its 608-byte signature block. */
Bytes signedImage(const OpensslKey &key, const Bytes &data)
{
    Bytes sig = key.sign(data);
    Bytes image = data;
    // The block starts as zeros; only the magic at offset 0 and the 64 signature bytes at offset
    // 32 are filled in, so the gap between them stays zero.
    Bytes block(DRV_SECURE_SIG_BLOCK_SIZE, 0);
    memcpy(block.data(), DRV_SECURE_SIG_MAGIC, 8);
    memcpy(block.data() + 32, sig.data(), sig.size());
    image.insert(image.end(), block.begin(), block.end());
    return image;
}

// Double efuse block of each key word. The run is not contiguous: word 7 goes to block 15, since
// blocks 12 and 13 hold the unique id. Double block n covers single blocks 2n and 2n + 1, so word
// 7 lands in 30 and 31.
constexpr unsigned kKeyBlocks[8] = {4, 5, 6, 7, 8, 9, 10, 15};

/* A fresh efuse array: the key value (each word as the chip stores it,
 * byte-swapped) and `secureBits` of the three secure-boot bits. */
void burnEfuse(const std::string &path, const Bytes &key, unsigned secureBits)
{
    unlink(path.c_str());
    sim::efuse::setPath(path);
    // An empty key skips the loop and leaves the key blocks unburnt.
    for (unsigned i = 0; i < 8 && !key.empty(); i++) {
        // The first key byte goes to the top of the word: a0 a1 a2 a3 becomes 0xa0a1a2a3.
        uint32_t w = uint32_t(key[4 * i]) << 24 | uint32_t(key[4 * i + 1]) << 16 | uint32_t(key[4 * i + 2]) << 8 |
                     key[4 * i + 3];
        // Both halves of the double block get the same word.
        sim::efuse::burn(2 * kKeyBlocks[i], w);
        sim::efuse::burn(2 * kKeyBlocks[i] + 1, w);
    }
    // The bits are burnt in this order, so secureBits = 2 sets bits 4 and 23 and leaves bit 25
    // clear. The count must not exceed 3.
    const uint32_t bits[3] = {1u << 4, 1u << 23, 1u << 25};
    for (unsigned i = 0; i < secureBits; i++) {
        sim::efuse::burn(2 * DRV_EFUSE_SECURITY_BLOCK, bits[i]);
        sim::efuse::burn(2 * DRV_EFUSE_SECURITY_BLOCK + 1, bits[i]);
    }
}

TEST(SecureBoot, SecureBootNeedsTwoOfThreeBits)
{
    std::string path = tempPath("efuse-bits.bin");
    // Counts 0 and 1 must leave secure boot off, 2 and 3 must turn it on, so one bit burnt alone
    // changes nothing.
    for (unsigned bits = 0; bits <= 3; bits++) {
        SCOPED_TRACE(bits);
        burnEfuse(path, {}, bits);
        // Static so that the lambda, which captures nothing, can still write it.
        static bool enabled;
        ASSERT_TRUE(sim::runFirmware([] { enabled = drvSecureBootEnable(); }).finished);
        EXPECT_EQ(enabled, bits >= 2);
    }
    unlink(path.c_str());
}

TEST(SecureBoot, SignaturesAgainstOpenssl)
{
    OpensslKey key;
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 7 + 3);
    const Bytes good = signedImage(key, data);

    struct Case {
        const char *name;
        Bytes image;
        bool valid;
    };
    std::vector<Case> cases;
    cases.push_back({"signed by openssl", good, true});
    Bytes flipped = good;
    flipped[100] ^= 1;
    cases.push_back({"a data byte changed", flipped, false});
    Bytes badS = good;
    // S is a little-endian number below the group order, which is just above 2^252, so its last
    // byte is at most 0x10 in a valid signature. Setting 0x20 makes S at least 2^253, and the
    // check must refuse it.
    badS[data.size() + DRV_SECURE_SIG_RECORD_SIZE - 1] |= 0x20; /* last byte of S at 32 or more */
    cases.push_back({"S out of range", badS, false});
    Bytes badMagic = good;
    badMagic[data.size()] = 'X';
    cases.push_back({"no signature magic", badMagic, false});
    // The image is the signature block alone, with no data in front; a signature over zero bytes
    // is still valid.
    cases.push_back({"empty signed part", signedImage(key, {}), true});
    // One byte less than a signature block, so the check has to refuse on size before it looks for
    // a block at the end.
    cases.push_back({"607 bytes", Bytes(good.end() - 607, good.end()), false});

    std::string path = tempPath("efuse-key.bin");
    // Two bits are enough to enable secure boot, so the checks below run on a chip that enforces
    // it.
    burnEfuse(path, key.publicValue, 2);
    static std::vector<Case> *sCases;
    static std::vector<int> sResults;
    static int sStreamGood, sStreamBad;
    sCases = &cases;
    // -1 matches neither expected value, so a case that never ran can't pass as a refused one.
    sResults.assign(cases.size(), -1);
    static Bytes sGood;
    sGood = good;
    static size_t sDataSize;
    sDataSize = data.size();
    ASSERT_TRUE(sim::runFirmware([] {
        for (size_t i = 0; i < sCases->size(); i++) {
            const Bytes &image = (*sCases)[i].image;
            sResults[i] = drvSecureEmbedSigCheck(image.data(), uint32_t(image.size())) ? 1 : 0;
        }
        /* The streaming check over the same image, in uneven pieces. */
        for (int flip = 0; flip < 2; flip++) {
            // The checker gets the signature block first, from right behind the data; the data
            // itself follows through the updates.
            drvSigChecker_t *checker = drvSigCheckerCreate(sGood.data() + sDataSize);
            // 5000 bytes make six pieces of 777 and a last one of 338, so piece ends don't fall on
            // the hash's 128-byte blocks.
            for (size_t pos = 0; pos < sDataSize; pos += 777) {
                Bytes piece(sGood.begin() + pos, sGood.begin() + std::min(sDataSize, pos + 777));
                // Only the copy is changed, and only in the first piece of the second pass, so
                // sGood stays intact for the check with the other key.
                if (flip && pos == 0)
                    piece[3] ^= 0x40;
                drvSigCheckerUpdate(checker, piece.data(), uint32_t(piece.size()));
            }
            (flip ? sStreamBad : sStreamGood) = drvSigCheckerFinalCheck(checker) ? 1 : 0;
            drvSigCheckerDelete(checker);
        }
    }).finished);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(sResults[i], cases[i].valid ? 1 : 0);
    }
    EXPECT_EQ(sStreamGood, 1);
    EXPECT_EQ(sStreamBad, 0);

    /* Another key in efuse: openssl's signature no longer verifies. */
    OpensslKey other;
    // Burning starts a new array at the same path, so the first key is gone. The image is the one
    // accepted above and only the key in efuse differs.
    burnEfuse(path, other.publicValue, 2);
    static int sOtherKey;
    ASSERT_TRUE(sim::runFirmware([] { sOtherKey = drvSecureEmbedSigCheck(sGood.data(), uint32_t(sGood.size())); }).finished);
    EXPECT_EQ(sOtherKey, 0);
    unlink(path.c_str());
}

TEST(Aes, MatchesOpensslEcb)
{
    // The same key stands in hex on the openssl command line below; the two must change together.
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    // 20 is the length that is no multiple of the block: (20 + 15) & ~15 gives 32, so the buffer
    // holds 20 pattern bytes and 12 zeros. The driver is told 20, yet both blocks must come out
    // encrypted.
    for (uint32_t len : {16u, 20u, 64u}) {
        SCOPED_TRACE(len);
        uint32_t rounded = (len + 15) & ~15u;
        Bytes plain(rounded, 0);
        for (uint32_t i = 0; i < len; i++)
            plain[i] = uint8_t(i * 13 + 1);
        std::string in = tempPath("aes-in"), out = tempPath("aes-out");
        writeFile(in, plain);
        // Without -nopad openssl would append a 16-byte padding block and the sizes would differ.
        sh("openssl enc -aes-128-ecb -nopad -K 2b7e151628aed2a6abf7158809cf4f3c -in " + in + " -out " + out);
        Bytes expected = readFile(out);
        unlink(in.c_str());
        unlink(out.c_str());
        static Bytes sBuf;
        static uint32_t sLen;
        static const uint8_t *sKey;
        sBuf = plain;
        sLen = len;
        sKey = key;
        // Encryption is in place, so sBuf holds the plain text before the run and the cipher text
        // after it.
        ASSERT_TRUE(sim::runFirmware([] { aesEncryptObj(sBuf.data(), sLen, sKey); }).finished);
        EXPECT_EQ(sBuf, expected);
    }
}

TEST(Rng, FillsExactlyTheBytesAskedFor)
{
    static uint8_t sBuf[40];
    static bool sOk, sStalled;
    static uint64_t sValues;
    ASSERT_TRUE(sim::runFirmware([] {
        // The alignment fixes how the request splits. It starts at offset 13 and ends before 26:
        // bytes 13 to 15 are the head, 16 to 23 the aligned word, 24 and 25 the tail.
        alignas(8) uint8_t area[40];
        memset(area, 0xEE, sizeof(area));
        // The counter is read before and after, so only this call's outputs are counted.
        uint64_t before = sim::rng::valuesProduced();
        sOk = drvRngGenerate(area + 8 + 5, 13); /* 5 past an 8-byte boundary */
        sValues = sim::rng::valuesProduced() - before;
        memcpy(sBuf, area, sizeof(area));
        sim::rng::stallNext(4);
        uint8_t one[8];
        sStalled = drvRngGenerate(one, sizeof(one));
    }).finished);
    EXPECT_TRUE(sOk);
    EXPECT_EQ(sValues, 3u) << "3 head bytes, one word of 8, 2 tail bytes: one output each";
    // The fill pattern on both sides of the request must survive, which catches a write of a whole
    // word over the head or the tail.
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(sBuf[i], 0xEE) << i;
    for (int i = 26; i < 40; i++)
        EXPECT_EQ(sBuf[i], 0xEE) << i;
    int changed = 0;
    for (int i = 13; i < 26; i++)
        changed += sBuf[i] != 0xEE;
    // A random byte may equal 0xEE by chance, so up to four of the 13 may look unchanged. Nine
    // changed bytes still can't come from the 8-byte word alone.
    EXPECT_GT(changed, 8);
    EXPECT_FALSE(sStalled) << "four time-outs on one output fail the call";
}

} // namespace

namespace {

/* The PMIC's efuse: block values as burnt, the argument checks, and no
 * answer while the efuse is not enabled. */
TEST(PmicEfuse, ReadsBurntBlocksOnlyWhileOpen)
{
    struct Row {
        const char *what;
        bool open;
        uint32_t block;
        bool nullData;
        int result;
        uint32_t value;
    };
    // The failing rows expect value 0, which is what the variable holds before the read, so a
    // failed read must not store anything else.
    const Row rows[] = {
        {"block 0", true, 0, false, 0, 0x1234},
        {"block 13", true, 13, false, 0, 0x002a},
        {"block 31", true, 31, false, 0, 0xfedc},
        {"unburnt block", true, 5, false, 0, 0},
        {"block 32", true, 32, false, DRV_EFUSE_PMIC_ERR_BLOCK, 0},
        {"NULL data", true, 0, true, DRV_EFUSE_PMIC_ERR_NULL, 0},
        {"not open", false, 0, false, DRV_EFUSE_PMIC_ERR_TIMEOUT, 0},
    };
    struct Got {
        int result = -1;
        uint32_t value = 0;
    };
    std::vector<Got> got(std::size(rows));
    ASSERT_TRUE(sim::runFirmware([&] {
                    sim::pmicSetEfuseBlock(0, 0x1234);
                    sim::pmicSetEfuseBlock(13, 0x002a);
                    sim::pmicSetEfuseBlock(31, 0xfedc);
                    for (size_t i = 0; i < std::size(rows); i++) {
                        // Each row opens for itself and the close below ends each row. The last
                        // row depends on that: it must meet a closed efuse although the rows
                        // before it were open.
                        if (rows[i].open)
                            drvEfusePmicOpen();
                        uint32_t value = 0;
                        got[i].result = drvEfusePmicRead(rows[i].block, rows[i].nullData ? nullptr : &value);
                        got[i].value = value;
                        drvEfusePmicClose();
                    }
                }).finished);
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(got[i].result, rows[i].result) << rows[i].what;
        EXPECT_EQ(got[i].value, rows[i].value) << rows[i].what;
    }
}

} // namespace

namespace {

using sim::flash::Chip;

/* The chip's unique id (double efuse blocks 12 and 13): the boot block's key
 * derives from it. */
void burnUniqueId()
{
    // Single blocks 24 and 25 are the two halves of double block 12, 26 and 27 those of 13; each
    // pair gets equal words.
    for (unsigned block : {24u, 25u})
        sim::efuse::burn(block, 0x5a17c0deu);
    for (unsigned block : {26u, 27u})
        sim::efuse::burn(block, 0x00c0ffeeu);
}

/* A plain boot block of three sectors, as a fresh chip has it. */
const std::string &plainBootBlock()
{
    // Built once and kept, so the image written to flash and the one compared afterwards are the
    // same bytes.
    static const std::string block = sim::bootrom::makeBootBlock(9000, 7);
    return block;
}

/* A fresh internal flash (in host memory) whose boot area holds the plain
 * block, or nothing. */
void freshBootArea(bool withBlock)
{
    sim::flash::fit(Chip::Internal, sim::flash::defaultInternalChip());
    sim::flash::setImagePath(Chip::Internal, "");
    // 0xff is the erased state of flash. Filling the whole chip also removes staged copies left by
    // an earlier row or cut.
    sim::flash::fillImage(Chip::Internal, 0xff);
    if (withBlock)
        sim::flash::writeImage(Chip::Internal, 0, plainBootBlock().data(), plainBootBlock().size());
}

// One burnt bit is enough for true, while enabling secure boot takes two. A false result therefore
// shows that none of the bits was touched.
bool secureBitsBurnt() { return (sim::efuse::word(2 * DRV_EFUSE_SECURITY_BLOCK) & DRV_EFUSE_SECURE_BOOT_BITS) != 0; }

/* Provisioning encrypts the boot block under the chip's key, then burns the
 * key value set by the production line and the secure-boot bits; without a
 * key, on a secured chip, over another key, without a boot block to encrypt
 * or without the unique id to derive its key from, it refuses and burns
 * nothing. */
TEST(SecureBoot, ProvisioningBurnsOnlyAProvisionedKey)
{
    Bytes key(32), other(32);
    for (unsigned i = 0; i < 32; i++) {
        key[i] = uint8_t(0xa0 + i);
        // The values run from 0x11 to 0xff and start again at i = 15, so no byte is zero and no
        // word matches the same word of key.
        other[i] = uint8_t(0x11 * (i % 15 + 1));
    }
    struct Row {
        const char *what;
        Bytes setting; // empty: no key provisioned
        Bytes burnt;   // key value burnt beforehand
        unsigned bits; // secure-boot bits burnt beforehand
        bool result;
        bool enabledAfter;
        bool bootBlock = true; // a plain boot block in flash
        bool uniqueId = true;
    };
    // A key already burnt is accepted when it equals the provisioned one, because burning it again
    // changes nothing. On a secured chip even the same key is refused, and secure boot stays
    // enabled.
    const Row rows[] = {
        {"no key provisioned", {}, {}, 0, false, false},
        {"blank chip", key, {}, 0, true, true},
        {"same key already burnt", key, key, 0, true, true},
        {"another key burnt", key, other, 0, false, false},
        {"already secured", key, key, 2, false, true},
        {"no boot block in flash", key, {}, 0, false, false, false},
        {"no unique id", key, {}, 0, false, false, true, false},
    };
    const std::string path = tempPath("efuse-provision.bin");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // This must come before the unique id is burnt, since it starts a new array and would drop
        // the id.
        burnEfuse(path, row.burnt, row.bits);
        if (row.uniqueId)
            burnUniqueId();
        freshBootArea(row.bootBlock);
        static bool result, enabled;
        static const Row *current;
        current = &row;
        ASSERT_TRUE(sim::runFirmware([] {
                        drvSecureSetProvisionKey(current->setting.empty() ? nullptr : current->setting.data());
                        result = drvSecureWriteSecureFlags();
                        // The flags were burnt a moment ago; invalidating the cache makes the next
                        // check read the efuse anew.
                        drvEfuseCacheInvalidateAll();
                        enabled = drvSecureBootEnable();
                    }).finished);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(enabled, row.enabledAfter);
        // After a refusal the key blocks must hold what they held before, either the earlier key
        // or zeros.
        const Bytes &expected = row.result ? row.setting : row.burnt;
        for (unsigned i = 0; i < 8; i++) {
            uint32_t w = expected.empty() ? 0
                                          : uint32_t(expected[4 * i]) << 24 | uint32_t(expected[4 * i + 1]) << 16 |
                                                uint32_t(expected[4 * i + 2]) << 8 | expected[4 * i + 3];
            EXPECT_EQ(sim::efuse::word(2 * kKeyBlocks[i]), w) << "key word " << i;
        }
        sim::bootrom::AreaState area = sim::bootrom::areaState();
        EXPECT_EQ(area.done, row.result) << "the block is encrypted only by a provisioning that succeeds";
        if (row.bootBlock) {
            // Compared inside EXPECT_TRUE so that a failure doesn't print the whole boot block.
            EXPECT_TRUE(sim::bootrom::startableBootBlock() == plainBootBlock()) << "the chip still starts";
        }
    }
    unlink(path.c_str());
}

/* The boot block's encryption against a power cut at every flash operation
 * it makes, at the operation's end and in its middle: after each cut the ROM
 * still finds a block that starts (plain, the staged copy or the encrypted
 * block), nothing is burnt, and provisioning once more finishes the job. */
TEST(SecureBoot, ProvisioningSurvivesAPowerCutAtEveryFlashOperation)
{
    Bytes key(32);
    for (unsigned i = 0; i < 32; i++)
        key[i] = uint8_t(0x31 + 3 * i);
    static Bytes provisioned;
    provisioned = key;
    static bool result;
    // Gives one provisioning run on the chip as it stands. A run that is cut leaves result at its
    // old value, so result counts only after a finished run.
    auto provision = [] {
        return sim::runFirmware([] {
            drvSecureSetProvisionKey(provisioned.data());
            result = drvSecureWriteSecureFlags();
        });
    };
    const std::string path = tempPath("efuse-cut.bin");
    auto freshChip = [&] {
        burnEfuse(path, {}, 0);
        burnUniqueId();
        freshBootArea(true);
    };

    // An uncut run counts the operations and shows the end state.
    freshChip();
    // No run reaches operation ~0, so this cut never happens and provisioning goes to its end.
    sim::flash::armPowerCut(Chip::Internal, {~0ull, sim::flash::CutPoint::AfterOperation, 1, false});
    // Taking the log here discards what the set-up put in it, so the next take counts provisioning
    // alone.
    sim::flash::takeOperationLog(Chip::Internal);
    ASSERT_TRUE(provision().finished);
    ASSERT_TRUE(result);
    const uint64_t operations = sim::flash::takeOperationLog(Chip::Internal).size();
    sim::flash::disarmPowerCut(Chip::Internal);
    // Guards the loops below, which would prove little if hardly any operation were logged.
    ASSERT_GT(operations, 10u);
    ASSERT_TRUE(sim::bootrom::areaState().done);
    std::string head(16, '\0');
    sim::flash::readImage(Chip::Internal, 0, head.data(), head.size());
    EXPECT_NE(head, plainBootBlock().substr(0, 16)) << "the block's own sectors are encrypted";
    EXPECT_TRUE(sim::bootrom::startableBootBlock() == plainBootBlock());

    for (sim::flash::CutPoint point : {sim::flash::CutPoint::AfterOperation, sim::flash::CutPoint::DuringOperation}) {
        for (uint64_t op = 1; op <= operations; op++) {
            SCOPED_TRACE(std::string(point == sim::flash::CutPoint::AfterOperation ? "after" : "during") +
                         " operation " + std::to_string(op));
            freshChip();
            // The last two settings vary with the operation but are the same on every run, so a
            // failure can be repeated: operation 3 gets 22 and false.
            sim::flash::armPowerCut(Chip::Internal, {op, point, uint32_t(op * 7 + 1), op % 2 == 0});
            sim::RunResult cut = provision();
            // Without this check a run in which the cut never fired would test nothing.
            ASSERT_TRUE(sim::flash::powerCutHappened(Chip::Internal));
            EXPECT_FALSE(cut.finished);
            EXPECT_TRUE(sim::bootrom::startableBootBlock() == plainBootBlock()) << "the chip no longer starts";
            // This holds even for a cut after the last flash operation, so the secure-boot bits
            // may be burnt only when all flash work is done.
            EXPECT_FALSE(secureBitsBurnt());
            // The second run has to be uncut. It starts from the flash and efuse the cut left
            // behind, without a fresh chip.
            sim::flash::disarmPowerCut(Chip::Internal);
            ASSERT_TRUE(provision().finished);
            EXPECT_TRUE(result) << "provisioning again finishes";
            EXPECT_TRUE(secureBitsBurnt());
            EXPECT_TRUE(sim::bootrom::areaState().done);
            EXPECT_TRUE(sim::bootrom::startableBootBlock() == plainBootBlock());
        }
    }
    unlink(path.c_str());
}

} // namespace
