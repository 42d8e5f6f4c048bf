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

// Copies the packet as the builder left it, starting at the opcode with no H4 type byte in front.
// The copy is made in a HostAllocScope because the test reads it after the firmware run has ended.
// The command stays the caller's, who frees it afterwards.
Bytes content(hci_data_t *cmd)
{
    sim::HostAllocScope host;
    return Bytes(cmd->data, cmd->data + cmd->len);
}

TEST(BtHci, EncoderBuildsTheCoreLayoutsAndRefusesUnknownOpcodes)
{
    // These are filled inside the firmware run and checked after it, once r.finished shows that
    // the run got to its end.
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
        // Opcodes are the group shifted left by 10 plus the command number: this one is 0x0C6E,
        // the one below for group 9 is 0x2401. Both must be refused.
        ocf110 = hci_generate_command(&c, UINT16((3 << 10) | 110));
        UINT32 many[64] = {};
        // 64 codes of 3 bytes and the count make 193 parameter bytes, which a one-byte length
        // could still hold, so this refusal is about something other than that field overflowing.
        iac64 = hci_write_currentiaclap(&c, 64, many);
        ogf9 = hci_generate_command(&c, UINT16((9 << 10) | 1));
    });
    ASSERT_TRUE(r.finished);
    // Opcode 0x040D goes out low byte first. The length 23 is the 6 address bytes, the PIN length
    // and a PIN field of 16.
    Bytes pinWant = {0x0D, 0x04, 23, 1, 2, 3, 4, 5, 6, 4, '1', '2', '3', '4'};
    // The PIN field keeps its full width for a short PIN: after the four digits 12 zero bytes
    // follow.
    pinWant.resize(3 + 23, 0);
    EXPECT_EQ(pin, pinWant);
    // The name field is 248 bytes wide whatever the name's length, so "abc" is followed by 245
    // zeros.
    ASSERT_EQ(name.size(), 3u + 248u);
    EXPECT_EQ(std::string(name.begin() + 3, name.begin() + 6), "abc");
    EXPECT_EQ(Bytes(name.begin() + 6, name.end()), Bytes(245, 0));
    // Each access code takes three bytes, low byte first: 0x9E8B33 becomes 33 8B 9E. The length is
    // 1 + 2 * 3 = 7.
    EXPECT_EQ(iac, (Bytes{0x3A, 0x0C, 7, 2, 0x33, 0x8B, 0x9E, 0x00, 0x8B, 0x9E}));
    // Opcode 0xFD77 lies in the vendor group (0x3F) and has no parameters, so the packet is the
    // bare three-byte header.
    EXPECT_EQ(vendor, (Bytes{0x77, 0xFD, 0}));
    // Offsets count from the opcode: scan interval at 3, window at 5, filter policy at 7, peer
    // type at 8, address at 9 to 14, own type at 15, connection intervals at 16 and 18, latency at
    // 20 and timeout at 22.
    ASSERT_EQ(le.size(), 3u + 25u);
    EXPECT_EQ(le[3], 0x60);
    EXPECT_EQ(le[8], 1);  /* peer address type */
    EXPECT_EQ(le[9], 1);  /* the address as stored */
    EXPECT_EQ(le[22], 0x2A);
    EXPECT_EQ(ocf110, BT_INVALIDPARAM);
    EXPECT_EQ(iac64, BT_INVALIDPARAM);
    EXPECT_EQ(ogf9, BT_INVALIDPARAM);
}

/* One named builder: what it is called with and the packet it must give
 * (opcode, parameter length, parameters). */
struct BuilderCase {
    const char *name;
    // A plain function pointer, so the table's lambdas cannot capture. A builder returns 0 and
    // stores the new command in *cmd, which the caller has to free.
    int (*build)(hci_data_t **cmd);
    Bytes want;
};

// Every array in this group has its own range of values and no repeated byte, so a swapped
// argument, a reversed copy or a shift by one shows up in the comparison.
const UINT8 kA[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
const UINT8 kB[6] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
const UINT8 kK16[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                        0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const UINT8 kL16[16] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                        0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F};
const UINT8 kRand[8] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};
const UINT8 kData[5] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5};

// Lets an expected packet mix literal bytes with the shared arrays, in the order in which they are
// sent.
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes of(const UINT8 *p, size_t n) { return Bytes(p, p + n); }
Bytes zeros(size_t n) { return Bytes(n, 0); }

