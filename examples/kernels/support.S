/* What the test kernels share: the Multiboot 1 header, a stack, output to
 * the debug port (E9h), and page tables that map the first 4 MiB one to
 * one. */
        .section .multiboot, "a"
        .align 4
        .long 0x1BADB002, 0, -0x1BADB002    /* magic, no flags, checksum */

        .text
/* debug_puts: the zero-terminated string at ESI to port E9h. */
        .globl debug_puts
debug_puts:
        push %eax
        push %edx
        mov $0xE9, %dx
1:      lodsb
        test %al, %al
        jz 2f
        out %al, %dx
        jmp 1b
2:      pop %edx
        pop %eax
        ret

/* debug_hex: EAX as eight hexadecimal digits to port E9h. */
        .globl debug_hex
debug_hex:
        push %eax
        push %ecx
        push %edx
        mov %eax, %edx
        mov $8, %ecx
1:      rol $4, %edx
        mov %dl, %al
        and $0x0F, %al
        add $'0', %al
        cmp $'9', %al
        jbe 2f
        add $('A' - '9' - 1), %al
2:      push %edx
        mov $0xE9, %dx
        out %al, %dx
        pop %edx
        loop 1b
        pop %edx
        pop %ecx
        pop %eax
        ret

/* identity_map: page_table0 maps 0-4 MiB one to one (present, writable,
 * supervisor) and is page_directory's first entry; the others are empty. */
        .globl identity_map
identity_map:
        mov $page_table0, %edi
        mov $0x003, %eax
        mov $1024, %ecx
1:      stosl
        add $0x1000, %eax
        loop 1b
        mov $page_directory, %edi
        xor %eax, %eax
        mov $1024, %ecx
        rep stosl
        movl $(page_table0 + 0x003), page_directory
        ret

/* load_flat_gdt: the GDT below (08h code, 10h data, both flat and of ring
 * 0; 18h left for a TSS), the segment registers loaded from it. */
        .globl load_flat_gdt
load_flat_gdt:
        lgdt gdt_pointer
        ljmp $0x08, $1f
1:      mov $0x10, %ax
        mov %ax, %ds
        mov %ax, %es
        mov %ax, %fs
        mov %ax, %gs
        mov %ax, %ss
        ret

/* set_gate: IDT gate ECX an interrupt gate (32-bit, DPL 0) to 0008:EAX. */
        .globl set_gate
set_gate:
        push %eax
        lea idt(,%ecx,8), %edx
        mov %ax, (%edx)
        movw $0x08, 2(%edx)
        movw $0x8E00, 4(%edx)
        shr $16, %eax
        mov %ax, 6(%edx)
        pop %eax
        ret

/* load_idt: the IDT below, 256 gates, those not set not present. */
        .globl load_idt
load_idt:
        lidt idt_pointer
        ret

/* enable_paging: CR3 to page_directory, then CR0.PG. */
        .globl enable_paging
enable_paging:
        mov $page_directory, %eax
        mov %eax, %cr3
        mov %cr0, %eax
        or $0x80000000, %eax
        mov %eax, %cr0
        ret

        .data
        .align 8
        .globl gdt
gdt:    .quad 0
        .quad 0x00CF9A000000FFFF    /* 08h: code 32 RX, base 0, 4 GiB */
        .quad 0x00CF92000000FFFF    /* 10h: data RW, base 0, 4 GiB */
        .quad 0                     /* 18h: the TSS of a kernel that has one */
gdt_end:
gdt_pointer:
        .word gdt_end - gdt - 1
        .long gdt
idt_pointer:
        .word 256 * 8 - 1
        .long idt

        .bss
        .align 4096
        .globl page_directory, page_table0, stack_top
page_directory: .skip 4096
page_table0:    .skip 4096
idt:            .skip 256 * 8
        .skip 8192
stack_top:

        .section .note.GNU-stack, "", @progbits
