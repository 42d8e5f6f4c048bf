/* The application image's USB network over the open API's USB network and
 * data-call families. */
#include "vessik_usbnet.h"

#include "vessik_datacall.h"
#include "vessik_debug.h"
#include "vessik_nw.h"
#include "vessik_sim.h"
#include "zorv_usbnet.h"
#include "zv_datacall.h"

// Lets the application image choose the USB network type, start and stop the network, and read its
// state and NAT settings. Calls are forwarded to the zv_ functions and answer 0 or -1, with GetNat
// also answering 1 for a set bit. Opening depends on the SIM and on network registration, and both
// the type change and the start use the data-call layer's current PDP on SIM 0. NAT settings live
// in one 32-bit mask that is read, changed and written back whole.
#define USBNET_LOG(fmt, ...) Vessik_Debug_Output("[\"vessik_usbnet\"][%s][%d] " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

constexpr int32_t kSimReady = 1;
constexpr int32_t kRegisteredHome = 1;
constexpr int32_t kRegisteredRoaming = 5;

// Set by the first open and not cleared by Close, so later opens do not register the logger again.
volatile bool gLoggerRegistered = false;

void usbnetEventLogger(uint32_t ind, zv_usbnet_errcode_e err, void *ctx)
{
    (void)ctx;
    switch (ind) {
    case ZORV_USBNET_START_RSP_IND:
        if (err == ZV_USBNET_SUCCESS)
            USBNET_LOG("usbnet connect successful.");
        else
            USBNET_LOG("usbnet connect failed. errcode : %x", unsigned(err));
        break;
    case ZORV_USBNET_DEACTIVE_IND:
        USBNET_LOG("PDP deactive.");
        break;
    case ZORV_USBNET_PORT_CONNECT_IND:
        USBNET_LOG("usb port plug in.");
        break;
    case ZORV_USBNET_PORT_DISCONNECT_IND:
        USBNET_LOG("usb port plug out.");
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

// One mask covers both SIMs: SIM 0 profiles 1 to 16 take bits 0 to 15, SIM 1 profiles take bits 16
// to 31. SIM 1 profile 1 gives 1 + 15 = bit 16. A pair out of range gives 0, which GetNat and
// SetNat test as "no such bit".
uint32_t vessikUsbnetNatBit(uint8_t sim, uint8_t profile)
{
    if (sim > 1 || profile < 1 || profile > 16)
        return 0;
    return 1u << (sim == 0 ? profile - 1 : profile + 15);
}

int Vessik_USBNET_SetType(uint8_t type)
{
    /* A type refused leaves the NAT list as it was. */
    if (type != VESSIK_USBNET_ECM && type != VESSIK_USBNET_RNDIS) {
        USBNET_LOG("Unsupported usbnet type : %d", type);
        return -1;
    }
    // The mask is replaced, not extended: with current PDP 1 a list of 0x3 becomes 0x1. The write
    // is skipped when the list already matches.
    const int pdp = Vessik_DataCall_GetCurrentPDP();
    const uint32_t wanted = vessikUsbnetNatBit(0, uint8_t(pdp));
    uint32_t list = 0;
    if (zv_datacall_get_nat(&list) != 0 || (list != wanted && zv_datacall_set_nat(wanted) != 0))
        return -1;
    return zv_usbnet_set_type(type) == 0 ? 0 : -1;
}

int Vessik_USBNET_GetType(uint8_t *type)
{
    int current = 0;
    if (type == nullptr || zv_usbnet_get_type(&current) != 0)
        return -1;
    if (current != VESSIK_USBNET_ECM && current != VESSIK_USBNET_RNDIS) {
        USBNET_LOG("Unsupported usbnet type : %d", current);
        return -1;
    }
    *type = uint8_t(current);
    return 0;
}

int Vessik_USBNET_Open(void)
{
    // The logger goes in before the start, so that it is in place for the events the start causes.
    if (!gLoggerRegistered) {
        zv_usbnet_register_cb(usbnetEventLogger, nullptr);
        gLoggerRegistered = true;
    }
    Vessik_SIM_Status_e status = -1;
    if (Vessik_SIM_GetCardStatus(0, &status) != 0 || status != kSimReady) {
        USBNET_LOG("SIM status error, status : %d", int(status));
        return -1;
    }
    Vessik_NwRegisterStatusInfoStruct reg;
    if (Vessik_Nw_GetRegisterStatus(0, &reg) != 0 ||
        (reg.data_reg.status != kRegisteredHome && reg.data_reg.status != kRegisteredRoaming))
        return -1;
    const int pdp = Vessik_DataCall_GetCurrentPDP();
    USBNET_LOG("USBNET start, sim_id : %d, profile_id : %d", 0, pdp);
    return zv_usbnet_start(0, pdp, nullptr) == 0 ? 0 : -1;
}

int Vessik_USBNET_Close(void) { return zv_usbnet_stop() == 0 ? 0 : -1; }

int Vessik_USBNET_GetNat(uint8_t sim, uint8_t profile)
{
    const uint32_t bit = vessikUsbnetNatBit(sim, profile);
    uint32_t list = 0;
    if (bit == 0 || zv_datacall_get_nat(&list) != 0)
        return -1;
    return (list & bit) != 0 ? 1 : 0;
}

int Vessik_USBNET_SetNat(uint8_t sim, uint8_t profile, uint8_t nat)
{
    const uint32_t bit = vessikUsbnetNatBit(sim, profile);
    uint32_t list = 0;
    if (bit == 0 || zv_datacall_get_nat(&list) != 0)
        return -1;
    const uint32_t wanted = nat == 1 ? list | bit : nat == 0 ? list & ~bit : 0;
    // A request that changes nothing is answered with -1, so -1 does not always mean that the
    // platform refused.
    if (wanted == list)
        return -1;
    const int rc = zv_datacall_set_nat(wanted);
    USBNET_LOG("USBNET set nat, ret=0x%x", unsigned(rc));
    return rc == 0 ? 0 : -1;
}

int Vessik_USBNET_GetStatus(uint8_t *status)
{
    zv_usbnet_state_e state = ZV_USBNET_STATE_NONE;
    if (status == nullptr || zv_usbnet_get_status(&state) != ZV_USBNET_SUCCESS)
        return -1;
    // A network that is still starting counts as not connected. For a state outside these cases
    // *status stays untouched.
    switch (state) {
    case ZV_USBNET_STATE_CONNECT:
        *status = 1;
        return 0;
    case ZV_USBNET_STATE_NONE:
    case ZV_USBNET_STATE_START:
    case ZV_USBNET_STATE_PORT_DISCONNECT:
        *status = 0;
        return 0;
    default:
        return -1;
    }
}

} // extern "C"
