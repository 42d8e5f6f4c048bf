/* The modem's world, second part: the service calls that the network
 * scenario does not drive. Settings the firmware writes are kept per SIM and
 * read back; reports (cells, statistics, addresses) come from the scenario's
 * state; requests accept and answer with their event; the radio-test mode
 * keeps its configuration. Every call of the generated table has an answer,
 * so that no firmware path meets "no such function" by accident.
 *
 * Guarded by the chip lock (handlers already hold it). */
#include <string.h>

#include <array>
#include <functional>
#include <map>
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

/* Error codes of the modem's refusals (its own code space). */
constexpr uint32_t kErrInvalidParameter = 0x10000003u;
constexpr uint32_t kErrNotFound = 0x10000004u; /* also: end of the operator table */
// Also returned where a packet context is not active, not only for a missing registration.
constexpr uint32_t kErrNotRegistered = 0x10080010u;
constexpr uint32_t kErrNoSim = 0x10000020u;
// Answer of CFW_SetUsrHisFreqInfo when its 16 places are taken and the frequency is a new one.
constexpr uint32_t kErrFull = 0x10000005u;

/* Answers of requests that the event list names only by number. */
constexpr uint32_t kEvAbortListOperatorsRsp = 507;
// Shared by CFW_AttachCSAndPS, CFW_DetachCSAndPS and CFW_AttDetach; the transaction id in the
// third parameter tells the firmware which request is answered.
constexpr uint32_t kEvGprsAttRsp = 852;
constexpr uint32_t kEvGprsActRsp = 853;

/* The radio tests answer with int32_t: 0 done, -1 refused. */
constexpr int32_t kNstRefused = -1;

// One past the last SIM, so validSim rejects it and a SIM argument from the firmware cannot reach
// the global settings.
constexpr unsigned kGlobal = kSims; /* settings that belong to no SIM */
constexpr uint8_t kDefaultGprsClass = 12; /* before anything sets the multislot class */
constexpr unsigned kMaxBlackCells = 10;
constexpr unsigned kMaxPreferredPlmns = 10;
// Highest level accepted in a byte of the power boost structure; see CFW_NwSetBandPowerBoost.
constexpr unsigned kMaxPowerBoost = 2;

/* ---- settings: one byte string per name, per SIM and one set global ---- */

struct Services {
    // Values are kept as raw bytes without a type. The size is the only thing checked on reading,
    // so a key must be written and read with types of the same size.
    std::array<std::map<std::string, std::vector<uint8_t>>, kSims + 1> settings;
    // Holds the id handed out last, not the coming one; 0 means that none was given since the
    // reset.
    uint8_t nextUti = 0;
};

Services &services()
{
    static Services s;
    return s;
}

// Stores the object's bytes, replacing an older value of any size. T must be trivially copyable,
// and a pointer inside it would be kept only as an address. The SIM index is not checked here.
template <typename T>
void put(unsigned sim, const std::string &key, const T &value)
{
    HostAllocScope host;
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    services().settings[sim][key].assign(p, p + sizeof value);
}

// Gives the fallback when the key is missing or was stored with another size, and does not create
// the key. Bytes are copied into a real T, so the vector's alignment does not matter.
template <typename T>
T get(unsigned sim, const std::string &key, const T &fallback)
{
    auto &m = services().settings[sim];
    auto it = m.find(key);
    if (it == m.end() || it->second.size() != sizeof(T))
        return fallback;
    T value;
    memcpy(&value, it->second.data(), sizeof value);
    return value;
}

} // namespace

// Reads a setting without knowing its type, for maintValue. Values of 1 to 4 bytes are
// zero-extended on a little-endian host: a stored uint8_t 5 gives 5, while an int8_t of -3 gives
// 253. Larger structures give the fallback.
uint32_t settingValue(unsigned sim, const std::string &key, uint32_t fallback)
{
    if (sim > kSims)
        return fallback;
    auto &m = services().settings[sim];
    auto it = m.find(key);
    if (it == m.end() || it->second.empty() || it->second.size() > sizeof(uint32_t))
        return fallback;
    uint32_t value = 0;
    memcpy(&value, it->second.data(), it->second.size());
    return value;
}

