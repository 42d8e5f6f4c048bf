// +CGMI / +GMI and +CGMM / +GMM: the maker and the model, for the clients
// that ask who the module is before they use it.
#include "ats_id.h"

extern "C" {
const char mob_usb_manufacturer[] = "Zorvane";
const char mob_model_id[] = "KX310N";
}

namespace {

constexpr int kNotSupported = 49;

void answer(atCommand_t *cmd, const char *text)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return atCmdRespOK(cmd->engine);
    case AT_CMD_EXE:
        atCmdRespInfoText(cmd->engine, text);
        return atCmdRespOK(cmd->engine);
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

} // namespace

extern "C" {

void atCmdHandleCGMI(atCommand_t *cmd) { answer(cmd, mob_usb_manufacturer); }

void atCmdHandleCGMM(atCommand_t *cmd) { answer(cmd, mob_model_id); }

} // extern "C"
