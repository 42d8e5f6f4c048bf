/*
 * Looks up the local IP address of a data call, either as a binary lwIP address or as text. The
 * text lookup runs the binary one first, so both fail when the call has no usable context, and the
 * binary output stays unwritten on failure.
 */
#include "zv_datacall_addr.h"

#include <string.h>

#include "zv_datacall.h"

bool zv_data_call_local_addr(uint8_t nSim, int profile_idx, bool v6, ip_addr_t *addr)
{
    if (addr == nullptr)
        return false;
    zv_data_call_info_s info;
    if (zv_get_data_call_info(nSim, profile_idx, &info) != 0)
        return false;
    if (v6) {
        if (info.v6.state == 0)
            return false;
        ip_addr_set_zero_ip6(addr);
        // Only the address words are copied; the zeroing call above has already marked addr as
        // IPv6.
        memcpy(ip_2_ip6(addr)->addr, info.v6.addr.ip.addr, sizeof info.v6.addr.ip.addr);
        return true;
    }
    // An active IPv4 context whose address is still 0.0.0.0 has none to bind.
    if (info.v4.state == 0 || info.v4.addr.ip == 0)
        return false;
    ip_addr_set_zero_ip4(addr);
    ip_2_ip4(addr)->addr = info.v4.addr.ip;
    return true;
}

bool zv_data_call_local_addr_text(uint8_t nSim, int profile_idx, bool v6, char *text, size_t size)
{
    ip_addr_t addr;
    return text != nullptr && size > 0 && zv_data_call_local_addr(nSim, profile_idx, v6, &addr) &&
           ipaddr_ntoa_r(&addr, text, int(size)) != nullptr;
}
