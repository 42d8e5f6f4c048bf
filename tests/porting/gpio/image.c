/* An application image that uses the porting layer's pins: an output on
 * image GPIO 13 (the chip's GPIO 12), an input with an external interrupt on
 * image GPIO 1 (GPIO 0) whose handler wakes the main thread, and a 3 x 2
 * keypad whose events reach the image's callback. The test drives the pads
 * and the keys through the virtual module's control socket and reads the
 * output's pad there. */
#include "porting_image.h"
#include "vessik_extint.h"
#include "vessik_gpio.h"
#include "vessik_keypad.h"
#include "vessik_os.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Semaphore_Create)
IMPORT(Vessik_Semaphore_Acquire)
IMPORT(Vessik_Semaphore_Release)
IMPORT(Vessik_MsgQ_Create)
IMPORT(Vessik_MsgQ_Put)
IMPORT(Vessik_MsgQ_Get)
IMPORT(Vessik_GPIO_Init)
IMPORT(Vessik_GPIO_GetLevel)
IMPORT(Vessik_GPIO_GetDirection)
IMPORT(Vessik_GPIO_SetLevel)
IMPORT(Vessik_ExtInt_Init)
IMPORT(Vessik_ExtInt_Enable)
IMPORT(Vessik_ExtInt_Disable)
IMPORT(Vessik_KeyPad_Init)
IMPORT(Vessik_KeyPad_SetCb)
IMPORT(Vessik_KeyPad_Deinit)

#define V(name) CALL(name, __typeof__(&name))

#define OUT_GPIO 13
#define INT_GPIO 1

static uint32_t edge_sem;
static uint32_t key_queue;
static volatile uint32_t edges;

/* Interrupt context: count and signal only. */
static void on_edge(void *argv)
{
    (void)argv;
    edges++;
    V(Vessik_Semaphore_Release)(edge_sem);
}

/* The keypad driver's context: hand the event to the main thread. */
static void on_key(Vessik_KeyPad_Event ev)
{
    V(Vessik_MsgQ_Put)(key_queue, &ev, sizeof ev, 0);
}

static void main_thread(void *argv)
{
    (void)argv;
    edge_sem = V(Vessik_Semaphore_Create)(8, 0);
    key_queue = V(Vessik_MsgQ_Create)(8, sizeof(Vessik_KeyPad_Event));

    Vessik_GPIOInitStruct out = {VESSIK_GPIO_OUTPUT, VESSIK_PULL_NONE, 1};
    const int out_rc = V(Vessik_GPIO_Init)(OUT_GPIO, &out);
    Vessik_ExtIntStruct rising = {0, 0, 0, VESSIK_PULL_DOWN, NULL, on_edge};
    const int int_rc = V(Vessik_ExtInt_Init)(INT_GPIO, &rising);
    V(Vessik_ExtInt_Enable)(INT_GPIO);
    const int outside = V(Vessik_GPIO_Init)(0, &out) == -1 && V(Vessik_GPIO_Init)(48, &out) == -1 &&
                        V(Vessik_GPIO_GetLevel)(48) == -1 && V(Vessik_ExtInt_Init)(OUT_GPIO, NULL) == -1;
    V(Vessik_KeyPad_SetCb)(on_key);
    const int keypad_rc = V(Vessik_KeyPad_Init)(3, 2);
    const int keypad_twice = V(Vessik_KeyPad_Init)(3, 2);
    REPORT("gpio out=%d out_dir=%d int=%d keypad=%d keypad_twice=%d refused=%d", out_rc,
           V(Vessik_GPIO_GetDirection)(OUT_GPIO), int_rc, keypad_rc, keypad_twice, outside);
    REPORT("gpio ready");

    /* The test raises the interrupt line's pad. */
    const int woke = V(Vessik_Semaphore_Acquire)(edge_sem, 30000);
    V(Vessik_ExtInt_Disable)(INT_GPIO);
    REPORT("gpio edge=%d edges=%u level=%d", woke, (unsigned)edges, V(Vessik_GPIO_GetLevel)(INT_GPIO));
    V(Vessik_GPIO_SetLevel)(OUT_GPIO, 0);
    REPORT("gpio out_low");

    /* The test taps a key: its press and its release. */
    for (int i = 0; i < 2; i++) {
        Vessik_KeyPad_Event ev;
        if (V(Vessik_MsgQ_Get)(key_queue, &ev, sizeof ev, 30000) != 0) {
            REPORT("gpio key%d=none", i);
            break;
        }
        REPORT("gpio key%d=%u,%u,%u,%u,%u", i, (unsigned)ev.event_id, (unsigned)ev.param_01, (unsigned)ev.param_02,
               (unsigned)ev.param_03, (unsigned)ev.key_v);
    }
    REPORT("gpio keypad_deinit=%d", V(Vessik_KeyPad_Deinit)());
    REPORT("gpio done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_gpio", 4096, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
