/* The SDP server's answers from the database: handles of added records, a
 * long answer in continued parts that join into the whole one, the handle
 * attribute, and the errors that malformed requests get. */
#include <gtest/gtest.h>

#include <vector>

#include "bt_sdp.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;

/* A serial-port record: class 0x1101, L2CAP + RFCOMM on the channel of its
 * handle, and a name. */
const t_SDP_dataElement kClass[] = {{1, SDP_UUID, 0, 0x1101}};
const t_SDP_dataElement kL2cap[] = {{1, SDP_UUID, 0, 0x0100}};
// The last element is one byte (size index 0) and holds a marker for the low part of the handle
// instead of a number, so one table gives each record its own channel.
const t_SDP_dataElement kRfcomm[] = {{1, SDP_UUID, 0, 0x0003}, {0, SDP_UINT, 0, SDP_PLACEHOLDER_HANDLE_LOW}};
// Lengths count encoded bytes: 3 is a header and a 16-bit UUID, 5 adds a header and a one-byte
// channel. The outer 12 in the attribute table is (2 + 3) + (2 + 5), each inner sequence having a
// two-byte header.
const t_SDP_dataElement kProtocols[] = {{5, SDP_SEQUENCE, 3, uintptr_t(kL2cap)}, {5, SDP_SEQUENCE, 5, uintptr_t(kRfcomm)}};
const char kName[] = "Serial Port Service With A Long Name";
const t_SDP_attribute kSppAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 3, uintptr_t(kClass)}},
    {0x0004, {5, SDP_SEQUENCE, 12, uintptr_t(kProtocols)}},
    {0x0100, {5, SDP_TEXT, sizeof(kName) - 1, uintptr_t(kName)}},
};

