// The SD card commands (see ats_sd.h): thin front ends of the open API's SD
// family.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'D')

#include <stdio.h>
#include <strings.h>

#include "ats_sd.h"
#include "osi_api.h"
#include "zv_sdmmc.h"

// Three AT command handlers turn the SD card API's results into replies. Each switches on the
// command's form, does its work within the call and finishes with a single OK, ERROR or +CME code
// on the command's engine. Arguments are checked before the card is touched. No mount state is
// kept here: it is asked of the API whenever it is needed.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

namespace {

// +CME numbers: 4 for a wrong count, type or range of parameters, 53 for a readable string that is
// not the expected name.
constexpr int kBadParam = 4;
constexpr int kUnknownName = 53;

void infoOk(atCommand_t *cmd, const char *text)
{
    // The text must go first, because OK is the final result that ends the command.
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

void mountState(atCommand_t *cmd)
{
    char text[24];
    snprintf(text, sizeof text, "+ZSDMOUNT: %d", zv_sdmmc_is_mount() ? 1 : 0);
    infoOk(cmd, text);
}

/* One string parameter naming `expected` (any case): 0 when it does,
 * otherwise the +CME code to answer. */
int oneName(atCommand_t *cmd, const char *expected)
{
    // The count is checked before params[0] is read.
    if (cmd->param_count != 1)
        return kBadParam;
    bool ok = true;
    const char *name = zorv_atParamStr(cmd->params[0], &ok);
    if (!ok || name == nullptr)
        return kBadParam;
    // For an expected "FAT32", "fat32" gives 0 and "FAT16" gives 53.
    return strcasecmp(name, expected) == 0 ? 0 : kUnknownName;
}

} // namespace

extern "C" {

void atCmdHandleZSDMOUNT(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZSDMOUNT: (0,1)");
    case AT_CMD_READ:
        return mountState(cmd);
    case AT_CMD_SET: {
        bool ok = cmd->param_count == 1;
        // params[0] is read only when exactly one parameter came; a value such as 2 clears ok and
        // is answered with +CME 4.
        uint32_t mount = ok ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &ok) : 0;
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        if (mount == 1)
            return zv_sdmmc_mount() == ZV_SDMMC_SUCCESS ? atCmdRespOK(cmd->engine) : atCmdRespError(cmd->engine);
        // Unmounting when nothing is mounted is an ERROR, not a silent success.
        if (!zv_sdmmc_is_mount())
            return atCmdRespError(cmd->engine);
        if (zv_sdmmc_umount() == ZV_SDMMC_SUCCESS)
            return atCmdRespOK(cmd->engine);
        // A failed unmount reports the current state followed by OK, so the host has to read the
        // number to learn the outcome.
        return mountState(cmd);
    }
    default:
        return atCmdRespError(cmd->engine);
    }
}

void atCmdHandleZMKFS(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZMKFS: <FMT>");
    case AT_CMD_READ:
        // The file system type is asked only of a mounted card; any type but FAT32 is answered
        // with ERROR too.
        if (!zv_sdmmc_is_mount() || zv_sdmmc_fs_type() != ZV_SDMMC_MKFS_FAT32)
            return atCmdRespError(cmd->engine);
        return infoOk(cmd, "+ZMKFS: \"FAT32\"");
    case AT_CMD_SET: {
        int code = oneName(cmd, "FAT32");
        if (code != 0)
            return atCmdRespCmeError(cmd->engine, code);
        return zv_sdmmc_mkfs(ZV_SDMMC_MKFS_FAT32) == ZV_SDMMC_SUCCESS ? atCmdRespOK(cmd->engine)
                                                                      : atCmdRespError(cmd->engine);
    }
    default:
        return atCmdRespError(cmd->engine);
    }
}

void atCmdHandleZFTCMD(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZFTCMD: \"SDTest\"");
    case AT_CMD_SET: {
        int code = oneName(cmd, "SDTest");
        if (code != 0)
            return atCmdRespCmeError(cmd->engine, code);
        // Read once, so that the log and the answer agree.
        bool mounted = zv_sdmmc_is_mount();
        if (mounted)
            ZV_LOG("Find SD Card");
        else
            ZV_LOG("No SD Card");
        // Both outcomes end in OK; only the text tells success from fail.
        return infoOk(cmd, mounted ? "+ZFTCMD:SDTest success" : "+ZFTCMD:SDTest fail");
    }
    // The read form has no case of its own and ends here in ERROR.
    default:
        return atCmdRespError(cmd->engine);
    }
}

} // extern "C"
