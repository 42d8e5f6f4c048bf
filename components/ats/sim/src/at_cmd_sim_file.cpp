// Restricted SIM file access (+CRSM): the file's status first, then the
// read or update it allows.
//
// The card's answers are read only within the length the answer carries:
// a status answer too short for the field asked is refused, never read past.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'F')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_sim_internal.h"
#include "ats_sim.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"

using namespace atsim;

namespace {

constexpr uint32_t kReadBinary = 176, kReadRecord = 178, kGetResponse = 192, kUpdateBinary = 214,
                   kUpdateRecord = 220, kStatus = 242;

// Answer ids of the modem's file requests.
constexpr uint32_t kEvReadBinary = 720, kEvUpdateBinary = 721, kEvFileStatus = 746, kEvReadRecord = 747,
                   kEvUpdateRecord = 748, kEvDfStatus = 764;

constexpr int kCmeUnsupportedForm = 52;

// Keeps the parsed command across its two requests, since the callbacks receive only the command.
// P3 is at most 255, so data can hold the largest update.
struct CrsmCtx {
    uint32_t command, p1, p2, p3;
    uint8_t stackId;
    uint16_t dataLen;
    uint8_t data[255];
};

// The cast is unchecked: it holds only for a +CRSM command whose handler has already attached its
// context. crsmlOf has the same condition for +CRSML.
CrsmCtx *ctxOf(zv_at_cmd_t *cmd) { return static_cast<CrsmCtx *>(cmd->async_ctx); }

uint32_t callFileStatus(uint16_t uti, zv_at_cmd_t *cmd)
{
    return CFW_SimGetFileStatus(ctxOf(cmd)->stackId, uti, CFW_SIM_ID(simOf(cmd)));
}

uint32_t callDfStatus(uint16_t uti, zv_at_cmd_t *cmd)
{
    return CFW_SimGetDFStatus(ctxOf(cmd)->stackId, uti, CFW_SIM_ID(simOf(cmd)));
}

// The offset of a binary access: P1 P2, or P2 alone when a USIM is
// addressed by short file id (P1 bit 7).
uint32_t binaryOffset(const CrsmCtx &c, bool usim) { return usim && c.p1 >= 128 ? c.p2 : c.p1 * 256 + c.p2; }

uint32_t callReadBinary(uint16_t uti, zv_at_cmd_t *cmd)
{
    CrsmCtx &c = *ctxOf(cmd);
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    // Narrowing the offset to 8 bits loses nothing, because accessFile has already refused offsets
    // above 0xFF. With P1 129 and P2 16, a USIM gives offset 16, while a SIM gives 33040 and never
    // gets here.
    return CFW_SimReadBinary(c.stackId, uint8_t(binaryOffset(c, CFW_GetSimType(sim))), uint8_t(c.p3), uti, sim);
}

uint32_t callUpdateBinary(uint16_t uti, zv_at_cmd_t *cmd)
{
    CrsmCtx &c = *ctxOf(cmd);
    const CFW_SIM_ID sim = CFW_SIM_ID(simOf(cmd));
    // data holds exactly P3 bytes here, as atCmdHandleCRSM requires two hex digits for each byte
    // of an update.
    return CFW_SimUpdateBinary(c.stackId, uint8_t(binaryOffset(c, CFW_GetSimType(sim))), c.data, uint8_t(c.p3), uti,
                               sim);
}

uint32_t callReadRecord(uint16_t uti, zv_at_cmd_t *cmd)
{
    CrsmCtx &c = *ctxOf(cmd);
    return CFW_SimReadRecordAllParam(c.stackId, uint8_t(c.p1), uint8_t(c.p2), uint16_t(c.p3), uti,
                                     CFW_SIM_ID(simOf(cmd)));
}

uint32_t callUpdateRecord(uint16_t uti, zv_at_cmd_t *cmd)
{
    CrsmCtx &c = *ctxOf(cmd);
    // P3 is passed ahead of P2 here, unlike in callReadRecord; the casts would hide a swap from
    // the compiler.
    return CFW_SimUpdateRecordAllParam(c.stackId, uint8_t(c.p1), uint8_t(c.p3), uint8_t(c.p2), c.data, uti,
                                       CFW_SIM_ID(simOf(cmd)));
}

// What the file's status says: a transparent file's size or a record
// file's record length. False when the answer does not say.
bool fileShape(const uint8_t *data, uint32_t len, bool usim, bool &transparent, uint32_t &size)
{
    if (usim) {
        CFW_UsimEfStatus st;
        memset(&st, 0, sizeof st);
        // The decoder takes a 16-bit length, so a longer answer is refused before the cast could
        // shorten it.
        if (len == 0 || len > 0xFFFF || CFW_UsimDecodeEFFcpV2(const_cast<uint8_t *>(data), uint16_t(len), &st) != 0)
            return false;
        transparent = st.efStructure == 1;
        size = transparent ? st.fileSize : st.recordLength;
        // For a USIM, structure 1 is transparent, 2 linear fixed and 6 cyclic. The outputs are set
        // before this verdict, so a caller must not use them after false.
        return st.efStructure == 1 || st.efStructure == 2 || st.efStructure == 6;
    }
    // A SIM status has fixed positions: byte 6 is the file type, 4 for an elementary file, and
    // byte 14 the record length, hence the minimum of 15 bytes.
    if (len < 15 || data[6] != 4)
        return false;
    transparent = data[13] == 0;
    // The file size is big-endian: bytes 0x01 and 0x2C give 300. In byte 13, 0 is transparent, 1
    // linear fixed and 3 cyclic.
    size = transparent ? uint32_t(data[2] << 8 | data[3]) : data[14];
    return data[13] == 0 || data[13] == 1 || data[13] == 3;
}

void printData(zv_at_cmd_t *cmd, const uint8_t *data, uint32_t len)
{
    // An answer without data still counts as success, so the status words are sent without a data
    // field.
    if (data == nullptr || len == 0)
        return reply(cmd, "+CRSM: 144,0");
    // The prefix takes 14 characters, each byte two, the closing quote and the terminator one
    // each: 3 bytes need 22 of the 26 allocated.
    char *text = static_cast<char *>(malloc(len * 2 + 20));
    if (text == nullptr)
        return cme(cmd, kCmeNoMemory);
    const int n = snprintf(text, 20, "+CRSM: 144,0,\"");
    // The room given includes the terminator, which strcat below relies on to find the end of the
    // digits.
    atSimBytesToHex(data, len, text + n, len * 2 + 1);
    strcat(text, "\"");
    reply(cmd, text);
    free(text);
}

void crsmRsp(void *ctx, const osiEvent_t *event);

// A request the modem refused: a card that is absent or waits for a code
// says so (10..18); anything else is a bad request.
int refusedCode(uint32_t ret)
{
    // Used only for requests refused at once; a failure reported later by an event is passed on by
    // crsmRsp without this narrowing.
    const int code = atSimCmeOf(ret);
    return code >= kCmeSimNotInserted && code <= 18 ? code : kCmeBadParam;
}

// After the file's status: the access it allows, or error 53.
void accessFile(zv_at_cmd_t *cmd, const uint8_t *status, uint32_t statusLen)
{
    CrsmCtx &c = *ctxOf(cmd);
    const bool usim = CFW_GetSimType(CFW_SIM_ID(simOf(cmd)));
    bool transparent = false;
    uint32_t size = 0;
    if (!fileShape(status, statusLen, usim, transparent, size))
        return cme(cmd, kCmeUnsupportedForm);
    uint32_t (*call)(uint16_t, zv_at_cmd_t *) = nullptr;
    // Only the two binary and two record commands get here: GET RESPONSE prints the status itself
    // and STATUS asks for a directory. The else branch can therefore assume a record command.
    if (c.command == kReadBinary || c.command == kUpdateBinary) {
        const uint32_t offset = binaryOffset(c, usim);
        // The modem takes an 8-bit offset: a farther one cannot be asked.
        if (!transparent || c.p3 > size || offset + c.p3 > size || offset > 0xFF)
            return cme(cmd, kCmeBadParam);
        call = c.command == kReadBinary ? callReadBinary : callUpdateBinary;
    } else {
        if (transparent || c.p3 > size)
            return cme(cmd, kCmeBadParam);
        call = c.command == kReadRecord ? callReadRecord : callUpdateRecord;
    }
    // The second request of the same command uses the same callback; crsmRsp tells the two stages
    // apart by the event id.
    const uint16_t uti = cfwRequestUTI(crsmRsp, cmd);
    if (uti == CFW_UTI_INVALID)
        return cme(cmd, kCmeBadParam);
    cmd->uti = uti;
    if (const uint32_t ret = call(uti, cmd)) {
        cfwReleaseUTI(uti);
        cme(cmd, refusedCode(ret));
    }
}

// Runs once for the status and, for a read or update, again for the access. Each path either sends
// the final reply or starts the next request through accessFile, so the command is never answered
// twice.
void crsmRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    freeLater(event);
    if (ev->nType != 0)
        return cme(cmd, ev->nType == 0xF0 ? atSimCmeOf(ev->nParam1) : kCmeExecFailed);
    const uint8_t *data = answerBlock(event);
    switch (ev->nEventId) {
    case kEvUpdateBinary:
    case kEvUpdateRecord:
        return reply(cmd, "+CRSM: 144,0");
    case kEvFileStatus:
        // GET RESPONSE wants the status bytes themselves; the other commands use them only to
        // check the access. The length of these answers is in the upper half of nParam2.
        if (ctxOf(cmd)->command != kGetResponse)
            return accessFile(cmd, data, ev->nParam2 >> 16);
        return printData(cmd, data, ev->nParam2 >> 16);
    case kEvReadBinary:
    case kEvReadRecord:
        return printData(cmd, data, ev->nParam2 >> 16);
    case kEvDfStatus:
        // A directory status carries its length in the low byte of nParam2, not in the upper half.
        // An empty one is an error here, whereas printData would report success.
        if (data == nullptr || ev->nParam2 == 0)
            return cme(cmd, kCmeExecFailed);
        return printData(cmd, data, ev->nParam2 & 0xFF);
    default:
        return cme(cmd, kCmeExecFailed);
    }
}

