// AT devices, channel objects and the port table; the linked list and the
// dial-string helpers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "at_cfg.h"
#include "osi_api.h"
#include "sim_harness.h"
#include "sim_uart.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_dial_string.h"
#include "zorv_linklist.h"

namespace {

// Packs four characters with the first in the lowest byte: "URT1" is 55 52 54 31 in ASCII and
// gives 0x31545255. The string needs at least four characters. The uint8_t casts keep a negative
// char from spreading its sign into the upper bytes.
constexpr uint32_t tag(const char *s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    std::vector<uint8_t> out;
    for (int b : v)
        out.push_back(uint8_t(b));
    return out;
}

} // namespace

TEST(AtDevice, EmptySlotsGiveNeutralAnswers) {
    // Value-initialised, so no operation is set and the wrappers have to supply the answer
    // themselves: false, 0 or null.
    atDevice_t empty{};
    char buf[4];
    EXPECT_FALSE(atDeviceOpen(&empty));
    EXPECT_FALSE(atDeviceSetFlowCtrl(&empty, AT_DEVICE_RXFC_HW, AT_DEVICE_TXFC_HW));
    EXPECT_EQ(atDeviceWrite(&empty, "x", 1), 0);
    EXPECT_EQ(atDeviceRead(&empty, buf, sizeof(buf)), 0);
    EXPECT_EQ(atDeviceReadAvail(&empty), 0);
    EXPECT_EQ(atDeviceWriteAvail(&empty), 0);
    EXPECT_EQ(atDeviceAttribute(&empty), nullptr);
    // From here on nothing is returned to compare; the calls pass by coming back without a crash,
    // the last one even for a null device.
    atDeviceClose(&empty);
    atDeviceSetBaudrate(&empty, 9600);
    atDeviceSetFormat(&empty, AT_DEVICE_FORMAT_8N1, AT_DEVICE_PARITY_ODD);
    atDeviceDelete(&empty);
    atDeviceDelete(nullptr);
}

TEST(AtPortTable, TagsAndFreePorts) {
    // The tags up to DIAG have an index of their own. ZUAC and the unknown URT4 both give 8, the
    // entry whose port_name is null.
    const struct {
        const char *tag;
        int index;
    } cases[] = {{"URT1", 0}, {"URT2", 1}, {"URT3", 2}, {"USL0", 3}, {"USL5", 4},
                 {"USL6", 5}, {"ACM0", 6}, {"DIAG", 7}, {"ZUAC", 8}, {"URT4", 8}};
    for (const auto &c : cases)
        EXPECT_EQ(zorv_get_dev_by_drv_name(tag(c.tag)), c.index) << c.tag;
    EXPECT_STREQ(zv_dev_name[4].port_name, "usbmodem");
    EXPECT_EQ(zv_dev_name[8].port_name, nullptr);
    EXPECT_TRUE(zorv_uart_is_allow_create(tag("URT2")));
    EXPECT_FALSE(zorv_uart_is_allow_create(tag("URT4")));
    EXPECT_FALSE(zorv_dev_delete_dispatch(8));
    EXPECT_EQ(zorv_get_dispatch_by_dev(19), nullptr);
    EXPECT_EQ(zorv_get_dev_by_dispatch(nullptr), -1);
}

TEST(AtChannel, UnregisteredChannelRefusesEverything) {
    auto r = sim::runFirmware([] {
        // The channel is created but never registered for its port, and that is what the calls
        // below depend on.
        zv_dispatch *ch = zorv_dispatch_create(nullptr, tag("URT2"), nullptr, 0);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->dev, 1);
        EXPECT_EQ(ch->mode, ZV_DATA_MODE_OPEN);
        uint8_t buf[4], port = 0;
        // The mode field already holds ZV_DATA_MODE_OPEN, yet the getter must answer -1 for an
        // unregistered channel, so the two are not interchangeable.
        EXPECT_EQ(zorv_dispatch_get_mode(ch), -1);
        EXPECT_EQ(zorv_at_dispatch_read(ch, buf, sizeof(buf)), -1);
        EXPECT_EQ(zorv_at_dispatch_read_avail(ch), -1);
        // A refused write reports 0 bytes, unlike the reads and the avail calls, which report -1.
        EXPECT_EQ(zorv_at_dispatch_write(ch, buf, sizeof(buf)), 0);
        EXPECT_EQ(zorv_at_dispatch_write_avail(ch), -1);
        EXPECT_EQ(zorv_at_dispatch_reset(ch), -1);
        EXPECT_EQ(zorv_dispatch_get_device(ch), nullptr);
        EXPECT_EQ(zorv_dispatch_virt_get_port(ch, &port), -1);
        EXPECT_EQ(zorv_at_bypass_rec_data(ch), -1);
        zorv_dispatch_delete(ch);
        EXPECT_EQ(zorv_dispatch_create(nullptr, tag("URT9"), nullptr, 0), nullptr);
        zv_dispatch *audio = zorv_dispatch_create(nullptr, tag("ZUAC"), nullptr, 0);
        ASSERT_NE(audio, nullptr);
        // ZUAC shares index 8 with unknown tags in the table lookup, but a channel can still be
        // made for it and gets device 0.
        EXPECT_EQ(audio->dev, 0);
        zorv_dispatch_delete(audio);
        zv_dispatch *virt = zorv_dispatch_create_vir_port(3);
        ASSERT_NE(virt, nullptr);
        // Virtual port 3 becomes device 12, nine above the port number; port 10 below is refused.
        EXPECT_EQ(virt->dev, 12);
        EXPECT_EQ(virt->type, ZV_DISPATCH_TYPE_VIRTUAL);
        zorv_dispatch_delete(virt);
        EXPECT_EQ(zorv_dispatch_create_vir_port(10), nullptr);
    });
    EXPECT_TRUE(r.finished);
}

