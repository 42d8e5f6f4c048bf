# The lwIP files the firmware builds (shared by the host and target builds).
function(lwip_firmware_sources dir out)
  set(core def.c inet_chksum.c init.c ip.c mem.c memp.c netif.c pbuf.c raw.c stats.c sys.c tcp.c tcp_in.c
           tcp_out.c udp.c
           ipv4/autoip.c ipv4/dhcp.c ipv4/etharp.c ipv4/icmp.c ipv4/igmp.c ipv4/ip4.c ipv4/ip4_addr.c ipv4/ip4_frag.c
           ipv6/dhcp6.c ipv6/ethip6.c ipv6/icmp6.c ipv6/inet6.c ipv6/ip6.c ipv6/ip6_addr.c ipv6/ip6_frag.c ipv6/mld6.c
           ipv6/nd6.c)
  # PPP: only PPP over serial with LCP, IPCP and IPV6CP is enabled in
  # lwipopts.h; the other files of the folder compile to nothing.
  set(ppp auth.c ccp.c chap-md5.c chap-new.c chap_ms.c demand.c eap.c ecp.c eui64.c fsm.c ipcp.c ipv6cp.c lcp.c
          magic.c mppe.c multilink.c ppp.c pppcrypt.c pppoe.c pppol2tp.c pppos.c upap.c utils.c vj.c)
  set(api api_lib.c api_msg.c err.c if_api.c netbuf.c netifapi.c sockets.c)
  set(files "")
  foreach(f ${core})
    list(APPEND files ${dir}/src/core/${f})
  endforeach()
  foreach(f ${ppp})
    list(APPEND files ${dir}/src/netif/ppp/${f})
  endforeach()
  foreach(f ${api})
    list(APPEND files ${dir}/src/api/${f})
  endforeach()
  # The iperf 2 test app (raw TCP API), which the application image may start.
  list(APPEND files ${dir}/src/apps/lwiperf/lwiperf.c)
  lwip_lwiperf_behind_core_lock(${dir})
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# lwiperf's entry points call the raw TCP API, which wants the core lock, but
# the application image calls them from its own threads. Its file is compiled
# with the entry points renamed (`<name>_unlocked`), and components/net
# defines the real names as the same calls made under the core lock
# (lwiperf_locked.cpp), as every socket call is made. The file itself stays
# as shipped; its callbacks already run with the core held.
set(LWIPERF_LOCKED_ENTRIES lwiperf_start_tcp_server lwiperf_start_tcp_server_default lwiperf_start_tcp_client
                           lwiperf_start_tcp_client_default lwiperf_abort)
function(lwip_lwiperf_behind_core_lock dir)
  set(_renames "")
  foreach(_name ${LWIPERF_LOCKED_ENTRIES})
    list(APPEND _renames "${_name}=${_name}_unlocked")
  endforeach()
  set_source_files_properties(${dir}/src/apps/lwiperf/lwiperf.c PROPERTIES COMPILE_DEFINITIONS "${_renames}")
endfunction()

# This firmware's patches (third_party/lwip/patches/*.patch, each saying why)
# are applied to copies of the files they touch in the build tree: the
# unpacked sources stay as Debian ships them. Replaces those files in the
# list named by `sources_var`. A patch may touch a header too (a record of
# the library with no room for a member the firmware needs): its patched
# copy lies under the folder named in `include_var`, which the build puts
# ahead of the shipped src/include so that every file, the library's and
# the firmware's, sees the one patched record (two layouts of one struct
# in one image would corrupt memory silently).
function(lwip_apply_patches dir patch_dir out_dir sources_var include_var)
  find_program(PATCH_PROGRAM patch REQUIRED)
  file(GLOB _patches ${patch_dir}/*.patch)
  list(SORT _patches)
  set(_sources ${${sources_var}})
  # Fresh copies of every file a patch touches, so that the copies are
  # exactly the shipped files plus the patches at each configure.
  foreach(_patch ${_patches})
    file(STRINGS ${_patch} _targets REGEX "^\\+\\+\\+ b/")
    foreach(_line ${_targets})
      string(REGEX REPLACE "^\\+\\+\\+ b/([^\t\r ]+).*" "\\1" _file "${_line}")
      get_filename_component(_sub ${_file} DIRECTORY)
      file(COPY ${dir}/${_file} DESTINATION ${out_dir}/${_sub})
      # A patched header's neighbours come along: headers include each
      # other by plain name from their own folder.
      if(_sub MATCHES "^src/include/")
        file(GLOB _neighbours ${dir}/${_sub}/*.h)
        file(COPY ${_neighbours} DESTINATION ${out_dir}/${_sub})
      endif()
      list(TRANSFORM _sources REPLACE "^${dir}/${_file}$" "${out_dir}/${_file}")
    endforeach()
  endforeach()
  foreach(_patch ${_patches})
    execute_process(COMMAND ${PATCH_PROGRAM} -s -p1 -d ${out_dir} -i ${_patch} RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "lwIP patch ${_patch} does not apply to ${dir}")
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_patches})
  set(${sources_var} ${_sources} PARENT_SCOPE)
  file(MAKE_DIRECTORY ${out_dir}/src/include)
  set(${include_var} ${out_dir}/src/include PARENT_SCOPE)
endfunction()
