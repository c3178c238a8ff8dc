# The loops of loop_bench as a Multiboot kernel for qemu-system-i386 (TCG):
# ITER rounds of BODY; dec ecx; jnz, then an OUT to the isa-debug-exit port
# ends qemu. Built and timed by bench/pc/qemu.sh.
        .text
        .globl _start
        .align 4
mb:     .long 0x1BADB002, 0, -0x1BADB002
_start:
        mov $ITER, %ecx
        mov $0x200000, %ebx
1:      BODY
        dec %ecx
        jnz 1b
        mov $0, %al
        out %al, $0xf4
2:      hlt
        jmp 2b
