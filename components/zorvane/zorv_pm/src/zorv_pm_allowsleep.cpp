// Whether automatic sleep is allowed, and its lock: read by the UART driver
// when it opens a port. On their own, so that a program that brings its own
// pair (the UART driver's tests) links without this one.
#include "zorv_pm.h"

extern "C" {
bool zv_allowsleep_flag = false;
osiMutex_t *zorv_allowsleep_lock = nullptr;
}
