/* The open LE API over the LE stack with a recording HAL: the checks of
 * advertising and scan parameters, what reaches the controller (advertising
 * parameters and data, iBeacon data, the connection's scan defaults), the
 * MTU range, the link check, scanning state, the user-confirmation rules,
 * the pairing's outcome as its bond's storing, and the bonded-device list. */
#include <gtest/gtest.h>

#include "bt_device_db.h"
#include "fs_mount.h"
#include "nvm.h"
#include "sim_factory.h"
#include "vfs.h"
#include "zv_ble_test_support.h"

namespace {

using namespace zvble;
using bletest::Bytes;
using bletest::le16;

// Kept in the order the controller commands carry it, so the tests compare it byte for byte.
const Bytes kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
// The controller's handle for the simulated link. The API calls name the same link by connection
// id 0, so the two must not be mixed up.
constexpr UINT16 kHandle = 0x40;

// Builds a parameter set that is valid apart from what a case changes. The own address type
// defaults to 1, which keeps the table independent of whether a public address is usable; only the
// last check passes 0.
zv_bleadv_param_s adv(uint32_t min, uint32_t max, uint8_t type = 0, uint8_t own = 1, uint8_t map = 7,
                      uint8_t filter = 0)
{
    zv_bleadv_param_s p = {};
    p.min_adv = min;
    p.max_adv = max;
    p.adv_type = type;
    p.own_addr_type = own;
    p.channel_map = map;
    p.filter = filter;
    return p;
}

// Runs each row through the API, then checks both the result and the commands that reached the
// controller, so a refused row must also have sent nothing.
TEST(ZvBle, AdvertisingParametersAreCheckedInOrderAndSentAsGiven)
{
    struct Case {
        zv_bleadv_param_s p;
        // In the table this is the expected result, but in the copies kept in cases it is what the
        // call returned; those are compared with the separate want array below.
        int32_t want;
    };
    std::vector<Case> cases;
    std::vector<Bytes> sent;
    int32_t publicRefused = 0;
    withRole(Role::Server, [&] {
        // Rows 0 and 6 sit on accepted limits: 32 to 16384 in general, and a minimum of 160 for
        // type 3. The rows at 31, 16385 and 159 lie one step outside, and the others break the
        // order of min and max or a single field.
        const Case table[] = {
            {adv(32, 16384), ZV_BT_SUCCESS},
            {adv(31, 100), ZV_BT_PRAMA_DATA_ERR},
            {adv(32, 16385), ZV_BT_PRAMA_DATA_ERR},
            {adv(200, 100), ZV_BT_PRAMA_DATA_ERR},
            {adv(160, 200, 5), ZV_BT_PRAMA_TYPE_ERR},
            {adv(159, 200, 3), ZV_BT_PRAMA_DATA_ERR},
            {adv(160, 200, 3), ZV_BT_SUCCESS},
            {adv(159, 200, 2), ZV_BT_PRAMA_DATA_ERR},
            {adv(100, 200, 0, 4), ZV_BT_PRAMA_TYPE_ERR},
            {adv(100, 200, 0, 1, 0x08), ZV_BT_PRAMA_TYPE_ERR},
            {adv(100, 200, 0, 1, 7, 4), ZV_BT_PRAMA_TYPE_ERR},
        };
        // Called for its effect alone: commands sent during setup are taken out, so the later call
        // returns only those of the table.
        sentCommands(0x2006);
        for (const Case &c : table) {
            sim::HostAllocScope host;
            cases.push_back({c.p, zv_bleadv_set_param(c.p)});
        }
        sent = sentCommands(0x2006);
        /* No usable public address: refused before any interval check. */
        zv_bt_ble_info.public_addr_used = ZV_BLE_PUBLIC_ADDR_NO_USE;
        // Minimum, maximum and type are all invalid here as well, so getting the address error
        // shows that the address check comes first.
        publicRefused = zv_bleadv_set_param(adv(1, 0, 9, 0));
    });
    const int32_t want[] = {ZV_BT_SUCCESS,        ZV_BT_PRAMA_DATA_ERR, ZV_BT_PRAMA_DATA_ERR, ZV_BT_PRAMA_DATA_ERR,
                            ZV_BT_PRAMA_TYPE_ERR, ZV_BT_PRAMA_DATA_ERR, ZV_BT_SUCCESS,        ZV_BT_PRAMA_DATA_ERR,
                            ZV_BT_PRAMA_TYPE_ERR, ZV_BT_PRAMA_TYPE_ERR, ZV_BT_PRAMA_TYPE_ERR};
    ASSERT_EQ(cases.size(), std::size(want));
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].want, want[i]) << "case " << i;
    // Only the two accepted rows, 0 and 6, produce a command. Each starts with opcode 0x2006, low
    // byte first, and the parameter length: 2 + 2 + 1 + 1 + 1 + 6 + 1 + 1 = 15.
    ASSERT_EQ(sent.size(), 2u);
    /* min, max, type, own, peer type, peer address, map, filter */
    EXPECT_EQ(sent[0], bletest::cat({{0x06, 0x20, 15}, le16(32), le16(16384), {0, 1, 0}, Bytes(6, 0), {7, 0}}));
    EXPECT_EQ(sent[1], bletest::cat({{0x06, 0x20, 15}, le16(160), le16(200), {3, 1, 0}, Bytes(6, 0), {7, 0}}));
    EXPECT_EQ(publicRefused, ZV_BLE_PUBLIC_ADDR_NOT_USED_ERR);
}

