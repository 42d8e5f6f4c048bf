/* LE bonds in the device database: a pairing stored as the application
 * stores it, the module restarted, and the reconnection encrypted from the
 * stored keys with no pairing (as central with the Secure Connections key,
 * as peripheral answering the controller's key request with the key this
 * side gave); bonds removed and cleared in the stack and the store; a full
 * table giving up the bond saved longest ago. */
#include <gtest/gtest.h>

#include "ble_test_support.h"
#include "bt_store.h"
#include "fs_mount.h"
#include "nvm.h"
#include "osi_api.h"
#include "sim_factory.h"
#include "sim_modem.h"
#include "vfs.h"

namespace {

using namespace bletest;

const Bytes kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
const Bytes kIdentity = {9, 8, 7, 6, 5, 0xC4};
constexpr UINT16 kHandle = 0x40;
constexpr UINT16 kSmp = L2CAP_SMP_CID;

std::vector<Bytes> send(const Bytes &pdu) { return smpExchange(kHandle, pdu); }

Bytes moduleAddress()
{
    const ble_stack_data_t *d = ble_stack_get_data();
    const UINT8 *a = d->addr_type ? d->random_addr : d->local_addr;
    return cat({{d->addr_type}, Bytes(a, a + 6)});
}

class BleBond : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::clearProgram();
        ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    }
};

/* One power-on: the file systems, the device database, the LE layers. */
void boot(BOOL *loaded = nullptr)
{
    bttest::mountStore();
    bt_stack_osi_interface_init(bt_port_osi_interface());
    bt_stack_log_init(bt_port_log_interface());
    const BOOL l = DB_Init();
    if (loaded != nullptr)
        *loaded = l;
    up();
}

/* A power-on and a new LE link to the peer (`role` as LE Connection
 * Complete gives it), with what the link's set-up sent taken away. */
ble_conn_t *bootWithLink(UINT8 role)
{
    boot();
    connect(kHandle, role, kPeer);
    pdus(kSmp);
    commands();
    return conn(kHandle);
}

