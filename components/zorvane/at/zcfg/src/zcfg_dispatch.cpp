// The +ZCFG dispatcher and its table of sub-settings.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'C', 'F', 'G')

#include <strings.h>

#include "vfs.h"
#include "zcfg_internal.h"
#include "zorv_zcfg.h"

namespace {

// Answers +ZCFG by looking up its first parameter in a table of names and passing the whole
// command to the matching row's handler. zorv_exec_zcfg_cmd gives this table to
// zorv_cfg_common_handler, which also builds the test listing from the rows' texts: an empty text
// has the handler print its own, nullptr keeps the row out of the listing. The null name in the
// last row ends both walks, so new rows go above it. byteRow, readByte and writeByte serve the
// handlers whose setting is one byte held in memory and in a file.
const ZCFG_SCmdListStruct zorvane_cfg_cmd_tbl[] = {
    {"nwscanmode", zorvane_exec_zcfg_nwscanmode_cmd, "+ZCFG: \"nwscanmode\",(0,1,3),(0,1)"},
    {"nwscanseq", zorvane_exec_zcfg_nwscanmode_cmd, "+ZCFG: \"nwscanseq\",(0,1,3,7),(0,1)"},
    {"band", zorvane_exec_zcfg_band_cmd,
     "+ZCFG: \"band\",(0-FFFF),(0-7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF),(0,1)"},
    {"bandstr", zorvane_exec_zcfg_bandstr_cmd,
     "+ZCFG: \"bandstr\",\"gsm_bandstr\",\"wcdma_bandstr\",\"lte_bandstr\",(0,1)"},
    {"creg/emergency", zorvane_exec_zcfg_creg_emergency_cmd, "+ZCFG: \"creg/emergency\",(0,1)"},
    {"creg/mode", zorvane_exec_zcfg_creg_mode_cmd, "+ZCFG: \"creg/mode\",(0,1)"},
    {"pdp/retrytimes", zorvane_exec_zcfg_pdp_retrytimes_cmd, "+ZCFG: \"pdp/retrytimes\",(0-10)"},
    {"esmfail/times", zorvane_exec_zcfg_esmfail_times_cmd, "+ZCFG: \"esmfail/times\",(0-5)"},
    {"zoos", zorvane_exec_zcfg_zoos_cmd, "+ZCFG: \"zoos\",(0-2),(0-255),(0-255),(0-255)"},
    {"dftpdn", zorvane_exec_zcfg_dftpdn_cmd,
     "+ZCFG: \"dftpdn\",<ip_version>,<apn_name>,<auth_type>,<username>,<password>"},
    {"pdn/pco", zorvane_exec_zcfg_pdn_pco_cmd, "+ZCFG: \"pdn/pco\",(0,1)"},
    {"zcsq/rssi/negative", zorvane_exec_zcfg_zcsq_negative_rssi_cmd, "+ZCFG: \"zcsq/rssi/negative\",(0,1)"},
    {"nwparam/calib", zorvane_exec_zcfg_nw_parameter_calib_cmd, "+ZCFG: \"nwparam/calib\",(0,1),(0,1)"},
    {"3gpprel", zorvane_exec_zcfg_3gpprel_cmd, "+ZCFG: \"3gpprel\",(8-13)"},
    {"vocloop", zorvane_exec_zcfg_vocloop_cmd, "+ZCFG: \"vocloop\",(0-2)"},
    {"zcellinfo/fmt", zorvane_exec_zcfg_zcellinfo_fmt_cmd, "+ZCFG: \"zcellinfo/fmt\",(0,1)"},
    {"pwrsweep", zorvane_exec_zcfg_pwrsweep_cmd, "+ZCFG: \"pwrsweep\",(0,1)"},
    {"wgm", zorvane_exec_zcfg_wgm_cmd, "+ZCFG: \"wgm\",(0,1)"},
    {"disrplmn", zorvane_exec_zcfg_disrplmn_cmd, "+ZCFG: \"disrplmn\",(0,1)"},
    {"history/freq", zorvane_exec_zcfg_history_freq_cmd, ""},
    {"nat/cid", zorvane_exec_zcfg_nat_cid_cmd, "+ZCFG: \"nat/cid\",(0-FFFFFFFF)"},
    {"nat/ipassign", zorvane_exec_zcfg_nat_ipassign_cmd,
     "+ZCFG: \"nat/ipassign\",(0,1),(0,2),<ip_addr>,<gw_addr>,<dns_addr>"},
    {"usbnet", zorvane_exec_zcfg_usbnet_cmd, ""},
    {"nat/subnet", zorvane_exec_zcfg_nat_subnet_cmd, "+ZCFG: \"nat/subnet\",(1-7),<net_address>,<subnet_mask>"},
    {"usbnetmac", zorvane_exec_zcfg_usbnetmac_cmd, "+ZCFG: \"usbnetmac\",<mac_address>"},
    {"led/sim", zorvane_exec_zcfg_led_sim_cmd, "+ZCFG: \"led/sim\",(0,1)"},
    {"tone/incoming", zorvane_exec_zcfg_tone_incoming_cmd, "+ZCFG: \"tone/incoming\",(0,2,3)"},
    {"rtc/cfg", zorvane_exec_rtc_cfg_cmd, "+ZCFG: \"rtc/cfg\",(0,1),(0,1),(0,1),(0-2)"},
    {"dtr/gsm", zorvane_exec_dtr_cfg_cmd, nullptr},
    {"sim/det/debounce", zorvane_exec_sim_det_debounce_cmd, "+ZCFG: \"sim/det/debounce\",(0-255),(0-65535)"},
    {"msclass", zorvane_exec_msclass_cfg_cmd, "+ZCFG: \"msclass\",(1-12)"},
    {"ims", zorvane_exec_ims_cfg_cmd, "+ZCFG: \"ims\",(1-2)"},
    {"ccho/fmt", zorvane_exec_zcfg_ccho_fmt_cmd, "+ZCFG: \"ccho/fmt\",(0,1)"},
    {"clat", zorvane_exec_zcfg_clat_cmd,
     "+ZCFG: \"clat\",(0,1),(0,1),<prefix>,<prefix_len>,<fqdn>,(0,1),<dl_v4_tos>,(0,1),(0,1)(0-2),(0-2)"},
    {nullptr, nullptr, nullptr},
};

} // namespace

