// The keypad family over the key-matrix driver: the matrix lines get their
// pad functions and the driver is started with a callback that turns key
// codes into rows and columns for the application.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'K', 'E', 'Y')

#include "zv_keypad.h"

#include "drv_keypad.h"
#include "hal_iomux.h"
#include "zv_open_internal.h"

/* The GNSS family's receiver state (0: not in use); absent from builds
 * without it. */
extern "C" uint8_t zv_gnss_state_info_get(void) __attribute__((weak));

extern "C" {
uint8_t g_keypad_row_num = 0;
uint8_t g_keypad_col_num = 0;
}

namespace {

constexpr uint8_t kMaxLines = 6;
constexpr uint32_t kKeyOutFunction = 112; /* keypad output line n: 112 + n */
constexpr uint32_t kKeyInFunction = 106;  /* keypad input line n: 106 + n */
constexpr uint32_t kEventMask = KEY_STATE_PRESS | KEY_STATE_RELEASE;

bool gnssInUse() { return zv_gnss_state_info_get != nullptr && zv_gnss_state_info_get() != 0; }

/* Driver context: the key code's row and column, to the application. */
void zv_keypad_isr_cb(uint32_t code, keyState_t event, void *ctx)
{
    zv_keymatrix_t key{};
    key.keymap = zv_keymap_e(code);
    if (code == 0) {
        key.keyout = 0;
        key.keyin = 0;
    } else if (code >= 31 && code <= 35) {
        key.keyout = code - 30;
        key.keyin = 0;
    } else {
        key.keyout = (code - 1) / 5;
        key.keyin = (code - 1) % 5 + 1;
    }
    key.keystate = zv_keystate_e(event);
    reinterpret_cast<zv_keyeventcb_t>(ctx)(key);
}

} // namespace

extern "C" int zv_keypad_init_for_vessik(zv_keyeventcb_t cb, const zv_keypad_out_e *row, const zv_keypad_in_e *col,
                                         uint8_t row_num, uint8_t col_num)
{
    if (cb == nullptr || row == nullptr || col == nullptr || col_num < 1 || col_num > kMaxLines || row_num < 1 ||
        row_num > kMaxLines) {
        ZV_LOG("keypad callback is invalid!");
        return ZV_KEYPAD_INVALID_PARAM_ERR;
    }
    g_keypad_row_num = row_num;
    g_keypad_col_num = col_num;
    const bool gnss = gnssInUse();
    for (uint8_t i = 0; i < row_num; i++) {
        const uint32_t line = uint32_t(row[i]);
        if (line > ZV_KP_OUT_NO_VALID) {
            ZV_LOG("keypad row param is invalid!");
            return ZV_KEYPAD_INVALID_PARAM_ERR;
        }
        if (line == ZV_KP_OUT_NO_VALID || (gnss && (line == ZV_KP_OUT4 || line == ZV_KP_OUT5)))
            continue; /* the receiver's lines keep their function */
        halIomuxSetFunction(kKeyOutFunction + line);
        ZV_LOG("keypad keyout %d", int(kKeyOutFunction + line));
    }
    for (uint8_t i = 0; i < col_num; i++) {
        const uint32_t line = uint32_t(col[i]);
        if (line < 1 || line > ZV_KP_IN_NO_VALID) {
            ZV_LOG("keypad col param is invalid!");
            return ZV_KEYPAD_INVALID_PARAM_ERR;
        }
        if (line == ZV_KP_IN_NO_VALID)
            continue;
        halIomuxSetFunction(kKeyInFunction + line);
        ZV_LOG("keypad keyin %d", int(kKeyInFunction + line));
    }
    drvKeypadInit();
    drvKeypadSetCB(zv_keypad_isr_cb, kEventMask, reinterpret_cast<void *>(cb));
    return ZV_KEYPAD_SUCCESS;
}