namespace {

/* The PSM timers the network grants: what the module asked for with
 * CFW_GprsSetPsm (enable, bitmap, T3324, T3412 as 3GPP timer bytes), or none
 * when it asked for no PSM or a timer is deactivated. Granted at the
 * registration the question follows, so nothing has run off yet. */
CFW_NET_DL_PSM_PARAM grantedPsm(unsigned sim)
{
    // Seconds per unit, indexed by the top three bits of the timer byte. The unit value 7, a
    // deactivated timer, has no place here, so the range check below must come before the lookup.
    static const uint32_t kT3412Unit[7] = {600, 3600, 36000, 2, 30, 60, 1152000};
    // T3324 uses other units than T3412. Only 0 to 2 have an entry; higher unit values are treated
    // like a deactivated timer.
    static const uint32_t kT3324Unit[3] = {2, 60, 600};
    CFW_NET_DL_PSM_PARAM out{};
    // Laid out by CFW_GprsSetPsm as enable, bitmap, T3324, T3412. Without such a request the zeros
    // make the enable byte 0, and no PSM is granted.
    const std::array<uint8_t, 4> asked = get<std::array<uint8_t, 4>>(sim, "psm", std::array<uint8_t, 4>{});
    const uint8_t t3324 = asked[2], t3412 = asked[3];
    if (asked[0] == 0 || (t3412 >> 5) > 6 || (t3324 >> 5) > 2)
        return out;
    out.psmActive = 1;
    // The low five bits are the count. T3412 0x21 is unit 1 with count 1, so 3600 s; T3324 0x05 is
    // unit 0 with count 5, so 10 s. The remaining time equals the full time.
    out.t3412Len = out.t3412RemainLen = (t3412 & 0x1F) * kT3412Unit[t3412 >> 5];
    out.t3324Len = out.t3324RemainLen = (t3324 & 0x1F) * kT3324Unit[t3324 >> 5];
    return out;
}

// Builds the key of a numbered setting, for example minQos:3 for context 3; the colon keeps a name
// ending in a digit apart from its number.
std::string keyOf(const char *name, unsigned n) { return std::string(name) + ":" + std::to_string(n); }

bool validSim(uint32_t sim) { return sim < kSims; }
// Context ids start at 1 and index the contexts array directly, so the highest valid id is
// kContexts - 1.
bool validCid(uint8_t cid) { return cid >= 1 && cid < kContexts; }
// Asks for the card as well as the registration state, so a leftover state without a card does not
// count as service.
bool registered(const SimWorld &s) { return s.present && (s.reg == Reg::Home || s.reg == Reg::Roaming); }

uint32_t param3(unsigned sim, uint8_t type, uint16_t uti) { return CFW_EVENT_PARAM3(sim, type, uti); }

/* A request's answer event (answerLater, under this file's short name). */
template <typename F> void answer(const char *call, const F &send) { answerLater(call, send); }

// For answers that are complete in their three parameters. They are captured by value, as the
// event goes out after the caller has returned.
void answerEvent(const char *call, uint32_t id, uint32_t p1, uint32_t p2, uint32_t p3)
{
    answer(call, [=] { rpcw::sendEvent(id, p1, p2, p3); });
}

/* ---- what the scenario's state looks like in the reports ---- */

uint8_t bcd(char hi, char lo) { return uint8_t(((lo - '0') & 0xF) << 4 | ((hi - '0') & 0xF)); }

// Packs a PLMN with the digits swapped in each byte, the third MNC digit in the upper half of the
// middle byte. 26201 becomes 62 F2 10 and 310260 becomes 13 00 62. The string must have at least
// five digits, since they are read without a check.
void plmnBcd(const std::string &plmn, uint8_t *out)
{
    // Chosen so that subtracting '0' gives 15, the filler nibble of a two-digit MNC.
    const char d3 = plmn.size() > 5 ? plmn[5] : char('0' + 0xF);
    out[0] = bcd(plmn[0], plmn[1]);
    out[1] = uint8_t(((d3 - '0') & 0xF) << 4 | ((plmn[2] - '0') & 0xF));
    out[2] = bcd(plmn[3], plmn[4]);
}

/* The GSM band of an ARFCN as the engineering mode numbers it: 9 GSM 900,
 * 18 GSM 1800, 19 GSM 1900 (the 1900 numbers overlap 1800's: not told
 * apart here), 8 GSM 850. */
uint8_t gsmBandOf(uint32_t arfcn)
{
    // The GSM 900 numbers come in two pieces, 0 to 124 and 975 to 1023. ARFCN 62 gives 9 and 190
    // gives 8; whatever fits neither range, such as 700, gives 18.
    if (arfcn <= 124 || (arfcn >= 975 && arfcn <= 1023))
        return 9;
    if (arfcn >= 128 && arfcn <= 251)
        return 8;
    return 18;
}

void plmnDigits(const std::string &plmn, uint8_t *out)
{
    // One digit per byte, not packed: 00101 becomes 0 0 1 0 1 F. This is the form of the ids in
    // kOperators, so the two can be compared with memcmp.
    for (unsigned i = 0; i < 6; i++)
        out[i] = i < plmn.size() ? uint8_t(plmn[i] - '0') : 0xF;
}

/* LTE bands by downlink EARFCN (the uplink numbers lie 18000 higher). */
struct Band {
    // Both ends of the channel range belong to the band.
    uint16_t band;
    uint32_t first, last;
};
constexpr Band kLteBands[] = {
    {1, 0, 599},         {3, 1200, 1949},     {5, 2400, 2649},     {8, 3450, 3799},     {20, 6150, 6449},
    {28, 9210, 9659},    {34, 36200, 36349},  {38, 37750, 38249},  {39, 38250, 38649},  {40, 38650, 39649},
    {41, 39650, 41589},
};
constexpr uint32_t kUplinkOffset = 18000;

// Finds the band of a channel number, or 0 when the table has none, which callers use as not
// supported. Uplink 19300 is compared with the ranges shifted by 18000, so it falls into band 3
// like downlink 1300; 38000 is band 38 in either direction.
uint16_t bandOf(uint32_t earfcn, bool uplink)
{
    for (const Band &b : kLteBands) {
        /* TDD bands share one number range for both directions. */
        const bool tdd = b.band >= 33;
        // Shifts the limits instead of the number, so a small uplink number cannot underflow. The
        // shifted FDD ranges end at 27659, below the first TDD range at 36200, so no number
        // matches two bands.
        const uint32_t off = uplink && !tdd ? kUplinkOffset : 0;
        if (earfcn >= b.first + off && earfcn <= b.last + off)
            return b.band;
    }
    return 0;
}

/* Measurements as the modem reports them (3GPP TS 36.133): RSRP index
 * dBm + 140 (0..97), RSRQ index 2 (dB + 20) (0..34), SINR index
 * 2 (dB + 23). */
int16_t clampIdx(int v, int lo, int hi) { return int16_t(v < lo ? lo : v > hi ? hi : v); }
/* A full scan is between its LTE and its GSM phase. */
bool gScanRunning[kSims];

// -95 dBm gives 45. Levels below -140 dBm stay at 0 and levels above -43 dBm at 97.
int16_t rsrpIndex(int16_t dbm) { return clampIdx(dbm + 140, 0, 97); }
// -10 dB gives 20. The half-dB steps are why the sum is doubled before clamping to 34.
int16_t rsrqIndex(int16_t db) { return clampIdx((db + 20) * 2, 0, 34); }

uint16_t cellBand(const Cell &c);

/* One phase of the full scan (0 LTE, 1 GSM): every cell of the world the
 * radio hears, the serving one first, as the modem's answer block. */
void sendScanPhase(const SimWorld &s, unsigned sim, uint16_t uti, uint8_t phase)
{
    // The answer is one byte block: a header, then the records of this phase one after another. It
    // is built completely here, so the event shows the cells as they were at the time of the
    // request.
    std::vector<uint8_t> block;
    {
        HostAllocScope host;
        NW_FREQ_SCAN_ALL_INFO head{};
        // This field carries the phase number; the numbers of cells are in the two fields counted
        // below.
        head.nCount = phase;
        // The serving cell is put in front and the neighbours keep their order.
        std::vector<Cell> cells{s.cell};
        cells.insert(cells.end(), s.neighbours.begin(), s.neighbours.end());
        // Reserves the header's place at the start; it can only be filled in after the loop, when
        // the counts are known.
        block.resize(sizeof head);
        for (const Cell &c : cells) {
            // A cell without a PLMN of its own belongs to the serving operator.
            const std::string &plmn = c.plmn.empty() ? s.op.plmn : c.plmn;
            // Cells of both kinds are counted in both phases, before the filter below. The number
            // of records in the block is therefore the count of the phase's own kind, not the sum.
            if (c.rat == kRatLte)
                head.nLteCellNb++;
            else
                head.nGsmCellNb++;
            // Phase 0 keeps the LTE cells and phase 1 the others.
            if ((c.rat == kRatLte) != (phase == 0))
                continue;
            if (phase == 0) {
                NW_FREQ_SCAN_CELL_ALL_INFO r{};
                r.nArfcn = c.earfcn;
                // High byte first, whatever the host's order: area code 0x1234 is sent as 12 34.
                r.nTac[0] = uint8_t(c.tac >> 8);
                r.nTac[1] = uint8_t(c.tac);
                r.nPci = c.pci;
                r.nRSRP = rsrpIndex(c.rsrp);
                r.nRSRQ = rsrqIndex(c.rsrq);
                r.nRSSI = c.rssi;
                r.nBand = cellBand(c);
                // The field is unsigned and takes the plain dB value, so a negative SINR becomes
                // 0. The cell reports below use the index from sinrIndex instead.
                r.nSINR = uint16_t(c.sinr < 0 ? 0 : c.sinr);
                r.nCellId = c.cellId;
                plmnBcd(plmn, r.nPlmnId);
                // The record is appended as its raw bytes, so the layout of the structure is the
                // format the firmware parses.
                const auto *b = reinterpret_cast<const uint8_t *>(&r);
                block.insert(block.end(), b, b + sizeof r);
            } else {
                NW_GSM_FREQ_SCAN_CELL_ALL_INFO_V2 r{};
                r.nArfcn = c.earfcn;
                r.nLac[0] = uint8_t(c.tac >> 8);
                r.nLac[1] = uint8_t(c.tac);
                // The GSM record holds the level as a positive number: -71 becomes 71.
                r.nRSSI = int16_t(-c.rssi);
                // Only the lower 16 bits of the cell id fit a GSM record, again with the high byte
                // first.
                r.nCellId[0] = uint8_t(c.cellId >> 8);
                r.nCellId[1] = uint8_t(c.cellId);
                plmnBcd(plmn, r.nPlmnId);
                r.nBsic = uint16_t(c.pci & 0x3F);
                r.isgprsSupport = 1;
                const auto *b = reinterpret_cast<const uint8_t *>(&r);
                block.insert(block.end(), b, b + sizeof r);
            }
        }
        // Copied in at the end rather than written through a pointer taken earlier, because the
        // inserts may have moved the vector's storage.
        memcpy(block.data(), &head, sizeof head);
    }
    // The closure owns a copy of the block, so the data pointer given to the event stays valid
    // until it is sent. The block's size in bytes goes out as the second parameter.
    answerLater("CFW_GetFreqScanAllInfo", [=] {
        rpcw::cfw::sendEvent_EV_CFW_NW_GET_FREQSCAN_V2_RSP(0, uint32_t(block.size()), param3(sim, 0, uti),
                                                            block.data(), nullptr);
    });
}
// 12 dB gives 70. The result is limited to 0 to 127, so anything below -23 dB reads as 0.
uint16_t sinrIndex(int16_t db) { return uint16_t(clampIdx((db + 23) * 2, 0, 127)); }
/* 20 MHz: the downlink bandwidth in resource blocks. */
constexpr uint16_t kBandwidthRb = 100;

// A band given with the cell takes precedence over the one derived from its channel number, which
// also allows channels that kLteBands does not list.
uint16_t cellBand(const Cell &c) { return c.band != 0 ? c.band : bandOf(c.earfcn, false); }

// Fills the serving-cell record in its newer, larger form. netInfo cuts it down for the older one,
// so the conversions exist only once.
void fillScell(const SimWorld &s, cfw_lteScell_t_V2 *c)
{
    plmnBcd(s.op.plmn, c->plmn);
    c->roamingFlag = s.reg == Reg::Roaming;
    c->bandInfo = cellBand(s.cell);
    c->dlEarfcn = s.cell.earfcn;
    c->pcid = s.cell.pci;
    c->rsrp = rsrpIndex(s.cell.rsrp);
    c->rsrq = rsrqIndex(s.cell.rsrq);
    c->Srxlev = s.cell.srxlev;
    c->bandwidth = kBandwidthRb;
    c->ulBandWidth = kBandwidthRb;
    c->SINR = sinrIndex(s.cell.sinr);
    // The LTE cell id holds the base station in its upper bits and the cell in its lowest eight:
    // 0x12345 splits into 0x123 and 0x45.
    c->enodeBID = s.cell.cellId >> 8;
    c->cellId = uint16_t(s.cell.cellId & 0xFF);
    c->tac = s.cell.tac;
    /* Non-zero: FDD; TDD bands are numbered from 33 on. */
    const bool tdd = c->bandInfo >= 33;
    // A band that could not be determined is 0 and so counts as FDD. The two flags are kept
    // opposite to each other.
    c->netMode = tdd ? 0 : 1;
    c->tsMode = tdd ? 1 : 0;
    // Stored in sixteenths: a level of -80 becomes -1280, while the rssi field below keeps -80.
    c->rxPower = int16_t(s.cell.rssi * 16);
    c->rssi = s.cell.rssi;
}

// Uses the same scales and cell-id split as fillScell, so serving and neighbour values can be
// compared directly.
void fillNcellCommon(const SimWorld &s, const Cell &n, cfw_lteNcell_t_V2 *c)
{
    c->frequency = n.earfcn;
    c->pcid = n.pci;
    c->bandWidth = kBandwidthRb;
    c->rsrp = rsrpIndex(n.rsrp);
    c->rsrq = rsrqIndex(n.rsrq);
    c->Srxlev = n.srxlev;
    c->sinr = sinrIndex(n.sinr);
    c->rssi = n.rssi;
    c->cellAccRelInfo.validFlag = 1;
    // A neighbour without a PLMN is reported under the serving operator's, as in the scan.
    plmnBcd(n.plmn.empty() ? s.op.plmn : n.plmn, c->cellAccRelInfo.plmn);
    c->cellAccRelInfo.enodeBID = n.cellId >> 8;
    c->cellAccRelInfo.cellId = uint16_t(n.cellId & 0xFF);
    c->cellAccRelInfo.tac = n.tac;
}

/* The older record has no SINR and RSSI per neighbour. */
void fillNcell(const SimWorld &s, const Cell &n, cfw_lteNcell_t_V2 *c) { fillNcellCommon(s, n, c); }
// Fills a temporary newer record and copies over the fields both forms have. Going field by field
// is necessary, because the missing members mean the layouts need not line up. A field added to
// the common part has to be copied here too.
void fillNcell(const SimWorld &s, const Cell &n, cfw_lteNcell_t *c)
{
    cfw_lteNcell_t_V2 full{};
    fillNcellCommon(s, n, &full);
    c->frequency = full.frequency;
    c->pcid = full.pcid;
    c->bandWidth = full.bandWidth;
    c->rsrp = full.rsrp;
    c->rsrq = full.rsrq;
    c->Srxlev = full.Srxlev;
    c->cellAccRelInfo = full.cellAccRelInfo;
}

// Common to the old and the new report structure. The type of the neighbour array selects the
// matching fillNcell overload, so only the record forms differ between the calls.
template <typename Info>
uint32_t netInfo(Info *out, uint32_t sim)
{
    const SimWorld *s = simWorld(sim);
    if (s == nullptr)
        return kErrInvalidParameter;
    // Comes before the registration check, so a caller that ignores the refusal finds zeros and
    // not leftovers.
    memset(out, 0, sizeof *out);
    if (!registered(*s))
        return kErrNotRegistered;
    cfw_lteScell_t_V2 c{};
    fillScell(*s, &c);
    /* The first part of the serving-cell record is common to both forms. */
    static_assert(sizeof(out->nwCapabilityLte.lteScell) <= sizeof c);
    // Copies only as many bytes as the caller's form has. This relies on the older record being a
    // leading part of the newer one; the assertion checks the size, not the order of the members.
    memcpy(&out->nwCapabilityLte.lteScell, &c, sizeof out->nwCapabilityLte.lteScell);
    // The report's array is fixed at kMaxNeighbours; further neighbours are left out, and the
    // count written below matches what is really filled.
    const size_t n = s->neighbours.size() < kMaxNeighbours ? s->neighbours.size() : kMaxNeighbours;
    out->nwCapabilityLte.lteNcellNum = uint16_t(n);
    for (size_t i = 0; i < n; i++)
        fillNcell(*s, s->neighbours[i], &out->nwCapabilityLte.lteNcell[i]);
    // The operator and roaming flag are also given in the GSM part, whatever RAT the serving cell
    // uses.
    plmnBcd(s->op.plmn, out->ueCapabilityGsm.Plmn);
    out->ueCapabilityGsm.Roaming = s->reg == Reg::Roaming;
    return 0;
}

/* ---- the operator table, in the modem's memory (the firmware reads it
 * through the pointers it is given and never frees them) ---- */

struct OperatorEntry {
    // Six digits, one per byte, with 0xF in the sixth place for a two-digit MNC. This is not the
    // packed form of plmnBcd.
    uint8_t id[6];
    // The names are stored inside the entry, so pointers handed to the firmware point into the
    // static table and stay valid.
    char longName[32];
    char shortName[16];
};
constexpr OperatorEntry kOperators[] = {
    {{0, 0, 1, 0, 1, 0xF}, "Test Network", "TestNet"},
    {{2, 6, 2, 0, 1, 0xF}, "Visited", "Vis"},
    {{3, 1, 0, 2, 6, 0}, "Test Network US", "TestUS"},
};
// Also sizes the answer list of CFW_NwGetAvailableOperators, so a new table row needs no other
// change there.
constexpr uint32_t kOperatorCount = sizeof kOperators / sizeof kOperators[0];

// Compares six bytes including the filler, so the caller must pass a full six-byte id; 310 26 and
// 310 260 are different operators. Gives null when the id is not in the table.
const OperatorEntry *operatorById(const uint8_t *id)
{
    for (const OperatorEntry &e : kOperators) {
        if (memcmp(e.id, id, 6) == 0)
            return &e;
    }
    return nullptr;
}

// Removes the const only because the call signatures ask for it. The table is constexpr, so the
// receiver may read through the pointer but must not write.
uint8_t *modemPointer(const char *p) { return reinterpret_cast<uint8_t *>(const_cast<char *>(p)); }

/* ---- handlers ---- */

/* A setting of one SIM: stored and read back. */
#define SIM_SETTER(call, type, key)                                                                                  \
    cfw::calls().call = [](type value, CFW_SIM_ID sim) -> uint32_t {                                                \
        if (!validSim(sim))                                                                                          \
            return kErrInvalidParameter;                                                                             \
        put(sim, key, value);                                                                                        \
        return 0;                                                                                                    \
    }
// An invalid SIM returns 0, which the caller cannot tell from a stored 0. The stored type must
// have the size the setter uses, or get returns the fallback for good; the return type may be
// wider, as for the electronic fence.
#define SIM_GETTER(call, rtype, type, key, fallback) \
    cfw::calls().call = [](CFW_SIM_ID sim) -> rtype { return validSim(sim) ? rtype(get<type>(sim, key, fallback)) : rtype(0); }

// Handlers for the module as a whole: ids, radio temperature and power, codec tables, start-up
// flags and the radio test. Settings without a SIM go to kGlobal.
void installDevice()
{
    cfw::calls().CFW_GetFreeUTI = [](uint32_t, uint8_t *uti) -> uint32_t {
        /* 8-bit transaction ids, 0 never handed out. */
        uint8_t &next = services().nextUti;
        // Runs 1, 2 and so on to 255 and then starts at 1 again: 254 % 255 + 1 is 255 and 255 %
        // 255 + 1 is 1. Ids are reused after a full round without checking for requests still
        // open.
        next = uint8_t(next % 255 + 1);
        *uti = next;
        return 0;
    };
    cfw::calls().CFW_ShellControl = [](uint8_t command) -> uint32_t {
        put(kGlobal, "shell", command);
        return 0;
    };
    cfw::calls().CFW_CfgSetCharacterSet = [](uint8_t chset) -> uint32_t {
        put(kGlobal, "chset", chset);
        return 0;
    };
    cfw::calls().CFW_CfgSetConnectResultFormatCode = [](uint8_t v) -> uint32_t {
        put(kGlobal, "connectFormat", v);
        return 0;
    };
    // Reads 25 for as long as no value is stored under this key.
    cfw::calls().CFW_GetRFTemperature = [](uint32_t *temp) -> uint32_t {
        *temp = get<uint32_t>(kGlobal, "rfTemperature", 25);
        return 0;
    };
    /* The transmit power range per band in power-control levels (rat 0
     * GSM, 1 LTE; the lower level first). Reading answers nonzero when a
     * range was set for the band, 0 when the modem keeps none. */
    cfw::calls().CFW_SetRFFreqPwrRange = [](uint16_t mode, uint16_t band, uint16_t low, uint16_t high) -> uint32_t {
        // GSM bands count from 0 to 3 and LTE bands from 1 to 66, so the limits depend on the
        // mode. Equal levels are accepted as a range of one.
        if (mode > 1 || (mode == 0 && band > 3) || (mode == 1 && (band < 1 || band > 66)) || low > high)
            return kErrInvalidParameter;
        // The mode is part of the key, so GSM band 3 (key number 3) and LTE band 3 (key number
        // 65539) stay separate. The levels share one word: low 5 and high 20 are kept as
        // 0x00140005.
        put(kGlobal, keyOf("rfPower", uint32_t(mode) << 16 | band), uint32_t(low) | uint32_t(high) << 16);
        return 0;
    };
    cfw::calls().CFW_GetRFFreqPwrRange = [](uint16_t mode, uint16_t band, uint16_t *low, uint16_t *high) -> uint32_t {
        const uint32_t none = ~0u;
        // A marker value is used for no range, since 0 would be a legitimate pair of levels. When
        // none is kept, the output pointers are not written.
        const uint32_t v = get<uint32_t>(kGlobal, keyOf("rfPower", uint32_t(mode) << 16 | band), none);
        if (v == none)
            return 0;
        *low = uint16_t(v);
        *high = uint16_t(v >> 16);
        return 1;
    };
    cfw::calls().Cfw_SetTimezone = [](int8_t tz) -> bool {
        put(kGlobal, "timezone", tz);
        return true;
    };
    cfw::calls().CFW_UpdateNV = [](bool) -> bool { return true; };
    cfw::calls().CFW_CfgGetPocEnable = []() -> uint8_t { return 0; };
    cfw::calls().CFW_NwSetSimSwich = [](uint8_t ongoing) -> uint32_t {
        put(kGlobal, "simSwitch", ongoing);
        return 0;
    };
    cfw::calls().CFW_NwSetPocSimIndex = [](CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        put(kGlobal, "pocSim", uint32_t(sim));
        return 0;
    };
    /* The codec's calibration: per mode and path a table of 16 rows of 16
     * hexadecimal characters behind a 9-character head; control 3 reads
     * it, control 2 writes the 256 characters after the head. */
    cfw::calls().CSW_SetAudioCodecCalibParam = [](uint8_t *resultcode, uint8_t *hasMsg, uint8_t *msg, uint8_t mode,
                                                  uint8_t path, uint8_t ctrl, uint8_t *param,
                                                  uint16_t len) -> uint32_t {
        // The tables outlive the call, so both their creation and their later growth happen inside
        // this scope.
        HostAllocScope host;
        // Kept outside Services, so resetServices does not clear them; written tables last until
        // the process ends.
        static std::map<int, std::string> tables;
        // Paths must stay below 16 for this key to be unique: mode 1 path 0 and mode 0 path 16
        // would both be 16. A new table starts as 256 zero characters.
        std::string &t = tables[mode * 16 + path];
        if (t.empty())
            t.assign(256, '0');
        *resultcode = 0;
        *hasMsg = 0;
        if (ctrl == 3) {
            // The head is 5 + 4 characters, so 265 characters and a terminating zero are copied.
            // The caller's message buffer must hold these 266 bytes; len is not consulted for a
            // read.
            std::string text = "CALIB" + std::string(4, '0') + t;
            memcpy(msg, text.c_str(), text.size() + 1);
            *hasMsg = 1;
        } else if (ctrl == 2 && param != nullptr && len >= 256) {
            // Takes exactly 256 characters from the start of param, even if len is larger. That
            // keeps the table's length fixed, which the reading branch above depends on.
            t.assign(reinterpret_cast<const char *>(param), 256);
        }
        return 0;
    };
    cfw::calls().CFW_SetInitWithSim = [](bool with, CFW_SIM_ID sim) {
        if (!validSim(sim))
            return;
        put(sim, "initWithSim", with);
        /* The start-up named the SIM's kind: the card may be the application's. */
        const unsigned simNo = sim;
        // Posted rather than called, so the check runs as its own piece of work after this call.
        // The SIM number is captured by value for that reason.
        sim::modem::post([simNo] { virtualCardCheck(simNo); });
    };
    // These settings are at most four bytes long, so settingValue can return them by name.
    SIM_SETTER(CFW_SetInitStack, bool, "initStack");
    SIM_SETTER(CFW_SetNvUpdateFlag, uint32_t, "nvUpdateFlag");
    SIM_SETTER(CFW_SetVocLoopType, uint16_t, "vocLoop");
    /* The automatic electronic fence: its flag, set while the fence is off
     * (as a new modem has it), and its time (30 from new). */
    SIM_SETTER(CFW_SetEleFence, uint8_t, "eleFence");
    SIM_GETTER(CFW_GetEleFence, uint32_t, uint8_t, "eleFence", 1);
    SIM_SETTER(CFW_SetEleFenceTimer, uint8_t, "eleFenceTimer");
    SIM_GETTER(CFW_GetEleFenceTimer, uint32_t, uint8_t, "eleFenceTimer", 30);

    /* Non-signalling radio test: configure only in test mode; the receive
     * test reads the serving cell's signal. */
    cfw::calls().CFW_StartNstMode = [](CFW_SIM_ID sim) -> int32_t {
        if (!validSim(sim))
            return kNstRefused;
        // Stores the SIM plus one, so that 0 can mean no test mode. There is a single value for
        // the whole module: starting on SIM 1 while SIM 0 is in the mode moves it to SIM 1.
        put(kGlobal, "nst", uint32_t(sim) + 1);
        return 0;
    };
    cfw::calls().CFW_StopNstMode = [](CFW_SIM_ID sim) -> int32_t {
        // Only the SIM that is in test mode can leave it; a second stop is refused.
        if (!validSim(sim) || get<uint32_t>(kGlobal, "nst", 0) != uint32_t(sim) + 1)
            return kNstRefused;
        put(kGlobal, "nst", uint32_t(0));
        return 0;
    };
    cfw::calls().CFW_NstConfig = [](CFW_NW_NST_TX_PARA_CONFIG *cfg, CFW_SIM_ID sim) -> int32_t {
        if (!validSim(sim) || get<uint32_t>(kGlobal, "nst", 0) != uint32_t(sim) + 1)
            return kNstRefused;
        // The configuration is copied and stays stored after the mode ends, so a later test on the
        // same SIM begins with it until it is configured again.
        put(sim, "nstConfig", *cfg);
        return 0;
    };
    /* The receive test reads what the tester sends on the configured
     * channel: its level (the magnitude of the configured power, in dBm);
     * without a running receive test, the serving cell's signal. */
    cfw::calls().CFW_NstGetrssi = []() -> int32_t {
        const uint32_t nst = get<uint32_t>(kGlobal, "nst", 0);
        // Outside the test mode there is nothing to measure. The return also protects the nst - 1
        // below from wrapping.
        if (nst == 0)
            return 0;
        CFW_NW_NST_TX_PARA_CONFIG none{};
        const CFW_NW_NST_TX_PARA_CONFIG cfg = get<CFW_NW_NST_TX_PARA_CONFIG>(nst - 1, "nstConfig", none);
        // The condition for a running receive test. A configured power of -60 is answered as 60,
        // whereas the fallback below returns the cell's level with its sign.
        if (cfg.TxRx == 1 && cfg.onoff == 0)
            return cfg.pwr < 0 ? -cfg.pwr : cfg.pwr;
        const SimWorld *s = simWorld(nst - 1);
        return s != nullptr ? s->cell.rssi : 0;
    };
}

void installOperators()
{
    cfw::calls().CFW_CfgNwGetOperatorInfo = [](uint8_t **id, uint8_t **name, uint32_t index) -> uint32_t {
        // The firmware can walk the table by counting up from 0 until this error comes.
        if (index >= kOperatorCount)
            return kErrNotFound;
        *id = const_cast<uint8_t *>(kOperators[index].id);
        *name = modemPointer(kOperators[index].longName);
        return 0;
    };
    cfw::calls().CFW_CfgNwGetOperatorIdWithIndex = [](uint8_t *id, uint8_t *name, uint8_t format,
                                                       uint32_t *index) -> uint32_t {
        /* format 0: long name, else short name; the search goes on from
         * *index and leaves it at the entry found. No name finds nothing. */
        if (name == nullptr)
            return kErrInvalidParameter;
        // The entry at *index itself is included, so a caller looking for a further match must
        // first increase the index. The comparison is exact, including upper and lower case. When
        // nothing is found, id and *index keep their values.
        for (uint32_t i = *index; i < kOperatorCount; i++) {
            const char *n = format == 0 ? kOperators[i].longName : kOperators[i].shortName;
            if (strcmp(n, reinterpret_cast<const char *>(name)) == 0) {
                memcpy(id, kOperators[i].id, 6);
                *index = i;
                return 0;
            }
        }
        return kErrNotFound;
    };
    cfw::calls().CFW_CfgNwGetOperatorName = [](uint8_t *id, uint8_t **longName, uint8_t **shortName) -> uint32_t {
        // The search runs before the output pointers are written, so they are unchanged for an
        // unknown id.
        const OperatorEntry *e = operatorById(id);
        if (e == nullptr)
            return kErrNotFound;
        *longName = modemPointer(e->longName);
        *shortName = modemPointer(e->shortName);
        return 0;
    };
}

// Handlers around the network. Three kinds are mixed: plain settings kept in the store, reports
// computed from the SIM's world at the time of the call, and requests that return 0 at once and
// deliver their result as an event.
void installNetwork()
{
    cfw::calls().CFW_CfgGetStoredPlmnList = [](CFW_StoredPlmnList *list, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        // Clears the fixed-size list first; only its first entry is filled, with the serving
        // operator and channel.
        memset(list, 0, sizeof *list);
        plmnBcd(s->op.plmn, list->Plmn);
        list->nCount = 1;
        list->ArfcnL[0] = uint16_t(s->cell.earfcn);
        return 0;
    };
    SIM_SETTER(CFW_CfgNwSetLockedFrequencyBand, uint8_t, "lockedBand");
    SIM_SETTER(CFW_CfgNwSetFrequencyBand, uint8_t, "band");
    cfw::calls().CFW_CfgNwGetFrequencyBand = [](uint8_t *band, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        *band = get<uint8_t>(sim, "band", 0);
        return 0;
    };
    SIM_SETTER(CFW_CfgSetNwStatus, uint8_t, "nwStatus");
    SIM_SETTER(CFW_CfgNwSetCgclassType, uint8_t, "cgclass");
    cfw::calls().CFW_CfgNwSetFM = [](CFW_COMM_MODE mode, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim) || mode > CFW_CHECK_COMM)
            return kErrInvalidParameter;
        put(sim, "fm", uint32_t(mode));
        return 0;
    };
    cfw::calls().CFW_SetJammingDetectParamEx = [](uint8_t enable, uint8_t period, int16_t, int16_t, int16_t, int16_t,
                                                  int16_t, uint16_t, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        // The enable flag is in the low byte and the period in the next: enable 1 with period 5 is
        // 0x0501. The threshold parameters are accepted and not kept.
        put(sim, "jamming", uint32_t(enable) | uint32_t(period) << 8);
        return 0;
    };
    /* The full scan answers in two phases: the LTE cells at once, the GSM
     * cells when the firmware asks the scan to go on. */
    cfw::calls().CFW_GetFreqScanEnd = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        // Set by CFW_GetFreqScanAllInfo. It is cleared before the GSM phase is sent, so one scan
        // gives one GSM answer; a call with no scan open succeeds but sends no event.
        if (gScanRunning[sim]) {
            gScanRunning[sim] = false;
            sendScanPhase(*s, sim, uti, 1);
        }
        return 0;
    };
    cfw::calls().CFW_GetFreqScanAllInfo = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        if (!s->present)
            return kErrNoSim;
        // Opens the scan for its second phase. Asking again before that simply repeats the LTE
        // phase and leaves one GSM phase to come.
        gScanRunning[sim] = true;
        sendScanPhase(*s, sim, uti, 0);
        return 0;
    };
    cfw::calls().CFW_CheckSupportLteFreq = [](uint32_t freq, uint8_t dlOrUl, CFW_SIM_ID sim) -> bool {
        // Uses the range table for both directions: 19300 is supported as an uplink number but
        // belongs to no band as a downlink one.
        return validSim(sim) && bandOf(freq, dlOrUl != 0) != 0;
    };
    cfw::calls().CFW_GetBandFromFreq = [](uint32_t freq) -> uint16_t { return bandOf(freq, false); };
    SIM_SETTER(CFW_NWSetRat, uint8_t, "rat");
    /* The configured RAT (0 automatic, 2 GSM, 4 LTE), not the one in use. */
    SIM_GETTER(CFW_NWGetRat, uint8_t, uint8_t, "rat", 0);
    cfw::calls().CFW_NWGetStackRat = [](CFW_SIM_ID sim) -> uint8_t {
        const SimWorld *s = simWorld(sim);
        return s != nullptr ? s->cell.rat : 0;
    };
    cfw::calls().CFW_NwGetAvailableOperators = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        if (!s->present)
            return kErrNoSim;
        /* Every operator of the table, 8 bytes each: digits, status (2
         * current, 1 available), access technology (27.007: 7 E-UTRAN). */
        std::array<uint8_t, 8 * kOperatorCount> list{};
        uint8_t serving[6];
        // Brings the scenario's PLMN into the digit form of the table, so status 2 can be decided
        // by a plain comparison.
        plmnDigits(s->op.plmn, serving);
        for (uint32_t i = 0; i < kOperatorCount; i++) {
            uint8_t *entry = list.data() + 8 * i;
            memcpy(entry, kOperators[i].id, 6);
            // Without registration no operator is current, even if the SIM's operator is in the
            // table. An operator missing from the table does not appear in the list at all.
            entry[6] = registered(*s) && memcmp(serving, kOperators[i].id, 6) == 0 ? 2 : 1;
            entry[7] = 7;
        }
        const unsigned simNo = sim;
        // The list is captured by value; it is a local array that is gone when the event is sent.
        answer("CFW_NwGetAvailableOperators", [simNo, uti, list] {
            rpcw::cfw::sendEvent_EV_CFW_NW_GET_AVAIL_OPERATOR_RSP(0, kOperatorCount, param3(simNo, 0, uti), list.data(),
                                                                  nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_NwAbortListOperators = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        // Only confirms the abort. An operator list whose answer is already queued is not
        // withdrawn, so both events can reach the firmware.
        answerEvent("CFW_NwAbortListOperators", kEvAbortListOperatorsRsp, 0, 0, param3(sim, 0, uti));
        return 0;
    };
    cfw::calls().CFW_NwGetStatisticRpt = [](CFW_ENG_STATIS_RPT *rpt, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        // Clearing the report also sets both valid flags to 0, which is what the unregistered case
        // returns.
        memset(rpt, 0, sizeof *rpt);
        if (!registered(*s))
            return 0; /* nothing measured: both halves invalid */
        rpt->el1ValidFlag = 1;
        rpt->el1StatisInfo.ta = 1;
        rpt->el1StatisInfo.phr = 40;
        rpt->el2ValidFlag = 1;
        /* One bearer per active context (its default bearer). */
        unsigned n = 0;
        // The limit of 8 keeps n inside the two statistics arrays. Bearers are numbered by order,
        // not by context: active contexts 2 and 5 become bearers 1 and 2.
        for (uint8_t cid = 1; cid < kContexts && n < 8; cid++) {
            if (!s->contexts[cid].active)
                continue;
            rpt->el2StatisInfo.rlcInstStatis[n].drbId = uint8_t(n + 1);
            rpt->el2StatisInfo.pdcpInstStatis[n].drbId = uint8_t(n + 1);
            n++;
        }
        return 0;
    };
    cfw::calls().CFW_NwDeRegister = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        // Must be read before setRegistration overwrites it, as noteApDeregistered is told the
        // state that was left.
        const Reg before = s->reg;
        setRegistration(sim, Reg::NotRegistered);
        noteApDeregistered(sim, before);
        answerEvent("CFW_NwDeRegister", EV_CFW_EXIT_IND, 0, 0, param3(sim, 0, uti));
        return 0;
    };
    cfw::calls().CFW_AttachCSAndPS = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        if (!registered(*s))
            return kErrNotRegistered;
        // The state changes at once and the event only reports it, so a query between the two
        // already sees the SIM attached.
        s->attached = true;
        answerEvent("CFW_AttachCSAndPS", kEvGprsAttRsp, 0, 0, param3(sim, 0, uti));
        return 0;
    };
    cfw::calls().CFW_DetachCSAndPS = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        // Unlike attaching, this needs no registration, so a detach is answered even without
        // service.
        detachPacketDomain(sim, false);
        answerEvent("CFW_DetachCSAndPS", kEvGprsAttRsp, 0, 0, param3(sim, 0, uti));
        return 0;
    };
    cfw::calls().CFW_NwGetAllDetach = [](uint8_t *state, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        /* 0: detached from both domains, 1: attached. A card still waiting
         * for its code was detached by no one: the stack attaches once the
         * card is unlocked, so it counts as attached. */
        *state = (registered(*s) && s->attached) || (s->present && !simReady(*s)) ? 1 : 0;
        return 0;
    };
    cfw::calls().CFW_SetCurrPreferPLMNList = [](uint8_t list, CFW_SIM_ID sim) {
        if (validSim(sim))
            put(sim, "preferList", list);
    };
    cfw::calls().CFW_GetCellInfo = [](CFW_TSM_CURR_CELL_INFO *cur, CFW_TSM_ALL_NEBCELL_INFO *nb,
                                      CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        // Both structures are cleared ahead of the registration check, so a refused call leaves
        // zeros and an empty neighbour list.
        memset(cur, 0, sizeof *cur);
        memset(nb, 0, sizeof *nb);
        if (!registered(*s))
            return kErrNotRegistered;
        cur->nTSM_Arfcn = uint16_t(s->cell.earfcn);
        plmnBcd(s->op.plmn, cur->nTSM_LAI);
        // The area identity is five bytes: three of packed PLMN, then the area code with its high
        // byte first.
        cur->nTSM_LAI[3] = uint8_t(s->cell.tac >> 8);
        cur->nTSM_LAI[4] = uint8_t(s->cell.tac);
        // Writes the id from its highest byte down: 0x00012345 becomes 00 01 23 45.
        for (int i = 0; i < 4; i++)
            cur->nTSM_CellID[i] = uint8_t(s->cell.cellId >> (24 - 8 * i));
        cur->nTSM_NetMode = s->cell.rat;
        // The level counts up from -110 dBm: -80 gives 30. Weaker signals are held at 0, because
        // the field is unsigned and a negative result would wrap to a large one.
        cur->nTSM_AvRxLevel = uint8_t(s->cell.rssi + 110 < 0 ? 0 : s->cell.rssi + 110);
        cur->nTSM_Bsic = s->cell.bsic;
        cur->nTSM_BsPaMfrms = s->cell.bsPaMfrms;
        // An LTE cell ends the report here, so its neighbour count stays 0 and its band field
        // stays cleared.
        if (s->cell.rat != kRatGsm)
            return 0;
        cur->nTSM_CurrBand = gsmBandOf(s->cell.earfcn);
        /* The GSM neighbours, as the engineering mode lists them. */
        for (const Cell &c : s->neighbours) {
            // The engineering report has room for ten neighbours. The check comes before the
            // increment below, so the count cannot pass the array.
            if (nb->nTSM_NebCellNUM >= 10)
                break;
            CFW_TSM_NEIGHBOR_CELL_INFO &n = nb->nTSM_NebCell[nb->nTSM_NebCellNUM++];
            n.nTSM_Arfcn = uint16_t(c.earfcn);
            /* The two cell-id bytes, as the serving cell's first two. */
            n.nTSM_CellID[0] = uint8_t(c.cellId >> 24);
            n.nTSM_CellID[1] = uint8_t(c.cellId >> 16);
            n.nTSM_AvRxLevel = uint8_t(c.rssi + 110 < 0 ? 0 : c.rssi + 110);
            n.nTSM_Bsic = c.bsic;
            plmnBcd(c.plmn.empty() ? s->op.plmn : c.plmn, n.nTSM_LAI);
            n.nTSM_LAI[3] = uint8_t(c.tac >> 8);
            n.nTSM_LAI[4] = uint8_t(c.tac);
        }
        return 0;
    };
    // The three calls share netInfo; the structure type alone decides which form is filled.
    cfw::calls().CFW_GetNetinfo = [](CFW_NET_INFO_T *out, CFW_SIM_ID sim) { return netInfo(out, sim); };
    cfw::calls().CFW_GetLETRealTimeInfo = [](CFW_NET_INFO_T *out, CFW_SIM_ID sim) { return netInfo(out, sim); };
    cfw::calls().CFW_GetLETRealTimeInfoV3 = [](CFW_NET_INFO_T_V2 *out, CFW_SIM_ID sim) { return netInfo(out, sim); };
    SIM_GETTER(CFW_NwGetFTA, uint8_t, uint8_t, "fta", 0);
    cfw::calls().CFW_NwSetBlackList = [](CFW_BlackCellList list, CFW_SIM_ID sim) -> uint32_t {
        // Both counts are checked before storing, so a list read back from the store stays within
        // its arrays.
        if (!validSim(sim) || list.nLteBlackCellNum > kMaxBlackCells || list.nGsmBlackcellnum > kMaxBlackCells)
            return kErrInvalidParameter;
        // This list is separate from the flag of the same name that CFW_nvSetBlackListEnable
        // writes; maintValue returns that flag when it is set.
        put(sim, "blackList", list);
        return 0;
    };
    SIM_SETTER(CFW_SetRRCRel, uint32_t, "rrcRel");
    SIM_GETTER(CFW_GetRRCRel, uint32_t, uint32_t, "rrcRel", 0);
    // Reads 128 while nothing is stored under the key.
    SIM_GETTER(CFW_GetDrxCyc, uint16_t, uint16_t, "drxCycle", 128);
    SIM_SETTER(CFW_CfgSetEnhancePwrSweepNonCE, uint8_t, "pwrSweep");
    SIM_GETTER(CFW_CfgGetEnhancePwrSweepNonCE, uint8_t, uint8_t, "pwrSweep", 0);
    SIM_SETTER(CFW_EnableLpsLock, bool, "lpsLock");
    SIM_SETTER(CFW_SetLCTimerEx, uint32_t, "lcTimer");
    SIM_GETTER(CFW_GetLCTimerEx, uint32_t, uint32_t, "lcTimer", 0);
    SIM_SETTER(CFW_SetLimiteTimer, uint32_t, "limitTimer");
    SIM_SETTER(CFW_SetLctLoopCout, uint32_t, "lctLoop");
    SIM_GETTER(CFW_GetLctLoopCout, uint32_t, uint32_t, "lctLoop", 0);
    SIM_SETTER(CFW_SetLmtLoopCout, uint32_t, "lmtLoop");
    SIM_SETTER(CFW_SetLctMaxLen, uint32_t, "lctMaxLen");
    SIM_GETTER(CFW_GetLctMaxLen, uint32_t, uint32_t, "lctMaxLen", 0);
    SIM_SETTER(CFW_SetLmtMaxLen, uint32_t, "lmtMaxLen");
    SIM_SETTER(CFW_CfgSetPeriodTauAftLocalRel, uint8_t, "tauAfterRel");
    SIM_GETTER(CFW_CfgGetPeriodTauAftLocalRel, uint8_t, uint8_t, "tauAfterRel", 0);
    SIM_SETTER(CFW_ErrcSetMeasThreshold, CFW_MEAS_OFFSET_T, "measOffset");
    cfw::calls().CFW_GetNMR = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        if (!registered(*s))
            return kErrNotRegistered;
        /* No neighbours are measured: an empty result. */
        answerEvent("CFW_GetNMR", EV_CFW_NW_MEASURE_RESULT_RSP, 0, 0, param3(sim, 0, uti));
        return 0;
    };
    cfw::calls().CFW_GetNetDLPsmParam = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        if (!registered(*s))
            return kErrNotRegistered;
        const unsigned simNo = sim;
        // Worked out when the question arrives, so a CFW_GprsSetPsm between the request and its
        // event does not change this answer. The event gets a pointer to the closure's copy.
        const CFW_NET_DL_PSM_PARAM granted = grantedPsm(sim);
        answer("CFW_GetNetDLPsmParam", [simNo, uti, granted] {
            rpcw::cfw::sendEvent_EV_CFW_NW_NET_DL_PSM_PARAM_RSP(0, 0, param3(simNo, 0, uti), &granted, nullptr);
        });
        return 0;
    };
    cfw::calls().CFW_NwSetNetTAU = [](CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        if (!registered(*s))
            return kErrNotRegistered;
        // No update procedure is played through; the request is only counted in the SIM's world.
        s->tauRequests++;
        return 0;
    };
    cfw::calls().CFW_GetUsrHisFreqInfo = [](CFW_UsrHisFreqInfo *out, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        *out = get<CFW_UsrHisFreqInfo>(sim, "hisFreq", CFW_UsrHisFreqInfo{});
        return 0;
    };
    cfw::calls().CFW_SetUsrHisFreqInfo = [](CFW_StoredUsrFreqInfo f, uint8_t oper, CFW_SIM_ID sim) -> uint32_t {
        /* oper 1 adds (or refreshes) the frequency, 0 removes it. */
        if (!validSim(sim) || oper > 1)
            return kErrInvalidParameter;
        // Works on a copy that is written back at the end, so the error returns below leave the
        // stored list unchanged.
        CFW_UsrHisFreqInfo h = get<CFW_UsrHisFreqInfo>(sim, "hisFreq", CFW_UsrHisFreqInfo{});
        // Limits the count to the array's 16 places before it is used as a loop bound.
        const unsigned count = h.arfcnNum < 16 ? h.arfcnNum : 16;
        unsigned at = 0;
        // Ends at the entry with this frequency, or at count when there is none; both branches
        // below test for that.
        while (at < count && h.storedUsrFreqInfo[at].arfcn != f.arfcn)
            at++;
        if (oper == 1) {
            // Only a new frequency can fail here: refreshing a known one still works when the list
            // is full.
            if (at == count && count == 16)
                return kErrFull;
            h.storedUsrFreqInfo[at] = f;
            // With three entries, a new frequency goes to index 3 and the count becomes 4;
            // refreshing the one at index 1 keeps the count at 3.
            h.arfcnNum = uint8_t(at == count ? count + 1 : count);
        } else {
            if (at == count)
                return kErrNotFound;
            // Closes the gap so the entries stay contiguous. Removing index 1 of 4 moves two
            // entries down; removing the last one moves none. The ranges overlap, hence memmove.
            memmove(&h.storedUsrFreqInfo[at], &h.storedUsrFreqInfo[at + 1],
                    (count - at - 1) * sizeof h.storedUsrFreqInfo[0]);
            // The last place still holds a duplicate after the move, so it is cleared.
            memset(&h.storedUsrFreqInfo[count - 1], 0, sizeof h.storedUsrFreqInfo[0]);
            h.arfcnNum = uint8_t(count - 1);
        }
        put(sim, "hisFreq", h);
        return 0;
    };
    SIM_SETTER(CFW_NwSetMaxAttFailForIratReq, uint8_t, "maxAttFail");
    SIM_SETTER(CFW_NwSetGsmTx, uint8_t, "gsmTx");
    SIM_SETTER(CFW_NwSetWeakSignalEnable, uint8_t, "weakSignal");
    SIM_GETTER(CFW_NwGetWeakSignalEnable, uint32_t, uint8_t, "weakSignal", 0);
    cfw::calls().CFW_NwSetBandPowerBoost = [](CFW_POWER_BOOST boost, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        // The structure is checked as a row of bytes, each one a level from 0 to 2. A single
        // larger byte refuses the whole request and nothing is stored.
        const auto *v = reinterpret_cast<const uint8_t *>(&boost);
        for (size_t i = 0; i < sizeof boost; i++) {
            if (v[i] > kMaxPowerBoost)
                return kErrInvalidParameter;
        }
        put(sim, "powerBoost", boost);
        return 0;
    };
    SIM_SETTER(CFW_NwSetDrxCycleLen, uint8_t, "drxLen");
    cfw::calls().CFW_NwGetDrxCycleLen = [](uint8_t *len, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        *len = get<uint8_t>(sim, "drxLen", 0);
        return 0;
    };
    cfw::calls().CFW_NwSetPrePlmnList = [](CFW_PREFER_PLMN_LIST *list, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim) || list->prePlmnNum > kMaxPreferredPlmns)
            return kErrInvalidParameter;
        // The structure is copied as a whole, so the caller's list is not needed after the call.
        put(sim, "prePlmn", *list);
        return 0;
    };
}

