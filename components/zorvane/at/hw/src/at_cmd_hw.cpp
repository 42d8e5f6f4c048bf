// The module maker's board commands (zorv_at_hw.h).
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'T', 'H', 'W')

#include "zorv_at_hw.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "osi_api.h"
#include "zorv_board.h"
#include "zv_gpio.h"

// The prefix is joined by literal concatenation, so fmt must be a string literal; ## drops the
// comma when no arguments follow.
#define ZV_LOG(fmt, ...) OSI_LOGI("%p %d " fmt, (void *)OSI_CALLER_ADDRESS(), __LINE__, ##__VA_ARGS__)

/* The soft-SIM adapter's callback (registered by the adapter); absent from
 * builds without one. */
typedef int (*zvVsimAdaptCallback_t)(uint32_t ind_type, void *ctx);
extern "C" zvVsimAdaptCallback_t zv_vsim_adapt_cb __attribute__((weak));
/* The external NOR flash's formatter: linked with the external flash's
 * support (which brings its start-up with it); without it +ZEFSMKFS
 * answers ERROR. */
extern "C" int zv_spi6_ext_nor_flash_sffs_mkfs(void) __attribute__((weak));

namespace {

// These four are the codes handed to atCmdRespCmeError; the GPIO and pin commands use plain ERROR
// instead.
constexpr int kBadParam = 4;
constexpr int kUnknownName = 53;
constexpr int kUnsupportedForm = 52;
constexpr int kNoMemory = 51;
constexpr uint32_t kMaxGpio = 31;
// Must match the size promised for rsp_buffer in zorv_at_hw.h. It includes the terminator, so an
// answer carries at most 1499 characters.
constexpr size_t kVsimAnswer = 1500;

void infoOk(atCommand_t *cmd, const char *text)
{
    atCmdRespInfoText(cmd->engine, text);
    atCmdRespOK(cmd->engine);
}

void okOrError(atCommand_t *cmd, int rc) { rc == 0 ? atCmdRespOK(cmd->engine) : atCmdRespError(cmd->engine); }

/* The GPIO of a module pin of the board's table, or -1. */
int gpioOfPin(uint32_t pin)
{
    // The first row with the pin's number decides. ZORV_PIN_END closes the used part of the table,
    // so rows after it are not looked at.
    for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
        if (row.pin_num == ZORV_PIN_END)
            break;
        if (row.pin_num == pin)
            return row.gpio_num == ZORV_PIN_NO_GPIO ? -1 : int(row.gpio_num);
    }
    return -1;
}

/* Test and read/execute forms shared by the GPIO commands. */
bool answeredOtherForms(atCommand_t *cmd, const char *testText)
{
    // A true return means the final result is already sent, so the caller must return at once: a
    // command ends with exactly one.
    if (cmd->type == AT_CMD_TEST) {
        infoOk(cmd, testText);
        return true;
    }
    // Read and execute forms both end here, so a caller that gets false is handling the "=" form.
    if (cmd->type != AT_CMD_SET) {
        atCmdRespError(cmd->engine);
        return true;
    }
    return false;
}

/* One string parameter naming `expected` (any case): 0, or the +CME code. */
int oneName(atCommand_t *cmd, const char *expected)
{
    if (cmd->param_count != 1)
        return kBadParam;
    // The parsers only ever turn this flag false, so it has to start true.
    bool ok = true;
    const char *name = zorv_atParamStr(cmd->params[0], &ok);
    if (!ok || name == nullptr)
        return kBadParam;
    return strcasecmp(name, expected) == 0 ? 0 : kUnknownName;
}