TEST(AtChannel, UartChannelRegistersOnceAndKeepsItsMode) {
    auto r = sim::runFirmware([] {
        // Rate and format are set before the channel is created, because creation takes them from
        // gAtSetting and writes back what it had to replace.
        gAtSetting.ipr = 115200;
        gAtSetting.icf_format = AT_DEVICE_FORMAT_8N1;
        zv_uart_init();
        ASSERT_TRUE(atEngineCreateUartChannel(tag("URT1")));
        EXPECT_FALSE(atEngineCreateUartChannel(tag("URT1"))) << "a port carries one channel";
        EXPECT_FALSE(atEngineCreateUartChannel(tag("USL0"))) << "not a UART";
        zv_dispatch *ch = zorv_get_dispatch_by_dev(DEV_UART1);
        ASSERT_NE(ch, nullptr);
        EXPECT_TRUE(zorv_dispatch_is_valid(ch));
        EXPECT_EQ(zorv_get_dev_by_dispatch(ch), 0);
        EXPECT_EQ(zorv_get_uart_status(0), ZV_UART_AT_OPEN);
        uint8_t port = 0;
        EXPECT_EQ(zorv_dispatch_virt_get_port(ch, &port), -1) << "a UART channel has no virtual port";
        // The channel exists but is still in command mode, so there is no data channel to find.
        EXPECT_EQ(zorv_at_find_data_channel(), nullptr);
        // DTR with &D1 outside a call: no online state to escape to.
        gAtSetting.chsetting.andd = 1;
        zorv_dtr_rising_handler(ch, 0);
        EXPECT_EQ(zorv_dispatch_get_mode(ch), ZV_ATC_MODE) << "DTR in command mode";
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
        EXPECT_EQ(zorv_dispatch_get_mode(ch), ZV_DATA_MODE_DATA);
        EXPECT_EQ(zorv_at_find_data_channel(), ch);
        // DTR with &D1 escapes; with &D2 it leaves the data mode alone.
        gAtSetting.chsetting.andd = 2;
        zorv_dtr_rising_handler(ch, 0);
        EXPECT_EQ(zorv_dispatch_get_mode(ch), ZV_DATA_MODE_DATA);
        gAtSetting.chsetting.andd = 1;
        // The second argument is the port the signal came from. This channel is on port 0, so port
        // 3 must not move it, even with &D1 set.
        zorv_dtr_rising_handler(ch, 3);
        EXPECT_EQ(zorv_dispatch_get_mode(ch), ZV_DATA_MODE_DATA) << "another port's DTR";
        zorv_dtr_rising_handler(ch, 0);
        EXPECT_TRUE(zorv_dispatch_in_data_escape(ch));
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_RESUME, ch);
        EXPECT_EQ(zorv_dispatch_get_mode(ch), ZV_DATA_MODE_DATA);
        int dummy;
        // Only the address matters here: the getter must return the same pointer.
        zorv_dispatch_set_ppp_session(ch, &dummy);
        EXPECT_EQ(zorv_dispatch_get_ppp_session(ch), &dummy);
        zorv_dispatch_delete(ch);
        // The pointer is stale after the delete, and the validity check has to say so.
        EXPECT_FALSE(zorv_dispatch_is_valid(ch));
    });
    EXPECT_TRUE(r.finished);
}

