/* Model of the mailbox block (components/hal/include/hal_mailbox.h): the mail
 * words, plain words that both processors read and write, and six interrupt
 * groups. Group 0 drives this processor's mailbox interrupt line; the other
 * groups belong to other processors, whose models are told through a raise
 * hook when bits of their group are raised. Cleared at power-on (hooks stay).
 *
 * The modem processor's side reaches the block with these functions (they
 * take the chip lock). */
#ifndef SIM_MAILBOX_H
#define SIM_MAILBOX_H

#include <stdint.h>

namespace sim::mailbox {

uint32_t mailWord(unsigned n);
void setMailWord(unsigned n, uint32_t value);

/* Raw pending bits and the mask of a group. */
uint32_t pending(unsigned group);
uint32_t mask(unsigned group);
/* As writes of `bits` to the group's intstr and intcr. */
void raise(unsigned group, uint32_t bits);
void clear(unsigned group, uint32_t bits);
/* Called with the chip lock held whenever bits of `group` are raised (by a
 * register write of this processor or by raise()); `bits` are those of the
 * write. For the model of the processor the group interrupts. */
using RaiseHook = void (*)(uint32_t bits);
void setRaiseHook(unsigned group, RaiseHook hook);

} // namespace sim::mailbox

#endif
