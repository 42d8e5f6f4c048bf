/* The mailbox between the application and modem processors: interrupt
 * registers and single shared words ("mail words"). Only the addressing of
 * the registers and mail words lives here; the channel layer owns their
 * meaning.
 *
 * Interrupts come in six groups of six registers (group n at 0x20 x n). Each
 * group is one processor's set of 32 interrupt sources: group 0 interrupts
 * this processor (line HAL_SYSIRQ_MAILBOX_AP), group 1 the modem processor.
 *   intgr  (+0x00) raw pending bits, masked or not (read)
 *   intstr (+0x04) write 1s to raise bits
 *   intcr  (+0x08) write 1s to clear bits
 *   intmr  (+0x0C) mask: a set bit masks the source (all clear at reset)
 *   intsr  (+0x10) pending and not masked: what the handler acts on
 *   intmsr (+0x14) pending but masked
 * The group's line is asserted while intsr is not zero. */
#ifndef HAL_MAILBOX_H
#define HAL_MAILBOX_H

#include <stdint.h>

#include "hal_reg.h"

#define REG_MAILBOX_BASE 0x50104000u
#define REG_MAILBOX_SIZE 0x1000u
/* Every mail word lies in [first, last]; start-up clears them all. */
#define REG_MAILBOX_WORDS_FIRST 0x50104100u
#define REG_MAILBOX_WORDS_LAST 0x5010467cu

/* Mail words 0..31 at 0x100, 32..63 at 0x200, 64..95 at 0x300, 96.. at 0x400. */
#define HAL_MAILBOX_WORD_OFFSET(n) \
    ((n) < 96u ? 0x100u * ((n) / 32u + 1u) + 4u * ((n) % 32u) : 0x400u + 4u * ((n)-96u))
#define HAL_MAILBOX_WORD_ADDRESS(n) (REG_MAILBOX_BASE + HAL_MAILBOX_WORD_OFFSET(n))

/* Interrupt groups. */
#define HAL_MAILBOX_GROUP_COUNT 6u
#define HAL_MAILBOX_GROUP_AP 0u /* raised by the modem on this processor */
#define HAL_MAILBOX_GROUP_CP 1u /* raised by this processor on the modem */
#define HAL_MAILBOX_GROUP_STRIDE 0x20u
#define HAL_MAILBOX_REG_INTGR 0x00u
#define HAL_MAILBOX_REG_INTSTR 0x04u
#define HAL_MAILBOX_REG_INTCR 0x08u
#define HAL_MAILBOX_REG_INTMR 0x0Cu
#define HAL_MAILBOX_REG_INTSR 0x10u
#define HAL_MAILBOX_REG_INTMSR 0x14u

/* The interrupt line of group 0 on this processor's interrupt controller. */
#define HAL_SYSIRQ_MAILBOX_AP 92u

/* Mail word 100: which processor has the efuse array open (bit 0 the modem,
 * bit 1 this processor); guarded by hardware spinlock 8. */
#define HAL_MAILBOX_WORD_EFUSE_OPEN 100u
#define HAL_EFUSE_OPEN_BIT_MODEM (1u << 0)
#define HAL_EFUSE_OPEN_BIT_AP (1u << 1)

/* Two reserved words of the system-control block in which the modem reports
 * its readiness for PSM: the ready word reads HAL_CP_PSM_READY_VALUE when it
 * is ready, the sleep word gives the sleep it asks for in units of 10 ms
 * (0: no limit). */
#define REG_CP_PSM_WORDS_BASE 0x501001F8u
#define REG_CP_PSM_READY_ADDRESS 0x501001F8u
#define REG_CP_PSM_SLEEP_ADDRESS 0x501001FCu
#define HAL_CP_PSM_READY_VALUE 0xCEu

#ifdef __cplusplus
namespace hal {

struct MailboxIntGroup {
    Reg<> intgr;  /* 0x00 */
    Reg<> intstr; /* 0x04 */
    Reg<> intcr;  /* 0x08 */
    Reg<> intmr;  /* 0x0c */
    Reg<> intsr;  /* 0x10 */
    Reg<> intmsr; /* 0x14 */
    RegGap<8> reserved;
};

struct Mailbox {
    MailboxIntGroup group[HAL_MAILBOX_GROUP_COUNT];
};

struct CpPsmWords {
    Reg<> ready; /* 0x501001F8 */
    Reg<> sleep; /* 0x501001FC */
};

static_assert(sizeof(MailboxIntGroup) == HAL_MAILBOX_GROUP_STRIDE, "interrupt groups lie 0x20 apart");
static_assert(sizeof(Mailbox) <= 0x100, "interrupt groups end before the mail words");

inline Mailbox &mailbox() { return *reinterpret_cast<Mailbox *>(REG_MAILBOX_BASE); }
inline Reg<> &mailWord(unsigned n) { return *reinterpret_cast<Reg<> *>(HAL_MAILBOX_WORD_ADDRESS(n)); }
inline CpPsmWords &cpPsmWords() { return *reinterpret_cast<CpPsmWords *>(REG_CP_PSM_WORDS_BASE); }

} // namespace hal
#endif

#endif
