/* The build revision (app_start.h): the checkout's commit, which the build
 * writes into fw_build_revision.h before it compiles this file. */
#include "app_start.h"

#if __has_include("fw_build_revision.h")
#include "fw_build_revision.h"
#endif
#ifndef FW_BUILD_REVISION
#define FW_BUILD_REVISION "unknown"
#endif

static_assert(sizeof(FW_BUILD_REVISION) <= 64 + 1, "the build revision is at most 64 characters");

extern "C" const char gBuildRevision[] = FW_BUILD_REVISION;
