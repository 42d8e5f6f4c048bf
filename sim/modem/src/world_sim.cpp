/* The modem's world, SIM part: the card in each slot with its files, ICCID,
 * IMSI, PIN and PUK with their attempts, APDUs on the basic channel, the
 * SIM toolkit's idle state, and removal and insertion.
 *
 * File ids of the modem's stack (the nFileId of the read and update calls)
 * are the rows of kFiles; CFW_GetStackSimFileID maps 3GPP ids to them.
 * Answers of requests that the firmware's event list does not name carry
 * the model's own ids (kEv... below). Guarded by the chip lock. */
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace rpcw = ::sim::modem::rpc;
namespace cfw = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

// Returned straight from a call, an error means the request was refused and no answer event
// follows. The same codes can instead travel in par1 of an answer event, once a request was
// accepted and the card then refused it.
constexpr uint32_t kErrInvalidParameter = 0x10000003u;
constexpr uint32_t kErrNotFound = 0x10000004u;
/* The SIM errors in the modem's own numbering (0x10080000 + the 27.007
 * error + 1): no card 10, PIN required 11, card blocked 13, wrong password 16. */
constexpr uint32_t kErrNoSim = 0x1008000Bu;
// Worked through: 27.007's error 11 gives 11 + 1 = 12, so the low byte is 0x0C.
constexpr uint32_t kErrPinRequired = 0x1008000Cu;
constexpr uint32_t kErrWrongPassword = 0x10080011u;
constexpr uint32_t kErrBlocked = 0x1008000Eu;
// The type byte inside an answer's third parameter. Success and failure share one event id, so
// this byte is what tells them apart: 0 for success, 0xF0 for an error code in par1.
constexpr uint8_t kTypeError = 0xF0;

constexpr uint32_t kEvSimEnterAuthRsp = 710;
constexpr uint32_t kEvSimSetFacilityLockRsp = 711;
constexpr uint32_t kEvSimGetFacilityLockRsp = 712;
constexpr uint32_t kEvSimGetAcmRsp = 713;
constexpr uint32_t kEvSimSetAcmRsp = 714;
/* The card switched off and on again (the ids the AT side expects). */
constexpr uint32_t kEvSimCloseRsp = 752;
constexpr uint32_t kEvSimUpdateBinaryRsp = 721;
constexpr uint32_t kEvSimWritePreferPlmnRsp = 733;
// The next number, 735, is in use too: CFW_SimGetOperatorNameV2 answers with this id plus one. A
// new id must not take it.
constexpr uint32_t kEvSimPrefOperatorMaxRsp = 734;
constexpr uint32_t kEvSimUpdateRecordRsp = 748;
constexpr uint32_t kEvSimSelectApplicationRsp = 762;
constexpr uint32_t kEvSimManageChannelRsp = 763;
constexpr uint32_t kEvSimWakeupRsp = 738;

/* Facility codes: two ASCII letters. */
constexpr uint16_t kFacSc = ('S' << 8) | 'C'; /* PIN1 */
// Only CFW_SimChangePassword acts on this code. CFW_SimSetFacilityLock refuses it, and
// CFW_SimGetFacilityLock reports it as off.
constexpr uint16_t kFacP2 = ('P' << 8) | '2'; /* PIN2 */

/* Transparent files and the stack's ids for them. */
constexpr uint16_t kEfIccid = 0x2FE2, kEfImsi = 0x6F07, kEfSpn = 0x6F46, kEfAd = 0x6FAD, kEfMsisdn = 0x6F40;
/* The network names (PLMN network name, linear fixed). */
constexpr uint16_t kEfPnn = 0x6FC5;
// The position in this table is the stack's file id, so kEfImsi is 2 and kEfMsisdn is 5. New files
// go at the end, since reordering would change the ids the firmware gets. Row 0 is a placeholder
// that fileIdOf also returns for an unknown id.
constexpr uint16_t kFiles[] = {0, kEfIccid, kEfImsi, kEfSpn, kEfAd, kEfMsisdn, kEfPnn};
constexpr uint8_t kFileCount = sizeof kFiles / sizeof kFiles[0];
/* The stack's ids of the preferred-operator lists the card holds (user and
 * operator controlled, with access technology). */
constexpr uint8_t kStackUserPlmnSel = 0x5C, kStackOperPlmnSel = 0x5D;
// fillFiles creates no file under these two ids. CFW_SimGetFileStatus knows them by their own
// stack ids and takes their size from the card's preferredOperators.
constexpr uint16_t kEfUserPlmnSel = 0x6F60, kEfOperPlmnSel = 0x6F61;
// 28 is 14 bytes of name plus 14 fixed bytes: the length, the TON/NPI, ten bytes of digits and two
// id bytes. The name's width is derived from this constant as kMsisdnRecord - 14.
constexpr uint8_t kMsisdnRecord = 28; /* bytes of one MSISDN record */
constexpr uint8_t kPnnRecord = 32;    /* bytes of one PNN record */
constexpr uint8_t kPbkOwnNumbers = 32; /* the phone book of EF MSISDN */
/* What SELECT chose after the ISD-R's application was selected by name. */
constexpr uint16_t kIsdRSelected = 0xFFFE;

/* The logical channels open on each card (bit n: channel n, 1..3). */
uint8_t gOpenChannels[kSims];

/* The ICCID in the modem's memory, where CFW_GetICCID points. */
uint8_t gIccidMemory[kSims][10];

// Builds the third parameter of an event. Answers pass back the caller's uti, while events the
// modem sends by itself pass 0.
uint32_t param3(unsigned sim, uint8_t type, uint16_t uti) { return CFW_EVENT_PARAM3(sim, type, uti); }

// Puts the first digit of each pair in the low nibble and fills an odd end with F: "12345" becomes
// 21 43 F5. Characters are not checked, only the low nibble of their distance from '0' is kept, so
// callers must pass digits. An empty string gives an empty vector.
std::vector<uint8_t> swappedBcd(const std::string &digits)
{
    std::vector<uint8_t> out((digits.size() + 1) / 2, 0xFF);
    for (size_t i = 0; i < digits.size(); i++) {
        const uint8_t d = uint8_t(digits[i] - '0') & 0xF;
        // An even position writes the whole byte with F on top, and the odd position after it
        // replaces only that F. For "12" the byte goes from 0xF1 to 0x21.
        out[i / 2] = i % 2 == 0 ? uint8_t(0xF0 | d) : uint8_t((out[i / 2] & 0x0F) | d << 4);
    }
    return out;
}

/* EF IMSI: length, then the digits swapped with the parity nibble first. */
std::vector<uint8_t> imsiFile(const std::string &imsi)
{
    // Nine bytes in all, one of length and up to eight of digits. Whatever a short IMSI leaves
    // unused stays 0xFF.
    std::vector<uint8_t> out(9, 0xFF);
    // Counts the bytes that hold digits once the parity digit is added: 15 digits give 17 / 2 = 8,
    // and 6 digits give 8 / 2 = 4.
    out[0] = uint8_t((imsi.size() + 2) / 2);
    // The leading '9' marks an odd number of digits and '1' an even one. For 001010123456789 the
    // string becomes 9001010123456789, stored as 09 10 10 10 32 54 76 98.
    const std::string withParity = std::string(1, imsi.size() % 2 ? '9' : '1') + imsi;
    const std::vector<uint8_t> bcd = swappedBcd(withParity);
    // The cap keeps a longer IMSI from running past the nine-byte buffer. simInserted admits at
    // most 15 digits, which fill the eight bytes exactly.
    memcpy(out.data() + 1, bcd.data(), bcd.size() < 8 ? bcd.size() : 8);
    return out;
}

/* The 16 bytes of an EID given as 32 hex digits. */
bool eidBytes(const std::string &hex, std::vector<uint8_t> &out)
{
    // Cleared first, so a caller that gets false is left with an empty vector and not with old
    // bytes.
    out.clear();
    // The character check has to come before the loop, because std::stoul throws when it finds no
    // number to convert.
    if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    for (size_t i = 0; i < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return true;
}

/* One EF MSISDN record (TS 31.102 4.2.26): the alpha identifier padded
 * with 0xFF, the length of the number's bytes with its TON/NPI, the TON/NPI
 * (0x91 international, 0x81 unknown), ten bytes of swapped BCD digits, the
 * capability and extension ids. An empty or unusable number leaves the
 * record empty. */
std::vector<uint8_t> msisdnRecord(const std::string &number, const std::string &name)
{
    constexpr size_t kAlpha = kMsisdnRecord - 14;
    // A record full of 0xFF is the empty record. Its length byte then reads 255, which
    // msisdnEntries takes as nothing to list.
    std::vector<uint8_t> rec(kMsisdnRecord, 0xFF);
    // The plus sign is not stored as a digit. It survives only as the TON/NPI byte 0x91.
    const bool international = !number.empty() && number[0] == '+';
    const std::string digits = international ? number.substr(1) : number;
    // Twenty digits are what ten BCD bytes can hold. A lone "+" ends up here as well, since
    // nothing is left after the sign is removed.
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos)
        return rec;
    // A name over 14 bytes is cut, and a shorter one ends at the first 0xFF left behind it. There
    // is no terminator.
    memcpy(rec.data(), name.data(), std::min(name.size(), kAlpha));
    const std::vector<uint8_t> bcd = swappedBcd(digits);
    // The length counts the TON/NPI byte as well as the digits: an 11-digit number takes 6 BCD
    // bytes, so 7 is stored.
    rec[kAlpha] = uint8_t(bcd.size() + 1);
    rec[kAlpha + 1] = international ? 0x91 : 0x81;
    memcpy(rec.data() + kAlpha + 2, bcd.data(), bcd.size());
    return rec;
}

