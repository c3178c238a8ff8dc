# A boot sector for the qemu machine's --boot: the BIOS loads it at 7C00h
# and runs it in real mode; it switches to 32-bit protected mode with flat
# segments, jumps to `protected` at 7C40h, writes "OK" (white on blue) to
# the text screen's first cells and loops there.
        .code16
        .globl _start
_start:
        cli
        xorw %ax, %ax
        movw %ax, %ds
        lgdt gdtr
        movl %cr0, %eax
        orl $1, %eax
        movl %eax, %cr0
        ljmp $0x08, $protected

        .org 0x40
        .code32
protected:
        movw $0x10, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movl $0x7C00, %esp
        movl $0x1F4B1F4F, 0xB8000
1:      jmp 1b

        .p2align 3
gdt:    .quad 0
        .quad 0x00CF9A000000FFFF  # code: base 0, 4 GiB, 32-bit
        .quad 0x00CF92000000FFFF  # data
gdtr:   .word gdtr - gdt - 1
        .long gdt

        .org 510
        .word 0xAA55
