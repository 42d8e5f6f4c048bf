/* The maker's trace switch as the board layer reads it. */
#include "board_internal.h"

namespace board {
bool traceOn() { return zv_zorv_trace_is_enabled != nullptr && zv_zorv_trace_is_enabled(); }
} // namespace board
