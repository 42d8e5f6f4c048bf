/* The PPP link of a dial-up call: a data-mode channel's bytes into the PPP
 * session and its output back, with flow control both ways.
 *
 * Lock order: the core lock, then the data-mode engine's list lock (taken
 * inside its read and write calls). The engine calls our event function
 * under its list lock, so that function only posts work to "net". */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('P', 'P', 'P', 'L')
#include "ppp_serial.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/tcpip.h"
#include "net_thread.h"
#include "osi_api.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"

namespace pppserial {
namespace {

struct Link {
    zv_dispatch *ch;
    pppSession_t *session;
    uint8_t *queue; /* output waiting for room on the channel */
    uint32_t queued;
    bool ending;
    int end_code;
    zorv_ppp_ended_cb_t ended;
    void *ended_ctx;
};

constexpr int kMaxLinks = 4;
constexpr int32_t kReadChunk = 1024;

/* Under the core lock. */
Link *gLinks[kMaxLinks];

Link *findLink(const zv_dispatch *ch)
{
    for (Link *l : gLinks)
        if (l != nullptr && l->ch == ch)
            return l;
    return nullptr;
}

bool addLink(Link *link)
{
    for (Link *&l : gLinks)
        if (l == nullptr) {
            l = link;
            return true;
        }
    return false;
}

void removeLink(Link *link)
{
    for (Link *&l : gLinks)
        if (l == link)
            l = nullptr;
}

void freeLink(Link *link)
{
    if (link == nullptr)
        return;
    free(link->queue);
    free(link);
}

void post(osiCallback_t fn, zv_dispatch *ch)
{
    if (!osiThreadCallback(netGetTaskID(), fn, ch))
        OSI_LOGE("ppp link: cannot post to net");
}

/* Queued output into the channel, oldest first. */
void flushQueue(Link *link)
{
    if (link->queued == 0)
        return;
    const int32_t n = zorv_data_engine_write(link->ch, link->queue, int32_t(link->queued));
    if (n <= 0)
        return;
    link->queued -= uint32_t(n);
    memmove(link->queue, link->queue + n, link->queued);
}

/* ---- on "net" ---- */

/* The link's session while it takes input, else null. */
pppSession_t *inputSession(const zv_dispatch *ch)
{
    LOCK_TCPIP_CORE();
    const Link *link = findLink(ch);
    pppSession_t *s = link != nullptr && !link->ending ? link->session : nullptr;
    UNLOCK_TCPIP_CORE();
    return s;
}

/* The core lock is taken a chunk at a time (inside the session's input),
 * never across the loop: while the host keeps sending, every other user of
 * the stack still gets it between two chunks. Only "net" ends a link, so
 * the session stays the link's until this returns. */
void serialRx(void *ctx)
{
    auto *ch = static_cast<zv_dispatch *>(ctx);
    uint8_t buf[kReadChunk];
    for (pppSession_t *s = inputSession(ch); s != nullptr; s = inputSession(ch)) {
        const int32_t n = zorv_data_engine_read(ch, buf, sizeof buf);
        if (n <= 0)
            break;
        pppSessionInput(s, buf, int(n));
    }
}

void serialDrained(void *ctx)
{
    auto *ch = static_cast<zv_dispatch *>(ctx);
    LOCK_TCPIP_CORE();
    Link *link = findLink(ch);
    if (link != nullptr) {
        flushQueue(link);
        if (link->queued == 0 && link->session != nullptr)
            pppSessionResumeDownlink(link->session);
    }
    UNLOCK_TCPIP_CORE();
}

/* Tears the link down outside the core lock: the session, the consumer,
 * then the channel goes back to command mode. */
void serialEnd(void *ctx)
{
    auto *ch = static_cast<zv_dispatch *>(ctx);
    LOCK_TCPIP_CORE();
    Link *link = findLink(ch);
    if (link != nullptr)
        removeLink(link);
    UNLOCK_TCPIP_CORE();
    if (link == nullptr)
        return;
    OSI_LOGI("ppp link end %d on %p", link->end_code, ch);
    zorv_dispatch_set_ppp_session(ch, nullptr);
    pppSessionDelete(link->session);
    zorv_data_engine_remove(ch);
    const int mode = zorv_dispatch_get_mode(ch);
    if (mode == ZV_DATA_MODE_DATA || mode == ZV_DATA_MODE_DATA_ESCAPE)
        zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_END, ch);
    if (link->ended != nullptr)
        link->ended(ch, link->end_code, link->ended_ctx);
    freeLink(link);
}

/* ---- the session's callbacks (under the core lock) ---- */

/* Whole chunks only: a chunk is taken by the channel and the queue, or
 * refused whole when the queue is full, so the count is never more than
 * what will reach the channel. */
uint32_t linkWrite(void *ctx, const uint8_t *data, uint32_t len)
{
    auto *link = static_cast<Link *>(ctx);
    flushQueue(link);
    uint32_t taken = 0;
    if (link->queued == 0) {
        const int32_t n = zorv_data_engine_write(link->ch, data, int32_t(len));
        if (n < 0)
            return 0;
        taken = uint32_t(n);
    }
    const uint32_t rest = len - taken;
    if (rest == 0)
        return len;
    if (link->queued + rest > ZV_PPP_TX_QUEUE_MAX) {
        OSI_LOGW("ppp link output queue full: %u of %u bytes not sent", unsigned(rest), unsigned(len));
        return taken;
    }
    memcpy(link->queue + link->queued, data + taken, rest);
    link->queued += rest;
    return len;
}

int linkFlowControl(void *ctx)
{
    auto *link = static_cast<Link *>(ctx);
    if (link->queued > 0)
        return PPP_FLOWCTRL_FULL;
    return zorv_data_engine_read_avail(link->ch) > 0 ? PPP_FLOWCTRL_INPUT_WAITING : PPP_FLOWCTRL_SEND;
}

void linkEnd(void *ctx, int err_code)
{
    auto *link = static_cast<Link *>(ctx);
    if (link->ending)
        return;
    link->ending = true;
    link->end_code = err_code;
    post(serialEnd, link->ch);
}

/* ---- on "zv data", under the engine's list lock: post only ---- */

void engineEvent(zv_dispatch *ch, uint32_t event)
{
    switch (event) {
    case ZV_DATA_EVENT_RX_ARRIVED:
        post(serialRx, ch);
        break;
    case ZV_DATA_EVENT_TX_COMPLETE:
    case ZV_DATA_EVENT_TX_NO_MEMORY:
        post(serialDrained, ch);
        break;
    default:
        break;
    }
}

} // namespace
} // namespace pppserial

