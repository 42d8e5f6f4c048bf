/* The RF-test interface: one HCI command per operation, its Command
 * Complete decoded into the user's callback, and the device-under-test
 * set-up as a chain of commands each sent from the previous completion. */
#include <string.h>

#include "bt_hci_cmd.h"
#include "bt_hci_transport.h"
#include "bt_npi.h"
#include "bt_osi.h"

namespace {

// Users fetch a table of functions, register their callbacks through it and start an operation,
// which packs its arguments into a parameter block and sends it with a completion function of its
// own. That function finds the user's slot and passes on the decoded answer, so a return value
// speaks only for the sending and the outcome comes later. The registered table, the scan mode and
// the set-up step are file-wide state, so two set-up chains at once would disturb each other. The
// scan-enable and test-mode request at the end bypasses the callbacks.
constexpr UINT8 kTransport = 1;

/* Standard opcodes. */
constexpr UINT16 kSetEventMask = 0x0C01;
constexpr UINT16 kReset = 0x0C03;
constexpr UINT16 kSetEventFilter = 0x0C05;
constexpr UINT16 kWriteScanEnable = 0x0C1A;
constexpr UINT16 kWriteCurrentIacLap = 0x0C3A;
// An opcode is a six-bit group above a ten-bit command number: 0x1803 is group 6 (testing),
// command 3. The LE tests below are in group 8 and the vendor commands in group 0x3F.
constexpr UINT16 kEnableDut = 0x1803;
constexpr UINT16 kLeReceiverTest = 0x201D;
constexpr UINT16 kLeTransmitterTest = 0x201E;
constexpr UINT16 kLeTestEnd = 0x201F;
constexpr UINT16 kLeReceiverTestV2 = 0x2033;
constexpr UINT16 kLeTransmitterTestV2 = 0x2034;
constexpr UINT16 kLeReceiverTestV3 = 0x204F;
constexpr UINT16 kLeTransmitterTestV3 = 0x2050;
constexpr UINT16 kLeTransmitterTestV4 = 0x207B;

/* The controller's vendor commands. */
constexpr UINT16 kNonsigTxStart = 0xFCD1, kNonsigTxStop = 0xFCD2;
constexpr UINT16 kNonsigRxStart = 0xFCD3, kNonsigRxData = 0xFCD4, kNonsigRxStop = 0xFCD5;
constexpr UINT16 kLeNonsigTxStart = 0xFCD6, kLeNonsigTxStop = 0xFCD7;
constexpr UINT16 kLeNonsigRxStart = 0xFCD8, kLeNonsigRxData = 0xFCD9, kLeNonsigRxStop = 0xFCDA;
constexpr UINT16 kSetRfPath = 0xFCDB, kGetRfPath = 0xFCDC;
constexpr UINT16 kSetTxPower = 0xFCE1, kSetRxGain = 0xFCE2;

/* The set-up's step marker once the inquiry access code was written. */
constexpr UINT16 kIacDone = kWriteScanEnable;

// Null until the user registers; completions therefore check the table and then the slot before
// each call.
const btnpi_callbacks_t *btnpi_int_callbacks_t = nullptr;
// Scan Enable bits: 2 is page scan, 1 inquiry scan. The set-up adds inquiry scan only after the
// access code is written.
UINT8 scan_mode = 0x02;
// The general inquiry access code 0x9E8B33, highest byte first; HCI wants it the other way round.
const UINT8 general_inq_lap[3] = {0x9E, 0x8B, 0x33};
// Tells the two Write Scan Enable completions of the set-up apart, since both carry the same
// opcode.
UINT16 dut_setup_step = 0;

const btnpi_callbacks_t *cbs() { return btnpi_int_callbacks_t; }

/* Byte `at` of the Command Complete, or 0 past its end: a short answer
 * never reads beyond what arrived. */
UINT8 byteAt(const hci_data_t *e, unsigned at) { return e != nullptr && at < e->len ? e->data[at] : 0; }

// Little-endian: bytes 10 27 00 00 give 0x2710, that is 10000. Bytes past the end count as 0, so a
// truncated counter reads low. Each byte is widened before its shift because a promoted int could
// overflow at 24.
UINT32 wordAt(const hci_data_t *e, unsigned at)
{
    return UINT32(byteAt(e, at)) | UINT32(byteAt(e, at + 1)) << 8 | UINT32(byteAt(e, at + 2)) << 16 |
           UINT32(byteAt(e, at + 3)) << 24;
}

/* A Command Complete without its status byte reports "unspecified error". */
UINT8 statusOf(const hci_data_t *e) { return e != nullptr && e->len > 5 ? e->data[5] : 0x1F; }

// The event code, length and command credit count come first, so the opcode is at 3 and 4: bytes
// 03 0C give 0x0C03.
UINT16 opcodeOf(const hci_data_t *e) { return UINT16(byteAt(e, 3) | byteAt(e, 4) << 8); }

int send(UINT16 opcode, const UINT8 *para, unsigned len, hci_cmd_cb_t cb)
{
    // HCI has one length byte; without this check the cast below would turn 256 into 0 and send a
    // command without parameters.
    if (len > 255)
        return BT_FAIL;
    return btnpi_send_hci_cmd(opcode, para, UINT8(len), cb);
}

/* ---- completion callbacks ---- */

void dutModeOffCb(const hci_data_t *e)
{
    // The first argument gives the direction: 0 for leaving test mode, 1 in setupDone for entering
    // it.
    if (cbs() != nullptr && cbs()->dut_mode_configure_callback != nullptr)
        cbs()->dut_mode_configure_callback(0, statusOf(e));
}

// Declared ahead because the chain is circular: a step names this callback, and the callback
// starts the next step.
void btnpi_dut_mode_enable_cb(const hci_data_t *e);

// All steps share one completion callback, which tells them apart by the opcode in the answer, so
// a new step also needs its own case in the switch below.
int sendSetupStep(UINT16 opcode, const UINT8 *para, unsigned len)
{
    return send(opcode, para, len, btnpi_dut_mode_enable_cb);
}

// Ends the set-up towards the user. The status byte is 0 after the last step, the controller's
// error status, or the code of a send that did not return BT_SUCCESS.
void setupDone(UINT8 status)
{
    if (cbs() != nullptr && cbs()->dut_mode_configure_callback != nullptr)
        cbs()->dut_mode_configure_callback(1, status);
}

/* The next step of the set-up after `opcode` completed well. */
void btnpi_dut_mode_enable_handle(UINT16 opcode)
{
    // From a fresh start the order is event filter, scan enable 2, access code, scan enable 3,
    // event mask, test mode. Each case is named after the command that has just finished, not the
    // one it sends.
    int r = BT_SUCCESS;
    switch (opcode) {
    case kSetEventFilter:
        r = sendSetupStep(kWriteScanEnable, &scan_mode, 1);
        break;
    case kWriteScanEnable:
        if (dut_setup_step != kIacDone) {
            // One access code follows, lowest byte first: 01 33 8B 9E.
            const UINT8 iac[4] = {1, general_inq_lap[2], general_inq_lap[1], general_inq_lap[0]};
            r = sendSetupStep(kWriteCurrentIacLap, iac, sizeof iac);
        } else {
            // A zero mask turns off the maskable events. Command Complete is not among them, so
            // the chain still hears its answers.
            const UINT8 mask[8] = {};
            r = sendSetupStep(kSetEventMask, mask, sizeof mask);
        }
        break;
    case kWriteCurrentIacLap:
        // Page scan 2 becomes 3 with inquiry scan. The marker is set before the send because that
        // command's completion reads it to go on to the event mask instead of writing the access
        // code again.
        scan_mode |= 1;
        dut_setup_step = kIacDone;
        r = sendSetupStep(kWriteScanEnable, &scan_mode, 1);
        break;
    case kSetEventMask:
        r = sendSetupStep(kEnableDut, nullptr, 0);
        break;
    case kEnableDut:
        setupDone(0);
        return;
    default:
        BT_LOG("[npi] unexpected completion %#x in the dut set-up", opcode);
        return;
    }
    if (r != BT_SUCCESS)
        setupDone(UINT8(r));
}

void btnpi_dut_mode_enable_cb(const hci_data_t *e)
{
    const UINT8 status = statusOf(e);
    // The first failing step ends the chain: its status goes to the user and no further command is
    // sent.
    if (status != 0) {
        setupDone(status);
        return;
    }
    btnpi_dut_mode_enable_handle(opcodeOf(e));
}

/* An empty parameter list: the controller accepts it as "clear all filters". */
int btnpi_hci_set_event_filter() { return sendSetupStep(kSetEventFilter, nullptr, 0); }

// A completion callback receives only the event, with no context to say which operation it belongs
// to. Each slot therefore gets a function of its own, and the choice made when sending decides
// which user callback runs.
#define STATUS_CB(name, slot)                                                                                          \
    void name(const hci_data_t *e)                                                                                     \
    {                                                                                                                  \
        if (cbs() != nullptr && cbs()->slot != nullptr)                                                                \
            cbs()->slot(statusOf(e));                                                                                  \
    }

STATUS_CB(txPwrCb, dut_set_txpwr_callback)
STATUS_CB(rxGainCb, dut_set_rxgain_callback)
STATUS_CB(leRxV1Cb, le_receiver_test_v1_callback)
STATUS_CB(leRxV2Cb, le_receiver_test_v2_callback)
STATUS_CB(leRxV3Cb, le_receiver_test_v3_callback)
STATUS_CB(leTxV1Cb, le_transmitter_test_v1_callback)
STATUS_CB(leTxV2Cb, le_transmitter_test_v2_callback)
STATUS_CB(leTxV3Cb, le_transmitter_test_v3_callback)
STATUS_CB(leTxV4Cb, le_transmitter_test_v4_callback)
STATUS_CB(leTestEndCb, le_test_end_callback)
STATUS_CB(setRfPathCb, set_rf_path_callback)
#undef STATUS_CB

void txStartCb(const hci_data_t *e)
{
    // Start and stop share one user slot; the leading 1 or 0 says which of them finished.
    if (cbs() != nullptr && cbs()->set_nonsing_tx_test_mode_callback != nullptr)
        cbs()->set_nonsing_tx_test_mode_callback(1, statusOf(e));
}
void txStopCb(const hci_data_t *e)
{
    if (cbs() != nullptr && cbs()->set_nonsing_tx_test_mode_callback != nullptr)
        cbs()->set_nonsing_tx_test_mode_callback(0, statusOf(e));
}
void rxStartCb(const hci_data_t *e)
{
    if (cbs() != nullptr && cbs()->set_nonsing_rx_test_mode_callback != nullptr)
        cbs()->set_nonsing_rx_test_mode_callback(1, statusOf(e));
}
void rxStopCb(const hci_data_t *e)
{
    if (cbs() != nullptr && cbs()->set_nonsing_rx_test_mode_callback != nullptr)
        cbs()->set_nonsing_rx_test_mode_callback(0, statusOf(e));
}

/* Counters: total packets, error packets, total bits, error bits at 7, 11,
 * 15 and 19, the RSSI byte at 6. */
void rxDataCb(const hci_data_t *e)
{
    // A full answer has 23 bytes. With a shorter one the missing counters arrive as 0, so the
    // status has to be looked at before the numbers.
    if (cbs() != nullptr && cbs()->get_nonsing_rx_data_callback != nullptr)
        cbs()->get_nonsing_rx_data_callback(statusOf(e), wordAt(e, 7), wordAt(e, 11), wordAt(e, 15), wordAt(e, 19),
                                            byteAt(e, 6));
}
void leRxDataCb(const hci_data_t *e)
{
    if (cbs() != nullptr && cbs()->get_nonsing_le_rx_data_callback != nullptr)
        cbs()->get_nonsing_le_rx_data_callback(statusOf(e), wordAt(e, 7), wordAt(e, 11), wordAt(e, 15),
                                               wordAt(e, 19), byteAt(e, 6));
}
void getRfPathCb(const hci_data_t *e)
{
    // A missing path byte also reads as 0; only the status tells that from path 0.
    if (cbs() != nullptr && cbs()->get_rf_path_callback != nullptr)
        cbs()->get_rf_path_callback(statusOf(e), byteAt(e, 6));
}

/* ---- operations ---- */

int npi_if_init(const btnpi_callbacks_t *callbacks)
{
    // Only the pointer is kept, so the user's table must stay alive as long as completions can
    // arrive. Registering null silences them all.
    btnpi_int_callbacks_t = callbacks;
    return BT_SUCCESS;
}

int btnpi_if_dut_mode_configure(UINT8 enable)
{
    // Leaving test mode is an HCI Reset, which drops the controller's links and settings too, not
    // just the test state.
    if (enable == 0)
        return send(kReset, nullptr, 0, dutModeOffCb);
    BT_LOG("[npi] enter device under test mode");
    return btnpi_hci_set_event_filter();
}

int btnpi_if_dut_set_txpwr(UINT8 txpwr_type, UINT16 value)
{
    // Sixteen-bit values go low byte first: 0x0102 is sent as 02 01.
    const UINT8 p[3] = {txpwr_type, UINT8(value), UINT8(value >> 8)};
    return send(kSetTxPower, p, sizeof p, txPwrCb);
}

// Passing the address of a parameter works because the bytes are copied into the command buffer
// before this call returns.
int btnpi_if_dut_set_rxgain(UINT8 value) { return send(kSetRxGain, &value, 1, rxGainCb); }

int btnpi_if_set_nonsing_tx_test_mode(UINT16 enable, UINT16 le, UINT16 pattern, UINT16 channel, UINT16 pac_type,
                                      UINT16 pac_len, UINT16 power_type, UINT16 power_value, UINT16 pac_cnt)
{
    // Stopping needs only `le`, to pick the matching stop command; the remaining arguments are
    // ignored.
    if (enable == 0)
        return send(le != 0 ? kLeNonsigTxStop : kNonsigTxStop, nullptr, 0, txStopCb);
    // Pattern, channel and power type are sent as single bytes, so only their low eight bits
    // count; type, length, power value and packet count take two, a count of 1000 going out as E8
    // 03.
    const UINT8 p[11] = {UINT8(pattern),     UINT8(channel),         UINT8(pac_type), UINT8(pac_type >> 8),
                         UINT8(pac_len),     UINT8(pac_len >> 8),    UINT8(power_type), UINT8(power_value),
                         UINT8(power_value >> 8), UINT8(pac_cnt), UINT8(pac_cnt >> 8)};
    return send(le != 0 ? kLeNonsigTxStart : kNonsigTxStart, p, sizeof p, txStartCb);
}

int btnpi_if_set_nonsing_rx_test_mode(UINT16 enable, UINT16 le, UINT16 pattern, UINT16 channel, UINT16 pac_type,
                                      UINT16 rx_gain, const UINT8 *addr)
{
    if (enable == 0)
        return send(le != 0 ? kLeNonsigRxStop : kNonsigRxStop, nullptr, 0, rxStopCb);
    UINT8 p[11] = {UINT8(pattern), UINT8(channel), UINT8(pac_type), UINT8(pac_type >> 8), UINT8(rx_gain)};
    // The address follows the five setting bytes in reverse: addr[5] lands in p[5] and addr[0] in
    // p[10]. Without an address the six bytes are zero.
    for (unsigned i = 0; i < 6; i++)
        p[5 + i] = addr != nullptr ? addr[5 - i] : 0;
    return send(le != 0 ? kLeNonsigRxStart : kNonsigRxStart, p, sizeof p, rxStartCb);
}

int btnpi_if_get_nonsing_rx_data() { return send(kNonsigRxData, nullptr, 0, rxDataCb); }

// Classic and LE counters have separate commands and callbacks, so the caller must ask for the
// kind of test it started.
int btnpi_if_get_nonsing_le_rx_data() { return send(kLeNonsigRxData, nullptr, 0, leRxDataCb); }

int btnpi_if_le_receiver_test_v1(UINT8 channel) { return send(kLeReceiverTest, &channel, 1, leRxV1Cb); }

int btnpi_if_le_receiver_test_v2(UINT8 channel, UINT8 phy, UINT8 modulation_index)
{
    const UINT8 p[3] = {channel, phy, modulation_index};
    return send(kLeReceiverTestV2, p, sizeof p, leRxV2Cb);
}

/* `head` then `count` antenna ids; no ids with a non-zero count, or more
 * than a command holds, is refused. */
int sendWithAntennas(UINT16 opcode, const UINT8 *head, unsigned headLen, UINT8 count, const UINT8 *ids,
                     const UINT8 *tail, unsigned tailLen, hci_cmd_cb_t cb)
{
    if (count != 0 && ids == nullptr)
        return BT_FAIL;
    // Summed as unsigned, so it cannot wrap at 256. With a head of 7 bytes, 248 ids just fit, or
    // 247 when a tail byte follows; the check must come before the copies, as the buffer holds
    // exactly 255.
    const unsigned len = headLen + count + tailLen;
    if (len > 255)
        return BT_FAIL;
    UINT8 p[255];
    memcpy(p, head, headLen);
    // Skipped for no ids, since memcpy must not be given a null pointer even for zero bytes.
    if (count != 0)
        memcpy(p + headLen, ids, count);
    if (tailLen != 0)
        memcpy(p + headLen + count, tail, tailLen);
    return send(opcode, p, len, cb);
}

int btnpi_if_le_receiver_test_v3(UINT8 channel, UINT8 phy, UINT8 modulation_index, UINT8 cte_len, UINT8 cte_type,
                                 UINT8 slot_durations, UINT8 switch_pattern_len, const UINT8 *antenna_ids)
{
    // The last head byte is the id count the controller reads, so it must be the same value that
    // is passed as the count below.
    const UINT8 head[7] = {channel, phy, modulation_index, cte_len, cte_type, slot_durations, switch_pattern_len};
    return sendWithAntennas(kLeReceiverTestV3, head, sizeof head, switch_pattern_len, antenna_ids, nullptr, 0,
                            leRxV3Cb);
}

int btnpi_if_le_transmitter_test_v1(UINT8 channel, UINT8 length, UINT8 payload)
{
    const UINT8 p[3] = {channel, length, payload};
    return send(kLeTransmitterTest, p, sizeof p, leTxV1Cb);
}

int btnpi_if_le_transmitter_test_v2(UINT8 channel, UINT8 length, UINT8 payload, UINT8 phy)
{
    const UINT8 p[4] = {channel, length, payload, phy};
    return send(kLeTransmitterTestV2, p, sizeof p, leTxV2Cb);
}

int btnpi_if_le_transmitter_test_v3(UINT8 channel, UINT8 length, UINT8 payload, UINT8 phy, UINT8 cte_len,
                                    UINT8 cte_type, UINT8 switch_pattern_len, const UINT8 *antenna_ids)
{
    const UINT8 head[7] = {channel, length, payload, phy, cte_len, cte_type, switch_pattern_len};
    return sendWithAntennas(kLeTransmitterTestV3, head, sizeof head, switch_pattern_len, antenna_ids, nullptr, 0,
                            leTxV3Cb);
}

int btnpi_if_le_transmitter_test_v4(UINT8 channel, UINT8 length, UINT8 payload, UINT8 phy, UINT8 cte_len,
                                    UINT8 cte_type, UINT8 switch_pattern_len, const UINT8 *antenna_ids,
                                    int8_t power_level)
{
    const UINT8 head[7] = {channel, length, payload, phy, cte_len, cte_type, switch_pattern_len};
    // The signed level goes out in two's complement, -20 as 0xEC. It comes after the ids, so its
    // position depends on their number.
    const UINT8 tail[1] = {UINT8(power_level)};
    return sendWithAntennas(kLeTransmitterTestV4, head, sizeof head, switch_pattern_len, antenna_ids, tail, 1,
                            leTxV4Cb);
}

int btnpi_if_le_test_end() { return send(kLeTestEnd, nullptr, 0, leTestEndCb); }

int btnpi_if_set_rf_path(UINT8 path) { return send(kSetRfPath, &path, 1, setRfPathCb); }

int btnpi_if_get_rf_path() { return send(kGetRfPath, nullptr, 0, getRfPathCb); }

/* Scan enable 3 and device-under-test mode, both raw: nothing reports. A
 * command queued for the controller's next credit is handed over too. */
int sendRaw(int (*build)(hci_data_t **))
{
    // `build` allocates and fills the command; if it fails, nothing is sent.
    hci_data_t *cmd = nullptr;
    if (build(&cmd) != BT_SUCCESS)
        return BT_FAIL;
    const int r = hci_send_raw_pdu(kTransport, HCI_PKT_COMMAND, cmd);
    return r == BT_PENDING ? BT_SUCCESS : r;
}

int btnpi_dut_test_req()
{
    // The lambda fixes the scan mode at 3 and, capturing nothing, converts to the plain function
    // pointer sendRaw takes.
    const int r = sendRaw([](hci_data_t **cmd) { return hci_write_scan_enable(cmd, 3); });
    // Sent even if the scan command failed; the first error is the one returned.
    const int r2 = sendRaw(hci_enable_dut);
    return r != BT_SUCCESS ? r : r2;
}

// Filled by position, so the order must follow the fields of btnpi_interface_t. Entries with the
// same signature, such as the two counter reads, could be swapped without a compile error.
const btnpi_interface_t btnpi_int_interface = {
    npi_if_init,
    btnpi_if_dut_mode_configure,
    btnpi_if_dut_set_txpwr,
    btnpi_if_dut_set_rxgain,
    btnpi_if_set_nonsing_tx_test_mode,
    btnpi_if_set_nonsing_rx_test_mode,
    btnpi_if_get_nonsing_rx_data,
    btnpi_if_get_nonsing_le_rx_data,
    btnpi_if_le_receiver_test_v1,
    btnpi_if_le_receiver_test_v2,
    btnpi_if_le_receiver_test_v3,
    btnpi_if_le_transmitter_test_v1,
    btnpi_if_le_transmitter_test_v2,
    btnpi_if_le_transmitter_test_v3,
    btnpi_if_le_transmitter_test_v4,
    btnpi_if_le_test_end,
    btnpi_if_set_rf_path,
    btnpi_if_get_rf_path,
    btnpi_dut_test_req,
};

} // namespace

