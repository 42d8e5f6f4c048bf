/* L2CAP signalling: identifiers, configuration options and command bounds. */
#include <gtest/gtest.h>

#include <vector>

#include "bt_l2cap_codec.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;

TEST(BtL2capCodec, IdentifiersRunFrom69AndSkip0And255)
{
    UINT8 first = 0, wrapped = 0, afterWrap = 0;
    auto r = sim::runFirmware([&] {
        // The setter stores the last identifier used, so 68 makes the next one 69.
        host_l2cap_enc_set_cur_ident(68);
        first = host_l2cap_enc_derive_identifier();
        host_l2cap_enc_set_cur_ident(253);
        host_l2cap_enc_derive_identifier(); /* 254 */
        // After 254 a UINT8 would count on to 255 and then 0; both are passed over, so 1 is
        // expected here and 2 from the next call.
        wrapped = host_l2cap_enc_derive_identifier();
        afterWrap = host_l2cap_enc_derive_identifier();
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, 69);
    EXPECT_EQ(wrapped, 1);
    EXPECT_EQ(afterWrap, 2);
}

struct OptionCase {
    const char *name;
    Bytes options;
    int result;
    UINT16 mtu;
    // 0 means the type is not compared, as in the two malformed cases that name no unknown option.
    UINT8 unknownType;
};

TEST(BtL2capCodec, ConfigurationOptionsAreCheckedAgainstTheirTypesAndTheCommand)
{
    // Each option is type, length, then a little-endian value: 0x01, 2, 0x00, 0x02 gives an MTU of
    // 0x0200 = 512. 0x85 is type 0x05 with the hint bit 0x80 set, which turns a refusal into a
    // skip. The stray byte case still expects 64, because the MTU was stored before the error.
    const OptionCase cases[] = {
        {"mtu and flush", {0x01, 2, 0x00, 0x02, 0x02, 2, 0xFF, 0xFF}, 0, 512, 0},
        {"hinted unknown skipped", {0x85, 1, 0x00, 0x01, 2, 0x40, 0x00}, 0, 64, 0},
        {"unhinted unknown refused", {0x05, 1, 0x07}, BT_PROTOERROR, 0, 0x05},
        {"wrong mtu length", {0x01, 3, 1, 2, 3}, BT_PROTOERROR, 0, 0},
        {"option past the command ends parsing", {0x01, 2, 0x40, 0x00, 0x02, 9, 1}, 0, 64, 0},
        {"one stray byte after an option", {0x01, 2, 0x40, 0x00, 0x7}, BT_PROTOERROR, 64, 0},
        {"qos of 22", {0x03, 22, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 0},
    };
    for (const OptionCase &c : cases) {
        int result = -1;
        UINT16 mtu = 0;
        UINT8 unknown = 0;
        auto r = sim::runFirmware([&] {
            bttest::installStack();
            Bytes cmd = {0x40, 0x00, 0x00, 0x00}; /* destination CID, flags */
            cmd.insert(cmd.end(), c.options.begin(), c.options.end());
            l2cap_pdu_t pdu = {};
            // Parsing starts after the four fixed bytes, but the length counts them: 4 + 8 = 12
            // for the first case.
            pdu.offset = 4;
            pdu.length = UINT16(cmd.size());
            result = host_l2cap_enc_get_options(cmd.data(), &pdu);
            mtu = pdu.mtu;
            unknown = result == BT_PROTOERROR && host_l2cap_unknown_option()->value != nullptr
                          ? host_l2cap_unknown_option()->type
                          : 0;
            // The QoS data is left to the caller to release.
            osi_free(pdu.qos);
        });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(mtu, c.mtu) << c.name;
        if (c.unknownType != 0) {
            EXPECT_EQ(unknown, c.unknownType) << c.name;
        }
    }
}

TEST(BtL2capCodec, CommandsMustFitTheirBytesAndFixedFields)
{
    // Each starts at a value its check would fail on, so a call that stored nothing cannot pass.
    UINT16 fits = 0, lying = 1, shortFixed = 1, cfgRsp9 = 0;
    l2cap_pdu_t conn = {};
    auto r = sim::runFirmware([&] {
        // Header 4 + data 4 = 8 of the 9 bytes; the trailing 0xEE must stay uncounted.
        Bytes req = {0x02, 0x07, 0x04, 0x00, 0x01, 0x00, 0x40, 0x00, 0xEE};
        fits = host_l2cap_parse_command(req.data(), UINT16(req.size()), &conn);
        // The header claims 16 data bytes, but two follow.
        Bytes lie = {0x08, 0x01, 0x10, 0x00, 1, 2};
        l2cap_pdu_t p = {};
        lying = host_l2cap_parse_command(lie.data(), UINT16(lie.size()), &p);
        // The length matches the bytes present, yet a Connection Response needs 8 bytes of fixed
        // fields.
        Bytes small = {0x03, 0x01, 0x02, 0x00, 0x40, 0x00};
        shortFixed = host_l2cap_parse_command(small.data(), UINT16(small.size()), &p);
        // Six fixed bytes plus a cut-off option make 9, so 4 + 9 = 13 is returned: bounding the
        // command does not check its options.
        Bytes rsp = {0x05, 0x02, 0x09, 0x00, 0x40, 0x00, 0, 0, 0, 0, 0x01, 0x02, 0x00};
        cfgRsp9 = host_l2cap_parse_command(rsp.data(), UINT16(rsp.size()), &p);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(fits, 8);
    EXPECT_EQ(conn.psm, 1);
    EXPECT_EQ(conn.src_cid, 0x40);
    EXPECT_EQ(conn.identifier, 7);
    EXPECT_EQ(lying, 0);
    EXPECT_EQ(shortFixed, 0);
    EXPECT_EQ(cfgRsp9, 13);
}

} // namespace
