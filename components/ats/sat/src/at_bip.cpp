// The bearer-independent protocol client: the card's one data channel (id 1)
// over a packet-data context and a TCP or UDP socket of the event-style
// socket API. Everything runs on the AT event thread: the toolkit handler's
// channel commands, the modem's attach and activation answers and the
// socket's events (the socket belongs to that thread).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'T', 'K', 'B')

#include <stdlib.h>
#include <string.h>

#include "at_sat_internal.h"
#include "ats_sat.h"
#include "cfw_event.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_socket.h"
#include "cfw_uti.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "net_thread.h"
#include "netif_ps.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at_event.h"

namespace {

enum bip_sm_status : uint8_t { BIP_IDLE = 0, BIP_ATTACHED = 1, BIP_ACTIVED = 2, BIP_SOCKET = 3, BIP_CONNECTED = 4 };

enum : uint8_t { kOpen = 0x40, kClose = 0x41, kReceive = 0x42, kSend = 0x43, kStatus = 0x44, kRefresh = 0x01 };

constexpr uint16_t kMaxBuffer = 1500;
constexpr uint16_t kReceiveChunk = 237;
constexpr uint32_t kReceiveLimit = 50000;
constexpr uint8_t kAddrIpv4 = 0x21, kAddrIpv6 = 0x57;
constexpr uint8_t kEventDataAvailable = 9, kEventChannelStatus = 10;
constexpr uint32_t kErrNotAttached = 0x10080004;
constexpr uint8_t kMaxRetries = 3;
constexpr unsigned kContextFirst = 1, kContextLast = 7;

/* The OPEN CHANNEL answer record handed to the modem. */
struct CFW_SAT_CHANNEL {
    uint8_t nStatus[2];
    uint16_t nBufferSize;
    uint8_t nBearerType;
    uint8_t pad;
    CFW_GPRS_QOS Qos;
    uint8_t nPacketType;
    uint8_t pad2[1];
};
static_assert(sizeof(CFW_GPRS_QOS) == 32, "QoS record is 32 bytes");
static_assert(sizeof(CFW_SAT_CHANNEL) == 40, "channel record is 40 bytes");

struct BipText {
    uint8_t *data;
    uint8_t length;
};

struct receive_buffer {
    receive_buffer *next;
    uint16_t size;
    uint16_t offset;
    uint8_t data[];
};

struct BipReceive {
    uint8_t buffer[1 + kReceiveChunk];
    uint16_t total_len;
    receive_buffer *first;
};

struct BipState {
    bip_sm_status bip_status;
    uint8_t bip_command;
    uint8_t bip_channel_id;
    uint8_t bip_qualifier;
    uint8_t bip_cid;
    bool bip_active_gprs;
    uint8_t bip_bearer_type;
    CFW_GPRS_QOS bip_qos;
    uint8_t bip_pdp_type;
    BipText apn, user, passwd;
    uint8_t bip_protocol;
    uint8_t bip_type;
    uint16_t bip_buffer_size;
    uint8_t bip_addrtype;
    union {
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
    } bip_addr;
    SOCKET bip_socket; /* 0 none (socket 0 is never handed to the channel: see takeSocket) */
    bool socketValid;
    /* The socket whose close answer (1002) goes on with the channel's close
     * (0 none). The channel lets go of a socket as soon as it closes it: the
     * socket layer answers later, and by then the number may name a new
     * socket, of the channel or of another user of the stack; a close whose
     * answer changes nothing is not noted here. */
    SOCKET closingSocket;
    /* The channel's set-up, counted by at_bip_reset: the modem's answers
     * (attach, activation, the IPv6 address) carry the set-up that asked,
     * and one that was given up since (reset, closed, opened again) does
     * not act on the channel of today. */
    uint32_t setup;
    uint8_t bip_retry_num;
    uint8_t bip_oc_tr_status;
    uint8_t *sendData;
    uint16_t sendLength;
    BipReceive rdata;
    uint8_t sim;
    uint8_t ipv6Waits;
    /* A context this client activated for a channel it has let go of, while
     * its deactivation is on its way (0 none): no new channel takes it. */
    uint8_t retiringCid;
};

BipState gBip = {};
/* The wait for a context's IPv6 address, in steps (created once). */
osiTimer_t *gIpv6Wait = nullptr;
constexpr uint32_t kIpv6WaitMs = 2000;
constexpr uint8_t kIpv6Waits = 11;

void socketStep(uint8_t sim);

CFW_SIM_ID simOf(uint8_t sim) { return CFW_SIM_ID(sim); }

/* The current set-up as an answer's context, and whether an answer is its. */
void *setupTag() { return reinterpret_cast<void *>(uintptr_t(gBip.setup)); }
bool currentSetup(void *ctx, const char *what)
{
    if (uintptr_t(ctx) == uintptr_t(gBip.setup))
        return true;
    OSI_LOGI("stk: %s of a channel set-up given up: ignored", what);
    return false;
}
const CFW_EVENT *cfwEventOf(const osiEvent_t *event) { return reinterpret_cast<const CFW_EVENT *>(event); }

void freeText(BipText &t)
{
    free(t.data);
    t = {};
}

bool keepText(BipText &t, const uint8_t *data, uint8_t length)
{
    freeText(t);
    if (length == 0)
        return true;
    t.data = static_cast<uint8_t *>(malloc(size_t(length) + 1));
    if (t.data == nullptr)
        return false;
    memcpy(t.data, data, length);
    t.data[length] = 0;
    t.length = length;
    return true;
}

void at_bip_clean_receive_buffer()
{
    receive_buffer *node = gBip.rdata.first;
    while (node != nullptr) {
        receive_buffer *next = node->next;
        free(node);
        node = next;
    }
    gBip.rdata.first = nullptr;
    gBip.rdata.total_len = 0;
}

bool linkEstablished()
{
    const uint8_t s = gBip.bip_status;
    return ((s == BIP_SOCKET || s == BIP_CONNECTED) && (gBip.bip_type == SOCK_STREAM || gBip.bip_type == SOCK_DGRAM)) ||
           (s == BIP_ACTIVED && gBip.bip_type == SOCK_DGRAM);
}

void channelStatus(uint8_t out[2])
{
    if (gBip.bip_channel_id == 0) {
        out[0] = out[1] = 0;
        return;
    }
    const bool up = linkEstablished();
    out[0] = uint8_t(gBip.bip_channel_id | (up ? 0x80 : 0));
    out[1] = up ? 0x00 : 0x05;
}

uint8_t freeSpace()
{
    const int room = int(gBip.bip_buffer_size) - int(gBip.sendLength);
    return uint8_t(room < 0 ? 0 : room > 255 ? 255 : room);
}

/* The channel has no socket any more (it is closed, or being closed): a
 * set-up that goes on makes a new one from the context it still has, never
 * binds, connects or sends on a number it let go of. */
void forgetSocket()
{
    gBip.socketValid = false;
    gBip.bip_socket = 0;
    if (gBip.bip_status == BIP_SOCKET || gBip.bip_status == BIP_CONNECTED)
        gBip.bip_status = BIP_ACTIVED;
}

/* Closes the channel's socket; its close answer changes nothing. */
void closeSocket()
{
    if (gBip.socketValid) {
        const SOCKET s = gBip.bip_socket;
        forgetSocket();
        CFW_TcpipSocketClose(s);
    }
    forgetSocket();
}

/* Closes the channel's socket so that its close answer goes on with the
 * channel's close; false when the socket layer refused (the socket is
 * forgotten all the same). */
bool closeSocketAnnounced()
{
    if (!gBip.socketValid)
        return false;
    const SOCKET s = gBip.bip_socket;
    forgetSocket();
    gBip.closingSocket = s;
    if (CFW_TcpipSocketClose(s) == 0)
        return true;
    gBip.closingSocket = 0;
    return false;
}

void releaseContext(uint8_t sim)
{
    if (gBip.bip_cid != 0) {
        TCPIP_netif_destory(gBip.bip_cid, sim);
        CFW_ReleaseCID(gBip.bip_cid, simOf(sim));
    }
    gBip.bip_cid = 0;
}

/* The end of a context retired below: its interface and its id are given
 * back, whatever the modem answered to the deactivation. */
void letGoOfRetired(uint8_t cid, uint8_t sim)
{
    TCPIP_netif_destory(cid, sim);
    CFW_ReleaseCID(cid, simOf(sim));
    if (gBip.retiringCid == cid)
        gBip.retiringCid = 0;
}

void callback_context_retired(void *ctx, const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwEventOf(event);
    const uint8_t sim = ev->nFlag;
    const uint8_t cid = uint8_t(uintptr_t(ctx));
    if (ev->nType != 0)
        OSI_LOGE("stk: deactivation of the retired context %d answered %d", cid, int(ev->nType));
    rpcEventFreeBlocks(event);
    letGoOfRetired(cid, sim);
}

/* The channel lets go of its context without a close answer to go on from
 * (the card opened a channel again, or closed one whose socket was gone). A
 * context this client activated itself is deactivated and its id given back,
 * or it would stay active and its id taken for good; one the client found
 * active belongs to another user and is only forgotten. */
void retireContext()
{
    const uint8_t cid = gBip.bip_cid, sim = gBip.sim;
    const bool own = gBip.bip_active_gprs;
    gBip.bip_cid = 0;
    gBip.bip_active_gprs = false;
    if (cid == 0 || !own)
        return;
    gBip.retiringCid = cid;
    const uint16_t uti =
        cfwRequestUTIEx(callback_context_retired, reinterpret_cast<void *>(uintptr_t(cid)), atEngineGetThreadId(), true);
    if (uti != CFW_UTI_INVALID && CFW_GprsAct(0, cid, uti, simOf(sim)) == 0)
        return;
    if (uti != CFW_UTI_INVALID)
        cfwReleaseUTI(uti);
    letGoOfRetired(cid, sim);
}

/* A channel command answered at once: nothing waits for it any more. */
void answerNow(uint8_t cmd, uint8_t result, uint8_t item, const void *data, uint8_t len, uint8_t sim)
{
    if (gBip.bip_command == cmd)
        gBip.bip_command = 0;
    satResponse(cmd, result, item, data, len, sim);
}

/* The terminal response of the channel command in bip_command. */
void at_bip_response(uint8_t nError, uint8_t sim)
{
    const uint8_t current = CFW_SatGetCurCMD(simOf(sim));
    const uint8_t cmd = gBip.bip_command;
    if (cmd == 0 || current != cmd || current == kRefresh)
        return;
    gBip.bip_command = 0;
    switch (cmd) {
    case kOpen: {
        CFW_SAT_CHANNEL rec = {};
        channelStatus(rec.nStatus);
        rec.nBufferSize = gBip.bip_buffer_size;
        rec.nBearerType = gBip.bip_bearer_type;
        if (gBip.bip_bearer_type == 2)
            memcpy(&rec.Qos, &gBip.bip_qos, 5);
        else if (gBip.bip_bearer_type == 11)
            memcpy(&rec.Qos, &gBip.bip_qos, 2);
        rec.nPacketType = 2;
        uint8_t result = gBip.bip_oc_tr_status;
        if (nError != 0) {
            at_bip_reset();
            result = nError;
        }
        answerNow(kOpen, result, 0, &rec, sizeof rec, sim);
        break;
    }
    case kSend: {
        const uint8_t room = freeSpace();
        answerNow(kSend, nError, 0, &room, 1, sim);
        break;
    }
    case kClose:
        answerNow(kClose, nError, 0, nullptr, 0, sim);
        break;
    default:
        break;
    }
}

/* Sends what the send buffer holds; the unsent tail moves to its start.
 * False on a socket error. */
bool flushSendBuffer()
{
    if (gBip.sendLength == 0)
        return true;
    int sent;
    if (gBip.bip_protocol == IPPROTO_UDP) {
        const uint8_t len = gBip.bip_addrtype == kAddrIpv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        sent = int(CFW_TcpipSocketSendto(gBip.bip_socket, gBip.sendData, gBip.sendLength, 0, &gBip.bip_addr, len));
    } else {
        sent = CFW_TcpipSocketSend(gBip.bip_socket, gBip.sendData, gBip.sendLength, 0);
    }
    if (sent < 0 || sent > gBip.sendLength)
        return false;
    memmove(gBip.sendData, gBip.sendData + sent, size_t(gBip.sendLength - sent));
    gBip.sendLength = uint16_t(gBip.sendLength - sent);
    return true;
}

void callback_tcpip(void *ctx);

bool createSocket(uint8_t sim)
{
    const int family = gBip.bip_addrtype == kAddrIpv6 ? AF_INET6 : AF_INET;
    const SOCKET s = CFW_TcpipSocketEX(family, gBip.bip_type, gBip.bip_protocol, callback_tcpip, sim);
    if (s < 0)
        return false;
    gBip.bip_socket = s;
    gBip.socketValid = true;
    return true;
}

/* Binds to the context's IPv4 address; false on a mismatch or failure. */
bool bindIpv4(struct netif *nif)
{
    if (nif == nullptr || ip4_addr_isany_val(*netif_ip4_addr(nif)))
        return false;
    struct sockaddr_in local = {};
    local.sin_len = sizeof local;
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ip4_addr_get_u32(netif_ip4_addr(nif));
    return CFW_TcpipSocketBind(gBip.bip_socket, &local, sizeof local) == 0;
}

bool bindIpv6(struct netif *nif, unsigned slot)
{
    if (nif == nullptr || slot >= LWIP_IPV6_NUM_ADDRESSES || !ip6_addr_isvalid(netif_ip6_addr_state(nif, slot)))
        return false;
    struct sockaddr_in6 local = {};
    local.sin6_len = sizeof local;
    local.sin6_family = AF_INET6;
    memcpy(&local.sin6_addr, netif_ip6_addr(nif, slot)->addr, 16);
    return CFW_TcpipSocketBind(gBip.bip_socket, &local, sizeof local) == 0;
}

/* Connects a TCP channel or, for UDP, sends what waits and answers at once. */
void connectOrAnswer(uint8_t sim, uint8_t refusedResult)
{
    if (gBip.bip_protocol == IPPROTO_UDP) {
        if (!flushSendBuffer())
            return at_bip_response(SAT_RESULT_NETWORK_UNABLE, sim);
        return at_bip_response(SAT_RESULT_OK, sim);
    }
    const uint8_t len = gBip.bip_addrtype == kAddrIpv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (CFW_TcpipSocketConnect(gBip.bip_socket, &gBip.bip_addr, len) != 0) {
        OSI_LOGE("Get OPEN CHANNEL ERROR!%d", refusedResult);
        closeSocket();
        at_bip_response(refusedResult, sim);
    }
}

void callback_gprs_attach(void *ctx, const osiEvent_t *event);
void callback_gprs_active(void *ctx, const osiEvent_t *event);

bool requestAttach(uint8_t sim)
{
    const uint16_t uti = cfwRequestUTIEx(callback_gprs_attach, setupTag(), atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID)
        return false;
    if (CFW_AttDetach(1, uti, 0, simOf(sim)) != 0) {
        cfwReleaseUTI(uti);
        return false;
    }
    return true;
}

void at_bipSetQos(uint8_t sim)
{
    CFW_GPRS_QOS qos = {};
    memcpy(&qos, &gBip.bip_qos, 5); /* precedence, delay, reliability, peak, mean */
    CFW_GprsSetReqQos(gBip.bip_cid, &qos, simOf(sim));
}

/* The context with the card's APN, user and password (nothing when all three
 * are empty). */
bool at_SetPdpCtx(uint8_t sim)
{
    if (gBip.apn.length == 0 && gBip.user.length == 0 && gBip.passwd.length == 0)
        return true;
    CFW_GPRS_PDPCONT_INFO_V2 *ctx = static_cast<CFW_GPRS_PDPCONT_INFO_V2 *>(calloc(1, sizeof(CFW_GPRS_PDPCONT_INFO_V2)));
    if (ctx == nullptr)
        return false;
    ctx->nPdpType = 3;
    ctx->PdnType = 1; /* IPv4 */
    /* An empty text has no bytes to copy (and no buffer). */
    auto copy = [](uint8_t *to, const BipText &t) {
        if (t.length != 0)
            memcpy(to, t.data, t.length);
    };
    ctx->nApnSize = gBip.apn.length;
    copy(ctx->pApn, gBip.apn);
    ctx->nApnUserSize = gBip.user.length;
    copy(ctx->pApnUser, gBip.user);
    ctx->nApnPwdSize = gBip.passwd.length;
    copy(ctx->pApnPwd, gBip.passwd);
    const bool ok = CFW_GprsSetPdpCxtV2(gBip.bip_cid, ctx, simOf(sim)) == 0;
    free(ctx);
    return ok;
}

/* Configures and activates bip_cid; false when the activation is refused.
 * A modem that wants the packet domain attached first gets an attach
 * request, unless this follows an attach already (`mayAttach` false). */
bool activateContext(uint8_t sim, bool mayAttach = true)
{
    if (gBip.bip_bearer_type == 2)
        at_bipSetQos(sim);
    if (!at_SetPdpCtx(sim))
        return false;
    const uint16_t uti = cfwRequestUTIEx(callback_gprs_active, setupTag(), atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID)
        return false;
    const uint32_t rc = CFW_GprsAct(1, gBip.bip_cid, uti, simOf(sim));
    if (rc == kErrNotAttached) {
        cfwReleaseUTI(uti);
        return mayAttach && requestAttach(sim);
    }
    if (rc != 0) {
        cfwReleaseUTI(uti);
        return false;
    }
    gBip.bip_active_gprs = true;
    return true;
}

void at_bip_process(uint8_t nCmdID, uint8_t sim);

void ipv6WaitStep(void *ctx)
{
    (void)ctx;
    if (gBip.bip_status == BIP_SOCKET && gBip.socketValid)
        socketStep(gBip.sim);
}

void socketStep(uint8_t sim)
{
    struct netif *nif = getGprsNetIf(sim, gBip.bip_cid);
    if (nif == nullptr) {
        closeSocket();
        if (gBip.bip_qualifier & 0x02) {
            if (++gBip.bip_retry_num <= kMaxRetries) {
                gBip.bip_status = BIP_IDLE;
                return at_bip_process(kOpen, sim);
            }
            return at_bip_response(SAT_RESULT_OK, sim);
        }
        return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
    }
    if (gBip.bip_addrtype == kAddrIpv6 && !ip6_addr_ispreferred(netif_ip6_addr_state(nif, 1))) {
        /* The global address is not usable yet: look again in a while. */
        if (gBip.ipv6Waits < kIpv6Waits) {
            gBip.ipv6Waits++;
            if (gIpv6Wait == nullptr)
                gIpv6Wait = osiTimerCreate(atEngineGetThreadId(), ipv6WaitStep, nullptr);
            if (gIpv6Wait != nullptr && osiTimerStart(gIpv6Wait, kIpv6WaitMs))
                return;
        }
    }
    const bool bound = gBip.bip_addrtype == kAddrIpv6 ? bindIpv6(nif, 1) : bindIpv4(nif);
    if (!bound) {
        OSI_LOGE("BIP socket ERROR");
        closeSocket();
        return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
    }
    connectOrAnswer(sim, SAT_RESULT_NETWORK_UNABLE);
}

/* Advances the link set-up from bip_status. */
void at_bip_process(uint8_t nCmdID, uint8_t sim)
{
    (void)nCmdID;
    gBip.sim = sim;
    switch (gBip.bip_status) {
    case BIP_IDLE: {
        uint8_t att = 0;
        if (CFW_GetGprsAttState(&att, simOf(sim)) != 0 || att == 0) {
            if (!requestAttach(sim))
                at_bip_response(SAT_RESULT_ME_UNABLE, sim);
            return;
        }
        gBip.bip_status = BIP_ATTACHED;
    }
        [[fallthrough]];
    case BIP_ATTACHED: {
        uint8_t active = 0;
        if (gBip.apn.length == 0) {
            for (unsigned cid = kContextFirst; cid <= kContextLast && active == 0; cid++) {
                uint8_t state = 0;
                if (cid != gBip.retiringCid && CFW_GetGprsActState(uint8_t(cid), &state, simOf(sim)) == 0 &&
                    state == 1)
                    active = uint8_t(cid);
            }
        }
        if (active == 0) {
            uint8_t cid = 0;
            if (gBip.bip_cid == 0) {
                if (CFW_GetFreeCID(&cid, simOf(sim)) != 0 || cid == 0)
                    return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
                gBip.bip_cid = cid;
            }
            if (!activateContext(sim))
                return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
            gBip.bip_status = BIP_ATTACHED;
            return;
        }
        OSI_LOGI("Set netif when using default cid.");
        gBip.bip_cid = active;
        TCPIP_netif_create(active, sim);
        gBip.bip_status = BIP_ACTIVED;
    }
        [[fallthrough]];
    case BIP_ACTIVED:
        if (!createSocket(sim))
            return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
        gBip.bip_status = BIP_SOCKET;
        [[fallthrough]];
    case BIP_SOCKET:
        return socketStep(sim);
    case BIP_CONNECTED:
        if (gBip.bip_protocol == IPPROTO_TCP && !flushSendBuffer())
            at_bip_response(SAT_RESULT_NETWORK_UNABLE, sim);
        return;
    }
}

void callback_gprs_attach(void *ctx, const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwEventOf(event);
    const uint8_t sim = ev->nFlag;
    rpcEventFreeBlocks(event);
    if (!currentSetup(ctx, "attach answer"))
        return;
    if (ev->nType == 1) {
        if (gBip.bip_cid == 0) {
            uint8_t cid = 0;
            if (CFW_GetFreeCID(&cid, simOf(sim)) != 0 || cid == 0)
                return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
            gBip.bip_cid = cid;
        }
        gBip.bip_status = BIP_ATTACHED;
        if (!activateContext(sim, false))
            at_bip_response(SAT_RESULT_ME_UNABLE, sim);
        return;
    }
    if (ev->nType != 0)
        return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
    if (gBip.bip_command == kClose)
        at_bip_response(SAT_RESULT_OK, sim);
    gBip.bip_status = BIP_IDLE;
}

void at_bip_ipv6_connect(void *ctx, const osiEvent_t *event)
{
    if (!currentSetup(ctx, "IPv6 address"))
        return;
    const uint8_t sim = gBip.sim;
    struct netif *nif = getGprsNetIf(sim, gBip.bip_cid);
    const unsigned slot = uint8_t(event->param1) == 0x30 ? 1 : 0;
    if (!gBip.socketValid || !bindIpv6(nif, slot))
        return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
    if (gBip.bip_protocol != IPPROTO_UDP && gBip.bip_protocol != IPPROTO_TCP) {
        OSI_LOGI("Response OPEN CHANNEL!");
        return at_bip_response(SAT_RESULT_NETWORK_UNABLE, sim);
    }
    connectOrAnswer(sim, SAT_RESULT_NETWORK_UNABLE);
}

void callback_gprs_active(void *ctx, const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwEventOf(event);
    const uint8_t sim = ev->nFlag;
    rpcEventFreeBlocks(event);
    if (!currentSetup(ctx, "activation answer"))
        return;
    if (ev->nType == 1) {
        TCPIP_netif_create(gBip.bip_cid, sim);
        uint8_t addr[21] = {};
        uint8_t len = sizeof addr, ipType = 0;
        if (CFW_GprsHostAddress(addr, &len, &ipType, gBip.bip_cid, simOf(sim)) != 0 || len == 0)
            return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
        gBip.bip_status = BIP_ACTIVED;
        if (!createSocket(sim))
            return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
        gBip.bip_status = BIP_SOCKET;
        struct netif *nif = getGprsNetIf(sim, gBip.bip_cid);
        const bool v4 = nif != nullptr && !ip4_addr_isany_val(*netif_ip4_addr(nif));
        if (gBip.bip_addrtype == kAddrIpv6) {
            gBip.ipv6Waits = 0;
            if (!zorv_SetPendingIdCmd_via_atEngine(setupTag(), EV_TCPIP_CFW_GPRS_IPV6_PREFERED, at_bip_ipv6_connect))
                return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
            OSI_LOGI(" waiting ipv6 prepared... ");
            return;
        }
        if (!v4 || !bindIpv4(nif)) {
            closeSocket();
            return at_bip_response(SAT_RESULT_ME_UNABLE, sim);
        }
        return connectOrAnswer(sim, SAT_RESULT_BIP_ERROR);
    }
    if (ev->nType != 0) {
        OSI_LOGE("stk: activation of cid %d failed, cause %d", gBip.bip_cid, int(ev->nParam2));
        if (gBip.bip_cid != 0)
            CFW_ReleaseCID(gBip.bip_cid, simOf(sim));
        gBip.bip_cid = 0;
        return at_bip_response(SAT_RESULT_BIP_ERROR, sim);
    }
    OSI_LOGI("GPRS deattached!");
    releaseContext(sim);
    if (CFW_SatGetCurCMD(simOf(sim)) == kClose)
        at_bip_response(SAT_RESULT_OK, sim);
    gBip.bip_active_gprs = false;
    gBip.bip_status = BIP_ATTACHED;
}

void deactivateContext(uint8_t sim)
{
    const uint16_t uti = cfwRequestUTIEx(callback_gprs_active, setupTag(), atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID || CFW_GprsAct(0, gBip.bip_cid, uti, simOf(sim)) != 0) {
        if (uti != CFW_UTI_INVALID)
            cfwReleaseUTI(uti);
        at_bip_response(SAT_RESULT_NETWORK_UNABLE, sim);
        releaseContext(sim);
    }
}

void eventDownload(uint8_t event, const uint8_t *data, uint8_t len, uint8_t sim)
{
    satResponse(SAT_ENVELOPE_EVENT_DOWNLOAD, 0, event, data, len, sim);
}

void callback_EV_CFW_TCPIP_REV_DATA_IND(SOCKET socket, uint32_t uDataSize, uint8_t sim)
{
    if (uDataSize == 0)
        return;
    if (uint32_t(gBip.rdata.total_len) + uDataSize > kReceiveLimit) {
        OSI_LOGW("stk: %u bytes arrived, %u wait already: not read", unsigned(uDataSize), gBip.rdata.total_len);
        return;
    }
    auto *node = static_cast<receive_buffer *>(malloc(sizeof(receive_buffer) + uDataSize + 8));
    if (node == nullptr)
        return;
    node->next = nullptr;
    node->offset = 0;
    uint32_t got = 0;
    while (got < uDataSize) {
        const int n = CFW_TcpipSocketRecv(socket, node->data + got, uint16_t(uDataSize - got), 0);
        if (n <= 0)
            break;
        got += uint32_t(n);
    }
    if (got == 0) {
        free(node);
        return;
    }
    node->size = uint16_t(got);
    receive_buffer **tail = &gBip.rdata.first;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = node;
    gBip.rdata.total_len = uint16_t(gBip.rdata.total_len + got);
    if (gBip.socketValid && socket == gBip.bip_socket &&
        (CFW_SatGetEventList(simOf(sim)) & (1u << kEventDataAvailable)) != 0) {
        const uint8_t data[3] = {uint8_t(gBip.bip_channel_id + 0x80), 0x00,
                                 uint8_t(gBip.rdata.total_len > 255 ? 255 : gBip.rdata.total_len)};
        eventDownload(kEventDataAvailable, data, sizeof data, sim);
    }
}

/* Reads what is still readable on the socket into the receive list. */
void drainSocket(SOCKET socket, uint8_t sim)
{
    constexpr uint16_t kChunk = 1500;
    uint8_t *chunk = static_cast<uint8_t *>(malloc(kChunk));
    if (chunk == nullptr)
        return;
    for (;;) {
        const int n = CFW_TcpipSocketRecv(socket, chunk, kChunk, MSG_PEEK);
        if (n <= 0)
            break;
        const uint16_t before = gBip.rdata.total_len;
        callback_EV_CFW_TCPIP_REV_DATA_IND(socket, uint32_t(n), sim);
        if (gBip.rdata.total_len == before)
            break; /* nothing more could be taken (the limit, or no memory) */
    }
    free(chunk);
}

void callback_tcpip(void *ctx)
{
    const osiEvent_t *ev = static_cast<const osiEvent_t *>(ctx);
    const uint8_t sim = uint8_t(ev->param3);
    const SOCKET socket = SOCKET(uint8_t(ev->param1));
    // Events of a socket the channel has let go of (closed for an error, a
    // reset or a new channel) are late: that socket is gone, and its number
    // may already name another. Only its close answer may still matter.
    const bool ours = gBip.socketValid && socket == gBip.bip_socket;
    if (!ours && ev->id != EV_CFW_TCPIP_SOCKET_CLOSE_RSP) {
        OSI_LOGI("stk: event %u of socket %d, not the channel's: ignored", unsigned(ev->id), int(socket));
        return;
    }
    switch (ev->id) {
    case EV_CFW_TCPIP_SOCKET_CONNECT_RSP:
        if (gBip.bip_status != BIP_CONNECTED) {
            at_bip_response(SAT_RESULT_OK, sim);
            gBip.bip_status = BIP_CONNECTED;
        }
        if (gBip.bip_protocol == IPPROTO_TCP && !flushSendBuffer())
            at_bip_response(SAT_RESULT_BIP_ERROR, sim);
        break;
    case EV_CFW_TCPIP_SOCKET_CLOSE_RSP:
        /* Only a close the channel asked for is answered; the channel let go
         * of that socket then (a socket of the channel's with the same
         * number is a newer one). */
        if (socket != gBip.closingSocket)
            break; /* a close whose answer changes nothing */
        gBip.closingSocket = 0;
        if (gBip.bip_cid == 0) {
            at_bip_response(SAT_RESULT_OK, sim);
            break;
        }
        if (gBip.bip_active_gprs || gBip.bip_bearer_type == 2) {
            deactivateContext(sim);
        } else {
            at_bip_response(SAT_RESULT_OK, sim);
            releaseContext(sim);
        }
        break;
    case EV_CFW_TCPIP_SOCKET_SEND_RSP:
        at_bip_response(SAT_RESULT_OK, sim);
        break;
    case EV_CFW_TCPIP_REV_DATA_IND:
        callback_EV_CFW_TCPIP_REV_DATA_IND(socket, ev->param2, sim);
        break;
    case EV_CFW_TCPIP_ERR_IND:
    case EV_CFW_TCPIP_CLOSE_IND:
        /* Error or closed by the peer: what arrived stays readable. A
         * connect that fails leaves OPEN CHANNEL waiting: it is answered. */
        if (gBip.bip_command == kOpen)
            at_bip_response(SAT_RESULT_NETWORK_UNABLE, sim);
        /* What the peer sent before it closed is taken first. */
        drainSocket(socket, sim);
        gBip.bip_status = BIP_ACTIVED;
        closeSocketAnnounced();
        gBip.bip_bearer_type = 0;
        if (ev->id == EV_CFW_TCPIP_CLOSE_IND &&
            (CFW_SatGetEventList(simOf(sim)) & (1u << kEventChannelStatus)) != 0) {
            const uint8_t data[2] = {gBip.bip_channel_id, 0x05};
            eventDownload(kEventChannelStatus, data, sizeof data, sim);
        }
        break;
    default:
        break;
    }
}

/* The channel-id check of CLOSE, RECEIVE and SEND; false (answered 0x3A)
 * when it fails. */
bool at_bip_check_channel_status(uint8_t cmd, uint8_t sim)
{
    uint8_t id = 0;
    uint8_t info;
    if (!CFW_SatGetChannelID(&id, simOf(sim))) {
        info = 0x00;
    } else {
        const bool mustMatch = cmd == kClose || cmd == kReceive || gBip.bip_cid != 0;
        if (mustMatch && gBip.bip_channel_id != 0 && id == gBip.bip_channel_id)
            return true;
        if (gBip.bip_channel_id == 0)
            info = 0x01;
        else if (id == gBip.bip_channel_id)
            info = 0x02;
        else
            info = 0x03;
    }
    answerNow(cmd, SAT_RESULT_BIP_ERROR, 0, &info, 1, sim);
    return false;
}

/* An APN in label format becomes dotted text. */
void apnToText(uint8_t *apn, uint8_t &len)
{
    if (len == 0 || len >= 48 || apn[0] == 0 || apn[0] >= len)
        return;
    unsigned i = 0;
    while (i < len) {
        const uint8_t label = apn[i];
        apn[i] = '.';
        i += unsigned(label) + 1;
    }
    memmove(apn, apn + 1, size_t(len - 1));
    len = uint8_t(len - 1);
}

void openChannel(uint8_t qualifier, uint8_t sim)
{
    gBip.bip_command = kOpen;
    retireContext();
    /* The channel opened again: the socket of the one before is closed, or
     * it would stay taken for good (the new set-up makes another). */
    closeSocket();
    at_bip_reset();
    gBip.bip_command = kOpen;
    gBip.sim = sim;
    uint16_t size = 0, port = 0;
    uint8_t bearer = 0, transport = 0;
    if (!CFW_SatGetOpenChannelBearerDes(&gBip.bip_qos, &gBip.bip_pdp_type, simOf(sim)) ||
        !CFW_SatGetOpenChannelNetInfoV2(&size, &bearer, &transport, &port, simOf(sim)))
        return answerNow(kOpen, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    if (size > kMaxBuffer) {
        gBip.bip_buffer_size = kMaxBuffer;
        gBip.bip_oc_tr_status = SAT_RESULT_MODIFIED;
    } else {
        gBip.bip_buffer_size = size;
        gBip.bip_oc_tr_status = SAT_RESULT_OK;
    }
    gBip.bip_bearer_type = bearer;
    gBip.sendData = static_cast<uint8_t *>(malloc(gBip.bip_buffer_size + 1u));
    if (gBip.sendData == nullptr)
        return answerNow(kOpen, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    if (bearer == 1)
        return answerNow(kOpen, SAT_RESULT_BEYOND_CAPABILITIES, 0, nullptr, 0, sim);
    if (bearer == 2 || bearer == 11) {
        uint8_t apn[50];
        uint8_t len = sizeof apn;
        if (!CFW_SatGetOpenChannelAPN(apn, &len, simOf(sim)) || len > sizeof apn)
            return answerNow(kOpen, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
        apnToText(apn, len);
        if (!keepText(gBip.apn, apn, len))
            return answerNow(kOpen, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    } else if (bearer != 3) {
        return answerNow(kOpen, SAT_RESULT_NOT_UNDERSTOOD, 0, nullptr, 0, sim);
    }
    uint8_t user[50], pass[32];
    uint8_t userLen = sizeof user, passLen = sizeof pass;
    if (!CFW_SatGetOpenChannelUserInfo(user, &userLen, pass, &passLen, simOf(sim)) || userLen > sizeof user ||
        passLen > sizeof pass || !keepText(gBip.user, user, userLen) || !keepText(gBip.passwd, pass, passLen))
        return answerNow(kOpen, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    if (transport == 1) {
        gBip.bip_protocol = IPPROTO_UDP;
        gBip.bip_type = SOCK_DGRAM;
    } else if (transport == 2) {
        gBip.bip_protocol = IPPROTO_TCP;
        gBip.bip_type = SOCK_STREAM;
    } else {
        return answerNow(kOpen, SAT_RESULT_BEYOND_CAPABILITIES, 0, nullptr, 0, sim);
    }
    uint8_t addr[16];
    uint8_t addrLen = sizeof addr, addrType = 0;
    if (!CFW_SatGetOpenChannelDestAddress(addr, &addrLen, &addrType, simOf(sim)) || addrLen > sizeof addr)
        return answerNow(kOpen, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    memset(&gBip.bip_addr, 0, sizeof gBip.bip_addr);
    if (addrType == kAddrIpv4 && addrLen == 4) {
        gBip.bip_addr.v4.sin_len = sizeof(sockaddr_in);
        gBip.bip_addr.v4.sin_family = AF_INET;
        gBip.bip_addr.v4.sin_port = lwip_htons(port);
        memcpy(&gBip.bip_addr.v4.sin_addr, addr, 4);
    } else if (addrType == kAddrIpv6 && addrLen == 16) {
        gBip.bip_addr.v6.sin6_len = sizeof(sockaddr_in6);
        gBip.bip_addr.v6.sin6_family = AF_INET6;
        gBip.bip_addr.v6.sin6_port = lwip_htons(port);
        memcpy(&gBip.bip_addr.v6.sin6_addr, addr, 16);
    } else {
        return answerNow(kOpen, SAT_RESULT_NOT_UNDERSTOOD, 0, nullptr, 0, sim);
    }
    gBip.bip_addrtype = addrType;
    gBip.bip_qualifier = qualifier;
    gBip.bip_channel_id = 1;
    if (qualifier & 0x01)
        return at_bip_process(kOpen, sim);
    CFW_SAT_CHANNEL rec = {};
    rec.nBufferSize = gBip.bip_buffer_size;
    rec.nBearerType = gBip.bip_bearer_type;
    rec.nPacketType = 2;
    gBip.bip_command = 0;
    answerNow(kOpen, gBip.bip_oc_tr_status, qualifier & 0x01, &rec, sizeof rec, sim);
    if (qualifier & 0x04)
        at_bip_process(kOpen, sim);
}

void receiveData(uint8_t sim)
{
    gBip.bip_command = kReceive;
    if (!at_bip_check_channel_status(kReceive, sim))
        return;
    uint8_t wanted = 0;
    if (!CFW_SatGetReceiveData(&wanted, simOf(sim)))
        return answerNow(kReceive, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    gBip.bip_command = 0;
    receive_buffer *node = gBip.rdata.first;
    if (gBip.rdata.total_len == 0 || node == nullptr) {
        const uint8_t none = 0xFF;
        return answerNow(kReceive, SAT_RESULT_OK, 0, &none, 1, sim);
    }
    unsigned n = wanted;
    if (n > gBip.rdata.total_len)
        n = gBip.rdata.total_len;
    if (n > kReceiveChunk)
        n = kReceiveChunk;
    if (n > unsigned(node->size - node->offset))
        n = unsigned(node->size - node->offset);
    memcpy(gBip.rdata.buffer + 1, node->data + node->offset, n);
    gBip.rdata.total_len = uint16_t(gBip.rdata.total_len - n);
    node->offset = uint16_t(node->offset + n);
    if (node->offset >= node->size) {
        gBip.rdata.first = node->next;
        free(node);
    }
    gBip.rdata.buffer[0] = uint8_t(gBip.rdata.total_len > 255 ? 255 : gBip.rdata.total_len);
    answerNow(kReceive, SAT_RESULT_OK, 0, gBip.rdata.buffer, uint8_t(n + 1), sim);
}

void sendData(uint8_t qualifier, uint8_t sim)
{
    gBip.bip_command = kSend;
    if (!at_bip_check_channel_status(kSend, sim))
        return;
    uint8_t data[255];
    uint8_t len = sizeof data;
    if (!CFW_SatGetSendData(data, &len, simOf(sim)))
        return answerNow(kSend, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    if (gBip.sendData == nullptr || uint32_t(gBip.sendLength) + len > gBip.bip_buffer_size)
        return answerNow(kSend, SAT_RESULT_ME_UNABLE, 0, nullptr, 0, sim);
    memcpy(gBip.sendData + gBip.sendLength, data, len);
    gBip.sendLength = uint16_t(gBip.sendLength + len);
    if (qualifier == 0) {
        gBip.bip_command = 0;
        const uint8_t room = freeSpace();
        return answerNow(kSend, SAT_RESULT_OK, 0, &room, 1, sim);
    }
    if (qualifier != 1)
        return answerNow(kSend, SAT_RESULT_NOT_UNDERSTOOD, 0, nullptr, 0, sim);
    if (gBip.bip_qualifier & 0x02 && gBip.bip_status != BIP_CONNECTED)
        return at_bip_process(kSend, sim);
    if (!gBip.socketValid || !flushSendBuffer())
        return at_bip_response(SAT_RESULT_NETWORK_UNABLE, sim);
    if (gBip.bip_protocol == IPPROTO_UDP)
        at_bip_response(SAT_RESULT_OK, sim);
    /* TCP: answered on the send answer. */
}

void closeChannel(uint8_t sim)
{
    gBip.bip_command = kClose;
    if (!at_bip_check_channel_status(kClose, sim))
        return;
    const uint8_t cid = gBip.bip_cid;
    at_bip_reset();
    gBip.bip_command = kClose;
    gBip.bip_cid = cid;
    /* An accepted close goes on in its answer. */
    if (closeSocketAnnounced())
        return;
    retireContext();
    at_bip_response(SAT_RESULT_OK, sim);
}

void getChannelStatus(uint8_t sim)
{
    gBip.bip_command = kStatus;
    OSI_LOGI("Get GET CHANNEL STATUS!, bip_status = %d, bip_type = %d,bip_cid = %d", gBip.bip_status, gBip.bip_type,
             gBip.bip_cid);
    uint8_t status[2];
    channelStatus(status);
    gBip.bip_command = 0;
    answerNow(kStatus, SAT_RESULT_OK, 0, status, 2, sim);
}

} // namespace

void atBipAnswerPending(uint8_t result, uint8_t sim)
{
    if (gBip.bip_command != 0)
        at_bip_response(result, sim);
}

extern "C" {

void at_bip_reset(void)
{
    OSI_LOGI("clear BIP resource");
    freeText(gBip.apn);
    freeText(gBip.user);
    freeText(gBip.passwd);
    free(gBip.sendData);
    gBip.sendData = nullptr;
    gBip.sendLength = 0;
    at_bip_clean_receive_buffer();
    gBip.bip_status = BIP_IDLE;
    gBip.bip_addrtype = 0;
    gBip.bip_qualifier = 0;
    gBip.bip_retry_num = 0;
    gBip.ipv6Waits = 0;
    gBip.setup++;
    if (gIpv6Wait != nullptr)
        osiTimerStop(gIpv6Wait);
    memset(&gBip.bip_addr, 0, sizeof gBip.bip_addr);
    gBip.bip_protocol = IPPROTO_TCP;
    gBip.bip_type = SOCK_STREAM;
    gBip.bip_buffer_size = 0;
    gBip.bip_channel_id = 0;
}

bool at_bip_channel_status_event(uint8_t cid, uint8_t nSimId)
{
    if (cid == 0 || cid != gBip.bip_cid || nSimId != gBip.sim)
        return false;
    gBip.bip_status = BIP_ATTACHED;
    if ((CFW_SatGetEventList(simOf(nSimId)) & (1u << kEventChannelStatus)) != 0) {
        const uint8_t data[2] = {gBip.bip_channel_id, 0x05};
        eventDownload(kEventChannelStatus, data, sizeof data, nSimId);
    }
    return true;
}

void atBipCommand(uint8_t cmd, uint8_t qualifier, uint8_t sim)
{
    switch (cmd) {
    case kOpen:
        return openChannel(qualifier, sim);
    case kClose:
        return closeChannel(sim);
    case kReceive:
        return receiveData(sim);
    case kSend:
        return sendData(qualifier, sim);
    default:
        return getChannelStatus(sim);
    }
}

void atBipCloseForRefresh(uint8_t sim)
{
    closeSocket();
    releaseContext(sim);
}

uint8_t atBipStatus(void) { return gBip.bip_status; }

} // extern "C"
