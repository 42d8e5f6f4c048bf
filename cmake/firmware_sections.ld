/* Gathers the firmware's initialised and zeroed data (every archive built
 * under components/) into sections of their own, so that the simulated chip
 * can put them back to their power-on state at every boot, as the boot code
 * of the chip does when it copies the data sections and clears the zeroed
 * ones. Added to the host linker's default script. */
SECTIONS
{
  .fw_data : ALIGN(64)
  {
    PROVIDE_HIDDEN(__fw_data_start = .);
    *components/*:*(.data .data.* .gnu.linkonce.d.*)
    PROVIDE_HIDDEN(__fw_data_end = .);
  }
}
INSERT AFTER .data;

SECTIONS
{
  .fw_bss (NOLOAD) : ALIGN(64)
  {
    PROVIDE_HIDDEN(__fw_bss_start = .);
    *components/*:*(.bss .bss.* .gnu.linkonce.b.* COMMON)
    PROVIDE_HIDDEN(__fw_bss_end = .);
  }
}
INSERT AFTER .bss;
