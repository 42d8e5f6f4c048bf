/* The image's hands-free unit, A2DP sink and AVRCP controller over the open
 * API. Their events reach the classic translator (the profile inits pass no
 * callback of their own). */
#include <string.h>

#include "vessik_bt.h"
#include "vessik_bt_translate.h"
#include "vessik_debug.h"
#include "zv_bt.h"
#include "zv_bt_a2dp.h"
#include "zv_bt_hfp.h"

namespace {

// Folds the API's many result codes into the 0 or -1 that these wrappers return. The code itself
// survives only in the debug line, printed in hex, so a caller that gets -1 cannot tell one cause
// from another.
int logged(int32_t code, const char *what)
{
    if (code == ZV_BT_SUCCESS)
        return 0;
    Vessik_Debug_Output("bt %s failed. errcode=%x", what, unsigned(code));
    return -1;
}

using vessik::bt::apiAddr;

/* A call that names the gateway by its address; NULL refused. */
int withAddr(Vessik_BtBleAddr *addr, int32_t (*call)(zv_bt_addr_s), const char *what)
{
    // The null test has to come first because apiAddr is given the dereferenced record. The API
    // receives the address by value, so the caller's record need not outlive the call.
    return addr == nullptr ? -1 : logged(call(apiAddr(*addr)), what);
}

} // namespace

/* ---- hands-free ---- */

int Vessik_BT_HFP_Init(void) { return logged(zv_bt_hfp_init(nullptr), "hfp init"); }

int Vessik_BT_HFP_Release(void) { return logged(zv_bt_hfp_release(), "hfp release"); }

int Vessik_BT_HFP_Connect(Vessik_BtBleAddr *addr) { return withAddr(addr, zv_bt_hfp_connect, "hfp connect"); }

int Vessik_BT_HFP_Disconnect(Vessik_BtBleAddr *addr)
{
    return withAddr(addr, zv_bt_hfp_disconnect, "hfp disconnect");
}

int Vessik_BT_HFP_SetVolume(Vessik_BtBleAddr *addr, uint8_t vol)
{
    // Calls with a second argument do not fit withAddr's function pointer type, so this one
    // repeats the null test itself. The volume goes through unchanged, with no range check here.
    return addr == nullptr ? -1 : logged(zv_bt_hfp_set_volume(apiAddr(*addr), vol), "hfp set volume");
}

// Easily confused with Vessik_BT_HFP_RejectCall: this one goes to zv_bt_hfp_reject_call, that one
// to zv_bt_hfp_answer_reject_call. The texts handed to logged differ too, which tells them apart
// in the debug output.
int Vessik_BT_HFP_RejectAfterAnswerCall(Vessik_BtBleAddr *addr)
{
    return withAddr(addr, zv_bt_hfp_reject_call, "hfp reject call");
}

int Vessik_BT_HFP_AnswerCall(Vessik_BtBleAddr *addr)
{
    return withAddr(addr, zv_bt_hfp_answer_accept_call, "hfp answer call");
}

int Vessik_BT_HFP_RejectCall(Vessik_BtBleAddr *addr)
{
    return withAddr(addr, zv_bt_hfp_answer_reject_call, "hfp answer reject call");
}

int Vessik_BT_HFP_dial(Vessik_BtBleAddr *addr, char *number)
{
    // Both pointers are tested before either is used, and a refusal here prints nothing, unlike a
    // failure reported by the API.
    if (addr == nullptr || number == nullptr)
        return -1;
    return logged(zv_bt_hfp_dial(apiAddr(*addr), number), "hfp dial");
}

int Vessik_BT_HFP_Redial(Vessik_BtBleAddr *addr) { return withAddr(addr, zv_bt_hfp_redial, "hfp redial"); }

int Vessik_BT_HFP_EnableVR(Vessik_BtBleAddr *addr) { return withAddr(addr, zv_bt_hfp_vr_enable, "hfp vr enable"); }

