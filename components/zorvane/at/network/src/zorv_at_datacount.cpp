// The packet-data byte counters of the network family on the AT side:
// +ZGDCNT (totals, reset or save), +ZPDPGDCNT (one context's counters) and
// +ZAUGDCNT (the automatic save interval, a relaxed periodic timer per SIM
// whose expiry saves through "ZMsgProcess"); and the data-call family's
// default PDN (+ZDFTPDN) and PDN retry timers (+ZPDPTIMER).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'A', 'N', 'D')

#include <stdio.h>

#include "lwip/ip4_addr.h"
#include "lwip/ip6_addr.h"
#include "osi_api.h"
#include "zorv_at.h"
#include "zorv_at_dispatch.h"
#include "zorv_at_event.h"
#include "zorv_at_network.h"
#include "zv_datacall.h"
#include "zv_nw.h"

namespace {

// These codes go out through atCmdRespCmeError: an unsupported command form gets kNotAllowed, a
// value or count out of range gets kBadParam, and a failed reset or save in +ZGDCNT gets
// kExecFailed.
constexpr int kNotAllowed = 4;
constexpr int kExecFailed = 50;
constexpr int kBadParam = 53;
constexpr unsigned kSims = 2;
// The lower bound applies to intervals other than 0, since 0 is accepted separately as off. The
// upper bound also keeps the later conversion to milliseconds inside 32 bits: 65535 * 1000 is
// 65,535,000.
constexpr uint32_t kMinInterval = 30, kMaxInterval = 65535;

// One entry per SIM, with static lifetime because the timer holds a pointer to it as its callback
// context. The interval lives in RAM only and starts as off at each boot.
struct AutoSave {
    uint8_t sim_id;
    uint32_t interval; // seconds; 0 off
    // Created on the first start request, then kept and reused: turning the saving off stops the
    // timer but does not delete it.
    osiTimer_t *timer;
};
// The index equals sim_id, so the entry found for a SIM also carries the right number into the
// callback.
AutoSave zorv_gdcnt_autosave_info[kSims] = {{0, 0, nullptr}, {1, 0, nullptr}};

// Every dispatch result other than 1 becomes SIM 0, so the value can index the per-SIM table
// without a further check.
uint8_t simOf(atCommand_t *cmd) { return zorv_get_sim_by_dispatch(cmd->engine) == 1 ? 1 : 0; }

void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

// The expiry only sends an event with the SIM number. The save itself is left to the event's
// receiver, so the thread that runs the timer does not wait for it.
void zorv_gdcnt_autosave_callback(void *ctx)
{
    const auto *a = static_cast<const AutoSave *>(ctx);
    zorv_msg_handle_sendevent(ZORV_MSG_SAVE_DATA_COUNT, a->sim_id, 0);
}

// 0 resets the counters (saved with them), 1 saves them.
uint32_t resetOrSave(uint8_t sim, uint32_t action)
{
    return action == 0 ? zv_nw_reset_data_count(sim) : zv_nw_save_data_count(sim);
}

// The PDN retry timers: RAT, procedure and the period each allows.
struct PdpTimerRow {
    // The row number is the <timer> parameter of +ZPDPTIMER, so the order of the rows is part of
    // the command's interface.
    uint8_t rat;
    uint8_t pdnmode; // 0 activation, 1 deactivation
    uint8_t minPeriod, maxPeriod;
};
// For example, timer 0 is RAT 2 deactivation with periods 5 to 30, and timer 3 is RAT 4 activation
// with periods 2 to 6.
constexpr PdpTimerRow kPdpTimers[] = {{2, 1, 5, 30}, {2, 0, 2, 8}, {4, 1, 5, 8}, {4, 0, 2, 6}};

// The comparison is done on the full 32-bit value and only the limited result is narrowed, so a
// large input ends at hi instead of wrapping.
uint8_t clampTo(uint32_t v, uint8_t lo, uint8_t hi) { return uint8_t(v < lo ? lo : v > hi ? hi : v); }

} // namespace

