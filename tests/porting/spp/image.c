/* An application image that uses the porting layer's serial port profile:
 * it switches Bluetooth on with the serial port's service, becomes
 * connectable and waits for a peer to open its port; the data the peer
 * sends come back in upper case, and the peer's closing of the port ends
 * the run; every step is an event to its own callback. */
#include <stdint.h>

#define DATA_MAX 32

/* One event as it travels from on_bt to main_thread through the queue. It carries the bytes
   themselves, not pointers into the payload, because on_bt frees the payload before it queues the
   record. */
typedef struct {
    uint32_t id;
    uint16_t len;
    uint8_t state;
    uint8_t addr[6];
    uint8_t data[DATA_MAX];
} Seen;

#include "bt_image.h"

IMPORT(Vessik_BT_Init)
IMPORT(Vessik_BT_Release)
IMPORT(Vessik_BT_SPP_Init)
IMPORT(Vessik_BT_SPP_Release)
IMPORT(Vessik_BT_SPP_Send)
IMPORT(Vessik_BTBLE_Start)
IMPORT(Vessik_BTBLE_Stop)
IMPORT(Vessik_BT_SetVisibleMode)
IMPORT(Vessik_BT_GetLocalAddr)

static void on_bt(Vessik_Event *ev, void *ctx)
{
    (void)ctx;
    Seen s;
    /* Events without a payload are queued too, so the fields no case fills must read as zero. */
    zero_bytes(&s, sizeof s);
    s.id = ev->id;
    void *payload = (void *)ev->param2;
    if (payload != 0) {
        switch (ev->id) {
        case VESSIK_BT_EV_SPP_CONNECT:
        case VESSIK_BT_EV_SPP_DISCONNECT: {
            Vessik_BtSppEventInfo *info = payload;
            s.state = info->state;
            copy_bytes(s.addr, info->addr, 6);
            CALL(free, void (*)(void *))(payload);
            break;
        }
        case VESSIK_BT_EV_SPP_DATA: {
            Vessik_BtSppData *d = payload;
            /* The full length is kept even when the data is cut: a 40-byte packet gives len 40
               with its first 32 bytes in data. */
            s.len = d->len;
            copy_bytes(s.data, d->data, d->len < DATA_MAX ? d->len : DATA_MAX);
            /* The bytes are a separate allocation, so they are freed before the struct that holds
               their pointer. */
            CALL(free, void (*)(void *))(d->data);
            CALL(free, void (*)(void *))(payload);
            break;
        }
        /* Search results are of no use here, but their payload is still the callback's to free. */
        case VESSIK_BT_EV_INQUIRY:
        case VESSIK_BT_EV_INQUIRY_END: CALL(free, void (*)(void *))(payload); break;
        default: break;
        }
    }
    V(Vessik_MsgQ_Put)(queue, &s, sizeof s, 0);
}

static void main_thread(void *argv)
{
    (void)argv;
    /* The queue must exist before on_bt is registered, since the callback puts every event into
       it. */
    queue = V(Vessik_MsgQ_Create)(32, sizeof(Seen));
    Vessik_BtInitStruct cb = {on_bt};
    const int init = REGISTER_WHEN_UP(V(Vessik_BT_Init)(&cb));
    const int spp = V(Vessik_BT_SPP_Init)();
    const int start = V(Vessik_BTBLE_Start)();
    const int started = wait_event(VESSIK_BT_EV_STARTED, 0);
    const int visible = V(Vessik_BT_SetVisibleMode)(VESSIK_BT_VISIBLE_PAGE);
    Vessik_BtBleAddr addr = {{0}};
    const int get_addr = V(Vessik_BT_GetLocalAddr)(&addr);
    char local[18];
    hex_addr(local, addr.addr);
    REPORT("spp init=%d spp=%d start=%d started=%d visible=%d addr=%d,%s", init, spp, start, started, visible,
           get_addr, local);
    REPORT("spp ready");

    Seen up, data, down;
    /* Zeroed records give the reports and the answer defined values even if a wait brings no
       event. */
    zero_bytes(&up, sizeof up);
    zero_bytes(&data, sizeof data);
    zero_bytes(&down, sizeof down);
    const int connected = wait_event(VESSIK_BT_EV_SPP_CONNECT, &up);
    char peer[18];
    hex_addr(peer, up.addr);
    REPORT("spp connected=%d,%u,%s", connected, (unsigned)up.state, peer);
    const int received = wait_event(VESSIK_BT_EV_SPP_DATA, &data);
    char got[2 * DATA_MAX + 2];
    hex_bytes(got, data.data, data.len, DATA_MAX);
    uint8_t answer[DATA_MAX + 1];
    /* Only the bytes on_bt kept can be answered: len 40 gives n = 32, and the terminator then
       lands in answer[32], the last element. */
    const uint16_t n = data.len < DATA_MAX ? data.len : DATA_MAX;
    /* Only ASCII lower case changes: 'h' is 104 - 97 + 65 = 72, 'H'. Digits, signs and other bytes
       go back as they came. */
    for (uint16_t i = 0; i < n; i++)
        answer[i] = data.data[i] >= 'a' && data.data[i] <= 'z' ? data.data[i] - 'a' + 'A' : data.data[i];
    answer[n] = 0;
    Vessik_BtSppData out = {n, answer};
    const int sent = V(Vessik_BT_SPP_Send)(&out);
    REPORT("spp received=%d,%u,%s sent=%d", received, (unsigned)data.len, got, sent);
    const int disconnected = wait_event(VESSIK_BT_EV_SPP_DISCONNECT, &down);
    hex_addr(peer, down.addr);
    REPORT("spp disconnected=%d,%u,%s", disconnected, (unsigned)down.state, peer);

    /* Teardown runs against the order of the start: the stack stops and reports it before the
       serial port and then Bluetooth are released. */
    const int stop = V(Vessik_BTBLE_Stop)();
    const int stopped = wait_event(VESSIK_BT_EV_STOPPED, 0);
    const int spp_release = V(Vessik_BT_SPP_Release)();
    const int release = V(Vessik_BT_Release)();
    REPORT("spp stop=%d stopped=%d spp_release=%d release=%d", stop, stopped, spp_release, release);
    REPORT("spp done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_spp", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
