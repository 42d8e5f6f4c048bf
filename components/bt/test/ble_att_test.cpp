/* The ATT server over a small database and the GATT client's requests,
 * with a scripted peer on the ATT fixed channel: handles, discovery,
 * reads and writes within the attributes' bounds, access rules, CCC values
 * per connection, queued writes, and the client's one outstanding request. */
#include <gtest/gtest.h>

#include "ble_smp_crypto.h"
#include "ble_test_support.h"

namespace {

using namespace bletest;

const Bytes kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};
constexpr UINT16 kHandle = 0x40;
constexpr UINT16 kAtt = L2CAP_ATT_CID;

/* A service 0x180F with a readable, notifiable characteristic of a fixed
 * 300-byte value, its CCC, a writable variable-length characteristic of 20
 * bytes, a 20-byte fixed readable one and one that needs encryption. */
struct Db {
    UINT8 svc[2] = {0x0F, 0x18};
    // Properties 0x12 are read (0x02) and notify (0x10); the two zero bytes are the value handle,
    // filled in when the service is added, and the UUID 0x2A19 follows low byte first.
    UINT8 decl1[5] = {0x12, 0, 0, 0x19, 0x2A};
    UINT8 big[300] = {};
    UINT8 ccc[2] = {0, 0};
    UINT8 decl2[5] = {0x0E, 0, 0, 0x00, 0x2B};
    UINT8 var[20] = {};
    UINT8 decl3[5] = {0x02, 0, 0, 0x01, 0x2B};
    UINT8 fixed20[20] = {};
    // The 0xEE bytes are a deliberately wrong value handle: adding the service must turn them into
    // 10, 0, the handle of the element right after this declaration.
    UINT8 decl4[5] = {0x0A, 0xEE, 0xEE, 0x02, 0x2B};
    UINT8 secret[4] = {1, 2, 3, 4};
    // Added to an empty database, e[i] gets handle i + 1, and the tests use these numbers
    // directly: 3 is big, 4 its CCC, 6 var, 8 fixed20 and 10 secret. Inserting an element shifts
    // every later handle.
    ble_gatt_element_t e[10];
    Db()
    {
        // The pattern wraps after 255, so byte 256 is 0 again; the first 22 bytes, 0 to 21, are
        // what a read at the default MTU returns.
        for (int i = 0; i < 300; i++)
            big[i] = UINT8(i);
        const UINT16 r = BLE_PERM_READ, rw = BLE_PERM_READ | BLE_PERM_WRITE;
        e[0] = {2, r, 0x2800, 0x09 | (2u << 22), svc, nullptr, nullptr}; /* length 2 in the top bits */
        e[1] = {5, r, 0x2803, 0x03, decl1, nullptr, nullptr};
        e[2] = {300, r, 0x2A19, 0x17, big, nullptr, readCount};
        e[3] = {2, rw, 0x2902, 0x17, ccc, nullptr, nullptr};
        e[4] = {5, r, 0x2803, 0x03, decl2, nullptr, nullptr};
        e[5] = {20, rw, 0x2B00, 0x15, var, nullptr, nullptr};
        e[6] = {5, r, 0x2803, 0x03, decl3, nullptr, nullptr};
        e[7] = {20, r, 0x2B01, 0x17, fixed20, nullptr, nullptr};
        e[8] = {5, r, 0x2803, 0x03, decl4, nullptr, nullptr};
        e[9] = {4, UINT16(rw | BLE_PERM_READ_ENC | BLE_PERM_WRITE_ENC), 0x2B02, 0x17, secret, nullptr, nullptr};
    }
    static int reads;
    // Static, as the element holds a plain function pointer; the count is therefore shared by all
    // Db objects and has to be reset before it is measured.
    static int readCount(ble_conn_t *, att_list_t *)
    {
        reads++;
        return 0;
    }
};
int Db::reads = 0;

