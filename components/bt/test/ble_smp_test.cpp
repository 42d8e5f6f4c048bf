/* The Security Manager against a scripted peer on the SMP fixed channel,
 * the peer's values computed with the Core specification's functions: a
 * Secure Connections Just Works pairing and a legacy Just Works pairing as
 * peripheral with keys distributed, a wrong confirm value, a key size
 * below the least allowed (16 unless set lower), the method selection, and a central answering a peripheral's
 * security request. */
#include <gtest/gtest.h>

#include "ble_test_support.h"

namespace {

using namespace bletest;

// These tests play the remote end of a pairing by hand: each body feeds raw SMP PDUs and
// controller events into the running stack, takes what it sent back, and recomputes the expected
// values from the peer's point of view. A body runs inside onLayers() and copies its findings into
// variables of the test, which are compared after the run has ended. Callback results are read
// from reports(), which up() empties at the start of each run, so they must be read before the
// next run starts. Taking PDUs or commands removes them from the record, so leftovers of one step
// have to be drained before the next step is judged.
const Bytes kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
constexpr UINT16 kHandle = 0x40;
constexpr UINT16 kSmp = L2CAP_SMP_CID;

// Delivers one PDU and takes everything waiting on the SMP channel, so a PDU left untaken by an
// earlier step would show up in this answer too.
std::vector<Bytes> send(const Bytes &pdu) { return smpExchange(kHandle, pdu); }

template <typename F> void asPeripheral(F body)
{
    // Role 1 makes the module the peripheral. Whatever the connection itself made the stack send
    // is thrown away, so the body sees only reactions to its own PDUs.
    onLayers([&] {
        connect(kHandle, 1, kPeer);
        pdus(kSmp);
        commands();
        body(conn(kHandle));
    });
}

/* Own address field {type, address} of the module and the peer's. */
Bytes moduleAddress()
{
    // The type byte goes first because f5 and f6 take a seven-byte address field. A nonzero type
    // selects the random address, zero the public one.
    const ble_stack_data_t *d = ble_stack_get_data();
    return cat({{d->addr_type}, Bytes(d->addr_type ? d->random_addr : d->local_addr,
                                      (d->addr_type ? d->random_addr : d->local_addr) + 6)});
}
Bytes peerAddress() { return cat({{0}, kPeer}); }

// The module takes part as responder: public keys, its commitment, the nonces, the user's answer,
// the DHKey checks, then encryption and key distribution. An ASSERT inside the body leaves only
// the body, so the checks after the run still execute on whatever was collected.
TEST(BleSmp, SecureConnectionsJustWorksAsPeripheralAgreesOnTheKeysAndDistributesIdentity)
{
    Bytes response, moduleCheck, expectCheck, ltk, moduleLtk, ltkReply;
    bool confirmOk = false;
    std::vector<Bytes> distributed;
    UINT16 state = 0, trust = 0;
    asPeripheral([&](ble_conn_t *c) {
        // Code, IO capability 3 (NoInputNoOutput), no OOB data, AuthReq 0x09 (bonding 0x01 plus
        // Secure Connections 0x08), key size 16, no initiator keys, and the responder's identity
        // key (0x02).
        const Bytes request = {0x01, 0x03, 0x00, 0x09, 0x10, 0x00, 0x02};
        auto r = send(request);
        ASSERT_EQ(r.size(), 1u);
        response = r[0];
        const Bytes pkA = peerPublicKey();
        // As responder the module returns two PDUs at once, its public key and then its commitment
        // Cb. The first byte of each is the SMP code and is cut off.
        r = send(cat({{0x0C}, pkA}));
        ASSERT_EQ(r.size(), 2u);
        const Bytes pkB(r[0].begin() + 1, r[0].end());
        const Bytes cb(r[1].begin() + 1, r[1].end());
        const Bytes na(16, 0xA5);
        r = send(cat({{0x04}, na}));
        ASSERT_EQ(r.size(), 1u);
        const Bytes nb(r[0].begin() + 1, r[0].end());
        Bytes check(16);
        // Cb can be checked only now that Nb is known. The module's key goes first because it made
        // the commitment, and the last input is 0 because Just Works has no passkey bit.
        ble_smp_encrption_f4(pkB.data(), pkA.data(), nb.data(), 0, check.data());
        confirmOk = check == cb;
        // The answer repeats the mode the confirm callback reported, 5, and is given before the
        // central's DHKey check arrives.
        ble_smp_user_confirm(c, 5, 0);
        /* The central's side of f5 and f6. */
        Bytes dh = peerDhKey(pkB), mac(16), lk(16), ea(16), eb(16);
        // Address 1 belongs to the initiator, here the scripted peer. Swapping the two would give
        // another MacKey and LTK.
        Bytes a1 = peerAddress(), a2 = moduleAddress();
        ble_smp_f5(dh.data(), na.data(), nb.data(), a1.data(), a2.data(), mac.data(), lk.data());
        // The IO capability input is bytes 1 to 3 of the pairing PDU reversed: 03 00 09 in the
        // request becomes 09 00 03.
        const Bytes zero(16, 0), ioA = {0x09, 0x00, 0x03}, ioB = {response[3], response[2], response[1]};
        ble_smp_f6(mac.data(), na.data(), nb.data(), zero.data(), ioA.data(), a1.data(), a2.data(), ea.data());
        // The responder's check swaps both nonces and addresses and uses its own capabilities, so
        // Eb differs from Ea under the same MacKey.
        ble_smp_f6(mac.data(), nb.data(), na.data(), zero.data(), ioB.data(), a2.data(), a1.data(), eb.data());
        r = send(cat({{0x0D}, ea}));
        ASSERT_EQ(r.size(), 1u);
        moduleCheck = r[0];
        expectCheck = cat({{0x0D}, eb});
        ltk = lk;
        moduleLtk = Bytes(c->smp.ltk, c->smp.ltk + 16);
        /* The controller asks for the key of the pairing, then encrypts. */
        ev(cat({{0x3E, 13, 0x05}, le16(kHandle), Bytes(8, 0), le16(0)}));
        // In the key request reply (0x201A) the key starts at byte 5, after two bytes of opcode,
        // one of length and two of handle.
        for (auto &cmd : commands())
            if (opcode(cmd) == 0x201A)
                ltkReply = Bytes(cmd.begin() + 5, cmd.end());
        // Encryption Change with status 0 and encryption on. Keys are distributed only over the
        // encrypted link, so the PDUs are taken after this event.
        ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
        distributed = pdus(kSmp);
        state = c->dev.device_state;
        trust = c->gatt.trust_flag;
    });
    EXPECT_EQ(response, (Bytes{0x02, 0x03, 0x00, 0x09, 0x10, 0x00, 0x02}));
    EXPECT_TRUE(confirmOk);
    EXPECT_EQ(moduleCheck, expectCheck);
    EXPECT_EQ(moduleLtk, ltk);
    EXPECT_EQ(ltkReply, ltk);
    ASSERT_EQ(distributed.size(), 2u); /* identity key and identity address only */
    EXPECT_EQ(distributed[0][0], 0x08);
    EXPECT_EQ(distributed[1][0], 0x09);
    EXPECT_TRUE(state & BLE_DEV_LOCAL_IRK);
    EXPECT_TRUE(trust & 0x4);
    ASSERT_EQ(reports().confirms.size(), 1u);
    EXPECT_EQ(reports().confirms[0].first, 5);
    // 255 is the code reported for a completed pairing; the single entry also shows that
    // completion was reported once.
    EXPECT_EQ(reports().pairDone, std::vector<UINT8>{255});
}

/* Legacy confirm of the peer (central) with TK 0: c1(0, r, preq, pres, 0,
 * peer address, module type, module address). */
Bytes legacyConfirm(const Bytes &r, const Bytes &preq, const Bytes &pres)
{
    // Initiator and responder confirms differ only in the random value, so this serves both to
    // build the central's confirm from Mrand and to check the module's from Srand. c1 wants the
    // address type apart from the address, hence the split of the seven-byte field.
    const Bytes own = moduleAddress();
    Bytes k(16, 0), rr = r, q = preq, s = pres, ia = kPeer, ra = Bytes(own.begin() + 1, own.end());
    UINT8 iat = 0, rat = own[0];
    Bytes out(16);
    mgr_le_encryption_c1(k.data(), rr.data(), q.data(), s.data(), &iat, ia.data(), &rat, ra.data(), out.data());
    return out;
}

// AuthReq 0x01 asks for bonding without Secure Connections, which selects legacy pairing. The
// responder key bit 0x01 asks for the module's encryption key.
TEST(BleSmp, LegacyJustWorksAsPeripheralWaitsForTheUserAndDerivesTheStk)
{
    Bytes sconfirm, srand, expectConfirm, stk, moduleLtk;
    std::vector<Bytes> beforeUser, keys;
    asPeripheral([&](ble_conn_t *c) {
        const Bytes preq = {0x01, 0x03, 0x00, 0x01, 0x10, 0x00, 0x01};
        auto r = send(preq);
        const Bytes pres = r.at(0);
        const Bytes mrand(16, 0x3C);
        /* The central's confirm arrives before the user answered. */
        beforeUser = send(cat({{0x03}, legacyConfirm(mrand, preq, pres)}));
        // The user's answer releases the confirm the module held back, so it is taken from the
        // channel here and not from a reply to a PDU.
        ble_smp_user_confirm(c, 1, 0);
        r = pdus(kSmp);
        sconfirm = Bytes(r.at(0).begin() + 1, r.at(0).end());
        // The module reveals Srand only in return for a Mrand that fits the confirm it received
        // earlier.
        r = send(cat({{0x04}, mrand}));
        srand = Bytes(r.at(0).begin() + 1, r.at(0).end());
        expectConfirm = legacyConfirm(srand, preq, pres);
        Bytes k(16, 0), s1 = srand, m1 = mrand, out(16);
        // Srand goes before Mrand: s1 joins half of each in a fixed order, so exchanging them
        // gives a different STK.
        mgr_le_encryption_s1(k.data(), s1.data(), m1.data(), out.data());
        stk = out;
        // Read before encryption is reported, while the field still holds the STK. The key
        // distributed afterwards must be another one.
        moduleLtk = Bytes(c->smp.ltk, c->smp.ltk + 16);
        ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
        keys = pdus(kSmp);
    });
    EXPECT_TRUE(beforeUser.empty());
    EXPECT_EQ(sconfirm, expectConfirm);
    EXPECT_EQ(moduleLtk, stk);
    /* A fresh LTK with its EDIV and Rand, not the STK. */
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0][0], 0x06);
    EXPECT_NE(Bytes(keys[0].begin() + 1, keys[0].end()), stk);
    EXPECT_EQ(keys[1][0], 0x07);
    ASSERT_EQ(reports().confirms.size(), 1u);
    EXPECT_EQ(reports().confirms[0].first, 1);
    EXPECT_EQ(reports().pairDone, std::vector<UINT8>{255});
}

