/* The GATT server's pending description (services, characteristics, values,
 * descriptors in the order of the calls), the commit that packs it into one
 * attribute table of the stack's element format and registers it, and the
 * role's init and release. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'T', 'S')

#include <stdlib.h>
#include <string.h>

#include <new>

#include "osi_api.h"
#include "zv_ble_gatt_server_internal.h"
#include "zv_open_internal.h"

// The add calls only grow a linked description here. The commit in
// zv_ble_gatt_add_or_clear_service_complete packs it into one element table, hands that to the
// stack and lists the value and descriptor handles for the run-time side. The table borrows its
// value buffers and 128-bit UUIDs from the description, and the handle list borrows the value
// buffers, so the stack has to let go of the table before the description is freed.
zorv_ble_gatt_server_info_s zorv_ble_server_info;
zv_ble_gatt_element_s *zv_gatt_element = nullptr;
zorv_ble_gatt_chara_info_t *g_ble_gatt_chara_info_list = nullptr;
// ZORV_GATT_SERVER_COMPLETED makes a further commit fail until a clear with type 0, or a new init,
// sets this back to ZORV_GATT_SERVER_CHANGED.
uint8_t zorv_gatt_server_service_state = ZORV_GATT_SERVER_CHANGED;
// Decides where the next commit begins. When not clean, and with a mode other than
// ZV_RESERVED_SERVICE_DEL, the base service is registered first and the application starts at
// handle 16; otherwise the application starts at handle 1 without it.
uint8_t zorv_gatt_server_service_clean = ZORV_GATT_SERVER_SEVICE_NOT_CLEAN;

namespace {

using namespace zvgatts;

constexpr uint16_t kPrimary = 0x2800, kSecondary = 0x2801, kDeclaration = 0x2803, kCcc = 0x2902;
// The two application formats differ in bit 0, which is set for a 16-bit UUID (23) and clear for a
// 128-bit one (22). The read and write callbacks test that bit to tell whether an element's uuid
// field holds a number or a pointer.
constexpr uint32_t kFmtService16 = 9, kFmtService128 = 8, kFmtPlain16 = 3, kFmtApp16 = 23, kFmtApp128 = 22;
// Must equal the number of initialisers in BaseService::e, and kFirstAfterBase must stay one above
// it, because the commit numbers the application's attributes from there without asking the stack.
constexpr uint16_t kBaseCount = 15;
constexpr uint16_t kFirstAfterBase = 16;

/* A service declaration's value is variable-length for the stack: its
 * length rides in the format word's initial-length field (bits 22 up), so
 * that discovery serves the UUID. */
constexpr uint32_t serviceFormat(uint32_t fmt, uint32_t length) { return fmt | (length << 22); }

/* The reserved GAP and GATT base service (handles 1..15): built on the
 * heap at its first registration and kept, since the stack serves it from
 * then on. */
