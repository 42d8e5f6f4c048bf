// The virtual SIM: the work modes and the answers to the modem's card-mode,
// reset and APDU requests, the open API's adapter over them, and an
// application's soft SIM taking the place of the slot's card in the modem
// model's world: registered with its IMSI, and its silence seen as a card
// removal.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../test/ats_uart_test_support.h"
#include "ats_ssim.h"
#include "cfw_ap_services.h"
#include "cfw_rpc_api.h"
#include "sim_harness.h"
#include "sim_modem_world.h"
#include "srv_simlock.h"
#include "zv_dev.h"
#include "zv_sim.h"
#include "zv_vsim_adapt.h"

namespace {

using namespace attest;
namespace world = sim::modem::world;

// The soft SIM of the test application: EF IMSI "001019876543210" and EF
// ICCID; every other file unknown. `silent` makes it stop answering.
std::atomic<bool> gSilent{false};
// Counted on entry to softApdu, before the silent check, so commands that meet silence are counted
// too.
std::atomic<unsigned> gApdus{0};
uint16_t gSelected = 0;
const uint8_t kImsiEf[9] = {0x08, 0x09, 0x10, 0x10, 0x89, 0x67, 0x45, 0x23, 0x01};
const uint8_t kIccidEf[10] = {0x98, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11};
const uint8_t kSoftAtr[] = {0x3B, 0x9F, 0x96, 0x80, 0x1F, 0xC7};

// Answers one command with its status word; any data goes to `response`. `*response_len` carries
// the room in and the answer's length out. SELECT leaves the file in gSelected for the READ BINARY
// that follows, so the two must come in that order.
int softApdu(uint8_t *command, uint16_t len, uint8_t *response, uint16_t *response_len, uint8_t)
{
    gApdus++;
    // Silence is a bare 0x6F00. This return comes before the length is cleared, so `*response_len`
    // still holds the caller's room and not an answer's length.
    if (gSilent)
        return 0x6F00;
    // The room has to be read before the next line clears it, since one variable serves as input
    // and output. Clearing it early makes every later return without data report length 0.
    const uint16_t room = *response_len;
    *response_len = 0;
    // Seven bytes are five of header and two of file id: 0x6F and 0x07 give 0x6F07. A shorter
    // SELECT falls through to the 0x6D00 at the end.
    if (len >= 7 && command[1] == 0xA4) {
        // An unknown id is stored as well, so after a failed SELECT a read is refused instead of
        // returning the file chosen before.
        gSelected = uint16_t(command[5] << 8 | command[6]);
        return gSelected == 0x6F07 || gSelected == 0x2FE2 ? 0x9000 : 0x6A82;
    }
    // The offset and length in the command are ignored: a read returns the whole file from its
    // first byte.
    if (len >= 5 && command[1] == 0xB0) {
        const uint8_t *ef = gSelected == 0x6F07 ? kImsiEf : gSelected == 0x2FE2 ? kIccidEf : nullptr;
        // For an unknown file this yields the ICCID's size, which is never used because the null
        // `ef` is refused first.
        const uint16_t size = gSelected == 0x6F07 ? sizeof kImsiEf : sizeof kIccidEf;
        // A file is given whole or not at all: with room for 8 bytes the 9-byte IMSI file is
        // refused and the length stays 0.
        if (ef == nullptr || room < size)
            return 0x6A82;
        memcpy(response, ef, size);
        *response_len = size;
        return 0x9000;
    }
    if (len >= 5 && command[1] == 0xF2) // STATUS
        return 0x9000;
    return 0x6D00;
}

// Gives the answer to reset, cut to the caller's room: room 16 returns all 6 bytes with size 6,
// room 4 returns the first 4. Zero means success.
uint16_t softReset(uint8_t *atr, uint8_t *size, uint8_t)
{
    const uint8_t n = *size < sizeof kSoftAtr ? *size : sizeof kSoftAtr;
    memcpy(atr, kSoftAtr, n);
    *size = n;
    return 0;
}

// Walks SIM 0 through three states: no soft mode, soft mode without handlers, and soft mode with
// an APDU function only. The order matters, as each answer depends on what was installed before
// it. Results are collected in `seen` and checked after the firmware run has ended.
TEST(VsimAnswers, WorkModesAndTheBuiltInAnswers)
{
    struct Seen {
        uint16_t modeBefore[2], modeNoReset, modeAfter;
        uint16_t resetSmall, resetDefault, resetNone;
        uint8_t sizeSmall, sizeDefault, atr[20];
        uint8_t unknownKept, badSimKept;
        uint16_t apduNone, apdu;
        uint16_t rxSize;
    } seen = {};
    auto r = sim::runFirmware([&] {
        seen.modeBefore[0] = sim_GetSimCardModeCB(0);
        seen.modeBefore[1] = sim_GetSimCardModeCB(1);
        // A soft-SIM mode without handlers: the modem is told the card.
        atSetSimWorkMode(AT_SIM_WORK_MODE_SOFT, 0);
        seen.modeNoReset = sim_GetSimCardModeCB(0);
        uint8_t size = 8;
        seen.resetNone = sim_VsimResetCB(seen.atr, &size, 0);
        uint8_t rx[8];
        uint16_t rxSize = sizeof rx;
        // A five-byte STATUS command: softApdu answers it with 0x9000 and no data, hence the
        // expected rxSize of 0.
        uint8_t tx[5] = {0x80, 0xF2, 0, 0, 0};
        seen.apduNone = sim_VsimProcessApduCB(sizeof tx, rx, &rxSize, 0, tx);
        // Only an APDU function is given here, so the resets below get the built-in 16-byte
        // answer.
        setVsimHandler(softApdu, 0);
        seen.modeAfter = sim_GetSimCardModeCB(0);
        // The size is both room and result, so it is set anew before each reset: 8 is refused with
        // 0xFFFF, 20 comes back as 16.
        size = 8;
        seen.resetSmall = atVsimReset(seen.atr, &size, 0);
        seen.sizeSmall = size;
        size = 20;
        seen.resetDefault = atVsimReset(seen.atr, &size, 0);
        seen.sizeDefault = size;
        seen.apdu = sim_VsimProcessApduCB(sizeof tx, rx, &rxSize, 0, tx);
        seen.rxSize = rxSize;
        atSetSimWorkMode(0x42, 0);
        seen.unknownKept = atGetSimWorkMode(0);
        // The write names SIM 2 but SIM 1 is read back, showing that the refused index did not
        // change its neighbour.
        atSetSimWorkMode(AT_SIM_WORK_MODE_EMULATED, 2);
        seen.badSimKept = atGetSimWorkMode(1);
        // SIM 0 goes back to the physical card without hooks, so nothing installed here is left
        // for a test that runs later.
        atSetSimWorkMode(AT_SIM_WORK_MODE_PHYSICAL, 0);
        cfwVsimSetHooks(0, nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(seen.modeBefore[0], 0);
    EXPECT_EQ(seen.modeBefore[1], 0);
    EXPECT_EQ(seen.modeNoReset, 0) << "no reset function: the physical card";
    EXPECT_EQ(seen.resetNone, 0xFFFF);
    EXPECT_EQ(seen.apduNone, 0);
    EXPECT_EQ(seen.modeAfter, AT_SIM_WORK_MODE_SOFT);
    EXPECT_EQ(seen.resetSmall, 0xFFFF) << "8 bytes of room for the 16-byte answer";
    EXPECT_EQ(seen.resetDefault, 0);
    EXPECT_EQ(seen.sizeDefault, 16);
    const uint8_t kDefault[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(memcmp(seen.atr, kDefault, 16), 0);
    EXPECT_EQ(seen.apdu, 0x9000);
    EXPECT_EQ(seen.rxSize, 0);
    EXPECT_EQ(seen.unknownKept, AT_SIM_WORK_MODE_SOFT) << "an unknown type changes nothing";
    EXPECT_EQ(seen.badSimKept, 0);
}

TEST(VsimAdapt, RefusesBadTypesAndSims)
{
    uint32_t badType = 0, badSim = 0;
    // Starts as a valid type, so the MAX expected below can only come from the call.
    zv_vsim_adapt_sim_type_e typeOfBadSim = ZV_VSIM_ADAPT_SIM_TYPE_TSIM;
    auto r = sim::runFirmware([&] {
        badType = zv_vsim_adapt_set_sim_type(ZV_VSIM_ADAPT_SIM_TYPE_MAX, nullptr, 0);
        // SIMs count from 0, so sim_count itself is the first index the model does not have.
        badSim = zv_vsim_adapt_set_sim_type(ZV_VSIM_ADAPT_SIM_TYPE_SSIM, nullptr, zv_model_feature_ctx.sim_count);
        typeOfBadSim = zv_vsim_adapt_get_sim_type(zv_model_feature_ctx.sim_count);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(badType, uint32_t(ZV_VSIM_ADAPT_PARA_ERR));
    EXPECT_EQ(badSim, uint32_t(ZV_VSIM_ADAPT_PARA_ERR));
    EXPECT_EQ(typeOfBadSim, ZV_VSIM_ADAPT_SIM_TYPE_MAX);
}

// Resets the same SIM twice, with the application's handler and after a null one. Room for 16
// bytes comes back as 6 from softReset and stays 16 for the built-in answer.
TEST(VsimAdapt, ANullHandlerLeavesTheBuiltInAnswerToReset)
{
    uint8_t withHandler[16] = {}, withoutHandler[16] = {};
    uint8_t sizeWith = 16, sizeWithout = 16;
    uint16_t modeAfterNull = 0;
    auto r = sim::runFirmware([&] {
        const zv_vsim_adapt_handler_s handler = {softApdu, softReset};
        zv_vsim_adapt_update_sim_type(ZV_VSIM_ADAPT_SIM_TYPE_SSIM, 0);
        zv_vsim_adapt_set_handler(&handler, 0);
        sim_VsimResetCB(withHandler, &sizeWith, 0);
        zv_vsim_adapt_set_handler(nullptr, 0);
        sim_VsimResetCB(withoutHandler, &sizeWithout, 0);
        modeAfterNull = sim_GetSimCardModeCB(0);
        zv_vsim_adapt_update_sim_type(ZV_VSIM_ADAPT_SIM_TYPE_TSIM, 0);
        cfwVsimSetHooks(0, nullptr);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(sizeWith, sizeof kSoftAtr);
    EXPECT_EQ(memcmp(withHandler, kSoftAtr, sizeof kSoftAtr), 0) << "the application's reset";
    EXPECT_EQ(sizeWithout, 16);
    EXPECT_EQ(withoutHandler[0], 0x00);
    // The buffer starts zeroed, so the 0x00 expected in byte 0 proves nothing alone; the 0xFF in
    // byte 15 shows that the answer was written.
    EXPECT_EQ(withoutHandler[15], 0xFF) << "the built-in answer to reset";
    EXPECT_EQ(modeAfterNull, AT_SIM_WORK_MODE_SOFT) << "the installed answers stay";
}

// Taking the handler back: the modem's APDUs no longer reach the
// application's function, and the steps refuse a SIM the model does not have
// instead of answering success for a change they did not make.
TEST(VsimAdapt, AHandlerCanBeTakenBackAndMissingSimsAreRefused)
{
    struct Row {
        const char *what;
        uint32_t got;
        uint32_t want;
    };
    std::vector<Row> rows;
    unsigned apdusBefore = 0, apdusAfter = 0;
    // swRemoved starts at a value other than the expected 0, so a call that never ran cannot pass.
    uint16_t swInstalled = 0, swRemoved = 0xFFFF;
    auto r = sim::runFirmware([&] {
        const uint8_t missing = zv_model_feature_ctx.sim_count;
        const zv_vsim_adapt_handler_s handler = {softApdu, softReset};
        // A SELECT without its file id: at five bytes it misses softApdu's seven-byte check and
        // gets 0x6D00. That is enough here, as any nonzero status shows that the handler was
        // reached.
        uint8_t tx[5] = {0x00, 0xA4, 0x00, 0x04, 0x00};
        uint8_t rx[32];
        uint16_t rxSize = sizeof rx;
        const uint32_t setType = zv_vsim_adapt_update_sim_type(ZV_VSIM_ADAPT_SIM_TYPE_SSIM, 0);
        const uint32_t install = zv_vsim_adapt_set_handler(&handler, 0);
        // The count is compared with its value at this point because a plain TEST does not reset
        // gApdus, which may hold commands from earlier tests.
        apdusBefore = gApdus;
        swInstalled = sim_VsimProcessApduCB(sizeof tx, rx, &rxSize, 0, tx);
        const uint32_t remove = zv_vsim_adapt_set_handler(nullptr, 0);
        // softApdu set the length to 0 in the first exchange, so the room is restored before the
        // second.
        rxSize = sizeof rx;
        swRemoved = sim_VsimProcessApduCB(sizeof tx, rx, &rxSize, 0, tx);
        apdusAfter = gApdus;
        const uint32_t typeOfMissing = zv_vsim_adapt_update_sim_type(ZV_VSIM_ADAPT_SIM_TYPE_CSIM, missing);
        const uint32_t handlerOfMissing = zv_vsim_adapt_set_handler(&handler, missing);
        const uint32_t handlerOfSim2 = zv_vsim_adapt_set_handler(&handler, 2);
        zv_vsim_adapt_update_sim_type(ZV_VSIM_ADAPT_SIM_TYPE_TSIM, 0);
        cfwVsimSetHooks(0, nullptr);
        cfwVsimSetHooks(1, nullptr); // what an accepted SIM 1 would have left
        zv_vsim_adapt_ctx[1] = {};
        // The rows outlive the firmware run, so their memory must come from the host. The results
        // wait in plain integers until this scope opens.
        sim::HostAllocScope host;
        rows = {
            {"soft SIM type of SIM 0", setType, ZV_VSIM_ADAPT_SUCCESS},
            {"handler of SIM 0", install, ZV_VSIM_ADAPT_SUCCESS},
            {"removal of SIM 0's handler", remove, ZV_VSIM_ADAPT_SUCCESS},
            {"type of a SIM the model lacks", typeOfMissing, ZV_VSIM_ADAPT_PARA_ERR},
            {"handler of a SIM the model lacks", handlerOfMissing, ZV_VSIM_ADAPT_PARA_ERR},
            {"handler of SIM 2", handlerOfSim2, ZV_VSIM_ADAPT_PARA_ERR},
        };
    });
    ASSERT_TRUE(r.finished);
    for (const Row &row : rows)
        EXPECT_EQ(row.got, row.want) << row.what;
    EXPECT_NE(swInstalled, 0) << "the installed handler answers";
    EXPECT_EQ(swRemoved, 0) << "no answer once the handler is taken back";
    EXPECT_EQ(apdusAfter, apdusBefore + 1) << "only the APDU before the removal reached the application";
}

class VsimWorld : public ModemWorldAt {
protected:
    void SetUp() override
    {
        ModemWorldAt::SetUp();
        // The test below ends with the soft SIM silent; without this, the next one would get
        // 0x6F00 to every command.
        gSilent = false;
        gApdus = 0;
    }
    void TearDown() override
    {
        // The adapter's state is undone inside a firmware run of its own, before the base class
        // resets the world.
        sim::runFirmware([] {
            zv_vsim_adapt_register_callback(nullptr);
            atSetSimWorkMode(AT_SIM_WORK_MODE_PHYSICAL, 0);
            zv_vsim_adapt_ctx[0] = {};
            cfwVsimSetHooks(0, nullptr);
        });
        ModemWorldAt::TearDown();
    }
};

// Checks `cond` every 50 ms of virtual time and once more after the last sleep, so a condition met
// during that sleep still counts. The default allows 400 checks and the final one.
template <typename Cond>
bool waitUntil(Cond cond, unsigned ms = 20000)
{
    for (unsigned waited = 0; waited < ms; waited += 50) {
        if (cond())
            return true;
        osiThreadSleep(50);
    }
    return cond();
}

TEST_F(VsimWorld, SoftSimRegistersAndItsSilenceIsARemoval)
{
    // The starting values are ones the checks reject, such as 99 for a level expected to be 1, so
    // a skipped step shows as a failure.
    struct Seen {
        uint32_t set = 1;
        zv_vsim_adapt_sim_type_e type = ZV_VSIM_ADAPT_SIM_TYPE_MAX;
        uint8_t funAfter = 99;
        bool taken = false, registered = false, removed = false;
        std::string imsiAtStart, imsiTaken, imsiApi;
        uint32_t imsiRc = 1, statusRc = 1;
        zv_sim_status_e status = zv_sim_status_e(0);
        unsigned removals = 0;
    } seen;
    auto r = run([&] {
        {
            const world::SimWorld s = world::snapshot(0);
            sim::HostAllocScope host;
            seen.imsiAtStart = s.card.imsi;
        }
        const zv_vsim_adapt_handler_s handler = {softApdu, softReset};
        seen.set = zv_vsim_adapt_set_sim_type(ZV_VSIM_ADAPT_SIM_TYPE_SSIM, &handler, 0);
        seen.type = zv_vsim_adapt_get_sim_type(0);
        // Read without any wait, so the level must be back at 1 by the time the type change
        // returns.
        zv_dev_get_modem_fun(&seen.funAfter, 0);
        seen.taken = waitUntil([] { return world::virtualCard(0).active; });
        seen.registered = waitUntil([] {
            const world::SimWorld s = world::snapshot(0);
            return s.present && s.reg == world::Reg::Home;
        });
        {
            const world::VirtualCard v = world::virtualCard(0);
            const world::SimWorld s = world::snapshot(0);
            sim::HostAllocScope host;
            seen.imsiTaken = s.card.imsi;
        }
        char imsi[20] = {};
        seen.imsiRc = zv_sim_get_imsi(0, imsi, sizeof imsi);
        {
            sim::HostAllocScope host;
            seen.imsiApi = imsi;
        }
        // From here softApdu answers 0x6F00 to everything; no call tells the modem that the card
        // is gone.
        gSilent = true;
        seen.removed = waitUntil([] { return !world::snapshot(0).present; });
        seen.removals = world::virtualCard(0).removals;
        // The world already shows the card gone; the pause gives the AT side time to learn of it
        // before the open API is asked.
        osiThreadSleep(500);
        seen.statusRc = zv_sim_get_card_status(0, &seen.status);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(seen.set, 0u);
    EXPECT_EQ(seen.type, ZV_VSIM_ADAPT_SIM_TYPE_SSIM);
    EXPECT_EQ(seen.funAfter, 1) << "the functionality level is back";
    EXPECT_TRUE(seen.taken) << "the modem did not take the soft SIM";
    EXPECT_TRUE(seen.registered);
    // The world's own card must have another IMSI, or the matches below would not show that the
    // soft SIM replaced it.
    EXPECT_NE(seen.imsiAtStart, "001019876543210");
    EXPECT_EQ(seen.imsiTaken, "001019876543210");
    EXPECT_EQ(seen.imsiRc, 0u);
    EXPECT_EQ(seen.imsiApi, "001019876543210") << "the open API reads the soft SIM's IMSI";
    EXPECT_GT(gApdus.load(), 4u);
    EXPECT_TRUE(seen.removed) << "the silent soft SIM is still in use";
    EXPECT_EQ(seen.removals, 1u);
    EXPECT_EQ(seen.statusRc, 0u);
    EXPECT_EQ(int(seen.status), int(ZV_SIM_STATUS_NOSIM)) << "the application sees the card removed";
}

} // namespace
