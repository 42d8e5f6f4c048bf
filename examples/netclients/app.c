/* An example application image on the open API: it brings up the data call
 * of profile 1, then uses the firmware's network clients one after the
 * other and prints what each got as a console line:
 *
 *     NETCLIENTS mqtt connack=0 subscribed=0 published=0 received=1 topic=... payload=...
 *     NETCLIENTS http result=0 status=200 length=17 first_line=hello from nginx
 *     NETCLIENTS ntp result=0 time=2026-12-15T23:59:59Z
 *     NETCLIENTS done
 *
 * MQTT: connects to the broker, subscribes to "example/#", publishes one
 * message to "example/hello" and waits for the broker to deliver it back.
 * HTTP: GET of /hello.txt. NTP: one time request.
 *
 * The servers are on this machine: a context reaches its loopback as
 * 10.0.2.2. Their ports are typed as one line on the module's UART2 (the
 * image's serial port 1), for example
 *
 *     mqtt=1883 http=8080 ntp=12300
 *
 * within 30 s of "NETCLIENTS ready"; a port not given keeps its default
 * (1883, 80, 123).
 *
 * The image is freestanding: it calls the firmware only through the stubs
 * below, which the firmware binds by name when it loads the image. */
#include <stdint.h>

#include "appimg_import.h"
#include "osi_trace.h"
#include "vessik_datacall.h"
#include "vessik_os.h"
#include "vessik_uart.h"
#include "zv_httpc.h"
#include "zv_mqtt.h"
#include "zv_ntp.h"

/* ---- the import stubs ---- */

/* Calls an imported function with its own prototype. */
#define V(name) ((__typeof__(&name))stub_##name.fn)

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_msleep)
IMPORT(Vessik_Semaphore_Create)
IMPORT(Vessik_Semaphore_Acquire)
IMPORT(Vessik_Semaphore_Release)
IMPORT(Vessik_UART_Init)
IMPORT(Vessik_UART_SetCallback)
IMPORT(Vessik_UART_Read)
IMPORT(Vessik_DataCall_Start)
IMPORT(zv_mqtt_client_init)
IMPORT(zv_mqtt_client_deinit)
IMPORT(zv_mqtt_set_inpub_callback)
IMPORT(zv_mqtt_connect)
IMPORT(zv_mqtt_sub_unsub)
IMPORT(zv_mqtt_publish)
IMPORT(zv_mqtt_disconnect)
IMPORT(zv_mqtt_client_get_state)
IMPORT(zv_httpc_new)
IMPORT(zv_httpc_setopt)
IMPORT(zv_httpc_perform)
IMPORT(zv_httpc_getinfo)
IMPORT(zv_httpc_release)
IMPORT(zv_ntp_sync_time)

/* The console shows text trace records of level info and above. */
#define PRINT_TAG ((('N' & 0x7f) | (('E' & 0x7f) << 7) | (('T' & 0x7f) << 14) | (('C' & 0x7f) << 21)) | (3u << 28))
#define PRINT(fmt, ...) V(osiTracePrintf)(PRINT_TAG, "NETCLIENTS " fmt, ##__VA_ARGS__)

#define SERVER "10.0.2.2" /* this machine's 127.0.0.1, seen from a context */
#define PROFILE 1
#define WAIT_MS 30000

/* ---- small helpers a freestanding image needs ---- */

static void copy_text(char *dst, int size, const char *src, int n)
{
    int i = 0;
    for (; i < n && i < size - 1 && src[i] != '\0'; i++)
        dst[i] = src[i];
    dst[i] = '\0';
}

static int starts_with(const char *s, const char *prefix)
{
    while (*prefix != '\0')
        if (*s++ != *prefix++)
            return 0;
    return 1;
}

/* ---- the servers' ports, typed on UART2 ---- */

static uint32_t uart_sem;
static int mqtt_port = 1883;
static int http_port = 80;
static int ntp_port = 123;

static void on_uart(uint64_t event, uint32_t port, int64_t count)
{
    (void)event;
    (void)port;
    (void)count;
    V(Vessik_Semaphore_Release)(uart_sem);
}

