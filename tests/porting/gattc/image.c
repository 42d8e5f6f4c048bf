/* An application image that uses the porting layer's LE as a GATT client:
 * it scans until the test's peer advertises, connects to it, exchanges the
 * MTU, discovers the peer's services and the characteristics of the one it
 * finds, reads the characteristic's value, writes to it, subscribes through
 * its client configuration and takes the notification the peer sends, then
 * disconnects and switches Bluetooth off; it reports what its callback saw
 * at every step. */
#include <stdint.h>

#define PEER_NAME "vessik-peer"
/* Only the first 24 bytes of a payload are kept for the report. The hex buffers in main_thread are
   sized from this, so 2 * 24 + 2 gives 50 bytes. */
#define DATA_MAX 24
/* Client events; the descriptor write's answer comes under its own id. */
#define EV_CLIENT_START 26
#define EV_CHARA 28
#define EV_WRITE_RSP 30
#define EV_READ_RSP 32
#define EV_DESC_WRITE_RSP 35

/* One event flattened into a fixed-size queue item. It holds no pointers, so the main thread can
   read it after on_ble has freed the event's payload. Fields that an event does not fill stay 0. */
typedef struct {
    uint32_t id;
    uint32_t param2; /* the ATT error's code */
    uint32_t param3;
    uint16_t start, end, uuid;
    uint16_t len;
    uint8_t data[DATA_MAX];
    uint8_t addr[6];
    uint8_t addr_type;
    uint8_t named; /* a scan report of the peer's name */
} Seen;

#include "bt_image.h"

IMPORT(Vessik_BTBLE_Start)
IMPORT(Vessik_BTBLE_Stop)
IMPORT(Vessik_BLE_GattClientInit)
IMPORT(Vessik_BLE_GattClientRelease)
IMPORT(Vessik_BLE_ScanSetParam)
IMPORT(Vessik_BLE_ScanStart)
IMPORT(Vessik_BLE_ScanStop)
IMPORT(Vessik_BLE_ConnectAddr)
IMPORT(Vessik_BLE_Disconnect)
IMPORT(Vessik_BLE_ExchangeMtu)
IMPORT(Vessik_BLE_GattDiscoverAllService)
IMPORT(Vessik_BLE_GattDiscoverAllChara)
IMPORT(Vessik_BLE_GattReadCharaByHandle)
IMPORT(Vessik_BLE_GattWriteChara)
IMPORT(Vessik_BLE_GattWriteCharaDesc)

static int same_bytes(const uint8_t *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != (uint8_t)b[i])
            return 0;
    return 1;
}

/* The length is stored as received, even above DATA_MAX, while the copy stops there: for 30 bytes,
   len is 30 and data holds the first 24. Whoever reads data must apply the DATA_MAX limit again. */
static void keep_data(Seen *s, const uint8_t *data, uint16_t len)
{
    s->len = len;
    copy_bytes(s->data, data, len < DATA_MAX ? len : DATA_MAX);
}

/* Copies what the test needs out of each event, frees the payload and queues the result for
   main_thread. The copy has to come before the free, and a new event with an allocated payload
   needs its own case here. */
