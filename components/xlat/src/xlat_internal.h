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

} // namespace xlat

#endif
