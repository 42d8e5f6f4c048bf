# The lwIP files the firmware builds (shared by the host and target builds).
function(lwip_firmware_sources dir out)
  set(core def.c dns.c inet_chksum.c init.c ip.c mem.c memp.c netif.c pbuf.c raw.c stats.c sys.c tcp.c tcp_in.c
           tcp_out.c udp.c
           ipv4/autoip.c ipv4/dhcp.c ipv4/etharp.c ipv4/icmp.c ipv4/igmp.c ipv4/ip4.c ipv4/ip4_addr.c ipv4/ip4_frag.c
           ipv6/dhcp6.c ipv6/ethip6.c ipv6/icmp6.c ipv6/inet6.c ipv6/ip6.c ipv6/ip6_addr.c ipv6/ip6_frag.c ipv6/mld6.c
           ipv6/nd6.c)
  set(api api_lib.c api_msg.c err.c if_api.c netbuf.c netdb.c netifapi.c sockets.c)
  set(files "")
  foreach(f ${core})
    list(APPEND files ${dir}/src/core/${f})
  endforeach()
  foreach(f ${api})
    list(APPEND files ${dir}/src/api/${f})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
