/* The device database record in RAM, saved whole to NV item 402; the factory
 * item 401 and the controller parameters of item 442 are only read. */
#include <stdlib.h>
#include <string.h>

#include "ble_stack.h"
#include "bt_device_db.h"
#include "bt_osi.h"

static_assert(sizeof(bt_nv_param_t) == 40, "stored layout");
static_assert(sizeof(ble_smp_t) == 76, "stored layout");
static_assert(sizeof(ble_device_t) == 64, "stored layout");
static_assert(sizeof(bt_stack_device_info_t) == 192, "stored layout");
static_assert(offsetof(bt_stack_device_info_t, linkKey) == 128, "stored layout");
static_assert(offsetof(bt_stack_device_info_t, update_date) == 184, "stored layout");
static_assert(offsetof(bt_stack_storage_t, white_list) == 102, "stored layout");
static_assert(offsetof(bt_stack_storage_t, ble_smp) == 188, "stored layout");
static_assert(offsetof(bt_stack_storage_t, ble_dev) == 1712, "stored layout");
static_assert(offsetof(bt_stack_storage_t, bt_dev) == 2352, "stored layout");
static_assert(offsetof(bt_stack_storage_t, reserved) == 4272, "stored layout");
static_assert(sizeof(bt_stack_storage_t) == 4280, "stored layout");
static_assert(offsetof(bt_pskey_nv_info_t, host_reserved) == 220, "stored layout");
static_assert(sizeof(bt_pskey_nv_info_t) == 268, "stored layout");

namespace {

/* The record lives on the heap (4 KiB), taken at the first load. */
bt_stack_storage_t *gDb = nullptr;
bool gLoaded = false;
/* The local public address chosen at boot (zeros until chosen). */
UINT8 gDbBtAddr[6];
/* 02:5A:56 (locally administered) unless configured. */
UINT8 gOui[3] = {0x56, 0x5A, 0x02};
bt_pskey_nv_info_t gPskey;
/* The item is read once per boot, whatever the outcome. */
bool gPskeyTried = false;
bool gPskeyRead = false;
int (*gForgetBond)(const UINT8 *) = nullptr;
int (*gForgetAllBonds)() = nullptr;
int (*gForgetBleBond)(const UINT8 *) = nullptr;
int (*gForgetAllBleBonds)() = nullptr;

/* The name the record gets when the factory item cannot be read. */
const char kDefaultName[] = "LTE-BT";

bool allBytes(const UINT8 *p, unsigned n, UINT8 v)
{
    for (unsigned i = 0; i < n; i++) {
        if (p[i] != v)
            return false;
    }
    return true;
}

/* Link key types from a pairing with MITM protection (P-192 and P-256). */
bool authenticatedLinkKey(UINT8 type) { return type == 5 || type == 8; }

/* Whether storing `dev` over the stored bond would trade an authenticated
 * key for a weaker one (or none). A changed combination key comes from a
 * link already authenticated with the key it replaces, so it may. */
bool weakerThanStored(const bt_stack_device_info_t &stored, const bt_stack_device_info_t &dev)
{
    constexpr UINT8 kChangedCombinationKey = 6;
    return memcmp(stored.bdAddress, dev.bdAddress, 6) == 0 && stored.bonding != 0 &&
           authenticatedLinkKey(stored.linkKeyType) && !authenticatedLinkKey(dev.linkKeyType) &&
           dev.linkKeyType != kChangedCombinationKey;
}

bool saveRecord()
{
    if (gDb == nullptr)
        return false;
    BT_LOG("[_DB_SaveToNV] IN %d", gDb->status);
    return EFS_NvitemWrite(BT_NV_ITEM_STORAGE, sizeof(*gDb), reinterpret_cast<const UINT8 *>(gDb), 0) == 0;
}

/* A new bond's place: the stored one with the address, the first free one,
 * or (table full) the one saved longest ago, lower index on a tie. */
unsigned placeFor(const UINT8 *addr, bool *added)
{
    *added = false;
    UINT8 index = 0;
    if (DB_SearchBtPairInfo(addr, &index) == 0)
        return index;
    if (gDb->paired_count < BT_DB_MAX_BONDS) {
        for (unsigned i = 0; i < BT_DB_MAX_BONDS; i++) {
            if (allBytes(gDb->bt_dev[i].bdAddress, 6, 0)) {
                *added = true;
                return i;
            }
        }
    }
    BT_LOG("DB_SaveBtPairInfo -nv full !count - %d, replace device list 0", gDb->paired_count);
    unsigned oldest = 0;
    for (unsigned i = 1; i < BT_DB_MAX_BONDS; i++) {
        if (gDb->bt_dev[i].update_date < gDb->bt_dev[oldest].update_date)
            oldest = i;
    }
    return oldest;
}

/* The same rule over the LE bonds. */
unsigned lePlaceFor(const UINT8 *addr, bool *added)
{
    *added = false;
    UINT8 index = 0;
    if (DB_SearchBlePairInfo(addr, &index) == 0)
        return index;
    if (gDb->le_paired_count < BT_DB_MAX_LE_BONDS) {
        for (unsigned i = 0; i < BT_DB_MAX_LE_BONDS; i++) {
            if (allBytes(gDb->ble_dev[i].addr, 6, 0)) {
                *added = true;
                return i;
            }
        }
    }
    BT_LOG("ble pair count %d,replace", gDb->le_paired_count);
    unsigned oldest = 0;
    for (unsigned i = 1; i < BT_DB_MAX_LE_BONDS; i++) {
        if (gDb->ble_dev[i].update_date < gDb->ble_dev[oldest].update_date)
            oldest = i;
    }
    return oldest;
}

void clearLeEntry(unsigned i)
{
    memset(&gDb->ble_dev[i], 0, sizeof(gDb->ble_dev[i]));
    memset(&gDb->ble_smp[i], 0, sizeof(gDb->ble_smp[i]));
    memset(&gDb->ble_smp_remote[i], 0, sizeof(gDb->ble_smp_remote[i]));
}

} // namespace