/* The own-number phone book's entries start..end as the modem lists them:
 * 80 bytes each, laid out as CFW_SIM_PBK_ENTRY_INFO_V2 (number bytes, name,
 * name size at 60, number size at 61, type at 62, index at 64). */
std::vector<uint8_t> msisdnEntries(const SimCard &card, uint16_t start, uint16_t end)
{
    // CFW_SimListPbkEntries divides the result's size by 80 to count the entries, so the stride
    // must change in both places together.
    constexpr size_t kStride = 80, kAlpha = kMsisdnRecord - 14;
    std::vector<uint8_t> out;
    auto it = card.files.find(kEfMsisdn);
    if (it == card.files.end() || it->second.size() < kMsisdnRecord)
        return out;
    const uint16_t records = uint16_t(it->second.size() / kMsisdnRecord);
    // Record numbers start at 1. A start of 0 fails the first test and gives an empty list, and an
    // end past the file stops at its last record.
    for (uint16_t index = start; index >= 1 && index <= end && index <= records; index++) {
        const uint8_t *rec = it->second.data() + (index - 1) * kMsisdnRecord;
        const uint8_t len = rec[kAlpha];
        // At least one byte of digits must follow the TON/NPI byte, and at most ten. The upper
        // limit also keeps the copy below inside the entry's first ten bytes, where the number
        // lives.
        if (len < 2 || len > 11)
            continue; /* an empty record */
        uint8_t entry[kStride] = {};
        memcpy(entry, rec + kAlpha + 2, len - 1u);
        size_t nameSize = 0;
        // The name ends at its first 0xFF or after all 14 bytes, whichever comes first.
        while (nameSize < kAlpha && rec[nameSize] != 0xFF)
            nameSize++;
        memcpy(entry + 10, rec, nameSize);
        entry[60] = uint8_t(nameSize);
        entry[61] = uint8_t(len - 1);
        // 145 is 0x91 in decimal and 129 is 0x81. A TON/NPI other than 0x91 is reported as 129.
        entry[62] = rec[kAlpha + 1] == 0x91 ? 145 : 129;
        // Stored low byte first. This is the record's number in the file, not its place in the
        // list, so it stays right when empty records before it were skipped.
        entry[64] = uint8_t(index);
        entry[65] = uint8_t(index >> 8);
        out.insert(out.end(), entry, entry + kStride);
    }
    return out;
}

/* One network name of a PNN record: its tag, length, the coding octet
 * (extension bit, GSM default alphabet, the spare bits of the last octet)
 * and the packed septets. */
void pnnName(std::vector<uint8_t> &rec, uint8_t tag, const std::string &name)
{
    // An empty name leaves out the whole element, tag included.
    if (name.empty())
        return;
    // Seven-bit characters are packed from the low bits up. "AB" (0x41, 0x42) collects to 0x2141
    // over 14 bits: the byte 0x41 goes out, 0x21 stays with 6 bits, and it follows as the last
    // byte.
    std::vector<uint8_t> packed;
    unsigned bits = 0, acc = 0;
    for (char c : name) {
        acc |= unsigned(uint8_t(c) & 0x7F) << bits;
        bits += 7;
        while (bits >= 8) {
            packed.push_back(uint8_t(acc));
            acc >>= 8;
            bits -= 8;
        }
    }
    // The unused bits of the last byte. "AB" leaves 6 bits pending, so 2 are spare and the coding
    // octet becomes 0x82. When the bits come out even, as with 8 characters in 7 bytes, there are
    // none.
    const uint8_t spare = uint8_t(bits == 0 ? 0 : 8 - bits);
    if (bits != 0)
        packed.push_back(uint8_t(acc));
    rec.push_back(tag);
    // The length covers the coding octet too, so "AB" with its two packed bytes stores 3.
    rec.push_back(uint8_t(packed.size() + 1));
    rec.push_back(uint8_t(0x80 | spare));
    rec.insert(rec.end(), packed.begin(), packed.end());
}

// The full name (tag 0x43) comes before the short one (tag 0x45), each cut to its own limit before
// packing. With both names empty the record is 0xFF throughout.
std::vector<uint8_t> pnnRecord(const SimCard &card)
{
    std::vector<uint8_t> rec;
    pnnName(rec, 0x43, card.pnnFull.substr(0, 24));
    pnnName(rec, 0x45, card.pnnShort.substr(0, 8));
    rec.resize(kPnnRecord, 0xFF);
    return rec;
}

// Derives the card's files from its fields, so it must run after the ICCID, IMSI, own number or
// network names change. Running it again rewrites the files it builds and drops what was written
// to them, with the own-number file as the one exception. Cards that change slots keep their files
// and do not pass through here.
void fillFiles(SimCard &card)
{
    HostAllocScope host;
    card.files[kEfIccid] = swappedBcd(card.iccid);
    card.files[kEfImsi] = imsiFile(card.imsi);
    // One byte of display condition, then sixteen for the name. The twelve letters leave four
    // bytes of 0xFF padding.
    std::vector<uint8_t> spn(17, 0xFF);
    spn[0] = 0;
    memcpy(spn.data() + 1, "Test Network", 12);
    card.files[kEfSpn] = spn;
    // The last byte is the length of the network code within the IMSI, 2 digits. CFW_GetMNCLen
    // gives the same number, so the two must be changed together.
    card.files[kEfAd] = {0x00, 0x00, 0x00, 0x02};
    // An own number written through CFW_SimUpdateRecordAllParam lives only in this file. Keeping
    // an existing file lets it survive removal and insertion of the same card, and lets a caller
    // insert a card with its own records.
    if (card.files.find(kEfMsisdn) == card.files.end())
        card.files[kEfMsisdn] = msisdnRecord(card.msisdn, card.msisdnName);
    card.files[kEfPnn] = pnnRecord(card);
}

// Treats an unknown SIM number and an empty slot alike, so callers can test once before they touch
// the card.
bool present(const SimWorld *s) { return s != nullptr && s->present; }

// Packs the four attempt counters into the form the answers carry, lowest nibble first: PIN1,
// PUK1, PIN2, PUK2. With 3, 10, 3 and 10 attempts left the result is 0xA3A3. answerAuth reads the
// packed value and not the counters, so this must follow a change of a counter and come before the
// answer.
void setTries(SimWorld &s)
{
    const SimCard &c = s.card;
    s.remainTries = uint16_t((c.pin1Tries & 0xF) | (c.puk1Tries & 0xF) << 4 | (c.pin2Tries & 0xF) << 8 |
                             (c.puk2Tries & 0xF) << 12);
}

/* The card's start-up as the modem reports it in EV_CFW_INIT_IND: the phase
 * travels as the event's type, its flags in par1 and its data in par2. */
constexpr uint8_t kPhaseNoSim = 1;
constexpr uint8_t kPhaseSim = 2;
constexpr uint8_t kPhaseToolkit = 4;
constexpr uint8_t kPhaseCard = 8;
constexpr uint8_t kPhaseSms = 16;
constexpr uint8_t kPhasePhonebook = 32;
constexpr uint8_t kPhasePoweredDown = 130; /* the card switched off on a slot-empty notice */
// The SIM phase carries one of these three, or none at all; simPhaseFlags makes the choice.
constexpr uint32_t kFlagPuk = 0x04, kFlagPin = 0x08, kFlagReady = 0x20;
constexpr uint32_t kFlagNormalCard = 0x800, kFlagChangedCard = 0x1000;
/* EV_CFW_SRV_STATUS_IND's type once the card's SMS service is up. */
constexpr uint8_t kSmsServiceReady = 0x10;

/* The ICCID of the card each slot started last, to flag a changed card. */
char gStartedIccid[kSims][21];

/* Dual-SIM single-standby: the slot behind SIM 0 and the other slot. */
uint8_t gSlotInUse;
// Decides alone whether the other slot holds a card. gOtherSlotCard keeps a value even when this
// is false.
bool gOtherSlotFull;
SimCard gOtherSlotCard;

// The arguments are copied into the posted task, so the phase reports the state at the time of the
// call even if the card changes before the event goes out.
void sendPhase(unsigned sim, uint8_t phase, uint32_t flags, uint32_t data = 0)
{
    sim::modem::post([=] { rpcw::sendEvent(EV_CFW_INIT_IND, flags, data, param3(sim, phase, 0)); });
}

/* The flags of the SIM phase: what the card waits for. A card refused by
 * the SIM lock carries none of ready, PIN or PUK. */
uint32_t simPhaseFlags(const SimWorld &s)
{
    // The default takes in both ready states, PIN entered and PIN check off. A result of 0 makes
    // startCard stop after the SIM phase.
    switch (s.authStatus) {
    case kAuthSimPin:
        return kFlagPin;
    case kAuthSimPuk:
        return kFlagPuk;
    case kAuthNetworkPin:
    case kAuthPin1Blocked:
        return 0;
    default:
        return kFlagReady;
    }
}

/* A ready card goes on through the toolkit, the card's kind, the SMS store
 * (par2: its slots) and the phone book, then the SMS service comes up. */
