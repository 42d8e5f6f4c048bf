// The card itself: switching it off and on (+COCSIM), the CDMA IMSI_M
// (+CIMIM) and the emergency numbers read at each SIM initialisation.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'C')

#include <stdio.h>
#include <string.h>

#include "at_sim_internal.h"
#include "ats_sim.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "zorv_at_event.h"

using namespace atsim;

extern "C" {
// One slot per SIM, filled through simEccRsp. A decoder clears its slot before checking the
// answer, so a malformed answer leaves an empty list, while a failed read leaves the previous list
// in place.
AT_SIM_EMC_NUM_LIST_INFO gSimCardEmcInfo[2];
}

namespace {

constexpr uint32_t kEvSimCloseRsp = 752, kEvSimWakeupRsp = 738;
constexpr int kCmeUnknown = 96;
constexpr uint8_t kStackEfEccUsim = 107, kStackEfEccSim = 41;
constexpr size_t kMaxEcc = 15;

// Serves both directions of +COCSIM; the event id tells a finished switch-off from a finished
// wake-up. An event of neither kind ends the command with an error and leaves the status
// untouched.
void cocsimRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeExecFailed);
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    // atCmdHandleCOCSIM takes the card's state from the SIM status, so it is updated before the
    // OK; otherwise the next +COCSIM would judge by the old state.
    if (ev->nEventId == kEvSimCloseRsp)
        CFW_SetSimStatus(sim, CFW_SIM_STATUS(0));
    else if (ev->nEventId == kEvSimWakeupRsp)
        CFW_SetSimStatus(sim, CFW_SIM_NORMAL);
    else
        return cme(cmd, kCmeUnknown);
    atCmdRespOK(cmd->engine);
}

// These wrappers give the requests one common signature, so that a request can be handed over as a
// function pointer, as callCdmaImsi is to askCard.
uint32_t callWakeup(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimWakeup(uti, CFW_SIM_ID(simOf(cmd)), false); }
uint32_t callCloseEx(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimCloseEx(uti, CFW_SIM_ID(simOf(cmd)), true); }
uint32_t callCdmaImsi(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimGetCdmaImsi(uti, CFW_SIM_ID(simOf(cmd))); }

void cimimRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    // Placed ahead of the checks so that each return below is covered. The answer is still read
    // after this call, so the release has to be a deferred one.
    freeLater(event);
    // Only type 0xF0 has its cause translated from nParam1; other failures give the general
    // execution error.
    if (ev->nType != 0)
        return cme(cmd, ev->nType == 0xF0 ? atSimCmeOf(ev->nParam1) : kCmeExecFailed);
    uint8_t *imsiM = const_cast<uint8_t *>(answerBlock(event));
    // IMSI_M is 10 bytes; a shorter answer cannot be decoded.
    if (imsiM == nullptr || ev->nParam2 < 10)
        return cme(cmd, kCmeExecFailed);
    uint8_t digits[15];
    if (!CFW_DecodeCDMAImsi(digits, imsiM))
        return cme(cmd, kCmeExecFailed);
    char text[16];
    for (size_t i = 0; i < 15; i++) {
        // A digit is accepted as a plain value or as a character: 7 and '7' both print as 7, while
        // 12 fails the command rather than printing a wrong identity.
        if (digits[i] > 9 && (digits[i] < '0' || digits[i] > '9'))
            return cme(cmd, kCmeExecFailed);
        text[i] = char(digits[i] <= 9 ? '0' + digits[i] : digits[i]);
    }
    text[15] = '\0';
    reply(cmd, text);
}

void simEccRsp(void *, const osiEvent_t *event)
{
    const CFW_EVENT *ev = cfwEvent(event);
    const uint8_t *data = answerBlock(event);
    freeLater(event);
    // No command waits for this read, so a failure is only logged and the stored list stays as it
    // was.
    if (ev->nType != 0 || data == nullptr) {
        OSI_LOGI("_simEccRspCB, read error");
        return;
    }
    // nFlag selects the slot; a value above 1 falls back to slot 0, which keeps the index inside
    // the array.
    const uint8_t sim = ev->nFlag < 2 ? ev->nFlag : 0;
    const size_t size = ev->nParam2;
    // The first byte of the answer repeats the file id that atGetSimEccInfo asked for, and so
    // tells which of the two layouts follows. With another id nothing is stored.
    if (data[0] == kStackEfEccUsim)
        atDecodeUsimEcc(data, size, &gSimCardEmcInfo[sim]);
    else if (data[0] == kStackEfEccSim)
        atDecodeSimEcc(data, size, &gSimCardEmcInfo[sim]);
}

bool allFF(const uint8_t *p) { return p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF; }

} // namespace

