/* The RF-test sub-commands' shared state and helpers, and the entry and
 * exit of test mode through the platform's callbacks. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bt_osi.h"
#include "bt_stack.h"
#include "npi_test_internal.h"
#include "osi_api.h"

namespace bt::npi {

namespace {

// Keeps one heap-held set of test values for classic Bluetooth and one for LE, and takes each in
// and out of RF-test mode. Entry sets the mode, starts Bluetooth through the platform's callback,
// waits, and then switches on the interface's DUT test; leaving clears the mode before it stops
// Bluetooth. Receive counters arrive by callback, which stores them in the set and raises a flag
// that readCounters polls. bt_npi_init or ble_npi_init must run before entry, as they supply the
// interface pointer that entry needs.
TestSet *gBr = nullptr;
TestSet *gLe = nullptr;

// The slot is passed by reference so that the new set stays in gBr or gLe; after a failed
// allocation it is still null and the next call tries again.
TestSet *take(TestSet *&slot)
{
    if (slot == nullptr) {
        slot = static_cast<TestSet *>(calloc(1, sizeof(TestSet)));
        if (slot != nullptr)
            setDefaults(slot);
    }
    return slot;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

TestSet *brSet() { return take(gBr); }
TestSet *leSet() { return take(gLe); }

// The mode and the interface pointer are saved across the memset, so a reset neither ends test
// mode nor calls for another init.
void setDefaults(TestSet *s)
{
    const btnpi_interface_t *npi = s->npi;
    const UINT8 mode = s->test_mode;
    memset(s, 0, sizeof *s);
    s->test_mode = mode;
    s->npi = npi;
    s->tx_pattern = 1;
    s->tx_pkttype = 1;
    s->rx_pkttype = 1;
}

bool isQuery(char **argv, int argc) { return argc == 2 && argv[1] != nullptr && argv[1][0] == '?'; }

bool parseUint(const char *text, UINT32 max, UINT32 *out)
{
    if (text == nullptr || *text == 0)
        return false;
    UINT32 v = 0;
    for (const char *p = text; *p != 0; p++) {
        if (*p < '0' || *p > '9')
            return false;
        // Checking after each digit stops at the first excess: with max 78, "790" fails at 79.
        // Leading zeros are accepted, so "007" gives 7.
        v = v * 10 + UINT32(*p - '0');
        if (v > max)
            return false;
    }
    *out = v;
    return true;
}

bool parseAddress(const char *text, UINT8 addr[6])
{
    const size_t len = text != nullptr ? strlen(text) : 0;
    if (len < 2 || text[0] != '"' || text[len - 1] != '"')
        return false;
    // Digits collect in a local copy, so addr is untouched on failure; bytes for which no digits
    // came stay zero.
    UINT8 bytes[6] = {};
    unsigned digits = 0;
    for (size_t i = 1; i + 1 < len && digits < 12; i++) {
        if (text[i] == ':')
            continue;
        const int d = hexDigit(text[i]);
        if (d < 0)
            return false;
        // An even digit fills the high half of its byte and an odd one the low half: 'A' then '5'
        // gives 0xA0, then 0xA5.
        bytes[digits / 2] = UINT8(bytes[digits / 2] | (digits % 2 == 0 ? d << 4 : d));
        digits++;
    }
    memcpy(addr, bytes, 6);
    return true;
}

int reply(char *rsp, int *rsp_len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(rsp, BT_NPI_RSP_SIZE, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    // vsnprintf returns the length the full text would have had, so a cut reply is reported as the
    // length really stored, without the terminator.
    if (n >= BT_NPI_RSP_SIZE)
        n = BT_NPI_RSP_SIZE - 1;
    if (rsp_len != nullptr)
        *rsp_len = n;
    return n;
}

int formatAddress(char *out, unsigned size, const UINT8 a[6])
{
    return snprintf(out, size, "%x:%x:%x:%x:%x:%x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

void storeCounters(TestSet *s, const char *tag, UINT8 status, UINT32 total_pkts, UINT32 error_pkts,
                   UINT32 total_bits, UINT32 error_bits, UINT8 rssi)
{
    // The callbacks pass gBr or gLe as it stands, so counters that arrive before the set exists
    // are dropped.
    if (s == nullptr)
        return;
    Counters &c = s->counters;
    c.status = status;
    c.total_pkts = total_pkts;
    c.error_pkts = error_pkts;
    c.total_bits = total_bits;
    c.error_bits = error_bits;
    c.rssi_negative = (rssi & 0x80) != 0;
    // Two's complement split into sign and size: 0xC4 has bit 7 set and 0x44 is 68, so 128 - 68
    // gives 60, shown as -60 dBm.
    c.rssi_magnitude = UINT8(c.rssi_negative ? 128 - (rssi & 0x7F) : rssi & 0x7F);
    if (c.rssi_negative)
        BT_LOG("[%s] RSSI:-%ddBm", tag, c.rssi_magnitude);
    else
        BT_LOG("[%s] RSSI:%ddBm", tag, c.rssi_magnitude);
    // Raised after the counters are filled in, because readCounters stops waiting as soon as it
    // sees the flag.
    s->counters_arrived = true;
}

bool readCounters(TestSet *s, int (*read)(void))
{
    // Cleared before the request goes out; clearing it afterwards could wipe out an answer that
    // came at once.
    s->counters_arrived = false;
    s->last_result = read();
    if (s->last_result != BT_SUCCESS)
        return false;
    for (int i = 0; i < 12 && !s->counters_arrived; i++)
        osiThreadSleep(50);
    if (!s->counters_arrived || s->counters.status != 0)
        memset(&s->counters, 0, sizeof s->counters);
    return true;
}

void setInvisible()
{
    const bt_stack_interface_t *stack = bt_stack_get_interface();
    if (stack != nullptr && stack->set_visible != nullptr)
        stack->set_visible(0);
}

void leaveTestMode(TestSet *s)
{
    // The mode is cleared first because npi_bt_disable returns early while is_test_mode holds.
    if (s->test_mode != BT_TESTMODE_NONE) {
        s->test_mode = BT_TESTMODE_NONE;
        npi_bt_disable();
        osiThreadSleep(300);
    }
    setDefaults(s);
}

void replyAddress(char *rsp, int *rsp_len, const char *prefix, const UINT8 addr[6])
{
    char text[24];
    formatAddress(text, sizeof text, addr);
    reply(rsp, rsp_len, "%sTESTADDRESS=%s", prefix, text);
}

void replyCounters(char *rsp, int *rsp_len, const char *prefix, const Counters &c)
{
    // Errors come before totals, bits before packets, and the sign is put back in front of the
    // RSSI magnitude.
    reply(rsp, rsp_len, "%sRXDATA=%u,%u,%u,%u,%s%u", prefix, c.error_bits, c.total_bits, c.error_pkts, c.total_pkts,
          c.rssi_negative ? "-" : "", c.rssi_magnitude);
}

} // namespace bt::npi

using namespace bt::npi;

namespace {

/* Each side hears only its own counter read-out. */
const btnpi_callbacks_t bt_npi_callbacks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, bt_get_nonsing_rx_data_callback, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
// The entries are positional: the classic read-out is the sixth member and the LE one the seventh.
const btnpi_callbacks_t ble_npi_callbacks = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ble_get_nonsing_rx_data_callback, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

