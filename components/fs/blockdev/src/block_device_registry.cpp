/* Registry of named block devices: a singly linked list, newest first. */
#include "block_device.h"
#include "osi_api.h"

namespace {

// Holds the head of one global list that is walked and relinked inside critical sections, while
// allocation, freeing and device destruction happen outside them. Adding pushes at the head and
// lookups start there, so a newer entry hides an older one of the same name until it is removed.
bdevRegistry_t *gRegistry; /* newest first */

} // namespace

extern "C" int bdevRegistryAdd(uint32_t type, uint32_t name, blockDevice_t *bdev)
{
    if (bdev == nullptr)
        return -OSI_EINVAL;
    auto *node = static_cast<bdevRegistry_t *>(osiMalloc(sizeof(bdevRegistry_t)));
    if (node == nullptr)
        return -OSI_ENOMEM;
    node->type = type;
    node->name = name;
    node->bdev = bdev;
    /* One device under two nodes would be destroyed twice. */
    uint32_t cs = osiEnterCritical();
    for (const bdevRegistry_t *n = gRegistry; n != nullptr; n = n->next) {
        if (n->bdev == bdev) {
            osiExitCritical(cs);
            osiFree(node);
            return -OSI_EEXIST;
        }
    }
    node->next = gRegistry;
    gRegistry = node;
    osiExitCritical(cs);
    return 0;
}

// The node still belongs to the registry: removing its device or destroying all frees it, so the
// pointer must not be used after that.
extern "C" const bdevRegistry_t *bdevRegistryFindNode(uint32_t name)
{
    uint32_t cs = osiEnterCritical();
    const bdevRegistry_t *node = gRegistry;
    while (node != nullptr && node->name != name)
        node = node->next;
    osiExitCritical(cs);
    return node;
}

extern "C" blockDevice_t *bdevRegistryFind(uint32_t name)
{
    const bdevRegistry_t *node = bdevRegistryFindNode(name);
    return node != nullptr ? node->bdev : nullptr;
}

extern "C" int bdevRegistryRemove(blockDevice_t *bdev)
{
    bdevRegistry_t *found = nullptr;
    uint32_t cs = osiEnterCritical();
    // `link` is the address of the pointer leading to the node, so removing the first node updates
    // gRegistry without a special case.
    for (bdevRegistry_t **link = &gRegistry; *link != nullptr; link = &(*link)->next) {
        if ((*link)->bdev == bdev) {
            found = *link;
            *link = found->next;
            break;
        }
    }
    osiExitCritical(cs);
    if (found == nullptr)
        return -OSI_ENOENT;
    osiFree(found);
    return 0;
}

extern "C" void bdevRegistryDestroyAll(void)
{
    uint32_t cs = osiEnterCritical();
    bdevRegistry_t *list = gRegistry;
    // With the list detached first, a destroy slot that calls the registry finds it empty instead
    // of half destroyed.
    gRegistry = nullptr;
    osiExitCritical(cs);
    while (list != nullptr) {
        bdevRegistry_t *next = list->next;
        blockDeviceDestroy(list->bdev);
        osiFree(list);
        list = next;
    }
}
