/* IFC peripheral DMA on the channel managers' register model: descriptors,
 * the always-on channel held for life, application channels taken anew for
 * each transfer, waiting for a free channel, and a channel the hardware gave
 * to someone else. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "drv_ifc.h"
#include "hal_dma.h"
#include "osi_api.h"
#include "sim_dma.h"
#include "sim_harness.h"

namespace {

constexpr uint32_t kDURT = OSI_MAKE_TAG('D', 'U', 'R', 'T');
constexpr uint32_t kSPI1 = OSI_MAKE_TAG('S', 'P', 'I', '1');
constexpr uint32_t kSDC1 = OSI_MAKE_TAG('S', 'D', 'C', '1');
constexpr uint32_t kCAM1 = OSI_MAKE_TAG('C', 'A', 'M', '1');

/* Collects what a transmit channel sends; gives `available` bytes of 'r' to
 * a receive channel (none: the transfer waits). */
class Peripheral : public sim::ifc::Peripheral {
public:
    void consume(const uint8_t *bytes, size_t size) override { sent.append(reinterpret_cast<const char *>(bytes), size); }
    size_t produce(uint8_t *bytes, size_t size) override
    {
        size_t n = size < available ? size : available;
        memset(bytes, 'r', n);
        available -= n;
        return n;
    }
    std::string sent;
    size_t available = 0;
};

TEST(Ifc, DescriptorsDecideMatchAndPeripheralWidth)
{
    struct Case {
        uint32_t name;
        drvIfcDirection_t dir;
        bool match;
        drvIfcPeriSize_t size;
    };
    const Case cases[] = {
        {kDURT, DRV_IFC_RX, true, DRV_IFC_PERI_8BIT},  {kSPI1, DRV_IFC_TX, true, DRV_IFC_PERI_8BIT},
        {kSDC1, DRV_IFC_RX, true, DRV_IFC_PERI_32BIT}, {kCAM1, DRV_IFC_RX, true, DRV_IFC_PERI_32BIT},
        {kCAM1, DRV_IFC_TX, false, DRV_IFC_PERI_8BIT}, {OSI_MAKE_TAG('U', 'R', 'T', '1'), DRV_IFC_RX, false, DRV_IFC_PERI_8BIT},
    };
    bool matched[6] = {};
    drvIfcChannel_t ch[6] = {};
    auto r = sim::runFirmware([&] {
        for (int i = 0; i < 6; i++)
            matched[i] = drvIfcChannelInit(&ch[i], cases[i].name, cases[i].dir);
    });
    ASSERT_TRUE(r.finished);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(matched[i], cases[i].match) << i;
        EXPECT_EQ(ch[i].hwp_channel, nullptr) << i << ": no channel held after init";
        EXPECT_EQ(ch[i].channel_id, 255) << i;
        if (cases[i].match) {
            EXPECT_EQ(ch[i].peri_size, cases[i].size) << i;
        }
    }
}

TEST(Ifc, AlwaysOnChannelIsHeldAcrossTransfers)
{
    Peripheral uart;
    uint8_t first = 255, second = 255;
    bool requested = false, runningAtEnd = true;
    auto r = sim::runFirmware([&] {
        /* In place of the debug-host line, which the chip attaches at power-on. */
        sim::ifc::attach(sim::ifc::Manager::AlwaysOn, 0, &uart); /* "DURT" TX request line */
        drvIfcChannel_t tx;
        drvIfcChannelInit(&tx, kDURT, DRV_IFC_TX);
        requested = drvIfcRequestChannel(&tx);
        first = tx.channel_id;
        static const char kText[] = "hello over the debug uart";
        drvIfcStart(&tx, kText, sizeof(kText) - 1);
        for (int i = 0; i < 50 && drvIfcIsRunning(&tx); i++)
            osiThreadSleep(1);
        drvIfcStart(&tx, "!", 1);
        osiThreadSleep(2);
        second = tx.channel_id;
        runningAtEnd = drvIfcIsRunning(&tx);
        drvIfcReleaseChannel(&tx);
    });
    sim::ifc::attach(sim::ifc::Manager::AlwaysOn, 0, nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(requested);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, first);
    EXPECT_FALSE(runningAtEnd);
    EXPECT_EQ(uart.sent, "hello over the debug uart!");
}

/* Seven application channels (the module's count) in use: the eighth start
 * waits until one is released, then proceeds. */
struct WaitScene {
    drvIfcChannel_t ch[8];
    uint8_t buf[8][16];
    bool eighthStarted = false;
    int64_t eighthStartedAt = 0;
};

void startEighth(void *arg)
{
    auto *s = static_cast<WaitScene *>(arg);
    drvIfcStart(&s->ch[7], s->buf[7], sizeof(s->buf[7]));
    s->eighthStarted = s->ch[7].hwp_channel != nullptr;
    s->eighthStartedAt = osiUpTime();
    osiThreadExit();
}