// The path of +CRSM: 0, 2 or 4 bytes; a leading MF (3F00) is dropped.
bool takePath(zv_at_param_t *param, uint8_t (&path)[4], uint8_t &len)
{
    bool paramok = true;
    const char *text = nullptr;
    // The path may come with or without quotes, and each form needs its own parser.
    if (param->type == ZORV_AT_PARAM_RAW && param->length > 0 && param->value[0] == '"')
        text = zorv_atParamStr(param, &paramok);
    else
        text = zorv_atParamRawText(param, &paramok);
    if (!paramok || text == nullptr)
        return false;
    const size_t n = strlen(text);
    // Counted in hex digits, so 4 and 8 stand for one and two file ids; the limit also keeps the
    // bytes within path.
    if (n != 0 && n != 4 && n != 8)
        return false;
    const int bytes = atSimHexToBytes(text, n, path, sizeof path);
    if (bytes < 0)
        return false;
    len = uint8_t(bytes);
    // "3F007F10" becomes 7F10 with length 2. "3F00" alone becomes length 0, which the handler
    // treats like a missing path.
    if (len >= 2 && path[0] == 0x3F && path[1] == 0x00) {
        memmove(path, path + 2, size_t(len - 2));
        len = uint8_t(len - 2);
    }
    return true;
}


