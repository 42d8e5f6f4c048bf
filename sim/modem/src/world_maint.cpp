/* The modem's world, maintenance: engineering mode, the modem's own NV
 * settings and audio calibration. Settings written are read back; versions
 * and NV data live in the modem's memory. Guarded by the chip lock. */
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cfw_event.h"
#include "cfw_rf_calib.h"
#include "cfw_rpc_modem.h"
#include "sim_chip.h"
#include "sim_modem.h"
#include "sim_modem_rpc.h"
#include "world_internal.h"

namespace sim::modem::world {
namespace {

namespace cfw = ::sim::modem::rpc::cfw;
using Lock = std::lock_guard<ChipLock>;

constexpr uint32_t kErrInvalidParameter = 0x10000003u;
constexpr int32_t kRefused = -1;
// Both sizes come from the call header, so the bounds checks below, the gNvData array and the
// blocks the firmware reads cannot drift apart.
constexpr unsigned kNvTypes = CFW_EMOD_NV_BLOCKS;
constexpr size_t kNvDataSize = CFW_EMOD_NV_BLOCK_SIZE;
/* Block 0 holds the 3GPP release the stack works to, as release - 8. */
constexpr size_t kReleaseOffset = 524;
// Release 13 is stored as 5; installMaint puts this byte into block 0 of each SIM after zeroing
// the memory.
constexpr uint8_t kDefaultRelease = 13 - 8;

/* Values by name, per SIM (index kSims: global). */
std::map<std::string, uint32_t> gValues[kSims + 1];
/* NV data blocks in the modem's memory, where CFW_EmodGetNvData points. */
uint8_t gNvData[kSims][kNvTypes][kNvDataSize];
// A static array, because CFW_EmodGetBaseBandVersionV1 hands out its address and the pointer has
// to stay valid after the call. The const is cast away only to fit the signature, so nothing may
// be written through that pointer.
const char gBaseband[] = "MODEM_MODEL_BB_V1.0";

// Path of the file behind gNvData. Empty means that no file is used, and a save then succeeds
// without writing anything.
std::string &nvFile()
{
    // Built on first use and never deleted, so the returned reference holds until the process
    // ends, whatever the order in which static objects are destroyed.
    static std::string *path = [] {
        HostAllocScope host;
        return new std::string;
    }();
    return *path;
}

// Uses find rather than operator[], so asking for an unknown name does not create it; maintValue
// depends on that to tell an unset name from one set to 0. The index is not checked: callers must
// pass a SIM below kSims, or kSims itself for the global set.
uint32_t value(unsigned sim, const char *name, uint32_t fallback = 0)
{
    auto it = gValues[sim].find(name);
    return it == gValues[sim].end() ? fallback : it->second;
}

// Creates or overwrites the entry, with the same unchecked index as value(). Names are plain keys
// shared by a setter and its getter, so renaming one means renaming both.
void setValue(unsigned sim, const char *name, uint32_t v)
{
    HostAllocScope host;
    gValues[sim][name] = v;
}

/* Events of the engineering-mode measurement. */
constexpr uint32_t kEvMeasureReady = 1151;
constexpr uint32_t kEvMeasureStopped = 1152;
constexpr uint32_t kMeasureGsmServing = 1, kMeasureGsmNeighbours = 2, kMeasureLte = 3;

// The name is pasted in as a string literal, so the lambda needs no capture. An out-of-range SIM
// reads as 0, the same as a setting that was never written.
#define NV_GET(call, name)                                                                                           \
    cfw::calls().call = [](uint8_t sim) -> uint8_t { return sim < kSims ? uint8_t(value(sim, name)) : 0; }
// These calls return nothing, so a write for an out-of-range SIM is dropped without a sign to the
// caller.
#define NV_SET(call, name)                                                                                           \
    cfw::calls().call = [](uint8_t v, uint8_t sim) {                                                                 \
        if (sim < kSims)                                                                                             \
            setValue(sim, name, v);                                                                                  \
    }
// Accepts a calibration call without keeping anything: result code 0, no message, return 0. The
// message buffer is left untouched, which is why hasMsg must be cleared. The variable arguments
// are the parameter types after the message pointer and must match the call's signature.
#define CSW_CALL(call, ...)                                                                                          \
    cfw::calls().call = [](uint8_t *code, uint8_t *hasMsg, uint8_t *, __VA_ARGS__) -> uint32_t {                    \
        *code = 0;                                                                                                   \
        *hasMsg = 0;                                                                                                 \
        return 0;                                                                                                    \
    }

// Only assigns handlers; the memory they work on is prepared by installMaint beforehand. Getters
// and setters meet through gValues for named settings and through gNvData for blocks, and setters
// that influence cell choice finish with reconsiderService.
void installEmod()
{
    cfw::calls().CFW_EmodGetNvVersion = []() -> uint32_t { return 0x00010000; };
    cfw::calls().CFW_EmodGetBaseBandVersionV1 = []() -> uint8_t * {
        return reinterpret_cast<uint8_t *>(const_cast<char *>(gBaseband));
    };
    // Returns the block itself, not a copy: a pointer fetched earlier shows later writes, and
    // gNvData must therefore stay at a fixed address. An unknown type or SIM gives null.
    cfw::calls().CFW_EmodGetNvData = [](uint8_t type, uint8_t sim) -> uint8_t * {
        return sim < kSims && type < kNvTypes ? gNvData[sim][type] : nullptr;
    };
    /* A write lands in the block CFW_EmodGetNvData shows. */
    cfw::calls().CFW_EmodSetNvData = [](uint8_t type, uint16_t offset, uint16_t length, uint8_t *data,
                                        uint8_t sim) -> int32_t {
        // The sum is formed as size_t, so offset 65535 with length 65535 compares as 131070
        // instead of wrapping. A write ending exactly at the block's end is accepted, and null
        // data is accepted when the length is 0.
        if (sim >= kSims || type >= kNvTypes || size_t(offset) + length > kNvDataSize ||
            (length != 0 && data == nullptr))
            return kRefused;
        // memcpy must not be given a null pointer even for zero bytes, and the check above lets
        // null through when the length is 0.
        if (length != 0)
            memcpy(gNvData[sim][type] + offset, data, length);
        return 0;
    };
    /* A save keeps every block in the modem's file (when it has one). */
    cfw::calls().CFW_EmodSaveNvData = [](uint8_t type, uint8_t sim) -> int32_t {
        if (sim >= kSims || type >= kNvTypes)
            return kRefused;
        // The type and SIM were only validated: the file is one image of the whole array, SIM by
        // SIM and block by block, which setNvFile reads back in the same layout. Changing the
        // block count, block size or number of SIMs changes the meaning of existing files.
        if (!nvFile().empty() && !saveWholeFile(nvFile(), gNvData, sizeof gNvData))
            return kRefused;
        return 0;
    };
    cfw::calls().CFW_EmodSpecialNvProcess = [](uint8_t, uint8_t type, uint16_t offset, uint16_t length, uint8_t *data,
                                               uint8_t sim) -> int32_t {
        if (sim >= kSims || type >= kNvTypes || size_t(offset) + length > kNvDataSize)
            return kRefused;
        if (length != 0)
            memcpy(gNvData[sim][type] + offset, data, length);
        return 0;
    };
    cfw::calls().CFW_EmodEngineerCmd = [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) -> uint32_t { return 0; };
    /* The measurement: the start answers with what is ready (event 1151,
     * type 0: kind 3, the LTE information, when the module is camped on
     * LTE; on GSM kind 1, the serving cell, and kind 2, the neighbours, as
     * the selection asks; a refusal type when not camped), the end with
     * event 1152. */
    cfw::calls().CFW_EmodOutfieldTestStart = [](CFW_TSM_FUNCTION_SELECT *select, uint16_t uti,
                                                CFW_SIM_ID sim) -> uint32_t {
        const SimWorld *s = simWorld(sim);
        if (s == nullptr)
            return kErrInvalidParameter;
        // The state is read now and copied into the answer, so the event describes the moment of
        // the start even if the registration changes before it is sent.
        const bool camped = s->present && (s->reg == Reg::Home || s->reg == Reg::Roaming);
        const bool gsm = s->cell.rat == kRatGsm;
        // Without a selection the serving cell is assumed wanted and the neighbours not. The flags
        // are extracted here because the caller's structure may be gone when the answer runs.
        const bool serving = select == nullptr || select->nServingCell;
        const bool neighbours = select != nullptr && select->nNeighborCell;
        const unsigned simNo = sim;
        answerLater("CFW_EmodOutfieldTestStart", [simNo, uti, camped, gsm, serving, neighbours] {
            if (!camped) {
                ::sim::modem::rpc::sendEvent(kEvMeasureReady, 0, 0, CFW_EVENT_PARAM3(simNo, 1, uti));
                return;
            }
            if (!gsm) {
                ::sim::modem::rpc::sendEvent(kEvMeasureReady, 0, kMeasureLte, CFW_EVENT_PARAM3(simNo, 0, uti));
                return;
            }
            // On GSM a start gets at least one event: selecting neighbours alone gives kind 2,
            // both gives kind 1 then kind 2, and selecting neither still gives kind 1, so the
            // firmware is not left waiting.
            if (serving || !neighbours)
                ::sim::modem::rpc::sendEvent(kEvMeasureReady, 0, kMeasureGsmServing, CFW_EVENT_PARAM3(simNo, 0, uti));
            if (neighbours)
                ::sim::modem::rpc::sendEvent(kEvMeasureReady, 0, kMeasureGsmNeighbours,
                                             CFW_EVENT_PARAM3(simNo, 0, uti));
        });
        return 0;
    };
    cfw::calls().CFW_EmodOutfieldTestEnd = [](uint16_t uti, CFW_SIM_ID sim) -> uint32_t {
        // No record of a running measurement is kept, so an end without a start is also confirmed
        // with event 1152.
        if (sim >= kSims)
            return kErrInvalidParameter;
        const unsigned simNo = sim;
        answerLater("CFW_EmodOutfieldTestEnd", [simNo, uti] {
            ::sim::modem::rpc::sendEvent(kEvMeasureStopped, 0, 0, CFW_EVENT_PARAM3(simNo, 0, uti));
        });
        return 0;
    };
    // A list of up to nine frequencies; a longer one is ignored, as the call has no return value.
    // Number 0 lifts the lock, because cellAdmitted takes a count of 0 as no restriction.
    cfw::calls().CFW_EmodSetLteLockFreq = [](uint8_t number, uint32_t *freq, CFW_SIM_ID sim) {
        if (sim >= kSims || number > 9)
            return;
        setValue(sim, "lockFreqs", number);
        // Entries are stored as lockFreq0, lockFreq1 and so on. Going from three frequencies to
        // one leaves lockFreq1 and lockFreq2 in the map, but readers stop at the stored count.
        for (uint8_t i = 0; i < number; i++)
            setValue(sim, ("lockFreq" + std::to_string(i)).c_str(), freq[i]);
        // Comes last, so that a check through cellAdmitted sees the new count together with its
        // new entries and not a mixture with the old list.
        reconsiderService(sim);
    };
    // The call carries no buffer size: the caller's array must hold as many entries as were set,
    // up to nine. An invalid SIM reports 0 entries and leaves the array alone.
    cfw::calls().CFW_EmodGetLteLockFreq = [](uint8_t *number, uint32_t *freq, CFW_SIM_ID sim) {
        *number = sim < kSims ? uint8_t(value(sim, "lockFreqs")) : 0;
        for (uint8_t i = 0; i < *number; i++)
            freq[i] = value(sim, ("lockFreq" + std::to_string(i)).c_str());
    };
    cfw::calls().CFW_EmodSetLteBand = [](uint8_t number, uint16_t *band, CFW_SIM_ID sim) -> uint32_t {
        // Up to 24 bands are kept. Number 0 clears the restriction, as with the frequency lock,
        // but here a refusal is reported to the caller.
        if (sim >= kSims || number > 24)
            return kErrInvalidParameter;
        setValue(sim, "bands", number);
        for (uint8_t i = 0; i < number; i++)
            setValue(sim, ("band" + std::to_string(i)).c_str(), band[i]);
        reconsiderService(sim);
        return 0;
    };
    cfw::calls().CFW_EmodGetLteBand = [](uint8_t *number, uint16_t *band, CFW_SIM_ID sim) -> uint32_t {
        if (sim >= kSims)
            return kErrInvalidParameter;
        *number = uint8_t(value(sim, "bands"));
        for (uint8_t i = 0; i < *number; i++)
            band[i] = uint16_t(value(sim, ("band" + std::to_string(i)).c_str()));
        return 0;
    };
    // Writing 0xFFFF releases the lock, since that value is what cellAdmitted reads as no lock;
    // LTE physical cell ids end at 503, so it cannot collide with a real one.
    cfw::calls().CFW_EmodSetLteLockCell = [](uint16_t cell, CFW_SIM_ID sim) {
        if (sim >= kSims)
            return;
        setValue(sim, "lockCell", cell);
        reconsiderService(sim);
    };
    cfw::calls().CFW_EmodGetLteLockCell = [](uint16_t *cell, CFW_SIM_ID sim) {
        *cell = sim < kSims ? uint16_t(value(sim, "lockCell", 0xFFFF)) : 0xFFFF;
    };
    cfw::calls().CFW_EmodGetCEMode = [](uint8_t *mode, CFW_SIM_ID sim) {
        *mode = sim < kSims ? uint8_t(value(sim, "ceMode")) : 0;
    };
    cfw::calls().CFW_EmodSetCEMode = [](uint8_t mode, CFW_SIM_ID sim) {
        if (sim < kSims)
            setValue(sim, "ceMode", mode);
    };
    cfw::calls().CFW_EmodSpCleanInfo = [](CFW_EmodSpCleanInfo_t, CFW_SIM_ID sim) -> uint32_t {
        return sim < kSims ? 0 : kErrInvalidParameter;
    };
    // Index kSims is the global set, for calls that name no SIM.
    cfw::calls().CFW_EmodSetTracePort = [](uint8_t port) { setValue(kSims, "tracePort", port); };
    cfw::calls().CFW_EmodResetImsDelta = []() -> uint32_t { return 0; };
    cfw::calls().CFW_EmodSetDisableUpdateCsDomainPara = [](uint8_t v, CFW_SIM_ID sim) -> uint32_t {
        if (sim >= kSims)
            return kErrInvalidParameter;
        setValue(sim, "noCsUpdate", v);
        return 0;
    };
    cfw::calls().CFW_EmodGetDisableUpdateCsDomainPara = [](CFW_SIM_ID sim) -> uint8_t {
        return sim < kSims ? uint8_t(value(sim, "noCsUpdate")) : 0;
    };
    cfw::calls().CFW_EmodSetReselectInTransfer = [](bool v) -> uint32_t {
        setValue(kSims, "reselectInTransfer", v);
        return 0;
    };
}

// Pairs each NV getter with its setter through a common name in gValues. The PSM values here are
// separate from what CFW_GprsSetPsm stores: the timers reported as granted by the network come
// from that call, not from these.
void installNv()
{
    NV_GET(CFW_nvGetPsmEnable, "psmEnable");
    NV_GET(CFW_nvGetPsmT3412, "t3412");
    NV_GET(CFW_nvGetPsmT3324, "t3324");
    NV_SET(CFW_nvSetPsmEnable, "psmEnable");
    NV_SET(CFW_nvSetPsmT3412, "t3412");
    NV_SET(CFW_nvSetPsmT3324, "t3324");
    NV_GET(CFW_nvGetEdrxEnable, "edrxEnable");
    NV_GET(CFW_nvGetEdrxValue, "edrxValue");
    NV_GET(CFW_nvGetEdrxPtw, "edrxPtw");
    NV_SET(CFW_nvSetEdrxEnable, "edrxEnable");
    NV_SET(CFW_nvSetEdrxValue, "edrxValue");
    NV_SET(CFW_nvSetEdrxPtw, "edrxPtw");
    // Nothing is left to write: the setters above take effect in gValues at once, and that map has
    // no file behind it.
    cfw::calls().CFW_nvmWriteStatic = [](CFW_SIM_ID) {};
    cfw::calls().CFW_nvGetBlackListEnable = [](CFW_SIM_ID sim) -> uint32_t {
        return sim < kSims ? value(sim, "blackList") : 0;
    };
    cfw::calls().CFW_nvSetBlackListEnable = [](uint8_t v, CFW_SIM_ID sim) -> uint8_t {
        // The return type is 8 bits wide, so refusal is a plain 1; the 32-bit error code would be
        // cut to its low byte.
        if (sim >= kSims)
            return 1;
        setValue(sim, "blackList", v);
        return 0;
    };
    cfw::calls().CFW_nvSetNwSearchPrior = [](uint8_t mode, uint32_t enable, uint8_t num, uint8_t *bands,
                                             CFW_SIM_ID sim) -> uint32_t {
        // The limit of 20 also bounds what CFW_nvGetNwSearchPrior later writes into its caller's
        // band array, which has no size parameter.
        if (sim >= kSims || num > 20)
            return kErrInvalidParameter;
        setValue(sim, "searchMode", mode);
        setValue(sim, "searchEnable", enable);
        setValue(sim, "searchBands", num);
        for (uint8_t i = 0; i < num; i++)
            setValue(sim, ("searchBand" + std::to_string(i)).c_str(), bands[i]);
        return 0;
    };
    cfw::calls().CFW_nvGetNwSearchPrior = [](uint32_t *enable, uint8_t *num, uint8_t *bands,
                                             CFW_SIM_ID sim) -> uint32_t {
        if (sim >= kSims)
            return kErrInvalidParameter;
        *enable = value(sim, "searchEnable");
        *num = uint8_t(value(sim, "searchBands"));
        for (uint8_t i = 0; i < *num; i++)
            bands[i] = uint8_t(value(sim, ("searchBand" + std::to_string(i)).c_str()));
        return 0;
    };
}

// Installs accept-only answers that differ just in their parameter lists. The codec table call is
// not among them: installDevice gives it a handler that really stores data.
void installCalibration()
{
    CSW_CALL(CSW_SetAudioZspVqeCalibParam, uint8_t, uint8_t, uint8_t, uint8_t *, uint16_t);
    CSW_CALL(CSW_SetAudioZspPreProcessCalibParam, uint8_t, uint8_t, uint8_t, uint8_t *, uint16_t);
    CSW_CALL(CSW_SetAudioZspPostProcessCalibParam, uint8_t, uint8_t, uint8_t, uint8_t *, uint16_t);
    CSW_CALL(CSW_WriteCalibParamToFlash, uint8_t, uint8_t, uint8_t *, uint16_t);
    CSW_CALL(CSW_ExportCalibOrImportCalibFlashParam, uint8_t, uint8_t, uint16_t, uint16_t, uint8_t *, uint16_t);
    CSW_CALL(CSW_DumpPcmDataToTflash, uint8_t, uint8_t, uint8_t *, uint16_t);
    CSW_CALL(CSW_VersionControl, uint8_t, uint8_t, uint8_t *, uint16_t);
    CSW_CALL(CSW_SetAudioZspNxpCalibParam, uint8_t, uint8_t, uint8_t, uint8_t *, uint16_t);
    installRfCalibration();
}

} // namespace

// Decides whether a SIM's settings allow a cell. A GSM cell needs only the RAT setting; another
// cell must also pass the band list, the frequency list and the cell lock, each of which passes
// when unset. It takes no lock itself.
bool cellAdmitted(unsigned sim, const Cell &cell)
{
    // Needed before value() is used, which indexes gValues without a check.
    if (sim >= kSims)
        return false;
    /* The RAT setting: 0 automatic, 2 GSM only, 4 LTE only. */
    const auto &getRat = cfw::calls().CFW_NWGetRat; /* absent where no world answers the calls */
    // The RAT setting lives with the service calls, so it is read through the call table like the
    // firmware reads it. An unset entry counts as 0, automatic.
    const uint8_t scan = getRat ? getRat(CFW_SIM_ID(sim)) : 0;
    // A setting other than 0, 2 and 4 admits no cell at all.
    const bool ratOk = scan == 0 || (scan == 2 && cell.rat == kRatGsm) || (scan == 4 && cell.rat == kRatLte);
    /* The band list and the locks are LTE ones: a GSM cell follows the RAT
     * setting alone. */
    if (cell.rat == kRatGsm)
        return ratOk;
    /* No band list: every band. */
    const uint32_t bands = value(sim, "bands");
    // Starts as true only for an empty list. With bands 3 and 20 listed, a cell on EARFCN 6300
    // without a band number of its own resolves to band 20 and passes at the second entry.
    bool bandOk = bands == 0;
    for (uint32_t i = 0; i < bands; i++)
        bandOk = bandOk || value(sim, ("band" + std::to_string(i)).c_str()) == bandOf(cell);
    // Same scheme as the bands, but the EARFCN must match exactly; another channel in the same
    // band does not pass.
    const uint32_t freqs = value(sim, "lockFreqs");
    bool freqOk = freqs == 0;
    for (uint32_t i = 0; i < freqs; i++)
        freqOk = freqOk || value(sim, ("lockFreq" + std::to_string(i)).c_str()) == cell.earfcn;
    const uint32_t lockCell = value(sim, "lockCell", 0xFFFF);
    return ratOk && bandOk && freqOk && (lockCell == 0xFFFF || lockCell == cell.pci);
}

// Has to run after installMaint, which zeroes gNvData and would wipe what was loaded here. An
// empty path turns file saving off and leaves the blocks in memory as they are.
void setNvFile(const std::string &path)
{
    {
        HostAllocScope host;
        nvFile() = path;
    }
    if (!path.empty())
        loadWholeFile(path, gNvData, sizeof gNvData);
}

// Looks a setting up by name across both stores: gValues first, then the settings of the service
// calls. If a name exists in both, the one here wins. The lock covers both lookups, as
// settingValue takes none.
uint32_t maintValue(unsigned sim, const std::string &name, uint32_t fallback)
{
    Lock lock(chipLock());
    // Not >=, because kSims is the valid index of the global settings.
    if (sim > kSims)
        return fallback;
    // Tests for presence, so a stored 0 is returned as 0 and does not fall through to the other
    // store.
    if (gValues[sim].count(name) != 0)
        return value(sim, name.c_str(), fallback);
    return settingValue(sim, name, fallback);
}

// Returns a copy made under the lock, so the caller can inspect it while the firmware keeps
// writing. An unknown SIM or type gives an empty vector.
std::vector<uint8_t> nvBlock(unsigned sim, unsigned type)
{
    Lock lock(chipLock());
    HostAllocScope host;
    if (sim >= kSims || type >= kNvTypes)
        return {};
    return std::vector<uint8_t>(gNvData[sim][type], gNvData[sim][type] + kNvDataSize);
}

// Puts the maintenance part back to a new modem: settings forgotten, blocks zeroed, default
// release set, handlers assigned. The file path is kept, but the file is not read again here.
void installMaint()
{
    {
        HostAllocScope host;
        for (auto &m : gValues)
            m.clear();
    }
    memset(gNvData, 0, sizeof gNvData);
    // Must follow the memset, which would erase it.
    for (auto &blocks : gNvData)
        blocks[0][kReleaseOffset] = kDefaultRelease;
    installEmod();
    installNv();
    installCalibration();
}

} // namespace sim::modem::world
