/* The RNDIS message engine: the host's control messages (initialise, halt,
 * query, set, reset, keep-alive) answered from a fixed pool of response
 * buffers, and the media status indications.
 *
 * Every message comes from the USB host: its own length fields and the
 * offset and length of an information buffer are checked against the bytes
 * that actually arrived before anything is read. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('R', 'N', 'D', 'S')

#include <stdlib.h>
#include <string.h>

#include "osi_api.h"
#include "usb_ether.h"

namespace {

constexpr uint32_t kOidSupportedList = 0x00010101;
constexpr uint32_t kOidCurrentFilter = 0x0001010E;
constexpr uint32_t kOidMulticastList = 0x01010103;

// The answer to the supported-list query. Each entry needs a case in queryInfo, or the host is
// offered something that is then refused.
const uint32_t kSupportedOids[] = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010106, 0x00010107, 0x0001010A,
    0x0001010B, 0x0001010C, 0x0001010D, 0x00010116, 0x0001010E, 0x00010111, 0x00010114,
    0x00010202, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105, 0x01010101,
    0x01010102, 0x01010103, 0x01010105, 0x01010104, 0x01020101, 0x01020102, 0x01020103,
};
// 28 entries of 4 bytes. With the 24-byte query header the reply takes 136 bytes, which
// RNDIS_RESP_SIZE must hold.
static_assert(sizeof(kSupportedOids) == 112, "28 supported OIDs");

// Critical section for a scope. The destructor restores the saved state rather than a fixed one,
// and early returns are covered.
struct Critical {
    uint32_t saved = osiEnterCritical();
    ~Critical() { osiExitCritical(saved); }
};

// A slot goes from free to taken (in_use), to ready, to handed out (ready cleared, in_use still
// set), and back to free. A slot in use but not ready is either being filled or being sent.
struct Resp {
    uint32_t length;
    bool ready;
    uint32_t order; /* age among the ready ones */
    uint8_t buf[RNDIS_RESP_SIZE];
};

// Reads little-endian byte by byte, so the pointer needs no alignment: 78 56 34 12 gives
// 0x12345678.
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

struct rndis_params {
    uint8_t confignr;
    bool used;
    rndisState_t state;
    uint32_t medium;
    uint32_t speed;
    // 0 is connected, 1 is disconnected; the value goes to the host unchanged.
    uint32_t media_state;
    // Points to the caller's own filter word, which setMsg writes when the host sets the packet
    // filter.
    uint16_t *filter;
    usbEther_t *ether;
    uint32_t vendorID;
    // Only the pointer is kept, so the text must outlive its use here.
    const char *vendorDescr;
    rndisRespAvail_t response_avail;
    void *resp_param;
    uint32_t next_order;
    bool in_use[RNDIS_RESP_COUNT]; /* taken from the reserved pool */
    Resp resp[RNDIS_RESP_COUNT];
};

