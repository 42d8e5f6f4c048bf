/* Placement of the flash change routines.
 *
 * While the flash programs or erases it cannot be read, and code executes
 * in place from it: every routine that can run during a change (the command
 * layer, program, erase, status writes, suspend and resume) and the data it
 * reads live in RAM. The linker script gathers `.ramtext` into RAM. */
#ifndef SPIFLASH_RAM_H
#define SPIFLASH_RAM_H

#if defined(__arm__)
#define SPIFLASH_RAMTEXT __attribute__((section(".ramtext"), noinline))
#else
#define SPIFLASH_RAMTEXT
#endif

#endif