struct BaseService {
    uint8_t gap[2] = {0x00, 0x18};
    // A characteristic declaration is one property byte, two bytes for the value handle and then
    // the UUID with its low byte first, so 0x00, 0x2A stands for 0x2A00. The handle bytes start as
    // zero.
    uint8_t nameDecl[5] = {0x42, 0, 0, 0x00, 0x2A};
    // All 50 bytes are served, the text and the zero bytes after it, because the element's length
    // is the size of the array and not that of the string.
    uint8_t name[50] = "zorvane_bt";
    uint8_t appearanceDecl[5] = {0x02, 0, 0, 0x01, 0x2A};
    uint8_t appearance[2] = {0x03, 0x01};
    uint8_t ppcpDecl[5] = {0x02, 0, 0, 0x04, 0x2A};
    uint8_t ppcp[8] = {};
    uint8_t carDecl[5] = {0x02, 0, 0, 0xA6, 0x2A};
    uint8_t car[1] = {0};
    uint8_t rpaOnlyDecl[5] = {0x02, 0, 0, 0xC9, 0x2A};
    uint8_t rpaOnly[1] = {0};
    uint8_t gatt[2] = {0x01, 0x18};
    uint8_t scDecl[5] = {0x22, 0, 0, 0x05, 0x2A};
    uint8_t sc[4] = {};
    uint8_t scCcc[4] = {}; /* 2 bytes served */
    // Each element is length, permission, UUID, format, value, write callback, read callback. The
    // value pointers lead into this same object, so a BaseService must not be copied or moved: the
    // copy's table would still point at the original's arrays. The order fixes the handles, for
    // example 13 for scDecl, 14 for sc and 15 for scCcc, and serviceChangedConfigured depends on
    // that spacing.
    ble_gatt_element_t e[kBaseCount] = {
        {2, 1, kPrimary, serviceFormat(kFmtService16, 2), gap, nullptr, nullptr},
        {5, 1, kDeclaration, kFmtPlain16, nameDecl, nullptr, nullptr},
        {50, 0, 0x2A00, kFmtPlain16, name, nullptr, nullptr},
        {5, 1, kDeclaration, kFmtPlain16, appearanceDecl, nullptr, nullptr},
        {2, 0, 0x2A01, kFmtPlain16, appearance, nullptr, nullptr},
        {5, 1, kDeclaration, kFmtPlain16, ppcpDecl, nullptr, nullptr},
        {8, 0, 0x2A04, kFmtPlain16, ppcp, nullptr, nullptr},
        {5, 1, kDeclaration, kFmtPlain16, carDecl, nullptr, nullptr},
        {1, 0, 0x2AA6, kFmtPlain16, car, nullptr, nullptr},
        {5, 1, kDeclaration, kFmtPlain16, rpaOnlyDecl, nullptr, nullptr},
        {1, 0, 0x2AC9, kFmtPlain16, rpaOnly, nullptr, nullptr},
        {2, 1, kPrimary, serviceFormat(kFmtService16, 2), gatt, nullptr, nullptr},
        {5, 1, kDeclaration, kFmtPlain16, scDecl, nullptr, nullptr},
        {4, 0, 0x2A05, kFmtPlain16, sc, nullptr, nullptr},
        {2, 3, kCcc, kFmtPlain16, scCcc, serviceChangedConfigured, nullptr},
    };
};

BaseService *zv_ble_gatt_base_service = nullptr;

/* The base table, made on first use; NULL when memory is short. */
ble_gatt_element_t *baseTable()
{
    // Later registrations get the same object again without a reset, so bytes written into its
    // values in the meantime are still there.
    if (zv_ble_gatt_base_service == nullptr) {
        void *mem = malloc(sizeof(BaseService));
        if (mem == nullptr)
            return nullptr;
        // Placement new is needed because malloc alone would leave the default values and the
        // self-referring pointers of the table unset.
        zv_ble_gatt_base_service = new (mem) BaseService;
    }
    return zv_ble_gatt_base_service->e;
}

// Any type other than ZV_BLE_GATT_SHORT_UUID counts as 128-bit, and the callers then use uuid_l.
bool isShort(const zv_ble_gatt_uuid_s &u) { return u.uuid_type == ZV_BLE_GATT_SHORT_UUID; }

zv_ble_gatt_service_data_s *findService(uint16_t server_id)
{
    // The walk stops at the end of the list or after servie_num entries, whichever comes first,
    // while packAndRegister follows the next pointers alone. The count and the chain therefore
    // have to change together.
    zv_ble_gatt_service_data_s *s = zorv_ble_server_info.service.head;
    for (uint16_t i = 0; s != nullptr && i < zorv_ble_server_info.service.servie_num; i++, s = s->next)
        if (s->server_id == server_id)
            return s;
    return nullptr;
}

zv_ble_gatt_chara_data_s *findChara(zv_ble_gatt_service_data_s *s, uint16_t chara_id)
{
    // Characteristic ids are unique only within their service, so the same chara_id may occur
    // under two services and the search starts from one service's list.
    zv_ble_gatt_chara_data_s *c = s->head;
    for (uint16_t i = 0; c != nullptr && i < s->char_num; i++, c = c->next)
        if (c->chara_id == chara_id)
            return c;
    return nullptr;
}

