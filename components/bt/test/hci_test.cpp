/* HCI: the encoder's tables and hand-built commands, command credits and
 * the guard, ACL credits per link, and the H4 receive parser. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bt_h4_link.h"
#include "bt_hci_cmd.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes content(hci_data_t *cmd)
{
    sim::HostAllocScope host;
    return Bytes(cmd->data, cmd->data + cmd->len);
}

TEST(BtHci, EncoderBuildsTheCoreLayoutsAndRefusesUnknownOpcodes)
{
    Bytes pin, name, iac, vendor, le;
    int ocf110 = -1, iac64 = -1, ogf9 = -1;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        const UINT8 addr[6] = {1, 2, 3, 4, 5, 6};
        const UINT8 code[4] = {'1', '2', '3', '4'};
        hci_data_t *c = nullptr;
        hci_pincode_request_reply(&c, addr, 4, code);
        pin = content(c);
        host_buf_hci_buf_free(c);
        hci_change_local_name(&c, reinterpret_cast<const UINT8 *>("abc"));
        name = content(c);
        host_buf_hci_buf_free(c);
        const UINT32 laps[2] = {0x9E8B33, 0x9E8B00};
        hci_write_currentiaclap(&c, 2, laps);
        iac = content(c);
        host_buf_hci_buf_free(c);
        hci_calibclock(&c);
        vendor = content(c);
        host_buf_hci_buf_free(c);
        hci_le_create_connection(&c, 0x60, 0x30, 0, 1, addr, 0, 0x18, 0x28, 0, 0x2A, 0, 0);
        le = content(c);
        host_buf_hci_buf_free(c);
        ocf110 = hci_generate_command(&c, UINT16((3 << 10) | 110));
        UINT32 many[64] = {};
        iac64 = hci_write_currentiaclap(&c, 64, many);
        ogf9 = hci_generate_command(&c, UINT16((9 << 10) | 1));
    });
    ASSERT_TRUE(r.finished);
    Bytes pinWant = {0x0D, 0x04, 23, 1, 2, 3, 4, 5, 6, 4, '1', '2', '3', '4'};
    pinWant.resize(3 + 23, 0);
    EXPECT_EQ(pin, pinWant);
    ASSERT_EQ(name.size(), 3u + 248u);
    EXPECT_EQ(std::string(name.begin() + 3, name.begin() + 6), "abc");
    EXPECT_EQ(Bytes(name.begin() + 6, name.end()), Bytes(245, 0));
    EXPECT_EQ(iac, (Bytes{0x3A, 0x0C, 7, 2, 0x33, 0x8B, 0x9E, 0x00, 0x8B, 0x9E}));
    EXPECT_EQ(vendor, (Bytes{0x77, 0xFD, 0}));
    ASSERT_EQ(le.size(), 3u + 25u);
    EXPECT_EQ(le[3], 0x60);
    EXPECT_EQ(le[8], 1);  /* peer address type */
    EXPECT_EQ(le[9], 1);  /* the address as stored */
    EXPECT_EQ(le[22], 0x2A);
    EXPECT_EQ(ocf110, BT_INVALIDPARAM);
    EXPECT_EQ(iac64, BT_INVALIDPARAM);
    EXPECT_EQ(ogf9, BT_INVALIDPARAM);
}

