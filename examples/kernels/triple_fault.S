/* Loads an empty IDT (limit 0) and executes int3: the breakpoint's gate is
 * beyond the limit (#GP), so is #GP's (#DF), and so is #DF's: a triple
 * fault, which resets the machine. */
        .text
        .globl _start, breakpoint
_start:
        lidt empty_idt
breakpoint:
        int3
1:      jmp 1b

        .data
empty_idt:
        .word 0
        .long 0

        .section .note.GNU-stack, "", @progbits
