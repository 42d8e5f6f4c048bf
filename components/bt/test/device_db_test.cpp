/* The device database on the modem NV store: a new record made from the
 * factory item, bonds that survive a restart, the oldest bond giving way in a
 * full table, a foreign record re-initialised, and the random public address
 * under the configured organisation identifier. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "bt_device_db.h"
#include "bt_main.h"
#include "bt_mgr.h"
#include "bt_osi.h"
#include "bt_store.h"
#include "fs_mount.h"
#include "nvm.h"
#include "osi_api.h"
#include "osi_time.h"
#include "sim_factory.h"
#include "sim_harness.h"
#include "sim_modem.h"
#include "vfs.h"

namespace {

class DeviceDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::modem::clearProgram();
        ASSERT_TRUE(sim::factory::programFreshInternalFlash(sim::factory::Identity{}));
    }
};

void boot()
{
    bttest::mountStore();
    bt_stack_osi_interface_init(bt_port_osi_interface());
    bt_stack_log_init(bt_port_log_interface());
}

void run(const std::function<void()> &body)
{
    sim::RunResult r = sim::runFirmware([&] {
        boot();
        body();
    });
    ASSERT_TRUE(r.finished);
    ASSERT_FALSE(r.panicked);
}

bt_stack_device_info_t bond(UINT8 last, UINT8 keyByte)
{
    bt_stack_device_info_t d;
    memset(&d, 0, sizeof(d));
    const UINT8 addr[6] = {last, 0x22, 0x33, 0x44, 0x55, 0x66};
    memcpy(d.bdAddress, addr, 6);
    memset(d.linkKey, keyByte, 16);
    d.linkKeyType = 5;
    d.bonding = 1;
    d.deviceState = MGR_DEVICE_FLAG_LINKKEY_VALID;
    return d;
}

void writeFactoryItem(const UINT8 addr[6], const char *name)
{
    bt_nv_param_t p;
    memset(&p, 0, sizeof(p));
    memcpy(p.bd_addr, addr, 6);
    strncpy(p.local_name, name, sizeof(p.local_name) - 1);
    ASSERT_EQ(nvmWriteFixedItem(BT_NV_ITEM_PARAM, &p, sizeof(p)), int(sizeof(p)));
}

TEST_F(DeviceDb, NewRecordFromTheFactoryItemAndBondsSurviveARestart)
{
    static BOOL loaded[2];
    static char name[32];
    static UINT32 magic, volume;
    static int saved, found[2], removed[2];
    static UINT8 count[2], keyByte, keyType;
    static BOOL authenticated[2];
    run([] {
        const UINT8 addr[6] = {1, 2, 3, 4, 5, 6};
        writeFactoryItem(addr, "Module One");
        loaded[0] = DB_Init();
        bt_stack_storage_t *db = DB_GetStorage();
        memcpy(name, db->local_name, sizeof(name));
        magic = db->magic;
        volume = db->volume;
        auto d = bond(0x11, 0xA5);
        saved = DB_SaveBtDevInfo(&d);
    });
    run([] {
        loaded[1] = DB_Init();
        bt_stack_storage_t *db = DB_GetStorage();
        count[0] = db->paired_count;
        UINT8 index = 0xFF;
        auto d = bond(0x11, 0);
        found[0] = DB_SearchBtPairInfo(d.bdAddress, &index);
        keyByte = index < 10 ? db->bt_dev[index].linkKey[15] : 0;
        keyType = index < 10 ? db->bt_dev[index].linkKeyType : 0;
        authenticated[0] = DB_BtBondIsAuthenticated(d.bdAddress);
        removed[0] = DB_RemovePairedInfo(d.bdAddress);
        removed[1] = DB_RemovePairedInfo(d.bdAddress);
        found[1] = DB_SearchBtPairInfo(d.bdAddress, &index);
        authenticated[1] = DB_BtBondIsAuthenticated(d.bdAddress);
        count[1] = db->paired_count;
    });
    EXPECT_FALSE(loaded[0]);
    EXPECT_TRUE(loaded[1]);
    EXPECT_EQ(std::string(name), "Module One");
    EXPECT_EQ(magic, BT_DB_MAGIC);
    EXPECT_EQ(volume, 63u);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(count[0], 1);
    EXPECT_EQ(found[0], 0);
    EXPECT_EQ(keyByte, 0xA5);
    EXPECT_EQ(keyType, 5);
    EXPECT_TRUE(authenticated[0]);
    EXPECT_FALSE(authenticated[1]);
    EXPECT_EQ(removed[0], 0);
    EXPECT_EQ(removed[1], 1); /* not stored any more */
    EXPECT_EQ(found[1], 1);
    EXPECT_EQ(count[1], 0);
}

/* Removing every classic bond empties the store and the stack's records:
 * after a restart no bond comes back; the LE bonds stay. */
