/* A GDT (code 08h, data 10h, TSS 18h), an IDT whose 32 exception gates all
 * lead to one handler, a TSS whose descriptor's limit is 40h (under the 67h
 * that a 32-bit TSS needs: the first ring change through it faults), and
 * paging with the first 4 MiB mapped one to one. Then "ready" through the
 * debug port, and halts with interrupts off. */
        .text
        .globl _start, ready
_start:
        mov $stack_top, %esp
        call load_flat_gdt
        mov $exception, %eax
        xor %ecx, %ecx
1:      call set_gate
        inc %ecx
        cmp $32, %ecx
        jne 1b
        call load_idt
        movl $stack_top, tss + 4    /* ESP0 */
        movl $0x10, tss + 8         /* SS0 */
        mov $tss, %eax              /* the TSS descriptor: base, limit 40h, type 9, present */
        movw $0x40, gdt + 0x18
        mov %ax, gdt + 0x18 + 2
        shr $16, %eax
        mov %al, gdt + 0x18 + 4
        movb $0x89, gdt + 0x18 + 5
        mov %ah, gdt + 0x18 + 7
        mov $0x18, %ax
        ltr %ax
        call identity_map
        call enable_paging
        mov $said_ready, %esi
        call debug_puts
        cli
ready:  hlt
        jmp ready

exception:
        mov $said_exception, %esi
        call debug_puts
        cli
1:      hlt
        jmp 1b

        .section .rodata
said_ready:     .asciz "ready\n"
said_exception: .asciz "exception\n"

        .bss
        .align 16
tss:    .skip 104

        .section .note.GNU-stack, "", @progbits
