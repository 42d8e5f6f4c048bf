/* A model of the boot stage's update installer: the part of the chip's boot
 * stage (outside this system) that applies a firmware-update package the
 * firmware marked ready, before the system starts.
 *
 * The model is as small as the tests of the update need: it runs on the
 * kernel's timer task before the system start-up (a program's start-up hook
 * calls it first), mounts the file systems, and, when the stage context says
 * READY or STARTED, checks the package's CRC again and, with secure boot on,
 * its signature against the fused key (as the chip's boot stage does before
 * it runs downloaded code; what was checked when the package was marked ready
 * may have been replaced since), and applies its bulks one after the other, recording each in the context, so that a power cut in the
 * middle is resumed at the next power-on. Every bulk writes its whole new
 * content (files through the safe-file layer, flash ranges erased and
 * programmed), so applying one again after a cut gives the same result. At
 * the end it writes the update-done marker (1) and the context FINISHED. It
 * unmounts before the start-up mounts again.
 *
 *     extern "C" void vApplicationDaemonTaskStartupHook(void)
 *     {
 *         if (!sim::factory::programming()) {
 *             sim::bootstage::installPendingUpdate();
 *             osiAppStart();
 *         }
 *     }
 */
#ifndef SIM_BOOT_STAGE_H
#define SIM_BOOT_STAGE_H

namespace sim::bootstage {

enum class Outcome { NothingPending, Installed, Refused, Failed };

/* The package's place: the module's start-up points the firmware at
 * "/user/fota.pac"; the built-in "/fota/fota.pack" is looked at next. A
 * package an application made ready through the open API is taken first,
 * where its record ("/config/zorv_fota_packname.nv") names it. */
Outcome installPendingUpdate();

} // namespace sim::bootstage

#endif
