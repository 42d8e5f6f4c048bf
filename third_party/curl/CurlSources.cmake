# libcurl's sources for the firmware (host build and chip build alike): the
# library's files from the set-up's cache, with this firmware's small
# patches applied to a copy in the build folder.

# The source folder: CURL_DIR, else the set-up's cache folder.
function(curl_source_dir out)
  set(CURL_DIR "" CACHE PATH "curl 7.88.1 source tree (default: the set-up's cache folder)")
  if(CURL_DIR)
    set(_dir ${CURL_DIR})
  elseif(DEFINED ENV{CURL_CACHE})
    set(_dir $ENV{CURL_CACHE}/curl-7.88.1)
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_dir $ENV{XDG_CACHE_HOME}/curl/curl-7.88.1)
  else()
    set(_dir $ENV{HOME}/.cache/curl/curl-7.88.1)
  endif()
  if(NOT EXISTS ${_dir}/lib/ftp.c)
    message(FATAL_ERROR "curl sources not found in ${_dir}: run tools/setup.sh")
  endif()
  set(${out} ${_dir} PARENT_SCOPE)
endfunction()

# Copies lib/ and include/ of `dir` to `out_dir`, applies every patch of
# `patch_dir` there, and lists the library's C files in `sources_var`. Files
# whose content did not change keep their time stamps, so that a new
# configure does not rebuild the library.
function(curl_patched_tree dir patch_dir out_dir sources_var)
  find_program(PATCH_PROGRAM patch REQUIRED)
  set(_stage ${out_dir}.stage)
  file(REMOVE_RECURSE ${_stage})
  file(COPY ${dir}/lib ${dir}/include DESTINATION ${_stage})
  file(GLOB _patches ${patch_dir}/*.patch)
  list(SORT _patches)
  foreach(_patch ${_patches})
    execute_process(COMMAND ${PATCH_PROGRAM} -s -p1 -d ${_stage} -i ${_patch} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "curl patch ${_patch} does not apply to ${dir}")
    endif()
  endforeach()
  file(GLOB_RECURSE _files RELATIVE ${_stage} ${_stage}/*)
  foreach(_f ${_files})
    get_filename_component(_sub ${out_dir}/${_f} DIRECTORY)
    file(MAKE_DIRECTORY ${_sub})
    file(COPY_FILE ${_stage}/${_f} ${out_dir}/${_f} ONLY_IF_DIFFERENT)
  endforeach()
  file(REMOVE_RECURSE ${_stage})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_patches})
  file(GLOB _sources ${out_dir}/lib/*.c ${out_dir}/lib/vtls/*.c ${out_dir}/lib/vauth/*.c ${out_dir}/lib/vquic/*.c)
  set(${sources_var} ${_sources} PARENT_SCOPE)
endfunction()

# What every file of the library is compiled with.
set(CURL_DEFINITIONS HAVE_CONFIG_H BUILDING_LIBCURL CURL_STATICLIB)
