/* The LE link manager with a recording HAL and scripted controller events:
 * connection records kept or forgotten, bonded peers found again through
 * their identity key, the key asked for by the controller, advertising
 * commands and local addresses. */
#include <gtest/gtest.h>

#include <string>

#include "ble_smp_crypto.h"
#include "ble_test_support.h"

namespace {

using namespace bletest;

// Lowest byte first, as the controller sends addresses, so 0xC6 is the most significant byte. Its
// top two bits are 11, which marks a static random address; a resolvable one would have 01 there.
const Bytes kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};

TEST(BleGap, AnUnpairedPeerIsForgottenAtDisconnectionAndABondedOneKept)
{
    // The starting values are ones the checks below reject, so a step that never ran cannot pass
    // for a result. Other tests here use -1, 99 and 0xFF the same way.
    bool freshGone = false, bondedKept = false, readFeatures = false;
    UINT8 role = 0xFF, state = 0xFF;
    onLayers([&] {
        connect(0x40, 1, kPeer);
        ble_conn_t *c = conn(0x40);
        ASSERT_NE(c, nullptr);
        role = c->acl.role;
        // 0x2016 is LE Read Remote Features, expected as part of handling the new connection.
        // commands() hands over what was sent since its last call, so one call must collect what a
        // check needs and a bare call discards the backlog.
        for (auto &cmd : commands())
            readFeatures |= opcode(cmd) == 0x2016;
        disconnect(0x40);
        // Looks the peer up by address, because handle 0x40 no longer names a connection after the
        // disconnect.
        freshGone = ble_stack_find_conn(nullptr, kPeer.data()) == nullptr;

        connect(0x41, 0, kPeer);
        // Setting the flag by hand stands in for a pairing. It is the one difference in the record
        // that matters here: with it the record outlives the disconnect and can still be found by
        // address, with acl_state back at 0.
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
    // Two connects and two disconnects give four reports. Index 1 is the first disconnect, whose
    // second member carries the HCI reason 0x13, remote user terminated connection.
    ASSERT_EQ(reports().connState.size(), 4u);
    EXPECT_EQ(reports().connState[1].second, 0x13);
}

// The first connection leaves a bonded record holding the peer's keys. The peer then returns under
// an address derived from its identity key, and the stack has to resolve it to that same record
// and start encryption from the stored keys.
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
        // smp_remote holds the keys received from the peer. The identity key resolves its later
        // addresses, while ltk and ediv are what a central needs to restart encryption.
        memcpy(first->smp_remote.irk, irk.data(), 16);
        memcpy(first->smp_remote.ltk, ltk.data(), 16);
        first->smp_remote.ediv = 0x1234;
        first->dev.device_state |= BLE_DEV_LOCAL_LTK;
        disconnect(0x40);
        // Drops what the first connection sent, so that the search below sees just the commands of
        // the reconnection.
        commands();
        /* A resolvable private address of that IRK. */
        Bytes stored(6, 0);
        ble_stack_make_rpa(stored.data(), irk.data());
        rpa = stored;
        // Role 0 makes this side central, the side that starts encryption. The last argument, 1,
        // gives the address type as random, as a resolvable address requires.
        connect(0x42, 0, rpa, 1);
        again = conn(0x42);
        for (auto &cmd : commands())
            if (opcode(cmd) == 0x2019)
                startEnc = cmd;
    });
    EXPECT_EQ(rpa[5] & 0xC0, 0x40);
    // Pointer equality shows that the old record was reused and no second one was made for the new
    // address.
    EXPECT_EQ(again, first);
    // LE Enable Encryption has a 3-byte header (opcode and length) and 28 parameter bytes: handle
    // at offset 3, random number at 5, ediv at 13 and the 16-byte key from 15 to the end.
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
        // Handles 0x40 to 0x49 with differing first address bytes, so that no connection can share
        // a record with another. They stay connected, which leaves no record to reuse for the one
        // that follows.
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

