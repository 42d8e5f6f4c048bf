/* The build revision (app_start.h): the checkout's commit as the build
 * system found it when it was configured. */
#include "app_start.h"

#ifndef FW_BUILD_REVISION
#define FW_BUILD_REVISION "unknown"
#endif

static_assert(sizeof(FW_BUILD_REVISION) <= 64 + 1, "the build revision is at most 64 characters");

extern "C" const char gBuildRevision[] = FW_BUILD_REVISION;
