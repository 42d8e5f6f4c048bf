/* AT commands over diag: types 99 and 100 check the channel, 104 and 155
 * carry the tool's bytes into a receive FIFO, and this side answers with
 * type 156 packets. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('D', 'I', 'A', 'G')

#include <stdlib.h>

#include <initializer_list>

#include "diag_internal.h"
#include "osi_api.h"
#include "osi_fifo.h"

// Carries a byte stream for the AT engine inside diag packets. After diagAtOpen, the payload of
// incoming data packets goes into the receive FIFO and the notify callback tells the user, who
// fetches it with diagAtRead; diagAtWrite wraps outgoing bytes in a packet. The handler table has
// one slot per type, so the channel opened last receives the data. The object and its FIFO storage
// are one allocation.
struct diagAt {
    osiFifo_t rxfifo;
    diagAtCfg_t cfg;
    /* the FIFO storage follows */
};

namespace {

constexpr uint8_t kTypeCheck1 = 99;
constexpr uint8_t kTypeCheck2 = 100;
constexpr uint8_t kTypeData1 = 104;
constexpr uint8_t kTypeData2 = 155;
constexpr uint8_t kTypeOutput = 156;

// The sum wraps at 256: 155 + 101 gives 0 and 156 + 101 gives 1, while 154 gives 255 and stays
// unanswered. The answer echoes the head without any payload.
bool checkHandler(const diagMsgHead_t *cmd, void *)
{
    /* Subtypes 155 and 156 only. */
    if (uint8_t(cmd->subtype + 101) <= 1) {
        diagMsgHead_t head = {cmd->seq_num, DIAG_HEAD_SIZE, cmd->type, cmd->subtype};
        diagOutputPacket(&head, sizeof(head));
    }
    return true;
}

// When the FIFO lacks room, the bytes that do not fit are dropped with a warning. The user is
// notified even then, since reading is what makes room.
bool dataHandler(const diagMsgHead_t *cmd, void *ctx)
{
    auto *d = static_cast<diagAt_t *>(ctx);
    unsigned size = diag::payloadSize(cmd);
    uint32_t put = osiFifoPut(&d->rxfifo, diag::payload(cmd), size);
    if (put != size)
        OSI_LOGW("diag at rx overflow %u/%u", unsigned(put), size);
    if (d->cfg.notify != nullptr)
        d->cfg.notify(d->cfg.context);
    return true;
}

void unregisterAll()
{
    for (uint8_t t : {kTypeCheck1, kTypeCheck2, kTypeData1, kTypeData2})
        diagUnregisterCmdHandle(t);
}

} // namespace

extern "C" diagAt_t *diagAtCreate(const diagAtCfg_t *cfg)
{
    if (cfg == nullptr)
        return nullptr;
    // The extra bytes behind the struct become the FIFO storage at d + 1, so a single free
    // releases both.
    auto *d = static_cast<diagAt_t *>(calloc(1, sizeof(diagAt_t) + cfg->rxfifo_size));
    if (d == nullptr)
        return nullptr;
    d->cfg = *cfg;
    osiFifoInit(&d->rxfifo, d + 1, cfg->rxfifo_size);
    return d;
}

extern "C" bool diagAtOpen(diagAt_t *d)
{
    if (d == nullptr)
        return false;
    diagRegisterCmdHandle(kTypeCheck1, checkHandler, d);
    diagRegisterCmdHandle(kTypeCheck2, checkHandler, d);
    diagRegisterCmdHandle(kTypeData1, dataHandler, d);
    diagRegisterCmdHandle(kTypeData2, dataHandler, d);
    return true;
}

// Bytes already received stay in the FIFO and can still be read.
extern "C" void diagAtClose(diagAt_t *d)
{
    if (d != nullptr)
        unregisterAll();
}

extern "C" void diagAtDestroy(diagAt_t *d)
{
    if (d == nullptr)
        return;
    // Done before the free, because the table holds d as the data handlers' context.
    unregisterAll();
    free(d);
}

extern "C" int diagAtRead(diagAt_t *d, void *buf, unsigned size)
{
    if (d == nullptr)
        return -1;
    return int(osiFifoGet(&d->rxfifo, buf, size));
}

extern "C" int diagAtReadAvail(diagAt_t *d)
{
    if (d == nullptr)
        return -1;
    return int(osiFifoBytes(&d->rxfifo));
}

extern "C" int diagAtWrite(diagAt_t *d, const void *data, unsigned length)
{
    if (d == nullptr)
        return -1;
    // Sequence number 0, as this packet answers no particular command; diagOutputPacket2 fills in
    // the length.
    diagMsgHead_t head = {0, 0, kTypeOutput, 0};
    if (!diagOutputPacket2(&head, data, length)) {
        OSI_LOGE("diag at write %u failed", length);
        return -1;
    }
    return int(length);
}