// Covers the 31-byte limit of advertising data and the exact bytes of the iBeacon payload, read
// back from the command sent to the controller.
TEST(ZvBle, AdvertisingDataScanResponseAndIbeacon)
{
    int32_t ok31 = -1, refused32 = -1, rspOk = -1, beacon = -1;
    std::vector<Bytes> advData;
    withRole(Role::Server, [&] {
        sentCommands(0x2008);
        zv_bleadv_set_data_s d = {};
        d.date_len = 31;
        memset(d.data, 0xA5, 31);
        ok31 = zv_bleadv_set_data(d);
        // One byte over the limit. Besides the error, the count of two commands below shows that
        // this call sent nothing.
        d.date_len = 32;
        refused32 = zv_bleadv_set_data(d);
        d.date_len = 4;
        // The scan response does not count among the commands collected here, so advData holds
        // just the 31-byte data and the beacon.
        rspOk = zv_bleadv_set_scan_rsp_data(d);
        uint8_t uuid[16];
        for (int i = 0; i < 16; i++)
            uuid[i] = uint8_t(i + 1);
        beacon = zv_ble_set_ibeacon_data(uuid, 0x1234, 0xABCD);
        advData = sentCommands(0x2008);
    });
    EXPECT_EQ(ok31, ZV_BT_SUCCESS);
    EXPECT_EQ(refused32, ZV_BT_PRAMA_LENGTH_ERR);
    EXPECT_EQ(rspOk, ZV_BT_SUCCESS);
    EXPECT_EQ(beacon, ZV_BT_SUCCESS);
    ASSERT_EQ(advData.size(), 2u);
    // Index 3 is the data length, after two opcode bytes and the parameter length; the data itself
    // starts at index 4.
    EXPECT_EQ(advData[0][3], 31);
    Bytes beaconPayload = {0x02, 0x01, 0x06, 0x1A, 0xFF, 0x06, 0x00, 0x02, 0x15};
    for (int i = 0; i < 16; i++)
        beaconPayload.push_back(uint8_t(i + 1));
    // Major and minor are expected high byte first: 0x1234 as 0x12, 0x34. This is the opposite of
    // the low-byte-first fields in the controller commands.
    beaconPayload.insert(beaconPayload.end(), {0x12, 0x34, 0xAB, 0xCD, 0xC5});
    // Checked before the slice below, which reads up to index 33.
    ASSERT_GE(advData[1].size(), 4u + 30u);
    EXPECT_EQ(advData[1][3], 30);
    EXPECT_EQ(Bytes(advData[1].begin() + 4, advData[1].begin() + 34), beaconPayload);
}

