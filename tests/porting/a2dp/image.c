/* An application image that is the headset side of a phone's music: it
 * switches Bluetooth on with the A2DP sink and the AVRCP remote control,
 * makes the module visible and waits for a phone. What the phone does
 * reaches the image through the remote control's state (the A2DP and AVRCP
 * events do not reach an image's callback): the connection, the stream's
 * start (playing) and suspension (paused), and the phone's absolute volume.
 * Then the image presses play, pause, previous and next and sets its own
 * volume, which the
 * phone sees, and waits for the phone to leave before it switches Bluetooth
 * off. Every wait is bounded; a wait that ends without its state reports 0. */
#include <stdint.h>

/* The callback posts the event's id alone. */
typedef struct {
    uint32_t id;
} Seen;

#include "bt_image.h"
#include "vessik_audio.h"

IMPORT(Vessik_BT_Init)
IMPORT(Vessik_BT_Release)
IMPORT(Vessik_BTBLE_Start)
IMPORT(Vessik_BTBLE_Stop)
IMPORT(Vessik_BT_SetVisibleMode)
IMPORT(Vessik_BT_GetLocalAddr)
IMPORT(Vessik_BT_A2DP_AVRCP_Init)
IMPORT(Vessik_BT_A2DP_AVRCP_Release)
IMPORT(Vessik_BT_A2DP_Disconnect)
IMPORT(Vessik_BT_A2DP_GetAddr)
IMPORT(Vessik_BT_A2DP_GetConnectStatus)
IMPORT(Vessik_BT_AVRCP_Start)
IMPORT(Vessik_BT_AVRCP_Pause)
IMPORT(Vessik_BT_AVRCP_Prev)
IMPORT(Vessik_BT_AVRCP_Next)
IMPORT(Vessik_BT_AVRCP_SetVol)
IMPORT(Vessik_BT_AVRCP_GetVol)
IMPORT(Vessik_BT_AVRCP_GetPlayStatus)
IMPORT(Vessik_BT_AVRCP_GetConnectStatus)
IMPORT(Vessik_Audio_GetVolume)

/* Polls of 100 ms: four minutes at most for a step of the phone, which
 * streams at the pace of the sound, on an emulated processor too. */
#define POLLS 2400
#define POLL_MS 100

static void on_bt(Vessik_Event *ev, void *ctx)
{
    (void)ctx;
    Seen s = {ev->id};
    if ((s.id == VESSIK_BT_EV_INQUIRY || s.id == VESSIK_BT_EV_INQUIRY_END) && ev->param2 != 0)
        CALL(free, void (*)(void *))((void *)ev->param2);
    V(Vessik_MsgQ_Put)(queue, &s, sizeof s, 0);
}

static uint8_t a2dp_state(void)
{
    uint8_t s = 9;
    V(Vessik_BT_A2DP_GetConnectStatus)(&s);
    return s;
}

static uint8_t avrcp_state(void)
{
    uint8_t s = 9;
    V(Vessik_BT_AVRCP_GetConnectStatus)(&s);
    return s;
}

static uint8_t play_state(void)
{
    uint8_t s = 9;
    if (V(Vessik_BT_AVRCP_GetPlayStatus)(&s) != 0)
        return 9;
    return s;
}

static uint32_t volume(void)
{
    uint32_t v = 99;
    if (V(Vessik_BT_AVRCP_GetVol)(&v) != 0)
        return 99;
    return v;
}

/* Polls until `state()` gives `wanted`: 1, or 0 when it never did. */
static int wait_u8(uint8_t (*state)(void), uint8_t wanted)
{
    for (int i = 0; i < POLLS; i++) {
        if (state() == wanted)
            return 1;
        V(Vessik_msleep)(POLL_MS);
    }
    return 0;
}

