// The virtual AT ports: AT commands written into a port get the same answers
// as the same commands typed on UART1, through the real engine and the modem
// model's world; and the port rules (room, repeat opens, closed ports, the
// SIM binding kept across a reopen).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../../../ats/test/ats_uart_test_support.h"
#include "zorv_at_dispatch.h"
#include "zv_virt_at.h"

namespace {

using namespace attest;

// What the port callbacks reported: calls and the last byte count.
unsigned gCalls;
uint32_t gLastEvent;
uint32_t gLastLen;

void countingCallback(uint32_t event, uint32_t len) {
    gCalls++;
    gLastEvent = event;
    gLastLen = len;
}

void otherCallback(uint32_t, uint32_t) {}

// Writes `line` (CR added) into the port and collects what the engine
// answered within `ms` of virtual time.
std::string virtExchange(zv_virt_at_port_number_e port, const std::string &typed, unsigned ms = 200) {
    std::string in;
    {
        sim::HostAllocScope host;
        in = typed + "\r";
    }
    uint8_t buf[ZV_VIRT_AT_PIPE_SIZE];
    while (zv_virt_at_read(port, buf, sizeof buf) > 0) {
    }
    EXPECT_EQ(zv_virt_at_write(port, reinterpret_cast<uint8_t *>(in.data()), in.size()), int(in.size()));
    osiThreadSleep(ms);
    std::string out;
    for (;;) {
        const int n = zv_virt_at_read(port, buf, sizeof buf);
        if (n <= 0)
            break;
        sim::HostAllocScope host;
        out.append(reinterpret_cast<char *>(buf), size_t(n));
    }
    return out;
}

class VirtAt : public ModemWorldAt {};

TEST_F(VirtAt, CommandsAnswerAsOnUart1)
{
    const std::vector<std::string> commands = {
        "AT",         "AT+CGMI",  "AT+CGMM",   "AT+CSQ",   "AT+CESQ", "AT+COPS?", "AT+CREG?", "AT+CEREG?",
        "AT+CGATT?",  "AT+CFUN?", "AT+CSQ=?",  "AT+COPS=2,0", "AT+CGMM?", "AT+NOSUCH", "ATI",
    };
    std::vector<std::string> onUart, onVirt;
    unsigned callbacks = 0;
    uint32_t event = 0;
    auto r = run([&] {
        gCalls = 0;
        ASSERT_EQ(zv_virt_at_open(ZV_VIRT_AT_PORT_0, countingCallback), int(ZV_VIRT_AT_SUCCESS));
        // Echo is a channel's own setting: off on both.
        virtExchange(ZV_VIRT_AT_PORT_0, "ATE0");
        for (const std::string &c : commands) {
            std::string u = exchange(c);
            std::string v = virtExchange(ZV_VIRT_AT_PORT_0, c);
            sim::HostAllocScope host;
            onUart.push_back(u);
            onVirt.push_back(v);
        }
        callbacks = gCalls;
        event = gLastEvent;
        // Nothing typed on the virtual port reached UART1.
        EXPECT_EQ(take(100), "");
        zv_virt_at_close(ZV_VIRT_AT_PORT_0);
    });
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(onVirt.size(), commands.size());
    for (size_t i = 0; i < commands.size(); i++) {
        EXPECT_NE(onUart[i], "") << commands[i];
        EXPECT_EQ(onVirt[i], onUart[i]) << commands[i];
    }
    EXPECT_GE(callbacks, commands.size());
    EXPECT_EQ(event, ZV_VIRT_AT_EVENT_DATA_TO_READ);
}

TEST_F(VirtAt, PortRules)
{
    const std::string full(ZV_VIRT_AT_PIPE_SIZE + 1, 'A');
    auto r = run([&] {
        auto *data = reinterpret_cast<uint8_t *>(const_cast<char *>(full.data()));
        uint8_t buf[16];
        // Refused arguments.
        EXPECT_EQ(zv_virt_at_open(ZV_VIRT_AT_PORT_MAX, countingCallback), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        EXPECT_EQ(zv_virt_at_open(ZV_VIRT_AT_PORT_1, nullptr), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        // A port never opened: nothing to read, write or ask.
        EXPECT_EQ(zv_virt_at_read(ZV_VIRT_AT_PORT_2, buf, sizeof buf), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        EXPECT_EQ(zv_virt_at_write_aviable(ZV_VIRT_AT_PORT_2), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        EXPECT_EQ(zv_virt_get_dispatch(ZV_VIRT_AT_PORT_2), nullptr);

        ASSERT_EQ(zv_virt_at_open(ZV_VIRT_AT_PORT_1, countingCallback), int(ZV_VIRT_AT_SUCCESS));
        EXPECT_EQ(zv_virt_at_open(ZV_VIRT_AT_PORT_1, countingCallback), int(ZV_VIRT_AT_OPEN_REPEAT_ERR));
        zv_dispatch *channel = zv_virt_get_dispatch(ZV_VIRT_AT_PORT_1);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(zorv_get_dispatch_by_dev(ZORV_VIRT_AT_DEV_BASE + 1), channel);

        // Writes go in whole or not at all; the engine is not reading this
        // port's text as a command until the line ends, so the room stays.
        EXPECT_EQ(zv_virt_at_write_aviable(ZV_VIRT_AT_PORT_1), ZV_VIRT_AT_PIPE_SIZE);
        EXPECT_EQ(zv_virt_at_write(ZV_VIRT_AT_PORT_1, data, ZV_VIRT_AT_PIPE_SIZE + 1), int(ZV_VIRT_AT_TX_OVERFOLW));
        EXPECT_EQ(zv_virt_at_write(ZV_VIRT_AT_PORT_1, data, 0), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        EXPECT_EQ(zv_virt_at_write(ZV_VIRT_AT_PORT_1, nullptr, 4), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        // The engine's side is held to the same rule.
        EXPECT_EQ(zorv_virat_operate_pipe(ZV_VIRT_AT_PORT_1, false, false, data, ZV_VIRT_AT_PIPE_SIZE + 1),
                  int(ZV_VIRT_AT_TX_OVERFOLW));
        EXPECT_EQ(zorv_virat_operate_pipe(ZV_VIRT_AT_PORT_1, false, false, data, ZV_VIRT_AT_PIPE_SIZE),
                  ZV_VIRT_AT_PIPE_SIZE);
        EXPECT_EQ(zv_virt_at_read(ZV_VIRT_AT_PORT_1, buf, sizeof buf), int(sizeof buf));

        // The SIM binding stays with the port across a close and a reopen.
        EXPECT_TRUE(zorv_dispatch_bind_sim(channel, 0));
        EXPECT_FALSE(zorv_dispatch_bind_sim(channel, 1)) << "one SIM slot";
        EXPECT_EQ(zv_virt_at_set_simid(ZV_VIRT_AT_PORT_1, 1), int(ZV_VIRT_AT_SUCCESS));
        EXPECT_EQ(zv_virt_at_close(ZV_VIRT_AT_PORT_1), int(ZV_VIRT_AT_SUCCESS));
        EXPECT_EQ(zv_virt_at_close(ZV_VIRT_AT_PORT_1), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        // A closed port is refused before its pipe is touched: what waits
        // there is still there after the reopen.
        EXPECT_EQ(zv_virt_at_read(ZV_VIRT_AT_PORT_1, buf, sizeof buf), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        EXPECT_EQ(zv_virt_at_set_simid(ZV_VIRT_AT_PORT_1, 0), int(ZV_VIRT_AT_INVALID_PARAM_ERR));
        ASSERT_EQ(zv_virt_at_open(ZV_VIRT_AT_PORT_1, otherCallback), int(ZV_VIRT_AT_SUCCESS));
        EXPECT_EQ(zv_virt_get_dispatch(ZV_VIRT_AT_PORT_1), channel);
        EXPECT_EQ(zv_virt_at_get_simid(ZV_VIRT_AT_PORT_1), 1);
        EXPECT_EQ(zv_virt_at_read(ZV_VIRT_AT_PORT_1, buf, sizeof buf), int(sizeof buf));
        zv_virt_at_close(ZV_VIRT_AT_PORT_1);
    });
    ASSERT_TRUE(r.finished);
}

} // namespace
