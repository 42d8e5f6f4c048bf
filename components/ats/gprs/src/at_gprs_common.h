/* What the packet-data command files (+CGDCONT, +CGACT, +CGREG and their
 * neighbours) share: the CME error codes they answer with, the SIM a command
 * came in on, a one-line answer, the modem's view of a context and the QoS a
 * new context starts from. */
#ifndef AT_GPRS_COMMON_H
#define AT_GPRS_COMMON_H

#include <stdint.h>

#include "cfw_rpc_api.h"
#include "zorv_at.h"

namespace atgprs {

constexpr int kNotAllowed = 3;
constexpr int kRadioOff = 49;
constexpr int kExecFailed = 50;
constexpr int kNoMemory = 51;
constexpr int kUnsupported = 52;
constexpr int kBadParam = 53;
constexpr int kNoAnswer = 915;

/* The contexts AT clients can use: cids 1..7. */
constexpr uint8_t kCids = 7;

/* The SIM of the channel the command came in on (SIM 0 when it has none). */
uint8_t simOf(atCommand_t *cmd);
/* One information line, then OK. */
void reply(atCommand_t *cmd, const char *text);
/* 1 active, 0 inactive, -1 the modem could not say. */
int activeState(uint8_t sim, uint8_t cid);
/* The requested QoS of a context that has none of its own yet. */
void defaultQos(CFW_GPRS_QOS *q);
/* The value of one hexadecimal digit, -1 for any other character. */
int hexDigit(char c);

} // namespace atgprs

#endif
