/* The module-side SMS store: its file, the split between the SIMs and the
 * five services the modem calls, directly and through the modem model. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cfw_rpc_api.h"
#include "cfw_sms_dm.h"
#include "cfw_uti.h"
#include "cfw_world_fixture.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "sim_modem.h"

namespace {

namespace world = sim::modem::world;

// A 4-byte version word comes first, then 200 records of 186 bytes: a 2-byte state and 184 bytes
// of message. That makes 4 + 37200 = 37204 bytes.
constexpr uint32_t kFileSize = 4 + 186 * 200;
constexpr const char *kLocal = "sms_dm_nv.bin";

std::vector<uint8_t> &storedFile() { return sim::memfiles::files()[kLocal]; }

// The index counts from 0 while the services number records from 1, so record 1 is index 0 (bytes
// 4 and 5) and SIM 1's first, record 101, is index 100 (bytes 18604 and 18605). The state is
// little-endian.
uint16_t recStateOf(uint16_t index)
{
    const std::vector<uint8_t> &f = storedFile();
    return uint16_t(f[4 + 186 * index] | f[5 + 186 * index] << 8);
}

/* A message as the modem writes it: status byte (storage form), then data. */
std::vector<uint8_t> message(uint8_t status, uint8_t fill)
{
    // The fill byte lets a test tell whose message a record holds. It does not survive everywhere:
    // the store puts the time into bytes 176 to 179.
    std::vector<uint8_t> m(184, fill);
    m[0] = status;
    return m;
}

// On success code is the number of the record written; on failure it is an error code and type is
// SMS_DM_TYPE_FAIL. freeSlot turns 1 when the write took the SIM's last free record.
struct Written {
    uint32_t result;
    uint8_t type;
    uint32_t code, freeSlot;
};

// Index 0 lets the store pick a free record in the SIM's half. Another index names the record to
// overwrite, counted from 1 over both SIMs.
Written write(uint32_t sim, uint16_t index, uint8_t status, uint8_t fill = 0x11)
{
    std::vector<uint8_t> m = message(status, fill);
    Written w{};
    w.result = CFW_MeWriteMessageV2(CFW_SIM_ID(sim), index, m.data(), 0x1234, 0x5678, &w.type, &w.code, &w.freeSlot);
    return w;
}

class SmsDm : public ::testing::Test {
protected:
    // Files are cleared per test, not per run, so a second run() in the same test starts the
    // firmware on what the first one left.
    void SetUp() override { sim::memfiles::files().clear(); }

    template <typename Body>
    void run(Body body)
    {
        // The file system has to be mounted before the store opens its file on it. A failed ASSERT
        // leaves just the lambda: body is then skipped, but the test's own checks after run()
        // still execute.
        auto r = sim::runFirmware([&] {
            ASSERT_TRUE(sim::memfiles::mount("/nvm"));
            ASSERT_EQ(SMS_DM_Init(), 0);
            body();
        });
        ASSERT_TRUE(r.finished);
    }
};

TEST_F(SmsDm, AStoreIsMadeForAMissingOrForeignFile)
{
    // Initialising alone has to make the file, without a write.
    run([] {});
    ASSERT_EQ(storedFile().size(), kFileSize);
    uint32_t version;
    memcpy(&version, storedFile().data(), 4);
    EXPECT_EQ(version, SMS_DM_VERSION);

    /* The right size with another version word: every record becomes free. */
    storedFile()[0] ^= 1;
    // A state other than 0 in record 1 would show up in the used count if the old records were
    // kept.
    storedFile()[4] = 0xFF, storedFile()[5] = 0xFF;
    // Starts at 99 so that the 0 expected below must come from the service.
    uint16_t used = 99;
    run([&] {
        uint8_t type;
        uint32_t err;
        uint16_t id, total;
        CFW_MeGetStorageInfoV2(CFW_SIM_0, 0xFF, &type, &err, &id, &total, &used);
    });
    EXPECT_EQ(used, 0);
    memcpy(&version, storedFile().data(), 4);
    EXPECT_EQ(version, SMS_DM_VERSION);

    /* One byte too long is foreign too. */
    storedFile()[4] = 0xFF, storedFile()[5] = 0xFF;
    // The version word is right this time, so the size of 37205 bytes is the one thing that gives
    // the file away.
    storedFile().push_back(0);
    run([] {});
    EXPECT_EQ(storedFile().size(), kFileSize);
    EXPECT_EQ(recStateOf(0), 0);
}

