/* The device database record in RAM. */
#include <string.h>

#include "bt_device_db.h"
#include "bt_osi.h"

namespace {
bt_stack_storage_t gDb;
bool gLoaded = false;
const char kDefaultName[] = "LTE-BT";
} // namespace

extern "C" BOOL DB_Init(void)
{
    if (gLoaded)
        return 1;
    memset(&gDb, 0, sizeof(gDb));
    memcpy(gDb.local_name, kDefaultName, sizeof(kDefaultName));
    /* A new record gets its addresses from the random source: the public
     * one with the locally administered bit, the LE one as a static random
     * address (top two bits set). */
    for (unsigned i = 0; i < 6; i += 3) {
        UINT32 r = osi_rand(), s = osi_rand();
        memcpy(gDb.local_br_addr + i, &r, 3);
        memcpy(gDb.le_random_addr + i, &s, 3);
    }
    gDb.local_br_addr[5] = UINT8((gDb.local_br_addr[5] & 0xFC) | 0x02);
    gDb.le_random_addr[5] |= 0xC0;
    gLoaded = true;
    return 0;
}

extern "C" bt_stack_storage_t *DB_GetStorage(void) { return gLoaded ? &gDb : nullptr; }

extern "C" void DB_GetLocalPublicAddr(UINT8 *bd_addr) { memcpy(bd_addr, gDb.local_br_addr, 6); }

extern "C" void DB_Reset(void) { gLoaded = false; }
