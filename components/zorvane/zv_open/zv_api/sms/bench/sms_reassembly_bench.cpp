/* The memory the reassembly of concatenated messages holds at its limits:
 * ZORV_CONCAT_SMS_REFS_MAX references sent, each with all but one of 255
 * parts, every part with the longest header and text kept (what is held
 * stops at ZORV_CONCAT_SMS_PARTS_MAX parts); then the same
 * with the parts a real network sends (a PDU's hex text). The figures are
 * the reassembly's own count and the heap's growth; the run fails only if
 * the count exceeds what the limits allow. Label bench. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "ats_sms.h"
#include "osi_api.h"
#include "osi_mem.h"
#include "sim_harness.h"
#include "zv_sms.h"

namespace {

uint32_t heapUsed()
{
    osiMemPoolStat_t stat = {};
    osiMemPoolStat(gOsiDefaultHeap, &stat);
    return stat.size - stat.avail_size;
}

struct Figures {
    uint32_t entries = 0, parts = 0, bytes = 0, heap = 0;
};

Figures fill(size_t headLen, size_t textLen, uint8_t total)
{
    const std::string head(headLen, 'H'), text(textLen, 'T');
    Figures f;
    const uint32_t before = heapUsed();
    for (uint16_t uid = 0; uid < ZORV_CONCAT_SMS_REFS_MAX; uid++) {
        for (uint8_t seq = 1; seq < total; seq++) {
            zorv_concat_sms_t p = {};
            p.uid = uid;
            p.msg_seq = seq;
            p.msg_total = total;
            p.head = atSmsStrDupBounded(head.c_str(), ZORV_CONCAT_SMS_HEAD_MAX);
            p.data = atSmsStrDupBounded(text.c_str(), ZORV_CONCAT_SMS_PART_TEXT_MAX);
            zorv_concat_sms_update(&p);
        }
    }
    zorv_concat_sms_held(&f.entries, &f.parts, &f.bytes);
    f.heap = heapUsed() - before;
    return f;
}

TEST(SmsReassemblyBench, MemoryAtTheLimits)
{
    Figures worst, pdu, dropped;
    const sim::RunResult r = sim::runFirmware(
        [&] {
            g_ConcatSmsCtx.mode = 0;
            /* Texts longer than the limits are cut to them. */
            worst = fill(1000, 1000, 255);
            osiThreadSleep(g_ConcatSmsCtx.timeout + 1000);
            pdu = fill(12, 2 * 176 + 14, 255);
            osiThreadSleep(g_ConcatSmsCtx.timeout + 1000);
            zorv_concat_sms_held(&dropped.entries, &dropped.parts, &dropped.bytes);
        },
        sim::RunOptions{sim::ClockMode::Virtual, 3 * 1800000 + 600000});
    ASSERT_TRUE(r.finished);
    printf("reassembly at its limits: %u references, %u parts, %u bytes held (heap grew %u)\n", worst.entries,
           worst.parts, worst.bytes, worst.heap);
    printf("reassembly with PDU-sized parts: %u references, %u parts, %u bytes held (heap grew %u)\n", pdu.entries,
           pdu.parts, pdu.bytes, pdu.heap);
    printf("after the time-out: %u references, %u bytes\n", dropped.entries, dropped.bytes);
    const uint32_t perPart = 16 + ZORV_CONCAT_SMS_HEAD_MAX + 1 + ZORV_CONCAT_SMS_PART_TEXT_MAX + 1;
    EXPECT_LE(worst.entries, uint32_t(ZORV_CONCAT_SMS_REFS_MAX));
    EXPECT_LE(worst.parts, uint32_t(ZORV_CONCAT_SMS_PARTS_MAX));
    EXPECT_LE(worst.bytes, uint32_t(ZORV_CONCAT_SMS_PARTS_MAX) * perPart + uint32_t(ZORV_CONCAT_SMS_REFS_MAX) * 128);
    EXPECT_EQ(dropped.bytes, 0u);
    printf("PASS sms reassembly bench\n");
}

} // namespace
