/* An emulated LE air: a server of Bluetooth LE controllers over H4 on a
 * Unix socket, each accepted connection one controller with an address of
 * its own, all sharing one air. It stands where BlueZ's emulator cannot run
 * LE (its LE controllers need the kernel's crypto sockets): the module's
 * WCN model (sim::wcn::connectController) and a Linux host's serial
 * attachment (through qemu's serial port) both connect to it.
 *
 * What a controller does, in the legacy (4.x) HCI command set: it answers
 * the information and set-up commands of a host's initialisation; it
 * advertises its data (ADV_IND with a scan response) to every scanning
 * controller every 100 ms; LE Create Connection reaches a connectable
 * advertiser with the peer's address (public or random) and gives both
 * sides LE Connection Complete, central and peripheral; ACL data passes
 * whole between the two ends of a link, each packet completed back to its
 * sender; LE Start Encryption asks the peripheral's host for the key (LTK
 * Request) and both sides see Encryption Change, status 0 when the two keys
 * match and 0x06 (key missing) otherwise; remote features, connection
 * updates, LE Rand and LE Encrypt (AES-128) are answered; Disconnect takes
 * the link down on both sides. Other commands complete with status 0. No
 * radio is modelled: the link is not enciphered, only its state is kept. */
#ifndef SIM_LE_AIR_H
#define SIM_LE_AIR_H

#include <stdint.h>

#include <memory>
#include <string>

namespace sim::leair {

class Air {
public:
    Air();
    ~Air();
    Air(const Air &) = delete;
    Air &operator=(const Air &) = delete;

    /* The socket to connect to; empty when it could not be made. */
    const std::string &path() const;
    bool ready() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

} // namespace sim::leair

#endif
