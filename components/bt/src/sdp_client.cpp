/* The SDP client (module 6): discovery tasks run one at a time in request
 * order, each over its own L2CAP channel to the peer's PSM 1, with Service
 * Search Attribute requests that follow the peer's continuation states; the
 * collected attribute lists go to the module that asked. The parser turns
 * such a result into a list of services. Every count, length and
 * continuation state in a response is checked against the bytes that
 * arrived. */
#include <string.h>

#include "bt_osi.h"
#include "bt_sdp.h"

namespace {

// Runs remote service lookups as a queue of Tasks driven by L2CAP messages. sdp_service_browse
// appends a task, step opens the head's channel, configured lets step send the first request, and
// dataInd passes PDUs through response to attributeLists, which either requests the next part or
// ends in complete. finish posts the result, frees the task and starts its successor, so after a
// call that can reach it the task pointer must not be used. The head of gTasks is the task being
// served. sdp_service_result_parse works apart from the queue, on a finished result.
constexpr UINT16 kContinuationMax = 16;

// One queued lookup. It owns its buffers, the copied pattern and attribute arrays, and app_data
// until finish hands that on.
struct Task {
    Task *next;
    UINT8 timer_handle;
    // Upper limit for one request; it starts at the configured value and is only lowered, when the
    // channel reports a smaller one.
    UINT16 mtu;
    UINT32 length; /* remaining result budget */
    UINT8 *rx_buffer;
    UINT32 rx_size, offset;
    // Set nonzero once nothing is left to start, even while answers are still arriving, so that
    // the next step call finishes the task.
    UINT32 current_bd;
    // Set from the connect call until the channel is configured or has failed; together with cid
    // it tells step whether to wait or to send.
    UINT8 w4_l2cap_connection;
    // Header byte of both sequences in a request: 0x35, 0x36 and 0x37 are followed by a length of
    // 1, 2 and 4 bytes.
    UINT8 sequence_type;
    UINT8 address[6];
    t_SDP_SearchPattern pattern;
    t_SDP_AttributeIDs attributes;
    // Zero while there is no usable channel, which also keeps finish from disconnecting one.
    UINT16 cid;
    UINT8 module_id;
    t_SDP_Results *app_data;
    UINT16 transaction_id;
    UINT8 expects; /* the response PDU awaited, 0 none */
    UINT8 state;   /* 0 requesting, 1 all parts received */
    // Kept in wire form, the length byte and then up to 16 state bytes, so request can copy it out
    // as it is.
    UINT8 cont[1 + kContinuationMax];
};

Task *gTasks;
// Shared by all tasks and raised for each request, so a late answer to an earlier request does not
// match the current one.
UINT16 gTransaction;

void step(Task *t);

void freeTask(Task *t)
{
    osi_free(t->rx_buffer);
    osi_free(t->pattern.patternUUIDs);
    osi_free(t->attributes.aid_range);
    osi_free(t->attributes.attributeIDs);
    if (t->app_data != nullptr)
        sdp_free_results(t->app_data);
    osi_free(t);
}

// Ends a task on success and failure alike. Starting the next task may finish that one at once
// too, so several can end in one nested call.
void finish(Task *t)
{
    BT_LOG("[SDP]%s module_id %d\n", __func__, t->module_id);
    if (t->timer_handle != 0)
        uki_cancel_timer(t->timer_handle);
    t->timer_handle = 0;
    t_SDP_Results *r = t->app_data;
    // Detached first, so that freeTask does not free a result that is already on its way.
    t->app_data = nullptr;
    if (r != nullptr && r->element != nullptr)
        memcpy(r->element->deviceAddress, t->address, 6);
    BT_LOG("[sdp]- dest module_id %d, cid %#x", t->module_id, t->cid);
    // The message takes over the result; only when it cannot be sent is the result freed here.
    if (host_send_message(SDP_SEARCH_RESULT_MSG, BT_MODULE_SDP_CLI, t->module_id, 0, r) != 0)
        sdp_free_results(r);
    const UINT16 cid = t->cid;
    // Requires t to be the head: called for a waiting task, this would drop the tasks in front of
    // it.
    gTasks = t->next;
    freeTask(t);
    if (gTasks != nullptr)
        step(gTasks);
    if (cid != 0)
        l2_disconnect(cid);
}

// The argument is compared with the queued tasks before it is used, so a pointer to a task that
// has already gone is ignored.
void expired(void *task)
{
    for (Task *t = gTasks; t != nullptr; t = t->next) {
        if (t == task) {
            BT_LOG("[sdp]-%s task=%#x", __func__, unsigned(uintptr_t(t)));
            // The one-shot timer has fired, so finish must not cancel its handle.
            t->timer_handle = 0;
            if (t == gTasks) {
                finish(t);
            } else {
                /* Not started yet: it ends empty when its turn comes. */
                t->current_bd = 1;
            }
            return;
        }
    }
}

// Writes one UUID element and returns the position after it: 3 bytes for 0x0100 (19 01 00), 5 for
// a value above 0xFFFF. request sizes the PDU with the same test, so both must change together.
UINT8 *putUuid(UINT8 *p, UINT32 uuid, UINT8 seq)
{
    if (seq == 0x37 || uuid > 0xFFFF) {
        *p++ = 0x1A;
        bt_sdp_write32(p, uuid);
        return p + 4;
    }
    *p++ = 0x19;
    bt_sdp_write16(p, UINT16(uuid));
    return p + 2;
}

// len must fit the length field that seq selects. The 12 UUIDs and 32 attribute entries that
// sdp_service_browse allows take at most 60 and 160 bytes, so one byte is enough.
UINT8 *putSequence(UINT8 *p, UINT8 seq, UINT32 len)
{
    *p++ = seq;
    if (seq == 0x35)
        *p++ = UINT8(len);
    else if (seq == 0x36)
        bt_sdp_write16(p, UINT16(len)), p += 2;
    else
        bt_sdp_write32(p, len), p += 4;
    return p;
}

// Sends the first or the next request, depending on the stored continuation state. A failure
// finishes the task, so callers must not use t afterwards.
void request(Task *t)
{
    t->transaction_id = gTransaction++;
    const UINT8 seq = t->sequence_type;
    UINT32 patLen = 0, idLen = 0;
    for (UINT16 i = 0; i < t->pattern.numItems; i++)
        patLen += seq == 0x37 || t->pattern.patternUUIDs[i] > 0xFFFF ? 5 : 3;
    for (UINT16 i = 0; i < t->attributes.numItems; i++)
        idLen += t->attributes.aid_range != nullptr && t->attributes.aid_range[i] == 1 ? 5 : 3;
    const UINT32 hdr = seq == 0x35 ? 2 : seq == 0x36 ? 3 : 5;
    // PDU header, two sequences, the 2-byte result limit and the continuation. One 16-bit UUID and
    // two single attributes under type 0x35 give 5 + 2 + 3 + 2 + 2 + 6 + 1 = 21, and the parameter
    // length written below is 16.
    const UINT32 need = 5 + hdr + patLen + 2 + hdr + idLen + 1 + t->cont[0];
    hci_data_t *buf = nullptr;
    if (need > t->mtu || l2cap_get_write_buffer(t->cid, UINT16(need), &buf) != 0) {
        if (t->app_data != nullptr)
            t->app_data->status = BT_NORESOURCES;
        finish(t);
        return;
    }
    UINT8 *p = buf->data;
    p[0] = 0x06;
    bt_sdp_write16(p + 1, t->transaction_id);
    bt_sdp_write16(p + 3, UINT16(need - 5));
    UINT8 *q = putSequence(p + 5, seq, patLen);
    for (UINT16 i = 0; i < t->pattern.numItems; i++)
        q = putUuid(q, t->pattern.patternUUIDs[i], seq);
    // The whole budget is offered in every request, not what is left of it; attributeLists checks
    // the running total itself.
    bt_sdp_write16(q, UINT16(t->length));
    q = putSequence(q + 2, seq, idLen);
    for (UINT16 i = 0; i < t->attributes.numItems; i++) {
        const UINT32 id = t->attributes.attributeIDs[i];
        if (t->attributes.aid_range != nullptr && t->attributes.aid_range[i] == 1) {
            *q++ = 0x0A;
            bt_sdp_write32(q, id);
            q += 4;
        } else {
            *q++ = 0x09;
            bt_sdp_write16(q, UINT16(id));
            q += 2;
        }
    }
    // Without a continuation this copies just the zero length byte.
    memcpy(q, t->cont, 1 + t->cont[0]);
    buf->len = UINT16(need);
    t->expects = 0x07;
    if (l2cap_write(t->cid, buf) != 0) {
        // After a failed write the buffer still belongs to this side.
        l2cap_free_write_buffer(buf);
        finish(t);
    }
}

/* All parts are in: the collected lists become the result's element. */
void complete(Task *t)
{
    t->expects = 0;
    t_SDP_Results *r = t->app_data;
    // An offset of length + 1 is the mark for too much data; the result then goes out without an
    // element.
    if (t->offset <= t->length && r != nullptr) {
        auto *e = static_cast<t_SDP_Element *>(osi_calloc(sizeof(t_SDP_Element)));
        // An empty answer still asks for one byte, so that a null pointer means only that memory
        // ran out.
        UINT8 *data = static_cast<UINT8 *>(osi_malloc(t->offset == 0 ? 1 : t->offset));
        char *name = static_cast<char *>(osi_calloc(41));
        if (e == nullptr || data == nullptr || name == nullptr) {
            osi_free(e);
            osi_free(data);
            osi_free(name);
            r->status = BT_NORESOURCES;
        } else {
            // The receiver gets its own copy of the exact size; rx_buffer stays with the task and
            // is freed with it.
            memcpy(data, t->rx_buffer, t->offset);
            e->pData = data;
            e->dataLen = UINT16(t->offset);
            e->numMatchingRecords = 1;
            e->deviceName = name;
            memcpy(e->deviceAddress, t->address, 6);
            r->element = e;
            r->numElements++;
            t->length -= t->offset;
        }
    }
    // current_bd was set before the first request, so this step finishes the task and frees t.
    step(t);
}

// Appends one part of the answer. lists and cont point into the received PDU, which dataInd frees
// later, so both are copied; a null cont marks the last part.
void attributeLists(Task *t, const UINT8 *lists, UINT16 count, const UINT8 *cont)
{
    if (UINT32(t->offset) + count > t->length) {
        /* More than the stop rule allows: the task ends without data. */
        t->offset = t->length + 1;
        complete(t);
        return;
    }
    if (t->offset + count > t->rx_size) {
        // Doubling the needed size spares later parts a reallocation each: with 200 bytes held and
        // 100 arriving, 300 exceeds 250 and the new size is 600.
        const UINT32 grown = 2 * (t->offset + count);
        auto *b = static_cast<UINT8 *>(osi_malloc(grown));
        if (b == nullptr) {
            if (t->app_data != nullptr)
                t->app_data->status = BT_NORESOURCES;
            finish(t);
            return;
        }
        memcpy(b, t->rx_buffer, t->offset);
        osi_free(t->rx_buffer);
        t->rx_buffer = b;
        t->rx_size = grown;
    }
    memcpy(t->rx_buffer + t->offset, lists, count);
    t->offset += count;
    if (cont == nullptr) {
        t->state = 1;
        t->cont[0] = 0;
        complete(t);
        return;
    }
    // Stored before request, which sends it back to the peer.
    memcpy(t->cont, cont, 1 + cont[0]);
    request(t);
}

/* One response PDU for the head task. */
void response(Task *t, const UINT8 *p, UINT16 len)
{
    // dataInd has made sure that the 5 header bytes and plen parameter bytes are present.
    const UINT16 tid = bt_sdp_read16(p + 1);
    const UINT16 plen = bt_sdp_read16(p + 3);
    const UINT8 *d = p + 5;
    // A PDU that fits neither branch, such as one with an old transaction id, is dropped, and the
    // task goes on waiting under its timer.
    if (p[0] == 0x07 && t->expects == 0x07 && tid == t->transaction_id) {
        if (plen < 3)
            return;
        const UINT16 count = bt_sdp_read16(d);
        // Leaves room for the continuation length byte read next: with plen 10, count may be at
        // most 7.
        if (UINT32(count) + 3 > plen)
            return;
        const UINT8 *cont = d + 2 + count;
        const UINT8 clen = cont[0];
        // The first test keeps the later copy within the 17 bytes of the task's cont, the second
        // keeps the state inside the PDU.
        if (clen > kContinuationMax || UINT32(count) + 3 + clen > plen)
            return;
        attributeLists(t, d + 2, count, clen == 0 ? nullptr : cont);
    } else if (p[0] == 0x01 && plen >= 2 && tid == t->transaction_id && t->expects != 0) {
        const UINT16 code = bt_sdp_read16(d);
        if (code == SDP_InvalidSyntax && (t->sequence_type == 0x37 || t->sequence_type == 0x36)) {
            t->sequence_type = UINT8(t->sequence_type - 1);
            t->cont[0] = 0;
            t->offset = 0;
            request(t);
            return;
        }
        if (code == SDP_InvalidSyntax)
            return;
        t->expects = 0;
        if (t->app_data != nullptr)
            t->app_data->status = UINT8(code);
        finish(t);
    }
    (void)len;
}

// Splits one buffer into PDUs. The head and its cid are tested on every pass because response may
// finish the task and put another in its place. The buffer is freed even when it belongs to no
// current task.
void dataInd(UINT16 cid, hci_data_t *buf)
{
    const UINT8 *p = buf->data;
    UINT32 left = buf->len;
    while (gTasks != nullptr && gTasks->cid == cid && left >= 5) {
        const UINT32 n = UINT32(bt_sdp_read16(p + 3)) + 5;
        // A PDU that claims more bytes than remain ends the loop; nothing is kept for a later
        // buffer.
        if (n > left)
            break;
        response(gTasks, p, UINT16(n));
        p += n;
        left -= n;
    }
    host_buf_hci_buf_free(buf);
}

// Moves the task on: finishes it when current_bd is set, sends the first request when the awaited
// channel is there, keeps waiting when it is not, and otherwise connects.
void step(Task *t)
{
    if (t->current_bd != 0) {
        finish(t);
        return;
    }
    if (t->w4_l2cap_connection && t->cid != 0) {
        t->w4_l2cap_connection = 0;
        t->current_bd = 1;
        t->state = 0;
        t->cont[0] = 0;
        request(t);
        return;
    }
    if (t->w4_l2cap_connection)
        return;
    const UINT16 mtu = btu_get_bt_stack_config()->sdp_config.mtu;
    const l2_config_req_params_t params = {mtu, mtu, mtu, mtu, 0xFFFF, 0};
    // configured ignores outcomes while this is clear, so it is raised before connecting.
    t->w4_l2cap_connection = 1;
    int r = l2cap_connect_and_config(t->address, 0x0001, BT_MODULE_SDP_CLI, &params);
    BT_LOG("%s l2cap connect %d\n", __func__, r);
    // Zero and BT_PENDING both mean that the outcome follows as a message; anything else ends this
    // task and lets the next one start.
    if (r != 0 && r != BT_PENDING) {
        if (t->app_data != nullptr)
            t->app_data->status = UINT8(r);
        t->current_bd = 1;
        t->w4_l2cap_connection = 0;
        step(t);
    }
}

/* The helper's outcome for the head task's channel. */
void configured(const l2cap_ctrl_cb_args_t *a)
{
    Task *t = gTasks;
    /* A channel of a task that already ended (its timer) is not this one's. */
    if (t == nullptr || a->result == 1 || !t->w4_l2cap_connection || memcmp(a->BDAddress, t->address, 6) != 0)
        return;
    if (a->result != 0) {
        if (t->app_data != nullptr)
            t->app_data->status = UINT8(a->result);
        t->current_bd++;
        t->w4_l2cap_connection = 0;
        t->cid = 0; /* L2CAP has released it */
    } else {
        t->cid = a->cid;
        // Zero is taken as no value given. With 672 configured, a reported 48 lowers the limit to
        // 48, while 1000 changes nothing.
        if (a->mtu != 0 && a->mtu < t->mtu)
            t->mtu = a->mtu;
    }
    step(t);
}

/* A data element's header size and value length, both within `left`. */
bool readHeader(const UINT8 *p, UINT32 left, UINT32 *hdr, UINT32 *len)
{
    if (left < 1)
        return false;
    const UINT8 h = p[0];
    const UINT8 size = h & 7;
    // Type 0 is the nil element, which has no value bytes.
    if (h < 8) {
        *hdr = 1;
        *len = 0;
        return true;
    }
    // Size codes 0 to 4 stand for 1, 2, 4, 8 and 16 bytes; 0x19 is a UUID with code 1, so 2 bytes.
    if (size <= 4) {
        *hdr = 1;
        *len = 1u << size;
    } else {
        // Codes 5 to 7 put the length into the next 1, 2 or 4 bytes: 35 10 gives a header of 2 and
        // a length of 16.
        const UINT32 lf = size == 5 ? 1 : size == 6 ? 2 : 4;
        if (left < 1 + lf)
            return false;
        *hdr = 1 + lf;
        *len = lf == 1 ? p[1] : lf == 2 ? bt_sdp_read16(p + 1) : bt_sdp_read32(p + 1);
    }
    // Compared by subtraction, because header plus length could wrap for a 32-bit length near the
    // maximum. Callers can then add the two and stay inside their data.
    return *len <= left - *hdr;
}

// Gives 0 when p holds no complete UUID element. A 128-bit UUID is reduced to its third and fourth
// value bytes, so one starting 00 00 11 0B yields 0x110B.
UINT32 readUuid(const UINT8 *p, UINT32 left)
{
    if (left >= 3 && p[0] == 0x19)
        return bt_sdp_read16(p + 1);
    if (left >= 5 && p[0] == 0x1A)
        return bt_sdp_read32(p + 1);
    if (left >= 17 && p[0] == 0x1C)
        return bt_sdp_read16(p + 3);
    return 0;
}

// p is the one-byte element header, and the caller must have checked that len value bytes follow
// it.
UINT32 readUint(const UINT8 *p, UINT32 len)
{
    UINT32 v = 0;
    for (UINT32 i = 0; i < len && i < 4; i++)
        v = v << 8 | p[1 + i];
    return v;
}

/* The value of the unsigned integer element (1, 2 or 4 bytes) at `p`,
 * whose `left` bytes hold the element whole; false for anything else. */
bool readUintElement(const UINT8 *p, UINT32 left, UINT32 *value)
{
    UINT32 h, l;
    if (!readHeader(p, left, &h, &l) || (p[0] >> 3) != SDP_UINT || h != 1 || l == 0 || l > 4)
        return false;
    *value = readUint(p, l);
    return true;
}

/* Protocol descriptor lists: the RFCOMM channel of each descriptor, the
 * integer after the protocol's UUID inside that descriptor. */
void protocols(const UINT8 *p, UINT32 len, t_SDP_service_Results *s, unsigned depth)
{
    // The depth limit bounds the recursion, since the nesting comes from the peer. A pass advances
    // by at least the header byte, so the loop ends.
    for (UINT32 at = 0; at < len && depth < 4;) {
        UINT32 h, l;
        if (!readHeader(p + at, len - at, &h, &l))
            return;
        if ((p[at] >> 3) == SDP_SEQUENCE) {
            const UINT8 *c = p + at + h;
            // In 35 05 19 00 03 08 05 the UUID is 3, its element takes 1 + 2 bytes, and the
            // integer behind it gives channel 5. A later match overwrites an earlier one.
            if (readUuid(c, l) == 0x0003) {
                UINT32 uh, ul, channel;
                if (readHeader(c, l, &uh, &ul) && readUintElement(c + uh + ul, l - uh - ul, &channel))
                    s->chn_num = channel;
            } else {
                // Other sequences are searched for nested ones, which also covers a list of
                // descriptor lists.
                protocols(c, l, s, depth + 1);
            }
        }
        at += h + l;
    }
}

} // namespace