// The rows vary one condition at a time. 0x201A is the reply that carries the key, 0x201B the
// negative reply; a request that matches in part must still be answered, and with the negative
// one.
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
            // The "no key" row skips this and still gets matching rand and ediv below, so its
            // refusal can come from nothing but the key.
            if (k.haveKey)
                memset(c->smp.ltk, 0x77, 16);
            memcpy(c->smp.rand, given.data(), 8);
            c->smp.ediv = 0x0101;
            commands();
            // LE Long Term Key Request: the length 13 covers subevent 0x05, a 2-byte handle, the
            // 8-byte random number and a 2-byte ediv.
            ev(cat({{0x3E, 13, 0x05}, le16(0x40), k.rand, le16(k.ediv)}));
            // Keeps the opcode of the last command; 0 would mean that the request went unanswered.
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
        // Asks for 40 bytes where a legacy packet holds 31. The data is cut and the length byte
        // says 31, whereas the 20 bytes of advertising data above keep their length.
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
        // Type 2 is accepted with 0, yet nothing is sent and the random address read back below is
        // not this one.
        type2 = ble_stack_set_local_addr(kPeer.data(), 2);
        afterType2 = commands().size();
        ble_stack_get_local_addr(local.data(), 0);
        ble_stack_get_local_addr(random.data(), 1);
    });
    // The parameters have a fixed size whatever the data length: one length byte and a 31-byte
    // field, 32 in all after the 3-byte header.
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
        // 0x1009 is Read BD_ADDR. The stack learns its public address from this completion, with
        // no ble_stack_set_local_addr call, and returns the bytes in the order they arrived.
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
        // Same key as before, and addr still holds the first result. The address must stay as it
        // was and no command may go out, hence the drain just above.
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
    // The first report is complete: 3 data bytes on top of 9 fixed ones. The second announces 30
    // data bytes but 2 follow, so it is dropped without losing the first.
    ASSERT_EQ(reports().adv.size(), 1u);
    EXPECT_EQ(reports().adv[0].size(), 9u + 3u);
}

/* What the server and client callbacks of the extended and periodic
 * advertising and scanning operations reported, in order. */
std::vector<std::string> *gSeen;

// gSeen must point at a live vector before a callback can run, so the tests set it ahead of
// withAdvertisingCallbacks(). The vector grows inside a HostAllocScope, since callbacks run in the
// middle of stack code.
void saw(const std::string &what)
{
    sim::HostAllocScope host;
    gSeen->push_back(what);
}

/* The LE layers with server callbacks that write what they hear. */
void withAdvertisingCallbacks()
{
    // Static, because ble_stack_init() is handed pointers to these tables and they have to outlive
    // this function. The lambdas capture nothing, which lets them convert to plain function
    // pointers; that is why they reach the test through gSeen.
    static const ble_stack_server_callbacks_t srv = {
        .adv_state_change_cb = nullptr,
        .set_adv_data_cb = nullptr,
        .set_adv_param_cb = nullptr,
        .set_scan_rsp_data_cb = nullptr,
        .set_ext_adv_param_cb = [](UINT8 s) { saw("ext param " + std::to_string(s)); },
        .set_ext_adv_data_cb = [](UINT8 s) { saw("ext data " + std::to_string(s)); },
        .ext_adv_state_change_cb =
            [](UINT8 h, UINT8 e, UINT8 s) {
                saw("ext enable " + std::to_string(h) + "," + std::to_string(e) + "," + std::to_string(s));
            },
        .set_ext_scan_rsp_data_cb = [](UINT8 s) { saw("ext scan rsp " + std::to_string(s)); },
        .set_ext_random_addr_cb = [](UINT8 s) { saw("ext addr " + std::to_string(s)); },
        .delete_ext_adv_sets_cb = [](UINT8 s) { saw("remove " + std::to_string(s)); },
        .clear_ext_adv_sets_cb = [](UINT8 s) { saw("clear " + std::to_string(s)); },
        .set_period_adv_param_cb = [](UINT8 s) { saw("periodic param " + std::to_string(s)); },
        .set_period_adv_data_cb = [](UINT8 s) { saw("periodic data " + std::to_string(s)); },
        .period_adv_state_change_cb =
            [](UINT8 h, UINT8 e, UINT8 s) {
                saw("periodic enable " + std::to_string(h) + "," + std::to_string(e) + "," + std::to_string(s));
            },
    };
    static const ble_stack_client_callbacks_t cli = {nullptr, onAdv, nullptr, nullptr, nullptr, onGatt};
    static const ble_stack_callbacks_t cbs = {&srv, &cli, nullptr, nullptr};
    ble_stack_init(&cbs);
}

