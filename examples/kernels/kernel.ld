/* The test kernels: one ELF file linked at 1 MiB, the Multiboot header first. */
ENTRY(_start)
SECTIONS {
  . = 0x00100000;
  .text : { *(.multiboot) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
}
