// The Bluetooth test commands: +VTBTCTRL (present in the command table,
// refused in every form) and the RF-test commands +VTBTTEST (BR/EDR) and
// +VTBLETEST (LE), which hand their sub-command to the Bluetooth stack's
// RF-test tables and print what it answers.
#include <string.h>

#include "ats_bt.h"
#include "bt_npi_test.h"

namespace {

constexpr int kNotAllowed = 3;

// Splits the parameters into the sub-command's argument list, runs it and
// answers its reply text with OK or ERROR.
void runSubCommand(atCommand_t *cmd, const bt_eut_cmd_t *table, const char *prefix)
{
    char *argv[BT_NPI_MAX_ARGS] = {};
    int argc = cmd->param_count < BT_NPI_MAX_ARGS ? cmd->param_count : BT_NPI_MAX_ARGS;
    for (int i = 0; i < argc; i++)
        argv[i] = cmd->params[i]->value;
    // "TXCH?" queries TXCH: the name, then "?" (the handlers only read
    // their arguments).
    if (argc >= 1 && strchr(argv[0], '?') != nullptr) {
        *strchr(argv[0], '?') = 0;
        argv[1] = const_cast<char *>("?");
        argc = 2;
    }
    const bt_eut_cmd_t *row = argc >= 1 ? bt_npi_find_cmd(table, argv[0]) : nullptr;
    char rsp[BT_NPI_RSP_SIZE + 1] = {};
    if (row == nullptr) {
        strcpy(rsp, prefix);
        strcat(rsp, ":ERR=command is invalide");
        atCmdRespInfoText(cmd->engine, rsp);
        atCmdRespError(cmd->engine);
        return;
    }
    int rspLen = 0;
    const int r = row->handler(argv, argc, rsp, &rspLen);
    rsp[BT_NPI_RSP_SIZE] = 0;
    if (rsp[0] != 0)
        atCmdRespInfoText(cmd->engine, rsp);
    if (r == 0)
        atCmdRespOK(cmd->engine);
    else
        atCmdRespError(cmd->engine);
}

} // namespace

extern "C" void atCmdHandleVTBTCTRL(atCommand_t *cmd) { atCmdRespCmeError(cmd->engine, kNotAllowed); }

extern "C" void atCmdHandle_VTBTTEST(atCommand_t *cmd) { runSubCommand(cmd, bt_npi_cmds, "+VTBTTEST"); }

extern "C" void atCmdHandle_VTBLETEST(atCommand_t *cmd) { runSubCommand(cmd, ble_npi_cmds, "+VTBLETEST"); }