/* Takes "name=port" words of `line`; an unknown word or a port outside
 * 1..65535 is named and left at its default. */
static void take_ports(const char *line)
{
    static const struct {
        const char *name;
        int *port;
    } ports[] = {{"mqtt=", &mqtt_port}, {"http=", &http_port}, {"ntp=", &ntp_port}};
    while (*line != '\0') {
        while (*line == ' ')
            line++;
        if (*line == '\0')
            break;
        int known = 0;
        for (unsigned i = 0; i < sizeof ports / sizeof ports[0]; i++) {
            if (!starts_with(line, ports[i].name))
                continue;
            const char *p = line;
            while (*p != '=')
                p++;
            p++;
            int value = 0;
            int digits = 0;
            while (*p >= '0' && *p <= '9' && value <= 65535) {
                value = value * 10 + (*p++ - '0');
                digits++;
            }
            if (digits > 0 && value >= 1 && value <= 65535 && (*p == ' ' || *p == '\0')) {
                *ports[i].port = value;
                known = 1;
            }
        }
        const char *end = line;
        while (*end != ' ' && *end != '\0')
            end++;
        if (!known) {
            char word[32];
            copy_text(word, sizeof word, line, (int)(end - line));
            PRINT("ignored \"%s\": words are mqtt=, http= and ntp= with a port 1..65535", word);
        }
        line = end;
    }
}

/* Reads one line from UART2 (WAIT_MS at most) and takes its ports. */
static void read_ports(void)
{
    char line[96];
    int len = 0;
    for (int waited = 0; waited < WAIT_MS; waited += 1000) {
        if (V(Vessik_Semaphore_Acquire)(uart_sem, 1000) != 0)
            continue;
        uint8_t buf[32];
        int n;
        while ((n = V(Vessik_UART_Read)(1, buf, sizeof buf)) > 0) {
            for (int i = 0; i < n; i++) {
                if (buf[i] == '\r' || buf[i] == '\n') {
                    if (len == 0)
                        continue;
                    line[len] = '\0';
                    take_ports(line);
                    return;
                }
                if (len < (int)sizeof line - 1)
                    line[len++] = (char)buf[i];
            }
        }
    }
    PRINT("no ports typed on uart2: the defaults");
}

/* ---- MQTT ---- */

struct mqtt_result {
    uint32_t sem;
    volatile int code;
};

static struct mqtt_result mqtt_step = {0, -1};
static uint32_t mqtt_got_sem;
static volatile int mqtt_received;
static char mqtt_topic[64];
static char mqtt_payload[64];

static void on_mqtt_done(mqtt_client_t *client, void *arg, int code)
{
    (void)client;
    struct mqtt_result *r = arg;
    r->code = code;
    V(Vessik_Semaphore_Release)(r->sem);
}

static void on_mqtt_message(mqtt_client_t *client, void *arg, int pkt_id, const char *topic, const uint8_t *payload,
                            int payload_len)
{
    (void)client;
    (void)arg;
    (void)pkt_id;
    if (mqtt_received++ > 0)
        return;
    copy_text(mqtt_topic, sizeof mqtt_topic, topic, 63);
    copy_text(mqtt_payload, sizeof mqtt_payload, (const char *)payload, payload_len);
    V(Vessik_Semaphore_Release)(mqtt_got_sem);
}

/* Runs one request whose answer comes to on_mqtt_done: its code, or the
 * call's own refusal, or -100 when no answer came in time. */
static int mqtt_wait(int called)
{
    if (called != 0)
        return called;
    if (V(Vessik_Semaphore_Acquire)(mqtt_step.sem, WAIT_MS) != 0)
        return -100;
    return mqtt_step.code;
}

