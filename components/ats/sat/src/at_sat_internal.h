/* What the toolkit handler and the channel client share. */
#ifndef AT_SAT_INTERNAL_H
#define AT_SAT_INTERNAL_H

#include <stdint.h>

#include "osi_api.h"

/* The terminal response (or envelope) `cmd` with its general result, the
 * additional value and the data; the modem's answer goes to cb(cb_ctx, ..)
 * on the AT event thread (NULL: it is only logged). False when the request
 * could not be made. */
bool satResponseEx(uint8_t cmd, uint8_t status, uint8_t item, const void *data, uint8_t len, uint8_t sim,
                   osiEventCallback_t cb, void *cb_ctx);
void satResponse(uint8_t cmd, uint8_t status, uint8_t item, const void *data, uint8_t len, uint8_t sim);

/* The channel command waiting for its terminal response is answered with
 * `result` (a REFRESH closing the SIM under it, for instance). */
void atBipAnswerPending(uint8_t result, uint8_t sim);

#endif
