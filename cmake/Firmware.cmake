# How components, simulator libraries and tests are declared.
#
# Every firmware component is one folder with include/, src/ and test/:
#   fw_component(<name> [LABEL <ctest label>])
# builds src/*.cpp|*.c into the static library <name> and each
# test/<x>_test.cpp into the test program <name>_<x>_test. Components call
# each other freely (headers of every component are visible to all), so the
# libraries are linked as one group into every program: see fw_finalize().

set_property(GLOBAL PROPERTY FW_LIBRARIES "")
set_property(GLOBAL PROPERTY FW_PROGRAMS "")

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

# fw_unit_test(<name> LABEL <label> SOURCES <files...> [TIMEOUT <s>])
function(fw_unit_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE fw_includes sim_test_main ${T_LIBS} ${GTEST_LIB} Threads::Threads)
  fw_program(${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  fw_preempt_tests(${name} "${T_LABEL}")
endfunction()

function(fw_component name)
  cmake_parse_arguments(C "" "LABEL" "" ${ARGN})
  if(NOT C_LABEL)
    set(C_LABEL ${name})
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
    fw_unit_test(${name}_${_test_name} LABEL ${C_LABEL} SOURCES ${_test})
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
  foreach(_program ${_programs})
    add_dependencies(${_program} ${_libs})
    # The chip's models attach themselves from static initialisers: every one
    # of them is linked whether or not a program names it.
    target_link_libraries(${_program} PRIVATE -Wl,--whole-archive $<TARGET_FILE:sim_chip> -Wl,--no-whole-archive
                                              -Wl,--start-group ${_group} -Wl,--end-group ${_external}
                                              Threads::Threads)
  endforeach()
endfunction()
