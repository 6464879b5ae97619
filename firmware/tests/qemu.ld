/* The hot-path benchmark on QEMU's versatilepb machine: RAM from 0, the
   image loaded at 0x10000 as QEMU loads an ELF kernel. */
ENTRY(_start)

MEMORY
{
  RAM (rwx) : ORIGIN = 0x00010000, LENGTH = 0x00400000
}

SECTIONS
{
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > RAM
  .rodata : ALIGN(4) { *(.rodata .rodata.*) } > RAM
  .data : ALIGN(4) { *(.data .data.*) } > RAM
  .bss (NOLOAD) : ALIGN(16) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM
  . = ALIGN(8);
  . = . + 0x4000;
  __stack_top = .;
  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
