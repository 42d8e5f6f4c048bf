/* An application image that uses the porting layer's buses: it opens its
 * serial port 1 (the module's UART port 2) and echoes every line it receives
 * in upper case, so the test talks to it on the module's uart2; it also
 * starts PWM 0, reads an ADC channel and keeps its watchdog fed, and
 * reports what each gave. */
#include "porting_image.h"
#include "vessik_adc.h"
#include "vessik_os.h"
#include "vessik_pwm.h"
#include "vessik_uart.h"
#include "vessik_wdt.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_Semaphore_Create)
IMPORT(Vessik_Semaphore_Acquire)
IMPORT(Vessik_Semaphore_Release)
IMPORT(Vessik_UART_Init)
IMPORT(Vessik_UART_SetCallback)
IMPORT(Vessik_UART_Read)
IMPORT(Vessik_UART_Write)
IMPORT(Vessik_PWM_Init)
IMPORT(Vessik_PWM_Start)
IMPORT(Vessik_PWM_Stop)
IMPORT(Vessik_ADC_Read)
IMPORT(Vessik_WDT_Init)
IMPORT(Vessik_WDT_Feed)
IMPORT(Vessik_msleep)

#define V(name) CALL(name, __typeof__(&name))

#define PORT 1

static uint32_t rx_sem;
static volatile uint32_t rx_port;

/* The serial driver's callback context: wake the main thread only. */
static void on_rx(uint64_t event, uint32_t port, int64_t count)
{
    (void)event;
    (void)count;
    rx_port = port;
    V(Vessik_Semaphore_Release)(rx_sem);
}

static void main_thread(void *argv)
{
    (void)argv;
    rx_sem = V(Vessik_Semaphore_Create)(64, 0);
    Vessik_UARTConfig cfg = {115200, 8, 1, 0, 0};
    Vessik_UARTInitStruct init = {&cfg, NULL};
    const int uart = V(Vessik_UART_Init)(PORT, &init);
    const int callback = V(Vessik_UART_SetCallback)(PORT, on_rx);
    const int bad_port = V(Vessik_UART_Init)(9, &init);
    const int pwm = V(Vessik_PWM_Init)(0) == 0 ? V(Vessik_PWM_Start)(0, 10000.0, 0.25f) : -2;
    const int pwm_low = V(Vessik_PWM_Start)(0, 50.0, 0.5f);
    V(Vessik_PWM_Stop)(0);
    const int adc = V(Vessik_ADC_Read)(0);
    const int adc_bad = V(Vessik_ADC_Read)(3);
    const int wdt = V(Vessik_WDT_Init)(3);
    REPORT("buses uart=%d callback=%d bad_port=%d pwm=%d pwm_low=%d adc_read=%d adc_bad=%d wdt=%d", uart, callback,
           bad_port, pwm, pwm_low, adc >= 0, adc_bad, wdt);
    REPORT("buses ready");

    /* Echo lines until "bye", feeding the watchdog meanwhile. */
    char line[64];
    uint32_t used = 0;
    int lines = 0;
    for (int rounds = 0; rounds < 60; rounds++) {
        V(Vessik_WDT_Feed)();
        if (V(Vessik_Semaphore_Acquire)(rx_sem, 1000) != 0)
            continue;
        uint8_t buf[32];
        const int n = V(Vessik_UART_Read)(PORT, buf, sizeof buf);
        for (int i = 0; i < n; i++) {
            char c = (char)buf[i];
            if (c == '\r' || c == '\n') {
                if (used == 0)
                    continue;
                line[used++] = '\r';
                line[used++] = '\n';
                V(Vessik_UART_Write)(PORT, (const uint8_t *)line, used);
                lines++;
                const int bye = used == 5 && line[0] == 'B' && line[1] == 'Y' && line[2] == 'E';
                used = 0;
                if (bye) {
                    REPORT("buses lines=%d rx_port=%u", lines, (unsigned)rx_port);
                    /* Twice the watchdog's period, fed each second. */
                    for (int s = 0; s < 6; s++) {
                        V(Vessik_WDT_Feed)();
                        V(Vessik_msleep)(1000);
                    }
                    REPORT("buses fed_seconds=6");
                    REPORT("buses done");
                    return;
                }
                continue;
            }
            if (c >= 'a' && c <= 'z')
                c = (char)(c - 'a' + 'A');
            if (used < sizeof line - 2)
                line[used++] = c;
        }
    }
    REPORT("buses lines=%d timeout=1", lines);
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_buses", 4096, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