/* The controller's Command Complete for `op`: the command's callback runs. */
void completeWith(UINT16 op, UINT8 status = 0)
{
    // Length 4 covers the command credit (1), the opcode low byte first and the status. For 0x2036
    // the opcode bytes are 0x36, 0x20.
    hci_data_t *e = bttest::event({0x0E, 4, 1, UINT8(op), UINT8(op >> 8), status});
    hci_event_flow_handle(e);
    // The event is still the caller's after handling, so it is released here.
    host_buf_hci_buf_free(e);
}

/* Runs an operation, then answers the command it sent; the command (empty
 * when none went out). */
template <typename F> Bytes sendAndComplete(F op, UINT8 status = 0)
{
    op();
    // The backlog must be empty before the operation. With a leftover command the count is not 1,
    // no completion is delivered, the application callback stays silent and the result is empty.
    std::vector<Bytes> sent = commands();
    if (sent.size() != 1)
        return {};
    completeWith(opcode(sent[0]), status);
    return sent[0];
}

// Seven operations are each sent and completed in turn, then checked byte for byte against the
// wire format, along with the status their callbacks heard. Requests too large for a command
// follow.
TEST(BleGap, ExtendedAdvertisingSetsReachTheControllerAndTheirOutcomesTheApplication)
{
    std::vector<std::string> seen;
    std::vector<Bytes> sent;
    int tooMuchData = -1, tooManySets = -1, nullParam = -1;
    size_t afterRefusals = 99;
    UINT8 recordedHandle = 0, recordedEnable = 0;
    const Bytes data = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5};
    onLayers([&] {
        gSeen = &seen;
        withAdvertisingCallbacks();
        commands();
        ble_ext_adv_param_t p = {};
        p.handle = 1;
        p.prop = 0x0013;
        // The command carries them the other way round: 0x000160 is stored here as 00 01 60 and
        // goes out as 60 01 00.
        const UINT8 iMin[3] = {0x00, 0x00, 0x30}, iMax[3] = {0x00, 0x01, 0x60}; /* most significant first */
        memcpy(p.interval_min, iMin, 3);
        memcpy(p.interval_max, iMax, 3);
        p.map = 7;
        p.own_addr_type = 1;
        memcpy(p.peer_addr, kPeer.data(), 6);
        p.tx_power = 0x7F;
        p.phy = 1;
        p.secondary_phy = 2;
        p.sid = 3;
        p.scan_req_enable = 1;
        sent.push_back(sendAndComplete([&] { ble_stack_set_ext_adv_param(&p); }));
        ble_ext_adv_data_t d = {1, 3, 1, 5, const_cast<UINT8 *>(data.data())};
        sent.push_back(sendAndComplete([&] { ble_stack_set_ext_adv_data(&d); }));
        // The same data with a shorter length: the scan response must carry 2 bytes and a
        // parameter length of 4 + 2 = 6, against 4 + 5 = 9 above.
        d.len = 2;
        sent.push_back(sendAndComplete([&] { ble_stack_set_ext_scan_rsp_data(&d); }));
        const UINT8 random[6] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6};
        sent.push_back(sendAndComplete([&] { ble_stack_set_ext_adv_random_addr(1, random); }));
        // The command interleaves these arrays set by set: handle, duration, event count. That
        // gives 1, 00 01, 0 and then 2, 00 00, 5, with a parameter length of 2 + 2 * 4 = 10.
        UINT8 handles[2] = {1, 2}, events[2] = {0, 5};
        UINT16 durations[2] = {0x0100, 0};
        ble_ext_adv_enable_t en = {1, handles, 2, durations, events};
        sent.push_back(sendAndComplete([&] { ble_stack_set_ext_adv_enable(&en); }));
        // Read after the completion. With two sets enabled, the recorded handle is that of the
        // first, and the callback names that one too.
        recordedHandle = ble_stack_get_data()->ext_adv_handle;
        recordedEnable = ble_stack_get_data()->ext_adv_enable;
        // A failing status reaches the application unchanged: 0x42 appears as "remove 66".
        sent.push_back(sendAndComplete([&] { ble_stack_remove_ext_adv(2); }, 0x42));
        sent.push_back(sendAndComplete([&] { ble_stack_clear_ext_adv(); }));
        /* What cannot be sent is refused and sends nothing. */
        Bytes big(252, 0xAB);
        // 4 fixed bytes and 252 of data make 256, one more than the one-byte parameter length can
        // express; 251 is the most that fits.
        ble_ext_adv_data_t tooBig = {1, 3, 1, 252, big.data()};
        tooMuchData = ble_stack_set_ext_adv_data(&tooBig);
        UINT8 many[64] = {};
        // 64 sets need 2 + 64 * 4 = 258 parameter bytes, over the limit of 255; 63 sets would take
        // 254.
        ble_ext_adv_enable_t sets64 = {1, many, 64, nullptr, nullptr};
        tooManySets = ble_stack_set_ext_adv_enable(&sets64);
        nullParam = ble_stack_set_ext_adv_param(nullptr);
        afterRefusals = commands().size();
    });
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0], cat({{0x36, 0x20, 25, 1, 0x13, 0x00, 0x30, 0x00, 0x00, 0x60, 0x01, 0x00, 7, 1, 0}, kPeer,
                            {0, 0x7F, 1, 0, 2, 3, 1}}));
    EXPECT_EQ(sent[1], cat({{0x37, 0x20, 9, 1, 3, 1, 5}, data}));
    EXPECT_EQ(sent[2], cat({{0x38, 0x20, 6, 1, 3, 1, 2}, Bytes(data.begin(), data.begin() + 2)}));
    EXPECT_EQ(sent[3], (Bytes{0x35, 0x20, 7, 1, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}));
    EXPECT_EQ(sent[4], (Bytes{0x39, 0x20, 10, 1, 2, 1, 0x00, 0x01, 0, 2, 0x00, 0x00, 5}));
    EXPECT_EQ(sent[5], (Bytes{0x3C, 0x20, 1, 2}));
    EXPECT_EQ(sent[6], (Bytes{0x3D, 0x20, 0}));
    EXPECT_EQ(recordedHandle, 1);
    EXPECT_EQ(recordedEnable, 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"ext param 0", "ext data 0", "ext scan rsp 0", "ext addr 0",
                                              "ext enable 1,1,0", "remove 66", "clear 0"}));
    EXPECT_EQ(tooMuchData, BT_INVALIDPARAM);
    EXPECT_EQ(tooManySets, BT_INVALIDPARAM);
    EXPECT_EQ(nullParam, BT_INVALIDPARAM);
    EXPECT_EQ(afterRefusals, 0u);
}