/* One request from the peer and the server's answers. */
std::vector<Bytes> ask(const Bytes &pdu)
{
    // Relies on earlier PDUs having been collected already: whatever is still waiting on the ATT
    // channel would be returned as part of this answer.
    acl(kHandle, kAtt, pdu);
    return pdus(kAtt);
}

// The five bytes of an ATT error response, handle low byte first: errorRsp(0x0A, 0x99, 0x01) gives
// 01 0A 99 00 01.
Bytes errorRsp(UINT8 req, UINT16 handle, UINT8 code) { return cat({{0x01, req}, le16(handle), {code}}); }

// Runs the body on a fresh database with one link up. The database is gone when this returns, so a
// test copies what it needs into its own variables inside the body and checks them afterwards.
template <typename F> void withDatabase(F body)
{
    onLayers([&] {
        Db *db = new Db;
        ble_stack_add_service(db->e, 10);
        connect(kHandle, 1, kPeer);
        // Drops anything the connection itself caused to be sent, so that the first collection in
        // the body holds only what the body provoked.
        pdus(kAtt);
        body(*db);
        // The stack works on the arrays of db itself (writes show up in db.var), so the service
        // has to be cleared before db is deleted.
        ble_stack_clear_service();
        delete db;
    });
}

TEST(BleAtt, HandlesRunOnAcrossArraysAndRestartAfterAClear)
{
    UINT16 lastFirst = 0, firstAfterClear = 0;
    Bytes declHandles;
    withDatabase([&](Db &db) {
        declHandles = Bytes(db.decl4, db.decl4 + 3);
        // This array lives only as long as the body, so the database is cleared of it before the
        // body ends.
        ble_gatt_element_t more[1] = {{2, BLE_PERM_READ, 0x2800, 0x09 | (2u << 22), db.svc, nullptr, nullptr}};
        ble_stack_add_service(more, 1);
        // The ten elements of db.e hold handles 1 to 10, so the element appended at the tail gets
        // 11.
        lastFirst = ble_att_server_info()->p_att_db_tail->handle;
        ble_stack_clear_service();
        ble_stack_add_service(more, 1);
        // After the clear the same element is alone in the list, and numbering starts again at 1
        // instead of going on from 11.
        firstAfterClear = ble_att_server_info()->p_att_db_head->handle;
        ble_stack_clear_service();
        ble_stack_add_service(db.e, 10);
    });
    EXPECT_EQ(lastFirst, 11);
    EXPECT_EQ(firstAfterClear, 1);
    /* The declaration's value handle is rewritten whatever the array held. */
    EXPECT_EQ(declHandles, (Bytes{0x0A, 10, 0}));
}

