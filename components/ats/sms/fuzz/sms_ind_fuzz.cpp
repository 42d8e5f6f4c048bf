/* Fuzzing of the SMS indication handlers with what a network (through the
 * modem) can send: new-message nodes of every type with random and mutated
 * PDUs and text records, concatenation information, store-state events,
 * cell-broadcast pages of any length and numbering, under random indication
 * settings. Every message is answered (acknowledged, rejected or held for
 * the host's confirmation), nothing crashes, and what is kept stays within
 * its bounds.
 *   ats_sms_ind_fuzz [--gtest_...]   with SMS_IND_FUZZ_ITERATIONS and
 *   SMS_IND_FUZZ_SEED in the environment (defaults 200000 and 1). */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <vector>

#include "../../../zorvane/zv_open/test/zv_open_test_support.h"
#include "at_cfg.h"
#include "ats_cfw.h"
#include "ats_sms.h"
#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_sms_dm.h"
#include "ml.h"
#include "sim_fuzz_env.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "zv_sms.h"

namespace {

namespace world = sim::modem::world;

/* As the modem's events come: to "ZUTIHandle", whose handlers the SMS
 * start-up registered and which frees each event's blocks after it. */
void deliver(const osiEvent_t &e)
{
    // With a zero wait the send fails at once when the queue is full, and the sleep gives the
    // receiver time to drain it. No event is dropped, so a block handed over here is not left
    // without an owner.
    while (!osiEventTrySend(atEngineGetThreadId(), &e, 0))
        osiThreadSleep(1);
}

// One byte per entry, so sizeof also serves as the entry count when newMessage picks an index.
const uint8_t kNodeTypes[] = {AT_SMS_NODE_NEW_TEXT, AT_SMS_NODE_TEXT_IND, AT_SMS_NODE_NEW_TEXT_NO_HRD,
                              AT_SMS_NODE_NEW_PDU,  AT_SMS_NODE_STATUS_PDU, AT_SMS_NODE_STATUS_TEXT};

/* A well-formed DELIVER to start mutations from (centre, UCS-2, a
 * concatenation header). */
const uint8_t kDeliver[] = {0x07, 0x91, 0x10, 0x32, 0x54, 0x76, 0x98, 0xF0, 0x44, 0x0D, 0x91, 0x94, 0x51, 0x21,
                            0x43, 0x65, 0x87, 0xF9, 0x00, 0x08, 0x62, 0x21, 0x41, 0x21, 0x00, 0x00, 0x00, 0x0A,
                            0x05, 0x00, 0x03, 0x21, 0x03, 0x01, 0x00, 0x48, 0x00, 0x69};

// Half the results are the sample with a few octets changed, which gets past the first checks. The
// other half are noise of 0 to 199 octets, so empty PDUs and ones above the 176-octet limit both
// occur.
std::vector<uint8_t> pduOf(std::mt19937 &rng)
{
    std::vector<uint8_t> pdu;
    if (rng() % 2) {
        pdu.assign(kDeliver, kDeliver + sizeof kDeliver);
        const unsigned flips = 1 + rng() % 4;
        // Positions may repeat and a new value may equal the old one, so flips is an upper bound
        // on the octets changed.
        for (unsigned i = 0; i < flips; i++)
            pdu[rng() % pdu.size()] = uint8_t(rng());
        // The sample is not empty, so the modulo is defined. The result is always shorter than
        // before and can be empty.
        if (rng() % 4 == 0)
            pdu.resize(rng() % pdu.size());
        // This also runs after a cut, so a shortened PDU can carry random octets where its real
        // ones were.
        while (rng() % 3 == 0 && pdu.size() < 200)
            pdu.push_back(uint8_t(rng()));
    } else {
        pdu.resize(rng() % 200);
        for (uint8_t &b : pdu)
            b = uint8_t(rng());
    }
    return pdu;
}

// Fills the whole node block with noise, then overwrites chosen fields. Once delivered, the blocks
// belong to the receiver and must not be touched here.
void newMessage(std::mt19937 &rng)
{
    auto *block = static_cast<uint8_t *>(malloc(AT_SMS_NEW_IND_BLOCK));
    for (unsigned i = 0; i < AT_SMS_NEW_IND_BLOCK; i++)
        block[i] = uint8_t(rng());
    // The node is edited in a local copy and written back, so the fields not set below keep their
    // random values.
    CFW_SMS_NODE node;
    memcpy(&node, block, sizeof node);
    node.nType = rng() % 8 ? kNodeTypes[rng() % sizeof kNodeTypes] : uint8_t(rng());
    node.nStorage = uint16_t(1 + rng() % 2);
    node.nConcatCurrentIndex = uint16_t(rng() % 8 ? 1 + rng() % 200 : rng());
    memcpy(block, &node, sizeof node);
    // PDU types always get a PDU record. A quarter of the other types get one too, and the rest
    // keep noise as their record.
    if (node.nType == AT_SMS_NODE_NEW_PDU || node.nType == AT_SMS_NODE_STATUS_PDU || rng() % 4 == 0) {
        CFW_SMS_PDU_INFO_V2 info;
        memcpy(&info, block + sizeof node, sizeof info);
        const std::vector<uint8_t> pdu = pduOf(rng);
        // One time in eight the stated size is unrelated to the data: a 38-octet PDU may claim
        // 60000. The handler has to bound it itself.
        info.nDataSize = rng() % 8 ? uint16_t(pdu.size()) : uint16_t(rng());
        // The copy is limited to the record's array, whatever size was stated. An empty vector may
        // have a null data pointer, so it is skipped.
        if (!pdu.empty())
            memcpy(info.pData, pdu.data(), std::min(pdu.size(), sizeof info.pData));
        memcpy(block + sizeof node, &info, sizeof info);
    }
    uint8_t *ems = nullptr;
    uint32_t par2 = 0;
    if (rng() % 2) {
        ems = static_cast<uint8_t *>(malloc(8));
        // Mostly values 0 to 4, so that separate messages often carry matching numbers; a quarter
        // of the draws are any byte.
        for (unsigned i = 0; i < 8; i++)
            ems[i] = uint8_t(rng() % 4 ? rng() % 5 : rng());
        // Event parameters are 32 bits wide, so this works only while heap addresses fit in 32
        // bits.
        par2 = uint32_t(uintptr_t(ems));
    }
    const uint8_t type = rng() % 16 ? 0 : uint8_t(rng());
    const uint8_t sim = rng() % 16 ? 0 : uint8_t(rng() % 3);
    // The id is drawn independently of ems, so either event can come with or without the second
    // block.
    const uint32_t id = rng() % 2 ? EV_CFW_NEW_SMS_IND : EV_CFW_NEW_EMS_IND;
    osiEvent_t e = {id, uint32_t(uintptr_t(block)), par2, CFW_EVENT_PARAM3(sim, type, 0)};
    if (type != 0) {
        /* The unpacker gives no blocks with an error type. */
        free(block);
        free(ems);
        // Both parameters are cleared after the frees, since the receiver would otherwise free the
        // same blocks again.
        e.param1 = e.param2 = 0;
    }
    deliver(e);
}

void cbPage(std::mt19937 &rng)
{
    const unsigned len = rng() % 4 ? 89 : rng() % 120;
    // malloc(0) may return NULL, so an empty page still gets one byte, which is freed below.
    auto *block = static_cast<uint8_t *>(malloc(len == 0 ? 1 : len));
    for (unsigned i = 0; i < len; i++)
        block[i] = uint8_t(rng());
    if (len > 0)
        block[0] = uint8_t(rng() % 4 ? 88 : rng());
    // Both hex digits start at 1: draws of 1 and 2 give 0x10 * 2 + 1 + 2 = 0x23. Combinations such
    // as 0x41 also occur.
    if (len > 6 && rng() % 2)
        block[6] = uint8_t(0x10 * (1 + rng() % 4) + 1 + rng() % 3); /* plausible numbering */
    if (len > 4 && rng() % 2)
        block[3] = uint8_t(rng() % 20); /* few message ids: pages meet */
    osiEvent_t e = {EV_CFW_CB_PAGE_IND, uint32_t(uintptr_t(block)), len, CFW_EVENT_PARAM3(0, 0, 0)};
    // An empty page goes out as an error event with no block, so the block is released here.
    if (len == 0) {
        free(block);
        e.param1 = 0;
        e.param3 = CFW_EVENT_PARAM3(0, 0xFF, 0);
    }
    deliver(e);
}

void infoEvent(std::mt19937 &rng)
{
    // These events carry plain numbers, not pointers, so nothing needs freeing.
    const uint8_t type = rng() % 4 ? 0 : 0xF0;
    const osiEvent_t e = {EV_CFW_SMS_INFO_IND, rng() % 4, uint32_t(rng()), CFW_EVENT_PARAM3(rng() % 3, type, 0)};
    deliver(e);
}

// Changes SIM 0 and the shared settings while events may still be queued, so a message can be
// handled under other settings than those in force when it was sent.
void settings(std::mt19937 &rng)
{
    atSimSetting_t &s = gAtSetting.sim[0];
    s.cnmi_mt = uint8_t(rng() % 5);
    s.cnmi_ds = uint8_t(rng() % 2);
    s.cmgf = uint8_t(rng() % 2);
    s.csdh = uint8_t(rng() % 2);
    s.class0_sms_save = rng() % 2;
    s.cpms_mem1 = uint8_t(1 + rng() % 2);
    s.cpms_mem2 = uint8_t(1 + rng() % 2);
    s.cpms_mem3 = uint8_t(1 + rng() % 2);
    gAtSetting.cscs = uint8_t(rng() % 7);
    g_ConcatSmsCtx.mode = uint8_t(rng() % 2);
    world::setSmsServiceMode(0, uint8_t(rng() % 2));
}

class SmsIndFuzz : public zvtest::ModemWorldTest {};

TEST_F(SmsIndFuzz, EveryIndicationIsAnsweredAndKeptWithinBounds)
{
    const uint32_t iterations = sim::fuzzEnv("SMS_IND_FUZZ_ITERATIONS", 200000);
    const uint32_t seed = sim::fuzzEnv("SMS_IND_FUZZ_SEED", 1);
    std::mt19937 rng(seed);
    // refsAtEnd starts at 1 so that the last check fails if the body returns early and never reads
    // the real count.
    uint32_t done = 0, maxCb = 0, maxRefs = 0, refsAtEnd = 1;
    sim::memfiles::files().clear();
    const sim::RunResult r = sim::runFirmware(
        [&] {
            ASSERT_TRUE(sim::memfiles::mount("/nvm"));
            ASSERT_TRUE(sim::memfiles::mount("/config"));
            ASSERT_EQ(SMS_DM_Init(), 0);
            mlInit();
            zvtest::startClientOverModem();
            // A fatal assertion inside the helper returns only from the helper, so the failure has
            // to be tested here to stop the body.
            if (HasFatalFailure())
                return;
            gAtSetting.chsetting.s3 = 13;
            gAtSetting.chsetting.s4 = 10;
            // Must come before the first deliver, because it registers the handlers that consume
            // the events.
            ASSERT_EQ(atCfwSmsInit(0, 0), 0u);
            for (uint32_t i = 0; i < iterations; i++) {
                // True at i = 0 as well, so the first event already meets random settings. The
                // default 200000 iterations give 3125 sets.
                if (i % 64 == 0)
                    settings(rng);
                // One event in eight is a broadcast page, one in eight a store-state event, and
                // the other six are new messages.
                switch (rng() % 8) {
                case 0:
                    cbPage(rng);
                    break;
                case 1:
                    infoEvent(rng);
                    break;
                default:
                    newMessage(rng);
                    break;
                }
                // Sampled on every pass, because a bound exceeded briefly in mid-run would not
                // show in the final count.
                uint32_t refs = 0;
                zorv_concat_sms_held(&refs, nullptr, nullptr);
                maxRefs = std::max(maxRefs, refs);
                maxCb = std::max(maxCb, atSmsCbPendingCount(0));
                if (i % 256 == 0)
                    osiThreadSleep(1); /* the deferred frees and timers run */
                done++;
            }
            /* Past every confirmation wait and reassembly time-out. */
            osiThreadSleep(1800000 + 20000);
            g_ConcatSmsCtx.mode = 0;
            zorv_concat_sms_held(&refsAtEnd, nullptr, nullptr);
        },
        sim::RunOptions{sim::ClockMode::Virtual, 1800000 + 600000 + uint64_t(iterations) * 10});
    // Checked first, since the figures below mean little for a run cut short. The time limit grows
    // by 10 ms per iteration: 4400000 ms by default, of which the final sleep takes 1820000.
    ASSERT_TRUE(r.finished) << "timed out " << r.timedOut << " panicked " << r.panicked << " after " << done;
    EXPECT_LE(maxCb, 8u);
    EXPECT_LE(maxRefs, uint32_t(ZORV_CONCAT_SMS_REFS_MAX));
    EXPECT_FALSE(gAtCfwCtx.sim[0].is_waiting_cnma) << "a confirmation wait outlived its 15 s";
    EXPECT_EQ(refsAtEnd, 0u) << "a reference outlived its time-out";
}

} // namespace
