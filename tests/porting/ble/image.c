/* An application image that uses the porting layer's LE: it serves one GATT
 * service (a readable, writable, notifying characteristic with its client
 * configuration) and advertises it; a central connects, reads, writes and
 * subscribes, and the image answers the write with a notification of the
 * written bytes in upper case; the central pairs, and the image confirms the
 * pairing when asked; it reports what its callback saw up to the central's
 * disconnection, then switches Bluetooth off. */
#include <stdint.h>

/* The service and its characteristic; behind the firmware's own GAP and
 * GATT service (handles 1..15) the service is 16, the characteristic's
 * declaration 17, its value 18 and its client configuration 19. */
#define SERVICE_UUID 0xFFF0
#define CHARA_UUID 0xFFF1
#define VALUE_HANDLE 18
#define CCC_HANDLE 19
#define PERM_READ_WRITE 0x0003
/* Read, write, notify. */
#define CHARA_PROPS 0x1A
#define DATA_MAX 20

typedef struct {
    uint32_t id;
    uint32_t param1;
    uint32_t param3;
    uint16_t handle;
    uint16_t len;
    uint8_t data[DATA_MAX];
    uint8_t addr[6];
} Seen;

#include "bt_image.h"

IMPORT(Vessik_BTBLE_Start)
IMPORT(Vessik_BTBLE_Stop)
IMPORT(Vessik_BLE_GattServerInit)
IMPORT(Vessik_BLE_GattServerRelease)
IMPORT(Vessik_BLE_GattAddService)
IMPORT(Vessik_BLE_GattAddChara)
IMPORT(Vessik_BLE_GattAddCharaValue)
IMPORT(Vessik_BLE_GattAddCharaDesc)
IMPORT(Vessik_BLE_GattAddOrClearServiceComplete)
IMPORT(Vessik_BLE_AdvSetParam)
IMPORT(Vessik_BLE_AdvSetData)
IMPORT(Vessik_BLE_AdvStart)
IMPORT(Vessik_BLE_SendData)
IMPORT(Vessik_BLE_SmpUserConfirm)
IMPORT(Vessik_BLE_SmpGetPairedDevInfo)

/* The events whose param2 is a record the image owns. */
static int owned(uint32_t id)
{
    switch (id) {
    case VESSIK_BLE_EV_CONNECTED:
    case VESSIK_BLE_EV_DISCONNECTED:
    case VESSIK_BLE_EV_CONN_UPDATED:
    case VESSIK_BLE_EV_SCAN_REPORT:
    case VESSIK_BLE_EV_SERVER_WRITE:
    case VESSIK_BLE_EV_SERVER_READ:
    case VESSIK_BLE_EV_NOTIFICATION:
    case VESSIK_BLE_EV_INDICATION:
    case VESSIK_BLE_EV_SMP_USER_REQUEST:
        return 1;
    default:
        return 0;
    }
}

static void on_ble(Vessik_Event *ev, void *ctx)
{
    (void)ctx;
    Seen s;
    zero_bytes(&s, sizeof s);
    s.id = ev->id;
    s.param1 = ev->param1;
    s.param3 = ev->param3;
    void *payload = (void *)ev->param2;
    if (payload != 0 && ev->id == VESSIK_BLE_EV_SMP_USER_REQUEST)
        s.len = ((Vessik_BleSmpUserInfo *)payload)->pair_mode;
    if (payload != 0 && (ev->id == VESSIK_BLE_EV_CONNECTED || ev->id == VESSIK_BLE_EV_DISCONNECTED))
        copy_bytes(s.addr, payload, 6);
    if (payload != 0 && (ev->id == VESSIK_BLE_EV_SERVER_WRITE || ev->id == VESSIK_BLE_EV_SERVER_READ)) {
        Vessik_BleGattData *d = payload;
        s.handle = d->att_handle;
        s.len = d->len;
        copy_bytes(s.data, d->data, d->len < DATA_MAX ? d->len : DATA_MAX);
    }
    if (payload != 0 && (ev->id == VESSIK_BLE_EV_NOTIFICATION || ev->id == VESSIK_BLE_EV_INDICATION))
        CALL(free, void (*)(void *))(((Vessik_BleGeneralData *)payload)->data);
    if (payload != 0 && owned(ev->id))
        CALL(free, void (*)(void *))(payload);
    V(Vessik_MsgQ_Put)(queue, &s, sizeof s, 0);
}

static Vessik_BleGattUuid uuid16(uint16_t value)
{
    Vessik_BleGattUuid u;
    zero_bytes(&u, sizeof u);
    u.uuid_type = VESSIK_BLE_UUID_SHORT;
    u.uuid_s = value;
    return u;
}