void run(const std::function<void()> &body)
{
    sim::RunResult r = sim::runFirmware(body);
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

/* Secure Connections Just Works with the module central. `dist` is the
 * key distribution of the peer's response: 2 (the peer gives its identity
 * and takes the module's) or 0 (no key handed out either way). Returns the
 * agreed key. */
Bytes pairAsCentral(ble_conn_t *c, UINT8 dist = 0x02)
{
    ble_smp_start_pairing(c);
    const Bytes preq = pdus(kSmp).at(0);
    const Bytes pres = {0x02, 0x03, 0x00, 0x09, 0x10, dist, dist};
    auto out = send(pres);
    const Bytes pkA(out.at(0).begin() + 1, out.at(0).end());
    const Bytes pkB = peerPublicKey();
    const Bytes nb(16, 0x6B);
    Bytes cb(16);
    ble_smp_encrption_f4(pkB.data(), pkA.data(), nb.data(), 0, cb.data());
    send(cat({{0x0C}, pkB}));
    out = send(cat({{0x03}, cb}));
    const Bytes na(out.at(0).begin() + 1, out.at(0).end());
    send(cat({{0x04}, nb}));
    ble_smp_user_confirm(c, 5, 0);
    pdus(kSmp);
    Bytes dh = peerDhKey(pkA), mac(16), lk(16), e2(16);
    Bytes a1 = moduleAddress(), a2 = cat({{0}, kPeer});
    ble_smp_f5(dh.data(), na.data(), nb.data(), a1.data(), a2.data(), mac.data(), lk.data());
    const Bytes zero(16, 0), ioB = {pres[3], pres[2], pres[1]};
    ble_smp_f6(mac.data(), nb.data(), na.data(), zero.data(), ioB.data(), a2.data(), a1.data(), e2.data());
    send(cat({{0x0D}, e2}));
    ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
    if (dist & 0x02) {
        send(cat({{0x08}, Bytes(16, 0x42)}));
        send(cat({{0x09, 0x00}, kIdentity}));
    }
    commands();
    return lk;
}

/* Legacy Just Works with the module peripheral; the module gives its LTK
 * with EDIV and Rand. Returns the distributed key, EDIV and Rand. */
Bytes pairAsPeripheral(ble_conn_t *c)
{
    const Bytes preq = {0x01, 0x03, 0x00, 0x01, 0x10, 0x00, 0x01};
    auto r = send(preq);
    const Bytes pres = r.at(0);
    const Bytes mrand(16, 0x3C);
    const Bytes own = moduleAddress();
    Bytes k(16, 0), rr = mrand, q = preq, s = pres, ia = kPeer, ra(own.begin() + 1, own.end()), conf(16);
    UINT8 iat = 0, rat = own[0];
    mgr_le_encryption_c1(k.data(), rr.data(), q.data(), s.data(), &iat, ia.data(), &rat, ra.data(), conf.data());
    send(cat({{0x03}, conf}));
    ble_smp_user_confirm(c, 1, 0);
    pdus(kSmp);
    send(cat({{0x04}, mrand}));
    ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
    auto keys = pdus(kSmp); /* Encryption Information, Master Identification */
    commands();
    if (keys.size() < 2)
        return {};
    return cat({Bytes(keys[0].begin() + 1, keys[0].end()), Bytes(keys[1].begin() + 1, keys[1].end())});
}

/* A reconnection of a stored peer encrypts from the stored keys: no SMP
 * PDU goes out, the key used is the one agreed at pairing, and the
 * encryption is reported as that of a bonded link. */
TEST_F(BleBond, AStoredBondEncryptsTheReconnectionAfterARestart)
{
    struct Case {
        const char *name;
        UINT8 hciRole; /* 0 the module is central */
        UINT8 dist;    /* key distribution of the central's pairing */
    };
    const Case cases[] = {{"central, Secure Connections", 0, 0x02},
                          {"central, Secure Connections, no key handed out", 0, 0x00},
                          {"peripheral, legacy", 1, 0x02}};
    for (const Case &k : cases) {
        SetUp();
        Bytes key, usedKey;
        std::vector<UINT8> pairDone, encrypt;
        int saved = -1;
        BOOL loaded = 0;
        UINT8 storedCount = 0;
        size_t smpOut = 99;
        run([&] {
            ble_conn_t *c = bootWithLink(k.hciRole);
            Bytes got = k.hciRole == 0 ? pairAsCentral(c, k.dist) : pairAsPeripheral(c);
            {
                sim::HostAllocScope host;
                key = got;
                pairDone = reports().pairDone;
            }
            /* What the application does when pairing completes. */
            saved = DB_SaveBleSmpPairedInfo(c);
            disconnect(kHandle);
        });
        run([&] {
            boot(&loaded);
            storedCount = DB_GetStorage()->le_paired_count;
            const Bytes &addr = k.hciRole == 0 && (k.dist & 0x02) ? kIdentity : kPeer;
            connect(kHandle, k.hciRole, addr);
            if (k.hciRole == 1) {
                /* The controller asks for the key this side gave. */
                const Bytes ediv(key.begin() + 16, key.begin() + 18), rand(key.begin() + 18, key.end());
                ev(cat({{0x3E, 13, 0x05}, le16(kHandle), rand, ediv}));
            }
            auto cmds = commands();
            for (auto &cmd : cmds) {
                sim::HostAllocScope host;
                if (opcode(cmd) == 0x2019 && cmd.size() == 31)
                    usedKey = Bytes(cmd.begin() + 15, cmd.end());
                if (opcode(cmd) == 0x201A && cmd.size() == 21)
                    usedKey = Bytes(cmd.begin() + 5, cmd.end());
            }
            ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
            smpOut = pdus(kSmp).size();
            sim::HostAllocScope host;
            encrypt = reports().encrypt;
        });
        SCOPED_TRACE(k.name);
        ASSERT_EQ(pairDone, std::vector<UINT8>{255});
        ASSERT_GE(key.size(), 16u);
        EXPECT_EQ(saved, 0);
        EXPECT_TRUE(loaded);
        EXPECT_EQ(storedCount, 1);
        EXPECT_EQ(usedKey, Bytes(key.begin(), key.begin() + 16));
        EXPECT_EQ(smpOut, 0u);
        EXPECT_EQ(encrypt, std::vector<UINT8>{0});
    }
}

/* A central's Secure Connections bond, within one power-on: the record
 * outlives the link even when no key was handed out, the reconnection is
 * encrypted at once with the pairing's key (EDIV and Rand zero) and starts
 * unencrypted in the ATT server's eyes, and the peer's Security Request,
 * which races with that encryption, is answered by the stored key (no
 * pairing, the bond kept) unless the stored key is weaker than asked or
 * the peer no longer has it. */
TEST_F(BleBond, ACentralsSecureConnectionsBondAnswersTheReconnectionsSecurityRequest)
{
    enum When { kNoRequest, kWhileEncrypting, kOnceEncrypted, kAfterRefusal };
    struct Case {
        const char *name;
        UINT8 dist;    /* key distribution of the pairing */
        When when;     /* the peer's Security Request on the reconnection */
        UINT8 authReq; /* its authentication requirements */
        bool pairsAgain;
    };
    const Case cases[] = {
        {"no key handed out either way", 0x00, kNoRequest, 0, false},
        {"request while the link is being encrypted", 0x02, kWhileEncrypting, 0x09, false},
        {"no key handed out, request while encrypting", 0x00, kWhileEncrypting, 0x09, false},
        {"request once the link is encrypted", 0x02, kOnceEncrypted, 0x09, false},
        {"request for MITM, which a Just Works key lacks", 0x02, kWhileEncrypting, 0x0D, true},
        {"request after the peer refused the stored key", 0x02, kAfterRefusal, 0x09, true},
    };
    for (const Case &k : cases) {
        SetUp();
        Bytes key, usedKey, smpOut;
        int startEncryptions = 0, saved = -1;
        bool kept = false;
        UINT16 trustAtConnection = 0xFFFF, bondedAfter = 0;
        std::vector<UINT8> encrypt;
        run([&] {
            ble_conn_t *c = bootWithLink(0);
            const Bytes got = pairAsCentral(c, k.dist);
            saved = DB_SaveBleSmpPairedInfo(c);
            disconnect(kHandle);
            const Bytes &addr = (k.dist & 0x02) ? kIdentity : kPeer;
            kept = ble_stack_find_conn(nullptr, addr.data()) != nullptr;
            {
                sim::HostAllocScope host;
                key = got;
                reports().encrypt.clear();
            }
            connect(kHandle, 0, addr);
            c = conn(kHandle);
            trustAtConnection = c->gatt.trust_flag;
            const Bytes request = {0x0B, k.authReq};
            const Bytes encrypted = cat({{0x08, 4, 0}, le16(kHandle), {1}});
            switch (k.when) {
            case kNoRequest: ev(encrypted); break;
            case kWhileEncrypting:
                acl(kHandle, kSmp, request);
                ev(encrypted);
                break;
            case kOnceEncrypted:
                ev(encrypted);
                acl(kHandle, kSmp, request);
                break;
            case kAfterRefusal:
                ev(cat({{0x08, 4, 0x06}, le16(kHandle), {0}}));
                acl(kHandle, kSmp, request);
                break;
            }
            auto out = pdus(kSmp);
            sim::HostAllocScope host;
            if (!out.empty())
                smpOut = out[0];
            for (auto &cmd : commands()) {
                if (opcode(cmd) == 0x2019 && cmd.size() == 31) {
                    startEncryptions++;
                    usedKey = Bytes(cmd.begin() + 5, cmd.end()); /* Rand, EDIV, LTK */
                }
            }
            bondedAfter = c->dev.device_state & BLE_DEV_BONDED_MASK;
            encrypt = reports().encrypt;
        });
        SCOPED_TRACE(k.name);
        ASSERT_EQ(key.size(), 16u);
        EXPECT_EQ(saved, 0);
        EXPECT_TRUE(kept);
        EXPECT_EQ(trustAtConnection & 0x4, 0);
        if (k.pairsAgain) {
            /* A pairing afresh, as strong as the peer asks. */
            ASSERT_EQ(smpOut.size(), 7u);
            EXPECT_EQ(smpOut[0], 0x01);
            EXPECT_EQ(smpOut[3] & k.authReq & 0x0D, k.authReq & 0x0D);
            continue;
        }
        EXPECT_TRUE(smpOut.empty());
        EXPECT_EQ(startEncryptions, 1);
        EXPECT_EQ(usedKey, cat({Bytes(10, 0), key}));
        EXPECT_NE(bondedAfter, 0);
        EXPECT_EQ(encrypt, std::vector<UINT8>{0});
    }
}

/* Legacy Just Works with the module central: the peer (authentication
 * requirements `peerAuthReq`) hands out its LTK with EDIV and Rand and asks
 * for no key back. Returns what a central encrypts with: Rand, EDIV, LTK. */
Bytes pairLegacyAsCentral(ble_conn_t *c, UINT8 peerAuthReq)
{
    ble_smp_start_pairing(c);
    const Bytes preq = pdus(kSmp).at(0);
    const Bytes pres = {0x02, 0x03, 0x00, peerAuthReq, 0x10, 0x00, 0x01};
    send(pres);
    ble_smp_user_confirm(c, 1, 0);
    const Bytes mconfirm = pdus(kSmp).at(0);
    const Bytes srand(16, 0x5C);
    const Bytes own = moduleAddress();
    Bytes k(16, 0), rr = srand, q = preq, s = pres, ia(own.begin() + 1, own.end()), ra = kPeer, conf(16);
    UINT8 iat = own[0], rat = 0;
    mgr_le_encryption_c1(k.data(), rr.data(), q.data(), s.data(), &iat, ia.data(), &rat, ra.data(), conf.data());
    send(cat({{0x03}, conf})); /* the module answers with its Pairing Random */
    send(cat({{0x04}, srand}));
    ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
    const Bytes ltk = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    const Bytes ediv = le16(0x2C5A), rand = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8};
    send(cat({{0x06}, ltk}));
    send(cat({{0x07}, ediv, rand}));
    commands();
    return cat({rand, ediv, ltk});
}

