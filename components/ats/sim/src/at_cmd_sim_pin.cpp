// SIM PIN, lock and card-state commands (+CPIN, +CLCK, +CPWD, +ZPINC) and
// the SIM's identity reads (+CIMI, +CCID/+ICCID/+ZCCID, +CEID).
//
// Each handler runs on ZV_ATC and either answers at once or starts a modem
// request bound to a transaction id; the answer finishes the command on
// ZUTIHandle. The card's state is asked of the modem when the command runs,
// so an absent card answers "SIM not inserted" (10) and a card waiting for
// its PIN or PUK answers 11 or 12, whatever command asked.
//
// PINs and PUKs are never traced; the copies a command keeps while it waits
// for the modem are wiped when the command ends.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'S', 'M')

#include "ats_sim.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "at_sim_internal.h"
#include "cfw_event.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"

// A weak reference: its address is null when no definition is linked, and `atSimCmeOf` tests that
// before calling.
extern "C" int atCfwToCmeError(uint32_t nCfwErrorCode) __attribute__((weak));

namespace atsim {

// The cast relies on both event types having the same layout, so a callback can read the modem's
// fields straight from the event it was given.
const CFW_EVENT *cfwEvent(const osiEvent_t *event) { return reinterpret_cast<const CFW_EVENT *>(event); }

// Anything but 1 counts as SIM 0, a negative result from the dispatcher included, so the value can
// be used as an index or a SIM id without another check.
uint8_t simOf(zv_at_cmd_t *cmd)
{
    const int sim = zorv_get_sim_by_dispatch(cmd->engine);
    return sim == 1 ? 1 : 0;
}

void cme(zv_at_cmd_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }

// Sends the text together with the final OK and so ends the command; a handler calls it once, as
// its last step.
void reply(zv_at_cmd_t *cmd, const char *text)
{
    zorv_atResp(cmd->engine, ATCI_RESULT_CODE_OK, ZORV_AT_RES_OK, text, 1);
}

bool cardAbsent(uint8_t sim) { return CFW_GetSimStatus(CFW_SIM_ID(sim)) == CFW_SIM_ABSENT; }

// False means that the command has already been answered with an error, so a caller must not
// answer it again. On true, `cb` owns the answer.
bool startRequest(zv_at_cmd_t *cmd, osiEventCallback_t cb, uint32_t (*call)(uint16_t uti, zv_at_cmd_t *cmd))
{
    const uint16_t uti = cfwRequestUTI(cb, cmd);
    if (uti == CFW_UTI_INVALID) {
        cme(cmd, kCmeExecFailed);
        return false;
    }
    // Stored before the request goes out. In a chain of requests, such as state, entry and
    // follow-up, the id of the newest one replaces the one before.
    cmd->uti = uti;
    const uint32_t ret = call(uti, cmd);
    if (ret != 0) {
        // A refusal at the call itself brings no event, so the id is released here and the modem's
        // code is mapped to a +CME number.
        cfwReleaseUTI(uti);
        cme(cmd, atSimCmeOf(ret));
        return false;
    }
    return true;
}

// The caller is done after this call, whatever happens: the command has been answered or a request
// is under way.
void askCard(zv_at_cmd_t *cmd, osiEventCallback_t cb, uint32_t (*call)(uint16_t uti, zv_at_cmd_t *cmd))
{
    if (cardAbsent(simOf(cmd)))
        return cme(cmd, kCmeSimNotInserted);
    startRequest(cmd, cb, call);
}

const uint8_t *answerBlock(const osiEvent_t *event)
{
    // `param1` is a pointer only when the event is flagged as carrying a block; in other events it
    // is a plain number that must not be dereferenced.
    if ((rpcEventBlocks(event) & RPC_EVENT_BLOCK_PAR1) == 0)
        return nullptr;
    return reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
}

// Does nothing for an event without a block, so callbacks can call it first thing, before they
// look at the result. They go on reading the block afterwards, within the same callback.
void freeLater(const osiEvent_t *event)
{
    if (const uint8_t *block = answerBlock(event))
        atMemFreeLater(const_cast<uint8_t *>(block));
}

} // namespace atsim

using namespace atsim;

extern "C" {

// The service class of 27.007 as the modem's supplementary services code
// it: 2..8 are data, fax, SMS and the data kinds; the rest (voice, 0 for
// all) 11.
uint8_t SS_ClassToCFWClass(uint8_t cls)
{
    // Indexed by class minus 2: class 2 gives 20, class 4 gives 13 and class 8 gives 16.
    static const uint8_t kByClass[7] = {20, 11, 13, 11, 11, 11, 16};
    return cls >= 2 && cls <= 8 ? kByClass[cls - 2] : 11;
}

} // extern "C"