// Multi-byte numbers are given unequal bytes where the order matters: in the first row 0x0102 must
// come out as 02 01, and the length 9 is 2 + 2 + 3 + 1 + 1. Rows with a short payload in a fixed
// field, such as the advertising data, expect zeros up to the full 31 bytes.
const BuilderCase kBuilders[] = {
    {"periodic inquiry", [](hci_data_t **c) { return hci_periodic_inquiry_mode(c, 0x0102, 0x0304, 0x9E8B33, 8, 5); },
     {0x03, 0x04, 9, 0x02, 0x01, 0x04, 0x03, 0x33, 0x8B, 0x9E, 8, 5}},
    {"exit periodic inquiry", [](hci_data_t **c) { return hci_exit_periodic_inquiry_mode(c); }, {0x04, 0x04, 0}},
    {"change packet type", [](hci_data_t **c) { return hci_change_connection_packet_type(c, 0x0ABC, 0xCC18); },
     {0x0F, 0x04, 4, 0xBC, 0x0A, 0x18, 0xCC}},
    {"read clock offset", [](hci_data_t **c) { return hci_read_clock_offset(c, 0x0042); }, {0x1F, 0x04, 2, 0x42, 0}},
    {"setup synchronous",
     [](hci_data_t **c) { return hci_setup_synchronous_connection(c, 0x0042, 8000, 8000, 20, 0x0060, 1, 0x0380); },
     {0x28, 0x04, 17, 0x42, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 20, 0, 0x60, 0, 1, 0x80, 0x03}},
    {"accept synchronous",
     [](hci_data_t **c) { return hci_accept_synchronous_connection_request(c, kA, 8000, 8000, 20, 0x0060, 1, 0x003F); },
     join({{0x29, 0x04, 21}, of(kA, 6), {0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 20, 0, 0x60, 0, 1, 0x3F, 0}})},
    {"passkey reply", [](hci_data_t **c) { return hci_user_passkey_request_reply(c, kA, 123456); },
     join({{0x2E, 0x04, 10}, of(kA, 6), {0x40, 0xE2, 0x01, 0x00}})},
    {"remote OOB reply", [](hci_data_t **c) { return hci_remote_oob_data_request_reply(c, kA, kK16, kL16); },
     join({{0x30, 0x04, 38}, of(kA, 6), of(kK16, 16), of(kL16, 16)})},
    {"LE advertising parameters",
     [](hci_data_t **c) { return hci_le_set_advertising_parameters(c, 0x0020, 0x0040, 3, 1, 0, kB, 7, 2); },
     join({{0x06, 0x20, 15, 0x20, 0, 0x40, 0, 3, 1, 0}, of(kB, 6), {7, 2}})},
    {"LE advertising data", [](hci_data_t **c) { return hci_le_set_advertising_data(c, 5, kData); },
     join({{0x08, 0x20, 32, 5}, of(kData, 5), zeros(26)})},
    {"LE scan response data", [](hci_data_t **c) { return hci_le_set_scan_response_data(c, 3, kData); },
     join({{0x09, 0x20, 32, 3}, of(kData, 3), zeros(28)})},
    {"LE scan parameters", [](hci_data_t **c) { return hci_le_set_scan_parameters(c, 1, 0x0060, 0x0030, 1, 0); },
     {0x0B, 0x20, 7, 1, 0x60, 0, 0x30, 0, 1, 0}},
    {"LE create connection cancel", [](hci_data_t **c) { return hci_le_create_connection_cancel(c); },
     {0x0E, 0x20, 0}},
    {"LE clear white list", [](hci_data_t **c) { return hci_le_clear_white_list(c); }, {0x10, 0x20, 0}},
    {"LE add to white list", [](hci_data_t **c) { return hci_le_add_device_to_white_list(c, 1, kB); },
     join({{0x11, 0x20, 7, 1}, of(kB, 6)})},
    {"LE remove from white list", [](hci_data_t **c) { return hci_le_remove_device_from_white_list(c, 0, kB); },
     join({{0x12, 0x20, 7, 0}, of(kB, 6)})},
    {"LE connection update",
     [](hci_data_t **c) { return hci_le_connection_update(c, 0x0040, 0x18, 0x28, 4, 0x1F4, 1, 2); },
     {0x13, 0x20, 14, 0x40, 0, 0x18, 0, 0x28, 0, 4, 0, 0xF4, 0x01, 1, 0, 2, 0}},
    {"LE read remote features", [](hci_data_t **c) { return hci_le_read_remote_used_features(c, 0x0041); },
     {0x16, 0x20, 2, 0x41, 0}},
    {"LE start encryption", [](hci_data_t **c) { return hci_le_start_encryption(c, 0x0041, kRand, 0xBEEF, kK16); },
     join({{0x19, 0x20, 28, 0x41, 0}, of(kRand, 8), {0xEF, 0xBE}, of(kK16, 16)})},
    {"LE LTK reply", [](hci_data_t **c) { return hci_le_long_termkey_request_reply(c, 0x0041, kK16); },
     join({{0x1A, 0x20, 18, 0x41, 0}, of(kK16, 16)})},
    {"LE LTK negative reply", [](hci_data_t **c) { return hci_le_long_termkey_request_negative_reply(c, 0x0041); },
     {0x1B, 0x20, 2, 0x41, 0}},
    {"LE connection parameter reply",
     [](hci_data_t **c) {
         // Seven 16-bit values make the 14 parameter bytes. The 0x100 shows the byte order, as it
         // must come out as 00 01.
         return hci_le_remote_connect_parameter_request_reply(c, 0x0041, 0x10, 0x20, 3, 0x100, 0, 0);
     },
     {0x20, 0x20, 14, 0x41, 0, 0x10, 0, 0x20, 0, 3, 0, 0x00, 0x01, 0, 0, 0, 0}},
    {"LE data length", [](hci_data_t **c) { return hci_le_set_datalength(c, 0x0041, 251, 2120); },
     {0x22, 0x20, 6, 0x41, 0, 251, 0, 0x48, 0x08}},
    {"LE add to resolving list",
     [](hci_data_t **c) { return hci_le_add_device_to_resolving_list(c, 1, kB, kK16, kL16); },
     join({{0x27, 0x20, 39, 1}, of(kB, 6), of(kK16, 16), of(kL16, 16)})},
    {"LE remove from resolving list",
     [](hci_data_t **c) { return hci_le_remove_device_from_resolving_list(c, 1, kB); },
     join({{0x28, 0x20, 7, 1}, of(kB, 6)})},
    {"LE clear resolving list", [](hci_data_t **c) { return hci_le_clear_resolving_list(c); }, {0x29, 0x20, 0}},
    {"LE address resolution", [](hci_data_t **c) { return hci_le_set_address_resolution_enable(c, 1); },
     {0x2D, 0x20, 1, 1}},
    {"LE RPA timeout", [](hci_data_t **c) { return hci_le_set_resolvable_private_address_timeout(c, 900); },
     {0x2E, 0x20, 2, 0x84, 0x03}},
    {"LE set random address of a set",
     [](hci_data_t **c) { return hci_le_set_advertising_set_random_address(c, 2, kB); },
     join({{0x35, 0x20, 7, 2}, of(kB, 6)})},
    {"LE extended advertising parameters",
     [](hci_data_t **c) {
         // The builder takes these three-byte intervals with the high byte first and sends them
         // reversed, so 01 02 03 becomes 03 02 01. The address kB in the same packet keeps its
         // stored order.
         const UINT8 iMin[3] = {0x01, 0x02, 0x03}, iMax[3] = {0x04, 0x05, 0x06};
         return hci_le_set_extended_advertising_parameters(c, 1, 0x0013, iMin, iMax, 7, 1, 0, kB, 0, 0x7F, 1, 0, 2,
                                                           5, 1);
     },
     join({{0x36, 0x20, 25, 1, 0x13, 0x00, 0x03, 0x02, 0x01, 0x06, 0x05, 0x04, 7, 1, 0}, of(kB, 6),
           {0, 0x7F, 1, 0, 2, 5, 1}})},
    {"LE extended advertising data",
     [](hci_data_t **c) { return hci_le_set_extended_advertising_data(c, 1, 3, 1, 5, kData); },
     join({{0x37, 0x20, 9, 1, 3, 1, 5}, of(kData, 5)})},
    {"LE extended scan response data",
     [](hci_data_t **c) { return hci_le_set_extended_scan_responsedata(c, 1, 3, 0, 2, kData); },
     join({{0x38, 0x20, 6, 1, 3, 0, 2}, of(kData, 2)})},
    {"LE extended advertising enable, two sets",
     [](hci_data_t **c) {
         // The arrays are separate here but interleaved in the packet: handle, duration and event
         // limit of the first set, then those of the second. That gives 2 + 2 * 4 = 10 parameter
         // bytes.
         const UINT8 handles[2] = {1, 2}, events[2] = {0, 9};
         const UINT16 durations[2] = {0x0100, 0x0302};
         return hci_le_set_extended_advertising_enable(c, 1, 2, handles, durations, events);
     },
     {0x39, 0x20, 10, 1, 2, 1, 0x00, 0x01, 0, 2, 0x02, 0x03, 9}},
    {"LE remove advertising set", [](hci_data_t **c) { return hci_le_remove_advertising_set(c, 2); },
     {0x3C, 0x20, 1, 2}},
    {"LE clear advertising sets", [](hci_data_t **c) { return hci_le_clear_advertising_sets(c); }, {0x3D, 0x20, 0}},
    {"LE periodic advertising parameters",
     [](hci_data_t **c) { return hci_le_set_periodic_advertising_parameters(c, 1, 0x0050, 0x0080, 0x0040); },
     {0x3E, 0x20, 7, 1, 0x50, 0, 0x80, 0, 0x40, 0}},
    {"LE periodic advertising data",
     [](hci_data_t **c) { return hci_le_set_periodic_advertising_data(c, 1, 3, 4, kData); },
     join({{0x3F, 0x20, 7, 1, 3, 4}, of(kData, 4)})},
    {"LE periodic advertising enable", [](hci_data_t **c) { return hci_le_set_periodic_advertising_enable(c, 1, 2); },
     {0x40, 0x20, 2, 1, 2}},
    {"LE extended scan parameters, 1M and Coded",
     [](hci_data_t **c) {
         // The PHY mask 0x05 has bits 0 and 2 set, so each array holds two entries, packed by
         // position and not by bit number: entry 1 belongs to bit 2. The length is 3 + 2 * 5 = 13.
         const UINT8 types[2] = {1, 0};
         const UINT16 intervals[2] = {0x0060, 0x0120}, windows[2] = {0x0030, 0x0090};
         return hci_le_set_extended_scan_parameters(c, 1, 0, 0x05, types, intervals, windows);
     },
     {0x41, 0x20, 13, 1, 0, 0x05, 1, 0x60, 0, 0x30, 0, 0, 0x20, 0x01, 0x90, 0}},
    {"LE extended scan enable", [](hci_data_t **c) { return hci_le_set_extended_scan_enable(c, 1, 1, 0x0064, 0x0002); },
     {0x42, 0x20, 6, 1, 1, 0x64, 0, 0x02, 0}},
};