/* A legacy pairing with the module central where the peer hands out its
 * LTK (with EDIV and Rand) and asks for no key back: when both sides ask
 * for bonding the record is a bond that outlives the link, and the
 * reconnection, in the same power-on or after a restart, is encrypted at
 * once with the peer's key, EDIV and Rand (no pairing), and reported as
 * the encryption of a bonded link; so is a record stored before that key
 * alone made a bond. A peer that asked for no bonding is forgotten with its
 * key when the link goes down. */
TEST_F(BleBond, ACentralKeepsTheLegacyKeyThePeerGaveAsABond)
{
    struct Case {
        const char *name;
        UINT8 peerAuthReq;
        bool restart;
        bool oldRecord; /* stored as it was before the peer's key counted */
        bool bonded;
    };
    const Case cases[] = {
        {"both bond, reconnection in the same power-on", 0x01, false, false, true},
        {"both bond, reconnection after a restart", 0x01, true, false, true},
        {"both bond, a record stored without the bond mark, after a restart", 0x01, true, true, true},
        {"the peer asks for no bonding", 0x00, false, false, false},
    };
    for (const Case &k : cases) {
        SetUp();
        Bytes key, usedKey;
        std::vector<UINT8> pairDone, encrypt;
        int saved = -1, startEncryptions = 0;
        bool kept = false;
        UINT16 bondedAfter = 0, trust = 0;
        size_t smpOut = 99;
        auto reconnect = [&] {
            {
                sim::HostAllocScope host;
                reports().encrypt.clear();
            }
            connect(kHandle, 0, kPeer);
            for (auto &cmd : commands()) {
                sim::HostAllocScope host;
                if (opcode(cmd) == 0x2019 && cmd.size() == 31) {
                    startEncryptions++;
                    usedKey = Bytes(cmd.begin() + 5, cmd.end()); /* Rand, EDIV, LTK */
                }
            }
            ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
            smpOut = pdus(kSmp).size();
            ble_conn_t *c = conn(kHandle);
            bondedAfter = c->dev.device_state & BLE_DEV_BONDED_MASK;
            trust = c->gatt.trust_flag;
            sim::HostAllocScope host;
            encrypt = reports().encrypt;
        };
        run([&] {
            ble_conn_t *c = bootWithLink(0);
            const Bytes got = pairLegacyAsCentral(c, k.peerAuthReq);
            {
                sim::HostAllocScope host;
                key = got;
                pairDone = reports().pairDone;
            }
            /* What the application does when pairing completes. */
            if (k.oldRecord)
                c->dev.device_state = UINT16(c->dev.device_state & ~BLE_DEV_PEER_LTK);
            saved = DB_SaveBleSmpPairedInfo(c);
            disconnect(kHandle);
            kept = k.oldRecord || ble_stack_find_conn(nullptr, kPeer.data()) != nullptr;
            if (!k.restart)
                reconnect();
        });
        if (k.restart)
            run([&] {
                boot();
                reconnect();
            });
        SCOPED_TRACE(k.name);
        ASSERT_EQ(pairDone, std::vector<UINT8>{255});
        EXPECT_EQ(saved, 0);
        EXPECT_EQ(smpOut, 0u);
        if (!k.bonded) {
            EXPECT_FALSE(kept);
            EXPECT_EQ(startEncryptions, 0);
            continue;
        }
        EXPECT_TRUE(kept);
        EXPECT_EQ(startEncryptions, 1);
        EXPECT_EQ(usedKey, key);
        EXPECT_NE(bondedAfter, 0);
        EXPECT_EQ(encrypt, std::vector<UINT8>{0});
        EXPECT_EQ(trust & 0x6, 0x6); /* encrypted, with a key from pairing */
    }
}

