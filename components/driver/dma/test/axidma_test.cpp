/* AXI DMA channel pool on the engine's register model: allocation, the
 * transfer set-up, completion callbacks, stopping with a pending request,
 * and a channel that never stops. */
#include <gtest/gtest.h>
#include <string.h>

#include "drv_axidma.h"
#include "hal_dma.h"
#include "osi_api.h"
#include "sim_dma.h"
#include "sim_harness.h"

namespace {

// Runs small firmware scenes on the simulated engine and judges them from outside. The lambda
// given to sim::runFirmware calls the channel API and stores what it saw in locals captured by
// reference; the expectations follow once the run is over. ASSERT_TRUE(r.finished) comes first,
// because the results of a scene that was cut short mean nothing. Within a scene drvAxidmaInit
// precedes allocation, and a request mapping or callback is set before the start.
struct Events {
    uint32_t calls = 0;
    uint32_t all = 0; /* OR of every event mask seen */
    uint32_t last = 0;
};

// Completion callback; param is the Events object given to drvAxidmaChRegisterIsr. The flags add
// up in all, while last is overwritten, so the final call can be checked on its own.
void record(uint32_t events, void *param)
{
    auto *e = static_cast<Events *>(param);
    e->calls++;
    e->all |= events;
    e->last = events;
}

// Fields not named here stay zero through the braces, src_addr_fix among them, so a test sets only
// what it needs on top. Addresses are narrowed to 32 bits.
drvAxidmaCfg_t copyCfg(const void *src, void *dst, uint32_t size, uint32_t burst, uint32_t mask)
{
    drvAxidmaCfg_t c{};
    c.src_addr = uint32_t(uintptr_t(src));
    c.dst_addr = uint32_t(uintptr_t(dst));
    c.data_size = size;
    c.part_trans_size = burst;
    c.data_type = AD_DATA_8BIT;
    c.mask = mask;
    return c;
}

// Polls at most ms times. The state is read again after the loop, so a channel that went idle
// during the last sleep still counts as idle.
bool waitIdle(drvAxidmaCh_t *ch, int ms)
{
    for (int i = 0; i < ms && drvAxidmaChBusy(ch); i++)
        osiThreadSleep(1);
    return !drvAxidmaChBusy(ch);
}

TEST(Axidma, SixChannelsThenNoneUntilOneIsReleased)
{
    uint8_t ids[6] = {};
    bool seventhNull = false, reused = false, nullsNeutral = false;
    auto r = sim::runFirmware([&] {
        drvAxidmaInit();
        drvAxidmaCh_t *ch[6];
        for (int i = 0; i < 6; i++) {
            ch[i] = drvAxidmaChAllocate();
            ids[i] = drvAxidmaChId(ch[i]);
        }
        seventhNull = drvAxidmaChAllocate() == nullptr;
        drvAxidmaChRelease(ch[3]);
        // ch[3] is the one free channel of the six, so the pool has to hand back that same
        // pointer.
        reused = drvAxidmaChAllocate() == ch[3];
        drvAxidmaCfg_t cfg = copyCfg(ids, ids, 1, 1, 0);
        nullsNeutral = !drvAxidmaChStart(nullptr, &cfg) && drvAxidmaChBusy(nullptr) && drvAxidmaChStop(nullptr) == 0;
    });
    ASSERT_TRUE(r.finished);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ids[i], i);
    EXPECT_TRUE(seventhNull);
    EXPECT_TRUE(reused);
    EXPECT_TRUE(nullsNeutral);
}