TEST(BleGap, PeriodicAdvertisingIsSetUpFilledAndSwitchedOn)
{
    std::vector<std::string> seen;
    std::vector<Bytes> sent;
    int tooMuchData = -1;
    size_t afterRefusal = 99;
    onLayers([&] {
        gSeen = &seen;
        withAdvertisingCallbacks();
        commands();
        ble_period_adv_param_t p = {1, 0x0050, 0x0080, 0x0040};
        sent.push_back(sendAndComplete([&] { ble_stack_set_period_adv_param(&p); }));
        UINT8 data[4] = {0xE1, 0xE2, 0xE3, 0xE4};
        ble_period_adv_data_t d = {1, 3, 4, data};
        // Completed with status 0x12, which the callback reports as 18. The enable that follows is
        // sent all the same.
        sent.push_back(sendAndComplete([&] { ble_stack_set_period_adv_data(&d); }, 0x12));
        sent.push_back(sendAndComplete([&] { ble_stack_set_period_adv_enable(1, 1); }));
        Bytes big(253, 0);
        // The fixed part is 3 bytes here, one less than for extended advertising data, so 252
        // bytes still fit and 253 do not.
        ble_period_adv_data_t tooBig = {1, 3, 253, big.data()};
        tooMuchData = ble_stack_set_period_adv_data(&tooBig);
        afterRefusal = commands().size();
    });
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], (Bytes{0x3E, 0x20, 7, 1, 0x50, 0, 0x80, 0, 0x40, 0}));
    EXPECT_EQ(sent[1], (Bytes{0x3F, 0x20, 7, 1, 3, 4, 0xE1, 0xE2, 0xE3, 0xE4}));
    EXPECT_EQ(sent[2], (Bytes{0x40, 0x20, 2, 1, 1}));
    EXPECT_EQ(seen, (std::vector<std::string>{"periodic param 0", "periodic data 18", "periodic enable 1,1,0"}));
    EXPECT_EQ(tooMuchData, BT_INVALIDPARAM);
    EXPECT_EQ(afterRefusal, 0u);
}

