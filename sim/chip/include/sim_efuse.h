/* Model of the efuse array and its controller (register layout in
 * components/hal/include/hal_efuse.h).
 *
 * The array is one-time programmable: programming only sets bits, never
 * clears them. A single block whose write-lock bit is set (bit k of the
 * 256-bit string in single blocks 0..7 locks block k) refuses programming.
 * In double-bit mode, data word n stands for single blocks 2n and 2n + 1: a
 * read returns their OR (a bit counts when either copy holds it), a write
 * programs both (refused when either is locked).
 *
 * The controller: data accesses need the enable bit and the unlock value
 * in the write-enable word; writes also need program mode. A refused access
 * sets the error status (reads then return 0) and each data access sets it
 * afresh.
 *
 * The array lives in a file so that programmed bits survive a restart of
 * the process: 256 little-endian 32-bit words (1024 bytes). It is read at
 * every power-on (a missing file is a blank array) and written through at
 * every programming. Default path "run/efuse.bin" under the current
 * directory (the folder is created when needed). A file of another size is
 * a configuration error that stops the process with a message.
 *
 * The functions take the chip lock. */
#ifndef SIM_EFUSE_H
#define SIM_EFUSE_H

#include <stdint.h>

#include <string>

namespace sim::efuse {

/* The file behind the array; read again at the next power-on or access. */
void setPath(const std::string &path);
std::string path();

/* Host-side view of a single block, outside the controller. */
uint32_t word(unsigned block);
/* Host-side programming (test set-up, production tools): sets bits, never
 * clears them, ignores the lock bits; written through to the file. */
void burn(unsigned block, uint32_t bits);

struct Stats {
    uint64_t reads = 0;           /* data reads accepted */
    uint64_t programs = 0;        /* data writes accepted */
    uint64_t refused = 0;         /* data accesses refused (error status set) */
    uint64_t enables = 0;         /* times the enable bit went on */
};
/* Counted since the last power-on. */
Stats stats();
/* True while the array is enabled and unlocked. */
bool isOpen();

} // namespace sim::efuse

#endif
