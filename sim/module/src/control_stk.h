/* The control socket's "stk" command: the SIM card's proactive commands and
 * what the card got back (shown by "stk log" and on "status"). */
#ifndef SIM_MODULE_CONTROL_STK_H
#define SIM_MODULE_CONTROL_STK_H

#include <string>

#include "control_socket.h"

namespace sim::module::control {

constexpr const char *kStkUsage =
    "<display [dcs=N] <text> | idle <text> | tone <text> | input <text> | inkey <text> | menu <item>... | "
    "select <item>... | sms <sc-bcd|-> <tpdu> | call <number> | local <0..7> | timer <start|stop|get> <id> [h m s] | "
    "refresh <qualifier> [files] | events <n>... | poll <unit> <interval> | polloff | more | "
    "open <tcp|udp> <ipv4> <port> [buffer=N] [apn=A] [user=U] [password=P] [q=N] [bearer=N] | "
    "send <hex> [now|store] | receive <n> | close [id=N] | chstatus | raw <type> [qualifier] | unhandled <type> <result> | "
    "log | clear | abandon | busy <n>> [sim=N]";

Reply stk(const Args &args);
/* The card's part of "status": " stk_pending=.. stk_responses=.. ...". */
std::string stkStatus(unsigned sim);

} // namespace sim::module::control

#endif