void gpioCfg(atCommand_t *cmd)
{
    // The count is checked first, and each later read depends on ok, so params is not indexed
    // beyond what was typed.
    bool ok = cmd->param_count >= 2 && cmd->param_count <= 5;
    const uint32_t mode = ok ? zorv_atParamUintInRange(cmd->params[0], 1, 3, &ok) : 0;
    const uint32_t pin = ok ? zorv_atParamUintInRange(cmd->params[1], 1, 150, &ok) : 0;
    const int gpio = ok ? gpioOfPin(pin) : -1;
    if (!ok || gpio < 0)
        return atCmdRespError(cmd->engine);
    const uint8_t g = uint8_t(gpio);
    // Mode 2 reads the level back and takes nothing after the pin.
    if (mode == 2) {
        uint8_t level = 0;
        if (cmd->param_count != 2 || zv_gpio_get_level(g, &level) != 0)
            return atCmdRespError(cmd->engine);
        char text[32];
        snprintf(text, sizeof text, "+ZGPIOCFG: %d", int(level));
        return infoOk(cmd, text);
    }
    if (mode == 3) {
        if (cmd->param_count > 3)
            return atCmdRespError(cmd->engine);
        // An omitted value counts as 0: "3,39" drives the pin's GPIO low, "3,39,1" drives it high.
        const uint32_t level =
            cmd->param_count == 3 ? zorv_atParamDefUintInRange(cmd->params[2], 0, 0, 1, &ok) : 0;
        if (!ok)
            return atCmdRespError(cmd->engine);
        return okOrError(cmd, zv_gpio_set_level(g, uint8_t(level)));
    }
    // Captures ok by reference, so one bad value among the three optional ones fails the check
    // below before any hardware call. A parameter that was not typed yields its default.
    auto param = [&](unsigned i, uint32_t def, uint32_t max) {
        return cmd->param_count > i ? zorv_atParamDefUintInRange(cmd->params[i], def, 0, max, &ok) : def;
    };
    const uint32_t dir = param(2, 0, 1), pull = param(3, 0, 3), drive = param(4, 2, 15);
    // The pin is switched to its GPIO function first, then the direction is set. A failure stops
    // the chain but does not undo the steps already done.
    if (!ok || zv_pin_set_gpio(uint8_t(pin)) != 0 || zv_gpio_set_direction(g, uint8_t(dir)) != 0)
        return atCmdRespError(cmd->engine);
    int rc = 0;
    if (dir == GPIO_INPUT) {
        /* 3 selects the API's pull-up, 2 leaves the pull as it is. */
        if (pull == 3)
            rc = zv_gpio_set_pull(g, PULL_UP);
        else if (pull != 2)
            rc = zv_gpio_set_pull(g, uint8_t(pull));
    } else if (pull == 1 || pull == 3) {
        // For an output the pull value picks the starting level: 3 high, 1 low, while 0 and 2
        // leave the level alone. "1,39,1,3" thus sets GPIO 12 high on the tested board.
        rc = zv_gpio_set_level(g, pull == 3 ? LVL_HIGH : LVL_LOW);
    }
    // The drive strength comes last and is skipped after a failed pull or level, so that first
    // error is the one answered.
    if (rc == 0)
        rc = zv_pin_set_drving(uint8_t(pin), uint8_t(drive));
    okOrError(cmd, rc);
}

