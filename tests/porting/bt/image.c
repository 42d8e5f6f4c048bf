/* An application image that uses the porting layer's Bluetooth: it switches
 * Bluetooth on, names the module and makes it visible, then searches for
 * devices until one answers (the test's peer answers only once it has read
 * the module's name over the air); it bonds with the device it found once
 * that device has paged it, searches again until the device answers (it does
 * once it holds the bond's link key), removes the bond, and switches
 * Bluetooth off again; every step it waits for comes as an event to its own
 * callback. */
#include <stdint.h>

#define IMAGE_NAME "vessik-bt-image"
#define ROUNDS 20
/* Longer than a search's own length, 38.4 s. */
#define INQUIRY_WAIT_MS 60000
/* Bond attempts 100 ms apart while the peer's link comes up. */
#define BOND_TRIES 600

typedef struct {
    uint32_t id;
    uint8_t addr[6];
    uint8_t from_second; /* the callback of a second init saw it */
    uint8_t pad;
} Seen;

#include "bt_image.h"

IMPORT(Vessik_BT_Init)
IMPORT(Vessik_BT_Release)
IMPORT(Vessik_BT_SPP_Init)
IMPORT(Vessik_BT_SPP_Release)
IMPORT(Vessik_BTBLE_Start)
IMPORT(Vessik_BTBLE_Stop)
IMPORT(Vessik_BTBLE_GetStatus)
IMPORT(Vessik_BTBLE_SetLocalName)
IMPORT(Vessik_BTBLE_GetLocalName)
IMPORT(Vessik_BT_SetVisibleMode)
IMPORT(Vessik_BT_GetVisibleMode)
IMPORT(Vessik_BT_GetLocalAddr)
IMPORT(Vessik_BT_StartInquiry)
IMPORT(Vessik_BT_CancelInquiry)
IMPORT(Vessik_BT_StartBond)
IMPORT(Vessik_BT_RemoveBondDev)

static void post(Vessik_Event *ev, uint8_t second)
{
    Seen s = {ev->id, {0}, second, 0};
    if ((ev->id == VESSIK_BT_EV_INQUIRY || ev->id == VESSIK_BT_EV_INQUIRY_END) && ev->param2 != 0) {
        /* The record is the image's: read, then released. */
        Vessik_BtInquiryInfo *info = (Vessik_BtInquiryInfo *)ev->param2;
        copy_bytes(s.addr, info->addr, 6);
        CALL(free, void (*)(void *))(info);
    }
    V(Vessik_MsgQ_Put)(queue, &s, sizeof s, 0);
}

static void on_bt(Vessik_Event *ev, void *ctx)
{
    (void)ctx;
    post(ev, 0);
}

static void on_bt_second(Vessik_Event *ev, void *ctx)
{
    (void)ctx;
    post(ev, 1);
}

static int seconds_seen;

/* Waits for the image event `wanted`, counting what the second callback
 * saw on the way. */
static int wait_counting(uint32_t wanted)
{
    Seen s;
    while (V(Vessik_MsgQ_Get)(queue, &s, sizeof s, 30000) == 0) {
        seconds_seen += s.from_second;
        if (s.id == wanted)
            return 1;
    }
    return 0;
}

/* Waits for an inquiry's first result (1, kept in *found) or its end
 * without one (also 1); 0 when nothing comes. A search that started before
 * the peer turned discoverable may find nothing and ends only at its length
 * (30 x 1.28 s): the wait is longer than that. */
static int wait_inquiry(Seen *found)
{
    Seen s;
    while (V(Vessik_MsgQ_Get)(queue, &s, sizeof s, INQUIRY_WAIT_MS) == 0) {
        seconds_seen += s.from_second;
        if (s.id == VESSIK_BT_EV_INQUIRY) {
            *found = s;
            return 1;
        }
        if (s.id == VESSIK_BT_EV_INQUIRY_END)
            return 1;
    }
    return 0;
}

/* Searches until a device answers (*found, 1) or ROUNDS searches found
 * nothing (0); the search is cancelled once one answered. */
static int search(Seen *found, int *inquiry, int *cancel)
{
    int rounds = 0;
    found->id = 0;
    *cancel = -2;
    while (rounds < ROUNDS && found->id != VESSIK_BT_EV_INQUIRY) {
        rounds++;
        *inquiry = V(Vessik_BT_StartInquiry)(0);
        if (*inquiry != 0 || !wait_inquiry(found))
            break;
    }
    if (found->id != VESSIK_BT_EV_INQUIRY)
        return 0;
    *cancel = V(Vessik_BT_CancelInquiry)();
    /* A cancelled search ends with its own end event: taken here, so that
     * the next search does not read it as its own end. */
    if (*cancel == 0)
        wait_counting(VESSIK_BT_EV_INQUIRY_END);
    return 1;
}

