# Preemption anywhere (sim/kernel/src/preempt_anywhere.cpp): with
# -DFW_PREEMPT_ANYWHERE=ON every library built from components/ calls the
# simulated core at each function entry, and the test cases of the kernel and
# AT test programs run again once per seed, under the label "preempt":
#
#   cmake -S . -B build-preempt -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_PREEMPT_ANYWHERE=ON
#   cmake --build build-preempt && (cd build-preempt && ctest -L preempt)
#
# The instrumented build is a build of its own: the default one stays as it
# is, benchmarks included.
option(FW_PREEMPT_ANYWHERE "Preempt at function entries of components/ (seeded, see sim/kernel)" OFF)
set(FW_PREEMPT_SEEDS 1 2 3 CACHE STRING "Seeds the preempt-labelled runs use")
# Programs left out: a pseudo-terminal on the real clock has nothing to gain.
set(FW_PREEMPT_SKIP system_at_data_pty_test)

function(fw_preempt_anywhere)
  if(NOT FW_PREEMPT_ANYWHERE)
    return()
  endif()
  get_property(_libs GLOBAL PROPERTY FW_LIBRARIES)
  foreach(_lib ${_libs})
    get_target_property(_dir ${_lib} SOURCE_DIR)
    string(FIND "${_dir}/" "${CMAKE_SOURCE_DIR}/components/" _at)
    if(_at EQUAL 0)
      target_compile_options(${_lib} PRIVATE -finstrument-functions)
    endif()
  endforeach()
endfunction()

# Called by fw_unit_test in the test's own folder (where its discovery must
# be declared): every test case again in its own process, once per seed.
function(fw_preempt_tests name labels)
  if(NOT FW_PREEMPT_ANYWHERE OR name IN_LIST FW_PREEMPT_SKIP)
    return()
  endif()
  if(NOT ("kernel" IN_LIST labels OR "at" IN_LIST labels))
    return()
  endif()
  foreach(_seed ${FW_PREEMPT_SEEDS})
    gtest_discover_tests(${name} TEST_PREFIX "preempt${_seed}." TEST_LIST ${name}_PREEMPT${_seed}_TESTS
      PROPERTIES LABELS "preempt" TIMEOUT 300 ENVIRONMENT "SIM_PREEMPT_SEED=${_seed}"
      DISCOVERY_TIMEOUT 60)
  endforeach()
endfunction()
