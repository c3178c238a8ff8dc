# A Multiboot kernel that leaves the timer's interrupt requested: the PICs
# set up with only line 0 unmasked, the PIT at 1 kHz, interrupts off, and a
# loop at `spin`. After a millisecond of running, the master PIC holds line
# 0 requested for good.
        .text
        .globl _start
        .align 4
mb:     .long 0x1BADB002, 0, -0x1BADB002
_start:
        cli
        mov $0x11, %al          # ICW1: edge, cascade, ICW4 follows
        out %al, $0x20
        out %al, $0xA0
        mov $0x20, %al          # ICW2: the vectors
        out %al, $0x21
        mov $0x28, %al
        out %al, $0xA1
        mov $0x04, %al          # ICW3: the slave on line 2
        out %al, $0x21
        mov $0x02, %al
        out %al, $0xA1
        mov $0x01, %al          # ICW4: 8086 mode
        out %al, $0x21
        out %al, $0xA1
        mov $0xFE, %al          # only line 0
        out %al, $0x21
        mov $0xFF, %al
        out %al, $0xA1
        mov $0x34, %al          # PIT channel 0, mode 2, divisor 1193
        out %al, $0x43
        mov $0xA9, %al
        out %al, $0x40
        mov $0x04, %al
        out %al, $0x40
        .globl spin
spin:   jmp spin
