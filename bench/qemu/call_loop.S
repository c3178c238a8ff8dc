# The loops of bench/pc/qemu_loop.S in a function, so that F8 on its call
# runs them whole: a Multiboot kernel for qemu-system-i386, ITER rounds of
# BODY; dec ecx; jnz, then an OUT to the isa-debug-exit port ends qemu.
# FAR puts the loop on a page of its own, away from the breakpoint after
# the call: QEMU translates every instruction of a page that holds a
# breakpoint one at a time, so the loop beside it runs many times slower.
        .text
        .globl _start
        .align 4
mb:     .long 0x1BADB002, 0, -0x1BADB002
_start:
        mov $0x90000, %esp
        call loops
        mov $0, %al
        out %al, $0xf4
2:      hlt
        jmp 2b
#ifdef FAR
        .p2align 12
#endif
loops:
        mov $ITER, %ecx
        mov $0x200000, %ebx
1:      BODY
        dec %ecx
        jnz 1b
        ret
