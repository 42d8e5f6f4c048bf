/* The BR/EDR RF-test sub-commands of AT+VTBTTEST. */
#include <string.h>

#include "bt_osi.h"
#include "npi_test_internal.h"
#include "osi_api.h"

using namespace bt::npi;

namespace {

constexpr const char *kPrefix = "+VTBTTEST:";

// The success line ends in a newline here, unlike the OK of the LE handlers' own ok, so the two
// helpers are not interchangeable.
int ok(char *rsp, int *len)
{
    reply(rsp, len, "+VTBTTEST:OK\n");
    return 0;
}

// The reason goes on a second line, after a fixed first line that is the same for each failure.
// The return value of 1 marks the command as failed.
int fail(char *rsp, int *len, const char *reason)
{
    reply(rsp, len, "+VTBTTEST:ERR=error\n%s", reason);
    return 1;
}

/* A setter of one value in 0..max (or in `allowed`), with its query. */
int setValue(char **argv, int argc, char *rsp, int *len, const char *name, UINT8 *value, UINT32 max,
             const UINT32 *allowed, unsigned allowedCount, const char *argcReason, const char *valueReason,
             const char *queryPrefix = "+VTBTTEST:")
{
    // queryPrefix affects only this reply. Success and error replies keep the prefix written into
    // ok and fail.
    if (isQuery(argv, argc)) {
        reply(rsp, len, "%s%s=%u", queryPrefix, name, *value);
        return 0;
    }
    // The two reasons come from the caller so that one setter can name the parameter at fault:
    // argcReason for a wrong count, valueReason for a number that does not parse or is not
    // permitted.
    if (argc != 2)
        return fail(rsp, len, argcReason);
    // The value stays in a local until each check has passed, so a refused command leaves the old
    // setting in place. As it ends up in a UINT8, max must not exceed 255.
    UINT32 v = 0;
    if (!parseUint(argv[1], max, &v))
        return fail(rsp, len, valueReason);
    // The list is applied on top of the range check, not instead of it. With {1, 2, 3, 4, 9} and a
    // max of 255, "5" passes the parser but matches no entry and is refused, while "9" is stored.
    if (allowed != nullptr) {
        bool found = false;
        for (unsigned i = 0; i < allowedCount; i++)
            found = found || allowed[i] == v;
        if (!found)
            return fail(rsp, len, valueReason);
    }
    *value = UINT8(v);
    return ok(rsp, len);
}

int testMode(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBTTEST:TESTMODE=%u", s->test_mode);
        return 0;
    }
    if (argc != 2)
        return fail(rsp, len, "test mode argc is invalid!");
    // The first character alone selects the case. An empty argument yields the terminating zero
    // and so lands in the default.
    switch (argv[1][0]) {
    case '0':
        leaveTestMode(s);
        return ok(rsp, len);
    case '1':
        bt_npi_init();
        if (bt_npi_enter_eut_mode() != 0)
            return fail(rsp, len, "enter dut mode fail!");
        return ok(rsp, len);
    case '2':
        bt_npi_init();
        // The mode is set before npi_bt_enable so that it is in place while that call runs, and a
        // failure resets it to BT_TESTMODE_NONE. A query after a failed enable therefore does not
        // report the non-signalling mode.
        s->test_mode = BT_TESTMODE_NONSIG;
        if (npi_bt_enable() != 0) {
            s->test_mode = BT_TESTMODE_NONE;
            return fail(rsp, len, "enter nonSignal mode fail!");
        }
        // Only this case waits and calls setInvisible; cases 0 and 1 have already returned. The
        // sleep holds up the OK as well.
        osiThreadSleep(1500);
        setInvisible();
        return ok(rsp, len);
    default:
        return fail(rsp, len, "input param error!");
    }
}

int testAddress(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    if (isQuery(argv, argc)) {
        replyAddress(rsp, len, kPrefix, s->address);
        return 0;
    }
    // Count and content are checked separately, so that each gets its own reason and parseAddress
    // is not given a missing argument.
    if (argc != 2)
        return fail(rsp, len, "address argc is invalid!");
    if (!parseAddress(argv[1], s->address))
        return fail(rsp, len, "address is invalid!");
    return ok(rsp, len);
}

int txCh(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    // With a null list, setValue checks nothing but the range, here 0 to 79 inclusive.
    return setValue(argv, argc, rsp, len, "TXCH", &s->tx_channel, 79, nullptr, 0, "txch argc is invalid!",
                    "txch is invalid!");
}

int txPattern(char **argv, int argc, char *rsp, int *len)
{
    // The accepted pattern codes have gaps, so an upper limit alone cannot describe them. The 5
    // passed below is the length of this array and must change together with it. The receive side
    // has its own, different list.
    static const UINT32 kAllowed[] = {1, 2, 3, 4, 9};
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    return setValue(argv, argc, rsp, len, "TXPATTERN", &s->tx_pattern, 255, kAllowed, 5, "tx pattern argc is invalid!",
                    "tx pattern is invalid!");
}