TEST(BleSmp, FailuresAnswerWithTheirReasonAndDropTheLink)
{
    struct Case {
        const char *name;
        Bytes request;
        bool wrongConfirm;
        UINT8 reason;
    };
    const Case cases[] = {
        {"key size 6", {0x01, 0x03, 0x00, 0x01, 0x06, 0x00, 0x01}, false, 0x06},
        {"key size 15, below the default least of 16", {0x01, 0x03, 0x00, 0x01, 0x0F, 0x00, 0x01}, false, 0x06},
        {"wrong confirm", {0x01, 0x03, 0x00, 0x01, 0x10, 0x00, 0x01}, true, 0x04},
    };
    for (const Case &k : cases) {
        Bytes failed;
        bool disconnected = false;
        // Starts nonzero so that a body that stops early cannot pass as "not bonded".
        UINT16 bonded = 1;
        asPeripheral([&](ble_conn_t *c) {
            auto r = send(k.request);
            // The key size cases are refused on the request itself. A wrong confirm shows only
            // once the random value arrives, so that case plays on until then and judges the last
            // reply.
            if (k.wrongConfirm) {
                ble_smp_user_confirm(c, 1, 0);
                send(cat({{0x03}, Bytes(16, 1)}));
                r = send(cat({{0x04}, Bytes(16, 2)}));
            }
            if (!r.empty())
                failed = r.back();
            // The Disconnect command (0x0406) is six bytes long: opcode, length, handle, and the
            // reason 0x05, authentication failure, in byte 5.
            for (auto &cmd : commands())
                disconnected |= opcode(cmd) == 0x0406 && cmd.size() == 6 && cmd[5] == 0x05;
            bonded = c->dev.device_state & BLE_DEV_BONDED_MASK;
        });
        EXPECT_EQ(failed, (Bytes{0x05, k.reason})) << k.name;
        EXPECT_TRUE(disconnected) << k.name;
        EXPECT_EQ(bonded, 0) << k.name;
    }
}

