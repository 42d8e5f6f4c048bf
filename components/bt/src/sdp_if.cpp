/* The stack's SDP interface: service discovery on a connected peer for one
 * service class or for every L2CAP-based service, the result parsed into
 * the lists the application gets. */
#include <string.h>

#include "bt_mgr.h"
#include "bt_osi.h"
#include "bt_sdp.h"

namespace {

// Starts lookups on a connected peer and turns the finished result into parallel arrays for one
// registered callback. The getters go through browse, which queues the lookup under the SDP
// client's own module id; that module's dispatcher then calls bt_adp_sdp_search_callback with the
// result. gCbs links the two halves, so bt_sdp_init_if must have set a callback by the time a
// result arrives, or the result is dropped.
bt_sdp_cb_t gCbs;

int browse(void *p_conn, UINT32 uuid, UINT16 duration, UINT16 maxBytes, bool classOnly)
{
    auto *c = static_cast<bt_conn_t *>(p_conn);
    if (c == nullptr)
        return BT_INVALIDPARAM;
    // These arrays and uuid live on the stack, which is enough because sdp_service_browse copies
    // them before it returns.
    UINT32 ids[2] = {0x0001, 0x0004};
    UINT8 ranges[2] = {0, 0};
    t_SDP_SearchPattern pattern = {1, &uuid};
    // With classOnly the count of 1 hides the second id, so just attribute 0x0001 is requested.
    t_SDP_AttributeIDs attributes = {UINT16(classOnly ? 1 : 2), ranges, ids};
    t_SDP_StopRule rule = {10, duration, maxBytes};
    int r = sdp_service_browse(c->dev.bdAddress, &pattern, &attributes, &rule, BT_MODULE_SDP_CLI);
    BT_LOG("[sdp_if]%s sdp service browse retval=%d", __func__, r);
    return r;
}

const bt_sdp_if_t kInterface = {bt_sdp_init_if, bt_sdp_get_srv_by_uuid_if, bt_sdp_get_srv_list_if};

} // namespace

extern "C" const bt_sdp_if_t *btsdp_get_interface(void) { return &kInterface; }

// Copies the table, so the caller's may go away. Null clears it, and later results are then
// discarded.
extern "C" int bt_sdp_init_if(const bt_sdp_cb_t *callbacks)
{
    BT_LOG("[sdp_if]%s enter", __func__);
    if (callbacks != nullptr)
        gCbs = *callbacks;
    else
        memset(&gCbs, 0, sizeof(gCbs));
    return BT_SUCCESS;
}

// With 100 bytes allowed, the client's budget is 100 - 28 = 72 bytes of attribute lists; a longer
// answer ends without data.
extern "C" int bt_sdp_get_srv_by_uuid_if(void *p_conn, UINT32 uuid) { return browse(p_conn, uuid, 10, 100, false); }

extern "C" int bt_sdp_get_srv_list_if(void *p_conn)
{
    auto *c = static_cast<bt_conn_t *>(p_conn);
    // browse tests this as well, but classOfDevice is read before that call.
    if (c == nullptr)
        return BT_INVALIDPARAM;
    /* Audio devices (major classes under 0x300) are asked for their classes
     * only. */
    return browse(p_conn, 0x0100, 50, 5072, (c->dev.classOfDevice & 0x300) != 0);
}

// Takes ownership of results and frees it on every path, so the caller must not use it again.
extern "C" void bt_adp_sdp_search_callback(t_SDP_Results *results)
{
    if (results == nullptr)
        return;
    UINT8 addr[6] = {};
    // Copied now because results is freed before the connection is looked up.
    if (results->element != nullptr)
        memcpy(addr, results->element->deviceAddress, 6);
    auto *parsed = static_cast<t_SDP_service_Parse_Results *>(osi_calloc(sizeof(t_SDP_service_Parse_Results)));
    // A failed parse may have counted some records already; the reset turns it into an empty list,
    // which is still reported.
    if (parsed != nullptr && sdp_service_result_parse(results, parsed) != 0)
        parsed->total_searched = 0;
    sdp_free_results(results);
    if (parsed == nullptr)
        return;
    if (gCbs.srv_discover_cb != nullptr) {
        const UINT16 n = UINT16(parsed->total_searched > SDP_MAX_PARSED_SERVICES ? SDP_MAX_PARSED_SERVICES
                                                                                   : parsed->total_searched);
        bt_service_record rec = {1, nullptr, 0, n, nullptr, nullptr, nullptr, nullptr};
        // An empty list still gets one entry per array, so a null pointer means only that memory
        // ran out, and the callback is not skipped for zero services.
        const size_t k = n > 0 ? n : 1;
        rec.service_class_list = static_cast<UINT32 *>(osi_calloc(k * sizeof(UINT32)));
        rec.profile_uuid_list = static_cast<UINT32 *>(osi_calloc(k * sizeof(UINT32)));
        rec.feature_list = static_cast<UINT16 *>(osi_calloc(k * sizeof(UINT16)));
        rec.profile_ver_list = static_cast<UINT16 *>(osi_calloc(k * sizeof(UINT16)));
        if (rec.service_class_list != nullptr && rec.profile_uuid_list != nullptr && rec.feature_list != nullptr &&
            rec.profile_ver_list != nullptr) {
            // Index i describes the same service in all four arrays; a value the parser did not
            // find is 0.
            for (UINT16 i = 0; i < n; i++) {
                const t_SDP_service_Results &s = parsed->service[i];
                rec.service_class_list[i] = s.SC_uuid;
                rec.profile_uuid_list[i] = s.PDL_uuid;
                rec.feature_list[i] = s.feature;
                rec.profile_ver_list[i] = s.profile_ver;
                BT_LOG("[sdp_if]%s scuuid 0x%04X puuid 0x%04X feaure 0x%02X ver 0x%02X\n", __func__,
                       unsigned(s.SC_uuid), unsigned(s.PDL_uuid), s.feature, s.profile_ver);
            }
            // prop points at rec on this stack and at arrays freed right after the call, so the
            // callback must copy what it wants to keep.
            bt_property_t prop = {BT_PRO_UUIDS, &rec, int(sizeof(rec))};
            gCbs.srv_discover_cb(bt_stack_find_conn_by_addr(addr), &prop);
        }
        osi_free(rec.service_class_list);
        osi_free(rec.profile_uuid_list);
        osi_free(rec.feature_list);
        osi_free(rec.profile_ver_list);
    }
    osi_free(parsed);
}