TEST_F(SmsDm, EachSimFillsItsOwnHalf)
{
    Written sim1{}, last{}, full{}, overWrite{};
    std::vector<Written> firstOfSim0;
    run([&] {
        // SIM 1 writes first, into an empty store, and still gets record 101: the halves are fixed
        // and not handed out in order of arrival.
        sim1 = write(1, 0, SMS_DM_STATUS_UNREAD);
        for (int i = 0; i < 100; i++) {
            const Written w = write(0, 0, SMS_DM_STATUS_READ, uint8_t(i));
            if (i < 2) {
                // The vector outlives the firmware run, so its memory is taken under a host
                // allocation scope.
                sim::HostAllocScope host;
                firstOfSim0.push_back(w);
            }
            last = w;
        }
        // Write 101 for SIM 0 fails although 99 records of SIM 1's half are still free.
        full = write(0, 0, SMS_DM_STATUS_READ);
        // Naming a record needs no free one, so this works in a full half.
        overWrite = write(0, 2, SMS_DM_STATUS_SENT, 0x77);
    });
    EXPECT_EQ(sim1.type, 0);
    EXPECT_EQ(sim1.code, 101u) << "SIM 1's first record is the 101st";
    EXPECT_EQ(sim1.freeSlot, 0u);
    EXPECT_EQ(firstOfSim0[0].code, 1u);
    EXPECT_EQ(firstOfSim0[1].code, 2u);
    EXPECT_EQ(last.code, 100u);
    EXPECT_EQ(last.freeSlot, 1u) << "the 100th message fills SIM 0's half";
    EXPECT_EQ(full.type, SMS_DM_TYPE_FAIL);
    EXPECT_EQ(full.code, SMS_DM_ERR_NO_FREE);
    EXPECT_EQ(full.result, SMS_DM_ERR_NO_FREE);
    EXPECT_EQ(overWrite.type, 0);
    EXPECT_EQ(overWrite.code, 2u);
    // Record 2 starts at 4 + 186 = 190. Its state takes two bytes, so the status is at 192 and the
    // first data byte at 193.
    EXPECT_EQ(storedFile()[4 + 186 + 2], SMS_DM_STATUS_SENT) << "the overwrite reached the file";
    EXPECT_EQ(storedFile()[4 + 186 + 3], 0x77);
    uint32_t time;
    memcpy(&time, &storedFile()[4 + 186 + 2 + 176], 4);
    EXPECT_EQ(time, 0x1234u);
}

TEST_F(SmsDm, ASimNeverReachesTheOtherSimsRecords)
{
    std::vector<Written> refused;
    uint8_t delType = 0;
    uint32_t delSlot = 0, delErr = 0;
    run([&] {
        // The fill 0xAA differs from the default 0x11 of the refused writes, so a write that got
        // through would be seen in the file.
        write(0, 0, SMS_DM_STATUS_UNREAD, 0xAA);
        sim::HostAllocScope host;
        refused.push_back(write(1, 1, SMS_DM_STATUS_SENT));   /* SIM 0's record, through SIM 1 */
        refused.push_back(write(0, 101, SMS_DM_STATUS_SENT)); /* SIM 1's record, through SIM 0 */
        refused.push_back(write(7, 0, SMS_DM_STATUS_SENT));   /* no such SIM */
        refused.push_back(write(0, 201, SMS_DM_STATUS_SENT));
        // With an index given, the delete is by record; record 1 belongs to SIM 0. The refusal
        // code comes back in the last output.
        CFW_MeDeleteMessageV2(CFW_SIM_1, 1, 0, &delType, &delErr, &delSlot);
    });
    for (const Written &w : refused) {
        EXPECT_EQ(w.type, SMS_DM_TYPE_FAIL);
        EXPECT_EQ(w.code, SMS_DM_CODE_INVALID_INDEX);
    }
    EXPECT_EQ(delType, SMS_DM_TYPE_FAIL);
    EXPECT_EQ(delSlot, SMS_DM_CODE_INVALID_INDEX);
    EXPECT_EQ(recStateOf(0), SMS_DM_REC_USED);
    EXPECT_EQ(storedFile()[4 + 2], SMS_DM_STATUS_UNREAD) << "SIM 0's message is untouched";
    EXPECT_EQ(storedFile()[4 + 3], 0xAA);
}

