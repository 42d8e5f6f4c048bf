/* The control socket's "wifi" command: the access points around the
 * module, which the WCN model's Wi-Fi receiver hears. */
#ifndef SIM_MODULE_CONTROL_WIFI_H
#define SIM_MODULE_CONTROL_WIFI_H

#include "control_socket.h"

namespace sim::module::control {

constexpr const char *kWifiUsage =
    "<list | clear | add <bssid> <channel 1..13> <rssi -127..0> [interval-ms] [offset-ms] | remove <bssid>>";
/* At most this many access points: each one is a timer of the model. */
constexpr size_t kMaxAccessPoints = 32;

Reply wifi(const Args &args);

} // namespace sim::module::control

#endif
