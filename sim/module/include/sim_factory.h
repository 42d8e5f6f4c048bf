/* The factory's programming of a module's flash, as the download tool leaves
 * it: the file systems of the built-in partition table formatted, the files
 * the modem's build puts under "/modem", and what the production line writes
 * under "/factory": the IMEI of each SIM slot ("/factory/imei.bin"; the
 * IMEISV the modem and the network see is that IMEI's first 14 digits and
 * the software-version number) and the phase-check record with the serial
 * number and the stations passed ("/factory/phasecheck.bin").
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

/* A module's identity as the production line writes it. */
constexpr unsigned kImeiSlots = 2; /* one IMEI per SIM slot */
struct Identity {
    std::string imei[kImeiSlots]; /* 15 digits, the last the Luhn check digit */
    std::string serial;           /* 1..23 printable characters */
    int usbEnumMode = -1;         /* the USB composition provisioned in "/config/zusbcfg.nv"; -1: none */
};
/* The identity derived from `seed` (the virtual module uses its run
 * folder's absolute path): two seeds give two different IMEIs and serials,
 * one seed always the same. The IMEIs of one module are consecutive, in the
 * 3GPP test range (reporting body "00"). */
Identity derivedIdentity(const std::string &seed);
/* `text` as an IMEI: 15 digits with a right check digit, or 14 digits to
 * which the check digit is added. False (and `*imei` untouched) otherwise. */
bool parseImei(const std::string &text, std::string *imei);
/* A serial number the phase-check record can hold. */
bool validSerial(const std::string &serial);
/* The identity the next programInternalFlash writes; until set, that of
 * derivedIdentity(""). An empty IMEI leaves its field erased and an empty
 * serial leaves the phase-check record out: a module that has not passed
 * those stations yet. */
void setIdentity(const Identity &identity);

/* Formats "/", "/modem" and "/factory" of the internal flash (their content is
 * lost), writes the modem's build under "/modem" and the identity under
 * "/factory". Boots the chip once on
 * the virtual clock from the host thread; the flash image (file or memory) is
 * the one set with sim::flash. True when everything was written. */
bool programInternalFlash();
/* The tests' usual module: a new internal flash of the default chip in
 * memory (no image file), no external flash, programmed as above with the
 * identity given (by default derivedIdentity("")). */
bool programFreshInternalFlash();
bool programFreshInternalFlash(const Identity &identity);

/* Writes the modem's build under "/modem" of a flash programmed earlier
 * (what the download tool does when only the modem changes); the other file
 * systems keep their files. True when everything was written. */
bool updateModemFiles();
/* A short text that changes whenever the modem's build does. */
std::string modemBuildStamp();

/* True while programInternalFlash or updateModemFiles runs the chip. */
bool programming();

/* The application image the next programInternalFlash writes into its flash
 * window; until set, the test image of tests/appimg. */
void setAppImagePath(const std::string &path);
/* Whether the file at `path` is an application image this firmware loads:
 * readable, with its header's magic, a size within the file and the flash
 * window, the export version this firmware offers and a right CRC. False
 * with the reason in `why` otherwise (checked on the host, before a flash
 * is programmed with it). */
bool checkAppImage(const std::string &path, std::string *why);
/* Whether the internal flash image file `flashImage` holds the application
 * image of the file `path` in its window. */
bool appImageProgrammed(const std::string &flashImage, const std::string &path);

} // namespace sim::factory

#endif
