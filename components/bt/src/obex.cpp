/* The OBEX core: the per-peer record, header lists, the packet builder
 * over RFCOMM frames paced by the controller's ACL credits, the header
 * decoder, and the client (module 9) and server (module 10) that move a
 * peer's exchange on. Host task only. */
#include <string.h>

#include "bt_hci_transport.h"
#include "bt_obex.h"
#include "bt_osi.h"
#include "bt_sdp.h"
#include "obex_internal.h"

// Carries OBEX packets over RFCOMM for up to eight peers, each with a record that bt_obex_alloc
// ties to its connection. Short requests and replies go out in one frame through obex_send_reqres;
// object transfers go through obex_send, which opens a packet with startPacket, cuts it into
// frames with buildFrame and sends while credits last. When credits run out, a timer reports the
// remaining length to the profile, and the next obex_send resumes the open packet. Received frames
// pass through obex_decode_header, which updates the record and hands headers to the profile. The
// record's packet lengths must be set before anything is sent.
const obex_config_t obex_config = {5120, 3, 700};

namespace {

struct Attachment {
    const bt_conn_t *conn;
    bt_obex_t *obex;
};
// A slot is free when its conn is null; conn and obex are set and cleared together.
Attachment gAttach[8];
// Zero means that the service is not registered.
UINT8 gOppChannel, gFtpChannel;

UINT16 be16(const UINT8 *p) { return UINT16(p[0] << 8 | p[1]); }
void putBe16(UINT8 *p, UINT16 v)
{
    p[0] = UINT8(v >> 8);
    p[1] = UINT8(v);
}

/* ---- SDP records ---- */

const t_SDP_dataElement kL2cap[] = {{1, SDP_UUID, 0, 0x0100}};
// The channel is a placeholder for the low byte of the service handle, the same byte that
// obex_register_service uses as the RFCOMM channel.
const t_SDP_dataElement kRfcomm[] = {{1, SDP_UUID, 0, 0x0003}, {0, SDP_UINT, 0, SDP_PLACEHOLDER_HANDLE_LOW}};
const t_SDP_dataElement kObex[] = {{1, SDP_UUID, 0, 0x0008}};
// The third value is the encoded size of the content. A two-byte element takes 3 bytes and a
// one-byte element 2, so the RFCOMM entry is 3 + 2 = 5; with 2 bytes of sequence header each, the
// list is 5 + 7 + 5 = 17, as the attribute tables state.
const t_SDP_dataElement kProtocols[] = {{5, SDP_SEQUENCE, 3, uintptr_t(kL2cap)},
                                        {5, SDP_SEQUENCE, 5, uintptr_t(kRfcomm)},
                                        {5, SDP_SEQUENCE, 3, uintptr_t(kObex)}};
const t_SDP_dataElement kBrowse[] = {{1, SDP_UUID, 0, 0x1002}};

const t_SDP_dataElement kOppClass[] = {{1, SDP_UUID, 0, 0x1105}};
const t_SDP_dataElement kOppProfile[] = {{1, SDP_UUID, 0, 0x1105}, {1, SDP_UINT, 0, 0x0102}};
const t_SDP_dataElement kOppProfiles[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kOppProfile)}};
const t_SDP_dataElement kFormats[] = {{0, SDP_UINT, 0, 0xFF}};
const t_SDP_attribute kOppAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 3, uintptr_t(kOppClass)}},
    {0x0004, {5, SDP_SEQUENCE, 17, uintptr_t(kProtocols)}},
    {0x0005, {5, SDP_SEQUENCE, 3, uintptr_t(kBrowse)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kOppProfiles)}},
    {0x0303, {5, SDP_SEQUENCE, 2, uintptr_t(kFormats)}},
};
// The first number is the count of rows in the attribute table and must change along with it.
t_SDP_serviceRecord opp_server = {5, 0, kOppAttrs, nullptr};

