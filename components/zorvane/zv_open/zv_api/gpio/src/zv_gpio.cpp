// The GPIO and pin-function family. GPIO lines are driven through the GPIO
// controller's set and clear registers, which act on single bits, so no lock
// is needed between callers on different lines; pad registers are written
// whole. The pin table is the board layer's.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'P', 'O')

#include "zv_gpio.h"

#include "drv_gpio.h"
#include "hal_gpio.h"
#include "hal_iomux.h"
#include "osi_api.h"
#include "zorv_board.h"
#include "zv_common.h"
#include "zv_gpio_internal.h"
#include "zv_open_internal.h"

/* The GNSS family's receiver state (0: not in use); absent from builds
 * without it. */
extern "C" uint8_t zv_gnss_state_info_get(void) __attribute__((weak));

namespace {

// Bounds both the shift in bit() and the index into _gpio_callback, so a GPIO number has to pass
// checkGpio before it is used for either.
constexpr uint8_t kGpioCount = 32;
constexpr uint8_t kPmicLineGpio = 6;
constexpr uint8_t kOutputOnlyGpio = 16;
constexpr uint8_t kMaxFuncSel = 8;
// A pull argument for zv_gpio_init alone: the line becomes an input and the pad's pull bits stay
// as they are. The other functions that take a pull refuse it like any value above PULL_UP.
constexpr uint8_t kPullLeave = 0xFF;
constexpr uint8_t kLastLowDriveGpio = 23; /* pads of GPIO 0..23 take strengths 0..3 */
constexpr uint8_t kMaxLowDrive = 3;
constexpr uint32_t kIntSettleUs = 5000;

constexpr int kOk = 0;
// The codes have their top bit set, so as int they are negative, and callers can test for anything
// other than 0.
constexpr int kInvalid = int(ZV_GPIO_INVALID_PARAM_ERR);
constexpr int kNoPin = int(ZV_GPIO_CONFIG_ERR);
constexpr int kNullOut = int(ZV_GPIO_MEM_NULL_ERR);

struct IntCallback {
    zv_gpio_int_cb_t cb;
    void *ctx;
};
// Indexed by GPIO number. zv_int_register fills an entry and zv_int_enable passes its contents to
// the driver, so a changed callback is handed over at the next enable.
IntCallback _gpio_callback[kGpioCount];

hal::Reg<> &regAt(uint32_t address) { return *reinterpret_cast<hal::Reg<> *>(uintptr_t(address)); }
uint32_t bit(uint8_t gpio) { return 1u << gpio; }

// The table ends at the ZORV_PIN_END row, and that row has to be present to stop the search. A pin
// that is not listed gives null, which callers report as not multiplexed.
const zorv_pin_cfg_t *rowOfPin(uint8_t pin)
{
    for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
        if (row.pin_num == ZORV_PIN_END)
            break;
        if (row.pin_num == pin)
            return &row;
    }
    return nullptr;
}

/* zv_gpio_index_check: the pin that carries `gpio` now, the first row for
 * it whose pad selects the row's GPIO function. */
const zorv_pin_cfg_t *pinCarrying(uint8_t gpio)
{
    for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
        if (row.pin_num == ZORV_PIN_END)
            break;
        // The pad register is read on every call, so the answer follows the latest function
        // switch. Once a pin is given another function, its GPIO is no longer found here, and
        // operations that need a pin return kNoPin.
        if (row.gpio_num == gpio && (regAt(row.reg).read() & IOMUX_PAD_SEL_MASK) == row.gpio_func)
            return &row;
    }
    return nullptr;
}

// The GPIO number counts only while the feature flag is set, so a model without the switch has no
// line reserved by it.
bool isRfSwitch(uint8_t gpio)
{
    return zv_model_feature_ctx.vbat_rf_switch && int32_t(gpio) == zv_model_feature_ctx.vbat_rf_gpio;
}

} // namespace

namespace zv_gpio {

// A weak function that no object defines has a null address, so this pointer is null in builds
// without the GNSS family. It has external linkage, unlike the helpers around it, so other code
// can point it at a different state source.
uint8_t (*gnssState)(void) = zv_gnss_state_info_get;

} // namespace zv_gpio