namespace {

/* A free response of `length` bytes with its type and length written;
 * NULL when the pool is exhausted. */
Resp *takeResp(rndisParams_t *p, uint32_t type, uint32_t length)
{
    Critical c;
    for (unsigned i = 0; i < RNDIS_RESP_COUNT; i++) {
        if (p->in_use[i])
            continue;
        p->in_use[i] = true;
        Resp *r = &p->resp[i];
        // Clears just `length` bytes, which must be at least 8 and at most RNDIS_RESP_SIZE. Fields
        // a handler leaves out are therefore zero, but bytes beyond may hold an older reply, so
        // code that lengthens a reply must write all it adds.
        memset(r->buf, 0, length);
        put32(r->buf, type);
        put32(r->buf + 4, length);
        r->length = length;
        // The slot is filled outside the critical section; until readyResp sets this flag,
        // rndis_get_next_response passes it over.
        r->ready = false;
        return r;
    }
    return nullptr;
}

void readyResp(rndisParams_t *p, Resp *r)
{
    {
        // The inner block ends the critical section before the callback, which therefore runs
        // outside this lock and may fetch the response straight away.
        Critical c;
        r->ready = true;
        r->order = p->next_order++;
    }
    if (p->response_avail != nullptr)
        p->response_avail(p->resp_param);
}

// Drops replies not yet fetched. Slots being filled or already handed out stay taken, because
// their buffers may still be in use.
void releaseReady(rndisParams_t *p)
{
    Critical c;
    for (unsigned i = 0; i < RNDIS_RESP_COUNT; i++) {
        if (p->resp[i].ready) {
            p->resp[i].ready = false;
            p->in_use[i] = false;
        }
    }
}

// The caller must have checked p->ether. Null means that there is no underlying device, and the
// statistics queries are then refused.
const drvEthStats_t *statsOf(rndisParams_t *p)
{
    drvEther_t *e = usbEtherGetEther(p->ether);
    return e != nullptr ? &e->stats : nullptr;
}

/* The information of a query into `out` (at most RNDIS_RESP_SIZE - 24
 * bytes); its length, or -1 for an OID not answered. */
int queryInfo(rndisParams_t *p, uint32_t oid, uint8_t *out)
{
    const drvEthStats_t *st = statsOf(p);
    drvEther_t *e = usbEtherGetEther(p->ether);
    uint32_t v;
    switch (oid) {
    case kOidSupportedList:
        for (unsigned i = 0; i < sizeof(kSupportedOids) / 4; i++)
            put32(out + 4 * i, kSupportedOids[i]);
        return int(sizeof(kSupportedOids));
    case 0x00010102: v = 0; break;
    case 0x00010103:
    case 0x00010104: v = p->medium; break;
    case 0x00010106:
    case 0x0001010A:
    case 0x0001010B: v = 1500; break;
    // The link speed is reported as 0 while the medium is disconnected.
    case 0x00010107: v = p->media_state == 0 ? p->speed : 0; break;
    case 0x0001010C: v = p->vendorID; break;
    case 0x0001010D: {
        // A missing description is answered with four zero bytes rather than refused.
        if (p->vendorDescr == nullptr) {
            put32(out, 0);
            return 4;
        }
        size_t n = strlen(p->vendorDescr);
        // Cuts the text to what fits after the 24-byte header. The closing NUL is not sent: "abc"
        // gives a length of 3.
        n = n > RNDIS_RESP_SIZE - 24 ? RNDIS_RESP_SIZE - 24 : n;
        memcpy(out, p->vendorDescr, n);
        return int(n);
    }
    case kOidCurrentFilter: v = p->filter != nullptr ? *p->filter : 0; break;
    case 0x00010111: v = 1558; break;
    case 0x00010113: v = 18; break;
    case 0x00010114: v = p->media_state; break;
    case 0x00010116: v = 1; break;
    case 0x00010202: v = 0; break;
    case 0x00020101:
        if (st == nullptr)
            return -1;
        // Counts only good packets: 100 packets with 2 errors and 3 dropped give 95.
        v = uint32_t(st->tx_packets - st->tx_errors - st->tx_dropped);
        break;
    case 0x00020102:
        if (st == nullptr)
            return -1;
        v = uint32_t(st->rx_packets - st->rx_errors - st->rx_dropped);
        break;
    case 0x00020103:
        if (st == nullptr)
            return -1;
        v = uint32_t(st->tx_errors);
        break;
    case 0x00020104:
        if (st == nullptr)
            return -1;
        v = uint32_t(st->rx_errors);
        break;
    case 0x00020105:
        if (st == nullptr)
            return -1;
        v = uint32_t(st->rx_dropped);
        break;
    // Both address queries get the same host-side MAC.
    case 0x01010101:
    case 0x01010102:
        if (e == nullptr)
            return -1;
        memcpy(out, e->host_mac, 6);
        return 6;
    case kOidMulticastList: v = 0xE0000000u; break;
    case 0x01010104: v = 1; break;
    case 0x01010105: v = 0; break;
    case 0x01020101:
        if (st == nullptr)
            return -1;
        v = uint32_t(st->rx_frame_errors);
        break;
    case 0x01020102:
    case 0x01020103: v = 0; break;
    default: return -1;
    }
    // Shared end of the cases that set v; those with longer answers write `out` and return by
    // themselves.
    put32(out, v);
    return 4;
}

int initMsg(rndisParams_t *p, const uint8_t *m)
{
    p->state = RNDIS_INITIALIZED;
    if (p->ether == nullptr)
        return -134;
    // Bytes 40 to 51 are not written below and stay zero from takeResp.
    Resp *r = takeResp(p, RNDIS_MSG_INIT | RNDIS_MSG_COMPLETION, 52);
    if (r == nullptr)
        return -12;
    uint8_t *b = r->buf;
    // The request id is echoed so that the host can match the reply to its request.
    put32(b + 8, get32(m + 8));
    put32(b + 12, RNDIS_STATUS_SUCCESS);
    put32(b + 16, 1); /* major */
    put32(b + 20, 0); /* minor */
    put32(b + 24, 1); /* connectionless */
    put32(b + 28, 0); /* 802.3 */
    put32(b + 32, 1);
    put32(b + 36, RNDIS_MAX_TRANSFER_SIZE);
    readyResp(p, r);
    return 0;
}

int queryMsg(rndisParams_t *p, const uint8_t *m, uint32_t len)
{
    // The OID occupies bytes 12 to 15, beyond the 12 bytes rndis_msg_parser has checked.
    if (len < 16)
        return -22;
    if (p->ether == nullptr)
        return -134;
    uint32_t oid = get32(m + 12);
    Resp *r = takeResp(p, RNDIS_MSG_QUERY | RNDIS_MSG_COMPLETION, 24);
    if (r == nullptr)
        return -12;
    uint8_t *b = r->buf;
    put32(b + 8, get32(m + 8));
    int n = queryInfo(p, oid, b + 24);
    // An unknown OID still gets a reply and counts as handled, so the host is told instead of
    // being left waiting.
    if (n < 0) {
        OSI_LOGI("rndis query oid %08x not supported", (unsigned)oid);
        put32(b + 12, RNDIS_STATUS_NOT_SUPPORTED);
        put32(b + 20, 0);
    } else {
        put32(b + 12, RNDIS_STATUS_SUCCESS);
        put32(b + 16, uint32_t(n));
        // The offset counts from byte 8, so 16 points at byte 24, where queryInfo wrote.
        put32(b + 20, 16);
        // The reply was taken with its header only; both the length to send and the length field
        // grow, to 28 for a 4-byte answer.
        r->length = 24 + uint32_t(n);
        put32(b + 4, r->length);
    }
    readyResp(p, r);
    return 0;
}

int setMsg(rndisParams_t *p, const uint8_t *m, uint32_t len)
{
    /* Oid, InformationBufferLength, InformationBufferOffset (from byte 8),
     * DeviceVcHandle; the buffer must lie inside the message. */
    if (len < 28)
        return -22;
    uint32_t oid = get32(m + 12), infoLen = get32(m + 16), infoOff = get32(m + 20);
    // The sum is made in 64 bits so that large values from the host cannot wrap. With len 32,
    // offset 20 and length 4 just fit: 20 + 8 + 4 = 32; length 5 is refused.
    bool bufferOk = infoOff <= len && infoLen <= len && uint64_t(infoOff) + 8 + infoLen <= len;
    Resp *r = takeResp(p, RNDIS_MSG_SET | RNDIS_MSG_COMPLETION, 16);
    if (r == nullptr)
        return -12;
    put32(r->buf + 8, get32(m + 8));
    uint32_t status = RNDIS_STATUS_SUCCESS;
    // A filter with a bad or too short buffer falls through to the last branch and is answered as
    // not supported.
    if (oid == kOidCurrentFilter && bufferOk && infoLen >= 4) {
        uint32_t filter = get32(m + 8 + infoOff);
        OSI_LOGI("rndis packet filter %08x", (unsigned)filter);
        if (p->filter != nullptr)
            *p->filter = uint16_t(filter);
        // A non-zero filter is the host's sign that it wants data, so the link is started unless
        // already online. Zero only sets the state back; the link keeps running until a HALT stops
        // it.
        if (filter != 0) {
            p->state = RNDIS_DATA_INITIALIZED;
            if (p->ether != nullptr && !usbEtherIsOnline(p->ether))
                usbEtherStart(p->ether);
        } else {
            p->state = RNDIS_INITIALIZED;
        }
    } else if (oid == kOidMulticastList && bufferOk) {
        // The list is accepted so that the host carries on, but its contents are not used.
        OSI_LOGI("rndis multicast list, %u bytes", (unsigned)infoLen);
    } else {
        OSI_LOGI("rndis set oid %08x length %u not supported", (unsigned)oid, (unsigned)infoLen);
        status = RNDIS_STATUS_NOT_SUPPORTED;
    }
    put32(r->buf + 12, status);
    readyResp(p, r);
    return 0;
}

int simpleReply(rndisParams_t *p, uint32_t type, const uint8_t *m)
{
    Resp *r = takeResp(p, type | RNDIS_MSG_COMPLETION, 16);
    if (r == nullptr)
        return -12;
    put32(r->buf + 8, get32(m + 8));
    put32(r->buf + 12, RNDIS_STATUS_SUCCESS);
    readyResp(p, r);
    return 0;
}

int resetMsg(rndisParams_t *p)
{
    // Done first so that unread replies free their slots; otherwise a full pool could leave no
    // room for the reset reply.
    releaseReady(p);
    Resp *r = takeResp(p, RNDIS_MSG_RESET | RNDIS_MSG_COMPLETION, 16);
    if (r == nullptr)
        return -12;
    // This reply carries no request id: the status sits at byte 8, where other replies echo the
    // id.
    put32(r->buf + 8, RNDIS_STATUS_SUCCESS);
    put32(r->buf + 12, 1); /* addressing reset */
    readyResp(p, r);
    return 0;
}

int indicate(rndisParams_t *p, uint32_t status)
{
    // Nothing is sent before the host has initialised. The callers have already stored
    // media_state, so a later query still gets the right answer.
    if (p->state == RNDIS_UNINITIALIZED)
        return -1;
    // Only the status is filled in; the remaining 8 bytes stay zero, meaning no status buffer.
    Resp *r = takeResp(p, RNDIS_MSG_INDICATE, 20);
    if (r == nullptr)
        return -12;
    put32(r->buf + 8, status);
    readyResp(p, r);
    return 0;
}

} // namespace