extern "C" {

void atCmdHandleCOCSIM(zv_at_cmd_t *cmd)
{
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeExecNotSupported);
    bool paramok = cmd->param_count == 1;
    // The parameter is parsed only when there is exactly one, so params[0] is never read from an
    // empty list.
    const uint32_t off = paramok ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &paramok) : 0;
    if (!paramok)
        return cme(cmd, kCmeBadParam);
    const bool on = CFW_GetSimStatus(CFW_SIM_ID(simOf(cmd))) == CFW_SIM_NORMAL;
    // 0 means on and 1 means off. Switching on a card that is already on is a plain OK with no
    // request, but switching off one that is not in the normal state is an error.
    if (off == 0 && on)
        return atCmdRespOK(cmd->engine);
    if (off == 1 && !on)
        return cme(cmd, kCmeExecFailed);
    const uint16_t uti = cfwRequestUTI(cocsimRsp, cmd);
    if (uti == CFW_UTI_INVALID)
        return cme(cmd, kCmeExecFailed);
    cmd->uti = uti;
    // A non-zero result means the request was not accepted, so the UTI is given back and the
    // command answered here instead of in cocsimRsp.
    if ((off == 0 ? callWakeup(uti, cmd) : callCloseEx(uti, cmd)) != 0) {
        cfwReleaseUTI(uti);
        cme(cmd, kCmeExecFailed);
    }
}

void atCmdHandleCIMIM(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_EXE)
        return cme(cmd, kCmeExecNotSupported);
    askCard(cmd, cimimRsp, callCdmaImsi);
}

void atGetSimEccInfo(uint8_t nSimID)
{
    if (nSimID > 1)
        return;
    const uint16_t uti = cfwRequestUTI(simEccRsp, nullptr);
    if (uti == CFW_UTI_INVALID)
        return;
    uint8_t file = CFW_GetSimType(CFW_SIM_ID(nSimID)) ? kStackEfEccUsim : kStackEfEccSim;
    const uint32_t ret = CFW_SimReadFiles(&file, 1, uti, CFW_SIM_ID(nSimID));
    if (ret != 0) {
        OSI_LOGI("atGetSimEccInfo, Fail, ret: 0x%x", (unsigned)ret);
        cfwReleaseUTI(uti);
    }
}

// The header is 4 bytes, with the record count in byte 2 and the record length in byte 3. With
// count 2 and length 5 the answer needs 14 bytes and the records start at offsets 4 and 9.
bool atDecodeUsimEcc(const uint8_t *data, size_t size, AT_SIM_EMC_NUM_LIST_INFO *out)
{
    memset(out, 0, sizeof *out);
    if (data == nullptr || size < 4)
        return false;
    const size_t count = data[2], length = data[3];
    // A record holds the number (3 bytes) and the category (its last byte).
    if (length < 4 || 4 + count * length > size)
        return false;
    for (size_t i = 0; i < count && i < kMaxEcc; i++) {
        const uint8_t *rec = data + 4 + i * length;
        AT_SIM_ECC_T &e = out->sim_emc_num_info[i];
        memcpy(e.emg_num, rec, 3);
        if (length > 4) {
            // What lies between the number and the category is the name, cut to 25 bytes: a record
            // of 20 bytes gives 16, one of 40 gives 25.
            e.alpha_id_flag = true;
            e.alpha_id_len = uint8_t(length - 4 < 25 ? length - 4 : 25);
            memcpy(e.alpha_id, rec + 3, e.alpha_id_len);
        }
        e.ecc_category_flag = true;
        e.ecc_category = rec[length - 1];
        if (!allFF(rec))
            out->validate_num++;
    }
    return true;
}

// Byte 1 holds the length of the list, which is packed in 3-byte numbers from offset 4. A length
// of 15 gives at most five, at offsets 4, 7, 10, 13 and 16; one or two leftover bytes are ignored.
bool atDecodeSimEcc(const uint8_t *data, size_t size, AT_SIM_EMC_NUM_LIST_INFO *out)
{
    memset(out, 0, sizeof *out);
    if (data == nullptr || size < 4)
        return false;
    const size_t length = data[1];
    if (4 + length > size)
        return false;
    for (size_t at = 4; at + 3 <= 4 + length && out->validate_num < kMaxEcc; at += 3) {
        // An all-FF number is an unused entry and ends the list, so the stored numbers have no
        // gaps and validate_num is also the next free slot.
        if (allFF(data + at))
            break;
        memcpy(out->sim_emc_num_info[out->validate_num].emg_num, data + at, 3);
        out->validate_num++;
    }
    return true;
}

void atSimOperRegister(void) {}

} // extern "C"
