/* File Transfer and Object Push over the OBEX core: the interfaces that
 * build header lists from the application's file information and start
 * the exchanges, the shared operations both use, and the callbacks through
 * which results and received headers come back. */
#include <string.h>

#include "bt_obex.h"
#include "bt_osi.h"
#include "obex_internal.h"

namespace {

// Both tables start out zeroed, so until an init call copies callbacks in, the null tests in the
// obex_profile functions make events for that profile go nowhere.
bt_ftp_cb_t gFtp;
bt_opp_cb_t gOpp;

/* The OBEX Folder Browsing service. */
const UINT8 kFolderBrowsing[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                   0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
// Sent with its terminating zero, which sizeof includes: 21 characters make a 22-byte Type value.
const char kFolderListing[] = "x-obex/folder-listing";

// Links h at the tail, so headers go out in the order they were appended. A null h leaves the list
// as it is, which lets callers pass the result of a build without testing it. The returned head
// must replace the caller's, because it changes when the list was empty.
bt_obex_header_t *append(bt_obex_header_t *list, bt_obex_header_t *h)
{
    if (h == nullptr)
        return list;
    if (list == nullptr)
        return h;
    bt_obex_header_t *t = list;
    while (t->next != nullptr)
        t = t->next;
    t->next = h;
    return list;
}

bt_obex_header_t *lengthHeader(UINT32 v)
{
    // Most significant byte first, whatever the byte order of the processor: 1000 becomes 00 00 03
    // E8.
    const UINT8 b[4] = {UINT8(v >> 24), UINT8(v >> 16), UINT8(v >> 8), UINT8(v)};
    return obex_build_header(OBEX_HI_LENGTH, b, 4);
}

/* Name, Type and Length of the object, in this order. */
bt_obex_header_t *objectHeaders(const bt_obex_t *o)
{
    const bt_obex_file_inf &f = o->file_infor;
    bt_obex_header_t *list = nullptr;
    if (f.file_name != nullptr)
        list = append(list, obex_build_header(OBEX_HI_NAME, f.file_name, f.file_name_len));
    // The terminating zero belongs to the value of a Type header, hence the + 1: "text/plain"
    // takes 11 bytes.
    if (f.file_type != nullptr)
        list = append(list, obex_build_header(OBEX_HI_TYPE, reinterpret_cast<const UINT8 *>(f.file_type),
                                              UINT32(strlen(f.file_type) + 1)));
    return append(list, lengthHeader(f.file_length));
}

/* ---- File Transfer ---- */

int ftp_init_if(const bt_ftp_cb_t *callbacks)
{
    if (callbacks == nullptr) {
        BT_LOG("[ftp]callback of ftp is NULL!");
        return BT_INVALIDPARAM;
    }
    // The whole table is copied, so the caller's may go out of scope; a second init replaces all
    // callbacks at once.
    gFtp = *callbacks;
    obex_register_service_if(OBEX_UUID_FTP);
    return 0;
}

// Starts the connection and returns before it is up; the outcome comes later through the connected
// or the error callback.
int ftp_connect(bt_conn_t *p_conn)
{
    if (p_conn == nullptr) {
        BT_LOG("[ftp]invalid param");
        return BT_INVALIDPARAM;
    }
    bt_obex_t *o = bt_obex_alloc(p_conn);
    if (o == nullptr) {
        BT_LOG("[ftp] obex memory malloc failed");
        return BT_NORESOURCES;
    }
    o->active_uuid = OBEX_UUID_FTP;
    // The Target header is prepared before obex_connect_if, since from there on the connection is
    // driven by messages and this function has no later turn. A header already waiting is kept,
    // not replaced, so its memory is not lost.
    if (o->header != nullptr)
        BT_LOG("[ftp] header is not null !!");
    else
        o->header = obex_build_header(OBEX_HI_TARGET, kFolderBrowsing, 16);
    obex_connect_if(p_conn, OBEX_UUID_FTP);
    return BT_PENDING;
}

int ftp_set_file_infor_if(bt_conn_t *c, const UINT8 *name, UINT16 len, const char *type, UINT32 length)
{
    return obex_set_file_infor_if(c, name, len, type, length);
}

int ftp_get_folder(bt_conn_t *c)
{
    obex_get_folder(c);
    return BT_PENDING;
}

// Flag 1 goes to the parent and needs no name, flag 2 enters the named folder, and flag 0 sends an
// empty Name, which in OBEX selects the root. The 2 passed on in the last two cases is the OBEX
// flag that forbids creating a missing folder; the parent's 3 adds the flag for going up.
int ftp_set_path(bt_conn_t *c, const UINT8 *folder, UINT16 folder_len, UINT8 flags)
{
    BT_LOG("%s flags = %d", __func__, flags);
    switch (flags) {
    case 1: obex_set_path_if(c, nullptr, 3); break;
    case 2:
        if (folder == nullptr) {
            BT_LOG("%s folder is NULL", __func__);
            return BT_INVALIDPARAM;
        }
        obex_set_path_if(c, obex_build_header(OBEX_HI_NAME, folder, folder_len), 2);
        break;
    case 0: obex_set_path_if(c, obex_build_header(OBEX_HI_NAME, nullptr, 0), 2); break;
    default: break;
    }
    return BT_PENDING;
}

int ftp_pull_object(bt_conn_t *c, UINT8 flag)
{
    bt_obex_t *o = bt_obex_of(c);
    // Flag 3 adds the object's headers to the request; other flags send it without a list.
    obex_get_if(c, flag == 3 && o != nullptr ? objectHeaders(o) : nullptr);
    return BT_PENDING;
}

int ftp_push_object(bt_conn_t *c, const UINT8 *data, UINT32 remand_length, UINT8 flag)
{
    bt_obex_t *o = bt_obex_of(c);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    // Flag 0 marks the first packet of an object and brings the headers. Later packets pass a null
    // list, which obex_put_if takes as a sign to leave the state alone.
    obex_put_if(c, flag == 0 ? objectHeaders(o) : nullptr, data, remand_length);
    return BT_PENDING;
}

int ftp_nothing(bt_conn_t *) { return BT_PENDING; }

int ftp_response(bt_conn_t *c, UINT8 code, const UINT8 *data, UINT32 remand_length, UINT8 flag)
{
    bt_obex_t *o = bt_obex_of(c);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    bt_obex_header_t *list = nullptr;
    // Flag 6 announces a length and remembers it, so that serverData can hand it back when the
    // peer asks for the next part. Flag 3 describes the stored object in full, and other flags
    // answer without headers.
    if (flag == 6) {
        list = lengthHeader(remand_length);
        o->file_infor.remand_length = remand_length;
    } else if (flag == 3) {
        list = objectHeaders(o);
    }
    obex_response_if(c, code, list, data, remand_length);
    return BT_PENDING;
}

// With accept at 0, serverData stops answering PUT requests by itself and the application must
// respond. obex_set_file_infor_if and an incoming connection or CONNECT set it back to 1, so call
// this after them. The Object Push table uses the same function.
int ftp_autoaccept(bt_conn_t *c, UINT8 accept)
{
    BT_LOG("%s accept = %d", __func__, accept);
    bt_obex_t *o = bt_obex_of(c);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    o->file_infor.accept = accept;
    return 0;
}

// The entries are matched by position with the members of bt_ftp_if_t. Several have the same
// signature, so two swapped entries would still compile and call the wrong operation.
const bt_ftp_if_t bt_ftp_interface = {ftp_init_if,    ftp_connect,     ftp_nothing,     ftp_set_file_infor_if,
                                      ftp_get_folder, ftp_set_path,    ftp_pull_object, ftp_push_object,
                                      ftp_nothing,    ftp_nothing,     ftp_nothing,     ftp_nothing,
                                      ftp_nothing,    ftp_response,    ftp_autoaccept};

/* ---- Object Push ---- */

int opp_init_if(const bt_opp_cb_t *callbacks)
{
    if (callbacks == nullptr) {
        BT_LOG("[opp]callback of opp is NULL!");
        return BT_INVALIDPARAM;
    }
    gOpp = *callbacks;
    obex_register_service_if(OBEX_UUID_OPP);
    return 0;
}

int opp_connect_if(bt_conn_t *p_conn)
{
    if (p_conn == nullptr) {
        BT_LOG("[obex]invalid param");
        return BT_INVALIDPARAM;
    }
    if (bt_obex_alloc(p_conn) == nullptr) {
        BT_LOG("[obex] obex memory malloc failed");
        return BT_NORESOURCES;
    }
    obex_connect_if(p_conn, OBEX_UUID_OPP);
    return 0;
}

// Sends nothing itself: for Object Push, clientData asks for the disconnect when the reply to the
// final PUT arrives.
int opp_disconnect_if(bt_conn_t *)
{
    BT_LOG("[opp]%s", __func__);
    return 0;
}

int opp_put_if(bt_conn_t *c, const UINT8 *data, UINT32 remand_length, UINT8 flag)
{
    bt_obex_t *o = bt_obex_of(c);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    obex_put_if(c, flag == 0 ? objectHeaders(o) : nullptr, data, remand_length);
    return BT_PENDING;
}

int opp_response(bt_conn_t *c, UINT8 code)
{
    obex_response_if(c, code, nullptr, nullptr, 0);
    return BT_PENDING;
}

const bt_opp_if_t bt_opp_interface = {opp_init_if, opp_connect_if, opp_disconnect_if, ftp_set_file_infor_if,
                                      opp_put_if,  opp_response,   ftp_autoaccept};

} // namespace

extern "C" const bt_ftp_if_t *btftp_get_interface(void) { return &bt_ftp_interface; }
extern "C" const bt_ftp_cb_t *btftp_get_callback(void) { return &gFtp; }
extern "C" const bt_opp_if_t *btopp_get_interface(void) { return &bt_opp_interface; }
extern "C" const bt_opp_cb_t *btopp_get_callback(void) { return &gOpp; }

/* ---- shared operations ---- */

extern "C" int obex_register_service_if(UINT16 uuid)
{
    BT_LOG("[obex]%s", __func__);
    return obex_register_service(uuid);
}

extern "C" bt_obex_header_t *obex_build_header_if(UINT8 hi, const UINT8 *data, UINT32 len)
{
    return obex_build_header(hi, data, len);
}

extern "C" int obex_connect_if(bt_conn_t *p_conn, UINT16 uuid)
{
    BT_LOG("[obex]%s", __func__);
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr)
        return BT_INVALIDPARAM;
    // Everything left from an earlier exchange is cleared first. A stale chunk_remand_length in
    // particular would make continueBody swallow the CONNECT reply as body data.
    o->active_uuid = uuid;
    o->obex_status = 0;
    o->connection_id = 0;
    o->file_infor.chunk_remand_length = 0;
    // An earlier search is reused when it was for the same uuid and a channel is known. Otherwise
    // discovery runs first, and sdpAnswer opens the port when the result arrives.
    if (o->sdp_status == 2 && o->sdp_uuid == uuid && o->sdp_rfcom_ch != 0)
        obex_rfcom_connect(p_conn, o->sdp_rfcom_ch);
    else
        obex_cli_service_discover(p_conn, uuid);
    return BT_PENDING;
}

