// The dial-up entry: the packet-data dial strings of ATD (*98/*99, handed
// over by the voice-call group's ATD after its own checks) and
// +CGDATA. "ATD*99#", the form most PPP hosts and chat scripts send, dials
// the default context (cid 1) like "ATD*99***1#". The PPP server takes the
// channel: CONNECT, then PPP until either side hangs up, then "NO CARRIER"
// in command mode. A context that is not active yet is attached and
// activated by the PPP server once the host's LCP is up, and deactivated
// when the call ends.
#include <string.h>
#include <strings.h>

#include "at_gprs_common.h"
#include "ats_cfw.h"
#include "ats_gprs.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "ppp_serial.h"
#include "zorv_at.h"
#include "zorv_at_data.h"
#include "zorv_at_dispatch.h"

namespace {

using namespace atgprs;

constexpr int kNotRegisteredPs = 32;
constexpr unsigned kConnectResult = 1;   // "CONNECT"
constexpr unsigned kNoCarrierResult = 3; // "NO CARRIER"

bool inDataSession(zv_dispatch *ch)
{
    const int mode = zorv_dispatch_get_mode(ch);
    return atDataIsPPPMode(ch) || mode == ZV_DATA_MODE_DATA || mode == ZV_DATA_MODE_DATA_ESCAPE;
}

// The packet-data prefixes of a dial string; the length of the one found.
size_t packetPrefix(const char *dial)
{
    static const char *const kPrefixes[] = {"T*98", "T*99", "t*98", "t*99", "*98", "*99"};
    for (const char *p : kPrefixes)
        if (strncmp(dial, p, strlen(p)) == 0)
            return strlen(p);
    return 0;
}

// The cid a packet-data dial string names: "#" alone is the default
// context, else the string ends in '*', a digit 1..7 and '#'. 0 when bad.
uint8_t dialCid(const char *dial, size_t prefix)
{
    const char *rest = dial + prefix;
    if (strcmp(rest, "#") == 0)
        return 1;
    const size_t n = strlen(dial);
    if (n <= 3 || dial[n - 1] != '#' || dial[n - 3] != '*' || dial[n - 2] < '1' || dial[n - 2] > '0' + kCids)
        return 0;
    // Only the optional called-address and L2P fields may stand between.
    for (const char *c = rest; c < dial + n - 3; c++)
        if (*c != '*' && (*c < '0' || *c > '9'))
            return 0;
    return uint8_t(dial[n - 2] - '0');
}

// A basic result code as ATV and ATQ want it.
void writeResult(zv_dispatch *ch, uint32_t code)
{
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(ch, &set);
    char out[24];
    const size_t n = zorv_at_format_result(&set, code, out, sizeof out);
    if (n > 0)
        zorv_at_dispatch_write(ch, reinterpret_cast<const uint8_t *>(out), uint32_t(n));
}

// The CONNECT result; the command ends with it.
void respConnect(zv_dispatch *ch)
{
    writeResult(ch, kConnectResult);
    atCmdRespFinish(ch);
}

// The PPP link ended and the channel is in command mode again.
void pppEnded(zv_dispatch *ch, int, void *)
{
    zorv_at_live_setting_t set;
    zorv_at_get_live_setting(ch, &set);
    char out[24];
    const size_t n = zorv_at_format_result(&set, kNoCarrierResult, out, sizeof out);
    if (n > 0)
        zorv_urc_send_result(ch, out, unsigned(n));
}

void enterDataState(atCommand_t *cmd, uint8_t cid, uint8_t sim)
{
    zv_dispatch *ch = cmd->engine;
    // Refused: the context is dialled already (or its interface in other
    // use), or no memory.
    if (zorv_ppp_serial_start(ch, cid, sim, 0, pppEnded, nullptr) != 0)
        return atCmdRespCmeError(ch, kNotAllowed);
    respConnect(ch);
    zorv_at_mode_switch(ZORV_AT_MODE_SWITCH_DATA_START, ch);
}

bool registeredPs(uint8_t sim)
{
    CFW_NW_STATUS_INFO st = {};
    if (CFW_GprsGetstatus(&st, CFW_SIM_ID(sim)) != 0)
        return false;
    return st.nStatus == 1 || st.nStatus == 5;
}

void packetDial(atCommand_t *cmd, const char *dial, size_t prefix)
{
    const uint8_t sim = simOf(cmd);
    if (inDataSession(cmd->engine))
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    if (!registeredPs(sim))
        return atCmdRespCmeError(cmd->engine, kNotRegisteredPs);
    if (atCfwCcIsChannelActive(cmd->engine))
        return atCmdRespCmeError(cmd->engine, kNotAllowed);
    const uint8_t cid = dialCid(dial, prefix);
    if (cid == 0)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    enterDataState(cmd, cid, sim);
}

} // namespace

extern "C" {

bool atGprsIsPacketDialString(const char *dial) { return packetPrefix(dial) != 0; }

void atGprsPacketDial(atCommand_t *cmd, const char *dial)
{
    const size_t prefix = packetPrefix(dial);
    if (prefix == 0)
        return atCmdRespCmeError(cmd->engine, kBadParam);
    packetDial(cmd, dial, prefix);
}

void atCmdHandleCGDATA(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        atCmdRespInfoText(cmd->engine, "+CGDATA: (\"PPP\")");
        return atCmdRespOK(cmd->engine);
    case AT_CMD_SET: {
        bool ok = cmd->param_count == 2;
        const char *l2p = zorv_atParamStr(cmd->params[0], &ok);
        const uint8_t cid = ok ? uint8_t(zorv_atParamUintInRange(cmd->params[1], 1, kCids, &ok)) : 0;
        if (!ok)
            return atCmdRespCmeError(cmd->engine, kBadParam);
        if (strcasecmp(l2p, "PPP") != 0)
            return atCmdRespCmeError(cmd->engine, kUnsupported);
        if (inDataSession(cmd->engine))
            return atCmdRespCmeError(cmd->engine, kNotAllowed);
        return enterDataState(cmd, cid, simOf(cmd));
    }
    default:
        return atCmdRespCmeError(cmd->engine, kRadioOff);
    }
}

} // extern "C"