namespace {

// What a PIN command keeps while it waits for the modem.
struct PinCtx {
    uint32_t error;     // the modem's error of a failed entry
    uint8_t priorState; // the authentication state before the entry
    // Two letters packed by `fac`. +CPINR stores its numeric code here instead, and +ZPINC leaves
    // 0 to ask for both of its lines.
    uint16_t fac;
    // The +CLCK mode: 0 and 1 set the lock, 2 asks for it.
    uint8_t mode;
    uint8_t ssClass; // the call-barring service class as the modem codes it
    // A `newLen` of 0 means that there is no second code; `lockStateRsp` also tells +CPWD from
    // +CLCK by it.
    uint8_t pinLen, newLen;
    // Eight characters and a terminator.
    char pin[9], newPin[9];
};

// Installed by `newCtx` as the destroy hook. It wipes `sizeof(PinCtx)` bytes whatever the context
// is, so it must be paired with a `PinCtx` and nothing smaller.
void wipeCtx(zv_at_cmd_t *cmd)
{
    if (cmd->async_ctx != nullptr) {
        // Through a volatile pointer, because the compiler could drop plain writes to memory that
        // is about to be freed.
        volatile uint8_t *p = static_cast<volatile uint8_t *>(cmd->async_ctx);
        for (size_t i = 0; i < sizeof(PinCtx); i++)
            p[i] = 0;
    }
    zorv_at_async_param_free(cmd);
}

// Null means that memory ran out, and the command's earlier context is then still in place. On
// success the earlier context is destroyed first. Handlers may return early without freeing
// anything: the hook does it when the command ends.
PinCtx *newCtx(zv_at_cmd_t *cmd)
{
    auto *ctx = static_cast<PinCtx *>(calloc(1, sizeof(PinCtx)));
    if (ctx == nullptr)
        return nullptr;
    if (cmd->async_ctx_destroy != nullptr)
        cmd->async_ctx_destroy(cmd);
    cmd->async_ctx = ctx;
    cmd->async_ctx_destroy = wipeCtx;
    return ctx;
}

// Null if the handler made no context. The callbacks that use the result unchecked depend on their
// handler having called `newCtx` first.
PinCtx *ctxOf(zv_at_cmd_t *cmd) { return static_cast<PinCtx *>(cmd->async_ctx); }

// A password of 4..8 characters; `digits` asks for decimal digits only.
bool takeCode(zv_at_param_t *param, bool digits, char (&out)[9], uint8_t &len)
{
    bool paramok = true;
    const char *text = nullptr;
    // A quoted code goes through the string reader, an unquoted one is taken as raw text, so
    // `"1234"` and `1234` both yield four characters. A command that insists on quotes has to
    // check for them itself.
    if (param != nullptr && param->type == ZORV_AT_PARAM_RAW && param->length > 0 && param->value[0] == '"')
        text = zorv_atParamStr(param, &paramok);
    else
        text = zorv_atParamRawText(param, &paramok);
    if (!paramok || text == nullptr)
        return false;
    const size_t n = strlen(text);
    if (n < 4 || n > 8)
        return false;
    for (size_t i = 0; digits && i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    // Nothing is written to `out` or `len` until all checks have passed; a refused code leaves
    // both as they were.
    memcpy(out, text, n);
    out[n] = '\0';
    len = uint8_t(n);
    return true;
}

// ---- the PIN-failure follow-up: a wrong code that used the last attempt
// turns the answer into "SIM PUK required" ----

void followUpStatusRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    PinCtx *pc = ctxOf(cmd);
    const uint32_t error = pc != nullptr ? pc->error : 0;
    if (ev->nType == 0 && ev->nParam1 == MAL_SIM_AUTH_SIMPUK)
        return cme(cmd, kCmePukRequired);
    cme(cmd, atSimCmeOf(error));
}

uint32_t callAuthStatus(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimGetAuthenticationStatus(uti, CFW_SIM_ID(simOf(cmd))); }

// Ends the command after a wrong code. If the card was already waiting for its PUK, the wrong code
// was a PUK and the answer is known. Otherwise the card's state is asked once more, since the
// failed try may have been the last one.
void pinFailed(zv_at_cmd_t *cmd, uint32_t error)
{
    PinCtx *pc = ctxOf(cmd);
    if (pc == nullptr && (pc = newCtx(cmd)) == nullptr)
        return cme(cmd, atSimCmeOf(error));
    if (pc->priorState == MAL_SIM_AUTH_SIMPUK)
        return cme(cmd, kCmeIncorrectPassword);
    pc->error = error;
    startRequest(cmd, followUpStatusRsp, callAuthStatus);
}

// ---- +CPIN ----

void cpinReadRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeSimNotInserted);
    const uint32_t state = ev->nParam1;
    const char *text;
    // Three modem states mean that no code is needed, and all of them print the READY text.
    if (state == MAL_SIM_AUTH_READY || state == MAL_SIM_AUTH_PIN1_READY || state == MAL_SIM_AUTH_PIN1_DISABLE)
        text = gCpinStr[MAL_SIM_AUTH_READY];
    else if (state >= MAL_SIM_AUTH_SIMPIN && state <= MAL_SIM_AUTH_CORPORATEPUK)
        text = gCpinStr[state];
    else
        return cme(cmd, kCmeSimNotInserted);
    char line[48];
    snprintf(line, sizeof line, "%s: %s", cmd->desc != nullptr ? cmd->desc->name : "+CPIN", text);
    reply(cmd, line);
}

