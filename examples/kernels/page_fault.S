/* Paging on with the first 4 MiB mapped one to one but for page 0, and a
 * store to address 0: a page fault (CR2 0, error code 2: not present,
 * write, supervisor), which the kernel's own handler tells through the
 * debug port: "page fault CR2 00000000 error 00000002 EIP <touch>". */
        .text
        .globl _start, touch
_start:
        mov $stack_top, %esp
        call load_flat_gdt
        mov $page_fault, %eax
        mov $14, %ecx
        call set_gate
        call load_idt
        call identity_map
        movl $0, page_table0        /* page 0 not present */
        call enable_paging
touch:
        movl $0x1234, 0
1:      jmp 1b

/* The stack: the error code, EIP, CS, EFLAGS. */
page_fault:
        mov $said_cr2, %esi
        call debug_puts
        mov %cr2, %eax
        call debug_hex
        mov $said_error, %esi
        call debug_puts
        mov (%esp), %eax
        call debug_hex
        mov $said_eip, %esi
        call debug_puts
        mov 4(%esp), %eax
        call debug_hex
        mov $said_end, %esi
        call debug_puts
        cli
1:      hlt
        jmp 1b

        .section .rodata
said_cr2:   .asciz "page fault CR2 "
said_error: .asciz " error "
said_eip:   .asciz " EIP "
said_end:   .asciz "\n"

        .section .note.GNU-stack, "", @progbits
