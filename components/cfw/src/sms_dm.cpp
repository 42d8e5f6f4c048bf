/* The module-side SMS store; see cfw_sms_dm.h. */
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('S', 'M', 'D', 'M')

#include "cfw_sms_dm.h"

#include <stdlib.h>
#include <string.h>

#include "cfw_rpc_api.h"
#include "cfw_uti.h"
#include "osi_api.h"
#include "vfs.h"

namespace {

// The whole file is mirrored in memory: a 4-byte version word, then count records, each a 2-byte
// state followed by a CFW_ME_SMS_PARAM. Reads are served from the image; a change goes into the
// image first, then the whole image is written out.
struct Store {
    // Created by the first SMS_DM_Init and kept from then on; it guards the image's contents.
    osiSemaphore_t *lock;
    uint8_t *image; /* the file's bytes */
    uint32_t imageSize;
    uint16_t count; /* N, fixed when the image was made */
    // True once the file was accepted or a fresh one was written. The calls below refuse to touch
    // the image until then.
    bool ready;
};
Store gStore = {nullptr, nullptr, 0, 0, false};

constexpr uint32_t kHeadSize = 4;
constexpr uint32_t kParamSize = sizeof(CFW_ME_SMS_PARAM);
constexpr unsigned kSims = 2;

uint32_t imageSizeFor(uint16_t count) { return kHeadSize + SMS_DM_RECORD_SIZE * uint32_t(count); }

// There is no range check here: index is 0-based and the caller must have kept it below count.
uint8_t *recordAt(uint16_t index) { return gStore.image + kHeadSize + SMS_DM_RECORD_SIZE * uint32_t(index); }

// memcpy, because the record is reached through a byte pointer that need not be aligned for a
// uint16_t.
uint16_t recState(uint16_t index)
{
    uint16_t v;
    memcpy(&v, recordAt(index), sizeof v);
    return v;
}

void setRecState(uint16_t index, uint16_t state) { memcpy(recordAt(index), &state, sizeof state); }

uint8_t *paramAt(uint16_t index) { return recordAt(index) + 2; }

// The first byte of the parameter block is nStatus, in its storage form of single bits.
uint8_t statusAt(uint16_t index) { return paramAt(index)[0]; }

// Each SIM owns one half of the records. With count 200, SIM 0 has 0..99 and SIM 1 has 100..199.
uint16_t half() { return uint16_t(gStore.count / 2); }

// Holds the lock until the end of the scope, early returns included. The semaphore has a single
// unit, so a holder that calls simHalfFull or updateFile, which take it again, would block
// forever.
class Guard {
public:
    Guard() { osiSemaphoreAcquire(gStore.lock); }
    ~Guard() { osiSemaphoreRelease(gStore.lock); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

/* Under the lock: in use, free, or in a state nobody wrote (a damaged
 * record is never taken as free, so it is never silently overwritten). */
uint32_t checkInUse(uint16_t index)
{
    const uint16_t state = recState(index);
    if (state == SMS_DM_REC_USED)
        return 0;
    return state == SMS_DM_REC_FREE ? SMS_DM_ERR_REC_FREE : SMS_DM_ERR_REC_STATE;
}

// Call with the lock held. status is a mask over the single-bit storage statuses: 3 counts
// messages of status 1 and of status 2, and 255 counts those of any nonzero status.
uint16_t usedOfSim(uint8_t sim, uint8_t status)
{
    uint16_t used = 0;
    for (uint16_t i = uint16_t(sim * half()); i < (sim + 1) * half(); i++) {
        if (recState(i) == SMS_DM_REC_USED && (statusAt(i) & status) != 0)
            used++;
    }
    return used;
}

// Takes the lock itself, so it must not be called under a Guard. A damaged record is not free and
// therefore counts as occupied.
bool simHalfFull(uint8_t sim)
{
    Guard guard;
    for (uint16_t i = uint16_t(sim * half()); i < (sim + 1) * half(); i++) {
        if (recState(i) == SMS_DM_REC_FREE)
            return false;
    }
    return true;
}

/* A 1-based index the SIM owns: 1..N/2 for SIM 0, N/2+1..N for SIM 1. A
 * SIM never reaches the other SIM's messages. */
bool ownsIndex(uint32_t sim, uint16_t index)
{
    // With 200 records, index 100 is the last of SIM 0 and 101 the first of SIM 1. Index 0 fails
    // for both SIMs.
    return sim < kSims && index > sim * half() && index <= (sim + 1) * half();
}

bool writeFile(const uint8_t *data, uint32_t size)
{
    const ssize_t written = vfs_sfile_write(SMS_DM_FILE, data, size);
    // A short write counts as a failure, just like a negative result.
    if (written != ssize_t(size)) {
        OSI_LOGE("SMS_DM: writing %s failed (%d)", SMS_DM_FILE, int(written));
        return false;
    }
    return true;
}

// Call without the lock, since it is taken here. The file is written whole, whichever record
// changed.
bool updateFile()
{
    if (!gStore.ready)
        return false;
    /* A private copy keeps the lock short; without memory for it the image
     * itself is written under the lock, so no change misses the file. */
    uint8_t *copy = static_cast<uint8_t *>(malloc(gStore.imageSize));
    osiSemaphoreAcquire(gStore.lock);
    if (copy == nullptr) {
        const bool ok = writeFile(gStore.image, gStore.imageSize);
        osiSemaphoreRelease(gStore.lock);
        return ok;
    }
    memcpy(copy, gStore.image, gStore.imageSize);
    osiSemaphoreRelease(gStore.lock);
    const bool ok = writeFile(copy, gStore.imageSize);
    free(copy);
    return ok;
}

} // namespace

extern "C" {

// Storage statuses are single bits so that a mask can select several at once; the SIM-side numbers
// are not, so a table translates, for example 16 to 13. A value outside the table gives 255.
uint8_t smsDmStorageToSimStatus(uint8_t status)
{
    switch (status) {
    case 0: return 0;
    case 1: return 3;
    case 2: return 1;
    case 4: return 7;
    case 8: return 5;
    case 16: return 13;
    case 32: return 21;
    case 64: return 29;
    case 128: return 160;
    default: return 255;
    }
}

// The inverse of the table above: 13 goes back to 16, and 160 to 128. An unlisted value gives 255.
uint8_t smsDmSimToStorageStatus(uint8_t status)
{
    switch (status) {
    case 0: return 0;
    case 1: return 2;
    case 3: return 1;
    case 5: return 8;
    case 7: return 4;
    case 13: return 16;
    case 21: return 32;
    case 29: return 64;
    case 160: return 128;
    default: return 255;
    }
}

// May be called again: the lock stays, the buffer is kept if its size still fits, and the file is
// read anew. Returns 0 when the store is ready and -1 when the lock, the memory or the first write
// of an empty file fails.
int32_t SMS_DM_Init(void)
{
    // The lock has to exist before the Guard below can take it.
    if (gStore.lock == nullptr && (gStore.lock = osiSemaphoreCreate(1, 1)) == nullptr)
        return -1;
    // Clearing the lowest bit rounds an odd count down, so 201 becomes 200.
    const uint16_t count = zorv_sms_count & ~1u; /* an even split between the SIMs */
    const uint32_t size = imageSizeFor(count);
    {
        Guard guard;
        if (gStore.image == nullptr || gStore.imageSize != size) {
            free(gStore.image);
            gStore.image = static_cast<uint8_t *>(malloc(size));
            // Cleared before the allocation is checked, so that after a failure the other calls
            // refuse instead of using a null image.
            gStore.ready = false;
            if (gStore.image == nullptr) {
                OSI_LOGE("SMS_DM_Init malloc error");
                gStore.imageSize = 0;
                return -1;
            }
        }
        gStore.imageSize = size;
        gStore.count = count;
        const ssize_t got = vfs_sfile_read(SMS_DM_FILE, gStore.image, size);
        uint32_t version = 0;
        // The word means something only together with the size checks below, as a failed or short
        // read need not have filled it.
        memcpy(&version, gStore.image, sizeof version);
        /* A file one byte longer would also fill the buffer: only an exact
         * size and the version word make the store. */
        if (got == ssize_t(size) && vfs_sfile_size(SMS_DM_FILE) == ssize_t(size) && version == SMS_DM_VERSION) {
            gStore.ready = true;
            return 0;
        }
        OSI_LOGW("SMS_DM: %s missing or foreign (%d bytes), starting empty", SMS_DM_FILE, int(got));
        // Zeroing also frees all records, because a zero state word is what SMS_DM_REC_FREE stands
        // for; SMS_DM_DeleteEX relies on the same.
        memset(gStore.image, 0, size);
        const uint32_t v = SMS_DM_VERSION;
        memcpy(gStore.image, &v, sizeof v);
        gStore.ready = writeFile(gStore.image, size);
    }
    return gStore.ready ? 0 : -1;
}

uint32_t SMS_DM_Init_V2(void) { return uint32_t(SMS_DM_Init()); }

// Gives the SIM's first and last record, 0-based and both inclusive: with 200 records SIM 1 gets
// 100 and 199. It computes from zorv_sms_count and not from the store, so it also answers before
// SMS_DM_Init. Either pointer may be null.
uint32_t SMS_DM_GetRange(uint8_t nSimId, uint16_t *nStartIndex, uint16_t *nEndIndex)
{
    const uint16_t h = uint16_t((zorv_sms_count & ~1u) / 2);
    if (nStartIndex != nullptr)
        *nStartIndex = uint16_t(nSimId * h);
    if (nEndIndex != nullptr)
        *nEndIndex = uint16_t((nSimId + 1) * h - 1);
    return 0;
}

// Takes the first free record in the SIM's half and returns its 0-based index through pIndex. A
// full half gives SMS_DM_ERR_NO_FREE even if the other SIM has room.
uint32_t SMS_DM_Add(uint16_t *pIndex, const CFW_ME_SMS_PARAM *pData, uint8_t nSimId)
{
    if (!gStore.ready)
        return SMS_DM_ERR_NOT_INIT;
    // Status 0 is refused because no mask could match it: such a message would take up a record
    // but never be listed or counted.
    if (pIndex == nullptr || pData == nullptr || pData->nStatus == 0 || nSimId >= kSims)
        return SMS_DM_ERR_BAD_ARG;
    {
        Guard guard;
        uint16_t i = uint16_t(nSimId * half());
        while (i < (nSimId + 1) * half() && recState(i) != SMS_DM_REC_FREE)
            i++;
        if (i == (nSimId + 1) * half())
            return SMS_DM_ERR_NO_FREE;
        memcpy(paramAt(i), pData, kParamSize);
        setRecState(i, SMS_DM_REC_USED);
        *pIndex = i;
    }
    // Outside the Guard's block, because updateFile takes the same lock.
    updateFile();
    return 0;
}

// The index is 0-based, and the status comes back in storage form; CFW_MeReadMessageV2 translates
// it for the modem.
uint32_t SMS_DM_Read(uint16_t iIndex, CFW_ME_SMS_PARAM *pData)
{
    if (!gStore.ready)
        return SMS_DM_ERR_NOT_INIT;
    if (pData == nullptr || iIndex >= gStore.count)
        return SMS_DM_ERR_BAD_ARG;
    Guard guard;
    if (const uint32_t err = checkInUse(iIndex))
        return err;
    memcpy(pData, paramAt(iIndex), kParamSize);
    return 0;
}

// Replaces a message that is already there. A free or damaged record is refused with the error
// from checkInUse, so the state word needs no change.
uint32_t SMS_DM_OverWrite(uint16_t iIndex, const CFW_ME_SMS_PARAM *pData)
{
    if (!gStore.ready)
        return SMS_DM_ERR_NOT_INIT;
    if (pData == nullptr || iIndex >= gStore.count)
        return SMS_DM_ERR_BAD_ARG;
    {
        Guard guard;
        if (const uint32_t err = checkInUse(iIndex))
            return err;
        memcpy(paramAt(iIndex), pData, kParamSize);
    }
    updateFile();
    return 0;
}

uint32_t SMS_DM_Delete(uint16_t iIndex) { return SMS_DM_DeleteEX(&iIndex, 1); }

// Works through the list in order and stops at the first index it cannot free; those before it
// stay deleted. For {3, 4, 9} with 9 already free, 3 and 4 go and SMS_DM_ERR_REC_FREE is returned.
// An index listed twice stops the run at its second appearance.
uint32_t SMS_DM_DeleteEX(const uint16_t *iIndex, uint16_t nSMSNum)
{
    if (!gStore.ready)
        return SMS_DM_ERR_NOT_INIT;
    if (iIndex == nullptr && nSMSNum != 0)
        return SMS_DM_ERR_BAD_ARG;
    uint32_t err = 0;
    uint16_t freed = 0;
    {
        Guard guard;
        for (; freed < nSMSNum; freed++) {
            const uint16_t i = iIndex[freed];
            if (i >= gStore.count) {
                err = SMS_DM_ERR_BAD_ARG;
                break;
            }
            if ((err = checkInUse(i)) != 0)
                break;
            memset(recordAt(i), 0, SMS_DM_RECORD_SIZE);
        }
    }
    // Also after an error, since the records freed before it have changed the image. An empty list
    // writes nothing.
    if (freed != 0)
        updateFile();
    return err;
}

// Fills pIndex with the SIM's matching 0-based indexes in ascending order and returns how many.
// pIndex needs room for half the store, because all of the SIM's messages may match. Bad arguments
// give 0, the same as no match.
uint16_t SMS_DM_GetIndexByStatus(uint16_t *pIndex, uint8_t iStatus, uint8_t nSimId)
{
    if (pIndex == nullptr || iStatus == 0 || !gStore.ready || nSimId >= kSims)
        return 0;
    Guard guard;
    uint16_t n = 0;
    for (uint16_t i = uint16_t(nSimId * half()); i < (nSimId + 1) * half(); i++) {
        if (recState(i) == SMS_DM_REC_USED && (statusAt(i) & iStatus) != 0)
            pIndex[n++] = i;
    }
    return n;
}

uint32_t SMS_DM_Update(void)
{
    updateFile();
    return 0;
}

void SMS_DM_Writeback(void) { updateFile(); }

/* ---- the modem's services ---- */

uint32_t CFW_MeReadMessageV2(uint16_t nLocation, uint16_t nIndex, uint8_t *pData, uint8_t *nType, uint32_t *pErrcode)
{
    (void)nLocation;
    CFW_ME_SMS_PARAM rec;
    // The modem counts from 1, so 0 is ruled out before the subtraction could wrap it to 65535.
    if (nIndex == 0 || nIndex > gStore.count || SMS_DM_Read(uint16_t(nIndex - 1), &rec) != 0) {
        *nType = SMS_DM_TYPE_FAIL;
        *pErrcode = SMS_DM_CODE_INVALID_INDEX;
        return 0;
    }
    // Translated in the local copy; the image keeps the storage form.
    rec.nStatus = smsDmStorageToSimStatus(rec.nStatus);
    memcpy(pData, &rec, kParamSize);
    *nType = SMS_DM_TYPE_OK;
    *pErrcode = 0;
    return 0;
}

// Index 0 stores a new message in the SIM's first free record; another index overwrites the
// message there. On success pErrcode carries the 1-based index, so record 100 is reported as 101,
// and HaveFreeSlot is 1 if the SIM's half is now full, else 0.
uint32_t CFW_MeWriteMessageV2(CFW_SIM_ID nSimId, uint16_t nIndex, uint8_t *pData, uint32_t nTime, uint32_t nAppInt32,
                              uint8_t *nType, uint32_t *pErrcode, uint32_t *HaveFreeSlot)
{
    *nType = SMS_DM_TYPE_OK;
    *HaveFreeSlot = nIndex;
    if (nSimId >= kSims || !gStore.ready || (nIndex != 0 && !ownsIndex(nSimId, nIndex))) {
        *nType = SMS_DM_TYPE_FAIL;
        *pErrcode = SMS_DM_CODE_INVALID_INDEX;
        return 0;
    }
    CFW_ME_SMS_PARAM rec;
    memcpy(&rec, pData, 1 + sizeof rec.nData); /* status byte and data */
    rec.nTime = nTime;
    rec.nAppInt32 = nAppInt32;
    uint16_t written;
    if (nIndex == 0) {
        // Looked up before the add, to tell two cases apart: a half that was full beforehand gives
        // SMS_DM_ERR_NO_FREE, while one whose last record was taken between the two calls gives
        // SMS_DM_CODE_STORE_FULL.
        const bool full = simHalfFull(uint8_t(nSimId));
        const uint32_t err = SMS_DM_Add(&written, &rec, uint8_t(nSimId));
        if (err != 0) {
            *nType = SMS_DM_TYPE_FAIL;
            *pErrcode = full ? SMS_DM_ERR_NO_FREE
                             : err == SMS_DM_ERR_NO_FREE ? SMS_DM_CODE_STORE_FULL : SMS_DM_CODE_STORE_ERROR;
            return err;
        }
    } else {
        written = uint16_t(nIndex - 1);
        if (SMS_DM_OverWrite(written, &rec) != 0) {
            *nType = SMS_DM_TYPE_FAIL;
            *pErrcode = SMS_DM_CODE_STORE_ERROR;
            return 0;
        }
    }
    *HaveFreeSlot = simHalfFull(uint8_t(nSimId)) ? 1 : 0;
    *pErrcode = uint32_t(written) + 1;
    return 0;
}

uint32_t CFW_MeDeleteMessageV2(CFW_SIM_ID nSimId, uint16_t nIndex, uint8_t nStatus, uint8_t *nType,
                               uint32_t *pErrcode, uint32_t *HaveFreeSlot)
{
    *nType = SMS_DM_TYPE_OK;
    *HaveFreeSlot = nIndex;
    if (nSimId >= kSims || !gStore.ready || (nIndex != 0 && !ownsIndex(nSimId, nIndex))) {
        *nType = SMS_DM_TYPE_FAIL;
        *HaveFreeSlot = SMS_DM_CODE_INVALID_INDEX;
        return 0;
    }
    uint32_t err;
    // A nonzero index deletes that one message; index 0 deletes the SIM's messages whose status
    // matches the nStatus mask.
    if (nIndex != 0) {
        err = SMS_DM_Delete(uint16_t(nIndex - 1));
    } else {
        // Half the store is the most that SMS_DM_GetIndexByStatus can write for one SIM.
        uint16_t *list = static_cast<uint16_t *>(malloc(sizeof(uint16_t) * half()));
        if (list == nullptr)
            return gStore.count;
        const uint16_t n = SMS_DM_GetIndexByStatus(list, nStatus, uint8_t(nSimId));
        err = SMS_DM_DeleteEX(list, n);
        free(list);
        if (err != 0)
            OSI_LOGE("SMS_DM: deleting by status 0x%x failed (0x%x)", nStatus, unsigned(err));
    }
    if (err != 0) {
        *nType = SMS_DM_TYPE_FAIL;
        *pErrcode = SMS_DM_CODE_STORE_ERROR;
    }
    return 0;
}

// Copies the SIM's messages that match the nStatus mask, starting at the 1-based nIndex.
// storageCount then holds either the number listed with SMS_DM_LIST_PASSED_END set, or the 1-based
// index at which to continue.
uint32_t smsDmList(CFW_SIM_ID nSimId, uint8_t nStatus, uint16_t nCount, uint16_t nIndex, uint8_t *pData,
                   uint16_t capacity, uint8_t *nType, uint32_t *pErrcode, uint32_t *storageCount)
{
    if (nCount == 0 || nCount > half() || nSimId >= kSims || !gStore.ready) {
        *nType = SMS_DM_TYPE_FAIL;
        *pErrcode = SMS_DM_CODE_BAD_COUNT;
        return 4;
    }
    /* The caller's buffer holds `capacity` records: a longer list stops
     * there and tells where to go on. */
    const uint16_t room = nCount < capacity ? nCount : capacity;
    const uint16_t first = uint16_t(nSimId * half()), end = uint16_t((nSimId + 1) * half());
    // An nIndex of 0, or one in the other SIM's lower half, starts at this SIM's first record.
    // With halves of 100, SIM 1 starts at record 100 for nIndex 7 and at 149 for nIndex 150.
    uint16_t i = nIndex > first ? uint16_t(nIndex - 1) : first;
    uint16_t listed = 0;
    {
        Guard guard;
        // When the room runs out, i already stands behind the last listed record. After listing
        // record 0 alone it is 1, storageCount becomes 2, and a call with nIndex 2 resumes at
        // record 1.
        for (; i < end && listed < room; i++) {
            if (recState(i) != SMS_DM_REC_USED || (statusAt(i) & nStatus) == 0)
                continue;
            uint8_t *out = pData + kParamSize * listed;
            out[0] = smsDmStorageToSimStatus(statusAt(i));
            memcpy(out + 1, paramAt(i) + 1, kParamSize - 1);
            listed++;
        }
    }
    *nType = SMS_DM_TYPE_OK;
    *pErrcode = 0;
    *storageCount = i >= end ? (listed | SMS_DM_LIST_PASSED_END) : uint32_t(i) + 1;
    return 0;
}

uint32_t CFW_MeListMessageV2(CFW_SIM_ID nSimId, uint8_t nStatus, uint16_t nCount, uint16_t nIndex, uint8_t *pData,
                             uint8_t *nType, uint32_t *pErrcode, uint32_t *storageCount)
{
    // One record per call: a caller walks the list by passing storageCount back as nIndex until
    // the end flag is set.
    return smsDmList(nSimId, nStatus, nCount, nIndex, pData, 1, nType, pErrcode, storageCount);
}

uint32_t CFW_MeGetStorageInfoV2(CFW_SIM_ID nSimId, uint8_t nStatus, uint8_t *nType, uint32_t *pErrcode,
                                uint16_t *pStorageId, uint16_t *pTotalSlot, uint16_t *pUsedSlot)
{
    // Status 128 asks for messages of any status, which the mask 255 selects.
    const uint8_t status = nStatus == 128 ? 255 : nStatus;
    *pStorageId = 1;
    *pTotalSlot = half();
    *pErrcode = 0;
    *nType = SMS_DM_TYPE_OK;
    if (nSimId >= kSims || !gStore.ready) {
        *nType = SMS_DM_TYPE_FAIL;
        *pErrcode = nSimId >= kSims ? SMS_DM_ERR_BAD_ARG : SMS_DM_ERR_NOT_INIT;
        *pUsedSlot = 0;
        return 0;
    }
    // usedOfSim does not lock by itself.
    Guard guard;
    *pUsedSlot = usedOfSim(uint8_t(nSimId), status);
    return 0;
}

} // extern "C"