TEST(Axidma, StartRefusesWhatTheEngineCannotDo)
{
    struct Case {
        const char *what;
        uint32_t size, burst;
        bool nullCfg, freeChannel;
    };
    // One thing is wrong per row and the rest stays valid (16 bytes, burst 4), so a refusal points
    // to a single check.
    const Case cases[] = {
        {"zero burst", 16, 0, false, false},
        {"zero size", 0, 4, false, false},
        {"no configuration", 16, 4, true, false},
        {"channel not allocated", 16, 4, false, true},
    };
    for (const Case &c : cases) {
        bool started = true, busy = true;
        uint8_t src[16], dst[16] = {};
        memset(src, 0x5a, sizeof(src));
        auto r = sim::runFirmware([&] {
            drvAxidmaInit();
            drvAxidmaCh_t *ch = drvAxidmaChAllocate();
            drvAxidmaCfg_t cfg = copyCfg(src, dst, c.size, c.burst, AD_EVT_FINISH);
            // The handle stays non-null but its channel is back in the pool, a different case from
            // a null handle.
            if (c.freeChannel)
                drvAxidmaChRelease(ch);
            started = drvAxidmaChStart(ch, c.nullCfg ? nullptr : &cfg);
            // Gives a transfer that was started after all time to move bytes; without the wait
            // dst[0] could still be 0.
            osiThreadSleep(5);
            busy = !c.freeChannel && drvAxidmaChBusy(ch);
        });
        ASSERT_TRUE(r.finished) << c.what;
        EXPECT_FALSE(started) << c.what;
        EXPECT_FALSE(busy) << c.what;
        EXPECT_EQ(dst[0], 0) << c.what << ": nothing moved";
    }
}

