// The production-mode flag on its own, so that a program that brings its
// own flag (a test) does not get a second one with the identity commands.
#include <stdint.h>

extern "C" {
uint8_t zorv_production_mode = 0;
}