/* A bond record as a pairing leaves it: the module's key given, the
 * peer's identity key taken. */
ble_conn_t bondRecord(UINT8 last, UINT8 keyByte)
{
    ble_conn_t c;
    memset(&c, 0, sizeof(c));
    const UINT8 addr[6] = {last, 0x22, 0x33, 0x44, 0x55, 0xC6};
    memcpy(c.dev.addr, addr, 6);
    c.dev.addr_type = 1;
    c.dev.device_state = BLE_DEV_LOCAL_LTK;
    memset(c.smp.ltk, keyByte, 16);
    c.smp.enc_size = 16;
    memset(c.smp_remote.irk, UINT8(keyByte + 1), 16);
    return c;
}

/* Removing a bond forgets it in the stack's record and the store, a second
 * removal finds nothing; clearing forgets the rest; the lookup by index
 * gives the address, its type and the peer's identity key. */
TEST_F(BleBond, RemovedAndClearedBondsAreForgottenInTheStackAndTheStore)
{
    int saves[3] = {-1, -1, -1}, removed[3] = {-1, -1, -1}, cleared = -1, looked[2] = {-1, -1};
    UINT8 lookedAddr[6] = {}, lookedType = 0, lookedIrk[16] = {};
    UINT8 stackKeyAfterRemove = 0xFF, otherStackKey = 0, countAfterRemove = 0, countAfterClear = 0xFF;
    UINT8 otherStackKeyAfterClear = 0xFF, reloadedCount = 0xFF;
    run([&] {
        boot();
        ble_conn_t a = bondRecord(0x01, 0xA1), b = bondRecord(0x02, 0xB2);
        saves[0] = DB_SaveBleSmpPairedInfo(&a);
        saves[1] = DB_SaveBleSmpPairedInfo(&b);
        saves[2] = DB_SaveBleSmpPairedInfo(nullptr);
    });
    run([&] {
        boot();
        ble_conn_t a = bondRecord(0x01, 0), b = bondRecord(0x02, 0);
        looked[0] = zorv_DB_GetBlePairedDevInfo(1, lookedAddr, &lookedType, lookedIrk);
        looked[1] = zorv_DB_GetBlePairedDevInfo(2, lookedAddr + 0, nullptr, nullptr);
        removed[0] = DB_RemoveBlePairedInfo(a.dev.addr);
        removed[1] = DB_RemoveBlePairedInfo(a.dev.addr);
        removed[2] = DB_RemoveBlePairedInfo(nullptr);
        ble_conn_t *ca = ble_stack_find_conn(nullptr, a.dev.addr);
        ble_conn_t *cb = ble_stack_find_conn(nullptr, b.dev.addr);
        stackKeyAfterRemove = ca != nullptr ? ca->smp.ltk[0] : 0xEE;
        otherStackKey = cb != nullptr ? cb->smp.ltk[0] : 0xEE;
        countAfterRemove = DB_GetStorage()->le_paired_count;
        cleared = DB_ClearBleSmpPairedInfo();
        countAfterClear = DB_GetStorage()->le_paired_count;
        otherStackKeyAfterClear = cb != nullptr ? cb->smp.ltk[0] : 0xEE;
    });
    run([&] {
        boot();
        reloadedCount = DB_GetStorage()->le_paired_count;
    });
    EXPECT_EQ(saves[0], 0);
    EXPECT_EQ(saves[1], 0);
    EXPECT_EQ(saves[2], 1);
    EXPECT_EQ(looked[0], 0);
    EXPECT_EQ(lookedAddr[0], 0x02);
    EXPECT_EQ(lookedType, 1);
    EXPECT_EQ(lookedIrk[0], 0xB3);
    EXPECT_EQ(looked[1], 1); /* not in use */
    EXPECT_EQ(removed[0], 0);
    EXPECT_EQ(removed[1], 1);
    EXPECT_EQ(removed[2], 1);
    EXPECT_EQ(stackKeyAfterRemove, 0);
    EXPECT_EQ(otherStackKey, 0xB2);
    EXPECT_EQ(countAfterRemove, 1);
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(countAfterClear, 0);
    EXPECT_EQ(otherStackKeyAfterClear, 0);
    EXPECT_EQ(reloadedCount, 0);
}