int txPktType(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    return setValue(argv, argc, rsp, len, "TXPKTTYPE", &s->tx_pkttype, 31, nullptr, 0, "tx pkttype argc is invalid!",
                    "tx pkttype is invalid!");
}

int txPktLen(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    // This handler does its own query and parsing because setValue stores a UINT8, while the
    // length here may go up to 65535. A length of 300 passed through a byte would come back as 44.
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBTTEST:TXPKTLEN=%u", s->tx_pktlen);
        return 0;
    }
    if (argc != 2)
        return fail(rsp, len, "tx pktlen argc is invalid!");
    UINT32 v = 0;
    if (!parseUint(argv[1], 0xFFFF, &v))
        return fail(rsp, len, "tx pktlen is invalid!");
    s->tx_pktlen = UINT16(v);
    return ok(rsp, len);
}

int txPwr(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBTTEST:TXPWR=%u,%u", s->tx_pwr_type, s->tx_pwr_value);
        return 0;
    }
    UINT32 type = 0, value = 0;
    // The count is tested first, so argv[2] is parsed only when there are exactly two values. Both
    // must parse before either is stored, and a bad number gives the same reason as a bad count.
    if (argc != 3 || !parseUint(argv[1], 0xFF, &type) || !parseUint(argv[2], 0xFFFF, &value))
        return fail(rsp, len, "tx pwr argc is invalid!");
    s->tx_pwr_type = UINT8(type);
    s->tx_pwr_value = UINT16(value);
    if (s->last_result != BT_SUCCESS)
        return fail(rsp, len, "set tx pwr failed!");
    return ok(rsp, len);
}

int tx(char **argv, int argc, char *rsp, int *len)
{
    bt_npi_init();
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBTTEST:TX=%u", s->tx_status);
        return 0;
    }
    if (argc < 2 || argc > 4)
        return fail(rsp, len, "tx argc is invalid!");
    if (s->npi == nullptr)
        return fail(rsp, len, "tx is invalid!");
    // Stopping passes 0 as the first argument but still hands over the current settings, with the
    // packet count kept in param by the last start.
    if (argv[1][0] == '0') {
        s->tx_status = 0;
        s->last_result = s->npi->set_nonsing_tx_test_mode(0, 0, s->tx_pattern, s->tx_channel, s->tx_pkttype,
                                                          s->tx_pktlen, s->tx_pwr_type, s->tx_pwr_value,
                                                          s->param.pac.pac_cnt);
    } else if (argv[1][0] == '1') {
        // The mode defaults to 0, and a packet count is required only for mode 1. So "1", "1",
        // "100" starts with count 100, while "1", "0" starts with count 0. In mode 0 a fourth
        // argument is not parsed. Nothing is stored until these checks have passed.
        UINT32 mode = 0, count = 0;
        if (argc >= 3 && !parseUint(argv[2], 1, &mode))
            return fail(rsp, len, "tx argc is invalid!");
        if (mode == 1 && (argc != 4 || !parseUint(argv[3], 0xFFFF, &count)))
            return fail(rsp, len, "tx argc is invalid!");
        s->tx_mode = UINT8(mode);
        s->tx_status = 1;
        // The settings of this run are copied into param before the call. The UINT16 power value
        // is split low byte first: 0x1234 gives item[1] = 0x34 and item[2] = 0x12.
        s->param.pattern = s->tx_pattern;
        s->param.channel = s->tx_channel;
        s->param.item[0] = s->tx_pwr_type;
        s->param.item[1] = UINT8(s->tx_pwr_value);
        s->param.item[2] = UINT8(s->tx_pwr_value >> 8);
        // The cast is needed because brace initialisation does not accept an implicit narrowing
        // from UINT32. It loses nothing, since the parser has limited count to 0xFFFF.
        s->param.pac = {s->tx_pkttype, s->tx_pktlen, UINT16(count)};
        s->last_result = s->npi->set_nonsing_tx_test_mode(1, 0, s->tx_pattern, s->tx_channel, s->tx_pkttype,
                                                          s->tx_pktlen, s->tx_pwr_type, s->tx_pwr_value,
                                                          UINT16(count));
    }
    if (s->last_result != BT_SUCCESS)
        return fail(rsp, len, "set nonsing tx test mode failed!");
    return ok(rsp, len);
}

int rxCh(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    return setValue(argv, argc, rsp, len, "RXCH", &s->rx_channel, 79, nullptr, 0, "rxch argc is invalid!",
                    "rxch is invalid!");
}