extern "C" BOOL DB_Init(void)
{
    if (gLoaded)
        return 1;
    BT_LOG("[BT] enter DB_Init");
    if (gDb == nullptr)
        gDb = static_cast<bt_stack_storage_t *>(malloc(sizeof(*gDb)));
    if (gDb == nullptr) {
        BT_LOG("[BT] no memory for the device record");
        return 0;
    }
    memset(gDb, 0, sizeof(*gDb));
    gLoaded = true;
    /* A short item is as foreign as one with another magic: what was read
     * stays, the rest is zero. */
    if (EFS_NvitemRead(BT_NV_ITEM_STORAGE, sizeof(*gDb), reinterpret_cast<UINT8 *>(gDb)) == 0 &&
        gDb->magic == BT_DB_MAGIC) {
        BT_LOG("[_DB_LoadFromNV] g_db.status=%d  name=0x%x 0x%x", gDb->status, UINT8(gDb->local_name[0]),
               UINT8(gDb->local_name[1]));
        /* Counts are the stored tables' own: a damaged count cannot make a
         * search walk past them. */
        if (gDb->paired_count > BT_DB_MAX_BONDS)
            gDb->paired_count = BT_DB_MAX_BONDS;
        if (gDb->le_paired_count > BT_DB_MAX_LE_BONDS)
            gDb->le_paired_count = BT_DB_MAX_LE_BONDS;
        return 1;
    }
    gDb->magic = BT_DB_MAGIC;
    gDb->status = 0;
    gDb->visibility = 0;
    gDb->volume = 63;
    bt_nv_param_t param;
    if (EFS_NvitemRead(BT_NV_ITEM_PARAM, sizeof(param), reinterpret_cast<UINT8 *>(&param)) == 0) {
        memcpy(gDb->local_name, param.local_name, sizeof(gDb->local_name));
        gDb->local_name[sizeof(gDb->local_name) - 1] = 0;
        memcpy(gDb->le_name, param.local_name, sizeof(gDb->le_name));
        gDb->le_name[sizeof(gDb->le_name) - 1] = 0;
    } else {
        BT_LOG("[_DB_LoadFromNV] read bt_config nv is failed");
        memcpy(gDb->local_name, kDefaultName, sizeof(kDefaultName));
        memcpy(gDb->le_name, kDefaultName, sizeof(kDefaultName));
    }
    if (gDb->paired_count > BT_DB_MAX_BONDS)
        gDb->paired_count = BT_DB_MAX_BONDS;
    if (gDb->le_paired_count > BT_DB_MAX_LE_BONDS)
        gDb->le_paired_count = BT_DB_MAX_LE_BONDS;
    BT_LOG("[_DB_LoadFromNV] init db record by default value");
    saveRecord();
    return 0;
}