// Shared by +CPIN and +CPIN2. An entry succeeds only if the event type and `nParam1` are both 0;
// an event of type 0 with a code in `nParam1` is a wrong entry.
void cpinEnterRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType == 0 && ev->nParam1 == 0)
        return atCmdRespOK(cmd->engine);
    pinFailed(cmd, ev->nParam1);
}

// The 1 before the transaction id picks the first PIN; `callEnter2` passes 2 there. With one
// parameter `newLen` is 0 and the second code is empty.
uint32_t callEnter(uint16_t uti, zv_at_cmd_t *cmd)
{
    PinCtx *pc = ctxOf(cmd);
    return CFW_SimEnterAuthentication(reinterpret_cast<uint8_t *>(pc->pin), pc->pinLen,
                                      reinterpret_cast<uint8_t *>(pc->newPin), pc->newLen, 1, uti,
                                      CFW_SIM_ID(simOf(cmd)));
}

// The card's state decides whether there is a code to enter at all.
void cpinStateRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeSimNotInserted);
    // A card that waits for neither PIN nor PUK has nothing to enter, and the code is not sent to
    // it.
    if (ev->nParam1 != MAL_SIM_AUTH_SIMPIN && ev->nParam1 != MAL_SIM_AUTH_SIMPUK)
        return cme(cmd, kCmeNotAllowed);
    // Kept for `pinFailed`, which has to know whether the code just refused was a PIN or a PUK.
    ctxOf(cmd)->priorState = uint8_t(ev->nParam1);
    startRequest(cmd, cpinEnterRsp, callEnter);
}

void cpinSet(zv_at_cmd_t *cmd)
{
    if (cmd->param_count < 1 || cmd->param_count > 2)
        return cme(cmd, kCmeBadParam);
    PinCtx *pc = newCtx(cmd);
    if (pc == nullptr)
        return cme(cmd, kCmeNoMemory);
    if (!takeCode(cmd->params[0], false, pc->pin, pc->pinLen))
        return cme(cmd, kCmeBadParam);
    // Two codes mean PUK and new PIN, and a PUK has 8 characters. `"12345678","1234"` goes on,
    // while `"1234","5678"` is refused before the modem is asked.
    if (cmd->param_count == 2 && (!takeCode(cmd->params[1], false, pc->newPin, pc->newLen) || pc->pinLen != 8))
        return cme(cmd, kCmeBadParam);
    // First of up to four stages: card state, entry, and after a wrong code the follow-up status,
    // each started by the callback of the one before.
    askCard(cmd, cpinStateRsp, callAuthStatus);
}

// ---- +CLCK and +CPWD ----

constexpr uint16_t fac(char a, char b) { return uint16_t(uint8_t(a) << 8 | uint8_t(b)); }

// Ends with a null name, which the lookup needs to find the end of the table. New entries go
// before it.
const zorv_ValueStrMap_t gClckTypeVSMap[] = {
    {fac('A', 'O'), "AO"}, {fac('O', 'I'), "OI"}, {fac('O', 'X'), "OX"}, {fac('A', 'I'), "AI"},
    {fac('I', 'R'), "IR"}, {fac('A', 'B'), "AB"}, {fac('A', 'G'), "AG"}, {fac('A', 'C'), "AC"},
    {fac('S', 'C'), "SC"}, {fac('P', 'S'), "PS"}, {fac('P', '2'), "P2"}, {fac('P', 'F'), "PF"},
    {fac('P', 'N'), "PN"}, {fac('P', 'U'), "PU"}, {fac('P', 'P'), "PP"}, {fac('P', 'C'), "PC"},
    {fac('F', 'D'), "FD"}, {0, nullptr},
};

void clckGetRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    // Type 0xF0 carries a modem error code in `nParam1`, which can be mapped; other failures bring
    // no code that this answer uses.
    if (ev->nType == 0xF0)
        return cme(cmd, atSimCmeOf(ev->nParam1));
    if (ev->nType != 0)
        return cme(cmd, kCmeBadParam);
    char line[24];
    snprintf(line, sizeof line, "+CLCK: %u", unsigned(ev->nParam1 & 0xFF));
    reply(cmd, line);
}

// Setting a lock and changing a password share this answer: a wrong code
// goes through the PIN-failure follow-up.
void pinChangeRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType == 0)
        return atCmdRespOK(cmd->engine);
    if (ev->nType == 0xF0)
        return pinFailed(cmd, ev->nParam1);
    cme(cmd, kCmeExecFailed);
}

uint32_t callGetLock(uint16_t uti, zv_at_cmd_t *cmd)
{
    return CFW_SimGetFacilityLock(ctxOf(cmd)->fac, uti, CFW_SIM_ID(simOf(cmd)));
}

uint32_t callSetLock(uint16_t uti, zv_at_cmd_t *cmd)
{
    PinCtx *pc = ctxOf(cmd);
    return CFW_SimSetFacilityLock(pc->fac, reinterpret_cast<uint8_t *>(pc->pin), pc->pinLen, pc->mode, uti,
                                  CFW_SIM_ID(simOf(cmd)));
}