TEST(BtHci, CommandsWaitForCreditsAndTheGuardDropsThemAll)
{
    int first = -1, second = -1, third = -1;
    size_t sentBefore = 0, sentAfterComplete = 0, sentAfterGuard = 0;
    int completions = 0, credits = -1;
    static int *sCompletions;
    static std::vector<int> *sStates;
    std::vector<int> states;
    auto r = sim::runFirmware([&] {
        sCompletions = &completions;
        sStates = &states;
        bttest::installStack();
        hci_upper_callbacks_t up = {[](int s) {
                                        sim::HostAllocScope host;
                                        sStates->push_back(s);
                                    },
                                    nullptr, nullptr};
        hci_set_upper_callbacks(&up);
        auto cb = [](const hci_data_t *) { (*sCompletions)++; };
        hci_data_t *c = nullptr;
        hci_reset(&c);
        first = hci_data_send(HCI_TRANSPORT_CLASSIC, HCI_PKT_COMMAND, c, cb);
        hci_read_bd_address(&c);
        second = hci_data_send(HCI_TRANSPORT_CLASSIC, HCI_PKT_COMMAND, c, cb);
        sentBefore = bttest::sent().size();
        /* A completion for nothing pending only sets the credits. */
        hci_data_t *e = bttest::event({0x0E, 3, 0, 0, 0});
        hci_event_flow_handle(e);
        host_buf_hci_buf_free(e);
        e = bttest::event(bttest::complete(0x0C03, 1));
        hci_event_flow_handle(e);
        host_buf_hci_buf_free(e);
        sentAfterComplete = bttest::sent().size();
        hci_read_buffer_size(&c);
        third = hci_data_send(HCI_TRANSPORT_CLASSIC, HCI_PKT_COMMAND, c, cb);
        /* 3 s of silence: the guard drops both and reports the error. */
        for (int i = 0; i < 30; i++)
            uki_handle_expired_timers(0);
        sentAfterGuard = bttest::sent().size();
        credits = hci_get_context()->command_credits;
        /* Late completions call nothing. */
        e = bttest::event(bttest::complete(0x1009, 1));
        hci_event_flow_handle(e);
        host_buf_hci_buf_free(e);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, BT_PENDING);
    EXPECT_EQ(sentBefore, 1u);
    EXPECT_EQ(sentAfterComplete, 2u);
    EXPECT_EQ(third, BT_PENDING);
    EXPECT_EQ(sentAfterGuard, 2u);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(credits, 1);
    EXPECT_EQ(states, std::vector<int>{BT_STATE_CMD_ERR});
}

TEST(BtHci, AclCreditsFollowTheControllerAndComeBackWhenALinkDrops)
{
    int noCredit = -1, unknownHandleCheck = -1;
    UINT16 afterSends = 0, afterNocp = 0, afterDrop = 0;
    Bytes header;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        hci_read_buf_size_event_handle(1021, 60, 4, 2);
        for (UINT16 h : {UINT16(0x0001), UINT16(0x0002)}) {
            hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(h), UINT8(h >> 8), 1, 2, 3, 4, 5, 6, 1, 0});
            hci_event_flow_handle(e);
            host_buf_hci_buf_free(e);
        }
        unknownHandleCheck = hci_acl_credits_check(0x0077);
        for (int i = 0; i < 4; i++) {
            hci_data_t *b = nullptr;
            bt_hci_get_write_buffer(HCI_TRANSPORT_CLASSIC, i < 3 ? 1 : 2, 2, 0, &b);
            b->data[0] = 0xAA;
            hci_acl_transmit(HCI_TRANSPORT_CLASSIC, b);
        }
        {
            sim::HostAllocScope host;
            header = Bytes(bttest::sent()[0].bytes.begin(), bttest::sent()[0].bytes.begin() + 4);
        }
        afterSends = hci_get_context()->acl_classic_credits;
        hci_data_t *b = host_buf_get_hci_buf(HCI_PKT_ACL, 1, 6);
        noCredit = hci_acl_transmit(HCI_TRANSPORT_CLASSIC, b);
        /* Two handles: both handles first, then both counts. */
        hci_data_t *e = bttest::event({0x13, 9, 2, 0x02, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00});
        hci_event_flow_handle(e);
        host_buf_hci_buf_free(e);
        afterNocp = hci_get_context()->acl_classic_credits;
        /* Handle 1 drops with its 3 packets unacknowledged. */
        e = bttest::event({0x05, 4, 0, 0x01, 0x00, 0x13});
        hci_event_flow_handle(e);
        host_buf_hci_buf_free(e);
        afterDrop = hci_get_context()->acl_classic_credits;
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(unknownHandleCheck, BT_NORESOURCES);
    EXPECT_EQ(afterSends, 0);
    EXPECT_EQ(noCredit, BT_NORESOURCES);
    EXPECT_EQ(header, (Bytes{0x01, 0x00, 0x06, 0x00}));
    EXPECT_EQ(afterNocp, 1);  /* handle 2's one packet */
    EXPECT_EQ(afterDrop, 4);  /* 1 + 3, capped at the 4 buffers */
}

struct Parsed {
    std::vector<Bytes> packets;
};

void collect(void *ctx, const UINT8 *p, UINT32 n)
{
    sim::HostAllocScope host;
    static_cast<Parsed *>(ctx)->packets.push_back(Bytes(p, p + n));
}

TEST(BtHci, H4ParserResynchronisesSplitsAndRejectsOversizedPackets)
{
    Parsed out;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        auto *p = static_cast<bt_h4_parser_t *>(osi_malloc(sizeof(bt_h4_parser_t)));
        bt_h4_parser_reset(p);
        Bytes big = {0x04, 0x0E, 0xFF};
        big.resize(3 + 255, 0x55); /* 258 bytes: passes */
        Bytes stream = {0x01};     /* a stray byte */
        stream.insert(stream.end(), big.begin(), big.end());
        stream.insert(stream.end(), {0x02, 0x01, 0x20, 0x04, 0x04}); /* ACL of 1028: too big */
        stream.insert(stream.end(), {0x04, 0x13, 0x00});               /* an empty event */
        Bytes acl = {0x02, 0x01, 0x20, 0x02, 0x00, 0xAB, 0xCD};
        bt_h4_parser_feed(p, stream.data(), UINT32(stream.size()), collect, &out);
        bt_h4_parser_feed(p, acl.data(), 4, collect, &out);
        bt_h4_parser_feed(p, acl.data() + 4, 3, collect, &out);
        osi_free(p);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(out.packets.size(), 3u);
    EXPECT_EQ(out.packets[0].size(), 258u);
    /* The rejected ACL header's bytes were skipped up to the next type. */
    EXPECT_EQ(out.packets[1], (Bytes{0x04, 0x13, 0x00}));
    EXPECT_EQ(out.packets[2], (Bytes{0x02, 0x01, 0x20, 0x02, 0x00, 0xAB, 0xCD}));
}

} // namespace