extern "C" bt_stack_storage_t *DB_GetStorage(void) { return gLoaded ? gDb : nullptr; }

extern "C" BOOL DB_SaveToNV(void) { return saveRecord() ? 1 : 0; }

extern "C" int BT_UpdateNV(void) { return saveRecord() ? 0 : 1; }

extern "C" void DB_SetRandomAddrOui(const UINT8 oui[3]) { memcpy(gOui, oui, 3); }

extern "C" void DB_GetLocalPublicAddr(UINT8 *bd_addr)
{
    if (!allBytes(gDbBtAddr, 6, 0)) {
        BT_LOG("MAC addr is already!");
        memcpy(bd_addr, gDbBtAddr, 6);
        return;
    }
    bt_nv_param_t param;
    memset(&param, 0, sizeof(param));
    if (EFS_NvitemRead(BT_NV_ITEM_PARAM, sizeof(param), reinterpret_cast<UINT8 *>(&param)) != 0)
        BT_LOG("[DB_GetLocalPublicAddr] read bt_config nv is failed");
    memcpy(gDbBtAddr, param.bd_addr, 6);
    if (allBytes(gDbBtAddr, 6, 0) || allBytes(gDbBtAddr, 6, 0xFF)) {
        BT_LOG("[DB_GetLocalPublicAddr]MAC addr of NV is invalid, set addr by random");
        UINT32 r = osi_rand();
        memcpy(gDbBtAddr, &r, 3);
        memcpy(gDbBtAddr + 3, gOui, 3);
    }
    BT_LOG("[bd_addr]%02X:%02X:%02X:%02X:%02X:%02X", gDbBtAddr[5], gDbBtAddr[4], gDbBtAddr[3], gDbBtAddr[2],
           gDbBtAddr[1], gDbBtAddr[0]);
    memcpy(bd_addr, gDbBtAddr, 6);
}

extern "C" const bt_pskey_nv_info_t *DB_GetPskey(void)
{
    if (!gPskeyTried) {
        gPskeyTried = true;
        gPskeyRead = EFS_NvitemRead(BT_NV_ITEM_PSKEY, sizeof(gPskey), reinterpret_cast<UINT8 *>(&gPskey)) == 0;
    }
    return gPskeyRead ? &gPskey : nullptr;
}

extern "C" UINT32 GetHostNvCtrl(void)
{
    const bool first = !gPskeyTried;
    const bt_pskey_nv_info_t *p = DB_GetPskey();
    if (p == nullptr && first)
        BT_LOG("[ddb] controller parameters unreadable"), bt_assert();
    return p != nullptr ? p->host_reserved[0] : 0;
}

extern "C" int DB_SearchBtPairInfo(const UINT8 *addr, UINT8 *index)
{
    if (addr == nullptr || gDb == nullptr || gDb->paired_count == 0)
        return 1;
    for (unsigned i = 0; i < BT_DB_MAX_BONDS; i++) {
        if (memcmp(gDb->bt_dev[i].bdAddress, addr, 6) == 0) {
            if (index != nullptr)
                *index = UINT8(i);
            return 0;
        }
    }
    return 1;
}

