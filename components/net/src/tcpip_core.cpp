/* The stack without a thread of its own, in place of lwIP's tcpip.c: the
 * core lock, callbacks queued to "net", and packet input and API calls run
 * in the caller's thread under the lock. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('N', 'E', 'T', 'T')

#include <string.h>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/memp.h"
#include "lwip/priv/tcpip_priv.h"
#include "lwip/tcpip.h"
#include "net_internal.h"
#include "net_thread.h"

// A deferred callback is wrapped in a pool message by postCallback, queued, and later run by
// netTcpipThread, which holds the core lock around the call. Packet input and API calls skip the
// queue: they take the same lock, call straight into the stack and return the function's result
// once it is done. tcpip_init comes before either, since it creates that lock.
sys_mutex_t lock_tcpip_core;

namespace {

enum : uint8_t {
    kMsgCallback = 0,
    kMsgCallbackStatic = 1,
    kMsgCallbackStaticWait = 2,
};

/* One queued callback, carried in a message of the library's pool. */
struct NetMsg {
    uint8_t type;
    tcpip_callback_fn function;
    void *ctx;
};
static_assert(sizeof(NetMsg) <= sizeof(struct tcpip_msg), "a callback fits the pool's message");

// ERR_MEM means the pool was empty or the post failed; function will not run then, so ctx is still
// the caller's to release. After ERR_OK the message belongs to netTcpipThread.
err_t postCallback(tcpip_callback_fn function, void *ctx)
{
    auto *msg = static_cast<NetMsg *>(memp_malloc(MEMP_TCPIP_MSG_API));
    if (msg == nullptr)
        return ERR_MEM;
    msg->type = kMsgCallback;
    msg->function = function;
    msg->ctx = ctx;
    if (!sys_post_event_to_APS(msg, 0)) {
        memp_free(MEMP_TCPIP_MSG_API, msg);
        return ERR_MEM;
    }
    return ERR_OK;
}

} // namespace

extern "C" {

void sys_lock_tcpip_core(void) { sys_mutex_lock(&lock_tcpip_core); }
void sys_unlock_tcpip_core(void) { sys_mutex_unlock(&lock_tcpip_core); }

void tcpip_init(tcpip_init_done_fn initfunc, void *arg)
{
    lwip_init(); /* calls sys_init: the timer list */
    if (sys_mutex_new(&lock_tcpip_core) != ERR_OK || lock_tcpip_core.id == 0)
        LWIP_ASSERT("failed to create lock_tcpip_core", 0);
    // Must follow both steps above: it arms timers through sys_timeout, which takes the core lock
    // and needs the kernel timer made by sys_init.
    sys_timeouts_init();
    if (initfunc != nullptr)
        initfunc(arg);
}

err_t tcpip_callback(tcpip_callback_fn function, void *ctx) { return postCallback(function, ctx); }
err_t tcpip_try_callback(tcpip_callback_fn function, void *ctx) { return postCallback(function, ctx); }

err_t tcpip_inpkt(struct pbuf *p, struct netif *inp, netif_input_fn input_fn)
{
    LOCK_TCPIP_CORE();
    err_t ret = input_fn(p, inp);
    UNLOCK_TCPIP_CORE();
    return ret;
}

err_t tcpip_input(struct pbuf *p, struct netif *inp)
{
    return tcpip_inpkt(p, inp, ip_input);
}

err_t tcpip_send_msg_wait_sem(tcpip_callback_fn fn, void *apimsg, sys_sem_t *sem)
{
    (void)sem;
    LOCK_TCPIP_CORE();
    // fn has finished before this returns, so sem is not needed. ERR_OK says only that fn ran; its
    // own result has to travel in apimsg.
    fn(apimsg);
    UNLOCK_TCPIP_CORE();
    return ERR_OK;
}

err_t tcpip_api_call(tcpip_api_call_fn fn, struct tcpip_api_call_data *call)
{
    LOCK_TCPIP_CORE();
    err_t err = fn(call);
    UNLOCK_TCPIP_CORE();
    return err;
}

static void freePbuf(void *p) { pbuf_free(static_cast<struct pbuf *>(p)); }
err_t pbuf_free_callback(struct pbuf *p) { return tcpip_try_callback(freePbuf, p); }
err_t mem_free_callback(void *m) { return tcpip_try_callback(mem_free, m); }

} // extern "C"

void netTcpipThread(void *m)
{
    auto *msg = static_cast<NetMsg *>(m);
    if (msg == nullptr) {
        OSI_LOGW("tcpip_thread: NULL message");
        return;
    }
    LOCK_TCPIP_CORE();
    switch (msg->type) {
    case kMsgCallback:
        msg->function(msg->ctx);
        // Freed only after the callback, so one that queues another callback needs a second free
        // pool entry.
        memp_free(MEMP_TCPIP_MSG_API, msg);
        break;
    case kMsgCallbackStatic:
        msg->function(msg->ctx);
        break;
    default:
        LWIP_ASSERT("tcpip_thread: invalid message", 0);
        break;
    }
    UNLOCK_TCPIP_CORE();
}