// ---- +CRSML: consecutive records of a record file ----

struct CrsmlCtx {
    // nStartIndex and nCount stay fixed while nCurrentIndex moves through the records. nLen is
    // known only once the file status has arrived, so no record may be read before that.
    uint32_t nStartIndex, nCount, nCurrentIndex, nLen, nFileID;
    uint8_t stackId;
};

CrsmlCtx *crsmlOf(zv_at_cmd_t *cmd) { return static_cast<CrsmlCtx *>(cmd->async_ctx); }

constexpr int kCmeSimFailure = 13;

uint32_t callCrsmlStatus(uint16_t uti, zv_at_cmd_t *cmd)
{
    return CFW_SimGetFileStatus(crsmlOf(cmd)->stackId, uti, CFW_SIM_ID(simOf(cmd)));
}

uint32_t callCrsmlRead(uint16_t uti, zv_at_cmd_t *cmd)
{
    CrsmlCtx &c = *crsmlOf(cmd);
    return CFW_SimReadRecordWithLen(c.stackId, uint8_t(c.nCurrentIndex), uint16_t(c.nLen), uti,
                                    CFW_SIM_ID(simOf(cmd)));
}

void crsmlRsp(void *ctx, const osiEvent_t *event);

// Called after the status and again after each record, so only one read is under way at a time,
// each with its own UTI. A failure ends the command with an error, but lines already sent stay
// sent.
void crsmlReadNext(zv_at_cmd_t *cmd)
{
    const uint16_t uti = cfwRequestUTI(crsmlRsp, cmd);
    if (uti == CFW_UTI_INVALID)
        return cme(cmd, kCmeBadParam);
    cmd->uti = uti;
    if (callCrsmlRead(uti, cmd) != 0) {
        cfwReleaseUTI(uti);
        cme(cmd, kCmeBadParam);
    }
}

void crsmlRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    const uint8_t *data = answerBlock(event);
    freeLater(event);
    CrsmlCtx &c = *crsmlOf(cmd);
    if (ev->nEventId == kEvFileStatus) {
        if (ev->nType != 0)
            return cme(cmd, kCmeSimFailure);
        const bool usim = CFW_GetSimType(CFW_SIM_ID(simOf(cmd)));
        bool transparent = false;
        uint32_t recordLength = 0;
        // Reading by record needs a record file and a known length, so a transparent file or a
        // length of 0 is refused before any read.
        if (!fileShape(data, ev->nParam2 >> 16, usim, transparent, recordLength) || transparent ||
            recordLength == 0)
            return cme(cmd, kCmeBadParam);
        c.nLen = recordLength;
        return crsmlReadNext(cmd);
    }
    // Returns without a reply, so the command goes on waiting for its own answer.
    if (ev->nEventId != kEvReadRecord)
        return; // not an answer of this command
    if (ev->nType != 0)
        return cme(cmd, kCmeSimFailure);
    const uint32_t len = ev->nParam2 >> 16;
    // The longest prefix, "+CRSML:144,254,", has 15 characters, so the 32 extra bytes cover it and
    // the terminator.
    char *text = static_cast<char *>(malloc(len * 2 + 32));
    if (text == nullptr)
        return cme(cmd, kCmeNoMemory);
    const int n = snprintf(text, 32, "+CRSML:144,%u,", unsigned(c.nCurrentIndex));
    // Without data the line ends after the comma left by the prefix, and the record still counts
    // as read.
    if (data != nullptr)
        atSimBytesToHex(data, len, text + n, len * 2 + 1);
    // An information line, not the final reply: the command stays open until the OK after the last
    // record.
    atCmdRespInfoText(cmd->engine, text);
    free(text);
    // Start 3 and count 2 read records 3 and 4 and stop at 4. The count is at least 1, so the
    // subtraction cannot wrap.
    if (c.nCurrentIndex >= c.nStartIndex + c.nCount - 1)
        return atCmdRespOK(cmd->engine);
    c.nCurrentIndex++;
    crsmlReadNext(cmd);
}

} // namespace