extern "C" int DB_SearchBlePairInfo(const UINT8 *addr, UINT8 *index)
{
    if (addr == nullptr || gDb == nullptr || gDb->le_paired_count == 0)
        return 1;
    for (unsigned i = 0; i < BT_DB_MAX_LE_BONDS; i++) {
        if (memcmp(gDb->ble_dev[i].addr, addr, 6) == 0) {
            if (index != nullptr)
                *index = UINT8(i);
            return 0;
        }
    }
    return 1;
}

extern "C" int DB_SaveBtDevInfo(const bt_stack_device_info_t *dev)
{
    if (dev == nullptr || !gLoaded)
        return 1;
    BT_LOG("DB_SaveBtPairInfo  g_db.paired_count - %d", gDb->paired_count);
    bool added = false;
    const unsigned i = placeFor(dev->bdAddress, &added);
    /* An authenticated bond is replaced only by an authenticated key; the
     * application removes it first (DB_RemovePairedInfo) to keep a weaker
     * one. The save is refused, the stored bond kept. */
    if (!added && weakerThanStored(gDb->bt_dev[i], *dev)) {
        BT_LOG("bt bond %d: authenticated, not replaced by key type %d", int(i), dev->linkKeyType);
        return 1;
    }
    /* A failed write leaves the RAM record as it was. */
    const bt_stack_device_info_t before = gDb->bt_dev[i];
    const UINT8 countBefore = gDb->paired_count;
    gDb->bt_dev[i] = *dev;
    gDb->bt_dev[i].update_date = bt_port_epoch_ms();
    if (added)
        gDb->paired_count++;
    if (BT_UpdateNV() != 0) {
        gDb->bt_dev[i] = before;
        gDb->paired_count = countBefore;
        return 1;
    }
    return 0;
}

extern "C" BOOL DB_BtBondIsAuthenticated(const UINT8 *addr)
{
    UINT8 i = 0;
    if (DB_SearchBtPairInfo(addr, &i) != 0 || i >= BT_DB_MAX_BONDS)
        return 0;
    const bt_stack_device_info_t &d = gDb->bt_dev[i];
    return d.bonding != 0 && authenticatedLinkKey(d.linkKeyType) ? 1 : 0;
}

extern "C" void DB_SetForgetBondHook(int (*forget)(const UINT8 *addr)) { gForgetBond = forget; }

extern "C" int DB_RemovePairedInfo(const UINT8 *addr)
{
    int ret = 1;
    if (addr != nullptr) {
        if (gForgetBond != nullptr)
            gForgetBond(addr);
        UINT8 index = 0;
        if (DB_SearchBtPairInfo(addr, &index) == 0) {
            memset(&gDb->bt_dev[index], 0, sizeof(gDb->bt_dev[index]));
            if (gDb->paired_count > 0)
                gDb->paired_count--;
            BT_UpdateNV();
            ret = 0;
        }
    }
    BT_LOG("DB_RemovePairedInfo exit RetVal=%d", ret);
    return ret;
}

extern "C" void DB_SetForgetAllBondsHook(int (*forget_all)(void)) { gForgetAllBonds = forget_all; }

extern "C" int DB_ClearBtPairedInfo(void)
{
    if (!gLoaded)
        return 1;
    /* The stored record changes first; a failed write puts it back, so
     * that neither the store nor the stack loses a bond. */
    auto *before = static_cast<bt_stack_device_info_t *>(malloc(sizeof(gDb->bt_dev)));
    if (before == nullptr)
        return 1;
    memcpy(before, gDb->bt_dev, sizeof(gDb->bt_dev));
    const UINT8 countBefore = gDb->paired_count;
    memset(gDb->bt_dev, 0, sizeof(gDb->bt_dev));
    gDb->paired_count = 0;
    const int saved = BT_UpdateNV();
    if (saved != 0) {
        memcpy(gDb->bt_dev, before, sizeof(gDb->bt_dev));
        gDb->paired_count = countBefore;
    } else if (gForgetAllBonds != nullptr) {
        gForgetAllBonds();
    }
    free(before);
    BT_LOG("DB_ClearBtPairedInfo exit RetVal=%d", saved);
    return saved;
}