TEST(BleAtt, RequestsAreAnsweredWithinTheLinkMtuAndTheAttributeBounds)
{
    struct Case {
        const char *name;
        Bytes request;
        Bytes answer; /* empty: no answer at all */
    };
    // The cases run in this order on one link and one database, at the default MTU of 23.
    // Attribute bounds decide many answers: fixed20 fits in one read, so a blob read of it gets
    // 0x0B; offset 301 lies beyond the 300 bytes of big and gets 0x07; 21 bytes do not fit the 20
    // of var and get 0x0D. A write command with the same 21 bytes gets no answer, as commands are
    // not acknowledged even on failure.
    std::vector<Case> cases = {
        {"discover primary services", cat({{0x10}, le16(1), le16(0xFFFF), le16(0x2800)}),
         cat({{0x11, 6}, le16(1), le16(0xFFFF), {0x0F, 0x18}})},
        {"secondary services are none", cat({{0x10}, le16(1), le16(0xFFFF), le16(0x2801)}), errorRsp(0x10, 1, 0x0A)},
        {"characteristics are no group", cat({{0x10}, le16(1), le16(0xFFFF), le16(0x2803)}), errorRsp(0x10, 1, 0x10)},
        {"find information", cat({{0x04}, le16(3), le16(4)}), cat({{0x05, 1}, le16(3), le16(0x2A19), le16(4), le16(0x2902)})},
        {"find information, bad range", cat({{0x04}, le16(5), le16(4)}), errorRsp(0x04, 5, 0x01)},
        {"read by type of a CCC", cat({{0x08}, le16(1), le16(0xFFFF), le16(0x2902)}), cat({{0x09, 4}, le16(4), le16(0)})},
        {"read of a 300-byte value: MTU - 1 bytes", cat({{0x0A}, le16(3)}), cat({{0x0B}, [] {
             Bytes b;
             // 22 is the MTU of 23 less the opcode byte.
             for (int i = 0; i < 22; i++)
                 b.push_back(UINT8(i));
             return b;
         }()})},
        {"read blob of a short fixed value", cat({{0x0C}, le16(8), le16(0)}), errorRsp(0x0C, 8, 0x0B)},
        {"read blob past the value", cat({{0x0C}, le16(3), le16(301)}), errorRsp(0x0C, 3, 0x07)},
        {"read of an unknown handle", cat({{0x0A}, le16(0x99)}), errorRsp(0x0A, 0x99, 0x01)},
        {"read on an unencrypted link", cat({{0x0A}, le16(10)}), errorRsp(0x0A, 10, 0x0F)},
        {"write past the attribute", cat({{0x12}, le16(6), Bytes(21, 7)}), errorRsp(0x12, 6, 0x0D)},
        {"write of a read-only value", cat({{0x12}, le16(8), {1}}), errorRsp(0x12, 8, 0x02 + 1)},
        {"write command past the attribute", cat({{0x52}, le16(6), Bytes(21, 7)}), {}},
        {"execute with nothing queued", {0x18, 1}, {0x19}},
        {"unknown opcode", {0x3F, 1, 2}, {}},
        {"truncated read", {0x0A, 3}, {}},
    };
    std::vector<std::vector<Bytes>> got;
    // Stays -1, and fails the check for 0, if the read of handle 3 is never among the cases.
    int readsDuringBigRead = -1;
    Bytes varAfter;
    withDatabase([&](Db &db) {
        for (auto &k : cases) {
            Db::reads = 0;
            auto a = ask(k.request);
            // The scope starts after the request has been handled, so it covers only the copy that
            // outlives the run, not the stack's own work.
            sim::HostAllocScope host;
            got.push_back(a);
            // The size is tested before the handle is read because the truncated read, 0x0A 3, has
            // the same opcode but only one byte of handle.
            if (k.request[0] == 0x0A && k.request.size() == 3 && bt_get_le16(k.request.data() + 1) == 3)
                readsDuringBigRead = Db::reads;
        }
        // Both 21-byte writes must have left all 20 bytes at zero, not stored a shortened value.
        varAfter = Bytes(db.var, db.var + 20);
    });
    for (size_t i = 0; i < cases.size(); i++) {
        if (cases[i].answer.empty())
            EXPECT_TRUE(got[i].empty()) << cases[i].name;
        else
            EXPECT_EQ(got[i], std::vector<Bytes>{cases[i].answer}) << cases[i].name;
    }
    EXPECT_EQ(readsDuringBigRead, 0);
    EXPECT_EQ(varAfter, Bytes(20, 0));
}

TEST(BleAtt, EachConnectionReadsItsOwnClientConfiguration)
{
    std::vector<Bytes> first, second;
    withDatabase([&](Db &) {
        // A second link beside kHandle. What its set-up sends is swept up by the next ask, whose
        // result is ignored.
        connect(0x41, 1, {1, 2, 3, 4, 5, 6});
        ask(cat({{0x12}, le16(4), {0x01, 0x00}}));
        first = ask(cat({{0x0A}, le16(4)}));
        // ask always speaks on kHandle, so the read on the second link is sent by hand. It must
        // give 00 00 although the first link has just written 01 00 to the same handle.
        acl(0x41, kAtt, cat({{0x0A}, le16(4)}));
        second = pdus(kAtt);
    });
    EXPECT_EQ(first, (std::vector<Bytes>{{0x0B, 0x01, 0x00}}));
    EXPECT_EQ(second, (std::vector<Bytes>{{0x0B, 0x00, 0x00}}));
}