// Follows the scan parameters into the connect command: one connect before any parameters are set
// and one after, with the scan state checked in between.
TEST(ZvBle, ScanParametersScanStateAndTheConnectionsScanDefaults)
{
    struct Scan {
        uint8_t mode;
        uint32_t interval, window;
        uint8_t filter, own;
        int32_t want;
    };
    // Every row but the last breaks one rule: an unknown mode, a window (32) longer than its
    // interval (16), an interval of 3 or of 16385, filter 4, own address type 2. The last row is
    // accepted and so decides what the second connect carries.
    const Scan table[] = {
        {2, 16, 16, 0, 0, ZV_BT_PRAMA_TYPE_ERR},  {0, 16, 32, 0, 0, ZV_BT_PRAMA_DATA_ERR},
        {0, 3, 3, 0, 0, ZV_BT_PRAMA_DATA_ERR},    {0, 16385, 16, 0, 0, ZV_BT_PRAMA_DATA_ERR},
        {0, 16, 16, 4, 0, ZV_BT_PRAMA_TYPE_ERR},  {0, 16, 16, 0, 2, ZV_BT_PRAMA_TYPE_ERR},
        {1, 4, 4, 0, 0, ZV_BT_SUCCESS},
    };
    std::vector<int32_t> got;
    std::vector<Bytes> connects, connectsAfter;
    bool stoppedBefore = false, scanning = false, stoppedAfter = false;
    int32_t second = 0;
    withRole(Role::Client, [&] {
        zv_bt_addr_s peer;
        memcpy(peer.addr, kPeer.data(), 6);
        sentCommands(0x200D);
        EXPECT_EQ(zv_ble_conncet_public_addr(peer), ZV_BT_SUCCESS);
        connects = sentCommands(0x200D);
        for (const Scan &s : table) {
            zv_blescan_scan_s p = {s.mode, s.interval, s.window, s.filter, s.own};
            // The call is made before the host scope opens, so the scope covers only the growth of
            // the vector.
            const int32_t r = zv_blescan_set_param(p);
            sim::HostAllocScope host;
            got.push_back(r);
        }
        // Setting parameters, even accepted ones, must not count as scanning.
        stoppedBefore = zorv_ble_scan_is_stop();
        EXPECT_EQ(zv_blescan_start(), ZV_BT_SUCCESS);
        scanning = !zorv_ble_scan_is_stop();
        EXPECT_EQ(zv_blescan_stop(), ZV_BT_SUCCESS);
        stoppedAfter = zorv_ble_scan_is_stop();
        // Same address bytes as before, but as a random address: the peer type in the command has
        // to change from 0 to 1.
        zv_ble_conncet_random_addr(peer);
        connectsAfter = sentCommands(0x200D);
        /* A link present: a second connect is refused. */
        bletest::connect(kHandle, 0, kPeer);
        take(100);
        second = zv_ble_conncet_public_addr(peer);
        bletest::disconnect(kHandle);
    });
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], table[i].want) << "case " << i;
    ASSERT_EQ(connects.size(), 1u);
    /* scan interval 256, window 80, filter 0, peer type 0, address, own 0,
     * interval 60..80, latency 0, timeout 500, CE lengths 0 */
    EXPECT_EQ(connects[0], bletest::cat({{0x0D, 0x20, 25}, le16(256), le16(80), {0, 0}, kPeer, {0}, le16(60),
                                         le16(80), le16(0), le16(500), le16(0), le16(0)}));
    ASSERT_EQ(connectsAfter.size(), 1u);
    // Interval and window are now 4 and 4, from the accepted last row of the table, where the
    // first connect had 256 and 80.
    EXPECT_EQ(connectsAfter[0], bletest::cat({{0x0D, 0x20, 25}, le16(4), le16(4), {0, 1}, kPeer, {0}, le16(60),
                                              le16(80), le16(0), le16(500), le16(0), le16(0)}));
    EXPECT_TRUE(stoppedBefore);
    EXPECT_TRUE(scanning);
    EXPECT_TRUE(stoppedAfter);
    EXPECT_EQ(second, ZV_BT_ALREADY_CONNECTED_ERR);
}

