/* The modem world's SIM card, SMS and calls through the real RPC channel:
 * PIN and PUK with their attempts, files, APDUs, removal and insertion,
 * sending and calls; and the wire shapes of the second half's calls. */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cfw_records.h"
#include "cfw_rpc_api.h"
#include "cfw_rpc_modem.h"
#include "cfw_world_fixture.h"
#include "sim_efuse.h"
#include "sim_harness.h"
#include "sim_memfiles.h"
#include "srv_simlock.h"
#include "sim_modem_rpc.h"
#include "sim_modem_world.h"

namespace {

namespace world = sim::modem::world;
namespace modem = sim::modem::rpc;

constexpr uint32_t kEvSimEnterAuthRsp = 710;
constexpr uint32_t kEvSimSetFacilityLockRsp = 711;
constexpr uint32_t kEvSmsSendRsp = 770;
// The bit position of PIN1's attempts within remainTries, which holds them in four bits: shifted
// by 0 and masked with 0xF.
constexpr uint8_t kAuthNibblePin1 = 0;

/* One start-up report of the card: the phase (the event's type), par1, par2. */
struct Phase {
    uint32_t phase, flags, data;
    // Needed for comparing whole vectors of phases with EXPECT_EQ, which checks order and number
    // as well as content.
    bool operator==(const Phase &o) const { return phase == o.phase && flags == o.flags && data == o.data; }
};
// gtest finds this by argument lookup and uses it to print a failed comparison. Only the flags are
// in hexadecimal; std::dec puts the stream back for the numbers that follow.
void PrintTo(const Phase &p, std::ostream *os)
{
    *os << "{" << p.phase << ", 0x" << std::hex << p.flags << ", " << std::dec << p.data << "}";
}

/* A ready card's whole start-up: SIM ready, toolkit, a normal card, the SMS
 * store with its 50 slots, the phone book, then the SMS service. */
std::vector<Phase> readyStart(uint32_t cardFlags = 0x800)
{
    // The card flags are the one part that varies: 0x800 for a card already known, 0x1800 when it
    // differs from the last one. The final 0x110 is the service report's type 16 with 0x100 added
    // by phasesFrom().
    return {{2, 0x20, 0}, {4, 0, 0}, {8, cardFlags, 0}, {16, 0, 50}, {32, 0, 0}, {0x110, 0, 0}};
}

// The tests in this fixture do not clear mEvents between their steps. They find their place in it
// either by the ordinal of an event, with nth(), or by an index taken with eventCount() before the
// action and handed to phasesFrom().
class WorldSim : public cfwtest::WorldFixture {
protected:
    size_t count(uint32_t id)
    {
        sim::HostAllocScope host;
        size_t n = 0;
        for (const osiEvent_t &e : mEvents)
            n += e.id == id;
        return n;
    }
    /* The n-th event with `id` (1-based), waited for. */
    osiEvent_t nth(uint32_t id, size_t n)
    {
        // The result of the wait is not used. After a timeout the search below finds too few
        // matches and a zeroed event is returned, so the failure shows in the caller's checks.
        rpctest::waitFor([&] { return count(id) >= n; }, 2000);
        sim::HostAllocScope host;
        size_t seen = 0;
        for (const osiEvent_t &e : mEvents) {
            // The order of the two conditions matters: seen is only raised when the id matches.
            if (e.id == id && ++seen == n)
                return e;
        }
        return osiEvent_t{};
    }
    /* The card's start-up reports from event `from` on (0-based), waited
     * for until `n` have come: {phase, par1, par2}; EV_CFW_SRV_STATUS_IND
     * shows as phase 0x100 + its type. */
    std::vector<Phase> phasesFrom(size_t from, size_t n)
    {
        // Each poll collects afresh from the given index. Other events in the range, such as the
        // answer to a PIN, are passed over, so n counts phases and not events.
        auto collectNow = [&] {
            sim::HostAllocScope host;
            std::vector<Phase> out;
            for (size_t i = from; i < mEvents.size(); i++) {
                const osiEvent_t &e = mEvents[i];
                if (e.id == EV_CFW_INIT_IND)
                    out.push_back({CFW_EVENT_TYPE(e.param3), e.param1, e.param2});
                else if (e.id == EV_CFW_SRV_STATUS_IND)
                    out.push_back({0x100u + CFW_EVENT_TYPE(e.param3), e.param1, e.param2});
            }
            return out;
        };
        rpctest::waitFor([&] { return collectNow().size() >= n; }, 2000);
        // The pause gives a surplus report time to arrive, so that comparing the whole vector
        // catches it. With n = 0 the wait ends at once, and this pause is the only time in which
        // an unwanted phase can show up.
        osiThreadSleep(50); /* nothing more follows */
        return collectNow();
    }
    // To be taken before the action under test. Taken afterwards, the index could already lie
    // beyond the first reports.
    size_t eventCount()
    {
        sim::HostAllocScope host;
        return mEvents.size();
    }
};

// A return of 0 only means that the request was accepted. Whether the code was right comes later
// in the event with id 710, which carries uti. An empty newPin is passed with length 0, as in a
// plain PIN entry.
uint32_t enterPin(const char *pin, const char *newPin, uint16_t uti)
{
    return CFW_SimEnterAuthentication((uint8_t *)pin, uint8_t(strlen(pin)), (uint8_t *)newPin,
                                      uint8_t(strlen(newPin)), 0, uti, CFW_SIM_0);
}

TEST_F(WorldSim, PinAndPukAttemptsRunOutAndComeBack)
{
    // One entry of a code and what has to hold once its answer has come.
    struct Step {
        const char *what;
        const char *pin, *newPin;
        uint8_t type;         /* of the answer */
        uint8_t authAfter;    /* the card's state afterwards */
        uint8_t pin1Tries;
    };
    // The steps build on each other and cannot be reordered. The attempts go from 3 to 2, 1 and 0,
    // after which the card wants the PUK and refuses even the right PIN. The right PUK sets the
    // new PIN and brings the attempts back to 3.
    const std::vector<Step> steps = {
        {"wrong PIN", "0000", "", 0xF0, world::kAuthSimPin, 2},
        {"wrong PIN again", "1111", "", 0xF0, world::kAuthSimPin, 1},
        {"third wrong PIN blocks it", "2222", "", 0xF0, world::kAuthSimPuk, 0},
        {"the right PIN is too late", "1234", "", 0xF0, world::kAuthSimPuk, 0},
        {"wrong PUK", "00000000", "4321", 0xF0, world::kAuthSimPuk, 0},
        {"PUK with a new PIN", "12345678", "4321", 0, world::kAuthPin1Ready, 3},
    };
    std::vector<world::SimWorld> after;
    std::vector<osiEvent_t> answers;
    world::Reg regBefore = world::Reg::Home;
    auto r = run([&] {
        ASSERT_TRUE(world::setPinState(0, "pin"));
        regBefore = world::snapshot(0).reg;
        for (size_t i = 0; i < steps.size(); i++) {
            ASSERT_EQ(enterPin(steps[i].pin, steps[i].newPin, uint16_t(20 + i)), 0u);
            // One answer comes for each step, so step i waits for answer i + 1. The next code is
            // not entered before that, and the snapshot below belongs to this step alone.
            const osiEvent_t e = nth(kEvSimEnterAuthRsp, i + 1);
            sim::HostAllocScope host;
            answers.push_back(e);
            after.push_back(world::snapshot(0));
        }
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(regBefore, world::Reg::NotRegistered) << "no service while the PIN is pending";
    ASSERT_EQ(answers.size(), steps.size());
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE(steps[i].what);
        // The UTI was 20 plus the step's index, which ties each answer to its own request.
        EXPECT_EQ(CFW_EVENT_UTI(answers[i].param3), 20 + i);
        EXPECT_EQ(CFW_EVENT_TYPE(answers[i].param3), steps[i].type);
        EXPECT_EQ(after[i].authStatus, steps[i].authAfter);
        EXPECT_EQ((after[i].remainTries >> kAuthNibblePin1) & 0xF, steps[i].pin1Tries);
        EXPECT_EQ(answers[i].param2, after[i].remainTries) << "the answer carries the attempts left";
    }
    EXPECT_EQ(after.back().card.pin1, "4321");
    EXPECT_EQ(after.back().reg, world::Reg::Home) << "a ready card registers";
}

TEST_F(WorldSim, AFourDigitPinTravelsInEightByteBlocksAndIsNeverInAnEvent)
{
    modem::Stats stats;
    osiEvent_t lock{};
    auto r = run([&] {
        ASSERT_EQ(enterPin("1234", "", 3), 0u) << "accepted; answered with an error: no PIN was asked";
        // lastCall holds only the latest call, so it is copied before the facility lock call
        // replaces it.
        stats = modem::stats();
        // The facility is named by two characters packed into one number, 'S' in the high byte and
        // 'C' in the low one. The 1 after the PIN's length switches the lock on, as pinEnabled
        // shows below.
        ASSERT_EQ(CFW_SimSetFacilityLock(('S' << 8) | 'C', (uint8_t *)"1234", 4, 1, 4, CFW_SIM_0), 0u);
        lock = nth(kEvSimSetFacilityLockRsp, 1);
    });
    ASSERT_TRUE(r.finished);
    /* Header 24, input block 8 (two sizes, option, UTI, SIM), then 8 + 8. */
    ASSERT_EQ(stats.lastCall.size(), 24u + 16u + 8u + 8u);
    // 24 + 16 puts the first PIN block at offset 40, with its four digits filled up with zeros to
    // eight bytes. The block from offset 48 is for the new PIN, and is all zeros because none was
    // given.
    EXPECT_EQ(memcmp(&stats.lastCall[40], "1234\0\0\0\0", 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(stats.lastCall.begin() + 48, stats.lastCall.end()), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(CFW_EVENT_TYPE(lock.param3), 0);
    EXPECT_EQ(world::snapshot(0).card.pinEnabled, true);
    // Switching the PIN on does not ask for it at once: the running card stays ready.
    EXPECT_EQ(world::snapshot(0).authStatus, world::kAuthPin1Ready);
}

TEST_F(WorldSim, FilesIccidAndApdus)
{
    osiEvent_t iccid{}, binary{}, apdu{}, big{};
    std::vector<uint8_t> iccidBytes, imsiBytes, apduRsp;
    uint8_t *iccidPointer = nullptr;
    uint32_t bigRc = 1;
    modem::Stats bigStats;
    auto r = run([&] {
        ASSERT_EQ(CFW_SimGetICCID(5, CFW_SIM_0), 0u);
        iccid = nth(EV_CFW_SIM_GET_ICCID_RSP, 1);
        iccidPointer = CFW_GetICCID(CFW_SIM_0);
        // The file is addressed by the stack's own number, not by 0x6F07. The read call takes that
        // number as a single byte, hence the cast below.
        const uint32_t imsiId = CFW_GetStackSimFileID(0x6F07, 0, CFW_SIM_0);
        ASSERT_EQ(CFW_SimReadBinary(uint8_t(imsiId), 0, 9, 6, CFW_SIM_0), 0u);
        binary = nth(EV_CFW_SIM_READ_BINARY_RSP, 1);
        /* SELECT EF IMSI, then READ BINARY of 9 bytes. */
        uint8_t select[] = {0x00, 0xA4, 0x00, 0x04, 0x02, 0x6F, 0x07};
        ASSERT_EQ(CFW_SimTPDUCommand(select, sizeof select, 0, 7, CFW_SIM_0), 0u);
        // The answer's content is not looked at, but it has to come first: the READ BINARY names
        // no file and reads the one selected here. It also makes the next answer number 2.
        nth(EV_CFW_SIM_TPDU_COMMAND_RSP, 1);
        uint8_t read[] = {0x00, 0xB0, 0x00, 0x00, 0x09};
        ASSERT_EQ(CFW_SimTPDUCommand(read, sizeof read, 0, 8, CFW_SIM_0), 0u);
        apdu = nth(EV_CFW_SIM_TPDU_COMMAND_RSP, 2);
        /* 255 bytes: 24 + 16 + 256, a record on the heap. */
        const uint32_t msisdn = CFW_GetStackSimFileID(0x6F40, 0, CFW_SIM_0);
        std::vector<uint8_t> data(255, 0x33);
        // The refusal is in the return value, so no event is awaited. The request still travels in
        // full, its 255 bytes rounded up to 256, as the recorded call shows.
        bigRc = CFW_SimUpdateBinary(uint8_t(msisdn), 0, data.data(), 255, 9, CFW_SIM_0);
        bigStats = modem::stats();
        sim::HostAllocScope host;
        // param1 carries an address as a plain number. The bytes are copied within the run, so the
        // later checks do not depend on how long the modem keeps its buffers.
        const uint8_t *p = reinterpret_cast<const uint8_t *>(uintptr_t(iccid.param1));
        iccidBytes.assign(p, p + iccid.param2);
        p = reinterpret_cast<const uint8_t *>(uintptr_t(binary.param1));
        // The length sits in a different place for each answer: the whole of param2 for the ICCID,
        // its high half for a binary read, and its low half for an APDU, whose high half is the
        // status word.
        imsiBytes.assign(p, p + (binary.param2 >> 16));
        p = reinterpret_cast<const uint8_t *>(uintptr_t(apdu.param1));
        apduRsp.assign(p, p + (apdu.param2 & 0xFFFF));
        (void)big;
    });
    ASSERT_TRUE(r.finished);
    /* 89860012345678901230, swapped nibbles. */
    ASSERT_EQ(iccidBytes.size(), 10u);
    // The first digits 8 and 9 become 0x98, and the last ones 3 and 0 become 0x03.
    EXPECT_EQ(iccidBytes[0], 0x98);
    EXPECT_EQ(iccidBytes[9], 0x03);
    ASSERT_NE(iccidPointer, nullptr);
    EXPECT_EQ(memcmp(iccidPointer, iccidBytes.data(), 10), 0) << "the pointer into the modem's memory";
    /* IMSI 001010123456789: length 8, parity nibble 9 first. */
    ASSERT_EQ(imsiBytes.size(), 9u);
    EXPECT_EQ(imsiBytes[0], 8);
    // The first digit, 0, shares a byte with the 9, which makes 0x09. The next two, 0 and 1, are
    // swapped into 0x10.
    EXPECT_EQ(imsiBytes[1], 0x09);
    EXPECT_EQ(imsiBytes[2], 0x10);
    ASSERT_EQ(apduRsp.size(), 9u) << "the data; the status word is in the high half of par2";
    // The same file read in two ways, by the stack's number and by raw APDUs, has to give the same
    // bytes.
    EXPECT_EQ(apduRsp, imsiBytes);
    EXPECT_EQ(apdu.param2 >> 16, 0x9000u);
    EXPECT_EQ(bigStats.lastCall.size(), 24u + 16u + 256u);
    EXPECT_NE(bigRc, 0u) << "255 bytes do not fit the 28-byte MSISDN file";
}

TEST_F(WorldSim, RemovalAndInsertion)
{
    world::SimWorld removed, inserted, pinCard;
    std::vector<Phase> gone, back, pinStart;
    uint32_t readWhileGone = 0;
    auto r = run([&] {
        size_t from = eventCount(); /* after the modem's start */
        ASSERT_TRUE(world::simRemoved(0));
        gone = phasesFrom(from, 1);
        removed = world::snapshot(0);
        // Without a card the call fails at once through its return value, so there is no answer to
        // wait for.
        readWhileGone = CFW_SimGetICCID(1, CFW_SIM_0);
        from = eventCount();
        ASSERT_TRUE(world::simInserted(0));
        back = phasesFrom(from, 6);
        inserted = world::snapshot(0);
        world::SimCard card;
        card.pinEnabled = true;
        // An IMSI other than the default shows in the snapshot that the world took this card and
        // not the earlier one.
        card.imsi = "262019876543210";
        from = eventCount();
        ASSERT_TRUE(world::simRemoved(0));
        // The removal's own report has to be in before the next index is taken, or it would appear
        // at the head of pinStart.
        phasesFrom(from, 1);
        from = eventCount();
        ASSERT_TRUE(world::simInserted(0, card));
        pinStart = phasesFrom(from, 1);
        pinCard = world::snapshot(0);
        // A slot that does not exist and an unknown state name are both turned down.
        EXPECT_FALSE(world::simInserted(5));
        EXPECT_FALSE(world::setPinState(0, "locked"));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(gone, (std::vector<Phase>{{1, 0, 0}})) << "no SIM";
    EXPECT_FALSE(removed.present);
    EXPECT_FALSE(removed.cardPowered);
    EXPECT_EQ(removed.reg, world::Reg::NotRegistered);
    EXPECT_NE(readWhileGone, 0u);
    EXPECT_EQ(back, readyStart());
    EXPECT_TRUE(inserted.cardPowered);
    EXPECT_EQ(inserted.reg, world::Reg::Home);
    // Phase 2 tells the card's state by its flags: 0x20 for ready, 0x08 for a PIN wanted and 0x04
    // for a PUK. Only a ready card goes on to the further phases.
    EXPECT_EQ(pinStart, (std::vector<Phase>{{2, 0x08, 0}})) << "PIN needed, and nothing further";
    EXPECT_EQ(pinCard.authStatus, world::kAuthSimPin);
    EXPECT_EQ(pinCard.card.imsi, "262019876543210");
    EXPECT_EQ(pinCard.reg, world::Reg::NotRegistered);
}

/* A card waiting for its PIN or PUK goes on starting once the code is
 * entered, after the answer; a wrong code starts nothing. */
TEST_F(WorldSim, EnteredCodesGoOnWithTheStartUp)
{
    std::vector<Phase> pin, wrong, afterPin, puk, afterPuk;
    size_t answerAt = 0, firstPhaseAt = 0;
    auto r = run([&] {
        size_t from = eventCount();
        ASSERT_TRUE(world::setPinState(0, "pin"));
        pin = phasesFrom(from, 1);
        from = eventCount();
        ASSERT_EQ(enterPin("0000", "", 3), 0u);
        nth(kEvSimEnterAuthRsp, 1);
        // Waits for no phase at all and relies on the pause in phasesFrom() to show that the wrong
        // PIN set nothing going.
        wrong = phasesFrom(from, 0);
        from = eventCount();
        ASSERT_EQ(enterPin("1234", "", 4), 0u);
        afterPin = phasesFrom(from, 6);
        {
            sim::HostAllocScope host;
            // Looks for the first answer and the first phase after the right PIN was entered. 0
            // stands for not found yet, which cannot be mistaken for a real index because the
            // earlier steps have already put events before from.
            for (size_t i = from; i < mEvents.size(); i++) {
                if (mEvents[i].id == kEvSimEnterAuthRsp && answerAt == 0)
                    answerAt = i;
                if (mEvents[i].id == EV_CFW_INIT_IND && firstPhaseAt == 0)
                    firstPhaseAt = i;
            }
        }
        from = eventCount();
        ASSERT_TRUE(world::setPinState(0, "puk"));
        puk = phasesFrom(from, 1);
        from = eventCount();
        ASSERT_EQ(enterPin("12345678", "4321", 5), 0u);
        afterPuk = phasesFrom(from, 6);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(pin, (std::vector<Phase>{{2, 0x08, 0}}));
    EXPECT_TRUE(wrong.empty());
    EXPECT_EQ(afterPin, readyStart());
    EXPECT_LT(answerAt, firstPhaseAt) << "the answer comes first";
    EXPECT_EQ(puk, (std::vector<Phase>{{2, 0x04, 0}}));
    EXPECT_EQ(afterPuk, readyStart());
}

/* The application processor's SIM-detect notices through the mailbox: an
 * empty slot switches the card off (phase 130), a full one restarts it; an
 * empty slot restarts as no SIM; another card than the last is flagged. */
TEST_F(WorldSim, SimDetectNoticesStopAndRestartTheCard)
{
    std::vector<Phase> off, on, noCard, changed;
    world::SimWorld afterOff, afterOn;
    auto r = run([&] {
        size_t from = eventCount();
        ASSERT_TRUE(world::simInserted(0)); /* the slot's first start */
        phasesFrom(from, 6);
        from = eventCount();
        // The notice counts SIMs from 1, the world from 0: SIM 1 here is the world's 0, and the 2
        // further down is its SIM 1.
        ipc_notify_sim_detect(1, false);
        off = phasesFrom(from, 1);
        afterOff = world::snapshot(0);
        from = eventCount();
        ipc_notify_sim_detect(1, true);
        on = phasesFrom(from, 6);
        afterOn = world::snapshot(0);
        from = eventCount();
        ipc_notify_sim_detect(2, true); /* SIM 1's slot is empty */
        noCard = phasesFrom(from, 1);
        world::SimCard other;
        // Only the ICCID differs from the default card, and that is enough for the changed-card
        // flag: the expected flags go from 0x800 to 0x1800.
        other.iccid = "89860012345678909999";
        from = eventCount();
        ASSERT_TRUE(world::simInserted(0, other));
        changed = phasesFrom(from, 6);
        // The world's own function is called here because its return value shows that an unknown
        // SIM is refused.
        EXPECT_FALSE(world::simDetectNotice(5, true));
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(off, (std::vector<Phase>{{130, 0, 0}}));
    EXPECT_FALSE(afterOff.cardPowered);
    EXPECT_TRUE(afterOff.present) << "the card stays in the slot";
    EXPECT_EQ(on, readyStart());
    EXPECT_TRUE(afterOn.cardPowered);
    EXPECT_EQ(noCard, (std::vector<Phase>{{1, 0, 0}}));
    EXPECT_EQ(changed, readyStart(0x1800));
}

TEST_F(WorldSim, SendingAndCalls)
{
    osiEvent_t sent{}, ring{}, accepted{}, released{};
    CFW_CC_CURRENT_CALL_INFO calls[7];
    // The starting values are ones the calls must replace: 9 has to become 0 after the hang-up,
    // and badNumber below starts as true and has to become false.
    uint8_t count = 0, afterCount = 9;
    uint32_t noService = 0;
    CFW_CC_CURRENT_CALL_INFO ringInfo{};
    bool badNumber = true;
    auto r = run([&] {
        uint8_t pdu[] = {0x00, 0x01, 0x00, 0x03, 0x81, 0x21, 0xF3, 0x00, 0x00, 0x01, 0x31};
        ASSERT_EQ(CFW_SmsSendPduMessage(pdu, sizeof pdu, 11, CFW_SIM_0), 0u);
        sent = nth(kEvSmsSendRsp, 1);
        // The refused number comes first and must not ring, because the call made after it is
        // taken as the first call event.
        badNumber = world::incomingCall(0, "12#3");
        ASSERT_TRUE(world::incomingCall(0, "+4930123456"));
        ring = nth(EV_CFW_CC_SPEECH_CALL_IND, 1);
        memcpy(&ringInfo, reinterpret_cast<const void *>(uintptr_t(ring.param1)), 59);
        ASSERT_EQ(CFW_CcAcceptSpeechCall(CFW_SIM_0), 0u);
        // The list of calls is read only after this answer, when the call has gone from incoming,
        // 4, to active, 0.
        accepted = nth(EV_CFW_CC_ACCEPT_SPEECH_CALL_RSP, 1);
        ASSERT_EQ(CFW_CcGetCurrentCall(calls, &count, CFW_SIM_0), 0u);
        world::remoteHangUp(0);
        released = nth(EV_CFW_CC_RELEASE_CALL_IND, 1);
        CFW_CC_CURRENT_CALL_INFO none[7];
        CFW_CcGetCurrentCall(none, &afterCount, CFW_SIM_0);
        world::loseNetwork(0);
        // The same PDU was accepted before, so the failure comes from the lost network. It is
        // returned directly, without waiting for an event.
        noService = CFW_SmsSendPduMessage(pdu, sizeof pdu, 12, CFW_SIM_0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(CFW_EVENT_UTI(sent.param3), 11);
    ASSERT_EQ(world::snapshot(0).sent.size(), 1u);
    EXPECT_EQ(world::snapshot(0).sent[0].data.size(), 11u);
    EXPECT_FALSE(badNumber);
    EXPECT_EQ(ringInfo.direction, 1);
    EXPECT_EQ(ringInfo.status, 4) << "incoming";
    EXPECT_EQ(ringInfo.dialNumber.nType, 145);
    // 145 marks an international number. The plus sign is expressed by that type and not stored,
    // so the digits begin with 4 and 9, swapped into 0x94.
    EXPECT_EQ(ringInfo.dialNumber.nTelNumber[0], 0x94);
    // For the accepted and released events param1 is the number of the call, unlike the ringing
    // event, where it is the address of the call's record.
    EXPECT_EQ(accepted.param1, ringInfo.idx);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(calls[0].status, 0) << "active";
    EXPECT_EQ(released.param1, ringInfo.idx);
    EXPECT_EQ(afterCount, 0);
    EXPECT_NE(noService, 0u);
}

TEST_F(WorldSim, UnexecutedCallsReturnTheirListedValues)
{
    bool dcs = false;
    uint32_t retry = 0, nameV2 = 0;
    auto r = run([&] {
        {
            sim::HostAllocScope host;
            // With their entries empty, the three calls have nothing to execute them, and what
            // comes back is the value listed for each: true for the flag and 23 for the other two.
            // dcs, retry and nameV2 start with other values, so the results must come from the
            // calls.
            modem::cfw::calls().CFW_SmsGetSpecialDcsFlag = nullptr;
            modem::cfw::calls().CFW_SetMoSmsRetryCount = nullptr;
            modem::cfw::calls().CFW_SimGetOperatorNameV2 = nullptr;
        }
        dcs = CFW_SmsGetSpecialDcsFlag();
        retry = CFW_SetMoSmsRetryCount(1, 2, CFW_SIM_0);
        uint8_t id[6] = {};
        nameV2 = CFW_SimGetOperatorNameV2(id, 1, CFW_SIM_0);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(dcs);
    EXPECT_EQ(retry, 23u);
    EXPECT_EQ(nameV2, 23u);
}

} // namespace

namespace {

// Adds what the modem's questions to the application processor need: an empty set of in-memory
// files, and an efuse array in a temporary directory of its own, so that fuses burnt here do not
// reach another test.
class WorldAsksAp : public WorldSim {
protected:
    void SetUp() override
    {
        WorldSim::SetUp();
        // The test later expects sms_dm_nv.bin to exist, so a copy left from before must not be
        // there to satisfy it.
        sim::memfiles::files().clear();
        char dir[] = "/tmp/world_ap_XXXXXX";
        const char *tmp = getenv("TMPDIR");
        std::string t = std::string(tmp != nullptr ? tmp : "/tmp") + "/world_ap_XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        // mkdtemp writes the final name into its argument, which therefore has to be writable and
        // end in a zero. If the directory cannot be made under TMPDIR, the template in /tmp is
        // tried.
        buf.push_back(0);
        dir_ = mkdtemp(buf.data()) != nullptr ? buf.data() : mkdtemp(dir);
        sim::efuse::setPath(dir_ + "/efuse.bin");
    }
    void TearDown() override
    {
        // The file goes first because rmdir only removes an empty directory.
        unlink((dir_ + "/efuse.bin").c_str());
        rmdir(dir_.c_str());
        WorldSim::TearDown();
    }
    std::string dir_;
};

TEST_F(WorldAsksAp, TheModemsStartQuestionsAndTheSimLock)
{
    world::ApFacts open, locked;
    world::SimWorld card;
    std::vector<Phase> started, init;
    auto r = run([&] {
        // Has to be in place before the first question, since the SIM-lock status comes through
        // it.
        srvSimlockInstallModemHook(); // the SIM-lock answer, as start-up gives it to the modem services
        ASSERT_TRUE(sim::memfiles::mount("/nvm"));
        size_t from = eventCount();
        ASSERT_TRUE(world::askApplicationProcessor());
        ASSERT_TRUE(rpctest::waitFor([] { return world::apFacts().answers == 6; }, 2000));
        // Kept as a copy before the fuses are burnt, so that the unlocked and the locked answers
        // can be compared after the run.
        open = world::apFacts();
        started = phasesFrom(from, 6);
        from = eventCount();
        /* An operator's key digest in the efuse array, and no lock data:
         * the module stays locked and no card is admitted. */
        sim::efuse::burn(2 * SIMLOCK_EFUSE_KEY_BLOCK, 0x12345678);
        sim::efuse::burn(2 * SIMLOCK_EFUSE_KEY_BLOCK + 1, 0x12345678);
        ASSERT_TRUE(world::askApplicationProcessor());
        ASSERT_TRUE(rpctest::waitFor([] { return world::apFacts().answers == 6; }, 2000));
        locked = world::apFacts();
        card = world::snapshot(0);
        // Takes in the report of this start so that it does not fall into a later range. The
        // removal's report is awaited for the same reason.
        phasesFrom(from, 1); /* the card's start under the lock */
        from = eventCount();
        ASSERT_TRUE(world::simRemoved(0));
        phasesFrom(from, 1);
        from = eventCount();
        ASSERT_TRUE(world::simInserted(0));
        init = phasesFrom(from, 1);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(open.smsStoreInit, 0u);
    EXPECT_EQ(open.imeisv[0], "") << "no IMEI in NV here";
    EXPECT_EQ(open.defaultApns, 14u) << "the operator table's 15 rows, the last one empty";
    EXPECT_EQ(open.softSim, 1u) << "no soft SIM in this system";
    EXPECT_EQ(open.lockStatus, 0u);
    EXPECT_EQ(sim::memfiles::files().count("sms_dm_nv.bin"), 1u);
    EXPECT_EQ(locked.lockStatus, uint32_t(SIMLOCK_STATUS_ALL));
    EXPECT_TRUE(locked.lockedNetworks.empty());
    EXPECT_EQ(card.authStatus, world::kAuthNetworkPin);
    EXPECT_EQ(card.reg, world::Reg::NotRegistered);
    EXPECT_EQ(started, readyStart()) << "the card starts once the SIM lock is known; the empty second slot is quiet";
    // The flags are 0, without the bits for ready, PIN or PUK, and the start-up stops there.
    EXPECT_EQ(init, (std::vector<Phase>{{2, 0, 0}})) << "a reinserted card is refused again: neither ready nor a PIN";
}

} // namespace