const t_SDP_dataElement kFtpClass[] = {{1, SDP_UUID, 0, 0x1106}};
const t_SDP_dataElement kFtpProfile[] = {{1, SDP_UUID, 0, 0x1106}, {1, SDP_UINT, 0, 0x0100}};
const t_SDP_dataElement kFtpProfiles[] = {{5, SDP_SEQUENCE, 6, uintptr_t(kFtpProfile)}};
const t_SDP_attribute kFtpAttrs[] = {
    {0x0001, {5, SDP_SEQUENCE, 3, uintptr_t(kFtpClass)}},
    {0x0004, {5, SDP_SEQUENCE, 17, uintptr_t(kProtocols)}},
    {0x0009, {5, SDP_SEQUENCE, 8, uintptr_t(kFtpProfiles)}},
};
t_SDP_serviceRecord ftp_server = {3, 0, kFtpAttrs, nullptr};

/* ---- headers ---- */

UINT32 headerSize(const bt_obex_header_t *h)
{
    // The top two bits of the header type fix its layout: one value byte, four value bytes, or a
    // 16-bit length followed by data. A 10-byte name therefore takes 13 bytes.
    switch (h->header_type & 0xC0) {
    case 0x80: return 2;
    case 0xC0: return 5;
    default: return h->data_length + 3;
    }
}

bool writable(UINT8 hi)
{
    return hi == OBEX_HI_NAME || hi == OBEX_HI_TYPE || hi == OBEX_HI_TARGET || hi == OBEX_HI_WHO ||
           hi == OBEX_HI_LENGTH || hi == OBEX_HI_CONNECTION_ID;
}

// OBEX wants the connection id ahead of the other headers. Zero means that none was assigned; if
// the header cannot be allocated, the list goes out without it.
bt_obex_header_t *connectionIdFirst(bt_obex_t *o, bt_obex_header_t *list)
{
    if (o->connection_id == 0)
        return list;
    const UINT8 id[4] = {UINT8(o->connection_id >> 24), UINT8(o->connection_id >> 16), UINT8(o->connection_id >> 8),
                         UINT8(o->connection_id)};
    bt_obex_header_t *h = obex_build_header(OBEX_HI_CONNECTION_ID, id, 4);
    if (h == nullptr)
        return list;
    h->next = list;
    return h;
}

bt_conn_t *connOf(const UINT8 *address) { return bt_stack_find_conn_by_addr(address); }

/* ---- sending ---- */

/* `obex_send_data`: one RFCOMM frame. 0, BT_FLOWCTRL or an error. */
int sendFrame(bt_obex_t *o, const UINT8 *bytes, UINT16 length)
{
    hci_data_t *buf = nullptr;
    if (rse_get_write_buffer(o->address, o->dlci, UINT16(length + 4), 0, &buf) != 0) {
        BT_LOG("[obex]%s buffer get fail", __func__);
        return BT_NORESOURCES;
    }
    memcpy(buf->data, bytes, length);
    buf->len = length;
    const int r = rse_write(o->address, o->dlci, buf);
    if (r != 0) {
        rse_free_write_buffer(buf);
        if (r == BT_FLOWCTRL)
            BT_LOG("[obex]%s acl line buffer get fail", __func__);
    }
    return r;
}

void paceTimer(void *arg);

void profilePut(bt_conn_t *c, bt_obex_t *o, UINT8 status)
{
    obex_profile_put(c, o->active_uuid, status, o->file_infor.remand_length);
}

} // namespace

/* ---- record ---- */

extern "C" bt_obex_t *bt_obex_of(const bt_conn_t *p_conn)
{
    // Free slots hold a null conn, so a null argument is kept from matching one of them.
    for (auto &a : gAttach)
        if (a.conn == p_conn && p_conn != nullptr)
            return a.obex;
    return nullptr;
}

// Returns the existing record when the connection already has one, and null when all eight slots
// are taken or memory is short.
extern "C" bt_obex_t *bt_obex_alloc(bt_conn_t *p_conn)
{
    if (p_conn == nullptr)
        return nullptr;
    if (bt_obex_t *o = bt_obex_of(p_conn))
        return o;
    for (auto &a : gAttach) {
        if (a.conn == nullptr) {
            auto *o = static_cast<bt_obex_t *>(osi_calloc(sizeof(bt_obex_t)));
            if (o == nullptr)
                return nullptr;
            memcpy(o->address, p_conn->dev.bdAddress, 6);
            a = {p_conn, o};
            return o;
        }
    }
    return nullptr;
}

