/* Internals of the modem IPC layer shared by its source files. */
#ifndef MD_IPC_PRIV_H
#define MD_IPC_PRIV_H

#include "drv_md_ipc.h"

namespace mdipc {

/* Where the pool's lists and buffers lie for given pool counts. The modem
 * computes the same from the counts it is told in the mail words. */
struct PoolLayout {
    uint32_t ulBigList;
    uint32_t ulLitList;
    uint32_t dlBigList;
    uint32_t dlLitList;
    uint32_t dlBigVolList;
    uint32_t dlLitVolList;
    uint32_t listsEnd;
    uint32_t bufArea;
    uint32_t ulBigStart;
    uint32_t ulLitStart;
    uint32_t dlBigStart;
    uint32_t dlLitStart;
    uint32_t poolEnd; /* end of the DL small buffers */
    uint32_t sbcBuf;
    uint32_t imsDeltaNv;
    uint32_t imsNvInfo;
};

constexpr uint32_t alignUp(uint32_t v, uint32_t n) { return (v + n - 1) / n * n; }
constexpr uint32_t listBytes(uint32_t count) { return count * 4 + IPC_FREE_LIST_GAP; }

constexpr PoolLayout computeLayout(uint32_t ulBig, uint32_t ulLit, uint32_t dlBig, uint32_t dlLit)
{
    PoolLayout l{};
    l.ulBigList = IPC_FREE_LISTS_OFFSET;
    l.ulLitList = l.ulBigList + listBytes(ulBig);
    l.dlBigList = l.ulLitList + listBytes(ulLit);
    l.dlLitList = l.dlBigList + listBytes(dlBig);
    l.dlBigVolList = l.dlLitList + listBytes(dlLit);
    l.dlLitVolList = l.dlBigVolList + listBytes(dlBig);
    l.listsEnd = l.dlLitVolList + listBytes(dlLit);
    l.bufArea = alignUp(l.listsEnd, 4096);
    l.ulBigStart = l.bufArea;
    l.ulLitStart = l.ulBigStart + ulBig * IPC_UL_BIG_BUF_SIZE;
    l.dlBigStart = l.ulLitStart + ulLit * IPC_UL_LIT_BUF_SIZE;
    l.dlLitStart = l.dlBigStart + dlBig * IPC_DL_BIG_BUF_SIZE;
    l.poolEnd = l.dlLitStart + dlLit * IPC_DL_LIT_BUF_SIZE;
    uint32_t after = l.poolEnd + 256;
    l.sbcBuf = after % 4096 == 0 ? after : alignUp(after, 4096) + 256;
    l.imsDeltaNv = l.sbcBuf + 2048;
    l.imsNvInfo = l.sbcBuf + 0xD000;
    return l;
}

/* The layout the modem image is built for. */
constexpr PoolLayout kDefaultLayout = computeLayout(IPC_UL_BIG_COUNT, IPC_UL_LIT_COUNT, IPC_DL_BIG_COUNT, IPC_DL_LIT_COUNT);
static_assert(kDefaultLayout.ulLitList == 12976, "UL small list");
static_assert(kDefaultLayout.dlBigList == 11744 + 4 * (IPC_UL_BIG_COUNT + IPC_UL_LIT_COUNT), "DL large list");
static_assert(kDefaultLayout.dlBigList == 14032, "DL large list");
static_assert(kDefaultLayout.dlLitList == 15088, "DL small list");
static_assert(kDefaultLayout.dlBigVolList == 16144, "DL large voice list");
static_assert(kDefaultLayout.dlLitVolList == 17200, "DL small voice list");
static_assert(kDefaultLayout.bufArea == 20480, "buffer area");
static_assert(kDefaultLayout.ulLitStart == 515968, "UL small buffers");
static_assert(kDefaultLayout.dlBigStart == 556928, "DL large buffers");
static_assert(kDefaultLayout.dlLitStart == 966528, "DL small buffers");
static_assert(kDefaultLayout.sbcBuf == 0x101100, "sbc buffer");
static_assert(kDefaultLayout.listsEnd <= kDefaultLayout.bufArea, "lists end before the buffers");
static_assert(IPC_PS_DL_OFFSET + IPC_PS_RING_SIZE <= IPC_FREE_LISTS_OFFSET, "rings end before the lists");
static_assert(IPC_SM_DEFAULT_SIZE - IPC_MD_VERSION_FROM_END >= kDefaultLayout.imsNvInfo,
              "the default region holds the whole layout");
/* Seven {address, size} pairs of the IMS NV information area. */
static_assert(IPC_SM_DEFAULT_SIZE - IPC_MD_CP_REGS_FROM_END >= kDefaultLayout.imsNvInfo + 7 * 8,
              "the modem's saved registers lie above the IMS NV information");
static_assert(IPC_CTRL_DL_OFFSET(5) + IPC_CTRL_BLOCK_SIZE == 440, "control blocks");

/* Ring access, interrupts masked by the caller. */
int streamRead(smd_ch *ch, void *data, uint32_t count);
int streamWrite(smd_ch *ch, const void *data, uint32_t count);
int streamReadAvail(smd_ch *ch);
int streamWriteAvail(smd_ch *ch);
int packetRead(smd_ch *ch, void *data, uint32_t count);
int packetWrite(smd_ch *ch, const void *data, uint32_t count);
int packetReadAvail(smd_ch *ch);
int packetWriteAvail(smd_ch *ch);
int packetAllocBuf(smd_ch *ch, uint32_t size);
int packetFreeBuf(smd_ch *ch, uint32_t offset);
int queueRead(smd_ch *ch, void *data, uint32_t count);
int queueWrite(smd_ch *ch, const void *data, uint32_t count);
int queueReadAvail(smd_ch *ch);
int queueWriteAvail(smd_ch *ch);
int syscmdRead(smd_ch *ch, void *data, uint32_t count);
int syscmdWrite(smd_ch *ch, const void *data, uint32_t count);
int syscmdWriteAvail(smd_ch *ch);

/* Pool classification. */
bool isUlBuffer(uint32_t offset);
bool isDlBuffer(uint32_t offset);

/* Read-modify-write of a shared word (volatile, so each access happens). */
inline void setBits(volatile uint32_t &word, uint32_t bits) { word = word | bits; }
inline void clearBits(volatile uint32_t &word, uint32_t bits) { word = word & ~bits; }

/* Raises `bits` on the modem and keeps the system awake for its answer. */
void raiseModemIrq(uint32_t bits);

} // namespace mdipc

#endif
