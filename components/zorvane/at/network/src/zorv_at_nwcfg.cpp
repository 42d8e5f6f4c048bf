// The maker's network configuration commands over the network family:
// +ZNWCFG and its sub-settings (DRX cycle, CS update, GSM-to-LTE
// reselection, preferred PLMNs, test-SIM PDN, CxREG mode, reselection TAU,
// timing advance, PSM timers), +ZLOCREL, +ZPTWEDRXS and +ZCELLSELECTCFG.
// They keep nothing themselves: each value goes to the open API, which
// keeps, saves and applies it. They run on "ZV_ATC"; the PSM timer answer
// arrives on "ZUTIHandle", which hands the command its final result.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'N', 'C')

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cfw_rpc_api.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_network.h"
#include "zorv_zcfg.h"
#include "zv_nw.h"
#include "zv_sleep.h"

namespace {

// The numeric results this file gives through cme(). Some sub-settings answer a plain ERROR
// instead, so the choice between cme() and error() in each handler is part of what the caller
// sees.
constexpr int kNoNetwork = 49;
constexpr int kExecFailed = 50;
constexpr int kNotSupported = 52;
constexpr int kBadParam = 53;
constexpr int kNotAllowed4 = 4;
// How long the modem may take over the PSM timers before the command is ended with ERROR.
constexpr uint32_t kPsmAnswerMs = 30000;
constexpr uint8_t kStackRatLte = 4, kStackRatGsm = 2;

// Gives 0 or 1 only: any dispatch result other than 1 counts as SIM 0.
uint8_t simOf(atCommand_t *cmd) { return zorv_get_sim_by_dispatch(cmd->engine) == 1 ? 1 : 0; }
void ok(atCommand_t *cmd) { atCmdRespOK(cmd->engine); }
void error(atCommand_t *cmd) { atCmdRespError(cmd->engine); }
void cme(atCommand_t *cmd, int code) { atCmdRespCmeError(cmd->engine, code); }
void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

// A sub-setting's query: its name alone, or with an empty value.
bool isQuery(atCommand_t *cmd)
{
    // Both "ucsp" alone and "ucsp" followed by an empty second parameter count as a query.
    // Handlers test this first, so the set path below it does not see an empty value with a count
    // of two.
    return cmd->param_count == 1 || (cmd->param_count == 2 && zorv_atParamIsEmpty(cmd->params[1]));
}

// The one value 0..1 of a sub-setting's set form.
bool flagValue(atCommand_t *cmd, uint8_t *value)
{
    // A count other than two fails before the parameter is touched. On failure the value is still
    // written, so callers must go by the return value.
    bool good = cmd->param_count == 2;
    const uint32_t v = good ? zorv_atParamUintInRange(cmd->params[1], 0, 1, &good) : 0;
    *value = uint8_t(v);
    return good;
}

// ---- +ZNWCFG sub-settings ----

void drxCycle(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (cmd->param_count > 2)
        return cme(cmd, kBadParam);
    char text[64];
    if (isQuery(cmd)) {
        uint16_t ue = 0, nw = 0;
        if (zorv_nw_get_drxtm(sim, &ue, &nw) != 0)
            return cme(cmd, kExecFailed);
        // 0xFFFF from the getter marks that there is no network value, and the second number is
        // then left out instead of being printed as 65535.
        if (nw == 0xFFFF)
            snprintf(text, sizeof text, "+ZNWCFG: \"drx/cycle\",%d", ue);
        else
            snprintf(text, sizeof text, "+ZNWCFG: \"drx/cycle\",%d,%d", ue, nw);
        return infoOk(cmd, text);
    }
    // The accepted values are matched as a list, so 321 is refused and not rounded to a neighbour.
    // The same list is spelled out in the command table's help text and has to change with it.
    static const uint32_t kCycles[] = {0, 320, 640, 1280, 2560};
    bool good = true;
    const uint32_t v = zorv_atParamUintInList(cmd->params[1], kCycles, 5, &good);
    if (!good)
        return cme(cmd, kBadParam);
    // The largest entry, 2560, fits the 16-bit argument, so the cast loses nothing.
    if (zorv_nw_set_drxtm(sim, uint16_t(v)) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void ucsp(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    uint8_t v = 0;
    if (isQuery(cmd)) {
        if (zv_nw_get_rplmn_invalid_with_combined_fail(sim, &v) != 0)
            return cme(cmd, kExecFailed);
        char text[48];
        snprintf(text, sizeof text, "+ZNWCFG: \"ucsp\",%d", v);
        return infoOk(cmd, text);
    }
    if (!flagValue(cmd, &v))
        return cme(cmd, kBadParam);
    if (zv_nw_set_rplmn_invalid_with_combined_fail(sim, v) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

// Unlike its neighbours this setting takes no SIM number: the getter, the setter and the save all
// work on one value shared by both SIMs.
void gsmReselType(atCommand_t *cmd)
{
    uint8_t v = 0;
    if (isQuery(cmd)) {
        if (zv_nw_get_gsm_reselect_lte_when_transdata(&v) != 0)
            return cme(cmd, kExecFailed);
        char text[48];
        snprintf(text, sizeof text, "+ZNWCFG: \"gsm/reseltype\",%d", v);
        return infoOk(cmd, text);
    }
    if (!flagValue(cmd, &v))
        return cme(cmd, kBadParam);
    // Applying comes first and saving runs only if it succeeded. A failed save is reported as an
    // error although the new value has already been applied.
    if (zv_nw_set_gsm_reselect_lte_when_transdata(v) != 0 || zorv_nw_save_gsm_resel_lte_type(v) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void plmnPrefer(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    // The zeroed structure matters for the set form: a two-digit MNC fills only two bytes, and the
    // third stays zero to end it.
    zv_nw_plmn_prefer_s list{};
    if (isQuery(cmd)) {
        if (zv_nw_get_plmn_prefer(sim, &list) != 0)
            return cme(cmd, kExecFailed);
        // An empty list gives no information line, just OK.
        if (list.plmnNum != 0) {
            char text[128];
            int n = snprintf(text, sizeof text, "+ZNWCFG: \"plmn/prefer\"");
            // The bound of 5 holds even if the reported count is larger. The fixed part is 22
            // characters and each entry adds at most 9, so five entries reach 67 of the 128 bytes
            // and n stays below the buffer size.
            for (unsigned i = 0; i < list.plmnNum && i < 5; i++)
                n += snprintf(text + n, sizeof text - size_t(n), ",\"%.3s%.3s\"", list.plmn[i].mcc, list.plmn[i].mnc);
            atCmdRespInfoText(cmd->engine, text);
        }
        return ok(cmd);
    }
    bool good = true;
    const uint32_t action = zorv_atParamUintInRange(cmd->params[1], 0, 1, &good);
    // The name and the action come before the PLMNs, so what remains after two parameters is the
    // list. The query form has already been handled above, so a single parameter does not get
    // here.
    const unsigned plmns = cmd->param_count - 2;
    // Action 0 takes no PLMNs and stores an empty list, which clears the preference. Action 1
    // needs one to five, the number of entries the loops here handle.
    if (!good || (action == 0 && plmns != 0) || (action == 1 && (plmns < 1 || plmns > 5)))
        return cme(cmd, kBadParam);
    for (unsigned i = 0; i < plmns; i++) {
        const char *p = zorv_atParamStr(cmd->params[2 + i], &good);
        if (!good || p == nullptr)
            return cme(cmd, kBadParam);
        const size_t len = strlen(p);
        // Three digits of MCC and two or three of MNC. The length check also limits the copies
        // below to the 3 bytes of each field.
        if (len != 5 && len != 6)
            return cme(cmd, kBadParam);
        for (size_t k = 0; k < len; k++) {
            if (p[k] < '0' || p[k] > '9')
                return cme(cmd, kBadParam);
        }
        // "46000" is split into "460" and "00", and "310410" into "310" and "410". The fields are
        // not zero-terminated when full, which is why the query prints them with %.3s.
        memcpy(list.plmn[i].mcc, p, 3);
        memcpy(list.plmn[i].mnc, p + 3, len - 3);
    }
    list.plmnNum = uint8_t(plmns);
    // The list is handed over only after every entry has passed, so one bad PLMN leaves the stored
    // list as it was. The new list replaces the old one and is not added to it.
    if (zv_nw_set_plmn_prefer(sim, &list) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

// Every failure here, a bad value as well as a refusal by the API, ends in a plain ERROR without a
// code. cxregMode answers the same way.
void testSimAutoPdn(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    uint8_t v = 0;
    if (isQuery(cmd)) {
        if (zv_nw_get_testsim_autopdn(sim, &v) != 0)
            return error(cmd);
        char text[48];
        snprintf(text, sizeof text, "+ZNWCFG: \"testsim/autopdn\",%d", v);
        return infoOk(cmd, text);
    }
    // The API is called only when the value has parsed, because || stops at the first failure.
    if (!flagValue(cmd, &v) || zv_nw_set_testsim_autopdn(sim, v) != 0)
        return error(cmd);
    ok(cmd);
}

void cxregMode(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    uint8_t v = 0;
    if (isQuery(cmd)) {
        if (zv_nw_get_cxreg_mode(sim, &v) != 0)
            return error(cmd);
        char text[48];
        snprintf(text, sizeof text, "+ZNWCFG: \"cxreg/mode\",%d", v);
        return infoOk(cmd, text);
    }
    if (!flagValue(cmd, &v) || zv_nw_set_cxreg_mode(sim, v) != 0)
        return error(cmd);
    ok(cmd);
}

void reselTau(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    uint8_t v = 0;
    // Too many parameters give a plain ERROR, while a wrong value further down gives a coded one.
    if (cmd->param_count > 2)
        return error(cmd);
    if (isQuery(cmd)) {
        if (zv_nw_get_resel_tau_mode(sim, &v) != 0)
            return cme(cmd, kExecFailed);
        char text[48];
        snprintf(text, sizeof text, "+ZNWCFG: \"resel/tau\",%d", v);
        return infoOk(cmd, text);
    }
    if (!flagValue(cmd, &v))
        return cme(cmd, kBadParam);
    if (zv_nw_set_resel_tau_mode(sim, v) != 0)
        return cme(cmd, kExecFailed);
    ok(cmd);
}

void timingAdvance(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return cme(cmd, kBadParam);
    const uint8_t sim = simOf(cmd);
    zv_nw_scell_ta_info_s ta{};
    // A timing advance of 0xFFFF means there is no value to show, and it is answered like a failed
    // read.
    if (zv_nw_get_scell_timing_advance(sim, &ta) != 0 || ta.ta == 0xFFFF)
        return cme(cmd, kExecFailed);
    // The RAT is read separately because the timing advance does not say which one it belongs to.
    // Outside LTE and GSM the number is not shown at all.
    const uint8_t rat = CFW_NWGetStackRat(CFW_SIM_ID(sim));
    if (rat != kStackRatLte && rat != kStackRatGsm)
        return cme(cmd, kNoNetwork);
    char text[48];
    snprintf(text, sizeof text, "+ZNWCFG: \"ta\",\"%s\",%d", rat == kStackRatLte ? "LTE" : "GSM", ta.ta);
    infoOk(cmd, text);
}

// The PSM timer query: the power family asks the modem and calls back on
// "ZUTIHandle", where the query and its give-up timer live too; the command
// waits on its channel for the final result, without holding ZV_ATC. The
// family keeps the callback's context until the modem answers, which may be
// never: it is the query's number, looked up among those still waiting, so
// that an answer after the give-up finds nothing.
struct PsmQuery {
    // May be gone by the time the answer arrives, so it must not be dereferenced before
    // zorv_at_cmd_awaits has confirmed it.
    atCommand_t *cmd;
    // Kept apart from cmd so that the check for a live command does not have to read the command
    // itself.
    struct zv_dispatch *engine;
    uint8_t sim;
    uint32_t number;
    osiTimer_t *giveUp;
    zv_psm_timer_s timer; // the answer; not valid when none came
    PsmQuery *next;
};
PsmQuery *gPsmQueries = nullptr; // those waiting, on ZUTIHandle only
// Number of the last query started, changed on ZUTIHandle only.
uint32_t gPsmQueryNumber = 0;

// Runs when the command is dropped and only cuts its link. The query is not freed here, since
// ZUTIHandle may still have it in its list; psmAnswerOnAtc frees it later.
void forgetPsmQuery(atCommand_t *cmd) { cmd->async_ctx = nullptr; }

// Takes the query out of those waiting; nullptr when it is not there.
PsmQuery *takePsmQuery(uint32_t number)
{
    // Walking a pointer to the link, not to the node, lets the first entry be removed in the same
    // way as any other, without a special case for the head.
    for (PsmQuery **q = &gPsmQueries; *q != nullptr; q = &(*q)->next) {
        if ((*q)->number == number) {
            PsmQuery *found = *q;
            *q = found->next;
            return found;
        }
    }
    return nullptr;
}

// On ZV_ATC: the answer, when the command still waits for it.
void psmAnswerOnAtc(void *ctx)
{
    auto *q = static_cast<PsmQuery *>(ctx);
    // The query's own address serves as the token. It stays allocated until the end of this
    // function, so a newer query cannot have the same address and be mistaken for this one.
    if (!zorv_at_cmd_awaits(q->engine, q->cmd, q)) {
        // Nothing is sent in this case, because the AT channel may already be serving another
        // command.
        OSI_LOGI("psm timer answer dropped: its command is gone");
    } else if (!q->timer.is_valid) {
        // The query was allocated zeroed, so is_valid is still false after a give-up or a refused
        // question, and both end here along with an answer the modem marked as not valid.
        error(q->cmd);
    } else {
        char text[96];
        snprintf(text, sizeof text, "+ZNWCFG: \"psm/timer\",%ld,%ld,%ld,%ld", long(q->timer.periodic_TAU_time),
                 long(q->timer.periodic_TAU_time_remain), long(q->timer.active_time),
                 long(q->timer.active_time_remain));
        infoOk(q->cmd, text);
    }
    // Reached on each of the three paths, whether or not the command was still there.
    free(q);
}

// On ZUTIHandle: the query is over (taken out of those waiting).
void endPsmQuery(PsmQuery *q)
{
    // The timer has to go before the query is posted: from then on ZV_ATC may free the query at
    // any moment, and an expiry would use freed memory.
    osiTimerDelete(q->giveUp);
    q->giveUp = nullptr;
    // After a successful post the query belongs to the other thread and is not touched again. Only
    // when the post fails does it have to be freed here.
    if (!zorv_at_post_to_engine(psmAnswerOnAtc, q)) {
        OSI_LOGW("psm timer answer not handed to the AT thread");
        free(q);
    }
}

// The power family's answer, on ZUTIHandle.
void zv_psm_get_timer_rsp(zv_psm_timer_s *timer, void *ctx)
{
    // The context is a number carried in a pointer and is never dereferenced. Taking the query out
    // of the list also means that a second answer with the same number finds nothing.
    PsmQuery *q = takePsmQuery(uint32_t(uintptr_t(ctx)));
    if (q == nullptr) {
        OSI_LOGI("psm timer answer after the query gave up");
        return;
    }
    // The answer is copied into the query, because the result is printed later and on another
    // thread.
    q->timer = *timer;
    endPsmQuery(q);
}

zv_psm_timer_rsp_cb_s psmCallbackOf(const PsmQuery *q)
{
    // Used for asking and for cancelling, so that both carry the same context and function and the
    // power family can match them.
    return {reinterpret_cast<void *>(uintptr_t(q->number)), zv_psm_get_timer_rsp};
}

// On ZUTIHandle, as the answer: the power family lets go of the question
// too, so that unanswered ones do not pile up in the modem's registrations.
void psmQueryGaveUp(void *ctx)
{
    auto *q = static_cast<PsmQuery *>(ctx);
    OSI_LOGW("psm timers not answered in %u ms", unsigned(kPsmAnswerMs));
    // The callback is rebuilt while the query still exists, since it needs the query's number.
    const zv_psm_timer_rsp_cb_s cb = psmCallbackOf(q);
    // A failed cancel is only logged. The query is taken out of the list right after, so an answer
    // that still comes is dropped by its number.
    if (zv_psm_get_timer_cancel(&cb) != 0)
        OSI_LOGW("psm timer question not given up");
    takePsmQuery(q->number);
    endPsmQuery(q);
}

// On ZUTIHandle: the question to the power family.
void startPsmQuery(void *ctx)
{
    auto *q = static_cast<PsmQuery *>(ctx);
    // The counter skips 0 when it wraps, so after 4294967295 the next number is 1 and a live query
    // never has the context nullptr.
    if (++gPsmQueryNumber == 0)
        gPsmQueryNumber = 1;
    // The number must be set and the query linked before the question goes out, because the number
    // is all the answer brings back.
    q->number = gPsmQueryNumber;
    q->next = gPsmQueries;
    gPsmQueries = q;
    zv_psm_timer_rsp_cb_s cb = psmCallbackOf(q);
    // When the question is refused no answer will come, so the query is unlinked and ended at
    // once. Its timer result is still not valid, and the command gets ERROR without waiting for
    // the timeout.
    if (zv_psm_get_timer_ex(q->sim, &cb) != 0) {
        takePsmQuery(q->number);
        return endPsmQuery(q);
    }
    // The wait starts only once the question has been accepted. One of two events ends the query:
    // the answer deletes this timer, or its expiry unlinks the query.
    osiTimerStart(q->giveUp, kPsmAnswerMs);
}

void psmTimer(atCommand_t *cmd)
{
    if (!isQuery(cmd))
        return error(cmd);
    osiThread_t *answers = atEngineGetThreadId();
    // Zeroed memory is relied on later: timer.is_valid must read false until an answer has been
    // copied in.
    auto *q = answers != nullptr ? static_cast<PsmQuery *>(calloc(1, sizeof(PsmQuery))) : nullptr;
    if (q == nullptr)
        return error(cmd);
    q->cmd = cmd;
    q->engine = cmd->engine;
    q->sim = simOf(cmd);
    // The timer is created for the answering thread, not for this one, so that its expiry and the
    // modem's answer run one after the other and cannot both end the query.
    q->giveUp = osiTimerCreate(answers, psmQueryGaveUp, q);
    if (q->giveUp == nullptr) {
        free(q);
        return error(cmd);
    }
    // The link must be in place before the hand-over, because the other thread may finish the
    // query straight away and the answer is accepted only by a command that points to it.
    cmd->async_ctx = q;
    cmd->async_ctx_destroy = forgetPsmQuery;
    // From a successful call on the query belongs to ZUTIHandle, and this function returns without
    // a result; the final one comes from psmAnswerOnAtc.
    if (!atEngineCallback(startPsmQuery, q)) {
        // The link is undone before the query is freed and the error sent, so that the command's
        // clean-up has no pointer to freed memory.
        cmd->async_ctx = nullptr;
        cmd->async_ctx_destroy = nullptr;
        osiTimerDelete(q->giveUp);
        free(q);
        error(cmd);
    }
}

// The table is passed without its length, so the row of null pointers marks its end and must stay
// last. A new sub-setting needs its name, its handler and its help text in a row above it.
const ZCFG_SCmdListStruct zorvane_znwcfg_cmd_tbl[] = {
    {"psm/timer", psmTimer,
     "+ZNWCFG: \"psm/timer\",<periodic_TAU_time>,<periodic_TAU_time_remain>,<active_time>,<active_time_remain>"},
    {"drx/cycle", drxCycle, "+ZNWCFG: \"drx/cycle\",(0,320,640,1280,2560)"},
    {"ucsp", ucsp, "+ZNWCFG: \"ucsp\",(0,1)"},
    {"gsm/reseltype", gsmReselType, "+ZNWCFG: \"gsm/reseltype\",(0,1)"},
    {"plmn/prefer", plmnPrefer, "+ZNWCFG: \"plmn/prefer\",\"<plmn list>\""},
    {"testsim/autopdn", testSimAutoPdn, "+ZNWCFG: \"testsim/autopdn\",(0,1)"},
    {"cxreg/mode", cxregMode, "+ZNWCFG: \"cxreg/mode\",(0,1)"},
    {"resel/tau", reselTau, "+ZNWCFG: \"resel/tau\",(0,1)"},
    {"ta", timingAdvance, "+ZNWCFG: \"ta\",<RAT>,<ta_value>"},
    {nullptr, nullptr, nullptr},
};

// Four bits "0000".."1111" as a value; false for any other text.
bool bitsOf(zv_at_param_t *param, uint8_t *value)
{
    bool good = true;
    const char *s = zorv_atParamStr(param, &good);
    if (!good || s == nullptr || strlen(s) != 4)
        return false;
    // The first character is the highest bit: "0101" runs through 0, 1 and 2 to 5. The result is
    // built in a local, so a wrong character leaves the caller's value unchanged.
    uint8_t v = 0;
    for (int i = 0; i < 4; i++) {
        if (s[i] != '0' && s[i] != '1')
            return false;
        v = uint8_t(v << 1 | (s[i] - '0'));
    }
    *value = v;
    return true;
}

// The reverse of bitsOf: 5 becomes "0101". Only the low four bits are shown, and out needs room
// for four digits and the terminator.
void bitsText(uint8_t v, char out[5])
{
    for (int i = 0; i < 4; i++)
        out[i] = char('0' + ((v >> (3 - i)) & 1));
    out[4] = '\0';
}

} // namespace

extern "C" {

void zorv_exec_znwcfg_cmd(atCommand_t *cmd) { zorv_cfg_common_handler(cmd, zorvane_znwcfg_cmd_tbl); }

void zorv_exec_zlocrel_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    char text[64];
    switch (cmd->type) {
    case AT_CMD_TEST:
        snprintf(text, sizeof text, "+ZLOCREL: (0-20),(%d,%d)", ZV_NW_TAU_TYPE_COMBINED_TA_LA_UPDATING,
                 ZV_NW_TAU_TYPE_PERIODIC_UPDATING);
        return infoOk(cmd, text);
    case AT_CMD_READ: {
        uint32_t rel = 0;
        uint8_t tau = 0;
        // Both values come from separate calls, and if either fails the whole read is an ERROR, so
        // no half-filled line is sent.
        if (zv_nw_get_cfg_locrel(sim, &rel) != 0 || zv_nw_get_tau_type_aft_local_rel(sim, &tau) != 0)
            return error(cmd);
        snprintf(text, sizeof text, "+ZLOCREL: %lu,%d", (unsigned long)rel, tau);
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        // A set form without parameters is accepted and changes nothing.
        if (cmd->param_count == 0)
            return ok(cmd);
        if (cmd->param_count > 2)
            return cme(cmd, kBadParam);
        bool good = true;
        const uint32_t rel = zorv_atParamUintInRange(cmd->params[0], 0, 20, &good);
        uint32_t tau = 0;
        if (cmd->param_count == 2) {
            // The update type must be one of the two listed values. The test form prints the same
            // two constants, so the help and the check agree.
            static const uint32_t kTau[] = {ZV_NW_TAU_TYPE_COMBINED_TA_LA_UPDATING, ZV_NW_TAU_TYPE_PERIODIC_UPDATING};
            tau = zorv_atParamUintInList(cmd->params[1], kTau, 2, &good);
        }
        if (!good)
            return cme(cmd, kBadParam);
        // The type is written only when it was given; otherwise the stored one remains. The
        // release value goes first, so a failure of the second call leaves the first already
        // changed.
        if (zv_nw_set_locrel(sim, rel) != 0 ||
            (cmd->param_count == 2 && zv_nw_set_tau_type_aft_local_rel(sim, uint8_t(tau)) != 0))
            return error(cmd);
        return ok(cmd);
    }
    default:
        return error(cmd);
    }
}

void zorv_exec_zptwedrxs_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZPTWEDRXS: (0-3),(4),(\"0000\"-\"1111\"),(\"0000\"-\"1111\")");
    case AT_CMD_READ: {
        zv_edrx_cfg_s e{};
        if (zv_nw_get_edrx(sim, &e) != 0)
            return cme(cmd, kExecFailed);
        uint8_t allowed = 0;
        // If the allowed state cannot be read, the full line is shown anyway. The short form
        // "+ZPTWEDRXS: 0" appears only when the state is known and is 0.
        const bool known = CFW_GprsGetEdrxAllowed(&allowed, CFW_SIM_ID(sim)) == 0;
        char text[96];
        if (!known || allowed != 0) {
            char ptw[5], edrx[5], nwEdrx[5], nwPtw[5];
            bitsText(e.reqPTW, ptw);
            bitsText(e.reqEDRX, edrx);
            bitsText(e.nwEDRX, nwEdrx);
            bitsText(e.nwPTW, nwPtw);
            // The two pairs are in opposite order: the requested values come as PTW then eDRX, the
            // network's as eDRX then PTW.
            snprintf(text, sizeof text, "+ZPTWEDRXS: %d,\"%s\",\"%s\",\"%s\",\"%s\"", e.actType, ptw, edrx, nwEdrx,
                     nwPtw);
        } else {
            snprintf(text, sizeof text, "+ZPTWEDRXS: 0");
        }
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        if (cmd->param_count > 4)
            return cme(cmd, kBadParam);
        zv_edrx_cfg_s e{};
        // The present settings are the starting point, so a requested value that is left out or
        // empty keeps what was stored.
        if (zv_nw_get_edrx(sim, &e) != 0)
            return cme(cmd, kBadParam);
        e.actType = 4;
        // The network's values are cleared, since only the requested ones are being set.
        e.nwEDRX = e.nwPTW = 0;
        bool good = true;
        // Without parameters the mode becomes 0, the same as giving 0 explicitly.
        e.mode = cmd->param_count == 0 ? 0 : uint8_t(zorv_atParamUintInRange(cmd->params[0], 0, 3, &good));
        // The second parameter has 4 as its only accepted value, already stored in actType, so it
        // is checked but not copied.
        if (cmd->param_count > 1 && !zorv_atParamIsEmpty(cmd->params[1]))
            good = good && zorv_atParamUintInRange(cmd->params[1], 4, 4, &good) == 4;
        // The third parameter is the paging time window and the fourth the eDRX value, the order
        // in which the read form prints the requested pair.
        if (cmd->param_count > 2 && !zorv_atParamIsEmpty(cmd->params[2]))
            good = good && bitsOf(cmd->params[2], &e.reqPTW);
        if (cmd->param_count > 3 && !zorv_atParamIsEmpty(cmd->params[3]))
            good = good && bitsOf(cmd->params[3], &e.reqEDRX);
        if (!good || zv_nw_set_edrx(sim, &e) != 0)
            return cme(cmd, kBadParam);
        return ok(cmd);
    }
    default:
        return cme(cmd, kNotSupported);
    }
}

void zorv_exec_zcellselect_cfg_cmd(atCommand_t *cmd)
{
    // The order must match that of the fields array in the set form, because the position of a
    // name selects the field that is written.
    static const char *const kNames[] = {"scelloffset", "scellqualoffset", "ncelllteoffset", "ncellltequaloffset"};
    const uint8_t sim = simOf(cmd);
    zv_nw_qcellselect_info_t info{};
    switch (cmd->type) {
    case AT_CMD_TEST:
        for (const char *name : kNames) {
            char text[64];
            snprintf(text, sizeof text, "+ZCELLSELECTCFG: \"%s\",(-20~20)", name);
            atCmdRespInfoText(cmd->engine, text);
        }
        return ok(cmd);
    case AT_CMD_READ: {
        zv_nw_get_cell_select_offset(sim, &info);
        char text[96];
        // Only the four LTE offsets are filled in; the six trailing zeros are fixed text.
        snprintf(text, sizeof text, "+ZCELLSELECTCFG: %d,%d,%d,%d,0,0,0,0,0,0", int(info.lte.scelloffset),
                 int(info.lte.scellqualoffset), int(info.lte.ncelloffset), int(info.lte.ncellqualoffset));
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        if (cmd->param_count != 2)
            return cme(cmd, kBadParam);
        bool good = true;
        const char *name = zorv_atParamStr(cmd->params[0], &good);
        const int32_t value = zorv_atParamIntInRange(cmd->params[1], -20, 20, &good);
        if (!good || name == nullptr)
            return cme(cmd, kBadParam);
        // The API takes all the offsets at once, so they are read first and the other three go
        // back unchanged when one is set.
        zv_nw_get_cell_select_offset(sim, &info);
        int32_t *fields[] = {&info.lte.scelloffset, &info.lte.scellqualoffset, &info.lte.ncelloffset,
                             &info.lte.ncellqualoffset};
        int which = -1;
        for (int i = 0; i < 4; i++) {
            // Names are compared without regard to case, so "SCellOffset" selects the same field
            // as "scelloffset".
            if (strcasecmp(name, kNames[i]) == 0)
                which = i;
        }
        if (which < 0)
            return cme(cmd, kBadParam);
        *fields[which] = value;
        const uint32_t r = zv_nw_set_cell_select_offset(sim, &info);
        // The low byte of the API's result is passed on as the error code, so a result of 0x0135
        // would be reported as 53.
        if (r != 0)
            return cme(cmd, int(r & 0xFF));
        return ok(cmd);
    }
    default:
        return cme(cmd, kNotAllowed4);
    }
}

} // extern "C"
