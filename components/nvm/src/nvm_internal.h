/* Internals of the modem NV store shared by its files. */
#ifndef NVM_INTERNAL_H
#define NVM_INTERNAL_H

#include <stdint.h>

namespace nvm {

/* The IMEI items, fields of the direct record. */
bool isDirectItem(unsigned nvid);
int readDirect(unsigned nvid, void *buf, unsigned size);
int writeDirect(unsigned nvid, const void *buf, unsigned size);

/* IMEIs and serial numbers are written only in production mode. */
bool productionMode();

} // namespace nvm

#endif