// Frees what the record owns but leaves its gAttach slot alone; the caller has to clear that, as
// obex_release_all does.
void obex_release_record(bt_obex_t *o)
{
    if (o == nullptr)
        return;
    // The timer carries this record as its argument, so it is cancelled before the memory goes.
    if (o->tx_data_timer != 0)
        uki_cancel_timer(o->tx_data_timer);
    obex_free_headers(o->header);
    osi_free(o->file_infor.file_name);
    osi_free(o->file_infor.file_type);
    osi_free(o);
}

void obex_release_all(void)
{
    for (auto &a : gAttach) {
        obex_release_record(a.obex);
        a = {};
    }
}

/* ---- services ---- */

extern "C" int obex_register_service(UINT16 uuid)
{
    t_SDP_serviceRecord *rec = uuid == OBEX_UUID_OPP ? &opp_server : uuid == OBEX_UUID_FTP ? &ftp_server : nullptr;
    UINT8 *chan = uuid == OBEX_UUID_OPP ? &gOppChannel : &gFtpChannel;
    if (rec == nullptr)
        return BT_INVALIDPARAM;
    // Registering twice is harmless: a channel already held counts as success.
    if (*chan != 0)
        return 0;
    rec->next = nullptr;
    const UINT32 handle = bthost_sdp_add_service(rec);
    BT_LOG("[obex] %s handle=%#x", __func__, handle);
    if (handle == 0)
        return BT_NORESOURCES;
    // The record advertises this byte as its channel, so the port has to be registered on the same
    // number.
    UINT8 ch = UINT8(handle);
    const int r = rse_srv_register_port(&ch, BT_MODULE_OBEX_SRV);
    if (r == 0)
        *chan = ch;
    else
        bt_sdp_remove_service(handle);
    return r;
}

extern "C" UINT8 obex_service_channel(UINT16 uuid) { return uuid == OBEX_UUID_OPP ? gOppChannel : gFtpChannel; }

// Copies the data into a new header that the caller owns until it is passed to a sending function.
// The length must suit the type: 4 for the 0xC0 group, 1 for 0x80, and otherwise at most 65532, so
// that the length plus its 3-byte prefix fits 16 bits.
extern "C" bt_obex_header_t *obex_build_header(UINT8 hi, const UINT8 *data, UINT32 len)
{
    if ((hi & 0xC0) == 0xC0 && len != 4) {
        BT_LOG("[obex] obex_build_header - error of length");
        return nullptr;
    }
    if ((hi & 0xC0) == 0x80 && len != 1)
        return nullptr;
    if ((hi & 0x80) == 0 && len > 0xFFFF - 3)
        return nullptr;
    auto *h = static_cast<bt_obex_header_t *>(osi_calloc(sizeof(bt_obex_header_t)));
    if (h == nullptr)
        return nullptr;
    h->header_type = hi;
    h->data_length = len;
    if (len > 0) {
        h->data = static_cast<UINT8 *>(osi_malloc(len));
        if (h->data == nullptr) {
            osi_free(h);
            return nullptr;
        }
        /* Four-byte values are given most significant byte first. */
        memcpy(h->data, data, len);
    }
    return h;
}

extern "C" void obex_free_headers(bt_obex_header_t *list)
{
    while (list != nullptr) {
        bt_obex_header_t *n = list->next;
        osi_free(list->data);
        osi_free(list);
        list = n;
    }
}

extern "C" UINT32 obex_get_header_length(const bt_obex_header_t *list)
{
    UINT32 n = 0;
    for (; list != nullptr; list = list->next)
        n += headerSize(list);
    return n;
}

// Writes headers in list order and frees each one once written, so the caller must go on with the
// returned pointer, which is the first header not written or null. It stops at a type that
// writable refuses or at one that does not fit.
extern "C" bt_obex_header_t *obex_order_header(UINT8 *buffer, UINT32 space, bt_obex_header_t *list, UINT32 *used)
{
    *used = 0;
    while (list != nullptr) {
        if (!writable(list->header_type)) {
            BT_LOG("%s unsupported header type !", __func__);
            break;
        }
        const UINT32 size = headerSize(list);
        if (*used + size > space)
            break;
        UINT8 *p = buffer + *used;
        p[0] = list->header_type;
        if ((list->header_type & 0xC0) == 0xC0) {
            memcpy(p + 1, list->data, 4);
        } else {
            // The length field counts the type byte and itself: 16 bytes of data are written as
            // 19. One-byte headers do not get here, as writable lists none.
            putBe16(p + 1, UINT16(size));
            if (list->data_length > 0)
                memcpy(p + 3, list->data, list->data_length);
        }
        *used += size;
        bt_obex_header_t *next = list->next;
        osi_free(list->data);
        osi_free(list);
        list = next;
    }
    return list;
}

