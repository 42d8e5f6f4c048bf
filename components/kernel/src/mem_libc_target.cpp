// The C library's allocation entries bound to the system heap. Only the
// target image carries them: in the host process the C library's allocator
// must stay in place (the simulated chip routes the firmware threads'
// allocations to the *From entries instead). The language runtime's operator
// new and delete call malloc and free, so they land here too.

#if defined(__arm__)

#include "osi_mem.h"

struct _reent;

extern "C" {

void *malloc(size_t size) { return osiMallocFrom(size, OSI_CALLER_ADDRESS()); }
void free(void *ptr) { osiFreeFrom(ptr, OSI_CALLER_ADDRESS()); }
void *calloc(size_t nmemb, size_t size) { return osiCallocFrom(nmemb, size, OSI_CALLER_ADDRESS()); }
void *realloc(void *ptr, size_t size) { return osiReallocFrom(ptr, size, OSI_CALLER_ADDRESS()); }
void *memalign(size_t alignment, size_t size) { return osiMemalignFrom(alignment, size, OSI_CALLER_ADDRESS()); }
void *aligned_alloc(size_t alignment, size_t size) { return osiMemalignFrom(alignment, size, OSI_CALLER_ADDRESS()); }

int posix_memalign(void **out, size_t alignment, size_t size)
{
    const int einval = 22, enomem = 12; // the target C library's numbers
    if (out == nullptr || alignment < sizeof(void *))
        return einval;
    void *p = osiMemalignFrom(alignment, size, OSI_CALLER_ADDRESS());
    if (p == nullptr)
        return (alignment & (alignment - 1)) != 0 ? einval : enomem;
    *out = p;
    return 0;
}

size_t malloc_usable_size(void *ptr)
{
    int size = osiMemAllocSize(ptr);
    return size > 0 ? (size_t)size : 0;
}

// The C library's reentrant forms, which its own internals call.
void *_malloc_r(struct _reent *, size_t size) { return osiMallocFrom(size, OSI_CALLER_ADDRESS()); }
void _free_r(struct _reent *, void *ptr) { osiFreeFrom(ptr, OSI_CALLER_ADDRESS()); }
void *_calloc_r(struct _reent *, size_t nmemb, size_t size)
{
    return osiCallocFrom(nmemb, size, OSI_CALLER_ADDRESS());
}
void *_realloc_r(struct _reent *, void *ptr, size_t size) { return osiReallocFrom(ptr, size, OSI_CALLER_ADDRESS()); }
void *_memalign_r(struct _reent *, size_t alignment, size_t size)
{
    return osiMemalignFrom(alignment, size, OSI_CALLER_ADDRESS());
}
size_t _malloc_usable_size_r(struct _reent *, void *ptr) { return malloc_usable_size(ptr); }

} // extern "C"

#endif