// The length field is taken from the parameters, so a PDU with a wrong length has to be written
// out by hand.
Bytes pdu(UINT8 id, UINT16 tid, Bytes params)
{
    Bytes p = {id, UINT8(tid >> 8), UINT8(tid), UINT8(params.size() >> 8), UINT8(params.size())};
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

Bytes ask(const Bytes &req, UINT16 mtu)
{
    Bytes out(mtu);
    UINT16 n = bt_sdp_answer_request(req.data(), UINT16(req.size()), mtu, out.data());
    out.resize(n);
    return out;
}

Bytes ssa(Bytes cont) /* every attribute of every L2CAP-based record */
{
    // The pattern is UUID 0x0100, the byte limit 0xFFFF leaves the MTU as the bound, and the ID
    // range is 0x0000 to 0xFFFF. The continuation state comes last with its own length byte, {0}
    // on a first request.
    Bytes p = {0x35, 0x03, 0x19, 0x01, 0x00, 0xFF, 0xFF, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    p.insert(p.end(), cont.begin(), cont.end());
    return pdu(0x06, 1, p);
}

Bytes errorOf(UINT16 tid, UINT16 code) { return {0x01, UINT8(tid >> 8), UINT8(tid), 0, 2, 0, UINT8(code)}; }

TEST(BtSdpServer, RecordsAreAnsweredInContinuedPartsThatJoinIntoTheWholeAnswer)
{
    static t_SDP_serviceRecord a = {3, 0, kSppAttrs, nullptr}, b = {3, 0, kSppAttrs, nullptr};
    UINT32 ha = 0, hb = 0;
    Bytes whole, joined, handleAttr, nothing, channel;
    std::vector<size_t> partSizes;
    bool lastWithoutContinuation = false;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        bt_sdp_srv_layer_ctrl(BT_LAYER_START);
        ha = bthost_sdp_add_service(&a);
        hb = bthost_sdp_add_service(&b);
        Bytes one = ask(ssa({0}), 1000);
        sim::HostAllocScope host;
        // Seven bytes go in front (five of PDU header, two of byte count) and one behind, the zero
        // continuation, which leaves the bare attribute lists.
        whole.assign(one.begin() + 7, one.end() - 1);
        Bytes cont = {0};
        // The bound ends the loop if the server keeps continuing; the flag then stays false and
        // fails the test.
        for (int i = 0; i < 20; i++) {
            Bytes part = ask(ssa(cont), 128);
            // Eight bytes are the least a part can have: header, byte count and an empty
            // continuation. The indexing below relies on it. A failed ASSERT here leaves just the
            // lambda, not the test.
            ASSERT_GE(part.size(), 8u);
            ASSERT_EQ(part[0], 0x07);
            const size_t count = size_t(part[5] << 8 | part[6]);
            partSizes.push_back(part.size());
            joined.insert(joined.end(), part.begin() + 7, part.begin() + 7 + long(count));
            // What follows the counted bytes is the continuation state, sent back unchanged in the
            // next request.
            cont.assign(part.begin() + 7 + long(count), part.end());
            if (cont == Bytes{0}) {
                lastWithoutContinuation = true;
                break;
            }
            ASSERT_EQ(cont.size(), 3u);
            ASSERT_EQ(cont[0], 2);
        }
        handleAttr = ask(pdu(0x04, 2, {0x00, 0x01, 0x00, 0x01, 0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x00, 0x00}), 128);
        channel = ask(pdu(0x04, 3, {0x00, 0x01, 0x00, 0x02, 0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x04, 0x00}), 128);
        // Neither record contains UUID 0x1199, and a search without a match is answered with an
        // empty sequence, not an error.
        nothing = ask(pdu(0x06, 4, {0x35, 0x03, 0x19, 0x11, 0x99, 0x00, 0x40, 0x35, 0x03, 0x09, 0x00, 0x01, 0x00}), 128);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(ha, 0x00010001u); /* its RFCOMM channel is 1 */
    EXPECT_EQ(hb, 0x00010002u);
    ASSERT_GT(partSizes.size(), 1u);
    for (size_t s : partSizes)
        EXPECT_LE(s, 128u);
    EXPECT_TRUE(lastWithoutContinuation);
    EXPECT_EQ(joined, whole);
    ASSERT_GE(whole.size(), 3u);
    // 0x36 is a sequence with a 16-bit length, hence the three header bytes added to the length
    // below.
    EXPECT_EQ(whole[0], 0x36);
    EXPECT_EQ(size_t(whole[1] << 8 | whole[2]) + 3, whole.size());
    // The attribute table has no entry for ID 0; the server supplies it. The list holds 3 bytes of
    // ID and 5 of handle, 8 in all; with its header that is 11, and with the byte count and
    // continuation 14.
    EXPECT_EQ(handleAttr, (Bytes{0x05, 0, 2, 0, 14, 0, 11, 0x36, 0, 8, 0x09, 0, 0, 0x0A, 0, 1, 0, 1, 0}));
    /* The protocol list shows RFCOMM channel 2 (UINT8) for the second record. */
    ASSERT_GE(channel.size(), 8u);
    // The last byte is the empty continuation, so the channel element sits just before it.
    EXPECT_EQ(channel[channel.size() - 3], 0x08);
    EXPECT_EQ(channel[channel.size() - 2], 0x02);
    EXPECT_EQ(nothing, (Bytes{0x07, 0, 4, 0, 5, 0, 2, 0x35, 0x00, 0}));
}

TEST(BtSdpServer, MalformedRequestsGetTheirErrors)
{
    // 13 UUIDs of 3 bytes make 39, one UUID more than the 12 a search pattern may hold.
    Bytes thirteen = {0x35, 39};
    for (int i = 0; i < 13; i++)
        thirteen.insert(thirteen.end(), {0x19, 0x11, UINT8(i)});
    // It begins like the 128-bit form of 0x1101, but the remaining bytes differ from the Bluetooth
    // base UUID, so it has no short form.
    Bytes notBase = {0x35, 17, 0x1C, 0, 0, 0x11, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto withTail = [](Bytes p, Bytes tail) {
        p.insert(p.end(), tail.begin(), tail.end());
        return p;
    };
    struct Case {
        const char *what;
        Bytes req;
        Bytes answer;
    };
    const std::vector<Case> cases = {
        {"13 UUIDs", pdu(0x02, 5, withTail(thirteen, {0, 10, 0})), errorOf(5, SDP_InvalidSyntax)},
        {"a 128-bit UUID off the base", pdu(0x02, 6, withTail(notBase, {0, 10, 0})), errorOf(6, SDP_InvalidSyntax)},
        {"search continuation past the end", pdu(0x02, 7, {0x35, 3, 0x19, 0x01, 0x00, 0, 10, 2, 0, 9}),
         errorOf(7, SDP_InvalidSyntax)},
        {"attribute continuation past the end",
         pdu(0x04, 8, {0, 0, 0, 0, 0, 0x40, 0x35, 3, 0x09, 0, 1, 2, 0x10, 0}), errorOf(8, SDP_InvalidContinuation)},
        {"search attribute continuation past the end", ssa({2, 0x40, 0}), errorOf(1, SDP_InvalidContinuation)},
        {"an unknown handle", pdu(0x04, 9, {0, 9, 9, 9, 0, 0x40, 0x35, 3, 0x09, 0, 1, 0}),
         errorOf(9, SDP_InvalidHandle)},
        {"a byte count below 7", pdu(0x04, 10, {0, 0, 0, 0, 0, 6, 0x35, 3, 0x09, 0, 1, 0}),
         errorOf(10, SDP_InvalidSyntax)},
        {"an ID list of UUIDs", pdu(0x04, 11, {0, 0, 0, 0, 0, 0x40, 0x35, 3, 0x19, 0, 1, 0}),
         errorOf(11, SDP_InvalidSyntax)},
        {"a parameter length beyond the PDU", {0x06, 0, 12, 0, 40, 0x35}, errorOf(12, SDP_InvalidSize)},
        {"a pattern longer than the PDU", pdu(0x06, 13, {0x35, 60, 0x19}), Bytes{0x07, 0, 13, 0, 5, 0, 2, 0x35, 0, 0}},
        {"a continuation longer than the PDU", pdu(0x04, 14, {0, 0, 0, 0, 0, 0x40, 0x35, 3, 0x09, 0, 1, 9}),
         errorOf(14, SDP_InvalidSyntax)},
    };
    std::vector<Bytes> answers;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        bt_sdp_srv_layer_ctrl(BT_LAYER_START);
        // The cases share one run, so a bad request must also leave the server able to answer the
        // next one.
        for (auto &c : cases) {
            Bytes a = ask(c.req, 128);
            sim::HostAllocScope host;
            answers.push_back(a);
        }
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(answers[i], cases[i].answer);
    }
}

} // namespace