// Queues a lookup and returns BT_PENDING; the outcome arrives as a message to module_id, even when
// connecting fails at once. The pattern and attribute arrays are copied, so the caller may keep
// them on its stack.
extern "C" int sdp_service_browse(const UINT8 *address, const t_SDP_SearchPattern *pattern,
                                  const t_SDP_AttributeIDs *attributes, const t_SDP_StopRule *rule, UINT8 module_id)
{
    // The lower bound on maxBytes keeps the budget computed below positive: 50 - 28 = 22.
    if (rule == nullptr || rule->maxItems == 0 || rule->maxDuration < 2 || rule->maxBytes < 50 ||
        pattern == nullptr || attributes == nullptr || pattern->numItems == 0 || pattern->numItems > 12 ||
        attributes->numItems == 0 || attributes->numItems > 32)
        return BT_INVALIDPARAM;
    // The zeroes matter: next, cid, current_bd and cont[0] are not set below and must start at 0.
    auto *t = static_cast<Task *>(osi_calloc(sizeof(Task)));
    if (t == nullptr)
        return BT_NORESOURCES;
    t->app_data = static_cast<t_SDP_Results *>(osi_calloc(sizeof(t_SDP_Results)));
    t->rx_buffer = static_cast<UINT8 *>(osi_malloc(250));
    t->pattern.patternUUIDs = static_cast<UINT32 *>(osi_malloc(4 * pattern->numItems));
    t->attributes.attributeIDs = static_cast<UINT32 *>(osi_malloc(4 * attributes->numItems));
    t->attributes.aid_range = static_cast<UINT8 *>(osi_calloc(attributes->numItems));
    if (t->app_data == nullptr || t->rx_buffer == nullptr || t->pattern.patternUUIDs == nullptr ||
        t->attributes.attributeIDs == nullptr || t->attributes.aid_range == nullptr) {
        freeTask(t);
        return BT_NORESOURCES;
    }
    t->app_data->resultType = 2;
    t->rx_size = 250;
    t->pattern.numItems = pattern->numItems;
    memcpy(t->pattern.patternUUIDs, pattern->patternUUIDs, 4 * pattern->numItems);
    t->attributes.numItems = attributes->numItems;
    memcpy(t->attributes.attributeIDs, attributes->attributeIDs, 4 * attributes->numItems);
    if (attributes->aid_range != nullptr)
        memcpy(t->attributes.aid_range, attributes->aid_range, attributes->numItems);
    memcpy(t->address, address, 6);
    t->module_id = module_id;
    t->sequence_type = 0x35;
    t->length = UINT32(rule->maxBytes) - 28;
    t->mtu = btu_get_bt_stack_config()->sdp_config.mtu;
    // Started before the task is queued, so time spent waiting behind other tasks counts too.
    t->timer_handle = uki_timer_create(UINT32(rule->maxDuration) * 10, expired, t, UKI_TIMER_ONESHOT);
    Task **end = &gTasks;
    while (*end != nullptr)
        end = &(*end)->next;
    *end = t;
    // Only a task that finds the queue empty starts here; finish starts the others. step may
    // already free t.
    if (gTasks == t)
        step(t);
    return BT_PENDING;
}

