/* A call on another stack: the caller's stack pointer is kept in a
 * callee-saved register (the frame pointer on x86) across the call, so the
 * callee may use the new stack freely and the return needs no memory of the
 * new stack. Never instrumented (the preempt-anywhere build hooks function
 * entries): a hook call in a function without a prologue would run on a frame
 * that is not there. */
#include "osi_cpu.h"

#if defined(SIM_SANITIZE)

/* AddressSanitizer keeps its own picture of each thread's stack; a call on a
 * stack it does not know (a static array) makes it take the frames there for
 * overflows of that array, and the simulator's longjmp out of a stopping
 * thread would leave it confused about which stack to clean. The sanitizer
 * build therefore calls on the thread's own stack. */
extern "C" uint32_t osiCallWithStack(void *, osiCallWithStackFunc_t func, uint32_t first, uint32_t second)
{
    return func(first, second);
}

#elif defined(__arm__)

extern "C" __attribute__((naked, no_instrument_function)) uint32_t osiCallWithStack(void *, osiCallWithStackFunc_t, uint32_t, uint32_t)
{
    __asm__ volatile("push {r4, lr}\n"
                     "mov r4, sp\n"
                     "bic r0, r0, #7\n" /* 8-byte aligned, as the procedure call standard wants */
                     "mov sp, r0\n"
                     "mov r0, r2\n"
                     "mov ip, r1\n"
                     "mov r1, r3\n"
                     "blx ip\n"
                     "mov sp, r4\n"
                     "pop {r4, pc}\n");
}

#elif defined(__i386__)

extern "C" __attribute__((naked, no_instrument_function)) uint32_t osiCallWithStack(void *, osiCallWithStackFunc_t, uint32_t, uint32_t)
{
    __asm__ volatile("push %ebp\n"
                     "mov %esp, %ebp\n"
                     "mov 8(%ebp), %eax\n"
                     "and $-16, %eax\n" /* 16-byte aligned at the call, as the System V ABI wants */
                     "mov %eax, %esp\n"
                     "sub $8, %esp\n"
                     "push 20(%ebp)\n"
                     "push 16(%ebp)\n"
                     "call *12(%ebp)\n"
                     "mov %ebp, %esp\n"
                     "pop %ebp\n"
                     "ret\n");
}

#else
#error "osiCallWithStack: no stack switch for this processor"
#endif
