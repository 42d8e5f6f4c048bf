/* The LE RF-test sub-commands of AT+VTBLETEST. */
#include <string.h>

#include "bt_osi.h"
#include "npi_test_internal.h"
#include "osi_api.h"

using namespace bt::npi;

namespace {

// The prefix is a constant because testAddress and rxData hand it to replyAddress and
// replyCounters. The other replies in this namespace spell it out inside their format strings, so
// a change of prefix has to be made in both places.
constexpr const char *kPrefix = "+VTBLETEST:";
constexpr const char *kParamInvalid = "param is invalid!";
constexpr const char *kInputError = "input param error!";
constexpr const char *kInvalidCmd = "Invalid Cmd";

// Handlers return 0 after an accepted command or an answered query, and 1 when they go through
// fail. The reply text is written to rsp either way.
int ok(char *rsp, int *len)
{
    reply(rsp, len, "+VTBLETEST:OK");
    return 0;
}

// Used by tx for a first argument other than 0 or 1 and for modes above 1. It returns 0 like ok,
// so the return value alone does not tell the two apart.
int empty(char *rsp, int *len)
{
    reply(rsp, len, "");
    return 0;
}

// Errors go out under +BLECOMM, not under the +VTBLETEST prefix of successful replies. The reason
// is passed as a %s argument, so a percent sign in it would not be read as a format.
int fail(char *rsp, int *len, const char *reason)
{
    reply(rsp, len, "+BLECOMM:ERR=%s", reason);
    return 1;
}

/* A setter of one value in 0..max, with its query. */
int setValue(char **argv, int argc, char *rsp, int *len, const char *name, UINT8 *value, UINT32 max)
{
    // The query is recognised before the argument count is checked, so it never reaches the
    // parser.
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBLETEST:%s=%u", name, *value);
        return 0;
    }
    // A setter takes exactly one value, in argv[1], which makes argc 2.
    if (argc != 2 || argv[0] == nullptr)
        return fail(rsp, len, kParamInvalid);
    // Parsing goes into a wide local, so rejected input leaves *value as it was. The caller must
    // keep max at 255 or below, because the result is narrowed to UINT8: with a max of 300, an
    // input of 256 would be stored as 0.
    UINT32 v = 0;
    if (!parseUint(argv[1], max, &v))
        return fail(rsp, len, kInputError);
    *value = UINT8(v);
    return ok(rsp, len);
}

int testMode(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    if (s == nullptr)
        return fail(rsp, len, kInputError);
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBLETEST:TESTMODE=%u", s->test_mode);
        return 0;
    }
    if (argc != 2 || argv[0] == nullptr)
        return fail(rsp, len, kParamInvalid);
    if (strcmp(argv[1], "0") == 0) {
        leaveTestMode(s);
    } else if (strcmp(argv[1], "1") == 0) {
        // In this branch the mode is recorded only after ble_npi_enter_eut_mode has returned 0, so
        // a failed entry leaves test_mode as it stood.
        ble_npi_init();
        if (ble_npi_enter_eut_mode() != 0)
            return fail(rsp, len, "init not complete!");
        s->test_mode = BT_TESTMODE_SIG;
    } else if (strcmp(argv[1], "2") == 0) {
        ble_npi_init();
        // The non-signalling mode is already in the record while npi_ble_enable runs. If that
        // fails, the mode becomes BT_TESTMODE_NONE, not the value it had before the command.
        s->test_mode = BT_TESTMODE_NONSIG;
        if (npi_ble_enable() != 0) {
            s->test_mode = BT_TESTMODE_NONE;
            return fail(rsp, len, "enter nonSignal mode fail!");
        }
    }
    // Shared tail of the branches that did not return with an error: the wait comes first, then
    // setInvisible, and only then the OK. The caller is blocked for the whole sleep.
    osiThreadSleep(1500);
    setInvisible();
    return ok(rsp, len);
}