TEST(BleAtt, QueuedWritesApplyAtTheFirstOffsetAndOnlyWhenTheyFit)
{
    std::vector<Bytes> prep, exec, over;
    Bytes value;
    withDatabase([&](Db &db) {
        // Offset 2 with three bytes, then offset 5 with two: the parts join up, and var becomes 0
        // 0 1 2 3 4 5 0 only at the execute.
        prep = ask(cat({{0x16}, le16(6), le16(2), {1, 2, 3}}));
        auto more = ask(cat({{0x16}, le16(6), le16(5), {4, 5}}));
        exec = ask({0x18, 1});
        // Eight bytes take in the two before the written range and the one after it, which must
        // remain 0.
        value = Bytes(db.var, db.var + 8);
        // Offset 10 plus 12 bytes ends at 22, past the 20 of var. The refusal is expected from the
        // execute request, with the attribute's handle in the error.
        ask(cat({{0x16}, le16(6), le16(10), Bytes(12, 9)}));
        over = ask({0x18, 1});
    });
    EXPECT_EQ(prep, std::vector<Bytes>{cat({{0x17}, le16(6), le16(2), {1, 2, 3}})});
    EXPECT_EQ(exec, (std::vector<Bytes>{{0x19}}));
    EXPECT_EQ(value, (Bytes{0, 0, 1, 2, 3, 4, 5, 0}));
    EXPECT_EQ(over, std::vector<Bytes>{errorRsp(0x18, 6, 0x0D)});
}

TEST(BleAtt, NotificationsNeedTheDeclaredPropertyAndFitTheLink)
{
    int onValue = -1, onOther = -1;
    std::vector<Bytes> sent;
    withDatabase([&](Db &) {
        Bytes v(40, 0x33);
        // Handle 3 with 40 bytes: more than a notification holds at MTU 23, so the value is cut to
        // 20 bytes and the call still succeeds.
        ble_gatt_rw_t p = {0, 3, 40, v.data()};
        onValue = ble_stack_send_notification(conn(kHandle), &p);
        sent = pdus(kAtt);
        // The declaration of handle 6 has properties 0x0E, without the notify bit 0x10, so the
        // call is refused whatever the length.
        ble_gatt_rw_t q = {0, 6, 2, v.data()};
        onOther = ble_stack_send_notification(conn(kHandle), &q);
    });
    EXPECT_EQ(onValue, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 23u); /* opcode, handle, MTU - 3 bytes */
    EXPECT_EQ(onOther, BT_INVALIDPARAM);
}