uint32_t callChangePwd(uint16_t uti, zv_at_cmd_t *cmd)
{
    PinCtx *pc = ctxOf(cmd);
    return CFW_SimChangePassword(pc->fac, reinterpret_cast<uint8_t *>(pc->pin), pc->pinLen,
                                 reinterpret_cast<uint8_t *>(pc->newPin), pc->newLen, uti, CFW_SIM_ID(simOf(cmd)));
}

// The card's own PIN state first: a card that waits for its PIN or PUK
// cannot change a lock or a password.
void lockStateRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeSimNotInserted);
    PinCtx *pc = ctxOf(cmd);
    // Should the code prove wrong, `pinFailed` compares this with the PUK state. That state is
    // refused below, so a wrong code from here leads to the follow-up status request.
    pc->priorState = uint8_t(ev->nParam1);
    if (ev->nParam1 == MAL_SIM_AUTH_SIMPIN)
        return cme(cmd, kCmePinRequired);
    if (ev->nParam1 == MAL_SIM_AUTH_SIMPUK)
        return cme(cmd, kCmePukRequired);
    // +CPWD always stores a new code, so `newLen` is not 0; +CLCK never does. What is left is
    // split by mode: 2 asks for the lock, 0 and 1 set it.
    if (pc->newLen != 0 || pc->fac == fac('P', '2'))
        startRequest(cmd, pinChangeRsp, callChangePwd);
    else if (pc->mode == 2)
        startRequest(cmd, clckGetRsp, callGetLock);
    else
        startRequest(cmd, pinChangeRsp, callSetLock);
}

// ---- call barring ----

// The answer's error type and code as a +CME number: the network's return
// errors (types 250 and 252) by their code, other kinds of failure by type.
} // namespace

extern "C" int AT_SS_QUERYERR(uint8_t type, uint16_t error)
{
    static const uint8_t kByCode[14] = {3, 3, 3, 50, 23, 50, 50, 50, 50, 50, 0, 0, 0, 0};
    // Codes 10 to 23 index the table: 10 gives 3 and 14 gives 23. A code of 24 falls outside and
    // gives 50. The test for at least 10 comes first because the subtraction would go negative for
    // smaller codes.
    if (type == 250 || type == 252)
        return error >= 10 && error - 10 < 14 ? kByCode[error - 10] : 50;
    if (type == 251 || type == 253 || type == 254)
        return 4;
    return 50;
}

namespace {

// A code the table has no number for still ends the command.
void ssError(zv_at_cmd_t *cmd, const CFW_EVENT *ev)
{
    // Supplementary services put their error code in `nParam2`, unlike the SIM answers, which use
    // `nParam1`. Codes 20 to 23 map to 0 in the table and end as `kCmeExecFailed`.
    const int code = AT_SS_QUERYERR(ev->nType, uint16_t(ev->nParam2));
    cme(cmd, code != 0 ? code : kCmeExecFailed);
}

void clckSsQueryRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType >= 0xF0)
        return ssError(cmd, ev);
    if (ev->nType != 0)
        return cme(cmd, kCmeBadParam);
    char line[32];
    // Two bytes of `nParam2` are printed, the low one first: 0x1401 gives `+CLCK:1,20`. The second
    // number is in the modem's coding and is not mapped back.
    snprintf(line, sizeof line, "+CLCK:%u,%u", unsigned(ev->nParam2 & 0xFF), unsigned(ev->nParam2 >> 8 & 0xFF));
    reply(cmd, line);
}

// Unlike `pinChangeRsp`, a failure here does not go through the PIN follow-up: the barring
// password belongs to the network, not to the card.
void clckSsSetRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType == 0)
        return atCmdRespOK(cmd->engine);
    if (ev->nType >= 0xF0)
        return ssError(cmd, ev);
    cme(cmd, kCmeBadParam);
}

uint32_t callSsQuery(uint16_t uti, zv_at_cmd_t *cmd)
{
    PinCtx *pc = ctxOf(cmd);
    uint8_t cls = pc->ssClass;
    switch (cls) {
    case 1: cls = 11; break;
    case 2: cls = 16; break;
    case 4: cls = 13; break;
    case 7: cls = 20; break;
    default: break;
    }
    return CFW_SsQueryFacilityLock(pc->fac, cls, uti, CFW_SIM_ID(simOf(cmd)));
}

uint32_t callSsSet(uint16_t uti, zv_at_cmd_t *cmd)
{
    PinCtx *pc = ctxOf(cmd);
    return CFW_SsSetFacilityLock(pc->fac, reinterpret_cast<uint8_t *>(pc->pin), pc->pinLen, pc->ssClass, pc->mode,
                                 uti, CFW_SIM_ID(simOf(cmd)));
}

