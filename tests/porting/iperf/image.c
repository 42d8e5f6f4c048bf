/* An application image that runs lwIP's iperf app over the module's data
 * context: a server started on port 5001 (a second one on the same port
 * refused), which the test's iperf client reaches through a forward of the
 * host's loopback; then a client test towards the test's iperf server at
 * 127.0.0.1:<port>, the port typed on serial port 1 (the module's uart2).
 * The report callback's counts are reported for the test to check against
 * what the host's iperf sent and received. */
#include "porting_image.h"
#include "vessik_datacall.h"
#include "vessik_os.h"
#include "vessik_uart.h"

IMPORT(osiTracePrintf)
IMPORT(Vessik_Thread_Create)
IMPORT(Vessik_msleep)
IMPORT(Vessik_DataCall_Start)
IMPORT(Vessik_DataCall_GetInfo)
IMPORT(Vessik_Semaphore_Create)
IMPORT(Vessik_Semaphore_Acquire)
IMPORT(Vessik_Semaphore_Release)
IMPORT(Vessik_UART_Init)
IMPORT(Vessik_UART_SetCallback)
IMPORT(Vessik_UART_Read)
IMPORT(lwiperf_start_tcp_server)
IMPORT(lwiperf_start_tcp_server_default)
IMPORT(lwiperf_start_tcp_client)

#define V(name) CALL(name, __typeof__(&name))

/* lwIP's address record as the firmware lays it out (IPv4 and IPv6, IPv6
 * addresses with their zone). */
typedef struct {
    union {
        uint32_t ip6[5];
        uint32_t ip4;
    } u_addr;
    uint8_t type; /* 0: IPv4 */
} ip_addr_t;

enum { REPORT_DONE_SERVER = 0, REPORT_DONE_CLIENT = 1 };

typedef void (*lwiperf_report_fn)(void *arg, int report_type, const ip_addr_t *local_addr, uint16_t local_port,
                                  const ip_addr_t *remote_addr, uint16_t remote_port, uint32_t bytes_transferred,
                                  uint32_t ms_duration, uint32_t bandwidth_kbitpsec);

void *lwiperf_start_tcp_server(const ip_addr_t *local_addr, uint16_t local_port, lwiperf_report_fn report_fn,
                               void *report_arg);
void *lwiperf_start_tcp_server_default(lwiperf_report_fn report_fn, void *report_arg);
void *lwiperf_start_tcp_client(const ip_addr_t *remote_addr, uint16_t remote_port, int type,
                               lwiperf_report_fn report_fn, void *report_arg);

/* What the report callback saw of one session. */
struct session {
    uint32_t done_sem;
    volatile int type;
    volatile uint32_t bytes;
    volatile uint32_t ms;
    volatile int arg_ok;
};

static uint32_t rx_sem;
static struct session server_session = {0, -1, 0, 0, 0};
static struct session client_session = {0, -1, 0, 0, 0};

static void on_rx(uint64_t event, uint32_t port, int64_t count)
{
    (void)event;
    (void)port;
    (void)count;
    V(Vessik_Semaphore_Release)(rx_sem);
}

/* Called on the stack's thread when a session ends. */
static void on_report(void *arg, int type, const ip_addr_t *local_addr, uint16_t local_port,
                      const ip_addr_t *remote_addr, uint16_t remote_port, uint32_t bytes, uint32_t ms,
                      uint32_t kbit)
{
    (void)local_addr;
    (void)local_port;
    (void)remote_addr;
    (void)remote_port;
    (void)kbit;
    struct session *session = arg;
    session->arg_ok = session == &server_session || session == &client_session;
    if (!session->arg_ok)
        return;
    session->bytes = bytes;
    session->ms = ms;
    session->type = type;
    V(Vessik_Semaphore_Release)(session->done_sem);
}

/* A decimal port from the module's uart2; 0 when none came. */
static uint32_t read_port(void)
{
    uint32_t port = 0;
    for (int rounds = 0; rounds < 60; rounds++) {
        if (V(Vessik_Semaphore_Acquire)(rx_sem, 1000) != 0)
            continue;
        uint8_t buf[32];
        const int n = V(Vessik_UART_Read)(1, buf, sizeof buf);
        for (int i = 0; i < n; i++) {
            if ((buf[i] == '\r' || buf[i] == '\n') && port != 0)
                return port;
            if (buf[i] >= '0' && buf[i] <= '9')
                port = port * 10 + (buf[i] - '0');
        }
    }
    return 0;
}

static void main_thread(void *argv)
{
    (void)argv;
    rx_sem = V(Vessik_Semaphore_Create)(1, 0);
    server_session.done_sem = V(Vessik_Semaphore_Create)(1, 0);
    client_session.done_sem = V(Vessik_Semaphore_Create)(1, 0);
    Vessik_UARTConfig cfg = {115200, 8, 1, 0, 0};
    Vessik_UARTInitStruct init = {&cfg, 0};
    const int uart = V(Vessik_UART_Init)(1, &init) | V(Vessik_UART_SetCallback)(1, on_rx);
    Vessik_DataCallStartStruct start = {0, 0, "", "", ""};
    int call = -1;
    for (int i = 0; i < 10 && call != 0; i++) {
        call = V(Vessik_DataCall_Start)(1, 0, &start);
        if (call != 0)
            V(Vessik_msleep)(1000);
    }
    /* The server on the default port; the same port again is refused. */
    const ip_addr_t any = {{.ip4 = 0}, 0};
    const int server = V(lwiperf_start_tcp_server)(&any, 5001, on_report, &server_session) != 0;
    const int server_again = V(lwiperf_start_tcp_server_default)(on_report, &server_session) != 0;
    Vessik_DataCallInfoStruct info;
    V(Vessik_DataCall_GetInfo)(1, 0, &info);
    const uint8_t *ip = (const uint8_t *)&info.v4.addr.ip;
    REPORT("iperf uart=%d call=%d server=%d server_again=%d ip=%u.%u.%u.%u", uart, call, server, server_again, ip[0],
           ip[1], ip[2], ip[3]);
    REPORT("iperf ready");

    /* The test's client sends for 2 s. */
    const int served = server && V(Vessik_Semaphore_Acquire)(server_session.done_sem, 60000) == 0;
    V(Vessik_msleep)(1000);
    REPORT("iperf served=%d server_type=%d server_bytes=%u server_arg=%d", served, server_session.type,
           (unsigned)server_session.bytes, server_session.arg_ok);
    REPORT("iperf served");

    const uint32_t port = read_port();
    const ip_addr_t loopback = {{.ip4 = 0x0100007fu}, 0}; /* 127.0.0.1 in network order */
    const int client =
        port != 0 && V(lwiperf_start_tcp_client)(&loopback, (uint16_t)port, 0, on_report, &client_session) != 0;
    /* The client sends for 10 s. */
    const int ended = client && V(Vessik_Semaphore_Acquire)(client_session.done_sem, 30000) == 0;
    /* The stack's packet trace floods the console while the test runs: the
     * report waits until the trace has drained. */
    V(Vessik_msleep)(1000);
    REPORT("iperf port=%u client=%d ended=%d type=%d bytes=%u ms=%u arg=%d", (unsigned)port, client, ended,
           client_session.type, (unsigned)client_session.bytes, (unsigned)client_session.ms, client_session.arg_ok);
    REPORT("iperf done");
}

void app_enter(void *param)
{
    (void)param;
    Vessik_ThreadAttr main_attr = {"img_iperf", 8192, 100, main_thread, NULL};
    V(Vessik_Thread_Create)(&main_attr);
}