TEST(BleGattClient, OneRequestAtATimeAndEveryPduReleasesIt)
{
    int second = -1, afterNotify = -1, mtuLow = -1, mtuHigh = -1, tooLong = -1, longOffset = -1;
    // Starts at a value that is neither locked nor free, so the later check for 0 cannot pass by
    // default.
    UINT8 lockAfterTooLong = 9;
    std::vector<Bytes> out, cancel;
    UINT8 codeSeen = 0;
    withDatabase([&](Db &) {
        ble_conn_t *c = conn(kHandle);
        ble_gatt_rw_t read = {0, 3, 0, nullptr};
        ble_gatt_read_char(c, &read);
        // Refused because the first read is still unanswered; the single PDU in out shows that the
        // refused call sent nothing.
        second = ble_gatt_read_char(c, &read);
        out = pdus(kAtt);
        // A notification arrives instead of the read response. It too ends the wait, which is why
        // the next read is accepted.
        acl(kHandle, kAtt, cat({{0x1B}, le16(3), {9}}));
        codeSeen = c->gatt.req_code;
        afterNotify = ble_gatt_read_char(c, &read);
        // Answers the second read, so that the calls below are refused for their own arguments and
        // not for a request still outstanding.
        acl(kHandle, kAtt, {0x0B, 1});
        // 22 and 248 lie just outside the accepted range; 23 is the smallest ATT MTU.
        mtuLow = ble_gatt_exchange_mtu_req(c, 22);
        mtuHigh = ble_gatt_exchange_mtu_req(c, 248);
        // At MTU 23 a write command has room for 20 bytes after the opcode and handle. One byte
        // more must fail and leave the lock free, or the client could send nothing further.
        Bytes v(21, 1);
        ble_gatt_rw_t w = {0, 6, 21, v.data()};
        tooLong = ble_gatt_write_char_without_rsp(c, &w);
        lockAfterTooLong = c->gatt.lock;
        UINT8 off[3] = {0, 0, 0};
        ble_gatt_rw_t rl = {0, 3, 3, off};
        longOffset = ble_gatt_read_long_char(c, &rl);
        // Two bytes of offset, low byte first, then the value 1, 2.
        Bytes pv = {0, 0, 1, 2};
        ble_gatt_rw_t pw = {0, 6, 4, pv.data()};
        ble_gatt_write_char_long(c, &pw);
        // Takes the prepare request away, so cancel holds only what the error provokes.
        pdus(kAtt);
        // The peer refuses the queued write. The client must then send an execute request with
        // flag 0, which drops whatever the peer has queued.
        acl(kHandle, kAtt, errorRsp(0x16, 6, 0x11));
        cancel = pdus(kAtt);
    });
    EXPECT_EQ(second, BT_INVALIDPARAM);
    EXPECT_EQ(out, std::vector<Bytes>{cat({{0x0A}, le16(3)})});
    EXPECT_EQ(codeSeen, 7);
    EXPECT_EQ(afterNotify, 0);
    EXPECT_EQ(mtuLow, BT_INVALIDPARAM);
    EXPECT_EQ(mtuHigh, BT_INVALIDPARAM);
    EXPECT_EQ(tooLong, BT_FAIL);
    EXPECT_EQ(lockAfterTooLong, 0);
    EXPECT_EQ(longOffset, BT_INVALIDPARAM);
    EXPECT_EQ(cancel, (std::vector<Bytes>{{0x18, 0x00}}));
    /* The notification and the error reached the application whole. */
    ASSERT_GE(reports().gatt.size(), 2u);
    EXPECT_EQ(reports().gatt[0], cat({{0x1B}, le16(3), {9}}));
}

TEST(BleGattClient, MtuExchangeSettlesOnTheSmallerOfBothSides)
{
    UINT16 asked = 0, settled = 0;
    std::vector<Bytes> req;
    withDatabase([&](Db &) {
        ble_conn_t *c = conn(kHandle);
        ble_gatt_exchange_mtu_req(c, 100);
        req = pdus(kAtt);
        // The peer offers 64 against the 100 asked for, so the link settles on 64.
        acl(kHandle, kAtt, cat({{0x03}, le16(64)}));
        settled = c->gatt.mtu;
        // Sets this side's own limit; the peer's 600 is then answered with 247.
        ble_stack_le_config()->cust_mtu = 247;
        /* And as server: the peer asks for more than the stack holds. */
        auto rsp = ask(cat({{0x02}, le16(600)}));
        // The MTU follows the opcode. Without exactly one answer the result stays 0 and the check
        // fails.
        asked = rsp.size() == 1 ? bt_get_le16(rsp[0].data() + 1) : 0;
    });
    EXPECT_EQ(req, std::vector<Bytes>{cat({{0x02}, le16(100)})});
    EXPECT_EQ(settled, 64);
    EXPECT_EQ(asked, 247);
    // One report for each exchange, the one started here and the one started by the peer.
    EXPECT_EQ(reports().mtuChanges, 2);
}