static void main_thread(void *argv)
{
    (void)argv;
    queue = V(Vessik_MsgQ_Create)(32, sizeof(Seen));
    Vessik_BtInitStruct init_struct = {on_bt};
    const int init = REGISTER_WHEN_UP(V(Vessik_BT_Init)(&init_struct));
    const int a2dp = V(Vessik_BT_A2DP_AVRCP_Init)();
    const int start = V(Vessik_BTBLE_Start)();
    const int started = wait_event(VESSIK_BT_EV_STARTED, 0);
    const int mode = V(Vessik_BT_SetVisibleMode)(VESSIK_BT_VISIBLE_PAGE_INQUIRY);
    Vessik_BtBleAddr addr = {{0}};
    const int get_addr = V(Vessik_BT_GetLocalAddr)(&addr);
    char local[18];
    hex_addr(local, addr.addr);
    /* Before any remote control connection a key is refused. */
    const int early_key = V(Vessik_BT_AVRCP_Start)();
    REPORT("a2dp init=%d a2dp=%d start=%d started=%d mode=%d addr=%d,%s early_key=%d a2dp_state=%u", init, a2dp,
           start, started, mode, get_addr, local, early_key, a2dp_state());
    REPORT("a2dp ready");

    /* The phone connects the stream; the module then connects its remote
     * control to the phone. */
    const int connected = wait_u8(a2dp_state, 2);
    const int remote = wait_u8(avrcp_state, 2);
    Vessik_BtBleAddr peer = {{0}};
    const int get_peer = V(Vessik_BT_A2DP_GetAddr)(&peer);
    char phone[18];
    hex_addr(phone, peer.addr);
    const uint32_t volume_before = volume();
    REPORT("a2dp connected=%d remote=%d peer=%d,%s volume_before=%u", connected, remote, get_peer, phone,
           volume_before);

    /* The phone's play: the stream starts. */
    const int playing = wait_u8(play_state, 1);
    REPORT("a2dp playing=%d", playing);
    /* The phone's pause: the stream is suspended. */
    const int paused = wait_u8(play_state, 2);
    REPORT("a2dp paused=%d", paused);

    /* The phone's volume. */
    uint32_t phone_volume = volume_before;
    for (int i = 0; i < POLLS && phone_volume == volume_before; i++) {
        V(Vessik_msleep)(POLL_MS);
        phone_volume = volume();
    }
    REPORT("a2dp phone_volume=%u audio_volume=%d", phone_volume, V(Vessik_Audio_GetVolume)(1));

    /* The image's keys and volume towards the phone. */
    const int play = V(Vessik_BT_AVRCP_Start)();
    V(Vessik_msleep)(300);
    const int pause = V(Vessik_BT_AVRCP_Pause)();
    V(Vessik_msleep)(300);
    const int previous = V(Vessik_BT_AVRCP_Prev)();
    V(Vessik_msleep)(300);
    const int next = V(Vessik_BT_AVRCP_Next)();
    V(Vessik_msleep)(300);
    const int set_volume = V(Vessik_BT_AVRCP_SetVol)(11);
    REPORT("a2dp play=%d pause=%d previous=%d next=%d set_volume=%d audio_volume_after=%d", play, pause, previous,
           next, set_volume, V(Vessik_Audio_GetVolume)(1));
    REPORT("a2dp keys");

    /* The phone leaves. */
    const int gone = wait_u8(a2dp_state, 0);
    const int remote_gone = wait_u8(avrcp_state, 0);
    Vessik_BtBleAddr none = {{0}};
    const int late_disconnect = V(Vessik_BT_A2DP_Disconnect)(&none);
    const int late_key = V(Vessik_BT_AVRCP_Pause)();
    const int stop = V(Vessik_BTBLE_Stop)();
    const int stopped = wait_event(VESSIK_BT_EV_STOPPED, 0);
    const int a2dp_release = V(Vessik_BT_A2DP_AVRCP_Release)();
    const int release = V(Vessik_BT_Release)();
    REPORT("a2dp gone=%d remote_gone=%d late_disconnect=%d late_key=%d stop=%d stopped=%d a2dp_release=%d "
           "release=%d",
           gone, remote_gone, late_disconnect, late_key, stop, stopped, a2dp_release, release);
    REPORT("a2dp done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_a2dp", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