void freeDescription()
{
    // Works from the inside out: the descriptors of a characteristic, then its buffers, then the
    // service. Table elements and handle-list entries are not touched and would point at freed
    // memory, so callers drop the stack's table first.
    zv_ble_gatt_service_data_s *s = zorv_ble_server_info.service.head;
    while (s != nullptr) {
        zv_ble_gatt_chara_data_s *c = s->head;
        while (c != nullptr) {
            zv_ble_gatt_chara_desc_data_s *d = c->head;
            while (d != nullptr) {
                // The successor is read before the node is freed, since the node's memory may not
                // be used afterwards.
                zv_ble_gatt_chara_desc_data_s *nd = d->next;
                free(d->value);
                free(d);
                d = nd;
            }
            zv_ble_gatt_chara_data_s *nc = c->next;
            free(c->value);
            free(c->chara_value.value);
            free(c);
            c = nc;
        }
        zv_ble_gatt_service_data_s *ns = s->next;
        free(s);
        s = ns;
    }
    zorv_ble_server_info.service.head = nullptr;
    zorv_ble_server_info.service.servie_num = 0;
}

void freeHandleList()
{
    // Frees the entries alone; the value pointers in them belong to the description.
    while (g_ble_gatt_chara_info_list != nullptr) {
        zorv_ble_gatt_chara_info_t *n = g_ble_gatt_chara_info_list->next;
        free(g_ble_gatt_chara_info_list);
        g_ble_gatt_chara_info_list = n;
    }
}

/* Adds or updates the handle-list entry of `handle`. */
bool listHandle(uint16_t handle, const zv_ble_gatt_uuid_s &uuid, uint8_t type, uint8_t prop, uint16_t permission,
                uint8_t *value, uint16_t length)
{
    // The trailing pointer ends on the last entry when the handle is not found, so a new entry can
    // be appended without a second walk.
    zorv_ble_gatt_chara_info_t *e = g_ble_gatt_chara_info_list, *last = nullptr;
    for (; e != nullptr; last = e, e = e->next)
        if (e->handle == handle)
            break;
    if (e == nullptr) {
        e = static_cast<zorv_ble_gatt_chara_info_t *>(calloc(1, sizeof *e));
        if (e == nullptr)
            return false;
        if (last != nullptr)
            last->next = e;
        else
            g_ble_gatt_chara_info_list = e;
    }
    // A found entry keeps its place in the list and has its other fields overwritten, which keeps
    // handles unique.
    e->handle = handle;
    e->uuid = uuid;
    e->chara_type = type;
    e->prop = prop;
    // Only the low eight bits of the permission are kept here; the table element holds all
    // sixteen.
    e->permission = uint8_t(permission);
    e->value = value;
    e->length = length;
    return true;
}

uintptr_t elementUuid(const zv_ble_gatt_uuid_s &u)
{
    // A 16-bit UUID is stored as the number itself, a 128-bit one as the address of its bytes. The
    // argument must therefore be the description's own UUID, as the address of a temporary would
    // soon be stale.
    return isShort(u) ? uintptr_t(u.uuid_s) : reinterpret_cast<uintptr_t>(u.uuid_l);
}

/* The stack serves the table from now on: drop what it holds before the
 * table and the value buffers it points into go. */
void forgetTable()
{
    // Without a table the stack is left alone, which is the case on a first init.
    if (zv_gatt_element != nullptr)
        ble_clear_srv();
    free(zv_gatt_element);
    zv_gatt_element = nullptr;
}