/* Keys shorter than 16 bytes only where the product's setting allows them
 * (never below 7): a request whose largest key size is below the least is
 * answered with Pairing Failed "encryption key size", anything else with
 * the Pairing Response. */
TEST(BleSmp, AShorterKeyOnlyWhereTheSettingAllowsIt)
{
    struct Case {
        UINT8 least; /* the setting (16 by default) */
        UINT8 offered;
        UINT8 answer; /* 0x02 response, 0x05 failed */
    };
    // The pairs sit on both sides of the limit: with 10, an offer of 10 passes and 9 fails. A
    // setting of 0 acts as 7, so 7 passes and 6 fails, and a setting of 20 acts as 16, or a peer
    // offering the full 16 would be refused.
    const Case cases[] = {
        {16, 16, 0x02}, {16, 15, 0x05}, {10, 10, 0x02}, {10, 9, 0x05}, {0, 7, 0x02}, {0, 6, 0x05}, {20, 16, 0x02},
    };
    for (const Case &k : cases) {
        Bytes answer;
        asPeripheral([&](ble_conn_t *) {
            // Written once the layers are up and before the request, because the limit is applied
            // when the request is answered.
            ble_stack_smp_config()->minEncryptKeySize = k.least;
            const auto r = send({0x01, 0x03, 0x00, 0x01, k.offered, 0x00, 0x01});
            if (!r.empty())
                answer = r.front();
        });
        ASSERT_FALSE(answer.empty()) << int(k.least) << " " << int(k.offered);
        EXPECT_EQ(answer[0], k.answer) << int(k.least) << " " << int(k.offered);
    }
}

