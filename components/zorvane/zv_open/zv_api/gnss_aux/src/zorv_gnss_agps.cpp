// Assistance data for the receiver.
#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('Z', 'G', 'N', 'S')

#include "zorv_gnss.h"
#include "zv_open_internal.h"

extern "C" void zorv_gnss_agps_start(void) { ZV_LOG("agps dl err"); }