void sendReadyPhases(unsigned sim)
{
    // Expects a SIM number already checked by the caller, since the pointer is used without a
    // test.
    SimWorld &s = *simWorld(sim);
    uint32_t card = kFlagNormalCard;
    // Must be compared before the line below overwrites the remembered ICCID. An empty one means
    // that the slot has not started a ready card since the reset, and then nothing counts as
    // changed.
    if (gStartedIccid[sim][0] != '\0' && s.card.iccid != gStartedIccid[sim])
        card |= kFlagChangedCard;
    // Twenty digits and the terminator fill the 21 bytes. simInserted accepts only ICCIDs of
    // exactly that length.
    snprintf(gStartedIccid[sim], sizeof gStartedIccid[sim], "%s", s.card.iccid.c_str());
    sendPhase(sim, kPhaseToolkit, 0);
    sendPhase(sim, kPhaseCard, card);
    sendPhase(sim, kPhaseSms, 0, kSimSmsSlots);
    sendPhase(sim, kPhasePhonebook, 0);
    // Sent last, after the phase that announces the SMS store.
    sim::modem::post([sim] { rpcw::sendEvent(EV_CFW_SRV_STATUS_IND, 0, 0, param3(sim, kSmsServiceReady, 0)); });
}

/* The card (re)starts: no SIM, or the SIM phase and, once ready, the rest. */
void startCard(unsigned sim)
{
    // Announces the state as it stands, so presence, authStatus and the counters have to be
    // settled before the call.
    SimWorld &s = *simWorld(sim);
    s.cardPowered = s.present;
    if (!s.present) {
        sendPhase(sim, kPhaseNoSim, 0);
        return;
    }
    const uint32_t flags = simPhaseFlags(s);
    sendPhase(sim, kPhaseSim, flags);
    // A card that waits for its PIN or PUK stops here. enterAuth sends the ready SIM phase and the
    // remaining ones once the code was accepted.
    if (flags == kFlagReady)
        sendReadyPhases(sim);
}

/* SIM 0 changes slot: the card of the other slot (or none) goes behind it,
 * switched off until the firmware says the slot is full. */
void swapSlots()
{
    // Exchanges card and presence flag as a pair, then works out the authentication state anew for
    // the card that arrived. It sends no event: the new card is announced when simDetectNotice or
    // CFW_SimInit calls startCard.
    SimWorld &s = *simWorld(0);
    {
        HostAllocScope host;
        std::swap(s.card, gOtherSlotCard);
    }
    // Kept aside because the next line overwrites the flag with the presence of the card that
    // leaves.
    const bool otherFull = gOtherSlotFull;
    gOtherSlotFull = s.present;
    s.present = otherFull;
    s.cardPowered = false;
    // Used-up PIN attempts are tested first, as such a card needs its PUK whatever pinEnabled
    // says. A PIN entered before the card left does not count any more, and it is asked for again.
    s.authStatus = s.card.pin1Tries == 0 ? kAuthSimPuk : s.card.pinEnabled ? kAuthSimPin : kAuthPin1Disabled;
    setTries(s);
    // Flips between 0 and 1, so callers must first make sure that the wanted slot is not the one
    // in use.
    gSlotInUse = uint8_t(gSlotInUse ^ 1);
}

// The sizes are compared first, which keeps memcmp within the stored code and stops a prefix from
// passing: "123" does not match "1234".
bool sameCode(const uint8_t *data, uint8_t size, const std::string &code)
{
    return size == code.size() && memcmp(data, code.data(), size) == 0;
}

/* PIN1 entered or replaced; the card becomes ready and may register. */
void pinDone(unsigned sim)
{
    // Shared by a correct PIN, a correct PUK and the VERIFY command. It restores only the PIN1
    // attempts; the PUK branch of enterAuth resets its own counter before calling.
    SimWorld &s = *simWorld(sim);
    s.authStatus = s.card.pinEnabled ? kAuthPin1Ready : kAuthPin1Disabled;
    s.card.pin1Tries = 3;
    setTries(s);
    // Registration follows the PIN only while s.comm is nonzero. Otherwise the card just becomes
    // ready.
    if (s.comm != 0) {
        s.reg = Reg::Home;
        s.attached = true;
        sim::modem::post([sim] { rpcw::sendEvent(EV_CFW_NW_REG_STATUS_IND, 1, 4, param3(sim, 0, 0)); });
    }
}

/* The outcome of a PIN or PUK check, as the answer event carries it: par1
 * 0 or the error code, par2 the attempts left in the nibbles. */
void answerAuth(const char *call, uint32_t id, unsigned sim, uint16_t uti, uint32_t error)
{
    // The attempts are read now and not when the event goes out, so setTries must already have
    // run.
    const SimWorld &s = *simWorld(sim);
    const uint32_t tries = s.remainTries;
    answerLater(call, [=] { rpcw::sendEvent(id, error, tries, param3(sim, error ? kTypeError : 0, uti)); });
}

// Answers a code entry by what the card is waiting for. Right, wrong or blocked, the call itself
// returns 0, and the result travels in the answer event with the attempts left.
uint32_t enterAuth(const uint8_t *pin, uint8_t pinSize, const uint8_t *newPin, uint8_t newSize, uint16_t uti,
                   unsigned sim)
{
    SimWorld &s = *simWorld(sim);
    SimCard &c = s.card;
    // Taken before anything changes. Compared again at the end, it makes the start-up phases go
    // out only when this entry is what made the card ready.
    const bool wasReady = simReady(s);
    uint32_t error = 0;
    // The card's state, not the caller, decides whether `pin` is checked as PIN1 or as the PUK.
    // The new PIN is used in the PUK branch alone.
    if (s.authStatus == kAuthSimPin) {
        if (sameCode(pin, pinSize, c.pin1)) {
            pinDone(sim);
        } else {
            error = kErrWrongPassword;
            // With 3 attempts, the third wrong PIN in a row brings the counter to 0 and the card
            // asks for the PUK. That third answer still says wrong password, now with a PIN nibble
            // of 0.
            if (--c.pin1Tries == 0)
                s.authStatus = kAuthSimPuk;
        }
    } else if (s.authStatus == kAuthSimPuk) {
        // With no PUK attempts left even the right PUK is refused, and the counter is not touched.
        if (c.puk1Tries == 0) {
            error = kErrBlocked;
        } else if (sameCode(pin, pinSize, c.puk1) && newSize >= 4 && newSize <= 8) {
            HostAllocScope host;
            c.pin1.assign(reinterpret_cast<const char *>(newPin), newSize);
            c.puk1Tries = 10;
            // Unblocking also turns the PIN check on. It must happen before pinDone, which picks
            // the ready state from this flag.
            c.pinEnabled = true;
            pinDone(sim);
        } else {
            error = kErrWrongPassword;
            if (c.puk1Tries > 0)
                c.puk1Tries--;
        }
    } else {
        // Covers cards that are ready, refused by the SIM lock or blocked for good. The error goes
        // out in the answer event and costs no attempt.
        error = kErrInvalidParameter; /* nothing to enter */
    }
    setTries(s);
    answerAuth("CFW_SimEnterAuthentication", kEvSimEnterAuthRsp, sim, uti, error);
    if (simReady(s) && !wasReady) {
        /* After the answer, as the modem does: the card goes on starting. */
        sendPhase(sim, kPhaseSim, kFlagReady);
        sendReadyPhases(sim);
    }
    return 0;
}

/* A minimal card: SELECT by file id, READ BINARY, UPDATE BINARY, VERIFY
 * PIN1 and STATUS on the basic channel. The response is data + SW1 SW2. */
