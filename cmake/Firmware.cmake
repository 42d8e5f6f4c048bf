# How components, simulator libraries and tests are declared.
#
# Every firmware component is one folder with include/, src/ and test/:
#   fw_component(<name> [LABEL <ctest label>] [TEST_PREFIX <prefix>])
# builds src/*.cpp|*.c into the static library <name> and each
# test/<x>_test.cpp into the test program <name>_<x>_test (<prefix>_<x>_test
# with TEST_PREFIX: a family folder of a larger component names its test
# programs after that component, e.g. zv_open_nw_test). Components call
# each other freely (headers of every component are visible to all), so the
# libraries are linked as one group into every program: see fw_finalize().

set_property(GLOBAL PROPERTY FW_LIBRARIES "")
set_property(GLOBAL PROPERTY FW_PROGRAMS "")
set_property(GLOBAL PROPERTY FW_TEST_PROGRAMS "")

# Every include/ folder of components/ (and the kernel API's headers).
file(GLOB_RECURSE _fw_include_dirs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/components/*/include)
list(FILTER _fw_include_dirs INCLUDE REGEX "/include$")
add_library(fw_includes INTERFACE)
target_include_directories(fw_includes INTERFACE ${_fw_include_dirs} ${CMAKE_SOURCE_DIR}/sim/kernel/include)

function(fw_library name)
  set_property(GLOBAL APPEND PROPERTY FW_LIBRARIES ${name})
endfunction()

# A program that runs firmware: linked with every library in fw_finalize().
function(fw_program name)
  set_property(GLOBAL APPEND PROPERTY FW_PROGRAMS ${name})
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/firmware_sections.ld)
endfunction()

# How a test program's cases become CTest tests (cmake/gtest_shards.py):
# whole test suites share a process, up to FW_SHARD_CASES cases (starting a
# program under qemu-i386 costs more than most cases), and each CTest test
# is named after its suites ("Suite.*", "SuiteA+SuiteB.*", "Suite.*_2" for
# a part of a large one). The cases of a program named in
# FW_CASE_PER_PROCESS (or declared CASE_PER_PROCESS) run in a process each,
# as do the cases whose full name matches FW_VM_CASES: they boot the Linux
# test VM under qemu-system without acceleration, and take FW_VM_PROCESSORS
# processors. One: a VM test spends most of its time on the Bluetooth and USB
# procedures' own timing (inquiries, pairing, DHCP), not on the processor
# (about 20 processor-seconds in tests of 20 to 120 s, the module and the VM
# together).
# Each case keeps its own time-out; the failed cases are named at the end
# of the test's output ("gtest_shards: FAILED CASE ...").
set(FW_SHARD_CASES 40 CACHE STRING "Test cases at most in one process of a test program")
set(FW_VM_CASES "LinuxPeer\\.|Vm" CACHE STRING "Full names of the test cases that boot the Linux test VM (regular expression)")
set(FW_VM_PROCESSORS 1 CACHE STRING "The processors that a test running the Linux test VM takes")
# How many of ctest's -j slots stand for one processor: ./test.sh counts two
# (ctest -j 2N on N processors). A test that keeps a processor busy (cases on
# the virtual clock, under qemu-i386 most of all) takes FW_TEST_SLOTS slots, a
# whole processor; one that mostly waits for the wall clock or a peer (the
# end-to-end tests, the programs whose cases run on the paced or real clock)
# takes one, so that two of them share a processor, of which each uses a
# fraction; a test VM takes FW_VM_PROCESSORS whole processors (FW_VM_SLOTS).
set(FW_TEST_SLOTS 1 CACHE STRING "ctest -j slots that stand for one processor")
math(EXPR FW_VM_SLOTS "${FW_VM_PROCESSORS} * ${FW_TEST_SLOTS}")
# The test programs whose cases need a process each. The two below fork a
# second Bluetooth stack in each case, which needs every thread of the
# previous case gone first (under qemu-i386 a child forked beside a live
# thread cannot start its own); the firmware threads of a run end just after
# it, and under the sanitizers on a busy host that took longer than the
# stack's wait for them (forked_stack.h), so these cases do not share.
set(FW_CASE_PER_PROCESS
  bt_host_avrcp_btvirt_test
  bt_host_hfp_air_test
)
set(FW_GTEST_SHARDS ${CMAKE_CURRENT_LIST_DIR}/gtest_shards.py)
# Debian's interpreter itself where there is one: a version manager's shim
# in front of it costs a shell at every start, and the runner starts once per
# shard.
find_program(FW_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT FW_PYTHON)
  find_program(FW_PYTHON NAMES python3 REQUIRED)
endif()

# fw_unit_test(<name> LABEL <labels...> SOURCES <files...> [TIMEOUT <s>] [COST <n>] [CASE_PER_PROCESS])
# COST: a guess of each case's run time relative to a unit test's; CTest
# starts the costly ones first, so that a parallel run does not end with one
# long test alone (on a fresh clone it has no measured times yet).
# TIMEOUT: each case's (scaled by FW_TIMEOUT_SCALE).
# CASE_PER_PROCESS: each case in a fresh process (cases that rely on one).
function(fw_unit_test name)
  cmake_parse_arguments(T "CASE_PER_PROCESS" "TIMEOUT;COST" "LABEL;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE fw_includes sim_test_main ${T_LIBS} ${GTEST_LIB} Threads::Threads)
  # Tests that run the project's host tools find them through simSourceDir()
  # (sim_source_dir.h): no compile command names the checkout's path.
  fw_program(${name})
  set(_run_by_sanitizers TRUE)
  # The sanitizer run leaves out the real-clock tests (e2e) too: their
  # programs are not built there.
  if("bench" IN_LIST T_LABEL OR "preempt" IN_LIST T_LABEL OR (FW_SANITIZE AND "e2e" IN_LIST T_LABEL))
    set(_run_by_sanitizers FALSE)
  endif()
  if(_run_by_sanitizers)
    set_property(GLOBAL APPEND PROPERTY FW_TEST_PROGRAMS ${name})
  elseif(FW_SANITIZE)
    # The sanitizer build builds only fw_tests: a program outside it would
    # show up as an unlabelled "<name>_NOT_BUILT" test.
    return()
  endif()
  if(NOT "bench" IN_LIST T_LABEL)
    # The test's own source (GoogleTest's macros, tables of cases) takes half
    # the time to compile at -Og that it takes at -O2, and the test run took
    # no longer; the firmware and the simulator it links stay optimised.
    # Under the sanitizers the same holds against -O1: a test's source is
    # most of that build's compile time, the instrumented firmware most of
    # its run time. Benchmarks keep the build type's optimisation.
    if(FW_SANITIZE)
      target_compile_options(${name} PRIVATE -Og)
    else()
      target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
    endif()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${FW_TIMEOUT_SCALE}")
  if(NOT T_COST)
    set(T_COST 1)
  endif()
  set(_per_case "")
  if(T_CASE_PER_PROCESS OR name IN_LIST FW_CASE_PER_PROCESS)
    set(_per_case --per-case)
  endif()
  # The cases run in shards, several to a process (cmake/gtest_shards.py):
  # listed once the program is linked, declared to CTest from that list.
  # FW_SOURCE_DIR: where a test finds the checkout's scripts (with the
  # compiler cache's base folder, __FILE__ is relative to the build folder).
  string(REPLACE ";" "," _labels "${T_LABEL}")
  # Its sources tell whether its cases run on the wall clock (see
  # FW_TEST_SLOTS); read when the program is linked, so always current.
  set(_test_sources "")
  foreach(_source ${T_SOURCES})
    get_filename_component(_source ${_source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _test_sources ${_source})
  endforeach()
  set(_tests_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  math(EXPR _list_timeout "60 * ${FW_TIMEOUT_SCALE}")
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${_tests_file}
    COMMAND ${FW_PYTHON} ${FW_GTEST_SHARDS} discover --program $<TARGET_FILE:${name}> --runner "${HOST_RUNNER_WORDS}"
            --workdir ${CMAKE_CURRENT_BINARY_DIR} --out ${_tests_file} --list-var ${name}_TESTS
            --timeout ${T_TIMEOUT} --list-timeout ${_list_timeout} --labels "${_labels}" --cost ${T_COST}
            --env FW_SOURCE_DIR=${CMAKE_SOURCE_DIR} --vm-regex "${FW_VM_CASES}" --vm-processors ${FW_VM_SLOTS}
            --busy-processors ${FW_TEST_SLOTS} --sources ${_test_sources}
            --shard-cases ${FW_SHARD_CASES} --python ${FW_PYTHON} ${_per_case}
    VERBATIM)
  set(_include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${_include_file}
    "if(EXISTS \"${_tests_file}\")\n  include(\"${_tests_file}\")\nelse()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include_file})
  fw_preempt_tests(${name} "${T_LABEL}")
endfunction()

function(fw_component name)
  # LABEL: one or more ctest labels of the component's unit tests.
  cmake_parse_arguments(C "" "TEST_PREFIX" "LABEL" ${ARGN})
  if(NOT C_LABEL)
    set(C_LABEL ${name})
  endif()
  if(NOT C_TEST_PREFIX)
    set(C_TEST_PREFIX ${name})
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS src/*.cpp src/*.c)
  if(NOT _sources)
    # A component being started: an empty library keeps the build going.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "// no sources yet\n")
    set(_sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  endif()
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC include)
  target_link_libraries(${name} PUBLIC fw_includes)
  fw_library(${name})
  file(GLOB _tests CONFIGURE_DEPENDS test/*_test.cpp)
  foreach(_test ${_tests})
    get_filename_component(_test_name ${_test} NAME_WE)
    fw_unit_test(${C_TEST_PREFIX}_${_test_name} LABEL ${C_LABEL} SOURCES ${_test})
  endforeach()
endfunction()

# Links every firmware and simulator library, as one group, into every program.
function(fw_finalize)
  get_property(_libs GLOBAL PROPERTY FW_LIBRARIES)
  get_property(_programs GLOBAL PROPERTY FW_PROGRAMS)
  set(_group "")
  foreach(_lib ${_libs})
    list(APPEND _group $<TARGET_FILE:${_lib}>)
  endforeach()
  # What the libraries themselves link from outside (Debian's codecs, say)
  # follows the group.
  set(_external "")
  foreach(_lib ${_libs})
    get_target_property(_deps ${_lib} INTERFACE_LINK_LIBRARIES)
    foreach(_dep ${_deps})
      if(_dep AND NOT TARGET ${_dep} AND NOT _dep MATCHES "^\\$<")
        list(APPEND _external ${_dep})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _external)
  # The export table towards the application image lists what the
  # firmware's own libraries define (components/apploader).
  if(TARGET apploader)
    set(_exported_from "")
    foreach(_lib ${_libs})
      get_target_property(_dir ${_lib} SOURCE_DIR)
      if(NOT _lib STREQUAL "apploader" AND (_dir MATCHES "^${CMAKE_SOURCE_DIR}/(components|third_party)/"))
        list(APPEND _exported_from $<TARGET_FILE:${_lib}>)
        add_dependencies(apploader ${_lib})
      endif()
    endforeach()
    set_target_properties(apploader PROPERTIES FW_EXPORTED_FROM "${_exported_from}")
  endif()
  # fw_tests: the programs the test run needs and nothing else (no
  # benchmarks), for builds that only run the tests (the sanitizer build).
  get_property(_test_programs GLOBAL PROPERTY FW_TEST_PROGRAMS)
  add_custom_target(fw_tests)
  add_dependencies(fw_tests ${_test_programs})
  if(TARGET virtual-module)
    add_dependencies(fw_tests virtual-module)
  endif()
  foreach(_program ${_programs})
    add_dependencies(${_program} ${_libs})
    # LLVM's linker: every one of these programs links all the firmware's
    # libraries, which GNU ld takes about twice as long over; lld reads
    # firmware_sections.ld's INSERT AFTER as GNU ld does (mold would not).
    # GNU ld's start address: lld's own (4 MiB) would put the program where
    # the simulated chip maps its RAM. A program that wraps symbols of the
    # firmware (-Wl,--wrap=, beyond the test main's wrapping of GoogleTest)
    # keeps GNU ld: lld takes the archive member that defines a wrapped
    # symbol in all the same, and with it the definitions a test replaces.
    get_target_property(_options ${_program} LINK_OPTIONS)
    if(NOT "${_options}" MATCHES "--wrap=")
      target_link_options(${_program} PRIVATE -fuse-ld=lld -Wl,--image-base=0x08048000)
    endif()
    # The chip's models attach themselves from static initialisers: every one
    # of them is linked whether or not a program names it.
    target_link_libraries(${_program} PRIVATE -Wl,--whole-archive $<TARGET_FILE:sim_chip> -Wl,--no-whole-archive
                                              -Wl,--start-group ${_group} -Wl,--end-group ${_external}
                                              Threads::Threads)
  endforeach()
endfunction()

# fw_fuzz_test(<name> TARGET <program> [ARGS <args...>] [ENV <VAR=value...>]
#              [SMOKE_ARGS <args...>] [SMOKE_ENV <VAR=value...>] [LABELS <labels...>] [TIMEOUT <s>])
# Two runs of one fuzz driver: <name>, the deep run (label fuzz, outside the
# default test run: ctest -L '^fuzz$'), and <name>_smoke, a short run with a
# fixed seed (label fuzz_smoke and LABELS), which the default run and the
# sanitizer run take so that every fuzz target is at least started each time.
# A driver must be deterministic for its arguments and environment.
function(fw_fuzz_test name)
  cmake_parse_arguments(F "" "TARGET;TIMEOUT" "ARGS;ENV;SMOKE_ARGS;SMOKE_ENV;LABELS" ${ARGN})
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 1800)
  endif()
  # A program path (not the target's name), so that CMake adds no emulator of
  # its own in front of HOST_RUNNER.
  add_test(NAME ${name} COMMAND ${HOST_RUNNER} $<TARGET_FILE:${F_TARGET}> ${F_ARGS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${F_TIMEOUT})
  if(F_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${F_ENV}")
  endif()
  add_test(NAME ${name}_smoke COMMAND ${HOST_RUNNER} $<TARGET_FILE:${F_TARGET}> ${F_SMOKE_ARGS})
  math(EXPR _smoke_timeout "120 * ${FW_TIMEOUT_SCALE}")
  set_tests_properties(${name}_smoke PROPERTIES LABELS "fuzz_smoke;${F_LABELS}" TIMEOUT ${_smoke_timeout}
                                               PROCESSORS ${FW_TEST_SLOTS})
  if(F_SMOKE_ENV)
    set_tests_properties(${name}_smoke PROPERTIES ENVIRONMENT "${F_SMOKE_ENV}")
  endif()
  set_property(GLOBAL APPEND PROPERTY FW_TEST_PROGRAMS ${F_TARGET})
endfunction()