rndisParams_t *rndis_register(rndisRespAvail_t resp_cb, void *param)
{
    // The callback is required: it is how the transport learns that a reply is waiting.
    if (resp_cb == nullptr)
        return nullptr;
    auto *p = static_cast<rndisParams_t *>(calloc(1, sizeof(rndisParams_t)));
    if (p == nullptr) {
        OSI_LOGE("rndis register: no memory");
        return nullptr;
    }
    p->used = true;
    p->confignr = 0;
    p->state = RNDIS_UNINITIALIZED;
    // Starts as disconnected until rndis_signal_connect is called.
    p->media_state = 1;
    p->response_avail = resp_cb;
    p->resp_param = param;
    return p;
}

// The response buffers lie inside this block, so none may still be in use by the transport.
void rndis_deregister(rndisParams_t *p) { free(p); }

// Until this has been called, initialise and query messages are refused with -134.
int rndis_set_param_dev(rndisParams_t *p, usbEther_t *data, uint16_t *filter)
{
    if (p == nullptr || data == nullptr || filter == nullptr)
        return -22;
    p->ether = data;
    p->filter = filter;
    return 0;
}

int rndis_set_param_vendor(rndisParams_t *p, uint32_t id, const char *text)
{
    if (p == nullptr || text == nullptr)
        return -1;
    p->vendorID = id;
    p->vendorDescr = text;
    return 0;
}

