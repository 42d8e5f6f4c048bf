// The black-cell list over the real RPC channel: what each edit answers and
// what the modem receives (the record it is sent, LAI text packed into
// octets), the four-cell limit over both lists, and nothing sent while the
// blacklist function is off.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "../../../../test/zv_open_test_support.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "zv_nw.h"

namespace {

namespace modem = sim::modem::rpc;

// Runs edits of the black-cell list and of the electronic fence, and checks what reaches the
// modem. SetUp replaces the modem's CFW_NwSetBlackList with a hook that appends each record to
// gSent, so the tests can count the sends and inspect the last one. Results are mostly gathered in
// locals inside runFirmware and compared after it has finished. The list function has to be
// switched on before an edit is accepted, and the fence tests talk to the modem's world instead of
// the hook.
std::vector<CFW_BlackCellList> gSent;

class ZvBlackCell : public zvtest::ModemWorldTest {
protected:
    void SetUp() override
    {
        zvtest::ModemWorldTest::SetUp();
        gSent.clear();
        // Returning 0 makes each send count as accepted. The record arrives by value, so the
        // stored copy stays as it was at the time of the call, whatever later edits do to the
        // list.
        modem::cfw::calls().CFW_NwSetBlackList = [](CFW_BlackCellList list, CFW_SIM_ID) -> uint32_t {
            sim::HostAllocScope host;
            gSent.push_back(list);
            return 0;
        };
    }
};

zv_gsm_cell_desc_s gsm(uint16_t arfcn, const char *lai, uint8_t bsic)
{
    zv_gsm_cell_desc_s c = {};
    c.arfcn = arfcn;
    // The record is zeroed first and strncpy pads, so a short text ends in zeros; a text that
    // fills the whole field has no terminator.
    strncpy(c.lai, lai, sizeof c.lai);
    c.bsic = bsic;
    return c;
}

zv_lte_cell_desc_s lte(uint32_t earfcn, uint16_t pci) { return zv_lte_cell_desc_s{earfcn, pci, 0}; }

TEST_F(ZvBlackCell, EditsAndWhatTheModemGets)
{
    struct Row {
        const char *what;
        bool isGsm;
        uint8_t op;
        zv_gsm_cell_desc_s g;
        zv_lte_cell_desc_s l;
        uint32_t rc;
        size_t sent; // records sent so far
    };
    // The order matters, as each row builds on the list left by the earlier ones. After the adds
    // it holds two LTE and two GSM cells, so the next GSM cell is refused though its own kind has
    // only two. Adding a listed cell or deleting an unlisted one succeeds without a send, so sent
    // moves only when the list changes: 1, 1, 2, 3, 4, 4, 4, 5, 5.
    const Row rows[] = {
        {"add LTE 1", false, 0, {}, lte(1300, 10), 0, 1},
        {"add LTE 1 again: nothing sent", false, 0, {}, lte(1300, 10), 0, 1},
        {"add LTE 2", false, 0, {}, lte(1850, 11), 0, 2},
        {"add GSM, 3-digit MNC", true, 0, gsm(60, "4601231A2B", 7), {}, 0, 3},
        {"add GSM, 2-digit MNC", true, 0, gsm(61, "460011234", 8), {}, 0, 4},
        {"a fifth cell", true, 0, gsm(62, "460011235", 9), {}, ZV_NW_BLACK_CELL_FULL_ERR, 4},
        {"delete a cell not listed", false, 1, {}, lte(9, 9), 0, 4},
        {"delete LTE 1", false, 1, {}, lte(1300, 10), 0, 5},
        {"bad op", false, 3, {}, lte(1300, 10), ZV_NW_INVALID_PARAM_ERR, 5},
    };
    std::vector<uint32_t> got;
    zv_blackcelllist_s kept = {};
    auto r = sim::runFirmware([&] {
        zvtest::startClientOverModem();
        const zv_blacklist_cfg_s on = {1};
        // Without this the edits below would fail with ZV_NW_EXECUTE_ERR, as the next test shows.
        ASSERT_EQ(zv_nw_set_blacklist_func(0, &on), 0u);
        for (const Row &row : rows) {
            const uint32_t rc = row.isGsm ? zv_nw_set_gsm_black_cell(0, row.op, &row.g)
                                          : zv_nw_set_lte_black_cell(0, row.op, &row.l);
            size_t sent;
            {
                sim::HostAllocScope host;
                sent = gSent.size();
                got.push_back(rc);
            }
            EXPECT_EQ(sent, row.sent) << row.what;
        }
        EXPECT_EQ(zv_nw_get_black_cell(0, &kept), 0u);
    });
    ASSERT_TRUE(r.finished);
    // A body that stopped early would leave got shorter than rows, and the comparison loop would
    // pass over the rest unnoticed.
    ASSERT_EQ(got.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], rows[i].rc) << rows[i].what;
    EXPECT_EQ(kept.lteCellNum, 1);
    EXPECT_EQ(kept.gsmCellNum, 2);
    ASSERT_EQ(gSent.size(), 5u);
    // Each send carries the whole list, not just the change, so the last record alone shows the
    // final state: LTE 1850 and both GSM cells.
    const CFW_BlackCellList &last = gSent.back();
    EXPECT_EQ(last.nLteBlackCellNum, 1);
    EXPECT_EQ(last.nLteBlackCellList[0].nFrequency, 1850u) << "the deleted cell's successor moved down";
    EXPECT_EQ(last.nGsmBlackcellnum, 2);
    const uint8_t threeDigitMnc[5] = {0x64, 0x10, 0x32, 0x1A, 0x2B};
    // From "460011234" the digits 4 and 6 become 0x64, low half first. The third digit, 0, shares
    // its octet with the filler F, giving 0xF0, and the network code 01 becomes 0x10. The last
    // four characters are hexadecimal and are packed unswapped as 0x12 0x34. The text has nine
    // characters with a two-digit network code and ten with a three-digit one.
    const uint8_t twoDigitMnc[5] = {0x64, 0xF0, 0x10, 0x12, 0x34};
    EXPECT_EQ(memcmp(last.nGsmBlackCellList[0].nLai, threeDigitMnc, 5), 0);
    EXPECT_EQ(memcmp(last.nGsmBlackCellList[1].nLai, twoDigitMnc, 5), 0);
    EXPECT_EQ(last.nGsmBlackCellList[1].nArfcn, 61);
    EXPECT_EQ(last.nGsmBlackCellList[1].nBsic, 8);
}

