/* The fuzz drivers' NV store: none (every read and write fails, as on a
 * module whose store is unreadable), and a wall clock at 0. */
#include "bt_device_db.h"

extern "C" int EFS_NvitemRead(UINT32, UINT32, UINT8 *) { return 1; }
extern "C" int EFS_NvitemWrite(UINT32, UINT32, const UINT8 *, BOOL) { return 1; }
extern "C" int64_t bt_port_epoch_ms(void) { return 0; }
