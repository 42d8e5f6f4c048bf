/* The fuzz drivers' platform: no NV store (every read and write fails, as
 * on a module whose store is unreadable), a wall clock at 0, and an audio
 * side with its SBC decoder. */
#include "bt_device_db.h"

extern "C" int EFS_NvitemRead(UINT32, UINT32, UINT8 *) { return 1; }
extern "C" int EFS_NvitemWrite(UINT32, UINT32, const UINT8 *, BOOL) { return 1; }
extern "C" int64_t bt_port_epoch_ms(void) { return 0; }

/* The audio side as a build with the SBC decoder has it: the A2DP sink is
 * offered, so a peer's streams reach the sink's decoders. */
extern "C" bool auSbcDecoderAvailable(void) { return true; }
