/* What the translator, its settings and the prefix discovery share. */
#ifndef XLAT_INTERNAL_H
#define XLAT_INTERNAL_H

#include <stdint.h>

#include "zv_xlat.h"

namespace xlat {

extern zv_xlat_config *gCfg;
extern zv_clat_writer_t gWriter;

/* The UDP source port of the discovery's query now out. */
uint16_t platSourcePort();
/* The addresses a DNS64 query of interface `n` leaves from and goes to (the
 * core lock held): a global address when there is one, and the context's
 * IPv6 DNS server. */
bool sourceAddress(struct netif *n, uint8_t out[16]);
bool serverAddress(struct netif *n, uint8_t out[16]);

} // namespace xlat

#endif