// Takes over the list on success and on failure alike, so callers must not free it. The offset is
// the size of the fixed fields: 3 for a plain packet, 5 for SETPATH and 7 for CONNECT.
extern "C" int obex_send_reqres(bt_conn_t *p_conn, UINT8 header_offset, UINT8 code, bt_obex_header_t *list, UINT8 flag)
{
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr) {
        obex_free_headers(list);
        return BT_INVALIDPARAM;
    }
    list = connectionIdFirst(o, list);
    // A CONNECT with one 16-byte target and no connection id comes to 7 + 19 = 26 bytes, all of
    // which must fit one RFCOMM frame.
    const UINT32 length = header_offset + obex_get_header_length(list);
    if (o->rfcom_packet_len == 0 || length > o->rfcom_packet_len) {
        BT_LOG("[obex] %s could not send with one rfcom packet,header_len=%x", __func__, length);
        obex_free_headers(list);
        return BT_INVALIDPARAM;
    }
    auto *p = static_cast<UINT8 *>(osi_malloc(length));
    if (p == nullptr) {
        obex_free_headers(list);
        return BT_NORESOURCES;
    }
    p[0] = code;
    putBe16(p + 1, UINT16(length));
    if (header_offset == 5) {
        p[3] = flag;
        p[4] = 0;
    } else if (header_offset == 7) {
        // CONNECT fields: OBEX version 1.0, no flags, and the largest packet we accept.
        p[3] = 0x10;
        p[4] = 0;
        putBe16(p + 5, o->max_packet_len);
    }
    UINT32 used = 0;
    bt_obex_header_t *rest = obex_order_header(p + header_offset, length - header_offset, list, &used);
    // The space was measured from the same list, so only a header type that writable refuses can
    // leave a rest.
    if (rest != nullptr) {
        BT_LOG("[obex]%s  error:header is too large,type = 0x%x", __func__, rest->header_type);
        obex_free_headers(o->header);
        o->header = rest;
    }
    const int r = sendFrame(o, p, UINT16(header_offset + used));
    osi_free(p);
    return r;
}

extern "C" int obex_connect(const UINT8 *address)
{
    bt_conn_t *c = connOf(address);
    bt_obex_t *o = bt_obex_of(c);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    // State 1 tells obex_decode_header that the coming response has the longer CONNECT layout, so
    // it is set before sending.
    o->obex_status = 1;
    return obex_connect_relate(address, OBEX_CONNECT);
}

extern "C" int obex_connect_relate(const UINT8 *address, UINT8 code)
{
    bt_conn_t *c = connOf(address);
    bt_obex_t *o = bt_obex_of(c);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    // Takes the stored headers, such as the Who that obex_decode_header prepares for the reply.
    // They are detached first because obex_send_reqres frees the list it is given and may also
    // free o->header.
    bt_obex_header_t *list = o->header;
    o->header = nullptr;
    return obex_send_reqres(c, 7, code, list, 0);
}

extern "C" int obex_disconnect(const UINT8 *address, UINT8 dlci)
{
    (void)dlci;
    bt_conn_t *c = connOf(address);
    bt_obex_t *o = bt_obex_of(c);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    o->obex_status = 9;
    return obex_send_reqres(c, 3, OBEX_DISCONNECT, nullptr, 0);
}

extern "C" int obex_setpath(bt_conn_t *p_conn, bt_obex_header_t *list, UINT8 flags)
{
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr) {
        obex_free_headers(list);
        return BT_INVALIDPARAM;
    }
    o->obex_status = 5;
    return obex_send_reqres(p_conn, 5, OBEX_SETPATH, list, flags);
}