int Vessik_BT_HFP_DisableVR(Vessik_BtBleAddr *addr)
{
    return withAddr(addr, zv_bt_hfp_vr_disable, "hfp vr disable");
}

int Vessik_BT_HFP_CtrlThreeWayCall(Vessik_BtBleAddr *addr, uint8_t cmd)
{
    return addr == nullptr ? -1 : logged(zv_bt_hfp_ctrl_three_way_call(apiAddr(*addr), cmd), "hfp three way call");
}

/* ---- A2DP sink and AVRCP ---- */

int Vessik_BT_A2DP_AVRCP_Init(void) { return logged(zv_bt_a2dp_avrcp_init(nullptr), "a2dp avrcp init"); }

int Vessik_BT_A2DP_AVRCP_Release(void) { return logged(zv_bt_a2dp_avrcp_release(), "a2dp avrcp release"); }

int Vessik_BT_A2DP_Disconnect(Vessik_BtBleAddr *addr)
{
    return withAddr(addr, zv_bt_a2dp_disconnect, "a2dp disconnect");
}

int Vessik_BT_A2DP_GetAddr(Vessik_BtBleAddr *addr)
{
    if (addr == nullptr)
        return -1;
    // Fetched into a local first, so the caller's record stays untouched when the API fails.
    zv_bt_addr_s a = {};
    if (logged(zv_bt_a2dp_get_addr(&a), "a2dp get addr") != 0)
        return -1;
    memcpy(addr->addr, a.addr, 6);
    return 0;
}

int Vessik_BT_A2DP_GetConnectStatus(uint8_t *status)
{
    // The API returns the state itself and not a result code, so there is nothing to pass to
    // logged, and -1 can only mean a null pointer.
    if (status == nullptr)
        return -1;
    *status = uint8_t(zv_bt_a2dp_connection_state_get());
    return 0;
}

int Vessik_BT_AVRCP_Start(void) { return logged(zv_bt_avrcp_start(), "avrcp start"); }

int Vessik_BT_AVRCP_Pause(void) { return logged(zv_bt_avrcp_pause(), "avrcp pause"); }

int Vessik_BT_AVRCP_Prev(void) { return logged(zv_bt_avrcp_previ(), "avrcp previous"); }

int Vessik_BT_AVRCP_Next(void) { return logged(zv_bt_avrcp_next(), "avrcp next"); }

int Vessik_BT_AVRCP_SetVol(uint32_t vol) { return logged(zv_bt_avrcp_vol_set(vol), "avrcp set volume"); }

int Vessik_BT_AVRCP_GetVol(uint32_t *vol)
{
    // The API writes straight into the caller's variable, with no local in between.
    return vol == nullptr ? -1 : logged(zv_bt_avrcp_vol_get(vol), "avrcp get volume");
}

/* An error state (255) is a failure too. */
int Vessik_BT_AVRCP_GetPlayStatus(uint8_t *status)
{
    if (status == nullptr)
        return -1;
    // The API fills an enum, which may be wider than the caller's byte, so it needs a variable of
    // its own type before the value is narrowed.
    ZORV_AVRCP_PLAYBACK_STATUS_e state = ZORV_AVRCP_PLAYBACK_STATUS_STOPPED;
    if (logged(zv_bt_avrcp_play_state_get(&state), "avrcp get play status") != 0)
        return -1;
    *status = uint8_t(state);
    // The status is already stored at this point: in the error state the caller gets -1 and also
    // reads 255, while a failed API call returns earlier and leaves the byte as it was.
    return state == ZORV_AVRCP_PLAYBACK_STATUS_ERROR ? -1 : 0;
}

int Vessik_BT_AVRCP_GetConnectStatus(uint8_t *status)
{
    if (status == nullptr)
        return -1;
    *status = uint8_t(zv_bt_avrcp_connection_state_get());
    return 0;
}