// The third parameter changes its meaning with the mode: a password when setting (0 or 1), the
// class when asking (2). So `"SC",1,"1234"` and `"AO",2,1` are both complete. The count checks
// rule out the mixed forms before the context is made.
void clckSet(zv_at_cmd_t *cmd)
{
    bool paramok = cmd->param_count >= 2 && cmd->param_count <= 4;
    const uint32_t facility = paramok ? zorv_atParamUintByStrMap(cmd->params[0], gClckTypeVSMap, &paramok) : 0;
    const uint32_t mode = paramok ? zorv_atParamUint(cmd->params[1], &paramok) : 0;
    if (!paramok || mode > 2)
        return cme(cmd, kCmeBadParam);
    // Guarantees that `params[2]` exists for the password read below.
    if (mode < 2 && cmd->param_count < 3)
        return cme(cmd, kCmeBadParam);
    if (mode == 2 && cmd->param_count > 3)
        return cme(cmd, kCmeBadParam);
    PinCtx *pc = newCtx(cmd);
    if (pc == nullptr)
        return cme(cmd, kCmeNoMemory);
    pc->fac = uint16_t(facility);
    pc->mode = uint8_t(mode);
    if (mode < 2) {
        const zv_at_param_t *pwd = cmd->params[2];
        // The password must be quoted: an unquoted one is refused.
        if (pwd->type != ZORV_AT_PARAM_RAW || pwd->length == 0 || pwd->value[0] != '"' ||
            !takeCode(cmd->params[2], true, pc->pin, pc->pinLen))
            return cme(cmd, kCmeBadParam);
    }
    // The class is the last parameter in both forms, the fourth when setting and the third when
    // asking. If it is not given, 0 is used.
    const uint32_t klass = cmd->param_count == 4 || (mode == 2 && cmd->param_count == 3)
                               ? zorv_atParamDefUint(cmd->params[cmd->param_count - 1], 0, &paramok)
                               : 0;
    if (!paramok)
        return cme(cmd, kCmeBadParam);
    // SC and FD are locks on the card and need its state first. The other facilities go straight
    // to the network request, without `askCard` and its check for a card.
    if (facility != fac('S', 'C') && facility != fac('F', 'D')) {
        // Call barring: a network service, asked of the modem's
        // supplementary services.
        pc->ssClass = SS_ClassToCFWClass(uint8_t(klass));
        if (mode == 2)
            startRequest(cmd, clckSsQueryRsp, callSsQuery);
        else
            startRequest(cmd, clckSsSetRsp, callSsSet);
        return;
    }
    askCard(cmd, lockStateRsp, callAuthStatus);
}

void cpwdSet(zv_at_cmd_t *cmd)
{
    bool paramok = cmd->param_count >= 2 && cmd->param_count <= 3;
    static const zorv_ValueStrMap_t kFacs[] = {{fac('S', 'C'), "SC"}, {fac('P', '2'), "P2"}, {0, nullptr}};
    const uint32_t facility = paramok ? zorv_atParamUintByStrMap(cmd->params[0], kFacs, &paramok) : 0;
    if (!paramok)
        return cme(cmd, kCmeBadParam);
    PinCtx *pc = newCtx(cmd);
    if (pc == nullptr)
        return cme(cmd, kCmeNoMemory);
    pc->fac = uint16_t(facility);
    // With three parameters the old code comes before the new one. With two, the single code is
    // stored as the new one and `pinLen` stays 0, so the modem is given an empty old code. In both
    // cases `newLen` is set, which sends `lockStateRsp` to the password change.
    if (cmd->param_count == 3) {
        if (!takeCode(cmd->params[1], true, pc->pin, pc->pinLen) ||
            !takeCode(cmd->params[2], true, pc->newPin, pc->newLen))
            return cme(cmd, kCmeBadParam);
    } else if (!takeCode(cmd->params[1], true, pc->newPin, pc->newLen)) {
        return cme(cmd, kCmeBadParam);
    }
    askCard(cmd, lockStateRsp, callAuthStatus);
}

// ---- the attempts left: +ZPINC, +CPINR, ^CPINC, +CPIN2? ----

unsigned triesOf(uint32_t word, unsigned field) { return unsigned(word >> (4 * field) & 0xF); }
// Positions of the counters in that word, from the lowest four bits up; the values are shift
// factors and must not be renumbered.
enum { kPin1 = 0, kPuk1 = 1, kPin2 = 2, kPuk2 = 3 };

// +ZPINC's lines: "SC" (PIN1, PUK1) and "P2" (PIN2, PUK2); `which` 0 both.
void zpincRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeSimNotInserted);
    // The authentication status event brings the state in `nParam1` and the attempts left in
    // `nParam2`. The callbacks of this section use the second.
    const uint32_t t = ev->nParam2;
    // 0, from a read or a missing context, selects both lines.
    const uint16_t which = ctxOf(cmd) != nullptr ? ctxOf(cmd)->fac : 0;
    char text[64];
    if (which == fac('S', 'C'))
        snprintf(text, sizeof text, "+ZPINC: \"SC\",%u,%u", triesOf(t, kPin1), triesOf(t, kPuk1));
    else if (which == fac('P', '2'))
        snprintf(text, sizeof text, "+ZPINC: \"P2\",%u,%u", triesOf(t, kPin2), triesOf(t, kPuk2));
    else
        snprintf(text, sizeof text, "+ZPINC: \"SC\",%u,%u\r\n+ZPINC: \"P2\",%u,%u", triesOf(t, kPin1),
                 triesOf(t, kPuk1), triesOf(t, kPin2), triesOf(t, kPuk2));
    reply(cmd, text);
}

