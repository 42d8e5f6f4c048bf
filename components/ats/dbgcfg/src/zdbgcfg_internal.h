// Between the parts of +ZDBGCFG: the answers and checks its rows share, and
// the rows kept in the files and flash parts.
#ifndef ZDBGCFG_INTERNAL_H
#define ZDBGCFG_INTERNAL_H

#include <stdint.h>

#include "osi_api.h"
#include "zorv_at.h"

#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace dbgcfg {

constexpr int kNotAllowed = 3;
constexpr int kNotSupported = 4;
constexpr int kExecFailed = 50;
constexpr int kUnsupportedForm = 52;
constexpr int kBadParam = 53;
constexpr int kNotFound = 62;

inline void ok(atCommand_t *cmd) { atCmdRespOK(cmd->engine); }
inline void error(atCommand_t *cmd) { atCmdRespError(cmd->engine); }
inline void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
inline void info(atCommand_t *cmd, const char *text) { atCmdRespInfoText(cmd->engine, text); }
inline void infoOk(atCommand_t *cmd, const char *text)
{
    info(cmd, text);
    ok(cmd);
}

// The name alone.
inline bool isQuery(atCommand_t *cmd) { return cmd->param_count == 1; }

// Changes of debug behaviour and destructive operations: only where the
// debug tools may change the module; answers +CME ERROR: 3 otherwise.
bool changeAllowed(atCommand_t *cmd);
// Parameter `index` as lo..hi; its text (quoted); false / NULL otherwise.
bool uintAt(atCommand_t *cmd, unsigned index, uint32_t lo, uint32_t hi, uint32_t *value);
const char *textAt(atCommand_t *cmd, unsigned index);

// zdbgcfg_files.cpp
void fssize(atCommand_t *cmd);
void flst(atCommand_t *cmd);
void fdel(atCommand_t *cmd);
void fmt(atCommand_t *cmd);
// zdbgcfg_flash.cpp
void flash(atCommand_t *cmd);
void flashblkinfo(atCommand_t *cmd);
void flashpartition(atCommand_t *cmd);
void partitionCtlEC(atCommand_t *cmd);

} // namespace dbgcfg

#endif