// Serves both soft-SIM commands in whatever form they were typed: nothing is checked here, and the
// adapter reads the form and parameters from the command itself.
void vsim(atCommand_t *cmd)
{
    char *buffer = static_cast<char *>(calloc(1, kVsimAnswer));
    if (buffer == nullptr)
        return atCmdRespCmeError(cmd->engine, kNoMemory);
    // Zeroed so that engine stays null unless the adapter fills it in, which is what the check
    // after the call relies on.
    zv_vsim_adapt_at_resp_s resp{};
    resp.rsp_buffer = buffer;
    // Two separate cases: without a definition the weak variable's own address is null and it must
    // not be read; when it exists, it may still hold null because nothing is registered.
    zvVsimAdaptCallback_t adapter = &zv_vsim_adapt_cb != nullptr ? zv_vsim_adapt_cb : nullptr;
    if (adapter != nullptr) {
        // The request, the response and the buffer live only until this function ends, so the
        // adapter must fill them during the call and keep no pointer to them.
        zv_vsim_adapt_at_req_s req{cmd, &resp};
        adapter(ZV_VSIM_ADAPT_AT_EVENT, &req);
    }
    ZV_LOG("%#08x/%d/%d/%d/%d", unsigned(uintptr_t(resp.engine)), int(resp.resultCode), int(resp.report_code),
           int(resp.rsp_len), int(resp.padding));
    // The adapter accepts the command by storing its channel in engine; its return value is not
    // looked at. Otherwise the answer is CME error 52, as it is with no adapter.
    if (adapter != nullptr && resp.engine == cmd->engine) {
        if (resp.rsp_len >= kVsimAnswer)
            resp.rsp_len = uint16_t(kVsimAnswer - 1); /* never past the buffer */
        // After the clamp the index is at most 1499, the buffer's last byte.
        buffer[resp.rsp_len] = '\0';
        zorv_atResp(cmd->engine, resp.resultCode, int32_t(resp.report_code), resp.rsp_len != 0 ? buffer : nullptr,
                    resp.padding);
    } else {
        atCmdRespCmeError(cmd->engine, kUnsupportedForm);
    }
    free(buffer);
}

} // namespace

extern "C" {

void atCmdHandleZGPIOR(atCommand_t *cmd)
{
    if (answeredOtherForms(cmd, "+ZGPIOR: <gpio>"))
        return;
    // With no parameter GPIO 0 is read.
    bool ok = cmd->param_count <= 1;
    const uint32_t gpio = ok && cmd->param_count == 1 ? zorv_atParamDefUintInRange(cmd->params[0], 0, 0, kMaxGpio, &ok) : 0;
    uint8_t level = 0;
    if (!ok || zv_gpio_get_level(uint8_t(gpio), &level) != 0)
        return atCmdRespError(cmd->engine);
    char text[32];
    snprintf(text, sizeof text, "+ZGPIOR: %d", int(level));
    infoOk(cmd, text);
}

void atCmdHandleZGPIOW(atCommand_t *cmd)
{
    if (answeredOtherForms(cmd, "+ZGPIOW: <gpio>,<value>"))
        return;
    // Omitted parameters count as 0, so a GPIO given alone is driven low.
    bool ok = cmd->param_count <= 2;
    const uint32_t gpio = ok && cmd->param_count >= 1 ? zorv_atParamDefUintInRange(cmd->params[0], 0, 0, kMaxGpio, &ok) : 0;
    const uint32_t level = ok && cmd->param_count == 2 ? zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 1, &ok) : 0;
    if (!ok)
        return atCmdRespError(cmd->engine);
    okOrError(cmd, zv_gpio_set_level(uint8_t(gpio), uint8_t(level)));
}