TEST(Ifc, EighthApplicationStartWaitsForARelease)
{
    Peripheral card; /* an SD card with no data yet: receive transfers stay running */
    sim::ifc::attach(sim::ifc::Manager::Application, 1, &card);
    WaitScene *scene = new WaitScene();
    int held = 0;
    bool startedBeforeRelease = true;
    int64_t releasedAt = 0;
    auto r = sim::runFirmware([&] {
        for (int i = 0; i < 8; i++)
            drvIfcChannelInit(&scene->ch[i], kSDC1, DRV_IFC_RX);
        for (int i = 0; i < 7; i++) {
            drvIfcStart(&scene->ch[i], scene->buf[i], sizeof(scene->buf[i]));
            held += scene->ch[i].hwp_channel != nullptr && drvIfcIsRunning(&scene->ch[i]);
        }
        osiThreadCreate("eighth", startEighth, scene, 25, 4096, 0);
        osiThreadSleep(300);
        startedBeforeRelease = scene->eighthStarted;
        releasedAt = osiUpTime();
        drvIfcReleaseChannel(&scene->ch[2]);
        for (int i = 0; i < 200 && !scene->eighthStarted; i++)
            osiThreadSleep(1);
        for (int i = 0; i < 8; i++)
            drvIfcReleaseChannel(&scene->ch[i]);
    });
    sim::ifc::attach(sim::ifc::Manager::Application, 1, nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(held, 7);
    EXPECT_FALSE(startedBeforeRelease);
    EXPECT_TRUE(scene->eighthStarted);
    EXPECT_LE(scene->eighthStartedAt - releasedAt, 60);
    EXPECT_EQ(sim::ifc::assignedCount(sim::ifc::Manager::Application), 0u);
    delete scene;
}

/* A finished auto-disable transfer frees its hardware channel; once another
 * user holds it, the first channel's queries report nothing of it and its
 * release leaves the new user's transfer alone. */
TEST(Ifc, ChannelTakenOverAfterAutoDisableIsNotOursAnymore)
{
    Peripheral spi;
    sim::ifc::attach(sim::ifc::Manager::Application, 4, &spi); /* SPI1 TX */
    Peripheral card;
    sim::ifc::attach(sim::ifc::Manager::Application, 1, &card); /* SDC1 RX */
    uint8_t firstId = 255, secondId = 254;
    bool oldRunning = true, oldFlush = true, oldEmpty = false, newRunningAfterOldRelease = false;
    uint32_t oldTc = 1;
    auto r = sim::runFirmware([&] {
        drvIfcChannel_t spiTx, sdRx;
        drvIfcChannelInit(&spiTx, kSPI1, DRV_IFC_TX);
        drvIfcChannelInit(&sdRx, kSDC1, DRV_IFC_RX);
        static const uint8_t kData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        drvIfcStart(&spiTx, kData, sizeof(kData));
        firstId = spiTx.channel_id;
        osiThreadSleep(2); /* done: the hardware disabled and freed it */
        static uint8_t rx[32];
        drvIfcStart(&sdRx, rx, sizeof(rx));
        secondId = sdRx.channel_id;
        oldRunning = drvIfcIsRunning(&spiTx);
        oldTc = drvIfcGetTC(&spiTx);
        oldFlush = drvIfcFlush(&spiTx);
        oldEmpty = drvIfcIsFifoEmpty(&spiTx);
        drvIfcStop(&spiTx);
        drvIfcReleaseChannel(&spiTx);
        newRunningAfterOldRelease = drvIfcIsRunning(&sdRx);
        drvIfcReleaseChannel(&sdRx);
    });
    sim::ifc::attach(sim::ifc::Manager::Application, 4, nullptr);
    sim::ifc::attach(sim::ifc::Manager::Application, 1, nullptr);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(spi.sent.size(), 8u);
    EXPECT_EQ(firstId, secondId) << "the hardware handed the freed channel out again";
    EXPECT_FALSE(oldRunning);
    EXPECT_EQ(oldTc, 0u);
    EXPECT_FALSE(oldFlush);
    EXPECT_TRUE(oldEmpty);
    EXPECT_TRUE(newRunningAfterOldRelease);
}

/* A hardware channel that never shows itself idle is handed back and the
 * request fails, instead of waiting for it without end. */
TEST(Ifc, RequestGivesBackAChannelThatNeverQuiesces)
{
    sim::ifc::setStuck(sim::ifc::Manager::AlwaysOn, 0, true);
    bool first = true;
    bool second = false;
    uint8_t secondId = 255;
    unsigned assignedAfterFailure = 99;
    auto r = sim::runFirmware([&] {
        drvIfcChannel_t rx;
        drvIfcChannelInit(&rx, kDURT, DRV_IFC_RX);
        first = drvIfcRequestChannel(&rx);
        assignedAfterFailure = sim::ifc::assignedCount(sim::ifc::Manager::AlwaysOn);
        sim::ifc::setStuck(sim::ifc::Manager::AlwaysOn, 0, false);
        second = drvIfcRequestChannel(&rx);
        secondId = rx.channel_id;
    });
    sim::ifc::setStuck(sim::ifc::Manager::AlwaysOn, 0, false);
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(first);
    EXPECT_EQ(assignedAfterFailure, 0u);
    EXPECT_TRUE(second);
    EXPECT_EQ(secondId, 0);
}

} // namespace