extern "C" int obex_get(bt_conn_t *p_conn, bt_obex_header_t *list)
{
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr) {
        obex_free_headers(list);
        return BT_INVALIDPARAM;
    }
    // State 7 marks a GET in progress; on the server side the decoder sets it too, and obex_send
    // uses it to choose the final response code.
    o->obex_status = 7;
    return obex_send_reqres(p_conn, 3, OBEX_GET_FINAL, list, 0);
}

namespace {

/* Starts a new packet of `obex_send`: headers, its length and finality. */
int startPacket(bt_obex_t *o, UINT8 code, bt_obex_header_t *list, bool withData)
{
    // Headers still waiting belong to an unfinished packet, and replacing the list would lose
    // them.
    if (o->header != nullptr) {
        BT_LOG("[obex]%s error !! new chunk but old header is not null. header = 0x%x", __func__,
               o->header->header_type);
        obex_free_headers(list);
        return BT_INVALIDPARAM;
    }
    o->header = connectionIdFirst(o, list);
    const UINT32 h = obex_get_header_length(o->header);
    UINT32 l;
    bt_obex_file_inf &f = o->file_infor;
    if (withData) {
        // The 6 is the 3-byte packet header plus the 3-byte body header. With a maximum of 1024
        // and 20 bytes of headers, a 500-byte object makes a final packet of 526; a 5000-byte one
        // fills 1024 and carries 998 bytes of it.
        if (f.remand_length + h + 6 < o->max_packet_len) {
            f.final_chunk = 1;
            l = f.remand_length + h + 6;
        } else {
            f.final_chunk = 0;
            l = o->max_packet_len;
        }
    } else {
        l = h + 3;
        f.final_chunk = l < o->max_packet_len ? 1 : 0;
        if (!f.final_chunk)
            l = o->max_packet_len;
    }
    // The headers must fit this packet in full, and the length field has only 16 bits.
    if (l < h + 3 || l > 0xFFFF) {
        obex_free_headers(o->header);
        o->header = nullptr;
        return BT_INVALIDPARAM;
    }
    f.chunk_remand_length = UINT16(l);
    o->tx_code = code;
    o->tx_packet_len = UINT16(l);
    o->tx_header_len = UINT16(h);
    o->tx_sent = 0;
    // 0 means that the body header is still to be written, 1 that it is done or not needed, and 2
    // that it was written in a frame not yet sent.
    o->tx_body_open = withData ? 0 : 1;
    return 0;
}

/* Builds the next frame of the packet at `frame` (room for `room`
 * bytes): its length and the object bytes it carries. */
UINT16 buildFrame(bt_obex_t *o, const UINT8 *data, UINT32 dataOffset, UINT8 *frame, UINT16 room, UINT32 *objectBytes,
                  bt_obex_header_t **rest)
{
    bt_obex_file_inf &f = o->file_infor;
    UINT16 pos = 0;
    *objectBytes = 0;
    *rest = o->header;
    // Only the first frame of a packet carries the opcode and total length; later frames continue
    // the byte stream with no header of their own.
    if (o->tx_sent == 0) {
        UINT8 code = o->tx_code;
        if (f.final_chunk && code == OBEX_PUT)
            code = OBEX_PUT_FINAL;
        // A server answering a GET sends CONTINUE for each packet but the last, which becomes
        // SUCCESS.
        if (f.final_chunk && code == OBEX_CONTINUE && o->obex_status == 7)
            code = OBEX_SUCCESS;
        frame[0] = code;
        putBe16(frame + 1, o->tx_packet_len);
        pos = 3;
    }
    /* Headers are written into a copy: the list changes only when the
     * frame went out. */
    for (bt_obex_header_t *h = o->header; h != nullptr; h = h->next) {
        // A header is not split between frames; one that does not fit waits, along with those
        // behind it, so the order holds.
        const UINT32 size = headerSize(h);
        if (pos + size > room)
            break;
        frame[pos] = h->header_type;
        if ((h->header_type & 0xC0) == 0xC0) {
            memcpy(frame + pos + 1, h->data, 4);
        } else {
            putBe16(frame + pos + 1, UINT16(size));
            if (h->data_length > 0)
                memcpy(frame + pos + 3, h->data, h->data_length);
        }
        pos = UINT16(pos + size);
        *rest = h->next;
    }
    if (*rest == nullptr && !o->tx_body_open && room - pos >= 3) {
        frame[pos] = f.final_chunk ? OBEX_HI_END_OF_BODY : OBEX_HI_BODY;
        // Covers the whole body in this packet plus its own 3 bytes, not just this frame's share:
        // a packet of 526 with 20 bytes of headers gives 503 for 500 object bytes.
        putBe16(frame + pos + 1, UINT16(o->tx_packet_len - o->tx_header_len - 3));
        pos = UINT16(pos + 3);
        o->tx_body_open = 2; /* opened in this frame */
    }
    if (*rest == nullptr && o->tx_body_open) {
        // The object share is the least of the room in the frame, what the packet still needs and
        // what is left of the object. dataOffset counts bytes sent earlier in the same obex_send
        // call, because remand_length is reduced only at its end.
        const UINT32 left = UINT32(o->tx_packet_len) - o->tx_sent - pos;
        UINT32 k = UINT32(room - pos) < left ? UINT32(room - pos) : left;
        if (k > f.remand_length - dataOffset)
            k = f.remand_length - dataOffset;
        if (k > 0 && data != nullptr)
            memcpy(frame + pos, data + dataOffset, k);
        pos = UINT16(pos + k);
        *objectBytes = k;
    }
    return pos;
}

void paceTimer(void *arg)
{
    // The record is looked up by address rather than used directly, so a timer whose record has
    // been released does nothing.
    for (auto &a : gAttach) {
        if (a.obex == arg && a.obex != nullptr) {
            a.obex->tx_data_timer = 0;
            // The record keeps no pointer to the object data, so the timer cannot send by itself;
            // it tells the profile how many bytes remain.
            profilePut(const_cast<bt_conn_t *>(a.conn), a.obex, 0);
            return;
        }
    }
}

} // namespace

