/* The Multiboot 1 header and the entry: a stack, then kmain. */
  .section .multiboot, "a"
  .align 4
  .long 0x1BADB002            /* magic */
  .long 0x00000003            /* page-align modules, memory map wanted */
  .long -(0x1BADB002 + 3)     /* checksum */

  .section .bss
  .align 16
stack_bottom:
  .skip 16384
stack_top:

  .section .text
  .global _start
_start:
  mov $stack_top, %esp
  push %ebx                   /* the Multiboot information */
  push %eax                   /* the loader's magic */
  call kmain
1:
  cli
  hlt
  jmp 1b

/* The interrupt entries: save the registers, call the C handler with the
 * vector, return. */
  .macro stub vector
  .global isr\vector
isr\vector:
  pusha
  push $\vector
  call interrupt
  add $4, %esp
  popa
  iret
  .endm
  stub 32
  stub 33
  .global isr_other
isr_other:
  iret

  .section .note.GNU-stack, "", @progbits
