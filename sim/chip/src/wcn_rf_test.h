/* The Bluetooth controller's production RF test inside the WCN model
 * (see sim_wcn.h): which commands it answers and what it answers. */
#ifndef SIM_WCN_RF_TEST_H
#define SIM_WCN_RF_TEST_H

#include <stdint.h>

#include <vector>

#include "sim_chip.h"
#include "sim_wcn.h"

namespace sim::wcn {

class RfTestEngine {
public:
    /* Notes a command the host sent; true (with the Command Complete's
     * return parameters, status first, in `ret`) when it is the
     * controller's own RF-test command. */
    bool command(uint16_t opcode, const uint8_t *params, size_t len, Tick now, std::vector<uint8_t> &ret);
    void reset();

    RfTestState state;
    RfTestSignal signal;

private:
    uint64_t packetsHeard(Tick now) const;
    void counters(Tick now, std::vector<uint8_t> &ret) const;
    Tick rxStart_ = 0;
};

} // namespace sim::wcn

#endif
