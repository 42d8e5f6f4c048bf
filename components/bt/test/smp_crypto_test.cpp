/* LE security functions against published sample data: FIPS-197 for the
 * block cipher, RFC 4493 for AES-CMAC, the Bluetooth Core specification's
 * sample data for e, ah, c1, s1, f4, f5, f6 and g2, and its P-256 sample
 * keys (the debug key pair among them) for the key pair and the DHKey. The
 * sample data is written most significant byte first, as published; the
 * stack's functions take and give values least significant first. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ble_smp_crypto.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;

/* Hex as published (most significant first; blanks ignored). */
Bytes msb(const std::string &hex)
{
    // Blanks are dropped before pairing, so the grouping of the published text does not matter; an
    // odd last digit would be ignored.
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<UINT8>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

/* The same value least significant first, as the stack holds it. */
Bytes lsb(const std::string &hex)
{
    Bytes b = msb(hex);
    return Bytes(b.rbegin(), b.rend());
}

/* A 7-byte f5/f6 address field as the stack holds it: type, then the
 * address least significant first; published as type || address. */
Bytes addressField(const std::string &published)
{
    // "00 561237 37bfce" becomes 00 ce bf 37 37 12 56: the type byte stays in front and rend() - 1
    // keeps it out of the reversed part.
    Bytes b = msb(published);
    Bytes out{b[0]};
    out.insert(out.end(), b.rbegin(), b.rend() - 1);
    return out;
}

const char *kPrivA = "3f49f6d4 a3c55f38 74c9b3e3 d2103f50 4aff607b eb40b799 5899b8a6 cd3c1abd";
const char *kPrivB = "55188b3d 32f6bb9a 900afcfb eed4e72a 59cb9ac2 f19d7cfb 6b4fdd49 f47fc5fd";
const char *kPubAX = "20b003d2 f297be2c 5e2c83a7 e9f9a5b9 eff49111 acf4fddb cc030148 0e359de6";
const char *kPubAY = "dc809c49 652aeb6d 63329abf 5a52155c 766345c2 8fed3024 741c8ed0 1589d28b";
const char *kPubBX = "1ea1f0f0 1faf1d96 09592284 f19e4c00 47b58afd 8615a69f 559077b2 2faaa190";
const char *kPubBY = "4c55f33e 429dad37 7356703a 9ab85160 472d1130 e28e3676 5f89aff9 15b1214a";
const char *kDhKey = "ec0234a3 57c8ad05 341010a6 0a397d9b 99796b13 b4f866f1 868d34f3 73bfa698";

/* f4, f5, f6 and g2 sample data. */
const char *kU = "20b003d2 f297be2c 5e2c83a7 e9f9a5b9 eff49111 acf4fddb cc030148 0e359de6";
// kU repeats kPubAX and kV repeats kPrivB, as the sample data has it. f4 and g2 treat them as
// plain 32-byte input, so kV need not be a point's coordinate.
const char *kV = "55188b3d 32f6bb9a 900afcfb eed4e72a 59cb9ac2 f19d7cfb 6b4fdd49 f47fc5fd";
const char *kN1 = "d5cb8454 d177733e ffffb2ec 712baeab";
const char *kN2 = "a6e8e7cc 25a75f6e 216583f7 ff3dc4cf";
const char *kA1 = "00 561237 37bfce";
const char *kA2 = "00 a71370 2dcfc1";
// Used twice: as the result expected from f5 and as the key given to f6.
const char *kMacKey = "2965f176 a1084a02 fd3f6a20 ce636e20";

// An ASSERT that fails in the body or here returns from that function alone, so the calling test
// still runs its own checks afterwards.
template <typename F> void onFirmware(F body)
{
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        body();
    });
    ASSERT_TRUE(r.finished);
}

TEST(BtSmpCrypto, BlockCipherAndEMatchFips197AndTheCoreSample)
{
    // The 0xEE fill makes bytes that the cipher leaves alone recognisable.
    Bytes fips(16), eZero(16), ecb(40, 0xEE);
    onFirmware([&] {
        // This test gives and compares bytes in published order, without reversal.
        Bytes key = msb("000102030405060708090a0b0c0d0e0f"), pt = msb("00112233445566778899aabbccddeeff");
        mgr_le_encryption_e(key.data(), pt.data(), fips.data());
        Bytes zero(16, 0);
        mgr_le_encryption_e(zero.data(), zero.data(), eZero.data());
        /* Whole blocks only: two are enciphered, the 8-byte remainder left. */
        AES_BLK blk;
        aes_key_init(&blk, key.data());
        // 40 bytes are two blocks of 16 and a remainder of 8. The first block repeats the FIPS
        // plaintext, so its result must equal that of the single-block call.
        Bytes in(40, 0);
        memcpy(in.data(), pt.data(), 16);
        bt_aes_encrypt(&blk, in.data(), ecb.data(), 40);
    });
    EXPECT_EQ(fips, msb("69c4e0d86a7b0430d8cdb78070b4c55a"));
    EXPECT_EQ(eZero, msb("66e94bd4ef8a2c3b884cfa59ca342b2e"));
    EXPECT_EQ(Bytes(ecb.begin(), ecb.begin() + 16), fips);
    EXPECT_EQ(Bytes(ecb.begin() + 32, ecb.end()), Bytes(8, 0xEE));
}