/* A power-on, a link to the peer in `role`, and a bond of `keyType` with
 * a key of 0xA1s stored for it as the application stores one after pairing;
 * then the link goes. Returns what the store answered. */
int storeBond(UINT8 role, UINT8 keyType)
{
    ble_conn_t *c = bootWithLink(role);
    c->smp.key_type = keyType;
    memset(c->smp.ltk, 0xA1, 16);
    c->smp.enc_size = 16;
    c->dev.device_state |= BLE_DEV_LOCAL_LTK;
    const int saved = DB_SaveBleSmpPairedInfo(c);
    disconnect(kHandle);
    return saved;
}

/* Whoever shows a bonded peer's address cannot trade an authenticated bond
 * for an unauthenticated one: a Just Works pairing is refused ("authentication
 * requirements") and the stored keys stay, in the store and on the link's
 * record; over an unauthenticated bond the pairing goes on. */
TEST_F(BleBond, AJustWorksPairingDoesNotReplaceAnAuthenticatedBond)
{
    struct Case {
        const char *name;
        UINT8 storedType; /* 2 authenticated, 1 not */
        Bytes answer;     /* to the peer's Pairing Request */
        UINT8 keyAfter;   /* the stored and the record's key's first byte */
    };
    const Case cases[] = {
        {"authenticated bond", 2, {0x05, 0x03}, 0xA1},
        {"unauthenticated bond", 1, {0x02}, 0xA1},
    };
    for (const Case &k : cases) {
        SetUp();
        Bytes answer;
        int saved = -1;
        UINT8 stored = 0, storedType = 0, onRecord = 0;
        bool disconnected = false, bondedRecord = false;
        run([&] { saved = storeBond(1, k.storedType); });
        run([&] {
            ble_conn_t *c = bootWithLink(1);
            const auto r = send({0x01, 0x03, 0x00, 0x01, 0x10, 0x00, 0x01});
            for (auto &cmd : commands())
                disconnected |= opcode(cmd) == 0x0406;
            UINT8 i = 0;
            if (DB_SearchBlePairInfo(kPeer.data(), &i) == 0) {
                stored = DB_GetStorage()->ble_smp[i].ltk[0];
                storedType = DB_GetStorage()->ble_smp[i].key_type;
            }
            onRecord = c->smp.ltk[0];
            bondedRecord = (c->dev.device_state & BLE_DEV_BONDED_MASK) != 0;
            sim::HostAllocScope host;
            if (!r.empty())
                answer = Bytes(r[0].begin(), r[0].begin() + long(std::min<size_t>(r[0].size(), k.answer.size())));
        });
        SCOPED_TRACE(k.name);
        EXPECT_EQ(saved, 0);
        EXPECT_EQ(answer, k.answer);
        EXPECT_EQ(stored, k.keyAfter);
        EXPECT_EQ(storedType, k.storedType);
        if (k.storedType == 2) {
            EXPECT_TRUE(disconnected);
            EXPECT_EQ(onRecord, k.keyAfter);
            EXPECT_TRUE(bondedRecord);
        }
    }
}