// What the data side does when it hears that the channel is online again:
// it sends what it holds for the host (here "xy").
static void sendHeldData(zv_dispatch *ch, int cause) {
    // The callback is told the cause of each switch and writes on a resume only.
    if (cause == ZORV_AT_MODE_SWITCH_DATA_RESUME)
        zorv_at_dispatch_write(ch, reinterpret_cast<const uint8_t *>("xy"), 2);
}

TEST(AtChannel, ResumeSaysConnectBeforeAnyData) {
    std::string sent;
    int mode = -1;
    auto r = sim::runFirmware([&] {
        gAtSetting.ipr = 115200;
        gAtSetting.icf_format = AT_DEVICE_FORMAT_8N1;
        zv_uart_init();
        ASSERT_TRUE(atEngineCreateUartChannel(tag("URT1")));
        zv_dispatch *ch = zorv_get_dispatch_by_dev(DEV_UART1);
        ASSERT_NE(ch, nullptr);
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
        // Start followed by escape brings the channel into the state that a resume leaves.
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_ESCAPE, ch);
        osiThreadSleep(20);
        // Throws away what the start and the escape sent, so that the next take holds the output
        // of the resume alone.
        sim::uartTakeTx(0);
        // Installed only now, so the callback sees the resume and not the two switches before it.
        zorv_dispatch_set_switch_cb(ch, sendHeldData);
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_RESUME, ch);
        osiThreadSleep(20);
        std::string out = sim::uartTakeTx(0);
        mode = zorv_dispatch_get_mode(ch);
        zorv_dispatch_set_switch_cb(ch, nullptr);
        zorv_dispatch_delete(ch);
        // `sent` outlives the run, while strings made inside it live on the firmware heap. The
        // copy is therefore allocated in a host scope; moving `out` would carry its firmware block
        // outside.
        sim::HostAllocScope host;
        sent = out;
    });
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(sent, "\r\nCONNECT\r\nxy") << "data went before the CONNECT";
    EXPECT_EQ(mode, ZV_DATA_MODE_DATA);
}

TEST(AtChannel, UnsupportedFormatAndBaudFallBackAndAreWrittenBack) {
    auto r = sim::runFirmware([] {
        // The UARTs have no mark parity; URT1 tops out at 2166667 baud.
        gAtSetting.ipr = 3000000;
        gAtSetting.icf_format = AT_DEVICE_FORMAT_711;
        gAtSetting.icf_parity = AT_DEVICE_PARITY_MARK;
        zv_uart_init();
        ASSERT_TRUE(atEngineCreateUartChannel(tag("URT1")));
        // Both replacements must show in gAtSetting itself: 711 becomes 8N1, and 3000000 becomes
        // the port's limit of 2166667.
        EXPECT_EQ(gAtSetting.icf_format, AT_DEVICE_FORMAT_8N1);
        EXPECT_EQ(gAtSetting.ipr, 2166667u);
        atDevice_t *dev = zorv_dispatch_get_device(zorv_get_dispatch_by_dev(0));
        const atDeviceAttr_t *attr = atDeviceAttribute(dev);
        ASSERT_NE(attr, nullptr);
        // The attributes give the reason for the fallback: formats with 7 data bits and mark
        // parity are marked unsupported, while 811 is available.
        EXPECT_FALSE(attr->format_support[AT_DEVICE_FORMAT_AUTO_DETECT]);
        EXPECT_TRUE(attr->format_support[AT_DEVICE_FORMAT_811]);
        EXPECT_FALSE(attr->format_support[AT_DEVICE_FORMAT_7N1]) << "8 data bits only";
        EXPECT_FALSE(attr->parity_support[AT_DEVICE_PARITY_MARK]);

        atDeviceUartConfig_t cfg{tag("URT2"), 115200, AT_DEVICE_FORMAT_811, AT_DEVICE_PARITY_EVEN, false, false};
        atDevice_t *d2 = atDeviceUartCreate(&cfg);
        ASSERT_NE(d2, nullptr);
        // The config is passed by pointer and may be corrected in place, so the check reads cfg
        // after the call.
        EXPECT_EQ(cfg.format, AT_DEVICE_FORMAT_811) << "supported: kept";
        // No channel was made for this device, so the test deletes it itself.
        atDeviceDelete(d2);
        atDeviceUartConfig_t bad{tag("USL0"), 115200, AT_DEVICE_FORMAT_8N1, 0, false, false};
        EXPECT_EQ(atDeviceUartCreate(&bad), nullptr);
    });
    EXPECT_TRUE(r.finished);
}

