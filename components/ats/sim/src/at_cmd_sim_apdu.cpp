// Generic APDUs (+CSIM) and logical channels (+CCHO, +CCHC, +CGLA).
//
// A logical channel belongs to the AT channel that opened it, on that
// channel's SIM: another channel can neither send APDUs on it nor close it.
// Card answers are printed only when they fit the answer buffer; a longer
// answer is an error, never cut short.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'A')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_sim_internal.h"
#include "ats_sim.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"

using namespace atsim;

namespace {

constexpr size_t kMaxApdu = 261;       // bytes of a command APDU
constexpr size_t kMaxApduHex = 522;    // its hex text
constexpr size_t kMaxAnswerData = 260; // data bytes of an answer before SW1 SW2
constexpr size_t kMaxAid = 16;         // ISO/IEC 7816-4: an AID is 1..16 bytes
constexpr unsigned kSessions = 8;

struct Session {
    uint8_t aid[20];
    uint8_t aid_len; // 0: the record is free
    uint8_t sim_channel;
    uint8_t channel_status; // 1 once the application is selected
    uint8_t sim;
    struct zv_dispatch *owner;
};

Session at_sim_session[kSessions];

// The APDU of a command while the modem has it.
struct ApduCtx {
    uint16_t len;
    uint8_t channel;
    uint8_t session; // +CCHO/+CCHC: the record worked on
    uint8_t apdu[kMaxApdu];
};

ApduCtx *newCtx(zv_at_cmd_t *cmd)
{
    auto *ctx = static_cast<ApduCtx *>(calloc(1, sizeof(ApduCtx)));
    if (ctx == nullptr)
        return nullptr;
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = ctx;
    cmd->async_ctx_destroy = zorv_at_async_param_free;
    return ctx;
}

ApduCtx *ctxOf(zv_at_cmd_t *cmd) { return static_cast<ApduCtx *>(cmd->async_ctx); }

const char *quotedText(zv_at_param_t *param)
{
    if (param == nullptr || param->type != ZORV_AT_PARAM_RAW || param->length == 0 || param->value[0] != '"')
        return nullptr;
    bool paramok = true;
    const char *text = zorv_atParamStr(param, &paramok);
    return paramok ? text : nullptr;
}

uint32_t callTpdu(uint16_t uti, zv_at_cmd_t *cmd)
{
    ApduCtx *ctx = ctxOf(cmd);
    return CFW_SimTPDUCommand(ctx->apdu, ctx->len, ctx->channel, uti, CFW_SIM_ID(simOf(cmd)));
}

// "<name>: <hex length>,\"<data><SW>\"" for +CSIM; +CGLA has no quotes.
// The answer carries the data in par1, its length in the low half of par2
// and the status word in the high half; without data, par1 is the status
// word.
void apduAnswer(zv_at_cmd_t *cmd, const osiEvent_t *event, bool csim)
{
    const CFW_EVENT *ev = cfwEvent(event);
    const uint8_t *data = answerBlock(event);
    freeLater(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeExecFailed);
    const size_t len = ev->nParam2 & 0xFFFF;
    const unsigned sw = ev->nParam2 >> 16;
    const char *name = cmd->desc != nullptr ? cmd->desc->name : "+CSIM";
    char head[48];
    if (len == 0 || data == nullptr) {
        snprintf(head, sizeof head, csim ? "%s: 4,\"%04X\"" : "%s: 4, %04X", name, unsigned(ev->nParam1 & 0xFFFF));
        return reply(cmd, head);
    }
    // More than an APDU answer holds: refused, never cut short.
    if (len > kMaxAnswerData)
        return cme(cmd, csim ? kCmeExecFailed : kCmeNoMemory);
    char *text = static_cast<char *>(malloc(len * 2 + 64));
    if (text == nullptr)
        return cme(cmd, kCmeNoMemory);
    int n = snprintf(text, 48, csim ? "%s: %u,\"" : "%s: %u, ", name, unsigned((len + 2) * 2));
    atSimBytesToHex(data, len, text + n, len * 2 + 1);
    n += int(len * 2);
    snprintf(text + n, 16, csim ? "%04X\"" : "%04X", sw);
    reply(cmd, text);
    free(text);
}

void csimRsp(void *ctx, const osiEvent_t *event) { apduAnswer(static_cast<zv_at_cmd_t *>(ctx), event, true); }
void cglaRsp(void *ctx, const osiEvent_t *event) { apduAnswer(static_cast<zv_at_cmd_t *>(ctx), event, false); }

// Decodes the hex APDU text whose length is given first.
bool takeApdu(zv_at_cmd_t *cmd, zv_at_param_t *lenParam, zv_at_param_t *textParam, ApduCtx *ctx, size_t minHex)
{
    bool paramok = true;
    const uint32_t hexLen = zorv_atParamUint(lenParam, &paramok);
    const char *hex = quotedText(textParam);
    if (!paramok || hex == nullptr || strlen(hex) != hexLen || hexLen % 2 != 0 || hexLen < minHex ||
        hexLen > kMaxApduHex)
        return false;
    const int bytes = atSimHexToBytes(hex, hexLen, ctx->apdu, sizeof ctx->apdu);
    if (bytes < 0)
        return false;
    ctx->len = uint16_t(bytes);
    (void)cmd;
    return true;
}

void freeSession(Session &s) { memset(&s, 0, sizeof s); }

Session *ownedSession(zv_at_cmd_t *cmd, uint32_t number)
{
    if (number < 1 || number > kSessions)
        return nullptr;
    Session &s = at_sim_session[number - 1];
    if (s.aid_len == 0 || s.owner != cmd->engine || s.sim != simOf(cmd))
        return nullptr;
    return &s;
}

// ---- +CCHO: open a channel, then select the application on it ----

void cchoRsp(void *ctx, const osiEvent_t *event);

uint32_t callOpen(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimManageChannel(0, 0, uti, CFW_SIM_ID(simOf(cmd))); }

uint32_t callSelect(uint16_t uti, zv_at_cmd_t *cmd)
{
    Session &s = at_sim_session[ctxOf(cmd)->session];
    return CFW_SimSelectApplication(s.aid, s.aid_len, s.sim_channel, uti, CFW_SIM_ID(simOf(cmd)));
}

uint32_t callClose(uint16_t uti, zv_at_cmd_t *cmd)
{
    Session &s = at_sim_session[ctxOf(cmd)->session];
    return CFW_SimManageChannel(0x80, s.sim_channel, uti, CFW_SIM_ID(simOf(cmd)));
}

void cchoFail(zv_at_cmd_t *cmd)
{
    freeSession(at_sim_session[ctxOf(cmd)->session]);
    cme(cmd, kCmeExecFailed);
}

void cchoCloseRsp(void *ctx, const osiEvent_t *)
{
    // The close after a failed selection: the command fails either way.
    cchoFail(static_cast<zv_at_cmd_t *>(ctx));
}

void cchoSelectRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    ApduCtx *c = ctxOf(cmd);
    if (ev->nType == 0) {
        at_sim_session[c->session].channel_status = 1;
        char line[16];
        snprintf(line, sizeof line, "%u", unsigned(c->session + 1));
        return reply(cmd, line);
    }
    if (!startRequest(cmd, cchoCloseRsp, callClose))
        freeSession(at_sim_session[c->session]);
}

void cchoRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType != 0 || ev->nParam1 == 0 || ev->nParam1 > 19)
        return cchoFail(cmd);
    at_sim_session[ctxOf(cmd)->session].sim_channel = uint8_t(ev->nParam1);
    if (!startRequest(cmd, cchoSelectRsp, callSelect))
        freeSession(at_sim_session[ctxOf(cmd)->session]);
}

void cchcRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeExecFailed);
    freeSession(at_sim_session[ctxOf(cmd)->session]);
    atCmdRespOK(cmd->engine);
}

} // namespace

namespace atsim {

bool atSimBytesToHex(const uint8_t *data, size_t size, char *out, size_t outSize)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (out == nullptr || outSize == 0)
        return false;
    if (size * 2 + 1 > outSize) {
        out[0] = '\0';
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 0x0F];
    }
    out[size * 2] = '\0';
    return true;
}

int atSimHexToBytes(const char *hex, size_t hexLen, uint8_t *out, size_t outSize)
{
    if (hex == nullptr || hexLen % 2 != 0 || hexLen / 2 > outSize)
        return -1;
    for (size_t i = 0; i < hexLen / 2; i++) {
        const int hi = zorv_atParamHex2Num(uint8_t(hex[2 * i]));
        const int lo = zorv_atParamHex2Num(uint8_t(hex[2 * i + 1]));
        if (hi < 0 || lo < 0)
            return -1;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return int(hexLen / 2);
}

} // namespace atsim

