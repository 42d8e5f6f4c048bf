/* Compiler helpers shared by the firmware. */
#ifndef OSI_COMPILER_H
#define OSI_COMPILER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OSI_EXTERN_C extern "C"
#define OSI_EXTERN_C_BEGIN extern "C" {
#define OSI_EXTERN_C_END }
#else
#define OSI_EXTERN_C
#define OSI_EXTERN_C_BEGIN
#define OSI_EXTERN_C_END
#endif

#define OSI_NO_RETURN __attribute__((noreturn))
#define OSI_WEAK __attribute__((weak))
#define OSI_UNUSED __attribute__((unused))
#define OSI_ALIGNED(n) __attribute__((aligned(n)))
#define OSI_PACKED __attribute__((packed))
/* The double negation turns a value such as 4 into 1, so it matches the expected constant. */
#define OSI_LIKELY(x) __builtin_expect(!!(x), 1)
#define OSI_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define OSI_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* n must be a power of two, since n - 1 serves as the mask: 13 with n = 8 gives 20 & ~7 = 16. */
#define OSI_ALIGN_UP(v, n) (((v) + (n)-1) & ~((n)-1))
#define OSI_ALIGN_DOWN(v, n) ((v) & ~((n)-1))
#define OSI_IS_ALIGNED(v, n) ((((uintptr_t)(v)) & ((n)-1)) == 0)
/* The first character lands in the lowest byte: 'B', 'S', 'C', 'R' give 0x52435342. */
#define OSI_MAKE_TAG(a, b, c, d) ((unsigned)(a) | ((unsigned)(b) << 8) | ((unsigned)(c) << 16) | ((unsigned)(d) << 24))
/* The caller's code address, as recorded by the heap and the traces. */
#ifdef __cplusplus
#define OSI_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define OSI_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
/* Level 0 is the return address of the enclosing function, so expand this directly in the function
   whose caller is wanted. */
#define OSI_CALLER_ADDRESS() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

#endif