static void on_ble(Vessik_Event *ev, void *ctx)
{
    (void)ctx;
    Seen s;
    zero_bytes(&s, sizeof s);
    s.id = ev->id;
    /* Kept for every event, whatever its case does. The MTU report in main_thread is taken from
       here. */
    s.param3 = ev->param3;
    /* param2 is a pointer for some events and a plain number for others, so the cast value may be
       used only in the cases that carry a payload. */
    void *payload = (void *)ev->param2;
    switch (ev->id) {
    case VESSIK_BLE_EV_CONNECTED:
    case VESSIK_BLE_EV_DISCONNECTED:
        /* An event without a payload is still queued, with a zero address, so a wait for its id
           can be met. */
        if (payload != 0) {
            copy_bytes(s.addr, payload, 6);
            CALL(free, void (*)(void *))(payload);
        }
        break;
    case VESSIK_BLE_EV_SCAN_REPORT:
        if (payload != 0) {
            Vessik_BleScanReportInfo *r = payload;
            /* The length, 11 without the terminating zero, is compared first, so same_bytes reads
               no further than the reported name. */
            s.named = r->name_length == sizeof PEER_NAME - 1 && same_bytes(r->name, PEER_NAME, sizeof PEER_NAME - 1);
            s.addr_type = r->addr_type;
            copy_bytes(s.addr, r->addr, 6);
            CALL(free, void (*)(void *))(payload);
        }
        break;
    case VESSIK_BLE_EV_SERVICE:
        if (payload != 0) {
            Vessik_BleHandleUUIDInfo *r = payload;
            s.start = r->start_handle;
            s.end = r->end_handle;
            s.uuid = r->uuid_s;
            CALL(free, void (*)(void *))(payload);
        }
        break;
    case VESSIK_BLE_EV_NOTIFICATION:
    case VESSIK_BLE_EV_INDICATION:
    case EV_CHARA:
    /* The bare ids share the payload layout of the named events around them and need the same two
       frees. */
    case 29:
    case EV_READ_RSP:
    case 33:
    case 34:
    case 36:
        if (payload != 0) {
            Vessik_BleGeneralData *r = payload;
            keep_data(&s, r->data, r->length);
            /* The data is a separate allocation reached through the payload, so it goes first;
               after the payload is freed its pointer can no longer be read. */
            CALL(free, void (*)(void *))(r->data);
            CALL(free, void (*)(void *))(payload);
        }
        break;
    case VESSIK_BLE_EV_CONN_UPDATED:
    case VESSIK_BLE_EV_SMP_USER_REQUEST:
        if (payload != 0)
            CALL(free, void (*)(void *))(payload);
        break;
    /* Here param2 is the error code itself and must not be freed. */
    case VESSIK_BLE_EV_ATT_ERROR: s.param2 = ev->param2; break;
    default: break;
    }
    V(Vessik_MsgQ_Put)(queue, &s, sizeof s, 0);
}