extern "C" void sdp_free_results(t_SDP_Results *results)
{
    if (results == nullptr)
        return;
    while (t_SDP_Element *e = results->element) {
        results->element = e->pNext;
        osi_free(e->pData);
        osi_free(e->deviceName);
        osi_free(e);
    }
    osi_free(results);
}

// Returns 0 for a parsed or empty result, 11 for a missing argument, 1 when the lookup itself
// failed and 4 for malformed data, when parsed may already hold earlier records. Only the first
// element is read.
extern "C" int sdp_service_result_parse(const t_SDP_Results *results, t_SDP_service_Parse_Results *parsed)
{
    if (results == nullptr || parsed == nullptr)
        return 11;
    memset(parsed, 0, sizeof(*parsed));
    if (results->status != 0)
        return 1;
    if (results->element == nullptr)
        return 0;
    const UINT8 *p = results->element->pData;
    const UINT32 len = results->element->dataLen;
    UINT32 h, l;
    if (len == 0)
        return 0;
    if (!readHeader(p, len, &h, &l) || (p[0] >> 3) != SDP_SEQUENCE)
        return 4;
    const UINT8 *records = p + h;
    // A full table ends the walk without an error, and further records are ignored.
    for (UINT32 at = 0; at < l && parsed->total_searched < SDP_MAX_PARSED_SERVICES;) {
        UINT32 rh, rl;
        if (!readHeader(records + at, l - at, &rh, &rl) || (records[at] >> 3) != SDP_SEQUENCE)
            return 4;
        const UINT8 *r = records + at + rh;
        t_SDP_service_Results *s = &parsed->service[parsed->total_searched];
        t_SDP_service_Results *second = nullptr;
        for (UINT32 a = 0; a < rl;) {
            // Each attribute is a 3-byte id element followed by its value element.
            if (rl - a < 3 || r[a] != 0x09)
                return 4;
            const UINT16 id = bt_sdp_read16(r + a + 1);
            UINT32 vh, vl;
            if (!readHeader(r + a + 3, rl - a - 3, &vh, &vl))
                return 4;
            const UINT8 *v = r + a + 3 + vh;
            if (id == 0x0001 && (r[a + 3] >> 3) == SDP_SEQUENCE) {
                s->SC_uuid = readUuid(v, vl);
                UINT32 uh, ul;
                // A second class with a 16-bit UUID takes the next table entry if one is left, so
                // classes 0x110E and 0x110F yield two services. The extra entry gets only its
                // SC_uuid; the rest stays zero.
                if (readHeader(v, vl, &uh, &ul) && uh + ul < vl && v[uh + ul] == 0x19 &&
                    parsed->total_searched + 1 < SDP_MAX_PARSED_SERVICES) {
                    second = &parsed->service[parsed->total_searched + 1];
                    second->SC_uuid = readUuid(v + uh + ul, vl - uh - ul);
                }
            } else if ((id == 0x0004 || id == 0x000D) && (r[a + 3] >> 3) == SDP_SEQUENCE) {
                protocols(v, vl, s, 0);
            } else if (id == 0x0009 && (r[a + 3] >> 3) == SDP_SEQUENCE) {
                for (UINT32 d = 0; d < vl;) {
                    UINT32 dh, dl;
                    // A bad descriptor ends only this attribute; the outer walk continues, since
                    // its step comes from the value header already checked.
                    if (!readHeader(v + d, vl - d, &dh, &dl))
                        break;
                    const UINT8 *desc = v + d + dh;
                    s->PDL_uuid = readUuid(desc, dl);
                    UINT32 uh, ul;
                    // The version follows the UUID: 19 11 0D 09 01 03 gives profile 0x110D and
                    // version 0x0103. The last descriptor wins.
                    if (readHeader(desc, dl, &uh, &ul) && uh + ul < dl && desc[uh + ul] == 0x09 && uh + ul + 3 <= dl)
                        s->profile_ver = bt_sdp_read16(desc + uh + ul + 1);
                    d += dh + dl;
                }
            } else if (id == 0x0311 && r[a + 3] == 0x09) {
                s->feature = UINT16(readUint(r + a + 3, 2));
            }
            a += 3 + vh + vl;
        }
        // Counted after the attributes are read, because second was placed relative to the old
        // total.
        parsed->total_searched++;
        if (second != nullptr)
            parsed->total_searched++;
        at += rh + rl;
    }
    return 0;
}

