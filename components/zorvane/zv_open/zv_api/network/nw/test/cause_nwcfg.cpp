// Network rejection causes: the slots each kind fills, the texts, and the
// extended-error record, on LTE and GSM as the modem's world reports them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "../../../../test/zv_open_test_support.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "zv_nw.h"

namespace {

namespace world = sim::modem::world;

// Looks up the text of rejection causes and follows a cause from zv_nw_set_cause into its slot,
// the last-cause record and the extended-error text. The lookup test needs no modem and goes
// through the helper text. The slot test runs as firmware against the modem's world, because the
// label in the extended-error text depends on the radio technology of the serving cell.
std::string text(uint8_t kind, int32_t detail)
{
    // Starts as "x" so that an expected empty text proves the call wrote the terminator.
    char out[128] = "x";
    const zv_nw_cause_s c = {kind, detail};
    EXPECT_EQ(zv_nw_get_cause_str(&c, out), 0u);
    return out;
}

TEST(ZvNwCauseText, TablesByKind)
{
    // The kind selects the table, so the same number can have a text in one and none in another: 7
    // is known as a local LTE cause but empty as an internal one. An unlisted number or an unknown
    // kind such as 9 is no error; the call returns 0 with an empty text. Texts are compared
    // exactly, including the trailing blank in the row for 46.
    struct Row {
        uint8_t kind;
        int32_t detail;
        const char *text;
    } rows[] = {
        {ZORV_NW_CS_INTERNAL_CAUSE, -1, "No cause information available"},
        {ZORV_NW_CS_NETWORK_CAUSE, 17, "User busy"},
        {ZORV_NW_CS_NETWORK_REJECT, 55, "retry upon entry into a new cell"},
        {ZORV_NW_CS_NETWORK_REJECT, 111, "Protocol error, unspecified"},
        {ZORV_NW_PS_GPRS_CAUSE, 46, "PDP context without TFT already activated "},
        {ZORV_NW_PS_GPRS_CAUSE, 27, "Missing or unknown APN"},
        {ZORV_NW_PS_LTE_CAUSE, 113, "Multiple accesses to a PDN connection not allowed"},
        {ZORV_NW_PS_LTE_LOCAL_CAUSE, 7, "EPS services not allowed"},
        {ZORV_NW_PS_LTE_LOCAL_CAUSE, 42, "Severe network failure"},
        {ZORV_NW_PS_LTE_LOCAL_CAUSE, 4, ""},
        {ZORV_NW_PS_INTERNAL_CAUSE, 7, ""},
        {9, 7, ""},
    };
    for (const Row &r : rows)
        EXPECT_EQ(text(r.kind, r.detail), r.text) << int(r.kind) << "/" << r.detail;
    EXPECT_EQ(zv_nw_get_cause_str(nullptr, nullptr), 0x86000003u);
}

class ZvNwCause : public zvtest::ModemWorldTest {
protected:
    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            // A fatal failure in here only leaves this call, so it is tested for before the body
            // runs.
            zvtest::startClientOverModem();
            if (HasFatalFailure())
                return;
            osiThreadSleep(20);
            body();
        });
    }
};

TEST_F(ZvNwCause, SlotsAndTheExtendedErrorRecord)
{
    auto r = run([&] {
        // For this kind both 0 and 255 are refused as cause numbers, and nothing has been stored
        // when the valid 7 follows.
        EXPECT_EQ(zv_nw_set_cause(0, ZORV_NW_PS_LTE_LOCAL_CAUSE, 255), 0x86000003u);
        EXPECT_EQ(zv_nw_set_cause(0, ZORV_NW_PS_LTE_LOCAL_CAUSE, 0), 0x86000003u);
        EXPECT_EQ(zv_nw_set_cause(2, ZORV_NW_PS_LTE_LOCAL_CAUSE, 7), 0x86000003u);
        ASSERT_EQ(zv_nw_set_cause(0, ZORV_NW_PS_LTE_LOCAL_CAUSE, 7), 0u);
        // zv_nw_get_cause hands out a pointer to the slot, which the test neither owns nor frees,
        // while zv_nw_get_at_cause below fills a record of the caller's.
        zv_nw_at_cause_t *slot = nullptr;
        ASSERT_EQ(zv_nw_get_cause(0, &slot, ZORV_NW_EMM_GMM_CAUSE_VAR), 0u);
        EXPECT_EQ(slot->cause.causeDetail, 7);
        EXPECT_STREQ(zv_nw_get_qceer(0)->text, "\"EMM\",7,\"EPS services not allowed\"");
        // A cause of this kind goes to the ESM/SM slot, where the local one went to EMM/GMM. The
        // last-cause record and the extended-error text follow whichever was set last.
        ASSERT_EQ(zv_nw_set_cause(0, ZORV_NW_PS_LTE_CAUSE, 27), 0u);
        ASSERT_EQ(zv_nw_get_cause(0, &slot, ZORV_NW_ESM_SM_CAUSE_VAR), 0u);
        EXPECT_EQ(slot->cause.causeDetail, 27);
        zv_nw_at_cause_t last{};
        ASSERT_EQ(zv_nw_get_at_cause(0, &last), 0u);
        EXPECT_EQ(last.cause.causeId, ZORV_NW_PS_LTE_CAUSE);
        EXPECT_STREQ(zv_nw_get_qceer(0)->text, "\"ESM\",27,\"Missing or unknown APN\"");
        // On GSM the same slot is GMM or SM.
        world::Cell gsm = world::snapshot(0).cell;
        // Only the technology changes; the rest of the cell is kept from the snapshot.
        gsm.rat = world::kRatGsm;
        world::changeCell(0, gsm);
        ASSERT_EQ(zv_nw_qceer_update(0, ZV_QCEER_TYPE_SM_ESM, 27), 0u);
        EXPECT_STREQ(zv_nw_get_qceer(0)->text, "\"SM\",27,\"Missing or unknown APN\"");
        // 200 has no text, but the label and the number are still written, followed by an empty
        // pair of quotes. Only the NONE type below empties the whole record.
        ASSERT_EQ(zv_nw_qceer_update(0, ZV_QCEER_TYPE_GMM_EMM, 200), 0u);
        EXPECT_STREQ(zv_nw_get_qceer(0)->text, "\"GMM\",200,\"\"");
        ASSERT_EQ(zv_nw_qceer_update(0, ZV_QCEER_TYPE_NONE, 255), 0u);
        EXPECT_STREQ(zv_nw_get_qceer(0)->text, "");
        EXPECT_EQ(zv_nw_qceer_update(0, 3, 1), 0x86000003u);
    });
    EXPECT_TRUE(r.finished);
}

} // namespace
