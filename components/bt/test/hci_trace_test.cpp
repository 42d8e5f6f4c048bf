/* The HCI packet trace: no record before the Bluetooth start has pointed the
 * trace at its buffer; afterwards, with the trace switched on in the
 * controller parameters, one record per packet (length + 1, direction,
 * nine zeros, the packet type, at most 1038 bytes of the packet) as data
 * type 1, and none for a packet type that is not traced. */
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "bt_app_task.h"
#include "bt_device_db.h"
#include "bt_h4_link.h"
#include "bt_store.h"
#include "nvm.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_modem.h"

namespace {

using Bytes = std::vector<UINT8>;

struct Record {
    uint32_t type;
    Bytes bytes;
};
std::vector<Record> gRecords;

} // namespace

extern "C" void __real_SCI_TraceCapData(uint32_t type, const void *data, uint32_t size);
extern "C" void __wrap_SCI_TraceCapData(uint32_t type, const void *data, uint32_t size)
{
    {
        sim::HostAllocScope host;
        const auto *p = static_cast<const UINT8 *>(data);
        gRecords.push_back({type, Bytes(p, p + size)});
    }
    __real_SCI_TraceCapData(type, data, size);
}

namespace {

TEST(HciTrace, RecordsOnlyAfterTheBluetoothStart)
{
    sim::modem::clearProgram();
    ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    static std::vector<Record> beforeStart, afterStart;
    const Bytes event = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    static Bytes longAcl;
    longAcl.assign(1100, 0xA5);
    static const Bytes *ev = &event;
    gRecords.clear();
    ASSERT_TRUE(sim::runFirmware([] {
        bttest::mountStore();
        bt_pskey_nv_info_t nv;
        memset(&nv, 0, sizeof(nv));
        nv.host_reserved[0] = 1; /* the trace switch */
        ASSERT_EQ(nvmWriteItem(BT_NV_ITEM_PSKEY, &nv, sizeof(nv)), int(sizeof(nv)));
        HCI_TRACE_RecordWireSharkLog(HCI_PKT_EVENT, 1, ev->data(), UINT32(ev->size()));
        {
            sim::HostAllocScope host;
            beforeStart.swap(gRecords);
        }
        bt_ap_init();
        HCI_TRACE_RecordWireSharkLog(HCI_PKT_EVENT, 1, ev->data(), UINT32(ev->size()));
        HCI_TRACE_RecordWireSharkLog(HCI_PKT_ACL, 0, longAcl.data(), UINT32(longAcl.size()));
        HCI_TRACE_RecordWireSharkLog(3, 0, ev->data(), UINT32(ev->size())); /* synchronous data: not traced */
        sim::HostAllocScope host;
        afterStart.swap(gRecords);
    }).finished);
    EXPECT_TRUE(beforeStart.empty());
    ASSERT_EQ(afterStart.size(), 2u);
    Bytes want = {UINT8(event.size() + 1), 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, HCI_PKT_EVENT};
    want.insert(want.end(), event.begin(), event.end());
    EXPECT_EQ(afterStart[0].type, 1u);
    EXPECT_EQ(afterStart[0].bytes, want);
    const Bytes &acl = afterStart[1].bytes;
    ASSERT_EQ(acl.size(), 1038u + 13);
    EXPECT_EQ(acl[0] | acl[1] << 8, 1039);
    EXPECT_EQ(acl[2], 0);
    EXPECT_EQ(acl[12], HCI_PKT_ACL);
    EXPECT_EQ(Bytes(acl.begin() + 13, acl.end()), Bytes(1038, 0xA5));
}

} // namespace
