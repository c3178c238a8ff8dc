/* The magic breakpoint (xchg bx,bx: 66 87 DB), then "hello" through the
 * debug port, then halts. */
        .text
        .globl _start, magic
_start:
        mov $stack_top, %esp
magic:
        xchg %bx, %bx
        mov $hello, %esi
        call debug_puts
        cli
1:      hlt
        jmp 1b

        .section .rodata
hello:  .asciz "hello\n"

        .section .note.GNU-stack, "", @progbits