// +CPINR's codes and what each prints.
const zorv_ValueStrMap_t gCpinrStr[] = {
    {2, "SIM PIN"},     {3, "SIM PUK"},  {4, "PH-SIM PIN"}, {5, "PH-FSIM PIN"}, {6, "PH-FSIM PUK"},
    {7, "SIM PIN2"},    {8, "SIM PUK2"}, {25, "SIM*"},      {26, "*SIM*"},      {0, nullptr},
};

// Prints one line for a single code, and all four for the wildcard codes 25 and 26.
void cpinrRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    if (ev->nType != 0)
        return cme(cmd, kCmeSimNotInserted);
    const uint32_t t = ev->nParam2;
    struct Line {
        uint16_t code;
        const char *name;
        // `full` is the number of attempts of a fresh code, a constant that is printed beside the
        // count the card reports.
        unsigned field, full;
    };
    static const Line kLines[] = {{2, "SIM PIN", kPin1, 3}, {3, "SIM PUK", kPuk1, 10},
                                  {7, "SIM PIN2", kPin2, 3}, {8, "SIM PUK2", kPuk2, 10}};
    // `atCmdHandleCPINR` stores its numeric code in `fac`, so this is not a pair of packed
    // letters.
    const uint16_t code = ctxOf(cmd)->fac;
    for (const Line &l : kLines) {
        if (code != l.code && code != 25 && code != 26)
            continue;
        char text[48];
        snprintf(text, sizeof text, "+CPINR: %s,%u,%u", l.name, triesOf(t, l.field), l.full);
        // Lines go out one at a time as information text, and the final OK follows after the loop;
        // `reply` would end the command at the first line.
        atCmdRespInfoText(cmd->engine, text);
    }
    atCmdRespOK(cmd->engine);
}

void cpincRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    // A modem error that comes with a code is mapped; without one the card is taken as missing.
    if (ev->nType != 0)
        return cme(cmd, ev->nType == 0xF0 && ev->nParam1 != 0 ? atSimCmeOf(ev->nParam1) : kCmeSimNotInserted);
    const uint32_t t = ev->nParam2;
    char text[32];
    snprintf(text, sizeof text, "^CPINC:%u,%u,%u,%u", triesOf(t, kPin1), triesOf(t, kPuk1), triesOf(t, kPin2),
             triesOf(t, kPuk2));
    reply(cmd, text);
}

void cpin2ReadRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    // The answer's error is a modem code, not a +CME number: no card.
    if (ev->nType != 0)
        return cme(cmd, kCmeSimNotInserted);
    const uint32_t t = ev->nParam2;
    const char *state;
    // The order of the tests matters. A PUK2 with no attempts left means a blocked PIN2 whatever
    // the PIN2 count says, so it is looked at first. The word 0xA0A3 has 10 tries for PUK2 and 0
    // for PIN2 and gives the SIMPUK2 text.
    if (triesOf(t, kPuk2) == 0)
        state = gCpinStr[MAL_SIM_AUTH_PIN2BLOCK];
    else if (triesOf(t, kPin2) == 0)
        state = gCpinStr[MAL_SIM_AUTH_SIMPUK2];
    else if (triesOf(t, kPin2) == 3)
        state = gCpinStr[MAL_SIM_AUTH_READY];
    else if (triesOf(t, kPin2) <= 2)
        state = gCpinStr[MAL_SIM_AUTH_SIMPIN2];
    else
        return cme(cmd, kCmeNotSupported);
    char text[32];
    snprintf(text, sizeof text, "+CPIN2: %s", state);
    reply(cmd, text);
}

uint32_t callEnter2(uint16_t uti, zv_at_cmd_t *cmd)
{
    PinCtx *pc = ctxOf(cmd);
    return CFW_SimEnterAuthentication(reinterpret_cast<uint8_t *>(pc->pin), pc->pinLen,
                                      reinterpret_cast<uint8_t *>(pc->newPin), pc->newLen, 2, uti,
                                      CFW_SIM_ID(simOf(cmd)));
}

// ---- identity reads ----

uint32_t callProviderId(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimGetProviderId(uti, CFW_SIM_ID(simOf(cmd))); }
uint32_t callIccid(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimGetICCID(uti, CFW_SIM_ID(simOf(cmd))); }
uint32_t callEid(uint16_t uti, zv_at_cmd_t *cmd) { return CFW_SimGetEID(uti, CFW_SIM_ID(simOf(cmd))); }

// Common to the three identity reads: type 0xF0 has a modem code to map, other failures get the
// general error.
int answerError(const CFW_EVENT *ev) { return ev->nType == 0xF0 ? atSimCmeOf(ev->nParam1) : kCmeExecFailed; }