int testAddress(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    if (s == nullptr)
        return fail(rsp, len, kInputError);
    if (isQuery(argv, argc)) {
        replyAddress(rsp, len, kPrefix, s->address);
        return 0;
    }
    // The count is tested first, so argv[1] is read only when it exists. The address is parsed
    // straight into the record, and both replies are written here because their text differs from
    // that of ok and fail.
    if (argc != 2 || !parseAddress(argv[1], s->address)) {
        reply(rsp, len, "+VTBLETEST:ERR:ERR=error\naddress is invalid!\n");
        return 1;
    }
    reply(rsp, len, "+VTBLETEST:OK\n");
    return 0;
}

int txCh(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    // The bound is inclusive and matches the 40 LE RF channels, numbered 0 to 39.
    return s == nullptr ? fail(rsp, len, kInputError) : setValue(argv, argc, rsp, len, "TXCH", &s->tx_channel, 39);
}

int txPattern(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    return s == nullptr ? fail(rsp, len, kInputError)
                        : setValue(argv, argc, rsp, len, "TXPATTERN", &s->tx_pattern, 7);
}

int txPktType(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    return s == nullptr ? fail(rsp, len, kInputError)
                        : setValue(argv, argc, rsp, len, "TXPKTTYPE", &s->tx_pkttype, 3);
}

int txPktLen(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    if (s == nullptr)
        return fail(rsp, len, kInputError);
    // setValue writes through a UINT8 pointer, so the length takes a detour through a byte copy. A
    // query or a rejected value leaves v alone, and the unconditional write back then restores the
    // same length, provided the stored one fits in a byte. An accepted "37" is the largest that
    // gets through.
    UINT8 v = UINT8(s->tx_pktlen);
    int r = setValue(argv, argc, rsp, len, "TXPKTLEN", &v, 37);
    s->tx_pktlen = v;
    return r;
}

int txPwr(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    if (s == nullptr)
        return fail(rsp, len, kInputError);
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBLETEST:TXPWR=%u,%u", s->tx_pwr_type, s->tx_pwr_value);
        return 0;
    }
    if (argc != 3 || argv[0] == nullptr || argv[2] == nullptr)
        return fail(rsp, len, kParamInvalid);
    // Both values are parsed before either is stored, so a bad second value cannot leave a new
    // type paired with the old power. For example, "1" with "256" fails and changes nothing.
    UINT32 type = 0, value = 0;
    if (!parseUint(argv[1], 1, &type) || !parseUint(argv[2], 0xFF, &value))
        return fail(rsp, len, kInputError);
    s->tx_pwr_type = UINT8(type);
    s->tx_pwr_value = UINT16(value);
    return ok(rsp, len);
}

int tx(char **argv, int argc, char *rsp, int *len)
{
    ble_npi_init();
    TestSet *s = leSet();
    if (s == nullptr)
        return fail(rsp, len, kInputError);
    if (isQuery(argv, argc)) {
        // The reply grows with the state: the status alone when stopped, status and mode when
        // running, and the packet count as well when the mode is 1.
        if (s->tx_status == 0)
            reply(rsp, len, "+VTBLETEST:TX=%u", s->tx_status);
        else if (s->tx_mode == 1)
            reply(rsp, len, "+VTBLETEST:TX=%u,%u,%u", s->tx_status, s->tx_mode, s->tx_pkt_cnt);
        else
            reply(rsp, len, "+VTBLETEST:TX=%u,%u", s->tx_status, s->tx_mode);
        return 0;
    }
    // This guards the reads of argv[1] and the calls through s->npi further down.
    if (argc < 2 || s->npi == nullptr)
        return fail(rsp, len, kParamInvalid);
    if (strcmp(argv[1], "0") == 0) {
        s->tx_status = 0;
        s->last_result = s->npi->le_test_end();
        return ok(rsp, len);
    }
    if (strcmp(argv[1], "1") != 0)
        return empty(rsp, len);
    // The mode is optional and stays 0 when left out, so a bare "1" starts the same way as "1"
    // followed by "0".
    UINT32 mode = 0;
    if (argc >= 3 && !parseUint(argv[2], 0xFF, &mode))
        return fail(rsp, len, kInputError);
    if (argc >= 4)
        BT_LOG("[BLE_tx] packet count %s", argv[3]);
    s->tx_status = 1;
    s->tx_mode = UINT8(mode);
    if (mode > 1)
        return empty(rsp, len);
    // The transmitter gets its channel, length and pattern from the record, so those setters have
    // to run before the start. The mode is not among the arguments.
    s->last_result = s->npi->le_transmitter_test_v1(s->tx_channel, UINT8(s->tx_pktlen), s->tx_pattern);
    return ok(rsp, len);
}

