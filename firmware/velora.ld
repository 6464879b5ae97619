/* Image layout: the boot code loads the image at 0x0c100000 and jumps to
   its first byte, which must be main. Code, constants, initialised data and
   zero-initialised data follow in that order; the boot code clears .bss.
   The wallpaper bitmaps start at 0x0c210000, so the image must end below. */
ENTRY(main)

MEMORY
{
  IMAGE (rwx) : ORIGIN = 0x0c100000, LENGTH = 0x00110000
}

SECTIONS
{
  .text : {
    KEEP(*(.text.main .text.startup.main))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > IMAGE

  .rodata : ALIGN(4) {
    *(.rodata .rodata.*)
  } > IMAGE

  .data : ALIGN(4) {
    *(.data .data.*)
  } > IMAGE

  .bss (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > IMAGE

  /* No start-up code runs constructors: an image with any is wrong. */
  .init_array : { KEEP(*(.init_array .init_array.*)) } > IMAGE
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported")

  /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .comment .note*) }
}
