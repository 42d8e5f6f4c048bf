/* Synchronous modem calls.
 *
 * Modem requests answer asynchronously, with an event carrying the request's
 * transaction id. A transaction lets a caller block until that answer: the
 * answer is delivered on the "mal" thread, where the transaction's callback
 * runs and releases the caller. Events reaching "mal" that answer none of
 * its transactions are passed on, unchanged and in order, to the AT engine
 * thread. The caller must not be the "mal" thread itself. */
#ifndef ZORV_AT_MAL_H
#define ZORV_AT_MAL_H

#include <stdbool.h>
#include <stdint.h>

#include "osi_event_hub.h"
#include "osi_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MAL_TRANS_UNKNOWN = 0,
    MAL_TRANS_UTI = 1,
} malTransType_t;

typedef struct malTransaction malTransaction_t;
typedef void (*malCtxDelete_t)(void *ctx);
/* Runs on "mal" with the answer event. */
typedef void (*malTransCallback_t)(malTransaction_t *trans, const osiEvent_t *event);

struct malTransaction {
    malTransType_t type;
    uint16_t uti;
    void *ctx;
    malCtxDelete_t ctx_delete; /* frees ctx; may be NULL */
    osiSemaphore_t *wait_sema; /* empty, at most 1 */
    malTransCallback_t cb;
};

typedef struct {
    osiThread_t *cb_thread; /* "mal" */
} malContext_t;

typedef enum {
    MAL_SIM_AUTH_READY = 0,
    MAL_SIM_AUTH_PIN1_READY = 1,
    MAL_SIM_AUTH_SIMPIN = 2,
    MAL_SIM_AUTH_SIMPUK = 3,
    MAL_SIM_AUTH_PHONE_TO_SIMPIN = 4,
    MAL_SIM_AUTH_PHONE_TO_FIRST_SIMPIN = 5,
    MAL_SIM_AUTH_PHONE_TO_FIRST_SIMPUK = 6,
    MAL_SIM_AUTH_SIMPIN2 = 7,
    MAL_SIM_AUTH_SIMPUK2 = 8,
    MAL_SIM_AUTH_NETWORKPIN = 9,
    MAL_SIM_AUTH_NETWORKPUK = 10,
    MAL_SIM_AUTH_NETWORK_SUBSETPIN = 11,
    MAL_SIM_AUTH_NETWORK_SUBSETPUK = 12,
    MAL_SIM_AUTH_PROVIDERPIN = 13,
    MAL_SIM_AUTH_PROVIDERPUK = 14,
    MAL_SIM_AUTH_CORPORATEPIN = 15,
    MAL_SIM_AUTH_CORPORATEPUK = 16,
    MAL_SIM_AUTH_NOSIM = 17,
    MAL_SIM_AUTH_PIN1BLOCK = 18,
    MAL_SIM_AUTH_PIN2BLOCK = 19,
    MAL_SIM_AUTH_PIN1_DISABLE = 20,
    MAL_SIM_AUTH_SIM_PRESENT = 21,
    MAL_SIM_AUTH_SIM_PHASE = 22,
    MAL_SIM_AUTH_SIM_END = 23,
    MAL_SIM_AUTH_PIN2_DISABLE = 24,
} malSimState_t;

/* Result codes of malSimGetState (+CME error numbers). */
#define MAL_ERR_NOT_ALLOWED 3
#define MAL_ERR_SIM_NOT_INSERTED 10
#define MAL_ERR_NOT_SUPPORTED 49
#define MAL_ERR_NO_MEMORY 51
#define MAL_ERR_INVALID_PARAM 53
#define MAL_ERR_TIMEOUT 915

/* How long malSimGetState waits for the modem. */
#define MAL_SIM_STATE_TIMEOUT_MS 5000

/* Creates the "mal" thread (once). */
void malInit(void);
osiThread_t *malThread(void);

/* NULL when memory is short or the semaphore could not be made. */
malTransaction_t *malCreateTrans(void);
void malSetTransContext(malTransaction_t *trans, void *ctx, malCtxDelete_t destroy);
/* Obtains a UTI whose answer runs cb(trans, event) on "mal", once. False
 * when no UTI could be registered (no "mal" thread, none free): the request
 * must then fail at once. */
bool malStartUtiTrans(malTransaction_t *trans, malTransCallback_t cb);
uint16_t malTransUti(malTransaction_t *trans);
void *malTransContext(malTransaction_t *trans);
/* Releases the waiter (from the callback). */
void malTransFinished(malTransaction_t *trans);
/* True when released within `timeout` ms. */
bool malTransWait(malTransaction_t *trans, uint32_t timeout);
/* Gives the UTI of a started transaction back. */
void malAbortTrans(malTransaction_t *trans);
/* Frees the context (ctx_delete), the semaphore and the transaction. Off
 * the "mal" thread the free is done there, after any answer already taken
 * for it has been handled, so a late callback never touches freed memory. */
void malTerminateTrans(malTransaction_t *trans);

/* The SIM's PIN state and remaining attempts (nibbles: PIN1, PUK1, PIN2,
 * PUK2 from bit 0). 0 or a +CME error number. */
int malSimGetState(uint8_t sim, uint8_t *state, uint32_t *remaintries);

#ifdef __cplusplus
}
#endif
#endif