TEST(LinkList, FifoLifoFindDelete) {
    linklist_handler_t l = nullptr;
    ASSERT_EQ(linklist_init(&l), 0);
    void *out = nullptr;
    uint32_t len = 0, cnt = 0;
    EXPECT_EQ(linklist_pop(&l, &out, &len), -1) << "empty";
    int v[] = {1, 2, 3};
    // Pushing 2 and 3 at the back and then 1 at the front gives 1, 2, 3, the order the walk below
    // expects.
    EXPECT_EQ(linklist_push(&l, DIR_FIFO, &v[1], sizeof(int)), 0);
    EXPECT_EQ(linklist_push(&l, DIR_FIFO, &v[2], sizeof(int)), 0);
    EXPECT_EQ(linklist_push(&l, DIR_LIFO, &v[0], sizeof(int)), 0);
    // The value 2 is neither direction; the push is refused and the count stays at 3.
    EXPECT_EQ(linklist_push(&l, static_cast<push_dir_t>(2), &v[0], sizeof(int)), -1);
    v[0] = 99; // the list holds copies
    linklist_get_node_cnt(&l, &cnt);
    EXPECT_EQ(cnt, 3u);
    std::vector<int> walked;
    // Must start as null, which makes the first call return the first node.
    linklist *node = nullptr;
    while (linklist_node_find_next(&l, &node) == 0)
        walked.push_back(*static_cast<int *>(node->data));
    EXPECT_EQ(walked, (std::vector<int>{1, 2, 3}));
    // With three nodes the valid indexes are 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(linklist_node_find(&l, 3, &node), -1);
    ASSERT_EQ(linklist_node_find(&l, 2, &node), 0);
    EXPECT_EQ(*static_cast<int *>(node->data), 3);
    // Deleting the last node moves the tail back; a FIFO push lands after it.
    EXPECT_EQ(linklist_node_delete(&l, 2), 0);
    int four = 4;
    EXPECT_EQ(linklist_push(&l, DIR_FIFO, &four, sizeof(int)), 0);
    // The list is now 1, 2, 4. Had the tail not moved back, 4 would hang on the freed node and not
    // be found at index 2.
    ASSERT_EQ(linklist_node_find(&l, 2, &node), 0);
    EXPECT_EQ(*static_cast<int *>(node->data), 4);
    ASSERT_EQ(linklist_pop(&l, &out, &len), 0);
    EXPECT_EQ(len, sizeof(int));
    EXPECT_EQ(*static_cast<int *>(out), 1);
    // pop hands out a malloc'd copy that the caller has to free.
    free(out);
    // Clean empties the list but keeps its header, so the pushes below work without another init.
    EXPECT_EQ(linklist_clean(&l), 0);
    linklist_get_node_cnt(&l, &cnt);
    EXPECT_EQ(cnt, 0u);
    // A list emptied by pops takes FIFO pushes again.
    EXPECT_EQ(linklist_push(&l, DIR_FIFO, &four, sizeof(int)), 0);
    // The length pointer is optional; the data pointer is not.
    ASSERT_EQ(linklist_pop(&l, &out, nullptr), 0);
    free(out);
    EXPECT_EQ(linklist_push(&l, DIR_FIFO, &v[1], sizeof(int)), 0);
    EXPECT_EQ(linklist_push(&l, DIR_FIFO, &v[2], sizeof(int)), 0);
    // Finding 3 at index 1 shows that the second push went behind the first and did not replace
    // it.
    ASSERT_EQ(linklist_node_find(&l, 1, &node), 0);
    EXPECT_EQ(*static_cast<int *>(node->data), 3);
    EXPECT_EQ(linklist_deinit(&l), 0);
    EXPECT_EQ(l, nullptr);
    // deinit set the handle to null, so a push through it fails instead of touching freed memory.
    EXPECT_EQ(linklist_push(&l, DIR_FIFO, &four, sizeof(int)), -1);
    EXPECT_EQ(linklist_init(nullptr), -1);
}