// Both strings are copied before the old ones are released. A failed allocation therefore leaves
// the record as it was, and the caller may even pass the pointers already stored there.
extern "C" int obex_set_file_infor_if(bt_conn_t *p_conn, const UINT8 *file_name, UINT16 file_name_len,
                                      const char *file_type, UINT32 file_length)
{
    BT_LOG("[obex]%s", __func__);
    bt_obex_t *o = bt_obex_of(p_conn);
    if (p_conn == nullptr || o == nullptr) {
        BT_LOG("[obex]invalid param");
        return BT_INVALIDPARAM;
    }
    bt_obex_file_inf &f = o->file_infor;
    UINT8 *name = nullptr;
    char *type = nullptr;
    if (file_name != nullptr && file_name_len > 0) {
        name = static_cast<UINT8 *>(osi_malloc(file_name_len));
        if (name == nullptr) {
            BT_LOG("[obex]%s no memory", __func__);
            return BT_NORESOURCES;
        }
        memcpy(name, file_name, file_name_len);
    }
    if (file_type != nullptr) {
        const size_t n = strlen(file_type) + 1;
        type = static_cast<char *>(osi_malloc(n));
        if (type == nullptr) {
            // The name copy is not in the record yet, so nothing else would release it.
            osi_free(name);
            BT_LOG("[obex]%s no memory", __func__);
            return BT_NORESOURCES;
        }
        memcpy(type, file_type, n);
    }
    osi_free(f.file_name);
    osi_free(f.file_type);
    f.file_name = name;
    // A null or zero-length name is stored as null with length 0, and objectHeaders then leaves
    // the Name header out.
    f.file_name_len = name != nullptr ? file_name_len : 0;
    f.file_type = type;
    f.file_length = file_length;
    f.remand_length = file_length;
    f.chunk_remand_length = 0;
    f.final_chunk = 0;
    f.accept = 1;
    return 0;
}

