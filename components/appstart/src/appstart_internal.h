/* Shared inside the start-up component. */
#ifndef APPSTART_INTERNAL_H
#define APPSTART_INTERNAL_H

#define OSI_LOCAL_LOG_TAG OSI_MAKE_LOG_TAG('A', 'P', 'P', 'S')

#include "app_start.h"
#include "appstart_neighbours.h"
#include "osi_api.h"

namespace appstart {

/* The module maker's trace switch (off while the service that keeps it is
 * absent). */
bool makerTraceEnabled();
/* The code address of the caller, which every record in the maker's format
 * carries first. */
__attribute__((noinline)) const void *callerAddress();

/* "ZInit" for a given "/factory" size: the decision of zorv_startup without
 * the size query (the built-in partition table fixes that size). */
void startupWithFactorySize(uint32_t stack_size, uint32_t factory_size);

/* One trace line for each service reached through a weak reference that
 * this build lacks (absent_services.cpp). */
void traceAbsentServices();

} // namespace appstart

/* A record in the module maker's format: "%p %d " with the code address and
 * source line first, written only while the maker's trace switch is on. */
#define ZORV_LOGI(fmt, ...)                                                                                        \
    do {                                                                                                           \
        if (appstart::makerTraceEnabled())                                                                         \
            osiTraceText(OSI_TRACE_TAG_LEVEL(OSI_LOCAL_LOG_TAG, OSI_LOG_LEVEL_INFO), "%p %d " fmt,                 \
                         appstart::callerAddress(), __LINE__, ##__VA_ARGS__);                                      \
    } while (0)

#endif
