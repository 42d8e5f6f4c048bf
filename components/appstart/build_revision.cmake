# Writes the header with the checkout's commit (its first 12 digits), only
# when it changed, so that the build revision follows every commit without
# recompiling anything else. -DSOURCE_DIR=<checkout> -DOUTPUT=<header>
execute_process(COMMAND git rev-parse --short=12 HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                OUTPUT_VARIABLE _revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _revision)
  set(_revision "unknown")
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "#define FW_BUILD_REVISION \"${_revision}\"\n" @ONLY)