// Start, restart and stop all empty the queue. The tasks are freed together with their results,
// and no result message goes out for them.
extern "C" void bt_sdp_cli_layer_ctrl(UINT8 flags)
{
    if (flags & (BT_LAYER_START | BT_LAYER_RESTART | BT_LAYER_STOP)) {
        while (Task *t = gTasks) {
            gTasks = t->next;
            if (t->timer_handle != 0)
                uki_cancel_timer(t->timer_handle);
            freeTask(t);
        }
    }
}

extern "C" void bt_sdp_cli_module_msg_dispatch(module_message_t *msg)
{
    // Handled before the size check, as this message carries a result and not channel arguments.
    // The callback takes over the result.
    if (msg->msg_id == SDP_SEARCH_RESULT_MSG) {
        bt_adp_sdp_search_callback(static_cast<t_SDP_Results *>(msg->data));
        return;
    }
    if (msg->length < sizeof(l2cap_ctrl_cb_args_t))
        return;
    auto *a = static_cast<l2cap_ctrl_cb_args_t *>(msg->data);
    switch (msg->msg_id) {
    case L2CA_CONNECT_CFM:
        // Results 0 and 1 go on to the helper, whose outcome comes back as L2CA_CONFIGURED_IND;
        // other results end the task here.
        if (a->result == 0 || a->result == 1)
            l2cap_configure_helper_conn_confirm(msg->msg_id, a);
        else
            configured(a);
        break;
    case L2CA_CONFIGURED_IND: configured(a); break;
    case L2CA_CONFIG_IND: l2cap_configure_helper_indication(msg->msg_id, a); break;
    case L2CA_CONFIG_CFM: l2cap_configure_helper_confirmation(msg->msg_id, a); break;
    case L2CA_DISCONNECT_IND:
        // A task without a channel holds cid 0, so a zero in the message must not match it.
        if (gTasks != nullptr && gTasks->cid == a->cid && a->cid != 0) {
            // Cleared so that finish does not disconnect a channel that is already gone. Parts
            // collected so far are dropped with the task.
            gTasks->cid = 0;
            gTasks->current_bd++;
            gTasks->w4_l2cap_connection = 0;
            step(gTasks);
        }
        break;
    case L2CA_DATA_IND: dataInd(a->cid, a->p_buf); break;
    default: break;
    }
}
