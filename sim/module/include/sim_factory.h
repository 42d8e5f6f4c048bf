/* The factory's programming of a module's flash, as the download tool leaves
 * it: the file systems of the built-in partition table formatted, and the
 * files the modem's build puts under "/modem".
 *
 * The download tool runs its own loader on the chip, not the firmware's
 * start-up; while programInternalFlash boots the chip, programming() is true
 * and a program's start-up hook must leave the system start-up out:
 *
 *     extern "C" void vApplicationDaemonTaskStartupHook(void)
 *     {
 *         if (!sim::factory::programming())
 *             osiAppStart();
 *     }
 */
#ifndef SIM_FACTORY_H
#define SIM_FACTORY_H

#include <string>
#include <vector>

#include "hal_shmem.h"

namespace sim::factory {

/* The folder of the modem's build: what tools/modemimage made from the one
 * description of the regions (tools/modemimage/regions.json) at build time. */
std::string modemImageDir();

/* The shared-memory regions, as that build's "/modem/mem_index_list" lists
 * them: the list itself, the calibration exchange, an NV item, the modem
 * image (plain) and its DSP image (LZMA pieces), the IPC area, and this
 * system's application RAM window. */
std::vector<halShmemRegion_t> modemRegionList();

/* Formats "/", "/modem" and "/factory" of the internal flash (their content is
 * lost) and writes the modem's build under "/modem". Boots the chip once on
 * the virtual clock from the host thread; the flash image (file or memory) is
 * the one set with sim::flash. True when everything was written. */
bool programInternalFlash();
/* The tests' usual module: a new internal flash of the default chip in
 * memory (no image file), no external flash, programmed as above. */
bool programFreshInternalFlash();

/* Writes the modem's build under "/modem" of a flash programmed earlier
 * (what the download tool does when only the modem changes); the other file
 * systems keep their files. True when everything was written. */
bool updateModemFiles();
/* A short text that changes whenever the modem's build does. */
std::string modemBuildStamp();

/* True while programInternalFlash or updateModemFiles runs the chip. */
bool programming();

} // namespace sim::factory

#endif
