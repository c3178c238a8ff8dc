# A Multiboot kernel that scrolls its text screen as Linux's console does,
# by the CRT controller's start address: "TOP" in the first row of B8000h,
# "SCROLLED" ten rows further on, and the start address (registers 0Ch and
# 0Dh) at that row, so the card shows "SCROLLED" in its first row. Then
# halts with interrupts off.
        .text
        .globl _start
        .align 4
mb:     .long 0x1BADB002, 0, -0x1BADB002
_start:
        mov $top, %esi
        mov $0xB8000, %edi
        call put
        mov $scrolled, %esi
        mov $(0xB8000 + 80 * 2 * 10), %edi
        call put
        mov $0x3D4, %dx
        mov $0x0C, %al          # start address, high byte: 800 cells = 0320h
        out %al, %dx
        inc %dx
        mov $0x03, %al
        out %al, %dx
        dec %dx
        mov $0x0D, %al          # low byte
        out %al, %dx
        inc %dx
        mov $0x20, %al
        out %al, %dx
        cli
1:      hlt
        jmp 1b
# The zero-terminated string at ESI to the cells at EDI, white on blue.
put:    mov $0x1F, %ah
1:      lodsb
        test %al, %al
        jz 2f
        stosw
        jmp 1b
2:      ret
top:      .asciz "TOP"
scrolled: .asciz "SCROLLED"
        .section .note.GNU-stack, "", @progbits