TEST(BleSmp, MethodFollowsTheMappingTables)
{
    struct Case {
        UINT8 sc, peer, own, model;
    };
    const Case cases[] = {
        {0, 3, 3, 0}, /* both NoInputNoOutput: Just Works even with MITM */
        {1, 4, 1, 2}, /* KeyboardDisplay against DisplayYesNo: Numeric Comparison */
        {0, 4, 1, 1}, /* the same without Secure Connections: Passkey Entry */
        {1, 2, 0, 1}, /* KeyboardOnly against DisplayOnly: Passkey Entry */
        {1, 7, 1, 0}, /* an unknown capability chooses nothing */
    };
    // The peer's capability comes before the module's own. Expected models are 0 for Just Works, 1
    // for Passkey Entry and 2 for Numeric Comparison. The function is called directly, without
    // bringing the layers up.
    for (const Case &k : cases)
        EXPECT_EQ(ble_smp_select_model(k.sc, k.peer, k.own), k.model)
            << int(k.sc) << " " << int(k.peer) << " " << int(k.own);
}

// The Security Request alone must make the module send its Pairing Request. Starting a pairing by
// hand afterwards must report the one under way instead of beginning a second.
TEST(BleSmp, ACentralHonoursTheSecurityRequestAndPairsOnlyOnce)
{
    Bytes request;
    int again = -1;
    onLayers([&] {
        connect(kHandle, 0, kPeer);
        pdus(kSmp);
        /* The peripheral asks for bonding with MITM. */
        acl(kHandle, kSmp, {0x0B, 0x05});
        auto out = pdus(kSmp);
        if (!out.empty())
            request = out[0];
        again = ble_smp_start_pairing(conn(kHandle));
    });
    ASSERT_EQ(request.size(), 7u);
    EXPECT_EQ(request[0], 0x01);
    EXPECT_EQ(request[3] & 0x04, 0x04); /* MITM as the peer asked */
    EXPECT_EQ(request[3] & 0x08, 0x08); /* Secure Connections still offered */
    EXPECT_EQ(again, BT_PENDING);
}

