// Shared between the file family's sources.
#ifndef ZV_FILE_INTERNAL_H
#define ZV_FILE_INTERNAL_H

#include <stdint.h>

namespace zvfile {

bool hasPrefix(const char *s, const char *prefix);
const char *driveMountPoint(uint8_t type);
/* The feed-watchdog timer around a long operation: true when this caller
 * started it (and must stop it). `ok` false when it could not be started. */
bool feedDogStart(bool &ok);
void feedDogStop();

} // namespace zvfile

#endif