bool packAndRegister()
{
    if (zorv_ble_server_info.service.head == nullptr)
        return false;
    // One element for each service, two for each characteristic (declaration and value) and one
    // for each descriptor. A service with one characteristic that has one descriptor needs 1 + 2 +
    // 1 = 4.
    uint32_t count = 0;
    for (auto *s = zorv_ble_server_info.service.head; s != nullptr; s = s->next) {
        count++;
        for (auto *c = s->head; c != nullptr; c = c->next)
            count += 2u + c->desc_num;
    }
    free(zv_gatt_element);
    zv_gatt_element = static_cast<ble_gatt_element_t *>(calloc(count, sizeof(ble_gatt_element_t)));
    // ble_add_srv is given a 16-bit count, so a larger table is refused instead of being cut
    // short. The description is dropped too, and the caller has to add its services again before
    // another commit.
    if (zv_gatt_element == nullptr || count > 0xFFFF) {
        free(zv_gatt_element);
        zv_gatt_element = nullptr;
        freeDescription();
        return false;
    }
    uint32_t i = 0;
    // A reference, so the running handle advances in the shared state. It must go up once for each
    // element filled: starting at 16, the service gets 16, the declaration 17, the value 18 and
    // its first descriptor 19.
    uint16_t &h = zorv_ble_server_info.gatt_hanlde;
    for (auto *s = zorv_ble_server_info.service.head; s != nullptr; s = s->next) {
        ble_gatt_element_t &e = zv_gatt_element[i++];
        const bool shortUuid = isShort(s->uuid);
        // Only the value 1 makes a primary service; any other value gives a secondary one.
        e.uuid = s->primary == 1 ? kPrimary : kSecondary;
        e.permisssion = 1;
        e.length = shortUuid ? 2 : 16;
        // With a 16-bit UUID this is 9 | (2 << 22) = 0x800009, with a 128-bit one 8 | (16 << 22) =
        // 0x4000008.
        e.fmt = serviceFormat(shortUuid ? kFmtService16 : kFmtService128, e.length);
        // The value points into the description and is served straight from memory, so the low
        // byte of a 16-bit UUID comes first only on a little-endian CPU.
        e.attValue = shortUuid ? reinterpret_cast<uint8_t *>(&s->uuid.uuid_s) : s->uuid.uuid_l;
        h++;
        for (auto *c = s->head; c != nullptr; c = c->next) {
            ble_gatt_element_t &decl = zv_gatt_element[i++];
            decl = {c->value_len, 1, kDeclaration, kFmtPlain16, c->value, nullptr, nullptr};
            h++;
            ble_gatt_element_t &v = zv_gatt_element[i++];
            // This has to stay a reference: elementUuid may store the address of cv.uuid.uuid_l in
            // the table, and a local copy would be gone after this pass.
            const zv_ble_gatt_chara_value_data_s &cv = c->chara_value;
            v = {cv.value_len, cv.permission, elementUuid(cv.uuid), isShort(cv.uuid) ? kFmtApp16 : kFmtApp128,
                 cv.value, attributeWritten, attributeRead};
            // A failed entry does not stop the commit. The attribute is still served and still
            // raises read and write events, but sendValue will not find its handle and answers
            // ZV_BLE_HANDLE_ERR.
            if (!listHandle(h, c->uuid, ZORV_BLE_GATT_CHARA_VALUE, c->property, cv.permission, cv.value,
                            cv.value_len))
                ZV_LOG("malloc err");
            h++;
            for (auto *d = c->head; d != nullptr; d = d->next) {
                ble_gatt_element_t &de = zv_gatt_element[i++];
                de = {d->value_len, d->permission, elementUuid(d->uuid), isShort(d->uuid) ? kFmtApp16 : kFmtApp128,
                      d->value, attributeWritten, attributeRead};
                // Descriptors have no property byte, so 0 is listed; sendValue turns them away by
                // their type.
                if (!listHandle(h, d->uuid, ZORV_BLE_GATT_CHARA_DESC, 0, d->permission, d->value, d->value_len))
                    ZV_LOG("malloc err");
                h++;
            }
        }
    }
    // On failure the table, the handle list and the description all go, in that order after the
    // stack's clear, so a retry has to begin with zv_ble_gatt_add_service.
    if (ble_add_srv(zv_gatt_element, uint16_t(count)) != 0) {
        /* Whatever the stack took of the table goes with it. */
        ble_clear_srv();
        free(zv_gatt_element);
        zv_gatt_element = nullptr;
        freeHandleList();
        freeDescription();
        return false;
    }
    return true;
}

bool byteOrderLittle(const zv_ble_gatt_uuid_s &u, uint8_t *out)
{
    // The low byte goes first: 0x2A37 becomes 0x37, 0x2A. The 16 bytes of a long UUID are copied
    // as they are, so the application has to supply them least significant byte first.
    if (isShort(u)) {
        out[0] = uint8_t(u.uuid_s);
        out[1] = uint8_t(u.uuid_s >> 8);
        return true;
    }
    memcpy(out, u.uuid_l, 16);
    return false;
}

} // namespace

namespace zvgatts {
zv_task_t thread = nullptr;
}