TEST(BtSmpCrypto, CmacMatchesTheFourRfc4493Examples)
{
    const Bytes key = msb("2b7e1516 28aed2a6 abf71588 09cf4f3c");
    // The four messages are prefixes of these 64 bytes.
    const Bytes message = msb("6bc1bee2 2e409f96 e93d7e11 7393172a ae2d8a57 1e03ac9c 9eb76fac 45af8e51"
                              "30c81c46 a35ce411 e5fbc119 1a0a52ef f69f2445 df4f9b17 ad2b417b e66c3710");
    struct Case {
        UINT32 length;
        const char *mac;
    };
    // The lengths cover both ways CMAC ends a message: 16 and 64 finish on a full block, while 0
    // and 40 need a padded last block and the other subkey.
    const Case cases[] = {{0, "bb1d6929 e9593728 7fa37d12 9b756746"},
                          {16, "070a16b4 6b4d4144 f79bdd9d d04a287c"},
                          {40, "dfa66747 de9ae630 30ca3261 1497c827"},
                          {64, "51f0bebf 7e3b9d92 fc497417 79363cfe"}};
    // Sized before the run, so the firmware body just writes into existing buffers. Key and
    // message go in as published, but the MAC comes out least significant byte first.
    std::vector<Bytes> macs(4, Bytes(16));
    onFirmware([&] {
        for (size_t i = 0; i < 4; i++)
            smp_aes_cmac_128(key.data(), message.data(), cases[i].length, macs[i].data());
    });
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(macs[i], lsb(cases[i].mac)) << "message of " << cases[i].length << " bytes";
}

TEST(BtSmpCrypto, LegacyFunctionsMatchTheCoreSampleData)
{
    Bytes ah(3), c1(16), s1(16), sig(8);
    onFirmware([&] {
        Bytes irk = lsb("ec0234a3 57c8ad05 341010a6 0a397d9b"), prand = lsb("708194");
        mgr_le_encryption_ah(irk.data(), prand.data(), ah.data());

        // The key is all zero here, so the expected value depends on the random number, the two
        // 7-byte pairing PDUs and the addresses with their types.
        Bytes k(16, 0), r = lsb("5783D52156AD6F0E6388274EC6702EE0");
        Bytes preq = lsb("07071000000101"), pres = lsb("05000800000302");
        UINT8 iat = 1, rat = 0;
        Bytes ia = lsb("A1A2A3A4A5A6"), ra = lsb("B1B2B3B4B5B6");
        mgr_le_encryption_c1(k.data(), r.data(), preq.data(), pres.data(), &iat, ia.data(), &rat, ra.data(),
                             c1.data());

        // s1 uses the low 8 bytes of each random number: 1122334455667788 from r1 and
        // 99AABBCCDDEEFF00 from r2, joined into one block.
        Bytes k2(16, 0), r1 = lsb("000F0E0D0C0B0A091122334455667788"), r2 = lsb("010203040506070899AABBCCDDEEFF00");
        mgr_le_encryption_s1(k2.data(), r1.data(), r2.data(), s1.data());

        /* Signing variant: the RFC 4493 example of 16 bytes, stack order. */
        Bytes key = lsb("2b7e1516 28aed2a6 abf71588 09cf4f3c"), m = lsb("6bc1bee2 2e409f96 e93d7e11 7393172a");
        // Unlike smp_aes_cmac_128, this one takes key and message reversed and returns 8 bytes,
        // the most significant half of the MAC.
        smp_aes_cmac(key.data(), m.data(), 16, sig.data());
    });
    EXPECT_EQ(ah, lsb("0dfbaa"));
    EXPECT_EQ(c1, lsb("1e1e3fef878988ead2a74dc5bef13b86"));
    EXPECT_EQ(s1, lsb("9a1fe1f0e8b0f49b5b4216ae796da062"));
    EXPECT_EQ(sig, lsb("070a16b4 6b4d4144"));
}