/* The packet-data settings of one context. */
#define CID_SETTER(call, type, key)                                                                                  \
    cfw::calls().call = [](uint8_t cid, type *value, CFW_SIM_ID sim) -> uint32_t {                                  \
        if (!validSim(sim) || !validCid(cid))                                                                        \
            return kErrInvalidParameter;                                                                             \
        put(sim, keyOf(key, cid), *value);                                                                           \
        return 0;                                                                                                    \
    }
// A context that was not configured reads as a zeroed structure with success, not as an error.
#define CID_GETTER(call, type, key)                                                                                  \
    cfw::calls().call = [](uint8_t cid, type *value, CFW_SIM_ID sim) -> uint32_t {                                  \
        if (!validSim(sim) || !validCid(cid))                                                                        \
            return kErrInvalidParameter;                                                                             \
        *value = get<type>(sim, keyOf(key, cid), type{});                                                            \
        return 0;                                                                                                    \
    }

// Handlers for packet data. Requested parameters go to the settings store, keyed by context where
// they belong to one, while the state of the contexts themselves is in the SIM's world and is read
// or changed there directly.
void installPacketData()
{
    cfw::calls().CFW_GprsSetPsm = [](uint8_t enable, uint8_t bitmap, uint8_t t3324, uint8_t t3412,
                                     uint8_t sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        // grantedPsm reads this array by position and asks for exactly four bytes, so order and
        // length have to change in both places together.
        put(sim, "psm", std::array<uint8_t, 4>{enable, bitmap, t3324, t3412});
        return 0;
    };
    cfw::calls().CFW_GprsSetEdrx = [](uint8_t enable, uint8_t type, uint8_t value, uint8_t sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        put(sim, "edrx", std::array<uint8_t, 3>{enable, type, value});
        return 0;
    };
    cfw::calls().CFW_GprsSetGprsClass = [](uint8_t cls) -> uint32_t {
        put(kGlobal, "gprsClass", cls);
        return 0;
    };
    cfw::calls().CFW_GprsGetGprsClass = [](uint8_t *cls) -> uint32_t {
        /* A modem that nothing configured yet works to multislot class 12,
         * the class the module's own setting pairs with EGPRS class 12. */
        *cls = get<uint8_t>(kGlobal, "gprsClass", kDefaultGprsClass);
        return 0;
    };
    cfw::calls().CFW_GprsGetDefaultPdnInfo = [](CFW_GPRS_PDPCONT_DFTPDN_INFO *info, CFW_SIM_ID sim) -> uint8_t {
        /* The default bearer is the first active context; 1: none. */
        memset(info, 0, sizeof *info);
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return 1;
        // Goes through the ids in ascending order, so with contexts 2 and 5 active the report
        // describes context 2.
        for (uint8_t cid = 1; cid < kContexts; cid++) {
            const Context &c = s->contexts[cid];
            if (!c.active)
                continue;
            info->Cid = cid;
            info->nPdpType = c.pdpType;
            info->PDPAddLen = 4;
            memcpy(info->PDPAddress, c.ipv4.data(), 4);
            // The name is cut to the field's size. A name that fills the field has no terminating
            // zero, so a reader must use APNLen; a shorter one is followed by zeros from the
            // memset.
            const size_t n = c.apn.size() < sizeof info->AccessPointName ? c.apn.size() : sizeof info->AccessPointName;
            info->APNLen = uint8_t(n);
            memcpy(info->AccessPointName, c.apn.data(), n);
            return 0;
        }
        return 1;
    };
    cfw::calls().CFW_GprsSetDefaultPdnMode = [](uint32_t mode, CFW_SIM_ID sim) {
        if (validSim(sim))
            put(sim, "defaultPdnMode", mode);
    };
    SIM_GETTER(CFW_GprsGetDefaultPdnMode, uint32_t, uint32_t, "defaultPdnMode", 0);
    cfw::calls().CFW_GprsRemovePdpCxt = [](uint8_t cid, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        // An active context is refused, so it has to be taken down before its definition can be
        // dropped.
        if (s == nullptr || !validCid(cid) || s->contexts[cid].active)
            return kErrInvalidParameter;
        s->contexts[cid] = Context{};
        return 0;
    };
    CID_SETTER(CFW_GprsSetMinQos, CFW_GPRS_QOS, "minQos");
    CID_GETTER(CFW_GprsGetMInQos, CFW_GPRS_QOS, "minQos");
    CID_SETTER(CFW_GprsSetReqQos, CFW_GPRS_QOS, "reqQos");
    CID_GETTER(CFW_GprsGetReqQos, CFW_GPRS_QOS, "reqQos");
    CID_SETTER(CFW_GprsSetReqQosUmts, CFW_GPRS_QOS, "reqQosUmts");
    // Written out instead of using CID_SETTER because its SIM parameter has another type.
    cfw::calls().CFW_GprsSetCtxEQos = [](uint8_t cid, CFW_EQOS *qos, uint8_t sim) -> uint32_t {
        if (!validSim(sim) || !validCid(cid))
            return kErrInvalidParameter;
        put(sim, keyOf("eqos", cid), *qos);
        return 0;
    };
    // Reads the key that CFW_GprsSetCtxEQos writes: the network is taken to grant exactly the
    // quality that was requested.
    CID_GETTER(CFW_GprsGetNetEQos, CFW_EQOS, "eqos");
    cfw::calls().CFW_GprsSetstatus = [](CFW_NW_STATUS_INFO *st, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        put(sim, "gprsStatus", *st);
        return 0;
    };
    cfw::calls().CFW_AttDetach = [](uint8_t state, uint16_t uti, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || state > 1)
            return kErrInvalidParameter;
        if (state == 1) {
            // Only attaching needs a registration; a detach is carried out and answered in any
            // state.
            if (!registered(*s))
                return kErrNotRegistered;
            s->attached = true;
        } else {
            detachPacketDomain(sim, false);
        }
        /* The answer's type is the state reached. */
        answerEvent("CFW_AttDetach", kEvGprsAttRsp, 0, 0, param3(sim, state, uti));
        return 0;
    };
    cfw::calls().CFW_GprsSecPdpAct = [](uint8_t state, uint8_t cid, uint8_t pcid, uint16_t uti,
                                        CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        // Both ids must be valid and different, as a context cannot be its own primary.
        if (s == nullptr || state > 1 || !validCid(cid) || !validCid(pcid) || cid == pcid)
            return kErrInvalidParameter;
        // The primary matters only for activation; a secondary context can be taken down after its
        // primary has gone.
        if (state == 1 && !s->contexts[pcid].active)
            return kErrNotRegistered; /* a secondary context needs its primary */
        s->contexts[cid].defined = true;
        s->contexts[cid].active = state == 1;
        answerEvent("CFW_GprsSecPdpAct", kEvGprsActRsp, cid, 0, param3(sim, state, uti));
        return 0;
    };
    cfw::calls().CFW_GprsCtxModifyAcc = [](uint16_t, uint8_t cid, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        return s != nullptr && validCid(cid) && s->contexts[cid].active ? 0 : kErrInvalidParameter;
    };
    // The amount is added up under the context's id and wraps at 32 bits. It is not cleared when
    // the context goes down, so a later use of the same id continues the count until the settings
    // are reset.
    cfw::calls().CFW_GprsSendData = [](uint8_t cid, CFW_GPRS_DATA *data, uint8_t, CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr || !validCid(cid) || data == nullptr)
            return kErrInvalidParameter;
        if (!s->contexts[cid].active)
            return kErrNotRegistered;
        /* The network takes the data; only the amount is kept. */
        put(sim, keyOf("sent", cid), get<uint32_t>(sim, keyOf("sent", cid), 0) + data->nDataLength);
        return 0;
    };
    cfw::calls().CFW_ReleaseCID = [](uint8_t cid, CFW_SIM_ID sim) -> uint32_t {
        SimWorld *s = simWorld(sim);
        if (s == nullptr || !validCid(cid))
            return kErrInvalidParameter;
        /* An id handed out by CFW_GetFreeCID is free again once its context
         * is down, and its definition goes with it; another id (a context
         * the user defined) is left as it is. */
        Context &c = s->contexts[cid];
        // A context whose activation is still running is kept as well, since clearing it would
        // lose the state that activation works on. The call returns 0 whether or not the id was
        // released.
        if (c.allocated && !c.active && !c.activating)
            c = Context{};
        return 0;
    };
    cfw::calls().CFW_SetPsDataAttribute = [](CFW_DATA_ATTRIBUTE_T *attr, uint8_t, uint8_t, uint16_t) {
        put(kGlobal, "psDataAttribute", *attr);
    };
    cfw::calls().CFW_SetPdnActTimerAndMaxCount = [](CFW_PDN_TIMER_MAXCOUNT_INFO v, uint8_t rat,
                                                    CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        // Kept separately for each RAT number, and apart from the deactivation values, which use
        // their own key prefix.
        put(sim, keyOf("pdnAct", rat), v);
        return 0;
    };
    cfw::calls().CFW_GetPdnActTimerAndMaxCount = [](CFW_PDN_TIMER_MAXCOUNT_INFO *v, uint8_t rat,
                                                    CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        *v = get<CFW_PDN_TIMER_MAXCOUNT_INFO>(sim, keyOf("pdnAct", rat), CFW_PDN_TIMER_MAXCOUNT_INFO{});
        return 0;
    };
    cfw::calls().CFW_SetPdnDeactTimerAndMaxCount = [](CFW_PDN_TIMER_MAXCOUNT_INFO v, uint8_t rat,
                                                      CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        put(sim, keyOf("pdnDeact", rat), v);
        return 0;
    };
    cfw::calls().CFW_GetPdnDeactTimerAndMaxCount = [](CFW_PDN_TIMER_MAXCOUNT_INFO *v, uint8_t rat,
                                                      CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        *v = get<CFW_PDN_TIMER_MAXCOUNT_INFO>(sim, keyOf("pdnDeact", rat), CFW_PDN_TIMER_MAXCOUNT_INFO{});
        return 0;
    };
    cfw::calls().CFW_GprsSendCtxCfg_V2 = [](CFW_GPRS_DFTPDN_INFO *cfg, CFW_SIM_ID sim) -> uint32_t {
        // Each length is checked against its own array, so whoever reads the stored configuration
        // can use the lengths without going past the fields.
        if (!validSim(sim) || cfg->nApnSize > sizeof cfg->pApn || cfg->nApnUserSize > sizeof cfg->pApnUser ||
            cfg->nApnPwdSize > sizeof cfg->pApnPwd)
            return kErrInvalidParameter;
        put(sim, "defaultPdn", *cfg);
        return 0;
    };
    cfw::calls().CFW_GprsHostAddress = [](uint8_t *addr, uint8_t *len, uint8_t *type, uint8_t cid,
                                          CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        // An address exists only while the context is active; in the refused cases none of the
        // three outputs is written.
        if (s == nullptr || !validCid(cid) || !s->contexts[cid].active)
            return kErrInvalidParameter;
        memcpy(addr, s->contexts[cid].ipv4.data(), 4);
        *len = 4;
        *type = 1; /* IPv4 */
        return 0;
    };
    SIM_GETTER(CFW_GetDefaultPcoControl, uint8_t, uint8_t, "pco", 0);
    SIM_SETTER(CFW_SetDefaultPcoControl, uint8_t, "pco");
    cfw::calls().CFW_GprsGetEdrxAllowed = [](uint8_t *allowed, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        *allowed = 1;
        return 0;
    };
    SIM_SETTER(CFW_TestCardAutoPdnControl, uint8_t, "testCardPdn");
}

