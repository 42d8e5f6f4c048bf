/* A context's own address, for the network applications that bind their
 * sockets to the context they were told to use. */
#ifndef ZV_DATACALL_ADDR_H
#define ZV_DATACALL_ADDR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lwip/ip_addr.h"
#include "osi_compiler.h"

OSI_EXTERN_C_BEGIN

/* The address of family v6 (else IPv4) the context holds; false when it holds
 * none of that family (not active, or the other family only). */
bool zv_data_call_local_addr(uint8_t nSim, int profile_idx, bool v6, ip_addr_t *addr);

/* The same address as text, ready for zv_socket_bind. */
bool zv_data_call_local_addr_text(uint8_t nSim, int profile_idx, bool v6, char *text, size_t size);

OSI_EXTERN_C_END

#endif
