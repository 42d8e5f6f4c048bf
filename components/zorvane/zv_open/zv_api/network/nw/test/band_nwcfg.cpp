// Bands, scan mode and LTE locks over the real RPC channel, answered by the
// modem model's world: what each setting answers, that the world's service
// follows them (a band or lock the cell lacks: no service), and the settings
// file that brings them back after a restart.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "../../../../test/zv_open_test_support.h"
#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "ml.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "sim_modem_world.h"
#include "zv_nw.h"

// Drives the band, scan mode, lock, boost and power calls from inside runFirmware and checks both
// their return codes and what the modem's world does as a result. Settings live in three places
// that the tests play against each other: zv_network_cfg and the band globals on this side, the
// files in memory, and the modem's own state. SetUp empties the first two, run starts the client
// before the body, and status asks the modem whether it has service. The power-on test wipes the
// first and the last and watches them being refilled from the file.
extern "C" int64_t zorv_gsm_band_val, zorv_lte_band_val, zorv_lte_ext_band_val;

namespace {

namespace world = sim::modem::world;

// Bit n stands for band n + 1, so these ten bits are bands 1, 3, 5, 7, 8, 20, 28, 38, 40 and 41. A
// get with nothing set must return exactly this mask, so a change to the supported bands has to be
// made here too.
constexpr int64_t kAllLte = (1ll << 0) | (1ll << 2) | (1ll << 4) | (1ll << 6) | (1ll << 7) | (1ll << 19) |
                            (1ll << 27) | (1ll << 37) | (1ll << 39) | (1ll << 40);
// The serving cell is on band 3 and not on band 20, so choosing between these two masks switches
// service on and off.
constexpr int64_t kBand3 = 1ll << 2, kBand20 = 1ll << 19;

class ZvNwBand : public zvtest::ModemWorldTest {
protected:
    // The files and globals outlive a test, so a setting saved by one test could otherwise still
    // be in force in the next.
    void SetUp() override
    {
        {
            sim::HostAllocScope host;
            sim::memfiles::files().clear();
        }
        zorv_gsm_band_val = zorv_lte_band_val = zorv_lte_ext_band_val = 0;
        memset(zv_network_cfg, 0, sizeof zv_network_cfg);
        ModemWorldTest::SetUp();
    }

    template <typename Body>
    sim::RunResult run(Body body)
    {
        return sim::runFirmware([&] {
            mlInit();
            ASSERT_TRUE(sim::memfiles::mount("/config"));
            // An ASSERT that fails inside this call returns from that function only, not from the
            // lambda, hence the HasFatalFailure check before the body runs.
            zvtest::startClientOverModem();
            if (HasFatalFailure())
                return;
            osiThreadSleep(20);
            body();
        });
    }

