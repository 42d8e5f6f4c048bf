/* The application image's keypad over the open API's key matrix. */
#include "vessik_keypad.h"

#include "osi_api.h"
#include "zv_keypad.h"

namespace {

// Passes key matrix events on to one handler chosen by the image. Init registers onKey with the
// driver, and onKey translates each event for the handler. Deinit only drops the handler and
// changes the state, so it must be set again after a later init.
enum KeypadState : uint8_t { kNeverInitialised = 0, kInitialised = 1, kReleased = 2 };
constexpr unsigned kMaxLines = 6;

volatile uint8_t g_keypad_init = kNeverInitialised;
Vessik_KeyPad_CallBack_t volatile Vessik_KeyPad_CallBack = nullptr;

void onKey(zv_keymatrix_t key)
{
    // Read once, so a deinit between the check and the call cannot turn it into a null call.
    Vessik_KeyPad_CallBack_t cb = Vessik_KeyPad_CallBack;
    if (cb == nullptr)
        return;
    Vessik_KeyPad_Event ev = {};
    ev.event_id = key.keystate == ZV_KEY_STATE_PRESS ? 1 : 0;
    ev.param_01 = key.keyout;
    ev.param_02 = key.keyin;
    ev.param_03 = 0;
    ev.key_v = uint32_t(key.keymap) & 0xFF;
    cb(ev);
}

} // namespace

extern "C" {

int Vessik_KeyPad_Init(uint8_t rows, uint8_t columns)
{
    if (g_keypad_init == kInitialised || rows > kMaxLines || columns > kMaxLines)
        return -1;
    zv_keypad_out_e row[kMaxLines];
    zv_keypad_in_e col[kMaxLines];
    for (unsigned i = 0; i < kMaxLines; i++) {
        row[i] = i < rows ? zv_keypad_out_e(i) : ZV_KP_OUT_NO_VALID;
        col[i] = i < columns ? zv_keypad_in_e(i + 1) : ZV_KP_IN_NO_VALID;
    }
    if (zv_keypad_init_for_vessik(onKey, row, col, rows, columns) != 0) {
        g_keypad_init = kNeverInitialised;
        return -1;
    }
    g_keypad_init = kInitialised;
    return 0;
}

int Vessik_KeyPad_Deinit(void)
{
    if (g_keypad_init != kInitialised)
        return -1;
    g_keypad_init = kReleased;
    Vessik_KeyPad_CallBack = nullptr;
    return 0;
}

void Vessik_KeyPad_SetCb(Vessik_KeyPad_CallBack_t cb) { Vessik_KeyPad_CallBack = cb; }

} // extern "C"
