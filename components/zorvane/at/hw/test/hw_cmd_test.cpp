// The module maker's board commands typed on UART1: GPIO levels, directions
// and pulls seen on the GPIO model's pads, pin functions, the checks of
// each form, the external NOR flash's formatter's name checks, and the
// soft-SIM pass-through with and without an adapter.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "../../../../ats/test/ats_uart_test_support.h"
#include "sim_gpio.h"
#include "zorv_at_hw.h"
#include "zorv_board.h"

/* The soft-SIM adapter's callback (the adapter family's), which an
 * application registers: this test plays the application. */
typedef int (*zvVsimAdaptCallback_t)(uint32_t ind_type, void *ctx);
extern "C" zvVsimAdaptCallback_t zv_vsim_adapt_cb;

namespace {

using namespace attest;

int fakeAdapter(uint32_t ind_type, void *ctx)
{
    if (ind_type != ZV_VSIM_ADAPT_AT_EVENT)
        return -1;
    auto *req = static_cast<zv_vsim_adapt_at_req_s *>(ctx);
    req->resp->engine = req->cmd->engine;
    req->resp->resultCode = 1; /* OK */
    req->resp->report_code = 0;
    strcpy(req->resp->rsp_buffer, "+ZVSIM: 1,\"ready\"");
    req->resp->rsp_len = uint16_t(strlen(req->resp->rsp_buffer));
    req->resp->padding = 1;
    return 0;
}

/* A module pin of the board's table without a GPIO. */
unsigned pinWithoutGpio()
{
    for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
        if (row.pin_num == ZORV_PIN_END)
            break;
        if (row.gpio_num == ZORV_PIN_NO_GPIO)
            return row.pin_num;
    }
    return 0;
}

unsigned gpioFunctionOfPin39()
{
    for (const zorv_pin_cfg_t &row : zorv_pin_cfg_map) {
        if (row.pin_num == 39)
            return row.gpio_func;
    }
    return 0xFF;
}

class HwCommands : public ModemWorldAt {};

TEST_F(HwCommands, EachCommandAnswersAndDrivesThePads)
{
    const unsigned noGpio = pinWithoutGpio();
    ASSERT_NE(noGpio, 0u);
    const std::string gpioFunc = std::to_string(gpioFunctionOfPin39());
    struct Step {
        std::string typed, answer;
        int pad12 = -1; /* GPIO 12's latch afterwards (-1: not checked) */
    };
    const std::vector<Step> steps = {
        {"AT+ZGPIOR=?", okAfter("+ZGPIOR: <gpio>")},
        {"AT+ZGPIOW=?", okAfter("+ZGPIOW: <gpio>,<value>")},
        {"AT+ZGPIOS=?", okAfter("+ZGPIOS: <gpio>,<dir>,<pull>")},
        {"AT+ZPINS=?", okAfter("+ZPINS: <pin>,<func>")},
        {"AT+ZGPIOR?", line("ERROR")},
        {"AT+ZGPIOR", line("ERROR")},
        {"AT+ZGPIOCFG?", line("ERROR")},
        {"AT+ZGPIOR=32", line("ERROR")},
        {"AT+ZGPIOCFG=1,151", line("ERROR")},
        {"AT+ZGPIOCFG=1," + std::to_string(noGpio), line("ERROR")},
        {"AT+ZGPIOCFG=4,39", line("ERROR")},
        // Pin 39 carries GPIO 12: an output driven high, read back, low.
        {"AT+ZGPIOCFG=1,39,1,3", line("OK"), 1},
        {"AT+ZGPIOCFG=2,39", okAfter("+ZGPIOCFG: 1")},
        {"AT+ZGPIOR=12", okAfter("+ZGPIOR: 1")},
        {"AT+ZGPIOW=12,0", line("OK"), 0},
        {"AT+ZGPIOW=12,2", line("ERROR"), 0},
        {"AT+ZGPIOCFG=3,39,1", line("OK"), 1},
        {"AT+ZGPIOS=12", okAfter("+ZGPIOS: 12,1")},
        {"AT+ZGPIOS=5,0", line("ERROR")},
        {"AT+ZGPIOS=5,1,2", line("ERROR")},
        {"AT+ZGPIOS=12,0,2", line("OK")},
        {"AT+ZGPIOS=12", okAfter("+ZGPIOS: 12,0,2")},
        {"AT+ZPINS=39," + gpioFunc, line("OK")},
        {"AT+ZPINS=39", okAfter("+ZPINS: 39," + gpioFunc)},
        {"AT+ZPINS=39,9", line("ERROR")},
        {"AT+ZEFSMKFS=?", okAfter("+ZEFSMKFS: <FMT>")},
        {"AT+ZEFSMKFS?", okAfter("+ZMKFS: \"SFFS\"")},
        {"AT+ZEFSMKFS=\"ext4\"", cme(53)},
        {"AT+ZEFSMKFS=\"SFFS\",1", cme(4)},
        {"AT+ZEFSMKFS", line("ERROR")},
        {"AT+ZVSIM=1", cme(52)},
        {"AT+ZVSIMW", cme(52)},
    };
    std::vector<std::string> answers;
    std::vector<int> pads;
    std::string withAdapter;
    auto r = run([&] {
        attest::exchange("AT+CMEE=1");
        for (const Step &s : steps) {
            const std::string a = attest::exchange(s.typed, 300);
            const bool pad = sim::gpio::latch(12);
            sim::HostAllocScope host;
            answers.push_back(a);
            pads.push_back(pad ? 1 : 0);
        }
        zv_vsim_adapt_cb = fakeAdapter;
        const std::string a = attest::exchange("AT+ZVSIM=1", 300);
        zv_vsim_adapt_cb = nullptr;
        sim::HostAllocScope host;
        withAdapter = a;
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(answers.size(), steps.size());
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_EQ(answers[i], steps[i].answer) << steps[i].typed;
        if (steps[i].pad12 >= 0) {
            EXPECT_EQ(pads[i], steps[i].pad12) << steps[i].typed;
        }
    }
    EXPECT_EQ(withAdapter, okAfter("+ZVSIM: 1,\"ready\""));
}

} // namespace
