/* What the BR/EDR and LE RF-test sub-commands share: their test values
 * (taken from the heap on first use), argument parsing and replies. */
#ifndef NPI_TEST_INTERNAL_H
#define NPI_TEST_INTERNAL_H

#include "bt_npi.h"
#include "bt_npi_test.h"

namespace bt::npi {

struct BT_NONSIG_PACKET {
    UINT16 pac_type;
    UINT16 pac_len;
    UINT16 pac_cnt;
};

/* What is handed to the interface. */
struct BT_NONSIG_PARAM {
    UINT8 pattern;
    UINT8 channel;
    UINT8 item[4]; /* power type and value, or the receive gain */
    BT_NONSIG_PACKET pac;
    UINT8 le_phy;
    UINT8 le_rx_mod_index;
};

/* The receive counters of the last read-out. */
struct Counters {
    UINT8 status;
    UINT32 total_pkts, error_pkts, total_bits, error_bits;
    UINT8 rssi_magnitude;
    bool rssi_negative;
};

/* One set of test values (BR/EDR or LE). */
struct TestSet {
    UINT8 test_mode;
    UINT8 address[6];
    UINT8 tx_channel, tx_pattern, tx_pkttype;
    UINT16 tx_pktlen;
    UINT8 tx_pwr_type;
    UINT16 tx_pwr_value;
    UINT8 tx_status, tx_mode;
    UINT16 tx_pkt_cnt;
    UINT8 rx_channel, rx_pattern, rx_pkttype, rx_gain_mode, rx_gain_value, rx_status;
    BT_NONSIG_PARAM param;
    int last_result;
    Counters counters;
    volatile bool counters_arrived; /* set on the Bluetooth Task, polled here */
    const btnpi_interface_t *npi;
};

/* The set, allocated and put to its defaults on first use; NULL when the
 * heap has no room. */
TestSet *brSet();
TestSet *leSet();
void setDefaults(TestSet *s);

/* A query: argument 1 starts with '?'. */
bool isQuery(char **argv, int argc);
/* A decimal number of at most `max`; false for anything else. */
bool parseUint(const char *text, UINT32 max, UINT32 *out);
/* A quoted address "11:22:33:AA:BB:CC" (up to 12 hexadecimal digits
 * inside the quotes, ':' skipped); false without the quotes or for any
 * other character. */
bool parseAddress(const char *text, UINT8 addr[6]);
int reply(char *rsp, int *rsp_len, const char *fmt, ...);
int formatAddress(char *out, unsigned size, const UINT8 addr[6]);
/* Stores the counters; the RSSI byte is signed (bit 7). */
void storeCounters(TestSet *s, const char *tag, UINT8 status, UINT32 total_pkts, UINT32 error_pkts,
                   UINT32 total_bits, UINT32 error_bits, UINT8 rssi);
/* Asks for the counters through `read` and waits for them (12 polls of
 * 50 ms); a late or failed answer reads as zeros. False when the read
 * could not be sent. */
bool readCounters(TestSet *s, int (*read)(void));
/* Switches page and inquiry scan off through the classic stack. */
void setInvisible();
/* Leaves test mode: both test modes started Bluetooth, so both stop it;
 * the values go back to their defaults. */
void leaveTestMode(TestSet *s);
/* The query replies the two command sets word alike but for their prefix
 * ("+VTBTTEST:" or "+VTBLETEST:"). */
void replyAddress(char *rsp, int *rsp_len, const char *prefix, const UINT8 addr[6]);
void replyCounters(char *rsp, int *rsp_len, const char *prefix, const Counters &c);

} // namespace bt::npi

/* The rows of a sub-command table, in the order both tables list them: the
 * handlers are the ones of these names where the table is defined. */
#define NPI_TEST_COMMAND_ROWS                                                                                          \
    {0, "TESTMODE", testMode, nullptr},                                                                                \
    {0, "TESTADDRESS", testAddress, nullptr},                                                                          \
    {0, "TXCH", txCh, nullptr},                                                                                        \
    {0, "TXPATTERN", txPattern, nullptr},                                                                              \
    {0, "TXPKTTYPE", txPktType, nullptr},                                                                              \
    {0, "TXPKTLEN", txPktLen, nullptr},                                                                                \
    {0, "TXPWR", txPwr, nullptr},                                                                                      \
    {0, "TX", tx, nullptr},                                                                                            \
    {0, "RXCH", rxCh, nullptr},                                                                                        \
    {0, "RXPATTERN", rxPattern, nullptr},                                                                              \
    {0, "RXPKTTYPE", rxPktType, nullptr},                                                                              \
    {0, "RXGAIN", rxGain, nullptr},                                                                                    \
    {0, "RX", rx, nullptr},                                                                                            \
    {0, "RXDATA", rxData, nullptr},                                                                                    \
    {0, nullptr, nullptr, nullptr}

#endif
