/* The diag channel: HDLC framing on the debug port, the handler table, and
 * answers. Reception and handlers run on the low-priority work queue, or in
 * the blue-screen poll with the scheduler stopped. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'I', 'A', 'G')

#include <stdlib.h>

#include "diag_cmd.h"
#include "diag_internal.h"
#include "hal_blue_screen.h"
#include "osi_api.h"
#include "osi_hdlc.h"
#include "osi_panic.h"
#include "osi_pm.h"
#include "osi_sysnv.h"
#include "osi_work.h"

namespace {

// Turns bytes from the debug port into packets, hands each to the handler of its type, and sends
// answers back HDLC-encoded. The port's callback only queues the receive work; diagRxProcess then
// reads until the port has nothing more, and the decoder passes complete packets to processPacket.
// Everything sent goes through prvDiagSendMulti, whichever output function is called. The handler
// table, decoder state and port are shared in gDiagCtx, which diagInit sets up, replacing handlers
// registered before it.
constexpr unsigned kReadChunk = 32;
constexpr uint32_t kBlueScreenSeq = 0xEFEFEFEF;

struct Handler {
    diagCmdHandle_t cb;
    void *ctx;
};

struct diagContext_t {
    // Types 0 to 254 index this table directly; 255 has no slot. Once diagInit has run, an unused
    // type holds unknownCommand rather than null, so dispatch needs no null check.
    Handler handlers[255];
    osiWork_t *rx_work;
    drvDebugPort_t *port;
    osiHdlcDecode_t hdlc;
    osiMutex_t *send_lock;
    bool blue_screen;
    alignas(4) uint8_t inbuf[DIAG_INBUF_SIZE];
};

diagContext_t gDiagCtx;
alignas(4) uint8_t gDiagEncDataBuf[DIAG_ENC_BUF_SIZE];

bool unknownCommand(const diagMsgHead_t *cmd, void *)
{
    diagBadCommand(cmd);
    return true;
}

// Joins the pieces into one frame. The encoded length is worked out first, because escaping can
// make the frame longer than the raw bytes and the buffer is chosen by it.
bool prvDiagSendMulti(const osiBuffer_t *bufs, unsigned count)
{
    diagContext_t &c = gDiagCtx;
    int len = osiHdlcEncodeMultiLen(bufs, count);
    if (len < 0)
        return false;
    /* Sends share the encoding buffer: one sender at a time. A blue screen
     * has stopped the scheduler, so the lock is neither needed nor usable. */
    bool locked = !c.blue_screen && c.send_lock != nullptr;
    if (locked)
        osiMutexLock(c.send_lock);
    bool ok = false;
    // Up to 4095 encoded bytes use the static buffer, 4096 and more a heap block. If that
    // allocation fails, ok stays false and nothing is sent.
    if (len < int(DIAG_ENC_BUF_SIZE)) {
        osiHdlcEncodeMulti(gDiagEncDataBuf, bufs, count);
        ok = drvDebugPortSendPacket(c.port, gDiagEncDataBuf, unsigned(len));
    } else if (auto *heap = static_cast<uint8_t *>(malloc(unsigned(len)))) {
        osiHdlcEncodeMulti(heap, bufs, count);
        ok = drvDebugPortSendPacket(c.port, heap, unsigned(len));
        free(heap);
    }
    if (locked)
        osiMutexUnlock(c.send_lock);
    return ok;
}

void answerReserved(const diagMsgHead_t *cmd)
{
    diagMsgHead_t head = {cmd->seq_num, DIAG_HEAD_SIZE, DIAG_TYPE_RESERVED_ANSWER, 0};
    diagOutputPacket(&head, sizeof(head));
}

void processPacket(void *, const uint8_t *data, unsigned)
{
    /* The decoder's buffer is 4-byte aligned: the head can be read in place. */
    const auto *cmd = reinterpret_cast<const diagMsgHead_t *>(data);
    // Must come before the table lookup, since index 255 would lie one past the last handler.
    if (cmd->type == DIAG_TYPE_RESERVED) {
        answerReserved(cmd);
        return;
    }
    const Handler &h = gDiagCtx.handlers[cmd->type];
    OSI_LOGD("diag cmd %d/%d/%p", cmd->type, cmd->subtype, reinterpret_cast<void *>(h.cb));
    // The handler's return value is not used: a handler that wants to refuse a command has to send
    // the answer itself.
    h.cb(cmd, h.ctx);
}

void rxWork(void *) { diagRxProcess(); }

void rxCallback(void *) { osiWorkEnqueue(gDiagCtx.rx_work, osiSysWorkQueueLowPriority()); }

