// The home network's names held on the SIM: record 1 of EF PNN, read once
// after home registration begins and kept until home registration is lost.
// The read is asynchronous: the network thread starts it, its answer
// arrives on "ZUTIHandle", and the names land under a lock that readers on
// any thread take.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'N', 'W', 'S')

#include <stdlib.h>
#include <string.h>

#include "cfw_event.h"
#include "cfw_event_ids.h"
#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "rpc_channel.h"
#include "zorv_at_event.h"
#include "zv_common.h"
#include "zv_nw.h"
#include "zv_open_internal.h"

namespace {

constexpr unsigned kSims = 2;
constexpr uint16_t kEfPnn = 0x6FC5;
constexpr uint8_t kHomeRecord = 1;
// The TLV tags of the full and the short network name in a PNN record.
constexpr uint8_t kTagFull = 0x43, kTagShort = 0x45;

struct SimOperName {
    bool read;    // a read was started since home registration began
    bool pending; // its answer has not come yet
    uint8_t generation;
    char longName[ZORV_SIM_OPER_NAME_SIZE];
    char shortName[ZORV_SIM_OPER_NAME_SIZE];
};
SimOperName gNames[kSims] = {};
osiMutex_t *gLock = nullptr;

// Created at first use; a race of two first users keeps one mutex.
osiMutex_t *lock()
{
    if (gLock != nullptr)
        return gLock;
    osiMutex_t *created = osiMutexCreate();
    const uint32_t critical = osiEnterCritical();
    const bool lost = gLock != nullptr;
    if (!lost)
        gLock = created;
    osiExitCritical(critical);
    if (lost)
        osiMutexDelete(created);
    return gLock;
}

// One name of the record: tag, length, the coding octet, the text; false
// when the tag is absent or its length runs past the record.
bool findName(const uint8_t *rec, size_t size, uint8_t tag, const uint8_t **value, uint8_t *len)
{
    for (size_t i = 0; i + 1 < size;) {
        const uint8_t t = rec[i], l = rec[i + 1];
        if (t == 0xFF)
            return false;
        if (i + 2 + l > size)
            return false;
        if (t == tag) {
            *value = rec + i + 2;
            *len = l;
            return true;
        }
        i += 2 + size_t(l);
    }
    return false;
}

void decodeInto(const uint8_t *rec, size_t size, uint8_t tag, char *out)
{
    out[0] = 0;
    const uint8_t *value = nullptr;
    uint8_t len = 0;
    if (!findName(rec, size, tag, &value, &len) || len < 2)
        return;
    char *text = zorv_network_name_info_parser(value + 1, uint8_t(len - 1), (value[0] >> 4) & 7, value[0] & 7);
    if (text == nullptr)
        return;
    strncpy(out, text, ZORV_SIM_OPER_NAME_SIZE - 1);
    out[ZORV_SIM_OPER_NAME_SIZE - 1] = 0;
    free(text);
}

// The context word of a read: the SIM and the generation it was started in,
// so an answer that comes after home registration was lost again is dropped.
void *contextOf(uint8_t sim, uint8_t generation) { return reinterpret_cast<void *>(uintptr_t(sim) | uintptr_t(generation) << 8); }

void readAnswer(void *ctx, const osiEvent_t *event)
{
    const uint8_t sim = uint8_t(uintptr_t(ctx) & 0xFF);
    const uint8_t generation = uint8_t(uintptr_t(ctx) >> 8);
    const auto *rec = reinterpret_cast<const uint8_t *>(uintptr_t(event->param1));
    const size_t size = event->param2 >> 16;
    char longName[ZORV_SIM_OPER_NAME_SIZE] = {}, shortName[ZORV_SIM_OPER_NAME_SIZE] = {};
    const bool ok = event->id == EV_CFW_SIM_READ_RECORD_RSP && CFW_EVENT_TYPE(event->param3) == 0 && rec != nullptr;
    if (ok) {
        decodeInto(rec, size, kTagFull, longName);
        decodeInto(rec, size, kTagShort, shortName);
    } else {
        ZV_LOG("sim %d pnn read err", sim);
    }
    rpcEventFreeBlocks(event);
    if (sim >= kSims)
        return;
    osiMutexLock(lock());
    SimOperName &n = gNames[sim];
    if (n.generation == generation) {
        n.pending = false;
        memcpy(n.longName, longName, sizeof longName);
        memcpy(n.shortName, shortName, sizeof shortName);
    }
    osiMutexUnlock(lock());
}

} // namespace

extern "C" {

void zorv_nw_refresh_sim_opername(uint8_t nSim, bool home)
{
    if (nSim >= kSims)
        return;
    osiMutexLock(lock());
    SimOperName &n = gNames[nSim];
    if (!home) {
        // Leaving home: the names go, and an answer still to come is stale.
        if (n.read)
            n.generation++;
        n.read = n.pending = false;
        n.longName[0] = n.shortName[0] = 0;
        osiMutexUnlock(lock());
        return;
    }
    if (n.read) {
        osiMutexUnlock(lock());
        return;
    }
    n.read = n.pending = true;
    const uint8_t generation = n.generation;
    osiMutexUnlock(lock());

    const CFW_SIM_ID sim = CFW_SIM_ID(nSim);
    const uint32_t file = CFW_GetStackSimFileID(kEfPnn, 0, sim);
    uint16_t uti = CFW_UTI_INVALID;
    if (file <= 0xFF)
        uti = cfwRequestUTIEx(readAnswer, contextOf(nSim, generation), atEngineGetThreadId(), true);
    if (uti == CFW_UTI_INVALID || CFW_SimReadRecordWithLen(uint8_t(file), kHomeRecord, 0, uti, sim) != 0) {
        ZV_LOG("sim %d pnn not read", nSim);
        cfwReleaseUTI(uti);
        osiMutexLock(lock());
        if (n.generation == generation)
            n.pending = false;
        osiMutexUnlock(lock());
    }
}

bool zorv_nw_get_sim_opername(uint8_t nSim, uint8_t format, char *out, size_t size)
{
    if (nSim >= kSims || format > 1 || out == nullptr || size == 0)
        return false;
    osiMutexLock(lock());
    const char *name = format == 0 ? gNames[nSim].longName : gNames[nSim].shortName;
    const bool found = name[0] != 0;
    if (found) {
        strncpy(out, name, size - 1);
        out[size - 1] = 0;
    }
    osiMutexUnlock(lock());
    return found;
}

} // extern "C"