// The IMSI: at most 15 digits; a longer or non-digit answer is refused,
// never cut short.
void cimiRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    // Comes before the checks so that each return releases the block; `data` below still points
    // into it, as the release is deferred.
    freeLater(event);
    if (ev->nType != 0)
        return cme(cmd, answerError(ev));
    const char *data = reinterpret_cast<const char *>(answerBlock(event));
    const uint32_t len = ev->nParam2;
    // At least five digits are asked for, the MCC and a two-digit MNC; the upper limit keeps the
    // copy and its terminator within `imsi[16]`.
    if (data == nullptr || len < 5 || len > 15)
        return cme(cmd, kCmeExecFailed);
    char imsi[16];
    for (uint32_t i = 0; i < len; i++) {
        if (data[i] < '0' || data[i] > '9')
            return cme(cmd, kCmeExecFailed);
        imsi[i] = data[i];
    }
    imsi[len] = '\0';
    reply(cmd, imsi);
}

void iccidRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    freeLater(event);
    if (ev->nType != 0)
        return cme(cmd, answerError(ev));
    const uint8_t *bcd = answerBlock(event);
    // The ICCID is 10 bytes on the card: a longer answer is not an ICCID.
    if (bcd == nullptr || ev->nParam2 == 0 || ev->nParam2 > 10)
        return cme(cmd, kCmeExecFailed);
    // Ten bytes hold up to 20 digits, plus the terminator.
    char digits[21];
    // No digits at all means that the first half-byte was already filler, so there is no ICCID to
    // print.
    if (atSimBcdToDigits(bcd, ev->nParam2, digits, sizeof digits) == 0)
        return cme(cmd, kCmeExecFailed);
    char line[48];
    snprintf(line, sizeof line, "%s: %s", cmd->desc != nullptr ? cmd->desc->name : "+CCID", digits);
    reply(cmd, line);
}

void eidRsp(void *ctx, const osiEvent_t *event)
{
    auto *cmd = static_cast<zv_at_cmd_t *>(ctx);
    const CFW_EVENT *ev = cfwEvent(event);
    freeLater(event);
    if (ev->nType != 0)
        return cme(cmd, answerError(ev));
    const uint8_t *eid = answerBlock(event);
    // An EID is 16 bytes: anything else (a card without one) is an error.
    if (eid == nullptr || ev->nParam2 != 16)
        return cme(cmd, kCmeExecFailed);
    // Two hex digits for each of the 16 bytes, plus the terminator.
    char hex[33];
    atSimBytesToHex(eid, 16, hex, sizeof hex);
    reply(cmd, hex);
}

// The execute form of a read that needs a card: absent gives 10.
void identityRead(zv_at_cmd_t *cmd, osiEventCallback_t cb, uint32_t (*call)(uint16_t, zv_at_cmd_t *),
                  int otherForms)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_EXE)
        return cme(cmd, otherForms);
    askCard(cmd, cb, call);
}

} // namespace

extern "C" {

// Indexed by the modem's authentication state, so the order must follow the `MAL_SIM_AUTH_`
// values. An entry put in the middle would shift the text of the states after it.
const char *const gCpinStr[22] = {
    "READY",       "PIN1 READY",  "SIM PIN",       "SIM PUK",       "PH-SIM PIN",  "PH-FSIM PIN",
    "PH-FSIM PUK", "SIM PIN2",    "SIM PUK2",      "PH-NET PIN",    "PH-NET PUK",  "PH-NETSUB PIN",
    "PH-NETSUB PUK", "PH-SP PIN", "PH-SP PUK",     "PH-CORP PIN",   "PH-CORP PUK", "NO SIM",
    "PIN1 BLOCK",  "PIN2 BLOCK",  "PIN1 DISABLE",  "SIM PRESENT",
};

int atSimCmeOf(uint32_t cfwError)
{
    // The null test is what makes the weak reference usable: without a linked definition the call
    // would go to address 0.
    if (atCfwToCmeError != nullptr)
        return atCfwToCmeError(cfwError);
    // The SIM errors in the modem's numbering (0x10080000 + error + 1),
    // until the modem glue's full map is linked.
    if (cfwError > 0x10080000u && cfwError <= 0x10080013u)
        return int(cfwError - 0x10080001u);
    return kCmeExecFailed;
}

void atCmdHandleCPIN(zv_at_cmd_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return atCmdRespOK(cmd->engine);
    case AT_CMD_READ:
        askCard(cmd, cpinReadRsp, callAuthStatus);
        return;
    case AT_CMD_SET:
        return cpinSet(cmd);
    default:
        return cme(cmd, kCmeNotSupported);
    }
}

void atCmdHandleCLCK(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return reply(cmd, "+CLCK: (\"SC\",\"FD\",\"AO\",\"OX\",\"OI\")");
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    clckSet(cmd);
}

void atCmdHandleCPWD(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return reply(cmd, "+CPWD: (\"SC\",8),(\"P2\",8)");
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    cpwdSet(cmd);
}

