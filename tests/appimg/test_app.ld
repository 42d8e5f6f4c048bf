/* The application image's windows: the 128-byte header at the start of the
 * flash window (written by the packer), code and constants after it (run in
 * place), stubs and data loaded from flash into the RAM window, zeroed data
 * after them. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x60260080, LENGTH = 0xDFF80
    RAM (rwx) : ORIGIN = 0x80EC0000, LENGTH = 0x100000
}

SECTIONS
{
    .text : { *(.text .text.*) *(.rodata .rodata.*) } > FLASH
    .stubs : ALIGN(8) { KEEP(*(.stubs)) } > RAM AT > FLASH
    .data : ALIGN(4) { *(.data .data.*) } > RAM AT > FLASH
    .bss (NOLOAD) : ALIGN(4) { *(.bss .bss.*) *(COMMON) } > RAM
    .stubnames 0 (INFO) : { KEEP(*(.stubnames)) }
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.got*) *(.plt*) *(.dynamic) *(.interp) }
}