extern "C" {

void atCmdHandleCSIM(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    if (cmd->param_count != 2)
        return cme(cmd, kCmeBadParam);
    ApduCtx *ctx = newCtx(cmd);
    if (ctx == nullptr)
        return cme(cmd, kCmeNoMemory);
    if (!takeApdu(cmd, cmd->params[0], cmd->params[1], ctx, 8))
        return cme(cmd, kCmeBadParam);
    // Only the basic channel here: a logical channel is reached with +CGLA
    // on a session this AT channel opened.
    if ((ctx->apdu[0] & 0x03) != 0 || (ctx->apdu[0] & 0x40) != 0)
        return cme(cmd, kCmeNotAllowed);
    if (cardAbsent(simOf(cmd)))
        return cme(cmd, kCmeSimNotInserted);
    ctx->channel = 0;
    startRequest(cmd, csimRsp, callTpdu);
}

void atCmdHandleCCHO(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    const char *hex = cmd->param_count == 1 ? quotedText(cmd->params[0]) : nullptr;
    if (hex == nullptr)
        return cme(cmd, kCmeBadParam);
    const size_t hexLen = strlen(hex);
    // An AID longer than the record (or than any AID) is refused before a
    // channel is opened for it.
    uint8_t aid[kMaxAid];
    const int aidLen = hexLen <= kMaxAid * 2 ? atSimHexToBytes(hex, hexLen, aid, sizeof aid) : -1;
    if (aidLen < 1)
        return cme(cmd, kCmeBadParam);
    if (cardAbsent(simOf(cmd)))
        return cme(cmd, kCmeSimNotInserted);
    unsigned free = kSessions;
    for (unsigned i = 0; i < kSessions && free == kSessions; i++) {
        if (at_sim_session[i].aid_len == 0)
            free = i;
    }
    if (free == kSessions)
        return cme(cmd, kCmeExecFailed);
    ApduCtx *ctx = newCtx(cmd);
    if (ctx == nullptr)
        return cme(cmd, kCmeNoMemory);
    Session &s = at_sim_session[free];
    freeSession(s);
    memcpy(s.aid, aid, size_t(aidLen));
    s.aid_len = uint8_t(aidLen);
    s.sim = simOf(cmd);
    s.owner = cmd->engine;
    ctx->session = uint8_t(free);
    if (!startRequest(cmd, cchoRsp, callOpen))
        freeSession(s);
}

void atCmdHandleCCHC(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    bool paramok = cmd->param_count == 1;
    const uint32_t number = paramok ? zorv_atParamUintInRange(cmd->params[0], 1, kSessions, &paramok) : 0;
    Session *s = paramok ? ownedSession(cmd, number) : nullptr;
    if (s == nullptr || s->channel_status == 0)
        return cme(cmd, kCmeBadParam);
    ApduCtx *ctx = newCtx(cmd);
    if (ctx == nullptr)
        return cme(cmd, kCmeNoMemory);
    ctx->session = uint8_t(number - 1);
    startRequest(cmd, cchcRsp, callClose);
}

void atCmdHandleCGLA(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    bool paramok = cmd->param_count == 3;
    const uint32_t number = paramok ? zorv_atParamUintInRange(cmd->params[0], 1, kSessions, &paramok) : 0;
    if (!paramok)
        return cme(cmd, kCmeBadParam);
    Session *s = ownedSession(cmd, number);
    if (s == nullptr || s->channel_status == 0)
        return cme(cmd, kCmeExecFailed);
    ApduCtx *ctx = newCtx(cmd);
    if (ctx == nullptr)
        return cme(cmd, kCmeNoMemory);
    if (!takeApdu(cmd, cmd->params[1], cmd->params[2], ctx, 8))
        return cme(cmd, kCmeBadParam);
    // The class byte names the session's channel, whatever the host typed.
    ctx->apdu[0] = uint8_t((ctx->apdu[0] & 0xF0) | (s->sim_channel & 0x0F));
    ctx->channel = s->sim_channel;
    startRequest(cmd, cglaRsp, callTpdu);
}

} // extern "C"
