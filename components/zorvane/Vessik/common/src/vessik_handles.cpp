/* The registry of the handles given to the application image: a fixed table
 * under the interrupt lock, so that look-ups work from interrupt handlers
 * too. The table comes from the heap (the chip's static RAM is nearly full)
 * when the first handle is recorded, which happens on a thread; until then
 * every look-up finds nothing. */
#include "vessik_handles.h"

#include <stdlib.h>

#include "osi_irq.h"

namespace {

struct Entry {
    uint32_t handle; // 0: free
    uint32_t kind;
    uintptr_t word0;
    uintptr_t word1;
};

Entry *gEntries = nullptr; // VESSIK_HANDLE_MAX entries once allocated

class IrqLock {
public:
    IrqLock() : saved_(osiEnterCritical()) {}
    ~IrqLock() { osiExitCritical(saved_); }
    IrqLock(const IrqLock &) = delete;
    IrqLock &operator=(const IrqLock &) = delete;

private:
    uint32_t saved_;
};

Entry *lookup(vessikHandleKind_t kind, uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    if (gEntries == nullptr)
        return nullptr;
    for (size_t i = 0; i < VESSIK_HANDLE_MAX; i++) {
        if (gEntries[i].handle == handle && gEntries[i].kind == uint32_t(kind))
            return &gEntries[i];
    }
    return nullptr;
}

// The table, allocated outside the lock on first use; false when the heap
// cannot give it.
bool ensureTable()
{
    if (gEntries != nullptr)
        return true;
    auto *table = static_cast<Entry *>(calloc(VESSIK_HANDLE_MAX, sizeof(Entry)));
    if (table == nullptr)
        return false;
    {
        IrqLock lock;
        if (gEntries == nullptr) {
            gEntries = table;
            table = nullptr;
        }
    }
    free(table); // another caller was first
    return true;
}

} // namespace

bool vessikHandleAdd(vessikHandleKind_t kind, uint32_t handle, uintptr_t word0, uintptr_t word1)
{
    if (handle == 0 || !ensureTable())
        return false;
    IrqLock lock;
    Entry *free_entry = nullptr;
    for (size_t i = 0; i < VESSIK_HANDLE_MAX; i++) {
        Entry &e = gEntries[i];
        if (e.handle == handle && e.kind == uint32_t(kind)) {
            // Already known (a thread records itself too): refresh its words.
            e.word0 = word0;
            e.word1 = word1;
            return true;
        }
        if (e.handle == 0 && free_entry == nullptr)
            free_entry = &e;
    }
    if (free_entry == nullptr)
        return false;
    *free_entry = Entry{handle, uint32_t(kind), word0, word1};
    return true;
}

bool vessikHandleFind(vessikHandleKind_t kind, uint32_t handle, uintptr_t *word0, uintptr_t *word1)
{
    IrqLock lock;
    const Entry *e = lookup(kind, handle);
    if (e == nullptr)
        return false;
    if (word0 != nullptr)
        *word0 = e->word0;
    if (word1 != nullptr)
        *word1 = e->word1;
    return true;
}

bool vessikHandleRemove(vessikHandleKind_t kind, uint32_t handle)
{
    IrqLock lock;
    Entry *e = lookup(kind, handle);
    if (e == nullptr)
        return false;
    *e = Entry{};
    return true;
}

uint32_t vessikHandleCount(vessikHandleKind_t kind)
{
    IrqLock lock;
    uint32_t n = 0;
    for (size_t i = 0; gEntries != nullptr && i < VESSIK_HANDLE_MAX; i++) {
        if (gEntries[i].handle != 0 && gEntries[i].kind == uint32_t(kind))
            n++;
    }
    return n;
}