// Here the module initiates, so the peer commits first, and the module has to check that
// commitment before it asks its user.
TEST(BleSmp, SecureConnectionsAsCentralEncryptsWithTheAgreedKeyAndTakesTheIdentity)
{
    Bytes startEnc, ltk, ea, expectEa;
    Bytes irk(16, 0x42);
    const Bytes identity = {9, 8, 7, 6, 5, 0xC4};
    Bytes storedIrk, storedAddr;
    onLayers([&] {
        connect(kHandle, 0, kPeer);
        pdus(kSmp);
        ble_conn_t *c = conn(kHandle);
        ble_smp_start_pairing(c);
        const Bytes preq = pdus(kSmp).at(0);
        const Bytes pres = {0x02, 0x03, 0x00, 0x09, 0x10, 0x00, 0x02};
        auto out = send(pres);
        const Bytes pkA(out.at(0).begin() + 1, out.at(0).end());
        const Bytes pkB = peerPublicKey();
        const Bytes nb(16, 0x6B);
        Bytes cb(16);
        ble_smp_encrption_f4(pkB.data(), pkA.data(), nb.data(), 0, cb.data());
        // The public key must precede the commitment. The module answers the commitment with its
        // nonce Na, and the peer's nonce Nb then lets it verify Cb.
        send(cat({{0x0C}, pkB}));
        out = send(cat({{0x03}, cb}));
        const Bytes na(out.at(0).begin() + 1, out.at(0).end());
        send(cat({{0x04}, nb}));
        ble_smp_user_confirm(c, 5, 0);
        // The initiator's DHKey check goes out on the user's answer, so it is taken here after the
        // confirmation.
        out = pdus(kSmp);
        ea = out.at(0);
        Bytes dh = peerDhKey(pkA), mac(16), lk(16), e1(16), e2(16);
        // The module's address is now the first one, the reverse of the peripheral test.
        Bytes a1 = moduleAddress(), a2 = peerAddress();
        ble_smp_f5(dh.data(), na.data(), nb.data(), a1.data(), a2.data(), mac.data(), lk.data());
        const Bytes zero(16, 0), ioA = {preq[3], preq[2], preq[1]}, ioB = {pres[3], pres[2], pres[1]};
        ble_smp_f6(mac.data(), na.data(), nb.data(), zero.data(), ioA.data(), a1.data(), a2.data(), e1.data());
        ble_smp_f6(mac.data(), nb.data(), na.data(), zero.data(), ioB.data(), a2.data(), a1.data(), e2.data());
        expectEa = cat({{0x0D}, e1});
        ltk = lk;
        // Drains older commands so that an encryption start found below was caused by the peer's
        // valid DHKey check.
        commands();
        send(cat({{0x0D}, e2}));
        for (auto &cmd : commands())
            if (opcode(cmd) == 0x2019)
                startEnc = cmd;
        ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
        // The peer's identity key and identity address come after encryption is on, and both are
        // needed before the stored values are read.
        send(cat({{0x08}, irk}));
        send(cat({{0x09, 0x00}, identity}));
        storedIrk = Bytes(c->smp_remote.irk, c->smp_remote.irk + 16);
        storedAddr = Bytes(c->dev.addr, c->dev.addr + 6);
    });
    EXPECT_EQ(ea, expectEa);
    ASSERT_EQ(startEnc.size(), 3u + 28u);
    // The key follows three header bytes, two of handle, eight of Rand and two of EDIV: 3 + 2 + 8
    // + 2 = 15. With its 16 bytes that makes the 31 asserted above.
    EXPECT_EQ(Bytes(startEnc.begin() + 15, startEnc.end()), ltk);
    EXPECT_EQ(storedIrk, irk);
    // The identity address replaces the address the link was made with in the device record.
    EXPECT_EQ(storedAddr, identity);
    EXPECT_EQ(reports().pairDone, std::vector<UINT8>{255});
}

