/* The GATT notification workload (see run_gatt_bench.sh), on the virtual
 * clock with a HAL that counts what the stack sends:
 *   run N    a peer connects to the module's server, raises the ATT_MTU to
 *            247 and subscribes; the server sends N notifications of 244
 *            bytes, the controller handing back one ACL credit per packet
 *            sent; prints "ok" when every notification went out whole
 *   rate N   the same, and the notifications per second of host time that
 *            the stack sustained
 * Not a test. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "../test/ble_test_support.h"

namespace {

using namespace bletest;

constexpr UINT16 kHandle = 0x40;
constexpr UINT16 kValue = 244; /* ATT_MTU 247 less opcode and handle */
int gPackets, gWhole;

int countSend(UINT8 type, const UINT8 *data, UINT16 length)
{
    if (type == HCI_PKT_ACL) {
        gPackets++;
        gWhole += length == 4 + 4 + 3 + kValue && data[8] == 0x1B;
    }
    return 0;
}

/* A battery-level-like service: a notifiable value and its CCC. */
struct Db {
    UINT8 svc[2] = {0x0F, 0x18};
    UINT8 decl[5] = {0x12, 0, 0, 0x19, 0x2A};
    UINT8 value[kValue] = {};
    UINT8 ccc[2] = {0, 0};
    ble_gatt_element_t e[4];
    Db()
    {
        const UINT16 r = BLE_PERM_READ, rw = BLE_PERM_READ | BLE_PERM_WRITE;
        e[0] = {2, r, 0x2800, 0x09 | (2u << 22), svc, nullptr, nullptr};
        e[1] = {5, r, 0x2803, 0x03, decl, nullptr, nullptr};
        e[2] = {kValue, r, 0x2A19, 0x17, value, nullptr, nullptr};
        e[3] = {2, rw, 0x2902, 0x17, ccc, nullptr, nullptr};
    }
};

/* One ACL packet completed on the link, as the controller reports it. */
void completed()
{
    hci_data_t *e = bttest::event({0x13, 5, 1, UINT8(kHandle), UINT8(kHandle >> 8), 1, 0});
    hci_event_flow_handle(e);
    host_buf_hci_buf_free(e);
}

double run(int n)
{
    up();
    static Db db;
    ble_stack_add_service(db.e, 4);
    connect(kHandle, 1, {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6});
    acl(kHandle, L2CAP_ATT_CID, {0x02, 0xF7, 0x00});             /* Exchange MTU 247 */
    acl(kHandle, L2CAP_ATT_CID, {0x12, 0x04, 0x00, 0x01, 0x00}); /* notifications on */
    pdus(L2CAP_ATT_CID);
    static const bt_stack_hal_interface_t hal = {nullptr, countSend, nullptr, nullptr, nullptr, nullptr, nullptr};
    bt_stack_hal_init(&hal);
    bt_stack_log_init(nullptr);
    for (UINT16 i = 0; i < kValue; i++)
        db.value[i] = UINT8(i * 5 + 3);
    ble_conn_t *c = conn(kHandle);
    ble_gatt_rw_t p = {0, 3, kValue, db.value};
    int accepted = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        accepted += ble_stack_send_notification(c, &p) == 0;
        completed();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%s accepted %d sent %d whole %d (ATT_MTU %u)\n", accepted == n && gWhole == n ? "ok" : "FAIL", accepted,
           gPackets, gWhole, unsigned(c->gatt.mtu));
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "run") != 0 && strcmp(argv[1], "rate") != 0)) {
        fprintf(stderr, "usage: %s run|rate N\n", argv[0]);
        return 2;
    }
    const int n = atoi(argv[2]);
    double seconds = 0;
    auto r = sim::runFirmware([n, &seconds] { seconds = run(n); });
    if (strcmp(argv[1], "rate") == 0 && seconds > 0)
        printf("bt gatt %10.0f notifications per second of host time (%u-byte values)\n", n / seconds,
               unsigned(kValue));
    return r.finished ? 0 : 1;
}
