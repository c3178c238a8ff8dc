/* Paging with the first 4 MiB mapped twice, one to one and at C0000000h
 * (as Linux maps its kernel), then "PAGED" (white on blue) written to the
 * text screen through C00B8000h, which is the screen's B8000h; "done"
 * through the debug port, and halts. */
        .text
        .globl _start
_start:
        mov $stack_top, %esp
        call identity_map
        mov page_directory, %eax
        mov %eax, page_directory + (0xC0000000 >> 22) * 4
        call enable_paging
        mov $paged, %esi
        mov $0xC00B8000, %edi
        mov $0x1F, %ah
1:      lodsb
        test %al, %al
        jz 2f
        stosw
        jmp 1b
2:      mov $said_done, %esi
        call debug_puts
        cli
3:      hlt
        jmp 3b

        .section .rodata
paged:     .asciz "PAGED"
said_done: .asciz "done\n"

        .section .note.GNU-stack, "", @progbits