TEST(BtSmpCrypto, SecureConnectionsFunctionsMatchTheCoreSampleData)
{
    Bytes f4(16), mackey(16), ltk(16), f6(16);
    UINT32 g2 = 0;
    int f5Result = -1, f5NoKey = -1;
    onFirmware([&] {
        Bytes u = lsb(kU), v = lsb(kV), x = lsb(kN1), y = lsb(kN2);
        ble_smp_encrption_f4(u.data(), v.data(), x.data(), 0, f4.data());
        Bytes w = lsb(kDhKey), a1 = addressField(kA1), a2 = addressField(kA2);
        f5Result = ble_smp_f5(w.data(), x.data(), y.data(), a1.data(), a2.data(), mackey.data(), ltk.data());
        // An all-zero DHKey must be refused. Both outputs may share one scratch buffer because
        // their contents are not examined.
        Bytes zero(32, 0), scratch(16);
        f5NoKey = ble_smp_f5(zero.data(), x.data(), y.data(), a1.data(), a2.data(), scratch.data(), scratch.data());
        // The three IO capability bytes are passed in published order, unlike the values around
        // them.
        Bytes r = lsb("12a3343b b453bb54 08da42d2 0c2d0fc8"), io = msb("010102"), mk = lsb(kMacKey);
        ble_smp_f6(mk.data(), x.data(), y.data(), r.data(), io.data(), a1.data(), a2.data(), f6.data());
        g2 = ble_smp_g2(u.data(), v.data(), x.data(), y.data());
    });
    EXPECT_EQ(f4, lsb("f2c916f1 07a9bd1c f1eda1be a974872d"));
    EXPECT_EQ(f5Result, BT_SUCCESS);
    EXPECT_EQ(mackey, lsb(kMacKey));
    EXPECT_EQ(ltk, lsb("69867911 69d7cd23 980522b5 94750a38"));
    EXPECT_EQ(f5NoKey, BT_INVALIDPARAM);
    EXPECT_EQ(f6, lsb("e3c47398 9cd0e8c5 d26c0b09 da958f61"));
    // g2 returns the six-digit number to display, not the raw word: 0x2f9ed5ba is 798938554, which
    // leaves 938554.
    EXPECT_EQ(g2, 0x2f9ed5bau % 1000000u);
}

TEST(BtSmpCrypto, P256KeysAndDhKeyMatchTheCoreSampleKeys)
{
    Bytes ax(32), ay(32), dhA(32), dhB(32);
    int badPoint = -1, setA = -1, setB = -1;
    onFirmware([&] {
        Bytes privA = lsb(kPrivA), privB = lsb(kPrivB);
        Bytes bx = lsb(kPubBX), by = lsb(kPubBY);
        // The private key is kept inside the module, and the two calls that follow use it without
        // naming it, so it has to be set first.
        setA = crypto_if_set_private_key(privA.data());
        crypto_if_generate_p256_public_key(ax.data(), ay.data());
        crypto_if_generate_p256_dhkey(bx.data(), by.data(), dhA.data());
        /* The other side of the same exchange. */
        setB = crypto_if_set_private_key(privB.data());
        Bytes pax = lsb(kPubAX), pay = lsb(kPubAY);
        crypto_if_generate_p256_dhkey(pax.data(), pay.data(), dhB.data());
        /* A point off the curve is refused. */
        by[0] ^= 1;
        Bytes scratch(32);
        badPoint = crypto_if_generate_p256_dhkey(bx.data(), by.data(), scratch.data());
    });
    EXPECT_EQ(setA, BT_SUCCESS);
    EXPECT_EQ(setB, BT_SUCCESS);
    EXPECT_EQ(ax, lsb(kPubAX));
    EXPECT_EQ(ay, lsb(kPubAY));
    // Each side combined its own private key with the other's public key, so both must reach the
    // same secret.
    EXPECT_EQ(dhA, lsb(kDhKey));
    EXPECT_EQ(dhB, lsb(kDhKey));
    EXPECT_EQ(badPoint, BT_INVALIDPARAM);
}

TEST(BtSmpCrypto, GeneratedKeyPairServesEveryPairingUntilTheNextEnable)
{
    Bytes x1(32), y1(32), x2(32), y2(32), x3(32), y3(32), dh1(32), dh2(32);
    onFirmware([&] {
        // Init creates the key pair, and reading the public key twice must not create another.
        ASSERT_EQ(crypto_if_init(), BT_SUCCESS);
        crypto_if_generate_p256_public_key(x1.data(), y1.data());
        crypto_if_generate_p256_public_key(x2.data(), y2.data());
        /* Both sides agree on the DHKey with the debug key as the peer. */
        Bytes pax = lsb(kPubAX), pay = lsb(kPubAY);
        // This has to come before the second init, which replaces the private key belonging to x1
        // and y1.
        crypto_if_generate_p256_dhkey(pax.data(), pay.data(), dh1.data());
        crypto_if_init();
        crypto_if_generate_p256_public_key(x3.data(), y3.data());
        // The generated private key cannot be read out, so the exchange is checked from the peer's
        // side: the debug private key with the first public key must give the same secret as dh1.
        Bytes privA = lsb(kPrivA);
        crypto_if_set_private_key(privA.data());
        crypto_if_generate_p256_dhkey(x1.data(), y1.data(), dh2.data());
    });
    EXPECT_EQ(x1, x2);
    EXPECT_EQ(y1, y2);
    EXPECT_NE(x1, x3);
    EXPECT_EQ(dh1, dh2);
    // Without this, two calls that left their zeroed buffers untouched would pass as agreement.
    EXPECT_NE(dh1, Bytes(32, 0));
}

} // namespace
