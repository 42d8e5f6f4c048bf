/* The modem processor's program in the virtual module: its RPC end with the
 * world answering the modem-service calls, its packet-data path, and at each
 * boot the event that
 * tells the application processor it has started, followed by the modem's
 * start-up calls into it. */
#include "modem_program.h"

#include "sim_modem.h"
#include "sim_modem_packet.h"
#include "sim_modem_rpc.h"
#include "sim_modem_world.h"

namespace sim::module {

namespace {
/* The modem's "started" event (handled by the AT engine's stage 4). */
constexpr uint32_t kModemStartedEvent = 51;
} // namespace

void installModemProgram()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    modem::world::reset();
    modem::world::install();
    modem::rpc::install();
    /* Contexts reach this machine's loopback at 10.0.2.2 (slirp), as the
     * tests' do: the USB host and PPP clients behind the module too. */
    modem::packet::install();
    modem::addBootHook([] {
        /* The modem works with its saved RF calibration in its RAM. */
        modem::world::loadRfCalibration();
        modem::rpc::sendEvent(kModemStartedEvent, 0, 0, 0);
        /* As the real modem does at its start: ask this processor for the SMS
         * store, the IMEIs, the default APNs, the soft SIM and the SIM lock,
         * then admit or refuse the cards. */
        modem::world::askApplicationProcessor();
        /* A registration this processor's shutdown took down comes back
         * with the restarted modem. */
        modem::world::registerAfterRestart();
    });
}

} // namespace sim::module
