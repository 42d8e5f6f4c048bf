/* The host-command engine: frame reception on the low-priority work queue (or
 * in the blue-screen poll) and dispatch by flow id. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('H', 'C', 'M', 'D')
#include <stdlib.h>
#include <string.h>

#include "drv_debug_access.h"
#include "host_cmd_internal.h"
#include "osi_api.h"
#include "osi_panic.h"
#include "osi_time.h"

namespace {

// Size of the stack buffer in drvHostCmdEngineReceive. A longer frame is gathered over several
// reads, since the assembler keeps its position between calls.
constexpr unsigned kReadChunk = 32;

void invalidFlow(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned) { drvHostInvalidCmd(cmd, packet); }

void deliverFrame(void *ctx, uint8_t *packet, unsigned size)
{
    auto *cmd = static_cast<drvHostCmdEngine_t *>(ctx);
    // The flow id is one byte and the table has 256 entries, each filled at creation, so the index
    // needs no range or null check.
    cmd->handlers[packet[3]](cmd, packet, size);
}

void rxWork(void *ctx) { drvHostCmdEngineReceive(static_cast<drvHostCmdEngine_t *>(ctx)); }

// Only queues the work, so frames are assembled and handled on the low-priority queue and not in
// the port's callback.
void rxCallback(void *ctx)
{
    auto *cmd = static_cast<drvHostCmdEngine_t *>(ctx);
    osiWorkEnqueue(cmd->rx_work, osiSysWorkQueueLowPriority());
}

// Drops a half-received frame, so that the blue-screen poll starts by looking for a sync byte.
void bsEnter(void *ctx) { static_cast<drvHostCmdEngine_t *>(ctx)->frame.pos = 0; }

} // namespace

extern "C" void drvHostCmdEngineReceive(drvHostCmdEngine_t *cmd)
{
    uint8_t data[kReadChunk];
    for (;;) {
        int got = drvDebugPortRead(cmd->port, data, kReadChunk);
        if (got <= 0)
            break;
        hostFramePush(&cmd->frame, data, unsigned(got), osiUpTime(), deliverFrame, cmd);
    }
}

extern "C" drvHostCmdEngine_t *drvHostCmdEngineCreate(drvDebugPort_t *port)
{
    if (port == nullptr)
        return nullptr;
    auto *cmd = static_cast<drvHostCmdEngine_t *>(calloc(1, sizeof(drvHostCmdEngine_t)));
    if (cmd == nullptr)
        return nullptr;
    cmd->rx_work = osiWorkCreate(rxWork, nullptr, cmd);
    if (cmd->rx_work == nullptr) {
        free(cmd);
        return nullptr;
    }
    cmd->port = port;
    cmd->frame.packet = cmd->packet;
    for (drvHostCmdHandler_t &h : cmd->handlers)
        h = invalidFlow;
    cmd->handlers[HOST_FLOW_SYSCMD] = drvHostSyscmdHandler;
    cmd->handlers[HOST_FLOW_READWRITE] = drvHostReadWriteHandler;
    cmd->handlers[HOST_FLOW_READWRITE2] = drvHostReadWriteHandler;
    cmd->handlers[HOST_FLOW_TRACE_CONTROL] = drvHostRmcHandler;
    // Registered after the port, the packet pointer and the handler table are set, because from
    // here on received bytes can lead to a dispatch.
    drvDebugPortSetRxCallback(port, rxCallback, cmd);
    osiRegisterBlueScreenHandler(bsEnter, rxWork, cmd);
    return cmd;
}

extern "C" void drvHostCmdSendResponse(drvHostCmdEngine_t *cmd, uint8_t *buffer, unsigned total)
{
    if (cmd == nullptr || buffer == nullptr || total < 5)
        return;
    // The sync byte, the two length bytes and the check are not counted in L: a total of 8 gives L
    // = 4. Byte 0 is not written here, so the buffer must already hold the sync byte.
    unsigned len = total - 4;
    buffer[1] = uint8_t(len >> 8);
    buffer[2] = uint8_t(len);
    buffer[total - 1] = hostFrameCheck(&buffer[3], len);
    drvDebugPortSendPacket(cmd->port, buffer, total);
}

extern "C" void drvHostInvalidCmd(drvHostCmdEngine_t *cmd, uint8_t *packet)
{
    if (packet == nullptr)
        return;
    static const uint8_t kInvalid[] = {HOST_CMD_SYNC, 0x00, 0x02, 0xFD, 0xFF};
    memcpy(packet, kInvalid, sizeof(kInvalid));
    drvHostCmdSendResponse(cmd, packet, 6);
}

extern "C" void drvHostCmdSendResultCode(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned code)
{
    if (packet == nullptr)
        return;
    // Bytes 3 and 4 still hold the request's flow and command, which tells the tool what the code
    // belongs to.
    hostcmd::putLe16(&packet[5], code);
    drvHostCmdSendResponse(cmd, packet, 8);
}

/* A locked module keeps its trace output as it is and answers the
 * invalid-command answer (drv_debug_access.h). */
extern "C" void drvHostRmcHandler(drvHostCmdEngine_t *cmd, uint8_t *packet, unsigned size)
{
    constexpr unsigned kOff = 1, kOn = 2;
    if (size < 8 || packet[5] == 0)
        return;
    if (!drvDebugInspectAllowed()) {
        OSI_LOGW("host trace switch refused: locked");
        drvHostInvalidCmd(cmd, packet);
        return;
    }
    // Bits 2 and 3 of byte 6 select the action: 0x04 gives 1 (off), 0x08 gives 2 (on), while 0 and
    // 3 change nothing. No answer is sent for an accepted switch.
    unsigned sel = (packet[6] >> 2) & 3;
    if (sel == kOff)
        osiTraceSetOutputEnable(false);
    else if (sel == kOn)
        osiTraceSetOutputEnable(true);
}