TEST_F(DeviceDb, RemovingAllBondsEmptiesTheStoreAndTheStacksRecords)
{
    static int saved[3], cleared, clearedUnloaded;
    static UINT8 keysInStackBefore, keysInStackAfter, countAfter, reloadedCount, reloadedLeCount;
    static bool anyStoredAfterRestart;
    run([] {
        clearedUnloaded = DB_ClearBtPairedInfo(); /* nothing loaded yet */
        DB_Init();
        for (UINT8 i = 0; i < 3; i++) {
            auto d = bond(UINT8(0x30 + i), UINT8(0xC0 + i));
            saved[i] = DB_SaveBtDevInfo(&d);
        }
        DB_GetStorage()->le_paired_count = 1; /* an LE bond, not touched */
        DB_SaveToNV();
    });
    run([] {
        DB_Init();
        /* The stack's records of the stored bonds, as its enable makes them. */
        bt_main_init_stack_config(bt_stack_default_config());
        bt_mgr_init();
        bt_stack_load_storage();
        DB_SetForgetAllBondsHook(bt_stack_delete_all_bondings);
        auto keyed = [] {
            UINT8 n = 0;
            for (UINT8 i = 0; i < 3; i++) {
                auto d = bond(UINT8(0x30 + i), 0);
                bt_conn_t *c = bt_stack_find_conn_by_addr(d.bdAddress);
                n += c != nullptr && c->dev.bonding != 0 && c->dev.linkKey[0] != 0 &&
                     (c->dev.deviceState & MGR_DEVICE_FLAG_LINKKEY_VALID) != 0;
            }
            return n;
        };
        keysInStackBefore = keyed();
        cleared = DB_ClearBtPairedInfo();
        keysInStackAfter = keyed();
        countAfter = DB_GetStorage()->paired_count;
    });
    run([] {
        DB_Init();
        bt_stack_storage_t *db = DB_GetStorage();
        reloadedCount = db->paired_count;
        reloadedLeCount = db->le_paired_count;
        anyStoredAfterRestart = false;
        for (UINT8 i = 0; i < 3; i++) {
            auto d = bond(UINT8(0x30 + i), 0);
            UINT8 index = 0;
            anyStoredAfterRestart |= DB_SearchBtPairInfo(d.bdAddress, &index) == 0;
        }
    });
    EXPECT_EQ(clearedUnloaded, 1);
    EXPECT_EQ(saved[0] | saved[1] | saved[2], 0);
    EXPECT_EQ(keysInStackBefore, 3);
    EXPECT_EQ(cleared, 0);
    EXPECT_EQ(keysInStackAfter, 0);
    EXPECT_EQ(countAfter, 0);
    EXPECT_EQ(reloadedCount, 0);
    EXPECT_FALSE(anyStoredAfterRestart);
    EXPECT_EQ(reloadedLeCount, 1);
}

/* An eleventh bond replaces the one saved longest ago, wherever it sits. */
TEST_F(DeviceDb, FullTableReplacesTheLeastRecentlySavedBond)
{
    static UINT8 count, replacedSlot = 0xFF;
    static int oldFound, newFound;
    run([] {
        DB_Init();
        for (UINT8 i = 0; i < 10; i++) {
            auto d = bond(UINT8(0x40 + i), i);
            DB_SaveBtDevInfo(&d);
            osiThreadSleep(10);
        }
        /* Refreshing the first bond makes the second the oldest. */
        auto first = bond(0x40, 0x77);
        DB_SaveBtDevInfo(&first);
        osiThreadSleep(10);
        auto eleventh = bond(0x60, 0x99);
        DB_SaveBtDevInfo(&eleventh);
        bt_stack_storage_t *db = DB_GetStorage();
        count = db->paired_count;
        auto second = bond(0x41, 0);
        oldFound = DB_SearchBtPairInfo(second.bdAddress, nullptr);
        newFound = DB_SearchBtPairInfo(eleventh.bdAddress, &replacedSlot);
    });
    EXPECT_EQ(count, 10);
    EXPECT_EQ(oldFound, 1);
    EXPECT_EQ(newFound, 0);
    EXPECT_EQ(replacedSlot, 1);
}

/* A stored record with another magic is made afresh; the bytes it held past
 * the header stay as read. */
TEST_F(DeviceDb, ForeignRecordIsReinitialisedKeepingWhatWasRead)
{
    static BOOL loaded;
    static UINT32 magic;
    static UINT8 kept;
    run([] {
        std::vector<UINT8> foreign(sizeof(bt_stack_storage_t), 0);
        foreign[0] = 0x12; /* another magic */
        foreign[offsetof(bt_stack_storage_t, bt_dev)] = 0x5A;
        ASSERT_EQ(nvmWriteItem(BT_NV_ITEM_STORAGE, foreign.data(), UINT32(foreign.size())), int(foreign.size()));
        loaded = DB_Init();
        magic = DB_GetStorage()->magic;
        kept = DB_GetStorage()->bt_dev[0].bdAddress[0];
    });
    EXPECT_FALSE(loaded);
    EXPECT_EQ(magic, BT_DB_MAGIC);
    EXPECT_EQ(kept, 0x5A);
}

/* A blank factory address (all 0xFF or all zero) gives a random one for this
 * boot under the organisation identifier; a real one is taken as it is. */
TEST_F(DeviceDb, PublicAddressFromTheFactoryItemOrRandomUnderTheIdentifier)
{
    struct Case {
        UINT8 factory[6];
        bool random;
    };
    static const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {{0, 0, 0, 0, 0, 0}, true},
        {{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, false},
    };
    for (const Case &c : cases) {
        static UINT8 got[6], again[6];
        static const Case *cur;
        cur = &c;
        run([] {
            writeFactoryItem(cur->factory, "x");
            const UINT8 oui[3] = {0xAA, 0xBB, 0xCC};
            DB_SetRandomAddrOui(oui);
            DB_GetLocalPublicAddr(got);
            DB_GetLocalPublicAddr(again);
        });
        if (c.random) {
            EXPECT_EQ(std::vector<UINT8>(got + 3, got + 6), (std::vector<UINT8>{0xAA, 0xBB, 0xCC}));
        } else {
            EXPECT_EQ(std::vector<UINT8>(got, got + 6), std::vector<UINT8>(c.factory, c.factory + 6));
        }
        EXPECT_EQ(std::vector<UINT8>(got, got + 6), std::vector<UINT8>(again, again + 6)); /* chosen once */
    }
}

} // namespace
