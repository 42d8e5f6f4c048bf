/* Attach changes told to the USB network service (zorv_modem_connect.h). */
#include "zorv_modem_connect.h"

#include "zv_nw.h"

namespace {

/* The USB network thread, once it has said it listens. */
osiThread_t *volatile s_attach_listener;

} // namespace

extern "C" void zorv_modem_attach_listener_set(osiThread_t *thread)
{
    s_attach_listener = thread;
}

extern "C" void zorv_modem_attach_notification(uint8_t nSim, uint8_t ps_status)
{
    osiThread_t *listener = s_attach_listener;
    if (listener == nullptr)
        return;
    const uint8_t status = zorv_regstatus_kvr2zorv(nSim, ps_status);
    osiEvent_t ev = {};
    ev.id = status == 1 || status == 5 ? ZORV_MODEM_PS_ATTACHED_EVENT : ZORV_MODEM_PS_DETACHED_EVENT;
    ev.param1 = nSim;
    osiEventSend(listener, &ev);
}