TEST(DialString, BcdBothWays) {
    struct Case {
        const char *dial;
        std::vector<uint8_t> bcd;
    };
    // Two characters go into each byte, the first in the low nibble: "12" gives 0x21. An odd last
    // character gets F as its high nibble, so "123" ends in 0xF3. The symbols are * = A, # = B, p
    // = C, w = D and + = E, so "+1" gives 0x1E.
    const Case cases[] = {
        {"+123*#pw", bytes({0x1E, 0x32, 0xBA, 0xDC})},
        {"123", bytes({0x21, 0xF3})},
        {"0", bytes({0xF0})},
        {"PW", bytes({0xDC})},
    };
    for (const Case &c : cases) {
        uint8_t out[16] = {};
        ASSERT_EQ(cfwDialStringToBcd(c.dial, unsigned(strlen(c.dial)), out), int(c.bcd.size())) << c.dial;
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.bcd.size()), c.bcd) << c.dial;
        char back[40];
        int n = cfwBcdToDialString(c.bcd.data(), unsigned(c.bcd.size()), back);
        // P and W come back in lower case, so the round trip is compared with the lower-cased
        // input.
        std::string lower = c.dial;
        for (char &ch : lower)
            ch = char(tolower(ch));
        // A result of -1 is turned into length 0; cast directly to size_t it would ask for a huge
        // string.
        EXPECT_EQ(std::string(back, size_t(n > 0 ? n : 0)), lower);
    }
    uint8_t out[4] = {0, 0, 0, 0};
    // "12" fills the first byte before the 'a' is refused, so after a failure the output may be
    // partly written.
    EXPECT_EQ(cfwDialStringToBcd("12a", 3, out), -1);
    EXPECT_EQ(out[0], 0x21) << "the first byte was already written";
    // The length argument decides, not the terminator: nothing is converted although the string
    // holds a digit.
    EXPECT_EQ(cfwDialStringToBcd("1", 0, out), 0);
    EXPECT_EQ(cfwDialStringToBcd(nullptr, 1, out), -1);
    char s[8];
    // Here F stands in the low nibble, the place of the first character, where it is no filler as
    // in 0xF3. With length 0 the byte is not looked at.
    const uint8_t badLow[] = {0x2F};
    EXPECT_EQ(cfwBcdToDialString(badLow, 1, s), -1);
    EXPECT_EQ(cfwBcdToDialString(badLow, 0, s), 0);
}

TEST(DialString, HexDtmfSevenBitAndBcdByte) {
    uint8_t b[4] = {};
    // Either case is accepted. The odd fifth digit becomes a high nibble with 0 below it, so '1'
    // gives 0x10 and the count is rounded up to 3.
    EXPECT_EQ(cfwHexStrToBytes("0aFf1", 5, b), 3);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 3), bytes({0x0A, 0xFF, 0x10}));
    EXPECT_EQ(cfwHexStrToBytes("0g", 2, b), -1);
    EXPECT_EQ(cfwHexStrToBytes("", 0, b), 0);
    char hex[8];
    const uint8_t src[] = {0x0A, 0xFF, 0x10};
    // The result counts the 6 digits without the terminator, which is written as well: n bytes
    // need room for 2n + 1 characters.
    EXPECT_EQ(cfwBytesToHexStr(src, 3, hex), 6);
    EXPECT_STREQ(hex, "0AFF10");
    EXPECT_EQ(cfwBytesToHexStr(src, 0, hex), 0);
    EXPECT_EQ(cfwBytesToHexStr(nullptr, 1, hex), -1);

    // The position in this string is the tone number: A to D are 10 to 13, '#' is 14 and '*' is
    // 15.
    const std::string dtmf = "0123456789ABCD#*";
    for (size_t t = 0; t < dtmf.size(); t++) {
        EXPECT_EQ(cfwDtmfCharToTone(dtmf[t]), int(t)) << dtmf[t];
        EXPECT_EQ(cfwToneToDtmfChar(uint8_t(t)), dtmf[t]);
    }
    // Lower-case letters are accepted on the way in, while the reverse direction gives upper case.
    EXPECT_EQ(cfwDtmfCharToTone('b'), 11);
    EXPECT_EQ(cfwDtmfCharToTone('E'), -1);
    EXPECT_EQ(cfwToneToDtmfChar(16), -1);

    // "hellohello" packed in GSM 7-bit: E8 32 9B FD 46 97 D9 EC 37.
    const uint8_t packed[] = {0xE8, 0x32, 0x9B, 0xFD, 0x46, 0x97, 0xD9, 0xEC, 0x37};
    char text[16] = {};
    // Nine bytes hold 72 bits, enough for ten 7-bit characters with two bits left over. The low 7
    // bits of 0xE8 are 0x68, 'h'; its top bit and the low six bits of 0x32 make 0x65, 'e'.
    EXPECT_EQ(cfwDecode7Bit(packed, sizeof(packed), text), 10);
    EXPECT_EQ(std::string(text, 10), "hellohello");
    // The low nibble holds the tens: 0x21 is 1 * 10 + 2 = 12, and 0x90 is 0 * 10 + 9 = 9.
    EXPECT_EQ(_BcdToDec(0x21), 12);
    EXPECT_EQ(_BcdToDec(0x90), 9);
}
