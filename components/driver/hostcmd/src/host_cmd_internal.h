/* The engine record, shared by the engine and its handlers. */
#ifndef HOST_CMD_INTERNAL_H
#define HOST_CMD_INTERNAL_H

#include "drv_host_cmd.h"
#include "host_cmd_frame.h"
#include "osi_work.h"

struct drvHostCmdEngine {
    uint8_t packet[HOST_CMD_PACKET_SIZE];
    drvDebugPort_t *port;
    hostFrameAssembler_t frame; /* pos and elapsed of the frame in packet */
    drvHostCmdHandler_t handlers[256];
    osiWork_t *rx_work;
};

namespace hostcmd {

inline void putLe16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

inline uint32_t getLe16(const uint8_t *p) { return p[0] | (uint32_t(p[1]) << 8); }

inline uint32_t getLe32(const uint8_t *p)
{
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace hostcmd

#endif
