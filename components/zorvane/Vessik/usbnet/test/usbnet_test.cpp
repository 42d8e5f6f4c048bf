// The image's USB network status: the open API's connection state mapped to
// connected or not, read under the USB network's lock, so that a reader
// waits for a writer that holds it and then sees what the writer left.
#include <gtest/gtest.h>

#include <atomic>

#include "osi_api.h"
#include "sim_harness.h"
#include "vessik_usbnet.h"
#include "zorv_usbnet.h"

namespace {

struct Reader {
    std::atomic<bool> done{false};
    int result = -2;
    uint8_t status = 0xEE;
};

void readStatus(void *arg)
{
    auto *reader = static_cast<Reader *>(arg);
    reader->result = Vessik_USBNET_GetStatus(&reader->status);
    reader->done = true;
    osiThreadExit();
}

TEST(VessikUsbnet, StatusOfTheConnectionState)
{
    struct Case {
        zv_usbnet_state_e state;
        int result;
        uint8_t status;
    };
    const Case cases[] = {
        {ZV_USBNET_STATE_NONE, 0, 0},
        {ZV_USBNET_STATE_START, 0, 0},
        {ZV_USBNET_STATE_CONNECT, 0, 1},
        {ZV_USBNET_STATE_PORT_DISCONNECT, 0, 0},
        {ZV_USBNET_STATE_MAX, -1, 0xEE},
    };
    int results[5] = {}, nullResult = 0;
    uint8_t statuses[5] = {};
    auto r = sim::runFirmware([&] {
        zorv_netdev_init();
        osiThreadSleep(20);
        for (size_t i = 0; i < 5; i++) {
            zv_usbnet_set_status(cases[i].state);
            statuses[i] = 0xEE;
            results[i] = Vessik_USBNET_GetStatus(&statuses[i]);
        }
        nullResult = Vessik_USBNET_GetStatus(nullptr);
        zv_usbnet_set_status(ZV_USBNET_STATE_NONE);
    });
    ASSERT_TRUE(r.finished);
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(int(cases[i].state));
        EXPECT_EQ(results[i], cases[i].result);
        EXPECT_EQ(statuses[i], cases[i].status);
    }
    EXPECT_EQ(nullResult, -1);
}

TEST(VessikUsbnet, StatusWaitsForTheConnectionsLock)
{
    Reader reader;
    bool doneWhileLocked = true;
    auto r = sim::runFirmware([&] {
        zorv_netdev_init();
        osiThreadSleep(20);
        zv_usbnet_set_status(ZV_USBNET_STATE_START);
        zorv_usbnet_try_lock();
        ASSERT_NE(osiThreadCreate("reader", readStatus, &reader, OSI_PRIORITY_NORMAL, 2048, 4), nullptr);
        osiThreadSleep(100);
        doneWhileLocked = reader.done;
        // The holder brings the connection up before it lets go.
        zv_usbnet_set_status(ZV_USBNET_STATE_CONNECT);
        zorv_usbnet_unlock();
        for (int i = 0; i < 100 && !reader.done; i++)
            osiThreadSleep(10);
        zv_usbnet_set_status(ZV_USBNET_STATE_NONE);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(doneWhileLocked) << "the reader waits while the lock is held";
    ASSERT_TRUE(reader.done);
    EXPECT_EQ(reader.result, 0);
    EXPECT_EQ(reader.status, 1) << "what the holder left";
}

} // namespace