extern "C" int obex_get_if(bt_conn_t *p_conn, bt_obex_header_t *list)
{
    BT_LOG("[obex]%s", __func__);
    obex_get(p_conn, list);
    return BT_PENDING;
}

extern "C" int obex_set_path_if(bt_conn_t *p_conn, bt_obex_header_t *list, UINT8 flags)
{
    BT_LOG("[obex]%s", __func__);
    obex_setpath(p_conn, list, flags);
    return BT_PENDING;
}

extern "C" int obex_get_folder(bt_conn_t *p_conn)
{
    BT_LOG("[obex]%s", __func__);
    obex_get(p_conn, obex_build_header(OBEX_HI_TYPE, reinterpret_cast<const UINT8 *>(kFolderListing),
                                       sizeof(kFolderListing)));
    return BT_PENDING;
}

extern "C" int obex_put_if(bt_conn_t *p_conn, bt_obex_header_t *list, const UINT8 *file_data, UINT32 remand_length)
{
    BT_LOG("[obex]%s", __func__);
    bt_obex_t *o = bt_obex_of(p_conn);
    if (o == nullptr) {
        // The caller has given the list away, so it must be freed here when there is no record to
        // send it with.
        obex_free_headers(list);
        return BT_INVALIDPARAM;
    }
    // A list means a new object, so the state goes to 3, where clientData expects replies to a
    // PUT. This comes before obex_send, whose own changes to the state would otherwise be
    // overwritten.
    if (list != nullptr)
        o->obex_status = 3;
    obex_send(p_conn, OBEX_PUT, list, file_data, remand_length);
    return BT_PENDING;
}