TEST_F(SmsDm, ReadListAndDeleteByStatus)
{
    struct Read {
        uint8_t type;
        uint32_t code;
        uint8_t data[184];
    };
    Read reads[4];
    uint32_t listRc = 0, bigRc = 0, bigErr = 0, count1 = 0, count2 = 0, count3 = 0;
    uint8_t bigType = 0, listType = 1;
    uint8_t listed[184];
    uint16_t usedAfter = 0, unreadAfter = 0, sim1After = 0;
    run([&] {
        write(0, 0, SMS_DM_STATUS_UNREAD, 1); /* 1 */
        write(0, 0, SMS_DM_STATUS_READ, 2);   /* 2 */
        write(0, 0, SMS_DM_STATUS_UNREAD, 3); /* 3 */
        write(1, 0, SMS_DM_STATUS_UNREAD, 4); /* 101 */
        // One good record, then 0 (numbers start at 1), 201 (past the last) and 5 (still free).
        // These reads pass 0 as first argument and leave record 1 unread: the listing below still
        // finds it.
        const uint16_t indexes[] = {1, 0, 201, 5};
        for (int i = 0; i < 4; i++)
            CFW_MeReadMessageV2(0, indexes[i], reads[i].data, &reads[i].type, &reads[i].code);
        /* Five unread wanted, one fits the answer: the scan says where to go on. */
        listRc = CFW_MeListMessageV2(CFW_SIM_0, SMS_DM_STATUS_UNREAD, 5, 1, listed, &listType, &bigErr, &count1);
        uint8_t skip[184];
        uint8_t t;
        uint32_t e;
        // Each call starts where the previous one stopped. From 2 the scan passes record 2, which
        // is read, finds 3 and answers 4; from 4 it meets no more unread ones and sets the
        // passed-end flag.
        CFW_MeListMessageV2(CFW_SIM_0, SMS_DM_STATUS_UNREAD, 5, uint16_t(count1), skip, &t, &e, &count2);
        CFW_MeListMessageV2(CFW_SIM_0, SMS_DM_STATUS_UNREAD, 5, uint16_t(count2), skip, &t, &e, &count3);
        // 101 is more than the 100 records a SIM has. The refused call shares count3 with the scan
        // before it, and the flag is checked afterwards, so it must still stand.
        bigRc = CFW_MeListMessageV2(CFW_SIM_0, SMS_DM_STATUS_ALL, 101, 1, skip, &bigType, &bigErr, &count3);
        uint32_t slot;
        // Index 0 deletes by status: records 1 and 3 go, record 2 and SIM 1's record 101 stay.
        CFW_MeDeleteMessageV2(CFW_SIM_0, 0, SMS_DM_STATUS_UNREAD, &t, &e, &slot);
        uint16_t id, total;
        CFW_MeGetStorageInfoV2(CFW_SIM_0, SMS_DM_STATUS_ALL, &t, &e, &id, &total, &usedAfter);
        CFW_MeGetStorageInfoV2(CFW_SIM_0, SMS_DM_STATUS_UNREAD, &t, &e, &id, &total, &unreadAfter);
        CFW_MeGetStorageInfoV2(CFW_SIM_1, 128, &t, &e, &id, &total, &sim1After);
    });
    EXPECT_EQ(reads[0].type, 0);
    EXPECT_EQ(reads[0].data[0], 3) << "unread in the SIM's form";
    EXPECT_EQ(reads[0].data[1], 1);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(reads[i].type, SMS_DM_TYPE_FAIL) << i;
        EXPECT_EQ(reads[i].code, SMS_DM_CODE_INVALID_INDEX) << i;
    }
    EXPECT_EQ(listRc, 0u);
    EXPECT_EQ(listType, 0);
    EXPECT_EQ(listed[0], 3);
    EXPECT_EQ(listed[1], 1);
    EXPECT_EQ(count1, 2u) << "go on after the first record";
    EXPECT_EQ(count2, 4u) << "the second unread one was the third record";
    EXPECT_EQ(count3 & SMS_DM_LIST_PASSED_END, SMS_DM_LIST_PASSED_END);
    EXPECT_EQ(bigRc, 4u);
    EXPECT_EQ(bigType, SMS_DM_TYPE_FAIL);
    EXPECT_EQ(bigErr, SMS_DM_CODE_BAD_COUNT);
    EXPECT_EQ(usedAfter, 1) << "only the read message of SIM 0 is left";
    EXPECT_EQ(unreadAfter, 0);
    EXPECT_EQ(sim1After, 1) << "SIM 1's unread message stays; status 128 counts as all";
}

TEST_F(SmsDm, MessagesSurviveAPowerCycle)
{
    // Each run() is one power-up; the file is what carries the message from the first to the
    // second.
    run([] { write(0, 0, SMS_DM_STATUS_UNREAD, 0x42); });
    uint8_t type = 1, data[184] = {};
    uint32_t code = 0;
    run([&] { CFW_MeReadMessageV2(0, 1, data, &type, &code); });
    EXPECT_EQ(type, 0);
    EXPECT_EQ(data[1], 0x42);
}