namespace {

// The null test has to come first; with no receiver code linked, the receiver counts as not in
// use.
bool gnssInUse() { return zv_gpio::gnssState != nullptr && zv_gpio::gnssState() != 0; }

// NotNeeded is for deinit and for enabling or disabling an interrupt. These still work on a line
// whose pin has since been switched to another function.
enum class Pin { NotNeeded, Needed };

/* The checks every GPIO operation makes, in order. `refuse16`: the
 * operation has no meaning for the output-only GPIO 16. */
int checkGpio(uint8_t gpio, bool refuse16, Pin pin, const zorv_pin_cfg_t **row = nullptr)
{
    // The range test leads because the later steps use the number as a table key and a bit
    // position.
    if (gpio >= kGpioCount || gpio == kPmicLineGpio || (refuse16 && gpio == kOutputOnlyGpio)) {
        ZV_LOG("gpio[%d] params is invalid!", int(gpio));
        return kInvalid;
    }
    if (isRfSwitch(gpio)) {
        ZV_LOG("gpio[%d] invalid", int(gpio));
        return kInvalid;
    }
    if (pin == Pin::Needed) {
        const zorv_pin_cfg_t *carrying = pinCarrying(gpio);
        if (carrying == nullptr) {
            ZV_LOG("gpio[%d] haven't pin!", int(gpio));
            return kNoPin;
        }
        // `row` is written only when a pin was asked for and found, so callers may use it only
        // after kOk.
        if (row != nullptr)
            *row = carrying;
    }
    return kOk;
}

// A set bit in the direction register means input. Callers compare this with their own `output`
// flag, which has the opposite sense.
bool isInput(uint8_t gpio) { return (hal::gpio().gpio_oen_val.read() & bit(gpio)) != 0; }

/* The pull override on, then none, down or up. */
void writePull(const zorv_pin_cfg_t &row, uint8_t pull)
{
    // Reads the register first so that the function selection and the other pad bits survive. For
    // PULL_NONE the override stays on with both direction bits clear, which zv_gpio_get_pull
    // reports as PULL_NONE and not as the pad's default.
    uint32_t v = regAt(row.reg).read() & ~(IOMUX_PAD_PULL_DN | IOMUX_PAD_PULL_UP);
    v |= IOMUX_PAD_PULL_FRC;
    if (pull == PULL_DOWN)
        v |= IOMUX_PAD_PULL_DN;
    else if (pull == PULL_UP)
        v |= IOMUX_PAD_PULL_UP;
    regAt(row.reg) = v;
}

// Leaves the line edge-triggered with neither edge armed and debounce off, the known starting
// point from which zv_int_register sets only what it was asked for.
void clearTriggers(uint8_t gpio)
{
    hal::Gpio &g = hal::gpio();
    g.gpint_mode_clr_reg = bit(gpio);
    g.gpint_ctrl_r_clr_reg = bit(gpio);
    g.gpint_ctrl_f_clr_reg = bit(gpio);
    g.dbn_en_clr_reg = bit(gpio);
}

// GPIO 16 is left out of the pull change, in keeping with zv_gpio_set_pull, which refuses it.
void makeOutput(uint8_t gpio, const zorv_pin_cfg_t *row)
{
    if (gpio != kOutputOnlyGpio && row != nullptr)
        writePull(*row, PULL_NONE);
    // The level is set low before the driver is turned on, so the pad does not start out with a
    // level left from earlier use. A caller that wants high raises the line afterwards.
    hal::gpio().gpio_clr_reg = bit(gpio);
    hal::gpio().gpio_oen_set_out = bit(gpio);
}

/* Pin 2 (GPIO 30) also needs the SIM-pad control register's bit 7: set
 * for function 0, cleared for any other. */
void simPadPath(uint8_t pin, uint8_t func)
{
    if (pin != 2)
        return;
    hal::Reg<> &r = regAt(REG_IOMUX_SIM_PAD_CTRL);
    // The register is read and rewritten so that only this one bit changes.
    r = func == 0 ? (r.read() | IOMUX_SIM_PAD_CTRL_GPIO30) : (r.read() & ~IOMUX_SIM_PAD_CTRL_GPIO30);
}

void writeFunction(const zorv_pin_cfg_t &row, uint8_t func)
{
    simPadPath(row.pin_num, func);
    // Writes the whole register, so pull bits set earlier are cleared even when the same function
    // is selected again. Select the function first and set the pull after it.
    regAt(row.reg) = func & IOMUX_PAD_SEL_MASK;
}

/* Step 1 of every pin-function set: the pin, the function and the RF
 * supply switch's pin. */
int checkPinFunc(uint8_t pin, uint8_t func, const zorv_pin_cfg_t **row)
{
    *row = rowOfPin(pin);
    if (*row == nullptr) {
        ZV_LOG("pin[%d] isn't multiple pin!", int(pin));
        return kInvalid;
    }
    if (func > kMaxFuncSel) {
        ZV_LOG("pin[%d] haven't function[%d]!", int(pin), int(func));
        return kInvalid;
    }
    // Only the GPIO function of the switch's pin is refused; its other functions pass. The marker
    // is tested first because such a row has no GPIO number to compare.
    if ((*row)->gpio_num != ZORV_PIN_NO_GPIO && isRfSwitch((*row)->gpio_num) && func == (*row)->gpio_func) {
        ZV_LOG("gpio[%d] invalid", int((*row)->gpio_num));
        return kInvalid;
    }
    return kOk;
}

// These pins matter only when dsim_feature is not DSIM_SIGNEL. zv_pin_set_func still allows them
// function 0, while zv_pin_set_gpio refuses them altogether.
bool isSecondSimPin(uint8_t pin) { return pin == 1 || pin == 2 || pin == 4; }

template <size_t N> bool oneOf(uint8_t pin, const uint8_t (&pins)[N])
{
    for (uint8_t p : pins)
        if (p == pin)
            return true;
    return false;
}

/* A function that would give the receiver's UART3 to another pin. */
bool takesUart3(uint8_t pin, uint8_t func)
{
    // The function numbers differ by pin: function 6 is refused on pin 127 but passes on pin 126.
    // Pins not listed are not restricted here.
    switch (pin) {
    case 64: return func == 3;
    case 136:
    case 139:
    case 126: return func == 2 || func == 4;
    case 127: return func == 2 || func == 4 || func == 6;
    case 31:
    case 30:
    case 29:
    case 28: return func == 6;
    default: return false;
    }
}

/* The lines of a running GNSS receiver. */
int checkGnssReservation(uint8_t pin, uint8_t func)
{
    const uint8_t type = zv_model_feature_ctx.gnss_device_type;
    // The two device types hold different pins, some for any function and some for one only. Pin
    // 38 is refused outright for type 1, but for type 2 only as function 0, so function 3 passes
    // there.
    if (type == 1) {
        static const uint8_t kHeld[] = {37, 38, 39, 81, 82};
        if (oneOf(pin, kHeld)) {
            ZV_LOG("GNSS:pin[%d] err", int(pin));
            return kInvalid;
        }
        if (pin == 129 && func == 5) {
            ZV_LOG("GNSS: pin[%d] err", int(pin));
            return kInvalid;
        }
    } else if (type == 2) {
        static const uint8_t kHeld[] = {132, 130, 129, 81, 82};
        static const uint8_t kNotGpio[] = {40, 38, 39};
        if (oneOf(pin, kHeld)) {
            ZV_LOG("GNSS:pin[%d] err", int(pin));
            return kInvalid;
        }
        if (oneOf(pin, kNotGpio) && func == 0) {
            ZV_LOG("GNSS: pin[%d] err", int(pin));
            return kInvalid;
        }
    }
    // Applies whatever the device type is, so a type without a list of its own still keeps UART3.
    if (takesUart3(pin, func)) {
        ZV_LOG("GNSS ver: pin[%d] can't set UART3!", int(pin));
        return kInvalid;
    }
    return kOk;
}

} // namespace