static void main_thread(void *argv)
{
    (void)argv;
    queue = V(Vessik_MsgQ_Create)(32, sizeof(Seen));
    Vessik_BleInitStruct init_cb = {on_ble};
    const int init = REGISTER_WHEN_UP(V(Vessik_BLE_GattServerInit)(&init_cb));
    const int start = V(Vessik_BTBLE_Start)();
    const int started = wait_event(VESSIK_BT_EV_STARTED, 0);

    Vessik_BleGattUuid service = uuid16(SERVICE_UUID), chara = uuid16(CHARA_UUID), ccc = uuid16(0x2902);
    uint8_t value[5] = {'h', 'e', 'l', 'l', 'o'}, ccc_value[2] = {0, 0};
    int described = V(Vessik_BLE_GattAddService)(1, &service, 1);
    described |= V(Vessik_BLE_GattAddChara)(1, 1, CHARA_PROPS, &chara);
    described |= V(Vessik_BLE_GattAddCharaValue)(1, 1, PERM_READ_WRITE, &chara, sizeof value, value);
    described |= V(Vessik_BLE_GattAddCharaDesc)(1, 1, PERM_READ_WRITE, &ccc, sizeof ccc_value, ccc_value);
    const int commit = V(Vessik_BLE_GattAddOrClearServiceComplete)(1, VESSIK_BLE_SYS_SERVICE_KEEP);

    Vessik_BleAdvParam adv;
    zero_bytes(&adv, sizeof adv);
    adv.max_adv = adv.min_adv = 32;
    adv.adv_type = VESSIK_BLE_ADV_INV;
    adv.own_addr_type = VESSIK_BLE_ADDR_RANDOM;
    adv.channel_map = 7;
    const int adv_param = V(Vessik_BLE_AdvSetParam)(&adv);
    static const uint8_t ad[] = {0x02, 0x01, 0x06, 0x0B, 0x09, 'v', 'e', 's', 's', 'i', 'k', '-', 'b', 'l', 'e'};
    Vessik_BleAdvSetData data;
    zero_bytes(&data, sizeof data);
    data.date_len = sizeof ad;
    copy_bytes(data.data, ad, sizeof ad);
    const int adv_data = V(Vessik_BLE_AdvSetData)(&data);
    const int adv_start = V(Vessik_BLE_AdvStart)();
    REPORT("ble init=%d start=%d started=%d described=%d commit=%d adv=%d,%d,%d", init, start, started, described,
           commit, adv_param, adv_data, adv_start);
    REPORT("ble ready");

    /* The central's doings, as the callback saw them, up to its
     * disconnection; a write of the client configuration's notify bit is
     * answered with the last written value in upper case. */
    char connected[18] = "none", disconnected[18] = "none";
    char read_data[2 * DATA_MAX + 2] = "-", written[2 * DATA_MAX + 2] = "-", ccc_written[2 * DATA_MAX + 2] = "-";
    int read_handle = 0, write_handle = 0, ccc_handle = 0, notify = -2, other_writes = 0;
    int pair_mode = -1, confirm = -2, paired = -1;
    uint32_t mtu = 0;
    uint8_t last[DATA_MAX];
    uint16_t last_len = 0;
    Seen s;
    int down = 0;
    while (!down && V(Vessik_MsgQ_Get)(queue, &s, sizeof s, 60000) == 0) {
        switch (s.id) {
        case VESSIK_BLE_EV_CONNECTED: hex_addr(connected, s.addr); break;
        case VESSIK_BLE_EV_DISCONNECTED:
            hex_addr(disconnected, s.addr);
            down = 1;
            break;
        case VESSIK_BLE_EV_MTU: mtu = s.param3; break;
        case VESSIK_BLE_EV_SMP_USER_REQUEST: {
            /* Just Works asks only for a yes. */
            Vessik_BleSmpUserConfirm yes = {VESSIK_BLE_SMP_CONFIRM_WITHOUT_PIN, 0};
            pair_mode = s.len;
            confirm = V(Vessik_BLE_SmpUserConfirm)(yes, 0);
            break;
        }
        case VESSIK_BLE_EV_PAIR_COMPLETE: paired = (int)s.param1; break;
        case VESSIK_BLE_EV_SERVER_READ:
            read_handle = s.handle;
            hex_bytes(read_data, s.data, s.len, DATA_MAX);
            break;
        case VESSIK_BLE_EV_SERVER_WRITE:
            if (s.handle == VALUE_HANDLE) {
                write_handle = s.handle;
                hex_bytes(written, s.data, s.len, DATA_MAX);
                last_len = s.len < DATA_MAX ? s.len : DATA_MAX;
                for (uint16_t i = 0; i < last_len; i++)
                    last[i] = s.data[i] >= 'a' && s.data[i] <= 'z' ? s.data[i] - 'a' + 'A' : s.data[i];
            } else if (s.handle == CCC_HANDLE) {
                ccc_handle = s.handle;
                hex_bytes(ccc_written, s.data, s.len, DATA_MAX);
                if (s.len >= 1 && (s.data[0] & 1))
                    notify = V(Vessik_BLE_SendData)(0, VALUE_HANDLE, VESSIK_BLE_NOTIFICATION, last_len, last);
            } else {
                other_writes++;
            }
            break;
        default: break;
        }
    }
    REPORT("ble connected=%s mtu=%u read_handle=%d read_data=%s write_handle=%d written=%s", connected,
           (unsigned)mtu, read_handle, read_data, write_handle, written);
    REPORT("ble ccc_handle=%d ccc=%s notify=%d other_writes=%d disconnected=%s", ccc_handle, ccc_written, notify,
           other_writes, disconnected);
    /* The bond the pairing left, as the firmware lists it. */
    Vessik_BleSmpDevInfo bonds[2];
    zero_bytes(bonds, sizeof bonds);
    uint8_t bonded = 0;
    const int listed = V(Vessik_BLE_SmpGetPairedDevInfo)(2, &bonded, bonds);
    char bond_addr[18] = "none";
    if (listed == 0 && bonded > 0)
        hex_addr(bond_addr, bonds[0].addr);
    REPORT("ble pair_mode=%d confirm=%d paired=%d bonds=%d,%u,%s", pair_mode, confirm, paired, listed,
           (unsigned)bonded, bond_addr);

    const int stop = V(Vessik_BTBLE_Stop)();
    const int stopped = wait_event(VESSIK_BT_EV_STOPPED, 0);
    const int release = V(Vessik_BLE_GattServerRelease)();
    REPORT("ble stop=%d stopped=%d release=%d", stop, stopped, release);
    REPORT("ble done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_ble", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