/* A pairing this side asks for (ble_smp_start_pairing, as central or with a
 * Security Request as peripheral) is no decision to give up an
 * authenticated bond either: a peer showing the bonded address that answers
 * with Just Works is refused ("authentication requirements"), the pairing is
 * reported failed, the link dropped, and the stored key stays in the store
 * and on the record. Once the application removed the bond, or confirmed a
 * re-pairing on the link (ble_smp_confirm_repairing), the new pairing's bond
 * is stored in its place. */
TEST_F(BleBond, APairingThisSideStartsReplacesAnAuthenticatedBondOnlyByDecision)
{
    enum Decision { kNone, kRemoved, kConfirmed };
    struct Case {
        const char *name;
        UINT8 hciRole; /* 0 the module is central */
        Decision decision;
    };
    const Case cases[] = {
        {"central, no decision", 0, kNone},
        {"peripheral, no decision", 1, kNone},
        {"central, the bond removed first", 0, kRemoved},
        {"central, the re-pairing confirmed", 0, kConfirmed},
        {"peripheral, the re-pairing confirmed", 1, kConfirmed},
    };
    for (const Case &k : cases) {
        SetUp();
        Bytes failed;
        std::vector<UINT8> pairDone;
        int saved = -1, newSaved = -1, confirmed = -1;
        bool disconnected = false, bondedRecord = false;
        UINT8 stored = 0, storedType = 0, onRecord = 0, onRecordType = 0;
        run([&] { saved = storeBond(k.hciRole, 2); });
        run([&] {
            ble_conn_t *c = bootWithLink(k.hciRole);
            if (k.decision == kRemoved)
                DB_RemoveBlePairedInfo(kPeer.data());
            if (k.decision == kConfirmed)
                confirmed = ble_smp_confirm_repairing(c);
            if (k.decision == kNone) {
                ble_smp_start_pairing(c);
                pdus(kSmp);
                /* The peer (or whoever shows its address) can do no better
                 * than Just Works. */
                const auto r = k.hciRole == 0 ? send({0x02, 0x03, 0x00, 0x01, 0x10, 0x00, 0x00})
                                              : send({0x01, 0x03, 0x00, 0x01, 0x10, 0x00, 0x01});
                for (auto &cmd : commands())
                    disconnected |= opcode(cmd) == 0x0406;
                sim::HostAllocScope host;
                if (!r.empty())
                    failed = r[0];
            } else if (k.hciRole == 0) {
                pairAsCentral(c, 0x00);
            } else {
                ble_smp_start_pairing(c);
                pdus(kSmp);
                pairAsPeripheral(c);
            }
            if (k.decision != kNone)
                newSaved = DB_SaveBleSmpPairedInfo(c);
            UINT8 i = 0;
            if (DB_SearchBlePairInfo(kPeer.data(), &i) == 0) {
                stored = DB_GetStorage()->ble_smp[i].ltk[0];
                storedType = DB_GetStorage()->ble_smp[i].key_type;
            }
            onRecord = c->smp.ltk[0];
            onRecordType = c->smp.key_type;
            bondedRecord = (c->dev.device_state & BLE_DEV_BONDED_MASK) != 0;
            sim::HostAllocScope host;
            pairDone = reports().pairDone;
        });
        SCOPED_TRACE(k.name);
        EXPECT_EQ(saved, 0);
        if (k.decision == kNone) {
            EXPECT_EQ(failed, (Bytes{0x05, 0x03}));
            EXPECT_EQ(pairDone, std::vector<UINT8>{AUTHENTICATION_REQ});
            EXPECT_TRUE(disconnected);
            EXPECT_EQ(stored, 0xA1);
            EXPECT_EQ(storedType, 2);
            EXPECT_EQ(onRecord, 0xA1);
            EXPECT_EQ(onRecordType, 2);
            EXPECT_TRUE(bondedRecord);
            continue;
        }
        if (k.decision == kConfirmed) {
            EXPECT_EQ(confirmed, 0);
        }
        EXPECT_EQ(pairDone, std::vector<UINT8>{PAIR_SUCCESS});
        EXPECT_EQ(newSaved, 0);
        EXPECT_EQ(storedType, 1);
        EXPECT_NE(stored, 0xA1);
        EXPECT_EQ(stored, onRecord);
    }
}