/* Starts Bluetooth with the RF-test load when in the test mode `mode`. */
int enableFor(UINT8 mode)
{
    if (mode == BT_TESTMODE_NONE) {
        BT_LOG("BT has been enable.");
        return 1;
    }
    const at_platform_cb_t *platform = at_get_platform_callback();
    if (platform == nullptr || platform->app_bt_start_cp_unsleep == nullptr) {
        BT_LOG("platform callback hasn't registed");
        return 1;
    }
    platform->app_bt_start_cp_unsleep();
    return 0;
}

int dutEnable(TestSet *s)
{
    if (s == nullptr || s->npi == nullptr || s->npi->dut_test_enable == nullptr)
        return 1;
    s->last_result = s->npi->dut_test_enable();
    return s->last_result != BT_SUCCESS ? 1 : 0;
}

int enterEutMode(TestSet *s, int (*enable)(void), unsigned settleMs, int (*dut)(void))
{
    if (s == nullptr)
        return 1;
    // Set before enable() is called, since enableFor refuses to start anything in mode
    // BT_TESTMODE_NONE; a failed start puts it back.
    s->test_mode = BT_TESTMODE_SIG;
    if (enable() != 0) {
        s->test_mode = BT_TESTMODE_NONE;
        return 1;
    }
    osiThreadSleep(settleMs);
    setInvisible();
    if (dut() != 0) {
        BT_LOG("Enable dut mode fail");
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

// The pointer is tested first so that merely asking for the mode does not allocate a set.
int is_test_mode(void) { return gBr != nullptr && brSet()->test_mode != BT_TESTMODE_NONE; }
int le_is_test_mode(void) { return gLe != nullptr && leSet()->test_mode != BT_TESTMODE_NONE; }

int npi_bt_enable(void) { return enableFor(brSet() != nullptr ? brSet()->test_mode : 0); }
int npi_ble_enable(void) { return enableFor(leSet() != nullptr ? leSet()->test_mode : 0); }

void npi_bt_disable(void)
{
    if (is_test_mode()) {
        BT_LOG("BT has been disable.");
        return;
    }
    const at_platform_cb_t *platform = at_get_platform_callback();
    if (platform != nullptr && platform->app_bt_stop_cp_en_sleep != nullptr)
        platform->app_bt_stop_cp_en_sleep();
}

int bt_dut_test_enable(void) { return dutEnable(brSet()); }
int ble_dut_test_enable(void) { return dutEnable(leSet()); }

int bt_npi_enter_eut_mode(void) { return enterEutMode(brSet(), npi_bt_enable, 1500, bt_dut_test_enable); }
int ble_npi_enter_eut_mode(void) { return enterEutMode(leSet(), npi_ble_enable, 3000, ble_dut_test_enable); }

void bt_npi_init(void)
{
    TestSet *s = brSet();
    if (s == nullptr)
        return;
    // Kept in the set because dutEnable calls through it and fails while it is null.
    s->npi = get_btnpi_interface();
    s->npi->init(&bt_npi_callbacks);
}

void ble_npi_init(void)
{
    TestSet *s = leSet();
    if (s == nullptr)
        return;
    s->npi = get_btnpi_interface();
    s->npi->init(&ble_npi_callbacks);
}

void bt_get_nonsing_rx_data_callback(UINT8 status, UINT32 total_pkts, UINT32 error_pkts, UINT32 total_bits,
                                     UINT32 error_bits, UINT8 rssi)
{
    storeCounters(gBr, "BT_rx", status, total_pkts, error_pkts, total_bits, error_bits, rssi);
}

void ble_get_nonsing_rx_data_callback(UINT8 status, UINT32 total_pkts, UINT32 error_pkts, UINT32 total_bits,
                                      UINT32 error_bits, UINT8 rssi)
{
    storeCounters(gLe, "BLE_rx", status, total_pkts, error_pkts, total_bits, error_bits, rssi);
}

const bt_eut_cmd_t *bt_npi_find_cmd(const bt_eut_cmd_t *table, const char *name)
{
    if (table == nullptr || name == nullptr)
        return nullptr;
    // The table ends at the row with a null name, so each table needs that last row; names must
    // match exactly, including case.
    for (const bt_eut_cmd_t *row = table; row->name != nullptr; row++)
        if (strcmp(row->name, name) == 0)
            return row;
    return nullptr;
}

} // extern "C"