static void main_thread(void *argv)
{
    (void)argv;
    /* Created before on_ble is registered, since the callback puts into it. The item size has to
       match the Seen that on_ble passes. */
    queue = V(Vessik_MsgQ_Create)(64, sizeof(Seen));
    Vessik_BleInitStruct init_cb = {on_ble};
    const int init = REGISTER_WHEN_UP(V(Vessik_BLE_GattClientInit)(&init_cb));
    const int start = V(Vessik_BTBLE_Start)();
    const int started = wait_event(VESSIK_BT_EV_STARTED, 0);
    REPORT("gattc init=%d start=%d started=%d", init, start, started);

    /* Scans until the peer's name is reported. */
    Vessik_BleScanParam scan = {VESSIK_BLE_SCAN_ACTIVE, 16, 16, 0, VESSIK_BLE_ADDR_PUBLIC};
    const int scan_param = V(Vessik_BLE_ScanSetParam)(&scan);
    const int scan_start = V(Vessik_BLE_ScanStart)();
    Seen report;
    zero_bytes(&report, sizeof report);
    /* Reports from other devices overwrite one another until one has named set. A wait that fails
       ends the loop with named still 0, which the check below turns into an early end. */
    while (!report.named && wait_event(VESSIK_BLE_EV_SCAN_REPORT, &report)) {
    }
    const int scan_stop = V(Vessik_BLE_ScanStop)();
    char found[18] = "none";
    if (report.named)
        hex_addr(found, report.addr);
    REPORT("gattc scan=%d,%d,%d found=%s", scan_param, scan_start, scan_stop, found);
    if (!report.named) {
        REPORT("gattc done");
        return;
    }

    Vessik_BtBleAddr peer;
    copy_bytes(peer.addr, report.addr, 6);
    /* The address type comes from the same report as the address, because the two together
       identify a BLE device. */
    const int connect = V(Vessik_BLE_ConnectAddr)(report.addr_type, &peer);
    Seen up;
    zero_bytes(&up, sizeof up);
    const int connected = wait_event(VESSIK_BLE_EV_CONNECTED, &up);
    char link[18];
    hex_addr(link, up.addr);
    /* Procedures start once the client's start event has come. */
    const int client_start = wait_event(EV_CLIENT_START, 0);
    const int mtu_req = V(Vessik_BLE_ExchangeMtu)(0, 100);
    Seen mtu;
    zero_bytes(&mtu, sizeof mtu);
    wait_event(VESSIK_BLE_EV_MTU, &mtu);
    REPORT("gattc connect=%d connected=%d,%s client_start=%d mtu=%d,%u", connect, connected, link, client_start,
           mtu_req, (unsigned)mtu.param3);

    /* Every service, then the end of the peer's handles (its error). */
    const int discover = V(Vessik_BLE_GattDiscoverAllService)(0);
    Seen service, end_error;
    zero_bytes(&service, sizeof service);
    zero_bytes(&end_error, sizeof end_error);
    wait_event(VESSIK_BLE_EV_SERVICE, &service);
    wait_event(VESSIK_BLE_EV_ATT_ERROR, &end_error);
    /* Limits the characteristic search to the handles of the service just found. */
    Vessik_BleHandle range = {service.start, service.end};
    const int discover_chara = V(Vessik_BLE_GattDiscoverAllChara)(0, &range);
    Seen chara, chara_end;
    zero_bytes(&chara, sizeof chara);
    zero_bytes(&chara_end, sizeof chara_end);
    wait_event(EV_CHARA, &chara);
    wait_event(VESSIK_BLE_EV_ATT_ERROR, &chara_end);
    char chara_hex[2 * DATA_MAX + 2];
    hex_bytes(chara_hex, chara.data, chara.len, DATA_MAX);
    REPORT("gattc discover=%d service=%u-%u,%04x end=%02x chara=%d,%s chara_end=%02x", discover,
           (unsigned)service.start, (unsigned)service.end, (unsigned)service.uuid, (unsigned)end_error.param2,
           discover_chara, chara_hex, (unsigned)chara_end.param2);

    /* The value sits right behind its declaration, its configuration
     * behind the value. */
    const uint16_t value_handle = service.start + 2, ccc_handle = service.start + 3;
    /* For a service starting at handle 40, the declaration is 41, the value read and written here
       is 42 and the configuration is 43. */
    const int read = V(Vessik_BLE_GattReadCharaByHandle)(0, value_handle, 0, 0);
    Seen value;
    zero_bytes(&value, sizeof value);
    wait_event(EV_READ_RSP, &value);
    char value_hex[2 * DATA_MAX + 2];
    hex_bytes(value_hex, value.data, value.len, DATA_MAX);
    static const uint8_t hello[] = {'h', 'i', '-', 'p', 'e', 'e', 'r'};
    Vessik_BleCharaData w;
    zero_bytes(&w, sizeof w);
    w.chara.length = sizeof hello;
    w.chara.data = (uint8_t *)hello;
    const int write = V(Vessik_BLE_GattWriteChara)(0, value_handle, &w);
    const int written = wait_event(EV_WRITE_RSP, 0);
    /* The client configuration is a 16-bit little-endian value: 0x0001 turns notifications on,
       while 0x0002 would ask for indications. */
    uint8_t on[2] = {0x01, 0x00};
    Vessik_BleGeneralData ccc = {sizeof on, on};
    const int subscribe = V(Vessik_BLE_GattWriteCharaDesc)(0, ccc_handle, &ccc);
    const int subscribed = wait_event(EV_DESC_WRITE_RSP, 0);
    Seen note;
    zero_bytes(&note, sizeof note);
    wait_event(VESSIK_BLE_EV_NOTIFICATION, &note);
    char note_hex[2 * DATA_MAX + 2];
    hex_bytes(note_hex, note.data, note.len, DATA_MAX);
    REPORT("gattc read=%d,%s write=%d,%d subscribe=%d,%d note=%s", read, value_hex, write, written, subscribe,
           subscribed, note_hex);

    /* The disconnection is awaited before Bluetooth is stopped, so the link's end is reported as a
       step of its own. */
    const int disconnect = V(Vessik_BLE_Disconnect)(0);
    Seen down;
    zero_bytes(&down, sizeof down);
    const int disconnected = wait_event(VESSIK_BLE_EV_DISCONNECTED, &down);
    hex_addr(link, down.addr);
    const int stop = V(Vessik_BTBLE_Stop)();
    const int stopped = wait_event(VESSIK_BT_EV_STOPPED, 0);
    const int release = V(Vessik_BLE_GattClientRelease)();
    REPORT("gattc disconnect=%d disconnected=%d,%s stop=%d stopped=%d release=%d", disconnect, disconnected, link,
           stop, stopped, release);
    REPORT("gattc done");
}

/* Only starts the thread and returns; the long waits all happen in main_thread. */
void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_gattc", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