// Bit 0 of the PHY mask is 1M and bit 2 is Coded; their parameters sit in slots 0 and 1. The
// command has 3 fixed bytes and 5 for each selected PHY, so 13 for both and 8 for one. Mask 0x03
// includes the 2M bit and is refused whole, although 1M is in it.
TEST(BleGap, ExtendedScanningNamesEachScanningPhyWithItsOwnParameters)
{
    struct Case {
        const char *name;
        UINT8 phys;
        int result;
        Bytes want; /* empty: nothing sent */
    };
    const Case cases[] = {
        {"1M and Coded", 0x05, 0,
         {0x41, 0x20, 13, 1, 0, 0x05, 1, 0x60, 0x00, 0x30, 0x00, 0, 0x20, 0x01, 0x90, 0x00}},
        {"Coded alone takes its own slot", 0x04, 0, {0x41, 0x20, 8, 1, 0, 0x04, 0, 0x20, 0x01, 0x90, 0x00}},
        {"1M alone", 0x01, 0, {0x41, 0x20, 8, 1, 0, 0x01, 1, 0x60, 0x00, 0x30, 0x00}},
        {"2M is no scanning PHY", 0x03, BT_INVALIDPARAM, {}},
    };
    for (const Case &k : cases) {
        int result = -1;
        std::vector<Bytes> sent;
        onLayers([&] {
            commands();
            ble_ext_scan_param_t p = {};
            // Both slots are filled with different values in every case, so a command that took
            // its parameters from the wrong slot would show.
            p.own_addr_type = 1;
            p.scan_type[0] = 1;
            p.scan_interval[0] = 0x0060;
            p.scan_window[0] = 0x0030;
            p.scan_type[1] = 0;
            p.scan_interval[1] = 0x0120;
            p.scan_window[1] = 0x0090;
            p.scan_phy = k.phys;
            result = ble_stack_set_ext_scan_param(&p);
            sent = commands();
        });
        EXPECT_EQ(result, k.result) << k.name;
        std::vector<Bytes> want;
        // A refused case compares against an empty list, which differs from a list holding one
        // empty command.
        if (!k.want.empty())
            want.push_back(k.want);
        EXPECT_EQ(sent, want) << k.name;
    }
    std::vector<Bytes> enable;
    int nullParam = -1;
    onLayers([&] {
        commands();
        // Enable, duplicate filter, duration and period: two single bytes and two 16-bit values
        // sent low byte first, 6 parameter bytes in all.
        ble_ext_scan_enable_t e = {1, 1, 0x0064, 0x0002};
        ble_stack_set_ext_scan_enable(&e);
        enable = commands();
        nullParam = ble_stack_set_ext_scan_enable(nullptr);
        /* An extended advertising report is taken and not passed on. */
        ev(cat({{0x3E, 0, 0x0D, 1}, le16(0x0013), {0}, kPeer, {1, 0, 0xFF, 0x7F, 0xC0}, le16(0), {0, 0, 0, 0, 0, 0, 0},
                {3, 0x02, 0x01, 0x06}}));
    });
    EXPECT_EQ(enable, (std::vector<Bytes>{{0x42, 0x20, 6, 1, 1, 0x64, 0, 0x02, 0}}));
    EXPECT_EQ(nullParam, BT_INVALIDPARAM);
    EXPECT_TRUE(reports().adv.empty());
}

} // namespace