extern "C" {

int32_t zv_ble_gatt_server_init(zv_bt_callback cb)
{
    // A refused registration returns before any of the role's state is touched.
    if (int32_t r = zv_bt_ble_profile_register(cb, true, ZV_BT_ROLE_GATT_SERVER))
        return r;
    zv_bt_profile_hooks.gatt_server_event = zv_blt_gatt_server_event_handler;
    zvgatts::thread = zv_bt_ble_get_event_task();
    ble_stack_get_interface()->init(zvgatts::callbacks());
    zv_gatt_conn = nullptr;
    // The table goes before the description because its elements point into the description's
    // buffers.
    forgetTable();
    freeDescription();
    zvgatts::freeLists();
    zorv_ble_server_info.gatt_hanlde = 1;
    zorv_ble_server_info.recv_type = 0;
    zorv_ble_server_info.std_open = 1;
    zorv_ble_server_info.std_open_ba = 1;
    memset(&zv_ble_gatt_server_conn_info, 0, sizeof zv_ble_gatt_server_conn_info);
    // Together these two make the first commit after an init register the base service, unless it
    // asks for ZV_RESERVED_SERVICE_DEL.
    zorv_gatt_server_service_state = ZORV_GATT_SERVER_CHANGED;
    zorv_gatt_server_service_clean = ZORV_GATT_SERVER_SEVICE_NOT_CLEAN;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_server_release(void)
{
    zv_bt_ble_clear_role(ZV_BT_ROLE_GATT_SERVER);
    /* The stack stops serving the table before the value buffers go. */
    forgetTable();
    freeDescription();
    // From here on the role's callbacks have no thread to post to.
    zvgatts::thread = nullptr;
    if (zv_bt_ble_is_inited())
        zvgatts::freeLists();
    return zv_ble_gatt_release();
}

int32_t zv_ble_gatt_add_service(uint16_t server_id, zv_ble_gatt_uuid_s uuid, uint8_t primary)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    if (findService(server_id) != nullptr)
        return ZV_BT_SERVICE_ALREADY_EXITED_ERR;
    auto *s = static_cast<zv_ble_gatt_service_data_s *>(calloc(1, sizeof(zv_ble_gatt_service_data_s)));
    if (s == nullptr)
        return ZV_BT_MEM_ADDR_NULL_ERR;
    s->server_id = server_id;
    s->uuid = uuid;
    s->primary = primary;
    // Following the address of the link, not the node, lets an empty list and a filled one be
    // handled alike. New services go to the end, so the order of the calls decides the handles. An
    // addition after a commit changes only this list, and the clear needed before the next commit
    // frees the whole description, so services are added after the clear.
    zv_ble_gatt_service_data_s **tail = &zorv_ble_server_info.service.head;
    for (uint16_t i = 0; *tail != nullptr && i < zorv_ble_server_info.service.servie_num; i++)
        tail = &(*tail)->next;
    *tail = s;
    zorv_ble_server_info.service.servie_num++;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_add_chara(uint16_t server_id, uint16_t chara_id, uint8_t prop, zv_ble_gatt_uuid_s uuid)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    zv_ble_gatt_service_data_s *s = findService(server_id);
    if (s == nullptr)
        return ZV_BT_SERVICE_NOT_EXITED_ERR;
    if (findChara(s, chara_id) != nullptr)
        return ZV_BT_CHARA_ALREADY_EXITED_ERR;
    auto *c = static_cast<zv_ble_gatt_chara_data_s *>(calloc(1, sizeof(zv_ble_gatt_chara_data_s)));
    if (c == nullptr)
        return ZV_BT_MEM_ADDR_NULL_ERR;
    // One property byte, two handle bytes and the UUID: 1 + 2 + 2 = 5 or 1 + 2 + 16 = 19.
    c->value_len = isShort(uuid) ? 5 : 19;
    c->value = static_cast<uint8_t *>(calloc(1, c->value_len));
    if (c->value == nullptr) {
        // The node is not linked yet, so freeing it is all the undoing needed.
        free(c);
        return ZV_BT_MEM_ADDR_NULL_ERR;
    }
    c->property = prop;
    c->chara_id = chara_id;
    c->uuid = uuid;
    /* Properties, the value handle (the stack writes it), the UUID. */
    c->value[0] = prop;
    // The UUID begins at byte 3; bytes 1 and 2 stay zero from calloc until the stack fills in the
    // handle.
    byteOrderLittle(uuid, c->value + 3);
    zv_ble_gatt_chara_data_s **tail = &s->head;
    for (uint16_t i = 0; *tail != nullptr && i < s->char_num; i++)
        tail = &(*tail)->next;
    *tail = c;
    s->char_num++;
    return ZV_BT_SUCCESS;
}

int32_t zorv_ble_gatt_get_chara(uint16_t server_id, uint16_t chara_id, zv_ble_gatt_chara_data_s **chara)
{
    // On any error *chara is left as it was. On success it points at the description's own node,
    // which the caller must not free and which lasts until the description is freed.
    if (int32_t r = zorv_ble_usual_check())
        return r;
    zv_ble_gatt_service_data_s *s = findService(server_id);
    if (s == nullptr)
        return ZV_BT_SERVICE_NOT_EXITED_ERR;
    zv_ble_gatt_chara_data_s *c = findChara(s, chara_id);
    if (c == nullptr)
        return ZV_BT_CHARA_NOT_EXITED_ERR;
    *chara = c;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_add_chara_value(uint16_t server_id, uint16_t chara_id, uint16_t permission,
                                    zv_ble_gatt_uuid_s uuid, uint16_t value_len, const uint8_t *value)
{
    // A null value is refused here even with a length of zero, unlike in
    // zv_ble_gatt_add_chara_desc.
    if (value == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    zv_ble_gatt_chara_data_s *c = nullptr;
    if (int32_t r = zorv_ble_gatt_get_chara(server_id, chara_id, &c))
        return r;
    /* Zero bytes still get a buffer of one, so the stack has a value to point at. */
    auto *copy = static_cast<uint8_t *>(calloc(1, value_len != 0 ? value_len : 1));
    if (copy == nullptr)
        return ZV_BT_MEM_ADDR_NULL_ERR; /* the characteristic keeps its earlier value */
    memcpy(copy, value, value_len);
    // The old buffer goes only after the new one has been filled; on the first call it is null and
    // free does nothing.
    free(c->chara_value.value);
    c->chara_value.permission = permission;
    c->chara_value.uuid = uuid;
    c->chara_value.value = copy;
    c->chara_value.value_len = value_len;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_add_chara_desc(uint16_t server_id, uint16_t chara_id, uint16_t permission,
                                   zv_ble_gatt_uuid_s uuid, uint16_t value_len, const uint8_t *value)
{
    zv_ble_gatt_chara_data_s *c = nullptr;
    if (int32_t r = zorv_ble_gatt_get_chara(server_id, chara_id, &c))
        return r;
    // Only the 16-bit form is recognised as a client configuration; the same UUID written out in
    // 128 bits is treated as an ordinary descriptor.
    const bool ccc = isShort(uuid) && uuid.uuid_s == kCcc;
    if (ccc && value_len != 2)
        return ZV_BT_PRAMA_LENGTH_ERR;
    if (value == nullptr && value_len != 0)
        return ZV_BT_PRAMA_NULL_ERR;
    auto *d = static_cast<zv_ble_gatt_chara_desc_data_s *>(calloc(1, sizeof(zv_ble_gatt_chara_desc_data_s)));
    if (d == nullptr)
        return ZV_BT_MEM_ADDR_NULL_ERR;
    // A client configuration is given as 2 bytes but stored and registered as 4, the last two
    // zero. attributeRead takes the extra two off again, so a read event reports 2 bytes.
    const uint16_t stored = ccc ? 4 : value_len;
    d->value = static_cast<uint8_t *>(calloc(1, stored != 0 ? stored : 1));
    if (d->value == nullptr) {
        free(d);
        return ZV_BT_MEM_ADDR_NULL_ERR;
    }
    if (value_len != 0)
        memcpy(d->value, value, value_len);
    d->permission = permission;
    d->uuid = uuid;
    d->value_len = stored;
    zv_ble_gatt_chara_desc_data_s **tail = &c->head;
    for (uint16_t i = 0; *tail != nullptr && i < c->desc_num; i++)
        tail = &(*tail)->next;
    *tail = d;
    c->desc_num++;
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_change_chara_value(uint16_t server_id, uint16_t chara_id, uint16_t value_len,
                                       const uint8_t *value)
{
    // 0xFFFF is the connection id while no link is up, so values can be changed this way only
    // during a connection.
    if (zv_bt_ble_info.conn_id == 0xFFFF)
        return ZV_BT_DISCONNECT;
    if (value == nullptr)
        return ZV_BT_PRAMA_NULL_ERR;
    zv_ble_gatt_chara_data_s *c = nullptr;
    if (int32_t r = zorv_ble_gatt_get_chara(server_id, chara_id, &c))
        return r;
    // The new value may be shorter but not longer than the described one, and the length stays the
    // same: writing 2 bytes into a 4-byte value leaves bytes 2 and 3 unchanged.
    if (value_len > c->chara_value.value_len || c->chara_value.value == nullptr)
        return ZV_BT_PRAMA_LENGTH_ERR;
    // The bytes are written in place into the buffer the committed table points at, so no new
    // commit is needed. Nothing is sent to the peer; that takes a separate notification or
    // indication.
    memcpy(c->chara_value.value, value, value_len);
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_clean_service(void)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    // Clears the stack's side alone. The description, the table's memory and the two state flags
    // stay, and the clear with type 0 below deals with those.
    ble_clear_srv();
    return ZV_BT_SUCCESS;
}

int32_t zv_ble_gatt_add_or_clear_service_complete(uint8_t type, zv_ble_sys_service_mode_e mode)
{
    if (int32_t r = zorv_ble_usual_check())
        return r;
    // Type 0 is the clear and ignores mode; every other type is a commit.
    if (type == 0) {
        // The stack lets go of the table first, because the lines after this free the table and
        // the buffers it points into.
        zv_ble_clean_service();
        free(zv_gatt_element);
        zv_gatt_element = nullptr;
        freeDescription();
        freeHandleList();
        zorv_gatt_server_service_state = ZORV_GATT_SERVER_CHANGED;
        zorv_gatt_server_service_clean = ZORV_GATT_SERVER_SERVICE_CLEAN;
        return ZV_BT_SUCCESS;
    }
    /* A committed table stays as it is until a clear: refused before
     * anything reaches the stack. */
    if (zorv_gatt_server_service_state == ZORV_GATT_SERVER_COMPLETED)
        return ZV_BT_SERVICE_NOT_CLEAN_ERR;
    // Three starting points: the base service is removed on request, it was already removed by an
    // earlier clear, or it is kept and registered again ahead of the application's table.
    if (zorv_gatt_server_service_clean == ZORV_GATT_SERVER_SEVICE_NOT_CLEAN && mode == ZV_RESERVED_SERVICE_DEL) {
        if (int r = ble_clear_srv())
            return zv_bt_sys_abs_err_to_zv_error(r);
        zorv_gatt_server_service_clean = ZORV_GATT_SERVER_SERVICE_CLEAN;
        zorv_ble_server_info.gatt_hanlde = 1;
    } else if (zorv_gatt_server_service_clean == ZORV_GATT_SERVER_SERVICE_CLEAN) {
        zorv_ble_server_info.gatt_hanlde = 1;
    } else {
        // Handles 1 to 15 belong to the base table, which has to be registered before the
        // application's for the two numberings to agree.
        zorv_ble_server_info.gatt_hanlde = kFirstAfterBase;
        if (ble_gatt_element_t *base = baseTable())
            ble_add_srv(base, kBaseCount);
    }
    // Read before packing, since a failed packAndRegister frees the description and would make
    // every failure look like an empty one.
    const bool empty = zorv_ble_server_info.service.head == nullptr;
    // Keeping the base service with nothing else described counts as success, but the state is not
    // set to completed, so services can still be added and committed. Other failures share one
    // error code.
    if (!packAndRegister())
        return (mode == ZV_RESERVED_SERVICE_KEEP && empty) ? ZV_BT_SUCCESS : ZV_BT_SERVICE_NOT_EXITED_ERR;
    zorv_gatt_server_service_state = ZORV_GATT_SERVER_COMPLETED;
    // Resets the choice for the time after this commit; a clear with type 0 sets it to clean
    // again.
    zorv_gatt_server_service_clean = ZORV_GATT_SERVER_SEVICE_NOT_CLEAN;
    return ZV_BT_SUCCESS;
}

} // extern "C"
