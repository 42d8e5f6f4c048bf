/* The ATT server: the device's one GATT database (a list of nodes over the
 * application's attribute arrays), the ATT bearer on the ATT fixed channel,
 * the request handlers with their access rules, per-connection CCC values,
 * queued writes, notifications and indications. Every length and handle
 * from the peer is checked before use, and no value is ever written past
 * its attribute's buffer. */
#include <string.h>

#include "ble_att.h"
#include "ble_smp.h"
#include "ble_stack_interface.h"
#include "bt_l2cap.h"

namespace {

// last_att_handle is the handle the next attribute will get, not the last one given out. It starts
// at 1 because 0 is not a valid ATT handle.
ble_att_server_info_t att_srv_info = {1, nullptr, nullptr};

constexpr UINT16 kPrimaryService = 0x2800;
constexpr UINT16 kSecondaryService = 0x2801;
constexpr UINT16 kCharacteristic = 0x2803;
constexpr UINT16 kCcc = 0x2902;

// These go on the air as the last byte of an Error Response, so the values are fixed by the ATT
// protocol.
enum : UINT8 {
    kErrInvalidHandle = 0x01,
    kErrReadNotPermitted = 0x02,
    kErrWriteNotPermitted = 0x03,
    kErrInsufficientAuthen = 0x05,
    kErrInvalidOffset = 0x07,
    kErrInsufficientAuthor = 0x08,
    kErrPrepareQueueFull = 0x09,
    kErrNotFound = 0x0A,
    kErrNotLong = 0x0B,
    kErrKeySize = 0x0C,
    kErrInvalidLength = 0x0D,
    kErrInsufficientEnc = 0x0F,
    kErrUnsupportedGroup = 0x10,
    kErrApplication = 0x80,
};

// Bytes 12 and 13 are where a 16-bit type is laid over this base to make its 128-bit form.
const UINT8 kBaseUuid[16] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80,
                             0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

const ble_gatt_element_t *elem(const att_list_t *n) { return n->attribute; }
// The flag decides how the element's uuid field is read: as the 16-bit value itself, or as a
// pointer to 16 bytes.
bool isUuid16(const att_list_t *n) { return (elem(n)->fmt & BLE_FMT_UUID16) != 0; }
// A 128-bit type gives 0, so comparing the result with one of the constants above needs no
// separate format check.
UINT16 type16(const att_list_t *n) { return isUuid16(n) ? UINT16(elem(n)->uuid) : 0; }
bool isFixed(const att_list_t *n) { return (elem(n)->fmt & BLE_FMT_FIXED) != 0; }
// A fixed attribute has its declared length whatever was last written; a variable one has the
// length tracked in its node.
UINT16 valueLength(const att_list_t *n) { return isFixed(n) ? elem(n)->length : n->valueLen; }

/* The attribute type as 16 bytes, least significant first. */
void type128(const att_list_t *n, UINT8 *out)
{
    if (isUuid16(n)) {
        memcpy(out, kBaseUuid, 16);
        bt_put_le16(out + 12, type16(n));
    } else {
        memcpy(out, reinterpret_cast<const UINT8 *>(elem(n)->uuid), 16);
    }
}

// Both sides are widened to 128 bits, so a peer that asks with the long form of a 16-bit type
// still finds it. uuidLen must be 2 or 16; the callers derive it from the PDU length.
bool typeMatches(const att_list_t *n, const UINT8 *uuid, UINT16 uuidLen)
{
    UINT8 want[16], have[16];
    if (uuidLen == 2) {
        memcpy(want, kBaseUuid, 16);
        memcpy(want + 12, uuid, 2);
    } else {
        memcpy(want, uuid, 16);
    }
    type128(n, have);
    return memcmp(want, have, 16) == 0;
}

att_list_t *findNode(UINT16 handle)
{
    for (att_list_t *n = att_srv_info.p_att_db_head; n != nullptr; n = n->next)
        if (n->handle == handle)
            return n;
    return nullptr;
}

// Returns null for the head of the list. The access and notification checks use this to find the
// characteristic declaration in front of a value.
att_list_t *previousNode(const att_list_t *node)
{
    att_list_t *prev = nullptr;
    for (att_list_t *n = att_srv_info.p_att_db_head; n != nullptr && n != node; n = n->next)
        prev = n;
    return prev;
}

// Null when the connection has no table yet or the handle is not a CCC in it.
ble_client_cfg_t *cccEntry(ble_conn_t *c, UINT16 handle)
{
    for (UINT8 i = 0; c->gatt.ccb != nullptr && i < c->gatt.ccb_cnt; i++)
        if (c->gatt.ccb[i].att_handle == handle)
            return &c->gatt.ccb[i];
    return nullptr;
}

// A missing entry reads as 0, meaning neither notifications nor indications are enabled.
UINT16 cccValue(ble_conn_t *c, UINT16 handle)
{
    ble_client_cfg_t *e = cccEntry(c, handle);
    return e != nullptr ? e->cfg_bits : 0;
}

/* Required key size against the link's: the permission's nibble n asks for
 * a key of at least n + 7 bytes; the trust word holds the key size - 7. */
bool keySizeOk(UINT16 perm, UINT16 trust)
{
    // Example: a permission nibble of 9 asks for a 16-byte key. A link with a 12-byte key holds 5
    // and fails. A nibble of 0 sets no requirement.
    const UINT16 need = UINT16((perm >> 12) & 0x0F);
    const UINT16 have = UINT16((trust >> 12) & 0x0F);
    return need == 0 || have >= need;
}

// Returns 0 when access is allowed, otherwise the ATT error code to send. With traverse 0 the
// caller supplies the node in *pp and the property check is skipped; otherwise the node is looked
// up by handle and stored in *pp. The value 8 also turns on the write property check.
UINT8 accessCheck(ble_conn_t *c, att_list_t **pp, UINT16 handle, UINT8 traverse, bool read)
{
    att_list_t *node = *pp;
    if (traverse != 0) {
        node = findNode(handle);
        if (node == nullptr)
            return kErrInvalidHandle;
        *pp = node;
        att_list_t *prev = previousNode(node);
        // The property check applies when the node in front is a characteristic declaration whose
        // value handle, in bytes 1 and 2, is this one. Descriptors follow the value or each other,
        // so they go on to the permission checks alone.
        if (prev != nullptr && type16(prev) == kCharacteristic && elem(prev)->length >= 3 &&
            bt_get_le16(elem(prev)->attValue + 1) == handle) {
            const UINT8 props = elem(prev)->attValue[0];
            if (read && (props & 0x02) == 0)
                return kErrReadNotPermitted;
            // The bits are write, write without response and signed write; one of them is enough,
            // as the opcode is not known here.
            if (!read && traverse == 8 && (props & (0x08 | 0x04 | 0x40)) == 0)
                return kErrWriteNotPermitted;
        }
    }
    const UINT16 perm = elem(node)->permisssion, t = c->gatt.trust_flag;
    if (perm & BLE_PERM_NONE)
        return kErrApplication;
    const UINT16 base = read ? BLE_PERM_READ : BLE_PERM_WRITE;
    const UINT16 author = read ? BLE_PERM_READ_AUTHOR : BLE_PERM_WRITE_AUTHOR;
    const UINT16 authen = read ? BLE_PERM_READ_AUTHEN : BLE_PERM_WRITE_AUTHEN;
    const UINT16 mitm = read ? BLE_PERM_READ_MITM : BLE_PERM_WRITE_MITM;
    const UINT16 enc = read ? BLE_PERM_READ_ENC : BLE_PERM_WRITE_ENC;
    // The order of the tests decides which error the peer sees when several requirements are
    // unmet: basic permission, authorization, authentication, MITM, encryption, then key size. The
    // trust bits are 0x1 authorized, 0x2 authenticated, 0x8 MITM protected and 0x4 encrypted.
    if ((perm & base) == 0)
        return read ? kErrReadNotPermitted : kErrWriteNotPermitted;
    if ((perm & author) && !(t & 0x1))
        return kErrInsufficientAuthor;
    if ((perm & authen) && !(t & 0x2))
        return kErrInsufficientAuthen;
    if ((perm & mitm) && !(t & 0x8))
        return kErrInsufficientAuthen;
    if (perm & enc) {
        if (!(t & 0x4))
            return kErrInsufficientEnc;
        // Key size is compared when the permission also demands encryption; the size nibble alone
        // has no effect.
        if (!keySizeOk(perm, t))
            return kErrKeySize;
    }
    return 0;
}

/* Stores a value; `offset` bit 15 set: no write callback. The caller has
 * checked that the value fits the attribute's buffer. */
int updateAttribute(ble_conn_t *c, att_list_t *n, const UINT8 *value, UINT16 len, UINT16 offset)
{
    const ble_gatt_element_t *e = elem(n);
    const UINT16 pos = offset & 0x7FFF;
    if (isFixed(n)) {
        // An empty write to a fixed attribute changes nothing and does not reach the callback.
        if (len == 0)
            return 0;
        // The connection's own CCC entry is updated here, since cccValue answers reads from it and
        // not from the shared buffer.
        if (type16(n) == kCcc && len >= 2) {
            if (ble_client_cfg_t *entry = cccEntry(c, n->handle))
                entry->cfg_bits = bt_get_le16(value);
        }
        memcpy(e->attValue + pos, value, len);
        n->valueLen = len;
    } else if (e->fmt & BLE_FMT_APPEND) {
        // Append ignores the write offset: new bytes go after the current value, and the unused
        // tail is cleared first.
        memset(e->attValue + n->valueLen, 0, e->length - n->valueLen);
        memcpy(e->attValue + n->valueLen, value, len);
        n->valueLen = UINT16(n->valueLen + len);
    } else {
        // Bytes from pos to the end of the buffer are cleared, so a shorter write also shortens
        // the value. With a 20-byte buffer holding 10 bytes, writing 4 at offset 3 leaves a length
        // of 7.
        memset(e->attValue + pos, 0, e->length - pos);
        memcpy(e->attValue + pos, value, len);
        n->valueLen = UINT16(pos + len);
    }
    if (e->fmt != 0 && !(offset & 0x8000) && e->cb != nullptr)
        return e->cb(c, n);
    return 0;
}

/* 0 when `len` bytes at `offset` (or appended) fit the attribute. */
bool fits(const att_list_t *n, UINT16 offset, UINT16 len)
{
    const ble_gatt_element_t *e = elem(n);
    // True means the bytes fit. A CCC is held to two bytes even if its buffer is larger, so 2
    // bytes at offset 1 are refused. Sums are made in 32 bits because offset and length come from
    // the peer and could wrap in 16.
    if (type16(n) == kCcc && UINT32(offset) + len > 2)
        return false;
    // For append the current length takes the place of the offset, matching where updateAttribute
    // will store the bytes.
    if (!isFixed(n) && (e->fmt & BLE_FMT_APPEND))
        return UINT32(n->valueLen) + len <= e->length;
    return UINT32(offset) + len <= e->length;
}

/* ---- handlers ---- */

int exchangeMtu(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    if (len < 3)
        return BT_INVALIDPARAM;
    const ble_le_config_t *cfg = ble_stack_le_config();
    const UINT16 m = bt_get_le16(p + 1);
    UINT16 mtu;
    // The result is kept between default_mtu and stack_mtu, with cust_mtu as a further limit
    // inside that range. With a default of 23 and a cust_mtu of 247, a request for 10 gives 23,
    // 100 gives 100, and 300 gives 247 if stack_mtu is at least 300.
    if (m < cfg->default_mtu)
        mtu = cfg->default_mtu;
    else if (m > cfg->stack_mtu)
        mtu = cfg->stack_mtu;
    else
        mtu = m < cfg->cust_mtu ? m : cfg->cust_mtu;
    // The handlers size their buffers from this value and subtract up to 4 from it, so it must not
    // fall below the protocol's minimum.
    c->gatt.mtu = mtu;
    l2cap_fixed_channel_set_out_mtu(L2CAP_ATT_CID, mtu);
    UINT8 rsp[2];
    bt_put_le16(rsp, mtu);
    ble_att_send(c, 0x03, rsp, 2);
    ble_stack_comm_mtu_change_cb(c);
    return 0;
}

/* A response buffer of MTU bytes, opcode first. */
struct Response {
    UINT8 *buf;
    UINT16 len;
    UINT16 cap;
    // len starts at 1 to leave room for the opcode, so it can be compared directly with the MTU.
    // ble_att_send writes the opcode itself, which is why handlers pass buf + 1 and len - 1. The
    // allocation can fail, so buf must be tested before use.
    explicit Response(UINT16 mtu) : buf(static_cast<UINT8 *>(osi_malloc(mtu))), len(1), cap(mtu) {}
    // Frees the buffer on each return path of a handler, including the early error returns.
    ~Response() { osi_free(buf); }
};

bool rangeBad(UINT16 start, UINT16 end) { return start == 0 || end < start; }

int findInformation(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    if (len < 5)
        return BT_INVALIDPARAM;
    const UINT16 start = bt_get_le16(p + 1), end = bt_get_le16(p + 3);
    // The comma form, used throughout the handlers, sends the error and then returns 1, dropping
    // the send's own result.
    if (rangeBad(start, end))
        return ble_att_err(c, 0x04, start, kErrInvalidHandle), 1;
    att_list_t *first = att_srv_info.p_att_db_head;
    while (first != nullptr && (first->handle < start || first->handle > end))
        first = first->next;
    if (first == nullptr)
        return ble_att_err(c, 0x04, start, kErrNotFound), 1;
    Response r(c->gatt.mtu);
    if (r.buf == nullptr)
        return BT_NORESOURCES;
    // One format byte describes the whole response, so the first attribute in range settles
    // whether entries are 4 bytes (handle and 16-bit type) or 18 bytes (handle and 128-bit type).
    const bool short16 = isUuid16(first);
    const UINT16 entry = short16 ? 4 : 18;
    r.buf[r.len++] = short16 ? 1 : 2;
    for (att_list_t *n = first; n != nullptr && n->handle <= end; n = n->next) {
        if (isUuid16(n) != short16)
            continue;
        // With an MTU of 23 the two header bytes leave room for five short entries, 2 + 5 * 4 =
        // 22, or for one long entry, 2 + 18 = 20.
        if (r.len + entry > c->gatt.mtu - 1 + 1) /* entries stay below MTU - 1 */
            break;
        bt_put_le16(r.buf + r.len, n->handle);
        if (short16)
            bt_put_le16(r.buf + r.len + 2, type16(n));
        else
            type128(n, r.buf + r.len + 2);
        r.len = UINT16(r.len + entry);
    }
    return ble_att_send(c, 0x05, r.buf + 1, UINT16(r.len - 1));
}

// A group runs to the attribute before the next primary service, or to the end of the list.
// Secondary services do not end it. A service followed at once by another gets its own handle
// back.
UINT16 groupEnd(const att_list_t *n)
{
    const att_list_t *last = n;
    for (const att_list_t *m = n->next; m != nullptr; m = m->next) {
        if (type16(m) == kPrimaryService)
            break;
        last = m;
    }
    return last->handle;
}

int findByTypeValue(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    if (len < 7)
        return BT_INVALIDPARAM;
    const UINT16 start = bt_get_le16(p + 1), end = bt_get_le16(p + 3), type = bt_get_le16(p + 5);
    const UINT8 *value = p + 7;
    const UINT16 vlen = UINT16(len - 7);
    if (rangeBad(start, end))
        return ble_att_err(c, 0x06, start, kErrInvalidHandle), 1;
    Response r(c->gatt.mtu);
    if (r.buf == nullptr)
        return BT_NORESOURCES;
    for (att_list_t *n = att_srv_info.p_att_db_head; n != nullptr && n->handle <= end; n = n->next) {
        // The isUuid16 test matters when the peer asks for type 0, which type16 also returns for
        // 128-bit types.
        if (n->handle < start || type16(n) != type || !isUuid16(n))
            continue;
        // The length test comes first so that memcmp stays within the attribute's value.
        if (valueLength(n) < vlen || memcmp(elem(n)->attValue, value, vlen) != 0)
            continue;
        // Four bytes are added per match: with an MTU of 23, five fit, 1 + 5 * 4 = 21.
        if (r.len - 1 + 4 > c->gatt.mtu - 1)
            break;
        bt_put_le16(r.buf + r.len, n->handle);
        // A grouping attribute reports the end of its group; other types report their own handle
        // as the end.
        bt_put_le16(r.buf + r.len + 2, (elem(n)->fmt & BLE_FMT_GROUP) ? groupEnd(n) : n->handle);
        r.len = UINT16(r.len + 4);
    }
    if (r.len == 1)
        return ble_att_err(c, 0x06, start, kErrNotFound), 1;
    return ble_att_send(c, 0x07, r.buf + 1, UINT16(r.len - 1));
}

int readByType(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    // Opcode, two handles and a 2-byte or 16-byte type make 7 or 21 bytes; other lengths have no
    // valid meaning.
    if (len != 7 && len != 21)
        return BT_INVALIDPARAM;
    const UINT16 start = bt_get_le16(p + 1), end = bt_get_le16(p + 3);
    const UINT16 uuidLen = len == 7 ? 2 : 16;
    if (rangeBad(start, end))
        return ble_att_err(c, 0x08, start, kErrInvalidHandle), BT_INVALIDPARAM;
    const UINT16 mtu = c->gatt.mtu;
    // The response has a one-byte entry length that counts the handle too, so a value may be at
    // most 253 bytes: 2 + 253 = 255. With an MTU of 23 the limit is 19, after the opcode, the
    // length byte and the handle.
    const UINT16 capacity = UINT16((mtu < 257 ? mtu : 257) - 4);
    Response r(mtu);
    if (r.buf == nullptr)
        return BT_NORESOURCES;
    r.len = 2; /* opcode, entry length */
    int entryValue = -1;
    bool cut = false;
    for (att_list_t *n = att_srv_info.p_att_db_head; n != nullptr && n->handle <= end && !cut; n = n->next) {
        if (n->handle < start || !typeMatches(n, p + 5, uuidLen))
            continue;
        const bool ccc = type16(n) == kCcc;
        UINT16 vlen = ccc ? 2 : valueLength(n);
        // The first match sets the entry length, as the response carries a single length for its
        // whole list.
        if (entryValue < 0)
            entryValue = vlen;
        else if (vlen != entryValue && !(ccc && isFixed(n)))
            continue;
        // The node is already in hand, so traverse 0 skips the second lookup and the property
        // check with it.
        att_list_t *node = n;
        if (UINT8 err = accessCheck(c, &node, n->handle, 0, true)) {
            ble_att_err(c, 0x08, n->handle, err);
            return 1;
        }
        if (vlen > capacity) {
            vlen = capacity;
            // A shortened value ends the list. With an MTU of 512 and a 300-byte value, 253 bytes
            // are sent and the loop stops; the peer can fetch the rest with blob reads.
            cut = true;
        }
        if (r.len + 2 + vlen > mtu)
            break;
        bt_put_le16(r.buf + r.len, n->handle);
        // The CCC value comes from this connection's table, since clients can hold different
        // settings for the same attribute.
        if (ccc)
            bt_put_le16(r.buf + r.len + 2, cccValue(c, n->handle));
        else
            memcpy(r.buf + r.len + 2, elem(n)->attValue, vlen);
        r.len = UINT16(r.len + 2 + vlen);
        r.buf[1] = UINT8(2 + vlen);
    }
    // Still at 2 means nothing was added after the opcode and the length byte.
    if (r.len == 2)
        return ble_att_err(c, 0x08, start, kErrNotFound), 1;
    return ble_att_send(c, 0x09, r.buf + 1, UINT16(r.len - 1));
}

int readRequest(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    if (len < 3)
        return BT_INVALIDPARAM;
    const UINT16 handle = bt_get_le16(p + 1);
    att_list_t *n = nullptr;
    if (UINT8 err = accessCheck(c, &n, handle, 2, true))
        return ble_att_err(c, 0x0A, handle, err), 1;
    if (type16(n) == kCcc) {
        UINT8 v[2];
        bt_put_le16(v, cccValue(c, handle));
        // For a CCC the answer is sent before read_cb runs, so the callback cannot alter this
        // response.
        ble_att_send(c, 0x0B, v, 2);
        if (elem(n)->read_cb != nullptr)
            elem(n)->read_cb(c, n);
        return 0;
    }
    UINT16 l = valueLength(n);
    // Here read_cb runs before the send, so the application can refresh the value, and the length
    // is taken again because it may have changed. A value of MTU bytes or more goes out as its
    // first MTU - 1 bytes without the callback. With an MTU of 23, 22 bytes go whole, while 30 are
    // cut to 22.
    if (l < c->gatt.mtu) {
        if (elem(n)->read_cb != nullptr)
            elem(n)->read_cb(c, n);
        l = valueLength(n);
        if (l > c->gatt.mtu - 1)
            l = UINT16(c->gatt.mtu - 1);
    } else {
        l = UINT16(c->gatt.mtu - 1);
    }
    return ble_att_send(c, 0x0B, elem(n)->attValue, l);
}

int readBlob(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    if (len < 5)
        return BT_INVALIDPARAM;
    const UINT16 handle = bt_get_le16(p + 1), offset = bt_get_le16(p + 3);
    att_list_t *n = nullptr;
    if (UINT8 err = accessCheck(c, &n, handle, 2, true))
        return ble_att_err(c, 0x0C, handle, err), 1;
    const UINT16 mtu = c->gatt.mtu;
    UINT16 count;
    if (isFixed(n)) {
        const UINT16 l = elem(n)->length;
        // A fixed value shorter than MTU - 1 fits in a plain read, so it is refused as not long.
        // With an MTU of 23, 21 bytes are refused and 22 accepted.
        if (l < mtu - 1)
            return ble_att_err(c, 0x0C, handle, kErrNotLong), 1;
        // An offset equal to the length is allowed and gives an empty response, which tells the
        // client it has reached the end.
        if (offset > l)
            return ble_att_err(c, 0x0C, handle, kErrInvalidOffset), 1;
        // read_cb runs when this part reaches the end of the value. For 30 fixed bytes and an MTU
        // of 23, the blob at offset 22 calls it and sends the last 8.
        if (l - offset < mtu) {
            if (elem(n)->read_cb != nullptr)
                elem(n)->read_cb(c, n);
            count = UINT16(l - offset);
        } else {
            count = UINT16(mtu - 1);
        }
        if (count > mtu - 1)
            count = UINT16(mtu - 1);
    } else {
        // Variable values are measured by their current length and get no not-long error.
        if (offset > n->valueLen)
            return ble_att_err(c, 0x0C, handle, kErrInvalidOffset), 1;
        count = UINT16(n->valueLen - offset);
        if (count > mtu - 1)
            count = UINT16(mtu - 1);
    }
    return ble_att_send(c, 0x0D, elem(n)->attValue + offset, count);
}

int readMultiple(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    // The opcode and at least two handles are required, 1 + 2 + 2 bytes.
    if (len < 5)
        return BT_INVALIDPARAM;
    Response r(c->gatt.mtu);
    if (r.buf == nullptr)
        return BT_NORESOURCES;
    const UINT16 room = UINT16(c->gatt.mtu - 1);
    for (UINT16 at = 1; at + 2 <= len; at = UINT16(at + 2)) {
        const UINT16 handle = bt_get_le16(p + at);
        att_list_t *n = nullptr;
        // One refused handle fails the whole request: the error names that handle and the values
        // gathered so far are dropped.
        if (UINT8 err = accessCheck(c, &n, handle, 2, true))
            return ble_att_err(c, 0x0E, handle, err), 1;
        UINT16 l = valueLength(n);
        const UINT16 used = UINT16(r.len - 1);
        // Values are joined without separators and cut at MTU - 1. With an MTU of 23, values of 15
        // and 10 bytes give 15 + 7. Once the room is used up, later handles add nothing but must
        // still pass the access check.
        if (used + l > room)
            l = UINT16(room - used);
        memcpy(r.buf + r.len, elem(n)->attValue, l);
        r.len = UINT16(r.len + l);
    }
    return ble_att_send(c, 0x0F, r.buf + 1, UINT16(r.len - 1));
}

int readByGroupType(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    if (len != 7 && len != 21)
        return BT_INVALIDPARAM;
    const UINT16 start = bt_get_le16(p + 1), end = bt_get_le16(p + 3);
    const UINT16 uuidLen = len == 7 ? 2 : 16;
    if (rangeBad(start, end))
        return ble_att_err(c, 0x10, start, kErrInvalidHandle), 1;
    UINT8 primary[2];
    bt_put_le16(primary, kPrimaryService);
    const bool wantPrimary = uuidLen == 2 && memcmp(p + 5, primary, 2) == 0;
    Response r(c->gatt.mtu);
    if (r.buf == nullptr)
        return BT_NORESOURCES;
    r.len = 2;
    int entryLen = -1;
    for (att_list_t *n = att_srv_info.p_att_db_head; n != nullptr; n = n->next) {
        if (n->handle < start || n->handle > end || !typeMatches(n, p + 5, uuidLen))
            continue;
        // A type that exists but does not form groups is an error of its own, distinct from
        // finding nothing in the range.
        if ((elem(n)->fmt & BLE_FMT_GROUP) == 0)
            return ble_att_err(c, 0x10, start, kErrUnsupportedGroup), 1;
        if (!wantPrimary)
            continue;
        const UINT16 vlen = valueLength(n);
        // An entry is the start handle, the end handle and the service UUID: 6 bytes for a 16-bit
        // UUID, 20 for a 128-bit one. The first match fixes this length for the response.
        if (entryLen < 0)
            entryLen = vlen + 4;
        else if (vlen + 4 != entryLen)
            continue;
        // With an MTU of 23, three short entries fit, 2 + 3 * 6 = 20, or one long entry, 2 + 20 =
        // 22.
        if (r.len - 1 + entryLen >= c->gatt.mtu - 1 + 1)
            break;
        bool last = true;
        for (att_list_t *m = n->next; m != nullptr; m = m->next)
            if (type16(m) == kPrimaryService)
                last = false;
        bt_put_le16(r.buf + r.len, n->handle);
        // The last primary service is reported as ending at 0xFFFF, so a client searching on from
        // the end handle knows that discovery is complete.
        bt_put_le16(r.buf + r.len + 2, last ? 0xFFFF : groupEnd(n));
        memcpy(r.buf + r.len + 4, elem(n)->attValue, vlen);
        r.len = UINT16(r.len + entryLen);
        r.buf[1] = UINT8(entryLen);
    }
    if (r.len == 2)
        return ble_att_err(c, 0x10, start, kErrNotFound), 1;
    return ble_att_send(c, 0x11, r.buf + 1, UINT16(r.len - 1));
}

int write(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    const UINT8 op = p[0];
    if (len < 3)
        return BT_INVALIDPARAM;
    UINT16 vlen = UINT16(len - 3);
    if (op == 0xD2) {
        // A signed write ends in a 12-byte signature, so 1 + 2 + 12 = 15 is the shortest. In a
        // 20-byte PDU the value is 5 bytes and the signature starts at byte 8. It covers the
        // opcode, handle and value, and is checked before the attribute is looked up.
        if (len < 15)
            return BT_INVALIDPARAM;
        vlen = UINT16(len - 15);
        if (!ble_smp_verify_signature(c, p, UINT16(3 + vlen), p + 3 + vlen))
            return BT_FAIL;
    }
    const UINT16 handle = bt_get_le16(p + 1);
    att_list_t *n = nullptr;
    UINT8 err = accessCheck(c, &n, handle, 8, false);
    if (err == 0 && !fits(n, 0, vlen))
        err = kErrInvalidLength;
    if (err == 0) {
        const int r = updateAttribute(c, n, p + 3, vlen, 0);
        if (r != 0)
            err = UINT8(r);
    }
    // Write commands, signed or not, have no response in ATT, so a failure shows in the return
    // value alone.
    if (op != 0x12)
        return err == 0 ? 0 : 1;
    if (err != 0)
        return ble_att_err(c, 0x12, handle, err), 1;
    return ble_att_send(c, 0x13, nullptr, 0);
}

// Returns the connection to the state of no queued write; prepareWrite takes write_cnt 0 as the
// start of a new queue.
void discardQueue(ble_conn_t *c)
{
    memset(c->gatt.buff, 0, sizeof c->gatt.buff);
    c->gatt.buff_len = 0;
    c->gatt.offset = 0;
    c->gatt.write_cnt = 0;
}

/* The queue in gatt.buff: the first fragment's value offset is kept in
 * gatt.offset, the bytes queued so far in gatt.buff_len; fragments append. */
int prepareWrite(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    if (len < 5)
        return BT_INVALIDPARAM;
    const UINT16 handle = bt_get_le16(p + 1), offset = bt_get_le16(p + 3);
    const UINT16 vlen = UINT16(len - 5);
    att_list_t *n = nullptr;
    // Access is checked as each fragment arrives; executeWrite does not check it again.
    if (UINT8 err = accessCheck(c, &n, handle, 8, false))
        return ble_att_err(c, 0x16, handle, err), 1;
    /* The client side keeps the last PDU it received in the same buffer:
     * a new queue starts at its beginning, not after that PDU. */
    const UINT16 queued = c->gatt.write_cnt == 0 ? 0 : c->gatt.buff_len;
    // A queue serves a single attribute, so a fragment for another handle is refused like one too
    // many. The fragments already queued stay and can still be executed or cancelled.
    if (c->gatt.write_cnt >= ble_stack_le_config()->max_prepare_write_num ||
        UINT32(queued) + vlen > sizeof c->gatt.buff || (c->gatt.write_cnt > 0 && handle != c->gatt.write_handle))
        return ble_att_err(c, 0x16, handle, kErrPrepareQueueFull), 1;
    if (c->gatt.write_cnt == 0)
        c->gatt.offset = offset;
    c->gatt.buff_len = queued;
    memcpy(c->gatt.buff + c->gatt.buff_len, p + 5, vlen);
    c->gatt.buff_len = UINT16(c->gatt.buff_len + vlen);
    c->gatt.write_cnt++;
    c->gatt.write_handle = handle;
    // The response echoes the handle, offset and value, which lets the client verify what was
    // queued.
    return ble_att_send(c, 0x17, p + 1, UINT16(len - 1));
}

int executeWrite(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    if (len < 2)
        return BT_INVALIDPARAM;
    // Flag 1 commits the queue; other values cancel it. With nothing queued, both are answered as
    // success.
    if (p[1] == 1 && c->gatt.write_cnt > 0) {
        att_list_t *n = findNode(c->gatt.write_handle);
        if (n != nullptr) {
            // The total can be judged only now: fragments of 18 and 10 bytes from offset 0 need a
            // buffer of at least 28. The queue is emptied on this failure as well as on success,
            // so the next prepared write starts afresh.
            if (!fits(n, c->gatt.offset, c->gatt.buff_len)) {
                const UINT16 h = c->gatt.write_handle;
                discardQueue(c);
                return ble_att_err(c, 0x18, h, kErrInvalidLength), 1;
            }
            updateAttribute(c, n, c->gatt.buff, c->gatt.buff_len, c->gatt.offset);
        }
    }
    discardQueue(c);
    return ble_att_send(c, 0x19, nullptr, 0);
}

int notifyOrIndicate(ble_conn_t *c, const ble_gatt_rw_t *param, UINT8 opcode)
{
    if (c == nullptr || param == nullptr)
        return BT_INVALIDPARAM;
    att_list_t *n = findNode(param->att_handle);
    if (n == nullptr)
        return BT_INVALIDPARAM;
    att_list_t *prev = previousNode(n);
    // The handle must name a characteristic's value, directly after its declaration, because the
    // properties are read from there.
    if (prev == nullptr || type16(prev) != kCharacteristic || elem(prev)->length < 1)
        return BT_INVALIDPARAM;
    const UINT8 props = elem(prev)->attValue[0];
    // Property bit 0x10 permits notifications (opcode 0x1B) and 0x20 permits indications (0x1D).
    if ((opcode == 0x1B && !(props & 0x10)) || (opcode == 0x1D && !(props & 0x20)))
        return BT_INVALIDPARAM;
    const ble_gatt_element_t *e = elem(n);
    const UINT16 l = param->len < e->length ? param->len : e->length;
    if (l > 0 && param->data == nullptr)
        return BT_INVALIDPARAM;
    // The value is stored in the database before sending, cut to the attribute's buffer, so a
    // later read returns it even if the send fails.
    memset(e->attValue, 0, e->length);
    memcpy(e->attValue, param->data, l);
    if (!isFixed(n))
        n->valueLen = l;
    /* What goes on the air is bounded by the link's MTU. */
    const UINT16 onAir = l > c->gatt.mtu - 3 ? UINT16(c->gatt.mtu - 3) : l;
    auto *buf = static_cast<UINT8 *>(osi_malloc(2 + onAir));
    if (buf == nullptr)
        return BT_NORESOURCES;
    bt_put_le16(buf, param->att_handle);
    memcpy(buf + 2, e->attValue, onAir);
    const int r = ble_att_send(c, opcode, buf, UINT16(2 + onAir));
    osi_free(buf);
    return r;
}

} // namespace