void prvDiagBsEnter(void *)
{
    // Set before anything is sent, so that prvDiagSendMulti leaves the lock alone from here on.
    gDiagCtx.blue_screen = true;
    const char *text = halBlueScreenGetInfo();
    diagMsgHead_t head = {kBlueScreenSeq, DIAG_HEAD_SIZE, DIAG_TYPE_RESERVED, 0};
    // The terminating NUL is sent too: a text of 4 characters gives 5 bytes and a len of 13.
    // Without a text the head goes alone with len 8.
    unsigned text_size = text != nullptr ? unsigned(strlen(text)) + 1 : 0;
    head.len = uint16_t(DIAG_HEAD_SIZE + text_size);
    osiBuffer_t bufs[2] = {{&head, sizeof(head)}, {const_cast<char *>(text), text_size}};
    prvDiagSendMulti(bufs, text_size != 0 ? 2 : 1);
}

void resetHandlers()
{
    for (Handler &h : gDiagCtx.handlers)
        h = {unknownCommand, nullptr};
}

} // namespace

namespace diag {

// Changes the subtype in a copy, because the command is const and lies in the receive buffer.
bool answerWithSubtype(const diagMsgHead_t *cmd, uint8_t subtype, const void *data, unsigned size)
{
    diagMsgHead_t head = *cmd;
    head.subtype = subtype;
    return diagOutputPacket2(&head, data, size);
}

} // namespace diag

// A packet may be spread over several reads or calls, as the decoder keeps its state in gDiagCtx
// between them.
extern "C" void diagRxProcess(void)
{
    diagContext_t &c = gDiagCtx;
    uint8_t data[kReadChunk];
    for (;;) {
        int got = drvDebugPortRead(c.port, data, kReadChunk);
        if (got <= 0)
            break;
        diag::decodeStream(&c.hdlc, c.inbuf, sizeof(c.inbuf), data, unsigned(got), processPacket, nullptr);
    }
}

extern "C" uint32_t diagDeviceName(void)
{
    return gSysnvDiagDevice == 2 ? OSI_MAKE_TAG('U', 'S', 'L', '1') : OSI_MAKE_TAG('U', 'S', 'L', '2');
}

extern "C" void diagInit(drvDebugPort_t *port)
{
    diagContext_t &c = gDiagCtx;
    // Has to precede registerCommandFamilies, or it would wipe the handlers that one installs.
    resetHandlers();
    c.port = port;
    c.blue_screen = false;
    c.send_lock = osiMutexCreate();
    diag::registerCommandFamilies();
    // The work must exist before the callback is set, because the callback enqueues it.
    c.rx_work = osiWorkCreate(rxWork, nullptr, nullptr);
    drvDebugPortSetRxCallback(port, rxCallback, nullptr);
    osiHdlcDecodeInit(&c.hdlc, c.inbuf, sizeof(c.inbuf), OSI_HDLC_DEC_CHECK_OVERFLOW);
    // rxWork serves as the poll function here, so commands are still answered during a blue
    // screen.
    osiRegisterBlueScreenHandler(prvDiagBsEnter, rxWork, nullptr);
    // Fetches bytes that reached the port before the callback was in place and so queued no work.
    diagRxProcess();
    if (osiGetBootMode() == OSI_BOOTMODE_NORMAL)
        diagSysEvent(0);
}

extern "C" bool diagRegisterCmdHandle(uint8_t type, diagCmdHandle_t handler, void *ctx)
{
    if (type == DIAG_TYPE_RESERVED)
        return false;
    gDiagCtx.handlers[type] = handler != nullptr ? Handler{handler, ctx} : Handler{unknownCommand, nullptr};
    return true;
}

extern "C" bool diagUnregisterCmdHandle(uint8_t type) { return diagRegisterCmdHandle(type, nullptr, nullptr); }

extern "C" bool diagOutputPacket(const void *data, unsigned size)
{
    if (data == nullptr || size == 0)
        return false;
    osiBuffer_t buf = {const_cast<void *>(data), size};
    return prvDiagSendMulti(&buf, 1);
}

// The len in cmd is ignored and computed anew, so a handler can pass the received command straight
// in. A null pointer counts as an empty piece whatever its size says.
extern "C" bool diagOutputPacket3(const diagMsgHead_t *cmd, const void *sub_header, unsigned sub_header_size,
                                  const void *data, unsigned size)
{
    if (cmd == nullptr)
        return false;
    unsigned sub_size = sub_header != nullptr ? sub_header_size : 0;
    unsigned data_size = data != nullptr ? size : 0;
    unsigned len = DIAG_HEAD_SIZE + sub_size + data_size;
    // With no sub-header, 65527 data bytes give exactly 65535 and pass; one more is refused.
    if (len > 0xFFFF)
        return false; /* len would not say how long the packet is */
    diagMsgHead_t head = {cmd->seq_num, uint16_t(len), cmd->type, cmd->subtype};
    osiBuffer_t bufs[3] = {{&head, sizeof(head)},
                           {const_cast<void *>(sub_header), sub_size},
                           {const_cast<void *>(data), data_size}};
    return prvDiagSendMulti(bufs, 3);
}

extern "C" bool diagOutputPacket2(const diagMsgHead_t *cmd, const void *data, unsigned size)
{
    return diagOutputPacket3(cmd, nullptr, 0, data, size);
}

extern "C" bool diagBadCommand(const diagMsgHead_t *cmd) { return diagOutputPacket2(cmd, nullptr, 0); }