// Starts a packet or resumes the open one; file_data must point at the first unsent object byte,
// not at the start of the object. The list is taken over in either case.
extern "C" int obex_send(bt_conn_t *p_conn, UINT8 code, bt_obex_header_t *list, const UINT8 *file_data,
                         UINT32 remand_length)
{
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr || o->rfcom_packet_len == 0 || o->max_packet_len < 16) {
        obex_free_headers(list);
        return BT_INVALIDPARAM;
    }
    bt_obex_file_inf &f = o->file_infor;
    BT_LOG("[obex]%s remand %u chunk %u", __func__, remand_length, f.chunk_remand_length);
    /* The caller's data start at the first object byte not yet sent. */
    const bool withData = file_data != nullptr && remand_length > 0;
    if (file_data != nullptr)
        f.remand_length = remand_length;
    if (f.chunk_remand_length == 0) {
        const int r = startPacket(o, code, list, withData);
        if (r != 0)
            return r;
    } else {
        // The open packet already has its code and headers, so the ones given here are dropped.
        obex_free_headers(list);
    }
    UINT8 *frame = static_cast<UINT8 *>(osi_malloc(o->rfcom_packet_len));
    if (frame == nullptr)
        return BT_NORESOURCES;
    UINT32 sentObject = 0;
    int result = 0;
    // Credits are checked again before each frame. A 1024-byte packet with 20 bytes of headers and
    // 600-byte frames goes out as 600 and 424 bytes, carrying 574 and 424 object bytes, 998
    // together.
    while (f.chunk_remand_length > 0 && hci_get_acl_classic_credits() > 0) {
        const UINT16 room = f.chunk_remand_length < o->rfcom_packet_len ? f.chunk_remand_length : o->rfcom_packet_len;
        UINT32 objectBytes = 0;
        bt_obex_header_t *rest = nullptr;
        // buildFrame marks the body header as written before the frame is sent, so the earlier
        // value is kept for undoing that.
        const UINT8 bodyBefore = o->tx_body_open;
        const UINT16 n = buildFrame(o, file_data, sentObject, frame, room, &objectBytes, &rest);
        if (n == 0)
            break;
        result = sendFrame(o, frame, n);
        // Headers, counts and state are left as they were, so the next call builds the same frame
        // again.
        if (result != 0) {
            if (o->tx_body_open == 2)
                o->tx_body_open = bodyBefore;
            break;
        }
        if (o->tx_body_open == 2)
            o->tx_body_open = 1;
        /* The headers that went out are dropped from the list. */
        while (o->header != rest) {
            bt_obex_header_t *h = o->header;
            o->header = h->next;
            osi_free(h->data);
            osi_free(h);
        }
        // The state moves on only once the frame with the opcode is out; changed sooner, a retry
        // would no longer see state 7 and would send CONTINUE in place of SUCCESS.
        if (o->tx_sent == 0) {
            if (o->tx_code == OBEX_PUT && f.final_chunk)
                o->obex_status = 4;
            if (o->tx_code == OBEX_CONTINUE && f.final_chunk && o->obex_status == 7)
                o->obex_status = 2;
        }
        o->tx_sent = UINT16(o->tx_sent + n);
        f.chunk_remand_length = UINT16(f.chunk_remand_length - n);
        sentObject += objectBytes;
    }
    osi_free(frame);
    if (withData)
        f.remand_length -= sentObject;
    // Reported only when this call sent the last object bytes, so a packet of headers alone does
    // not count as a finished object.
    if (f.remand_length == 0 && f.chunk_remand_length == 0 && sentObject > 0)
        profilePut(p_conn, o, 0);
    if (f.chunk_remand_length > 0) {
        /* No credits (controller or RFCOMM) for the rest: try again soon. */
        if (o->tx_data_timer != 0)
            uki_cancel_timer(o->tx_data_timer);
        // The previous timer was cancelled, so a record has at most one and obex_release_record
        // can stop it through this field.
        o->tx_data_timer = uki_timer_create(1, paceTimer, o, UKI_TIMER_ONESHOT);
    }
    // Running out of RFCOMM buffers is not an error to the caller, since the timer brings the
    // transfer on.
    return result == BT_FLOWCTRL ? 0 : result;
}

