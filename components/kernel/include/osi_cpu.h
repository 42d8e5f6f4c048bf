/* The processor core as the OS interface sees it: the status register (mode,
 * interrupt masks), wait-for-interrupt and barriers. On the chip these are
 * single instructions; on the host the simulated core implements them. */
#ifndef OSI_CPU_H
#define OSI_CPU_H

#include <stdint.h>

#define CPSR_MODE_MASK 0x1fu
#define CPSR_MODE_USR 0x10u
#define CPSR_MODE_FIQ 0x11u
#define CPSR_MODE_IRQ 0x12u
#define CPSR_MODE_SVC 0x13u
#define CPSR_MODE_ABT 0x17u
#define CPSR_MODE_UND 0x1bu
#define CPSR_MODE_SYS 0x1fu
#define CPSR_T (1u << 5)
#define CPSR_F (1u << 6)
#define CPSR_I (1u << 7)

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__arm__)
static inline uint32_t cpuGetCpsr(void)
{
    uint32_t v;
    __asm__ volatile("mrs %0, cpsr" : "=r"(v)::"memory");
    return v;
}
static inline void cpuDisableIrq(void) { __asm__ volatile("cpsid i\n dsb\n isb" ::: "memory"); }
/* The status word as it was, IRQ masked: a critical section's entry. */
static inline uint32_t cpuSaveDisableIrq(void)
{
    uint32_t v = cpuGetCpsr();
    cpuDisableIrq();
    return v;
}
static inline void cpuEnableIrq(void) { __asm__ volatile("cpsie i" ::: "memory"); }
/* Restores the I and F bits of a saved status word. */
static inline void cpuRestoreIrqMask(uint32_t cpsr)
{
    __asm__ volatile("msr cpsr_c, %0" ::"r"((cpuGetCpsr() & ~(CPSR_I | CPSR_F)) | (cpsr & (CPSR_I | CPSR_F)))
                     : "memory");
}
static inline void cpuWaitForInterrupt(void) { __asm__ volatile("dsb\n wfi" ::: "memory"); }
static inline void cpuDataBarrier(void) { __asm__ volatile("dsb" ::: "memory"); }
/* Stops the core for good (the end of the panic path). */
static inline __attribute__((noreturn)) void cpuHalt(void)
{
    for (;;)
        __asm__ volatile("cpsid if\n wfi" ::: "memory");
}
#else
uint32_t cpuGetCpsr(void);
void cpuDisableIrq(void);
uint32_t cpuSaveDisableIrq(void);
void cpuEnableIrq(void);
void cpuRestoreIrqMask(uint32_t cpsr);
void cpuWaitForInterrupt(void);
void cpuDataBarrier(void);
void cpuHalt(void) __attribute__((noreturn));
#endif

/* Calls func(first, second) on the stack whose top (highest address) is
 * `sp`, aligned down as the calling convention wants, and returns its
 * result on the caller's stack again. For code that must not touch the
 * thread's stack, such as the sleep routine that runs while external RAM is
 * off. */
typedef uint32_t (*osiCallWithStackFunc_t)(uint32_t first, uint32_t second);
uint32_t osiCallWithStack(void *sp, osiCallWithStackFunc_t func, uint32_t first, uint32_t second);

/* Thread context is user or system mode; every other mode is interrupt context. */
static inline int cpuIsInterruptContext(void)
{
    uint32_t mode = cpuGetCpsr() & CPSR_MODE_MASK;
    return mode != CPSR_MODE_USR && mode != CPSR_MODE_SYS;
}

#ifdef __cplusplus
}
#endif

#endif
