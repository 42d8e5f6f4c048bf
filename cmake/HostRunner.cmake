# How the 32-bit host programs are run. Where the machine's kernel executes
# 32-bit x86 programs they run directly; where it does not (kernels built
# without IA-32 emulation), they run under qemu's user-mode emulator, which
# CTest and test discovery then use for every test program.
set(_probe_dir ${CMAKE_BINARY_DIR}/host-runner-probe)
file(MAKE_DIRECTORY ${_probe_dir})
file(WRITE ${_probe_dir}/probe.c "int main(void) { return 0; }\n")
execute_process(COMMAND ${CMAKE_C_COMPILER} -m32 ${_probe_dir}/probe.c -o ${_probe_dir}/probe
                RESULT_VARIABLE _probe_build OUTPUT_QUIET ERROR_QUIET)
if(NOT _probe_build EQUAL 0)
  message(FATAL_ERROR "the compiler cannot build 32-bit x86 programs (install g++-multilib)")
endif()
execute_process(COMMAND ${_probe_dir}/probe RESULT_VARIABLE _probe_run OUTPUT_QUIET ERROR_QUIET)
if(_probe_run EQUAL 0)
  set(HOST_RUNNER "" CACHE INTERNAL "")
  message(STATUS "32-bit programs run natively")
else()
  find_program(QEMU_I386 qemu-i386 REQUIRED)
  set(HOST_RUNNER ${QEMU_I386} CACHE INTERNAL "")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_I386})
  message(STATUS "32-bit programs run under ${QEMU_I386}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/host-runner.txt "${HOST_RUNNER}\n")
