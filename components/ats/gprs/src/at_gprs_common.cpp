/* Pieces the packet-data command files share (at_gprs_common.h). */
#include "at_gprs_common.h"

#include <string.h>

#include "zorv_at_dispatch.h"

namespace atgprs {

// Stateless helpers for the packet-data commands; this one folds a negative dispatch lookup to SIM
// 0, so callers never see it.
uint8_t simOf(atCommand_t *cmd)
{
    const int s = zorv_get_sim_by_dispatch(cmd->engine);
    return uint8_t(s < 0 ? 0 : s);
}

void reply(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

// A failed query stays apart from inactive, and a state other than 1 counts as 0.
int activeState(uint8_t sim, uint8_t cid)
{
    uint8_t state = 0;
    if (CFW_GetGprsActState(cid, &state, CFW_SIM_ID(sim)) != 0)
        return -1;
    return state == 1 ? 1 : 0;
}

void defaultQos(CFW_GPRS_QOS *q)
{
    memset(q, 0, sizeof *q);
    q->nPrecedence = 3;
    q->nDelay = 4;
    q->nReliability = 3;
    q->nPeak = 4;
    q->nMean = 16;
}

// Both cases are accepted: 'b' and 'B' give 11.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace atgprs
