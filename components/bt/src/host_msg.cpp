/* The inter-module message queue: any thread sends, the Bluetooth Task
 * drains. */
#include <string.h>

#include "bt_host_kernel.h"
#include "bt_main.h"
#include "bt_osi.h"

namespace {
// Each message is a heap record that passes from the sender through the locked queue to whoever
// takes it from the front. Initialising must come before the first send, which otherwise returns
// BT_FAIL. A payload with a length is copied, so the sender may reuse its own at once.
list_t *gMainMsgQueue = nullptr;
void *gMainMsgLock = nullptr;
} // namespace

extern "C" void bthost_message_initialise(void)
{
    if (gMainMsgQueue == nullptr)
        gMainMsgQueue = list_new();
    if (gMainMsgLock == nullptr)
        osi_mutex_new(&gMainMsgLock);
}

extern "C" void bthost_message_shutdown(void)
{
    /* Messages still queued are not delivered; their records and payloads
     * go with the queue. */
    if (gMainMsgQueue != nullptr) {
        // The walk takes no lock, so senders and the draining task must have finished before
        // shutdown.
        for (list_node_t *n = list_begin(gMainMsgQueue); n != nullptr; n = n->next) {
            auto *msg = static_cast<module_message_t *>(n->data);
            // With length 0, data is the sender's own pointer and not the queue's to free.
            if (msg->length > 0)
                osi_free(msg->data);
            osi_free(msg);
        }
        list_free(gMainMsgQueue);
        gMainMsgQueue = nullptr;
    }
    if (gMainMsgLock != nullptr)
        osi_mutex_free(&gMainMsgLock);
}

extern "C" int host_send_message(UINT16 msg_id, UINT8 thisModule, UINT8 destModule, UINT8 length, void *data)
{
    if (gMainMsgQueue == nullptr || gMainMsgLock == nullptr)
        return BT_FAIL;
    auto *msg = static_cast<module_message_t *>(osi_malloc(sizeof(module_message_t)));
    if (msg == nullptr) {
        BT_LOG("\n error enqueue BT_NORESOURCES");
        return BT_NORESOURCES;
    }
    msg->msg_id = msg_id;
    msg->source_id = thisModule;
    msg->dest_id = destModule;
    msg->length = length;
    if (length > 0) {
        // Zeroed memory, so a length given with NULL data arrives as that many zero bytes.
        void *copy = osi_calloc(length);
        if (copy == nullptr) {
            osi_free(msg);
            return BT_NORESOURCES;
        }
        if (data != nullptr)
            memcpy(copy, data, length);
        msg->data = copy;
    } else {
        msg->data = data;
    }
    osi_mutex_lock(&gMainMsgLock);
    int appended = bt_list_append(gMainMsgQueue, msg);
    osi_mutex_unlock(&gMainMsgLock);
    if (!appended) {
        if (length > 0)
            osi_free(msg->data);
        osi_free(msg);
        return BT_NORESOURCES;
    }
    // Called after the unlock, so the task can take the lock and find the message already queued.
    bt_main_stack_scheduler_execute();
    return BT_SUCCESS;
}

extern "C" UINT32 bthost_get_message_length(void)
{
    if (gMainMsgQueue == nullptr || gMainMsgLock == nullptr)
        return 0;
    // The count is a snapshot; other threads may change it once the lock is released.
    osi_mutex_lock(&gMainMsgLock);
    UINT32 n = UINT32(list_length(gMainMsgQueue));
    osi_mutex_unlock(&gMainMsgLock);
    return n;
}

extern "C" module_message_t *bthost_get_front_message(void)
{
    if (gMainMsgQueue == nullptr || gMainMsgLock == nullptr)
        return nullptr;
    osi_mutex_lock(&gMainMsgLock);
    module_message_t *msg = nullptr;
    if (list_length(gMainMsgQueue) > 0) {
        msg = static_cast<module_message_t *>(list_front(gMainMsgQueue));
        // The node is removed but the record lives on: the caller now owns it, and its payload
        // copy when length is above 0.
        list_remove(gMainMsgQueue, msg);
    }
    osi_mutex_unlock(&gMainMsgLock);
    return msg;
}