    // In these tests 1 means registered and 2 means no service. ASSERT cannot be used in a
    // function that returns a value, so a failed call is recorded by EXPECT, and st starts zeroed
    // so that an unfilled record gives 0, which matches neither.
    static uint8_t status()
    {
        CFW_NW_STATUS_INFO st{};
        EXPECT_EQ(CFW_NwGetStatus(&st, CFW_SIM_0), 0u);
        return st.nStatus;
    }
    static zv_nw_band_info_t lte(int64_t bits)
    {
        zv_nw_band_info_t b{};
        b.ltebandval = bits;
        return b;
    }
    // A missing file and an empty one both give 0, so callers compare with the full size.
    static size_t fileSize()
    {
        sim::HostAllocScope host;
        auto it = sim::memfiles::files().find("nw_config");
        return it == sim::memfiles::files().end() ? 0 : it->second.size();
    }
};

TEST_F(ZvNwBand, BandsDecideServiceAndAreKept)
{
    auto r = run([&] {
        zv_nw_band_info_t got{};
        ASSERT_EQ(zv_nw_get_cfg_band(0, &got), 0u);
        EXPECT_EQ(got.gsmbandval, 0xF) << "none set: every GSM band";
        EXPECT_EQ(got.ltebandval, kAllLte) << "none set: every LTE band";
        EXPECT_EQ(status(), 1);

        // The rows run in order on one modem, and status is what holds after the row. A refused
        // row must leave the earlier setting in force: band 2 is refused after bands 3 and 20 were
        // accepted, so the status stays 1. The last row leaves band 3 alone, which the get after
        // the loop reads back.
        struct Case {
            const char *what;
            int64_t bits;
            uint32_t rc;
            uint8_t status;
        } cases[] = {
            {"band 20 alone: the band-3 cell is out of reach", kBand20, 0, 2},
            {"bands 3 and 20: registered again", kBand3 | kBand20, 0, 1},
            {"band 2 is not supported", 1ll << 1, 0x86000003u, 1},
            {"eleven bands are too many", kAllLte | (1ll << 1), 0x86000003u, 1},
            {"band 3 alone", kBand3, 0, 1},
        };
        for (const Case &c : cases) {
            const zv_nw_band_info_t b = lte(c.bits);
            EXPECT_EQ(zv_nw_set_cfg_band(0, &b), c.rc) << c.what;
            EXPECT_EQ(status(), c.status) << c.what;
        }
        ASSERT_EQ(zv_nw_get_cfg_band(0, &got), 0u);
        EXPECT_EQ(got.ltebandval, kBand3);
        EXPECT_EQ(fileSize(), 80u);
        const zv_nw_band_info_t bad{};
        EXPECT_EQ(zv_nw_set_cfg_band(2, &bad), 0x86000003u) << "no SIM 2";
        EXPECT_EQ(zv_nw_set_cfg_band(0, nullptr), 0x86000003u);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(ZvNwBand, LocksAndBandsMustAgree)
{
    auto r = run([&] {
        zv_nw_lte_lock_cfg_s lock{};
        lock.freq_count = 1;
        lock.freq[0] = 1650; // band 3: the serving cell's EARFCN
        lock.cell = 504;
        // This call answers 1 for done and 0 for refused, the reverse of the zv_nw_ calls around
        // it, where 0 is success. Physical cell identities end at 503, so 504 is the first value
        // past the range.
        EXPECT_EQ(zorv_lte_lock_freq_cell(0, ZV_NW_LTE_LOCK_FREQ_CELL, &lock), 0) << "cell 504 does not exist";
        lock.cell = 102;
        // Cell 102 is a valid identity, so the lock is accepted although it costs the service;
        // only the status shows that the world's serving cell, 101, is now shut out.
        EXPECT_EQ(zorv_lte_lock_freq_cell(0, ZV_NW_LTE_LOCK_FREQ_CELL, &lock), 1);
        EXPECT_EQ(status(), 2) << "locked to another cell of the frequency";
        // A type that is none of the expected answers, so a getlock that leaves it untouched is
        // noticed.
        uint8_t type = 9;
        zv_nw_lte_lock_cfg_s read{};
        ASSERT_EQ(zv_nw_lte_getlock(0, &type, &read), 0u);
        EXPECT_EQ(type, ZV_NW_LTE_LOCK_FREQ_CELL);
        EXPECT_EQ(read.freq[0], 1650u);
        EXPECT_EQ(read.cell, 102);
        lock.cell = 101;
        EXPECT_EQ(zorv_lte_lock_freq_cell(0, ZV_NW_LTE_LOCK_FREQ_CELL, &lock), 1);
        EXPECT_EQ(status(), 1) << "locked to the serving cell";
        // The lock on EARFCN 1650 is still active here and needs band 3. A mask of band 20 alone
        // would leave the lock with nothing to find, so the band call refuses it.
        const zv_nw_band_info_t only20 = lte(kBand20);
        EXPECT_EQ(zv_nw_set_cfg_band(0, &only20), 0x86000003u) << "the locked EARFCN is not in band 20";
        lock.freq_count = 2;
        lock.freq[1] = 70000; // in no band
        EXPECT_EQ(zorv_lte_lock_freq_cell(0, ZV_NW_LTE_LOCK_FREQS, &lock), 0);
        // 6300 lies in band 20 and 1650 in band 3. Both are allowed because the band 20 mask above
        // was refused and no band limit is in force.
        lock.freq[1] = 6300;
        EXPECT_EQ(zorv_lte_lock_freq_cell(0, ZV_NW_LTE_LOCK_FREQS, &lock), 1);
        ASSERT_EQ(zv_nw_lte_getlock(0, &type, &read), 0u);
        EXPECT_EQ(type, ZV_NW_LTE_LOCK_FREQS);
        // lock.cell still holds 101 from the earlier step, but a lock by frequencies alone takes
        // no notice of it and reads back 0xFFFF for the cell.
        EXPECT_EQ(read.cell, 0xFFFF);
        EXPECT_EQ(zorv_lte_lock_freq_cell(0, ZV_NW_LTE_UNLOCK_ALL, nullptr), 1);
        ASSERT_EQ(zv_nw_lte_getlock(0, &type, &read), 0u);
        EXPECT_EQ(type, ZV_NW_LTE_UNLOCK_ALL);
        EXPECT_EQ(status(), 1);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(ZvNwBand, SavedBandsAndScanModeComeBackAtPowerOn)
{
    auto r = run([&] {
        const zv_nw_band_info_t only20 = lte(kBand20);
        ASSERT_EQ(zv_nw_set_cfg_band(0, &only20), 0u);
        ASSERT_EQ(zorv_nw_nwscanmode_save(0, 4), 0u);
        EXPECT_EQ(zorv_nw_nwscanmode_save(0, 3), 0x86000003u) << "no such RAT";
        // A restart: the modem forgets, this side reads its file again.
        uint16_t none = 0;
        // Lifts the limit in the modem directly, past the settings code, so the file keeps band
        // 20. The status of 1 that follows proves the modem forgot it, and a later 2 can then only
        // come from the restored setting.
        ASSERT_EQ(CFW_EmodSetLteBand(0, &none, CFW_SIM_0), 0u);
        EXPECT_EQ(status(), 1);
        zorv_gsm_band_val = zorv_lte_band_val = 0;
        memset(zv_network_cfg, 0, sizeof zv_network_cfg);
        // The load comes first because it fills zv_network_cfg, wiped just above, from the file;
        // with the init that follows, the modem is back on band 20 and scan mode 4.
        ASSERT_EQ(zorv_network_config_from_nv(), 0u);
        zv_nw_cfg_init();
        EXPECT_EQ(status(), 2) << "band 20 alone again";
        EXPECT_EQ(CFW_NWGetRat(CFW_SIM_0), 4);
        // A damaged scan mode falls back to automatic; a short file is none.
        {
            sim::HostAllocScope host;
            // Byte 32 of the file is the scan mode of SIM 0. The value 9 is replaced by 0 on
            // loading while the band mask from the same file survives, so one bad field does not
            // discard the rest.
            sim::memfiles::files()["nw_config"][32] = 9;
        }
        ASSERT_EQ(zorv_network_config_from_nv(), 0u);
        EXPECT_EQ(zv_network_cfg[0].nwscanmode, 0);
        EXPECT_EQ(zv_network_cfg[0].bandval.ltebandval, kBand20);
        {
            sim::HostAllocScope host;
            // 40 bytes is half of the 80 that a save writes. The load fails, and it also leaves
            // the band mask at 0 instead of the band 20 that the previous load had put there.
            sim::memfiles::files()["nw_config"].resize(40);
        }
        EXPECT_EQ(zorv_network_config_from_nv(), 0x86000001u);
        EXPECT_EQ(zv_network_cfg[0].bandval.ltebandval, 0);
    });
    EXPECT_TRUE(r.finished);
}

TEST_F(ZvNwBand, PowerBoostPerBandIsKeptAndSentAgainAtPowerOn)
{
    auto r = run([&] {
        // The first member is the band and the second the control value, so this asks for value 1
        // on band 2.
        zv_band_pwrboost_t b = {2, 1};
        EXPECT_EQ(zv_nw_set_band_pwrboost(0, &b), 0x86000003u) << "band 2 is not supported";
        b = {28, 3};
        EXPECT_EQ(zv_nw_set_band_pwrboost(0, &b), 0x86000003u) << "control values are 0..2";
        b = {28, 2};
        ASSERT_EQ(zv_nw_set_band_pwrboost(0, &b), 0u);
        std::vector<uint8_t> file;
        {
            sim::HostAllocScope host;
            file = sim::memfiles::files()["band_pwrboost.nv"];
        }
        ASSERT_EQ(file.size(), 60u);
        // Band 28 owns two entries, 11 and 12, and one set must write both. The other entries
        // among the first 30 stay 0, and the second half of the file is not looked at here.
        for (unsigned i = 0; i < 30; i++)
            EXPECT_EQ(file[i], (i == 11 || i == 12) ? 2 : 0) << "index " << i << ": band 28 is 650 and 651";
        // The band is the input and ctrl_val the output; it starts at 0 so that the 2 must come
        // from the call.
        zv_band_pwrboost_t got = {28, 0};
        ASSERT_EQ(zv_nw_get_band_pwrboost(0, &got), 0u);
        EXPECT_EQ(got.ctrl_val, 2);
        // Unchanged: the file is not written again.
        {
            sim::HostAllocScope host;
            // Marks the last byte of the file behind the settings code's back. Setting band 28 to
            // 2 once more changes nothing, and the mark still being there shows that no write took
            // place.
            sim::memfiles::files()["band_pwrboost.nv"][59] = 1;
        }
        ASSERT_EQ(zv_nw_set_band_pwrboost(0, &b), 0u);
        {
            sim::HostAllocScope host;
            EXPECT_EQ(sim::memfiles::files()["band_pwrboost.nv"][59], 1);
        }
        // Band 0xFFFF addresses all bands at once. It also overrides single settings: band 28 had
        // 2 and reads 1 at the end.
        b = {0xFFFF, 1};
        ASSERT_EQ(zv_nw_set_band_pwrboost(0, &b), 0u);
        got = {3, 0};
        ASSERT_EQ(zv_nw_get_band_pwrboost(0, &got), 0u);
        EXPECT_EQ(got.ctrl_val, 1) << "every band";
        zorv_band_pwrboost_init();
        got = {28, 0};
        ASSERT_EQ(zv_nw_get_band_pwrboost(0, &got), 0u);
        EXPECT_EQ(got.ctrl_val, 1) << "read back from the file at power-on";
    });
    EXPECT_TRUE(r.finished);
}

// The transmit power range: dBm through the API, power-control levels in the
// modem (read back from the world's store), the band's defaults while the
// modem keeps none, and the refusals.
TEST_F(ZvNwBand, PowerRangeInDbmIsKeptInLevelsByTheModem)
{
    struct Case {
        zv_band_type_e type;
        uint16_t lteBand;
        int16_t min, max, ctrl;
        uint32_t rc;
        uint16_t modemBand, low, high; // what the modem keeps after a success (rat from the type)
    };
    // The modem counts in levels. For LTE the level is dBm + 46, so -20 and 10 become 26 and 56.
    // For GSM the level falls as power rises: on GSM900 it is (43 - dBm) / 2, so 31 dBm is 6 and 7
    // dBm is 18, and on GSM1800 it is (30 - dBm) / 2. The maximum power therefore becomes the low
    // level there. Steps of two dB are why the parity of the dBm value matters.
    const Case sets[] = {
        {ZV_BAND_LTE, 3, -20, 10, 1, 0, 3, 26, 56},
        {ZV_BAND_LTE, 3, 10, -20, 0, 0x86000003u, 0, 0, 0},   // max below min
        {ZV_BAND_LTE, 2, -20, 10, 0, 0x86000003u, 0, 0, 0},   // band 2 not supported
        {ZV_BAND_LTE, 3, -44, 10, 0, 0x86000003u, 0, 0, 0},   // below -43
        {ZV_BAND_LTE, 3, -20, 24, 0, 0x86000003u, 0, 0, 0},   // above 23
        {ZV_BAND_GSM900, 0, 7, 31, 0, 0, 1, 6, 18},           // odd dBm: levels 18 (7) and 6 (31)
        {ZV_BAND_GSM900, 0, 8, 31, 0, 0x86000003u, 0, 0, 0},  // even dBm on a low band
        {ZV_BAND_GSM900, 0, 31, 7, 0, 0x86000003u, 0, 0, 0},  // max below min
        {ZV_BAND_GSM1800, 0, 0, 30, 0, 0, 2, 0, 15},
        {ZV_BAND_GSM1800, 0, 4, 31, 0, 0x86000003u, 0, 0, 0}, // odd dBm on a high band
        {zv_band_type_e(5), 0, 0, 10, 0, 0x86000003u, 0, 0, 0}, // no such band type
    };
    // No row of sets touches these bands, so the modem has no range for them and the defaults must
    // answer. The LTE pair is also the widest range a set accepts, as the refused -44 and 24 show.
    const struct {
        zv_band_type_e type;
        uint16_t lteBand;
        int16_t min, max;
    } defaults[] = {{ZV_BAND_LTE, 20, -43, 23}, {ZV_BAND_GSM850, 0, 5, 33}, {ZV_BAND_GSM1900, 0, 0, 30}};
    auto r = run([&] {
        for (const auto &d : defaults) {
            zv_band_rfpwrcfg_t got{};
            got.band_type = d.type;
            got.lte_band = d.lteBand;
            ASSERT_EQ(zv_nw_get_rfpwrcfg(0, &got), 0u);
            EXPECT_EQ(got.min_val, d.min) << "default of type " << int(d.type);
            EXPECT_EQ(got.max_val, d.max) << "default of type " << int(d.type);
        }
        for (const Case &c : sets) {
            zv_band_rfpwrcfg_t cfg{c.type, c.lteBand, c.min, c.max, c.ctrl};
            EXPECT_EQ(zv_nw_set_rfpwrcfg(0, &cfg), c.rc) << int(c.type) << " " << c.min << ".." << c.max;
            if (c.rc != 0)
                continue;
            uint16_t low = 0, high = 0;
            // This modem call answers non-zero when it has a range for the band, unlike the calls
            // where 0 is success. Its first argument is 1 for LTE and 0 for GSM.
            EXPECT_NE(CFW_GetRFFreqPwrRange(c.type == ZV_BAND_LTE ? 1 : 0, c.modemBand, &low, &high), 0u);
            EXPECT_EQ(low, c.low);
            EXPECT_EQ(high, c.high);
            zv_band_rfpwrcfg_t got{};
            got.band_type = c.type;
            got.lte_band = c.lteBand;
            ASSERT_EQ(zv_nw_get_rfpwrcfg(0, &got), 0u);
            EXPECT_EQ(got.min_val, c.min);
            EXPECT_EQ(got.max_val, c.max);
            EXPECT_EQ(got.ctrl_val, c.ctrl);
        }
        // The LTE range also sets the band's boost; every band's boost alone.
        zv_band_pwrboost_t boost = {3, 0};
        // The 1 comes from the first row of sets. Later rows for band 3 carried ctrl 0 but were
        // refused, so this also shows that a refused range leaves the boost alone.
        ASSERT_EQ(zv_nw_get_band_pwrboost(0, &boost), 0u);
        EXPECT_EQ(boost.ctrl_val, 1);
        zv_band_rfpwrcfg_t all{ZV_BAND_LTE, 0xFFFF, 0, 0, 2};
        ASSERT_EQ(zv_nw_set_rfpwrcfg(0, &all), 0u);
        boost = {20, 0};
        ASSERT_EQ(zv_nw_get_band_pwrboost(0, &boost), 0u);
        EXPECT_EQ(boost.ctrl_val, 2);
        zv_band_rfpwrcfg_t unsupported{ZV_BAND_LTE, 2, 0, 0, 0};
        EXPECT_EQ(zv_nw_get_rfpwrcfg(0, &unsupported), 0x86000003u);
        EXPECT_EQ(zv_nw_get_rfpwrcfg(2, &unsupported), 0x86000003u) << "no such SIM";
        // The modem refuses a range: the API says 50.
        {
            sim::HostAllocScope host;
            world::Fault f;
            f.kind = world::FaultKind::Error;
            f.errorCode = 23;
            world::setFault("CFW_SetRFFreqPwrRange", f);
        }
        // 5 to 33 dBm is the band's own default range, so the arguments are valid and the refusal
        // can only be the modem's. Its error 23 is not passed on; the caller gets 50.
        zv_band_rfpwrcfg_t refused{ZV_BAND_GSM850, 0, 5, 33, 0};
        EXPECT_EQ(zv_nw_set_rfpwrcfg(0, &refused), 50u);
        {
            sim::HostAllocScope host;
            world::setFault("CFW_SetRFFreqPwrRange", world::Fault{});
        }
    });
    EXPECT_TRUE(r.finished);
}

} // namespace
