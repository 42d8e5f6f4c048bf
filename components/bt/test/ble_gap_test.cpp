/* The LE link manager with a recording HAL and scripted controller events:
 * connection records kept or forgotten, bonded peers found again through
 * their identity key, the key asked for by the controller, advertising
 * commands and local addresses. */
#include <gtest/gtest.h>

#include "ble_smp_crypto.h"
#include "ble_test_support.h"

namespace {

using namespace bletest;

const Bytes kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};

TEST(BleGap, AnUnpairedPeerIsForgottenAtDisconnectionAndABondedOneKept)
{
    bool freshGone = false, bondedKept = false, readFeatures = false;
    UINT8 role = 0xFF, state = 0xFF;
    onLayers([&] {
        connect(0x40, 1, kPeer);
        ble_conn_t *c = conn(0x40);
        ASSERT_NE(c, nullptr);
        role = c->acl.role;
        for (auto &cmd : commands())
            readFeatures |= opcode(cmd) == 0x2016;
        disconnect(0x40);
        freshGone = ble_stack_find_conn(nullptr, kPeer.data()) == nullptr;

        connect(0x41, 0, kPeer);
        conn(0x41)->dev.device_state |= BLE_DEV_LOCAL_LTK;
        disconnect(0x41);
        ble_conn_t *kept = ble_stack_find_conn(nullptr, kPeer.data());
        bondedKept = kept != nullptr;
        if (kept != nullptr)
            state = kept->acl.acl_state;
    });
    EXPECT_EQ(role, 0); /* HCI role 1: this side is peripheral */
    EXPECT_TRUE(readFeatures);
    EXPECT_TRUE(freshGone);
    EXPECT_TRUE(bondedKept);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(reports().connState.size(), 4u);
    EXPECT_EQ(reports().connState[1].second, 0x13);
}

TEST(BleGap, ABondedPeerWithANewResolvableAddressIsFoundAndEncryptionStartsAsCentral)
{
    const Bytes irk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes ltk(16, 0x5A);
    Bytes rpa(6);
    ble_conn_t *first = nullptr, *again = nullptr;
    Bytes startEnc;
    onLayers([&] {
        connect(0x40, 0, kPeer);
        first = conn(0x40);
        memcpy(first->smp_remote.irk, irk.data(), 16);
        memcpy(first->smp_remote.ltk, ltk.data(), 16);
        first->smp_remote.ediv = 0x1234;
        first->dev.device_state |= BLE_DEV_LOCAL_LTK;
        disconnect(0x40);
        commands();
        /* A resolvable private address of that IRK. */
        Bytes stored(6, 0);
        ble_stack_make_rpa(stored.data(), irk.data());
        rpa = stored;
        connect(0x42, 0, rpa, 1);
        again = conn(0x42);
        for (auto &cmd : commands())
            if (opcode(cmd) == 0x2019)
                startEnc = cmd;
    });
    EXPECT_EQ(rpa[5] & 0xC0, 0x40);
    EXPECT_EQ(again, first);
    ASSERT_EQ(startEnc.size(), 3u + 28u);
    EXPECT_EQ(bt_get_le16(startEnc.data() + 3), 0x42);
    EXPECT_EQ(bt_get_le16(startEnc.data() + 13), 0x1234);
    EXPECT_EQ(Bytes(startEnc.begin() + 15, startEnc.end()), ltk);
}

TEST(BleGap, WithEveryRecordConnectedAFurtherConnectionFindsNoRecord)
{
    size_t records = 0;
    bool eleventh = true;
    onLayers([&] {
        for (UINT16 i = 0; i < 10; i++)
            connect(UINT16(0x40 + i), 1, {UINT8(i), 1, 2, 3, 4, 5});
        connect(0x60, 1, {0xEE, 1, 2, 3, 4, 5});
        eleventh = conn(0x60) != nullptr;
        ble_conn_t **list = ble_stack_get_dev_list();
        for (int i = 0; i < 10; i++)
            records += list[i] != nullptr;
    });
    EXPECT_EQ(records, 10u);
    EXPECT_FALSE(eleventh);
}