TEST(Axidma, CopiesInBurstsAndReportsCompletion)
{
    uint8_t src[256], dst[256] = {};
    // The factor 7 is odd, so the 256 bytes all differ and a misplaced burst shows: byte 0 is 1,
    // while byte 64, the start of the second burst, is 449 - 256 = 193.
    for (unsigned i = 0; i < sizeof(src); i++)
        src[i] = uint8_t(i * 7 + 1);
    Events events;
    bool started = false, idle = false;
    uint32_t leftAfter = 1;
    auto r = sim::runFirmware([&] {
        drvAxidmaInit();
        drvAxidmaCh_t *ch = drvAxidmaChAllocate();
        drvAxidmaChRegisterIsr(ch, record, &events);
        // 256 bytes in bursts of 64 make four bursts. AD_EVT_STOP is not in the mask, yet the last
        // callback is expected to carry it.
        drvAxidmaCfg_t cfg = copyCfg(src, dst, sizeof(src), 64, AD_EVT_FINISH | AD_EVT_PART_FINISH);
        started = drvAxidmaChStart(ch, &cfg);
        idle = waitIdle(ch, 100);
        leftAfter = drvAxidmaChStop(ch);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(started);
    EXPECT_TRUE(idle);
    EXPECT_EQ(memcmp(src, dst, sizeof(src)), 0);
    EXPECT_EQ(leftAfter, 0u);
    EXPECT_GE(events.calls, 1u);
    EXPECT_EQ(events.all & (AD_EVT_FINISH | AD_EVT_PART_FINISH), uint32_t(AD_EVT_FINISH | AD_EVT_PART_FINISH));
    EXPECT_EQ(events.last, uint32_t(AD_EVT_FINISH | AD_EVT_PART_FINISH | AD_EVT_STOP))
        << "the last call comes when the channel has stopped";
}

TEST(Axidma, FixedSourceReadsOneRegisterRepeatedly)
{
    uint32_t reg = 0x44332211;
    uint8_t dst[12] = {};
    auto r = sim::runFirmware([&] {
        drvAxidmaInit();
        drvAxidmaCh_t *ch = drvAxidmaChAllocate();
        drvAxidmaCfg_t cfg = copyCfg(&reg, dst, sizeof(dst), 4, 0);
        cfg.data_type = AD_DATA_32BIT;
        // Without the fixed address, elements 1 and 2 would be read from whatever follows reg in
        // memory.
        cfg.src_addr_fix = 1;
        drvAxidmaChStart(ch, &cfg);
        waitIdle(ch, 100);
    });
    ASSERT_TRUE(r.finished);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(memcmp(dst + 4 * i, &reg, 4), 0) << "element " << i;
}

/* A peripheral transfer stopped half-way reports what was left; a request the
 * peripheral raised after the last burst is consumed by a one-byte transfer
 * into a scratch byte, so it can neither start the next user's transfer early
 * nor touch the caller's buffer. */
TEST(Axidma, StopReturnsTheCountAndFlushesAPendingRequest)
{
    constexpr unsigned kReq = 3;
    uint8_t src[64], dst[64];
    memset(src, 0xa5, sizeof(src));
    memset(dst, 0, sizeof(dst));
    uint32_t left = 0, reqAfter = 1;
    unsigned burstsBeforeStop = 0, burstsAfterStop = 0;
    auto r = sim::runFirmware([&] {
        drvAxidmaInit();
        drvAxidmaCh_t *ch = drvAxidmaChAllocate();
        drvAxidmaChSetDmamap(ch, kReq, kReq);
        drvAxidmaCfg_t cfg = copyCfg(src, dst, sizeof(dst), 16, AD_EVT_FINISH);
        drvAxidmaChStart(ch, &cfg);
        sim::axidma::setRequest(kReq, true);
        osiThreadSleep(2);
        sim::axidma::setRequest(kReq, true);
        osiThreadSleep(2);
        burstsBeforeStop = sim::axidma::burstsServed(drvAxidmaChId(ch));
        /* The peripheral asks again, but the user stops first. */
        uint32_t critical = osiEnterCritical();
        sim::axidma::setRequest(kReq, true);
        // Two bursts of 16 are done, so 64 - 32 = 32 bytes are left. Serving the pending request
        // as a normal burst would leave 16 and overwrite dst[32] to dst[47].
        left = drvAxidmaChStop(ch);
        osiExitCritical(critical);
        burstsAfterStop = sim::axidma::burstsServed(drvAxidmaChId(ch));
        reqAfter = hal::axidma().req_status.read() & (1u << kReq);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(burstsBeforeStop, 2u);
    EXPECT_EQ(left, 32u);
    EXPECT_EQ(burstsAfterStop, 3u) << "the one-byte flush served the pending request";
    EXPECT_EQ(reqAfter, 0u);
    for (unsigned i = 0; i < sizeof(dst); i++)
        EXPECT_EQ(dst[i], i < 32 ? 0xa5 : 0) << "byte " << i;
}

/* An engine that ignores the stop must not hang its caller (the UART driver
 * stops channels from its close path and its interrupt handler). */
TEST(Axidma, StopGivesUpOnAChannelThatKeepsRunning)
{
    uint8_t src[64] = {}, dst[64] = {};
    uint32_t left = 0;
    int64_t spentUs = -1;
    bool stillBusy = false;
    auto r = sim::runFirmware([&] {
        drvAxidmaInit();
        drvAxidmaCh_t *ch = drvAxidmaChAllocate();
        drvAxidmaChSetDmamap(ch, 4, 4); /* waits for requests that never come */
        drvAxidmaCfg_t cfg = copyCfg(src, dst, sizeof(dst), 16, 0);
        drvAxidmaChStart(ch, &cfg);
        sim::axidma::setStuck(drvAxidmaChId(ch), true);
        int64_t t0 = osiUpTimeUS();
        left = drvAxidmaChStop(ch);
        spentUs = osiUpTimeUS() - t0;
        stillBusy = drvAxidmaChBusy(ch);
        sim::axidma::setStuck(drvAxidmaChId(ch), false);
    });
    ASSERT_TRUE(r.finished);
    // No request was raised, so no burst ran and the full 64 bytes remain.
    EXPECT_EQ(left, 64u);
    EXPECT_TRUE(stillBusy);
    EXPECT_GE(spentUs, int64_t(DRV_AXIDMA_STOP_TIMEOUT_US));
    // Three times the limit leaves room for polling overhead and still proves that the wait ends.
    EXPECT_LT(spentUs, int64_t(DRV_AXIDMA_STOP_TIMEOUT_US) * 3);
}

} // namespace