extern "C" {

void zorv_exec_zdftpdn_cmd(atCommand_t *cmd)
{
    if (cmd->type == AT_CMD_TEST)
        return atCmdRespOK(cmd->engine);
    if (cmd->type != AT_CMD_READ)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    zv_data_call_default_pdn_info_s info{};
    // A failed lookup is not reported as an error: the command then answers a bare OK with no
    // information line.
    if (zv_datacall_get_default_pdn_info(simOf(cmd), &info) != 0)
        return atCmdRespOK(cmd->engine);
    // These texts stand for an address that is absent, so the answer keeps its shape even when the
    // context has no address of that kind.
    char v4[IP4ADDR_STRLEN_MAX] = "0.0.0.0", v6[IP6ADDR_STRLEN_MAX] = "::";
    if (info.ipv4 != 0) {
        ip4_addr_t a;
        // lwIP keeps addr in network byte order, and the value is handed over unconverted, so
        // info.ipv4 is taken to be in that order already.
        a.addr = info.ipv4;
        ip4addr_ntoa_r(&a, v4, sizeof v4);
    }
    // OR-ing the four words gives 0 only for the all-zero address, which keeps the default "::".
    if ((info.ipv6.addr[0] | info.ipv6.addr[1] | info.ipv6.addr[2] | info.ipv6.addr[3]) != 0) {
        ip6_addr_t a;
        // The macro fills the whole structure, including the zone where lwIP is built with scopes,
        // so the uninitialised local is complete before it is formatted.
        IP6_ADDR(&a, info.ipv6.addr[0], info.ipv6.addr[1], info.ipv6.addr[2], info.ipv6.addr[3]);
        ip6addr_ntoa_r(&a, v6, sizeof v6);
    }
    // The name is printed with %s below, so the last byte is forced to zero in case the name fills
    // its array.
    info.apn_name[sizeof info.apn_name - 1] = '\0';
    char text[220];
    // Version 2 prints only the IPv6 address, 3 prints both inside one quoted string, and any
    // other value falls back to the IPv4 form.
    if (info.ip_version == 2)
        snprintf(text, sizeof text, "+ZDFTPDN: \"IPV6\",\"%s\",\"%s\"", info.apn_name, v6);
    else if (info.ip_version == 3)
        snprintf(text, sizeof text, "+ZDFTPDN: \"IPV4V6\",\"%s\",\"%s, %s\"", info.apn_name, v4, v6);
    else
        snprintf(text, sizeof text, "+ZDFTPDN: \"IP\",\"%s\",\"%s\"", info.apn_name, v4);
    infoOk(cmd, text);
}

void zorv_exec_zpdptimer_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+ZPDPTIMER: <timer>,<period>,<retry_count>");
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    // One parameter asks for a timer's settings and three set them. A count of two is refused,
    // because period and retry count are changed together.
    bool good = cmd->param_count == 1 || cmd->param_count == 3;
    // The first parameter is read only when the count is right. The range 0 to 3 matches the four
    // rows of kPdpTimers, which makes the lookup below valid.
    const uint32_t timer = good ? zorv_atParamUintInRange(cmd->params[0], 0, 3, &good) : 0;
    if (!good)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    const PdpTimerRow &row = kPdpTimers[timer];
    char text[48];
    if (cmd->param_count == 1) {
        uint8_t period = 0, count = 0;
        if (zv_datacall_get_timer_config(sim, row.rat, row.pdnmode, &period, &count) != 0)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        snprintf(text, sizeof text, "+ZPDPTIMER: %d,%d,%d", int(timer), period, count);
        return infoOk(cmd, text);
    }
    // The period is checked against 2..10 first and then limited to the
    // timer's own range; the retry count against 1..4, then limited to 2..4.
    const uint32_t period = zorv_atParamUintInRange(cmd->params[1], 2, 10, &good);
    const uint32_t count = zorv_atParamUintInRange(cmd->params[2], 1, 4, &good);
    // For timer 2, a period of 10 with a retry count of 1 passes the checks and is stored as 8 and
    // 2. The caller still gets OK and sees the limited values only by querying. For timer 0 a
    // period of 3 becomes 5, while its maximum of 30 is out of reach because the check stops at
    // 10.
    if (!good || zv_datacall_set_timer_config(sim, row.rat, row.pdnmode, clampTo(period, row.minPeriod, row.maxPeriod),
                                              clampTo(count, 2, 4)) != 0)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    atCmdRespOK(cmd->engine);
}

