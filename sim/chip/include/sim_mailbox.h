/* Model of the mailbox block (components/hal/include/hal_mailbox.h): for now
 * its registers are plain words that both processors read and write, which
 * is all the mail words need. Cleared at power-on. The modem processor's
 * side reaches them with these functions (they take the chip lock). */
#ifndef SIM_MAILBOX_H
#define SIM_MAILBOX_H

#include <stdint.h>

namespace sim::mailbox {

uint32_t mailWord(unsigned n);
void setMailWord(unsigned n, uint32_t value);

} // namespace sim::mailbox

#endif