int rxPattern(char **argv, int argc, char *rsp, int *len)
{
    // This list differs from the one in txPattern: 0 and 7 are accepted here, 4 is not. The count
    // of 6 given to setValue must follow its length.
    static const UINT32 kAllowed[] = {0, 1, 2, 3, 7, 9};
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    // The last argument replaces the default query prefix with one that ends in a space, so a
    // query answers "+VTBTTEST: RXPATTERN=1" where the other setValue queries have no space.
    return setValue(argv, argc, rsp, len, "RXPATTERN", &s->rx_pattern, 255, kAllowed, 6, "rx pattern argc is invalid!",
                    "rx pattern is invalid!", "+VTBTTEST: ");
}

int rxPktType(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    return setValue(argv, argc, rsp, len, "RXPKTTYPE", &s->rx_pkttype, 31, nullptr, 0, "rx pkttype argc is invalid!",
                    "rx pkttype is invalid!");
}

int rxGain(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    if (isQuery(argv, argc)) {
        if (s->rx_gain_mode == 0)
            reply(rsp, len, "+VTBTTEST: RXGAIN=%u", s->rx_gain_mode);
        else if (s->rx_gain_mode == 1)
            reply(rsp, len, "+VTBTTEST: RXGAIN=%u,%u", s->rx_gain_mode, s->rx_gain_value);
        else
            reply(rsp, len, "");
        return 0;
    }
    if (argc != 2 && argc != 3)
        return fail(rsp, len, "rx gain argc is invalid!");
    // Mode and value are both checked before the record is touched. A value, at most 32, is
    // demanded only when the mode is 1.
    UINT32 mode = 0, value = 0;
    if (!parseUint(argv[1], 0xFF, &mode))
        return fail(rsp, len, "rx gain argc is invalid!");
    if (mode == 1 && (argc != 3 || !parseUint(argv[2], 32, &value)))
        return fail(rsp, len, "rx gain value is invalid!");
    s->rx_gain_mode = UINT8(mode);
    // Other modes leave the old gain value in the record. After "1", "20" and then "0",
    // rx_gain_value is still 20, but rx looks at the mode and passes 0.
    if (mode == 1)
        s->rx_gain_value = UINT8(value);
    return ok(rsp, len);
}

int rx(char **argv, int argc, char *rsp, int *len)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    if (isQuery(argv, argc)) {
        reply(rsp, len, "+VTBTTEST:RX=%u", s->rx_status);
        return 0;
    }
    if (argc != 2)
        return fail(rsp, len, "rx argc is invalid!");
    // Unlike tx and rxData, this handler does not call bt_npi_init, so it works with npi as it
    // finds it and reports a null one as a failed command.
    if (s->npi == nullptr)
        return fail(rsp, len, "set nonsing rx test mode failed!");
    if (argv[1][0] == '1') {
        s->rx_status = 1;
        // The stored gain counts only in mode 1; for any other mode the receiver is started with
        // 0.
        const UINT8 gain = s->rx_gain_mode == 1 ? s->rx_gain_value : 0;
        s->param.pattern = s->rx_pattern;
        s->param.channel = s->rx_channel;
        s->param.item[0] = gain;
        s->param.pac.pac_type = s->rx_pkttype;
        s->last_result =
            s->npi->set_nonsing_rx_test_mode(1, 0, s->rx_pattern, s->rx_channel, s->rx_pkttype, gain, s->address);
    } else {
        if (argv[1][0] == '0')
            s->rx_status = 0;
        // The stop call takes zeros and a null address, so none of the receive settings in the
        // record are passed on or changed.
        s->last_result = s->npi->set_nonsing_rx_test_mode(0, 0, 0, 0, 0, 0, nullptr);
    }
    // Both branches have just assigned last_result, so this judges the call made by this command
    // and not an earlier one.
    if (s->last_result != BT_SUCCESS)
        return fail(rsp, len, "set nonsing rx test mode failed!");
    return ok(rsp, len);
}

int rxData(char **argv, int argc, char *rsp, int *len)
{
    /* The counters come to the record registered last: after LE commands
     * that is LE's, so this side registers its own again. */
    bt_npi_init();
    TestSet *s = brSet();
    if (s == nullptr)
        return fail(rsp, len, "input param error!");
    if (argc != 2)
        return fail(rsp, len, "rx data argc is invalid!");
    if (!isQuery(argv, argc))
        return fail(rsp, len, "rx data is invalid!");
    // The null test must come first, because the counter function is read out of s->npi. Only
    // after readCounters has succeeded are the counters in the record printed.
    if (s->npi == nullptr || !readCounters(s, s->npi->get_nonsing_rx_data))
        return fail(rsp, len, "get nonsing rx_data failed!");
    replyCounters(rsp, len, kPrefix, s->counters);
    return 0;
}

} // namespace

// The same row macro is expanded in the LE source. That works because both files define handlers
// with the same names in unnamed namespaces, which keeps them from clashing at link time. Renaming
// a handler here means looking at the macro and at the other file too.
extern "C" const bt_eut_cmd_t bt_npi_cmds[] = {
    NPI_TEST_COMMAND_ROWS,
};
