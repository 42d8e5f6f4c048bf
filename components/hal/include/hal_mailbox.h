/* The mailbox between the application and modem processors: interrupt
 * registers and single shared words ("mail words"). Only the addressing of
 * the mail words lives here; the channel layer owns their meaning. */
#ifndef HAL_MAILBOX_H
#define HAL_MAILBOX_H

#include <stdint.h>

#define REG_MAILBOX_BASE 0x50104000u
#define REG_MAILBOX_SIZE 0x1000u
/* Every mail word lies in [first, last]; start-up clears them all. */
#define REG_MAILBOX_WORDS_FIRST 0x50104100u
#define REG_MAILBOX_WORDS_LAST 0x5010467cu

/* Mail words 0..31 at 0x100, 32..63 at 0x200, 64..95 at 0x300, 96.. at 0x400. */
#define HAL_MAILBOX_WORD_OFFSET(n) \
    ((n) < 96u ? 0x100u * ((n) / 32u + 1u) + 4u * ((n) % 32u) : 0x400u + 4u * ((n)-96u))
#define HAL_MAILBOX_WORD_ADDRESS(n) (REG_MAILBOX_BASE + HAL_MAILBOX_WORD_OFFSET(n))

/* Mail word 100: which processor has the efuse array open (bit 0 the modem,
 * bit 1 this processor); guarded by hardware spinlock 8. */
#define HAL_MAILBOX_WORD_EFUSE_OPEN 100u
#define HAL_EFUSE_OPEN_BIT_MODEM (1u << 0)
#define HAL_EFUSE_OPEN_BIT_AP (1u << 1)

#endif
