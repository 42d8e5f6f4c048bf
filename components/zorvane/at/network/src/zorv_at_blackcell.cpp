// +ZBLACKCELL and +ZBLACKCELLCFG: the cells a SIM keeps the modem off, kept
// by the network family. A list is "cell&cell..." with fields separated by
// ':' (GSM: ARFCN, BSIC, LAI of 9 or 10 hexadecimal digits; LTE: EARFCN,
// PCI); at most four cells over both lists. +ZBLACKCELLCFG also switches the
// modem's automatic electronic fence and its time (type 1).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'B', 'C')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_network.h"
#include "zv_nw.h"

namespace {

constexpr int kNoMemory = 23;
constexpr int kExecFailed = 50;
constexpr int kNotSupported = 52;
constexpr int kBadParam = 53;
constexpr unsigned kMaxListText = 127;
// Four GSM cells of three fields each fill this exactly, so it has to grow together with
// kMaxCells.
constexpr unsigned kMaxFields = 12;
constexpr unsigned kMaxCells = 4;
// The RAT codes as the command's second parameter gives them; readLists prints the same codes in
// its answer lines.
constexpr uint8_t kRatGsm = 0, kRatLte = 2;

// Any lookup result other than 1, a negative one included, selects SIM 0.
uint8_t simOf(atCommand_t *cmd) { return zorv_get_sim_by_dispatch(cmd->engine) == 1 ? 1 : 0; }

// A decimal field, whole and within `max`.
bool number(const char *s, uint32_t max, uint32_t *out)
{
    // An empty field is refused here, which also catches the gap in text such as "100:&200:4".
    if (*s == '\0')
        return false;
    uint32_t v = 0;
    for (; *s != '\0'; s++) {
        // Tests before multiplying, so v never passes `max` or wraps. With max 255 and v = 25, a
        // next digit 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 24 and is refused.
        // `max` must be at least 9, or the subtraction itself would wrap.
        if (*s < '0' || *s > '9' || v > (max - uint32_t(*s - '0')) / 10)
            return false;
        v = v * 10 + uint32_t(*s - '0');
    }
    *out = v;
    return true;
}

// Accepts an empty string with length 0, so the caller has to check the length it needs.
bool hexText(const char *s, size_t *len)
{
    size_t n = 0;
    for (; s[n] != '\0'; n++) {
        const char c = s[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    *len = n;
    return true;
}

void readLists(atCommand_t *cmd, const zv_blackcelllist_s &l)
{
    char text[256];
    if (l.gsmCellNum != 0) {
        int n = snprintf(text, sizeof text, "+ZBLACKCELL: 0,\"");
        // Each cell ends in '&', and the last one is overwritten by the closing quote. The nonzero
        // count checked above guarantees that there is one to overwrite. Four cells of at most 21
        // characters after the 16-character prefix stay well inside the buffer.
        for (unsigned i = 0; i < l.gsmCellNum && i < kMaxCells; i++)
            n += snprintf(text + n, sizeof text - size_t(n), "%d:%d:%.10s&", l.gsmBlackCellList[i].arfcn,
                          l.gsmBlackCellList[i].bsic, l.gsmBlackCellList[i].lai);
        text[n - 1] = '"';
        atCmdRespInfoText(cmd->engine, text);
    }
    if (l.lteCellNum != 0) {
        int n = snprintf(text, sizeof text, "+ZBLACKCELL: 2,\"");
        for (unsigned i = 0; i < l.lteCellNum && i < kMaxCells; i++)
            n += snprintf(text + n, sizeof text - size_t(n), "%ld:%d&", long(l.lteBlackCellList[i].frequency),
                          l.lteBlackCellList[i].phyCellId);
        text[n - 1] = '"';
        atCmdRespInfoText(cmd->engine, text);
    }
    atCmdRespOK(cmd->engine);
}

} // namespace

extern "C" {

void zorv_exec_zblackcell_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (cmd->type != AT_CMD_READ && cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    zv_blackcelllist_s now{};
    // Read before the type is looked at: the read command prints these lists, and an add needs
    // their counts for the limit. A set therefore fails too when the lists cannot be read.
    if (zv_nw_get_black_cell(sim, &now) != 0)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    if (cmd->type == AT_CMD_READ)
        return readLists(cmd, now);
    bool good = cmd->param_count >= 1 && cmd->param_count <= 3;
    const uint32_t op = good ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &good) : 0;
    // 0xFF stands for a RAT that was not given; it differs from both codes, so a bare delete runs
    // both halves below.
    uint32_t rat = 0xFF;
    if (good && cmd->param_count >= 2) {
        rat = zorv_atParamUint(cmd->params[1], &good);
        good = good && (rat == kRatGsm || rat == kRatLte);
    }
    if (!good)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // "1" clears both lists and "1,0" only the GSM one. GSM goes first, and if it fails LTE is not
    // tried; if LTE fails, the GSM list stays cleared.
    if (op == 1 && cmd->param_count <= 2) {
        // Delete with no list: every black cell of the RAT, or of both.
        if ((rat != kRatLte && zv_nw_set_gsm_black_cell(sim, 2, nullptr) != 0) ||
            (rat != kRatGsm && zv_nw_set_lte_black_cell(sim, 2, nullptr) != 0))
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        return atCmdRespOK(cmd->engine);
    }
    if (cmd->param_count != 3)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    const char *list = zorv_atParamStr(cmd->params[2], &good);
    if (!good || list == nullptr || strlen(list) > kMaxListText)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // The split writes NULs over the separators, so it works on a copy. `fields` points into that
    // copy, which must live until the cells are converted.
    char *copy = static_cast<char *>(malloc(strlen(list) + 1));
    if (copy == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemory);
    strcpy(copy, list);
    // Split into fields and cells; every cell has its RAT's field count.
    const unsigned perCell = rat == kRatGsm ? 3 : 2;
    const char *fields[kMaxFields + 1] = {};
    unsigned nFields = 0, nCells = 0, inCell = 0;
    bool shape = copy[0] != '\0';
    char *p = copy;
    while (shape && p != nullptr) {
        char *end = strpbrk(p, ":&");
        const char sep = end != nullptr ? *end : '\0';
        if (end != nullptr)
            *end = '\0';
        // Checked before storing, so a thirteenth field ends the split instead of running past the
        // array.
        if (nFields == kMaxFields) {
            shape = false;
            break;
        }
        fields[nFields++] = p;
        inCell++;
        // '&' or the end of the text closes a cell. For LTE, "100:3&200:4" gives four fields and
        // two cells. A trailing '&' leaves one empty field as a last cell, whose count of 1 fails
        // the shape test.
        if (sep != ':') {
            shape = inCell == perCell;
            inCell = 0;
            nCells++;
        }
        p = end != nullptr ? end + 1 : nullptr;
    }
    zv_gsm_cell_desc_s gsm[kMaxCells] = {};
    zv_lte_cell_desc_s lte[kMaxCells] = {};
    // The field limit alone would let six LTE cells of two fields through, more than the arrays
    // hold.
    shape = shape && nCells <= kMaxCells;
    for (unsigned c = 0; shape && c < nCells; c++) {
        const char *const *f = &fields[c * perCell];
        uint32_t a = 0, b = 0;
        size_t laiLen = 0;
        if (rat == kRatGsm) {
            shape = number(f[0], 0xFFFF, &a) && number(f[1], 0xFF, &b) && hexText(f[2], &laiLen) &&
                    (laiLen == 9 || laiLen == 10);
            gsm[c].arfcn = uint16_t(a);
            gsm[c].bsic = uint8_t(b);
            // Copied only once the length is known to be 9 or 10, since the text could be far
            // longer. After nine digits the tenth byte keeps its initial zero.
            if (shape)
                memcpy(gsm[c].lai, f[2], laiLen);
        } else {
            shape = number(f[0], 0xFFFFFFFFu, &a) && number(f[1], 0xFFFF, &b);
            lte[c].frequency = a;
            lte[c].phyCellId = uint16_t(b);
        }
    }
    free(copy);
    if (!shape)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // Only adding is limited. With three cells stored, one more makes 4 and passes; two make 5 and
    // the whole list is refused before any is set. Cells already in a list are counted again.
    if (op == 0 && nCells + now.gsmCellNum + now.lteCellNum >= kMaxCells + 1)
        return atCmdRespCmeError(cmd->engine, kExecFailed);
    // Cells go to the modem one by one with no rollback: if the third fails, the first two stay
    // added or deleted although the command answers an error.
    for (unsigned c = 0; c < nCells; c++) {
        const uint32_t r = rat == kRatGsm ? zv_nw_set_gsm_black_cell(sim, uint8_t(op), &gsm[c])
                                          : zv_nw_set_lte_black_cell(sim, uint8_t(op), &lte[c]);
        if (r != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
    }
    atCmdRespOK(cmd->engine);
}

void zorv_exec_zblackcellcfg_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    char text[64];
    switch (cmd->type) {
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+ZBLACKCELLCFG: (0,1),(0,1),(0-255)");
        return atCmdRespOK(cmd->engine);
    case AT_CMD_READ: {
        zv_blacklist_cfg_s cfg{};
        // Both settings are fetched before the first line is written, so a failure answers with
        // the error alone.
        if (zv_nw_get_blacklist_func(sim, &cfg) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        zv_auto_black_elecfence_cfg_s fence{};
        if (zv_nw_get_auto_black_elec_fence(sim, &fence) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        snprintf(text, sizeof text, "+ZBLACKCELLCFG: %u,%u,0", cfg.enable, 0u);
        atCmdRespInfoText(cmd->engine, text);
        snprintf(text, sizeof text, "+ZBLACKCELLCFG: %u,%u,%lu", fence.enable, 1u, (unsigned long)fence.time);
        atCmdRespInfoText(cmd->engine, text);
        return atCmdRespOK(cmd->engine);
    }
    case AT_CMD_SET: {
        bool good = cmd->param_count >= 1 && cmd->param_count <= 3;
        const uint32_t enable = good ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &good) : 0;
        const uint32_t type = good && cmd->param_count >= 2 ? zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 1, &good) : 0;
        // Used when the third parameter is absent. With type 0 a given time is still range-checked
        // but then dropped, as that setting holds only the switch.
        uint32_t time = 30;
        if (good && cmd->param_count == 3)
            time = zorv_atParamDefUintInRange(cmd->params[2], 30, 0, 255, &good);
        if (!good)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        uint32_t rc;
        if (type == 0) {
            const zv_blacklist_cfg_s cfg = {uint8_t(enable)};
            rc = zv_nw_set_blacklist_func(sim, &cfg);
        } else {
            const zv_auto_black_elecfence_cfg_s fence = {uint8_t(enable), time};
            rc = zv_nw_set_auto_black_elec_fence(sim, &fence);
        }
        if (rc != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespCmeError(cmd->engine, kNotSupported);
    }
}

} // extern "C"
