# How the 32-bit host programs are run. Where the machine's kernel executes
# 32-bit x86 programs they run directly; where it does not (kernels built
# without IA-32 emulation), they run under qemu's user-mode emulator, which
# CTest and test discovery then use for every test program.
#
# FW_EMULATE_I386=ON (or the environment variable FW_EMULATE_I386=1 when the
# build folder is configured) runs them under the emulator even where they
# would run natively, so a machine of the other kind can be reproduced here.
set(_emulate_default OFF)
if("$ENV{FW_EMULATE_I386}" MATCHES "^(1|ON|on|yes|true)$")
  set(_emulate_default ON)
endif()
option(FW_EMULATE_I386 "Run every 32-bit host program under qemu-i386, even where the kernel runs them" ${_emulate_default})

set(_probe_dir ${CMAKE_BINARY_DIR}/host-runner-probe)
file(MAKE_DIRECTORY ${_probe_dir})
file(WRITE ${_probe_dir}/probe.c "int main(void) { return 0; }\n")
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 ${_probe_dir}/probe.c -o ${_probe_dir}/probe
                RESULT_VARIABLE _probe_build OUTPUT_QUIET ERROR_QUIET)
if(NOT _probe_build EQUAL 0)
  message(FATAL_ERROR "the compiler cannot build 32-bit x86 programs (install g++-multilib)")
endif()
set(_probe_run 1)
if(NOT FW_EMULATE_I386)
  execute_process(COMMAND ${_probe_dir}/probe RESULT_VARIABLE _probe_run OUTPUT_QUIET ERROR_QUIET)
endif()
# Test time-outs guard against hangs, they are no verdict on speed: under the
# emulator a program takes several times its native time, and the time-outs of
# the tests declared with fw_unit_test and fw_fuzz_test grow by this factor.
set(FW_TIMEOUT_SCALE 1)
if(_probe_run EQUAL 0)
  set(HOST_RUNNER "" CACHE INTERNAL "")
  message(STATUS "32-bit programs run natively")
else()
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  # The guest's address space is the 3 GiB a 32-bit kernel gives a process
  # (-R): the address sanitizer's runtime takes that for a 32-bit process's
  # memory and stops (AddrIsInMem) on a mapping the emulator would otherwise
  # place above it.
  set(HOST_RUNNER ${QEMU_I386} -R 0xc0000000 CACHE INTERNAL "")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HOST_RUNNER})
  set(FW_TIMEOUT_SCALE 4)
  if(FW_EMULATE_I386)
    message(STATUS "32-bit programs run under ${QEMU_I386} (FW_EMULATE_I386)")
  else()
    message(STATUS "32-bit programs run under ${QEMU_I386}")
  endif()
endif()
# For scripts: the runner's words, separated by spaces (empty: run directly).
string(REPLACE ";" " " HOST_RUNNER_WORDS "${HOST_RUNNER}")
file(WRITE ${CMAKE_BINARY_DIR}/host-runner.txt "${HOST_RUNNER_WORDS}\n")
# The short fixed-seed fuzz runs declared by hand take the same factor.
math(EXPR FW_SMOKE_TIMEOUT "120 * ${FW_TIMEOUT_SCALE}")
