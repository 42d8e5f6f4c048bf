# Helpers shared by every component's CMakeLists.

# fw_unit_test(<name> LABEL <label> SOURCES <files...> LIBS <libs...>)
# A GoogleTest executable on the simulated platform; each test case is its own
# CTest entry (its own process), labelled with the component name.
function(fw_unit_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} sim_test_main ${GTEST_LIB} Threads::Threads)
  target_include_directories(${name} PRIVATE /usr/include)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
