/* What the host tools on the debug ports (diag commands, host commands) may
 * do to a module in the field.
 *
 * The ports are live in normal operation, so a tool on them could otherwise
 * rewrite memory, files, the system NV image, efuse and the identities of any
 * module it is plugged into, read whatever the memory holds (keys and
 * passwords on their way through the stacks, the SIM lock's chip key) or the
 * chip's unique id that the SIM lock's key is derived from, and switch the
 * trace output of a module in the field. Changing requests, memory and
 * register reads, reads of the unique id and the trace switch are therefore
 * allowed only in the production and debug boot modes (calibration,
 * calibration-post, baseband test) or after the unlock setting was switched
 * on, and reads of key material are refused in every mode. File paths must
 * name a place inside a mounted file system. */
#ifndef DRV_DEBUG_ACCESS_H
#define DRV_DEBUG_ACCESS_H

#include "osi_compiler.h"
#include "osi_types.h"

OSI_EXTERN_C_BEGIN

/* The unlock setting: off at every start. */
void drvDebugAccessSetUnlocked(bool unlocked);
bool drvDebugAccessUnlocked(void);

/* True when changing requests (memory, register and file writes, efuse,
 * identities, system NV) are allowed: production or debug boot mode, or
 * unlocked. */
bool drvDebugWriteAllowed(void);

/* True when the tools may look inside the running system (memory and
 * register reads, the unique id, the trace switch): the same modes and
 * unlock as changes. */
bool drvDebugInspectAllowed(void);

/* True when [address, address + size) may be read by a tool: inspection is
 * allowed, and the range is a valid mapped one that the firmware reads with
 * plain loads and that holds no key material. */
bool drvDebugMemReadAllowed(uint32_t address, uint32_t size);
/* The same for writes; also requires drvDebugWriteAllowed(). */
bool drvDebugMemWriteAllowed(uint32_t address, uint32_t size);

/* True when the efuse block may be read: key blocks never, the unique id's
 * blocks (double blocks 12 and 13) only when inspection is allowed.
 * `double_bit` selects double-bit block numbering. */
bool drvDebugEfuseReadAllowed(uint32_t block, bool double_bit);

/* True when `path` is absolute, shorter than the VFS path limit, has no "."
 * or ".." component and lies in a mounted file system. */
bool drvDebugPathAllowed(const char *path);

OSI_EXTERN_C_END

#endif
