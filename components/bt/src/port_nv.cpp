/* The device database's way to the platform: the modem NV store and the
 * wall clock. */
#include "bt_device_db.h"
#include "nvm.h"
#include "osi_time.h"

extern "C" int EFS_NvitemRead(UINT32 identifier, UINT32 count, UINT8 *buf_ptr)
{
    return nvmReadItem(identifier, buf_ptr, count) < 0 ? 1 : 0;
}

extern "C" int EFS_NvitemWrite(UINT32 identifier, UINT32 count, const UINT8 *buf_ptr, BOOL)
{
    return nvmWriteItem(identifier, buf_ptr, count) < 0 ? 1 : 0;
}

extern "C" int64_t bt_port_epoch_ms(void) { return osiEpochTime(); }