std::vector<uint8_t> apdu(unsigned sim, const uint8_t *cmd, uint16_t len)
{
    // Carries out one command at once and returns what the card replies. Refusals are status words
    // too, so the result has at least two bytes, and CFW_SimTPDUCommand relies on that to split
    // off the status.
    HostAllocScope host;
    SimWorld &s = *simWorld(sim);
    SimCard &c = s.card;
    // The status word goes last with its high byte first, so 0x9000 ends the reply as 90 00.
    auto sw = [](uint16_t w, std::vector<uint8_t> data = {}) {
        data.push_back(uint8_t(w >> 8));
        data.push_back(uint8_t(w));
        return data;
    };
    // Four header bytes are the least a command can have, and the next line reads all of them.
    if (len < 4)
        return sw(0x6700);
    // The class byte, cmd[0], is not looked at, so the channel coded in it has no effect here.
    const uint8_t ins = cmd[1], p1 = cmd[2], p2 = cmd[3];
    // A bare header counts as no data. The check below makes sure that the announced bytes are
    // there for the commands that read from cmd + 5; the three it exempts read nothing past byte
    // 4.
    const uint8_t lc = len > 4 ? cmd[4] : 0;
    /* READ BINARY, MANAGE CHANNEL and GET DATA carry Le, not Lc, in byte 4. */
    if (len > 4 && size_t(5) + lc > len && ins != 0xB0 && ins != 0x70 && ins != 0xCA)
        return sw(0x6700);
    switch (ins) {
    case 0xA4: /* SELECT */
        if (p1 == 0x04) {
            /* By name: only an eUICC's ISD-R (SGP.22) is known. */
            static const uint8_t kIsdR[] = {0xA0, 0x00, 0x00, 0x05, 0x59, 0x10, 0x10, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0x89, 0x00, 0x00, 0x02, 0x00};
            // The whole 16-byte name has to match, and testing the length first keeps the
            // comparison inside the command. A card without an EID answers "not found" as a plain
            // UICC would.
            if (c.eid.empty() || lc != sizeof kIsdR || memcmp(cmd + 5, kIsdR, sizeof kIsdR) != 0)
                return sw(0x6A82);
            // fillFiles creates no file with this id, so READ BINARY is refused until an ordinary
            // file is selected.
            c.selected = kIsdRSelected;
            return sw(0x9000);
        }
        if (lc != 2)
            return sw(0x6A87);
        {
            // The id arrives high byte first: 2F E2 becomes 0x2FE2.
            const uint16_t fid = uint16_t(cmd[5] << 8 | cmd[6]);
            // The master file 3F00 and the application's own 7FFF can be selected although they
            // have no contents. An unknown id leaves the earlier selection in place.
            if (fid != 0x3F00 && fid != 0x7FFF && c.files.find(fid) == c.files.end())
                return sw(0x6A82);
            c.selected = fid;
        }
        return sw(0x9000);
    case 0xB0: { /* READ BINARY */
        auto it = c.files.find(c.selected);
        if (it == c.files.end())
            return sw(0x6986);
        // Only the ICCID can be read while the card still waits for a code, the same rule that
        // readable applies to the direct calls.
        if (c.selected != kEfIccid && (s.authStatus == kAuthSimPin || s.authStatus == kAuthSimPuk))
            return sw(0x6982);
        // The low seven bits of P1 are the high part of the offset: P1 01 with P2 10 gives 256 +
        // 16 = 272.
        const size_t offset = size_t(p1 & 0x7F) << 8 | p2;
        // A length byte of 0, or none at all, asks for 256 bytes.
        const size_t want = lc == 0 ? 256 : lc;
        if (offset >= it->second.size())
            return sw(0x6B00);
        // A read past the end is shortened and still succeeds: 10 bytes asked at offset 4 of the
        // 10-byte ICCID file return 6.
        const size_t n = std::min(want, it->second.size() - offset);
        return sw(0x9000, std::vector<uint8_t>(it->second.begin() + long(offset), it->second.begin() + long(offset + n)));
    }
    case 0xD6: { /* UPDATE BINARY */
        auto it = c.files.find(c.selected);
        // The ICCID is read-only here, as it is in CFW_SimUpdateBinary.
        if (it == c.files.end() || c.selected == kEfIccid)
            return sw(0x6986);
        const size_t offset = size_t(p1 & 0x7F) << 8 | p2;
        // Unlike a read, a write must fit completely. Files do not grow.
        if (offset + lc > it->second.size())
            return sw(0x6B00);
        memcpy(it->second.data() + offset, cmd + 5, lc);
        return sw(0x9000);
    }
    case 0x20: /* VERIFY */
        // P2 01 and 81 are both taken as PIN1; another reference is refused without costing an
        // attempt.
        if (p2 != 0x01 && p2 != 0x81)
            return sw(0x6A86);
        // VERIFY without data only asks how many attempts are left and uses none: with three left
        // the reply is 63C3.
        if (lc == 0)
            return sw(uint16_t(0x63C0 | c.pin1Tries));
        // Has to come before the comparison. Otherwise a wrong PIN on a blocked card would count
        // down from 0 and wrap around to 255.
        if (s.authStatus == kAuthSimPuk || c.pin1Tries == 0)
            return sw(0x6983);
        {
            /* The PIN is padded with 0xFF to 8 bytes. */
            size_t n = lc;
            // Removes the padding before the comparison: 31 32 33 34 FF FF FF FF leaves 4 bytes to
            // compare with the stored PIN.
            while (n > 0 && cmd[5 + n - 1] == 0xFF)
                n--;
            if (sameCode(cmd + 5, uint8_t(n), c.pin1)) {
                // On a card that is already past its PIN, a correct VERIFY only restores the
                // attempts. Calling pinDone there would also set the registration again.
                if (s.authStatus == kAuthSimPin)
                    pinDone(sim);
                c.pin1Tries = 3;
                setTries(s);
                return sw(0x9000);
            }
            // The last wrong attempt replies 63C0 and leaves the card waiting for its PUK.
            if (--c.pin1Tries == 0)
                s.authStatus = kAuthSimPuk;
            setTries(s);
            return sw(uint16_t(0x63C0 | c.pin1Tries));
        }
    case 0xF2: /* STATUS */
        return sw(0x9000);
    case 0x70: /* MANAGE CHANNEL: open (P1 0) gives the lowest free of 1..3 */
        // With channels 1 and 3 open the mask is 0x0A, so 2 is handed out and the mask becomes
        // 0x0E. CFW_SimManageChannel works on the same mask.
        if (p1 == 0x00) {
            uint8_t n = 1;
            while (n <= 3 && (gOpenChannels[sim] & (1u << n)) != 0)
                n++;
            if (n > 3)
                return sw(0x6A81);
            gOpenChannels[sim] = uint8_t(gOpenChannels[sim] | 1u << n);
            // The number of the new channel is the reply's only data byte.
            return sw(0x9000, {n});
        }
        // P2 names the channel to close. One that is not open falls through to the error below, as
        // other values of P1 do.
        if (p1 == 0x80 && p2 >= 1 && p2 <= 3 && (gOpenChannels[sim] & (1u << p2)) != 0) {
            gOpenChannels[sim] = uint8_t(gOpenChannels[sim] & ~(1u << p2));
            return sw(0x9000);
        }
        return sw(0x6A86);
    case 0xCA: /* GET DATA of the EID (tag 5A), after the ISD-R was selected */
        if (p1 != 0x00 || p2 != 0x5A || c.eid.empty() || c.selected != kIsdRSelected)
            return sw(0x6A88);
        {
            // The reply is the tag, the length 0x10 for 16, and the EID's bytes: 18 bytes ahead of
            // the status word.
            std::vector<uint8_t> data = {0x5A, 0x10};
            std::vector<uint8_t> eid;
            if (!eidBytes(c.eid, eid))
                return sw(0x6F00);
            data.insert(data.end(), eid.begin(), eid.end());
            return sw(0x9000, data);
        }
    default:
        return sw(0x6D00);
    }
}

// An id outside the table becomes 0. fillFiles makes no file 0, so the lookup in the callers then
// fails in the normal way.
uint16_t fileIdOf(uint8_t stackId) { return stackId < kFileCount ? kFiles[stackId] : 0; }

/* Reads are refused while the PIN is pending, except the ICCID. */
uint32_t readable(const SimWorld *s, uint16_t fid)
{
    // Returns 0 when the read may go on. Presence comes first because `s` may be null. Whether the
    // file exists is left to the caller.
    if (!present(s))
        return kErrNoSim;
    if (fid != kEfIccid && (s->authStatus == kAuthSimPin || s->authStatus == kAuthSimPuk))
        return kErrPinRequired;
    return 0;
}

