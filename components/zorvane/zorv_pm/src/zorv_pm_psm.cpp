// The PSM record store: owners save their state on the way into PSM, back to
// back in one 2048-byte buffer written as "/config/psm_data.nv", and read it
// back on the PSM wake-up boot. Records are {owner, 0, size (LE 16)} and the
// data, padded to 4 bytes; no record may run past the bytes in use.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'P', 'S', 'M')

#include <stdlib.h>
#include <string.h>

#include "ats_cfw.h"
#include "drv_uart.h"
#include "vfs.h"
#include "zorv_pm.h"
#include "zorv_pm_internal.h"

extern "C" {
// The buffer is allocated once and then kept. buf_pos is both the place for the next record and
// the limit of every search, so setting it to 0 empties the store without touching the bytes.
zv_psm_context_t zv_psm_ctx = {nullptr, 0, 0};
/* Nothing restored: every phase done, phonebook ready. */
zv_sim_psm_wakeup_s zv_sim_psm_wakeup[2] = {{7, 12}, {7, 12}};
/* Owned by the data-call API; this definition stands in until it is linked. */
__attribute__((weak)) uint8_t zv_datacall_psm_pdp_linkmode[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
}

namespace {

constexpr uint32_t kHeaderSize = sizeof(zv_psm_data_header_t);

// Entries are freed only by zorv_psm_init, so a walk over the list without its lock relies on that
// function not running meanwhile.
struct zv_psm_cb_context_s {
    zv_psm_cb_context_s *next;
    zv_psm_enter_cb cb;
    void *ctx;
};

zv_psm_cb_context_s *zv_psm_cb_list = nullptr;
osiMutex_t *zv_psm_cb_list_lock = nullptr;

// A 14-byte payload takes 16 bytes, and one of 16 stays at 16.
uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

bool ensureBuffer()
{
    if (zv_psm_ctx.buf == nullptr)
        zv_psm_ctx.buf = static_cast<uint8_t *>(calloc(1, ZV_PSM_BUF_SIZE));
    if (zv_psm_ctx.buf == nullptr)
        return false;
    zv_psm_ctx.buf_size = ZV_PSM_BUF_SIZE;
    return true;
}

// A missing record returns 0 and leaves the target at its default without a trace; one too large
// for the target also leaves it unchanged.
void restoreInto(uint8_t owner, void *target, uint16_t size)
{
    if (zorv_psm_data_restore(owner, target, size) < 0)
        ZORV_LOG("owner%d too large for its target", owner);
}

} // namespace

extern "C" {

// This waits until the mutex is free; only a null lock is passed over, which lets zorv_psm_init
// run before it has created the mutex.
void zv_psm_try_lock(osiMutex_t *lock)
{
    if (lock != nullptr)
        osiMutexLock(lock);
}

void zv_psm_unlock(osiMutex_t *lock)
{
    if (lock != nullptr)
        osiMutexUnlock(lock);
}

// Every earlier registration is dropped, so other owners must register after this call. The SIM
// status writer goes in first and therefore saves first.
void zorv_psm_init(void)
{
    zv_psm_try_lock(zv_psm_cb_list_lock);
    for (zv_psm_cb_context_s *c = zv_psm_cb_list; c != nullptr;) {
        zv_psm_cb_context_s *next = c->next;
        free(c);
        c = next;
    }
    zv_psm_cb_list = nullptr;
    zv_psm_unlock(zv_psm_cb_list_lock);
    if (zv_psm_cb_list_lock == nullptr)
        zv_psm_cb_list_lock = osiMutexCreate();
    zorv_register_psm_enter_cb(zorv_psm_sim_status_write, nullptr);
}

int zorv_register_psm_enter_cb(zv_psm_enter_cb cb, void *ctx)
{
    if (cb == nullptr)
        return 0;
    zv_psm_try_lock(zv_psm_cb_list_lock);
    // tail points at the link to be filled, so an empty list and the end of a long one are handled
    // alike. Only the same cb with the same ctx is a duplicate; one cb may be registered with
    // several contexts.
    zv_psm_cb_context_s **tail = &zv_psm_cb_list;
    for (; *tail != nullptr; tail = &(*tail)->next) {
        if ((*tail)->cb == cb && (*tail)->ctx == ctx) {
            zv_psm_unlock(zv_psm_cb_list_lock);
            return 0;
        }
    }
    auto *entry = static_cast<zv_psm_cb_context_s *>(calloc(1, sizeof(zv_psm_cb_context_s)));
    if (entry != nullptr) {
        *entry = zv_psm_cb_context_s{nullptr, cb, ctx};
        *tail = entry;
    }
    zv_psm_unlock(zv_psm_cb_list_lock);
    return entry != nullptr ? 1 : 0;
}

void zorv_psm_enter_handler(void)
{
    if (!ensureBuffer())
        return;
    memset(zv_psm_ctx.buf, 0, ZV_PSM_BUF_SIZE);
    // Without this reset, records restored at boot or saved on an earlier entry would make
    // zorv_psm_data_save refuse their owners.
    zv_psm_ctx.buf_pos = 0;
    /* The callbacks run without the list's lock: one may register another. */
    zv_psm_try_lock(zv_psm_cb_list_lock);
    zv_psm_cb_context_s *first = zv_psm_cb_list;
    zv_psm_unlock(zv_psm_cb_list_lock);
    // New entries are appended at the tail and next is read after the callback returns, so a
    // callback registered during the walk is still reached if the list was not empty.
    for (zv_psm_cb_context_s *c = first; c != nullptr; c = c->next)
        c->cb(c->ctx);
    if (zv_psm_ctx.buf_pos != 0 && vfs_sfile_write(ZV_PSM_DATA_FILE, zv_psm_ctx.buf, zv_psm_ctx.buf_pos) !=
                                       ssize_t(zv_psm_ctx.buf_pos))
        ZORV_LOG("write psm data fail");
}

int zorv_psm_data_save(uint8_t owner, const void *buf, uint16_t size)
{
    ZORV_LOG("pos%d owner%d buf%p, size%d", int(zv_psm_ctx.buf_pos), owner, buf, size);
    if (buf == nullptr || size == 0 || zv_psm_ctx.buf == nullptr)
        return 0;
    if (zv_find_psm_data(owner) != nullptr) {
        ZORV_LOG("owner%d already saved", owner);
        return 0;
    }
    // The sum is 32-bit and size is at most 65535, so it cannot wrap.
    if (zv_psm_ctx.buf_pos + kHeaderSize + size > zv_psm_ctx.buf_size) {
        ZORV_LOG("data overflow");
        return 0;
    }
    uint8_t *at = zv_psm_ctx.buf + zv_psm_ctx.buf_pos;
    at[0] = owner;
    at[1] = 0;
    at[2] = uint8_t(size);
    at[3] = uint8_t(size >> 8);
    memcpy(at + kHeaderSize, buf, size);
    // From position 0, a 16-byte payload moves the position to 20, and a 14-byte one after it to
    // 40. The limit below keeps the position inside the buffer even if the padding would pass its
    // end.
    uint32_t next = zv_psm_ctx.buf_pos + kHeaderSize + round4(size);
    zv_psm_ctx.buf_pos = next < zv_psm_ctx.buf_size ? next : zv_psm_ctx.buf_size;
    return 1;
}

/* A record whose size runs past the bytes in use ends the walk: what
 * follows it cannot be told apart from garbage. */
zv_psm_data_header_t *zv_find_psm_data(uint8_t owner)
{
    if (zv_psm_ctx.buf == nullptr)
        return nullptr;
    ZORV_LOG("buf=0x%x pos=%d", unsigned(uintptr_t(zv_psm_ctx.buf)), int(zv_psm_ctx.buf_pos));
    uint32_t offset = 0;
    // A whole header must lie within the bytes in use before its size is read. The returned
    // pointer leads into the shared buffer and holds only until the store is refilled.
    while (offset + kHeaderSize <= zv_psm_ctx.buf_pos) {
        uint8_t *at = zv_psm_ctx.buf + offset;
        uint32_t size = at[2] | uint32_t(at[3]) << 8;
        if (offset + kHeaderSize + size > zv_psm_ctx.buf_pos) {
            ZORV_LOG("record at %d runs past the data", int(offset));
            return nullptr;
        }
        if (at[0] == owner)
            return reinterpret_cast<zv_psm_data_header_t *>(at);
        offset += kHeaderSize + round4(size);
    }
    return nullptr;
}

int zorv_psm_data_restore(uint8_t owner, void *buf, uint16_t size)
{
    zv_psm_data_header_t *record = zv_find_psm_data(owner);
    if (record == nullptr) {
        ZORV_LOG("owner%d not exist", owner);
        return 0;
    }
    const uint8_t *at = reinterpret_cast<const uint8_t *>(record);
    uint16_t stored = uint16_t(at[2] | at[3] << 8);
    ZORV_LOG("owner%d size%d/%d", owner, size, stored);
    // A null buf makes this a size query, so a caller can learn the length before providing room.
    if (buf == nullptr)
        return stored;
    if (size < stored)
        return -1;
    memcpy(buf, at + kHeaderSize, stored);
    return stored;
}

void zorv_psm_data_init(void)
{
    if (!ensureBuffer())
        return;
    // The store starts empty, and each early return below leaves it so: bytes from a failed read
    // can never be found as records.
    zv_psm_ctx.buf_pos = 0;
    if (osiGetBootMode() != OSI_BOOTMODE_PSM_RESTORE)
        return;
    ssize_t size = vfs_sfile_size(ZV_PSM_DATA_FILE);
    ZORV_LOG("psm data size %d", int(size));
    if (size <= 0)
        return;
    if (size > ssize_t(ZV_PSM_BUF_SIZE)) {
        /* Never written by this store: a damaged or foreign file. */
        ZORV_LOG("psm data larger than its buffer");
        return;
    }
    if (vfs_sfile_read(ZV_PSM_DATA_FILE, zv_psm_ctx.buf, size_t(size)) != size) {
        ZORV_LOG("read psm data fail");
        return;
    }
    // This must precede the restores, as the search sees nothing beyond buf_pos. The data-call
    // record is not copied out here; it stays in the buffer for zorv_psm_data_restore until the
    // next PSM entry clears it.
    zv_psm_ctx.buf_pos = uint32_t(size);
    restoreInto(ZV_PSMDATA_OWNER_AUTOSLEEP_DELAY, &zorv_auto_sleep_delay, sizeof zorv_auto_sleep_delay);
    restoreInto(ZV_PSMDATA_OWNER_SIM_STATUS, zv_sim_psm_wakeup, sizeof zv_sim_psm_wakeup);
    restoreInto(ZV_PSMDATA_OWNER_PDP_LINKMODE, zv_datacall_psm_pdp_linkmode, sizeof zv_datacall_psm_pdp_linkmode);
}

void zorv_psm_sim_status_write(void *)
{
    // Both SIM entries are refreshed from the live modem state and saved as one 16-byte record,
    // the same layout zorv_psm_data_init copies back.
    for (unsigned i = 0; i < 2; i++)
        zv_sim_psm_wakeup[i] = {zorv_cfw_init_done[i], gAtCfwCtx.init_status[i]};
    zorv_psm_data_save(ZV_PSMDATA_OWNER_SIM_STATUS, zv_sim_psm_wakeup, sizeof zv_sim_psm_wakeup);
}

} // extern "C"
