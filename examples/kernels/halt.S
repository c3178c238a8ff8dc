/* cli; hlt: interrupts off, so nothing but an NMI can wake the processor. */
        .text
        .globl _start, halted
_start:
        cli
        hlt
halted:
        jmp _start

        .section .note.GNU-stack, "", @progbits