static void main_thread(void *argv)
{
    (void)argv;
    queue = V(Vessik_MsgQ_Create)(32, sizeof(Seen));
    Vessik_BtInitStruct first = {on_bt};
    Vessik_BtInitStruct second = {on_bt_second};
    Vessik_BtInitStruct none = {0};
    const int init = REGISTER_WHEN_UP(V(Vessik_BT_Init)(&first));
    const int init_again = V(Vessik_BT_Init)(&second); /* the first callback stays */
    const int init_null = V(Vessik_BT_Init)(&none);
    /* A profile's init readies the API; its events reach the callback
     * registered above. */
    const int spp = V(Vessik_BT_SPP_Init)();
    const int start = V(Vessik_BTBLE_Start)();
    const int started = wait_counting(VESSIK_BT_EV_STARTED);
    uint8_t status = 9;
    const int get_status = V(Vessik_BTBLE_GetStatus)(&status);
    REPORT("bt init=%d init_again=%d init_null=%d spp=%d start=%d started=%d status=%d,%u", init, init_again,
           init_null, spp, start, started, get_status, status);

    Vessik_BtBleLocalName name = {{0}, 0};
    copy_bytes(name.name, IMAGE_NAME, sizeof IMAGE_NAME);
    const int set_name = V(Vessik_BTBLE_SetLocalName)(&name);
    Vessik_BtBleLocalName read = {{0}, 7};
    const int get_name = V(Vessik_BTBLE_GetLocalName)(&read);
    char shown[24] = {0};
    copy_bytes(shown, read.name, sizeof read.name);
    const int set_mode = V(Vessik_BT_SetVisibleMode)(VESSIK_BT_VISIBLE_PAGE_INQUIRY);
    uint8_t mode = 9;
    const int get_mode = V(Vessik_BT_GetVisibleMode)(&mode);
    Vessik_BtBleAddr addr = {{0}};
    const int get_addr = V(Vessik_BT_GetLocalAddr)(&addr);
    char local[18];
    hex_addr(local, addr.addr);
    REPORT("bt set_name=%d get_name=%d name=%s code=%u mode=%d,%d,%u addr=%d,%s", set_name, get_name, shown,
           read.code_type, set_mode, get_mode, mode, get_addr, local);
    REPORT("bt ready");

    /* The peer answers an inquiry once it has read the name: search until
     * one result comes, then cancel the search. */
    Seen found = {0, {0}, 0, 0};
    int inquiry = 0, cancel = -2;
    const int got = search(&found, &inquiry, &cancel);
    char peer[18];
    hex_addr(peer, found.addr);
    REPORT("bt inquiry=%d found=%s cancel=%d", inquiry, got ? peer : "none", cancel);

    if (got) {
        /* The peer pages the module once it has seen the result above; a
         * bond starts once its link is up (refused before). */
        Vessik_BtBleAddr peer_addr;
        copy_bytes(peer_addr.addr, found.addr, 6);
        int bond = -1, tries = 0;
        while (tries < BOND_TRIES && bond != 0) {
            tries++;
            bond = V(Vessik_BT_StartBond)(&peer_addr);
            if (bond != 0)
                V(Vessik_msleep)(100);
        }
        REPORT("bt bond=%d", bond);
        /* The peer answers a search again once it holds the bond's link key:
         * the bond is then the module's too, and is removed once. */
        Seen again = {0, {0}, 0, 0};
        int inquiry_bonded = 0, cancel_bonded = -2;
        const int got_bonded = search(&again, &inquiry_bonded, &cancel_bonded);
        hex_addr(peer, again.addr);
        const int remove = V(Vessik_BT_RemoveBondDev)(&peer_addr);
        const int remove_again = V(Vessik_BT_RemoveBondDev)(&peer_addr);
        REPORT("bt bonded_found=%s inquiry_bonded=%d cancel_bonded=%d remove=%d remove_again=%d",
               got_bonded ? peer : "none", inquiry_bonded, cancel_bonded, remove, remove_again);
    }

    const int stop = V(Vessik_BTBLE_Stop)();
    const int stopped = wait_counting(VESSIK_BT_EV_STOPPED);
    status = 9;
    V(Vessik_BTBLE_GetStatus)(&status);
    const int spp_release = V(Vessik_BT_SPP_Release)();
    const int release = V(Vessik_BT_Release)();
    REPORT("bt stop=%d stopped=%d status_off=%u spp_release=%d release=%d second_cb=%d", stop, stopped, status,
           spp_release, release, seconds_seen);
    REPORT("bt done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_bt", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
