/* The AT side's modem start-up (stage 4), run on the AT event thread when
 * the modem reports that it has started (event 51).
 *
 * The AT command set's own steps (SIM and service handlers, the
 * functionality level per SIM, packet data, time zone, character set, VoLTE,
 * the audio device) join here as they are built; the module maker's part
 * runs last and releases "ZInit", which waits for it. */
#include "app_start.h"
#include "at_event_internal.h"
#include "zorv_at_event.h"

extern "C" void atCfwPowerOn(const osiEvent_t *event)
{
    (void)event;
    ZV_EVT_LOG("modem started");
    zorv_cfw_poweron();
}