// Runs the whole table in one firmware run and compares afterwards. The results keep the table's
// order, so index i names the builder that failed.
TEST(BtHci, EveryNamedBuilderSendsItsOpcodeAndParameterLayout)
{
    std::vector<std::pair<int, Bytes>> built;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        for (const BuilderCase &k : kBuilders) {
            // Reset for each row, so that a builder which stores nothing is not mistaken for one
            // that handed back the previous row's command, already freed.
            hci_data_t *c = nullptr;
            const int result = k.build(&c);
            // A failed build still adds an entry, an empty one. Skipping it would shift the later
            // results against the table and blame the wrong builders.
            Bytes got = result == 0 && c != nullptr ? content(c) : Bytes{};
            if (result == 0 && c != nullptr)
                host_buf_hci_buf_free(c);
            // Opened after the command has been freed, so that it covers just the growth of the
            // result vector, which outlives the run.
            sim::HostAllocScope host;
            built.push_back({result, got});
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(built.size(), std::size(kBuilders));
    for (size_t i = 0; i < built.size(); i++) {
        EXPECT_EQ(built[i].first, 0) << kBuilders[i].name;
        EXPECT_EQ(built[i].second, kBuilders[i].want) << kBuilders[i].name;
        /* Fixed layouts agree with the encoder's width table. */
        const UINT16 op = bt_get_le16(kBuilders[i].want.data());
        // In these five the parameter length depends on the arguments (data bytes, number of sets
        // or of PHYs), so a sum of fixed widths cannot be compared with it.
        const bool variable = op == 0x2037 || op == 0x2038 || op == 0x2039 || op == 0x203F || op == 0x2041;
        UINT8 widths[32];
        // A count of zero or less leaves the sum at 0, which agrees with the table just for
        // commands without parameters.
        const int n = hci_command_param_widths(op, widths, 32);
        unsigned sum = 0;
        for (int w = 0; w < n; w++)
            sum += widths[w];
        if (!variable) {
            EXPECT_EQ(sum, kBuilders[i].want[2]) << kBuilders[i].name;
        }
    }
}

// Each row has to come back with BT_INVALIDPARAM, either because its parameters do not fit the
// one-byte length or because a needed array is null.
TEST(BtHci, HandBuiltLeCommandsRefuseWhatCannotBeSent)
{
    struct Refusal {
        const char *name;
        int (*build)(hci_data_t **cmd);
    };
    static const Refusal kRefusals[] = {
        {"64 advertising sets",
         [](hci_data_t **c) {
             // Each set takes 4 bytes after the 2 leading ones: 2 + 64 * 4 = 258 is more than the
             // length byte can hold, while 63 sets would give 254.
             UINT8 handles[64] = {};
             return hci_le_set_extended_advertising_enable(c, 1, 64, handles, nullptr, nullptr);
         }},
        {"sets without handles",
         [](hci_data_t **c) { return hci_le_set_extended_advertising_enable(c, 1, 1, nullptr, nullptr, nullptr); }},
        {"252 extended data bytes",
         [](hci_data_t **c) {
             // Four bytes precede the data, so 252 makes 256, one more than the length byte holds.
             // The array really has 252 bytes, which leaves the count as the thing to refuse.
             UINT8 data[252] = {};
             return hci_le_set_extended_advertising_data(c, 1, 3, 1, 252, data);
         }},
        {"extended data without data",
         [](hci_data_t **c) { return hci_le_set_extended_scan_responsedata(c, 1, 3, 1, 4, nullptr); }},
        {"253 periodic data bytes",
         [](hci_data_t **c) {
             // Three bytes precede the data here, so the limit is one higher than for extended
             // data: 252 would give 255, and 253 gives 256.
             UINT8 data[253] = {};
             return hci_le_set_periodic_advertising_data(c, 1, 3, 253, data);
         }},
        {"scan PHYs without their parameters",
         [](hci_data_t **c) { return hci_le_set_extended_scan_parameters(c, 0, 0, 0x01, nullptr, nullptr, nullptr); }},
        {"extended advertising without intervals",
         [](hci_data_t **c) {
             // Both interval pointers are null, though the packet needs three bytes from each.
             return hci_le_set_extended_advertising_parameters(c, 1, 0, nullptr, nullptr, 7, 0, 0, kB, 0, 0, 1, 0, 1,
                                                               0, 0);
         }},
    };
    std::vector<int> results;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        for (const Refusal &k : kRefusals) {
            hci_data_t *c = nullptr;
            const int result = k.build(&c);
            sim::HostAllocScope host;
            results.push_back(result);
        }
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(results.size(), std::size(kRefusals));
    for (size_t i = 0; i < results.size(); i++)
        EXPECT_EQ(results[i], BT_INVALIDPARAM) << kRefusals[i].name;
}

// Follows three commands. The reset goes out at once and takes the single credit, the address read
// waits for the reset's completion, and the buffer size read is still waiting when the guard
// fires.
TEST(BtHci, CommandsWaitForCreditsAndTheGuardDropsThemAll)
{
    int first = -1, second = -1, third = -1;
    size_t sentBefore = 0, sentAfterComplete = 0, sentAfterGuard = 0;
    int completions = 0, credits = -1;
    // The callbacks are plain function pointers without a context argument, so they reach this
    // test's locals through static pointers. These are set at the start of the run, before a
    // callback can use them.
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
        // Counts completions that reached a command's callback. It ends at 1, for the reset: the
        // two commands dropped by the guard must not be reported as completed.
        auto cb = [](const hci_data_t *) { (*sCompletions)++; };
        hci_data_t *c = nullptr;
        hci_reset(&c);
        // The test does not free a command once it has been given to hci_data_send, unlike the
        // events below, which it frees itself after handling.
        first = hci_data_send(HCI_TRANSPORT_CLASSIC, HCI_PKT_COMMAND, c, cb);
        hci_read_bd_address(&c);
        second = hci_data_send(HCI_TRANSPORT_CLASSIC, HCI_PKT_COMMAND, c, cb);
        sentBefore = bttest::sent().size();
        /* A completion for nothing pending only sets the credits. */
        hci_data_t *e = bttest::event({0x0E, 3, 0, 0, 0});
        hci_event_flow_handle(e);
        host_buf_hci_buf_free(e);
        // Answers the reset (0x0C03): its callback runs, and the address read that was waiting
        // goes out, which brings the packets sent to 2.
        e = bttest::event(bttest::complete(0x0C03, 1));
        hci_event_flow_handle(e);
        host_buf_hci_buf_free(e);
        sentAfterComplete = bttest::sent().size();
        hci_read_buffer_size(&c);
        // Has to wait because the address read has used the credit and is not answered yet.
        third = hci_data_send(HCI_TRANSPORT_CLASSIC, HCI_PKT_COMMAND, c, cb);
        /* 3 s of silence: the guard drops both and reports the error. */
        for (int i = 0; i < 30; i++)
            uki_handle_expired_timers(0);
        // Still 2, which shows that the waiting command was discarded and not sent when the guard
        // restored the credit.
        sentAfterGuard = bttest::sent().size();
        // The guard has to leave one credit. With none, later commands would queue for a
        // completion that no command is out to produce.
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
    // One error for the whole guard event, although two commands were dropped.
    EXPECT_EQ(states, std::vector<int>{BT_STATE_CMD_ERR});
}

// Uses up the controller's four buffers over two links, then gets them back in two ways: by a
// completed-packets event for one link and by the disconnection of the other.
TEST(BtHci, AclCreditsFollowTheControllerAndComeBackWhenALinkDrops)
{
    int noCredit = -1, unknownHandleCheck = -1;
    UINT16 afterSends = 0, afterNocp = 0, afterDrop = 0;
    Bytes header;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        // The third argument gives the four ACL buffers that the credits below are counted
        // against.
        hci_read_buf_size_event_handle(1021, 60, 4, 2);
        for (UINT16 h : {UINT16(0x0001), UINT16(0x0002)}) {
            // A connection complete event: status 0, handle low byte first, six address bytes,
            // link type 1 and no encryption, 11 bytes in all. It makes the handle known, so that
            // packets can be counted per link.
            hci_data_t *e = bttest::event({0x03, 11, 0, UINT8(h), UINT8(h >> 8), 1, 2, 3, 4, 5, 6, 1, 0});
            hci_event_flow_handle(e);
            host_buf_hci_buf_free(e);
        }
        // All four credits are free at this point, so the refusal is due to the handle, for which
        // no connection was reported.
        unknownHandleCheck = hci_acl_credits_check(0x0077);
        // Three packets go to handle 1 and one to handle 2, so the pool is empty while each link
        // has a different number outstanding.
        for (int i = 0; i < 4; i++) {
            hci_data_t *b = nullptr;
            bt_hci_get_write_buffer(HCI_TRANSPORT_CLASSIC, i < 3 ? 1 : 2, 2, 0, &b);
            b->data[0] = 0xAA;
            hci_acl_transmit(HCI_TRANSPORT_CLASSIC, b);
        }
        {
            sim::HostAllocScope host;
            // The first packet's ACL header: handle 1 with its flag bits zero, then length 6, both
            // low byte first.
            header = Bytes(bttest::sent()[0].bytes.begin(), bttest::sent()[0].bytes.begin() + 4);
        }
        afterSends = hci_get_context()->acl_classic_credits;
        hci_data_t *b = host_buf_get_hci_buf(HCI_PKT_ACL, 1, 6);
        // The pool is at 0 here, so this must be turned away although handle 1 is connected.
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

// The parser's packet callback: ctx is the Parsed given to the feed call. The bytes are copied, as
// the test looks at them after the parser has been freed.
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
        // The memory comes straight from osi_malloc, so the parser's state has to be set before
        // the first feed.
        bt_h4_parser_reset(p);
        // An event with the largest length its one-byte field allows: 3 + 255 = 258 bytes.
        Bytes big = {0x04, 0x0E, 0xFF};
        big.resize(3 + 255, 0x55); /* 258 bytes: passes */
        Bytes stream = {0x01};     /* a stray byte */
        stream.insert(stream.end(), big.begin(), big.end());
        // The length bytes 04 04 give 1028, and no payload follows, so the header alone must cause
        // the rejection. All five bytes have to go together: resuming at the 04 04 would read an
        // event of length 4 and swallow the empty event behind it.
        stream.insert(stream.end(), {0x02, 0x01, 0x20, 0x04, 0x04}); /* ACL of 1028: too big */
        stream.insert(stream.end(), {0x04, 0x13, 0x00});               /* an empty event */
        Bytes acl = {0x02, 0x01, 0x20, 0x02, 0x00, 0xAB, 0xCD};
        // One call carries the stray byte, both events and the rejected header, so the callback
        // has to run twice within it.
        bt_h4_parser_feed(p, stream.data(), UINT32(stream.size()), collect, &out);
        // The cut falls between the two length bytes. The parser must keep the four bytes and
        // wait, as the packet's size is not known until the next call.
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