// Checks that an MTU exchange needs the right link and a value from 23 to 247, then plays the
// peer's answer and follows the agreed value into the event and the shared link state.
TEST(ZvBle, LinkCheckMtuRangeAndTheMtuEvent)
{
    int32_t before = 0, wrongId = 0, low = 0, high = 0, ok = 0, top = 0;
    Bytes mtuReq;
    std::vector<Seen> mtuEvents;
    uint16_t stored = 0;
    withRole(Role::Server, [&] {
        // No link exists yet, so even id 0 is refused.
        before = zv_ble_exchange_mtu(0, 100);
        bletest::connect(kHandle, 1, kPeer);
        take(100);
        // The link is up under id 0; an id that does not match it gets the same error as no link
        // at all.
        wrongId = zv_ble_exchange_mtu(1, 100);
        low = zv_ble_exchange_mtu(0, 22);
        high = zv_ble_exchange_mtu(0, 248);
        // Takes out anything already sent on the ATT channel, so the first PDU read afterwards is
        // the request.
        bletest::pdus(L2CAP_ATT_CID);
        ok = zv_ble_exchange_mtu(0, 100);
        {
            auto p = bletest::pdus(L2CAP_ATT_CID);
            sim::HostAllocScope host;
            if (!p.empty())
                mtuReq = p[0];
        }
        /* The peer offers more: the smaller, the asked 100, is reported. */
        bletest::acl(kHandle, L2CAP_ATT_CID, {0x03, 0xF7, 0x00});
        mtuEvents = take(104);
        stored = zv_bt_ble_info.mtu;
        // The upper limit itself is accepted, also after an exchange has completed on this link.
        top = zv_ble_exchange_mtu(0, 247);
        bletest::disconnect(kHandle);
    });
    EXPECT_EQ(before, ZV_BT_NOT_CONN_ID_ERR);
    EXPECT_EQ(wrongId, ZV_BT_NOT_CONN_ID_ERR);
    EXPECT_EQ(low, ZV_BT_PRAMA_DATA_ERR);
    EXPECT_EQ(high, ZV_BT_PRAMA_DATA_ERR);
    EXPECT_EQ(ok, ZV_BT_SUCCESS);
    // An MTU request, opcode 0x02, with 100 in two bytes, low byte first.
    EXPECT_EQ(mtuReq, (Bytes{0x02, 100, 0}));
    ASSERT_EQ(mtuEvents.size(), 1u);
    EXPECT_EQ(mtuEvents[0].param3, 100u);
    EXPECT_EQ(stored, 100);
    EXPECT_EQ(top, ZV_BT_SUCCESS);
}

// Runs zv_ble_smp_user_confirm through its decisions without a real pairing, one combination of
// mode, operation and PIN per row.
TEST(ZvBle, UserConfirmationFollowsThePairModeOfTheRequest)
{
    struct Case {
        uint8_t mode, op;
        uint32_t pin;
        int32_t want;
    };
    // The operation and the PIN range are checked before the mode: the row with 1000000 fails on
    // the PIN although its operation carries one, and operation 3 fails whatever the mode. Mode 0
    // and the out-of-band modes are turned down next, and only then is the operation matched to
    // the mode.
    const Case table[] = {
        {0, 1, 0, ZV_BT_SYS_FAIL_ERR},            /* no request pending */
        {4, 1, 0, ZV_BT_NOT_START_ERR},           /* out of band */
        {6, 2, 123456, ZV_BT_INVALID_PARM_ERR},   /* a PIN during numeric comparison */
        {2, 1, 0, ZV_BT_SUCCESS},                 /* this side shows: nothing sent */
        {7, 2, 5, ZV_BT_SUCCESS},
        {3, 1, 0, ZV_BT_INVALID_PARM_ERR},        /* entry needs the PIN */
        {8, 2, 1000000, ZV_BT_INVALID_PARM_ERR},  /* above 999999 */
        {1, 3, 0, ZV_BT_INVALID_PARM_ERR},        /* no such operation */
    };
    std::vector<int32_t> got;
    int32_t nullConfirm = 0;
    withRole(Role::Server, [&] {
        bletest::connect(kHandle, 1, kPeer);
        take(100);
        for (const Case &c : table) {
            // Stands for what onUserRequest would have stored when the stack asked.
            zorv_ble_ctx.pair_mode = c.mode;
            zv_ble_smp_user_confirm_s u = {c.op, c.pin};
            const int32_t r = zv_ble_smp_user_confirm(0, &u);
            sim::HostAllocScope host;
            got.push_back(r);
        }
        // The null test comes before the link and mode checks, so the mode left by the last row
        // does not matter.
        nullConfirm = zv_ble_smp_user_confirm(0, nullptr);
        bletest::disconnect(kHandle);
    });
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], table[i].want) << "case " << i;
    EXPECT_EQ(nullConfirm, ZV_BT_INVALID_PARM_ERR);
}

/* The application hears a pairing's success only once its bond is stored:
 * a bond the store's write failed on, or one that would replace an
 * authenticated bond of the same address with an unauthenticated key, is
 * reported as a failed pairing (and the stored bond stays). */