static void run_mqtt(void)
{
    mqtt_step.sem = V(Vessik_Semaphore_Create)(1, 0);
    mqtt_got_sem = V(Vessik_Semaphore_Create)(1, 0);
    zv_mqtt_client_option_t opt = {0};
    opt.pdp_cid = PROFILE;
    opt.version = 4; /* MQTT 3.1.1 */
    opt.clean_session = 1;
    opt.kalive_time = 60;
    opt.delivery_time = 5;
    opt.delivery_cnt = 3;
    opt.rec_buf_size = 2048;
    mqtt_client_t *client = 0;
    int connack = V(zv_mqtt_client_init)(&client, &opt);
    int subscribed = -1;
    int published = -1;
    int received = 0;
    if (connack == 0) {
        V(zv_mqtt_set_inpub_callback)(client, on_mqtt_message, 0);
        const zv_mqtt_connect_info_t info = {SERVER, mqtt_port, "netclients-example", 0, 0};
        connack = mqtt_wait(V(zv_mqtt_connect)(client, &info, on_mqtt_done, &mqtt_step));
    }
    if (connack == 0)
        subscribed = mqtt_wait(V(zv_mqtt_sub_unsub)(client, "example/#", 1, on_mqtt_done, &mqtt_step, 1));
    if (subscribed == 0) {
        static const char text[] = "hello from the module";
        published = mqtt_wait(
            V(zv_mqtt_publish)(client, "example/hello", text, sizeof text - 1, 1, 0, on_mqtt_done, &mqtt_step));
    }
    if (published == 0)
        received = V(Vessik_Semaphore_Acquire)(mqtt_got_sem, WAIT_MS) == 0;
    PRINT("mqtt connack=%d subscribed=%d published=%d received=%d topic=%s payload=%s", connack, subscribed,
          published, received, received ? mqtt_topic : "-", received ? mqtt_payload : "-");
    if (client != 0) {
        if (V(zv_mqtt_client_get_state)(client) != ZV_MQTT_STATE_IDLE && V(zv_mqtt_disconnect)(client) == 0) {
            for (int i = 0; i < 50 && V(zv_mqtt_client_get_state)(client) != ZV_MQTT_STATE_IDLE; i++)
                V(Vessik_msleep)(100);
        }
        V(zv_mqtt_client_deinit)(client);
    }
}

/* ---- HTTP ---- */

struct http_result {
    uint32_t sem;
    volatile int result;
    int status;
    int length;
    int first_line_done;
    char first_line[81];
    int first_line_len;
};

static void on_http_event(zv_httpc_t *client, int evt, int code, void *arg)
{
    struct http_result *r = arg;
    if (evt == ZV_HTTPC_EVT_RESPONSE) {
        V(zv_httpc_getinfo)(client, ZV_HTTPC_INFO_CODE, &r->status);
    } else if (evt == ZV_HTTPC_EVT_END || (evt == ZV_HTTPC_EVT_SESSION && code != 0)) {
        r->result = code;
        V(Vessik_Semaphore_Release)(r->sem);
    }
}

/* Counts the body and keeps its first line (80 characters at most). */
static int on_http_body(zv_httpc_t *client, void *arg, char *data, int size, unsigned char end)
{
    (void)client;
    (void)end;
    struct http_result *r = arg;
    r->length += size;
    for (int i = 0; i < size && !r->first_line_done; i++) {
        if (data[i] == '\r' || data[i] == '\n' || r->first_line_len == (int)sizeof r->first_line - 1)
            r->first_line_done = 1;
        else
            r->first_line[r->first_line_len++] = data[i];
    }
    return size;
}