// Only the SRVCC mode is kept; the 16-bit parameter of the setter is not used, and no event
// follows.
void installIms()
{
    cfw::calls().CFW_ImsSetSrvccMode = [](uint8_t mode, uint16_t, CFW_SIM_ID sim) -> uint32_t {
        if (!validSim(sim))
            return kErrInvalidParameter;
        put(sim, "srvcc", mode);
        return 0;
    };
    SIM_GETTER(CFW_ImsGetSrvccMode, uint8_t, uint8_t, "srvcc", 0);
}

} // namespace

// The form other parts of the world use. Because it goes through cellBand, the band list in
// cellAdmitted and the cell reports agree on a cell's band.
uint16_t bandOf(const Cell &cell) { return cellBand(cell); }

// Sends a long-form answer as posted work. A LateAnswer fault configured for this call name delays
// it by the fault's time; with any other kind the answer is posted straight away.
void answerWork(const char *call, std::function<void()> send)
{
    const Fault f = faultFor(call);
    if (f.kind == FaultKind::LateAnswer)
        sim::modem::postWorkAfter(f.delayMs, std::move(send));
    else
        sim::modem::postWork(std::move(send));
}

// Forgets the stored settings of each SIM and the global set, so getters return their fallbacks
// again. Transaction ids restart, the next one being 1. The handlers stay installed.
void resetServices()
{
    HostAllocScope host;
    for (auto &m : services().settings)
        m.clear();
    services().nextUti = 0;
}

// Only assigns handlers and leaves stored settings alone; a fresh start also needs resetServices.
// It also provides CFW_NWGetRat, through which cellAdmitted learns the RAT setting.
void installServices()
{
    installDevice();
    installOperators();
    installNetwork();
    installPacketData();
    installIms();
}

} // namespace sim::modem::world