extern "C" const btnpi_interface_t *get_btnpi_interface(void) { return &btnpi_int_interface; }

extern "C" int npi_generate_command(hci_data_t **cmd, UINT16 opcode, const UINT8 *para, UINT8 len)
{
    hci_data_t *buf = nullptr;
    // The three extra bytes are the header: two of opcode and one of length. The argument checks
    // come first, so a refused call allocates no buffer.
    if (cmd == nullptr || (len != 0 && para == nullptr) || hci_get_cmd_buf(UINT16(len + 3), 0, &buf) != 0)
        return BT_FAIL;
    // Set RF Path with path 1 becomes DB FC 01 01.
    bt_put_le16(buf->data, opcode);
    buf->data[2] = len;
    if (len != 0)
        memcpy(buf->data + 3, para, len);
    *cmd = buf;
    // The filled buffer is now the caller's to send; on failure `*cmd` is left untouched.
    return BT_SUCCESS;
}

extern "C" int btnpi_send_hci_cmd(UINT16 opcode, const UINT8 *para, UINT8 len, void (*cb)(const hci_data_t *event))
{
    hci_data_t *cmd = nullptr;
    if (npi_generate_command(&cmd, opcode, para, len) != BT_SUCCESS)
        return BT_FAIL;
    // The result is the transport's own code, passed up unchanged, while BT_FAIL above means that
    // no command was built.
    return hci_command_transmit(kTransport, cmd, cb);
}