TEST(BleGattClient, IncludedServicesAreFoundAndTheAnswerDeliveredWithTheProcedure)
{
    std::vector<Bytes> req;
    UINT8 code = 0, lockAfter = 9;
    int busy = -1;
    // One entry of 8 bytes: declaration handle 5, the included service's range 0x10 to 0x20, and
    // its UUID 0x180A.
    const Bytes answer = cat({{0x09, 8}, le16(0x0005), le16(0x0010), le16(0x0020), le16(0x180A)});
    withDatabase([&](Db &) {
        ble_conn_t *c = conn(kHandle);
        const ble_gatt_discover_t range = {0, 0, 0x0001, 0xFFFF};
        ble_gatt_find_include_service(c, &range);
        busy = ble_gatt_find_include_service(c, &range);
        req = pdus(kAtt);
        acl(kHandle, kAtt, answer);
        // Read after the answer: the procedure code is still there although the lock is already
        // free, so the receiver of the answer can tell what it belongs to.
        code = c->gatt.req_code;
        lockAfter = c->gatt.lock;
    });
    EXPECT_EQ(req, std::vector<Bytes>{cat({{0x08}, le16(0x0001), le16(0xFFFF), le16(0x2802)})});
    EXPECT_EQ(busy, BT_INVALIDPARAM);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(lockAfter, 0);
    ASSERT_EQ(reports().gatt.size(), 1u);
    EXPECT_EQ(reports().gatt[0], answer);
}

/* A reliable write queues the value at the server, which echoes it, and the
 * execute applies it; the queue is this side's server's too. */
TEST(BleGattClient, AReliableWriteIsQueuedEchoedAndExecuted)
{
    std::vector<Bytes> prepare, execute, serverEcho, serverExecute;
    int tooLong = -1;
    UINT8 prepareCode = 0, executeCode = 0;
    Bytes written;
    withDatabase([&](Db &db) {
        ble_conn_t *c = conn(kHandle);
        Bytes v = cat({le16(0), {0x41, 0x42, 0x43}}); /* value offset, then the value */
        ble_gatt_rw_t w = {0, 6, UINT16(v.size()), v.data()};
        ble_gatt_write_char_reliable(c, &w);
        prepare = pdus(kAtt);
        prepareCode = c->gatt.req_code;
        // The echo repeats handle, offset and value, and frees the client for the execute request.
        acl(kHandle, kAtt, cat({{0x17}, le16(6), v}));
        ble_gatt_write_execute_req(c, 1);
        execute = pdus(kAtt);
        executeCode = c->gatt.req_code;
        acl(kHandle, kAtt, {0x19});
        // The 21 bytes include the two of the offset. With opcode and handle the PDU would be 24
        // bytes, one over the MTU.
        Bytes big(21, 0);
        ble_gatt_rw_t tooBig = {0, 6, 21, big.data()};
        tooLong = ble_gatt_write_char_reliable(c, &tooBig);
        /* The same two requests against this side's server. */
        serverEcho = ask(prepare.empty() ? Bytes{} : prepare[0]);
        // Replays the client's own PDU to the server. The empty fallback avoids indexing an empty
        // vector during the run; the size checks afterwards report the failure.
        serverExecute = ask(execute.empty() ? Bytes{} : execute[0]);
        written.assign(db.var, db.var + 3);
    });
    ASSERT_EQ(prepare.size(), 1u);
    EXPECT_EQ(prepare[0], cat({{0x16}, le16(6), le16(0), {0x41, 0x42, 0x43}}));
    EXPECT_EQ(prepareCode, 15);
    EXPECT_EQ(execute, (std::vector<Bytes>{{0x18, 0x01}}));
    EXPECT_EQ(executeCode, 16);
    EXPECT_EQ(tooLong, BT_INVALIDPARAM);
    // Only the peer's two responses count as client reports; the requests replayed to the server
    // add none.
    ASSERT_EQ(reports().gatt.size(), 2u);
    EXPECT_EQ(reports().gatt[1], (Bytes{0x19}));
    EXPECT_EQ(serverEcho, std::vector<Bytes>{cat({{0x17}, le16(6), le16(0), {0x41, 0x42, 0x43}})});
    EXPECT_EQ(serverExecute, (std::vector<Bytes>{{0x19}}));
    EXPECT_EQ(written, (Bytes{0x41, 0x42, 0x43}));
}

