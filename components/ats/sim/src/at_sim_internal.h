/* What the SIM command files share. */
#ifndef AT_SIM_INTERNAL_H
#define AT_SIM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "cfw_event.h"
#include "osi_event_hub.h"
#include "zorv_at.h"
#include "zorv_at_mal.h"

namespace atsim {

/* +CME numbers these commands answer. */
constexpr int kCmeNotAllowed = 3;
constexpr int kCmeNotSupported = 4;
constexpr int kCmeSimNotInserted = 10;
constexpr int kCmePinRequired = 11;
constexpr int kCmePukRequired = 12;
constexpr int kCmeIncorrectPassword = 16;
constexpr int kCmeExecNotSupported = 49;
constexpr int kCmeExecFailed = 50;
constexpr int kCmeNoMemory = 51;
constexpr int kCmeBadParam = 53;

const CFW_EVENT *cfwEvent(const osiEvent_t *event);
uint8_t simOf(zv_at_cmd_t *cmd);
void cme(zv_at_cmd_t *cmd, int code);
/* The information text and OK. */
void reply(zv_at_cmd_t *cmd, const char *text);
bool cardAbsent(uint8_t sim);
/* Binds a transaction to cb(cmd, answer) and makes the request; a refused
 * request releases the transaction and answers the mapped error. */
bool startRequest(zv_at_cmd_t *cmd, osiEventCallback_t cb, uint32_t (*call)(uint16_t uti, zv_at_cmd_t *cmd));
/* startRequest for a command that needs the card: +CME ERROR: 10 when the
 * slot is empty. */
void askCard(zv_at_cmd_t *cmd, osiEventCallback_t cb, uint32_t (*call)(uint16_t uti, zv_at_cmd_t *cmd));
/* The answer's data block in par1, or NULL when par1 is a plain value. */
const uint8_t *answerBlock(const osiEvent_t *event);
/* Hands the answer's block to the engine's deferred free. */
void freeLater(const osiEvent_t *event);

/* Upper-case hex of `size` bytes; false (and "" in out) when out is short. */
bool atSimBytesToHex(const uint8_t *data, size_t size, char *out, size_t outSize);
/* Hex text of an even length into bytes; the byte count, or -1. */
int atSimHexToBytes(const char *hex, size_t hexLen, uint8_t *out, size_t outSize);

} // namespace atsim

#endif
