// The subscriber's own numbers (+CNUM): the SIM's MSISDN phonebook, read
// four entries at a time after its storage information.
//
// Entries are read only within the answer: the count the answer gives and a
// number and a name no longer than their fields.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'N')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_cfg.h"
#include "at_sim_internal.h"
#include "ats_sim.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "ml.h"
#include "osi_api.h"
#include "zorv_dial_string.h"

using namespace atsim;

namespace {

constexpr uint8_t kMsisdnStorage = 32;
constexpr uint32_t kEvPbkList = 704, kEvPbkStorageInfo = 706;
constexpr uint16_t kBlock = 4;
// Each listed entry takes this many bytes of the answer: the entry record
// (number, name, their sizes, the type of number, the index) and padding.
constexpr size_t kEntryStride = 80;
constexpr size_t kNameMax = 50;

struct CnumCtx {
    uint16_t g_nListEntryMinIndex;
    uint16_t g_nListEntryMaxIndex;
    uint16_t g_nListEntryStepCounter;
    bool g_nListEntryLastStep;
    uint16_t g_nMaxNumberSize;
    uint16_t g_nMaxTextSize;
    uint16_t start, end; // the block asked now
};

CnumCtx *ctxOf(zv_at_cmd_t *cmd) { return static_cast<CnumCtx *>(cmd->async_ctx); }

void cnumRsp(void *ctx, const osiEvent_t *event);

uint32_t callStorageInfo(uint16_t uti, zv_at_cmd_t *cmd)
{
    return CFW_SimGetPbkStrorageInfo(kMsisdnStorage, uti, CFW_SIM_ID(simOf(cmd)));
}

uint32_t callList(uint16_t uti, zv_at_cmd_t *cmd)
{
    CnumCtx *c = ctxOf(cmd);
    return CFW_SimListPbkEntries(kMsisdnStorage, c->start, c->end, uti, CFW_SIM_ID(simOf(cmd)));
}

void askBlock(zv_at_cmd_t *cmd, uint16_t start, uint16_t end, bool last)
{
    CnumCtx *c = ctxOf(cmd);
    c->start = start;
    c->end = end;
    c->g_nListEntryLastStep = last;
    startRequest(cmd, cnumRsp, callList);
}

// +CSCS values that show text as hex digits, and the set each one's text is
// converted to first.
constexpr uint8_t kCscsHex = 1, kCscsUcs2 = 2, kCscsIra = 4, kCscsUtf8 = 5;

uint32_t targetCharset(uint8_t cscs)
{
    switch (cscs) {
    case kCscsUcs2:
        return ML_UTF16BE;
    case kCscsIra:
        return ML_IRA;
    case kCscsUtf8:
        return ML_UTF8;
    default: // GSM, HEX and PCCP936 show the Chinese code page
        return ML_CP936;
    }
}

// A UCS-2 name (big-endian after its 0x80 mark) in the +CSCS character set;
// false when it cannot be converted or is longer than `room` - 1.
bool ucs2NameForOutput(const uint8_t *name, size_t size, char *out, size_t room)
{
    const size_t bytes = (size - 1) & ~size_t(1); // an odd last byte is no character
    int converted = 0;
    auto *text = static_cast<uint8_t *>(mlConvertStr(name + 1, int(bytes), ML_UTF16BE,
                                                       targetCharset(gAtSetting.cscs), &converted));
    if (text == nullptr)
        return false;
    const bool hex = gAtSetting.cscs == kCscsHex || gAtSetting.cscs == kCscsUcs2;
    const size_t needed = hex ? size_t(converted) * 2 : size_t(converted);
    const bool fits = needed < room;
    if (fits && hex) {
        static const char kDigits[] = "0123456789ABCDEF";
        for (int i = 0; i < converted; i++) {
            out[2 * i] = kDigits[text[i] >> 4];
            out[2 * i + 1] = kDigits[text[i] & 0xF];
        }
        out[needed] = '\0';
    } else if (fits) {
        memcpy(out, text, needed);
        out[needed] = '\0';
    }
    free(text);
    return fits;
}

// One entry as "+CNUM: \"name\",\"[+]number\",type"; false when it cannot
// be shown (it is then skipped).
bool printEntry(zv_at_cmd_t *cmd, const uint8_t *entry)
{
    CnumCtx *c = ctxOf(cmd);
    const uint8_t numberSize = entry[61], nameSize = entry[60], type = entry[62];
    const unsigned maxBcd = c->g_nMaxNumberSize / 2;
    if (numberSize > 10 || numberSize > maxBcd || nameSize > kNameMax) {
        OSI_LOGI("cnum: entry skipped, sizes %u/%u", unsigned(numberSize), unsigned(nameSize));
        return false;
    }
    char number[2 * 10 + 1] = "";
    if (numberSize > 0 && cfwBcdToDialString(entry, numberSize, number) < 0)
        return false;
    char name[kNameMax + 1];
    memcpy(name, entry + 10, nameSize);
    name[nameSize] = '\0';
    if (nameSize > 0 && entry[10] == 0x80 && !ucs2NameForOutput(entry + 10, nameSize, name, sizeof name)) {
        OSI_LOGI("cnum: entry skipped, its name does not convert");
        return false;
    }
    char line[128];
    snprintf(line, sizeof line, "+CNUM: \"%s\",\"%s%s\",%u", name, type == 145 ? "+" : "", number, unsigned(type));
    atCmdRespInfoText(cmd->engine, line);
    return true;
}

void cnumRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    const uint8_t *data = answerBlock(event);
    freeLater(event);
    if (ev->nType != 0)
        return cme(cmd, ev->nType == 0xF0 ? atSimCmeOf(ev->nParam1) : kCmeExecFailed);
    CnumCtx *c = ctxOf(cmd);
    if (ev->nEventId == kEvPbkStorageInfo) {
        if (data == nullptr || (ev->nParam2 & 0xFFFF) < sizeof(CFW_PBK_STRORAGE_INFO))
            return cme(cmd, kCmeExecFailed);
        CFW_PBK_STRORAGE_INFO info;
        memcpy(&info, data, sizeof info);
        c->g_nListEntryMinIndex = 1;
        c->g_nListEntryMaxIndex = info.index;
        c->g_nListEntryStepCounter = 1;
        c->g_nMaxNumberSize = uint16_t(info.iNumberLen * 2);
        c->g_nMaxTextSize = info.txtLen;
        if (info.index == 0)
            return atCmdRespOK(cmd->engine);
        if (c->g_nListEntryMaxIndex - c->g_nListEntryMinIndex < kBlock)
            return askBlock(cmd, 1, c->g_nListEntryMaxIndex, true);
        return askBlock(cmd, 1, kBlock, false);
    }
    if (ev->nEventId != kEvPbkList)
        return cme(cmd, kCmeExecFailed);
    const uint32_t count = ev->nParam2;
    // Only the entries the answer holds, and no more than were asked.
    const uint32_t asked = uint32_t(c->end - c->start + 1);
    for (uint32_t i = 0; data != nullptr && i < count && i < asked; i++)
        printEntry(cmd, data + i * kEntryStride);
    if (c->g_nListEntryLastStep)
        return atCmdRespOK(cmd->engine);
    const uint32_t step = c->g_nListEntryStepCounter;
    const uint32_t next = c->g_nListEntryMinIndex + step * kBlock;
    if (uint32_t(c->g_nListEntryMaxIndex - c->g_nListEntryMinIndex) < (step + 1) * kBlock)
        return askBlock(cmd, uint16_t(next), c->g_nListEntryMaxIndex, true);
    c->g_nListEntryStepCounter++;
    askBlock(cmd, uint16_t(next), uint16_t(next + kBlock - 1), false);
}

} // namespace

extern "C" {

void atCmdHandleCNUM(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_EXE)
        return cme(cmd, kCmeNotSupported);
    if (cardAbsent(simOf(cmd)))
        return cme(cmd, kCmeSimNotInserted);
    auto *c = static_cast<CnumCtx *>(calloc(1, sizeof(CnumCtx)));
    if (c == nullptr)
        return cme(cmd, kCmeNoMemory);
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = c;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    startRequest(cmd, cnumRsp, callStorageInfo);
}

} // extern "C"
