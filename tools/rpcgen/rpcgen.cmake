# rpcgen_add(<description> FIRMWARE <target> [MODEM <target>] [PUBLIC])
#
# Generates both ends of an RPC API description at build time, into the
# build tree: the firmware's stubs and tables are compiled into FIRMWARE,
# the modem model's dispatch tables into MODEM (when that target exists).
# PUBLIC makes the firmware header (<module>_rpc_api.h) visible to every
# component, and makes every component wait for it.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(RPCGEN_TOOL ${CMAKE_SOURCE_DIR}/tools/rpcgen/rpcgen.py)

function(rpcgen_add description)
  cmake_parse_arguments(R "PUBLIC" "FIRMWARE;MODEM" "" ${ARGN})
  get_filename_component(description ${description} ABSOLUTE)
  file(STRINGS ${description} _module_line REGEX "^module[ \t]+[A-Za-z_][A-Za-z0-9_]*")
  if(NOT _module_line)
    message(FATAL_ERROR "${description}: no \"module\" line")
  endif()
  string(REGEX REPLACE "^module[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" module "${_module_line}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/rpcgen_${module})
  set(fw_files ${out}/firmware/${module}_rpc_api.h ${out}/firmware/${module}_rpc_stubs.cpp
               ${out}/firmware/${module}_rpc_tables.cpp ${out}/firmware/${module}_rpc_events.cpp)
  set(modem_files ${out}/modem/${module}_rpc_modem.h ${out}/modem/${module}_rpc_modem.cpp)
  add_custom_command(
    OUTPUT ${fw_files} ${modem_files}
    COMMAND ${Python3_EXECUTABLE} ${RPCGEN_TOOL} ${description} --firmware ${out}/firmware --modem ${out}/modem
    DEPENDS ${description} ${RPCGEN_TOOL}
    COMMENT "rpcgen: ${module}")
  add_custom_target(rpcgen_${module}_generate DEPENDS ${fw_files} ${modem_files})

  target_sources(${R_FIRMWARE} PRIVATE ${out}/firmware/${module}_rpc_stubs.cpp
                                       ${out}/firmware/${module}_rpc_tables.cpp
                                       ${out}/firmware/${module}_rpc_events.cpp)
  target_include_directories(${R_FIRMWARE} PRIVATE ${out}/firmware ${CMAKE_SOURCE_DIR}/components/rpcgen/src)
  add_dependencies(${R_FIRMWARE} rpcgen_${module}_generate)
  if(R_PUBLIC)
    target_include_directories(fw_includes INTERFACE ${out}/firmware)
    add_dependencies(fw_includes rpcgen_${module}_generate)
  endif()
  if(R_MODEM AND TARGET ${R_MODEM})
    target_sources(${R_MODEM} PRIVATE ${out}/modem/${module}_rpc_modem.cpp)
    target_include_directories(${R_MODEM} PUBLIC ${out}/modem PRIVATE ${out}/firmware)
    add_dependencies(${R_MODEM} rpcgen_${module}_generate)
  endif()
endfunction()