TEST(ZvBle, APairingIsReportedAsDoneOnlyWhenItsBondIsStored)
{
    struct Case {
        const char *what;
        bool fileSystem;    /* without one the store's write fails */
        UINT8 storedType;   /* key type of a bond stored before, 0 none */
        UINT8 newType;      /* the pairing's key type */
        uint32_t failed;    /* event 140's param1 */
        // The old bond uses 0xA1 for every key byte and the new pairing 0x5B, so one byte tells
        // which key survived; 0 means that no bond was found.
        UINT8 storedKeyAfter; /* first byte of the stored key afterwards */
    };
    const Case cases[] = {
        {"stored", true, 0, 1, 0, 0x5B},
        {"the store's write fails", false, 0, 1, 1, 0},
        {"an unauthenticated key over an authenticated bond", true, 2, 1, 1, 0xA1},
        {"an authenticated key over an unauthenticated bond", true, 1, 2, 0, 0x5B},
    };
    for (const Case &k : cases) {
        // Fresh flash for each case, so a bond stored by one cannot affect the next.
        ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
        std::vector<Seen> done;
        // No case expects 0xEE, so a body that stops early cannot pass by accident.
        UINT8 storedKey = 0xEE;
        withRole(Role::Server, [&] {
            if (k.fileSystem) {
                // A failed assertion here leaves only the lambda; the empty event list then fails
                // the size check after the run.
                ASSERT_TRUE(fsMountAll());
                vfs_mkdir(NVM_RUNNING_DIR, 0);
            }
            DB_Init();
            bletest::connect(kHandle, 1, kPeer);
            take(100);
            ble_conn_t *c = bletest::conn(kHandle);
            // The bond is saved from the connection's device address and looked up by kPeer below,
            // so the two must be the same.
            memcpy(c->dev.addr, kPeer.data(), 6);
            if (k.storedType != 0) {
                c->smp.key_type = k.storedType;
                memset(c->smp.ltk, 0xA1, 16);
                // Stores the earlier bond directly, without the callback, so it produces no event
                // of its own.
                DB_SaveBleSmpPairedInfo(c);
            }
            c->smp.key_type = k.newType;
            memset(c->smp.ltk, 0x5B, 16);
            // The state a user request leaves behind. The success code would pass the callback's
            // early return even without it.
            zorv_ble_ctx.user_comfirm_flag = 1;
            // 255 is the success code. The callback itself stores the bond and only then chooses
            // the outcome it posts, so the test does not save the new key.
            zv_ble_smp_callbacks.pair_complete_cb(c, 255);
            done = take(140);
            UINT8 i = 0;
            if (DB_SearchBlePairInfo(kPeer.data(), &i) == 0)
                storedKey = DB_GetStorage()->ble_smp[i].ltk[0];
            else
                storedKey = 0;
            bletest::disconnect(kHandle);
        });
        SCOPED_TRACE(k.what);
        // Exactly one event: a failed store must not be followed by a success report.
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].param1, k.failed);
        EXPECT_EQ(storedKey, k.storedKeyAfter);
    }
}

/* A pairing that fails before any user request (the stack refusing Just
 * Works over an authenticated bond, say) is reported to the application when
 * the application started it: it waits for the outcome of its own request.
 * One the peer started is left to the encryption change, as before, and a
 * failure is reported once: the next pairing is the peer's again. */
TEST(ZvBle, APairingTheApplicationStartedReportsItsFailure)
{
    struct Case {
        const char *what;
        // Decides whether the pairing goes through zv_ble_smp_start_paring, which marks it as the
        // application's own until an outcome arrives.
        bool appStarts;
        int failures;      /* failures the stack reports in turn */
        size_t reported;   /* events 140 the application gets */
    };
    // In the last case the first failure is reported and clears the mark, so the second is
    // dropped: two failures, one event.
    const Case cases[] = {
        {"started by the application", true, 1, 1},
        {"started by the peer", false, 1, 0},
        {"a later failure the peer started", true, 2, 1},
    };
    // Any code other than 255 counts as a failure in the callback.
    constexpr UINT8 kAuthenticationRequirements = 0x03;
    for (const Case &k : cases) {
        std::vector<Seen> done;
        int32_t started = -1;
        withRole(Role::Server, [&] {
            bletest::connect(kHandle, 1, kPeer);
            take(100);
            ble_conn_t *c = bletest::conn(kHandle);
            // With no user request pending, only the mark set by zv_ble_smp_start_paring can let a
            // failure through.
            zorv_ble_ctx.user_comfirm_flag = 0;
            if (k.appStarts)
                started = zv_ble_smp_start_paring(0);
            for (int i = 0; i < k.failures; i++)
                zv_ble_smp_callbacks.pair_complete_cb(c, kAuthenticationRequirements);
            done = take(140);
            bletest::disconnect(kHandle);
        });
        SCOPED_TRACE(k.what);
        if (k.appStarts) {
            EXPECT_EQ(started, ZV_BT_SUCCESS);
        }
        ASSERT_EQ(done.size(), k.reported);
        for (const Seen &e : done)
            EXPECT_EQ(e.param1, 1u);
    }
}