TEST(BleGap, TheControllerGetsTheKeyOnlyForTheRandAndEdivThisSideGave)
{
    struct Case {
        const char *name;
        bool haveKey;
        Bytes rand;
        UINT16 ediv;
        UINT16 reply;
    };
    const Bytes given = {1, 2, 3, 4, 5, 6, 7, 8};
    const Case cases[] = {
        {"matching", true, given, 0x0101, 0x201A},
        {"other rand", true, Bytes(8, 9), 0x0101, 0x201B},
        {"other ediv", true, given, 0x0202, 0x201B},
        {"no key", false, given, 0x0101, 0x201B},
    };
    for (const Case &k : cases) {
        UINT16 sent = 0;
        onLayers([&] {
            connect(0x40, 1, kPeer);
            ble_conn_t *c = conn(0x40);
            if (k.haveKey)
                memset(c->smp.ltk, 0x77, 16);
            memcpy(c->smp.rand, given.data(), 8);
            c->smp.ediv = 0x0101;
            commands();
            ev(cat({{0x3E, 13, 0x05}, le16(0x40), k.rand, le16(k.ediv)}));
            for (auto &cmd : commands())
                sent = opcode(cmd);
        });
        EXPECT_EQ(sent, k.reply) << k.name;
    }
}

TEST(BleGap, AdvertisingDataAndAddressesReachTheControllerAsGiven)
{
    Bytes advData, scanRsp;
    int type0 = -1, type2 = -1;
    size_t afterType0 = 99, afterType2 = 99;
    Bytes local(6), random(6);
    onLayers([&] {
        const Bytes data(40, 0xAB);
        commands();
        ble_stack_set_adv_data_info(data.data(), 20);
        pumpCredits();
        ble_stack_set_scan_rsp_data(data.data(), 40);
        pumpCredits();
        for (auto &cmd : commands()) {
            if (opcode(cmd) == 0x2008)
                advData = cmd;
            if (opcode(cmd) == 0x2009)
                scanRsp = cmd;
        }
        const Bytes addr = {1, 2, 3, 4, 5, 6};
        type0 = ble_stack_set_local_addr(addr.data(), 0);
        afterType0 = commands().size();
        type2 = ble_stack_set_local_addr(kPeer.data(), 2);
        afterType2 = commands().size();
        ble_stack_get_local_addr(local.data(), 0);
        ble_stack_get_local_addr(random.data(), 1);
    });
    ASSERT_EQ(advData.size(), 3u + 32u);
    EXPECT_EQ(advData[3], 20);
    ASSERT_EQ(scanRsp.size(), 3u + 32u);
    EXPECT_EQ(scanRsp[3], 31);
    EXPECT_EQ(type0, 0);
    EXPECT_EQ(afterType0, 0u);
    EXPECT_EQ(type2, 0);
    EXPECT_EQ(afterType2, 0u);
    EXPECT_EQ(local, (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_NE(random, kPeer);
}

TEST(BleGap, ThePublicAddressIsTheOneTheControllerReports)
{
    Bytes local(6);
    onLayers([&] {
        ev(bttest::complete(0x1009, 1, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
        ble_stack_get_local_addr(local.data(), 0);
    });
    EXPECT_EQ(local, (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
}

TEST(BleGap, AnUnchangedIdentityKeyKeepsTheStoredResolvableAddress)
{
    Bytes first(6), second(6);
    size_t sentAgain = 99;
    onLayers([&] {
        UINT8 irk[16] = {};
        ble_stack_generate_irk(irk);
        UINT8 addr[6] = {};
        ble_stack_generate_rpa(addr, irk);
        memcpy(first.data(), addr, 6);
        commands();
        ble_stack_generate_rpa(addr, irk);
        memcpy(second.data(), addr, 6);
        sentAgain = commands().size();
    });
    EXPECT_EQ(first, second);
    EXPECT_EQ(sentAgain, 0u);
    EXPECT_EQ(first[5] & 0xC0, 0x40);
}

TEST(BleGap, AdvertisingReportsReachTheScanCallbackOneByOne)
{
    onLayers([&] {
        /* Two reports; the second claims more data than the event holds. */
        ev(cat({{0x3E, 0, 0x02, 2}, {0x00, 0x00}, kPeer, {3, 0x02, 0x01, 0x06}, {0xC0},
                {0x04, 0x01}, kPeer, {30, 1, 2}}));
    });
    ASSERT_EQ(reports().adv.size(), 1u);
    EXPECT_EQ(reports().adv[0].size(), 9u + 3u);
}

} // namespace