void atCmdHandleZGPIOS(atCommand_t *cmd)
{
    if (answeredOtherForms(cmd, "+ZGPIOS: <gpio>,<dir>,<pull>"))
        return;
    // The count selects the action: one parameter queries, two set an output, three set an input
    // with its pull.
    bool ok = cmd->param_count >= 1 && cmd->param_count <= 3;
    const uint32_t gpio = ok ? zorv_atParamDefUintInRange(cmd->params[0], 0, 0, kMaxGpio, &ok) : 0;
    const uint32_t dir = ok && cmd->param_count >= 2 ? zorv_atParamDefUintInRange(cmd->params[1], 0, 0, 1, &ok) : 0;
    const uint32_t pull = ok && cmd->param_count == 3 ? zorv_atParamDefUintInRange(cmd->params[2], 0, 0, 2, &ok) : 0;
    if (!ok)
        return atCmdRespError(cmd->engine);
    const uint8_t g = uint8_t(gpio);
    if (cmd->param_count == 1) {
        uint8_t d = 0, p = 0;
        if (zv_gpio_get_direction(g, &d) != 0)
            return atCmdRespError(cmd->engine);
        char text[48];
        // An output is reported without a pull, as in "12,1"; an input adds it, as in "12,0,2".
        if (d == GPIO_OUTPUT) {
            snprintf(text, sizeof text, "+ZGPIOS: %d,%d", int(g), int(d));
        } else {
            if (zv_gpio_get_pull(g, &p) != 0)
                return atCmdRespError(cmd->engine);
            snprintf(text, sizeof text, "+ZGPIOS: %d,%d,%d", int(g), int(d), int(p));
        }
        return infoOk(cmd, text);
    }
    if (cmd->param_count == 2) {
        // An input needs its pull spelled out, so "5,0" is refused.
        if (dir != GPIO_OUTPUT)
            return atCmdRespError(cmd->engine);
        return okOrError(cmd, zv_gpio_set_direction(g, GPIO_OUTPUT));
    }
    // A pull is accepted for inputs only, so "5,1,2" fails before the hardware is touched.
    if (dir != GPIO_INPUT || zv_gpio_set_direction(g, GPIO_INPUT) != 0)
        return atCmdRespError(cmd->engine);
    okOrError(cmd, zv_gpio_set_pull(g, uint8_t(pull)));
}

void atCmdHandleZPINS(atCommand_t *cmd)
{
    if (answeredOtherForms(cmd, "+ZPINS: <pin>,<func>"))
        return;
    bool ok = cmd->param_count >= 1 && cmd->param_count <= 2;
    // The pin is not looked up in the board's table here; beyond the 0 to 255 range, accepting it
    // is left to the pin API.
    const uint32_t pin = ok ? zorv_atParamUintInRange(cmd->params[0], 0, 255, &ok) : 0;
    const uint32_t func = ok && cmd->param_count == 2 ? zorv_atParamUintInRange(cmd->params[1], 0, 8, &ok) : 0;
    if (!ok)
        return atCmdRespError(cmd->engine);
    if (cmd->param_count == 2)
        return okOrError(cmd, zv_pin_set_func(uint8_t(pin), uint8_t(func)));
    uint8_t current = 0;
    if (zv_pin_get_func(uint8_t(pin), &current) != 0)
        return atCmdRespError(cmd->engine);
    char text[32];
    snprintf(text, sizeof text, "+ZPINS: %d,%d", int(pin), int(current));
    infoOk(cmd, text);
}

void atCmdHandleZGPIOCFG(atCommand_t *cmd)
{
    if (answeredOtherForms(cmd, "+ZGPIOCFG: <mode>,<pin>[,[<dir>,<pull>,<drv>]/[<val>]]"))
        return;
    gpioCfg(cmd);
}

void atCmdHandleZEFSMKFS(atCommand_t *cmd)
{
    switch (cmd->type) {
    case AT_CMD_TEST:
        return infoOk(cmd, "+ZEFSMKFS: <FMT>");
    case AT_CMD_READ:
        return infoOk(cmd, "+ZMKFS: \"SFFS\"");
    case AT_CMD_SET: {
        // The name is checked before the formatter's presence, so a wrong name gets code 53 in
        // builds without the formatter too.
        const int code = oneName(cmd, "SFFS");
        if (code != 0)
            return atCmdRespCmeError(cmd->engine, code);
        // An unlinked weak function has a null address, and calling it would crash.
        if (zv_spi6_ext_nor_flash_sffs_mkfs == nullptr)
            return atCmdRespError(cmd->engine);
        return okOrError(cmd, zv_spi6_ext_nor_flash_sffs_mkfs());
    }
    default:
        return atCmdRespError(cmd->engine);
    }
}

void atCmdHandleZVSIM(atCommand_t *cmd) { vsim(cmd); }

void atCmdHandleZVSIMW(atCommand_t *cmd) { vsim(cmd); }

} // extern "C"