extern "C" void DB_SetBleForgetHooks(int (*forget)(const UINT8 *addr), int (*clear_all)(void))
{
    gForgetBleBond = forget;
    gForgetAllBleBonds = clear_all;
}

extern "C" int DB_SaveBleSmpPairedInfo(const struct ble_conn *p_conn)
{
    if (p_conn == nullptr || !gLoaded)
        return 1;
    /* A record without an address is no bond: it would read as a free
     * entry. */
    if (allBytes(p_conn->dev.addr, 6, 0))
        return 1;
    BT_LOG("ble pair count - %d", gDb->le_paired_count);
    bool added = false;
    const unsigned i = lePlaceFor(p_conn->dev.addr, &added);
    /* A key from an authenticated pairing is not replaced by a weaker one
     * of the same address unless the application confirmed the re-pairing
     * on that link: the save is refused, the stored bond kept. */
    if (!added && p_conn->acl.repairing_confirmed == 0 && memcmp(gDb->ble_dev[i].addr, p_conn->dev.addr, 6) == 0 &&
        gDb->ble_smp[i].key_type == 2 && p_conn->smp.key_type != 2) {
        BT_LOG("ble bond %d: authenticated, not replaced by an unauthenticated key", int(i));
        return 1;
    }
    /* A failed write leaves the RAM record as it was. */
    const ble_device_t devBefore = gDb->ble_dev[i];
    const ble_smp_t smpBefore = gDb->ble_smp[i], remoteBefore = gDb->ble_smp_remote[i];
    const UINT8 countBefore = gDb->le_paired_count;
    gDb->ble_dev[i] = p_conn->dev;
    gDb->ble_dev[i].update_date = bt_port_epoch_ms();
    gDb->ble_smp[i] = p_conn->smp;
    gDb->ble_smp_remote[i] = p_conn->smp_remote;
    if (added)
        gDb->le_paired_count++;
    if (BT_UpdateNV() != 0) {
        gDb->ble_dev[i] = devBefore;
        gDb->ble_smp[i] = smpBefore;
        gDb->ble_smp_remote[i] = remoteBefore;
        gDb->le_paired_count = countBefore;
        return 1;
    }
    return 0;
}

extern "C" int DB_RemoveBlePairedInfo(const UINT8 *addr)
{
    if (addr == nullptr)
        return 1;
    if (gForgetBleBond != nullptr)
        gForgetBleBond(addr);
    UINT8 index = 0;
    if (DB_SearchBlePairInfo(addr, &index) != 0)
        return 1;
    clearLeEntry(index);
    if (gDb->le_paired_count > 0)
        gDb->le_paired_count--;
    BT_UpdateNV();
    return 0;
}

extern "C" int DB_ClearBleSmpPairedInfo(void)
{
    BT_LOG("[ddb]-%s", __func__);
    if (gForgetAllBleBonds != nullptr)
        gForgetAllBleBonds();
    if (!gLoaded)
        return 1;
    gDb->le_paired_count = 0;
    for (unsigned i = 0; i < BT_DB_MAX_LE_BONDS; i++)
        clearLeEntry(i);
    return BT_UpdateNV();
}

extern "C" int zorv_DB_GetBlePairedDevInfo(UINT8 index, UINT8 *addr, UINT8 *addr_type, UINT8 *irk)
{
    if (!gLoaded || index >= BT_DB_MAX_LE_BONDS || allBytes(gDb->ble_dev[index].addr, 6, 0))
        return 1;
    if (addr != nullptr)
        memcpy(addr, gDb->ble_dev[index].addr, 6);
    if (addr_type != nullptr)
        *addr_type = gDb->ble_dev[index].addr_type;
    if (irk != nullptr)
        memcpy(irk, gDb->ble_smp_remote[index].irk, 16);
    return 0;
}

extern "C" void DB_Reset(void)
{
    gLoaded = false;
    gPskeyRead = false;
    gPskeyTried = false;
    memset(gDbBtAddr, 0, sizeof(gDbBtAddr));
}