/* An eleventh LE bond replaces the one saved longest ago, with its keys. */
TEST_F(BleBond, FullTableReplacesTheLeastRecentlySavedBond)
{
    UINT8 count = 0, slot = 0xFF, key = 0;
    int oldFound = -1, newFound = -1;
    run([&] {
        boot();
        for (UINT8 i = 0; i < 10; i++) {
            ble_conn_t c = bondRecord(UINT8(0x40 + i), i);
            DB_SaveBleSmpPairedInfo(&c);
            osiThreadSleep(10);
        }
        ble_conn_t first = bondRecord(0x40, 0x77);
        DB_SaveBleSmpPairedInfo(&first);
        osiThreadSleep(10);
        ble_conn_t eleventh = bondRecord(0x60, 0x99);
        DB_SaveBleSmpPairedInfo(&eleventh);
        count = DB_GetStorage()->le_paired_count;
        ble_conn_t second = bondRecord(0x41, 0);
        oldFound = DB_SearchBlePairInfo(second.dev.addr, nullptr);
        newFound = DB_SearchBlePairInfo(eleventh.dev.addr, &slot);
        key = slot < 10 ? DB_GetStorage()->ble_smp[slot].ltk[0] : 0;
    });
    EXPECT_EQ(count, 10);
    EXPECT_EQ(oldFound, 1);
    EXPECT_EQ(newFound, 0);
    EXPECT_EQ(slot, 1);
    EXPECT_EQ(key, 0x99);
}

} // namespace