// Round 0 leaves the passkey to the stack, round 1 sets 123456 beforehand. The module only
// displays and the peer only types, so the value arrives through the confirm callback with mode 2.
TEST(BleSmp, ThePasskeyShownIsFreshUnlessTheApplicationChoseOne)
{
    std::vector<UINT32> shown;
    for (int round = 0; round < 2; round++) {
        asPeripheral([&](ble_conn_t *) {
            smp_config_t *cfg = ble_stack_smp_config();
            if (round == 1)
                ble_smp_configpara_set(0, cfg->authReq, 123456, cfg->pairing_timeout);
            cfg->ioCap = 0; /* DisplayOnly */
            send({0x01, 0x02, 0x00, 0x05, 0x10, 0x00, 0x01}); /* KeyboardOnly, bonding, MITM */
        });
        // Collected inside the loop because the next round's up() empties the reports.
        for (auto &c : reports().confirms)
            if (c.first == 2)
                shown.push_back(c.second);
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_NE(shown[0], 480917u);
    EXPECT_LE(shown[0], 999999u);
    EXPECT_EQ(shown[1], 123456u);
}

// The passkey is proved one bit at a time: in each step both sides commit to the same bit and then
// open the commitment with a nonce. AuthReq 0x0D is bonding, MITM and Secure Connections together.
TEST(BleSmp, SecureConnectionsPasskeyAsPeripheralRunsTwentyBitStepsToTheSameKey)
{
    bool stepsOk = true;
    int steps = 0;
    Bytes eb, expectEb;
    UINT32 passkey = 0;
    asPeripheral([&](ble_conn_t *) {
        ble_stack_smp_config()->ioCap = 0; /* DisplayOnly */
        const Bytes preq = {0x01, 0x02, 0x00, 0x0D, 0x10, 0x00, 0x00};
        const Bytes pres = send(preq).at(0);
        const Bytes pkA = peerPublicKey();
        auto out = send(cat({{0x0C}, pkA}));
        const Bytes pkB(out.at(0).begin() + 1, out.at(0).end());
        {
            sim::HostAllocScope host;
            for (auto &c : reports().confirms)
                if (c.first == 7)
                    passkey = c.second;
        }
        // Declared outside the loop because f5 and f6 afterwards need the nonces of the last step.
        Bytes na, nb;
        // Twenty bits cover every six-digit passkey, since 999999 is below 2^20 = 1048576.
        for (int i = 0; i < 20 && stepsOk; i++) {
            // The lowest bit goes first, with 0x80 set in either case. Passkey 5 (binary 101)
            // gives 0x81, 0x80, 0x81 and then 0x80 for the remaining steps.
            const UINT8 ri = UINT8(0x80 | ((passkey >> i) & 1));
            na = Bytes(16, UINT8(i + 1));
            Bytes ca(16), cb(16);
            ble_smp_encrption_f4(pkA.data(), pkB.data(), na.data(), ri, ca.data());
            out = send(cat({{0x03}, ca}));
            if (out.size() != 1 || out[0][0] != 0x03) {
                stepsOk = false;
                break;
            }
            // The module's commitment is kept until its nonce arrives in the next reply; only then
            // can it be recomputed and compared.
            const Bytes cbGot(out[0].begin() + 1, out[0].end());
            out = send(cat({{0x04}, na}));
            if (out.size() != 1 || out[0][0] != 0x04) {
                stepsOk = false;
                break;
            }
            nb = Bytes(out[0].begin() + 1, out[0].end());
            ble_smp_encrption_f4(pkB.data(), pkA.data(), nb.data(), ri, cb.data());
            stepsOk = cb == cbGot;
            steps++;
        }
        Bytes dh = peerDhKey(pkB), mac(16), lk(16), e1(16), e2(16), r(16, 0);
        // For Passkey Entry the r input of f6 is the passkey itself, least significant byte first
        // and padded with zeros to 16 bytes, where Just Works uses all zeros.
        bt_put_le32(r.data(), passkey);
        Bytes a1 = peerAddress(), a2 = moduleAddress();
        ble_smp_f5(dh.data(), na.data(), nb.data(), a1.data(), a2.data(), mac.data(), lk.data());
        const Bytes ioA = {preq[3], preq[2], preq[1]}, ioB = {pres[3], pres[2], pres[1]};
        ble_smp_f6(mac.data(), na.data(), nb.data(), r.data(), ioA.data(), a1.data(), a2.data(), e1.data());
        ble_smp_f6(mac.data(), nb.data(), na.data(), r.data(), ioB.data(), a2.data(), a1.data(), e2.data());
        out = send(cat({{0x0D}, e1}));
        if (!out.empty())
            eb = out[0];
        expectEb = cat({{0x0D}, e2});
    });
    EXPECT_TRUE(stepsOk);
    EXPECT_EQ(steps, 20);
    EXPECT_LE(passkey, 999999u);
    EXPECT_EQ(eb, expectEb);
}

// The peer sends identity keys too early, reports encryption before any key exists, and later
// sends a signing key nobody agreed on. None of these may reach the stored remote keys.
TEST(BleSmp, KeysArriveOnlyOverTheEncryptedLinkAndOnlyThoseAgreed)
{
    Bytes irkEarly, irkAfter, csrk, startEnc;
    onLayers([&] {
        connect(kHandle, 0, kPeer);
        ble_conn_t *c = conn(kHandle);
        ble_smp_start_pairing(c);
        const Bytes preq = pdus(kSmp).at(0);
        /* Legacy Just Works; the peripheral gives its identity only. */
        const Bytes pres = {0x02, 0x03, 0x00, 0x01, 0x10, 0x00, 0x02};
        send(pres);
        /* An identity key and an encryption before the pairing has its key. */
        send(cat({{0x08}, Bytes(16, 0x66)}));
        ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
        send(cat({{0x08}, Bytes(16, 0x67)}));
        irkEarly = Bytes(c->smp_remote.irk, c->smp_remote.irk + 16);
        ble_smp_user_confirm(c, 1, 0);
        pdus(kSmp);
        /* The peripheral's confirm: c1(0, Srand, preq, pres, module, peer). */
        const Bytes srand(16, 0x2B);
        const Bytes own = moduleAddress();
        // legacyConfirm() does not fit here because the module is now the initiator: its address
        // type and address go first, the peer's second.
        Bytes k(16, 0), rr = srand, q = preq, ps = pres, ia(own.begin() + 1, own.end()), ra = kPeer, sconfirm(16);
        UINT8 iat = own[0], rat = 0;
        mgr_le_encryption_c1(k.data(), rr.data(), q.data(), ps.data(), &iat, ia.data(), &rat, ra.data(),
                             sconfirm.data());
        send(cat({{0x03}, sconfirm}));
        // Drained so that the encryption start found below follows from the Srand that opens the
        // peer's confirm.
        commands();
        send(cat({{0x04}, srand}));
        for (auto &cmd : commands())
            if (opcode(cmd) == 0x2019)
                startEnc = cmd;
        ev(cat({{0x08, 4, 0}, le16(kHandle), {1}}));
        /* A signing key was not agreed; the identity key was. */
        send(cat({{0x0A}, Bytes(16, 0x77)}));
        send(cat({{0x08}, Bytes(16, 0x55)}));
        send(cat({{0x09, 0x00}, kPeer}));
        irkAfter = Bytes(c->smp_remote.irk, c->smp_remote.irk + 16);
        csrk = Bytes(c->smp_remote.csrk, c->smp_remote.csrk + 16);
    });
    // Finding the command shows that the early PDUs and the early encryption event did not upset
    // the pairing itself.
    EXPECT_FALSE(startEnc.empty());
    EXPECT_EQ(irkEarly, Bytes(16, 0));
    EXPECT_EQ(irkAfter, Bytes(16, 0x55));
    EXPECT_EQ(csrk, Bytes(16, 0));
    EXPECT_EQ(reports().pairDone, std::vector<UINT8>{255});
}

TEST(BleSmp, NumericComparisonShowsTheSameNumberOnBothSides)
{
    // Starts outside the six-digit range, so a run without a report fails the range check as well
    // as the mode check.
    UINT32 shown = 1000000, expected = 0;
    UINT8 mode = 0;
    onLayers([&] {
        // Both settings must be in place before the pairing starts. KeyboardDisplay against the
        // peer's DisplayYesNo, with MITM and Secure Connections on both sides, selects Numeric
        // Comparison.
        ble_stack_smp_config()->ioCap = 4; /* KeyboardDisplay */
        ble_stack_smp_config()->authReq = 0x0D;
        connect(kHandle, 0, kPeer);
        pdus(kSmp);
        ble_smp_start_pairing(conn(kHandle));
        pdus(kSmp);
        auto out = send({0x02, 0x01, 0x00, 0x0D, 0x10, 0x00, 0x00}); /* DisplayYesNo */
        const Bytes pkA(out.at(0).begin() + 1, out.at(0).end());
        const Bytes pkB = peerPublicKey();
        const Bytes nb(16, 0x19);
        Bytes cb(16);
        ble_smp_encrption_f4(pkB.data(), pkA.data(), nb.data(), 0, cb.data());
        send(cat({{0x0C}, pkB}));
        out = send(cat({{0x03}, cb}));
        const Bytes na(out.at(0).begin() + 1, out.at(0).end());
        send(cat({{0x04}, nb}));
        // The initiator's key and nonce go first in g2, and here the initiator is the module.
        expected = ble_smp_g2(pkA.data(), pkB.data(), na.data(), nb.data());
        sim::HostAllocScope host;
        for (auto &c : reports().confirms)
            if (c.first == 6) {
                mode = c.first;
                shown = c.second;
            }
    });
    EXPECT_EQ(mode, 6);
    EXPECT_EQ(shown, expected);
    EXPECT_LE(shown, 999999u);
}

// The link drops after the Pairing Request, while the module still has no answer from its user.
// Exactly one completion with code 8 must be reported, and the peer's record must be gone.
TEST(BleSmp, ALinkLostDuringPairingReportsTheUnspecifiedReason)
{
    bool forgotten = false;
    asPeripheral([&](ble_conn_t *) {
        send({0x01, 0x03, 0x00, 0x01, 0x10, 0x00, 0x01});
        disconnect(kHandle);
        /* Record and pairing state go with the unpaired peer. */
        forgotten = ble_stack_find_conn(nullptr, kPeer.data()) == nullptr;
    });
    EXPECT_TRUE(forgotten);
    EXPECT_EQ(reports().pairDone, std::vector<UINT8>{8});
}

} // namespace