/* ---- through the modem: an incoming SMS kept in the module ---- */

class SmsThroughModem : public cfwtest::WorldFixture {
protected:
    void SetUp() override
    {
        sim::memfiles::files().clear();
        cfwtest::WorldFixture::SetUp();
    }

    // Looks through the events from the oldest on and copies the first with this id. On a timeout
    // it returns false and leaves found as it was.
    bool waitEvent(uint32_t id, osiEvent_t *found)
    {
        return rpctest::waitFor(
            [&] {
                sim::HostAllocScope host;
                for (const osiEvent_t &e : mEvents) {
                    if (e.id == id) {
                        *found = e;
                        return true;
                    }
                }
                return false;
            },
            2000);
    }
};

TEST_F(SmsThroughModem, AnIncomingMessageIsStoredInTheModuleAndReadBack)
{
    osiEvent_t ind{}, read{};
    CFW_SMS_NODE node{};
    CFW_SMS_PDU_INFO_V2 info{};
    CFW_SMS_NODE_EX readNode{};
    bool accepted = false, badSender = true, badText = true, badPdu = true;
    auto r = run([&] {
        ASSERT_TRUE(sim::memfiles::mount("/nvm"));
        ASSERT_EQ(SMS_DM_Init(), 0);
        // Must come before the messages arrive: it directs new ones to the module's store, where
        // the checks below look for them.
        ASSERT_EQ(CFW_CfgSetNewSmsOption(1, world::kSmsStorageMe, CFW_SIM_0), 0u);
        // The three bad messages go first. Had one been stored, it would have taken record 1 and
        // the good message would not be found there.
        badSender = world::incomingSms(0, "+12a", "hi");
        badText = world::incomingSms(0, "+12", "price: 5\xe2\x82\xac");
        badPdu = world::incomingSms(0, "", "0G", true);
        accepted = world::incomingSms(0, "+4915123456789", "Hello");
        ASSERT_TRUE(waitEvent(EV_CFW_NEW_SMS_IND, &ind));
        // param1 is the address of a block with the node first and the PDU info right behind it.
        // Both are copied out for the checks that follow the run.
        memcpy(&node, reinterpret_cast<const void *>(uintptr_t(ind.param1)), sizeof node);
        memcpy(&info, reinterpret_cast<const uint8_t *>(uintptr_t(ind.param1)) + sizeof node, sizeof info);
        ASSERT_EQ(CFW_SmsReadMessage(world::kSmsStorageMe, 7, node.nConcatCurrentIndex, 9, CFW_SIM_0), 0u);
        ASSERT_TRUE(waitEvent(EV_CFW_SMS_READ_MESSAGE_RSP, &read));
        ASSERT_NE(read.param1, 0u);
        memcpy(&readNode, reinterpret_cast<const void *>(uintptr_t(read.param1)), sizeof readNode);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(badSender);
    EXPECT_FALSE(badText);
    EXPECT_FALSE(badPdu);
    EXPECT_TRUE(accepted);
    EXPECT_EQ(node.nStorage, world::kSmsStorageMe);
    EXPECT_EQ(node.nConcatCurrentIndex, 1) << "the store's first record of SIM 0";
    // Guards the fixed offsets read next.
    ASSERT_GT(info.nDataSize, 20);
    /* SMS-DELIVER from +4915123456789: 13 digits, international. */
    EXPECT_EQ(info.pData[8], 0x04);
    EXPECT_EQ(info.pData[9], 13);
    EXPECT_EQ(info.pData[10], 0x91);
    /* The store holds the same bytes, read since the read. */
    EXPECT_EQ(recStateOf(0), SMS_DM_REC_USED);
    // The message arrived unread and the read through the modem changed the stored status, while
    // the answer still carries the status from before the read.
    EXPECT_EQ(storedFile()[4 + 2], SMS_DM_STATUS_READ);
    EXPECT_EQ(memcmp(&storedFile()[4 + 3], info.pData, info.nDataSize), 0);
    EXPECT_EQ(CFW_EVENT_TYPE(read.param3), 0);
    EXPECT_EQ(readNode.node.nStatus, 1) << "unread when read, in the modem's status bits";
    EXPECT_EQ(memcmp(readNode.info.uPDUV2.pData, info.pData, info.nDataSize), 0);
}

} // namespace
