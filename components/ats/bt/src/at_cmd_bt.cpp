// +VTBTCTRL: present in the command table, refused in every form.
#include "ats_bt.h"

namespace {
constexpr int kNotAllowed = 3;
}

extern "C" void atCmdHandleVTBTCTRL(atCommand_t *cmd) { atCmdRespCmeError(cmd->engine, kNotAllowed); }