TEST(ZvBle, BondedDeviceListIsBoundedToTen)
{
    int32_t eleven = 0, ten = 0, nullList = 0;
    // Starts at 99 so that the 0 checked below must have been written by the call.
    uint8_t real = 99;
    withRole(Role::Server, [&] {
        // Room for eleven entries, so the request for eleven is refused for its count and not for
        // lack of space in the test.
        zv_ble_smp_dev_info_s list[11];
        uint8_t count = 0;
        eleven = zv_ble_smp_get_paired_dev_info(11, &count, list);
        ten = zv_ble_smp_get_paired_dev_info(10, &real, list);
        // The count of 1 is valid, which leaves the null list as the only reason to refuse.
        nullList = zv_ble_smp_get_paired_dev_info(1, &count, nullptr);
    });
    EXPECT_EQ(eleven, ZV_BT_INVALID_PARM_ERR);
    EXPECT_EQ(ten, ZV_BT_SUCCESS);
    EXPECT_EQ(real, 0);
    EXPECT_EQ(nullList, ZV_BT_INVALID_PARM_ERR);
}

// Compares the random address with the one the stack holds, then writes an iBeacon record to the
// file system and reads it back.
TEST(ZvBle, AddressesAndTheStoredIbeaconRecord)
{
    ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    // The results expected to be success start at -1, so a call that never ran cannot pass for
    // one.
    int32_t nullAddr = 0, pub = -1, rnd = -1, written = -1, read = -1;
    Bytes random, stackRandom;
    zv_ble_ibeacon_cfg_s back = {};
    withRole(Role::Server, [&] {
        nullAddr = zv_ble_get_public_addr(nullptr);
        zv_bt_addr_s a = {}, b = {};
        pub = zv_ble_get_public_addr(&a);
        rnd = zv_ble_get_random_addr(&b);
        {
            sim::HostAllocScope host;
            random.assign(b.addr, b.addr + 6);
            stackRandom.assign(ble_stack_get_data()->random_addr, ble_stack_get_data()->random_addr + 6);
        }
        // The file system and the /config directory are prepared first, before the record is
        // written.
        ASSERT_TRUE(fsMountAll());
        vfs_mkdir("/config", 0);
        zv_ble_ibeacon_cfg_s cfg = {};
        // The bytes run from 0x10 to 0x1F, so checking the last one shows that the UUID came back
        // to its full length.
        for (int i = 0; i < 16; i++)
            cfg.uuid_l[i] = uint8_t(0x10 + i);
        cfg.major = 0x1234;
        cfg.minor = 0x5678;
        written = zv_ble_write_ibeacon_cfg(cfg);
        read = zv_ble_read_ibeacon_cfg(&back);
    });
    EXPECT_EQ(nullAddr, ZV_BT_PRAMA_NULL_ERR);
    EXPECT_EQ(pub, ZV_BT_SUCCESS);
    EXPECT_EQ(rnd, ZV_BT_SUCCESS);
    EXPECT_EQ(random, stackRandom);
    EXPECT_EQ(written, ZV_BT_SUCCESS);
    EXPECT_EQ(read, ZV_BT_SUCCESS);
    EXPECT_EQ(back.uuid_l[15], 0x1F);
    EXPECT_EQ(back.major, 0x1234);
    EXPECT_EQ(back.minor, 0x5678);
}

// Sets up the stack by hand instead of through withRole, because it has to call the API between
// the steps of the initialisation.
TEST(ZvBle, CallsBeforeInitialisationOrStartAreRefused)
{
    int32_t notInit = 0, notStarted = 0;
    auto r = sim::runFirmware([&] {
        bt_core_init(nullptr, bt_stack_default_config(), nullptr);
        bletest::up();
        zv_bt_init();
        // zv_bt_init alone does not set the initialised flag; that happens in
        // zv_bt_ble_profile_init.
        notInit = zv_bleadv_start();
        zv_ble_gatt_server_init(onEvent);
        // The server role is now initialised, but nothing in this test reports Bluetooth as
        // started, so the error changes from not initialised to not started.
        notStarted = zv_bleadv_start();
        zv_ble_gatt_server_release();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(notInit, ZV_BT_NOT_INIT_ERR);
    EXPECT_EQ(notStarted, ZV_BT_NOT_START_ERR);
}

} // namespace