int rndis_set_param_medium(rndisParams_t *p, uint32_t medium, uint32_t speed)
{
    if (p == nullptr)
        return -1;
    p->medium = medium;
    p->speed = speed;
    return 0;
}

int rndis_msg_parser(rndisParams_t *p, const uint8_t *buf, uint32_t size)
{
    if (p == nullptr)
        return -19;
    // 12 bytes cover type, length and the word after them, which most handlers echo as the request
    // id without a further check.
    if (buf == nullptr || size < 12)
        return -22;
    uint32_t type = get32(buf), len = get32(buf + 4);
    // From here on handlers trust `len`, not `size`: a claim of 40 bytes in a 32-byte transfer is
    // refused, while extra bytes after the message are ignored.
    if (len < 12 || len > size) {
        OSI_LOGW("rndis message %08x claims %u bytes of %u", (unsigned)type, (unsigned)len, (unsigned)size);
        return -22;
    }
    switch (type) {
    case RNDIS_MSG_INIT:
        return initMsg(p, buf);
    case RNDIS_MSG_HALT:
        // HALT gets no reply, and replies already waiting stay in the pool.
        p->state = RNDIS_UNINITIALIZED;
        if (p->ether != nullptr)
            usbEtherStop(p->ether);
        return 0;
    case RNDIS_MSG_QUERY:
        return queryMsg(p, buf, len);
    case RNDIS_MSG_SET:
        return setMsg(p, buf, len);
    case RNDIS_MSG_RESET:
        return resetMsg(p);
    case RNDIS_MSG_KEEPALIVE:
        return simpleReply(p, RNDIS_MSG_KEEPALIVE, buf);
    default:
        OSI_LOGW("rndis message %08x not known", (unsigned)type);
        return -1;
    }
}