extern "C" int obex_response_if(bt_conn_t *p_conn, UINT8 code, bt_obex_header_t *list, const UINT8 *file_data,
                                UINT32 remand_length)
{
    BT_LOG("[obex]%s", __func__);
    // The response code travels in the place where obex_put_if passes its opcode, so both
    // directions share one send path.
    obex_send(p_conn, code, list, file_data, remand_length);
    return BT_PENDING;
}

/* ---- the profile callbacks ---- */

void obex_profile_connected(bt_conn_t *c, UINT16 uuid, UINT8 status, UINT16 max_packet_len)
{
    // A uuid other than File Transfer falls to the Object Push table, here and in the similar
    // functions below except obex_profile_get.
    obex_connected_cb cb = uuid == OBEX_UUID_FTP ? gFtp.ftp_connected_cb : gOpp.opp_connected_cb;
    if (cb != nullptr)
        cb(c, status, max_packet_len);
}

void obex_profile_disconnected(bt_conn_t *c, UINT16 uuid, UINT8 status)
{
    obex_disconnected_cb cb = uuid == OBEX_UUID_FTP ? gFtp.ftp_disconnect_cb : gOpp.opp_disconnect_cb;
    if (cb != nullptr)
        cb(c, status, uuid);
}

void obex_profile_put(bt_conn_t *c, UINT16 uuid, UINT8 status, UINT32 remand_length)
{
    obex_put_cb cb = uuid == OBEX_UUID_FTP ? gFtp.ftp_put_cb : gOpp.opp_put_cb;
    if (cb != nullptr)
        cb(c, status, remand_length);
}

void obex_profile_get(bt_conn_t *c, UINT16 uuid, UINT8 status, UINT32 remand_length)
{
    // GET results go to File Transfer alone; for another uuid the event is dropped.
    if (uuid == OBEX_UUID_FTP && gFtp.ftp_get_cb != nullptr)
        gFtp.ftp_get_cb(c, status, remand_length);
}

void obex_profile_header(bt_conn_t *c, UINT16 uuid, UINT8 opcode, UINT8 hi, const UINT8 *data, UINT32 len)
{
    obex_header_cb cb = uuid == OBEX_UUID_FTP ? gFtp.ftp_header_cb : gOpp.opp_header_cb;
    if (cb != nullptr)
        cb(c, opcode, hi, data, len);
}

void obex_profile_error(bt_conn_t *c, UINT16 uuid, UINT8 code)
{
    obex_error_cb cb = uuid == OBEX_UUID_FTP ? gFtp.error_cb : gOpp.error_cb;
    if (cb != nullptr)
        cb(c, code, 0);
}