/* A signed write carries the counter and the MAC of the local signing key;
 * a server holding that key as the peer's takes it once: a replay or a
 * changed byte is dropped. Without a key nothing is sent. */
TEST(BleGattClient, ASignedWriteIsTakenOnceByAServerWithTheKey)
{
    const Bytes csrk = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                        0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    int noKey = -1, signedOk = -1;
    size_t sentWithoutKey = 99;
    UINT32 counterAfter = 0;
    std::vector<Bytes> sent;
    Bytes afterFirst, afterReplay, afterTamper, answers;
    withDatabase([&](Db &db) {
        ble_conn_t *c = conn(kHandle);
        Bytes v = {0x31, 0x32, 0x33};
        ble_gatt_rw_t w = {0, 6, 3, v.data()};
        noKey = ble_gatt_write_char_signed(c, &w);
        sentWithoutKey = pdus(kAtt).size();
        // The flag marks the local signing key as present; the first attempt, made without it, is
        // refused.
        c->dev.device_state |= BLE_DEV_LOCAL_CSRK;
        memcpy(c->smp.csrk, csrk.data(), 16);
        c->smp.sign_counter = 5;
        signedOk = ble_gatt_write_char_signed(c, &w);
        counterAfter = c->smp.sign_counter;
        sent = pdus(kAtt);
        // Everything below uses sent[0]. Returning only leaves the body, so the database is still
        // cleaned up, and the size assertion after the run reports the failure.
        if (sent.size() != 1)
            return;
        /* This side's server with the same key as the peer's. */
        memcpy(c->smp_remote.csrk, csrk.data(), 16);
        // The received counter must be newer than this one: 5 passes after 0, but the same PDU
        // fails once 5 has been taken.
        c->smp_remote.sign_counter = 0;
        acl(kHandle, kAtt, sent[0]);
        afterFirst.assign(db.var, db.var + 3);
        // Zeroed so that a replay wrongly accepted would be visible as the old value coming back.
        memset(db.var, 0, 3);
        acl(kHandle, kAtt, sent[0]); /* the same counter again */
        afterReplay.assign(db.var, db.var + 3);
        Bytes changed = sent[0];
        // Byte 3 is the first value byte, after the opcode and handle: 0x31 becomes 0x30. With
        // counter 9 being fresh, only the MAC can cause the refusal.
        changed[3] ^= 0x01;
        bt_put_le32(changed.data() + 6, 9); /* a fresh counter, the MAC not redone */
        acl(kHandle, kAtt, changed);
        afterTamper.assign(db.var, db.var + 3);
        for (auto &a : pdus(kAtt))
            answers.insert(answers.end(), a.begin(), a.end());
    });
    EXPECT_EQ(noKey, 15);
    EXPECT_EQ(sentWithoutKey, 0u);
    EXPECT_EQ(signedOk, 0);
    // The PDU carries 5 and the stored counter moves on to 6, so no value is used twice.
    EXPECT_EQ(counterAfter, 6u);
    ASSERT_EQ(sent.size(), 1u);
    // Opcode and handle, the value, then the signature of 4 counter bytes and 8 MAC bytes.
    ASSERT_EQ(sent[0].size(), 3u + 3u + 12u);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 6), (Bytes{0xD2, 6, 0, 0x31, 0x32, 0x33}));
    EXPECT_EQ(bt_get_le32(sent[0].data() + 6), 5u);
    /* The signature covers the opcode, the handle and the value. */
    Bytes signature(12);
    ble_smp_sign(csrk.data(), 5, sent[0].data(), 6, signature.data());
    EXPECT_EQ(Bytes(sent[0].begin() + 6, sent[0].end()), signature);
    EXPECT_EQ(afterFirst, (Bytes{0x31, 0x32, 0x33}));
    EXPECT_EQ(afterReplay, Bytes(3, 0));
    EXPECT_EQ(afterTamper, Bytes(3, 0));
    EXPECT_TRUE(answers.empty()); /* a command is never answered */
}

} // namespace
