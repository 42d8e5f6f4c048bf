/* The blue screen's record of a fatal error: the register area filled by the
 * exception entry, the one-line blue-screen text, and the core-dump buffer in
 * external RAM that survives the following reset so that the next boot can
 * log it.
 *
 * Core-dump layout (little-endian): a 12-byte header (tag "BSCR", bytes used
 * with the header, CRC-32 of the bytes after the header), then sections, each
 * an 8-byte head {type, size} and its content padded with zeros to 4 bytes;
 * `size` counts the head. The last section is the end marker (type 0, the
 * bytes "COREEND" and a NUL). */
#ifndef HAL_BLUE_SCREEN_H
#define HAL_BLUE_SCREEN_H

#include "hal_chip.h"
#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* ---- memory the blue screen uses ---- */

/* The mode stacks at the top of SRAM, as the reset entry sets them up:
 * blue-screen area (also the abort, undefined and FIQ stacks), supervisor
 * stack, interrupt stack. The scheduler start fills them with the pattern. */
#define CONFIG_IRQ_STACK_START (CONFIG_SRAM_PHY_ADDRESS + CONFIG_SRAM_SIZE - CONFIG_IRQ_STACK_SIZE)
#define CONFIG_SVC_STACK_START (CONFIG_IRQ_STACK_START - CONFIG_SVC_STACK_SIZE)
#define CONFIG_BLUE_SCREEN_START (CONFIG_SVC_STACK_START - CONFIG_BLUE_SCREEN_SIZE)
#define HAL_STACK_FILL_PATTERN 0xA5A5A5A5u

/* ---- the register area ---- */

/* What the exception entry stores (444 bytes, 32-bit words). The last word
 * is reserved (zero): the area keeps the size the dump readers expect. */
typedef struct {
    uint32_t r[15];      /* r0..r14 of the faulting mode */
    uint32_t pc;         /* the faulting instruction */
    uint32_t d[64];      /* d0..d31, low word first */
    uint32_t spsr;       /* the status the exception interrupted */
    uint32_t fpscr;
    uint32_t cpsr;       /* the status the exception entry ran with */
    uint32_t sys_sp;
    uint32_t sys_lr;
    uint32_t zero0[3];
    uint32_t svc_sp, svc_lr, svc_spsr;
    uint32_t abt_sp, abt_lr, abt_spsr;
    uint32_t und_sp, und_lr, und_spsr;
    uint32_t zero1[2];
    uint32_t irq_sp, irq_lr, irq_spsr;
    uint32_t fiq_r8_r12[5];
    uint32_t fiq_sp, fiq_lr, fiq_spsr;
    uint32_t reserved;
} halBlueScreenRegs_t;
OSI_STATIC_ASSERT(sizeof(halBlueScreenRegs_t) == 444, "blue-screen register area is 444 bytes");
OSI_STATIC_ASSERT(offsetof(halBlueScreenRegs_t, pc) == 60, "register area layout");
OSI_STATIC_ASSERT(offsetof(halBlueScreenRegs_t, spsr) == 320, "register area layout");
OSI_STATIC_ASSERT(offsetof(halBlueScreenRegs_t, svc_sp) == 352, "register area layout");
OSI_STATIC_ASSERT(offsetof(halBlueScreenRegs_t, irq_sp) == 396, "register area layout");
OSI_STATIC_ASSERT(offsetof(halBlueScreenRegs_t, fiq_r8_r12) == 408, "register area layout");

/* Filled by the exception entry, read by the context save. */
extern halBlueScreenRegs_t gBlueScreenRegs;

/* ---- core-dump records ---- */

#define HAL_BSCORE_TAG 0x52435342u /* "BSCR" */
#define HAL_BSCORE_HEADER_SIZE 12u
/* Bytes available to sections after the header. */
#define HAL_BSCORE_SECTION_SPACE 8176u

/* Section types, in the order they are written. */
#define HAL_BSCORE_SECT_END 0
#define HAL_BSCORE_SECT_BUILD_REV 1
#define HAL_BSCORE_SECT_BLUE_SCREEN 4
#define HAL_BSCORE_SECT_THREADS 10
#define HAL_BSCORE_SECT_PROFILE 3
#define HAL_BSCORE_SECT_ARMV7A_REG 64
#define HAL_BSCORE_SECT_MEM 2
#define HAL_BSCORE_SECT_CP_ASSERT 5
#define HAL_BSCORE_SECT_ARMV7A_CP_REG 65
#define HAL_BSCORE_SECT_SVC_STACK_UNUSED 9
#define HAL_BSCORE_SECT_HEAP_STAT 8
#define HAL_BSCORE_SECT_HEAP_ERROR 6
#define HAL_BSCORE_SECT_HEAP_RECORD 7