static void run_http(void)
{
    static struct http_result r;
    r.sem = V(Vessik_Semaphore_Create)(1, 0);
    r.result = -100;
    r.status = 0;
    char url[64];
    /* "http://10.0.2.2:<port>/hello.txt" */
    static const char head[] = "http://" SERVER ":";
    int n = 0;
    for (; head[n] != '\0'; n++)
        url[n] = head[n];
    char digits[6];
    int d = 0;
    for (int port = http_port; port > 0; port /= 10)
        digits[d++] = (char)('0' + port % 10);
    while (d > 0)
        url[n++] = digits[--d];
    copy_text(url + n, (int)sizeof url - n, "/hello.txt", 10);

    zv_httpc_t client = 0;
    int perform = V(zv_httpc_new)(&client, on_http_event, &r);
    if (perform == 0) {
        V(zv_httpc_setopt)(&client, ZV_HTTPC_OPT_PDP_CID, PROFILE);
        V(zv_httpc_setopt)(&client, ZV_HTTPC_OPT_METHOD, 1); /* GET */
        V(zv_httpc_setopt)(&client, ZV_HTTPC_OPT_WRITE_CB, on_http_body);
        V(zv_httpc_setopt)(&client, ZV_HTTPC_OPT_WRITE_ARG, &r);
        V(zv_httpc_setopt)(&client, ZV_HTTPC_OPT_URL, url);
        perform = V(zv_httpc_perform)(&client);
    }
    if (perform == 0 && V(Vessik_Semaphore_Acquire)(r.sem, WAIT_MS) != 0)
        r.result = -100;
    if (perform != 0)
        r.result = perform;
    r.first_line[r.first_line_len] = '\0';
    PRINT("http result=%d status=%d length=%d first_line=%s", r.result, r.status, r.length, r.first_line);
    if (client != 0)
        V(zv_httpc_release)(&client);
}

/* ---- NTP ---- */

static uint32_t ntp_sem;
static volatile uint32_t ntp_result = 0xFFFFFFFFu;
static struct tm ntp_time;

static void on_ntp(uint32_t client_id, uint32_t result, const struct tm *utc, void *arg)
{
    (void)client_id;
    (void)arg;
    ntp_result = result;
    if (utc != 0)
        ntp_time = *utc;
    V(Vessik_Semaphore_Release)(ntp_sem);
}

static void run_ntp(void)
{
    ntp_sem = V(Vessik_Semaphore_Create)(1, 0);
    const zv_ntp_sync_option opt = {PROFILE, 0, 2, 3};
    const int asked = V(zv_ntp_sync_time)(SERVER, (uint16_t)ntp_port, &opt, on_ntp, 0);
    if (asked < 1 || asked > ZV_NTP_CLIENT_MAX)
        ntp_result = (uint32_t)asked;
    else if (V(Vessik_Semaphore_Acquire)(ntp_sem, WAIT_MS) != 0)
        ntp_result = 0xFFFFFFFFu;
    if (ntp_result == ZV_NTP_SUCCESS)
        PRINT("ntp result=0 time=%04d-%02d-%02dT%02d:%02d:%02dZ", ntp_time.tm_year + 1900, ntp_time.tm_mon + 1,
              ntp_time.tm_mday, ntp_time.tm_hour, ntp_time.tm_min, ntp_time.tm_sec);
    else
        PRINT("ntp result=0x%08x time=-", (unsigned)ntp_result);
}

/* ---- the application ---- */

static void main_thread(void *argv)
{
    (void)argv;
    uart_sem = V(Vessik_Semaphore_Create)(1, 0);
    Vessik_UARTConfig cfg = {115200, 8, 1, 0, 0};
    Vessik_UARTInitStruct init = {&cfg, 0};
    const int uart = V(Vessik_UART_Init)(1, &init) | V(Vessik_UART_SetCallback)(1, on_uart);
    /* The network may still be registering: the data call is tried for 30 s. */
    Vessik_DataCallStartStruct start = {0, 0, "", "", ""};
    int call = -1;
    for (int i = 0; i < 30 && call != 0; i++) {
        call = V(Vessik_DataCall_Start)(PROFILE, 0, &start);
        if (call != 0)
            V(Vessik_msleep)(1000);
    }
    PRINT("ready uart=%d call=%d: type \"mqtt=PORT http=PORT ntp=PORT\" on uart2", uart, call);
    read_ports();
    PRINT("servers " SERVER " mqtt=%d http=%d ntp=%d", mqtt_port, http_port, ntp_port);
    run_mqtt();
    run_http();
    run_ntp();
    PRINT("done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr attr = {"netclients", 8192, 100, main_thread, 0};
    V(Vessik_Thread_Create)(&attr);
}
