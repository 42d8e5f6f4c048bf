/* An application image that connects the porting layer's serial port
 * profile to a peer: it switches Bluetooth on with the serial port's
 * service, searches until a device answers, connects its serial port to it
 * (the firmware pairs, reads the peer's SDP record and opens the port),
 * sends a line, takes the peer's answer and disconnects; every step is an
 * event to its own callback. */
#include <stdint.h>

#define DATA_MAX 32

/* The queue's record, filled by on_bt and read by main_thread. It holds copies of the address and
   data, so it stays valid after the payload is freed. */
typedef struct {
    uint32_t id;
    uint16_t len;
    uint8_t state;
    uint8_t addr[6];
    uint8_t found; /* an inquiry result */
    uint8_t data[DATA_MAX];
} Seen;

#include "bt_image.h"

IMPORT(Vessik_BT_Init)
IMPORT(Vessik_BT_Release)
IMPORT(Vessik_BT_SPP_Init)
IMPORT(Vessik_BT_SPP_Release)
IMPORT(Vessik_BT_SPP_Send)
IMPORT(Vessik_BT_SPP_Connect)
IMPORT(Vessik_BT_SPP_Disconnect)
IMPORT(Vessik_BT_StartInquiry)
IMPORT(Vessik_BT_CancelInquiry)
IMPORT(Vessik_BTBLE_Start)
IMPORT(Vessik_BTBLE_Stop)

static void on_bt(Vessik_Event *ev, void *ctx)
{
    (void)ctx;
    Seen s;
    /* Fields that an event does not fill stay zero, also for events that bring no payload. */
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
            s.len = d->len;
            copy_bytes(s.data, d->data, d->len < DATA_MAX ? d->len : DATA_MAX);
            /* Two allocations arrive with each data event; the inner one goes first, while d can
               still be read. */
            CALL(free, void (*)(void *))(d->data);
            CALL(free, void (*)(void *))(payload);
            break;
        }
        /* Unlike the connection events, a search event has only its address copied, which
           main_thread later connects to. */
        case VESSIK_BT_EV_INQUIRY:
        case VESSIK_BT_EV_INQUIRY_END: {
            Vessik_BtInquiryInfo *info = payload;
            copy_bytes(s.addr, info->addr, 6);
            CALL(free, void (*)(void *))(payload);
            break;
        }
        default: break;
        }
    }
    V(Vessik_MsgQ_Put)(queue, &s, sizeof s, 0);
}

static void main_thread(void *argv)
{
    (void)argv;
    /* Created before the callback is registered, because on_bt puts into this queue from its first
       event. */
    queue = V(Vessik_MsgQ_Create)(32, sizeof(Seen));
    Vessik_BtInitStruct cb = {on_bt};
    const int init = REGISTER_WHEN_UP(V(Vessik_BT_Init)(&cb));
    const int spp = V(Vessik_BT_SPP_Init)();
    const int start = V(Vessik_BTBLE_Start)();
    const int started = wait_event(VESSIK_BT_EV_STARTED, 0);
    REPORT("sppc init=%d spp=%d start=%d started=%d", init, spp, start, started);

    /* The peer answers searches: the first device found is it. */
    Seen found;
    zero_bytes(&found, sizeof found);
    /* These values show in the report what was not reached: cancel stays -2 when no device was
       found. */
    int inquiry = -1, cancel = -2;
    /* A round that ends without a device starts a new search, up to 20 times. The zeroed found.id
       becomes the inquiry id once a device answers, which ends the loop. */
    for (int rounds = 0; rounds < 20 && found.id != VESSIK_BT_EV_INQUIRY; rounds++) {
        inquiry = V(Vessik_BT_StartInquiry)(0);
        if (inquiry != 0)
            break;
        Seen s;
        /* The queue is read directly because two events matter here: a result ends the whole
           search, an end event only this round. Other events are dropped, and a failed get also
           ends the round. */
        while (V(Vessik_MsgQ_Get)(queue, &s, sizeof s, 60000) == 0 && s.id != VESSIK_BT_EV_INQUIRY_END)
            if (s.id == VESSIK_BT_EV_INQUIRY) {
                found = s;
                /* Leaves only the inner loop; the outer one stops on its own check of found.id. */
                break;
            }
    }
    if (found.id == VESSIK_BT_EV_INQUIRY) {
        cancel = V(Vessik_BT_CancelInquiry)();
        /* A cancelled search ends with its own end event. */
        if (cancel == 0)
            wait_event(VESSIK_BT_EV_INQUIRY_END, 0);
    }
    char peer[18] = "none";
    if (found.id == VESSIK_BT_EV_INQUIRY)
        hex_addr(peer, found.addr);
    REPORT("sppc inquiry=%d found=%s cancel=%d", inquiry, peer, cancel);

    Vessik_BtBleAddr peer_addr;
    copy_bytes(peer_addr.addr, found.addr, 6);
    /* Without a device the address is all zeros, so no connection is tried and connect reports -2. */
    const int connect = found.id == VESSIK_BT_EV_INQUIRY ? V(Vessik_BT_SPP_Connect)(&peer_addr) : -2;
    Seen up, data, down;
    zero_bytes(&up, sizeof up);
    zero_bytes(&data, sizeof data);
    zero_bytes(&down, sizeof down);
    /* A refused connect gives 0 at once, without waiting for an event that belongs to a
       connection. */
    const int connected = connect == 0 && wait_event(VESSIK_BT_EV_SPP_CONNECT, &up);
    hex_addr(peer, up.addr);
    static const uint8_t line[] = {'h', 'e', 'l', 'l', 'o', '-', 'p', 'e', 'e', 'r', 0};
    /* The closing zero is not sent: line has 11 elements and the length is 10. The cast only drops
       const to fit the field's type. */
    Vessik_BtSppData out = {sizeof line - 1, (uint8_t *)line};
    const int sent = connected ? V(Vessik_BT_SPP_Send)(&out) : -2;
    REPORT("sppc connect=%d connected=%d,%u,%s sent=%d", connect, connected, (unsigned)up.state, peer, sent);
    /* The peer's answer is awaited before the port is closed below, and only if the port opened. */
    const int received = connected && wait_event(VESSIK_BT_EV_SPP_DATA, &data);
    char got[2 * DATA_MAX + 2];
    hex_bytes(got, data.data, data.len, DATA_MAX);
    const int disconnect = V(Vessik_BT_SPP_Disconnect)();
    const int disconnected = wait_event(VESSIK_BT_EV_SPP_DISCONNECT, &down);
    hex_addr(peer, down.addr);
    REPORT("sppc received=%d,%u,%s disconnect=%d disconnected=%d,%u,%s", received, (unsigned)data.len, got,
           disconnect, disconnected, (unsigned)down.state, peer);

    /* The stop event is awaited before the releases, which undo the two init calls in reverse
       order. */
    const int stop = V(Vessik_BTBLE_Stop)();
    const int stopped = wait_event(VESSIK_BT_EV_STOPPED, 0);
    const int spp_release = V(Vessik_BT_SPP_Release)();
    const int release = V(Vessik_BT_Release)();
    REPORT("sppc stop=%d stopped=%d spp_release=%d release=%d", stop, stopped, spp_release, release);
    REPORT("sppc done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_sppc", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
