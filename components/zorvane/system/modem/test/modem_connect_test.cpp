/* Bringing a context up through the packet-data helpers, on the packet-data
 * test module: the checks that refuse at once (flight mode, a missing
 * request, the VoLTE limit), an activation that brings the interface up, an
 * attach first when the packet domain is detached, a rejected activation
 * running the request's failure handler once, and a rejection for
 * authentication whose automatic retry succeeds without the failure path;
 * and packet-domain attach changes told to the listening thread. */
#include "zorv_modem_connect.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../../../../ats/test/gprs_test_fixture.h"
#include "ats_gprs.h"

namespace {

using namespace gprstest;

// Runs the packet-data helpers against the modem model and compares return values, interface state
// and handler calls. The failure handler records its calls in two globals that the fixture resets
// before each test. Requests live on the stack of the code that makes them, so each test waits for
// the answer, or knows that none will come, before the request goes out of scope. Results are
// gathered inside the run and mostly checked after it.
int gHandlerCalls = 0;
void *gHandlerArg = nullptr;

void onFailure(void *arg)
{
    // The argument is recorded but not freed, because the failure path frees it after the handler
    // returns.
    gHandlerCalls++;
    gHandlerArg = arg;
}

/* A request on (0, cid) with a handler and an argument of its own. */
zorv_modem_connect_ctx_s request(uint8_t cid)
{
    zorv_modem_connect_ctx_s r = {};
    r.nSim = 0;
    r.nCid = cid;
    r.zorv_modem_exception_handler = onFailure;
    // Allocated with malloc because the code under test releases it with free. Where no answer is
    // due, the test has to free it itself.
    r.exception_ctx = malloc(16);
    return r;
}

bool interfaceUp(uint8_t cid)
{
    // The interface list is read under the core lock, since the network thread may be changing it.
    LOCK_TCPIP_CORE();
    const bool up = getGprsNetIf(0, cid) != nullptr;
    UNLOCK_TCPIP_CORE();
    return up;
}

bool active(uint8_t cid)
{
    uint8_t state = 0;
    // A failed read counts as not active.
    return CFW_GetGprsActState(cid, &state, CFW_SIM_0) == 0 && state == 1;
}

class ModemConnect : public GprsFixture {
protected:
    void SetUp() override
    {
        GprsFixture::SetUp();
        // The globals outlive a single test, so counts from an earlier one must not carry over.
        gHandlerCalls = 0;
        gHandlerArg = nullptr;
    }
};

TEST_F(ModemConnect, RefusedAtOnce)
{
    int noRequest = -1, flight = -1, flightCheck = -1, volte = -1, sixthActive = -1;
    ASSERT_TRUE(run([&] {
                    noRequest = zorv_try_to_active_pdp_context_by_cid(nullptr);
                    /* VoLTE on LTE allows five contexts. */
                    for (int cid = 1; cid <= 5; cid++) {
                        exchange("AT+CGDCONT=" + std::to_string(cid) + ",\"IP\",\"apn" + std::to_string(cid) + "\"");
                        exchange("AT+CGACT=1," + std::to_string(cid), 1000);
                    }
                    // VoLTE is switched on only after the five activations, so that the limit
                    // applies to the sixth context alone.
                    ASSERT_EQ(CFW_ImsSetVolte(1, cfwRequestNoWaitUTI(), CFW_SIM_0), 0u);
                    exchange("AT+CGDCONT=6,\"IP\",\"apn6\"");
                    zorv_modem_connect_ctx_s r = request(6);
                    volte = zorv_modem_active_req(&r);
                    // Gives a request that had wrongly reached the modem time to take effect
                    // before the state is read.
                    osiThreadSleep(500);
                    sixthActive = active(6) ? 1 : 0;
                    // The refusal came before a callback was registered, so the argument still
                    // belongs to the test.
                    free(r.exception_ctx);
                    // Flight mode comes last because the VoLTE part needs its five contexts
                    // active.
                    exchange("AT+CFUN=0", 3000);
                    zorv_modem_connect_ctx_s f = request(6);
                    // The check is called directly and then through the full request, to show that
                    // the request hands the same refusal on.
                    flightCheck = zorv_check_gprs_pdp_state(0, 6);
                    flight = zorv_try_to_active_pdp_context_by_cid(&f);
                    free(f.exception_ctx);
                }).finished);
    EXPECT_EQ(noRequest, ZORV_MODEM_CONNECT_NOT_ALLOWED);
    EXPECT_EQ(volte, ZORV_MODEM_CONNECT_NOT_ALLOWED) << "VoLTE on LTE with five contexts active";
    EXPECT_EQ(sixthActive, 0) << "the modem was not asked";
    EXPECT_EQ(flightCheck, ZORV_MODEM_CONNECT_REFUSED);
    EXPECT_EQ(flight, ZORV_MODEM_CONNECT_REFUSED);
    // A refusal at once is told by the return value alone; the handler is for failures that come
    // after it.
    EXPECT_EQ(gHandlerCalls, 0);
}

/* The VoLTE limit counts the contexts the AT side defined and the modem
 * reports active: one the modem activated for someone else (no +CGDCONT)
 * leaves room for another. */
TEST_F(ModemConnect, VolteLimitCountsTheDefinedActiveContexts)
{
    int counted = -1, sixth = -1;
    bool fifthActive = false, sixthActive = false;
    ASSERT_TRUE(run([&] {
                    for (int cid = 1; cid <= 4; cid++) {
                        exchange("AT+CGDCONT=" + std::to_string(cid) + ",\"IP\",\"apn" + std::to_string(cid) + "\"");
                        exchange("AT+CGACT=1," + std::to_string(cid), 1000);
                    }
                    // Context 5 is defined and activated through the CFW calls directly, so the AT
                    // side has no record of it.
                    CFW_GPRS_PDPCONT_INFO_V2 ctx = {};
                    ctx.nPdpType = 1;
                    ctx.nApnSize = 4;
                    memcpy(ctx.pApn, "apn5", 4);
                    ASSERT_EQ(CFW_GprsSetPdpCxtV2(5, &ctx, CFW_SIM_0), 0u);
                    ASSERT_EQ(CFW_GprsAct(1, 5, cfwRequestNoWaitUTI(), CFW_SIM_0), 0u);
                    osiThreadSleep(500);
                    fifthActive = active(5);
                    // Five contexts are active at this point, but only the four defined by
                    // +CGDCONT are counted, which stays below the limit of five.
                    counted = AT_GprsGetActivePdpCount(0);
                    ASSERT_EQ(CFW_ImsSetVolte(1, cfwRequestNoWaitUTI(), CFW_SIM_0), 0u);
                    exchange("AT+CGDCONT=6,\"IP\",\"apn6\"");
                    zorv_modem_connect_ctx_s r = request(6);
                    sixth = zorv_modem_active_req(&r);
                    // Besides letting the activation finish, the wait keeps r in scope until its
                    // answer has come; that answer also frees exception_ctx.
                    osiThreadSleep(1000);
                    sixthActive = active(6);
                }).finished);
    EXPECT_TRUE(fifthActive);
    EXPECT_EQ(counted, 4) << "the context without a run-time record is not counted";
    EXPECT_EQ(sixth, ZORV_MODEM_CONNECT_OK);
    EXPECT_TRUE(sixthActive);
    EXPECT_EQ(gHandlerCalls, 0);
}

TEST_F(ModemConnect, ActivationsAndTheirAnswers)
{
    struct Outcome {
        int rc = -1;
        bool up = false;
        bool argFreed = false;
        int handlerCalls = 0;
        bool handlerGotArg = false;
    };
    Outcome attached, detached, rejected, retried, already;
    ASSERT_TRUE(run([&] {
                    // Makes one request and waits for either outcome. It starts from cleared
                    // globals, so each outcome holds only its own handler calls.
                    auto once = [&](uint8_t cid, Outcome *o) {
                        gHandlerCalls = 0;
                        gHandlerArg = nullptr;
                        zorv_modem_connect_ctx_s r = request(cid);
                        // Kept aside because the pointer in the request is cleared once the memory
                        // is freed. Later it is only compared, never followed.
                        void *arg = r.exception_ctx;
                        o->rc = zorv_try_to_active_pdp_context_by_cid(&r);
                        // Ends as soon as the interface is up or the handler has run, and after 5
                        // seconds at the latest.
                        waitFor([&] { return interfaceUp(cid) || gHandlerCalls > 0; }, 5000);
                        // The interface can come up, or the handler run, just before the argument
                        // is freed, so the answer gets time to finish.
                        osiThreadSleep(200);
                        o->up = interfaceUp(cid);
                        o->argFreed = r.exception_ctx == nullptr;
                        o->handlerCalls = gHandlerCalls;
                        o->handlerGotArg = gHandlerArg == arg && arg != nullptr;
                        // Does nothing when the answer has already freed the argument and cleared
                        // the pointer; otherwise it releases what was left.
                        free(r.exception_ctx);
                    };
                    exchange("AT+CGDCONT=2,\"IP\",\"two\"");
                    exchange("AT+CGDCONT=3,\"IP\",\"three\"");
                    exchange("AT+CGDCONT=4,\"IP\",\"four\"");
                    once(1, &attached);
                    // The context is taken down and the packet domain detached, so that the next
                    // request must go through the attach answer first.
                    exchange("AT+CGACT=0,1", 1000);
                    exchange("AT+CGATT=0", 1000);
                    once(1, &detached);
                    // Cause 33 is not the authentication cause 29, so no retry is tried and the
                    // failure path runs directly.
                    world::rejectActivation(0, 2, 33);
                    once(2, &rejected);
                    /* The network wants CHAP: the first try (PAP) is refused
                     * for authentication and the automatic retry gets in. */
                    world::requireAuthentication(0, 3, 2);
                    // Has to be on before the request is made, as the retry is decided when the
                    // first refusal arrives.
                    zv_datacall_enable_auto_auth(0, 3, true);
                    once(3, &retried);
                    zorv_modem_connect_ctx_s r = request(3);
                    // Context 3 is still active from the retry, so the request returns before it
                    // takes a UTI, and the argument is left for the test to free.
                    already.rc = zorv_modem_active_req(&r);
                    already.argFreed = r.exception_ctx == nullptr;
                    free(r.exception_ctx);
                }).finished);
    EXPECT_EQ(attached.rc, 0);
    EXPECT_TRUE(attached.up);
    EXPECT_TRUE(attached.argFreed) << "freed once the context is up";
    EXPECT_EQ(attached.handlerCalls, 0);
    EXPECT_EQ(detached.rc, 0);
    EXPECT_TRUE(detached.up) << "attached first, then activated";
    EXPECT_TRUE(world::snapshot(0).attached);
    // The return value tells only that the request was accepted; the rejection arrives later, in
    // the answer.
    EXPECT_EQ(rejected.rc, 0) << "the modem took the request";
    EXPECT_FALSE(rejected.up);
    EXPECT_EQ(rejected.handlerCalls, 1);
    EXPECT_TRUE(rejected.handlerGotArg);
    EXPECT_TRUE(rejected.argFreed);
    EXPECT_EQ(retried.rc, 0);
    EXPECT_TRUE(retried.up);
    EXPECT_EQ(retried.handlerCalls, 0) << "a started retry is no failure";
    EXPECT_EQ(already.rc, 0) << "an active context";
    EXPECT_FALSE(already.argFreed) << "nothing was asked, nothing answered";
}

TEST_F(ModemConnect, AttachChangesReachTheListener)
{
    std::vector<uint32_t> seen;
    ASSERT_TRUE(run([&] {
                    // The thread running the test is itself the listener, so the events land in
                    // its own queue.
                    zorv_modem_attach_listener_set(osiThreadCurrent());
                    auto next = [&] {
                        osiEvent_t ev = {};
                        // Events with other ids are taken and dropped. If nothing arrives for 3
                        // seconds the loop ends without adding an entry, and the final comparison
                        // fails on the shorter list.
                        while (osiEventTryWait(osiThreadCurrent(), &ev, 3000)) {
                            if (ev.id == ZORV_MODEM_PS_ATTACHED_EVENT || ev.id == ZORV_MODEM_PS_DETACHED_EVENT) {
                                sim::HostAllocScope host;
                                seen.push_back(ev.id);
                                return;
                            }
                        }
                    };
                    /* The network detaches: the AT layer's indication. */
                    world::networkDetach(0);
                    // Collected before the loop below, so that this indication isn't mixed with
                    // the direct notifications.
                    next();
                    /* The modem's statuses: registered at home, roaming, searching. */
                    for (uint8_t status : {1, 5, 2}) {
                        // Statuses 1 and 5 are expected as attached and 2 as detached. Waiting
                        // after each one keeps the order certain.
                        zorv_modem_attach_notification(0, status);
                        next();
                    }
                    // The listener pointer is a global, so it is cleared before the thread it
                    // names goes away.
                    zorv_modem_attach_listener_set(nullptr);
                }).finished);
    // The first entry comes from the network detach, the other three from the statuses 1, 5 and 2
    // in that order.
    EXPECT_EQ(seen, (std::vector<uint32_t>{ZORV_MODEM_PS_DETACHED_EVENT, ZORV_MODEM_PS_ATTACHED_EVENT,
                                           ZORV_MODEM_PS_ATTACHED_EVENT, ZORV_MODEM_PS_DETACHED_EVENT}));
}

} // namespace