void zorv_exec_zpinc_cmd(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return reply(cmd, "+ZPINC: (\"SC\",\"P2\")");
    if (cmd->type == AT_CMD_EXE)
        return cme(cmd, kCmeBadParam);
    // Needed for the read form as well: its zeroed `fac` is what makes `zpincRsp` print both
    // lines.
    PinCtx *pc = newCtx(cmd);
    if (pc == nullptr)
        return cme(cmd, kCmeNoMemory);
    if (cmd->type == AT_CMD_SET) {
        static const zorv_ValueStrMap_t kFacs[] = {{fac('S', 'C'), "SC"}, {fac('P', '2'), "P2"}, {0, nullptr}};
        // An unquoted name is refused before the lookup. The tests run left to right, so the
        // parameter is not touched if the count is wrong, nor its first character if it is empty.
        bool paramok = cmd->param_count == 1 && cmd->params[0]->type == ZORV_AT_PARAM_RAW &&
                       cmd->params[0]->length > 0 && cmd->params[0]->value[0] == '"';
        pc->fac = paramok ? uint16_t(zorv_atParamUintByStrMap(cmd->params[0], kFacs, &paramok)) : 0;
        if (!paramok)
            return cme(cmd, kCmeBadParam);
    }
    askCard(cmd, zpincRsp, callAuthStatus);
}

void atCmdHandleCPIN2(zv_at_cmd_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return atCmdRespOK(cmd->engine);
    case AT_CMD_READ:
        askCard(cmd, cpin2ReadRsp, callAuthStatus);
        return;
    case AT_CMD_SET: {
        if (cmd->param_count < 1 || cmd->param_count > 2)
            return cme(cmd, kCmeBadParam);
        PinCtx *pc = newCtx(cmd);
        if (pc == nullptr)
            return cme(cmd, kCmeNoMemory);
        if (!takeCode(cmd->params[0], true, pc->pin, pc->pinLen) ||
            (cmd->param_count == 2 && !takeCode(cmd->params[1], true, pc->newPin, pc->newLen)))
            return cme(cmd, kCmeBadParam);
        // There is no state stage here as in +CPIN: the code goes to the modem directly, and
        // `cpinEnterRsp` judges the result.
        askCard(cmd, cpinEnterRsp, callEnter2);
        return;
    }
    default:
        return cme(cmd, kCmeNotSupported);
    }
}

void atCmdHandleCPINR(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_SET)
        return cme(cmd, kCmeNotSupported);
    bool paramok = cmd->param_count == 1;
    const uint32_t code = paramok ? zorv_atParamUintByStrMap(cmd->params[0], gCpinrStr, &paramok) : 0;
    if (!paramok)
        return cme(cmd, kCmeBadParam);
    // These codes are in the table, so they pass as known names, but the card's answer has no
    // counter for them. They get their own error instead of the one for a bad parameter.
    if (code == 4 || code == 5 || code == 6)
        return cme(cmd, kCmeExecNotSupported);
    PinCtx *pc = newCtx(cmd);
    if (pc == nullptr)
        return cme(cmd, kCmeNoMemory);
    // The code travels to `cpinrRsp` in the facility field.
    pc->fac = uint16_t(code);
    askCard(cmd, cpinrRsp, callAuthStatus);
}

void atCmdHandleCPINC(zv_at_cmd_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return reply(cmd, "^CPINC: PIN1&PIN2: (1-3), PUK1&PUK2: (1-10)");
    if (cmd->type != AT_CMD_EXE)
        return cme(cmd, kCmeNotSupported);
    askCard(cmd, cpincRsp, callAuthStatus);
}

void atCmdHandleCIMI(zv_at_cmd_t *cmd) { identityRead(cmd, cimiRsp, callProviderId, kCmeExecNotSupported); }
void atCmdHandleCCID(zv_at_cmd_t *cmd) { identityRead(cmd, iccidRsp, callIccid, kCmeBadParam); }
void atCmdHandleCEID(zv_at_cmd_t *cmd) { identityRead(cmd, eidRsp, callEid, kCmeExecNotSupported); }

// Returns the number of digits written and always terminates `out` when it has any room. The low
// half of a byte comes first: 0x98 0x10 gives `8901`. A null `bcd` gives an empty string.
unsigned atSimBcdToDigits(const uint8_t *bcd, unsigned size, char *out, unsigned outSize)
{
    if (out == nullptr || outSize == 0)
        return 0;
    unsigned n = 0;
    // `n + 1 < outSize` keeps one place for the terminator; digits that do not fit are dropped
    // without notice, so the caller has to size `out` for 2 digits a byte plus 1.
    for (unsigned i = 0; bcd != nullptr && i < size * 2 && n + 1 < outSize; i++) {
        const uint8_t nibble = i % 2 == 0 ? bcd[i / 2] & 0x0F : bcd[i / 2] >> 4;
        // The first half-byte above 9 ends the number, which is how the filler after an odd count
        // of digits is left out.
        if (nibble > 9)
            break;
        out[n++] = char('0' + nibble);
    }
    out[n] = '\0';
    return n;
}

} // extern "C"