extern "C" int obex_cli_service_discover(bt_conn_t *p_conn, UINT16 uuid)
{
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    UINT32 pattern = uuid;
    // Attribute ids go in ascending order, as SDP requires; 0x0004 is the protocol list, where the
    // peer's RFCOMM channel is found.
    UINT32 ids[4] = {0x0001, 0x0004, 0x0009, 0x0311};
    const t_SDP_SearchPattern sp = {1, &pattern};
    const t_SDP_AttributeIDs attrs = {4, nullptr, ids};
    const t_SDP_StopRule rule = {1, 100, 1024};
    o->sdp_uuid = uuid;
    return sdp_service_browse(o->address, &sp, &attrs, &rule, BT_MODULE_OBEX_CLI);
}

extern "C" int obex_rfcom_connect(bt_conn_t *p_conn, UINT8 channel)
{
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    o->sdp_rfcom_ch = channel;
    // Marks our side as the client, which the decoder checks before it reads a CONNECT response or
    // accepts a connection id.
    o->is_server = 0;
    return rse_cliconnect_port(o->address, channel, obex_config.local_mtu, BT_MODULE_OBEX_CLI);
}

extern "C" void obex_decode_header(bt_conn_t *p_conn, const UINT8 *frame, UINT16 len)
{
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr || len < 3)
        return;
    const UINT8 opcode = frame[0];
    const UINT16 packetLen = be16(frame + 1);
    // The first header comes after the fixed fields, whose size depends on the opcode: flags and a
    // constant for SETPATH, and version, flags and packet size for CONNECT.
    UINT16 at = opcode == OBEX_CONNECT ? 7 : opcode == OBEX_SETPATH ? 5 : 3;
    /* A response to our CONNECT has the CONNECT fields too. */
    if (opcode != OBEX_CONNECT && o->obex_status == 1 && !o->is_server)
        at = 7;
    // A packet may span several frames, so parsing stops at the end of the packet or of this
    // frame, whichever comes first.
    const UINT16 end = packetLen < len ? packetLen : len;
    while (at < end) {
        const UINT8 hi = frame[at];
        const UINT8 *data;
        UINT32 dlen;
        UINT16 size;
        switch (hi & 0xC0) {
        case 0x80:
            if (at + 2 > end)
                return;
            data = frame + at + 1;
            dlen = 1;
            size = 2;
            break;
        case 0xC0:
            if (at + 5 > end)
                return;
            data = frame + at + 1;
            dlen = 4;
            size = 5;
            break;
        default: {
            if (at + 3 > end)
                return;
            const UINT16 hl = be16(frame + at + 1);
            // The length includes its own 3 bytes; a smaller value would make the subtraction
            // below wrap to a huge size.
            if (hl < 3)
                return;
            data = frame + at + 3;
            dlen = hl - 3;
            /* Clipped to what the frame holds. */
            if (at + 3 + dlen > end)
                dlen = end - at - 3;
            // Keeps the full length even when the data was clipped, so that the check at the end
            // of the loop sees the header running past the frame. With a length of 500 at offset 3
            // in a 100-byte frame, 94 bytes are delivered and 503 ends the loop.
            size = UINT16(hl);
            break;
        }
        }
        bool stop = false;
        switch (hi) {
        case OBEX_HI_NAME: {
            // Each name replaces the last one; an empty name or a failed allocation leaves null
            // with length 0.
            osi_free(o->file_infor.file_name);
            o->file_infor.file_name = nullptr;
            o->file_infor.file_name_len = 0;
            if (dlen > 0) {
                o->file_infor.file_name = static_cast<UINT8 *>(osi_malloc(dlen));
                if (o->file_infor.file_name != nullptr) {
                    memcpy(o->file_infor.file_name, data, dlen);
                    o->file_infor.file_name_len = UINT16(dlen);
                }
            }
            if (opcode == OBEX_GET || opcode == OBEX_GET_FINAL)
                o->obex_status = 7;
            break;
        }
        case OBEX_HI_TARGET:
            // A 16-byte target selects FTP and is stored as the Who header, which
            // obex_connect_relate sends back in the reply.
            if (opcode == OBEX_CONNECT && dlen == 16) {
                obex_free_headers(o->header);
                o->header = obex_build_header(OBEX_HI_WHO, data, 16);
                o->active_uuid = OBEX_UUID_FTP;
            }
            break;
        case OBEX_HI_LENGTH:
            o->file_infor.file_length = UINT32(data[0]) << 24 | UINT32(data[1]) << 16 | UINT32(data[2]) << 8 | data[3];
            break;
        case OBEX_HI_CONNECTION_ID:
            // Only a client waiting for its CONNECT reply takes the id; connectionIdFirst then
            // puts it on later packets.
            if (opcode == OBEX_SUCCESS && o->obex_status == 1 && !o->is_server)
                o->connection_id = UINT32(data[0]) << 24 | UINT32(data[1]) << 16 | UINT32(data[2]) << 8 | data[3];
            break;
        case OBEX_HI_BODY:
        case OBEX_HI_END_OF_BODY:
            // Counts what later frames still have to bring: a 1024-byte packet of which 600 bytes
            // arrived leaves 424. The body is taken as the last header, so parsing ends here.
            o->file_infor.chunk_remand_length = UINT16(packetLen > len ? packetLen - len : 0);
            stop = true;
            break;
        default: break;
        }
        // Called after the record is updated, so the profile sees the new name, length or id; data
        // points into the frame, not at a copy.
        obex_profile_header(p_conn, o->active_uuid, opcode, hi, data, dlen);
        /* A header that runs past the frame (clipped above) is the last. */
        if (stop || UINT32(at) + size >= end)
            return;
        at = UINT16(at + size);
    }
}

extern "C" void bt_obex_cli_layer_ctrl(UINT8 flags)
{
    BT_LOG("[obex]%s flags=%d", __func__, flags);
    // Start, stop and restart all begin from nothing: records are freed and channels zeroed, so
    // obex_register_service registers the services anew.
    if (flags & (BT_LAYER_START | BT_LAYER_STOP | BT_LAYER_RESTART)) {
        obex_release_all();
        gOppChannel = gFtpChannel = 0;
    }
}

// Only logs, because records and channels are shared with the client, whose layer control clears
// them for both.
extern "C" void bt_obex_srv_layer_ctrl(UINT8 flags) { BT_LOG("[obex]%s flags=%d", __func__, flags); }