// Fills the authentication entries of the call table. Each of them returns an error only when the
// request itself is refused; the outcome of an accepted one follows as an event.
void installAuth()
{
    cfw::calls().CFW_SimEnterAuthentication = [](uint8_t *pin, uint8_t pinSize, uint8_t *newPin, uint8_t newSize,
                                                  uint8_t, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        return enterAuth(pin, pinSize, newPin, newSize, uti, sim);
    };
    cfw::calls().CFW_SimChangePassword = [](uint16_t fac, uint8_t *oldPwd, uint8_t oldSize, uint8_t *newPwd,
                                             uint8_t newSize, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        // The new code's length is checked before the old one is compared, so a bad length costs
        // no attempt.
        if ((fac != kFacSc && fac != kFacP2) || newSize < 4 || newSize > 8)
            return kErrInvalidParameter;
        // References to the chosen code and its counter let PIN1 and PIN2 share the logic below.
        std::string &code = fac == kFacSc ? s->card.pin1 : s->card.pin2;
        uint8_t &tries = fac == kFacSc ? s->card.pin1Tries : s->card.pin2Tries;
        uint32_t error = 0;
        // Testing for 0 first keeps the counter from wrapping when a blocked code is tried again.
        if (tries == 0) {
            error = kErrBlocked;
        } else if (sameCode(oldPwd, oldSize, code)) {
            HostAllocScope host;
            code.assign(reinterpret_cast<const char *>(newPwd), newSize);
            tries = 3;
        } else {
            error = kErrWrongPassword;
            // Using up PIN2 leaves the card's state alone. Only PIN1 makes it ask for the PUK.
            if (--tries == 0 && fac == kFacSc)
                s->authStatus = kAuthSimPuk;
        }
        setTries(*s);
        const unsigned simNo = sim;
        // Par2 is a plain 0 in this answer, where answerAuth would put the attempts.
        answerLater("CFW_SimChangePassword", [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_CHANGE_PWD_RSP(error, 0, param3(simNo, error ? kTypeError : 0, uti),
                                                           nullptr, nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimSetFacilityLock = [](uint16_t fac, uint8_t *pwd, uint8_t size, uint8_t mode, uint16_t uti,
                                              CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        // Mode 1 switches the PIN check on and 0 switches it off. Both need the right PIN1.
        if (fac != kFacSc || mode > 1)
            return kErrInvalidParameter;
        uint32_t error = 0;
        if (s->card.pin1Tries == 0) {
            error = kErrBlocked;
        } else if (sameCode(pwd, size, s->card.pin1)) {
            s->card.pinEnabled = mode == 1;
            s->card.pin1Tries = 3;
            // A card still waiting for its PIN goes on waiting, and the new setting counts at its
            // next start. For one already in use, switching the check on gives the "entered"
            // state, so the PIN just supplied is not asked for again.
            if (s->authStatus == kAuthPin1Ready || s->authStatus == kAuthPin1Disabled)
                s->authStatus = s->card.pinEnabled ? kAuthPin1Ready : kAuthPin1Disabled;
        } else {
            error = kErrWrongPassword;
            if (--s->card.pin1Tries == 0)
                s->authStatus = kAuthSimPuk;
        }
        setTries(*s);
        answerAuth("CFW_SimSetFacilityLock", kEvSimSetFacilityLockRsp, sim, uti, error);
        return 0;
    };
    cfw::calls().CFW_SimGetFacilityLock = [](uint16_t fac, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        // Par1 is the lock's state and par2 repeats the facility code. Codes other than PIN1's
        // read as off and are not refused.
        const uint32_t on = fac == kFacSc && s->card.pinEnabled ? 1 : 0;
        const unsigned simNo = sim;
        answerLater("CFW_SimGetFacilityLock",
                    [=] { rpcw::sendEvent(kEvSimGetFacilityLockRsp, on, fac, param3(simNo, 0, uti)); });
        return 0;
    };
}

void installFiles()
{
    cfw::calls().CFW_GetSimStatus = [](CFW_SIM_ID sim) -> CFW_SIM_STATUS {
        return present(simWorld(sim)) ? CFW_SIM_NORMAL : CFW_SIM_ABSENT;
    };
    cfw::calls().CFW_SetSimStatus = [](CFW_SIM_ID, CFW_SIM_STATUS) {};
    cfw::calls().CFW_GetSimType = [](CFW_SIM_ID sim) -> bool { return present(simWorld(sim)); };
    cfw::calls().CFW_CheckTestSim = [](CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        // A test card is one whose IMSI starts with 00101, the test network's country and network
        // code. Searching backwards from position 0 makes rfind a prefix test.
        return present(s) && s->card.imsi.rfind("00101", 0) == 0 ? 1 : 0;
    };
    cfw::calls().CFW_GetMNCLen = [](uint8_t *len, CFW_SIM_ID) { *len = 2; };
    cfw::calls().CFW_GetStackSimFileID = [](uint16_t fid, uint16_t, CFW_SIM_ID) -> uint32_t {
        // Starts at 1 so that the placeholder row cannot match a request for file 0. As an
        // example, 0x6F07 gives 2.
        for (uint8_t i = 1; i < kFileCount; i++) {
            if (kFiles[i] == fid)
                return i;
        }
        return 0xFFFFFFFFu;
    };
    // The path is ignored. Files are told apart by their id alone.
    cfw::calls().CFW_GetStackSimFileIDByPath_V2 = [](uint16_t fid, uint8_t *, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        return cfw::calls().CFW_GetStackSimFileID(fid, 0, sim);
    };
    cfw::calls().CFW_UsimDecodeEFFcpV2 = [](uint8_t *fcp, uint16_t len, CFW_UsimEfStatus *st) -> uint32_t {
        /* FCP template 62: file descriptor 82, file id 83, size 80. */
        memset(st, 0, sizeof *st);
        if (len < 2 || fcp[0] != 0x62)
            return kErrInvalidParameter;
        // Walks tag, length and value until fewer than two bytes remain, passing over tags it does
        // not use. The template's own length byte is skipped, and `len` sets the limit.
        for (uint16_t i = 2; i + 1 < len;) {
            const uint8_t tag = fcp[i], l = fcp[i + 1];
            // Checked before the value is read, and it also keeps the step at the end of the loop
            // from wrapping its 16-bit index.
            if (size_t(i) + 2 + l > len)
                return kErrInvalidParameter;
            const uint8_t *v = fcp + i + 2;
            // The low three bits give the structure: 0x41 yields 1 for a transparent file, 0x42
            // yields 2 for a linear fixed one.
            if (tag == 0x82 && l >= 1)
                st->efStructure = v[0] & 0x07;
            // Only the long form of the descriptor has record data. The record length is two bytes
            // there, and its low byte is the one used.
            if (tag == 0x82 && l >= 5) {
                st->recordLength = v[3];
                st->numberOfRecords = v[4];
            }
            if (tag == 0x83 && l == 2)
                st->fileId = uint16_t(v[0] << 8 | v[1]);
            if (tag == 0x80 && l == 2)
                st->fileSize = uint16_t(v[0] << 8 | v[1]);
            i = uint16_t(i + 2 + l);
        }
        return 0;
    };
    cfw::calls().CFW_SimReadBinary = [](uint8_t id, uint8_t offset, uint8_t count, uint16_t uti,
                                        CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        const uint16_t fid = fileIdOf(id);
        if (const uint32_t err = readable(s, fid))
            return err;
        auto it = s->card.files.find(fid);
        if (it == s->card.files.end() || offset >= it->second.size())
            return kErrNotFound;
        // A count of 0 reads to the end of the file, and a count that is too large is shortened to
        // what is left after the offset.
        const size_t n = std::min<size_t>(count == 0 ? it->second.size() : count, it->second.size() - offset);
        // Copied at the time of the request, so a write that comes before the answer does not
        // change what it delivers.
        std::vector<uint8_t> data(it->second.begin() + offset, it->second.begin() + long(offset + n));
        const unsigned simNo = sim;
        answerLater("CFW_SimReadBinary", [=] {
            // Par2 packs the size above the file id: the ten bytes of the ICCID file give
            // 0x000A2FE2.
            rpcw::cfw::sendEvent_EV_CFW_SIM_READ_BINARY_RSP(0, uint32_t(data.size()) << 16 | fid,
                                                            param3(simNo, 0, uti), data.data(), nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimUpdateBinary = [](uint8_t id, uint8_t offset, uint8_t *data, uint8_t count, uint16_t uti,
                                          CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        const uint16_t fid = fileIdOf(id);
        if (const uint32_t err = readable(s, fid))
            return err;
        auto it = s->card.files.find(fid);
        // The whole range must lie inside the file. The write takes effect here, before the answer
        // event reports it.
        if (it == s->card.files.end() || fid == kEfIccid || size_t(offset) + count > it->second.size())
            return kErrInvalidParameter;
        memcpy(it->second.data() + offset, data, count);
        const unsigned simNo = sim;
        answerLater("CFW_SimUpdateBinary",
                    [=] { rpcw::sendEvent(kEvSimUpdateBinaryRsp, 0, fid, param3(simNo, 0, uti)); });
        return 0;
    };
    // Common body of the two record reads below. They capture it by value because they stay in the
    // call table after this function has returned.
    auto readRecord = [](uint8_t id, uint8_t record, uint16_t uti, unsigned sim, const char *call) -> uint32_t {
        SimWorld *s = simWorld(sim);
        const uint16_t fid = fileIdOf(id);
        if (const uint32_t err = readable(s, fid))
            return err;
        auto it = s->card.files.find(fid);
        // Only these two files are treated as having records. For the others the size is 0 and the
        // read ends in "not found".
        const size_t size = fid == kEfMsisdn ? kMsisdnRecord : fid == kEfPnn ? kPnnRecord : 0;
        // Records count from 1. Refusing 0 also keeps the subtraction below from going negative.
        // Record 2 of EF MSISDN would be bytes 28 to 55.
        if (size == 0 || it == s->card.files.end() || record == 0 || size_t(record) * size > it->second.size())
            return kErrNotFound;
        std::vector<uint8_t> data(it->second.begin() + long((record - 1) * size),
                                  it->second.begin() + long(record * size));
        answerLater(call, [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_READ_RECORD_RSP(0, uint32_t(data.size()) << 16 | fid,
                                                            param3(sim, 0, uti), data.data(), nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimReadRecordWithLen = [readRecord](uint8_t id, uint8_t record, uint16_t, uint16_t uti,
                                                         CFW_SIM_ID sim) -> uint32_t {
        return readRecord(id, record, uti, sim, "CFW_SimReadRecordWithLen");
    };
    cfw::calls().CFW_SimReadRecordAllParam = [readRecord](uint8_t id, uint8_t record, uint8_t, uint16_t,
                                                          uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        return readRecord(id, record, uti, sim, "CFW_SimReadRecordAllParam");
    };
    cfw::calls().CFW_SimUpdateRecordAllParam = [](uint8_t id, uint8_t record, uint8_t size, uint8_t, uint8_t *data,
                                                  uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        const uint16_t fid = fileIdOf(id);
        if (const uint32_t err = readable(s, fid))
            return err;
        // Only the first own-number record can be written, and only as a whole.
        if (fid != kEfMsisdn || record != 1 || size != kMsisdnRecord)
            return kErrInvalidParameter;
        memcpy(s->card.files[fid].data(), data, size);
        const unsigned simNo = sim;
        answerLater("CFW_SimUpdateRecordAllParam",
                    [=] { rpcw::sendEvent(kEvSimUpdateRecordRsp, 0, fid, param3(simNo, 0, uti)); });
        return 0;
    };
    cfw::calls().CFW_SimGetFileStatus = [](uint8_t id, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        // The two operator lists are translated first because kFiles has no rows for them.
        const uint16_t fid = id == kStackUserPlmnSel ? kEfUserPlmnSel : id == kStackOperPlmnSel ? kEfOperPlmnSel
                                                                                              : fileIdOf(id);
        // Only presence is tested here, so a file's status can be asked for while the PIN is still
        // pending.
        if (!present(s))
            return kErrNoSim;
        /* The two operator-selection lists share the user list's size; the
         * card has no home-network list. */
        auto it = s->card.files.find(fid);
        const bool plmnList = fid == kEfUserPlmnSel || fid == kEfOperPlmnSel;
        // The operator lists have no entry in card.files, so `it` must not be used for them. The
        // size below makes the same distinction.
        if (!plmnList && it == s->card.files.end())
            return kErrNotFound;
        const uint16_t size = uint16_t(plmnList ? s->card.preferredOperators.size() : it->second.size());
        const bool linear = fid == kEfMsisdn;
        // The second byte is the length of all that follows: 7 for the descriptor, 4 for the file
        // id and 4 for the size make 15, or 0x0F. A field added here must be counted there.
        std::vector<uint8_t> fcp = {0x62, 0x0F, 0x82, 0x05, uint8_t(linear ? 0x42 : 0x41), 0x21, 0x00,
                                    uint8_t(linear ? kMsisdnRecord : 0), uint8_t(linear ? 1 : 0), 0x83, 0x02,
                                    uint8_t(fid >> 8), uint8_t(fid), 0x80, 0x02, uint8_t(size >> 8), uint8_t(size)};
        const unsigned simNo = sim;
        answerLater("CFW_SimGetFileStatus", [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_GET_FILE_STATUS_RSP(0, uint32_t(fcp.size()) << 16 | fid,
                                                                param3(simNo, 0, uti), fcp.data(), nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimGetDFStatus = [](uint8_t, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        if (!present(simWorld(sim)))
            return kErrNoSim;
        // The reply describes directory 7FFF whatever id was asked for.
        const std::vector<uint8_t> fcp = {0x62, 0x04, 0x83, 0x02, 0x7F, 0xFF};
        const unsigned simNo = sim;
        answerLater("CFW_SimGetDFStatus", [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_GET_DF_STATUS_RSP(0, uint32_t(fcp.size()), param3(simNo, 0, uti),
                                                              fcp.data(), nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimGetICCID = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        // Only presence matters here, as the ICCID may be read before the PIN is entered.
        if (!present(s))
            return kErrNoSim;
        std::vector<uint8_t> bcd = s->card.files[kEfIccid];
        const unsigned simNo = sim;
        answerLater("CFW_SimGetICCID", [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_GET_ICCID_RSP(0, uint32_t(bcd.size()), param3(simNo, 0, uti), bcd.data(),
                                                          nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_GetICCID = [](CFW_SIM_ID sim) -> uint8_t * {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return nullptr;
        const std::vector<uint8_t> &bcd = s->card.files[kEfIccid];
        // The caller receives a pointer to static memory, one buffer per SIM, which stays valid
        // after the call but is refilled by the next call for the same SIM. The fill leaves 0xFF
        // behind a file shorter than ten bytes.
        memset(gIccidMemory[sim], 0xFF, sizeof gIccidMemory[sim]);
        memcpy(gIccidMemory[sim], bcd.data(), std::min(bcd.size(), sizeof gIccidMemory[sim]));
        return gIccidMemory[sim];
    };
    cfw::calls().CFW_SimGetProviderId = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (const uint32_t err = readable(s, kEfImsi))
            return err;
        // The answer is the whole IMSI as ASCII digits, not only its network part, and par2 is the
        // number of digits.
        std::string imsi = s->card.imsi;
        const unsigned simNo = sim;
        answerLater("CFW_SimGetProviderId", [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_GET_PROVIDER_ID_RSP(0, uint32_t(imsi.size()), param3(simNo, 0, uti),
                                                                imsi.data(), nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimTPDUCommand = [](uint8_t *tpdu, uint16_t length, uint8_t channel, uint16_t uti,
                                         CFW_SIM_ID sim) -> uint32_t {
        if (!present(simWorld(sim)))
            return kErrNoSim;
        // Channel 0 needs no opening; 1 to 3 must have been opened first. Testing the upper limit
        // first keeps the shift within the mask.
        if (channel > 3 || (channel != 0 && (gOpenChannels[sim] & (1u << channel)) == 0))
            return kErrInvalidParameter;
        /* The answer carries the data in par1 with its length in the low
         * half of par2 and the status word in the high half; without data
         * par1 is the status word itself. */
        std::vector<uint8_t> rsp = apdu(sim, tpdu, length);
        if (rsp.size() < 2)
            return kErrInvalidParameter; /* every card answer ends in its status word */
        // Taken out before the resize below drops these two bytes from the data.
        const uint32_t sw = uint32_t(rsp[rsp.size() - 2]) << 8 | rsp[rsp.size() - 1];
        {
            HostAllocScope host;
            rsp.resize(rsp.size() - 2);
        }
        const unsigned simNo = sim;
        answerLater("CFW_SimTPDUCommand", [=] {
            // Ten bytes of data with status 9000 give par1 0 and par2 0x9000000A. A bare 6A82
            // gives par1 0x6A82 and par2 0x6A820000.
            rpcw::cfw::sendEvent_EV_CFW_SIM_TPDU_COMMAND_RSP(rsp.empty() ? sw : 0, uint32_t(rsp.size()) | sw << 16,
                                                             param3(simNo, 0, uti), rsp.data(), nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimReadFiles = [](uint8_t *files, uint8_t count, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        /* The contents of the listed stack ids, one after another. */
        std::vector<uint8_t> all;
        for (uint8_t i = 0; i < count; i++) {
            const uint16_t fid = fileIdOf(files[i]);
            // One unreadable or unknown file refuses the whole list. A pending PIN shows up here
            // as "not found" too, since the reason from readable is not passed on.
            if (readable(s, fid) != 0 || s->card.files.find(fid) == s->card.files.end())
                return kErrNotFound;
            const std::vector<uint8_t> &f = s->card.files[fid];
            all.insert(all.end(), f.begin(), f.end());
        }
        const unsigned simNo = sim;
        answerLater("CFW_SimReadFiles", [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_READ_FILES_RSP(0, uint32_t(all.size()), param3(simNo, 0, uti),
                                                           all.data(), nullptr);
        });
        return 0;
    };
}

/* A preferred-operator write as the firmware sends it: one zero byte
 * (delete), or 5 or 6 ASCII digits and the access-technology byte
 * (GSM compact bit 0, GSM bit 1, E-UTRAN bit 2, UTRAN bit 3). `entry` gets
 * the card's 5-byte form. */
bool preferredEntry(const uint8_t *data, uint8_t size, uint8_t entry[5])
{
    // A deletion succeeds without filling `entry`, so the caller must not use the entry when the
    // size is 1.
    if (size == 1)
        return data == nullptr || data[0] == 0;
    if ((size != 6 && size != 7) || data == nullptr)
        return false;
    // The sixth digit starts as F, the filler for a two-digit network code. A six-digit number
    // overwrites it.
    uint8_t d[6] = {0, 0, 0, 0, 0, 0xF};
    // Stops before the last byte, which is the access technology and not a digit.
    for (unsigned i = 0; i + 1 < size; i++) {
        if (data[i] < '0' || data[i] > '9')
            return false;
        d[i] = uint8_t(data[i] - '0');
    }
    const uint8_t act = data[size - 1];
    // Nibbles are swapped, and the network code's third digit goes on top of the second byte:
    // 00101 becomes 00 F1 10, and 123456 becomes 21 63 54.
    entry[0] = uint8_t(d[0] | d[1] << 4);
    entry[1] = uint8_t(d[2] | d[5] << 4);
    entry[2] = uint8_t(d[3] | d[4] << 4);
    // The firmware's bits are moved to the card's two bytes: UTRAN and E-UTRAN in this one, GSM
    // and GSM compact in the next. An input of 4, E-UTRAN alone, gives 40 00.
    entry[3] = uint8_t((act & 8 ? 0x80 : 0) | (act & 4 ? 0x40 : 0));
    entry[4] = uint8_t((act & 2 ? 0x80 : 0) | (act & 1 ? 0x40 : 0));
    return true;
}

/* Writes (entry) or deletes (nullptr) the 1-based entry `index` of the
 * preferred-operator file; index 0 writes the first empty entry. 0, or the
 * modem error the answer carries. */
uint32_t storePreferred(std::vector<uint8_t> &file, uint8_t index, const uint8_t *entry)
{
    // Each entry takes five bytes, and one whose first byte is 0xFF counts as empty.
    const unsigned entries = unsigned(file.size() / 5);
    if (index == 0 && entry != nullptr) {
        // The search counts from 0, and the increment after it turns the result into a 1-based
        // index. `index` is this function's own copy, so the caller does not learn which entry was
        // taken.
        while (index < entries && file[index * 5] != 0xFF)
            index++;
        if (index == entries)
            return kErrNotFound; /* the file is full */
        index++;
    }
    // An index of 0 that gets this far is a deletion without a number, which is refused.
    if (index == 0 || index > entries)
        return kErrInvalidParameter;
    uint8_t *slot = &file[(index - 1) * 5];
    if (entry == nullptr)
        memset(slot, 0xFF, 5);
    else
        memcpy(slot, entry, 5);
    return 0;
}

/* Requests the model accepts and answers with a plain event (par1 0). */
void plainRequest(const char *call, uint32_t id, unsigned sim, uint16_t uti, uint32_t p1 = 0, uint32_t p2 = 0)
{
    answerLater(call, [=] { rpcw::sendEvent(id, p1, p2, param3(sim, 0, uti)); });
}

// Defines a call that takes only the uti and the SIM and sends an empty answer. The lambda
// captures nothing, so `id` must be a constant; a local variable would not compile.
#define SIM_REQUEST(call, id)                                                                                        \
    cfw::calls().call = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {                                              \
        if (!present(simWorld(sim)))                                                                                 \
            return kErrNoSim;                                                                                        \
        plainRequest(#call, id, sim, uti);                                                                           \
        return 0;                                                                                                    \
    }

void installRest()
{
    SIM_REQUEST(CFW_SimClose, kEvSimCloseRsp);
    cfw::calls().CFW_SimReadPreferPLMN = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        // The list goes out as stored, five bytes an entry with empty ones included, and par2 is
        // its size in bytes.
        const std::vector<uint8_t> file = s->card.preferredOperators;
        const unsigned simNo = sim;
        answerLater("CFW_SimReadPreferPLMN", [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_GET_PREF_OPERATOR_LIST_RSP(0, uint32_t(file.size()),
                                                                       param3(simNo, 0, uti), file.data(), nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimGetPrefOperatorListMaxNum = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        if (!present(simWorld(sim)))
            return kErrNoSim;
        plainRequest("CFW_SimGetPrefOperatorListMaxNum", kEvSimPrefOperatorMaxRsp, sim, uti,
                     kPreferredOperatorEntries);
        return 0;
    };
    cfw::calls().CFW_SimGetACM = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        plainRequest("CFW_SimGetACM", kEvSimGetAcmRsp, sim, uti, s->acm);
        return 0;
    };
    cfw::calls().CFW_SimGetEID = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        std::vector<uint8_t> eid;
        {
            // A card without a usable EID is no error: the answer arrives with size 0.
            HostAllocScope host;
            if (!eidBytes(s->card.eid, eid))
                eid.clear(); /* a plain UICC: no EID */
        }
        const unsigned simNo = sim;
        answerLater("CFW_SimGetEID", [=] {
            rpcw::cfw::sendEvent_EV_CFW_SIM_GET_EID_RSP(0, uint32_t(eid.size()), param3(simNo, 0, uti), eid.data(),
                                                        nullptr);
        });
        return 0;
    };
    SIM_REQUEST(CFW_SimGetCdmaImsi, EV_CFW_SIM_GET_CDMA_IMSI_RSP);
    cfw::calls().CFW_SimGetOperationTimes = []() -> uint32_t { return 0; };
    // An empty slot still counts as success, because startCard then reports the no-SIM phase.
    cfw::calls().CFW_SimInit = [](bool, CFW_SIM_ID sim) -> uint32_t {
        if (simWorld(sim) == nullptr)
            return kErrInvalidParameter;
        startCard(sim);
        return 0;
    };
    cfw::calls().CFW_SimInitStage1 = [](CFW_SIM_ID sim) -> uint32_t {
        return present(simWorld(sim)) ? 0 : kErrNoSim;
    };
    cfw::calls().CFW_CfgGetSimSwitch = [](uint8_t *n) -> uint32_t {
        *n = gSlotInUse;
        return 0;
    };
    cfw::calls().CFW_SwitchDualSimSlot = [](uint8_t slot) -> uint32_t {
        if (slot >= 2)
            return kErrInvalidParameter;
        // swapSlots only toggles, so asking for the slot already in use must not reach it. The new
        // card stays switched off after this call.
        if (slot != gSlotInUse)
            swapSlots();
        return 0;
    };
    cfw::calls().CFW_SimWritePreferPLMN = [](uint8_t index, uint8_t *data, uint8_t size, uint16_t uti,
                                             CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        uint8_t entry[5];
        if (!preferredEntry(data, size, entry))
            return kErrInvalidParameter;
        // A size of 1 is a deletion and is passed on as a null entry, since `entry` was not filled
        // then.
        const uint32_t result = storePreferred(s->card.preferredOperators, index, size == 1 ? nullptr : entry);
        const unsigned simNo = sim;
        answerLater("CFW_SimWritePreferPLMN", [=] {
            // The call itself returns 0 even if the list refused the entry. Par1 is then the error
            // with type 0xF0, and on success the index as requested.
            rpcw::sendEvent(kEvSimWritePreferPlmnRsp, result == 0 ? index : result, 0,
                            param3(simNo, result == 0 ? 0 : 0xF0, uti));
        });
        return 0;
    };
    cfw::calls().CFW_SimListPbkEntries = [](uint8_t storage, uint16_t start, uint16_t end, uint16_t uti,
                                            CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (const uint32_t err = readable(s, kEfMsisdn))
            return err;
        if (storage != kPbkOwnNumbers) {
            /* The other phone books are empty: no entries. */
            plainRequest("CFW_SimListPbkEntries", EV_CFW_SIM_LIST_PBK_ENTRY_RSP, sim, uti);
            return 0;
        }
        std::vector<uint8_t> entries;
        {
            HostAllocScope host;
            entries = msisdnEntries(s->card, start, end);
        }
        const unsigned simNo = sim;
        answerLater("CFW_SimListPbkEntries", [=] {
            // Par2 counts entries, not bytes: 160 bytes of data are reported as 2.
            rpcw::cfw::sendEvent_EV_CFW_SIM_LIST_PBK_ENTRY_RSP(0, uint32_t(entries.size() / 80), param3(simNo, 0, uti),
                                                               entries.data(), nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimGetPbkStrorageInfo = [](uint8_t storage, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        CFW_PBK_STRORAGE_INFO info{};
        // These figures hold for the phone books other than the own numbers, whose entry count is
        // taken from the file below.
        info.index = 250;
        info.iNumberLen = 20;
        info.txtLen = 14;
        if (storage == kPbkOwnNumbers) {
            /* EF MSISDN: its records, ten bytes of digits each. */
            info.index = uint16_t(s->card.files[kEfMsisdn].size() / kMsisdnRecord);
            info.iNumberLen = 10;
        }
        const unsigned simNo = sim;
        answerLater("CFW_SimGetPbkStrorageInfo", [=] {
            // `info` is the copy held by the lambda, so the pointer does not refer to the local
            // variable of the finished call.
            rpcw::cfw::sendEvent_EV_CFW_SIM_GET_PBK_STRORAGE_INFO_RSP(0, sizeof info, param3(simNo, 0, uti), &info,
                                                                      nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_SimSetACM = [](uint32_t, uint8_t *pin2, uint8_t size, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (!present(s))
            return kErrNoSim;
        const uint32_t error = sameCode(pin2, size, s->card.pin2) ? 0 : kErrWrongPassword;
        if (error == 0)
            s->acm = 0; /* the meter is reset */
        answerAuth("CFW_SimSetACM", kEvSimSetAcmRsp, sim, uti, error);
        return 0;
    };
    cfw::calls().CFW_SimGetOperatorNameV2 = [](uint8_t *, uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        if (!present(simWorld(sim)))
            return kErrNoSim;
        plainRequest("CFW_SimGetOperatorNameV2", kEvSimPrefOperatorMaxRsp + 1, sim, uti);
        return 0;
    };
    cfw::calls().CFW_SimWakeup = [](uint16_t uti, CFW_SIM_ID sim, bool) -> uint32_t {
        if (!present(simWorld(sim)))
            return kErrNoSim;
        plainRequest("CFW_SimWakeup", kEvSimWakeupRsp, sim, uti);
        return 0;
    };
    cfw::calls().CFW_SimCloseEx = [](uint16_t uti, CFW_SIM_ID sim, bool) -> uint32_t {
        if (!present(simWorld(sim)))
            return kErrNoSim;
        // Answers with the same id as CFW_SimClose. Neither of them changes cardPowered here.
        plainRequest("CFW_SimCloseEx", kEvSimCloseRsp, sim, uti);
        return 0;
    };
    cfw::calls().CFW_SimSelectApplication = [](uint8_t *, uint8_t length, uint8_t channel, uint16_t uti,
                                               CFW_SIM_ID sim) -> uint32_t {
        if (!present(simWorld(sim)))
            return kErrNoSim;
        // The application's name is not compared with anything, only its length is checked. Par1
        // returns the channel.
        if (length == 0 || length > 16)
            return kErrInvalidParameter;
        plainRequest("CFW_SimSelectApplication", kEvSimSelectApplicationRsp, sim, uti, channel);
        return 0;
    };
    cfw::calls().CFW_SimManageChannel = [](uint8_t command, uint8_t channel, uint16_t uti,
                                           CFW_SIM_ID sim) -> uint32_t {
        if (!present(simWorld(sim)))
            return kErrNoSim;
        /* Opening gives the lowest free channel of 1..3 (every channel
         * reaches the same files); closing frees it. */
        uint8_t &open = gOpenChannels[sim];
        // Command 0 opens; a different value closes the given channel. When 1 to 3 are all taken,
        // the call fails at once and no event follows.
        if (command == 0) {
            uint8_t n = 1;
            while (n <= 3 && (open & (1u << n)) != 0)
                n++;
            if (n > 3)
                return kErrNotFound;
            open = uint8_t(open | 1u << n);
            channel = n;
        } else {
            if (channel < 1 || channel > 3 || (open & (1u << channel)) == 0)
                return kErrInvalidParameter;
            open = uint8_t(open & ~(1u << channel));
        }
        plainRequest("CFW_SimManageChannel", kEvSimManageChannelRsp, sim, uti, channel);
        return 0;
    };
    cfw::calls().CFW_SetSimFileUpdateCountMode = [](uint8_t, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_GetSimFileUpdateCount = [](uint8_t, uint8_t, CFW_SIM_ID) -> uint16_t { return 0; };
    cfw::calls().SimSelectApplicationReqV2 = [](uint8_t *, uint8_t, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        return present(simWorld(sim)) ? 0 : kErrNoSim;
    };
    cfw::calls().SimPollOffReq = [](CFW_SIM_ID sim) -> uint32_t { return simWorld(sim) ? 0 : kErrInvalidParameter; };
    cfw::calls().SimSendStatusReq = [](uint8_t, CFW_SIM_ID sim) -> uint32_t {
        return present(simWorld(sim)) ? 0 : kErrNoSim;
    };
    cfw::calls().CFW_SimPollReq = [](uint32_t, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_GetUsimAID = [](uint8_t *aid, uint8_t *length, CFW_SIM_ID) {
        static const uint8_t kUsim[] = {0xA0, 0x00, 0x00, 0x00, 0x87, 0x10, 0x02, 0xFF, 0x86, 0xFF, 0xFF, 0x89};
        // On entry *length is the room in the buffer, with 0 read as 20. A smaller room gets a
        // shortened id, and *length then tells how many bytes were written.
        const uint8_t n = std::min<uint8_t>(*length == 0 ? 20 : *length, sizeof kUsim);
        memcpy(aid, kUsim, n);
        *length = n;
    };
    cfw::calls().CFW_SimRefreshFiles = [](uint8_t *, uint8_t count, uint16_t, CFW_SIM_ID sim) -> uint32_t {
        return present(simWorld(sim)) && count <= 32 ? 0 : kErrInvalidParameter;
    };
    cfw::calls().CFW_SimGetLanguage = [](uint8_t *lang, uint8_t *num, CFW_SIM_ID sim) -> bool {
        if (!present(simWorld(sim)))
            return false;
        // Two letters without a terminator, so the caller must go by the count of languages.
        memcpy(lang, "en", 2);
        *num = 1;
        return true;
    };
    cfw::calls().CFW_DecodeCDMAImsi = [](uint8_t *, uint8_t *) -> bool { return false; };
    cfw::calls().CFW_SimSetAttribute = [](uint32_t, CFW_SIM_ID sim) -> uint32_t {
        return simWorld(sim) ? 0 : kErrInvalidParameter;
    };
}

} // namespace

// Tells whether the card can be used, and decides about start-up phases and registration. A card
// refused by the SIM lock is not ready, though it waits for neither PIN nor PUK.
bool simReady(const SimWorld &s)
{
    return s.present && s.authStatus != kAuthSimPin && s.authStatus != kAuthSimPuk &&
           s.authStatus != kAuthNetworkPin && s.authStatus != kAuthPin1Blocked;
}

void resetSimCards()
{
    // Forgetting the started ICCIDs keeps the first start after a reset from being flagged as a
    // changed card.
    memset(gStartedIccid, 0, sizeof gStartedIccid);
    gSlotInUse = 0;
    gOtherSlotFull = false;
    {
        HostAllocScope host;
        gOtherSlotCard = SimCard{};
    }
    for (unsigned sim = 0; sim < kSims; sim++) {
        SimWorld *s = simWorld(sim);
        HostAllocScope host;
        s->card = SimCard{};
        // Gives each SIM its own identity: SIM 0 gets the final digits 0 and 9, SIM 1 gets 1 and
        // 8. It must come before fillFiles, which copies both numbers into the files.
        s->card.iccid[19] = char('0' + sim);
        s->card.imsi[14] = char('0' + 9 - sim);
        fillFiles(s->card);
        s->calls.clear();
        s->sent.clear();
    }
    resetToolkit();
    resetVirtualCards();
}

void installSimCard()
{
    memset(gOpenChannels, 0, sizeof gOpenChannels);
    installAuth();
    installFiles();
    installRest();
    installToolkit();
}

// Takes the card out but leaves its data in s->card, so the one-argument simInserted can put the
// same card back with its PIN attempts and own number.
bool simRemoved(unsigned sim)
{
    Lock lock(chipLock());
    SimWorld *s = simWorld(sim);
    if (s == nullptr)
        return false;
    setSimPresent(sim, false);
    gOpenChannels[sim] = 0; /* the card's channels leave with it */
    {
        HostAllocScope host;
        s->calls.clear();
    }
    s->cardPowered = false;
    sendPhase(sim, kPhaseNoSim, 0);
    return true;
}

bool simInserted(unsigned sim)
{
    Lock lock(chipLock());
    SimWorld *s = simWorld(sim);
    // Hands over the slot's own card by reference. The overload takes the lock a second time, so
    // chipLock() has to allow that from the same thread.
    return s != nullptr && simInserted(sim, s->card);
}

bool simInserted(unsigned sim, const SimCard &card)
{
    Lock lock(chipLock());
    SimWorld *s = simWorld(sim);
    // The lengths are limits of the code above: twenty ICCID digits fill ten BCD bytes and the
    // remembered ICCID, and fifteen IMSI digits fill the nine-byte file.
    if (s == nullptr || card.iccid.size() != 20 || card.imsi.size() < 6 || card.imsi.size() > 15)
        return false;
    {
        HostAllocScope host;
        // Skips the copy when the slot's own card is put back.
        if (&card != &s->card)
            s->card = card;
        fillFiles(s->card);
    }
    s->present = true;
    // A card that was unlocked before removal asks for its PIN again. Used-up attempts come first
    // and lead to the PUK.
    s->authStatus = s->card.pin1Tries == 0 ? kAuthSimPuk : s->card.pinEnabled ? kAuthSimPin : kAuthPin1Disabled;
    setTries(*s);
    // Must run before startCard, which reports authStatus as it finds it at that moment.
    applySimLock();
    startCard(sim);
    if (simReady(*s) && s->comm != 0)
        setRegistration(sim, Reg::Home);
    return true;
}

bool setOtherSlotCard(bool full, const SimCard &card)
{
    Lock lock(chipLock());
    // An empty slot needs no valid card, so the numbers are checked only when `full` is true. A
    // refusal leaves the other slot as it was.
    if (full && (card.iccid.size() != 20 || card.imsi.size() < 6 || card.imsi.size() > 15))
        return false;
    HostAllocScope host;
    // Nothing is announced here. The card comes into play when CFW_SwitchDualSimSlot brings its
    // slot behind SIM 0.
    gOtherSlotCard = card;
    fillFiles(gOtherSlotCard);
    gOtherSlotFull = full;
    return true;
}

uint8_t simSlotInUse()
{
    Lock lock(chipLock());
    return gSlotInUse;
}

// Puts the card into a named PIN state and adjusts the counters to match it. An unknown name
// returns false before anything is changed. With an empty slot the state is stored but no event
// goes out.
bool setPinState(unsigned sim, const std::string &state)
{
    Lock lock(chipLock());
    SimWorld *s = simWorld(sim);
    if (s == nullptr)
        return false;
    SimCard &c = s->card;
    if (state == "ready") {
        c.pinEnabled = true;
        c.pin1Tries = 3;
        s->authStatus = kAuthPin1Ready;
    } else if (state == "pin") {
        c.pinEnabled = true;
        // Attempts already used are kept, but 0 is raised to 3: a card that waits for its PIN must
        // have one left, or the countdown in enterAuth would wrap.
        c.pin1Tries = c.pin1Tries == 0 ? 3 : c.pin1Tries;
        s->authStatus = kAuthSimPin;
    } else if (state == "puk") {
        c.pinEnabled = true;
        c.pin1Tries = 0;
        // In the same way 0 becomes 10, because a card without PUK attempts could not be unblocked
        // again.
        c.puk1Tries = c.puk1Tries == 0 ? 10 : c.puk1Tries;
        s->authStatus = kAuthSimPuk;
    } else if (state == "disabled") {
        c.pinEnabled = false;
        c.pin1Tries = 3;
        s->authStatus = kAuthPin1Disabled;
    } else {
        return false;
    }
    setTries(*s);
    // The start-up phases go first and the registration follows. A card that is not ready loses
    // its registration; one that became ready registers only if it was not registered and s->comm
    // is nonzero.
    if (s->present) {
        startCard(sim); /* the card starts over in its new state */
        if (!simReady(*s))
            setRegistration(sim, Reg::NotRegistered);
        else if (s->comm != 0 && s->reg == Reg::NotRegistered)
            setRegistration(sim, Reg::Home);
    }
    return true;
}

// Like setPinState, but with exact counters. Contradictory combinations are refused before the
// first write, so a false result leaves the card unchanged.
bool setCardAuth(unsigned sim, uint8_t authStatus, uint8_t pinTries, uint8_t pukTries)
{
    Lock lock(chipLock());
    SimWorld *s = simWorld(sim);
    // 3 and 10 are the values that a correct PIN and a correct PUK restore.
    if (s == nullptr || pinTries > 3 || pukTries > 10)
        return false;
    SimCard &c = s->card;
    switch (authStatus) {
    case kAuthPin1Ready:
    case kAuthPin1Disabled:
        // A usable card with a blocked PIN1 would contradict itself.
        if (pinTries == 0)
            return false;
        break;
    case kAuthSimPin:
        if (pinTries == 0)
            return false;
        break;
    case kAuthSimPuk:
        // No PUK attempts left is the blocked state, which has its own status below.
        if (pukTries == 0)
            return false;
        pinTries = 0; /* the PIN is blocked */
        break;
    case kAuthPin1Blocked:
        pinTries = 0;
        pukTries = 0;
        break;
    // Other states cannot be set here, the SIM lock's refusal among them.
    default:
        return false;
    }
    c.pinEnabled = authStatus != kAuthPin1Disabled;
    c.pin1Tries = pinTries;
    c.puk1Tries = pukTries;
    s->authStatus = authStatus;
    setTries(*s);
    if (s->present) {
        startCard(sim); /* the card starts over in its new state */
        if (!simReady(*s))
            setRegistration(sim, Reg::NotRegistered);
        else if (s->comm != 0 && s->reg == Reg::NotRegistered)
            setRegistration(sim, Reg::Home);
    }
    return true;
}

void startCards()
{
    /* The module has one slot wired: the second reports only a card in it. */
    for (unsigned sim = 0; sim < kSims; sim++) {
        // SIM 0 is started even when its slot is empty, so the firmware gets a no-SIM phase for
        // it. An empty second slot stays silent.
        if (sim == 0 || simWorld(sim)->present)
            startCard(sim);
    }
}

// The firmware's word on whether the slot is full. It switches the card on or off but does not
// change s->present, so a "full" notice for a slot without a card still ends in the no-SIM phase.
bool simDetectNotice(unsigned sim, bool slotFull)
{
    Lock lock(chipLock());
    SimWorld *s = simWorld(sim);
    if (s == nullptr)
        return false;
    if (slotFull) {
        // This also starts the card that swapSlots left switched off.
        startCard(sim);
    } else {
        /* The card is switched off; the phase tells the waiting +CFUN. */
        s->cardPowered = false;
        sendPhase(sim, kPhasePoweredDown, 0);
    }
    return true;
}

} // namespace sim::modem::world
