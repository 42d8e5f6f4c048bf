/* The run-mode check at boot: asks the tool on the diag port whether it wants
 * a calibration, calibration-post or baseband-test boot. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'I', 'A', 'G')

#include "diag_cmd.h"
#include "diag_internal.h"
#include "diag_neighbours.h"
#include "osi_api.h"
#include "osi_hdlc.h"
#include "osi_sysnv.h"
#include "osi_time.h"
#include "osi_trace.h"

namespace {

// Settles the boot mode in one short exchange with the tool. A port that is not USB is sent a
// request at once; a USB port must first be opened by the host, then waits for the tool's packet
// and echoes it. diagRunModeCheck feeds what it reads to the HDLC decoder, takes the first valid
// packet of the run-mode type and maps its subtype with modeOfSubtype. No port, no USB host or no
// answer in time all mean DIAG_RM_NORMAL.
constexpr uint8_t kTypeRunMode = 254;
constexpr unsigned kAnswerWaitMs = 200;
constexpr unsigned kUsbOpenWaitMs = 1000;
constexpr unsigned kUsbReconnectMs = 3000;
constexpr int kUsbWorkModeDebugSerial = 4;
/* The checks sleep between looks rather than spin: the tool may take the
 * whole wait to answer, and a spinning start-up thread holds the core. */
constexpr unsigned kPollUs = 100;

// The mask drops the fourth character of the name, so USL2 matches the USL prefix.
bool isUsbPort(const drvDebugPort_t *port)
{
    uint32_t prefix = port->name & 0xFFFFFF;
    return prefix == OSI_MAKE_TAG('U', 'S', 'L', 0) || prefix == OSI_MAKE_TAG('A', 'C', 'M', 0);
}

// From 0x80 to 0x8F the low nibble is the mode itself: 0x85 gives 5. Outside that range only 0x90
// and 0x95 count, so 0x42 gives the normal mode.
int modeOfSubtype(uint8_t subtype)
{
    if (subtype >= 0x80 && subtype <= 0x8F)
        return subtype & 0x0F;
    if (subtype == 0x90)
        return DIAG_RM_CALIB;
    if (subtype == 0x95)
        return DIAG_RM_BBAT;
    return DIAG_RM_NORMAL;
}

bool sendEncoded(drvDebugPort_t *port, const void *data, unsigned size)
{
    // At worst every byte is escaped to two and a flag stands at each end: 24 bytes make 50.
    uint8_t frame[2 * 24 + 2];
    if (size > 24)
        return false;
    int n = osiHdlcEncode(frame, data, size);
    return n > 0 && drvDebugPortSendPacket(port, frame, unsigned(n));
}

bool openUsb(drvDebugPort_t *port)
{
    bool detect = gSysnvUsbDetMode != 0 || drvChargerGetType() != DRV_CHARGER_TYPE_NONE;
    // The USB functions are weak, so their addresses are tested before the first call.
    if (!detect || drvUsbSetWorkMode == nullptr || drvUsbEnable == nullptr ||
        !drvUsbSetWorkMode(kUsbWorkModeDebugSerial)) {
        OSI_LOGI("diag run mode: no usb");
        return false;
    }
    drvUsbEnable(0);
    int64_t start = osiUpTime();
    while (!port->status.usb_host_opened) {
        if (osiUpTime() - start > kUsbOpenWaitMs) {
            if (drvUsbDisable != nullptr)
                drvUsbDisable();
            return false;
        }
        osiThreadSleepUS(kPollUs);
    }
    return true;
}

} // namespace

extern "C" int diagRunModeCheck(drvDebugPort_t *port)
{
    if (port == nullptr)
        return DIAG_RM_NORMAL;
    alignas(4) uint8_t buf[24];
    osiHdlcDecode_t d;
    osiHdlcDecodeInit(&d, buf, sizeof(buf), 0);
    bool usb = isUsbPort(port);
    if (usb) {
        if (!openUsb(port))
            return DIAG_RM_NORMAL;
    } else {
        diagMsgHead_t req = {0, DIAG_HEAD_SIZE, kTypeRunMode, 1};
        sendEncoded(port, &req, sizeof(req));
    }
    int mode = DIAG_RM_NORMAL;
    bool decided = false;
    int64_t start = osiUpTime();
    // The wait starts after USB has opened, so a slow host does not use it up.
    while (!decided && osiUpTime() - start <= kAnswerWaitMs) {
        uint8_t data[32];
        int got = drvDebugPortRead(port, data, sizeof(data));
        if (got <= 0) {
            osiThreadSleepUS(kPollUs);
            continue;
        }
        const uint8_t *p = data;
        unsigned left = unsigned(got);
        while (left > 0 && !decided) {
            int used = osiHdlcDecodePush(&d, p, left);
            if (used > 0) {
                p += used;
                left -= unsigned(used);
            }
            if (osiHdlcDecodeGetState(&d) != OSI_HDLC_DEC_ST_PACKET) {
                // The decoder took nothing and holds no packet, so the rest of this read is given
                // up.
                if (used <= 0)
                    break;
                continue;
            }
            osiBuffer_t pkt = osiHdlcDecodeFetchPacket(&d);
            diagMsgHead_t head;
            // The head is copied only once packetValid has shown that its 8 bytes are there.
            if (diag::packetValid(pkt.ptr, pkt.size) && (memcpy(&head, pkt.ptr, sizeof(head)), head.type == kTypeRunMode)) {
                mode = modeOfSubtype(head.subtype);
                decided = true;
                if (usb)
                    sendEncoded(port, pkt.ptr, pkt.size);
            }
            osiHdlcDecodeResetBuf(&d, buf, sizeof(buf), 0, false);
        }
    }
    if (usb) {
        if (drvUsbDisable != nullptr)
            drvUsbDisable();
        // drvUsbEnable needs no null test here, since openUsb has succeeded. In normal mode USB
        // stays off.
        if (mode != DIAG_RM_NORMAL) {
            osiThreadSleep(kUsbReconnectMs);
            drvUsbEnable(0);
            osiTraceSetEnable(gSysnvCalibTraceEnabled);
        }
    }
    OSI_LOGI("diag run mode %d", mode);
    return mode;
}