extern "C" {

const ble_att_server_info_t *ble_att_server_info(void) { return &att_srv_info; }

int ble_stack_add_service(ble_gatt_element_t *p_service, UINT16 num)
{
    if (p_service == nullptr)
        return BT_INVALIDPARAM;
    for (UINT16 i = 0; i < num; i++) {
        ble_gatt_element_t *e = &p_service[i];
        auto *n = static_cast<att_list_t *>(osi_calloc(sizeof(att_list_t)));
        if (n == nullptr)
            return BT_NORESOURCES;
        // The node points into the caller's array, so the array and its value buffers must stay in
        // place until ble_stack_clear_service.
        n->attribute = e;
        if (!(e->fmt & BLE_FMT_FIXED)) {
            // The bits of fmt from 23 up hold half the initial length, since the shift is by 22
            // and the lowest bit is masked off: a field of 5 gives 10 bytes. The result is capped
            // at the buffer's length.
            UINT16 initial = UINT16((e->fmt >> 22) & 0x3FE);
            n->valueLen = initial > e->length ? e->length : initial;
        }
        n->handle = att_srv_info.last_att_handle++;
        if (att_srv_info.p_att_db_tail != nullptr)
            att_srv_info.p_att_db_tail->next = n;
        else
            att_srv_info.p_att_db_head = n;
        att_srv_info.p_att_db_tail = n;
        // The counter has already moved on, so it is the handle of the next attribute. A
        // declaration at handle 3 gets value handle 4, which means the value must directly follow
        // its declaration in the array.
        if (type16(n) == kCharacteristic && e->length >= 3 && e->attValue != nullptr)
            bt_put_le16(e->attValue + 1, att_srv_info.last_att_handle);
        // This count sizes the table that ble_stack_add_ccb allocates for a connection.
        if (type16(n) == kCcc)
            ble_stack_get_data()->gatt_ccb_cnt++;
    }
    return 0;
}

int ble_stack_clear_service(void)
{
    att_list_t *n = att_srv_info.p_att_db_head;
    while (n != nullptr) {
        // The link is read before the node is freed. The application's arrays are not freed; they
        // belong to the caller.
        att_list_t *next = n->next;
        osi_free(n);
        n = next;
    }
    att_srv_info = {1, nullptr, nullptr};
    ble_stack_get_data()->gatt_ccb_cnt = 0;
    return 0;
}

int ble_stack_add_ccb(ble_conn_t *c)
{
    // The old table goes first, so the call can be repeated after services change; the
    // connection's earlier CCC settings are lost with it.
    ble_stack_free_ccb(c);
    const UINT32 count = ble_stack_get_data()->gatt_ccb_cnt;
    // Without a CCC in the database the table stays null, and cccEntry allows for that.
    if (count == 0)
        return 0;
    c->gatt.ccb = static_cast<ble_client_cfg_t *>(osi_calloc(sizeof(ble_client_cfg_t) * count));
    if (c->gatt.ccb == nullptr)
        return BT_NORESOURCES;
    UINT8 i = 0;
    for (att_list_t *n = att_srv_info.p_att_db_head; n != nullptr && i < count; n = n->next) {
        if (type16(n) != kCcc)
            continue;
        c->gatt.ccb[i].att_handle = n->handle;
        c->gatt.ccb[i].cfg_bits = elem(n)->length >= 2 ? bt_get_le16(elem(n)->attValue) : 0;
        i++;
    }
    c->gatt.ccb_cnt = i;
    return 0;
}

void ble_stack_free_ccb(ble_conn_t *c)
{
    if (c == nullptr)
        return;
    osi_free(c->gatt.ccb);
    // Pointer and count are reset together, so lookups after this find no entry instead of reading
    // freed memory.
    c->gatt.ccb = nullptr;
    c->gatt.ccb_cnt = 0;
}

int ble_att_send(ble_conn_t *p_conn, UINT8 opcode, const UINT8 *data, UINT16 len)
{
    if (p_conn == nullptr)
        return BT_INVALIDPARAM;
    // Connections share the one ATT channel, so it must be pointed at this link before the buffer
    // is requested and written.
    l2cap_fixed_channel_set_handle(L2CAP_ATT_CID, p_conn->acl.acl_handle);
    hci_data_t *buf = nullptr;
    int r = l2cap_get_write_buffer(L2CAP_ATT_CID, UINT16(len + 1), &buf);
    if (r != 0)
        return r;
    buf->data[0] = opcode;
    if (len > 0)
        memcpy(buf->data + 1, data, len);
    buf->len = UINT16(len + 1);
    r = l2cap_write(L2CAP_ATT_CID, buf);
    // A failed write leaves the buffer with this function, which frees it; after a successful one
    // it must not be touched.
    if (r != 0)
        l2cap_free_write_buffer(buf);
    return r;
}

int ble_att_err(ble_conn_t *p_conn, UINT8 req_code, UINT16 att_handle, UINT8 err_code)
{
    // The parameters are the failed request's opcode, the handle with its low byte first, and the
    // error code.
    UINT8 b[4] = {req_code, UINT8(att_handle), UINT8(att_handle >> 8), err_code};
    return ble_att_send(p_conn, 0x01, b, sizeof b);
}

void ble_att_layer_ctrl(UINT8 flags)
{
    if (flags & (BT_LAYER_START | BT_LAYER_RESTART)) {
        l2cap_free_fixed_channel(L2CAP_ATT_CID);
        l2cap_free_fixed_channel(L2CAP_LE_SIG_CID);
        // Numbering restarts at 1 only for an empty database; otherwise a restart keeps the
        // services and their handles, and new attributes continue after them.
        att_srv_info.last_att_handle = att_srv_info.p_att_db_head == nullptr ? 1 : att_srv_info.last_att_handle;
        l2cap_alloc_fixed_channel(L2CAP_ATT_CID);
        l2cap_alloc_fixed_channel(L2CAP_LE_SIG_CID);
    } else if (flags & BT_LAYER_STOP) {
        l2cap_free_fixed_channel(L2CAP_ATT_CID);
        l2cap_free_fixed_channel(L2CAP_LE_SIG_CID);
    }
}

void ble_att_msg_dispatch(module_message_t *msg)
{
    if (msg == nullptr || msg->msg_id != L2CA_FIXED_DATA_IND || msg->data == nullptr)
        return;
    auto *m = static_cast<l2cap_fixed_data_msg_t *>(msg->data);
    ble_conn_t *c = ble_stack_find_conn(&m->handle, nullptr);
    if (c != nullptr && m->p_buf != nullptr)
        ble_stack_att_recv(c, m->p_buf->data, m->p_buf->len);
    // The buffer is released here whether or not a connection was found, so handlers must copy
    // whatever they keep from the PDU.
    host_buf_hci_buf_free(m->p_buf);
}

int ble_stack_att_recv(ble_conn_t *c, const UINT8 *p, UINT16 len)
{
    // The empty PDU is rejected here because the switch and the handlers read p[0] without a check
    // of their own.
    if (c == nullptr || p == nullptr || len == 0) {
        BT_LOG("[ble_att]%s no link or PDU", __func__);
        return BT_INVALIDPARAM;
    }
    switch (p[0]) {
    case 0x02: return exchangeMtu(c, p, len);
    case 0x04: return findInformation(c, p, len);
    case 0x06: return findByTypeValue(c, p, len);
    case 0x08: return readByType(c, p, len);
    case 0x0A: return readRequest(c, p, len);
    case 0x0C: return readBlob(c, p, len);
    case 0x0E: return readMultiple(c, p, len);
    case 0x10: return readByGroupType(c, p, len);
    case 0x12:
    case 0x52:
    case 0xD2: return write(c, p, len);
    case 0x16: return prepareWrite(c, p, len);
    case 0x18: return executeWrite(c, p, len);
    // From here on the opcodes are answers and server-sent PDUs, which belong to this device's
    // role as a client.
    case 0x03: return ble_att_exchange_mtu_rsp_handle(c, p, len);
    case 0x01:
    case 0x05:
    case 0x07:
    case 0x09:
    case 0x0B:
    case 0x0D:
    case 0x0F:
    case 0x11:
    case 0x13:
    case 0x17:
    case 0x19:
    case 0x1B:
    case 0x1D:
    case 0x1E: return ble_att_rsp_handle(c, p, len);
    default: return BT_FAIL;
    }
}

int ble_stack_send_notification(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    return notifyOrIndicate(p_conn, param, 0x1B);
}

int ble_stack_send_indication(ble_conn_t *p_conn, const ble_gatt_rw_t *param)
{
    // Returns once the PDU is handed down, without waiting. The peer's confirmation arrives later
    // as opcode 0x1E and goes to ble_att_rsp_handle.
    return notifyOrIndicate(p_conn, param, 0x1D);
}

} // extern "C"