namespace zcfg {

bool readByte(const char *path, uint8_t *value)
{
    // Read into a local first, so that a missing or empty file leaves the caller's default in
    // place.
    uint8_t v;
    if (vfs_sfile_read(path, &v, 1) != 1)
        return false;
    *value = v;
    return true;
}

bool writeByte(const char *path, uint8_t value) { return vfs_sfile_write(path, &value, 1) == 1; }

// Takes both forms of a 0/1 row: the query prints the byte in memory without touching the file,
// the set changes memory and file together. Each path ends the command, so a caller sends nothing
// after it.
void byteRow(atCommand_t *cmd, const ByteRow &row)
{
    char text[64];
    if (isQuery(cmd)) {
        snprintf(text, sizeof text, row.crlfAfterQuery ? "+ZCFG: \"%s\",%d\r\n" : "+ZCFG: \"%s\",%d", row.name,
                 int(*row.value));
        return infoOk(cmd, text);
    }
    uint32_t v;
    // Also fails unless there are exactly two parameters, so a third one gives ERROR here.
    if (!oneValue(cmd, 0, 1, &v))
        return error(cmd);
    // Setting the value already held answers OK without a file write.
    if (v != *row.value) {
        *row.value = uint8_t(v);
        if (!writeByte(row.file, uint8_t(v))) {
            ZV_LOG("write %s failed", row.file);
            // A row with writeFailCme 0 gets plain ERROR; zcellinfo/fmt passes 50 and gets that
            // CME code.
            return row.writeFailCme != 0 ? cme(cmd, row.writeFailCme) : error(cmd);
        }
    }
    ok(cmd);
}

} // namespace zcfg

extern "C" {

void zorv_cfg_common_handler(atCommand_t *cmd, const ZCFG_SCmdListStruct *table)
{
    if (cmd->type == AT_CMD_TEST) {
        for (const ZCFG_SCmdListStruct *row = table; row->pCmdName != nullptr; row++) {
            // A row such as dtr/gsm still works as a set command but is not listed.
            if (row->test_info == nullptr)
                continue;
            if (row->test_info[0] != '\0')
                atCmdRespInfoText(cmd->engine, row->test_info);
            else
                row->pCmdHandler(cmd);
        }
        return zcfg::ok(cmd);
    }
    if (cmd->type != AT_CMD_SET || cmd->param_count < 1)
        return zcfg::error(cmd);
    bool good = true;
    // The name stays at params[0] for the handler, so its values start at params[1]; the handler
    // shared by nwscanmode and nwscanseq reads it again to tell the two apart.
    const char *name = zorv_atParamStr(cmd->params[0], &good);
    if (!good || name == nullptr)
        return zcfg::cme(cmd, zcfg::kNotAllowed);
    for (const ZCFG_SCmdListStruct *row = table; row->pCmdName != nullptr; row++) {
        // The whole name must match, in either case: "BAND" finds "band" and not "bandstr". The
        // handler then owns the final result.
        if (strcasecmp(row->pCmdName, name) == 0)
            return row->pCmdHandler(cmd);
    }
    zcfg::cme(cmd, zcfg::kNotAllowed);
}

void zorv_exec_zcfg_cmd(atCommand_t *cmd) { zorv_cfg_common_handler(cmd, zorvane_cfg_cmd_tbl); }

} // extern "C"