/* Bounds of the variable sections. */
#define HAL_BSCORE_BUILD_REV_MAX 64    /* characters */
#define HAL_BSCORE_TEXT_MAX 96         /* characters of the blue-screen and modem texts */
#define HAL_BSCORE_PROFILE_BYTES 1024
#define HAL_BSCORE_STACK_BYTES 3584    /* memory around this processor's stack pointer */
#define HAL_BSCORE_CP_STACK_BYTES 1536 /* memory around the modem's stack pointer */
#define HAL_BSCORE_STACK_BELOW_SP 512
#define HAL_BSCORE_HEAP_ERROR_MAX 16
#define HAL_BSCORE_HEAP_RECORD_MAX 64
#define HAL_BSCORE_THREAD_MIN_SPACE 36 /* the thread section needs this much room left */

typedef struct {
    uint32_t tag;  /* HAL_BSCORE_TAG */
    uint32_t size; /* bytes used, this header included */
    uint32_t crc;  /* CRC-32 of the size - 12 bytes after the header */
} halBscoreHeader_t;
OSI_STATIC_ASSERT(sizeof(halBscoreHeader_t) == HAL_BSCORE_HEADER_SIZE, "core-dump header is 12 bytes");

typedef struct {
    uint32_t type;
    uint32_t size; /* with this head, a multiple of 4 */
} halBscoreSectHeader_t;
OSI_STATIC_ASSERT(sizeof(halBscoreSectHeader_t) == 8, "section head is 8 bytes");

/* A memory section: RAM only, clipped to SRAM or external RAM and aligned to
 * 4; an empty range leaves address 0 and no data. */
typedef struct {
    uint32_t type; /* HAL_BSCORE_SECT_MEM */
    uint32_t size; /* 16 + data bytes */
    uint32_t flags; /* 0 */
    uint32_t address;
    uint8_t data[];
} halBscoreSectMem_t;
OSI_STATIC_ASSERT(sizeof(halBscoreSectMem_t) == 16, "memory section head is 16 bytes");

/* One thread of the thread section. */
typedef struct {
    char name[8];           /* cut to 8 bytes, NUL-padded */
    uint32_t min_free_stack; /* least free stack seen, bytes */
} halBscoreThread_t;
OSI_STATIC_ASSERT(sizeof(halBscoreThread_t) == 12, "thread entry is 12 bytes");

/* Content of the section of this processor's registers: the register area,
 * then the CP15 registers (zeros where the core cannot read them). */
typedef struct {
    halBlueScreenRegs_t core;
    uint32_t cp15[53];
} halBscoreSectArmv7aReg_t;
OSI_STATIC_ASSERT(sizeof(halBscoreSectArmv7aReg_t) == 444 + 212, "register section content is 656 bytes");

/* Content of the section of the modem processor's registers. */
typedef struct {
    uint32_t r[15]; /* r0..r14 */
    uint32_t pc;
    uint32_t cpsr;
    uint32_t spsr;
    uint32_t sctlr;
    uint32_t ttbr0;
} halBscoreSectArmv7aCpReg_t;
OSI_STATIC_ASSERT(sizeof(halBscoreSectArmv7aCpReg_t) == 80, "modem register section content is 80 bytes");

/* ---- interfaces ---- */

/* Saves the registers (register area and CP15), fills the five fields of the
 * blue-screen text and writes the text to the trace. */
void halBlueScreenSaveContext(void);
/* The blue-screen text (89 characters and a NUL). */
const char *halBlueScreenGetInfo(void);
/* The registers of the last context save. */
const halBscoreSectArmv7aReg_t *halBlueScreenGetContext(void);
/* Writes the core dump, unless the buffer already holds a valid one (an
 * earlier panic that no boot has logged yet). */
void halBscoreBufSave(void);
/* {buffer, size} of a valid dump (tag right, 13 <= size <= 8192), else
 * {NULL, 0}. */
osiBuffer_t halGetBscoreBuf(void);
/* Forgets the dump (clears the tag). */
void halClearBscoreBuf(void);

/* Supplied by the modem IPC layer when it can read the modem processor's
 * registers saved at its assertion; without it the section holds zeros.
 * True when `regs` was filled. */
bool halBscoreGetCpRegs(halBscoreSectArmv7aCpReg_t *regs) OSI_WEAK;

OSI_EXTERN_C_END

#endif