extern "C" {

// Sets direction first, then level or pull, and ends with the interrupt setup removed. The pull
// argument is ignored for an output, and the level argument for an input.
int zv_gpio_init(uint8_t gpio_num, uint8_t gpio_dir, uint8_t gpio_pull, uint8_t gpio_lvl)
{
    const bool output = gpio_dir != GPIO_INPUT;
    const zorv_pin_cfg_t *row = nullptr;
    int rc = checkGpio(gpio_num, !output, Pin::Needed, &row);
    if (rc != kOk)
        return rc;
    if (output) {
        // A line that is already an output skips makeOutput, which would pull it low for a moment
        // before the requested level is written.
        if (isInput(gpio_num))
            makeOutput(gpio_num, row);
        if (gpio_lvl)
            hal::gpio().gpio_set_reg = bit(gpio_num);
        else
            hal::gpio().gpio_clr_reg = bit(gpio_num);
    } else {
        hal::gpio().gpio_oen_set_in = bit(gpio_num);
        if (gpio_pull != kPullLeave) {
            if (gpio_pull > PULL_UP)
                return kInvalid;
            writePull(*row, gpio_pull);
        }
    }
    clearTriggers(gpio_num);
    // Comes after the triggers are cleared, so an event caused by the changes above does not stay
    // pending.
    hal::gpio().int_clr = bit(gpio_num);
    return kOk;
}

// Works without a pin: the triggers and direction are reset in the controller, and the pad is
// touched only if one carries the GPIO now.
int zv_gpio_deinit(uint8_t gpio_num)
{
    int rc = checkGpio(gpio_num, false, Pin::NotNeeded);
    if (rc != kOk)
        return rc;
    clearTriggers(gpio_num);
    hal::gpio().gpio_oen_set_in = bit(gpio_num);
    const zorv_pin_cfg_t *row = pinCarrying(gpio_num);
    if (gpio_num != kOutputOnlyGpio && row != nullptr)
        writePull(*row, PULL_NONE);
    return kOk;
}

int zv_gpio_set_direction(uint8_t gpio_num, uint8_t gpio_dir)
{
    const bool output = gpio_dir != GPIO_INPUT;
    const zorv_pin_cfg_t *row = nullptr;
    int rc = checkGpio(gpio_num, !output, Pin::Needed, &row);
    if (rc != kOk)
        return rc;
    // `output` and isInput() are opposites, so they differ exactly when the line already has the
    // wanted direction. An output asked to be an output compares true with false and returns here;
    // going on would run makeOutput and drop its level to low.
    if (output != isInput(gpio_num))
        return kOk; /* unchanged */
    if (output)
        makeOutput(gpio_num, row);
    else
        hal::gpio().gpio_oen_set_in = bit(gpio_num);
    return kOk;
}

int zv_gpio_get_direction(uint8_t gpio_num, uint8_t *gpio_dir)
{
    int rc = checkGpio(gpio_num, false, Pin::Needed);
    if (rc != kOk)
        return rc;
    // The pointer is checked after the GPIO, so a bad GPIO number is what gets reported when both
    // are wrong.
    if (gpio_dir == nullptr)
        return kNullOut;
    *gpio_dir = isInput(gpio_num) ? GPIO_INPUT : GPIO_OUTPUT;
    return kOk;
}

int zv_gpio_set_level(uint8_t gpio_num, uint8_t gpio_lvl)
{
    int rc = checkGpio(gpio_num, false, Pin::Needed);
    if (rc != kOk)
        return rc;
    // The direction has to be set to output beforehand; this function does not switch it.
    if (isInput(gpio_num)) {
        ZV_LOG("gpio[%d] dir is input, can't set level!", int(gpio_num));
        return kInvalid;
    }
    if (gpio_lvl)
        hal::gpio().gpio_set_reg = bit(gpio_num);
    else
        hal::gpio().gpio_clr_reg = bit(gpio_num);
    return kOk;
}

int zv_gpio_get_level(uint8_t gpio_num, uint8_t *gpio_lvl)
{
    int rc = checkGpio(gpio_num, false, Pin::Needed);
    if (rc != kOk)
        return rc;
    if (gpio_lvl == nullptr)
        return kNullOut;
    // An input is read from the value register. For an output the set register is read instead,
    // the one its level is written through.
    const uint32_t v = isInput(gpio_num) ? hal::gpio().gpio_val_reg.read() : hal::gpio().gpio_set_reg.read();
    *gpio_lvl = (v & bit(gpio_num)) ? LVL_HIGH : LVL_LOW;
    return kOk;
}

int zv_gpio_set_pull(uint8_t gpio_num, uint8_t gpio_pull)
{
    const zorv_pin_cfg_t *row = nullptr;
    int rc = checkGpio(gpio_num, true, Pin::Needed, &row);
    if (rc != kOk)
        return rc;
    if (gpio_pull > PULL_UP)
        return kInvalid;
    /* A pull on a driven pad only wastes current against the driver. */
    if (!isInput(gpio_num)) {
        ZV_LOG("gpio[%d] dir is output, can't set pull!", int(gpio_num));
        return kInvalid;
    }
    writePull(*row, gpio_pull);
    return kOk;
}

// Returns kOk in the cases that leave `*gpio_pull` untouched too. A caller that must tell them
// apart should preset it to a value outside 0..2.
int zv_gpio_get_pull(uint8_t gpio_num, uint8_t *gpio_pull)
{
    const zorv_pin_cfg_t *row = nullptr;
    int rc = checkGpio(gpio_num, true, Pin::Needed, &row);
    if (rc != kOk)
        return rc;
    if (gpio_pull == nullptr)
        return kNullOut;
    const uint32_t v = regAt(row->reg).read();
    if ((v & IOMUX_PAD_PULL_FRC) == 0)
        return kOk; /* the pad's own default: nothing to report */
    const bool up = (v & IOMUX_PAD_PULL_UP) != 0, down = (v & IOMUX_PAD_PULL_DN) != 0;
    if (up && !down)
        *gpio_pull = PULL_UP;
    else if (down && !up)
        *gpio_pull = PULL_DOWN;
    else if (!up && !down)
        *gpio_pull = PULL_NONE;
    return kOk;
}

// The order matters: input and pull first, a pause for the pad, then old triggers cleared and new
// ones armed. Arming before the pad has settled could record the change of pull as an edge.
int zv_int_register(uint8_t gpio_num, uint8_t gpio_trigger, uint8_t gpio_debounce, uint8_t gpio_edge,
                    uint8_t gpio_pull, zv_gpio_int_cb_t int_cb, void *cb_ctx)
{
    const zorv_pin_cfg_t *row = nullptr;
    int rc = checkGpio(gpio_num, true, Pin::Needed, &row);
    if (rc != kOk)
        return rc;
    if (gpio_pull > PULL_UP || gpio_trigger > LEVEL_TRIGGER || gpio_edge > EDGE_BOTH)
        return kInvalid;
    hal::Gpio &g = hal::gpio();
    g.gpio_oen_set_in = bit(gpio_num);
    writePull(*row, gpio_pull);
    osiDelayUS(kIntSettleUs); /* the pad settles on its pull before triggers are armed */
    clearTriggers(gpio_num);
    if (gpio_trigger == LEVEL_TRIGGER)
        g.gpint_mode_set_reg = bit(gpio_num);
    if (gpio_debounce == DEBOUNCE_EN)
        g.dbn_en_set_reg = bit(gpio_num);
    if (gpio_edge == EDGE_BOTH && gpio_trigger == LEVEL_TRIGGER) {
        ZV_LOG("gpio[%d] level trigger mode is invalid!", int(gpio_num));
        return int(ZV_GPIO_LEVEL_TRIGGER_ERR);
    }
    // EDGE_BOTH passes this test and the next, so both bits are set; the other two values set one
    // each.
    if (gpio_edge == EDGE_RISING || gpio_edge == EDGE_BOTH)
        g.gpint_ctrl_r_set_reg = bit(gpio_num);
    if (gpio_edge == EDGE_FALLING || gpio_edge == EDGE_BOTH)
        g.gpint_ctrl_f_set_reg = bit(gpio_num);
    // Drops any event recorded during the setup, so the first one delivered after zv_int_enable is
    // not a leftover.
    g.int_clr = bit(gpio_num);
    _gpio_callback[gpio_num] = {int_cb, cb_ctx};
    return kOk;
}

// Relies on an earlier zv_int_register for the callback, context and trigger setup; nothing is
// programmed here except through the driver's open call.
int zv_int_enable(uint8_t gpio_num)
{
    int rc = checkGpio(gpio_num, true, Pin::NotNeeded);
    if (rc != kOk)
        return rc;
    zorv_drvGpioOpen(gpio_num, _gpio_callback[gpio_num].cb, _gpio_callback[gpio_num].ctx);
    return kOk;
}

// Leaves the stored callback and the trigger registers alone, so zv_int_enable can resume without
// a new registration.
int zv_int_disable(uint8_t gpio_num)
{
    int rc = checkGpio(gpio_num, true, Pin::NotNeeded);
    if (rc != kOk)
        return rc;
    zorv_drvGpioClose(gpio_num);
    return kOk;
}

// All refusals come before the write, so a failed call leaves the pad as it was.
int zv_pin_set_func(uint8_t pin_num, uint8_t func_sel)
{
    const zorv_pin_cfg_t *row = nullptr;
    int rc = checkPinFunc(pin_num, func_sel, &row);
    if (rc != kOk)
        return rc;
    if (zv_model_feature_ctx.dsim_feature != DSIM_SIGNEL && isSecondSimPin(pin_num) && func_sel != 0) {
        ZV_LOG("SIM2: pin[%d] can't set!", int(pin_num));
        return kInvalid;
    }
    if (gnssInUse()) {
        rc = checkGnssReservation(pin_num, func_sel);
        if (rc != kOk)
            return rc;
    }
    writeFunction(*row, func_sel);
    return kOk;
}

// The RF supply switch is still protected here, because that test is part of checkPinFunc.
int zv_pin_set_func_internal(uint8_t pin_num, uint8_t func_sel)
{
    const zorv_pin_cfg_t *row = nullptr;
    int rc = checkPinFunc(pin_num, func_sel, &row);
    if (rc != kOk)
        return rc;
    writeFunction(*row, func_sel);
    return kOk;
}

// Makes no reservation checks, since reading disturbs nothing; pins held by the SIM or the
// receiver can be queried too.
int zv_pin_get_func(uint8_t pin_num, uint8_t *func_sel)
{
    if (func_sel == nullptr)
        return int(ZV_GPIO_EXECUTE_ERR);
    const zorv_pin_cfg_t *row = rowOfPin(pin_num);
    if (row == nullptr) {
        ZV_LOG("pin[%d] isn't multiple pin!", int(pin_num));
        return kInvalid;
    }
    *func_sel = uint8_t(regAt(row->reg).read() & IOMUX_PAD_SEL_MASK);
    return kOk;
}

// The function number comes from the table, because the one that means GPIO differs from row to
// row.
int zv_pin_set_gpio(uint8_t pin_num)
{
    const zorv_pin_cfg_t *row = rowOfPin(pin_num);
    if (row == nullptr) {
        ZV_LOG("pin[%d] isn't multiple pin!", int(pin_num));
        return kInvalid;
    }
    if (row->gpio_num != ZORV_PIN_NO_GPIO && isRfSwitch(row->gpio_num)) {
        ZV_LOG("gpio[%d] invalid", int(row->gpio_num));
        return kInvalid;
    }
    // The marker can stand in either column: the pin has no GPIO, or no function that selects it.
    if (row->gpio_num == ZORV_PIN_NO_GPIO || row->gpio_func == ZORV_PIN_NO_GPIO) {
        ZV_LOG("pin[%d] can't set GPIO!", int(pin_num));
        return kInvalid;
    }
    if (zv_model_feature_ctx.dsim_feature != DSIM_SIGNEL && isSecondSimPin(pin_num)) {
        ZV_LOG("SIM2: pin[%d] can't set GPIO!", int(pin_num));
        return kInvalid;
    }
    if (gnssInUse()) {
        // These lists are separate from those in checkGnssReservation, and changing one does not
        // change the other. For type 1, pin 131 is refused here but has no entry there.
        static const uint8_t kType1[] = {130, 129, 38, 39, 37, 131};
        static const uint8_t kType2[] = {130, 129, 38, 39, 40, 132};
        const uint8_t type = zv_model_feature_ctx.gnss_device_type;
        if ((type == 1 && oneOf(pin_num, kType1)) || (type == 2 && oneOf(pin_num, kType2))) {
            ZV_LOG("GNSS:pin[%d] err", int(pin_num));
            return kInvalid;
        }
    }
    // The same setting simPadPath makes for a function other than 0, done before the pad itself is
    // switched.
    if (pin_num == 2) {
        hal::Reg<> &r = regAt(REG_IOMUX_SIM_PAD_CTRL);
        r = r.read() & ~IOMUX_SIM_PAD_CTRL_GPIO30;
    }
    // As in writeFunction, the whole register is replaced, so an earlier pull setting has to be
    // made again.
    regAt(row->reg) = row->gpio_func & IOMUX_PAD_SEL_MASK;
    return kOk;
}

int zv_pin_set_drving(uint8_t pin_num, uint8_t drving)
{
    const zorv_pin_cfg_t *row = rowOfPin(pin_num);
    if (row == nullptr) {
        ZV_LOG("pin[%d] isn't multiple pin!", int(pin_num));
        return kInvalid;
    }
    if (row->gpio_num != ZORV_PIN_NO_GPIO && isRfSwitch(row->gpio_num)) {
        ZV_LOG("gpio[%d] invalid", int(row->gpio_num));
        return kInvalid;
    }
    // The limit is checked here only for the lower GPIOs: strength 4 on GPIO 23 is refused at
    // once, while on GPIO 24 it goes on to the pad driver, whose failure becomes
    // ZV_GPIO_SET_DRVING_ERR.
    if (row->gpio_num <= kLastLowDriveGpio && drving > kMaxLowDrive)
        return kInvalid;
    if (!zorv_halIomuxSetPadDriving(row->reg, drving))
        return int(ZV_GPIO_SET_DRVING_ERR);
    return kOk;
}

} // extern "C"