// Brings the timer in line with the stored interval, so the caller must write the interval first.
// It can be called repeatedly: the timer is created once and afterwards only restarted or stopped.
void zorv_zgdcnt_auto_timer_start(uint8_t nSim)
{
    if (nSim >= kSims)
        return;
    AutoSave &a = zorv_gdcnt_autosave_info[nSim];
    // The timer is bound to the thread that makes the first call for this SIM, and the callback
    // keeps running there on later restarts.
    if (a.timer == nullptr)
        a.timer = osiTimerCreate(osiThreadCurrent(), zorv_gdcnt_autosave_callback, &a);
    if (a.timer == nullptr)
        return;
    if (a.interval == 0)
        osiTimerStop(a.timer);
    else
        osiTimerStartPeriodicRelaxed(a.timer, a.interval * 1000, OSI_DELAY_MAX);
}

void zorv_exec_zgdcnt_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZGDCNT: (0,1)");
    case AT_CMD_READ: {
        zv_nw_data_count_info_s c{};
        if (zv_nw_get_data_count(sim, &c) != 0)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // Two 64-bit values take at most 20 digits each, so the longest line is 9 + 20 + 1 + 20
        // characters and a terminator, 51 bytes.
        char text[64];
        snprintf(text, sizeof text, "+ZGDCNT: %llu,%llu", (unsigned long long)c.uplink_data_count,
                 (unsigned long long)c.downlink_data_count);
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        bool good = cmd->param_count == 1;
        const uint32_t action = good ? zorv_atParamUintInRange(cmd->params[0], 0, 1, &good) : 0;
        if (!good)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        if (resetOrSave(sim, action) != 0)
            return atCmdRespCmeError(cmd->engine, kExecFailed);
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    }
}

void zorv_exec_zpdpgdcnt_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    if (cmd->type == AT_CMD_TEST)
        return infoOk(cmd, "+ZPDPGDCNT: (1-7)(0,1)");
    if (cmd->type != AT_CMD_SET)
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    bool good = cmd->param_count == 1 || cmd->param_count == 2;
    // The range 1 to 7 is what keeps cid - 1 within 0 to 6 when the per-context arrays are indexed
    // below.
    const uint32_t cid = good ? zorv_atParamUintInRange(cmd->params[0], 1, 7, &good) : 0;
    const uint32_t action = good && cmd->param_count == 2 ? zorv_atParamUintInRange(cmd->params[1], 0, 1, &good) : 0;
    if (!good)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    // The second parameter separates the forms: with it the command acts and answers OK, without
    // it the command reports the counters of the context.
    if (cmd->param_count == 2) {
        (void)resetOrSave(sim, action);
        return atCmdRespOK(cmd->engine);
    }
    zv_nw_data_count_info_s c{};
    if (zv_nw_get_data_count(sim, &c) != 0)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    char text[64];
    snprintf(text, sizeof text, "+ZPDPGDCNT: %llu,%llu", (unsigned long long)c.pdp_data_count.uplink_pdp_count[cid - 1],
             (unsigned long long)c.pdp_data_count.downlink_pdp_count[cid - 1]);
    infoOk(cmd, text);
}

void zorv_exec_zaugdcnt_cmd(atCommand_t *cmd)
{
    const uint8_t sim = simOf(cmd);
    AutoSave &a = zorv_gdcnt_autosave_info[sim];
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZAUGDCNT: (0,30-65535)");
    case AT_CMD_READ: {
        char text[32];
        snprintf(text, sizeof text, "+ZAUGDCNT: %lu", (unsigned long)a.interval);
        return infoOk(cmd, text);
    }
    case AT_CMD_SET: {
        bool good = cmd->param_count == 1;
        const uint32_t v = good ? zorv_atParamUintInRange(cmd->params[0], 0, kMaxInterval, &good) : 0;
        // The range check admits 0 to 65535, so the gap is closed here: 1 to 29 are refused, while
        // 0 passes as off.
        if (!good || (v != 0 && v < kMinInterval))
            return atCmdRespCmeError(cmd->engine, kBadParam);
        // Setting the interval already in force changes nothing, so a repeated command does not
        // restart the running period and push the next save back.
        if (v != a.interval) {
            a.interval = v;
            zorv_zgdcnt_auto_timer_start(sim);
        }
        return atCmdRespOK(cmd->engine);
    }
    default:
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    }
}

} // extern "C"