uint8_t *rndis_get_next_response(rndisParams_t *p, uint32_t *length)
{
    if (p == nullptr)
        return nullptr;
    Critical c;
    Resp *oldest = nullptr;
    // Picks the oldest by signed difference, so the order survives the counter's wrap: 0xFFFFFFFE
    // against 2 gives -4 and rightly counts as older.
    for (Resp &r : p->resp)
        if (r.ready && (oldest == nullptr || int32_t(r.order - oldest->order) < 0))
            oldest = &r;
    if (oldest == nullptr)
        return nullptr;
    // in_use stays set, so takeResp cannot reuse the buffer while it is being sent. Each buffer
    // fetched must be given back, or the pool runs dry.
    oldest->ready = false; /* handed out: released by rndis_free_response */
    if (length != nullptr)
        *length = oldest->length;
    return oldest->buf;
}

void rndis_free_response(rndisParams_t *p, uint8_t *buf)
{
    if (p == nullptr)
        return;
    Critical c;
    for (unsigned i = 0; i < RNDIS_RESP_COUNT; i++) {
        // Matches the exact address rndis_get_next_response returned; any other pointer, null
        // included, frees nothing.
        if (p->resp[i].buf == buf) {
            p->resp[i].ready = false;
            p->in_use[i] = false;
        }
    }
}

int rndis_signal_connect(rndisParams_t *p)
{
    if (p == nullptr)
        return -22;
    // Stored before the indication, so a host that queries in response sees the new state.
    p->media_state = 0;
    return indicate(p, RNDIS_STATUS_MEDIA_CONNECT);
}

int rndis_signal_disconnect(rndisParams_t *p)
{
    if (p == nullptr)
        return -22;
    p->media_state = 1;
    return indicate(p, RNDIS_STATUS_MEDIA_DISCONNECT);
}

// The block stays valid with its settings, so a new initialise message can start it again. Buffers
// handed out must still be freed.
void rndis_uninit(rndisParams_t *p)
{
    if (p == nullptr)
        return;
    p->state = RNDIS_UNINITIALIZED;
    releaseReady(p);
}

rndisState_t rndis_get_state(rndisParams_t *p) { return p != nullptr ? p->state : RNDIS_UNINITIALIZED; }
uint32_t rndis_get_media_state(rndisParams_t *p) { return p != nullptr ? p->media_state : 1; }
