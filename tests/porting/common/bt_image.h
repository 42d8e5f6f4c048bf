/* What the Bluetooth application images share: the imports every one of
 * them makes, the queue on which their callback posts what it saw, the wait
 * for one event on it, the registration that waits for the firmware's
 * Bluetooth API, and the text forms of addresses and bytes their reports
 * show.
 *
 * The image defines its record `Seen`, whose first field is the event's id
 * (uint32_t id), before it includes this header, and imports what else it
 * calls after it. */
#ifndef BT_IMAGE_H
#define BT_IMAGE_H

#include "porting_image.h"
#include "vessik_bt.h"
#include "vessik_os.h"

IMPORT(osiTracePrintf)
IMPORT(free)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_MsgQ_Create)
IMPORT(Vessik_MsgQ_Put)
IMPORT(Vessik_MsgQ_Get)
IMPORT(Vessik_msleep)

#define V(name) CALL(name, __typeof__(&name))

/* A minute for each event the image waits for. */
#define EVENT_WAIT_MS 60000

/* The callback's records, in the order it saw them. */
static uint32_t queue;

static inline void zero_bytes(void *dst, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((volatile char *)dst)[i] = 0;
}

/* Takes records until one of the event `wanted` (kept in *out when out is
 * given): 1, or 0 when no record comes for a minute. */
static inline int wait_event(uint32_t wanted, Seen *out)
{
    Seen s;
    while (V(Vessik_MsgQ_Get)(queue, &s, sizeof s, EVENT_WAIT_MS) == 0)
        if (s.id == wanted) {
            if (out != 0)
                *out = s;
            return 1;
        }
    return 0;
}

/* Runs `call` (a registration giving 0 once taken) until the firmware takes
 * it, 100 ms apart for a minute at most: the image may run before the
 * firmware's Bluetooth API is up, and its registration is refused until
 * then. Gives the last call's result. */
#define REGISTER_WHEN_UP(call)                                                                                     \
    ({                                                                                                             \
        int taken_ = -1;                                                                                           \
        for (int tries_ = 0; tries_ < 600 && taken_ != 0; tries_++) {                                              \
            taken_ = (call);                                                                                       \
            if (taken_ != 0)                                                                                       \
                V(Vessik_msleep)(100);                                                                             \
        }                                                                                                          \
        taken_;                                                                                                    \
    })

/* "aa:bb:cc:dd:ee:ff" into out[18]. */
static inline void hex_addr(char *out, const uint8_t *addr)
{
    static const char digits[] = "0123456789abcdef";
    /* Most significant byte first, as people write it. */
    for (int i = 0; i < 6; i++) {
        out[i * 3] = digits[addr[5 - i] >> 4];
        out[i * 3 + 1] = digits[addr[5 - i] & 15];
        out[i * 3 + 2] = i < 5 ? ':' : 0;
    }
}

/* The first `max` of `len` bytes as text into out[2 * max + 2], "-" when
 * none. */
static inline void hex_bytes(char *out, const uint8_t *data, uint16_t len, uint16_t max)
{
    static const char digits[] = "0123456789abcdef";
    out[0] = '-';
    out[1] = 0;
    for (uint16_t i = 0; i < len && i < max; i++) {
        out[i * 2] = digits[data[i] >> 4];
        out[i * 2 + 1] = digits[data[i] & 15];
        out[i * 2 + 2] = 0;
    }
}

#endif