int rxCh(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    return s == nullptr ? fail(rsp, len, kInputError) : setValue(argv, argc, rsp, len, "RXCH", &s->rx_channel, 39);
}

int rxPattern(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    return s == nullptr ? fail(rsp, len, kInputError)
                        : setValue(argv, argc, rsp, len, "RXPATTERN", &s->rx_pattern, 7);
}

int rxPktType(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    return s == nullptr ? fail(rsp, len, kInputError)
                        : setValue(argv, argc, rsp, len, "RXPKTTYPE", &s->rx_pkttype, 3);
}

int rxGain(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = leSet();
    if (s == nullptr)
        return fail(rsp, len, kInputError);
    if (isQuery(argv, argc)) {
        // Only mode 1 has a gain value to show, so mode 0 answers with the mode alone.
        if (s->rx_gain_mode == 0)
            reply(rsp, len, "+VTBLETEST:RXGAIN=%u", s->rx_gain_mode);
        else if (s->rx_gain_mode == 1)
            reply(rsp, len, "+VTBLETEST:RXGAIN=%u,%u", s->rx_gain_mode, s->rx_gain_value);
        else
            reply(rsp, len, "");
        return 0;
    }
    UINT32 mode = 0;
    if (argv[0] == nullptr || argc < 2 || !parseUint(argv[1], 0xFF, &mode))
        return fail(rsp, len, kInvalidCmd);
    s->rx_gain_mode = UINT8(mode);
    if (mode == 0)
        return ok(rsp, len);
    if (mode != 1)
        return fail(rsp, len, kInvalidCmd);
    UINT32 value = 0;
    if (argc < 3 || !parseUint(argv[2], 0xFFFFFFFFu / 10, &value))
        return fail(rsp, len, kInvalidCmd);
    // A parsed value above 5 is replaced by 0 instead of being refused: 5 is stored as 5, while 6
    // is stored as 0.
    s->rx_gain_value = UINT8(value <= 5 ? value : 0);
    return ok(rsp, len);
}

int rx(char **argv, int argc, char *rsp, int *len)
{
    ble_npi_init();
    TestSet *s = leSet();
    if (s == nullptr)
        return fail(rsp, len, kInputError);
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBLETEST:RX=%u", s->rx_status);
        return 0;
    }
    if (argc < 2 || s->npi == nullptr)
        return fail(rsp, len, kParamInvalid);
    // Only the first character is compared here. Stopping uses le_test_end, the same call that
    // ends a transmitter test in tx.
    if (argv[1][0] == '1') {
        s->rx_status = 1;
        s->last_result = s->npi->le_receiver_test_v1(s->rx_channel);
    } else if (argv[1][0] == '0') {
        s->rx_status = 0;
        s->last_result = s->npi->le_test_end();
    }
    return ok(rsp, len);
}

int rxData(char **argv, int argc, char *rsp, int *len)
{
    /* As BR/EDR's: the counters come to the record registered last. */
    ble_npi_init();
    TestSet *s = leSet();
    // The order of the tests matters: s must be known non-null before s->npi is read, and s->npi
    // before its counter function is taken from it. Only the query form is accepted.
    if (s == nullptr || argc != 2 || !isQuery(argv, argc) || s->npi == nullptr ||
        !readCounters(s, s->npi->get_nonsing_le_rx_data))
        return fail(rsp, len, kInvalidCmd);
    replyCounters(rsp, len, kPrefix, s->counters);
    return 0;
}

} // namespace

// The handlers above have internal linkage, so other files can reach them only through this table.
// The extern "C" also gives the const array external linkage, which a const at namespace scope
// would not have by default in C++.
extern "C" const bt_eut_cmd_t ble_npi_cmds[] = {
    NPI_TEST_COMMAND_ROWS,
};
