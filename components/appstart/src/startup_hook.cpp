/* Binds start-up stage 2 to the kernel timer task's start-up hook.
 *
 * In the chip's build the hook is always stage 2. In the host build every
 * program chooses: the virtual module and the tests of the whole start-up
 * define the hook themselves (calling osiAppStart), while the unit tests of
 * the other components boot the kernel alone, as the kernel's own weak
 * default leaves it. */
#include "app_start.h"

#if defined(__arm__)
extern "C" void vApplicationDaemonTaskStartupHook(void) { osiAppStart(); }
#endif
