/* The flush and supervision time-outs of ACL links. Both belong to the link,
 * not to a channel: the first channel that asks sets them, later ones must
 * agree (flush) or may only shorten them (supervision). A value is pending
 * from its write until the controller's Command Complete. */
#include "bt_hci_cmd.h"
#include "bt_osi.h"
#include "mgr_internal.h"

using namespace bt::mgr;

namespace {

constexpr UINT16 kNoFlush = 0xFFFF;
/* The controller takes at most 0x7FF slots of 0.625 ms (1279 ms). */
constexpr UINT16 kFlushLimitMs = 1280;
constexpr UINT16 kLinkTimeoutLimitMs = 0x9FFF;

/* Milliseconds to baseband slots of 0.625 ms, the fraction dropped. */
UINT16 msToSlots(UINT16 ms) { return UINT16(UINT32(ms) * 8u / 5u); }

/* A command waiting for command credits is as good as sent. */
bool sentOrQueued(int r) { return r == BT_SUCCESS || r == BT_PENDING; }

bt_conn_t *aclLink(UINT16 handle)
{
    bt_conn_t *c = bt_stack_find_conn_by_handle(handle);
    return c != nullptr && c->acl.aclHandle == handle ? c : nullptr;
}

} // namespace

void flushTimeoutWritten(UINT16 handle, UINT8 status)
{
    bt_conn_t *c = aclLink(handle);
    if (c == nullptr || c->acl.aclFlushTimeoutFlag != MGR_TIMEOUT_PENDING)
        return;
    /* A refused write leaves no value in force: a later channel may ask
     * again. */
    c->acl.aclFlushTimeoutFlag = status == 0 ? MGR_TIMEOUT_SET : MGR_TIMEOUT_NONE;
}

void linkSupervisionTimeoutWritten(UINT16 handle, UINT8 status)
{
    bt_conn_t *c = aclLink(handle);
    if (c == nullptr || c->acl.aclLinkSupTimeoutFlag != MGR_TIMEOUT_PENDING)
        return;
    if (status != 0) {
        c->acl.aclLinkSupTimeoutFlag = MGR_TIMEOUT_NONE;
        return;
    }
    c->acl.aclLinkSupTimeout = c->acl.aclLinkSupTimeoutNew;
    c->acl.aclLinkSupTimeoutFlag = MGR_TIMEOUT_SET;
}

extern "C" int bt_stack_update_flush_timeout(UINT16 handle, UINT16 *timeout)
{
    bt_conn_t *c = aclLink(handle);
    if (c == nullptr || timeout == nullptr)
        return BT_INVALIDPARAM;
    if (c->acl.aclFlushTimeoutFlag != MGR_TIMEOUT_NONE) {
        if (*timeout == 0 || *timeout == c->acl.aclFlushTimeout)
            return BT_SUCCESS;
        BT_LOG("[bt_stack]%s handle %#x: flush time-out %u in force, %u asked", __func__, handle,
               unsigned(c->acl.aclFlushTimeout), unsigned(*timeout));
        *timeout = c->acl.aclFlushTimeout;
        return BT_FLUSHTO_DIFFERS;
    }
    if (*timeout >= kFlushLimitMs && *timeout != kNoFlush)
        return BT_INVALIDPARAM;
    c->acl.aclFlushTimeout = *timeout;
    if (*timeout == kNoFlush) {
        c->acl.aclFlushTimeoutFlag = MGR_TIMEOUT_SET;
        return BT_SUCCESS;
    }
    hci_data_t *cmd = nullptr;
    const int r = send(hci_write_automatic_flush_timeout(&cmd, handle, msToSlots(*timeout)), &cmd);
    if (sentOrQueued(r)) {
        c->acl.aclFlushTimeoutFlag = MGR_TIMEOUT_PENDING;
        return BT_SUCCESS;
    }
    return r;
}

extern "C" int bt_stack_set_link_timeout(bt_conn_t *p_conn, UINT16 timeout_ms)
{
    if (p_conn == nullptr || timeout_ms > kLinkTimeoutLimitMs)
        return BT_INVALIDPARAM;
    if (p_conn->acl.aclLinkSupTimeoutFlag != MGR_TIMEOUT_NONE && p_conn->acl.aclLinkSupTimeout < timeout_ms)
        return BT_INVALIDPARAM;
    hci_data_t *cmd = nullptr;
    const int r = send(hci_write_linksupervision_timeout(&cmd, p_conn->acl.aclHandle, msToSlots(timeout_ms)), &cmd);
    if (!sentOrQueued(r))
        return r;
    p_conn->acl.aclLinkSupTimeoutNew = timeout_ms;
    p_conn->acl.aclLinkSupTimeoutFlag = MGR_TIMEOUT_PENDING;
    return BT_SUCCESS;
}
