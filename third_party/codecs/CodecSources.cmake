# The audio codec libraries for the chip (libmpg123, opencore-amr,
# vo-amrwbenc, libsbc), built from Debian's source packages that the set-up
# unpacks into its cache folder (tools/setup.sh, fetch_codecs), each with the
# file list of its own Makefile.am. The host build links Debian's i386
# binaries of the same versions instead.
#
# codec_libraries(<libraries var> <include dir var> <absent var>) defines one
# static library target per codec library, sets <libraries var> to them,
# <include dir var> to a folder holding their public headers under the names
# the firmware includes, and <absent var> to the libraries whose sources the
# set-up could not get (the chip build then goes without them).

set(_CODEC_HERE ${CMAKE_CURRENT_LIST_DIR})

# The folder of <package>-<version> in the set-up's cache, or "" when the
# tree there lacks <check>.
function(codec_source_dir package version check out)
  if(DEFINED ENV{CODEC_CACHE})
    set(_cache $ENV{CODEC_CACHE})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_cache $ENV{XDG_CACHE_HOME}/codecs)
  else()
    set(_cache $ENV{HOME}/.cache/codecs)
  endif()
  set(_dir ${_cache}/${package}-${version})
  if(EXISTS ${_dir}/${check})
    set(${out} ${_dir} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# The sources an automake variable lists (see am_sources.py for the options).
function(codec_am_sources makefile variable out)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${_CODEC_HERE}/am_sources.py ${makefile} ${variable} ${ARGN}
                  OUTPUT_VARIABLE _sources RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _sources)
    message(FATAL_ERROR "no sources for ${variable} in ${makefile}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${makefile})
  set(${out} ${_sources} PARENT_SCOPE)
endfunction()

# A static library of DSP code: built once per build folder, optimised for
# speed by default (it decodes and encodes in real time on the chip),
# warnings of foreign code off, every function and object in its own section.
set(CODEC_OPTIMIZE -O2 CACHE STRING "optimisation of the codec libraries (-O2, or -Os for a smaller image)")
function(codec_add_library name)
  add_library(${name} STATIC ${ARGN})
  target_compile_options(${name} PRIVATE ${CODEC_OPTIMIZE} -w -ffunction-sections -fdata-sections)
endfunction()

function(codec_libraries libraries_var include_var absent_var)
  set(_include ${CMAKE_BINARY_DIR}/codecs/include)
  file(MAKE_DIRECTORY ${_include})
  set(_libraries "")
  set(_absent "")

  # libmpg123: the decoding library of its non-recursive build, with the
  # chip's configuration (third_party/codecs/mpg123/config.h) and the
  # header its configure script would write.
  codec_source_dir(mpg123 1.31.2 src/libmpg123/layer3.c _mpg123)
  if(NOT _mpg123)
    message(FATAL_ERROR "libmpg123's sources are missing: run tools/setup.sh")
  endif()
  codec_am_sources(${_mpg123}/src/libmpg123/Makemodule.am src_libmpg123_libmpg123_la_SOURCES _sources
                   --base ${_mpg123} --true HAVE_LAYER1 HAVE_LAYER2 HAVE_LAYER3 HAVE_SYNTH16)
  codec_am_sources(${_mpg123}/src/compat/Makemodule.am src_compat_libcompat_la_SOURCES _compat --base ${_mpg123})
  file(READ ${_mpg123}/src/libmpg123/mpg123.h.in _header)
  string(REPLACE "@PACKAGE_VERSION@" "1.31.2" _header "${_header}")
  string(REPLACE "@API_VERSION@" "47" _header "${_header}")
  string(REPLACE "@INCLUDE_STDLIB_H@" "#include <stdlib.h>" _header "${_header}")
  string(REPLACE "@INCLUDE_SYS_TYPE_H@" "#include <sys/types.h>" _header "${_header}")
  string(REPLACE "@BUILD_NO_LARGENAME@" "1" _header "${_header}")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/codecs/mpg123/mpg123.h CONTENT "${_header}" @ONLY)
  file(COPY_FILE ${CMAKE_BINARY_DIR}/codecs/mpg123/mpg123.h ${_include}/mpg123.h ONLY_IF_DIFFERENT)
  file(COPY_FILE ${_mpg123}/src/libmpg123/fmt123.h ${_include}/fmt123.h ONLY_IF_DIFFERENT)
  # Of the compatibility layer only the string helpers: its file and
  # directory functions are the mpg123 program's; the two the library calls
  # come from compat_chip.c.
  list(FILTER _compat EXCLUDE REGEX "/compat\\.c$")
  codec_add_library(mpg123 ${_sources} ${_compat} ${_CODEC_HERE}/mpg123/compat_chip.c)
  target_include_directories(mpg123 BEFORE PRIVATE ${_CODEC_HERE}/mpg123 ${_include} ${_mpg123}/src/compat
                             ${_mpg123}/src/libmpg123 ${_mpg123}/src)
  target_compile_definitions(mpg123 PRIVATE HAVE_CONFIG_H OPT_GENERIC REAL_IS_FLOAT)
  list(APPEND _libraries mpg123)

  # opencore-amr: the AMR-NB decoder and encoder, the AMR-WB decoder.
  codec_source_dir(opencore-amr 0.1.6 amrnb/wrapper.cpp _amr)
  if(NOT _amr)
    message(FATAL_ERROR "opencore-amr's sources are missing: run tools/setup.sh")
  endif()
  set(_gsm ${_amr}/opencore/codecs_v2/audio/gsm_amr)
  codec_am_sources(${_amr}/amrnb/Makefile.am libopencore_amrnb_la_SOURCES _sources
                   --true AMRNB_DECODER AMRNB_ENCODER --set top_srcdir=${_amr})
  codec_add_library(opencore_amrnb ${_sources})
  target_include_directories(opencore_amrnb PRIVATE ${_amr}/oscl ${_gsm}/amr_nb/dec/src ${_gsm}/amr_nb/common/include
                             ${_gsm}/amr_nb/dec/include ${_gsm}/common/dec/include ${_gsm}/amr_nb/enc/src)
  codec_am_sources(${_amr}/amrwb/Makefile.am libopencore_amrwb_la_SOURCES _sources --set top_srcdir=${_amr})
  codec_add_library(opencore_amrwb ${_sources})
  target_include_directories(opencore_amrwb PRIVATE ${_amr}/oscl ${_gsm}/amr_wb/dec/src ${_gsm}/amr_wb/dec/include
                             ${_gsm}/common/dec/include)
  file(MAKE_DIRECTORY ${_include}/opencore-amrnb ${_include}/opencore-amrwb)
  foreach(_h amrnb/interf_dec.h amrnb/interf_enc.h amrwb/dec_if.h amrwb/if_rom.h)
    string(REPLACE "amrnb/" "opencore-amrnb/" _to ${_h})
    string(REPLACE "amrwb/" "opencore-amrwb/" _to ${_to})
    file(COPY_FILE ${_amr}/${_h} ${_include}/${_to} ONLY_IF_DIFFERENT)
  endforeach()
  list(APPEND _libraries opencore_amrnb opencore_amrwb)

  # vo-amrwbenc: the AMR-WB encoder, its C code (the library's ARM assembler
  # variants are optional and left out).
  codec_source_dir(vo-amrwbenc 0.1.3 wrapper.c _voenc)
  if(NOT _voenc)
    message(FATAL_ERROR "vo-amrwbenc's sources are missing: run tools/setup.sh")
  endif()
  codec_am_sources(${_voenc}/Makefile.am libvo_amrwbenc_la_SOURCES _sources)
  codec_add_library(vo_amrwbenc ${_sources})
  target_include_directories(vo_amrwbenc PRIVATE ${_voenc}/amrwbenc/inc ${_voenc}/common/include)
  file(MAKE_DIRECTORY ${_include}/vo-amrwbenc)
  file(COPY_FILE ${_voenc}/enc_if.h ${_include}/vo-amrwbenc/enc_if.h ONLY_IF_DIFFERENT)
  list(APPEND _libraries vo_amrwbenc)

  # libsbc: the SBC codec of the A2DP sink, the C files of its library
  # folder (sbc/: the generic code and the primitives, whose SIMD variants
  # compile to nothing for Thumb-2; the tools live in src/). Built only where
  # the set-up could fetch Debian's sbc source package (some machines'
  # package mirror lacks it); the configure step says which, either way, on
  # the error stream, so that it shows where the configure output is dropped.
  codec_source_dir(sbc 2.0 sbc/sbc.c _sbc)
  if(_sbc)
    message(NOTICE "libsbc 2.0 is built from Debian's sbc source package (${_sbc}): "
                   "the chip image has the SBC decoder and an A2DP sink")
    file(GLOB _sources ${_sbc}/sbc/*.c)
    codec_add_library(sbc ${_sources})
    target_include_directories(sbc PRIVATE ${_sbc} ${_sbc}/sbc)
    file(MAKE_DIRECTORY ${_include}/sbc)
    file(COPY_FILE ${_sbc}/sbc/sbc.h ${_include}/sbc/sbc.h ONLY_IF_DIFFERENT)
    list(APPEND _libraries sbc)
  else()
    message(WARNING "libsbc's sources are missing (tools/setup.sh could not get Debian's sbc source package): "
                    "the chip image goes without the SBC decoder and offers no A2DP sink")
    list(APPEND _absent sbc)
  endif()

  set(${libraries_var} ${_libraries} PARENT_SCOPE)
  set(${include_var} ${_include} PARENT_SCOPE)
  set(${absent_var} ${_absent} PARENT_SCOPE)
endfunction()
