/* The host kernel: message delivery and ownership, timer ordering, slots
 * and the tick control, buffer header room and the two list kinds. */
#include <gtest/gtest.h>

#include <vector>

#include "bt_host_kernel.h"
#include "bt_test_support.h"
#include "sim_harness.h"

namespace {

// Points at the running test's vector, so it must be set before a timer can expire. The callback
// parameter carries a number in place of an address: a timer created with pointer value 3 makes
// fire append 3.
std::vector<int> *gFired;
void fire(void *p) { gFired->push_back(int(uintptr_t(p))); }

UINT8 gSelf;
// Cancels a periodic timer from inside its own callback, so gSelf must hold the handle before the
// first pass runs. Without the cancel, 4 would be recorded in every pass and the chain would never
// empty.
void cancelSelf(void *p)
{
    gFired->push_back(int(uintptr_t(p)));
    uki_cancel_timer(gSelf);
}

/* Drains the queue: the ids and data of what is there. */
std::vector<std::pair<UINT16, uintptr_t>> drain()
{
    std::vector<std::pair<UINT16, uintptr_t>> out;
    // Whoever takes a message owns it. With a length, data is a heap copy to free before its
    // envelope; with length 0 it is a plain value that must not be freed.
    while (module_message_t *m = bthost_get_front_message()) {
        out.push_back({m->msg_id, uintptr_t(m->data)});
        if (m->length > 0)
            osi_free(m->data);
        osi_free(m);
    }
    return out;
}

TEST(BtHostKernel, MessagesKeepOrderCopyPayloadsAndPassDataUnchanged)
{
    int before = -1, datumOk = 0, copyOk = 0, after = -1;
    UINT32 queued = 0;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        // With the queue shut down the send must fail, so message 300 is not among the two counted
        // below.
        bthost_message_shutdown();
        before = host_send_message(300, 3, 4, 0, nullptr);
        bthost_message_initialise();
        UINT8 payload[3] = {1, 2, 3};
        host_send_message(301, 3, 4, 0, reinterpret_cast<void *>(uintptr_t(7)));
        host_send_message(302, 3, 4, sizeof(payload), payload);
        payload[0] = 9; /* the sender may reuse its data at once */
        queued = bthost_get_message_length();
        module_message_t *a = bthost_get_front_message();
        datumOk = a->msg_id == 301 && a->data == reinterpret_cast<void *>(uintptr_t(7)) && a->length == 0 &&
                  a->source_id == 3 && a->dest_id == 4;
        osi_free(a);
        module_message_t *b = bthost_get_front_message();
        auto *d = static_cast<UINT8 *>(b->data);
        copyOk = b->msg_id == 302 && b->length == 3 && d[0] == 1 && d[1] == 2 && d[2] == 3;
        osi_free(b->data);
        osi_free(b);
        bthost_message_shutdown();
        after = host_send_message(303, 3, 4, 0, nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(before, BT_FAIL);
    EXPECT_EQ(queued, 2u);
    EXPECT_TRUE(datumOk);
    EXPECT_TRUE(copyOk);
    EXPECT_EQ(after, BT_FAIL);
}

TEST(BtHostKernel, TimersFireInExpiryOrderNewestFirstAndPeriodicOnesStopWhenCancelled)
{
    std::vector<int> fired;
    std::vector<std::pair<UINT16, uintptr_t>> tickMsgs, stopMsgs;
    auto r = sim::runFirmware([&] {
        gFired = &fired;
        bttest::installStack();
        // Each pass is one tick: the first fires 4, which cancels itself, the second fires 2, and
        // the third fires 3 before 1 because the newer of two equal timers goes first. Passes four
        // and five find nothing.
        uki_timer_create(3, fire, reinterpret_cast<void *>(1), UKI_TIMER_ONESHOT);
        uki_timer_create(2, fire, reinterpret_cast<void *>(2), UKI_TIMER_ONESHOT);
        uki_timer_create(3, fire, reinterpret_cast<void *>(3), UKI_TIMER_ONESHOT);
        gSelf = uki_timer_create(1, cancelSelf, reinterpret_cast<void *>(4), UKI_TIMER_PERIODIC);
        tickMsgs = drain(); /* the first timer asked for the tick once */
        for (int i = 0; i < 5; i++)
            uki_handle_expired_timers(0);
        stopMsgs = drain(); /* the empty chain stopped it */
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(fired, (std::vector<int>{4, 2, 3, 1}));
    ASSERT_EQ(tickMsgs.size(), 1u);
    EXPECT_EQ(tickMsgs[0], std::make_pair(UINT16(271), uintptr_t(0)));
    ASSERT_EQ(stopMsgs.size(), 2u); /* two passes found the chain empty */
    EXPECT_EQ(stopMsgs[0], std::make_pair(UINT16(271), uintptr_t(1)));
}

TEST(BtHostKernel, TimerSlotsAndHandlesAreChecked)
{
    int handles = 0, fifteenth = -1, cancel0 = -1, cancel15 = -1, cancelFree = -1, changeFree = -1;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        for (int i = 0; i < 14; i++)
            handles += uki_timer_create(10, nullptr, nullptr, UKI_TIMER_ONESHOT) != 0;
        fifteenth = uki_timer_create(10, nullptr, nullptr, UKI_TIMER_ONESHOT);
        cancel0 = uki_cancel_timer(0);
        cancel15 = uki_cancel_timer(15);
        // The first cancel frees slot 5; the second cancel and the change then meet a free slot
        // and get the same result, 3, as the out-of-range handles 0 and 15.
        uki_cancel_timer(5);
        cancelFree = uki_cancel_timer(5);
        changeFree = uki_change_timer(5, 3);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(handles, 14);
    EXPECT_EQ(fifteenth, 0);
    EXPECT_EQ(cancel0, 3);
    EXPECT_EQ(cancel15, 3);
    EXPECT_EQ(cancelFree, 3);
    EXPECT_EQ(changeFree, 3);
}

// Compares the addresses, not the integers behind them, and returns nonzero on a match.
int matchInt(const void *key, const void *data) { return data == key; }

TEST(BtHostKernel, BuffersKeepHeaderRoomAndListsOwnOnlyTheirNodes)
{
    UINT16 aclLen = 0, aclSize = 0, cmdSize = 0, afterReserve = 1;
    bool room = false;
    int removed = -1, missing = -1, searched = -1;
    void *found = nullptr;
    size_t lenAfter = 9;
    auto r = sim::runFirmware([&] {
        bttest::installStack();
        // Ten bytes of ACL data get 4 bytes of header room in front, giving size 14 and data at
        // base + 4. The command buffer below gets no such room, so 7 stays 7.
        hci_data_t *acl = host_buf_get_hci_buf(HCI_PKT_ACL, 0x2001, 10);
        aclLen = acl->len;
        aclSize = acl->size;
        room = acl->data == acl->base + 4;
        // Reserving 12 of 10 bytes must leave the length at 0; a plain 16-bit subtraction would
        // wrap to 65534.
        host_buf_reserve_header(acl, 12);
        afterReserve = acl->len;
        host_buf_hci_buf_free(acl); /* freed from its true start */
        hci_data_t *cmd = host_buf_get_hci_buf(HCI_PKT_COMMAND, 0, 7);
        cmdSize = cmd->size;
        host_buf_hci_buf_free(cmd);

        list_t *l = list_new();
        int a = 1, b = 2, c = 3;
        bt_list_append(l, &a);
        bt_list_append(l, &b);
        bt_list_append(l, &c);
        removed = list_remove(l, &c); /* the tail */
        missing = list_remove(l, &c);
        // Appending after the tail was removed shows that the list's end moved back to b: the
        // length is 3 again.
        bt_list_append(l, &c);
        lenAfter = list_length(l);
        // The elements are stack variables, so freeing the list may release its nodes only.
        list_free(l);

        bt_host_gen_ll *g = nullptr;
        bt_host_ll_add(&g, &a);
        bt_host_ll_add(&g, &b);
        searched = bt_host_ll_search(&g, &found, &b, matchInt);
        bt_host_ll_remove_all(&g, nullptr, nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(aclLen, 10);
    EXPECT_EQ(aclSize, 14);
    EXPECT_TRUE(room);
    EXPECT_EQ(afterReserve, 0);
    EXPECT_EQ(cmdSize, 7);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(lenAfter, 3u);
    EXPECT_EQ(searched, 0);
    EXPECT_NE(found, nullptr);
}

} // namespace