TEST_F(ZvBlackCell, NothingWhileTheFunctionIsOff)
{
    // All start at 0, the success code, so a body that ends early fails the checks below.
    uint32_t add = 0, again = 0, badSim = 0, badFunc = 0;
    auto r = sim::runFirmware([&] {
        zvtest::startClientOverModem();
        const zv_lte_cell_desc_s cell = lte(1300, 10);
        add = zv_nw_set_lte_black_cell(0, 0, &cell);
        again = zorv_nw_set_black_cell_again(0);
        // The function is still off here, yet the answer is the parameter error and not
        // ZV_NW_EXECUTE_ERR, so the SIM is checked before the switch.
        badSim = zv_nw_set_lte_black_cell(1, 0, &cell);
        const zv_blacklist_cfg_s two = {2};
        badFunc = zv_nw_set_blacklist_func(0, &two);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(add, uint32_t(ZV_NW_EXECUTE_ERR));
    EXPECT_EQ(again, uint32_t(ZV_NW_EXECUTE_ERR));
    EXPECT_EQ(badSim, uint32_t(ZV_NW_INVALID_PARAM_ERR));
    EXPECT_EQ(badFunc, uint32_t(ZV_NW_INVALID_PARAM_ERR));
    EXPECT_TRUE(gSent.empty());
}

// The automatic electronic fence lives in the modem, whose flag has the
// opposite sense: off from new with time 30, switched on with a time, a
// time past one byte or an enable other than 0/1 refused, a refusal of the
// modem reported.
TEST_F(ZvBlackCell, ElectronicFenceIsKeptInTheModemInverted)
{
    zv_auto_black_elecfence_cfg_s fresh{}, on{}, off{};
    // 99 is no flag value, so the 0 expected later must have come from the modem.
    uint32_t modemFlagOn = 99, longTime = 0, badEnable = 0, badSim = 0, refused = 0, nullCfg = 0;
    auto r = sim::runFirmware([&] {
        zvtest::startClientOverModem();
        ASSERT_EQ(zv_nw_get_auto_black_elec_fence(0, &fresh), 0u);
        zv_auto_black_elecfence_cfg_s set = {1, 120};
        ASSERT_EQ(zv_nw_set_auto_black_elec_fence(0, &set), 0u);
        modemFlagOn = CFW_GetEleFence(CFW_SIM_0);
        ASSERT_EQ(zv_nw_get_auto_black_elec_fence(0, &on), 0u);
        // 255 is the largest time that fits one byte. It is kept even though the fence is being
        // switched off.
        set = {0, 255};
        ASSERT_EQ(zv_nw_set_auto_black_elec_fence(0, &set), 0u);
        ASSERT_EQ(zv_nw_get_auto_black_elec_fence(0, &off), 0u);
        set = {1, 300};
        longTime = zv_nw_set_auto_black_elec_fence(0, &set);
        set = {2, 10};
        badEnable = zv_nw_set_auto_black_elec_fence(0, &set);
        // A valid setting again, so the next refusal is due to SIM 2 alone, and the last one to
        // the modem's fault alone.
        set = {1, 10};
        badSim = zv_nw_set_auto_black_elec_fence(2, &set);
        nullCfg = zv_nw_get_auto_black_elec_fence(0, nullptr);
        {
            sim::HostAllocScope host;
            sim::modem::world::Fault f;
            f.kind = sim::modem::world::FaultKind::Error;
            f.errorCode = 23;
            // The fault stays set for the rest of the test, so this step has to come last. The
            // modem's error 23 reaches the caller as ZV_NW_EXECUTE_ERR.
            sim::modem::world::setFault("CFW_SetEleFenceTimer", f);
        }
        refused = zv_nw_set_auto_black_elec_fence(0, &set);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(fresh.enable, 0);
    EXPECT_EQ(fresh.time, 30u);
    EXPECT_EQ(modemFlagOn, 0u) << "the modem's flag is clear while the fence is on";
    EXPECT_EQ(on.enable, 1);
    EXPECT_EQ(on.time, 120u);
    EXPECT_EQ(off.enable, 0);
    EXPECT_EQ(off.time, 255u);
    EXPECT_EQ(longTime, uint32_t(ZV_NW_INVALID_PARAM_ERR));
    EXPECT_EQ(badEnable, uint32_t(ZV_NW_INVALID_PARAM_ERR));
    EXPECT_EQ(badSim, uint32_t(ZV_NW_INVALID_PARAM_ERR));
    EXPECT_EQ(nullCfg, uint32_t(ZV_NW_INVALID_PARAM_ERR));
    EXPECT_EQ(refused, uint32_t(ZV_NW_EXECUTE_ERR));
}

} // namespace