extern "C" {

void atCmdHandleCRSM(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    const unsigned count = cmd->param_count;
    // One parameter is the short form of STATUS and two that of GET RESPONSE; the full form has
    // five, plus optional data and path.
    if (count != 1 && count != 2 && (count < 5 || count > 7))
        return cme(cmd, kCmeBadParam);
    bool paramok = true;
    // Clearing the lowest bit lets an odd code stand for the even one below it: 177 is handled as
    // 176, 193 as 192.
    const uint32_t command = zorv_atParamUint(cmd->params[0], &paramok) & ~1u;
    const uint32_t fileId = count >= 2 ? zorv_atParamUintInRange(cmd->params[1], 0, 0xFFFF, &paramok) : 0;
    if (!paramok)
        return cme(cmd, kCmeBadParam);
    if ((count == 1 && command != kStatus) || (count == 2 && command != kGetResponse))
        return cme(cmd, kCmeBadParam);
    if (command != kReadBinary && command != kReadRecord && command != kGetResponse && command != kUpdateBinary &&
        command != kUpdateRecord && command != kStatus)
        return cme(cmd, kCmeBadParam);
    auto *c = static_cast<CrsmCtx *>(calloc(1, sizeof(CrsmCtx)));
    if (c == nullptr)
        return cme(cmd, kCmeNoMemory);
    // An earlier context has to be destroyed before the pointer is overwritten, or it would leak.
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = c;
    // From here the context belongs to the command, so the error returns below do not free it.
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    c->command = command;
    if (count >= 5) {
        c->p1 = zorv_atParamUintInRange(cmd->params[2], 0, 255, &paramok);
        c->p2 = zorv_atParamUintInRange(cmd->params[3], 0, 255, &paramok);
        c->p3 = zorv_atParamUintInRange(cmd->params[4], 0, 255, &paramok);
        // A P3 of 0 is taken as 255. accessFile then accepts it only for a file or record of at
        // least 255 bytes, and an update must bring 510 hex digits.
        if (c->p3 == 0)
            c->p3 = 255;
    }
    if (!paramok)
        return cme(cmd, kCmeBadParam);
    const bool update = command == kUpdateBinary || command == kUpdateRecord;
    if (update && count < 6)
        return cme(cmd, kCmeBadParam);
    if (count >= 6) {
        const char *hex = zorv_atParamDefStr(cmd->params[5], "", &paramok);
        if (!paramok || hex == nullptr)
            return cme(cmd, kCmeBadParam);
        const size_t n = strlen(hex);
        // An update must bring exactly the bytes P3 announces: P3 4 needs 8 digits. For other
        // commands the data is only checked to be valid hex that fits the buffer.
        if (update && n != 2 * c->p3)
            return cme(cmd, kCmeBadParam);
        const int bytes = atSimHexToBytes(hex, n, c->data, sizeof c->data);
        if (bytes < 0)
            return cme(cmd, kCmeBadParam);
        c->dataLen = uint16_t(bytes);
    }
    uint8_t path[4] = {};
    uint8_t pathLen = 0;
    if (count == 7 && !takePath(cmd->params[6], path, pathLen))
        return cme(cmd, kCmeBadParam);
    const uint8_t sim = simOf(cmd);
    if (cardAbsent(sim))
        return cme(cmd, kCmeSimNotInserted);
    uint32_t stackId;
    // STATUS in its short form names no file, so the id depends on the card type alone. An empty
    // path uses the same lookup as no path.
    if (count == 1)
        stackId = CFW_GetSimType(CFW_SIM_ID(sim)) ? 2 : 0;
    else if (pathLen != 0)
        stackId = CFW_GetStackSimFileIDByPath_V2(uint16_t(fileId), path, pathLen, CFW_SIM_ID(sim));
    else
        stackId = CFW_GetStackSimFileID(uint16_t(fileId), 0, CFW_SIM_ID(sim));
    // The context and the requests carry an 8-bit id, so a wider lookup result is refused instead
    // of being cut to some other file's id.
    if (stackId > 0xFF)
        return cme(cmd, kCmeBadParam);
    c->stackId = uint8_t(stackId);
    const uint16_t uti = cfwRequestUTI(crsmRsp, cmd);
    if (uti == CFW_UTI_INVALID)
        return cme(cmd, kCmeBadParam);
    cmd->uti = uti;
    // Everything but STATUS starts with the file's status, even a plain read, because accessFile
    // checks the access against it.
    const uint32_t ret = command == kStatus ? callDfStatus(uti, cmd) : callFileStatus(uti, cmd);
    if (ret != 0) {
        cfwReleaseUTI(uti);
        cme(cmd, refusedCode(ret));
    }
}

void atCmdHandleCRSML(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    // paramok chains the parsing: a wrong count or a bad parameter skips the rest, so the upper
    // limit 255 - start is computed only from a valid start. Start 250 allows 1 to 5 records.
    bool paramok = cmd->param_count == 3;
    const uint32_t fileId = paramok ? zorv_atParamUintInRange(cmd->params[0], 0, 0xFFFF, &paramok) : 0;
    const uint32_t start = paramok ? zorv_atParamUintInRange(cmd->params[1], 1, 254, &paramok) : 0;
    // At least one record, and none past the last record number (254).
    const uint32_t count = paramok ? zorv_atParamUintInRange(cmd->params[2], 1, 255 - start, &paramok) : 0;
    if (!paramok)
        return cme(cmd, kCmeBadParam);
    auto *c = static_cast<CrsmlCtx *>(calloc(1, sizeof(CrsmlCtx)));
    if (c == nullptr)
        return cme(cmd, kCmeNoMemory);
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = c;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    // Reading begins at the start record; crsmlRsp moves nCurrentIndex on, while nStartIndex stays
    // to compute the last one.
    c->nStartIndex = c->nCurrentIndex = start;
    c->nCount = count;
    c->nFileID = fileId;
    const uint8_t sim = simOf(cmd);
    if (cardAbsent(sim))
        return cme(cmd, kCmeSimNotInserted);
    const uint32_t stackId = CFW_GetStackSimFileID(uint16_t(fileId), uint16_t(fileId >> 16), CFW_SIM_ID(sim));
    if (stackId > 0xFF)
        return cme(cmd, kCmeBadParam);
    c->stackId = uint8_t(stackId);
    const uint16_t uti = cfwRequestUTI(crsmlRsp, cmd);
    if (uti == CFW_UTI_INVALID)
        return cme(cmd, kCmeBadParam);
    cmd->uti = uti;
    // The status comes first because the reads need the record length; crsmlRsp starts them once
    // it is known.
    if (const uint32_t ret = callCrsmlStatus(uti, cmd)) {
        cfwReleaseUTI(uti);
        cme(cmd, refusedCode(ret));
    }
}

} // extern "C"
