/* The registry of the handles given to the application image: a fixed table
 * under the interrupt lock, so that it works from interrupt handlers too and
 * never allocates. */
#include "vessik_handles.h"

#include "osi_irq.h"

namespace {

struct Entry {
    uint32_t handle; // 0: free
    uint32_t kind;
    uintptr_t word0;
    uintptr_t word1;
};

Entry gEntries[VESSIK_HANDLE_MAX];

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
    for (Entry &e : gEntries) {
        if (e.handle == handle && e.kind == uint32_t(kind))
            return &e;
    }
    return nullptr;
}

} // namespace

bool vessikHandleAdd(vessikHandleKind_t kind, uint32_t handle, uintptr_t word0, uintptr_t word1)
{
    if (handle == 0)
        return false;
    IrqLock lock;
    Entry *free_entry = nullptr;
    for (Entry &e : gEntries) {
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
    for (const Entry &e : gEntries) {
        if (e.handle != 0 && e.kind == uint32_t(kind))
            n++;
    }
    return n;
}
