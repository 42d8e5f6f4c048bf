/*
 * Returns FW_SOURCE_DIR from the environment, or FW_BUILT_FROM_SOURCE_DIR when unset or empty.
 */
#include "sim_source_dir.h"

#include <stdlib.h>

extern "C" const char *simSourceDir(void)
{
    const char *dir = getenv("FW_SOURCE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : FW_BUILT_FROM_SOURCE_DIR;
}