using namespace pppserial;

extern "C" {

int zorv_ppp_serial_start(struct zv_dispatch *ch, uint8_t cid, uint8_t sim, int activated_by_ppp,
                          zorv_ppp_ended_cb_t ended, void *ended_ctx)
{
    if (ch == nullptr)
        return -1;
    auto *link = static_cast<Link *>(calloc(1, sizeof(Link)));
    if (link == nullptr)
        return -1;
    link->queue = static_cast<uint8_t *>(malloc(ZV_PPP_TX_QUEUE_MAX));
    link->ch = ch;
    link->ended = ended;
    link->ended_ctx = ended_ctx;
    LOCK_TCPIP_CORE();
    const bool added = link->queue != nullptr && findLink(ch) == nullptr && addLink(link);
    UNLOCK_TCPIP_CORE();
    if (!added) {
        freeLink(link);
        return -1;
    }
    if (zorv_data_engine_add(ch, ZV_PPP_RX_RING, ZV_PPP_TX_RING, engineEvent) != 0) {
        LOCK_TCPIP_CORE();
        removeLink(link);
        UNLOCK_TCPIP_CORE();
        freeLink(link);
        return -1;
    }
    pppSession_t *s = pppSessionCreate(cid, sim, nullptr, linkWrite, link, linkEnd, link, linkFlowControl, link,
                                       activated_by_ppp);
    LOCK_TCPIP_CORE();
    link->session = s;
    if (s == nullptr)
        removeLink(link);
    UNLOCK_TCPIP_CORE();
    if (s == nullptr) {
        zorv_data_engine_remove(ch);
        freeLink(link);
        return -1;
    }
    zorv_dispatch_set_ppp_session(ch, s);
    /* Bytes that came before the session was recorded. */
    post(serialRx, ch);
    return 0;
}

int zorv_ppp_serial_hangup(struct zv_dispatch *ch, int at_once)
{
    LOCK_TCPIP_CORE();
    Link *link = findLink(ch);
    const bool ok = link != nullptr && link->session != nullptr && pppSessionClose(link->session, at_once);
    UNLOCK_TCPIP_CORE();
    return ok ? 0 : -1;
}

pppSession_t *zorv_ppp_serial_session(struct zv_dispatch *ch)
{
    LOCK_TCPIP_CORE();
    Link *link = findLink(ch);
    pppSession_t *s = link != nullptr ? link->session : nullptr;
    UNLOCK_TCPIP_CORE();
    return s;
}

} // extern "C"
