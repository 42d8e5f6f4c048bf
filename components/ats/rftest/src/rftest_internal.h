// What the RF test and transmit-power commands share.
#ifndef RFTEST_INTERNAL_H
#define RFTEST_INTERNAL_H

#include <stdint.h>

#include "drv_debug_access.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace rftest {

constexpr int kNotAllowed = 3;
constexpr int kNotSupported = 4;
constexpr int kExecFailed = 50;
constexpr int kUnsupportedForm = 52;
constexpr int kBadParam = 53;

inline void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
inline void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

// The radio's test modes and its transmit power are the factory's and the
// certification lab's: like the NV and calibration writes, they change only
// in a production or debug boot or with the debug ports' unlock, never from a
// channel any host reaches in the field (+CME ERROR: 3). Queries stay open.
inline bool factoryChangeAllowed(atCommand_t *cmd)
{
    if (drvDebugWriteAllowed())
        return true;
    ZV_LOG("RF test or transmit-power change refused outside production and debug boots");
    cme(cmd, kNotAllowed);
    return false;
}

// Makes +ZRXFTM's settle timer: osiTimerCreate (tests make it fail).
extern osiTimer_t *(*gSettleTimerCreate)(osiThread_t *thread, osiCallback_t cb, void *ctx);

// The channel's SIM.
inline uint8_t simOf(atCommand_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return uint8_t(sim < 0 || sim > 1 ? 0 : sim);
}

} // namespace rftest

#endif
